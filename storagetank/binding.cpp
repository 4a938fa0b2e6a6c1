// sludgekit.storagetank: init, outputs, rhs and the StorageTank class.
#include "runtime/block.hpp"
#include "storagetank/kernel.hpp"

namespace {

// Separate positions are needed because rhs takes no PAR1: V_max is parameter 3 in outputs but 2
// in rhs. X and U are 0 and 1 in both.
enum { X, U, PAR1, V_MAX, V_MIN };   // outputs(x, u, PAR1, V_max, V_min)
enum { RHS_V_MAX = 2, RHS_V_MIN };   // rhs(x, u, V_max, V_min)

void outputs_kernel(double* y, const sk::Args& a) {
    storagetank_outputs(y, a.in(X), a.in(U), a.in(PAR1), a.num(V_MAX), a.num(V_MIN));
}

// The state is fetched with a.copy because the declaration below marks it as a private copy; u is
// fetched with a.in.
void rhs_kernel(double* dx, const sk::Args& a) {
    storagetank_kernel(dx, a.copy(X), a.in(U), a.num(RHS_V_MAX), a.num(RHS_V_MIN));
}

// The u of 22 elements is the inflow stream of 21 plus the set outflow at index 21. The methods
// take u first and x optionally, while the functions want x first, so the call lists swap them.
const sk::Module storagetank_module = {
    "sludgekit.storagetank",
    {
        sk::init_function<21>("XINIT", "XINIT"),
        sk::function("outputs", {sk::arg("x"), sk::arg("u"), sk::arg("PAR1"), sk::num("V_max"), sk::num("V_min")},
                     {sk::array(X, 21, "x"), sk::array(U, 22, "u"), sk::array(PAR1, 26, "PAR1")}, 21,
                     outputs_kernel),
        sk::function("rhs", {sk::arg("x"), sk::arg("u"), sk::num("V_max"), sk::num("V_min")},
                     {sk::private_copy(X, 21, "x"), sk::array(U, 22, "u")}, 21, rhs_kernel),
    },
    {
        "StorageTank",
        "Reject-water StorageTank block.",
        {
            sk::constructor({sk::stored_state("XINIT"), sk::stored_array("PAR1", 26), sk::stored_scalar("V_max"),
                             sk::stored_scalar("V_min")}),
            sk::initializer("XINIT"),
            sk::forward("outputs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "PAR1", "V_max", "V_min"}),
            sk::forward("rhs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "V_max", "V_min"}),
            sk::alias("derivatives", "rhs"),
        },
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_storagetank(void) { return PyModuleDef_Init(sk::module_def(storagetank_module)); }
