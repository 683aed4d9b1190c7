"""Maximum flow and minimum-cost flow with quor.flow.

A small pipe network carries water from the source (node 0) to the town
(node 5). First: how much can it carry at most, and which pipes limit it?
Then: deliver 15 units at the least pumping cost.
"""
from quor.flow import MinCostStatus, SimpleMaxFlow, SimpleMinCostFlow

# (tail, head, capacity, cost per unit)
pipes = [
    (0, 1, 10, 4), (0, 2, 12, 2), (1, 2, 3, 1), (1, 3, 8, 6),
    (2, 4, 9, 3), (3, 5, 10, 2), (4, 3, 4, 1), (4, 5, 6, 5),
]
tails, heads, capacities, costs = (list(column) for column in zip(*pipes))

# Maximum flow from node 0 to node 5.
maxflow = SimpleMaxFlow()
maxflow.add_arcs_with_capacity(tails, heads, capacities)  # one call for all arcs
status = maxflow.optimize(0, 5)  # a MaxFlowStatus
print("maximum flow:", maxflow.optimal_flow(), f"({status.name})")
print("  minimum cut, source side:", sorted(int(n) for n in maxflow.get_source_side_min_cut()))

# Least-cost way to send 15 units from node 0 to node 5.
mincost = SimpleMinCostFlow()
for tail, head, capacity, cost in pipes:
    mincost.add_arc_with_capacity_and_unit_cost(tail, head, capacity, cost)
mincost.set_node_supply(0, 15)   # supply > 0: the flow enters here
mincost.set_node_supply(5, -15)  # supply < 0: the flow leaves here
status = mincost.optimize()  # a MinCostStatus
if status == MinCostStatus.OPTIMAL:
    print("minimum cost of 15 units:", mincost.optimal_cost())
    for arc in range(mincost.num_arcs()):
        if mincost.flow(arc) > 0:
            print(f"  {mincost.tail(arc)} -> {mincost.head(arc)}: {mincost.flow(arc)}")
