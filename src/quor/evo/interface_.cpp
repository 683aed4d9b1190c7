// quor.evo.interface_: IEvoModel, the contract of every evolutionary model.
#include "toolkit/module.h"

#include <limits>
#include <utility>

namespace quor {
namespace {

const char *class_doc =
    "智能算法后端统一接口。\n"
    "\n"
    "``optimize(problem)`` 返回 ``OptimizationStatus``；结果通过实例属性查询，\n"
    "与 ``quor.Model.optimize()`` 之后读取 ``ObjVal`` 的有状态风格一致：\n"
    "\n"
    "* ``ObjVal``：最优目标值（多目标时为 Pareto 前沿上的代表点）\n"
    "* ``X``：最优决策向量\n"
    "* ``ParetoFront`` / ``ParetoSet``：多目标时的前沿与解集（单目标为 None）\n"
    "* ``History``：每代最优目标值\n"
    "* ``NEvals``：累计目标函数评估次数\n"
    "* ``WallTime``：耗时（秒）\n"
    "    ";

double inf() { return std::numeric_limits<double>::infinity(); }

void set(py::handle self, py::handle name, py::handle value) { tk::set_attr(self, name, value); }

// Puts the instance in its not-yet-solved state: status LOADED, ObjVal +inf, no X or Pareto data,
// an empty history and zero evaluations and time. _apply_result overwrites every one of these
// attributes.
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    set(self, QUOR_STR("status"), tk::get_attr(a.global(QUOR_STR("OptimizationStatus")), QUOR_STR("LOADED")));
    set(self, QUOR_STR("ObjVal"), py::float_(inf()));
    set(self, QUOR_STR("X"), py::none());
    set(self, QUOR_STR("ParetoFront"), py::none());
    set(self, QUOR_STR("ParetoSet"), py::none());
    set(self, QUOR_STR("History"), py::list());
    set(self, QUOR_STR("NEvals"), py::int_(0));
    set(self, QUOR_STR("WallTime"), py::float_(0.0));
    set(self, QUOR_STR("raw"), py::none());
    return py::none();
}

// The slots follow the signature's keyword order (status, best_x, best_y, history, n_evals,
// wall_time, pareto_front, pareto_set, raw). A None best_y stores +inf; otherwise the first
// element after flattening is stored as a float, e.g. [[2.5, 7.0]] gives 2.5 and a scalar 3 gives
// 3.0.
py::object apply_result(tk::Args &a) {
    py::handle self = a[0];
    set(self, QUOR_STR("status"), a[1]);
    set(self, QUOR_STR("X"), a[2]);
    py::handle best_y = a[3];
    if (best_y.is_none()) {
        set(self, QUOR_STR("ObjVal"), py::float_(inf()));
    } else {
        py::object flat = a.global(QUOR_STR("np")).attr("asarray")(best_y).attr("ravel")();
        py::object first = tk::steal(PySequence_GetItem(flat.ptr(), 0));
        set(self, QUOR_STR("ObjVal"), tk::steal(PyNumber_Float(first.ptr())));
    }
    set(self, QUOR_STR("History"), tk::truth(a[4]) ? tk::borrow(a[4].ptr()) : py::list());
    set(self, QUOR_STR("NEvals"), a[5]);
    set(self, QUOR_STR("WallTime"), a[6]);
    set(self, QUOR_STR("ParetoFront"), a[7]);
    set(self, QUOR_STR("ParetoSet"), a[8]);
    set(self, QUOR_STR("raw"), a[9]);
    // Returns the given status so a back end can end optimize with this call's result.
    return tk::borrow(a[1].ptr());
}

void init(tk::Module &m) {
    m.import_from("abc", {"ABCMeta", "abstractmethod"});
    m.import_from("typing", {"Any"});
    m.import_module("numpy", "np");
    m.import_from("quor.evo.constants", {"OptimizationStatus"});
    m.import_from("quor.evo.problem", {"Problem"});

    // ABCMeta is the metaclass, so optimize, declared abstract below, has to be defined by a
    // subclass before it can be instantiated.
    auto c = m.cls("IEvoModel", py::tuple(), py::dict(py::arg("metaclass") = m.get("ABCMeta")));
    c.doc(class_doc);
    // The result attributes set on the instance, declared as a class body's
    // annotations would declare them (for type checkers; kept as text). X and
    // the Pareto sets are None before a solve and arrays after it.
    py::dict annotations;
    for (auto [name, type] : {std::pair{"status", "OptimizationStatus"}, {"ObjVal", "float"}, {"X", "Any"},
                              {"ParetoFront", "Any"}, {"ParetoSet", "Any"}, {"History", "list[float]"},
                              {"NEvals", "int"}, {"WallTime", "float"}, {"raw", "Any"}})
        annotations[name] = type;
    c.attr("__annotations__", annotations);
    c.def({"__init__", "(self) -> None", init_});
    c.abstract({"optimize", "(self, problem: Problem) -> OptimizationStatus", nullptr,
                "求解 problem，返回 OptimizationStatus，结果写入实例属性。"});
    c.def({"_apply_result",
           "(self, *, status: OptimizationStatus, best_x: np.ndarray | None, best_y: float | np.ndarray, "
           "history: list[float] | None = None, n_evals: int = 0, wall_time: float = 0.0, "
           "pareto_front: np.ndarray | None = None, pareto_set: np.ndarray | None = None, raw: Any = None) "
           "-> OptimizationStatus",
           apply_result, "后端实现统一调此方法写回结果属性。"});
    c.build();
    m.set_all({"IEvoModel"});
}

}  // namespace
QUOR_MODULE("quor.evo.interface_", init, {.postponed = true});
}  // namespace quor
