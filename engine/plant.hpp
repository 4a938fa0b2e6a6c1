// The whole plant as one function: reactors in series, a 10-layer settler,
// the return sludge lag, a carbon dose and PI control loops, composed from
// the block kernels. Plain C++ on raw double buffers: the layout and the
// parameters are set once, every buffer an evaluation needs is held here,
// and an evaluation allocates nothing.
//
// The composition follows the Python plant (sludgekit.plant.model) step by
// step and in the same floating-point order, so both give the same bits.
#pragma once

#include <vector>

#include "bioreactor/kernel.hpp"
#include "clarifier/kernel.hpp"
#include "combiner/kernel.hpp"
#include "dosingmixer/kernel.hpp"
#include "flowlag/kernel.hpp"

namespace plant {

constexpr int N = sk::STREAM_LEN;
constexpr int LAYERS = clarifier::LAYERS;
constexpr int SLOTS = clarifier::SLOTS;
constexpr int SETTLER_LEN = clarifier::STATE_LEN;

// What a control loop moves.
enum Target { KLA = 0, Q_INTERNAL = 1, Q_RETURN = 2, DOSE_FLOW = 3 };

// A PI loop with back-calculation anti-windup behind a sensor of
// first-order lags in series; its states are the lags, then the integral.
struct Loop {
    int measured = 0;                // the measured element of the plant state
    int first = 0;                   // its first own state
    std::vector<double> taus;        // the sensor's time constants, first to last
    double setpoint = 0.0, gain = 0.0, integral_time = 1.0, tracking_time = 1.0, offset = 0.0;
    double lower = 0.0, upper = 0.0;
    int target = KLA;
    int reactor = 0;                 // KLA: the reactor (0 = first)
};

struct Layout {
    // Reactors.
    std::vector<double> volume, kla;
    std::vector<char> held_oxygen;   // S_O held at its set point (KLa control element -1)
    double par[sk::PAR1_LEN] = {};
    double oxygen_saturation = 0.0, tempmodel = 0.0, activate = 1.0, decay = 1.0;
    // Settler.
    double settling[6] = {}, dim[2] = {}, layer[2] = {}, reactive = 0.0;
    // Return sludge lag, dose and pumped flows.
    double lag_time = 0.0;
    int dose_at = -1;                // the reactor whose inflow takes the dose (0 = first)
    double carbon = 0.0, dose_flow = 0.0;
    double q_internal = 0.0, q_return = 0.0, q_waste = 0.0;
    std::vector<Loop> loops;
};

class Plant {
public:
    explicit Plant(const Layout& layout) : L(layout) {
        const int n = reactors();
        reactor_u.assign(static_cast<std::size_t>(n) * (N + 1), 0.0);
        outflow.assign(static_cast<std::size_t>(n) * N, 0.0);
        for (int k = 0; k < n; ++k) inflow_of(k)[N] = L.held_oxygen[k] ? -1.0 : L.kla[k];
        recycle_u[sk::Q] = L.q_internal;
        dose_u[0] = L.dose_flow;
        settler_u[N] = L.q_return;
        settler_u[N + 1] = L.q_waste;
        measured.assign(L.loops.size(), 0.0);
        unlimited.assign(L.loops.size(), 0.0);
        applied.assign(L.loops.size(), 0.0);
        for (const Loop& loop : L.loops) control_len += static_cast<int>(loop.taus.size()) + 1;
    }

    int reactors() const { return static_cast<int>(L.volume.size()); }
    int settler_start() const { return N * reactors(); }
    int lag_start() const { return settler_start() + SETTLER_LEN; }
    int control_start() const { return lag_start() + N; }
    int size() const { return control_start() + control_len; }
    const Layout& layout() const { return L; }

    // Every stream of the plant at time t in state y, given the influent
    // and each loop's sensor noise at t. Leaves them in the buffers below.
    void evaluate(const double* y, const double* influent, const double* noise) {
        using namespace sk;
        control(y, noise);
        inflow_now = influent;
        flowlag_outputs(returned, y + lag_start(), L.par);
        const double* last = y + N * (reactors() - 1);

        // With the temperature of each reactor its inflow's, the internal
        // recycle is at the temperature of reactor 1's inflow itself;
        // solving that loop gives the flow-weighted mean of the other two.
        if (switch_on(L.tempmodel)) {
            recycle_u[TEMP] = last[TEMP];
        } else {
            const double q_in = influent[Q], q_ret = returned[Q];
            recycle_u[TEMP] = (q_in * influent[TEMP] + q_ret * returned[TEMP]) / (q_in + q_ret);
        }
        bioreactor_outputs(recycle, last, recycle_u, L.par, L.tempmodel, L.activate);

        for (int k = 0; k < N; ++k) mix[k] = influent[k], mix[N + k] = recycle[k];
        double mixed[N];
        combiner_kernel(mixed, mix);
        for (int k = 0; k < N; ++k) mix[k] = mixed[k], mix[N + k] = returned[k];
        double inflow[N];
        combiner_kernel(inflow, mix);

        for (int r = 0; r < reactors(); ++r) {
            double* u = inflow_of(r);
            if (r == L.dose_at) {
                for (int k = 0; k < N; ++k) dose_u[1 + k] = inflow[k];
                dosingmixer_kernel(u, dose_u, L.carbon);
            } else {
                for (int k = 0; k < N; ++k) u[k] = inflow[k];
            }
            bioreactor_outputs(outflow_of(r), y + N * r, u, L.par, L.tempmodel, L.activate);
            for (int k = 0; k < N; ++k) inflow[k] = outflow_of(r)[k];
        }

        // The settler is fed the last outlet less the internal recycle.
        for (int k = 0; k < N; ++k) settler_u[k] = inflow[k];
        settler_u[Q] -= recycle_u[Q];
        clarifier_outputs(layers, y + settler_start(), settler_u);
        layer_stream(return_sludge, LAYERS - 1, layers[SETTLER_LEN + 1]);
    }

    // dy = d y / dt, after evaluate(y, ...).
    void derivatives(const double* y, double* dy) const {
        for (int r = 0; r < reactors(); ++r)
            bioreactor_kernel(dy + N * r, y + N * r, inflow_of(r), L.par, L.volume[r], L.tempmodel, L.decay);
        clarifier_kernel(dy + settler_start(), y + settler_start(), settler_u, L.settling, L.dim, L.layer, L.par,
                         L.tempmodel, L.decay, L.reactive);
        flowlag_kernel(dy + lag_start(), y + lag_start(), return_sludge, L.lag_time);
        for (std::size_t j = 0; j < L.loops.size(); ++j) {
            const Loop& loop = L.loops[j];
            // The sensor: first-order lags in series.
            double previous = y[loop.measured];
            const int lags = static_cast<int>(loop.taus.size());
            for (int k = 0; k < lags; ++k) {
                dy[loop.first + k] = (previous - y[loop.first + k]) / loop.taus[k];
                previous = y[loop.first + k];
            }
            // The integral: integral action plus the anti-windup pull towards the applied output.
            dy[loop.first + lags] = loop.gain * (loop.setpoint - measured[j]) / loop.integral_time +
                                    (applied[j] - unlimited[j]) / loop.tracking_time;
        }
    }

    // The stream leaving settler layer `layer` (0 = top) at `flow`, after evaluate.
    void layer_stream(double* s, int layer, double flow) const {
        const double* row = layers + SLOTS * layer;
        for (int k = 0; k < sk::Q; ++k) s[k] = row[k];
        s[sk::Q] = flow;
        for (int k = sk::TEMP; k < N; ++k) s[k] = row[k - 1];
    }

    // The KLa that holds reactor r's S_O where it is (held-oxygen mode),
    // after evaluate: the oxygen balance is linear in KLa, so it is where
    // the derivative without set-point mode vanishes.
    double holding_kla(const double* y, int r) const {
        double u[N + 1], dx[N];
        for (int k = 0; k < N; ++k) u[k] = inflow_of(r)[k];
        u[N] = 0.0;
        bioreactor_kernel(dx, y + N * r, u, L.par, L.volume[r], L.tempmodel, L.decay);
        const double without = dx[sk::S_O];
        u[N] = 1.0;
        bioreactor_kernel(dx, y + N * r, u, L.par, L.volume[r], L.tempmodel, L.decay);
        const double per_unit = dx[sk::S_O] - without;
        return -without / per_unit;
    }

    // Buffers of the last evaluation.
    const double* inflow_now = nullptr;
    double returned[N] = {}, recycle[N] = {}, return_sludge[N] = {};
    double recycle_u[N + 1] = {}, dose_u[N + 1] = {}, settler_u[N + 2] = {};
    double layers[clarifier::OUTPUT_LEN] = {};
    double* inflow_of(int r) { return reactor_u.data() + static_cast<std::size_t>(r) * (N + 1); }
    const double* inflow_of(int r) const { return reactor_u.data() + static_cast<std::size_t>(r) * (N + 1); }
    double* outflow_of(int r) { return outflow.data() + static_cast<std::size_t>(r) * N; }
    const double* outflow_of(int r) const { return outflow.data() + static_cast<std::size_t>(r) * N; }

private:
    // Each loop's measurement and its unlimited and applied outputs; the
    // applied output goes to its actuator.
    void control(const double* y, const double* noise) {
        for (std::size_t j = 0; j < L.loops.size(); ++j) {
            const Loop& loop = L.loops[j];
            const int lags = static_cast<int>(loop.taus.size());
            const double m = (lags ? y[loop.first + lags - 1] : y[loop.measured]) + noise[j];
            const double integral = y[loop.first + lags];
            const double v = loop.offset + loop.gain * (loop.setpoint - m) + integral;
            // min(max(v, lower), upper) as Python takes it: NaN passes.
            double u = loop.lower > v ? loop.lower : v;
            u = loop.upper < u ? loop.upper : u;
            measured[j] = m;
            unlimited[j] = v;
            applied[j] = u;
            switch (loop.target) {
                case KLA: inflow_of(loop.reactor)[N] = u; break;
                case Q_INTERNAL: recycle_u[sk::Q] = u; break;
                case Q_RETURN: settler_u[N] = u; break;
                case DOSE_FLOW: dose_u[0] = u; break;
            }
        }
    }

    Layout L;
    int control_len = 0;
    double mix[2 * N] = {};
    std::vector<double> reactor_u, outflow;
    std::vector<double> measured, unlimited, applied;
};

}  // namespace plant
