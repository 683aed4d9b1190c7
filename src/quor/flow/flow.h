// What the two flow facades share: their status members as class attributes
// and the checks of arc and node ids.
#pragma once

#include "native_ids.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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
    py::object v = ids::as_whole(o);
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
    py::object v = ids::as_whole(o);
    if (!v) return tk::borrow(o.ptr());
    if (!ids::in_range(v, 0, node_end)) raise_node(v);
    return v;
}

// Batches the solvers take as int32 (ids) and int64 (capacities, costs,
// supplies) arrays. Each is read as the bindings read it (ids::as_array) and
// checked in the same pass; a failed check is raised by the caller once every
// batch of the call is read, so a batch the bindings refuse still goes through
// unread for their own error.

// The first item outside [0, end) of p[0:n], or -1 (scan.cpp).
py::ssize_t first_outside(const std::int32_t *p, py::ssize_t n, unsigned long long end);
py::ssize_t first_outside(const std::int64_t *p, py::ssize_t n, unsigned long long end);

// The first negative item of p[0:n], or -1.
inline py::ssize_t first_negative(const std::int64_t *p, py::ssize_t n) {
    return first_outside(p, n, 1ull << 63);
}

// A list or tuple of plain ints read straight into a new array, with the first
// item that fails `ok`. False where an item is anything else or beyond 64 bits:
// the caller then reads the batch the generic way, which gives what the
// bindings give for it.
template <typename T, typename Ok>
bool read_ints(py::handle o, Ok ok, Array<T> &out, py::ssize_t &bad, long long &bad_value) {
    if (!PyList_CheckExact(o.ptr()) && !PyTuple_CheckExact(o.ptr())) return false;
    py::ssize_t n = PySequence_Fast_GET_SIZE(o.ptr());
    Array<T> a(n);
    // The allocation may have run a finalizer that changed the list.
    if (PySequence_Fast_GET_SIZE(o.ptr()) != n) return false;
    PyObject **items = PySequence_Fast_ITEMS(o.ptr());
    T *p = a.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!PyLong_CheckExact(items[i])) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(items[i], &overflow);
        if (overflow != 0) return false;
        if (bad < 0 && !ok(v)) {
            bad = i;
            bad_value = v;
        }
        p[i] = static_cast<T>(v);
    }
    out = std::move(a);
    return true;
}

// A null array (a default-made one is an empty array, not null).
template <typename T>
Array<T> no_array() {
    return py::reinterpret_steal<Array<T>>(py::handle());
}

// The first item of a batch without a whole value in 64 bits (numpy would
// truncate or wrap it when it reads the batch as ints), as it was given.
struct NotWhole {
    py::ssize_t index = -1;
    std::string text;
    bool beyond = false;  // a whole number beyond the 64-bit range

    void set(py::ssize_t i, py::handle item, bool too_big = false) {
        index = i;
        text = py::cast<std::string>(tk::str(item));
        beyond = too_big;
    }
};

// An int that does not fit 64 bits.
inline bool beyond_64_bits(PyObject *v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow != 0;
}

// How a value stands as a 64-bit integer.
enum class Whole { yes, no, beyond };

template <typename F>
Whole whole_value(F v) {
    if (v != std::trunc(v)) return Whole::no;  // NaN too
    if (v >= F(-0x1p63) && v < F(0x1p63)) return Whole::yes;
    return std::isfinite(v) ? Whole::beyond : Whole::no;
}

// An item of a batch judged in its own type: an int exactly, a float as the
// double it holds, any other number by comparing it with its int().
inline Whole whole_item(PyObject *item) {
    if (PyLong_Check(item)) return beyond_64_bits(item) ? Whole::beyond : Whole::yes;
    if (PyFloat_Check(item)) return whole_value(PyFloat_AS_DOUBLE(item));
    if (PyIndex_Check(item)) {
        py::object v = tk::steal(PyNumber_Index(item));
        return beyond_64_bits(v.ptr()) ? Whole::beyond : Whole::yes;
    }
    if (ids::is_complex(item)) return Whole::no;
    // Not a number: numpy and the bindings give their own answer.
    if (!PyNumber_Check(item)) return Whole::yes;
    PyObject *r = PyNumber_Long(item);
    int same = r ? PyObject_RichCompareBool(item, r, Py_EQ) : 0;
    if (same < 0 || !r) {
        Py_XDECREF(r);
        if (!tk::clear_exception()) throw py::error_already_set();
        return Whole::no;
    }
    py::object v = tk::steal(r);
    if (!same) return Whole::no;
    return beyond_64_bits(v.ptr()) ? Whole::beyond : Whole::yes;
}

// The first item of `items` that fails whole_item, kept in `bad`.
inline void check_items(py::handle items, NotWhole &bad) {
    py::ssize_t i = 0;
    for (py::handle item : items) {
        Whole w = whole_item(item.ptr());
        if (w != Whole::yes) {
            bad.set(i, item, w == Whole::beyond);
            return;
        }
        ++i;
    }
}

// A list or tuple of floats only: numpy holds each as the same double.
inline bool all_floats(py::handle o) {
    if (!PyList_Check(o.ptr()) && !PyTuple_Check(o.ptr())) return false;
    PyObject **items = PySequence_Fast_ITEMS(o.ptr());
    for (py::ssize_t i = 0, n = PySequence_Fast_GET_SIZE(o.ptr()); i < n; ++i)
        if (!PyFloat_Check(items[i])) return false;
    return true;
}

// The first item of a float array p[0:n] without a whole value in 64 bits.
template <typename F, typename Original>
void scan_floats(const F *p, py::ssize_t n, NotWhole &bad, Original original) {
    for (py::ssize_t i = 0; i < n; ++i) {
        Whole w = whole_value(p[i]);
        if (w != Whole::yes) {
            bad.set(i, original(i), w == Whole::beyond);
            return;
        }
    }
}

// A batch the bindings read as numpy reads it (forcecast): each item is
// first looked at in its own type, and the first that is no whole number in
// 64 bits is kept in `bad` (the batch is then not converted: an array of its
// size). Null where numpy refuses the batch.
template <typename T>
Array<T> read_batch(py::handle o, NotWhole &bad) {
    py::array natural = py::array::ensure(o);
    if (!natural) return ids::as_array<T>(o);
    const bool given_array = py::isinstance<py::array>(o);
    auto original = [&](py::ssize_t i) -> py::object {
        if ((PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) && natural.ndim() == 1)
            return tk::steal(PySequence_GetItem(o.ptr(), i));
        return tk::get_attr(natural, QUOR_STR("flat"))[py::int_(i)];
    };
    char kind = natural.dtype().kind();
    py::object source = natural;  // what the batch is converted from
    if (kind == 'u' && natural.dtype().itemsize() == 8) {
        auto u = ids::as_array<std::uint64_t>(natural);
        if (!u) return ids::as_array<T>(o);
        const std::uint64_t *p = u.data();
        for (py::ssize_t i = 0, n = u.size(); i < n; ++i)
            if (p[i] > static_cast<std::uint64_t>(INT64_MAX)) {
                bad.set(i, original(i), true);
                break;
            }
    } else if (kind == 'f' && (given_array || all_floats(o))) {
        // The array holds the values as given; a long double is judged as one.
        if (natural.dtype().itemsize() > static_cast<py::ssize_t>(sizeof(double))) {
            auto d = ids::as_array<long double>(natural);
            if (!d) return ids::as_array<T>(o);
            scan_floats(d.data(), d.size(), bad, original);
        } else {
            auto d = ids::as_array<double>(natural);
            if (!d) return ids::as_array<T>(o);
            scan_floats(d.data(), d.size(), bad, original);
        }
    } else if (kind == 'c' && given_array) {
        // Complex numbers: numpy would drop the imaginary part.
        if (natural.size() > 0) bad.set(0, original(0));
    } else if (kind == 'O') {
        check_items(tk::get_attr(natural, QUOR_STR("flat")), bad);
    } else if (kind == 'f' || kind == 'c') {
        // Items of several types, which numpy's common type may round (an int
        // beyond 2**53 in a float64): each is judged as given, and the batch
        // is read item by item, as the bindings read it.
        source = tk::get_attr(tk::import("numpy"), QUOR_STR("asarray"))(o, py::arg("dtype") = "O");
        check_items(tk::get_attr(source, QUOR_STR("flat")), bad);
    }
    if (bad.index >= 0) return Array<T>(natural.size());
    return ids::as_array<T>(source);
}

[[noreturn]] inline void raise_not_whole(const char *name, const NotWhole &b) {
    std::string head = std::string(name) + "[" + std::to_string(b.index) + "] ";
    if (b.beyond) tk::raise(PyExc_OverflowError, head + "超出 64 位整数的范围: " + b.text);
    tk::raise(PyExc_ValueError, head + "不是整数: " + b.text);
}

// A single value the solvers take as an int64, refused beyond that range.
inline py::object int64(py::handle o, const char *name) {
    py::object v = ids::as_whole(o);
    if (!v) return tk::borrow(o.ptr());
    if (beyond_64_bits(v.ptr()))
        tk::raise(PyExc_OverflowError, std::string(name) + " 超出 64 位整数的范围: " + py::cast<std::string>(tk::str(o)));
    return v;
}

// A batch of 32-bit ids, checked against [0, end) before it is narrowed (the
// narrowing would wrap): int32 arrays are taken as they are.
struct IdBatch {
    Array<std::int32_t> array = no_array<std::int32_t>();  // null where the bindings refuse the batch
    py::ssize_t bad = -1;       // the first id outside [0, end), or -1
    long long bad_value = 0;
    NotWhole not_whole;

    IdBatch(py::handle o, long long end) {
        auto e = static_cast<unsigned long long>(std::max(end, 0LL));
        auto ok = [e](long long v) { return static_cast<unsigned long long>(v) < e; };
        if (read_ints<std::int32_t>(o, ok, array, bad, bad_value)) return;
        if (py::isinstance<Array<std::int32_t>>(o)) {
            array = ids::as_array<std::int32_t>(o);
            bad = first_outside(array.data(), array.size(), e);
            if (bad >= 0) bad_value = array.data()[bad];
            return;
        }
        auto wide = read_batch<std::int64_t>(o, not_whole);
        if (!wide) return;
        if (not_whole.index >= 0) {
            array = ids::as_array<std::int32_t>(wide);
            return;
        }
        const std::int64_t *p = wide.data();
        py::ssize_t n = wide.size();
        bad = first_outside(p, n, e);
        if (bad >= 0) {
            bad_value = p[bad];
            array = ids::as_array<std::int32_t>(wide);
            return;
        }
        // In range: the narrowing keeps every value and the shape.
        std::vector<py::ssize_t> shape(wide.shape(), wide.shape() + wide.ndim());
        Array<std::int32_t> a(shape);
        std::int32_t *q = a.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) q[i] = static_cast<std::int32_t>(p[i]);
        array = std::move(a);
    }
    explicit operator bool() const { return static_cast<bool>(array); }
    py::ssize_t size() const { return array.size(); }
};

// A batch of int64 values; with `capacities`, the first negative one is kept.
struct IntBatch {
    Array<std::int64_t> array = no_array<std::int64_t>();  // null where the bindings refuse the batch
    py::ssize_t bad = -1;
    long long bad_value = 0;
    NotWhole not_whole;

    IntBatch(py::handle o, bool capacities) {
        auto ok = [capacities](long long v) { return !capacities || v >= 0; };
        if (read_ints<std::int64_t>(o, ok, array, bad, bad_value)) return;
        if (py::isinstance<Array<std::int64_t>>(o)) array = ids::as_array<std::int64_t>(o);
        else array = read_batch<std::int64_t>(o, not_whole);
        if (!array || !capacities || not_whole.index >= 0) return;
        bad = first_negative(array.data(), array.size());
        if (bad >= 0) bad_value = array.data()[bad];
    }
    explicit operator bool() const { return static_cast<bool>(array); }
    py::ssize_t size() const { return array.size(); }
};

// Batches of node ids where the solver creates nodes: any id from 0 below node_end.
inline IdBatch node_batch(py::handle o) { return IdBatch(o, node_end); }

// Batches whose items have no whole value, in argument order.
template <typename... Batches>
void check_whole(std::initializer_list<const char *> names, const Batches &...batches) {
    auto name = names.begin();
    auto one = [&](const auto &b) {
        if (b.not_whole.index >= 0) raise_not_whole(*name, b.not_whole);
        ++name;
    };
    (one(batches), ...);
}

inline void check_nodes(const IdBatch &b) {
    if (b.bad >= 0) raise_node(py::int_(b.bad_value));
}

inline void check_capacities(const IntBatch &b) {
    if (b.bad >= 0)
        tk::raise(PyExc_ValueError,
                  "capacities[" + std::to_string(b.bad) + "] 不能为负数: " + std::to_string(b.bad_value));
}

// The batch for flows(arcs), checked; the original when the bindings would refuse it.
inline py::object flow_arcs(py::handle arcs, long long solved, py::handle solver) {
    IdBatch b(arcs, solved);
    if (!b) return tk::borrow(arcs.ptr());
    check_whole({"arcs"}, b);
    if (b.bad >= 0) check_flow_arc(b.bad_value, solved, solver);
    return std::move(b.array);
}

// A capacity: never negative (the solvers would loop or report negative flows).
inline py::object capacity(py::handle o) {
    py::object v = int64(o, "capacity");
    if (!PyLong_Check(v.ptr())) return v;
    if (tk::op::test(v, py::int_(0), Py_LT))
        tk::raise(PyExc_ValueError, "capacity 不能为负数: " + py::cast<std::string>(tk::str(v)));
    return v;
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

// flow(arc) (flows(arcs) with `many`) of a solved facade: `solver` and `solved`
// its solver and the number of arcs whose flows that holds.
template <class Solver, class Solved>
py::object read_flows(tk::Args &a, bool many, const char *message, Solver solver, Solved solved) {
    require_solved(a[0], message);
    py::object s = solver(a[0]);
    if (!many) return tk::get_attr(s, QUOR_STR("flow"))(flow_arc(a[1], solved(a[0]), s));
    return tk::get_attr(s, QUOR_STR("flows"))(flow_arcs(a[1], solved(a[0]), s));
}

}  // namespace quor::flow
