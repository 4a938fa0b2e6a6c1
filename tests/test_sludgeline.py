"""The sludge-line blocks: primary clarifier, ideal solids separator
(thickener, dewatering), reject-water storage tank and the ASM1 <-> ADM1
interfaces.

Oracles: values worked out by hand at typical states, and the mass, nitrogen
and charge balances the units must close for many random states.
"""

import math

import numpy as np
import pytest

from sludgekit import adm2asm, asm2adm, primaryclarifier, separator, storagetank
from sludgekit.plant import parameters
from sludgekit.plant.sludgeline import (DEWATERING, INTERFACE_PARAMETERS, PRIMARY_CLARIFIER, STORAGE_TANK,
                                        THICKENER, interface_parameters)
from streamvec import INDEX, Q, STREAM_LEN, TEMP, TSS, stream, typical_stream

PAR1 = parameters.kinetic()
IPAR = interface_parameters()
PARTICULATES = [INDEX[c] for c in ("X_I", "X_S", "X_BH", "X_BA", "X_P", "X_ND")]
COD_SOLIDS = [INDEX[c] for c in ("X_I", "X_S", "X_BH", "X_BA", "X_P")]
SOLUBLES = [INDEX[c] for c in ("S_I", "S_S", "S_O", "S_NO", "S_NH", "S_ND", "S_ALK", "D1", "D2", "D3", "D4", "D5")]

ADM1 = ("S_su", "S_aa", "S_fa", "S_va", "S_bu", "S_pro", "S_ac", "S_h2", "S_ch4", "S_IC", "S_IN", "S_I",
        "X_xc", "X_ch", "X_pr", "X_li", "X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac", "X_h2", "X_I",
        "S_cat", "S_an", "Q", "TEMP", "D1", "D2", "D3", "D4", "D5")
A = {name: i for i, name in enumerate(ADM1)}
ADM1_BIOMASS = [A[c] for c in ("X_su", "X_aa", "X_fa", "X_c4", "X_pro", "X_ac", "X_h2")]
ADM1_COD = [A[c] for c in ADM1[:9] + ADM1[11:24]]          # S_su..S_ch4, S_I..X_I

N_aa, N_I, N_xc, N_bac = 0.007, 0.06 / 14, 0.0376 / 14, 0.08 / 14
i_XB, i_XP = 0.08 / 14, 0.06 / 14


def tss(y):
    return 0.75 * y[COD_SOLIDS].sum()


# -- primary clarifier --------------------------------------------------------

def clarifier_out(x, u, **kw):
    y = primaryclarifier.outputs(x, u, PAR1, PRIMARY_CLARIFIER["V"], **kw)
    return y[:STREAM_LEN], y[STREAM_LEN:]


def test_primary_clarifier_splits_the_tank_at_the_reference_flow():
    """At 18 446 m3/d through 900 m3 (70.26 min) the removal is 41.80 %."""
    x = typical_stream(q=0.0, temp=14.5)
    u = typical_stream(q=18446.0, temp=15.0)
    over, under = clarifier_out(x, u)
    # eta = 0.65*(2.88*0.85 - 0.118)*(1.45 + 6.15*ln(70.2591)) = 1.51450*27.6010
    eta = 41.80166988647535
    Q_u = 0.007 * 18446.0
    assert over[Q] == 18446.0 - Q_u and under[Q] == Q_u
    np.testing.assert_allclose(over[PARTICULATES], x[PARTICULATES] * (1 - eta / 100), rtol=1e-12)
    # Particulate mass in = overflow + underflow; underflow ~ 60 times thicker.
    np.testing.assert_allclose(over[Q] * over[PARTICULATES] + under[Q] * under[PARTICULATES],
                               18446.0 * x[PARTICULATES], rtol=1e-12)
    np.testing.assert_allclose(under[PARTICULATES] / x[PARTICULATES], 1 + 0.993 / 0.007 * eta / 100, rtol=1e-12)
    # Solubles, temperature and the extras leave at the tank's values.
    for y in (over, under):
        assert np.array_equal(y[SOLUBLES + [TEMP]], x[SOLUBLES + [TEMP]])
        assert y[TSS] == pytest.approx(tss(y), rel=1e-14)


@pytest.mark.parametrize("q, eta", [
    (1.7e6, 0.0),      # a few seconds of retention: the formula goes negative
    (30.0, 100.0),     # days of retention: the formula passes 100 %
    (0.0, 0.0),        # no inflow: nothing removed, no 0/0
])
def test_primary_clarifier_removal_is_clipped(q, eta):
    x = typical_stream(q=0.0, temp=14.5)
    over, under = clarifier_out(x, typical_stream(q=q))
    assert np.all(np.isfinite(over)) and np.all(np.isfinite(under))
    np.testing.assert_allclose(over[PARTICULATES], x[PARTICULATES] * (1 - eta / 100), rtol=1e-15)
    assert over[Q] + under[Q] == q
    if q == 0.0:
        assert np.array_equal(under[PARTICULATES], x[PARTICULATES])
        assert over[Q] == under[Q] == 0.0


def test_primary_clarifier_tank_relaxes_towards_the_inflow():
    x = typical_stream(q=0.0, temp=14.5)
    u = typical_stream(q=18446.0, temp=15.0) * 1.5
    u[Q], u[TEMP] = 18446.0, 16.0
    dx = primaryclarifier.rhs(x, u, 900.0)
    expected = 18446.0 / 900.0 * (u - x)
    expected[[TSS, Q]] = 0.0
    np.testing.assert_allclose(dx, expected, rtol=1e-14)
    assert dx[TEMP] == pytest.approx(18446.0 / 900.0 * 1.5)
    assert np.array_equal(primaryclarifier.rhs(x, typical_stream(q=0.0), 900.0), np.zeros(STREAM_LEN))


# -- thickener and dewatering (ideal separator) --------------------------------

def sludge(q, scale=1.0):
    """Waste activated sludge (about 5.4 kg SS/m3), its solids scaled."""
    s = stream(S_I=30.0, S_S=0.9, X_I=2250.0 * scale, X_S=90.0 * scale, X_BH=4000.0 * scale,
               X_BA=220.0 * scale, X_P=680.0 * scale, S_O=0.5, S_NO=10.0, S_NH=1.0, S_ND=0.7,
               X_ND=300.0 * scale, S_ALK=4.5, Q=q, TEMP=14.0, D1=1, D2=2, D3=3, D4=4, D5=5)
    s[TSS] = tss(s)
    return s


@pytest.mark.parametrize("unit, scale", [(THICKENER, 1.0), (DEWATERING, 3.0)])
def test_separator_thickens_to_the_target_and_captures_its_share(unit, scale):
    u = sludge(300.0, scale)
    TSS_in = 0.75 * 7240.0 * scale
    y = separator.outputs(u, PAR1, unit["f_cap"], unit["TSS_u"])
    over, under = y[:STREAM_LEN], y[STREAM_LEN:]
    assert under[Q] == pytest.approx(0.98 * 300.0 * TSS_in / unit["TSS_u"], rel=1e-14)
    assert over[Q] + under[Q] == pytest.approx(300.0, rel=1e-15)
    assert under[TSS] == pytest.approx(unit["TSS_u"], rel=1e-13)
    assert under[Q] * under[TSS] == pytest.approx(0.98 * 300.0 * TSS_in, rel=1e-13)
    assert over[Q] * over[TSS] == pytest.approx(0.02 * 300.0 * TSS_in, rel=1e-12)
    np.testing.assert_allclose(over[Q] * over[PARTICULATES] + under[Q] * under[PARTICULATES],
                               300.0 * u[PARTICULATES], rtol=1e-13)
    for side in (over, under):
        assert np.array_equal(side[SOLUBLES + [TEMP]], u[SOLUBLES + [TEMP]])


@pytest.mark.parametrize("scale, to_underflow", [
    (0.0, False),                     # no solids: all to the overflow
    (70000 / (0.75 * 7240.0), True),  # exactly as thick as the target
    (20.0, True),                     # thicker than the target
])
def test_separator_guards(scale, to_underflow):
    u = sludge(300.0, scale)
    if scale == 0.0:
        u[INDEX["X_ND"]] = 5.0          # nitrogen without COD solids follows the inflow
    y = separator.outputs(u, PAR1, 0.98, 70000.0)
    over, under = y[:STREAM_LEN], y[STREAM_LEN:]
    assert np.all(np.isfinite(y))
    full, empty = (under, over) if to_underflow else (over, under)
    assert full[Q] == 300.0 and empty[Q] == 0.0
    expected = u.copy()
    expected[Q] = 300.0
    expected[TSS] = tss(u)
    assert np.array_equal(full, expected)
    assert np.array_equal(empty[SOLUBLES + [TEMP]], u[SOLUBLES + [TEMP]])
    assert np.array_equal(empty[PARTICULATES], u[PARTICULATES] if not to_underflow else np.zeros(6))


def test_separator_with_no_inflow_gives_finite_concentrations():
    y = separator.outputs(sludge(0.0), PAR1, 0.98, 70000.0)
    moving = separator.outputs(sludge(300.0), PAR1, 0.98, 70000.0)
    assert y[Q] == y[STREAM_LEN + Q] == 0.0
    keep = [i for i in range(2 * STREAM_LEN) if i % STREAM_LEN != Q]
    assert np.array_equal(y[keep], moving[keep])


# -- storage tank -------------------------------------------------------------

def tank_input(q_in, q_out):
    u = typical_stream(q=q_in, temp=20.0) * 3.0
    u[Q], u[TEMP] = q_in, 20.0
    return np.r_[u, q_out]


def tank_state(V):
    x = typical_stream(q=V, temp=16.0)
    x[Q] = V
    return x


@pytest.mark.parametrize("V, q_in, q_out, dV, taken, returned, bypass", [
    (80.0, 500.0, 300.0, 200.0, 500.0, 300.0, 0.0),      # filling
    (80.0, 300.0, 500.0, -200.0, 300.0, 500.0, 0.0),     # emptying
    (80.0, 300.0, -1.0, 0.0, 300.0, 300.0, 0.0),         # outflow follows the inflow
    (160.0, 500.0, 300.0, 0.0, 300.0, 300.0, 200.0),     # full: the excess bypasses
    (170.0, 500.0, 0.0, 0.0, 0.0, 0.0, 500.0),           # over full, closed: everything bypasses
    (160.0, 300.0, 500.0, -200.0, 300.0, 500.0, 0.0),    # full but emptying
    (1.0, 100.0, 300.0, 0.0, 100.0, 100.0, 0.0),         # empty: outflow limited to the inflow
    (0.5, 300.0, 100.0, 200.0, 300.0, 100.0, 0.0),       # below empty but filling
])
def test_storage_tank_flows(V, q_in, q_out, dV, taken, returned, bypass):
    x, u = tank_state(V), tank_input(q_in, q_out)
    dx = storagetank.rhs(x, u, 160.0, 1.0)
    expected = taken / V * (u[:STREAM_LEN] - x)
    expected[TSS], expected[Q] = 0.0, dV
    np.testing.assert_allclose(dx, expected, rtol=1e-14, atol=0)
    y = storagetank.outputs(x, u, PAR1, 160.0, 1.0)
    mixed = (returned * x + bypass * u[:STREAM_LEN]) / (returned + bypass)
    mixed[Q] = returned + bypass
    mixed[TSS] = tss(mixed)
    np.testing.assert_allclose(y, mixed, rtol=1e-14)
    # Volume and mass balances over the tank and its bypass:
    # d(V*Z)/dt = Q_in*Z_in - Q_returned*Z_returned.
    assert q_in == pytest.approx(dV + y[Q])
    held = [i for i in range(STREAM_LEN) if i not in (TSS, Q)]
    np.testing.assert_allclose(V * dx[held] + x[held] * dV, q_in * u[held] - y[Q] * y[held], rtol=1e-12,
                               atol=1e-9)


def test_storage_tank_without_liquid_holds_its_concentrations():
    x, u = tank_state(0.0), tank_input(300.0, 100.0)
    dx = storagetank.rhs(x, u, 160.0, 0.0)
    expected = np.zeros(STREAM_LEN)
    expected[Q] = 200.0
    assert np.array_equal(dx, expected)
    assert np.all(np.isfinite(storagetank.outputs(x, u, PAR1, 160.0, 0.0)))


def test_storage_tank_class_uses_its_stored_limits():
    tank = storagetank.StorageTank(tank_state(160.0), PAR1, STORAGE_TANK["V_max"], STORAGE_TANK["V_min"])
    u = tank_input(500.0, 300.0)
    assert tank.rhs(u)[Q] == 0.0
    assert tank.outputs(u)[Q] == 500.0
    assert tank.rhs(u, tank_state(100.0))[Q] == 200.0


# -- ASM1 -> ADM1 -------------------------------------------------------------

def thickened_sludge(**changes):
    """Thickened sludge of a nitrifying plant (the nitrogen-deficit example)."""
    values = dict(S_I=30.0, S_S=0.9, X_I=1800.0, X_S=700.0, X_BH=3000.0, X_BA=150.0, X_P=500.0, S_O=2.0,
                  S_NO=10.0, S_NH=1.0, S_ND=0.7, X_ND=45.0, S_ALK=5.0, Q=300.0, TEMP=14.0,
                  D1=1.0, D2=2.0, D3=3.0, D4=4.0, D5=5.0)
    values.update(changes)
    return stream(**values)


def test_asm2adm_worked_example_with_a_nitrogen_deficit():
    """S_NH 1 + S_ND 0.7 - S_I nitrogen 30*0.06 = -0.1 g N/m3 before step 6."""
    y = asm2adm.outputs(thickened_sludge(), IPAR)
    # 1. demand 2 + 2.86*10 = 30.6: S_S 0.9 -> 0, X_S 700 -> 670.3.
    # 2. no S_S left: S_aa = S_su = 0, the 0.7 g N of S_ND to the pool.
    # 3. X_pr = 45/0.098 (N-limited), rest 670.3 - 459.18 split 0.7/0.3.
    # 4. B = 3150: 252 to X_I; 3150*0.08 - 252*0.06 = 236.88 g N makes
    #    236.88/0.098 of protein (N-limited), rest 2898 - 2417.14 split 0.4/0.6.
    # 5. X_I = 252 + 1800 + 500; S_I takes 1.8 g N: pool 1 + 0.7 - 1.8 = -0.1.
    # 6. 0.1/0.098 of X_pr moves to X_li/X_ch (0.7/0.3), S_IN = 0.
    moved = 0.1 / 0.098
    R, R_B = 670.3 - 45 / 0.098, 2898.0 - 236.88 / 0.098
    expected = {
        "S_su": 0.0, "S_aa": 0.0, "S_IN": 0.0, "S_I": 0.030, "S_IC": 0.005,
        "X_pr": (45 / 0.098 + 236.88 / 0.098 - moved) / 1000,
        "X_li": (0.7 * R + 0.4 * R_B + 0.7 * moved) / 1000,
        "X_ch": (0.3 * R + 0.6 * R_B + 0.3 * moved) / 1000,
        "X_I": 2.552, "S_cat": 0.005 + 9 / 14000, "S_an": 0.0,
        "Q": 300.0, "TEMP": 14.0, "D1": 1.0, "D2": 2.0, "D3": 3.0, "D4": 4.0, "D5": 5.0,
    }
    for name in ADM1:
        assert y[A[name]] == pytest.approx(expected.get(name, 0.0), rel=1e-12, abs=1e-17), name


@pytest.mark.parametrize("changes, left", [
    (dict(S_O=2.0, S_NO=10.0), dict(S_S=0.0, X_S=670.3, X_BH=3000.0, X_BA=150.0)),
    (dict(S_S=10.0, S_O=5.0, S_NO=0.0), dict(S_S=5.0, X_S=700.0, X_BH=3000.0, X_BA=150.0)),
    (dict(S_O=0.0, S_NO=1200.0), dict(S_S=0.0, X_S=0.0, X_BH=3000.0 - (3432.0 - 0.9 - 700.0), X_BA=150.0)),
    (dict(S_O=0.0, S_NO=2000.0), dict(S_S=0.0, X_S=0.0, X_BH=0.0, X_BA=0.0)),   # beyond all four
])
def test_asm2adm_takes_the_demand_in_order(changes, left):
    u = thickened_sludge(X_ND=0.0, S_ND=0.0, S_NH=100.0, **changes)
    y = asm2adm.outputs(u, IPAR)
    # Without organic nitrogen: all S_S is sugar, X_S lipids and carbohydrates.
    assert y[A["S_su"]] == pytest.approx(left["S_S"] / 1000, abs=1e-15)
    B = left["X_BH"] + left["X_BA"]
    protein = 0.0752 * B / 0.098
    assert y[A["X_pr"]] == pytest.approx(protein / 1000, rel=1e-12, abs=1e-15)
    assert y[A["X_li"]] == pytest.approx((0.7 * left["X_S"] + 0.4 * (0.92 * B - protein)) / 1000, rel=1e-12,
                                         abs=1e-15)
    assert y[A["X_I"]] == pytest.approx((0.08 * B + 2300.0) / 1000, rel=1e-12)
    # The nitrogen of the biomass taken returns to the ammonia.
    taken = 3150.0 - B
    assert y[A["S_IN"]] == pytest.approx((100.0 + 0.08 * taken - 1.8) / 14000, rel=1e-12)


def random_asm1(rng, n):
    """Digester feeds: every component somewhere from zero to a thick sludge's value."""
    scale = stream(S_I=60, S_S=200, X_I=20000, X_S=8000, X_BH=20000, X_BA=1500, X_P=5000, S_O=8, S_NO=40,
                   S_NH=200, S_ND=20, X_ND=1500, S_ALK=20, Q=500, TEMP=30, D1=1, D2=1, D3=1, D4=1, D5=1)
    u = rng.uniform(0, 1, (n, STREAM_LEN)) * scale
    u *= rng.uniform(0, 1, u.shape) > 0.15          # some components absent
    u[:, TSS] = 0.75 * u[:, COD_SOLIDS].sum(axis=1)
    return u


def asm1_tkn(u):
    """Total Kjeldahl nitrogen of an ASM1 stream, kmol N/m3."""
    return ((u[INDEX["S_NH"]] + u[INDEX["S_ND"]] + u[INDEX["X_ND"]]) / 14000
            + i_XB * (u[INDEX["X_BH"]] + u[INDEX["X_BA"]]) / 1000 + i_XP * (u[INDEX["X_I"]] + u[INDEX["X_P"]]) / 1000)


def adm1_tkn(y):
    return (y[A["S_IN"]] + N_aa * (y[A["S_aa"]] + y[A["X_pr"]]) + N_I * (y[A["S_I"]] + y[A["X_I"]])
            + N_xc * y[A["X_xc"]] + N_bac * y[ADM1_BIOMASS].sum())


def test_asm2adm_balances_over_random_feeds():
    rng = np.random.default_rng(20261217)
    organic = [INDEX[c] for c in ("S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P")]
    pools = [INDEX[c] for c in ("S_S", "X_S", "X_BH", "X_BA")]
    for u in random_asm1(rng, 3000):
        y = asm2adm.outputs(u, IPAR)
        demand = u[INDEX["S_O"]] + 2.86 * u[INDEX["S_NO"]]
        removed = min(demand, u[pools].sum())
        assert y[ADM1_COD].sum() == pytest.approx((u[organic].sum() - removed) / 1000, rel=1e-12, abs=1e-15)
        assert adm1_tkn(y) == pytest.approx(asm1_tkn(u), rel=1e-12, abs=1e-18)
        Z = (u[INDEX["S_ALK"]] / 1000 - u[INDEX["S_NH"]] / 14000 + u[INDEX["S_NO"]] / 14000)
        assert y[A["S_cat"]] - y[A["S_an"]] == pytest.approx(Z, rel=1e-12, abs=1e-18)
        assert min(y[A["S_cat"]], y[A["S_an"]]) == 0.0
        assert np.all(np.delete(y, A["S_IN"]) >= 0)
        # Ammonia is negative only once the proteins are used up.
        assert y[A["S_IN"]] >= 0 or y[A["X_pr"]] == 0.0
        assert np.array_equal(y[A["Q"]:], u[[Q, TEMP, 16, 17, 18, 19, 20]])


def test_asm2adm_deficit_beyond_the_proteins_stays_in_the_ammonia():
    # Soluble inerts and nothing that carries nitrogen: no proteins to convert.
    u = stream(S_I=50.0, S_S=20.0, Q=10.0, TEMP=15.0)
    y = asm2adm.outputs(u, IPAR)
    assert y[A["S_IN"]] == pytest.approx(-50.0 * N_I / 1000, rel=1e-14)
    assert y[A["X_pr"]] == 0.0 and y[A["S_su"]] == pytest.approx(0.02)
    assert adm1_tkn(y) == pytest.approx(0.0, abs=1e-20)


# -- ADM1 -> ASM1 -------------------------------------------------------------

def digested(**changes):
    values = dict(S_su=0.01, S_aa=0.005, S_fa=0.1, S_va=0.01, S_bu=0.013, S_pro=0.016, S_ac=0.2,
                  S_h2=2.4e-7, S_ch4=0.055, S_IC=0.15, S_IN=0.13, S_I=0.33, X_xc=0.3, X_ch=0.03, X_pr=0.03,
                  X_li=0.03, X_su=0.42, X_aa=0.32, X_fa=0.37, X_c4=0.14, X_pro=0.05, X_ac=0.75, X_h2=0.3,
                  X_I=25.0, S_cat=0.04, S_an=0.02, Q=178.0, TEMP=35.0, D1=1.0, D2=2.0, D3=3.0, D4=4.0, D5=5.0)
    values.update(changes)
    return np.array([values[name] for name in ADM1])


def test_adm2asm_at_a_digested_sludge():
    y = adm2asm.outputs(digested(), PAR1, IPAR)
    # B_ad = 2.35 kg COD/m3.
    expected = stream(
        S_I=330.0, S_S=354.0, X_I=25000.0, X_S=390.0 + 0.92 * 2350.0, X_P=188.0,
        S_NH=0.13 * 14000 + 0.06 * 330.0,                        # 1820 + 19.8
        S_ND=0.007 * 5.0 * 14,                                   # 0.49
        X_ND=0.0376 * 300.0 + 0.098 * 30.0 + 0.08 * 2350.0 - 0.06 * 188.0,
        S_ALK=(0.04 - 0.02 + 0.13) * 1000 + 0.06 * 330.0 / 14,
        TSS=0.75 * (25000.0 + 2552.0 + 188.0), Q=178.0, TEMP=35.0, D1=1.0, D2=2.0, D3=3.0, D4=4.0, D5=5.0)
    np.testing.assert_allclose(y, expected, rtol=1e-12, atol=1e-12)


def random_adm1(rng, n):
    scale = digested() * 10.0
    scale[A["Q"]:] = [200.0, 40.0, 1.0, 1.0, 1.0, 1.0, 1.0]
    u = rng.uniform(0, 1, (n, len(ADM1))) * scale
    u[:, :A["Q"]] *= rng.uniform(0, 1, (n, A["Q"])) > 0.15
    return u


def test_adm2asm_balances_over_random_outflows():
    rng = np.random.default_rng(35)
    organic = [INDEX[c] for c in ("S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P")]
    for u in random_adm1(rng, 3000):
        y = adm2asm.outputs(u, PAR1, IPAR)
        assert y[organic].sum() / 1000 == pytest.approx(u[ADM1_COD].sum() - u[A["S_h2"]] - u[A["S_ch4"]],
                                                        rel=1e-12)
        assert asm1_tkn(y) == pytest.approx(adm1_tkn(u), rel=1e-12)
        assert (y[INDEX["S_ALK"]] / 1000 - y[INDEX["S_NH"]] / 14000) == pytest.approx(
            u[A["S_cat"]] - u[A["S_an"]], rel=1e-9, abs=1e-15)
        assert np.all(np.delete(y[:TSS], INDEX["S_ALK"]) >= 0)
        assert y[TSS] == pytest.approx(tss(y), rel=1e-14)


def test_charge_survives_a_round_trip():
    rng = np.random.default_rng(7)
    for u in random_asm1(rng, 500):
        there = asm2adm.outputs(u, IPAR)
        back = adm2asm.outputs(there, PAR1, IPAR)
        again = asm2adm.outputs(back, IPAR)
        assert again[A["S_cat"]] - again[A["S_an"]] == pytest.approx(there[A["S_cat"]] - there[A["S_an"]],
                                                                    rel=1e-12, abs=1e-17)
        assert adm1_tkn(again) == pytest.approx(adm1_tkn(there), rel=1e-12, abs=1e-18)


def test_interface_parameters_by_name():
    assert list(INTERFACE_PARAMETERS) == ["f_P", "frlixs", "frlibac", "i_XB", "i_XP", "N_aa", "N_I", "N_xc",
                                          "N_bac", "cod_no3"]
    ipar = interface_parameters(f_P=0.1)
    assert ipar[0] == 0.1 and np.array_equal(ipar[1:], IPAR[1:])
    assert IPAR[4] == IPAR[6]            # i_XP == N_I: no correction for particulate inerts
    with pytest.raises(TypeError, match="f_p"):
        interface_parameters(f_p=0.1)
    # The interfaces follow the vector they are given.
    y = adm2asm.outputs(digested(), PAR1, ipar)
    assert y[INDEX["X_P"]] == pytest.approx(235.0)
    assert math.isclose(asm2adm.AsmToAdm(ipar).outputs(thickened_sludge())[A["X_I"]], (315.0 + 2300.0) / 1000)
