"""One state z with dz/dt = rate(z), as the native solver loop takes a plant of Python callables."""

import numpy as np

from sludgekit import _engine


def scalar_system(rate, calls=None):
    """dz/dt = rate(z) for one state z; its signals are (z, z^2). As integrate's Python plant."""

    def rhs(t, z, zp):
        if calls is not None:
            calls.append(t)
        zp[0] = rate(float(z[0]))

    def jacobian(t, z, zp, values):
        h = 1e-7 * max(1.0, abs(float(z[0])))
        values[0] = (rate(float(z[0]) + h) - float(zp[0])) / h

    def signals(t, y, out):
        out[0], out[1] = y[0], y[0] * y[0]

    return (rhs, jacobian, signals, np.array([1.0]), np.array([0], dtype=np.int64), 2)


ONE = (np.array([0, 1], dtype=np.int64), np.array([0], dtype=np.int64), np.array([0], dtype=np.int64))


def integrate(plant, times, z0=(1.0,), rtol=1e-10, atol=1e-12, **options):
    indptr, indices, order = ONE
    return _engine.integrate(plant, np.asarray(times, dtype=float), np.array(z0, dtype=float), rtol,
                             np.full(len(z0), atol), indptr, indices, order, **options)


def node_rows(out):
    """The nodes' times and signal rows of a run, its blocks put together."""
    blocks = out["blocks"]
    times = np.concatenate([t for t, _ in blocks[:-1]] + [blocks[-1][0][:out["used"]]])
    rows = np.concatenate([r for _, r in blocks[:-1]] + [blocks[-1][1][:out["used"]]])
    return times, rows
