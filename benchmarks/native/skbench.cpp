// Reference points for the benchmarks (bench_calls.py, bench_plant.py).
//
// * empty21, empty203, empty200, empty_pair21: the floor of a block call.
//   Each takes whatever positional arguments it is given, checks and
//   converts nothing, runs no kernel and returns a fresh float64 array of
//   the block's result length (a pair of them for the flow lag's step), by
//   the cheapest route CPython and NumPy offer (METH_FASTCALL,
//   PyArray_SimpleNew).
// * kernel_ns(name, loops, args): the kernel of one block function alone,
//   run `loops` times in a C++ loop on the buffers of `args` (the same
//   positional arguments as the Python call), in nanoseconds per run.
// * replay_ns(loops, evaluations) and replay(calls): the kernels of whole
//   plant evaluations alone, without the plant's composition around them
//   (see below).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bioreactor/kernel.hpp"
#include "clarifier/kernel.hpp"
#include "combiner/kernel.hpp"
#include "dosingmixer/kernel.hpp"
#include "flowlag/kernel.hpp"

namespace {

template <npy_intp N>
PyObject* empty(PyObject*, PyObject* const*, Py_ssize_t) {
    npy_intp dims[1] = {N};
    return PyArray_SimpleNew(1, dims, NPY_DOUBLE);
}

PyObject* empty_pair21(PyObject*, PyObject* const*, Py_ssize_t) {
    npy_intp dims[1] = {21};
    PyObject* a = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!a) return nullptr;
    PyObject* b = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!b) {
        Py_DECREF(a);
        return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return pair;
}

// The positional arguments of the timed call, as the kernel reads them.
struct Inputs {
    PyObject* args;
    bool ok = true;

    const double* array(Py_ssize_t i) {
        PyObject* a = PyTuple_GET_ITEM(args, i);
        if (!PyArray_Check(a) || PyArray_TYPE((PyArrayObject*)a) != NPY_DOUBLE ||
            !PyArray_ISCARRAY_RO((PyArrayObject*)a)) {
            PyErr_Format(PyExc_TypeError, "argument %zd must be a contiguous float64 array", i);
            ok = false;
            return nullptr;
        }
        return static_cast<const double*>(PyArray_DATA((PyArrayObject*)a));
    }
    double number(Py_ssize_t i) {
        const double d = PyFloat_AsDouble(PyTuple_GET_ITEM(args, i));
        if (d == -1.0 && PyErr_Occurred()) ok = false;
        return d;
    }
};

template <class Run>
double time_loop(long loops, double* out, Run run) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < loops; ++i) {
        run();
        // The results count as read and the inputs as changed: the kernel
        // runs every time round the loop.
        asm volatile("" : : "r"(out) : "memory");
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(loops);
}

PyObject* kernel_ns(PyObject*, PyObject* const* argv, Py_ssize_t argc) {
    if (argc != 3 || !PyUnicode_Check(argv[0]) || !PyTuple_Check(argv[2])) {
        PyErr_SetString(PyExc_TypeError, "kernel_ns(name, loops, args)");
        return nullptr;
    }
    const std::string name = PyUnicode_AsUTF8(argv[0]);
    const long loops = PyLong_AsLong(argv[1]);
    if (loops <= 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "loops must be positive");
        return nullptr;
    }
    Inputs in{argv[2]};
    const Py_ssize_t n = PyTuple_GET_SIZE(argv[2]);
    auto need = [&](Py_ssize_t count) {
        if (n >= count) return true;
        PyErr_Format(PyExc_TypeError, "%s needs %zd arguments", name.c_str(), count);
        return false;
    };

    static double out[256], state[256], deriv[256];
    double ns = -1.0;
    if (name == "combiner.outputs" && need(1)) {
        const double* u = in.array(0);
        if (in.ok) ns = time_loop(loops, out, [&] { combiner_kernel(out, u); });
    } else if (name == "dosingmixer.outputs" && need(2)) {
        const double* u = in.array(0);
        const double c = in.number(1);
        if (in.ok) ns = time_loop(loops, out, [&] { dosingmixer_kernel(out, u, c); });
    } else if ((name == "flowlag.init" || name == "bioreactor.init" || name == "clarifier.init") && need(1)) {
        const double* x = in.array(0);
        const std::size_t bytes = (name == "clarifier.init" ? 200 : 21) * sizeof(double);
        if (in.ok) ns = time_loop(loops, out, [&] { std::memcpy(out, x, bytes); });
    } else if (name == "flowlag.outputs" && need(3)) {
        const double* x = in.array(0);
        const double* par = in.array(2);
        if (in.ok) ns = time_loop(loops, out, [&] { flowlag_outputs(out, x, par); });
    } else if (name == "flowlag.rhs" && need(3)) {
        const double* x = in.array(0);
        const double* u = in.array(1);
        const double T = in.number(2);
        if (in.ok) ns = time_loop(loops, out, [&] { flowlag_kernel(out, x, u, T); });
    } else if (name == "flowlag.step" && need(5)) {
        const double* x = in.array(0);
        const double* u = in.array(1);
        const double* par = in.array(2);
        const double T = in.number(3), dt = in.number(4);
        if (in.ok)
            ns = time_loop(loops, out, [&] {
                flowlag_kernel(deriv, x, u, T);
                flowlag::euler_step(state, x, deriv, dt);
                flowlag_outputs(out, state, par);
            });
    } else if (name == "bioreactor.outputs" && need(7)) {
        const double* x = in.array(0);
        const double* u = in.array(1);
        const double* par = in.array(2);
        const double tempmodel = in.number(5), activate = n > 6 ? in.number(6) : 1.0;
        if (in.ok) ns = time_loop(loops, out, [&] { bioreactor_outputs(out, x, u, par, tempmodel, activate); });
    } else if (name == "bioreactor.rhs" && need(5)) {
        const double* x = in.array(0);
        const double* u = in.array(1);
        const double* par = in.array(2);
        const double volume = in.number(3);
        const double tempmodel = n > 5 ? in.number(5) : 0.0, decay = n > 7 ? in.number(7) : 1.0;
        if (in.ok) ns = time_loop(loops, out, [&] { bioreactor_kernel(out, x, u, par, volume, tempmodel, decay); });
    } else if (name == "clarifier.outputs" && need(2)) {
        const double* x = in.array(0);
        const double* u = in.array(1);
        if (in.ok) ns = time_loop(loops, out, [&] { clarifier_outputs(out, x, u); });
    } else if (name == "clarifier.rhs" && need(6)) {
        const double* x = in.array(0);
        const double* u = in.array(1);
        const double* settling = in.array(2);
        const double* dim = in.array(3);
        const double* layer = in.array(4);
        const double* par = in.array(5);
        const double tempmodel = n > 6 ? in.number(6) : 0.0, decay = n > 7 ? in.number(7) : 1.0,
                     settler = n > 8 ? in.number(8) : 1.0;
        if (in.ok && !clarifier::valid_feed_layer(layer[0])) {
            PyErr_SetString(PyExc_ValueError, "the feed layer must lie between 1 and 10");
            return nullptr;
        }
        if (in.ok)
            ns = time_loop(loops, out, [&] {
                clarifier_kernel(out, x, u, settling, dim, layer, par, tempmodel, decay, settler);
            });
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "no kernel named %s", name.c_str());
    }
    if (ns < 0.0) return nullptr;
    return PyFloat_FromDouble(ns);
}

// ---------------------------------------------------------------------------
// The kernels of plant evaluations, replayed. A plant evaluation is given as
// the block module calls it makes, in order: (name, args) pairs, each a
// module function's name ("bioreactor.rhs", ...) and the positional
// arguments the plant passed it. Their arrays are copied once into one
// buffer, in call order and each distinct array object once (the plant
// passes the same parameter arrays every time and the same inflow to a
// reactor's outputs and derivatives), so that the replay streams through
// its inputs as a plant evaluation does through its state.

enum Kind { COMBINER, DOSE, LAG_OUTPUTS, LAG_RHS, REACTOR_OUTPUTS, REACTOR_RHS, SETTLER_OUTPUTS, SETTLER_RHS };

struct Call {
    Kind kind;
    std::size_t at[6];       // offsets of the array arguments in the buffer
    double s[3];             // the scalar arguments
    const double* p[6];      // the array arguments, once the buffer is complete
};

struct Replay {
    std::vector<Call> calls;
    std::vector<double> buffer;
    std::unordered_map<PyObject*, std::size_t> placed;
    std::size_t evaluations = 0;

    // The array argument i of a call, copied into the buffer unless already there.
    bool array(PyObject* args, Py_ssize_t i, Py_ssize_t length, std::size_t& at) {
        PyObject* a = PyTuple_GET_ITEM(args, i);
        auto found = placed.find(a);
        if (found != placed.end()) {
            at = found->second;
            return true;
        }
        if (!PyArray_Check(a) || PyArray_TYPE((PyArrayObject*)a) != NPY_DOUBLE ||
            !PyArray_ISCARRAY_RO((PyArrayObject*)a) || PyArray_SIZE((PyArrayObject*)a) != length) {
            PyErr_Format(PyExc_TypeError, "argument %zd must be a contiguous float64 array of %zd values", i, length);
            return false;
        }
        const double* d = static_cast<const double*>(PyArray_DATA((PyArrayObject*)a));
        at = buffer.size();
        buffer.insert(buffer.end(), d, d + length);
        placed.emplace(a, at);
        return true;
    }

    bool add(PyObject* pair) {
        PyObject *name_obj, *args;
        if (!PyTuple_Check(pair) || !PyArg_ParseTuple(pair, "UO!", &name_obj, &PyTuple_Type, &args)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a call is a (name, args) pair");
            return false;
        }
        const std::string name = PyUnicode_AsUTF8(name_obj);
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        // kind, then the length of each array argument (0 ends them, -1: an
        // array the kernel does not read), then the positions of the scalar
        // arguments (-1: none) and their defaults.
        struct Form {
            const char* name;
            Kind kind;
            Py_ssize_t lengths[6];
            int scalars[3];
            double defaults[3];
        };
        static const Form forms[] = {
            {"combiner.outputs", COMBINER, {42}, {-1, -1, -1}, {0, 0, 0}},
            {"dosingmixer.outputs", DOSE, {22}, {1, -1, -1}, {0, 0, 0}},
            {"flowlag.outputs", LAG_OUTPUTS, {21, -1, 26}, {-1, -1, -1}, {0, 0, 0}},
            {"flowlag.rhs", LAG_RHS, {21, 21}, {2, -1, -1}, {0, 0, 0}},
            {"bioreactor.outputs", REACTOR_OUTPUTS, {21, 22, 26}, {5, 6, -1}, {0.0, 1.0, 0}},
            {"bioreactor.rhs", REACTOR_RHS, {21, 22, 26}, {3, 5, 7}, {0.0, 0.0, 1.0}},
            {"clarifier.outputs", SETTLER_OUTPUTS, {200, 23}, {-1, -1, -1}, {0, 0, 0}},
            {"clarifier.rhs", SETTLER_RHS, {200, 23, 6, 2, 2, 26}, {6, 7, 8}, {0.0, 1.0, 1.0}},
        };
        for (const Form& f : forms) {
            if (name != f.name) continue;
            Call c{};
            c.kind = f.kind;
            Py_ssize_t arrays = 0;
            while (arrays < 6 && f.lengths[arrays]) ++arrays;
            if (n < arrays) {
                PyErr_Format(PyExc_TypeError, "%s needs at least %zd arguments", f.name, arrays);
                return false;
            }
            for (Py_ssize_t i = 0; i < arrays; ++i)
                if (f.lengths[i] > 0 && !array(args, i, f.lengths[i], c.at[i])) return false;
            for (int k = 0; k < 3; ++k) {
                c.s[k] = f.defaults[k];
                if (f.scalars[k] >= 0 && f.scalars[k] < n) {
                    c.s[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(args, f.scalars[k]));
                    if (c.s[k] == -1.0 && PyErr_Occurred()) return false;
                }
            }
            if (f.kind == SETTLER_RHS && !clarifier::valid_feed_layer(buffer[c.at[4]])) {
                PyErr_SetString(PyExc_ValueError, "the feed layer must lie between 1 and 10");
                return false;
            }
            calls.push_back(c);
            return true;
        }
        PyErr_Format(PyExc_ValueError, "no kernel named %s", name.c_str());
        return false;
    }

    bool add_evaluation(PyObject* seq) {
        PyObject* fast = PySequence_Fast(seq, "an evaluation is a sequence of (name, args) pairs");
        if (!fast) return false;
        bool ok = true;
        for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); ++i)
            ok = add(PySequence_Fast_GET_ITEM(fast, i));
        Py_DECREF(fast);
        ++evaluations;
        return ok;
    }

    // The buffer is complete: point every call at its arrays.
    void finish() {
        for (Call& c : calls)
            for (int i = 0; i < 6; ++i) c.p[i] = buffer.data() + c.at[i];
    }
};

// One kernel call into out, as the block module function runs it.
inline void run(const Call& c, double* out) {
    const double* const* p = c.p;
    switch (c.kind) {
        case COMBINER: combiner_kernel(out, p[0]); break;
        case DOSE: dosingmixer_kernel(out, p[0], c.s[0]); break;
        case LAG_OUTPUTS: flowlag_outputs(out, p[0], p[2]); break;
        case LAG_RHS: flowlag_kernel(out, p[0], p[1], c.s[0]); break;
        case REACTOR_OUTPUTS: bioreactor_outputs(out, p[0], p[1], p[2], c.s[0], c.s[1]); break;
        case REACTOR_RHS: bioreactor_kernel(out, p[0], p[1], p[2], c.s[0], c.s[1], c.s[2]); break;
        case SETTLER_OUTPUTS: clarifier_outputs(out, p[0], p[1]); break;
        case SETTLER_RHS: clarifier_kernel(out, p[0], p[1], p[2], p[3], p[4], p[5], c.s[0], c.s[1], c.s[2]); break;
    }
}

// replay_ns(loops, evaluations): every evaluation's kernel calls in turn,
// all of them `loops` times over, in nanoseconds per evaluation.
PyObject* replay_ns(PyObject*, PyObject* const* argv, Py_ssize_t argc) {
    if (argc != 2) {
        PyErr_SetString(PyExc_TypeError, "replay_ns(loops, evaluations)");
        return nullptr;
    }
    const long loops = PyLong_AsLong(argv[0]);
    if (loops <= 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "loops must be positive");
        return nullptr;
    }
    PyObject* fast = PySequence_Fast(argv[1], "evaluations must be a sequence");
    if (!fast) return nullptr;
    Replay r;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); ++i)
        ok = r.add_evaluation(PySequence_Fast_GET_ITEM(fast, i));
    Py_DECREF(fast);
    if (!ok) return nullptr;
    if (r.evaluations == 0) {
        PyErr_SetString(PyExc_ValueError, "no evaluations");
        return nullptr;
    }
    r.finish();
    static double out[256];
    const auto start = std::chrono::steady_clock::now();
    for (long l = 0; l < loops; ++l)
        for (const Call& c : r.calls) {
            run(c, out);
            // The results count as read: every kernel runs every time.
            asm volatile("" : : "r"(out) : "memory");
        }
    const auto stop = std::chrono::steady_clock::now();
    return PyFloat_FromDouble(std::chrono::duration<double, std::nano>(stop - start).count() /
                              (static_cast<double>(loops) * static_cast<double>(r.evaluations)));
}

// replay(calls): the result of each kernel call of one evaluation, a list of
// arrays (to check the replay against the module functions).
PyObject* replay(PyObject*, PyObject* const* argv, Py_ssize_t argc) {
    if (argc != 1) {
        PyErr_SetString(PyExc_TypeError, "replay(calls)");
        return nullptr;
    }
    Replay r;
    if (!r.add_evaluation(argv[0])) return nullptr;
    r.finish();
    PyObject* results = PyList_New(0);
    if (!results) return nullptr;
    for (const Call& c : r.calls) {
        npy_intp dims[1] = {c.kind == SETTLER_OUTPUTS ? 203 : c.kind == SETTLER_RHS ? 200 : 21};
        PyObject* a = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
        if (!a) {
            Py_DECREF(results);
            return nullptr;
        }
        run(c, static_cast<double*>(PyArray_DATA((PyArrayObject*)a)));
        const int appended = PyList_Append(results, a);
        Py_DECREF(a);
        if (appended < 0) {
            Py_DECREF(results);
            return nullptr;
        }
    }
    return results;
}

PyMethodDef methods[] = {
    {"empty21", (PyCFunction)(void (*)(void))empty<21>, METH_FASTCALL, nullptr},
    {"empty200", (PyCFunction)(void (*)(void))empty<200>, METH_FASTCALL, nullptr},
    {"empty203", (PyCFunction)(void (*)(void))empty<203>, METH_FASTCALL, nullptr},
    {"empty_pair21", (PyCFunction)(void (*)(void))empty_pair21, METH_FASTCALL, nullptr},
    {"kernel_ns", (PyCFunction)(void (*)(void))kernel_ns, METH_FASTCALL, nullptr},
    {"replay_ns", (PyCFunction)(void (*)(void))replay_ns, METH_FASTCALL, nullptr},
    {"replay", (PyCFunction)(void (*)(void))replay, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_skbench", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__skbench(void) {
    import_array();
    return PyModule_Create(&module);
}
