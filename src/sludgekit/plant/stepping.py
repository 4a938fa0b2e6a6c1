"""A plant run stretch by stretch: the step API of controllers written outside the simulator.

``sim = plant.start(...)`` sets the solver up once; ``sim.advance(days)``
integrates on from where the last stretch ended, with the solver's memory
(its step size, order and history) kept, so that a control interval costs
what the same stretch of one long run costs. Between two stretches
``sim.set(...)`` moves an actuator; the solver then starts afresh there,
since its multistep history would straddle the jump. Loops that sample
(a sensor or a controller with an interval) are events of the same kind:
the solver stops at each sampling instant, the loops take their samples,
and it goes on from there.

Stepping with nothing moved gives the states of one long run: the solver
takes the same steps (it is given no stop time, and a stretch that ends
inside a step goes on from there); only the quadrature panels of the
evaluation are cut at the stretch ends.

Where the native solver loop was not built, each stretch restarts the
solver (CVODE through scikit-sundae, or SciPy's BDF): the same results
within the solver's tolerance, at the cost of a restart per stretch.
"""

from __future__ import annotations

import copy
import dataclasses
import math
import time

import numpy as np

from .. import _engine
from . import _solve, provenance
from .result import Result
from .streams import COMPONENTS

__all__ = ["Simulation"]


def _own_plant(plant):
    """A copy of ``plant`` whose settings and loops a simulation may move without touching the original."""
    own = copy.copy(plant)
    own._settings = plant._settings.copy()
    own.loops = [copy.copy(loop) for loop in plant.loops]
    return own


def _blocks(out) -> list:
    """The nodes' blocks of one stretch of the native loop, the last cut to the rows it filled (a copy
    where it filled fewer: a run of many short stretches keeps only its nodes)."""
    blocks = list(out["blocks"])
    t, rows = blocks[-1]
    used = out["used"]
    blocks[-1] = (t[:used], rows[:used]) if used == len(t) else (t[:used].copy(), rows[:used].copy())
    return blocks


def _joined(stretches: list) -> list:
    """The nodes' blocks of stretches one after the other: each stretch begins with a node at its start,
    the end node of the one before, which is kept once."""
    out = list(stretches[0])
    for blocks in stretches[1:]:
        t, rows = blocks[0]
        out.append((t[1:], rows[1:]))
        out.extend(blocks[1:])
    return out


class Simulation:
    """A plant integrated stretch by stretch (see :meth:`Plant.start <sludgekit.plant.Plant.start>`).

    ``start``: the initial state, a state vector or a :class:`Result` (its
    last state), default the plant's initial state. ``influent``: a
    callable of time (days since the start), default the plant's.
    ``solver``: ``"cvode"`` or ``"bdf"`` (default: the configuration's).
    ``samples_per_day``: the states :meth:`result` keeps (default: the
    configuration's), on a grid from the start; ``sample_times``: instead,
    the times to keep (ascending, from 0), as :meth:`Plant.simulate` asks.
    """

    def __init__(self, plant, start=None, influent=None, *, solver: str | None = None,
                 samples_per_day: float | None = None, sample_times=None) -> None:
        config = plant.config
        self.plant = plant = _own_plant(plant)
        self.config = config
        influent = plant.influent if influent is None else influent
        if not callable(influent):
            raise TypeError("influent must be a callable of time returning a stream vector")
        self.influent = influent
        solver = config.solver if solver is None else solver
        if solver not in ("cvode", "bdf"):
            raise ValueError(f"solver must be 'cvode' or 'bdf', not {solver!r}")
        self.solver = solver
        spd = config.samples_per_day if samples_per_day is None else float(samples_per_day)
        if not (math.isfinite(spd) and spd > 0.0):
            raise ValueError(f"samples_per_day must be a positive number, not {samples_per_day!r}")
        self._spd = spd
        self._sample_times = None if sample_times is None else np.asarray(sample_times, dtype=float)
        self._origin = start            # what the run was asked to start from, for its provenance
        y = plant._start(start)
        self._sampled = bool(getattr(plant, "sampled", False))
        if self._sampled:
            y = plant.sample(0.0, y)
        self._mask = mask = plant.evolving()
        self._held = np.flatnonzero(~mask)
        self._rtol, atol = _solve._tolerances(plant, config, influent)
        self._atol = atol[mask]
        differences = plant._evolving_differences()[0]
        self._native = solver == "cvode" and _solve._native_loop()
        if self._native:
            differences = differences.with_diagonal()
        self._differences = differences
        self._model = _solve._Evaluator(plant, influent, y, mask, differences, self._atol)
        self._run = None
        if self._native:
            p = differences.pattern
            model = self._model
            target = model._engine if model._engine is not None else (
                model.rhsfn, model.jacfn, model.write_signals, y, np.flatnonzero(mask).astype(np.int64),
                model.layout.size)
            self._run = _engine.Run(target, 0.0, y[mask], self._rtol, self._atol, p.indptr.astype(np.int64),
                                    p.indices.astype(np.int64), differences.order)
        self._state_index = None        # each state's index by its name, made when first asked for
        self._time = 0.0
        self._full = y.copy()
        self._restart = False           # an input moved since the last stretch: the solver starts afresh
        self._sampled_at_end = False    # the last stretch kept a state at its end
        # The settings and controllers from the start and after each move: (from when, settings, controllers).
        self._moves = [(0.0, plant._settings.copy(), [loop.controller for loop in plant.loops])]
        self._sample_t = [0.0]
        self._sample_y = [y.copy()]
        self._stretches: list[list] = []
        # The calls that made the run, in order ({"advance": days, "times": n}, {"set": name, "to": value}):
        # the same calls on the same plant make the same run.
        self._steps: list[dict] = []
        self._statistics: dict = {}
        self._wall = 0.0

    # -- what the plant is now ------------------------------------------------------------------------------

    @property
    def time(self) -> float:
        """Days since the start."""
        return self._time

    @property
    def state(self) -> np.ndarray:
        """The whole plant state now (a new array)."""
        return self._full.copy()

    def _setting(self, name: str) -> tuple[str, int]:
        """What ``name`` moves: ("setpoint", loop index) or ("setting", setting index)."""
        if not isinstance(name, str):
            raise TypeError(f"an actuator is named by a string, not {name!r}")
        loops = self.plant.loops
        head, dot, tail = name.rpartition(".")
        if dot and tail == "setpoint":
            for j, loop in enumerate(loops):
                if loop.name == head:
                    return "setpoint", j
            raise ValueError(f"{name!r}: there is no loop {head!r}; the loops: "
                             f"{', '.join(loop.name for loop in loops) or 'none'}")
        from .flowsheet import FlowsheetError

        try:
            k = self.plant.wiring.actuator(name, name)
        except FlowsheetError:
            raise ValueError(f"{name!r} is not an actuator of this plant; what can be set: "
                             f"{', '.join(self.actuators)}") from None
        return "setting", k

    @property
    def actuators(self) -> dict[str, float]:
        """Every actuator by name (the flowsheet's settings, each loop's set point) and its value now; a
        setting a loop moves shows the loop's applied output."""
        names = self.plant.wiring.setting_names
        p = self._applied()
        out = {name: float(p[k]) for k, name in enumerate(names)}
        for loop in self.plant.loops:
            out[f"{loop.name}.setpoint"] = float(loop.controller.setpoint)
        return out

    def _applied(self) -> np.ndarray:
        p = self.plant._settings.copy()
        if self.plant.loops:
            self.plant._control(self._time, self._full, p)
        return p

    def get(self, name: str) -> float:
        """The value of an actuator now (a setting a loop moves: the loop's applied output)."""
        kind, k = self._setting(name)
        if kind == "setpoint":
            return float(self.plant.loops[k].controller.setpoint)
        return float(self._applied()[k])

    def set(self, name: str, value: float) -> None:
        """Move an actuator: a flowsheet setting by name (``reactor5.kla``, ``settler.q_waste``, ...; the
        reference names ``kla5``, ``q_internal``, ``q_return``, ``q_waste``, ``dose_flow``) or a loop's
        set point (``oxygen.setpoint``). The solver starts afresh at the next :meth:`advance`, unless
        the value is the one it has."""
        kind, k = self._setting(name)
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise ValueError(f"{name} must be a number, not {value!r}") from None
        if not (math.isfinite(value) and value >= 0.0):
            raise ValueError(f"{name} must be a finite number of at least 0, not {value!r}")
        plant, engine = self.plant, self._model._engine
        if kind == "setpoint":
            loop = plant.loops[k]
            if loop.controller.setpoint == value:
                return
            loop.controller = dataclasses.replace(loop.controller, setpoint=value)
        else:
            for loop in plant.loops:
                if loop.actuator == k:
                    raise ValueError(f"{name} is moved by the loop {loop.name!r}; set its set point "
                                     f"({loop.name}.setpoint) instead")
            if plant._settings[k] < 0.0:
                raise ValueError(f"{name} gives what its unit takes; it cannot be set on a running plant")
            if plant._settings[k] == value:
                return
            plant._settings[k] = value
        if engine is not None:
            engine.move(kind, k, value)
        self._restart = True
        self._moves.append((self._time, plant._settings.copy(), [loop.controller for loop in plant.loops]))
        self._steps.append({"set": name, "to": value})

    def measure(self) -> dict[str, float]:
        """Each loop's measurement now, as its controller sees it, by loop name."""
        plant = self.plant
        if not plant.loops:
            return {}
        control = plant._control(self._time, self._full, plant._settings.copy())
        return {loop.name: float(measured) for loop, (measured, _v, _u) in zip(plant.loops, control)}

    def observe(self, names) -> np.ndarray:
        """Ideal values now (no sensor): ``"reactor5.S_O"`` (any state by its name) or
        ``"effluent.S_NH"`` (a component of any stream of the plant by its name)."""
        if isinstance(names, str):
            names = [names]
        plant = self.plant
        if self._state_index is None:
            self._state_index = {name: k for k, name in enumerate(plant.state_names)}
        states = self._state_index
        out = np.empty(len(names))
        streams = None
        for i, name in enumerate(names):
            if name in states:
                out[i] = self._full[states[name]]
                continue
            stream, _, component = name.rpartition(".")
            if component not in COMPONENTS:
                raise ValueError(f"{name!r} is neither a state of the plant nor stream.component "
                                 f"(a component of {', '.join(COMPONENTS)})")
            if streams is None:
                streams = plant.streams(self._time, self._full, self.influent)
            if stream not in streams:
                raise ValueError(f"{name!r}: the plant has no stream {stream!r}; its streams: "
                                 f"{', '.join(streams)}")
            out[i] = streams[stream][COMPONENTS.index(component)]
        return out

    # -- integration ------------------------------------------------------------------------------------------

    def _wanted(self, a: float, b: float) -> tuple[list[float], float | None]:
        """The sample times in (a, b), and the one at b (None where b is none): a grid time within
        rounding of b is taken at b, where the stretch ends."""
        slack = 1e-12 * max(1.0, abs(b))     # a and b are sums of stretches: within rounding of the grid
        if self._sample_times is not None:
            t = self._sample_times
            inside = t[(t > a + slack) & (t < b - slack)].tolist()
            at_end = t[np.abs(t - b) <= slack]
            return inside, (float(at_end[0]) if len(at_end) else None)
        inside, k = [], math.floor(a * self._spd) + 1
        while True:
            t = k / self._spd
            if t >= b - slack:
                return inside, (t if t <= b + slack else None)
            if t > a + slack:
                inside.append(t)
            k += 1

    def advance(self, days: float, *, time_limit: float | None = None, progress=None):
        """Integrate on by ``days``; returns the evaluation's nodes of this stretch
        (:class:`~sludgekit.plant.evaluation.Nodes`). ``time_limit``: wall-clock seconds after which it
        stops with :class:`~sludgekit.plant.TimeLimitError`; a run stopped so (or by Ctrl-C, or by a
        solver failure) stays where it was, or at the last sampling instant it reached.
        ``progress``: called now and then with the days done of this advance."""
        days = _solve._positive_days(days)
        deadline = _solve._deadline(time_limit)
        began = time.perf_counter()
        last = self._steps[-1] if self._steps else None
        if last is not None and last.get("advance") == days:
            last["times"] += 1
        else:
            self._steps.append({"advance": days, "times": 1})
        a, end = self._time, self._time + days
        instants = set()
        if self._sampled:
            instants = {float(t) for t in self.plant.sampling_times(a, end) if a < t <= end}
        stretches = []
        start = a
        try:
            for b in sorted(instants | {end}):
                shown = None if progress is None else (lambda days, done=a - start: progress(done + days))
                blocks = self._stretch(a, b, deadline, shown)
                stretches.append(blocks)
                self._stretches.append(blocks)
                if b in instants:
                    self._take_samples(b)
                    if self._sampled_at_end:
                        # A state kept at an instant is the one after the loops sampled there.
                        self._sample_y[-1] = self._full.copy()
                a = b
        finally:
            self._wall += time.perf_counter() - began
        return _solve._nodes(self._model.layout, _joined(stretches))

    def _take_samples(self, t: float) -> None:
        """The loops' samples at instant t: their held states move, the solver starts afresh."""
        y = self.plant.sample(t, self._full)
        held = self._held
        changed = held[y[held] != self._full[held]]
        self._full = y
        if len(changed):
            # The held values go wherever the plant's evaluations read them: the Python plant's state, the
            # engine's, and the native run's (its nodes' states).
            at, values = changed.astype(np.int64), y[changed]
            self._model.full[changed] = values
            if self._run is not None:
                self._run.hold(at, values)
            elif self._model._engine is not None:
                self._model._engine.hold(at, values)
            self._restart = True

    def _stretch(self, a: float, b: float, deadline, progress=None) -> list:
        """Integrate from a (now) to b; record the samples inside; returns the stretch's node blocks."""
        wanted, at_end = self._wanted(a, b)
        times = np.array([a, *wanted, b])
        mask = self._mask
        model = self._model
        if deadline is not None and model._engine is not None:
            model._engine.limit(deadline - time.perf_counter())
        try:
            samples, blocks, statistics = self._integrate(a, times, deadline, progress)
        finally:
            if deadline is not None and model._engine is not None:
                model._engine.limit(None)
        self._add_statistics(statistics)
        for k, t in enumerate(wanted, start=1):
            y = self._full.copy()
            y[mask] = samples[k]
            self._sample_t.append(t)
            self._sample_y.append(y)
        self._full[mask] = samples[-1]
        self._time = b
        self._sampled_at_end = at_end is not None
        if at_end is not None:
            self._sample_t.append(at_end)
            self._sample_y.append(self._full.copy())
        return blocks

    def _integrate(self, a, times, deadline, progress):
        """The solver from a (now) over ``times``: the evolving states at the times, the node blocks and
        the solver's statistics."""
        mask, model = self._mask, self._model
        if self._native:
            run = self._run
            if self._restart or not run.ready:
                run.restart(a, self._full[mask])
                self._restart = False
            limit = None if deadline is None else deadline - time.perf_counter()
            with _solve._stops(model.day):
                out = run.advance(times, progress=progress, limit=limit)
            statistics = out["statistics"]
            if out["failure"] is not None:
                day, message = out["failure"]
                raise _solve.IntegrationError(f"CVODE stopped at day {day:g}: {message}")
            samples, blocks = out["samples"], _blocks(out)
        else:
            # The Python-driven loop: a fresh solver at every stretch, from the state now.
            self._restart = False
            with _solve._stops(model.day):
                samples, blocks, statistics = _solve._stepped_run(
                    model, self._differences, self._full.copy(), mask, times, self.solver, self._rtol, self._atol,
                    progress or (lambda days: None), deadline, blocks=True)
        return samples, blocks, statistics

    def _add_statistics(self, statistics: dict) -> None:
        total = self._statistics
        for key, value in statistics.items():
            if isinstance(value, (int, float)) and not isinstance(value, bool) and key != "lu_entries":
                total[key] = total.get(key, 0) + value
            elif isinstance(value, dict):
                inner = total.setdefault(key, {})
                for k, v in value.items():
                    inner[k] = inner.get(k, 0.0) + v
            else:
                total[key] = value

    # -- results --------------------------------------------------------------------------------------------

    def result(self) -> Result:
        """The trajectory so far as a :class:`Result`: the samples on the grid (and the state now), the
        evaluation's nodes of every stretch."""
        if not self._stretches:
            raise ValueError("the simulation has not advanced yet: nothing to give a result of")
        times, states = list(self._sample_t), list(self._sample_y)
        if abs(times[-1] - self._time) > 1e-12 * max(1.0, self._time):
            times.append(self._time)
            states.append(self._full.copy())
        nodes = _solve._nodes(self._model.layout, _joined(self._stretches))
        statistics = {"loop": "native" if self._native else "python", **self._statistics,
                      "evaluations": self._model.evaluations}
        # The result's plant is a copy: the simulation goes on moving its own. Its streams and actuators are
        # worked out under the settings of their time (the moves).
        result = Result(_own_plant(self.plant), self.influent, np.array(times), np.array(states),
                        solver=self.solver, evaluations=self._model.evaluations, wall_time=self._wall, nodes=nodes,
                        statistics=statistics, moves=list(self._moves))
        steps = [dict(step) for step in self._steps]
        result.provenance = provenance.record(self.plant, self.influent, result, run="stepped", days=self._time,
                                              start=self._origin, steps=steps,
                                              samples_per_day=None if self._sample_times is not None else self._spd)
        return result

    def __repr__(self) -> str:
        return f"<Simulation at day {self._time:g}>"

