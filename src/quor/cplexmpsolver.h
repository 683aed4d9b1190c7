// quor.cplexmpsolver is made in two files: cplexmpsolver.cpp (the module, the
// solver, variables, rows, objectives, solving and files) and
// cplexmpsolver_genconstr.cpp (the general constraints).
#pragma once

#include "backend_common.h"

namespace quor::cplexmpsolver {

namespace op = tk::op;
using backend::call;
using backend::call_kw;

extern PyObject *docplex_var;  // docplex's Var

py::object attr(py::handle o, py::handle name);
// The back end's docplex model.
py::object model_of(py::handle self);
bool equals(py::handle x, py::handle y);
// self.addVar(vtype=Vtype.BINARY) and a row of quor's own through self.addConstr, as quor's own calls.
py::object add_binary(py::handle self);
py::object own_row(py::handle self, py::handle row, py::handle name);
// A bound or row side as docplex takes it.
py::object side(py::handle v, double sign, const char *operation);
[[noreturn]] void refuse_ambiguous_open(const char *operation);

// A linear row as quor reads it from docplex: left (sense) right, its numbers
// read at the door. Every form (a row, addConstrs, addRange, addIndicator, the
// rows of addConstrOr) reads its row here and the judge decides its sides.
struct Row {
    py::object left, right;  // right null for a range's expression
    bool right_terms = false;
    double sense = 0.0;     // 1 for <=, -1 for >=, 0 for ==
    backend::Num side;      // the number on the right (0 when it has terms)
    backend::Num constant;  // left's constant less right's
    bool plain = false;     // numbers of Python's own, well inside INFINITY: the row goes as written
    bool ambiguous = false; // an infinite constant that may be inf - inf
};

// Reads left (sense) right; a LinearConstraint (need_sense: its sense read even where it is plain).
bool read_sides(py::handle left, py::handle right, double sense, Row &r, const char *operation);
bool read_row(py::handle row, Row &r, const char *operation, bool need_sense = true);
// The row's terms as a new docplex expression; a judged side as docplex takes it.
py::object terms_of(const Row &r, const char *operation);
py::object judged_value(const backend::Judged &j);
// A linear row of the caller's as CPLEX takes it (`judged` its judged side, when given).
py::handle checked_row(py::handle row, const char *operation, backend::Judged *judged = nullptr);

// The general constraints (cplexmpsolver_genconstr.cpp), each taking its operation's arguments.
py::object interface_body(tk::Args &a, py::handle operation, std::initializer_list<py::handle> args);
tk::Body logical(const char *method);
py::object add_gen_constr_indicator(tk::Args &a);
py::object add_indicator(tk::Args &a);
py::object add_gen_constr_abs(tk::Args &a);
py::object add_gen_constr_multiply(tk::Args &a);
py::object extreme(tk::Args &a, py::handle operation);
py::object add_range(tk::Args &a);
py::object add_constr_or(tk::Args &a);
py::object add_no_overlap(tk::Args &a);
py::object add_sos(tk::Args &a);

}  // namespace quor::cplexmpsolver
