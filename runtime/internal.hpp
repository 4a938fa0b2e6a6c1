// The block runtime's own declarations, shared by its files (block.hpp is
// the interface the bindings use):
//
//   numpy_path.cpp  the NumPy fast path and its watched namespaces
//   arrays.cpp      array coercion and result allocation
//   arguments.cpp   argument binding
//   function.cpp    the function object type and the bodies of a call
//   module.cpp      class and module building
#pragma once

#include "runtime/block.hpp"

// One NumPy C API table for all the runtime's files, filled in module.cpp.
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL sludgekit_runtime_ARRAY_API
#ifndef SK_RUNTIME_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstring>
#include <vector>

namespace sk {

// Whether a call may take the NumPy fast path, found out once per call
// (again after Python code ran).
struct NumpyGuard {
    signed char coerce = -1;   // -1: not checked since code last ran
    signed char alloc = -1;
    bool ran = false;          // Python code ran during this call: held arrays may have changed
};

namespace rt {

// --- the NumPy fast path (numpy_path.cpp)

// Interned names, set once per process.
extern PyObject* s_np;
extern PyObject* s_ascontiguousarray;
extern PyObject* s_empty;
extern PyObject* s_float64;
extern PyObject* s_asarray;
extern PyObject* s_ravel;
extern PyObject* s_copy;
extern PyObject* s_x;
extern PyObject* s_init;
extern PyObject* s_dtype_kw;
extern PyObject* s_zero;
// The module that `import numpy` gave, its namespace, and its own functions.
extern PyObject* numpy_module;
extern PyObject* numpy_dict;
extern PyObject* numpy_ascontiguousarray;
extern PyObject* numpy_empty;

bool intern_all();
bool capture_numpy(PyObject* numpy);
// Watches a namespace: any change to it ends the checks made so far.
bool watch_namespace(PyObject* dict);
// Checks the fast path for this call (both answers); false with the exception set when a lookup fails.
bool refresh_fast_path(Call& call);
// 1: the fast path holds for this call, 0: it does not, -1: the check failed
// (exception set). Inline: on the fast path it is one load.
inline int fast_coerce(Call& call) {
    if (call.guard->coerce < 0 && !refresh_fast_path(call)) return -1;
    return call.guard->coerce;
}
inline int fast_alloc(Call& call) {
    if (call.guard->alloc < 0 && !refresh_fast_path(call)) return -1;
    return call.guard->alloc;
}

// --- arrays (arrays.cpp)

// A name in the module namespace, then builtins; NameError when missing.
PyObject* lookup_name(PyObject* globals, PyObject* name);
// np.<func>(first, dtype=np.float64)
PyObject* call_with_float64(PyObject* globals, PyObject* func_name, PyObject* first);
inline bool is_plain_float64(PyArrayObject* a) { return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a); }

// The inline forms of data_of, read_doubles and code_has_run, for the
// runtime's own hot path.
inline double* array_data(PyObject* array) {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}
inline void copy_doubles(PyObject* array, double* to, Py_ssize_t n) {
    std::memcpy(to, PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), sizeof(double) * n);
}
inline bool python_ran(const Call& call) { return call.guard->ran; }

// The inputs and the result of a standard body: the fast path inline, the
// general one (and its messages) in as_f64_1d and new_result.
inline PyObject* input_array(Call& call, PyObject* x, Py_ssize_t n, const char* name) {
    const int fast = fast_coerce(call);
    if (fast < 0) return nullptr;
    if (fast && PyArray_CheckExact(x)) {
        auto* a = reinterpret_cast<PyArrayObject*>(x);
        if (PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == n && PyArray_ISCARRAY_RO(a) && is_plain_float64(a))
            return Py_NewRef(x);
    }
    return as_f64_1d(call, x, n, name);
}
inline PyObject* result_array(Call& call, Py_ssize_t n) {
    const int fast = fast_alloc(call);
    if (fast < 0) return nullptr;
    if (fast) {
        npy_intp dims[1] = {n};
        return PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    }
    return new_result(call, n);
}
// float(np.asarray(value, dtype=np.float64).ravel()[0])
PyObject* first_as_float(PyObject* globals, PyObject* value);

// --- function objects (function.cpp) and their binding (arguments.cpp)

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

// Binds positional and keyword arguments to parameter positions and converts the numbers.
bool bind(const Compiled& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** value,
          double* number);

PyObject* run_function(FunctionObject* self, PyObject** value, double* number);
PyObject* run_constructor(FunctionObject* f, PyObject** value, double*);
PyObject* run_initialize(FunctionObject* f, PyObject** value, double*);
PyObject* run_forward(FunctionObject* f, PyObject** value, double*);
bool ready_function_type();
PyObject* new_function(const Compiled* c, PyObject* qualname, PyObject* module, PyObject* globals);

}  // namespace rt
}  // namespace sk
