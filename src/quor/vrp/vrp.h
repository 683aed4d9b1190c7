// What quor.vrp's two modules share: the checks of routing indices, vehicle
// numbers and non-negative values made before anything reaches OR-tools'
// routing library, which reads past its arrays or stops the process on them.
#pragma once

#include "native_ids.h"

#include <string>
#include <vector>

namespace quor::vrp {

inline std::string text(py::handle o) { return py::cast<std::string>(tk::str(o)); }

// `o` checked to lie in [0, end); what is not an integer goes through for the
// library's own error.
inline py::object in_range(py::handle o, long long end, const char *what, const char *rest) {
    py::object v = ids::as_whole(o);
    if (!v) return tk::borrow(o.ptr());
    if (!ids::in_range(v, 0, end)) tk::raise(PyExc_IndexError, what + text(v) + rest);
    return v;
}

inline py::object routing_index(py::handle o, long long end) { return in_range(o, end, "路由索引", "不存在"); }
inline py::object vehicle(py::handle o, long long vehicles) { return in_range(o, vehicles, "车辆", "不存在"); }

// `o` refused when it is a negative integer.
inline py::object non_negative(py::handle o, const char *what) {
    py::object v = ids::as_whole(o);
    if (!v) return tk::borrow(o.ptr());
    if (tk::op::test(v, py::int_(0), Py_LT)) tk::raise(PyExc_ValueError, what + text(v) + "不能为负");
    return v;
}

// `o` refused when it is a negative integer, naming the call that was given it.
inline py::object non_negative(py::handle o, const char *what, const char *call) {
    py::object v = ids::as_whole(o);
    if (!v) return tk::borrow(o.ptr());
    if (tk::op::test(v, py::int_(0), Py_LT))
        tk::raise(PyExc_ValueError, std::string(call) + ": " + what + text(tk::repr(o)) + "不能为负");
    return v;
}

// A time limit in seconds: refused when it is a negative number, which
// OR-tools takes as parameters it cannot search with.
inline void time_limit(py::handle o, const char *call) {
    if (!PyNumber_Check(o.ptr()) || PyBool_Check(o.ptr())) return;
    int negative = PyObject_RichCompareBool(o.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0 && !tk::clear_exception()) throw py::error_already_set();
    if (negative > 0) tk::raise(PyExc_ValueError, std::string(call) + ": 时间限制" + text(tk::repr(o)) + "不能为负");
}

// An integer (a numpy one too) as a one-entry list; anything else walked in
// its own order.
inline std::vector<py::object> entries(py::handle o) {
    if (PyLong_Check(o.ptr())) return {tk::borrow(o.ptr())};
    PyObject *it = PyObject_GetIter(o.ptr());
    if (!it) {
        if (!PyIndex_Check(o.ptr()) || !tk::clear_exception()) throw py::error_already_set();
        return {tk::steal(PyNumber_Index(o.ptr()))};
    }
    py::object iter = tk::steal(it);
    std::vector<py::object> out;
    while (PyObject *e = PyIter_Next(iter.ptr())) out.push_back(tk::steal(e));
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Size() and vehicles() of a routing model.
struct Sizes {
    long long size, vehicles;
    long long indices() const { return size + vehicles; }
};

inline Sizes sizes_of(py::handle routing) {
    return {ids::to_ll(tk::get_attr(routing, QUOR_STR("Size"))()),
            ids::to_ll(tk::get_attr(routing, QUOR_STR("vehicles"))())};
}

}  // namespace quor::vrp
