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

_TARGETS = {"q_internal": 1, "q_return": 2, "dose_flow": 3}


def _loop(plant, loop) -> dict:
    target = loop.loop.actuator.target
    reactor = loop.loop.actuator.reactor
    return {
        "measured": loop.measured, "first": loop.states.start,
        "taus": np.array(loop.taus, dtype=float),
        "setpoint": loop.controller.setpoint, "gain": loop.controller.gain,
        "integral_time": loop.controller.integral_time, "tracking_time": loop.controller.tracking_time,
        "offset": loop.controller.offset, "lower": loop.lower, "upper": loop.upper,
        "target": 0 if reactor is not None else _TARGETS[target],
        "reactor": reactor - 1 if reactor is not None else 0,
    }


def describe(plant, influent, y, mask) -> dict:
    """The engine's description of ``plant`` run on ``influent`` from state ``y``, ``mask`` its evolving states."""
    c = plant.config
    reactor = plant.reactors[0]
    settler = plant.settler
    native = getattr(influent, "native", None)
    return {
        "volume": np.array(c.reactor_volumes, dtype=float),
        "kla": np.array(c.kla, dtype=float),
        "held_oxygen": np.array([k in plant._held_oxygen for k in range(len(plant.reactors))], dtype=float),
        "par": np.array(plant.par1, dtype=float),
        "oxygen_saturation": float(reactor.SOSAT1), "tempmodel": float(reactor.TEMPMODEL),
        "activate": float(reactor.ACTIVATE), "decay": float(reactor.DECAY),
        "settling": np.array(settler.SETTLERPAR, dtype=float), "dim": np.array(settler.DIM, dtype=float),
        "layer": np.array(settler.LAYER, dtype=float), "reactive": float(settler.SETTLER),
        "lag_time": float(plant.lag.T), "dose_at": int(plant._dose_at),
        "carbon": float(plant.doser.CARBONSOURCECONC), "dose_flow": float(c.dose_flow),
        "q_internal": float(c.q_internal), "q_return": float(c.q_return), "q_waste": float(c.q_waste),
        "loops": [_loop(plant, loop) for loop in plant.loops],
        "noise": [loop.noise if loop.noise.sigma != 0.0 else None for loop in plant.loops],
        "influent": native if native is not None else influent,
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
    pumped streams and of ``doses`` dose units, then the solids held: for
    the reference plant, the internal recycle, return and waste flows and
    the one dose flow.
    """

    def __init__(self, reactors: int, pumps: int, doses: int) -> None:
        for name, count in (("reactors", reactors), ("pumps", pumps), ("doses", doses)):
            if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 0:
                raise ValueError(f"{name} must be a count of at least 0, not {count!r}")
        self.reactors, self.pumps, self.doses = int(reactors), int(pumps), int(doses)
        self._pumped = 2 * N + self.reactors
        self._dose = self._pumped + self.pumps
        self.size = self._dose + self.doses + 1

    @classmethod
    def of(cls, config) -> "SignalLayout":
        """The layout of the signals of ``config``'s flowsheet: its reactors, its streams with a pumping
        energy and its dose units."""
        fs = config.layout()
        return cls(len(fs.of_kind("reactor")), sum(s.pumping > 0.0 for s in fs.streams), len(fs.of_kind("dose")))

    def __repr__(self) -> str:
        return f"SignalLayout(reactors={self.reactors}, pumps={self.pumps}, doses={self.doses})"

    def as_dict(self, v: np.ndarray) -> dict:
        p, d = self._pumped, self._dose
        return {
            "effluent": v[:N].copy(), "waste": v[N:2 * N].copy(), "kla": v[2 * N:p].copy(),
            "pumped": v[p:d].copy(), "dose": v[d:self.size - 1].copy(), "solids": float(v[self.size - 1]),
        }

    def pack(self, signals: dict, out: np.ndarray) -> None:
        """Write the plant's ``signals()`` dict into the flat vector ``out``, as the engine lays it out."""
        p, d = self._pumped, self._dose
        out[:N] = signals["effluent"]
        out[N:2 * N] = signals["waste"]
        out[2 * N:p] = signals["kla"]
        out[p:d] = signals["pumped"]
        out[d:self.size - 1] = signals["dose"]
        out[self.size - 1] = signals["solids"]

    def columns(self, rows: np.ndarray) -> dict:
        """The signals of flat vectors (one a row) by name: ``effluent``, ``waste``, ``kla``, ``pumped`` and
        ``dose`` 2-D (a column per stream or unit), ``solids`` 1-D."""
        p, d = self._pumped, self._dose
        return {"effluent": rows[:, :N], "waste": rows[:, N:2 * N], "kla": rows[:, 2 * N:p],
                "pumped": rows[:, p:d], "dose": rows[:, d:self.size - 1], "solids": rows[:, self.size - 1]}
