/*
 * Turns Python numbers into doubles or into a Num, which pairs a double with an optional exact
 * Python int or Fraction, and does Num arithmetic, refusing NaN with ValueError and complex
 * numbers with TypeError that name the operation and operand. Ints, floats, bools, numpy scalars
 * and 0-d arrays, Decimal, Fraction and other numbers.Number types are each told apart by a fixed
 * order of type checks. numpy's floating, bool_ and complexfloating types are cached by
 * is_numpy_real the first time it runs with numpy already imported, and the other checks read
 * those pointers only after it has filled them. Arithmetic stays in doubles while both operands
 * are whole and the result stays under EXACT_LIMIT, and otherwise switches to Python's exact int
 * or Fraction arithmetic. The numpy types, Fraction and numbers.Number are looked up once and kept
 * for the life of the process.
 */
#include "num.h"

#include <cmath>
#include <string>

namespace quor::backend {

namespace {

// A method call with no arguments.
py::object call0(PyObject *o, py::handle name) { return tk::steal(PyObject_CallMethodNoArgs(o, name.ptr())); }

// numpy's floating, bool_ and complexfloating types once numpy is loaded (a
// scalar of numpy exists only then); numpy's integers have __index__.
PyTypeObject *numpy_floating = nullptr, *numpy_bool = nullptr, *numpy_complex = nullptr;

}  // namespace

// True only for numpy floating or bool_ scalars, including subtypes. numpy is never imported here,
// so until the program imports it this returns false and caches nothing, and the next call looks
// again.
bool is_numpy_real(PyObject *o) {
    // numpy's floating and bool_ scalars convert to float; variables, None and
    // most other objects do not, and are told here without a subtype walk
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_float) return false;
    if (!numpy_floating) {
        // PyImport_GetModule only reads sys.modules; a null result with no error set means numpy
        // is not loaded, so no numpy scalar can exist yet.
        PyObject *numpy = PyImport_GetModule(QUOR_STR("numpy").ptr());
        if (!numpy) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        py::object module = tk::steal(numpy);
        py::object floating = tk::get_attr(module, QUOR_STR("floating"));
        py::object boolean = tk::get_attr(module, QUOR_STR("bool_"));
        py::object complex = tk::get_attr(module, QUOR_STR("complexfloating"));
        // If any attribute is not a type, nothing is cached and the lookup is repeated on the next
        // call.
        if (!PyType_Check(floating.ptr()) || !PyType_Check(boolean.ptr()) || !PyType_Check(complex.ptr()))
            return false;
        // release() keeps a reference to each type for the life of the process, so the raw
        // pointers stay valid. numpy_floating is assigned last because its being non-null is what
        // tells every caller that all three are set.
        numpy_bool = reinterpret_cast<PyTypeObject *>(boolean.release().ptr());
        numpy_complex = reinterpret_cast<PyTypeObject *>(complex.release().ptr());
        numpy_floating = reinterpret_cast<PyTypeObject *>(floating.release().ptr());
    }
    return PyObject_TypeCheck(o, numpy_floating) || PyObject_TypeCheck(o, numpy_bool);
}

namespace {

// TypeError for a complex number, naming `operation` and `what` where given.
void refuse_if_complex(PyObject *o, std::string_view operation = {}, std::string_view what = {}) {
    // Before is_numpy_real has filled numpy_complex, only Python's complex is caught here.
    if (!PyComplex_Check(o) && !(numpy_complex && PyObject_TypeCheck(o, numpy_complex))) return;
    // With operation "add" and what "coefficient", the message starts "add: coefficient: a real
    // number is required".
    std::string at = operation.empty() ? "" : std::string(operation) + ": " + std::string(what) + ": ";
    tk::raise(PyExc_TypeError,
              at + "a real number is required, not complex: " + py::cast<std::string>(tk::repr(tk::borrow(o))));
}

// True for ints, bools, numpy integers and any type with __index__.
bool has_index(PyObject *o) { return Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_index; }

double long_as_double(PyObject *o) {
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        // beyond a double: as large as it gets
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        // An int beyond a double, such as 10**400, reads as +inf, and -10**400 reads as -inf.
        d = _PyLong_Sign(o) < 0 ? -HUGE_VAL : HUGE_VAL;
    }
    return d;
}

}  // namespace

// Matches decimal.Decimal and its subclasses by type name through the tp_base chain, so the
// decimal module need not be imported. Only then is is_nan called.
bool is_decimal_nan(PyObject *o) {
    // a Decimal converts to float; variables, None and most other objects do not
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_float) return false;
    bool decimal = false;
    for (PyTypeObject *t = Py_TYPE(o); t && !decimal; t = t->tp_base)
        decimal = std::string_view(t->tp_name) == "decimal.Decimal";
    return decimal && tk::truth(call0(o, QUOR_STR("is_nan")));
}

void refuse_complex_slow(PyObject *o) {
    // Loads numpy's types first so a numpy complex is caught even if no numpy real was seen
    // before. The load happens only when o converts to float and numpy is already imported.
    if (!numpy_complex) is_numpy_real(o);  // loads numpy's types
    refuse_if_complex(o);
}

// Sequences, including strings and numpy arrays, are refused before the __index__ test. A complex
// number raises instead of returning false.
bool is_real(py::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p)) return true;
    if (PySequence_Check(p)) return false;
    if (has_index(p) || is_numpy_real(p)) return true;
    refuse_if_complex(p);
    return false;
}

bool is_numpy_bool(py::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p)) return false;
    // is_numpy_real runs first and has filled numpy_bool whenever it returns true, so the type
    // check never sees a null pointer.
    return is_numpy_real(p) && PyObject_TypeCheck(p, numpy_bool);
}

// Bools go through PyLong_Check as 1.0 or 0.0. ndarray is matched by exact type name, and a 0-d
// array is read through item() and as_double.
bool real_slow(PyObject *o, double &out) {
    if (PyLong_Check(o)) {
        out = long_as_double(o);
        return true;
    }
    if (std::string_view(Py_TYPE(o)->tp_name) == "numpy.ndarray") {
        // a 0-d array is the number it holds; any other array is none
        if (py::cast<long>(tk::get_attr(tk::borrow(o), QUOR_STR("ndim"))) != 0) return false;
        py::object item = call0(o, QUOR_STR("item"));
        return as_double(item, out);
    }
    if (has_index(o)) {
        py::object i = tk::steal(PyNumber_Index(o));
        out = long_as_double(i.ptr());
        return true;
    }
    if (!is_numpy_real(o)) {
        refuse_if_complex(o);
        return false;
    }
    out = PyFloat_AsDouble(o);
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return true;
}

namespace {
// numbers.Number, looked up once and kept for the life of the process.
PyObject *number_abc() {
    static PyObject *number = nullptr;
    // The reference is released on purpose and kept for the life of the process.
    if (!number) number = tk::get_attr(tk::import("numbers"), QUOR_STR("Number")).release().ptr();
    return number;
}
}  // namespace

bool is_number_abc(PyObject *o) { return tk::check(PyObject_IsInstance(o, number_abc())); }

// Unlike is_real, complex numbers count here. Anything left over is tested against numbers.Number,
// which takes in Decimal and Fraction.
bool is_number(py::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p) || PyComplex_Check(p)) return true;
    if (PySequence_Check(p)) return false;
    if (has_index(p) || is_numpy_real(p) || (numpy_complex && PyObject_TypeCheck(p, numpy_complex))) return true;
    return tk::check(PyObject_IsInstance(p, number_abc()));
}

// Gives the int an integral number stands for, or a null object. For 3.0, int() gives 3 and 3 ==
// 3.0, so 3 is returned; for 3.5, int() gives 3, which is unequal, so null is returned;
// Fraction(6, 2) gives 3.
py::object whole_int(py::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_CheckExact(p)) return tk::borrow(p);
    // Int subclasses such as True are made into a plain int (1).
    if (PyLong_Check(p) || has_index(p)) return tk::steal(PyNumber_Index(p));
    if (is_numpy_bool(o)) return py::int_(tk::truth(o) ? 1 : 0);
    if (PyComplex_Check(p) || (numpy_complex && PyObject_TypeCheck(p, numpy_complex)) || !is_number(o))
        return py::object();
    PyObject *whole = PyNumber_Long(p);
    // int(inf) raises OverflowError and int(nan) raises ValueError; both are cleared and give
    // null, and any other error propagates.
    if (!whole) {
        // an infinity or NaN: no int holds it
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object i = tk::steal(whole);
    return tk::check(PyObject_RichCompareBool(i.ptr(), p, Py_EQ)) ? i : py::object();
}

void refuse_nan(std::string_view operation, std::string_view what) {
    std::string text(operation);
    text += ": ";
    text += what;
    text += " is NaN";
    tk::raise(PyExc_ValueError, text);
}

// Floats and ints come back as given, __index__ types become ints, numpy bools 0 or 1, and numpy
// floats a Python float. Any other object comes back unchanged once complex numbers and Decimal
// NaN have been refused.
py::object number(py::handle o, std::string_view operation, std::string_view what) {
    PyObject *p = o.ptr();
    if (PyFloat_Check(p)) {
        if (std::isnan(PyFloat_AS_DOUBLE(p))) refuse_nan(operation, what);
        return tk::borrow(p);
    }
    if (PyLong_Check(p)) return tk::borrow(p);
    if (has_index(p)) return tk::steal(PyNumber_Index(p));
    if (!is_numpy_real(p)) {
        refuse_if_complex(p, operation, what);
        if (is_decimal_nan(p)) refuse_nan(operation, what);
        return tk::borrow(p);
    }
    if (PyObject_TypeCheck(p, numpy_bool)) return py::int_(tk::truth(o) ? 1 : 0);
    double d = PyFloat_AsDouble(p);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(d)) refuse_nan(operation, what);
    return py::float_(d);
}

py::object float_number(py::handle o, std::string_view operation, std::string_view what) {
    double d = 0.0;
    if (!as_double(o, d)) {
        if (is_decimal_nan(o.ptr())) refuse_nan(operation, what);
        return tk::borrow(o.ptr());
    }
    if (std::isnan(d)) refuse_nan(operation, what);
    // An exact float is returned itself; float subclasses and other numbers become a new float.
    if (PyFloat_CheckExact(o.ptr())) return tk::borrow(o.ptr());
    return py::float_(d);
}

// ---- Num ------------------------------------------------------------------------------

namespace {
PyObject *fraction_type() {
    static PyObject *fraction = nullptr;
    if (!fraction) fraction = tk::get_attr(tk::import("fractions"), QUOR_STR("Fraction")).release().ptr();
    return fraction;
}
// Walks only the tp_base chain, so a subclass matches its base's name.
bool has_type_named(PyObject *o, std::string_view name) {
    for (PyTypeObject *t = Py_TYPE(o); t; t = t->tp_base)
        if (std::string_view(t->tp_name) == name) return true;
    return false;
}
// An int (exactly Python's) as a Num.
Num long_num(PyObject *o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Every integer in [-2**53, 2**53] is exact as a double and becomes a whole Num. 2**53 + 1 is
    // kept as the exact int, with the double 9007199254740992.0 and whole false.
    constexpr long long limit = 1LL << 53;
    if (!overflow && v >= -limit && v <= limit) return num_whole(static_cast<double>(v));
    return Num{long_as_double(o), tk::borrow(o), false};
}
// A Fraction as the nearest double, +-inf beyond a double.
double fraction_double(PyObject *o) {
    // float() of a Fraction beyond a double raises OverflowError; the sign then comes from
    // comparing with 0, so Fraction(-10**400, 3) gives -inf.
    PyObject *f = PyNumber_Float(o);
    if (f) {
        double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return d;
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    py::object zero = py::int_(0);
    return tk::check(PyObject_RichCompareBool(o, zero.ptr(), Py_LT)) ? -HUGE_VAL : HUGE_VAL;
}
// The exact value of a number that is_exact() as a Python int or Fraction.
py::object exact_of(const Num &n) { return n.exact ? n.exact : tk::steal(PyLong_FromDouble(n.d)); }
// An integer Num as a Python int.
py::object long_of(double d) { return tk::steal(PyLong_FromDouble(d)); }

using Binary = PyObject *(*)(PyObject *, PyObject *);
// Picks exact or double arithmetic. Two whole Nums whose result r reaches EXACT_LIMIT are redone
// in Python ints, so 2**40 * 2**20 comes back as an exact int. With an exact operand, a finite
// float is made exact first, so Fraction(1, 3) + 0.5 gives Fraction(5, 6). Anything else, such as
// an exact number with an infinity, ends in the double r, where inf - inf is refused as NaN.
Num arithmetic(const Num &a, const Num &b, double r, Binary exact_op, std::string_view operation,
               std::string_view what) {
    if (!a.exact && !b.exact) {
        // two integers below 2**53 whose result stays below it: the double is exact
        if (a.whole && b.whole) {
            if (std::fabs(r) < EXACT_LIMIT) return num_whole(r);
            return num_exact(tk::steal(exact_op(long_of(a.d).ptr(), long_of(b.d).ptr())));
        }
    } else if ((a.is_exact() && b.is_exact()) || std::isfinite((a.is_exact() ? b : a).d)) {
        // exact both, or an exact number with a finite float: the float's own value, exactly
        return num_exact(tk::steal(exact_op(exact_of(num_held(a)).ptr(), exact_of(num_held(b)).ptr())));
    }
    if (std::isnan(r)) refuse_nan(operation, what);
    return num_of(r);
}
}  // namespace

Num num_exact(py::object exact) {
    PyObject *e = exact.ptr();
    // Int subclasses are made into plain ints before long_num.
    if (PyLong_CheckExact(e)) return long_num(e);
    if (PyLong_Check(e)) return long_num(tk::steal(PyNumber_Index(e)).ptr());
    py::object den = tk::get_attr(exact, QUOR_STR("denominator"));
    int overflow = 0;
    // A denominator of 1 makes the value an integer, so its numerator goes through the int path.
    // Any other Fraction is kept with its nearest double and whole false.
    if (PyLong_Check(den.ptr()) && PyLong_AsLongLongAndOverflow(den.ptr(), &overflow) == 1 && !overflow)
        return num_exact(tk::get_attr(exact, QUOR_STR("numerator")));
    double d = fraction_double(e);
    return Num{d, std::move(exact), false};
}

// Returns false for what is not a number (strings, bytes, None, objects without __float__,
// non-numbers.Number types) and raises for NaN or complex. The order matters: bool is tested after
// PyLong_CheckExact, which refuses it, and ndarray is kept out of the __index__ path so that only
// a 0-d array is read.
bool read_num(py::handle o, Num &out, std::string_view operation, std::string_view what) {
    PyObject *p = o.ptr();
    if (PyFloat_Check(p)) {
        double d = PyFloat_AS_DOUBLE(p);
        if (std::isnan(d)) refuse_nan(operation, what);
        out = num_of(d);
        return true;
    }
    if (PyLong_CheckExact(p)) {
        out = long_num(p);
        return true;
    }
    if (PyBool_Check(p)) {
        out = num_whole(p == Py_True ? 1.0 : 0.0);
        return true;
    }
    if (PyLong_Check(p) || (has_index(p) && !has_type_named(p, "numpy.ndarray"))) {
        py::object i = tk::steal(PyNumber_Index(p));
        out = long_num(i.ptr());
        return true;
    }
    if (is_numpy_real(p)) {
        if (PyObject_TypeCheck(p, numpy_bool)) {
            out = num_whole(tk::truth(o) ? 1.0 : 0.0);
            return true;
        }
        // numpy's floats of every width: their value is a double
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isnan(d)) refuse_nan(operation, what);
        out = num_of(d);
        return true;
    }
    refuse_if_complex(p, operation, what);
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || p == Py_None) return false;
    // every number read below converts to float (a package's variable or expression does not)
    if (!Py_TYPE(p)->tp_as_number || !Py_TYPE(p)->tp_as_number->nb_float) return false;
    if (has_type_named(p, "numpy.ndarray")) {
        // a 0-d array is the number it holds
        if (py::cast<long>(tk::get_attr(o, QUOR_STR("ndim"))) != 0) return false;
        py::object item = call0(p, QUOR_STR("item"));
        return read_num(item, out, operation, what);
    }
    if (has_type_named(p, "decimal.Decimal")) {
        if (tk::truth(call0(p, QUOR_STR("is_nan")))) refuse_nan(operation, what);
        if (tk::truth(call0(p, QUOR_STR("is_infinite")))) {
            out = num_of(tk::truth(call0(p, QUOR_STR("is_signed"))) ? -HUGE_VAL : HUGE_VAL);
            return true;
        }
        // A finite Decimal is converted exactly through Fraction(Decimal), not through float.
        out = num_exact(tk::steal(PyObject_CallOneArg(fraction_type(), p)));
        return true;
    }
    if (!is_number_abc(p)) return false;
    if (tk::check(PyObject_IsInstance(p, fraction_type()))) {
        out = num_exact(tk::borrow(p));
        return true;
    }
    // another real number type: the float it holds
    py::object f = tk::steal(PyNumber_Float(p));
    double d = PyFloat_AS_DOUBLE(f.ptr());
    if (std::isnan(d)) refuse_nan(operation, what);
    out = num_of(d);
    return true;
}

// Raises TypeError for a non-number, such as "add: coefficient must be a number, got 'x'".
Num read_number(py::handle o, std::string_view operation, std::string_view what) {
    Num n;
    if (!read_num(o, n, operation, what))
        tk::raise(PyExc_TypeError, std::string(operation) + ": " + std::string(what) + " must be a number, got " +
                                       py::cast<std::string>(tk::repr(o)));
    return n;
}

Num num_sub(const Num &a, const Num &b, std::string_view operation, std::string_view what) {
    return arithmetic(a, b, a.d - b.d, PyNumber_Subtract, operation, what);
}

Num num_add(const Num &a, const Num &b, std::string_view operation, std::string_view what) {
    return arithmetic(a, b, a.d + b.d, PyNumber_Add, operation, what);
}

Num num_mul(const Num &a, const Num &b, std::string_view operation, std::string_view what) {
    // Multiplying by one returns the other operand unchanged and skips exact arithmetic.
    if (num_is_one(a)) return b;
    if (num_is_one(b)) return a;
    return arithmetic(a, b, a.d * b.d, PyNumber_Multiply, operation, what);
}

// Python compares an int or Fraction with a float exactly, so this gives -1, 0 or 1 without
// rounding the exact value.
int num_cmp_slow(const Num &n, double v) {
    py::object f = py::float_(v);
    if (tk::check(PyObject_RichCompareBool(n.exact.ptr(), f.ptr(), Py_LT))) return -1;
    return tk::check(PyObject_RichCompareBool(n.exact.ptr(), f.ptr(), Py_GT)) ? 1 : 0;
}

bool num_equal(const Num &a, const Num &b) {
    if (!a.exact && !b.exact) return a.d == b.d;
    if (a.is_exact() && b.is_exact())
        return tk::check(PyObject_RichCompareBool(exact_of(a).ptr(), exact_of(b).ptr(), Py_EQ)) != 0;
    // For mixed operands, the exact one is compared against the other's double.
    return a.exact ? num_cmp(a, b.d) == 0 : num_cmp(b, a.d) == 0;
}

py::object num_float(const Num &n) { return py::float_(n.d); }

double num_coefficient(const Num &n, std::string_view operation, std::string_view what) {
    // Refuses only an exact value too large for a double; a Num that is a plain infinity passes.
    if (n.exact && std::isinf(n.d))
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + std::string(what) + " is beyond the range of a double");
    return n.d;
}

// Whole Nums and integral finite doubles become ints, e.g. 4.0 gives 4 and 4.5 stays 4.5. An exact
// int is returned itself, and an exact Fraction as its double.
py::object num_int_or_float(const Num &n) {
    if (n.whole) return long_of(n.d);
    if (n.exact) return PyLong_Check(n.exact.ptr()) ? n.exact : py::object(py::float_(n.d));
    if (std::isfinite(n.d) && std::floor(n.d) == n.d) return long_of(n.d);
    return py::float_(n.d);
}

py::object num_object(const Num &n) { return n.is_exact() ? exact_of(n) : py::object(py::float_(n.d)); }

py::object num_exact_object(const Num &n) { return n.is_exact() ? exact_of(n) : py::object(); }

// Makes a finite double exact: integral ones as ints, others as the Fraction of their binary
// value, e.g. 0.1 gives Fraction(3602879701896397, 36028797018963968). Infinities are returned
// unchanged, since no int or Fraction holds them.
Num num_held(const Num &n) {
    if (n.is_exact() || !std::isfinite(n.d)) return n;
    if (std::floor(n.d) == n.d) return num_exact(long_of(n.d));
    return num_exact(tk::steal(PyObject_CallOneArg(fraction_type(), py::float_(n.d).ptr())));
}

}  // namespace quor::backend
