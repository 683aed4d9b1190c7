// quor.cplexcpsolver, linear, general and constraint-programming constraints
// of CplexCpSolver.
//
// Linear and general constraints enter the docplex model at once; the
// constraint-programming builders only make a deferred record.
#include "cplexcpsolver.h"

#include "backend_common.h"
#include "bigm.h"

#include <string>
#include <vector>

namespace quor::cplexcpsolver {

namespace op = tk::op;

namespace {

py::object item(py::handle seq, Py_ssize_t i) { return tk::steal(PySequence_GetItem(seq.ptr(), i)); }

py::object one_minus(py::handle x) { return op::sub(py::int_(1), x); }

// An operand of a constraint (an expression or a number, as read): a number read at the door as CP Optimizer holds
// it (whole where `whole`).
py::object operand(py::handle v, const char *operation, const char *what, bool whole = false) {
    return is_cpo_expr(v) ? tk::borrow(v.ptr()) : cpo_int(v, operation, what, whole);
}

// Each item of `items` (a list, as read) as operand() reads it, in a list.
py::object operands(py::handle items, const char *operation, const char *what) {
    py::list out;
    for (py::handle v : items) out.append(operand(v, operation, what));
    return out;
}

// docplex keeps the array it makes of a list by the list's id, else finds it by its items (hashed in Python, slowly):
// a list of intervals as read (a copy of the caller's) of the same items as the last one handed on goes on as that
// one (intervals hold nothing of the model: the list kept makes no cycle).
py::object as_before(py::handle self, py::handle items) {
    PyObject *before = tk::dict_item(self.ptr(), CCP_FIELD("intervals_before")), *now = items.ptr();
    if (!PyList_CheckExact(now)) return tk::borrow(now);  // the caller's tuple
    Py_ssize_t n = PyList_GET_SIZE(now);
    bool same = before && PyList_GET_SIZE(before) == n;
    for (Py_ssize_t i = 0; same && i < n; ++i) same = PyList_GET_ITEM(before, i) == PyList_GET_ITEM(now, i);
    if (same) return tk::borrow(before);
    tk::set_attr(self, CCP_FIELD("intervals_before"), items);
    return tk::borrow(now);
}

// (self, target, varList, name): target == max or min of the list, its numbers read at the door
py::object min_max(tk::Args &a, const char *operation, py::handle wrapper) {
    py::object target = operand(a[1], operation, "the target"), values = operands(a[2], operation, "a value");
    return add_record(a, op::eq(target, wrap(a[0], wrapper, values)), a[3]);
}

// (self, target, num, denom, name): docplex divides integers; a divisor of 0 never holds
py::object div_mod(tk::Args &a, const char *operation, py::handle wrapper) {
    py::object target = operand(a[1], operation, "the target", true), num = operand(a[2], operation, "num", true),
               denom = operand(a[3], operation, "denom", true);
    backend::refuse_zero_divisor(denom, operation);
    return add_record(a, op::eq(target, wrap(a[0], wrapper, num, denom)), a[4]);
}

}  // namespace

// ---- interface defaults ----------------------------------------------------------------------

py::object interface_default(tk::Args &a) {
    PyObject *argv[8];
    const size_t n = a.size() - 1;  // at most 7, addGenConstrPWL's
    for (size_t i = 0; i < n; ++i) argv[i] = a[i + 1].ptr();
    py::object name = tk::get_attr(a.function(), QUOR_STR("__name__"));
    return own_call(a[0], name, base_op(a, name), argv, n);
}

// (self, expr, min_value, max_value, name): both sides judged with the
// constant of expr gathered on them before either row is added; an open side
// adds no row.
py::object add_range(tk::Args &a) {
    py::handle self = a[0], expr = a[1];
    if (is_cpo_expr(a[2]) || is_cpo_expr(a[3])) {  // a side that is an expression: the interface's rows
        own_call(a, QUOR_STR("addRange"), true, {a[1], a[2], a[3], a[4]}, QUOR_KWNAMES("name"));
        return py::none();
    }
    backend::Num lo = backend::read_number(a[2], "addRange", "min_value"),
                 hi = backend::read_number(a[3], "addRange", "max_value");
    // compared as Python's numbers: numpy's float against an int past a double overflows
    auto is_number = [](py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); };
    if (is_number(a[2]) && is_number(a[3]) && op::test(backend::num_object(lo), backend::num_object(hi), Py_GT))
        tk::raise(PyExc_ValueError, "min_value is bigger than max_value");
    backend::Num c = constant_num(expr, "addRange", "the constant of the row");
    if (c.exact) lo = backend::num_held(lo), hi = backend::num_held(hi);  // beside the exact constant
    backend::Judged low = backend::judge_side(lo, c, -1.0, "addRange");
    backend::Judged high = backend::judge_side(hi, c, 1.0, "addRange");
    py::object model = model_of(self);
    // a side that can never be met: the row keeps a finite one, an infinite one is false()
    if ((low.never && backend::num_is_inf(low.value)) || (high.never && backend::num_is_inf(high.value))) {
        call_method(model, QUOR_STR("add_constraint"), always(false));
        return py::none();
    }
    // the constant gathered on the sides where expr gives it up
    py::object terms = split_terms(expr);
    py::object rows[2];
    if (!low.open) rows[0] = terms ? op::ge(terms, package_number(low.value)) : op::ge(expr, package_number(lo));
    if (!high.open) rows[1] = terms ? op::le(terms, package_number(high.value)) : op::le(expr, package_number(hi));
    for (const py::object &row : rows)
        if (row) call_method(model, QUOR_STR("add_constraint"), row);
    return py::none();
}

// ---- docplex's own constructs ------------------------------------------------------------------

// (self, binvar, binval, constr, name): binvar == binval implies constr. A
// comparison is judged as a row (a `plain` one, its numbers well inside
// INFINITY, is taken as written): one that never holds fixes binvar at the
// other value, one that always holds implies true().
py::object add_indicator(tk::Args &a) {
    py::handle self = a[0], binvar = a[1], binval = a[2], constr = a[3];
    py::object implied = tk::borrow(constr.ptr());
    Row row;
    if (!plain_row(constr) && is_cpo_call(constr) && read_row(constr, row, "addIndicator")) {
        bool never = false;
        implied = judged_row(constr, row, "addIndicator", false, never);
        if (never) {
            backend::fix_other_value(self, binvar, binval, a[4]);
            return py::none();
        }
        if (!implied) implied = always(true);
    }
    py::object condition = op::eq(binvar, py::int_(tk::truth(binval) ? 1 : 0));
    on_model(self, QUOR_STR("add"), wrap(self, QUOR_STR("if_then"), condition, implied));
    return py::none();
}

// (self, binvar, binval, lhs, sense, rhs, M, name): the interface's big-M
// rows. A number on the right goes on as the number it holds (numpy's, a
// Fraction); the finite constants of the row are gathered on that side (0
// where the right is an expression) first: the engine holds no int beyond
// 2**53 exactly, so x + T <= T + 2 reaches it as x <= 2.
py::object add_gen_constr_indicator(tk::Args &a) {
    py::object lhs = tk::borrow(a[3].ptr()), rhs = tk::borrow(a[5].ptr());
    backend::Num side = backend::num_whole(0.0);
    const bool number = backend::read_num(rhs, side, "addGenConstrIndicator", "the right-hand side");
    if (number && !PyLong_CheckExact(rhs.ptr()) && !PyFloat_CheckExact(rhs.ptr())) rhs = package_number(side);
    py::object expr = number ? lhs : op::sub(lhs, rhs);
    if (is_cpo_call(expr) && !backend::num_is_inf(side) && backend::num_cmp(side, backend::INFINITY_BOUND) != 0 &&
        backend::num_cmp(side, -backend::INFINITY_BOUND) != 0) {
        backend::Num c = constant_num(expr, "addGenConstrIndicator", "the constant of the row");
        if (!backend::num_is_inf(c))
            if (py::object terms = split_terms(expr)) {
                lhs = terms;
                rhs = package_number(backend::num_sub(backend::num_held(side), c, "addGenConstrIndicator"));
            }
    }
    // M as the reader hands it on: None, an int or a float
    own_call(a, QUOR_STR("addGenConstrIndicator"), true, {a[1], a[2], lhs, a[4], rhs, a[6], a[7]}, QUOR_KWNAMES("name"));
    return py::none();
}

// (self, resvar, var_abs, M, name): M is not needed.
py::object add_gen_constr_abs(tk::Args &a) {
    py::object abs = on_model(a[0], QUOR_STR("abs"), a[2]);
    add_row(a, op::eq(abs, a[1]), a[4]);
    return py::none();
}

// (self, interval_vars, M, name): M is not needed.
py::object add_no_overlap(tk::Args &a) {
    add_row(a, wrap(a[0], QUOR_STR("m_no_overlap"), as_before(a[0], a[1])), a[3]);
    return py::none();
}

// (self, z, vars_, name): z = x * y with x binary, exact over y's bounds [L, U]:
// z <= U x, z >= L x, z <= y - L (1 - x), z >= y - U (1 - x).
py::object add_gen_constr_multiply(tk::Args &a) {
    py::handle self = a[0], z = a[1], vars = a[2], name = a[3];
    own_call(a, QUOR_STR("addGenConstrMultiply"), true, {z, vars, name}, QUOR_KWNAMES("name"));
    auto [x, y] = backend::binary_first(vars);
    bigm::Rows rows(self, "addGenConstrMultiply", name);
    auto [lo, hi] = rows.bounds(y);
    py::object L = rows.end(lo), U = rows.end(hi);
    add_row(a, op::le(z, op::mul(U, x)), name);
    add_row(a, op::ge(z, op::mul(L, x)), name);
    add_row(a, op::le(z, op::sub(y, op::mul(L, one_minus(x)))), name);
    add_row(a, op::ge(z, op::sub(y, op::mul(U, one_minus(x)))), name);
    return py::none();
}

// ---- splitting a comparison --------------------------------------------------------------------

// (self, constr) -> (lb, ub, expr). Only <=, >= and == have such bounds; a
// right side that is not a constant moves to the left, bounded by 0.
py::object calc_lbub_and_expr(tk::Args &a) {
    py::handle self = a[0], constr = a[1];
    Row row;
    std::string why;
    if (!read_row(constr, row, "calc_lbub_and_expr", &why)) tk::raise(PyExc_ValueError, why);
    py::object inf = infinity_of(self);
    py::object lb = op::neg(inf), ub = inf;
    if (row.sense <= 0.0) lb = row.side_object;
    if (row.sense >= 0.0) ub = row.side_object;
    return py::make_tuple(lb, ub, row.expr());
}

// (self, constrs, ok_num=1, cmp_type=CmpType.EQUAL, M=None, name='')
py::object add_constr_or(tk::Args &a) {
    py::handle self = a[0], constrs = a[1], name = a[5];
    const backend::OrArgs given = backend::or_args(a[3], a[2], a[4]);

    // Every constraint is read and judged before anything is added; one
    // without bounds (!=, <, >, or no comparison at all) is kept whole and
    // enforced. A side is judged with the row's constants gathered on it: a
    // row open on every side holds always, one that never holds counts as false.
    struct Part {
        py::object constr;
        bool whole = false, never = false;
        py::object expr, lb, ub;  // the bounds the row keeps (null: none)
    };
    std::vector<Part> parts;
    for (py::handle c : constrs) {
        Part part;
        part.constr = tk::borrow(c.ptr());
        Row row;
        if (!read_row(c, row, "addConstrOr")) {
            part.whole = true;
            parts.push_back(std::move(part));
            continue;
        }
        auto judge = [&](double sense) { return backend::judge_side(row.side, row.constant, sense, "addConstrOr"); };
        backend::Judged j = judge(row.sense);
        part.never = j.never;
        if (!j.never && !j.open) {
            part.expr = row.split_terms();
            // the constants gathered on the side; a side of numpy's as the number it holds
            py::object side = package_number(part.expr ? j.value : row.side);
            if (!part.expr) part.expr = row.expr();
            // an equality far out keeps its other side
            if (j.sense <= 0.0) part.lb = side;
            if (j.sense >= 0.0) part.ub = side;
        }
        parts.push_back(std::move(part));
    }
    // a count that no constraint can meet leaves the model infeasible by itself, which ends the solve in ERROR
    if (parts.empty() && !op::test(py::int_(0), backend::or_count(given, 0), given.how))
        tk::raise(PyExc_ValueError, "addConstrOr: of no constraints, the count 0 never meets ok_num " +
                                        py::cast<std::string>(tk::repr(a[2])));

    // M left open: each row gets what it needs over the domains.
    const bool open = given.M.is_none();
    const py::object &given_m = given.M;
    bigm::Rows rows(self, "addConstrOr", name);
    py::object binary = member(a, QUOR_STR("Vtype"), QUOR_STR("BINARY"));
    py::list switches;
    for (Part &part : parts) {
        py::object x = own_call(a, QUOR_STR("addVar"), false, {binary}, QUOR_KWNAMES("vtype"));
        switches.append(x);
        if (part.whole) {
            add_row(a, wrap(self, QUOR_STR("if_then"), op::eq(x, py::int_(1)), part.constr), name);
            continue;
        }
        if (part.never) {
            add_row(a, op::le(x, py::int_(0)), name);
            continue;
        }
        const py::object &lb = part.lb, &ub = part.ub, &expr = part.expr;
        const bool has_lb = static_cast<bool>(lb), has_ub = static_cast<bool>(ub);
        std::pair<double, double> range{0.0, 0.0};
        if (open && (has_lb || has_ub)) range = rows.bounds(expr);
        auto relax = [&](double need) {
            return op::mul(open ? bigm::finite_domain_m(need) : given_m, one_minus(x));
        };
        if (has_lb) add_row(a, op::ge(op::add(expr, relax(bigm::as_double(lb) - range.first)), lb), name);
        if (has_ub) add_row(a, op::le(op::sub(expr, relax(range.second - bigm::as_double(ub))), ub), name);
    }
    py::object total = method(self, QUOR_STR("Sum"))(switches);
    add_row(a, op::cmp(total, backend::or_count(given, PyList_GET_SIZE(switches.ptr())), given.how), name);
    return py::none();
}

// ---- constraint-programming builders -----------------------------------------------------------

// (self, index, variables, target, name): the index whole
py::object add_cp_element(tk::Args &a) {
    const char *operation = "addCpElement";
    py::object values = operands(a[2], operation, "a value"), index = operand(a[1], operation, "the index", true);
    py::object target = operand(a[3], operation, "the target");
    return add_record(a, op::eq(target, wrap(a[0], QUOR_STR("m_element"), values, index)), a[4]);
}

// A table's rows (as read) as lists of whole numbers: CP Optimizer holds no
// fraction and no int beyond 2**53, which would fail only at the solve.
py::object table(py::handle variables, py::handle tuples, const char *operation) {
    const Py_ssize_t width = PySequence_Fast_GET_SIZE(variables.ptr());
    py::list rows;
    for (py::handle row : tuples) {
        py::list values;
        for (py::handle v : row) values.append(cpo_int(v, operation, "a value"));
        if (PyList_GET_SIZE(values.ptr()) != width)
            tk::raise(PyExc_ValueError, std::string(operation) + ": an assignment of " +
                                            std::to_string(PyList_GET_SIZE(values.ptr())) + " values for " +
                                            std::to_string(width) + " variables");
        rows.append(values);
    }
    return rows;
}

// (self, variables, tuples_list, name). CP Optimizer ignores a table of one
// column over an expression that is no variable, and one over a variable that
// another constraint fixes; written over the expression itself, with the
// column's values, the table is enforced.
py::object add_cp_allowed(tk::Args &a) {
    py::handle variables = a[1];
    py::object tuples = table(variables, a[2], "addCpAllowedAssignments");
    if (PySequence_Fast_GET_SIZE(variables.ptr()) == 1) {
        py::list values;
        for (py::handle row : tuples) values.append(item(row, 0));  // table() gives lists of one value
        return add_record(a, wrap(a[0], QUOR_STR("m_allowed_assignments"), item(variables, 0), values), a[3]);
    }
    return add_record(a, wrap(a[0], QUOR_STR("m_allowed_assignments"), variables, tuples), a[3]);
}

py::object add_cp_forbidden(tk::Args &a) {
    py::object tuples = table(a[1], a[2], "addCpForbiddenAssignments");
    return add_record(a, wrap(a[0], QUOR_STR("m_forbidden_assignments"), a[1], tuples), a[3]);
}

// (self, variables, inverse_variables, name)
py::object add_cp_inverse(tk::Args &a) {
    return add_record(a, wrap(a[0], QUOR_STR("m_inverse"), a[1], a[2]), a[3]);
}

// (self, a, b, name): a <= b.
py::object add_cp_implication(tk::Args &a) { return add_record(a, op::le(a[1], a[2]), a[3]); }

// (self, literals, name): logical_or or logical_and of the literals holds
py::object bool_true(tk::Args &a, py::handle wrapper) {
    return add_record(a, op::eq(wrap(a[0], wrapper, flatten(a, a[1])), py::int_(1)), a[2]);
}
py::object add_cp_bool_true_or(tk::Args &a) { return bool_true(a, QUOR_STR("logical_or")); }
py::object add_cp_bool_true_and(tk::Args &a) { return bool_true(a, QUOR_STR("logical_and")); }

py::object add_cp_max(tk::Args &a) { return min_max(a, "addCpGenConstrMax", QUOR_STR("m_max")); }
py::object add_cp_min(tk::Args &a) { return min_max(a, "addCpGenConstrMin", QUOR_STR("m_min")); }
py::object add_cp_division(tk::Args &a) { return div_mod(a, "addCpGenConstrDivision", QUOR_STR("m_div")); }
py::object add_cp_modulo(tk::Args &a) { return div_mod(a, "addCpGenConstrModulo", QUOR_STR("m_mod")); }

// (self, target, expressions, name): target == times(times(e0, e1), e2) ...; StopIteration for no expression
py::object add_cp_multiplication(tk::Args &a) {
    const char *operation = "addCpGenConstrMultiplication";
    py::object factors = operands(a[2], operation, "a factor");
    const Py_ssize_t n = PyList_GET_SIZE(factors.ptr());
    if (n == 0) tk::raise(PyExc_StopIteration, py::tuple());
    py::object product = item(factors, 0);
    for (Py_ssize_t i = 1; i < n; ++i) product = wrap(a[0], QUOR_STR("m_times"), product, item(factors, i));
    return add_record(a, op::eq(operand(a[1], operation, "the target"), product), a[3]);
}

// (self, expressions, name)
py::object add_cp_all_different(tk::Args &a) { return add_record(a, wrap(a[0], QUOR_STR("m_all_diff"), a[1]), a[2]); }

// (self, lin_expr, name)
py::object add_cp_constr(tk::Args &a) { return add_record(a, a[1], a[2]); }

// (self, interval_vars, name)
py::object add_cp_no_overlap(tk::Args &a) {
    return add_record(a, wrap(a[0], QUOR_STR("m_no_overlap"), as_before(a[0], a[1])), a[2]);
}

// (self, expr, domain, name): a domain of values is a table of one-value
// rows; a domain of intervals is one logical_or of range(expr, lo, hi),
// which never lists the values.
py::object add_cp_expr_in_domain(tk::Args &a) {
    py::handle self = a[0], expr = a[1], domain = a[2], name = a[3];
    if (tk::truth(tk::get_attr(domain, QUOR_STR("_is_discrete")))) {
        py::object values = method(domain, QUOR_STR("all_values"))();
        if (!tk::truth(values)) tk::raise(PyExc_ValueError, "domain is empty");
        py::list rows;
        for (py::handle v : values) rows.append(py::make_tuple(v));
        py::list exprs;
        exprs.append(expr);
        return own_call(a, QUOR_STR("addCpAllowedAssignments"), false, {exprs, rows, name}, QUOR_KWNAMES("name"));
    }
    py::object model = model_of(self);
    py::list ranges;
    auto add_range_of = [&](py::handle lo, py::handle hi) {
        if (op::test(lo, hi, Py_GT)) return;
        ranges.append(call_method(model, QUOR_STR("range"), expr, lo, hi));
    };
    for (py::handle piece : tk::get_attr(domain, QUOR_STR("_domain"))) {
        PyObject *p = piece.ptr();
        if (backend::is_real(piece)) {
            py::object v = backend::number(piece, "addCpExprInDomain", "a value");
            add_range_of(v, v);
        } else if (PySequence_Check(p) && PyObject_Size(p) == 2) {
            // Integer ends, as the values of the domain would need.
            py::object lo = tk::steal(PyNumber_Index(item(piece, 0).ptr()));
            py::object hi = tk::steal(PyNumber_Index(item(piece, 1).ptr()));
            add_range_of(lo, hi);
        } else if (PyIndex_Check(p)) {
            py::object v = tk::steal(PyNumber_Index(p));
            add_range_of(v, v);
        } else {
            tk::raise(PyExc_TypeError, "无法识别的定义域项: " + py::cast<std::string>(tk::repr(piece)));
        }
    }
    if (ranges.empty()) tk::raise(PyExc_ValueError, "domain is empty");
    return add_record(a, wrap(self, QUOR_STR("logical_or"), ranges), name);
}

// ---- arguments ---------------------------------------------------------------------------------

void check_literals(tk::Args &a, py::handle self, py::handle boolvars) {
    py::object ivar = a.global(QUOR_STR("IVar"));
    auto one = [&](py::handle v) {
        PyObject *p = v.ptr();
        if (is_cpo_expr(v)) {
            read_operand(self, v, "OnlyEnforceIf", true);  // self's own; a variable binary
        } else if (tk::check(PyObject_IsInstance(p, ivar.ptr()))) {
            tk::raise(PyExc_ValueError, "OnlyEnforceIf: variable " +
                                            py::cast<std::string>(tk::repr(tk::get_attr(v, QUOR_STR("VarName")))) +
                                            " belongs to another CpModel");
        } else if (!PyBool_Check(p) && !backend::is_numpy_bool(v)) {
            tk::raise(PyExc_TypeError, "OnlyEnforceIf: a literal must be a binary variable or a constraint, got " +
                                           py::cast<std::string>(tk::repr(v)));
        }
    };
    for (py::handle item : boolvars) {
        if (!PyList_Check(item.ptr()) && !PyTuple_Check(item.ptr())) one(item);
        else for (py::handle inner : item) one(inner);
    }
}

py::object cpo_int(py::handle v, const char *operation, const char *what, bool whole) {
    backend::Num n;
    if (!backend::read_num(v, n, operation, what)) return tk::borrow(v.ptr());
    py::object i = backend::num_int_or_float(n);
    if (whole && !PyLong_Check(i.ptr()))
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " must be a whole number, got " +
                                        py::cast<std::string>(tk::repr(v)));
    if (backend::num_cmp(n, -backend::EXACT_LIMIT) * backend::num_cmp(n, backend::EXACT_LIMIT) >= 0)
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " must lie within +-(2**53 - 1), got " +
                                        py::cast<std::string>(tk::repr(v)));
    return i;
}

}  // namespace quor::cplexcpsolver
