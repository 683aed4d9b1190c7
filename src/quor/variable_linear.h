// What quor.variable's linear side shares with the other modules.
#pragma once

#include "toolkit/module.h"

namespace quor::variable {

// The property X given to OR-tools' linear variable class (borrowed), or null
// before quor.variable is loaded.
PyObject *linear_x_property();

// Ownership of the OR-tools linear variables that a back end makes: each one
// carries `_solver` (the back end) and `_owner`, the back end's owner mark
// when it was made. clear() and close() give the back end a new mark and
// write into the old one each dropped variable's name under its address, so
// that a variable OR-tools has freed is refused by name without touching it.
inline constexpr const char *OWNER_ATTR = "_CommonModelSolver__owner";
// The back end's set of the addresses of its variables whose bound quor's
// INFINITY reached OR-tools as OR-tools' infinity: their LB and UB read INFINITY.
inline constexpr const char *OPEN_ATTR = "_CommonModelSolver__opened";

// Whether the back end's solver holds the values of a solve that nothing has
// changed since: True; False once the model changed after it (see LAST_ATTR)
// or when the last solve found no solution; None before any solve since the
// model was made or cleared.
inline constexpr const char *SOLVED_ATTR = "_CommonModelSolver__solved";
// The solution kept at the first change after a solve, which OR-tools drops:
// None, or (objective value, the variables' values by index, the rows' dual
// values by index or None where the engine gives none).
inline constexpr const char *LAST_ATTR = "_CommonModelSolver__last";
// Keeps the back end's solution before its model changes (nothing to do
// unless SOLVED_ATTR is True).
void keep_solution(PyObject *backend);

// The value or dual value (`dual`) of a variable or row in its back end's
// kept solution, into `out`; false while the solver holds the last solve's
// values. RuntimeError naming `operation` when no solve gave it (none since
// the model was made or cleared, a last solve without a solution, or a
// variable or row added since).
bool read_kept(PyObject *self, bool dual, const char *operation, py::object &out);
// RuntimeError naming `operation` when no solve gave the variable `self` a value.
void check_solved(PyObject *self, const char *operation);

// A fresh owner mark.
py::object new_owner_mark();

// Refuses, before OR-tools sees it, a variable that is not in the model whose
// current mark is `mark` and whose OR-tools solver is `solver`: RuntimeError
// for one dropped by clear()/close(), ValueError for one of another model.
// `operation` names the refused call.
void check_owner(PyObject *var, PyObject *mark, PyObject *solver, const char *operation);

// Refuses a variable or row dropped by clear()/close() of its model
// (RuntimeError, naming it); any other object passes.
void check_live(PyObject *var, const char *operation);

// Replaces each member of OR-tools' proxy class `native` that reaches the
// native object (its own functions but the constructor, the attribute
// fallback and the names in `skip`, None for none) by a function of module
// `m` that runs check_live on the proxy and on every argument, then the member.
void check_members(tk::Module &m, py::handle native, py::handle skip);

}  // namespace quor::variable
