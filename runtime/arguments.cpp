// Argument binding: positional and keyword arguments to parameter
// positions, Python's messages for what does not bind, and numbers through
// the float protocol.
#include "runtime/internal.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace sk {
namespace rt {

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

}  // namespace rt

}  // namespace sk
