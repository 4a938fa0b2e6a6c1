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

}  // namespace adm1
