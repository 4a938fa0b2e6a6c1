"""The Jacobian entries a plant's rhs shows when its states move one at a time."""

import numpy as np


def observed_pattern(p, t, y, inflow=None):
    """Rows whose rhs changes bit-wise when one state moves, up and down, by a small and a large step."""
    f0 = p.rhs(t, y, inflow)
    seen = np.zeros((p.size, p.size), dtype=bool)
    for j in range(p.size):
        for step in (1e-6, 1e-2):
            for sign in (1.0, -1.0):
                z = y.copy()
                z[j] += sign * step * max(1.0, abs(y[j]))
                seen[:, j] |= p.rhs(t, z, inflow) != f0
    return seen
