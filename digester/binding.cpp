// sludgekit.digester: init, outputs, rhs and the Digester class.
#include "runtime/block.hpp"
#include "digester/kernel.hpp"

namespace {

// Argument slots shared by the kernels and the table below. They follow the order of the rhs list,
// x, u, PAR, V_liq, V_gas, so V_LIQ is 3; changing one order without the other hands a kernel the
// wrong input.
enum { X, U, PAR, V_LIQ, V_GAS };

// Reads slots 0 to 2 only, as outputs declares no volumes.
void outputs_kernel(double* y, const sk::Args& a) { digester_outputs(y, a.in(X), a.in(U), a.in(PAR)); }

// Both volumes must be nonzero: the kernel divides the feed flow by V_liq and the gas terms by
// V_gas.
void rhs_kernel(double* dx, const sk::Args& a) {
    digester_kernel(dx, a.in(X), a.in(U), a.in(PAR), a.num(V_LIQ), a.num(V_GAS));
}

// The class methods take u first and x optionally, while each forward list names the values in the
// module function's own order, x before u.
const sk::Module digester_module = {
    "sludgekit.digester",
    {
        sk::init_function<adm1::STATE_LEN>("XINIT", "XINIT"),
        sk::function("outputs", {sk::arg("x"), sk::arg("u"), sk::arg("PAR")},
                     {sk::array(X, adm1::STATE_LEN, "x"), sk::array(U, adm1::STREAM_LEN, "u"),
                      sk::array(PAR, adm1::PAR_LEN, "PAR")},
                     adm1::OUTPUT_LEN, outputs_kernel),
        sk::function("rhs", {sk::arg("x"), sk::arg("u"), sk::arg("PAR"), sk::num("V_liq"), sk::num("V_gas")},
                     {sk::array(X, adm1::STATE_LEN, "x"), sk::array(U, adm1::STREAM_LEN, "u"),
                      sk::array(PAR, adm1::PAR_LEN, "PAR")},
                     adm1::STATE_LEN, rhs_kernel),
    },
    {
        "Digester",
        "Anaerobic Digester block.",
        {
            sk::constructor({sk::stored_state("XINIT"), sk::stored_array("PAR", adm1::PAR_LEN),
                             sk::stored_scalar("V_liq"), sk::stored_scalar("V_gas")}),
            sk::initializer("XINIT"),
            sk::forward("outputs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "PAR"}),
            sk::forward("rhs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "PAR", "V_liq", "V_gas"}),
            sk::alias("derivatives", "rhs"),
        },
    },
};

}  // namespace

// Import finds this function by the last part of the module name, so the two must change together.
PyMODINIT_FUNC PyInit_digester(void) { return PyModuleDef_Init(sk::module_def(digester_module)); }
