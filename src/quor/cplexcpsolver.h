// quor.cplexcpsolver is made in several files joined here: cplexcpsolver.cpp
// (the module, the declaration of CplexCpSolver and CplexCpConstraint, the
// model core: objective, solving, values, the deferred records and the
// expression wrappers), cplexcpsolver_operands.cpp (docplex's types, the
// operands, constants, bounds and rows of docplex.cp expressions),
// cplexcpsolver_vars.cpp (variables and intervals) and
// cplexcpsolver_constraints.cpp (linear, general and constraint-programming
// constraint bodies).
#pragma once

#include "backend_common.h"
#include "toolkit/module.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quor::cplexcpsolver {

// A private field of CplexCpSolver, under its mangled name.
#define CCP_FIELD(n) QUOR_STR("_CplexCpSolver__" n)

inline py::object none() { return py::none(); }
inline py::object field(py::handle self, py::handle name) { return tk::get_attr(self, name); }
// The docplex CpoModel of the moment (clear replaces it).
inline py::object model_of(py::handle self) { return field(self, CCP_FIELD("model")); }
// The list of deferred records, one list object for the back end's life.
inline py::object records_of(py::handle self) { return field(self, CCP_FIELD("lazy_constraints")); }
inline py::object method(py::handle o, py::handle name) { return tk::get_attr(o, name); }

// o.<name>(args...) through vectorcall (attribute lookup, so overrides apply).
template <typename... T>
py::object call_method(py::handle o, py::handle name, T &&...args) {
    PyObject *argv[] = {o.ptr(), py::handle(args).ptr()...};
    return tk::steal(PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(T)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
}

// self.<wrapper>(args...): logical_and, if_then, logical_or, m_* on the back end.
template <typename... T>
py::object wrap(py::handle self, py::handle wrapper, T &&...args) {
    return call_method(self, wrapper, std::forward<T>(args)...);
}

// model.<op>(args...) on the docplex model of the moment.
template <typename... T>
py::object on_model(py::handle self, py::handle op, T &&...args) {
    return call_method(model_of(self), op, std::forward<T>(args)...);
}

// super().<name> of the interface's default body.
inline py::object base_op(tk::Args &a, py::handle name) { return tk::super_attr(a.owner(), a[0], name); }

// quor's own call of the table operation `name` of self, its values read (OwnCall: the callee reads none): `fn`
// (self's method or the interface's default body) given args[0..n), the last len(kwnames) of them by keyword.
py::object own_call(py::handle self, py::handle name, py::handle fn, PyObject *const *args, size_t n,
                    py::handle kwnames = py::handle());
// The same for self's method `name`, or the interface's default body where `base`.
py::object own_call(tk::Args &a, py::handle name, bool base, std::initializer_list<py::handle> args,
                    py::handle kwnames = py::handle());

// self.addConstr(expr, name=name), a row of quor's own (OwnRow)
void add_row(tk::Args &a, py::handle expr, py::handle name);

// Appends the record [expr] to the back end's list and returns the handle
// CplexCpConstraint(records, len(records) - 1, name).
py::object add_record(tk::Args &a, py::handle expr, py::handle name);

// _flatten_to_expression_list(x)
py::object flatten(tk::Args &a, py::handle x);

inline py::object member(tk::Args &a, py::handle enum_name, py::handle name) {
    return tk::get_attr(a.global(enum_name), name);
}

inline bool equals(py::handle a, py::handle b) { return tk::op::test(a, b, Py_EQ); }

// self.INFINITY (the interface property)
inline py::object infinity_of(py::handle self) { return tk::get_attr(self, QUOR_STR("INFINITY")); }

// NotImplementedError naming the operation the back end does not offer.
py::object refused(tk::Args &a);

// ValueError naming the variable when `expr` (a docplex expression, or a list
// or tuple of them) holds a variable that is not self's own: one of another
// CpModel, or a copy of one (copy, deepcopy, pickle), which docplex would take
// as a new variable. With `numbers`, a NaN among its numbers too (docplex takes
// it silently), and a number its arithmetic cannot take (an array, an infinite
// or overlong coefficient).
void check_own(py::handle self, py::handle expr, std::string_view operation, bool numbers = false);
// What an argument is to docplex.cp (backend::OperandReader).
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary);
// Whether var is a BINARY variable that self's addVar made, read from its own
// fields without a call: a CPlexCpoVar of self's with the domain (0, 1) that
// addVar gives a binary over [0, 1]. A copy of one passes: check_own refuses it.
bool own_binary(PyObject *self, PyObject *var);
// A dropped CpModel's back end that never solved lets go of its model and rows.
void let_go(PyObject *self);

// Set when the module is made (find_types): CplexCpSolver and docplex's CpoExpr.
extern PyTypeObject *solver_type, *expr_type;
// The CplexCpSolvers alive (a WeakSet), for the intervals each made, and their count.
extern PyObject *live_solvers;
extern backend::LiveCount live_count;
void find_types(tk::Module &m);
// A variable made by copy, deepcopy or pickle (marked by its __setstate__).
bool rebuilt(py::handle var);
// The first variable or interval under `root` (a docplex expression, or a list or tuple of them) that is not self's
// own, or null. With `numbers`, every number met is read too, naming `operation`: a NaN (a constant, a coefficient,
// a row side) refused, the operands of docplex's arithmetic as check_operand takes them.
PyObject *stranger(PyObject *self, PyObject *root, bool &copy, std::string_view operation = {}, bool numbers = false);
[[noreturn]] void refuse_stranger(PyObject *var, bool copy, std::string_view operation);
// An attribute, None when missing; called when callable.
py::object bound_of(py::handle o, py::handle name);
struct Bounds { double lo, hi; };
Bounds bounds_of(py::handle root);

// ---- rows ---------------------------------------------------------------------

// A comparison of docplex.cp (<=, >= or ==) as quor reads a row: its operands
// as written, the number on its right (0 when the right is an expression) and
// the constant of the expression it bounds (left, or left - right), both read
// at the door.
struct Row {
    py::object left, right;
    bool number_side = false;  // the right is a number: the side
    py::object side_object;    // that number as docplex holds it (else the int 0)
    backend::Num side, constant;
    double sense = 0.0;  // 1 for <=, -1 for >=, 0 for ==
    bool constants = true;  // a number split_terms may split off (as constant_num's `added` tells)
    // The expression bounded by the side: left, or left - right.
    py::object expr() const;
    // expr() without its constants (split_terms): null when it holds none.
    py::object split_terms() const;
};
// Reads `constr` into `row`, its constants gathered (inf - inf refused naming
// `operation`); false for another function of docplex (!=, <, >, alldiff, ...),
// with `why` saying so when given. An object that is no docplex function raises
// AttributeError ("operation").
bool read_row(py::handle constr, Row &row, std::string_view operation, std::string *why = nullptr);
// Whether `o` is a function call of docplex.cp, which read_row may read.
bool is_cpo_call(py::handle o);
// Whether `o` is an expression of docplex.cp (a variable, a constant, a call).
bool is_cpo_expr(py::handle o);
// A docplex.cp expression without its constants (as constant_num reads
// them) where a number other than 0 is split off, on either side of a
// difference too (x + T - (y + T)); null otherwise, and where no split is made
// (a product of two expressions, a sum over an array, no variable left). A row with constants
// reaches docplex as these terms against the side the constants were gathered
// on, so the engine sees no large number even where the constants cancel.
py::object split_terms(py::handle expr);
// Whether `constr` is a comparison whose numbers all lie well inside INFINITY (told without a call): the judge
// takes it as written. With `self`, its variables are all self's own too (check_own finds nothing).
bool plain_row(py::handle constr, PyObject *self = nullptr);
// The row of `constr` that docplex gets once its sides are judged
// (backend::judge_side): with a constant, its terms against the side the
// constants were gathered on (as written where no terms split off); null
// when the row holds whatever the variables are, `never` set when it never
// holds. A row of its own (`own_row`) that never holds keeps a finite side as
// its row (infeasible); otherwise no row.
py::object judged_row(py::handle constr, const Row &row, std::string_view operation, bool own_row, bool &never);
// A number as docplex takes it: an exact one as an int when whole, else a float.
py::object package_number(const backend::Num &n);
// A whole number of any type as the int CP Optimizer holds (within +-(2**53 - 1)), read at the door:
// ValueError naming `operation` and `what` for a fraction (unless not `whole`: its float), an infinity or
// one beyond; anything that is no number as it is.
py::object cpo_int(py::handle v, const char *operation, const char *what, bool whole = true);
// docplex.cp's true() and false(): the constraint that always holds and the one that never does.
py::object always(bool holds);
// The constant of a docplex.cp expression at the door (NaN refused); `added` set where split_terms may split one off.
backend::Num constant_num(py::handle e, std::string_view operation, std::string_view what, bool *added = nullptr);

// OnlyEnforceIf's literals (self the handle's back end) before any is attached: a binary variable of self's (within
// [0, 1], else check_binary's RuntimeError), a docplex expression of its variables or a bool; another model's
// variable is a ValueError naming it, anything else a TypeError.
void check_literals(tk::Args &a, py::handle self, py::handle boolvars);

// Bodies, each given the arguments bound by its declared signature, self first.
// cplexcpsolver_constraints.cpp, linear and general constraints:
// The interface's own body of the call (named as the function), given the same arguments: and, or, xor, PWL, SOS.
py::object interface_default(tk::Args &a);
py::object add_gen_constr_indicator(tk::Args &a);
py::object add_indicator(tk::Args &a);
py::object add_gen_constr_abs(tk::Args &a);
py::object add_gen_constr_multiply(tk::Args &a);
py::object add_range(tk::Args &a);
py::object calc_lbub_and_expr(tk::Args &a);
py::object add_constr_or(tk::Args &a);
py::object add_no_overlap(tk::Args &a);
// cplexcpsolver_constraints.cpp, constraint-programming builders:
py::object add_cp_element(tk::Args &a);
py::object add_cp_allowed(tk::Args &a);
py::object add_cp_forbidden(tk::Args &a);
py::object add_cp_inverse(tk::Args &a);
py::object add_cp_implication(tk::Args &a);
py::object add_cp_bool_true_or(tk::Args &a);
py::object add_cp_bool_true_and(tk::Args &a);
py::object add_cp_max(tk::Args &a);
py::object add_cp_min(tk::Args &a);
py::object add_cp_division(tk::Args &a);
py::object add_cp_modulo(tk::Args &a);
py::object add_cp_multiplication(tk::Args &a);
py::object add_cp_all_different(tk::Args &a);
py::object add_cp_constr(tk::Args &a);
py::object add_cp_no_overlap(tk::Args &a);
py::object add_cp_expr_in_domain(tk::Args &a);
// cplexcpsolver_vars.cpp, variables and intervals:
py::object add_var(tk::Args &a);
py::object add_vars(tk::Args &a);
py::object num_vars(tk::Args &a);
py::object get_var_type(tk::Args &a);
py::object new_interval_var(tk::Args &a);
// cplexcpsolver_operands.cpp, the bounds big-M formulations ask for:
py::object expr_bounds(tk::Args &a);

}  // namespace quor::cplexcpsolver
