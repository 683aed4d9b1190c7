"""quor.knapsack: the knapsack facade over OR-tools' knapsack solver."""
import inspect
import itertools
import subprocess
import sys
import textwrap
import types

import pytest
from ortools.algorithms.python import knapsack_solver as or_knapsack

import quor.knapsack
from quor.knapsack import KnapsackState, SimpleKnapsack, SolverType
from quor.knapsack import knapsack as module

P = inspect.Parameter

SOLVER_TYPES = [
    ("MultiBranchBound", 5),
    ("SingleBruteForce", 0),
    ("Multi64Times", 1),
    ("SingleDynamicProgramming", 2),
    ("MultiCbcMip", 3),
    ("MultiScipMip", 6),
    ("MultiSAT", 10),
    ("SingleDivideAndConquer", 9),
]
MULTI_DIMENSION = [SolverType.MultiBranchBound, SolverType.MultiCbcMip, SolverType.MultiScipMip, SolverType.MultiSAT]


def best_by_enumeration(profits, weights, capacities):
    best = 0
    for chosen in itertools.product((0, 1), repeat=len(profits)):
        if all(sum(w * c for w, c in zip(row, chosen)) <= cap for row, cap in zip(weights, capacities)):
            best = max(best, sum(p * c for p, c in zip(profits, chosen)))
    return best


def fits(ids, weights, capacities):
    return all(sum(row[i] for i in ids) <= cap for row, cap in zip(weights, capacities))


# ---- loading ------------------------------------------------------------------------


def test_knapsack_loads_on_its_own_import_only():
    code = """
        import sys, quor
        print(any(m.startswith(('quor.knapsack', 'ortools')) for m in sys.modules))
        import quor.knapsack
        print(sorted(m for m in sys.modules if m.startswith(('quor.flow', 'quor.knapsack'))))
        print('ortools.algorithms.python.knapsack_solver' in sys.modules, 'ortools.graph.python.max_flow' in sys.modules)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["False", "['quor.knapsack', 'quor.knapsack.knapsack']", "True False"]


def test_package_and_module_bind_their_names():
    assert [n for n in vars(quor.knapsack) if not n.startswith("__")] == [
        "knapsack", "KnapsackState", "SimpleKnapsack", "SolverType"]
    assert quor.knapsack.SimpleKnapsack is module.SimpleKnapsack
    assert quor.knapsack.__doc__ is None and not hasattr(quor.knapsack, "__all__")
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "Enum", "knapsack_solver", "SolverType", "KnapsackState", "SimpleKnapsack"]
    assert module.knapsack_solver is or_knapsack
    assert module.__doc__ is None and not hasattr(module, "__all__")


# ---- enumerations --------------------------------------------------------------------


def test_enumerations_in_declaration_order():
    assert [(m.name, m.value) for m in SolverType] == SOLVER_TYPES
    assert [(m.name, m.value) for m in KnapsackState] == [("OPTIMAL", 1), ("FEASIBLE", 2)]
    assert SolverType(10) is SolverType.MultiSAT
    for code in (4, 7, 8):
        with pytest.raises(ValueError):
            SolverType(code)
    assert KnapsackState.OPTIMAL != 1


# ---- construction ----------------------------------------------------------------------


@pytest.mark.parametrize("args, code, name", [((SolverType.MultiSAT,), 10, ""),
                                              ((SolverType.SingleBruteForce, "背包"), 0, "背包")])
def test_constructor_hands_the_code_and_name_to_or_tools(monkeypatch, args, code, name):
    calls = []
    stand_in = types.SimpleNamespace(
        SolverType=lambda value: calls.append(("type", value)) or ("solver type", value),
        KnapsackSolver=lambda solver_type, solver_name: calls.append((solver_type, solver_name)) or "solver",
    )
    monkeypatch.setattr(module, "knapsack_solver", stand_in)
    k = SimpleKnapsack(*args)
    assert calls == [("type", code), (("solver type", code), name)]
    assert vars(k)["_SimpleKnapsack__solver"] == "solver"
    assert k._profits == k._weights == k._capacities == []
    assert k._profits is not k._weights
    assert vars(k)["_SimpleKnapsack__optimal_profit"] is None


def test_constructor_takes_sover_id_by_keyword_and_any_object_with_a_value():
    k = SimpleKnapsack(sover_id=types.SimpleNamespace(value=5), name="n")
    k.set_constrs([3, 4], [[2, 2]], [2])
    assert k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == 4


@pytest.mark.parametrize(
    "sover_id, error",
    [(object(), AttributeError), (types.SimpleNamespace(value=4), ValueError),
     (types.SimpleNamespace(value=7), ValueError)],
)
def test_constructor_refuses_what_is_no_solver_type(monkeypatch, sover_id, error):
    made = []
    monkeypatch.setattr(module, "knapsack_solver", types.SimpleNamespace(
        SolverType=lambda v: made.append(v), KnapsackSolver=lambda *a: made.append(a)))
    with pytest.raises(error):
        SimpleKnapsack(sover_id)
    assert made == []


# ---- solving ----------------------------------------------------------------------------


@pytest.mark.parametrize("solver_type", list(SolverType))
def test_every_solver_type_solves_the_small_knapsack(solver_type):
    k = SimpleKnapsack(solver_type, "k")
    assert k.set_constrs([10, 20, 30], [[1, 1, 1]], [2]) is None
    assert k.optimize() is KnapsackState.OPTIMAL
    assert k.optimal_profit() == 50
    assert k.get_chosed_item_ids() == [1, 2]
    assert k.best_solution_contians(0) is False and k.best_solution_contians(2) is True


# A multi-dimensional instance: 8 items, weights in two dimensions.
PROFITS = [36, 43, 90, 45, 30, 56, 67, 95]
WEIGHTS = [[7, 0, 30, 22, 80, 94, 11, 81], [3, 27, 21, 50, 4, 33, 38, 10]]
CAPACITIES = [150, 90]


@pytest.mark.parametrize("solver_type", MULTI_DIMENSION)
def test_multi_dimensional_knapsack_matches_enumeration(solver_type):
    best = best_by_enumeration(PROFITS, WEIGHTS, CAPACITIES)
    k = SimpleKnapsack(solver_type)
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    assert k.optimize() is KnapsackState.OPTIMAL
    assert k.optimal_profit() == best == 288
    ids = k.get_chosed_item_ids()
    assert sum(PROFITS[i] for i in ids) == best and fits(ids, WEIGHTS, CAPACITIES)
    assert [k.best_solution_contians(i) for i in range(8)] == [i in ids for i in range(8)]


def test_a_solve_cut_short_is_feasible_and_its_profit_is_stored():
    n = 10
    profits = [(7 * i * i + 3 * i) % 97 + 10 for i in range(n)]
    weights = [[(13 * i * j + 5 * i + 11 * j) % 89 + 5 for i in range(n)] for j in range(2)]
    capacities = [sum(row) // 2 for row in weights]
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs(profits, weights, capacities)
    assert k.set_time_limit(0) is None
    assert k.optimize() is KnapsackState.FEASIBLE
    ids = k.get_chosed_item_ids()
    assert k.optimal_profit() == sum(profits[i] for i in ids)
    assert fits(ids, weights, capacities)
    assert k.optimal_profit() < best_by_enumeration(profits, weights, capacities)


def test_optimal_profit_before_a_solve_raises_an_empty_assertion():
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    with pytest.raises(AssertionError) as info:
        k.optimal_profit()
    assert info.value.args == ("",)


def test_a_stored_profit_of_zero_is_returned():
    k = SimpleKnapsack(SolverType.SingleDynamicProgramming)
    k.set_constrs([5, 6], [[3, 4]], [2])
    assert k.optimize() is KnapsackState.OPTIMAL
    assert k.optimal_profit() == 0 and k.get_chosed_item_ids() == []


def test_a_solve_that_raises_keeps_the_stored_profit():
    # OR-tools' branch and bound raises when solving before it has a problem.
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    with pytest.raises(IndexError):
        k.optimize()
    with pytest.raises(AssertionError):
        k.optimal_profit()


def test_the_stored_profit_survives_a_new_problem_until_the_next_solve():
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs([10, 20, 30], [[1, 1, 1]], [2])
    k.optimize()
    k.set_constrs([1, 2], [[1, 1]], [5])
    assert k.optimal_profit() == 50
    k.optimize()
    assert k.optimal_profit() == 3 and k.get_chosed_item_ids() == [0, 1]


def test_set_constrs_keeps_the_callers_lists():
    profits, weights, capacities = [10, 20, 30], [[1, 1, 1]], [2]
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs(profits, weights, capacities)
    assert k._profits is profits and k._weights is weights and k._capacities is capacities


def test_errors_of_init_pass_through_after_the_data_is_stored():
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    profits = [1.5, 2]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.set_constrs(profits, [[1, 1]], [1])
    assert k._profits is profits
    assert k.get_chosed_item_ids() == []


# ---- item ids and problem shapes ------------------------------------------------------------


def test_new_object_has_no_items():
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    assert k.get_chosed_item_ids() == []
    with pytest.raises(IndexError) as info:
        k.best_solution_contians(0)
    assert info.value.args == ("物品0不存在",)


def test_items_added_to_the_list_later_are_not_asked_about():
    profits = [10, 20, 30]
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs(profits, [[1, 1, 1]], [2])
    k.optimize()
    profits.extend([40, 50])
    assert k.get_chosed_item_ids() == [1, 2]
    with pytest.raises(IndexError, match="^物品3不存在$"):
        k.best_solution_contians(3)


@pytest.mark.parametrize("item, message", [(3, "物品3不存在"), (-1, "物品-1不存在"), (2**64, f"物品{2**64}不存在")])
def test_out_of_range_item_ids_raise_index_error(item, message):
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs([10, 20, 30], [[1, 1, 1]], [2])
    k.optimize()
    with pytest.raises(IndexError) as info:
        k.best_solution_contians(item)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "solver_type, profits, weights, capacities, message",
    [
        (SolverType.MultiBranchBound, [1, 2], [[1, 1], [1, 1]], [1], "weights 的维数(2)与 capacities 的长度(1)不一致"),
        (SolverType.MultiSAT, [1, 2], [[1, 1]], [1, 1], "weights 的维数(1)与 capacities 的长度(2)不一致"),
        (SolverType.MultiBranchBound, [1, 2], [[1, 1], [1]], [3, 3], "weights[1] 的长度(1)与 profits 的长度(2)不一致"),
        (SolverType.MultiCbcMip, [1, 2], [[1, 1, 1]], [3], "weights[0] 的长度(3)与 profits 的长度(2)不一致"),
        (SolverType.SingleBruteForce, [1, 2], [[1, 1], [1, 1]], [1, 1],
         "SingleBruteForce 只能求解一维背包问题, weights 有2维"),
        (SolverType.Multi64Times, [1, 2], [[1, 1], [1, 1]], [1, 1], "Multi64Times 只能求解一维背包问题, weights 有2维"),
        (SolverType.SingleDynamicProgramming, [1], [[1], [1]], [1, 1],
         "SingleDynamicProgramming 只能求解一维背包问题, weights 有2维"),
        (SolverType.SingleDivideAndConquer, [1], [[1], [1], [1]], [1, 1, 1],
         "SingleDivideAndConquer 只能求解一维背包问题, weights 有3维"),
        (SolverType.SingleBruteForce, [1] * 31, [[1] * 31], [3], "SingleBruteForce 最多求解30个物品, profits 有31个"),
        (SolverType.Multi64Times, [1] * 65, [[1] * 65], [3], "Multi64Times 最多求解64个物品, profits 有65个"),
    ],
)
def test_problems_or_tools_would_stop_on_are_refused(solver_type, profits, weights, capacities, message):
    k = SimpleKnapsack(solver_type)
    k.set_constrs([7], [[1]], [1])
    k.optimize()
    with pytest.raises(ValueError) as info:
        k.set_constrs(profits, weights, capacities)
    assert info.value.args == (message,)
    # The data is stored; the solver keeps the problem it had.
    assert k._profits is profits
    assert k.get_chosed_item_ids() == [0]


def test_item_limits_of_the_small_solvers_are_inclusive():
    k = SimpleKnapsack(SolverType.Multi64Times)
    k.set_constrs(list(range(1, 65)), [[1] * 64], [2])
    assert k.optimize() is KnapsackState.OPTIMAL and k.get_chosed_item_ids() == [62, 63]


def test_problem_without_dimensions_takes_every_item():
    k = SimpleKnapsack(SolverType.SingleDynamicProgramming)
    k.set_constrs([4, 5], [], [])
    k.optimize()
    assert (k.optimal_profit(), k.get_chosed_item_ids()) == (9, [0, 1])


def test_64_item_solver_needs_a_problem_before_solving():
    k = SimpleKnapsack(SolverType.Multi64Times)
    with pytest.raises(RuntimeError, match="^请先调用 set_constrs$"):
        k.optimize()
    k.set_constrs([], [[]], [1])
    assert k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == 0


# ---- signatures and docstrings ---------------------------------------------------------------

E = inspect.Signature.empty
METHODS = [
    ("__init__", [("sover_id", SolverType, E), ("name", str, "")], None, None),
    ("set_constrs", [("profits", list[int], E), ("weights", list[list[int]], E), ("capacities", list[int], E)], E,
     None),
    ("set_time_limit", [("time_limit_seconds", int, E)], E, None),
    ("optimize", [], KnapsackState, None),
    ("optimal_profit", [], E, "返回最大收益"),
    ("get_chosed_item_ids", [], list[int], "返回选择的物品id"),
    ("best_solution_contians", [("id", int, E)], bool, "判断id是否在最优解中"),
]


@pytest.mark.parametrize("name, params, ret, docstring", METHODS)
def test_method_signature_and_docstring(name, params, ret, docstring):
    method = vars(SimpleKnapsack)[name]
    expected = inspect.Signature(
        [P("self", P.POSITIONAL_OR_KEYWORD)]
        + [P(n, P.POSITIONAL_OR_KEYWORD, annotation=a, default=d) for n, a, d in params],
        return_annotation=ret,
    )
    assert inspect.signature(method) == expected
    assert method.__doc__ == docstring


def test_class_defines_exactly_these_methods_and_its_docstring():
    assert [n for n, v in vars(SimpleKnapsack).items() if callable(v)] == [row[0] for row in METHODS]
    assert not hasattr(SimpleKnapsack, "best_solution_contains")
    assert SimpleKnapsack.__bases__ == (object,)
    assert SimpleKnapsack.__doc__ == (
        "\n    简单背包问题,单个背包。\n    输入: 物品价值列表, 物品重量列表(可以多维), 背包容量\n    输出: 最大收益\n"
        "    物品之间的关系无法考虑\n    "
    )
