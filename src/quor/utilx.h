// Shared helpers of quor.utilx for the other modules.
#pragma once

#include "toolkit/module.h"

#include <utility>

namespace quor::utilx {

inline constexpr long long INFINITY_VALUE = 1000000000000LL;

bool is_list_or_tuple(py::handle o);
Py_ssize_t get_length(py::handle o);
bool is_generator(py::handle o);
bool is_bool_var(py::handle var);
void check_bool_var(py::tuple args);
void pre_condition(py::handle condition, py::handle msg);
py::object get_combinations(py::handle lst);

// get_update_lub(lb, ub, vtype) as a pair, and the module's function object
// that runs it (null until quor.utilx is loaded).
std::pair<py::object, py::object> update_lub(py::handle lb, py::handle ub, py::handle vtype);
extern PyObject *update_lub_function;

}  // namespace quor::utilx
