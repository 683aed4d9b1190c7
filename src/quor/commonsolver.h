// quor.commonsolver is made in two files: commonsolver.cpp (the module, the
// constraint records, the solver, variables, rows, objectives and files) and
// commonsolver_genconstr.cpp (the big-M bounds and general constraints).
#pragma once

#include "backend_common.h"

namespace quor::commonsolver {

// The OR-tools solver of a back end (self._CommonModelSolver__solver).
py::object solver_of(py::handle self);

// Bodies of the general constraints, each given the arguments bound by its signature.
py::object add_gen_constr_and(tk::Args &a);
py::object add_gen_constr_or(tk::Args &a);
py::object add_gen_constr_xor(tk::Args &a);
py::object add_gen_constr_pwl(tk::Args &a);
py::object calc_ava_m(tk::Args &a);
py::object add_gen_constr_indicator(tk::Args &a);
py::object add_indicator(tk::Args &a);
py::object add_gen_constr_abs(tk::Args &a);
py::object add_gen_constr_multiply(tk::Args &a);
py::object add_range(tk::Args &a);
py::object add_constr_or(tk::Args &a);
py::object add_no_overlap(tk::Args &a);
py::object expr_bounds(tk::Args &a);

}  // namespace quor::commonsolver
