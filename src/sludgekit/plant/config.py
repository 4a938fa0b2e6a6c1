"""The plant's configuration: every setting, its unit, TOML in and out.

``PlantConfig()`` is the reference plant: five completely mixed reactors in
series (two unaerated of 1000 m3, three aerated of 1333 m3), a 10-layer
secondary settler of 1500 m2 and 4 m, an internal recycle from the last
reactor, return sludge through a short lag, waste sludge from the
underflow and an optional carbon dose. Settings are checked on construction,
so a bad value is refused before anything runs::

    >>> text = PlantConfig().to_toml("plant.toml")     # the reference plant, every setting commented
    >>> print(text.splitlines()[0])
    # sludgekit plant configuration. Flows in m3/d, volumes in m3, times in d.
    >>> cfg = PlantConfig.from_toml("plant.toml")
    >>> cfg == PlantConfig()
    True
    >>> dosed = cfg.replace(dose_flow=2.0)
    >>> dosed.dose_flow, cfg.dose_flow
    (2.0, 0.0)
    >>> PlantConfig(dose_flow=-1.0)
    Traceback (most recent call last):
    ...
    ValueError: ...dose_flow...
"""

from __future__ import annotations

import dataclasses
import math
import operator
import os
import tomllib
from dataclasses import dataclass, field
from typing import Any

from . import parameters

__all__ = ["PlantConfig"]

#: Number of layers of the settler (fixed by the clarifier block).
SETTLER_LAYERS = 10

# Bounds of the settings: generous, far beyond any plant, so that what they
# refuse is a slip (a unit, an exponent) and not a design.
#: The largest flow (m3/d): some 540 times the reference plant's influent.
MAX_FLOW = 1e7
#: The largest reactor volume (m3).
MAX_VOLUME = 1e7
#: The largest settler area (m2).
MAX_AREA = 1e7
#: The deepest settler (m).
MAX_DEPTH = 100.0
#: The largest oxygen transfer coefficient KLa (1/d).
MAX_KLA = 1e4
#: The largest oxygen saturation concentration (g O2/m3).
MAX_OXYGEN_SATURATION = 100.0
#: The strongest carbon source (g COD/m3).
MAX_CARBON = 2e6
#: Temperatures of liquid water (degC).
MIN_TEMPERATURE, MAX_TEMPERATURE = 0.0, 100.0
#: The most memory the stored states of one run may take (bytes).
MAX_SAMPLE_BYTES = 2 * 1024**3
#: The average flow of the reference influent (m3/d), which the built-in influents are made around.
REFERENCE_FLOW = 18446.0


def reference_components() -> dict[str, float]:
    """The concentrations of the reference influent (``influent.REFERENCE``), every component but Q and
    TEMP (those not in it: 0), in stream order."""
    from .influent import REFERENCE
    from .streams import COMPONENTS

    return {name: float(REFERENCE.get(name, 0.0)) for name in COMPONENTS if name not in ("Q", "TEMP")}


def _setting(default: Any, unit: str, doc: str, factory: bool = False):
    meta = {"unit": unit, "doc": doc}
    if factory:
        return field(default_factory=default, metadata=meta)
    return field(default=default, metadata=meta)


@dataclass(frozen=True)
class PlantConfig:
    """Every setting of the plant; the defaults are the reference plant.

    Kinetic and settling parameters are given by name (see
    :mod:`sludgekit.plant.parameters`, which lists names, units and
    defaults); names left out keep their defaults. Flows are in m3/d,
    volumes in m3, times in days, temperatures in degrees Celsius.
    """

    reactor_volumes: tuple[float, ...] = _setting((1000.0, 1000.0, 1333.0, 1333.0, 1333.0), "m3",
                                                  "volume of each reactor, in flow order")
    kla: tuple[float, ...] = _setting((0.0, 0.0, 240.0, 240.0, 84.0), "1/d",
                                      "oxygen transfer coefficient KLa of each reactor, at 15 degC")
    oxygen_saturation: float = _setting(8.0, "g O2/m3", "oxygen saturation concentration at 15 degC")
    q_internal: float = _setting(55338.0, "m3/d", "internal recycle flow from the last reactor to the first")
    q_return: float = _setting(18446.0, "m3/d", "return sludge flow from the settler underflow to the first reactor")
    q_waste: float = _setting(385.0, "m3/d", "waste sludge flow from the settler underflow")
    return_lag: float = _setting(0.0001, "d", "time constant of the first-order lag on the return sludge line")
    dose_flow: float = _setting(0.0, "m3/d", "external carbon dose flow")
    dose_reactor: int = _setting(1, "-", "the reactor (1 = first) whose inflow receives the carbon dose")
    carbon_concentration: float = _setting(400000.0, "g COD/m3", "COD concentration of the carbon source")
    settler_area: float = _setting(1500.0, "m2", "surface area of the settler")
    settler_depth: float = _setting(4.0, "m", "depth of the settler (10 layers of equal height)")
    feed_layer: int = _setting(5, "-", "settler layer that receives the feed (1 = top, 10 = bottom)")
    reactive_settler: bool = _setting(False, "-", "let the biological reactions go on in the settler layers")
    temperature: float = _setting(15.0, "degC", "influent temperature of the built-in influents, 0 to 100")
    temperature_model: bool = _setting(False, "-",
                                       "reactor and layer temperatures are states that follow their inflows "
                                       "(off: every reactor is at its inflow's temperature)")
    activate: bool = _setting(False, "-", "reactors pass the additional components D1 to D5 to their outlets")
    anoxic_decay: bool = _setting(False, "-", "biomass decay is slower under anoxic conditions (eta_bH, eta_bA)")
    oxygen_control: str = _setting("off", "-",
                                   "dissolved oxygen in the last reactor: off (its fixed kla), pi (held at "
                                   "oxygen_setpoint by a PI loop on its KLa, 0 to 360 1/d) or ideal (held exactly "
                                   "at oxygen_setpoint; the KLa that takes is evaluated)")
    oxygen_setpoint: float = _setting(2.0, "g O2/m3", "set point of the oxygen control, below oxygen_saturation")
    nitrate_control: bool = _setting(False, "-",
                                     "hold nitrate in the second reactor, which must be unaerated, at "
                                     "nitrate_setpoint by a PI loop on the internal recycle (0 to 5 times the "
                                     "average influent flow)")
    nitrate_setpoint: float = _setting(1.0, "g N/m3", "set point of the nitrate control")
    oxygen_sampling: float = _setting(0.0, "d", "sampling interval of the oxygen loop (oxygen_control = pi): its "
                                      "sensor samples and its controller runs every so many days, holding their "
                                      "values in between; 0: continuous; below 0.004 (twice the tracking time)")
    oxygen_noise: float = _setting(0.0, "g O2/m3", "standard deviation of the oxygen loop's sensor noise")
    nitrate_sampling: float = _setting(0.0, "d", "sampling interval of the nitrate loop (nitrate_control): as "
                                       "oxygen_sampling; below 0.03 (twice the tracking time)")
    nitrate_noise: float = _setting(0.0, "g N/m3", "standard deviation of the nitrate loop's sensor noise")
    loops: tuple = _setting((), "-", "further control loops, each a [[loops]] table "
                            "(see sludgekit.plant.control.ControlLoop)")
    flowsheet: Any = _setting(None, "-", "the plant's layout, as [[units]] and [[streams]] tables (see "
                              "sludgekit.plant.flowsheet); left out: the reference layout of the settings above")
    influent: str = _setting("constant", "-",
                             "influent of `sludgekit run`: constant, diurnal, dry, rain, storm, seasonal or the path of a "
                             "CSV table")
    influent_flow: float = _setting(REFERENCE_FLOW, "m3/d",
                                    "flow Q of the built-in influents: the constant influent's flow; for the others "
                                    "the base flow, a mid-week day's mean, which their weekend dip lowers to a "
                                    "weekly mean of 0.96 Q (17708 m3/d for the diurnal influent, 17722 for the "
                                    "weather scenarios' dry weather, seed 1)")
    influent_mean_flow: float | str = _setting("auto", "m3/d",
                                               "mean flow of the built-in influents, in place of influent_flow: "
                                               "the constant influent's flow, the diurnal influent's weekly mean, "
                                               "the weather scenarios' mean over their first week of dry weather "
                                               "(their average; the rain, storms and infiltration come on top); "
                                               "auto: influent_flow sets it")
    influent_seed: int = _setting(1, "-", "seed of the weather scenarios' fluctuations and events (dry, rain, "
                                  "storm, seasonal)")
    influent_components: dict[str, float] = _setting(reference_components, "-",
                                                     "concentrations of the built-in influents by component: the "
                                                     "constant influent's, and the stream that the others' load "
                                                     "wave, fluctuations and rain water move (its flow is "
                                                     "influent_flow, its temperature temperature)",
                                                     factory=True)
    days: float = _setting(100.0, "d", "length of a run")
    samples_per_day: float = _setting(24.0, "1/d", "stored samples per simulated day")
    solver: str = _setting("cvode", "-", "ODE solver: cvode (SUNDIALS, sparse direct) or bdf (SciPy)")
    engine: str = _setting("native", "-", "how the plant is evaluated: native (the compiled plant engine) or "
                           "python (the block modules composed in Python, the reference)")
    rtol: float | str = _setting("auto", "-", "relative tolerance of the solver; auto: 1e-6 under a constant "
                                 "influent, 1e-8 under a dynamic one")
    atol: float | str = _setting("auto", "g/m3",
                                 "absolute tolerance of the solver for concentrations (loads in the lag: times "
                                 "q_return); auto: 1e-6 under a constant influent, 1e-7 under a dynamic one")
    kinetic: dict[str, float] = _setting(dict, "-", "kinetic parameters by name (see sludgekit.plant.parameters)",
                                         factory=True)
    settling: dict[str, float] = _setting(dict, "-", "settling parameters by name (see sludgekit.plant.parameters)",
                                          factory=True)
    digestion: dict[str, float] = _setting(dict, "-", "the digesters' (ADM1) parameters by name (see "
                                           "sludgekit.plant.digestion)", factory=True)

    def __post_init__(self) -> None:
        set_ = lambda name, value: object.__setattr__(self, name, value)  # noqa: E731 (frozen)
        for name in ("reactor_volumes", "kla"):
            value = getattr(self, name)
            if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
                raise ValueError(f"{name} must be a list of numbers, not {value!r}")
            set_(name, tuple(_number(name, v) for v in value))
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.type in ("float",):
                set_(f.name, _number(f.name, value))
            elif f.type == "int":
                if isinstance(value, bool) or not float(_number(f.name, value)).is_integer():
                    raise ValueError(f"{f.name} must be a whole number, not {value!r}")
                set_(f.name, int(value))
            elif f.type == "bool":
                if not isinstance(value, bool):
                    raise ValueError(f"{f.name} must be true or false, not {value!r}")
        n = len(self.reactor_volumes)
        if n == 0:
            raise ValueError("reactor_volumes must name at least one reactor")
        if not all(0.0 < v <= MAX_VOLUME for v in self.reactor_volumes):
            raise ValueError(f"reactor_volumes must be positive and at most {MAX_VOLUME:g} m3 each (ten million "
                             f"m3, far beyond any reactor), not {list(self.reactor_volumes)}")
        if len(self.kla) != n:
            raise ValueError(f"kla must give one value per reactor ({n}), not {len(self.kla)}")
        if not all(0.0 <= k <= MAX_KLA for k in self.kla):
            raise ValueError(f"kla must be from 0 to {MAX_KLA:g} 1/d each ({MAX_KLA / 1440.0:.1f} per minute, "
                             f"far beyond any aeration), not {list(self.kla)}")
        beyond = f"{MAX_FLOW / REFERENCE_FLOW:.0f} times the reference plant's influent, beyond any plant"
        for name in ("q_internal", "q_waste", "dose_flow"):
            value = getattr(self, name)
            if not 0.0 <= value <= MAX_FLOW:
                raise ValueError(f"{name} must be from 0 to {MAX_FLOW:g} m3/d ({beyond}), not {value!r}")
        _within("q_return", self.q_return, MAX_FLOW, "m3/d", beyond)
        _within("settler_area", self.settler_area, MAX_AREA, "m2", "ten square kilometres, beyond any settler")
        _within("settler_depth", self.settler_depth, MAX_DEPTH, "m", "settlers are a few metres deep")
        _within("carbon_concentration", self.carbon_concentration, MAX_CARBON, "g COD/m3",
                "pure ethanol holds some 1.65e6 g COD/m3")
        _within("oxygen_saturation", self.oxygen_saturation, MAX_OXYGEN_SATURATION, "g O2/m3",
                "water under pure oxygen at 0 degC holds some 70 g O2/m3")
        for name in ("days", "samples_per_day"):
            if not getattr(self, name) > 0.0:
                raise ValueError(f"{name} must be positive, not {getattr(self, name)!r}")
        if not MIN_TEMPERATURE <= self.temperature <= MAX_TEMPERATURE:
            message = (f"temperature must be in degrees Celsius, from {MIN_TEMPERATURE:g} to {MAX_TEMPERATURE:g} "
                       f"(liquid water), not {self.temperature!r}")
            kelvin = self.temperature - 273.15
            if MIN_TEMPERATURE <= kelvin <= MAX_TEMPERATURE:
                message += f"; given in kelvin? {self.temperature:g} K is {kelvin:.6g} degC"
            raise ValueError(message)
        for name in ("rtol", "atol"):
            value = getattr(self, name)
            if value == "auto":
                continue
            if isinstance(value, str) or not _number(name, value) > 0.0:
                raise ValueError(f"{name} must be 'auto' or a positive number, not {value!r}")
            set_(name, float(value))
        if not self.return_lag > 1e-6:
            raise ValueError(f"return_lag must be longer than 1e-6 d, not {self.return_lag!r}")
        if not 1 <= self.dose_reactor <= n:
            raise ValueError(f"dose_reactor must name a reactor from 1 to {n}, not {self.dose_reactor!r}")
        if not 1 <= self.feed_layer <= SETTLER_LAYERS:
            raise ValueError(f"feed_layer must name a settler layer from 1 to {SETTLER_LAYERS}, "
                             f"not {self.feed_layer!r}")
        if self.rtol != "auto" and not self.rtol < 1.0:
            raise ValueError(f"rtol must be below 1, not {self.rtol!r}")
        if self.solver not in ("cvode", "bdf"):
            raise ValueError(f"solver must be 'cvode' or 'bdf', not {self.solver!r}")
        if self.engine not in ("native", "python"):
            raise ValueError(f"engine must be 'native' or 'python', not {self.engine!r}")
        if self.oxygen_control not in ("off", "pi", "ideal"):
            raise ValueError(f"oxygen_control must be 'off', 'pi' or 'ideal', not {self.oxygen_control!r}")
        for name in ("oxygen_setpoint", "nitrate_setpoint"):
            if not getattr(self, name) >= 0.0:
                raise ValueError(f"{name} must be at least 0, not {getattr(self, name)!r}")
        if self.oxygen_control != "off" and not self.oxygen_setpoint < self.oxygen_saturation:
            raise ValueError(f"oxygen_setpoint ({self.oxygen_setpoint:g} g O2/m3) must be below oxygen_saturation "
                             f"({self.oxygen_saturation:g} g O2/m3): no aeration raises the oxygen to saturation, "
                             f"so oxygen_control = {self.oxygen_control!r} could not hold it")
        self._check_standard_loops()
        if not isinstance(self.influent, str) or not self.influent:
            raise ValueError(f"influent must be a scenario name or a CSV path, not {self.influent!r}")
        self._check_influent_settings()
        set_("flowsheet", self._checked_flowsheet())
        set_("loops", self._checked_loops())
        for name, build in (("kinetic", parameters.kinetic), ("settling", parameters.settling)):
            values = getattr(self, name)
            if not isinstance(values, dict):
                raise ValueError(f"{name} must be a table of parameter names and values, not {values!r}")
            # Names and values are checked there; every parameter is kept, so
            # that equal plants compare equal however they were written.
            names = parameters.kinetic_names() if name == "kinetic" else parameters.settling_names()
            set_(name, dict(zip(names, (float(v) for v in build(values)))))
        from .digestion import checked_parameters

        set_("digestion", checked_parameters(self.digestion))

    def _check_influent_settings(self) -> None:
        """The built-in influents' flow, mean flow, seed and concentrations (each component kept)."""
        set_ = lambda name, value: object.__setattr__(self, name, value)  # noqa: E731 (frozen)
        beyond = f"{MAX_FLOW / REFERENCE_FLOW:.0f} times the reference plant's influent, beyond any plant"
        _within("influent_flow", self.influent_flow, MAX_FLOW, "m3/d", beyond)
        mean = self.influent_mean_flow
        if mean != "auto":
            if isinstance(mean, str):
                raise ValueError(f"influent_mean_flow must be 'auto' or a flow in m3/d, not {mean!r}")
            mean = _number("influent_mean_flow", mean)
            _within("influent_mean_flow", mean, MAX_FLOW, "m3/d", beyond)
            if self.influent_flow != REFERENCE_FLOW:
                raise ValueError(f"influent_flow ({self.influent_flow:g} m3/d) and influent_mean_flow ({mean:g} "
                                 "m3/d) both set the influent's flow: set one of them")
            set_("influent_mean_flow", mean)
        if not self.influent_seed >= 0:
            raise ValueError(f"influent_seed must be a whole number of at least 0, not {self.influent_seed!r}")
        given = self.influent_components
        if not isinstance(given, dict):
            raise ValueError(f"influent_components must be a table of components and concentrations, not {given!r}")
        components = reference_components()
        for name, value in given.items():
            if name in ("Q", "TEMP"):
                instead = "influent_flow or influent_mean_flow" if name == "Q" else "temperature"
                raise ValueError(f"influent_components: {name} is not a concentration; set it as {instead}")
            if name not in components:
                raise ValueError(f"influent_components: unknown component {name!r}; the components are "
                                 f"{', '.join(components)}")
            value = _number(f"influent_components: {name}", value)
            if not value >= 0.0:
                raise ValueError(f"influent_components: {name} must be a concentration of at least 0, not {value:g}")
            components[name] = value
        set_("influent_components", components)

    def _checked_flowsheet(self):
        from .flowsheet import Flowsheet

        fs = self.flowsheet
        if fs is None:
            return None
        if isinstance(fs, dict):
            fs = Flowsheet.from_dict(fs)
        elif isinstance(fs, Flowsheet):
            fs = fs.copy()          # the configuration keeps its own, whatever becomes of the caller's
        else:
            raise ValueError(f"flowsheet must be a Flowsheet or its units and streams, not {fs!r}")
        defaults = {f.name: f.default for f in dataclasses.fields(self)}
        for name in _LAYOUT_SETTINGS:
            if getattr(self, name) != defaults[name]:
                raise ValueError(f"{name} is a setting of the reference layout; with a flowsheet, set it on the "
                                 "flowsheet's units")
        return fs.check().freeze()

    def layout(self):
        """The plant's :class:`~sludgekit.plant.flowsheet.Flowsheet`: the one given, or the reference
        layout of the settings (reactors in series, internal recycle, settler, return sludge lag, dose)."""
        fs = self.__dict__.get("_layout")
        if fs is None:
            from .flowsheet import reference_flowsheet

            fs = self.flowsheet if self.flowsheet is not None else reference_flowsheet(self).check().freeze()
            object.__setattr__(self, "_layout", fs)
        return fs

    def check_influent_flow(self, average_flow: float, source: str) -> None:
        """Refuse a waste flow that is not below the water the plant takes in.

        ``average_flow``: the influent's average flow (m3/d); ``source``: what
        it is, for the message. The settler's effluent is the influent and
        the dose less the waste sludge: at a waste flow as large, the
        effluent would run backwards.
        """
        intake = float(average_flow) + self.dose_flow
        if not self.q_waste < intake:
            dose = f", plus dose_flow {self.dose_flow:g} m3/d" if self.dose_flow else ""
            raise ValueError(f"q_waste ({self.q_waste:g} m3/d) must be below the flow the plant takes in ({source} "
                             f"on average{dose}): at a waste flow as large the settler's effluent would run backwards")

    def _check_standard_loops(self) -> None:
        """The standard loops' sampling and noise: numbers of at least 0, given only to a loop that is on,
        and a sampling interval at which the discrete controller settles."""
        from . import control

        for name, on, loop in (("oxygen", self.oxygen_control == "pi", control.oxygen_loop),
                               ("nitrate", self.nitrate_control, control.nitrate_loop)):
            for setting in (f"{name}_sampling", f"{name}_noise"):
                value = _number(setting, getattr(self, setting))
                if not value >= 0.0:
                    raise ValueError(f"{setting} must be at least 0, not {value!r}")
                if value != 0.0 and not on:
                    switch = "oxygen_control = 'pi'" if name == "oxygen" else "nitrate_control = true"
                    raise ValueError(f"{setting} applies to the {name} loop, which is off: set {switch}")
                object.__setattr__(self, setting, value)    # (frozen)
            sampling = getattr(self, f"{name}_sampling")
            if on and sampling > 0.0:
                try:
                    loop(2, sampling=sampling)
                except ValueError as e:
                    raise ValueError(f"{name}_sampling: {e}") from None

    def _checked_loops(self) -> tuple:
        if self.flowsheet is not None:
            return self._checked_flowsheet_loops()
        from .control import ControlLoop

        if isinstance(self.loops, (str, bytes, dict)) or not hasattr(self.loops, "__iter__"):
            raise ValueError(f"loops must be a list of control loops, not {self.loops!r}")
        loops = tuple(loop if isinstance(loop, ControlLoop) else ControlLoop.from_dict(loop) for loop in self.loops)
        n = len(self.reactor_volumes)
        moved = []
        if self.oxygen_control != "off":
            moved.append(f"kla{n}")
        if self.nitrate_control:
            moved.append("q_internal")
        for loop in loops:
            named = [f"{what} {name!r}" for what, name in (("measures", loop.reactor), ("moves", loop.actuator.target))
                     if isinstance(name, str) and (what == "measures" or "." in name)]
            if named:
                raise ValueError(f"loops: {loop.label} {' and '.join(named)} by name; units and streams are named "
                                 "in a plant with a flowsheet, the reference layout's reactors by number (1 = first)")
            if loop.reactor > n:
                raise ValueError(f"loops: {loop.label} measures reactor {loop.reactor}, but there are {n}")
            if loop.actuator.reactor is not None and loop.actuator.reactor > n:
                raise ValueError(f"loops: {loop.label} moves {loop.actuator.target}, but there are {n} reactors")
            if loop.actuator.target in moved:
                raise ValueError(f"loops: {loop.actuator.target} is moved by two controls")
            moved.append(loop.actuator.target)
            self._check_loop_can_act(loop)
        if self.nitrate_control:
            self._check_nitrate_reactor(loops)
        return loops

    def _check_loop_can_act(self, loop) -> None:
        """Refuse a loop that the plant's layout leaves unable to move what it measures."""
        n, target = len(self.reactor_volumes), loop.actuator.target
        kla = loop.actuator.reactor is not None
        high, unit = (MAX_KLA, "1/d") if kla else (MAX_FLOW, "m3/d")
        if loop.actuator.upper > high:
            raise ValueError(f"loops: {loop.label}: the upper limit of {target}, {loop.actuator.upper:g} {unit}, is "
                             f"beyond the largest a plant may have, {high:g} {unit}")
        if loop.component == "S_O":
            if self.oxygen_control == "ideal" and loop.reactor in (n, f"reactor{n}"):
                raise ValueError(f"loops: {loop.label}: oxygen_control = 'ideal' holds S_O in reactor {n} at "
                                 "oxygen_setpoint, so the loop cannot move it")
            if not loop.controller.setpoint < self.oxygen_saturation:
                raise ValueError(f"loops: {loop.label}: the set point, {loop.controller.setpoint:g} g O2/m3, is not "
                                 f"below oxygen_saturation ({self.oxygen_saturation:g} g O2/m3): no aeration "
                                 "raises the oxygen that far")
            if kla and loop.actuator.reactor == loop.reactor and loop.controller.gain < 0.0:
                raise ValueError(f"loops: {loop.label}: the gain is negative ({loop.controller.gain:g}), but more "
                                 "air raises the oxygen: the loop would drive it away from its set point")
        if kla and loop.component in ("S_I", "X_I"):
            raise ValueError(f"loops: {loop.label}: {loop.component} takes part in no reaction and a KLa moves no "
                             "flow, so a KLa cannot move it")

    def _check_nitrate_reactor(self, loops) -> None:
        """The nitrate loop holds the second reactor's nitrate by the internal recycle: it needs that
        reactor unaerated (anoxic), where the recycled nitrate is denitrified."""
        if len(self.reactor_volumes) < 2:
            raise ValueError("nitrate_control holds nitrate in the second reactor, but the plant has one reactor")
        if self.kla[1] != 0.0:
            raise ValueError(f"nitrate_control holds nitrate in the second reactor by the internal recycle, which "
                             f"needs that reactor unaerated (anoxic), but its kla is {self.kla[1]:g} 1/d: set the "
                             "second kla to 0")
        if self.oxygen_control != "off" and len(self.reactor_volumes) == 2:
            raise ValueError("nitrate_control holds nitrate in the second reactor by the internal recycle, which "
                             "needs that reactor unaerated (anoxic), but with two reactors oxygen_control "
                             "aerates it (kla2, the last reactor's)")
        for loop in loops:
            if loop.actuator.target == "kla2":
                raise ValueError(f"nitrate_control holds nitrate in the second reactor by the internal recycle, "
                                 f"which needs that reactor unaerated (anoxic), but loops: {loop.label} aerates "
                                 "it (kla2)")

    def _checked_flowsheet_loops(self) -> tuple:
        """The loops of a flowsheet's plant: their measurements and actuators are checked against its
        units where the plant is built."""
        from .control import ControlLoop

        if isinstance(self.loops, (str, bytes, dict)) or not hasattr(self.loops, "__iter__"):
            raise ValueError(f"loops must be a list of control loops, not {self.loops!r}")
        return tuple(loop if isinstance(loop, ControlLoop) else ControlLoop.from_dict(loop) for loop in self.loops)

    # -- derived values ---------------------------------------------------

    @property
    def reactors(self) -> int:
        """The number of reactors."""
        return len(self.layout().of_kind("reactor"))

    @property
    def par1(self):
        """The kinetic parameter vector PAR1 (26 values)."""
        return parameters.kinetic(self.kinetic)

    @property
    def settler_parameters(self):
        """The settling parameter vector SETTLERPAR (6 values)."""
        return parameters.settling(self.settling)

    @property
    def digester_parameters(self):
        """The digesters' ADM1 parameter vector (``sludgekit.plant.digestion.DIGESTER_PARAMETERS`` in order)."""
        from .digestion import parameters as digester

        return digester(self.digestion)

    def tolerances(self, dynamic: bool) -> tuple[float, float]:
        """The solver's (rtol, atol) for a run under a dynamic (True) or a constant influent.

        ``"auto"`` picks them by the influent. A constant influent drives
        the plant towards a steady state, which 1e-6 follows to about 3e-6.
        A dynamic one keeps the solver at the settler's flux-limiter
        switches, where a loose tolerance lets the layers' solids stray by
        0.3 %: rtol 1e-8 with atol 1e-7 keeps the states within about 1e-4
        and the effluent within about 1e-6 of a run at 1e-10.
        """
        rtol = (1e-8 if dynamic else 1e-6) if self.rtol == "auto" else self.rtol
        atol = (1e-7 if dynamic else 1e-6) if self.atol == "auto" else self.atol
        return rtol, atol

    def replace(self, **changes: Any) -> "PlantConfig":
        """A copy with the given settings changed (and checked)."""
        return dataclasses.replace(self, **changes)

    def to_dict(self) -> dict[str, Any]:
        out = {}
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.name == "loops":
                value = [loop.to_dict() for loop in value]
            if f.name == "flowsheet":
                if value is not None:
                    out.update(value.to_dict())
                continue
            out[f.name] = list(value) if isinstance(value, tuple) else (dict(value) if isinstance(value, dict)
                                                                          else value)
        return out

    # -- TOML ---------------------------------------------------------------

    @classmethod
    def from_dict(cls, values: dict[str, Any], source: str = "the configuration") -> "PlantConfig":
        known = {f.name for f in dataclasses.fields(cls)}
        values = dict(values)
        if "units" in values or "streams" in values:
            if "flowsheet" in values:
                raise ValueError(f"{source} gives a flowsheet twice: as units and streams, and as flowsheet")
            values["flowsheet"] = {k: values.pop(k) for k in ("units", "streams") if k in values}
        unknown = sorted(set(values) - known)
        if unknown:
            raise ValueError(f"unknown setting {unknown[0]!r} in {source}; the settings are: {', '.join(sorted(known))}")
        return cls(**values)

    @classmethod
    def from_toml(cls, path: str | os.PathLike) -> "PlantConfig":
        """Read a configuration written by :meth:`to_toml` (or by hand); settings left out keep their defaults."""
        return cls.from_dict(read_toml(path), source=os.fspath(path))

    @classmethod
    def builtin(cls, name: str) -> "PlantConfig":
        """A configuration shipped with the package, by name (``BUILTIN``): ``"plant-wide"`` is the
        reference plant with a primary clarifier and the sludge line (thickening, anaerobic
        digestion, dewatering, reject water back to the inlet)."""
        if name not in BUILTIN:
            raise ValueError(f"no built-in configuration {name!r}; they are: {', '.join(BUILTIN)}")
        return cls.from_toml(builtin_path(name))

    def to_toml(self, path: str | os.PathLike | None = None) -> str:
        """Write the configuration as commented TOML (every setting, with its unit); returns the text."""
        lines = ["# sludgekit plant configuration. Flows in m3/d, volumes in m3, times in d.",
                 "# Kinetic and settling parameters, their units and meanings: sludgekit parameters", ""]
        tables = []
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            unit = f.metadata["unit"]
            comment = f"# {f.metadata['doc']}" + (f" [{unit}]" if unit != "-" else "")
            if f.name == "flowsheet":
                lines += [comment, "# (the reference layout)" if value is None else
                          "# (the [[units]] and [[streams]] tables below)"]
                if value is not None:
                    tables.append(("flowsheet", value.toml_lines()))
            elif f.name == "loops":
                lines += [comment, "# (none)" if not value else "# (the [[loops]] tables below)"]
                for loop in value:
                    tables.append(("[loops]", _loop_lines(loop.to_dict())))   # written as [[loops]]
            elif f.name == "influent_components":
                from .streams import UNITS

                tables.append((f.name, [comment, *(f"{p} = {_toml_value(v)}  # {UNITS[p]}" for p, v in value.items())]))
            elif isinstance(value, dict):
                tables.append((f.name, [comment, *(f"{p} = {_toml_value(v)}" for p, v in value.items())]))
            else:
                lines += [comment, f"{f.name} = {_toml_value(value)}"]
        for name, body in tables:      # every key above, every table below
            lines += body if name == "flowsheet" else ["", f"[{name}]", *body]
        text = "\n".join(lines) + "\n"
        if path is not None:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        return text

    # -- display --------------------------------------------------------------

    def _tables(self) -> list[tuple[str, dict, dict, dict]]:
        """The parameter tables as ``to_toml`` writes them: (name, values, defaults, units) of each."""
        from .digestion import DIGESTER_PARAMETERS

        out = []
        for name, table in (("kinetic", parameters.KINETIC), ("settling", parameters.SETTLING)):
            out.append((name, getattr(self, name), {p.name: p.default for p in table},
                        {p.name: p.unit for p in table}))
        out.append(("digestion", self.digestion, dict(DIGESTER_PARAMETERS), {}))
        return out

    def changed(self) -> dict[str, Any]:
        """The settings that differ from the reference plant's, by name; a parameter as ``table.name``
        (``kinetic.mu_H``)."""
        out = {}
        for f in dataclasses.fields(self):
            if isinstance(getattr(self, f.name), dict):
                continue
            default = f.default_factory() if f.default is dataclasses.MISSING else f.default
            if getattr(self, f.name) != default:
                out[f.name] = getattr(self, f.name)
        for name, values, defaults, _ in self._tables():
            out.update({f"{name}.{p}": v for p, v in values.items() if v != defaults[p]})
        return out

    def _layout_text(self) -> str:
        if self.flowsheet is None:
            n = len(self.reactor_volumes)
            return f"the reference layout, {n} reactor{'s' if n != 1 else ''}"
        fs = self.flowsheet
        return f"a flowsheet of {len(fs.units)} units and {len(fs.streams)} streams"

    def __repr__(self) -> str:
        changed = [(name, value) for name, value in self.changed().items() if name != "flowsheet"]
        shown = ", ".join(f"{name}={value!r}" for name, value in changed[:4])
        more = f", and {len(changed) - 4} more" if len(changed) > 4 else ""
        what = f"changed: {shown}{more}" if changed else ("as the reference plant" if self.flowsheet is None else "")
        return f"<PlantConfig: {self._layout_text()}" + (f"; {what}" if what else "") + ">"

    def _repr_html_(self) -> str:
        """The settings as ``to_toml`` groups them, with units; values other than the defaults highlighted."""
        from . import _html

        rows, changed, titles = [], [], []
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if isinstance(value, dict) or f.name == "flowsheet" or (self.flowsheet is not None
                                                                     and f.name in _LAYOUT_SETTINGS):
                continue
            if f.name == "loops":
                text = "; ".join(loop.label for loop in value) or "none"
            elif isinstance(value, tuple):
                text = ", ".join(_html.number(v) for v in value)
            else:
                text = value if isinstance(value, str) else _html.number(value)
            rows.append((f.name, text, "" if f.metadata["unit"] == "-" else f.metadata["unit"]))
            changed.append(value != f.default)
            titles.append(f.metadata["doc"])
        changes = self.changed()
        parts = [_html.note(f"{self._layout_text()}; {len(changes)} setting{'s' if len(changes) != 1 else ''} "
                            "other than the reference plant's (highlighted)"),
                 _html.table(["setting", "value", "unit"], rows, numeric=[False, True, False], changed=changed,
                             titles=titles)]
        for name, values, defaults, units in self._tables():
            moved = [p for p in values if values[p] != defaults[p]]
            body = _html.table(["parameter", "value", "default", "unit"],
                               [(p, _html.number(v), _html.number(defaults[p]), units.get(p, ""))
                                for p, v in values.items()],
                               numeric=[False, True, True, False], changed=[p in moved for p in values])
            summary = f"[{name}] {len(values)} parameters, {len(moved)} changed"
            parts.append(_html.section(summary, body, open=bool(moved) and name != "digestion"))
        if self.flowsheet is not None:
            from .drawing import svg

            fs = self.flowsheet
            units = "; ".join(f"{unit.name} ({unit.kind})" for unit in fs.units.values())
            picture = _html.svg_image(svg(fs, self.loops), f"flowsheet: {units}")
            parts.append(_html.section(f"flowsheet: {len(fs.units)} units, {len(fs.streams)} streams "
                                       "(its settings are its units')", picture, open=True))
        return _html.block("PlantConfig", *parts)


# The settings that describe the reference layout: a flowsheet's units carry their own.
_LAYOUT_SETTINGS = ("reactor_volumes", "kla", "q_internal", "q_return", "q_waste", "return_lag", "dose_flow",
                    "dose_reactor", "carbon_concentration", "settler_area", "settler_depth", "feed_layer",
                    "oxygen_control", "nitrate_control", "oxygen_sampling", "oxygen_noise", "nitrate_sampling",
                    "nitrate_noise")


#: The configurations shipped with the package, by name: their TOML files in ``sludgekit/plant/layouts``.
BUILTIN = {"plant-wide": "plant_wide.toml"}


def builtin_path(name: str) -> str:
    """The TOML file of the built-in configuration ``name``."""
    return os.path.join(os.path.dirname(__file__), "layouts", BUILTIN[name])


def read_toml(path: str | os.PathLike) -> dict:
    """The tables of a TOML file; a file that is not TOML is refused with the parser's words."""
    with open(path, "rb") as f:
        try:
            return tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise ValueError(f"{os.fspath(path)} is not valid TOML: {e}") from None


def sample_count(days: float, samples, samples_per_day: float, size: int) -> int:
    """How many states a run of ``days`` keeps: ``samples``, or ``samples_per_day`` over the days (at least 2).

    Refuses a count whose storage, ``samples`` x ``size`` (the plant's state
    size) x 8 bytes, would be above MAX_SAMPLE_BYTES: the run could not keep
    them, and would find out only after allocating them.
    """
    if samples is None:
        wanted = days * samples_per_day
        count = max(2, int(round(wanted)) + 1) if math.isfinite(wanted) else math.inf
        source, option = f"samples_per_day {samples_per_day:g} over {days:g} days", "samples_per_day or days"
    else:
        try:
            count = operator.index(samples)
        except TypeError:
            try:
                whole = not isinstance(samples, bool) and float(samples).is_integer()
            except (TypeError, ValueError, OverflowError):
                whole = False
            if not whole:
                raise ValueError(f"samples must be a whole number of at least 2, not {samples!r}") from None
            count = int(float(samples))
        if isinstance(samples, bool) or count < 2:
            raise ValueError(f"samples must be a whole number of at least 2, not {samples!r}")
        source, option = "samples", "samples"
    if count * size * 8 > MAX_SAMPLE_BYTES:
        huge = 10**15       # beyond it, a count and its storage are written as bounds (and stay clear of floats)
        shown = min(count, huge)
        more = "more than " if count > huge else ""
        states = f"{more}{shown:.0e} states" if more else f"{count} states"
        storage = f"{more}{shown * size * 8 / 2**30:.3g} GiB"
        raise ValueError(f"{source} would keep {states} of {size} values, {storage}, more than the "
                         f"{MAX_SAMPLE_BYTES / 2**30:g} GiB a run may store: lower {option}")
    return int(count)


def _within(name: str, value: float, high: float, unit: str, why: str) -> None:
    """Refuse a setting that is not positive or is above ``high``."""
    if not 0.0 < value <= high:
        raise ValueError(f"{name} must be positive and at most {high:g} {unit} ({why}), not {value!r}")


def _number(name: str, value: Any) -> float:
    if isinstance(value, bool):
        raise ValueError(f"{name} must be a number, not {value!r}")
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    return number


_TOML_ESCAPES = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}


def _toml_char(ch: str) -> str:
    if ch in _TOML_ESCAPES:
        return _TOML_ESCAPES[ch]
    return f"\\u{ord(ch):04x}" if ch < " " or ch == "\x7f" else ch


def _toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(float(value)) if isinstance(value, float) else str(value)
    if isinstance(value, str):
        return '"' + "".join(_toml_char(ch) for ch in value) + '"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"cannot write {value!r} as TOML")


def _loop_lines(values: dict) -> list[str]:
    """A control loop's keys and its nested tables, for a [[loops]] element."""
    lines = [f"{k} = {_toml_value(v)}" for k, v in values.items() if not isinstance(v, dict)]
    for k, v in values.items():
        if isinstance(v, dict):
            lines += [f"[loops.{k}]", *(f"{kk} = {_toml_value(vv)}" for kk, vv in v.items())]
    return lines

