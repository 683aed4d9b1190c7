// quor.interface_: the small interfaces (constraint handles, variables, tuple
// lists) and the naming helper of the default formulations.
#include "toolkit/module.h"

namespace quor {
namespace {

py::object name_str_or_empty(tk::Args &a) {
    py::handle base = a[0];
    if (base.is_none() || tk::op::test(base, QUOR_STR(""), Py_EQ)) return py::str("");
    py::object call_args = tk::steal(PySequence_Concat(py::make_tuple(base).ptr(), a[1].ptr()));
    return tk::steal(PyObject_Call(a.global(QUOR_STR("name_str")).ptr(), call_args.ptr(), nullptr));
}

void init(tk::Module &m) {
    m.import_from("abc", {"ABCMeta", "abstractmethod"});
    m.import_from("collections", {"UserList"});
    m.import_from("typing", {"Any", "Literal", "overload"});
    m.import_from("collections.abc", {"Iterable", "Sequence", "Generator"});
    m.import_from("quor.tupledict", {"ITupledict", "tupledict"});
    m.import_from("quor.func", {"name_str"});
    m.import_from("quor.utilx", {"INFINITY", "check_bool_var", "get_combinations", "is_list_or_tuple"});
    m.import_from("quor.constants", {"CpDomain", "SOSType", "Vtype", "ObjType", "CmpType", "OptimizationStatus", "Params"});

    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));

    // Every declaration is an overload placeholder, so the class keeps the
    // last one that typing.overload hands back.
    auto cp_constraint = m.cls("ICpConstraint");
    py::object overload = m.get("overload");
    py::object placeholder;
    for (const tk::Def &d : {tk::Def{"OnlyEnforceIf", "(self, boolvar: Iterable[IVar])", nullptr},
                             tk::Def{"OnlyEnforceIf", "(self, *boolvar: IVar)", nullptr},
                             tk::Def{"OnlyEnforceIf", "(self, *boolvar)", nullptr}})
        placeholder = overload(cp_constraint.function(d));
    cp_constraint.attr("OnlyEnforceIf", placeholder);
    cp_constraint.build();

    auto constraint = m.cls("IConstraint");
    constraint.property({"Pi", "(self) -> float", nullptr, "约束的对偶变量"});
    constraint.build();

    m.def({"_name_str", "(base_name, *args)", name_str_or_empty});

    auto var = m.cls("IVar");
    var.def({"__init__", "(self)", [](tk::Args &a) -> py::object {
                 tk::set_attr(a[0], QUOR_STR("v_type"), py::none());
                 tk::set_attr(a[0], QUOR_STR("_solver"), py::none());
                 return py::none();
             }});
    var.property({"X", "(self) -> Real", nullptr, "变量值"});
    var.property({"VarName", "(self) -> str", nullptr});
    var.property({"LB", "(self) -> Real", nullptr});
    var.property({"UB", "(self) -> Real", nullptr});
    var.def({"__add__", "(self, expr) -> Any", nullptr});
    var.def({"__radd__", "(self, cst) -> Any", nullptr});
    var.def({"__sub__", "(self, expr) -> Any", nullptr});
    var.def({"__rsub__", "(self, cst) -> Any", nullptr});
    var.def({"__mul__", "(self, other) -> Any", nullptr});
    var.def({"__rmul__", "(self, other) -> Any", nullptr});
    var.def({"__ge__", "(self, other) -> Any", nullptr});
    var.def({"__le__", "(self, other) -> Any", nullptr});
    var.def({"__truediv__", "(self, other) -> Any", nullptr});
    var.def({"__invert__", "(self) -> Any", nullptr});
    var.build();

    auto tuple_list = m.cls("ITuplelist", py::make_tuple(m.get("UserList")));
    tuple_list.abstract({"select", "(self, *args) -> list", nullptr});
    tuple_list.build();

    // IModel and ICpModel follow here.
}

}  // namespace
QUOR_MODULE("quor.interface_", init, {.postponed = true});
}  // namespace quor
