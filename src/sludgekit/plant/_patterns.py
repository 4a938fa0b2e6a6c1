"""Which outputs of each block read which of its inputs.

Each function returns a boolean matrix ``P`` (outputs x inputs, the inputs
concatenated in the block's argument order) with ``P[i, j]`` true where
output ``i`` may change with input ``j``. The plant composes these along its
wiring into the sparsity pattern of its Jacobian (:meth:`Plant.jac_sparsity`):
a structural pattern, so it holds at every state, not only where a finite
difference happens to be non-zero.

The ASM1 dependencies are spelled out at the level of the eight process
rates: each rate reads a few components (and the temperature, through the
rate constants), and each reaction term sums a few rates.
"""

from __future__ import annotations

import numpy as np

from .streams import INDEX, LAYERS, N, Q, SLOTS, TEMP, TSS

S_S, X_S, X_BH, X_BA, S_O, S_NO, S_NH, S_ND, X_ND = (
    INDEX[c] for c in ("S_S", "X_S", "X_BH", "X_BA", "S_O", "S_NO", "S_NH", "S_ND", "X_ND"))
S_ALK = INDEX["S_ALK"]
PARTICULATE_COD = [INDEX[c] for c in ("X_I", "X_S", "X_BH", "X_BA", "X_P")]
D_FIRST = INDEX["D1"]


def _rate_inputs(anoxic_decay: bool) -> list[set[int]]:
    """The components each of the eight process rates reads (besides the temperature)."""
    decay_extra = {S_O, S_NO} if anoxic_decay else set()
    hydrolysis = {X_S, X_BH, S_O, S_NO}
    return [
        {S_S, S_O, X_BH},                 # aerobic growth of heterotrophs
        {S_S, S_O, S_NO, X_BH},           # anoxic growth of heterotrophs
        {S_NH, S_O, X_BA},                # aerobic growth of autotrophs
        {X_BH} | decay_extra,             # decay of heterotrophs
        {X_BA} | decay_extra,             # decay of autotrophs
        {S_ND, X_BH},                     # ammonification
        hydrolysis,                       # hydrolysis of entrapped organics
        hydrolysis | {X_ND},              # hydrolysis of entrapped organic nitrogen
    ]


# The rates each reaction term sums (S_I and X_I do not react).
_TERMS = {
    S_S: (0, 1, 6), X_S: (3, 4, 6), X_BH: (0, 1, 3), X_BA: (2, 4), INDEX["X_P"]: (3, 4),
    S_O: (0, 2), S_NO: (1, 2), S_NH: (0, 1, 2, 5), S_ND: (5, 7), X_ND: (3, 4, 7), S_ALK: (0, 1, 2, 5),
}


def reaction_inputs(anoxic_decay: bool) -> dict[int, set[int]]:
    """Stream component -> the components its reaction term reads (all also read the temperature)."""
    rates = _rate_inputs(anoxic_decay)
    return {c: set().union(*(rates[r] for r in terms)) for c, terms in _TERMS.items()}


def bioreactor_outputs(tempmodel: bool, activate: bool) -> np.ndarray:
    """outputs(x, u): 21 x (21 + 22)."""
    P = np.zeros((N, 2 * N + 1), dtype=bool)
    x, u = 0, N
    for i in range(S_ALK + 1):
        P[i, x + i] = True
    P[TSS, [x + k for k in PARTICULATE_COD]] = True
    P[Q, u + Q] = True
    P[TEMP, (x if tempmodel else u) + TEMP] = True
    if activate:
        for i in range(D_FIRST, N):
            P[i, x + i] = True
    return P


def bioreactor_rhs(tempmodel: bool, anoxic_decay: bool, oxygen_setpoint: bool) -> np.ndarray:
    """rhs(x, u): 21 x (21 + 22); u[21] is KLa."""
    P = np.zeros((N, 2 * N + 1), dtype=bool)
    x, u = 0, N
    temperature = (x if tempmodel else u) + TEMP
    reactions = reaction_inputs(anoxic_decay)
    for i in list(range(S_ALK + 1)) + list(range(D_FIRST, N)):
        P[i, [u + i, x + i, u + Q]] = True          # dilution by the inflow
        if i in reactions:
            P[i, [x + k for k in reactions[i]]] = True
            P[i, temperature] = True
    P[S_O, N + N] = True                             # oxygen transfer: KLa, saturation at T
    P[S_O, temperature] = True
    if oxygen_setpoint:
        P[S_O] = False
    if tempmodel:
        P[TEMP, [u + TEMP, x + TEMP, u + Q]] = True
    return P


def combiner_outputs() -> np.ndarray:
    """outputs(u): 21 x 42, streams a and b."""
    P = np.zeros((N, 2 * N), dtype=bool)
    for k in range(N):
        P[k, [Q, N + Q]] = True
        P[k, [k, N + k]] = True
    return P


def dosingmixer_outputs() -> np.ndarray:
    """outputs(u): 21 x 22, the dose flow then the stream."""
    P = np.zeros((N, N + 1), dtype=bool)
    for k in range(N):
        P[k, [0, 1 + Q, 1 + k]] = True
    P[TEMP] = False
    P[TEMP, 1 + TEMP] = True
    return P


def flowlag_outputs() -> np.ndarray:
    """outputs(x): 21 x 21."""
    P = np.zeros((N, N), dtype=bool)
    for i in range(N):
        P[i, [i, Q]] = True
    P[TSS, PARTICULATE_COD] = True
    P[TEMP] = False
    P[TEMP, TEMP] = True
    return P


def flowlag_rhs() -> np.ndarray:
    """rhs(x, u): 21 x (21 + 21), for a lag of positive length."""
    P = np.zeros((N, 2 * N), dtype=bool)
    for i in range(N):
        P[i, [N + Q, N + i, i]] = True
    P[TEMP] = False
    P[TEMP, [N + TEMP, TEMP]] = True
    return P


# -- clarifier -------------------------------------------------------------

TSS_SLOT, TEMP_SLOT = 13, 14
SOLUBLE = (0, 1, 7, 8, 9, 10, 12, 14, 15, 16, 17)
PARTICULATE = (2, 3, 4, 5, 6, 11, 18, 19)
Q_R, Q_W = N, N + 1


def _stream_index(slot: int) -> int:
    return slot if slot < TEMP_SLOT else slot + 1


def clarifier_outputs() -> np.ndarray:
    """outputs(x, u): 203 x (200 + 23)."""
    S = SLOTS * LAYERS
    P = np.zeros((S + 3, S + N + 2), dtype=bool)
    for i in range(LAYERS):
        for c in range(SLOTS):
            P[SLOTS * i + c, 10 * c + i] = True
    u = S
    P[S, [u + Q, u + Q_R, u + Q_W]] = True
    P[S + 1, u + Q_R] = True
    P[S + 2, u + Q_W] = True
    return P


def clarifier_rhs(feed_layer: int, tempmodel: bool, anoxic_decay: bool, reactive: bool) -> np.ndarray:
    """rhs(x, u): 200 x (200 + 23), for a whole-numbered feed layer (1 = top)."""
    S = SLOTS * LAYERS
    u = S
    P = np.zeros((S, S + N + 2), dtype=bool)
    f = feed_layer - 1
    flows = [u + Q, u + Q_R, u + Q_W]

    def T(i):           # a layer's suspended solids
        return [10 * TSS_SLOT + i] if 0 <= i < LAYERS else []

    def J(k):           # settling flux from layer k into k + 1 (none out of the bottom)
        return T(k) + T(k + 1) + [u + TSS] if 0 <= k < LAYERS - 1 else []

    def B(k):           # bulk flux across the upper boundary of layer k
        return T(k) if f > k else T(k - 1)

    def layer_flux(i):  # every solids flux term of layer i, as the kernel sums them
        if i < f:
            return B(i) + J(i) + J(i - 1) + B(i + 1)
        if i > f:
            return B(i + 1) + J(i) + B(i) + J(i - 1)
        return B(i) + T(i) + J(i) + J(i - 1) + [u + TSS]

    reactions = reaction_inputs(anoxic_decay) if reactive else {}
    # Suspended solids react as the particulate COD that they are made of.
    if reactive:
        reactions[TSS_SLOT] = set().union(*(reactions[c] for c in (X_S, X_BH, X_BA, INDEX["X_P"])))

    for i in range(LAYERS):
        temperature = 10 * TEMP_SLOT + i if tempmodel else u + TEMP
        for c in range(SLOTS):
            row = P[10 * c + i]
            row[flows] = True
            row[10 * c + i] = True
            if c in SOLUBLE:
                if i < f:
                    row[10 * c + i + 1] = True
                elif i > f:
                    row[10 * c + i - 1] = True
                else:
                    row[u + _stream_index(c)] = True
            else:
                row[layer_flux(i)] = True
                if c != TSS_SLOT:
                    # Particulates move in their share X_c / TSS of the layer they leave.
                    # Above the feed the bulk flow carries them up from below.
                    for j in (i - 1, i, i + 1) if i < f else (i - 1, i):
                        if 0 <= j < LAYERS:
                            row[[10 * c + j] + T(j)] = True
                    if i == f:
                        row[u + _stream_index(c)] = True
                else:
                    row[u + TSS] = True
            if c in reactions:
                row[[10 * k + i for k in reactions[c]]] = True
                row[temperature] = True
    return P
