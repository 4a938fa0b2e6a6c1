"""An activated-sludge plant built from sludgekit blocks.

Five bioreactors in series (two unaerated, three aerated) followed by a
10-layer secondary clarifier. Reactor 1 receives the influent, the internal
recycle from reactor 5 and the return sludge from the clarifier's underflow
(through a short flow lag), with an optional external carbon dose::

    influent --+--(combiner)--(combiner)--(dosing mixer)--> R1 -> R2 -> R3 -> R4 -> R5 --+--> clarifier --> effluent
               |                  ^                                                       |        |
               +-- internal recycle (Q_a) <-------------------------------------------- --+        +--> waste (Q_w)
                                  |                                                                |
                                  +------------------ flow lag <--- return sludge (Q_r) <----------+

The plant state is one vector: the five reactor states (21 each), the
clarifier state (200) and the flow lag state (21). ``Plant.rhs(t, y)`` is
the right-hand side for an ODE solver and ``Plant.jac_sparsity()`` the
pattern of its Jacobian, derived from the wiring.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import numpy as np
from scipy import sparse

from sludgekit import STREAM_COMPONENTS, bioreactor, clarifier, combiner, dosingmixer, flowlag

N = len(STREAM_COMPONENTS)  # 21 elements of a stream vector
I = {name: k for k, name in enumerate(STREAM_COMPONENTS)}
Q, TEMP, TSS = I["Q"], I["TEMP"], I["TSS"]
LAYERS, SLOTS = 10, 20

UNITS = {
    "S_I": "g COD/m3", "S_S": "g COD/m3", "X_I": "g COD/m3", "X_S": "g COD/m3",
    "X_BH": "g COD/m3", "X_BA": "g COD/m3", "X_P": "g COD/m3", "S_O": "g O2/m3",
    "S_NO": "g N/m3", "S_NH": "g N/m3", "S_ND": "g N/m3", "X_ND": "g N/m3",
    "S_ALK": "mol/m3", "TSS": "g SS/m3", "Q": "m3/d", "TEMP": "degC",
    "D1": "-", "D2": "-", "D3": "-", "D4": "-", "D5": "-",
}


def stream(**values: float) -> np.ndarray:
    """A stream vector from named components; the others are zero."""
    s = np.zeros(N)
    for name, value in values.items():
        s[I[name]] = value
    return s


def constant_influent() -> np.ndarray:
    return stream(S_I=30.0, S_S=69.5, X_I=51.2, X_S=202.32, X_BH=28.17, S_NH=31.56,
                  S_ND=6.95, X_ND=10.59, S_ALK=7.0, TSS=211.2675, Q=18446.0, TEMP=15.0)


def constant(stream_vector: np.ndarray) -> Callable[[float], np.ndarray]:
    """An influent that is the same stream at every time (made once, not per call)."""
    return lambda t: stream_vector


# Kinetic and stoichiometric parameters (values at 15 degrees Celsius).
PAR1 = np.array([
    4.0, 10.0, 0.2, 0.5, 0.3,      # mu_H, K_S, K_OH, K_NO, b_H
    0.5, 1.0, 0.4, 0.05,           # mu_A, K_NH, K_OA, b_A
    0.8, 0.05, 3.0, 0.1, 0.8,      # eta_g, k_a, k_h, K_X, eta_h
    0.67, 0.24, 0.08, 0.08, 0.06,  # Y_H, Y_A, f_P, i_XB, i_XP
    0.75, 0.75, 0.75, 0.75, 0.75,  # TSS factors of X_I, X_S, X_BH, X_BA, X_P
    0.4, 0.4,                      # eta_bH, eta_bA
])


@dataclass
class PlantConfig:
    """Everything that defines the plant; the defaults are the reference plant."""

    influent: Callable[[float], np.ndarray] = field(default_factory=lambda: constant(constant_influent()))
    volumes: tuple[float, ...] = (1000.0, 1000.0, 1333.0, 1333.0, 1333.0)  # m3
    kla: tuple[float, ...] = (0.0, 0.0, 240.0, 240.0, 84.0)               # 1/d at 15 degC
    tempmodel: float = 0.0          # 1.0: the reactors' and layers' temperatures are states
    activate: float = 0.0           # 1.0: the reactors pass D1 to D5 on to their outlets
    q_internal: float = 55338.0     # internal recycle from reactor 5, m3/d
    q_return: float = 18446.0       # return sludge, m3/d
    q_waste: float = 385.0          # waste sludge, m3/d
    dose_flow: float = 0.0          # external carbon dose, m3/d
    carbon_conc: float = 400000.0   # g COD/m3 in the dose
    lag_time: float = 0.0001        # d, flow lag on the return sludge line
    area: float = 1500.0            # m2
    depth: float = 4.0              # m
    feed_layer: float = 5.0
    settling: tuple[float, ...] = (250.0, 474.0, 0.000576, 0.00286, 0.00228, 3000.0)
    reactive_settler: bool = False
    par1: np.ndarray = field(default_factory=lambda: PAR1.copy())


def initial_reactor_state(temperature: float) -> np.ndarray:
    """A rough start for every reactor: an activated sludge of about 3 g/l."""
    return stream(S_I=30.0, S_S=5.0, X_I=1000.0, X_S=100.0, X_BH=2000.0, X_BA=150.0,
                  X_P=500.0, S_O=1.0, S_NO=5.0, S_NH=10.0, S_ND=1.0, X_ND=5.0,
                  S_ALK=5.0, TEMP=temperature)


def initial_clarifier_state(temperature: float) -> np.ndarray:
    """Clear water on top, thickening sludge towards the bottom."""
    tss = np.array([15.0, 25.0, 40.0, 70.0, 350.0, 350.0, 350.0, 350.0, 350.0, 6000.0])
    x = np.zeros(SLOTS * LAYERS)
    layers = lambda slot: slice(10 * slot, 10 * slot + 10)  # noqa: E731
    for name, value in (("S_I", 30.0), ("S_S", 1.0), ("S_O", 1.0), ("S_NO", 10.0),
                        ("S_NH", 2.0), ("S_ND", 1.0), ("S_ALK", 4.5)):
        x[layers(I[name])] = value
    # Particulate COD shares of the solids (the TSS factor is 0.75 g SS/g COD).
    for name, share in (("X_I", 0.35), ("X_S", 0.03), ("X_BH", 0.45), ("X_BA", 0.03), ("X_P", 0.14)):
        x[layers(I[name])] = share * tss / 0.75
    x[layers(I["X_ND"])] = 0.0015 * tss
    x[layers(TSS)] = tss
    x[layers(14)] = temperature   # slot 14 is the layer temperature
    return x


def layer_stream(layers: np.ndarray, layer: int, flow: float) -> np.ndarray:
    """The stream leaving one clarifier layer: its 20 slots with the flow put back."""
    s = np.empty(N)
    row = layers[SLOTS * layer: SLOTS * layer + SLOTS]
    s[:Q] = row[:Q]
    s[Q] = flow
    s[TEMP:] = row[Q:]
    return s


class Plant:
    """The wired plant: ``rhs(t, y)`` for the solver, ``streams(t, y)`` for reporting."""

    def __init__(self, config: PlantConfig | None = None) -> None:
        self.config = c = config or PlantConfig()
        t0 = float(c.influent(0.0)[TEMP])
        self.reactors = [
            bioreactor.Bioreactor(initial_reactor_state(t0), c.par1, volume, 8.0, c.tempmodel, c.activate, 0.0)
            for volume in c.volumes
        ]
        self.settler = clarifier.Clarifier(
            initial_clarifier_state(t0), np.array(c.settling), np.array([c.area, c.depth]),
            np.array([c.feed_layer, 10.0]), c.par1, c.tempmodel, 0.0, 1.0 if c.reactive_settler else 0.0)
        # The lag starts full of the initial bottom-layer sludge, in load form.
        bottom = layer_stream(clarifier.outputs(self.settler.x, np.zeros(23)), LAYERS - 1, c.q_return)
        loads = c.q_return * bottom
        loads[Q], loads[TEMP] = c.q_return, bottom[TEMP]
        self.lag = flowlag.FlowLag(loads, c.par1, c.lag_time)
        self.doser = dosingmixer.DosingMixer(c.carbon_conc)

        n = N * len(self.reactors)
        self.reactor_slices = [slice(N * k, N * k + N) for k in range(len(self.reactors))]
        self.settler_slice = slice(n, n + SLOTS * LAYERS)
        self.lag_slice = slice(n + SLOTS * LAYERS, n + SLOTS * LAYERS + N)
        self.size = self.lag_slice.stop
        recycle_u = np.zeros(N + 1)
        recycle_u[Q] = c.q_internal
        dose_u = np.empty(N + 1)
        dose_u[0] = c.dose_flow
        settler_u = np.empty(N + 2)
        settler_u[N:] = c.q_return, c.q_waste
        self._buffers = {
            "recycle_u": recycle_u,                                 # only Q and TEMP are read
            "mix": np.empty(2 * N),
            "dose_u": dose_u,
            "reactor_u": [np.r_[np.zeros(N), kla] for kla in c.kla],  # stream, then KLa
            "settler_u": settler_u,                                 # feed, then Q_r and Q_w
        }

    def initial_state(self) -> np.ndarray:
        y = np.empty(self.size)
        for reactor, part in zip(self.reactors, self.reactor_slices):
            y[part] = reactor.x
        y[self.settler_slice] = self.settler.x
        y[self.lag_slice] = self.lag.x
        return y

    def streams(self, t: float, y: np.ndarray) -> dict[str, np.ndarray]:
        """Every stream and block input of the plant in state y at time t (new arrays)."""
        s = self._evaluate(t, y)
        layers = s["settler_layers"]
        s["effluent"] = layer_stream(layers, 0, layers[SLOTS * LAYERS])
        s["waste"] = layer_stream(layers, LAYERS - 1, layers[SLOTS * LAYERS + 2])
        return {name: [v.copy() for v in value] if isinstance(value, list) else value.copy()
                for name, value in s.items()}

    def _evaluate(self, t: float, y: np.ndarray) -> dict:
        # The block inputs are assembled in buffers made once: the blocks
        # keep no reference to their arguments, so reusing them is safe and
        # spares the allocations on the solver's hot path.
        c, b = self.config, self._buffers
        influent = c.influent(t)
        # The lag's outputs read only its state; its input is checked for shape.
        returned = self.lag.outputs(influent, x=y[self.lag_slice])
        reactor5 = y[self.reactor_slices[-1]]

        # With the inflow temperature carried through the reactors, the internal
        # recycle is at the temperature of reactor 1's inflow itself; solving
        # that loop gives the flow-weighted mean of the other two inflows.
        if c.tempmodel < 0.5:
            q_in, q_ret = influent[Q], returned[Q]
            b["recycle_u"][TEMP] = (q_in * influent[TEMP] + q_ret * returned[TEMP]) / (q_in + q_ret)
        else:
            b["recycle_u"][TEMP] = reactor5[TEMP]
        recycle = self.reactors[-1].outputs(b["recycle_u"], x=reactor5)

        mix = b["mix"]
        mix[:N], mix[N:] = influent, recycle
        mixed = combiner.outputs(mix)
        mix[:N], mix[N:] = mixed, returned
        b["dose_u"][1:] = combiner.outputs(mix)
        inflow = self.doser.outputs(b["dose_u"])
        feed = inflow

        inflows, outflows = b["reactor_u"], []
        for reactor, part, u in zip(self.reactors, self.reactor_slices, inflows):
            u[:N] = inflow
            inflow = reactor.outputs(u, x=y[part])
            outflows.append(inflow)

        settler_u = b["settler_u"]
        settler_u[:N] = outflows[-1]
        settler_u[Q] -= c.q_internal
        layers = self.settler.outputs(settler_u, x=y[self.settler_slice])
        return {
            "influent": influent, "returned": returned, "recycle": recycle, "feed": feed,
            "reactor_inflows": inflows, "reactor_outflows": outflows,
            "settler_u": settler_u, "settler_layers": layers,
            "return_sludge": layer_stream(layers, LAYERS - 1, layers[SLOTS * LAYERS + 1]),
        }

    def rhs(self, t: float, y: np.ndarray) -> np.ndarray:
        s = self._evaluate(t, y)
        dy = np.empty(self.size)
        for reactor, part, u in zip(self.reactors, self.reactor_slices, s["reactor_inflows"]):
            dy[part] = reactor.rhs(u, x=y[part])
        dy[self.settler_slice] = self.settler.rhs(s["settler_u"], x=y[self.settler_slice])
        dy[self.lag_slice] = self.lag.rhs(s["return_sludge"], x=y[self.lag_slice])
        return dy

    def jac_sparsity(self) -> sparse.csr_matrix:
        """Which states each derivative depends on, from the wiring.

        A reactor depends on itself and on what feeds it: reactor 1 on the
        recycle (reactor 5) and the return sludge (flow lag), reactor k on
        reactor k - 1. The clarifier depends on reactor 5 (its feed) and, in
        each layer, on its own layer and the two neighbours. The flow lag
        depends on itself and the clarifier's bottom layer.
        """
        p = np.zeros((self.size, self.size), dtype=bool)
        r = self.reactor_slices
        for k, part in enumerate(r):
            p[part, part] = True
            p[part, r[k - 1]] = True            # k = 0: reactor 5 via the internal recycle
        p[r[0], self.lag_slice] = True
        p[self.settler_slice, r[-1]] = True
        s0 = self.settler_slice.start
        for row_layer in range(LAYERS):
            rows = s0 + 10 * np.arange(SLOTS) + row_layer
            for col_layer in range(max(0, row_layer - 1), min(LAYERS, row_layer + 2)):
                cols = s0 + 10 * np.arange(SLOTS) + col_layer
                p[np.ix_(rows, cols)] = True
        bottom = s0 + 10 * np.arange(SLOTS) + LAYERS - 1
        p[self.lag_slice, self.lag_slice] = True
        p[self.lag_slice, bottom] = True
        return sparse.csr_matrix(p)

    def settling_states(self) -> np.ndarray:
        """Mask of the states that actually evolve (reactor TSS and Q are carried, not integrated)."""
        mask = np.ones(self.size, dtype=bool)
        for part in self.reactor_slices:
            mask[part.start + TSS] = False
            mask[part.start + Q] = False
            if self.config.tempmodel < 0.5:
                mask[part.start + TEMP] = False
        return mask
