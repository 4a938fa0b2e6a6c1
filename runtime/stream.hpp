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

}  // namespace sk
