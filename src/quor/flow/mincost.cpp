// quor.flow.mincost: MinCostStatus and SimpleMinCostFlow, a facade over
// OR-tools' minimum-cost-flow solver.
#include "flow/flow.h"

namespace quor {
namespace {

// Registers a Python module with a MinCostStatus enum of eight codes and a non-copyable
// SimpleMinCostFlow class that forwards to an OR-tools SimpleMinCostFlow solver kept on each
// instance. Arc and supply setters convert and range-check their arguments, batches included,
// before the solver sees them. optimize and solve_max_flow_with_min_cost both go through run. run
// empties the solved-arc cell, solves and sets _is_optimize. For OPTIMAL or FEASIBLE only, it also
// records the arc count and checks the reported cost for overflow. The cost, flow and flows
// readers then go through flow::require_solved or flow::read_flows.
#define LIST_OR_ARRAY "list[int] | NDArray[_np.int32]"

// The attribute name is Python's mangled form of `__mincost_flow` inside class SimpleMinCostFlow.
py::object solver(py::handle self) { return tk::get_attr(self, QUOR_STR("_SimpleMinCostFlow__mincost_flow")); }

// Arcs whose flows the solver holds: those of its last solve that found a flow.
py::object solved_cell(py::handle self) { return tk::get_attr(self, QUOR_STR("_SimpleMinCostFlow__solved_arcs")); }
// Zero until a solve ends OPTIMAL or FEASIBLE, and reset to zero at the start of each solve.
long long solved_arcs(py::handle self) { return flow::solved_arcs(solved_cell(self)); }

py::object call(py::handle self, py::handle name) { return tk::get_attr(solver(self), name)(); }

// Sets the solver, the _is_optimize flag and the solved-arc cell, with the solver class taken from
// the `_or_min_cost_flow` global that init imports.
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    py::object solver = tk::get_attr(a.global(QUOR_STR("_or_min_cost_flow")), QUOR_STR("SimpleMinCostFlow"))();
    tk::set_attr(self, QUOR_STR("_SimpleMinCostFlow__mincost_flow"), solver);
    tk::set_attr(self, QUOR_STR("_is_optimize"), py::bool_(false));
    tk::set_attr(self, QUOR_STR("_SimpleMinCostFlow__solved_arcs"), flow::new_solved_arcs());
    return py::none();
}

// unit_cost goes through flow::int64 with its argument name, tail and head through flow::new_node,
// and capacity through flow::capacity.
py::object add_arc(tk::Args &a) {
    return tk::get_attr(solver(a[0]), QUOR_STR("add_arc_with_capacity_and_unit_cost"))(
        flow::new_node(a[1]), flow::new_node(a[2]), flow::capacity(a[3]), flow::int64(a[4], "unit_cost"));
}

// Passes the raw arguments through when any of the four does not form a batch. Otherwise all four
// lengths must equal the tails length n. Costs get the whole-array check but, unlike capacities,
// no capacity check, while tails and heads get node checks.
py::object add_arcs(tk::Args &a) {
    py::object f = tk::get_attr(solver(a[0]), QUOR_STR("add_arcs_with_capacity_and_unit_cost"));
    flow::IdBatch tails = flow::node_batch(a[1]), heads = flow::node_batch(a[2]);
    flow::IntBatch caps(a[3], true), costs(a[4], false);
    if (!tails || !heads || !caps || !costs) return f(a[1], a[2], a[3], a[4]);
    py::ssize_t n = tails.size();
    if (heads.size() != n || caps.size() != n || costs.size() != n)
        flow::raise_lengths("tails, heads, capacities, unit_costs", {n, heads.size(), caps.size(), costs.size()});
    flow::check_whole({"tails", "heads", "capacities", "unit_costs"}, tails, heads, caps, costs);
    flow::check_nodes(tails);
    flow::check_nodes(heads);
    flow::check_capacities(caps);
    return f(tails.array, heads.array, caps.array, costs.array);
}

// The solver call's result is dropped so the Python method returns None.
py::object set_node_supply(tk::Args &a) {
    tk::get_attr(solver(a[0]), QUOR_STR("set_node_supply"))(flow::new_node(a[1]), flow::int64(a[2], "supply"));
    return py::none();
}

// Same fallback as add_arcs: without two batches, the raw arguments go to the solver. Supplies get
// no range check besides check_whole.
py::object set_nodes_supplies(tk::Args &a) {
    py::object f = tk::get_attr(solver(a[0]), QUOR_STR("set_nodes_supplies"));
    flow::IdBatch nodes = flow::node_batch(a[1]);
    flow::IntBatch supplies(a[2], false);
    if (!nodes || !supplies) {
        f(a[1], a[2]);
        return py::none();
    }
    if (nodes.size() != supplies.size()) flow::raise_lengths("nodes, supplies", {nodes.size(), supplies.size()});
    flow::check_whole({"nodes", "supplies"}, nodes, supplies);
    flow::check_nodes(nodes);
    f(nodes.array, supplies.array);
    return py::none();
}

py::object arc_read(tk::Args &a, py::handle name) {
    py::object s = solver(a[0]);
    return tk::get_attr(s, name)(flow::arc(a[1], s));
}

// The node index is checked against the solver's current node count through ids::checked before
// supply reads it.
py::object supply(tk::Args &a) {
    py::object s = solver(a[0]);
    return tk::get_attr(s, QUOR_STR("supply"))(ids::checked(a[1], flow::num_nodes(s), "节点"));
}

// OR-tools answers a total cost beyond 64 bits (or a sum that overflowed on
// the way) with the saturated int64: only then is the total summed exactly.
bool cost_overflowed(py::handle s) {
    // A reported cost that fits in 64 bits and is neither LLONG_MAX nor LLONG_MIN is accepted
    // without summing.
    py::object reported = tk::get_attr(s, QUOR_STR("optimal_cost"))();
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(reported.ptr(), &overflow);
    // -1 is also a valid cost, so only a set error marks a failed conversion.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && r != LLONG_MAX && r != LLONG_MIN) return false;
    py::object flow = tk::get_attr(s, QUOR_STR("flow")), cost = tk::get_attr(s, QUOR_STR("unit_cost"));
    py::object total = py::int_(0);
    // Sums flow(i) * unit_cost(i) over every arc in Python ints, which do not wrap. An exact total
    // of 2^63 + 5 against a reported LLONG_MAX differs and is flagged, while an exact total of
    // LLONG_MAX passes.
    for (long long i = 0, n = flow::num_arcs(s); i < n; ++i) {
        // Signals are checked once per 65536 arcs, at i = 65535, 131071 and so on, to keep the
        // loop cheap.
        if ((i & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0) throw py::error_already_set();
        total = tk::op::add(total, tk::op::mul(flow(i), cost(i)));
    }
    return !tk::op::test(total, reported, Py_EQ);
}

// optimize and solve_max_flow_with_min_cost: the solved mark is set once the
// solve has returned.
py::object run(tk::Args &a, py::handle name) {
    // Shared by optimize and solve_max_flow_with_min_cost; `name` picks the solver method, which
    // is called with no arguments.
    py::handle self = a[0];
    py::object s = solver(self);
    py::object cell = solved_cell(self);
    // The solve replaces the flows the solver holds.
    flow::set_solved_arcs(cell, 0);
    // If the solve raises, the cell stays at zero and _is_optimize is not set.
    py::object status = tk::get_attr(s, name)();
    tk::set_attr(self, QUOR_STR("_is_optimize"), py::bool_(true));
    // The status value is an index into init's names array: 1 is OPTIMAL and 2 is FEASIBLE.
    py::object code = tk::get_attr(status, QUOR_STR("value"));
    // Flows are held after OPTIMAL and FEASIBLE only.
    if (tk::op::test(code, py::int_(1), Py_EQ) || tk::op::test(code, py::int_(2), Py_EQ)) {
        // Recorded before the overflow check, so flows stay readable even when the status then
        // becomes BAD_COST_RANGE.
        flow::set_solved_arcs(cell, flow::num_arcs(s));
        if (cost_overflowed(s)) code = py::int_(6);  // BAD_COST_RANGE
    }
    // Any other solver code passes unchanged into MinCostStatus.
    return a.global(QUOR_STR("MinCostStatus"))(code);
}

// Used by optimal_cost and maximun_flow; require_solved receives the instance before the query is
// forwarded.
py::object guarded(tk::Args &a, py::handle name) {
    flow::require_solved(a[0], "请先求解");
    return call(a[0], name);
}

// flow and flows share flow::read_flows, with false for the one-arc form and true for the batch
// form.
py::object flow_(tk::Args &a) { return flow::read_flows(a, false, "请先求解", solver, solved_arcs); }
py::object flows(tk::Args &a) { return flow::read_flows(a, true, "请先求解", solver, solved_arcs); }

void init(tk::Module &m) {
    m.import_from("enum", {"Enum"});
    m.import_module("numpy", "_np");
    m.import_from("numpy.typing", {"NDArray"});
    m.import_module("ortools.graph.python.min_cost_flow", "_or_min_cost_flow");

    auto status = m.cls("MinCostStatus", py::make_tuple(m.get("Enum")));
    const char *names[] = {"NOT_SOLVED", "OPTIMAL",    "FEASIBLE",       "INFEASIBLE",
                           "UNBOUNDED",  "BAD_RESULT", "BAD_COST_RANGE", "BAD_CAPACITY_RANGE"};
    // Each name's value is its index, from 0 for NOT_SOLVED through 7 for BAD_CAPACITY_RANGE.
    for (int i = 0; i < 8; ++i) status.attr(names[i], py::int_(i));
    py::object status_cls = status.build();

    auto c = m.cls("SimpleMinCostFlow");
    c.no_copies();
    flow::unpack_members(c, status_cls,
                         {"NOT_SOLVED", "OPTIMAL", "FEASIBLE", "INFEASIBLE", "UNBOUNDED", "BAD_RESULT",
                          "BAD_COST_RANGE", "BAD_CAPACITY_RANGE"});
    c.def({"__init__", "(self) -> None", init_});
    c.def({"add_arc_with_capacity_and_unit_cost", "(self, tail: int, head: int, capacity: int, unit_cost: int) -> int",
           add_arc,
           "\n"
           "        添加弧\n"
           "        :param tail: 起点\n"
           "        :param head: 终点\n"
           "        :param capacity: 容量\n"
           "        :param unit_cost: 单位费用\n"
           "        :return: 弧的编号\n"
           "        "});
    c.def({"add_arcs_with_capacity_and_unit_cost",
           "(self, tails: " LIST_OR_ARRAY ", heads: " LIST_OR_ARRAY ", capacities: " LIST_OR_ARRAY
           ", unit_costs: " LIST_OR_ARRAY ") -> NDArray[_np.int32]",
           add_arcs,
           "\n"
           "        添加弧\n"
           "        :param tails: 起点列表\n"
           "        :param heads: 终点列表\n"
           "        :param capacities: 容量列表\n"
           "        :param unit_costs: 费用列表\n"
           "        :return: 弧的编号列表\n"
           "        "});
    c.def({"set_node_supply", "(self, node: int, supply: int) -> None", set_node_supply,
           "\n"
           "        设置节点供应量\n"
           "        :param node: 节点编号\n"
           "        :param supply: 供应量\n"
           "        "});
    c.def({"set_nodes_supplies", "(self, nodes: " LIST_OR_ARRAY ", supplies: " LIST_OR_ARRAY ") -> None",
           set_nodes_supplies,
           "\n"
           "        设置节点供应量\n"
           "        :param nodes: 节点编号列表\n"
           "        :param supplies: 供应量列表\n"
           "        "});
    c.def({"num_nodes", "(self) -> int", [](tk::Args &a) { return call(a[0], QUOR_STR("num_nodes")); },
           "\n"
           "        获取节点数量\n"
           "        :return: 节点数量\n"
           "        "});
    c.def({"num_arcs", "(self) -> int", [](tk::Args &a) { return call(a[0], QUOR_STR("num_arcs")); },
           "\n"
           "        获取弧数量\n"
           "        :return: 弧数量\n"
           "        "});
    c.def({"tail", "(self, arc: int) -> int", [](tk::Args &a) { return arc_read(a, QUOR_STR("tail")); },
           "\n"
           "        获取弧的起点\n"
           "        :param arc: 弧编号\n"
           "        :return: 起点编号\n"
           "        "});
    c.def({"head", "(self, arc: int) -> int", [](tk::Args &a) { return arc_read(a, QUOR_STR("head")); },
           "\n"
           "        获取弧的终点\n"
           "        :param arc: 弧编号\n"
           "        :return: 终点编号\n"
           "        "});
    c.def({"capacity", "(self, arc: int) -> int", [](tk::Args &a) { return arc_read(a, QUOR_STR("capacity")); },
           "\n"
           "        获取弧的容量\n"
           "        :param arc: 弧编号\n"
           "        :return: 容量\n"
           "        "});
    c.def({"unit_cost", "(self, arc: int) -> int", [](tk::Args &a) { return arc_read(a, QUOR_STR("unit_cost")); },
           "\n"
           "        获取弧的单位费用\n"
           "        :param arc: 弧编号\n"
           "        :return: 单位费用\n"
           "        "});
    c.def({"supply", "(self, node: int) -> int", supply,
           "\n"
           "        获取节点的供应量\n"
           "        :param node: 节点编号\n"
           "        :return: 供应量\n"
           "        "});
    // optimize runs the solver's plain solve; solve_max_flow_with_min_cost below runs the other
    // solver method through the same run.
    c.def({"optimize", "(self) -> MinCostStatus", [](tk::Args &a) { return run(a, QUOR_STR("solve")); },
           "\n"
           "        最低费用流优化\n"
           "        :return: 最低费用流\n"
           "        "});
    c.def({"optimal_cost", "(self) -> int", [](tk::Args &a) { return guarded(a, QUOR_STR("optimal_cost")); }});
    c.def({"maximun_flow", "(self) -> int", [](tk::Args &a) { return guarded(a, QUOR_STR("maximum_flow")); }});
    c.def({"flow", "(self, arc: int) -> int", flow_});
    c.def({"flows", "(self, arcs: " LIST_OR_ARRAY ") -> NDArray[_np.int32]", flows});
    c.def({"solve_max_flow_with_min_cost", "(self)",
           [](tk::Args &a) { return run(a, QUOR_STR("solve_max_flow_with_min_cost")); }});
    c.build();
}

}  // namespace
QUOR_MODULE("quor.flow.mincost", init, {});
}  // namespace quor
