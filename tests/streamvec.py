"""Stream-vector helpers shared by the sludgekit block tests.

Stream vectors are built by component name so that a test reads like the
plant situation it describes instead of a list of 21 anonymous numbers.
"""

import numpy as np

# The 21 positions of a stream vector, in order.
COMPONENTS = (
    "S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P", "S_O", "S_NO", "S_NH",
    "S_ND", "X_ND", "S_ALK", "TSS", "Q", "TEMP", "D1", "D2", "D3", "D4", "D5",
)
INDEX = {name: i for i, name in enumerate(COMPONENTS)}
STREAM_LEN = len(COMPONENTS)
Q = INDEX["Q"]
TEMP = INDEX["TEMP"]
S_S = INDEX["S_S"]
TSS = INDEX["TSS"]


def stream(default=0.0, **values):
    """A 21-element float64 stream vector; unnamed components get `default`."""
    unknown = set(values) - set(COMPONENTS)
    if unknown:
        raise KeyError(f"unknown stream components: {sorted(unknown)}")
    vec = np.full(STREAM_LEN, default, dtype=np.float64)
    for name, value in values.items():
        vec[INDEX[name]] = value
    return vec


def typical_stream(q=18446.0, temp=15.0):
    """A plausible influent-like stream with every component non-zero."""
    return stream(
        S_I=30.0, S_S=69.5, X_I=51.2, X_S=202.32, X_BH=28.17, X_BA=0.5,
        X_P=1.25, S_O=0.3, S_NO=2.1, S_NH=31.56, S_ND=6.95, X_ND=10.59,
        S_ALK=7.0, TSS=211.27, Q=q, TEMP=temp,
        D1=1.0, D2=2.0, D3=3.0, D4=4.0, D5=5.0,
    )


def combiner_input(a, b):
    """The 42-element combiner input: stream A, then stream B."""
    return np.concatenate([np.asarray(a, dtype=np.float64),
                           np.asarray(b, dtype=np.float64)])


def dosing_input(qd, s):
    """The 22-element dosing-mixer input: the dose flow, then the stream."""
    return np.concatenate([[float(qd)], np.asarray(s, dtype=np.float64)])


def random_stream(rng, q):
    """A stream with concentrations spread over several decades and signs."""
    vals = [rng.choice((1.0, 1.0, 1.0, -1.0)) * 10.0 ** rng.uniform(-3, 4)
            for _ in range(STREAM_LEN)]
    vals[Q] = q
    return vals


def random_flow(rng):
    return 10.0 ** rng.uniform(-2, 5)


def bits_equal(a, b):
    """Exact equality of two float sequences, NaN and signed zero included."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()
