// sludgekit.separator: outputs and the Separator class.
#include "runtime/block.hpp"
#include "separator/kernel.hpp"

namespace {

// These index the parameter list declared for outputs below, so both must keep the same order.
enum { U, PAR1, F_CAP, TSS_U };   // outputs(u, PAR1, f_cap, TSS_u)

// Writes 42 values to y, the overflow and then the underflow, matching the declared OUTPUT_LEN.
void outputs_kernel(double* y, const sk::Args& a) {
    separator_outputs(y, a.in(U), a.in(PAR1), a.num(F_CAP), a.num(TSS_U));
}

// The forward entry reorders nothing: u comes from the caller, the other three from attributes set
// by the constructor.
const sk::Module separator_module = {
    "sludgekit.separator",
    {
        sk::function("outputs", {sk::arg("u"), sk::arg("PAR1"), sk::num("f_cap"), sk::num("TSS_u")},
                     {sk::array(U, 21, "u"), sk::array(PAR1, 26, "PAR1")}, separator::OUTPUT_LEN, outputs_kernel),
    },
    {
        "Separator",
        "Ideal solids separator block.",
        {
            sk::constructor({sk::stored_array("PAR1", 26), sk::stored_scalar("f_cap"), sk::stored_scalar("TSS_u")}),
            sk::forward("outputs", {sk::arg("u")}, {"u", "PAR1", "f_cap", "TSS_u"}),
            sk::alias("compute", "outputs"),
        },
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_separator(void) { return PyModuleDef_Init(sk::module_def(separator_module)); }
