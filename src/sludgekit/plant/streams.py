"""The stream vector's components, their units and small helpers."""

from __future__ import annotations

import numpy as np

from .. import STREAM_COMPONENTS

__all__ = ["COMPONENTS", "UNITS", "INDEX", "stream", "composites", "suspended_solids"]

COMPONENTS: tuple[str, ...] = STREAM_COMPONENTS
N = len(COMPONENTS)
INDEX = {name: k for k, name in enumerate(COMPONENTS)}
Q, TEMP, TSS = INDEX["Q"], INDEX["TEMP"], INDEX["TSS"]

#: The unit of every stream component.
UNITS: dict[str, str] = {
    "S_I": "g COD/m3", "S_S": "g COD/m3", "X_I": "g COD/m3", "X_S": "g COD/m3",
    "X_BH": "g COD/m3", "X_BA": "g COD/m3", "X_P": "g COD/m3", "S_O": "g O2/m3",
    "S_NO": "g N/m3", "S_NH": "g N/m3", "S_ND": "g N/m3", "X_ND": "g N/m3",
    "S_ALK": "mol/m3", "TSS": "g SS/m3", "Q": "m3/d", "TEMP": "degC",
    "D1": "-", "D2": "-", "D3": "-", "D4": "-", "D5": "-",
}

# The settler keeps 20 slots per layer: the stream vector without Q.
LAYERS, SLOTS = 10, 20
SLOT_NAMES: tuple[str, ...] = tuple(c for c in COMPONENTS if c != "Q")


def stream(**values: float) -> np.ndarray:
    """A stream vector from named components; the others are zero."""
    s = np.zeros(N)
    for name, value in values.items():
        if name not in INDEX:
            raise ValueError(f"unknown stream component {name!r}; the components are {', '.join(COMPONENTS)}")
        s[INDEX[name]] = value
    return s


#: Five-day BOD per biodegradable COD in the effluent: the share of the biodegradable COD that
#: the BOD5 test exerts in five days, as the plant's evaluation takes it for a treated effluent.
EFFLUENT_BOD5 = 0.25

# The particulate COD components and the kinetic parameters that turn each into suspended solids.
_SOLIDS = (("X_I", "tss_X_I"), ("X_S", "tss_X_S"), ("X_BH", "tss_X_BH"), ("X_BA", "tss_X_BA"), ("X_P", "tss_X_P"))


def composites(values: np.ndarray, kinetic: dict[str, float], bod5: float = EFFLUENT_BOD5) -> dict[str, np.ndarray]:
    """COD, BOD5, TKN and Ntot (g/m3) of stream vectors (rows), with the kinetic parameters f_P, i_XB, i_XP.

    - COD = S_S + S_I + X_S + X_I + X_BH + X_BA + X_P;
    - BOD5 = ``bod5`` (S_S + X_S + (1 - f_P)(X_BH + X_BA)): the biodegradable COD, of the biomass the
      part that does not decay into inert products, times the share the test exerts in five days;
    - TKN = S_NH + S_ND + X_ND + i_XB (X_BH + X_BA) + i_XP (X_P + X_I), Ntot = TKN + S_NO;

    and the streams' own S_NH, S_NO and TSS.
    """
    e = np.atleast_2d(values)
    c = {name: e[:, INDEX[name]] for name in ("S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P",
                                               "S_NO", "S_NH", "S_ND", "X_ND", "TSS")}
    f_p, i_xb, i_xp = kinetic["f_P"], kinetic["i_XB"], kinetic["i_XP"]
    biomass = c["X_BH"] + c["X_BA"]
    cod = c["S_S"] + c["S_I"] + c["X_S"] + c["X_I"] + biomass + c["X_P"]
    bod = bod5 * (c["S_S"] + c["X_S"] + (1.0 - f_p) * biomass)
    tkn = c["S_NH"] + c["S_ND"] + c["X_ND"] + i_xb * biomass + i_xp * (c["X_P"] + c["X_I"])
    return {"COD": cod, "BOD5": bod, "TKN": tkn, "Ntot": tkn + c["S_NO"], "S_NH": c["S_NH"],
            "S_NO": c["S_NO"], "TSS": c["TSS"]}


def suspended_solids(values: np.ndarray, kinetic: dict[str, float]) -> np.ndarray:
    """The suspended solids (g SS/m3) of stream vectors (rows) as the bioreactor forms them from their
    particulate COD: tss_X_I X_I + tss_X_S X_S + tss_X_BH X_BH + tss_X_BA X_BA + tss_X_P X_P, summed in
    that order (0.75 g SS/g COD each by default)."""
    e = np.atleast_2d(values)
    total = np.zeros(len(e))
    for name, factor in _SOLIDS:
        total = total + kinetic[factor] * e[:, INDEX[name]]
    return total
