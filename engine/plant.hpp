// A plant of any flowsheet as one function, composed from the block
// kernels. Plain C++ on raw double buffers: the wiring (the flowsheet
// compiled by sludgekit.plant.wiring: each unit's parameters and states, the
// settings that control loops move, and the steps of an evaluation in flow
// order) is set once, every buffer an evaluation needs is held here, and an
// evaluation allocates nothing.
//
// The steps are interpreted as the Python plant (sludgekit.plant.model)
// interprets them, with the same floating-point operations in the same
// order, so both give the same bits.
#pragma once

#include <vector>

#include "adm2asm/kernel.hpp"
#include "asm2adm/kernel.hpp"
#include "bioreactor/kernel.hpp"
#include "clarifier/kernel.hpp"
#include "combiner/kernel.hpp"
#include "digester/kernel.hpp"
#include "dosingmixer/kernel.hpp"
#include "flowlag/kernel.hpp"
#include "primaryclarifier/kernel.hpp"
#include "separator/kernel.hpp"
#include "storagetank/kernel.hpp"

namespace plant {

constexpr int N = sk::STREAM_LEN;
constexpr int LAYERS = clarifier::LAYERS;
constexpr int SLOTS = clarifier::SLOTS;
constexpr int SETTLER_LEN = clarifier::STATE_LEN;

constexpr int ADM = adm1::STREAM_LEN;          // the digester's stream
constexpr int DIGESTER_LEN = adm1::STATE_LEN;
constexpr int DIGESTER_OUT = adm1::OUTPUT_LEN;

// The steps of an evaluation (sludgekit.plant.wiring numbers them alike).
enum Op { INFLUENT = 0, LAG, UNDERFLOW, TEAR, MIXER, DOSE, REACTOR, SPLITTER, SETTLER, PRIMARY, SEPARATOR, DIGESTER,
          STORAGE, OPS };
// How a splitter outlet's flow is set.
enum Mode { SET_FLOW = 0, FRACTION, ABOVE, REST, MODES };

struct Reactor {
    int at = 0;                      // its first state
    double volume = 0.0, tempmodel = 0.0, activate = 1.0, decay = 1.0;
    bool held = false;               // S_O held at its set point (KLa -1)
    int kla = 0;                     // the setting of its KLa
    int outlet = 0;                  // the stream it feeds
};

struct Settler {
    int at = 0;
    double settling[6] = {}, dim[2] = {}, layer[2] = {}, tempmodel = 0.0, decay = 1.0, reactive = 0.0;
    int q_return = 0, q_waste = 0;   // the settings of its underflows
};

struct Lag {
    int at = 0;
    double time = 0.0;
    int inlet = 0;                   // the stream it delays
};

struct Dose {
    double carbon = 0.0;
    int flow = 0;                    // the setting of its flow
};

struct Primary {
    int at = 0;
    double volume = 0.0, f_corr = 0.0, f_X = 0.0, f_PS = 0.0;
};

struct Separator {
    double capture = 0.0, solids = 0.0;   // the captured share of the solids, the underflow's solids (g SS/m3)
};

struct Digester {
    int at = 0;
    double volume = 0.0, gas_volume = 0.0;
    int inlet = 0, outlet = 0;            // its feed and its outflow (activated-sludge streams)
};

struct Storage {
    int at = 0;
    double max_volume = 0.0, min_volume = 0.0;
    int outflow = 0;                      // the setting of its outflow (negative: its inflow)
};

struct Splitter {
    std::vector<int> modes, settings;   // per outlet, in port order (REST: no setting)
};

struct Step {
    int op = 0, unit = 0, setting = -1;
    std::vector<int> ins, outs, sources;   // outs: -1 for an outlet a tear writes
};

// A PI loop with back-calculation anti-windup behind a sensor of
// first-order lags in series; its states are the lags, then the integral,
// then a sampling sensor's held measurement and a sampling controller's
// held output. Held states change only at sampling instants, where the
// caller writes them into the state; between them they are read as they are.
struct Loop {
    int measured = -1;               // the measured element of the plant state, or
    int stream = -1;                 // the measured stream's row times 21 plus the component
    int first = 0;                   // its first own state
    int held = -1;                   // the held measurement's state, or -1 (a continuous sensor)
    int output = -1;                 // the held output's state, or -1 (a continuous controller)
    std::vector<double> taus;        // the sensor's time constants, first to last
    double setpoint = 0.0, gain = 0.0, integral_time = 1.0, tracking_time = 1.0, offset = 0.0;
    double lower = 0.0, upper = 0.0;
    int setting = 0;                 // what it moves
};

struct Layout {
    double par[sk::PAR1_LEN] = {};
    double oxygen_saturation = 0.0;
    int size = 0;                    // the units' states (the loops' follow)
    int streams = 0;
    std::vector<Reactor> reactors;
    std::vector<Settler> settlers;
    std::vector<Lag> lags;
    std::vector<Dose> doses;
    std::vector<Splitter> splitters;
    std::vector<Primary> primaries;
    std::vector<Separator> separators;
    std::vector<Digester> digesters;
    std::vector<Storage> storages;
    std::vector<double> digester_par, interface_par;
    std::vector<Step> steps;
    std::vector<double> settings;
    std::vector<int> influent_source;            // per influent unit: its source
    std::vector<int> effluents, wastes, pumped;  // streams
    std::vector<Loop> loops;
};

class Plant {
public:
    explicit Plant(const Layout& layout) : L(layout) {
        p = L.settings;
        streams.assign(static_cast<std::size_t>(L.streams) * N, 0.0);
        reactor_u.assign(L.reactors.size() * (N + 1), 0.0);
        settler_u.assign(L.settlers.size() * (N + 2), 0.0);
        layers.assign(L.settlers.size() * clarifier::OUTPUT_LEN, 0.0);
        primary_u.assign(L.primaries.size() * N, 0.0);
        digester_u.assign(L.digesters.size() * ADM, 0.0);
        digester_y.assign(L.digesters.size() * DIGESTER_OUT, 0.0);
        storage_u.assign(L.storages.size() * (N + 1), 0.0);
        // The streams that the derivatives read: the steps' inlets and tear
        // sources, the lags' inlets and the streams loops measure. The rest
        // flow only to outlets and are written when every stream is asked for.
        read.assign(static_cast<std::size_t>(L.streams), 0);
        for (const Step& s : L.steps) {
            for (int k : s.ins) read[static_cast<std::size_t>(k)] = 1;
            for (int k : s.sources) read[static_cast<std::size_t>(k)] = 1;
        }
        for (const Lag& lag : L.lags) read[static_cast<std::size_t>(lag.inlet)] = 1;
        for (const Loop& loop : L.loops)
            if (loop.stream >= 0) read[static_cast<std::size_t>(loop.stream / N)] = 1;
        measured.assign(L.loops.size(), 0.0);
        unlimited.assign(L.loops.size(), 0.0);
        applied.assign(L.loops.size(), 0.0);
        control_len = 0;
        for (const Loop& loop : L.loops)
            control_len += static_cast<int>(loop.taus.size()) + 1 + (loop.held >= 0) + (loop.output >= 0);
    }

    int size() const { return L.size + control_len; }
    const Layout& layout() const { return L; }

    // The inputs a run may move between two of its stretches: a setting no
    // loop moves (a loop's own output overwrites its setting at every
    // evaluation), and a loop's set point.
    void move_setting(std::size_t k, double value) { L.settings[k] = p[k] = value; }
    void move_setpoint(std::size_t j, double value) { L.loops[j].setpoint = value; }

    // Every stream of the plant at time t in state y, given each influent
    // source's stream (21 values each, one after another) and each loop's
    // sensor noise at t; with `every` false, only the streams the
    // derivatives read. Leaves them in the buffers below.
    void evaluate(const double* y, const double* inflows, const double* noise, bool every = true) {
        using namespace sk;
        for (std::size_t k = 0; k < p.size(); ++k) p[k] = L.settings[k];
        control(y, noise);
        for (const Step& s : L.steps) {
            const int k = s.unit;
            switch (s.op) {
                case INFLUENT: copy(stream(s.outs[0]), inflows + N * L.influent_source[k]); break;
                case LAG: flowlag_outputs(stream(s.outs[0]), y + L.lags[k].at, L.par); break;
                case UNDERFLOW: {
                    const Settler& st = L.settlers[k];
                    if (every || read[static_cast<std::size_t>(s.outs[0])])
                        bottom(stream(s.outs[0]), y + st.at, p[st.q_return]);
                    if (every || read[static_cast<std::size_t>(s.outs[1])])
                        bottom(stream(s.outs[1]), y + st.at, p[st.q_waste]);
                    break;
                }
                case TEAR: {
                    const Reactor& r = L.reactors[k];
                    const double* x = y + r.at;
                    double u[N + 1] = {};
                    u[Q] = p[s.setting];
                    u[TEMP] = s.sources.empty() ? x[TEMP] : mixed_temperature(s.sources);
                    bioreactor_outputs(stream(s.outs[0]), x, u, L.par, r.tempmodel, r.activate);
                    break;
                }
                case MIXER: {
                    if (s.ins.size() == 1) {
                        copy(stream(s.outs[0]), stream(s.ins[0]));
                        break;
                    }
                    double mixed[N];
                    copy(mix, stream(s.ins[0]));
                    copy(mix + N, stream(s.ins[1]));
                    combiner_kernel(mixed, mix);
                    for (std::size_t j = 2; j < s.ins.size(); ++j) {
                        copy(mix, mixed);
                        copy(mix + N, stream(s.ins[j]));
                        combiner_kernel(mixed, mix);
                    }
                    copy(stream(s.outs[0]), mixed);
                    break;
                }
                case DOSE: {
                    double dose_u[N + 1];
                    dose_u[0] = p[L.doses[k].flow];
                    copy(dose_u + 1, stream(s.ins[0]));
                    dosingmixer_kernel(stream(s.outs[0]), dose_u, L.doses[k].carbon);
                    break;
                }
                case REACTOR: {
                    const Reactor& r = L.reactors[k];
                    double* u = inflow_of(k);
                    copy(u, stream(s.ins[0]));
                    u[N] = p[r.kla];
                    bioreactor_outputs(stream(s.outs[0]), y + r.at, u, L.par, r.tempmodel, r.activate);
                    break;
                }
                case SPLITTER: split(s, k, every); break;
                case SETTLER: {
                    const Settler& st = L.settlers[k];
                    double* u = feed_of(k);
                    copy(u, stream(s.ins[0]));
                    u[N] = p[st.q_return];
                    u[N + 1] = p[st.q_waste];
                    double* out = layers_of(k);
                    clarifier_outputs(out, y + st.at, u);
                    if (every || read[static_cast<std::size_t>(s.outs[0])])
                        layer_stream(stream(s.outs[0]), out, 0, out[SETTLER_LEN]);
                    break;
                }
                case PRIMARY: {
                    const Primary& pc = L.primaries[k];
                    double* u = primary_of(k);
                    copy(u, stream(s.ins[0]));
                    double both[2 * N];
                    primaryclarifier_outputs(both, y + pc.at, u, L.par, pc.volume, pc.f_corr, pc.f_X, pc.f_PS);
                    copy(stream(s.outs[0]), both);
                    copy(stream(s.outs[1]), both + N);
                    break;
                }
                case SEPARATOR: {
                    const Separator& sep = L.separators[k];
                    double both[2 * N];
                    separator_outputs(both, stream(s.ins[0]), L.par, sep.capture, sep.solids);
                    copy(stream(s.outs[0]), both);
                    copy(stream(s.outs[1]), both + N);
                    break;
                }
                case DIGESTER: {
                    // The digester between its two conversions: its feed in its own states, its
                    // liquid outflow back in activated-sludge states.
                    const Digester& dg = L.digesters[k];
                    double* feed = digester_feed(k);
                    double* out = digester_out(k);
                    asm2adm_outputs(feed, stream(s.ins[0]), L.interface_par.data());
                    digester_outputs(out, y + dg.at, feed, L.digester_par.data());
                    adm2asm_outputs(stream(s.outs[0]), out, L.par, L.interface_par.data());
                    break;
                }
                case STORAGE: {
                    const Storage& tank = L.storages[k];
                    double* u = storage_of(k);
                    copy(u, stream(s.ins[0]));
                    u[N] = p[static_cast<std::size_t>(tank.outflow)];
                    storagetank_outputs(stream(s.outs[0]), y + tank.at, u, L.par, tank.max_volume, tank.min_volume);
                    break;
                }
            }
        }
    }

    // dy = d y / dt, after evaluate(y, ...).
    void derivatives(const double* y, double* dy) const {
        for (std::size_t k = 0; k < L.reactors.size(); ++k) {
            const Reactor& r = L.reactors[k];
            bioreactor_kernel(dy + r.at, y + r.at, inflow_of(static_cast<int>(k)), L.par, r.volume, r.tempmodel,
                              r.decay);
        }
        for (std::size_t k = 0; k < L.settlers.size(); ++k) {
            const Settler& st = L.settlers[k];
            clarifier_kernel(dy + st.at, y + st.at, feed_of(static_cast<int>(k)), st.settling, st.dim, st.layer,
                             L.par, st.tempmodel, st.decay, st.reactive);
        }
        for (const Lag& lag : L.lags) flowlag_kernel(dy + lag.at, y + lag.at, stream(lag.inlet), lag.time);
        for (std::size_t k = 0; k < L.primaries.size(); ++k) {
            const Primary& pc = L.primaries[k];
            primaryclarifier_kernel(dy + pc.at, y + pc.at, primary_of(static_cast<int>(k)), pc.volume);
        }
        for (std::size_t k = 0; k < L.digesters.size(); ++k) {
            const Digester& dg = L.digesters[k];
            digester_kernel(dy + dg.at, y + dg.at, digester_feed(static_cast<int>(k)), L.digester_par.data(),
                            dg.volume, dg.gas_volume);
        }
        for (std::size_t k = 0; k < L.storages.size(); ++k) {
            const Storage& tank = L.storages[k];
            storagetank_kernel(dy + tank.at, y + tank.at, storage_of(static_cast<int>(k)), tank.max_volume,
                               tank.min_volume);
        }
        for (std::size_t j = 0; j < L.loops.size(); ++j) {
            const Loop& loop = L.loops[j];
            // The sensor: first-order lags in series.
            double previous = loop.stream >= 0 ? streams[static_cast<std::size_t>(loop.stream)] : y[loop.measured];
            const int lags = static_cast<int>(loop.taus.size());
            for (int k = 0; k < lags; ++k) {
                dy[loop.first + k] = (previous - y[loop.first + k]) / loop.taus[k];
                previous = y[loop.first + k];
            }
            // The integral: integral action plus the anti-windup pull towards the applied output; a
            // sampling controller's steps at its instants only, and the held states stay as they are.
            dy[loop.first + lags] = loop.output >= 0 ? 0.0
                                                     : loop.gain * (loop.setpoint - measured[j]) / loop.integral_time +
                                                           (applied[j] - unlimited[j]) / loop.tracking_time;
            if (loop.held >= 0) dy[loop.held] = 0.0;
            if (loop.output >= 0) dy[loop.output] = 0.0;
        }
    }

    // The KLa that holds reactor k's S_O where it is (held-oxygen mode),
    // after evaluate: the oxygen balance is linear in KLa, so it is where
    // the derivative without set-point mode vanishes.
    double holding_kla(const double* y, int k) const {
        const Reactor& r = L.reactors[static_cast<std::size_t>(k)];
        double u[N + 1], dx[N];
        for (int j = 0; j < N; ++j) u[j] = inflow_of(k)[j];
        u[N] = 0.0;
        bioreactor_kernel(dx, y + r.at, u, L.par, r.volume, r.tempmodel, r.decay);
        const double without = dx[sk::S_O];
        u[N] = 1.0;
        bioreactor_kernel(dx, y + r.at, u, L.par, r.volume, r.tempmodel, r.decay);
        const double per_unit = dx[sk::S_O] - without;
        return -without / per_unit;
    }

    // The streams `rows` mixed by the combiner in order into out (one: a
    // copy; none: zeros), after evaluate.
    void combined(double* out, const std::vector<int>& rows) {
        if (rows.empty()) {
            for (int k = 0; k < N; ++k) out[k] = 0.0;
            return;
        }
        copy(out, stream(rows[0]));
        for (std::size_t j = 1; j < rows.size(); ++j) {
            copy(mix, out);
            copy(mix + N, stream(rows[j]));
            combiner_kernel(out, mix);
        }
    }

    // Buffers of the last evaluation.
    std::vector<double> p;           // the settings, as the loops set them
    double* stream(int k) { return streams.data() + static_cast<std::size_t>(k) * N; }
    const double* stream(int k) const { return streams.data() + static_cast<std::size_t>(k) * N; }
    double* inflow_of(int k) { return reactor_u.data() + static_cast<std::size_t>(k) * (N + 1); }
    const double* inflow_of(int k) const { return reactor_u.data() + static_cast<std::size_t>(k) * (N + 1); }
    double* feed_of(int k) { return settler_u.data() + static_cast<std::size_t>(k) * (N + 2); }
    const double* feed_of(int k) const { return settler_u.data() + static_cast<std::size_t>(k) * (N + 2); }
    double* layers_of(int k) { return layers.data() + static_cast<std::size_t>(k) * clarifier::OUTPUT_LEN; }
    const double* layers_of(int k) const {
        return layers.data() + static_cast<std::size_t>(k) * clarifier::OUTPUT_LEN;
    }
    double* primary_of(int k) { return primary_u.data() + static_cast<std::size_t>(k) * N; }
    const double* primary_of(int k) const { return primary_u.data() + static_cast<std::size_t>(k) * N; }
    double* digester_feed(int k) { return digester_u.data() + static_cast<std::size_t>(k) * ADM; }
    const double* digester_feed(int k) const { return digester_u.data() + static_cast<std::size_t>(k) * ADM; }
    double* digester_out(int k) { return digester_y.data() + static_cast<std::size_t>(k) * DIGESTER_OUT; }
    const double* digester_out(int k) const {
        return digester_y.data() + static_cast<std::size_t>(k) * DIGESTER_OUT;
    }
    double* storage_of(int k) { return storage_u.data() + static_cast<std::size_t>(k) * (N + 1); }
    const double* storage_of(int k) const { return storage_u.data() + static_cast<std::size_t>(k) * (N + 1); }

private:
    static void copy(double* to, const double* from) {
        for (int k = 0; k < N; ++k) to[k] = from[k];
    }

    // The stream leaving layer `layer` (0 = top) of a settler's outputs at `flow`.
    static void layer_stream(double* s, const double* out, int layer, double flow) {
        const double* row = out + SLOTS * layer;
        for (int k = 0; k < sk::Q; ++k) s[k] = row[k];
        s[sk::Q] = flow;
        for (int k = sk::TEMP; k < N; ++k) s[k] = row[k - 1];
    }

    // The stream of a settler's bottom layer at `flow`, from its state
    // (slot c of layer i at x[10 c + i]).
    static void bottom(double* s, const double* x, double flow) {
        for (int c = 0; c < sk::Q; ++c) s[c] = x[LAYERS * c + LAYERS - 1];
        s[sk::Q] = flow;
        for (int c = sk::Q; c < SLOTS; ++c) s[c + 1] = x[LAYERS * c + LAYERS - 1];
    }

    // The flow-weighted mean temperature of the streams `sources`, summed in order.
    double mixed_temperature(const std::vector<int>& sources) const {
        const double* first = stream(sources[0]);
        double heat = first[sk::Q] * first[sk::TEMP], flow = first[sk::Q];
        for (std::size_t j = 1; j < sources.size(); ++j) {
            const double* s = stream(sources[j]);
            heat = heat + s[sk::Q] * s[sk::TEMP];
            flow = flow + s[sk::Q];
        }
        return heat / flow;
    }

    // A splitter's outlets: its inflow at each outlet's flow (set, a
    // fraction of the inflow, what the inflow brings above a threshold, or
    // the rest that the others leave, taken off one by one in port order).
    void split(const Step& s, int k, bool every) {
        const Splitter& sp = L.splitters[static_cast<std::size_t>(k)];
        const double* in = stream(s.ins[0]);
        const double inflow = in[sk::Q];
        const std::size_t n = sp.modes.size();
        int rest_at = -1;
        for (std::size_t j = 0; j < n; ++j) {
            double q = 0.0;
            switch (sp.modes[j]) {
                case SET_FLOW: q = p[sp.settings[j]]; break;
                case FRACTION: q = p[sp.settings[j]] * inflow; break;
                case ABOVE: {
                    const double over = inflow - p[sp.settings[j]];
                    q = 0.0 > over ? 0.0 : over;   // NaN passes, as in Python
                    break;
                }
                default: rest_at = static_cast<int>(j);
            }
            flows[j] = q;
        }
        if (rest_at >= 0) {
            double rest = inflow;
            for (std::size_t j = 0; j < n; ++j)
                if (static_cast<int>(j) != rest_at) rest = rest - flows[j];
            flows[static_cast<std::size_t>(rest_at)] = rest;
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (s.outs[j] < 0) continue;   // torn: written before the loop
            if (!every && !read[static_cast<std::size_t>(s.outs[j])]) continue;
            double* out = stream(s.outs[j]);
            copy(out, in);
            out[sk::Q] = flows[j];
        }
    }

    // Each loop's measurement and its unlimited and applied outputs; the
    // applied output goes to its setting. A sampling sensor's measurement is
    // its held value (its noise is in it), a sampling controller's output
    // its held one (taken as its unlimited output too).
    void control(const double* y, const double* noise) {
        for (std::size_t j = 0; j < L.loops.size(); ++j) {
            const Loop& loop = L.loops[j];
            const int lags = static_cast<int>(loop.taus.size());
            const double m = loop.held >= 0 ? y[loop.held]
                                            : (lags ? y[loop.first + lags - 1] : y[loop.measured]) + noise[j];
            double v, u;
            if (loop.output >= 0) {
                v = u = y[loop.output];
            } else {
                const double integral = y[loop.first + lags];
                v = loop.offset + loop.gain * (loop.setpoint - m) + integral;
                // min(max(v, lower), upper) as Python takes it: NaN passes.
                u = loop.lower > v ? loop.lower : v;
                u = loop.upper < u ? loop.upper : u;
            }
            measured[j] = m;
            unlimited[j] = v;
            applied[j] = u;
            p[static_cast<std::size_t>(loop.setting)] = u;
        }
    }

    Layout L;
    int control_len = 0;
    double mix[2 * N] = {};
    double flows[64] = {};           // a splitter's outlet flows (the description allows at most 64 outlets)
    std::vector<double> streams, reactor_u, settler_u, layers, primary_u, digester_u, digester_y, storage_u;
    std::vector<unsigned char> read;
    std::vector<double> measured, unlimited, applied;
};

}  // namespace plant
