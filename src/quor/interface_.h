// The default bodies of IModel's general-constraint operations. Each body is
// given the arguments bound by the operation's signature in IModel, self
// first, and builds its variables and rows through self's own operations.
#pragma once

#include "toolkit/module.h"

namespace quor::interface_ {

// (self, target_expr, cmp_type, max_array, name='', M=None)
py::object add_gen_constr_max(tk::Args &a);
// (self, target_expr, cmp_type, min_array, name='', M=None)
py::object add_gen_constr_min(tk::Args &a);
// The list of a max or min for a package of doubles (gurobipy takes no
// Decimal, docplex no Fraction either): each number in it that is no int or
// float as the float it holds, read before anything is built; one beyond a
// double refused naming `operation`.
py::list package_floats(py::handle items, const char *operation);
// (self, resvar, varList, name)
py::object add_gen_constr_and(tk::Args &a);
py::object add_gen_constr_or(tk::Args &a);
py::object add_gen_constr_xor(tk::Args &a);
// (self, var_x, var_y, x_range, y_range, cmp_type, M, name)
py::object add_gen_constr_pwl(tk::Args &a);
// (self, binvar, binval, lhs, sense, rhs, M, name)
py::object add_gen_constr_indicator(tk::Args &a);
// (self, binvar, binval, constr, name)
py::object add_indicator(tk::Args &a);
// (self, z, vars_, name)
py::object add_gen_constr_multiply(tk::Args &a);
// (self, expr, min_value, max_value, name)
py::object add_range(tk::Args &a);
// (self, type, vars, wts=None, name=None)
py::object add_sos(tk::Args &a);

// The keys that IModel.addVars makes for its positional indices: each index
// as a list (an int n as range(n), a str as [str]) combined by get_combinations.
py::object var_keys(py::handle indices, py::handle get_combinations);
// The keys as a list, each hashed: one that cannot be hashed raises before any variable is made.
py::list hashed_keys(py::handle keys);
// name_str(name, key) for every key, before any variable is made.
py::list key_names(py::handle name_str, py::handle name, py::handle keys);

// True when IModel.addVars (the class given) would run the default body on
// self with the names it reads as quor imported them, and self.addVar would
// be `add_var` bound to self: a back end may then make the family itself
// with quor's get_combinations, name_str and tupledict.
bool default_add_vars(py::handle imodel, py::handle self, PyObject *add_var);

}  // namespace quor::interface_
