// What the evolutionary back ends share: splitting an evaluation, the default
// population loop, recording a failed run and the status of a finished one.
#pragma once

#include "toolkit/module.h"

#include <limits>
#include <vector>

namespace quor::evo {

// Problem._unpack: (objectives, eq, ineq) as three new lists of floats.
py::object unpack(py::handle r);

// The default Problem.evaluate_population.
py::object evaluate_population(py::handle problem, py::handle X);

// One evaluation of `problem` at `x` split into its three lists, through the
// problem's own evaluate and _unpack.
struct Evaluation {
    std::vector<double> obj, eq, ineq;
};
Evaluation evaluate_split(py::handle problem, py::handle x);

// Registers the native _unpack so that the population loop can call it
// directly while a subclass has not replaced it.
void set_native_unpack(py::handle function);

// operator.index(o) as a Py_ssize_t.
Py_ssize_t as_index(py::handle o);
// <enumeration>.<name> among the module's globals.
py::object member(tk::Args &a, const char *enumeration, const char *name);
// __init__'s common part: IEvoModel.__init__(self); `algorithm` (a[1]) refused
// unless in the module's table `table_name` (NotImplementedError naming the
// choices after `prefix`), SA first with `no_sa` where given; then algorithm,
// pop_size, max_iter and seed (a[1..4]) kept.
void init_model(tk::Args &a, const char *table_name, const char *prefix, const char *no_sa = nullptr);

// time.perf_counter() of the module's `time`.
double perf_counter(tk::Args &a);

// Records the ERROR result of a failed run on `model` and raises
// RuntimeError(prefix + str(e)) from e. Errors that are not Exceptions pass
// through unrecorded. With `clear_frames` the error's traceback frames are
// cleared first.
[[noreturn]] void fail_run(tk::Args &a, py::handle model, const char *prefix, double t0, py::error_already_set &e,
                           bool clear_frames = false);

// model._apply_result(status=..., ..., raw=...) for a finished run.
void apply_result(py::handle model, py::handle status, py::handle best_x, py::handle best_y, py::handle history,
                  py::handle n_evals, double wall, py::handle front, py::handle set, py::handle raw);

// Status of a finished run with best point `x`: NO_SOLUTION_FOUND without a
// point; INFEASIBLE when a constrained problem's point violates a constraint by
// more than the tolerance (one more evaluation); else OPTIMAL.
py::object run_status(tk::Args &a, py::handle problem, py::handle x);

constexpr double feasibility_tolerance = 1e-6;

// A value that counts as a result when minimising: not NaN, below +inf.
inline bool usable(double v) { return v < std::numeric_limits<double>::infinity(); }

// Index of the least usable value of a one-dimensional sequence of numbers
// (the first on a tie, as numpy's argmin), or -1 when no value is usable:
// NaN never wins a comparison.
Py_ssize_t best_index(py::handle values);

// For each row of the matrix `F`, whether its first `n_obj` columns, each
// multiplied by its sign (1 when minimised, -1 when maximised), are all usable.
std::vector<char> usable_rows(py::handle F, const std::vector<double> &signs, size_t n_obj);

// Message text with `e`'s str appended.
py::object with_error_text(const char *prefix, py::handle e);

}  // namespace quor::evo

namespace quor::evo {
// Raises type(message) from `cause` (as `raise ... from cause` in an except block).
[[noreturn]] void raise_from(PyObject *type, py::handle message, py::handle cause);
}  // namespace quor::evo
