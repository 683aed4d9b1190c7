// quor.knapsack.knapsack: SolverType, KnapsackState and SimpleKnapsack, a
// facade over OR-tools' knapsack solver.
#include "native_ids.h"

#include <string>

namespace quor {
namespace {

// Solver-type codes whose OR-tools solvers take one weight dimension only,
// with their item limits (0: none).
struct SingleDimension {
    long code;
    long max_items;
};
constexpr SingleDimension single_dimension[] = {{0, 30}, {1, 64}, {2, 0}, {9, 0}};

const SingleDimension *single_dimension_of(long code) {
    for (auto &s : single_dimension)
        if (s.code == code) return &s;
    return nullptr;
}

py::object solver(py::handle self) { return tk::get_attr(self, QUOR_STR("_SimpleKnapsack__solver")); }

long solver_code(py::handle self) {
    py::object type = tk::get_attr(self, QUOR_STR("_SimpleKnapsack__solver_type"));
    return static_cast<long>(ids::to_ll(tk::get_attr(type, QUOR_STR("value"))));
}

// Items of the problem the solver was last given; 0 before any.
long long num_items(py::handle self) {
    py::object n = tk::get_attr(self, QUOR_STR("_SimpleKnapsack__num_items"));
    return n.is_none() ? 0 : ids::to_ll(n);
}

std::string text(py::handle o) { return py::cast<std::string>(tk::str(o)); }

py::object init_(tk::Args &a) {
    py::handle self = a[0];
    py::object value = tk::get_attr(a[1], QUOR_STR("value"));
    // Only codes of SolverType: OR-tools stops the process on any other.
    py::object type = a.global(QUOR_STR("SolverType"))(value);
    py::object ks = a.global(QUOR_STR("knapsack_solver"));
    py::object solver_type = tk::get_attr(ks, QUOR_STR("SolverType"))(value);
    py::object solver = tk::get_attr(ks, QUOR_STR("KnapsackSolver"))(solver_type, a[2]);
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__solver"), solver);
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__optimal_profit"), py::none());
    tk::set_attr(self, QUOR_STR("_profits"), py::list());
    tk::set_attr(self, QUOR_STR("_weights"), py::list());
    tk::set_attr(self, QUOR_STR("_capacities"), py::list());
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__solver_type"), type);
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__num_items"), py::none());
    return py::none();
}

// len(o), or -1 where o has none (init then raises its own error).
Py_ssize_t size_of(py::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0 && !tk::clear_exception()) throw py::error_already_set();
    return n;
}

// The shape checks that OR-tools makes fatally in init, made first.
// Returns the number of items, or -1 where the arguments have no shape.
Py_ssize_t check_shape(py::handle self, py::handle profits, py::handle weights, py::handle capacities) {
    Py_ssize_t n = size_of(profits), d = size_of(weights), k = size_of(capacities);
    if (n < 0 || d < 0 || k < 0) return -1;
    if (d != k)
        tk::raise(PyExc_ValueError, "weights 的维数(" + std::to_string(d) + ")与 capacities 的长度(" +
                                        std::to_string(k) + ")不一致");
    for (Py_ssize_t j = 0; j < d; ++j) {
        py::object row = tk::steal(PySequence_GetItem(weights.ptr(), j));
        Py_ssize_t len = size_of(row);
        if (len < 0) return -1;
        if (len != n)
            tk::raise(PyExc_ValueError, "weights[" + std::to_string(j) + "] 的长度(" + std::to_string(len) +
                                            ")与 profits 的长度(" + std::to_string(n) + ")不一致");
    }
    if (const SingleDimension *s = single_dimension_of(solver_code(self))) {
        std::string name = text(tk::get_attr(tk::get_attr(self, QUOR_STR("_SimpleKnapsack__solver_type")),
                                             QUOR_STR("name")));
        if (d > 1) tk::raise(PyExc_ValueError, name + " 只能求解一维背包问题, weights 有" + std::to_string(d) + "维");
        if (s->max_items && n > s->max_items)
            tk::raise(PyExc_ValueError, name + " 最多求解" + std::to_string(s->max_items) + "个物品, profits 有" +
                                            std::to_string(n) + "个");
    }
    return n;
}

py::object set_constrs(tk::Args &a) {
    py::handle self = a[0];
    tk::set_attr(self, QUOR_STR("_profits"), a[1]);
    tk::set_attr(self, QUOR_STR("_weights"), a[2]);
    tk::set_attr(self, QUOR_STR("_capacities"), a[3]);
    Py_ssize_t n = check_shape(self, a[1], a[2], a[3]);
    tk::get_attr(solver(self), QUOR_STR("init"))(a[1], a[2], a[3]);
    // init has accepted the lists, so they had a shape.
    if (n < 0) n = size_of(a[1]);
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__num_items"), py::int_(n));
    return py::none();
}

py::object optimize(tk::Args &a) {
    py::handle self = a[0];
    py::object s = solver(self);
    // OR-tools' 64-item solver crashes when solving before it is given a problem.
    if (solver_code(self) == 1 && tk::get_attr(self, QUOR_STR("_SimpleKnapsack__num_items")).is_none())
        tk::raise(PyExc_RuntimeError, "请先调用 set_constrs");
    py::object profit = tk::get_attr(s, QUOR_STR("solve"))();
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__optimal_profit"), profit);
    bool optimal = tk::truth(tk::get_attr(s, QUOR_STR("is_solution_optimal"))());
    return tk::get_attr(a.global(QUOR_STR("KnapsackState")), optimal ? QUOR_STR("OPTIMAL") : QUOR_STR("FEASIBLE"));
}

py::object optimal_profit(tk::Args &a) {
    py::object profit = tk::get_attr(a[0], QUOR_STR("_SimpleKnapsack__optimal_profit"));
    if (profit.is_none()) tk::raise(PyExc_AssertionError, "");
    return profit;
}

py::object get_chosed_item_ids(tk::Args &a) {
    py::handle self = a[0];
    py::list out;
    long long n = num_items(self);
    if (n == 0) return out;
    py::object contains = tk::get_attr(solver(self), QUOR_STR("best_solution_contains"));
    for (long long i = 0; i < n; ++i) {
        py::int_ id(i);
        if (tk::truth(contains(id))) out.append(id);
    }
    return out;
}

py::object best_solution_contians(tk::Args &a) {
    py::object id = ids::checked(a[1], num_items(a[0]), "物品");
    return tk::get_attr(solver(a[0]), QUOR_STR("best_solution_contains"))(id);
}

void init(tk::Module &m) {
    m.import_from("enum", {"Enum"});
    m.import_from("ortools.algorithms.python", {"knapsack_solver"});

    auto type = m.cls("SolverType", py::make_tuple(m.get("Enum")));
    type.attr("MultiBranchBound", py::int_(5));
    type.attr("SingleBruteForce", py::int_(0));
    type.attr("Multi64Times", py::int_(1));
    type.attr("SingleDynamicProgramming", py::int_(2));
    type.attr("MultiCbcMip", py::int_(3));
    type.attr("MultiScipMip", py::int_(6));
    type.attr("MultiSAT", py::int_(10));
    type.attr("SingleDivideAndConquer", py::int_(9));
    type.build();

    auto state = m.cls("KnapsackState", py::make_tuple(m.get("Enum")));
    state.attr("OPTIMAL", py::int_(1));
    state.attr("FEASIBLE", py::int_(2));
    state.build();

    auto c = m.cls("SimpleKnapsack");
    c.doc("\n"
          "    简单背包问题,单个背包。\n"
          "    输入: 物品价值列表, 物品重量列表(可以多维), 背包容量\n"
          "    输出: 最大收益\n"
          "    物品之间的关系无法考虑\n"
          "    ");
    c.def({"__init__", "(self, sover_id: SolverType, name: str = '') -> None", init_});
    c.def({"set_constrs", "(self, profits: list[int], weights: list[list[int]], capacities: list[int])", set_constrs});
    c.def({"set_time_limit", "(self, time_limit_seconds: int)", [](tk::Args &a) -> py::object {
               tk::get_attr(solver(a[0]), QUOR_STR("set_time_limit"))(a[1]);
               return py::none();
           }});
    c.def({"optimize", "(self) -> KnapsackState", optimize});
    c.def({"optimal_profit", "(self)", optimal_profit, "返回最大收益"});
    c.def({"get_chosed_item_ids", "(self) -> list[int]", get_chosed_item_ids, "返回选择的物品id"});
    c.def({"best_solution_contians", "(self, id: int) -> bool", best_solution_contians, "判断id是否在最优解中"});
    c.build();
}

}  // namespace
QUOR_MODULE("quor.knapsack.knapsack", init, {});
}  // namespace quor
