// quor.gurobisolver: GurobiSolver, the model interface carried out on
// gurobipy. gurobipy's own objects (Var, LinExpr, Constr, tupledict) are
// handed back unwrapped; nearly every operation is one vectorcall on the
// gurobipy Model.
#include "gurobisolver.h"
#include "toolkit/exit.h"
#include "bigm.h"
#include "interface_.h"
#include "toolkit/module.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace quor {
namespace {
using namespace gurobi;

// ---- calls -----------------------------------------------------------------------

py::object attr(py::handle o, py::handle name) { return tk::get_attr(o, name); }

void update(py::handle model) { backend::call(model, QUOR_STR("update")); }

// IModel.<name>(self, ...): the interface's default body.
py::object base(tk::Args &a, py::handle name) { return attr(a.global(QUOR_STR("IModel")), name); }

}  // namespace
namespace gurobi {

py::object own_call(py::handle self, py::handle op, std::initializer_list<py::handle> args,
                    py::handle kwnames, py::handle body) {
    backend::OwnCall own(self, PyUnicode_AsUTF8(op.ptr()));
    PyObject *stack[10];
    size_t n = 0;
    stack[n++] = self.ptr();
    for (py::handle h : args) stack[n++] = h.ptr();
    n -= kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    if (body) return tk::steal(PyObject_Vectorcall(body.ptr(), stack, n, kwnames.ptr()));
    return tk::steal(PyObject_VectorcallMethod(op.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

py::object forward_base(tk::Args &a, py::handle op, py::handle kwnames, std::initializer_list<py::handle> args) {
    own_call(a[0], op, args, kwnames, base(a, op));
    return py::none();
}

void own_row(py::handle self, py::handle row, py::handle name) {
    backend::OwnRow own(row);
    own_call(self, QUOR_STR("addConstr"), {row, name}, QUOR_KWNAMES("name"));
}

}  // namespace gurobi
namespace {

bool is_real(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

using bigm::as_double;

// ---- constants read at load ------------------------------------------------------

void keep(PyObject *&slot, py::object value) { Py_XSETREF(slot, value.release().ptr()); }

py::object obj(PyObject *p) { return tk::borrow(p); }

// ---- type maps -------------------------------------------------------------------

py::object gb_type(py::handle vtype) {
    if (vtype.ptr() == k.vt_binary) return obj(k.grb_binary);
    if (vtype.ptr() == k.vt_integer) return obj(k.grb_integer);
    if (vtype.ptr() == k.vt_continuous) return obj(k.grb_continuous);
    // "I" or GRB.INTEGER would make a continuous variable without a word.
    backend::refuse_vtype(vtype);
}

py::object lib_type(py::handle gtype) {
    if (tk::op::test(gtype, k.grb_binary, Py_EQ)) return obj(k.vt_binary);
    if (tk::op::test(gtype, k.grb_integer, Py_EQ)) return obj(k.vt_integer);
    return obj(k.vt_continuous);
}

// The Gurobi model behind a gurobipy Model, Var or Constr, read from its
// _cmodel capsule; null where there is none.
void *native_model(py::handle o) {
    PyObject *c = PyObject_GetAttr(o.ptr(), QUOR_STR("_cmodel").ptr());
    if (!c) {
        if (!tk::clear_exception()) throw py::error_already_set();
        return nullptr;
    }
    void *p = PyCapsule_CheckExact(c) ? PyCapsule_GetPointer(c, PyCapsule_GetName(c)) : nullptr;
    if (!p) PyErr_Clear();
    Py_DECREF(c);
    return p;
}

// ---- what the last solve left ------------------------------------------------------

// gurobipy raises its own errors for values before any solve, and answers a
// solve that found no solution with the values of the solve before it: the
// back end notes, per Gurobi model it made, what the last solve left.
enum class Solve { NotSolved, NoSolution, Solved };

struct Noted {
    PyObject *model;  // a weak reference to the gurobipy Model, whose callback drops the entry
    Solve solve;
};
std::unordered_map<void *, Noted> noted_models;

// The weak reference's callback (bound to the Gurobi model's address).
PyObject *forget_model(PyObject *key, PyObject *ref) {
    auto it = noted_models.find(PyLong_AsVoidPtr(key));
    if (it != noted_models.end() && it->second.model == ref) {
        noted_models.erase(it);
        Py_DECREF(ref);
    }
    Py_RETURN_NONE;
}
PyMethodDef forget_model_def = {"_forget_model", forget_model, METH_O, nullptr};

void note_solve(py::handle model, Solve solve) {
    void *native = native_model(model);
    if (!native) return;
    auto it = noted_models.find(native);
    if (it != noted_models.end()) {
        if (tk::refers_to(it->second.model, model.ptr())) {
            it->second.solve = solve;
            return;
        }
        Py_DECREF(it->second.model);  // a closed model's, whose address Gurobi gave again
        noted_models.erase(it);
    }
    py::object key = tk::steal(PyLong_FromVoidPtr(native));
    py::object forget = tk::steal(PyCFunction_New(&forget_model_def, key.ptr()));
    PyObject *ref = PyWeakref_NewRef(model.ptr(), forget.ptr());
    if (!ref) throw py::error_already_set();
    noted_models.emplace(native, Noted{ref, solve});
}

// After a solve: whether Gurobi holds a solution.
void note_solution(py::handle model) {
    bool found = tk::op::test(attr(model, QUOR_STR("SolCount")), py::int_(0), Py_GT);
    note_solve(model, found ? Solve::Solved : Solve::NoSolution);
}

// What the last solve of the model behind `o` (a Var, Constr or Model) left;
// nothing for a model the back end did not make.
std::optional<Solve> last_solve(py::handle o) {
    if (noted_models.empty()) return std::nullopt;
    auto it = noted_models.find(native_model(o));
    if (it == noted_models.end()) return std::nullopt;
    return it->second.solve;
}

}  // namespace

// gurobipy knows a variable's name only once its model is updated: a model the
// back end made is updated when it holds no solution (Gurobi drops the
// solution at an update after a change) and no solve runs (a solve in another
// thread takes no change).
bool gurobi::update_to_name(py::handle var) {
    if (!backend::solving.empty()) return false;
    auto it = noted_models.find(native_model(var));
    if (it == noted_models.end() || it->second.solve == Solve::Solved) return false;
    py::object model = tk::weak_target(it->second.model);
    if (model.is_none()) return false;
    update(model);
    return true;
}

namespace {

// RuntimeError naming `operation` and what it reads (of `var`, else `what`)
// when the last solve `solve` left no values.
void check_solved(std::optional<Solve> solve, const char *operation, py::handle var, const char *what = "dual value") {
    if (!solve || *solve == Solve::Solved) return;
    backend::refuse_no_value(operation, *solve == Solve::NotSolved ? backend::NoValue::NotSolved
                                                                   : backend::NoValue::NoSolution,
                             var ? "value of variable " + var_label(var) : std::string(what));
}

// x.X: gurobipy's X where a solve gave the variable a value.
py::object var_x(tk::Args &a) {
    py::handle var = a[0];
    std::optional<Solve> solve = last_solve(var);
    check_solved(solve, "X", var);
    PyObject *x = PyObject_CallMethodOneArg(var.ptr(), QUOR_STR("getAttr").ptr(), QUOR_STR("X").ptr());
    if (x) return tk::steal(x);
    if (!solve || !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();  // a variable added since the solve
    backend::refuse_no_value("X", backend::NoValue::Changed, "value of variable " + var_label(var));
}

// c.Pi: gurobipy's Pi where a solve gave one.
py::object constr_pi(tk::Args &a) {
    check_solved(last_solve(a[0]), "Pi", py::handle());
    return tk::steal(PyObject_CallMethodOneArg(a[0].ptr(), QUOR_STR("getAttr").ptr(), QUOR_STR("Pi").ptr()));
}

// ---- construction, variables, constraints ----------------------------------------

py::object init_(tk::Args &a) {
    py::handle self = a[0];
    base(a, QUOR_STR("__init__"))(self, QUOR_STR("GUROBI"), a[1]);
    py::object model = backend::call(a.global(QUOR_STR("gp")), QUOR_STR("Model"), {a[1]});
    tk::set_attr(self, QUOR_STR("_GurobiSolver__model"), model);
    note_solve(model, Solve::NotSolved);
    return py::none();
}

py::object set_hint(tk::Args &a) {
    auto [vars, values] = backend::hint_pairs(a[1]);
    if (!vars.empty()) backend::call(model_of(a[0]), QUOR_STR("setAttr"), {QUOR_STR("Start"), vars, values});
    return py::none();
}

py::object set_time_limit(tk::Args &a) {
    backend::check_setting(a[1], "setTimeLimit: time_limit_seconds", 0.0, HUGE_VAL);
    tk::set_attr(attr(model_of(a[0]), QUOR_STR("Params")), QUOR_STR("TimeLimit"), a[1]);
    return py::none();
}

// A bound as Gurobi takes it: open (at or beyond INFINITY) Gurobi's infinity, a NaN refused.
py::object bound(py::handle v, double sign, const char *operation) {
    return backend::package_side(v, sign, k.infinity, operation, sign < 0 ? "the lower bound" : "the upper bound");
}

// A new variable is kept with its type and bounds until the next update.
py::object add_var(tk::Args &a) {
    py::object t = gb_type(a[3]);
    py::object lb = bound(a[1], -1.0, "addVar"), ub = bound(a[2], 1.0, "addVar");
    py::object var = backend::call_kw(model_of(a[0]), QUOR_STR("addVar"), {}, {lb, ub, t, a[4]},
                                      QUOR_KWNAMES("lb", "ub", "vtype", "name"));
    made(a[0], var, t, lb, ub, a[4]);
    return var;
}

// The constant of a gurobipy expression as gurobipy holds it (a variable has none).
bool gurobi_constant(py::handle e, py::object &c) {
    if (is_type(e, k.var_type)) {
        c = py::int_(0);
        return true;
    }
    if (!is_type(e, k.linexpr_type)) return false;
    c = backend::call(e, QUOR_STR("getConstant"));
    return true;
}

}  // namespace
namespace gurobi {

bool is_expression(py::handle o) { return is_type(o, k.var_type) || is_type(o, k.linexpr_type); }

// The constant of one side of a row, the double gurobipy holds (a variable has none); with `coeffs`, a
// LinExpr's coefficients and variables are read with it in one call and kept there and in `vars`.
backend::Num side_constant(py::handle e, const char *operation, py::object *coeffs = nullptr, py::object *vars = nullptr) {
    if (!is_type(e, k.linexpr_type)) return backend::num_whole(0.0);
    py::object c;
    if (coeffs) std::tie(*coeffs, *vars) = linexpr_terms(e, &c);
    double d = PyFloat_AsDouble((c ? c : backend::call(e, QUOR_STR("getConstant"))).ptr());
    if (std::isnan(d)) backend::refuse_nan(operation, "the constant of the row");
    return backend::num_rounded(d);
}

bool read_row(py::handle lhs, py::handle rhs, double sense, Row &r, const char *operation, bool keep_coeffs) {
    if (!is_expression(lhs)) return false;  // an array: refused by the reader of addRange's and the indicator's lhs
    r.lhs = tk::borrow(lhs.ptr());
    r.rhs = tk::borrow(rhs.ptr());
    r.sense = sense;
    r.right_terms = is_expression(rhs);
    r.constant = side_constant(lhs, operation, keep_coeffs ? &r.coeffs[0] : nullptr, &r.vars[0]);
    bool plain_side = true;
    if (r.right_terms) {
        r.side = backend::num_of(0.0);
        backend::Num right = side_constant(rhs, operation, keep_coeffs ? &r.coeffs[1] : nullptr, &r.vars[1]);
        r.constant = backend::num_sub(r.constant, right, operation);
    } else {
        if (!backend::read_num(rhs, r.side, operation, "the right-hand side")) {
            backend::refuse_array(rhs, operation, "the right-hand side");
            return false;
        }
        plain_side = PyFloat_CheckExact(rhs.ptr()) || PyLong_CheckExact(rhs.ptr());
    }
    r.plain = plain_side && backend::well_inside(r.side) && backend::well_inside(r.constant);
    return true;
}

double sense_of(py::handle s) {
    return tk::op::test(s, QUOR_STR("<"), Py_EQ) ? 1.0 : tk::op::test(s, QUOR_STR(">"), Py_EQ) ? -1.0 : 0.0;
}

bool read_temp_constr(py::handle row, Row &r, const char *operation, bool need_sense, bool keep_coeffs) {
    if (!is_type(row, k.tempconstr_type)) return false;
    py::object lhs = attr(row, QUOR_STR("_lhs"));
    if (!is_expression(lhs)) return false;
    if (!read_row(lhs, attr(row, QUOR_STR("_rhs")), 0.0, r, operation, keep_coeffs)) return false;
    if (need_sense || !r.plain) r.sense = sense_of(attr(row, QUOR_STR("_sense")));
    return true;
}

// A gurobipy expression without its constant.
py::object without_constant(py::handle e) {
    if (!Py_IS_TYPE(e.ptr(), reinterpret_cast<PyTypeObject *>(k.linexpr_type))) return tk::borrow(e.ptr());
    py::object c = backend::call(e, QUOR_STR("getConstant"));
    double d = PyFloat_AsDouble(c.ptr());
    if (d == 0.0) return tk::borrow(e.ptr());
    if (std::isfinite(d)) return tk::op::sub(e, c);
    // an infinite constant: the terms alone
    auto [coeffs, vars] = linexpr_terms(e);
    return tk::borrow(k.linexpr_type)(coeffs, vars);
}

py::object terms_of(const Row &r) {
    py::object left = without_constant(r.lhs);
    return r.right_terms ? tk::op::sub(left, without_constant(r.rhs)) : left;
}

py::object row_of(py::handle terms, double sense, py::handle value) {
    return sense > 0 ? tk::op::le(terms, value) : sense < 0 ? tk::op::ge(terms, value) : tk::op::eq(terms, value);
}

}  // namespace gurobi
namespace {

// A judged side as Gurobi takes it: open Gurobi's infinity.
py::object judged_value(const backend::Judged &j) {
    return j.open ? py::float_(j.sense * k.infinity) : backend::num_float(j.value);
}

// A row that no reader read as Gurobi takes it: no NaN coefficient or side; a
// plain row as it is, any other as its terms against its judged side (open
// Gurobi's infinity, an equality far out its other side; one that never holds
// keeps its number and so is infeasible). A row of quor's own keeps its
// numbers. With `self`, its variables are checked as self's.
py::object checked_row(py::handle row, const char *operation, py::handle self = py::handle()) {
    Row r;
    if (!read_temp_constr(row, r, operation, false, true))
        return backend::refuse_no_row(row, k.tempconstr_type, operation), tk::borrow(row.ptr());
    for (int i = 0; self && i < 2; ++i)
        if (py::handle side = i ? r.rhs : r.lhs; r.vars[i] || is_type(side, k.var_type))
            check_own(self, r.vars[i] ? r.vars[i] : side, operation);
    for (py::handle coeffs : r.coeffs) check_coefficients(coeffs, operation, "a coefficient of the row");
    if (r.plain || backend::OwnRow::is(row)) return tk::borrow(row.ptr());
    backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, operation);
    return row_of(terms_of(r), j.sense, judged_value(j));
}

// (self, *indices, lb, ub, vtype, name): gurobipy reads the indices (an int,
// a collection of keys, a str as its characters); no index is None, a
// number other than an int, or bytes.
py::object add_vars(tk::Args &a) {
    // each index read once before gurobipy sees any: an int as itself, keys drawn and hashed
    py::list indices;
    for (py::handle i : a[1]) {
        PyObject *p = i.ptr();
        bool keys = !PyIndex_Check(p) && !backend::is_number(i) && (Py_TYPE(p)->tp_iter || PySequence_Check(p));
        if (p == Py_None || PyBytes_Check(p) || PyByteArray_Check(p) || PyFloat_Check(p) || (!PyIndex_Check(p) && !keys))
            tk::raise(PyExc_TypeError, "addVars: an index must be an int or a collection of keys, got " +
                                           py::cast<std::string>(tk::repr(i)));
        if (PyLong_CheckExact(p) || PyUnicode_Check(p)) indices.append(i);
        else if (PyIndex_Check(p)) indices.append(tk::steal(PyNumber_Index(p)));
        else indices.append(PyTuple_CheckExact(p) ? tk::borrow(p) : tk::steal(PySequence_List(p)));
    }
    for (py::handle i : indices)
        if (!PyLong_Check(i.ptr()) && !PyUnicode_Check(i.ptr())) interface_::hashed_keys(i);
    py::object t = gb_type(a[4]);
    py::object m = model_of(a[0]);
    py::object lb = bound(a[2], -1.0, "addVars"), ub = bound(a[3], 1.0, "addVars");
    Py_ssize_t n = PyList_GET_SIZE(indices.ptr());
    std::vector<PyObject *> stack;
    stack.reserve(static_cast<size_t>(n) + 5);
    stack.push_back(m.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) stack.push_back(PyList_GET_ITEM(indices.ptr(), i));
    for (PyObject *v : {lb.ptr(), ub.ptr(), a[5].ptr(), t.ptr()}) stack.push_back(v);
    py::object vars = tk::steal(PyObject_VectorcallMethod(QUOR_STR("addVars").ptr(), stack.data(),
                                                          static_cast<size_t>(n) + 1,
                                                          QUOR_KWNAMES("lb", "ub", "name", "vtype").ptr()));
    made(a[0], vars, t, lb, ub, py::handle());
    return vars;
}

py::object get_vars(tk::Args &a) { return backend::call(updated(a[0]), QUOR_STR("getVars")); }

py::object get_constrs(tk::Args &a) { return backend::call(updated(a[0]), QUOR_STR("getConstrs")); }

// gurobipy refuses a row holding a variable that is not its model's before it
// adds it: the row's variables are read only then, to name the one refused.
py::object add_constr(tk::Args &a) {
    py::object row = checked_row(a[1], "addConstr");
    try {
        return backend::call_kw(model_of(a[0]), QUOR_STR("addConstr"), {row}, {a[2]}, QUOR_KWNAMES("name"));
    } catch (py::error_already_set &) {
        read_operand(a[0], a[1], "addConstr", false);
        throw;
    }
}

bool is_generator_expression(py::handle o) {
    if (!PyGen_Check(o.ptr())) return false;
    py::object code = attr(o, QUOR_STR("gi_code"));
    return tk::op::test(attr(code, QUOR_STR("co_name")), QUOR_STR("<genexpr>"), Py_EQ);
}

// The size in UTF-8 of str(o) and a separator; with `items`, of a tuple's
// items each (a key of gurobipy's row names).
Py_ssize_t text_size(PyObject *o, bool items = false) {
    Py_ssize_t size = 0;
    if (items && PyTuple_Check(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) size += text_size(PyTuple_GET_ITEM(o, i));
        return size;
    }
    py::object text = tk::steal(PyObject_Str(o));
    if (!PyUnicode_AsUTF8AndSize(text.ptr(), &size)) throw py::error_already_set();
    return size + 1;
}

// lin_exprs: a list or tuple drawn by the reader, or a generator it left undrawn.
py::object add_constrs(tk::Args &a) {
    py::handle self = a[0], rows = a[1], name = a[2];
    py::object m = model_of(self);
    bool named = PyUnicode_GET_LENGTH(name.ptr()) > 0;
    // gurobipy names the rows of a generator expression from its loop
    // variables: the rows are checked with the key gurobipy reads for each,
    // then handed to it as a generator expression over those keys. A key
    // whose name Gurobi cannot hold (name[k1,k2,...] beyond 255 bytes) names
    // its row by position, as a list's rows are named.
    if (is_generator_expression(rows) && k.genexpr_key != Py_None) {
        py::object key = tk::steal(PyObject_CallOneArg(k.genexpr_key, rows.ptr()));
        py::list keys, drawn, checked;
        Py_ssize_t base = named ? text_size(name.ptr()) : 0;
        for (py::handle row : rows) {
            py::object kv = tk::steal(PyObject_CallNoArgs(key.ptr()));
            bool fits = !named || base + text_size(kv.ptr(), true) <= 255;
            keys.append(fits ? kv : py::object(py::int_(PyList_GET_SIZE(keys.ptr()))));
            drawn.append(row);
        }
        for (py::handle row : drawn) checked.append(checked_row(row, "addConstrs", self));  // after the caller's code
        py::object replay = tk::steal(PyObject_CallFunctionObjArgs(
            k.replay, keys.ptr(), tk::steal(PyObject_GetIter(checked.ptr())).ptr(), nullptr));
        backend::call_kw(m, QUOR_STR("addConstrs"), {replay}, {name}, QUOR_KWNAMES("name"));
        return py::none();
    }
    py::object fmt = named ? attr(tk::unicode("{}[{}]"), QUOR_STR("format")) : py::object();
    py::list checked, drawn = tk::steal(PySequence_List(rows.ptr()));  // a generator drawn before any row is read
    for (py::handle row : drawn) checked.append(checked_row(row, "addConstrs", self));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checked.ptr()); ++i) {
        py::object row_name = named ? fmt(name, py::int_(i)) : py::str("");
        backend::call_kw(m, QUOR_STR("addConstr"), {PyList_GET_ITEM(checked.ptr(), i)}, {row_name}, QUOR_KWNAMES("name"));
    }
    return py::none();
}

// expr, min_value and max_value as the reader took them (numbers or expressions of the model, min_value
// above max_value refused).
py::object add_range(tk::Args &a) {
    py::object m = model_of(a[0]);
    auto add = [&](py::handle op, std::initializer_list<py::handle> args) {
        backend::call_kw(m, op, args, {a[4]}, QUOR_KWNAMES("name"));
        return py::none();
    };
    Row lo, hi;
    if (!read_row(a[1], a[2], -1.0, lo, "addRange") || !read_row(a[1], a[3], 1.0, hi, "addRange"))
        return add(QUOR_STR("addRange"), {a[1], bound(a[2], -1.0, "addRange"), bound(a[3], 1.0, "addRange")});
    if (lo.right_terms || hi.right_terms) {
        // an expression side: no range row holds it. Each side is a row of its own, its terms against its
        // judged side (one that never holds against Gurobi's infinity, as a range's), both built before either is added
        py::object rows[2];
        for (int i = 0; i < 2; ++i) {
            Row &r = i ? hi : lo;
            backend::Judged j = backend::judge_side(r.side, r.constant, r.sense, "addRange");
            rows[i] = row_of(terms_of(r), j.sense, j.never ? py::float_(-j.sense * k.infinity) : judged_value(j));
        }
        for (py::handle row : rows) add(QUOR_STR("addConstr"), {row});
        return py::none();
    }
    if (lo.plain && hi.plain && backend::num_is_zero(lo.constant)) return add(QUOR_STR("addRange"), {a[1], lo.rhs, hi.rhs});
    backend::Judged l = backend::judge_side(lo.side, lo.constant, -1.0, "addRange");
    backend::Judged h = backend::judge_side(hi.side, hi.constant, 1.0, "addRange");
    py::object terms = terms_of(lo);
    // a side that never holds makes the range infeasible, whatever the
    // variables reach: it goes as a row against Gurobi's infinity
    if (l.never || h.never) {
        double sense = l.never ? -1.0 : 1.0;
        return add(QUOR_STR("addConstr"), {row_of(terms, sense, py::float_(-sense * k.infinity))});
    }
    return add(QUOR_STR("addRange"), {terms, judged_value(l), judged_value(h)});
}

py::object calc_lbub_and_expr(tk::Args &a) {
    py::handle constr = a[1];
    py::object lhs = attr(constr, QUOR_STR("_lhs")), rhs = attr(constr, QUOR_STR("_rhs"));
    py::object sense = attr(constr, QUOR_STR("_sense"));
    py::object inf = a.global(QUOR_STR("INFINITY"));
    py::object ninf = tk::op::neg(inf);
    // An expression on the right: compare lhs - rhs with 0.
    py::object bound = rhs, expr = lhs;
    if (!is_real(rhs) && !PyIndex_Check(rhs.ptr())) {
        bound = py::int_(0);
        expr = tk::op::sub(lhs, rhs);
    }
    if (tk::op::test(sense, QUOR_STR(">"), Py_EQ)) return py::make_tuple(bound, inf, expr);
    if (tk::op::test(sense, QUOR_STR("<"), Py_EQ)) return py::make_tuple(ninf, bound, expr);
    return py::make_tuple(bound, bound, expr);
}

py::object num_vars(tk::Args &a) {
    py::object m = updated(a[0]);
    py::handle vtype = a[1];
    if (vtype.is_none()) return attr(m, QUOR_STR("NumVars"));
    if (tk::op::test(vtype, k.vt_continuous, Py_EQ))
        return tk::op::sub(attr(m, QUOR_STR("NumVars")), attr(m, QUOR_STR("NumIntVars")));
    if (tk::op::test(vtype, k.vt_integer, Py_EQ))
        return tk::op::sub(attr(m, QUOR_STR("NumIntVars")), attr(m, QUOR_STR("NumBinVars")));
    return attr(m, QUOR_STR("NumBinVars"));
}

py::object num_constraints(tk::Args &a) { return attr(updated(a[0]), QUOR_STR("NumConstrs")); }

// Keeps the gurobipy Model (and its parameters) and empties it.
py::object clear_(tk::Args &a) {
    py::object m = updated(a[0]);
    for (const char *get : {"getGenConstrs", "getSOSs", "getQConstrs", "getConstrs", "getVars"}) {
        py::object items = backend::call(m, tk::unicode(get));
        if (PyObject_Size(items.ptr()) > 0) backend::call(m, QUOR_STR("remove"), {items});
    }
    tk::set_attr(m, QUOR_STR("NumObj"), py::int_(0));
    backend::call(m, QUOR_STR("setObjective"), {py::int_(0)});
    backend::call(m, QUOR_STR("reset"), {py::int_(1)});
    update(m);
    note_solve(m, Solve::NotSolved);
    return py::none();
}

// The value of a variable or expression whose variables are `vars` (a list)
// in the last solve: refused where that solve left none.
py::object solved_value(tk::Args &a, py::handle e, py::handle vars, bool is_var) {
    std::optional<Solve> solve = last_solve(model_of(a[0]));
    Py_ssize_t n = PyList_GET_SIZE(vars.ptr());
    if (n > 0) check_solved(solve, "valueExpression", PyList_GET_ITEM(vars.ptr(), 0));
    PyObject *value = is_var ? PyObject_CallMethodOneArg(e.ptr(), QUOR_STR("getAttr").ptr(), QUOR_STR("X").ptr())
                             : PyObject_CallMethodNoArgs(e.ptr(), QUOR_STR("getValue").ptr());
    if (value) return tk::steal(value);
    if (!solve || !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // a variable added since the solve
    py::error_already_set error;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle v = PyList_GET_ITEM(vars.ptr(), i);
        PyObject *x = PyObject_CallMethodOneArg(v.ptr(), QUOR_STR("getAttr").ptr(), QUOR_STR("X").ptr());
        if (x) {
            Py_DECREF(x);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        backend::refuse_no_value("valueExpression", backend::NoValue::Changed, "value of variable " + var_label(v));
    }
    throw error;
}

py::object value_expression(tk::Args &a) {
    py::handle e = a[1];
    if (is_real(e)) return py::reinterpret_borrow<py::object>(e);
    bool var = is_type(e, k.var_type);
    if (var || is_type(e, k.linexpr_type)) {
        py::object vars = var ? tk::list_of({e}) : linexpr_terms(e).second;
        check_own(a[0], vars, "valueExpression");
        return solved_value(a, e, vars, var);
    }
    if (backend::is_number(e)) return py::reinterpret_borrow<py::object>(e);
    return backend::call(e, QUOR_STR("getValue"));
}

py::object add_sos(tk::Args &a) {
    py::handle type = backend::sos_kind(a[1], k.sos_types) == 1 ? k.sos1 : k.sos2;
    backend::SosMembers set = backend::sos_members(a[2], a[3]);
    backend::call_kw(model_of(a[0]), QUOR_STR("addSOS"), {type, set.vars}, {set.ranks}, QUOR_KWNAMES("wts"));
    return py::none();
}

py::object get_var_type(tk::Args &a) {
    updated(a[0]);
    return lib_type(attr(a[1], QUOR_STR("VType")));
}

// ---- model files -------------------------------------------------------------------

// Names whose suffix (under one compression suffix) is a model format that
// gurobipy's module-level read loads; the model's own read takes the rest
// (parameters, starts, hints, ...).
bool is_model_file(py::handle path) {
    py::object text = tk::steal(PyOS_FSPath(path.ptr()));
    if (!PyUnicode_Check(text.ptr())) return false;
    std::string name = py::cast<std::string>(backend::call(text, QUOR_STR("lower")));
    auto strip = [&](const char *suffix) {
        std::string_view n(name), s(suffix);
        if (n.size() > s.size() && n.substr(n.size() - s.size()) == s) {
            name.resize(name.size() - s.size());
            return true;
        }
        return false;
    };
    for (const char *c : {".gz", ".bz2", ".zip", ".7z", ".xz"})
        if (strip(c)) break;
    for (const char *f : {".mps", ".rew", ".lp", ".rlp", ".dua", ".dlp", ".ilp", ".opb"})
        if (strip(f)) return true;
    return false;
}

// A model file becomes a new Gurobi model (in the default environment, where
// the back end makes its models) that takes over the parameters set on the
// current one; the current model stays as it is when either step fails.
py::object read_(tk::Args &a) {
    py::handle self = a[0], path = a[1];
    py::object old = model_of(self);
    backend::check_not_a_folder(path);
    if (!is_model_file(path)) {
        backend::call(old, QUOR_STR("read"), {path});
        return py::none();
    }
    py::object gp = a.global(QUOR_STR("gp"));
    // gurobipy 13 takes the name as str only
    py::object fresh = backend::call(gp, QUOR_STR("read"), {tk::steal(PyOS_FSPath(path.ptr()))});
    try {
        auto count = [&](const char *what) { return tk::truth(attr(fresh, py::str(what))); };
        if (!count("NumVars") && !count("NumConstrs") && !count("NumSOS") && !count("NumQConstrs") &&
            !count("NumGenConstrs") && !backend::names_a_model_section(path))
            backend::refuse_no_model(path);
        py::object names = tk::builtin("dir")(attr(attr(gp, QUOR_STR("GRB")), QUOR_STR("Param")));
        for (py::handle name : names) {
            if (py::cast<std::string>(name).rfind('_', 0) == 0) continue;
            py::object mine = tk::steal(PySequence_GetItem(backend::call(old, QUOR_STR("getParamInfo"), {name}).ptr(), 2));
            py::object theirs =
                tk::steal(PySequence_GetItem(backend::call(fresh, QUOR_STR("getParamInfo"), {name}).ptr(), 2));
            if (!tk::op::test(mine, theirs, Py_EQ)) backend::call(fresh, QUOR_STR("setParam"), {name, mine});
        }
    } catch (py::error_already_set &) {
        backend::call(fresh, QUOR_STR("dispose"));
        throw;
    }
    tk::set_attr(self, QUOR_STR("_GurobiSolver__model"), fresh);
    forget_made(self);  // the old model's variables
    note_solve(fresh, Solve::NotSolved);
    return py::none();
}

// ---- objectives, solving ---------------------------------------------------------

// An objective that is a number as gurobipy takes it, a float (it takes no
// Decimal, and fails on one only at the solve); any other as it is.
py::object objective_of(py::handle e, const char *operation) {
    backend::Num n;
    if (PyFloat_CheckExact(e.ptr()) || PyLong_CheckExact(e.ptr()) || !backend::read_num(e, n, operation, "the objective"))
        return tk::borrow(e.ptr());
    return backend::num_float(n);
}

py::object set_objective(tk::Args &a) {
    backend::objective_number(a[1], "setObjective", "the constant of the objective");
    backend::call(model_of(a[0]), QUOR_STR("setObjective"), {objective_of(a[1], "setObjective")});
    return py::none();
}

py::object set_objective_n(tk::Args &a) {
    // gurobipy refuses None as the priority: None is the default, 0.
    auto [index, priority, weight] = backend::objective_n(a[2], a[3], a[4], -2147483648.0, py::int_(0));
    backend::objective_number(a[1], "setObjectiveN", "the constant of the objective");
    backend::call_kw(model_of(a[0]), QUOR_STR("setObjectiveN"), {objective_of(a[1], "setObjectiveN"), index, priority, weight},
                     {a[5]}, QUOR_KWNAMES("name"));
    return py::none();
}

// The Gurobi model on which the last optimize set OutputFlag 0, if any.
PyObject *quiet_model(py::handle self) { return tk::dict_item(self.ptr(), QUOR_STR("_GurobiSolver__quiet")); }

// OutputFlag is 0 on the model.
bool is_quiet(py::handle m) {
    py::object info = backend::call(m, QUOR_STR("getParamInfo"), {QUOR_STR("OutputFlag")});
    PyObject *value = PyTuple_Check(info.ptr()) && PyTuple_GET_SIZE(info.ptr()) > 2 ? PyTuple_GET_ITEM(info.ptr(), 2)
                                                                                     : nullptr;
    return value && PyLong_CheckExact(value) && PyLong_AsLong(value) == 0;
}

// Gurobi's FeasibilityTol takes 1e-9 to 1e-2.
constexpr backend::SettingRanges gurobi_ranges{HUGE_VAL, HUGE_VAL, 1e-9, 1e-2};

py::object optimize_(tk::Args &a) {
    py::handle self = a[0];
    py::object m = model_of(self);
    py::object params = attr(self, QUOR_STR("_params"));
    backend::check_settings(params, gurobi_ranges);
    py::object time_limit = attr(params, QUOR_STR("TimeLimit"));
    if (tk::truth(time_limit)) backend::call(self, QUOR_STR("setTimeLimit"), {time_limit});
    py::object gap = attr(params, QUOR_STR("MIPGap"));
    if (tk::truth(gap)) tk::set_attr(attr(m, QUOR_STR("Params")), QUOR_STR("MIPGap"), gap);
    py::object precision = attr(params, QUOR_STR("Precision"));
    if (tk::truth(precision)) tk::set_attr(attr(m, QUOR_STR("Params")), QUOR_STR("FeasibilityTol"), precision);
    bool output = tk::truth(attr(params, QUOR_STR("EnableOutput")));
    // Reading OutputFlag costs less than setting it: on a model whose last
    // optimize set 0, 0 is set again only where it no longer holds (setting 1
    // prints Gurobi's notice every time).
    if (output || quiet_model(self) != m.ptr() || !is_quiet(m)) {
        backend::call(m, QUOR_STR("setParam"), {QUOR_STR("OutputFlag"), py::int_(output ? 1 : 0)});
        tk::set_attr(self, QUOR_STR("_GurobiSolver__quiet"), output ? py::none() : m);
    }
    bool maximize = tk::op::test(a[1], k.obj_max, Py_EQ);
    tk::set_attr(m, QUOR_STR("ModelSense"), obj(maximize ? k.grb_maximize : k.grb_minimize));
    // Gurobi catches Ctrl-C itself while it solves; terminate() stops it otherwise.
    backend::SolveInterrupt interrupt(attr(m, QUOR_STR("terminate")));
    forget_made(self);  // optimize updates the model
    try {
        tk::long_call([&] { return backend::call(m, QUOR_STR("optimize")); });
    } catch (py::error_already_set &) {
        try {
            note_solution(m);
        } catch (py::error_already_set &) {
            note_solve(m, Solve::NoSolution);
        }
        throw;
    }

    py::object status = attr(m, QUOR_STR("Status"));
    bool interrupted = tk::op::test(status, k.interrupted, Py_EQ);
    py::object result;
    // Stopped by the time limit (or Ctrl-C): feasible only with a solution in hand.
    if (interrupted || tk::op::test(status, k.time_limit, Py_EQ)) {
        bool found = tk::op::test(attr(m, QUOR_STR("SolCount")), py::int_(0), Py_GT);
        result = obj(found ? k.feasible : k.no_solution);
    } else {
        result = backend::map_status(status, k.status_table, k.status_error);
    }
    if (result.ptr() == k.optimal || result.ptr() == k.feasible)
        note_solve(m, Solve::Solved);
    else
        note_solution(m);
    interrupt.finish(interrupted);
    return result;
}

// ---- bounds hook -----------------------------------------------------------------

// (lo, hi) of a number, Var or LinExpr over the variables' bounds; a bound at
// or beyond INFINITY (Gurobi's own infinity included) is open.
py::object expr_bounds(tk::Args &a) {
    py::handle e = a[1];
    backend::Range r;
    auto add_var = [&](double coeff, py::handle v) {
        backend::add_term(r, coeff, as_double(attr(v, QUOR_STR("LB"))), as_double(attr(v, QUOR_STR("UB"))));
    };
    if (is_real(e) || PyIndex_Check(e.ptr())) {
        backend::add_term(r, 1.0, as_double(e), as_double(e));
    } else if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(k.var_type))) {
        updated(a[0]);
        add_var(1.0, e);
    } else if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(k.linexpr_type))) {
        updated(a[0]);
        double c = as_double(backend::call(e, QUOR_STR("getConstant")));
        backend::add_term(r, 1.0, c, c);
        auto [coeffs, vars] = linexpr_terms(e);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coeffs.ptr()); ++i)
            add_var(as_double(PyList_GET_ITEM(coeffs.ptr(), i)), PyList_GET_ITEM(vars.ptr(), i));
    } else {
        r.lo = -HUGE_VAL;
        r.hi = HUGE_VAL;
    }
    return backend::range_tuple(r);
}

// ---- declarations ----------------------------------------------------------------

void init(tk::Module &m) {
    // Every import comes first: a missing gurobipy leaves gp.tupledict unchanged.
    m.import_module("warnings");
    m.import_module("gurobipy", "gp");
    m.import_from("typing", {"Any"});
    m.import_from("collections.abc", {"Generator", "Sequence"});
    m.import_from("quor.constants", {"CmpType", "ObjType", "OptimizationStatus", "SOSType", "Vtype"});
    m.import_from("quor.interface_", {"IConstraint", "IModel", "ITupledict", "IVar"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.tupledict", {"tupledict"});
    m.import_from("quor.utilx", {"INFINITY", "is_bool_var"});
    m.import_from("quor.variable", {"IntervalVar"});
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));

    py::object gp = m.get("gp");
    py::object td = attr(gp, QUOR_STR("tupledict"));
    py::object own = attr(td, QUOR_STR("__dict__"));
    py::object lib = m.get("tupledict");
    tk::set_attr(td, QUOR_STR("quicksum"), own[py::str("sum")]);
    tk::set_attr(td, QUOR_STR("quickprod"), own[py::str("prod")]);
    tk::set_attr(td, QUOR_STR("quickselect"), own[py::str("select")]);
    tk::set_attr(td, QUOR_STR("keyset"), attr(lib, QUOR_STR("_key_set_for_gurobi")));
    tk::set_attr(td, QUOR_STR("keyPatternSet"), attr(lib, QUOR_STR("keyPatternSet")));

    py::object grb = attr(gp, QUOR_STR("GRB"));
    py::object vt = m.get("Vtype"), cmp = m.get("CmpType");
    py::object status = m.get("OptimizationStatus");
    for (auto [from, slot, name] : std::initializer_list<std::tuple<py::handle, PyObject **, const char *>>{
             {grb, &k.grb_binary, "BINARY"}, {grb, &k.grb_integer, "INTEGER"}, {grb, &k.grb_continuous, "CONTINUOUS"},
             {grb, &k.sos1, "SOS_TYPE1"}, {grb, &k.sos2, "SOS_TYPE2"}, {grb, &k.grb_le, "LESS_EQUAL"},
             {grb, &k.grb_ge, "GREATER_EQUAL"}, {grb, &k.grb_eq, "EQUAL"}, {grb, &k.grb_maximize, "MAXIMIZE"},
             {grb, &k.grb_minimize, "MINIMIZE"}, {grb, &k.time_limit, "TIME_LIMIT"},
             {grb, &k.interrupted, "INTERRUPTED"}, {vt, &k.vt_binary, "BINARY"}, {vt, &k.vt_integer, "INTEGER"},
             {vt, &k.vt_continuous, "CONTINUOUS"}, {cmp, &k.cmp_le, "LESS_EQUAL"}, {cmp, &k.cmp_ge, "GREATER_EQUAL"},
             {cmp, &k.cmp_eq, "EQUAL"}, {status, &k.status_error, "ERROR"}, {status, &k.optimal, "OPTIMAL"},
             {status, &k.feasible, "FEASIBLE"}, {status, &k.no_solution, "NO_SOLUTION_FOUND"}})
        keep(*slot, attr(from, tk::unicode(name)));
    keep(k.obj_max, attr(m.get("ObjType"), QUOR_STR("MAXIMIZE")));
    keep(k.sos_types, m.get("SOSType"));
    keep(k.var_type, attr(gp, QUOR_STR("Var")));
    keep(k.linexpr_type, attr(gp, QUOR_STR("LinExpr")));
    keep(k.tempconstr_type, attr(gp, QUOR_STR("TempConstr")));
    k.infinity = as_double(attr(grb, QUOR_STR("INFINITY")));
    [[maybe_unused]] static bool registered = (backend::add_constant_object_reader(gurobi_constant, true), true);
    auto g = [&](const char *name) { return attr(grb, tk::unicode(name)); };
    auto s = [&](const char *name) { return attr(status, tk::unicode(name)); };
    keep(k.status_table, backend::status_table({{g("OPTIMAL"), s("OPTIMAL")}, {g("INFEASIBLE"), s("INFEASIBLE")},
                                                 {g("UNBOUNDED"), s("UNBOUNDED")}, {g("CUTOFF"), s("CUTOFF")},
                                                 {g("LOADED"), s("LOADED")}}));
    {
        // without it a generator expression's rows are checked and named as a list's
        PyObject *util = PyImport_ImportModule("gurobipy._modelutil");
        PyObject *key = util ? PyObject_GetAttrString(util, "_genexpr_key") : nullptr;
        Py_XDECREF(util);
        if (!key && !tk::clear_exception()) throw py::error_already_set();
        keep(k.genexpr_key, key ? tk::steal(key) : py::none());
        keep(k.replay, tk::steal(PyRun_String("lambda keys, rows: (next(rows) for key in keys)", Py_eval_input,
                                              m.globals().ptr(), m.globals().ptr())));
    }

    // gurobipy's X and Pi, refused where no solve of a model the back end made gave them
    tk::set_attr(attr(gp, QUOR_STR("Var")), QUOR_STR("X"),
                 tk::builtin("property")(tk::make_function({"X", "(self)", var_x}, {m.globals(), "Var.X", m.postponed()})));
    tk::set_attr(attr(gp, QUOR_STR("Constr")), QUOR_STR("Pi"),
                 tk::builtin("property")(tk::make_function({"Pi", "(self)", constr_pi}, {m.globals(), "Constr.Pi", m.postponed()})));

    m.def({"_get_gb_type", "(vtype)", [](tk::Args &a) { return gb_type(a[0]); }});
    m.def({"_get_type", "(gtype)", [](tk::Args &a) { return lib_type(a[0]); }});

    auto c = m.cls("GurobiSolver", py::make_tuple(m.get("IModel")));
    c.no_copies(true);
    auto def = [&](const tk::Def &d) { backend::def_override(m, c, backend::one_thread_at_a_time(d)); };
    c.def({"__init__", "(self, name='')", init_});
    def({"Sum", "(self, expr_array)", [](tk::Args &a) {
             return backend::call(a.global(QUOR_STR("gp")), QUOR_STR("quicksum"), {a[1]});
         }});
    def({"setHint", "(self, start: list[tuple[IVar, Real]])", set_hint});
    def({"setTimeLimit", "(self, time_limit_seconds: int)", set_time_limit});
    def({"wall_time", "(self) -> float", [](tk::Args &a) {
             return tk::op::mul(attr(model_of(a[0]), QUOR_STR("Runtime")), py::int_(1000));
         }});
    def({"iterations", "(self)", [](tk::Args &) -> py::object { tk::raise(PyExc_NotImplementedError, py::tuple()); }});
    def({"nodes", "(self)", [](tk::Args &) -> py::object { tk::raise(PyExc_NotImplementedError, py::tuple()); }});
    def({"addVar", "(self, lb=0.0, ub=INFINITY, vtype: Vtype = Vtype.CONTINUOUS, name: str = '') -> IVar", add_var});
    def({"addVars",
         "(self, *indices, lb=0.0, ub=INFINITY, vtype: Vtype = Vtype.CONTINUOUS, name: str = '') -> ITupledict",
         add_vars});
    def({"getVars", "(self) -> list[IVar]", get_vars});
    def({"getConstrs", "(self) -> list[IConstraint]", get_constrs});
    def({"addConstr", "(self, lin_expr, name: str) -> IConstraint", add_constr});
    def({"addConstrs", "(self, lin_exprs: list | Generator | tuple, name: str)", add_constrs});
    def({"setObjective", "(self, expr)", set_objective});
    def({"setObjectiveN", "(self, expr, index: int, priority: int = None, weight: float = 1, name: str = '')",
         set_objective_n});
    def({"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str)", logical(true)});
    def({"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", logical(false)});
    def({"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", add_gen_constr_xor});
    def({"addGenConstrPWL",
         "(self, var_x: IVar, var_y: IVar, x_range: list[float], y_range: list, cmp_type, M, name: str)",
         [](tk::Args &a) {
             return forward_base(a, QUOR_STR("addGenConstrPWL"), QUOR_KWNAMES("cmp_type", "M", "name"),
                                 {a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
         }});
    def({"addGenConstrIndicator",
         "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: float, M=None, name: str = '')",
         add_gen_constr_indicator});
    def({"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator});
    def({"addGenConstrAbs", "(self, resvar, var_abs: IVar, M, name: str)", add_gen_constr_abs});
    def({"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply});
    def({"addRange", "(self, expr, min_value: Real, max_value: Real, name: str)", add_range});
    def({"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", calc_lbub_and_expr});
    def({"addConstrOr",
         "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name: str = '')",
         add_constr_or});
    def({"numVars", "(self, vtype: Vtype | None = None) -> int", num_vars});
    def({"numConstraints", "(self) -> int", num_constraints});
    def({"write", "(self, filename: str, obfuscated=False)", [](tk::Args &a) -> py::object {
             backend::check_filename(a[1]);
             backend::call(model_of(a[0]), QUOR_STR("write"), {a[1]});
             forget_made(a[0]);  // write updates the model
             return py::none();
         }});
    def({"read", "(self, path: str)", read_});
    backend::property_override(m, c, backend::one_thread_at_a_time({"ObjVal", "(self) -> Real", [](tk::Args &a) {
                                                              py::object model = model_of(a[0]);
                                                              check_solved(last_solve(model), "ObjVal", py::handle(),
                                                                           "objective value");
                                                              return attr(model, QUOR_STR("ObjVal"));
                                                          }}));
    def({"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE)", optimize_});
    def({"clear", "(self)", clear_});
    def({"close", "(self)", [](tk::Args &a) -> py::object {
             tk::set_attr(a[0], QUOR_STR("_GurobiSolver__quiet"), py::none());
             forget_made(a[0]);
             backend::call(model_of(a[0]), QUOR_STR("close"));
             return py::none();
         }});
    def({"addNoOverlap", "(self, interval_vars, M, name: str)", add_no_overlap});
    def({"newIntervalVar", "(self, start, size, end, name: str)", backend::interval_var});
    def({"valueExpression", "(self, expression)", value_expression});
    def({"setNumThreads", "(self, num_theads: int)", [](tk::Args &a) -> py::object {
             backend::check_setting(a[1], "setNumThreads: num_theads", 0.0, 1024.0, true);
             backend::call(model_of(a[0]), QUOR_STR("setParam"), {QUOR_STR("Threads"), a[1]});
             return py::none();
         }});
    def({"addGenConstrMax",
         "(self, target_expr, cmp_type: CmpType, max_array: list, name: str = '', M: Real | None = None)",
         [](tk::Args &a) {
             py::list items = interface_::package_floats(a[3], "addGenConstrMax");
             return forward_base(a, QUOR_STR("addGenConstrMax"), py::handle(), {a[1], a[2], items, a[4], a[5]});
         }});
    def({"addGenConstrMin",
         "(self, target_expr, cmp_type: CmpType, min_array: list, name: str = '', M: Real | None = None)",
         [](tk::Args &a) {
             py::list items = interface_::package_floats(a[3], "addGenConstrMin");
             return forward_base(a, QUOR_STR("addGenConstrMin"), py::handle(), {a[1], a[2], items, a[4], a[5]});
         }});
    def({"addSOS", "(self, type, vars: Sequence[IVar], wts=None, name=None)", add_sos});
    def({"getVarType", "(self, var) -> Vtype", get_var_type});
    c.def({"_expr_bounds", "(self, expr) -> tuple[float, float]", expr_bounds});
    backend::set_back_end(c.build(), {.read = read_operand, .name_limit = 255, .any_rows = true, .named_rows = true, .of_model = true,
                                      .native_and_or = true, .bool_indicator = true, .bounds_binary = bounds_binary});
}

}  // namespace
QUOR_MODULE("quor.gurobisolver", init, {.postponed = true});
}  // namespace quor
