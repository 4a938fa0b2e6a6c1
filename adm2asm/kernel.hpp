// ADM1 -> ASM1 interface: converts the digester's liquid outflow (an ADM1
// stream) into an ASM1 stream. Dissolved hydrogen and methane are taken as
// stripped (a small, deliberate COD loss); nitrogen and the strong-ion
// difference are conserved.
#pragma once

#include <initializer_list>

#include "asm2adm/kernel.hpp"
#include "digester/adm1.hpp"
#include "runtime/stream.hpp"

// y: the ASM1 stream (21) of the ADM1 stream u (33), with the kinetic
// parameters par1 (TSS factors) and the interface parameters ipar.
inline void adm2asm_outputs(double* y, const double* u, const double* par1, const double* ipar) {
    namespace a = adm1;
    namespace p = asm2adm;
    const double f_P = ipar[p::F_P];
    const double n_aa = ipar[p::N_AA], n_I = ipar[p::N_I], n_xc = ipar[p::N_XC], n_bac = ipar[p::N_BAC];
    const double i_XP = ipar[p::I_XP];

    const double B_ad = u[a::X_su] + u[a::X_aa] + u[a::X_fa] + u[a::X_c4] + u[a::X_pro] + u[a::X_ac] + u[a::X_h2];
    const double S_S = u[a::S_su] + u[a::S_aa] + u[a::S_fa] + u[a::S_va] + u[a::S_bu] + u[a::S_pro] + u[a::S_ac];
    const double X_S = u[a::X_xc] + u[a::X_ch] + u[a::X_pr] + u[a::X_li] + (1.0 - f_P) * B_ad;
    const double X_P = f_P * B_ad;
    const double S_ND = n_aa * u[a::S_aa];
    const double X_ND = n_xc * u[a::X_xc] + n_aa * u[a::X_pr] + n_bac * B_ad - i_XP * f_P * B_ad;
    // The nitrogen of the ADM1 soluble inerts is released as ammonium.
    const double S_NH = u[a::S_IN] + n_I * u[a::S_I];
    // Strong ions are conserved: the alkalinity is their difference plus
    // the ammonium charge.
    const double S_ALK = u[a::S_cat] - u[a::S_an] + S_NH;

    y[sk::S_I] = u[a::S_I] * p::PER_KILO;
    y[sk::S_S] = S_S * p::PER_KILO;
    y[sk::X_I] = u[a::X_I] * p::PER_KILO;
    y[sk::X_S] = X_S * p::PER_KILO;
    y[sk::X_BH] = 0.0;
    y[sk::X_BA] = 0.0;
    y[sk::X_P] = X_P * p::PER_KILO;
    y[sk::S_O] = 0.0;
    y[sk::S_NO] = 0.0;
    y[sk::S_NH] = S_NH * p::PER_KMOL_N;
    y[sk::S_ND] = S_ND * p::PER_KMOL_N;
    y[sk::X_ND] = X_ND * p::PER_KMOL_N;
    y[sk::S_ALK] = S_ALK * p::PER_KILO;
    y[sk::TSS] = sk::suspended_solids(par1, y);
    y[sk::Q] = u[a::Q];
    y[sk::TEMP] = u[a::TEMP];
    for (int k = 0; k < 5; ++k) y[sk::D1 + k] = u[a::D1 + k];
}

// Which outputs of adm2asm_outputs read which inputs: y (21) by u (33).
inline void adm2asm_outputs_reads(sk::Reads reads) {
    namespace a = adm1;
    const int biomass[] = {a::X_su, a::X_aa, a::X_fa, a::X_c4, a::X_pro, a::X_ac, a::X_h2};
    reads(sk::S_I, a::S_I);
    for (int c : {a::S_su, a::S_aa, a::S_fa, a::S_va, a::S_bu, a::S_pro, a::S_ac}) reads(sk::S_S, c);
    reads(sk::X_I, a::X_I);
    for (int c : {a::X_xc, a::X_ch, a::X_pr, a::X_li}) reads(sk::X_S, c);
    for (int c : biomass) {
        reads(sk::X_S, c);
        reads(sk::X_P, c);
        reads(sk::X_ND, c);
    }
    reads(sk::X_ND, a::X_xc);
    reads(sk::X_ND, a::X_pr);
    for (int out : {sk::S_NH, sk::S_ALK}) {
        reads(out, a::S_IN);
        reads(out, a::S_I);
    }
    reads(sk::S_ALK, a::S_cat);
    reads(sk::S_ALK, a::S_an);
    reads(sk::S_ND, a::S_aa);
    for (int c : {a::X_I, a::X_xc, a::X_ch, a::X_pr, a::X_li}) reads(sk::TSS, c);
    for (int c : biomass) reads(sk::TSS, c);
    reads(sk::Q, a::Q);
    reads(sk::TEMP, a::TEMP);
    for (int k = 0; k < 5; ++k) reads(sk::D1 + k, a::D1 + k);
}
