"""quor.flow: the maximum-flow and minimum-cost-flow facades over OR-tools."""
import copy
import inspect
import itertools
import pickle
import subprocess
import sys
import textwrap
import types
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from numpy.typing import NDArray
from ortools.graph.python import max_flow as or_max_flow
from ortools.graph.python import min_cost_flow as or_min_cost_flow

import quor.flow
from quor.flow import MaxFlowStatus, MinCostStatus, SimpleMaxFlow, SimpleMinCostFlow
from quor.flow import maxflow, mincost

P = inspect.Parameter


def max_flow_graph(arcs):
    m = SimpleMaxFlow()
    for tail, head, cap in arcs:
        m.add_arc_with_capacity(tail, head, cap)
    return m


def min_cost_graph(arcs, supplies=()):
    m = SimpleMinCostFlow()
    for tail, head, cap, cost in arcs:
        m.add_arc_with_capacity_and_unit_cost(tail, head, cap, cost)
    for node, supply in supplies:
        m.set_node_supply(node, supply)
    return m


# ---- loading ------------------------------------------------------------------


def test_flow_loads_on_its_own_import_only():
    code = """
        import sys, quor
        print(any(m.startswith(('quor.flow', 'ortools')) for m in sys.modules))
        import quor.flow
        print(sorted(m for m in sys.modules if m.startswith(('quor.flow', 'quor.knapsack'))))
        print('ortools.graph.python.max_flow' in sys.modules, 'ortools.algorithms.python.knapsack_solver' in sys.modules)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "False",
        "['quor.flow', 'quor.flow.maxflow', 'quor.flow.mincost']",
        "True False",
    ]


def test_package_binds_the_four_names_of_its_modules():
    assert quor.flow.__doc__ is None and not hasattr(quor.flow, "__all__")
    assert quor.flow.MaxFlowStatus is maxflow.MaxFlowStatus
    assert quor.flow.SimpleMaxFlow is maxflow.SimpleMaxFlow
    assert quor.flow.MinCostStatus is mincost.MinCostStatus
    assert quor.flow.SimpleMinCostFlow is mincost.SimpleMinCostFlow


@pytest.mark.parametrize(
    "module, solver_name, solver_module, classes",
    [
        (maxflow, "_or_max_flow", or_max_flow, ["MaxFlowStatus", "SimpleMaxFlow"]),
        (mincost, "_or_min_cost_flow", or_min_cost_flow, ["MinCostStatus", "SimpleMinCostFlow"]),
    ],
)
def test_module_binds_its_names_in_order(module, solver_name, solver_module, classes):
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["Enum", "_np", "NDArray", solver_name] + classes
    assert module._np is np and module.NDArray is NDArray
    assert getattr(module, solver_name) is solver_module
    assert module.__doc__ is None and not hasattr(module, "__all__")


# ---- status enumerations --------------------------------------------------------


@pytest.mark.parametrize(
    "enum, facade, members",
    [
        (MaxFlowStatus, SimpleMaxFlow, ["OPTIMAL", "POSSIBLE_OVERFLOW", "BAD_INPUT", "BAD_RESULT"]),
        (
            MinCostStatus,
            SimpleMinCostFlow,
            ["NOT_SOLVED", "OPTIMAL", "FEASIBLE", "INFEASIBLE", "UNBOUNDED", "BAD_RESULT", "BAD_COST_RANGE",
             "BAD_CAPACITY_RANGE"],
        ),
    ],
)
def test_status_members_and_class_attributes(enum, facade, members):
    assert [(m.name, m.value) for m in enum] == [(name, i) for i, name in enumerate(members)]
    for name in members:
        assert getattr(facade, name) is enum[name]
        assert enum[name] != enum[name].value
    assert facade.__bases__ == (object,)


# ---- status codes to members ------------------------------------------------------

ONE_ARC = [(0, 1, 3, 2)]


@pytest.mark.parametrize(
    "build, solve, expected",
    [
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.optimize(0, 1), MaxFlowStatus.OPTIMAL),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.optimize(1, 1), MaxFlowStatus.BAD_INPUT),
        (lambda: min_cost_graph(ONE_ARC, [(0, 2), (1, -2)]), lambda m: m.optimize(), MinCostStatus.OPTIMAL),
        (lambda: min_cost_graph(ONE_ARC, [(0, 5), (1, -5)]), lambda m: m.optimize(), MinCostStatus.INFEASIBLE),
        # OR-tools calls code 4 UNBALANCED
        (lambda: min_cost_graph(ONE_ARC, [(0, 2)]), lambda m: m.optimize(), MinCostStatus.UNBOUNDED),
        (lambda: min_cost_graph([(0, 1, 3, 2**62)], [(0, 2), (1, -2)]), lambda m: m.optimize(),
         MinCostStatus.BAD_COST_RANGE),
        (lambda: min_cost_graph([(0, 1, 3, 2**62)], [(0, 2), (1, -2)]),
         lambda m: m.solve_max_flow_with_min_cost(), MinCostStatus.BAD_COST_RANGE),
        (lambda: min_cost_graph(ONE_ARC, [(0, 2), (1, -2)]), lambda m: m.solve_max_flow_with_min_cost(),
         MinCostStatus.OPTIMAL),
    ],
)
def test_solve_returns_the_member_of_the_status_code(build, solve, expected):
    m = build()
    result = solve(m)
    assert result is expected
    assert result != expected.value
    assert m._is_optimize is True


@pytest.mark.parametrize(
    "facade, solver_attr, run",
    [
        (SimpleMaxFlow, "_SimpleMaxFlow__max_flow", lambda m: m.optimize(0, 1)),
        (SimpleMinCostFlow, "_SimpleMinCostFlow__mincost_flow", lambda m: m.optimize()),
        (SimpleMinCostFlow, "_SimpleMinCostFlow__mincost_flow", lambda m: m.solve_max_flow_with_min_cost()),
    ],
)
def test_unknown_status_code_is_refused_after_the_mark_is_set(facade, solver_attr, run):
    m = facade()
    stand_in = types.SimpleNamespace(num_arcs=lambda: 0)
    stand_in.solve = stand_in.solve_max_flow_with_min_cost = lambda *args: types.SimpleNamespace(value=9)
    vars(m)[solver_attr] = stand_in
    with pytest.raises(ValueError, match="9 is not a valid"):
        run(m)
    assert m._is_optimize is True


@pytest.mark.parametrize(
    "facade, solver_attr, run, read, message",
    [
        (SimpleMaxFlow, "_SimpleMaxFlow__max_flow", lambda m: m.optimize(0, 1), lambda m: m.optimal_flow(),
         "请先求解最大流"),
        (SimpleMinCostFlow, "_SimpleMinCostFlow__mincost_flow", lambda m: m.optimize(),
         lambda m: m.optimal_cost(), "请先求解"),
        (SimpleMinCostFlow, "_SimpleMinCostFlow__mincost_flow", lambda m: m.solve_max_flow_with_min_cost(),
         lambda m: m.maximun_flow(), "请先求解"),
    ],
)
def test_a_solve_that_raises_leaves_the_facade_unsolved(facade, solver_attr, run, read, message):
    def fail(*args):
        raise RuntimeError("solver failed")

    m = facade()
    vars(m)[solver_attr] = types.SimpleNamespace(solve=fail, solve_max_flow_with_min_cost=fail)
    with pytest.raises(RuntimeError, match="solver failed"):
        run(m)
    assert m._is_optimize is False
    with pytest.raises(AssertionError) as info:
        read(m)
    assert info.value.args == (message,)


def test_max_flow_solve_refusing_its_arguments_leaves_the_facade_unsolved():
    m = max_flow_graph([(0, 1, 3)])
    with pytest.raises(TypeError):
        m.optimize("a", 1)
    with pytest.raises(AssertionError, match="请先求解最大流"):
        m.flow(0)


# ---- guarded reads ---------------------------------------------------------------


@pytest.mark.parametrize(
    "build, read, message",
    [
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.optimal_flow(), "请先求解最大流"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.flow(0), "请先求解最大流"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.flows([0]), "请先求解最大流"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.get_source_side_min_cut(), "请先求解最大流"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.get_sink_side_min_cut(), "请先求解最大流"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.get_solution(), "请先求解最大流"),
        (lambda: SimpleMaxFlow(), lambda m: m.flow(7), "请先求解最大流"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.optimal_cost(), "请先求解"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.maximun_flow(), "请先求解"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.flow(0), "请先求解"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.flows([0]), "请先求解"),
        (lambda: SimpleMinCostFlow(), lambda m: m.flows([-1]), "请先求解"),
    ],
)
def test_result_reads_before_a_solve_raise_the_assertion(build, read, message):
    m = build()
    with pytest.raises(AssertionError) as info:
        read(m)
    assert info.value.args == (message,)
    assert m._is_optimize is False


@pytest.mark.parametrize("facade", [SimpleMaxFlow, SimpleMinCostFlow])
def test_graph_reads_work_before_a_solve(facade):
    m = facade()
    assert (m.num_nodes(), m.num_arcs()) == (0, 0)
    assert vars(m)["_is_optimize"] is False


def test_max_flow_reads_after_bad_input_return_what_or_tools_reports():
    m = max_flow_graph([(0, 1, 3), (1, 2, 2)])
    raw = or_max_flow.SimpleMaxFlow()
    raw.add_arcs_with_capacity([0, 1], [1, 2], [3, 2])
    assert m.optimize(2, 2) is MaxFlowStatus.BAD_INPUT
    raw.solve(2, 2)
    assert m.optimal_flow() == raw.optimal_flow()
    assert [m.flow(0), m.flow(1)] == [raw.flow(0), raw.flow(1)]
    assert list(m.flows([1, 0])) == list(raw.flows([1, 0]))
    assert list(m.get_source_side_min_cut()) == list(raw.get_source_side_min_cut())
    assert list(m.get_sink_side_min_cut()) == list(raw.get_sink_side_min_cut())


def test_min_cost_reads_after_infeasible_forward_totals_and_hold_no_flows():
    m = min_cost_graph(ONE_ARC, [(0, 5), (1, -5)])
    raw = or_min_cost_flow.SimpleMinCostFlow()
    raw.add_arc_with_capacity_and_unit_cost(0, 1, 3, 2)
    raw.set_nodes_supplies([0, 1], [5, -5])
    assert m.optimize() is MinCostStatus.INFEASIBLE
    raw.solve()
    assert (m.optimal_cost(), m.maximun_flow()) == (raw.optimal_cost(), raw.maximum_flow())
    # OR-tools keeps no flows after a failed solve: reading one is refused.
    with pytest.raises(IndexError, match="^弧0没有求解结果$"):
        m.flow(0)
    with pytest.raises(IndexError, match="^弧0没有求解结果$"):
        m.flows([0])
    assert len(m.flows([])) == 0


# ---- maximum flow ------------------------------------------------------------------


def test_get_solution_lists_arcs_with_positive_flow_in_arc_order():
    m = max_flow_graph([(0, 1, 3), (1, 2, 2), (0, 2, 0)])
    assert m.optimize(0, 2) is SimpleMaxFlow.OPTIMAL
    assert m.optimal_flow() == 2
    solution = m.get_solution()
    assert solution == [(0, 1, 2), (1, 2, 2)]
    assert all(type(v) is int for t in solution for v in t)


def test_get_solution_gives_one_entry_per_parallel_arc():
    m = max_flow_graph([(0, 1, 2), (0, 1, 3), (1, 2, 9)])
    m.optimize(0, 2)
    assert m.get_solution() == [(0, 1, 2), (0, 1, 3), (1, 2, 5)]


def test_get_solution_without_arcs_is_empty_before_a_solve():
    assert SimpleMaxFlow().get_solution() == []


# CLRS's network: maximum flow 23.
CLRS = [(0, 1, 16), (0, 2, 13), (2, 1, 4), (1, 3, 12), (3, 2, 9), (2, 4, 14), (4, 3, 7), (3, 5, 20), (4, 5, 4)]


def min_cut_capacity(arcs, n, s, t):
    inner = [v for v in range(n) if v not in (s, t)]
    best = None
    for k in range(len(inner) + 1):
        for side in itertools.combinations(inner, k):
            source_side = {s, *side}
            cut = sum(c for a, b, c in arcs if a in source_side and b not in source_side)
            best = cut if best is None else min(best, cut)
    return best


def test_textbook_maximum_flow_matches_the_minimum_cut():
    expected = min_cut_capacity(CLRS, 6, 0, 5)
    assert expected == 23
    m = SimpleMaxFlow()
    tails, heads, caps = (np.array(col, dtype=np.int32) for col in zip(*CLRS))
    arcs = m.add_arcs_with_capacity(tails, heads, [int(c) for c in caps])
    assert list(arcs) == list(range(len(CLRS)))
    assert (m.num_nodes(), m.num_arcs()) == (6, 9)
    assert [(m.tail(i), m.head(i), m.capacity(i)) for i in range(9)] == CLRS
    assert m.optimize(0, 5) is MaxFlowStatus.OPTIMAL
    assert m.optimal_flow() == expected

    flows = [int(f) for f in m.flows(np.arange(9, dtype=np.int32))]
    assert flows == [m.flow(i) for i in range(9)]
    assert all(0 <= f <= c for f, (_, _, c) in zip(flows, CLRS))
    for v in range(1, 5):
        inflow = sum(f for f, (_, b, _) in zip(flows, CLRS) if b == v)
        outflow = sum(f for f, (a, _, _) in zip(flows, CLRS) if a == v)
        assert inflow == outflow
    source_side = set(m.get_source_side_min_cut())
    assert 0 in source_side and 5 in set(m.get_sink_side_min_cut())
    assert sum(c for a, b, c in CLRS if a in source_side and b not in source_side) == expected
    assert m.get_solution() == [(a, b, f) for (a, b, _), f in zip(CLRS, flows) if f > 0]


def test_arcs_added_after_a_solve_join_the_next_solve():
    m = max_flow_graph([(0, 1, 3)])
    m.optimize(0, 1)
    arc = m.add_arc_with_capacity(0, 1, 4)
    # Still solved, but the new arc has no flow until the next solve.
    with pytest.raises(IndexError, match="^弧1没有求解结果$"):
        m.flow(arc)
    with pytest.raises(IndexError, match="^弧1没有求解结果$"):
        m.get_solution()
    assert m.optimal_flow() == 3
    m.optimize(0, 1)
    assert (m.optimal_flow(), m.flow(arc)) == (7, 4)


# ---- minimum-cost flow ------------------------------------------------------------------

# nodes 0..3; 4 units from node 0 to node 3
MCF_ARCS = [(0, 1, 4, 2), (0, 2, 2, 2), (1, 2, 2, 1), (1, 3, 3, 3), (2, 3, 3, 1)]


def feasible_flows(arcs, n, net_out):
    """Every integer flow whose net outflow per node is net_out(node, value); yields (value, flows)."""
    for flows in itertools.product(*(range(cap + 1) for _, _, cap, _ in arcs)):
        out = [0] * n
        for (a, b, _, _), f in zip(arcs, flows):
            out[a] += f
            out[b] -= f
        if net_out(out):
            yield flows


def cost(arcs, flows):
    return sum(f * c for (_, _, _, c), f in zip(arcs, flows))


def test_textbook_minimum_cost_flow_matches_enumeration():
    best = min(cost(MCF_ARCS, f) for f in feasible_flows(MCF_ARCS, 4, lambda out: out == [4, 0, 0, -4]))
    m = SimpleMinCostFlow()
    cols = list(zip(*MCF_ARCS))
    arcs = m.add_arcs_with_capacity_and_unit_cost(*(list(c) for c in cols))
    assert list(arcs) == [0, 1, 2, 3, 4]
    assert m.set_nodes_supplies(np.array([0, 3], dtype=np.int32), [4, -4]) is None
    assert [m.supply(v) for v in range(4)] == [4, 0, 0, -4]
    assert [(m.tail(i), m.head(i), m.capacity(i), m.unit_cost(i)) for i in range(5)] == MCF_ARCS
    assert m.optimize() is SimpleMinCostFlow.OPTIMAL
    assert m.optimal_cost() == best == 15
    assert m.maximun_flow() == 4
    flows = [int(f) for f in m.flows([0, 1, 2, 3, 4])]
    assert flows == [m.flow(i) for i in range(5)]
    assert cost(MCF_ARCS, flows) == best
    assert tuple(flows) in set(feasible_flows(MCF_ARCS, 4, lambda out: out == [4, 0, 0, -4]))


def test_max_flow_with_min_cost_matches_enumeration():
    # The supply of 10 cannot all pass: the network carries at most 6.
    def is_flow(out):
        return out[1] == out[2] == 0 and out[0] == -out[3]

    candidates = list(feasible_flows(MCF_ARCS, 4, is_flow))
    top = max(f[0] + f[1] for f in candidates)
    best = min(cost(MCF_ARCS, f) for f in candidates if f[0] + f[1] == top)
    m = min_cost_graph(MCF_ARCS, [(0, 10), (3, -10)])
    assert m.solve_max_flow_with_min_cost() is MinCostStatus.OPTIMAL
    assert (m.maximun_flow(), m.optimal_cost()) == (top, best) == (6, 25)


def test_set_node_supply_returns_none_and_grows_the_graph():
    m = SimpleMinCostFlow()
    assert m.set_node_supply(3, 5) is None
    assert (m.num_nodes(), m.supply(3)) == (4, 5)


def test_min_cost_flow_has_maximun_flow_only():
    assert hasattr(SimpleMinCostFlow, "maximun_flow")
    assert not hasattr(SimpleMinCostFlow(), "maximum_flow")


# ---- ids that would reach the native solvers out of range -------------------------------


@pytest.mark.parametrize(
    "build, call, message",
    [
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.tail(1), "弧1不存在"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.head(-1), "弧-1不存在"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.capacity(10**9), "弧1000000000不存在"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.tail(True), "弧1不存在"),
        (lambda: SimpleMaxFlow(), lambda m: m.tail(0), "弧0不存在"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arc_with_capacity(-1, 1, 3), "节点-1不存在"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arc_with_capacity(0, np.int64(-2), 3), "节点-2不存在"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arcs_with_capacity([0, 1], [1, -3], [1, 1]),
         "节点-3不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.tail(1), "弧1不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.head(2**70), f"弧{2**70}不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.capacity(-1), "弧-1不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.unit_cost(1), "弧1不存在"),
        (lambda: SimpleMinCostFlow(), lambda m: m.supply(0), "节点0不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.supply(2), "节点2不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.supply(-1), "节点-1不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.set_node_supply(-1, 1), "节点-1不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.set_nodes_supplies([0, -1], [1, -1]), "节点-1不存在"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.add_arc_with_capacity_and_unit_cost(-1, 0, 1, 1),
         "节点-1不存在"),
        (lambda: min_cost_graph(ONE_ARC),
         lambda m: m.add_arcs_with_capacity_and_unit_cost(np.array([-4], dtype=np.int32), [0], [1], [1]),
         "节点-4不存在"),
        # OR-tools numbers nodes with 32-bit ints: the node count must fit as well
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arc_with_capacity(0, 2**31 - 1, 3),
         "节点2147483647超出范围"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arc_with_capacity(2**40, 0, 3),
         f"节点{2**40}超出范围"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arcs_with_capacity([0, 2**31 - 1], [1, 0], [1, 1]),
         "节点2147483647超出范围"),
        # an int64 array would wrap to node 1 on the way to 32 bits
        (lambda: max_flow_graph([(0, 1, 3)]),
         lambda m: m.add_arcs_with_capacity(np.array([0], dtype=np.int64), np.array([2**32 + 1]), [1]),
         "节点4294967297超出范围"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.add_arc_with_capacity_and_unit_cost(0, 2**31 - 1, 1, 1),
         "节点2147483647超出范围"),
        (lambda: min_cost_graph(ONE_ARC),
         lambda m: m.add_arcs_with_capacity_and_unit_cost([2**32], [0], [1], [1]), "节点4294967296超出范围"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.set_node_supply(2**31 - 1, 1), "节点2147483647超出范围"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.set_nodes_supplies(np.array([0, 2**31]), [1, -1]),
         "节点2147483648超出范围"),
    ],
)
def test_out_of_range_ids_raise_index_error_and_change_nothing(build, call, message):
    m = build()
    before = (m.num_nodes(), m.num_arcs())
    with pytest.raises(IndexError) as info:
        call(m)
    assert info.value.args == (message,)
    assert (m.num_nodes(), m.num_arcs()) == before


@pytest.mark.parametrize(
    "build, solve",
    [
        (lambda: max_flow_graph([(0, 1, 3), (1, 2, 2)]), lambda m: m.optimize(0, 2)),
        (lambda: min_cost_graph([(0, 1, 3, 1), (1, 2, 2, 1)], [(0, 2), (2, -2)]), lambda m: m.optimize()),
    ],
)
@pytest.mark.parametrize(
    "read, message",
    [
        (lambda m: m.flow(2), "弧2不存在"),
        (lambda m: m.flow(-1), "弧-1不存在"),
        (lambda m: m.flows([0, 1, 5]), "弧5不存在"),
        (lambda m: m.flows(np.array([1, -2], dtype=np.int64)), "弧-2不存在"),
        (lambda m: m.flows([[0], [3]]), "弧3不存在"),
        # would wrap to arc 0 on the way to 32 bits
        (lambda m: m.flows(np.array([2**32], dtype=np.int64)), "弧4294967296不存在"),
    ],
)
def test_flow_reads_check_every_arc(build, solve, read, message):
    m = build()
    solve(m)
    with pytest.raises(IndexError) as info:
        read(m)
    assert info.value.args == (message,)
    assert [m.flow(0), m.flow(np.int64(1))] == [2, 2]


def test_wide_id_arrays_in_range_are_taken():
    m = SimpleMaxFlow()
    arcs = m.add_arcs_with_capacity(np.array([0, 1], dtype=np.int64), np.array([1, 2], dtype=np.uint16), [3, 2])
    assert list(arcs) == [0, 1] and (m.tail(1), m.head(1)) == (1, 2)
    m.optimize(0, 2)
    assert list(m.flows(np.array([1, 0], dtype=np.int64))) == [2, 2]
    c = SimpleMinCostFlow()
    c.add_arcs_with_capacity_and_unit_cost(np.array([0]), np.array([1]), [3], [1])
    c.set_nodes_supplies(np.array([0, 1], dtype=np.int64), [2, -2])
    assert c.optimize() is MinCostStatus.OPTIMAL and c.flow(0) == 2


# A negative capacity made OR-tools' solves loop without end or report a negative flow.
@pytest.mark.parametrize(
    "build, call, message",
    [
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arc_with_capacity(0, 1, -1), "capacity 不能为负数: -1"),
        (lambda: max_flow_graph([(0, 1, 3)]), lambda m: m.add_arc_with_capacity(0, 1, np.int64(-5)),
         "capacity 不能为负数: -5"),
        (lambda: max_flow_graph([]), lambda m: m.add_arcs_with_capacity([0, 1, 0, 0], [1, 2, 2, 1], [3, 2, 1, -5]),
         "capacities[3] 不能为负数: -5"),
        (lambda: max_flow_graph([]),
         lambda m: m.add_arcs_with_capacity([0, 1], [1, 2], np.array([-2**40, 1], dtype=np.int64)),
         f"capacities[0] 不能为负数: {-2**40}"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.add_arc_with_capacity_and_unit_cost(0, 1, -5, 1),
         "capacity 不能为负数: -5"),
        (lambda: min_cost_graph(ONE_ARC), lambda m: m.add_arcs_with_capacity_and_unit_cost([0, 1], [1, 2], [1, -1], [1, 1]),
         "capacities[1] 不能为负数: -1"),
    ],
)
def test_negative_capacities_are_refused_before_or_tools_sees_them(build, call, message):
    m = build()
    before = (m.num_nodes(), m.num_arcs())
    with pytest.raises(ValueError) as info:
        call(m)
    assert info.value.args == (message,)
    assert (m.num_nodes(), m.num_arcs()) == before


def test_zero_capacities_and_negative_costs_and_supplies_are_taken():
    m = min_cost_graph([(0, 1, 0, -1), (0, 1, 4, -2)], [(0, 3), (1, -3)])
    assert m.optimize() is MinCostStatus.OPTIMAL
    assert (m.optimal_cost(), list(m.flows([0, 1]))) == (-6, [0, 3])


# OR-tools answers OPTIMAL with the total cost saturated at 2**63 - 1.
@pytest.mark.parametrize("solve", ["optimize", "solve_max_flow_with_min_cost"])
@pytest.mark.parametrize(
    "arcs, supplies, total",
    [
        ([(0, 1, 2**40, 2**40)], [(0, 2**40), (1, -2**40)], 2**80),
        ([(0, 1, 2**62, 3), (1, 2, 2**62, -2)], [(0, 2**62), (2, -2**62)], 2**62),
        ([(0, 1, 2**62, -3), (1, 2, 2**62, 2)], [(0, 2**62), (2, -2**62)], -2**62),
    ],
)
def test_a_total_cost_beyond_64_bits_is_a_bad_cost_range(solve, arcs, supplies, total):
    raw = or_min_cost_flow.SimpleMinCostFlow()
    for t, h, c, u in arcs:
        raw.add_arc_with_capacity_and_unit_cost(t, h, c, u)
    for n, s in supplies:
        raw.set_node_supply(n, s)
    assert getattr(raw, {"optimize": "solve"}.get(solve, solve))() == raw.OPTIMAL
    assert raw.optimal_cost() == 2**63 - 1
    m = min_cost_graph(arcs, supplies)
    assert getattr(m, solve)() is MinCostStatus.BAD_COST_RANGE
    assert sum(m.flow(a) * m.unit_cost(a) for a in range(m.num_arcs())) == total


def test_a_total_cost_of_exactly_the_largest_int64_stays_optimal():
    # 2**63 - 1 = 64897 * 142123242012031
    units = 142123242012031
    m = min_cost_graph([(0, 1, units, 64897)], [(0, units), (1, -units)])
    assert m.optimize() is MinCostStatus.OPTIMAL and m.optimal_cost() == 2**63 - 1
    big = min_cost_graph([(0, 1, 2**31, 2**31)], [(0, 2**31), (1, -2**31)])
    assert big.optimize() is MinCostStatus.OPTIMAL and big.optimal_cost() == 2**62


COPIERS = [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")] + [
    pytest.param(lambda o, p=p: pickle.dumps(o, p), id=f"pickle{p}") for p in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("kind", ["max", "min_cost"])
def test_a_flow_is_neither_copied_nor_pickled(kind, copier):
    # a copy shared OR-tools' graph: an arc added through it moved the original's maximum flow from 3 to 13,
    # and what pickle protocols 0 and 1 wrote stopped the process when loaded
    m = max_flow_graph([(0, 1, 3)]) if kind == "max" else min_cost_graph([(0, 1, 4, 1)], [(0, 3), (1, -3)])
    with pytest.raises(TypeError, match=f"^cannot (copy|pickle) '{type(m).__name__}' object$"):
        copier(m)
    if kind == "max":
        assert m.optimize(0, 1) is MaxFlowStatus.OPTIMAL and m.optimal_flow() == 3
    else:
        assert m.optimize() is MinCostStatus.OPTIMAL and m.optimal_cost() == 3


# Every form of batch that OR-tools takes reaches it with the same values.
BATCH_FORMS = [
    pytest.param(lambda v: list(v), id="list"),
    pytest.param(lambda v: tuple(v), id="tuple"),
    pytest.param(lambda v: [float(x) for x in v], id="floats"),
    pytest.param(lambda v: [np.int64(x) for x in v], id="numpy-ints"),
    pytest.param(lambda v: [bool(x % 2) for x in v], id="bools"),
    pytest.param(lambda v: list(v[:-1]) + [float(v[-1])], id="ints-then-float"),
    pytest.param(lambda v: np.array(v, dtype=np.float32), id="float32"),
    pytest.param(lambda v: np.array(v, dtype=np.int32), id="int32"),
    pytest.param(lambda v: np.array(v, dtype=np.int64), id="int64"),
    pytest.param(lambda v: np.array(v, dtype=np.uint16), id="uint16"),
    pytest.param(lambda v: np.repeat(np.array(v, dtype=np.int32), 2)[::2], id="strided-int32"),
]


@pytest.mark.parametrize("form", BATCH_FORMS)
def test_batches_reach_or_tools_as_they_reach_it_by_hand(form):
    tails, heads, caps = [0, 1, 2, 3, 4] * 1000, [1, 2, 3, 4, 5] * 1000, [7, 0, 3, 9, 2] * 1000
    q, o = SimpleMaxFlow(), or_max_flow.SimpleMaxFlow()
    arcs = q.add_arcs_with_capacity(form(tails), form(heads), form(caps))
    assert list(arcs) == list(o.add_arcs_with_capacity(form(tails), form(heads), form(caps)))
    assert [(q.tail(i), q.head(i), q.capacity(i)) for i in range(0, 5000, 7)] == \
        [(o.tail(i), o.head(i), o.capacity(i)) for i in range(0, 5000, 7)]
    q.optimize(0, 5)
    o.solve(0, 5)
    assert list(q.flows(form(tails))) == list(o.flows(form(tails)))
    qc, oc = SimpleMinCostFlow(), or_min_cost_flow.SimpleMinCostFlow()
    costs = [3 * x for x in caps]
    qc.add_arcs_with_capacity_and_unit_cost(form(tails), form(heads), form(caps), form(costs))
    oc.add_arcs_with_capacity_and_unit_cost(form(tails), form(heads), form(caps), form(costs))
    qc.set_nodes_supplies(form(heads[:5]), form(costs[:5]))
    oc.set_nodes_supplies(form(heads[:5]), form(costs[:5]))
    assert [(qc.tail(i), qc.head(i), qc.capacity(i), qc.unit_cost(i)) for i in range(0, 5000, 7)] == \
        [(oc.tail(i), oc.head(i), oc.capacity(i), oc.unit_cost(i)) for i in range(0, 5000, 7)]
    assert [qc.supply(i) for i in range(qc.num_nodes())] == [oc.supply(i) for i in range(oc.num_nodes())]


def stray(n, *at):
    """n valid ids with the given (position, value) pairs put in."""
    v = [i % 50 for i in range(n)]
    for i, x in at:
        v[i] = x
    return v


# Long batches: the first stray item is named, wherever it lies.
@pytest.mark.parametrize("form", [list, tuple, lambda v: np.array(v, dtype=np.int32),
                                  lambda v: np.array(v, dtype=np.int64)], ids=["list", "tuple", "int32", "int64"])
@pytest.mark.parametrize(
    "tails, heads, caps, error, message",
    [
        (stray(10000, (9999, -1)), stray(10000), stray(10000), IndexError, "节点-1不存在"),
        (stray(10000, (4096, 2**31 - 1), (5000, -3)), stray(10000), stray(10000), IndexError,
         "节点2147483647超出范围"),
        (stray(10000, (8000, -2)), stray(10000, (3, -5)), stray(10000, (1, -1)), IndexError, "节点-2不存在"),
        (stray(10000), stray(10000, (4095, -7), (4094, 2**31 - 1)), stray(10000), IndexError,
         "节点2147483647超出范围"),
        (stray(10000), stray(10000), stray(10000, (9000, -4), (9001, -9)), ValueError, "capacities[9000] 不能为负数: -4"),
    ],
)
def test_the_first_stray_item_of_a_long_batch_is_named(form, tails, heads, caps, error, message):
    for m, add in ((SimpleMaxFlow(), lambda m, t, h, c: m.add_arcs_with_capacity(t, h, c)),
                   (SimpleMinCostFlow(), lambda m, t, h, c: m.add_arcs_with_capacity_and_unit_cost(t, h, c, c))):
        with pytest.raises(error) as info:
            add(m, form(tails), form(heads), form(caps))
        assert info.value.args == (message,)
        assert (m.num_nodes(), m.num_arcs()) == (0, 0)


@pytest.mark.parametrize("form", [list, lambda v: np.array(v, dtype=np.int32),
                                  lambda v: np.array(v, dtype=np.int64)], ids=["list", "int32", "int64"])
@pytest.mark.parametrize(
    "strays, message",
    [
        ([(0, -1)], "弧-1不存在"),
        ([(4096, 10000), (4097, -1)], "弧10000不存在"),
        ([(9998, -1), (9999, 10000)], "弧-1不存在"),
    ],
)
def test_flows_of_a_long_batch_name_the_first_stray_arc(form, strays, message):
    m = SimpleMaxFlow()
    m.add_arcs_with_capacity([0] * 10000, [1] * 10000, [1] * 10000)
    m.optimize(0, 1)
    with pytest.raises(IndexError) as info:
        m.flows(form(stray(10000, *strays)))
    assert info.value.args == (message,)
    assert list(m.flows(form(list(range(10000))))) == [m.flow(i) for i in range(10000)]


@pytest.mark.parametrize(
    "build, call, message",
    [
        (lambda: SimpleMaxFlow(), lambda m: m.add_arcs_with_capacity([0, 1], [2], [3]),
         "tails, heads, capacities 的长度不一致: 2, 1, 1"),
        (lambda: SimpleMinCostFlow(), lambda m: m.add_arcs_with_capacity_and_unit_cost([0], [1], [5], [1, 2]),
         "tails, heads, capacities, unit_costs 的长度不一致: 1, 1, 1, 2"),
        (lambda: SimpleMinCostFlow(), lambda m: m.set_nodes_supplies([0, 1], [5]),
         "nodes, supplies 的长度不一致: 2, 1"),
    ],
)
def test_batches_of_unequal_length_are_refused(build, call, message):
    m = build()
    with pytest.raises(ValueError) as info:
        call(m)
    assert info.value.args == (message,)
    assert (m.num_nodes(), m.num_arcs()) == (0, 0)


# OR-tools' batch calls read a fraction as its integer part; quor names the first one.
FRACTION_FORMS = [
    pytest.param(lambda v: list(v), id="list"),
    pytest.param(lambda v: tuple(v), id="tuple"),
    pytest.param(lambda v: np.array(v, dtype=np.float64), id="float64"),
    pytest.param(lambda v: np.array(v, dtype=np.float32), id="float32"),
    pytest.param(lambda v: np.array(v, dtype=np.float16), id="float16"),
    pytest.param(lambda v: np.array(v, dtype=object), id="object"),
    pytest.param(lambda v: [Decimal(str(x)) for x in v], id="decimals"),
]


@pytest.mark.parametrize("form", FRACTION_FORMS)
@pytest.mark.parametrize(
    "build, raw, call, message",
    [
        (SimpleMaxFlow, or_max_flow.SimpleMaxFlow, lambda m, f: m.add_arcs_with_capacity([0, 1], [1, 2], f([3, 4.5])),
         "capacities[1] 不是整数: 4.5"),
        (SimpleMaxFlow, or_max_flow.SimpleMaxFlow, lambda m, f: m.add_arcs_with_capacity(f([0, 0.5]), [1, 2], [3, 4]),
         "tails[1] 不是整数: 0.5"),
        (SimpleMinCostFlow, or_min_cost_flow.SimpleMinCostFlow,
         lambda m, f: m.add_arcs_with_capacity_and_unit_cost([0], [1], f([5.5]), [1]), "capacities[0] 不是整数: 5.5"),
        (SimpleMinCostFlow, or_min_cost_flow.SimpleMinCostFlow,
         lambda m, f: m.add_arcs_with_capacity_and_unit_cost([0, 0], [1, 1], [5, 5], f([2, 1.5])),
         "unit_costs[1] 不是整数: 1.5"),
        (SimpleMinCostFlow, or_min_cost_flow.SimpleMinCostFlow,
         lambda m, f: m.add_arcs_with_capacity_and_unit_cost([0], f([1.5]), [5], [1]), "heads[0] 不是整数: 1.5"),
        (SimpleMinCostFlow, or_min_cost_flow.SimpleMinCostFlow, lambda m, f: m.set_nodes_supplies([0, 1], f([2.5, -2.5])),
         "supplies[0] 不是整数: 2.5"),
    ],
)
def test_batch_values_with_a_fraction_are_refused(form, build, raw, call, message):
    m = build()
    with pytest.raises(ValueError) as info:
        call(m, form)
    assert info.value.args == (message,)
    assert (m.num_nodes(), m.num_arcs()) == (0, 0)
    # The package takes the batch and drops the fraction.
    o = raw()
    call(o, form)
    assert o.num_nodes() > 0


def test_the_first_fraction_of_a_long_batch_is_named_and_nan_is_no_integer():
    caps = [1.0] * 10000
    caps[7000], caps[9000] = 0.25, float("nan")
    for form in (list, np.array):
        with pytest.raises(ValueError, match=r"^capacities\[7000\] 不是整数: 0.25$"):
            SimpleMaxFlow().add_arcs_with_capacity([0] * 10000, [1] * 10000, form(caps))
    caps[7000] = 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=r"^capacities\[9000\] 不是整数: nan$"):
            SimpleMaxFlow().add_arcs_with_capacity([0] * 10000, [1] * 10000, np.array(caps))
    flows = SimpleMaxFlow()
    flows.add_arcs_with_capacity([0, 1], [1, 2], [3, 4])
    flows.optimize(0, 2)
    with pytest.raises(ValueError, match=r"^arcs\[1\] 不是整数: 0.5$"):
        flows.flows([1, 0.5])


def test_whole_float_batches_give_what_int_batches_give():
    for form in (lambda v: [float(x) for x in v], lambda v: np.array(v, dtype=np.float32), lambda v: np.array(v, dtype=object)):
        m = SimpleMaxFlow()
        m.add_arcs_with_capacity(form([0, 1]), form([1, 2]), form([3.0, 4.0]))
        assert m.optimize(0, 2) is MaxFlowStatus.OPTIMAL and m.optimal_flow() == 3
        c = SimpleMinCostFlow()
        c.add_arcs_with_capacity_and_unit_cost(form([0]), form([1]), form([5]), form([-2.0]))
        c.set_nodes_supplies(form([0, 1]), form([2.0, -2.0]))
        assert c.optimize() is MinCostStatus.OPTIMAL and c.optimal_cost() == -4


# A number that only converts to an int (pybind11 truncates it) must be whole; Python floats
# keep the bindings' TypeError.
@pytest.mark.parametrize("value", [np.float32(3.9), np.float16(2.5), np.longdouble(1.5), Fraction(7, 2), Decimal("3.5")],
                         ids=lambda v: type(v).__name__)
@pytest.mark.parametrize(
    "call",
    [
        lambda v: SimpleMaxFlow().add_arc_with_capacity(0, 1, v),
        lambda v: SimpleMaxFlow().add_arc_with_capacity(v, 1, 1),
        lambda v: SimpleMinCostFlow().add_arc_with_capacity_and_unit_cost(0, 1, 5, v),
        lambda v: SimpleMinCostFlow().set_node_supply(0, v),
        lambda v: max_flow_graph([(0, 1, 3)]).tail(v),
    ],
)
def test_single_values_with_a_fraction_are_refused(value, call):
    with pytest.raises(TypeError, match="^需要整数, 不能是 "):
        call(value)


def test_whole_numpy_floats_in_single_calls_are_their_integers():
    m = SimpleMaxFlow()
    m.add_arc_with_capacity(np.float32(0), np.float32(1), np.float32(3))
    c = SimpleMinCostFlow()
    c.add_arc_with_capacity_and_unit_cost(0, 1, Fraction(5), np.float32(-2))
    c.set_node_supply(0, np.float16(2))
    c.set_node_supply(1, Decimal(-2))
    assert m.optimize(0, 1) is MaxFlowStatus.OPTIMAL and m.optimal_flow() == 3
    assert c.optimize() is MinCostStatus.OPTIMAL and c.optimal_cost() == -4


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.tail(0.0),
        lambda m: m.flow("0"),
        lambda m: m.flows("ab"),
        lambda m: m.add_arcs_with_capacity(["a"], [1], [1]),
    ],
)
def test_arguments_or_tools_refuses_pass_its_error_through(call):
    m = max_flow_graph([(0, 1, 3)])
    m.optimize(0, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(m)


# ---- signatures and docstrings --------------------------------------------------------------

LIST_OR_ARRAY = list[int] | NDArray[np.int32]
ARRAY = NDArray[np.int32]
E = inspect.Signature.empty


def doc(*lines):
    return "\n" + "".join(" " * 8 + line + "\n" for line in lines) + " " * 8


MAXFLOW_METHODS = [
    ("__init__", [], None, None),
    ("add_arcs_with_capacity", [("tails", LIST_OR_ARRAY), ("heads", LIST_OR_ARRAY), ("capacities", LIST_OR_ARRAY)],
     ARRAY, doc("添加有容量的弧", ":param tails: 起始节点列表", ":param heads: 终止节点列表",
                ":param capacities: 容量列表", ":return: 弧索引列表")),
    ("add_arc_with_capacity", [("tail", int), ("head", int), ("capacity", int)], int,
     doc("添加单条有容量的弧", ":param tail: 起始节点", ":param head: 终止节点", ":param capacity: 容量",
         ":return: 弧索引")),
    ("optimize", [("source", int), ("sink", int)], MaxFlowStatus,
     doc("求解最大流", ":param source: 源节点索引", ":param sink: 汇节点索引", ":return: 求解状态常量")),
    ("num_nodes", [], E, doc("获取节点数量", ":return: 节点数量")),
    ("num_arcs", [], E, doc("获取弧数量", ":return: 弧数量")),
    ("tail", [("arc", int)], int, doc("获取起始节点", ":return: 起始节点")),
    ("head", [("arc", int)], int, doc("获取终止节点", ":return: 终止节点")),
    ("capacity", [("arc", int)], int, doc("获取容量", ":return: 容量")),
    ("flow", [("arc", int)], int, doc("求解成功后才可以使用", "获取流", ":return: 流")),
    ("flows", [("arcs", LIST_OR_ARRAY)], ARRAY, doc("求解成功后才可以使用", "获取流列表", ":return: 流列表")),
    ("get_source_side_min_cut", [], ARRAY, doc("求解成功后才可以使用", "获取源侧最小割集", ":return: 源侧最小割集")),
    ("get_sink_side_min_cut", [], ARRAY, doc("求解成功后才可以使用", "获取汇侧最小割集", ":return: 汇侧最小割集")),
    ("optimal_flow", [], int, doc("获取最大流", ":return: 最大流")),
    ("get_solution", [], list[tuple[int, int, int]], None),
]

MINCOST_METHODS = [
    ("__init__", [], None, None),
    ("add_arc_with_capacity_and_unit_cost", [("tail", int), ("head", int), ("capacity", int), ("unit_cost", int)],
     int, doc("添加弧", ":param tail: 起点", ":param head: 终点", ":param capacity: 容量",
              ":param unit_cost: 单位费用", ":return: 弧的编号")),
    ("add_arcs_with_capacity_and_unit_cost",
     [("tails", LIST_OR_ARRAY), ("heads", LIST_OR_ARRAY), ("capacities", LIST_OR_ARRAY),
      ("unit_costs", LIST_OR_ARRAY)],
     ARRAY, doc("添加弧", ":param tails: 起点列表", ":param heads: 终点列表", ":param capacities: 容量列表",
                ":param unit_costs: 费用列表", ":return: 弧的编号列表")),
    ("set_node_supply", [("node", int), ("supply", int)], None,
     doc("设置节点供应量", ":param node: 节点编号", ":param supply: 供应量")),
    ("set_nodes_supplies", [("nodes", LIST_OR_ARRAY), ("supplies", LIST_OR_ARRAY)], None,
     doc("设置节点供应量", ":param nodes: 节点编号列表", ":param supplies: 供应量列表")),
    ("num_nodes", [], int, doc("获取节点数量", ":return: 节点数量")),
    ("num_arcs", [], int, doc("获取弧数量", ":return: 弧数量")),
    ("tail", [("arc", int)], int, doc("获取弧的起点", ":param arc: 弧编号", ":return: 起点编号")),
    ("head", [("arc", int)], int, doc("获取弧的终点", ":param arc: 弧编号", ":return: 终点编号")),
    ("capacity", [("arc", int)], int, doc("获取弧的容量", ":param arc: 弧编号", ":return: 容量")),
    ("unit_cost", [("arc", int)], int, doc("获取弧的单位费用", ":param arc: 弧编号", ":return: 单位费用")),
    ("supply", [("node", int)], int, doc("获取节点的供应量", ":param node: 节点编号", ":return: 供应量")),
    ("optimize", [], MinCostStatus, doc("最低费用流优化", ":return: 最低费用流")),
    ("optimal_cost", [], int, None),
    ("maximun_flow", [], int, None),
    ("flow", [("arc", int)], int, None),
    ("flows", [("arcs", LIST_OR_ARRAY)], ARRAY, None),
    ("solve_max_flow_with_min_cost", [], E, None),
]


@pytest.mark.parametrize(
    "cls, name, params, ret, docstring",
    [(SimpleMaxFlow, *row) for row in MAXFLOW_METHODS] + [(SimpleMinCostFlow, *row) for row in MINCOST_METHODS],
)
def test_method_signature_and_docstring(cls, name, params, ret, docstring):
    method = vars(cls)[name]
    expected = inspect.Signature(
        [P("self", P.POSITIONAL_OR_KEYWORD)] + [P(n, P.POSITIONAL_OR_KEYWORD, annotation=a) for n, a in params],
        return_annotation=ret,
    )
    assert inspect.signature(method) == expected
    assert method.__doc__ == docstring
    assert method.__qualname__ == f"{cls.__name__}.{name}"


@pytest.mark.parametrize(
    "cls, names, docstring",
    [
        (SimpleMaxFlow, [row[0] for row in MAXFLOW_METHODS], "最大流"),
        (SimpleMinCostFlow, [row[0] for row in MINCOST_METHODS], None),
    ],
)
def test_classes_define_exactly_these_methods(cls, names, docstring):
    copy_hooks = ["__copy__", "__deepcopy__", "__reduce_ex__"]
    assert [n for n, v in vars(cls).items() if callable(v) and not isinstance(v, type)] == copy_hooks + names
    assert cls.__doc__ == docstring


# ---- values beyond 64 bits and complex values --------------------------------------------------

def min_cost_pair(costs=(1, 1), supplies=(2, -2)):
    def build(m):
        m.add_arcs_with_capacity_and_unit_cost([0, 0], [1, 1], [1, 1], costs)
        m.set_nodes_supplies([0, 1], supplies)
        return m
    return build


def raw_min_cost(o):
    o.solve()
    return o.optimal_cost()


def raw_max_flow(o):
    o.solve(0, 1)
    return o.optimal_flow()


MC, MF = (SimpleMinCostFlow, or_min_cost_flow.SimpleMinCostFlow), (SimpleMaxFlow, or_max_flow.SimpleMaxFlow)


@pytest.mark.parametrize("classes, build, error, message, raw_answer", [
    # the package reads 2**64 - 1 as -1: a total of 2
    (MC, min_cost_pair(costs=np.array([2**64 - 1, 3], dtype=np.uint64)),
     OverflowError, "unit_costs[0] 超出 64 位整数的范围: 18446744073709551615", (raw_min_cost, 2)),
    # ... 2**64 - 3 as -3: INFEASIBLE
    (MC, min_cost_pair(supplies=np.array([2**64 - 3, 3], dtype=np.uint64)),
     OverflowError, "supplies[0] 超出 64 位整数的范围: 18446744073709551613", (lambda o: o.solve().value, 3)),
    # complex values lose their imaginary part, then their fraction: 5 for 5.5
    (MC, min_cost_pair(costs=np.array([2.5 + 0j, 3])), ValueError, "unit_costs[0] 不是整数: (2.5+0j)",
     (raw_min_cost, 5)),
    (MC, min_cost_pair(costs=[3 + 0j, 3]), ValueError, "unit_costs[0] 不是整数: (3+0j)", None),
    (MF, lambda m: m.add_arcs_with_capacity([0, 0], [1, 1], np.array([2.5 + 0j, 5])), ValueError,
     "capacities[0] 不是整数: (2.5+0j)", (raw_max_flow, 7)),
    (MF, lambda m: m.add_arcs_with_capacity([0, 0], np.array([1.5 + 0j, 2]), [5, 5]), ValueError,
     "heads[0] 不是整数: (1.5+0j)", (raw_max_flow, 5)),
    (MF, lambda m: m.add_arcs_with_capacity([0], [1], np.array([3 + 0j], dtype=object)), ValueError,
     "capacities[0] 不是整数: (3+0j)", None),
    # named as given, not as the wrapped value
    (MF, lambda m: m.add_arcs_with_capacity([0, 0], [1, 1], [2**64 - 1, 1]), OverflowError,
     "capacities[0] 超出 64 位整数的范围: 18446744073709551615", None),
    (MF, lambda m: m.add_arcs_with_capacity([0], [1], [2**70]), OverflowError,
     "capacities[0] 超出 64 位整数的范围: 1180591620717411303424", None),
])
def test_batch_values_beyond_64_bits_or_complex_are_refused(classes, build, error, message, raw_answer):
    facade, raw = classes
    m = facade()
    with pytest.raises(error) as info:
        build(m)
    assert info.value.args == (message,)
    if raw_answer:
        # the package takes what numpy makes of the batch and solves another problem
        read, answer = raw_answer
        o = raw()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            build(o)
        assert read(o) == answer


@pytest.mark.parametrize("call, error, message", [
    (lambda: SimpleMinCostFlow().add_arc_with_capacity_and_unit_cost(0, 1, 1, 2**64 - 1), OverflowError,
     "unit_cost 超出 64 位整数的范围: 18446744073709551615"),
    (lambda: SimpleMinCostFlow().add_arc_with_capacity_and_unit_cost(0, 1, 1, np.uint64(2**64 - 1)), OverflowError,
     "unit_cost 超出 64 位整数的范围: 18446744073709551615"),
    (lambda: SimpleMinCostFlow().set_node_supply(0, -2**63 - 1), OverflowError,
     "supply 超出 64 位整数的范围: -9223372036854775809"),
    (lambda: SimpleMaxFlow().add_arc_with_capacity(0, 1, 2**63), OverflowError,
     "capacity 超出 64 位整数的范围: 9223372036854775808"),
    (lambda: SimpleMaxFlow().add_arc_with_capacity(0, 1, np.complex128(3)), TypeError,
     "需要整数, 不能是 np.complex128(3+0j)"),
    (lambda: SimpleMinCostFlow().add_arc_with_capacity_and_unit_cost(0, 1, 1, 2 + 0j), TypeError,
     "需要整数, 不能是 (2+0j)"),
    (lambda: SimpleMinCostFlow().set_node_supply(0, np.complex64(3)), TypeError, "需要整数, 不能是 np.complex64(3+0j)"),
])
def test_single_values_beyond_64_bits_or_complex_are_refused(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert info.value.args == (message,)


def test_a_numpy_complex_value_is_taken_by_the_package_without_its_imaginary_part():
    o = or_max_flow.SimpleMaxFlow()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        o.add_arc_with_capacity(0, 1, np.complex128(3 + 4j))
    assert o.capacity(0) == 3
    with pytest.raises(TypeError, match=r"^需要整数, 不能是 np.complex128\(3\+4j\)$"):
        SimpleMaxFlow().add_arc_with_capacity(0, 1, np.complex128(3 + 4j))


# ---- batches mixing ints with floats and other numbers ------------------------------------------

# Each entry point of a batch of 64-bit values: how a facade or the package's own solver is given
# two values and what it then holds.
VALUE_BATCHES = {
    "capacities": (MF, lambda m, v: m.add_arcs_with_capacity([0, 1], [1, 2], v),
                   lambda m: [m.capacity(0), m.capacity(1)]),
    "min-cost capacities": (MC, lambda m, v: m.add_arcs_with_capacity_and_unit_cost([0, 1], [1, 2], v, [1, 1]),
                            lambda m: [m.capacity(0), m.capacity(1)]),
    "unit_costs": (MC, lambda m, v: m.add_arcs_with_capacity_and_unit_cost([0, 1], [1, 2], [1, 1], v),
                   lambda m: [m.unit_cost(0), m.unit_cost(1)]),
    "supplies": (MC, lambda m, v: m.set_nodes_supplies([0, 1], v), lambda m: [m.supply(0), m.supply(1)]),
}


@pytest.mark.parametrize("entry", list(VALUE_BATCHES))
@pytest.mark.parametrize("values, expected", [
    ([2**53 + 1, 2.0**60], [2**53 + 1, 2**60]),
    ((2.0**60, 2**53 + 1), [2**60, 2**53 + 1]),
    ([2**63 - 1, 1.0], [2**63 - 1, 1]),
    ([np.int64(2**62 + 1), np.float32(2.0)], [2**62 + 1, 2]),
    ([2**62 + 3, True], [2**62 + 3, 1]),
    ([[2**53 + 1, 2.0**60]], [2**53 + 1, 2**60]),
    (np.array([2**53 + 1, 2.0**60], dtype=object), [2**53 + 1, 2**60]),
], ids=["list", "tuple", "largest-int64", "numpy-scalars", "bool", "nested", "object"])
def test_ints_mixed_with_floats_stay_exact_as_or_tools_takes_them(entry, values, expected):
    (facade, raw), give, read = VALUE_BATCHES[entry]
    m, o = facade(), raw()
    give(m, values)
    give(o, values)
    assert read(m) == read(o) == expected


def test_the_mixed_batches_of_the_report_answer_as_or_tools_does():
    m, o = SimpleMaxFlow(), or_max_flow.SimpleMaxFlow()
    m.add_arcs_with_capacity([0, 1], [1, 2], [2**53 + 1, 2.0**60])
    o.add_arcs_with_capacity([0, 1], [1, 2], [2**53 + 1, 2.0**60])
    assert m.optimize(0, 2).value == o.solve(0, 2).value == 0
    assert m.optimal_flow() == o.optimal_flow() == 2**53 + 1
    m, o = SimpleMaxFlow(), or_max_flow.SimpleMaxFlow()
    m.add_arcs_with_capacity([0, 1], [1, 2], [2**63 - 1, 1.0])
    o.add_arcs_with_capacity([0, 1], [1, 2], [2**63 - 1, 1.0])
    m.optimize(0, 2)
    o.solve(0, 2)
    assert m.optimal_flow() == o.optimal_flow() == 1
    # supplies that do not balance by one unit
    m, o = SimpleMinCostFlow(), or_min_cost_flow.SimpleMinCostFlow()
    for f in (m, o):
        f.add_arcs_with_capacity_and_unit_cost([0], [1], [2**62], [1])
        f.set_nodes_supplies([0, 1], [2**53 + 1, -(2.0**53)])
    assert m.optimize() is MinCostStatus.UNBOUNDED and o.solve().value == MinCostStatus.UNBOUNDED.value
    # the single calls hold the same values
    s = SimpleMinCostFlow()
    s.add_arc_with_capacity_and_unit_cost(0, 1, 2**53 + 1, 2**63 - 1)
    s.set_node_supply(0, 2**53 + 1)
    assert (s.capacity(0), s.unit_cost(0), s.supply(0)) == (2**53 + 1, 2**63 - 1, 2**53 + 1)


def long_double(whole, fraction=0.0):
    return np.longdouble(whole) + np.longdouble(fraction)


needs_long_double = pytest.mark.skipif(np.finfo(np.longdouble).nmant < 63,
                                       reason="numpy's long double holds no more than a double here")


@needs_long_double
@pytest.mark.parametrize("entry", list(VALUE_BATCHES))
@pytest.mark.parametrize("form", [lambda v: np.array(v, dtype=np.longdouble), list], ids=["array", "list"])
def test_long_doubles_are_judged_as_long_doubles(entry, form):
    (facade, raw), give, read = VALUE_BATCHES[entry]
    half = form([long_double(2**53, 0.5), long_double(1)])
    m, o = facade(), raw()
    with pytest.raises(ValueError) as info:
        give(m, half)
    name = {"min-cost capacities": "capacities"}.get(entry, entry)
    assert info.value.args == (f"{name}[0] 不是整数: 9007199254740992.5",)
    assert (m.num_nodes(), m.num_arcs()) == (0, 0)
    # the package drops the half
    give(o, half)
    assert read(o)[0] == 2**53
    # a whole long double beyond a double's precision is taken as it is
    m, o = facade(), raw()
    give(m, form([long_double(2**63 - 1), long_double(2)]))
    give(o, form([long_double(2**63 - 1), long_double(2)]))
    assert read(m) == read(o) == [2**63 - 1, 2]


@pytest.mark.parametrize("values, error, message", [
    # named where they are, not at the start of the batch
    ([3, 2.5 + 0j], ValueError, "capacities[1] 不是整数: (2.5+0j)"),
    ([1, np.float32(0.5)], ValueError, "capacities[1] 不是整数: 0.5"),
    ([2**53 + 1, 2.0**63], OverflowError, "capacities[1] 超出 64 位整数的范围: 9.223372036854776e+18"),
    ([Decimal(2**70), 1.5], OverflowError, "capacities[0] 超出 64 位整数的范围: 1180591620717411303424"),
    ([Fraction(2**64), 1], OverflowError, "capacities[0] 超出 64 位整数的范围: 18446744073709551616"),
    ([2**53 + 1, float("nan")], ValueError, "capacities[1] 不是整数: nan"),
    # the same float, given alone or among objects, is named the same way
    ([2.0**63, 1.0], OverflowError, "capacities[0] 超出 64 位整数的范围: 9.223372036854776e+18"),
    (np.array([2.0**63, 1.0], dtype=object), OverflowError, "capacities[0] 超出 64 位整数的范围: 9.223372036854776e+18"),
])
def test_mixed_batches_name_the_first_value_without_a_whole_64_bit_value(values, error, message):
    m = SimpleMaxFlow()
    with pytest.raises(error) as info:
        m.add_arcs_with_capacity([0, 1], [1, 2], values)
    assert info.value.args == (message,)
    assert m.num_arcs() == 0
