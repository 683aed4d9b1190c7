// quor.callback: ICpSolutionCallback, the base of users' CP-SAT solution
// callbacks. Its members reach CP-SAT's own, bound once, so a call costs
// one step more than the base's.
#include "toolkit/module.h"

namespace quor {
namespace {

// The base class's members, read when the class is made.
struct Base {
    py::object stop_search, value;                                      // functions
    py::object objective_value, best_objective_bound, wall_time, user_time;  // property getters
};
// Allocated once; a repeated init refills the same object rather than allocating another.
Base *base = nullptr;

py::object call_with_self(py::handle f, py::handle self) {
    PyObject *argv[] = {self.ptr()};
    // Calls the stored class-level function with self as its only positional argument, so no
    // attribute lookup happens on the instance.
    return tk::steal(PyObject_Vectorcall(f.ptr(), argv, 1, nullptr));
}

py::object getter_of(py::handle cls, const char *name) {
    py::object p = tk::get_attr(cls, tk::unicode(name));
    // A property exposes its getter as fget; calling that getter with self reads the base's value
    // directly, whatever the subclass defines under the same name.
    return tk::get_attr(p, QUOR_STR("fget"));
}

void init(tk::Module &m) {
    m.import_from("abc", {"abstractmethod"});
    m.import_from("ortools.sat.python", {"cp_model"});
    m.import_from("ortools.sat.python.cp_model", {"CpSolverSolutionCallback"});
    py::object cls = m.get("CpSolverSolutionCallback");
    // Every member is read from CpSolverSolutionCallback at init, before any method below can run,
    // and the lambdas reach them only through base.
    if (!base) base = new Base();
    base->stop_search = tk::get_attr(cls, QUOR_STR("stop_search"));
    base->value = tk::get_attr(cls, QUOR_STR("value"));
    base->objective_value = getter_of(cls, "objective_value");
    base->best_objective_bound = getter_of(cls, "best_objective_bound");
    base->wall_time = getter_of(cls, "wall_time");
    base->user_time = getter_of(cls, "user_time");

    auto c = m.cls("ICpSolutionCallback", py::make_tuple(cls));
    c.def({"__init__", "(self) -> None", [](tk::Args &a) -> py::object {
               // The base class is fetched through the module's cp_model global at each call, not
               // from the captured cls.
               py::object base_cls = tk::get_attr(a.global(QUOR_STR("cp_model")), QUOR_STR("CpSolverSolutionCallback"));
               return call_with_self(tk::get_attr(base_cls, QUOR_STR("__init__")), a[0]);
           }});
    // Declared with no body, so every subclass must define on_solution_callback itself.
    c.abstract({"on_solution_callback", "(self) -> None", nullptr});
    c.def({"stop_search", "(self) -> None", [](tk::Args &a) { return call_with_self(base->stop_search, a[0]); }, "终止搜索"});
    c.def({"value", "(self, expression) -> int", [](tk::Args &a) {
               // CP-SAT reads None as a null expression and crashes.
               if (a[1].is_none()) tk::raise(PyExc_TypeError, "None is not a CP-SAT expression");
               PyObject *argv[] = {a[0].ptr(), a[1].ptr()};
               // self and the expression go positionally to the stored class-level value function.
               return tk::steal(PyObject_Vectorcall(base->value.ptr(), argv, 2, nullptr));
           },
           "获取表达式的值"});
    c.property({"objective_value", "(self) -> float",
                [](tk::Args &a) { return call_with_self(base->objective_value, a[0]); }, "获取目标函数的值"});
    c.property({"best_objective_bound", "(self) -> float",
                [](tk::Args &a) { return call_with_self(base->best_objective_bound, a[0]); },
                "\n        获取最佳下界（上界）值，当目标函数最小化或最大化时获得\n        "});
    c.property({"wall_time", "(self) -> float", [](tk::Args &a) { return call_with_self(base->wall_time, a[0]); },
                "\n        返回创建求解器时到现在的总时间（以秒为单位）\n        "});
    c.property({"user_time", "(self) -> float", [](tk::Args &a) { return call_with_self(base->user_time, a[0]); },
                "\n        返回创建求解器时到现在的用户时间（以秒为单位）\n        "});
    // Creates the class from the members registered above.
    c.build();
}

}  // namespace
// Registers init as the initialiser of the quor.callback module.
QUOR_MODULE("quor.callback", init, {});
}  // namespace quor
