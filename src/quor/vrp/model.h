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
