// What quor.variable_scip and quor.scipsolver share.
#pragma once

#include "backend_common.h"

namespace quor::scip {

// An instance of SCIPVar (false before quor.variable_scip is loaded).
bool is_wrapper(py::handle o);
// SCIPVar itself (null before quor.variable_scip is loaded).
py::handle wrapper_class();
// A new SCIPVar(var, model); quor.variable_scip must be loaded.
py::object make_wrapper(py::handle var, py::handle model);

}  // namespace quor::scip
