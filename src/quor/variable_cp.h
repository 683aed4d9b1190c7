// What CpVar (variable_cp.cpp) takes from CpVarAffine's side (variable_cp_affine.cpp).
#pragma once

#include "variable.h"

namespace quor::variable {

// A variable has a factor when its model scales and the factor is true.
bool has_factor(py::handle v);
py::object affine_new(tk::Args &a, py::handle left, const char *sign, py::handle right);
// A divisor of another real type divides as the int or float it stands for.
py::object affine_truediv(tk::Args &a);
// A row of no variables that holds always, or never, as CP-SAT takes it.
py::object constant_row(tk::Args &a, bool holds);
// Whether the terms of the CpVarAffine e, made whole as new_constr makes them, surely lie within CP-SAT's integers:
// a bound of them told from its numbers' sizes and texts; false where that cannot tell.
bool affine_terms_fit(py::handle e);

}  // namespace quor::variable
