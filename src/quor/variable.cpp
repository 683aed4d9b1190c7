// quor.variable: the variable classes on the OR-tools packages.
#include "variable.h"
#include "variable_linear.h"

namespace quor::variable {
namespace {

PyObject *x_property = nullptr;  // Var.X, kept for the life of the process

// One call on the variable, its result unchanged.
py::object call_method(py::handle self, py::handle name) {
    return tk::steal(PyObject_CallMethodNoArgs(self.ptr(), name.ptr()));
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

void define_var(tk::Module &m) {
    auto c = m.cls("Var", py::make_tuple(m.get("Variable"), m.get("IVar")));
    c.def({"__init__", "(self, *args, **kwargs)", [](tk::Args &a) -> py::object {
               py::object init = tk::super_attr(a.owner(), a[0], QUOR_STR("__init__"));
               tk::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
               tk::set_attr(a[0], QUOR_STR("v_type"), py::none());
               return py::none();
           }});
    c.property({"X", "(self)", [](tk::Args &a) { return call_method(a[0], QUOR_STR("solution_value")); }});
    c.property({"VarName", "(self) -> str", [](tk::Args &a) { return call_method(a[0], QUOR_STR("name")); }});
    c.property({"LB", "(self)", [](tk::Args &a) { return call_method(a[0], QUOR_STR("lb")); }});
    c.property({"UB", "(self)", [](tk::Args &a) { return call_method(a[0], QUOR_STR("ub")); }});
    c.build();
}

// Gives OR-tools' linear variable class the very property objects of Var.
void patch_variable(tk::Module &m) {
    py::object var = m.get("Var");
    py::object variable = m.get("Variable");
    for (const char *name : {"X", "VarName", "LB", "UB"}) {
        py::object key = tk::unicode(name);
        tk::set_attr(variable, key, tk::get_attr(var, key));
    }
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

PyObject *linear_x_property() { return x_property; }

QUOR_MODULE("quor.variable", init, {.doc = "\n变量\n"});
}  // namespace quor::variable
