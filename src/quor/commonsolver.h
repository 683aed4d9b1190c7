// quor.commonsolver is made in four files: commonsolver.cpp (the module, the
// constraint records, the solver, variables, rows and files),
// commonsolver_objective.cpp (the objectives, the time limit and the solve),
// commonsolver_genconstr.cpp (the big-M bounds and general constraints) and
// commonsolver_indicator.cpp (the everyday indicator written straight on OR-tools).
#pragma once

#include "backend_common.h"

namespace quor::commonsolver {

// The OR-tools solver of a back end (self._CommonModelSolver__solver).
py::object solver_of(py::handle self);
// ValueError naming `operation` for a variable of another model among `terms`
// (an Expr's terms).
void check_own_terms(py::handle self, py::handle terms, const char *operation);

// Whether self is a CommonModelSolver itself (no subclass overrides its operations).
bool is_plain_back_end(py::handle self);
// Whether `row` is the natural API's LinearConstraint itself (not a subclass).
bool is_natural_row(py::handle row);
// The back end's current owner mark.
py::object owner_of(py::handle self);
// Whether `var` is one of OR-tools' linear variables that a back end whose
// current owner mark is `mark` made (so in its model and not dropped).
bool owns(py::handle mark, PyObject *var);
// A new row lo <= ... <= hi of no terms on self's solver, made as addConstr
// makes one: the solution kept, its name checked and made unique, the row
// marked. `native_row` is OR-tools' function that makes it (solver, lo, hi, name).
py::object new_row(py::handle self, py::handle solver, py::handle native_row, double lo, double hi,
                   py::handle given_name);

// An OR-tools linear expression read at the door: its terms (variable ->
// coefficient as a float, in the order GetCoeffs gives them) and its constant.
// Every number of the expression is read once by read_num and gathered in
// doubles, exactly where all are exact, never in the type the caller wrote it
// in (GetCoeffs gathers numpy's float32 in float32, a Fraction as a float).
struct Expr {
    py::object terms;  // a dict
    backend::Num constant;
};
// Reads `expr`, a natural API expression, a variable or a number; false for
// anything else. NaN refused naming `operation` (a coefficient, the constant term).
bool read_expr(py::handle expr, Expr &out, std::string_view operation);

// A row of the natural API (lb <= expr <= ub) read once: its expression and
// its sides, each judged by backend::judge_side with the constant gathered on
// it. An infinite side with the sense while the other side is not the other
// infinity is no side (OR-tools writes an absent side so). Sides equal and
// both present are one side of sense 0. A row marked backend::OwnRow carries
// quor's numbers: a side opens there only at or beyond INFINITY as written.
struct Row {
    Expr expr;
    int count = 0;              // the sides in `side`
    bool equality = false;      // written as one side lb == ub, not at -+INFINITY
    backend::Judged side[2];
};
// The operation named when a row is refused (the call that reads it).
void read_row(py::handle row, Row &out, std::string_view operation);
// The general constraint that reads a caller's row through calc_lbub_and_expr,
// named when the row is refused; null for a call of its own.
inline thread_local const char *row_operation = nullptr;
// Sets row_operation while alive.
class RowOperation {
public:
    explicit RowOperation(const char *operation) : previous_(row_operation) { row_operation = operation; }
    ~RowOperation() { row_operation = previous_; }
    RowOperation(const RowOperation &) = delete;
    RowOperation &operator=(const RowOperation &) = delete;

private:
    const char *previous_;
};
// Whether `row` is an instance of the natural API's LinearConstraint.
bool is_natural_row_instance(py::handle row);

// The everyday indicator written as its big-M row(s) straight on OR-tools:
// the same rows, in the same order, with the same numbers, that the
// interface's formulation writes through addConstr. Only when self is a
// CommonModelSolver itself and the row's terms OR-tools' variables other than
// binvar with bounds, no constant and sides well inside INFINITY; false, with
// nothing done, for anything else. binvar, binval and the row as the reader
// hands them on: (self, binvar, binval, constr, name) of addIndicator.
bool quick_indicator(tk::Args &a);
// The same for addGenConstrIndicator (self, binvar, binval, lhs, sense, rhs, M, name),
// with a number on the right and M left open or a number well inside INFINITY.
bool quick_gen_indicator(tk::Args &a);

// IModel.<op_name>(*positional, **dict(zip(kwnames, keywords))), positional
// starting with self: the interface's own body, called as quor's own
// (backend::OwnCall) with the values the reader handed on.
void interface_call(tk::Args &a, py::handle op_name, std::initializer_list<py::handle> positional,
                    std::initializer_list<py::handle> keywords = {}, py::handle kwnames = py::handle());

// Bodies of the general constraints, each given the arguments bound by its signature.
py::object add_gen_constr_and(tk::Args &a);
py::object add_gen_constr_or(tk::Args &a);
py::object add_gen_constr_xor(tk::Args &a);
py::object add_gen_constr_pwl(tk::Args &a);
py::object calc_ava_m(tk::Args &a);
py::object calc_lbub_and_expr(tk::Args &a);
// A row's sides as lbAndUb gives them (lb, ub): an open side -+INFINITY.
py::object judged_bounds(tk::Args &a, const Row &r);
py::object add_gen_constr_indicator(tk::Args &a);
py::object add_indicator(tk::Args &a);
py::object add_gen_constr_abs(tk::Args &a);
py::object add_gen_constr_multiply(tk::Args &a);
py::object add_range(tk::Args &a);
py::object add_constr_or(tk::Args &a);
py::object add_no_overlap(tk::Args &a);
py::object expr_bounds(tk::Args &a);
// The objectives the solver gets summed at optimize, `e` (read by read_expr) added to those stored: refused
// (ValueError naming `operation`) where a coefficient or the constant of the sum reaches what the solver reads
// as infinite. It costs the objectives' terms, and nothing where the solver reads no number as infinite.
void check_objective_sum(py::handle self, const Expr &e, const char *operation);
// o.<name>.
py::object attr(py::handle o, py::handle name);
// Fixed when the module is initialised, kept for the life of the process: ObjType.MINIMIZE, OR-tools' statuses
// with the OptimizationStatus members optimize answers, the natural API's ProductCst.
extern PyObject *obj_minimize, *status_map, *status_error, *status_optimal, *status_feasible, *status_no_solution,
    *product_class;
// The solver holds the objective only from optimize (or write) on: stale once the stored objectives change.
void objective_changed(py::handle self);
// No solution held: none since the model was made or cleared (`solved` None), or none from the solve about to run.
void no_solution(py::handle self, py::handle solved);
// The sum of the stored objectives as the solver's objective, minimised or maximised (optimize's, write's).
void send_objective(py::handle self, py::handle solver, bool minimize, const char *operation);
// Bodies of the objectives, the time limit and the solve.
py::object set_objective(tk::Args &a);
py::object set_objective_sense(tk::Args &a);
py::object set_objective_n(tk::Args &a);
py::object obj_val(tk::Args &a);
py::object set_params(tk::Args &a);
py::object set_time_limit(tk::Args &a);
py::object optimize(tk::Args &a);
// What an argument is to OR-tools (backend::OperandReader).
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary);

}  // namespace quor::commonsolver
