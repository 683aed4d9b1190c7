// quor.cpsolver, linear and general constraints of CpModelSolver, and the
// bounds of an expression that big-M formulations ask for.
#include "cpsolver.h"
#include "utilx.h"

#include "backend_common.h"
#include "bigm.h"
#include "variable.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quor::cpsolver {
namespace {

namespace op = tk::op;

// self.addConstr(row, name=name) for a row of quor's own: its sides are
// quor's numbers, taken as written.
void add_row(py::handle self, py::handle row, py::handle name) {
    backend::OwnRow own(row);
    own_call(self, "addConstr", {row, name}, QUOR_KWNAMES("name"));
}

// ---- the one reader of a row ----------------------------------------------------------

// CP-SAT's row classes and builders, found once.
struct SatRows {
    py::object bounded, weighted_sum, constant, domain, model, add;  // add: CpModel.add as first seen
    SatRows() {
        py::object helper = tk::import("ortools.sat.python.cp_model_helper");
        bounded = tk::get_attr(helper, QUOR_STR("BoundedLinearExpression"));
        model = tk::get_attr(tk::import("ortools.sat.python.cp_model"), QUOR_STR("CpModel"));
        add = tk::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject *>(model.ptr()), QUOR_STR("add").ptr()));
        py::object linear = tk::get_attr(helper, QUOR_STR("LinearExpr"));
        weighted_sum = tk::get_attr(linear, QUOR_STR("weighted_sum"));
        constant = tk::get_attr(linear, QUOR_STR("constant"));
        domain = tk::get_attr(tk::import("ortools.util.python.sorted_interval_list"), QUOR_STR("Domain"));
    }
};
const SatRows &sat_rows() {
    static SatRows *rows = new SatRows();  // lives as long as the module
    return *rows;
}

// model.add(row): a bounded row straight to the adder that CP-SAT's own add calls for it.
py::object sat_add(py::handle model, py::handle row) {
    const SatRows &r = sat_rows();
    PyTypeObject *t = Py_TYPE(model.ptr());
    if (reinterpret_cast<PyObject *>(t) == r.model.ptr() && _PyType_Lookup(t, QUOR_STR("add").ptr()) == r.add.ptr() &&
        reinterpret_cast<PyObject *>(Py_TYPE(row.ptr())) == r.bounded.ptr())
        return call_method(model, QUOR_STR("_add_bounded_linear_expression"), row);
    return call_method(model, QUOR_STR("add"), row);
}

constexpr long long kSatMin = std::numeric_limits<long long>::min(), kSatMax = std::numeric_limits<long long>::max(),
                    kSatHalf = kSatMax / 2;
constexpr long long kInfinity = static_cast<long long>(backend::INFINITY_BOUND);

// A row that never holds, as CP-SAT takes it: 0 in [1, 1].
py::object never_row() {
    const SatRows &r = sat_rows();
    return r.bounded(r.constant(0), r.domain(1, 1));
}

// The exact number of a side: a float's by its decimal text (2.3 is 23/10, as rows read numbers), a whole one as its
// int. A scaling model reads numpy's float32 as the float its text writes, as its rows do (np.float32(0.1) is 0.1).
backend::Num exact_side(backend::Num n, py::handle given, bool scaling) {
    if (n.is_exact() || !std::isfinite(n.d)) return n;
    if (scaling) n.d = PyFloat_AsDouble(variable::door_number(given, "", "", false).ptr());
    if (n.d == std::floor(n.d)) return backend::num_exact(tk::steal(PyLong_FromDouble(n.d)));
    return backend::num_exact(fraction_type()(tk::str(py::float_(n.d))));
}

// A judged side as CP-SAT's bound: its value, null when it lies beyond
// CP-SAT's ints (where no expression reaches).
py::object sat_bound(const backend::Judged &j) {
    py::object v = backend::num_object(j.value);
    int overflow = 0;
    if (!PyLong_Check(v.ptr())) return v;
    PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    return overflow ? py::object() : v;
}

// The one reader of a row that CP-SAT's operators built (a bounded linear expression of one interval): its terms, its
// constant and its sides, each side judged with the constant gathered on it. Null when the row goes to CP-SAT as
// written: another kind of row, or one whose sides lie well inside INFINITY once gathered. Otherwise the judged row:
// the terms within the judged sides (CP-SAT's own ends where a side is open), 0 in [1, 1] where a side never holds. A
// row of its own (`alone`) keeps a finite side that never holds as its number.
py::object judged_sat_row(py::handle row, const char *operation, bool alone) {
    const SatRows &r = sat_rows();
    if (reinterpret_cast<PyObject *>(Py_TYPE(row.ptr())) != r.bounded.ptr()) return py::object();
    py::object offset = tk::get_attr(row, QUOR_STR("offset"));
    py::object flat = call_method(tk::get_attr(row, QUOR_STR("bounds")), QUOR_STR("flattened_intervals"));
    if (!PyList_Check(flat.ptr()) || PyList_GET_SIZE(flat.ptr()) != 2) return py::object();
    const long long c = PyLong_AsLongLong(offset.ptr()), lo = PyLong_AsLongLong(PyList_GET_ITEM(flat.ptr(), 0)),
                    hi = PyLong_AsLongLong(PyList_GET_ITEM(flat.ptr(), 1));
    if (PyErr_Occurred()) throw py::error_already_set();
    const bool has_lo = lo != kSatMin, has_hi = hi != kSatMax;
    // a side not at +-INFINITY that stays inside it once gathered reads as written
    auto inside = [c](long long side) {
        const __int128 g = static_cast<__int128>(side) - c;
        return side != kInfinity && side != -kInfinity && g > -kInfinity && g < kInfinity;
    };
    if ((!has_lo || inside(lo)) && (!has_hi || inside(hi))) return py::object();
    const backend::Num constant = backend::num_exact(offset);
    auto side = [](long long v) { return backend::num_exact(py::int_(v)); };
    py::object low = py::int_(kSatMin), high = py::int_(kSatMax);
    // false when the row never holds
    auto take = [&](const backend::Judged &j, bool lower, bool upper) {
        if (j.open) return true;
        if (j.never && (!alone || backend::num_is_inf(j.value))) return false;
        py::object v = sat_bound(j);
        if (!v) return false;
        if (lower) low = v;
        if (upper) high = v;
        return true;
    };
    bool holds = true;
    if (has_lo && has_hi && lo == hi) {
        backend::Judged j = backend::judge_side(side(lo), constant, 0.0, operation);
        holds = take(j, j.sense <= 0.0, j.sense >= 0.0);
    } else {
        if (has_lo) holds = take(backend::judge_side(side(lo), constant, -1.0, operation), true, false);
        if (holds && has_hi) holds = take(backend::judge_side(side(hi), constant, 1.0, operation), false, true);
    }
    if (!holds) return never_row();
    py::object terms = r.weighted_sum(tk::get_attr(row, QUOR_STR("vars")), tk::get_attr(row, QUOR_STR("coeffs")));
    return r.bounded(terms, r.domain(low, high));
}

// The row as the model takes it from the caller: judged on an unscaled model; a scaling model's rows were judged as
// its operators built them, and quor's own rows are taken as written.
py::object caller_row(const tk::Fields &self, py::handle row, const char *operation, bool alone) {
    if (take_plain_row(row.ptr()) || backend::OwnRow::is(row) || tk::truth(self.get(QUOR_STR("_enable_scale")))) return tk::borrow(row.ptr());
    py::object judged = judged_sat_row(row, operation, alone);
    return judged ? judged : tk::borrow(row.ptr());
}

// The list of variables of a bounded expression; null for anything else.
py::object bounded_vars(py::handle expr) {
    if (PyBool_Check(expr.ptr()) || is_number(expr)) return py::object();
    PyObject *vars = PyObject_GetAttr(expr.ptr(), QUOR_STR("vars").ptr());
    if (vars && PyList_Check(vars)) return tk::steal(vars);
    Py_XDECREF(vars);
    if (!vars && !tk::clear_exception()) throw py::error_already_set();
    return py::object();
}

// addConstrOr relaxes each row by a big-M in the row's own units, which a
// scaled row has multiplied by a factor it does not keep.
void refuse_scaled_rows(tk::Args &a, py::handle constrs) {
    for (py::handle c : constrs) {
        py::object vars = bounded_vars(c);
        if (!vars) continue;
        for (py::handle v : vars) {
            py::object f = var_factor(a, v);
            if (f && !equals(f, py::int_(1)))
                tk::raise(PyExc_TypeError, "addConstrOr: a constraint over the scaled variable " +
                                               py::cast<std::string>(tk::repr(tk::get_attr(v, QUOR_STR("VarName")))) +
                                               " cannot be relaxed by a big-M; add it as a row or use addIndicator");
        }
    }
}

// The number n for an expression's own arithmetic: exact for a scaling
// model's CpVar and CpVarAffine, CP-SAT's int or float for CP-SAT's.
py::object number_for(tk::Args &a, py::handle expr, const backend::Num &n) {
    const bool exact = exact_type(expr, a.global(QUOR_STR("CpVar"))) || exact_type(expr, a.global(QUOR_STR("CpVarAffine")));
    return exact && scale_enabled(a[0]) ? backend::num_object(n) : backend::num_int_or_float(n);
}

// The big-M rows of an unscaled model's own CpVar against a whole number inside INFINITY, binvar its
// own BINARY CpVar, M left open: M and rows as calc_ava_m and the shared formulation give them.
bool own_var_indicator(tk::Args &a, const backend::Judged &g, double written, py::handle M) {
    py::handle self = a[0], x = a[3], b = a[1];
    const double v = g.value.d;
    double limit = 0.0, lo = 0.0, hi = 0.0;
    if (g.value.exact || g.sense != written || v != std::trunc(v) || std::fabs(v) >= backend::INFINITY_BOUND ||
        variable::cp_var_solver(x.ptr()) != self.ptr() || !exact_type(x, a.global(QUOR_STR("CpVar"))) ||
        variable::cp_var_solver(b.ptr()) != self.ptr() || !variable::cp_var_is_bool(b.ptr()) || scale_enabled(self) ||
        !equals(M, tk::get_attr(self, QUOR_STR("INFINITY"))) || !backend::as_double(M, limit) ||
        !backend::as_double(tk::get_attr(x, QUOR_STR("LB")), lo) || !backend::as_double(tk::get_attr(x, QUOR_STR("UB")), hi))
        return false;
    const double m = std::fabs(v) + std::max(std::fabs(lo), std::fabs(hi)) + 1.0;  // calc_ava_m(x - v)
    if (!(m <= limit && m < backend::EXACT_LIMIT)) return false;
    const long long k = static_cast<long long>(m), side = static_cast<long long>(v);
    const SatRows &r = sat_rows();
    auto row = [&](long long coeff, long long low, long long high) {
        py::object terms = r.weighted_sum(py::make_tuple(x, b), py::make_tuple(1, coeff));
        named(sat_add(cp_model_of(self), r.bounded(terms, r.domain(low, high))), a[7]);
        count_constraint(self);
    };
    // x + M·z >= v, x - M·z <= v; z = 1 - b (binval true) or b
    const bool on = tk::truth(a[2]);
    if (written <= 0.0) on ? row(-k, side - k, kSatMax) : row(k, side, kSatMax);
    if (written >= 0.0) on ? row(k, kSatMin, side + k) : row(-k, kSatMin, side);
    return true;
}

// |coefficient| * the larger end of its variable's domain, summed over a bounded row CP-SAT's operators built: below
// 2**62, CP-SAT's validation takes the row.
bool row_within_sat(py::handle row) {
    py::object vars = tk::get_attr(row, QUOR_STR("vars")), coeffs = tk::get_attr(row, QUOR_STR("coeffs"));
    __int128 reach = 0;
    for (Py_ssize_t i = 0, n = length(vars); i < n; ++i) {
        py::object v = tk::steal(PySequence_GetItem(vars.ptr(), i));
        py::object domain = tk::get_attr(tk::get_attr(v, QUOR_STR("proto")), QUOR_STR("domain"));
        const long long lo = py::cast<long long>(tk::steal(PySequence_GetItem(domain.ptr(), 0))),
                        hi = py::cast<long long>(tk::steal(PySequence_GetItem(domain.ptr(), length(domain) - 1))),
                        k = py::cast<long long>(tk::steal(PySequence_GetItem(coeffs.ptr(), i)));
        const __int128 end = std::max<__int128>(lo < 0 ? -static_cast<__int128>(lo) : lo, hi < 0 ? -static_cast<__int128>(hi) : hi);
        reach += (k < 0 ? -static_cast<__int128>(k) : k) * end;
        if (reach >= (static_cast<__int128>(1) << 62)) return false;
    }
    return true;
}

// The big-M rows of a scaling model's indicator over its scaled expression lhs (its constant gathered on rhs, the
// sense the judge kept), built here: the scaled operators judge a row's side as they build it, and an M far beyond
// INFINITY (given, or needed over the domains) would leave the shared formulation's row open. Each row is taken as
// written (OwnAffineRow), both are made before either is added, and an M that CP-SAT's integers cannot hold beside the
// row's terms once scaled is refused naming the call. False, with nothing done, for rows the scaled operators do not
// build.
bool scaled_indicator(tk::Args &a, py::handle lhs, py::handle rhs, const backend::Judged &g, py::handle M) {
    py::handle self = a[0], binvar = a[1], name = a[7];
    const char *operation = "addGenConstrIndicator";
    if (!scale_enabled(self)) return false;
    py::object affine = a.global(QUOR_STR("CpVarAffine"));
    // the row holds while z is 0
    py::object z = tk::truth(a[2]) ? op::sub(py::int_(1), binvar) : tk::borrow(binvar.ptr());
    const bool ge = g.sense <= 0.0, le = g.sense >= 0.0;
    py::object m_ge = tk::borrow(M.ptr()), m_le = m_ge;
    std::optional<bigm::Rows> open;
    double lo = 0.0, hi = 0.0;
    const bool far = std::fabs(g.value.d) >= backend::INFINITY_BOUND;
    if (far || bigm::is_open(M)) {
        open.emplace(self, operation, name);
        std::tie(lo, hi) = open->bounds(op::sub(lhs, rhs));
    }
    // no M from a reach the domains cannot tell (a constant no scale makes whole): the shared formulation's rows
    if (bigm::is_open(M) && (!std::isfinite(lo) || !std::isfinite(hi))) return false;
    // a side far out, beyond what the row reaches over the domains, never holds: binvar takes the other value
    if (far && ((ge && hi < 0.0) || (le && lo > 0.0))) {
        backend::fix_other_value(self, binvar, a[2], name);
        return true;
    }
    if (bigm::is_open(M)) {
        // lhs + M·z >= rhs needs M >= hi(rhs - lhs); lhs - M·z <= rhs needs hi(lhs - rhs)
        if (ge) m_ge = open->m(-lo);
        if (le) m_le = open->m(hi);
    }
    py::object ge_expr = ge ? op::add(lhs, op::mul(m_ge, z)) : py::object(), le_expr = le ? op::sub(lhs, op::mul(m_le, z)) : py::object();
    if ((ge_expr && !exact_type(ge_expr, affine)) || (le_expr && !exact_type(le_expr, affine))) return false;
    std::vector<py::object> rows;
    for (auto [expr, how, m] : {std::tuple(ge_expr, Py_GE, m_ge), std::tuple(le_expr, Py_LE, m_le)}) {
        if (!expr) continue;
        py::object row;
        {
            variable::OwnAffineRow own;
            row = op::cmp(expr, rhs, how);
        }
        if (row.is_none()) {
            // the caller's coefficients refused by name, else M
            variable::AffineOperation naming(operation);
            method(op::sub(lhs, rhs), QUOR_STR("new_constr"))(py::arg("enable_scale") = true);
        }
        if (row.is_none() || !row_within_sat(row))
            tk::raise(PyExc_ValueError, std::string(operation) + ": M " + py::cast<std::string>(tk::str(m)) +
                                            " beside the terms of the row, scaled, could leave CP-SAT's integers");
        rows.push_back(row);
    }
    for (py::handle row : rows) add_row(self, row, name);
    return true;
}

}  // namespace

// (self, lin_expr, name)
py::object add_constr(tk::Args &a) {
    py::handle self = a[0];
    // a row of CP-SAT's or a bool, which its add takes; CP-SAT would read another model's variable as this model's
    backend::refuse_no_row_or_bool(a[1], sat_rows().bounded, "addConstr");
    if (others_alive()) check_own(self, a[1], "addConstr");
    const tk::Fields fields(self);
    named(sat_add(fields.get(CPS_FIELD("model")), caller_row(fields, a[1], "addConstr", true)), a[2]);
    fields.increment(CPS_FIELD("num_constr"));
    return py::none();
}

// (self, lin_exprs, name)
py::object add_constrs(tk::Args &a) {
    py::handle self = a[0], exprs = a[1], name = a[2];
    // every item read as addConstr reads it before the first is added
    py::list rows = tk::steal(PySequence_List(exprs.ptr()));
    const tk::Fields fields(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        py::handle item = PyList_GET_ITEM(rows.ptr(), i);
        backend::refuse_no_row_or_bool(item, sat_rows().bounded, "addConstrs");
        if (others_alive()) check_own(self, item, "addConstrs");
        tk::check(PyList_SetItem(rows.ptr(), i, caller_row(fields, item, "addConstrs", true).release().ptr()));
    }
    py::object model = fields.get(CPS_FIELD("model")), name_of = a.global(QUOR_STR("name_str_filter_empty"));
    long long i = 0;
    for (py::handle r : rows) named(sat_add(model, r), name_of(name, i++)), fields.increment(CPS_FIELD("num_constr"));
    return py::none();
}

// and / or / xor: the interface's rows, then counted once.
// (self, resvar, varList, name)
py::object add_gen_constr_logic(tk::Args &a, const char *op) {
    own_call(a[0], op, {a[1], a[2], a[3]}, QUOR_KWNAMES("name"), a.owner());
    count_constraint(a[0]);
    return py::none();
}

// (self, var_x, var_y, x_range, y_range, cmp_type, M, name)
py::object add_gen_constr_pwl(tk::Args &a) {
    own_call(a[0], "addGenConstrPWL", {a[1], a[2], a[3], a[4], a[5], a[6], a[7]}, QUOR_KWNAMES("cmp_type", "M", "name"),
             a.owner());
    return py::none();
}

py::object calc_ava_m(tk::Args &a) {
    py::handle self = a[0];
    py::object expr = tk::borrow(a[1].ptr()), factor = py::int_(1), m = py::int_(0);
    py::object abs_ = tk::builtin("abs"), max_ = tk::builtin("max");
    auto ceil = [](py::handle p, py::handle q) { return op::neg(tk::steal(PyNumber_FloorDivide(op::neg(p).ptr(), q.ptr()))); };
    if (exact_type(expr, a.global(QUOR_STR("CpVarAffine")))) {
        // a scaled expression: its constant apart, its terms whole over their factor
        py::object c = backend::num_object(backend::expr_constant_num(expr, "calc_ava_m"));
        expr = op::sub(expr, c);
        factor = method(expr, QUOR_STR("get_scale_factor"))();
        expr = method(expr, QUOR_STR("new_constr"))(py::arg("enable_scale") = true);
        m = ceil(abs_(c), py::int_(1));
    }
    py::object bounded = op::eq(expr, py::int_(0));
    py::object vars = tk::get_attr(bounded, QUOR_STR("vars")), coeffs = tk::get_attr(bounded, QUOR_STR("coeffs"));
    py::object terms = abs_(tk::get_attr(bounded, QUOR_STR("offset")));
    Py_ssize_t n = length(vars);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = tk::steal(PySequence_GetItem(vars.ptr(), i)), c = tk::steal(PySequence_GetItem(coeffs.ptr(), i));
        py::object reach = max_(abs_(tk::get_attr(v, QUOR_STR("LB"))), abs_(tk::get_attr(v, QUOR_STR("UB"))));
        terms = op::add(terms, op::mul(reach, abs_(c)));
    }
    m = op::add(op::add(m, ceil(terms, factor)), py::int_(1));
    py::object cap = tk::get_attr(self, QUOR_STR("INFINITY"));
    return op::test(m, cap, Py_GT) ? cap : m;
}

// (self, binvar, binval, lhs, sense, rhs, M, name)
py::object add_gen_constr_indicator(tk::Args &a) {
    py::handle self = a[0];
    const char *operation = "addGenConstrIndicator";
    py::object M = tk::borrow(a[6].ptr());  // an int as read (its floor), or None
    py::object lhs = tk::borrow(a[3].ptr()), sense = tk::borrow(a[4].ptr());
    // The side (0 with an expression on the right, moved to the left) judged
    // with the lhs's constant gathered on it, exactly: the formulation gets
    // the row with its constant on the right and the sense the judge kept.
    backend::Num side = backend::num_whole(0.0);
    const bool number = backend::read_num(a[5], side, operation, "rhs");
    if (!number) lhs = op::sub(lhs, a[5]);
    py::object cmp = a.global(QUOR_STR("CmpType"));
    py::object ge = tk::get_attr(cmp, QUOR_STR("GREATER_EQUAL")), eq = tk::get_attr(cmp, QUOR_STR("EQUAL"));
    const double written = a[4].is(ge) ? -1.0 : a[4].is(eq) ? 0.0 : 1.0;
    backend::Num c = backend::expr_constant_num(lhs, operation);
    backend::Judged g = backend::judge_side(exact_side(side, a[5], scale_enabled(self)), c, written, operation);
    if (g.never) {
        backend::fix_other_value(self, a[1], a[2], a[7]);
        return py::none();
    }
    // a row that always holds asks nothing of binvar
    if (g.open) return py::none();
    if (number && own_var_indicator(a, g, written, M)) return py::none();
    if (!backend::num_is_zero(c)) lhs = op::sub(lhs, number_for(a, lhs, c));
    py::object rhs = number_for(a, lhs, g.value);
    if (g.sense != written) sense = g.sense > 0 ? tk::get_attr(cmp, QUOR_STR("LESS_EQUAL")) : ge;
    if (equals(M, tk::get_attr(self, QUOR_STR("INFINITY"))))
        M = method(self, QUOR_STR("calc_ava_m"))(op::sub(lhs, rhs));
    if (scaled_indicator(a, lhs, rhs, g, M)) return py::none();
    own_call(self, "addGenConstrIndicator", {a[1], a[2], lhs, sense, rhs, M, a[7]}, QUOR_KWNAMES("name"), a.owner());
    return py::none();
}

// (self, binvar, binval, constr, name)
py::object add_indicator(tk::Args &a) {
    py::handle self = a[0], binvar = a[1];
    const bool on = tk::truth(a[2]);  // as read: True or False, or the int 0 or 1
    const tk::Fields fields(self);
    py::object ct = sat_add(fields.get(CPS_FIELD("model")), caller_row(fields, a[3], "addIndicator", false));
    if (tk::truth(a[4])) named(ct, a[4]);
    call_method(ct, QUOR_STR("only_enforce_if"), on ? tk::borrow(binvar.ptr()) : method(binvar, QUOR_STR("Not"))());
    fields.increment(CPS_FIELD("num_constr"));
    return py::none();
}

// (self, resvar, var_abs, M, name)
py::object add_gen_constr_abs(tk::Args &a) {
    py::handle self = a[0];
    py::object resvar = tk::borrow(a[1].ptr()), var_abs = tk::borrow(a[2].ptr());
    if (scale_enabled(self)) {
        py::list operands(py::make_tuple(resvar, var_abs));
        method(self, QUOR_STR("_check_is_same_scale_fator"))(operands, QUOR_STR("绝对值约束中"));
        py::object change = method(self, QUOR_STR("_change_cpvaraffine_to_expression"));
        resvar = plain_expression(a, change(resvar, py::arg("enable_scale") = true));
        var_abs = plain_expression(a, change(var_abs, py::arg("enable_scale") = true));
    }
    count_constraint(self);
    named(on_model(self, QUOR_STR("add_abs_equality"), resvar, var_abs), a[4]);
    return py::none();
}

// z = x * y with x binary and y in [L, U]: the four exact rows.
// (self, z, vars_, name)
py::object add_gen_constr_multiply(tk::Args &a) {
    py::handle self = a[0], z = a[1], name = a[3];
    py::object factors = tk::borrow(a[2].ptr());  // a list as read
    if (PySequence_Fast_GET_SIZE(factors.ptr()) != 2) tk::raise(PyExc_RuntimeError, "Only need two variables");
    // a scaled factor is no binary one, whatever its domain reads: the binary one goes second, which binary_first takes
    if (has_scaled(self)) {
        py::handle x = PySequence_Fast_GET_ITEM(factors.ptr(), 0), y = PySequence_Fast_GET_ITEM(factors.ptr(), 1);
        auto binary = [&](py::handle v) { return utilx::is_bool_var(v) && !scaled_literal(self, v); };
        if (!binary(x) && !binary(y)) tk::raise(PyExc_RuntimeError, "At least one binary variable is required.");
        factors = binary(y) ? py::make_tuple(x, y) : py::make_tuple(y, x);
    }
    auto [x, y] = backend::binary_first(factors);
    py::object L = tk::get_attr(y, QUOR_STR("LB")), U = tk::get_attr(y, QUOR_STR("UB"));
    backend::product_rows(z, x, y, L, U, [&](py::object row) { add_row(self, row, name); });
    return py::none();
}

// (self, expr, min_value, max_value, name): the bounds in the expression's
// units, as rows are scaled; they must be whole there. Each side is judged
// with the expression's constant gathered on it (both before any row): an
// open side is no side, one that never holds makes the row infeasible.
py::object add_range(tk::Args &a) {
    py::handle self = a[0];
    const char *operation = "addRange";
    // the expression and the sides read before: a side that is an expression is refused here
    const backend::Num lo = backend::read_number(a[2], operation, "min_value"),
                       hi = backend::read_number(a[3], operation, "max_value");
    // a row that never holds, counted and named
    auto never = [&] { count_constraint(self); named(sat_add(cp_model_of(self), never_row()), a[4]); return py::none(); };
    const backend::Num c = backend::expr_constant_num(a[1], operation);
    const backend::Judged glo = backend::judge_side(exact_side(lo, a[2], scale_enabled(self)), c, -1.0, operation),
                          ghi = backend::judge_side(exact_side(hi, a[3], scale_enabled(self)), c, 1.0, operation);
    // a finite side beyond INFINITY against the sense stays that number
    if ((glo.never && backend::num_is_inf(glo.value)) || (ghi.never && backend::num_is_inf(ghi.value))) return never();
    py::object expr = tk::borrow(a[1].ptr()), factor = py::int_(1);
    if (!backend::num_is_zero(c)) {
        // an infinite constant leaves every side open or never holding: no expression is needed
        if (backend::num_is_inf(c)) expr = py::int_(0);
        else expr = op::sub(expr, number_for(a, expr, c));
    }
    if (scale_enabled(self)) {
        // whole coefficients, the sides multiplied by the same factor
        py::object f;
        expr = unit_expression(a, expr, operation, f, true);
        if (f) factor = f;
    }
    // a side with no constant beside it is the number written there (a
    // numpy float by its decimal text, as rows read it)
    const bool written = backend::num_is_zero(c);
    auto side = [&](const backend::Judged &j, py::handle given, long long open) {
        if (j.open) return py::object(py::int_(open));
        return scaled_whole(written ? given : backend::num_object(j.value), factor, operation);
    };
    py::object low = side(glo, a[2], kSatMin), high = side(ghi, a[3], kSatMax);
    // a bound beyond CP-SAT's ints, which no expression reaches: open or never met
    int over_lo = 0, over_hi = 0;
    PyLong_AsLongLongAndOverflow(low.ptr(), &over_lo);
    PyLong_AsLongLongAndOverflow(high.ptr(), &over_hi);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (over_lo < 0) low = py::int_(kSatMin);
    if (over_hi > 0) high = py::int_(kSatMax);
    if (over_lo > 0 || over_hi < 0) return never();
    count_constraint(self);
    named(on_model(self, QUOR_STR("add_linear_constraint"), expr, low, high), a[4]);
    return py::none();
}

py::object calc_lbub_and_expr(tk::Args &a) {
    py::handle self = a[0], constr = a[1];
    py::object b = tk::get_attr(constr, QUOR_STR("bounds"));
    py::object lb = tk::steal(PyNumber_Long(method(b, QUOR_STR("min"))().ptr()));
    py::object ub = tk::steal(PyNumber_Long(method(b, QUOR_STR("max"))().ptr()));
    py::object coeffs = tk::get_attr(constr, QUOR_STR("coeffs")), vars = tk::get_attr(constr, QUOR_STR("vars"));
    py::object offset = tk::get_attr(constr, QUOR_STR("offset"));
    Py_ssize_t n = length(coeffs);
    py::list terms;
    // A scaling model's variables would build scaled expressions; the row is in CP-SAT's units already.
    const bool scaling = scale_enabled(self);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object c = tk::steal(PySequence_GetItem(coeffs.ptr(), i)), v = tk::steal(PySequence_GetItem(vars.ptr(), i));
        terms.append(op::mul(c, scaling ? plain_expression(a, v) : v));
    }
    py::object expr = method(self, QUOR_STR("sum"))(terms);
    if (tk::truth(offset)) expr = op::add(expr, offset);
    return py::make_tuple(lb, ub, expr);
}

// (self, constrs, ok_num, cmp_type, M, name)
py::object add_constr_or(tk::Args &a) {
    py::handle self = a[0], constrs = a[1], name = a[5];
    const backend::OrArgs given = backend::or_args(a[3], a[2], a[4]);
    Py_ssize_t n = length(constrs);
    if (scale_enabled(self)) refuse_scaled_rows(a, constrs);
    // M left open: each row gets what it needs over the domains; else an int as read (its floor)
    const bool open = given.M.is_none();
    // CP-SAT's validation refuses a row whose terms could reach half its ints: M beside the reach of each row's own
    for (Py_ssize_t i = 0; !open && i < n; ++i) {
        py::object item = tk::steal(PySequence_GetItem(constrs.ptr(), i));
        if (!PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject *>(sat_rows().bounded.ptr()))) continue;
        py::object ends = method(self, QUOR_STR("_expr_bounds"))(tk::unpack(method(self, QUOR_STR("calc_lbub_and_expr"))(item), 3)[2]);
        double lo = 0.0, hi = 0.0, m = PyFloat_AsDouble(given.M.ptr());
        backend::as_double(tk::steal(PySequence_GetItem(ends.ptr(), 0)), lo);
        backend::as_double(tk::steal(PySequence_GetItem(ends.ptr(), 1)), hi);
        if (!(std::max(std::fabs(lo), std::fabs(hi)) + std::fabs(m) < 0x1p62))
            tk::raise(PyExc_ValueError, "addConstrOr: M " + py::cast<std::string>(tk::repr(given.M)) +
                                            " beside the terms of a row could leave CP-SAT's integers");
    }
    bigm::Rows rows(self, "addConstrOr", name);
    py::object binary = member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY"));
    const bool scaling = scale_enabled(self);
    py::list xs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object x = own_call(self, "addVar", {py::int_(0), py::int_(1), binary}, QUOR_KWNAMES("lb", "ub", "vtype"));
        xs.append(x);
        py::object item = tk::steal(PySequence_GetItem(constrs.ptr(), i));
        if (PyBool_Check(item.ptr())) {
            // a row that always holds leaves its switch free; one that never holds keeps it off
            if (!tk::truth(item)) add_row(self, op::le(scaling ? plain_expression(a, x) : py::object(x), py::int_(0)), name);
            continue;
        }
        // a domain of more than one interval (a != row's) has a hole; each item was read as a bounded row
        if (length(method(tk::get_attr(item, QUOR_STR("bounds")), QUOR_STR("flattened_intervals"))()) > 2) {
            // Big-M rows would lose the hole: the item itself, enforced by x.
            named(method(on_model(self, QUOR_STR("add"), item), QUOR_STR("only_enforce_if"))(x), name);
            count_constraint(self);
            continue;
        }
        auto parts = tk::unpack(method(self, QUOR_STR("calc_lbub_and_expr"))(item), 3);
        // Each side judged with the row's constant gathered on it, exactly;
        // the rows then bound the expression without its constant.
        py::object expr = parts[2], lb = parts[0], ub = parts[1];
        backend::Num c = backend::expr_constant_num(expr, "addConstrOr");
        auto judge = [&](py::handle side, double sense) {
            return backend::judge_side(backend::read_number(side, "addConstrOr", "a side of the row"), c, sense, "addConstrOr");
        };
        backend::Judged gl = judge(lb, -1.0), gu = judge(ub, 1.0);
        if (gl.never || gu.never) {
            // a row that never holds: its switch stays off
            add_row(self, op::le(scaling ? plain_expression(a, x) : py::object(x), py::int_(0)), name);
            continue;
        }
        if (!backend::num_is_zero(c)) {
            expr = op::sub(expr, backend::num_int_or_float(c));
            lb = backend::num_int_or_float(gl.value);
            ub = backend::num_int_or_float(gu.value);
        }
        const bool has_lb = !gl.open, has_ub = !gu.open;
        std::pair<double, double> range{0.0, 0.0};
        if (open && (has_lb || has_ub)) range = rows.bounds(expr);
        // in a scaling model x's own operators would build a scaled expression
        py::object off = op::sub(py::int_(1), scaling ? plain_expression(a, x) : x);
        // M exact, an int however large (CP-SAT's coefficients are ints)
        auto relax = [&](const backend::Num &lo, const backend::Num &hi) {
            backend::Num need = backend::num_sub(backend::num_held(hi), backend::num_held(lo), "addConstrOr");
            bool whole = need.is_exact() && backend::num_cmp(need, 1.0) > 0;
            return op::mul(!open ? given.M : whole ? backend::num_int_or_float(need) : bigm::finite_domain_m(need.d), off);
        };
        if (has_lb) add_row(self, op::ge(op::add(expr, relax(backend::num_of(range.first), gl.value)), lb), name);
        if (has_ub) add_row(self, op::le(op::sub(expr, relax(gu.value, backend::num_of(range.second))), ub), name);
    }
    py::object total = method(self, QUOR_STR("Sum"))(xs);
    add_row(self, op::cmp(total, backend::or_count(given, n), given.how), name);
    return py::none();
}

// A number CP-SAT takes, which holds 64-bit ints only: read at the door, the
// whole int it is (a float of any width cut toward 0 when `cut`); null for
// one that is not whole and for anything no number.
py::object sat_int(py::handle v, const char *operation, const char *what, bool cut) {
    backend::Num n;
    if (!backend::read_num(v, n, operation, what)) return py::object();
    if (backend::num_is_inf(n))
        tk::raise(PyExc_ValueError,
                  std::string(operation) + ": " + what + " must be finite, got " + py::cast<std::string>(tk::repr(v)));
    py::object i = n.exact ? backend::num_int_or_float(n) : py::object();
    if (!n.exact && (cut || n.d == std::trunc(n.d))) i = tk::steal(PyLong_FromDouble(std::trunc(n.d)));
    if (!i || !PyLong_Check(i.ptr())) return py::object();
    int overflow = 0;
    const long long k = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow)
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " must lie within 64-bit integers, got " +
                                        py::cast<std::string>(tk::repr(v)));
    // CP-SAT's validation refuses a constant beyond half its ints
    if (k < -kSatHalf || k > kSatHalf)
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " must lie within CP-SAT's integers, " +
                                        "+-(2**62 - 1), got " + py::cast<std::string>(tk::repr(v)));
    return i;
}

// An operand CP-SAT takes: an int within its integers and an expression as they
// are, a whole number as its int (sat_int); anything else is refused naming the call.
py::object sat_operand(py::handle v, const char *operation, const char *what, bool cut) {
    PyObject *p = v.ptr();
    int overflow = 0;
    long long k = 0;
    if ((PyLong_CheckExact(p) && (k = PyLong_AsLongLongAndOverflow(p, &overflow), !overflow) && k >= -kSatHalf &&
         k <= kSatHalf) || is_cp_sat_object(p))
        return tk::borrow(p);
    if (py::object i = sat_int(v, operation, what, cut)) return i;
    tk::raise(PyExc_TypeError, std::string(operation) + ": " + what + " must be an integer or a linear expression, got " +
                                   py::cast<std::string>(tk::repr(v)));
}

py::object sat_operands(py::handle items, const char *operation, const char *what) {
    py::object out;  // at the first change
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        py::handle v = PySequence_Fast_GET_ITEM(items.ptr(), i);
        if (is_cp_sat_object(v.ptr()) && !out) continue;
        py::object w = sat_operand(v, operation, what, false);
        if (!out && !w.is(v)) out = tk::steal(PySequence_List(items.ptr()));
        if (out) tk::check(PyList_SetItem(out.ptr(), i, w.release().ptr()));
    }
    return out ? out : tk::borrow(items.ptr());
}

// (self, interval_vars, M, name): the intervals read as such before (read_operand), None among them too
py::object add_no_overlap(tk::Args &a) {
    count_constraint(a[0]);
    named(on_model(a[0], QUOR_STR("add_no_overlap"), a[1]), a[3]);
    return py::none();
}

// (self, start, size, end, is_present, name): the interval, kept among the
// model's own, which check_own then tells at once where its proto costs a
// lookup in CP-SAT's bindings each time.
py::object make_interval_var(tk::Args &a);
py::object new_interval_var(tk::Args &a) {
    py::object iv = make_interval_var(a);
    tk::check(PySet_Add(field(a[0], CPS_FIELD("intervals")).ptr(), iv.ptr()));
    return iv;
}
py::object make_interval_var(tk::Args &a) {
    py::handle self = a[0], name = a[5];
    const char *operation = "newIntervalVar";
    // CP-SAT adds the interval to its model before it reads start, size, end
    // and the presence: each is read first (a float cut toward 0), so a
    // refused call leaves the model as it was.
    if (a[3].is_none() && !PyLong_Check(a[2].ptr()) && !sat_int(a[2], operation, "size", true))
        tk::raise(PyExc_AssertionError, "newIntervalVar end 不存在时,size必须为整数");
    py::object start = sat_operand(a[1], operation, "start", true), size = sat_operand(a[2], operation, "size", true),
               end = a[3].is_none() ? py::none() : sat_operand(a[3], operation, "end", true), is_present = tk::borrow(a[4].ptr());
    // the presence: a 0-1 literal of this model (as the reader judges one), or 0, 1, True or False of any type as the bool
    backend::Num n;
    PyObject *p = is_present.ptr();
    const bool number = backend::read_num(is_present, n, operation, "is_present");
    if (number && (backend::num_is_zero(n) || backend::num_cmp(n, 1.0) == 0)) is_present = py::bool_(!backend::num_is_zero(n));
    else if (!number && (variable::cp_var_solver(p) || is_sat_int_var(p) || is_negated_literal(p))) read_operand(self, p, operation, true);
    else if (!is_present.is_none())
        tk::raise(number ? PyExc_ValueError : PyExc_TypeError, "newIntervalVar: is_present must be a 0-1 variable, its negation, 0, "
                                                               "1, True, False or None, got " + py::cast<std::string>(tk::repr(a[4])));
    // CP-SAT's solve ends in an error for an interval always present whose size can go below 0
    py::object low = is_present.is_none() && !PyLong_Check(size.ptr()) ? method(self, QUOR_STR("_expr_bounds"))(size) : py::object();
    if (is_present.is_none() && op::test(low ? tk::steal(PySequence_GetItem(low.ptr(), 0)) : size, py::int_(0), Py_LT))
        tk::raise(PyExc_ValueError, "newIntervalVar: the size of an interval always present must not go below 0, got " +
                                        py::cast<std::string>(tk::repr(a[2])));
    if (scale_enabled(self)) {
        py::list operands(py::make_tuple(start, size, end));
        py::object s = method(self, QUOR_STR("_check_is_same_scale_fator"))(operands, QUOR_STR("newIntervalVar"));
        if (!equals(s, py::int_(1))) tk::raise(PyExc_AssertionError, "newIntervalVar 不允许缩放");
        start = plain_expression(a, start);
        size = plain_expression(a, size);
        end = plain_expression(a, end);
    }
    if (end.is_none()) {
        if (is_present.is_none()) return on_model(self, QUOR_STR("new_fixed_size_interval_var"), start, size, name);
        return on_model(self, QUOR_STR("new_optional_fixed_size_interval_var"), start, size, is_present, name);
    }
    // None means mandatory; any other value (a literal, True, False) is the presence.
    if (is_present.is_none()) return on_model(self, QUOR_STR("new_interval_var"), start, size, end, name);
    return on_model(self, QUOR_STR("new_optional_interval_var"), start, size, end, is_present, name);
}

// (self, type, vars, wts, name)
py::object add_sos(tk::Args &a) {
    own_call(a[0], "addSOS", {a[1], a[2], a[3], a[4]}, {}, a.owner());
    return py::none();
}

// ---- bounds of an expression ---------------------------------------------------------------

namespace {

// A domain's ends as exact numbers.
std::pair<py::object, py::object> domain_ends(py::handle var) {
    return {tk::get_attr(var, QUOR_STR("LB")), tk::get_attr(var, QUOR_STR("UB"))};
}

// Interval sum of coeffs[i] * [lo_i, hi_i] over a flattened CP-SAT expression,
// plus its offset, in the expression's own units.
std::pair<py::object, py::object> flat_bounds(tk::Args &a, py::handle expr) {
    // CP-SAT's flattening takes None for a null expression and crashes.
    if (expr.is_none()) tk::raise(PyExc_TypeError, "None is not a CP-SAT expression");
    py::object flat = method(a.global(QUOR_STR("cp_model")), QUOR_STR("FlatFloatExpr"))(expr);
    py::object vars = tk::get_attr(flat, QUOR_STR("vars")), coeffs = tk::get_attr(flat, QUOR_STR("coeffs"));
    py::object offset = tk::get_attr(flat, QUOR_STR("offset"));
    py::object fraction = fraction_type();
    py::object lo = fraction(tk::str(offset)), hi = lo;
    Py_ssize_t n = length(vars);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = tk::steal(PySequence_GetItem(vars.ptr(), i));
        py::object c = fraction(tk::str(tk::steal(PySequence_GetItem(coeffs.ptr(), i))));
        auto [vlo, vhi] = domain_ends(v);
        py::object p = op::mul(c, vlo), q = op::mul(c, vhi);
        bool ordered = op::test(p, q, Py_LE);
        lo = op::add(lo, ordered ? p : q);
        hi = op::add(hi, ordered ? q : p);
    }
    return {lo, hi};
}

}  // namespace

// (lo, hi) of a number, variable or linear expression over the variables'
// domains, in model units; CP-SAT domains are finite, so only a term that
// cannot be read gives an unbounded side.
py::object expr_bounds(tk::Args &a) {
    py::handle expr = a[1];
    auto as_floats = [](py::handle lo, py::handle hi) {
        return py::make_tuple(tk::steal(PyNumber_Float(lo.ptr())), tk::steal(PyNumber_Float(hi.ptr())));
    };
    if (is_number(expr)) return as_floats(expr, expr);
    try {
        py::object cp_var = a.global(QUOR_STR("CpVar"));
        if (tk::check(PyObject_IsInstance(expr.ptr(), cp_var.ptr()))) {
            auto [lo, hi] = domain_ends(expr);
            py::object f = tk::get_attr(expr, QUOR_STR("_scale_factor"));
            if (tk::truth(tk::get_attr(expr, QUOR_STR("_enable_scale"))) && tk::truth(f)) {
                py::object fraction = fraction_type();
                py::object q = fraction(tk::str(f));
                lo = op::truediv(fraction(lo), q);
                hi = op::truediv(fraction(hi), q);
            }
            return as_floats(lo, hi);
        }
        if (exact_type(expr, a.global(QUOR_STR("CpVarAffine")))) {
            py::object f = method(expr, QUOR_STR("get_scale_factor"))();
            auto [lo, hi] = flat_bounds(a, method(expr, QUOR_STR("new_constr"))(py::arg("enable_scale") = true));
            return as_floats(op::truediv(lo, f), op::truediv(hi, f));
        }
        auto [lo, hi] = flat_bounds(a, expr);
        return as_floats(lo, hi);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
    }
    py::object inf = tk::steal(PyFloat_FromDouble(Py_HUGE_VAL));
    return py::make_tuple(op::neg(inf), inf);
}

}  // namespace quor::cpsolver
