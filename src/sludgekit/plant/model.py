"""The plant: sludgekit blocks wired into an activated-sludge plant.

Reactors in series followed by a 10-layer secondary settler. The first
reactor receives the influent, the internal recycle from the last reactor
and the return sludge from the settler's underflow (through a short
first-order lag); a carbon dose can go into any reactor's inflow::

    influent --(combiner)--(combiner)--[dose]--> R1 -> R2 -> ... -> Rn --+--> settler --> effluent
                   ^            ^                                      |        |
                   +------------|------ internal recycle (q_internal) -+        +--> waste (q_waste)
                                +---- flow lag <---- return sludge (q_return) <-+

The plant's state is one vector: the reactor states (21 each, stream
vectors), the settler's (200: 20 components by 10 layers) and the lag's (21,
in load form). ``rhs(t, y)`` is its time derivative for an ODE solver,
``jac_sparsity()`` the structural pattern of its Jacobian, ``streams(t, y)``
every stream of the plant.
"""

from __future__ import annotations

from typing import Callable

import numpy as np

from .. import bioreactor, clarifier, combiner, dosingmixer, flowlag
from .._engine import reads
from . import influent as influents
from .config import PlantConfig
from .streams import COMPONENTS, INDEX, LAYERS, N, Q, SLOT_NAMES, SLOTS, TEMP, TSS, stream

__all__ = ["Plant", "influent_from_config", "SCENARIOS"]


def influent_from_config(config: PlantConfig) -> influents.Influent:
    """The influent that a configuration names: a built-in scenario or a CSV table."""
    name = config.influent
    if name == "constant":
        return influents.constant(config.temperature)
    if name in SCENARIOS:
        return getattr(influents, name)(config.temperature)
    return influents.from_table(name)


# Jacobian patterns and their column groups by plant structure (see Plant._evolving_differences).
_DIFFERENCES: dict = {}

#: The built-in dynamic influents a configuration (or ``sludgekit run --influent``) can name.
SCENARIOS = ("diurnal", "dry", "rain", "storm")


def initial_reactor_state(temperature: float) -> np.ndarray:
    """A rough start for every reactor: an activated sludge of about 3 g/l."""
    return stream(S_I=30.0, S_S=5.0, X_I=1000.0, X_S=100.0, X_BH=2000.0, X_BA=150.0,
                  X_P=500.0, S_O=1.0, S_NO=5.0, S_NH=10.0, S_ND=1.0, X_ND=5.0,
                  S_ALK=5.0, TEMP=temperature)


def initial_settler_state(temperature: float, tss_factor: float = 0.75) -> np.ndarray:
    """Clear water on top, thickening sludge towards the bottom."""
    tss = np.array([15.0, 25.0, 40.0, 70.0, 350.0, 350.0, 350.0, 350.0, 350.0, 6000.0])
    x = np.zeros(SLOTS * LAYERS)

    def layers(name):
        slot = SLOT_NAMES.index(name)
        return slice(10 * slot, 10 * slot + 10)

    for name, value in (("S_I", 30.0), ("S_S", 1.0), ("S_O", 1.0), ("S_NO", 10.0),
                        ("S_NH", 2.0), ("S_ND", 1.0), ("S_ALK", 4.5)):
        x[layers(name)] = value
    # Particulate COD shares of the solids.
    for name, share in (("X_I", 0.35), ("X_S", 0.03), ("X_BH", 0.45), ("X_BA", 0.03), ("X_P", 0.14)):
        x[layers(name)] = share * tss / tss_factor
    x[layers("X_ND")] = 0.0015 * tss
    x[layers("TSS")] = tss
    x[layers("TEMP")] = temperature
    return x


def layer_stream(layers: np.ndarray, layer: int, flow: float) -> np.ndarray:
    """The stream leaving one settler layer (0 = top): its 20 slots with the flow put back."""
    s = np.empty(N)
    row = layers[SLOTS * layer: SLOTS * layer + SLOTS]
    s[:Q] = row[:Q]
    s[Q] = flow
    s[TEMP:] = row[Q:]
    return s


class Plant:
    """The wired plant of a :class:`PlantConfig` (the reference plant by default).

    ``influent`` is the influent that :meth:`rhs` and :meth:`streams` see
    (default: the one the configuration names); :meth:`simulate` takes its
    own. Kinetic and settling parameters: :mod:`sludgekit.plant.parameters`.
    """

    def __init__(self, config: PlantConfig | None = None,
                 influent: Callable[[float], np.ndarray] | None = None) -> None:
        self.config = c = config if config is not None else PlantConfig()
        if not isinstance(c, PlantConfig):
            raise TypeError(f"config must be a PlantConfig, not {type(c).__name__}")
        self.influent = influent if influent is not None else influent_from_config(c)
        # The waste flow is checked against the water the plant takes in, known once its influent is.
        flow, name = self.influent_average_flow(), getattr(self.influent, "name", None)
        c.check_influent_flow(flow, f"the influent {name + ' ' if name else ''}brings {flow:g} m3/d")
        self.par1 = c.par1
        t0 = c.temperature
        tempmodel, activate, decay = float(c.temperature_model), float(c.activate), float(c.anoxic_decay)
        self.reactors = [
            bioreactor.Bioreactor(initial_reactor_state(t0), self.par1, volume, c.oxygen_saturation,
                                  tempmodel, activate, decay)
            for volume in c.reactor_volumes
        ]
        self.settler = clarifier.Clarifier(
            initial_settler_state(t0, float(self.par1[19])), c.settler_parameters,
            np.array([c.settler_area, c.settler_depth]), np.array([float(c.feed_layer), float(LAYERS)]),
            self.par1, tempmodel, decay, 1.0 if c.reactive_settler else 0.0)
        # The lag starts full of the initial bottom-layer sludge, in load form.
        bottom = layer_stream(clarifier.outputs(self.settler.x, np.zeros(N + 2)), LAYERS - 1, c.q_return)
        loads = c.q_return * bottom
        loads[Q], loads[TEMP] = c.q_return, bottom[TEMP]
        self.lag = flowlag.FlowLag(loads, self.par1, c.return_lag)
        self.doser = dosingmixer.DosingMixer(c.carbon_concentration)

        n = N * len(self.reactors)
        self.reactor_slices = [slice(N * k, N * k + N) for k in range(len(self.reactors))]
        self.settler_slice = slice(n, n + SLOTS * LAYERS)
        self.lag_slice = slice(n + SLOTS * LAYERS, n + SLOTS * LAYERS + N)
        self.loops = self._control_loops()
        self.control_slice = slice(self.lag_slice.stop, self.lag_slice.stop + sum(len(k.taus) + 1 for k in self.loops))
        self.size = self.control_slice.stop
        # Reactors whose oxygen is held at its set point (the block's set-point mode).
        self._held_oxygen = [len(self.reactors) - 1] if c.oxygen_control == "ideal" else []

        # Templates of the block inputs: each evaluation assembles its inputs
        # in copies of these (a few small arrays), so that runs and calls
        # from several threads on one plant never share a buffer.
        self._recycle_u = np.zeros(N + 1)      # reactor outputs read only Q and TEMP of it
        self._recycle_u[Q] = c.q_internal
        self._dose_u = np.empty(N + 1)
        self._dose_u[0] = c.dose_flow
        self._dose_at = c.dose_reactor - 1
        self._reactor_u = [np.r_[np.zeros(N), kla] for kla in c.kla]   # inflow, then KLa
        for k in self._held_oxygen:
            self._reactor_u[k][N] = -1.0                                 # set-point mode
        self._settler_u = np.empty(N + 2)
        self._settler_u[N:] = c.q_return, c.q_waste
        self._tempmodel = c.temperature_model
        self._differences = None
        self._arguments()

    def _arguments(self) -> None:
        """The stored parameters of every block, as the module functions take them."""
        self._reactor_outputs_args = [(r.PAR1, r.VOL1, r.SOSAT1, r.TEMPMODEL, r.ACTIVATE) for r in self.reactors]
        self._reactor_rhs_args = [args + (r.DECAY,) for args, r in zip(self._reactor_outputs_args, self.reactors)]
        st = self.settler
        self._settler_outputs_arg = st.TEMPMODEL
        self._settler_rhs_args = (st.SETTLERPAR, st.DIM, st.LAYER, st.PAR1, st.TEMPMODEL, st.DECAY, st.SETTLER)
        self._lag_time = self.lag.T
        self._carbon = self.doser.CARBONSOURCECONC
        # Where each actuator writes: (input, index), the input named as _inputs names it.
        targets = {"q_internal": ("recycle_u", Q), "q_return": ("settler_u", N), "dose_flow": ("dose_u", 0)}
        targets.update({f"kla{k + 1}": (k, N) for k in range(len(self.reactors))})
        self._actuated = [targets[loop.loop.actuator.target] for loop in self.loops]

    def _control_loops(self) -> list["_CompiledLoop"]:
        from . import control

        c = self.config
        loops = list(c.loops)
        n = len(self.reactors)
        if c.oxygen_control == "pi":
            loops.insert(0, control.oxygen_loop(n, c.oxygen_setpoint, offset=c.kla[-1]))
        if c.nitrate_control:
            loops.insert(1 if c.oxygen_control == "pi" else 0,
                         control.nitrate_loop(c.nitrate_setpoint, average_flow=self.influent_average_flow(),
                                              offset=c.q_internal))
        compiled, start = [], self.lag_slice.stop
        for loop in loops:
            measured = self.reactor_slices[loop.reactor - 1].start + INDEX[loop.component]
            compiled.append(_CompiledLoop(loop, measured, start))
            start = compiled[-1].states.stop
        return compiled

    def influent_average_flow(self) -> float:
        """The average flow of the plant's influent (m3/d): the scale of the nitrate loop's limits."""
        average = getattr(self.influent, "average_flow", None)
        return float(average if average is not None else self.influent(0.0)[Q])

    # -- layout ---------------------------------------------------------------

    @property
    def state_names(self) -> list[str]:
        """A label for every element of the plant state."""
        names = [f"reactor{k + 1}.{c}" for k in range(len(self.reactors)) for c in COMPONENTS]
        names += [f"settler.layer{i + 1}.{SLOT_NAMES[s]}" for s in range(SLOTS) for i in range(LAYERS)]
        names += [f"lag.{c}" for c in COMPONENTS]
        for loop in self.loops:
            names += [f"{loop.name}.sensor{k + 1}" for k in range(len(loop.taus))] + [f"{loop.name}.integral"]
        return names

    def evolving(self) -> np.ndarray:
        """Mask of the states that evolve in time.

        A reactor's TSS and Q are carried, not integrated (the block computes
        its outlet's TSS from the particulates and takes Q from the inflow);
        so is its temperature unless the temperature model is on.
        """
        mask = np.ones(self.size, dtype=bool)
        for part in self.reactor_slices:
            mask[part.start + TSS] = False
            mask[part.start + Q] = False
            if not self._tempmodel:
                mask[part.start + TEMP] = False
        for k in self._held_oxygen:
            mask[self.reactor_slices[k].start + INDEX["S_O"]] = False
        return mask

    def initial_state(self) -> np.ndarray:
        """The plant's rough initial state (a new array)."""
        y = np.empty(self.size)
        for reactor, part in zip(self.reactors, self.reactor_slices):
            y[part] = reactor.x
        y[self.settler_slice] = self.settler.x
        y[self.lag_slice] = self.lag.x
        for loop in self.loops:
            y[loop.states] = 0.0
        return self.prepare(y)

    def prepare(self, y: np.ndarray) -> np.ndarray:
        """A copy of ``y`` with the states that the plant holds put in place.

        Oxygen held ideally sits at its set point; sensors of loops whose
        states are all zero (a fresh start) read the measured value, so a
        run does not begin with a sensor transient.
        """
        y = np.array(y, dtype=float)
        for k in self._held_oxygen:
            y[self.reactor_slices[k].start + INDEX["S_O"]] = self.config.oxygen_setpoint
        for loop in self.loops:
            if loop.taus and not y[loop.states].any():
                y[loop.states.start: loop.states.stop - 1] = y[loop.measured]
        return y

    # -- evaluation -------------------------------------------------------------

    def _inputs(self) -> dict:
        """Fresh block input buffers of one evaluation, from the templates."""
        return {"recycle_u": self._recycle_u.copy(), "dose_u": self._dose_u.copy(),
                "reactor_u": [u.copy() for u in self._reactor_u], "settler_u": self._settler_u.copy()}

    def _evaluate(self, t: float, y: np.ndarray, influent) -> dict:
        # The module functions are called with the parameters the block
        # instances store (prepared once in _arguments): a method call would
        # look the same function up and pass the same values, at a cost.
        reactor_outputs = bioreactor.outputs
        inputs = self._inputs()
        control = self._control(t, y, inputs) if self.loops else ()
        inflow_now = influent(t)
        returned = flowlag.outputs(y[self.lag_slice], inflow_now, self.par1)
        last = y[self.reactor_slices[-1]]

        # With the temperature of each reactor its inflow's, the internal
        # recycle is at the temperature of reactor 1's inflow itself; solving
        # that loop gives the flow-weighted mean of the other two inflows.
        recycle_u = inputs["recycle_u"]
        if self._tempmodel:
            recycle_u[TEMP] = last[TEMP]
        else:
            q_in, q_ret = inflow_now[Q], returned[Q]
            recycle_u[TEMP] = (q_in * inflow_now[TEMP] + q_ret * returned[TEMP]) / (q_in + q_ret)
        recycle = reactor_outputs(last, recycle_u, *self._reactor_outputs_args[-1])

        mix = np.empty(2 * N)
        mix[:N], mix[N:] = inflow_now, recycle
        mixed = combiner.outputs(mix)
        mix[:N], mix[N:] = mixed, returned
        inflow = combiner.outputs(mix)

        inflows, outflows, dose_u = inputs["reactor_u"], [], inputs["dose_u"]
        for k, (part, u, args) in enumerate(zip(self.reactor_slices, inflows, self._reactor_outputs_args)):
            if k == self._dose_at:
                dose_u[1:] = inflow
                inflow = dosingmixer.outputs(dose_u, self._carbon)
            u[:N] = inflow
            inflow = reactor_outputs(y[part], u, *args)
            outflows.append(inflow)

        settler_u = inputs["settler_u"]
        settler_u[:N] = outflows[-1]
        settler_u[Q] -= recycle_u[Q]
        layers = clarifier.outputs(y[self.settler_slice], settler_u, self._settler_outputs_arg)
        return {
            "influent": inflow_now, "returned": returned, "recycle": recycle,
            "reactor_inflows": inflows, "reactor_outflows": outflows,
            "settler_u": settler_u, "settler_layers": layers, "recycle_u": recycle_u, "dose_u": dose_u,
            "return_sludge": layer_stream(layers, LAYERS - 1, layers[SLOTS * LAYERS + 1]),
            "control": control,
        }

    def _control(self, t: float, y: np.ndarray, inputs: dict) -> list[tuple[float, float, float]]:
        """Each loop's measurement and unlimited and applied outputs; the outputs go to their actuators' inputs."""
        out = []
        for loop, (name, index) in zip(self.loops, self._actuated):
            measured = (y[loop.states.stop - 2] if loop.taus else y[loop.measured]) + loop.noise(t)
            v, u = loop.controller.output(measured, y[loop.states.stop - 1], loop.lower, loop.upper)
            buffer = inputs["reactor_u"][name] if isinstance(name, int) else inputs[name]
            buffer[index] = u
            out.append((measured, v, u))
        return out

    def rhs(self, t: float, y: np.ndarray, influent=None) -> np.ndarray:
        """The time derivative of the plant state ``y`` at time ``t`` (days), a new array."""
        s = self._evaluate(t, y, self.influent if influent is None else influent)
        dy = np.empty(self.size)
        reactor_rhs = bioreactor.rhs
        for part, u, args in zip(self.reactor_slices, s["reactor_inflows"], self._reactor_rhs_args):
            dy[part] = reactor_rhs(y[part], u, *args)
        dy[self.settler_slice] = clarifier.rhs(y[self.settler_slice], s["settler_u"], *self._settler_rhs_args)
        dy[self.lag_slice] = flowlag.rhs(y[self.lag_slice], s["return_sludge"], self._lag_time)
        for loop, (measured, v, u) in zip(self.loops, s["control"]):
            first = loop.states.start
            previous = y[loop.measured]
            for k, tau in enumerate(loop.taus):     # the sensor: first-order lags in series
                dy[first + k] = (previous - y[first + k]) / tau
                previous = y[first + k]
            dy[loop.states.stop - 1] = loop.controller.integral_rate(measured, v, u)
        return dy

    def stream_names(self) -> list[str]:
        """The names :meth:`streams` gives, in order."""
        names = ["influent"]
        for k in range(len(self.reactors)):
            names += [f"reactor{k + 1}_inflow", f"reactor{k + 1}"]
        return names + ["internal_recycle", "return_sludge", "return_sludge_lagged", "settler_feed",
                        "effluent", "waste"]

    def streams(self, t: float, y: np.ndarray, influent=None) -> dict[str, np.ndarray]:
        """Every stream of the plant in state ``y`` at time ``t``, by name (new arrays).

        ``reactorK`` is reactor K's outlet and ``reactorK_inflow`` its inflow;
        ``return_sludge`` leaves the settler's bottom and
        ``return_sludge_lagged`` enters reactor 1 through the lag;
        ``settler_feed`` is the last reactor's outlet less the internal
        recycle. The settler's layers: :meth:`settler_layers`.
        """
        s = self._evaluate(t, y, self.influent if influent is None else influent)
        layers = s["settler_layers"]
        out = {"influent": np.array(s["influent"], dtype=float)}
        for k, (u, outflow) in enumerate(zip(s["reactor_inflows"], s["reactor_outflows"])):
            out[f"reactor{k + 1}_inflow"] = u[:N].copy()
            out[f"reactor{k + 1}"] = outflow
        recycle = s["recycle"].copy()
        out["internal_recycle"] = recycle
        out["return_sludge"] = s["return_sludge"]
        out["return_sludge_lagged"] = s["returned"]
        out["settler_feed"] = s["settler_u"][:N].copy()
        out["effluent"] = layer_stream(layers, 0, layers[SLOTS * LAYERS])
        out["waste"] = layer_stream(layers, LAYERS - 1, layers[SLOTS * LAYERS + 2])
        return out

    def signals(self, t: float, y: np.ndarray, influent=None) -> dict:
        """What an evaluation of the plant integrates over time, at state ``y`` and time ``t``.

        - ``effluent``, ``waste``: the two streams leaving the plant (21 values each);
        - ``kla``: the oxygen transfer coefficient applied in each reactor (1/d at 15 degC);
        - ``q_internal``, ``q_return``, ``q_waste``, ``dose_flow``: the pumped flows (m3/d);
        - ``solids``: the suspended solids held in the reactors and the settler (g SS).
        """
        s = self._evaluate(t, y, self.influent if influent is None else influent)
        layers = s["settler_layers"]
        c = self.config
        # A reactor's TSS state is carried, not integrated: its solids are its outlet's.
        reactor_solids = sum(v * out[TSS] for v, out in zip(c.reactor_volumes, s["reactor_outflows"]))
        layer_volume = c.settler_area * c.settler_depth / LAYERS
        settler_solids = layer_volume * float(np.sum(layers[TSS: SLOTS * LAYERS: SLOTS]))   # slot 13 is TSS
        return {
            "effluent": layer_stream(layers, 0, layers[SLOTS * LAYERS]),
            "waste": layer_stream(layers, LAYERS - 1, layers[SLOTS * LAYERS + 2]),
            "kla": self._applied_kla(y, s["reactor_inflows"]),
            "q_internal": float(s["recycle_u"][Q]),
            "q_return": float(s["settler_u"][N]),
            "q_waste": float(s["settler_u"][N + 1]),
            "dose_flow": float(s["dose_u"][0]),
            "solids": float(reactor_solids + settler_solids),
        }

    def _applied_kla(self, y: np.ndarray, inflows) -> np.ndarray:
        kla = np.array([u[N] for u in inflows])
        for k in self._held_oxygen:
            # The oxygen balance is linear in KLa: the KLa that holds S_O
            # is where the derivative without set-point mode vanishes.
            u = inflows[k].copy()
            x, args = y[self.reactor_slices[k]], self._reactor_rhs_args[k]
            u[N] = 0.0
            without = bioreactor.rhs(x, u, *args)[INDEX["S_O"]]
            u[N] = 1.0
            per_unit = bioreactor.rhs(x, u, *args)[INDEX["S_O"]] - without
            kla[k] = -without / per_unit
        return kla

    def settler_layers(self, y: np.ndarray) -> np.ndarray:
        """The settler's layers in state ``y``: 10 rows (top first) of the 20 slots (``SLOT_NAMES``)."""
        x = np.asarray(y, dtype=float)[self.settler_slice]
        return x.reshape(SLOTS, LAYERS).T.copy()

    # -- structure -------------------------------------------------------------

    def jac_sparsity(self):
        """The structural sparsity pattern of ``d rhs / d y`` (a boolean scipy.sparse CSR matrix).

        Composed from each block's own dependency pattern (which outputs
        of its kernel read which inputs, as the kernel declares it beside
        its formulas) along the plant's wiring (the same path that
        :meth:`rhs` takes), so it holds every entry the Jacobian can have
        at any state.
        """
        return self._evolving_differences()[1].copy()

    def _evolving_differences(self):
        """The Jacobian pattern, and its column groups over the evolving states, worked out once per plant."""
        if self._differences is None:
            from ._solve import GroupedDifferences

            # Plants of one structure share it: a study builds many plants
            # that differ only in their numbers.
            c = self.config
            key = (len(self.reactors), bool(c.temperature_model), bool(c.activate), bool(c.anoxic_decay),
                   tuple(self._held_oxygen), self._dose_at, c.feed_layer, bool(c.reactive_settler),
                   tuple((loop.measured, len(loop.taus), loop.loop.actuator.target) for loop in self.loops))
            shared = _DIFFERENCES.get(key)
            if shared is None:
                pattern = self._structure()
                mask = self.evolving()
                shared = (GroupedDifferences(pattern[mask][:, mask]), pattern)
                if len(_DIFFERENCES) >= 64:
                    _DIFFERENCES.pop(next(iter(_DIFFERENCES)), None)    # another thread may have taken it
                _DIFFERENCES[key] = shared
            self._differences = shared
        return self._differences

    def _structure(self):
        from scipy import sparse

        c = self.config
        n = self.size
        tempmodel, activate, decay = c.temperature_model, c.activate, c.anoxic_decay

        def state(part):
            k = part.stop - part.start
            return sparse.csr_matrix((np.ones(k, dtype=bool), (np.arange(k), np.arange(part.start, part.stop))),
                                     shape=(k, n))

        def apply(pattern, *inputs):
            deps = sparse.vstack(inputs, format="csr").astype(np.int32)
            return (sparse.csr_matrix(pattern.astype(np.int32)) @ deps).astype(bool)

        def none(rows):
            return sparse.csr_matrix((rows, n), dtype=bool)

        def stack(*parts):
            return sparse.vstack(parts, format="csr")

        # What each actuator's value reads: its loop's measurement (the
        # sensor's last state, or the measured state itself) and integral.
        actuated = {}
        control_rows = []
        for loop in self.loops:
            states = state(loop.states)
            source = states[len(loop.taus) - 1] if loop.taus else state(slice(loop.measured, loop.measured + 1))
            actuated[loop.loop.actuator.target] = (source + states[len(loop.taus)]).astype(bool)
            previous = state(slice(loop.measured, loop.measured + 1))
            for k in range(len(loop.taus)):
                control_rows.append((previous + states[k]).astype(bool))
                previous = states[k]
            control_rows.append(actuated[loop.loop.actuator.target])

        def moved(target):
            return actuated.get(target, none(1))

        influent = none(N)
        lag_x = state(self.lag_slice)
        returned = apply(reads("flowlag.outputs"), lag_x)
        last_x = state(self.reactor_slices[-1])
        # The recycle's input: a constant flow and the temperature that _evaluate solves for.
        temperature = last_x[TEMP] if tempmodel else (returned[Q] + returned[TEMP]).astype(bool)
        recycle_u = stack(none(Q), moved("q_internal"), temperature, none(N - TEMP))
        reactor_out = reads("bioreactor.outputs", tempmodel, activate)
        recycle = apply(reactor_out, last_x, recycle_u)
        combine = reads("combiner.outputs")
        inflow = apply(combine, apply(combine, influent, recycle), returned)

        rows = []
        for k, part in enumerate(self.reactor_slices):
            if k == self._dose_at:
                inflow = apply(reads("dosingmixer.outputs"), moved("dose_flow"), inflow)
            u = stack(inflow, moved(f"kla{k + 1}"))         # the inflow, then KLa
            x = state(part)
            setpoint = k in self._held_oxygen
            rows.append(apply(reads("bioreactor.rhs", tempmodel, decay, setpoint), x, u))
            inflow = apply(reactor_out, x, u)

        # The feed is the last outlet less the recycle; then Q_r and a constant Q_w.
        feed_flow = (inflow[Q] + moved("q_internal")).astype(bool)
        settler_u = stack(inflow[:Q], feed_flow, inflow[Q + 1:], moved("q_return"), none(1))
        settler_x = state(self.settler_slice)
        rows.append(apply(reads("clarifier.rhs", c.feed_layer, tempmodel, decay, c.reactive_settler),
                          settler_x, settler_u))
        layers = apply(reads("clarifier.outputs"), settler_x, settler_u)
        bottom = SLOTS * (LAYERS - 1)
        underflow = stack(layers[bottom: bottom + Q], layers[SLOTS * LAYERS + 1], layers[bottom + Q: bottom + SLOTS])
        rows.append(apply(reads("flowlag.rhs"), lag_x, underflow))
        rows += control_rows
        return stack(*rows)

    # -- runs ---------------------------------------------------------------------

    def simulate(self, days: float | None = None, influent=None, start=None, samples: int | None = None,
                 *, solver: str | None = None, progress: bool | None = None, time_limit: float | None = None):
        """Integrate the plant for ``days`` (default: the configuration's) and return a :class:`Result`.

        ``influent``: a callable of time (days since the start of this run),
        default :attr:`influent`. ``start``: the initial state, a state
        vector or a :class:`Result` (its last state), default
        :meth:`initial_state`. ``samples``: how many evenly spaced states to
        keep, both ends included (default: ``samples_per_day`` of the
        configuration). ``solver``: ``"cvode"`` or ``"bdf"`` (default: the
        configuration's). ``progress``: show a progress bar (default: on a
        terminal, for runs of more than a day). ``time_limit``: seconds of
        wall-clock time after which the run is stopped with a
        :class:`TimeLimitError` (default: none).
        """
        from ._solve import _deadline, simulate

        deadline = _deadline(time_limit)
        return simulate(self, days, influent, self._start(start), samples, solver, progress, deadline)

    def steady_state(self, days: float | None = None, influent=None, start=None, *, polish: bool = True,
                     solver: str | None = None, progress: bool | None = None, samples: int | None = None,
                     time_limit: float | None = None):
        """Run to a steady state under a constant influent, then polish it with a root solver.

        Integrates ``days`` (default: the configuration's) with the influent
        held at its average stream (mean flow, flow-weighted concentrations;
        ``influent`` default: :attr:`influent`), then refines the last state
        with a Newton-type root solver. A plain callable has no known
        average: it is taken only if it is constant over the run. The result's
        ``max_derivative`` is the largest remaining relative derivative
        (per day) of the evolving states. ``time_limit``: as for
        :meth:`simulate` (the polish is not cut short).
        """
        from ._solve import _deadline, steady_state

        deadline = _deadline(time_limit)
        return steady_state(self, days, influent, self._start(start), polish, solver, progress, samples, deadline)

    def _start(self, start) -> np.ndarray:
        """The initial state a run asks for (default: :meth:`initial_state`), with the held states in place.

        ``start`` is a :class:`Result` (its last state) or a state vector. A
        state of the same plant without its control loops (an open-loop
        steady state, say) is taken too: the loops start from the
        measurements with zero integrals.
        """
        if start is None:
            return self.initial_state()
        from .result import Result

        y = start.states[-1] if isinstance(start, Result) else np.asarray(start, dtype=float)
        if y.shape == (self.control_slice.start,) and self.loops:
            y = np.concatenate([y, np.zeros(self.size - len(y))])
        if y.shape != (self.size,):
            raise ValueError(f"start must be a plant state of {self.size} values, not of shape {y.shape}")
        if not np.isfinite(y).all():
            raise ValueError("start holds values that are not finite")
        return self.prepare(y)


class _CompiledLoop:
    """A control loop placed in the plant: its measured state and its own states."""

    def __init__(self, loop, measured: int, start: int) -> None:
        from .control import NoiseSignal

        self.loop = loop
        self.name = loop.name or f"loop_{loop.actuator.target}"
        self.controller = loop.controller
        self.lower, self.upper = loop.actuator.lower, loop.actuator.upper
        self.measured = measured
        self.taus = loop.sensor.time_constants
        # The sensor's lags in series, then the controller's integral.
        self.states = slice(start, start + len(self.taus) + 1)
        self.noise = NoiseSignal(loop.sensor.noise, loop.sensor.seed, loop.sensor.noise_interval)
