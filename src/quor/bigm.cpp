/*
 * Computes big-M values for relaxed rows whose M the caller left open. Rows looks up the model's
 * optional _expr_bounds hook once, at construction. bounds() turns the hook's (lo, hi) into
 * doubles, and m(), end() and open() turn doubles into row coefficients. When no finite value
 * exists, they fall back to the INFINITY marker, an int equal to kInfinity, and warn through
 * backend::warn_open_big_m at most once per Rows object. The free helpers classify M values and
 * give integral doubles as ints.
 */
#include "bigm.h"

#include "backend_common.h"

#include <cmath>
#include <limits>
#include <string>

namespace quor::bigm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The INFINITY marker, built as an int equal to kInfinity (1e12).
py::object infinity_object() { return py::int_(1000000000000LL); }

}  // namespace

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also a legitimate float value, so only a set Python error marks a failed conversion.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

bool is_open(py::handle M) {
    if (M.is_none()) return true;
    PyObject *p = M.ptr();
    if (!PyLong_Check(p) && !PyFloat_Check(p) && !PyIndex_Check(p)) return false;
    // Compares with Python's ==, so 1e12 given as a float, an int or an index type all count as
    // open.
    return tk::op::test(M, infinity_object(), Py_EQ);
}

bool is_unbounded(py::handle value) {
    PyObject *p = value.ptr();
    if (!PyLong_Check(p) && !PyFloat_Check(p) && !PyIndex_Check(p)) return false;
    double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) {
        // An int too large for a double raises OverflowError; it lies beyond kInfinity, so it is
        // unbounded. Any other error propagates.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    // NaN fails the < test, so NaN also reads as unbounded.
    return !(std::fabs(d) < kInfinity);
}

py::object number(double value) {
    // Below 2^53 every integral double converts to an exact int. For example, 3.0 gives the int 3,
    // while 2.5 and 1e300 stay floats.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9007199254740992.0)
        return tk::steal(PyLong_FromDouble(value));
    return py::float_(value);
}

py::object finite_domain_m(double need) {
    if (!std::isfinite(need)) return py::int_(100000000);
    // beyond 2**53 the need is rounded: a step up keeps the row relaxed
    return number(need < 1.0 ? 1.0 : need < 9007199254740992.0 ? std::ceil(need) : std::nextafter(need, HUGE_VAL));
}

Rows::Rows(py::handle model, const char *operation, py::handle name)
    : operation_(operation), name_(name) {
    PyObject *hook = PyObject_GetAttr(model.ptr(), QUOR_STR("_expr_bounds").ptr());
    if (hook) {
        hook_ = tk::steal(hook);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
}

std::pair<double, double> Rows::bounds(py::handle expr) {
    if (!hook_) return {-kInf, kInf};
    auto pair = tk::unpack(hook_(expr), 2);
    double lo = as_double(pair[0]), hi = as_double(pair[1]);
    // NaN reads as unbounded.
    if (std::isnan(lo)) lo = -kInf;
    if (std::isnan(hi)) hi = kInf;
    return {lo, hi};
}

py::object Rows::m(double need) {
    if (!std::isfinite(need)) return open();
    return number(need < 1.0 ? 1.0 : need);
}

py::object Rows::end(double bound) {
    if (std::isfinite(bound)) return number(bound);
    py::object inf = open();
    // A negative infinite bound gives the marker negated by Python, -1000000000000.
    return bound < 0 ? tk::op::neg(inf) : inf;
}

py::object Rows::open() {
    warn();
    return infinity_object();
}

void Rows::warn() {
    // warned_ limits each Rows object to one warning, however many rows it opens.
    if (warned_) return;
    warned_ = true;
    backend::warn_open_big_m(operation_, name_);
}

}  // namespace quor::bigm
