// quor.cpsolver, constraint-programming operations of CpModelSolver: the
// scaled constraints, the builders, domain variables, assumptions, hint
// checking and the solution callback.
//
// CP-SAT may have written part of a constraint before it refuses an
// argument, and a constraint cannot be removed: every check runs before the
// constraint is counted and CP-SAT is called.
#include "cpsolver.h"

#include "backend_common.h"
#include "interface_.h"
#include "variable.h"

#include <array>
#include <cmath>
#include <string>

namespace quor::cpsolver {

namespace op = tk::op;

namespace {

std::string text(py::handle o) { return py::cast<std::string>(tk::str(o)); }

// A value for CP-SAT: a number of any type as scaled_whole gives it, anything
// else as it is (for CP-SAT's own error).
py::object sat_value(py::handle v, py::handle factor, const char *where) {
    if (is_cp_sat_object(v.ptr())) return tk::borrow(v.ptr());
    py::object n = variable::door_number(v, where, "a value", false);
    return n ? scaled_whole(v, factor, where) : tk::borrow(v.ptr());
}

// What the CP-SAT domain of a CpDomain is made of: its numbers times `factor`
// (1 when null), whole (sat_value), and the maker, Domain.from_values or
// Domain.from_intervals, that takes them.
std::pair<py::object, py::object> cp_domain_parts(tk::Args &a, py::handle domain, const char *where,
                                                  py::handle factor = py::handle()) {
    py::object d = method(a.global(QUOR_STR("cp_model")), QUOR_STR("Domain"));
    py::object f = factor ? tk::borrow(factor.ptr()) : py::object(py::int_(1));
    const bool discrete = tk::truth(tk::get_attr(domain, QUOR_STR("_is_discrete")));
    py::list values;
    for (py::handle v : tk::get_attr(domain, QUOR_STR("_domain"))) {
        if (discrete || variable::door_number(v, where, "a value", false)) {
            // a lone value of an interval domain is the interval [v, v]
            py::object w = sat_value(v, f, where);
            values.append(discrete ? w : py::object(py::make_tuple(w, w)));
            continue;
        }
        py::list pair;
        for (py::handle end : v) pair.append(sat_value(end, f, where));
        values.append(pair);
    }
    return {method(d, discrete ? QUOR_STR("from_values") : QUOR_STR("from_intervals")), values};
}

// The CP-SAT domain of a CpDomain, as cp_domain_parts reads it.
py::object cp_domain(tk::Args &a, py::handle domain, const char *where, py::handle factor = py::handle()) {
    auto [maker, values] = cp_domain_parts(a, domain, where, factor);
    return maker(values);
}

}  // namespace

py::object scaled_whole(py::handle n, py::handle factor, const char *where) {
    PyObject *p = n.ptr();
    if (PyLong_CheckExact(p) && PyLong_CheckExact(factor.ptr())) return op::mul(n, factor);
    py::object exact = variable::door_number(n, where, "a value", false);
    if (!exact)
        tk::raise(PyExc_TypeError, std::string(where) + ": a number is required, got " + py::cast<std::string>(tk::repr(n)));
    if (PyFloat_Check(exact.ptr())) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(exact.ptr())))
            tk::raise(PyExc_ValueError, std::string(where) + ": " + text(n) + " is not a finite number");
        // the number written: its decimal text (2.3 is 23/10, np.float32(0.1) 1/10)
        const bool numpy = std::string_view(Py_TYPE(p)->tp_name).substr(0, 6) == "numpy.";
        exact = fraction_type()(tk::str(numpy ? n : py::handle(exact)));
    }
    // a factor given as a float (2.0) counts by its decimal text, as a number does
    py::object f = PyLong_Check(factor.ptr()) ? tk::borrow(factor.ptr()) : fraction_type()(tk::str(factor));
    py::object q = op::mul(exact, f);
    if (!equals(tk::get_attr(q, QUOR_STR("denominator")), py::int_(1))) {
        std::string times = equals(factor, py::int_(1)) ? "" : " times the scale factor " + text(factor);
        tk::raise(PyExc_ValueError, std::string(where) + ": " + text(n) + times + " is not a whole number");
    }
    return tk::get_attr(q, QUOR_STR("numerator"));
}

namespace {

// TypeError naming `where` for a CpVarAffine of scale factor above 1: its
// unscaled CP-SAT form would have fractional coefficients.
void refuse_scaled_affine(tk::Args &a, py::handle item, const char *where) {
    if (!exact_type(item, a.global(QUOR_STR("CpVarAffine")))) return;
    py::object f = method(item, QUOR_STR("get_scale_factor"))();
    if (op::test(f, py::int_(1), Py_GT))
        tk::raise(PyExc_TypeError, std::string(where) + ": an expression of scale factor " + text(f) +
                                       " has fractional coefficients; CP-SAT takes integral ones only");
}

// ValueError naming `operation` for a CpVar of scale factor other than 1 or a
// CpVarAffine of scale factor above 1: the operation relates CP-SAT's integer
// values, which are not the caller's for them.
void refuse_scaled_operand(tk::Args &a, py::handle item, const char *operation) {
    py::object f;
    std::string what;
    if (exact_type(item, a.global(QUOR_STR("CpVarAffine")))) {
        f = method(item, QUOR_STR("get_scale_factor"))();
        what = "an expression of scale factor ";
    } else if ((f = var_factor(a, item))) {
        what = "variable " + text(tk::repr(item)) + " of scale factor ";
    }
    if (f && !equals(f, py::int_(1)))
        tk::raise(PyExc_ValueError, std::string(operation) + " cannot be scaled: " + what + text(f) +
                                        " would be read in CP-SAT's integer units");
}

}  // namespace

py::object unit_expression(tk::Args &a, py::handle item, const char *where, py::object &factor, bool widen) {
    if (exact_type(item, a.global(QUOR_STR("CpVarAffine")))) {
        if (!widen) refuse_scaled_affine(a, item, where);
        factor = widen ? method(item, QUOR_STR("get_scale_factor"))() : py::object(py::int_(1));
        return method(item, QUOR_STR("new_constr"))(py::arg("enable_scale") = true);
    }
    factor = var_factor(a, item);
    return tk::borrow(item.ptr());
}

py::object var_factor(tk::Args &a, py::handle item) {
    if (!tk::check(PyObject_IsInstance(item.ptr(), a.global(QUOR_STR("CpVar")).ptr()))) return py::object();
    if (!tk::truth(tk::get_attr(item, QUOR_STR("_enable_scale")))) return py::object();
    py::object f = tk::get_attr(item, QUOR_STR("_scale_factor"));
    if (!tk::truth(f)) return py::object();
    return f;
}

py::object plain_expression(tk::Args &a, py::handle item) {
    if (exact_type(item, a.global(QUOR_STR("CpVarAffine"))))
        return method(item, QUOR_STR("new_constr"))(py::arg("enable_scale") = false);
    if (!tk::check(PyObject_IsInstance(item.ptr(), a.global(QUOR_STR("CpVar")).ptr()))) return tk::borrow(item.ptr());
    static py::handle int_affine =
        tk::get_attr(tk::import("ortools.sat.python.cp_model_helper"), QUOR_STR("IntAffine")).release();
    return int_affine(item, 1, 0);
}

// ---- scaled constraints -----------------------------------------------------------------

namespace {

// A scaling model's max or min over varList, read with its target before anything changes: the list CP-SAT gets
// (numbers times the common factor, each scaled expression as CP-SAT's whole one, which its factor, the common one,
// makes it; with `operation`, each then as sat_operand takes it) and that factor.
std::pair<py::list, py::object> scaled_extreme(tk::Args &a, py::handle target, py::handle list, const char *operation) {
    py::handle self = a[0];
    py::object s = method(self, QUOR_STR("_check_is_same_scale_fator"))(list, QUOR_STR("最小值最大值约束中"));
    py::object affine = a.global(QUOR_STR("CpVarAffine"));
    py::list items;
    for (py::handle item : list) {
        py::object v = exact_type(item, affine) ? method(item, QUOR_STR("new_constr"))(py::arg("enable_scale") = true)
                                                : sat_value(item, s, "最小值最大值约束");
        items.append(operation ? sat_operand(v, operation, "a value", false) : v);
    }
    if (!tk::check(PyObject_IsInstance(target.ptr(), a.global(QUOR_STR("CpVar")).ptr())))
        tk::raise(PyExc_AssertionError, py::tuple());
    py::object own = tk::get_attr(target, QUOR_STR("_scale_factor"));
    if (tk::truth(own) && !equals(own, s)) tk::raise(PyExc_AssertionError, "最小值最大值约束中缩放比例不一致");
    return {items, s};
}

// The target takes the common factor s, its bounds keeping their meaning at the new scale.
void scale_target(tk::Args &a, py::handle target, py::handle s) {
    if (tk::truth(tk::get_attr(target, QUOR_STR("_scale_factor")))) return;
    if (!equals(s, py::int_(1))) {
        py::object fraction = fraction_type(), math = tk::import("math");
        auto scaled = [&](const char *bound, const char *how) {
            py::object q = op::mul(tk::get_attr(target, tk::unicode(bound)), s);
            return method(math, tk::unicode(how))(method(fraction(q), QUOR_STR("limit_denominator"))());
        };
        py::object domain = a.global(QUOR_STR("Domain"))(scaled("LB", "ceil"), scaled("UB", "floor"));
        method(target, QUOR_STR("with_domain"))(domain);
        tk::set_attr(target, QUOR_STR("_domain"), domain);
    }
    tk::set_attr(target, QUOR_STR("_scale_factor"), s);
    note_scaled(a[0], target, s);
}

}  // namespace

// (self, target, varList): the list CP-SAT gets, numbers scaled; the target
// takes the common factor.
py::object for_scale_min_max(tk::Args &a) {
    auto [items, s] = scaled_extreme(a, a[1], a[2], nullptr);
    scale_target(a, a[1], s);
    return items;
}

namespace {

// Min and max: (self, target, varList, name); every value whole and within CP-SAT's integers, all read (and the
// target with them) before the target takes the common factor and CP-SAT gets the constraint.
py::object min_max(tk::Args &a, py::handle op_name, const char *operation) {
    py::handle self = a[0];
    py::list values;
    if (scale_enabled(self)) {
        auto [items, s] = scaled_extreme(a, a[1], a[2], operation);
        values = items;
        scale_target(a, a[1], s);
    } else {
        for (py::handle item : a[2])
            values.append(sat_operand(sat_value(item, py::int_(1), operation), operation, "a value", false));
    }
    count_constraint(self);
    return named(on_model(self, op_name, a[1], values), a[3]);
}

}  // namespace

py::object add_cp_min(tk::Args &a) { return min_max(a, QUOR_STR("add_min_equality"), "addCpGenConstrMin"); }
py::object add_cp_max(tk::Args &a) { return min_max(a, QUOR_STR("add_max_equality"), "addCpGenConstrMax"); }

// (self, vars, desc)
py::object check_cpvar_scale_change(tk::Args &a) {
    if (!scale_enabled(a[0])) return py::none();
    py::object cp_var = a.global(QUOR_STR("CpVar"));
    for (py::handle item : a[1]) {
        if (!exact_type(item, cp_var)) continue;
        py::object f = tk::get_attr(item, QUOR_STR("_scale_factor"));
        if (!f.is_none() && !equals(f, py::int_(1)))
            tk::raise(PyExc_AssertionError, py::make_tuple(tk::steal(PyUnicode_Concat(a[2].ptr(), tk::unicode("不允许缩放").ptr()))));
    }
    return py::none();
}

namespace {

// (target, num, denom) as CP-SAT takes them, read before anything is counted: whole numbers within its integers, and
// no divisor its validation refuses: a number or a variable that can be 0 (a modulo's, that can be 0 or less, and a
// modulo's expression whose lowest value over its variables' domains is 0 or less).
std::array<py::object, 3> quotient(tk::Args &a, const char *operation, bool modulo) {
    backend::refuse_zero_divisor(a[3], operation);
    std::array<py::object, 3> ops;
    const char *what[] = {"target", "num", "denom"};
    for (size_t i = 0; i < 3; ++i) ops[i] = sat_operand(a[i + 1], operation, what[i], false);
    py::object domain;
    if (PyLong_Check(ops[2].ptr())) domain = py::make_tuple(ops[2], ops[2]);
    else if (is_sat_int_var(ops[2].ptr())) domain = tk::get_attr(tk::get_attr(ops[2], QUOR_STR("proto")), QUOR_STR("domain"));
    bool refused = false;
    for (Py_ssize_t i = 0; domain && i + 1 < length(domain); i += 2) {
        const long long lo = py::cast<long long>(tk::steal(PySequence_GetItem(domain.ptr(), i))),
                        hi = py::cast<long long>(tk::steal(PySequence_GetItem(domain.ptr(), i + 1)));
        refused = refused || (lo <= 0 && (modulo || hi >= 0));
    }
    py::object shown = tk::borrow(a[3].ptr());
    if (modulo && !domain) {
        // an expression: its lowest value over its variables' domains, as CP-SAT's validation bounds a modulo
        py::object expr = exact_type(ops[2], a.global(QUOR_STR("CpVarAffine"))) ? plain_expression(a, ops[2]) : ops[2];
        PyObject *flat = PyObject_CallOneArg(method(a.global(QUOR_STR("cp_model")), QUOR_STR("FlatIntExpr")).ptr(), expr.ptr());
        if (!flat && !tk::clear_exception()) throw py::error_already_set();
        if (flat) {
            py::object f = tk::steal(flat), vars = tk::get_attr(f, QUOR_STR("vars")), coeffs = tk::get_attr(f, QUOR_STR("coeffs"));
            py::object lowest = tk::get_attr(f, QUOR_STR("offset"));
            for (Py_ssize_t i = 0, n = length(vars); i < n; ++i) {
                py::object k = tk::steal(PySequence_GetItem(coeffs.ptr(), i));
                py::object d = tk::get_attr(tk::get_attr(tk::steal(PySequence_GetItem(vars.ptr(), i)), QUOR_STR("proto")),
                                            QUOR_STR("domain"));
                const bool up = op::test(k, py::int_(0), Py_GT);
                lowest = op::add(lowest, op::mul(k, tk::steal(PySequence_GetItem(d.ptr(), up ? 0 : length(d) - 1))));
            }
            refused = op::test(lowest, py::int_(0), Py_LE);
            shown = expr;
        }
    }
    if (refused)
        tk::raise(PyExc_ValueError, std::string(operation) + ": denom " + (modulo ? "must be above 0" : "must not take 0") +
                                        ", got " + py::cast<std::string>(domain ? tk::repr(shown) : tk::str(shown)));
    return ops;
}

}  // namespace

// (self, target, num, denom, name)
py::object add_cp_division(tk::Args &a) {
    py::handle self = a[0];
    auto ops = quotient(a, "addCpGenConstrDivision", false);  // target, num, denom
    if (scale_enabled(self)) {
        for (py::handle o : ops) refuse_scaled_operand(a, o, "addCpGenConstrDivision");
        for (py::object &o : ops) o = plain_expression(a, o);
    }
    count_constraint(self);
    return named(on_model(self, QUOR_STR("add_division_equality"), ops[0], ops[1], ops[2]), a[4]);
}

py::object add_cp_modulo(tk::Args &a) {
    py::handle self = a[0];
    auto ops = quotient(a, "addCpGenConstrModulo", true);  // target, num, denom
    if (scale_enabled(self)) {
        method(self, QUOR_STR("_check_cpvar_scale_change"))(py::list(py::make_tuple(ops[0], ops[1], ops[2])),
                                                             QUOR_STR("addCpGenConstrModulo中的参数"));
        for (py::handle o : ops) refuse_scaled_affine(a, o, "addCpGenConstrModulo");
        py::object change = method(self, QUOR_STR("_change_cpvaraffine_to_expression"));
        for (py::object &o : ops) o = change(o, py::arg("enable_scale") = false);
    }
    count_constraint(self);
    return named(on_model(self, QUOR_STR("add_modulo_equality"), ops[0], ops[1], ops[2]), a[4]);
}

// (self, target, expressions, name)
py::object add_cp_multiplication(tk::Args &a) {
    py::handle self = a[0], target = a[1];
    py::list items;
    if (scale_enabled(self)) {
        py::object total = py::int_(1);
        py::object affine = a.global(QUOR_STR("CpVarAffine")), cp_var = a.global(QUOR_STR("CpVar"));
        for (py::handle e : a[2]) {
            if (exact_type(e, affine)) {
                total = op::mul(total, method(e, QUOR_STR("get_scale_factor"))());
                items.append(method(e, QUOR_STR("new_constr"))(py::arg("enable_scale") = true));
            } else {
                items.append(sat_operand(e, "addCpGenConstrMultiplication", "an expression", false));
            }
            if (tk::check(PyObject_IsInstance(e.ptr(), cp_var.ptr()))) {
                py::object f = tk::get_attr(e, QUOR_STR("_scale_factor"));
                if (tk::truth(f)) total = op::mul(total, f);
            }
        }
        if (exact_type(target, cp_var)) {
            py::object own = tk::get_attr(target, QUOR_STR("_scale_factor"));
            if (tk::truth(own) && !equals(own, py::int_(1))) tk::raise(PyExc_ValueError, "target var can not be scaled");
            if (!equals(total, py::int_(1)) && !equals(tk::get_attr(target, QUOR_STR("UB")), a.global(QUOR_STR("INFINITY"))))
                tk::raise(PyExc_AssertionError, "addCpGenConstrMultiplication 中target的Ub需要为INFINITY");
            tk::set_attr(target, QUOR_STR("_scale_factor"), total);
            note_scaled(self, target, total);
        }
    } else {
        for (py::handle e : a[2]) items.append(sat_operand(e, "addCpGenConstrMultiplication", "an expression", false));
    }
    count_constraint(self);
    items.insert(0, target);
    py::object f = method(cp_model_of(self), QUOR_STR("add_multiplication_equality"));
    return named(tk::steal(PyObject_CallObject(f.ptr(), py::tuple(items).ptr())), a[3]);
}

namespace {

// Allowed and forbidden tables: (self, variables, tuples_list, name)
py::object table(tk::Args &a, py::handle op_name, const char *where) {
    py::handle self = a[0], variables = a[1];
    const Py_ssize_t nv = length(variables);
    py::handle rows = a[2];  // drawn into lists before where one-shot iterables
    for (py::handle row : rows)
        if (length(row) != nv)
            tk::raise(PyExc_ValueError, std::string(where) + ": an assignment of " + std::to_string(length(row)) +
                                            " values for " + std::to_string(nv) + " variables");
    // each value read at the door, times its variable's factor where the model scales
    const bool scaling = scale_enabled(self);
    py::object cp_var = a.global(QUOR_STR("CpVar"));
    std::vector<py::object> factors;
    for (py::handle v : variables) {
        py::object own = scaling && exact_type(v, cp_var) ? tk::get_attr(v, QUOR_STR("_scale_factor")) : py::object();
        factors.push_back(own && tk::truth(own) ? own : py::object(py::int_(1)));
    }
    py::list tuples;
    for (py::handle row : rows) {
        py::list values;
        size_t i = 0;
        for (py::handle value : row) values.append(scaled_whole(value, factors[i++], where));
        tuples.append(py::tuple(values));
    }
    count_constraint(self);
    return named(on_model(self, op_name, variables, tuples), a[3]);
}

}  // namespace

py::object add_cp_allowed(tk::Args &a) {
    return table(a, QUOR_STR("add_allowed_assignments"), "addCpAllowedAssignments");
}
py::object add_cp_forbidden(tk::Args &a) {
    return table(a, QUOR_STR("add_forbidden_assignments"), "addCpForbiddenAssignments");
}

// ---- builders ------------------------------------------------------------------------------------

// Counted, added and named: (self, args..., name) with `n` arguments.
py::object build(tk::Args &a, py::handle op_name, size_t n) {
    py::handle self = a[0];
    count_constraint(self);
    py::object f = method(cp_model_of(self), op_name);
    py::tuple args(n);
    for (size_t i = 0; i < n; ++i) args[i] = a[i + 1];
    return named(tk::steal(PyObject_CallObject(f.ptr(), args.ptr())), a[n + 1]);
}

// (self, var, bool_var_array, offset, name)
py::object add_cp_map_domain(tk::Args &a) {
    count_constraint(a[0]);
    on_model(a[0], QUOR_STR("add_map_domain"), a[1], a[2], a[3]);
    return py::none();
}

// (self, literals, num, name)
py::object add_cp_exactly_num(tk::Args &a) {
    py::handle self = a[0];
    if (equals(a[2], py::int_(1))) {
        count_constraint(self);
        named(on_model(self, QUOR_STR("add_exactly_one"), a[1]), a[3]);
        return py::none();
    }
    own_call(self, "addConstr", {op::eq(method(self, QUOR_STR("Sum"))(a[1]), a[2]), a[3]});
    return py::none();
}

// (self, literals, name)
py::object add_cp_exactly_one(tk::Args &a) {
    own_call(a[0], "addCpExactlyNumIsTrue", {a[1], a[2]}, QUOR_KWNAMES("name"));
    return py::none();
}

// (self, expressions, name)
py::object add_cp_all_different(tk::Args &a) {
    py::handle self = a[0];
    py::object items = sat_operands(a[1], "addCpGenConstrAllDifferent", "an expression");
    if (scale_enabled(self)) {
        method(self, QUOR_STR("_check_is_same_scale_fator"))(a[1], QUOR_STR("addCpGenConstrAllDifferent约束中"));
        py::object change = method(self, QUOR_STR("_change_cpvaraffine_to_expression"));
        py::list converted;
        for (py::handle e : items) {
            refuse_scaled_affine(a, e, "addCpGenConstrAllDifferent");
            converted.append(change(e, py::arg("enable_scale") = false));
        }
        items = converted;
    }
    count_constraint(self);
    return named(on_model(self, QUOR_STR("add_all_different"), items), a[2]);
}

// (self, transition_expressions, starting_state, final_states, transition_triples, name)
py::object add_cp_automaton(tk::Args &a) {
    for (py::handle e : a[1])  // a scaled variable's values are not the caller's
        if (py::object f = var_factor(a, e); f && !equals(f, py::int_(1))) tk::raise(PyExc_ValueError, "Automaton cannot be scaled");
    py::object exprs = sat_operands(a[1], "addCpGenConstrAutomaton", "a transition expression");
    PyObject *slots[] = {a[0].ptr(), exprs.ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr()};
    tk::Args given = a.with_slots(slots);
    return build(given, QUOR_STR("add_automaton"), 4);
}

// (self, variables, inverse_variables, name)
py::object add_cp_inverse(tk::Args &a) {
    for (size_t k = 1; k < 3 && scale_enabled(a[0]); ++k)
        for (py::handle v : a[k]) refuse_scaled_operand(a, v, "addCpInverse");
    return build(a, QUOR_STR("add_inverse"), 2);
}

// (self, times, level_changes, min_level, max_level, activity_vars, name)
py::object add_cp_flow_balance(tk::Args &a) {
    py::handle self = a[0];
    const char *operation = "addCpGenConstrFlowBalance";
    py::object times = sat_operands(a[1], operation, "a time"), changes = sat_operands(a[2], operation, "a level change");
    for (py::object *items : {&times, &changes}) {
        if (!scale_enabled(self)) break;
        py::list plain;
        for (py::handle t : *items) refuse_scaled_operand(a, t, operation), plain.append(plain_expression(a, t));
        *items = plain;
    }
    if (a[5].is_none()) return on_model(self, QUOR_STR("add_reservoir_constraint"), times, changes, a[3], a[4]);
    count_constraint(self);
    return named(on_model(self, QUOR_STR("add_reservoir_constraint_with_active"), times, changes, a[5], a[3], a[4]), a[6]);
}

// (self, lin_expr, name)
py::object add_cp_constr(tk::Args &a) {
    py::object ct = named(on_model(a[0], QUOR_STR("add"), a[1]), a[2]);
    count_constraint(a[0]);
    return ct;
}

// (self, expr, domain, name): the domain in the expression's units, as rows
// are scaled.
py::object add_cp_expr_in_domain(tk::Args &a) {
    py::handle self = a[0];
    py::object factor, expr = tk::borrow(a[1].ptr());
    if (scale_enabled(self)) expr = unit_expression(a, expr, "addCpExprInDomain", factor);
    py::object domain = cp_domain(a, a[2], "addCpExprInDomain", factor);
    count_constraint(self);
    return named(on_model(self, QUOR_STR("add_linear_expression_in_domain"), expr, domain), a[3]);
}

// (self, index, variables, target, name): any sequence of values; on a
// scaling model the values and the target share one factor, numbers take it,
// and the index stays unscaled.
py::object add_cp_element(tk::Args &a) {
    py::handle self = a[0];
    py::object index = tk::borrow(a[1].ptr()), target = tk::borrow(a[3].ptr());
    py::handle items = a[2];  // a one-shot iterable comes drawn into a list
    py::object s = py::int_(1), affine = a.global(QUOR_STR("CpVarAffine"));
    if (scale_enabled(self)) {
        py::object f = own_factor(a, index);
        if (f && !equals(f, py::int_(1))) tk::raise(PyExc_ValueError, "addCpElement: the index cannot be scaled");
        py::object common;
        auto take = [&](py::handle item) {
            py::object g = own_factor(a, item);
            if (!g) return;
            if (!common) s = common = g;
            else if (!equals(g, s)) tk::raise(PyExc_AssertionError, "addCpElement中缩放比例不一致");
        };
        for (py::handle v : items) take(v);
        take(target);
        if (exact_type(index, affine)) index = method(index, QUOR_STR("new_constr"))(py::arg("enable_scale") = false);
    }
    // numbers read at the door, times the factor, each refused before anything is counted unless CP-SAT takes it
    auto convert = [&](py::handle v, const char *what) -> py::object {
        if (exact_type(v, affine)) return method(v, QUOR_STR("new_constr"))(py::arg("enable_scale") = true);
        return sat_operand(sat_value(v, s, "addCpElement"), "addCpElement", what, false);
    };
    py::list converted;
    for (py::handle v : items) converted.append(convert(v, "a value"));
    target = convert(target, "the target");
    index = sat_operand(index, "addCpElement", "the index", false);
    count_constraint(self);
    return named(on_model(self, QUOR_STR("add_element"), index, converted, target), a[4]);
}

// (self, domain, name)
py::object add_var_from_domain(tk::Args &a) {
    auto [maker, values] = cp_domain_parts(a, a[1], "addVarFromDomain");
    return make_var(a[0], a.global(QUOR_STR("CpVar")), maker, values, {}, false, Py_False, Py_None, a[2]);
}

// (self, *indices, domain, name): a variable a key, each by self.addVarFromDomain
py::object add_vars_from_domain(tk::Args &a) {
    py::list keys = interface_::var_keys(a[1], a.global(QUOR_STR("get_combinations")));
    py::list names = interface_::key_names(a.global(QUOR_STR("name_str")), a[3], keys), pairs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i)
        pairs.append(py::make_tuple(keys[i], own_call(a[0], "addVarFromDomain", {a[2], names[i]}, QUOR_KWNAMES("name"))));
    return a.global(QUOR_STR("tupledict"))(pairs);
}

// ---- assumptions, hints, callback -----------------------------------------------------------------

py::object add_cp_bool_assumptions(tk::Args &a) {
    on_model(a[0], QUOR_STR("add_assumptions"), a[1]);
    return py::none();
}

py::object debug_hint(tk::Args &a) {
    tk::set_attr(method(solver_of(a[0]), QUOR_STR("parameters")), QUOR_STR("debug_crash_on_bad_hint"), a[1]);
    return py::none();
}

py::object show_cp_assumption_result(tk::Args &a) {
    py::handle self = a[0];
    py::object found = method(solver_of(self), QUOR_STR("sufficient_assumptions_for_infeasibility"))();
    if (length(found) == 0) {
        tk::print_values(tk::unicode("✅假设条件满足!"));
        return py::none();
    }
    tk::print_values(tk::unicode("❌假设条件不满足，以下变量不满足假设条件："));
    py::object variables = tk::get_attr(method(cp_model_of(self), QUOR_STR("proto")), QUOR_STR("variables"));
    long long i = 0;
    for (py::handle entry : found) {
        long long l = PyLong_AsLongLong(entry.ptr());
        if (l == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A negated literal -v-1 names variable v.
        long long v = l < 0 ? -l - 1 : l;
        py::object var = tk::steal(PySequence_GetItem(variables.ptr(), static_cast<Py_ssize_t>(v)));
        std::string name = text(tk::get_attr(var, QUOR_STR("name")));
        if (l < 0) name = "not(" + name + ")";
        tk::print_values(tk::unicode(std::to_string(i++) + ": '" + name + "'"));
    }
    return py::none();
}

py::object set_cp_solution_callback(tk::Args &a) {
    tk::set_attr(a[0], CPS_FIELD("solution_callback"), a[1]);
    return py::none();
}

}  // namespace quor::cpsolver
