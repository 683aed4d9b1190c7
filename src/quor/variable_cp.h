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

}  // namespace quor::variable
