// quor.cplexmpsolver: CplexMpSolver, the back end of Model over docplex.mp, and
// the dual value given to docplex's linear-constraint class.
#include "cplexmpsolver.h"
#include "toolkit/exit.h"
#include "interface_.h"
#include "variable_cplex.h"

#include <cmath>
#include <string_view>
#include <vector>

namespace quor::cplexmpsolver {

// Fixed when the module is initialised, kept for the life of the process.
PyObject *vtype_continuous = nullptr, *vtype_integer = nullptr, *vtype_binary = nullptr;
PyObject *obj_minimize = nullptr, *status_map = nullptr, *status_error = nullptr;
PyObject *docplex_var = nullptr, *not_equal_constraint = nullptr;
PyObject *linear_constraint = nullptr, *constant_expr = nullptr, *any_constraint = nullptr;
PyObject *linear_expr = nullptr, *monomial_expr = nullptr, *linear_operand = nullptr;
double docplex_infinity = 1e20;  // read from the first model made
Py_ssize_t var_model_offset = 0;   // docplex's Var keeps its model in this slot
PyObject *add_var_function = nullptr;  // CplexMpSolver.addVar
PyObject *get_combinations = nullptr, *name_str = nullptr, *tupledict_class = nullptr;
PyObject *solver_ref_class = nullptr;  // the weak reference of variables to their back end

py::object attr(py::handle o, py::handle name) { return tk::get_attr(o, name); }

py::object model_of(py::handle self) { return attr(self, QUOR_STR("_CplexMpSolver__model")); }

bool equals(py::handle x, py::handle y) { return op::test(x, y, Py_EQ); }

// self.addVar(vtype=Vtype.BINARY), quor's own call (backend::OwnCall): it reads nothing.
py::object add_binary(py::handle self) {
    backend::OwnCall own(self, "addVar");
    return call_kw(self, QUOR_STR("addVar"), {}, {vtype_binary}, QUOR_KWNAMES("vtype"));
}

// A row of quor's own through self.addConstr (backend::add_own_row), its name as read: quor's own call.
py::object own_row(py::handle self, py::handle row, py::handle name) {
    backend::OwnCall own(self, "addConstr");
    return backend::add_own_row(self, row, name);
}

namespace {

// A variable's `_solver`: the back end held weakly, since the back end holds
// the variable through its docplex model (docplex's Var reads it back as the
// back end). One per back end, kept in it.
py::object weak_self(py::handle self) {
    if (py::object ref = tk::optional_attr(self, QUOR_STR("_CplexMpSolver__ref"))) return ref;
    py::object ref = tk::borrow(solver_ref_class)(self);
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__ref"), ref);
    return ref;
}

void set_solver(py::handle var, py::handle ref) { tk::set_attr(var, QUOR_STR("_CplexMpSolver__solver"), ref); }

// Marks a docplex model whose back end was dropped (its variables may live on).
constexpr const char *DROPPED_ATTR = "_CplexMpSolver__dropped";

using variable_cplex::VALUES_ATTR;

// Notes in `model` what its last solve left (see VALUES_ATTR).
void note_values(py::handle model, py::handle state) { tk::set_attr(model, QUOR_STR(VALUES_ATTR), state); }

// What the last solve of `model` left (borrowed; null when nothing is noted).
PyObject *values_of(py::handle model) { return tk::dict_item(model.ptr(), QUOR_STR(VALUES_ATTR)); }

// After a solve of `model`: the number of its variables when it holds a solution.
void note_solution(py::handle model) {
    bool found = !attr(model, QUOR_STR("solution")).is_none();
    note_values(model, found ? attr(model, QUOR_STR("number_of_variables")) : py::object(py::bool_(false)));
}

py::object item(py::handle seq, Py_ssize_t i) { return tk::steal(PySequence_GetItem(seq.ptr(), i)); }

// docplex holds the stored objective only from optimize (or write) on.
// Setting it again after a solve would drop the solution, so write sets it
// only when a change made it stale.
void objective_changed(py::handle self) {
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__objective_sent"), py::bool_(false));
}

// The objective store of a new back end.
void reset_objectives(tk::Args &a, py::handle self) {
    py::object lists = a.global(QUOR_STR("defaultdict"))(tk::borrow(reinterpret_cast<PyObject *>(&PyList_Type)));
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__line_expr_object"), lists);
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__expr_simple_object"), py::none());
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__sense"), py::none());  // the sense of the last optimize
    objective_changed(self);
}

// Calls f(var, coefficient) for each term of a docplex expression.
template <class F>
void each_term(py::handle e, F &&f) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(e.ptr()));
    if (type == docplex_var) return f(e, py::int_(1));
    if (type == monomial_expr) return f(attr(e, QUOR_STR("_dvar")), attr(e, QUOR_STR("_coef")));
    py::object terms = type == linear_expr ? attr(e, QUOR_STR("_terms")) : py::object();
    if (terms && PyDict_Check(terms.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *var = nullptr, *coef = nullptr;
        while (PyDict_Next(terms.ptr(), &pos, &var, &coef)) f(var, coef);
        return;
    }
    if (type == constant_expr) return;
    for (py::handle term : call(e, QUOR_STR("iter_terms"))) {
        auto vc = tk::unpack(term, 2);
        f(vc[0], vc[1]);
    }
}

// ---- variables of this model only -----------------------------------------------------

// docplex takes a variable of another model (or of this model before clear()
// or read() replaced it, whose index a new variable now has) into rows,
// ranges, objectives and starts without a word: each one is refused by name.

// The variable's name for a message.
std::string var_label(py::handle var) {
    py::object name = attr(var, QUOR_STR("name"));
    return py::cast<std::string>(tk::repr(name.is_none() ? tk::str(var) : name));
}

[[noreturn]] void refuse_var(py::handle var, py::handle owner, std::string_view operation) {
    // clear(), read() and close() end the docplex model they drop
    PyObject *engine = PyObject_CallMethodNoArgs(owner.ptr(), QUOR_STR("get_engine").ptr());
    if (!engine) throw py::error_already_set();
    // a model whose back end was dropped has no engine either: its variables are another model's
    if (tk::steal(engine).is_none() && !tk::optional_attr(owner, py::str(DROPPED_ATTR)))
        tk::raise(PyExc_RuntimeError, std::string(operation) + ": variable " + var_label(var) +
                                          " was dropped by clear(), read() or close() of its model and cannot be used");
    tk::raise(PyExc_ValueError, std::string(operation) + ": variable " + var_label(var) + " belongs to another model");
}

void check_var(PyObject *model, PyObject *var, std::string_view operation) {
    if (var_model_offset && Py_TYPE(var) == reinterpret_cast<PyTypeObject *>(docplex_var) &&
        tk::slot_at(var, var_model_offset) == model) return;
    py::object owner = tk::steal(PyObject_GetAttr(var, QUOR_STR("_model").ptr()));
    if (owner.ptr() != model) refuse_var(var, owner, operation);
}

// Every variable of `o` (a variable, expression or constraint of docplex)
// must be one of `model`'s; numbers and other objects pass.
void check_own(PyObject *model, PyObject *o, std::string_view operation) {
    PyTypeObject *type = Py_TYPE(o);
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || o == Py_None || PyBool_Check(o) ||
        reinterpret_cast<PyObject *>(type) == constant_expr) return;
    if (type == reinterpret_cast<PyTypeObject *>(linear_expr) || type == reinterpret_cast<PyTypeObject *>(monomial_expr))
        return each_term(o, [&](py::handle var, py::handle) { check_var(model, var.ptr(), operation); });
    if (type == reinterpret_cast<PyTypeObject *>(linear_constraint)) {
        check_own(model, tk::steal(PyObject_GetAttr(o, QUOR_STR("_left_expr").ptr())).ptr(), operation);
        return check_own(model, tk::steal(PyObject_GetAttr(o, QUOR_STR("_right_expr").ptr())).ptr(), operation);
    }
    if (tk::check(PyObject_IsInstance(o, docplex_var))) return check_var(model, o, operation);
    PyObject *iter = PyObject_GetAttr(o, QUOR_STR("iter_variables").ptr());
    if (!iter) {
        if (!tk::clear_exception()) throw py::error_already_set();
        return;  // no docplex object
    }
    py::object vars = tk::steal(PyObject_CallNoArgs(tk::steal(iter).ptr()));
    for (py::handle v : vars) check_var(model, v.ptr(), operation);
}

void check_own(py::handle self, py::handle o, std::string_view operation) {
    check_own(model_of(self).ptr(), o.ptr(), operation);
}

// What an argument is to docplex (backend::OperandReader), its variables checked as this model's: every
// operation reads its arguments so before anything is built. Another docplex object (a quadratic one) is left
// to the operation; an object of no package is NotPackage.
backend::Operand read_operand(py::handle self, py::handle o, std::string_view operation, bool binary) {
    using backend::Operand;
    PyObject *p = o.ptr();
    Operand kind = PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(docplex_var))       ? Operand::Variable
                   : PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(any_constraint)) ? Operand::Row
                   : PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(linear_operand)) ? Operand::Expression
                   : tk::optional_attr(o, QUOR_STR("iter_variables"))                          ? Operand::PackageOther
                                                                                               : Operand::NotPackage;
    if (kind == Operand::NotPackage) return kind;
    check_own(self, o, operation);
    if (binary && kind == Operand::Variable && !equals(attr(o, QUOR_STR("cplex_typecode")), QUOR_STR("B")))
        backend::check_binary(self, o, operation);  // an integer variable within [0, 1] is binary too
    return kind;
}

// ---- linear constraints ----------------------------------------------------------

// The dual value; a constraint whose back end was dropped (its CPLEX engine
// ended with it) has none.
py::object pi(tk::Args &a) {
    if (py::object model = tk::optional_attr(a[0], QUOR_STR("model"))) {
        PyObject *state = values_of(model);
        if (state && PyUnicode_Check(state))
            tk::raise(PyExc_RuntimeError, "Pi: constraint " + var_label(a[0]) + " was dropped by " +
                                              variable_cplex::DROPPED_BY + " of its model and cannot be used");
        variable_cplex::check_values(state, "Pi", "dual value");
    }
    PyObject *value = PyObject_GetAttr(a[0].ptr(), QUOR_STR("dual_value").ptr());
    if (value) return tk::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set error;
    py::object model = tk::optional_attr(a[0], QUOR_STR("model"));
    if (!model || !tk::optional_attr(model, py::str(DROPPED_ATTR))) throw error;
    tk::raise(PyExc_RuntimeError,
              "Pi: constraint " + var_label(a[0]) + " belongs to a model that was dropped, and its dual values with it");
}

// ---- model, variables and rows -----------------------------------------------------

py::object init_(tk::Args &a) {
    py::handle self = a[0], name = a[1];
    call(a.global(QUOR_STR("IModel")), QUOR_STR("__init__"), {self, QUOR_STR("CPLEX"), name});
    py::object model = a.global(QUOR_STR("Model"))(attr(self, QUOR_STR("name")));
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__model"), model);
    note_values(model, py::none());
    backend::as_double(attr(model, QUOR_STR("infinity")), docplex_infinity);
    reset_objectives(a, self);
    return py::none();
}

// A dropped back end ends its docplex model's CPLEX engine: CPLEX keeps
// memory for a model that is collected without it. The rest of the model
// stays as it is, so that variables still held read their names, bounds and
// values of the last solve. (A model that close() ended stays as it was.)
py::object finalize(tk::Args &a) {
    PyObject *model = PyObject_GetAttr(a[0].ptr(), QUOR_STR("_CplexMpSolver__model").ptr());
    PyObject *engine = model ? PyObject_CallMethodNoArgs(model, QUOR_STR("get_engine").ptr()) : nullptr;
    PyObject *r = engine == Py_None ? Py_NewRef(Py_None) : nullptr;
    if (engine && engine != Py_None && PyObject_SetAttrString(model, DROPPED_ATTR, Py_True) == 0) {
        r = PyObject_CallMethodNoArgs(model, QUOR_STR("_terminate_engine").ptr());
        if (!r && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            r = PyObject_CallMethodNoArgs(model, QUOR_STR("end").ptr());
        }
    }
    Py_XDECREF(r);
    Py_XDECREF(engine);
    Py_XDECREF(model);
    if (!r) PyErr_Clear();
    return py::none();
}

py::object set_hint(tk::Args &a) {
    py::object model = model_of(a[0]);
    // every pair read at the door, values as docplex's floats, before the start is made
    auto [vars, values] = backend::hint_pairs(a[1]);
    py::object solution = call(model, QUOR_STR("new_solution"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vars.ptr()); ++i)
        call(solution, QUOR_STR("add_var_value"), {PyList_GET_ITEM(vars.ptr(), i), PyList_GET_ITEM(values.ptr(), i)});
    call(model, QUOR_STR("add_mip_start"), {solution});
    return py::none();
}

py::object solve_detail(py::handle self, py::handle name) {
    return attr(attr(model_of(self), QUOR_STR("solve_details")), name);
}

// Binary bounds as get_update_lub clamps them: ub to 1 or 0, then lb to 0 or 1.
void clamp_binary(py::handle var, py::handle lb, py::handle ub) {
    bool up = ub.is_none() || op::test(ub, py::int_(1), Py_GE);
    bool down = lb.is_none() || op::test(lb, py::int_(0), Py_LE);
    if (!down && !up) tk::raise(PyExc_Exception, "变量lb > ub");
    if (!up) tk::set_attr(var, QUOR_STR("ub"), py::int_(0));
    if (!down) tk::set_attr(var, QUOR_STR("lb"), py::int_(1));
}

// The constant of a docplex expression as docplex holds it (a variable's is
// 0): the slot of docplex's own classes read as it is, another operand's
// get_constant(); false for an object of another package. docplex holds an
// infinity added to an expression as its own infinity, which reads as an
// infinity here. It subtracts one without that check, so an infinite constant
// of an expression of several terms may be inf - inf (its infinity less inf
// is -inf): `ambiguous` tells so. `kept`: a float it holds beyond its
// infinity, which reads as an infinity here too. With `as_held` the number comes as docplex holds it.
bool docplex_constant(py::handle e, py::object &c, bool *ambiguous = nullptr, bool *kept = nullptr, bool as_held = false) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(e.ptr()));
    if (type == docplex_var || type == monomial_expr) {
        c = py::int_(0);
        return true;
    }
    if (type == linear_expr || type == constant_expr)
        c = attr(e, QUOR_STR("_constant"));
    else if (linear_operand && PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(linear_operand)))
        c = call(e, QUOR_STR("get_constant"));
    else
        return false;
    if (PyLong_CheckExact(c.ptr())) return true;
    double d = 0.0;
    if (!backend::as_double(c, d) || std::fabs(d) < docplex_infinity || as_held) return true;
    if (ambiguous && std::isinf(d) && type == linear_expr && PyObject_Size(attr(e, QUOR_STR("_terms")).ptr()) > 1)
        *ambiguous = true;
    if (kept && std::isfinite(d) && std::fabs(d) != docplex_infinity) *kept = true;
    c = py::float_(d > 0 ? HUGE_VAL : -HUGE_VAL);
    return true;
}
bool docplex_constant_object(py::handle e, py::object &c) { return docplex_constant(e, c); }

// The constant of one side of a row at the door into `n`, false for no docplex
// expression; `held` the object docplex holds, `ambiguous` and `kept` set as
// docplex_constant tells.
bool side_constant(py::handle e, backend::Num &n, const char *operation, py::object &held, bool &ambiguous, bool &kept) {
    if (!docplex_constant(e, held, &ambiguous, &kept)) return false;
    if (!backend::read_num(held, n, operation, "the constant of the row")) n = backend::num_of(0.0);
    return true;
}

bool plain_number(py::handle o) { return PyFloat_CheckExact(o.ptr()) || PyLong_CheckExact(o.ptr()); }

// Whether every coefficient of e goes to CPLEX as docplex holds it: a float
// (numpy's float64 too) inside docplex's infinity, an int (numpy's int64 too) below 2**53.
bool plain_terms(py::handle e) {
    bool plain = true;
    each_term(e, [&](py::handle, py::handle c) {
        PyObject *p = c.ptr();
        if (int overflow = 0; plain && PyFloat_Check(p)) plain = std::fabs(PyFloat_AS_DOUBLE(p)) < docplex_infinity;
        else if (plain && (PyLong_CheckExact(p) || std::string_view(Py_TYPE(p)->tp_name) == "numpy.int64"))
            plain = std::llabs(PyLong_AsLongLongAndOverflow(p, &overflow)) < (1LL << 53) && !overflow;
        else plain = false;
    });
    return plain;
}

double sense_of(py::handle row) {
    py::object sense = attr(attr(row, QUOR_STR("sense")), QUOR_STR("name"));
    return equals(sense, QUOR_STR("LE")) ? 1.0 : equals(sense, QUOR_STR("GE")) ? -1.0 : 0.0;
}

py::handle sense_name(double sense) {
    return sense > 0 ? QUOR_STR("LE") : sense < 0 ? QUOR_STR("GE") : QUOR_STR("EQ");
}

}  // namespace

// A bound or row side as docplex takes it: open (at or beyond INFINITY) docplex's infinity, a NaN refused.
py::object side(py::handle v, double sign, const char *operation) {
    return backend::package_side(v, sign, docplex_infinity, operation, sign < 0 ? "the lower bound" : "the upper bound");
}

// A row whose infinite constant may be inf - inf (see docplex_constant) and
// that this constant leaves open is refused: it would hold whatever its terms,
// where NaN is refused. One that it makes never hold stays infeasible.
void refuse_ambiguous_open(const char *operation) {
    tk::raise(PyExc_ValueError,
              std::string(operation) +
                  ": the constant of the row is an infinity that docplex may have made of inf - inf (it holds an "
                  "infinity added to an expression as 1e20, less inf is -inf); add -inf rather than subtract inf");
}

// Reads left (sense) right: right a docplex expression or a number; false
// when left is no docplex expression or right neither.
bool read_sides(py::handle left, py::handle right, double sense, Row &r, const char *operation) {
    py::object lc, rc;
    bool kept[2] = {false, false};  // left's and right's, as docplex_constant tells
    r.left = tk::borrow(left.ptr());
    r.sense = sense;
    if (!side_constant(left, r.constant, operation, lc, r.ambiguous, kept[0])) return false;
    const bool constant = Py_IS_TYPE(right.ptr(), reinterpret_cast<PyTypeObject *>(constant_expr));
    if (!constant && backend::read_num(right, r.side, operation, "a side of the row")) {
        rc = tk::borrow(right.ptr());
    } else {
        if (!side_constant(right, r.side, operation, rc, r.ambiguous, kept[1])) return false;
        r.right_terms = !constant;
        if (!constant) r.right = tk::borrow(right.ptr());
    }
    // docplex holds a number of 1e20 or more as its infinity (an infinity here, as it may hold an infinity):
    // against one as far out the same way, or a float it kept beyond, the side is unknown
    bool cut_l = backend::num_is_inf(r.constant) && !kept[0], cut_r = backend::num_is_inf(r.side) && !kept[1];
    if ((kept[0] || kept[1] || cut_l || cut_r) && (r.side.d > 0) == (r.constant.d > 0) &&
        std::fmin(std::fabs(r.side.d), std::fabs(r.constant.d)) >= docplex_infinity - backend::INFINITY_BOUND)
        tk::raise(PyExc_ValueError, std::string(operation) + ": the row has constants of 1e20 or more on both sides, "
                                    "which docplex holds as 1e20, its infinity: gather them on one side (two "
                                    "infinities make inf - inf, NaN)");
    // a float beside an exact number is the number it holds: the row means its numbers exactly
    if (r.side.exact || r.constant.exact) r.side = backend::num_held(r.side), r.constant = backend::num_held(r.constant);
    if (r.right_terms) {
        r.constant = backend::num_sub(r.constant, r.side, operation);
        r.side = backend::num_whole(0.0);
    }
    r.plain = plain_number(lc) && plain_number(rc) && backend::well_inside(r.side) &&
              backend::well_inside(r.constant) && plain_terms(left) && (!r.right_terms || plain_terms(right));
    return true;
}

// Reads a LinearConstraint; false for any other row. Without `need_sense` a
// plain row's sense is left unread.
bool read_row(py::handle row, Row &r, const char *operation, bool need_sense) {
    if (!Py_IS_TYPE(row.ptr(), reinterpret_cast<PyTypeObject *>(linear_constraint))) return false;
    if (!read_sides(attr(row, QUOR_STR("_left_expr")), attr(row, QUOR_STR("_right_expr")), 0.0, r, operation))
        return false;
    if (need_sense || !r.plain) r.sense = sense_of(row);
    return true;
}

// The row's terms, left less right, without their constants, as a new
// docplex expression: each coefficient read at the door, handed on as a
// float. docplex cuts one beyond its infinity to it: one that large is refused.
py::object terms_of(const Row &r, const char *operation) {
    std::vector<std::pair<py::object, backend::Num>> terms;
    py::dict place;  // variable -> its index in terms
    auto add = [&](py::handle e, bool negate) {
        each_term(e, [&](py::handle var, py::handle coef) {
            backend::Num n;
            if (!backend::read_num(coef, n, operation, "a coefficient") || !(std::fabs(n.d) < docplex_infinity))
                tk::raise(PyExc_ValueError, std::string(operation) +
                                                ": a coefficient is 1e20 or more in size (docplex holds a larger one "
                                                "as 1e20, its infinity)");
            if (negate) n = backend::num_sub(backend::num_whole(0.0), n, operation, "a coefficient");
            PyObject *at = PyDict_GetItemWithError(place.ptr(), var.ptr());
            if (at) {
                backend::Num &sum = terms[PyLong_AsSsize_t(at)].second;
                sum = backend::num_add(sum, n, operation, "a coefficient");
                return;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            place[var] = py::int_(terms.size());
            terms.emplace_back(tk::borrow(var.ptr()), n);
        });
    };
    add(r.left, false);
    if (r.right_terms) add(r.right, true);
    py::dict coefs;
    for (auto &[var, n] : terms)
        if (!backend::num_is_zero(n)) coefs[var] = backend::num_float(n);
    return backend::call_object(tk::borrow(linear_expr), {attr(r.left, QUOR_STR("_model")), coefs}, {py::bool_(true)},
                                QUOR_KWNAMES("safe"));
}

// A judged side as docplex takes it: open docplex's infinity with the sense,
// a side that never holds and beyond a double docplex's infinity against it
// (CPLEX refuses an infinite number), any other the float of its number.
py::object judged_value(const backend::Judged &j) {
    if (j.open) return py::float_(j.sense * docplex_infinity);
    if (backend::num_is_inf(j.value)) return py::float_(std::copysign(docplex_infinity, j.value.d));
    return backend::num_float(j.value);
}

// A linear row of the caller's as CPLEX takes it: a plain row as it is, any
// other as its terms against its judged side (open docplex's infinity, an
// equality far out its other side; one that never holds keeps its number,
// and so is infeasible). A row of quor's own keeps its numbers.
py::handle checked_row(py::handle row, const char *operation, backend::Judged *judged) {
    Row r;
    if (backend::OwnRow::is(row)) return row;
    if (!read_row(row, r, operation, false)) return backend::refuse_no_row(row, any_constraint, operation), row;
    if (r.plain) {
        if (judged) *judged = backend::Judged{backend::num_of(0.0), r.sense, false, false};
        return row;
    }
    backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, operation);
    if (j.open && r.ambiguous) refuse_ambiguous_open(operation);
    py::object terms = terms_of(r, operation);
    if (judged) *judged = j;
    if (j.sense != r.sense) call(row, QUOR_STR("set_sense"), {sense_name(j.sense)});
    call(row, QUOR_STR("set_left_expr"), {terms});
    call(row, QUOR_STR("set_right_expr"), {judged_value(j)});
    return row;
}

namespace {

// (self, lb=0.0, ub=INFINITY, vtype=Vtype.CONTINUOUS, name='')
py::object add_var(tk::Args &a) {
    py::handle self = a[0], vtype = a[3], name = a[4];
    py::object lb = side(a[1], -1.0, "addVar"), ub = side(a[2], 1.0, "addVar");
    py::object model = model_of(self);
    py::object var;
    if (equals(vtype, vtype_continuous)) {
        var = call_kw(model, QUOR_STR("continuous_var"), {}, {lb, ub, name}, QUOR_KWNAMES("lb", "ub", "name"));
    } else if (equals(vtype, vtype_integer)) {
        var = call_kw(model, QUOR_STR("integer_var"), {}, {lb, ub, name}, QUOR_KWNAMES("lb", "ub", "name"));
    } else if (equals(vtype, vtype_binary)) {
        var = call_kw(model, QUOR_STR("binary_var"), {}, {name}, QUOR_KWNAMES("name"));
        clamp_binary(var, lb, ub);
    } else {
        backend::refuse_vtype(vtype);
    }
    set_solver(var, weak_self(self));
    return var;
}

// (self, *indices, lb, ub, vtype, name): the variables addVar would make, key
// by key, made by docplex in one call. A subclass's own addVar is called per key.
py::object add_vars(tk::Args &a) {
    py::handle self = a[0], vtype = a[4], name = a[5];
    if (!interface_::default_add_vars(a.global(QUOR_STR("IModel")), self, add_var_function))
        return backend::interface_add_vars(a);
    py::object lb = side(a[2], -1.0, "addVars"), ub = side(a[3], 1.0, "addVars");
    py::list keys = interface_::var_keys(a[1], get_combinations);
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    py::list names = interface_::key_names(name_str, name, keys);
    for (py::handle text : names) backend::check_name("addVars", text);  // the text of a key of the caller's
    py::object model = model_of(self);
    py::object count = py::int_(n);
    py::list vars;
    bool binary = false;
    if (equals(vtype, vtype_continuous)) {
        vars = call_kw(model, QUOR_STR("continuous_var_list"), {count}, {lb, ub, names}, QUOR_KWNAMES("lb", "ub", "name"));
    } else if (equals(vtype, vtype_integer)) {
        vars = call_kw(model, QUOR_STR("integer_var_list"), {count}, {lb, ub, names}, QUOR_KWNAMES("lb", "ub", "name"));
    } else {
        vars = call_kw(model, QUOR_STR("binary_var_list"), {count}, {names}, QUOR_KWNAMES("name"));
        binary = true;
    }
    py::list pairs(n);
    py::object ref = weak_self(self);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle var = PyList_GET_ITEM(vars.ptr(), i);
        if (binary) clamp_binary(var, lb, ub);
        set_solver(var, ref);
        PyList_SET_ITEM(pairs.ptr(), i, py::make_tuple(py::handle(PyList_GET_ITEM(keys.ptr(), i)), var).release().ptr());
    }
    return tk::borrow(tupledict_class)(pairs);
}

py::object list_of(py::handle self, py::handle iterator_method) {
    return tk::steal(PySequence_List(call(model_of(self), iterator_method).ptr()));
}

py::object add_constr(tk::Args &a) {
    check_own(a[0], a[1], "addConstr");
    return call_kw(model_of(a[0]), QUOR_STR("add_constraint"), {checked_row(a[1], "addConstr")}, {a[2]}, QUOR_KWNAMES("ctname"));
}

// (self, lin_exprs, name): the rows a list or tuple as read, each read here
py::object add_constrs(tk::Args &a) {
    py::object model = model_of(a[0]);
    for (py::handle row : a[1]) check_own(model.ptr(), row.ptr(), "addConstrs");
    for (py::handle row : a[1]) checked_row(row, "addConstrs");
    call_kw(model, QUOR_STR("add_constraints_"), {a[1]}, {a[2]}, QUOR_KWNAMES("names"));
    return py::none();
}

// An objective docplex would hold wrongly (an array, NaN, a number it cuts to its infinity, a variable of
// another model or a dropped one) refused, and so its weight; its constant as docplex holds it.
void check_objective(py::handle e, const char *operation, py::handle weight = py::handle()) {
    auto check = [&](py::handle v, const char *w) { backend::objective_number(v, operation, w, docplex_infinity); };
    if (weight) check(weight, "the weight");
    py::object c;
    const bool docplex = docplex_constant(e, c, nullptr, nullptr, true);
    check(docplex ? c : tk::borrow(e.ptr()), "the constant of the objective");
    if (docplex) each_term(e, [&](py::handle, py::handle k) { check(k, "a coefficient of the objective"); });
}

// An objective that is a number as docplex takes it, a float (it takes no
// Fraction or Decimal, and fails only once the objective is handed over); any other as it is.
py::object objective_of(py::handle e, const char *operation) {
    backend::Num n;
    if (PyFloat_CheckExact(e.ptr()) || PyLong_CheckExact(e.ptr()) || !backend::read_num(e, n, operation, "the objective"))
        return tk::borrow(e.ptr());
    return backend::num_float(n);
}

py::object set_objective(tk::Args &a) {
    check_objective(a[1], "setObjective");
    tk::set_attr(a[0], QUOR_STR("_CplexMpSolver__expr_simple_object"), objective_of(a[1], "setObjective"));
    objective_changed(a[0]);
    return py::none();
}

// (self, expr, index, priority=None, weight=1, name='')
py::object set_objective_n(tk::Args &a) {
    // docplex takes Python numbers only, a NaN weight without a word, and CPLEX priorities from 0
    auto [index, priority, weight] = backend::objective_n(a[2], a[3], a[4], 0.0);
    check_objective(a[1], "setObjectiveN", weight);
    tk::set_attr(a[0], QUOR_STR("_flag_objective_n"), py::bool_(true));
    py::object lists = attr(a[0], QUOR_STR("_CplexMpSolver__line_expr_object"));
    for (auto [key, value] :
         {std::pair{QUOR_STR("exprs"), objective_of(a[1], "setObjectiveN")}, {QUOR_STR("priority"), priority},
          {QUOR_STR("weight"), weight}})
        call(tk::steal(PyObject_GetItem(lists.ptr(), key.ptr())), QUOR_STR("append"), {value});
    objective_changed(a[0]);
    return py::none();
}

py::object num_vars(tk::Args &a) {
    py::handle vtype = a[1];
    py::object model = model_of(a[0]);
    if (vtype.is_none()) return attr(model, QUOR_STR("number_of_variables"));
    if (equals(vtype, vtype_continuous)) return attr(model, QUOR_STR("number_of_continuous_variables"));
    if (equals(vtype, vtype_integer)) return attr(model, QUOR_STR("number_of_integer_variables"));
    return attr(model, QUOR_STR("number_of_binary_variables"));
}

py::object get_var_type(tk::Args &a) {
    py::object code = attr(a[1], QUOR_STR("cplex_typecode"));
    if (equals(code, QUOR_STR("C"))) return tk::borrow(vtype_continuous);
    if (equals(code, QUOR_STR("B"))) return tk::borrow(vtype_binary);
    return tk::borrow(vtype_integer);
}

// Ends a docplex model the back end drops, which frees its CPLEX engine: its
// variables and rows are refused by name from then on.
void end_model(py::handle model) {
    note_values(model, py::str(variable_cplex::DROPPED_BY));
    call(model, QUOR_STR("end"));
}

// The back end's docplex model becomes `model`; the former one is ended.
void replace_model(py::handle self, py::handle model) {
    py::object former = model_of(self);
    note_values(model, py::none());
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__model"), model);
    end_model(former);
}

// A new docplex model with the settings of the former one: docplex's own
// clear() keeps the model, and a variable made before it would stand for the
// new variable with its index.
py::object clear_(tk::Args &a) {
    py::handle self = a[0];
    py::object former = model_of(self);
    py::object context = attr(former, QUOR_STR("context"));
    py::object model = backend::call_object(a.global(QUOR_STR("Model")), {attr(former, QUOR_STR("name"))}, {context},
                                            QUOR_KWNAMES("context"));
    replace_model(self, model);
    reset_objectives(a, self);
    tk::set_attr(self, QUOR_STR("_flag_objective_n"), py::none());
    return py::none();
}

// The value of a variable or expression of this model in its last solve: a
// variable that solve gave no value is refused by name; a number is its own value.
py::object value_expression(tk::Args &a) {
    py::handle e = a[1];
    check_own(a[0], e, "valueExpression");
    if (backend::is_number(e)) return tk::borrow(e.ptr());
    if (tk::check(PyObject_IsInstance(e.ptr(), docplex_var))) return variable_cplex::solved_value(e, "valueExpression");
    PyObject *iter = PyObject_GetAttr(e.ptr(), QUOR_STR("iter_variables").ptr());
    if (!iter && !tk::clear_exception()) throw py::error_already_set();
    if (iter)
        for (py::handle v : tk::steal(PyObject_CallNoArgs(tk::steal(iter).ptr())))
            variable_cplex::solved_value(v, "valueExpression");
    return attr(e, QUOR_STR("solution_value"));
}

// ---- solving and results -------------------------------------------------------------

// CPLEX's timelimit takes up to 1e75 seconds, mip.tolerances.mipgap 0 to 1;
// Precision is docplex's float_precision, a count of digits.
constexpr backend::SettingRanges cplex_ranges{1e75, 1.0, 0.0, HUGE_VAL};

void set_params(py::handle self, py::handle model) {
    py::object params = attr(self, QUOR_STR("_params"));
    backend::check_settings(params, cplex_ranges);
    py::object limit = attr(params, QUOR_STR("TimeLimit"));
    if (tk::truth(limit)) call(self, QUOR_STR("setTimeLimit"), {limit});
    py::object gap = attr(params, QUOR_STR("MIPGap"));
    if (tk::truth(gap)) {
        py::object tolerances = attr(attr(attr(model, QUOR_STR("parameters")), QUOR_STR("mip")), QUOR_STR("tolerances"));
        tk::set_attr(tolerances, QUOR_STR("mipgap"), gap);
    }
    py::object precision = attr(params, QUOR_STR("Precision"));
    if (tk::truth(precision)) tk::set_attr(model, QUOR_STR("float_precision"), precision);
}

// The stored objective (or objectives) handed to docplex with `sense`.
void send_objective(py::handle self, py::handle model, py::handle sense, const char *operation) {
    if (tk::truth(attr(self, QUOR_STR("_flag_objective_n")))) {
        py::object lists = attr(self, QUOR_STR("_CplexMpSolver__line_expr_object"));
        auto list = [&](const char *key) { return tk::steal(PyObject_GetItem(lists.ptr(), py::str(key).ptr())); };
        py::object exprs = list("exprs");
        for (py::handle expr : exprs) check_own(model.ptr(), expr.ptr(), operation);
        if (PyList_GET_SIZE(exprs.ptr()) == 1) {
            // docplex makes a lone objective a plain one and drops its weight:
            // a weight below 0 turns the sense, a weight of 0 leaves nothing to optimise
            double w = 1.0;
            backend::as_double(item(list("weight"), 0), w);
            py::object flipped = equals(sense, QUOR_STR("min")) ? py::str("max") : py::str("min");
            py::object expr = w == 0.0 ? py::int_(0) : item(exprs, 0);
            call(model, QUOR_STR("set_objective"), {w < 0.0 ? flipped : tk::borrow(sense.ptr()), expr});
        } else {
            call(model, QUOR_STR("set_multi_objective"), {sense, exprs, list("priority"), list("weight")});
        }
    } else {
        py::object expr = attr(self, QUOR_STR("_CplexMpSolver__expr_simple_object"));
        check_own(model.ptr(), expr.ptr(), operation);
        // Without a stored objective the model keeps its own (one read from a file).
        if (expr.is_none())
            call(model, QUOR_STR("set_objective_sense"), {sense});
        else
            call(model, QUOR_STR("set_objective"), {sense, expr});
    }
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__objective_sent"), py::bool_(true));
    tk::set_attr(self, QUOR_STR("_CplexMpSolver__sense"), sense);
}

py::object optimize(tk::Args &a) {
    py::handle self = a[0];
    py::object model = model_of(self);
    set_params(self, model);
    send_objective(self, model, a[1].ptr() == obj_minimize ? py::str("min") : py::str("max"), "optimize");
    py::object output = attr(attr(self, QUOR_STR("_params")), QUOR_STR("EnableOutput"));
    // CPLEX catches Ctrl-C itself while it solves and stops as on a limit (one solve at a time: see CplexSigintLock).
    backend::CplexSigintLock one_at_a_time;
    backend::SolveInterrupt interrupt;
    py::object result;
    try {
        result = tk::long_call([&] { return call_kw(model, QUOR_STR("solve"), {}, {output}, QUOR_KWNAMES("log_output")); });
    } catch (py::error_already_set &) {
        note_values(model, py::bool_(false));
        throw;
    }
    note_solution(model);
    py::object status = (result.is_none() || !tk::truth(result))
                            ? tk::borrow(status_error)
                            : backend::map_status(attr(result, QUOR_STR("solve_status")), status_map, status_error);
    py::object code = attr(attr(model, QUOR_STR("solve_details")), QUOR_STR("status_code"));
    bool stopped = false;
    for (int aborted : {13, 113, 114})  // CPX_STAT_ABORT_USER, CPXMIP_ABORT_FEAS, CPXMIP_ABORT_INFEAS
        stopped = stopped || op::test(code, py::int_(aborted), Py_EQ);
    interrupt.finish(stopped);
    return status;
}

py::object obj_val(tk::Args &a) {
    py::object model = model_of(a[0]);
    variable_cplex::check_values(values_of(model), "ObjVal", "objective value");
    return tk::builtin("sum")(attr(model, QUOR_STR("multi_objective_values")));
}

// ---- model files ---------------------------------------------------------------------

py::object write_(tk::Args &a) {
    py::handle self = a[0], filename = a[1];
    backend::check_filename(filename);
    // Lower case picks the format; the file goes where it was asked.
    py::object lower = call(filename, QUOR_STR("lower"));
    auto ends = [&](const char *suffix) { return tk::truth(call(lower, QUOR_STR("endswith"), {py::str(suffix)})); };
    if ((ends(".lp") || ends(".mps")) && !tk::truth(attr(self, QUOR_STR("_CplexMpSolver__objective_sent")))) {
        // The file holds the objective set so far, with the sense of the last optimize.
        py::object model = model_of(self);
        py::object sense = attr(self, QUOR_STR("_CplexMpSolver__sense"));
        if (sense.is_none()) sense = tk::truth(call(model, QUOR_STR("is_minimized"))) ? py::str("min") : py::str("max");
        send_objective(self, model, sense, "write");
    }
    py::object text;
    if (ends(".lp")) {
        text = call(model_of(self), QUOR_STR("export_as_lp_string"));
    } else if (ends(".mps")) {
        text = call(model_of(self), QUOR_STR("export_as_mps_string"));
    } else if (ends(".proto")) {
        tk::raise(PyExc_TypeError, ".proto 导出异常，待修复");
    } else {
        tk::raise(PyExc_ValueError, "unsupported model file suffix in " + py::cast<std::string>(tk::repr(filename)) +
                                        ": write supports .lp and .mps");
    }
    call(attr(tk::import("pathlib"), QUOR_STR("Path"))(filename), QUOR_STR("write_text"), {text});
    return py::none();
}

// Reads first; the current model is cleared and replaced only on success.
py::object read_(tk::Args &a) {
    py::handle self = a[0], path = a[1];
    backend::check_not_a_folder(path);
    // docplex reads an empty file as an empty model
    py::object os = tk::import("os");
    if (tk::truth(call(attr(os, QUOR_STR("path")), QUOR_STR("exists"), {path})) &&
        !tk::truth(attr(call(os, QUOR_STR("stat"), {path}), QUOR_STR("st_size"))))
        backend::refuse_no_model(path);
    py::object read = call(a.global(QUOR_STR("ModelReader")), QUOR_STR("read"), {path});
    if (read.is_none())
        tk::raise(PyExc_RuntimeError, "no model could be read from " + py::cast<std::string>(tk::repr(path)));
    call(self, QUOR_STR("clear"));  // (the stored objectives with it)
    replace_model(self, read);
    return py::none();
}

// (lb, ub, expr) of a linear constraint: a right side with terms moves to the
// left, bounded by 0.
py::object calc_lbub_and_expr(tk::Args &a) {
    py::handle self = a[0], constr = a[1];
    if (tk::check(PyObject_IsInstance(constr.ptr(), not_equal_constraint)))
        tk::raise(PyExc_ValueError, "a != constraint has no lower and upper bound: use <=, >= or ==");
    Row r;
    if (!read_row(constr, r, "calc_lbub_and_expr"))
        tk::raise(PyExc_TypeError, "calc_lbub_and_expr: " + py::cast<std::string>(tk::repr(constr)) + " is no linear row");
    py::object inf = attr(self, QUOR_STR("INFINITY")), side = backend::num_object(r.side);
    return py::make_tuple(r.sense <= 0.0 ? side : op::neg(inf), r.sense >= 0.0 ? side : inf,
                          r.right_terms ? op::sub(r.left, r.right) : r.left);
}

// ---- big-M bounds -----------------------------------------------------------------------

// The range of a number, variable or linear expression over the variables'
// bounds; a side is infinite where a bound is open (docplex's 1e20 included)
// or a term cannot be read.
py::object expr_bounds(tk::Args &a) {
    py::handle expr = a[1];
    backend::Range r;
    double v = 0.0;
    py::object c;
    bool known = backend::as_double(expr, v);
    if (!known && docplex_constant(expr, c) && backend::as_double(c, v)) {
        known = true;
        each_term(expr, [&](py::handle var, py::handle coef) {
            double k = 0.0, lb = 0.0, ub = 0.0;
            known = known && backend::as_double(coef, k) && backend::as_double(attr(var, QUOR_STR("lb")), lb) &&
                    backend::as_double(attr(var, QUOR_STR("ub")), ub);
            if (known) backend::add_term(r, k, lb, ub);
        });
    }
    if (!known) return backend::range_tuple({-HUGE_VAL, HUGE_VAL});
    backend::add_constant(r, v);
    return backend::range_tuple(r);
}

void define_solver(tk::Module &m) {
    auto c = m.cls("CplexMpSolver", py::make_tuple(m.get("IModel")));
    c.no_copies(true);
    auto ov = [&](const tk::Def &d) { backend::def_override(m, c, backend::one_thread_at_a_time(d)); };
    c.def({"__init__", "(self, name='')", init_});
    c.def({"__del__", "(self)", finalize});
    ov({"Sum", "(self, expr_array)", [](tk::Args &a) { return call(model_of(a[0]), QUOR_STR("sum"), {a[1]}); }});
    ov({"setHint", "(self, start: list[tuple[IVar, Real]])", set_hint});
    ov({"setTimeLimit", "(self, time_limit_seconds: int)", [](tk::Args &a) -> py::object {
            backend::check_setting(a[1], "setTimeLimit: time_limit_seconds", 0.0, cplex_ranges.time_hi);
            call(model_of(a[0]), QUOR_STR("set_time_limit"), {a[1]});
            return py::none();
        }});
    ov({"wall_time", "(self)",
        [](tk::Args &a) { return op::mul(solve_detail(a[0], QUOR_STR("time")), py::int_(1000)); }});
    ov({"iterations", "(self) -> Real", [](tk::Args &a) { return solve_detail(a[0], QUOR_STR("nb_iterations")); }});
    ov({"nodes", "(self) -> Real", [](tk::Args &a) { return solve_detail(a[0], QUOR_STR("nb_nodes_processed")); }});
    ov({"addVar", "(self, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.CONTINUOUS, name: str = '') -> IVar",
        add_var});
    ov({"addVars", "(self, *indices, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.CONTINUOUS, name: str = '')",
        add_vars});
    ov({"getVars", "(self) -> list[IVar]", [](tk::Args &a) { return list_of(a[0], QUOR_STR("iter_variables")); }});
    ov({"getConstrs", "(self)", [](tk::Args &a) { return list_of(a[0], QUOR_STR("iter_constraints")); }});
    ov({"addConstr", "(self, lin_expr, name: str) -> IConstraint", add_constr});
    ov({"addConstrs", "(self, lin_exprs, name)", add_constrs});
    ov({"setObjective", "(self, expr)", set_objective});
    ov({"setObjectiveN", "(self, expr, index: int, priority=None, weight: float = 1, name: str = '')",
        set_objective_n});
    ov({"addGenConstrAnd", "(self, resvar: IVar, varList: list[IVar], name: str)", logical("logical_and")});
    ov({"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", logical("logical_or")});
    ov({"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", [](tk::Args &a) {
            return interface_body(a, QUOR_STR("addGenConstrXOr"), {a[0], a[1], a[2], a[3]});
        }});
    ov({"addGenConstrPWL",
        "(self, var_x: IVar, var_y: IVar, x_range: list, y_range: list, cmp_type: CmpType | list[CmpType], M, "
        "name: str)",
        [](tk::Args &a) {
            return interface_body(a, QUOR_STR("addGenConstrPWL"), {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
        }});
    ov({"addGenConstrIndicator",
        "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: float, M: float, name: str)",
        add_gen_constr_indicator});
    ov({"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator});
    ov({"addGenConstrAbs", "(self, resvar: IVar, var_abs: IVar, M, name: str)", add_gen_constr_abs});
    ov({"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply});
    ov({"addGenConstrMax",
        "(self, target_expr, cmp_type: CmpType, max_array: list, name: str = '', M: Real | None = None)",
        [](tk::Args &a) { return extreme(a, QUOR_STR("addGenConstrMax")); }});
    ov({"addGenConstrMin",
        "(self, target_expr, cmp_type: CmpType, min_array: list, name: str = '', M: Real | None = None)",
        [](tk::Args &a) { return extreme(a, QUOR_STR("addGenConstrMin")); }});
    ov({"addRange", "(self, expr, min_value: float | int, max_value: float | int, name: str)", add_range});
    ov({"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", calc_lbub_and_expr});
    ov({"addConstrOr", "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name: str = '')",
        add_constr_or});
    ov({"numVars", "(self, vtype: Vtype | None = None) -> int", num_vars});
    ov({"numConstraints", "(self) -> int",
        [](tk::Args &a) { return attr(model_of(a[0]), QUOR_STR("number_of_constraints")); }});
    ov({"write", "(self, filename: str, obfuscated=False)", write_});
    ov({"read", "(self, path: str)", read_});
    backend::property_override(m, c, backend::one_thread_at_a_time({"ObjVal", "(self) -> Real", obj_val}));
    c.property({"has_cplex_env", "(self)", [](tk::Args &a) {
                    return attr(attr(model_of(a[0]), QUOR_STR("environment")), QUOR_STR("has_cplex"));
                }});
    ov({"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus", optimize});
    ov({"clear", "(self)", clear_});
    ov({"close", "(self)", [](tk::Args &a) -> py::object { return end_model(model_of(a[0])), py::none(); }});
    ov({"addNoOverlap", "(self, interval_vars: list[IntervalVar], M, name: str)", add_no_overlap,
        "big-M 两两析取：i 在 j 之前 或 j 在 i 之前"});
    ov({"newIntervalVar", "(self, start, size, end, name: str) -> IntervalVar", backend::interval_var});
    ov({"valueExpression", "(self, expression)", value_expression});
    ov({"setNumThreads", "(self, num_theads: int)", [](tk::Args &a) -> py::object {
            backend::check_setting(a[1], "setNumThreads: num_theads", 0.0, 2100000000.0, true);
            py::object params = attr(attr(model_of(a[0]), QUOR_STR("context")), QUOR_STR("cplex_parameters"));
            // docplex takes an int only (True is 1, as elsewhere)
            tk::set_attr(params, QUOR_STR("threads"), tk::steal(PyNumber_Long(a[1].ptr())));
            return py::none();
        }});
    ov({"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", add_sos});
    ov({"getVarType", "(self, var: IVar) -> Vtype", get_var_type});
    c.def({"_expr_bounds", "(self, expr) -> tuple[float, float]", expr_bounds});
    backend::set_back_end(c.build(), {.read = read_operand, .any_rows = true, .of_model = true, .native_and_or = true});
}

void keep(PyObject *&slot, py::object value) { Py_XSETREF(slot, value.release().ptr()); }

// The weak reference a variable holds to its back end: copies of the variable
// share it, and pickling it fails as pickling the back end does.
py::object solver_ref(tk::Module &m) {
    auto c = m.cls("_SolverRef", py::make_tuple(attr(tk::import("weakref"), QUOR_STR("ref"))));
    c.attr("__slots__", py::tuple());
    auto self = [](tk::Args &a) { return tk::borrow(a[0].ptr()); };
    c.def({"__copy__", "(self)", self});
    c.def({"__deepcopy__", "(self, memo)", self});
    c.def({"__reduce_ex__", "(self, protocol)", [](tk::Args &a) -> py::object {
               py::object solver = a[0]();
               const char *name = solver.is_none() ? "CplexMpSolver" : Py_TYPE(solver.ptr())->tp_name;
               PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", name);
               throw py::error_already_set();
           }});
    return c.build(false);
}

void init(tk::Module &m) {
    m.import_from("collections", {"defaultdict"});
    m.import_from("typing", {"Any"});
    m.import_from("collections.abc", {"Sequence"});
    m.import_from("docplex.mp.constr", {"LinearConstraint"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.constants", {"SOSType", "Vtype", "ObjType", "OptimizationStatus", "CmpType"});
    m.import_from("quor.interface_", {"IConstraint", "IVar", "IModel"});
    m.import_from("quor.variable", {"IntervalVar"});
    m.import_from("quor.utilx", {"INFINITY", "is_bool_var"});
    m.import_from("quor.variable_cplex", {"CPlexVar"});
    m.import_from("docplex.mp.model", {"Model"});
    m.import_from("docplex.mp.sdetails", {"SolveDetails"});
    m.import_from("docplex.mp.solution", {"SolveSolution"});
    m.import_from("docplex.mp.model_reader", {"ModelReader"});
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));

    // Held outside the namespace.
    py::object status_enum = attr(tk::import("docplex.util.status"), QUOR_STR("JobSolveStatus"));
    keep(not_equal_constraint, attr(tk::import("docplex.mp.constr"), QUOR_STR("NotEqualConstraint")));
    keep(docplex_var, attr(tk::import("docplex.mp.dvar"), QUOR_STR("Var")));
    var_model_offset = tk::slot_offset(reinterpret_cast<PyTypeObject *>(docplex_var), QUOR_STR("_model"));
    keep(linear_constraint, m.get("LinearConstraint"));
    keep(any_constraint, attr(tk::import("docplex.mp.constr"), QUOR_STR("AbstractConstraint")));
    keep(constant_expr, attr(tk::import("docplex.mp.linear"), QUOR_STR("ConstantExpr")));
    keep(linear_operand, attr(tk::import("docplex.mp.operand"), QUOR_STR("LinearOperand")));
    static bool registered = false;
    if (!registered) backend::add_constant_object_reader(docplex_constant_object);
    registered = true;
    keep(linear_expr, attr(tk::import("docplex.mp.linear"), QUOR_STR("LinearExpr")));
    keep(monomial_expr, attr(tk::import("docplex.mp.linear"), QUOR_STR("MonomialExpr")));
    py::object vtype = m.get("Vtype");
    keep(vtype_continuous, attr(vtype, QUOR_STR("CONTINUOUS")));
    keep(vtype_integer, attr(vtype, QUOR_STR("INTEGER")));
    keep(vtype_binary, attr(vtype, QUOR_STR("BINARY")));
    keep(obj_minimize, attr(m.get("ObjType"), QUOR_STR("MINIMIZE")));
    py::object status = m.get("OptimizationStatus");
    py::object optimal = attr(status_enum, QUOR_STR("OPTIMAL_SOLUTION"));
    py::object feasible = attr(status_enum, QUOR_STR("FEASIBLE_SOLUTION"));
    py::object q_optimal = attr(status, QUOR_STR("OPTIMAL")), q_feasible = attr(status, QUOR_STR("FEASIBLE"));
    keep(status_map, backend::status_table({{optimal, q_optimal}, {feasible, q_feasible}}));
    keep(status_error, attr(status, QUOR_STR("ERROR")));

    auto constr = m.cls("_Constr", py::make_tuple(m.get("LinearConstraint")));
    constr.property({"Pi", "(self)", pi});
    py::object constr_class = constr.build();
    tk::set_attr(m.get("LinearConstraint"), QUOR_STR("Pi"), attr(constr_class, QUOR_STR("Pi")));

    keep(get_combinations, attr(tk::import("quor.utilx"), QUOR_STR("get_combinations")));
    keep(name_str, attr(tk::import("quor.func"), QUOR_STR("name_str")));
    keep(tupledict_class, attr(tk::import("quor.tupledict"), QUOR_STR("tupledict")));

    keep(solver_ref_class, solver_ref(m));
    define_solver(m);
    keep(add_var_function, attr(m.get("CplexMpSolver"), QUOR_STR("addVar")));
}

}  // namespace

QUOR_MODULE("quor.cplexmpsolver", init, {.postponed = true});
}  // namespace quor::cplexmpsolver
