// The shared block runtime: function objects, the table-driven argument
// binder, array coercion, result allocation and module building.
#include "block.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace sk {
namespace {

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

}  // namespace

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

struct NumpyGuard {
    signed char coerce = -1;   // -1: not checked since code last ran
    signed char alloc = -1;
    bool ran = false;          // Python code ran during this call: held arrays may have changed
};

namespace {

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

// 1: the fast path holds, 0: it does not, -1: the check failed (exception set).
int fast_coerce(Call& call) {
    if (call.guard->coerce < 0) {
        const Checked* c = check_numpy(call.globals);
        if (!c) return -1;
        call.guard->coerce = c->coerce;
        call.guard->alloc = c->alloc;
    }
    return call.guard->coerce;
}

int fast_alloc(Call& call) {
    if (call.guard->alloc < 0) {
        const Checked* c = check_numpy(call.globals);
        if (!c) return -1;
        call.guard->coerce = c->coerce;
        call.guard->alloc = c->alloc;
    }
    return call.guard->alloc;
}

PyObject* lookup_name(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (!value) {
        if (PyErr_Occurred()) return nullptr;
        value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!value) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            return nullptr;
        }
    }
    return Py_NewRef(value);
}

// np.<attr>, with `np` looked up in the module namespace.
PyObject* numpy_attr(PyObject* globals, PyObject* attr) {
    PyObject* np = lookup_name(globals, s_np);
    if (!np) return nullptr;
    PyObject* value = PyObject_GetAttr(np, attr);
    Py_DECREF(np);
    return value;
}

// np.<func>(first, dtype=np.float64)
PyObject* call_with_float64(PyObject* globals, PyObject* func_name, PyObject* first) {
    PyObject* func = numpy_attr(globals, func_name);
    if (!func) return nullptr;
    PyObject* f64 = numpy_attr(globals, s_float64);
    if (!f64) {
        Py_DECREF(func);
        return nullptr;
    }
    PyObject* argv[2] = {first, f64};
    PyObject* result = PyObject_Vectorcall(func, argv, 1, s_dtype_kw);
    Py_DECREF(f64);
    Py_DECREF(func);
    return result;
}

PyObject* length_error(const char* name, Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "%s must be a 1D float64 array of length %zd", name, n);
    return nullptr;
}

bool is_plain_float64(PyArrayObject* a) {
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a);
}

}  // namespace

void code_ran(Call& call) {
    call.guard->coerce = -1;
    call.guard->alloc = -1;
    call.guard->ran = true;
}

bool code_has_run(const Call& call) { return call.guard->ran; }

bool still_vector(PyObject* array, Py_ssize_t n, const char* name, Use use) {
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    const bool writable = use == Use::Written;
    if (PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == n && is_plain_float64(a) && PyArray_IS_C_CONTIGUOUS(a) &&
        (use == Use::Copied || PyArray_ISALIGNED(a)) && (!writable || PyArray_ISWRITEABLE(a)))
        return true;
    PyErr_Format(PyExc_ValueError,
                 "%s was changed while the call ran Python code: it is no longer a contiguous 1D float64 "
                 "array of length %zd%s",
                 name, n, writable ? " that can be written" : "");
    return false;
}

double* data_of(PyObject* array) { return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))); }

void read_doubles(PyObject* array, double* to, Py_ssize_t n) {
    std::memcpy(to, PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), sizeof(double) * n);
}

PyObject* lookup(Call& call, const char* name) {
    // Bodies look up a handful of names, each given as a string literal:
    // intern each once.
    static struct { const char* text; PyObject* key; } interned[8];
    PyObject* key = nullptr;
    for (auto& entry : interned) {
        if (entry.text == name) {
            key = entry.key;
            break;
        }
        if (!entry.text) {
            if (!(key = PyUnicode_InternFromString(name))) return nullptr;
            entry.text = name;
            entry.key = key;
            break;
        }
    }
    if (!key) {
        PyObject* once = PyUnicode_InternFromString(name);
        if (!once) return nullptr;
        PyObject* value = lookup_name(call.globals, once);
        Py_DECREF(once);
        return value;
    }
    return lookup_name(call.globals, key);
}

PyObject* as_f64_1d(Call& call, PyObject* x, Py_ssize_t n, const char* name) {
    const int fast = fast_coerce(call);
    if (fast < 0) return nullptr;
    if (fast && PyArray_CheckExact(x)) {
        auto* a = reinterpret_cast<PyArrayObject*>(x);
        if (PyArray_NDIM(a) == 1 && PyArray_ISCARRAY_RO(a) && is_plain_float64(a)) {
            if (PyArray_DIM(a, 0) != n) return length_error(name, n);
            return Py_NewRef(x);
        }
    }
    // The real np.ascontiguousarray: it may call back into Python code.
    code_ran(call);
    PyObject* result = call_with_float64(call.globals, s_ascontiguousarray, x);
    if (!result) return nullptr;
    if (!PyArray_Check(result)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return nullptr;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(result);
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", PyArray_NDIM(a));
        Py_DECREF(result);
        return nullptr;
    }
    if (!is_plain_float64(a) || !PyArray_IS_C_CONTIGUOUS(a)) {
        PyErr_Format(PyExc_ValueError, "%s: np.ascontiguousarray did not return a contiguous float64 array", name);
        Py_DECREF(result);
        return nullptr;
    }
    if (PyArray_DIM(a, 0) != n) {
        Py_DECREF(result);
        return length_error(name, n);
    }
    return result;
}

bool check_vector(PyObject* obj, Py_ssize_t n, const char* what) {
    if (!PyArray_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must return a 1D float64 array of length %zd, not %.200s", what, n,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n || !is_plain_float64(a) || !PyArray_ISCARRAY_RO(a)) {
        PyErr_Format(PyExc_ValueError, "%s must return a contiguous 1D float64 array of length %zd", what, n);
        return false;
    }
    return true;
}

PyObject* new_result(Call& call, Py_ssize_t n) {
    const int fast = fast_alloc(call);
    if (fast < 0) return nullptr;
    if (fast) {
        npy_intp dims[1] = {n};
        return PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    }
    code_ran(call);
    PyObject* length = PyLong_FromSsize_t(n);
    if (!length) return nullptr;
    PyObject* result = call_with_float64(call.globals, s_empty, length);
    Py_DECREF(length);
    if (!result) return nullptr;
    // The kernel writes every element: only a buffer it owns may take them.
    if (!check_vector(result, n, "np.empty") || !PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(result))) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "np.empty must return a writable array");
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

bool unpack_pair(PyObject* obj, PyObject** first, PyObject** second) {
    *first = *second = nullptr;
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
        *first = Py_NewRef(PyTuple_GET_ITEM(obj, 0));
        *second = Py_NewRef(PyTuple_GET_ITEM(obj, 1));
        return true;
    }
    PyObject* it = PyObject_GetIter(obj);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    PyObject* items[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        items[i] = PyIter_Next(it);
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            Py_XDECREF(items[0]);
            Py_DECREF(it);
            return false;
        }
    }
    PyObject* extra = PyIter_Next(it);
    Py_DECREF(it);
    if (extra || PyErr_Occurred()) {
        if (extra) {
            Py_DECREF(extra);
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        Py_DECREF(items[0]);
        Py_DECREF(items[1]);
        return false;
    }
    *first = items[0];
    *second = items[1];
    return true;
}

// ---------------------------------------------------------------------------
// Function objects

namespace {

struct FunctionObject;
using Run = PyObject* (*)(FunctionObject* self, PyObject** value, double* number);

// The last class seen that defines none of a method's attribute names.
struct CleanClass {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
};

// A declared function or method, prepared once per process.
struct Compiled {
    const char* name;
    PyObject* pyfunc_name = nullptr;
    std::vector<Param> params;          // self first for methods
    int nrequired = 0;
    PyObject* pyname[kMaxParams] = {};
    PyObject* text_signature = nullptr;
    Run run = nullptr;
    const Function* function = nullptr;
    const Method* method = nullptr;
    // Forward methods: where each argument of the call comes from
    PyObject* target = nullptr;
    int ncall = 0;
    int call_param[kMaxParams] = {};    // -1: an instance attribute
    PyObject* call_attr[kMaxParams] = {};
    int nattrs = 0;                     // instance attributes a call can read
    mutable CleanClass clean_class;     // see InstanceReader
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Compiled* compiled;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* weakrefs;
};

// --- binding

bool count_error(const Compiled& c, Py_ssize_t found) {
    const Py_ssize_t total = static_cast<Py_ssize_t>(c.params.size());
    const bool exact = c.nrequired == total;
    Py_ssize_t expected;
    const char* bound;
    if (found < c.nrequired) {
        expected = c.nrequired;
        bound = "at least";
    } else {
        expected = total;
        bound = "at most";
    }
    if (exact) bound = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", c.name, bound,
                 expected, expected == 1 ? "" : "s", found);
    return false;
}

int param_index(const Compiled& c, PyObject* key) {
    const int n = static_cast<int>(c.params.size());
    for (int i = 0; i < n; ++i)
        if (c.pyname[i] == key) return i;
    if (!PyUnicode_Check(key)) return -1;
    for (int i = 0; i < n; ++i)
        if (PyUnicode_Compare(c.pyname[i], key) == 0) return i;
    return -1;
}

// Reports the first keyword, in the caller's order, that binds nowhere.
bool keyword_error(const Compiled& c, PyObject* kwnames, Py_ssize_t nargs) {
    bool seen[kMaxParams] = {};
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", c.name);
            return false;
        }
        const int i = param_index(c, key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", c.name, key);
            return false;
        }
        if (i < nargs || seen[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", c.name, key);
            return false;
        }
        seen[i] = true;
    }
    PyErr_Format(PyExc_SystemError, "%s(): keyword arguments could not be bound", c.name);
    return false;
}

PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, Py_ssize_t nkw, PyObject* name) {
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == name) return kwvalues[k];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return kwvalues[k];
    }
    return nullptr;
}

// float(v): an exact float as it is; anything else, a float subclass with
// its own __float__ included, through the float protocol (__float__, then
// __index__), as float() takes it.
bool as_number(PyObject* v, double* out) {
    if (PyFloat_CheckExact(v)) {
        *out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyFloat_Check(v)) {
        // PyFloat_AsDouble would read a subclass's stored value and skip its __float__.
        PyObject* f = PyNumber_Float(v);
        if (!f) return false;
        *out = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return true;
    }
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
}

// Binds positional and keyword arguments to parameter positions (borrowed
// references; a defaulted number is left NULL) and converts the numbers.
bool bind(const Compiled& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** value,
          double* number) {
    const Py_ssize_t total = static_cast<Py_ssize_t>(c.params.size());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > total) return count_error(c, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) value[i] = args[i];
    if (nkw == 0) {
        if (nargs < c.nrequired) return count_error(c, nargs);
        for (Py_ssize_t i = nargs; i < total; ++i) value[i] = nullptr;
    } else {
        Py_ssize_t used = 0;
        for (Py_ssize_t i = nargs; i < total; ++i) {
            value[i] = find_keyword(kwnames, args + nargs, nkw, c.pyname[i]);
            if (value[i])
                ++used;
            else if (i < c.nrequired)
                return count_error(c, i);
        }
        if (used < nkw) return keyword_error(c, kwnames, nargs);
    }
    for (Py_ssize_t i = 0; i < total; ++i) {
        const Param& p = c.params[i];
        PyObject* v = value[i];
        if (!v) {
            if (p.fallback == Param::IsNone) value[i] = Py_None;
            if (p.kind == Param::Number) number[i] = p.value;
            continue;
        }
        if (p.kind != Param::Number) continue;
        if (!as_number(v, &number[i])) return false;
    }
    return true;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* value[kMaxParams];
    double number[kMaxParams];
    if (!bind(*f->compiled, args, PyVectorcall_NARGS(nargsf), kwnames, value, number)) return nullptr;
    return f->compiled->run(f, value, number);
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs) {
        PyObject* key;
        PyObject* item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &item)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                             reinterpret_cast<FunctionObject*>(self)->compiled->name);
                return nullptr;
            }
        }
    }
    return PyVectorcall_Call(self, args, kwargs);
}

// --- the bodies

PyObject* run_function(FunctionObject* self, PyObject** value, double* number) {
    const Function& fn = *self->compiled->function;
    NumpyGuard guard;
    Call call{self->globals, value, number, &guard};
    if (fn.body) return fn.body(call);

    Args args;
    std::memcpy(args.number, number, sizeof(double) * self->compiled->params.size());
    PyObject* held[2 * kMaxParams];
    int nheld = 0;
    PyObject* input[kMaxParams];
    double scratch[kMaxScratch];
    Py_ssize_t used = 0;
    PyObject* result = nullptr;
    const std::size_t ninputs = fn.inputs.size();

    // The conversions and the allocation first: each can run Python code
    // (a conversion method, a stand-in np), which can change any array
    // already held.
    if (fn.allocate_first && !(result = new_result(call, fn.result_length))) return nullptr;
    for (std::size_t k = 0; k < ninputs; ++k) {
        const Coerce& in = fn.inputs[k];
        if (!(input[k] = as_f64_1d(call, value[in.param], in.length, in.name))) goto fail;
        held[nheld++] = input[k];
    }
    if (!result && !(result = new_result(call, fn.result_length))) goto fail;

    // No Python code runs from here on: check again what it may have
    // changed, then take the data.
    if (code_has_run(call)) {
        for (std::size_t k = 0; k < ninputs; ++k)
            if (!still_vector(input[k], fn.inputs[k].length, fn.inputs[k].name, Use::Copied)) goto fail;
        if (!still_vector(result, fn.result_length, "the array np.empty returned", Use::Written)) goto fail;
    }
    for (std::size_t k = 0; k < ninputs; ++k) {
        const Coerce& in = fn.inputs[k];
        PyObject* arr = input[k];
        if (!PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(arr)) && !in.private_copy) {
            // The kernel reads doubles: give it an aligned copy of the data
            // (a plain array, whose making runs no Python code).
            npy_intp dims[1] = {in.length};
            PyObject* aligned = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
            if (!aligned) goto fail;
            held[nheld++] = aligned;
            read_doubles(arr, data_of(aligned), in.length);
            arr = aligned;
        }
        if (in.private_copy) {
            double* copy = scratch + used;
            read_doubles(arr, copy, in.length);
            used += in.length;
            args.scratch[in.param] = copy;
            args.array[in.param] = copy;
        } else {
            args.array[in.param] = data_of(arr);
        }
    }
    if (fn.check) {
        char message[256];
        if (!fn.check(args, message, sizeof message)) {
            PyErr_SetString(PyExc_ValueError, message);
            goto fail;
        }
    }
    fn.kernel(data_of(result), args);
    for (int i = 0; i < nheld; ++i) Py_DECREF(held[i]);
    return result;

fail:
    for (int i = 0; i < nheld; ++i) Py_DECREF(held[i]);
    Py_XDECREF(result);
    return nullptr;
}

// float(np.asarray(value, dtype=np.float64).ravel()[0])
PyObject* first_as_float(PyObject* globals, PyObject* value) {
    PyObject* arr = call_with_float64(globals, s_asarray, value);
    if (!arr) return nullptr;
    PyObject* flat = PyObject_CallMethodNoArgs(arr, s_ravel);
    Py_DECREF(arr);
    if (!flat) return nullptr;
    PyObject* item = PyObject_GetItem(flat, s_zero);
    Py_DECREF(flat);
    if (!item) return nullptr;
    PyObject* result = PyNumber_Float(item);
    Py_DECREF(item);
    return result;
}

// self.x = init(value)
bool store_initial_state(FunctionObject* f, PyObject* self, PyObject* value) {
    PyObject* init = lookup_name(f->globals, s_init);
    if (!init) return false;
    PyObject* state = PyObject_CallOneArg(init, value);
    Py_DECREF(init);
    if (!state) return false;
    const int rc = PyObject_SetAttr(self, s_x, state);
    Py_DECREF(state);
    return rc == 0;
}

PyObject* run_constructor(FunctionObject* f, PyObject** value, double*) {
    const Compiled& c = *f->compiled;
    const std::vector<Stored>& stored = c.method->stored;
    PyObject* self = value[0];
    NumpyGuard guard;
    Call call{f->globals, value, nullptr, &guard};
    // Parameters first, in declaration order; the state last, since init()
    // is a call that the stored parameters do not depend on.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < stored.size(); ++i) {
            const Stored& s = stored[i];
            if ((s.kind == Stored::State) != (pass == 1)) continue;
            PyObject* v = value[i + 1];
            if (s.kind == Stored::State) {
                if (!store_initial_state(f, self, v)) return nullptr;
                continue;
            }
            PyObject* attr = s.kind == Stored::Array ? as_f64_1d(call, v, s.length, s.name)
                                                     : first_as_float(f->globals, v);
            if (!attr) return nullptr;
            code_ran(call);   // setting an attribute may run Python code
            const int rc = PyObject_SetAttr(self, c.pyname[i + 1], attr);
            Py_DECREF(attr);
            if (rc < 0) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* run_initialize(FunctionObject* f, PyObject** value, double*) {
    PyObject* self = value[0];
    if (value[1] != Py_None && !store_initial_state(f, self, value[1])) return nullptr;
    PyObject* state = PyObject_GetAttr(self, s_x);
    if (!state) return nullptr;
    PyObject* copy = PyObject_CallMethodNoArgs(state, s_copy);
    Py_DECREF(state);
    return copy;
}

// Reads the instance attributes a forwarding method passes on. For an
// instance of a class that neither customises attribute access nor defines
// the name itself, `self.name` is the entry of the instance dictionary: read
// it there directly, which costs a method call a third of what the generic
// lookup costs. Anything else goes through the generic lookup.
//
// Whether the class defines one of the names is a lookup in the class and
// its bases for each name; the answer holds until the class or a base
// changes, which gives the class a new version tag. So a method remembers
// the last class (and its tag) that defined none of its names.

class InstanceReader {
public:
    InstanceReader(PyObject* self, CleanClass& clean) : self_(self), clean_(clean) {
#if PY_VERSION_HEX < 0x030E0000
        PyTypeObject* type = Py_TYPE(self);
        // The class's tag before any read: a read can run Python code (a
        // colliding key's comparison) that changes the class.
        tag_ = type->tp_version_tag;
        generic_ = type->tp_getattro == PyObject_GenericGetAttr;
        known_clean_ = generic_ && clean.type == type && tag_ != 0 && clean.tag == tag_;
#endif
    }
    ~InstanceReader() { Py_XDECREF(dict_); }
    InstanceReader(const InstanceReader&) = delete;
    InstanceReader& operator=(const InstanceReader&) = delete;

    // Called after the reads: if `names` names were looked up in the class,
    // all that the method can read, and none was there, remember that.
    void done(int names) {
#if PY_VERSION_HEX < 0x030E0000
        PyTypeObject* type = Py_TYPE(self_);
        // Recorded with the tag read before the reads: a class changed
        // meanwhile has another tag, so the record does not cover it.
        if (dict_ && !known_clean_ && all_clean_ && checked_ == names && tag_ != 0) {
            clean_.type = type;
            clean_.tag = tag_;
        }
#endif
    }

    PyObject* get(PyObject* name) {
#if PY_VERSION_HEX < 0x030E0000
        // The instance dictionary, fetched at the first read (a method that
        // reads no attribute never needs it).
        if (generic_ && !dict_ && !(dict_ = PyObject_GenericGetDict(self_, nullptr))) {
            PyErr_Clear();
            generic_ = false;
        }
        if (dict_ && (known_clean_ || (!_PyType_Lookup(Py_TYPE(self_), name) && ++checked_))) {
            PyObject* value = PyDict_GetItemWithError(dict_, name);
            if (value) return Py_NewRef(value);
            if (PyErr_Occurred()) return nullptr;
        } else {
            all_clean_ = false;
        }
#endif
        return PyObject_GetAttr(self_, name);   // also the AttributeError
    }

private:
    PyObject* self_;
    CleanClass& clean_;
    PyObject* dict_ = nullptr;
    bool generic_ = false;
    bool known_clean_ = false;
    bool all_clean_ = true;
    int checked_ = 0;
    unsigned int tag_ = 0;
};

PyObject* run_forward(FunctionObject* f, PyObject** value, double*) {
    const Compiled& c = *f->compiled;
    PyObject* self = value[0];
    PyObject* owned[2 * kMaxParams];
    int nowned = 0;
    PyObject* argv[kMaxParams];
    PyObject* target = nullptr;
    PyObject* result = nullptr;
    const int nparams = static_cast<int>(c.params.size());
    InstanceReader attrs(self, c.clean_class);

    // A None default stands for the instance attribute of that name.
    for (int i = 1; i < nparams; ++i) {
        if (c.params[i].fallback == Param::IsNone && value[i] == Py_None) {
            PyObject* attr = attrs.get(c.pyname[i]);
            if (!attr) goto done;
            owned[nowned++] = value[i] = attr;
        }
    }
    if (!(target = lookup_name(f->globals, c.target))) goto done;
    for (int k = 0; k < c.ncall; ++k) {
        if (c.call_param[k] >= 0) {
            argv[k] = value[c.call_param[k]];
        } else {
            PyObject* attr = attrs.get(c.call_attr[k]);
            if (!attr) goto done;
            owned[nowned++] = argv[k] = attr;
        }
    }
    attrs.done(c.nattrs);
    result = PyObject_Vectorcall(target, argv, c.ncall, nullptr);
    if (result && c.method->keeps_state) {
        PyObject *state, *outputs;
        const bool ok = unpack_pair(result, &state, &outputs);
        Py_SETREF(result, nullptr);
        if (ok) {
            if (PyObject_SetAttr(self, s_x, state) == 0)
                result = outputs;
            else
                Py_DECREF(outputs);
            Py_DECREF(state);
        }
    }
done:
    Py_XDECREF(target);
    for (int i = 0; i < nowned; ++i) Py_DECREF(owned[i]);
    return result;
}

// --- the type

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->globals);
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->globals);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    PyObject_GC_Del(self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->module); }
PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_text_signature(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->compiled->text_signature);
}

// Pickled by reference, like a Python function.
PyObject* function_reduce(PyObject* self, PyObject*) { return get_qualname(self, nullptr); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type: the head is initialised here, the slots in ready_function_type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

bool ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return true;
    FunctionType.tp_name = "sludgekit.block_function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_call = function_call;
    FunctionType.tp_descr_get = function_get;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    return PyType_Ready(&FunctionType) == 0;
}

PyObject* new_function(const Compiled* c, PyObject* qualname, PyObject* module, PyObject* globals) {
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->compiled = c;
    f->name = Py_NewRef(c->pyfunc_name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module);
    f->globals = Py_NewRef(globals);
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

// --- preparing the declarations

const Module* g_spec;
std::vector<Compiled>* g_functions;   // one per declared function
std::vector<Compiled>* g_methods;     // one per declared method (aliases included, unused)

bool spec_error(const char* what, const char* name) {
    PyErr_Format(PyExc_SystemError, "block declaration of %s: %s", name, what);
    return false;
}

std::string format_default(const Param& p) {
    if (p.fallback == Param::IsNone) return "None";
    char* text = PyOS_double_to_string(p.value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) return "?";
    std::string s(text);
    PyMem_Free(text);
    return s;
}

bool compile_signature(Compiled& c, const char* name, std::vector<Param> params) {
    if (params.size() > static_cast<size_t>(kMaxParams)) return spec_error("too many parameters", name);
    c.name = name;
    c.params = std::move(params);
    if (!(c.pyfunc_name = PyUnicode_InternFromString(name))) return false;
    std::string text = "(";
    bool optional = false;
    for (size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (!(c.pyname[i] = PyUnicode_InternFromString(p.name))) return false;
        if (p.fallback == Param::Required) {
            if (optional) return spec_error("a required parameter follows a default", name);
            ++c.nrequired;
        } else {
            optional = true;
        }
        if (i) text += ", ";
        text += p.name;
        if (p.fallback != Param::Required) text += "=" + format_default(p);
    }
    text += ")";
    return (c.text_signature = PyUnicode_FromString(text.c_str())) != nullptr;
}

bool compile_function(Compiled& c, const Function& fn) {
    c.function = &fn;
    c.run = run_function;
    Py_ssize_t scratch = 0;
    for (const Coerce& in : fn.inputs) {
        if (in.param < 0 || in.param >= static_cast<int>(fn.params.size()))
            return spec_error("an input names no parameter", fn.name);
        if (in.private_copy) scratch += in.length;
    }
    if (scratch > kMaxScratch) return spec_error("private copies exceed the scratch space", fn.name);
    if (!fn.body && !fn.kernel) return spec_error("neither a kernel nor a body", fn.name);
    return compile_signature(c, fn.name, fn.params);
}

bool compile_method(Compiled& c, const Method& m) {
    c.method = &m;
    std::vector<Param> params{arg("self")};
    switch (m.kind) {
        case Method::Alias:
            c.name = m.name;
            return true;
        case Method::Constructor:
            for (const Stored& s : m.stored) params.push_back(arg(s.name));
            c.run = run_constructor;
            break;
        case Method::Initialize:
            params.insert(params.end(), m.params.begin(), m.params.end());
            c.run = run_initialize;
            break;
        case Method::Forward:
            params.insert(params.end(), m.params.begin(), m.params.end());
            c.run = run_forward;
            break;
    }
    if (!compile_signature(c, m.name, std::move(params))) return false;
    if (m.kind != Method::Forward) return true;
    if (!(c.target = PyUnicode_InternFromString(m.target))) return false;
    if (m.call.size() > static_cast<size_t>(kMaxParams)) return spec_error("too many call arguments", m.name);
    c.ncall = static_cast<int>(m.call.size());
    for (int k = 0; k < c.ncall; ++k) {
        c.call_param[k] = -1;
        for (size_t i = 1; i < c.params.size(); ++i)
            if (std::strcmp(c.params[i].name, m.call[k]) == 0) c.call_param[k] = static_cast<int>(i);
        if (c.call_param[k] < 0 && !(c.call_attr[k] = PyUnicode_InternFromString(m.call[k]))) return false;
        if (c.call_param[k] < 0) ++c.nattrs;
    }
    for (size_t i = 1; i < c.params.size(); ++i)
        if (c.params[i].fallback == Param::IsNone) ++c.nattrs;   // read when given None
    return true;
}

bool prepare() {
    if (g_functions) return true;
    auto* functions = new std::vector<Compiled>(g_spec->functions.size());
    auto* methods = new std::vector<Compiled>(g_spec->block.methods.size());
    for (size_t i = 0; i < functions->size(); ++i)
        if (!compile_function((*functions)[i], g_spec->functions[i])) return false;
    for (size_t i = 0; i < methods->size(); ++i)
        if (!compile_method((*methods)[i], g_spec->block.methods[i])) return false;
    g_functions = functions;
    g_methods = methods;
    return true;
}

// --- the module

std::string class_doc(const Class& block) {
    std::string doc = block.title;
    for (const Method& m : block.methods) {
        if (m.kind != Method::Constructor || m.stored.empty()) continue;
        doc += "\n\n    Parameters:\n      ";
        for (size_t i = 0; i < m.stored.size(); ++i) {
            if (i) doc += ", ";
            doc += m.stored[i].name;
        }
        doc += "\n    ";
    }
    return doc;
}

PyObject* build_class(PyObject* modname, PyObject* globals) {
    const Class& block = g_spec->block;
    PyObject* name = PyUnicode_FromString(block.name);
    PyObject* ns = PyDict_New();
    PyObject* doc = PyUnicode_FromString(class_doc(block).c_str());
    PyObject* bases = PyTuple_New(0);
    PyObject* cls = nullptr;
    if (!name || !ns || !doc || !bases) goto done;
    if (PyDict_SetItemString(ns, "__module__", modname) < 0 || PyDict_SetItemString(ns, "__qualname__", name) < 0 ||
        PyDict_SetItemString(ns, "__doc__", doc) < 0)
        goto done;
    for (size_t i = 0; i < block.methods.size(); ++i) {
        const Method& m = block.methods[i];
        if (m.kind == Method::Alias) {
            PyObject* target = PyDict_GetItemString(ns, m.target);
            if (!target) {
                spec_error("an alias of an undeclared method", m.name);
                goto done;
            }
            if (PyDict_SetItemString(ns, m.name, target) < 0) goto done;
            continue;
        }
        PyObject* qualname = PyUnicode_FromFormat("%s.%s", block.name, m.name);
        if (!qualname) goto done;
        PyObject* fn = new_function(&(*g_methods)[i], qualname, modname, globals);
        Py_DECREF(qualname);
        if (!fn) goto done;
        const int rc = PyDict_SetItemString(ns, m.name, fn);
        Py_DECREF(fn);
        if (rc < 0) goto done;
    }
    cls = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name, bases, ns, nullptr);
done:
    Py_XDECREF(name);
    Py_XDECREF(ns);
    Py_XDECREF(doc);
    Py_XDECREF(bases);
    return cls;
}

int add_steal(PyObject* module, const char* name, PyObject* value) {
    if (!value) return -1;
    const int rc = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return rc;
}

// Builds the namespace in its fixed order: np, the functions, the class,
// Block, __all__, __test__. Any failure fails the import.
int exec_block(PyObject* module) {
    if (!intern_all() || !ready_function_type()) return -1;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (!numpy) return -1;
    if (PyArray_ImportNumPyAPI() < 0 || !capture_numpy(numpy)) {
        Py_DECREF(numpy);
        return -1;
    }
    if (add_steal(module, "np", numpy) < 0 || !prepare()) return -1;
    if (!watch_namespace(numpy_dict) || !watch_namespace(PyModule_GetDict(module))) return -1;

    PyObject* modname = PyModule_GetNameObject(module);
    if (!modname) return -1;
    PyObject* globals = PyModule_GetDict(module);
    PyObject* all = PyList_New(0);
    PyObject* cls = nullptr;
    int rc = -1;
    if (!all) goto done;
    for (size_t i = 0; i < g_functions->size(); ++i) {
        const Compiled& c = (*g_functions)[i];
        if (add_steal(module, c.name, new_function(&c, c.pyfunc_name, modname, globals)) < 0 ||
            PyList_Append(all, c.pyfunc_name) < 0)
            goto done;
    }
    if (!(cls = build_class(modname, globals))) goto done;
    if (PyModule_AddObjectRef(module, g_spec->block.name, cls) < 0 || PyModule_AddObjectRef(module, "Block", cls) < 0)
        goto done;
    {
        PyObject* cls_name = PyUnicode_FromString(g_spec->block.name);
        PyObject* block_name = PyUnicode_FromString("Block");
        const bool ok = cls_name && block_name && PyList_Append(all, cls_name) == 0 && PyList_Append(all, block_name) == 0;
        Py_XDECREF(cls_name);
        Py_XDECREF(block_name);
        if (!ok) goto done;
    }
    if (PyModule_AddObjectRef(module, "__all__", all) < 0 || add_steal(module, "__test__", PyDict_New()) < 0) goto done;
    rc = 0;
done:
    Py_XDECREF(cls);
    Py_XDECREF(all);
    Py_DECREF(modname);
    return rc;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_block)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace

PyModuleDef* module_def(const Module& spec) {
    g_spec = &spec;
    g_def.m_name = spec.name;
    return &g_def;
}

}  // namespace sk
