// Array coercion and result allocation: _as_f64_1d, np.empty, the checks
// of the arrays a call holds, and the helpers hand-written bodies use.
#include "runtime/internal.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace sk {
namespace rt {

// Turns Python objects into one-dimensional float64 arrays of a required length, allocates result
// arrays and rechecks held arrays once Python code may have altered them. While the guard finds np
// and its functions to be NumPy's own, coercion and allocation skip the Python calls; otherwise
// they call whatever np names in the module namespace and verify what comes back. Those two slow
// paths first reset the guard through code_ran, so later steps check again. Names resolve in the
// module namespace, then the builtins, and come back as new references.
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
    // The count of 1 covers only the positional argument; f64 follows it in argv and is matched to
    // the one name in s_dtype_kw.
    PyObject* result = PyObject_Vectorcall(func, argv, 1, s_dtype_kw);
    Py_DECREF(f64);
    Py_DECREF(func);
    return result;
}

// Returns nullptr with the exception set, so a caller can fail in one return statement.
PyObject* length_error(const char* name, Py_ssize_t n) {
    PyErr_Format(PyExc_ValueError, "%s must be a 1D float64 array of length %zd", name, n);
    return nullptr;
}


// float(np.asarray(value, dtype=np.float64).ravel()[0])
PyObject* first_as_float(PyObject* globals, PyObject* value) {
    PyObject* arr = call_with_float64(globals, s_asarray, value);
    if (!arr) return nullptr;
    PyObject* flat = PyObject_CallMethodNoArgs(arr, s_ravel);
    Py_DECREF(arr);
    if (!flat) return nullptr;
    // Flattening first lets a scalar or an array of any shape serve: [[3, 4]] gives 3.0. An empty
    // input has no item 0 and fails here with an IndexError.
    PyObject* item = PyObject_GetItem(flat, s_zero);
    Py_DECREF(flat);
    if (!item) return nullptr;
    PyObject* result = PyNumber_Float(item);
    Py_DECREF(item);
    return result;
}

}  // namespace rt

using namespace rt;

// Setting both answers to -1 forces the next fast_coerce or fast_alloc to check NumPy again. The
// ran flag is not cleared here, since arrays held before this point stay in doubt.
void code_ran(Call& call) {
    call.guard->coerce = -1;
    call.guard->alloc = -1;
    call.guard->ran = true;
}

bool code_has_run(const Call& call) { return python_ran(call); }

// Python code can reshape an array in place or change its flags while a reference is held, so the
// earlier checks are repeated in full. Alignment is waived for Use::Copied because a bytewise copy
// does not need it, and only Use::Written asks for a writable buffer.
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

double* data_of(PyObject* array) { return array_data(array); }

void read_doubles(PyObject* array, double* to, Py_ssize_t n) { copy_doubles(array, to, n); }

PyObject* lookup(Call& call, const char* name) {
    // Bodies look up a handful of names, each given as a string literal:
    // intern each once.
    static struct { const char* text; PyObject* key; } interned[8];
    PyObject* key = nullptr;
    for (auto& entry : interned) {
        // Compares addresses, not text. The same name at another address just takes a further
        // slot, and interning gives both slots the same key.
        if (entry.text == name) {
            key = entry.key;
            break;
        }
        // Slots fill from the front, so the first empty one ends the search. The text is stored
        // only after interning succeeds, which leaves the slot free after a failure.
        if (!entry.text) {
            if (!(key = PyUnicode_InternFromString(name))) return nullptr;
            entry.text = name;
            entry.key = key;
            break;
        }
    }
    // With all eight slots taken by other names, the string is interned for this lookup alone and
    // released afterwards.
    if (!key) {
        PyObject* once = PyUnicode_InternFromString(name);
        if (!once) return nullptr;
        PyObject* value = lookup_name(call.globals, once);
        Py_DECREF(once);
        return value;
    }
    return lookup_name(call.globals, key);
}

// Returns a new reference, which on the fast path is x itself and not a copy: writing through it
// would change the caller's array.
PyObject* as_f64_1d(Call& call, PyObject* x, Py_ssize_t n, const char* name) {
    const int fast = fast_coerce(call);
    if (fast < 0) return nullptr;
    if (fast && PyArray_CheckExact(x)) {
        auto* a = reinterpret_cast<PyArrayObject*>(x);
        if (PyArray_NDIM(a) == 1 && PyArray_ISCARRAY_RO(a) && is_plain_float64(a)) {
            // The array already has the right type and layout, so a wrong length is final and the
            // slow path could not mend it.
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
    // Alignment is not required here, unlike on the fast path; run_function makes an aligned copy
    // before a kernel reads the data.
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
        // The elements are uninitialised, as with np.empty, so the caller must fill all n of them
        // before the array reaches Python.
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
        // check_vector sets its own exception; only a read-only array gets here without one.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "np.empty must return a writable array");
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// On success the caller owns both references; on failure both outputs stay null and an exception
// is set.
bool unpack_pair(PyObject* obj, PyObject** first, PyObject** second) {
    *first = *second = nullptr;
    // Only an exact tuple is read directly, since a subclass may define its own iteration.
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
        *first = Py_NewRef(PyTuple_GET_ITEM(obj, 0));
        *second = Py_NewRef(PyTuple_GET_ITEM(obj, 1));
        return true;
    }
    PyObject* it = PyObject_GetIter(obj);
    if (!it) {
        // Only a TypeError is reworded; any other exception raised by the object's own code passes
        // through.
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
            // A null item means either exhaustion or an error raised by the iterator, and that
            // error must not be replaced. For a one-item iterable, i is 1 and the message says
            // "got 1".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            Py_XDECREF(items[0]);
            Py_DECREF(it);
            return false;
        }
    }
    // A third fetch is the only way to tell exactly two items from more; it must yield nothing and
    // raise nothing.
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

}  // namespace sk
