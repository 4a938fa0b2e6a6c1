from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["init", "outputs", "rhs", "StorageTank", "Block"]

_Float = SupportsFloat | SupportsIndex
_Vector = npt.NDArray[np.float64]

def init(XINIT: npt.ArrayLike) -> _Vector:
    """A new copy of the 21-element initial state (x[14] = the liquid volume)."""

def outputs(x: npt.ArrayLike, u: npt.ArrayLike, PAR1: npt.ArrayLike, V_max: _Float, V_min: _Float) -> _Vector:
    """The returned stream: the outflow, with the bypassed excess when full."""

def rhs(x: npt.ArrayLike, u: npt.ArrayLike, V_max: _Float, V_min: _Float) -> _Vector:
    """dx/dt of the tank fed by u (the inflow, then the set outflow u[21])."""

class StorageTank:
    PAR1: _Vector
    V_max: float
    V_min: float
    x: _Vector
    def __init__(
        self, XINIT: npt.ArrayLike, PAR1: npt.ArrayLike, V_max: npt.ArrayLike, V_min: npt.ArrayLike
    ) -> None: ...
    def initialize(self, XINIT: npt.ArrayLike | None = None) -> _Vector: ...
    def outputs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def rhs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def derivatives(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...

Block = StorageTank
