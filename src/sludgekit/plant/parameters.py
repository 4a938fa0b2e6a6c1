"""Named model parameters: the ASM1 kinetics and the settling model.

The blocks take their parameters as bare vectors: ``PAR1`` (26 values) for
the bioreactor, the clarifier's reactive layers and the flow lag, and
``SETTLERPAR`` (6 values) for the clarifier. This module gives every element
its name, unit, meaning and default value, and builds the vectors from names::

    >>> from sludgekit.plant import parameters
    >>> par1 = parameters.kinetic(mu_H=3.5)          # the 26-element PAR1
    >>> settling = parameters.settling(v_0=500.0)    # the 6-element SETTLERPAR
    >>> len(par1), float(par1[0]), len(settling)
    (26, 3.5, 6)
    >>> print(parameters.describe())                 # both tables
    Kinetic parameters (PAR1)
     #  name           value  unit             meaning
     0  mu_H               4  1/d              maximum ... growth rate of heterotrophs (at 15 degC)
    ...
    >>> print(type(parameters.sheet({"mu_H": 3.5})).__name__)   # both, as HTML tables in a notebook
    ParameterSheet

The six temperature-dependent rate constants (``mu_H``, ``b_H``, ``mu_A``,
``b_A``, ``k_a``, ``k_h``) are given at 15 degrees Celsius; the bioreactor
scales them exponentially between their 15 and 10 degree values
(3.0, 0.2, 0.3, 0.03, 0.04 and 2.5 at 10 degrees Celsius).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Mapping

import numpy as np

__all__ = ["Parameter", "KINETIC", "SETTLING", "kinetic", "settling", "kinetic_names", "settling_names",
           "table", "describe", "sheet", "ParameterSheet"]


@dataclass(frozen=True)
class Parameter:
    """One model parameter: its name, default value, unit and meaning."""

    name: str
    default: float
    unit: str
    description: str


#: The 26 elements of ``PAR1``, in order.
KINETIC: tuple[Parameter, ...] = (
    Parameter("mu_H", 4.0, "1/d", "maximum specific growth rate of heterotrophs (at 15 degC)"),
    Parameter("K_S", 10.0, "g COD/m3", "half-saturation coefficient of heterotrophs for substrate"),
    Parameter("K_OH", 0.2, "g O2/m3", "oxygen half-saturation coefficient of heterotrophs"),
    Parameter("K_NO", 0.5, "g N/m3", "nitrate half-saturation coefficient of denitrifying heterotrophs"),
    Parameter("b_H", 0.3, "1/d", "decay coefficient of heterotrophs (at 15 degC)"),
    Parameter("mu_A", 0.5, "1/d", "maximum specific growth rate of autotrophs (at 15 degC)"),
    Parameter("K_NH", 1.0, "g N/m3", "ammonium half-saturation coefficient of autotrophs"),
    Parameter("K_OA", 0.4, "g O2/m3", "oxygen half-saturation coefficient of autotrophs"),
    Parameter("b_A", 0.05, "1/d", "decay coefficient of autotrophs (at 15 degC)"),
    Parameter("eta_g", 0.8, "-", "correction factor of heterotrophic growth under anoxic conditions"),
    Parameter("k_a", 0.05, "m3/(g COD d)", "ammonification rate (at 15 degC)"),
    Parameter("k_h", 3.0, "g COD/(g COD d)", "maximum specific hydrolysis rate (at 15 degC)"),
    Parameter("K_X", 0.1, "g COD/g COD", "half-saturation coefficient for hydrolysis of slowly biodegradable substrate"),
    Parameter("eta_h", 0.8, "-", "correction factor of hydrolysis under anoxic conditions"),
    Parameter("Y_H", 0.67, "g COD/g COD", "heterotrophic yield"),
    Parameter("Y_A", 0.24, "g COD/g N", "autotrophic yield"),
    Parameter("f_P", 0.08, "-", "fraction of biomass decaying into particulate products"),
    Parameter("i_XB", 0.08, "g N/g COD", "nitrogen content of biomass"),
    Parameter("i_XP", 0.06, "g N/g COD", "nitrogen content of particulate products"),
    Parameter("tss_X_I", 0.75, "g SS/g COD", "suspended solids per particulate inert COD"),
    Parameter("tss_X_S", 0.75, "g SS/g COD", "suspended solids per slowly biodegradable COD"),
    Parameter("tss_X_BH", 0.75, "g SS/g COD", "suspended solids per heterotrophic biomass COD"),
    Parameter("tss_X_BA", 0.75, "g SS/g COD", "suspended solids per autotrophic biomass COD"),
    Parameter("tss_X_P", 0.75, "g SS/g COD", "suspended solids per particulate product COD"),
    Parameter("eta_bH", 0.4, "-", "anoxic reduction factor of heterotrophic decay"),
    Parameter("eta_bA", 0.4, "-", "anoxic reduction factor of autotrophic decay"),
)

#: The 6 elements of the clarifier's ``SETTLERPAR``, in order.
SETTLING: tuple[Parameter, ...] = (
    Parameter("v_max", 250.0, "m/d", "maximum practical settling velocity"),
    Parameter("v_0", 474.0, "m/d", "maximum Vesilind settling velocity"),
    Parameter("r_h", 0.000576, "m3/g SS", "settling parameter of the hindered zone"),
    Parameter("r_p", 0.00286, "m3/g SS", "settling parameter of low solids concentrations"),
    Parameter("f_ns", 0.00228, "-", "non-settleable fraction of the feed solids"),
    Parameter("X_t", 3000.0, "g SS/m3", "threshold concentration above which a receiving layer limits settling"),
)

# The range each parameter may take, by kind: (lowest, highest, whether the
# lowest is excluded, whether the highest is excluded, why).
_RATE = (0.0, None, True, False, "a rate constant must be positive (the bioreactor scales it by its logarithm)")
_HALF_SATURATION = (0.0, None, True, False, "a half-saturation constant must be positive")
_FACTOR = (0.0, 1.0, False, False, "a correction factor is a fraction, from 0 to 1")
_YIELD = (0.0, 1.0, True, True, "a yield is a fraction of what is consumed")
_FRACTION = (0.0, 1.0, False, False, "a fraction is from 0 to 1")
_NITROGEN = (0.0, 1.0, False, False, "a nitrogen content is from 0 to 1 g N per g COD")
_TSS = (0.0, None, True, False, "suspended solids per COD must be positive")
_VELOCITY = (0.0, None, True, False, "a settling velocity must be positive")
_SETTLING = (0.0, None, False, False, "a settling parameter must be at least 0")
_RANGES = {
    "mu_H": _RATE, "b_H": _RATE, "mu_A": _RATE, "b_A": _RATE, "k_a": _RATE, "k_h": _RATE,
    "K_S": _HALF_SATURATION, "K_OH": _HALF_SATURATION, "K_NO": _HALF_SATURATION, "K_NH": _HALF_SATURATION,
    "K_OA": _HALF_SATURATION, "K_X": _HALF_SATURATION,
    "eta_g": _FACTOR, "eta_h": _FACTOR, "eta_bH": _FACTOR, "eta_bA": _FACTOR,
    "Y_H": _YIELD, "Y_A": _YIELD, "f_P": _FRACTION, "i_XB": _NITROGEN, "i_XP": _NITROGEN,
    "tss_X_I": _TSS, "tss_X_S": _TSS, "tss_X_BH": _TSS, "tss_X_BA": _TSS, "tss_X_P": _TSS,
    "v_max": _VELOCITY, "v_0": _VELOCITY, "r_h": _SETTLING, "r_p": _SETTLING,
    "f_ns": _FRACTION, "X_t": _SETTLING,
}


def _range_text(low, high, low_open, high_open) -> str:
    if high is None:
        return f"{'above' if low_open else 'at least'} {low:g}"
    return f"in {'(' if low_open else '['}{low:g}, {high:g}{')' if high_open else ']'}"


def _in_range(number: float, low, high, low_open, high_open) -> bool:
    above = number > low if low_open else number >= low
    below = high is None or (number < high if high_open else number <= high)
    return above and below


def kinetic_names() -> tuple[str, ...]:
    return tuple(p.name for p in KINETIC)


def settling_names() -> tuple[str, ...]:
    return tuple(p.name for p in SETTLING)


def _vector(table: tuple[Parameter, ...], kind: str, values: Mapping[str, float]) -> np.ndarray:
    known = {p.name: k for k, p in enumerate(table)}
    vector = np.array([p.default for p in table], dtype=float)
    for name, value in values.items():
        if name not in known:
            raise ValueError(f"unknown {kind} parameter {name!r}; the {kind} parameters are: {', '.join(known)}")
        try:
            number = float(value)
        except (TypeError, ValueError):
            raise ValueError(f"{kind} parameter {name!r} must be a number, not {value!r}") from None
        low, high, low_open, high_open, why = _RANGES[name]
        if not np.isfinite(number) or not _in_range(number, low, high, low_open, high_open):
            raise ValueError(f"{kind} parameter {name!r} must be a finite number "
                             f"{_range_text(low, high, low_open, high_open)} ({why}), not {value!r}")
        vector[known[name]] = number
    return vector


def kinetic(values: Mapping[str, float] | None = None, /, **overrides: float) -> np.ndarray:
    """The 26-element kinetic parameter vector ``PAR1``: the defaults, with the named values replaced.

    >>> print(kinetic(mu_H=3.5)[0])
    3.5
    >>> kinetic(mu_X=1.0)
    Traceback (most recent call last):
    ...
    ValueError: ...mu_X...
    """
    return _vector(KINETIC, "kinetic", {**(values or {}), **overrides})


def settling(values: Mapping[str, float] | None = None, /, **overrides: float) -> np.ndarray:
    """The 6-element settling parameter vector ``SETTLERPAR``: the defaults, with the named values replaced."""
    vector = _vector(SETTLING, "settling", {**(values or {}), **overrides})
    r_h, r_p = vector[2], vector[3]
    # The settling velocity v_0 (exp(-r_h X) - exp(-r_p X)) is positive only
    # where r_p > r_h: otherwise no solids would settle at any concentration.
    if not r_p > r_h:
        raise ValueError(f"settling parameter 'r_p' ({r_p:g} m3/g SS) must be greater than 'r_h' ({r_h:g} m3/g SS): "
                         "the settling velocity v_0 (exp(-r_h X) - exp(-r_p X)) is positive only then, so "
                         "otherwise nothing settles")
    return vector


def table(kind: str = "kinetic", values: Mapping[str, float] | None = None):
    """The parameters of one kind (``"kinetic"`` or ``"settling"``) as a pandas DataFrame.

    Columns: the position in the block's vector, the value (``values`` over
    the defaults), the default, the unit and the meaning; indexed by name.
    """
    import pandas as pd

    params = {"kinetic": KINETIC, "settling": SETTLING}.get(kind)
    if params is None:
        raise ValueError(f"kind must be 'kinetic' or 'settling', not {kind!r}")
    vector = (kinetic if kind == "kinetic" else settling)(values or {})
    return pd.DataFrame(
        {"index": range(len(params)), "value": vector, "default": [p.default for p in params],
         "unit": [p.unit for p in params], "description": [p.description for p in params]},
        index=pd.Index([p.name for p in params], name="name"))


# The two tables as the text and the notebook show them: title, parameters, vector builder.
_TABLES = (("Kinetic parameters (PAR1)", KINETIC, kinetic), ("Settling parameters (SETTLERPAR)", SETTLING, settling))


def describe(kinetic_values: Mapping[str, float] | None = None,
             settling_values: Mapping[str, float] | None = None) -> str:
    """Both parameter tables as text, ready to print."""
    lines = []
    for (title, params, _), values in zip(_TABLES, (kinetic_values or {}, settling_values or {})):
        lines.append(title)
        lines.append(f"{'#':>2}  {'name':<9} {'value':>10}  {'unit':<16} meaning")
        for k, p in enumerate(params):
            value = float(values.get(p.name, p.default))
            lines.append(f"{k:>2}  {p.name:<9} {value:>10.6g}  {p.unit:<16} {p.description}")
        lines.append("")
    return "\n".join(lines).rstrip() + "\n"


class ParameterSheet:
    """Both parameter tables, with the given values over the defaults: ``print`` shows them as
    :func:`describe` writes them, a notebook as HTML tables (values other than the defaults
    highlighted). Made by :func:`sheet`."""

    def __init__(self, kinetic_values: Mapping[str, float] | None = None,
                 settling_values: Mapping[str, float] | None = None) -> None:
        self.kinetic_values = dict(kinetic_values or {})
        self.settling_values = dict(settling_values or {})
        # Checked as a plant would take them: an unknown name or a value out of range is refused here.
        self._vectors = (kinetic(self.kinetic_values), settling(self.settling_values))

    def __str__(self) -> str:
        return describe(self.kinetic_values, self.settling_values)

    def __repr__(self) -> str:
        changed = len(self.kinetic_values) + len(self.settling_values)
        return (f"<ParameterSheet: {len(KINETIC)} kinetic and {len(SETTLING)} settling parameters, "
                f"{changed} given>")

    def _repr_html_(self) -> str:
        from . import _html

        parts = []
        for (title, params, _), vector in zip(_TABLES, self._vectors):
            rows = [(k, p.name, _html.number(v), _html.number(p.default), p.unit, p.description)
                    for k, (p, v) in enumerate(zip(params, vector))]
            parts.append(_html.section(title, _html.table(
                ["#", "name", "value", "default", "unit", "meaning"], rows,
                numeric=[True, False, True, True, False, False],
                changed=[float(v) != p.default for p, v in zip(params, vector)]), open=True))
        return _html.block("Model parameters", *parts)


def sheet(kinetic_values: Mapping[str, float] | None = None,
          settling_values: Mapping[str, float] | None = None) -> ParameterSheet:
    """Both parameter tables (names, values, defaults, units, meanings) for ``print`` or a notebook.

    >>> sheet({"mu_H": 3.5})          # in a notebook: two tables, mu_H highlighted
    <ParameterSheet: 26 kinetic and 6 settling parameters, 1 given>
    """
    return ParameterSheet(kinetic_values, settling_values)
