// What quor.variable_scip and quor.scipsolver share.
#pragma once

#include "backend_common.h"

namespace quor::scip {

// An instance of SCIPVar (false before quor.variable_scip is loaded).
bool is_wrapper(py::handle o);
// SCIPVar itself (null before quor.variable_scip is loaded).
py::handle wrapper_class();

}  // namespace quor::scip
