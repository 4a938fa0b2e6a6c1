// sludgekit.adm2asm: outputs and the AdmToAsm class.
#include "runtime/block.hpp"
#include "adm2asm/kernel.hpp"

namespace {

// Argument positions, in the order of the sk::arg list below; the kernel adapter and the array
// declarations both index with them, so all three must change together.
enum { U, PAR1, IPAR };   // outputs(u, PAR1, IPAR)

void outputs_kernel(double* y, const sk::Args& a) { adm2asm_outputs(y, a.in(U), a.in(PAR1), a.in(IPAR)); }

// The class takes PAR1 and IPAR at construction, so its outputs needs u alone and passes the three
// on in the function's order.
const sk::Module adm2asm_module = {
    "sludgekit.adm2asm",
    {
        sk::function("outputs", {sk::arg("u"), sk::arg("PAR1"), sk::arg("IPAR")},
                     {sk::array(U, adm1::STREAM_LEN, "u"), sk::array(PAR1, 26, "PAR1"),
                      sk::array(IPAR, asm2adm::IPAR_LEN, "IPAR")},
                     sk::STREAM_LEN, outputs_kernel),
    },
    {
        "AdmToAsm",
        "ADM1-to-ASM1 interface AdmToAsm block.",
        {
            sk::constructor({sk::stored_array("PAR1", 26), sk::stored_array("IPAR", asm2adm::IPAR_LEN)}),
            sk::forward("outputs", {sk::arg("u")}, {"u", "PAR1", "IPAR"}),
            sk::alias("compute", "outputs"),
        },
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_adm2asm(void) { return PyModuleDef_Init(sk::module_def(adm2asm_module)); }
