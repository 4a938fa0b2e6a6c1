// Anaerobic Digestion Model No. 1: the layout of the ADM1 stream, of the
// digester state and of the digester parameter vector, and the model's
// algebra (temperature-corrected equilibria, charge balance and pH,
// inhibition, process rates and reaction terms). Plain C++ on raw double
// buffers: no Python headers, no allocation. Every formula is evaluated in
// the order written (left to right, parentheses first), so results are
// reproducible to the last bit.
#pragma once

#include <cmath>

namespace adm1 {

// Positions in a 33-element ADM1 stream: the 26 liquid components (kg COD/m3;
// S_IC kmol C/m3, S_IN kmol N/m3, S_cat and S_an kmol/m3), flow (m3/d),
// temperature (degrees Celsius) and the five inert extras.
enum Component : int {
    S_su = 0, S_aa, S_fa, S_va, S_bu, S_pro, S_ac, S_h2, S_ch4, S_IC, S_IN, S_I,
    X_xc, X_ch, X_pr, X_li, X_su, X_aa, X_fa, X_c4, X_pro, X_ac, X_h2, X_I,
    S_cat, S_an,
    Q, TEMP, D1, D2, D3, D4, D5,
    STREAM_LEN
};
static_assert(STREAM_LEN == 33, "an ADM1 stream has 33 elements");

// Positions in the 29-element digester state: the 26 liquid components in
// stream order, then the head-space concentrations (kg COD/m3 of gas volume
// for H2 and CH4, kmol C/m3 for CO2).
enum State : int {
    // S_su .. S_an as in Component
    S_gas_h2 = 26, S_gas_ch4, S_gas_co2,
    STATE_LEN
};
static_assert(STATE_LEN == 29, "the digester has 29 states");
constexpr int LIQUID_LEN = S_an + 1;

// Positions in the digester output vector: the liquid outflow as an ADM1
// stream, then the acid-base and gas-phase quantities.
enum Output : int {
    // 0 .. 32: the outflow stream
    PH = STREAM_LEN, S_H_OUT, S_va_ion, S_bu_ion, S_pro_ion, S_ac_ion, S_hco3_ion, S_nh3, S_co2, S_nh4_ion,
    p_gas_h2, p_gas_ch4, p_gas_co2, P_gas, q_gas, q_gas_atm, METHANE,
    OUTPUT_LEN
};
static_assert(OUTPUT_LEN == 50, "the digester has 50 outputs");

// Positions in the digester parameter vector. Kinetic parameters hold at
// the operating temperature; the equilibrium and Henry constants and the
// water vapour pressure hold at T_base and are corrected to T_op.
enum Parameter : int {
    // stoichiometry
    f_sI_xc = 0, f_xI_xc, f_ch_xc, f_pr_xc, f_li_xc,
    N_xc, N_I, N_aa, N_bac,
    C_xc, C_sI, C_ch, C_pr, C_li, C_xI, C_su, C_aa, C_fa, C_va, C_bu, C_pro, C_ac, C_bac, C_ch4,
    f_fa_li, f_h2_su, f_bu_su, f_pro_su, f_ac_su, f_h2_aa, f_va_aa, f_bu_aa, f_pro_aa, f_ac_aa,
    Y_su, Y_aa, Y_fa, Y_c4, Y_pro, Y_ac, Y_h2,
    // biochemistry
    k_dis, k_hyd_ch, k_hyd_pr, k_hyd_li, K_S_IN,
    k_m_su, K_S_su, pH_UL_aa, pH_LL_aa, k_m_aa, K_S_aa,
    k_m_fa, K_S_fa, K_I_h2_fa, k_m_c4, K_S_c4, K_I_h2_c4, k_m_pro, K_S_pro, K_I_h2_pro,
    k_m_ac, K_S_ac, K_I_nh3, pH_UL_ac, pH_LL_ac, k_m_h2, K_S_h2, pH_UL_h2, pH_LL_h2,
    k_dec_Xsu, k_dec_Xaa, k_dec_Xfa, k_dec_Xc4, k_dec_Xpro, k_dec_Xac, k_dec_Xh2, EPS_C4,
    // physico-chemistry
    R, T_base, T_op, P_atm,
    K_w, K_a_va, K_a_bu, K_a_pro, K_a_ac, K_a_co2, K_a_IN, K_H_co2, K_H_ch4, K_H_h2, p_gas_h2o,
    DH_K_w, DH_K_a_co2, DH_K_a_IN, DH_K_H_co2, DH_K_H_ch4, DH_K_H_h2, T_h2o,
    k_L_a, k_p,
    PAR_LEN
};
static_assert(PAR_LEN == 102, "the digester has 102 parameters");


// ---------------------------------------------------------------------------
// Equilibria at the operating temperature

// The acid-base, Henry and vapour-pressure constants at T_op, and R*T_op.
struct Equilibria {
    double K_w, K_a_va, K_a_bu, K_a_pro, K_a_ac, K_a_co2, K_a_IN, K_H_co2, K_H_ch4, K_H_h2, p_gas_h2o, RT;
};

// Van 't Hoff: K(T_op) = K(T_base) * exp(Delta_H/(100 R) * (1/T_base - 1/T_op)),
// Delta_H in J/mol and R in bar m3/(kmol K).
inline double van_t_hoff(const double* par, double K_base, double Delta_H) {
    return K_base * std::exp(Delta_H / (100.0 * par[R]) * (1.0 / par[T_base] - 1.0 / par[T_op]));
}

inline Equilibria equilibria(const double* par) {
    Equilibria e;
    e.K_w = van_t_hoff(par, par[K_w], par[DH_K_w]);
    e.K_a_va = par[K_a_va];
    e.K_a_bu = par[K_a_bu];
    e.K_a_pro = par[K_a_pro];
    e.K_a_ac = par[K_a_ac];
    e.K_a_co2 = van_t_hoff(par, par[K_a_co2], par[DH_K_a_co2]);
    e.K_a_IN = van_t_hoff(par, par[K_a_IN], par[DH_K_a_IN]);
    e.K_H_co2 = van_t_hoff(par, par[K_H_co2], par[DH_K_H_co2]);
    e.K_H_ch4 = van_t_hoff(par, par[K_H_ch4], par[DH_K_H_ch4]);
    e.K_H_h2 = van_t_hoff(par, par[K_H_h2], par[DH_K_H_h2]);
    e.p_gas_h2o = par[p_gas_h2o] * std::exp(par[T_h2o] * (1.0 / par[T_base] - 1.0 / par[T_op]));
    e.RT = par[R] * par[T_op];
    return e;
}

// ---------------------------------------------------------------------------
// Charge balance and pH

// The ionised species at a hydrogen-ion concentration S_H (acid anions in
// kg COD/m3, bicarbonate kmol C/m3, free ammonia kmol N/m3).
struct Ions {
    double S_va_ion, S_bu_ion, S_pro_ion, S_ac_ion, S_hco3_ion, S_nh3;
};

inline Ions ions(const double* x, const Equilibria& e, double S_H) {
    return {e.K_a_va * x[S_va] / (e.K_a_va + S_H),   e.K_a_bu * x[S_bu] / (e.K_a_bu + S_H),
            e.K_a_pro * x[S_pro] / (e.K_a_pro + S_H), e.K_a_ac * x[S_ac] / (e.K_a_ac + S_H),
            e.K_a_co2 * x[S_IC] / (e.K_a_co2 + S_H), e.K_a_IN * x[S_IN] / (e.K_a_IN + S_H)};
}

// The charge balance F(S_H) (kmol/m3): zero at equilibrium, increasing in S_H.
inline double charge_balance(const double* x, const Equilibria& e, double S_H) {
    const Ions i = ions(x, e, S_H);
    return x[S_cat] + (x[S_IN] - i.S_nh3) + S_H - i.S_hco3_ion - i.S_ac_ion / 64.0 - i.S_pro_ion / 112.0 -
           i.S_bu_ion / 160.0 - i.S_va_ion / 208.0 - e.K_w / S_H - x[S_an];
}

// dF/dS_H of the charge balance.
inline double charge_slope(const double* x, const Equilibria& e, double S_H) {
    const double a_IN = e.K_a_IN + S_H, a_co2 = e.K_a_co2 + S_H, a_ac = e.K_a_ac + S_H, a_pro = e.K_a_pro + S_H,
                 a_bu = e.K_a_bu + S_H, a_va = e.K_a_va + S_H;
    return 1.0 + e.K_w / (S_H * S_H) + e.K_a_IN * x[S_IN] / (a_IN * a_IN) + e.K_a_co2 * x[S_IC] / (a_co2 * a_co2) +
           e.K_a_ac * x[S_ac] / (64.0 * (a_ac * a_ac)) + e.K_a_pro * x[S_pro] / (112.0 * (a_pro * a_pro)) +
           e.K_a_bu * x[S_bu] / (160.0 * (a_bu * a_bu)) + e.K_a_va * x[S_va] / (208.0 * (a_va * a_va));
}

// Bounds of the bracketed search, and the Newton iteration's start (kmol/m3).
constexpr double S_H_LOW = 1e-14, S_H_HIGH = 1.0, S_H_START = 1e-7;
constexpr int NEWTON_ITERATIONS = 100, BISECTIONS = 100;

// S_H, the root of the charge balance, by Newton's method in z = ln(S_H)
// from a fixed start (so the result depends on the state and the constants
// only). Each step is limited to |dz| <= 2 and kept inside the bracket that
// the signs of F seen so far give (bisecting it when a step would leave
// it); the iteration stops when |dz| < 1e-12. Should it not converge, a
// bisection in ln(S_H) on [1e-14, 1] decides. A NaN state gives NaN.
inline double solve_S_H(const double* x, const Equilibria& e) {
    const double inf = HUGE_VAL;
    double lo = -inf, hi = inf;
    double z = std::log(S_H_START);
    for (int k = 0; k < NEWTON_ITERATIONS; ++k) {
        const double S_H = std::exp(z);
        const double F = charge_balance(x, e, S_H);
        if (F != F) return F;
        if (F == 0.0) return S_H;
        if (F > 0.0)
            hi = z;
        else
            lo = z;
        double dz = -F / (S_H * charge_slope(x, e, S_H));
        if (dz > 2.0) dz = 2.0;
        if (dz < -2.0) dz = -2.0;
        if (!(std::fabs(dz) >= 1e-12)) return std::exp(z + dz);
        double next = z + dz;
        if (!(next > lo && next < hi)) {
            // The step leaves the bracket (or goes the wrong way where F is
            // not monotone): bisect, or step towards the root while one
            // side is still open.
            if (lo > -inf && hi < inf)
                next = 0.5 * (lo + hi);
            else
                next = F > 0.0 ? z - 2.0 : z + 2.0;
        }
        z = next;
    }
    lo = std::log(S_H_LOW);
    hi = std::log(S_H_HIGH);
    for (int k = 0; k < BISECTIONS && hi - lo > 1e-12; ++k) {
        const double mid = 0.5 * (lo + hi);
        const double F = charge_balance(x, e, std::exp(mid));
        if (F != F) return F;
        if (F > 0.0)
            hi = mid;
        else
            lo = mid;
    }
    return std::exp(0.5 * (lo + hi));
}

// ---------------------------------------------------------------------------
// Inhibition

// Hill-type pH inhibition between the limits pH_LL and pH_UL: 0.5 at their
// mid-point, continuous and differentiable in S_H.
inline double pH_inhibition(double S_H, double pH_UL, double pH_LL) {
    const double K_pH = std::pow(10.0, -(pH_LL + pH_UL) / 2.0);
    const double n = 3.0 / (pH_UL - pH_LL);
    const double K_n = std::pow(K_pH, n);
    return K_n / (std::pow(S_H, n) + K_n);
}

// Non-competitive inhibition 1/(1 + S/K_I).
inline double inhibition(double S, double K_I) { return 1.0 / (1.0 + S / K_I); }

// ---------------------------------------------------------------------------
// Process rates and reaction terms

constexpr int RATES = 19;                // rho[0] .. rho[18]: processes 1 to 19

// The 19 biochemical process rates (kg COD/(m3 d)) of the liquid state x at
// the hydrogen-ion concentration S_H and free ammonia S_nh3.
inline void process_rates(double* rho, const double* x, const double* par, double S_H, double S_nh3_) {
    const double I_pH_aa = pH_inhibition(S_H, par[pH_UL_aa], par[pH_LL_aa]);
    const double I_pH_ac = pH_inhibition(S_H, par[pH_UL_ac], par[pH_LL_ac]);
    const double I_pH_h2 = pH_inhibition(S_H, par[pH_UL_h2], par[pH_LL_h2]);
    const double I_IN_lim = x[S_IN] / (x[S_IN] + par[K_S_IN]);
    const double I_h2_fa = inhibition(x[S_h2], par[K_I_h2_fa]);
    const double I_h2_c4 = inhibition(x[S_h2], par[K_I_h2_c4]);
    const double I_h2_pro = inhibition(x[S_h2], par[K_I_h2_pro]);
    const double I_nh3 = inhibition(S_nh3_, par[K_I_nh3]);

    const double I_5 = I_pH_aa * I_IN_lim;            // also I_6
    const double I_7 = I_pH_aa * I_IN_lim * I_h2_fa;
    const double I_8 = I_pH_aa * I_IN_lim * I_h2_c4;  // also I_9
    const double I_10 = I_pH_aa * I_IN_lim * I_h2_pro;
    const double I_11 = I_pH_ac * I_IN_lim * I_nh3;
    const double I_12 = I_pH_h2 * I_IN_lim;

    const double va = x[S_va], bu = x[S_bu];
    rho[0] = par[k_dis] * x[X_xc];
    rho[1] = par[k_hyd_ch] * x[X_ch];
    rho[2] = par[k_hyd_pr] * x[X_pr];
    rho[3] = par[k_hyd_li] * x[X_li];
    rho[4] = par[k_m_su] * x[S_su] / (par[K_S_su] + x[S_su]) * x[X_su] * I_5;
    rho[5] = par[k_m_aa] * x[S_aa] / (par[K_S_aa] + x[S_aa]) * x[X_aa] * I_5;
    rho[6] = par[k_m_fa] * x[S_fa] / (par[K_S_fa] + x[S_fa]) * x[X_fa] * I_7;
    rho[7] = par[k_m_c4] * va / (par[K_S_c4] + va) * x[X_c4] * va / (va + bu + par[EPS_C4]) * I_8;
    rho[8] = par[k_m_c4] * bu / (par[K_S_c4] + bu) * x[X_c4] * bu / (va + bu + par[EPS_C4]) * I_8;
    rho[9] = par[k_m_pro] * x[S_pro] / (par[K_S_pro] + x[S_pro]) * x[X_pro] * I_10;
    rho[10] = par[k_m_ac] * x[S_ac] / (par[K_S_ac] + x[S_ac]) * x[X_ac] * I_11;
    rho[11] = par[k_m_h2] * x[S_h2] / (par[K_S_h2] + x[S_h2]) * x[X_h2] * I_12;
    rho[12] = par[k_dec_Xsu] * x[X_su];
    rho[13] = par[k_dec_Xaa] * x[X_aa];
    rho[14] = par[k_dec_Xfa] * x[X_fa];
    rho[15] = par[k_dec_Xc4] * x[X_c4];
    rho[16] = par[k_dec_Xpro] * x[X_pro];
    rho[17] = par[k_dec_Xac] * x[X_ac];
    rho[18] = par[k_dec_Xh2] * x[X_h2];
}

// The inorganic-carbon uptake s[j] (kmol C per kg COD) of processes 1 to
// 13 (s[12] serves all seven decay processes): the carbon of the products
// less that of the substrate.
inline void carbon_uptake(double* s, const double* par) {
    const double* p = par;
    s[0] = -p[C_xc] + p[f_sI_xc] * p[C_sI] + p[f_ch_xc] * p[C_ch] + p[f_pr_xc] * p[C_pr] + p[f_li_xc] * p[C_li] +
           p[f_xI_xc] * p[C_xI];
    s[1] = -p[C_ch] + p[C_su];
    s[2] = -p[C_pr] + p[C_aa];
    s[3] = -p[C_li] + (1.0 - p[f_fa_li]) * p[C_su] + p[f_fa_li] * p[C_fa];
    s[4] = -p[C_su] + (1.0 - p[Y_su]) * (p[f_bu_su] * p[C_bu] + p[f_pro_su] * p[C_pro] + p[f_ac_su] * p[C_ac]) +
           p[Y_su] * p[C_bac];
    s[5] = -p[C_aa] +
           (1.0 - p[Y_aa]) *
               (p[f_va_aa] * p[C_va] + p[f_bu_aa] * p[C_bu] + p[f_pro_aa] * p[C_pro] + p[f_ac_aa] * p[C_ac]) +
           p[Y_aa] * p[C_bac];
    s[6] = -p[C_fa] + 0.70 * (1.0 - p[Y_fa]) * p[C_ac] + p[Y_fa] * p[C_bac];
    s[7] = -p[C_va] + 0.54 * (1.0 - p[Y_c4]) * p[C_pro] + 0.31 * (1.0 - p[Y_c4]) * p[C_ac] + p[Y_c4] * p[C_bac];
    s[8] = -p[C_bu] + 0.80 * (1.0 - p[Y_c4]) * p[C_ac] + p[Y_c4] * p[C_bac];
    s[9] = -p[C_pro] + 0.57 * (1.0 - p[Y_pro]) * p[C_ac] + p[Y_pro] * p[C_bac];
    s[10] = -p[C_ac] + (1.0 - p[Y_ac]) * p[C_ch4] + p[Y_ac] * p[C_bac];
    s[11] = (1.0 - p[Y_h2]) * p[C_ch4] + p[Y_h2] * p[C_bac];
    s[12] = -p[C_bac] + p[C_xc];
}

// The reaction terms r[0..25] of the liquid components (stream order) from
// the process rates.
inline void reaction_terms(double* r, const double* rho, const double* par) {
    const double* p = par;
    const double r1 = rho[0], r2 = rho[1], r3 = rho[2], r4 = rho[3], r5 = rho[4], r6 = rho[5], r7 = rho[6],
                 r8 = rho[7], r9 = rho[8], r10 = rho[9], r11 = rho[10], r12 = rho[11];
    const double r_dec = rho[12] + rho[13] + rho[14] + rho[15] + rho[16] + rho[17] + rho[18];
    const double Ysu = p[Y_su], Yaa = p[Y_aa], Yfa = p[Y_fa], Yc4 = p[Y_c4], Ypro = p[Y_pro], Yac = p[Y_ac],
                 Yh2 = p[Y_h2], Nbac = p[N_bac];
    double s[13];
    carbon_uptake(s, par);

    r[S_su] = r2 + (1.0 - p[f_fa_li]) * r4 - r5;
    r[S_aa] = r3 - r6;
    r[S_fa] = p[f_fa_li] * r4 - r7;
    r[S_va] = (1.0 - Yaa) * p[f_va_aa] * r6 - r8;
    r[S_bu] = (1.0 - Ysu) * p[f_bu_su] * r5 + (1.0 - Yaa) * p[f_bu_aa] * r6 - r9;
    r[S_pro] = (1.0 - Ysu) * p[f_pro_su] * r5 + (1.0 - Yaa) * p[f_pro_aa] * r6 + 0.54 * (1.0 - Yc4) * r8 - r10;
    r[S_ac] = (1.0 - Ysu) * p[f_ac_su] * r5 + (1.0 - Yaa) * p[f_ac_aa] * r6 + 0.70 * (1.0 - Yfa) * r7 +
              0.31 * (1.0 - Yc4) * r8 + 0.80 * (1.0 - Yc4) * r9 + 0.57 * (1.0 - Ypro) * r10 - r11;
    r[S_h2] = (1.0 - Ysu) * p[f_h2_su] * r5 + (1.0 - Yaa) * p[f_h2_aa] * r6 + 0.30 * (1.0 - Yfa) * r7 +
              0.15 * (1.0 - Yc4) * r8 + 0.20 * (1.0 - Yc4) * r9 + 0.43 * (1.0 - Ypro) * r10 - r12;
    r[S_ch4] = (1.0 - Yac) * r11 + (1.0 - Yh2) * r12;
    r[S_IC] = -(s[0] * r1 + s[1] * r2 + s[2] * r3 + s[3] * r4 + s[4] * r5 + s[5] * r6 + s[6] * r7 + s[7] * r8 +
                s[8] * r9 + s[9] * r10 + s[10] * r11 + s[11] * r12) -
              s[12] * r_dec;
    r[S_IN] = (p[N_xc] - p[f_xI_xc] * p[N_I] - p[f_sI_xc] * p[N_I] - p[f_pr_xc] * p[N_aa]) * r1 -
              Ysu * Nbac * r5 + (p[N_aa] - Yaa * Nbac) * r6 - Yfa * Nbac * r7 - Yc4 * Nbac * (r8 + r9) -
              Ypro * Nbac * r10 - Yac * Nbac * r11 - Yh2 * Nbac * r12 + (Nbac - p[N_xc]) * r_dec;
    r[S_I] = p[f_sI_xc] * r1;
    r[X_xc] = -r1 + r_dec;
    r[X_ch] = p[f_ch_xc] * r1 - r2;
    r[X_pr] = p[f_pr_xc] * r1 - r3;
    r[X_li] = p[f_li_xc] * r1 - r4;
    r[X_su] = Ysu * r5 - rho[12];
    r[X_aa] = Yaa * r6 - rho[13];
    r[X_fa] = Yfa * r7 - rho[14];
    r[X_c4] = Yc4 * (r8 + r9) - rho[15];
    r[X_pro] = Ypro * r10 - rho[16];
    r[X_ac] = Yac * r11 - rho[17];
    r[X_h2] = Yh2 * r12 - rho[18];
    r[X_I] = p[f_xI_xc] * r1;
    r[S_cat] = 0.0;
    r[S_an] = 0.0;
}

// ---------------------------------------------------------------------------
// Gas phase

struct Gas {
    double p_h2, p_ch4, p_co2, P, q;    // bar, bar, bar, bar, m3/d at head-space pressure
};

// Partial pressures, total pressure and the head-space outflow q_gas =
// k_p (P_gas - P_atm), never negative.
inline Gas gas(const double* x, const double* par, const Equilibria& e) {
    Gas g;
    g.p_h2 = x[S_gas_h2] * e.RT / 16.0;
    g.p_ch4 = x[S_gas_ch4] * e.RT / 64.0;
    g.p_co2 = x[S_gas_co2] * e.RT;
    g.P = g.p_h2 + g.p_ch4 + g.p_co2 + e.p_gas_h2o;
    const double q = par[k_p] * (g.P - par[P_atm]);
    g.q = q < 0.0 ? 0.0 : q;
    return g;
}

// ---------------------------------------------------------------------------
// Structure: which states each quantity reads, as bit masks over the 29
// states (bit i: state i).

using Mask = unsigned long long;
constexpr Mask bit(int i) { return Mask{1} << i; }

// S_H and through it every ion and every pH inhibition.
constexpr Mask CHARGE = bit(S_IC) | bit(S_IN) | bit(S_ac) | bit(S_pro) | bit(S_bu) | bit(S_va) | bit(S_cat) |
                        bit(S_an);
constexpr Mask HEAD_SPACE = bit(S_gas_h2) | bit(S_gas_ch4) | bit(S_gas_co2);

// The states rho[j] reads.
inline Mask rate_reads(int j) {
    const Mask uptake = CHARGE | bit(S_IN);              // pH and nitrogen limitation
    switch (j) {
        case 0: return bit(X_xc);
        case 1: return bit(X_ch);
        case 2: return bit(X_pr);
        case 3: return bit(X_li);
        case 4: return uptake | bit(S_su) | bit(X_su);
        case 5: return uptake | bit(S_aa) | bit(X_aa);
        case 6: return uptake | bit(S_fa) | bit(X_fa) | bit(S_h2);
        case 7:
        case 8: return uptake | bit(S_va) | bit(S_bu) | bit(X_c4) | bit(S_h2);
        case 9: return uptake | bit(S_pro) | bit(X_pro) | bit(S_h2);
        case 10: return uptake | bit(S_ac) | bit(X_ac);   // free ammonia: S_IN and S_H
        case 11: return uptake | bit(S_h2) | bit(X_h2);
        default: return j < RATES ? bit(X_su + (j - 12)) : 0;
    }
}

// The rates the reaction term r[c] sums (bit j: rho[j]).
inline unsigned term_rates(int c) {
    constexpr auto b = [](int j) { return 1u << j; };
    const unsigned decay = 0x7Fu << 12;                  // rho[12] .. rho[18]
    switch (c) {
        case S_su: return b(1) | b(3) | b(4);
        case S_aa: return b(2) | b(5);
        case S_fa: return b(3) | b(6);
        case S_va: return b(5) | b(7);
        case S_bu: return b(4) | b(5) | b(8);
        case S_pro: return b(4) | b(5) | b(7) | b(9);
        case S_ac: return b(4) | b(5) | b(6) | b(7) | b(8) | b(9) | b(10);
        case S_h2: return b(4) | b(5) | b(6) | b(7) | b(8) | b(9) | b(11);
        case S_ch4: return b(10) | b(11);
        case S_IC: return 0xFFFu | decay;
        case S_IN: return b(0) | b(4) | b(5) | b(6) | b(7) | b(8) | b(9) | b(10) | b(11) | decay;
        case S_I: return b(0);
        case X_xc: return b(0) | decay;
        case X_ch: return b(0) | b(1);
        case X_pr: return b(0) | b(2);
        case X_li: return b(0) | b(3);
        case X_su: return b(4) | b(12);
        case X_aa: return b(5) | b(13);
        case X_fa: return b(6) | b(14);
        case X_c4: return b(7) | b(8) | b(15);
        case X_pro: return b(9) | b(16);
        case X_ac: return b(10) | b(17);
        case X_h2: return b(11) | b(18);
        case X_I: return b(0);
        default: return 0u;
    }
}

// The states the reaction term r[c] reads.
inline Mask reaction_reads(int c) {
    Mask reads = 0;
    const unsigned rates = term_rates(c);
    for (int j = 0; j < RATES; ++j)
        if (rates & (1u << j)) reads |= rate_reads(j);
    return reads;
}

// The states the gas transfer out of liquid component c reads (none: no transfer).
inline Mask transfer_reads(int c) {
    switch (c) {
        case S_h2: return bit(S_h2) | bit(S_gas_h2);
        case S_ch4: return bit(S_ch4) | bit(S_gas_ch4);
        case S_IC: return CHARGE | bit(S_gas_co2);       // dissolved CO2 = S_IC - bicarbonate
        default: return 0;
    }
}

}  // namespace adm1
