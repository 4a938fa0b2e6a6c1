"""Integration of the plant: CVODE (SUNDIALS) or SciPy's BDF, and the steady-state polish."""

from __future__ import annotations

import contextlib
import math
import sys
import threading
import time
import warnings

import numpy as np

from .. import _engine
from . import _progress
from .result import Result


class IntegrationError(RuntimeError):
    """The solver gave up before the end of the run."""


class TimeLimitError(IntegrationError):
    """The run was stopped at its time limit (wall-clock seconds) before its end."""


def _deadline(time_limit):
    """The perf_counter reading at which a run of ``time_limit`` seconds (None: no limit) is stopped."""
    if time_limit is None:
        return None
    try:
        limit = float(time_limit)
    except (TypeError, ValueError):
        raise ValueError(f"time_limit must be a number of seconds, not {time_limit!r}") from None
    if not limit > 0.0:
        raise ValueError(f"time_limit must be a positive number of seconds, not {time_limit!r}")
    return time.perf_counter() + limit


class Interrupted(KeyboardInterrupt):
    """A run stopped by Ctrl-C (a KeyboardInterrupt) before its end; ``day``: the day the solver had reached."""

    def __init__(self, day: float) -> None:
        self.day = float(day)
        super().__init__(f"stopped at day {self.day:g}")

    def __reduce__(self):
        return type(self), (self.day,)


def _check_deadline(deadline, t: float) -> None:
    if deadline is not None and time.perf_counter() > deadline:
        raise TimeLimitError(f"stopped at day {t:g}: the run reached its time limit")


@contextlib.contextmanager
def _stops(day, where: str = ""):
    """A time limit or Ctrl-C inside the block, wherever the solver was, as
    TimeLimitError or Interrupted at ``day()`` (the day the solver reached).

    The compiled engine raises its own DeadlineError past its deadline; the
    Python plant raises TimeLimitError. Either comes out of CVODE's step as
    raised (scikit-sundae re-raises what its callbacks raise).
    """
    from .._engine import DeadlineError

    try:
        yield
    except Interrupted:
        raise
    except KeyboardInterrupt:
        raise Interrupted(day()) from None
    except (DeadlineError, TimeLimitError):
        raise TimeLimitError(f"stopped at day {day():g}{where}: the run reached its time limit") from None


def _stream_checked(influent):
    """``influent`` with its stream checked at every call: whatever NumPy converts to 21 float64
    values without an unsafe cast (any sequence, strides or dtype), as the compiled engine takes
    it, or an error that names the influent and the day."""
    from .streams import COMPONENTS, N

    def stream(t):
        s = influent(t)
        if type(s) is not np.ndarray or s.dtype != np.float64 or s.shape != (N,):
            try:
                given = np.asarray(s)
            except (TypeError, ValueError) as e:
                raise TypeError(f"the influent returned a {type(s).__name__} at day {t:g}, not 21 numbers: {e}") \
                    from None
            if not np.can_cast(given.dtype, np.float64, "safe"):
                raise TypeError(f"the influent returned values of type {given.dtype} at day {t:g}, not numbers")
            if given.shape != (N,):
                raise ValueError(f"the influent returned {given.size} values (shape {given.shape}) at day {t:g}; "
                                 "a stream holds 21 values")
            s = given.astype(np.float64)
        if not np.isfinite(s).all():
            k = int(np.argmin(np.isfinite(s)))
            raise ValueError(f"the influent returned {COMPONENTS[k]} = {float(s[k])!r} at day {t:g}; "
                             "a stream holds finite values")
        return s

    return stream


def _is_constant(influent) -> bool:
    """Whether an influent is known to be the same stream at every time."""
    native = getattr(influent, "native", None)
    return native is not None and native.get("kind") == "constant"


def _tolerances(plant, config, influent):
    rtol, concentration = config.tolerances(dynamic=not _is_constant(influent))
    atol = np.full(plant.size, concentration)
    # A lag holds loads (flow times concentration): scale their tolerance by its flow.
    for part, flow in zip(plant.lag_slices, plant.lag_flows):
        atol[part] = concentration * flow
    # A digester's states are in kg (COD) and kmol per m3: the same tolerance in its units.
    for part in plant.digester_slices:
        atol[part] = concentration * 1e-3
    return rtol, atol


@contextlib.contextmanager
def _progress_bar(total: float, enabled: bool | None):
    if enabled is None:
        enabled = total > 1.0 and _progress.shown(None)
    if not enabled:
        yield lambda t: None
        return
    bar = _progress.bar()(total=total, unit="d", desc="simulated days", file=sys.stderr, dynamic_ncols=True,
                          bar_format="{desc}: {n:.1f}/{total:g} d |{bar}| [{elapsed}<{remaining}]")
    shown = [0.0]

    def advance(elapsed_days: float) -> None:
        step = min(elapsed_days, total) - shown[0]
        if step > 0.0:
            bar.update(step)
            shown[0] += step

    try:
        yield advance
    finally:
        bar.close()


# Simpson's rule on a solver step: its start, midpoint and end, weighted 1/6, 4/6, 1/6 of the step.
SIMPSON_WEIGHTS = (1.0 / 6.0, 4.0 / 6.0, 1.0 / 6.0)


class _Panels:
    """Quadrature panels that are the solver's own steps, and the plant's signals at their nodes.

    Each step the solver takes, from ``a`` to ``b``, is one panel of
    Simpson's rule: nodes at its two ends and at its midpoint, weighted
    1/6, 4/6 and 1/6 of the step; a step's end node is the next step's
    start node and carries both weights. The states at the ends are the
    solver's own, the midpoint's comes from its interpolant over that
    step, so each panel integrates one smooth piece of the solution: the
    interpolant is not smooth across steps, and the solver shortens its
    steps where the plant switches (the settler's flux limiter) or the
    influent turns. Under a dynamic influent the steps are a second to a
    few minutes long; where the plant is quiet they grow to hours. The
    panels follow only the solver's steps, never the samples asked for.
    Each node stands for a cell of the run as long as its weight. The
    signals go into blocks of rows, a row per node, as the engine writes
    them: a long run (a year and more, millions of nodes) grows by whole
    blocks, never copying what it holds, and its nodes are put together
    once, signal by signal.
    """

    BLOCK = 1 << 15         # nodes per block

    def __init__(self, layout, write, mask, y0, t0: float) -> None:
        self.layout, self.write, self.mask = layout, write, mask
        self.full = y0.copy()
        self.blocks: list[tuple[np.ndarray, np.ndarray]] = []   # (times, rows) of the full blocks
        self.t = np.empty(self.BLOCK)
        self.rows = np.empty((self.BLOCK, layout.size))
        self.n = 0              # nodes in the current block
        self.ends = [t0]        # the run's start and the end of every step so far
        self._add(t0, self.full)

    def _add(self, t: float, y) -> None:
        self._room(1)
        self.t[self.n] = t
        self.write(t, y, self.rows[self.n])
        self.n += 1

    def _room(self, k: int) -> None:
        """Start a new block where ``k`` more nodes do not fit into the current one."""
        if self.n + k > len(self.t):
            self.blocks.append((self.t[:self.n], self.rows[:self.n]))
            self.t = np.empty(self.BLOCK)
            self.rows = np.empty((self.BLOCK, self.layout.size))
            self.n = 0

    @property
    def last(self) -> float:
        """The end of the last step recorded (the run's start before the first)."""
        return self.ends[-1]

    def step(self, middle: float, b: float, z_mid, z_end) -> None:
        """Record the step from :attr:`last` to ``b``; ``z_mid``, ``z_end``: the evolving states at its
        midpoint ``middle`` (``last + (b - last) / 2``) and at its end."""
        self._room(2)
        n, full, mask, rows, write = self.n, self.full, self.mask, self.rows, self.write
        full[mask] = z_mid
        write(middle, full, rows[n])
        full[mask] = z_end
        write(b, full, rows[n + 1])
        self.t[n], self.t[n + 1] = middle, b
        self.n = n + 2
        self.ends.append(b)

    def blocks_now(self) -> list:
        """The blocks of (times, rows) so far."""
        return [*self.blocks, (self.t[:self.n], self.rows[:self.n])]

    def nodes(self):
        return _nodes(self.layout, self.blocks_now())


def _nodes(layout, blocks):
    """The evaluation's nodes from blocks of (times, signal rows): the run's start, then each step's
    midpoint and end, so that every other node's time is a step's end."""
    from .evaluation import Nodes

    times = np.concatenate([t for t, _ in blocks])
    ends = times[::2]
    h = np.diff(ends)
    left, middle, right = SIMPSON_WEIGHTS
    n = len(times)
    weight = np.zeros(n)
    weight[1::2] = middle * h
    weight[0:-1:2] += left * h
    weight[2::2] += right * h
    # The cells: an end node's reaches a sixth of a step into each step beside it, a midpoint's the rest.
    edges = np.empty(n + 1)
    edges[0], edges[-1] = ends[0], ends[-1]
    edges[1:-1:2] = ends[:-1] + left * h
    edges[2:-1:2] = ends[1:] - right * h
    # Each signal's columns from every block, one signal at a time: a copy of the nodes, no more,
    # which the nodes keep (read-only: nothing else holds it).
    columns = {}
    for name, parts in _stacked(layout.columns(rows) for _, rows in blocks).items():
        columns[name] = np.concatenate(parts)
        columns[name].flags.writeable = False
    solids = columns["solids"]
    return Nodes(t=times, weight=weight, edges=edges, solids_start=solids[0], solids_end=solids[-1],
                 loops=layout.loops, **columns)


def _stacked(dicts) -> dict[str, list]:
    """Dicts of the same keys as one dict of lists, in order."""
    out: dict[str, list] = {}
    for d in dicts:
        for key, value in d.items():
            out.setdefault(key, []).append(value)
    return out


class _Evaluator:
    """The plant as the solver calls it: the compiled engine, or the Python-composed plant.

    ``evolving_rhs(t, z)`` returns the derivatives of the evolving states
    ``z``; ``rhsfn(t, z, zp)`` and ``jacfn(t, z, zp, data)`` write the
    derivatives and the grouped forward-difference Jacobian into the
    solver's buffers; ``write_signals(t, y, out)`` writes what an
    evaluation records, at a full state, into the flat vector ``out`` laid
    out as :attr:`layout` says.
    """

    def __init__(self, plant, influent, y0, mask, differences, floor, deadline=None) -> None:
        from . import _native

        self.full = y0.copy()
        self._day = 0.0
        self.layout = layout = _native.SignalLayout.of(plant.config)
        n = int(mask.sum())
        if plant.config.engine == "native":
            engine = _native.engine(plant, influent, y0, mask, differences, floor)
            if deadline is not None:
                engine.limit(deadline - time.perf_counter())
            self._engine = engine

            def evolving_rhs(t, z):
                zp = np.empty(n)
                engine.rhs(t, z, zp)
                return zp

            self.evolving_rhs, self.rhsfn, self.jacfn = evolving_rhs, engine.rhs, engine.jacobian
            self.write_signals = engine.signals
        else:
            self._engine = None
            self._evaluations = 0
            full = self.full
            influent = _stream_checked(influent)

            def evolving_rhs(t, z):
                self._day = t
                _check_deadline(deadline, t)
                self._evaluations += 1
                full[mask] = z
                return plant.rhs(t, full, influent)[mask]

            def rhsfn(t, z, zp):
                zp[:] = evolving_rhs(t, z)

            def jacfn(t, z, zp, jacobian):
                differences.forward(lambda moved: evolving_rhs(t, moved), z, zp, jacobian, floor)

            def write_signals(t, y, out):
                layout.pack(plant.signals(t, y, influent), out)

            self.evolving_rhs, self.rhsfn, self.jacfn, self.write_signals = evolving_rhs, rhsfn, jacfn, write_signals

    @property
    def evaluations(self) -> int:
        return self._engine.evaluations if self._engine is not None else self._evaluations

    def day(self) -> float:
        """The time of the solver's last call: how far it got."""
        return self._engine.day if self._engine is not None else self._day


_POOLS = []    # the thread pools of the loaded BLAS and OpenMP libraries, found once
_WARNINGS = threading.Lock()    # held while a run changes the process's warnings filters
_HOLD = threading.Lock()
_HOLDERS = [0, None]    # runs inside _one_thread, and the limit that restores the pools after the last


def _hold(solver, held: bool) -> None:
    """Take (True) or give back (False) a reference to a CVODE solver that Python never drops by itself.

    A solver stopped (at a time limit, by Ctrl-C, by an error) before its
    first step was done has a sparse linear solver that never factorized a
    matrix, and freeing it makes SuperLU_MT free memory it never allocated
    (scikit-sundae 1.2 and its SUNDIALS): the process crashes, at once or
    at exit. So a run holds its solver until the first step is done; one
    stopped before is never freed, not even at exit.
    """
    import ctypes

    (ctypes.pythonapi.Py_IncRef if held else ctypes.pythonapi.Py_DecRef)(ctypes.py_object(solver))


@contextlib.contextmanager
def _one_thread():
    """BLAS and OpenMP pools held to one thread: the sparse solver's small
    factorizations run several times slower on threads that compete for
    two cores.

    The pools are the process's: runs in several threads share one hold,
    taken by the first to enter and given back by the last to leave (a
    hold of each run's own would give back the limits it found, which
    may be another run's).
    """
    from threadpoolctl import ThreadpoolController

    import sksundae.cvode  # noqa: F401  (its own BLAS and OpenMP must be loaded when the pools are listed)

    with _HOLD:
        if not _POOLS:
            _POOLS.append(ThreadpoolController())     # listing the libraries takes milliseconds: once
        if _HOLDERS[0] == 0:
            _HOLDERS[1] = _POOLS[0].limit(limits=1)
        _HOLDERS[0] += 1
    try:
        yield
    finally:
        with _HOLD:
            _HOLDERS[0] -= 1
            if _HOLDERS[0] == 0:
                _HOLDERS[1].restore_original_limits()
                _HOLDERS[1] = None


#: Whether the native solver loop (CVODE driven in compiled code) was built into this install.
NATIVE_LOOP = hasattr(_engine, "integrate")
_LOOP = threading.local()


@contextlib.contextmanager
def loop(name: str):
    """Runs of this thread inside the block driven by one solver loop: ``"native"`` (CVODE in compiled
    code, where it was built) or ``"python"`` (CVODE a step at a time from Python, through scikit-sundae).
    Outside any such block, CVODE runs take the native loop where it was built."""
    if name not in ("native", "python"):
        raise ValueError(f"the solver loop is 'native' or 'python', not {name!r}")
    if name == "native" and not NATIVE_LOOP:
        raise ValueError("this build of sludgekit has no native solver loop (SUNDIALS was not found at build time)")
    before = getattr(_LOOP, "name", None)
    _LOOP.name = name
    try:
        yield
    finally:
        _LOOP.name = before


def _native_loop() -> bool:
    name = getattr(_LOOP, "name", None)
    return NATIVE_LOOP if name is None else name == "native"


def _integrate(plant, influent, y0, times, solver, progress, deadline=None):
    """States at ``times`` (times[0] is the start), the number of right-hand-side evaluations, the nodes,
    and the solver's statistics.

    After each step of the solver, the samples and the quadrature nodes
    (:class:`_Panels`) that fall in it come from the solver's interpolant
    over it. The steps do not depend on the times asked for (CVODE is
    given no stop time: its last step may go past the run's end), so
    neither do the states nor the nodes. A run past ``deadline`` (a
    perf_counter reading) is stopped inside a step.
    """
    config = plant.config
    mask = plant.evolving()
    rtol, atol = _tolerances(plant, config, influent)
    differences = plant._evolving_differences()[0]
    native = solver == "cvode" and _native_loop()
    if native:
        differences = differences.with_diagonal()    # the LU factorizes I - gamma J: its pattern has the diagonal
    model = _Evaluator(plant, influent, y0, mask, differences, atol[mask], deadline)
    run = _native_run if native else _stepped_run
    with _progress_bar(times[-1] - times[0], progress) as advance, _stops(model.day):
        samples, nodes, statistics = run(model, differences, y0, mask, times, solver, rtol, atol[mask], advance,
                                         deadline)
    states = np.empty((len(times), plant.size))
    states[:] = y0
    states[:, mask] = samples
    statistics["evaluations"] = model.evaluations
    return states, model.evaluations, nodes, statistics


def _native_run(model, differences, y0, mask, times, solver, rtol, atol, advance, deadline):
    """The whole run in compiled code: CVODE's steps, the samples and the evaluation's nodes."""
    if model._engine is not None:
        plant = model._engine
    else:
        plant = (model.rhsfn, model.jacfn, model.write_signals, y0, np.flatnonzero(mask).astype(np.int64),
                 model.layout.size)
    p = differences.pattern
    limit = None if deadline is None else deadline - time.perf_counter()
    out = _engine.integrate(plant, np.asarray(times, dtype=float), y0[mask], rtol, atol,
                            p.indptr.astype(np.int64), p.indices.astype(np.int64), differences.order,
                            progress=advance, every=0.2, limit=limit)
    statistics = {"loop": "native", **out["statistics"]}
    if out["failure"] is not None:
        day, message = out["failure"]
        raise IntegrationError(f"CVODE stopped at day {day:g}: {message}")
    blocks = [(t, rows) for t, rows in out["blocks"]]
    t_last, rows_last = blocks[-1]
    blocks[-1] = (t_last[:out["used"]], rows_last[:out["used"]])
    return out["samples"], _nodes(model.layout, blocks), statistics


def _stepped_run(model, differences, y0, mask, times, solver, rtol, atol, advance, deadline, blocks=False):
    """The run driven a step at a time from Python: scikit-sundae's CVODE, or SciPy's BDF. Its nodes as
    :class:`Nodes`, or with ``blocks`` as blocks of (times, signal rows)."""
    t0, t_end = times[0], times[-1]
    # The samples of the evolving states, put into whole states at the end.
    samples = np.empty((len(times), int(mask.sum())))
    samples[0] = y0[mask]
    evolving_rhs, rhsfn, jacfn = model.evolving_rhs, model.rhsfn, model.jacfn
    panels = _Panels(model.layout, model.write_signals, mask, y0, t0)
    steps = 0
    with _one_thread():
        if solver == "cvode":
            from sksundae.cvode import CVODE

            # The pattern selects the sparse solver; the Jacobian is ours. The
            # warnings filters are the process's: runs in several threads
            # take turns at changing and restoring them.
            with _WARNINGS, warnings.catch_warnings():
                warnings.filterwarnings("ignore", "Custom sparse Jacobian approximation will be ignored")
                cvode = CVODE(rhsfn, method="BDF", rtol=rtol, atol=atol, linsolver="sparse",
                              sparsity=differences.pattern, jacfn=jacfn, max_num_steps=1_000_000,
                              first_step=1e-6)
            _hold(cvode, True)
            unfactorized = [cvode]
            jacobians = [0]

            def checked(step):
                if not step.success:
                    raise IntegrationError(f"CVODE stopped at day {float(np.atleast_1d(step.t)[-1]):g}: "
                                           f"{step.message}")
                if unfactorized:
                    _hold(unfactorized.pop(), False)
                jacobians[0] = step.njev
                return step

            def at(t):
                # Within the last step: CVODE interpolates, without a step.
                return checked(cvode.step(t, method="normal")).y

            cvode.init_step(t0, y0[mask])
            wanted = times.tolist()           # Python floats: cheap to compare in the loop below
            k = 1
            last = t0
            while last < t_end:
                _check_deadline(deadline, last)
                # One internal step. After outputs within the last step, a
                # one-step call first hands out that step's end again, without
                # a new step. (No stop time: setting one at every call changes
                # CVODE's steps.)
                step = checked(cvode.step(t_end, method="onestep"))
                b = float(step.t)
                if b <= last:
                    continue
                steps += 1
                if b > t_end:
                    # The last step goes past the run's end: its panel ends there.
                    b, z_end = t_end, at(t_end)
                else:
                    z_end = step.y
                middle = last + 0.5 * (b - last)
                panels.step(middle, b, at(middle), z_end)
                while k < len(wanted) and wanted[k] <= b:
                    samples[k] = z_end if wanted[k] == b else at(wanted[k])
                    k += 1
                last = b
                advance(b - t0)
            jacobians = jacobians[0]
        else:
            from scipy.integrate import BDF

            # solve_ivp's BDF stepped by hand: the same steps, each step's
            # interpolant used and dropped (a dense output of the whole run
            # would keep them all).
            bdf = BDF(evolving_rhs, t0, y0[mask], t_end, jac_sparsity=differences.pattern, rtol=rtol, atol=atol)
            k = 1
            while bdf.status == "running":
                _check_deadline(deadline, bdf.t)
                message = bdf.step()
                if bdf.status == "failed":
                    raise IntegrationError(f"BDF stopped at day {bdf.t:g}: {message}")
                steps += 1
                dense = bdf.dense_output()
                a = panels.last
                middle = a + 0.5 * (bdf.t - a)
                panels.step(middle, bdf.t, dense(middle), bdf.y)
                while k < len(times) and times[k] <= bdf.t:
                    samples[k] = dense(times[k])
                    k += 1
                advance(bdf.t - t0)
            jacobians = bdf.njev
    statistics = {"loop": "python", "steps": steps, "jacobians": int(jacobians), "factorizations": None,
                  "fresh_factorizations": None, "solves": None, "seconds": None}
    return samples, panels.blocks_now() if blocks else panels.nodes(), statistics


def _positive_days(days) -> float:
    """A length of time in days, checked: a positive finite number."""
    try:
        value = float(days)
    except (TypeError, ValueError):
        raise ValueError(f"days must be a number, not {days!r}") from None
    if not (np.isfinite(value) and value > 0.0):
        raise ValueError(f"days must be a positive number of days, not {days!r}")
    return value


def _run_days(config, days) -> float:
    """The length of a run (default: the configuration's), checked."""
    return _positive_days(config.days if days is None else days)


def simulate(plant, days, influent, start, samples, solver, progress, deadline=None, origin=None) -> Result:
    """The run of ``plant.simulate``; ``start``: the initial state as ``Plant._start`` prepared it from
    ``origin``, what the call asked for (recorded in the result's provenance)."""
    from . import provenance
    from .config import sample_count

    config = plant.config
    days = _run_days(config, days)
    samples = sample_count(days, samples, config.samples_per_day, plant.size)
    solver = config.solver if solver is None else solver
    if solver not in ("cvode", "bdf"):
        raise ValueError(f"solver must be 'cvode' or 'bdf', not {solver!r}")
    influent = plant.influent if influent is None else influent
    if not callable(influent):
        raise TypeError("influent must be a callable of time returning a stream vector")
    y0 = start          # the initial state, as Plant._start prepared it
    times = np.linspace(0.0, days, int(samples))
    if getattr(plant, "sampled", False):
        # Loops that sample: the solver stops at each sampling instant, where the loops' held values jump.
        from .stepping import Simulation

        run = Simulation(plant, y0, influent, solver=solver, sample_times=times)
        with _progress_bar(days, progress) as advance:
            run.advance(days, time_limit=None if deadline is None else max(deadline - time.perf_counter(), 1e-9),
                        progress=advance)
        result = run.result()
    else:
        began = time.perf_counter()
        states, evaluations, nodes, statistics = _integrate(plant, influent, y0, times, solver, progress, deadline)
        result = Result(plant, influent, times, states, solver=solver, evaluations=evaluations,
                        wall_time=time.perf_counter() - began, nodes=nodes, statistics=statistics)
    result.provenance = provenance.record(plant, influent, result, run="simulate", days=days, start=origin)
    return result


def _whole_rhs(plant, influent, y, mask, deadline=None):
    """``rhs(t, y)``: the derivatives of the whole plant state, by the configured engine (a new array).

    Past ``deadline`` (a perf_counter reading) a call raises TimeLimitError
    (the Python plant) or the engine's DeadlineError.
    """
    if plant.config.engine != "native":
        influent = _stream_checked(influent)

        def python_rhs(t, y):
            _check_deadline(deadline, t)
            return plant.rhs(t, y, influent)

        return python_rhs
    from . import _native

    engine = _native.engine(plant, influent, y, mask)
    if deadline is not None:
        engine.limit(deadline - time.perf_counter())

    def rhs(t, y):
        dy = np.empty(plant.size)
        engine.full_rhs(t, y, dy)
        return dy

    return rhs


def _scaled_residual(plant, influent, y, deadline=None):
    mask = plant.evolving()
    scale = np.maximum(np.abs(y[mask]), 1.0)
    full = y.copy()
    rhs = _whole_rhs(plant, influent, y, mask, deadline)

    def residual(z):
        full[mask] = z * scale
        return rhs(0.0, full)[mask] / scale

    return mask, scale, residual


def column_groups(pattern) -> np.ndarray:
    """Greedy colouring of the columns of a sparse pattern: columns of one group share no row.

    A finite-difference Jacobian then needs one evaluation per group, not
    per column.
    """
    csc = pattern.tocsc()
    groups = np.full(csc.shape[1], -1)
    rows_of_group: list[np.ndarray] = []
    for j in range(csc.shape[1]):
        rows = csc.indices[csc.indptr[j]:csc.indptr[j + 1]]
        for g, taken in enumerate(rows_of_group):
            if not taken[rows].any():
                groups[j] = g
                taken[rows] = True
                break
        else:
            taken = np.zeros(csc.shape[0], dtype=bool)
            taken[rows] = True
            rows_of_group.append(taken)
            groups[j] = len(rows_of_group) - 1
    return groups


class GroupedDifferences:
    """Finite-difference Jacobians on a fixed sparse pattern, one evaluation per group of columns.

    The columns are grouped once (:func:`column_groups`); a Jacobian then
    costs one right-hand-side evaluation per group (forward differences)
    or two (central), and its values land straight in the CSC data array
    of the pattern.
    """

    def __init__(self, pattern) -> None:
        from scipy import sparse

        csc = sparse.csc_matrix(pattern, dtype=bool)
        csc.sort_indices()
        self.pattern = csc
        groups = column_groups(csc)
        entry_column = np.repeat(np.arange(csc.shape[1]), np.diff(csc.indptr))
        entry_group = groups[entry_column]
        self.groups = []
        for g in range(groups.max() + 1 if len(groups) else 0):
            entries = np.flatnonzero(entry_group == g)
            self.groups.append((np.flatnonzero(groups == g), entries, csc.indices[entries], entry_column[entries]))
        self._with_diagonal = None
        self._order = None

    def with_diagonal(self) -> "GroupedDifferences":
        """These differences on the pattern with its whole diagonal (self where it has it): the matrix a
        Newton step of the solver factorizes, I - gamma J, has every diagonal entry."""
        if self._with_diagonal is None:
            from scipy import sparse

            p = self.pattern
            whole = bool(p.diagonal().all()) if p.shape[0] else True
            self._with_diagonal = self if whole else GroupedDifferences(
                (p + sparse.identity(p.shape[0], dtype=bool, format="csc")).astype(bool))
        return self._with_diagonal

    @property
    def order(self) -> np.ndarray:
        """The sparse LU's column order for this pattern (minimum degree on the pattern of J + J^T), worked
        out once: the symbolic part of every factorization of a run, and of every run of the plant."""
        if self._order is None:
            p = self.pattern
            self._order = _engine.fill_order(p.indptr.astype(np.int64), p.indices.astype(np.int64))
            self._order.flags.writeable = False
        return self._order

    def forward(self, fun, z, f0, out, floor) -> None:
        """Write the forward-difference Jacobian of ``fun`` at ``z`` (``fun(z) == f0``) into ``out`` (CSC data).

        Each state moves by sqrt(eps) times its size, or times ``floor``
        (the absolute tolerance) where it is smaller: a concentration near
        zero is then not pushed across the clamp at zero that the rates
        apply, which would make the derivative jump with the sign.
        """
        h = np.sqrt(np.finfo(float).eps) * np.maximum(floor, np.abs(z))
        for columns, entries, rows, entry_columns in self.groups:
            moved = z.copy()
            moved[columns] += h[columns]
            step = moved - z                 # the step actually taken in floating point
            out[entries] = (fun(moved)[rows] - f0[rows]) / step[entry_columns]

    def central(self, fun, z):
        """The central-difference Jacobian of ``fun`` at ``z``, a CSC matrix.

        Central rather than forward differences where the function has
        switches: where the settler's flux limiter sits exactly on its
        switch (neighbouring layers of equal solids, as below the feed at a
        steady state) a one-sided difference sees the limiter ignore both
        layers, while the central one takes the mean of its two branches, a
        proper generalized derivative. The step is small (sqrt(eps) of each
        scaled state), so that it straddles a switch only once the layers
        are that close to equal.
        """
        from scipy import sparse

        h = np.sqrt(np.finfo(float).eps) * np.maximum(1.0, np.abs(z))
        data = np.empty(self.pattern.nnz)
        for columns, entries, rows, entry_columns in self.groups:
            up, down = z.copy(), z.copy()
            up[columns] += h[columns]
            down[columns] -= h[columns]
            step = up - down
            data[entries] = (fun(up)[rows] - fun(down)[rows]) / step[entry_columns]
        p = self.pattern
        return sparse.csc_matrix((data, p.indices, p.indptr), shape=p.shape)


def _norm(v: np.ndarray) -> float:
    """The Euclidean norm, summed exactly rather than by a BLAS kernel (whose sums vary with the machine)."""
    return math.sqrt(math.fsum((v * v).tolist()))


def polish(plant, influent, y, iterations: int = 150, deadline=None):
    """Refine a near steady state; returns (state, largest relative derivative before, after).

    The unknowns and residuals are scaled by the size of each state, since
    the lag holds loads of order 1e7 beside concentrations of order 1.
    First Newton steps on the plant's sparse Jacobian, each halved until
    the largest derivative falls. Where the flux limiter's switches stall
    them, pseudo-transient continuation: implicit-Euler steps whose length
    grows as the residual falls (switched evolution relaxation), which
    follow the plant's own dynamics onto the steady state. The state with
    the smallest largest derivative is kept. Past ``deadline`` (a
    perf_counter reading) it stops with TimeLimitError (or the engine's
    DeadlineError), between two iterations or inside one.
    """
    from scipy import sparse
    from scipy.sparse.linalg import splu

    mask, scale, residual = _scaled_residual(plant, influent, y, deadline)
    differences = plant._evolving_differences()[0]
    z = y[mask] / scale
    f = residual(z)
    before = norm = float(np.abs(f).max())
    best = z
    newton, dt = True, 1.0
    identity = sparse.identity(len(z), format="csc")
    for _ in range(iterations):
        if norm < 1e-13:
            break
        _check_deadline(deadline, 0.0)
        jacobian = differences.central(residual, z)
        try:
            if newton:
                step = splu(jacobian).solve(-f)
            else:
                step = splu((identity / dt - jacobian).tocsc()).solve(f)
        except RuntimeError:      # a singular matrix: stop with what we have
            break
        if newton:
            for _halving in range(12):
                f_trial = residual(z + step)
                if np.abs(f_trial).max() < norm:
                    break
                step *= 0.5
            else:
                newton = False    # stalled: go on with implicit-Euler steps from here
                continue
        else:
            f_trial = residual(z + step)
            dt = min(dt * _norm(f) / _norm(f_trial), 1e10)
        z, f = z + step, f_trial
        if float(np.abs(f).max()) < norm:
            best, norm = z, float(np.abs(f).max())
    if not norm < before:
        return y, before, before
    polished = y.copy()
    polished[mask] = best * scale
    return polished, before, norm


def held_at_average(influent, days: float):
    """The influent a steady state runs on: ``influent`` held at its average stream.

    An :class:`~sludgekit.plant.influent.Influent` knows its average (mean
    flow, flow-weighted concentrations). A plain callable has none: it is
    taken only where it gives the same stream throughout the run.
    """
    if _is_constant(influent):
        return influent
    from .influent import Influent, _Same, constant_description

    average = influent.average if isinstance(influent, Influent) else None
    if average is None:
        times = np.linspace(0.0, days, 17)
        first = np.asarray(influent(0.0), dtype=float)
        if all(np.array_equal(np.asarray(influent(t), dtype=float), first) for t in times[1:]):
            return influent
        raise ValueError("a steady state holds the influent at its average, and this influent changes in time "
                         "without one; pass an Influent that knows its average (sludgekit.plant.influent), "
                         "or a constant one: sludgekit.plant.influent.constant(...)")
    fixed = np.array(average, dtype=float)
    fixed.flags.writeable = False
    return Influent("average", _Same(fixed), f"the average of {getattr(influent, 'name', 'the influent')}",
                    average=fixed, native=constant_description(fixed))


def steady_state(plant, days, influent, start, do_polish, solver, progress, samples, deadline=None,
                 origin=None) -> Result:
    from . import provenance

    influent = plant.influent if influent is None else influent
    if not callable(influent):
        raise TypeError("influent must be a callable of time returning a stream vector")
    given = influent
    influent = held_at_average(influent, _run_days(plant.config, days))
    result = simulate(plant, days, influent, start, samples, solver, progress, deadline)
    began = time.perf_counter()
    y = result.states[-1]
    if do_polish:
        # One BLAS thread, as in the integration: a sparse LU's sums come out
        # the same to the last bit whatever threads the process started with.
        end = float(result.time[-1])
        with _one_thread(), _stops(lambda: end, ", in the steady-state polish"):
            y, before, after = polish(plant, influent, y, deadline=deadline)
        result.states[-1] = y
    else:
        mask, scale, residual = _scaled_residual(plant, influent, y)
        after = float(np.abs(residual(y[mask] / scale)).max())
    result.max_derivative = after
    result.wall_time += time.perf_counter() - began
    result._streams = result._actuators = None
    # The record names the influent the steady state was asked for, which it held at its average.
    result.provenance = provenance.record(plant, given, result, run="steady state", days=_run_days(plant.config, days),
                                          start=origin, polish=bool(do_polish))
    return result
