// Reject-water storage tank: a completely mixed tank of variable volume, no
// reactions, emptied at a set outflow. A full tank passes the excess inflow
// around itself; an empty one lets out no more than comes in.
#pragma once

#include <initializer_list>

#include "runtime/stream.hpp"

namespace storagetank {

// Position of the set outflow in the input: the inflow stream, then Q_out.
constexpr int Q_OUT = sk::STREAM_LEN;

// The flows of the tank at volume V: the outflow it returns from its
// contents, the inflow it takes in (the rest of the inflow bypasses it when
// full) and the change of its volume.
struct Flows {
    double out;
    double taken;
    double dV;
};

inline Flows flows(double V, const double* u, double V_max, double V_min) {
    const double Q_in = u[sk::Q];
    // A negative set outflow follows the inflow.
    const double Q_out = u[Q_OUT] < 0.0 ? Q_in : u[Q_OUT];
    if (V >= V_max && Q_in > Q_out) return {Q_out, Q_out, 0.0};     // full: the excess bypasses
    if (V <= V_min && Q_out > Q_in) return {Q_in, Q_in, 0.0};       // empty: outflow limited to the inflow
    return {Q_out, Q_in, Q_in - Q_out};
}

}  // namespace storagetank

// dx: 21 derivatives of the state x (concentrations, x[Q] = the liquid
// volume V) fed by u (the inflow stream, then the set outflow u[21]).
//   dV/dt = Q_in - Q_out,  dZ/dt = Q_taken/V*(Z_in - Z)
// with the full and empty limits of storagetank::flows. A tank without
// liquid (V <= 0, or NaN) has no contents to mix: its concentrations hold
// still until liquid enters, so no 0/0 or infinite rate arises there.
inline void storagetank_kernel(double* dx, const double* x, const double* u, double V_max, double V_min) {
    using namespace sk;
    const double V = x[Q];
    const storagetank::Flows f = storagetank::flows(V, u, V_max, V_min);
    const double rate = V > 0.0 ? f.taken / V : 0.0;
    for (int i = 0; i < STREAM_LEN; ++i) dx[i] = rate * (u[i] - x[i]);
    dx[TSS] = 0.0;
    dx[Q] = f.dV;
}

// y: the returned stream (21): the tank's outflow at its concentrations,
// mixed with the bypassed excess at the inflow's when the tank is full
// (total flow Q_in then). TSS is recomputed from the particulates.
inline void storagetank_outputs(double* y, const double* x, const double* u, const double* par1, double V_max,
                                double V_min) {
    using namespace sk;
    const storagetank::Flows f = storagetank::flows(x[Q], u, V_max, V_min);
    const double Q_in = u[Q];
    const double Q_bypass = Q_in - f.taken;
    if (Q_bypass > 0.0) {
        // Only a full tank bypasses, and then Q_in > Q_out >= 0.
        for (int i = 0; i < STREAM_LEN; ++i) y[i] = (f.out * x[i] + Q_bypass * u[i]) / Q_in;
        y[Q] = Q_in;
    } else {
        for (int i = 0; i < STREAM_LEN; ++i) y[i] = x[i];
        y[Q] = f.out;
    }
    y[TSS] = suspended_solids(par1, y);
}

// Which outputs of storagetank_kernel read which inputs: dx (21) by x (21)
// then u (22).
inline void storagetank_kernel_reads(sk::Reads reads) {
    using namespace sk;
    constexpr int x = 0, u = STREAM_LEN;
    for (int i = 0; i < STREAM_LEN; ++i) {
        if (i == TSS) continue;
        reads(i, x + Q);            // the volume, and whether the tank is full or empty
        reads(i, u + Q);
        reads(i, u + storagetank::Q_OUT);
        if (i == Q) continue;
        reads(i, x + i);
        reads(i, u + i);
    }
}

// Which outputs of storagetank_outputs read which inputs: y (21) by x (21)
// then u (22).
inline void storagetank_outputs_reads(sk::Reads reads) {
    using namespace sk;
    constexpr int x = 0, u = STREAM_LEN;
    for (int i = 0; i < STREAM_LEN; ++i) {
        reads(i, x + Q);
        reads(i, u + Q);
        reads(i, u + storagetank::Q_OUT);
        if (i == Q) continue;
        if (i == TSS) {
            for (int c : {X_I, X_S, X_BH, X_BA, X_P}) {
                reads(i, x + c);
                reads(i, u + c);
            }
            continue;
        }
        reads(i, x + i);
        reads(i, u + i);
    }
}
