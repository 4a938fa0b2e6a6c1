// Clarifier: a one-dimensional secondary settler of 10 layers. Solubles move
// with the water; suspended solids also settle, with a double-exponential
// settling velocity and a limited flux between layers; particulates travel
// with the solids in the proportion they have in the layer they leave.
// Optionally the ASM1 reactions go on inside every layer.
//
// State: 200 values, element 10*c + i holds component slot c (the stream
// vector without Q: slot c is stream index c up to TSS, c + 1 from TEMP on)
// in layer i, layer 0 at the top.
#pragma once

#include <cmath>

#include "bioreactor/asm1.hpp"

namespace clarifier {

constexpr int LAYERS = 10;
constexpr int SLOTS = 20;
constexpr int STATE_LEN = SLOTS * LAYERS;
constexpr int OUTPUT_LEN = STATE_LEN + 3;

constexpr int TSS_SLOT = 13;
constexpr int TEMP_SLOT = 14;
constexpr int SOLUBLE[] = {0, 1, 7, 8, 9, 10, 12, 14, 15, 16, 17};
constexpr int PARTICULATE[] = {2, 3, 4, 5, 6, 11, 18, 19};

// Feed u: the feed stream, then the recycle and waste underflows.
constexpr int Q_R = 21, Q_W = 22;
// Settling parameters.
enum { V_MAX, V_0, R_H, R_P, F_NS, X_T };

// Stream index of a component slot.
constexpr int stream_index(int slot) { return slot < TEMP_SLOT ? slot : slot + 1; }

// The feed layer number (1 = top, 10 = bottom) must name a layer.
inline bool valid_feed_layer(double f) { return f >= 1.0 && f <= 10.0; }

// Reaction terms R[c][i] of every layer (slot 14, the temperature, has none).
inline void layer_reactions(double (*R)[LAYERS], const double* X, const double* x, const double* u,
                            const double* par, double tempmodel, double decay) {
    using namespace sk;
    const asm1::TemperatureExponents theta = asm1::temperature_exponents(par);
    const bool own_temperature = switch_on(tempmodel);
    const bool anoxic_decay = switch_on(decay);
    for (int i = 0; i < LAYERS; ++i) {
        // The layer's own temperature is taken as stored, not clamped.
        const double T_i = own_temperature ? x[10 * TEMP_SLOT + i] : u[TEMP];
        const asm1::RateConstants k = asm1::at_temperature(par, theta, T_i - 15.0);
        const asm1::Components c{X[10 * S_S + i],  X[10 * X_S + i],  X[10 * X_BH + i],
                                 X[10 * X_BA + i], X[10 * S_O + i],  X[10 * S_NO + i],
                                 X[10 * S_NH + i], X[10 * S_ND + i], X[10 * X_ND + i]};
        // In the settler both decays take the heterotrophic anoxic factor.
        double rho[8];
        asm1::process_rates(rho, c, par, k, anoxic_decay, par[ETA_BH]);
        double r[S_ALK + 1];
        asm1::reaction_terms(r, rho, par);
        for (int s = S_I; s <= S_ALK; ++s) R[s][i] = r[s];
        // Suspended solids follow the particulate COD (X_I does not react).
        R[TSS_SLOT][i] = r[X_S] * par[TSS_XS] + par[TSS_XI] * 0.0 + r[X_BH] * par[TSS_XBH] +
                         r[X_BA] * par[TSS_XBA] + r[X_P] * par[TSS_XP];
        for (int s = TEMP_SLOT + 1; s < SLOTS; ++s) R[s][i] = 0.0;
    }
}

}  // namespace clarifier

// dx: 200 derivatives. x: state. u: 23-element feed. settling: v_max, v_0,
// r_h, r_p, f_ns, X_t. dim: area and depth. layer: feed layer number (1 to
// 10) and the number of layers the depth is divided into.
inline void clarifier_kernel(double* dx, const double* x, const double* u, const double* settling, const double* dim,
                             const double* layer, const double* par, double tempmodel, double decay,
                             double settler) {
    using namespace clarifier;
    constexpr int N = LAYERS;

    // Clamped copy: every term reads it; T[i] is the layer's suspended solids.
    double X[STATE_LEN];
    for (int k = 0; k < STATE_LEN; ++k) X[k] = asm1::clamp_negative(x[k]);
    const double* T = X + 10 * TSS_SLOT;

    // Geometry and bulk velocities.
    const double h = dim[1] / layer[1];
    const double A = dim[0];
    const double Q_f = u[sk::Q];
    const double Q_u = u[Q_W] + u[Q_R];
    const double v_in = Q_f / A;
    const double v_up = (Q_f - Q_u) / A;
    const double v_dn = Q_u / A;

    // Settling velocity and unlimited flux of each layer; the non-settleable
    // solids of the feed do not settle.
    const double X_min = settling[F_NS] * u[sk::TSS];
    double Phi[N];
    for (int i = 0; i < N; ++i) {
        double vs = (std::exp((T[i] - X_min) * (-settling[R_H])) - std::exp((T[i] - X_min) * (-settling[R_P]))) *
                    settling[V_0];
        if (vs > settling[V_MAX])
            vs = settling[V_MAX];
        else if (vs < 0.0)
            vs = 0.0;
        Phi[i] = vs * T[i];
    }

    // Layer classes around the feed layer f (the tolerance keeps an integer
    // f exact; a non-integer f may give two feed layers).
    enum Class { ABOVE, FEED, BELOW };
    const double fp = layer[0] - 0.01;
    const double fa = (layer[0] - 1.0) - 0.01;
    Class cls[N];
    for (int i = 0; i < N; ++i) cls[i] = fa > i ? ABOVE : (fp < i ? BELOW : FEED);

    // Bulk solids flux across the upper boundary of each layer (the bottom
    // boundary last): up above the feed, down below it.
    double B[N + 1];
    for (int k = 0; k <= N; ++k) B[k] = fp > k ? T[k] * v_up : T[k - 1] * v_dn;

    // Limited settling flux from layer k into k + 1; above the feed a
    // receiving layer thinner than X_t does not limit it.
    double J[N];
    for (int k = 0; k < N - 1; ++k) {
        if (fa > k && T[k + 1] <= settling[X_T])
            J[k] = Phi[k];
        else
            J[k] = Phi[k] < Phi[k + 1] ? Phi[k] : Phi[k + 1];
    }
    J[N - 1] = 0.0;

    double R[SLOTS][N];
    if (sk::switch_on(settler)) {
        layer_reactions(R, X, x, u, par, tempmodel, decay);
    } else {
        for (int c = 0; c < SLOTS; ++c)
            for (int i = 0; i < N; ++i) R[c][i] = 0.0;
    }

    for (int c : SOLUBLE) {
        const double* Xc = X + 10 * c;
        const double feed = v_in * u[stream_index(c)];
        for (int i = 0; i < N; ++i) {
            double transport;
            if (cls[i] == ABOVE)
                transport = (v_up * Xc[i + 1] - Xc[i] * v_up) / h;
            else if (cls[i] == BELOW)
                transport = (v_dn * Xc[i - 1] - Xc[i] * v_dn) / h;
            else
                transport = ((feed - Xc[i] * v_up) - Xc[i] * v_dn) / h;
            // The layer temperature is transported only.
            dx[10 * c + i] = c == TEMP_SLOT ? transport : transport + R[c][i];
        }
    }

    for (int i = 0; i < N; ++i) {
        const double J_in = i == 0 ? 0.0 : J[i - 1];
        double transport;
        if (cls[i] == ABOVE)
            transport = (((-B[i] - J[i]) + J_in) + B[i + 1]) / h;
        else if (cls[i] == BELOW)
            transport = ((-B[i + 1] - J[i]) + (B[i] + J_in)) / h;
        else
            transport = ((((-B[i] - T[i] * v_dn) - J[i]) + J_in) + v_in * u[sk::TSS]) / h;
        dx[10 * TSS_SLOT + i] = transport + R[TSS_SLOT][i];
    }

    for (int c : PARTICULATE) {
        const double* Xc = X + 10 * c;
        double F[N];
        for (int j = 0; j < N; ++j) F[j] = Xc[j] / T[j];
        const double feed = v_in * u[stream_index(c)];
        for (int i = 0; i < N; ++i) {
            // Nothing settles into the top layer from above.
            const double settled_in = i == 0 ? 0.0 : J[i - 1] * F[i - 1];
            double transport;
            if (cls[i] == ABOVE)
                transport = (((-B[i] - J[i]) * F[i] + settled_in) + B[i + 1] * F[i + 1]) / h;
            else if (cls[i] == BELOW)
                transport = ((-B[i + 1] - J[i]) * F[i] + (J[i - 1] + B[i]) * F[i - 1]) / h;
            else
                transport = ((((-B[i] - T[i] * v_dn) - J[i]) * F[i] + settled_in) + feed) / h;
            dx[10 * c + i] = transport + R[c][i];
        }
    }
}

// y: the layers one after another, each the 20 slots of the state, then the
// effluent, recycle and waste flows.
inline void clarifier_outputs(double* y, const double* x, const double* u) {
    using namespace clarifier;
    for (int i = 0; i < LAYERS; ++i)
        for (int c = 0; c < SLOTS; ++c) y[SLOTS * i + c] = x[10 * c + i];
    y[STATE_LEN] = (u[sk::Q] - u[Q_R]) - u[Q_W];
    y[STATE_LEN + 1] = u[Q_R];
    y[STATE_LEN + 2] = u[Q_W];
}

// Which outputs of clarifier_kernel read which inputs: dx (200) by x (200)
// then u (23), for a whole-numbered feed layer (1 = top).
inline void clarifier_kernel_reads(sk::Reads reads, int feed_layer, bool own_temperature, bool anoxic_decay,
                                   bool reactive) {
    using namespace clarifier;
    constexpr int N = LAYERS, u = STATE_LEN;
    const int f = feed_layer - 1;
    auto solids = [&](int row, int i) {              // a layer's suspended solids
        if (i >= 0 && i < N) reads(row, 10 * TSS_SLOT + i);
    };
    auto settling = [&](int row, int k) {            // the flux from layer k into k + 1 (none out of the bottom)
        if (k < 0 || k >= N - 1) return;
        solids(row, k);
        solids(row, k + 1);
        reads(row, u + sk::TSS);                     // the feed's non-settleable solids
    };
    auto bulk = [&](int row, int k) { solids(row, f > k ? k : k - 1); };   // across the top of layer k

    // What each reaction term reads; suspended solids react as the
    // particulate COD that they are made of.
    unsigned reacting[SLOTS] = {};
    if (reactive) {
        for (int c = 0; c <= sk::S_ALK; ++c) reacting[c] = asm1::reaction_reads(c, anoxic_decay);
        reacting[TSS_SLOT] = reacting[sk::X_S] | reacting[sk::X_BH] | reacting[sk::X_BA] | reacting[sk::X_P];
    }
    bool soluble[SLOTS] = {};
    for (int c : SOLUBLE) soluble[c] = true;

    for (int i = 0; i < N; ++i) {
        const int temperature = own_temperature ? 10 * TEMP_SLOT + i : u + sk::TEMP;
        for (int c = 0; c < SLOTS; ++c) {
            const int row = 10 * c + i;
            reads(row, u + sk::Q);
            reads(row, u + Q_R);
            reads(row, u + Q_W);
            reads(row, row);
            if (soluble[c]) {
                if (i < f)
                    reads(row, row + 1);
                else if (i > f)
                    reads(row, row - 1);
                else
                    reads(row, u + stream_index(c));
            } else {
                // Every solids flux of the layer.
                if (i < f) {
                    bulk(row, i), settling(row, i), settling(row, i - 1), bulk(row, i + 1);
                } else if (i > f) {
                    bulk(row, i + 1), settling(row, i), bulk(row, i), settling(row, i - 1);
                } else {
                    bulk(row, i), solids(row, i), settling(row, i), settling(row, i - 1);
                    reads(row, u + sk::TSS);
                }
                if (c != TSS_SLOT) {
                    // Particulates move in their share X_c / TSS of the layer
                    // they leave; above the feed the bulk flow carries them up
                    // from below.
                    const int last = i < f ? i + 1 : i;
                    for (int j = i - 1; j <= last; ++j) {
                        if (j < 0 || j >= N) continue;
                        reads(row, 10 * c + j);
                        solids(row, j);
                    }
                    if (i == f) reads(row, u + stream_index(c));
                } else {
                    reads(row, u + sk::TSS);
                }
            }
            if (reacting[c]) {
                for (int k = 0; k <= sk::S_ALK; ++k)
                    if (reacting[c] & (1u << k)) reads(row, 10 * k + i);
                reads(row, temperature);
            }
        }
    }
}

// Which outputs of clarifier_outputs read which inputs: y (203) by x (200) then u (23).
inline void clarifier_outputs_reads(sk::Reads reads) {
    using namespace clarifier;
    constexpr int u = STATE_LEN;
    for (int i = 0; i < LAYERS; ++i)
        for (int c = 0; c < SLOTS; ++c) reads(SLOTS * i + c, 10 * c + i);
    reads(STATE_LEN, u + sk::Q);
    reads(STATE_LEN, u + Q_R);
    reads(STATE_LEN, u + Q_W);
    reads(STATE_LEN + 1, u + Q_R);
    reads(STATE_LEN + 2, u + Q_W);
}
