"""Defaults of the sludge-line blocks: primary clarifier, thickener,
dewatering unit, reject-water storage tank and the ASM1/ADM1 interfaces.

The interfaces take their parameters as one bare vector ``IPAR`` (the
order of :data:`INTERFACE_PARAMETERS`); :func:`interface_parameters` builds
it from names::

    >>> from sludgekit.plant import sludgeline
    >>> ipar = sludgeline.interface_parameters(f_P=0.1)
    >>> list(sludgeline.INTERFACE_PARAMETERS)[:3], [float(v) for v in ipar[:3]]
    (['f_P', 'frlixs', 'frlibac'], [0.1, 0.7, 0.4])

The nitrogen contents are in kmol N per kg COD (ADM1 units): i_XP equals
N_I and i_XB equals N_bac, so the interfaces need no nitrogen correction
for particulate inerts and biomass.
"""

from __future__ import annotations

from typing import Mapping

import numpy as np

__all__ = ["INTERFACE_PARAMETERS", "PRIMARY_CLARIFIER", "THICKENER", "DEWATERING", "STORAGE_TANK",
           "interface_parameters"]

#: The interface parameter vector ``IPAR``, in kernel order.
INTERFACE_PARAMETERS: Mapping[str, float] = {
    "f_P": 0.08,              # fraction of biomass that becomes inert on conversion
    "frlixs": 0.7,            # lipid fraction of the nitrogen-free part of X_S
    "frlibac": 0.4,           # lipid fraction of the nitrogen-free part of biomass
    "i_XB": 0.08 / 14,        # kmol N/kg COD, ASM1 biomass
    "i_XP": 0.06 / 14,        # kmol N/kg COD, ASM1 X_I and X_P
    "N_aa": 0.007,            # kmol N/kg COD, amino acids and proteins
    "N_I": 0.06 / 14,         # kmol N/kg COD, ADM1 inerts
    "N_xc": 0.0376 / 14,      # kmol N/kg COD, composites
    "N_bac": 0.08 / 14,       # kmol N/kg COD, ADM1 biomass
    "cod_no3": 2.86,          # g COD/g N, nitrate reduced to N2
}

#: Primary clarifier: volume (m3), removal correction factor, particulate
#: COD fraction of the influent and underflow share of the inflow.
PRIMARY_CLARIFIER: Mapping[str, float] = {"V": 900.0, "f_corr": 0.65, "f_X": 0.85, "f_PS": 0.007}

#: Thickener (fed with the waste activated sludge): solids capture and
#: underflow solids (g SS/m3, 7 %).
THICKENER: Mapping[str, float] = {"f_cap": 0.98, "TSS_u": 70000.0}

#: Dewatering unit (fed with the digested sludge): solids capture and
#: underflow solids (g SS/m3, 28 %).
DEWATERING: Mapping[str, float] = {"f_cap": 0.98, "TSS_u": 280000.0}

#: Reject-water storage tank: the largest and smallest liquid volumes (m3).
STORAGE_TANK: Mapping[str, float] = {"V_max": 160.0, "V_min": 1.0}


def interface_parameters(**values: float) -> np.ndarray:
    """The 10-element ``IPAR`` vector: the defaults with ``values`` replaced by name."""
    unknown = sorted(set(values) - set(INTERFACE_PARAMETERS))
    if unknown:
        raise TypeError(f"no interface parameter named {', '.join(unknown)}")
    return np.array([float(values.get(name, default)) for name, default in INTERFACE_PARAMETERS.items()])
