"""The compiled engine against the Python plant at one state, bit for bit."""

import numpy as np


def bits(a):
    return np.ascontiguousarray(a, dtype=float).view(np.int64)


def assert_engine_is_the_plant(engine, plant, influent, t, y, mask, differences, floor, layout):
    """The engine's rhs (whole and evolving), forward-difference Jacobian and signals at (t, y) are the
    Python plant's to the last bit."""
    a = plant.rhs(t, y, influent)
    b = np.empty_like(a)
    engine.full_rhs(t, y, b)
    assert np.array_equal(bits(a), bits(b)), f"rhs at t = {t}"
    z = y[mask]
    zp = np.empty(len(z))
    engine.rhs(t, z, zp)
    assert np.array_equal(bits(zp), bits(a[mask]))
    full = y.copy()

    def python_rhs(moved):
        full[mask] = moved
        return plant.rhs(t, full, influent)[mask]

    expected = np.empty(differences.pattern.nnz)
    differences.forward(python_rhs, z, zp, expected, floor)
    got = np.empty_like(expected)
    engine.jacobian(t, z, zp, got)
    assert np.array_equal(bits(expected), bits(got)), f"Jacobian at t = {t}"
    out = np.empty(layout.size)
    engine.signals(t, y, out)
    native, python = layout.as_dict(out), plant.signals(t, y, influent)
    assert native.keys() == python.keys()
    for key in python:
        assert np.array_equal(bits(native[key]), bits(python[key])), f"{key} at t = {t}"
