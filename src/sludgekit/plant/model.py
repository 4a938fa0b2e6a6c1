"""The plant: sludgekit blocks wired into an activated-sludge plant by its flowsheet.

Any layout that a :class:`~sludgekit.plant.flowsheet.Flowsheet` describes
is evaluated here, in Python, with the block modules, along the steps of
its :class:`~sludgekit.plant.wiring.Wiring`. The reference plant (the
default configuration's flowsheet) is reactors in series followed by a
10-layer secondary settler. The first reactor receives the influent, the
internal recycle from the last reactor and the return sludge from the
settler's underflow (through a short first-order lag); a carbon dose can go
into any reactor's inflow::

    influent --(combiner)--(combiner)--[dose]--> R1 -> R2 -> ... -> Rn --+--> settler --> effluent
                   ^            ^                                      |        |
                   +------------|------ internal recycle (q_internal) -+        +--> waste (q_waste)
                                +---- flow lag <---- return sludge (q_return) <-+

A plant with a sludge line (``PlantConfig.builtin("plant-wide")``) adds a
primary clarifier, thickening and dewatering separators, anaerobic
digesters (each between its two conversions: the flowsheet's streams are
activated-sludge streams throughout) and storage tanks.

The plant's state is one vector: each unit's states in the flowsheet's
order (a reactor 21, a stream vector; a settler 200, 20 components by 10
layers; a flow lag 21, in load form; a primary clarifier 21; a digester
29, its ADM1 states; a storage tank 21, its volume in the place of Q), then
the control loops'. ``rhs(t, y)`` is its time derivative for an ODE solver,
``jac_sparsity()`` the structural pattern of its Jacobian, ``streams(t, y)``
every stream of the plant.
"""

from __future__ import annotations

import math
from typing import Callable

import numpy as np

from .. import (adm2asm, asm2adm, bioreactor, clarifier, combiner, digester, dosingmixer, flowlag, primaryclarifier,
               separator, storagetank)
from .._engine import reads
from . import influent as influents
from .config import PlantConfig
from .digestion import ADM1_STATES, ADM1_STREAM, DIGESTED_START, DIGESTER_OUTPUTS
from .flowsheet import FlowsheetError
from .sludgeline import interface_parameters
from .wiring import (ABOVE, DIGESTER, DOSE, FRACTION, INFLUENT, LAG, MIXER, PRIMARY, REACTOR, REST, SEPARATOR,
                     SET_FLOW, SETTLER, SPLITTER, STORAGE, TEAR, UNDERFLOW, Wiring)
from .streams import COMPONENTS, INDEX, LAYERS, N, Q, SLOT_NAMES, SLOTS, TEMP, TSS, stream

__all__ = ["Plant", "influent_from_config", "SCENARIOS"]


def influent_from_config(config: PlantConfig, seed: int | None = None) -> influents.Influent:
    """The influent that a configuration names: a built-in scenario or a CSV table.

    A built-in influent takes the configuration's ``temperature``,
    ``influent_components`` and flow (``influent_flow``, the base flow, or
    ``influent_mean_flow``, the mean), and a weather scenario its
    ``influent_seed`` (``seed``, where given, instead). A table brings its own.
    """
    return _named_influent(config.influent, config, seed)


#: The built-in influents that take a seed.
SEEDED = ("dry", "rain", "storm", "seasonal")


def _named_influent(name: str, config: PlantConfig, seed: int | None = None) -> influents.Influent:
    """A built-in influent (with the configuration's influent settings) or a CSV table, by name."""
    if name != "constant" and name not in SCENARIOS:
        return influents.from_table(name)
    settings = dict(config.influent_components)
    if config.influent_mean_flow == "auto":
        settings["Q"] = config.influent_flow
    else:
        settings["mean_flow"] = config.influent_mean_flow
    if name in SEEDED:
        settings["seed"] = config.influent_seed if seed is None else seed
    return getattr(influents, name)(config.temperature, **settings)


# The digester's stream: its 26 liquid states, flow, temperature and the five extras.
ADM1_STREAM_LEN = len(ADM1_STREAM)
# Water's density (kg/m3) and heat capacity (kJ/(kg K)): the heat that warms a digester's feed.
WATER_DENSITY, WATER_HEAT_CAPACITY = 1000.0, 4.186
# The digester's outputs used here: its temperature (degC) in its stream, and its methane (kg CH4/d).
_DIGESTER_TEMP, _METHANE = DIGESTER_OUTPUTS.index("TEMP"), DIGESTER_OUTPUTS.index("methane")

# Jacobian patterns and their column groups by plant structure (see Plant._evolving_differences).
_DIFFERENCES: dict = {}

#: The built-in dynamic influents a configuration (or ``sludgekit run --influent``) can name.
SCENARIOS = ("diurnal", "dry", "rain", "storm", "seasonal")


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



def _slots_stream(slots: np.ndarray, flow: float) -> np.ndarray:
    """The stream of a settler layer's 20 slots (the stream vector without Q) at ``flow``."""
    s = np.empty(N)
    s[:Q] = slots[:Q]
    s[Q] = flow
    s[TEMP:] = slots[Q:]
    return s


def _mixed_temperature(streams, sources) -> float:
    """The flow-weighted mean temperature of ``streams[k]`` for ``k`` in ``sources``, summed in order."""
    first = streams[sources[0]]
    heat, flow = first[Q] * first[TEMP], first[Q]
    for k in sources[1:]:
        s = streams[k]
        heat = heat + s[Q] * s[TEMP]
        flow = flow + s[Q]
    return heat / flow


def _combined(streams, rows) -> np.ndarray:
    """The streams ``rows`` mixed by the combiner in order (one: a copy of it; none: zeros)."""
    if not rows:
        return np.zeros(N)
    mixed = np.array(streams[rows[0]], dtype=float)
    mix = np.empty(2 * N)
    for k in rows[1:]:
        mix[:N], mix[N:] = mixed, streams[k]
        mixed = combiner.outputs(mix)
    return mixed


class Plant:
    """The wired plant of a :class:`PlantConfig` (the reference plant by default).

    The configuration's flowsheet (:meth:`PlantConfig.layout`) is compiled
    once into a :class:`~sludgekit.plant.wiring.Wiring`, which this class
    evaluates with the block modules: the reference composition that the
    compiled engine equals bit for bit. ``influent`` is the influent that
    :meth:`rhs` and :meth:`streams` see at the flowsheet's influent units
    that name none of their own (default: the one the configuration names);
    :meth:`simulate` takes its own. Kinetic and settling parameters:
    :mod:`sludgekit.plant.parameters`.
    """

    def __init__(self, config: PlantConfig | None = None,
                 influent: Callable[[float], np.ndarray] | None = None) -> None:
        self.config = c = config if config is not None else PlantConfig()
        if not isinstance(c, PlantConfig):
            raise TypeError(f"config must be a PlantConfig, not {type(c).__name__}")
        self.influent = influent if influent is not None else influent_from_config(c)
        self.flowsheet = fs = c.layout()
        self.wiring = w = Wiring(fs, c)
        if c.flowsheet is None:
            # The waste flow is checked against the water the plant takes in, known once its influent is.
            flow, name = self.influent_average_flow(), getattr(self.influent, "name", None)
            c.check_influent_flow(flow, f"the influent {name + ' ' if name else ''}brings {flow:g} m3/d")
        self.par1 = c.par1
        t0 = c.temperature
        # Influent units that name their own influent; None: the plant's.
        self.own_influents = [None if u.influent is None else _named_influent(u.influent, c)
                              for u in w.kinds["influent"]]

        self.reactors = [
            bioreactor.Bioreactor(initial_reactor_state(t0), self.par1, r.volume, c.oxygen_saturation,
                                  float(own), float(activate), float(decay))
            for r, (own, activate, decay) in zip(w.kinds["reactor"], w.reactor_switches)
        ]
        self.settlers = [
            clarifier.Clarifier(initial_settler_state(t0, float(self.par1[19])), c.settler_parameters,
                                np.array([s.area, s.height]), np.array([float(s.feed_layer), float(LAYERS)]),
                                self.par1, float(own), float(decay), 1.0 if reactive else 0.0)
            for s, (own, reactive, decay) in zip(w.kinds["settler"], w.settler_switches)
        ]
        starts = [self._initial_lag(lag) for lag in w.kinds["lag"]]
        #: The flow through each lag as it starts (m3/d): the scale of its loads.
        self.lag_flows = [float(start[Q]) for start in starts]
        self.lags = [flowlag.FlowLag(start, self.par1, lag.time) for start, lag in zip(starts, w.kinds["lag"])]
        self.doses = [dosingmixer.DosingMixer(d.concentration) for d in w.kinds["dose"]]
        self._sludge_line(t0)

        self.state_slices = dict(w.state)
        self.reactor_slices = [w.state[r.name] for r in w.kinds["reactor"]]
        self.settler_slices = [w.state[s.name] for s in w.kinds["settler"]]
        self.lag_slices = [w.state[lag.name] for lag in w.kinds["lag"]]
        self.primary_slices = [w.state[u.name] for u in w.kinds["primary"]]
        self.digester_slices = [w.state[u.name] for u in w.kinds["digester"]]
        self.storage_slices = [w.state[u.name] for u in w.kinds["storage"]]
        self.loops = self._control_loops()
        self.control_slice = slice(w.size, self.loops[-1].states.stop if self.loops else w.size)
        self.size = self.control_slice.stop
        # Reactors whose oxygen is held at its set point (the block's set-point mode).
        self._held_oxygen = [k for k, r in enumerate(w.kinds["reactor"]) if r.oxygen_setpoint is not None]

        # Each evaluation reads its settings from a copy of these, which
        # the control loops overwrite, and assembles its block inputs in
        # new arrays: runs and calls from several threads on one plant
        # never share a buffer.
        self._settings = w.settings.copy()
        self._no_inflow = np.zeros(N)
        self._differences = None
        self._arguments()
        self._steps = self._program()
        self._digester_steps = sorted((step for step in self._steps if step[0] == DIGESTER), key=lambda step: step[3])
        self._fill_lags()
        self._check_flows()

    def __repr__(self) -> str:
        name = getattr(self.influent, "name", None) or type(self.influent).__name__
        return f"<Plant: {self.config._layout_text()}, {self.size} states, {name} influent>"

    def _sludge_line(self, temperature: float) -> None:
        """The sludge-line units' parameters and starts: primary clarifiers, thickening and dewatering
        separators, digesters (each behind its two conversions) and storage tanks."""
        w, par1 = self.wiring, self.par1
        #: The digesters' parameters (ADM1 at their operating temperature) and the conversions'. The
        #: conversions give proteins, inerts, composites and biomass the digester's own nitrogen
        #: contents, so that nitrogen is kept across them whatever the digester's are.
        self.digester_par = np.array(self.config.digester_parameters, dtype=float)
        digestion = self.config.digestion
        self.interface_par = interface_parameters(**{name: digestion[name]
                                                     for name in ("N_aa", "N_I", "N_xc", "N_bac")})
        self._primary_args = [(par1, u.volume, u.f_corr, u.f_X, u.f_PS) for u in w.kinds["primary"]]
        self._separator_args = [(par1, u.capture, u.underflow_solids) for u in w.kinds["separator"]]
        self._digester_volumes = [(u.volume, u.gas_volume) for u in w.kinds["digester"]]
        self._storage_args = [(u.max_volume, u.min_volume) for u in w.kinds["storage"]]
        # A primary clarifier starts full of raw water, a storage tank holding its volume of it; a
        # digester starts digested (a start that reaches the methanogenic state, not the soured one).
        raw = getattr(self.influent, "average", None)
        raw = np.array(self.influent(0.0) if raw is None else raw, dtype=float)
        raw[TEMP] = temperature
        self._primary_start = [raw.copy() for _ in w.kinds["primary"]]
        self._digester_start = [np.array(DIGESTED_START, dtype=float) for _ in w.kinds["digester"]]
        self._storage_start = []
        for u in w.kinds["storage"]:
            x = raw.copy()
            x[Q] = u.volume
            self._storage_start.append(x)

    @property
    def settler(self):
        """The first settler block (the reference plant's one)."""
        return self.settlers[0] if self.settlers else None

    @property
    def lag(self):
        """The first flow lag block (the reference plant's return sludge lag)."""
        return self.lags[0] if self.lags else None

    @property
    def settler_slice(self) -> slice | None:
        """The first settler's states."""
        return self.settler_slices[0] if self.settler_slices else None

    @property
    def lag_slice(self) -> slice | None:
        """The first flow lag's states."""
        return self.lag_slices[0] if self.lag_slices else None

    def _initial_lag(self, lag) -> np.ndarray:
        """A lag starts full of what first reaches it, in load form: a settler's initial bottom
        layer at its set underflow; any other lag, until the plant is evaluated (_fill_lags),
        the initial reactor contents at the influent's flow."""
        fs, c = self.flowsheet, self.config
        feed = fs.inlets(lag.name)[0]
        unit, _, port = feed.source.partition(".")
        source = fs.units[unit]
        if source.kind == "settler" and port in ("return", "waste"):
            flow = source.q_return if port == "return" else source.q_waste
            settler = self.settlers[self.wiring.position[unit]]
            stream_in = layer_stream(clarifier.outputs(settler.x, np.zeros(N + 2)), LAYERS - 1, flow)
        else:
            flow = self.influent_average_flow()
            stream_in = initial_reactor_state(c.temperature)
            stream_in[Q] = flow
        loads = flow * stream_in
        loads[Q], loads[TEMP] = flow, stream_in[TEMP]
        return loads

    def _fill_lags(self) -> None:
        """Start each lag that no settler underflow feeds full of what reaches it at the start.

        Its inflow (a set recycle flow, a share of the influent, ...) is known
        once the plant is evaluated at its initial state, and it may pass
        through other lags: a pass per such lag reaches the end of any chain.
        """
        fs = self.flowsheet
        fed = []
        for k, lag in enumerate(self.wiring.kinds["lag"]):
            unit, _, port = fs.inlets(lag.name)[0].source.partition(".")
            if not (fs.units[unit].kind == "settler" and port in ("return", "waste")):
                fed.append(k)
        for _ in fed:
            streams = self._evaluate(0.0, self.initial_state(), self.influent)["streams"]
            for k in fed:
                s = streams[self._lag_inlets[k]]
                if s[Q] > 0.0:
                    loads = s[Q] * s
                    loads[Q], loads[TEMP] = s[Q], s[TEMP]
                    self.lags[k].x = loads
                    self.lag_flows[k] = float(s[Q])

    def _arguments(self) -> None:
        """The stored parameters of every block, as the module functions take them."""
        self._reactor_outputs_args = [(r.PAR1, r.VOL1, r.SOSAT1, r.TEMPMODEL, r.ACTIVATE) for r in self.reactors]
        self._reactor_rhs_args = [args + (r.DECAY,) for args, r in zip(self._reactor_outputs_args, self.reactors)]
        self._settler_outputs_args = [st.TEMPMODEL for st in self.settlers]
        self._settler_rhs_args = [(st.SETTLERPAR, st.DIM, st.LAYER, st.PAR1, st.TEMPMODEL, st.DECAY, st.SETTLER)
                                  for st in self.settlers]
        self._lag_times = [lag.T for lag in self.lags]
        self._carbon = [d.CARBONSOURCECONC for d in self.doses]
        fs = self.flowsheet
        index = self.wiring.stream_index
        self._lag_inlets = [index[fs.inlets(lag.name)[0].name] for lag in self.wiring.kinds["lag"]]
        outlets = self.wiring.kinds["outlet"]
        self._effluents = [index[fs.inlets(o.name)[0].name] for o in outlets if o.role == "effluent"]
        self._wastes = [index[fs.inlets(o.name)[0].name] for o in outlets if o.role == "waste"]
        self._pumped = [index[s.name] for s in fs.streams if s.pumping > 0.0]
        self._reactor_outlets = [index[fs.outlets(r.name)[0].name] for r in self.wiring.kinds["reactor"]]
        self._stream_count = len(self.wiring.streams)

    def _control_loops(self) -> list["_CompiledLoop"]:
        from . import control

        c, w = self.config, self.wiring
        loops = list(c.loops)
        n = len(self.reactors)
        if c.oxygen_control == "pi":
            loops.insert(0, control.oxygen_loop(n, c.oxygen_setpoint, offset=c.kla[-1], sampling=c.oxygen_sampling,
                                                noise=c.oxygen_noise))
        if c.nitrate_control:
            loops.insert(1 if c.oxygen_control == "pi" else 0,
                         control.nitrate_loop(c.nitrate_setpoint, average_flow=self.influent_average_flow(),
                                              offset=c.q_internal, sampling=c.nitrate_sampling,
                                              noise=c.nitrate_noise))
        compiled, start, moved = [], w.size, {}
        for loop in loops:
            measured, stream = self._measurement(loop)
            actuator = w.actuator(loop.actuator.target, loop.label)
            if actuator in moved:
                raise ValueError(f"loops: {loop.label} and {moved[actuator]} both move "
                                 f"{w.setting_names[actuator]}")
            moved[actuator] = loop.label
            compiled.append(_CompiledLoop(loop, measured, start, actuator, stream))
            start = compiled[-1].states.stop
        self._check_fractions(compiled)
        return compiled

    def _check_fractions(self, loops) -> None:
        """Refuse loops that may move a splitter's fractions past the whole of its inflow: its other
        outlets (its rest) would run backwards. A moved fraction counts at its upper limit. A splitter
        with no rest outlet has fractions that add up to 1, which no loop may move."""
        w = self.wiring
        upper = {loop.actuator: (loop.upper, loop.loop.label) for loop in loops}
        for k, splitter in enumerate(w.kinds["splitter"]):
            if REST not in w.outlet_modes[k]:
                moving = [upper[at][1] for at in w.outlet_settings[k] if at in upper]
                if moving:
                    raise ValueError(f"loops: {moving[0]} moves a fraction of splitter {splitter.name!r}, which has no "
                                     "outlet for the rest: its fractions would no longer add up to the whole inflow; "
                                     "give one outlet \"rest\"")
            total, movers = 0.0, []
            for mode, at in zip(w.outlet_modes[k], w.outlet_settings[k]):
                if mode != FRACTION:
                    continue
                value, label = upper.get(at, (w.settings[at], None))
                total += value
                if label is not None:
                    movers.append(f"{label} (up to {value:g})")
            if movers and total > 1.0 + 1e-12:
                raise ValueError(f"loops: {', '.join(movers)} may move the fractions of splitter {splitter.name!r} "
                                 f"to {total:g} of its inflow, more than the whole: give fractions from 0 to 1 that "
                                 "add up to at most 1")

    def _measurement(self, loop) -> tuple[int, int]:
        """What a loop measures: (a state index, -1) for a reactor, (-1, a stream's row) for a stream."""
        w, which = self.wiring, loop.reactor
        component = INDEX[loop.component]
        reactors = w.kinds["reactor"]
        if isinstance(which, int):
            if not 1 <= which <= len(reactors):
                raise ValueError(f"loops: {loop.label} measures reactor {which}, but there are {len(reactors)}")
            return w.state[reactors[which - 1].name].start + component, -1
        if which in w.state and self.flowsheet.units[which].kind == "reactor":
            return w.state[which].start + component, -1
        if which in w.stream_index:
            if not loop.sensor.time_constants:
                raise ValueError(f"loops: {loop.label} measures the stream {which!r} with an ideal sensor; a "
                                 "stream depends on what the loop moves at the same instant, so its sensor needs "
                                 "a response_time or a dead_time")
            return -1, w.stream_index[which] * N + component
        raise ValueError(f"loops: {loop.label} measures {which!r}, which is neither a reactor nor a stream of "
                         "the flowsheet")

    def influent_average_flow(self) -> float:
        """The average flow of the plant's influent (m3/d): the scale of the nitrate loop's limits."""
        average = getattr(self.influent, "average_flow", None)
        return float(average if average is not None else self.influent(0.0)[Q])

    def _check_flows(self) -> None:
        """Refuse set flows that take more than a splitter's or a settler's inflow brings at the start."""
        s = self._evaluate(0.0, self.initial_state(), self.influent)
        streams, p, w = s["streams"], s["settings"], self.wiring
        for step in w.steps:
            if step.op == SPLITTER:
                unit = w.kinds["splitter"][step.unit]
                inflow = streams[step.ins[0]][Q]
                modes = w.outlet_modes[step.unit]
                taken = sum(q for q, mode in zip(self._outlet_flows(step.unit, inflow, p), modes) if mode != REST)
                if REST in modes and taken > inflow:
                    raise FlowsheetError(f"splitter {unit.name!r}: its set flows and fractions ({taken:g} m3/d) exceed "
                                         f"its inflow at the start ({inflow:g} m3/d): its rest would run backwards")
            elif step.op == SETTLER and self.config.flowsheet is not None:
                # (The reference layout's waste flow is checked against the influent's average above.)
                unit = w.kinds["settler"][step.unit]
                feed = streams[step.ins[0]][Q]
                qr, qw = (p[k] for k in w.underflow_settings[step.unit])
                if not qr + qw < feed:
                    raise FlowsheetError(f"settler {unit.name!r}: its underflow (q_return {qr:g} + q_waste {qw:g} "
                                         f"m3/d) is not below its feed at the start ({feed:g} m3/d): its effluent "
                                         "would run backwards")

    # -- layout ---------------------------------------------------------------

    @property
    def state_names(self) -> list[str]:
        """A label for every element of the plant state."""
        names = []
        for unit, part in self.wiring.state.items():
            kind = self.flowsheet.units[unit].kind
            if kind == "settler":
                names += [f"{unit}.layer{i + 1}.{SLOT_NAMES[s]}" for s in range(SLOTS) for i in range(LAYERS)]
            elif kind == "digester":
                names += [f"{unit}.{c}" for c in ADM1_STATES]
            elif kind == "storage_tank":
                names += [f"{unit}.{'volume' if c == 'Q' else c}" for c in COMPONENTS]
            else:
                names += [f"{unit}.{c}" for c in COMPONENTS]
        for loop in self.loops:
            names += [f"{loop.name}.sensor{k + 1}" for k in range(len(loop.taus))] + [f"{loop.name}.integral"]
            names += [f"{loop.name}.held"] * (loop.held >= 0) + [f"{loop.name}.output"] * (loop.output >= 0)
        return names

    def evolving(self) -> np.ndarray:
        """Mask of the states that evolve in time.

        A reactor's TSS and Q are carried, not integrated (the block computes
        its outlet's TSS from the particulates and takes Q from the inflow);
        so is its temperature unless its temperature model is on.
        """
        mask = np.ones(self.size, dtype=bool)
        for part, (own, _, _) in zip(self.reactor_slices, self.wiring.reactor_switches):
            mask[part.start + TSS] = False
            mask[part.start + Q] = False
            if not own:
                mask[part.start + TEMP] = False
        for k in self._held_oxygen:
            mask[self.reactor_slices[k].start + INDEX["S_O"]] = False
        # A primary clarifier's and a storage tank's TSS are worked out from their particulates; the
        # clarifier's Q is its inflow's (the tank's is its volume, which evolves).
        for part in self.primary_slices:
            mask[part.start + TSS] = False
            mask[part.start + Q] = False
        for part in self.storage_slices:
            mask[part.start + TSS] = False
        # A storage tank that gives what it takes keeps its volume: carried, unless a loop moves its outflow.
        moved = {loop.actuator for loop in self.loops}
        for part, setting in zip(self.storage_slices, self.wiring.outflow_setting):
            if self.wiring.settings[setting] < 0.0 and setting not in moved:
                mask[part.start + Q] = False
        # The held measurement and output of sampled loops, and a sampled controller's integral, change
        # only at the sampling instants (see sample).
        for loop in self.loops:
            if loop.held >= 0:
                mask[loop.held] = False
            if loop.output >= 0:
                mask[loop.output] = False
                mask[loop.integral] = False
        return mask

    def initial_state(self) -> np.ndarray:
        """The plant's rough initial state (a new array)."""
        y = np.empty(self.size)
        for reactor, part in zip(self.reactors, self.reactor_slices):
            y[part] = reactor.x
        for settler, part in zip(self.settlers, self.settler_slices):
            y[part] = settler.x
        for lag, part in zip(self.lags, self.lag_slices):
            y[part] = lag.x
        for starts, slices in ((self._primary_start, self.primary_slices), (self._digester_start, self.digester_slices),
                               (self._storage_start, self.storage_slices)):
            for x, part in zip(starts, slices):
                y[part] = x
        for loop in self.loops:
            y[loop.states] = 0.0
        return self.prepare(y)

    def prepare(self, y: np.ndarray) -> np.ndarray:
        """A copy of ``y`` with the states that the plant holds put in place.

        Oxygen held ideally sits at its set point; sensors of loops whose
        states are all zero (a fresh start) read the measured value, so a
        run does not begin with a sensor transient; so does the held
        measurement of a sampling sensor (without its noise), and a sampling
        controller holds the output it would give at that measurement, until
        the first :meth:`sample`.
        """
        y = np.array(y, dtype=float)
        reactors = self.wiring.kinds["reactor"]
        for k in self._held_oxygen:
            y[self.reactor_slices[k].start + INDEX["S_O"]] = reactors[k].oxygen_setpoint
        fresh = [loop for loop in self.loops
                 if (loop.taus or loop.held >= 0 or loop.output >= 0) and not y[loop.states].any()]
        if any(loop.stream >= 0 for loop in fresh):
            streams = self._evaluate(0.0, y, self.influent)["streams"]
        for loop in fresh:
            value = y[loop.measured] if loop.stream < 0 else streams[loop.stream // N][loop.stream % N]
            y[loop.states.start: loop.integral] = value
            if loop.held >= 0:
                y[loop.held] = value
            if loop.output >= 0:
                y[loop.output] = loop.controller.output(value, y[loop.integral], loop.lower, loop.upper)[1]
        return y

    # -- sampling -----------------------------------------------------------------

    @property
    def sampled(self) -> bool:
        """Whether any loop samples: its sensor or its controller has an interval."""
        return any(loop.held >= 0 or loop.output >= 0 for loop in self.loops)

    def _intervals(self) -> list[float]:
        return [h for loop in self.loops for h in (loop.sensor_interval, loop.interval) if h > 0.0]

    def _sampling_tolerance(self) -> float:
        """How close two loops' instants k h lie to be one instant: a millionth of the shortest interval,
        far below any interval and far above the rounding of k h (some 1e-16 t)."""
        return 1e-6 * min(self._intervals())

    def _sample_number(self, t: float, h: float) -> int | None:
        """The sample number k of an instant ``t`` of a part sampling every ``h`` days (None: not one of its
        instants, or continuous)."""
        if not h > 0.0:
            return None
        k = round(t / h)
        return k if k >= 0 and abs(k * h - t) <= self._sampling_tolerance() else None

    def sampling_times(self, t0: float, t1: float) -> np.ndarray:
        """The sampling instants of every sampled loop in (``t0``, ``t1``], ascending, each once.

        Each is k h exactly (k = 0, 1, ...; h a sensor's or a controller's
        interval), so that runs reproduce. Instants of different intervals
        that agree to within a millionth of the shortest interval are one
        instant, the earliest of them, at which all of those parts sample.
        """
        t0, t1 = float(t0), float(t1)
        if not self.sampled or not t1 > t0:
            return np.empty(0)
        tol = self._sampling_tolerance()
        values = []
        for h in sorted(set(self._intervals())):
            # A margin of one instant on each side: a group straddling t0 belongs to an earlier call.
            first, last = max(math.floor((t0 - tol) / h) - 1, 0), max(math.floor((t1 + tol) / h) + 1, 0)
            values.append(np.arange(first, last + 1, dtype=np.int64) * h)
        x = np.sort(np.concatenate(values))
        merged = x[np.r_[True, np.diff(x) > tol]]        # each group by its earliest
        return merged[(merged > t0) & (merged <= t1)]

    def sample(self, t: float, y: np.ndarray) -> np.ndarray:
        """A new state: ``y`` with the held states of the loops that sample at instant ``t`` updated.

        Sensors first: one sampling at ``t`` holds its continuous part (its
        last lag, or the measured state) plus the noise of sample k = t/h. Then
        controllers: one sampling at ``t`` steps on the measurement it sees
        now (a sampling sensor's held value; a continuous sensor's output
        with its noise at ``t``), holding its output and its next integral
        (:meth:`PIController.step <sludgekit.plant.control.PIController.step>`).
        At t = 0 this sets every held state. ``t`` is one of
        :meth:`sampling_times` (or 0).
        """
        y = np.array(y, dtype=float)
        if y.shape != (self.size,):
            raise ValueError(f"y must be a plant state of {self.size} values, not of shape {y.shape}")
        if not self.sampled:
            return y
        t = float(t)
        for loop in self.loops:
            k = self._sample_number(t, loop.sensor_interval)
            if k is not None:
                y[loop.held] = (y[loop.integral - 1] if loop.taus else y[loop.measured]) + loop.noise.draw(k)
        for loop in self.loops:
            if self._sample_number(t, loop.interval) is not None:
                if loop.held >= 0:
                    measured = y[loop.held]
                else:
                    measured = (y[loop.integral - 1] if loop.taus else y[loop.measured]) + loop.noise(t)
                y[loop.output], y[loop.integral] = loop.controller.step(measured, y[loop.integral], loop.lower,
                                                                       loop.upper)
        return y

    # -- evaluation -------------------------------------------------------------

    def _program(self) -> list[tuple]:
        """The wiring's steps with what each reads resolved once: block arguments, state slices,
        setting and stream rows (see :meth:`_evaluate`)."""
        w = self.wiring
        program = []
        for step in w.steps:
            op, k = step.op, step.unit
            if op == REACTOR:
                program.append((op, step.ins[0], step.outs[0], k, self.reactor_slices[k], w.kla_setting[k],
                                self._reactor_outputs_args[k]))
            elif op == MIXER:
                program.append((op, step.ins, step.outs[0]))
            elif op == SPLITTER:
                program.append((op, step.ins[0], step.outs, k))
            elif op == TEAR:
                program.append((op, step.outs[0], self.reactor_slices[k], step.setting, step.sources,
                                self._reactor_outputs_args[k]))
            elif op == DOSE:
                program.append((op, step.ins[0], step.outs[0], w.dose_setting[k], self._carbon[k]))
            elif op == SETTLER:
                program.append((op, step.ins[0], step.outs[0], k, self.settler_slices[k], w.underflow_settings[k],
                                self._settler_outputs_args[k]))
            elif op == INFLUENT:
                source = self.own_influents[k]
                program.append((op, step.outs[0], source, id(source) if source is not None else None))
            elif op == LAG:
                program.append((op, step.outs[0], self.lag_slices[k]))
            elif op == UNDERFLOW:
                program.append((op, step.outs, self.settler_slices[k], w.underflow_settings[k]))
            elif op == PRIMARY:
                program.append((op, step.ins[0], step.outs, k, self.primary_slices[k], self._primary_args[k]))
            elif op == SEPARATOR:
                program.append((op, step.ins[0], step.outs, self._separator_args[k]))
            elif op == DIGESTER:
                program.append((op, step.ins[0], step.outs[0], k, self.digester_slices[k]))
            elif op == STORAGE:
                program.append((op, step.ins[0], step.outs[0], k, self.storage_slices[k], w.outflow_setting[k],
                                self._storage_args[k]))
        # The streams the derivatives read: the steps' inlets and tear sources, the lags' inlets and
        # the streams loops measure. The others flow only to outlets: a derivative skips them.
        read = {j for step in w.steps for j in (*step.ins, *step.sources)}
        read.update(self._lag_inlets)
        read.update(loop.stream // N for loop in self.loops if loop.stream >= 0)
        self._read = read
        return program

    def _evaluate(self, t: float, y: np.ndarray, influent, every: bool = True) -> dict:
        """Every stream of the plant at time ``t`` in state ``y``, step by step as the wiring orders them
        (with ``every`` false, only those the derivatives read).

        The module functions are called with the parameters the block
        instances store (prepared once in _arguments): a method call would
        look the same function up and pass the same values, at a cost.
        """
        p = self._settings.copy()
        control = self._control(t, y, p) if self.loops else ()
        streams: list = [None] * self._stream_count
        reactor_u: list = [None] * len(self.reactors)
        settler_u: list = [None] * len(self.settlers)
        layers: list = [None] * len(self.settlers)
        primary_u: list = [None] * len(self.primary_slices)
        digester_u: list = [None] * len(self.digester_slices)
        digester_y: list = [None] * len(self.digester_slices)
        storage_u: list = [None] * len(self.storage_slices)
        read = self._read
        reactor_outputs = bioreactor.outputs
        called = {}
        for step in self._steps:
            op = step[0]
            if op == REACTOR:
                _, into, out, k, part, kla, args = step
                u = np.empty(N + 1)
                u[:N] = streams[into]
                u[N] = p[kla]
                reactor_u[k] = u
                streams[out] = reactor_outputs(y[part], u, *args)
            elif op == MIXER:
                ins, out = step[1], step[2]
                if len(ins) == 1:
                    streams[out] = np.array(streams[ins[0]], dtype=float)
                    continue
                mix = np.empty(2 * N)
                mix[:N], mix[N:] = streams[ins[0]], streams[ins[1]]
                mixed = combiner.outputs(mix)
                for j in ins[2:]:
                    mix[:N], mix[N:] = mixed, streams[j]
                    mixed = combiner.outputs(mix)
                streams[out] = mixed
            elif op == SPLITTER:
                _, into, outs, k = step
                inflow = streams[into]
                for out, q in zip(outs, self._outlet_flows(k, inflow[Q], p)):
                    if out >= 0 and (every or out in read):
                        s = np.array(inflow, dtype=float)
                        s[Q] = q
                        streams[out] = s
            elif op == TEAR:
                _, out, part, setting, sources, args = step
                x = y[part]
                u = np.zeros(N + 1)
                u[Q] = p[setting]
                u[TEMP] = x[TEMP] if not sources else _mixed_temperature(streams, sources)
                streams[out] = reactor_outputs(x, u, *args)
            elif op == DOSE:
                _, into, out, setting, carbon = step
                dose_u = np.empty(N + 1)
                dose_u[0] = p[setting]
                dose_u[1:] = streams[into]
                streams[out] = dosingmixer.outputs(dose_u, carbon)
            elif op == SETTLER:
                _, into, out, k, part, (qr, qw), tempmodel = step
                u = np.empty(N + 2)
                u[:N] = streams[into]
                u[N], u[N + 1] = p[qr], p[qw]
                settler_u[k] = u
                layers[k] = rows = clarifier.outputs(y[part], u, tempmodel)
                if every or out in read:
                    streams[out] = layer_stream(rows, 0, rows[SLOTS * LAYERS])
            elif op == INFLUENT:
                _, out, source, key = step
                if key not in called:
                    called[key] = np.asarray((influent if source is None else source)(t), dtype=float)
                streams[out] = called[key]
            elif op == LAG:
                streams[step[1]] = flowlag.outputs(y[step[2]], self._no_inflow, self.par1)
            elif op == UNDERFLOW:
                _, outs, part, settings = step
                bottom = y[part][LAYERS - 1::LAYERS]          # the bottom layer's 20 slots
                for out, j in zip(outs, settings):
                    if every or out in read:
                        streams[out] = _slots_stream(bottom, p[j])
            elif op == PRIMARY:
                _, into, (over, under), k, part, args = step
                primary_u[k] = u = streams[into]
                both = primaryclarifier.outputs(y[part], u, *args)
                streams[over], streams[under] = both[:N], both[N:]
            elif op == SEPARATOR:
                _, into, (over, under), args = step
                both = separator.outputs(streams[into], *args)
                streams[over], streams[under] = both[:N], both[N:]
            elif op == DIGESTER:
                # The digester between its two conversions: its feed in its own states, its liquid
                # outflow back in activated-sludge states.
                _, into, out, k, part = step
                digester_u[k] = feed = asm2adm.outputs(streams[into], self.interface_par)
                digester_y[k] = d = digester.outputs(y[part], feed, self.digester_par)
                streams[out] = adm2asm.outputs(d[:ADM1_STREAM_LEN], self.par1, self.interface_par)
            elif op == STORAGE:
                _, into, out, k, part, setting, args = step
                u = np.empty(N + 1)
                u[:N] = streams[into]
                u[N] = p[setting]
                storage_u[k] = u
                streams[out] = storagetank.outputs(y[part], u, self.par1, *args)
        return {"streams": streams, "reactor_u": reactor_u, "settler_u": settler_u, "layers": layers,
                "settings": p, "control": control, "primary_u": primary_u, "digester_u": digester_u,
                "digester_y": digester_y, "storage_u": storage_u}

    def _outlet_flows(self, k: int, inflow: float, p: np.ndarray) -> list[float]:
        """The flows of splitter ``k``'s outlets, in port order, at an inflow of ``inflow`` m3/d."""
        w = self.wiring
        flows, rest_at = [], -1
        for j, (mode, at) in enumerate(zip(w.outlet_modes[k], w.outlet_settings[k])):
            if mode == SET_FLOW:
                flows.append(p[at])
            elif mode == FRACTION:
                flows.append(p[at] * inflow)
            elif mode == ABOVE:
                over = inflow - p[at]
                flows.append(0.0 if 0.0 > over else over)
            else:
                flows.append(0.0)
                rest_at = j
        if rest_at >= 0:
            rest = inflow
            for j, q in enumerate(flows):
                if j != rest_at:
                    rest = rest - q
            flows[rest_at] = rest
        return flows

    def _control(self, t: float, y: np.ndarray, p: np.ndarray) -> list[tuple[float, float, float]]:
        """Each loop's measurement and unlimited and applied outputs; the outputs go to their settings.

        The measurement is a sampling sensor's held value, else the sensor's
        output with its noise at ``t``; a sampling controller applies its
        held output (its unlimited output is taken as that)."""
        out = []
        for loop in self.loops:
            if loop.held >= 0:
                measured = y[loop.held]
            else:
                measured = (y[loop.integral - 1] if loop.taus else y[loop.measured]) + loop.noise(t)
            if loop.output >= 0:
                v = u = y[loop.output]
            else:
                v, u = loop.controller.output(measured, y[loop.integral], loop.lower, loop.upper)
            p[loop.actuator] = u
            out.append((measured, v, u))
        return out

    def rhs(self, t: float, y: np.ndarray, influent=None) -> np.ndarray:
        """The time derivative of the plant state ``y`` at time ``t`` (days), a new array."""
        s = self._evaluate(t, y, self.influent if influent is None else influent, every=False)
        dy = np.empty(self.size)
        reactor_rhs = bioreactor.rhs
        for part, u, args in zip(self.reactor_slices, s["reactor_u"], self._reactor_rhs_args):
            dy[part] = reactor_rhs(y[part], u, *args)
        for part, u, args in zip(self.settler_slices, s["settler_u"], self._settler_rhs_args):
            dy[part] = clarifier.rhs(y[part], u, *args)
        streams = s["streams"]
        for part, inlet, lag_time in zip(self.lag_slices, self._lag_inlets, self._lag_times):
            dy[part] = flowlag.rhs(y[part], streams[inlet], lag_time)
        for part, u, (_, volume, *_) in zip(self.primary_slices, s["primary_u"], self._primary_args):
            dy[part] = primaryclarifier.rhs(y[part], u, volume)
        for part, u, (volume, gas_volume) in zip(self.digester_slices, s["digester_u"], self._digester_volumes):
            dy[part] = digester.rhs(y[part], u, self.digester_par, volume, gas_volume)
        for part, u, args in zip(self.storage_slices, s["storage_u"], self._storage_args):
            dy[part] = storagetank.rhs(y[part], u, *args)
        for loop, (measured, v, u) in zip(self.loops, s["control"]):
            first = loop.states.start
            previous = y[loop.measured] if loop.stream < 0 else streams[loop.stream // N][loop.stream % N]
            for k, tau in enumerate(loop.taus):     # the sensor: first-order lags in series
                dy[first + k] = (previous - y[first + k]) / tau
                previous = y[first + k]
            # A sampled controller's integral and the held states change only at sampling instants.
            dy[loop.integral] = loop.controller.integral_rate(measured, v, u) if loop.output < 0 else 0.0
            dy[loop.integral + 1: loop.states.stop] = 0.0
        return dy

    def stream_names(self) -> list[str]:
        """The names :meth:`streams` gives, in order: the flowsheet's streams, then for each reactor
        ``<reactor>_inflow`` and ``<reactor>`` (its inlet and outlet) where no stream has that name,
        then ``effluent`` and ``waste`` (the effluent and the waste outlets' streams combined) where
        no stream has those names."""
        names = list(self._aliases())
        return names + [name for name in ("effluent", "waste") if name not in names]

    def _aliases(self) -> dict[str, int]:
        """Every name :meth:`streams` gives a flowsheet stream, with its row (worked out once)."""
        names = self.__dict__.get("_alias_rows")
        if names is None:
            w, fs = self.wiring, self.flowsheet
            names = dict(w.stream_index)
            for r in w.kinds["reactor"]:
                names.setdefault(f"{r.name}_inflow", w.stream_index[fs.inlets(r.name)[0].name])
                names.setdefault(r.name, w.stream_index[fs.outlets(r.name)[0].name])
            self._alias_rows = names
        return names

    def streams(self, t: float, y: np.ndarray, influent=None) -> dict[str, np.ndarray]:
        """Every stream of the plant in state ``y`` at time ``t``, by name (new arrays).

        The names are the flowsheet's; ``<reactor>`` is also a reactor's
        outlet and ``<reactor>_inflow`` its inflow. In the reference plant:
        ``return_sludge`` leaves the settler's bottom and
        ``return_sludge_lagged`` enters reactor 1 through the lag;
        ``settler_feed`` is the last reactor's outlet less the internal
        recycle. The settler's layers: :meth:`settler_layers`.
        """
        streams = self._evaluate(t, y, self.influent if influent is None else influent)["streams"]
        out = {name: np.array(streams[k], dtype=float) for name, k in self._aliases().items()}
        for name, rows in (("effluent", self._effluents), ("waste", self._wastes)):
            if name not in out:
                out[name] = _combined(streams, rows)
        return out

    def signals(self, t: float, y: np.ndarray, influent=None) -> dict:
        """What an evaluation of the plant integrates over time, at state ``y`` and time ``t``.

        - ``effluent``, ``waste``: the water leaving through the effluent
          outlets, and through the waste outlets, each combined into one
          stream (21 values; no waste outlet: zeros);
        - ``kla``: the oxygen transfer coefficient applied in each reactor (1/d at 15 degC);
        - ``pumped``: the flow of each pumped stream (m3/d), in the flowsheet's order;
        - ``dose``: the flow of each dose point (m3/d);
        - ``methane``: the methane each digester gives (kg CH4/d), leaving its head space;
        - ``heating``: the heat (kWh/d) that warms each digester's feed to its temperature;
        - ``inflow``: the flow of the plant's influents (m3/d), all of them together;
        - ``mlss``: the suspended solids of each reactor (g SS/m3);
        - ``settled``: the suspended solids held in the settlers (g SS);
        - ``wasted``: the solids leaving the settlers by their waste underflows (g SS/d);
        - ``measured``, ``setpoint``, ``actuator``: each loop's measured component as it is in the
          plant (without the sensor's lags and noise), its set point and its applied output;
        - ``solids``: the suspended solids held in the plant (g SS): in the reactors, the settlers,
          the primary clarifiers, the storage tanks and the digesters (their contents as
          activated-sludge solids).
        """
        s = self._evaluate(t, y, self.influent if influent is None else influent)
        streams, p, w = s["streams"], s["settings"], self.wiring
        # A reactor's TSS state is carried, not integrated: its solids are its outlet's.
        solids = sum(r.volume * streams[k][TSS] for r, k in zip(w.kinds["reactor"], self._reactor_outlets))
        settled = wasted = 0.0
        for settler, out, part, (_, qw) in zip(w.kinds["settler"], s["layers"], self.settler_slices,
                                               w.underflow_settings):
            layer_volume = settler.area * settler.height / LAYERS
            held = layer_volume * float(np.sum(out[TSS: SLOTS * LAYERS: SLOTS]))   # slot 13 is TSS
            solids = solids + held
            settled = settled + held
            # The waste underflow leaves the bottom layer.
            wasted = wasted + p[qw] * y[part][LAYERS * TSS + LAYERS - 1]
        par = self.par1
        for unit, part in zip(w.kinds["primary"], self.primary_slices):
            solids = solids + unit.volume * _suspended_solids(par, y[part])
        for part in self.storage_slices:
            x = y[part]
            solids = solids + x[Q] * _suspended_solids(par, x)
        for unit, step in zip(w.kinds["digester"], self._digester_steps):
            solids = solids + unit.volume * streams[step[2]][TSS]
        inflow = 0.0
        for step in self._steps:
            if step[0] == INFLUENT:
                inflow = inflow + streams[step[1]][Q]
        methane = np.array([d[_METHANE] for d in s["digester_y"]], dtype=float)
        heating = np.array([_heating(streams[step[1]], d[_DIGESTER_TEMP])
                            for step, d in zip(self._digester_steps, s["digester_y"])], dtype=float)
        return {
            "effluent": _combined(streams, self._effluents),
            "waste": _combined(streams, self._wastes),
            "kla": self._applied_kla(y, s["reactor_u"]),
            "pumped": np.array([streams[k][Q] for k in self._pumped], dtype=float),
            "dose": np.array([p[k] for k in w.dose_setting], dtype=float),
            "methane": methane,
            "heating": heating,
            "inflow": float(inflow),
            "mlss": np.array([streams[k][TSS] for k in self._reactor_outlets], dtype=float),
            "settled": float(settled),
            "wasted": float(wasted),
            # The measured component itself, without the sensor's lags and noise.
            "measured": np.array([y[loop.measured] if loop.stream < 0 else streams[loop.stream // N][loop.stream % N]
                                  for loop in self.loops], dtype=float),
            "setpoint": np.array([loop.controller.setpoint for loop in self.loops], dtype=float),
            "actuator": np.array([p[loop.actuator] for loop in self.loops], dtype=float),
            "solids": float(solids),
        }

    def digesters(self, t: float, y: np.ndarray, influent=None) -> dict[str, dict[str, float]]:
        """Each digester's outputs in state ``y`` at time ``t``, by digester name: its outflow in its own
        states (kg COD/m3, kmol/m3), pH, S_H, the ions, the partial pressures (bar), the gas flows
        (m3/d, in the head space and at atmospheric pressure) and ``methane`` (kg CH4/d); names as
        :data:`~sludgekit.plant.digestion.DIGESTER_OUTPUTS`."""
        s = self._evaluate(t, y, self.influent if influent is None else influent)
        return {unit.name: dict(zip(DIGESTER_OUTPUTS, map(float, out)))
                for unit, out in zip(self.wiring.kinds["digester"], s["digester_y"])}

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

    def settler_layers(self, y: np.ndarray, settler: int | str = 0) -> np.ndarray:
        """A settler's layers in state ``y`` (the first, or by position or name): 10 rows (top first)
        of the 20 slots (``SLOT_NAMES``)."""
        part = self.state_slices[settler] if isinstance(settler, str) else self.settler_slices[settler]
        x = np.asarray(y, dtype=float)[part]
        return x.reshape(SLOTS, LAYERS).T.copy()

    # -- structure -------------------------------------------------------------

    def jac_sparsity(self):
        """The structural sparsity pattern of ``d rhs / d y`` (a boolean scipy.sparse CSR matrix).

        Composed from each block's own dependency pattern (which outputs
        of its kernel read which inputs, as the kernel declares it beside
        its formulas) along the wiring's steps (the same path that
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
            w = self.wiring
            key = (tuple((s.op, s.unit, s.ins, s.outs, s.setting, s.sources) for s in w.steps),
                   tuple(w.state.items()), tuple(w.reactor_switches), tuple(w.settler_switches),
                   tuple(self._held_oxygen), tuple(s.feed_layer for s in w.kinds["settler"]),
                   tuple(map(tuple, w.outlet_modes)), tuple(self._lag_inlets),
                   tuple((loop.measured, loop.stream, len(loop.taus), loop.actuator, loop.held >= 0, loop.output >= 0)
                         for loop in self.loops),
                   tuple(np.flatnonzero(~self.evolving()).tolist()))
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

        w = self.wiring
        n = self.size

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

        def either(*rows):
            total = rows[0].astype(np.int32)
            for r in rows[1:]:
                total = total + r.astype(np.int32)
            return total.astype(bool)

        # What each setting a loop moves reads: its loop's measurement (the
        # sensor's last state, its held value, or the measured state itself)
        # and integral; a sampling controller's, its held output alone.
        actuated, control_rows, streams = {}, [], [None] * len(w.streams)
        for loop in self.loops:
            states = state(loop.states)
            if loop.output >= 0:
                actuated[loop.actuator] = state(slice(loop.output, loop.output + 1))
                continue
            if loop.held >= 0:
                source = state(slice(loop.held, loop.held + 1))
            elif loop.taus:
                source = states[len(loop.taus) - 1]
            else:
                source = state(slice(loop.measured, loop.measured + 1))
            actuated[loop.actuator] = either(source, state(slice(loop.integral, loop.integral + 1)))

        def moved(setting):
            return actuated.get(setting, none(1))

        rows = {}
        reactor_out = [reads("bioreactor.outputs", own, activate) for own, activate, _ in w.reactor_switches]
        for step in w.steps:
            op, k = step.op, step.unit
            if op == INFLUENT:
                streams[step.outs[0]] = none(N)
            elif op == LAG:
                streams[step.outs[0]] = apply(reads("flowlag.outputs"), state(self.lag_slices[k]))
            elif op == UNDERFLOW:
                qr, qw = w.underflow_settings[k]
                layers = apply(reads("clarifier.outputs"), state(self.settler_slices[k]),
                               stack(none(N), moved(qr), moved(qw)))
                bottom = SLOTS * (LAYERS - 1)
                for out, flow_row in zip(step.outs, (SLOTS * LAYERS + 1, SLOTS * LAYERS + 2)):
                    streams[out] = stack(layers[bottom: bottom + Q], layers[flow_row],
                                         layers[bottom + Q: bottom + SLOTS])
            elif op == TEAR:
                x = state(self.reactor_slices[k])
                if step.sources:
                    temperature = either(*(either(streams[j][Q], streams[j][TEMP]) for j in step.sources))
                else:
                    temperature = x[TEMP]
                u = stack(none(Q), moved(step.setting), temperature, none(N - TEMP))
                streams[step.outs[0]] = apply(reactor_out[k], x, u)
            elif op == MIXER:
                mixed = streams[step.ins[0]]
                for j in step.ins[1:]:
                    mixed = apply(reads("combiner.outputs"), mixed, streams[j])
                streams[step.outs[0]] = mixed
            elif op == DOSE:
                streams[step.outs[0]] = apply(reads("dosingmixer.outputs"), moved(w.dose_setting[k]),
                                              streams[step.ins[0]])
            elif op == REACTOR:
                own, activate, decay = w.reactor_switches[k]
                x = state(self.reactor_slices[k])
                u = stack(streams[step.ins[0]], moved(w.kla_setting[k]))      # the inflow, then KLa
                rows[self.reactor_slices[k].start] = apply(
                    reads("bioreactor.rhs", own, decay, k in self._held_oxygen), x, u)
                streams[step.outs[0]] = apply(reactor_out[k], x, u)
            elif op == SPLITTER:
                inflow = streams[step.ins[0]]
                modes, settings = w.outlet_modes[k], w.outlet_settings[k]
                flows = [moved(j) if mode == SET_FLOW else either(inflow[Q], moved(j)) if mode != REST else None
                         for mode, j in zip(modes, settings)]
                flows = [f if f is not None else either(inflow[Q], *(g for g in flows if g is not None))
                         for f in flows]
                for out, flow in zip(step.outs, flows):
                    if out >= 0:
                        streams[out] = stack(inflow[:Q], flow, inflow[Q + 1:])
            elif op == SETTLER:
                own, reactive, decay = w.settler_switches[k]
                qr, qw = w.underflow_settings[k]
                x = state(self.settler_slices[k])
                u = stack(streams[step.ins[0]], moved(qr), moved(qw))
                feed_layer = w.kinds["settler"][k].feed_layer
                rows[self.settler_slices[k].start] = apply(reads("clarifier.rhs", feed_layer, own, decay, reactive),
                                                           x, u)
                layers = apply(reads("clarifier.outputs"), x, u)
                streams[step.outs[0]] = stack(layers[:Q], layers[SLOTS * LAYERS], layers[Q:SLOTS])
            elif op == PRIMARY:
                x, u = state(self.primary_slices[k]), streams[step.ins[0]]
                rows[self.primary_slices[k].start] = apply(reads("primaryclarifier.rhs"), x, u)
                both = apply(reads("primaryclarifier.outputs"), x, u)
                streams[step.outs[0]], streams[step.outs[1]] = both[:N], both[N:]
            elif op == SEPARATOR:
                both = apply(reads("separator.outputs"), streams[step.ins[0]])
                streams[step.outs[0]], streams[step.outs[1]] = both[:N], both[N:]
            elif op == DIGESTER:
                x = state(self.digester_slices[k])
                feed = apply(reads("asm2adm.outputs"), streams[step.ins[0]])
                rows[self.digester_slices[k].start] = apply(reads("digester.rhs"), x, feed)
                liquid = apply(reads("digester.outputs"), x, feed)[:ADM1_STREAM_LEN]
                streams[step.outs[0]] = apply(reads("adm2asm.outputs"), liquid)
            elif op == STORAGE:
                x = state(self.storage_slices[k])
                u = stack(streams[step.ins[0]], moved(w.outflow_setting[k]))
                rows[self.storage_slices[k].start] = apply(reads("storagetank.rhs"), x, u)
                streams[step.outs[0]] = apply(reads("storagetank.outputs"), x, u)
        for part, inlet in zip(self.lag_slices, self._lag_inlets):
            rows[part.start] = apply(reads("flowlag.rhs"), state(part), streams[inlet])
        for loop in self.loops:
            states = state(loop.states)
            if loop.stream >= 0:
                previous = streams[loop.stream // N][loop.stream % N]
            else:
                previous = state(slice(loop.measured, loop.measured + 1))
            for k in range(len(loop.taus)):
                control_rows.append(either(previous, states[k]))
                previous = states[k]
            # The integral; the held states (and a sampled controller's integral) are constant between samples.
            control_rows.append(actuated[loop.actuator] if loop.output < 0 else none(1))
            control_rows += [none(1)] * (loop.states.stop - loop.integral - 1)
        return stack(*(rows[start] for start in sorted(rows)), *control_rows)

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
        terminal or in a notebook, for runs of more than a day). ``time_limit``: seconds of
        wall-clock time after which the run is stopped with a
        :class:`TimeLimitError` (default: none).
        """
        from ._solve import _deadline, simulate

        deadline = _deadline(time_limit)
        return simulate(self, days, influent, self._start(start), samples, solver, progress, deadline, origin=start)

    def start(self, start=None, influent=None, *, solver: str | None = None,
              samples_per_day: float | None = None):
        """A :class:`~sludgekit.plant.stepping.Simulation` of this plant: integrated stretch by stretch with
        :meth:`~sludgekit.plant.stepping.Simulation.advance`, its actuators moved in between.

        ``start``, ``influent`` and ``solver`` as for :meth:`simulate`;
        ``samples_per_day``: the states its :meth:`result` keeps (default: the
        configuration's). The simulation works on its own copy of the plant's
        settings: moving them leaves this plant as it is.
        """
        from .stepping import Simulation

        return Simulation(self, start, influent, solver=solver, samples_per_day=samples_per_day)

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

        self._refuse_sampled("steady_state")
        deadline = _deadline(time_limit)
        return steady_state(self, days, influent, self._start(start), polish, solver, progress, samples, deadline,
                            origin=start)

    def _refuse_sampled(self, what: str) -> None:
        """A steady state is one of a plant whose loops act continuously: a sampled loop's held values
        jump at every instant, and its noise never settles."""
        if self.sampled:
            names = ", ".join(loop.name for loop in self.loops if loop.held >= 0 or loop.output >= 0)
            raise NotImplementedError(f"{what}: the loops {names} sample, and a plant whose loops sample has no "
                                      "steady state of its own; take the steady state of the plant with its loops "
                                      "continuous (interval 0) and start from it")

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


def _suspended_solids(par, x) -> float:
    """The suspended solids of the particulate COD ``x[X_I..X_P]`` (g SS/m3), summed as the blocks sum them."""
    return float(par[19] * x[2] + par[20] * x[3] + par[21] * x[4] + par[22] * x[5] + par[23] * x[6])


def _heating(feed, temperature) -> float:
    """The heat (kWh/d) that warms the stream ``feed`` to ``temperature`` (degC)."""
    return float(WATER_DENSITY * WATER_HEAT_CAPACITY * feed[Q] * (temperature - feed[TEMP]) / 3600.0)


class _CompiledLoop:
    """A control loop placed in the plant: what it measures (a state index, or a stream's row times
    21 plus the component), the setting it moves, and its own states: the sensor's lags, the
    controller's integral, then the held measurement of a sampling sensor and the held output of a
    sampling controller."""

    def __init__(self, loop, measured: int, start: int, actuator: int, stream: int = -1) -> None:
        from .control import NoiseSignal

        self.loop = loop
        self.name = loop.name or f"loop_{loop.actuator.target}"
        self.controller = loop.controller
        self.lower, self.upper = loop.actuator.lower, loop.actuator.upper
        self.measured = measured
        self.stream = stream
        self.actuator = actuator
        self.taus = loop.sensor.time_constants
        #: Sampling intervals (d) of the sensor and of the controller; 0: continuous.
        self.sensor_interval, self.interval = loop.sensor.interval, loop.controller.interval
        self.integral = start + len(self.taus)
        end = self.integral + 1
        #: The held measurement's and the held output's state (-1: none, the part is continuous).
        self.held = end if self.sensor_interval > 0.0 else -1
        end += self.held >= 0
        self.output = end if self.interval > 0.0 else -1
        end += self.output >= 0
        self.states = slice(start, end)
        # A sampling sensor draws its noise once per sample: the k-th draw of its seed.
        self.noise = NoiseSignal(loop.sensor.noise, loop.sensor.seed,
                                 self.sensor_interval if self.held >= 0 else loop.sensor.noise_interval)

    def continuous_noise(self, t: float) -> float:
        """The noise added to a continuous sensor's output at ``t`` (a sampling sensor's is in its held value)."""
        return self.noise(t) if self.held < 0 else 0.0
