// Ids handed to OR-tools' native solvers. Their accessors index plain arrays
// without checks, so an id is converted the way their bindings convert it and
// checked before it crosses; what crosses is the checked value.
#pragma once

#include "toolkit/module.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

namespace quor::ids {

// The integer that an `int` parameter of the bindings takes for `o`, or null
// where they refuse `o` (the original then goes through for their own error).
inline py::object as_int(py::handle o) {
    if (PyFloat_Check(o.ptr())) return {};
    PyObject *v = nullptr;
    if (PyIndex_Check(o.ptr())) v = PyNumber_Index(o.ptr());
    else if (PyNumber_Check(o.ptr())) v = PyNumber_Long(o.ptr());
    if (!v && PyErr_Occurred() && !tk::clear_exception()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// A complex number, Python's or numpy's (whose int() drops the imaginary part).
inline bool is_complex(py::handle o) {
    if (PyComplex_Check(o.ptr())) return true;
    static PyObject *numpy_complex = [] {
        PyObject *np = PyImport_ImportModule("numpy");
        PyObject *t = np ? PyObject_GetAttrString(np, "complexfloating") : nullptr;
        Py_XDECREF(np);
        if (!t) PyErr_Clear();
        return t;
    }();
    return numpy_complex && tk::check(PyObject_IsInstance(o.ptr(), numpy_complex));
}

// As as_int, but a number that only converts to an int (a numpy float, a
// Fraction: the bindings truncate it) must be a whole number, and a complex
// number is none, else TypeError. Python floats still go through for the
// bindings' own TypeError.
inline py::object as_whole(py::handle o) {
    if (!PyLong_Check(o.ptr()) && !PyIndex_Check(o.ptr()) && !PyFloat_Check(o.ptr()) && is_complex(o))
        tk::raise(PyExc_TypeError, "需要整数, 不能是 " + py::cast<std::string>(tk::repr(o)));
    py::object v = as_int(o);
    if (!v || PyLong_Check(o.ptr()) || PyIndex_Check(o.ptr())) return v;
    int same = PyObject_RichCompareBool(o.ptr(), v.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) tk::raise(PyExc_TypeError, "需要整数, 不能是 " + py::cast<std::string>(tk::repr(o)));
    return v;
}

// An int argument passed on: the integer `o` stands for, or `o` itself for
// the package's own error.
inline py::object integer(py::handle o) {
    py::object v = as_whole(o);
    return v ? v : tk::borrow(o.ptr());
}

// A sequence of int arguments as a new list of what `integer` gives; what is
// not iterable goes through for the package's own error.
inline py::object integers(py::handle o) {
    PyObject *it = PyObject_GetIter(o.ptr());
    if (!it) {
        if (!tk::clear_exception()) throw py::error_already_set();
        return tk::borrow(o.ptr());
    }
    py::object iter = tk::steal(it);
    py::list out;
    while (PyObject *item = PyIter_Next(iter.ptr())) out.append(integer(tk::steal(item)));
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

template <typename T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// `o` as the bindings' array parameters read it (forcecast), contiguous;
// null where they refuse it.
template <typename T>
Array<T> as_array(py::handle o) {
    return Array<T>::ensure(o);
}

inline long long to_ll(py::handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// lo <= v < hi for an int object of any size.
inline bool in_range(py::handle v, long long lo, long long hi) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && lo <= x && x < hi;
}

[[noreturn]] inline void raise_index(const char *what, py::handle id, const char *rest) {
    tk::raise(PyExc_IndexError, what + py::cast<std::string>(tk::str(id)) + rest);
}

[[noreturn]] inline void raise_index(const char *what, long long id, const char *rest) {
    tk::raise(PyExc_IndexError, what + std::to_string(id) + rest);
}

// The id to forward for `o`, which must lie in [0, end).
inline py::object checked(py::handle o, long long end, const char *what) {
    py::object v = as_whole(o);
    if (!v) return tk::borrow(o.ptr());
    if (!in_range(v, 0, end)) raise_index(what, v, "不存在");
    return v;
}

}  // namespace quor::ids
