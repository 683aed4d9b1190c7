"""quor.vrp against a hand-written pywrapcp script on the same search.

Seeded CVRP: a depot and 199 customers at integer points of [0, 1000]^2,
rounded Euclidean distances, demands 1-10, 12 vehicles of capacity 100,
PATH_CHEAPEST_ARC + GREEDY_DESCENT stopped after 300 solutions. quor runs with
the distances as a dict keyed by node ids and as a callable; the script uses
Python callbacks (IndexToNode and a list lookup) for distance and demand.

Time windows: the same 200 points, travel times (the distances) as a dict,
windows of width 120, a time dimension with slack, 25 vehicles,
PARALLEL_CHEAPEST_INSERTION + GREEDY_DESCENT stopped after 500 solutions
(PATH_CHEAPEST_ARC searches these windows for many minutes without finding
a first solution); the script registers one Python time callback for the arc
cost and the dimension, as the samples do.

    python bench/bench_vrp.py

Each round runs every contender once, in turns; the best round of each counts.
"""
import math
import os
import random
import time

from ortools.constraint_solver import pywrapcp, routing_enums_pb2

from quor.vrp import (Vrp, VehicleCircuit, VrpFirstSolutionStrategy, VrpLocalSearchMetaheuristic, VrpNode,
                      VrpRoutingSearchParameters)

N, VEHICLES, CAPACITY, SOLUTIONS, REPEAT = 200, 12, 100, 300, 3
TW_VEHICLES, TW_SOLUTIONS, TW_WIDTH, TW_SLACK, TW_HORIZON = 25, 500, 120, 1000, 5000

# QUOR_BENCH_CLOCK=wall times by the wall clock instead.
CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
CLOCK_NAME = "wall clock" if CLOCK is time.perf_counter else "process CPU time; QUOR_BENCH_CLOCK=wall for the wall clock"


def instance(seed=7):
    rng = random.Random(seed)
    pts = [(rng.randint(0, 1000), rng.randint(0, 1000)) for _ in range(N)]
    dist = [[round(math.dist(p, q)) for q in pts] for p in pts]
    demands = [0] + [rng.randint(1, 10) for _ in range(N - 1)]
    return dist, demands


def by_hand(dist, demands):
    manager = pywrapcp.RoutingIndexManager(N, VEHICLES, 0)
    routing = pywrapcp.RoutingModel(manager)

    def distance_callback(from_index, to_index):
        return dist[manager.IndexToNode(from_index)][manager.IndexToNode(to_index)]

    def demand_callback(from_index):
        return demands[manager.IndexToNode(from_index)]

    transit = routing.RegisterTransitCallback(distance_callback)
    routing.SetArcCostEvaluatorOfAllVehicles(transit)
    demand = routing.RegisterUnaryTransitCallback(demand_callback)
    routing.AddDimensionWithVehicleCapacity(demand, 0, [CAPACITY] * VEHICLES, True, "Capacity")
    params = pywrapcp.DefaultRoutingSearchParameters()
    params.first_solution_strategy = routing_enums_pb2.FirstSolutionStrategy.PATH_CHEAPEST_ARC
    params.local_search_metaheuristic = routing_enums_pb2.LocalSearchMetaheuristic.GREEDY_DESCENT
    params.solution_limit = SOLUTIONS
    start = CLOCK()
    solution = routing.SolveWithParameters(params)
    return CLOCK() - start, solution.ObjectiveValue(), routing.solver().Solutions()


def with_quor(dist, demands, as_dict):
    model = Vrp([VrpNode(i, demands=demands[i]) for i in range(N)],
                [VehicleCircuit(capacitys=CAPACITY) for _ in range(VEHICLES)], depot=0)
    if as_dict:
        model.set_distance({(i, j): dist[i][j] for i in range(N) for j in range(N)})
    else:
        model.set_distance(lambda i, j: dist[i][j])
    params = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                        VrpLocalSearchMetaheuristic.GREEDY_DESCENT)
    params._to_or_parameter().solution_limit = SOLUTIONS
    start = CLOCK()
    model.solve(params)
    return CLOCK() - start, model.objective_value(), model._Vrp__routing.solver().Solutions()


def windows(dist, seed=11):
    # every customer can be reached straight from the depot within its window
    rng = random.Random(seed)
    return [(0, TW_HORIZON)] + [(s, s + TW_WIDTH) for s in (dist[0][i] + rng.randint(0, 2500) for i in range(1, N))]


def search_parameters():
    params = pywrapcp.DefaultRoutingSearchParameters()
    params.first_solution_strategy = routing_enums_pb2.FirstSolutionStrategy.PARALLEL_CHEAPEST_INSERTION
    params.local_search_metaheuristic = routing_enums_pb2.LocalSearchMetaheuristic.GREEDY_DESCENT
    params.solution_limit = TW_SOLUTIONS
    return params


def tw_by_hand(dist, tws):
    manager = pywrapcp.RoutingIndexManager(N, TW_VEHICLES, 0)
    routing = pywrapcp.RoutingModel(manager)

    def time_callback(from_index, to_index):
        return dist[manager.IndexToNode(from_index)][manager.IndexToNode(to_index)]

    transit = routing.RegisterTransitCallback(time_callback)
    routing.SetArcCostEvaluatorOfAllVehicles(transit)
    routing.AddDimension(transit, TW_SLACK, TW_HORIZON, True, "Time")
    time_dimension = routing.GetDimensionOrDie("Time")
    for node, (lo, hi) in enumerate(tws):
        if node:
            time_dimension.CumulVar(manager.NodeToIndex(node)).SetRange(lo, hi)
    for v in range(TW_VEHICLES):
        time_dimension.CumulVar(routing.Start(v)).SetRange(*tws[0])
        routing.AddVariableMinimizedByFinalizer(time_dimension.CumulVar(routing.Start(v)))
        routing.AddVariableMinimizedByFinalizer(time_dimension.CumulVar(routing.End(v)))
    start = CLOCK()
    solution = routing.SolveWithParameters(search_parameters())
    return CLOCK() - start, solution.ObjectiveValue(), routing.solver().Solutions()


def tw_with_quor(dist, tws):
    model = Vrp(N, [VehicleCircuit() for _ in range(TW_VEHICLES)], depot=0)
    times = {(i, j): dist[i][j] for i in range(N) for j in range(N)}
    model.set_distance(times)
    model.add_time_dimension(times, dict(enumerate(tws)), slack_max=TW_SLACK, horizon=TW_HORIZON)
    params = VrpRoutingSearchParameters()
    params._to_or_parameter().CopyFrom(search_parameters())
    start = CLOCK()
    model.solve(params)
    return CLOCK() - start, model.objective_value(), model._Vrp__routing.solver().Solutions()


def in_turns(runs):
    """Best (time, objective, solutions) of each run over REPEAT rounds taken in turns."""
    best = [None] * len(runs)
    for _ in range(REPEAT):
        for k, run in enumerate(runs):
            r = run()
            if best[k] is None or r[0] < best[k][0]:
                best[k] = r
    return best


def report(label, result, hand):
    t, obj, count = result
    line = f"  {label:<18} {t * 1e3 / count:8.3f} ms/solution  objective {obj}"
    if hand is not None:
        line += f"  {hand[0] / t:5.2f}x" + ("" if obj == hand[1] else "  OBJECTIVE DIFFERS")
    print(line)


def main():
    print(f"timed by {CLOCK_NAME}")
    dist, demands = instance()
    hand, as_dict, as_callable = in_turns([lambda: by_hand(dist, demands), lambda: with_quor(dist, demands, True),
                                           lambda: with_quor(dist, demands, False)])
    print(f"CVRP {N} nodes, {VEHICLES} vehicles, {hand[2]} solutions (best of {REPEAT}, target >= 3x)")
    report("pywrapcp by hand", hand, None)
    report("quor, dict", as_dict, hand)
    report("quor, callable", as_callable, hand)

    tws = windows(dist)
    hand, quor = in_turns([lambda: tw_by_hand(dist, tws), lambda: tw_with_quor(dist, tws)])
    print(f"VRPTW {N} nodes, {TW_VEHICLES} vehicles, windows of {TW_WIDTH}, {hand[2]} solutions "
          f"(best of {REPEAT}, target >= 3x)")
    report("pywrapcp by hand", hand, None)
    report("quor, dict", quor, hand)


if __name__ == "__main__":
    main()
