// quor.variable_cplex: the variable classes on docplex. CPlexVar holds the
// members given to docplex's MP variable and decision-KPI classes; CPlexCpoVar
// is the CP Optimizer back end's integer variable.
#include "toolkit/module.h"

namespace quor::variable_cplex {
namespace {

py::object attr(py::handle o, py::handle name) { return tk::get_attr(o, name); }

py::object get_name(py::handle self) { return tk::steal(PyObject_CallMethodNoArgs(self.ptr(), QUOR_STR("get_name").ptr())); }

void define_cplex_var(tk::Module &m) {
    auto c = m.cls("CPlexVar", py::make_tuple(m.get("DVar"), m.get("IVar")));
    c.def({"__init__", "(self, *args, **kwargs)", [](tk::Args &a) -> py::object {
               py::object init = tk::super_attr(a.owner(), a[0], QUOR_STR("__init__"));
               tk::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
               return py::none();
           }});
    c.property({"X", "(self)", [](tk::Args &a) { return attr(a[0], QUOR_STR("solution_value")); }});
    c.property({"VarName", "(self) -> str", [](tk::Args &a) { return get_name(a[0]); }});
    c.property({"LB", "(self)", [](tk::Args &a) { return attr(a[0], QUOR_STR("lb")); }});
    c.property({"UB", "(self)", [](tk::Args &a) { return attr(a[0], QUOR_STR("ub")); }});
    c.build();
}

// docplex's Var gets the very property objects of CPlexVar, DecisionKPI its X.
void patch_docplex(tk::Module &m) {
    py::object holder = m.get("CPlexVar");
    py::object var = m.get("DVar");
    for (const char *name : {"X", "VarName", "LB", "UB"}) {
        py::object key = tk::unicode(name);
        tk::set_attr(var, key, attr(holder, key));
    }
    tk::set_attr(m.get("DecisionKPI"), QUOR_STR("X"), attr(holder, QUOR_STR("X")));
}

// (self, is_integer_var, solver, min=None, max=None, name=None, domain=None)
py::object cpo_var_init(tk::Args &a) {
    py::handle self = a[0], solver = a[2], name = a[5];
    py::object domain;
    if (tk::truth(a[1]))
        domain = a.global(QUOR_STR("_build_int_var_domain"))(a[3], a[4], a[6]);
    else
        domain = py::make_tuple(0, 1);
    tk::super_attr(a.owner(), self, QUOR_STR("__init__"))(domain, name);
    tk::set_attr(self, QUOR_STR("_solver"), solver);
    return py::none();
}

void define_cpo_var(tk::Module &m) {
    auto c = m.cls("CPlexCpoVar", py::make_tuple(m.get("CpoIntVar"), m.get("IVar")));
    c.def({"__init__", "(self, is_integer_var: bool, solver, min=None, max=None, name=None, domain=None)",
           cpo_var_init});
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

    define_cplex_var(m);
    patch_docplex(m);
    define_cpo_var(m);
}

}  // namespace

QUOR_MODULE("quor.variable_cplex", init, {.doc = "\n变量\n"});
}  // namespace quor::variable_cplex
