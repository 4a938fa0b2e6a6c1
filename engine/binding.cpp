// sludgekit._engine: the plant engine for sludgekit.plant. One object holds
// a plant (engine/plant.hpp), its influent and the solver's view of its
// state; it evaluates the right-hand side, a grouped finite-difference
// Jacobian and the signals an evaluation records, each in one call that
// writes into buffers the caller owns and allocates nothing.
//
// Private: sludgekit.plant builds it from a Plant (sludgekit/plant/_native.py)
// and checks the plant's settings; this module checks what it reads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/influent.hpp"
#include "engine/plant.hpp"
#include "engine/sparse_lu.hpp"
#include "digester/kernel.hpp"
#ifdef SLUDGEKIT_NATIVE_LOOP
#include "engine/cvode_loop.hpp"
#endif

namespace {

// ---------------------------------------------------------------------------
// Reading the description
//
// Reading a description can run Python code: a number's __float__, an
// array-like's buffer hook, the comparison of a colliding key. That code may
// change or empty the description while it is read. So every field is read
// once, into storage the engine owns (checked there: lengths, indices,
// ranges), and every object read from the description is held by a strong
// reference for as long as it is used; sequences are taken as tuples first.

// A strong reference, released when it goes out of scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p(owned) {}   // takes over a new reference (or null)
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p(other.p) { other.p = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p;
            p = other.p;
            other.p = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p); }
    PyObject* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }

private:
    PyObject* p = nullptr;
};

// The data of a 1-D array of float64 ('d') or int64 ('i') items, contiguous
// and aligned: an exact NumPy array is read directly (the solver's buffers
// are), anything else through the buffer protocol. The data of an exact
// array is not held: it is valid until Python code runs.
struct View {
    Py_buffer buffer{};
    bool held = false;
    void* data = nullptr;
    Py_ssize_t count = 0;
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held) PyBuffer_Release(&buffer);
    }
    bool get(PyObject* obj, const char* what, bool writable, char kind) {
        if (PyArray_CheckExact(obj)) {
            auto* a = reinterpret_cast<PyArrayObject*>(obj);
            const int type = PyArray_TYPE(a);
            const bool typed = kind == 'd' ? type == NPY_DOUBLE : (type == NPY_INT64 || type == NPY_LONGLONG);
            if (typed && PyArray_NDIM(a) <= 1 && PyArray_ISCARRAY_RO(a) && PyArray_ISNOTSWAPPED(a) &&
                (!writable || PyArray_ISWRITEABLE(a))) {
                data = PyArray_DATA(a);
                count = PyArray_SIZE(a);
                return true;
            }
        }
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &buffer, flags) < 0) return false;
        held = true;
        const char* f = buffer.format ? buffer.format : "B";
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        const bool ok = buffer.itemsize == 8 && f[0] != '\0' && f[1] == '\0' &&
                        (kind == 'd' ? f[0] == 'd' : (f[0] == 'l' || f[0] == 'q'));
        if (!ok || buffer.ndim > 1 || buffer.len % 8 != 0) {
            PyErr_Format(PyExc_TypeError, "%s must be a 1-D %s array", what, kind == 'd' ? "float64" : "int64");
            return false;
        }
        if (reinterpret_cast<std::uintptr_t>(buffer.buf) % alignof(double) != 0) {
            PyErr_Format(PyExc_TypeError, "%s must be an aligned array", what);
            return false;
        }
        data = buffer.buf;
        count = buffer.len / 8;
        return true;
    }
    Py_ssize_t size() const { return count; }
    double* doubles() const { return static_cast<double*>(data); }
    long long* ints() const { return static_cast<long long*>(data); }
};

// dict[key], a new reference, or null with the exception set: a KeyError,
// or the error of the lookup itself (a key whose comparison raises).
Ref lookup(PyObject* dict, const char* key) {
    Ref name(PyUnicode_FromString(key));
    if (!name) return Ref();
    PyObject* value = PyDict_GetItemWithError(dict, name.get());
    return Ref(Py_XNewRef(value));
}

Ref item(PyObject* dict, const char* key) {
    Ref value = lookup(dict, key);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "the plant description has no %s", key);
    return value;
}

bool number(PyObject* dict, const char* key, double& out) {
    Ref value = item(dict, key);
    if (!value) return false;
    out = PyFloat_AsDouble(value.get());
    return !(out == -1.0 && PyErr_Occurred());
}

bool integer(PyObject* dict, const char* key, long long& out) {
    Ref value = item(dict, key);
    if (!value) return false;
    out = PyLong_AsLongLong(value.get());
    return !(out == -1 && PyErr_Occurred());
}

// A number that must be finite, and positive where `positive` is set.
bool finite(PyObject* dict, const char* key, double& out, bool positive = false) {
    if (!number(dict, key, out)) return false;
    if (!std::isfinite(out) || (positive && !(out > 0.0))) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite%s number", key, positive ? " positive" : "");
        return false;
    }
    return true;
}

// The most values an array of the description may hold: far beyond any
// plant, and small enough that every count and index fits an int.
constexpr Py_ssize_t MOST = 1 << 24;

bool doubles(PyObject* dict, const char* key, std::vector<double>& out, Py_ssize_t length = -1) {
    Ref value = item(dict, key);
    View view;
    if (!value || !view.get(value.get(), key, false, 'd')) return false;
    if (length >= 0 && view.size() != length) {
        PyErr_Format(PyExc_ValueError, "%s must hold %zd values, not %zd", key, length, view.size());
        return false;
    }
    if (view.size() > MOST) {
        PyErr_Format(PyExc_ValueError, "%s holds too many values (%zd)", key, view.size());
        return false;
    }
    out.assign(view.doubles(), view.doubles() + view.size());
    return true;
}

bool fixed(PyObject* dict, const char* key, double* out, Py_ssize_t length) {
    std::vector<double> values;
    if (!doubles(dict, key, values, length)) return false;
    std::memcpy(out, values.data(), sizeof(double) * static_cast<std::size_t>(length));
    return true;
}

bool indices(PyObject* dict, const char* key, std::vector<long long>& out, long long bound) {
    Ref value = item(dict, key);
    View view;
    if (!value || !view.get(value.get(), key, false, 'i')) return false;
    if (view.size() > MOST) {
        PyErr_Format(PyExc_ValueError, "%s holds too many values (%zd)", key, view.size());
        return false;
    }
    out.assign(view.ints(), view.ints() + view.size());
    for (long long i : out) {
        if (i < 0 || i >= bound) {
            PyErr_Format(PyExc_ValueError, "%s holds an index out of range: %lld", key, i);
            return false;
        }
    }
    return true;
}

// dict[key] as a tuple (a snapshot that Python code cannot change), or null.
Ref items(PyObject* dict, const char* key) {
    Ref value = item(dict, key);
    if (!value) return Ref();
    Ref tuple(PySequence_Tuple(value.get()));
    if (!tuple && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a sequence", key);
    }
    return tuple;
}

// A dict of the description, held.
Ref table(PyObject* dict, const char* key) {
    Ref value = item(dict, key);
    if (value && !PyDict_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "%s must be a dict", key);
        return Ref();
    }
    return value;
}

// Whole numbers of an int64 array, each from lo to hi - 1.
bool ints(PyObject* dict, const char* key, std::vector<int>& out, long long lo, long long hi,
          Py_ssize_t length = -1) {
    std::vector<long long> raw;
    Ref value = item(dict, key);
    View view;
    if (!value || !view.get(value.get(), key, false, 'i')) return false;
    if (view.size() > MOST || (length >= 0 && view.size() != length)) {
        PyErr_Format(PyExc_ValueError, "%s holds %zd values", key, view.size());
        return false;
    }
    out.clear();
    for (Py_ssize_t k = 0; k < view.size(); ++k) {
        const long long i = view.ints()[k];
        if (i < lo || i >= hi) {
            PyErr_Format(PyExc_ValueError, "%s holds a value out of range: %lld", key, i);
            return false;
        }
        out.push_back(static_cast<int>(i));
    }
    return true;
}

bool read_loop(PyObject* d, plant::Loop& loop, int size, int stream_values, int settings) {
    long long measured, stream, first, setting, held, output;
    std::vector<double> taus;
    if (!PyDict_Check(d)) {
        PyErr_SetString(PyExc_TypeError, "a loop is described by a dict");
        return false;
    }
    if (!integer(d, "measured", measured) || !integer(d, "stream", stream) || !integer(d, "first", first) ||
        !integer(d, "setting", setting) || !doubles(d, "taus", taus) || !number(d, "setpoint", loop.setpoint) ||
        !number(d, "gain", loop.gain) || !number(d, "integral_time", loop.integral_time) ||
        !number(d, "tracking_time", loop.tracking_time) || !number(d, "offset", loop.offset) ||
        !number(d, "lower", loop.lower) || !number(d, "upper", loop.upper) || !integer(d, "held", held) ||
        !integer(d, "output", output))
        return false;
    // held, output: whether the sensor and the controller sample (their states follow the integral).
    if ((held != 0 && held != 1) || (output != 0 && output != 1)) {
        PyErr_SetString(PyExc_ValueError, "a loop's held and output must be 0 or 1");
        return false;
    }
    // At most MOST + 3: no overflow below.
    const long long own = static_cast<long long>(taus.size()) + 1 + held + output;
    const bool on_state = measured >= 0 && measured < size && stream == -1;
    const bool on_stream = measured == -1 && stream >= 0 && stream < stream_values && !taus.empty();
    if (!(on_state || on_stream) || first < 0 || first > size - own || setting < 0 || setting >= settings) {
        PyErr_SetString(PyExc_ValueError, "a loop's states, measurement or actuator lie outside the plant");
        return false;
    }
    loop.measured = static_cast<int>(measured);
    loop.stream = static_cast<int>(stream);
    loop.first = static_cast<int>(first);
    loop.setting = static_cast<int>(setting);
    loop.taus = taus;
    const int integral = loop.first + static_cast<int>(taus.size());
    loop.held = held ? integral + 1 : -1;
    loop.output = output ? integral + 1 + static_cast<int>(held) : -1;
    return true;
}

// A unit's states: `count` values from each offset in `at`, within the units' states.
bool within(const std::vector<int>& at, int count, int size, const char* kind) {
    for (int a : at) {
        if (a > size - count) {
            PyErr_Format(PyExc_ValueError, "a %s's states lie outside the plant", kind);
            return false;
        }
    }
    return true;
}

// The steps of an evaluation: op, unit, setting, then the count and the
// indices of its inlet streams, of its outlet streams and of a tear's
// temperature sources. Each is checked against the op's units and the
// streams, so that no step reads or writes outside a buffer.
bool read_steps(PyObject* d, plant::Layout& L, int influents) {
    std::vector<int> flat;
    const long long most = static_cast<long long>(MOST);
    if (!ints(d, "steps", flat, -1, most)) return false;
    const int S = L.streams, P = static_cast<int>(L.settings.size());
    std::size_t at = 0;
    auto next = [&](int& out) {
        if (at >= flat.size()) return false;
        out = flat[at++];
        return true;
    };
    auto list = [&](std::vector<int>& out, int lo) {
        int count = 0;
        if (!next(count) || count < 0 || static_cast<std::size_t>(count) > flat.size() - at) return false;
        out.clear();
        for (int k = 0; k < count; ++k) {
            const int i = flat[at++];
            if (i < lo || i >= S) return false;
            out.push_back(i);
        }
        return true;
    };
    while (at < flat.size()) {
        plant::Step s;
        bool ok = next(s.op) && next(s.unit) && next(s.setting) && list(s.ins, 0) &&
                  list(s.outs, s.op == plant::SPLITTER ? -1 : 0) && list(s.sources, 0) && s.op >= 0 &&
                  s.op < plant::OPS && s.unit >= 0;
        if (ok) {
            const std::size_t ins = s.ins.size(), outs = s.outs.size();
            const auto unit = static_cast<std::size_t>(s.unit);
            switch (s.op) {
                case plant::INFLUENT: ok = s.unit < influents && ins == 0 && outs == 1; break;
                case plant::LAG: ok = unit < L.lags.size() && ins == 0 && outs == 1; break;
                case plant::UNDERFLOW: ok = unit < L.settlers.size() && ins == 0 && outs == 2; break;
                case plant::TEAR:
                    ok = unit < L.reactors.size() && ins == 0 && outs == 1 && s.setting >= 0 && s.setting < P;
                    break;
                case plant::MIXER: ok = ins >= 1 && outs == 1; break;
                case plant::DOSE: ok = unit < L.doses.size() && ins == 1 && outs == 1; break;
                case plant::REACTOR: ok = unit < L.reactors.size() && ins == 1 && outs == 1; break;
                case plant::SPLITTER: ok = unit < L.splitters.size() && ins == 1 && outs == L.splitters[unit].modes.size(); break;
                case plant::SETTLER: ok = unit < L.settlers.size() && ins == 1 && outs == 1; break;
                case plant::PRIMARY: ok = unit < L.primaries.size() && ins == 1 && outs == 2; break;
                case plant::SEPARATOR: ok = unit < L.separators.size() && ins == 1 && outs == 2; break;
                case plant::DIGESTER: ok = unit < L.digesters.size() && ins == 1 && outs == 1; break;
                case plant::STORAGE: ok = unit < L.storages.size() && ins == 1 && outs == 1; break;
            }
            ok = ok && (s.op == plant::TEAR || s.sources.empty());
        }
        if (!ok) {
            PyErr_SetString(PyExc_ValueError, "malformed evaluation steps");
            return false;
        }
        L.steps.push_back(std::move(s));
    }
    return true;
}

// The sludge line: primary clarifiers, separators (thickening, dewatering),
// digesters and storage tanks, with the digesters' and the conversions'
// parameter vectors.
bool read_sludge_line(PyObject* d, plant::Layout& L, int P, int S) {
    Ref pc = table(d, "primaries"), sep = pc ? table(d, "separators") : Ref(),
        dg = sep ? table(d, "digesters") : Ref(), tank = dg ? table(d, "storages") : Ref();
    if (!tank) return false;
    if (!doubles(d, "digester_par", L.digester_par, adm1::PAR_LEN) ||
        !doubles(d, "interface_par", L.interface_par, asm2adm::IPAR_LEN))
        return false;
    {
        std::vector<int> at;
        std::vector<double> volume, f_corr, f_X, f_PS;
        if (!ints(pc.get(), "at", at, 0, L.size + 1)) return false;
        const auto n = static_cast<Py_ssize_t>(at.size());
        if (!doubles(pc.get(), "volume", volume, n) || !doubles(pc.get(), "f_corr", f_corr, n) ||
            !doubles(pc.get(), "f_X", f_X, n) || !doubles(pc.get(), "f_PS", f_PS, n) ||
            !within(at, plant::N, L.size, "primary clarifier"))
            return false;
        for (Py_ssize_t k = 0; k < n; ++k) L.primaries.push_back({at[k], volume[k], f_corr[k], f_X[k], f_PS[k]});
    }
    {
        std::vector<double> capture, solids;
        if (!doubles(sep.get(), "capture", capture)) return false;
        if (!doubles(sep.get(), "solids", solids, static_cast<Py_ssize_t>(capture.size()))) return false;
        for (std::size_t k = 0; k < capture.size(); ++k) L.separators.push_back({capture[k], solids[k]});
    }
    {
        std::vector<int> at, inlet, outlet;
        std::vector<double> volume, gas_volume;
        if (!ints(dg.get(), "at", at, 0, L.size + 1)) return false;
        const auto n = static_cast<Py_ssize_t>(at.size());
        if (!ints(dg.get(), "inlet", inlet, 0, S, n) || !ints(dg.get(), "outlet", outlet, 0, S, n) ||
            !doubles(dg.get(), "volume", volume, n) || !doubles(dg.get(), "gas_volume", gas_volume, n) ||
            !within(at, plant::DIGESTER_LEN, L.size, "digester"))
            return false;
        for (Py_ssize_t k = 0; k < n; ++k)
            L.digesters.push_back({at[k], volume[k], gas_volume[k], inlet[k], outlet[k]});
    }
    {
        std::vector<int> at, outflow;
        std::vector<double> max_volume, min_volume;
        if (!ints(tank.get(), "at", at, 0, L.size + 1)) return false;
        const auto n = static_cast<Py_ssize_t>(at.size());
        if (!ints(tank.get(), "outflow", outflow, 0, P, n) || !doubles(tank.get(), "max_volume", max_volume, n) ||
            !doubles(tank.get(), "min_volume", min_volume, n) || !within(at, plant::N, L.size, "storage tank"))
            return false;
        for (Py_ssize_t k = 0; k < n; ++k) L.storages.push_back({at[k], max_volume[k], min_volume[k], outflow[k]});
    }
    return true;
}

// The wiring but for the loops, the streams' count and the settings, read
// before it (they size what the loops are checked against) and passed in,
// never read again.
bool read_layout(PyObject* d, plant::Layout& L, int size, long long streams, const std::vector<double>& settings,
                 std::vector<plant::Loop>& loops, int influents) {
    long long units_size;
    L.settings = settings;
    if (!fixed(d, "par", L.par, sk::PAR1_LEN) || !number(d, "oxygen_saturation", L.oxygen_saturation) ||
        !integer(d, "units_size", units_size))
        return false;
    if (units_size < 0 || units_size > size || streams < 0 || streams > MOST) {
        PyErr_SetString(PyExc_ValueError, "the units' states or the streams do not fit the plant");
        return false;
    }
    L.size = static_cast<int>(units_size);
    L.streams = static_cast<int>(streams);
    const int P = static_cast<int>(L.settings.size()), S = L.streams;

    Ref r = table(d, "reactors"), st = r ? table(d, "settlers") : Ref(), lg = st ? table(d, "lags") : Ref(),
        ds = lg ? table(d, "doses") : Ref(), sp = ds ? table(d, "splitters") : Ref();
    if (!sp) return false;
    {   // Reactors.
        std::vector<int> at, kla, outlet;
        std::vector<double> volume, tempmodel, activate, decay, held;
        if (!ints(r.get(), "at", at, 0, L.size + 1)) return false;
        const auto n = static_cast<Py_ssize_t>(at.size());
        if (!ints(r.get(), "kla", kla, 0, P, n) || !ints(r.get(), "outlet", outlet, 0, S, n) ||
            !doubles(r.get(), "volume", volume, n) || !doubles(r.get(), "tempmodel", tempmodel, n) ||
            !doubles(r.get(), "activate", activate, n) || !doubles(r.get(), "decay", decay, n) ||
            !doubles(r.get(), "held", held, n) || !within(at, plant::N, L.size, "reactor"))
            return false;
        for (Py_ssize_t k = 0; k < n; ++k) {
            plant::Reactor x;
            x.at = at[k], x.kla = kla[k], x.outlet = outlet[k];
            x.volume = volume[k], x.tempmodel = tempmodel[k], x.activate = activate[k], x.decay = decay[k];
            x.held = held[k] != 0.0;
            L.reactors.push_back(x);
        }
    }
    {   // Settlers.
        std::vector<int> at, q_return, q_waste;
        std::vector<double> settling, dim, layer, tempmodel, decay, reactive;
        if (!ints(st.get(), "at", at, 0, L.size + 1)) return false;
        const auto n = static_cast<Py_ssize_t>(at.size());
        if (!ints(st.get(), "q_return", q_return, 0, P, n) || !ints(st.get(), "q_waste", q_waste, 0, P, n) ||
            !doubles(st.get(), "settling", settling, 6 * n) || !doubles(st.get(), "dim", dim, 2 * n) ||
            !doubles(st.get(), "layer", layer, 2 * n) || !doubles(st.get(), "tempmodel", tempmodel, n) ||
            !doubles(st.get(), "decay", decay, n) || !doubles(st.get(), "reactive", reactive, n) ||
            !within(at, plant::SETTLER_LEN, L.size, "settler"))
            return false;
        for (Py_ssize_t k = 0; k < n; ++k) {
            plant::Settler x;
            x.at = at[k], x.q_return = q_return[k], x.q_waste = q_waste[k];
            for (int j = 0; j < 6; ++j) x.settling[j] = settling[6 * k + j];
            for (int j = 0; j < 2; ++j) x.dim[j] = dim[2 * k + j], x.layer[j] = layer[2 * k + j];
            x.tempmodel = tempmodel[k], x.decay = decay[k], x.reactive = reactive[k];
            if (!clarifier::valid_feed_layer(x.layer[0])) {
                PyErr_SetString(PyExc_ValueError, "a settler's feed layer must be from 1 to 10");
                return false;
            }
            L.settlers.push_back(x);
        }
    }
    {   // Flow lags.
        std::vector<int> at, inlet;
        std::vector<double> time;
        if (!ints(lg.get(), "at", at, 0, L.size + 1)) return false;
        const auto n = static_cast<Py_ssize_t>(at.size());
        if (!ints(lg.get(), "inlet", inlet, 0, S, n) || !doubles(lg.get(), "time", time, n) ||
            !within(at, plant::N, L.size, "flow lag"))
            return false;
        for (Py_ssize_t k = 0; k < n; ++k) L.lags.push_back({at[k], time[k], inlet[k]});
    }
    {   // Dose points.
        std::vector<int> flow;
        std::vector<double> carbon;
        if (!ints(ds.get(), "flow", flow, 0, P)) return false;
        if (!doubles(ds.get(), "carbon", carbon, static_cast<Py_ssize_t>(flow.size()))) return false;
        for (std::size_t k = 0; k < flow.size(); ++k) L.doses.push_back({carbon[k], flow[k]});
    }
    {   // Splitters: each one's outlet count, then every outlet's mode and setting.
        std::vector<int> outlets, modes, settings;
        if (!ints(sp.get(), "outlets", outlets, 1, 65) || !ints(sp.get(), "modes", modes, 0, plant::MODES) ||
            !ints(sp.get(), "settings", settings, 0, P > 0 ? P : 1, static_cast<Py_ssize_t>(modes.size())))
            return false;
        std::size_t at = 0;
        for (int count : outlets) {
            if (at + static_cast<std::size_t>(count) > modes.size()) break;
            plant::Splitter x;
            x.modes.assign(modes.begin() + static_cast<std::ptrdiff_t>(at), modes.begin() + static_cast<std::ptrdiff_t>(at + count));
            x.settings.assign(settings.begin() + static_cast<std::ptrdiff_t>(at), settings.begin() + static_cast<std::ptrdiff_t>(at + count));
            for (std::size_t j = 0; j < x.modes.size(); ++j)
                if (x.modes[j] != plant::REST && x.settings[j] >= P) at = modes.size() + 1;   // malformed
            at += static_cast<std::size_t>(count);
            L.splitters.push_back(std::move(x));
        }
        if (at != modes.size()) {
            PyErr_SetString(PyExc_ValueError, "malformed splitters");
            return false;
        }
    }
    if (!read_sludge_line(d, L, P, S)) return false;
    if (!ints(d, "influent_source", L.influent_source, 0, influents) || !ints(d, "effluents", L.effluents, 0, S) ||
        !ints(d, "wastes", L.wastes, 0, S) || !ints(d, "pumped", L.pumped, 0, S) ||
        !read_steps(d, L, static_cast<int>(L.influent_source.size())))
        return false;
    L.loops = loops;
    return true;
}

// Pulses as (start, rise, top, end, fall), five values each.
std::vector<influent::Pulse> pulses(const std::vector<double>& shape) {
    std::vector<influent::Pulse> out;
    for (std::size_t i = 0; i + 5 <= shape.size(); i += 5)
        out.push_back({shape[i], shape[i + 1], shape[i + 2], shape[i + 3], shape[i + 4]});
    return out;
}

// The seasonal influent: the weather's dry weather, a yearly temperature and
// infiltration wave, and its events in time order.
bool read_seasonal(PyObject* d, influent::Source& s) {
    using influent::N;
    s.kind = influent::Source::SEASONAL;
    std::vector<double> events, flushes;
    if (!fixed(d, "loads", s.loads, N) || !fixed(d, "rest", s.rest, N) || !number(d, "flow0", s.flow0) ||
        !doubles(d, "cubics", s.cubics) || !finite(d, "period", s.period, true) ||
        !finite(d, "scale", s.scale, true) || !number(d, "cooling", s.cooling) ||
        !fixed(d, "flushed", s.flushed, sk::TSS + 1) || !number(d, "temp_mean", s.temp_mean) ||
        !number(d, "temp_amplitude", s.temp_amplitude) || !number(d, "coldest", s.coldest) ||
        !number(d, "omega", s.omega) || !number(d, "infiltration", s.infiltration) ||
        !number(d, "wettest", s.wettest) || !doubles(d, "events", events) || !doubles(d, "peaks", s.peaks) ||
        !doubles(d, "flushes", flushes) || !doubles(d, "shares", s.shares))
        return false;
    s.intervals = static_cast<int>(s.cubics.size() / 8);
    const std::size_t n = s.peaks.size();
    if (s.intervals < 1 || s.cubics.size() % 8 || events.size() != 5 * n || flushes.size() != 5 * n ||
        s.shares.size() != n) {
        PyErr_SetString(PyExc_ValueError, "malformed seasonal influent");
        return false;
    }
    s.events = pulses(events);
    s.flushes = pulses(flushes);
    // The events are found by their starts, which must be in time order.
    for (std::size_t i = 0; i < n; ++i) {
        const double start = s.events[i].start;
        if (!std::isfinite(start) || (i && !(start >= s.starts.back()))) {
            PyErr_SetString(PyExc_ValueError, "a seasonal influent's events must start at finite times, in order");
            return false;
        }
        s.starts.push_back(start);
    }
    return true;
}

bool read_influent(PyObject* d, influent::Source& s) {
    std::string k;
    {
        Ref kind = item(d, "kind");
        if (!kind) return false;
        const char* name = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
        if (!name) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "influent kind must be a string");
            return false;
        }
        k = name;
    }
    using influent::N;
    if (k == "constant") {
        s.kind = influent::Source::CONSTANT;
        return fixed(d, "stream", s.base, N);
    }
    if (k == "diurnal") {
        s.kind = influent::Source::DIURNAL;
        return fixed(d, "stream", s.base, N) && fixed(d, "daily", s.daily, N);
    }
    if (k == "seasonal") return read_seasonal(d, s);
    if (k == "weather") {
        s.kind = influent::Source::WEATHER;
        std::vector<double> shape, flush;
        if (!fixed(d, "loads", s.loads, N) || !fixed(d, "rest", s.rest, N) || !number(d, "flow0", s.flow0) ||
            !doubles(d, "cubics", s.cubics) || !finite(d, "period", s.period, true) ||
            !finite(d, "scale", s.scale, true) || !doubles(d, "pulses", shape) ||
            !number(d, "extra_flow", s.extra_flow) || !number(d, "cooling", s.cooling) ||
            !doubles(d, "flush", flush) || !fixed(d, "flushed", s.flushed, sk::TSS + 1))
            return false;
        s.intervals = static_cast<int>(s.cubics.size() / 8);
        if (s.intervals < 1 || s.cubics.size() % 8 || shape.size() % 5 || (flush.size() != 0 && flush.size() != 5)) {
            PyErr_SetString(PyExc_ValueError, "malformed weather influent");
            return false;
        }
        // Pulses as (start, rise, top, end, fall).
        for (std::size_t i = 0; i < shape.size(); i += 5)
            s.rains.push_back({shape[i], shape[i + 1], shape[i + 2], shape[i + 3], shape[i + 4]});
        s.has_flush = !flush.empty();
        if (s.has_flush) s.flush = {flush[0], flush[1], flush[2], flush[3], flush[4]};
        return true;
    }
    if (k == "table_linear" || k == "table_previous") {
        s.kind = k == "table_linear" ? influent::Source::TABLE_LINEAR : influent::Source::TABLE_PREVIOUS;
        if (!doubles(d, "times", s.times) || !doubles(d, "rows", s.rows)) return false;
        if (s.times.empty() || s.rows.size() != s.times.size() * N) {
            PyErr_SetString(PyExc_ValueError, "an influent table needs rows of 21 values, one per time");
            return false;
        }
        for (std::size_t i = 0; i < s.times.size(); ++i) {
            if (!std::isfinite(s.times[i]) || (i && !(s.times[i] > s.times[i - 1]))) {
                PyErr_SetString(PyExc_ValueError, "an influent table's times must be finite and increase");
                return false;
            }
        }
        return true;
    }
    PyErr_Format(PyExc_ValueError, "unknown influent kind '%s'", k.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// The engine object

struct Group {
    std::vector<long long> columns, entries;
};

using Clock = std::chrono::steady_clock;

// Everything an engine holds besides its Python references, made whole by
// the constructor and owned by the engine object.
struct Core {
    explicit Core(const plant::Layout& layout) : plant(layout) {}
    plant::Plant plant;
    // Per influent source: a built-in one, or null where it is a Python callable.
    std::vector<std::unique_ptr<influent::Source>> sources;
    std::vector<double> full;                   // the whole plant state; the solver's evolving part is scattered into it
    std::vector<double> dy;
    std::vector<long long> evolving;
    // The Jacobian: column groups of the evolving states, each entry's row
    // and column, the step floors, and buffers for the moved states.
    std::vector<Group> groups;
    std::vector<long long> entry_rows, entry_columns;
    std::vector<double> floor, moved, step, moved_rhs;
    // Time-dependent inputs at the last time asked.
    double time = 0.0;
    bool timed = false;
    std::vector<double> inflows;                // each source's stream, one after another
    std::vector<double> noise_values;
    long long evaluations = 0;
    // The time of the last rhs or Jacobian call: how far the solver got.
    double day = 0.0;
    // The deadline of the run (steady clock), when it has one; the calls
    // since the deadline and Ctrl-C were last looked at.
    bool limited = false;
    Clock::time_point deadline{};
    unsigned calls = 0;
    // Set while a call runs: a call made from inside another (by the
    // influent, a noise callable or a buffer hook) is refused.
    bool busy = false;
};

struct EngineObject {
    PyObject_HEAD
    Core* core;                  // null until set up
    PyObject* influent;          // a tuple with one callable (or None: built in) per influent source
    PyObject* noise;             // a tuple with one callable or None per loop
    PyObject* weakrefs;
};

// The module's state: the exception a call past the engine's deadline raises.
struct ModuleState {
    PyObject* deadline_error;
};

void engine_dealloc(PyObject* self) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    PyObject_GC_UnTrack(self);
    if (e->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(e->influent);
    Py_CLEAR(e->noise);
    delete e->core;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int engine_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(e->influent);
    Py_VISIT(e->noise);
    return 0;
}

int engine_clear(PyObject* self) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    Py_CLEAR(e->influent);
    Py_CLEAR(e->noise);
    return 0;
}

PyObject* engine_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* e = reinterpret_cast<EngineObject*>(type->tp_alloc(type, 0));
    if (!e) return nullptr;
    e->influent = PyTuple_New(0);
    e->noise = PyTuple_New(0);
    if (!e->influent || !e->noise) {
        Py_DECREF(e);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(e);
}

// The Jacobian's column groups and entries, when the description has them.
bool read_groups(PyObject* d, Core& c) {
    Ref groups = lookup(d, "groups");
    if (!groups) return !PyErr_Occurred();
    if (groups.get() == Py_None) return true;
    const long long n = static_cast<long long>(c.evolving.size());
    long long nnz = 0;
    Ref seq(PySequence_Tuple(groups.get()));
    if (!seq) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "groups must be a sequence");
        }
        return false;
    }
    if (!integer(d, "nnz", nnz)) return false;
    bool ok = nnz >= 0 && nnz <= MOST;
    for (Py_ssize_t g = 0; ok && g < PyTuple_GET_SIZE(seq.get()); ++g) {
        PyObject* gd = PyTuple_GET_ITEM(seq.get(), g);   // held by the tuple
        Group group;
        ok = PyDict_Check(gd) && indices(gd, "columns", group.columns, n) && indices(gd, "entries", group.entries, nnz);
        if (ok) c.groups.push_back(std::move(group));
    }
    ok = ok && indices(d, "entry_rows", c.entry_rows, n) && indices(d, "entry_columns", c.entry_columns, n) &&
         doubles(d, "floor", c.floor, n);
    if (ok && (static_cast<long long>(c.entry_rows.size()) != nnz ||
               static_cast<long long>(c.entry_columns.size()) != nnz)) {
        PyErr_SetString(PyExc_ValueError, "entry_rows and entry_columns need one value per entry");
        ok = false;
    }
    if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "malformed Jacobian groups");
    return ok;
}

// Engine(description): see sludgekit/plant/_native.py for the keys.
int engine_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    PyObject* d;
    if (e->core) {
        PyErr_SetString(PyExc_RuntimeError, "an engine is set up once");
        return -1;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Engine takes one description dict");
        return -1;
    }
    if (!PyArg_ParseTuple(args, "O!:Engine", &PyDict_Type, &d)) return -1;
    Ref description(Py_NewRef(d));

    // The state, read once: the plant it sizes is the one every loop and
    // index is checked against.
    std::vector<double> state;
    if (!doubles(d, "state", state)) return -1;
    const int size = static_cast<int>(state.size());   // at most MOST
    long long streams = 0;
    if (!integer(d, "streams", streams)) return -1;
    std::vector<double> settings;
    if (!doubles(d, "settings", settings)) return -1;
    if (streams < 0 || streams > MOST) {
        PyErr_SetString(PyExc_ValueError, "streams must be a count of streams");
        return -1;
    }

    Ref loop_list = items(d, "loops");
    if (!loop_list) return -1;
    std::vector<plant::Loop> loops(static_cast<std::size_t>(PyTuple_GET_SIZE(loop_list.get())));
    for (std::size_t j = 0; j < loops.size(); ++j) {
        PyObject* loop = PyTuple_GET_ITEM(loop_list.get(), static_cast<Py_ssize_t>(j));   // held by the tuple
        if (!read_loop(loop, loops[j], size, static_cast<int>(streams) * plant::N, static_cast<int>(settings.size())))
            return -1;
    }

    // The influents: each a built-in one described as data, or a callable.
    Ref sources = items(d, "influents");
    if (!sources) return -1;
    const Py_ssize_t count = PyTuple_GET_SIZE(sources.get());
    Ref callables(PyTuple_New(count));
    if (!callables) return -1;
    std::vector<std::unique_ptr<influent::Source>> builtin(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* inf = PyTuple_GET_ITEM(sources.get(), k);   // held by the tuple
        if (PyDict_Check(inf)) {
            builtin[static_cast<std::size_t>(k)] = std::make_unique<influent::Source>();
            if (!read_influent(inf, *builtin[static_cast<std::size_t>(k)])) return -1;
            PyTuple_SET_ITEM(callables.get(), k, Py_NewRef(Py_None));
        } else if (PyCallable_Check(inf)) {
            PyTuple_SET_ITEM(callables.get(), k, Py_NewRef(inf));
        } else {
            PyErr_SetString(PyExc_TypeError, "an influent must be a description dict or a callable");
            return -1;
        }
    }

    plant::Layout layout;
    if (!read_layout(d, layout, size, streams, settings, loops, static_cast<int>(count))) return -1;
    auto core = std::make_unique<Core>(layout);
    if (core->plant.size() != size) {
        PyErr_Format(PyExc_ValueError, "the state holds %d values; the plant has %d", size, core->plant.size());
        return -1;
    }
    core->sources = std::move(builtin);
    core->inflows.assign(static_cast<std::size_t>(count) * plant::N, 0.0);
    if (!indices(d, "evolving", core->evolving, size) || !read_groups(d, *core)) return -1;
    Ref noise = items(d, "noise");
    if (!noise) return -1;
    if (PyTuple_GET_SIZE(noise.get()) != static_cast<Py_ssize_t>(loops.size())) {
        PyErr_SetString(PyExc_ValueError, "noise needs one entry per loop");
        return -1;
    }
    if (e->core) {   // set up meanwhile, by Python code that ran while the description was read
        PyErr_SetString(PyExc_RuntimeError, "an engine is set up once");
        return -1;
    }

    const std::size_t n = core->evolving.size();
    core->full = state;
    core->dy.assign(state.size(), 0.0);
    core->moved.assign(n, 0.0);
    core->step.assign(n, 0.0);
    core->moved_rhs.assign(n, 0.0);
    core->noise_values.assign(loops.size(), 0.0);
    Py_SETREF(e->influent, Py_NewRef(callables.get()));
    Py_SETREF(e->noise, Py_NewRef(noise.get()));
    e->core = core.release();
    return 0;
}

bool ready(EngineObject* e) {
    // An engine that the garbage collector cleared (in a cycle with its
    // influent) has no influent or noise left to call.
    const bool set_up = e->core != nullptr && e->influent != nullptr && e->noise != nullptr;
    if (!set_up) PyErr_SetString(PyExc_RuntimeError, "the engine is not set up");
    return set_up;
}

const char* const COMPONENT_NAMES[plant::N] = {"S_I",  "S_S",  "X_I",   "X_S", "X_BH", "X_BA", "X_P",
                                               "S_O",  "S_NO", "S_NH",  "S_ND", "X_ND", "S_ALK", "TSS",
                                               "Q",    "TEMP", "D1",    "D2",  "D3",   "D4",   "D5"};

// A day as Python's f"{t:g}" writes it (PyErr_Format has no float conversions).
std::string day_text(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", t);
    return text;
}

// The stream s that the influent returned at t, into out: anything NumPy
// converts to 21 float64 values without an unsafe cast (any sequence, any
// strides, dtype or byte order), or an error that names the influent.
bool influent_stream(PyObject* s, double t, double* out) {
    using plant::N;
    auto* a = reinterpret_cast<PyArrayObject*>(s);
    if (PyArray_CheckExact(s) && PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == 1 &&
        PyArray_DIM(a, 0) == N) {
        // The common case: float64 values, at whatever strides (a column of a 2-D array).
        const char* p = static_cast<const char*>(PyArray_DATA(a));
        const npy_intp stride = PyArray_STRIDE(a, 0);
        for (int k = 0; k < N; ++k) std::memcpy(out + k, p + k * stride, sizeof(double));
    } else {
        Ref given(PyArray_FromAny(s, nullptr, 0, 0, 0, nullptr));
        if (!given) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyObject *type, *value, *traceback;
                PyErr_Fetch(&type, &value, &traceback);
                Ref why(value ? PyObject_Str(value) : PyUnicode_FromString(""));
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(traceback);
                if (!why) return false;
                PyErr_Format(PyExc_TypeError, "the influent returned a %s at day %s, not 21 numbers: %U",
                             Py_TYPE(s)->tp_name, day_text(t).c_str(), why.get());
            }
            return false;
        }
        auto* g = reinterpret_cast<PyArrayObject*>(given.get());
        PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
        const bool numbers = PyArray_CanCastTypeTo(PyArray_DESCR(g), float64, NPY_SAFE_CASTING);
        if (!numbers) {
            Py_DECREF(float64);
            PyErr_Format(PyExc_TypeError, "the influent returned values of type %S at day %s, not numbers",
                         reinterpret_cast<PyObject*>(PyArray_DESCR(g)), day_text(t).c_str());
            return false;
        }
        if (PyArray_NDIM(g) != 1 || PyArray_DIM(g, 0) != N) {
            Py_DECREF(float64);
            Ref shape(PyObject_GetAttrString(given.get(), "shape"));
            if (!shape) return false;
            PyErr_Format(PyExc_ValueError,
                         "the influent returned %zd values (shape %S) at day %s; a stream holds 21 values",
                         static_cast<Py_ssize_t>(PyArray_SIZE(g)), shape.get(), day_text(t).c_str());
            return false;
        }
        Ref values(PyArray_FromAny(given.get(), float64, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
        if (!values) return false;
        std::memcpy(out, PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())), sizeof(double) * N);
    }
    for (int k = 0; k < N; ++k) {
        if (!std::isfinite(out[k])) {
            Ref value(PyFloat_FromDouble(out[k]));
            if (!value) return false;
            PyErr_Format(PyExc_ValueError, "the influent returned %s = %R at day %s; a stream holds finite values",
                         COMPONENT_NAMES[k], value.get(), day_text(t).c_str());
            return false;
        }
    }
    return true;
}

// The influent and each loop's noise at time t (kept for the next call at the same t).
bool at_time(EngineObject* e, double t) {
    Core& c = *e->core;
    if (c.timed && (t == c.time || (std::isnan(t) && std::isnan(c.time)))) return true;
    c.timed = false;
    Ref callables(Py_NewRef(e->influent));
    for (std::size_t k = 0; k < c.sources.size(); ++k) {
        double* inflow = c.inflows.data() + k * plant::N;
        if (c.sources[k]) {
            (*c.sources[k])(t, inflow);
        } else {
            Ref f(Py_NewRef(PyTuple_GET_ITEM(callables.get(), static_cast<Py_ssize_t>(k))));
            Ref s(PyObject_CallFunction(f.get(), "d", t));
            if (!s || !influent_stream(s.get(), t, inflow)) return false;
        }
    }
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(e->noise); ++j) {
        Ref f(Py_NewRef(PyTuple_GET_ITEM(e->noise, j)));
        double v = 0.0;
        if (f.get() != Py_None) {
            Ref r(PyObject_CallFunction(f.get(), "d", t));
            if (!r) return false;
            v = PyFloat_AsDouble(r.get());
            if (v == -1.0 && PyErr_Occurred()) return false;
        }
        c.noise_values[static_cast<std::size_t>(j)] = v;
    }
    c.time = t;
    c.timed = true;
    return true;
}

// dy of the whole plant at the full state y.
inline void derivatives(EngineObject* e, const double* y, double* dy) {
    e->core->plant.evaluate(y, e->core->inflows.data(), e->core->noise_values.data(), false);
    e->core->plant.derivatives(y, dy);
    ++e->core->evaluations;
}

// The evolving derivatives at the evolving states z (scattered into the full state).
inline void evolving_rhs(EngineObject* e, const double* z, double* zp) {
    double* y = e->core->full.data();
    double* dy = e->core->dy.data();
    const long long* idx = e->core->evolving.data();
    const std::size_t n = e->core->evolving.size();
    for (std::size_t i = 0; i < n; ++i) y[idx[i]] = z[i];
    derivatives(e, y, dy);
    for (std::size_t i = 0; i < n; ++i) zp[i] = dy[idx[i]];
}

bool time_arg(PyObject* obj, double& t) {
    t = PyFloat_AsDouble(obj);
    return !(t == -1.0 && PyErr_Occurred());
}

bool vector_arg(View& view, PyObject* obj, const char* what, Py_ssize_t n, bool writable) {
    if (!view.get(obj, what, writable, 'd')) return false;
    if (view.size() != n) {
        PyErr_Format(PyExc_ValueError, "%s must hold %zd values, not %zd", what, n, view.size());
        return false;
    }
    return true;
}

// The arrays of a call. Objects that may run Python code to hand out their
// buffer (anything but an exact ndarray) are read first, the data of exact
// ndarrays after them: no Python code then runs that could move that data.
struct Arg {
    View& view;
    PyObject* obj;
    const char* what;
    Py_ssize_t n;
    bool writable;
};

bool arrays(std::initializer_list<Arg> args) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const Arg& a : args) {
            if ((PyArray_CheckExact(a.obj) != 0) == (pass == 1) && !vector_arg(a.view, a.obj, a.what, a.n, a.writable))
                return false;
        }
    }
    return true;
}

// Every few calls: Ctrl-C (a KeyboardInterrupt, or whatever a Python signal
// handler raises) and the deadline, past which a call raises DeadlineError.
// The solver calls the engine for every step and inside each, so a run
// stops within a few calls of either, wherever the solver is. Looked at on
// entry, before the call takes any buffer: a signal handler runs Python code.
constexpr unsigned POLL_EVERY = 8;

bool poll(EngineObject* e) {
    Core& c = *e->core;
    if (++c.calls % POLL_EVERY) return true;
    if (PyErr_CheckSignals() < 0) return false;
    if (c.limited && Clock::now() > c.deadline) {
        PyObject* module = PyType_GetModule(Py_TYPE(e));
        auto* state = module ? static_cast<ModuleState*>(PyModule_GetState(module)) : nullptr;
        if (!state || !state->deadline_error) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the engine's module is gone");
            return false;
        }
        PyErr_Format(state->deadline_error, "the run reached its time limit at day %s", day_text(c.day).c_str());
        return false;
    }
    return true;
}

// What a call of the solver's own does first: its time is how far the
// solver got; the deadline and Ctrl-C; the influent and noise at t.
bool solver_call(EngineObject* e, double t) {
    e->core->day = t;
    return poll(e) && at_time(e, t);
}

// Marks an engine busy for the length of a call.
struct Busy {
    Core* core = nullptr;
    ~Busy() {
        if (core) core->busy = false;
    }
};

// What a call is to the solver: one of its own (rhs, Jacobian: its time is
// how far the solver got), a derivative for the steady-state polish, or the
// signals of an output, which never stops a run (the deadline and Ctrl-C are
// for the calls that do the work).
enum class Call { SOLVER, DERIVATIVE, SIGNALS };

// The common start of a call (t, arrays...): the argument count, a set-up
// engine not busy with another call, the time, the deadline and Ctrl-C, and
// the influent and noise at that time.
bool begin(EngineObject* e, Busy& busy, Py_ssize_t nargs, Py_ssize_t expected, const char* usage, PyObject* time,
           double& t, Call call) {
    if (nargs != expected) {
        PyErr_Format(PyExc_TypeError, "%s (%zd arguments given)", usage, nargs);
        return false;
    }
    if (!ready(e)) return false;
    if (e->core->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the engine was called from inside one of its own calls");
        return false;
    }
    e->core->busy = true;
    busy.core = e->core;
    if (!time_arg(time, t)) return false;
    if (call == Call::SOLVER) return solver_call(e, t);
    return (call == Call::SIGNALS || poll(e)) && at_time(e, t);
}

// rhs(t, z, zp): the derivatives of the evolving states z into zp.
PyObject* engine_rhs(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    double t;
    Busy busy;
    View z, zp;
    if (!begin(e, busy, nargs, 3, "rhs takes t, z and zp", args[0], t, Call::SOLVER)) return nullptr;
    const Py_ssize_t n = static_cast<Py_ssize_t>(e->core->evolving.size());
    if (!arrays({{z, args[1], "z", n, false}, {zp, args[2], "zp", n, true}})) return nullptr;
    evolving_rhs(e, z.doubles(), zp.doubles());
    Py_RETURN_NONE;
}

// full_rhs(t, y, dy): the derivatives of the whole plant state y into dy.
PyObject* engine_full_rhs(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    double t;
    Busy busy;
    View y, dy;
    if (!begin(e, busy, nargs, 3, "full_rhs takes t, y and dy", args[0], t, Call::DERIVATIVE)) return nullptr;
    const Py_ssize_t n = e->core->plant.size();
    if (!arrays({{y, args[1], "y", n, false}, {dy, args[2], "dy", n, true}})) return nullptr;
    // The plant reads y while it writes dy: a private copy when they overlap.
    if (y.doubles() < dy.doubles() + n && dy.doubles() < y.doubles() + n) {
        std::vector<double> copy(y.doubles(), y.doubles() + n);
        derivatives(e, copy.data(), dy.doubles());
    } else {
        derivatives(e, y.doubles(), dy.doubles());
    }
    Py_RETURN_NONE;
}

// Whether the engine was set up with the Jacobian's column groups (an
// error set where it was not).
bool has_groups(EngineObject* e) {
    const bool set_up = !e->core->floor.empty() || e->core->evolving.empty();
    if (!set_up) PyErr_SetString(PyExc_RuntimeError, "the engine was set up without Jacobian groups");
    return set_up;
}

// The forward-difference Jacobian of the evolving derivatives at z0 (f0:
// their values there) into the CSC values `out` of the pattern, one
// evaluation per group of columns that share no row.
void jacobian_into(EngineObject* e, const double* z0, const double* f0, double* out) {
    const std::size_t n = e->core->evolving.size();
    double* moved = e->core->moved.data();
    double* step = e->core->step.data();
    const double* floor = e->core->floor.data();
    const long long* rows = e->core->entry_rows.data();
    const long long* cols = e->core->entry_columns.data();
    const double root_eps = std::sqrt(std::numeric_limits<double>::epsilon());
    double* fz = e->core->moved_rhs.data();
    for (std::size_t i = 0; i < n; ++i) moved[i] = z0[i];
    for (const Group& g : e->core->groups) {
        for (long long j : g.columns) {
            const double a = std::fabs(z0[j]);
            const double h = root_eps * (floor[j] > a || std::isnan(floor[j]) ? floor[j] : a);
            moved[j] = z0[j] + h;
            step[j] = moved[j] - z0[j];   // the step actually taken in floating point
        }
        evolving_rhs(e, moved, fz);
        for (long long k : g.entries) out[k] = (fz[rows[k]] - f0[rows[k]]) / step[cols[k]];
        for (long long j : g.columns) moved[j] = z0[j];
    }
}

// jacobian(t, z, zp, data): the forward-difference Jacobian of the evolving
// derivatives at z (zp: their values there) into the CSC data array of the
// pattern, one evaluation per group of columns that share no row. Each state
// moves by sqrt(eps) times its size, or times its floor (the absolute
// tolerance) where it is smaller: a concentration near zero is then not
// pushed across the clamp at zero that the rates apply.
PyObject* engine_jacobian(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    double t;
    Busy busy;
    View z, zp, data;
    if (!begin(e, busy, nargs, 4, "jacobian takes t, z, zp and data", args[0], t, Call::SOLVER)) return nullptr;
    const Py_ssize_t n = static_cast<Py_ssize_t>(e->core->evolving.size());
    if (!has_groups(e)) return nullptr;
    if (!arrays({{z, args[1], "z", n, false},
                 {zp, args[2], "zp", n, false},
                 {data, args[3], "data", static_cast<Py_ssize_t>(e->core->entry_rows.size()), true}}))
        return nullptr;
    jacobian_into(e, z.doubles(), zp.doubles(), data.doubles());
    Py_RETURN_NONE;
}

// The length of the signal vector: the effluent and the waste (21 values
// each), a KLa per reactor, a flow per pumped stream and per dose point, the
// methane and the heating of each digester; the influent flow, the TSS of
// each reactor, the solids in the settlers and the solids flux of their
// waste underflows; each loop's measured value, set point and applied
// output; and the solids held.
Py_ssize_t signal_count(EngineObject* e) {
    const plant::Layout& L = e->core->plant.layout();
    return 2 * plant::N + static_cast<Py_ssize_t>(2 * L.reactors.size() + L.pumped.size() + L.doses.size() +
                                                  2 * L.digesters.size() + 3 * L.loops.size()) + 4;
}

// The signals at the full state x into o (signal_count values), with the
// influent and noise of the time last asked.
void write_signals(EngineObject* e, const double* x, double* o) {
    plant::Plant& p = e->core->plant;
    const plant::Layout& L = p.layout();
    const int r = static_cast<int>(L.reactors.size()), pumps = static_cast<int>(L.pumped.size()),
              doses = static_cast<int>(L.doses.size()), digesters = static_cast<int>(L.digesters.size());
    p.evaluate(x, e->core->inflows.data(), e->core->noise_values.data());
    p.combined(o, L.effluents);
    p.combined(o + plant::N, L.wastes);
    double* kla = o + 2 * plant::N;
    for (int k = 0; k < r; ++k) kla[k] = L.reactors[k].held ? p.holding_kla(x, k) : p.inflow_of(k)[plant::N];
    double* pumped = kla + r;
    for (int k = 0; k < pumps; ++k) pumped[k] = p.stream(L.pumped[k])[sk::Q];
    double* dosed = pumped + pumps;
    for (int k = 0; k < doses; ++k) dosed[k] = p.p[static_cast<std::size_t>(L.doses[k].flow)];
    // A reactor's TSS state is carried, not integrated: its solids are its outlet's.
    double solids = 0.0, settled = 0.0, wasted = 0.0;
    for (const plant::Reactor& reactor : L.reactors) solids = solids + reactor.volume * p.stream(reactor.outlet)[sk::TSS];
    for (int k = 0; k < static_cast<int>(L.settlers.size()); ++k) {
        // A settler's solids summed as NumPy sums ten values: eight running
        // partial sums combined pairwise, then the last two.
        const double* T = p.layers_of(k) + clarifier::TSS_SLOT;
        auto at = [T](int i) { return T[plant::SLOTS * i]; };
        double total = ((at(0) + at(1)) + (at(2) + at(3))) + ((at(4) + at(5)) + (at(6) + at(7)));
        total += at(8);
        total += at(9);
        const plant::Settler& st = L.settlers[static_cast<std::size_t>(k)];
        const double layer_volume = st.dim[0] * st.dim[1] / plant::LAYERS;
        const double held = layer_volume * total;
        solids = solids + held;
        settled = settled + held;
        // The waste underflow leaves the bottom layer.
        wasted = wasted + p.p[static_cast<std::size_t>(st.q_waste)] * x[st.at + plant::LAYERS * sk::TSS + plant::LAYERS - 1];
    }
    for (const plant::Primary& pc : L.primaries) solids = solids + pc.volume * sk::suspended_solids(L.par, x + pc.at);
    for (const plant::Storage& tank : L.storages)
        solids = solids + x[tank.at + sk::Q] * sk::suspended_solids(L.par, x + tank.at);
    for (const plant::Digester& dg : L.digesters) solids = solids + dg.volume * p.stream(dg.outlet)[sk::TSS];
    double* methane = dosed + doses;
    double* heating = methane + digesters;
    for (int k = 0; k < digesters; ++k) {
        const double* d = p.digester_out(k);
        const double* feed = p.stream(L.digesters[static_cast<std::size_t>(k)].inlet);
        methane[k] = d[adm1::METHANE];
        // The heat that warms the feed to the digester's temperature (kWh/d).
        heating[k] = 1000.0 * 4.186 * feed[sk::Q] * (d[adm1::TEMP] - feed[sk::TEMP]) / 3600.0;
    }
    double* inflow = heating + digesters;
    inflow[0] = 0.0;
    for (const plant::Step& s : L.steps)
        if (s.op == plant::INFLUENT) inflow[0] = inflow[0] + p.stream(s.outs[0])[sk::Q];
    double* mlss = inflow + 1;
    for (int k = 0; k < r; ++k) mlss[k] = p.stream(L.reactors[static_cast<std::size_t>(k)].outlet)[sk::TSS];
    mlss[r] = settled;
    mlss[r + 1] = wasted;
    const int loops = static_cast<int>(L.loops.size());
    double* measured = mlss + r + 2;
    for (int j = 0; j < loops; ++j) {
        // The measured component itself, without the sensor's lags and noise.
        const plant::Loop& loop = L.loops[static_cast<std::size_t>(j)];
        measured[j] = loop.stream >= 0 ? p.stream(loop.stream / plant::N)[loop.stream % plant::N] : x[loop.measured];
        measured[loops + j] = loop.setpoint;
        measured[2 * loops + j] = p.p[static_cast<std::size_t>(loop.setting)];
    }
    measured[3 * loops] = solids;
}

// signals(t, y, out): what an evaluation integrates, at the full state y:
// the effluent and the waste sludge (each its outlets' streams combined, 21
// values), the KLa applied in each reactor, the flow of each pumped stream
// and of each dose point, and the suspended solids held in the reactors and
// the settlers.
PyObject* engine_signals(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    double t;
    Busy busy;
    View y, out;
    if (!begin(e, busy, nargs, 3, "signals takes t, y and out", args[0], t, Call::SIGNALS)) return nullptr;
    if (!arrays({{y, args[1], "y", e->core->plant.size(), false}, {out, args[2], "out", signal_count(e), true}}))
        return nullptr;
    write_signals(e, y.doubles(), out.doubles());
    Py_RETURN_NONE;
}

PyObject* engine_get_evaluations(PyObject* self, void*) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    if (!ready(e)) return nullptr;
    return PyLong_FromLongLong(e->core->evaluations);
}

PyObject* engine_get_size(PyObject* self, void*) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    if (!ready(e)) return nullptr;
    return PyLong_FromLong(e->core->plant.size());
}

PyObject* engine_get_day(PyObject* self, void*) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    if (!ready(e)) return nullptr;
    return PyFloat_FromDouble(e->core->day);
}

// limit(seconds): calls made more than `seconds` from now raise
// DeadlineError (None or inf: no limit; 0 or less: from the next check on).
PyObject* engine_limit(PyObject* self, PyObject* seconds) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    if (!ready(e)) return nullptr;
    if (seconds == Py_None) {
        e->core->limited = false;
        Py_RETURN_NONE;
    }
    const double s = PyFloat_AsDouble(seconds);
    if (s == -1.0 && PyErr_Occurred()) return nullptr;
    if (std::isnan(s)) {
        PyErr_SetString(PyExc_ValueError, "a time limit must be a number of seconds, not nan");
        return nullptr;
    }
    // Beyond a century (inf included) is no limit: the clock's time points
    // would overflow long before.
    constexpr double CENTURY = 100.0 * 365.25 * 86400.0;
    e->core->limited = s < CENTURY;
    if (e->core->limited) {
        const auto wait = std::chrono::duration<double>(s > 0.0 ? s : 0.0);
        e->core->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
        e->core->calls = POLL_EVERY - 1;   // the next call checks
    }
    Py_RETURN_NONE;
}

// move(kind, index, value): a setting ("setting", its index) or a loop's set
// point ("setpoint", the loop's index) takes a new value.
PyObject* engine_move(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    if (!ready(e)) return nullptr;
    if (nargs != 3) return PyErr_Format(PyExc_TypeError, "move takes a kind, an index and a value (%zd given)", nargs);
    if (e->core->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the engine was called from inside one of its own calls");
        return nullptr;
    }
    const Py_ssize_t k = PyNumber_AsSsize_t(args[1], PyExc_IndexError);
    if (k == -1 && PyErr_Occurred()) return nullptr;
    const double value = PyFloat_AsDouble(args[2]);
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    if (!std::isfinite(value)) {
        PyErr_SetString(PyExc_ValueError, "a setting or set point must be finite");
        return nullptr;
    }
    plant::Plant& p = e->core->plant;
    const plant::Layout& L = p.layout();
    if (PyUnicode_Check(args[0]) && PyUnicode_CompareWithASCIIString(args[0], "setting") == 0) {
        if (k < 0 || static_cast<std::size_t>(k) >= L.settings.size())
            return PyErr_Format(PyExc_IndexError, "no setting %zd", k);
        p.move_setting(static_cast<std::size_t>(k), value);
    } else if (PyUnicode_Check(args[0]) && PyUnicode_CompareWithASCIIString(args[0], "setpoint") == 0) {
        if (k < 0 || static_cast<std::size_t>(k) >= L.loops.size())
            return PyErr_Format(PyExc_IndexError, "no loop %zd", k);
        p.move_setpoint(static_cast<std::size_t>(k), value);
    } else {
        PyErr_SetString(PyExc_ValueError, "move's kind is 'setting' or 'setpoint'");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// hold(indices, values): states the solver does not integrate (held between
// the events that set them, as a sampled loop's) take these values.
PyObject* engine_hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* e = reinterpret_cast<EngineObject*>(self);
    if (!ready(e)) return nullptr;
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "hold takes indices and values (%zd given)", nargs);
    if (e->core->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the engine was called from inside one of its own calls");
        return nullptr;
    }
    View at, values;
    if (!at.get(args[0], "indices", false, 'i') || !values.get(args[1], "values", false, 'd')) return nullptr;
    if (values.size() != at.size()) {
        PyErr_Format(PyExc_ValueError, "values must hold %zd values, not %zd", at.size(), values.size());
        return nullptr;
    }
    std::vector<double>& full = e->core->full;
    std::vector<char> evolving(full.size(), 0);
    for (long long i : e->core->evolving) evolving[static_cast<std::size_t>(i)] = 1;
    for (Py_ssize_t k = 0; k < at.size(); ++k) {
        const long long i = at.ints()[k];
        if (i < 0 || i >= static_cast<long long>(full.size()) || evolving[static_cast<std::size_t>(i)]) {
            PyErr_SetString(PyExc_ValueError, "a held index must be a state the solver does not integrate");
            return nullptr;
        }
    }
    for (Py_ssize_t k = 0; k < at.size(); ++k) full[static_cast<std::size_t>(at.ints()[k])] = values.doubles()[k];
    Py_RETURN_NONE;
}

PyMethodDef engine_methods[] = {
    {"hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_hold)), METH_FASTCALL,
     "hold($self, indices, values, /)\n--\n\nStates of the whole plant that the solver does not integrate take "
     "these values."},
    {"move", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_move)), METH_FASTCALL,
     "move($self, kind, index, value, /)\n--\n\nA setting (kind 'setting') or a loop's set point ('setpoint') "
     "takes a new value."},
    {"rhs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_rhs)), METH_FASTCALL,
     "rhs($self, t, z, zp, /)\n--\n\nThe derivatives of the evolving states z, written into zp."},
    {"full_rhs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_full_rhs)), METH_FASTCALL,
     "full_rhs($self, t, y, dy, /)\n--\n\nThe derivatives of the whole plant state y, written into dy."},
    {"jacobian", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_jacobian)), METH_FASTCALL,
     "jacobian($self, t, z, zp, data, /)\n--\n\nThe grouped forward-difference Jacobian at z into the pattern's CSC data."},
    {"signals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(engine_signals)), METH_FASTCALL,
     "signals($self, t, y, out, /)\n--\n\nEffluent, waste, applied KLa, pumped and dosed flows and held solids at the full state y."},
    {"limit", engine_limit, METH_O,
     "limit($self, seconds, /)\n--\n\nCalls made more than `seconds` from now raise DeadlineError (None: no limit)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef engine_getset[] = {
    {"evaluations", engine_get_evaluations, nullptr,
     "Right-hand-side evaluations so far (Jacobian columns groups included).", nullptr},
    {"size", engine_get_size, nullptr, "The number of plant states.", nullptr},
    {"day", engine_get_day, nullptr, "The time of the last rhs or Jacobian call: how far the solver got.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// reads(kernel, *switches): which outputs of a block's kernel read which
// inputs, as its header declares it (a boolean array, outputs by inputs).
PyObject* module_reads(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* name = nargs >= 1 && PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : nullptr;
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "reads takes a kernel name, then its switches");
        return nullptr;
    }
    long flag[4] = {};
    for (Py_ssize_t k = 1; k < nargs && k <= 4; ++k) {
        flag[k - 1] = PyLong_AsLong(args[k]);
        if (flag[k - 1] == -1 && PyErr_Occurred()) return nullptr;
    }
    struct Kernel {
        const char* name;
        int switches, outputs, inputs;
    };
    static const Kernel kernels[] = {
        {"bioreactor.rhs", 3, plant::N, 2 * plant::N + 1},  {"bioreactor.outputs", 2, plant::N, 2 * plant::N + 1},
        {"combiner.outputs", 0, plant::N, 2 * plant::N},    {"dosingmixer.outputs", 0, plant::N, plant::N + 1},
        {"flowlag.rhs", 0, plant::N, 2 * plant::N},         {"flowlag.outputs", 0, plant::N, plant::N},
        {"clarifier.rhs", 4, plant::SETTLER_LEN, plant::SETTLER_LEN + plant::N + 2},
        {"clarifier.outputs", 0, clarifier::OUTPUT_LEN, plant::SETTLER_LEN + plant::N + 2},
        {"primaryclarifier.rhs", 0, plant::N, 2 * plant::N},
        {"primaryclarifier.outputs", 0, 2 * plant::N, 2 * plant::N},
        {"separator.outputs", 0, 2 * plant::N, plant::N},
        {"digester.rhs", 0, plant::DIGESTER_LEN, plant::DIGESTER_LEN + plant::ADM},
        {"digester.outputs", 0, plant::DIGESTER_OUT, plant::DIGESTER_LEN + plant::ADM},
        {"asm2adm.outputs", 0, plant::ADM, plant::N},
        {"adm2asm.outputs", 0, plant::N, plant::ADM},
        {"storagetank.rhs", 0, plant::N, 2 * plant::N + 1},
        {"storagetank.outputs", 0, plant::N, 2 * plant::N + 1},
    };
    const std::string which = name;
    for (int k = 0; k < static_cast<int>(sizeof kernels / sizeof kernels[0]); ++k) {
        const Kernel& kernel = kernels[k];
        if (which != kernel.name) continue;
        if (nargs != 1 + kernel.switches)
            return PyErr_Format(PyExc_TypeError, "%s takes %d switches (%zd given)", kernel.name, kernel.switches,
                                nargs - 1);
        if (k == 6 && !(flag[0] >= 1 && flag[0] <= plant::LAYERS))
            return PyErr_Format(PyExc_ValueError, "the feed layer must lie between 1 and 10, not %ld", flag[0]);
        npy_intp dims[2] = {kernel.outputs, kernel.inputs};
        PyObject* out = PyArray_ZEROS(2, dims, NPY_BOOL, 0);
        if (!out) return nullptr;
        const sk::Reads reads{static_cast<unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))),
                              kernel.inputs};
        switch (k) {
            case 0: bioreactor_kernel_reads(reads, flag[0] != 0, flag[1] != 0, flag[2] != 0); break;
            case 1: bioreactor_outputs_reads(reads, flag[0] != 0, flag[1] != 0); break;
            case 2: combiner_reads(reads); break;
            case 3: dosingmixer_reads(reads); break;
            case 4: flowlag_kernel_reads(reads); break;
            case 5: flowlag_outputs_reads(reads); break;
            case 6: clarifier_kernel_reads(reads, static_cast<int>(flag[0]), flag[1] != 0, flag[2] != 0, flag[3] != 0); break;
            case 7: clarifier_outputs_reads(reads); break;
            case 8: primaryclarifier_kernel_reads(reads); break;
            case 9: primaryclarifier_outputs_reads(reads); break;
            case 10: separator_outputs_reads(reads); break;
            case 11: digester_kernel_reads(reads); break;
            case 12: digester_outputs_reads(reads); break;
            case 13: asm2adm_outputs_reads(reads); break;
            case 14: adm2asm_outputs_reads(reads); break;
            case 15: storagetank_kernel_reads(reads); break;
            case 16: storagetank_outputs_reads(reads); break;
        }
        return out;
    }
    return PyErr_Format(PyExc_ValueError, "no kernel named %s", name);
}

// influent(description, times): the built-in influent a description stands
// for at each of the times (days), as rows of 21 values; what the plant
// engine reads of its influent, without a plant around it.
PyObject* module_influent(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_Check(args[0]))
        return PyErr_Format(PyExc_TypeError, "influent takes an influent description (a dict) and an array of times");
    auto source = std::make_unique<influent::Source>();
    if (!read_influent(args[0], *source)) return nullptr;
    std::vector<double> times;
    {
        View view;
        if (!view.get(args[1], "times", false, 'd')) return nullptr;
        times.assign(view.doubles(), view.doubles() + view.size());
    }
    npy_intp dims[2] = {static_cast<npy_intp>(times.size()), influent::N};
    PyObject* out = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    if (!out) return nullptr;
    double* rows = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
    for (std::size_t i = 0; i < times.size(); ++i) (*source)(times[i], rows + influent::N * i);
    return out;
}

#include "engine/lu_type.hpp"

#ifdef SLUDGEKIT_NATIVE_LOOP
#include "engine/integrate.hpp"
#endif

PyMethodDef module_methods[] = {
    {"reads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_reads)), METH_FASTCALL,
     "reads(kernel, *switches)\n--\n\nWhich outputs of a block kernel read which inputs, as its header "
     "declares it: a boolean array, outputs by inputs."},
    {"influent", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_influent)), METH_FASTCALL,
     "influent(description, times, /)\n--\n\nThe built-in influent a description stands for at each of the "
     "times (a 1-D float64 array, days): an array of len(times) rows of 21 values."},
#ifdef SLUDGEKIT_NATIVE_LOOP
    {"integrate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_integrate)),
     METH_VARARGS | METH_KEYWORDS,
     "integrate(plant, times, z0, rtol, atol, indptr, indices, order, progress=None, every=0.2, limit=None)\n--\n\n"
     "A whole run with CVODE (BDF) from times[0] to times[-1], in compiled code. plant: an Engine (set up with\n"
     "Jacobian groups), or (rhs, jacobian, signals, y0, evolving, width) as Python callables; z0 and atol: the\n"
     "evolving states' start and absolute tolerances; indptr, indices: the Jacobian's CSC pattern (its diagonal\n"
     "included); order: the LU's column order; progress(days done) is called at most every `every` seconds;\n"
     "past `limit` seconds the run raises DeadlineError. Returns a dict: samples (the evolving states at times),\n"
     "blocks [(times, rows)] of the nodes' signals (the last block's first `used` rows), statistics, failure\n"
     "(None, or (day, message) where CVODE gave up) and day (how far it got)."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef engine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(EngineObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("Engine(description): a plant evaluated in compiled code (private to sludgekit.plant).")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_init, reinterpret_cast<void*>(engine_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(engine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(engine_clear)},
    {Py_tp_methods, engine_methods},
    {Py_tp_getset, engine_getset},
    {Py_tp_members, engine_members},
    {0, nullptr},
};

PyType_Spec engine_spec = {"sludgekit._engine.Engine", sizeof(EngineObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, engine_slots};


int module_exec(PyObject* m) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    auto* state = static_cast<ModuleState*>(PyModule_GetState(m));
    state->deadline_error = PyErr_NewExceptionWithDoc(
        "sludgekit._engine.DeadlineError", "An engine call made past the deadline the engine was given.", nullptr,
        nullptr);
    if (!state->deadline_error || PyModule_AddObjectRef(m, "DeadlineError", state->deadline_error) < 0) return -1;
    if (add_sparse_lu(m) < 0) return -1;
#ifdef SLUDGEKIT_NATIVE_LOOP
    if (add_run(m) < 0) return -1;
#endif
    PyObject* type = PyType_FromModuleAndSpec(m, &engine_spec, nullptr);
    if (!type) return -1;
    const int status = PyModule_AddObjectRef(m, "Engine", type);
    Py_DECREF(type);
    return status;
}

int module_traverse(PyObject* m, visitproc visit, void* arg) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(m));
    if (state) Py_VISIT(state->deadline_error);
    return 0;
}

int module_clear(PyObject* m) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(m));
    if (state) Py_CLEAR(state->deadline_error);
    return 0;
}

void module_free(void* m) { module_clear(static_cast<PyObject*>(m)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT, "sludgekit._engine", "The compiled plant engine of sludgekit.plant (private).",
    sizeof(ModuleState), module_methods, module_slots, module_traverse, module_clear, module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&engine_module); }
