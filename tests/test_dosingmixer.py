"""Numerics of the dosing mixer: a carbon dose flow dilutes a stream, adds
its carbon to S_S, and leaves the stream's temperature as it was."""

import math

import numpy as np
import pytest

from streamvec import (
    COMPONENTS, Q, S_S, STREAM_LEN, TEMP, bits_equal, dosing_input,
    random_flow, random_stream, stream, typical_stream,
)

NAN = math.nan
INF = math.inf
CONC = 400.0


def dose_reference(u, conc):
    """Plain-Python dosing in the kernel's evaluation order."""
    u = [float(v) for v in u]
    qd, s = u[0], u[1:]
    qs = s[Q]
    if not (qd > 0.0) and not (qs > 0.0):
        return [0.0] * STREAM_LEN
    out = []
    for k in range(STREAM_LEN):
        if k == S_S:
            out.append((qs * s[k] + qd * conc) / (qs + qd))
        elif k == Q:
            out.append(qs + qd)
        elif k == TEMP:
            out.append(s[k])
        else:
            out.append((qs * s[k]) / (qs + qd))
    return out


def test_three_to_one_dose(dosingmixer):
    s = stream(default=10.0, Q=3.0, TEMP=20.0)
    r = dosingmixer.outputs(dosing_input(1.0, s), CONC)
    expected = [7.5] * STREAM_LEN
    expected[S_S] = 107.5
    expected[Q] = 4.0
    expected[TEMP] = 20.0
    assert r.tolist() == expected


@pytest.mark.parametrize("qd,qs", [
    (0.0, 0.0),
    (-0.0, 0.0),
    (-1.0, -5.0),
    (0.0, -5.0),
    (-1.0, 0.0),
    (NAN, NAN),
    (NAN, 0.0),
    (-2.0, NAN),
])
def test_no_positive_flow_gives_all_zeros(dosingmixer, qd, qs):
    s = typical_stream(q=qs, temp=18.0)
    s[3] = INF
    r = dosingmixer.outputs(dosing_input(qd, s), NAN)
    # Nothing is computed, and even the temperature is set to 0.0.
    assert r.tolist() == [0.0] * STREAM_LEN
    assert not np.signbit(r).any()


def test_zero_dose_leaves_the_stream_unchanged(dosingmixer, rng):
    for _ in range(20):
        s = random_stream(rng, random_flow(rng))
        u = dosing_input(0.0, s)
        r = dosingmixer.outputs(u, CONC)
        assert r[Q] == s[Q] and r[TEMP] == s[TEMP]
        np.testing.assert_allclose(r, s, rtol=4e-16, atol=0.0)
        # With no dose flow the concentration has no weight at all.
        for conc in (0.0, -1e6, 1e300):
            assert bits_equal(dosingmixer.outputs(u, conc), r)


@pytest.mark.parametrize("conc", [INF, -INF, NAN])
def test_zero_dose_with_non_finite_concentration(dosingmixer, conc):
    # 0 * inf and 0 * NaN are NaN, and only S_S sees the concentration.
    s = typical_stream(q=1000.0)
    u = dosing_input(0.0, s)
    r = dosingmixer.outputs(u, conc)
    assert math.isnan(r[S_S])
    others = [k for k in range(STREAM_LEN) if k != S_S]
    assert bits_equal(r[others], dosingmixer.outputs(u, CONC)[others])


def test_dose_into_a_dry_stream(dosingmixer):
    s = typical_stream(q=0.0, temp=12.5)
    qd = 3.7
    for conc in (CONC, 1.0 / 3.0, -25.0):
        r = dosingmixer.outputs(dosing_input(qd, s), conc)
        assert r[S_S] == pytest.approx(conc, rel=4e-16, abs=0.0)
        assert r[Q] == qd
        assert r[TEMP] == 12.5
        diluted = [k for k in range(STREAM_LEN) if k not in (S_S, Q, TEMP)]
        assert (r[diluted] == 0.0).all()


def test_dose_flow_cancelling_the_stream_divides_by_zero(dosingmixer):
    s = stream(default=5.0, Q=200.0, TEMP=16.0, S_I=-3.0, X_I=0.0, S_S=CONC)
    r = dosingmixer.outputs(dosing_input(-200.0, s), CONC)
    assert r[Q] == 0.0
    assert r[TEMP] == 16.0
    assert math.isnan(r[S_S])  # 200*400 - 200*400 = 0, then 0/0
    assert r[0] == -INF       # negative S_I
    assert math.isnan(r[2])   # zero X_I
    for k in range(3, STREAM_LEN):
        if k not in (Q, TEMP):
            assert r[k] == INF, COMPONENTS[k]


@pytest.mark.parametrize("qd,qs,temp", [
    (1000.0, 1.0, 13.7),
    (5.0, -2.0, 13.7),      # a negative stream flow still passes TEMP on
    (5.0, 0.0, -4.25),
    (5.0, 100.0, NAN),
    (5.0, 100.0, INF),
    (-1.0, 100.0, 0.1),
])
def test_temperature_passes_through(dosingmixer, qd, qs, temp):
    s = typical_stream(q=qs, temp=temp)
    r = dosingmixer.outputs(dosing_input(qd, s), CONC)
    assert bits_equal(r[TEMP], temp)


def test_tss_is_diluted_not_recomputed(dosingmixer):
    s = stream(TSS=300.0, Q=3.0)
    assert dosingmixer.outputs(dosing_input(1.0, s), CONC)[13] == 225.0


def test_matches_reference_bit_for_bit(dosingmixer, rng):
    for _ in range(300):
        qd = rng.choice((random_flow(rng), 0.0, -0.25))
        qs = random_flow(rng) if qd <= 0 else rng.choice(
            (random_flow(rng), -0.5 * qd, 0.0))
        conc = rng.choice((CONC, rng.uniform(-1e3, 1e6)))
        u = dosing_input(qd, random_stream(rng, qs))
        assert dosingmixer.outputs(u, conc).tolist() == dose_reference(u, conc)


# ---------------------------------------------------------------------------
# CARBONSOURCECONC
# ---------------------------------------------------------------------------

def test_concentration_by_position_or_keyword(dosingmixer):
    u = dosing_input(2.0, typical_stream())
    expected = dosingmixer.outputs(u, CONC)
    assert bits_equal(dosingmixer.outputs(u, CARBONSOURCECONC=CONC), expected)
    assert bits_equal(dosingmixer.outputs(CARBONSOURCECONC=CONC, u=u), expected)
    assert bits_equal(dosingmixer.outputs(u, 400), expected)


@pytest.mark.parametrize("conc,expected", [(INF, INF), (-INF, -INF), (NAN, NAN)])
def test_non_finite_concentration_reaches_only_s_s(dosingmixer, conc, expected):
    u = dosing_input(2.0, typical_stream())
    r = dosingmixer.outputs(u, conc)
    assert bits_equal(r[S_S], expected)
    others = [k for k in range(STREAM_LEN) if k != S_S]
    assert bits_equal(r[others], dosingmixer.outputs(u, CONC)[others])


def test_negative_concentration_is_not_clipped(dosingmixer):
    s = stream(S_S=10.0, Q=3.0)
    assert dosingmixer.outputs(dosing_input(1.0, s), -50.0)[S_S] == -5.0


def test_stream_without_dose_flow_is_refused(dosingmixer):
    with pytest.raises(ValueError) as err:
        dosingmixer.outputs(typical_stream(), CONC)
    assert str(err.value) == "u must be a 1D float64 array of length 22"


# ---------------------------------------------------------------------------
# The DosingMixer class
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("given,stored", [
    (400.0, 400.0),
    (400, 400.0),
    ([400.0, 7.0], 400.0),
    ((7,), 7.0),
    (np.array([[3.5, 1.0], [2.0, 4.0]]), 3.5),
    (np.float32(0.1), float(np.float32(0.1))),
    ("250.5", 250.5),
    (True, 1.0),
    (NAN, NAN),
])
def test_constructor_stores_first_element_as_float(dosingmixer, given, stored):
    block = dosingmixer.DosingMixer(given)
    assert type(block.CARBONSOURCECONC) is float
    assert bits_equal(block.CARBONSOURCECONC, stored)
    assert vars(block) == {"CARBONSOURCECONC": block.CARBONSOURCECONC}


@pytest.mark.parametrize("given,exc", [
    ([], IndexError),
    (np.empty((0, 3)), IndexError),
    ("sugar", ValueError),
    (object(), TypeError),
])
def test_constructor_propagates_numpy_errors(dosingmixer, given, exc):
    with pytest.raises(exc):
        dosingmixer.DosingMixer(given)
    # A failed __init__ leaves an existing instance as it was.
    block = dosingmixer.DosingMixer(CONC)
    with pytest.raises(exc):
        block.__init__(given)
    assert vars(block) == {"CARBONSOURCECONC": CONC}
    fresh = dosingmixer.DosingMixer.__new__(dosingmixer.DosingMixer)
    with pytest.raises(exc):
        fresh.__init__(given)
    assert vars(fresh) == {}


def test_class_forwards_to_module_function(dosingmixer):
    u = dosing_input(2.0, typical_stream())
    block = dosingmixer.DosingMixer(400)
    expected = dosingmixer.outputs(u, 400.0)
    results = [block.outputs(u), block.compute(u), dosingmixer.Block(400).outputs(u)]
    for r in results:
        assert bits_equal(r, expected)
        assert r is not expected and not np.shares_memory(r, expected)
    assert results[0] is not results[1]


def test_stored_concentration_is_read_at_each_call(dosingmixer):
    u = dosing_input(2.0, typical_stream())
    block = dosingmixer.DosingMixer(CONC)
    other = dosingmixer.DosingMixer(CONC)
    block.CARBONSOURCECONC = 1000.0
    assert bits_equal(block.outputs(u), dosingmixer.outputs(u, 1000.0))
    assert bits_equal(other.outputs(u), dosingmixer.outputs(u, CONC))
    # Whatever is stored goes through the float conversion of the function.
    block.CARBONSOURCECONC = 7
    assert bits_equal(block.compute(u), dosingmixer.outputs(u, 7.0))
    block.CARBONSOURCECONC = "400"
    with pytest.raises(TypeError):
        block.outputs(u)


def test_deleted_concentration_raises_attribute_error(dosingmixer):
    block = dosingmixer.DosingMixer(CONC)
    del block.CARBONSOURCECONC
    for method in (block.outputs, block.compute):
        with pytest.raises(AttributeError):
            method(dosing_input(2.0, typical_stream()))


def test_method_looks_up_function_before_reading_the_attribute(dosingmixer,
                                                                monkeypatch):
    block = dosingmixer.DosingMixer(CONC)
    del block.CARBONSOURCECONC
    monkeypatch.delattr(dosingmixer, "outputs")
    with pytest.raises(NameError) as err:
        block.outputs(dosing_input(2.0, typical_stream()))
    assert str(err.value) == "name 'outputs' is not defined"


def test_constructor_needs_np_at_call_time(dosingmixer, monkeypatch):
    monkeypatch.delattr(dosingmixer, "np")
    with pytest.raises(NameError) as err:
        dosingmixer.DosingMixer(CONC)
    assert str(err.value) == "name 'np' is not defined"
