// quor.commonsolver: CommonModelSolver, the back end of Model over OR-tools'
// linear solver wrapper, the dual value given to its constraint class and the
// split of a linear constraint into bounds and expression.
#include "commonsolver.h"
#include "utilx.h"
#include "variable_linear.h"

#include <cmath>
#include <string_view>
#include <string>
#include <vector>

namespace quor::commonsolver {

// Shorthand for tk::get_attr, visible outside this namespace.
py::object attr(py::handle o, py::handle name) { return tk::get_attr(o, name); }

namespace {

namespace op = tk::op;
using backend::call;
using backend::call_kw;

// Fixed when the module is initialised, kept for the life of the process.
PyObject *vtype_continuous = nullptr, *vtype_integer = nullptr, *vtype_binary = nullptr;
PyObject *natural_row = nullptr;  // the natural API's LinearConstraint
PyObject *offset_key = nullptr;   // OFFSET_KEY as imported
PyObject *set_coefficient = nullptr;      // Constraint.SetCoefficient, without the check of its arguments
PyObject *model_solver_class = nullptr;   // CommonModelSolver
// Solver.NumVar and Solver.IntVar, and the OR-tools functions that each only hands its arguments on to
PyObject *num_var_method = nullptr, *int_var_method = nullptr, *num_var_native = nullptr, *int_var_native = nullptr;
PyObject *variable_class = nullptr;       // OR-tools' linear variable class


// CBC stops the process at solve time when two rows or two variables share a
// name; on CBC a repeated name gets the first free suffix _1, _2, ... (as
// OR-tools' LP export numbers them). Elsewhere the names pass unchanged.
py::object unique_name(py::handle self, py::handle names_attr, py::handle name) {
    // Only a non-empty str takes part in renaming; anything else is returned as given.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0) return tk::borrow(name.ptr());
    py::object names = tk::get_attr(self, names_attr);
    // None means this back end keeps no registry, which init_ sets for every engine but CBC.
    if (names.is_none()) return tk::borrow(name.ptr());
    // names: {"used": set of names given, "next": base name -> next suffix to try}
    PyObject *used = PyDict_GetItemWithError(names.ptr(), QUOR_STR("used").ptr());
    PyObject *next = used ? PyDict_GetItemWithError(names.ptr(), QUOR_STR("next").ptr()) : nullptr;
    // Both keys must be present. An error from the lookup is kept; otherwise a RuntimeError is
    // raised.
    if (!used || !next) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "name registry damaged");
        throw py::error_already_set();
    }
    // The first use of a name is recorded and returned unchanged.
    if (!tk::check(PySet_Contains(used, name.ptr()))) {
        tk::check(PySet_Add(used, name.ptr()));
        return tk::borrow(name.ptr());
    }
    // The search starts at the suffix stored for this base name, so repeats do not rescan from _1.
    // For example, x, x, x gives x, x_1, x_2, and the next try for x is 3.
    long long k = 1;
    if (PyObject *start = PyDict_GetItemWithError(next, name.ptr())) {
        k = PyLong_AsLongLong(start);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object out;
    // Skips suffixes already taken, such as a name the caller gave as x_1 directly.
    for (;; ++k) {
        out = tk::steal(PyUnicode_FromFormat("%U_%lld", name.ptr(), k));
        if (!tk::check(PySet_Contains(used, out.ptr()))) break;
    }
    tk::check(PySet_Add(used, out.ptr()));
    // Stores k + 1, the first suffix not yet tried for this base name.
    tk::check(PyDict_SetItem(next, name.ptr(), py::int_(k + 1).ptr()));
    return out;
}

py::object name_registry() {
    py::dict d;
    d[QUOR_STR("used")] = py::set();
    d[QUOR_STR("next")] = py::dict();
    return d;
}

void reset_names(py::handle self) {
    // Only registries that exist are renewed, so after clear a CBC model may reuse every name.
    for (py::handle attr_name : {QUOR_STR("_CommonModelSolver__row_names"), QUOR_STR("_CommonModelSolver__var_names")})
        if (!tk::get_attr(self, attr_name).is_none()) tk::set_attr(self, attr_name, name_registry());
}

py::object owner_mark(py::handle self) { return tk::get_attr(self, QUOR_STR(variable::OWNER_ATTR)); }

using backend::refuse_nan;

// Sets coeffs' terms, checked already, on a new OR-tools constraint.
void set_terms(py::handle target, py::handle coeffs) {
    // coeffs maps OR-tools variables to the floats built by read_expr. Each term goes through the
    // stored class-level SetCoefficient, and its result is dropped at once.
    Py_ssize_t pos = 0;
    PyObject *var = nullptr, *coeff = nullptr;
    while (PyDict_Next(coeffs.ptr(), &pos, &var, &coeff)) {
        PyObject *args[] = {target.ptr(), var, coeff};
        tk::steal(PyObject_Vectorcall(set_coefficient, args, 3, nullptr));
    }
}

// A bound as OR-tools takes it: a float, at or beyond INFINITY OR-tools' own infinity.
py::object solver_bound(py::handle v, double sign, const char *what, bool &opened) {
    // a float or int well inside INFINITY as the float it is
    if (PyFloat_CheckExact(v.ptr()) && std::fabs(PyFloat_AS_DOUBLE(v.ptr())) < backend::INFINITY_BOUND)
        return tk::borrow(v.ptr());
    // An exact int strictly between -1e12 and 1e12 becomes the float of the same value.
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow && i > -1000000000000LL && i < 1000000000000LL) return py::float_(static_cast<double>(i));
        // On overflow the call returns -1 with no error set and the int falls through. A -1 with
        // an error set means the conversion itself failed.
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    // any other number read at the door (a Fraction, a Decimal, numpy's)
    backend::Num n;
    // Any other number is read as a backend::Num and handed to package_side with the side's sign.
    // package_side receives opened, which add_var checks afterwards to record the variable as
    // open.
    if (backend::read_num(v, n, "addVar", what))
        return backend::package_side(backend::num_float(n), sign, HUGE_VAL, "addVar", what, &opened);
    // A value read_num does not take goes to package_side as it is, and float_number then converts
    // the result.
    return backend::float_number(backend::package_side(v, sign, HUGE_VAL, "addVar", what, &opened), "addVar", what);
}

// No objective, no solution and no variables counted: a new or cleared model.
void fresh_model(py::handle self) {
    // Resets the objective list and the three type counters that add_var increments and numVars
    // reads.
    tk::set_attr(self, QUOR_STR("_objective_n_list"), py::list());
    objective_changed(self);
    no_solution(self, py::none());
    for (py::handle count : {QUOR_STR("_num_inter_vars"), QUOR_STR("_num_binary_vars"), QUOR_STR("_num_coutinuous_vars")})
        tk::set_attr(self, count, py::int_(0));
}

// ---- constraint records ------------------------------------------------------------

py::object linear_constraint_init(tk::Args &a) {
    py::handle self = a[0];
    // Stores the parts under the mangled names that read_row, lbAndUb and
    // change_to_linear_constraint read back.
    tk::set_attr(self, QUOR_STR("_LinearConstraint__expr"), a[1]);
    tk::set_attr(self, QUOR_STR("_LinearConstraint__lb"), a[2]);
    tk::set_attr(self, QUOR_STR("_LinearConstraint__ub"), a[3]);
    // pywraplp's LinearConstraint initialiser is looked up through the module global at each call.
    py::object base = attr(a.global(QUOR_STR("pywraplp")), QUOR_STR("LinearConstraint"));
    call(base, QUOR_STR("__init__"), {self, a[1], a[2], a[3]});
    return py::none();
}

py::object lb_and_ub(tk::Args &a) {
    Row r;
    // row_operation, when set, names the calling operation in errors; otherwise lbAndUb is named.
    read_row(a[0], r, row_operation ? row_operation : "lbAndUb");
    return judged_bounds(a, r);
}

py::object change_to_linear_constraint(tk::Args &a) {
    py::handle c = a[0];
    // Refuses an array before reading its attributes.
    backend::refuse_array(c, row_operation ? row_operation : "calc_lbub_and_expr", "the row");
    // Rebuilds the row as this module's LinearConstraint from its three stored parts.
    return a.global(QUOR_STR("LinearConstraint"))(attr(c, QUOR_STR("_LinearConstraint__expr")),
                                                  attr(c, QUOR_STR("_LinearConstraint__lb")), attr(c, QUOR_STR("_LinearConstraint__ub")));
}

// ---- solver, variables and rows -------------------------------------------------------

py::object init_(tk::Args &a) {
    py::handle self = a[0], solver_id = a[1], name = a[2];
    // IModel's initialiser runs before any attribute of this back end is set.
    call(a.global(QUOR_STR("IModel")), QUOR_STR("__init__"), {self, solver_id, name});
    tk::set_attr(self, QUOR_STR("_name"), name);
    py::object solver_class = attr(a.global(QUOR_STR("pywraplp")), QUOR_STR("Solver"));
    py::object solver = call(solver_class, QUOR_STR("CreateSolver"), {solver_id});
    // Without a solver every later operation would fail on None.
    if (solver.is_none())
        tk::raise(PyExc_ValueError, "the installed OR-tools has no solver for the identifier " +
                                        py::cast<std::string>(tk::repr(solver_id)));
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__solver"), solver);
    // SCIP and CP-SAT catch Ctrl-C themselves and stop without a word; left to
    // optimize, it stops them through InterruptSolve and reaches the caller.
    py::object version = call(solver, QUOR_STR("SolverVersion"));
    // Tailmatch with direction -1 tests whether the version begins with prefix. A version that is
    // not a str falls back to its own startswith method.
    auto engine = [&](py::handle prefix) {
        if (PyUnicode_Check(version.ptr()))
            return tk::check(static_cast<int>(PyUnicode_Tailmatch(version.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1))) != 0;
        return tk::truth(call(version, QUOR_STR("startswith"), {prefix}));
    };
    const char *own_ctrl_c = nullptr;
    if (engine(QUOR_STR("SCIP")))
        own_ctrl_c = "misc/catchctrlc = FALSE";
    else if (engine(QUOR_STR("CP-SAT")))
        own_ctrl_c = "catch_sigint_signal:false";
    if (own_ctrl_c) call(solver, QUOR_STR("SetSolverSpecificParametersAsString"), {py::str(own_ctrl_c)});
    // (setting those parameters leaves the version as it was)
    bool cbc = engine(QUOR_STR("Cbc"));
    // Only CBC gets name registries, so unique_name renames duplicates there. Other engines store
    // None and their names pass through.
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__row_names"), cbc ? name_registry() : py::none());
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__var_names"), cbc ? name_registry() : py::none());
    // A fresh owner mark tags every variable and row this model makes. clear replaces it, so rows
    // and variables from before a clear no longer match.
    tk::set_attr(self, QUOR_STR(variable::OWNER_ATTR), variable::new_owner_mark());
    // Holds the SWIG addresses of variables created with a bound at INFINITY; add_var fills it.
    tk::set_attr(self, QUOR_STR(variable::OPEN_ATTR), py::set());
    // The id is upper-cased first, so 'glop' and 'GLOP_LINEAR_PROGRAMMING' both match GLOP.
    std::string id = py::cast<std::string>(call(tk::str(solver_id), QUOR_STR("upper")));
    auto is = [&](const char *engine) { return id == engine || id == std::string(engine) + "_LINEAR_PROGRAMMING"; };
    // Marks the pure LP engines GLOP, CLP and PDLP, each under its short or _LINEAR_PROGRAMMING
    // name.
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__lp_only"), py::bool_(is("GLOP") || is("CLP") || is("PDLP")));
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__clp"), py::bool_(is("CLP")));
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__time_limit"), py::int_(0));
    // OR-tools' HiGHS interface answers a row's activity as its dual value
    // and stops the process on a hint
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__no_duals"), py::bool_(id.rfind("HIGHS", 0) == 0));
    // Leaves the model with no objective, no solution and zero counts.
    fresh_model(self);
    return py::none();
}

py::object sum_(tk::Args &a) { return call(a.global(QUOR_STR("pywraplp")), QUOR_STR("SumArray"), {a[1]}); }

py::object set_hint(tk::Args &a) {
    // every pair read before OR-tools gets one, each variable this solver's (operand): a refused pair leaves the
    // hints as they were
    auto [vars, values] = backend::hint_pairs(a[1]);
    py::object solver = solver_of(a[0]);
    // OR-tools' HiGHS interface stops the process at solve time on any hint
    if (tk::get_attr(a[0], QUOR_STR("_CommonModelSolver__no_duals")).ptr() == Py_True)
        tk::raise(PyExc_RuntimeError, "setHint: OR-tools' HiGHS interface cannot take hints (its solve stops the process)");
    // Hints reach OR-tools only after every pair is read and the HiGHS check has passed.
    call(solver, QUOR_STR("SetHint"), {vars, values});
    return py::none();
}

// vtype is `member` of Vtype: the member itself, or an object equal to it (a
// member is equal to itself alone).
bool is_vtype(py::handle vtype, PyObject *member) {
    PyObject *v = vtype.ptr();
    if (v == member) return true;
    // Identity settles the members themselves: a different member never matches, so == runs only
    // for objects that are not Vtype members.
    if (v == vtype_continuous || v == vtype_integer || v == vtype_binary) return false;
    return op::test(vtype, member, Py_EQ);
}

// The SWIG object a pywraplp proxy holds in its dict as `this`, else the proxy
// itself (borrowed). OR-tools' own functions take either; handed the proxy,
// SWIG builds its type's qualified name at each call before it reads `this`.
PyObject *swig_this(py::handle proxy) {
    // Caches the SWIG runtime type at the first match. Once it is set, only a this of exactly that
    // type is returned.
    static PyTypeObject *swig_type = nullptr;
    PyTypeObject *type = Py_TYPE(proxy.ptr());
    // A proxy with its own tp_getattro, or with this defined on its type, is returned as it is,
    // since its dict entry need not match what attribute access gives.
    if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, QUOR_STR("this").ptr()))
        return proxy.ptr();
    PyObject **d = _PyObject_GetDictPtr(proxy.ptr());
    PyObject *t = d && *d ? PyDict_GetItemWithError(*d, QUOR_STR("this").ptr()) : nullptr;
    if (!t) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return proxy.ptr();
    }
    if (Py_TYPE(t) == swig_type) return t;
    // SWIG's runtime type: "SwigPyObject", with its runtime module's prefix in recent SWIG
    std::string_view tp_name = Py_TYPE(t)->tp_name, want = "SwigPyObject";
    // Accepts 'SwigPyObject' itself, or a dotted name whose last part is SwigPyObject.
    bool swig = tp_name == want || (tp_name.ends_with(want) && tp_name[tp_name.size() - want.size() - 1] == '.');
    // A non-SWIG this, or a SWIG type other than the cached one, falls back to the proxy.
    if (swig_type || !swig) return proxy.ptr();
    swig_type = Py_TYPE(t);
    return t;
}

py::object add_var(tk::Args &a) {
    py::handle self = a[0], vtype = a[3];
    // Continuous is tested first, then integer. Anything that is not binary either is refused, and
    // binary is created through IntVar.
    bool continuous = is_vtype(vtype, vtype_continuous);
    bool integer = !continuous && is_vtype(vtype, vtype_integer);
    if (!continuous && !integer && !is_vtype(vtype, vtype_binary)) backend::refuse_vtype(vtype);
    bool opened = false;
    // Both bounds share opened, so a variable counts as open when either side reaches INFINITY.
    py::object lb = solver_bound(a[1], -1.0, "the lower bound", opened);
    py::object ub = solver_bound(a[2], 1.0, "the upper bound", opened);
    py::object name = unique_name(self, QUOR_STR("_CommonModelSolver__var_names"), a[4]);
    variable::keep_solution(self.ptr());
    tk::Fields fields(self);
    py::object solver = fields.get(QUOR_STR("_CommonModelSolver__solver"));
    fields.increment(continuous ? QUOR_STR("_num_coutinuous_vars")
                     : integer  ? QUOR_STR("_num_inter_vars")
                                : QUOR_STR("_num_binary_vars"));
    // solver.NumVar(lb, ub, name) or solver.IntVar(...): OR-tools' own function
    // straight when the method is OR-tools' wrapper of it
    py::handle method = continuous ? QUOR_STR("NumVar") : QUOR_STR("IntVar");
    PyObject *wrapper = continuous ? num_var_method : int_var_method;
    PyObject *native = continuous ? num_var_native : int_var_native;
    py::object var;
    // The native function runs directly only while the solver's class still holds OR-tools' own
    // NumVar or IntVar wrapper. An overridden method is called as a method.
    if (native && tk::class_attr(solver, method) == wrapper) {
        // Passing the SWIG object spares SWIG from building the type's qualified name on each
        // call.
        PyObject *args[] = {swig_this(solver), lb.ptr(), ub.ptr(), name.ptr()};
        var = tk::steal(PyObject_Vectorcall(native, args, 4, nullptr));
    } else {
        var = call(solver, method, {lb, ub, name});
    }
    // These tags are what check_owner and the liveness checks compare later: the type, the back
    // end and the current owner mark.
    tk::set_attr(var, QUOR_STR("v_type"), vtype);
    tk::set_attr(var, QUOR_STR("_solver"), self);
    tk::set_attr(var, QUOR_STR("_owner"), fields.get(QUOR_STR(variable::OWNER_ATTR)));
    if (opened) {
        // The SWIG this converts to an int address, which is the key under which open variables
        // are kept.
        py::object address = tk::steal(PyNumber_Long(attr(var, QUOR_STR("this")).ptr()));
        tk::check(PySet_Add(attr(self, QUOR_STR(variable::OPEN_ATTR)).ptr(), address.ptr()));
    }
    return var;
}

// read defaults to null, in which case make_row reads the row itself.
py::object make_row(py::handle self, py::handle row, py::handle given_name, Row *read = nullptr);

PyObject *natural_expr = nullptr;  // the natural API's LinearExpr
PyObject *solver_variable = nullptr;  // pywraplp.Variable

}  // namespace

// The natural API's expression classes, whose nodes read_expr walks itself.
PyObject *variable_expr_class = nullptr, *product_class = nullptr, *constant_class = nullptr, *sum_class = nullptr;

namespace {

// The constant of an OR-tools expression as read_expr reads it (a variable has none).
bool ortools_constant(py::handle e, py::object &c) {
    // A bare solver variable has constant 0.
    if (solver_variable && Py_IS_TYPE(e.ptr(), reinterpret_cast<PyTypeObject *>(solver_variable))) {
        c = py::int_(0);
        return true;
    }
    // Any other object that is not a natural expression returns false.
    if (!natural_expr || !PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject *>(natural_expr))) return false;
    Expr read;
    read_expr(e, read, "addConstr");
    c = backend::num_object(read.constant);
    return true;
}

// A row carries its back end and owner mark, so that Pi refuses it once
// clear() or close() let OR-tools free it; a row of a back end whose engine
// gives no dual values answers Pi with an error.
py::object marked_row(py::handle self, py::object row) {
    tk::set_attr(row, QUOR_STR("_solver"), self);
    tk::set_attr(row, QUOR_STR("_owner"), owner_mark(self));
    // Only back ends flagged _no_duals tag their rows; Pi then raises for those rows.
    if (attr(self, QUOR_STR("_CommonModelSolver__no_duals")).ptr() == Py_True)
        tk::set_attr(row, QUOR_STR("_no_duals"), Py_True);
    return row;
}

py::object add_constr(tk::Args &a) {
    py::handle self = a[0];
    variable::keep_solution(self.ptr());
    // The row is made first and marked after, so a refused row gets no mark.
    return marked_row(self, make_row(self, a[1], a[2]));
}

py::object get_constrs(tk::Args &a) {
    // Every row OR-tools lists is marked on each call, including rows added without addConstr.
    py::object rows = call(solver_of(a[0]), QUOR_STR("constraints"));
    for (py::handle row : rows) marked_row(a[0], tk::borrow(row.ptr()));
    return rows;
}

// Every variable among `terms` checked as one of the model whose owner mark and solver are given.
void check_terms(py::handle mark, py::handle solver, py::handle terms, const char *operation) {
    Py_ssize_t pos = 0;
    PyObject *var = nullptr, *coeff = nullptr;
    while (PyDict_Next(terms.ptr(), &pos, &var, &coeff)) variable::check_owner(var, mark.ptr(), solver.ptr(), operation);
}

// A natural row read at the door and judged, every term checked as this model's.
void read_own_row(py::handle mark, py::handle solver, py::handle row, Row &r, const char *operation) {
    // The row is read fully before any term is checked.
    read_row(row, r, operation);
    check_terms(mark, solver, r.expr.terms, operation);
}

py::object make_row(py::handle self, py::handle row, py::handle given_name, Row *read) {
    py::object solver = solver_of(self);
    // The comma expression runs refuse_no_row first; only if it returns does OR-tools' Add receive
    // the row, under a unique name.
    if (!read && !is_natural_row_instance(row))  // numpy's operators make an array of rows: refused
        return backend::refuse_no_row(row, py::handle(), "addConstr"), call(solver, QUOR_STR("Add"), {row, unique_name(self, QUOR_STR("_CommonModelSolver__row_names"), given_name)});
    // lb <= expr <= ub from the natural API (`read` when read already), read at the door and judged, made
    // here so that every term is checked before OR-tools sees it.
    Row own;
    // A row already read by addConstrs arrives as read; otherwise it is read into own here.
    if (!read) read_own_row(owner_mark(self), solver, row, *(read = &own), "addConstr");
    const Row &r = *read;
    // With no finite side the row starts unbounded at both ends.
    double l = -HUGE_VAL, u = HUGE_VAL;
    bool never = false;
    // A side with sense at most 0 sets l and one with sense at least 0 sets u, so an equality's
    // single side, with sense 0, sets both.
    for (int i = 0; i < r.count; ++i) {
        const backend::Judged &j = r.side[i];
        // An open side, at or beyond INFINITY, leaves its end infinite.
        if (j.open) continue;
        // written as its number unless the engines read that as no side (SCIP and HiGHS from 1e20)
        never = never || (j.never && !(std::fabs(j.value.d) < 1e20));
        if (j.sense <= 0.0) l = j.value.d;
        if (j.sense >= 0.0) u = j.value.d;
    }
    // A row that never holds at a side no engine holds goes with contradictory
    // sides, which OR-tools answers INFEASIBLE before any solver runs: GLOP
    // fails on an infinite side and BOP takes lb = inf as met.
    if (never || l == HUGE_VAL || u == -HUGE_VAL) {
        l = 1.0;
        u = 0.0;
    }
    // The name is taken only after the row is read and checked, so a refused row uses no name in
    // the registry.
    py::object name = unique_name(self, QUOR_STR("_CommonModelSolver__row_names"), given_name);
    // The row is created with float bounds, and its terms are set afterwards.
    py::object constraint = call(solver, QUOR_STR("Constraint"), {py::float_(l), py::float_(u), name});
    set_terms(constraint, r.expr.terms);
    return constraint;
}

// Every row of the reader's list or tuple read and checked before the first is added.
py::object add_constrs(tk::Args &a) {
    py::handle self = a[0], rows = a[1], name = a[2];
    // rows is read with the PySequence_Fast macros, so it must already be a list or a tuple.
    std::vector<Row> read(PySequence_Fast_GET_SIZE(rows.ptr()));
    py::object mark = owner_mark(self), solver = solver_of(self);
    auto row = [&](size_t i) { return py::handle(PySequence_Fast_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i))); };
    // The first pass reads and checks every row, so a refusal leaves the model without any of
    // them.
    for (size_t i = 0; i < read.size(); ++i)
        if (is_natural_row_instance(row(i))) read_own_row(mark, solver, row(i), read[i], "addConstrs");
        else backend::refuse_no_row(row(i), py::handle(), "addConstrs");
    py::object name_of = a.global(QUOR_STR("name_str_filter_empty"));
    variable::keep_solution(self.ptr());
    for (size_t i = 0; i < read.size(); ++i) {
        // count is zero only for a row the first pass did not read, and make_row then takes its
        // non-natural path. Row names come from name_str_filter_empty with the row's index.
        marked_row(self, make_row(self, row(i), name_of(name, py::int_(i)), read[i].count ? &read[i] : nullptr));
        // Each Row is released as soon as its constraint exists, so its term dict does not outlive
        // the loop step.
        read[i] = Row();
    }
    return py::none();
}

// The solver's variables, marked as this model's as addVar marks them.
py::object get_vars(tk::Args &a) {
    py::handle self = a[0];
    py::object vars = call(solver_of(self), QUOR_STR("variables"));
    py::object mark = owner_mark(self);
    for (py::handle v : vars) {
        // A variable already marked, by addVar or an earlier call, keeps its mark.
        if (PyObject_HasAttr(v.ptr(), QUOR_STR("_owner").ptr())) continue;
        tk::set_attr(v, QUOR_STR("_solver"), self);
        tk::set_attr(v, QUOR_STR("_owner"), mark);
    }
    return vars;
}

py::object num_vars(tk::Args &a) {
    py::handle self = a[0], vtype = a[1];
    // Only the Vtype members themselves select a counter. Any other value, None included, gives
    // the solver's total count.
    if (vtype.ptr() == vtype_continuous) return attr(self, QUOR_STR("_num_coutinuous_vars"));
    if (vtype.ptr() == vtype_integer) return attr(self, QUOR_STR("_num_inter_vars"));
    if (vtype.ptr() == vtype_binary) return attr(self, QUOR_STR("_num_binary_vars"));
    return call(solver_of(self), QUOR_STR("NumVariables"));
}

// The old mark keeps the names of the variables and rows OR-tools is about to free.
void retire_owner_mark(py::handle self, py::handle solver) {
    // Each variable and row still carries the old mark. The mark is a dict, and this loop fills it
    // with SWIG address to name before OR-tools frees them.
    py::object mark = owner_mark(self);
    for (py::handle list : {QUOR_STR("variables"), QUOR_STR("constraints")})
        for (py::handle v : call(solver, list)) {
            py::object address = tk::steal(PyNumber_Long(attr(v, QUOR_STR("this")).ptr()));
            tk::check(PyDict_SetItem(mark.ptr(), address.ptr(), call(v, QUOR_STR("name")).ptr()));
        }
    tk::set_attr(self, QUOR_STR(variable::OWNER_ATTR), variable::new_owner_mark());
    tk::set_attr(self, QUOR_STR(variable::OPEN_ATTR), py::set());
}

py::object clear_(tk::Args &a) {
    py::handle self = a[0];
    py::object solver = solver_of(self);
    // After close the solver is None, so no mark is retired.
    if (!solver.is_none()) retire_owner_mark(self, solver);
    call(solver, QUOR_STR("Clear"));
    // Name registries restart, so the freed rows' and variables' names may be used again.
    reset_names(self);
    fresh_model(self);
    return py::none();
}

py::object close_(tk::Args &a) {
    // clear is called as a method, so an override runs before the solver is dropped.
    call(a[0], QUOR_STR("clear"));
    tk::set_attr(a[0], QUOR_STR("_CommonModelSolver__solver"), py::none());
    return py::none();
}

py::object get_var_type(tk::Args &a) {
    py::handle var = a[1];
    variable::check_live(var.ptr(), "getVarType");
    // A non-integer variable reads as continuous. An integer variable with bounds exactly 0 and 1
    // reads back as BINARY, even if it was made as INTEGER with those bounds.
    if (!tk::truth(call(var, QUOR_STR("integer")))) return tk::borrow(vtype_continuous);
    if (op::test(attr(var, QUOR_STR("LB")), py::int_(0), Py_EQ) && op::test(attr(var, QUOR_STR("UB")), py::int_(1), Py_EQ))
        return tk::borrow(vtype_binary);
    return tk::borrow(vtype_integer);
}

// A variable or expression in the last solution, its numbers read at the door
// as rows read them. A dropped variable is refused first; one of another model
// would read that model's value, and is refused by name too, and so is a
// variable the last solve gave no value. A number is its own value.
py::object value_expression(tk::Args &a) {
    py::handle e = a[1];
    // A number passes through unchanged.
    if (backend::is_number(e)) return tk::borrow(e.ptr());
    Expr read;
    // read_expr returns false only when e is neither an expression nor a number, so e is taken as
    // a single variable.
    if (!read_expr(e, read, "valueExpression")) {
        variable::check_live(e.ptr(), "valueExpression");
        variable::check_solved(e.ptr(), "valueExpression");
        return call(e, QUOR_STR("solution_value"));
    }
    PyObject *terms = read.terms.ptr(), *var = nullptr, *coeff = nullptr;
    py::object solver = solver_of(a[0]), mark = owner_mark(a[0]);
    double value = read.constant.d;
    // Three passes make the order of errors independent of term order: a dropped variable is
    // reported before a foreign one, and a foreign one before one with no value.
    for (int pass = 0; pass < 3; ++pass)  // every variable live, then this model's, then solved
        for (Py_ssize_t pos = 0; PyDict_Next(terms, &pos, &var, &coeff);) {
            if (pass == 0) variable::check_live(var, "valueExpression");
            if (pass == 1) variable::check_owner(var, mark.ptr(), solver.ptr(), "valueExpression");
            if (pass < 2) continue;
            variable::check_solved(var, "valueExpression");
            // The coefficients are the floats that read_expr stored.
            value += PyFloat_AS_DOUBLE(coeff) * py::cast<double>(call(tk::borrow(var), QUOR_STR("solution_value")));
        }
    return py::float_(value);
}

// ---- model files -----------------------------------------------------------------------

py::object write_(tk::Args &a) {
    py::handle self = a[0], filename = a[1], obfuscated = a[2];
    // The filename is checked before anything is exported.
    backend::check_filename(filename);
    // Lower case picks the format; the file goes where it was asked.
    py::object lower = call(filename, QUOR_STR("lower"));
    auto ends = [&](const char *suffix) { return tk::truth(call(lower, QUOR_STR("endswith"), {py::str(suffix)})); };
    // An objective not yet sent to OR-tools is sent before export, keeping the sense already set
    // on the solver's objective.
    auto send_stale_objective = [&] {
        if (tk::truth(attr(self, QUOR_STR("_CommonModelSolver__objective_sent")))) return;
        // The sense of the last optimize; minimise before any.
        variable::keep_solution(self.ptr());
        py::object solver = solver_of(self);
        bool maximize = tk::truth(call(call(solver, QUOR_STR("Objective")), QUOR_STR("maximization")));
        // !maximize is passed as the minimise flag.
        send_objective(self, solver, !maximize, "write");
    };
    py::object content;
    if (ends(".lp")) {
        send_stale_objective();
        content = call(solver_of(self), QUOR_STR("ExportModelAsLpFormat"), {py::bool_(false)});
    } else if (ends(".mps")) {
        send_stale_objective();
        content = call(solver_of(self), QUOR_STR("ExportModelAsMpsFormat"), {py::bool_(true), obfuscated});
    } else if (ends(".proto")) {
        tk::raise(PyExc_TypeError, ".proto 导出异常，待修复");
    } else {
        tk::raise(PyExc_ValueError, "unsupported model file suffix in " + py::cast<std::string>(tk::repr(filename)) +
                                        ": write supports .lp and .mps");
    }
    py::dict kw;
    kw[QUOR_STR("encoding")] = py::str("utf-8");
    // The builtin open with encoding='utf-8' is used, so the text is written as UTF-8 whatever the
    // platform default is.
    py::object file = tk::steal(PyObject_Call(tk::builtin("open").ptr(), py::make_tuple(filename, "w").ptr(), kw.ptr()));
    try {
        call(file, QUOR_STR("write"), {content});
    } catch (py::error_already_set &e) {
        // close() runs with the write's error set aside, which then propagates.
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // If close itself raises, the write's error is dropped and close's error propagates
        // instead.
        PyObject *r = PyObject_CallMethodNoArgs(file.ptr(), QUOR_STR("close").ptr());
        if (r) {
            Py_DECREF(r);
            PyErr_Restore(type, value, tb);
        } else {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
        }
        throw py::error_already_set();
    }
    call(file, QUOR_STR("close"));
    return py::none();
}

// Spliced into the text of __init__'s signature.
#define SOLVER_IDS "'SCIP', 'CBC', 'SAT', 'CLP', 'GLOP', 'BOP', 'GLPK', 'HiGHS'"

void define_model_solver(tk::Module &m) {
    auto c = m.cls("CommonModelSolver", py::make_tuple(m.get("IModel")));
    c.no_copies(true);
    // Every override is wrapped by one_thread_at_a_time before def_override registers it. The
    // plain defs __init__, _set_objective_sense, calc_ava_m, _set_params and _expr_bounds are not
    // wrapped.
    auto ov = [&](const tk::Def &d) { backend::def_override(m, c, backend::one_thread_at_a_time(d)); };
    // Builds a method that calls the OR-tools solver method of that name with no arguments.
    auto getter = [](const char *method) {
        return [method](tk::Args &a) { return call(solver_of(a[0]), py::str(method)); };
    };
    c.def({"__init__", "(self, solver_id: Literal[" SOLVER_IDS "] = 'SCIP', name: str = '')", init_});
    ov({"Sum", "(self, expr_array)", sum_});
    ov({"setHint", "(self, start: list[tuple[IVar, Real]])", set_hint});
    ov({"setTimeLimit", "(self, time_limit_seconds: int)", set_time_limit});
    ov({"wall_time", "(self) -> Real", getter("wall_time")});
    ov({"iterations", "(self) -> Real", getter("iterations")});
    ov({"nodes", "(self) -> Real", getter("nodes")});
    ov({"addVar", "(self, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.CONTINUOUS, name: str = '') -> IVar",
        add_var});
    ov({"addVars",
        "(self, *indices, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.CONTINUOUS, name: str = '') -> tupledict",
        backend::interface_add_vars});
    ov({"getVars", "(self) -> list[IVar]", get_vars});
    ov({"getConstrs", "(self) -> list[IConstraint]", get_constrs});
    ov({"addConstr", "(self, lin_expr, name: str) -> IConstraint", add_constr});
    ov({"addConstrs", "(self, lin_exprs: list | Generator | tuple, name: str)", add_constrs});
    ov({"setObjective", "(self, expr)", set_objective});
    c.def({"_set_objective_sense", "(self, obj_type: ObjType)", set_objective_sense});
    ov({"setObjectiveN", "(self, expr, index: int, priority: int = 0, weight: float = 1, name: str = '')",
        set_objective_n});
    ov({"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str)", add_gen_constr_and,
        "和 addGenConstrAnd(y, [x1,x2])"});
    ov({"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", add_gen_constr_or, "或"});
    ov({"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", add_gen_constr_xor, "异或"});
    ov({"addGenConstrPWL", "(self, var_x, var_y, x_range, y_range, cmp_type, M, name: str)", add_gen_constr_pwl,
        "设置分段约束"});
    c.def({"calc_ava_m", "(self, expr)", calc_ava_m});
    ov({"addGenConstrIndicator",
        "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: float, M: float, name: str)",
        add_gen_constr_indicator, "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"});
    ov({"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator});
    ov({"addGenConstrAbs", "(self, resvar, var_abs: IVar, M, name: str)", add_gen_constr_abs});
    ov({"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply,
        "x * y = z"});
    ov({"addRange", "(self, expr, min_value: float | int, max_value: float | int, name: str)", add_range,
        "添加范围约束"});
    ov({"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", calc_lbub_and_expr});
    ov({"addConstrOr", "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name: str = '')",
        add_constr_or,
        "约束的满足情况\n\n"
        ":param constrs: 约束列表\n"
        ":param ok_num: 需要满足的个数，具体则根据cmpType\n"
        ":param cmp_type: EQUAL 恰好满足 ok_num 个，GREATER_EQUAL 至少满足，LESS_EQUAL 至多满足\n"
        ":param M: big-M，默认由变量的上下界算出\n"
        ":param name: 约束名称"});
    ov({"numVars", "(self, vtype: Vtype | None = None) -> int", num_vars});
    ov({"numConstraints", "(self) -> int", getter("NumConstraints")});
    ov({"write", "(self, filename: str, obfuscated=False)", write_});
    ov({"read", "(self, path: str)", [](tk::Args &) -> py::object { tk::raise(PyExc_RuntimeError, "not implemented"); }});
    backend::property_override(m, c, backend::one_thread_at_a_time({"ObjVal", "(self) -> Real", obj_val}));
    c.def({"_set_params", "(self)", set_params});
    ov({"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus", optimize});
    ov({"clear", "(self)", clear_});
    ov({"close", "(self)", close_});
    ov({"valueExpression", "(self, expression) -> Real", value_expression});
    ov({"newIntervalVar", "(self, start, size, end, name: str) -> IntervalVar", backend::interval_var});
    ov({"addNoOverlap", "(self, interval_vars: list[IntervalVar], M: int | None, name: str)", add_no_overlap});
    ov({"setNumThreads", "(self, num_theads: int)", [](tk::Args &a) -> py::object {
            // The count is checked against the range 0 to 2147483647 before it reaches OR-tools.
            backend::check_setting(a[1], "setNumThreads: num_theads", 0.0, 2147483647.0, true);
            call(solver_of(a[0]), QUOR_STR("SetNumThreads"), {backend::number(a[1], "setNumThreads", "the thread count")});
            return py::none();
        }});
    ov({"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", [](tk::Args &a) {
            interface_call(a, QUOR_STR("addSOS"), {a[0], a[1], a[2], a[3], a[4]});
            return py::none();
        }});
    ov({"getVarType", "(self, var: IVar) -> Vtype", get_var_type});
    // _expr_bounds is the hook that bigm::Rows reads to size big-M rows.
    c.def({"_expr_bounds", "(self, expr) -> tuple[float, float]", expr_bounds});
    // Kept for the exact type test in is_plain_back_end.
    Py_XSETREF(model_solver_class, c.build().release().ptr());
    backend::set_back_end(model_solver_class, {.read = read_operand, .of_model = true});
}

// to = o.<name>, or null where the installed OR-tools has none.
void take_optional(py::handle o, const char *name, PyObject *&to) {
    // Replaces any earlier value, so a repeated init leaves nothing stale. An attribute the module
    // lacks gives null.
    Py_XSETREF(to, tk::optional_attr(o, tk::unicode(name)).release().ptr());
}

void init(tk::Module &m) {
    m.import_from("typing", {"Any", "Literal"});
    m.import_from("collections.abc", {"Generator", "Sequence"});
    m.import_from("ortools.linear_solver", {"pywraplp"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.constants", {"SOSType"});
    m.import_from("quor.func", {"name_str_filter_empty"});
    // The two module paths are tried in turn; any Exception from the first path falls back to the
    // second.
    try {
        m.import_from("ortools.linear_solver.linear_solver_natural_api", {"OFFSET_KEY"});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        m.import_from("ortools.linear_solver.python.linear_solver_natural_api", {"OFFSET_KEY"});
    }
    Py_XSETREF(offset_key, m.get("OFFSET_KEY").release().ptr());
    {
        py::object natural = m.get("pywraplp");
        take_optional(natural, "LinearConstraint", natural_row);
        take_optional(natural, "LinearExpr", natural_expr);
        take_optional(natural, "Variable", solver_variable);
        // The node classes are looked up in the module that defines LinearExpr, or in pywraplp's
        // own module when LinearExpr is missing.
        py::object natural_module = tk::import(py::cast<std::string>(attr(natural_expr ? py::handle(natural_expr) : py::handle(natural), QUOR_STR("__module__"))).c_str());
        take_optional(natural_module, "VariableExpr", variable_expr_class);
        take_optional(natural_module, "ProductCst", product_class);
        take_optional(natural_module, "Constant", constant_class);
        take_optional(natural_module, "SumArray", sum_class);
        // The reader is registered once per process, even if init runs again.
        static bool registered = false;
        if (!registered) backend::add_constant_object_reader(ortools_constant);
        registered = true;
    }
    m.import_from("quor.constants", {"CmpType", "ObjType", "OptimizationStatus", "Vtype"});
    m.import_from("quor.interface_", {"IConstraint", "IModel", "IVar"});
    m.import_from("quor.utilx", {"INFINITY", "is_bool_var", "is_generator", "is_list_or_tuple"});
    m.import_from("quor.variable", {"IntervalVar"});

    py::object vtype = m.get("Vtype");
    Py_XSETREF(vtype_continuous, attr(vtype, QUOR_STR("CONTINUOUS")).release().ptr());
    Py_XSETREF(vtype_integer, attr(vtype, QUOR_STR("INTEGER")).release().ptr());
    Py_XSETREF(vtype_binary, attr(vtype, QUOR_STR("BINARY")).release().ptr());
    Py_XSETREF(obj_minimize, attr(m.get("ObjType"), QUOR_STR("MINIMIZE")).release().ptr());
    py::object status = m.get("OptimizationStatus");
    py::object solver = attr(m.get("pywraplp"), QUOR_STR("Solver"));
    std::vector<py::object> keep;
    // keep owns each looked-up object, so the handles in the pairs stay alive until status_table
    // has run.
    auto row = [&](const char *ortools, const char *quor) {
        keep.push_back(attr(solver, py::str(ortools)));
        keep.push_back(attr(status, py::str(quor)));
        return std::pair<py::handle, py::handle>(keep[keep.size() - 2], keep.back());
    };
    // Maps OR-tools' result codes to OptimizationStatus; NOT_SOLVED maps to NO_SOLUTION_FOUND.
    py::tuple table = backend::status_table({row("OPTIMAL", "OPTIMAL"), row("INFEASIBLE", "INFEASIBLE"),
                                             row("UNBOUNDED", "UNBOUNDED"), row("FEASIBLE", "FEASIBLE"),
                                             row("NOT_SOLVED", "NO_SOLUTION_FOUND")});
    Py_XSETREF(status_map, table.release().ptr());
    Py_XSETREF(status_error, attr(status, QUOR_STR("ERROR")).release().ptr());
    Py_XSETREF(status_optimal, attr(status, QUOR_STR("OPTIMAL")).release().ptr());
    Py_XSETREF(status_feasible, attr(status, QUOR_STR("FEASIBLE")).release().ptr());
    Py_XSETREF(status_no_solution, attr(status, QUOR_STR("NO_SOLUTION_FOUND")).release().ptr());

    py::object constraint_class = attr(m.get("pywraplp"), QUOR_STR("Constraint"));
    // Built only to take its Pi property for pywraplp's Constraint.
    auto dual = m.cls("_Constraint", py::make_tuple(constraint_class));
    dual.property({"Pi", "(self)", [](tk::Args &a) {
                       PyObject **d = _PyObject_GetDictPtr(a[0].ptr());
                       if (d && *d) {
                           PyObject *backend = PyDict_GetItemWithError(*d, QUOR_STR("_solver").ptr());
                           PyObject *mark = backend ? PyDict_GetItemWithError(*d, QUOR_STR("_owner").ptr()) : nullptr;
                           // The slower check for a back end solving elsewhere runs only while
                           // some solve is in progress.
                           if (backend && QUOR_UNLIKELY(!backend::solving.empty()))
                               backend::refuse_while_solving_elsewhere_slow(backend, "Pi");
                           // A row's mark differs from its model's current mark once clear or
                           // close has replaced that mark.
                           if (mark && owner_mark(backend).ptr() != mark)
                               tk::raise(PyExc_RuntimeError,
                                         "Pi: the constraint was dropped by clear() or close() of its model and "
                                         "cannot be used");
                           // _no_duals is looked up only when the earlier lookups raised nothing.
                           if (!PyErr_Occurred() && PyDict_GetItemWithError(*d, QUOR_STR("_no_duals").ptr()))
                               tk::raise(PyExc_RuntimeError, "Pi: OR-tools' HiGHS interface gives no dual values");
                       }
                       // A lookup error left set by the checks above propagates here.
                       if (PyErr_Occurred()) throw py::error_already_set();
                       py::object kept;
                       // A value that read_kept finds is returned without asking OR-tools'
                       // DualValue.
                       if (variable::read_kept(a[0].ptr(), true, "Pi", kept)) return kept;
                       return call(a[0], QUOR_STR("DualValue"));
                   }});
    py::object dual_class = dual.build();
    // Attached to pywraplp's own Constraint class, so every OR-tools row has Pi, marked or not.
    tk::set_attr(constraint_class, QUOR_STR("Pi"), attr(dual_class, QUOR_STR("Pi")));
    // Stored as the class-level function, for set_terms to call directly.
    Py_XSETREF(set_coefficient, attr(constraint_class, QUOR_STR("SetCoefficient")).release().ptr());
    Py_XSETREF(variable_class, attr(m.get("pywraplp"), QUOR_STR("Variable")).release().ptr());
    {
        // NumVar and IntVar are read from the class dict, not through inheritance, so add_var can
        // tell whether a solver's method is still this wrapper.
        PyObject *solver_dict = reinterpret_cast<PyTypeObject *>(solver.ptr())->tp_dict;
        py::object wrapped = tk::optional_attr(m.get("pywraplp"), QUOR_STR("_pywraplp"));
        Py_XSETREF(num_var_method, Py_XNewRef(PyDict_GetItemString(solver_dict, "NumVar")));
        Py_XSETREF(int_var_method, Py_XNewRef(PyDict_GetItemString(solver_dict, "IntVar")));
        Py_CLEAR(num_var_native);
        Py_CLEAR(int_var_native);
        // The native functions are taken only when _pywraplp and the wrapper both exist; without
        // them, add_var always calls the method.
        if (wrapped && num_var_method) take_optional(wrapped, "Solver_NumVar", num_var_native);
        if (wrapped && int_var_method) take_optional(wrapped, "Solver_IntVar", int_var_native);
    }
    variable::check_members(m, constraint_class, py::none());

    // Real is float | int, the type named in the signature texts above.
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));

    auto record = m.cls("LinearConstraint", py::make_tuple(attr(m.get("pywraplp"), QUOR_STR("LinearConstraint"))));
    // An absent side reads as ∓INFINITY.
    record.doc("线性约束\n\n下界 <= 表达式 <= 上界；缺少的一侧为 ∓INFINITY。");
    record.def({"__init__", "(self, expr, lb, ub)", linear_constraint_init});
    record.def({"lbAndUb", "(self) -> tuple[float, float]", lb_and_ub});
    record.def({"linear_expr", "(self) -> pywraplp.LinearExpr",
                [](tk::Args &a) { return attr(a[0], QUOR_STR("_LinearConstraint__expr")); }});
    record.build();

    // Defined after the status table and the vtype members, which the back end's methods use.
    define_model_solver(m);

    m.def({"_change_to_linear_constraint", "(constraint)", change_to_linear_constraint});
}

}  // namespace

// None after close.
py::object solver_of(py::handle self) { return tk::get_attr(self, QUOR_STR("_CommonModelSolver__solver")); }

void check_own_terms(py::handle self, py::handle terms, const char *operation) {
    check_terms(owner_mark(self), solver_of(self), terms, operation);
}

// Exact type match: a subclass of CommonModelSolver is not a plain back end.
bool is_plain_back_end(py::handle self) {
    return model_solver_class && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(model_solver_class);
}

bool is_natural_row(py::handle row) {
    return natural_row && Py_TYPE(row.ptr()) == reinterpret_cast<PyTypeObject *>(natural_row);
}

// True only for an exact OR-tools Variable whose _owner is this very mark object.
bool owns(py::handle mark, PyObject *var) {
    return variable_class && Py_TYPE(var) == reinterpret_cast<PyTypeObject *>(variable_class) &&
           tk::dict_item(var, QUOR_STR("_owner")) == mark.ptr();
}

py::object owner_of(py::handle self) { return owner_mark(self); }

// native_row is called as native_row(solver, lo, hi, name) with float bounds, and the row it
// returns is marked as this model's.
py::object new_row(py::handle self, py::handle solver, py::handle native_row, double lo, double hi,
                   py::handle given_name) {
    variable::keep_solution(self.ptr());
    py::object name = unique_name(self, QUOR_STR("_CommonModelSolver__row_names"), given_name);
    py::object lo_obj = py::float_(lo), hi_obj = py::float_(hi);
    PyObject *args[] = {solver.ptr(), lo_obj.ptr(), hi_obj.ptr(), name.ptr()};
    return marked_row(self, tk::steal(PyObject_Vectorcall(native_row.ptr(), args, 4, nullptr)));
}

namespace {

using backend::Num;

using backend::num_mul;
using backend::read_number;

PyObject *required_item(py::handle o, py::handle name) {
    // Read from the instance dict alone; a node without the entry raises TypeError naming the
    // expression.
    PyObject *v = tk::dict_item(o.ptr(), name);
    if (!v) tk::raise(PyExc_TypeError, "unexpected OR-tools expression " + py::cast<std::string>(tk::repr(o)));
    return v;
}

}  // namespace

bool is_natural_row_instance(py::handle row) {
    return natural_row && tk::check(PyObject_IsInstance(row.ptr(), natural_row));
}

bool read_expr(py::handle expr, Expr &out, std::string_view operation) {
    PyObject *p = expr.ptr();
    // out starts empty with constant 0, even when false is returned.
    out.terms = py::dict();
    out.constant = backend::num_whole(0.0);
    bool variable = solver_variable && Py_IS_TYPE(p, reinterpret_cast<PyTypeObject *>(solver_variable));
    // Neither a variable nor a natural expression: a number becomes the constant, and anything
    // else returns false without an error.
    if (!variable && (!natural_expr || !PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(natural_expr)))) {
        Num n;
        if (!backend::read_num(expr, n, operation, "the constant term")) return false;
        out.constant = n;
        return true;
    }
    PyObject *terms = out.terms.ptr();
    // Repeated variables add up as floats: x + 2*x stores 3.0 for x. A NaN sum is refused.
    auto add_term = [&](PyObject *var, double coeff) {
        PyObject *old = PyDict_GetItemWithError(terms, var);
        if (!old && PyErr_Occurred()) throw py::error_already_set();
        double v = (old ? PyFloat_AS_DOUBLE(old) : 0.0) + coeff;
        if (std::isnan(v)) refuse_nan(operation, "a coefficient");
        py::object f = py::float_(v);
        tk::check(PyDict_SetItem(terms, var, f.ptr()));
    };
    auto add_constant = [&](const Num &v) {
        out.constant = backend::num_add(out.constant, v, operation, "the constant term");
    };
    struct Item {
        Num mult;
        // Borrowed pointers stay valid because expr keeps the whole tree alive during the walk.
        PyObject *node;  // borrowed: the expression holds it
    };
    // An explicit stack replaces recursion, so deeply nested sums do not grow the C stack.
    std::vector<Item> stack;
    stack.push_back({backend::num_whole(1.0), p});
    while (!stack.empty()) {
        Item it = std::move(stack.back());
        stack.pop_back();
        PyObject *node = it.node;
        PyTypeObject *t = Py_TYPE(node);
        // Dispatch is on exact type, so subclasses of these node classes fall to the generic
        // GetCoeffs branch.
        if (t == reinterpret_cast<PyTypeObject *>(solver_variable)) {
            add_term(node, backend::num_coefficient(it.mult, operation, "a coefficient"));
        } else if (t == reinterpret_cast<PyTypeObject *>(variable_expr_class)) {
            add_term(required_item(node, QUOR_STR("_VariableExpr__var")),
                     backend::num_coefficient(it.mult, operation, "a coefficient"));
        } else if (t == reinterpret_cast<PyTypeObject *>(product_class)) {
            Num c = read_number(required_item(node, QUOR_STR("_ProductCst__coef")), operation, "a coefficient");
            // The multiplier compounds down the tree: 3 * (2 * x) reaches x with multiplier 6.
            Num m = num_mul(it.mult, c, operation, "a coefficient");
            // as GetCoeffs: a factor of 0 drops the factor's expression
            if (!backend::num_is_zero(m)) stack.push_back({std::move(m), required_item(node, QUOR_STR("_ProductCst__expr"))});
        } else if (t == reinterpret_cast<PyTypeObject *>(constant_class)) {
            Num v = read_number(required_item(node, QUOR_STR("_Constant__val")), operation, "the constant term");
            add_constant(num_mul(v, it.mult, operation, "the constant term"));
        } else if (t == reinterpret_cast<PyTypeObject *>(sum_class)) {
            PyObject *array = required_item(node, QUOR_STR("_SumArray__array"));
            if (!PyList_Check(array)) tk::raise(PyExc_TypeError, "unexpected OR-tools expression");
            // Items are pushed in reverse so they pop in list order; each one keeps the sum's
            // multiplier.
            for (Py_ssize_t i = PyList_GET_SIZE(array); i-- > 0;) stack.push_back({it.mult, PyList_GET_ITEM(array, i)});
        } else {
            // another expression: its own coefficient map, each number read at the door
            Num n;
            // A plain number in the tree is a constant scaled by the multiplier.
            if (backend::read_num(node, n, operation, "the constant term")) {
                add_constant(num_mul(n, it.mult, operation, "the constant term"));
                continue;
            }
            // Anything else must be a natural expression, whose GetCoeffs map holds its constant
            // under OFFSET_KEY.
            if (!PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject *>(natural_expr)))
                tk::raise(PyExc_TypeError, std::string(operation) + ": a term must be a number or a variable, got " +
                                               py::cast<std::string>(tk::repr(tk::borrow(node))));
            py::object coeffs = call(node, QUOR_STR("GetCoeffs"));
            for (auto entry : py::reinterpret_borrow<py::dict>(coeffs)) {
                if (entry.first.ptr() == offset_key) {
                    Num v = read_number(entry.second, operation, "the constant term");
                    add_constant(num_mul(v, it.mult, operation, "the constant term"));
                } else {
                    Num v = read_number(entry.second, operation, "a coefficient");
                    // Each coefficient is scaled by the multiplier: 2 for x under multiplier 3
                    // stores 6.0.
                    add_term(entry.first.ptr(), backend::num_coefficient(num_mul(v, it.mult, operation, "a coefficient"),
                                                                         operation, "a coefficient"));
                }
            }
        }
    }
    return true;
}

void read_row(py::handle row, Row &out, std::string_view operation) {
    py::object expr = tk::get_attr(row, QUOR_STR("_LinearConstraint__expr"));
    py::object lb = tk::get_attr(row, QUOR_STR("_LinearConstraint__lb"));
    py::object ub = tk::get_attr(row, QUOR_STR("_LinearConstraint__ub"));
    // Both sides are read before the expression, so a bad side is reported first.
    Num l = read_number(lb, operation, "a side of the row"), u = read_number(ub, operation, "a side of the row");
    if (!read_expr(expr, out.expr, operation))
        tk::raise(PyExc_TypeError, std::string(operation) + ": the row's expression must be linear, got " +
                                       py::cast<std::string>(tk::repr(expr)));
    const Num &c = out.expr.constant;
    // OR-tools writes an absent side as an infinity; with both, either may be the one written
    bool l_none = !l.exact && l.d == -HUGE_VAL, u_none = !u.exact && u.d == HUGE_VAL;
    // When both sides are absent, both are kept as infinite sides, so count is never zero: -inf <=
    // x <= inf sets has_l and has_u.
    bool has_l = !l_none || u_none, has_u = !u_none || l_none;
    out.count = 0;
    if (backend::OwnRow::is(row)) {
        // quor's numbers: a side opens at or beyond INFINITY as written
        auto own = [&](const Num &s, double sign) {
            // Each side is stored minus the expression's constant, so 5 <= x + 2 stores 3 with
            // sign -1. The side opens when the written value reaches INFINITY.
            backend::Judged j{backend::num_sub(s, c, operation), sign, backend::opens_bound(s.d, sign), false};
            out.side[out.count++] = std::move(j);
        };
        if (has_l) own(l, -1.0);
        if (has_u) own(u, 1.0);
        return;
    }
    // Equal sides make one judged side with sense 0, which make_row applies to both ends.
    if (has_l && has_u && backend::num_equal(l, u)) {
        // an equality written at exactly -+INFINITY keeps its meaning only as judged
        out.equality = !backend::num_equal(l, backend::num_of(backend::INFINITY_BOUND)) &&
                       !backend::num_equal(l, backend::num_of(-backend::INFINITY_BOUND));
        // The equality flag is false when the common value is exactly +INFINITY or -INFINITY.
        out.side[out.count++] = backend::judge_side(l, c, 0.0, operation);
        return;
    }
    if (has_l) out.side[out.count++] = backend::judge_side(l, c, -1.0, operation);
    if (has_u) out.side[out.count++] = backend::judge_side(u, c, 1.0, operation);
}

QUOR_MODULE("quor.commonsolver", init, {.postponed = true});
}  // namespace quor::commonsolver
