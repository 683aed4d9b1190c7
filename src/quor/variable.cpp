// quor.variable: the variable classes on the OR-tools packages.
#include "variable.h"
#include "backend_common.h"
#include "variable_linear.h"

#include <cmath>
#include <string>
#include <string_view>

namespace quor::variable {
namespace {

PyObject *x_property = nullptr;  // Var.X, kept for the life of the process
PyObject *variable_class = nullptr;  // OR-tools' Variable, kept likewise
PyObject *natural_mul = nullptr;  // the natural API's LinearExpr.__mul__ (and __rmul__)
PyObject *natural_rmul = nullptr;

// x * c and c * x: OR-tools takes only its own number types as factor, so a
// numpy scalar becomes the int, bool or float it holds (a NaN stays NaN and is
// refused where the row or objective is added).
tk::Body product(PyObject *&natural) {
    return [&natural](tk::Args &a) -> py::object {
        py::object factor = tk::borrow(a[1].ptr());
        double d = 0.0;
        if (!PyFloat_Check(factor.ptr()) && !PyLong_Check(factor.ptr()) && backend::as_double(factor, d))
            factor = std::isnan(d) ? py::float_(d) : backend::number(factor, "*", "the factor");
        return tk::steal(PyObject_CallFunctionObjArgs(natural, a[0].ptr(), factor.ptr(), nullptr));
    };
}

// One call on the variable, its result unchanged.
py::object call_method(py::handle self, py::handle name) {
    return tk::steal(PyObject_CallMethodNoArgs(self.ptr(), name.ptr()));
}

using tk::dict_item;

// The address of the OR-tools variable behind a proxy, read without calling it.
py::object address_of(PyObject *var) {
    PyObject *t = dict_item(var, QUOR_STR("this"));
    return t ? tk::steal(PyNumber_Long(t)) : py::none();
}

// Whether `mark` is the current owner mark of `backend`.
bool is_current(PyObject *backend, PyObject *mark) { return dict_item(backend, QUOR_STR(OWNER_ATTR)) == mark; }

// A variable that a back end made and has since dropped.
bool dropped(PyObject *var, PyObject *mark) {
    PyObject *backend = dict_item(var, QUOR_STR("_solver"));
    return !backend || !is_current(backend, mark);
}

// What a proxy is called in messages.
const char *kind_of(PyObject *o) {
    return variable_class && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(variable_class)) ? "variable"
                                                                                                    : "constraint";
}

// The name of a variable or row: from OR-tools while it lives, else as its old mark recorded it.
std::string label(PyObject *var) {
    PyObject *mark = dict_item(var, QUOR_STR("_owner"));
    py::object name;
    if (mark && PyDict_Check(mark) && dropped(var, mark)) {
        py::object address = address_of(var);
        PyObject *n = address.is_none() ? nullptr : PyDict_GetItemWithError(mark, address.ptr());
        if (!n && PyErr_Occurred()) throw py::error_already_set();
        name = n ? tk::borrow(n) : py::str("?");
    } else {
        name = call_method(var, QUOR_STR("name"));
    }
    return py::cast<std::string>(tk::repr(name));
}

[[noreturn]] void refuse_dropped(PyObject *var, const char *operation) {
    tk::raise(PyExc_RuntimeError, std::string(operation) + ": " + kind_of(var) + " " + label(var) +
                                      " was dropped by clear() or close() of its model and cannot be used");
}

[[noreturn]] void refuse_foreign(PyObject *var, const char *operation) {
    tk::raise(PyExc_ValueError, std::string(operation) + ": variable " + label(var) +
                                    " belongs to another model");
}

// What a member of OR-tools' proxies does with the solution.
enum class Use { None, Value, Dual, Unkept, Change };

Use use_of(std::string_view name) {
    if (name == "solution_value" || name == "SolutionValue") return Use::Value;
    if (name == "DualValue" || name == "dual_value") return Use::Dual;
    if (name == "reduced_cost" || name == "ReducedCost" || name == "basis_status") return Use::Unkept;
    if (name.rfind("Set", 0) == 0 || name.rfind("set_", 0) == 0 || name == "Clear") return Use::Change;
    return Use::None;
}

// RuntimeError when another thread solves the model of a variable or row.
void refuse_while_its_model_solves(PyObject *self, const char *operation) {
    if (QUOR_UNLIKELY(!backend::solving.empty()))
        if (PyObject *backend = dict_item(self, QUOR_STR("_solver")))
            backend::refuse_while_solving_elsewhere_slow(backend, operation);
}

// What the back end of a variable or row holds of its last solve.
struct Values {
    PyObject *last = nullptr;  // the solution kept once the model changed after its solve
    bool live = true;          // OR-tools holds the values (or the proxy is no back end's)
    backend::NoValue why = backend::NoValue::NotSolved;
};

Values values_of(PyObject *self) {
    Values v;
    PyObject *backend = dict_item(self, QUOR_STR("_solver"));
    if (!backend) return v;
    PyObject *last = dict_item(backend, QUOR_STR(LAST_ATTR));
    if (last && PyTuple_Check(last)) {
        v.last = last;
        return v;
    }
    PyObject *solved = dict_item(backend, QUOR_STR(SOLVED_ATTR));
    if (!solved || solved == Py_True) return v;
    v.live = false;
    v.why = solved == Py_False ? backend::NoValue::NoSolution : backend::NoValue::NotSolved;
    return v;
}

// What a value of `self` is called in messages.
std::string value_name(PyObject *self, Use use) {
    return use == Use::Dual ? std::string("dual value") : "value of " + std::string(kind_of(self)) + " " + label(self);
}

// A value of the kept solution `last`.
py::object kept_value(PyObject *self, PyObject *last, Use use, const char *operation) {
    PyObject *values = use == Use::Value ? PyTuple_GET_ITEM(last, 1) : use == Use::Dual ? PyTuple_GET_ITEM(last, 2)
                                                                                        : Py_None;
    if (values == Py_None)
        tk::raise(PyExc_RuntimeError,
                  std::string(operation) + ": the model changed since its last solve and this value was not kept");
    py::object index = call_method(self, QUOR_STR("index"));
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || i >= PyList_GET_SIZE(values))
        backend::refuse_no_value(operation, backend::NoValue::Changed, value_name(self, use));
    return tk::borrow(PyList_GET_ITEM(values, i));
}

// A value (`use`) of `self` that the last solve gave: from the kept solution
// into `out` (true), or false when OR-tools holds it. RuntimeError when no
// solve gave it.
bool solved_value(PyObject *self, Use use, const char *operation, py::object &out) {
    Values v = values_of(self);
    if (v.last) {
        out = kept_value(self, v.last, use, operation);
        return true;
    }
    if (!v.live && use != Use::Unkept) backend::refuse_no_value(operation, v.why, value_name(self, use));
    return false;
}

// An OR-tools linear variable read through one of Var's properties.
py::object read_live(py::handle self, py::handle method, const char *operation) {
    check_live(self.ptr(), operation);
    refuse_while_its_model_solves(self.ptr(), operation);
    return call_method(self, method);
}

// LB and UB: a bound quor handed to OR-tools as its infinity reads as INFINITY again.
py::object read_bound(py::handle self, py::handle method, const char *operation) {
    py::object v = read_live(self, method, operation);
    if (!PyFloat_Check(v.ptr()) || !std::isinf(PyFloat_AS_DOUBLE(v.ptr()))) return v;
    PyObject *backend = dict_item(self.ptr(), QUOR_STR("_solver"));
    PyObject *opened = backend ? dict_item(backend, QUOR_STR(OPEN_ATTR)) : nullptr;
    if (!opened || !PySet_Check(opened)) return v;
    py::object address = address_of(self.ptr());
    if (address.is_none() || !tk::check(PySet_Contains(opened, address.ptr()))) return v;
    return py::float_(std::copysign(1e12, PyFloat_AS_DOUBLE(v.ptr())));
}

void define_interval_var(tk::Module &m) {
    auto c = m.cls("IntervalVar");
    c.def({"__init__", "(self, start, size, end) -> None", [](tk::Args &a) -> py::object {
               tk::set_attr(a[0], QUOR_STR("start"), a[1]);
               tk::set_attr(a[0], QUOR_STR("size"), a[2]);
               tk::set_attr(a[0], QUOR_STR("end"), a[3]);
               return py::none();
           }});
    c.build();
}

// A member of OR-tools' proxy class that reaches the native object: it
// refuses a dropped proxy, and a dropped variable or row among its arguments,
// before OR-tools reads freed memory.
py::object checked_member(tk::Args &a, PyObject *member, const char *operation, Use use) {
    PyObject *self = a[0].ptr(), *args = a[1].ptr(), *kwargs = a[2].ptr();
    check_live(self, operation);
    refuse_while_its_model_solves(self, operation);
    if (use == Use::Change) {
        if (PyObject *backend = dict_item(self, QUOR_STR("_solver"))) keep_solution(backend);
    } else if (use != Use::None) {
        py::object kept;
        if (solved_value(self, use, operation, kept)) return kept;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) check_live(PyTuple_GET_ITEM(args, i), operation);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) check_live(value, operation);
    if (n == 0 && PyDict_GET_SIZE(kwargs) == 0) return tk::steal(PyObject_CallOneArg(member, self));
    py::object all = tk::steal(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(all.ptr(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(all.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    return tk::steal(PyObject_Call(member, all.ptr(), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr));
}

void define_var(tk::Module &m) {
    auto c = m.cls("Var", py::make_tuple(m.get("Variable"), m.get("IVar")));
    c.def({"__init__", "(self, *args, **kwargs)", [](tk::Args &a) -> py::object {
               py::object init = tk::super_attr(a.owner(), a[0], QUOR_STR("__init__"));
               tk::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
               tk::set_attr(a[0], QUOR_STR("v_type"), py::none());
               return py::none();
           }});
    c.property({"X", "(self)", [](tk::Args &a) {
                    check_live(a[0].ptr(), "X");
                    refuse_while_its_model_solves(a[0].ptr(), "X");
                    py::object kept;
                    if (solved_value(a[0].ptr(), Use::Value, "X", kept)) return kept;
                    return call_method(a[0], QUOR_STR("solution_value"));
                }});
    c.property({"VarName", "(self) -> str", [](tk::Args &a) { return read_live(a[0], QUOR_STR("name"), "VarName"); }});
    c.property({"LB", "(self)", [](tk::Args &a) { return read_bound(a[0], QUOR_STR("lb"), "LB"); }});
    c.property({"UB", "(self)", [](tk::Args &a) { return read_bound(a[0], QUOR_STR("ub"), "UB"); }});
    // read once: later the class holds Var's own
    if (!natural_mul) natural_mul = tk::get_attr(m.get("Variable"), QUOR_STR("__mul__")).release().ptr();
    if (!natural_rmul) natural_rmul = tk::get_attr(m.get("Variable"), QUOR_STR("__rmul__")).release().ptr();
    c.def({"__mul__", "(self, other)", product(natural_mul)});
    c.def({"__rmul__", "(self, other)", product(natural_rmul)});
    c.build();
}

// Gives OR-tools' linear variable class the very property objects of Var,
// and checked members (its operators only wrap the proxy).
void patch_variable(tk::Module &m) {
    py::object var = m.get("Var");
    py::object variable = m.get("Variable");
    for (const char *name : {"X", "VarName", "LB", "UB", "__mul__", "__rmul__"}) {
        py::object key = tk::unicode(name);
        tk::set_attr(variable, key, tk::get_attr(var, key));
    }
    py::object expr = tk::get_attr(tk::import("ortools.linear_solver.pywraplp"), QUOR_STR("LinearExpr"));
    check_members(m, variable, tk::get_attr(expr, QUOR_STR("OVERRIDDEN_OPERATOR_METHODS")));
    Py_XSETREF(variable_class, Py_NewRef(variable.ptr()));
    py::object x = tk::get_attr(var, QUOR_STR("X"));
    Py_XDECREF(x_property);
    x_property = x.release().ptr();
}

void init(tk::Module &m) {
    // Every import comes first: a missing package leaves nothing defined or patched.
    m.import_from("fractions", {"Fraction"});
    m.import_from("functools", {"reduce"});
    m.import_from("typing", {"Any"});
    m.import_from("ortools.linear_solver.pywraplp", {"Variable"});
    m.import_from("ortools.sat.python.cp_model", {"IntVar", "CpSolver"});
    m.import_from("ortools.sat.python", {"cp_model_helper"});
    m.import_from("ortools.util.python.sorted_interval_list", {"Domain"});
    m.import_from("quor.interface_", {"IVar"});

    define_interval_var(m);
    define_var(m);
    patch_variable(m);

    define_scaling(m);
    define_cp_var_affine(m);
    define_cp_var(m);
}

}  // namespace

thread_local const char *affine_operation = nullptr;
thread_local bool own_affine_row = false;

PyObject *linear_x_property() { return x_property; }

py::object new_owner_mark() { return py::dict(); }

void check_owner(PyObject *var, PyObject *mark, PyObject *solver, const char *operation) {
    PyObject *own = dict_item(var, QUOR_STR("_owner"));
    if (own == mark) return;
    if (own) {
        if (dropped(var, own)) refuse_dropped(var, operation);
        refuse_foreign(var, operation);
    }
    // Not made by a back end (getVars lists such proxies): in this model when
    // the solver's own table holds it at its index.
    py::object address = address_of(var);
    if (!address.is_none()) {
        py::object index = call_method(var, QUOR_STR("index"));
        py::object count = call_method(solver, QUOR_STR("NumVariables"));
        if (tk::op::test(index, py::int_(0), Py_GE) && tk::op::test(index, count, Py_LT)) {
            py::object known = tk::steal(PyObject_CallMethodOneArg(solver, QUOR_STR("variable").ptr(), index.ptr()));
            if (tk::op::test(address_of(known.ptr()), address, Py_EQ)) return;
        }
    }
    refuse_foreign(var, operation);
}

bool read_kept(PyObject *self, bool dual, const char *operation, py::object &out) {
    return solved_value(self, dual ? Use::Dual : Use::Value, operation, out);
}

void check_solved(PyObject *self, const char *operation) {
    py::object kept;
    solved_value(self, Use::Value, operation, kept);
}

void keep_solution(PyObject *backend) {
    if (dict_item(backend, QUOR_STR(SOLVED_ATTR)) != Py_True) return;
    tk::set_attr(backend, QUOR_STR(SOLVED_ATTR), Py_False);
    py::object solver = tk::get_attr(backend, QUOR_STR("_CommonModelSolver__solver"));
    py::object objective = call_method(call_method(solver, QUOR_STR("Objective")), QUOR_STR("Value"));
    py::list values;
    for (py::handle v : call_method(solver, QUOR_STR("variables")))
        values.append(call_method(v, QUOR_STR("solution_value")));
    // OR-tools gives dual values of continuous models only (HiGHS none)
    py::object duals = py::none();
    if (!tk::truth(call_method(solver, QUOR_STR("IsMip"))) &&
        dict_item(backend, QUOR_STR("_CommonModelSolver__no_duals")) != Py_True) {
        py::list d;
        for (py::handle r : call_method(solver, QUOR_STR("constraints")))
            d.append(call_method(r, QUOR_STR("DualValue")));
        duals = d;
    }
    tk::set_attr(backend, QUOR_STR(LAST_ATTR), py::make_tuple(objective, values, duals));
}

void check_live(PyObject *var, const char *operation) {
    PyObject *own = dict_item(var, QUOR_STR("_owner"));
    if (own && dropped(var, own)) refuse_dropped(var, operation);
}

void check_members(tk::Module &m, py::handle native, py::handle skip) {
    std::string prefix = py::cast<std::string>(tk::get_attr(native, QUOR_STR("__qualname__"))) + ".";
    py::object own = tk::steal(PyDict_Copy(reinterpret_cast<PyTypeObject *>(native.ptr())->tp_dict));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *member = nullptr;
    while (PyDict_Next(own.ptr(), &pos, &key, &member)) {
        if (!PyFunction_Check(member) || !PyUnicode_Check(key)) continue;
        if (tk::op::test(key, QUOR_STR("__init__"), Py_EQ) || tk::op::test(key, QUOR_STR("__getattr__"), Py_EQ) ||
            (!skip.is_none() && tk::check(PySequence_Contains(skip.ptr(), key))))
            continue;
        std::string name = py::cast<std::string>(key);
        // str(x) and repr(x) are refused as "str" and "repr"
        std::string operation = name == "__str__" ? "str" : name == "__repr__" ? "repr" : name;
        py::object original = tk::borrow(member);
        Use use = use_of(name);
        tk::Def def{name.c_str(), "(self, /, *args, **kwargs)", [original, operation, use](tk::Args &a) {
                        return checked_member(a, original.ptr(), operation.c_str(), use);
                    }};
        tk::set_attr(native, key, tk::make_function(def, {m.globals(), prefix + name, m.postponed()}));
    }
}

QUOR_MODULE("quor.variable", init, {.doc = "\n变量\n"});
}  // namespace quor::variable
