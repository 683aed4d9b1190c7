// quor.variable is made in two files: variable.cpp (imports, IntervalVar,
// Var and the members given to OR-tools' linear variable) and
// variable_cp.cpp (the scaling functions, CpVarAffine and CpVar).
#pragma once

#include "toolkit/module.h"

namespace quor::variable {

// custom_gcd, custom_lcm_multiple, scale_constr, update_infos
void define_scaling(tk::Module &m);
void define_cp_var_affine(tk::Module &m);
void define_cp_var(tk::Module &m);

// cls(*args) for the constructor arguments of CpVar. When cls is the CpVar
// made here and its __init__ is still its own, the instance is made and
// initialised directly rather than through the generic type call.
py::object new_cp_var(py::handle cls, PyObject *const *args, size_t n);

// The back end stored in a CpVar's `_solver` slot (borrowed); null when v is
// no CpVar or the slot is empty.
PyObject *cp_var_solver(PyObject *v);

// CpVarAffine as made here (null until quor.variable is loaded).
extern PyObject *cp_var_affine_class;

// CpModelSolver.valueExpression once quor.cpsolver is loaded: it reads a
// scaled CpVar in the caller's units, so X does not divide its answer again.
extern PyObject *cp_value_expression;

}  // namespace quor::variable
