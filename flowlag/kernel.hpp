// Flow lag: a stream delayed by a first-order lag. The state holds the
// stream in load form (flow times concentration), the flow and the
// temperature as they are; every element relaxes towards the input with the
// one time constant T.
#pragma once

#include "runtime/stream.hpp"

namespace flowlag {

// Shorter time constants than this make the lag instantaneous.
constexpr double MIN_TIME_CONSTANT = 1e-6;

inline bool has_length(double T) { return T > MIN_TIME_CONSTANT; }

// The state of a lag of no length: the input stream in load form.
inline void instant_state(double* x, const double* u) {
    using namespace sk;
    for (int i = 0; i < STREAM_LEN; ++i) x[i] = u[Q] * u[i];
    x[Q] = u[Q];
    x[TEMP] = u[TEMP];
}

// One forward-Euler step: x_new[i] = x[i] + dt * dx[i].
inline void euler_step(double* x_new, const double* x, const double* dx, double dt) {
    for (int i = 0; i < sk::STREAM_LEN; ++i) x_new[i] = x[i] + dt * dx[i];
}

}  // namespace flowlag

// dx: 21 derivatives of the load-form state x towards the input stream u.
inline void flowlag_kernel(double* dx, const double* x, const double* u, double T) {
    using namespace sk;
    if (!flowlag::has_length(T)) {
        for (int i = 0; i < STREAM_LEN; ++i) dx[i] = 0.0;
        return;
    }
    for (int i = 0; i < STREAM_LEN; ++i) dx[i] = (u[Q] * u[i] - x[i]) / T;
    dx[Q] = (u[Q] - x[Q]) / T;
    dx[TEMP] = (u[TEMP] - x[TEMP]) / T;
}

// y: the delayed stream, loads divided by the lagged flow. TSS is
// recomputed from the particulate loads; a zero flow gives infinities.
inline void flowlag_outputs(double* y, const double* x, const double* par) {
    using namespace sk;
    for (int i = 0; i < STREAM_LEN; ++i) y[i] = x[i] / x[Q];
    y[TSS] = suspended_solids(par, x) / x[Q];
    y[Q] = x[Q];
    y[TEMP] = x[TEMP];
}

// Which outputs of flowlag_kernel read which inputs: dx (21) by x (21) then
// u (21), for a lag of positive length.
inline void flowlag_kernel_reads(sk::Reads reads) {
    using namespace sk;
    for (int i = 0; i < STREAM_LEN; ++i) {
        reads(i, STREAM_LEN + Q);
        reads(i, STREAM_LEN + i);
        reads(i, i);
    }
    reads.clear(TEMP);
    reads(TEMP, STREAM_LEN + TEMP);
    reads(TEMP, TEMP);
}

// Which outputs of flowlag_outputs read which inputs: y (21) by x (21).
inline void flowlag_outputs_reads(sk::Reads reads) {
    using namespace sk;
    for (int i = 0; i < STREAM_LEN; ++i) {
        reads(i, i);
        reads(i, Q);
    }
    for (int c : {X_I, X_S, X_BH, X_BA, X_P}) reads(TSS, c);
    reads.clear(TEMP);
    reads(TEMP, TEMP);
}
