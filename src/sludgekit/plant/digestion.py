"""The anaerobic digester (ADM1): names, parameters, the reference feed and start.

The digester block (:mod:`sludgekit.digester`) takes bare vectors: the
29-element state (``ADM1_STATES``), the 33-element ADM1 feed stream
(``ADM1_STREAM``) and the parameter vector ``PAR`` (``DIGESTER_PARAMETERS``,
in the kernel's order); it returns 50 outputs (``DIGESTER_OUTPUTS``)::

    >>> from sludgekit import digester
    >>> from sludgekit.plant import digestion as ad
    >>> par = ad.parameters()                        # the defaults, as a vector
    >>> dx = digester.rhs(ad.DIGESTED_START, ad.REFERENCE_FEED, par, ad.V_LIQ, ad.V_GAS)
    >>> y = digester.outputs(ad.DIGESTED_START, ad.REFERENCE_FEED, par)
    >>> len(ad.ADM1_STATES), len(dx), len(ad.ADM1_STREAM), len(y)
    (29, 29, 33, 50)
    >>> bool(6.5 < y[ad.DIGESTER_OUTPUTS.index("pH")] < 8.0)       # the pH of the digested start
    True

Units are ADM1's: kg COD/m3, kmol C/m3 (S_IC), kmol N/m3 (S_IN), kmol/m3
(S_cat, S_an, S_H), bar, m3/d, days. The kinetic parameters hold at the
operating temperature (35 degC); the equilibrium and Henry constants and the
water vapour pressure are given at T_base (25 degC) with their reaction
enthalpies, and the block corrects them to T_op (van 't Hoff).
"""

from __future__ import annotations

from typing import Mapping

import numpy as np

__all__ = ["ADM1_STATES", "ADM1_STREAM", "DIGESTER_OUTPUTS", "DIGESTER_PARAMETERS", "REFERENCE_FEED",
           "DIGESTED_START", "V_LIQ", "V_GAS", "parameters", "checked_parameters", "cod", "nitrogen", "carbon"]

_LIQUID = (
    "S_su", "S_aa", "S_fa", "S_va", "S_bu", "S_pro", "S_ac", "S_h2", "S_ch4", "S_IC", "S_IN", "S_I",
    "X_xc", "X_ch", "X_pr", "X_li", "X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac", "X_h2", "X_I",
    "S_cat", "S_an",
)

#: The 29 digester states: the 26 liquid components, then the head space.
ADM1_STATES: tuple[str, ...] = (*_LIQUID, "S_gas_h2", "S_gas_ch4", "S_gas_co2")

#: The 33 elements of an ADM1 stream.
ADM1_STREAM: tuple[str, ...] = (*_LIQUID, "Q", "TEMP", "D1", "D2", "D3", "D4", "D5")

#: The 50 digester outputs: the outflow stream, then the acid-base and gas quantities.
DIGESTER_OUTPUTS: tuple[str, ...] = (
    *ADM1_STREAM, "pH", "S_H", "S_va_ion", "S_bu_ion", "S_pro_ion", "S_ac_ion", "S_hco3_ion", "S_nh3",
    "S_co2", "S_nh4_ion", "p_gas_h2", "p_gas_ch4", "p_gas_co2", "P_gas", "q_gas", "q_gas_atm", "methane",
)

#: Liquid and head-space volumes (m3).
V_LIQ = 3400.0
V_GAS = 300.0

#: The digester parameters in the kernel's order, with their default values.
DIGESTER_PARAMETERS: dict[str, float] = {
    # stoichiometry: fractions, nitrogen (kmol N/kg COD) and carbon (kmol C/kg COD) contents, yields
    "f_sI_xc": 0.1, "f_xI_xc": 0.2, "f_ch_xc": 0.2, "f_pr_xc": 0.2, "f_li_xc": 0.3,
    "N_xc": 0.0376 / 14, "N_I": 0.06 / 14, "N_aa": 0.007, "N_bac": 0.08 / 14,
    "C_xc": 0.02786, "C_sI": 0.03, "C_ch": 0.0313, "C_pr": 0.03, "C_li": 0.022, "C_xI": 0.03,
    "C_su": 0.0313, "C_aa": 0.03, "C_fa": 0.0217, "C_va": 0.024, "C_bu": 0.025, "C_pro": 0.0268,
    "C_ac": 0.0313, "C_bac": 0.0313, "C_ch4": 0.0156,
    "f_fa_li": 0.95, "f_h2_su": 0.19, "f_bu_su": 0.13, "f_pro_su": 0.27, "f_ac_su": 0.41,
    "f_h2_aa": 0.06, "f_va_aa": 0.23, "f_bu_aa": 0.26, "f_pro_aa": 0.05, "f_ac_aa": 0.40,
    "Y_su": 0.10, "Y_aa": 0.08, "Y_fa": 0.06, "Y_c4": 0.06, "Y_pro": 0.04, "Y_ac": 0.05, "Y_h2": 0.06,
    # biochemistry (1/d, kg COD/m3, kmol N/m3, pH units), at the operating temperature
    "k_dis": 0.5, "k_hyd_ch": 10.0, "k_hyd_pr": 10.0, "k_hyd_li": 10.0, "K_S_IN": 1e-4,
    "k_m_su": 30.0, "K_S_su": 0.5, "pH_UL_aa": 5.5, "pH_LL_aa": 4.0, "k_m_aa": 50.0, "K_S_aa": 0.3,
    "k_m_fa": 6.0, "K_S_fa": 0.4, "K_I_h2_fa": 5e-6, "k_m_c4": 20.0, "K_S_c4": 0.2, "K_I_h2_c4": 1e-5,
    "k_m_pro": 13.0, "K_S_pro": 0.1, "K_I_h2_pro": 3.5e-6,
    "k_m_ac": 8.0, "K_S_ac": 0.15, "K_I_nh3": 0.0018, "pH_UL_ac": 7.0, "pH_LL_ac": 6.0,
    "k_m_h2": 35.0, "K_S_h2": 7e-6, "pH_UL_h2": 6.0, "pH_LL_h2": 5.0,
    "k_dec_Xsu": 0.02, "k_dec_Xaa": 0.02, "k_dec_Xfa": 0.02, "k_dec_Xc4": 0.02, "k_dec_Xpro": 0.02,
    "k_dec_Xac": 0.02, "k_dec_Xh2": 0.02, "eps": 1e-6,
    # physico-chemistry: R (bar m3/(kmol K)), temperatures (K), pressures (bar)
    "R": 0.083145, "T_base": 298.15, "T_op": 308.15, "P_atm": 1.013,
    # equilibrium constants (kmol/m3; K_w (kmol/m3)^2), Henry constants (kmol/(m3 bar)) and the water
    # vapour pressure (bar) at T_base
    "K_w": 1e-14, "K_a_va": 10.0 ** -4.86, "K_a_bu": 10.0 ** -4.82, "K_a_pro": 10.0 ** -4.88,
    "K_a_ac": 10.0 ** -4.76, "K_a_co2": 10.0 ** -6.35, "K_a_IN": 10.0 ** -9.25,
    "K_H_co2": 0.035, "K_H_ch4": 0.0014, "K_H_h2": 7.8e-4, "p_gas_h2o": 0.0313,
    # reaction enthalpies (J/mol) and the vapour pressure's temperature coefficient (K)
    "DH_K_w": 55900.0, "DH_K_a_co2": 7646.0, "DH_K_a_IN": 51965.0, "DH_K_H_co2": -19410.0,
    "DH_K_H_ch4": -14240.0, "DH_K_H_h2": -4180.0, "T_h2o": 5290.0,
    # gas transfer (1/d) and the gas pipe's conductance (m3/(d bar))
    "k_L_a": 200.0, "k_p": 5e4,
}


def parameters(values: Mapping[str, float] | None = None, /, **changes: float) -> np.ndarray:
    """The digester parameter vector: the defaults, with the named values changed."""
    merged = dict(DIGESTER_PARAMETERS)
    for name, value in {**(values or {}), **changes}.items():
        if name not in merged:
            raise KeyError(f"no digester parameter named {name!r}")
        merged[name] = float(value)
    return np.array(list(merged.values()), dtype=np.float64)


def checked_parameters(values) -> dict[str, float]:
    """Every digester parameter by name: the defaults with ``values`` (a table of names and numbers)
    in their place, each a finite number; the temperatures in kelvin of liquid water. ValueError
    names what is wrong."""
    from .config import _number

    if not isinstance(values, Mapping):
        raise ValueError(f"digestion must be a table of digester parameter names and values, not {values!r}")
    merged = dict(DIGESTER_PARAMETERS)
    for name, value in values.items():
        if name not in merged:
            raise ValueError(f"unknown digester parameter {name!r}; the digester parameters are: "
                             f"{', '.join(merged)}")
        number = _number(f"digester parameter {name!r}", value)
        if name in ("T_op", "T_base") and not 273.15 < number < 373.15:
            raise ValueError(f"digester parameter {name!r} is a temperature in kelvin of liquid water, "
                             f"between 273.15 and 373.15, not {value!r}")
        merged[name] = number
    return merged


def _vector(names: tuple[str, ...], values: Mapping[str, float]) -> np.ndarray:
    v = np.zeros(len(names))
    for name, value in values.items():
        v[names.index(name)] = value
    return v


_FEED = {
    "S_aa": 0.04388, "S_IC": 0.0079326, "S_IN": 0.0019721, "S_I": 0.028067,
    "X_ch": 3.7236, "X_pr": 15.9235, "X_li": 8.047, "X_I": 17.0106, "S_an": 0.0052101,
}

#: The constant reference feed (mixed primary and thickened secondary sludge as ADM1 states),
#: 178.4674 m3/d at 14.8581 degC.
REFERENCE_FEED: np.ndarray = _vector(ADM1_STREAM, {**_FEED, "Q": 178.4674, "TEMP": 14.8581})

#: A generic digested state that reaches the healthy (methanogenic) steady state under the
#: reference feed: some of every biomass, little substrate, an empty head space.
DIGESTED_START: np.ndarray = _vector(ADM1_STATES, {
    **{name: 0.5 for name in ("X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac", "X_h2")},
    **{name: 0.05 for name in ("X_xc", "X_ch", "X_pr", "X_li")},
    **{name: 0.01 for name in ("S_fa", "S_va", "S_bu", "S_pro", "S_ac")},
    "S_h2": 1e-7, "S_IC": 0.05, "S_IN": 0.05,
    **{name: _FEED.get(name, 0.0) for name in ("S_su", "S_aa", "S_ch4", "S_I", "X_I", "S_cat", "S_an")},
})

REFERENCE_FEED.flags.writeable = False
DIGESTED_START.flags.writeable = False

_I = {name: i for i, name in enumerate(_LIQUID)}
_BIOMASS = ("X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac", "X_h2")
_COD = tuple(n for n in _LIQUID if n not in ("S_IC", "S_IN", "S_cat", "S_an"))


def _par(par) -> Mapping[str, float]:
    if par is None:
        return DIGESTER_PARAMETERS
    if isinstance(par, Mapping):
        return {**DIGESTER_PARAMETERS, **par}
    return dict(zip(DIGESTER_PARAMETERS, np.asarray(par, dtype=np.float64)))


def _liquid(x) -> np.ndarray:
    x = np.asarray(x, dtype=np.float64)
    if x.shape[-1] not in (len(_LIQUID), len(ADM1_STATES), len(ADM1_STREAM)):
        raise ValueError(f"a digester state or ADM1 stream has 26, 29 or 33 elements, not {x.shape[-1]}")
    return x[..., :len(_LIQUID)]


def cod(x) -> np.ndarray | float:
    """COD (kg COD/m3) of the liquid components of a state or stream (the head space not counted)."""
    v = _liquid(x)
    return sum(v[..., _I[n]] for n in _COD)


def nitrogen(x, par=None) -> np.ndarray | float:
    """Total nitrogen (kmol N/m3) of the liquid components of a state or stream."""
    v, p = _liquid(x), _par(par)
    s = lambda n: v[..., _I[n]]  # noqa: E731
    return (s("S_IN") + p["N_aa"] * (s("S_aa") + s("X_pr")) + p["N_I"] * (s("S_I") + s("X_I"))
            + p["N_xc"] * s("X_xc") + p["N_bac"] * sum(s(n) for n in _BIOMASS))


def carbon(x, par=None) -> np.ndarray | float:
    """Total carbon (kmol C/m3) of the liquid components of a state or stream."""
    v, p = _liquid(x), _par(par)
    s = lambda n: v[..., _I[n]]  # noqa: E731
    pairs = (("S_su", "C_su"), ("S_aa", "C_aa"), ("S_fa", "C_fa"), ("S_va", "C_va"), ("S_bu", "C_bu"),
             ("S_pro", "C_pro"), ("S_ac", "C_ac"), ("S_ch4", "C_ch4"), ("S_I", "C_sI"), ("X_xc", "C_xc"),
             ("X_ch", "C_ch"), ("X_pr", "C_pr"), ("X_li", "C_li"), ("X_I", "C_xI"))
    return (s("S_IC") + sum(p[c] * s(n) for n, c in pairs) + p["C_bac"] * sum(s(n) for n in _BIOMASS))
