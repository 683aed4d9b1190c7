// quor.scipsolver, the variables of a model, told by their objects: the table
// of the objects of a model's variables, the checks that refuse a NaN or a
// variable of another model before SCIP sees it, and the constants and bounds
// of pyscipopt's expressions.
#include "scipsolver_internal.h"

#include <cmath>
#include <string>
#include <utility>

namespace quor::scip {

namespace op = tk::op;
using backend::call;
using backend::call_kw;
using backend::is_nan;
using backend::refuse_nan;

namespace {

[[noreturn]] void refuse_foreign(py::handle var, std::string_view operation) {
    tk::raise(PyExc_ValueError, std::string(operation) + ": variable " +
                                    py::cast<std::string>(tk::repr(attr(var, QUOR_STR("name")))) +
                                    " belongs to another model");
}

// Refuses `e` (a SCIPVar or pyscipopt's Variable), which is not this model's:
// RuntimeError for one of a model that clear(), close() or read() dropped,
// ValueError for one of another model.
[[noreturn]] void refuse_var(py::handle self, py::handle e, std::string_view operation) {
    py::object var = is_wrapper(e) ? attr(e, QUOR_STR("var")) : tk::borrow(e.ptr());
    py::object address = call(var, QUOR_STR("ptr"));
    for (py::handle entry : tk::Fields(self).get(QUOR_STR("_ScipSolver__former"))) {
        py::object model = tk::borrow(PyTuple_GET_ITEM(entry.ptr(), 0))();
        if (model.is_none()) continue;
        bool held = is_wrapper(e) && attr(e, QUOR_STR("model")).is(model);
        if (!held && tk::truth(address))
            for (py::handle v : call_kw(model, QUOR_STR("getVars"), {}, {Py_False}, QUOR_KWNAMES("transformed")))
                if ((held = v.is(var) || op::test(call(v, QUOR_STR("ptr")), address, Py_EQ))) break;
        if (held)
            tk::raise(PyExc_RuntimeError,
                      std::string(operation) + ": variable " + py::cast<std::string>(tk::repr(attr(var, QUOR_STR("name")))) +
                          " was dropped by " + py::cast<std::string>(PyTuple_GET_ITEM(entry.ptr(), 1)) +
                          " of its model and cannot be used");
    }
    refuse_foreign(var, operation);
}

// A variable of pyscipopt's that is not among the objects the back end
// keeps: this model's when the model lists it (pyscipopt makes new objects
// for a few of its own answers, read by address), else refused.
void check_mine_slow(py::handle self, Mine *mine, py::handle var, std::string_view operation) {
    py::object address = call(var, QUOR_STR("ptr"));
    for (py::handle v : call_kw(model_of(self), QUOR_STR("getVars"), {}, {Py_False}, QUOR_KWNAMES("transformed"))) {
        if (v.is(var)) {
            mine->insert(var.ptr());
            return;
        }
        if (tk::truth(address) && op::test(call(v, QUOR_STR("ptr")), address, Py_EQ)) return;
    }
    refuse_var(self, var, operation);
}

void check_mine_var(py::handle self, Mine *mine, py::handle var, std::string_view operation) {
    if (!mine->count(var.ptr())) check_mine_slow(self, mine, var, operation);
}

}  // namespace

py::object new_mine() { return backend::new_capsule<Mine>(MINE_CAPSULE); }

// The model about to be replaced by clear() or close() (`how`), or read():
// its variables are refused by that name while it lives.
void retire_model(py::handle self, const char *how) {
    py::list former;
    for (py::handle entry : tk::Fields(self).get(QUOR_STR("_ScipSolver__former")))
        if (!tk::borrow(PyTuple_GET_ITEM(entry.ptr(), 0))().is_none()) former.append(entry);
    py::object ref = tk::steal(PyWeakref_NewRef(model_of(self).ptr(), nullptr));
    if (!ref) throw py::error_already_set();
    former.append(py::make_tuple(ref, py::str(how)));
    tk::set_attr(self, QUOR_STR("_ScipSolver__former"), former);
}

// A variable (a SCIPVar or pyscipopt's own) or the variables of an
// expression, among the variables the back end keeps (see strict); with
// `numbers`, then no NaN among the expression's numbers.
void check_known(py::handle self, bool strict, py::handle e, std::string_view operation, const Held *h, bool numbers) {
    if (!strict && is_wrapper(e)) {
        if (!wrapper_model(e).is(h ? h->model : model_of(self))) refuse_var(self, e, operation);
        return;
    }
    Mine *mine = h ? h->mine : mine_of(self);
    auto check = [&](py::handle v) { check_mine_var(self, mine, v, operation); };
    py::handle var = wrapped(e);
    if (PyObject_TypeCheck(var.ptr(), reinterpret_cast<PyTypeObject *>(k.variable_type))) return check(var);
    if (!PyObject_TypeCheck(var.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type))) return;
    bool nan = false;  // refused once every variable passed
    each_term(var, [&](PyObject *term, PyObject *coeff) {
        nan = nan || (numbers && !PyLong_CheckExact(coeff) && is_nan(coeff));
        py::object vars = k.vartuple(term);
        if (!PyTuple_Check(vars.ptr()))
            for (py::handle v : vars) check(v);
        else
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(vars.ptr()); ++i) check(PyTuple_GET_ITEM(vars.ptr(), i));
    });
    if (nan) refuse_nan(operation, "a number of the expression");
}

void check_row_vars(py::handle self, py::handle row, std::string_view operation) {
    if (is_row(row)) check_known(self, true, attr(row, QUOR_STR("expr")), operation);
}

// A linear row (pyscipopt's ExprCons) with sides `lhs` and `rhs`, read as numbers into l and r where they are
// (whether each is): a NaN side or coefficient refused, then a variable not the model's (check_known); once
// the model is strict, a variable not the model's before anything else.
static std::pair<bool, bool> judge_row(py::handle self, Mine *mine, py::handle row, py::handle lhs, py::handle rhs,
                                       double &l, double &r, std::string_view operation) {
    try {
        bool has_l = !lhs.is_none() && backend::as_double(lhs, l), has_r = !rhs.is_none() && backend::as_double(rhs, r);
        if ((has_l && std::isnan(l)) || (has_r && std::isnan(r))) refuse_nan(operation, "a side of the row");
        py::object expr = k.expr(row);
        bool missed = false;  // a variable not among the kept objects, checked below
        each_term(expr, [&](PyObject *term, PyObject *coeff) {
            if (!PyLong_CheckExact(coeff) && is_nan(coeff)) refuse_nan(operation, "a coefficient of the row");
            if (missed) return;
            py::object vars = k.vartuple(term);
            missed = !PyTuple_Check(vars.ptr());
            for (Py_ssize_t i = 0; !missed && i < PyTuple_GET_SIZE(vars.ptr()); ++i)
                missed = !mine->count(PyTuple_GET_ITEM(vars.ptr(), i));
        });
        if (missed) check_known(self, false, expr, operation);
        return {has_l, has_r};
    } catch (py::error_already_set &) {
        if (strict(mine)) check_row_vars(self, row, operation);
        throw;
    }
}

// A linear row (pyscipopt's ExprCons) as SCIP takes it, judged (judge_row), an open side SCIP's infinity. An
// array of rows is refused; other rows pass.
py::object checked_row(py::handle self, const Held &h, py::handle row, const char *operation) {
    if (!is_row(row)) {
        backend::refuse_no_row(row, k.exprcons_type, operation, false);  // pyscipopt's assertion
        return tk::borrow(row.ptr());
    }
    py::object lhs = k.lhs(row), rhs = k.rhs(row);
    double l = 0.0, r = 0.0;
    auto [has_l, has_r] = judge_row(self, h.mine, row, lhs, rhs, l, r, operation);
    bool open_l = has_l && backend::opens(l, -1.0, row), open_r = has_r && backend::opens(r, 1.0, row);
    if (!open_l && !open_r) return tk::borrow(row.ptr());
    py::object inf = call(h.model, QUOR_STR("infinity"));
    if (open_l) lhs = op::neg(inf);
    if (open_r) rhs = inf;
    return call_kw(tk::borrow(k.exprcons_type), QUOR_STR("__call__"), {k.expr(row)}, {lhs, rhs}, QUOR_KWNAMES("lhs", "rhs"));
}

// The objective about to be handed to SCIP: no array, no NaN or number SCIP
// reads as infinite, and with `model` no variable of another model (pyscipopt
// would take each without a word).
void check_objective(py::handle self, py::handle model, py::handle objective, const char *operation) {
    if (!PyObject_TypeCheck(objective.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type)))
        return backend::objective_number(objective, operation, "the objective's constant", HUGE_VAL, self);
    each_term(objective, [&](PyObject *term, PyObject *coeff) {
        bool constant = PyObject_Length(k.vartuple(term).ptr()) == 0;
        backend::objective_number(coeff, operation, constant ? "the objective's constant" : "a coefficient", HUGE_VAL,
                                  self);
    });
    if (model) check_known(self, true, objective, operation);
}

// ---- indicators and expressions -------------------------------------------------------

// A binary variable (binvar of an indicator, an operand of and, or, xor), checked as on every back end: a
// SCIPVar as getVarType, LB and UB read it, from its variable; pyscipopt's own is integral unless CONTINUOUS.
static void check_binary(py::handle self, py::handle binvar, std::string_view operation) {
    bool wrapper = is_wrapper(binvar);
    py::handle var = wrapped(binvar);
    if ((wrapper && any_replaced()) || !Py_IS_TYPE(var.ptr(), reinterpret_cast<PyTypeObject *>(k.variable_type)))
        return backend::check_binary(self, binvar, operation);
    py::object letter = k.vtype(var);
    double lb = 0.0, ub = 0.0;
    if ((wrapper ? vtype_of(letter) == k.vt_continuous : equals(letter, QUOR_STR("CONTINUOUS"))) ||
        !backend::as_double(k.lb(var), lb) || !backend::as_double(k.ub(var), ub) || !(lb >= 0.0 && ub <= 1.0))
        backend::refuse_non_binary(py::cast<std::string>(tk::format(attr(var, QUOR_STR("name")))));
}

// pyscipopt's variables (SCIPVar or its own), linear expressions and rows, each of this model with no NaN; a
// nonlinear expression goes on as it is, to the operation's own checks.
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary) {
    using backend::Operand;
    PyObject *p = o.ptr();
    bool var = is_wrapper(o) || PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(k.variable_type));
    bool row = is_row(o);
    if (!var && !row && !PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(k.expr_type)))
        return is_scip_expr(o) ? Operand::PackageOther : Operand::NotPackage;
    Held h = held(self);
    if (row) {
        double l = 0.0, r = 0.0;
        judge_row(self, h.mine, o, k.lhs(o), k.rhs(o), l, r, operation);
        return Operand::Row;
    }
    check_known(self, strict(h.mine), o, operation, &h, true);
    if (!var) return Operand::Expression;
    if (binary) check_binary(self, o, operation);
    return Operand::Variable;
}

// pyscipopt's Term(): the key of an expression's constant.
static PyObject *constant_term = nullptr;

void read_constants(py::handle term) {
    if (constant_term) return;
    constant_term = call(term, QUOR_STR("__call__")).release().ptr();
    backend::add_constant_reader([](py::handle e, double &c) {
        if (!PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type))) return false;
        c = 0.0;
        py::object terms = attr(e, QUOR_STR("terms"));
        PyObject *v = PyDict_Check(terms.ptr()) ? PyDict_GetItemWithError(terms.ptr(), constant_term) : nullptr;
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v) backend::as_double(v, c);
        return true;
    });
}

py::object without_constant(py::handle e) {
    double d = 0.0;
    if (!PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type)))
        return backend::as_double(e, d) ? call(tk::borrow(k.expr_type), QUOR_STR("__call__")) : py::object();
    py::object terms = attr(e, QUOR_STR("terms"));
    if (!PyDict_Check(terms.ptr())) return py::object();
    py::object rest = tk::steal(PyDict_Copy(terms.ptr()));
    if (PyDict_DelItem(rest.ptr(), constant_term) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return call(tk::borrow(k.expr_type), QUOR_STR("__call__"), {rest});
}

// A bound of a SCIP variable; SCIP's infinity and anything at or beyond
// INFINITY count as open.
static void add_var_term(backend::Range &r, double coeff, py::handle var) {
    backend::add_term(r, coeff, to_double(k.lb(var)), to_double(k.ub(var)));
}

py::object expr_bounds(tk::Args &a) {
    py::handle e = a[1];
    backend::Range r;
    double v = 0.0;
    bool read = true;
    if (backend::as_double(e, v))
        backend::add_term(r, 1.0, v, v);
    else if (is_wrapper(e))
        add_var_term(r, 1.0, attr(e, QUOR_STR("var")));
    else  // a linear Expr; anything else is open
        read = PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type)) &&
               each_term(e, [&](PyObject *key, PyObject *value) {
                   double c = 0.0;
                   Py_ssize_t degree = PyObject_Size(key);
                   if (degree < 0) throw py::error_already_set();
                   if (!backend::as_double(value, c) || degree > 1) return false;
                   degree == 0 ? backend::add_constant(r, c) : add_var_term(r, c, item(key, 0));
                   return true;
               });
    return backend::range_tuple(read ? r : backend::Range{-HUGE_VAL, HUGE_VAL});
}

}  // namespace quor::scip
