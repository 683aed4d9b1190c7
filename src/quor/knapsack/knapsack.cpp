// quor.knapsack.knapsack: SolverType, KnapsackState and SimpleKnapsack, a
// facade over OR-tools' knapsack solver.
#include "native_ids.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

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

// What the facade knows of the solver's problem, in a list kept beside the
// solver so that shallow copies, which share the solver, share it too:
// the number of items of the data last given (None before any), the problem
// handed over (None until accepted: the solver's ids of the given items, the
// weightless items with a profit, all profits, and the profits, weights and
// capacities the solver was given) and the ids chosen by its solve.
enum Slot : Py_ssize_t { NumItems, Problem, Chosen };

py::object state(py::handle self) {
    py::object s = tk::get_attr(self, QUOR_STR("_SimpleKnapsack__state"));
    if (!PyList_CheckExact(s.ptr()) || PyList_GET_SIZE(s.ptr()) != 3)
        tk::raise(PyExc_TypeError, "SimpleKnapsack 的内部状态已损坏");
    return s;
}

py::object get(py::handle s, Slot slot) { return tk::borrow(PyList_GET_ITEM(s.ptr(), slot)); }
void put(py::handle s, Slot slot, py::handle v) { tk::check(PyList_SetItem(s.ptr(), slot, v.inc_ref().ptr())); }

// Items whose ids the reads accept: those of the data last given; 0 before any.
long long num_items(py::handle self) {
    py::object n = get(state(self), NumItems);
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
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__time_limit"), py::none());
    py::list st(3);
    st[0] = py::none();
    st[1] = py::none();
    st[2] = py::tuple();
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__state"), st);
    return py::none();
}

using Ints = std::vector<std::int64_t>;

// `o` as a list or tuple where the bindings read it as a sequence (not a text); null otherwise.
py::object fast_sequence(py::handle o) {
    if (!PySequence_Check(o.ptr()) || PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr())) return py::object();
    PyObject *fast = PySequence_Fast(o.ptr(), "");
    if (!fast && !tk::clear_exception()) throw py::error_already_set();
    return fast ? tk::steal(fast) : py::object();
}

// `o` as the bindings read a list[int] (a sequence, not a text, of ints that
// fit 64 bits), into `out`; false where they would refuse it.
bool read_ints(py::handle o, Ints &out) {
    py::object items = fast_sequence(o);
    if (!items) return false;
    PyObject *fast = items.ptr();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = ids::as_whole(PySequence_Fast_GET_ITEM(fast, i));
        if (!v) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        out.push_back(x);
    }
    return true;
}

bool read_rows(py::handle o, std::vector<Ints> &out) {
    py::object rows = fast_sequence(o);
    if (!rows) return false;
    PyObject *fast = rows.ptr();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    out.assign(static_cast<size_t>(n), Ints());
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!read_ints(PySequence_Fast_GET_ITEM(fast, j), out[j])) return false;
    return true;
}

std::string at(const char *name, size_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

void refuse_negative(const Ints &values, const std::string &name) {
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i] < 0)
            tk::raise(PyExc_ValueError, at(name.c_str(), i) + " 不能为负数: " + std::to_string(values[i]));
}

// Totals the solvers add up in 64 bits (values are non-negative here).
void refuse_overflow(const Ints &values, const std::string &name) {
    std::int64_t total = 0;
    for (std::int64_t v : values)
        if (tk::add_overflow(total, v, &total))
            tk::raise(PyExc_OverflowError, name + " 的总和超出 64 位整数的范围");
}

// The checks of the data as read, before any of it reaches OR-tools, which
// stops the process, corrupts memory or answers wrongly on each of them.
void check(py::handle self, const Ints &profits, const std::vector<Ints> &weights, const Ints &capacities) {
    size_t n = profits.size(), d = weights.size(), k = capacities.size();
    if (d != k)
        tk::raise(PyExc_ValueError, "weights 的维数(" + std::to_string(d) + ")与 capacities 的长度(" +
                                        std::to_string(k) + ")不一致");
    for (size_t j = 0; j < d; ++j)
        if (weights[j].size() != n)
            tk::raise(PyExc_ValueError, "weights[" + std::to_string(j) + "] 的长度(" +
                                            std::to_string(weights[j].size()) + ")与 profits 的长度(" +
                                            std::to_string(n) + ")不一致");
    if (const SingleDimension *s = single_dimension_of(solver_code(self))) {
        std::string name = text(tk::get_attr(tk::get_attr(self, QUOR_STR("_SimpleKnapsack__solver_type")),
                                             QUOR_STR("name")));
        if (d > 1) tk::raise(PyExc_ValueError, name + " 只能求解一维背包问题, weights 有" + std::to_string(d) + "维");
        if (s->max_items && n > static_cast<size_t>(s->max_items))
            tk::raise(PyExc_ValueError, name + " 最多求解" + std::to_string(s->max_items) + "个物品, profits 有" +
                                            std::to_string(n) + "个");
    }
    refuse_negative(profits, "profits");
    for (size_t j = 0; j < d; ++j) refuse_negative(weights[j], at("weights", j));
    refuse_negative(capacities, "capacities");
    refuse_overflow(profits, "profits");
    for (size_t j = 0; j < d; ++j) refuse_overflow(weights[j], at("weights", j));
}

py::list to_list(const Ints &values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::int_(static_cast<long long>(values[i]));
    return out;
}

py::object set_constrs(tk::Args &a) {
    py::handle self = a[0];
    tk::set_attr(self, QUOR_STR("_profits"), a[1]);
    tk::set_attr(self, QUOR_STR("_weights"), a[2]);
    tk::set_attr(self, QUOR_STR("_capacities"), a[3]);
    // Until the new data is solved nothing is chosen, and the solver's old
    // problem is no answer to it.
    py::object st = state(self);
    put(st, Problem, py::none());
    put(st, Chosen, py::tuple());
    put(st, NumItems, py::int_(0));

    Ints profits, capacities;
    std::vector<Ints> weights;
    bool has_profits = read_ints(a[1], profits);
    if (has_profits) put(st, NumItems, py::int_(profits.size()));
    if (!has_profits || !read_rows(a[2], weights) || !read_ints(a[3], capacities)) {
        // The bindings refuse these: their own error is raised.
        tk::get_attr(solver(self), QUOR_STR("init"))(a[1], a[2], a[3]);
        tk::raise(PyExc_TypeError, "set_constrs 的参数必须是整数列表");
    }
    check(self, profits, weights, capacities);

    // Items without weight go into every answer that they add a profit to;
    // the solver gets the others (OR-tools mishandles weightless items).
    const size_t n = profits.size();
    std::vector<size_t> kept;
    py::list free;
    for (size_t i = 0; i < n; ++i) {
        bool weightless = true;
        for (const Ints &row : weights) weightless = weightless && row[i] == 0;
        if (!weightless) kept.push_back(i);
        else if (profits[i] > 0) free.append(py::int_(i));
    }
    Ints kept_profits;
    for (size_t i : kept) kept_profits.push_back(profits[i]);
    py::list kept_weights(weights.size());
    for (size_t j = 0; j < weights.size(); ++j) {
        Ints row;
        for (size_t i : kept) row.push_back(weights[j][i]);
        kept_weights[j] = to_list(row);
    }
    py::list given_profits = to_list(kept_profits), given_capacities = to_list(capacities);
    tk::get_attr(solver(self), QUOR_STR("init"))(given_profits, kept_weights, given_capacities);

    py::tuple kept_ids(kept.size());
    for (size_t k = 0; k < kept.size(); ++k) kept_ids[k] = py::int_(kept[k]);
    py::object problem = py::make_tuple(kept_ids, py::tuple(free), py::tuple(to_list(profits)),
                                        py::make_tuple(given_profits, kept_weights, given_capacities));
    put(st, Problem, problem);
    return py::none();
}

// Whether the solver's items `picked` fit every capacity of `given` (its
// profits, weights and capacities). Weights are not negative and each row's
// total fits 64 bits, so every partial sum does.
bool fits(py::handle given, const std::vector<Py_ssize_t> &picked) {
    auto g = tk::unpack(given, 3);
    py::handle weights = g[1], capacities = g[2];
    Py_ssize_t d = PyList_GET_SIZE(weights.ptr());
    for (Py_ssize_t j = 0; j < d; ++j) {
        PyObject *row = PyList_GET_ITEM(weights.ptr(), j);
        long long used = 0;
        for (Py_ssize_t k : picked) used += ids::to_ll(PyList_GET_ITEM(row, k));
        if (used > ids::to_ll(PyList_GET_ITEM(capacities.ptr(), j))) return false;
    }
    return true;
}

// The MIP solvers decide with a tolerance and may pick items beyond a
// capacity: the problem is then solved by branch and bound, in integers.
py::object exact_solver(tk::Args &a, py::handle self, py::handle given) {
    py::object ks = a.global(QUOR_STR("knapsack_solver"));
    py::object type = tk::get_attr(ks, QUOR_STR("SolverType"))(py::int_(5));
    py::object s = tk::get_attr(ks, QUOR_STR("KnapsackSolver"))(type, tk::unicode("exact"));
    auto g = tk::unpack(given, 3);
    tk::get_attr(s, QUOR_STR("init"))(g[0], g[1], g[2]);
    py::object limit = tk::get_attr(self, QUOR_STR("_SimpleKnapsack__time_limit"));
    if (!limit.is_none()) tk::get_attr(s, QUOR_STR("set_time_limit"))(limit);
    tk::get_attr(s, QUOR_STR("solve"))();
    return s;
}

// A time limit the solver takes and then stops at once with its first
// answer: a negative number or NaN. Anything else goes to the solver, which
// refuses what is no number itself.
void check_time_limit(py::handle o) {
    if (!PyNumber_Check(o.ptr()) || PyBool_Check(o.ptr())) return;
    int negative = PyObject_RichCompareBool(o.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0 && !tk::clear_exception()) throw py::error_already_set();
    if (negative > 0) tk::raise(PyExc_ValueError, "set_time_limit: 时间限制" + text(tk::repr(o)) + "不能为负");
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!tk::clear_exception()) throw py::error_already_set();
        return;
    }
    if (std::isnan(d)) tk::raise(PyExc_ValueError, "set_time_limit: 时间限制" + text(tk::repr(o)) + "不是数字");
}

py::object optimize(tk::Args &a) {
    py::handle self = a[0];
    py::object s = solver(self);
    py::object states = a.global(QUOR_STR("KnapsackState"));
    py::object st = state(self);
    py::object problem = get(st, Problem);
    if (problem.is_none()) {
        bool never_given = get(st, NumItems).is_none();
        // After a refused set_constrs the solver holds an older problem; OR-tools'
        // 64-item solver crashes when solving before it is given one.
        if (!never_given || solver_code(self) == 1) tk::raise(PyExc_RuntimeError, "请先调用 set_constrs");
        py::object profit = tk::get_attr(s, QUOR_STR("solve"))();
        tk::set_attr(self, QUOR_STR("_SimpleKnapsack__optimal_profit"), profit);
        bool optimal = tk::truth(tk::get_attr(s, QUOR_STR("is_solution_optimal"))());
        return tk::get_attr(states, optimal ? QUOR_STR("OPTIMAL") : QUOR_STR("FEASIBLE"));
    }
    auto parts = tk::unpack(problem, 4);
    py::handle kept = parts[0], free = parts[1], profits = parts[2], given = parts[3];
    tk::get_attr(s, QUOR_STR("solve"))();
    Py_ssize_t m = PyTuple_GET_SIZE(kept.ptr());
    auto picked_by = [&](py::handle solver) {
        py::object contains = tk::get_attr(solver, QUOR_STR("best_solution_contains"));
        std::vector<Py_ssize_t> picked;
        for (Py_ssize_t k = 0; k < m; ++k)
            if (tk::truth(contains(py::int_(k)))) picked.push_back(k);
        return picked;
    };
    std::vector<Py_ssize_t> picked = picked_by(s);
    py::object answered = s;
    if (!fits(given, picked)) {
        answered = exact_solver(a, self, given);
        picked = picked_by(answered);
    }
    bool optimal = tk::truth(tk::get_attr(answered, QUOR_STR("is_solution_optimal"))());
    auto chosen = py::reinterpret_steal<py::list>(tk::steal(PySequence_List(free.ptr())).release());
    for (Py_ssize_t k : picked) chosen.append(PyTuple_GET_ITEM(kept.ptr(), k));
    tk::check(PyList_Sort(chosen.ptr()));
    // The profit is that of the chosen items: OR-tools' own total can be off.
    py::object profit = py::int_(0);
    for (py::handle i : chosen) profit = tk::op::add(profit, tk::steal(PyObject_GetItem(profits.ptr(), i.ptr())));
    tk::set_attr(self, QUOR_STR("_SimpleKnapsack__optimal_profit"), profit);
    put(st, Chosen, py::tuple(chosen));
    return tk::get_attr(states, optimal ? QUOR_STR("OPTIMAL") : QUOR_STR("FEASIBLE"));
}

py::object optimal_profit(tk::Args &a) {
    py::object profit = tk::get_attr(a[0], QUOR_STR("_SimpleKnapsack__optimal_profit"));
    if (profit.is_none()) tk::raise(PyExc_AssertionError, "");
    return profit;
}

py::object chosen(py::handle self) { return get(state(self), Chosen); }

py::object get_chosed_item_ids(tk::Args &a) { return tk::steal(PySequence_List(chosen(a[0]).ptr())); }

py::object best_solution_contians(tk::Args &a) {
    py::object id = ids::checked(a[1], num_items(a[0]), "物品");
    return py::bool_(tk::check(PySequence_Contains(chosen(a[0]).ptr(), id.ptr())) != 0);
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
    c.no_copies();
    c.doc("\n"
          "    简单背包问题,单个背包。\n"
          "    输入: 物品价值列表, 物品重量列表(可以多维), 背包容量\n"
          "    输出: 最大收益\n"
          "    物品之间的关系无法考虑\n"
          "    ");
    c.def({"__init__", "(self, sover_id: SolverType, name: str = '') -> None", init_});
    c.def({"set_constrs", "(self, profits: list[int], weights: list[list[int]], capacities: list[int])", set_constrs});
    c.def({"set_time_limit", "(self, time_limit_seconds: int)", [](tk::Args &a) -> py::object {
               check_time_limit(a[1]);
               tk::get_attr(solver(a[0]), QUOR_STR("set_time_limit"))(a[1]);
               tk::set_attr(a[0], QUOR_STR("_SimpleKnapsack__time_limit"), a[1]);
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
