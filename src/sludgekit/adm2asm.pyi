import numpy as np
import numpy.typing as npt

__all__ = ["outputs", "AdmToAsm", "Block"]

_Vector = npt.NDArray[np.float64]

def outputs(u: npt.ArrayLike, PAR1: npt.ArrayLike, IPAR: npt.ArrayLike) -> _Vector:
    """The 21-element ASM1 stream of the ADM1 stream u."""

class AdmToAsm:
    PAR1: _Vector
    IPAR: _Vector
    def __init__(self, PAR1: npt.ArrayLike, IPAR: npt.ArrayLike) -> None: ...
    def outputs(self, u: npt.ArrayLike) -> _Vector: ...
    def compute(self, u: npt.ArrayLike) -> _Vector: ...

Block = AdmToAsm
