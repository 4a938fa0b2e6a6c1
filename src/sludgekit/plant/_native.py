"""The plant handed to the compiled plant engine (``sludgekit._engine``) as data.

The engine composes the same block kernels as :class:`~sludgekit.plant.Plant`
does through the block modules, in the same order, so its right-hand side
is the same to the last bit; it evaluates the whole plant, a grouped
finite-difference Jacobian and the recorded signals each in one call.
"""

from __future__ import annotations

import numpy as np

from .._engine import Engine, reads
from .streams import N

__all__ = ["engine", "reads", "SignalLayout"]



def _ints(values) -> np.ndarray:
    return np.array(list(values), dtype=np.int64)


def _loop(loop) -> dict:
    return {
        "measured": loop.measured, "stream": loop.stream, "first": loop.states.start,
        "taus": np.array(loop.taus, dtype=float),
        "setpoint": loop.controller.setpoint, "gain": loop.controller.gain,
        "integral_time": loop.controller.integral_time, "tracking_time": loop.controller.tracking_time,
        "offset": loop.controller.offset, "lower": loop.lower, "upper": loop.upper,
        "setting": loop.actuator,
        # Whether the sensor and the controller sample: their held states follow the integral.
        "held": int(loop.held >= 0), "output": int(loop.output >= 0),
    }


def _source(influent):
    native = getattr(influent, "native", None)
    return native if native is not None else influent


def describe(plant, influent, y, mask) -> dict:
    """The engine's description of ``plant`` run on ``influent`` from state ``y``, ``mask`` its evolving states.

    The plant's wiring as arrays: each kind of unit's parameters, state
    offsets and settings; the steps of an evaluation; the influent sources
    (0: ``influent``; then the influent units' own).
    """
    w = plant.wiring
    reactors, settlers = plant.reactors, plant.settlers
    sources, source_of = [_source(influent)], []
    for own in plant.own_influents:
        if own is None:
            source_of.append(0)
        else:
            source_of.append(len(sources))
            sources.append(_source(own))
    return {
        "par": np.array(plant.par1, dtype=float),
        "oxygen_saturation": float(reactors[0].SOSAT1) if reactors else float(plant.config.oxygen_saturation),
        "units_size": int(w.size), "streams": len(w.streams), "settings": plant._settings.copy(),
        "reactors": {
            "at": _ints(part.start for part in plant.reactor_slices),
            "volume": np.array([float(r.VOL1) for r in reactors]),
            "tempmodel": np.array([float(r.TEMPMODEL) for r in reactors]),
            "activate": np.array([float(r.ACTIVATE) for r in reactors]),
            "decay": np.array([float(r.DECAY) for r in reactors]),
            "held": np.array([float(k in plant._held_oxygen) for k in range(len(reactors))]),
            "kla": _ints(w.kla_setting), "outlet": _ints(plant._reactor_outlets),
        },
        "settlers": {
            "at": _ints(part.start for part in plant.settler_slices),
            "settling": np.concatenate([np.asarray(st.SETTLERPAR, dtype=float) for st in settlers] or [np.empty(0)]),
            "dim": np.concatenate([np.asarray(st.DIM, dtype=float) for st in settlers] or [np.empty(0)]),
            "layer": np.concatenate([np.asarray(st.LAYER, dtype=float) for st in settlers] or [np.empty(0)]),
            "tempmodel": np.array([float(st.TEMPMODEL) for st in settlers]),
            "decay": np.array([float(st.DECAY) for st in settlers]),
            "reactive": np.array([float(st.SETTLER) for st in settlers]),
            "q_return": _ints(q for q, _ in w.underflow_settings),
            "q_waste": _ints(q for _, q in w.underflow_settings),
        },
        "lags": {
            "at": _ints(part.start for part in plant.lag_slices),
            "time": np.array([float(lag.T) for lag in plant.lags]),
            "inlet": _ints(plant._lag_inlets),
        },
        "doses": {"carbon": np.array([float(d.CARBONSOURCECONC) for d in plant.doses]),
                  "flow": _ints(w.dose_setting)},
        "splitters": {
            "outlets": _ints(len(modes) for modes in w.outlet_modes),
            "modes": _ints(m for modes in w.outlet_modes for m in modes),
            "settings": _ints(max(k, 0) for where in w.outlet_settings for k in where),
        },
        "digester_par": np.array(plant.digester_par, dtype=float),
        "interface_par": np.array(plant.interface_par, dtype=float),
        "primaries": {
            "at": _ints(part.start for part in plant.primary_slices),
            **{name: np.array([float(args[j]) for args in plant._primary_args])
               for j, name in enumerate(("volume", "f_corr", "f_X", "f_PS"), start=1)},
        },
        "separators": {"capture": np.array([float(args[1]) for args in plant._separator_args]),
                       "solids": np.array([float(args[2]) for args in plant._separator_args])},
        "digesters": {
            "at": _ints(part.start for part in plant.digester_slices),
            "volume": np.array([float(v) for v, _ in plant._digester_volumes]),
            "gas_volume": np.array([float(g) for _, g in plant._digester_volumes]),
            "inlet": _ints(step[1] for step in plant._digester_steps),
            "outlet": _ints(step[2] for step in plant._digester_steps),
        },
        "storages": {
            "at": _ints(part.start for part in plant.storage_slices),
            "outflow": _ints(w.outflow_setting),
            "max_volume": np.array([float(a) for a, _ in plant._storage_args]),
            "min_volume": np.array([float(b) for _, b in plant._storage_args]),
        },
        "steps": w.steps_array(),
        "influent_source": _ints(source_of),
        "effluents": _ints(plant._effluents), "wastes": _ints(plant._wastes), "pumped": _ints(plant._pumped),
        "loops": [_loop(loop) for loop in plant.loops],
        # A sampling sensor's noise is in its held value.
        "noise": [loop.noise if loop.noise.sigma != 0.0 and loop.held < 0 else None for loop in plant.loops],
        "influents": sources,
        "state": np.array(y, dtype=float),
        "evolving": np.flatnonzero(mask).astype(np.int64),
    }


def engine(plant, influent, y, mask, differences=None, floor=None) -> Engine:
    """A compiled engine of ``plant``, its solver state the ``mask`` part of ``y``.

    ``differences`` (a :class:`~sludgekit.plant._solve.GroupedDifferences`
    on the evolving states) and ``floor`` (the smallest step base of each
    evolving state) set up its Jacobian.
    """
    description = describe(plant, influent, y, mask)
    if differences is not None:
        p = differences.pattern
        description["groups"] = [{"columns": columns.astype(np.int64), "entries": entries.astype(np.int64)}
                                 for columns, entries, _rows, _cols in differences.groups]
        description["nnz"] = int(p.nnz)
        description["entry_rows"] = p.indices.astype(np.int64)
        description["entry_columns"] = np.repeat(np.arange(p.shape[1]), np.diff(p.indptr)).astype(np.int64)
        description["floor"] = np.array(floor, dtype=float)
    return Engine(description)


class SignalLayout:
    """Where each signal lies in the engine's flat signal vector, and the vector as the plant's dict.

    The vector holds the effluent and the waste (21 values each), the KLa
    applied in each of ``reactors`` reactors, the flow of each of ``pumps``
    pumped streams and of ``doses`` dose units, the methane and the heating
    of each of ``digesters`` digesters; the influent flow, the TSS of each
    reactor, the solids held in the settlers and the solids flux of their
    waste underflows; the measured value, the set point and the applied
    output of each of ``loops`` loops (a count, or each loop's name,
    measured component and actuator unit); then the solids held. For the reference plant the pumped flows
    are the internal recycle, return and waste flows, and there is one dose
    flow.
    """

    def __init__(self, reactors: int, pumps: int, doses: int, digesters: int = 0, loops=0) -> None:
        for name, count in (("reactors", reactors), ("pumps", pumps), ("doses", doses), ("digesters", digesters)):
            if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 0:
                raise ValueError(f"{name} must be a count of at least 0, not {count!r}")
        self.reactors, self.pumps, self.doses, self.digesters = int(reactors), int(pumps), int(doses), int(digesters)
        if isinstance(loops, (int, np.integer)) and not isinstance(loops, bool) and loops >= 0:
            loops = tuple((f"loop{j + 1}", "", "") for j in range(int(loops)))
        elif isinstance(loops, (list, tuple)) and all(isinstance(loop, tuple) and len(loop) == 3 for loop in loops):
            loops = tuple(loops)
        else:
            raise ValueError(f"loops must be a count of at least 0 or (name, component, unit) of each, "
                             f"not {loops!r}")
        #: Each loop's (name, measured component, actuator unit).
        self.loops = loops
        self._pumped = 2 * N + self.reactors
        self._dose = self._pumped + self.pumps
        self._methane = self._dose + self.doses
        self._heating = self._methane + self.digesters
        self._inflow = self._heating + self.digesters
        self._mlss = self._inflow + 1
        self._measured = self._mlss + self.reactors + 2
        self.size = self._measured + 3 * len(self.loops) + 1

    @classmethod
    def of(cls, config) -> "SignalLayout":
        """The layout of the signals of ``config``'s flowsheet: its reactors, its streams with a pumping
        energy, its dose units and its digesters; and of its control loops, in the plant's order."""
        fs = config.layout()
        return cls(len(fs.of_kind("reactor")), sum(s.pumping > 0.0 for s in fs.streams), len(fs.of_kind("dose")),
                   len(fs.of_kind("digester")), _loops(config))

    def __repr__(self) -> str:
        return (f"SignalLayout(reactors={self.reactors}, pumps={self.pumps}, doses={self.doses}, "
                f"digesters={self.digesters}, loops={len(self.loops)})")

    def _slices(self) -> dict:
        p, d, m, h, i = self._pumped, self._dose, self._methane, self._heating, self._inflow
        r, j, n = self._mlss + self.reactors, self._measured, len(self.loops)
        return {"effluent": slice(0, N), "waste": slice(N, 2 * N), "kla": slice(2 * N, p), "pumped": slice(p, d),
                "dose": slice(d, m), "methane": slice(m, h), "heating": slice(h, i), "mlss": slice(i + 1, r),
                "measured": slice(j, j + n), "setpoint": slice(j + n, j + 2 * n),
                "actuator": slice(j + 2 * n, j + 3 * n)}

    # The scalars: where each lies.
    def _scalars(self) -> dict:
        r = self._mlss + self.reactors
        return {"inflow": self._inflow, "settled": r, "wasted": r + 1, "solids": self.size - 1}

    def as_dict(self, v: np.ndarray) -> dict:
        out = {name: v[part].copy() for name, part in self._slices().items()}
        out.update({name: float(v[k]) for name, k in self._scalars().items()})
        return out

    def pack(self, signals: dict, out: np.ndarray) -> None:
        """Write the plant's ``signals()`` dict into the flat vector ``out``, as the engine lays it out."""
        for name, part in self._slices().items():
            out[part] = signals[name]
        for name, k in self._scalars().items():
            out[k] = signals[name]

    def columns(self, rows: np.ndarray) -> dict:
        """The signals of flat vectors (one a row) by name: ``effluent``, ``waste``, ``kla``, ``pumped``,
        ``dose``, ``methane``, ``heating``, ``mlss``, ``measured``, ``setpoint`` and ``actuator`` 2-D (a
        column per stream, unit or loop), ``inflow``, ``settled``, ``wasted`` and ``solids`` 1-D."""
        out = {name: rows[:, part] for name, part in self._slices().items()}
        out.update({name: rows[:, k] for name, k in self._scalars().items()})
        return out


def _loops(config) -> tuple[tuple[str, str, str], ...]:
    """(name, measured component, actuator unit) of each loop of ``config``'s plant, in the plant's order
    (its standard oxygen and nitrate loops first, as :class:`~sludgekit.plant.Plant` places them); the
    unit of a splitter outlet's setting, a flow or a fraction as the outlet's mode has it, is left blank."""
    from .control import ACTUATOR_UNITS

    def described(loop) -> tuple[str, str, str]:
        target = loop.actuator.target
        setting = target.partition(".")[2]
        if loop.actuator.reactor is not None or setting == "kla":
            unit = ACTUATOR_UNITS["kla"]
        elif target in ACTUATOR_UNITS or setting in ("flow", "q_return", "q_waste"):
            unit = "m3/d"
        else:
            unit = ""
        return loop.name or f"loop_{target}", loop.component, unit

    loops = [described(loop) for loop in config.loops]
    if config.oxygen_control == "pi":
        loops.insert(0, ("oxygen", "S_O", ACTUATOR_UNITS["kla"]))
    if config.nitrate_control:
        loops.insert(1 if config.oxygen_control == "pi" else 0, ("nitrate", "S_NO", ACTUATOR_UNITS["q_internal"]))
    return tuple(loops)
