// Bioreactor: a completely mixed activated-sludge reactor under ASM1
// kinetics, with oxygen transfer towards the temperature-dependent
// saturation concentration and hydraulic dilution by the inflow.
#pragma once

#include <cmath>

#include "bioreactor/asm1.hpp"

// dx: 21 derivatives. x: 21-element reactor state (used as given; the rates
// read a clamped copy). u: inflow stream and the oxygen control element
// u[21] (KLa at 15 degrees Celsius, or negative for set-point mode).
inline void bioreactor_kernel(double* dx, const double* x, const double* u, const double* par, double volume,
                              double tempmodel, double decay) {
    using namespace sk;
    const bool state_temperature = switch_on(tempmodel);

    // Kinetic temperature: the inflow's, or the reactor's own.
    const double T_C = state_temperature ? x[TEMP] : u[TEMP];
    const double d = T_C - 15.0;
    const asm1::RateConstants k = asm1::at_temperature(par, asm1::temperature_exponents(par), d);

    // Oxygen transfer coefficient and saturation concentration at T_C.
    const double KLa_T = std::pow(1.024, d) * u[STREAM_LEN];
    const double Tk = (T_C + 273.15) / 100.0;
    const double SO_sat = std::exp(std::log(Tk) * 24.4526 + (87.4755 / Tk - 66.7354)) * 381138.98 * 0.7617328163047619;

    // Rates from the state with negative concentrations counted as zero.
    double xc[STREAM_LEN];
    for (int i = 0; i < STREAM_LEN; ++i) xc[i] = asm1::clamp_negative(x[i]);
    const asm1::Components c{xc[S_S], xc[X_S], xc[X_BH], xc[X_BA], xc[S_O], xc[S_NO], xc[S_NH], xc[S_ND], xc[X_ND]};
    double rho[8];
    asm1::process_rates(rho, c, par, k, switch_on(decay), par[ETA_BA]);
    double R[S_ALK + 1];
    asm1::reaction_terms(R, rho, par);

    // Dilution by the inflow, from the unclamped state.
    const double Q_in = u[Q];
    const double v = 1.0 / volume;
    double D[STREAM_LEN];
    for (int i = 0; i < STREAM_LEN; ++i) D[i] = ((u[i] - x[i]) * Q_in) * v;

    for (int i = S_I; i <= S_ALK; ++i) dx[i] = D[i] + R[i];
    // A negative control element holds S_O at its set point: no change.
    dx[S_O] = u[STREAM_LEN] < 0.0 ? 0.0 : (R[S_O] + D[S_O]) + (SO_sat - x[S_O]) * KLa_T;
    dx[TSS] = 0.0;
    dx[Q] = 0.0;
    dx[TEMP] = state_temperature ? D[TEMP] : 0.0;
    for (int i = D1; i <= D5; ++i) dx[i] = D[i] + 0.0;
}

// y: the outlet stream. The reactor is completely mixed, so the outlet
// carries the state's concentrations at the inflow's flow.
inline void bioreactor_outputs(double* y, const double* x, const double* u, const double* par, double tempmodel,
                               double activate) {
    using namespace sk;
    for (int i = S_I; i <= S_ALK; ++i) y[i] = x[i];
    y[TSS] = suspended_solids(par, x);
    y[Q] = u[Q];
    y[TEMP] = switch_on(tempmodel) ? x[TEMP] : u[TEMP];
    const bool pass_extras = switch_on(activate);
    for (int i = D1; i <= D5; ++i) y[i] = pass_extras ? x[i] : 0.0;
}

// Which outputs of bioreactor_kernel read which inputs: dx (21) by x (21)
// then u (22, u[21] the oxygen control element).
inline void bioreactor_kernel_reads(sk::Reads reads, bool state_temperature, bool anoxic_decay, bool held_oxygen) {
    using namespace sk;
    constexpr int x = 0, u = STREAM_LEN;
    const int temperature = (state_temperature ? x : u) + TEMP;
    for (int i = 0; i < STREAM_LEN; ++i) {
        if (i > S_ALK && i < D1) continue;
        reads(i, u + i);                  // dilution by the inflow
        reads(i, x + i);
        reads(i, u + Q);
        const unsigned reacting = asm1::reaction_reads(i, anoxic_decay);
        if (!reacting) continue;
        for (int k = 0; k <= S_ALK; ++k)
            if (reacting & (1u << k)) reads(i, x + k);
        reads(i, temperature);            // through the rate constants
    }
    reads(S_O, u + STREAM_LEN);           // oxygen transfer: KLa, saturation at the temperature
    reads(S_O, temperature);
    if (held_oxygen) reads.clear(S_O);
    if (state_temperature) {
        reads(TEMP, u + TEMP);
        reads(TEMP, x + TEMP);
        reads(TEMP, u + Q);
    }
}

// Which outputs of bioreactor_outputs read which inputs: y (21) by x (21) then u (22).
inline void bioreactor_outputs_reads(sk::Reads reads, bool state_temperature, bool activate) {
    using namespace sk;
    constexpr int x = 0, u = STREAM_LEN;
    for (int i = S_I; i <= S_ALK; ++i) reads(i, x + i);
    for (int c : {X_I, X_S, X_BH, X_BA, X_P}) reads(TSS, x + c);
    reads(Q, u + Q);
    reads(TEMP, (state_temperature ? x : u) + TEMP);
    if (activate)
        for (int i = D1; i <= D5; ++i) reads(i, x + i);
}
