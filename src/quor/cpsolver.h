// quor.cpsolver is made in several files joined here: cpsolver.cpp (the
// module, the declaration of CpModelSolver and the model core: variables,
// objectives, parameters, solving, values, scale helpers) and the files of
// its constraint bodies.
#pragma once

#include "backend_common.h"
#include "toolkit/module.h"

#include <initializer_list>
#include <utility>

namespace quor::cpsolver {

// A private field of CpModelSolver, under its mangled name.
#define CPS_FIELD(n) QUOR_STR("_CpModelSolver__" n)

inline py::object field(py::handle self, py::handle name) { return tk::Fields(self).get(name); }
inline py::object cp_model_of(py::handle self) { return field(self, CPS_FIELD("model")); }
inline py::object solver_of(py::handle self) { return field(self, CPS_FIELD("solver")); }
inline py::object method(py::handle o, py::handle name) { return tk::get_attr(o, name); }
inline Py_ssize_t length(py::handle o) {
    const Py_ssize_t n = PyObject_Size(o.ptr());
    return n < 0 ? throw py::error_already_set() : n;
}

// Adds 1 to a counter field.
inline void count(py::handle self, py::handle counter) { tk::Fields(self).increment(counter); }
inline void count_constraint(py::handle self) { count(self, CPS_FIELD("num_constr")); }

inline bool scale_enabled(py::handle self) { return tk::truth(tk::get_attr(self, QUOR_STR("_enable_scale"))); }

// o.<name>(args...) through vectorcall.
template <typename... T>
py::object call_method(py::handle o, py::handle name, T &&...args) {
    PyObject *argv[] = {o.ptr(), py::handle(args).ptr()...};
    return tk::steal(PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(T)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
}

// self.<op>(*args), the last len(kwnames) of them by keyword, as quor's own call (OwnCall): its values are read, and
// it reads nothing. With `owner`, the interface's default body of op (super(owner, self).<op>).
py::object own_call(py::handle self, const char *op, std::initializer_list<py::handle> args, py::handle kwnames = {},
                    py::handle owner = {});

// True when constraint.with_name(name) can be left out: an empty name on CP-SAT's own constraint class, whose
// with_name is still its own, given to a constraint that CP-SAT has just made, and so has no name yet.
bool unnamed_is_kept(py::handle constraint, py::handle name);

// constraint.with_name(name) on a constraint that CP-SAT has just made.
inline py::object named(py::handle constraint, py::handle name) {
    if (unnamed_is_kept(constraint, name)) return tk::borrow(constraint.ptr());
    return call_method(constraint, QUOR_STR("with_name"), name);
}

// model.<op>(args...) on the CP-SAT model.
template <typename... T>
py::object on_model(py::handle self, py::handle op, T &&...args) {
    return call_method(cp_model_of(self), op, std::forward<T>(args)...);
}

// int or float, bool included.
inline bool is_number(py::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

inline bool exact_type(py::handle o, py::handle cls) {
    return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())) == cls.ptr();
}

inline bool equals(py::handle a, py::handle b) { return tk::op::test(a, b, Py_EQ); }

inline py::object member(tk::Args &a, py::handle enum_name, py::handle name) {
    return tk::get_attr(a.global(enum_name), name);
}

using backend::VtypeMembers;

// CpModelSolver.addVar and the module namespace it runs in: the facade calls
// the body directly when the back end's addVar is this function (null until
// quor.cpsolver is loaded).
extern PyObject *add_var_function;
extern PyObject *module_globals;
py::object add_var_body(py::handle globals, py::handle self, py::handle lb, py::handle ub, py::handle vtype,
                        py::handle name, py::handle scale_factor);

// fractions.Fraction
inline py::object fraction_type() { return tk::get_attr(tk::import("fractions"), QUOR_STR("Fraction")); }

// The scale factor an operand has of its own: a CpVar's factor (1 when
// false), a CpVarAffine's get_scale_factor(); null for anything else.
py::object own_factor(tk::Args &a, py::handle item);

// n * factor as the exact int CP-SAT takes (n an int, an __index__ integer, a bool or
// a finite real, read by its decimal text as rows read numbers); ValueError
// naming `where` when it is not whole, TypeError when n is not a number.
py::object scaled_whole(py::handle n, py::handle factor, const char *where);
// An operand CP-SAT takes: an int within its integers (+-(2**62 - 1)) or an expression as it is, a whole number of any
// type as its int (a float cut toward 0 with `cut`); TypeError or ValueError naming `operation` and `what` for anything
// else (cpsolver_constraints.cpp).
py::object sat_operand(py::handle v, const char *operation, const char *what, bool cut);
// The items of a list (or tuple) as read, each as sat_operand gives it (no float cut): the list itself when none
// changes, else a new one.
py::object sat_operands(py::handle items, const char *operation, const char *what);
// A scaling model's operand in its own units, for an operation that takes
// values in them (a range, a domain): a CpVarAffine (of scale factor 1 but
// with `widen`, else a TypeError: its unscaled form has fractional coefficients) as CP-SAT's expression with int
// coefficients (20 * x of factor 10 is 2 * x there, not 2.0 * x), anything
// else unchanged. `factor` is what the values are to be multiplied by: a
// scaled CpVar's factor, a CpVarAffine's (1 but with `widen`), else null.
py::object unit_expression(tk::Args &a, py::handle item, const char *where, py::object &factor, bool widen = false);
// What CP-SAT's builders take in a scaling model: a CpVar as CP-SAT's own
// 1 * v (their arithmetic on it is then CP-SAT's, not the scaled operators),
// a CpVarAffine converted without scaling, anything else unchanged.
py::object plain_expression(tk::Args &a, py::handle item);
// A CpVar's scale factor when its model scales and the factor is true, else null.
py::object var_factor(tk::Args &a, py::handle item);
// Notes a variable of self given a factor other than 1 on a scaling model (has_scaled), by its proto index.
void note_scaled(py::handle self, py::handle var, py::handle factor);
bool has_scaled(py::handle self);
// Whether `item` is a variable noted so, a copy or a negation of one: no 0-1 variable whatever its domain reads
// (CP-SAT would take its scaled value as the literal).
bool scaled_literal(py::handle self, py::handle item);
// RuntimeError "<name> is not a binary variable." for `o` a scaled_literal.
void refuse_scaled_literals(py::handle self, py::handle o);

// ValueError "<operation>: variable 'x' belongs to another CpModel" when `o` holds a variable, literal or interval of
// another model, which CP-SAT would read as this model's of the same index (cpsolver_owner.cpp). `o` is walked as
// written: lists and tuples, numpy arrays of objects, quor's scaled expressions, CP-SAT's expressions, negated
// literals, bounded expressions and intervals; anything else is left to CP-SAT.
void check_own(py::handle self, py::handle o, const char *operation);
// The same, whatever other models are alive, for what `o` is or lists that
// are CP-SAT's own variables (no CpVar), negated literals or intervals: each names its model's proto (a dropped
// model's too).
void check_own_loose(py::handle self, py::handle o, const char *operation);
// Whether `o` is one of CP-SAT's objects (expressions, literals, intervals)
// or quor's scaled expression, which an operation takes as it is.
bool is_cp_sat_object(PyObject *o);
// Whether `o` is CP-SAT's negated literal (b.Not()), which only a Boolean
// variable has.
bool is_negated_literal(PyObject *o);
// Whether `o` is a CP-SAT integer variable (a CpVar, or CP-SAT's own IntVar
// such as b.Not().Not(), a copy of a CpVar or an interval's presence).
bool is_sat_int_var(PyObject *o);
// The back end's OperandReader (backend::set_back_end): variables (a CpVar, CP-SAT's IntVar), expressions
// (CP-SAT's and quor's scaled CpVarAffine), rows (a bounded expression; a bool where a constraint is read), intervals
// and negated literals, each of another model or a dropped one refused as check_own and check_own_loose refuse it.
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary);
// The CP-SAT models of quor's CpModels alive now: while there is one, no
// variable of another CpModel can reach it, and nothing is walked.
extern backend::LiveCount cp_models;
inline bool others_alive() { return QUOR_UNLIKELY(cp_models.count() > 1); }

// A new variable of self, an instance of `cls` (CpVar) named `name`, whose domain maker(x, y) makes (maker(x) with y
// null), counted and kept by its model (cpsolver.cpp).
py::object make_var(py::handle self, py::handle cls, py::handle maker, py::handle x, py::handle y, bool is_bool,
                    py::handle enable_scale, py::handle scale_factor, py::handle name);

// Whether `row` is CP-SAT's row for a variable of an unscaled model against an
// int well inside INFINITY, noted as its operator built it (variable_cp.cpp):
// such a row reads as written. Taking it forgets it.
bool take_plain_row(PyObject *row);

// Bodies, each given the arguments bound by its declared signature, self first.
// cpsolver_constraints.cpp:
py::object add_constr(tk::Args &a);
py::object add_constrs(tk::Args &a);
py::object add_gen_constr_logic(tk::Args &a, const char *op);
py::object add_gen_constr_pwl(tk::Args &a);
py::object calc_ava_m(tk::Args &a);
py::object add_gen_constr_indicator(tk::Args &a);
py::object add_indicator(tk::Args &a);
py::object add_gen_constr_abs(tk::Args &a);
py::object add_gen_constr_multiply(tk::Args &a);
py::object add_range(tk::Args &a);
py::object calc_lbub_and_expr(tk::Args &a);
py::object add_constr_or(tk::Args &a);
py::object add_no_overlap(tk::Args &a);
py::object new_interval_var(tk::Args &a);
py::object add_sos(tk::Args &a);
py::object expr_bounds(tk::Args &a);
// cpsolver_cp.cpp:
py::object for_scale_min_max(tk::Args &a);
py::object check_cpvar_scale_change(tk::Args &a);
py::object add_cp_min(tk::Args &a);
py::object add_cp_max(tk::Args &a);
py::object add_cp_division(tk::Args &a);
py::object add_cp_modulo(tk::Args &a);
py::object add_cp_multiplication(tk::Args &a);
py::object add_cp_allowed(tk::Args &a);
py::object add_cp_forbidden(tk::Args &a);
// CP-SAT's builder `op_name` of the n arguments after self, counted and named.
py::object build(tk::Args &a, py::handle op_name, size_t n);
py::object add_cp_map_domain(tk::Args &a);
py::object add_cp_exactly_num(tk::Args &a);
py::object add_cp_exactly_one(tk::Args &a);
py::object add_cp_all_different(tk::Args &a);
py::object add_cp_automaton(tk::Args &a);
py::object add_cp_inverse(tk::Args &a);
py::object add_cp_flow_balance(tk::Args &a);
py::object add_cp_constr(tk::Args &a);
py::object add_cp_expr_in_domain(tk::Args &a);
py::object add_cp_element(tk::Args &a);
py::object add_var_from_domain(tk::Args &a);
py::object add_vars_from_domain(tk::Args &a);
py::object add_cp_bool_assumptions(tk::Args &a);
py::object debug_hint(tk::Args &a);
py::object show_cp_assumption_result(tk::Args &a);
py::object set_cp_solution_callback(tk::Args &a);

}  // namespace quor::cpsolver
