// sludgekit.combiner: outputs(u) and the Combiner class.
#include "runtime/block.hpp"
#include "combiner/kernel.hpp"

namespace {

enum { U };

void outputs_kernel(double* y, const sk::Args& a) { combiner_kernel(y, a.in(U)); }

// The 42 elements of u are two 21-element streams end to end, so the second starts at u[21]. The
// block keeps no state or parameters: its constructor list is empty and outputs needs u alone.
const sk::Module combiner_module = {
    "sludgekit.combiner",
    {
        sk::function("outputs", {sk::arg("u")}, {sk::array(U, 42, "u")}, 21, outputs_kernel),
    },
    {
        "Combiner",
        "Stream combiner block. No parameters.",
        {
            sk::constructor({}),
            sk::forward("outputs", {sk::arg("u")}, {"u"}),
            sk::alias("compute", "outputs"),
        },
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_combiner(void) { return PyModuleDef_Init(sk::module_def(combiner_module)); }
