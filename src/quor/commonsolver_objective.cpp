// CommonModelSolver's objectives, their parameters and the solve: the
// objectives stored at each call and summed before the solver sees them, the
// time limit, and optimize with the statuses it answers.
#include "commonsolver.h"
#include "toolkit/exit.h"
#include "variable_linear.h"

#include <chrono>
#include <cmath>
#include <string>

namespace quor::commonsolver {

namespace op = tk::op;
using backend::call;

PyObject *obj_minimize = nullptr;
PyObject *status_map = nullptr, *status_error = nullptr;
PyObject *status_optimal = nullptr, *status_feasible = nullptr, *status_no_solution = nullptr;

// The solver holds the objective only from optimize (or write) on; any change
// of the stored terms makes it stale. Setting it again after a solve would
// drop the solution, so write sets it only when stale.
void objective_changed(py::handle self) {
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__objective_sent"), py::bool_(false));
}

// No solution held: none since the model was made or cleared (`solved` None),
// or none from the solve about to run (False).
void no_solution(py::handle self, py::handle solved) {
    tk::set_attr(self, QUOR_STR(variable::SOLVED_ATTR), solved);
    tk::set_attr(self, QUOR_STR(variable::LAST_ATTR), py::none());
}

namespace {

// round(seconds * 1000): OR-tools takes whole milliseconds.
py::object milliseconds(py::handle seconds) {
    py::object ms = op::mul(seconds, py::int_(1000));
    return tk::builtin("round")(ms);
}

// CLP catches SIGINT itself during its solve and stops where it is; OR-tools
// then answers FEASIBLE whether or not the point is. Such an answer (before
// any time limit) was a SIGINT: `interrupted` says so. A point that breaks a
// row or a bound is no solution.
py::object clp_status(py::handle self, py::handle solver, py::object status, double elapsed_ms, bool &interrupted) {
    if (status.ptr() != status_feasible || attr(self, QUOR_STR("_CommonModelSolver__clp")).ptr() != Py_True)
        return status;
    double limit = PyFloat_AsDouble(attr(self, QUOR_STR("_CommonModelSolver__time_limit")).ptr());
    if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    interrupted = limit <= 0.0 || elapsed_ms < limit;
    py::object tolerance = attr(attr(self, QUOR_STR("_params")), QUOR_STR("Precision"));
    if (!tk::truth(tolerance)) tolerance = py::float_(1e-6);
    if (!tk::truth(call(solver, QUOR_STR("VerifySolution"), {tolerance, py::bool_(false)})))
        return tk::borrow(status_no_solution);
    return status;
}

// An objective as the reader took it (a number or an expression of the model; optimize's sum of them) read by
// read_expr: ValueError for a coefficient or constant that no double holds finitely or, with `self`, that the
// solver reads as infinite. A subclass's Sum that gives no linear expression is a TypeError.
void read_objective(py::handle expr, Expr &e, const char *operation, py::handle self = py::handle()) {
    if (!read_expr(expr, e, operation))
        tk::raise(PyExc_TypeError, std::string(operation) + ": the objective must be a linear expression, got " +
                                       py::cast<std::string>(tk::repr(expr)));
    backend::objective_number(backend::num_object(e.constant), operation, "the constant of the objective");
    Py_ssize_t pos = 0;
    PyObject *var = nullptr, *coeff = nullptr;
    while (PyDict_Next(e.terms.ptr(), &pos, &var, &coeff))
        backend::objective_number(coeff, operation, "a coefficient of the objective", HUGE_VAL, self);
}

// Stored once read, its variables this model's and live as the reader took them (clear() empties the store).
void add_objective(py::handle self, py::handle expr, const char *operation) {
    Expr e;
    read_objective(expr, e, operation, self);
    check_objective_sum(self, e, operation);
    call(attr(self, QUOR_STR("_objective_n_list")), QUOR_STR("append"), {expr});
    objective_changed(self);
}

}  // namespace

void check_objective_sum(py::handle self, const Expr &e, const char *operation) {
    const double limit = backend::objective_limit(self, false), constant_limit = backend::objective_limit(self, true);
    if (std::isinf(limit) && std::isinf(constant_limit)) return;
    py::object stored = tk::get_attr(self, QUOR_STR("_objective_n_list"));
    const bool alone = PySequence_Size(stored.ptr()) == 0;
    py::dict sums = tk::steal(PyDict_Copy(e.terms.ptr()));
    double constant = e.constant.d;
    for (py::handle objective : stored) {  // each read at its own call
        Expr o;
        read_expr(objective, o, operation);
        constant += o.constant.d;
        PyObject *var = nullptr, *coeff = nullptr;
        for (Py_ssize_t pos = 0; PyDict_Next(o.terms.ptr(), &pos, &var, &coeff);) {
            PyObject *old = PyDict_GetItemWithError(sums.ptr(), var);
            if (!old && PyErr_Occurred()) throw py::error_already_set();
            sums[var] = py::float_((old ? PyFloat_AS_DOUBLE(old) : 0.0) + PyFloat_AS_DOUBLE(coeff));
        }
    }
    auto refuse = [&](const char *what, double value, double limit) {
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " of the objective" +
                                        (alone ? "" : "s' weighted sum") + " reaches what the solver reads as infinite (" +
                                        py::cast<std::string>(tk::repr(py::float_(value))) + ", at least " +
                                        py::cast<std::string>(tk::repr(py::float_(limit))) + ")");
    };
    if (!(std::fabs(constant) < constant_limit)) refuse("the constant", constant, constant_limit);
    PyObject *var = nullptr, *coeff = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(sums.ptr(), &pos, &var, &coeff);)
        if (!(std::fabs(PyFloat_AS_DOUBLE(coeff)) < limit)) refuse("a coefficient", PyFloat_AS_DOUBLE(coeff), limit);
}


// OR-tools holds a time limit in whole milliseconds (64 bits).
constexpr double max_time_limit = 9e15;

py::object set_time_limit(tk::Args &a) {
    backend::check_setting(a[1], "setTimeLimit: time_limit_seconds", 0.0, max_time_limit);
    py::object ms = milliseconds(backend::number(a[1], "setTimeLimit", "the time limit"));
    call(solver_of(a[0]), QUOR_STR("set_time_limit"), {ms});
    tk::set_attr(a[0], QUOR_STR("_CommonModelSolver__time_limit"), ms);
    return py::none();
}

// ---- objectives, parameters and solving -------------------------------------------------

py::object set_objective(tk::Args &a) {
    add_objective(a[0], a[1], "setObjective");
    return py::none();
}

py::object set_objective_sense(tk::Args &a) {
    py::object objective = call(solver_of(a[0]), QUOR_STR("Objective"));
    call(objective, op::test(a[1], obj_minimize, Py_EQ) ? QUOR_STR("SetMinimization") : QUOR_STR("SetMaximization"));
    return py::none();
}

// (self, expr, index, priority=0, weight=1, name='')
py::object set_objective_n(tk::Args &a) {
    py::object weight = backend::objective_n(a[2], a[3], a[4]).weight;
    add_objective(a[0], tk::steal(PyObject_CallFunctionObjArgs(product_class, a[1].ptr(), weight.ptr(), nullptr)),
                  "setObjectiveN");
    return py::none();
}

py::object obj_val(tk::Args &a) {
    // the model changed since its solve: the kept value
    py::object last = attr(a[0], QUOR_STR(variable::LAST_ATTR));
    if (PyTuple_Check(last.ptr())) return tk::borrow(PyTuple_GET_ITEM(last.ptr(), 0));
    py::object solved = attr(a[0], QUOR_STR(variable::SOLVED_ATTR));
    if (solved.ptr() != Py_True)
        backend::refuse_no_value("ObjVal", solved.is_none() ? backend::NoValue::NotSolved : backend::NoValue::NoSolution,
                                 "objective value");
    return call(call(solver_of(a[0]), QUOR_STR("Objective")), QUOR_STR("Value"));
}

py::object set_params(tk::Args &a) {
    py::handle self = a[0];
    py::object params = attr(self, QUOR_STR("_params"));
    py::object limit = attr(params, QUOR_STR("TimeLimit"));
    if (tk::truth(limit)) call(self, QUOR_STR("setTimeLimit"), {limit});
    if (tk::truth(attr(params, QUOR_STR("EnableOutput")))) call(solver_of(self), QUOR_STR("EnableOutput"));
    return py::none();
}

// The sum of the stored terms as the solver's objective, minimised or
// maximised, read once (each term was read at its call; their sum may still
// leave a double) and checked before the solver's objective changes.
void send_objective(py::handle self, py::handle solver, bool minimize, const char *operation) {
    Expr e;
    read_objective(call(self, QUOR_STR("Sum"), {attr(self, QUOR_STR("_objective_n_list"))}), e, operation);
    py::object target = call(solver, QUOR_STR("Objective"));
    call(target, QUOR_STR("Clear"));
    call(target, minimize ? QUOR_STR("SetMinimization") : QUOR_STR("SetMaximization"));
    call(target, QUOR_STR("SetOffset"), {backend::num_float(e.constant)});
    PyObject *var = nullptr, *coeff = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(e.terms.ptr(), &pos, &var, &coeff);)
        call(target, QUOR_STR("SetCoefficient"), {var, coeff});
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__objective_sent"), py::bool_(true));
}

namespace {

// A KeyboardInterrupt raised as Solve returns takes its status with it;
// OR-tools still tells whether it holds a solution (by then the interrupt
// stopped the solve).
void note_solution_after_error(py::handle self, py::handle solver) {
    try {
        py::object protos = tk::import("ortools.linear_solver.linear_solver_pb2");
        py::object response = call(protos, QUOR_STR("MPSolutionResponse"));
        call(solver, QUOR_STR("FillSolutionResponseProto"), {response});
        py::object status = attr(response, QUOR_STR("status"));
        py::object codes = attr(protos, QUOR_STR("MPSolverResponseStatus"));
        if (op::test(status, attr(codes, QUOR_STR("MPSOLVER_OPTIMAL")), Py_EQ) ||
            op::test(status, attr(codes, QUOR_STR("MPSOLVER_FEASIBLE")), Py_EQ))
            tk::set_attr(self, QUOR_STR(variable::SOLVED_ATTR), py::bool_(true));
    } catch (py::error_already_set &) {
        // no word from OR-tools: no solution
    }
}

}  // namespace

py::object optimize(tk::Args &a) {
    py::handle self = a[0];
    if (attr(self, QUOR_STR("_CommonModelSolver__lp_only")).ptr() == Py_True &&
        (tk::truth(attr(self, QUOR_STR("_num_inter_vars"))) || tk::truth(attr(self, QUOR_STR("_num_binary_vars")))))
        tk::warn("optimize: " + py::cast<std::string>(tk::repr(attr(self, QUOR_STR("solver_id")))) +
                     " solves linear programs only: the integer and binary variables are solved as continuous "
                     "(the answer is the relaxation's)",
                 PyExc_UserWarning, 1);
    backend::SettingRanges ranges;
    ranges.time_hi = max_time_limit;
    // SCIP takes its feasibility tolerance from 1e-17 to 1e-3
    if (op::test(attr(self, QUOR_STR("solver_id")), QUOR_STR("SCIP"), Py_EQ)) {
        ranges.precision_lo = 1e-17;
        ranges.precision_hi = 1e-3;
    }
    backend::check_settings(attr(self, QUOR_STR("_params")), ranges);
    call(self, QUOR_STR("_set_params"));
    py::object solver = solver_of(self);
    py::object settings = attr(self, QUOR_STR("_params"));
    // Solve() takes OR-tools' default parameters: made only when one is set.
    py::object params;
    auto solve_params = [&]() -> py::handle {
        if (!params) params = call(a.global(QUOR_STR("pywraplp")), QUOR_STR("MPSolverParameters"));
        return params;
    };
    py::object gap = attr(settings, QUOR_STR("MIPGap"));
    if (tk::truth(gap)) {
        if (op::test(attr(self, QUOR_STR("solver_id")), QUOR_STR("SAT"), Py_EQ)) {
            py::object text = tk::steal(PyUnicode_Concat(QUOR_STR("relative_gap_limit:").ptr(), tk::format(gap).ptr()));
            call(solver, QUOR_STR("SetSolverSpecificParametersAsString"), {text});
        } else {
            py::handle p = solve_params();
            call(p, QUOR_STR("SetDoubleParam"),
                 {attr(p, QUOR_STR("RELATIVE_MIP_GAP")), backend::float_number(gap, "optimize", "MIPGap")});
        }
    }
    py::object precision = attr(settings, QUOR_STR("Precision"));
    if (tk::truth(precision)) {
        py::handle p = solve_params();
        call(p, QUOR_STR("SetDoubleParam"),
             {attr(p, QUOR_STR("PRIMAL_TOLERANCE")), backend::float_number(precision, "optimize", "Precision")});
    }
    no_solution(self, Py_False);
    send_objective(self, solver, op::test(a[1], obj_minimize, Py_EQ), "optimize");
    // Ctrl-C stops the solve where OR-tools can interrupt it (not on CBC).
    py::object stop = tk::steal(PyObject_GetAttr(solver.ptr(), QUOR_STR("InterruptSolve").ptr()));
    if (!stop && !tk::clear_exception()) throw py::error_already_set();
    backend::SolveInterrupt interrupt(stop ? py::handle(stop) : py::handle());
    auto start = std::chrono::steady_clock::now();
    py::object status;
    try {
        status = tk::long_call([&] {
            return params ? call(solver, QUOR_STR("Solve"), {params}) : call(solver, QUOR_STR("Solve"));
        });
    } catch (py::error_already_set &) {
        note_solution_after_error(self, solver);
        throw;
    }
    double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bool interrupted = false;
    py::object result = clp_status(self, solver, backend::map_status(status, status_map, status_error), elapsed_ms,
                                   interrupted);
    if (result.ptr() == status_optimal || result.ptr() == status_feasible)
        tk::set_attr(self, QUOR_STR(variable::SOLVED_ATTR), py::bool_(true));
    interrupt.finish(interrupted);
    return result;
}

}  // namespace quor::commonsolver
