// sludgekit.dosingmixer: outputs(u, CARBONSOURCECONC) and the DosingMixer class.
#include "runtime/block.hpp"
#include "dosingmixer/kernel.hpp"

namespace {

// Slots in the order outputs lists its arguments: u is 0, the concentration 1.
enum { U, CARBONSOURCECONC };

void outputs_kernel(double* y, const sk::Args& a) { dosingmixer_kernel(y, a.in(U), a.num(CARBONSOURCECONC)); }

// u holds 22 values, the dose flow and then the stream's 21, so the result is one shorter than the
// input.
const sk::Module dosingmixer_module = {
    "sludgekit.dosingmixer",
    {
        sk::function("outputs", {sk::arg("u"), sk::num("CARBONSOURCECONC")}, {sk::array(U, 22, "u")}, 21,
                     outputs_kernel),
    },
    {
        "DosingMixer",
        "Carbon dosingmixer block.",
        {
            sk::constructor({sk::stored_scalar("CARBONSOURCECONC")}),
            sk::forward("outputs", {sk::arg("u")}, {"u", "CARBONSOURCECONC"}),
            sk::alias("compute", "outputs"),
        },
    },
};

}  // namespace

// Hands back the definition for multi-phase initialization; the import system then creates the
// module from it.
PyMODINIT_FUNC PyInit_dosingmixer(void) { return PyModuleDef_Init(sk::module_def(dosingmixer_module)); }
