// quor.variable, constraint-programming side: integer scaling of fractional
// data, CpVarAffine and CpVar.
#include "variable.h"

namespace quor::variable {

void define_scaling(tk::Module &) {}
void define_cp_var_affine(tk::Module &) {}
void define_cp_var(tk::Module &) {}

}  // namespace quor::variable
