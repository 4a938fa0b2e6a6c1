// sludgekit.primaryclarifier: init, outputs, rhs and the PrimaryClarifier class.
#include "runtime/block.hpp"
#include "primaryclarifier/kernel.hpp"

namespace {

// Connects the two clarifier kernels to Python through one declarative table, from which the
// runtime builds the module's functions and its class. On a call the runtime binds and converts
// the arguments, then a small adapter passes them to the kernel by parameter position. These
// values are those positions, so they must keep the order of the outputs parameter list.
enum { X, U, PAR1, V, F_CORR, F_X, F_PS };   // outputs(x, u, PAR1, V, f_corr, f_X, f_PS)
// rhs takes no PAR1, so its V sits at index 2; index 3, right for outputs, lies past its three
// parameters.
enum { RHS_V = 2 };                          // rhs(x, u, V)

void outputs_kernel(double* y, const sk::Args& a) {
    primaryclarifier_outputs(y, a.in(X), a.in(U), a.in(PAR1), a.num(V), a.num(F_CORR), a.num(F_X), a.num(F_PS));
}

void rhs_kernel(double* dx, const sk::Args& a) { primaryclarifier_kernel(dx, a.copy(X), a.in(U), a.num(RHS_V)); }

// Methods are added to the class in this order, and an alias looks up its target among those
// already added, so derivatives must follow rhs.
const sk::Module primaryclarifier_module = {
    "sludgekit.primaryclarifier",
    {
        sk::init_function<21>("XINIT", "XINIT"),
        sk::function("outputs",
                     {sk::arg("x"), sk::arg("u"), sk::arg("PAR1"), sk::num("V"), sk::num("f_corr", 0.65),
                      sk::num("f_X", 0.85), sk::num("f_PS", 0.007)},
                     {sk::array(X, 21, "x"), sk::array(U, 21, "u"), sk::array(PAR1, 26, "PAR1")},
                     primaryclarifier::OUTPUT_LEN, outputs_kernel),
        sk::function("rhs", {sk::arg("x"), sk::arg("u"), sk::num("V")},
                     {sk::private_copy(X, 21, "x"), sk::array(U, 21, "u")}, 21, rhs_kernel),
    },
    {
        "PrimaryClarifier",
        "Primary-settling PrimaryClarifier block.",
        {
            sk::constructor({sk::stored_state("XINIT"), sk::stored_array("PAR1", 26), sk::stored_scalar("V"),
                             sk::stored_scalar("f_corr"), sk::stored_scalar("f_X"), sk::stored_scalar("f_PS")}),
            sk::initializer("XINIT"),
            sk::forward("outputs", {sk::arg("u"), sk::arg_or_none("x")},
                        {"x", "u", "PAR1", "V", "f_corr", "f_X", "f_PS"}),
            sk::forward("rhs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "V"}),
            sk::alias("derivatives", "rhs"),
        },
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_primaryclarifier(void) { return PyModuleDef_Init(sk::module_def(primaryclarifier_module)); }
