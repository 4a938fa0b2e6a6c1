"""The bioreactor and clarifier derivatives as plain scalar loops under numba.

This is what a user would write instead of calling sludgekit when they reach
for a JIT compiler: the ASM1 rates, the reaction terms and the settler
balances written element by element in `numba.njit` functions (no fastmath,
no parallel loops), each formula evaluated in the same order as sludgekit's
kernels. `bioreactor_rhs` and `clarifier_rhs` are the compiled functions
themselves: call them with contiguous float64 arrays and float switches, in
the positional order of `sludgekit.bioreactor.rhs` and
`sludgekit.clarifier.rhs`; each returns a new float64 array. The first call
of each compiles it.
"""

import math

import numpy as np

try:
    import numba
except ImportError as error:
    raise ImportError("peers_numba needs numba: pip install numba") from error

__all__ = ["bioreactor_rhs", "clarifier_rhs"]

njit = numba.njit(cache=False, fastmath=False)

LAYERS = 10
SLOTS = 20
SOLUBLE = np.array([0, 1, 7, 8, 9, 10, 12, 14, 15, 16, 17])
PARTICULATE = np.array([2, 3, 4, 5, 6, 11, 18, 19])
TEMP_SLOT = 14


@njit
def switched_on(value):
    # A switch is off only below 0.5 (0.5 and NaN count as on).
    return not value < 0.5


@njit
def clamp(v):
    return 0.0 if v < 0.0 else v


@njit
def corrected(p, r, d):
    # p(T) = p * exp(ln(p / p_10) / 5 * (T - 15)): p at 15 degC, r = p_10.
    return p * math.exp((math.log(p / r) / 5.0) * d)


@njit
def asm1_reactions(R, S_S, X_S, X_BH, X_BA, S_O, S_NO, S_NH, S_ND, X_ND, par,
                   mu_H, b_H, mu_A, b_A, k_a, k_h, anoxic_decay, eta_b_aut):
    """The ASM1 reaction terms R[0..12] (stream order) from clamped components
    and the temperature-corrected rate constants."""
    K_S, K_OH, K_NO, K_NH, K_OA = par[1], par[2], par[3], par[6], par[7]
    M_S = S_S / (K_S + S_S)
    M_OH = S_O / (K_OH + S_O)
    I_OH = K_OH / (K_OH + S_O)
    M_NO = S_NO / (K_NO + S_NO)
    M_NH = S_NH / (K_NH + S_NH)
    M_OA = S_O / (K_OA + S_O)
    R_X = X_S / X_BH

    r1 = mu_H * M_S * M_OH * X_BH
    r2 = mu_H * M_S * I_OH * M_NO * par[9] * X_BH
    r3 = mu_A * M_NH * M_OA * X_BA
    if anoxic_decay:
        # Both decays use the heterotrophic oxygen and nitrate terms.
        r4 = (M_OH + par[24] * K_OH / (K_OH + S_O) * S_NO / (K_NO + S_NO)) * b_H * X_BH
        r5 = (M_OH + eta_b_aut * K_OH / (K_OH + S_O) * S_NO / (K_NO + S_NO)) * b_A * X_BA
    else:
        r4 = b_H * X_BH
        r5 = b_A * X_BA
    r6 = k_a * S_ND * X_BH
    r7 = k_h * (R_X / (par[12] + R_X)) * (M_OH + par[13] * I_OH * M_NO) * X_BH
    r8 = X_ND * r7 / X_S

    Y_H, Y_A, f_P, i_XB, i_XP = par[14], par[15], par[16], par[17], par[18]
    R[0] = 0.0
    R[1] = (-r1 - r2) / Y_H + r7
    R[2] = 0.0
    R[3] = (1.0 - f_P) * (r5 + r4) - r7
    R[4] = (r2 + r1) - r4
    R[5] = r3 - r5
    R[6] = (r5 + r4) * f_P
    R[7] = (-((1.0 - Y_H) / Y_H)) * r1 - ((4.57 - Y_A) / Y_A) * r3
    R[8] = r3 / Y_A - ((1.0 - Y_H) / (Y_H * 2.86)) * r2
    R[9] = ((-i_XB) * (r2 + r1) - (i_XB + 1.0 / Y_A) * r3) + r6
    R[10] = r8 - r6
    R[11] = (i_XB - i_XP * f_P) * (r5 + r4) - r8
    R[12] = (((1.0 - Y_H) / (Y_H * 40.04) - i_XB / 14.0) * r2 - (i_XB / 14.0) * r1) \
        - (1.0 / (Y_A * 7.0) + i_XB / 14.0) * r3 + r6 / 14.0


@njit
def bioreactor_rhs(x, u, PAR1, VOL1, SOSAT1, TEMPMODEL=0.0, ACTIVATE=1.0, DECAY=1.0):
    """dx/dt of a completely mixed ASM1 reactor (21 elements).

    SOSAT1 and ACTIVATE are accepted for the signature only: the saturation
    concentration follows the temperature, and ACTIVATE acts on the outputs.
    """
    state_temperature = switched_on(TEMPMODEL)
    T_C = x[15] if state_temperature else u[15]
    d = T_C - 15.0
    mu_H = corrected(PAR1[0], 3.0, d)
    b_H = corrected(PAR1[4], 0.2, d)
    mu_A = corrected(PAR1[5], 0.3, d)
    b_A = corrected(PAR1[8], 0.03, d)
    k_a = corrected(PAR1[10], 0.04, d)
    k_h = corrected(PAR1[11], 2.5, d)

    # Oxygen transfer at T_C towards the saturation concentration at T_C.
    KLa_T = 1.024 ** d * u[21]
    Tk = (T_C + 273.15) / 100.0
    SO_sat = math.exp(math.log(Tk) * 24.4526 + (87.4755 / Tk - 66.7354)) * 381138.98 * 0.7617328163047619

    # Rates from the state with negative concentrations counted as zero.
    R = np.empty(13)
    asm1_reactions(R, clamp(x[1]), clamp(x[3]), clamp(x[4]), clamp(x[5]), clamp(x[7]), clamp(x[8]),
                   clamp(x[9]), clamp(x[10]), clamp(x[11]), PAR1,
                   mu_H, b_H, mu_A, b_A, k_a, k_h, switched_on(DECAY), PAR1[25])

    # Dilution by the inflow acts on the unclamped state.
    Q = u[14]
    v = 1.0 / VOL1
    dx = np.empty(21)
    for i in range(21):
        dx[i] = ((u[i] - x[i]) * Q) * v
    for i in range(13):
        if i != 7:
            dx[i] = dx[i] + R[i]
    # A negative KLa holds S_O at its set point.
    if u[21] < 0.0:
        dx[7] = 0.0
    else:
        dx[7] = (R[7] + dx[7]) + (SO_sat - x[7]) * KLa_T
    dx[13] = 0.0
    dx[14] = 0.0
    if not state_temperature:
        dx[15] = 0.0
    return dx


@njit
def clarifier_rhs(x, u, SETTLERPAR, DIM, LAYER, PAR1, TEMPMODEL=0.0, DECAY=1.0, SETTLER=1.0):
    """dx/dt of the 10-layer settler (200 elements, slot c of layer i at 10*c + i)."""
    f = LAYER[0]
    if not (f >= 1.0 and f <= 10.0):
        raise ValueError("LAYER[0], the feed layer, must lie between 1 and 10")
    N = LAYERS

    # Clamped copy: every term reads it; the layer's suspended solids are
    # X[130 + i].
    X = np.empty(200)
    for k in range(200):
        X[k] = clamp(x[k])
    T = np.empty(N)
    for i in range(N):
        T[i] = X[130 + i]

    h = DIM[1] / LAYER[1]
    A = DIM[0]
    Q_f = u[14]
    Q_u = u[22] + u[21]
    v_in = Q_f / A
    v_up = (Q_f - Q_u) / A
    v_dn = Q_u / A

    # Double-exponential settling velocity, clamped to [0, v_max]; the
    # non-settleable solids of the feed do not settle.
    v_max, v_0, r_h, r_p, X_t = SETTLERPAR[0], SETTLERPAR[1], SETTLERPAR[2], SETTLERPAR[3], SETTLERPAR[5]
    X_min = SETTLERPAR[4] * u[13]
    Phi = np.empty(N)
    for i in range(N):
        vs = (math.exp((T[i] - X_min) * (-r_h)) - math.exp((T[i] - X_min) * (-r_p))) * v_0
        if vs > v_max:
            vs = v_max
        elif vs < 0.0:
            vs = 0.0
        Phi[i] = vs * T[i]

    # Layer classes: 0 above the feed, 1 feed layer, 2 below.
    fp = f - 0.01
    fa = (f - 1.0) - 0.01
    cls = np.empty(N, dtype=np.int64)
    for i in range(N):
        cls[i] = 0 if fa > i else (2 if fp < i else 1)

    # Bulk solids flux across the upper boundary of each layer (the bottom
    # boundary last): up above the feed, down below it.
    B = np.empty(N + 1)
    for k in range(N + 1):
        B[k] = T[k] * v_up if fp > k else T[k - 1] * v_dn

    # Limited settling flux into the layer below; above the feed a receiving
    # layer thinner than X_t does not limit it.
    J = np.empty(N)
    for k in range(N - 1):
        if fa > k and T[k + 1] <= X_t:
            J[k] = Phi[k]
        else:
            J[k] = Phi[k] if Phi[k] < Phi[k + 1] else Phi[k + 1]
    J[N - 1] = 0.0

    # Reaction terms of every layer, slots 0 to 13 (zero when not reactive).
    R = np.zeros((14, N))
    if switched_on(SETTLER):
        d_feed = u[15] - 15.0
        own_temperature = switched_on(TEMPMODEL)
        theta_mu_H = math.log(PAR1[0] / 3.0) / 5.0
        theta_b_H = math.log(PAR1[4] / 0.2) / 5.0
        theta_mu_A = math.log(PAR1[5] / 0.3) / 5.0
        theta_b_A = math.log(PAR1[8] / 0.03) / 5.0
        theta_k_a = math.log(PAR1[10] / 0.04) / 5.0
        theta_k_h = math.log(PAR1[11] / 2.5) / 5.0
        anoxic_decay = switched_on(DECAY)
        r = np.empty(13)
        for i in range(N):
            # The layer's own temperature is taken as stored, not clamped.
            d = x[140 + i] - 15.0 if own_temperature else d_feed
            # In the settler both decays take the heterotrophic anoxic factor.
            asm1_reactions(r, X[10 + i], X[30 + i], X[40 + i], X[50 + i], X[70 + i], X[80 + i], X[90 + i],
                           X[100 + i], X[110 + i], PAR1,
                           PAR1[0] * math.exp(theta_mu_H * d), PAR1[4] * math.exp(theta_b_H * d),
                           PAR1[5] * math.exp(theta_mu_A * d), PAR1[8] * math.exp(theta_b_A * d),
                           PAR1[10] * math.exp(theta_k_a * d), PAR1[11] * math.exp(theta_k_h * d),
                           anoxic_decay, PAR1[24])
            for c in range(13):
                R[c, i] = r[c]
            # Suspended solids follow the particulate COD (X_I does not react).
            R[13, i] = r[3] * PAR1[20] + PAR1[19] * 0.0 + r[4] * PAR1[21] + r[5] * PAR1[22] + r[6] * PAR1[23]

    dx = np.empty(200)
    # Solubles move with the water; the layer temperature has no reaction.
    for c in SOLUBLE:
        base = 10 * c
        feed = v_in * u[c if c < TEMP_SLOT else c + 1]
        for i in range(N):
            Xi = X[base + i]
            if cls[i] == 0:
                transport = (v_up * X[base + i + 1] - Xi * v_up) / h
            elif cls[i] == 2:
                transport = (v_dn * X[base + i - 1] - Xi * v_dn) / h
            else:
                transport = ((feed - Xi * v_up) - Xi * v_dn) / h
            dx[base + i] = transport if c >= TEMP_SLOT else transport + R[c, i]

    # Suspended solids: bulk flux and limited settling flux.
    for i in range(N):
        J_in = 0.0 if i == 0 else J[i - 1]
        if cls[i] == 0:
            transport = (((-B[i] - J[i]) + J_in) + B[i + 1]) / h
        elif cls[i] == 2:
            transport = ((-B[i + 1] - J[i]) + (B[i] + J_in)) / h
        else:
            transport = ((((-B[i] - T[i] * v_dn) - J[i]) + J_in) + v_in * u[13]) / h
        dx[130 + i] = transport + R[13, i]

    # Particulates move with the solids flux in the proportion they have in
    # the layer that the flux leaves.
    F = np.empty(N)
    for c in PARTICULATE:
        base = 10 * c
        for j in range(N):
            F[j] = X[base + j] / T[j]
        feed = v_in * u[c if c < TEMP_SLOT else c + 1]
        for i in range(N):
            settled_in = 0.0 if i == 0 else J[i - 1] * F[i - 1]
            if cls[i] == 0:
                transport = (((-B[i] - J[i]) * F[i] + settled_in) + B[i + 1] * F[i + 1]) / h
            elif cls[i] == 2:
                transport = ((-B[i + 1] - J[i]) * F[i] + (J[i - 1] + B[i]) * F[i - 1]) / h
            else:
                transport = ((((-B[i] - T[i] * v_dn) - J[i]) * F[i] + settled_in) + feed) / h
            dx[base + i] = transport + R[c, i] if c < TEMP_SLOT else transport
    return dx
