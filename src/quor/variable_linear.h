// What quor.variable's linear side shares with the other modules.
#pragma once

#include "toolkit/py.h"

namespace quor::variable {

// The property X given to OR-tools' linear variable class (borrowed), or null
// before quor.variable is loaded.
PyObject *linear_x_property();

}  // namespace quor::variable
