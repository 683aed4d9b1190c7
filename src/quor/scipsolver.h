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

// pyscipopt models that read() replaced: their variables and rows are refused
// by name (the model lives on for whoever holds them).
void mark_replaced(py::handle model);
// Refuses, when `model` was replaced by read(), the operation on its
// variable or constraint `kind` named `name`.
void check_not_replaced(py::handle model, const char *kind, py::handle name, const char *operation);

}  // namespace quor::scip
