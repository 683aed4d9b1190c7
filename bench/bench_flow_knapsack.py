"""quor.flow and quor.knapsack against OR-tools' own solvers, called by hand.

Run: python bench/bench_flow_knapsack.py [n]
  - add_arcs_with_capacity of n arcs (default n = 1,000,000), from int32 arrays
    and from Python lists, and flows() of all of them after a solve;
  - a min-cost-flow batch of n arcs with unit costs, and set_nodes_supplies;
  - a 60-item, 2-dimension knapsack: set_constrs, optimize and the chosen ids.
Each pair runs alternately, round by round; prints the best round of each in
milliseconds and the ratio quor / OR-tools (below 1 is faster). The facades
check every id and capacity before they hand them over.
"""
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from ortools.algorithms.python import knapsack_solver
from ortools.graph.python import max_flow, min_cost_flow

from quor.flow import SimpleMaxFlow, SimpleMinCostFlow
from quor.knapsack import SimpleKnapsack, SolverType

ROUNDS = 7


def best_pair(quor_fn, ortools_fn):
    times = ([], [])
    for _ in range(ROUNDS):
        for fn, out in ((quor_fn, times[0]), (ortools_fn, times[1])):
            t = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t)
    return min(times[0]) * 1000, min(times[1]) * 1000


def report(name, pair):
    q, o = pair
    print(f"{name:<44} quor {q:9.2f} ms   OR-tools {o:9.2f} ms   ratio {q / o:5.2f}")


def main(n):
    rng = np.random.default_rng(7)
    nodes = max(n // 10, 2)
    tails = rng.integers(0, nodes, n, dtype=np.int32)
    heads = rng.integers(0, nodes, n, dtype=np.int32)
    caps = rng.integers(0, 100, n, dtype=np.int64)
    costs = rng.integers(-5, 20, n, dtype=np.int64)
    lists = tails.tolist(), heads.tolist(), caps.tolist()
    arcs = np.arange(n, dtype=np.int32)

    report("max flow: add_arcs (int32 arrays)", best_pair(
        lambda: SimpleMaxFlow().add_arcs_with_capacity(tails, heads, caps),
        lambda: max_flow.SimpleMaxFlow().add_arcs_with_capacity(tails, heads, caps)))
    report("max flow: add_arcs (lists)", best_pair(
        lambda: SimpleMaxFlow().add_arcs_with_capacity(*lists),
        lambda: max_flow.SimpleMaxFlow().add_arcs_with_capacity(*lists)))

    q, o = SimpleMaxFlow(), max_flow.SimpleMaxFlow()
    q.add_arcs_with_capacity(tails, heads, caps)
    o.add_arcs_with_capacity(tails, heads, caps)
    q.optimize(0, 1)
    o.solve(0, 1)
    report("max flow: flows of every arc", best_pair(lambda: q.flows(arcs), lambda: o.flows(arcs)))

    report("min-cost flow: add_arcs (int32 arrays)", best_pair(
        lambda: SimpleMinCostFlow().add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs),
        lambda: min_cost_flow.SimpleMinCostFlow().add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs)))
    supply_nodes = np.arange(nodes, dtype=np.int32)
    supplies = np.zeros(nodes, dtype=np.int64)
    qm, om = SimpleMinCostFlow(), min_cost_flow.SimpleMinCostFlow()
    report("min-cost flow: set_nodes_supplies", best_pair(
        lambda: qm.set_nodes_supplies(supply_nodes, supplies), lambda: om.set_nodes_supplies(supply_nodes, supplies)))

    items = 60
    profits = rng.integers(0, 100, items).tolist()
    weights = rng.integers(0, 50, (2, items)).tolist()
    capacities = [sum(row) // 3 for row in weights]

    def quor_knapsack():
        k = SimpleKnapsack(SolverType.MultiBranchBound)
        k.set_constrs(profits, weights, capacities)
        k.optimize()
        return k.optimal_profit(), k.get_chosed_item_ids()

    def ortools_knapsack():
        s = knapsack_solver.KnapsackSolver(knapsack_solver.SolverType(5), "")
        s.init(profits, weights, capacities)
        profit = s.solve()
        return profit, [i for i in range(items) if s.best_solution_contains(i)]

    report("knapsack: 60 items, 2 dimensions, solve + ids", best_pair(quor_knapsack, ortools_knapsack))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
