// What the two flow facades share: their status members as class attributes
// and the checks of arc and node ids.
#pragma once

#include "native_ids.h"

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>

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

// Node ids the solvers index with 32-bit ints; the node count must fit too.
constexpr long long node_end = INT32_MAX;

[[noreturn]] inline void raise_node(py::handle id) {
    if (tk::op::test(id, py::int_(0), Py_LT)) ids::raise_index("节点", id, "不存在");
    ids::raise_index("节点", id, "超出范围");
}

// A node id where the solver creates nodes: any id from 0 below node_end.
inline py::object new_node(py::handle o) {
    py::object v = ids::as_int(o);
    if (!v) return tk::borrow(o.ptr());
    if (!ids::in_range(v, 0, node_end)) raise_node(v);
    return v;
}

// A batch of 32-bit ids, read as the bindings read it but wide enough to be
// checked before the conversion to 32 bits (which would wrap); int32 arrays
// are taken as they are.
struct IdBatch {
    py::object array;  // an Array<int32_t> when narrow, else an Array<int64_t>; null where refused
    bool narrow = false;

    explicit IdBatch(py::handle o) {
        narrow = py::isinstance<Array<std::int32_t>>(o);
        if (narrow) array = ids::as_array<std::int32_t>(o);
        else array = ids::as_array<std::int64_t>(o);
    }
    explicit operator bool() const { return static_cast<bool>(array); }
    py::ssize_t size() const { return py::reinterpret_borrow<py::array>(array).size(); }

    // The ids as the solver takes them, after check(id) for each.
    template <typename Check>
    Array<std::int32_t> checked(Check check) const {
        auto each = [&](const auto &a) {
            const auto *p = a.data();
            for (py::ssize_t i = 0, n = a.size(); i < n; ++i) check(static_cast<long long>(p[i]));
        };
        if (narrow) {
            auto a = py::reinterpret_borrow<Array<std::int32_t>>(array);
            each(a);
            return a;
        }
        auto a = py::reinterpret_borrow<Array<std::int64_t>>(array);
        each(a);
        return ids::as_array<std::int32_t>(a);
    }
};

// The batch for flows(arcs), checked; the original when the bindings would refuse it.
inline py::object flow_arcs(py::handle arcs, long long solved, py::handle solver) {
    IdBatch b(arcs);
    if (!b) return tk::borrow(arcs.ptr());
    return b.checked([&](long long id) { check_flow_arc(id, solved, solver); });
}

// A batch of node ids where the solver creates nodes.
inline Array<std::int32_t> checked_nodes(const IdBatch &b) {
    return b.checked([](long long id) {
        if (id < 0 || id >= node_end) raise_node(py::int_(id));
    });
}

// A capacity: never negative (the solvers would loop or report negative flows).
inline py::object capacity(py::handle o) {
    py::object v = ids::as_int(o);
    if (!v) return tk::borrow(o.ptr());
    if (tk::op::test(v, py::int_(0), Py_LT))
        tk::raise(PyExc_ValueError, "capacity 不能为负数: " + py::cast<std::string>(tk::str(v)));
    return v;
}

inline const Array<std::int64_t> &checked_capacities(const Array<std::int64_t> &a) {
    const std::int64_t *p = a.data();
    for (py::ssize_t i = 0, n = a.size(); i < n; ++i)
        if (p[i] < 0)
            tk::raise(PyExc_ValueError,
                      "capacities[" + std::to_string(i) + "] 不能为负数: " + std::to_string(p[i]));
    return a;
}

// The count of arcs whose flows the solver holds lives in a one-item list
// beside the solver, so that shallow copies, which share the solver, share it.
inline py::object new_solved_arcs() {
    py::list cell(1);
    cell[0] = py::int_(0);
    return cell;
}

inline long long solved_arcs(py::handle cell) {
    if (!PyList_CheckExact(cell.ptr()) || PyList_GET_SIZE(cell.ptr()) != 1) return 0;
    return ids::to_ll(PyList_GET_ITEM(cell.ptr(), 0));
}

inline void set_solved_arcs(py::handle cell, long long n) { py::reinterpret_borrow<py::list>(cell)[0] = py::int_(n); }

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
