// The state of a Vrp that its methods share: the routing model, the index
// manager, the search state of its transit callbacks and the id checks.
#pragma once

#include "vrp/transit.h"

namespace quor::vrp {

inline py::object routing(py::handle self) { return tk::get_attr(self, QUOR_STR("_Vrp__routing")); }
inline py::object manager(py::handle self) { return tk::get_attr(self, QUOR_STR("_Vrp__manager")); }
inline std::shared_ptr<Search> search(py::handle self) {
    return search_of(tk::get_attr(self, QUOR_STR("_Vrp__search")));
}

inline long long num_vehicles(py::handle self) {
    return ids::to_ll(tk::get_attr(routing(self), QUOR_STR("vehicles"))());
}

// The position of a user id (ValueError for an id the model lacks).
inline py::object ori_to_node(py::handle self, py::handle ori) {
    py::object map = tk::get_attr(self, QUOR_STR("_orid_to_node"));
    if (!tk::check(PySequence_Contains(map.ptr(), ori.ptr())))
        tk::raise(PyExc_ValueError, "节点" + text(tk::format(ori)) + "不存在");
    return tk::steal(PyObject_GetItem(map.ptr(), ori.ptr()));
}

inline py::object node_to_ori(py::handle self, py::handle node) {
    py::object map = tk::get_attr(self, QUOR_STR("_node_to_orid"));
    return tk::steal(PyObject_GetItem(map.ptr(), node.ptr()));
}

inline py::object node_to_index(py::handle self, py::handle node) {
    py::object r = routing(self);
    long long n = ids::to_ll(tk::get_attr(r, QUOR_STR("nodes"))());
    py::object p = in_range(node, n, "节点位置", "不存在");
    return tk::get_attr(manager(self), QUOR_STR("NodeToIndex"))(p);
}

inline py::object index_to_node(py::handle self, py::handle index) {
    py::object i = routing_index(index, search(self)->indices());
    return tk::get_attr(manager(self), QUOR_STR("IndexToNode"))(i);
}

inline py::object ori_to_index(py::handle self, py::handle ori) { return node_to_index(self, ori_to_node(self, ori)); }

// The routing index of a user id that has one of its own (a node that is only
// some vehicle's end has none).
inline py::object own_index(py::handle self, py::handle ori) {
    py::object i = ori_to_index(self, ori);
    if (tk::op::test(i, py::int_(0), Py_LT))
        tk::raise(PyExc_ValueError, "节点" + text(tk::format(ori)) + "没有自己的路由索引");
    return i;
}

inline py::object index_to_ori(py::handle self, py::handle index) { return node_to_ori(self, index_to_node(self, index)); }

}  // namespace quor::vrp

namespace quor::vrp {

// `assert self._is_solve, "未调用 solve 方法"`, then the stored solution,
// refused when the solve found none.
inline py::object solution(py::handle self) {
    if (!tk::truth(tk::get_attr(self, QUOR_STR("_is_solve")))) tk::raise(PyExc_AssertionError, "未调用 solve 方法");
    py::object s = tk::get_attr(self, QUOR_STR("_Vrp__solution"));
    if (!tk::truth(s)) tk::raise(PyExc_AssertionError, "未找到可行解");
    return s;
}

// Bodies of the Vrp methods for dimensions, visit and vehicle rules and
// model variables (rules.cpp).
namespace rules {
py::object add_dimension(tk::Args &a);
py::object get_dimension(tk::Args &a);
py::object add_time_dimension(tk::Args &a);
py::object set_cumul_range(tk::Args &a);
py::object add_constant_dimension(tk::Args &a);
py::object add_vector_dimension(tk::Args &a);
py::object add_matrix_dimension(tk::Args &a);
py::object constrain_node_to_loc_range(tk::Args &a);
py::object add_constr(tk::Args &a);
py::object add_pickup_and_delivery(tk::Args &a);
py::object add_disjunction(tk::Args &a);
py::object add_variable_by_finalizer(tk::Args &a);
py::object active_var(tk::Args &a);
py::object next_var(tk::Args &a);
py::object vehicle_var(tk::Args &a);
py::object set_fixed_cost_of_all_vehicles(tk::Args &a);
py::object set_fixed_cost_of_vehicle(tk::Args &a);
py::object set_allowed_vehicles(tk::Args &a);
py::object add_pickup_and_delivery_sets(tk::Args &a);
py::object set_pickup_and_delivery_policy(tk::Args &a);
py::object active_vehicle_var(tk::Args &a);
py::object cost_var(tk::Args &a);
py::object set_max_active_vehicles(tk::Args &a);
py::object set_vehicle_used_when_empty(tk::Args &a);
py::object is_vehicle_used(tk::Args &a);
py::object status(tk::Args &a);
py::object add_soft_same_vehicle_constraint(tk::Args &a);
py::object unperformed_penalty(tk::Args &a);
py::object add_node_precedence(tk::Args &a);
py::object add_break(tk::Args &a);
py::object value(tk::Args &a);
py::object value_min(tk::Args &a);
py::object value_max(tk::Args &a);
py::object get_arc_cost_for_vehicle(tk::Args &a);
}  // namespace rules

}  // namespace quor::vrp
