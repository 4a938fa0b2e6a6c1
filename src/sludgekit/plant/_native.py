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
# The flows and the solids held, in the order they close the flat signal vector.
_FLOWS = ("q_internal", "q_return", "q_waste", "dose_flow", "solids")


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
    """Where each signal lies in the engine's flat signal vector, and the vector as the plant's dict."""

    def __init__(self, reactors: int) -> None:
        self.reactors = reactors
        self.size = 2 * N + reactors + 5

    def as_dict(self, v: np.ndarray) -> dict:
        r = self.reactors
        flows = v[2 * N + r:]
        return {
            "effluent": v[:N].copy(), "waste": v[N:2 * N].copy(), "kla": v[2 * N:2 * N + r].copy(),
            "q_internal": float(flows[0]), "q_return": float(flows[1]), "q_waste": float(flows[2]),
            "dose_flow": float(flows[3]), "solids": float(flows[4]),
        }

    def pack(self, signals: dict, out: np.ndarray) -> None:
        """Write the plant's ``signals()`` dict into the flat vector ``out``, as the engine lays it out."""
        r = self.reactors
        out[:N] = signals["effluent"]
        out[N:2 * N] = signals["waste"]
        out[2 * N:2 * N + r] = signals["kla"]
        out[2 * N + r:] = [signals[name] for name in _FLOWS]

    def columns(self, rows: np.ndarray) -> dict:
        """The signals of flat vectors (one a row) by name: ``effluent``, ``waste`` and ``kla`` 2-D, the flows 1-D."""
        r = self.reactors
        out = {"effluent": rows[:, :N], "waste": rows[:, N:2 * N], "kla": rows[:, 2 * N:2 * N + r]}
        out.update((name, rows[:, 2 * N + r + k]) for k, name in enumerate(_FLOWS))
        return out
