// Stream vector layout and the switch rule shared by every kernel.
// Plain C++: no Python headers, usable from any kernel.
#pragma once

namespace sk {

// Positions in a 21-element stream vector (IWA ASM1 components, then
// total suspended solids, flow, temperature and five inert extras).
enum Stream : int {
    S_I = 0, S_S, X_I, X_S, X_BH, X_BA, X_P, S_O, S_NO, S_NH, S_ND, X_ND, S_ALK,
    TSS, Q, TEMP, D1, D2, D3, D4, D5,
    STREAM_LEN
};
static_assert(STREAM_LEN == 21, "a stream vector has 21 elements");

// A switch is off only when its value lies below 0.5; 0.5 itself and NaN
// count as on, so every switch value selects exactly one branch.
inline bool switch_on(double value) { return !(value < 0.5); }

// Positions in the 26-element kinetic parameter vector PAR1 shared by the
// bioreactor, the flow lag and the clarifier. The six temperature-dependent
// rate constants hold their values at 15 degrees Celsius.
enum Par1 : int {
    MU_H = 0, K_S, K_OH, K_NO, B_H, MU_A, K_NH, K_OA, B_A, ETA_G, K_A, K_H, K_X, ETA_H,
    Y_H, Y_A, F_P, I_XB, I_XP,
    TSS_XI, TSS_XS, TSS_XBH, TSS_XBA, TSS_XP,
    ETA_BH, ETA_BA,
    PAR1_LEN
};
static_assert(PAR1_LEN == 26, "PAR1 has 26 elements");

// Total suspended solids of the particulate COD components x[X_I..X_P]
// (concentrations or loads), weighted by the TSS conversion factors of PAR1
// and summed in component order.
inline double suspended_solids(const double* par, const double* x) {
    return par[TSS_XI] * x[X_I] + par[TSS_XS] * x[X_S] + par[TSS_XBH] * x[X_BH] + par[TSS_XBA] * x[X_BA] +
           par[TSS_XP] * x[X_P];
}

// Which outputs of a kernel read which inputs: a row-major boolean matrix
// of outputs by inputs (the inputs concatenated in the kernel's argument
// order), filled by the kernel's `..._reads` declaration. An entry is set
// where the output may change with the input at some state: the structure
// a plant composes into the sparsity pattern of its Jacobian.
struct Reads {
    unsigned char* entries;       // 1: read, 0: not (NumPy's bool layout)
    int inputs;
    void operator()(int output, int input) const { entries[output * inputs + input] = 1; }
    void clear(int output) const {
        for (int j = 0; j < inputs; ++j) entries[output * inputs + j] = 0;
    }
};

}  // namespace sk
