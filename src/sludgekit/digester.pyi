from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["init", "outputs", "rhs", "Digester", "Block"]

_Float = SupportsFloat | SupportsIndex
_Vector = npt.NDArray[np.float64]

def init(XINIT: npt.ArrayLike) -> _Vector:
    """A new copy of the 29-element initial digester state."""

def outputs(x: npt.ArrayLike, u: npt.ArrayLike, PAR: npt.ArrayLike) -> _Vector:
    """The 33-element outflow stream, then pH, S_H, the ions, partial pressures and gas flows (50 elements)."""

def rhs(x: npt.ArrayLike, u: npt.ArrayLike, PAR: npt.ArrayLike, V_liq: _Float, V_gas: _Float) -> _Vector:
    """dx/dt of the 29-element digester state fed by the 33-element ADM1 stream u."""

class Digester:
    PAR: _Vector
    V_liq: float
    V_gas: float
    x: _Vector
    def __init__(
        self,
        XINIT: npt.ArrayLike,
        PAR: npt.ArrayLike,
        V_liq: npt.ArrayLike,
        V_gas: npt.ArrayLike,
    ) -> None: ...
    def initialize(self, XINIT: npt.ArrayLike | None = None) -> _Vector: ...
    def outputs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def rhs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def derivatives(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...

Block = Digester
