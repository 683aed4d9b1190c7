"""quor.vrp: dimensions, visit and vehicle rules, model variables and solution values."""
import itertools
import subprocess
import sys
import textwrap

import pytest
from ortools.constraint_solver import pywrapcp, routing_enums_pb2

from quor.vrp import (Vrp, VehicleCircuit, VrpFirstSolutionStrategy, VrpLocalSearchMetaheuristic, VrpNode,
                      VrpPickupDeliveryPolicy, VrpRoutingDimension, VrpRoutingSearchParameters, VrpVar)
from test_vrp import CVRP_DISTANCES as D

# The OR-tools documentation's 17-location time matrix, windows and pickup-delivery pairs.
TIMES = [
    [0, 6, 9, 8, 7, 3, 6, 2, 3, 2, 6, 6, 4, 4, 5, 9, 7],
    [6, 0, 8, 3, 2, 6, 8, 4, 8, 8, 13, 7, 5, 8, 12, 10, 14],
    [9, 8, 0, 11, 10, 6, 3, 9, 5, 8, 4, 15, 14, 13, 9, 18, 9],
    [8, 3, 11, 0, 1, 7, 10, 6, 10, 10, 14, 6, 7, 9, 14, 6, 16],
    [7, 2, 10, 1, 0, 6, 9, 4, 8, 9, 13, 4, 6, 8, 12, 8, 14],
    [3, 6, 6, 7, 6, 0, 2, 3, 2, 2, 7, 9, 7, 7, 6, 12, 8],
    [6, 8, 3, 10, 9, 2, 0, 6, 2, 5, 4, 12, 10, 10, 6, 15, 5],
    [2, 4, 9, 6, 4, 3, 6, 0, 4, 4, 8, 5, 4, 3, 7, 8, 10],
    [3, 8, 5, 10, 8, 2, 2, 4, 0, 3, 4, 9, 8, 7, 3, 13, 6],
    [2, 8, 8, 10, 9, 2, 5, 4, 3, 0, 4, 6, 5, 4, 3, 9, 5],
    [6, 13, 4, 14, 13, 7, 4, 8, 4, 4, 0, 10, 9, 8, 4, 13, 4],
    [6, 7, 15, 6, 4, 9, 12, 5, 9, 6, 10, 0, 1, 3, 7, 3, 10],
    [4, 5, 14, 7, 6, 7, 10, 4, 8, 5, 9, 1, 0, 2, 6, 4, 8],
    [4, 8, 13, 9, 8, 7, 10, 3, 7, 4, 8, 3, 2, 0, 4, 5, 6],
    [5, 12, 9, 14, 12, 6, 6, 7, 3, 3, 4, 7, 6, 4, 0, 9, 2],
    [9, 10, 18, 6, 8, 12, 15, 8, 13, 9, 13, 3, 4, 5, 9, 0, 9],
    [7, 14, 9, 16, 14, 8, 5, 10, 6, 5, 4, 10, 8, 6, 2, 9, 0],
]
WINDOWS = [(0, 5), (7, 12), (10, 15), (16, 18), (10, 13), (0, 5), (5, 10), (0, 4), (5, 10), (0, 3), (10, 16),
           (10, 15), (0, 5), (5, 10), (7, 8), (10, 15), (11, 15)]
PAIRS = [(1, 6), (2, 10), (4, 3), (5, 9), (7, 8), (15, 11), (13, 12), (16, 14)]


def line(a, b):
    return abs(a - b)


def model(nodes, vehicles=1, distance=line):
    m = Vrp(nodes, [VehicleCircuit() for _ in range(vehicles)], depot=0)
    if distance is not None:
        m.set_distance(distance)
    return m


def cheapest_arc(guided=False):
    p = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                   VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH if guided else None)
    if guided:
        p._to_or_parameter().solution_limit = 100
    return p


def raw(m):
    return m._Vrp__routing


def isolated(body):
    code = "from quor.vrp import *\n" + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip()


# ---- the documented 17-location examples ----------------------------------------------------


def test_time_windows_give_what_ortools_gives():
    m = model(17, 4, lambda a, b: TIMES[a][b])
    dim = m.add_time_dimension(lambda a, b: TIMES[a][b], dict(enumerate(WINDOWS)), slack_max=30, horizon=30,
                               fix_start_cumul_to_zero=False)
    routes = m.solve(cheapest_arc())
    ends = [m.value(dim.cumul_var(raw(m).End(v))) for v in range(4)]
    assert m.objective_value() == 71 and ends == [18, 24, 20, 20]

    # the same calls by hand
    manager = pywrapcp.RoutingIndexManager(17, 4, 0)
    routing = pywrapcp.RoutingModel(manager)
    cb = routing.RegisterTransitCallback(lambda i, j: TIMES[manager.IndexToNode(i)][manager.IndexToNode(j)])
    routing.SetArcCostEvaluatorOfAllVehicles(cb)
    cb = routing.RegisterTransitCallback(lambda i, j: TIMES[manager.IndexToNode(i)][manager.IndexToNode(j)])
    routing.AddDimension(cb, 30, 30, False, "Time")
    time = routing.GetDimensionOrDie("Time")
    for node, (lo, hi) in enumerate(WINDOWS):
        time.CumulVar(manager.NodeToIndex(node)).SetRange(lo, hi)
    for v in range(4):
        time.CumulVar(routing.Start(v)).SetRange(*WINDOWS[0])
        routing.AddVariableMinimizedByFinalizer(time.CumulVar(routing.Start(v)))
        routing.AddVariableMinimizedByFinalizer(time.CumulVar(routing.End(v)))
    p = pywrapcp.DefaultRoutingSearchParameters()
    p.first_solution_strategy = routing_enums_pb2.FirstSolutionStrategy.PATH_CHEAPEST_ARC
    s = routing.SolveWithParameters(p)
    by_hand = []
    for v in range(4):
        i, route = routing.Start(v), []
        while not routing.IsEnd(i):
            route.append(manager.IndexToNode(i))
            i = s.Value(routing.NextVar(i))
        by_hand.append(route + [0])
    assert routes == by_hand and s.ObjectiveValue() == 71


@pytest.mark.parametrize("guided, objective", [(False, 177500), (True, 161408)])
def test_global_span_of_a_distance_dimension(guided, objective):
    m = model(17, 4, lambda a, b: D[a][b])
    m.add_dimension(lambda a, b: D[a][b], 0, 3000, True, "Distance").set_global_span_cost_coefficient(100)
    m.solve(cheapest_arc(guided))
    assert m.objective_value() == objective


def test_pickup_and_delivery_pairs():
    m = model(17, 4, lambda a, b: D[a][b])
    m.add_dimension(lambda a, b: D[a][b], 0, 3000, True, "Distance").set_global_span_cost_coefficient(100)
    for p, d in PAIRS:
        m.add_pickup_and_delivery(p, d, "Distance")
    routes = m.solve(cheapest_arc())
    assert m.objective_value() == 210504
    for p, d in PAIRS:
        (route,) = [r for r in routes if p in r]
        assert d in route and route.index(p) < route.index(d)


# ---- dimensions ---------------------------------------------------------------------------------------


def d0(a, b):
    return a + b


D1 = {(a, b): a * b for a in (10, 20, 30) for b in (10, 20, 30)}


@pytest.mark.parametrize("transits, capacity, caps", [
    (d0, 1000, [1000, 1000]),
    (d0, [500, 700], [500, 700]),
    ([d0, D1], 1000, [1000, 1000]),
    ([d0, D1], [500, 700], [500, 700]),
])
def test_add_dimension_variants(transits, capacity, caps):
    m = Vrp([10, 20, 30], [VehicleCircuit(), VehicleCircuit()], depot=10)
    dim = m.add_dimension(transits, 3, capacity, True, "d")
    assert isinstance(dim, VrpRoutingDimension) and m._set_dimension == {"d"}
    r = raw(m)
    i, j = m.ori_to_index(20), m.ori_to_index(30)
    per_vehicle = isinstance(transits, list)
    assert [dim._raw().GetTransitValue(i, j, v) for v in range(2)] == [50, 600 if per_vehicle else 50]
    assert [dim.cumul_var(r.End(v)).IntVar.Max() for v in range(2)] == caps
    assert dim.slack_var(i).IntVar.Max() == 3


@pytest.mark.parametrize("add, values, expected", [
    ("add_vector_dimension", [1, 2, 3], 2),
    ("add_matrix_dimension", [[0, 1, 2], [3, 4, 5], [6, 7, 8]], 5),
])
def test_vector_and_matrix_transits_are_indexed_by_position(add, values, expected):
    m = Vrp([10, 20, 30], [VehicleCircuit()], depot=10)
    dim = getattr(m, add)(values, 100, "v")
    assert dim._raw().GetTransitValue(m.ori_to_index(20), m.ori_to_index(30), 0) == expected
    assert dim.slack_var(m.ori_to_index(20)).IntVar.Max() == 0


@pytest.mark.parametrize("slack, slack_max", [(0, 0), (5, 5), (-1, 0)])
def test_constant_dimension(slack, slack_max):
    m = model(3)
    dim = m.add_constant_dimension(2, 10, "c", slack_max=slack)
    i = m.ori_to_index(1)
    assert dim._raw().GetTransitValue(i, m.ori_to_index(2), 0) == 2
    assert dim.slack_var(i).IntVar.Max() == slack_max and dim.cumul_var(i).IntVar.Max() == 10


def test_dimension_names():
    m = model(3)
    m.add_time_dimension(line)
    with pytest.raises(AssertionError, match="^维度名称Time重复$"):
        m.add_dimension(line, 0, 100, True, "Time")
    # a refused call does not burn the name
    with pytest.raises(AssertionError, match="^per-vehicle transit 回调数需等于车辆数$"):
        m.add_dimension([line, line], 0, 100, True, "x")
    with pytest.raises(AssertionError, match="^per-vehicle capacity 长度需等于车辆数$"):
        m.add_dimension(line, 0, [1, 2], True, "x")
    with pytest.raises(TypeError):
        m.add_dimension((line,), 0, 100, True, "x")
    with pytest.raises(TypeError):
        m.add_dimension([[1]], 0, 100, True, "x")
    assert m._set_dimension == {"Time"} and raw(m).GetAllDimensionNames() == ["Time"]
    m.add_dimension([line], 0, 100, True, "x")
    for add in (lambda: m.add_constant_dimension(1, 10, "x"), lambda: m.add_vector_dimension([1, 1, 1], 9, "x"),
                lambda: m.add_matrix_dimension([[1] * 3] * 3, 9, "x")):
        with pytest.raises(AssertionError, match="^维度名称x重复$"):
            add()


def test_capacity_dimensions_are_found_and_their_names_taken_after_the_first_solve():
    m = Vrp([VrpNode(0, 0), VrpNode(1, 1)], [VehicleCircuit(capacitys=5)], depot=0)
    m.set_distance(line)
    with pytest.raises(ValueError, match="^维度prehandle_vehicle_capacity0不存在$"):
        m.get_dimension("prehandle_vehicle_capacity0")
    m.solve()
    assert m.get_dimension("prehandle_vehicle_capacity0").cumul_var(raw(m).End(0)).IntVar.Max() == 5
    with pytest.raises(AssertionError, match="^维度名称prehandle_vehicle_capacity0重复$"):
        m.add_constant_dimension(1, 10, "prehandle_vehicle_capacity0")


@pytest.mark.parametrize("call, message", [
    ("m.add_vector_dimension([1, 2], 10, 'v')", "values的长度2应为节点数量3"),
    ("m.add_matrix_dimension([[1, 2, 3]] * 2, 10, 'v')", "values的长度2应为节点数量3"),
    ("m.add_matrix_dimension([[1, 2, 3], [1, 2], [1, 2, 3]], 10, 'v')", "values[1]的长度2应为节点数量3"),
    ("m.add_dimension(lambda a, b: 1, 0, -1, True, 'v')", "容量-1不能为负"),
    ("m.add_dimension(lambda a, b: 1, 0, [5, -2], True, 'v')", "容量-2不能为负"),
    ("m.add_constant_dimension(1, -1, 'v')", "容量-1不能为负"),
    ("m.add_vector_dimension([1, 1, 1], -1, 'v')", "容量-1不能为负"),
    ("m.add_matrix_dimension([[1] * 3] * 3, -1, 'v')", "容量-1不能为负"),
])
def test_dimension_values_checked_before_ortools(call, message):
    out = isolated(f"""
        m = Vrp(3, [VehicleCircuit(), VehicleCircuit()], depot=0)
        try:
            {call}
        except ValueError as e:
            print(e, m._set_dimension, m._Vrp__routing.GetAllDimensionNames())
        m.set_distance(lambda a, b: 1)
        m.solve()
    """)
    assert out == f"{message} set() []"


@pytest.mark.parametrize("call", [
    "m.add_dimension(lambda a, b: 1, 0, 10, True, 'v')",
    "m.add_dimension([], 0, [], True, 'v')",
    "m.add_time_dimension({}, name='v')",
    "m.add_constant_dimension(1, 10, 'v')",
    "m.add_vector_dimension([1, 1, 1], 10, 'v')",
    "m.add_matrix_dimension([[1] * 3] * 3, 10, 'v')",
    "m.constrain_node_to_loc_range({})",
])
def test_dimensions_need_vehicles(call):
    out = isolated(f"""
        m = Vrp(3, [])
        try:
            {call}
        except ValueError as e:
            print(e, m._set_dimension, m._Vrp__routing.GetAllDimensionNames())
        for n in range(3):
            m.add_disjunction(n, 5)
        print(m.solve(), m.objective_value())
    """)
    assert out.splitlines() == ["模型没有车辆 set() []", "[] 15"]


def test_time_windows_bound_vehicle_starts_only():
    m = model(3, 2)
    dim = m.add_time_dimension(line, time_windows={0: (0, 100), 2: (5, 6)}, slack_max=10,
                               fix_start_cumul_to_zero=False)
    r = raw(m)
    assert [dim.cumul_var(r.Start(v)).IntVar.Max() for v in range(2)] == [100, 100]
    assert [dim.cumul_var(r.End(v)).IntVar.Max() for v in range(2)] == [1000000, 1000000]
    assert dim.cumul_var(m.ori_to_index(2)).IntVar.Min() == 5
    with pytest.raises(ValueError, match="^节点9不存在$"):
        m.add_time_dimension(line, time_windows={9: (0, 1)}, name="T2")


def test_window_of_a_node_that_is_only_an_end_bounds_nothing():
    m = Vrp(3, [VehicleCircuit(start_node=0, end_node=2)])
    dim = m.add_time_dimension(line, time_windows={2: (5, 6)})
    assert dim.cumul_var(raw(m).End(0)).IntVar.Min() == 0


@pytest.mark.parametrize("add, python_calls", [
    (lambda m: m.add_vector_dimension([1, 2, 3, 4], 100, "v"), False),
    (lambda m: m.add_matrix_dimension([[1] * 4] * 4, 100, "v"), False),
    (lambda m: m.add_constant_dimension(1, 100, "v", slack_max=3), False),
    (lambda m: m.constrain_node_to_loc_range({2: (1, 3)}), False),
    (lambda m: m.add_dimension({(a, b): 1 for a in range(4) for b in range(4)}, 0, 100, True, "v"), False),
    (lambda m: m.add_dimension(lambda a, b: 1, 0, 100, True, "v"), True),
])
def test_native_transits_make_no_python_call_during_a_search(add, python_calls):
    m = Vrp([VrpNode(i, demands=1) for i in range(4)], [VehicleCircuit(capacitys=10)], depot=0)
    m.set_distance({(a, b): abs(a - b) for a in range(4) for b in range(4)})
    add(m)
    calls = []

    def profile(frame, event, arg):
        # the routing model's own methods are Python shims
        if event == "call" and frame.f_code.co_filename != pywrapcp.__file__:
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        m.solve()
    finally:
        sys.setprofile(None)
    assert m.objective_value() == 6 and bool(calls) == python_calls


def test_constrain_node_to_loc_range():
    m = model(6)
    m.constrain_node_to_loc_range({5: (2, 2)})
    (route,) = m.solve()
    assert route.index(5) == 2 and m.objective_value() == 10
    with pytest.raises(AssertionError, match="^维度名称constrain_node_to_loc_range重复$"):
        m.constrain_node_to_loc_range({1: (1, 1)})
    m = model(3)
    with pytest.raises(AssertionError, match="^constrain_node_to_loc_range位置范围需要max>=min$"):
        m.constrain_node_to_loc_range({1: (1, 3), 2: (3, 1)})
    assert m.get_dimension("constrain_node_to_loc_range").cumul_var(m.ori_to_index(1)).IntVar.Max() == 3


# ---- visit and vehicle rules ---------------------------------------------------------------------------


def test_disjunction_drops_a_far_node():
    m = model([0, 1, 2, 3, 100])
    assert m.add_disjunction(100, 50) == 0 and m.add_disjunction([1, 2], 7, 2) == 1
    assert m.solve() == [[0, 1, 2, 3, 0]] and m.objective_value() == 56
    assert m.unperformed_penalty(100) == 50
    assert not m.value(m.active_var(100))


def test_pickup_and_delivery_sets_bind_only_performed_members():
    m = model(5)
    pickups, deliveries = m.add_disjunction([1, 2], 1000), m.add_disjunction([3, 4], 1000)
    m.add_time_dimension(line, name="Time")
    m.add_pickup_and_delivery_sets(pickups, deliveries, "Time")
    assert m.solve() == [[0, 1, 3, 0]] and m.objective_value() == 6


def test_pickup_and_delivery_sets_keep_the_order():
    # ascending is cheapest (5); the order rule forces node 3 before node 1
    m = model(5, distance=lambda a, b: 1 if b == (a + 1) % 5 else 10)
    m.add_constant_dimension(1, 100, "Pos")
    pickups, deliveries = m.add_disjunction([3], 1000), m.add_disjunction([1], 1000)
    m.add_pickup_and_delivery_sets(pickups, deliveries, "Pos")
    (route,) = m.solve()
    assert route.index(3) < route.index(1) and 5 < m.objective_value() < 1000


def test_pickup_and_delivery_constraints_and_a_refused_dimension_name():
    m = model(6)
    solver = raw(m).solver()
    count = solver.Constraints()
    m.add_pickup_and_delivery(2, 5)
    assert solver.Constraints() == count + 1 and raw(m).IsPickup(m.ori_to_index(2))
    m.add_time_dimension(line)
    count = solver.Constraints()
    m.add_pickup_and_delivery(1, 3, "Time")
    assert solver.Constraints() == count + 2
    with pytest.raises(ValueError, match="^维度nope不存在$"):
        m.add_pickup_and_delivery(4, 5, "nope")
    assert solver.Constraints() == count + 2 and not raw(m).IsPickup(m.ori_to_index(4))
    (route,) = m.solve()
    assert route.index(2) < route.index(5) and route.index(1) < route.index(3)


def test_allowed_vehicles():
    m = model(4, 3)
    m.set_allowed_vehicles(9, [])
    m.set_allowed_vehicles(1, [0, 1, 2])
    m.set_allowed_vehicles(2, [1, 9])
    m.set_allowed_vehicles(3, [2, 2])
    routes = m.solve()
    assert 2 in routes[1] and 3 in routes[2]


def test_fixed_costs_and_empty_vehicles():
    m = model(3, 2)
    m.set_fixed_cost_of_vehicle(500, 0)
    routes = m.solve()
    assert routes[0] == [0, 0] and m.objective_value() == 4
    assert m.is_vehicle_used(1) and not m.is_vehicle_used(0)
    m = model(3, 3)
    m.set_fixed_cost_of_all_vehicles(10)
    m.solve()
    assert m.objective_value() == 14
    assert [m.is_vehicle_used(v) for v in range(3)].count(True) == 1
    m = model(3, 3)
    m.set_vehicle_used_when_empty(True)
    assert [raw(m).IsVehicleUsedWhenEmpty(v) for v in range(3)] == [True] * 3
    m = model(3, 3)
    m.set_vehicle_used_when_empty(True, vehicle=2)
    assert [raw(m).IsVehicleUsedWhenEmpty(v) for v in range(3)] == [False, False, True]


def test_max_active_vehicles_and_soft_same_vehicle():
    m = model(5, 2, distance=lambda a, b: 0 if a == 0 or b == 0 else 10)
    m.set_max_active_vehicles(1)
    routes = m.solve()
    assert sum(r != [0, 0] for r in routes) == 1
    m = model(5, 4, distance=lambda a, b: 0 if a == 0 or b == 0 else 10)
    m.solve()
    assert m.objective_value() == 0
    m = model(5, 4, distance=lambda a, b: 0 if a == 0 or b == 0 else 10)
    m.add_soft_same_vehicle_constraint([1, 2, 3, 4], 25)
    routes = m.solve()
    # one vehicle for all four (3 arcs of 10) beats 25 for each further vehicle
    assert m.objective_value() == 30 and [0, 0] in routes and sum(len(r) for r in routes) == 12


def test_pickup_delivery_policy_and_precedence():
    m = model(5, 2)
    m.set_pickup_and_delivery_policy(VrpPickupDeliveryPolicy.LIFO)
    m.set_pickup_and_delivery_policy(VrpPickupDeliveryPolicy.FIFO, vehicle=1)
    assert raw(m).GetPickupAndDeliveryPolicyOfVehicle(0) == 1 and raw(m).GetPickupAndDeliveryPolicyOfVehicle(1) == 2
    m = model(4)
    m.add_time_dimension(line, slack_max=0)
    m.add_node_precedence("Time", 3, 1)
    (route,) = m.solve()
    assert route.index(3) < route.index(1)


@pytest.mark.parametrize("breaks, span", [(1, 36), (2, 40)])
def test_breaks_accumulate(breaks, span):
    m = model(4, distance=None)
    dim = m.add_time_dimension(line, slack_max=100, horizon=1000)
    dim.set_span_cost_coefficient_for_all_vehicles(1)
    m.add_break(0, 1, 3, 30)
    if breaks == 2:
        m.add_break(0, 31, 35, 4, break_distance=300)
    m.solve()
    assert m.objective_value() == span


# ---- variables and solution values --------------------------------------------------------------------


@pytest.mark.parametrize("kw, expected", [
    ({}, 5), ({"maximize": True}, 10), ({"maximize": 1, "weight": 2}, 10), ({"target": 7, "maximize": True}, 7),
    ({"target": 6, "weight": 3}, 6), ({"weight": 0}, 5),
])
def test_finalizer_steers_a_window(kw, expected):
    m = model(2)
    dim = m.add_time_dimension(line, {1: (5, 10)}, slack_max=100, horizon=100, minimize_endpoints=False)
    var = dim.cumul_var(m.ori_to_index(1))
    m.add_variable_by_finalizer(var, **kw)
    m.solve()
    assert m.value(var) == m.value_min(var) == m.value_max(var) == expected


def test_node_variables_and_constraints():
    m = model(4, 2)
    v = m.active_var(3)
    assert isinstance(v, VrpVar) and v is not m.active_var(3)
    m.add_constr(m.vehicle_var(1) != m.vehicle_var(2))
    m.add_constr(m.vehicle_var(1) == 1)
    routes = m.solve()
    assert 1 in routes[1] and 2 in routes[0]
    assert m.value(m.vehicle_var(1)) == 1 and m.value(m.active_var(3)) == 1
    assert m.value(m.next_var(1)) in (m.ori_to_index(3), raw(m).End(1))
    assert m.value(m.cost_var()) == m.value_max(m.cost_var()) == m.objective_value()
    with pytest.raises(ValueError, match="^解中没有变量ActiveVehicle0$"):
        m.value(m.active_vehicle_var(0))
    assert m.status() == raw(m).status() and m.get_arc_cost_for_vehicle(1, 3, 0) == 2


@pytest.mark.parametrize("var", ["dim.slack_var(1)", "dim.transit_var(1)", "dim.fixed_transit_var(1)",
                                 "m.active_vehicle_var(1)"])
@pytest.mark.parametrize("read", ["value", "value_min", "value_max"])
def test_variables_the_solution_does_not_hold_are_refused(var, read):
    out = isolated(f"""
        m = Vrp(3, [VehicleCircuit(), VehicleCircuit()], depot=0)
        m.set_distance(lambda a, b: abs(a - b))
        dim = m.add_time_dimension(lambda a, b: abs(a - b), slack_max=5)
        v = {var}
        m.solve()
        try:
            m.{read}(v)
        except ValueError as e:
            print(str(e) == f"解中没有变量{{v.IntVar.Name()}}")
        print(m.{read}(dim.cumul_var(1)) >= 0)
    """)
    assert out.splitlines() == ["True", "True"]


def test_readers_need_a_solve_and_a_solution():
    m = model(3)
    v = m.active_var(1)
    for read in (m.value, m.value_min, m.value_max):
        with pytest.raises(AssertionError, match="^未调用 solve 方法$"):
            read(v)
    for call in (m.cost_var, lambda: m.get_arc_cost_for_vehicle(0, 1, 0), lambda: m.is_vehicle_used(0)):
        with pytest.raises(AssertionError, match="^未调用 solve 方法$"):
            call()
    assert isinstance(m.status(), int)
    m.add_constr(m.active_var(1) == 0)
    m.add_constr(m.active_var(1) == 1)
    assert m.solve() is None
    for call in (lambda: m.value(v), lambda: m.is_vehicle_used(0)):
        with pytest.raises(AssertionError, match="^未找到可行解$"):
            call()


def test_arc_cost_surfaces_errors_of_the_data():
    data = {(a, b): abs(a - b) for a in range(3) for b in range(3)}
    m = model(3, distance=data)
    m.solve()
    data[1, 2] = 2.5
    with pytest.raises(TypeError, match=r"^弧\(1, 2\)的值必须是整数: 2.5$"):
        m.get_arc_cost_for_vehicle(1, 2, 0)


def test_handed_out_wrappers_keep_the_model_alive():
    out = isolated("""
        import gc
        def make():
            m = Vrp(3, [VehicleCircuit()], depot=0)
            m.set_distance(lambda a, b: abs(a - b))
            return m.add_constant_dimension(1, 10, "c"), m.active_var(1)
        dim, var = make()
        gc.collect()
        print(dim.cumul_var(1).IntVar.Max(), var.IntVar.Max())
    """)
    assert out == "10 1"


END_ONLY = "Vrp(4, [VehicleCircuit(start_node=0, end_node=3), VehicleCircuit(start_node=0, end_node=0)])"


@pytest.mark.parametrize("call, message", [
    ("m.active_var(3)", "ValueError 节点3没有自己的路由索引"),
    ("m.next_var(3)", "ValueError 节点3没有自己的路由索引"),
    ("m.vehicle_var(3)", "ValueError 节点3没有自己的路由索引"),
    ("m.add_disjunction([1, 3], 5)", "ValueError 节点3没有自己的路由索引"),
    ("m.add_pickup_and_delivery(1, 3)", "ValueError 节点3没有自己的路由索引"),
    ("m.add_soft_same_vehicle_constraint([1, 3], 5)", "ValueError 节点3没有自己的路由索引"),
    ("m.unperformed_penalty(3)", "ValueError 节点3没有自己的路由索引"),
    ("m.set_allowed_vehicles(3, [0])", "ValueError 节点3没有自己的路由索引"),
    ("m.constrain_node_to_loc_range({3: (1, 1)})", "ValueError 节点3没有自己的路由索引"),
    ("m.add_node_precedence('c', 1, 3)", "ValueError 节点3没有自己的路由索引"),
    ("m.add_disjunction([1], 5, 0)", "ValueError max_cardinality0必须至少为1"),
    ("m.add_pickup_and_delivery(0, 1)", "ValueError 取送节点0不能是车辆的起点"),
    ("m.add_pickup_and_delivery(2, 0, 'c')", "ValueError 取送节点0不能是车辆的起点"),
    ("m.add_pickup_and_delivery_sets(m.add_disjunction([0, 2], 5), 0)", "ValueError 析取1的成员不能是车辆的起点"),
    ("m.add_pickup_and_delivery_sets(0, m.add_disjunction(0, 5))", "ValueError 析取1的成员不能是车辆的起点"),
    ("m.add_pickup_and_delivery_sets(0, 1)", "IndexError 析取1不存在"),
    ("m.add_pickup_and_delivery_sets(-1, 0)", "IndexError 析取-1不存在"),
    ("m.add_pickup_and_delivery(1, 2, 'nope')", "ValueError 维度nope不存在"),
    ("m.add_node_precedence('nope', 1, 2)", "ValueError 维度nope不存在"),
    ("m.add_break(0, 1, 2, 3)", "ValueError 维度Time不存在"),
    ("m.add_break(0, 1, 2, 3, 'c', [])", "ValueError node_visit_transits 的长度0应为4"),
    ("m.add_break(2, 1, 2, 3, 'c')", "IndexError 车辆2不存在"),
    ("m.set_fixed_cost_of_vehicle(1, 2)", "IndexError 车辆2不存在"),
    ("m.set_pickup_and_delivery_policy(VrpPickupDeliveryPolicy.LIFO, 2)", "IndexError 车辆2不存在"),
    ("m.set_vehicle_used_when_empty(True, -1)", "IndexError 车辆-1不存在"),
    ("m.active_vehicle_var(2)", "IndexError 车辆2不存在"),
    ("m.solve(); m.is_vehicle_used(2)", "IndexError 车辆2不存在"),
    ("m.solve(); m.get_arc_cost_for_vehicle(1, 2, 5)", "IndexError 车辆5不存在"),
    ("m.solve(); m.get_arc_cost_for_vehicle(1, 3, 0)", "ValueError 节点3没有自己的路由索引"),
    ("m.get_dimension('nope')", "ValueError 维度nope不存在"),
])
def test_rules_check_ids_before_ortools(call, message):
    out = isolated(f"""
        m = {END_ONLY}
        m.set_distance(lambda a, b: abs(a - b))
        m.add_constant_dimension(1, 10, "c")
        m.add_disjunction(1, 5)
        try:
            {call}
        except Exception as e:
            print(type(e).__name__, e)
        m.solve()
    """)
    assert out == message


# ---- the routing model is fixed by its first solve --------------------------------------------

FIXED = "{}: 路由模型已由首次 solve 固定, 此调用不会再生效"


def fixed_model():
    m = model(5, vehicles=2)
    m.add_dimension(lambda a, b: 1, 5, 100, False, "D")
    disjunctions = [m.add_disjunction([1], 10**6), m.add_disjunction([4], 10**6)]
    return m, m.get_dimension("D"), disjunctions


def test_or_tools_ignores_changes_after_its_first_solve_and_quor_refuses_them():
    manager = pywrapcp.RoutingIndexManager(4, 1, 0)
    routing = pywrapcp.RoutingModel(manager)
    routing.SetArcCostEvaluatorOfAllVehicles(routing.RegisterTransitCallback(
        lambda i, j: abs(manager.IndexToNode(i) - manager.IndexToNode(j))))
    assert routing.Solve().ObjectiveValue() == 6
    routing.SetArcCostEvaluatorOfAllVehicles(routing.RegisterTransitCallback(
        lambda i, j: 2 * abs(manager.IndexToNode(i) - manager.IndexToNode(j))))
    routing.AddDisjunction([manager.NodeToIndex(3)], 0)
    assert routing.Solve().ObjectiveValue() == 6

    m = model(4)
    m.solve()
    with pytest.raises(RuntimeError) as info:
        m.set_distance(lambda a, b: 2 * abs(a - b))
    assert info.value.args == (FIXED.format("set_distance"),)
    with pytest.raises(RuntimeError) as info:
        m.add_disjunction([3], 0)
    assert info.value.args == (FIXED.format("add_disjunction"),)
    assert m.solve() == [[0, 1, 2, 3, 0]] and m.objective_value() == 6


@pytest.mark.parametrize("name, call", [
    ("set_distance", "m.set_distance(lambda a, b: 2 * abs(a - b))"),
    ("set_distance", "m.set_distance(line, vehicle=1)"),
    ("add_dimension", "m.add_dimension(line, 0, 100, True, 'X')"),
    ("add_time_dimension", "m.add_time_dimension(line, name='T')"),
    ("add_constant_dimension", "m.add_constant_dimension(1, 3, 'C')"),
    ("add_vector_dimension", "m.add_vector_dimension([1] * 5, 3, 'V')"),
    ("add_matrix_dimension", "m.add_matrix_dimension([[1] * 5] * 5, 3, 'M')"),
    ("constrain_node_to_loc_range", "m.constrain_node_to_loc_range({4: (1, 1)})"),
    ("add_pickup_and_delivery", "m.add_pickup_and_delivery(4, 1, 'D')"),
    ("add_disjunction", "m.add_disjunction([3], 0)"),
    ("add_variable_by_finalizer", "m.add_variable_by_finalizer(dim.cumul_var(raw(m).End(0)), maximize=True)"),
    ("add_pickup_and_delivery_sets", "m.add_pickup_and_delivery_sets(*disjunctions)"),
    ("set_pickup_and_delivery_policy", "m.set_pickup_and_delivery_policy(VrpPickupDeliveryPolicy.LIFO)"),
    ("set_max_active_vehicles", "m.set_max_active_vehicles(0)"),
    ("set_vehicle_used_when_empty", "m.set_vehicle_used_when_empty(True)"),
    ("add_soft_same_vehicle_constraint", "m.add_soft_same_vehicle_constraint([1, 4], 100)"),
    ("add_node_precedence", "m.add_node_precedence('D', 4, 1)"),
    ("add_break", "m.add_break(1, 0, 10, 3, dimension_name='D')"),
    ("set_global_span_cost_coefficient", "dim.set_global_span_cost_coefficient(100)"),
    ("set_cumul_var_soft_upper_bound", "dim.set_cumul_var_soft_upper_bound(raw(m).End(1), 1, 100)"),
    ("set_cumul_var_soft_lower_bound", "dim.set_cumul_var_soft_lower_bound(raw(m).End(1), 50, 100)"),
    ("set_span_cost_coefficient_for_all_vehicles", "dim.set_span_cost_coefficient_for_all_vehicles(100)"),
    ("set_span_cost_coefficient_for_vehicle", "dim.set_span_cost_coefficient_for_vehicle(100, 1)"),
    ("set_span_upper_bound_for_vehicle", "dim.set_span_upper_bound_for_vehicle(1, 1)"),
    ("set_slack_cost_coefficient_for_all_vehicles", "dim.set_slack_cost_coefficient_for_all_vehicles(100)"),
    ("set_slack_cost_coefficient_for_vehicle", "dim.set_slack_cost_coefficient_for_vehicle(100, 1)"),
    ("set_soft_span_upper_bound_for_vehicle", "dim.set_soft_span_upper_bound_for_vehicle(1, 100, 1)"),
    ("set_break_intervals_of_vehicle", "dim.set_break_intervals_of_vehicle([], 1)"),
    ("set_break_distance_duration_of_vehicle", "dim.set_break_distance_duration_of_vehicle(2, 3, 1)"),
])
def test_changes_ortools_would_ignore_after_the_first_solve_are_refused(name, call):
    m, dim, disjunctions = fixed_model()
    routes = m.solve(cheapest_arc())
    cost = m.objective_value()
    with pytest.raises(RuntimeError) as info:
        exec(call)
    assert info.value.args == (FIXED.format(name),)
    assert m.solve(cheapest_arc()) == routes and m.objective_value() == cost


# These reach the closed model and count in the next solve, as they would have in the first.
@pytest.mark.parametrize("call", [
    "m.set_fixed_cost_of_all_vehicles(1000)",
    "m.set_fixed_cost_of_vehicle(1000, 1)",
    "m.add_constr(m.next_var(1) == m.ori_to_index(4))",
    "m.set_allowed_vehicles(3, [0])",
    "m.next_var(1).set_range(m.ori_to_index(4), m.ori_to_index(4))",
    "m._set_cumul_range(dim, 4, 1, 1)",
    "dim.cumul_var(m.ori_to_index(4)).set_range(1, 1)",
])
def test_changes_that_count_after_the_first_solve_keep_working(call):
    m, dim, disjunctions = fixed_model()
    exec(call)
    expected = (m.solve(cheapest_arc()), m.objective_value())
    m, dim, disjunctions = fixed_model()
    plain = (m.solve(cheapest_arc()), m.objective_value())
    exec(call)
    assert (m.solve(cheapest_arc()), m.objective_value()) == expected != plain


# ---- negative costs, soft costs beyond 64 bits, time limits ----------------------------------------

NEGATIVE_ARC = {(0, 1): -5, (1, 2): 3, (2, 0): 4, (0, 2): 100, (2, 1): 100, (1, 0): 100}


@pytest.mark.parametrize("as_dict", [True, False])
def test_a_negative_arc_cost_is_refused_where_it_is_read(as_dict):
    # The routing library searches as if the arc were free of cost and answers 300 (2 is right).
    manager = pywrapcp.RoutingIndexManager(3, 1, 0)
    routing = pywrapcp.RoutingModel(manager)
    routing.SetArcCostEvaluatorOfAllVehicles(routing.RegisterTransitCallback(
        lambda i, j: NEGATIVE_ARC.get((manager.IndexToNode(i), manager.IndexToNode(j)), 0)))
    assert routing.Solve().ObjectiveValue() == 300
    m = model(3, distance=NEGATIVE_ARC if as_dict else (lambda a, b: NEGATIVE_ARC.get((a, b), 0)))
    with pytest.raises(ValueError, match=r"^set_distance: 弧\(0, 1\)的成本不能为负: -5$"):
        m.solve()
    assert m._is_solve is False
    # a dimension's transits may be negative
    m = model(3)
    m.add_dimension(lambda a, b: -1 if b == 2 else 1, 0, 10, False, "d")
    assert m.solve() is not None


@pytest.mark.parametrize("call, message", [
    (lambda m: m.set_fixed_cost_of_vehicle(-100, 1), r"^set_fixed_cost_of_vehicle: 成本-100不能为负$"),
    (lambda m: m.set_fixed_cost_of_all_vehicles(-5), r"^set_fixed_cost_of_all_vehicles: 成本-5不能为负$"),
    (lambda m: m.add_soft_same_vehicle_constraint([1, 2], -1000),
     r"^add_soft_same_vehicle_constraint: 成本-1000不能为负$"),
])
def test_negative_vehicle_and_soft_costs_are_refused(call, message):
    m = model(3, 2)
    with pytest.raises(ValueError, match=message):
        call(m)
    assert m.solve() is not None and m.objective_value() == 4


def span_model(vehicles=1):
    m = model(4, vehicles, distance=lambda a, b: 1)
    return m, m.add_dimension(lambda a, b: 2, 0, 100, True, "d")


@pytest.mark.parametrize("quadratic", [False, True])
def test_a_soft_span_cost_beyond_64_bits_is_an_overflow(quadratic):
    # a span of 8: 2**60 per unit over the bound makes 2**63, which OR-tools cannot hold
    m, dim = span_model()
    dim.set_soft_span_upper_bound_for_vehicle(0, 2**60, 0, quadratic)
    with pytest.raises(OverflowError, match="^set_soft_span_upper_bound_for_vehicle: 成本最多可达 .*超出 64 位整数的范围"):
        m.solve()
    # the global span coefficient of the same size overflows the same way
    m, dim = span_model()
    dim.set_global_span_cost_coefficient(2**60)
    with pytest.raises(OverflowError, match="超出 64 位整数的范围"):
        m.solve()
    m, dim = span_model()
    dim.set_soft_span_upper_bound_for_vehicle(0, 2**40, 0, quadratic)
    assert m.solve() is not None and m.objective_value() == 4 + 2**40 * (64 if quadratic else 8)


def test_a_soft_same_vehicle_cost_beyond_64_bits_is_an_overflow():
    def apart(cost):
        m = model(4, 3, distance=lambda a, b: 1)
        m.add_soft_same_vehicle_constraint([1, 2, 3], cost)
        for a, b in [(1, 2), (2, 3), (1, 3)]:
            m.add_constr(m.vehicle_var(a) != m.vehicle_var(b))
        return m
    with pytest.raises(OverflowError, match="^add_soft_same_vehicle_constraint: 成本最多可达 9223372036854775808,"):
        apart(2**62).solve()
    m = apart(2**61)
    assert m.solve() is not None and m.objective_value() == 2**62 + 6


@pytest.mark.parametrize("soft_cost", [None, 2**62])
def test_an_infeasible_model_with_a_soft_cost_that_may_overflow_says_no_solution_was_found(soft_cost):
    # four nodes on pairwise different vehicles, of which there are three
    m = model(5, 3, distance=lambda a, b: 1)
    if soft_cost is not None:
        m.add_soft_same_vehicle_constraint([1, 2, 3, 4], soft_cost)
    for a, b in itertools.combinations([1, 2, 3, 4], 2):
        m.add_constr(m.vehicle_var(a) != m.vehicle_var(b))
    if soft_cost is None:
        assert m.solve() is None
        return
    with pytest.raises(OverflowError) as info:
        m.solve()
    assert info.value.args == ("add_soft_same_vehicle_constraint: 成本最多可达 9223372036854775808, "
                               "超出 64 位整数的范围: 没有找到解, 可能是这项软成本溢出所致",)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.set_time_limit(-1), r"^set_time_limit: 时间限制-1不能为负$"),
    (lambda m: m.set_time_limit(-0.5), r"^set_time_limit: 时间限制-0.5不能为负$"),
    (lambda m: VrpRoutingSearchParameters(time_limit_seconds=-3), r"^time_limit_seconds: 时间限制-3不能为负$"),
    (lambda m: VrpRoutingSearchParameters().set_time_limit_seconds(-3), r"^time_limit_seconds: 时间限制-3不能为负$"),
])
def test_a_negative_time_limit_is_refused_when_set(call, message):
    m = model(4)
    with pytest.raises(ValueError, match=message):
        call(m)
    assert m.solve() == [[0, 1, 2, 3, 0]]


def test_parameters_the_library_refuses_leave_the_model_open():
    p = VrpRoutingSearchParameters()
    p._to_or_parameter().time_limit.FromSeconds(-1)
    m = model(4)
    assert m.solve(p) is None and m.status() == 5
    # the routing library did not close the model: changes still count
    assert m.add_disjunction([3], 0) == 0
    assert m.solve() == [[0, 1, 2, 0]] and m.objective_value() == 4
