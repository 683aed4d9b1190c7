// quor.variable, constraint-programming side: integer scaling of fractional
// data and CpVarAffine.
//
// Numbers are read as Python `Fraction`s and all factor and coefficient
// arithmetic runs on Python objects, so integers are unbounded.
#include "variable_cp.h"
#include "cpsolver.h"

#include "backend_common.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::variable {
namespace {

// fractions.Fraction, found once.
PyObject *fraction_class() {
    static PyObject *cls = tk::get_attr(tk::import("fractions"), QUOR_STR("Fraction")).release().ptr();
    return cls;
}
bool is_fraction(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())) == fraction_class(); }

// int or float, subclasses (bool) included, or a Fraction (kept exact).
bool is_number(py::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()) || is_fraction(o); }

// '*', '+' or '-' for a sign of an info list, 0 for anything else.
char sign_of(py::handle o) {
    if (!PyUnicode_Check(o.ptr())) return 0;
    for (const char *s : {"*", "-", "+"})
        if (PyUnicode_CompareWithASCIIString(o.ptr(), s) == 0) return s[0];
    return 0;
}

py::object item(py::handle seq, Py_ssize_t i) { return tk::steal(PySequence_GetItem(seq.ptr(), i)); }
using cpsolver::length;

// Deep recursion over nested info lists ends in RecursionError.
struct RecursionGuard : tk::RecursionGuard {
    RecursionGuard() : tk::RecursionGuard(" while reading an info list") {}
};

// Fraction(str(n)).limit_denominator() for a float that is not whole; an int,
// a Fraction and a whole float (1e30 is 2**99 and more) exactly.
py::object fraction_of(py::handle fraction_type, py::handle n) {
    if (PyLong_CheckExact(n.ptr()) || is_fraction(n)) return fraction_type(n);
    const double d = PyFloat_Check(n.ptr()) ? PyFloat_AS_DOUBLE(n.ptr()) : 0.5;
    if (std::isfinite(d) && std::floor(d) == d) return fraction_type(tk::steal(PyLong_FromDouble(d)));
    return tk::get_attr(fraction_type(tk::str(n)), QUOR_STR("limit_denominator"))();
}

py::object denominator(py::handle q) { return tk::get_attr(q, QUOR_STR("denominator")); }

// The module names the conversions need, looked up once per call.
struct Names {
    py::object fraction, cp_var, int_affine;

    explicit Names(tk::Args &a) : Names(a.globals()) {}
    explicit Names(py::handle globals)
        : fraction(tk::global(globals, QUOR_STR("Fraction"))),
          cp_var(tk::global(globals, QUOR_STR("CpVar"))),
          int_affine(tk::get_attr(tk::global(globals, QUOR_STR("cp_model_helper")), QUOR_STR("IntAffine"))) {}

    bool is_cp_var(py::handle o) const { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(cp_var.ptr()); }
};

// ---- scaling functions --------------------------------------------------------

// NaN or an infinity: Euclid's loop would never end on them. Numbers that
// convert to float are asked; a value too large for a float is finite,
// whether its conversion overflows or gives an infinity (Decimal's does).
bool non_finite(py::handle o) {
    if (PyLong_Check(o.ptr())) return false;
    if (PyFloat_Check(o.ptr())) return !std::isfinite(PyFloat_AS_DOUBLE(o.ptr()));
    PyNumberMethods *nb = Py_TYPE(o.ptr())->tp_as_number;
    if (!nb || !nb->nb_float) return false;
    const double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    if (std::isnan(d)) return true;
    return std::isinf(d) && tk::op::test(o, py::float_(d), Py_EQ);
}

py::object gcd(py::handle a0, py::handle b0) {
    for (py::handle v : {a0, b0})
        if (non_finite(v))
            tk::raise(PyExc_ValueError, "custom_gcd 的参数不能是 NaN 或无穷大: " + py::cast<std::string>(tk::repr(v)));
    py::object a = tk::borrow(a0.ptr()), b = tk::borrow(b0.ptr());
    while (tk::truth(b)) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object r = tk::steal(PyNumber_Remainder(a.ptr(), b.ptr()));
        a = std::move(b);
        b = std::move(r);
    }
    return tk::steal(PyNumber_Absolute(a.ptr()));
}

py::object lcm_pair(tk::Args &a) {
    py::object product = tk::steal(PyNumber_Multiply(a[0].ptr(), a[1].ptr()));
    py::object magnitude = tk::steal(PyNumber_Absolute(product.ptr()));
    py::object g = a.global(QUOR_STR("custom_gcd"))(a[0], a[1]);
    return tk::steal(PyNumber_FloorDivide(magnitude.ptr(), g.ptr()));
}

py::object custom_lcm_multiple(tk::Args &a) {
    py::object pair = tk::make_function({"lcm_pair", "(a, b)", lcm_pair},
                                        {a.globals(), "custom_lcm_multiple.<locals>.lcm_pair", false});
    return a.global(QUOR_STR("reduce"))(pair, a[0]);
}

// Left-to-right fold of an info list into one value (None without a sign).
py::object fold(py::handle infos, const Names &names) {
    RecursionGuard guard;
    auto operand = [&](py::object o) {
        if (PyList_Check(o.ptr())) o = fold(o, names);
        // CP-SAT's operators take ints and floats
        if (is_fraction(o)) {
            backend::Num n;
            backend::read_num(o, n, "CpVarAffine", "a number");
            o = backend::num_int_or_float(n);
        }
        if (names.is_cp_var(o)) o = names.int_affine(o, 1, 0);
        return o;
    };
    py::object result = py::none();
    const Py_ssize_t n = length(infos);
    for (Py_ssize_t i = 0; i < n; ++i) {
        char sign = sign_of(item(infos, i));
        if (!sign) continue;
        py::object left = result.is_none() ? item(infos, i - 1) : result;
        py::object right = item(infos, i + 1);
        left = operand(std::move(left));
        right = operand(std::move(right));
        if (sign == '*') result = tk::op::mul(left, right);
        else if (sign == '+') result = tk::op::add(left, right);
        // -(-1 * v) is v itself to CP-SAT: kept as its affine form, whose
        // sum is CP-SAT's and not a scaled operator's
        else result = tk::op::add(operand(tk::op::neg(right)), left);
    }
    return result;
}

// Scaled integer of every number, in place, nested lists included.
void scale_numbers(py::handle infos, py::handle scale, py::handle fraction_type) {
    RecursionGuard guard;
    const Py_ssize_t n = length(infos);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object el = item(infos, i);
        if (PyList_Check(el.ptr())) {
            scale_numbers(el, scale, fraction_type);
        } else if (is_number(el)) {
            py::object scaled = tk::op::mul(fraction_of(fraction_type, el), scale);
            tk::check(PySequence_SetItem(infos.ptr(), i, tk::steal(PyNumber_Long(scaled.ptr())).ptr()));
        }
    }
}

py::object deep_copy(py::handle infos) {
    RecursionGuard guard;
    py::list out;
    for (py::handle el : infos) out.append(PyList_Check(el.ptr()) ? deep_copy(el) : tk::borrow(el.ptr()));
    return out;
}

// ---- canonical linear form -------------------------------------------------------

// sum(coef * atom) + constant; atoms are identified by identity, coefficients
// and the constant are exact Fractions (or ints).
struct Linear {
    std::vector<py::object> atoms, coefs;
    std::unordered_map<PyObject *, size_t> where;
    py::object constant = py::int_(0);

    void add_term(py::handle atom, py::handle coef) {
        auto it = where.find(atom.ptr());
        if (it == where.end()) {
            where.emplace(atom.ptr(), atoms.size());
            atoms.push_back(tk::borrow(atom.ptr()));
            coefs.push_back(tk::borrow(coef.ptr()));
        } else {
            coefs[it->second] = tk::op::add(coefs[it->second], coef);
        }
    }
    void add(const Linear &o, bool negate) {
        py::object minus_one = py::int_(-1);
        for (size_t i = 0; i < o.atoms.size(); ++i)
            add_term(o.atoms[i], negate ? tk::op::mul(o.coefs[i], minus_one) : o.coefs[i]);
        constant = negate ? tk::op::sub(constant, o.constant) : tk::op::add(constant, o.constant);
    }
    void scale(py::handle c) {
        for (auto &coef : coefs) coef = tk::op::mul(coef, c);
        constant = tk::op::mul(constant, c);
    }
    // this <sign> o; false for a product of two non-constant parts
    bool combine(Linear &o, char sign) {
        if (sign != '*') add(o, sign == '-');
        else if (o.atoms.empty()) scale(o.constant);
        else if (!atoms.empty()) return false;
        else {
            o.scale(constant);
            *this = std::move(o);
        }
        return true;
    }
};

// Left-to-right fold of an info list into a form of its operands, each made by `operand`: nothing when the list has
// no sign, holds an empty nested list or multiplies two non-constant parts.
template <class Form, class Operand>
std::optional<Form> fold_form(py::handle infos, Operand operand) {
    RecursionGuard guard;
    std::optional<Form> result;
    const Py_ssize_t n = length(infos);
    for (Py_ssize_t i = 0; i < n; ++i) {
        char sign = sign_of(item(infos, i));
        if (!sign) continue;
        std::optional<Form> left = result ? std::move(result) : operand(item(infos, i - 1));
        if (!left) return std::nullopt;
        std::optional<Form> right = operand(item(infos, i + 1));
        if (!right || !left->combine(*right, sign)) return std::nullopt;
        result = std::move(left);
    }
    return result;
}

// The linear form of an info list; nothing where fold_form gives none: such lists are converted as written.
std::optional<Linear> expand(py::handle infos, const Names &names) {
    return fold_form<Linear>(infos, [&](py::object el) -> std::optional<Linear> {
        if (PyList_Check(el.ptr())) return expand(el, names);
        Linear lin;
        // an infinity stays a float, the form's arithmetic then in doubles
        if (is_number(el)) lin.constant = non_finite(el) ? el : fraction_of(names.fraction, el);
        else lin.add_term(el, py::int_(1));
        return lin;
    });
}

// ---- a bound of the linear form, without Fractions ------------------------------------------

// What the linear form of an info list reaches, told from its numbers' sizes and texts alone.
struct Reach {
    double size = 0.0;   // at least the sum of the sizes of its coefficients and constant
    int decimals = 0;    // 10**decimals times each of them is whole
    bool atoms = false;  // it holds a variable
    bool combine(const Reach &o, char sign) {
        if (sign == '*' && atoms && o.atoms) return false;
        size = sign == '*' ? size * o.size : size + o.size;
        decimals = sign == '*' ? decimals + o.decimals : std::max(decimals, o.decimals);
        atoms = atoms || o.atoms;
        return true;
    }
};

// The decimals of a number's text as fraction_of reads it (2.5 has 1, 1e-05 has 5, 3 and 2.0 none); -1 for one whose
// fraction is no such decimal (a Fraction, a bool, a float that is not finite or has more than 6 decimals, which
// limit_denominator may change).
int decimals_of(PyObject *n) {
    if (PyLong_CheckExact(n)) return 0;
    if (!PyFloat_CheckExact(n) || !std::isfinite(PyFloat_AS_DOUBLE(n))) return -1;
    if (PyFloat_AS_DOUBLE(n) == std::floor(PyFloat_AS_DOUBLE(n))) return 0;
    char *text = PyOS_double_to_string(PyFloat_AS_DOUBLE(n), 'r', 0, 0, nullptr);
    if (!text) throw py::error_already_set();
    const char *dot = std::strchr(text, '.'), *e = std::strchr(text, 'e');
    const int k = (dot ? static_cast<int>((e ? e : text + std::strlen(text)) - dot - 1) : 0) - (e ? std::atoi(e + 1) : 0);
    PyMem_Free(text);
    return k <= 6 ? std::max(k, 0) : -1;
}

// The reach of an info list as expand folds it; nothing where expand gives no form, a number is not told by
// decimals_of, or a variable is no CpVar (`cp_var`: CP-SAT's own expression scales by its own rules).
std::optional<Reach> reach(py::handle infos, PyObject *cp_var) {
    return fold_form<Reach>(infos, [cp_var](py::object el) -> std::optional<Reach> {
        PyObject *p = el.ptr();
        if (PyList_Check(p)) return reach(el, cp_var);
        if (!is_number(el)) return reinterpret_cast<PyObject *>(Py_TYPE(p)) == cp_var ? std::optional(Reach{1.0, 0, true}) : std::nullopt;
        const int k = decimals_of(p);
        if (k < 0) return std::nullopt;
        const double v = PyLong_Check(p) ? PyLong_AsDouble(p) : PyFloat_AS_DOUBLE(p);
        if (v == -1.0 && PyErr_Occurred()) return PyErr_Clear(), std::nullopt;  // beyond a double
        return Reach{std::fabs(v), k, false};
    });
}

std::optional<Reach> reach_of(py::handle infos, py::handle globals) {
    return PyList_Check(infos.ptr()) ? reach(infos, tk::global(globals, QUOR_STR("CpVar")).ptr()) : std::nullopt;
}

// ---- CpVarAffine ---------------------------------------------------------------

py::object infos_of(py::handle e) { return tk::get_attr(e, QUOR_STR("_infos")); }

// lcm of the denominators of the expression's numbers.
py::object number_factor(py::handle self, tk::Args &a, const Names &names) {
    py::object numbers = tk::get_attr(self, QUOR_STR("_get_number"))();
    py::list dens;
    for (py::handle n : numbers) dens.append(denominator(fraction_of(names.fraction, n)));
    return a.global(QUOR_STR("custom_lcm_multiple"))(dens);
}

// The lcm of the denominators of the linear form's coefficients, of its
// constant `with_constant` and of `base`: each of them is whole times it.
py::object linear_factor(const Linear &lin, tk::Args &a, bool with_constant, py::handle base = py::handle()) {
    py::list dens;
    if (base) dens.append(base);
    for (auto &c : lin.coefs) dens.append(denominator(c));
    if (with_constant) dens.append(denominator(lin.constant));
    return PyList_GET_SIZE(dens.ptr()) ? a.global(QUOR_STR("custom_lcm_multiple"))(dens) : py::object(py::int_(1));
}

py::object scaled_int(py::handle q, py::handle factor) {
    return tk::get_attr(tk::op::mul(q, factor), QUOR_STR("numerator"));
}

// within CP-SAT's ints, which leave out -2**63 (its validation refuses it)
bool fits_sat(py::handle k) {
    int overflow = 0;
    return PyLong_AsLongLongAndOverflow(k.ptr(), &overflow) > -0x7fffffffffffffffLL - 1 && !overflow;
}

// The factor that makes the linear form and its constant whole: the lcm of
// the denominators of the expression's numbers and of the form's, or else of
// the form's alone (a long fraction that cancels widens nothing); null when
// CP-SAT's ints hold the form times neither.
py::object form_factor(py::handle self, const Linear &lin, tk::Args &a, const Names &names) {
    for (py::object f : {linear_factor(lin, a, true, number_factor(self, a, names)), linear_factor(lin, a, true)}) {
        bool fits = fits_sat(scaled_int(lin.constant, f));
        for (size_t i = 0; fits && i < lin.coefs.size(); ++i) fits = fits_sat(scaled_int(lin.coefs[i], f));
        if (fits) return f;
    }
    return py::object();
}

}  // namespace

// A variable has a factor when its model scales and the factor is true.
bool has_factor(py::handle v) {
    return tk::truth(tk::get_attr(v, QUOR_STR("_enable_scale"))) &&
           tk::truth(tk::get_attr(v, QUOR_STR("_scale_factor")));
}

namespace {

// sum(coef * factor * atom) as CP-SAT's expression, LinearExpr.constant(0)
// without terms; for a coefficient that CP-SAT's ints do not hold, ValueError
// naming `operation`, or null without one.
py::object linear_terms(tk::Args &a, const Linear &lin, py::handle factor, const Names &names, const char *operation) {
    py::object result;
    for (size_t i = 0; i < lin.atoms.size(); ++i) {
        py::handle atom = lin.atoms[i];
        py::object k = scaled_int(lin.coefs[i], factor);
        if (!fits_sat(k) && !operation) return py::object();
        if (!fits_sat(k))  // the caller's coefficient: a scaled variable's, its factor times the one kept
            tk::raise(PyExc_ValueError, std::string(operation) + ": the coefficient " + py::cast<std::string>(tk::str(names.is_cp_var(atom) && has_factor(atom) ? tk::op::mul(lin.coefs[i], tk::get_attr(atom, QUOR_STR("_scale_factor"))) : lin.coefs[i])) +
                                            " of " + py::cast<std::string>(tk::repr(tk::format(tk::get_attr(atom, names.is_cp_var(atom) ? QUOR_STR("VarName") : QUOR_STR("name"))))) +
                                            ", scaled, is beyond CP-SAT's integers");
        py::object term = names.is_cp_var(atom) ? names.int_affine(atom, k, 0) : tk::op::mul(atom, k);
        if (result) tk::op::add_to(result, term);
        else result = term;
    }
    if (result) return result;
    return tk::get_attr(tk::get_attr(a.global(QUOR_STR("cp_model_helper")), QUOR_STR("LinearExpr")), QUOR_STR("constant"))(0);
}

py::object get_scale_factor(tk::Args &a) {
    py::object infos = infos_of(a[0]);
    // every number whole: so is every coefficient, whatever the form
    if (std::optional<Reach> r = reach_of(infos, a.globals()); r && r->decimals == 0) return py::int_(1);
    Names names(a);
    std::optional<Linear> lin = expand(infos, names);
    if (!lin) return number_factor(a[0], a, names);
    py::object f = form_factor(a[0], *lin, a, names);
    return f ? f : linear_factor(*lin, a, true);
}

py::object new_constr(tk::Args &a) {
    Names names(a);
    py::object infos = infos_of(a[0]);
    if (!tk::truth(a[1])) return fold(infos, names);
    std::optional<Linear> lin = expand(infos, names);
    if (!lin) {
        py::object copy = deep_copy(infos);
        scale_numbers(copy, number_factor(a[0], a, names), names.fraction);
        return fold(copy, names);
    }
    py::object factor = form_factor(a[0], *lin, a, names);
    if (!factor) factor = linear_factor(*lin, a, true);
    py::object k0 = scaled_int(lin->constant, factor);
    if (lin->atoms.empty()) return k0;
    py::object result = linear_terms(a, *lin, factor, names, affine_operation ? affine_operation : "CpVarAffine");
    if (tk::truth(k0)) tk::op::add_to(result, k0);
    return result;
}

// fraction(n) / v._scale_factor (a float factor by its decimal text): the float, where fraction_of reads it back so
py::object per_factor(py::handle n, py::handle v, tk::Args &a) {
    py::object f = tk::get_attr(v, QUOR_STR("_scale_factor")), fraction = a.global(QUOR_STR("Fraction"));
    py::object q = tk::op::truediv(fraction_of(fraction, n), PyFloat_Check(f.ptr()) ? fraction(tk::str(f)) : f);
    py::object d = tk::steal(PyNumber_Float(q.ptr()));
    return tk::op::test(fraction_of(fraction, d), q, Py_EQ) ? d : q;
}

}  // namespace
// (variable.h) NaN refused naming `operation`; null for anything no number.
py::object door_number(py::handle o, const char *operation, const char *what, bool sat) {
    backend::Num n;
    if (!backend::read_num(o, n, operation, what)) return py::object();
    if (sat) return backend::num_int_or_float(n);
    if (n.is_exact()) return backend::num_exact_object(n);
    // numpy's float32 (any width) by its decimal text, as the scaling reads a float: np.float32(0.1) is 0.1
    return PyFloat_Check(o.ptr()) ? py::object(py::float_(n.d)) : tk::steal(PyFloat_FromString(tk::str(o).ptr()));
}
namespace {

// Numbers as CpVarAffine keeps them (door_number); text and an array of other
// than 0 dimensions are refused; anything else unchanged.
py::object plain_number(py::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_CheckExact(p) || PyList_Check(p) || cpsolver::is_cp_sat_object(p)) return tk::borrow(p);
    if (py::object n = door_number(o, "CpVarAffine", "a number", false)) return n;
    if (PyUnicode_Check(p) || PyBytes_Check(p) || std::string_view(Py_TYPE(p)->tp_name) == "numpy.ndarray")
        tk::raise(PyExc_TypeError, "CpVarAffine: a number is required, got " + py::cast<std::string>(tk::repr(o)));
    return tk::borrow(p);
}

py::object affine_init(tk::Args &a) {
    py::handle self = a[0], type_str = a[2];
    py::list infos, numbers;
    tk::set_attr(self, QUOR_STR("_infos"), infos);
    tk::set_attr(self, QUOR_STR("_number"), numbers);
    py::object left = plain_number(a[1]), right = plain_number(a[3]);
    py::object cp_var = a.global(QUOR_STR("CpVar"));
    py::object affine = a.global(QUOR_STR("CpVarAffine"));
    auto is_cp_var = [&](py::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(cp_var.ptr()); };
    const bool product = tk::op::test(type_str, QUOR_STR("*"), Py_EQ);
    // a coefficient beyond a double, which no package holds
    backend::Num c;
    for (py::handle n : {py::handle(left), py::handle(right)})
        if (product && (PyLong_Check(n.ptr()) || is_fraction(n)) && backend::read_num(n, c, "CpVarAffine *", "the coefficient"))
            backend::num_coefficient(c, "CpVarAffine *", "the coefficient");

    if (product) {
        if (is_cp_var(left)) {
            if (has_factor(left)) right = per_factor(right, left, a);
        } else if (is_cp_var(right)) {
            if (has_factor(right)) left = per_factor(left, right, a);
        }
    } else {
        if (is_cp_var(left)) left = affine(left, QUOR_STR("*"), 1);
        if (is_cp_var(right)) right = affine(right, QUOR_STR("*"), 1);
    }

    auto is_affine = [&](py::handle o) { return tk::check(PyObject_IsInstance(o.ptr(), affine.ptr())) != 0; };
    const bool left_affine = is_affine(left), right_affine = is_affine(right);
    if (is_number(left)) numbers.append(left);
    if (is_number(right)) numbers.append(right);
    auto extend = [&](py::handle e) {
        for (py::handle n : tk::get_attr(e, QUOR_STR("_number"))) numbers.append(n);
    };
    if (left_affine) extend(left);
    if (right_affine) extend(right);

    if (left_affine) {
        for (py::handle el : infos_of(left)) infos.append(el);
    } else {
        infos.append(left);
    }
    infos.append(type_str);
    infos.append(right_affine ? infos_of(right) : right);
    return py::none();
}

}  // namespace

py::object affine_new(tk::Args &a, py::handle left, const char *sign, py::handle right) {
    return a.global(QUOR_STR("CpVarAffine"))(left, sign, right);
}

// A divisor of another real type divides as the int or float it stands for.
py::object affine_truediv(tk::Args &a) {
    py::object divisor = tk::borrow(a[1].ptr());
    if (!PyLong_Check(divisor.ptr()) && !PyFloat_Check(divisor.ptr())) {
        backend::Num n;
        bool real = false;
        try {
            real = !cpsolver::is_cp_sat_object(divisor.ptr()) && backend::read_num(divisor, n, "/", "the divisor");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;  // a complex number: no divisor either
        }
        if (!real) tk::raise(PyExc_AssertionError, "被除数必须是数字");
        divisor = backend::num_int_or_float(n);
    }
    return tk::op::mul(tk::op::truediv(py::int_(1), divisor), a[0]);
}

namespace {

// ValueError when the variables of an info list belong to more than one
// model: the row CP-SAT gets would read them all as one model's.
void refuse_mixed_models(py::handle infos, PyObject *&owner, py::handle &first) {
    if (!PyList_Check(infos.ptr())) return;
    RecursionGuard guard;
    for (py::handle item : infos) {
        if (PyList_Check(item.ptr())) {
            refuse_mixed_models(item, owner, first);
            continue;
        }
        PyObject *theirs = cp_var_solver(item.ptr());
        if (!theirs) continue;
        if (!owner) {
            owner = theirs;
            first = item;
        } else if (theirs != owner) {
            auto name = [](py::handle v) { return py::cast<std::string>(tk::repr(tk::get_attr(v, QUOR_STR("VarName")))); };
            tk::raise(PyExc_ValueError, "CpVarAffine comparison: variable " + name(item) +
                                            " belongs to another CpModel than " + name(first));
        }
    }
}

}  // namespace

// A row of no variables that holds always, or never, as CP-SAT takes it.
py::object constant_row(tk::Args &a, bool holds) {
    py::object zero = tk::get_attr(tk::get_attr(a.global(QUOR_STR("cp_model_helper")), QUOR_STR("LinearExpr")),
                                   QUOR_STR("constant"))(0);
    return holds ? tk::op::le(zero, py::int_(0)) : tk::op::ge(zero, py::int_(1));
}

namespace {

// self - other with scaling, compared with 0. The row is read as written, in
// the caller's units: a number on the right is its side, judged with self's
// constant gathered on it; an expression there leaves side 0 and the constant
// of the difference. The side is judged by the INFINITY rules (inf - inf
// refused): a row that always or never holds becomes a row CP-SAT takes as
// such, an equality far out keeps its other side. The row is then made whole:
// a long fraction in the constant leaves the terms whole and the side the
// whole number they reach on its side (x <= 10/3, x in halves, is 2x <= 6).
// A row of quor's own (OwnAffineRow) is not judged, and is None where CP-SAT's integers cannot hold it.
py::object affine_compare(tk::Args &a, int how) {
    const bool own = std::exchange(own_affine_row, false);
    py::object difference = affine_new(a, a[0], "-", a[1]);
    PyObject *owner = nullptr;
    py::handle first;
    refuse_mixed_models(infos_of(difference), owner, first);
    const char *operation = "CpVarAffine comparison";
    Names names(a);
    std::optional<Linear> lin = expand(infos_of(difference), names);
    backend::Num side = backend::num_whole(0.0), c;
    py::object given = door_number(a[1], operation, "the row side", false);  // numpy's float32 as its text writes it
    const bool number_side = given && backend::read_num(given, side, operation, "the row side");
    if (!number_side) side = backend::num_whole(0.0);
    if (lin && !backend::num_is_inf(side) && backend::read_num(lin->constant, c, operation, "the constant of the row"))
        c = backend::num_add(side, c, operation);
    else c = backend::expr_constant_num(number_side ? a[0] : py::handle(difference), operation);
    if (own) {
        // quor's numbers, finite: the row as written
    } else if (how != Py_NE) {
        // a row of its own keeps a finite side that never holds as its number
        const double sense = how == Py_LE || how == Py_LT ? 1.0 : how == Py_EQ ? 0.0 : -1.0;
        backend::Judged g = backend::judge_side(side, c, sense, operation);
        if (g.open || (g.never && backend::num_is_inf(g.value))) return constant_row(a, g.open);
        if (g.sense != sense) how = g.sense > 0 ? Py_LE : Py_GE;
    } else if (backend::num_is_inf(c)) {
        return constant_row(a, true);
    }
    if (!lin) return tk::op::cmp(tk::get_attr(difference, QUOR_STR("new_constr"))(), py::int_(0), how);
    py::object factor = linear_factor(*lin, a, true, number_factor(difference, a, names));
    py::object row = linear_terms(a, *lin, factor, names, nullptr);
    py::object k0 = tk::op::mul(lin->constant, factor);
    if (!row || !fits_sat(tk::get_attr(k0, QUOR_STR("numerator")))) {
        factor = linear_factor(*lin, a, false);
        row = linear_terms(a, *lin, factor, names, own ? nullptr : operation);
        if (!row) return py::none();
        k0 = tk::op::mul(lin->constant, factor);
    }
    if (!tk::op::test(denominator(k0), py::int_(1), Py_EQ)) {
        if (how == Py_EQ || how == Py_NE) return constant_row(a, how == Py_NE);
        // terms + k0 <= 0 is terms <= floor(-k0): terms + ceil(k0) <= 0
        const bool upper = how == Py_LE || how == Py_LT;
        k0 = tk::steal(PyNumber_FloorDivide(tk::get_attr(k0, QUOR_STR("numerator")).ptr(), denominator(k0).ptr()));
        if (upper) k0 = tk::op::add(k0, py::int_(1));
        how = upper ? Py_LE : Py_GE;
    }
    k0 = tk::get_attr(k0, QUOR_STR("numerator"));
    // a constant beyond CP-SAT's ints, which no expression reaches
    if (!fits_sat(k0) && own) return py::none();
    if (!fits_sat(k0)) {
        const bool negative = tk::op::test(k0, py::int_(0), Py_LT);
        return constant_row(a, how == Py_NE || (how == Py_LE || how == Py_LT ? negative : how != Py_EQ && !negative));
    }
    if (tk::truth(k0)) tk::op::add_to(row, k0);
    return tk::op::cmp(row, py::int_(0), how);
}

}  // namespace

void define_scaling(tk::Module &m) {
    m.def({"custom_gcd", "(a, b)", [](tk::Args &a) -> py::object { return gcd(a[0], a[1]); },
           "欧几里得算法求最大公约数"});
    m.def({"custom_lcm_multiple", "(numbers: list) -> float", custom_lcm_multiple, "求多个数的最小公倍数"});
    m.def({"scale_constr", "(infos)", [](tk::Args &a) -> py::object { return fold(a[0], Names(a)); }});
    m.def({"update_infos", "(infos, scale)", [](tk::Args &a) -> py::object {
               scale_numbers(a[0], a[1], a.global(QUOR_STR("Fraction")));
               return py::none();
           }});
}

// The namespace of quor.variable, where CpVarAffine was made.
PyObject *affine_globals = nullptr;

bool affine_constant(py::handle e, py::object &constant) {
    if (!cp_var_affine_class || reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())) != cp_var_affine_class) return false;
    std::optional<Linear> lin = expand(infos_of(e), Names(affine_globals));
    constant = lin ? lin->constant : py::object(py::int_(0));
    return true;
}

// (variable_cp.h) The factor that makes them whole is at most 10**decimals (reach): coefficients below 2**61 after it
// surely fit.
bool affine_terms_fit(py::handle e) {
    std::optional<Reach> r = reach_of(infos_of(e), affine_globals);
    return r && r->size * std::pow(10.0, r->decimals) < 0x1p61;
}

void define_cp_var_affine(tk::Module &m) {
    Py_XSETREF(affine_globals, m.globals().inc_ref().ptr());
    auto c = m.cls("CpVarAffine");
    c.def({"__init__", "(self, left, type_str, right)", affine_init});
    c.def({"_get_number", "(self)", [](tk::Args &a) -> py::object { return tk::get_attr(a[0], QUOR_STR("_number")); },
           "递归获取所有的数字"});
    c.def({"get_scale_factor", "(self)", get_scale_factor, "获取缩放因子"});
    c.def({"new_constr", "(self, enable_scale=True) -> Any", new_constr});
    c.def({"__add__", "(self, other)", [](tk::Args &a) { return affine_new(a, a[0], "+", a[1]); }});
    c.def({"__radd__", "(self, other)", [](tk::Args &a) { return affine_new(a, a[1], "+", a[0]); }});
    c.def({"__sub__", "(self, other)", [](tk::Args &a) { return affine_new(a, a[0], "-", a[1]); }});
    c.def({"__rsub__", "(self, other)", [](tk::Args &a) { return affine_new(a, a[1], "-", a[0]); }});
    c.def({"__mul__", "(self, other)", [](tk::Args &a) { return affine_new(a, a[0], "*", a[1]); }});
    c.def({"__rmul__", "(self, other)", [](tk::Args &a) { return affine_new(a, a[1], "*", a[0]); }});
    c.def({"__truediv__", "(self, other) -> Any", affine_truediv});
    c.def({"__ge__", "(self, other)", [](tk::Args &a) { return affine_compare(a, Py_GE); }});
    c.def({"__le__", "(self, other)", [](tk::Args &a) { return affine_compare(a, Py_LE); }});
    c.def({"__eq__", "(self, other: object) -> bool", [](tk::Args &a) { return affine_compare(a, Py_EQ); }});
    c.def({"__gt__", "(self, other)", [](tk::Args &a) { return affine_compare(a, Py_GT); }});
    c.def({"__lt__", "(self, other)", [](tk::Args &a) { return affine_compare(a, Py_LT); }});
    c.def({"__ne__", "(self, other: object) -> bool", [](tk::Args &a) { return affine_compare(a, Py_NE); }});
    c.def({"__neg__", "(self)", [](tk::Args &a) { return affine_new(a, py::int_(-1), "*", a[0]); }});
    py::object cls = c.build();
    // The class lives as long as the interpreter.
    const bool first = !cp_var_affine_class;
    Py_XSETREF(cp_var_affine_class, cls.inc_ref().ptr());
    // a scaled row's constant, exact, in the caller's units
    if (first) backend::add_constant_object_reader(affine_constant);
}

PyObject *cp_var_affine_class = nullptr;

}  // namespace quor::variable
