// ASM1 -> ADM1 interface: converts an ASM1 stream (the digester feed) into
// an ADM1 stream. COD is conserved except the oxygen and nitrate equivalent
// removed first; total Kjeldahl nitrogen and the strong-ion difference are
// conserved. The steps run in a fixed order, each on the values the previous
// ones left.
#pragma once

#include <initializer_list>

#include "digester/adm1.hpp"
#include "runtime/stream.hpp"

namespace asm2adm {

// Positions in the interface parameter vector, shared with adm2asm.
enum Parameter : int {
    F_P = 0,      // fraction of biomass that becomes inert
    FRLIXS,       // lipid fraction of the nitrogen-free part of X_S
    FRLIBAC,      // lipid fraction of the nitrogen-free part of biomass
    I_XB,         // kmol N/kg COD of ASM1 biomass
    I_XP,         // kmol N/kg COD of ASM1 X_I and X_P
    N_AA,         // kmol N/kg COD of amino acids and proteins
    N_I,          // kmol N/kg COD of ADM1 inerts
    N_XC,         // kmol N/kg COD of composites
    N_BAC,        // kmol N/kg COD of ADM1 biomass
    COD_NO3,      // g COD/g N of nitrate reduced to N2
    IPAR_LEN
};
static_assert(IPAR_LEN == 10, "the interface parameter vector has 10 elements");

// Unit conversions: g COD/m3 and mol/m3 to kg COD/m3 and kmol/m3, g N/m3 to
// kmol N/m3.
constexpr double PER_KILO = 1000.0;
constexpr double PER_KMOL_N = 14000.0;

// Takes up to `demand` (if positive) from a pool (if positive): what it took.
inline double take(double& pool, double& demand) {
    if (!(demand > 0.0) || !(pool > 0.0)) return 0.0;
    const double taken = pool < demand ? pool : demand;
    pool -= taken;
    demand -= taken;
    return taken;
}

inline double min(double a, double b) { return b < a ? b : a; }

}  // namespace asm2adm

// y: the ADM1 stream (33) of the ASM1 stream u (21), with the interface
// parameters ipar.
inline void asm2adm_outputs(double* y, const double* u, const double* ipar) {
    namespace a = adm1;
    using namespace asm2adm;
    const double f_P = ipar[F_P], frlixs = ipar[FRLIXS], frlibac = ipar[FRLIBAC];
    const double i_XB = ipar[I_XB], n_aa = ipar[N_AA], n_I = ipar[N_I];

    // The ASM1 components in ADM1 units.
    const double S_I = u[sk::S_I] / PER_KILO;
    double S_S = u[sk::S_S] / PER_KILO;
    const double X_I = u[sk::X_I] / PER_KILO;
    double X_S = u[sk::X_S] / PER_KILO;
    double X_BH = u[sk::X_BH] / PER_KILO;
    double X_BA = u[sk::X_BA] / PER_KILO;
    const double X_P = u[sk::X_P] / PER_KILO;
    const double S_NO = u[sk::S_NO] / PER_KMOL_N;
    const double S_NH = u[sk::S_NH] / PER_KMOL_N;
    const double S_ND = u[sk::S_ND] / PER_KMOL_N;
    const double X_ND = u[sk::X_ND] / PER_KMOL_N;
    const double S_ALK = u[sk::S_ALK] / PER_KILO;
    double pool = 0.0;          // nitrogen sent to the inorganic pool (kmol N/m3)

    // 1. The oxygen and nitrate demand, taken from S_S, X_S, X_BH and X_BA
    //    in turn; a demand beyond all four is dropped. The nitrogen of the
    //    biomass taken joins the pool.
    double demand = (u[sk::S_O] + ipar[COD_NO3] * u[sk::S_NO]) / PER_KILO;
    take(S_S, demand);
    take(X_S, demand);
    const double biomass_taken = take(X_BH, demand) + take(X_BA, demand);
    pool += i_XB * biomass_taken;

    // 2. Readily biodegradable substrate: amino acids as far as S_ND carries
    //    their nitrogen, sugars for the rest.
    const double S_aa = min(S_S, S_ND / n_aa);
    const double S_su = S_S - S_aa;
    pool += S_ND - S_aa * n_aa;

    // 3. Slowly biodegradable substrate: proteins as far as X_ND carries
    //    their nitrogen, the nitrogen-free rest split into lipids and
    //    carbohydrates.
    double X_pr = min(X_S, X_ND / n_aa);
    const double R = X_S - X_pr;
    double X_li = frlixs * R;
    double X_ch = (1.0 - frlixs) * R;
    pool += X_ND - X_pr * n_aa;

    // 4. Active biomass: f_P of it to the inerts, the rest to proteins as
    //    far as its remaining nitrogen goes, then lipids and carbohydrates.
    const double B = X_BH + X_BA;
    const double to_inert = f_P * B;
    const double B_N = B * i_XB - f_P * B * n_I;
    const double protein = min((1.0 - f_P) * B, B_N / n_aa);
    X_pr += protein;
    const double R_B = (1.0 - f_P) * B - protein;
    X_li += frlibac * R_B;
    X_ch += (1.0 - frlibac) * R_B;
    pool += B_N - protein * n_aa;

    // 5. Inerts. ADM1 soluble inerts carry N_I of nitrogen that ASM1's do
    //    not: it is taken from the pool.
    const double X_I_adm = to_inert + (X_I + X_P);
    pool -= S_I * n_I;

    // 6. Ammonia. A deficit is made up by turning proteins into lipids and
    //    carbohydrates, which releases exactly the missing nitrogen (as far
    //    as the proteins reach).
    double S_IN = S_NH + pool;
    if (S_IN < 0.0) {
        const double needed = -S_IN / n_aa;
        const double moved = X_pr > needed ? needed : (X_pr > 0.0 ? X_pr : 0.0);
        X_pr -= moved;
        X_li += frlixs * moved;
        X_ch += (1.0 - frlixs) * moved;
        S_IN = moved == needed ? 0.0 : S_IN + moved * n_aa;
    }

    // 7. Inorganic carbon and the strong-ion difference of the ASM1 stream
    //    (from the values before step 1).
    const double Z = S_ALK - S_NH + S_NO;

    for (int i = 0; i < a::STREAM_LEN; ++i) y[i] = 0.0;      // 8. everything else
    y[a::S_su] = S_su;
    y[a::S_aa] = S_aa;
    y[a::S_IC] = S_ALK;
    y[a::S_IN] = S_IN;
    y[a::S_I] = S_I;
    y[a::X_ch] = X_ch;
    y[a::X_pr] = X_pr;
    y[a::X_li] = X_li;
    y[a::X_I] = X_I_adm;
    y[a::S_cat] = Z > 0.0 ? Z : 0.0;
    y[a::S_an] = Z < 0.0 ? -Z : 0.0;
    y[a::Q] = u[sk::Q];
    y[a::TEMP] = u[sk::TEMP];
    for (int k = 0; k < 5; ++k) y[a::D1 + k] = u[sk::D1 + k];
}

// Which outputs of asm2adm_outputs read which inputs: y (33) by u (21).
inline void asm2adm_outputs_reads(sk::Reads reads) {
    namespace a = adm1;
    // The demand reaches S_S first, then X_S and the biomass.
    const int demand[] = {sk::S_O, sk::S_NO, sk::S_S};
    const int biomass[] = {sk::S_O, sk::S_NO, sk::S_S, sk::X_S, sk::X_BH, sk::X_BA};
    // Everything that moves nitrogen into or out of the pool.
    const int nitrogen[] = {sk::S_I, sk::S_S, sk::X_S, sk::X_BH, sk::X_BA, sk::S_O, sk::S_NO, sk::S_NH, sk::S_ND,
                            sk::X_ND};
    for (int out : {a::S_su, a::S_aa}) {
        for (int c : demand) reads(out, c);
        reads(out, sk::S_ND);
    }
    for (int out : {a::X_ch, a::X_pr, a::X_li, a::S_IN})      // through the biomass and the deficit of step 6
        for (int c : nitrogen) reads(out, c);
    for (int c : biomass) reads(a::X_I, c);
    reads(a::X_I, sk::X_I);
    reads(a::X_I, sk::X_P);
    reads(a::S_I, sk::S_I);
    reads(a::S_IC, sk::S_ALK);
    for (int out : {a::S_cat, a::S_an})
        for (int c : {sk::S_ALK, sk::S_NH, sk::S_NO}) reads(out, c);
    reads(a::Q, sk::Q);
    reads(a::TEMP, sk::TEMP);
    for (int k = 0; k < 5; ++k) reads(a::D1 + k, sk::D1 + k);
}
