"""Check that the hand-written peers compute what sludgekit computes.

    python benchmarks/check_peers.py [--states 50] [--seed 1]

A peer module offers `bioreactor_rhs` and `clarifier_rhs` with the positional
arguments of `sludgekit.bioreactor.rhs` and `sludgekit.clarifier.rhs`.
`agree(peer)` compares both on the benchmark's own reactor and settler and on
random states, feeds and parameters, in every combination of the switches,
and raises AssertionError at the first disagreement: a speed benchmark
calls it before timing a peer. The script checks every peer that imports
and prints the largest error seen per block and mode.

Agreement means |peer - sludgekit| <= 1e-12 * (|sludgekit| + scale), element
by element. The scale is the size of the terms that an element sums, so
that a derivative that is a small difference of large terms (a reactor near
steady state) is held to the rounding of those terms, not of the
difference: for the reactor, its dilution, its largest reaction term and
the oxygen transfer; for the settler, the largest transport term of the
component and its largest reaction term.
"""

import argparse
import itertools
import os
import sys

import numpy as np

from sludgekit import bioreactor, clarifier

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operating_point import PAR1, Inputs  # noqa: E402

RTOL = 1e-12
SWITCH_VALUES = (0.0, 1.0)
BIOREACTOR_MODES = [dict(zip(("TEMPMODEL", "ACTIVATE", "DECAY"), v))
                    for v in itertools.product(SWITCH_VALUES, repeat=3)]
CLARIFIER_MODES = [dict(zip(("TEMPMODEL", "DECAY", "SETTLER"), v))
                   for v in itertools.product(SWITCH_VALUES, repeat=3)]
# Settler feed layers: top, bottom, the usual middle, and two fractional
# values (4.5 feeds layer 4 alone, 5.01 feeds layers 4 and 5 both).
FEED_LAYERS = (1.0, 2.0, 5.0, 9.0, 10.0, 4.5, 5.01)
# Settler slots that random states may hold below zero: all but X_S, X_BH and
# the suspended solids.
NEGATIVE_SLOTS = np.array([0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19])
HERE = os.path.dirname(os.path.abspath(__file__))


def benchmark_inputs():
    """The benchmark's reactor (x, u, PAR1, VOL1) and settler (x, u, SETTLERPAR, DIM, LAYER, PAR1)."""
    d = Inputs()
    reactor = (d.x, d.u, PAR1.copy(), 1333.0)
    settler = (d.xs, d.us, d.settling, d.dim, d.layer, PAR1.copy())
    return reactor, settler


def spread(rng, values, width):
    """values scaled by independent log-uniform factors in [e^-width, e^width]."""
    return values * np.exp(rng.uniform(-width, width, np.shape(values)))


def random_reactor(rng, base, n):
    """n reactors around the benchmark's: state, feed, PAR1, volume.

    Every concentration is positive, except that a third of the states have
    one or two of S_O, S_NO, S_NH, S_ND, X_ND, S_ALK below zero (the rates
    count them as zero) or a temperature below zero (which the kinetics take
    as it is). The aeration cycles through KLa > 0, KLa = 0 and the oxygen
    set-point mode (KLa < 0).
    """
    x0, _, par0, _ = base
    cases = []
    for j in range(n):
        x = spread(rng, np.where(x0 > 0.0, x0, 5.0), 1.5)
        x[15] = rng.uniform(5.0, 25.0)
        if j % 3 == 0:
            for k in rng.choice([7, 8, 9, 10, 11, 12, 15], size=rng.integers(1, 3), replace=False):
                x[k] = -x[k]
        u = np.empty(22)
        u[:21] = spread(rng, np.where(x0 > 0.0, x0, 5.0), 1.5)
        u[14] = rng.uniform(1e3, 1e5)
        u[15] = rng.uniform(5.0, 25.0)
        u[21] = (rng.uniform(10.0, 300.0), 0.0, -rng.uniform(0.5, 3.0))[j % 3]
        cases.append((x, u, spread(rng, par0, 0.4), rng.uniform(500.0, 5000.0)))
    return cases


def random_settler(rng, base, n):
    """n settlers around the benchmark's: state, feed, settling parameters, geometry, feed layer, PAR1.

    The suspended solids span 10 to 10000 g/m3, so that layers settle
    freely, at the velocity cap, not at all (below the non-settleable
    solids) and on either side of the flux threshold X_t; every fourth state
    has layer 1 exactly at X_t under a layer 0 of larger flux. A third of the
    states have a few elements below zero (counted as zero, the layer
    temperature too, but taken as it is by the kinetics at the layers' own
    temperature); X_S, X_BH and the solids stay positive, since a zero there
    makes the rates NaN. A fifth of the feeds draw more underflow than they
    bring (upward velocity below zero).
    """
    x0, u0, sp0, dim0, _, par0 = base
    cases = []
    for j in range(n):
        x = spread(rng, np.where(x0 > 0.0, x0, 1.0), 1.5)
        x[130:140] = np.exp(rng.uniform(np.log(10.0), np.log(1e4), 10))
        x[140:150] = rng.uniform(5.0, 25.0, 10)
        if j % 3 == 1:
            slots = rng.choice(NEGATIVE_SLOTS, size=3, replace=False)
            x[10 * slots + rng.integers(0, 10, 3)] *= -1.0
        settling = spread(rng, sp0, 0.3)
        if j % 4 == 2:
            # Layer 0 near its largest flux (T = 1 / r_h), layer 1 exactly at X_t:
            # above the feed, the smaller flux of layer 1 must not limit.
            x[130], x[131] = 1.0 / settling[2], settling[5]
        u = spread(rng, np.where(u0 > 0.0, u0, 5.0), 1.0)
        u[15] = rng.uniform(5.0, 25.0)
        if j % 5 == 0:
            u[21] = u[14] * rng.uniform(1.0, 1.5)
        layer = np.array([FEED_LAYERS[j % len(FEED_LAYERS)], 10.0])
        cases.append((x, u, settling, spread(rng, dim0, 0.3), layer, spread(rng, par0, 0.4)))
    return cases


def reactor_scale(x, u, PAR1, VOL1, mode):
    """Size of the terms that each reactor derivative sums: its dilution, the
    largest reaction term of the reactor (sludgekit's derivative with no
    inflow and no aeration) and, for S_O, the oxygen transfer (the
    saturation concentration stays below 10 g/m3 and 1.024^(T - 15) below 2
    for the temperatures tested)."""
    closed = u.copy()
    closed[14] = closed[21] = 0.0
    reactions = bioreactor.rhs(x, closed, PAR1, VOL1, 8.0, *mode.values())
    scale = (np.abs(u[:21]) + np.abs(x)) * abs(u[14]) / VOL1 + np.abs(reactions).max()
    scale[7] += (abs(x[7]) + 10.0) * 2.0 * abs(u[21])
    return scale


def settler_scale(want, case, mode):
    """Size of the terms that each settler derivative sums: the largest
    transport term of its component over the layers (sludgekit's settling-only
    derivative), plus the largest reaction term of the settler when it
    reacts."""
    transport = clarifier.rhs(*case, mode["TEMPMODEL"], mode["DECAY"], 0.0)
    scale = np.repeat(np.abs(transport).reshape(20, 10).max(axis=1), 10)
    if mode["SETTLER"] > 0.5:
        scale += np.abs(want - transport).max()
    return scale


def compare(name, got, want, scale):
    """Assert |got - want| <= RTOL * (|want| + scale) element by element (a
    NaN anywhere fails); return the largest |got - want| / (|want| + scale)."""
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == want.shape, name
    error = np.abs(got - want) / (np.abs(want) + scale + np.finfo(np.float64).tiny)
    np.testing.assert_allclose(error, 0.0, rtol=0.0, atol=RTOL, err_msg=name)
    return float(error.max())


def reactor_cases(states=50, seed=1):
    """The benchmark's reactor and `states` random ones: (x, u, PAR1, VOL1) each."""
    reactor, _ = benchmark_inputs()
    return [reactor, *random_reactor(np.random.default_rng(seed), reactor, states)]


def settler_cases(states=50, seed=1):
    """The benchmark's settler and `states` random ones: (x, u, SETTLERPAR, DIM, LAYER, PAR1) each."""
    _, settler = benchmark_inputs()
    return [settler, *random_settler(np.random.default_rng(seed), settler, states)]


def check_bioreactor(peer, mode, cases):
    """Assert that peer.bioreactor_rhs agrees with sludgekit in one switch
    mode on every case and leaves its arguments unchanged; return the
    largest scaled error."""
    worst = 0.0
    for case in cases:
        args = (*case, 8.0, *mode.values())
        want = bioreactor.rhs(*args)
        kept = [a.copy() for a in case[:3]]
        got = peer.bioreactor_rhs(*args)
        for before, after in zip(kept, case[:3]):
            np.testing.assert_array_equal(after, before, err_msg=f"{peer.__name__}.bioreactor_rhs wrote its input")
        worst = max(worst, compare(f"{peer.__name__}.bioreactor_rhs {mode}", got, want, reactor_scale(*case, mode)))
    return worst


def check_clarifier(peer, mode, cases):
    """As check_bioreactor, for peer.clarifier_rhs."""
    worst = 0.0
    for case in cases:
        args = (*case, *mode.values())
        want = clarifier.rhs(*args)
        kept = [a.copy() for a in case]
        got = peer.clarifier_rhs(*args)
        for before, after in zip(kept, case):
            np.testing.assert_array_equal(after, before, err_msg=f"{peer.__name__}.clarifier_rhs wrote its input")
        worst = max(worst, compare(f"{peer.__name__}.clarifier_rhs {mode} feed layer {case[4][0]}", got, want,
                                   settler_scale(want, case, mode)))
    return worst


def agree(peer, states=50, seed=1):
    """Compare a peer with sludgekit on the benchmark's blocks and `states`
    random ones, in every switch combination.

    Raises AssertionError on the first disagreement; returns the largest
    scaled error per block and mode, e.g. {"bioreactor": 3e-16,
    "clarifier settling": 1e-16, "clarifier reactive": 2e-16}.
    """
    reactors, settlers = reactor_cases(states, seed), settler_cases(states, seed)
    worst = {"bioreactor": max(check_bioreactor(peer, mode, reactors) for mode in BIOREACTOR_MODES)}
    for label, on in (("clarifier settling", False), ("clarifier reactive", True)):
        worst[label] = max(check_clarifier(peer, mode, settlers)
                           for mode in CLARIFIER_MODES if (mode["SETTLER"] > 0.5) == on)
    return worst


def peers():
    """The peer modules that import here (numba is optional)."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import peers_numpy

    found = [peers_numpy]
    try:
        import peers_numba
    except ImportError as error:
        print(f"skipped peers_numba: {error}")
    else:
        found.append(peers_numba)
    return found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--states", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    for peer in peers():
        for key, err in agree(peer, args.states, args.seed).items():
            print(f"{peer.__name__:<12} {key:<20} largest scaled error {err:.2e}")


if __name__ == "__main__":
    main()
