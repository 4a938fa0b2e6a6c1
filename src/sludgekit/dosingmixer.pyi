from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["outputs", "DosingMixer", "Block"]

def outputs(
    u: npt.ArrayLike, CARBONSOURCECONC: SupportsFloat | SupportsIndex
) -> npt.NDArray[np.float64]:
    """Dose the stream u[1:22] with the carbon flow u[0] at CARBONSOURCECONC g COD/m3."""

class DosingMixer:
    CARBONSOURCECONC: float
    def __init__(self, CARBONSOURCECONC: npt.ArrayLike) -> None: ...
    def outputs(self, u: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def compute(self, u: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

Block = DosingMixer
