// sludgekit.flowlag: init, outputs, rhs, step and the FlowLag class.
#include "runtime/block.hpp"
#include "flowlag/kernel.hpp"

namespace {

enum { X, U, PAR1 };        // outputs(x, u, PAR1)
enum { RHS_T = 2 };         // rhs(x, u, T)
enum { STEP_T = 3, DT };    // step(x, u, PAR1, T, dt)

void outputs_kernel(double* y, const sk::Args& a) { flowlag_outputs(y, a.in(X), a.in(PAR1)); }

void rhs_kernel(double* dx, const sk::Args& a) { flowlag_kernel(dx, a.copy(X), a.in(U), a.num(RHS_T)); }

// step(x, u, PAR1, T, dt) -> (new state, outputs of the new state). The
// module's rhs and outputs are looked up at each call, so replacing them
// changes the step.
PyObject* step_body(sk::Call& call) {
    const double T = call.number[STEP_T];
    const double dt = call.number[DT];
    PyObject *x = nullptr, *state = nullptr, *rhs = nullptr, *T_obj = nullptr, *dx = nullptr, *u = nullptr,
             *outputs = nullptr, *y = nullptr, *result = nullptr;

    if (!(x = sk::as_f64_1d(call, call.value[X], 21, "x"))) goto done;
    if (!(state = sk::new_result(call, 21))) goto done;
    // The allocation may have run Python code that changed x.
    if (sk::code_has_run(call) && !sk::still_vector(x, 21, "x", sk::Use::Copied)) goto done;
    sk::read_doubles(x, sk::data_of(state), 21);

    // rhs gets T as the float it was converted to (the caller's own object
    // when that already is a float).
    T_obj = PyFloat_CheckExact(call.value[STEP_T]) ? Py_NewRef(call.value[STEP_T]) : PyFloat_FromDouble(T);
    if (!(rhs = sk::lookup(call, "rhs")) || !T_obj) goto done;
    {
        PyObject* argv[3] = {state, call.value[U], T_obj};
        dx = PyObject_Vectorcall(rhs, argv, 3, nullptr);
    }
    sk::code_ran(call);
    if (!dx || !sk::check_vector(dx, 21, "rhs")) goto done;

    {
        // A lag of no length passes its input straight through.
        const bool lagging = flowlag::has_length(T);
        double input[21];
        if (!lagging) {
            if (!(u = sk::as_f64_1d(call, call.value[U], 21, "u"))) goto done;
            sk::read_doubles(u, input, 21);
        }
        PyObject* next = sk::new_result(call, 21);
        if (!next) goto done;
        // rhs, the conversion of u and the allocation ran Python code, which
        // may have changed the state rhs was given and the derivative it
        // returned: check both again before the step reads them.
        if (lagging && (!sk::still_vector(state, 21, "the state passed to rhs", sk::Use::Read) ||
                        !sk::still_vector(dx, 21, "the array rhs returned", sk::Use::Read))) {
            Py_DECREF(next);
            goto done;
        }
        if (lagging)
            flowlag::euler_step(sk::data_of(next), sk::data_of(state), sk::data_of(dx), dt);
        else
            flowlag::instant_state(sk::data_of(next), input);
        Py_SETREF(state, next);
    }

    if (!(outputs = sk::lookup(call, "outputs"))) goto done;
    {
        PyObject* argv[3] = {state, call.value[U], call.value[PAR1]};
        y = PyObject_Vectorcall(outputs, argv, 3, nullptr);
    }
    if (!y || !sk::check_vector(y, 21, "outputs")) goto done;
    result = PyTuple_Pack(2, state, y);
done:
    Py_XDECREF(x);
    Py_XDECREF(state);
    Py_XDECREF(rhs);
    Py_XDECREF(T_obj);
    Py_XDECREF(dx);
    Py_XDECREF(u);
    Py_XDECREF(outputs);
    Py_XDECREF(y);
    return result;
}

const sk::Module flowlag_module = {
    "sludgekit.flowlag",
    {
        sk::init_function<21>("XINIT", "XINIT"),
        sk::function("outputs", {sk::arg("x"), sk::arg("u"), sk::arg("PAR1")},
                     {sk::array(X, 21, "x"), sk::array(U, 21, "u"), sk::array(PAR1, 26, "PAR1")}, 21,
                     outputs_kernel),
        sk::function("rhs", {sk::arg("x"), sk::arg("u"), sk::num("T")},
                     {sk::private_copy(X, 21, "x"), sk::array(U, 21, "u")}, 21, rhs_kernel),
        sk::custom_function("step", {sk::arg("x"), sk::arg("u"), sk::arg("PAR1"), sk::num("T"), sk::num("dt")},
                            step_body),
    },
    {
        "FlowLag",
        "First-order flowlag block.",
        {
            sk::constructor({sk::stored_state("XINIT"), sk::stored_array("PAR1", 26), sk::stored_scalar("T")}),
            sk::initializer("XINIT"),
            sk::forward("outputs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "PAR1"}),
            sk::forward("rhs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "T"}),
            sk::alias("derivatives", "rhs"),
            sk::forward_stepping("step", {sk::arg("u"), sk::arg("dt")}, {"x", "u", "PAR1", "T", "dt"}),
        },
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_flowlag(void) { return PyModuleDef_Init(sk::module_def(flowlag_module)); }
