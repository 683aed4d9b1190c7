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
// The offset in an instance of the slot `name` that class `cls` declares.
Py_ssize_t slot_offset(py::handle cls, const char *name);

}  // namespace quor::scip
