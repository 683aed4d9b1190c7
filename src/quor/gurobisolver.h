// quor.gurobisolver: gurobisolver.cpp (the module, the back end's operations),
// gurobisolver_genconstr.cpp (its general constraints) and
// gurobisolver_operands.cpp (gurobipy's objects read at the door).
#pragma once

#include "backend_common.h"

#include <string>
#include <utility>

namespace quor::gurobi {

// gurobipy's constants, read when the module loads.
struct Consts {
    PyObject *grb_binary, *grb_integer, *grb_continuous, *sos1, *sos2;
    PyObject *grb_le, *grb_ge, *grb_eq, *grb_maximize, *grb_minimize;
    PyObject *vt_binary, *vt_integer, *vt_continuous;
    PyObject *cmp_le, *cmp_ge, *cmp_eq, *obj_max, *sos_types;
    PyObject *var_type, *linexpr_type, *tempconstr_type;
    double infinity;  // GRB.INFINITY
    PyObject *status_table, *status_error, *time_limit, *interrupted, *optimal, *feasible, *no_solution;
    PyObject *genexpr_key;  // gurobipy's key of a generator expression's item, None when absent
    PyObject *replay;       // (keys, rows) -> generator expression over keys yielding rows
};
extern Consts k;

inline bool is_type(py::handle o, PyObject *type) { return Py_IS_TYPE(o.ptr(), reinterpret_cast<PyTypeObject *>(type)); }

// The gurobipy Model of a GurobiSolver.
inline py::object model_of(py::handle self) { return tk::get_attr(self, QUOR_STR("_GurobiSolver__model")); }

// The coefficients and variables of a LinExpr, two lists of the same length;
// with `constant`, a float constant read with them.
std::pair<py::object, py::object> linexpr_terms(py::handle e, py::object *constant = nullptr);
// NaN or an infinity among a LinExpr's coefficients (a list, or null for none) refused.
void check_coefficients(py::handle coeffs, std::string_view operation, const char *what);

// A variable's name for a message: as gurobipy knows it (after update_to_name), else its repr.
std::string var_label(py::handle var);
// Updates the model of `var` where that takes nothing from it (gurobisolver.cpp); false where it does not.
bool update_to_name(py::handle var);
// ValueError naming `operation` for a variable (a Var or a list of them) of another
// model, RuntimeError for one removed from its model or of a closed model.
void check_own(py::handle self, py::handle vars, std::string_view operation);

// gurobipy answers a new variable's type and bounds only after the model's next
// update, which costs the size of the model: the back end keeps what addVar (a
// Var, its name) and addVars (a tupledict) gave them until then (forget_made).
void made(py::handle self, py::handle vars, py::handle vtype, py::handle lb, py::handle ub, py::handle name);
void forget_made(py::handle self);
// self's gurobipy Model, updated: what was added since the last update is listed only then.
py::object updated(py::handle self);
// A variable's type ('B', 'I', 'C', ...) and bounds as gurobipy answers them.
struct Facts {
    char vtype = 'C';
    double lb = 0.0, ub = 0.0;
};
Facts facts_of(py::handle self, py::handle var);

// What an argument is to gurobipy (backend::OperandReader).
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary);
// RuntimeError "<name> is not a binary variable." unless var's bounds (its own record's for one made since the
// last update) are exactly 0 and 1.
void bounds_binary(py::handle self, py::handle var);

// ---- shared by the operations of gurobisolver.cpp and gurobisolver_genconstr.cpp ------------

// self.<op>(*args), or with `body` body(self, *args) (IModel's default one), the last len(kwnames) by
// keyword: quor's own call of a table operation, handed values already read, so the callee reads nothing.
py::object own_call(py::handle self, py::handle op, std::initializer_list<py::handle> args,
                    py::handle kwnames = py::handle(), py::handle body = py::handle());
// IModel.<op>(self, *args) as quor's own call; the result is dropped.
py::object forward_base(tk::Args &a, py::handle op, py::handle kwnames, std::initializer_list<py::handle> args);
// self.addConstr(row, name=name) for a row of quor's own, over values already read.
void own_row(py::handle self, py::handle row, py::handle name);

bool is_expression(py::handle o);

// A linear row as quor reads it from gurobipy: lhs (sense) rhs, its numbers
// read at the door. Every form (a row, addConstrs, addRange, both indicators,
// the rows of addConstrOr) reads its row here and the judge decides its sides.
struct Row {
    py::object lhs, rhs;  // as written; rhs an expression or a number
    bool right_terms = false;
    double sense = 0.0;        // 1 for <=, -1 for >=, 0 for ==
    backend::Num side;         // the number on the right (0 when rhs has terms)
    backend::Num constant;     // lhs's constant less rhs's
    bool plain = false;        // numbers well inside INFINITY: the row goes as written
    py::object coeffs[2], vars[2];  // lhs's and rhs's terms where read with their constants
};

// Reads lhs (sense) rhs; false when lhs is no gurobipy expression or rhs is
// neither an expression nor a number (the row is gurobipy's to read; an
// array on the right refused). With `keep_coeffs` (a row no reader read),
// r.coeffs and r.vars keep the terms of each side.
bool read_row(py::handle lhs, py::handle rhs, double sense, Row &r, const char *operation, bool keep_coeffs = false);
// The same for a TempConstr; false for any other row (quadratic, general).
// Without `need_sense` a plain row's sense is left unread.
bool read_temp_constr(py::handle row, Row &r, const char *operation, bool need_sense = true, bool keep_coeffs = false);
// The row's terms: lhs - rhs without their constants.
py::object terms_of(const Row &r);
py::object row_of(py::handle terms, double sense, py::handle value);

// gurobisolver_genconstr.cpp: the general constraints.
tk::Body logical(bool is_and);
py::object add_gen_constr_xor(tk::Args &a);
py::object add_gen_constr_indicator(tk::Args &a);
py::object add_indicator(tk::Args &a);
py::object add_gen_constr_abs(tk::Args &a);
py::object add_gen_constr_multiply(tk::Args &a);
py::object add_constr_or(tk::Args &a);
py::object add_no_overlap(tk::Args &a);

}  // namespace quor::gurobi
