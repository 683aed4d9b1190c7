"""quor.vrp: routing model, ids, arc costs, solving, capacities, parameters and wrappers."""
import copy
import inspect
import pickle
import signal
import subprocess
import sys
import textwrap
import time
from enum import Enum

import numpy as np
import pytest
from ortools.constraint_solver import pywrapcp, routing_enums_pb2

import quor.vrp
from quor.vrp import (Vrp, VehicleCircuit, VrpFirstSolutionStrategy, VrpLocalSearchMetaheuristic, VrpNode,
                      VrpPickupDeliveryPolicy, VrpRoutingDimension, VrpRoutingSearchParameters, VrpVar)
from quor.vrp import params, solver

MISSING = 10000000000

# The 17-location CVRP of the OR-tools documentation: distances, demands, 4 vehicles of 15.
CVRP_DISTANCES = [
    [0, 548, 776, 696, 582, 274, 502, 194, 308, 194, 536, 502, 388, 354, 468, 776, 662],
    [548, 0, 684, 308, 194, 502, 730, 354, 696, 742, 1084, 594, 480, 674, 1016, 868, 1210],
    [776, 684, 0, 992, 878, 502, 274, 810, 468, 742, 400, 1278, 1164, 1130, 788, 1552, 754],
    [696, 308, 992, 0, 114, 650, 878, 502, 844, 890, 1232, 514, 628, 822, 1164, 560, 1358],
    [582, 194, 878, 114, 0, 536, 764, 388, 730, 776, 1118, 400, 514, 708, 1050, 674, 1244],
    [274, 502, 502, 650, 536, 0, 228, 308, 194, 240, 582, 776, 662, 628, 514, 1050, 708],
    [502, 730, 274, 878, 764, 228, 0, 536, 194, 468, 354, 1004, 890, 856, 514, 1278, 480],
    [194, 354, 810, 502, 388, 308, 536, 0, 342, 388, 730, 468, 354, 320, 662, 742, 856],
    [308, 696, 468, 844, 730, 194, 194, 342, 0, 274, 388, 810, 696, 662, 320, 1084, 514],
    [194, 742, 742, 890, 776, 240, 468, 388, 274, 0, 342, 536, 422, 388, 274, 810, 468],
    [536, 1084, 400, 1232, 1118, 582, 354, 730, 388, 342, 0, 878, 764, 730, 388, 1152, 354],
    [502, 594, 1278, 514, 400, 776, 1004, 468, 810, 536, 878, 0, 114, 308, 650, 274, 844],
    [388, 480, 1164, 628, 514, 662, 890, 354, 696, 422, 764, 114, 0, 194, 536, 388, 730],
    [354, 674, 1130, 822, 708, 628, 856, 320, 662, 388, 730, 308, 194, 0, 342, 422, 536],
    [468, 1016, 788, 1164, 1050, 514, 514, 662, 320, 274, 388, 650, 536, 342, 0, 764, 194],
    [776, 868, 1552, 560, 674, 1050, 1278, 742, 1084, 810, 1152, 274, 388, 422, 764, 0, 798],
    [662, 1210, 754, 1358, 1244, 708, 480, 856, 514, 468, 354, 844, 730, 536, 194, 798, 0],
]
CVRP_DEMANDS = [0, 1, 1, 2, 4, 2, 4, 8, 8, 1, 2, 1, 2, 4, 4, 8, 8]


def line(a, b):
    return abs(a - b)


def cheapest_arc(metaheuristic=None, solution_limit=None):
    p = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC, metaheuristic)
    if solution_limit:
        p._to_or_parameter().solution_limit = solution_limit
    return p


def cvrp(distances):
    m = Vrp([VrpNode(i, demands=d) for i, d in enumerate(CVRP_DEMANDS)],
            [VehicleCircuit(capacitys=15) for _ in range(4)], depot=0)
    m.set_distance(distances)
    return m


def line_model(n, vehicles=1, **kw):
    return Vrp(n, [VehicleCircuit() for _ in range(vehicles)], depot=0, **kw)


def isolated(body, timeout=600):
    """Runs code in a child interpreter (OR-tools stops the process on bad ids)."""
    code = "from quor.vrp import *\nfrom quor.vrp import VrpRoutingDimension\n" + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip()


# ---- loading --------------------------------------------------------------------------


def test_quor_does_not_load_the_routing_package_or_ortools():
    code = """
        import sys, quor
        print(any(m.startswith(('quor.vrp', 'ortools')) for m in sys.modules))
        import quor.vrp
        print([n for n in vars(quor.vrp) if not n.startswith('__') and n not in ('solver', 'params')])
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "False",
        "['Vrp', 'VrpNode', 'VehicleCircuit', 'VrpVar', 'VrpRoutingDimension', 'VrpFirstSolutionStrategy', "
        "'VrpLocalSearchMetaheuristic', 'VrpPickupDeliveryPolicy', 'VrpRoutingSearchParameters']",
    ]


def test_without_ortools_the_import_fails_and_leaves_nothing_behind():
    code = """
        import sys
        sys.modules['ortools'] = None
        try:
            import quor.vrp
        except ImportError as e:
            print(type(e).__name__, sorted(m for m in sys.modules if m.startswith('quor.vrp')))
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ModuleNotFoundError []"


def test_package_binds_the_modules_objects_and_nothing_else():
    assert quor.vrp.Vrp is solver.Vrp and quor.vrp.VrpVar is params.VrpVar
    assert solver.__all__ == ["Vrp", "VrpNode", "VehicleCircuit"]
    assert params.__all__ == ["VrpVar", "VrpRoutingDimension", "VrpFirstSolutionStrategy",
                              "VrpLocalSearchMetaheuristic", "VrpPickupDeliveryPolicy", "VrpRoutingSearchParameters"]
    for name in ("C", "pywrapcp", "Enum", "dataclass", "__all__"):
        assert not hasattr(quor.vrp, name)
    assert quor.vrp.__doc__ is None
    assert solver.C == (solver.Callable[[int, int], int] | dict[tuple[int, int], int])
    ns = {}
    exec("from quor.vrp import *", ns)
    assert sorted(n for n in ns if n != "__builtins__") == sorted(solver.__all__ + params.__all__ + ["solver", "params"])
    ns = {}
    exec("from quor.vrp.params import *", ns)
    assert sorted(n for n in ns if n != "__builtins__") == sorted(params.__all__)


def test_module_names_in_order():
    assert [n for n in vars(params) if not n.startswith("__")] == [
        "Enum", "routing_enums_pb2", "pywrapcp", "routing_parameters_pb2", "VrpFirstSolutionStrategy",
        "VrpLocalSearchMetaheuristic", "VrpPickupDeliveryPolicy", "VrpRoutingSearchParameters",
        "VrpRoutingDimension", "VrpVar"]
    assert [n for n in vars(solver) if not n.startswith("__")] == [
        "collections", "dataclass", "Callable", "pywrapcp", "VrpPickupDeliveryPolicy", "VrpRoutingDimension",
        "VrpRoutingSearchParameters", "VrpVar", "VehicleCircuit", "C", "VrpNode", "Vrp"]


# ---- enumerations and search parameters ------------------------------------------------------


@pytest.mark.parametrize("enum_cls, source, count", [
    (VrpFirstSolutionStrategy, routing_enums_pb2.FirstSolutionStrategy, 18),
    (VrpLocalSearchMetaheuristic, routing_enums_pb2.LocalSearchMetaheuristic, 7),
])
def test_enumerations_take_the_library_constants(enum_cls, source, count):
    assert enum_cls.__bases__ == (Enum,) and len(enum_cls) == count
    for member in enum_cls:
        assert member.value == getattr(source, member.name)
    assert bool(enum_cls.UNSET) and enum_cls.UNSET != enum_cls.UNSET.value


def test_pickup_delivery_policy():
    assert [(m.name, m.value) for m in VrpPickupDeliveryPolicy] == [("NO_ORDER", 0), ("LIFO", 1), ("FIFO", 2)]
    assert VrpPickupDeliveryPolicy.__doc__ == "取送先后策略" and VrpPickupDeliveryPolicy.LIFO != 1


def test_search_parameters_write_only_what_is_given():
    default = pywrapcp.DefaultRoutingSearchParameters()
    p = VrpRoutingSearchParameters()
    assert p._to_or_parameter() == default and p._to_or_parameter() is p._to_or_parameter()
    p = VrpRoutingSearchParameters(metaheuristic=VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH, time_limit_seconds=30)
    o = p._to_or_parameter()
    assert o.local_search_metaheuristic == routing_enums_pb2.LocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH
    assert o.first_solution_strategy == default.first_solution_strategy and o.time_limit.seconds == 30
    p.set_time_limit_seconds(7)
    assert o.time_limit.seconds == 7
    assert VrpRoutingSearchParameters(VrpFirstSolutionStrategy.UNSET)._to_or_parameter().first_solution_strategy == 0
    p = VrpRoutingSearchParameters(time_limit_seconds=0)
    assert p._to_or_parameter().time_limit == default.time_limit
    p.set_time_limit_seconds(0)
    assert p._to_or_parameter().time_limit.seconds == 0 and p._to_or_parameter().HasField("time_limit")
    with pytest.raises(AttributeError):
        VrpRoutingSearchParameters(3)


# ---- records and construction ---------------------------------------------------------------


def test_records():
    assert VehicleCircuit.__doc__ == "车辆相关配置"
    assert VehicleCircuit() == VehicleCircuit(None, None, None, None)
    assert repr(VehicleCircuit("a", 1)) == "VehicleCircuit(name='a', start_node=1, end_node=None, capacitys=None)"
    assert VrpNode(3) == VrpNode(node=3, demands=None) != VrpNode(3, 1)
    with pytest.raises(TypeError):
        VrpNode()


@pytest.mark.parametrize("nodes, ids", [
    (3, [0, 1, 2]),
    ([10, 20, 30], [10, 20, 30]),
    ([VrpNode(7), 8, VrpNode(9, demands=[1, 2])], [7, 8, 9]),
])
def test_id_maps(nodes, ids):
    m = Vrp(nodes, [VehicleCircuit(start_node=ids[0], end_node=ids[0])])
    assert m._orid_to_node == {u: p for p, u in enumerate(ids)}
    assert m._node_to_orid == dict(enumerate(ids))
    assert m.num_nodes() == 3 and m.num_vehicles() == 1 and m._num_nodes is nodes
    assert [m.ori_to_node(u) for u in ids] == [0, 1, 2]
    assert m._is_solve is False and m._set_dimension == set() and m._time_limit_seconds is None
    assert m._prehandled is False and not hasattr(m, "_Vrp__solution")


def test_starts_and_ends_from_circuits_and_depot():
    circuits = [VehicleCircuit(start_node=1), VehicleCircuit(end_node=2)]
    m = Vrp(3, circuits, depot=0)
    r = m._Vrp__routing
    assert m._circuit is circuits
    assert [(m.index_to_ori(r.Start(v)), m.index_to_ori(r.End(v))) for v in range(2)] == [(1, 0), (0, 2)]
    # an unneeded depot is never looked up
    Vrp(3, [VehicleCircuit(start_node=0, end_node=1)], depot=99)


@pytest.mark.parametrize("args, error, message", [
    ((3, [VehicleCircuit()]), ValueError, "circuit 未指定 start_node 时必须提供 depot"),
    ((3, [VehicleCircuit(start_node=0)]), ValueError, "circuit 未指定 end_node 时必须提供 depot"),
    ((3, [VehicleCircuit(start_node=5, end_node=0)]), ValueError, "节点5不存在"),
    ((3, [VehicleCircuit(start_node=0)], 7), KeyError, "7"),
    (((1, 2, 3), []), TypeError, None),
    (([5, 6, 5], []), ValueError, "节点5重复"),
    (([VrpNode(4), 4], []), ValueError, "节点4重复"),
    ((-1, []), ValueError, "节点数量-1不能为负"),
])
def test_construction_errors(args, error, message):
    with pytest.raises(error) as e:
        Vrp(*args)
    if message is not None:
        assert str(e.value).strip("'") == message


@pytest.mark.parametrize("make, message", [
    ("Vrp(2 ** 63, [VehicleCircuit()], depot=0)", "节点数量9223372036854775808超出路由库的上限2147483647"),
    ("Vrp(2 ** 31, [VehicleCircuit()], depot=0)", "节点数量2147483648超出路由库的上限2147483647"),
    ("Vrp(np.uint64(2 ** 63), [VehicleCircuit()], depot=0)", "节点数量9223372036854775808超出路由库的上限2147483647"),
    ("Vrp(3, Many([VehicleCircuit()]), depot=0)", "车辆数量2147483648超出路由库的上限2147483647"),
])
def test_counts_beyond_the_index_manager_are_refused_at_once(make, message):
    # the routing index manager takes C ints; beyond them quor's tables never finish
    out = isolated(f"""
        import os, resource
        # a regression that builds the tables must not take the machine's memory
        # (the sanitizer build reserves address space of its own)
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        import numpy as np
        from ortools.constraint_solver import pywrapcp

        class Many(list):
            def __len__(self):
                return 2 ** 31

        for n, k in [(2 ** 63, 1), (2 ** 31, 1), (3, 2 ** 31)]:
            try:
                pywrapcp.RoutingIndexManager(n, k, 0)
            except TypeError:
                pass
            else:
                print("ortools took", n, k)
        try:
            {make}
        except ValueError as e:
            print(e)
    """)
    assert out == message


def interrupted(code, marker, wait, timeout):
    """Output of `code` in a child sent SIGINT `wait` seconds after it prints `marker`."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == marker
        time.sleep(wait)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    return out


def test_building_the_tables_of_a_big_model_stops_on_ctrl_c():
    code = textwrap.dedent("""
        import os, resource
        # a regression that builds the tables must not take the machine's memory
        # (the sanitizer build reserves address space of its own)
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        from quor.vrp import *
        print("building", flush=True)
        try:
            Vrp(2 ** 31 - 1, [VehicleCircuit()], depot=0)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    out = interrupted(code, "building", 0.5, 600)
    assert out.strip() == "interrupted"


def test_id_translations_and_their_errors():
    m = Vrp([10, 20, 30], [VehicleCircuit(start_node=10, end_node=30)])
    assert m.node_to_ori(2) == 30 and m.ori_to_index(10) == 0 and m.index_to_ori(1) == 20
    # the end of a vehicle has an index of its own only through End()
    assert m.ori_to_index(30) == -1 and m.index_to_ori(m._Vrp__routing.End(0)) == 30
    with pytest.raises(ValueError, match="^节点0不存在$"):
        m.ori_to_index(0)
    with pytest.raises(KeyError):
        m.node_to_ori(3)


@pytest.mark.parametrize("call, message", [
    ("m.node_to_index(3)", "IndexError 节点位置3不存在"),
    ("m.node_to_index(-1)", "IndexError 节点位置-1不存在"),
    ("m.index_to_node(3)", "IndexError 路由索引3不存在"),
    ("m.index_to_node(-1)", "IndexError 路由索引-1不存在"),
    ("m.index_to_ori(10**30)", f"IndexError 路由索引{10**30}不存在"),
    ("m._distance_callback({}, 0, 5)", "IndexError 路由索引5不存在"),
    ("m.set_distance(lambda a, b: 1, vehicle=1)", "IndexError 车辆1不存在"),
    ("m.set_distance(lambda a, b: 1, vehicle=-1)", "IndexError 车辆-1不存在"),
    ("Vrp(3, []).set_distance(lambda a, b: 1)", "ValueError 模型没有车辆"),
    ("m.set_distance([[0, 1], [1, 0]])", "TypeError 距离数据必须是字典或可调用对象, 不能是 list"),
    ("Vrp(0, []).solve()", "ValueError 模型没有节点"),
])
def test_ids_are_checked_before_ortools(call, message):
    out = isolated(f"""
        m = Vrp([10, 20, 30], [VehicleCircuit(start_node=10, end_node=30)])
        try:
            {call}
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert out == message


# ---- arc costs and solving -------------------------------------------------------------------


def test_routes_and_objective_in_user_ids():
    seen = set()

    def dist(a, b):
        seen.add((a, b))
        return abs(a - b)

    m = Vrp([100, 101, 102, 103], [VehicleCircuit()], depot=100)
    m.set_distance(dist)
    assert m.solve() == [[100, 101, 102, 103, 100]]
    assert m.objective_value() == 6 and m._is_solve is True
    assert {x for pair in seen for x in pair} <= {100, 101, 102, 103}


def test_dict_distances_and_missing_pairs():
    m = line_model(2)
    d = {(0, 1): 5, (1, 0): 5}
    m.set_distance(d)
    assert m._distance_callback(d, 0, 1) == 5 and m._distance_callback(d, 0, 0) == MISSING
    assert m.solve() == [[0, 1, 0]] and m.objective_value() == 10


def test_dict_changes_after_set_distance_are_seen():
    m = line_model(2)
    d = {}
    m.set_distance(d)
    d.update({(0, 1): 3, (1, 0): 4})
    m.solve()
    assert m.objective_value() == 7


def test_dict_changes_between_and_during_searches_are_seen():
    d = {(a, b): abs(a - b) for a in range(3) for b in range(3)}
    m = line_model(3)
    m.set_distance(d)
    m.solve()
    assert m.objective_value() == 4
    d[0, 2] = d[2, 0] = 10
    m.solve()
    assert m.objective_value() == 12

    def churn(a, b):
        d["calls"] = d.get("calls", 0) + 1
        return 1

    m = line_model(6)
    d = {(a, b): abs(a - b) for a in range(6) for b in range(6)}
    m.set_distance(d)
    m.add_dimension(churn, 0, 100, True, "churn")
    m.solve(cheapest_arc(VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH, 20))
    assert m.objective_value() == 10 and d["calls"] > 100


def test_callable_raising_an_exception_costs_the_missing_value():
    def dist(a, b):
        if {a, b} == {0, 1}:
            raise ValueError("no road")
        return abs(a - b)

    m = line_model(4)
    m.set_distance(dist)
    assert m._distance_callback(dist, 0, 1) == MISSING
    (route,) = m.solve()
    assert m.objective_value() == 8
    assert not {(0, 1), (1, 0)} & set(zip(route, route[1:]))


def test_dict_subclass_goes_through_contains_then_getitem():
    class Defaulting(dict):
        def __missing__(self, key):
            return 1

    m = line_model(3)
    d = Defaulting({(0, 1): 2})
    assert m._distance_callback(d, 0, 1) == 2 and m._distance_callback(d, 1, 2) == MISSING


def test_numpy_integers_are_integers():
    m = line_model(3)
    d = {(a, b): np.int64(abs(a - b)) for a in range(3) for b in range(3)}
    m.set_distance(d)
    m.solve()
    assert m.objective_value() == 4


# OR-tools saturates a total cost at 2**63 - 1 and calls the route optimal.
@pytest.mark.parametrize("fixed", [0, 2**62])
def test_a_total_cost_beyond_64_bits_is_an_overflow(fixed):
    arc = (lambda a, b: 0 if a == b else 2**62) if not fixed else (lambda a, b: 2**61 if a != b else 0)
    manager = pywrapcp.RoutingIndexManager(4, 1, 0)
    routing = pywrapcp.RoutingModel(manager)
    routing.SetArcCostEvaluatorOfAllVehicles(routing.RegisterTransitCallback(
        lambda i, j: arc(manager.IndexToNode(i), manager.IndexToNode(j))))
    routing.SetFixedCostOfAllVehicles(fixed)
    assert routing.Solve().ObjectiveValue() == 2**63 - 1
    m = line_model(4)
    m.set_distance(arc)
    m.set_fixed_cost_of_all_vehicles(fixed)
    with pytest.raises(OverflowError, match=r"^目标值\(objective_value\)超出 64 位整数的范围"):
        m.solve()
    with pytest.raises(AssertionError, match="^未调用 solve 方法$"):
        m.objective_value()


def test_a_total_cost_within_64_bits_is_reported():
    m = line_model(4)
    m.set_distance(lambda a, b: 0 if a == b else 2**60)
    assert m.solve() is not None and m.objective_value() == 2**62


NUMPY_INTS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.intp]


def numpy_capacity_model(n):
    nodes = [VrpNode(i, demands=n(d)) for i, d in enumerate(CVRP_DEMANDS)]
    nodes[3] = VrpNode(3, demands=[n(CVRP_DEMANDS[3])])
    m = Vrp(nodes, [VehicleCircuit(capacitys=n(15)) for _ in range(3)] + [VehicleCircuit(capacitys=[n(15)])],
            depot=n(0))
    m.set_distance(lambda a, b: CVRP_DISTANCES[a][b])
    m.set_time_limit(n(30))
    return m.solve(VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                              time_limit_seconds=n(30))), m.objective_value()


def numpy_rules_model(n):
    m = Vrp(n(6), [VehicleCircuit(), VehicleCircuit()], depot=n(0))
    m.set_distance(lambda a, b: 10 * abs(a - b), vehicle=n(0))
    m.set_distance(lambda a, b: 11 * abs(a - b), vehicle=n(1))
    b = bool if n is int else np.bool_
    d = m.add_dimension(lambda a, b: 1, n(5), [n(100), n(90)], b(True), "D")
    m.add_constant_dimension(n(1), n(20), "C", slack_max=n(2))
    m.add_vector_dimension([n(1)] * 6, n(20), "V")
    m.add_matrix_dimension([[n(1)] * 6 for _ in range(6)], n(20), "M")
    m.add_time_dimension(lambda a, b: abs(a - b), time_windows={n(3): (n(0), n(50))}, horizon=n(120), name="T")
    m.constrain_node_to_loc_range({n(5): (n(1), n(4))})
    m.add_disjunction(n(5), n(100), n(1))
    m.set_fixed_cost_of_all_vehicles(n(7))
    m.set_fixed_cost_of_vehicle(n(3), n(1))
    m.set_max_active_vehicles(n(2))
    m.add_soft_same_vehicle_constraint([n(1), n(2)], n(5))
    m.add_node_precedence("D", n(1), n(2), n(0))
    m.add_break(n(0), n(0), n(100), n(1), dimension_name="T")
    m.add_variable_by_finalizer(d.cumul_var(raw_routing(m).End(0)), weight=n(1), target=n(5))
    m.add_constr(m.next_var(n(1)) != n(m.ori_to_index(1)))
    m.next_var(n(2)).set_range(n(0), n(100))
    d.set_span_cost_coefficient_for_vehicle(n(1), n(0))
    d.set_cumul_var_soft_upper_bound(n(m.ori_to_index(4)), n(100), n(1))
    d.set_break_distance_duration_of_vehicle(n(100), n(1), n(1))
    d.set_span_upper_bound_for_vehicle(n(100), n(1))
    m.get_dimension("T").set_break_intervals_of_vehicle([], n(1), [n(0)] * 7)
    m.set_allowed_vehicles(n(4), [n(0), n(1)])
    m.set_vehicle_used_when_empty(b(False), n(1))
    return m.solve(cheapest_arc()), m.objective_value(), m.unperformed_penalty(n(5))


def raw_routing(m):
    return m._Vrp__routing


@pytest.mark.parametrize("kind", NUMPY_INTS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("build", [numpy_capacity_model, numpy_rules_model])
def test_numpy_integers_are_taken_wherever_integers_are(kind, build):
    assert build(kind) == build(int)


@pytest.mark.parametrize("call", [
    lambda m: m.set_fixed_cost_of_all_vehicles(np.float32(2.5)),
    lambda m: m.add_disjunction([1], np.float16(0.5)),
    lambda m: m.add_constant_dimension(np.float32(1.5), 10, "c"),
    lambda m: m.set_distance(line, vehicle=np.float32(0.5)),
])
def test_numpy_floats_with_a_fraction_are_no_integers(call):
    m = line_model(3)
    with pytest.raises(TypeError, match="^需要整数, 不能是 "):
        call(m)


def test_distance_for_one_vehicle_only():
    # vehicle 0 has no arc cost: it serves everything for free
    m = line_model(3, vehicles=2)
    m.set_distance(lambda a, b: 100, vehicle=1)
    assert m.solve()[0] != [0, 0]
    assert m.objective_value() == 0


@pytest.mark.parametrize("data", [(lambda a, b: 1,), np.zeros((3, 3), dtype=int), "abc", 5])
def test_data_that_is_neither_dict_nor_callable_is_refused(data):
    m = line_model(3)
    with pytest.raises(TypeError, match=type(data).__name__):
        m.set_distance(data)


@pytest.mark.parametrize("value, error, message", [
    (1.5, TypeError, "弧(0, 1)的值必须是整数: 1.5"),
    (None, TypeError, "弧(0, 1)的值必须是整数: None"),
    ("7", TypeError, "弧(0, 1)的值必须是整数: '7'"),
    (2 ** 63, OverflowError, None),
])
@pytest.mark.parametrize("as_dict", [True, False])
def test_non_integer_values_surface_from_solve(value, error, message, as_dict):
    m = line_model(3)
    data = {(a, b): abs(a - b) for a in range(3) for b in range(3)}
    m.set_distance(data if as_dict else (lambda a, b: data[a, b]))
    routes = m.solve()
    solution = m._Vrp__solution
    data[0, 1] = value
    with pytest.raises(error) as e:
        m.solve()
    if message:
        assert str(e.value) == message
    # the earlier solve state stands
    assert m._Vrp__solution is solution and m.objective_value() == 4 and routes
    data[0, 1] = 1
    m.solve()


def test_base_exceptions_of_the_callable_surface_unchanged():
    class Stop(BaseException):
        pass

    calls = []

    def dist(a, b):
        calls.append((a, b))
        raise Stop(a, b)

    m = line_model(4)
    m.set_distance(dist)
    with pytest.raises(Stop):
        m.solve()
    # after the first error the callable is not called again
    assert len(calls) == 1
    assert m._is_solve is False and not hasattr(m, "_Vrp__solution")


def test_errors_of_a_dict_subclass_surface():
    class Broken(dict):
        def __getitem__(self, key):
            raise LookupError("broken")

    m = line_model(3)
    m.set_distance(Broken({(0, 1): 1}))
    with pytest.raises(LookupError, match="broken"):
        m.solve()


def test_interrupt_stops_a_search_on_dict_data():
    # a search on dict data runs no bytecode: only the callbacks' signal checks can stop it
    code = textwrap.dedent("""
        from quor.vrp import *
        n = 40
        m = Vrp(n, [VehicleCircuit() for _ in range(3)], depot=0)
        m.set_distance({(a, b): (a * 37 + b * 11) % 97 for a in range(n) for b in range(n)})
        p = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                       VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH)
        print("solving", flush=True)
        try:
            m.solve(p)
        except KeyboardInterrupt:
            print("interrupted", m._is_solve)
    """)
    out = interrupted(code, "solving", 1.0, 600)
    assert out.strip() == "interrupted False"


def raw_line_solve(n, params=None):
    """Routes, objective and status of pywrapcp by hand on the line distances."""
    manager = pywrapcp.RoutingIndexManager(n, 1, 0)
    routing = pywrapcp.RoutingModel(manager)
    index = routing.RegisterTransitCallback(lambda i, j: abs(manager.IndexToNode(i) - manager.IndexToNode(j)))
    routing.SetArcCostEvaluatorOfAllVehicles(index)
    s = routing.SolveWithParameters(params) if params else routing.Solve()
    route, i = [], routing.Start(0)
    while not routing.IsEnd(i):
        route.append(manager.IndexToNode(i))
        i = s.Value(routing.NextVar(i))
    return [route + [manager.IndexToNode(i)]], s.ObjectiveValue(), routing.status()


@pytest.mark.parametrize("first, error, as_dict", [
    ("solve", TypeError, False),
    ("solve", TypeError, True),
    ("solve", KeyboardInterrupt, False),
    ("solve", OverflowError, False),
    ("solve", OverflowError, True),
    ("solve with parameters", TypeError, False),
    ("solve with parameters", TypeError, True),
    ("arc cost", TypeError, False),
    ("arc cost", TypeError, True),
])
def test_a_failed_search_leaves_the_model_able_to_solve_again(first, error, as_dict):
    bad = {TypeError: 1.5, KeyboardInterrupt: KeyboardInterrupt(), OverflowError: 2 ** 63}[error]
    data = {(a, b): abs(a - b) for a in range(4) for b in range(4)}
    pending = []

    def dist(a, b):
        if pending:
            value = pending.pop()
            if isinstance(value, BaseException):
                raise value
            return value
        return data[a, b]

    m = line_model(4)
    m.set_distance(data if as_dict else dist)
    if first == "arc cost":
        m.solve()
    if as_dict:
        data[0, 1] = bad
    else:
        pending.append(bad)
    with pytest.raises(error):
        if first == "arc cost":
            m.get_arc_cost_for_vehicle(0, 1, 0)
        else:
            m.solve(cheapest_arc() if first == "solve with parameters" else None)
    data[0, 1] = 1
    # what a fresh model by hand gives, the answers given during the failure forgotten
    params = cheapest_arc()
    routes, objective, status = raw_line_solve(4, params._to_or_parameter())
    assert (m.solve(params), m.objective_value(), m.status()) == (routes, objective, status)
    assert routes == [[0, 1, 2, 3, 0]] and status == 1
    routes, objective, status = raw_line_solve(4)
    assert (m.solve(), m.objective_value(), m.status()) == (routes, objective, status)
    assert m.get_arc_cost_for_vehicle(0, 1, 0) == 1



@pytest.mark.parametrize("fail_at", [1, 500, 5000])
def test_a_search_failed_midway_leaves_no_trace_in_the_next(fail_at):
    calls = [0]

    def dist(a, b):
        calls[0] += 1
        return 0.5 if calls[0] == fail_at else CVRP_DISTANCES[a][b]

    m = cvrp(dist)
    params = cheapest_arc(VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH, 100)
    with pytest.raises(TypeError):
        m.solve(params)
    calls[0] = -10 ** 9
    routes, objective = by_hand_unary_demands(CVRP_DISTANCES, CVRP_DEMANDS, 4, 15, params)
    assert (m.solve(params), m.objective_value()) == (routes, objective)

@pytest.mark.parametrize("as_dict", [True, False])
def test_a_model_stopped_by_ctrl_c_solves_again_as_ortools_does(as_dict):
    code = textwrap.dedent(f"""
        from ortools.constraint_solver import pywrapcp
        from quor.vrp import *
        n = 40
        d = {{(a, b): (a * 37 + b * 11) % 97 for a in range(n) for b in range(n)}}
        m = Vrp(n, [VehicleCircuit() for _ in range(3)], depot=0)
        m.set_distance(d if {as_dict} else (lambda a, b: d[a, b]))
        guided = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                            VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH)
        print("solving", flush=True)
        try:
            m.solve(guided)
        except KeyboardInterrupt:
            print("interrupted")
        p = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                       VrpLocalSearchMetaheuristic.GREEDY_DESCENT)
        p._to_or_parameter().solution_limit = 20
        routes = m.solve(p)

        manager = pywrapcp.RoutingIndexManager(n, 3, 0)
        routing = pywrapcp.RoutingModel(manager)
        index = routing.RegisterTransitCallback(lambda i, j: d[manager.IndexToNode(i), manager.IndexToNode(j)])
        routing.SetArcCostEvaluatorOfAllVehicles(index)
        s = routing.SolveWithParameters(p._to_or_parameter())
        print(routes is not None, m.objective_value() == s.ObjectiveValue(), m.status() == routing.status(),
              m.status())
    """)
    out = interrupted(code, "solving", 1.0, 600)
    assert out.split() == ["interrupted", "True", "True", "True", "1"]


def from_callback(calls, swallow, prelude=()):
    """Runs `calls` from the distance callback of a solved 4-node model during its next solve, the
    last one in a try that keeps its RuntimeError (re-raised unless `swallow`); prints what that
    solve raised, what the callback kept, and the next solve's routes, status and objective."""
    before = "".join("\n" + " " * 16 + c for c in calls[:-1])
    setup = "".join("\n" + " " * 8 + c for c in prelude)
    return isolated(f"""{setup}
        act = [False]
        inner = []

        def dist(a, b):
            if act[0]:
                act[0] = False{before}
                try:
                    {calls[-1]}
                except RuntimeError as e:
                    inner.append(str(e))
                    if not {swallow}:
                        raise
            return abs(a - b)

        m = Vrp(4, [VehicleCircuit()], depot=0)
        m.add_constant_dimension(1, 100, "D")
        m.set_distance(dist)
        m.solve()
        act[0] = True
        try:
            m.solve()
        except RuntimeError as e:
            print(e)
        print(inner)
        print(m.solve(), m.status(), m.objective_value())
    """).splitlines()


@pytest.mark.parametrize("before", ["", "m.get_arc_cost_for_vehicle(0, 1, 0)"])
@pytest.mark.parametrize("swallow", [False, True])
def test_solve_from_the_models_own_callback_is_refused(before, swallow):
    # OR-tools hangs on a routing model searched from its own callback
    out = from_callback([before, "inner.append(other.solve())", "m.solve()"], swallow,
                        ["other = Vrp(3, [VehicleCircuit()], depot=0)", "other.set_distance(lambda a, b: abs(a - b))"])
    refused = "不能在模型的回调中再次调用同一模型的 solve"
    assert out == [refused, str([[[0, 1, 2, 0]], refused]), "[[0, 1, 2, 3, 0]] 1 6"]


@pytest.mark.parametrize("name, call", [
    ("set_distance", "m.set_distance(lambda a, b: 0)"),
    ("add_disjunction", "m.add_disjunction([3], 0)"),
    ("set_fixed_cost_of_all_vehicles", "m.set_fixed_cost_of_all_vehicles(100)"),
    ("add_constr", "m.add_constr(m.next_var(1) == m.ori_to_index(3))"),
    ("set_range", "m.next_var(1).set_range(0, 100)"),
    ("set_span_cost_coefficient_for_all_vehicles", "m.get_dimension('D').set_span_cost_coefficient_for_all_vehicles(100)"),
])
@pytest.mark.parametrize("swallow", [False, True])
def test_changes_of_the_model_from_its_own_callback_are_refused(name, call, swallow):
    refused = f"{name}: 路由模型已由首次 solve 固定, 求解中不能修改"
    assert from_callback([call], swallow) == [refused, str([refused]), "[[0, 1, 2, 3, 0]] 1 6"]


def test_time_limit_is_written_into_the_callers_parameters():
    m = line_model(3)
    m.set_distance(line)
    p = VrpRoutingSearchParameters(time_limit_seconds=60)
    m.set_time_limit(5)
    m.solve(p)
    assert p._to_or_parameter().time_limit.seconds == 5
    m.set_time_limit(0)
    q = VrpRoutingSearchParameters(time_limit_seconds=60)
    m.solve(q)
    assert q._to_or_parameter().time_limit.seconds == 60 and m.objective_value() == 4


def test_unused_vehicle_route_and_objective_errors():
    m = Vrp(4, [VehicleCircuit(), VehicleCircuit()], depot=0)
    with pytest.raises(AssertionError, match="^未调用 solve 方法$"):
        m.objective_value()
    m.set_distance(line)
    routes = m.solve(cheapest_arc())
    assert sorted(routes) == [[0, 0], [0, 1, 2, 3, 0]] and m.objective_value() == 6


def test_no_solution():
    m = Vrp([VrpNode(0, 0), VrpNode(1, 5)], [VehicleCircuit(capacitys=3)], depot=0)
    m.set_distance(line)
    assert m.solve() is None and m._is_solve is True
    with pytest.raises(AssertionError, match="^未找到可行解$"):
        m.objective_value()


# ---- the documented 17-location CVRP ----------------------------------------------------------


def test_cvrp_cheapest_arc_gives_the_routes_ortools_gives():
    m = cvrp(lambda a, b: CVRP_DISTANCES[a][b])
    assert m.solve(cheapest_arc()) == [[0, 1, 4, 3, 15, 0], [0, 14, 16, 10, 2, 0], [0, 7, 13, 12, 11, 0],
                                       [0, 9, 8, 6, 5, 0]]
    assert m.objective_value() == 6872


@pytest.mark.parametrize("as_dict", [False, True])
def test_cvrp_guided_local_search_reaches_the_optimum(as_dict):
    d = {(a, b): CVRP_DISTANCES[a][b] for a in range(17) for b in range(17)}
    m = cvrp(d if as_dict else (lambda a, b: CVRP_DISTANCES[a][b]))
    routes = m.solve(cheapest_arc(VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH, 100))
    assert m.objective_value() == 6208
    assert all(sum(CVRP_DEMANDS[n] for n in r) <= 15 for r in routes)
    assert sorted(n for r in routes for n in r[1:-1]) == list(range(1, 17))


def by_hand_unary_demands(dist, demands, vehicles, capacity, params):
    """The same model by hand, demands through a Python unary callback."""
    n = len(dist)
    manager = pywrapcp.RoutingIndexManager(n, vehicles, 0)
    routing = pywrapcp.RoutingModel(manager)
    arc = routing.RegisterTransitCallback(lambda i, j: dist[manager.IndexToNode(i)][manager.IndexToNode(j)])
    routing.SetArcCostEvaluatorOfAllVehicles(arc)
    demand = routing.RegisterUnaryTransitCallback(lambda i: demands[manager.IndexToNode(i)])
    routing.AddDimensionWithVehicleCapacity(demand, 0, [capacity] * vehicles, True, "Capacity")
    solution = routing.SolveWithParameters(params._to_or_parameter())
    routes = []
    for v in range(vehicles):
        i, route = routing.Start(v), []
        while not routing.IsEnd(i):
            route.append(manager.IndexToNode(i))
            i = solution.Value(routing.NextVar(i))
        routes.append(route + [0])
    return routes, solution.ObjectiveValue()


@pytest.mark.parametrize("size, vehicles, capacity, solutions", [(17, 4, 15, 100), (200, 12, 100, 20)])
def test_demands_as_a_vector_search_as_a_unary_callback_does(size, vehicles, capacity, solutions):
    if size == 17:
        dist, demands = CVRP_DISTANCES, CVRP_DEMANDS
    else:
        rng = np.random.default_rng(7)
        pts = rng.integers(0, 1001, size=(size, 2))
        dist = np.rint(np.hypot(*(pts[:, None, :] - pts[None, :, :]).transpose(2, 0, 1))).astype(int).tolist()
        demands = [0] + rng.integers(1, 11, size=size - 1).tolist()
    m = Vrp([VrpNode(i, demands=d) for i, d in enumerate(demands)],
            [VehicleCircuit(capacitys=capacity) for _ in range(vehicles)], depot=0)
    m.set_distance(lambda a, b: dist[a][b])
    routes = m.solve(cheapest_arc(VrpLocalSearchMetaheuristic.GREEDY_DESCENT, solutions))
    assert (routes, m.objective_value()) == by_hand_unary_demands(
        dist, demands, vehicles, capacity, cheapest_arc(VrpLocalSearchMetaheuristic.GREEDY_DESCENT, solutions))


# ---- capacities -----------------------------------------------------------------------------------


def capacity_model(circuits, nodes):
    m = Vrp(nodes, circuits, depot=0)
    m.set_distance(line)
    return m


def test_a_binding_second_capacity_kind_changes_the_objective():
    def model(second):
        nodes = [VrpNode(0, [0, 0])] + [VrpNode(i, [1, 1]) for i in range(1, 5)]
        return capacity_model([VehicleCircuit(capacitys=[10, second]) for _ in range(2)], nodes)

    loose, tight = model(10), model(2)
    loose.solve(cheapest_arc())
    tight.solve(cheapest_arc(VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH, 50))
    assert loose.objective_value() == 8 and tight.objective_value() == 12
    routing = tight._Vrp__routing
    assert routing.GetAllDimensionNames() == ["prehandle_vehicle_capacity0", "prehandle_vehicle_capacity1"]
    dim = routing.GetDimensionOrDie("prehandle_vehicle_capacity1")
    assert [dim.CumulVar(routing.End(v)).Max() for v in range(2)] == [2, 2]
    tight.solve()
    assert routing.GetAllDimensionNames() == ["prehandle_vehicle_capacity0", "prehandle_vehicle_capacity1"]


def test_demands_indexed_by_position():
    m = capacity_model([VehicleCircuit(capacitys=[10, 5]), VehicleCircuit(capacitys=[8, 4])],
                       [VrpNode(0, [0, 0]), VrpNode(1, [3, 1]), VrpNode(2, [4, 2, 9])])
    m.solve()
    r = m._Vrp__routing
    dims = [r.GetDimensionOrDie(f"prehandle_vehicle_capacity{k}") for k in range(2)]
    assert [[d.GetTransitValue(m.ori_to_index(n), r.End(0), 0) for n in range(3)] for d in dims] == [[0, 3, 4], [0, 1, 2]]
    assert [[d.CumulVar(r.End(v)).Max() for v in range(2)] for d in dims] == [[10, 8], [5, 4]]
    assert r.GetAllDimensionNames() == ["prehandle_vehicle_capacity0", "prehandle_vehicle_capacity1"]


def test_no_capacities_make_nothing():
    m = line_model(3)
    m.set_distance(line)
    m.solve()
    assert m._Vrp__routing.GetAllDimensionNames() == [] and m._prehandled is True
    m = capacity_model([VehicleCircuit(capacitys=[])], [VrpNode(0, 1), VrpNode(1, 1)])
    m.solve()
    assert m._Vrp__routing.GetAllDimensionNames() == []
    with pytest.raises(AssertionError):
        capacity_model([VehicleCircuit(capacitys=[])], [VrpNode(0, 1), 1]).solve()


@pytest.mark.parametrize("circuits, nodes, message", [
    ([VehicleCircuit(capacitys=10), VehicleCircuit()], 3, "若设置车辆容量，则所有车辆均应设置"),
    ([VehicleCircuit(capacitys=10)], 3, "设置车辆容量后，节点需要有需求信息"),
    ([VehicleCircuit(capacitys=10)], [VrpNode(0, 1), 7], "设置车辆容量后，节点需要有需求信息"),
    ([VehicleCircuit(capacitys=10)], [VrpNode(0, 1), VrpNode(4)], "设置车辆容量后，节点需要有需求信息"),
    # beyond what OR-tools can take: a missing kind, a missing demand
    ([VehicleCircuit(capacitys=[10, 5]), VehicleCircuit(capacitys=[10])], [VrpNode(0, [1, 1])],
     "若设置车辆容量，则所有车辆均应设置"),
    ([VehicleCircuit(capacitys=[10, 5])], [VrpNode(0, [1, 1]), VrpNode(1, 1)], "设置车辆容量后，节点需要有需求信息"),
])
def test_capacity_checks_hold_on_every_solve(circuits, nodes, message):
    m = capacity_model(circuits, nodes)
    for _ in range(2):
        with pytest.raises(AssertionError) as e:
            m.solve()
        assert str(e.value) == message
        assert m._prehandled is False and m._is_solve is False
        assert m._Vrp__routing.GetAllDimensionNames() == []


def test_negative_capacity_is_refused():
    m = capacity_model([VehicleCircuit(capacitys=-1)], [VrpNode(0, 0), VrpNode(1, 1)])
    with pytest.raises(ValueError, match="容量-1不能为负"):
        m.solve()


def test_taken_capacity_dimension_name_is_refused():
    m = capacity_model([VehicleCircuit(capacitys=5)], [VrpNode(0, 0), VrpNode(1, 1)])
    m._Vrp__routing.AddConstantDimension(1, 10, True, "prehandle_vehicle_capacity0")
    with pytest.raises(AssertionError, match="^维度名称prehandle_vehicle_capacity0重复$"):
        m.solve()


# ---- wrappers --------------------------------------------------------------------------------------


@pytest.fixture
def dim_model():
    m = Vrp(4, [VehicleCircuit(), VehicleCircuit()], depot=0)
    m.set_distance(line)
    r = m._Vrp__routing
    r.AddDimension(r.RegisterTransitCallback(lambda i, j: 1), 5, 100, True, "d")
    return m, VrpRoutingDimension(r.GetDimensionOrDie("d"))


def test_dimension_wrapper_hands_out_wrapped_variables(dim_model):
    m, dim = dim_model
    raw = dim._raw()
    assert VrpRoutingDimension(raw)._raw() is raw
    v = dim.cumul_var(1)
    assert isinstance(v, VrpVar) and v is not dim.cumul_var(1)
    assert v.IntVar.Max() == 100 and dim.slack_var(1).IntVar.Max() == 5
    assert dim.transit_var(1) is not None and dim.fixed_transit_var(1) is not None
    v.set_range(2, 3)
    assert (v.IntVar.Min(), v.IntVar.Max()) == (2, 3)


def test_dimension_costs_reach_the_objective(dim_model):
    m, dim = dim_model
    dim.set_span_cost_coefficient_for_all_vehicles(10)
    m.solve(cheapest_arc())
    # one vehicle visits 3 nodes: span 4, plus the distance 6
    assert m.objective_value() == 46


def test_var_comparisons_build_solver_constraints(dim_model):
    m, dim = dim_model
    v, w = dim.cumul_var(1), dim.cumul_var(2)
    for c in (v == 3, v != w, v <= w.IntVar, 5 <= v, v > 1, v < w):
        assert isinstance(c, pywrapcp.Constraint)
    assert str(5 <= v) == str(v >= 5)
    assert v._other(w) is w.IntVar and v._other(3) == 3
    assert v.__hash__() == id(v.IntVar) and hash(VrpVar(v.IntVar)) == hash(v) and {v: 1}[v] == 1
    assert bool(v)
    with pytest.raises(TypeError):
        v + 1


@pytest.mark.parametrize("call, message", [
    ("dim.cumul_var(7)", "IndexError 路由索引7不存在"),
    ("dim.cumul_var(-1)", "IndexError 路由索引-1不存在"),
    ("dim.slack_var(5)", "IndexError 路由索引5不存在"),
    ("dim.transit_var(5)", "IndexError 路由索引5不存在"),
    ("dim.fixed_transit_var(-1)", "IndexError 路由索引-1不存在"),
    ("dim.set_cumul_var_soft_upper_bound(7, 1, 1)", "IndexError 路由索引7不存在"),
    ("dim.set_cumul_var_soft_lower_bound(-1, 1, 1)", "IndexError 路由索引-1不存在"),
    ("dim.set_span_cost_coefficient_for_vehicle(1, 2)", "IndexError 车辆2不存在"),
    ("dim.set_span_upper_bound_for_vehicle(1, 2)", "IndexError 车辆2不存在"),
    ("dim.set_slack_cost_coefficient_for_vehicle(1, -1)", "IndexError 车辆-1不存在"),
    ("dim.set_soft_span_upper_bound_for_vehicle(1, 1, 2)", "IndexError 车辆2不存在"),
    ("dim.set_break_distance_duration_of_vehicle(1, 1, 2)", "IndexError 车辆2不存在"),
    ("dim.set_break_intervals_of_vehicle([], 2)", "IndexError 车辆2不存在"),
    ("dim.set_global_span_cost_coefficient(-1)", "ValueError 系数-1不能为负"),
    ("dim.set_span_cost_coefficient_for_all_vehicles(-1)", "ValueError 系数-1不能为负"),
    ("dim.set_span_cost_coefficient_for_vehicle(-1, 0)", "ValueError 系数-1不能为负"),
    ("dim.set_slack_cost_coefficient_for_all_vehicles(-1)", "ValueError 系数-1不能为负"),
    ("dim.set_slack_cost_coefficient_for_vehicle(-2, 0)", "ValueError 系数-2不能为负"),
    ("dim.set_span_upper_bound_for_vehicle(-1, 0)", "ValueError 跨度上界-1不能为负"),
    ("dim.set_break_intervals_of_vehicle([], 0, [])", "ValueError node_visit_transits 的长度0应为5"),
    ("dim.set_cumul_var_soft_upper_bound(1, 0, -1)", "ValueError 系数-1不能为负"),
    ("dim.set_cumul_var_soft_lower_bound(1, 5, -2)", "ValueError 系数-2不能为负"),
    ("dim.set_soft_span_upper_bound_for_vehicle(1, -5, 0)", "ValueError 系数-5不能为负"),
    ("dim.set_soft_span_upper_bound_for_vehicle(1, -5, 0, True)", "ValueError 系数-5不能为负"),
    ("dim.set_soft_span_upper_bound_for_vehicle(-1, 5, 0)", "ValueError 跨度上界-1不能为负"),
])
def test_dimension_wrapper_checks_before_ortools(call, message):
    out = isolated(f"""
        m = Vrp(4, [VehicleCircuit(), VehicleCircuit()], depot=0)
        r = m._Vrp__routing
        r.AddDimension(r.RegisterTransitCallback(lambda i, j: 1), 5, 100, True, "d")
        dim = VrpRoutingDimension(r.GetDimensionOrDie("d"))
        try:
            {call}
            m.set_distance(lambda a, b: 1)
            m.solve()
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert out == message


def test_breaks_default_to_zero_visit_transits(dim_model):
    m, dim = dim_model
    solver = m._Vrp__routing.solver()
    brk = solver.FixedDurationIntervalVar(0, 10, 2, False, "b")
    dim.set_break_intervals_of_vehicle([brk], 0)
    assert m.solve() is not None


# ---- signatures -------------------------------------------------------------------------------------


@pytest.mark.parametrize("method, text", [
    ("__init__", "(self, num_nodes: list[int] | int | list[quor.vrp.solver.VrpNode], "
                 "circuit: list[quor.vrp.solver.VehicleCircuit], depot: int | None = None)"),
    ("set_distance", None),
    ("solve", "(self, search_parameters: quor.vrp.params.VrpRoutingSearchParameters | None = None)"),
    ("_distance_callback", None),
])
def test_signatures(method, text):
    sig = inspect.signature(getattr(Vrp, method))
    if text:
        assert str(sig) == text
    if method in ("set_distance", "_distance_callback"):
        assert sig.parameters["distance_matrix"].annotation == solver.C
    assert Vrp.num_vehicles.__doc__ == "获取车辆数量" and Vrp.num_nodes.__doc__ == "获取节点数量"


# ---- copies and pickles ---------------------------------------------------------------

@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy] + [lambda o, p=p: pickle.dumps(o, p)
                                                                   for p in range(pickle.HIGHEST_PROTOCOL + 1)])
def test_a_routing_model_is_neither_copied_nor_pickled(copier):
    m = line_model(4)
    m.set_distance(line)
    with pytest.raises(TypeError, match="^cannot (copy|pickle) 'Vrp' object$"):
        copier(m)
    assert m.solve() == [[0, 1, 2, 3, 0]] and m.objective_value() == 6


# ---- exit while daemon threads search ----------------------------------------------------

EXIT_WHILE_DAEMONS_ROUTE = """
import threading
from quor.vrp import Vrp, VehicleCircuit
searched = threading.Semaphore(0)

def route_forever():
    try:
        while True:
            m = Vrp(6, [VehicleCircuit() for _ in range(2)], depot=0)
            m.set_distance({(a, b): abs(a - b) for a in range(6) for b in range(6)})
            routes = m.solve()
            if m.objective_value() != 10:
                print("|wrong answer", routes, flush=True)
            searched.release()
    except Exception as e:
        print("|error", repr(e), flush=True)

for _ in range(8):
    threading.Thread(target=route_forever, daemon=True).start()
for _ in range(8):
    searched.acquire()
print("|exiting", flush=True)
"""


def test_the_interpreter_exits_cleanly_while_daemon_threads_search():
    # the interpreter aborted at exit ("FATAL: exception not rethrown") or crashed
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", EXIT_WHILE_DAEMONS_ROUTE], capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.count("|") == 1 and "|exiting" in proc.stdout, proc.stdout[-2000:]
