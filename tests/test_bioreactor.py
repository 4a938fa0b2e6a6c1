"""The bioreactor block: a completely mixed activated-sludge reactor.

Covers the ASM1 kinetics behind `rhs` (temperature-corrected rate constants,
oxygen transfer towards the temperature-dependent saturation concentration,
the two decay forms, oxygen set-point mode, the clamping of negative
concentrations, the IEEE consequences of empty biomass or substrate), the
outlet stream of `outputs`, the module functions' defaults, binding and the
order in which bad arguments are reported, and the `Bioreactor` class.

The derivatives are checked bit for bit against `reference_rhs`, a plain
Python transcription of the kinetics that keeps the evaluation order of every
formula, so that any reordering, dropped term or wrong constant shows.
"""

import importlib
import inspect
import math
import random

import numpy as np
import pytest

from streamvec import INDEX, STREAM_LEN, stream, typical_stream

NAN = math.nan
INF = math.inf

# PAR1 layout: kinetic and stoichiometric parameters, TSS factors, anoxic
# decay factors.
(MU_H, K_S, K_OH, K_NO, B_H, MU_A, K_NH, K_OA, B_A, ETA_G, K_A, K_H, K_X,
 ETA_H, Y_H, Y_A, F_P, I_XB, I_XP) = range(19)
TSS_FACTORS = range(19, 24)
ETA_BH, ETA_BA = 24, 25
PAR_LEN = 26
U_LEN = 22
KLA = 21  # oxygen control element of the inflow

# Each temperature-dependent rate constant is corrected from its PAR1 value
# (taken as the value at 15 degC) against its value at 10 degC.
AT_10C = {MU_H: 3.0, B_H: 0.2, MU_A: 0.3, B_A: 0.03, K_A: 0.04, K_H: 2.5}

# Textbook ASM1 values at 15 degC; the anoxic decay factors differ so that a
# mix-up between the heterotrophic and autotrophic one shows.
TYPICAL_PAR = np.array([
    4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1,
    0.8, 0.67, 0.24, 0.08, 0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75,
    0.4, 0.55,
])

S_O = INDEX["S_O"]
TEMP = INDEX["TEMP"]
Q = INDEX["Q"]


@pytest.fixture(scope="session")
def bio():
    return importlib.import_module("sludgekit.bioreactor")


# ---------------------------------------------------------------------------
# Reference
# ---------------------------------------------------------------------------

def _div(a, b):
    """a / b with IEEE semantics: Python raises where the kernel divides by 0."""
    if b == 0.0:
        if a == 0.0 or a != a:
            return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)
    return a / b


def reference_rhs(x, u, par, vol, tempmodel=0.0, decay=1.0):
    """dx/dt of the reactor, each formula in its evaluation order."""
    x = [float(v) for v in x]
    u = [float(v) for v in u]
    p = [float(v) for v in par]

    t = u[15] if tempmodel < 0.5 else x[15]
    d = t - 15.0

    def corrected(i):
        return p[i] * math.exp((math.log(p[i] / AT_10C[i]) / 5.0) * d)

    mu_h, b_h, mu_a = corrected(MU_H), corrected(B_H), corrected(MU_A)
    b_a, k_a, k_h = corrected(B_A), corrected(K_A), corrected(K_H)

    kla_t = 1.024 ** d * u[KLA]
    tk = (t + 273.15) / 100.0
    so_sat = (math.exp(math.log(tk) * 24.4526 + (87.4755 / tk - 66.7354))
              * 381138.98 * 0.7617328163047619)

    # Rates see negative concentrations as zero; dilution and transfer do not.
    xc = [0.0 if v < 0 else v for v in x]
    s_s, x_s, x_bh, x_ba = xc[1], xc[3], xc[4], xc[5]
    s_o, s_no, s_nh, s_nd, x_nd = xc[7], xc[8], xc[9], xc[10], xc[11]

    m_s = s_s / (p[K_S] + s_s)
    m_oh = s_o / (p[K_OH] + s_o)
    i_oh = p[K_OH] / (p[K_OH] + s_o)
    m_no = s_no / (p[K_NO] + s_no)
    m_nh = s_nh / (p[K_NH] + s_nh)
    m_oa = s_o / (p[K_OA] + s_o)
    r_x = _div(x_s, x_bh)

    r1 = mu_h * m_s * m_oh * x_bh
    r2 = mu_h * m_s * i_oh * m_no * p[ETA_G] * x_bh
    r3 = mu_a * m_nh * m_oa * x_ba
    if decay < 0.5:
        r4 = b_h * x_bh
        r5 = b_a * x_ba
    else:
        r4 = (m_oh + p[ETA_BH] * p[K_OH] / (p[K_OH] + s_o) * s_no
              / (p[K_NO] + s_no)) * b_h * x_bh
        r5 = (m_oh + p[ETA_BA] * p[K_OH] / (p[K_OH] + s_o) * s_no
              / (p[K_NO] + s_no)) * b_a * x_ba
    r6 = k_a * s_nd * x_bh
    r7 = k_h * (r_x / (p[K_X] + r_x)) * (m_oh + p[ETA_H] * i_oh * m_no) * x_bh
    r8 = _div(x_nd * r7, x_s)

    y_h, y_a, f_p, i_xb, i_xp = p[Y_H], p[Y_A], p[F_P], p[I_XB], p[I_XP]
    R = [0.0] * 13
    R[1] = (-r1 - r2) / y_h + r7
    R[3] = (1.0 - f_p) * (r5 + r4) - r7
    R[4] = (r2 + r1) - r4
    R[5] = r3 - r5
    R[6] = (r5 + r4) * f_p
    R[7] = (-((1.0 - y_h) / y_h)) * r1 - ((4.57 - y_a) / y_a) * r3
    R[8] = r3 / y_a - ((1.0 - y_h) / (y_h * 2.86)) * r2
    R[9] = ((-i_xb) * (r2 + r1) - (i_xb + 1.0 / y_a) * r3) + r6
    R[10] = r8 - r6
    R[11] = (i_xb - i_xp * f_p) * (r5 + r4) - r8
    R[12] = ((((1.0 - y_h) / (y_h * 40.04) - i_xb / 14.0) * r2
              - (i_xb / 14.0) * r1)
             - (1.0 / (y_a * 7.0) + i_xb / 14.0) * r3 + r6 / 14.0)

    q = u[14]
    v = 1.0 / vol
    D = [((u[i] - x[i]) * q) * v for i in range(STREAM_LEN)]

    dx = [0.0] * STREAM_LEN
    for i in list(range(7)) + list(range(8, 13)):
        dx[i] = D[i] + R[i]
    if u[KLA] < 0:
        dx[7] = 0.0
    else:
        dx[7] = (R[7] + D[7]) + (so_sat - x[7]) * kla_t
    dx[15] = 0.0 if tempmodel < 0.5 else D[15]
    for i in range(16, 21):
        dx[i] = D[i] + 0.0
    return dx


def reference_outputs(x, u, par, tempmodel=0.0, activate=1.0):
    x = [float(v) for v in x]
    p = [float(v) for v in par]
    y = x[:13]
    y.append(((((p[19] * x[2] + p[20] * x[3]) + p[21] * x[4]) + p[22] * x[5])
              + p[23] * x[6]))
    y.append(float(u[14]))
    y.append(float(u[15]) if tempmodel < 0.5 else x[15])
    y.extend(x[16:21] if not activate < 0.5 else [0.0] * 5)
    return y


def assert_exact(got, want):
    """Equal to the last bit: same NaN positions, same values, same zero signs."""
    want = np.asarray(want, dtype=np.float64)
    assert type(got) is np.ndarray and got.dtype == np.float64
    assert got.shape == want.shape
    nan = np.isnan(want)
    bad = np.flatnonzero(
        (np.isnan(got) != nan)
        | (~nan & ((got != want) | (np.signbit(got) != np.signbit(want)))))
    assert bad.size == 0, [(int(i), got[i], want[i]) for i in bad]


# ---------------------------------------------------------------------------
# Plant situations
# ---------------------------------------------------------------------------

def aerobic_state(temp=14.5):
    return stream(
        S_I=30.0, S_S=0.89, X_I=2552.0, X_S=43.6, X_BH=1532.0, X_BA=88.8,
        X_P=700.0, S_O=2.0, S_NO=14.4, S_NH=0.54, S_ND=0.63, X_ND=2.82,
        S_ALK=3.6, TSS=3660.0, Q=92230.0, TEMP=temp,
        D1=0.1, D2=0.2, D3=0.3, D4=0.4, D5=0.5,
    )


def anoxic_state(temp=12.0):
    return stream(
        S_I=30.0, S_S=2.81, X_I=1149.0, X_S=82.1, X_BH=2552.0, X_BA=148.0,
        X_P=449.0, S_O=0.0043, S_NO=5.37, S_NH=7.92, S_ND=1.22, X_ND=5.28,
        S_ALK=4.93, TSS=3285.0, Q=92230.0, TEMP=temp,
        D1=1.5, D2=0.0, D3=-2.0, D4=7.0, D5=3.25,
    )


def inflow(kla, temp=15.0, q=92230.0):
    return np.concatenate([typical_stream(q=q, temp=temp), [kla]])


def random_case(rng):
    """State, inflow, PAR1 and volume spread over several decades; about one
    concentration in seven is negative and the oxygen element is sometimes
    zero or negative (set-point mode)."""
    def conc():
        sign = -1.0 if rng.random() < 0.15 else 1.0
        return sign * 10.0 ** rng.uniform(-3, 4)

    x = [conc() for _ in range(STREAM_LEN)]
    u = [conc() for _ in range(STREAM_LEN)]
    x[TEMP], u[TEMP] = rng.uniform(5.0, 30.0), rng.uniform(5.0, 30.0)
    x[Q] = 10.0 ** rng.uniform(1, 5)
    u[Q] = rng.choice((10.0 ** rng.uniform(1, 5), 0.0))
    u.append(rng.choice((10.0 ** rng.uniform(-1, 3), 0.0, -0.0,
                         -rng.uniform(0.5, 3.0))))
    par = [v * rng.uniform(0.5, 2.0) for v in TYPICAL_PAR]
    return (np.array(x), np.array(u), np.array(par),
            10.0 ** rng.uniform(2, 4))


SWITCHES = [(0.0, 0.0), (0.0, 1.0), (1.0, 0.0), (1.0, 1.0)]
SWITCH_IDS = [f"tempmodel{int(t)}-decay{int(d)}" for t, d in SWITCHES]

REALISTIC = {
    "aerated": (aerobic_state, 240.0, 17.0),
    "anoxic, no aeration": (anoxic_state, 0.0, 11.0),
    "oxygen set-point": (aerobic_state, -2.0, 13.0),
}


# ---------------------------------------------------------------------------
# Kinetics: bit-exact derivatives
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("tempmodel,decay", SWITCHES, ids=SWITCH_IDS)
@pytest.mark.parametrize("situation", list(REALISTIC))
def test_rhs_matches_reference_on_plant_states(bio, situation, tempmodel, decay):
    make_state, kla, inflow_temp = REALISTIC[situation]
    x, u = make_state(), inflow(kla, temp=inflow_temp)
    got = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0, tempmodel, 1.0, decay)
    assert np.isfinite(got).all()
    assert_exact(got, reference_rhs(x, u, TYPICAL_PAR, 1333.0, tempmodel, decay))


@pytest.mark.parametrize("tempmodel,decay", SWITCHES, ids=SWITCH_IDS)
def test_rhs_matches_reference_on_random_states(bio, rng, tempmodel, decay):
    for _ in range(150):
        x, u, par, vol = random_case(rng)
        got = bio.rhs(x, u, par, vol, 8.0, tempmodel, 1.0, decay)
        assert_exact(got, reference_rhs(x, u, par, vol, tempmodel, decay))


def test_non_reacting_positions(bio, rng):
    # TSS and Q are never integrated; S_I, X_I and D1..D5 follow the
    # dilution alone (D + 0.0 turns a -0.0 dilution into +0.0).
    for _ in range(50):
        x, u, par, vol = random_case(rng)
        dx = bio.rhs(x, u, par, vol, 8.0, rng.choice((0.0, 1.0)), 1.0,
                     rng.choice((0.0, 1.0)))
        assert dx[13] == 0.0 and dx[14] == 0.0
        assert not np.signbit(dx[[13, 14]]).any()
        for i in (0, 2, 16, 17, 18, 19, 20):
            assert_exact(dx[i:i + 1], [((u[i] - x[i]) * u[14]) * (1.0 / vol) + 0.0])


# ---------------------------------------------------------------------------
# Kinetics: temperature correction of the rate constants
# ---------------------------------------------------------------------------

def probe(temp_entries, changes, tempmodel, u_temp, x_temp, **state):
    """PAR1, state and inflow of a reactor without flow in which one process
    rate alone shows in one derivative; all other PAR1 entries are 1."""
    par = np.ones(PAR_LEN)
    for i, v in temp_entries.items():
        par[i] = v
    for i, v in changes.items():
        par[i] = v
    x = stream(TEMP=x_temp, **state)
    u = np.concatenate([x, [0.0]])
    u[Q], u[TEMP] = 0.0, u_temp
    return par, x, u


# constant, PAR1 changes, state, DECAY, observed position, sign
RATE_PROBES = {
    # Anoxic heterotrophic growth at unit biomass: M_S = M_NO = I_OH = 1;
    # decay switched off by eta_bH = 0 at zero oxygen.
    "mu_H": (MU_H, {K_S: 0.0, K_NO: 0.0, ETA_BH: 0.0},
             dict(S_S=1.0, S_NO=1.0, X_BH=1.0), 1.0, "X_BH", 1.0),
    # No substrate: heterotrophs only decay.
    "b_H": (B_H, {}, dict(X_BH=1.0), 0.0, "X_BH", -1.0),
    # Nitrification with Y_A = 1 turns into nitrate at the growth rate.
    "mu_A": (MU_A, {K_NH: 0.0, K_OA: 0.0},
             dict(S_NH=1.0, S_O=1.0, X_BA=1.0), 0.0, "S_NO", 1.0),
    # No ammonia: autotrophs only decay.
    "b_A": (B_A, {}, dict(X_BA=1.0), 0.0, "X_BA", -1.0),
    # Ammonification of unit S_ND by unit biomass, no X_ND to hydrolyse.
    "k_a": (K_A, {}, dict(S_ND=1.0, X_BH=1.0, X_S=1.0), 0.0, "S_ND", -1.0),
    # Aerobic hydrolysis with a saturated X_S/X_BH term releases S_S.
    "k_h": (K_H, {K_OH: 0.0, K_X: 0.0},
            dict(S_O=1.0, X_S=1.0, X_BH=1.0), 0.0, "S_S", 1.0),
}

AT_15C = {MU_H: 4.0, B_H: 0.3, MU_A: 0.5, B_A: 0.05, K_A: 0.05, K_H: 3.0}


def probe_rate(bio, name, entries, tempmodel, u_temp, x_temp):
    entry, changes, state, decay, pos, sign = RATE_PROBES[name]
    par, x, u = probe(entries, changes, tempmodel, u_temp, x_temp, **state)
    dx = bio.rhs(x, u, par, 1000.0, 8.0, tempmodel, 1.0, decay)
    return sign * dx[INDEX[pos]]


# tempmodel, inflow temperature, state temperature, kinetic temperature
TEMPERATURE_SOURCES = [
    (0.0, 15.0, 10.0, 15.0),
    (0.0, 10.0, 15.0, 10.0),
    (1.0, 15.0, 10.0, 10.0),
    (1.0, 10.0, 15.0, 15.0),
    (1.0, 20.0, 20.0, 20.0),
]


@pytest.mark.parametrize("tempmodel,u_temp,x_temp,kinetic_temp",
                         TEMPERATURE_SOURCES)
@pytest.mark.parametrize("name", list(RATE_PROBES))
def test_rate_constant_temperature_correction(bio, name, tempmodel, u_temp,
                                              x_temp, kinetic_temp):
    entry = RATE_PROBES[name][0]
    p, r = AT_15C[entry], AT_10C[entry]
    got = probe_rate(bio, name, AT_15C, tempmodel, u_temp, x_temp)
    if kinetic_temp == 15.0:
        # The PAR1 entry is the value at 15 degC: no correction at all.
        assert got == p
    elif kinetic_temp == 10.0:
        assert abs(got - r) <= 1e-15
        assert got != p
    else:
        # Five degrees above 15 the factor p/r applies once more.
        assert got == pytest.approx(p * p / r, rel=1e-14)


@pytest.mark.parametrize("name", list(RATE_PROBES))
def test_non_positive_rate_constant(bio, name):
    # The logarithm of a zero entry is -inf: the constant vanishes above
    # 15 degC and is NaN (0 * inf or -inf * 0) at or below it. A negative
    # entry has no logarithm at all.
    entry = RATE_PROBES[name][0]
    for value, temp, expected in [(0.0, 20.0, 0.0), (0.0, 15.0, NAN),
                                  (0.0, 10.0, NAN), (-1.0, 20.0, NAN),
                                  (-1.0, 15.0, NAN), (-1.0, 10.0, NAN)]:
        got = probe_rate(bio, name, {**AT_15C, entry: value}, 0.0, temp, temp)
        if math.isnan(expected):
            assert math.isnan(got), (value, temp)
        else:
            assert got == expected, (value, temp)


# ---------------------------------------------------------------------------
# Kinetics: oxygen
# ---------------------------------------------------------------------------

def aeration_probe(temp, kla, s_o=0.0):
    """A reactor without flow holding heterotrophs but no substrate and no
    autotrophs: no process consumes oxygen, so dx[S_O] is the transfer term
    alone."""
    par, x, u = probe(AT_15C, {}, 0.0, temp, temp, X_BH=1.0, S_O=s_o)
    u[KLA] = kla
    return par, x, u


@pytest.mark.parametrize("temp,expected,tol", [
    (15.0, 8.0, 1e-11), (10.0, 8.91, 0.01), (20.0, 7.26, 0.01),
])
def test_oxygen_saturation(bio, temp, expected, tol):
    par, x, u = aeration_probe(temp, kla=1.0)
    dx = bio.rhs(x, u, par, 1000.0, 8.0, 0.0, 1.0, 0.0)
    # The transfer coefficient itself grows by 1.024 per degree.
    assert abs(dx[S_O] / 1.024 ** (temp - 15.0) - expected) <= tol


def test_transfer_coefficient_is_taken_as_is_at_15_degrees(bio):
    par, x, u = aeration_probe(15.0, kla=1.0)
    so_sat = bio.rhs(x, u, par, 1000.0, 8.0)[S_O]
    for kla in (240.0, 3.7, 1e-3):
        u[KLA] = kla
        assert bio.rhs(x, u, par, 1000.0, 8.0)[S_O] == so_sat * kla


def test_negative_oxygen_is_no_oxygen_to_the_biomass(bio):
    # S_O = -1 runs the rates as at S_O = 0 (no aerobic growth, full anoxic
    # terms), but the transfer drives towards saturation from -1.
    def case(s_o):
        par, x, u = probe(AT_15C, {Y_H: 0.67}, 0.0, 15.0, 15.0, S_S=5.0,
                          S_NO=2.0, S_NH=3.0, X_BH=1.0, X_BA=1.0, X_S=1.0,
                          S_O=s_o)
        u[KLA] = 1.0
        return par, x, u, bio.rhs(x, u, par, 1000.0, 8.0)

    par, x, u, dx = case(-1.0)
    *_, dx0 = case(0.0)
    others = [i for i in range(STREAM_LEN) if i != S_O]
    assert_exact(dx[others], dx0[others])
    assert dx0[INDEX["S_NO"]] < 0.0  # denitrification runs
    assert abs(dx0[S_O] - 8.0) < 1e-11  # saturation at 15 degC, KLa = 1
    assert dx[S_O] == dx0[S_O] + 1.0  # (SO_sat + 1) * KLa with KLa = 1
    assert_exact(dx, reference_rhs(x, u, par, 1000.0))


@pytest.mark.parametrize("kla", [-2.0, -1e-300, -INF])
@pytest.mark.parametrize("make_state", [aerobic_state, anoxic_state])
def test_oxygen_set_point_mode(bio, make_state, kla):
    x = make_state()
    u = inflow(kla)
    before = x.copy()
    dx = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0)
    assert dx[S_O] == 0.0 and not np.signbit(dx[S_O])
    # The set-point magnitude reaches no result: the rates use the state's
    # own oxygen, and the caller's state is left alone.
    assert_exact(dx, reference_rhs(x, u, TYPICAL_PAR, 1333.0))
    u2 = u.copy()
    u2[KLA] = -7.5
    assert_exact(bio.rhs(x, u2, TYPICAL_PAR, 1333.0, 8.0), dx)
    assert_exact(x, before)


@pytest.mark.parametrize("kla", [0.0, -0.0])
def test_zero_transfer_coefficient_is_not_set_point_mode(bio, kla):
    x, u = aerobic_state(), inflow(kla)
    dx = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0)
    # Consumption and dilution remain, without any transfer term.
    assert dx[S_O] < 0.0
    assert_exact(dx, reference_rhs(x, u, TYPICAL_PAR, 1333.0))
    u[KLA] = -1.0
    assert bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0)[S_O] == 0.0


# ---------------------------------------------------------------------------
# Kinetics: clamping, decay forms, temperature mode, non-finite results
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["S_S", "X_S", "X_BH", "X_BA", "S_O", "S_NO",
                                  "S_NH", "S_ND", "X_ND", "S_ALK", "X_P"])
def test_negative_concentration_counts_as_zero_in_rates_only(bio, name):
    k = INDEX[name]
    u = inflow(240.0, temp=16.0)
    neg, zero = aerobic_state(), aerobic_state()
    neg[k], zero[k] = -3.0, 0.0
    dn = bio.rhs(neg, u, TYPICAL_PAR, 1333.0, 8.0)
    dz = bio.rhs(zero, u, TYPICAL_PAR, 1333.0, 8.0)
    # Only the component's own dilution (and for S_O its transfer) sees the
    # stored negative value.
    others = [i for i in range(STREAM_LEN) if i != k]
    assert_exact(dn[others], dz[others])
    assert dn[k] != dz[k]
    assert_exact(dn, reference_rhs(neg, u, TYPICAL_PAR, 1333.0))


# DECAY value, S_O, S_NO, (heterotrophic, autotrophic) decay factor
DECAY_CASES = [
    (0.0, 1.0, 1.0, (1.0, 1.0)),
    (0.0, 0.0, 0.0, (1.0, 1.0)),
    # Anoxic form: both use the heterotrophic M_OH, K_OH and K_NO
    # (K_OA = 3 and K_NH = 2 here would give other numbers).
    (1.0, 0.0, 0.0, (0.0, 0.0)),
    (1.0, 1.0, 0.0, (0.5, 0.5)),
    (1.0, 0.0, 1.0, (0.4 * 1.0 / 1.0 * 1.0 / 2.0, 0.6 * 1.0 / 1.0 * 1.0 / 2.0)),
    (1.0, 1.0, 1.0, (0.5 + 0.4 * 1.0 / 2.0 * 1.0 / 2.0,
                     0.5 + 0.6 * 1.0 / 2.0 * 1.0 / 2.0)),
]


@pytest.mark.parametrize("decay,s_o,s_no,factors", DECAY_CASES)
def test_decay_forms(bio, decay, s_o, s_no, factors):
    # No substrate and no ammonia: biomass only decays, so dx[X_BH] and
    # dx[X_BA] are minus the two decay rates.
    par, x, u = probe(AT_15C, {K_OH: 1.0, K_NO: 1.0, K_OA: 3.0, K_NH: 2.0,
                               ETA_BH: 0.4, ETA_BA: 0.6},
                      0.0, 15.0, 15.0, X_BH=2.0, X_BA=4.0, X_S=1.0,
                      S_O=s_o, S_NO=s_no)
    dx = bio.rhs(x, u, par, 1000.0, 8.0, 0.0, 1.0, decay)
    assert dx[INDEX["X_BH"]] == -(factors[0] * 0.3 * 2.0)
    assert dx[INDEX["X_BA"]] == -(factors[1] * 0.05 * 4.0)
    # Decay consumes neither oxygen nor nitrate in either form.
    assert dx[S_O] == 0.0 and dx[INDEX["S_NO"]] == 0.0


def test_decay_switch_changes_only_the_decay_rates(bio):
    x, u = anoxic_state(), inflow(0.0, temp=12.0)
    plain = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0, 0.0, 1.0, 0.0)
    anoxic = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0, 0.0, 1.0, 1.0)
    # Positions fed by rho_4/rho_5 only through X_S, X_BH, X_BA, X_P, X_ND.
    changed = np.flatnonzero(plain != anoxic).tolist()
    assert changed == [3, 4, 5, 6, 11]
    # Reduced under anoxic conditions, never increased.
    assert anoxic[INDEX["X_P"]] < plain[INDEX["X_P"]]


@pytest.mark.parametrize("x_temp", [15.0, 9.0, 30.0, NAN])
def test_temperature_follows_inflow_or_mixing(bio, x_temp):
    x, u = aerobic_state(temp=x_temp), inflow(240.0, temp=11.0)
    # TEMPMODEL 0: the reactor takes the inflow temperature, nothing to
    # integrate whatever the state holds.
    dx = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0, 0.0)
    assert dx[TEMP] == 0.0 and np.isfinite(dx).all()
    # TEMPMODEL 1: the temperature is a state that mixes with the inflow.
    dx = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0, 1.0)
    expected = ((11.0 - x_temp) * u[Q]) * (1.0 / 1333.0)
    assert_exact(dx[TEMP:TEMP + 1], [expected])
    assert_exact(dx, reference_rhs(x, u, TYPICAL_PAR, 1333.0, 1.0))


@pytest.mark.parametrize("name, nan_at", [
    # X_S = 0: hydrolysis is 0, and the organic nitrogen hydrolysis
    # X_ND * 0 / 0 is NaN in S_ND and X_ND only.
    ("X_S", [10, 11]),
    # X_BH = 0: X_S / X_BH is infinite, hydrolysis NaN, and with it S_S,
    # X_S, S_ND and X_ND; X_BH itself changes by dilution alone.
    ("X_BH", [1, 3, 10, 11]),
])
@pytest.mark.parametrize("value", [0.0, -4.0])   # empty, or empty after clamping
def test_empty_substrate_or_biomass(bio, name, nan_at, value):
    x = aerobic_state()
    x[INDEX[name]] = value
    u = inflow(240.0)
    dx = bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0)
    assert np.flatnonzero(np.isnan(dx)).tolist() == nan_at
    if name == "X_BH":
        assert dx[INDEX["X_BH"]] == ((u[4] - value) * u[Q]) * (1.0 / 1333.0)
    assert_exact(dx, reference_rhs(x, u, TYPICAL_PAR, 1333.0))


# ---------------------------------------------------------------------------
# Switch threshold: off only below 0.5, so 0.5 and NaN are on
# ---------------------------------------------------------------------------

SWITCH_VALUES = [
    (0.0, False), (-1.0, False), (-INF, False), (0.49999999999999994, False),
    (0.5, True), (NAN, True), (1.0, True), (0.75, True), (INF, True),
]
SWITCH_VALUE_IDS = [repr(v) for v, _ in SWITCH_VALUES]


@pytest.mark.parametrize("value,on", SWITCH_VALUES, ids=SWITCH_VALUE_IDS)
def test_tempmodel_switch(bio, value, on):
    x, u = aerobic_state(temp=9.0), inflow(240.0, temp=18.0)
    canonical = 1.0 if on else 0.0
    assert_exact(bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0, value),
                 reference_rhs(x, u, TYPICAL_PAR, 1333.0, canonical))
    assert bio.outputs(x, u, TYPICAL_PAR, 1333.0, 8.0, value)[TEMP] == (
        9.0 if on else 18.0)


@pytest.mark.parametrize("value,on", SWITCH_VALUES, ids=SWITCH_VALUE_IDS)
def test_decay_switch(bio, value, on):
    x, u = anoxic_state(), inflow(0.0)
    canonical = 1.0 if on else 0.0
    assert_exact(bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0, 0.0, 1.0, value),
                 reference_rhs(x, u, TYPICAL_PAR, 1333.0, 0.0, canonical))


@pytest.mark.parametrize("value,on", SWITCH_VALUES, ids=SWITCH_VALUE_IDS)
def test_activate_switch(bio, value, on):
    x, u = anoxic_state(), inflow(0.0)
    y = bio.outputs(x, u, TYPICAL_PAR, 1333.0, 8.0, 0.0, value)
    assert_exact(y[16:], x[16:] if on else np.zeros(5))
    # D3 = -2.0 and D2 = 0.0 in this state: copied as they are.
    assert_exact(y[:16], reference_outputs(x, u, TYPICAL_PAR)[:16])


@pytest.mark.parametrize("sosat", [0.0, 8.0, -1e300, NAN, INF])
@pytest.mark.parametrize("activate", [0.0, 1.0, NAN])
def test_rhs_reads_neither_sosat_nor_activate(bio, sosat, activate):
    # The saturation concentration always comes from the temperature.
    x, u = aerobic_state(), inflow(240.0, temp=17.0)
    assert_exact(bio.rhs(x, u, TYPICAL_PAR, 1333.0, sosat, 1.0, activate, 1.0),
                 reference_rhs(x, u, TYPICAL_PAR, 1333.0, 1.0, 1.0))


# ---------------------------------------------------------------------------
# Outlet stream
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("tempmodel", [0.0, 1.0])
@pytest.mark.parametrize("activate", [0.0, 1.0])
def test_outputs_match_reference(bio, rng, tempmodel, activate):
    for _ in range(50):
        x, u, par, vol = random_case(rng)
        y = bio.outputs(x, u, par, vol, 8.0, tempmodel, activate)
        assert_exact(y, reference_outputs(x, u, par, tempmodel, activate))


@pytest.mark.parametrize("factors,particulates,tss", [
    # Equal conversion factors of 0.75 over X_I..X_P = 1..5.
    ([0.75] * 5, [1.0, 2.0, 3.0, 4.0, 5.0], 11.25),
    # Distinct factors: each belongs to its own component.
    ([0.5, 0.25, 2.0, 4.0, 8.0], [1.0, 2.0, 3.0, 4.0, 5.0], 63.0),
    # Summed left to right: 0.75 + 0.5 + 2.0 = 3.25 is lost to rounding
    # next to 1e16 and comes back as 4.0; an exact or pairwise sum gives 3.25.
    ([0.75, 0.5, 2.0, 1.0, 0.25], [1.0, 1.0, 1.0, 1e16, -4e16], 4.0),
])
def test_outputs_tss(bio, factors, particulates, tss):
    par = TYPICAL_PAR.copy()
    par[19:24] = factors
    x = stream(X_I=particulates[0], X_S=particulates[1], X_BH=particulates[2],
               X_BA=particulates[3], X_P=particulates[4], TSS=-99.0)
    assert bio.outputs(x, inflow(240.0), par, 1333.0, 8.0)[13] == tss


def test_outputs_pass_the_state_through(bio):
    x = anoxic_state(temp=13.0)
    x[INDEX["S_S"]] = -3.0   # negative values are not clamped in the stream
    x[INDEX["X_BH"]] = -20.0
    u = inflow(-2.0, temp=18.0, q=500.0)
    y = bio.outputs(x, u, TYPICAL_PAR, 1333.0, 8.0)
    assert_exact(y[:13], x[:13])
    assert y[INDEX["S_S"]] == -3.0
    assert y[S_O] == x[S_O]  # also in oxygen set-point mode
    assert y[Q] == 500.0     # outflow equals inflow
    assert y[TEMP] == 18.0   # default: the inflow temperature
    assert_exact(y[16:], x[16:])  # default ACTIVATE 1.0
    assert_exact(y, reference_outputs(x, u, TYPICAL_PAR))


def test_outputs_read_only_state_flow_and_temperature(bio):
    x = aerobic_state()
    u = inflow(240.0, temp=18.0, q=500.0)
    expected = bio.outputs(x, u, TYPICAL_PAR, 1333.0, 8.0, 0.0, 1.0)
    # The inflow's concentrations, D1..D5 and oxygen element, the volume,
    # the saturation value and the kinetic part of PAR1 are not read.
    u2 = np.full(U_LEN, NAN)
    u2[Q], u2[TEMP] = 500.0, 18.0
    par2 = np.full(PAR_LEN, NAN)
    par2[19:24] = TYPICAL_PAR[19:24]
    assert_exact(bio.outputs(x, u2, par2, 0.0, NAN, 0.0, 1.0), expected)
    assert_exact(bio.outputs(x, u2, par2, -1.0, -INF), expected)


def test_empty_stream_passes_with_zero_tss(bio):
    x = stream(Q=1000.0, TEMP=12.0)
    y = bio.outputs(x, inflow(0.0, temp=12.0, q=1000.0), TYPICAL_PAR, 1333.0, 8.0)
    assert y.tolist() == x.tolist()
    assert y[13] == 0.0 and not np.signbit(y[13])


# ---------------------------------------------------------------------------
# Module functions: init, defaults, argument order, binding
# ---------------------------------------------------------------------------

def test_init_returns_a_copy(bio):
    x0 = aerobic_state()
    for a in (bio.init(x0), bio.init(XINIT=x0)):
        assert_exact(a, x0)
        assert a is not x0 and not np.shares_memory(a, x0)
    assert_exact(bio.init(x0.tolist()), x0)


def test_defaults(bio):
    x, u = aerobic_state(temp=9.0), inflow(240.0, temp=18.0)
    p = (TYPICAL_PAR, 1333.0, 8.0)
    # TEMPMODEL 0.0, ACTIVATE 1.0, DECAY 1.0.
    assert_exact(bio.rhs(x, u, *p), bio.rhs(x, u, *p, 0.0, 1.0, 1.0))
    assert_exact(bio.rhs(x, u, *p), reference_rhs(x, u, TYPICAL_PAR, 1333.0, 0.0, 1.0))
    assert_exact(bio.outputs(x, u, *p), bio.outputs(x, u, *p, 0.0, 1.0))
    assert_exact(bio.outputs(x, u, *p), reference_outputs(x, u, TYPICAL_PAR, 0.0, 1.0))
    assert_exact(bio.rhs(u=u, DECAY=0.0, x=x, SOSAT1=8.0, VOL1=1333.0,
                         PAR1=TYPICAL_PAR),
                 bio.rhs(x, u, *p, 0.0, 1.0, 0.0))
    assert_exact(bio.outputs(PAR1=TYPICAL_PAR, u=u, VOL1=1333.0, x=x,
                             SOSAT1=8.0, TEMPMODEL=1.0),
                 bio.outputs(x, u, *p, 1.0, 1.0))


GOOD_X, GOOD_U, GOOD_P = aerobic_state(), inflow(240.0), TYPICAL_PAR
BAD_X, BAD_U, BAD_P = np.ones(20), aerobic_state(), np.ones((2, 13))

MSG_X = "x must be a 1D float64 array of length 21"
MSG_U = "u must be a 1D float64 array of length 22"
MSG_P = "PAR1 must be a 1D float64 array of length 26"


@pytest.mark.parametrize("fn", ["outputs", "rhs"])
@pytest.mark.parametrize("x,u,par,exc,message", [
    (BAD_X, BAD_U, BAD_P, ValueError, MSG_X),
    (GOOD_X, BAD_U, BAD_P, ValueError, MSG_U),
    (GOOD_X, np.ones(23), GOOD_P, ValueError, MSG_U),
    (GOOD_X, GOOD_U, np.ones(25), ValueError, MSG_P),
    (GOOD_X, GOOD_U, BAD_P, ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.ones(22), GOOD_U, GOOD_P, ValueError, MSG_X),
])
def test_first_bad_array_is_reported(bio, fn, x, u, par, exc, message):
    with pytest.raises(exc) as err:
        getattr(bio, fn)(x, u, par, 1333.0, 8.0)
    assert str(err.value) == message


@pytest.mark.parametrize("fn", ["outputs", "rhs"])
def test_scalars_are_converted_before_arrays(bio, fn):
    # Each scalar (SOSAT1 too, though nothing reads it) is refused at
    # binding, before any array is looked at, and in parameter order: the
    # first bad one is the one reported.
    names = ["VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY"]
    if fn == "outputs":
        names = names[:-1]
    bad = [None, "8", [1.0], 1j, "text"]
    for k in range(len(names)):
        args = [1333.0, 8.0, 0.0, 1.0, 1.0][:len(names)]
        for j in range(k, len(names)):
            args[j] = bad[j]
        with pytest.raises(TypeError) as err:
            getattr(bio, fn)(BAD_X, BAD_U, BAD_P, *args)
        assert type(bad[k]).__name__ in str(err.value), names[k]


def test_init_length_message_names_xinit1(bio):
    for bad in (np.ones(20), np.ones(22), [], 3.0):
        for call in (lambda: bio.init(bad), lambda: bio.init(XINIT=bad)):
            with pytest.raises(ValueError) as err:
                call()
            assert str(err.value) == "XINIT1 must be a 1D float64 array of length 21"


def _inst(m):
    return m.Bioreactor(aerobic_state(), TYPICAL_PAR, 1333.0, 8.0, 0.0, 1.0, 1.0)


P5 = (GOOD_X, GOOD_U, GOOD_P, 1333.0, 8.0)

BINDING_ERRORS = [
    (lambda m: m.init(), "init() takes exactly 1 positional argument (0 given)"),
    (lambda m: m.init(GOOD_X, GOOD_X),
     "init() takes exactly 1 positional argument (2 given)"),
    (lambda m: m.init(GOOD_X, XINIT1=GOOD_X),
     "init() got an unexpected keyword argument 'XINIT1'"),
    (lambda m: m.outputs(*P5[:4]),
     "outputs() takes at least 5 positional arguments (4 given)"),
    (lambda m: m.outputs(*P5, 0.0, 1.0, 1.0),
     "outputs() takes at most 7 positional arguments (8 given)"),
    (lambda m: m.outputs(*P5, DECAY=1.0),
     "outputs() got an unexpected keyword argument 'DECAY'"),
    (lambda m: m.rhs(*P5[:4]),
     "rhs() takes at least 5 positional arguments (4 given)"),
    (lambda m: m.rhs(*P5, 0.0, 1.0, 1.0, 1.0),
     "rhs() takes at most 8 positional arguments (9 given)"),
    # With keywords, the count is the position of the first missing one.
    (lambda m: m.rhs(x=GOOD_X, u=GOOD_U, PAR1=GOOD_P, SOSAT1=8.0),
     "rhs() takes at least 5 positional arguments (3 given)"),
    (lambda m: m.rhs(*P5, VOL1=1.0),
     "rhs() got multiple values for keyword argument 'VOL1'"),
    (lambda m: m.Bioreactor(*P5[:1], *P5[2:], 0.0, 1.0),
     "__init__() takes exactly 8 positional arguments (7 given)"),
    (lambda m: m.Bioreactor(GOOD_X, GOOD_P, 1333.0, 8.0, 0.0, 1.0, 1.0, 1.0),
     "__init__() takes exactly 8 positional arguments (9 given)"),
    (lambda m: m.Bioreactor(GOOD_X, GOOD_P, 1333.0, 8.0, 0.0, 1.0, 1.0,
                            XINIT=GOOD_X),
     "__init__() got an unexpected keyword argument 'XINIT'"),
    (lambda m: m.Bioreactor.initialize(),
     "initialize() takes at least 1 positional argument (0 given)"),
    (lambda m: _inst(m).initialize(GOOD_X, GOOD_X),
     "initialize() takes at most 2 positional arguments (3 given)"),
    (lambda m: _inst(m).outputs(),
     "outputs() takes at least 2 positional arguments (1 given)"),
    (lambda m: _inst(m).outputs(GOOD_U, GOOD_X, GOOD_X),
     "outputs() takes at most 3 positional arguments (4 given)"),
    (lambda m: _inst(m).rhs(),
     "rhs() takes at least 2 positional arguments (1 given)"),
    (lambda m: _inst(m).derivatives(GOOD_U, GOOD_X, GOOD_X),
     "rhs() takes at most 3 positional arguments (4 given)"),
    (lambda m: _inst(m).rhs(x=GOOD_X),
     "rhs() takes at least 2 positional arguments (1 given)"),
    # The methods read the stored parameters and take none of their own.
    (lambda m: _inst(m).rhs(GOOD_U, DECAY=0.0),
     "rhs() got an unexpected keyword argument 'DECAY'"),
    (lambda m: _inst(m).outputs(GOOD_U, u=GOOD_U),
     "outputs() got multiple values for keyword argument 'u'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS,
                         ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(bio, call, message):
    with pytest.raises(TypeError) as err:
        call(bio)
    assert str(err.value) == message


# ---------------------------------------------------------------------------
# The Bioreactor class
# ---------------------------------------------------------------------------

def test_module_names(bio):
    assert bio.Block is bio.Bioreactor
    assert bio.Bioreactor.derivatives is bio.Bioreactor.rhs
    assert bio.__all__ == ["init", "outputs", "rhs", "Bioreactor", "Block"]
    title, _, rest = bio.Bioreactor.__doc__.partition("\n")
    assert title.endswith("Bioreactor block.")
    assert rest == ("\n    Parameters:\n      XINIT1, PAR1, VOL1, SOSAT1, "
                    "TEMPMODEL, ACTIVATE, DECAY\n    ")


def test_constructor_stores_parameters_in_order(bio):
    x0, par = anoxic_state(), TYPICAL_PAR.copy()
    b = bio.Bioreactor(x0, par, 1333, np.float64(8.0), False, True, 1)
    assert list(vars(b)) == ["PAR1", "VOL1", "SOSAT1", "TEMPMODEL",
                             "ACTIVATE", "DECAY", "x"]
    assert b.PAR1 is par  # no conversion needed: the caller's own array
    assert [(type(getattr(b, k)), getattr(b, k))
            for k in ("VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY")] == [
        (float, 1333.0), (float, 8.0), (float, 0.0), (float, 1.0), (float, 1.0)]
    assert_exact(b.x, x0)
    assert not np.shares_memory(b.x, x0)
    # In-place changes: seen through the shared PAR1, not through XINIT1.
    par[K_H] = 2.0
    x0[:] = 0.0
    u = inflow(0.0)
    assert_exact(b.rhs(u), reference_rhs(anoxic_state(), u, par, 1333.0, 0.0, 1.0))


def test_constructor_converts_par1_when_needed(bio):
    for par in (TYPICAL_PAR.tolist(), TYPICAL_PAR.astype(np.float32),
                np.repeat(TYPICAL_PAR, 2)[::2]):
        b = bio.Bioreactor(anoxic_state(), par, 1333.0, 8.0, 0.0, 1.0, 1.0)
        assert b.PAR1 is not par
        assert type(b.PAR1) is np.ndarray and b.PAR1.dtype == np.float64
        assert_exact(b.PAR1, np.asarray(par, dtype=np.float64))


SCALAR_VALUES = [
    ("list", [1000.0, 5.0], 1000.0),
    ("nested", [[2.5, 3.0], [4.0, 5.0]], 2.5),
    ("reversed view", np.array([1.0, 2.0, 3.0])[::-1], 3.0),
    ("int", 7, 7.0),
    ("float32", np.float32(0.1), float(np.float32(0.1))),
    ("0-d array", np.array(12.5), 12.5),
    ("numeric text", "7.5", 7.5),
]


@pytest.mark.parametrize("name", ["VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY"])
@pytest.mark.parametrize("value,expected", [c[1:] for c in SCALAR_VALUES],
                         ids=[c[0] for c in SCALAR_VALUES])
def test_constructor_scalar_rule(bio, name, value, expected):
    # First element in row-major order of the float64 array NumPy makes.
    assert expected == float(np.asarray(value, dtype=np.float64).ravel()[0])
    args = dict(XINIT1=anoxic_state(), PAR1=TYPICAL_PAR, VOL1=1333.0,
                SOSAT1=8.0, TEMPMODEL=0.0, ACTIVATE=1.0, DECAY=1.0)
    args[name] = value
    b = bio.Bioreactor(**args)
    assert type(getattr(b, name)) is float and getattr(b, name) == expected


@pytest.mark.parametrize("value", [[], np.empty((0, 3)), "abc", object(),
                                   [1.0, [2.0]]],
                         ids=["empty list", "empty 2-D", "text", "object",
                              "ragged"])
def test_constructor_scalar_errors_are_numpys(bio, value):
    try:
        float(np.asarray(value, dtype=np.float64).ravel()[0])
    except Exception as exc:  # noqa: BLE001 - NumPy's own outcome
        expected = (type(exc), str(exc))
    else:
        pytest.fail("NumPy accepted the value")
    if isinstance(value, list) and not value:
        assert expected[0] is IndexError
    with pytest.raises(Exception) as err:
        bio.Bioreactor(anoxic_state(), TYPICAL_PAR, value, 8.0, 0.0, 1.0, 1.0)
    assert (type(err.value), str(err.value)) == expected


def test_failed_constructor_keeps_what_it_stored_before(bio):
    cls = bio.Bioreactor
    # PAR1 first, then the five scalars, then the state.
    b = object.__new__(cls)
    with pytest.raises(ValueError, match="^PAR1 must"):
        cls.__init__(b, np.ones(3), np.ones(3), 1333.0, 8.0, 0.0, 1.0, 1.0)
    assert vars(b) == {}
    with pytest.raises(IndexError):
        cls.__init__(b, np.ones(3), TYPICAL_PAR, 1333.0, 8.0, 1.0, 0.0, [])
    assert list(vars(b)) == ["PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE"]
    assert b.TEMPMODEL == 1.0 and b.ACTIVATE == 0.0
    with pytest.raises(ValueError) as err:
        cls.__init__(b, np.ones(3), TYPICAL_PAR, 1333.0, 8.0, 1.0, 0.0, 0.0)
    assert str(err.value) == "XINIT1 must be a 1D float64 array of length 21"
    assert "x" not in vars(b) and b.DECAY == 0.0
    # On a built instance, a bad state leaves the old one in place.
    b = _inst(bio)
    old = b.x
    with pytest.raises(ValueError):
        cls.__init__(b, np.ones((21, 1)), TYPICAL_PAR, 500.0, 8.0, 0.0, 1.0, 1.0)
    assert b.x is old and b.VOL1 == 500.0


def test_initialize(bio):
    b = _inst(bio)
    x = b.x
    first = b.initialize()
    assert_exact(first, aerobic_state())
    assert first is not x and not np.shares_memory(first, x)
    first[:] = -1.0  # the returned copy is the caller's
    assert_exact(b.x, aerobic_state())
    assert_exact(b.initialize(None), aerobic_state())
    assert b.x is x

    new = anoxic_state()
    got = b.initialize(new)
    assert_exact(b.x, new)
    assert_exact(got, new)
    assert not np.shares_memory(b.x, new) and not np.shares_memory(got, b.x)
    new[:] = 0.0
    assert_exact(b.x, anoxic_state())
    b.initialize(XINIT1=aerobic_state().tolist())
    assert_exact(b.x, aerobic_state())

    # A refused state leaves the stored one as it was.
    x = b.x
    for bad in (np.ones(20), np.ones((3, 7)), "abc"):
        with pytest.raises(ValueError):
            b.initialize(bad)
        assert b.x is x
        assert_exact(b.x, aerobic_state())


def test_methods_use_the_stored_state_unless_given_one(bio):
    b = _inst(bio)
    other = anoxic_state()
    u = inflow(240.0, temp=17.0)
    stored = aerobic_state()
    for method in (b.rhs, b.derivatives):
        assert_exact(method(u), reference_rhs(stored, u, TYPICAL_PAR, 1333.0))
        assert_exact(method(u, None), method(u))
        assert_exact(method(u, other), reference_rhs(other, u, TYPICAL_PAR, 1333.0))
        assert_exact(method(x=other, u=u), method(u, other))
    assert_exact(b.outputs(u), reference_outputs(stored, u, TYPICAL_PAR))
    assert_exact(b.outputs(u, None), b.outputs(u))
    assert_exact(b.outputs(u, other), reference_outputs(other, u, TYPICAL_PAR))
    # Neither call integrates: the stored state is what it was.
    assert_exact(b.x, stored)


def test_reassigned_attributes_take_effect(bio):
    b = _inst(bio)
    x, u = aerobic_state(temp=9.0), inflow(240.0, temp=18.0)
    b.x = x
    assert b.outputs(u)[TEMP] == 18.0
    b.TEMPMODEL = 1.0
    assert b.outputs(u)[TEMP] == 9.0
    assert_exact(b.rhs(u), reference_rhs(x, u, TYPICAL_PAR, 1333.0, 1.0, 1.0))
    b.DECAY = 0.0
    b.VOL1 = 250.0
    par = TYPICAL_PAR.copy()
    par[MU_H] = 6.0
    b.PAR1 = par
    assert_exact(b.rhs(u), reference_rhs(x, u, par, 250.0, 1.0, 0.0))
    b.ACTIVATE = 0.0
    assert_exact(b.outputs(u)[16:], np.zeros(5))
    # Stored as plain attributes, read unconverted at each call.
    b.VOL1 = "1000"
    with pytest.raises(TypeError):
        b.rhs(u)


def test_methods_forward_to_the_module_functions(bio, monkeypatch):
    # Each call looks the module function up by name and hands it the
    # stored parameters in its parameter order.
    b = bio.Bioreactor(aerobic_state(), TYPICAL_PAR, 1333.0, 6.5, 1.0, 0.0, 0.0)
    seen = []

    def recorder(params):
        sig = inspect.Signature([
            inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD)
            for n in params])

        def record(*args, **kwargs):
            seen.append(dict(sig.bind(*args, **kwargs).arguments))
            return len(seen)
        return record

    common = ["x", "u", "PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE"]
    monkeypatch.setattr(bio, "rhs", recorder(common + ["DECAY"]))
    monkeypatch.setattr(bio, "outputs", recorder(common))
    u = [1.0, 2.0]  # passed on untouched: coercion is the module's job
    assert b.rhs(u) == 1 and b.derivatives(u, "state") == 2
    assert b.outputs(u) == 3
    stored = dict(PAR1=b.PAR1, VOL1=1333.0, SOSAT1=6.5, TEMPMODEL=1.0,
                  ACTIVATE=0.0)
    assert seen[0] == dict(x=b.x, u=u, **stored, DECAY=0.0)
    assert seen[1] == dict(x="state", u=u, **stored, DECAY=0.0)
    assert seen[2] == dict(x=b.x, u=u, **stored)
    for call in seen:
        assert call["u"] is u and call["PAR1"] is b.PAR1
    assert seen[0]["x"] is b.x and seen[2]["x"] is b.x


def test_rhs_never_writes_the_state(bio):
    # The kernel uses its copy of the state as scratch (set-point mode
    # stores the set point there): neither the caller's array nor the
    # instance's may change, and a read-only state must do.
    for kla in (240.0, 0.0, -2.0):
        u = inflow(kla)
        x = aerobic_state()
        x[INDEX["S_NH"]] = -1.0
        before = x.copy()
        expected = reference_rhs(x, u, TYPICAL_PAR, 1333.0)
        assert_exact(bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0), expected)
        assert_exact(x, before)
        x.flags.writeable = False
        assert_exact(bio.rhs(x, u, TYPICAL_PAR, 1333.0, 8.0), expected)
        b = bio.Bioreactor(before, TYPICAL_PAR, 1333.0, 8.0, 0.0, 1.0, 1.0)
        stored = b.x
        assert_exact(b.rhs(u), expected)
        assert_exact(b.derivatives(u), expected)
        assert b.x is stored
        assert_exact(b.x, before)
        u_before, par_before = u.copy(), TYPICAL_PAR.copy()
        bio.outputs(x, u, TYPICAL_PAR, 1333.0, 8.0)
        assert_exact(u, u_before)
        assert_exact(TYPICAL_PAR, par_before)
