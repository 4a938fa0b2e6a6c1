// The NumPy fast path of the block runtime. A contiguous float64 array
// passes through np.ascontiguousarray unchanged and np.empty makes a fresh
// array: while `np` is NumPy itself with its own two functions, the runtime
// does the same without the calls. Here: the interned names and NumPy's own
// objects, set once per process, and the watched namespaces that tell when
// that still holds.
#include "runtime/internal.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace sk {
namespace rt {

// ---------------------------------------------------------------------------
// Interned names and the NumPy objects of the fast path, set once per process

PyObject* s_np;
PyObject* s_ascontiguousarray;
PyObject* s_empty;
PyObject* s_float64;
PyObject* s_asarray;
PyObject* s_ravel;
PyObject* s_copy;
PyObject* s_x;
PyObject* s_init;
PyObject* s_dtype_kw;      // ("dtype",), the keyword names of a dtype=... call
PyObject* s_zero;

PyObject* numpy_module;    // the module that `import numpy` gave
PyObject* numpy_dict;
PyObject* numpy_ascontiguousarray;
PyObject* numpy_empty;

bool intern_all() {
    struct { PyObject** slot; const char* text; } names[] = {
        {&s_np, "np"}, {&s_ascontiguousarray, "ascontiguousarray"}, {&s_empty, "empty"},
        {&s_float64, "float64"}, {&s_asarray, "asarray"}, {&s_ravel, "ravel"},
        {&s_copy, "copy"}, {&s_x, "x"}, {&s_init, "init"},
    };
    for (auto& n : names) {
        if (*n.slot) continue;
        *n.slot = PyUnicode_InternFromString(n.text);
        if (!*n.slot) return false;
    }
    if (!s_dtype_kw) {
        PyObject* dtype = PyUnicode_InternFromString("dtype");
        if (!dtype) return false;
        s_dtype_kw = PyTuple_Pack(1, dtype);
        Py_DECREF(dtype);
        if (!s_dtype_kw) return false;
    }
    if (!s_zero && !(s_zero = PyLong_FromLong(0))) return false;
    return true;
}

// NumPy's own functions, taken from the compiled core module where they are
// defined, so that a replacement made on `numpy` before this import is not
// mistaken for the original.
bool capture_numpy(PyObject* numpy) {
    if (numpy_module) return true;
    PyObject* core = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!core) {
        PyErr_Clear();
        core = PyImport_ImportModule("numpy.core._multiarray_umath");
        if (!core) return false;
    }
    numpy_ascontiguousarray = PyObject_GetAttr(core, s_ascontiguousarray);
    if (!numpy_ascontiguousarray) PyErr_Clear();   // no fast coercion then
    numpy_empty = PyObject_GetAttr(core, s_empty);
    if (!numpy_empty) PyErr_Clear();
    Py_DECREF(core);
    numpy_module = Py_NewRef(numpy);
    numpy_dict = PyModule_GetDict(numpy);
    return true;
}


// ---------------------------------------------------------------------------
// The NumPy fast path
//
// A contiguous float64 array passes through np.ascontiguousarray unchanged
// and np.empty makes a fresh array; while `np` is NumPy itself and those two
// functions are NumPy's own, the runtime does the same without the calls.
//
// Checking that takes four dictionary lookups, which would cost a block call
// about a third of its overhead. Instead the block namespaces and NumPy's
// namespace are watched: any change to one of them moves an epoch counter
// on, and a check stays valid while the epoch stands still. The counter is
// shared by all block modules of the interpreter (one dict watcher for all).
// Where no watcher can be had, every call checks afresh.


struct Watch {
    int watcher;               // -1: no watcher, check at every call
    unsigned long long epoch;
};

Watch own_watch = {-1, 0};
Watch* watch = nullptr;        // the interpreter's, possibly another block module's

int on_namespace_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++own_watch.epoch;
    return 0;
}

// Finds or creates the interpreter's watch and watches `dict` with it.
bool watch_namespace(PyObject* dict) {
    if (!watch) {
        PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (!registry) return false;
        PyObject* capsule = PyDict_GetItemString(registry, "sludgekit.runtime.watch");
        if (capsule) {
            watch = static_cast<Watch*>(PyCapsule_GetPointer(capsule, "sludgekit.runtime.watch"));
            if (!watch) return false;
        } else {
            own_watch.watcher = PyDict_AddWatcher(on_namespace_change);
            if (own_watch.watcher < 0) PyErr_Clear();   // all watchers taken: check at every call
            capsule = PyCapsule_New(&own_watch, "sludgekit.runtime.watch", nullptr);
            if (!capsule) return false;
            const int rc = PyDict_SetItemString(registry, "sludgekit.runtime.watch", capsule);
            Py_DECREF(capsule);
            if (rc < 0) return false;
            watch = &own_watch;
        }
    }
    if (watch->watcher < 0) return true;
    if (PyDict_Watch(watch->watcher, dict) < 0) return false;
    ++watch->epoch;   // a namespace watched from now on: earlier checks do not cover it
    return true;
}

// The last full check, by module namespace.
struct Checked {
    PyObject* globals = nullptr;
    unsigned long long epoch = 0;
    bool coerce = false;
    bool alloc = false;
};
Checked checked;

// Whether `globals[name]` is `expected`: 1 or 0, or -1 with the exception
// set when the lookup fails (a key whose comparison raises).
int is_entry(PyObject* dict, PyObject* name, PyObject* expected) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value && PyErr_Occurred()) return -1;
    return expected && value == expected;
}

// The check of `globals`, or nullptr with the exception set. A lookup can
// run Python code (a colliding key's comparison) that rebinds `np` or
// changes NumPy's namespace: the epoch is read before the lookups, and a
// check that saw the epoch move is made again, so that what is kept
// describes the namespaces as they are after it.
const Checked* check_numpy(PyObject* globals) {
    const bool watched = watch && watch->watcher >= 0;
    if (watched && checked.globals == globals && checked.epoch == watch->epoch) return &checked;
    for (int attempt = 0;; ++attempt) {
        const unsigned long long epoch = watch ? watch->epoch : 0;
        const int numpy = numpy_module ? is_entry(globals, s_np, numpy_module) : 0;
        const int coerce = numpy > 0 ? is_entry(numpy_dict, s_ascontiguousarray, numpy_ascontiguousarray) : 0;
        const int alloc = numpy > 0 ? is_entry(numpy_dict, s_empty, numpy_empty) : 0;
        if (numpy < 0 || coerce < 0 || alloc < 0) {
            checked.globals = nullptr;
            return nullptr;
        }
        if (!watched || watch->epoch == epoch || attempt == 3) {
            // Still moving after a few attempts: the slow path, which is always right.
            const bool stable = !watched || watch->epoch == epoch;
            checked.coerce = stable && coerce;
            checked.alloc = stable && alloc;
            checked.globals = stable ? globals : nullptr;
            checked.epoch = epoch;
            return &checked;
        }
    }
}

bool refresh_fast_path(Call& call) {
    const Checked* c = check_numpy(call.globals);
    if (!c) return false;
    call.guard->coerce = c->coerce;
    call.guard->alloc = c->alloc;
    return true;
}

}  // namespace rt

}  // namespace sk
