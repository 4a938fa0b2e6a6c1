// Digester: a heated, completely mixed anaerobic digester under ADM1, with
// a constant liquid volume (outflow = inflow, at the reactor concentrations)
// and a completely mixed head space that vents through a pipe when its
// pressure exceeds the atmosphere's. The acid-base reactions are taken at
// equilibrium: S_H is solved from the charge balance at every evaluation.
#pragma once

#include <cmath>
#include <initializer_list>

#include "digester/adm1.hpp"
#include "runtime/stream.hpp"

// dx: 29 derivatives. x: the 29-element digester state. u: the 33-element
// ADM1 feed stream. par: the digester parameter vector. V_liq, V_gas:
// liquid and head-space volumes (m3).
inline void digester_kernel(double* dx, const double* x, const double* u, const double* par, double V_liq,
                            double V_gas) {
    using namespace adm1;
    const Equilibria e = equilibria(par);
    const double S_H = solve_S_H(x, e);
    const Ions ion = ions(x, e, S_H);

    double rho[RATES];
    process_rates(rho, x, par, S_H, ion.S_nh3);
    double r[LIQUID_LEN];
    reaction_terms(r, rho, par);

    // Gas transfer, liquid to head space.
    const Gas g = gas(x, par, e);
    const double rho_T8 = par[k_L_a] * (x[S_h2] - 16.0 * e.K_H_h2 * g.p_h2);
    const double rho_T9 = par[k_L_a] * (x[S_ch4] - 64.0 * e.K_H_ch4 * g.p_ch4);
    const double rho_T10 = par[k_L_a] * ((x[S_IC] - ion.S_hco3_ion) - e.K_H_co2 * g.p_co2);

    const double D = u[Q] / V_liq;
    for (int i = 0; i < LIQUID_LEN; ++i) dx[i] = D * (u[i] - x[i]) + r[i];
    dx[S_h2] = dx[S_h2] - rho_T8;
    dx[S_ch4] = dx[S_ch4] - rho_T9;
    dx[S_IC] = dx[S_IC] - rho_T10;

    // The head space loses its gas at the pipe flow q_gas (head-space
    // pressure) and gains what the liquid volume transfers.
    dx[S_gas_h2] = -x[S_gas_h2] * g.q / V_gas + rho_T8 * V_liq / V_gas;
    dx[S_gas_ch4] = -x[S_gas_ch4] * g.q / V_gas + rho_T9 * V_liq / V_gas;
    dx[S_gas_co2] = -x[S_gas_co2] * g.q / V_gas + rho_T10 * V_liq / V_gas;
}

// y: 50 outputs. 0..32 the liquid outflow (reactor concentrations, the
// feed's flow, the operating temperature in degrees Celsius, the feed's
// extras), then pH, S_H, the six ions, S_co2, S_nh4_ion, the three partial
// pressures, P_gas, q_gas (head space), q_gas_atm (at P_atm) and the
// methane production (kg CH4/d).
inline void digester_outputs(double* y, const double* x, const double* u, const double* par) {
    using namespace adm1;
    const Equilibria e = equilibria(par);
    const double S_H = solve_S_H(x, e);
    const Ions ion = ions(x, e, S_H);
    const Gas g = gas(x, par, e);

    for (int i = 0; i < LIQUID_LEN; ++i) y[i] = x[i];
    y[Q] = u[Q];
    y[TEMP] = par[T_op] - 273.15;
    for (int i = D1; i <= D5; ++i) y[i] = u[i];
    y[PH] = -std::log10(S_H);
    y[S_H_OUT] = S_H;
    y[S_va_ion] = ion.S_va_ion;
    y[S_bu_ion] = ion.S_bu_ion;
    y[S_pro_ion] = ion.S_pro_ion;
    y[S_ac_ion] = ion.S_ac_ion;
    y[S_hco3_ion] = ion.S_hco3_ion;
    y[S_nh3] = ion.S_nh3;
    y[S_co2] = x[S_IC] - ion.S_hco3_ion;
    y[S_nh4_ion] = x[S_IN] - ion.S_nh3;
    y[p_gas_h2] = g.p_h2;
    y[p_gas_ch4] = g.p_ch4;
    y[p_gas_co2] = g.p_co2;
    y[P_gas] = g.P;
    y[q_gas] = g.q;
    y[q_gas_atm] = g.q * g.P / par[P_atm];
    y[METHANE] = g.q * x[S_gas_ch4] / 4.0;
}

// Which outputs of digester_kernel read which inputs: dx (29) by x (29)
// then u (33).
inline void digester_kernel_reads(sk::Reads reads) {
    using namespace adm1;
    constexpr int x = 0, u = STATE_LEN;
    for (int i = 0; i < LIQUID_LEN; ++i) {
        reads(i, u + i);                  // dilution by the feed
        reads(i, x + i);
        reads(i, u + Q);
        const Mask read = reaction_reads(i) | transfer_reads(i);
        for (int k = 0; k < STATE_LEN; ++k)
            if (read & bit(k)) reads(i, x + k);
    }
    // Head space: the pipe flow reads every head-space state.
    const int liquid[3] = {S_h2, S_ch4, S_IC};
    for (int g = 0; g < 3; ++g) {
        const Mask read = HEAD_SPACE | transfer_reads(liquid[g]);
        for (int k = 0; k < STATE_LEN; ++k)
            if (read & bit(k)) reads(S_gas_h2 + g, x + k);
    }
}

// Which outputs of digester_outputs read which inputs: y (50) by x (29)
// then u (33).
inline void digester_outputs_reads(sk::Reads reads) {
    using namespace adm1;
    constexpr int x = 0, u = STATE_LEN;
    for (int i = 0; i < LIQUID_LEN; ++i) reads(i, x + i);
    reads(Q, u + Q);
    for (int i = D1; i <= D5; ++i) reads(i, u + i);
    const auto from = [&](int output, Mask read) {
        for (int k = 0; k < STATE_LEN; ++k)
            if (read & bit(k)) reads(output, x + k);
    };
    from(PH, CHARGE);
    from(S_H_OUT, CHARGE);
    from(S_va_ion, CHARGE | bit(S_va));
    from(S_bu_ion, CHARGE | bit(S_bu));
    from(S_pro_ion, CHARGE | bit(S_pro));
    from(S_ac_ion, CHARGE | bit(S_ac));
    from(S_hco3_ion, CHARGE | bit(S_IC));
    from(S_nh3, CHARGE | bit(S_IN));
    from(S_co2, CHARGE | bit(S_IC));
    from(S_nh4_ion, CHARGE | bit(S_IN));
    from(p_gas_h2, bit(S_gas_h2));
    from(p_gas_ch4, bit(S_gas_ch4));
    from(p_gas_co2, bit(S_gas_co2));
    for (int o : {P_gas, q_gas, q_gas_atm, METHANE}) from(o, HEAD_SPACE);
}
