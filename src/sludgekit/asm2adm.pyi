import numpy as np
import numpy.typing as npt

__all__ = ["outputs", "AsmToAdm", "Block"]

_Vector = npt.NDArray[np.float64]

def outputs(u: npt.ArrayLike, IPAR: npt.ArrayLike) -> _Vector:
    """The 33-element ADM1 stream of the ASM1 stream u."""

class AsmToAdm:
    IPAR: _Vector
    def __init__(self, IPAR: npt.ArrayLike) -> None: ...
    def outputs(self, u: npt.ArrayLike) -> _Vector: ...
    def compute(self, u: npt.ArrayLike) -> _Vector: ...

Block = AsmToAdm
