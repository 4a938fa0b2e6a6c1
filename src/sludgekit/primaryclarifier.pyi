from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["init", "outputs", "rhs", "PrimaryClarifier", "Block"]

_Float = SupportsFloat | SupportsIndex
_Vector = npt.NDArray[np.float64]

def init(XINIT: npt.ArrayLike) -> _Vector:
    """A new copy of the 21-element initial tank state."""

def outputs(
    x: npt.ArrayLike,
    u: npt.ArrayLike,
    PAR1: npt.ArrayLike,
    V: _Float,
    f_corr: _Float = 0.65,
    f_X: _Float = 0.85,
    f_PS: _Float = 0.007,
) -> _Vector:
    """The overflow (21) then the underflow (21) of the tank x fed by u."""

def rhs(x: npt.ArrayLike, u: npt.ArrayLike, V: _Float) -> _Vector:
    """dx/dt of the tank concentrations x of volume V fed by u."""

class PrimaryClarifier:
    PAR1: _Vector
    V: float
    f_corr: float
    f_X: float
    f_PS: float
    x: _Vector
    def __init__(
        self,
        XINIT: npt.ArrayLike,
        PAR1: npt.ArrayLike,
        V: npt.ArrayLike,
        f_corr: npt.ArrayLike,
        f_X: npt.ArrayLike,
        f_PS: npt.ArrayLike,
    ) -> None: ...
    def initialize(self, XINIT: npt.ArrayLike | None = None) -> _Vector: ...
    def outputs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def rhs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def derivatives(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...

Block = PrimaryClarifier
