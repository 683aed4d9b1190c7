// quor.cplexcpsolver: CplexCpSolver, the constraint-programming model carried
// out on docplex.cp and the cpoptimizer executable. This file holds the module,
// the declaration of both classes, the model core, the deferred records and the
// expression wrappers; the operands, the variables and intervals and the
// constraint bodies live in the files beside it.
#include "backend_common.h"
#include "toolkit/exit.h"
#include "cplexcpsolver.h"

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quor::cplexcpsolver {
namespace {

namespace op = tk::op;

// Builds the private attribute names of CplexCpConstraint in the form Python's name mangling gives
// a __field declared inside that class.
#define HANDLE_FIELD(n) QUOR_STR("_CplexCpConstraint__" n)

// ---- records and handles ----------------------------------------------------------------

// var == 1 for a CPlexCpoVar itself, anything else unchanged.
py::object literal(py::handle item, py::handle var_cls) {
    // The test compares exact types, not isinstance, so an instance of a subclass of the variable
    // class is passed through unchanged rather than turned into var == 1.
    if (reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())) == var_cls.ptr()) return op::eq(item, py::int_(1));
    return tk::borrow(item.ptr());
}

// Opens nested lists or tuples by one level only and passes each leaf through literal. For
// example, [x, (y, 2)] with x and y CPlexCpoVar gives [x == 1, y == 1, 2], while a list nested two
// deep stays whole as one item.
py::object flatten_list(py::handle x, py::handle var_cls) {
    py::list out;
    for (py::handle item : x) {
        if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
            for (py::handle inner : item) out.append(literal(inner, var_cls));
        } else {
            out.append(literal(item, var_cls));
        }
    }
    return out;
}

py::object flatten_body(tk::Args &a) { return flatten(a, a[0]); }

// (self, lazy_constraints, idx, name)
py::object handle_init(tk::Args &a) {
    // Each record is the list [expr] that add_record made. This call appends the name, so the
    // record becomes [expr, name], and OnlyEnforceIf later adds its literals as a third item.
    py::handle self = a[0], records = a[1], idx = a[2];
    tk::set_attr(self, HANDLE_FIELD("lazy_constraints"), records);
    tk::set_attr(self, HANDLE_FIELD("idx"), idx);
    py::object record = tk::steal(PyObject_GetItem(records.ptr(), idx.ptr()));
    // The handle keeps its record, so that it never reaches another one.
    tk::set_attr(self, HANDLE_FIELD("record"), record);
    // A real list is appended to directly; any other sequence has its own append method called
    // instead.
    tk::check(PyList_Check(record.ptr()) ? PyList_Append(record.ptr(), a[3].ptr())
                                         : (tk::steal(PyObject_CallMethodOneArg(record.ptr(), QUOR_STR("append").ptr(),
                                                                                a[3].ptr())),
                                            0));
    return none();
}

// (self, *boolvars)
py::object only_enforce_if(tk::Args &a) {
    py::handle self = a[0];
    py::object records = field(self, HANDLE_FIELD("lazy_constraints"));
    py::object idx = field(self, HANDLE_FIELD("idx"));
    py::object record = field(self, HANDLE_FIELD("record"));
    Py_ssize_t n = PyObject_Size(records.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t i = PyNumber_AsSsize_t(idx.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    // clear() empties the shared records list in place, which makes the index fall out of range.
    // If the list is refilled afterwards, the item now at that index is a different object, so the
    // identity test catches that case too.
    if (i < 0 || i >= n || tk::steal(PySequence_GetItem(records.ptr(), i)).ptr() != record.ptr())
        tk::raise(PyExc_RuntimeError, "the constraint was removed by clear()");
    // Only handles made by add_record have a solver attribute. A handle built any other way skips
    // the check on its literals.
    if (py::object solver = tk::optional_attr(self, HANDLE_FIELD("solver"))) check_literals(a, solver, a[1]);
    py::object literals = flatten(a, a[1]);
    Py_ssize_t size = PyObject_Size(record.ptr());
    if (size < 0) throw py::error_already_set();
    // Repeated calls build one conjunction. OnlyEnforceIf(a) followed by OnlyEnforceIf(b, c)
    // leaves the record as [expr, name, [a == 1, b == 1, c == 1]].
    if (size >= 3) {
        // A further call adds its literals to the conjunction.
        py::object held = tk::steal(PySequence_GetItem(record.ptr(), 2));
        tk::steal(PyObject_CallMethodOneArg(held.ptr(), QUOR_STR("extend").ptr(), literals.ptr()));
    } else {
        tk::steal(PyObject_CallMethodOneArg(record.ptr(), QUOR_STR("append").ptr(), literals.ptr()));
    }
    return none();
}

Py_ssize_t expr_count(py::handle model) {
    Py_ssize_t n = PyObject_Size(tk::get_attr(model, QUOR_STR("expr_list")).ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Takes the entries that the previous optimize added out of the model.
void remove_added(py::handle self) {
    // Entries are matched by identity, not equality, so only the exact objects the previous call
    // appended are removed from expr_list.
    py::object added = field(self, CCP_FIELD("added"));
    if (PyList_GET_SIZE(added.ptr()) == 0) return;
    py::object model = model_of(self);
    std::unordered_set<PyObject *> ids;
    for (py::handle entry : added) ids.insert(entry.ptr());
    py::list kept;
    for (py::handle entry : tk::get_attr(model, QUOR_STR("expr_list")))
        if (!ids.count(entry.ptr())) kept.append(entry);
    tk::set_attr(model, QUOR_STR("expr_list"), kept);
    // Empties the added list in place, so the list object that init created stays the same one.
    tk::check(PyList_SetSlice(added.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
}

// CplexCpSolver.addConstr as declared.
PyObject *own_add_constr = nullptr;

// Every optimize re-adds all the records, so without the removal at the start the rows from
// earlier solves would pile up in the model. The count taken before the loop marks where this
// call's own entries begin in expr_list.
py::object add_lazy_constraints(tk::Args &a) {
    py::handle self = a[0];
    // The records were looked at when they were made: our own addConstr need
    // not look again.
    const bool checked = tk::is_own(self, QUOR_STR("addConstr"), own_add_constr);
    remove_added(self);
    py::object records = records_of(self);
    py::object model = model_of(self);
    const Py_ssize_t before = expr_count(model);
    for (py::handle record : records) {
        py::object express = tk::steal(PySequence_GetItem(record.ptr(), 0));
        py::object name = tk::steal(PySequence_GetItem(record.ptr(), 1));
        Py_ssize_t size = PyObject_Size(record.ptr());
        if (size < 0) throw py::error_already_set();
        py::object row = express;
        if (size >= 3) {  // enforced by the conjunction of its literals
            py::object literals = tk::steal(PySequence_GetItem(record.ptr(), 2));
            check_own(self, literals, "OnlyEnforceIf");
            // A record that holds literals becomes if_then(logical_and(literals), expr); a record
            // without them is added as its bare expression.
            row = wrap(self, QUOR_STR("if_then"), wrap(self, QUOR_STR("logical_and"), literals), express);
        }
        if (checked)
            call_method(model, QUOR_STR("add_constraint"), row);
        else
            own_call(a, QUOR_STR("addConstr"), false, {row, name}, QUOR_KWNAMES("name"));
    }
    // what this call added, taken out again by the next
    py::object list = tk::get_attr(model, QUOR_STR("expr_list"));
    // Replaces the contents of added with the tail of expr_list that the loop appended, ready for
    // the next call to remove.
    py::object added = tk::steal(PySequence_GetSlice(list.ptr(), before, PY_SSIZE_T_MAX));
    tk::check(PyList_SetSlice(field(self, CCP_FIELD("added")).ptr(), 0, PY_SSIZE_T_MAX, added.ptr()));
    return none();
}

// ---- construction ---------------------------------------------------------------------

py::object init(tk::Args &a) {
    py::handle self = a[0];
    // The base class is initialised with "CPLEX_CP" as the solver id. The name given by the caller
    // becomes both _name and the CpoModel's name, and clear() rebuilds the model under that same
    // name.
    tk::super_attr(a.owner(), self, QUOR_STR("__init__"))(QUOR_STR("CPLEX_CP"));
    tk::set_attr(self, QUOR_STR("_name"), a[1]);
    tk::set_attr(self, CCP_FIELD("model"), a.global(QUOR_STR("CpoModel"))(a[1]));
    tk::set_attr(self, QUOR_STR("_solver"), none());
    tk::set_attr(self, CCP_FIELD("line_expr_object"), none());
    tk::set_attr(self, CCP_FIELD("lazy_constraints"), py::list());
    // The model entries the last optimize added, and its result (tested true or not).
    tk::set_attr(self, CCP_FIELD("added"), py::list());
    tk::set_attr(self, CCP_FIELD("last_result"), none());
    // the intervals made here, by address, and this back end among those alive
    tk::set_attr(self, CCP_FIELD("intervals"), py::dict());
    // The instance is registered among the live back ends; let_go decides later whether a dropped
    // one gives up its model.
    tk::steal(PyObject_CallMethodOneArg(live_solvers, QUOR_STR("add").ptr(), self.ptr()));
    live_count.add(self);
    return none();
}

// ---- executable -------------------------------------------------------------------------

const char *const ENV_NAME = "CPLEX_STUDIO_CPOPTIMIZER_DIR";

py::object os_path() { return tk::get_attr(tk::import("os"), QUOR_STR("path")); }

// A directory stands for the cpoptimizer inside it.
py::object resolve_executable(py::handle path) {
    py::object ospath = os_path();
    // A path that is not a directory is returned unchanged and is not checked here, so a missing
    // file only shows up when docplex runs it.
    if (!tk::truth(method(ospath, QUOR_STR("isdir"))(path))) return tk::borrow(path.ptr());
    py::object sys = tk::import("sys");
    // The executable's name depends on sys.platform: cpoptimizer.exe on win32, and plain
    // cpoptimizer everywhere else.
    bool windows = op::test(tk::get_attr(sys, QUOR_STR("platform")), QUOR_STR("win32"), Py_EQ);
    py::object exe = windows ? tk::unicode("cpoptimizer.exe") : tk::unicode("cpoptimizer");
    py::object file = method(ospath, QUOR_STR("join"))(path, exe);
    if (!tk::truth(method(ospath, QUOR_STR("isfile"))(file)))
        tk::raise(PyExc_RuntimeError, "目录[" + py::cast<std::string>(tk::str(path)) + "]中没有可执行文件" +
                                          py::cast<std::string>(exe));
    return file;
}

py::object get_execfile_path(tk::Args &) {
    py::object environ = tk::get_attr(tk::import("os"), QUOR_STR("environ"));
    py::object value = method(environ, QUOR_STR("get"))(ENV_NAME);
    // An unset variable and one set to an empty string both count as unset, since only the value's
    // truth is tested.
    if (!tk::truth(value))
        tk::raise(PyExc_RuntimeError, "请设置环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR]或者设置model.Params.CpoptimizerPath");
    if (!tk::truth(method(os_path(), QUOR_STR("exists"))(value)))
        tk::raise(PyExc_RuntimeError, "环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR=" + py::cast<std::string>(tk::str(value)) +
                                          "]指定的目录不存在");
    return resolve_executable(value);
}

// ---- objective, solving ------------------------------------------------------------------

// The objective docplex gets for `expr` (an expression or a number, as read): ValueError naming `operation` for an
// infinite constant (or inf - inf), which CP Optimizer answers as a number. Its constants gathered, a 0-d numpy
// array as the number it holds (docplex keeps the array, which CP Optimizer cannot read).
py::object objective_of(py::handle expr, const char *operation) {
    backend::Num c;
    const bool cpo = is_cpo_expr(expr);
    // An expression's constant is read through constant_num; a plain number is read whole as the
    // constant.
    if (cpo) c = constant_num(expr, operation, "the constant of the objective");
    else c = backend::read_number(expr, operation, "the constant of the objective");
    if (backend::num_is_inf(c))
        tk::raise(PyExc_ValueError, std::string(operation) + ": the constant of the objective is infinite");
    py::object terms = cpo ? split_terms(expr) : py::object();
    // When split_terms gives nothing, a CPO expression goes as it stands and a bare number goes as
    // its packaged value.
    if (!terms) return cpo ? tk::borrow(expr.ptr()) : package_number(c);
    // A zero constant is left off, so the objective holds its terms alone.
    return backend::num_is_zero(c) ? terms : op::add(terms, package_number(c));
}

py::object set_objective(tk::Args &a) {
    // Replaces any objective held so far, including a sum built up by setObjectiveN.
    tk::set_attr(a[0], CCP_FIELD("line_expr_object"), objective_of(a[1], "setObjective"));
    return none();
}

// (self, expr, index, priority, weight, name)
py::object set_objective_n(tk::Args &a) {
    py::handle self = a[0];
    // The weight is read before the objective, so a bad weight is refused before the expression is
    // looked at.
    backend::Num weight = backend::read_number(a[4], "setObjectiveN", "weight");  // finite, as read
    py::object objective = objective_of(a[1], "setObjectiveN");
    py::object held = field(self, CCP_FIELD("line_expr_object"));
    py::object term = op::mul(objective, package_number(weight));
    // Weighted objectives add up. setObjectiveN(x, weight=2) followed by setObjectiveN(y,
    // weight=3) holds x*2 + y*3, and that sum is sent at optimize.
    tk::set_attr(self, CCP_FIELD("line_expr_object"), held.is_none() ? term : op::add(held, term));
    return none();
}

// The model's starting point without the hints of variables the model does
// not hold (no constraint or objective uses them): CP Optimizer refuses a
// starting point naming a variable it was not given, and such a hint has
// nothing to act on. Null when every hint is kept.
py::object used_hints(py::handle model) {
    // Returns null when there is no starting point, when it holds no hints, or when every hint
    // names a model variable, so the caller only swaps the starting point when something was
    // actually dropped.
    py::object start = call_method(model, QUOR_STR("get_starting_point"));
    if (start.is_none()) return py::object();
    py::object hints = call_method(start, QUOR_STR("get_all_var_solutions"));
    if (!tk::truth(hints)) return py::object();
    py::object held = call_method(model, QUOR_STR("get_all_variables"));
    std::unordered_set<PyObject *> used;
    for (py::handle v : held) used.insert(v.ptr());
    py::object kept = call_method(model, QUOR_STR("create_empty_solution"));
    bool dropped = false;
    for (py::handle hint : hints) {
        // A hint is kept when the variable it values is, by identity, one of the model's own
        // variables.
        if (used.count(call_method(hint, QUOR_STR("get_expr")).ptr())) call_method(kept, QUOR_STR("add_var_solution"), hint);
        else dropped = true;
    }
    return dropped ? kept : py::object();
}

// The steps run in order: settings are checked, parameters are set, the objective is replaced, the
// executable is found, lazy rows are added, and the model is solved with a trimmed starting point.
// The result decides the status. A result that tests false gives ERROR and leaves _solver as it
// was.
py::object optimize(tk::Args &a) {
    py::handle self = a[0], obj_type = a[1];
    py::object params = tk::get_attr(self, QUOR_STR("_params"));
    backend::check_settings(params, {});
    py::object cpo_params = a.global(QUOR_STR("CpoParameters"))();
    py::object time_limit = tk::get_attr(params, QUOR_STR("TimeLimit"));
    // A time limit of None or 0 is not passed on, so the solve runs with CP Optimizer's default
    // limit.
    if (tk::truth(time_limit)) tk::set_attr(cpo_params, QUOR_STR("TimeLimit"), time_limit);
    py::object model = model_of(self);
    call_method(model, QUOR_STR("set_parameters"), cpo_params);
    py::object objective = field(self, CCP_FIELD("line_expr_object"));
    if (!objective.is_none()) {
        // docplex holds one objective: the previous one goes first.
        py::object old = call_method(model, QUOR_STR("get_objective"));
        if (!old.is_none()) call_method(model, QUOR_STR("remove"), old);
        bool minimize = equals(obj_type, member(a, QUOR_STR("ObjType"), QUOR_STR("MINIMIZE")));
        call_method(model, minimize ? QUOR_STR("minimize") : QUOR_STR("maximize"), objective);
    }
    py::object trace = py::bool_(tk::truth(tk::get_attr(params, QUOR_STR("EnableOutput"))));
    py::object path = tk::get_attr(params, QUOR_STR("CpoptimizerPath"));
    path = path.is_none() ? method(self, QUOR_STR("_get_execfile_path"))() : resolve_executable(path);
    // The resolved path is written back into Params, so later solves pass it through
    // resolve_executable instead of reading the environment variable again.
    tk::set_attr(params, QUOR_STR("CpoptimizerPath"), path);
    method(self, QUOR_STR("_add_lazy_constraints"))();
    py::object result;
    {
        // the caller's starting point is back in place after the solve
        py::object trimmed = used_hints(model), start;
        if (trimmed) {
            start = call_method(model, QUOR_STR("get_starting_point"));
            call_method(model, QUOR_STR("set_starting_point"), trimmed);
        }
        // let_go returns early for any back end listed in backend::solving, and this guard is in
        // scope for the solve, so the model cannot be dropped mid-solve.
        backend::Solving running(self);
        try {
            result = tk::long_call([&] {
                return backend::call_kw(model, QUOR_STR("solve"), {}, {path, trace}, QUOR_KWNAMES("execfile", "trace_log"));
            });
        } catch (...) {
            // The caller's starting point is put back on both the failing path and the normal
            // path, and the exception is then rethrown unchanged.
            if (trimmed) call_method(model, QUOR_STR("set_starting_point"), start);
            throw;
        }
        if (trimmed) call_method(model, QUOR_STR("set_starting_point"), start);
    }
    // The result is kept even when it tests false. obj_val and the readings use it to tell
    // "solved, nothing found" apart from "never solved".
    tk::set_attr(self, CCP_FIELD("last_result"), result);
    py::object statuses = a.global(QUOR_STR("OptimizationStatus"));
    if (!tk::truth(result)) return tk::get_attr(statuses, QUOR_STR("ERROR"));
    tk::set_attr(self, QUOR_STR("_solver"), result);
    // "Feasible" with an objective: a limit stopped the search before the proof.
    py::object status = method(result, QUOR_STR("get_solve_status"))();
    // Any other truthy result answers OPTIMAL, and that includes "Feasible" when no objective was
    // set.
    if (!objective.is_none() && op::test(status, QUOR_STR("Feasible"), Py_EQ))
        return tk::get_attr(statuses, QUOR_STR("FEASIBLE"));
    return tk::get_attr(statuses, QUOR_STR("OPTIMAL"));
}

py::object clear(tk::Args &a) {
    py::handle self = a[0];
    tk::set_attr(self, CCP_FIELD("model"), a.global(QUOR_STR("CpoModel"))(tk::get_attr(self, QUOR_STR("_name"))));
    tk::set_attr(self, QUOR_STR("_solver"), none());
    tk::set_attr(self, CCP_FIELD("line_expr_object"), none());
    py::object records = records_of(self);
    // The records list is emptied in place rather than replaced, because handles hold the same
    // list object; that is how OnlyEnforceIf notices a clear().
    tk::check(PyList_Check(records.ptr()) ? PyList_SetSlice(records.ptr(), 0, PY_SSIZE_T_MAX, nullptr)
                                          : (tk::steal(PyObject_CallMethodNoArgs(records.ptr(), QUOR_STR("clear").ptr())), 0));
    tk::set_attr(self, CCP_FIELD("added"), py::list());
    tk::set_attr(self, CCP_FIELD("last_result"), none());
    return none();
}

// ---- readings -------------------------------------------------------------------------------

py::object obj_val(tk::Args &a) {
    py::object result = field(a[0], QUOR_STR("_solver"));
    // A solve ran and found nothing: no objective values.
    if (result.is_none() && !field(a[0], CCP_FIELD("last_result")).is_none()) return py::int_(0);
    py::object values = call_method(result, QUOR_STR("get_objective_values"));
    if (!tk::truth(values)) return py::int_(0);
    return tk::steal(PySequence_GetItem(values.ptr(), 0));
}

// A reading of the last solve's result, 0 before any.
py::object last_reading(py::handle self, py::object (*read)(py::handle)) {
    py::object result = field(self, CCP_FIELD("last_result"));
    // Before any solve, and again after clear(), both readings answer 0.
    if (result.is_none()) return py::int_(0);
    return read(result);
}

py::object wall_time(tk::Args &a) {
    return last_reading(a[0], [](py::handle r) { return call_method(r, QUOR_STR("get_solve_time")); });
}

py::object nodes(tk::Args &a) {
    return last_reading(a[0], [](py::handle r) {
        return call_method(call_method(r, QUOR_STR("get_infos")), QUOR_STR("get_number_of_branches"));
    });
}

bool is_type(py::handle expr, py::handle type) { return tk::truth(call_method(expr, QUOR_STR("is_type"), type)); }

py::object value_expression(tk::Args &a) {
    // A non-CPO iterable, such as a generator, is drawn into a list once, so the same items are
    // both checked and valued.
    py::object drawn = is_cpo_expr(a[1]) ? py::object() : backend::iterable_as_list(a[1]);  // a generator read once
    py::handle self = a[0], expr = drawn ? drawn : a[1];
    // the whole expression once, before its parts are valued one by one
    // (a copied variable is not in the solution, which says so below)
    static thread_local int depth = 0;
    // Only the outermost call checks that the expression's variables belong to this model. Nested
    // calls for sub-expressions skip the check.
    if (depth == 0) {
        bool copy = false;
        if (PyObject *var = stranger(self.ptr(), expr.ptr(), copy); var && !copy)
            refuse_stranger(var, false, "valueExpression");
    }
    // The counter is raised for the whole call and lowered on every exit, including exceptions, so
    // the check at the top sees how deep the recursion is.
    struct Depth {
        Depth() { ++depth; }
        ~Depth() { --depth; }
    } inside;
    py::object result = field(self, QUOR_STR("_solver"));
    if (result.is_none()) tk::raise(PyExc_AssertionError, "执行optimize后才能进行值评价");
    // Integer and float constants answer their own value without any solution lookup.
    if (is_type(expr, a.global(QUOR_STR("Type_Int"))) || is_type(expr, a.global(QUOR_STR("Type_Float"))))
        return tk::get_attr(expr, QUOR_STR("value"));
    if (tk::truth(call_method(expr, QUOR_STR("is_variable")))) {
        PyObject *v = PyObject_GetItem(result.ptr(), expr.ptr());
        if (v) return tk::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        // A copy of a variable is another variable, which no solution holds.
        if (rebuilt(expr))
            tk::raise(PyExc_KeyError, py::make_tuple(tk::unicode(py::cast<std::string>(tk::str(expr)) +
                                                                 " is not in the solution: a copied or unpickled "
                                                                 "variable is not the model's variable")));
        py::object line = tk::unicode("warning:变量" + py::cast<std::string>(tk::str(expr)) + "未使用");
        tk::print_values(line);
        return tk::get_attr(expr, QUOR_STR("lb"));
    }
    if (!tk::check(PyObject_IsInstance(expr.ptr(), a.global(QUOR_STR("CpoFunctionCall")).ptr())))
        tk::raise(PyExc_AssertionError, "参数`expression`必须是CpoFunctionCall,传入的是:" + py::cast<std::string>(tk::str(expr)));
    py::object children = tk::get_attr(expr, QUOR_STR("children"));
    Py_ssize_t n = PyObject_Size(children.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) tk::raise(PyExc_AssertionError, "CpoFunctionCall下的`expression.children`的长度必须等于2");
    py::object left, right;
    {
        // Sum nests "plus" calls: a long chain ends in RecursionError. Each
        // level goes through the method's dispatch, whose C frames a C
        // recursion limit (3.12 on) lets outgrow the stack: the depth is
        // held to the interpreter's own recursion limit too.
        if (depth > Py_GetRecursionLimit())
            tk::raise(PyExc_RecursionError, "maximum recursion depth exceeded while evaluating an expression");
        tk::RecursionGuard guard(" while evaluating an expression");
        py::object value = method(self, QUOR_STR("valueExpression"));
        left = value(tk::steal(PySequence_GetItem(children.ptr(), 0)));
        right = value(tk::steal(PySequence_GetItem(children.ptr(), 1)));
    }
    py::object operation = tk::get_attr(expr, QUOR_STR("operation"));
    auto name = [&] { return call_method(operation, QUOR_STR("get_cpo_name")); };
    if (op::test(name(), QUOR_STR("plus"), Py_EQ)) return op::add(left, right);
    if (op::test(name(), QUOR_STR("times"), Py_EQ)) return op::mul(left, right);
    if (op::test(name(), QUOR_STR("minus"), Py_EQ)) return op::sub(left, right);
    // Only plus, times and minus can be valued; any other operator is a ValueError naming it.
    tk::raise(PyExc_ValueError, "暂不支持的操作符" + py::cast<std::string>(tk::str(name())));
}

// ---- small operations ----------------------------------------------------------------------

// A mapping sums its values, as on CP-SAT.
py::object sum(tk::Args &a) {
    py::object values = backend::mapping_values(a[1]);
    // The start value is 0, so an empty input sums to 0.
    return tk::builtin("sum")(values ? py::handle(values) : a[1], py::int_(0));
}

py::object set_hint(tk::Args &a) {
    py::object model = model_of(a[0]);
    // Each call builds a fresh solution, so it replaces the whole starting point rather than
    // adding to it. Every pair must unpack into exactly a variable and a value.
    py::object solution = call_method(model, QUOR_STR("create_empty_solution"));
    for (py::handle pair : a[1]) {
        auto items = tk::unpack(pair, 2);
        tk::check(PyObject_SetItem(solution.ptr(), items[0].ptr(), cpo_int(items[1], "setHint", "a start value").ptr()));
    }
    call_method(model, QUOR_STR("set_starting_point"), solution);
    return none();
}

py::object set_time_limit(tk::Args &a) {
    // None is accepted and clears the limit, since optimize skips a falsy TimeLimit. The value is
    // only stored here and is read at the next optimize.
    if (!a[1].is_none()) backend::check_setting(a[1], "setTimeLimit: time_limit_seconds", 0.0, HUGE_VAL);
    tk::set_attr(tk::get_attr(a[0], QUOR_STR("_params")), QUOR_STR("TimeLimit"), a[1]);
    return none();
}

// Counts every entry in expr_list, including the lazy rows that the last optimize added.
py::object num_constraints(tk::Args &a) { return py::int_(expr_count(model_of(a[0]))); }

py::object set_num_threads(tk::Args &) {
    py::object warnings = tk::import("warnings");
    method(warnings, QUOR_STR("warn"))(tk::unicode("不支持设置线程数"));
    return none();
}

// ---- pass-throughs ----------------------------------------------------------------------------

// The row docplex gets for a constraint of the caller's, its sides judged as
// quor judges a row (a comparison only; anything else as it is): true() for a
// row that holds whatever the variables are, false() for one whose side is
// infinite against its sense. A row quor writes itself goes as it is.
py::object row_of(py::handle constr, const char *operation) {
    // A row that is plain, is not a CPO call, or was marked by add_row through OwnRow goes through
    // unread. So does one that read_row cannot read.
    if (plain_row(constr) || !is_cpo_call(constr) || backend::OwnRow::is(constr)) return tk::borrow(constr.ptr());
    Row row;
    if (!read_row(constr, row, operation)) return tk::borrow(constr.ptr());
    bool never = false;
    py::object judged = judged_row(constr, row, operation, true, never);
    // When judged_row gives no row, the constraint becomes a constant: true() if it always holds
    // and false() if it never can.
    return judged ? judged : always(!never);
}

py::object add_constr(tk::Args &a) {
    // its numbers well inside INFINITY (no NaN), its variables self's own: the row as written
    const bool plain = plain_row(a[1], a[0].ptr());
    // A numpy bool is turned into a Python bool, so the PyBool test below accepts it.
    py::object row = backend::is_numpy_bool(a[1]) ? py::bool_(tk::truth(a[1])) : tk::borrow(a[1].ptr());  // a constraint
    if (!plain && !PyBool_Check(row.ptr()) && read_operand(a[0], row, "addConstr", false) != backend::Operand::Row)
        tk::raise(PyExc_TypeError, "addConstr: lin_expr must be a constraint, got " + py::cast<std::string>(tk::repr(a[1])));
    call_method(model_of(a[0]), QUOR_STR("add"), plain ? row : row_of(row, "addConstr"));
    return none();
}

// Every constraint (of the list as read) is looked at before docplex takes any.
py::object add_constrs(tk::Args &a) {
    for (py::handle e : a[1]) backend::refuse_no_row_or_bool(e, reinterpret_cast<PyObject *>(expr_type), "addConstrs");
    // Ownership of the variables is checked across the whole list before any row is built.
    check_own(a[0], a[1], "addConstrs", true);
    py::list rows;
    for (py::handle e : a[1]) rows.append(row_of(e, "addConstrs"));
    call_method(model_of(a[0]), QUOR_STR("add"), rows);
    return none();
}

// Forwards the method's one or two arguments to the docplex model method of the named operation,
// through on_model.
#define PASS1(op_name) [](tk::Args &a) -> py::object { return on_model(a[0], QUOR_STR(op_name), a[1]); }
#define PASS2(op_name) [](tk::Args &a) -> py::object { return on_model(a[0], QUOR_STR(op_name), a[1], a[2]); }

// ---- declaration -------------------------------------------------------------------------------

using backend::Mark;
using backend::Op;

void declare_constraint(tk::Module &m) {
    m.def({"_flatten_to_expression_list", "(x)", flatten_body});
    auto c = m.cls("CplexCpConstraint", py::make_tuple(m.get("ICpConstraint")));
    c.def({"__init__", "(self, lazy_constraints, idx: int, name)", handle_init});
    c.def({"OnlyEnforceIf", "(self, *boolvars: IVar)", only_enforce_if});
    c.build();
}

void declare_solver(tk::Module &m) {
    constexpr Mark N = Mark::None, O = Mark::Override, P = Mark::Property;
    auto c = m.cls("CplexCpSolver", py::make_tuple(m.get("ICpModel")));
    c.doc("CPLEX CP Optimizer 约束规划模型");
    const Op ops[] = {
        {N, {"__init__", "(self, name='')", init}},
        {N, {"_get_execfile_path", "(self) -> str", get_execfile_path}},
        {O, {"Sum", "(self, expr_array)", sum}},
        {O, {"setHint", "(self, start: list[tuple[IVar, Real]])", set_hint}},
        {O, {"setTimeLimit", "(self, time_limit_seconds: int)", set_time_limit}},
        {O, {"wall_time", "(self) -> int", wall_time}},
        {O, {"iterations", "(self) -> Real", [](tk::Args &) -> py::object { return py::int_(0); }}},
        {O, {"nodes", "(self) -> Real", nodes}},
        {O, {"addVar",
             "(self, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.INTEGER, name: str = '', "
             "scale_factor: float | None = None) -> IVar",
             add_var,
             "创建变量\n:param lb: 变量下界\n:param ub: 变量上界\n:param vtype: 变量类型\n:param name: 变量名\n"
             ":param scale_factor: 缩放比例（不使用）\n:return: 变量"}},
        {O, {"addVars",
             "(self, *indices, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.INTEGER, name: str = '', "
             "scale_factor: float | None = None)",
             add_vars}},
        {O, {"getVars", "(self) -> list[IVar]", [](tk::Args &a) { return on_model(a[0], QUOR_STR("get_all_variables")); }}},
        {O, {"getConstrs", "(self)", [](tk::Args &a) { return on_model(a[0], QUOR_STR("get_all_expressions")); }}},
        {O, {"addConstr", "(self, lin_expr, name: str)", add_constr}},
        {O, {"addConstrs", "(self, lin_exprs, name: str)", add_constrs}},
        {O, {"setObjective", "(self, expr)", set_objective}},
        {O, {"setObjectiveN", "(self, expr, index: int, priority=None, weight: float = 1, name: str = '')",
             set_objective_n,
             "多目标优化，各目标按权重相加\n:param expr: 表达式\n:param index: 目标序号\n:param priority: 优先级（不使用）\n"
             ":param weight: 权重\n:param name: 名称"}},
        {O, {"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str)", interface_default,
             "and 运算\n:param resvar: 结果变量\n:param varList: 0-1变量列表\n:param name: 名称"}},
        {O, {"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", interface_default}},
        {O, {"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", interface_default}},
        {O, {"addGenConstrPWL",
             "(self, var_x: IVar, var_y: IVar, x_range: list, y_range: list, cmp_type, M, name: str = '')",
             interface_default}},
        {O, {"addGenConstrIndicator",
             "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: int, M, name: str)",
             add_gen_constr_indicator}},
        {O, {"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator}},
        {O, {"addGenConstrAbs", "(self, resvar, var_abs: IVar, M, name: str)", add_gen_constr_abs}},
        {O, {"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply,
             "x * y = z"}},
        {O, {"addRange", "(self, expr, min_value: float | int, max_value: float | int, name: str)", add_range}},
        {O, {"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", calc_lbub_and_expr}},
        {O, {"addConstrOr", "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name='')",
             add_constr_or,
             "约束的满足情况,满足的次数\n:param constrs: 所有的约束\n:param ok_num: 需要满足的个数\n"
             ":param cmp_type: 比较方式\n:param M: 大M\n:param name: 名称"}},
        {O, {"numVars", "(self, vtype: Vtype | None = None) -> int", num_vars}},
        {O, {"numConstraints", "(self) -> int", num_constraints}},
        {O, {"write", "(self, filename: str, obfuscated=False)", refused}},
        {O, {"read", "(self, path: str)", refused}},
        {P, {"ObjVal", "(self) -> Real", obj_val}},
        {N, {"logical_and", "(self, a, b=None)", PASS2("logical_and")}},
        {N, {"if_then", "(self, a, b)", PASS2("if_then")}},
        {N, {"logical_or", "(self, a, b=None)", PASS2("logical_or")}},
        {N, {"m_no_overlap", "(self, interval_vars)", PASS1("no_overlap")}},
        {N, {"m_max", "(self, arr)", PASS1("max")}},
        {N, {"m_min", "(self, arr)", PASS1("min")}},
        // Truncating integer division, as addCpGenConstrDivision promises.
        {N, {"m_div", "(self, e1, e2)", PASS2("int_div")}},
        {N, {"m_mod", "(self, e1, e2)", PASS2("mod")}},
        {N, {"m_times", "(self, e1, e2)", PASS2("times")}},
        {N, {"m_all_diff", "(self, arrs)", PASS1("all_diff")}},
        {N, {"m_element", "(self, array, index)", PASS2("element")}},
        {N, {"m_allowed_assignments", "(self, exprs, values)", PASS2("allowed_assignments")}},
        {N, {"m_forbidden_assignments", "(self, exprs, values)", PASS2("forbidden_assignments")}},
        {N, {"m_inverse", "(self, f, invf)", PASS2("inverse")}},
        {N, {"_add_lazy_constraints", "(self)", add_lazy_constraints}},
        {O, {"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus", optimize}},
        {O, {"clear", "(self)", clear}},
        {O, {"close", "(self)", refused}},
        {O, {"addNoOverlap", "(self, interval_vars, M, name: str)", add_no_overlap,
             "互相之间不重复\n:param interval_vars: 间隔变量\n:param M: 不使用\n:param name: 名称"}},
        {O, {"newIntervalVar", "(self, start, size, end, is_present, name: str)", new_interval_var}},
        {O, {"valueExpression", "(self, expression: CpoExpr) -> Real", value_expression}},
        {O, {"setNumThreads", "(self, num_theads: int)", set_num_threads}},
        {O, {"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", interface_default}},
        {O, {"getVarType", "(self, var: IVar) -> Vtype", get_var_type}},
        {O, {"addCpElement",
             "(self, index: IVar | int, variables: Sequence[IVar | int], target: IVar | int, name)", add_cp_element}},
        {O, {"addCpCircuit", "(self, arcs, name)", refused}},
        {O, {"addCpAllowedAssignments", "(self, variables, tuples_list, name)", add_cp_allowed}},
        {O, {"addCpForbiddenAssignments", "(self, variables, tuples_list, name)", add_cp_forbidden}},
        {O, {"addCpInverse", "(self, variables, inverse_variables, name)", add_cp_inverse}},
        {O, {"addCpMapDomain", "(self, var, bool_var_array, offset, name)", refused}},
        {O, {"addCpImplication", "(self, a, b, name) -> ICpConstraint", add_cp_implication}},
        {O, {"addCpBoolTrueOr", "(self, literals, name) -> ICpConstraint", add_cp_bool_true_or}},
        {O, {"addCpAtLeastOneIsTrue", "(self, literals, name)", refused}},
        {O, {"addCpAtMostOneIsTrue", "(self, literals, name)", refused}},
        {O, {"addCpExactlyNumIsTrue", "(self, literals, num: int = 1, name='')", refused}},
        {O, {"addCpBoolTrueAnd", "(self, literals, name)", add_cp_bool_true_and}},
        {O, {"addCpGenConstrMax", "(self, target: IVar, varList: list[IVar | int | float], name) -> ICpConstraint",
             add_cp_max, "\n        最大值约束\n        "}},
        {O, {"addCpGenConstrMin", "(self, target: IVar, varList: list[IVar | int | float], name)", add_cp_min,
             "\n        最小值约束\n        "}},
        {O, {"addCpGenConstrDivision", "(self, target, num, denom, name)", add_cp_division,
             "Adds `target == num // denom` (integer division rounded towards 0)."}},
        {O, {"addCpGenConstrModulo", "(self, target, num, denom, name)", add_cp_modulo, "Adds `target = expr % mod`."}},
        {O, {"addCpGenConstrMultiplication", "(self, target, expressions, name)", add_cp_multiplication,
             "Adds `target == expressions[0] * .. * expressions[n]`."}},
        {O, {"addCpGenConstrAllDifferent", "(self, expressions, name)", add_cp_all_different,
             "强制列表中的所有表达式取互不相同的值。\n:param expressions: 表达式列表"}},
        {O, {"addCpGenConstrCumulative", "(self, intervals: Iterable, demands: Iterable, capacity, name)", refused}},
        {O, {"addCpGenConstrAutomaton",
             "(self, transition_expressions: Sequence, starting_state, final_states: Sequence, "
             "transition_triples: Sequence[tuple], name)",
             refused}},
        {O, {"addCpGenConstrFlowBalance",
             "(self, times: Iterable, level_changes: Iterable, min_level: int, max_level: int, "
             "activity_vars: Iterable | None = None, name='')",
             refused}},
        {O, {"addCpBoolTrueXor", "(self, literals, name)", refused}},
        {O, {"addCpConstr", "(self, lin_expr, name: str) -> ICpConstraint", add_cp_constr}},
        {O, {"addCpExactlyOneIsTrue", "(self, literals, name)", refused}},
        {O, {"addCpMultiCircuit", "(self, arcs, name)", refused}},
        {O, {"addCpNoOverlap", "(self, interval_vars, name)", add_cp_no_overlap}},
        {O, {"addCpNoOverlap2D", "(self, x_interval_vars, y_interval_vars, name)", refused}},
        {O, {"addVarFromDomain", "(self, domain, name: str = '') -> IVar", refused}},
        {O, {"addVarsFromDomain", "(self, *indices, domain, name: str = '') -> ITupledict", refused}},
        {O, {"addCpExprInDomain", "(self, expr, domain: CpDomain, name) -> ICpConstraint", add_cp_expr_in_domain}},
        {O, {"addCpBoolAssumptions", "(self, boolvars: Iterable[IVar])", refused}},
        {O, {"debugHint", "(self, enable: bool = True)", refused}},
        {O, {"showCpAssumptionResult", "(self)", refused}},
        {O, {"setCpSolutionCallback", "(self, callback)", refused}},
        // The bounds big-M formulations ask for.
        {N, {"_expr_bounds", "(self, expr)", expr_bounds}},
    };
    for (const Op &o : ops) {
        // Refused methods are declared as they are; every other method is wrapped by idle_only
        // first.
        py::object f = backend::declare(m, c, o.def.body.is(refused) ? o : backend::idle_only(o));
        // Keeps the declared addConstr function object for is_own to compare against. Releasing it
        // keeps a reference for the life of the process.
        if (std::string_view(o.def.name) == "addConstr") own_add_constr = f.release().ptr();
    }
    c.build();
}

void init_module(tk::Module &m) {
    m.import_module("warnings");
    m.import_from("collections.abc", {"Iterable", "Sequence"});
    m.import_from("typing", {"Any"});
    m.import_from("docplex.cp.config", {"CpoParameters"});
    m.import_from("docplex.cp.expression", {"CpoExpr", "CpoFunctionCall", "Type_Float"});
    m.import_from("docplex.cp.model", {"CpoModel", "Type_Int"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.constants", {"CmpType", "CpDomain", "ObjType", "OptimizationStatus", "SOSType", "Vtype"});
    m.import_from("quor.interface_", {"ICpConstraint", "ICpModel", "IVar"});
    m.import_from("quor.tupledict", {"ITupledict"});
    m.import_from("quor.utilx", {"INFINITY", "is_bool_var"});
    m.import_from("quor.variable_cplex", {"CPlexCpoVar"});
    // Real is the union type float | int used in the signatures.
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));
    // The constraint class is declared before the solver class, and find_types runs after both are
    // built.
    declare_constraint(m);
    declare_solver(m);
    find_types(m);
}

}  // namespace

py::object refused(tk::Args &a) {
    // The error names the method that was called, read from the function object's __name__.
    std::string name = py::cast<std::string>(tk::str(tk::get_attr(a.function(), QUOR_STR("__name__"))));
    tk::raise(PyExc_NotImplementedError, name + ": CP Optimizer's back end (CpModel('CPLEX_CP')) does not offer it");
}

// Its variables hold the back end, and the model's rows hold the variables:
// without this a dropped model would wait for the garbage collector. A back end
// that solved keeps all: its variables read their values through it. The
// records stay: the constraints handed back hold them.
void let_go(PyObject *self) {
    // Only an exact CplexCpSolver that has no solve result kept, meaning one that never solved or
    // was cleared, lets go of its model and objective.
    if (Py_TYPE(self) != solver_type || tk::dict_item(self, CCP_FIELD("last_result")) != Py_None) return;
    for (const backend::Running &r : backend::solving)
        if (r.backend == self) return;
    tk::set_attr(self, CCP_FIELD("model"), none());
    tk::set_attr(self, CCP_FIELD("line_expr_object"), none());
}

py::object own_call(py::handle self, py::handle name, py::handle fn, PyObject *const *args, size_t n,
                    py::handle kwnames) {
    backend::OwnCall own(self, PyUnicode_AsUTF8(name.ptr()));
    // Keyword values come last in args, matching kwnames, so the positional count is n minus the
    // number of keywords.
    const size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return tk::steal(PyObject_Vectorcall(fn.ptr(), args, n - keywords, kwnames.ptr()));
}

py::object own_call(tk::Args &a, py::handle name, bool base, std::initializer_list<py::handle> args,
                    py::handle kwnames) {
    PyObject *argv[8];
    size_t n = 0;
    for (py::handle h : args) argv[n++] = h.ptr();
    // With base set, the base class's operation is called; otherwise the method is looked up on
    // self, so a subclass override takes effect.
    return own_call(a[0], name, base ? base_op(a, name) : method(a[0], name), argv, n, kwnames);
}

void add_row(tk::Args &a, py::handle expr, py::handle name) {
    // The OwnRow mark lets row_of pass this row through as it is when addConstr sees it.
    backend::OwnRow own(expr);
    own_call(a, QUOR_STR("addConstr"), false, {expr, name}, QUOR_KWNAMES("name"));
}

py::object add_record(tk::Args &a, py::handle expr, py::handle name) {
    py::object records = records_of(a[0]);
    py::list record;
    record.append(expr);
    tk::steal(PyObject_CallMethodOneArg(records.ptr(), QUOR_STR("append").ptr(), record.ptr()));
    Py_ssize_t n = PyObject_Size(records.ptr());
    if (n < 0) throw py::error_already_set();
    // The handle's index is the record's position, the last one in the list just appended to. The
    // handle's own __init__ then appends the name to the record.
    py::object handle = a.global(QUOR_STR("CplexCpConstraint"))(records, py::int_(n - 1), name);
    tk::set_attr(handle, HANDLE_FIELD("solver"), a[0]);  // whose variables OnlyEnforceIf takes
    return handle;
}

// The variable class is looked up in the module globals at each call and passed to flatten_list
// for the literal test.
py::object flatten(tk::Args &a, py::handle x) { return flatten_list(x, a.global(QUOR_STR("CPlexCpoVar"))); }

QUOR_MODULE("quor.cplexcpsolver", init_module, {.doc = "约束规划", .postponed = true});

}  // namespace quor::cplexcpsolver
