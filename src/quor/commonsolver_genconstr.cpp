// CommonModelSolver's general constraints: the interface's formulations reached
// through the base class, the big-M bounds computed from the variables' bounds,
// and the rows written here (absolute value, product, either-or, no-overlap).
#include "bigm.h"
#include "commonsolver.h"

#include <algorithm>
#include <cmath>

namespace quor::commonsolver {
namespace {

namespace op = tk::op;
using backend::call;
using backend::call_kw;

using backend::add_own_row;

// self.addVar(lb=0, ub=1, vtype=Vtype.BINARY)
py::object add_binary(tk::Args &a, py::handle self) {
    py::object binary = attr(a.global(QUOR_STR("Vtype")), QUOR_STR("BINARY"));
    return call_kw(self, QUOR_STR("addVar"), {}, {py::int_(0), py::int_(1), binary},
                   QUOR_KWNAMES("lb", "ub", "vtype"));
}

bool equals(py::handle x, py::handle y) { return op::test(x, y, Py_EQ); }

py::object infinity(py::handle self) { return attr(self, QUOR_STR("INFINITY")); }

// M == INFINITY: the caller left the bound to the back end.
bool left_open(py::handle self, py::handle M) { return equals(M, infinity(self)); }

py::object one_minus(py::handle z) { return op::sub(py::int_(1), z); }

py::object item(py::handle seq, Py_ssize_t i) { return tk::steal(PyObject_GetItem(seq.ptr(), py::int_(i).ptr())); }

// self.calc_ava_m(expr); at the cap the row keeps INFINITY and the call warns.
py::object capped_bound(py::handle self, py::handle expr, bigm::Rows &rows) {
    py::object m = call(self, QUOR_STR("calc_ava_m"), {expr});
    return equals(m, infinity(self)) ? rows.open() : m;
}

}  // namespace

// ---- handed to the interface ----------------------------------------------------------

void interface_call(tk::Args &a, py::handle op_name, std::initializer_list<py::handle> positional,
                    std::initializer_list<py::handle> keywords, py::handle kwnames) {
    backend::OwnCall own(*positional.begin(), PyUnicode_AsUTF8(op_name.ptr()));
    call_kw(a.global(QUOR_STR("IModel")), op_name, positional, keywords, kwnames);
}

py::object add_gen_constr_and(tk::Args &a) {
    interface_call(a, QUOR_STR("addGenConstrAnd"), {a[0], a[1], a[2], a[3]});
    return py::none();
}

py::object add_gen_constr_or(tk::Args &a) {
    interface_call(a, QUOR_STR("addGenConstrOr"), {a[0], a[1], a[2], a[3]});
    return py::none();
}

py::object add_gen_constr_xor(tk::Args &a) {
    interface_call(a, QUOR_STR("addGenConstrXOr"), {a[0], a[1], a[2], a[3]});
    return py::none();
}

// (self, var_x, var_y, x_range, y_range, cmp_type, M, name)
py::object add_gen_constr_pwl(tk::Args &a) {
    interface_call(a, QUOR_STR("addGenConstrPWL"), {a[0], a[1], a[2], a[3], a[4]}, {a[6], a[5], a[7]},
                   QUOR_KWNAMES("M", "cmp_type", "name"));
    return py::none();
}

// (self, binvar, binval, constr, name)
py::object add_indicator(tk::Args &a) {
    if (quick_indicator(a)) return py::none();
    RowOperation named("addIndicator");
    interface_call(a, QUOR_STR("addIndicator"), {a[0], a[1], a[2], a[3], a[4]});
    return py::none();
}

// (self, expr, min_value, max_value, name)
py::object add_range(tk::Args &a) {
    interface_call(a, QUOR_STR("addRange"), {a[0], a[1], a[2], a[3], a[4]});
    return py::none();
}

// ---- bounds -----------------------------------------------------------------------------

// The row's sides as lbAndUb gives them: an open side -+INFINITY, any other
// the judged side with the constant gathered on it, as a float.
py::object judged_bounds(tk::Args &a, const Row &r) {
    py::object inf = a.global(QUOR_STR("INFINITY"));
    py::object lb = op::neg(inf), ub = inf;
    for (int i = 0; i < r.count; ++i) {
        const backend::Judged &j = r.side[i];
        if (j.open) continue;
        py::object v = backend::num_float(j.value);
        if (j.sense <= 0.0) lb = v;
        if (j.sense >= 0.0) ub = v;
    }
    return py::make_tuple(lb, ub);
}

py::object calc_lbub_and_expr(tk::Args &a) {
    py::object constr = tk::borrow(a[1].ptr());
    if (!is_natural_row_instance(constr)) constr = a.global(QUOR_STR("_change_to_linear_constraint"))(constr);
    Row r;
    read_row(constr, r, row_operation ? row_operation : "calc_lbub_and_expr");
    // an equality splits as written, as on every back end
    py::object side = r.equality ? backend::num_float(r.side[0].value) : py::object();
    auto bounds = tk::unpack(side ? py::make_tuple(side, side) : judged_bounds(a, r), 2);
    // The constant went into the bounds; the expression keeps only its terms.
    py::object expr = tk::get_attr(constr, QUOR_STR("_LinearConstraint__expr"));
    if (!backend::num_is_zero(r.expr.constant)) {
        py::list parts;
        Py_ssize_t pos = 0;
        PyObject *var = nullptr, *coeff = nullptr;
        while (PyDict_Next(r.expr.terms.ptr(), &pos, &var, &coeff)) parts.append(op::mul(var, coeff));
        expr = call(a.global(QUOR_STR("pywraplp")), QUOR_STR("SumArray"), {parts});
    }
    return py::make_tuple(bounds[0], bounds[1], expr);
}

// One more than the largest absolute value the expression's terms reach over
// the variables' bounds, capped at INFINITY.
py::object calc_ava_m(tk::Args &a) {
    py::handle self = a[0];
    Expr e;
    if (!read_expr(a[1], e, row_operation ? row_operation : "calc_ava_m"))
        tk::raise(PyExc_TypeError, "calc_ava_m: expr must be a linear expression, got " +
                                       py::cast<std::string>(tk::repr(a[1])));
    bool any = !backend::num_is_zero(e.constant);
    double m = 0.0;
    Py_ssize_t pos = 0;
    PyObject *var = nullptr, *coeff = nullptr;
    while (PyDict_Next(e.terms.ptr(), &pos, &var, &coeff)) {
        any = true;
        double size = std::fabs(PyFloat_AS_DOUBLE(coeff));
        // A term that cancelled out adds nothing (an infinite bound would make it NaN).
        if (size == 0.0) continue;
        double lo = std::fabs(bigm::as_double(attr(var, QUOR_STR("LB")))), hi = std::fabs(bigm::as_double(attr(var, QUOR_STR("UB"))));
        m += (hi > lo ? hi : lo) * size;
    }
    if (!any) return py::int_(1);
    // the constant after the terms, as the quick indicator adds them
    m = m + std::fabs(e.constant.d);
    m += 1.0;
    if (m > backend::INFINITY_BOUND) return infinity(self);
    return py::float_(m);
}

// The range of a variable, number or expression over the variables' bounds;
// a side is infinite where a term cannot be read or a bound is open.
py::object expr_bounds(tk::Args &a) {
    py::handle expr = a[1];
    backend::Range r;
    double v = 0.0;
    if (backend::as_double(expr, v)) {
        backend::add_constant(r, v);
        return backend::range_tuple(r);
    }
    const backend::Range open{-HUGE_VAL, HUGE_VAL};
    PyObject *get = PyObject_GetAttr(expr.ptr(), QUOR_STR("GetCoeffs").ptr());
    if (!get) {
        if (!tk::clear_exception()) throw py::error_already_set();
        return backend::range_tuple(open);
    }
    Py_DECREF(get);
    Expr e;
    if (!read_expr(expr, e, "_expr_bounds")) return backend::range_tuple(open);
    backend::add_constant(r, e.constant.d);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *coeff = nullptr;
    while (PyDict_Next(e.terms.ptr(), &pos, &key, &coeff)) {
        double c = PyFloat_AS_DOUBLE(coeff);
        double lb = 0.0, ub = 0.0;
        PyObject *l = PyObject_CallMethodNoArgs(key, QUOR_STR("lb").ptr());
        PyObject *u = l ? PyObject_CallMethodNoArgs(key, QUOR_STR("ub").ptr()) : nullptr;
        py::object lo_obj = l ? tk::steal(l) : py::object(), hi_obj = u ? tk::steal(u) : py::object();
        if (!u) {
            if (!tk::clear_exception()) throw py::error_already_set();
            return backend::range_tuple(open);
        }
        if (!backend::as_double(lo_obj, lb) || !backend::as_double(hi_obj, ub)) return backend::range_tuple(open);
        backend::add_term(r, c, lb, ub);
    }
    return backend::range_tuple(r);
}

// ---- indicator, absolute value, product -------------------------------------------------

// (self, binvar, binval, lhs, sense, rhs, M, name)
py::object add_gen_constr_indicator(tk::Args &a) {
    if (quick_gen_indicator(a)) return py::none();
    py::handle self = a[0], lhs = a[3];
    py::object M = tk::borrow(a[6].ptr());
    // a number on the right kept exact (an int, a Fraction) until the formulation
    // has gathered the row's constants on it; an expression as it is
    backend::Num w;
    py::object rhs = backend::read_num(a[5], w, "addGenConstrIndicator", "the right-hand side")
                         ? backend::num_object(w)
                         : tk::borrow(a[5].ptr());
    // At the cap INFINITY goes on: the interface's rows then bound themselves or warn.
    RowOperation named("addGenConstrIndicator");
    if (left_open(self, M)) M = call(self, QUOR_STR("calc_ava_m"), {op::sub(lhs, rhs)});
    interface_call(a, QUOR_STR("addGenConstrIndicator"), {self, a[1], a[2], lhs, a[4], rhs, M}, {a[7]},
                   QUOR_KWNAMES("name"));
    return py::none();
}

// (self, resvar, var_abs, M, name): resvar = |var_abs| through its positive and negative parts.
py::object add_gen_constr_abs(tk::Args &a) {
    py::handle self = a[0], resvar = a[1], var_abs = a[2], name = a[4];
    py::object M = tk::borrow(a[3].ptr()), x = call_kw(self, QUOR_STR("addVars"), {py::int_(2)}, {py::str("")}, QUOR_KWNAMES("name"));
    if (left_open(self, M)) {
        bigm::Rows rows(self, "addGenConstrAbs", name);
        M = capped_bound(self, var_abs, rows);
    }
    py::object pos = item(x, 0), neg = item(x, 1);
    add_own_row(self, op::eq(var_abs, op::sub(pos, neg)), name);
    add_own_row(self, op::eq(resvar, op::add(pos, neg)), name);
    py::object y = add_binary(a, self);
    add_own_row(self, op::le(pos, op::mul(y, M)), name);
    add_own_row(self, op::le(neg, op::mul(one_minus(y), M)), name);
    return py::none();
}

// (self, z, vars_, name): z = x * y with x binary, exact over y's bounds [L, U]:
// z <= U x, z >= L x, z <= y - L (1 - x), z >= y - U (1 - x).
py::object add_gen_constr_multiply(tk::Args &a) {
    py::handle self = a[0], z = a[1], vars = a[2], name = a[3];
    interface_call(a, QUOR_STR("addGenConstrMultiply"), {self, z, vars, name});
    auto [x, y] = backend::binary_first(vars);
    bigm::Rows rows(self, "addGenConstrMultiply", name);
    auto [l, u] = rows.bounds(y);
    py::object lo, hi;
    if (!std::isfinite(l) || !std::isfinite(u)) {
        // an open side of y falls back to the computed big-M
        py::object M = capped_bound(self, op::add(x, y), rows);
        lo = std::isfinite(l) ? bigm::number(l) : op::neg(M);
        hi = std::isfinite(u) ? bigm::number(u) : M;
    } else {
        lo = bigm::number(l);
        hi = bigm::number(u);
    }
    backend::product_rows(z, x, y, lo, hi, [&](py::object row) { add_own_row(self, row, name); });
    return py::none();
}

// ---- either-or and no-overlap -----------------------------------------------------------

// (self, constrs, ok_num=1, cmp_type=CmpType.EQUAL, M=None, name='')
py::object add_constr_or(tk::Args &a) {
    py::handle self = a[0], constrs = a[1], name = a[5];
    // the sense, ok_num, M and every row read and judged before anything is added
    backend::OrArgs given = backend::or_args(a[3], a[2], a[4], a[0]);
    std::vector<backend::OrRow> rows;
    for (py::handle c : constrs) {
        RowOperation named("addConstrOr");
        auto parts = tk::unpack(call(self, QUOR_STR("calc_lbub_and_expr"), {c}), 3);
        backend::refuse_nan_sides(parts[0], parts[1], "addConstrOr");
        rows.push_back(backend::or_row(parts[0], parts[1], parts[2]));
    }
    backend::add_or_rows(self, given, rows, name);
    return py::none();
}

// (self, interval_vars, M, name)
py::object add_no_overlap(tk::Args &a) {
    py::handle self = a[0], name = a[3];
    py::list intervals = tk::steal(PySequence_List(a[1].ptr()));
    py::object M = tk::borrow(a[2].ptr());
    if (M.is_none()) {
        py::object m = py::int_(0);
        py::object inf = infinity(self);
        bool capped = false;
        for (py::handle v : intervals) {
            for (py::handle field : {QUOR_STR("start"), QUOR_STR("end")}) {
                py::object b = call(self, QUOR_STR("calc_ava_m"), {attr(v, field)});
                capped = capped || equals(b, inf);
                if (op::test(b, m, Py_GT)) m = b;
            }
        }
        if (capped) bigm::Rows(self, "addNoOverlap", name).open();
        M = tk::steal(PyNumber_Long(op::mul(m, py::int_(2)).ptr()));
    }
    backend::no_overlap_rows(
        intervals, M, [&] { return add_binary(a, self); }, [&](py::object row) { add_own_row(self, row, name); });
    return py::none();
}

}  // namespace quor::commonsolver
