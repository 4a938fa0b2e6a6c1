import numpy as np
import numpy.typing as npt

__all__ = ["outputs", "Combiner", "Block"]

def outputs(u: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Mix the two streams u[0:21] and u[21:42] into one stream of 21 elements."""

class Combiner:
    def __init__(self) -> None: ...
    def outputs(self, u: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def compute(self, u: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

Block = Combiner
