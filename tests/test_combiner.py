"""Numerics of the combiner: two streams joined, flows added, everything
else (TSS and TEMP included) flow-weighted."""

import math

import numpy as np
import pytest

from streamvec import (
    COMPONENTS, Q, STREAM_LEN, bits_equal, combiner_input, random_flow,
    random_stream, stream, typical_stream,
)

NAN = math.nan
INF = math.inf


def mix_reference(u):
    """Plain-Python mixing in the kernel's evaluation order."""
    u = [float(v) for v in u]
    qa, qb = u[14], u[35]
    if not (qa > 0.0) and not (qb > 0.0):
        return [0.0] * STREAM_LEN
    out = []
    for k in range(STREAM_LEN):
        if k == Q:
            out.append(qa + qb)
        else:
            out.append((qa * u[k] + qb * u[21 + k]) / (qa + qb))
    return out


def with_flows(qa, qb):
    a = typical_stream(q=qa, temp=15.0)
    b = typical_stream(q=qb, temp=9.0) * 0.5
    b[Q] = qb
    return combiner_input(a, b)


@pytest.mark.parametrize("qa,qb", [
    (0.0, 0.0),
    (-0.0, 0.0),
    (-100.0, -2.5),
    (0.0, -3.0),
    (-3.0, 0.0),
    (NAN, NAN),
    (NAN, 0.0),
    (-1.0, NAN),
])
def test_no_positive_flow_gives_all_zeros(combiner, qa, qb):
    u = with_flows(qa, qb)
    # Non-finite concentrations must not leak through either: nothing is
    # computed when no stream flows.
    u[3], u[21 + 5] = INF, NAN
    r = combiner.outputs(u)
    assert r.tolist() == [0.0] * STREAM_LEN
    assert not np.signbit(r).any()  # +0.0 everywhere, TEMP included


def test_three_to_one_mix(combiner):
    a = stream(default=10.0, Q=3.0)
    b = stream(default=2.0, Q=1.0)
    r = combiner.outputs(combiner_input(a, b))
    expected = [8.0] * STREAM_LEN
    expected[Q] = 4.0
    assert r.tolist() == expected


def test_flow_weighting_per_component(combiner):
    # Each element is mixed on its own: distinct values per position show
    # that no position is taken from the wrong stream or offset.
    a = np.arange(1.0, 22.0)
    b = np.arange(101.0, 122.0)
    a[Q], b[Q] = 1.0, 3.0
    r = combiner.outputs(combiner_input(a, b))
    for k, name in enumerate(COMPONENTS):
        if k == Q:
            assert r[k] == 4.0
        else:
            assert r[k] == (a[k] + 3.0 * b[k]) / 4.0, name


def test_zero_flow_stream_leaves_the_other_unchanged(combiner, rng):
    for _ in range(20):
        a = random_stream(rng, random_flow(rng))
        b = random_stream(rng, 0.0)
        r = combiner.outputs(combiner_input(a, b))
        assert r[Q] == a[Q]
        np.testing.assert_allclose(np.delete(r, Q), np.delete(a, Q),
                                   rtol=4e-16, atol=0.0)
        # And the same with the roles of the streams exchanged.
        r2 = combiner.outputs(combiner_input(b, a))
        assert bits_equal(r2, r)


@pytest.mark.parametrize("bad", [INF, -INF, NAN])
@pytest.mark.parametrize("name", ["S_S", "TSS", "TEMP", "D5"])
@pytest.mark.parametrize("zero_flow_stream", ["A", "B"])
def test_non_finite_value_in_zero_flow_stream_gives_nan(combiner, bad, name,
                                                       zero_flow_stream):
    # 0 * inf and 0 * NaN are NaN: the idle stream still takes part.
    k = COMPONENTS.index(name)
    flowing = typical_stream(q=500.0)
    idle = typical_stream(q=0.0)
    idle[k] = bad
    a, b = (idle, flowing) if zero_flow_stream == "A" else (flowing, idle)
    r = combiner.outputs(combiner_input(a, b))
    assert math.isnan(r[k])
    others = [i for i in range(STREAM_LEN) if i != k]
    assert np.isfinite(r[others]).all()
    assert r[Q] == 500.0


def test_opposite_flows_divide_by_zero(combiner):
    a = stream(default=5.0, Q=250.0, S_S=1.0, X_I=7.0, TEMP=-2.0)
    b = stream(default=2.0, Q=-250.0, S_S=4.0, X_I=7.0, TEMP=-2.0)
    r = combiner.outputs(combiner_input(a, b))
    assert r[Q] == 0.0
    for k, name in enumerate(COMPONENTS):
        if k == Q:
            continue
        numerator = 250.0 * a[k] + -250.0 * b[k]
        if numerator > 0:
            assert r[k] == INF, name
        elif numerator < 0:
            assert r[k] == -INF, name
        else:
            assert math.isnan(r[k]), name
    # The sample covers all three outcomes.
    assert r[0] == INF and r[1] == -INF and math.isnan(r[2])


@pytest.mark.parametrize("qa,qb", [(NAN, 10.0), (10.0, NAN), (NAN, 1e-300)])
def test_nan_flow_beside_a_positive_flow_poisons_everything(combiner, qa, qb):
    r = combiner.outputs(with_flows(qa, qb))
    assert np.isnan(r).all()


def test_swapping_streams_gives_the_same_result(combiner, rng):
    for _ in range(50):
        a = random_stream(rng, rng.choice((random_flow(rng), 0.0, -1.0)))
        b = random_stream(rng, random_flow(rng))
        assert bits_equal(combiner.outputs(combiner_input(a, b)),
                          combiner.outputs(combiner_input(b, a)))


def test_matches_reference_bit_for_bit(combiner, rng):
    for _ in range(300):
        qa = rng.choice((random_flow(rng), -random_flow(rng), 0.0))
        qb = random_flow(rng) if qa <= 0 else rng.choice(
            (random_flow(rng), -0.5 * qa, 0.0))
        u = combiner_input(random_stream(rng, qa), random_stream(rng, qb))
        assert combiner.outputs(u).tolist() == mix_reference(u)


def test_tss_is_mixed_not_recomputed(combiner):
    # Particulates zero but TSS set: a mixer that rebuilt TSS from the
    # particulate COD would give 0.
    a = stream(TSS=300.0, Q=1.0)
    b = stream(TSS=100.0, Q=1.0)
    assert combiner.outputs(combiner_input(a, b))[13] == 200.0


def test_class_forwards_to_module_function(combiner):
    u = with_flows(18446.0, 3692.0)
    block = combiner.Combiner()
    expected = combiner.outputs(u)
    results = [block.outputs(u), block.compute(u), combiner.Block().outputs(u)]
    for r in results:
        assert bits_equal(r, expected)
        assert r is not expected and not np.shares_memory(r, expected)
    assert results[0] is not results[1]
    assert vars(block) == {}
