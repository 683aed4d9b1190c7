// quor.variable is made in three files: variable.cpp (imports, IntervalVar,
// Var and the members given to OR-tools' linear variable),
// variable_cp_affine.cpp (the scaling functions and CpVarAffine) and
// variable_cp.cpp (CpVar).
#pragma once

#include "toolkit/module.h"

namespace quor::variable {

// custom_gcd, custom_lcm_multiple, scale_constr, update_infos
void define_scaling(tk::Module &m);
void define_cp_var_affine(tk::Module &m);
void define_cp_var(tk::Module &m);

// cls(*args) for the constructor arguments of CpVar. When cls is the CpVar
// made here and its __init__ is still its own, the instance is made and
// initialised directly rather than through the generic type call, its
// shared fields `shared` when given (cp_var_fields of the same values).
py::object new_cp_var(py::handle cls, PyObject *const *args, size_t n, py::handle shared = py::handle());

// Five of a CpVar's fields (`_domain`, `_is_bool`, `_enable_scale`,
// `_scale_factor`, `_model`) are kept in one tuple, which variables of the
// same values may share: a back end hands the one it made last to the next
// variable when the values are the same.
py::object cp_var_fields(py::handle domain, py::handle is_bool, py::handle enable_scale, py::handle scale_factor,
                         py::handle model);
// Whether `fields` is such a tuple of these values (the domain aside).
bool cp_var_fields_are(py::handle fields, py::handle is_bool, py::handle enable_scale, py::handle scale_factor,
                       py::handle model);
// The domain of such a tuple (borrowed).
py::handle cp_var_fields_domain(py::handle fields);

// The back end stored in a CpVar's `_solver` slot (borrowed); null when v is
// no CpVar or the slot is empty.
PyObject *cp_var_solver(PyObject *v);
// Whether a CpVar (cp_var_solver(v) not null) was made BINARY, its `_is_bool`
// field: such a variable lies within [0, 1] and has no scale factor.
bool cp_var_is_bool(PyObject *v);

// The expressions CpVar's operators built of one model's CpVars and numbers
// only while more than one CpModel is alive, held with that model's back end
// (borrowed), so that the model takes them without a walk over their terms. A
// new back end forgets them all: no other can then stand at an address noted.
void note_own_expression(py::handle expr, PyObject *owner);
// Whether expr is an expression noted, and whether `owner`'s variables alone
// built it; its note is dropped once it is asked for.
enum class Noted { No, Own, Other };
Noted take_own_expression(PyObject *expr, PyObject *owner);
void forget_own_expression();
// Forgets the rows noted as plain (cpsolver::take_plain_row).
void forget_plain_rows();

// A number read at the door, as CpVarAffine keeps it (an exact number as its
// int or Fraction, a float of any width as the double it holds) or, with
// `sat`, as CP-SAT's operators are to get it (num_int_or_float); null for
// anything that is no number. NaN refused naming `operation`.
py::object door_number(py::handle o, const char *operation, const char *what, bool sat);

// CpVarAffine as made here (null until quor.variable is loaded).
extern PyObject *cp_var_affine_class;

// The call a CpVarAffine is converted for while one is set: its refusals name it rather than "CpVarAffine".
extern thread_local const char *affine_operation;
struct AffineOperation {
    const char *previous = affine_operation;
    explicit AffineOperation(const char *operation) { affine_operation = operation; }
    ~AffineOperation() { affine_operation = previous; }
};

// While one is alive, the next scaled comparison (CpVarAffine's) builds a row of quor's own: its side is taken as
// written, not judged by the INFINITY rules (a big-M side far beyond INFINITY is quor's number), and where CP-SAT's
// integers cannot hold the row it gives None. The comparison takes the mark, so none inside it sees it.
extern thread_local bool own_affine_row;
struct OwnAffineRow {
    bool previous = own_affine_row;
    OwnAffineRow() { own_affine_row = true; }
    ~OwnAffineRow() { own_affine_row = previous; }
};

// CpModelSolver.valueExpression once quor.cpsolver is loaded: it reads a
// scaled CpVar in the caller's units, so X does not divide its answer again.
extern PyObject *cp_value_expression;

}  // namespace quor::variable
