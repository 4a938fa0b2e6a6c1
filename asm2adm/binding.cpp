// sludgekit.asm2adm: outputs and the AsmToAdm class.
#include "runtime/block.hpp"
#include "asm2adm/kernel.hpp"

namespace {

enum { U, IPAR };   // outputs(u, IPAR)

// The kernel indexes raw pointers without bounds checks, so the lengths declared below must cover
// all it reads: 21 for u, IPAR_LEN for IPAR.
void outputs_kernel(double* y, const sk::Args& a) { asm2adm_outputs(y, a.in(U), a.in(IPAR)); }

const sk::Module asm2adm_module = {
    "sludgekit.asm2adm",
    {
        sk::function("outputs", {sk::arg("u"), sk::arg("IPAR")},
                     {sk::array(U, 21, "u"), sk::array(IPAR, asm2adm::IPAR_LEN, "IPAR")}, adm1::STREAM_LEN,
                     outputs_kernel),
    },
    {
        "AsmToAdm",
        "ASM1-to-ADM1 interface AsmToAdm block.",
        {
            sk::constructor({sk::stored_array("IPAR", asm2adm::IPAR_LEN)}),
            sk::forward("outputs", {sk::arg("u")}, {"u", "IPAR"}),
            sk::alias("compute", "outputs"),
        },
    },
};

}  // namespace

// PyModuleDef_Init only prepares the definition; returning it instead of a module object selects
// multi-phase initialisation, where the import machinery creates the module.
PyMODINIT_FUNC PyInit_asm2adm(void) { return PyModuleDef_Init(sk::module_def(asm2adm_module)); }
