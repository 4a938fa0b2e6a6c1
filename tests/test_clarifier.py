"""The layered secondary clarifier: settling, limited fluxes, layer balances,
reactive layers and the Clarifier block.

The strongest check is `clarifier_reference`, a plain-Python derivative of
the whole settler (transport and reactions) that evaluates every formula in
the kernel's order with math.exp and math.log; `rhs` must reproduce it bit
for bit. The other tests pin the physics one behaviour at a time (balances,
settling-only columns, velocity clamps, the flux threshold, feed placement,
reaction kinetics and the switches) so that a failure names what broke.
"""

import math
import re

import numpy as np
import pytest

from sludgekit import clarifier
from streamvec import bits_equal, stream

NAN = math.nan
INF = math.inf

# State slots: the stream vector without Q.
SLOTS = ("S_I", "S_S", "X_I", "X_S", "X_BH", "X_BA", "X_P", "S_O", "S_NO",
         "S_NH", "S_ND", "X_ND", "S_ALK", "TSS", "TEMP", "D1", "D2", "D3",
         "D4", "D5")
SLOT = {name: c for c, name in enumerate(SLOTS)}
SOLUBLE = (0, 1, 7, 8, 9, 10, 12, 14, 15, 16, 17)
PARTICULATE = (2, 3, 4, 5, 6, 11, 18, 19)
TSS = 13
TEMP = 14
LAYERS = 10

# Kinetic parameters at 15 degC (mu_H 4.0 is 3.0 at 10 degC), TSS factors 0.75,
# eta_bH 0.4 and a clearly different eta_bA that the settler must ignore.
PAR1 = (4.0, 10.0, 0.2, 0.5, 0.3, 0.5, 1.0, 0.4, 0.05, 0.8, 0.05, 3.0, 0.1,
        0.8, 0.67, 0.24, 0.08, 0.08, 0.06, 0.75, 0.75, 0.75, 0.75, 0.75,
        0.4, 0.9)
# v_max, v_0, r_h, r_p, f_ns, X_t
SETTLERPAR = (250.0, 474.0, 0.000576, 0.00286, 0.00228, 3000.0)
DIM = (1500.0, 4.0)           # area m2, depth m: layer height 0.4 m
Q_F, Q_R, Q_W = 36892.0, 18446.0, 385.0
# Temperature-dependent entries of PAR1 and their values at 10 degC.
TEMP_REFERENCE = ((0, 3.0), (4, 0.2), (5, 0.3), (8, 0.03), (10, 0.04), (11, 2.5))


def slot(c):
    return slice(10 * c, 10 * c + 10)


def stream_index(c):
    return c if c <= 13 else c + 1


# ---------------------------------------------------------------------------
# Reference derivative
# ---------------------------------------------------------------------------

def ieee_div(a, b):
    """a / b with IEEE results (inf, NaN) where Python would raise."""
    try:
        return a / b
    except ZeroDivisionError:
        with np.errstate(all="ignore"):
            return float(np.float64(a) / np.float64(b))


def ieee_exp(a):
    try:
        return math.exp(a)
    except OverflowError:
        return INF


def switched_on(value):
    # Off only below 0.5: 0.5 itself and NaN select the "on" form.
    return not value < 0.5


def settling_velocity(t, x_min, sp):
    v_max, v_0, r_h, r_p = sp[0], sp[1], sp[2], sp[3]
    vs = (ieee_exp((t - x_min) * (-r_h)) - ieee_exp((t - x_min) * (-r_p))) * v_0
    if vs > v_max:
        vs = v_max
    elif vs < 0:
        vs = 0.0
    return vs


def settling_fluxes(tss, sp, u13, f):
    """Unlimited fluxes Phi and limited fluxes J of a column of clamped TSS."""
    x_min = sp[4] * u13
    phi = [settling_velocity(t, x_min, sp) * t for t in tss]
    fa = (f - 1.0) - 0.01
    j = []
    for k in range(LAYERS - 1):
        if fa > k and tss[k + 1] <= sp[5]:
            j.append(phi[k])
        else:
            j.append(phi[k] if phi[k] < phi[k + 1] else phi[k + 1])
    j.append(0.0)
    return phi, j


def reaction_terms(x, xc, u, par, tempmodel, decay, settler):
    """R[c][i] of the reactive layers (all 0.0 when the settler is inert)."""
    r = [[0.0] * LAYERS for _ in range(20)]
    if not switched_on(settler):
        return r
    (mu_h, k_s, k_oh, k_no, b_h, mu_a, k_nh, k_oa, b_a, eta_g, k_a, k_h, k_x,
     eta_h, y_h, y_a, f_p, i_xb, i_xp, tss_xi, tss_xs, tss_xbh, tss_xba,
     tss_xp, eta_bh) = par[:25]
    theta = {k: math.log(par[k] / ref) / 5.0 for k, ref in TEMP_REFERENCE}
    for i in range(LAYERS):
        t_i = x[140 + i] if switched_on(tempmodel) else u[15]
        d = t_i - 15.0
        cor = {k: ieee_exp(theta[k] * d) * par[k] for k in theta}
        mu_h_t, b_h_t, mu_a_t, b_a_t, k_a_t, k_h_t = (
            cor[0], cor[4], cor[5], cor[8], cor[10], cor[11])
        s_s, x_s, x_bh, x_ba = xc[10 + i], xc[30 + i], xc[40 + i], xc[50 + i]
        s_o, s_no, s_nh, s_nd, x_nd = (xc[70 + i], xc[80 + i], xc[90 + i],
                                       xc[100 + i], xc[110 + i])
        m_s = ieee_div(s_s, k_s + s_s)
        m_oh = ieee_div(s_o, k_oh + s_o)
        i_oh = ieee_div(k_oh, k_oh + s_o)
        m_no = ieee_div(s_no, k_no + s_no)
        m_nh = ieee_div(s_nh, k_nh + s_nh)
        m_oa = ieee_div(s_o, k_oa + s_o)
        r_x = ieee_div(x_s, x_bh)
        r1 = mu_h_t * m_s * m_oh * x_bh
        r2 = mu_h_t * m_s * i_oh * m_no * eta_g * x_bh
        r3 = mu_a_t * m_nh * m_oa * x_ba
        if switched_on(decay):
            anoxic = ieee_div(ieee_div(eta_bh * k_oh, k_oh + s_o) * s_no,
                              k_no + s_no)
            r4 = (m_oh + anoxic) * b_h_t * x_bh
            r5 = (m_oh + anoxic) * b_a_t * x_ba
        else:
            r4 = b_h_t * x_bh
            r5 = b_a_t * x_ba
        r6 = k_a_t * s_nd * x_bh
        r7 = k_h_t * ieee_div(r_x, k_x + r_x) * (m_oh + eta_h * i_oh * m_no) * x_bh
        r8 = ieee_div(x_nd * r7, x_s)
        r[1][i] = (-r1 - r2) / y_h + r7
        r[3][i] = (1.0 - f_p) * (r5 + r4) - r7
        r[4][i] = (r2 + r1) - r4
        r[5][i] = r3 - r5
        r[6][i] = (r5 + r4) * f_p
        r[7][i] = (-((1.0 - y_h) / y_h)) * r1 - ((4.57 - y_a) / y_a) * r3
        r[8][i] = r3 / y_a - ((1.0 - y_h) / (y_h * 2.86)) * r2
        r[9][i] = ((-i_xb) * (r2 + r1) - (i_xb + 1.0 / y_a) * r3) + r6
        r[10][i] = r8 - r6
        r[11][i] = (i_xb - i_xp * f_p) * (r5 + r4) - r8
        r[12][i] = ((((1.0 - y_h) / (y_h * 40.04) - i_xb / 14.0) * r2
                     - (i_xb / 14.0) * r1)
                    - (1.0 / (y_a * 7.0) + i_xb / 14.0) * r3 + r6 / 14.0)
        r[13][i] = ((((r[3][i] * tss_xs + tss_xi * 0.0) + r[4][i] * tss_xbh)
                     + r[5][i] * tss_xba) + r[6][i] * tss_xp)
    return r


def clarifier_reference(x, u, sp, dim, layer, par, tempmodel=0.0, decay=1.0,
                        settler=1.0):
    x, u, sp, dim, layer, par = (
        [float(v) for v in a] for a in (x, u, sp, dim, layer, par))
    xc = [0.0 if v < 0 else v for v in x]
    tss = xc[130:140]
    h = ieee_div(dim[1], layer[1])
    area = dim[0]
    q_u = u[22] + u[21]
    v_in = ieee_div(u[14], area)
    v_up = ieee_div(u[14] - q_u, area)
    v_dn = ieee_div(q_u, area)
    f = layer[0]
    fp = f - 0.01
    fa = (f - 1.0) - 0.01
    kind = ["above" if fa > i else "below" if fp < i else "feed"
            for i in range(LAYERS)]
    bulk = [tss[k] * v_up if fp > k else tss[k - 1] * v_dn
            for k in range(LAYERS + 1)]
    _, j = settling_fluxes(tss, sp, u[13], f)
    r = reaction_terms(x, xc, u, par, tempmodel, decay, settler)
    dx = [None] * 200

    for c in SOLUBLE:
        col = xc[10 * c:10 * c + 10]
        for i in range(LAYERS):
            if kind[i] == "above":
                t = ieee_div(v_up * col[i + 1] - col[i] * v_up, h)
            elif kind[i] == "below":
                t = ieee_div(v_dn * col[i - 1] - col[i] * v_dn, h)
            else:
                t = ieee_div((v_in * u[stream_index(c)] - col[i] * v_up)
                             - col[i] * v_dn, h)
            # The temperature has no reaction term at all; every other
            # slot gets one, 0.0 where nothing reacts.
            dx[10 * c + i] = t if c == TEMP else t + r[c][i]

    for i in range(LAYERS):
        j_in = j[i - 1] if i > 0 else 0.0
        if kind[i] == "above":
            t = ((-bulk[i] - j[i]) + j_in) + bulk[i + 1]
        elif kind[i] == "below":
            t = (-bulk[i + 1] - j[i]) + (bulk[i] + j_in)
        else:
            t = (((-bulk[i] - tss[i] * v_dn) - j[i]) + j_in) + v_in * u[13]
        dx[130 + i] = ieee_div(t, h) + r[13][i]

    for c in PARTICULATE:
        frac = [ieee_div(xc[10 * c + k], tss[k]) for k in range(LAYERS)]
        for i in range(LAYERS):
            settled_in = j[i - 1] * frac[i - 1] if i > 0 else 0.0
            if kind[i] == "above":
                t = (((-bulk[i] - j[i]) * frac[i] + settled_in)
                     + bulk[i + 1] * frac[i + 1])
            elif kind[i] == "below":
                t = ((-bulk[i + 1] - j[i]) * frac[i]
                     + (j[i - 1] + bulk[i]) * frac[i - 1])
            else:
                t = ((((-bulk[i] - tss[i] * v_dn) - j[i]) * frac[i] + settled_in)
                     + v_in * u[stream_index(c)])
            dx[10 * c + i] = ieee_div(t, h) + r[c][i]
    return dx


def same_bits(got, want):
    """Bit-identical apart from NaN payloads; signed zeros must match."""
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    nan = np.isnan(want)
    return (got.shape == want.shape
            and np.array_equal(np.isnan(got), nan)
            and got[~nan].tobytes() == want[~nan].tobytes())


def mismatches(got, want):
    return [(k, float(got[k]), want[k]) for k in range(len(want))
            if not same_bits(got[k:k + 1], [want[k]])][:8]


# ---------------------------------------------------------------------------
# Plant situations
# ---------------------------------------------------------------------------

def feed(q_f=Q_F, q_r=Q_R, q_w=Q_W, **values):
    """The 23-element settler feed: mixed liquor, then Q_r and Q_w."""
    liquor = dict(S_I=30.0, S_S=2.9, X_I=1150.0, X_S=85.0, X_BH=2500.0,
                  X_BA=150.0, X_P=440.0, S_O=0.5, S_NO=9.5, S_NH=2.2,
                  S_ND=0.8, X_ND=5.6, S_ALK=4.6, TSS=3250.0, TEMP=15.0,
                  D1=1.0, D2=2.0, D3=3.0, D4=4.0, D5=5.0)
    liquor.update(values)
    return np.concatenate([stream(Q=q_f, **liquor), [q_r, q_w]])


def mixed_liquor_column():
    """A settler profile: clear water on top, a sludge blanket at the bottom."""
    x = np.empty(200)
    tss = np.array([14.0, 21.0, 33.0, 75.0, 340.0, 355.0, 370.0, 390.0,
                    420.0, 6200.0])
    cod = tss / 0.75
    i = np.arange(LAYERS)
    for name, share in (("X_I", 0.30), ("X_S", 0.03), ("X_BH", 0.52),
                        ("X_BA", 0.03), ("X_P", 0.12)):
        x[slot(SLOT[name])] = share * cod
    x[slot(SLOT["X_ND"])] = 0.002 * cod
    x[slot(TSS)] = tss
    x[slot(SLOT["D4"])] = 1e-3 * tss
    x[slot(SLOT["D5"])] = 2e-3 * tss
    x[slot(SLOT["S_I"])] = 30.0 + 0.1 * i
    x[slot(SLOT["S_S"])] = 0.9 + 0.05 * i
    x[slot(SLOT["S_O"])] = 0.6 - 0.05 * i
    x[slot(SLOT["S_NO"])] = 9.0 + 0.1 * i
    x[slot(SLOT["S_NH"])] = 2.0 - 0.1 * i
    x[slot(SLOT["S_ND"])] = 0.7 + 0.01 * i
    x[slot(SLOT["S_ALK"])] = 4.3 + 0.02 * i
    # Layer 2 is cold, so the layers' own temperatures matter.
    x[slot(TEMP)] = [14.2, 14.4, 10.0, 14.8, 15.0, 15.0, 15.2, 15.4, 15.6, 15.8]
    for k, name in enumerate(("D1", "D2", "D3")):
        x[slot(SLOT[name])] = (k + 1.0) * (1.0 + 0.01 * i)
    return x


def settler_args(x=None, u=None, f=5.0, sp=SETTLERPAR, dim=DIM, par=PAR1):
    return [mixed_liquor_column() if x is None else x,
            feed() if u is None else u,
            np.array(sp, dtype=float), np.array(dim, dtype=float),
            np.array([f, 10.0]), np.array(par, dtype=float)]


def random_settler(rng):
    """Parameters, flows and a state spread widely, with clamped entries."""
    sp = [rng.uniform(100.0, 300.0), rng.uniform(200.0, 800.0),
          rng.uniform(2e-4, 1e-3), rng.uniform(1.5e-3, 5e-3),
          rng.uniform(0.0, 0.01), rng.uniform(500.0, 5000.0)]
    dim = [rng.uniform(300.0, 3000.0), rng.uniform(2.0, 6.0)]
    layer = [rng.choice((1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0,
                         4.5, 5.01, 2.2, 8.7)),
             rng.choice((10.0, 10.0, 8.0))]
    par = [p * rng.uniform(0.5, 1.5) for p in PAR1]
    q_f = 10.0 ** rng.uniform(3.0, 5.0)
    u = [10.0 ** rng.uniform(-1.0, 3.5) for _ in range(23)]
    u[13] = 10.0 ** rng.uniform(1.5, 4.0)
    u[14] = q_f
    u[15] = rng.uniform(5.0, 25.0)
    # Sometimes more is drawn from the bottom than is fed: water moves down
    # through the whole column and the effluent flow is negative.
    u[21] = q_f * rng.uniform(0.1, 1.2)
    u[22] = q_f * rng.uniform(0.0, 0.05)
    x = []
    for c in range(20):
        for _ in range(LAYERS):
            if c == TSS:
                x.append(10.0 ** rng.uniform(0.0, 4.0))
            elif c == TEMP:
                x.append(rng.uniform(-5.0, 30.0))
            else:
                x.append(10.0 ** rng.uniform(-2.0, 3.5))
    for k in range(200):
        if k // 10 != TSS and rng.random() < 0.06:
            x[k] = rng.choice((-x[k], -0.0, 0.0))
    return [np.array(a, dtype=float) for a in (x, u, sp, dim, layer, par)]


# ---------------------------------------------------------------------------
# Whole derivative against the reference
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("settler", [0.0, 1.0])
@pytest.mark.parametrize("tempmodel", [0.0, 1.0])
@pytest.mark.parametrize("decay", [0.0, 1.0])
def test_rhs_matches_reference_bit_for_bit(rng, settler, tempmodel, decay):
    cases = [settler_args(f=f) for f in (5.0, 1.0, 10.0, 4.5, 5.01)]
    # A cold and a freezing layer (the kinetics take the negative temperature
    # as it is, the transport counts it as 0.0), and a few negative states.
    cold = mixed_liquor_column()
    cold[140 + 7] = -3.0
    cold[[10 + 1, 70 + 4, 90 + 8]] = -0.2
    cases.append(settler_args(x=cold, u=feed(q_r=40000.0), f=7.0))
    # Signed zeros at the top (they survive the clamp and only the
    # temperature, which gets no reaction term, keeps a -0.0 derivative) and
    # a layer exactly at the flux threshold X_t under a dense top layer.
    edge = mixed_liquor_column()
    for c in (SLOT["S_I"], TEMP, SLOT["D1"]):
        edge[10 * c], edge[10 * c + 1] = 0.0, -0.0
    edge[130], edge[131] = 2000.0, SETTLERPAR[5]
    cases.append(settler_args(x=edge))
    cases += [random_settler(rng) for _ in range(25)]
    for args in cases:
        before = [a.copy() for a in args]
        got = clarifier.rhs(*args, tempmodel, decay, settler)
        want = clarifier_reference(*args, tempmodel, decay, settler)
        assert got.dtype == np.float64 and got.shape == (200,)
        assert same_bits(got, want), (args[4][0], mismatches(got, want))
        assert all(bits_equal(a, b) for a, b in zip(args, before))


def test_negative_state_counts_as_zero_except_layer_temperature_in_kinetics():
    x = mixed_liquor_column()
    x[[3, 22, 55, 77, 88, 115, 128, 143, 166, 191]] *= -1.0
    clamped = np.where(x < 0, 0.0, x)
    args, clamped_args = settler_args(x=x), settler_args(x=clamped)
    for tempmodel, settler in ((0.0, 1.0), (1.0, 0.0), (0.0, 0.0)):
        assert bits_equal(clarifier.rhs(*args, tempmodel, 1.0, settler),
                          clarifier.rhs(*clamped_args, tempmodel, 1.0, settler))
    # Reacting at its own temperature, layer 3 reacts at -14.8 degC, not at
    # 0 degC: only that layer's reaction terms differ, while its temperature
    # is transported as 0.0 either way.
    own = clarifier.rhs(*args, 1.0, 1.0, 1.0)
    own_clamped = clarifier.rhs(*clamped_args, 1.0, 1.0, 1.0)
    assert np.isfinite(own).all()
    differs = {(k // 10, k % 10) for k in np.flatnonzero(own != own_clamped)}
    assert differs and {layer for _, layer in differs} == {3}
    assert (TEMP, 3) not in differs


# ---------------------------------------------------------------------------
# Transport of the inert settler
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("flows", [(Q_F, Q_R, Q_W), (20000.0, 18446.0, 2500.0)],
                         ids=["effluent", "underflow-exceeds-feed"])
@pytest.mark.parametrize("f", [float(f) for f in range(1, 11)])
def test_inert_settler_balances_every_component(f, flows):
    # Summed over the column the settling fluxes cancel: h * sum(dx) is what
    # comes in with the feed minus what leaves at the top and the bottom.
    q_f, q_r, q_w = flows
    u = feed(q_f, q_r, q_w)
    x = mixed_liquor_column()
    dx = clarifier.rhs(*settler_args(x=x, u=u, f=f), SETTLER=0.0)
    area, h = DIM[0], DIM[1] / 10.0
    q_e, q_u = q_f - q_r - q_w, q_w + q_r
    tss = x[slot(TSS)]
    for c in range(20):
        col = x[slot(c)]
        if c in PARTICULATE:
            # Solids leave in the proportion they have in the layer left.
            frac = col / tss
            top, bottom = tss[0] * frac[0], tss[9] * frac[9]
        else:
            top, bottom = col[0], col[9]
        expected = (q_f * u[stream_index(c)] - q_e * top - q_u * bottom) / area
        got = h * math.fsum(dx[slot(c)])
        assert got == pytest.approx(expected, rel=1e-12, abs=0.0), SLOTS[c]
    assert np.isfinite(dx).all()


def test_settling_alone_when_nothing_flows():
    x = mixed_liquor_column()
    u = feed(0.0, 0.0, 0.0)
    dx = clarifier.rhs(*settler_args(x=x, u=u), SETTLER=0.0)
    h = DIM[1] / 10.0
    for c in SOLUBLE:
        assert (dx[slot(c)] == 0.0).all(), SLOTS[c]
    _, j = settling_fluxes(list(x[slot(TSS)]), SETTLERPAR, u[13], 5.0)
    assert j[0] > 0.0 and j[8] > 0.0
    assert dx[130] == -j[0] / h
    assert dx[139] == j[8] / h
    for i in range(1, 9):
        assert dx[130 + i] == pytest.approx((j[i - 1] - j[i]) / h, rel=1e-13)
    # Solids and every particulate only move between layers.
    for c in (TSS,) + PARTICULATE:
        col = dx[slot(c)]
        assert abs(math.fsum(col)) <= 1e-12 * np.abs(col).sum(), SLOTS[c]
    # Each particulate leaves a layer in that layer's proportion.
    frac_top = x[SLOT["X_BH"] * 10] / x[130]
    assert dx[SLOT["X_BH"] * 10] == pytest.approx(-j[0] * frac_top / h, rel=1e-14)


def top_layer_solids_change(t0, t1=100.0, u13=3000.0):
    """dx of the top layer's solids in a still column fed at the bottom.

    Nothing flows and layer 1 stays below X_t, so the top layer loses
    exactly its own unlimited flux: dx = -(v_s * T_0) / h.
    """
    x = mixed_liquor_column()
    x[130], x[131] = t0, t1
    dx = clarifier.rhs(*settler_args(x=x, u=feed(0.0, 0.0, 0.0, TSS=u13),
                                     f=10.0), SETTLER=0.0)
    return dx[130]


def test_velocity_is_capped_at_v_max_exactly():
    # Near 700 g/m3 the double exponential peaks slightly above v_max.
    t0 = 700.0
    v_max, v_0, r_h, r_p, f_ns = SETTLERPAR[:5]
    x_min = f_ns * 3000.0
    unclamped = (math.exp((t0 - x_min) * -r_h) - math.exp((t0 - x_min) * -r_p)) * v_0
    assert unclamped > v_max
    assert top_layer_solids_change(t0) == -(v_max * t0) / (DIM[1] / 10.0)


@pytest.mark.parametrize("t0", ["x_min", 3.0, 0.5, 0.0])
def test_no_settling_at_or_below_the_non_settleable_level(t0):
    # X_min = f_ns * feed TSS = 6.84 g/m3; the double exponential is zero at
    # X_min and negative below it, and a negative velocity is cut to 0.
    u13 = 3000.0
    if t0 == "x_min":
        t0 = SETTLERPAR[4] * u13
    assert top_layer_solids_change(t0, u13=u13) == 0.0


@pytest.mark.parametrize("f, t1, limited", [
    (10.0, 3000.0, False),                          # exactly X_t: unlimited
    (10.0, math.nextafter(3000.0, INF), True),      # just above X_t
    (10.0, 5000.0, True),
    (1.0, 100.0, True),                             # fed at the top: always limited
])
def test_flux_limitation_threshold_above_the_feed(f, t1, limited):
    # A dense layer 0 (2000 g/m3) over layer 1: above the feed the flux is
    # limited by the receiving layer only once that layer exceeds X_t.
    t0 = 2000.0
    x = mixed_liquor_column()
    x[130], x[131] = t0, t1
    u = feed(0.0, 0.0, 0.0)
    dx = clarifier.rhs(*settler_args(x=x, u=u, f=f), SETTLER=0.0)
    phi, _ = settling_fluxes([t0, t1] + [0.0] * 8, SETTLERPAR, u[13], f)
    assert phi[1] < phi[0]
    expected = phi[1] if limited else phi[0]
    assert dx[130] == -expected / (DIM[1] / 10.0)


@pytest.mark.parametrize("f, feed_layers", [
    (1.0, [0]), (10.0, [9]), (5.0, [4]), (7.0, [6]), (4.5, [4]), (5.01, [4, 5]),
])
def test_feed_enters_only_the_feed_layers(f, feed_layers):
    # With every dissolved component uniform over the column, water moving
    # up or down carries nothing in or out of a layer; only a feed layer
    # changes, by the whole feed flow replacing its own water.
    x = mixed_liquor_column()
    for c in SOLUBLE:
        x[slot(c)] = 3.0 + c
    u = feed()
    dx = clarifier.rhs(*settler_args(x=x, u=u, f=f), SETTLER=0.0)
    area, h = DIM[0], DIM[1] / 10.0
    for c in SOLUBLE:
        want = Q_F * (u[stream_index(c)] - (3.0 + c)) / (area * h)
        assert want != 0.0
        for i in range(LAYERS):
            if i in feed_layers:
                assert dx[10 * c + i] == pytest.approx(want, rel=1e-13), (SLOTS[c], i)
            else:
                assert dx[10 * c + i] == 0.0, (SLOTS[c], i)
    # Solids and particulates of the same column, with one or two feed
    # layers, against the reference.
    args = settler_args(x=x, u=u, f=f)
    reference = clarifier_reference(*args, settler=0.0)
    assert same_bits(dx, reference), mismatches(dx, reference)


def test_signed_zero_of_the_transport_terms():
    # Layer 0 at +0.0 under layer 1 at -0.0: the upward transport term of
    # layer 0 is (v_up * -0.0 - 0.0 * v_up) / h = -0.0. The temperature keeps
    # it (no reaction term is added to it); S_I gets its reaction term 0.0
    # added in either mode, which makes it +0.0.
    x = mixed_liquor_column()
    for c in (SLOT["S_I"], TEMP):
        x[10 * c], x[10 * c + 1] = 0.0, -0.0
    for tempmodel in (0.0, 1.0):
        for settler in (0.0, 1.0):
            dx = clarifier.rhs(*settler_args(x=x), tempmodel, 1.0, settler)
            assert dx[10 * TEMP] == 0.0 and np.signbit(dx[10 * TEMP])
            assert dx[0] == 0.0 and not np.signbit(dx[0])


# ---------------------------------------------------------------------------
# Reactive layers
# ---------------------------------------------------------------------------

def batch_column(**per_slot):
    """A still column in which nothing settles: dx is the reaction term."""
    x = mixed_liquor_column()
    for name, values in per_slot.items():
        x[slot(SLOT[name])] = values
    sp = list(SETTLERPAR)
    sp[0] = 0.0                             # v_max 0: every velocity is 0
    return settler_args(x=x, u=feed(0.0, 0.0, 0.0), sp=sp)


LAYER_TEMPS = [10.0, 15.0, 20.0, -5.0, 0.0, 12.5, 30.0, 10.0, 15.0, 25.0]


@pytest.mark.parametrize("tempmodel, own", [
    (0.0, False), (0.49, False), (1.0, True), (0.5, True), (NAN, True),
])
def test_heterotroph_growth_rate_follows_the_reaction_temperature(tempmodel, own):
    # No autotrophs, so the oxygen reaction term is aerobic heterotrophic
    # growth alone: R(S_O) = -(1 - Y_H) / Y_H * mu_H(T) * M_S * M_OH * X_BH.
    # mu_H is 4.0 at 15 degC and 3.0 at 10 degC: mu_H(T) = 4 * 0.75**((15-T)/5).
    args = batch_column(X_BA=0.0, TEMP=LAYER_TEMPS)
    u = args[1]
    u[15] = 10.0
    dx = clarifier.rhs(*args, tempmodel, 1.0, 1.0)
    x = args[0]
    mu_h, k_s, k_oh, y_h = PAR1[0], PAR1[1], PAR1[2], PAR1[14]
    for i in range(LAYERS):
        s_s, s_o, x_bh = x[10 + i], x[70 + i], x[40 + i]
        rho_1 = -dx[70 + i] * y_h / (1.0 - y_h)
        mu_t = rho_1 / (s_s / (k_s + s_s) * (s_o / (k_oh + s_o)) * x_bh)
        temp = LAYER_TEMPS[i] if own else 10.0
        assert mu_t == pytest.approx(mu_h * 0.75 ** ((15.0 - temp) / 5.0),
                                     rel=1e-13), (i, temp)
    if not own:
        # At 10 degC the corrected constant is the reference value itself.
        assert mu_t == pytest.approx(3.0, rel=1e-13)


def test_layer_at_15_degC_reacts_with_the_uncorrected_parameters():
    # Temperature correction is exactly neutral at 15 degC: a layer there
    # reacts as the whole column does at a feed temperature of 15.
    args = batch_column(TEMP=LAYER_TEMPS)
    own = clarifier.rhs(*args, 1.0, 1.0, 1.0)
    args[1][15] = 15.0
    at_feed = clarifier.rhs(*args, 0.0, 1.0, 1.0)
    for i in (1, 8):
        for c in range(20):
            if c != TEMP:
                assert bits_equal(own[10 * c + i], at_feed[10 * c + i]), (SLOTS[c], i)
    assert not bits_equal(own[slot(SLOT["S_O"])], at_feed[slot(SLOT["S_O"])])


@pytest.mark.parametrize("decay, anoxic", [
    (1.0, True), (0.5, True), (NAN, True), (0.0, False), (0.3, False),
])
def test_decay_forms(decay, anoxic):
    # Layer 2 without oxygen or nitrate, layer 5 anoxic with nitrate.
    s_o = np.full(LAYERS, 1.5)
    s_no = np.full(LAYERS, 6.0)
    s_o[[2, 5]] = 0.0
    s_no[2] = 0.0
    args = batch_column(S_O=s_o, S_NO=s_no)
    args[1][15] = 15.0
    x = args[0]
    dx = clarifier.rhs(*args, 0.0, decay, 1.0)
    b_h, b_a, k_no, f_p, eta_bh = PAR1[4], PAR1[8], PAR1[3], PAR1[16], PAR1[24]
    x_bh, x_ba = x[40 + 2], x[50 + 2]
    # X_P is produced by decay alone: R(X_P) = (rho_5 + rho_4) * f_P.
    if anoxic:
        assert dx[60 + 2] == 0.0
    else:
        assert dx[60 + 2] == pytest.approx((b_a * x_ba + b_h * x_bh) * f_p, rel=1e-14)
    # Without oxygen autotrophs do not grow, so R(X_BA) = -rho_5; anoxic
    # autotroph decay is reduced by the heterotrophic factor eta_bH.
    s = s_no[5]
    factor = eta_bh * s / (k_no + s) if anoxic else 1.0
    assert dx[50 + 5] == pytest.approx(-factor * b_a * x[50 + 5], rel=1e-13)


@pytest.mark.parametrize("decay", [0.0, 1.0])
def test_autotroph_anoxic_factor_is_never_read(decay):
    args = settler_args(u=feed(q_r=40000.0))
    base = clarifier.rhs(*args, 1.0, decay, 1.0)
    for eta_ba in (0.0, 0.4, 1e6, -3.0, NAN, INF):
        args[5][25] = eta_ba
        assert bits_equal(clarifier.rhs(*args, 1.0, decay, 1.0), base)


def test_suspended_solids_follow_the_particulate_cod_reactions():
    args = batch_column()
    dx = clarifier.rhs(*args, 0.0, 1.0, 1.0)
    r = {c: dx[slot(SLOT[c])] for c in ("X_I", "X_S", "X_BH", "X_BA", "X_P", "TSS")}
    assert (r["TSS"] != 0.0).all() and (r["X_I"] == 0.0).all()
    # Conversion factors 0.75: the weighted sum in its order.
    want = (((r["X_S"] * 0.75 + 0.75 * 0.0) + r["X_BH"] * 0.75)
            + r["X_BA"] * 0.75) + r["X_P"] * 0.75
    assert np.array_equal(r["TSS"], want)
    # All factors 1.0: R(TSS) = R(X_S) + R(X_BH) + R(X_BA) + R(X_P).
    args[5][19:24] = 1.0
    dx = clarifier.rhs(*args, 0.0, 1.0, 1.0)
    parts = [dx[slot(SLOT[c])] for c in ("X_S", "X_BH", "X_BA", "X_P")]
    assert np.array_equal(dx[slot(TSS)], ((parts[0] + parts[1]) + parts[2]) + parts[3])


def test_inert_settler_stays_finite_where_the_rates_are_undefined():
    # No heterotrophs in layer 3 (hydrolysis ratio X_S / X_BH undefined) and
    # no slowly biodegradable substrate in layer 6 (rho_8 = 0 / 0).
    x = mixed_liquor_column()
    x[40 + 3] = 0.0
    x[30 + 6] = 0.0
    args = settler_args(x=x)
    inert = clarifier.rhs(*args, SETTLER=0.0)
    assert np.isfinite(inert).all()
    reactive = clarifier.rhs(*args, SETTLER=1.0)
    nan_at = {(k // 10, k % 10) for k in np.flatnonzero(np.isnan(reactive))}
    assert nan_at == {(1, 3), (3, 3), (10, 3), (11, 3), (13, 3), (10, 6), (11, 6)}
    assert np.isfinite(np.delete(reactive, np.flatnonzero(np.isnan(reactive)))).all()


# ---------------------------------------------------------------------------
# Switches and defaults
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("switch, value, same_as", [
    ("SETTLER", 0.5, 1.0), ("SETTLER", NAN, 1.0), ("SETTLER", 7.0, 1.0),
    ("SETTLER", 0.49999999999999994, 0.0), ("SETTLER", -1.0, 0.0),
    ("DECAY", 0.5, 1.0), ("DECAY", NAN, 1.0), ("DECAY", 0.4999, 0.0),
    ("TEMPMODEL", 0.5, 1.0), ("TEMPMODEL", NAN, 1.0), ("TEMPMODEL", INF, 1.0),
    ("TEMPMODEL", 0.4999, 0.0), ("TEMPMODEL", -INF, 0.0),
])
def test_switch_is_off_only_below_one_half(switch, value, same_as):
    args = settler_args(u=feed(TEMP=12.0))
    switches = dict(TEMPMODEL=1.0, DECAY=1.0, SETTLER=1.0)
    on = clarifier.rhs(*args, **{**switches, switch: 1.0})
    off = clarifier.rhs(*args, **{**switches, switch: 0.0})
    assert not bits_equal(on, off)
    got = clarifier.rhs(*args, **{**switches, switch: value})
    assert bits_equal(got, on if same_as == 1.0 else off)


def test_rhs_defaults_to_a_reactive_settler_at_feed_temperature():
    args = settler_args(u=feed(TEMP=12.0))
    got = clarifier.rhs(*args)
    assert bits_equal(got, clarifier.rhs(*args, 0.0, 1.0, 1.0))
    assert same_bits(got, clarifier_reference(*args, 0.0, 1.0, 1.0))
    assert not bits_equal(got, clarifier.rhs(*args, 0.0, 1.0, 0.0))


# ---------------------------------------------------------------------------
# Feed layer range
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("f", [0.99, 10.01, 0.0, -3.0, 11.0, INF, -INF, NAN])
def test_feed_layer_outside_the_column_is_refused(f):
    args = settler_args(f=f)
    with pytest.raises(ValueError, match="LAYER"):
        clarifier.rhs(*args)
    block = clarifier.Clarifier(args[0], *args[2:], 0.0, 1.0, 0.0)
    with pytest.raises(ValueError, match="LAYER"):
        block.rhs(args[1])


@pytest.mark.parametrize("position, bad, message", [
    (0, np.zeros(210), "x must be a 1D float64 array of length 200"),
    (1, np.zeros(200), "u must be a 1D float64 array of length 23"),
    (2, np.zeros(5), "SETTLERPAR must be a 1D float64 array of length 6"),
    (3, np.zeros(3), "DIM must be a 1D float64 array of length 2"),
    (4, np.array([0.0, 10.0, 1.0]), "LAYER must be a 1D float64 array of length 2"),
    (5, np.zeros(25), "PAR1 must be a 1D float64 array of length 26"),
])
def test_length_errors_are_reported_before_the_feed_layer(position, bad, message):
    args = settler_args(f=0.0)
    args[position] = bad
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        clarifier.rhs(*args)


# ---------------------------------------------------------------------------
# Outputs and the block class
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("tempmodel", [0.0, 1.0, 0.5, NAN])
def test_outputs_lay_out_layers_and_flows(tempmodel):
    x = np.arange(200.0)
    x[[7, 142, 199]] = [-4.0, -0.5, -1e3]       # negatives pass unchanged
    u = feed(100.0, 30.0, 80.0, TEMP=99.0)
    y = clarifier.outputs(x, u, tempmodel)
    assert y.shape == (203,) and y.dtype == np.float64
    want = [x[10 * c + i] for i in range(LAYERS) for c in range(20)]
    assert bits_equal(y[:200], want)
    assert list(y[:4]) == [0.0, 10.0, 20.0, 30.0] and y[20] == 1.0
    assert y[20 * 2 + TEMP] == -0.5 and y[20 * 7 + 0] == -4.0
    assert list(y[200:]) == [-10.0, 30.0, 80.0]
    block = clarifier.Clarifier(x, *settler_args()[2:], tempmodel, 1.0, 1.0)
    assert bits_equal(block.outputs(u), y)
    other = x[::-1].copy()
    assert bits_equal(block.outputs(u, x=other), clarifier.outputs(other, u))


@pytest.fixture
def block_parts():
    sp = np.array(SETTLERPAR)
    par = np.array(PAR1)
    init = mixed_liquor_column()
    return init, sp, par


def test_constructor_stores_converted_parameters(block_parts):
    init, sp, par = block_parts
    block = clarifier.Clarifier(init, sp, [1500, 4], np.array([5, 10]), par,
                                [1.0, 0.0], np.array([[0.0, 1.0]]), 1)
    assert list(vars(block)) == ["SETTLERPAR", "DIM", "LAYER", "PAR1",
                                 "TEMPMODEL", "DECAY", "SETTLER", "x"]
    assert block.SETTLERPAR is sp and block.PAR1 is par
    for name, want in (("DIM", [1500.0, 4.0]), ("LAYER", [5.0, 10.0])):
        value = getattr(block, name)
        assert value.dtype == np.float64 and value.tolist() == want
    assert [(type(v), v) for v in (block.TEMPMODEL, block.DECAY, block.SETTLER)] \
        == [(float, 1.0), (float, 0.0), (float, 1.0)]
    assert bits_equal(block.x, init) and not np.shares_memory(block.x, init)
    with pytest.raises(IndexError):
        clarifier.Clarifier(init, sp, DIM, [5.0, 10.0], par, [], 1.0, 1.0)


def test_init_and_initialize_copy_the_state(block_parts):
    init, sp, par = block_parts
    state = clarifier.init(init)
    assert bits_equal(state, init) and not np.shares_memory(state, init)
    block = clarifier.Clarifier(init, sp, DIM, [5.0, 10.0], par, 0.0, 1.0, 1.0)
    init[0] = 1234.0
    assert block.x[0] != 1234.0
    first = block.initialize()
    first[:] = -1.0
    assert bits_equal(block.initialize(), block.x) and block.x[0] == 30.0
    other = np.linspace(1.0, 2.0, 200)
    returned = block.initialize(other)
    assert bits_equal(block.x, other) and bits_equal(returned, other)
    other[:] = 0.0
    assert block.x[0] == 1.0 and returned is not block.x


def test_block_methods_forward_to_the_module(block_parts):
    init, sp, par = block_parts
    assert clarifier.Block is clarifier.Clarifier
    assert clarifier.Clarifier.derivatives is clarifier.Clarifier.rhs
    block = clarifier.Clarifier(init, sp, DIM, [5.0, 10.0], par, 1.0, 0.0, 1.0)
    u = feed(TEMP=12.0)
    args = settler_args(x=init, u=u)
    reactive = clarifier.rhs(*args, 1.0, 0.0, 1.0)
    assert bits_equal(block.rhs(u), reactive)
    assert bits_equal(block.derivatives(u), reactive)
    other = init * 1.5
    assert bits_equal(block.rhs(u, x=other),
                      clarifier.rhs(other, *args[1:], 1.0, 0.0, 1.0))
    # Reassigned switches and parameters act on the next call.
    block.SETTLER = 0.0
    inert = block.rhs(u)
    assert bits_equal(inert, clarifier.rhs(*args, 1.0, 0.0, 0.0))
    assert not bits_equal(inert, reactive)
    block.SETTLER = 1.0
    assert bits_equal(block.rhs(u), reactive)
    block.LAYER = np.array([2.0, 10.0])
    assert bits_equal(block.rhs(u), clarifier.rhs(*settler_args(x=init, u=u, f=2.0),
                                                  1.0, 0.0, 1.0))
    assert bits_equal(block.x, init)        # the block never integrates itself
