// sludgekit.clarifier: init, outputs, rhs and the Clarifier class.
#include "runtime/block.hpp"
#include "clarifier/kernel.hpp"

#include <cstdio>

namespace {

// Slots in the argument order of rhs. The outputs list is shorter and has TEMPMODEL in third
// place, where this enum has SETTLERPAR, so only X and U hold for both functions.
enum { X, U, SETTLERPAR, DIM, LAYER, PAR1, TEMPMODEL, DECAY, SETTLER };

// Regroups the state from component by component to layer by layer: the suspended solids of layer
// 3 go from x[10*13 + 3] = x[133] to y[20*3 + 13] = y[73].
void outputs_kernel(double* y, const sk::Args& a) { clarifier_outputs(y, a.in(X), a.in(U)); }

void rhs_kernel(double* dx, const sk::Args& a) {
    clarifier_kernel(dx, a.in(X), a.in(U), a.in(SETTLERPAR), a.in(DIM), a.in(LAYER), a.in(PAR1), a.num(TEMPMODEL),
                     a.num(DECAY), a.num(SETTLER));
}

// Outside 1 to 10 the feed layer would name layers that do not exist.
bool feed_layer_exists(const sk::Args& a, char* message, std::size_t size) {
    // The kernel indexes neighbouring layers without a check of its own. A feed layer of 0 would
    // make it read T[-1], and 11 would class the bottom layer as above the feed and read beyond
    // it. NaN fails both comparisons and is rejected too; fractions such as 4.5 pass.
    const double f = a.in(LAYER)[0];
    if (clarifier::valid_feed_layer(f)) return true;
    std::snprintf(message, size, "LAYER[0], the feed layer, must lie between 1 and 10 (got %g)", f);
    return false;
}

// Only rhs carries the feed layer check, as outputs never reads LAYER. The 23 elements of u are
// the feed stream, then the recycle and waste flows.
const sk::Module clarifier_module = {
    "sludgekit.clarifier",
    {
        sk::init_function<clarifier::STATE_LEN>("SETTLERINIT", "SETTLERINIT"),
        sk::function("outputs", {sk::arg("x"), sk::arg("u"), sk::num("TEMPMODEL", 0.0)},
                     {sk::array(X, 200, "x"), sk::array(U, 23, "u")}, clarifier::OUTPUT_LEN, outputs_kernel),
        sk::function("rhs",
                     {sk::arg("x"), sk::arg("u"), sk::arg("SETTLERPAR"), sk::arg("DIM"), sk::arg("LAYER"),
                      sk::arg("PAR1"), sk::num("TEMPMODEL", 0.0), sk::num("DECAY", 1.0), sk::num("SETTLER", 1.0)},
                     {sk::array(X, 200, "x"), sk::array(U, 23, "u"), sk::array(SETTLERPAR, 6, "SETTLERPAR"),
                      sk::array(DIM, 2, "DIM"), sk::array(LAYER, 2, "LAYER"), sk::array(PAR1, 26, "PAR1")},
                     clarifier::STATE_LEN, rhs_kernel, feed_layer_exists),
    },
    {
        "Clarifier",
        "Secondary clarifier block.",
        {
            sk::constructor({sk::stored_state("SETTLERINIT"), sk::stored_array("SETTLERPAR", 6),
                             sk::stored_array("DIM", 2), sk::stored_array("LAYER", 2), sk::stored_array("PAR1", 26),
                             sk::stored_scalar("TEMPMODEL"), sk::stored_scalar("DECAY"),
                             sk::stored_scalar("SETTLER")}),
            sk::initializer("SETTLERINIT"),
            sk::forward("outputs", {sk::arg("u"), sk::arg_or_none("x")}, {"x", "u", "TEMPMODEL"}),
            sk::forward("rhs", {sk::arg("u"), sk::arg_or_none("x")},
                        {"x", "u", "SETTLERPAR", "DIM", "LAYER", "PAR1", "TEMPMODEL", "DECAY", "SETTLER"}),
            sk::alias("derivatives", "rhs"),
        },
    },
};

}  // namespace

PyMODINIT_FUNC PyInit_clarifier(void) { return PyModuleDef_Init(sk::module_def(clarifier_module)); }
