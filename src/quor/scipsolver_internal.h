// quor.scipsolver is made in several files joined here: scipsolver.cpp (the
// module, the declarations of ScipSolver and _Constr, and the model calls:
// construction, variables and rows, objectives, solving, files, general
// constraints), scipsolver_mine.cpp (the variables of a model, told by their
// objects, the checks of what reaches SCIP, and the constants and bounds of
// its expressions) and scipsolver_values.cpp (the solved model: values and
// duals).
#pragma once

#include "backend_common.h"
#include "bigm.h"
#include "scipsolver.h"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace quor::scip {

// An attribute of one of pyscipopt's types, read through its getter from an
// instance of exactly that type when it is a getset, else by name; a method
// (`call`) is called, found once on the class for exactly that type.
struct Field {
    PyTypeObject *type = nullptr;
    PyObject *name = nullptr, *method = nullptr;
    PyGetSetDef *def = nullptr;
    bool call = false;
    template <typename... A>
    py::object operator()(py::handle o, A... args) const {
        PyObject *argv[] = {o.ptr(), py::handle(args).ptr()...};
        const bool exact = Py_IS_TYPE(argv[0], type);
        if (def && exact) return tk::steal(def->get(argv[0], def->closure));
        if (call) return tk::steal(method && exact ? PyObject_Vectorcall(method, argv, 1 + sizeof...(A), nullptr)
                                                   : PyObject_VectorcallMethod(name, argv, 1 + sizeof...(A), nullptr));
        return tk::get_attr(o, name);
    }
};

// Fixed when the module is initialised, kept for the life of the process.
struct Consts {
    PyObject *vt_binary, *vt_integer, *vt_continuous;
    PyObject *obj_minimize, *cmp_eq, *cmp_ge, *cmp_le;
    PyObject *optimal, *infeasible, *unbounded, *feasible, *error;
    PyObject *expr_type, *exprlike_type, *constr_type, *problem_stage, *exprcons_type, *variable_type;
    Field vartuple, lhs, rhs, expr, terms;  // Term.vartuple, ExprCons._lhs, _rhs, expr, Expr.terms
    Field vtype, lb, ub, add_indicator;     // Variable.vtype(), getLbOriginal(), getUbOriginal(); Model.addConsIndicator()
    PyObject *add_var_function, *get_combinations, *tupledict_class;
    PyObject *constr_init, *globals;  // _Constr.__init__ as made; the module's namespace
};
inline Consts k{};

inline py::object attr(py::handle o, py::handle name) { return tk::get_attr(o, name); }

inline py::object model_of(py::handle self) { return tk::Fields(self).get(QUOR_STR("_ScipSolver__model")); }

inline bool equals(py::handle x, py::handle y) {
    int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object item(py::handle seq, Py_ssize_t i) { return tk::steal(PySequence_GetItem(seq.ptr(), i)); }

inline double to_double(py::handle v) { return bigm::as_double(v); }

inline bool is_scip_expr(py::handle o) { return PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject *>(k.exprlike_type)); }

// f(term, coeff) for each term of a pyscipopt expression's table (Expr.terms), until f returns false: whether
// every term was read (false where e holds no table).
template <class F>
bool each_term(py::handle e, F f) {
    py::object terms = k.terms(e);
    if (!PyDict_Check(terms.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *term = nullptr, *coeff = nullptr;
    while (PyDict_Next(terms.ptr(), &pos, &term, &coeff)) {
        if constexpr (std::is_void_v<std::invoke_result_t<F, PyObject *, PyObject *>>) f(term, coeff);
        else if (!f(term, coeff)) return false;
    }
    return true;
}

// ---- the variables of a model, told by their objects ----------------------------------

// pyscipopt hands out one Variable object per variable of a model, kept by the
// model: the back end keeps the objects of its model's variables, so that a
// variable of a model made with pyscipopt itself, which SCIP would take into
// this one (and fail on at the next solve), is told from them at the cost of
// a lookup.
class Mine : public backend::IdentitySet {
public:
    // Once clear, close or read replaced the back end's model, or once the
    // back end, taking variables, rows or values, found another of quor's SCIP
    // models alive: a variable of another model may reach the model, and the
    // variables of what is given are checked before anything else about it
    // (a SCIPVar by its variable, not by its model).
    bool strict = false;
    // Between optimize and the next change of the model.
    bool solved = false;
};

inline constexpr const char *MINE_CAPSULE = "quor.scipsolver.mine";

py::object new_mine();

// The back end's model and Mine, read at one look.
struct Held {
    py::object model;
    Mine *mine;
};
inline PyTypeObject *solver_type = nullptr;  // ScipSolver
inline Held held(py::handle self) {
    void *mine = PyCapsule_GetPointer(tk::own_field(self, solver_type, QUOR_STR("_ScipSolver__mine")).ptr(), MINE_CAPSULE);
    if (!mine) throw py::error_already_set();
    return {tk::own_field(self, solver_type, QUOR_STR("_ScipSolver__model")), static_cast<Mine *>(mine)};
}
inline Mine *mine_of(py::handle self) { return held(self).mine; }

// The SCIP models quor made that are alive now (a variable keeps its model
// alive). While there is more than one, a variable of another model may
// reach a model, and each model checks the variables it is given.
inline backend::LiveCount live_models;

// Mine::strict, set while more than one of quor's SCIP models is alive.
inline bool strict(Mine *mine) {
    if (live_models.count() > 1) mine->strict = true;
    return mine->strict;
}

// Refuses the variables of a model about to be replaced by clear() or close()
// (`how`), or read(), by that name while it lives.
void retire_model(py::handle self, const char *how);
// A variable (a SCIPVar or pyscipopt's own) or the variables of an
// expression, among the variables the back end keeps (see strict); with
// `numbers`, then no NaN among the expression's numbers. `h`, when given,
// holds self's model and Mine.
void check_known(py::handle self, bool strict, py::handle e, std::string_view operation, const Held *h = nullptr,
                 bool numbers = false);

// Whether `row` is a linear row (pyscipopt's ExprCons), whose variables are
// checked; other rows pass as given.
inline bool is_row(py::handle row) { return Py_IS_TYPE(row.ptr(), reinterpret_cast<PyTypeObject *>(k.exprcons_type)); }

// The variables of a linear row, checked as check_known checks them once strict.
void check_row_vars(py::handle self, py::handle row, std::string_view operation);
// A linear row as SCIP takes it: no NaN, only this model's variables (once strict, refused before anything
// else), an open side SCIP's infinity. Other rows pass as given.
py::object checked_row(py::handle self, const Held &h, py::handle row, const char *operation);
// The objective about to be handed to SCIP: no NaN, no variable of another model.
void check_objective(py::handle self, py::handle model, py::handle objective, const char *operation);

// The back end's backend::OperandReader.
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary);
// Registers the reader of a pyscipopt expression's constant, the coefficient
// of its empty term `term()`, with the back ends' shared readers (once).
void read_constants(py::handle term);
// `e` without its constant: a copy of a pyscipopt expression's other terms, an
// empty expression for a number; null for anything else.
py::object without_constant(py::handle e);
// _expr_bounds(self, expr): (lo, hi) of a number, SCIPVar or linear Expr over
// the variables' bounds.
py::object expr_bounds(tk::Args &a);

// Before a change after a solve: back to SCIP's problem stage, the solution
// kept first unless `keep` is false.
void prepare_change(py::handle self, py::handle model, bool keep = true);
inline void prepare_change(py::handle self, const Held &h) {
    if (h.mine->solved) prepare_change(self, h.model);
}

// The Vtype of pyscipopt's type name (Variable.vtype()): BINARY and INTEGER
// as named, any other CONTINUOUS.
inline PyObject *vtype_of(py::handle letter) {
    if (equals(letter, QUOR_STR("BINARY")) || equals(letter, QUOR_STR("B"))) return k.vt_binary;
    if (equals(letter, QUOR_STR("INTEGER")) || equals(letter, QUOR_STR("I"))) return k.vt_integer;
    return k.vt_continuous;
}

// The duals of a solved model's rows of one variable (see scipsolver_values.cpp).
extern ByModel one_variable_duals;

py::object value_expression(tk::Args &a);
py::object obj_val(tk::Args &a);
// _Constr.Pi
py::object pi(tk::Args &a);

}  // namespace quor::scip
