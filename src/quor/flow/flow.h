// What the two flow facades share: their status members as class attributes
// and the checks of arc and node ids.
#pragma once

#include "native_ids.h"

#include <initializer_list>

namespace quor::flow {

using ids::Array;

// `A, B, ... = StatusEnum` in a class body.
inline void unpack_members(tk::ClassBuilder &c, py::handle enum_cls, std::initializer_list<const char *> names) {
    auto members = tk::unpack(enum_cls, names.size());
    size_t i = 0;
    for (const char *name : names) c.attr(name, members[i++]);
}

inline long long num_arcs(py::handle solver) { return ids::to_ll(tk::get_attr(solver, QUOR_STR("num_arcs"))()); }
inline long long num_nodes(py::handle solver) { return ids::to_ll(tk::get_attr(solver, QUOR_STR("num_nodes"))()); }

// An arc id for tail, head, capacity and unit_cost.
inline py::object arc(py::handle o, py::handle solver) { return ids::checked(o, num_arcs(solver), "弧"); }

// An arc id for a flow read: the solver holds flows only for the arcs below
// `solved` (those of its last solve) and would read past them for any other.
inline void check_flow_arc(long long id, long long solved, py::handle solver) {
    if (0 <= id && id < solved) return;
    if (id < 0 || id >= num_arcs(solver)) ids::raise_index("弧", id, "不存在");
    ids::raise_index("弧", id, "没有求解结果");
}

inline py::object flow_arc(py::handle o, long long solved, py::handle solver) {
    py::object v = ids::as_int(o);
    if (!v) return tk::borrow(o.ptr());
    if (!ids::in_range(v, 0, solved)) {
        if (!ids::in_range(v, 0, num_arcs(solver))) ids::raise_index("弧", v, "不存在");
        ids::raise_index("弧", v, "没有求解结果");
    }
    return v;
}

// The batch for flows(arcs), checked; the original when the bindings would refuse it.
inline py::object flow_arcs(py::handle arcs, long long solved, py::handle solver) {
    Array<std::int32_t> a = ids::as_array<std::int32_t>(arcs);
    if (!a) return tk::borrow(arcs.ptr());
    const std::int32_t *p = a.data();
    for (py::ssize_t i = 0, n = a.size(); i < n; ++i) check_flow_arc(p[i], solved, solver);
    return a;
}

// A node id where the solver creates nodes: any id from 0 up.
inline py::object new_node(py::handle o) {
    py::object v = ids::as_int(o);
    if (!v) return tk::borrow(o.ptr());
    if (tk::op::test(v, py::int_(0), Py_LT)) ids::raise_index("节点", v, "不存在");
    return v;
}

// A batch of node ids where the solver creates nodes.
inline void check_new_nodes(const Array<std::int32_t> &a) {
    const std::int32_t *p = a.data();
    for (py::ssize_t i = 0, n = a.size(); i < n; ++i)
        if (p[i] < 0) ids::raise_index("节点", p[i], "不存在");
}

// Batches that the solver reads in step: all of one length.
[[noreturn]] inline void raise_lengths(const char *names, std::initializer_list<py::ssize_t> sizes) {
    std::string text(names);
    text += " 的长度不一致:";
    const char *sep = " ";
    for (py::ssize_t s : sizes) {
        text += sep;
        text += std::to_string(s);
        sep = ", ";
    }
    tk::raise(PyExc_ValueError, text);
}

// The solved mark, as `assert self._is_optimize, message` on every call.
inline void require_solved(py::handle self, const char *message) {
    if (!tk::truth(tk::get_attr(self, QUOR_STR("_is_optimize")))) tk::raise(PyExc_AssertionError, message);
}

}  // namespace quor::flow
