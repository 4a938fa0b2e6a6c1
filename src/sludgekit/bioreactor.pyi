from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["init", "outputs", "rhs", "Bioreactor", "Block"]

_Float = SupportsFloat | SupportsIndex
_Vector = npt.NDArray[np.float64]

def init(XINIT: npt.ArrayLike) -> _Vector:
    """A new copy of the 21-element initial reactor state."""

def outputs(
    x: npt.ArrayLike,
    u: npt.ArrayLike,
    PAR1: npt.ArrayLike,
    VOL1: _Float,
    SOSAT1: _Float,
    TEMPMODEL: _Float = 0.0,
    ACTIVATE: _Float = 1.0,
) -> _Vector:
    """The outlet stream of a reactor in state x fed by u (22 elements)."""

def rhs(
    x: npt.ArrayLike,
    u: npt.ArrayLike,
    PAR1: npt.ArrayLike,
    VOL1: _Float,
    SOSAT1: _Float,
    TEMPMODEL: _Float = 0.0,
    ACTIVATE: _Float = 1.0,
    DECAY: _Float = 1.0,
) -> _Vector:
    """dx/dt of the 21-element reactor state."""

class Bioreactor:
    PAR1: _Vector
    VOL1: float
    SOSAT1: float
    TEMPMODEL: float
    ACTIVATE: float
    DECAY: float
    x: _Vector
    def __init__(
        self,
        XINIT1: npt.ArrayLike,
        PAR1: npt.ArrayLike,
        VOL1: npt.ArrayLike,
        SOSAT1: npt.ArrayLike,
        TEMPMODEL: npt.ArrayLike,
        ACTIVATE: npt.ArrayLike,
        DECAY: npt.ArrayLike,
    ) -> None: ...
    def initialize(self, XINIT1: npt.ArrayLike | None = None) -> _Vector: ...
    def outputs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def rhs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def derivatives(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...

Block = Bioreactor
