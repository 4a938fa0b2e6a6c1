from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["init", "outputs", "rhs", "Clarifier", "Block"]

_Float = SupportsFloat | SupportsIndex
_Vector = npt.NDArray[np.float64]

def init(SETTLERINIT: npt.ArrayLike) -> _Vector:
    """A new copy of the 200-element initial settler state."""

def outputs(x: npt.ArrayLike, u: npt.ArrayLike, TEMPMODEL: _Float = 0.0) -> _Vector:
    """The 10 layers (20 components each, top first) and the effluent, recycle and waste flows."""

def rhs(
    x: npt.ArrayLike,
    u: npt.ArrayLike,
    SETTLERPAR: npt.ArrayLike,
    DIM: npt.ArrayLike,
    LAYER: npt.ArrayLike,
    PAR1: npt.ArrayLike,
    TEMPMODEL: _Float = 0.0,
    DECAY: _Float = 1.0,
    SETTLER: _Float = 1.0,
) -> _Vector:
    """dx/dt of the 200-element settler state fed by u (23 elements)."""

class Clarifier:
    SETTLERPAR: _Vector
    DIM: _Vector
    LAYER: _Vector
    PAR1: _Vector
    TEMPMODEL: float
    DECAY: float
    SETTLER: float
    x: _Vector
    def __init__(
        self,
        SETTLERINIT: npt.ArrayLike,
        SETTLERPAR: npt.ArrayLike,
        DIM: npt.ArrayLike,
        LAYER: npt.ArrayLike,
        PAR1: npt.ArrayLike,
        TEMPMODEL: npt.ArrayLike,
        DECAY: npt.ArrayLike,
        SETTLER: npt.ArrayLike,
    ) -> None: ...
    def initialize(self, SETTLERINIT: npt.ArrayLike | None = None) -> _Vector: ...
    def outputs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def rhs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def derivatives(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...

Block = Clarifier
