// What quor.variable_cplex and quor.cplexmpsolver share.
#pragma once

#include "backend_common.h"

namespace quor::variable_cplex {

// What the last solve of a docplex model that a back end made left, kept in
// the model: None before any solve, False when it found no solution, the
// number of variables at the solve when it found one (later variables have
// no value), or DROPPED_BY once clear(), read() or close() dropped the model.
inline constexpr const char *VALUES_ATTR = "_CplexMpSolver__values";
inline constexpr const char *DROPPED_BY = "clear(), read() or close()";

// The value of the docplex variable `var` in its model's last solve;
// RuntimeError naming `operation` and the variable where that solve gave
// none or the model was dropped.
py::object solved_value(py::handle var, const char *operation);

// RuntimeError naming `operation` and `what` when the last solve of the
// docplex model `model` (a back end's) left no values: `state` is the
// model's VALUES_ATTR entry (null when it has none).
void check_values(PyObject *state, const char *operation, const std::string &what);

}  // namespace quor::variable_cplex
