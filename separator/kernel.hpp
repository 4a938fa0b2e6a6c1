// Ideal solids separator (the thickener and the dewatering unit): no
// volume, no reactions. The underflow takes the share f_cap of the inflow's
// suspended solids at the concentration TSS_u; solubles leave at the
// inflow's concentrations in both streams.
#pragma once

#include "runtime/stream.hpp"

namespace separator {

// Overflow then underflow, one stream each.
constexpr int OUTPUT_LEN = 2 * sk::STREAM_LEN;

// The components that follow the solids: the particulate COD and X_ND.
inline bool particulate(int i) {
    return i == sk::X_I || i == sk::X_S || i == sk::X_BH || i == sk::X_BA || i == sk::X_P || i == sk::X_ND;
}

}  // namespace separator

// y: the overflow (21) then the underflow (21) of the inflow u (21).
//   Q_u = f_cap*Q_in*TSS_in/TSS_u,  Q_o = Q_in - Q_u,
//   X_u = X_in*f_cap*Q_in/Q_u = X_in*TSS_u/TSS_in,
//   X_o = X_in*(1 - f_cap)*Q_in/Q_o = X_in*(1 - f_cap)/(1 - f_cap*TSS_in/TSS_u).
// The concentration factors are written without the flows, so that a zero
// inflow gives the same finite concentrations as any other flow.
// Guards: an inflow without solids (TSS_in <= 0, or NaN) goes entirely to
// the overflow and the empty underflow gets the inflow's concentrations; an
// inflow at least as thick as TSS_u goes entirely to the underflow and the
// empty overflow gets the inflow's solubles and no particulates.
inline void separator_outputs(double* y, const double* u, const double* par1, double f_cap, double TSS_u) {
    using namespace sk;
    double* over = y;
    double* under = y + STREAM_LEN;
    const double Q_in = u[Q];
    const double TSS_in = suspended_solids(par1, u);
    for (int i = 0; i < STREAM_LEN; ++i) {
        over[i] = u[i];
        under[i] = u[i];
    }
    double Q_u;
    if (!(TSS_in > 0.0)) {
        Q_u = 0.0;
    } else if (TSS_in >= TSS_u) {
        Q_u = Q_in;
        for (int i = 0; i < STREAM_LEN; ++i)
            if (separator::particulate(i)) over[i] = 0.0;
    } else {
        Q_u = f_cap * Q_in * TSS_in / TSS_u;
        const double thicken = TSS_u / TSS_in;
        const double thin = (1.0 - f_cap) / (1.0 - f_cap * TSS_in / TSS_u);
        for (int i = 0; i < STREAM_LEN; ++i) {
            if (!separator::particulate(i)) continue;
            under[i] = u[i] * thicken;
            over[i] = u[i] * thin;
        }
    }
    over[TSS] = suspended_solids(par1, over);
    under[TSS] = suspended_solids(par1, under);
    over[Q] = Q_in - Q_u;
    under[Q] = Q_u;
}

// Which outputs of separator_outputs read which inputs: y (42) by u (21).
inline void separator_outputs_reads(sk::Reads reads) {
    using namespace sk;
    const int solids[] = {X_I, X_S, X_BH, X_BA, X_P};
    for (int side = 0; side < 2; ++side) {
        const int y = side * STREAM_LEN;
        for (int i = 0; i < STREAM_LEN; ++i) {
            if (i == TSS || i == Q) continue;
            reads(y + i, i);
            if (!separator::particulate(i)) continue;
            for (int c : solids) reads(y + i, c);      // through TSS_in
        }
        for (int c : solids) {
            reads(y + TSS, c);
            reads(y + Q, c);
        }
        reads(y + Q, Q);
    }
}
