"""The plant's configuration: every setting, its unit, TOML in and out.

``PlantConfig()`` is the reference plant: five completely mixed reactors in
series (two unaerated of 1000 m3, three aerated of 1333 m3), a 10-layer
secondary settler of 1500 m2 and 4 m, an internal recycle from the last
reactor, return sludge through a short lag, waste sludge from the
underflow and an optional carbon dose. Settings are checked on construction,
so a bad value is refused before anything runs::

    >>> cfg = PlantConfig.from_toml("plant.toml")
    >>> cfg = cfg.replace(dose_flow=2.0)
    >>> cfg.to_toml("dosed.toml")
"""

from __future__ import annotations

import dataclasses
import math
import os
import tomllib
from dataclasses import dataclass, field
from typing import Any

from . import parameters

__all__ = ["PlantConfig"]

#: Number of layers of the settler (fixed by the clarifier block).
SETTLER_LAYERS = 10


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
    temperature: float = _setting(15.0, "degC", "influent temperature of the built-in influents")
    temperature_model: bool = _setting(False, "-",
                                       "reactor and layer temperatures are states that follow their inflows "
                                       "(off: every reactor is at its inflow's temperature)")
    activate: bool = _setting(False, "-", "reactors pass the additional components D1 to D5 to their outlets")
    anoxic_decay: bool = _setting(False, "-", "biomass decay is slower under anoxic conditions (eta_bH, eta_bA)")
    oxygen_control: str = _setting("off", "-",
                                   "dissolved oxygen in the last reactor: off (its fixed kla), pi (held at "
                                   "oxygen_setpoint by a PI loop on its KLa, 0 to 360 1/d) or ideal (held exactly "
                                   "at oxygen_setpoint; the KLa that takes is evaluated)")
    oxygen_setpoint: float = _setting(2.0, "g O2/m3", "set point of the oxygen control")
    nitrate_control: bool = _setting(False, "-",
                                     "hold nitrate in the second reactor at nitrate_setpoint by a PI loop on the "
                                     "internal recycle (0 to 5 times the average influent flow)")
    nitrate_setpoint: float = _setting(1.0, "g N/m3", "set point of the nitrate control")
    loops: tuple = _setting((), "-", "further control loops, each a [[loops]] table "
                            "(see sludgekit.plant.control.ControlLoop)")
    influent: str = _setting("constant", "-",
                             "influent of `sludgekit run`: constant, diurnal, dry, rain, storm or the path of a "
                             "CSV table")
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
        if any(v <= 0.0 for v in self.reactor_volumes):
            raise ValueError(f"reactor_volumes must be positive, not {list(self.reactor_volumes)}")
        if len(self.kla) != n:
            raise ValueError(f"kla must give one value per reactor ({n}), not {len(self.kla)}")
        if any(k < 0.0 for k in self.kla):
            raise ValueError(f"kla must be at least 0, not {list(self.kla)}")
        for name in ("q_internal", "q_waste", "dose_flow"):
            if getattr(self, name) < 0.0:
                raise ValueError(f"{name} must be at least 0 m3/d, not {getattr(self, name)!r}")
        for name in ("q_return", "carbon_concentration", "settler_area", "settler_depth", "oxygen_saturation",
                     "days", "samples_per_day"):
            if not getattr(self, name) > 0.0:
                raise ValueError(f"{name} must be positive, not {getattr(self, name)!r}")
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
        if not self.oxygen_setpoint >= 0.0 or not self.nitrate_setpoint >= 0.0:
            raise ValueError("oxygen_setpoint and nitrate_setpoint must be at least 0")
        set_("loops", self._checked_loops())
        if not isinstance(self.influent, str) or not self.influent:
            raise ValueError(f"influent must be a scenario name or a CSV path, not {self.influent!r}")
        for name, build in (("kinetic", parameters.kinetic), ("settling", parameters.settling)):
            values = getattr(self, name)
            if not isinstance(values, dict):
                raise ValueError(f"{name} must be a table of parameter names and values, not {values!r}")
            # Names and values are checked there; every parameter is kept, so
            # that equal plants compare equal however they were written.
            names = parameters.kinetic_names() if name == "kinetic" else parameters.settling_names()
            set_(name, dict(zip(names, (float(v) for v in build(values)))))

    def _checked_loops(self) -> tuple:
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
            if loop.reactor > n:
                raise ValueError(f"loops: {loop.label} measures reactor {loop.reactor}, but there are {n}")
            if loop.actuator.reactor is not None and loop.actuator.reactor > n:
                raise ValueError(f"loops: {loop.label} moves {loop.actuator.target}, but there are {n} reactors")
            if loop.actuator.target in moved:
                raise ValueError(f"loops: {loop.actuator.target} is moved by two controls")
            moved.append(loop.actuator.target)
        return loops

    # -- derived values ---------------------------------------------------

    @property
    def reactors(self) -> int:
        """The number of reactors."""
        return len(self.reactor_volumes)

    @property
    def par1(self):
        """The kinetic parameter vector PAR1 (26 values)."""
        return parameters.kinetic(self.kinetic)

    @property
    def settler_parameters(self):
        """The settling parameter vector SETTLERPAR (6 values)."""
        return parameters.settling(self.settling)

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
            out[f.name] = list(value) if isinstance(value, tuple) else (dict(value) if isinstance(value, dict)
                                                                          else value)
        return out

    # -- TOML ---------------------------------------------------------------

    @classmethod
    def from_dict(cls, values: dict[str, Any], source: str = "the configuration") -> "PlantConfig":
        known = {f.name for f in dataclasses.fields(cls)}
        unknown = sorted(set(values) - known)
        if unknown:
            raise ValueError(f"unknown setting {unknown[0]!r} in {source}; the settings are: {', '.join(sorted(known))}")
        return cls(**values)

    @classmethod
    def from_toml(cls, path: str | os.PathLike) -> "PlantConfig":
        """Read a configuration written by :meth:`to_toml` (or by hand); settings left out keep their defaults."""
        with open(path, "rb") as f:
            try:
                values = tomllib.load(f)
            except tomllib.TOMLDecodeError as e:
                raise ValueError(f"{os.fspath(path)} is not valid TOML: {e}") from None
        return cls.from_dict(values, source=os.fspath(path))

    def to_toml(self, path: str | os.PathLike | None = None) -> str:
        """Write the configuration as commented TOML (every setting, with its unit); returns the text."""
        lines = ["# sludgekit plant configuration. Flows in m3/d, volumes in m3, times in d.",
                 "# Kinetic and settling parameters, their units and meanings: sludgekit parameters", ""]
        tables = []
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            unit = f.metadata["unit"]
            comment = f"# {f.metadata['doc']}" + (f" [{unit}]" if unit != "-" else "")
            if f.name == "loops":
                lines += [comment, "# (none)" if not value else "# (the [[loops]] tables below)"]
                for loop in value:
                    tables.append(("[loops]", _loop_lines(loop.to_dict())))   # written as [[loops]]
            elif isinstance(value, dict):
                tables.append((f.name, [comment, *(f"{p} = {_toml_value(v)}" for p, v in value.items())]))
            else:
                lines += [comment, f"{f.name} = {_toml_value(value)}"]
        for name, body in tables:      # every key above, every table below
            lines += ["", f"[{name}]", *body]
        text = "\n".join(lines) + "\n"
        if path is not None:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        return text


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

