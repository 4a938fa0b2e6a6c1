from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["init", "outputs", "rhs", "step", "FlowLag", "Block"]

_Float = SupportsFloat | SupportsIndex
_Vector = npt.NDArray[np.float64]

def init(XINIT: npt.ArrayLike) -> _Vector:
    """A new copy of the 21-element initial state (load form)."""

def outputs(x: npt.ArrayLike, u: npt.ArrayLike, PAR1: npt.ArrayLike) -> _Vector:
    """The delayed stream: loads of state x divided by its flow."""

def rhs(x: npt.ArrayLike, u: npt.ArrayLike, T: _Float) -> _Vector:
    """dx/dt of the lag with time constant T towards the input stream u."""

def step(
    x: npt.ArrayLike, u: npt.ArrayLike, PAR1: npt.ArrayLike, T: _Float, dt: _Float
) -> tuple[_Vector, _Vector]:
    """One explicit Euler step of length dt: (new state, its outputs)."""

class FlowLag:
    PAR1: _Vector
    T: float
    x: _Vector
    def __init__(self, XINIT: npt.ArrayLike, PAR1: npt.ArrayLike, T: npt.ArrayLike) -> None: ...
    def initialize(self, XINIT: npt.ArrayLike | None = None) -> _Vector: ...
    def outputs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def rhs(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def derivatives(self, u: npt.ArrayLike, x: npt.ArrayLike | None = None) -> _Vector: ...
    def step(self, u: npt.ArrayLike, dt: _Float) -> _Vector: ...

Block = FlowLag
