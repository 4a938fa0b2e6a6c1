"""The bioreactor and clarifier derivatives written by hand in vectorised NumPy.

This is what a user would write instead of calling sludgekit: array
expressions over the state, the eight ASM1 process rates as an array and a
stoichiometry matrix product for the reaction terms, and the ten settler
layers as arrays. The functions take the same positional arguments as
`sludgekit.bioreactor.rhs` and `sludgekit.clarifier.rhs` (contiguous float64
arrays and float switches), honour the same switches and return a new
float64 array of the same derivatives, equal to rounding: the matrix product
sums the reaction terms in its own order. It also multiplies every rate by
every coefficient, zeros included, so a NaN rate (no heterotrophs, or no
slowly biodegradable substrate, in the reactor or a reactive layer) makes
every reacting component of that reactor or layer NaN, where sludgekit
confines it to the components that the process changes.
"""

import math

import numpy as np

__all__ = ["bioreactor_rhs", "clarifier_rhs"]

# The six temperature-dependent rate constants (mu_H, b_H, mu_A, b_A, k_a,
# k_h): their positions in PAR1, which holds them at 15 degrees Celsius, and
# their values at 10 degrees Celsius.
TEMPERATURE_DEPENDENT = np.array([0, 4, 5, 8, 10, 11])
AT_10_DEGREES = np.array([3.0, 0.2, 0.3, 0.03, 0.04, 2.5])

# Clarifier state: slot c of layer i at 10*c + i; slot c is stream index c up
# to TSS (13) and c + 1 from the temperature on (the settler has no Q slot).
LAYERS = 10
SOLUBLE = np.array([0, 1, 7, 8, 9, 10, 12, 14, 15, 16, 17])
SOLUBLE_STREAM = np.array([0, 1, 7, 8, 9, 10, 12, 15, 16, 17, 18])
# The particulates, then the suspended solids themselves (fraction 1).
SETTLING = np.array([2, 3, 4, 5, 6, 11, 18, 19, 13])
SETTLING_STREAM = np.array([2, 3, 4, 5, 6, 11, 19, 20, 13])
SOLIDS_ROW = 8
# Slots with a reaction term: the ASM1 components that some process changes
# (not S_I, X_I) and the suspended solids.
REACTING = np.array([1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13])
ZERO_LAYER = np.zeros((20, 1))
# State components that the process rates read: S_S, X_S, X_BH, X_BA, S_O,
# S_NO, S_NH, S_ND, X_ND (stream indices, equal to the settler slots).
RATE_INPUTS = np.array([1, 3, 4, 5, 7, 8, 9, 10, 11])
LAYER_INDEX = np.arange(LAYERS, dtype=np.float64)
BOUNDARY_INDEX = np.arange(LAYERS + 1, dtype=np.float64)


def switched_on(value):
    """A switch is off only below 0.5 (0.5 and NaN count as on)."""
    return not value < 0.5


# Stoichiometric matrix of ASM1: 8 processes by 14 components (columns 0 to
# 12 the model components in stream order, 13 the suspended solids). The
# constant coefficients are set here; PARAMETER_ENTRIES lists the (process,
# component) cells that depend on PAR1, in the order stoichiometry() fills
# them.
CONSTANT_STOICHIOMETRY = np.zeros((8, 14))
CONSTANT_STOICHIOMETRY[0, 4] = CONSTANT_STOICHIOMETRY[1, 4] = 1.0  # growth of heterotrophs
CONSTANT_STOICHIOMETRY[2, 5] = 1.0                                  # growth of autotrophs
CONSTANT_STOICHIOMETRY[3, 4] = CONSTANT_STOICHIOMETRY[4, 5] = -1.0  # decay
CONSTANT_STOICHIOMETRY[5, [9, 10, 12]] = 1.0, -1.0, 1.0 / 14.0      # ammonification
CONSTANT_STOICHIOMETRY[6, [1, 3]] = 1.0, -1.0                       # hydrolysis of organics
CONSTANT_STOICHIOMETRY[7, [10, 11]] = 1.0, -1.0                     # hydrolysis of organic N
PARAMETER_ENTRIES = (
    np.array([0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4]),
    np.array([1, 7, 9, 12, 1, 8, 9, 12, 7, 8, 9, 12, 3, 6, 11, 3, 6, 11]),
)


def stoichiometry(p):
    """The stoichiometric matrix of ASM1 for PAR1 p (a list of floats).

    Column 13, the suspended solids, is the TSS-weighted sum of the
    particulate COD columns (X_I takes part in no process).
    """
    Y_H, Y_A, f_P, i_XB, i_XP = p[14:19]
    S = CONSTANT_STOICHIOMETRY.copy()
    S[PARAMETER_ENTRIES] = (
        # aerobic growth of heterotrophs: S_S, S_O, S_NH, S_ALK
        -1 / Y_H, -(1 - Y_H) / Y_H, -i_XB, -i_XB / 14,
        # anoxic growth of heterotrophs: S_S, S_NO, S_NH, S_ALK
        -1 / Y_H, -(1 - Y_H) / (2.86 * Y_H), -i_XB, (1 - Y_H) / (40.04 * Y_H) - i_XB / 14,
        # aerobic growth of autotrophs: S_O, S_NO, S_NH, S_ALK
        -(4.57 - Y_A) / Y_A, 1 / Y_A, -i_XB - 1 / Y_A, -i_XB / 14 - 1 / (7 * Y_A),
        # decay of heterotrophs, then of autotrophs: X_S, X_P, X_ND
        1 - f_P, f_P, i_XB - f_P * i_XP,
        1 - f_P, f_P, i_XB - f_P * i_XP,
    )
    tss_XI, tss_XS, tss_XBH, tss_XBA, tss_XP = p[19:24]
    S[:, 13] = S[:, 3:7] @ np.array([tss_XS, tss_XBH, tss_XBA, tss_XP]) + tss_XI * 0.0
    return S


def process_rates(c, p, k, anoxic_decay, eta_b_aut):
    """The eight ASM1 process rates, rho[0] to rho[7] for processes 1 to 8.

    c: the clamped components S_S, X_S, X_BH, X_BA, S_O, S_NO, S_NH, S_ND,
    X_ND (scalars, or arrays over layers); p: PAR1 as a list of floats; k:
    the temperature-corrected mu_H, b_H, mu_A, b_A, k_a, k_h. Both anoxic
    decay forms use the heterotrophic oxygen and nitrate terms, with
    eta_b_aut the autotrophs' anoxic factor.
    """
    S_S, X_S, X_BH, X_BA, S_O, S_NO, S_NH, S_ND, X_ND = c
    mu_H, b_H, mu_A, b_A, k_a, k_h = k
    K_S, K_OH, K_NO = p[1], p[2], p[3]
    K_NH, K_OA = p[6], p[7]
    M_S = S_S / (K_S + S_S)
    M_OH = S_O / (K_OH + S_O)
    I_OH = K_OH / (K_OH + S_O)
    M_NO = S_NO / (K_NO + S_NO)
    M_NH = S_NH / (K_NH + S_NH)
    M_OA = S_O / (K_OA + S_O)
    R_X = X_S / X_BH
    if anoxic_decay:
        anoxic = K_OH / (K_OH + S_O) * S_NO / (K_NO + S_NO)
        decay_H = (M_OH + p[24] * anoxic) * b_H * X_BH
        decay_A = (M_OH + eta_b_aut * anoxic) * b_A * X_BA
    else:
        decay_H = b_H * X_BH
        decay_A = b_A * X_BA
    hydrolysis = k_h * (R_X / (p[12] + R_X)) * (M_OH + p[13] * I_OH * M_NO) * X_BH
    return np.array([
        mu_H * M_S * M_OH * X_BH,
        mu_H * M_S * I_OH * M_NO * p[9] * X_BH,
        mu_A * M_NH * M_OA * X_BA,
        decay_H,
        decay_A,
        k_a * S_ND * X_BH,
        hydrolysis,
        X_ND * hydrolysis / X_S,
    ])


def bioreactor_rhs(x, u, PAR1, VOL1, SOSAT1, TEMPMODEL=0.0, ACTIVATE=1.0, DECAY=1.0):
    """dx/dt of a completely mixed ASM1 reactor (21 elements).

    SOSAT1 and ACTIVATE are accepted for the signature only: the saturation
    concentration follows the temperature, and ACTIVATE acts on the outputs.
    """
    state_temperature = switched_on(TEMPMODEL)
    T_C = float(x[15] if state_temperature else u[15])
    d = T_C - 15.0
    # p(T) = p * exp(ln(p / p_10) / 5 * (T - 15)): p at 15 degC, p_10 at 10.
    p_T = PAR1[TEMPERATURE_DEPENDENT]
    k = p_T * np.exp(np.log(p_T / AT_10_DEGREES) / 5.0 * d)

    # Oxygen transfer at T_C towards the saturation concentration at T_C.
    KLa = float(u[21])
    KLa_T = 1.024 ** d * KLa
    Tk = (T_C + 273.15) / 100.0
    SO_sat = math.exp(math.log(Tk) * 24.4526 + (87.4755 / Tk - 66.7354)) * 381138.98 * 0.7617328163047619

    # Rates from the state with negative concentrations counted as zero
    # (np.maximum keeps a NaN).
    xc = np.maximum(x, 0.0)
    p = PAR1.tolist()
    rho = process_rates(xc[RATE_INPUTS], p, k, switched_on(DECAY), p[25])
    R = rho @ stoichiometry(p)[:, :13]

    # Dilution by the inflow acts on the unclamped state.
    dx = (u[:21] - x) * u[14] * (1.0 / VOL1)
    dx[:13] += R
    # A negative KLa holds S_O at its set point.
    dx[7] = 0.0 if KLa < 0.0 else dx[7] + (SO_sat - x[7]) * KLa_T
    dx[13] = 0.0
    dx[14] = 0.0
    if not state_temperature:
        dx[15] = 0.0
    return dx


def layer_reactions(X, T_layer, PAR1, decay):
    """ASM1 reaction terms of the settler layers, slots 0 to 13 by 10 layers.

    X: the clamped state, 20 slots by 10 layers; T_layer: each layer's
    kinetic temperature.
    """
    p_T = PAR1[TEMPERATURE_DEPENDENT]
    theta = np.log(p_T / AT_10_DEGREES) / 5.0
    k = np.exp(np.multiply.outer(theta, T_layer - 15.0)) * p_T[:, None]
    p = PAR1.tolist()
    # In the settler both decays take the heterotrophic anoxic factor.
    rho = process_rates(X[RATE_INPUTS], p, k, switched_on(decay), p[24])
    return stoichiometry(p).T @ rho


def layer_below(a):
    """a[:, i + 1] in column i, zero below the bottom layer (rows: slots)."""
    return np.concatenate((a[:, 1:], ZERO_LAYER[:len(a)]), axis=1)


def layer_above(a):
    """a[:, i - 1] in column i, zero above the top layer (rows: slots)."""
    return np.concatenate((ZERO_LAYER[:len(a)], a[:, :-1]), axis=1)


def clarifier_rhs(x, u, SETTLERPAR, DIM, LAYER, PAR1, TEMPMODEL=0.0, DECAY=1.0, SETTLER=1.0):
    """dx/dt of the 10-layer settler (200 elements, slot c of layer i at 10*c + i)."""
    f = LAYER[0]
    if not 1.0 <= f <= 10.0:
        raise ValueError(f"LAYER[0], the feed layer, must lie between 1 and 10 (got {f:g})")
    v_max, v_0, r_h, r_p, f_ns, X_t = SETTLERPAR.tolist()
    x = x.reshape(20, LAYERS)
    X = np.maximum(x, 0.0)
    T = X[13]

    h = DIM[1] / LAYER[1]
    A = DIM[0]
    Q_f = u[14]
    Q_u = u[22] + u[21]
    v_in = Q_f / A
    v_up = (Q_f - Q_u) / A
    v_dn = Q_u / A

    # Double-exponential settling velocity, clamped to [0, v_max]; the
    # non-settleable solids of the feed do not settle.
    excess = T - f_ns * u[13]
    vs = (np.exp(excess * -r_h) - np.exp(excess * -r_p)) * v_0
    vs = np.minimum(np.maximum(vs, 0.0), v_max)
    Phi = vs * T

    # Layers above and below the feed layer; the rest take the feed.
    fp = f - 0.01
    fa = (f - 1.0) - 0.01
    above = fa > LAYER_INDEX
    below = ~above & (fp < LAYER_INDEX)

    # Bulk solids flux across the upper boundary of each layer (and the
    # bottom): up above the feed, down below it.
    T_pad = np.concatenate(([0.0], T, [0.0]))
    B = np.where(fp > BOUNDARY_INDEX, T_pad[1:] * v_up, T_pad[:-1] * v_dn)
    # Limited settling flux into the layer below; above the feed a receiving
    # layer thinner than X_t does not limit it. Nothing settles out at the
    # bottom, nothing in at the top.
    smaller = np.where(Phi[:-1] < Phi[1:], Phi[:-1], Phi[1:])
    J = np.concatenate((np.where(above[:-1] & (T[1:] <= X_t), Phi[:-1], smaller), [0.0]))
    J_in = np.concatenate(([0.0], J[:-1]))

    # Solubles move with the water.
    S = X[SOLUBLE]
    S_next, S_prev = layer_below(S), layer_above(S)
    feed = v_in * u[SOLUBLE_STREAM]
    soluble = np.where(above, v_up * S_next - S * v_up,
                       np.where(below, v_dn * S_prev - S * v_dn, (feed[:, None] - S * v_up) - S * v_dn)) / h

    # Particulates move with the solids flux in the proportion they have in
    # the layer that the flux leaves; the solids themselves have fraction 1.
    F = X[SETTLING] / T
    F[SOLIDS_ROW] = 1.0
    F_next, F_prev = layer_below(F), layer_above(F)
    B_top, B_bottom = B[:-1], B[1:]
    feed = v_in * u[SETTLING_STREAM]
    settled_in = J_in * F_prev
    solids = np.where(
        above, ((-B_top - J) * F + settled_in) + B_bottom * F_next,
        np.where(below, (-B_bottom - J) * F + (J_in + B_top) * F_prev,
                 (((-B_top - T * v_dn) - J) * F + settled_in) + feed[:, None])) / h

    dx = np.empty((20, LAYERS))
    dx[SOLUBLE] = soluble
    dx[SETTLING] = solids
    if switched_on(SETTLER):
        # Each layer reacts at the feed temperature, or at its own as stored.
        T_layer = x[14] if switched_on(TEMPMODEL) else np.full(LAYERS, u[15])
        R = layer_reactions(X, T_layer, PAR1, DECAY)
        dx[REACTING] += R[REACTING]
    return dx.ravel()
