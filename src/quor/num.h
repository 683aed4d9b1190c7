// The door: every number quor reads from a caller, read once where it enters.
// A number a double holds exactly costs no Python object; Fraction, Decimal
// and ints beyond 2**53 stay exact until the package's type is chosen.
#pragma once

#include "toolkit/module.h"

#include <cmath>
#include <string_view>

namespace quor::backend {

// A real number as a double: int and float (subclasses included), numpy's
// integer, floating and bool_ scalars, anything with __index__. False for
// anything else (variables, expressions, None). An int beyond a double is
// +-HUGE_VAL.
bool real_slow(PyObject *o, double &out);
inline bool as_double(py::handle o, double &out) {
    if (PyFloat_Check(o.ptr())) {
        out = PyFloat_AS_DOUBLE(o.ptr());
        return true;
    }
    return real_slow(o.ptr(), out);
}

// Whether `o` is a real number as_double takes, told without converting it
// (numpy arrays and other sequences are not).
bool is_real(py::handle o);
// Whether `o` is numpy's bool_ (which has no __index__ and reads as 'True').
bool is_numpy_bool(py::handle o);
// Whether `o` is a numpy floating or bool_ scalar.
bool is_numpy_real(PyObject *o);
// Whether `o` is a numbers.Number.
bool is_number_abc(PyObject *o);

// TypeError for a complex number (Python's or numpy's), which a package would
// cut to its real part.
void refuse_complex_slow(PyObject *o);
inline void refuse_complex(py::handle o) {
    if (!PyFloat_Check(o.ptr()) && !PyLong_Check(o.ptr())) refuse_complex_slow(o.ptr());
}

// Whether `o`, which as_double does not read, is a Decimal's NaN or sNaN.
bool is_decimal_nan(PyObject *o);
// Whether `o` is a real number that is NaN, a Decimal's included.
inline bool is_nan(py::handle o) {
    double d = 0.0;
    if (as_double(o, d)) return std::isnan(d);
    return is_decimal_nan(o.ptr());
}

// ValueError "<operation>: <what> is NaN".
[[noreturn]] void refuse_nan(std::string_view operation, std::string_view what);

// A number as quor hands it to a package: an int or float as it is, another
// real number as the int (__index__; numpy's bool_ as 0 or 1) or float it holds.
// A NaN is refused; anything that is not a real number comes back unchanged.
py::object number(py::handle o, std::string_view operation, std::string_view what);
// The same as a float (a package that takes doubles only).
py::object float_number(py::handle o, std::string_view operation, std::string_view what);

// Whether `o` is a number of any numeric type (int, float, complex, numpy's
// scalars, Fraction, Decimal, ...), which valueExpression answers as it is.
// Variables and expressions are not.
bool is_number(py::handle o);
// A whole real number of any type (numpy's, bool, Fraction, Decimal) as the
// int it is; null for anything else (a fraction, an infinity, NaN, no number).
py::object whole_int(py::handle o);

// ---- Num ------------------------------------------------------------------------------

// Below this size an integer is a double exactly, and so is the sum or
// product of two such integers when the result stays below it.
inline constexpr double EXACT_LIMIT = 9007199254740992.0;  // 2**53

// A real number read once, before any arithmetic. `d` is its value as a
// double (+-inf beyond a double's range). A number that a double holds
// carries no object: a float of any width (numpy's float32 included) or, with
// `whole`, an integer written exactly (an int, a bool, numpy's ints and bool_)
// below 2**53. Any other number written exactly (an int beyond, a Fraction, a
// finite Decimal) keeps its value in `exact`, a Python int or Fraction.
struct Num {
    double d = 0.0;
    py::object exact;
    bool whole = false;
    bool rounded = false;  // a double of the package's own (its constant): the caller's number rounded
    // written exactly: an integer or an exact object
    bool is_exact() const { return whole || exact; }
};
// Reads `o` at the door; false when it is no real number (a variable, an
// expression, None, a string, bytes, an array of other than 0 dimensions). A
// 0-d numpy array is the number it holds. NaN (a Decimal's too) is refused
// naming `operation` and `what`, a complex number is a TypeError.
bool read_num(py::handle o, Num &out, std::string_view operation, std::string_view what);
// The same where only a number will do: TypeError naming `operation` and `what` for anything else.
Num read_number(py::handle o, std::string_view operation, std::string_view what);
// A double as a Num; an integer below 2**53 as a whole one.
inline Num num_of(double d) { return Num{d, py::object(), false}; }
inline Num num_whole(double d) { return Num{d, py::object(), true}; }
inline Num num_rounded(double d) { return Num{d, py::object(), false, true}; }
// An exact int or Fraction as a Num: an integer below 2**53 carries no object.
Num num_exact(py::object exact);
// a - b, a + b and a * b, exact when both are; NaN (inf - inf, 0 * inf)
// refused naming `operation`.
Num num_sub(const Num &a, const Num &b, std::string_view operation, std::string_view what = "a side of the row");
Num num_add(const Num &a, const Num &b, std::string_view operation, std::string_view what = "a side of the row");
Num num_mul(const Num &a, const Num &b, std::string_view operation, std::string_view what);
// Whether n is an infinity (an exact number never is, however large).
inline bool num_is_inf(const Num &n) { return !n.exact && std::isinf(n.d); }
// Whether n is exactly 1, written as an integer.
inline bool num_is_one(const Num &n) { return n.whole && n.d == 1.0; }
// -1, 0 or 1 as n is below, at or above v (exactly when n is exact).
int num_cmp_slow(const Num &n, double v);
inline int num_cmp(const Num &n, double v) {
    if (!n.exact) return n.d < v ? -1 : n.d > v ? 1 : 0;
    return num_cmp_slow(n, v);
}
inline bool num_is_zero(const Num &n) { return num_cmp(n, 0.0) == 0; }
// Whether a and b are the same number (exactly where either is exact).
bool num_equal(const Num &a, const Num &b);
// The number for a package of doubles: a float.
py::object num_float(const Num &n);
// A coefficient for a package of doubles: ValueError naming `operation` and
// `what` for an exact number beyond a double (no package holds it).
double num_coefficient(const Num &n, std::string_view operation, std::string_view what);
// The number for a package of integers: an int when it is whole (exactly),
// else a float.
py::object num_int_or_float(const Num &n);
// The number as quor hands it on where the package's type is not chosen yet:
// an exact number as its int or Fraction, a float as a float.
py::object num_object(const Num &n);
// An exact number as its Python int or Fraction; null for a float.
py::object num_exact_object(const Num &n);
// A finite float as the exact number it holds (an int or a Fraction), any
// other number as it is: arithmetic with a float is a double one, and a
// reader that means a float beside an exact number exactly reads it so.
Num num_held(const Num &n);

}  // namespace quor::backend
