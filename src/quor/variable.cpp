// quor.variable: the variable classes on the OR-tools packages.
#include "variable.h"

namespace quor::variable {
namespace {

void init(tk::Module &m) {
    // imports, IntervalVar, Var and the members given to pywraplp.Variable go here
    define_scaling(m);
    define_cp_var_affine(m);
    define_cp_var(m);
}

}  // namespace
QUOR_MODULE("quor.variable", init, {.doc = "\n变量\n"});
}  // namespace quor::variable
