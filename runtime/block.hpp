// The shared block runtime: a block module is declared as data (its
// functions, their parameters, which arrays they coerce, the result length
// and the kernel) and this runtime turns the declaration into a Python
// extension module with the common calling convention of every block.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <vector>

namespace sk {

// Upper bounds that keep every call on the stack.
constexpr int kMaxParams = 12;           // parameters of one function or method, self included
constexpr Py_ssize_t kMaxScratch = 64;   // doubles of private state copies in one call

// ---------------------------------------------------------------------------
// Parameters

struct Param {
    enum Kind { Object, Number };              // Number: converted by the float protocol at binding
    enum Default { Required, IsNone, IsValue };
    const char* name;
    Kind kind;
    Default fallback;
    double value;                              // the default of an IsValue number
};

inline Param arg(const char* name) { return {name, Param::Object, Param::Required, 0.0}; }
inline Param arg_or_none(const char* name) { return {name, Param::Object, Param::IsNone, 0.0}; }
inline Param num(const char* name) { return {name, Param::Number, Param::Required, 0.0}; }
inline Param num(const char* name, double value) { return {name, Param::Number, Param::IsValue, value}; }

// ---------------------------------------------------------------------------
// Module-level functions

// What a kernel sees of one call: the coerced input buffers, the private
// copies and the converted numbers, each indexed by parameter position.
struct Args {
    const double* array[kMaxParams];
    double* scratch[kMaxParams];
    double number[kMaxParams];

    const double* in(int param) const { return array[param]; }
    double* copy(int param) const { return scratch[param]; }
    double num(int param) const { return number[param]; }
};

using Kernel = void (*)(double* result, const Args& args);

// A check of argument values that the kernel cannot handle, made after the
// coercions: false, with the ValueError message written, refuses the call.
using Check = bool (*)(const Args& args, char* message, std::size_t size);

// One array argument: which parameter, its required length, the name the
// length message shows, and whether the kernel gets a private copy of it
// (for kernels that use the buffer as scratch).
struct Coerce {
    int param;
    Py_ssize_t length;
    const char* name;
    bool private_copy;
};

inline Coerce array(int param, Py_ssize_t length, const char* name) { return {param, length, name, false}; }
inline Coerce private_copy(int param, Py_ssize_t length, const char* name) { return {param, length, name, true}; }

struct Call;
// A function whose body is not coerce / allocate / kernel writes its own
// body on the runtime's helpers.
using Body = PyObject* (*)(Call& call);

struct Function {
    const char* name;
    std::vector<Param> params;
    std::vector<Coerce> inputs;     // coerced in this order
    Py_ssize_t result_length;
    Kernel kernel;
    bool allocate_first;            // allocate the result before coercing the inputs
    Body body;                      // when set, replaces the standard body
    Check check;                    // optional
};

// The standard body: coerce the inputs in order, allocate the result, run
// the kernel on the raw buffers, return the result.
inline Function function(const char* name, std::vector<Param> params, std::vector<Coerce> inputs,
                         Py_ssize_t result_length, Kernel kernel, Check check = nullptr) {
    return {name, std::move(params), std::move(inputs), result_length, kernel, false, nullptr, check};
}

template <Py_ssize_t N>
void copy_kernel(double* result, const Args& args) {
    const double* from = args.in(0);
    for (Py_ssize_t i = 0; i < N; ++i) result[i] = from[i];
}

// `init(param)`: a new array holding the N values of the initial state.
// The result is allocated before the argument is coerced.
template <Py_ssize_t N>
Function init_function(const char* param, const char* message_name) {
    return {"init", {arg(param)}, {array(0, N, message_name)}, N, copy_kernel<N>, true, nullptr, nullptr};
}

inline Function custom_function(const char* name, std::vector<Param> params, Body body) {
    return {name, std::move(params), {}, 0, nullptr, false, body, nullptr};
}

// ---------------------------------------------------------------------------
// The block class

// How the constructor stores one of its parameters on the instance.
struct Stored {
    enum Kind { Array, Scalar, State };
    const char* name;
    Kind kind;
    Py_ssize_t length;   // Array: required length (the name is also the message name)
};

// The parameter coerced to a float64 array and stored as is (it may be the
// caller's own array).
inline Stored stored_array(const char* name, Py_ssize_t length) { return {name, Stored::Array, length}; }
// float(np.asarray(value, dtype=np.float64).ravel()[0])
inline Stored stored_scalar(const char* name) { return {name, Stored::Scalar, 0}; }
// The initial state: stored as `x` = init(value), after every other attribute.
inline Stored stored_state(const char* name) { return {name, Stored::State, 0}; }

struct Method {
    enum Kind { Constructor, Initialize, Forward, Alias };
    Kind kind;
    const char* name;
    std::vector<Param> params;          // after self
    std::vector<Stored> stored;         // Constructor
    const char* target;                 // Forward: the module function; Alias: the aliased method
    std::vector<const char*> call;      // Forward: argument names, a method parameter or an instance attribute
    bool keeps_state;                   // Forward: the result is (new state, outputs); store the state, return the outputs
};

inline Method constructor(std::vector<Stored> stored) {
    return {Method::Constructor, "__init__", {}, std::move(stored), nullptr, {}, false};
}
// initialize(self, <state>=None): replace the state when given, return a copy of it.
inline Method initializer(const char* state_param) {
    return {Method::Initialize, "initialize", {arg_or_none(state_param)}, {}, "init", {}, false};
}
// A method that calls the module function `target` by name; a None default
// parameter stands for the instance attribute of the same name.
inline Method forward(const char* name, std::vector<Param> params, std::vector<const char*> call) {
    return {Method::Forward, name, std::move(params), {}, name, std::move(call), false};
}
inline Method forward_stepping(const char* name, std::vector<Param> params, std::vector<const char*> call) {
    return {Method::Forward, name, std::move(params), {}, name, std::move(call), true};
}
inline Method alias(const char* name, const char* of) {
    return {Method::Alias, name, {}, {}, of, {}, false};
}

struct Class {
    const char* name;
    const char* title;                  // first docstring line
    std::vector<Method> methods;        // namespace order
};

struct Module {
    const char* name;                   // full dotted name
    std::vector<Function> functions;    // namespace order
    Class block;
};

// The module definition of a block; PyInit_<name> returns
// PyModuleDef_Init(sk::module_def(spec)).
PyModuleDef* module_def(const Module& spec);

// ---------------------------------------------------------------------------
// Helpers for hand-written function bodies

struct NumpyGuard;

// One bound call of a function with a custom body.
struct Call {
    PyObject* globals;                  // the module namespace
    PyObject* const* value;             // bound arguments by parameter position
    const double* number;               // converted numbers by parameter position
    NumpyGuard* guard;
};

// _as_f64_1d(x, n, name): new reference to a contiguous 1-D float64 ndarray
// of n elements, or NULL with the exception set.
PyObject* as_f64_1d(Call& call, PyObject* x, Py_ssize_t n, const char* name);
// np.empty(n, dtype=np.float64), checked to be a writable 1-D float64 buffer.
PyObject* new_result(Call& call, Py_ssize_t n);
// A name in the module namespace (then builtins), NameError when missing.
PyObject* lookup(Call& call, const char* name);
// A result of a looked-up function that a body reads as n doubles.
bool check_vector(PyObject* obj, Py_ssize_t n, const char* what);
// Python's unpacking `a, b = obj`, with its messages.
bool unpack_pair(PyObject* obj, PyObject** first, PyObject** second);
// Python code may have run (a user callable, an object's conversion
// method): the NumPy fast path must be checked again before it is used.
void code_ran(Call& call);
// Whether Python code ran since the call began: then every array the call
// holds may have been changed (ndarray.__setstate__ replaces a live
// array's buffer) and must be checked again before its data is used.
bool code_has_run(const Call& call);
// How the data of a held array is used: copied out (any alignment), read in
// place, or written in place.
enum class Use { Copied, Read, Written };
// Checks again that a held array is a contiguous 1D float64 array of n
// elements (aligned unless copied, writable if written); a ValueError
// naming it otherwise. Call it after the last point where Python code can
// run, then take its data.
bool still_vector(PyObject* array, Py_ssize_t n, const char* name, Use use);
// The data of an array that new_result or check_vector accepted. An array
// from as_f64_1d may be an unaligned view (a float64 view at an odd offset
// of a byte buffer): read that one with read_doubles instead.
double* data_of(PyObject* array);
// Copies the n doubles of an array that as_f64_1d accepted, aligned or not.
void read_doubles(PyObject* array, double* to, Py_ssize_t n);

}  // namespace sk
