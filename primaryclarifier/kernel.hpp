// Primary clarifier: a completely mixed tank of constant volume followed by
// an instantaneous split into an overflow (primary effluent) and an
// underflow (primary sludge). The split removes a share of the particulate
// matter that grows with the hydraulic retention time.
#pragma once

#include <cmath>
#include <initializer_list>

#include "runtime/stream.hpp"

namespace primaryclarifier {

// Overflow then underflow, one stream each.
constexpr int OUTPUT_LEN = 2 * sk::STREAM_LEN;

// The components the split removes: the particulate COD and X_ND.
inline bool particulate(int i) {
    return i == sk::X_I || i == sk::X_S || i == sk::X_BH || i == sk::X_BA || i == sk::X_P || i == sk::X_ND;
}

// Removal efficiency in percent at the retention time V/Q_in, clipped to
// [0, 100]. No positive inflow (or a NaN) removes nothing.
inline double removal(double Q_in, double V, double f_corr, double f_X) {
    if (!(Q_in > 0.0)) return 0.0;
    const double t_h = V / Q_in;
    const double eta = f_corr * (2.88 * f_X - 0.118) * (1.45 + 6.15 * std::log(t_h * 24.0 * 60.0));
    if (!(eta > 0.0)) return 0.0;        // a NaN (no volume) removes nothing as well
    return eta > 100.0 ? 100.0 : eta;
}

}  // namespace primaryclarifier

// dx: 21 derivatives of the tank concentrations x towards the inflow u.
// TSS is recomputed in the outputs and x[Q] is unused: both derivatives 0.
inline void primaryclarifier_kernel(double* dx, const double* x, const double* u, double V) {
    using namespace sk;
    const double rate = u[Q] / V;
    for (int i = 0; i < STREAM_LEN; ++i) dx[i] = rate * (u[i] - x[i]);
    dx[TSS] = 0.0;
    dx[Q] = 0.0;
}

// y: the overflow (21) then the underflow (21). The underflow takes the
// share f_PS of the inflow; the overflow keeps 1 - eta/100 of the tank's
// particulates and the underflow carries the rest by mass balance. Solubles,
// the temperature and D1..D5 leave at the tank's values in both streams.
// With no inflow both (empty) outlets carry the tank's concentrations.
inline void primaryclarifier_outputs(double* y, const double* x, const double* u, const double* par1, double V,
                                     double f_corr, double f_X, double f_PS) {
    using namespace sk;
    double* over = y;
    double* under = y + STREAM_LEN;
    const double Q_in = u[Q];
    const double eta = primaryclarifier::removal(Q_in, V, f_corr, f_X);
    const double Q_u = f_PS * Q_in;
    const double Q_e = Q_in - Q_u;
    const bool flowing = Q_in > 0.0;
    for (int i = 0; i < STREAM_LEN; ++i) {
        over[i] = x[i];
        under[i] = x[i];
        if (!flowing || !primaryclarifier::particulate(i)) continue;
        over[i] = x[i] * (1.0 - eta / 100.0);
        under[i] = (Q_in * x[i] - Q_e * over[i]) / Q_u;
    }
    over[TSS] = suspended_solids(par1, over);
    under[TSS] = suspended_solids(par1, under);
    over[Q] = Q_e;
    under[Q] = Q_u;
}

// Which outputs of primaryclarifier_kernel read which inputs: dx (21) by x
// (21) then u (21).
inline void primaryclarifier_kernel_reads(sk::Reads reads) {
    using namespace sk;
    constexpr int x = 0, u = STREAM_LEN;
    for (int i = 0; i < STREAM_LEN; ++i) {
        if (i == TSS || i == Q) continue;
        reads(i, x + i);
        reads(i, u + i);
        reads(i, u + Q);
    }
}

// Which outputs of primaryclarifier_outputs read which inputs: y (42) by x
// (21) then u (21).
inline void primaryclarifier_outputs_reads(sk::Reads reads) {
    using namespace sk;
    constexpr int x = 0, u = STREAM_LEN;
    for (int side = 0; side < 2; ++side) {
        const int y = side * STREAM_LEN;
        for (int i = 0; i < STREAM_LEN; ++i) {
            if (i == TSS || i == Q) continue;
            reads(y + i, x + i);
            if (primaryclarifier::particulate(i)) reads(y + i, u + Q);   // through the removal
        }
        for (int c : {X_I, X_S, X_BH, X_BA, X_P}) reads(y + TSS, x + c);
        reads(y + TSS, u + Q);
        reads(y + Q, u + Q);
    }
}
