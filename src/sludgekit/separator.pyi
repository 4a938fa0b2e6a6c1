from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["outputs", "Separator", "Block"]

_Float = SupportsFloat | SupportsIndex
_Vector = npt.NDArray[np.float64]

def outputs(u: npt.ArrayLike, PAR1: npt.ArrayLike, f_cap: _Float, TSS_u: _Float) -> _Vector:
    """The overflow (21) then the thickened underflow (21) of the stream u."""

class Separator:
    PAR1: _Vector
    f_cap: float
    TSS_u: float
    def __init__(self, PAR1: npt.ArrayLike, f_cap: npt.ArrayLike, TSS_u: npt.ArrayLike) -> None: ...
    def outputs(self, u: npt.ArrayLike) -> _Vector: ...
    def compute(self, u: npt.ArrayLike) -> _Vector: ...

Block = Separator
