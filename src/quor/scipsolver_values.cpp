// quor.scipsolver, the solved model: the solution kept across a change, the
// values of variables, expressions and the objective, and the duals of rows.
#include "scipsolver_internal.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quor::scip {

namespace op = tk::op;
using backend::call;
using backend::call_kw;

// ---- the solved model ---------------------------------------------------------------

// SCIP takes no change to a model past its problem stage, and a refused change
// can leave it unusable: before a change after a solve, go back to the problem
// stage (the solution is dropped). optimize sets the flag.
// The solution is kept first for ObjVal, X and valueExpression (not for
// optimize, whose solve replaces it; nor where optimize kept none).
void prepare_change(py::handle self, py::handle model, bool keep) {
    Mine *mine = mine_of(self);
    if (!mine->solved) return;
    if (!equals(call(model, QUOR_STR("getStage")), k.problem_stage)) {
        if (keep && !kept_solution(model)) {
            py::object objective = py::none(), values = py::none();
            if (op::test(call(model, QUOR_STR("getNSols")), py::int_(0), Py_GT)) {
                py::object sol = call(model, QUOR_STR("getBestSol"));
                objective = call(model, QUOR_STR("getSolObjVal"), {sol});
                values = py::dict();
                for (py::handle v : call_kw(model, QUOR_STR("getVars"), {}, {Py_False}, QUOR_KWNAMES("transformed")))
                    tk::check(PyDict_SetItem(values.ptr(), call(v, QUOR_STR("ptr")).ptr(),
                                             call(model, QUOR_STR("getSolVal"), {sol, v}).ptr()));
            }
            keep_solution(model, objective, values);
        }
        call(model, QUOR_STR("freeTransform"));
    }
    mine->solved = false;
}

// The duals of a solved model's rows of one variable, by row address, worked
// out at the first Pi that needs them.
ByModel one_variable_duals;

namespace {

// The value of a linear expression in a kept solution.
py::object kept_expression(PyObject *entry, py::handle e) {
    if (!PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type)))
        backend::refuse_no_value("valueExpression", backend::NoValue::Changed, "value of this expression");
    if (PyObject_HasAttr(e.ptr(), QUOR_STR("ptr").ptr())) return kept_value(entry, e, "valueExpression");
    double total = 0.0;
    each_term(e, [&](PyObject *term, PyObject *coeff) {
        double product = to_double(coeff);
        for (py::handle v : k.vartuple(term)) product *= to_double(kept_value(entry, v, "valueExpression"));
        total += product;
    });
    return py::float_(total);
}

// The first variable of a pyscipopt expression, or null.
py::object first_var(py::handle e) {
    if (PyObject_HasAttr(e.ptr(), QUOR_STR("ptr").ptr())) return tk::borrow(e.ptr());
    py::object var;
    if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type)))  // a nonlinear one has no terms
        each_term(e, [&](PyObject *term, PyObject *) {
            py::object vars = k.vartuple(term);
            if (PyTuple_Check(vars.ptr()) && PyTuple_GET_SIZE(vars.ptr()) > 0) var = tk::borrow(PyTuple_GET_ITEM(vars.ptr(), 0));
            return !var;
        });
    return var;
}

}  // namespace

py::object value_expression(tk::Args &a) {
    py::handle e = a[1];
    check_known(a[0], strict(mine_of(a[0])), e, "valueExpression");
    if (PyLong_Check(e.ptr()) || PyFloat_Check(e.ptr())) return tk::borrow(e.ptr());
    py::object model = model_of(a[0]);
    py::object target = is_wrapper(e) ? attr(e, QUOR_STR("var")) : tk::borrow(e.ptr());
    if (!is_scip_expr(target) && backend::is_number(target)) return tk::borrow(e.ptr());
    if (PyObject *entry = kept_solution(model)) {
        // none kept: the last solve found no solution
        if (PyTuple_GET_ITEM(entry, 2) == Py_None) {
            py::object var = first_var(target);
            backend::refuse_no_value("valueExpression", backend::NoValue::NoSolution,
                                     var ? backend::value_of_variable(attr(var, QUOR_STR("name")))
                                         : std::string("value of this expression"));
        }
        return kept_expression(entry, target);
    }
    return solution_value(model, target, first_var(target), "valueExpression");
}

py::object obj_val(tk::Args &a) {
    py::object model = model_of(a[0]);
    if (PyObject *entry = kept_solution(model)) {
        PyObject *objective = PyTuple_GET_ITEM(entry, 1);
        // none kept: the last solve found no solution
        if (objective == Py_None) backend::refuse_no_value("ObjVal", backend::NoValue::NoSolution, "objective value");
        return tk::borrow(objective);
    }
    return solution_value(model, py::handle(), py::handle(), "ObjVal");
}

namespace {

// Whether two values are equal within SCIP's feasibility tolerance `tol`.
bool feas_eq(double x, double y, double tol) {
    return std::fabs(x - y) <= tol * std::max({1.0, std::fabs(x), std::fabs(y)});
}

// SCIP makes a row of one variable a bound of that variable, and answers for
// the row the variable's reduced cost over the coefficient whenever the row is
// tight, on either side. The reduced cost belongs to the bound the variable
// presses against, on the side its sign tells (a <= row of a minimisation has
// a dual <= 0): to the variable's own bound when that is as tight, else to the
// first row that makes it; every other row of one variable has a dual of 0.
py::object duals_of_one_variable_rows(py::handle model) {
    double sense = equals(call(model, QUOR_STR("getObjectiveSense")), QUOR_STR("maximize")) ? -1.0 : 1.0;
    double tol = to_double(call(model, QUOR_STR("feastol")));
    double inf = to_double(call(model, QUOR_STR("infinity")));
    py::dict duals;
    py::object claimed = tk::steal(PySet_New(nullptr));  // (variable address, upper side)
    for (py::handle c : call_kw(model, QUOR_STR("getConss"), {}, {Py_False}, QUOR_KWNAMES("transformed"))) {
        if (!equals(call(c, QUOR_STR("getConshdlrName")), QUOR_STR("linear")) ||
            !equals(call(model, QUOR_STR("getConsNVars"), {c}), py::int_(1)))
            continue;
        py::object var = item(call(model, QUOR_STR("getConsVars"), {c}), 0);
        double coef = to_double(item(call(model, QUOR_STR("getConsVals"), {c}), 0));
        double lb = to_double(k.lb(var)), ub = to_double(k.ub(var));
        double dual = 0.0;
        if (coef != 0.0 && !feas_eq(lb, ub, tol)) {
            double cost = to_double(call(model, QUOR_STR("getVarRedcost"), {var}));
            // a variable outside the LP (SCIP answers an invalid value): its objective coefficient
            if (std::fabs(cost) >= 1e98) cost = to_double(call(var, QUOR_STR("getObj")));
            if (cost != 0.0) {
                bool right = sense * cost / coef < 0;  // the right side presses, else the left one
                double side = to_double(call(model, right ? QUOR_STR("getRhs") : QUOR_STR("getLhs"), {c}));
                double x = to_double(call(model, QUOR_STR("getVal"), {var}));
                bool upper = right == (coef > 0);
                double own = upper ? ub : lb;
                if (std::fabs(side) < inf && feas_eq(coef * x, side, tol) &&
                    (std::fabs(own) >= inf || !feas_eq(own, x, tol))) {
                    py::object key = py::make_tuple(call(var, QUOR_STR("ptr")), py::bool_(upper));
                    if (!tk::check(PySet_Contains(claimed.ptr(), key.ptr()))) {
                        tk::check(PySet_Add(claimed.ptr(), key.ptr()));
                        dual = cost / coef;
                    }
                }
            }
        }
        tk::check(PyDict_SetItem(duals.ptr(), call(c, QUOR_STR("ptr")).ptr(), py::float_(dual).ptr()));
    }
    return duals;
}

// The dual of row `ct` of a solved linear program.
py::object row_dual(py::handle model, py::handle ct) {
    if (equals(call(model, QUOR_STR("getConsNVars"), {ct}), py::int_(1)) &&
        equals(call(ct, QUOR_STR("getConshdlrName")), QUOR_STR("linear")) &&
        equals(call(model, QUOR_STR("getStatus")), QUOR_STR("optimal"))) {
        PyObject *duals = one_variable_duals.get(model);
        if (!duals) {
            one_variable_duals.set(model, {duals_of_one_variable_rows(model)});
            duals = one_variable_duals.get(model);
        }
        PyObject *dual = PyDict_GetItemWithError(duals, call(ct, QUOR_STR("ptr")).ptr());
        if (dual) return tk::borrow(dual);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return call(model, QUOR_STR("getDualSolVal"), {ct});
}

}  // namespace

// A dual value only where SCIP's is valid: after optimize solved a model
// without integer variables, which it does without presolving.
py::object pi(tk::Args &a) {
    py::object model = attr(a[0], QUOR_STR("_Constr__model"));
    backend::refuse_while_solving_elsewhere(model, "Pi");
    check_not_replaced(model, "constraint", attr(attr(a[0], QUOR_STR("_Constr__ct")), QUOR_STR("name")), "Pi", true);
    if (PyObject *entry = kept_solution(model)) {
        // none kept: the last solve found no solution
        if (PyTuple_GET_ITEM(entry, 1) == Py_None) backend::refuse_no_value("Pi", backend::NoValue::NoSolution, "dual value");
        backend::refuse_no_value("Pi", backend::NoValue::Changed, "dual value");
    }
    refuse_without_solution(model, "Pi", "dual value");
    py::object ints = op::add(call(model, QUOR_STR("getNIntVars")), call(model, QUOR_STR("getNBinVars")));
    py::object rounds = call(model, QUOR_STR("getParam"), {QUOR_STR("presolving/maxrounds")});
    if (tk::truth(ints) || tk::truth(rounds))
        tk::raise(PyExc_RuntimeError, "Pi: SCIP gives dual values only for a model without integer variables, "
                                      "after optimize");
    return row_dual(model, attr(a[0], QUOR_STR("_Constr__ct")));
}

}  // namespace quor::scip
