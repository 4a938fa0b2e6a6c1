"""The stream vector's components, their units and small helpers."""

from __future__ import annotations

import numpy as np

from .. import STREAM_COMPONENTS

__all__ = ["COMPONENTS", "UNITS", "INDEX", "stream"]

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
