"""Influent characterisation: the model's stream components from what a plant measures.

A plant measures lumped quantities (total and filtered COD, BOD5, TKN,
ammonium, nitrate, suspended solids, alkalinity), not the 13 ASM1
components. :func:`characterise` reads a table of such measurements and
splits them into the components by fractionation ratios (:data:`FRACTIONS`,
each with a default and where ratios of its kind come from); a measurement
that fixes a component overrides the ratio that would otherwise give it.
:func:`from_measurements` turns the result into an influent, interpolated
between rows as :func:`~sludgekit.plant.influent.from_table` does.

Row by row, with ``soluble`` the truly soluble COD S_I + S_S and ``P`` =
COD - soluble the particulate COD (ASM1 counts colloids in X_S):

- soluble = ffCOD where measured; else (1 - f_colloidal) fCOD; else
  f_soluble COD;
- S_I = f_SI_effluent effluent_fCOD where the effluent's filtered COD is
  measured, else f_SI soluble; S_S = soluble - S_I;
- X_BH = f_XBH COD; X_BA = X_P = 0 and S_O = 0 (raw sewage);
- with BOD5: X_S so that the plant's BOD5 of the stream (the evaluation's
  expression, ``streams.composites``, with the influent's factor f_BOD5)
  is the measured one, and X_I = P - X_S - X_BH; without: X_I = f_XI P and
  X_S = P - X_I - X_BH;
- S_NH = NH4; S_NO = NO3 (0 where not measured); S_ND = f_SND S_S;
- with TKN: X_ND so that the plant's TKN of the stream (the same
  expression, with i_XB and i_XP) is the measured one; without:
  X_ND = f_XND X_S;
- S_ALK = ALK (mol/m3), else the setting S_ALK;
- TSS: the suspended solids the bioreactor forms from the particulate COD
  (``streams.suspended_solids``: 0.75 g SS/g COD by default), not the
  measured TSS: the model carries no inorganic solids, and its reactors
  recompute TSS so. Measured TSS and VSS are checked (VSS not above TSS)
  and compared with it in the report;
- Q (m3/d) and TEMP (degC) as measured.

Data that imply a negative component, or that cannot be (a filtered COD
above the total, ffCOD above fCOD, ammonium above TKN, VSS above TSS, a
BOD5 above what the biodegradable COD can exert) are refused with a
ValueError naming the row (and its day) and the columns.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Mapping

import numpy as np

from . import parameters
from .config import _number
from .influent import REFERENCE, Influent
from .streams import COMPONENTS, INDEX, N, UNITS, composites, suspended_solids
from .tables import FLOW_UNITS, GAPS, TIME_UNITS, _index_hint, _open, _read_columns, _refuse_renamed, \
    _refuse_twice, _table_times, _unnamed_hint, gaps_line, report_head, tabled

__all__ = ["Fraction", "FRACTIONS", "MEASUREMENTS", "REQUIRED", "Characterisation", "fraction_settings", "characterise",
           "from_measurements"]


@dataclass(frozen=True)
class Fraction:
    """One fractionation setting: its name, default, unit, meaning, when it is used, and its source."""

    name: str
    default: float
    unit: str
    description: str
    source: str


_R = REFERENCE
_SOLUBLE = _R["S_I"] + _R["S_S"]                                    # 99.5 g COD/m3
_PARTICULATE = _R["X_I"] + _R["X_S"] + _R["X_BH"]                    # 281.69 g COD/m3
_COD = _SOLUBLE + _PARTICULATE                                       # 381.19 g COD/m3
_HENZE = "Henze et al. 1987 (IAWPRC Scientific and Technical Report No. 1, ASM1)"
_STOWA = "Roeleveld and van Loosdrecht 2002 (STOWA guideline, Water Sci. Technol. 45(6))"

#: The fractionation settings. The defaults that the reference plant's average influent
#: (influent.REFERENCE) defines are its own ratios, so that its lumped quantities give it back.
FRACTIONS: tuple[Fraction, ...] = (
    Fraction("f_SI", _R["S_I"] / _SOLUBLE, "g COD/g COD",
             "inert share of the truly soluble COD, S_I / ffCOD (unless effluent_fCOD is measured)",
             f"the reference influent (30 of 99.5); the split of soluble COD into S_I and S_S of {_HENZE}"),
    Fraction("f_SI_effluent", 0.9, "g COD/g COD",
             "S_I per filtered COD of the effluent, where effluent_fCOD is measured",
             f"{_STOWA}: the filtered effluent COD of a low-loaded plant is nearly all inert"),
    Fraction("f_colloidal", 0.25, "g COD/g COD",
             "colloidal share of the filtered (0.45 um) COD, 1 - ffCOD / fCOD, where fCOD is measured and "
             "ffCOD is not",
             "Mamais et al. 1993 (Water Res. 27(1), ffCOD by flocculation) and Melcer et al. 2003 (WERF): a "
             "typical raw-sewage value (the reference has no colloids: ASM1 counts them in X_S)"),
    Fraction("f_soluble", _SOLUBLE / _COD, "g COD/g COD",
             "truly soluble share of the COD, ffCOD / COD, where neither fCOD nor ffCOD is measured",
             f"the reference influent (99.5 of 381.19); {_HENZE}"),
    Fraction("f_XI", _R["X_I"] / _PARTICULATE, "g COD/g COD",
             "inert share of the particulate COD, X_I / (COD - ffCOD), where BOD5 is not measured",
             f"the reference influent (51.2 of 281.69); {_HENZE}; {_STOWA} derive X_I from BOD, as BOD5 does "
             "here"),
    Fraction("f_XBH", _R["X_BH"] / _COD, "g COD/g COD",
             "active heterotrophic biomass share of the COD, X_BH / COD (0 puts that COD in X_S)",
             f"the reference influent (28.17 of 381.19); {_HENZE}"),
    Fraction("f_BOD5", 0.65, "g O2/g COD",
             "BOD5 per biodegradable COD of the influent, S_S + X_S + (1 - f_P) X_BH, where BOD5 is measured",
             f"1 - exp(-5 k) of a first-order BOD with k = 0.21 1/d, as {_STOWA} and Melcer et al. 2003 (WERF) "
             "relate BOD5 to the total BOD; the effluent's evaluation takes 0.25"),
    Fraction("f_SND", _R["S_ND"] / _R["S_S"], "g N/g COD",
             "soluble organic nitrogen per readily biodegradable COD, S_ND / S_S",
             f"the reference influent (6.95 of 69.5); {_HENZE}"),
    Fraction("f_XND", _R["X_ND"] / _R["X_S"], "g N/g COD",
             "particulate organic nitrogen per slowly biodegradable COD, X_ND / X_S, where TKN is not measured",
             f"the reference influent (10.59 of 202.32); {_HENZE}"),
    Fraction("S_ALK", _R["S_ALK"], "mol/m3", "alkalinity where ALK is not measured", "the reference influent"),
)
_FRACTIONS = {f.name: f for f in FRACTIONS}
# Settings that are fractions of a whole (0 to 1), the BOD5 factor above 0; nitrogen contents are
# 0 to 1 g N/g COD; alkalinity is at least 0.
_UPPER = {"f_colloidal": (1.0, True), "f_SND": (1.0, False), "f_XND": (1.0, False), "S_ALK": (None, False)}

#: The measurements a table can give: column name, kind of unit, meaning.
MEASUREMENTS: dict[str, tuple[str, str]] = {
    "Q": ("flow", "flow"),
    "TEMP": ("temperature", "temperature"),
    "COD": ("COD", "total COD"),
    "fCOD": ("COD", "filtered COD (0.45 um membrane)"),
    "ffCOD": ("COD", "flocculated and filtered COD (truly soluble, Mamais et al. 1993)"),
    "BOD5": ("BOD", "five-day BOD (carbonaceous, nitrification inhibited)"),
    "TKN": ("N", "total Kjeldahl nitrogen"),
    "NH4": ("N", "ammonium nitrogen"),
    "NO3": ("N", "nitrate (and nitrite) nitrogen"),
    "TSS": ("SS", "total suspended solids"),
    "VSS": ("VSS", "volatile suspended solids"),
    "ALK": ("molar", "alkalinity"),
    "effluent_fCOD": ("COD", "filtered COD of the plant's effluent"),
}
#: The measurements every table must give.
REQUIRED = ("Q", "TEMP", "COD", "NH4")

# Mass concentrations: (mass, volume) -> factor to g/m3.
_MASS = {("g", "m3"): 1.0, ("mg", "l"): 1.0, ("kg", "m3"): 1000.0, ("g", "l"): 1000.0}
# Molar concentrations: (amount, volume) -> factor to mol/m3.
_MOLAR = {("mol", "m3"): 1.0, ("mmol", "l"): 1.0, ("mol", "l"): 1000.0}
# What a mass unit may name between the mass and the volume (mg N/L, g COD/m3), by kind.
_SPECIES = {"COD": ("COD", "O2"), "BOD": ("O2", "BOD", "BOD5"), "N": ("N",), "SS": ("SS", "TSS"), "VSS": ("VSS",)}
_SPECIES_OF = {"NH4": ("NH4-N",), "NO3": ("NO3-N", "NOX-N")}
_UNIT = re.compile(r"(kg|g|mg|mmol|mol)(?:\s+(\S+?))?\s*/\s*(m3|l)", re.IGNORECASE)
_HEADER = re.compile(r"(.*?)\s*\[(.*)\]")
_KIND_TEXT = {"COD": "a COD: g/m3, mg/L, kg/m3 or g/L (mg COD/L)",
              "BOD": "a BOD: g/m3, mg/L, kg/m3 or g/L (mg O2/L)",
              "N": "a nitrogen concentration, as N: g/m3, mg/L, kg/m3 or g/L (mg N/L)",
              "SS": "solids: g/m3, mg/L, kg/m3 or g/L (mg SS/L)", "VSS": "solids: g/m3, mg/L, kg/m3 or g/L",
              "molar": "an alkalinity: mol/m3, mmol/L or mol/L", "flow": f"a flow: {', '.join(FLOW_UNITS)}",
              "temperature": "a temperature: degC"}


def fraction_settings(values: Mapping[str, float] | None = None, /, **overrides: float) -> dict[str, float]:
    """Every fractionation setting: the defaults, with the named values replaced (checked).

    >>> fraction_settings(f_XBH=0.0)["f_XBH"]
    0.0
    """
    settings = {f.name: f.default for f in FRACTIONS}
    for name, value in {**(values or {}), **overrides}.items():
        if name not in _FRACTIONS:
            raise ValueError(f"unknown fraction {name!r}; the fractions are: {', '.join(_FRACTIONS)}")
        number = _number(f"fraction {name!r}", value)
        high, high_open = _UPPER.get(name, (1.0, False))
        low_open = name == "f_BOD5"
        if (number <= 0.0 if low_open else number < 0.0) or (
                high is not None and (number >= high if high_open else number > high)):
            span = "at least 0" if high is None else \
                f"in {'(' if low_open else '['}0, {high:g}{')' if high_open else ']'}"
            raise ValueError(f"fraction {name!r} must be {span} ({_FRACTIONS[name].unit}), not {value!r}")
        settings[name] = number
    return settings


@dataclass(frozen=True, eq=False)
class Characterisation:
    """A table of measurements characterised into stream components.

    ``times`` (days) and ``streams`` (one row of the 21 components per
    time), the fraction settings in force (``fractions``), the names of
    those the data left to set a component (``used``) and the ``report``
    of what was read and how each component was derived.
    """

    source: str
    times: np.ndarray
    streams: np.ndarray
    fractions: dict[str, float]
    used: tuple[str, ...]
    report: str

    def table(self):
        """The components as a DataFrame: a ``time`` column (days) and the 21 components in the model's
        units (``attrs["units"]``), as :func:`~sludgekit.plant.influent.from_table` reads it."""
        import pandas as pd

        frame = pd.DataFrame(self.streams, columns=list(COMPONENTS))
        frame.insert(0, "time", self.times)
        frame.attrs["units"] = {"time": "d", **UNITS}
        return frame


def characterise(data, fractions: Mapping[str, float] | None = None, *, units: Mapping[str, str] | None = None,
                 kinetic: Mapping[str, float] | None = None, time_unit: str | None = None, start=None,
                 gaps: str = "refuse", interpolation: str | None = None) -> Characterisation:
    """The stream components of a table of measurements (a DataFrame or the path of a CSV file).

    Columns: ``time`` (as :func:`~sludgekit.plant.influent.from_table`
    reads it, in ``time_unit`` or a unit in its header, ``time [h]``) and
    the measurements of :data:`MEASUREMENTS`; ``Q``, ``TEMP``, ``COD`` and
    ``NH4`` are required. Every measurement states its unit, in its header
    (``COD [mg/L]``) or in ``units`` (``{"COD": "mg/L"}``): g/m3, mg/L,
    kg/m3 or g/L for concentrations (optionally naming what they are
    measured as: ``mg N/L``, ``g COD/m3``), mol/m3, mmol/L or mol/L for
    alkalinity, m3/d, m3/h, m3/s or l/s for the flow, degC for the
    temperature. ``fractions`` replaces settings of :data:`FRACTIONS`;
    ``kinetic`` the kinetic parameters (f_P, i_XB, i_XP and the TSS
    factors) the balances use, as the plant would run with them. Missing
    values are refused, or with ``gaps="interpolate"`` interpolated in
    time as :func:`~sludgekit.plant.influent.from_table` does.
    ``interpolation`` only names, in the report, how the rows will be
    interpolated.
    """
    settings = fraction_settings(fractions or {})
    constants = dict(zip(parameters.kinetic_names(), (float(v) for v in parameters.kinetic(dict(kinetic or {})))))
    if time_unit is not None and time_unit not in TIME_UNITS:
        raise ValueError(f"time_unit must be one of {', '.join(map(repr, TIME_UNITS))}, not {time_unit!r}")
    if gaps not in GAPS:
        raise ValueError(f"gaps must be one of {', '.join(map(repr, GAPS))}, not {gaps!r}")
    table, place = _open(data, "from_measurements")
    source = place.source
    raw = [str(c).strip() for c in table.columns]
    _refuse_renamed(raw, source, place.csv)
    names, header_units = [], {}
    for column in raw:
        match = _HEADER.fullmatch(column)
        name = match.group(1) if match else column
        names.append(name)
        if match:
            header_units.setdefault(name, match.group(2).strip())
    if "time" not in names:
        raise ValueError(f"{source} has no 'time' column{_index_hint(table, place.csv)}")
    unknown = [c for c in names if c != "time" and c not in MEASUREMENTS]
    if unknown:
        raise ValueError(f"{source} has an unknown column {unknown[0]!r}; the columns are 'time' and the "
                         f"measurements {', '.join(MEASUREMENTS)}{_unnamed_hint(unknown[0])}")
    _refuse_twice(names, source)
    missing = [c for c in REQUIRED if c not in names]
    if missing:
        raise ValueError(f"{source} has no column for {', '.join(f'{c} ({MEASUREMENTS[c][1]})' for c in missing)}; "
                         "a table of measurements must give it")
    if len(table) == 0:
        raise ValueError(f"{source} has no rows")
    given = [c for c in names if c != "time"]
    stated, time_unit = _units(given, header_units, dict(units or {}), time_unit, source)
    frame = table.set_axis(names, axis=1)

    times, time_text = _table_times(frame["time"], place, time_unit, start)
    kinds = {c: "flow" if c == "Q" else "temperature" if c == "TEMP" else "concentration" for c in given}
    numbers, filled = _read_columns(frame, given, kinds, place, times, gaps, stated)
    measured = {c: numbers[c] * _factor(c, stated[c]) for c in given}

    def where(k: int, *columns: str) -> str:
        return f"{source}, {place(k)} (day {times[k]:g}), columns {' and '.join(columns)}"

    streams, used, lines = _fractionate(measured, settings, constants, where)
    report = report_head(f"measurements {source}", place, times, time_text, interpolation)
    report.append("  read: " + ", ".join(f"{c} [{stated[c]}]" for c in given))
    converted = [f"{c} times {_factor(c, stated[c]):g}" for c in given if _factor(c, stated[c]) != 1.0]
    if converted:
        report.append(f"  converted to the model's units (g/m3, mol/m3, m3/d): {', '.join(converted)}")
    absent = [c for c in MEASUREMENTS if c not in given]
    report.append(f"  not measured: {', '.join(absent) if absent else 'none'}")
    report.append(gaps_line(place, filled))
    report.append("  components:")
    report.extend(f"    {line}" for line in lines)
    report.append("  fractions (* the data left them to set a component):")
    width = max(len(f.name) for f in FRACTIONS)
    for f in FRACTIONS:
        mark = "*" if f.name in used else " "
        changed = "" if settings[f.name] == f.default else f" (default {f.default:.6g})"
        report.append(f"   {mark}{f.name:<{width}} {settings[f.name]:>10.6g} {f.unit:<12}{changed} {f.description}")
    return Characterisation(source, times, streams, settings, used, "\n".join(report))


def from_measurements(data, fractions: Mapping[str, float] | None = None, *, units: Mapping[str, str] | None = None,
                      kinetic: Mapping[str, float] | None = None, interpolation: str = "linear",
                      time_unit: str | None = None, start=None, gaps: str = "refuse") -> Influent:
    """An influent from measurements (see :func:`characterise`), interpolated between rows as
    :func:`~sludgekit.plant.influent.from_table` does (``"linear"`` or ``"previous"``).

    Its ``report`` says what was read, how each component was derived and
    the fractions in force; ``characterisation`` holds the components
    (``characterisation.table()``, the table that ``from_table`` reads back
    to the same influent).
    """
    if interpolation not in ("linear", "previous"):
        raise ValueError(f"interpolation must be 'linear' or 'previous', not {interpolation!r}")
    c = characterise(data, fractions, units=units, kinetic=kinetic, time_unit=time_unit, start=start, gaps=gaps,
                     interpolation=interpolation)
    return tabled(f"measurements {c.source}", c.times, c.streams, interpolation, c.report, characterisation=c)


def _units(given: list[str], header: dict[str, str], mapping: dict[str, str], time_unit: str | None,
           source: str) -> tuple[dict[str, str], str]:
    """The unit of every measurement (checked) and the time column's unit."""
    for name in mapping:
        if name != "time" and name not in given:
            raise ValueError(f"units names {name!r}, which is not a column of {source}")
    stated = {}
    for c in ["time", *given]:
        units = [u for u in (header.get(c), mapping.get(c)) if u is not None]
        if c == "time" and time_unit is not None:
            units.append(time_unit)
        if len(units) > 1 and len({_normal(u) for u in units}) > 1:
            raise ValueError(f"{source}, column {c}: two units, {' and '.join(map(repr, units))}; give one")
        if c == "time":
            if units and units[0] not in TIME_UNITS:
                raise ValueError(f"{source}, column time: unknown unit {units[0]!r}; the time units are "
                                 f"{', '.join(TIME_UNITS)}")
            time_unit = units[0] if units else "d"
            continue
        if not units:
            raise ValueError(f"{source}, column {c}: no unit; state it in the header ('{c} [unit]') or in units "
                             f"(units={{'{c}': 'unit'}}), as {_KIND_TEXT[MEASUREMENTS[c][0]]}")
        _factor(c, units[0], source)
        stated[c] = units[0]
    return stated, time_unit


def _normal(unit: str) -> str:
    return " ".join(unit.split()).lower()


def _factor(column: str, unit: str, source: str = "") -> float:
    """The factor that turns a value of ``column`` in ``unit`` into the model's unit (refused if unknown)."""
    kind = MEASUREMENTS[column][0]
    text = " ".join(unit.split())
    factor = None
    if kind == "flow":
        found = next((u for u in FLOW_UNITS if u.lower() == text.lower()), None)
        if found is not None:
            multiplier, divisor = FLOW_UNITS[found]
            factor = multiplier / divisor
    elif kind == "temperature":
        factor = 1.0 if text.lower() in ("degc", "°c", "deg c") else None
    else:
        match = _UNIT.fullmatch(text)
        if match:
            amount, species, volume = match.group(1).lower(), match.group(2), match.group(3).lower()
            table = _MOLAR if kind == "molar" else _MASS
            allowed = () if kind == "molar" else _SPECIES[kind] + _SPECIES_OF.get(column, ())
            if (amount, volume) in table and (species is None or species.upper() in allowed):
                factor = table[amount, volume]
    if factor is None:
        hint = (" (give nitrogen as N: 1 g NH4 is 14/18 g N)" if kind == "N" and re.search(r"NH4|NO3", text, re.I)
                else "; the temperature must be given in degC" if kind == "temperature" else "")
        raise ValueError(f"{source + ', ' if source else ''}column {column}: unknown unit {unit!r} for "
                         f"{_KIND_TEXT[kind]}{hint}")
    return factor


def _fractionate(m: dict[str, np.ndarray], f: dict[str, float], kinetic: dict[str, float],
                 where) -> tuple[np.ndarray, tuple[str, ...], list[str]]:
    """The stream rows of measurements ``m`` (model units), the fractions they used and how each
    component was derived; data that cannot be, or imply a negative component, are refused."""
    cod = m["COD"]
    n = len(cod)
    problems = []                       # (row mask, message of row k) in the order they are checked

    def check(mask, message) -> None:
        problems.append((np.asarray(mask, dtype=bool), message))

    # Measurements that contradict each other.
    if "fCOD" in m:
        check(m["fCOD"] > cod, lambda k: f"{where(k, 'fCOD', 'COD')}: the filtered COD {m['fCOD'][k]:g} g/m3 is "
                                         f"above the total COD {cod[k]:g} g/m3")
    if "ffCOD" in m:
        above, name = (m["fCOD"], "fCOD") if "fCOD" in m else (cod, "COD")
        check(m["ffCOD"] > above, lambda k: f"{where(k, 'ffCOD', name)}: the flocculated-filtered COD "
                                            f"{m['ffCOD'][k]:g} g/m3 is above the {name} {above[k]:g} g/m3")
    if "TKN" in m:
        check(m["NH4"] > m["TKN"], lambda k: f"{where(k, 'NH4', 'TKN')}: the ammonium {m['NH4'][k]:g} g N/m3 is "
                                             f"above the TKN {m['TKN'][k]:g} g N/m3, of which it is a part")
    if "VSS" in m and "TSS" in m:
        check(m["VSS"] > m["TSS"], lambda k: f"{where(k, 'VSS', 'TSS')}: the volatile solids {m['VSS'][k]:g} g/m3 "
                                             f"are above the suspended solids {m['TSS'][k]:g} g/m3")
    _refuse(problems)

    used, lines = [], []
    # The truly soluble COD, S_I + S_S.
    if "ffCOD" in m:
        soluble, soluble_column = m["ffCOD"], "ffCOD"
        lines.append("S_I + S_S = ffCOD (measured)" + ("; fCOD only checked: between ffCOD and COD" if "fCOD" in m
                                                      else ""))
    elif "fCOD" in m:
        soluble, soluble_column = (1.0 - f["f_colloidal"]) * m["fCOD"], "fCOD"
        used.append("f_colloidal")
        lines.append("S_I + S_S = (1 - f_colloidal) fCOD: the filtered COD less its colloids")
    else:
        soluble, soluble_column = f["f_soluble"] * cod, "COD"
        used.append("f_soluble")
        lines.append("S_I + S_S = f_soluble COD (no filtered COD measured)")
    if "effluent_fCOD" in m:
        s_i = f["f_SI_effluent"] * m["effluent_fCOD"]
        used.append("f_SI_effluent")
        lines.append("S_I = f_SI_effluent effluent_fCOD: the inert soluble COD passes the plant")
        check(s_i > soluble, lambda k: f"{where(k, 'effluent_fCOD', soluble_column)}: S_I = f_SI_effluent x "
                                       f"effluent_fCOD = {s_i[k]:g} g/m3 is above the influent's truly soluble COD "
                                       f"{soluble[k]:g} g/m3")
    else:
        s_i = f["f_SI"] * soluble
        used.append("f_SI")
        lines.append("S_I = f_SI (S_I + S_S)")
    s_s = soluble - s_i
    lines.append("S_S = (S_I + S_S) - S_I")
    particulate = cod - soluble
    x_bh = f["f_XBH"] * cod
    used.append("f_XBH")
    lines.append("X_BH = f_XBH COD; X_BA = X_P = 0; S_O = 0")

    values = np.zeros((n, N))
    values[:, INDEX["S_I"]], values[:, INDEX["S_S"]], values[:, INDEX["X_BH"]] = s_i, s_s, x_bh
    if "BOD5" in m:
        # BOD5 is linear in X_S: its value without X_S, and per unit of X_S, by the plant's own expression.
        without = composites(values, kinetic, f["f_BOD5"])["BOD5"]
        per_unit = composites(_unit_stream("X_S"), kinetic, f["f_BOD5"])["BOD5"][0]
        x_s = (m["BOD5"] - without) / per_unit
        x_i = particulate - x_s - x_bh
        used.append("f_BOD5")
        lines.append("X_S: the plant's BOD5 of the stream, f_BOD5 (S_S + X_S + (1 - f_P) X_BH), is the measured "
                     "BOD5")
        lines.append("X_I = (COD - (S_I + S_S)) - X_S - X_BH")
        check(_negative(x_s, cod), lambda k: f"{where(k, 'BOD5', soluble_column)}: the BOD5 {m['BOD5'][k]:g} g/m3 "
                                             f"is below the {without[k]:g} g/m3 that S_S and X_BH alone exert "
                                             f"(X_S would be {x_s[k]:.4g} g/m3)")
        check(_negative(x_i, cod), lambda k: f"{where(k, 'BOD5', 'COD')}: the BOD5 {m['BOD5'][k]:g} g/m3 needs "
                                             f"more biodegradable COD than the COD {cod[k]:g} g/m3 holds besides "
                                             f"S_I (X_I would be {x_i[k]:.4g} g/m3)")
    else:
        x_i = f["f_XI"] * particulate
        x_s = particulate - x_i - x_bh
        used.append("f_XI")
        lines.append("X_I = f_XI (COD - (S_I + S_S)); X_S = (COD - (S_I + S_S)) - X_I - X_BH")
        check(_negative(x_s, cod), lambda k: f"{where(k, 'COD', soluble_column)}: the particulate COD "
                                             f"{particulate[k]:g} g/m3 is less than X_I + X_BH "
                                             f"({x_i[k] + x_bh[k]:g} g/m3, by f_XI and f_XBH): X_S would be "
                                             f"{x_s[k]:.4g} g/m3")
    _refuse(problems)
    # What is left negative is rounding: zero.
    values[:, INDEX["X_I"]], values[:, INDEX["X_S"]] = np.maximum(x_i, 0.0), np.maximum(x_s, 0.0)

    values[:, INDEX["S_NH"]] = m["NH4"]
    values[:, INDEX["S_NO"]] = m.get("NO3", 0.0)
    values[:, INDEX["S_ND"]] = f["f_SND"] * s_s
    used.append("f_SND")
    lines.append(f"S_NH = NH4; S_NO = {'NO3' if 'NO3' in m else '0 (NO3 not measured)'}; S_ND = f_SND S_S")
    if "TKN" in m:
        without = composites(values, kinetic)["TKN"]
        per_unit = composites(_unit_stream("X_ND"), kinetic)["TKN"][0]
        x_nd = (m["TKN"] - without) / per_unit
        lines.append("X_ND: the plant's TKN of the stream, S_NH + S_ND + X_ND + i_XB X_BH + i_XP X_I, is the "
                     "measured TKN")
        check(_negative(x_nd, m["TKN"]),
              lambda k: f"{where(k, 'TKN', 'NH4', 'COD')}: the TKN {m['TKN'][k]:g} g N/m3 is below the "
                        f"{without[k]:g} g N/m3 of ammonium, S_ND and the nitrogen of X_BH and X_I (X_ND would be "
                        f"{x_nd[k]:.4g} g N/m3)")
        _refuse(problems)
        values[:, INDEX["X_ND"]] = np.maximum(x_nd, 0.0)
    else:
        values[:, INDEX["X_ND"]] = f["f_XND"] * values[:, INDEX["X_S"]]
        used.append("f_XND")
        lines.append("X_ND = f_XND X_S (TKN not measured)")
    if "ALK" in m:
        values[:, INDEX["S_ALK"]] = m["ALK"]
        lines.append("S_ALK = ALK")
    else:
        values[:, INDEX["S_ALK"]] = f["S_ALK"]
        used.append("S_ALK")
        lines.append(f"S_ALK = {f['S_ALK']:g} mol/m3 (ALK not measured)")
    values[:, INDEX["TSS"]] = suspended_solids(values, kinetic)
    lines.append(f"TSS = the model's solids of the particulate COD (tss_X_I X_I + ... + tss_X_P X_P), "
                 f"{values[:, INDEX['TSS']].mean():.4g} g/m3 on average")
    if "TSS" in m:
        lines.append(f"  measured TSS {m['TSS'].mean():.4g} g/m3 on average (the model carries no inorganic solids)")
    if "VSS" in m:
        ratio = particulate.sum() / m["VSS"].sum() if m["VSS"].sum() > 0.0 else float("inf")
        lines.append(f"  measured VSS {m['VSS'].mean():.4g} g/m3 on average: {ratio:.3g} g COD/g VSS of particulate "
                     "COD (1.4 to 1.8 is usual)")
    values[:, INDEX["Q"]] = m["Q"]
    values[:, INDEX["TEMP"]] = m["TEMP"]
    return values, tuple(used), lines


def _unit_stream(name: str) -> np.ndarray:
    s = np.zeros((1, N))
    s[0, INDEX[name]] = 1.0
    return s


def _negative(values: np.ndarray, scale: np.ndarray) -> np.ndarray:
    """Where a derived component is negative beyond the rounding of the differences that formed it."""
    return values < -1e-12 * scale


def _refuse(problems: list) -> None:
    """Refuse the first row that breaks a rule (the first rule checked, at that row); clears the list."""
    firsts = [(int(np.argmax(mask)), position, message) for position, (mask, message) in enumerate(problems)
              if mask.any()]
    problems.clear()
    if firsts:
        k, _, message = min(firsts, key=lambda first: first[:2])
        raise ValueError(message(k))
