"""Flowsheets: a plant's layout as data, named units and the streams between their ports.

A flowsheet says what a plant is made of and how water moves through it;
:class:`~sludgekit.plant.Plant` simulates any flowsheet, in the compiled
engine or in Python, from this one description::

    >>> fs = Flowsheet()
    >>> fs.influent("influent")
    Influent(name='influent', influent=None)
    >>> _ = fs.mixer("inlet")
    >>> fs.reactor("anoxic", volume=2000.0)
    Reactor(name='anoxic', volume=2000.0, kla=0.0, ...)
    >>> _ = fs.reactor("aerobic", volume=4000.0, kla=200.0)
    >>> _ = fs.splitter("split", outlets={"recycle": {"flow": 55000.0}, "onward": "rest"})
    >>> _ = fs.settler("settler", area=1500.0, height=4.0, q_return=18446.0, q_waste=385.0)
    >>> _ = fs.lag("return_lag")
    >>> _ = fs.outlet("effluent", role="effluent")
    >>> _ = fs.outlet("waste", role="waste")
    >>> fs.connect("influent", "inlet")
    Stream(source='influent.out', target='inlet.in1', name='influent', pumping=0.0)
    >>> for source, target in [("split.recycle", "inlet"), ("return_lag", "inlet"), ("inlet", "anoxic"),
    ...                        ("anoxic", "aerobic"), ("aerobic", "split"), ("split.onward", "settler"),
    ...                        ("settler.effluent", "effluent"), ("settler.return", "return_lag"),
    ...                        ("settler.waste", "waste")]:
    ...     _ = fs.connect(source, target)
    >>> fs
    Flowsheet(9 units, 10 streams)
    >>> from sludgekit.plant import Plant, PlantConfig
    >>> steady = Plant(PlantConfig(flowsheet=fs)).steady_state()
    >>> print(steady.effluent.iloc[-1][["S_NH", "S_NO"]].round(2).to_string())
    S_NH     1.91
    S_NO    12.62

A port left open is refused when the configuration is made::

    >>> open_end = Flowsheet()
    >>> _ = open_end.influent("influent")
    >>> _ = open_end.reactor("tank", volume=1000.0, kla=100.0)
    >>> _ = open_end.connect("influent", "tank")
    >>> PlantConfig(flowsheet=open_end)
    Traceback (most recent call last):
    ...
    sludgekit.plant.flowsheet.FlowsheetError: port tank.out (reactor 'tank''s outlet) is not connected

Units and their ports (``unit.port`` in a stream; a unit with one port
of the kind a stream needs may be named alone):

- ``influent``: a source (``out``); ``influent`` names its own influent
  (a scenario or a CSV table) or, left out, carries the plant's.
- ``reactor``: the ASM1 bioreactor (``in``, ``out``): ``volume``, ``kla``
  (1/d at 15 degC), ``oxygen_setpoint`` (S_O held there, the KLa that
  takes evaluated), and its ``temperature_model``, ``anoxic_decay`` and
  ``activate`` switches (left out: the plant's).
- ``settler``: the 10-layer clarifier (``in``, then ``effluent``, ``return``
  and ``waste``): ``area``, ``height``, ``feed_layer``, ``reactive``, and
  the underflow split into ``q_return`` and ``q_waste``.
- ``mixer``: any number of inlets (``in1``, ``in2``, ...; a stream to the
  mixer alone takes the next), combined in that order, and ``out``.
- ``splitter``: ``in`` and its ``outlets``, each ``{flow = Q}`` (a set flow),
  ``{fraction = f}`` (of the inflow), ``{above = Q}`` (what the inflow
  brings above Q: an overflow) or ``"rest"`` (what the others leave, at
  most one; a splitter needs one unless its outlets are fractions that
  add up to 1).
- ``dose``: a dose point (the dosing mixer; ``in``, ``out``): ``flow`` and
  ``concentration`` of its carbon source.
- ``lag``: a first-order flow lag (``in``, ``out``), ``time`` its time constant.
- ``outlet``: where water leaves (``in``), its ``role`` ``effluent``,
  ``waste`` (sludge for disposal) or ``sink``.
- ``primary_clarifier``: a mixed tank and a solids split (``in``, then
  ``overflow`` and ``underflow``): ``volume``, ``f_corr``, ``f_X``, ``f_PS``.
- ``thickener``, ``dewatering``: ideal solids separators (``in``, then
  ``overflow`` and ``underflow``): ``capture`` of the solids thickened to
  ``underflow_solids`` g SS/m3.
- ``digester``: the anaerobic digester (``in``, ``out``; activated-sludge
  streams, converted into its own states and back inside it): ``volume``
  (liquid) and ``gas_volume`` (head space), m3.
- ``storage_tank``: a tank of varying volume (``in``, ``out``): ``volume``
  at the start, ``max_volume`` (the excess bypasses it), ``min_volume``,
  ``q_out`` (its outflow; left out: its inflow).

A stream may declare ``pumping``, the energy (kWh/m3) its pump takes per
cubic metre: the evaluation's pumping energy sums them.
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from typing import Any

from .digestion import V_GAS, V_LIQ
from .sludgeline import DEWATERING, PRIMARY_CLARIFIER, STORAGE_TANK, THICKENER

__all__ = ["Flowsheet", "Stream", "FlowsheetError", "UNIT_KINDS", "reference_flowsheet"]


class FlowsheetError(ValueError):
    """A flowsheet that cannot be simulated; the message names the unit, port or stream."""


def _finite(where: str, name: str, value: Any, low: float | None = 0.0, positive: bool = False) -> float:
    from .config import _number

    try:
        number = _number(f"{where}: {name}", value)
    except ValueError as e:
        raise FlowsheetError(str(e)) from None
    if positive and not number > 0.0:
        raise FlowsheetError(f"{where}: {name} must be positive, not {value!r}")
    if low is not None and not number >= low:
        raise FlowsheetError(f"{where}: {name} must be at least {low:g}, not {value!r}")
    return number


def _volume(where: str, name: str, value: Any) -> float:
    """A unit's volume (m3): positive and at most the configuration's largest."""
    from .config import MAX_VOLUME

    number = _finite(where, name, value, positive=True)
    if number > MAX_VOLUME:
        raise FlowsheetError(f"{where}: {name} must be at most {MAX_VOLUME:g} m3, not {value!r}")
    return number


def _switch(where: str, name: str, value: Any) -> bool | None:
    if value is None or isinstance(value, bool):
        return value
    raise FlowsheetError(f"{where}: {name} must be true or false, not {value!r}")


# -- units --------------------------------------------------------------------


class _Table(dict):
    """A unit's table of settings (a splitter's outlets), which refuses change: units are shared by
    the copies of a flowsheet, a configuration's among them."""

    def _refuse(self, *args, **kwargs):
        raise TypeError("a unit's settings are not changed in place; make a new unit")

    __setitem__ = __delitem__ = __ior__ = clear = pop = popitem = setdefault = update = _refuse

    def __reduce__(self):
        return type(self), (dict(self),)


def _plain(value):
    """``value`` with its tables as new, plain dicts."""
    return {k: _plain(v) for k, v in value.items()} if isinstance(value, dict) else value


@dataclass(frozen=True)
class Unit:
    name: str

    # Class attributes, not fields: the kind's name and its ports.
    kind = ""
    inputs = ()
    outputs = ()

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name or "." in self.name or self.name != self.name.strip():
            raise FlowsheetError(f"a unit's name must be a non-empty string without dots or edge spaces, "
                                 f"not {self.name!r}")

    @property
    def where(self) -> str:
        return f"{self.kind} {self.name!r}"

    def to_dict(self) -> dict:
        out = {"name": self.name, "type": self.kind}
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if f.name != "name" and value is not None:
                out[f.name] = _plain(value)     # the caller's to change, not the unit's tables
        return out


@dataclass(frozen=True)
class Influent(Unit):
    influent: str | None = None
    kind = "influent"
    outputs = ("out",)

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.influent is not None and (not isinstance(self.influent, str) or not self.influent):
            raise FlowsheetError(f"{self.where}: influent must name a scenario or a CSV table, not {self.influent!r}")


@dataclass(frozen=True)
class Reactor(Unit):
    volume: float = 1000.0
    kla: float = 0.0
    oxygen_setpoint: float | None = None
    temperature_model: bool | None = None
    anoxic_decay: bool | None = None
    activate: bool | None = None
    kind = "reactor"
    inputs = ("in",)
    outputs = ("out",)

    def __post_init__(self) -> None:
        from .config import MAX_KLA

        super().__post_init__()
        w = self.where
        set_ = lambda k, v: object.__setattr__(self, k, v)  # noqa: E731 (frozen)
        set_("volume", _volume(w, "volume", self.volume))
        set_("kla", _finite(w, "kla", self.kla))
        if self.kla > MAX_KLA:
            raise FlowsheetError(f"{w}: kla must be at most {MAX_KLA:g} 1/d, not {self.kla!r}")
        if self.oxygen_setpoint is not None:
            set_("oxygen_setpoint", _finite(w, "oxygen_setpoint", self.oxygen_setpoint))
        for name in ("temperature_model", "anoxic_decay", "activate"):
            _switch(w, name, getattr(self, name))


@dataclass(frozen=True)
class Settler(Unit):
    area: float = 1500.0
    height: float = 4.0
    feed_layer: int = 5
    reactive: bool | None = None
    q_return: float = 18446.0
    q_waste: float = 385.0
    kind = "settler"
    inputs = ("in",)
    outputs = ("effluent", "return", "waste")

    def __post_init__(self) -> None:
        from .config import MAX_AREA, MAX_DEPTH, MAX_FLOW

        super().__post_init__()
        w = self.where
        set_ = lambda k, v: object.__setattr__(self, k, v)  # noqa: E731 (frozen)
        for name, high in (("area", MAX_AREA), ("height", MAX_DEPTH)):
            value = _finite(w, name, getattr(self, name), positive=True)
            if value > high:
                raise FlowsheetError(f"{w}: {name} must be at most {high:g}, not {value!r}")
            set_(name, value)
        for name in ("q_return", "q_waste"):
            value = _finite(w, name, getattr(self, name))
            if value > MAX_FLOW:
                raise FlowsheetError(f"{w}: {name} must be at most {MAX_FLOW:g} m3/d, not {value!r}")
            set_(name, value)
        layer = _finite(w, "feed_layer", self.feed_layer)       # the number, whatever form it was given in
        if isinstance(self.feed_layer, bool) or not layer.is_integer() or not 1 <= layer <= 10:
            raise FlowsheetError(f"{w}: feed_layer must name a layer from 1 (top) to 10, not {self.feed_layer!r}")
        set_("feed_layer", int(layer))
        _switch(w, "reactive", self.reactive)


@dataclass(frozen=True)
class Mixer(Unit):
    kind = "mixer"
    outputs = ("out",)


@dataclass(frozen=True)
class Splitter(Unit):
    outlets: dict = field(default_factory=dict)
    kind = "splitter"
    inputs = ("in",)

    def __post_init__(self) -> None:
        super().__post_init__()
        w = self.where
        if not isinstance(self.outlets, dict) or not self.outlets:
            raise FlowsheetError(f"{w}: outlets must be a table of outlet names and their flows")
        outlets = {}
        for port, spec in self.outlets.items():
            if not isinstance(port, str) or not port or "." in port:
                raise FlowsheetError(f"{w}: an outlet's name must be a non-empty string without dots, not {port!r}")
            if spec == "rest":
                outlets[port] = "rest"
                continue
            if not isinstance(spec, dict) or len(spec) != 1 or next(iter(spec)) not in ("flow", "fraction", "above"):
                raise FlowsheetError(f"{w}: outlet {port!r} must be {{flow = Q}}, {{fraction = f}}, {{above = Q}} "
                                     f"or \"rest\", not {spec!r}")
            (mode, value), = spec.items()
            value = _finite(w, f"outlet {port!r} {mode}", value)
            if mode == "fraction" and value > 1.0:
                raise FlowsheetError(f"{w}: outlet {port!r} fraction must be from 0 to 1, not {value!r}")
            outlets[port] = _Table({mode: value})
        if sum(spec == "rest" for spec in outlets.values()) > 1:
            rest = [p for p, s in outlets.items() if s == "rest"]
            raise FlowsheetError(f"{w}: two outlets take the rest ({', '.join(map(repr, rest))}); at most one may")
        fractions = sum(s["fraction"] for s in outlets.values() if isinstance(s, dict) and "fraction" in s)
        if fractions > 1.0 + 1e-12:
            raise FlowsheetError(f"{w}: the outlets' fractions add up to {fractions:g}, more than the whole inflow")
        whole = all(isinstance(s, dict) and "fraction" in s for s in outlets.values()) and fractions >= 1.0 - 1e-12
        if "rest" not in outlets.values() and not whole:
            raise FlowsheetError(f"{w}: no outlet takes the rest, so the water its outlets leave would be lost; "
                                 "give one outlet \"rest\" (or only fractions that add up to 1)")
        object.__setattr__(self, "outlets", _Table(outlets))

    @property
    def outputs(self) -> tuple[str, ...]:   # type: ignore[override]
        return tuple(self.outlets)


@dataclass(frozen=True)
class Dose(Unit):
    flow: float = 0.0
    concentration: float = 400000.0
    kind = "dose"
    inputs = ("in",)
    outputs = ("out",)

    def __post_init__(self) -> None:
        from .config import MAX_CARBON, MAX_FLOW

        super().__post_init__()
        w = self.where
        object.__setattr__(self, "flow", _finite(w, "flow", self.flow))
        object.__setattr__(self, "concentration", _finite(w, "concentration", self.concentration, positive=True))
        if self.flow > MAX_FLOW or self.concentration > MAX_CARBON:
            raise FlowsheetError(f"{w}: flow must be at most {MAX_FLOW:g} m3/d and concentration at most "
                                 f"{MAX_CARBON:g} g COD/m3")


@dataclass(frozen=True)
class Lag(Unit):
    time: float = 0.0001
    kind = "lag"
    inputs = ("in",)
    outputs = ("out",)

    def __post_init__(self) -> None:
        super().__post_init__()
        value = _finite(self.where, "time", self.time)
        if not value > 1e-6:
            raise FlowsheetError(f"{self.where}: time must be longer than 1e-6 d, not {self.time!r}")
        object.__setattr__(self, "time", value)


@dataclass(frozen=True)
class Outlet(Unit):
    role: str = "effluent"
    kind = "outlet"
    inputs = ("in",)

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.role not in ("effluent", "waste", "sink"):
            raise FlowsheetError(f"{self.where}: role must be effluent, waste or sink, not {self.role!r}")


@dataclass(frozen=True)
class PrimaryClarifier(Unit):
    """A primary clarifier: a mixed tank of ``volume`` m3, then a split of its particulates by a removal
    efficiency that follows the hydraulic retention time (``f_corr``, ``f_X``) into an overflow and an
    underflow of ``f_PS`` times the inflow."""

    volume: float = PRIMARY_CLARIFIER["V"]
    f_corr: float = PRIMARY_CLARIFIER["f_corr"]
    f_X: float = PRIMARY_CLARIFIER["f_X"]
    f_PS: float = PRIMARY_CLARIFIER["f_PS"]
    kind = "primary_clarifier"
    inputs = ("in",)
    outputs = ("overflow", "underflow")

    def __post_init__(self) -> None:
        super().__post_init__()
        w = self.where
        set_ = lambda k, v: object.__setattr__(self, k, v)  # noqa: E731 (frozen)
        set_("volume", _volume(w, "volume", self.volume))
        set_("f_corr", _finite(w, "f_corr", self.f_corr))
        set_("f_X", _finite(w, "f_X", self.f_X))
        set_("f_PS", _finite(w, "f_PS", self.f_PS, positive=True))
        if not self.f_PS < 1.0:
            raise FlowsheetError(f"{w}: f_PS, the underflow's share of the inflow, must lie between 0 and 1, "
                                 f"not {self.f_PS!r}")


@dataclass(frozen=True)
class Thickener(Unit):
    """An ideal solids separator: ``capture`` of the solids go to an underflow thickened to
    ``underflow_solids`` g SS/m3; the rest of the water leaves by the overflow."""

    capture: float = THICKENER["f_cap"]
    underflow_solids: float = THICKENER["TSS_u"]
    kind = "thickener"
    inputs = ("in",)
    outputs = ("overflow", "underflow")

    def __post_init__(self) -> None:
        super().__post_init__()
        w = self.where
        capture = _finite(w, "capture", self.capture, positive=True)
        if capture > 1.0:
            raise FlowsheetError(f"{w}: capture is the share of solids kept, from 0 to 1, not {self.capture!r}")
        object.__setattr__(self, "capture", capture)
        object.__setattr__(self, "underflow_solids", _finite(w, "underflow_solids", self.underflow_solids,
                                                             positive=True))


@dataclass(frozen=True)
class Dewatering(Thickener):
    """The dewatering unit: the same ideal separator as the thickener, to a drier cake; its underflow
    is the sludge that leaves the plant, its overflow the reject water."""

    capture: float = DEWATERING["f_cap"]
    underflow_solids: float = DEWATERING["TSS_u"]
    kind = "dewatering"


@dataclass(frozen=True)
class Digester(Unit):
    """An anaerobic digester: a heated, mixed tank of ``volume`` m3 of liquid under a head space of
    ``gas_volume`` m3. Its inflow and outflow are activated-sludge streams; the digester's own states
    and the conversions into and out of them lie inside the unit."""

    volume: float = V_LIQ
    gas_volume: float = V_GAS
    kind = "digester"
    inputs = ("in",)
    outputs = ("out",)

    def __post_init__(self) -> None:
        super().__post_init__()
        w = self.where
        for name in ("volume", "gas_volume"):
            object.__setattr__(self, name, _volume(w, name, getattr(self, name)))


@dataclass(frozen=True)
class StorageTank(Unit):
    """A buffer tank of varying volume: it starts holding ``volume`` m3, holds at most ``max_volume`` (the
    excess bypasses it) and at least ``min_volume`` (then it passes only what comes in); it gives
    ``q_out`` m3/d, or, left out, what comes in."""

    volume: float = 80.0
    max_volume: float = STORAGE_TANK["V_max"]
    min_volume: float = STORAGE_TANK["V_min"]
    q_out: float | None = None
    kind = "storage_tank"
    inputs = ("in",)
    outputs = ("out",)

    def __post_init__(self) -> None:
        from .config import MAX_FLOW

        super().__post_init__()
        w = self.where
        for name in ("volume", "max_volume", "min_volume"):
            object.__setattr__(self, name, _volume(w, name, getattr(self, name)))
        if not self.min_volume < self.max_volume:
            raise FlowsheetError(f"{w}: min_volume ({self.min_volume:g}) must lie below max_volume "
                                 f"({self.max_volume:g})")
        if not self.min_volume <= self.volume <= self.max_volume:
            raise FlowsheetError(f"{w}: volume, what it holds at the start, must lie from min_volume to max_volume "
                                 f"({self.min_volume:g} to {self.max_volume:g} m3), not {self.volume!r}")
        if self.q_out is not None:
            value = _finite(w, "q_out", self.q_out)
            if value > MAX_FLOW:
                raise FlowsheetError(f"{w}: q_out must be at most {MAX_FLOW:g} m3/d, not {value!r}")
            object.__setattr__(self, "q_out", value)


UNIT_KINDS: dict[str, type[Unit]] = {cls.kind: cls for cls in (Influent, Reactor, Settler, Mixer, Splitter, Dose,
                                                               Lag, Outlet, PrimaryClarifier, Thickener,
                                                               Dewatering, Digester, StorageTank)}


# -- streams ------------------------------------------------------------------


@dataclass(frozen=True)
class Stream:
    """Water from ``source`` (``unit.port``) to ``target`` (``unit.port``), named ``name``.

    ``pumping``: the energy its pump takes, kWh per m3 (0: not pumped).
    """

    source: str
    target: str
    name: str
    pumping: float = 0.0

    def to_dict(self) -> dict:
        out = {"name": self.name, "from": self.source, "to": self.target}
        if self.pumping:
            out["pumping"] = self.pumping
        return out


# -- the flowsheet ----------------------------------------------------------------


class Flowsheet:
    """Named units and the streams between their ports (see the module's text)."""

    def __init__(self, units=(), streams=()) -> None:
        self._units: dict[str, Unit] = {}
        self._streams: list[Stream] = []
        self._frozen = False
        for unit in units:
            self.add(unit)
        for s in streams:
            if isinstance(s, Stream):
                self.connect(s.source, s.target, s.name, s.pumping)
            else:                        # a stream's table: from and to (as written), or source and target
                s = dict(s)
                s.setdefault("source", s.pop("from", None))
                s.setdefault("target", s.pop("to", None))
                self.connect(**s)

    # -- building --------------------------------------------------------

    def add(self, unit: Unit) -> Unit:
        """Add a unit (its name unique in the flowsheet); returns it."""
        self._unfrozen()
        if not isinstance(unit, Unit):
            raise TypeError(f"a flowsheet's unit must be a unit, not {type(unit).__name__}")
        if unit.name in self._units:
            raise FlowsheetError(f"two units are named {unit.name!r}")
        self._units[unit.name] = unit
        return unit

    def influent(self, name: str, **settings) -> Unit:
        return self.add(Influent(name, **settings))

    def reactor(self, name: str, **settings) -> Unit:
        return self.add(Reactor(name, **settings))

    def settler(self, name: str, **settings) -> Unit:
        return self.add(Settler(name, **settings))

    def mixer(self, name: str) -> Unit:
        return self.add(Mixer(name))

    def splitter(self, name: str, outlets: dict) -> Unit:
        return self.add(Splitter(name, outlets))

    def dose(self, name: str, **settings) -> Unit:
        return self.add(Dose(name, **settings))

    def lag(self, name: str, **settings) -> Unit:
        return self.add(Lag(name, **settings))

    def outlet(self, name: str, role: str = "effluent") -> Unit:
        return self.add(Outlet(name, role))

    def primary_clarifier(self, name: str, **settings) -> Unit:
        return self.add(PrimaryClarifier(name, **settings))

    def thickener(self, name: str, **settings) -> Unit:
        return self.add(Thickener(name, **settings))

    def dewatering(self, name: str, **settings) -> Unit:
        return self.add(Dewatering(name, **settings))

    def digester(self, name: str, **settings) -> Unit:
        return self.add(Digester(name, **settings))

    def storage_tank(self, name: str, **settings) -> Unit:
        return self.add(StorageTank(name, **settings))

    def connect(self, source: str, target: str, name: str | None = None, pumping: float = 0.0) -> Stream:
        """A stream from ``source`` to ``target`` (``unit.port``, or a unit alone: its only port of
        the kind; a mixer alone: its next inlet); ``name`` defaults to ``unit`` or ``unit.port`` of
        its source. ``pumping``: kWh per m3 pumped. Returns the stream."""
        self._unfrozen()
        src = self._port(source, "from")
        dst = self._port(target, "to")
        if name is None:
            unit, port = src.split(".")
            name = unit if len(self._units[unit].outputs) == 1 else src
        if not isinstance(name, str) or not name:
            raise FlowsheetError(f"a stream's name must be a non-empty string, not {name!r}")
        if any(s.name == name for s in self._streams):
            raise FlowsheetError(f"two streams are named {name!r}")
        for s in self._streams:
            if s.source == src:
                raise FlowsheetError(f"port {src} feeds two streams, {s.name!r} and {name!r}")
            if s.target == dst:
                raise FlowsheetError(f"port {dst} is fed twice, by {s.name!r} and {name!r}")
        stream = Stream(src, dst, name, _finite(f"stream {name!r}", "pumping", pumping))
        self._streams.append(stream)
        return stream

    def _unfrozen(self) -> None:
        if self._frozen:
            raise FlowsheetError("this flowsheet belongs to a configuration and is not changed; build on a "
                                 "copy(): config.replace(flowsheet=fs) takes the new one")

    def freeze(self) -> "Flowsheet":
        """Refuse further changes (a configuration's flowsheet is frozen); returns the flowsheet."""
        self._frozen = True
        return self

    def _port(self, text: str, end: str) -> str:
        if not isinstance(text, str) or not text:
            raise FlowsheetError(f"a stream's {end} must name a unit or unit.port, not {text!r}")
        name, _, port = text.partition(".")
        unit = self._units.get(name)
        if unit is None:
            raise FlowsheetError(f"a stream {end} {text!r}: there is no unit {name!r}")
        if end == "from":
            ports = unit.outputs
        elif isinstance(unit, Mixer):
            taken = {s.target.partition(".")[2] for s in self._streams if s.target.startswith(name + ".")}
            if not port:
                k = 1
                while f"in{k}" in taken:
                    k += 1
                port = f"in{k}"
            number = port[2:]
            # One name a port: in1, never in01 or in followed by other scripts' digits, which int() reads too.
            if not (port.startswith("in") and number.isascii() and number.isdigit() and number[0] != "0"):
                raise FlowsheetError(f"{unit.where} has inlets in1, in2, ...; there is no port {port!r}")
            return f"{name}.{port}"
        else:
            ports = unit.inputs
        if not port:
            if len(ports) != 1:
                which = "outlet" if end == "from" else "inlet"
                raise FlowsheetError(f"{unit.where} has {len(ports)} {which}s ({', '.join(ports) or 'none'}): "
                                     f"name one, as {name}.<port>")
            port = ports[0]
        if port not in ports:
            raise FlowsheetError(f"{unit.where} has no {'outlet' if end == 'from' else 'inlet'} {port!r}; "
                                 f"its {'outlets' if end == 'from' else 'inlets'}: {', '.join(ports) or 'none'}")
        return f"{name}.{port}"

    # -- reading -----------------------------------------------------------

    @property
    def units(self) -> dict[str, Unit]:
        """The units by name, in the order they were added."""
        return dict(self._units)

    @property
    def streams(self) -> list[Stream]:
        """The streams, in the order they were connected."""
        return list(self._streams)

    def of_kind(self, kind: str) -> list[Unit]:
        return [u for u in self._units.values() if u.kind == kind]

    def inlets(self, name: str) -> list[Stream]:
        """The streams into unit ``name``, in port order (a mixer's by inlet number)."""
        found = [s for s in self._streams if s.target.partition(".")[0] == name]
        unit = self._units[name]
        if isinstance(unit, Mixer):
            return sorted(found, key=lambda s: int(s.target.partition(".")[2][2:]))
        return sorted(found, key=lambda s: unit.inputs.index(s.target.partition(".")[2]))

    def outlets(self, name: str) -> list[Stream]:
        """The streams out of unit ``name``, in port order."""
        unit = self._units[name]
        found = [s for s in self._streams if s.source.partition(".")[0] == name]
        return sorted(found, key=lambda s: unit.outputs.index(s.source.partition(".")[2]))

    def stream(self, name: str) -> Stream:
        for s in self._streams:
            if s.name == name:
                return s
        raise KeyError(f"no stream {name!r}; the streams are: {', '.join(s.name for s in self._streams)}")

    # -- checks ------------------------------------------------------------

    def check(self) -> "Flowsheet":
        """Refuse a flowsheet that cannot run: an unconnected port, a mixer's inlets with a gap,
        no effluent outlet. (Algebraic loops and flows are checked where the plant is built.)"""
        if not self._units:
            raise FlowsheetError("the flowsheet has no units")
        fed = {s.target for s in self._streams}
        feeding = {s.source for s in self._streams}
        for unit in self._units.values():
            for port in unit.outputs:
                if f"{unit.name}.{port}" not in feeding:
                    raise FlowsheetError(f"port {unit.name}.{port} ({unit.where}'s outlet) is not connected")
            for port in unit.inputs:
                if f"{unit.name}.{port}" not in fed:
                    raise FlowsheetError(f"port {unit.name}.{port} ({unit.where}'s inlet) is not connected")
            if isinstance(unit, Mixer):
                numbers = sorted(int(s.target.partition(".")[2][2:]) for s in self.inlets(unit.name))
                if not numbers:
                    raise FlowsheetError(f"port {unit.name}.in1 ({unit.where}'s inlet) is not connected")
                if numbers != list(range(1, len(numbers) + 1)):
                    missing = min(set(range(1, numbers[-1] + 1)) - set(numbers))
                    raise FlowsheetError(f"port {unit.name}.in{missing} ({unit.where}'s inlet) is not connected")
        if not any(isinstance(u, Outlet) and u.role == "effluent" for u in self._units.values()):
            raise FlowsheetError("the flowsheet has no effluent outlet (an outlet unit with role = \"effluent\")")
        if not self.of_kind("influent"):
            raise FlowsheetError("the flowsheet has no influent")
        return self

    # -- data ----------------------------------------------------------------

    def to_dict(self) -> dict:
        """``{"units": [...], "streams": [...]}``: the tables of the TOML form."""
        return {"units": [u.to_dict() for u in self._units.values()],
                "streams": [s.to_dict() for s in self._streams]}

    @classmethod
    def from_dict(cls, values: dict, source: str = "the flowsheet") -> "Flowsheet":
        if not isinstance(values, dict):
            raise FlowsheetError(f"{source} must be a table with units and streams")
        unknown = sorted(set(values) - {"units", "streams"})
        if unknown:
            raise FlowsheetError(f"{source}: unknown key {unknown[0]!r}; a flowsheet has units and streams")
        fs = cls()
        for k, table in enumerate(values.get("units", ())):
            if not isinstance(table, dict):
                raise FlowsheetError(f"{source}: units[{k}] must be a table")
            table = dict(table)
            kind = table.pop("type", None)
            if kind not in UNIT_KINDS:
                raise FlowsheetError(f"{source}: units[{k}] ({table.get('name', '?')!r}) has type {kind!r}; the "
                                     f"types are {', '.join(UNIT_KINDS)}")
            try:
                fs.add(UNIT_KINDS[kind](**table))
            except TypeError as e:
                known = [f.name for f in dataclasses.fields(UNIT_KINDS[kind])]
                raise FlowsheetError(f"{source}: {kind} {table.get('name', '?')!r}: {e}; its keys: "
                                     f"{', '.join(known)}") from None
        for k, table in enumerate(values.get("streams", ())):
            if not isinstance(table, dict):
                raise FlowsheetError(f"{source}: streams[{k}] must be a table")
            table = dict(table)
            unknown = sorted(set(table) - {"name", "from", "to", "pumping"})
            if unknown or "from" not in table or "to" not in table:
                raise FlowsheetError(f"{source}: streams[{k}] needs from and to (and may have name and pumping)"
                                     + (f", not {unknown[0]!r}" if unknown else ""))
            fs.connect(table["from"], table["to"], table.get("name"), table.get("pumping", 0.0))
        return fs

    @classmethod
    def from_toml(cls, path: str | os.PathLike) -> "Flowsheet":
        """A flowsheet from the ``[[units]]`` and ``[[streams]]`` tables of a TOML file."""
        from .config import read_toml

        values = {k: v for k, v in read_toml(path).items() if k in ("units", "streams")}
        return cls.from_dict(values, os.fspath(path))

    def toml_lines(self) -> list[str]:
        """The ``[[units]]`` and ``[[streams]]`` tables, as TOML lines."""
        from .config import _toml_value

        lines = []
        for unit in self._units.values():
            lines += ["", "[[units]]"]
            for k, v in unit.to_dict().items():
                lines.append(f"{k} = {_inline(v) if isinstance(v, dict) else _toml_value(v)}")
        for s in self._streams:
            lines += ["", "[[streams]]", *(f"{k} = {_toml_value(v)}" for k, v in s.to_dict().items())]
        return lines

    def to_toml(self, path: str | os.PathLike | None = None) -> str:
        text = "\n".join(["# sludgekit flowsheet: units and the streams between their ports", *self.toml_lines()])
        text += "\n"
        if path is not None:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        return text

    def copy(self) -> "Flowsheet":
        return Flowsheet(self._units.values(), self._streams)

    def __eq__(self, other) -> bool:
        return isinstance(other, Flowsheet) and self.to_dict() == other.to_dict()

    def __hash__(self):
        return hash(repr(self.to_dict()))

    def __repr__(self) -> str:
        return f"Flowsheet({len(self._units)} units, {len(self._streams)} streams)"

    def draw(self, path: str | os.PathLike, loops=()) -> None:
        """A picture of the layout (SVG, PNG or PDF by the file's suffix): units, streams, volumes, loops."""
        from .drawing import draw

        draw(self, path, loops)

    def _repr_svg_(self) -> str | None:
        """The picture :meth:`draw` makes, shown inline in a notebook (none while there are no units)."""
        if not self._units:
            return None
        from .drawing import svg

        return svg(self)


def _inline(values: dict) -> str:
    from .config import _toml_value

    parts = []
    for k, v in values.items():
        parts.append(f"{_key(k)} = {_inline(v) if isinstance(v, dict) else _toml_value(v)}")
    return "{ " + ", ".join(parts) + " }"


def _key(k: str) -> str:
    from .config import _toml_value

    return k if k.replace("_", "").replace("-", "").isalnum() and k.isascii() else _toml_value(k)


def reference_flowsheet(config) -> Flowsheet:
    """The layout of the reference settings of ``config``: reactors in series, an internal recycle
    from the last to the first, one settler, return sludge through a lag, a dose point into one
    reactor's inflow. Its names are the plant's streams of old: ``influent``, ``reactorK``,
    ``reactorK_inflow``, ``internal_recycle``, ``settler_feed``, ``return_sludge``,
    ``return_sludge_lagged``, ``effluent``, ``waste``."""
    from .evaluation import PUMPING

    c = config
    fs = Flowsheet()
    fs.influent("influent")
    fs.mixer("inlet")
    n = len(c.reactor_volumes)
    held = c.oxygen_setpoint if c.oxygen_control == "ideal" else None
    for k, (volume, kla) in enumerate(zip(c.reactor_volumes, c.kla)):
        fs.reactor(f"reactor{k + 1}", volume=volume, kla=kla, oxygen_setpoint=held if k == n - 1 else None)
    fs.splitter("recycle_split", {"internal_recycle": {"flow": c.q_internal}, "onward": "rest"})
    fs.settler("settler", area=c.settler_area, height=c.settler_depth, feed_layer=c.feed_layer,
               q_return=c.q_return, q_waste=c.q_waste)
    fs.lag("lag", time=c.return_lag)
    fs.dose("dose", flow=c.dose_flow, concentration=c.carbon_concentration)
    fs.outlet("effluent", "effluent")
    fs.outlet("waste", "waste")
    fs.connect("influent", "inlet.in1", "influent")
    fs.connect("recycle_split.internal_recycle", "inlet.in2", "internal_recycle", PUMPING["q_internal"])
    fs.connect("lag", "inlet.in3", "return_sludge_lagged")
    upstream = "inlet"
    for k in range(n):
        if k == c.dose_reactor - 1:
            fs.connect(upstream, "dose", "mixed_inflow" if k == 0 else f"reactor{k}")
            upstream = "dose"
        fs.connect(upstream, f"reactor{k + 1}", f"reactor{k + 1}_inflow" if upstream != f"reactor{k}"
                   else f"reactor{k}")
        upstream = f"reactor{k + 1}"
    fs.connect(upstream, "recycle_split", f"reactor{n}")
    fs.connect("recycle_split.onward", "settler", "settler_feed")
    fs.connect("settler.effluent", "effluent", "effluent")
    fs.connect("settler.return", "lag", "return_sludge", PUMPING["q_return"])
    fs.connect("settler.waste", "waste", "waste", PUMPING["q_waste"])
    return fs
