// Shared helpers of quor.func for the other modules.
#pragma once

#include "toolkit/module.h"

namespace quor::func {

// name_str(base_name, key): the name of the element `key` of base_name.
py::object name_str_of(py::handle base_name, py::handle key);

}  // namespace quor::func
