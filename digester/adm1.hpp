// ADM1 stream and state layouts shared by the digester and the interfaces.
// Plain C++: no Python headers.
#pragma once

namespace adm1 {

// Positions in a 33-element ADM1 stream vector: the 26 liquid components
// (kg COD/m3, kmol C/m3, kmol N/m3, kmol/m3), then flow, temperature and the
// five inert extras passed through unchanged.
enum Component : int {
    S_su = 0, S_aa, S_fa, S_va, S_bu, S_pro, S_ac, S_h2, S_ch4, S_IC, S_IN, S_I,
    X_xc, X_ch, X_pr, X_li, X_su, X_aa, X_fa, X_c4, X_pro, X_ac, X_h2, X_I, S_cat, S_an,
    Q, TEMP, D1, D2, D3, D4, D5,
    STREAM_LEN
};
static_assert(STREAM_LEN == 33, "an ADM1 stream vector has 33 elements");

// Positions in the 29-element digester state: the 26 liquid states at their
// Component positions (S_su .. S_an), then the three head-space gases.
enum State : int {
    S_gas_h2 = 26, S_gas_ch4, S_gas_co2,
    STATE_LEN
};
static_assert(STATE_LEN == 29, "the digester state has 29 elements");

}  // namespace adm1
