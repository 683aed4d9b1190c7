// quor.variable_cplex: the variable classes on docplex. CPlexVar holds the
// members given to docplex's MP variable and decision-KPI classes; CPlexCpoVar
// is the CP Optimizer back end's integer variable.
#include "variable_cplex.h"

namespace quor::variable_cplex {
namespace {

py::object attr(py::handle o, py::handle name) { return tk::get_attr(o, name); }

py::object get_name(py::handle self) { return tk::steal(PyObject_CallMethodNoArgs(self.ptr(), QUOR_STR("get_name").ptr())); }

// LB and UB: docplex's infinity, which open bounds reach docplex as, reads as INFINITY.
py::object bound(py::handle self, py::handle name) {
    py::object v = attr(self, name);
    double d = 0.0;
    if (!backend::as_double(v, d) || std::fabs(d) < backend::INFINITY_BOUND) return v;
    double infinity = 0.0;
    if (!backend::as_double(attr(attr(self, QUOR_STR("model")), QUOR_STR("infinity")), infinity) ||
        std::fabs(d) < infinity)
        return v;
    return py::float_(std::copysign(backend::INFINITY_BOUND, d));
}

// `_solver` of an MP variable: the back end that made it. The back end keeps
// a weak reference to itself in the variable's `_CplexMpSolver__solver` (it
// holds the variables through its docplex model, so a strong one would keep
// both until the garbage collector came by), which reads here as the back
// end, None once that is gone. Not a data descriptor: `_solver` set on a
// variable reads as it was set.
py::object solver_of(tk::Args &a) {
    py::handle self = a[0], var = a[1];
    if (var.is_none()) return tk::borrow(self.ptr());
    py::object ref = tk::optional_attr(var, QUOR_STR("_CplexMpSolver__solver"));
    if (!ref) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_solver'", Py_TYPE(var.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (!PyWeakref_CheckRef(ref.ptr())) return ref;
    return tk::weak_target(ref.ptr());
}

py::object solver_member(tk::Module &m) {
    auto c = m.cls("_VarSolver", py::make_tuple());
    c.attr("__slots__", py::tuple());
    c.def({"__get__", "(self, var, owner=None)", solver_of});
    return c.build(false)();
}

// copy.deepcopy(var) as copy makes it, the index first: docplex hashes a
// variable by its index, and the copy of a solved model puts the copy in
// dicts (the solution's values) before copy would set it.
py::object deep_copy(tk::Args &a) {
    py::handle self = a[0], memo = a[1];
    py::object deepcopy = attr(tk::import("copy"), QUOR_STR("deepcopy"));
    py::object cls = tk::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    py::object copy = backend::call(cls, QUOR_STR("__new__"), {cls});
    py::object id = tk::steal(PyLong_FromVoidPtr(self.ptr()));
    tk::check(PyObject_SetItem(memo.ptr(), id.ptr(), copy.ptr()));
    tk::set_attr(copy, QUOR_STR("_index"), attr(self, QUOR_STR("_index")));
    py::object reduced = backend::call(self, QUOR_STR("__reduce_ex__"), {py::int_(4)});
    py::object state = PyTuple_Check(reduced.ptr()) && PyTuple_GET_SIZE(reduced.ptr()) > 2
                           ? tk::borrow(PyTuple_GET_ITEM(reduced.ptr(), 2))
                           : py::none();
    py::object own = state, slots = py::none();
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        own = tk::borrow(PyTuple_GET_ITEM(state.ptr(), 0));
        slots = tk::borrow(PyTuple_GET_ITEM(state.ptr(), 1));
    }
    if (!slots.is_none())
        for (auto kv : py::reinterpret_borrow<py::dict>(deepcopy(slots, memo))) tk::set_attr(copy, kv.first, kv.second);
    if (!own.is_none())
        backend::call(attr(copy, QUOR_STR("__dict__")), QUOR_STR("update"), {deepcopy(own, memo)});
    return copy;
}

void define_cplex_var(tk::Module &m) {
    auto c = m.cls("CPlexVar", py::make_tuple(m.get("DVar"), m.get("IVar")));
    c.def({"__init__", "(self, *args, **kwargs)", [](tk::Args &a) -> py::object {
               py::object init = tk::super_attr(a.owner(), a[0], QUOR_STR("__init__"));
               tk::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
               return py::none();
           }});
    c.property({"X", "(self)", [](tk::Args &a) { return solved_value(a[0], "X"); }});
    c.property({"VarName", "(self) -> str", [](tk::Args &a) { return get_name(a[0]); }});
    c.property({"LB", "(self)", [](tk::Args &a) { return bound(a[0], QUOR_STR("lb")); }});
    c.property({"UB", "(self)", [](tk::Args &a) { return bound(a[0], QUOR_STR("ub")); }});
    c.attr("_solver", solver_member(m));
    c.def({"__deepcopy__", "(self, memo)", deep_copy});
    c.build();
}

// docplex's Var gets the very property objects of CPlexVar, DecisionKPI its X.
void patch_docplex(tk::Module &m) {
    py::object holder = m.get("CPlexVar");
    py::object var = m.get("DVar");
    for (const char *name : {"X", "VarName", "LB", "UB", "_solver", "__deepcopy__"}) {
        py::object key = tk::unicode(name);
        tk::set_attr(var, key, attr(holder, key));
    }
    tk::set_attr(m.get("DecisionKPI"), QUOR_STR("X"), attr(holder, QUOR_STR("X")));
}

// CpoIntVar's constructor chain (CpoIntVar, CpoVariable, CpoExpr), as found
// at import. While every link is unchanged its slots are set here directly,
// in the order the chain sets them.
struct CpoChain {
    PyObject *classes[3] = {};
    PyObject *inits[3] = {};
    PyObject *expr_globals = nullptr;  // the namespace CpoIntVar.__init__ reads Type_IntVar from
} chain;

void find_chain(py::handle int_var) {
    PyObject *mro = reinterpret_cast<PyTypeObject *>(int_var.ptr())->tp_mro;
    if (!mro || PyTuple_GET_SIZE(mro) < 3) return;
    for (int i = 0; i < 3; ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i);
        PyObject *init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls)->tp_dict, QUOR_STR("__init__").ptr());
        if (!init) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        if (!PyFunction_Check(init)) return;
        chain.classes[i] = py::handle(cls).inc_ref().ptr();
        chain.inits[i] = py::handle(init).inc_ref().ptr();
    }
    chain.expr_globals = py::handle(PyFunction_GET_GLOBALS(chain.inits[0])).inc_ref().ptr();
}

// Type_IntVar when super().__init__(domain, name) would run the chain found
// at import on self, else null.
PyObject *chain_type(py::handle owner, py::handle self) {
    if (!chain.expr_globals || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(owner.ptr()) ||
        Py_TYPE(self.ptr())->tp_setattro != PyObject_GenericSetAttr)
        return nullptr;
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    if (!mro || PyTuple_GET_SIZE(mro) < 4) return nullptr;
    for (int i = 0; i < 3; ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i + 1);
        if (cls != chain.classes[i]) return nullptr;
        PyObject *init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls)->tp_dict, QUOR_STR("__init__").ptr());
        if (init != chain.inits[i]) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
    }
    PyObject *type = PyDict_GetItemWithError(chain.expr_globals, QUOR_STR("Type_IntVar").ptr());
    if (!type && PyErr_Occurred()) throw py::error_already_set();
    return type;
}

// (self, is_integer_var, solver, min=None, max=None, name=None, domain=None)
py::object cpo_var_init(tk::Args &a) {
    py::handle self = a[0], solver = a[2], name = a[5];
    py::object domain;
    if (tk::truth(a[1])) {
        py::object build = a.global(QUOR_STR("_build_int_var_domain"));
        PyObject *argv[] = {a[3].ptr(), a[4].ptr(), a[6].ptr()};
        domain = tk::steal(PyObject_Vectorcall(build.ptr(), argv, 3, nullptr));
    } else {
        domain = py::make_tuple(0, 1);
    }
    if (PyObject *type = chain_type(a.owner(), self)) {
        tk::set_attr(self, QUOR_STR("type"), type);
        tk::set_attr(self, QUOR_STR("name"), name);
        tk::set_attr(self, QUOR_STR("children"), py::tuple());
        tk::set_attr(self, QUOR_STR("domain"), domain);
    } else {
        PyObject *argv[] = {domain.ptr(), name.ptr()};
        py::object init = tk::super_attr(a.owner(), self, QUOR_STR("__init__"));
        tk::steal(PyObject_Vectorcall(init.ptr(), argv, 2, nullptr));
    }
    tk::set_attr(self, QUOR_STR("_solver"), solver);
    return py::none();
}

// (self, state): copy, deepcopy and pickle rebuild a variable through here.
// The rebuilt object is another variable for docplex, and is marked so.
py::object cpo_var_setstate(tk::Args &a) {
    py::handle self = a[0];
    py::object state = tk::borrow(a[1].ptr()), slots;
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        slots = tk::borrow(PyTuple_GET_ITEM(state.ptr(), 1));
        state = tk::borrow(PyTuple_GET_ITEM(state.ptr(), 0));
    }
    for (py::handle part : {state, slots}) {
        if (!part || part.is_none()) continue;
        for (auto kv : py::reinterpret_borrow<py::dict>(part)) tk::set_attr(self, kv.first, kv.second);
    }
    tk::set_attr(self, QUOR_STR("_rebuilt"), py::bool_(true));
    return py::none();
}

void define_cpo_var(tk::Module &m) {
    auto c = m.cls("CPlexCpoVar", py::make_tuple(m.get("CpoIntVar"), m.get("IVar")));
    c.def({"__init__", "(self, is_integer_var: bool, solver, min=None, max=None, name=None, domain=None)",
           cpo_var_init});
    c.def({"__setstate__", "(self, state)", cpo_var_setstate});
    c.property({"X", "(self)", [](tk::Args &a) {
                    py::object solver = attr(a[0], QUOR_STR("_solver"));
                    return tk::steal(PyObject_CallMethodOneArg(solver.ptr(), QUOR_STR("valueExpression").ptr(), a[0].ptr()));
                }});
    c.property({"VarName", "(self) -> str", [](tk::Args &a) { return get_name(a[0]); }});
    c.property({"LB", "(self)", [](tk::Args &a) { return attr(a[0], QUOR_STR("lb")); }});
    c.property({"UB", "(self)", [](tk::Args &a) { return attr(a[0], QUOR_STR("ub")); }});
    c.build();
}

void init(tk::Module &m) {
    // Every import comes first: a missing half of docplex leaves its classes untouched.
    // from docplex.mp.dvar import Var as DVar
    m.import_from("docplex.mp.dvar", {"Var"});
    m.set("DVar", m.get("Var"));
    tk::check(PyDict_DelItemString(m.globals().ptr(), "Var"));
    m.import_from("docplex.cp.model", {"CpoIntVar"});
    m.import_from("docplex.cp.expression", {"_build_int_var_domain"});
    m.import_from("docplex.mp.kpi", {"DecisionKPI"});
    m.import_from("quor.interface_", {"IVar"});
    find_chain(m.get("CpoIntVar"));

    define_cplex_var(m);
    patch_docplex(m);
    define_cpo_var(m);
}

}  // namespace

void check_values(PyObject *state, const char *operation, const std::string &what) {
    if (state == Py_None) backend::refuse_no_value(operation, backend::NoValue::NotSolved, what);
    if (state == Py_False) backend::refuse_no_value(operation, backend::NoValue::NoSolution, what);
}

py::object solved_value(py::handle var, const char *operation) {
    // a model the back end made keeps what its last solve left; another answers as docplex does
    py::object model = tk::optional_attr(var, QUOR_STR("_model"));
    PyObject *state = model ? tk::dict_item(model.ptr(), QUOR_STR(VALUES_ATTR)) : nullptr;
    if (state) {
        auto name = [&] { return py::cast<std::string>(tk::repr(attr(var, QUOR_STR("name")))); };
        if (PyUnicode_Check(state))
            tk::raise(PyExc_RuntimeError, std::string(operation) + ": variable " + name() + " was dropped by " +
                                              DROPPED_BY + " of its model and cannot be used");
        if (state == Py_None || state == Py_False) check_values(state, operation, "value of variable " + name());
        py::object index = PyLong_CheckExact(state) ? tk::optional_attr(var, QUOR_STR("_index")) : py::object();
        if (index && tk::op::test(index, state, Py_GE))
            backend::refuse_no_value(operation, backend::NoValue::Changed, "value of variable " + name());
    }
    return attr(var, QUOR_STR("solution_value"));
}

QUOR_MODULE("quor.variable_cplex", init, {.doc = "\n变量\n"});
}  // namespace quor::variable_cplex
