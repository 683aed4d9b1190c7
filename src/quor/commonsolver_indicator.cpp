// CommonModelSolver's everyday indicator written straight on OR-tools: the
// big-M rows that the interface's formulation writes through addConstr, with
// the same numbers in the same order, made without the expressions in
// between. binvar, binval and the variables of the row come judged by the
// call's readers; anything out of the everyday (a subclass, a constant in the
// row, binvar among its terms, a side or bound near INFINITY) takes the
// formulation, which answers it; nothing is written before the quick path is
// sure to be taken.
#include "commonsolver.h"

#include <cmath>
#include <vector>

namespace quor::commonsolver {
namespace {

using backend::INFINITY_BOUND;

// OR-tools' own functions behind its proxies' methods, looked up once.
struct Native {
    PyObject *integer = nullptr, *lb = nullptr, *ub = nullptr;  // Variable_integer, Variable_lb, Variable_ub
    PyObject *constraint = nullptr, *set_coefficient = nullptr;  // Solver_Constraint, Constraint_SetCoefficient
    PyObject *ge = nullptr, *le = nullptr;                       // CmpType's members
    PyObject *variable_expr = nullptr;                           // the natural API's VariableExpr
    PyObject *variable = nullptr, *linear_expr = nullptr;        // pywraplp's Variable, the natural API's LinearExpr
};

const Native *native() {
    static Native n;
    static int state = 0;  // 0 not looked up, 1 ready, -1 missing
    if (state == 0) {
        state = -1;
        py::object pywraplp = tk::import("ortools.linear_solver.pywraplp");
        py::object module = tk::get_attr(pywraplp, QUOR_STR("_pywraplp"));
        py::object cmp = tk::get_attr(tk::import("quor.constants"), QUOR_STR("CmpType"));
        auto take = [](py::handle from, const char *name, PyObject *&to) {
            PyObject *f = PyObject_GetAttrString(from.ptr(), name);
            if (!f && !tk::clear_exception()) throw py::error_already_set();
            to = f;
            return f != nullptr;
        };
        if (take(module, "Variable_integer", n.integer) && take(module, "Variable_lb", n.lb) &&
            take(module, "Variable_ub", n.ub) && take(module, "Solver_Constraint", n.constraint) &&
            take(module, "Constraint_SetCoefficient", n.set_coefficient) && take(cmp, "GREATER_EQUAL", n.ge) &&
            take(cmp, "LESS_EQUAL", n.le) &&
            take(pywraplp, "VariableExpr", n.variable_expr) && PyType_Check(n.variable_expr) &&
            take(pywraplp, "Variable", n.variable) && take(pywraplp, "LinearExpr", n.linear_expr))
            state = 1;
    }
    return state == 1 ? &n : nullptr;
}

// f(var) as a double: false when it gives no float.
bool read_double(PyObject *f, PyObject *var, double &out) {
    py::object v = tk::steal(PyObject_CallOneArg(f, var));
    if (!PyFloat_CheckExact(v.ptr())) return false;
    out = PyFloat_AS_DOUBLE(v.ptr());
    return true;
}

// A variable of the model that the packages read as binary (integral, within [0, 1]).
bool plain_binary(const Native &n, py::handle mark, PyObject *var) {
    if (!owns(mark, var)) return false;
    py::object integral = tk::steal(PyObject_CallOneArg(n.integer, var));
    if (integral.ptr() != Py_True) return false;
    double lb = 0.0, ub = 0.0;
    return read_double(n.lb, var, lb) && read_double(n.ub, var, ub) && lb >= 0.0 && ub <= 1.0;
}

// A number the formulation reads as it is: an int or float (no subclass), finite and well inside INFINITY.
bool plain_side(PyObject *p, double &out) {
    if (PyFloat_CheckExact(p)) {
        out = PyFloat_AS_DOUBLE(p);
    } else if (PyLong_CheckExact(p)) {
        out = PyLong_AsDouble(p);
        if (out == -1.0 && PyErr_Occurred()) {
            if (!tk::clear_exception()) throw py::error_already_set();
            return false;
        }
    } else {
        return false;
    }
    return std::fabs(out) < INFINITY_BOUND;
}

struct Term {
    PyObject *var;    // borrowed from `keep`
    PyObject *coeff;  // a float, borrowed from `keep`
};

// The terms of lhs in the order of its coefficient map (the reader judged
// them the model's, each coefficient read as a float that is not NaN), and
// the sum calc_ava_m makes over them (a term's coefficient times the larger
// size of its bounds, in that order); false for a constant, for binvar or
// anything but OR-tools' variable among the terms, and for a bound of a term
// that counts near INFINITY.
struct Lhs {
    std::vector<Term> terms;
    double reach = 0.0;
    py::object keep;
};

bool read_lhs(const Native &n, py::handle lhs, PyObject *binvar, py::handle one, Lhs &out, const char *operation) {
    auto *variable = reinterpret_cast<PyTypeObject *>(n.variable);
    PyObject *alone = lhs.ptr();
    if (Py_TYPE(alone) == reinterpret_cast<PyTypeObject *>(n.variable_expr))
        alone = tk::dict_item(alone, QUOR_STR("_VariableExpr__var"));
    if (alone && Py_TYPE(alone) == variable) {
        // a variable alone: its coefficient map is {variable: 1.0}
        out.keep = tk::borrow(alone);
        out.terms.push_back({alone, one.ptr()});
    } else {
        Expr e;
        if (!read_expr(lhs, e, operation) || !backend::num_is_zero(e.constant)) return false;
        out.keep = std::move(e.terms);
        Py_ssize_t pos = 0;
        PyObject *var = nullptr, *coeff = nullptr;
        while (PyDict_Next(out.keep.ptr(), &pos, &var, &coeff)) out.terms.push_back({var, coeff});
    }
    double m = 0.0;
    for (const Term &t : out.terms) {
        if (t.var == binvar || Py_TYPE(t.var) != variable) return false;
        double size = std::fabs(PyFloat_AS_DOUBLE(t.coeff));
        if (size == 0.0) continue;
        double lb = 0.0, ub = 0.0;
        if (!read_double(n.lb, t.var, lb) || !read_double(n.ub, t.var, ub)) return false;
        if (!(std::fabs(lb) < INFINITY_BOUND) || !(std::fabs(ub) < INFINITY_BOUND)) return false;
        double lo = std::fabs(lb), hi = std::fabs(ub);
        m = m + (hi > lo ? hi : lo) * size;
    }
    out.reach = m;
    return true;
}

// calc_ava_m(lhs - rhs): the terms' sum, the size of the constant -rhs, and 1;
// false at INFINITY or beyond, where the formulation bounds the row itself.
bool computed_m(const Lhs &lhs, double rhs, double &M) {
    double offset = 0.0 + (-rhs) * 1.0;
    M = lhs.reach + std::fabs(offset) + 1.0;
    return M < INFINITY_BOUND;
}

// One row of lhs against rhs switched by binvar, as the formulation writes
// it: lhs - M·z <= rhs (`upper`) or lhs + M·z >= rhs, z = 1 - binvar when
// binval is true (the constant M·1 goes to the side), else binvar.
void write_row(py::handle self, py::handle solver, const Native &n, const Lhs &lhs, py::handle binvar, bool on,
               bool upper, double rhs, double M, py::handle name) {
    double constant = 0.0, coeff = 0.0;
    if (upper) {
        coeff = on ? M : -M;
        constant = on ? -M : 0.0;
    } else {
        coeff = on ? -M : M;
        constant = on ? M : 0.0;
    }
    double lo = upper ? -HUGE_VAL : rhs - constant, hi = upper ? rhs - constant : HUGE_VAL;
    py::object row = new_row(self, solver, n.constraint, lo, hi, name);
    for (const Term &t : lhs.terms) {
        PyObject *args[] = {row.ptr(), t.var, t.coeff};
        tk::steal(PyObject_Vectorcall(n.set_coefficient, args, 3, nullptr));
    }
    py::object c = py::float_(coeff);
    PyObject *args[] = {row.ptr(), binvar.ptr(), c.ptr()};
    tk::steal(PyObject_Vectorcall(n.set_coefficient, args, 3, nullptr));
}

// The indicator's row(s) for one sense: >= (-1), <= (1) or == (0, the >= row first).
void write_rows(py::handle self, const Native &n, const Lhs &lhs, py::handle binvar, bool on, int sense, double rhs,
                double M, py::handle name) {
    py::object solver = solver_of(self);
    if (sense <= 0) write_row(self, solver, n, lhs, binvar, on, false, rhs, M, name);
    if (sense >= 0) write_row(self, solver, n, lhs, binvar, on, true, rhs, M, name);
}

}  // namespace

bool quick_indicator(tk::Args &a) {
    py::handle self = a[0], binvar = a[1], constr = a[3], name = a[4];
    const bool on = tk::truth(a[2]);  // True or False, or the int 0 or 1 as the reader hands it on
    const Native *n = native();
    if (!n || !is_plain_back_end(self) || !is_natural_row(constr)) return false;
    // lb <= expr <= ub; OR-tools writes an absent side as an infinity
    PyObject *stored_lb = tk::dict_item(constr.ptr(), QUOR_STR("_LinearConstraint__lb"));
    PyObject *stored_ub = tk::dict_item(constr.ptr(), QUOR_STR("_LinearConstraint__ub"));
    PyObject *expr = tk::dict_item(constr.ptr(), QUOR_STR("_LinearConstraint__expr"));
    if (!stored_lb || !stored_ub || !expr) return false;
    double lb = 0.0, ub = 0.0;
    bool has_lb = !(PyFloat_CheckExact(stored_lb) && PyFloat_AS_DOUBLE(stored_lb) == -HUGE_VAL);
    bool has_ub = !(PyFloat_CheckExact(stored_ub) && PyFloat_AS_DOUBLE(stored_ub) == HUGE_VAL);
    if ((!has_lb && !has_ub) || (has_lb && !plain_side(stored_lb, lb)) || (has_ub && !plain_side(stored_ub, ub)))
        return false;
    // the sides as calc_lbub_and_expr gives them, less the constant 0.0
    lb = lb - 0.0;
    ub = ub - 0.0;
    Lhs lhs;
    double m_lb = 0.0, m_ub = 0.0;
    py::object one = py::float_(1.0);
    if (!read_lhs(*n, expr, binvar.ptr(), one, lhs, "addIndicator") || (has_lb && !computed_m(lhs, lb, m_lb)) ||
        (has_ub && !computed_m(lhs, ub, m_ub)))
        return false;
    if (has_lb && has_ub && lb == ub) {
        write_rows(self, *n, lhs, binvar, on, 0, lb, m_lb, name);
        return true;
    }
    if (has_lb) write_rows(self, *n, lhs, binvar, on, -1, lb, m_lb, name);
    if (has_ub) write_rows(self, *n, lhs, binvar, on, 1, ub, m_ub, name);
    return true;
}

bool quick_gen_indicator(tk::Args &a) {
    py::handle self = a[0], binvar = a[1], lhs_arg = a[3], sense_arg = a[4], name = a[7];
    const bool on = tk::truth(a[2]);  // True or False, or the int 0 or 1 as the reader hands it on
    const Native *n = native();
    if (!n || !is_plain_back_end(self)) return false;
    const int sense = sense_arg.ptr() == n->ge ? -1 : sense_arg.ptr() == n->le ? 1 : 0;
    // M at INFINITY: calc_ava_m's sum; None (the interface's own bounds) or one near INFINITY: the formulation
    double rhs = 0.0, M = 0.0;
    PyObject *m = a[6].ptr();
    const bool open = (PyFloat_CheckExact(m) || PyLong_CheckExact(m)) && PyFloat_AsDouble(m) == INFINITY_BOUND;
    if (!plain_side(a[5].ptr(), rhs) || (!open && !plain_side(m, M))) return false;
    Lhs lhs;
    py::object one = py::float_(1.0);
    if (!read_lhs(*n, lhs_arg, binvar.ptr(), one, lhs, "addGenConstrIndicator") || (open && !computed_m(lhs, rhs, M)))
        return false;
    write_rows(self, *n, lhs, binvar, on, sense, rhs, M, name);
    return true;
}

// A variable of the model told by its owner mark, and binary by OR-tools' own reads, without a call of
// getVarType; anything else read as its expression or row.
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary) {
    const Native *n = native();
    py::object mark = owner_of(self);
    if (n && owns(mark, o.ptr()) && (!binary || is_plain_back_end(self))) {  // a subclass's own getVarType decides
        if (binary && !plain_binary(*n, mark, o.ptr())) backend::check_binary(self, o, operation);
        return backend::Operand::Variable;
    }
    if (is_natural_row_instance(o)) {  // its variables the model's
        Expr e;
        if (read_expr(tk::get_attr(o, QUOR_STR("_LinearConstraint__expr")), e, operation))
            check_own_terms(self, e.terms, std::string(operation).c_str());
        return backend::Operand::Row;
    }
    if (!n || (Py_TYPE(o.ptr()) != reinterpret_cast<PyTypeObject *>(n->variable) &&
               !PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject *>(n->linear_expr))))
        return backend::Operand::NotPackage;  // numbers included
    const std::string op(operation);
    Expr e;
    if (!read_expr(o, e, operation)) return backend::Operand::NotPackage;
    check_own_terms(self, e.terms, op.c_str());
    Py_ssize_t pos = 0;
    PyObject *var = nullptr, *coeff = nullptr;
    if (PyDict_Size(e.terms.ptr()) != 1 || !PyDict_Next(e.terms.ptr(), &pos, &var, &coeff) ||
        Py_TYPE(var) != Py_TYPE(o.ptr()))
        return backend::Operand::Expression;
    if (binary) backend::check_binary(self, o, operation);
    return backend::Operand::Variable;
}

}  // namespace quor::commonsolver
