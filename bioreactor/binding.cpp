// sludgekit.bioreactor: init, outputs, rhs and the Bioreactor class.
#include "runtime/block.hpp"
#include "bioreactor/kernel.hpp"

namespace {

// Slots of the call arguments, in the order the rhs entry below lists them. The outputs entry has
// the same list up to ACTIVATE, so one enum serves both: TEMPMODEL is slot 5 in each. Moving or
// inserting an argument means changing the enum and both lists together.
enum { X, U, PAR1, VOL1, SOSAT1, TEMPMODEL, ACTIVATE, DECAY };

void outputs_kernel(double* y, const sk::Args& a) {
    bioreactor_outputs(y, a.in(X), a.in(U), a.in(PAR1), a.num(TEMPMODEL), a.num(ACTIVATE));
}

// Takes x through copy, which goes with the private_copy entry for X in the rhs table;
// outputs_kernel pairs in with a plain array entry.
void rhs_kernel(double* dx, const sk::Args& a) {
    bioreactor_kernel(dx, a.copy(X), a.in(U), a.in(PAR1), a.num(VOL1), a.num(TEMPMODEL), a.num(DECAY));
}

// u has 22 elements: the 21 of the inflow stream and the oxygen control element u[21], which rhs
// reads and outputs does not. Each forward repeats its function's argument order by name.
const sk::Module bioreactor_module = {
    "sludgekit.bioreactor",
    {
        sk::init_function<21>("XINIT", "XINIT1"),
        sk::function("outputs",
                     {sk::arg("x"), sk::arg("u"), sk::arg("PAR1"), sk::num("VOL1"), sk::num("SOSAT1"),
                      sk::num("TEMPMODEL", 0.0), sk::num("ACTIVATE", 1.0)},
                     {sk::array(X, 21, "x"), sk::array(U, 22, "u"), sk::array(PAR1, 26, "PAR1")}, 21,
                     outputs_kernel),
        sk::function("rhs",
                     {sk::arg("x"), sk::arg("u"), sk::arg("PAR1"), sk::num("VOL1"), sk::num("SOSAT1"),
                      sk::num("TEMPMODEL", 0.0), sk::num("ACTIVATE", 1.0), sk::num("DECAY", 1.0)},
                     {sk::private_copy(X, 21, "x"), sk::array(U, 22, "u"), sk::array(PAR1, 26, "PAR1")}, 21,
                     rhs_kernel),
    },
    {
        "Bioreactor",
        "Activated-sludge Bioreactor block.",
        {
            sk::constructor({sk::stored_state("XINIT1"), sk::stored_array("PAR1", 26), sk::stored_scalar("VOL1"),
                             sk::stored_scalar("SOSAT1"), sk::stored_scalar("TEMPMODEL"),
                             sk::stored_scalar("ACTIVATE"), sk::stored_scalar("DECAY")}),
            sk::initializer("XINIT1"),
            sk::forward("outputs", {sk::arg("u"), sk::arg_or_none("x")},
                        {"x", "u", "PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE"}),
            sk::forward("rhs", {sk::arg("u"), sk::arg_or_none("x")},
                        {"x", "u", "PAR1", "VOL1", "SOSAT1", "TEMPMODEL", "ACTIVATE", "DECAY"}),
            sk::alias("derivatives", "rhs"),
        },
    },
};

}  // namespace

// The name after PyInit_ must equal the last part of the dotted module name, or the import fails.
PyMODINIT_FUNC PyInit_bioreactor(void) { return PyModuleDef_Init(sk::module_def(bioreactor_module)); }
