// Activated Sludge Model No. 1: temperature-corrected rate constants, the
// eight process rates and the reaction terms of the thirteen components.
// Shared by the bioreactor and the reactive clarifier layers. Every formula
// is evaluated in the order written (left to right, parentheses first), so
// results are reproducible to the last bit.
#pragma once

#include <cmath>

#include "runtime/stream.hpp"

namespace asm1 {

using namespace sk;

// The six temperature-dependent rate constants. PAR1 holds them at 15
// degrees Celsius; these are their values at 10 degrees Celsius.
constexpr double MU_H_10 = 3.0, B_H_10 = 0.2, MU_A_10 = 0.3, B_A_10 = 0.03, K_A_10 = 0.04, K_H_10 = 2.5;

// ln(p / p_10) / 5: the exponent per degree Celsius of each rate constant.
struct TemperatureExponents {
    double mu_H, b_H, mu_A, b_A, k_a, k_h;
};

inline TemperatureExponents temperature_exponents(const double* par) {
    return {std::log(par[MU_H] / MU_H_10) / 5.0, std::log(par[B_H] / B_H_10) / 5.0,
            std::log(par[MU_A] / MU_A_10) / 5.0, std::log(par[B_A] / B_A_10) / 5.0,
            std::log(par[K_A] / K_A_10) / 5.0,   std::log(par[K_H] / K_H_10) / 5.0};
}

struct RateConstants {
    double mu_H, b_H, mu_A, b_A, k_a, k_h;
};

// p(T) = p * exp(e * (T - 15)): p at 15 degrees Celsius, p_10 at 10.
inline RateConstants at_temperature(const double* par, const TemperatureExponents& e, double d) {
    return {par[MU_H] * std::exp(e.mu_H * d), par[B_H] * std::exp(e.b_H * d), par[MU_A] * std::exp(e.mu_A * d),
            par[B_A] * std::exp(e.b_A * d),   par[K_A] * std::exp(e.k_a * d), par[K_H] * std::exp(e.k_h * d)};
}

// The components that the rates read, each already clamped at zero.
struct Components {
    double S_S, X_S, X_BH, X_BA, S_O, S_NO, S_NH, S_ND, X_ND;
};

// The eight process rates (g/m3/d), rho[0] to rho[7] for processes 1 to 8.
// anoxic_decay selects decay reduced under anoxic conditions, with
// eta_b_aut the anoxic factor of the autotrophs.
inline void process_rates(double* rho, const Components& c, const double* par, const RateConstants& k,
                          bool anoxic_decay, double eta_b_aut) {
    const double K_S_ = par[K_S], K_OH_ = par[K_OH], K_NO_ = par[K_NO], K_NH_ = par[K_NH], K_OA_ = par[K_OA];
    const double M_S = c.S_S / (K_S_ + c.S_S);
    const double M_OH = c.S_O / (K_OH_ + c.S_O);
    const double I_OH = K_OH_ / (K_OH_ + c.S_O);
    const double M_NO = c.S_NO / (K_NO_ + c.S_NO);
    const double M_NH = c.S_NH / (K_NH_ + c.S_NH);
    const double M_OA = c.S_O / (K_OA_ + c.S_O);
    const double R_X = c.X_S / c.X_BH;

    rho[0] = k.mu_H * M_S * M_OH * c.X_BH;
    rho[1] = k.mu_H * M_S * I_OH * M_NO * par[ETA_G] * c.X_BH;
    rho[2] = k.mu_A * M_NH * M_OA * c.X_BA;
    if (anoxic_decay) {
        // Both decays use the heterotrophic oxygen and nitrate terms.
        rho[3] = (M_OH + par[ETA_BH] * K_OH_ / (K_OH_ + c.S_O) * c.S_NO / (K_NO_ + c.S_NO)) * k.b_H * c.X_BH;
        rho[4] = (M_OH + eta_b_aut * K_OH_ / (K_OH_ + c.S_O) * c.S_NO / (K_NO_ + c.S_NO)) * k.b_A * c.X_BA;
    } else {
        rho[3] = k.b_H * c.X_BH;
        rho[4] = k.b_A * c.X_BA;
    }
    rho[5] = k.k_a * c.S_ND * c.X_BH;
    rho[6] = k.k_h * (R_X / (par[K_X] + R_X)) * (M_OH + par[ETA_H] * I_OH * M_NO) * c.X_BH;
    rho[7] = c.X_ND * rho[6] / c.X_S;
}

// Reaction terms R[0..12] of the thirteen model components (stream order)
// from the process rates.
inline void reaction_terms(double* R, const double* rho, const double* par) {
    const double r1 = rho[0], r2 = rho[1], r3 = rho[2], r4 = rho[3], r5 = rho[4], r6 = rho[5], r7 = rho[6],
                 r8 = rho[7];
    const double Y_H_ = par[Y_H], Y_A_ = par[Y_A], f_P = par[F_P], i_XB = par[I_XB], i_XP = par[I_XP];
    R[S_I] = 0.0;
    R[X_I] = 0.0;
    R[S_S] = (-r1 - r2) / Y_H_ + r7;
    R[X_S] = (1.0 - f_P) * (r5 + r4) - r7;
    R[X_BH] = (r2 + r1) - r4;
    R[X_BA] = r3 - r5;
    R[X_P] = (r5 + r4) * f_P;
    R[S_O] = (-((1.0 - Y_H_) / Y_H_)) * r1 - ((4.57 - Y_A_) / Y_A_) * r3;
    R[S_NO] = r3 / Y_A_ - ((1.0 - Y_H_) / (Y_H_ * 2.86)) * r2;
    R[S_NH] = ((-i_XB) * (r2 + r1) - (i_XB + 1.0 / Y_A_) * r3) + r6;
    R[S_ND] = r8 - r6;
    R[X_ND] = (i_XB - i_XP * f_P) * (r5 + r4) - r8;
    R[S_ALK] = (((1.0 - Y_H_) / (Y_H_ * 40.04) - i_XB / 14.0) * r2 - (i_XB / 14.0) * r1) -
               (1.0 / (Y_A_ * 7.0) + i_XB / 14.0) * r3 + r6 / 14.0;
}

inline double clamp_negative(double v) { return v < 0.0 ? 0.0 : v; }

// The structure of the rates and terms above, as bit masks over stream
// components (bit c: component c) and over rates (bit r: rho[r]).

// The components rho[rate] reads (every rate also reads the temperature,
// through the rate constants).
inline unsigned rate_reads(int rate, bool anoxic_decay) {
    constexpr auto bit = [](int c) { return 1u << c; };
    const unsigned decay = anoxic_decay ? bit(S_O) | bit(S_NO) : 0u;
    const unsigned hydrolysis = bit(X_S) | bit(X_BH) | bit(S_O) | bit(S_NO);
    switch (rate) {
        case 0: return bit(S_S) | bit(S_O) | bit(X_BH);
        case 1: return bit(S_S) | bit(S_O) | bit(S_NO) | bit(X_BH);
        case 2: return bit(S_NH) | bit(S_O) | bit(X_BA);
        case 3: return bit(X_BH) | decay;
        case 4: return bit(X_BA) | decay;
        case 5: return bit(S_ND) | bit(X_BH);
        case 6: return hydrolysis;
        case 7: return hydrolysis | bit(X_ND);
        default: return 0u;
    }
}

// The rates that the reaction term R[component] sums (none: no reaction).
inline unsigned term_rates(int component) {
    switch (component) {
        case S_S: return 0b1000011;        // rho 0, 1, 6
        case X_S: return 0b1011000;        // 3, 4, 6
        case X_BH: return 0b0001011;       // 0, 1, 3
        case X_BA: return 0b0010100;       // 2, 4
        case X_P: return 0b0011000;        // 3, 4
        case S_O: return 0b0000101;        // 0, 2
        case S_NO: return 0b0000110;       // 1, 2
        case S_NH: return 0b0100111;       // 0, 1, 2, 5
        case S_ND: return 0b10100000;      // 5, 7
        case X_ND: return 0b10011000;      // 3, 4, 7
        case S_ALK: return 0b0100111;      // 0, 1, 2, 5
        default: return 0u;
    }
}

// The components the reaction term R[component] reads (besides the temperature).
inline unsigned reaction_reads(int component, bool anoxic_decay) {
    unsigned reads = 0u;
    const unsigned rates = term_rates(component);
    for (int r = 0; r < 8; ++r)
        if (rates & (1u << r)) reads |= rate_reads(r, anoxic_decay);
    return reads;
}

}  // namespace asm1
