// Reference points for the call benchmark.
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
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include <chrono>
#include <cstring>
#include <string>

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

PyMethodDef methods[] = {
    {"empty21", (PyCFunction)(void (*)(void))empty<21>, METH_FASTCALL, nullptr},
    {"empty200", (PyCFunction)(void (*)(void))empty<200>, METH_FASTCALL, nullptr},
    {"empty203", (PyCFunction)(void (*)(void))empty<203>, METH_FASTCALL, nullptr},
    {"empty_pair21", (PyCFunction)(void (*)(void))empty_pair21, METH_FASTCALL, nullptr},
    {"kernel_ns", (PyCFunction)(void (*)(void))kernel_ns, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_skbench", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__skbench(void) {
    import_array();
    return PyModule_Create(&module);
}
