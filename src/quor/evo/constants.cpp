// quor.evo.constants: the evolutionary tool set's own enumerations and success.
#include "toolkit/module.h"

namespace quor {
namespace {

// Builds an Enum subclass inside module m: the imported Enum is the only base, each name/value
// pair becomes a class attribute, and build() then creates the class, which Enum turns into
// members.
void make_enum(tk::Module &m, const char *name, const char *doc,
               std::initializer_list<std::pair<const char *, py::object>> members) {
    auto c = m.cls(name, py::make_tuple(m.get("Enum")));
    c.doc(doc);
    for (auto &[member, value] : members) c.attr(member, value);
    c.build();
}

// Enum has to be imported before any make_enum call, because make_enum reads it back from the
// module through m.get.
void init(tk::Module &m) {
    m.import_from("enum", {"Enum"});
    make_enum(m, "Vtype", "决策变量类型。",
              {{"BINARY", py::str("B")}, {"CONTINUOUS", py::str("C")}, {"INTEGER", py::str("I")}});
    make_enum(m, "ObjType", "目标方向。", {{"MINIMIZE", py::str("MIN")}, {"MAXIMIZE", py::str("MAX")}});
    make_enum(m, "OptimizationStatus", "求解状态（与 quor 主包语义对齐，但本子包自维护）。",
              {{"ERROR", py::int_(-1)},
               {"OPTIMAL", py::int_(0)},
               {"INFEASIBLE", py::int_(1)},
               {"UNBOUNDED", py::int_(2)},
               {"FEASIBLE", py::int_(3)},
               {"NO_SOLUTION_FOUND", py::int_(5)},
               {"LOADED", py::int_(6)},
               {"OTHER", py::int_(10000)}});
    make_enum(m, "AlgoType", "统一算法名 —— 适配器内部映射到各后端的具体实现。",
              {{"GA", py::str("GA")},
               {"DE", py::str("DE")},
               {"PSO", py::str("PSO")},
               {"SA", py::str("SA")},
               {"NSGA2", py::str("NSGA2")},
               {"CMAES", py::str("CMAES")}});

    // OptimizationStatus is looked up in the module globals on each call, and only OPTIMAL and
    // FEASIBLE count as success; e.g. LOADED, ERROR or a bare 0 (an int never equals a plain Enum
    // member) all give False.
    m.def({"success", "(status: OptimizationStatus) -> bool",
           [](tk::Args &a) -> py::object {
               py::object status = a.global(QUOR_STR("OptimizationStatus"));
               // Membership in (OPTIMAL, FEASIBLE): identity first, then ==.
               for (const char *n : {"OPTIMAL", "FEASIBLE"})
                   if (tk::op::test(tk::get_attr(status, tk::unicode(n)), a[0], Py_EQ)) return py::bool_(true);
               return py::bool_(false);
           },
           "是否求得可用解（OPTIMAL 或 FEASIBLE）。"});

    // The public names are the four enumerations and success.
    m.set_all({"Vtype", "ObjType", "OptimizationStatus", "AlgoType", "success"});
}

}  // namespace
QUOR_MODULE("quor.evo.constants", init, {});
}  // namespace quor
