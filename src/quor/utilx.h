// Shared helpers of quor.utilx for the other modules.
#pragma once

#include "toolkit/module.h"

namespace quor::utilx {

inline constexpr long long INFINITY_VALUE = 1000000000000LL;

bool is_list_or_tuple(py::handle o);
Py_ssize_t get_length(py::handle o);
bool is_generator(py::handle o);
bool is_bool_var(py::handle var);
void check_bool_var(py::tuple args);
void pre_condition(py::handle condition, py::handle msg);
py::object get_combinations(py::handle lst);

}  // namespace quor::utilx
