"""Capacitated vehicle routing with time windows on quor.vrp.

Two vans of capacity 20 start and end at the depot (node 0) and serve seven
customers. Each customer has a demand, a time window in which service must
begin, and takes 5 minutes to serve; driving one unit of distance takes one
minute. Find the routes of least total distance.
"""
import math

from quor.vrp import (Vrp, VehicleCircuit, VrpFirstSolutionStrategy, VrpLocalSearchMetaheuristic, VrpNode,
                      VrpRoutingSearchParameters)

# node: (x, y, demand, earliest start, latest start); node 0 is the depot
sites = {
    0: (50, 50, 0, 0, 300),
    1: (20, 70, 4, 20, 60),
    2: (10, 40, 6, 60, 120),
    3: (30, 20, 5, 100, 160),
    4: (70, 80, 3, 10, 70),
    5: (90, 60, 7, 70, 130),
    6: (80, 20, 4, 120, 200),
    7: (55, 10, 5, 150, 220),
}
SERVICE = 5
dist = {(a, b): round(math.dist(sites[a][:2], sites[b][:2])) for a in sites for b in sites}
# time from a to b: serve a, then drive
travel = {(a, b): (SERVICE if a else 0) + dist[a, b] for a, b in dist}

nodes = [VrpNode(n, demands=sites[n][2]) for n in sites]  # demands make a capacity dimension
vans = [VehicleCircuit(name=f"van{v}", capacitys=20) for v in range(2)]
vrp = Vrp(nodes, vans, depot=0)
vrp.set_distance(dist)  # the cost of an arc: its distance
vrp.add_time_dimension(travel, {n: s[3:] for n, s in sites.items()}, slack_max=300, horizon=300)
routes = vrp.solve(VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                              VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH,
                                              time_limit_seconds=1))

print("total distance:", vrp.objective_value())
for van, route in zip(vans, routes):  # one route per vehicle, depot to depot
    print(f"  {van.name}: {' -> '.join(map(str, route))}  load {sum(sites[n][2] for n in route)}")
