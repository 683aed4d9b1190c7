"""quor.knapsack: the knapsack facade over OR-tools' knapsack solver."""
import copy
import inspect
import itertools
import pickle
import random
import subprocess
import sys
import textwrap
import types

import numpy as np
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


@pytest.mark.parametrize("limit, message", [
    (-1, "set_time_limit: 时间限制-1不能为负"),
    (-0.5, "set_time_limit: 时间限制-0.5不能为负"),
    (np.int64(-3), "set_time_limit: 时间限制np.int64(-3)不能为负"),
    (float("nan"), "set_time_limit: 时间限制nan不是数字"),
    (np.float64("nan"), "set_time_limit: 时间限制np.float64(nan)不是数字"),
])
def test_a_negative_or_nan_time_limit_is_refused_and_the_solve_stays_exact(limit, message):
    n = 10
    profits = [(7 * i * i + 3 * i) % 97 + 10 for i in range(n)]
    weights = [[(13 * i * j + 5 * i + 11 * j) % 89 + 5 for i in range(n)] for j in range(2)]
    capacities = [sum(row) // 2 for row in weights]
    best = best_by_enumeration(profits, weights, capacities)
    # OR-tools takes the limit and stops at its first answer
    raw = or_knapsack.KnapsackSolver(or_knapsack.SolverType(5), "")
    raw.init(profits, weights, capacities)
    raw.set_time_limit(limit)
    assert raw.solve() < best and not raw.is_solution_optimal()
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs(profits, weights, capacities)
    with pytest.raises(ValueError) as info:
        k.set_time_limit(limit)
    assert info.value.args == (message,)
    assert k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == best
    # a limit set before is kept
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs(profits, weights, capacities)
    k.set_time_limit(0)
    with pytest.raises(ValueError):
        k.set_time_limit(limit)
    assert k.optimize() is KnapsackState.FEASIBLE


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

# numpy numbers are numbers; one that only converts to an int (numpy floats, OR-tools'
# bindings truncate them) must be whole.
@pytest.mark.parametrize("kind", [np.int8, np.int64, np.uint32, np.float32, np.longdouble])
def test_numpy_numbers_in_the_data_and_item_ids(kind):
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs([kind(10), kind(20), kind(30)], [[kind(1), kind(1), kind(1)]], [kind(2)])
    assert k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == 50
    assert k.get_chosed_item_ids() == [1, 2] and k.best_solution_contians(kind(2))


@pytest.mark.parametrize("value", [np.float32(20.5), np.longdouble(1.5)], ids=lambda v: type(v).__name__)
def test_numpy_floats_with_a_fraction_are_refused(value):
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    with pytest.raises(TypeError, match="^需要整数, 不能是 "):
        k.set_constrs([10, value, 30], [[1, 1, 1]], [2])
    k.set_constrs([10, 20, 30], [[1, 1, 1]], [2])
    k.optimize()
    with pytest.raises(TypeError, match="^需要整数, 不能是 "):
        k.best_solution_contians(value)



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
    # The data is stored; the earlier answer is no answer to it, nor is a solve of the earlier problem.
    assert k._profits is profits
    assert k.get_chosed_item_ids() == [] and k.best_solution_contians(0) is False
    with pytest.raises(RuntimeError, match="^请先调用 set_constrs$"):
        k.optimize()
    assert k.optimal_profit() == 7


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


# ---- data OR-tools cannot take ---------------------------------------------------------------

SINGLE_DIMENSION = [SolverType.SingleBruteForce, SolverType.Multi64Times, SolverType.SingleDynamicProgramming,
                    SolverType.SingleDivideAndConquer]


def run_isolated(code):
    """Runs code in a new interpreter: OR-tools stopped the process on some of these cases."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.splitlines()


REFUSED = [
    ([-1], [[1]], [1], "ValueError", "profits[0] 不能为负数: -1"),
    ([1, 2], [[-1, 3]], [5], "ValueError", "weights[0][0] 不能为负数: -1"),
    ([1], [[1]], [-1], "ValueError", "capacities[0] 不能为负数: -1"),
    ([1, 1, 1], [[1, 1, 1]], [-1], "ValueError", "capacities[0] 不能为负数: -1"),
    ([2**62] * 3, [[1, 1, 1]], [2], "OverflowError", "profits 的总和超出 64 位整数的范围"),
    ([1, 1], [[2**62, 2**62]], [2**62], "OverflowError", "weights[0] 的总和超出 64 位整数的范围"),
]
REFUSED_MULTI = [
    ([1, 2], [[1, 2], [3, -4]], [5, 5], "ValueError", "weights[1][1] 不能为负数: -4"),
    ([1, 2], [[1, 2], [3, 4]], [5, -5], "ValueError", "capacities[1] 不能为负数: -5"),
    ([1, 1], [[1, 1], [2**63 - 1, 1]], [5, 5], "OverflowError", "weights[1] 的总和超出 64 位整数的范围"),
]


@pytest.mark.parametrize("solver_type", list(SolverType))
def test_negative_or_overflowing_data_is_refused_before_or_tools_sees_it(solver_type):
    cases = REFUSED + (REFUSED_MULTI if solver_type in MULTI_DIMENSION else [])
    code = f"""
        from quor.knapsack import SimpleKnapsack, SolverType
        for profits, weights, capacities, _, _ in {cases!r}:
            k = SimpleKnapsack(SolverType.{solver_type.name})
            try:
                k.set_constrs(profits, weights, capacities)
            except Exception as e:
                print(type(e).__name__, e.args)
            else:
                print("accepted", k.optimize(), k.optimal_profit(), k.get_chosed_item_ids())
            try:
                k.optimize()
            except RuntimeError as e:
                print(e.args, k.get_chosed_item_ids(), k.best_solution_contians(0))
    """
    lines = run_isolated(code)
    expected = []
    for *_, error, message in cases:
        expected += [f"{error} {(message,)!r}", "('请先调用 set_constrs',) [] False"]
    assert lines == expected


def test_data_at_the_edge_of_64_bits_is_solved():
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    k.set_constrs([2**62, 2**62 - 1], [[1, 2**63 - 2]], [2**63 - 1])
    assert k.optimize() is KnapsackState.OPTIMAL
    assert (k.optimal_profit(), k.get_chosed_item_ids()) == (2**63 - 1, [0, 1])


# OR-tools' dynamic programming answered 11 here while its ids [2, 3, 4] are worth 27.
ZERO_WEIGHT = [
    (SolverType.SingleDynamicProgramming, [6, 8, 3, 8, 16, 6], [[9, 6, 0, 3, 0, 6]], [4], 27, [2, 3, 4]),
    # CP-SAT's total is one below the value of its own ids on these
    (SolverType.MultiSAT, [0, 13, 2, 19, 6, 3, 3], [[0, 0, 13, 3, 0, 0, 5], [1, 3, 2, 13, 2, 1, 3]], [16, 15], 25,
     [3, 4]),
    # weightless items with no profit are not taken
    (SolverType.MultiBranchBound, [0, 5, 0], [[0, 1, 0], [0, 1, 0]], [0, 0], 0, []),
    (SolverType.SingleBruteForce, [4, 0, 5], [], [], 9, [0, 2]),
]


@pytest.mark.parametrize("solver_type, profits, weights, capacities, best, ids", ZERO_WEIGHT)
def test_weightless_items_and_the_profit_of_the_chosen_ids(solver_type, profits, weights, capacities, best, ids):
    assert best_by_enumeration(profits, weights, capacities) == best
    k = SimpleKnapsack(solver_type)
    k.set_constrs(profits, weights, capacities)
    assert k.optimize() is KnapsackState.OPTIMAL
    assert (k.optimal_profit(), k.get_chosed_item_ids()) == (best, ids)
    assert [k.best_solution_contians(i) for i in range(len(profits))] == [i in ids for i in range(len(profits))]


def test_64_item_solver_on_weightless_items_and_no_capacity():
    # OR-tools stopped the process on this valid problem.
    lines = run_isolated("""
        from quor.knapsack import SimpleKnapsack, SolverType
        k = SimpleKnapsack(SolverType.Multi64Times)
        k.set_constrs([1, 1, 0, 10, 18, 2, 11, 19, 12, 6], [[5, 13, 3, 0, 3, 0, 13, 1, 8, 0]], [0])
        print(k.optimize().name, k.optimal_profit(), k.get_chosed_item_ids())
    """)
    assert lines == ["OPTIMAL 18 [3, 5, 9]"]


def random_instances(count, seed, multi):
    r = random.Random(seed)
    for _ in range(count):
        n = r.randint(0, 12)
        d = r.randint(1, 3) if multi else 1
        profits = [r.choice([0, r.randint(0, 30)]) for _ in range(n)]
        weights = [[r.choice([0, 0, r.randint(1, 20)]) for _ in range(n)] for _ in range(d)]
        capacities = [r.randint(0, 40) for _ in range(d)]
        yield profits, weights, capacities


@pytest.mark.parametrize("solver_type", list(SolverType))
def test_answers_match_brute_force_on_random_instances(solver_type):
    multi = solver_type in MULTI_DIMENSION
    for profits, weights, capacities in random_instances(40, 23 + solver_type.value, multi):
        k = SimpleKnapsack(solver_type)
        k.set_constrs(profits, weights, capacities)
        assert k.optimize() is KnapsackState.OPTIMAL
        ids = k.get_chosed_item_ids()
        best = best_by_enumeration(profits, weights, capacities)
        case = (profits, weights, capacities, ids)
        assert k.optimal_profit() == sum(profits[i] for i in ids) == best, case
        assert fits(ids, weights, capacities), case


# ---- reads between a new problem and its solve ----------------------------------------------


@pytest.mark.parametrize("profits, weights, capacities", [
    ([5, 6, 7, 8, 9], [[1, 1, 1, 1, 1]], [5]),  # more items: OR-tools' read failed inside the C++ library
    ([1, 2, 3], [[1, 1, 1]], [0]),  # as many: most solvers gave the earlier problem's ids
    ([4], [[0]], [0]),
])
@pytest.mark.parametrize("solver_type", list(SolverType))
def test_reads_after_a_new_problem_answer_as_on_a_new_object_until_it_is_solved(solver_type, profits, weights,
                                                                                 capacities):
    k = SimpleKnapsack(solver_type)
    k.set_constrs([10, 20, 30], [[1, 1, 1]], [2])
    k.optimize()
    k.set_constrs(profits, weights, capacities)
    assert k.get_chosed_item_ids() == []
    assert not any(k.best_solution_contians(i) for i in range(len(profits)))
    with pytest.raises(IndexError, match=f"^物品{len(profits)}不存在$"):
        k.best_solution_contians(len(profits))
    assert k.optimal_profit() == 50
    k.optimize()
    assert k.optimal_profit() == best_by_enumeration(profits, weights, capacities)


COPIERS = [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")] + [
    pytest.param(lambda o, p=p: pickle.dumps(o, p), id=f"pickle{p}") for p in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("solver_type", list(SolverType))
def test_a_knapsack_is_neither_copied_nor_pickled(solver_type, copier):
    # a copy shared OR-tools' solver: a problem set through it moved the original's optimum from 7 to 50,
    # and what pickle protocols 0 and 1 wrote stopped the process when loaded
    k = SimpleKnapsack(solver_type)
    k.set_constrs([5, 7], [[1, 1]], [1])
    with pytest.raises(TypeError, match="^cannot (copy|pickle) 'SimpleKnapsack' object$"):
        copier(k)
    assert k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == 7


class Shrinking(list):
    """A list whose len() claims one item more than it holds."""

    def __len__(self):
        return super().__len__() + 1


def test_shapes_are_checked_on_the_data_handed_over():
    # OR-tools stopped the process when len() and the contents disagreed.
    lines = run_isolated(f"""
        from quor.knapsack import SimpleKnapsack, SolverType

        {textwrap.indent(inspect.getsource(Shrinking), " " * 8).strip()}

        for profits, weights in [(Shrinking([1, 2]), [[1, 1, 1]]), ([1, 2, 3], [Shrinking([1, 1])]),
                                 (Shrinking([1, 2]), [Shrinking([1, 1])])]:
            k = SimpleKnapsack(SolverType.MultiBranchBound)
            try:
                k.set_constrs(profits, weights, [1])
            except ValueError as e:
                print(e)
            else:
                print(k.optimize().name, k.optimal_profit(), k.get_chosed_item_ids())
    """)
    assert lines == ["weights[0] 的长度(3)与 profits 的长度(2)不一致", "weights[0] 的长度(2)与 profits 的长度(3)不一致",
                     "OPTIMAL 2 [1]"]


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
    copy_hooks = ["__copy__", "__deepcopy__", "__reduce_ex__"]
    assert [n for n, v in vars(SimpleKnapsack).items() if callable(v)] == copy_hooks + [row[0] for row in METHODS]
    assert not hasattr(SimpleKnapsack, "best_solution_contains")
    assert SimpleKnapsack.__bases__ == (object,)
    assert SimpleKnapsack.__doc__ == (
        "\n    简单背包问题,单个背包。\n    输入: 物品价值列表, 物品重量列表(可以多维), 背包容量\n    输出: 最大收益\n"
        "    物品之间的关系无法考虑\n    "
    )


# ---- a choice beyond a capacity ---------------------------------------------------------------

TOLERANCE_CASES = [
    ([10, 10, 5], [[10**9, 10**9, 1]], [2 * 10**9]),
    ([10, 10, 10, 5, 5], [[10**9, 10**9, 10**9, 1, 1]], [3 * 10**9 + 1]),
    ([10, 10, 5], [[10**9, 10**9, 1], [1, 1, 1]], [2 * 10**9, 3]),
]


@pytest.mark.parametrize("case", TOLERANCE_CASES)
def test_a_mip_choice_beyond_capacity_is_never_answered(case):
    profits, weights, capacities = case
    # SCIP's tolerance lets one item too many in
    raw = or_knapsack.KnapsackSolver(or_knapsack.SolverType(6), "k")
    raw.init(profits, weights, capacities)
    raw.solve()
    assert not fits([i for i in range(len(profits)) if raw.best_solution_contains(i)], weights, capacities)
    best = best_by_enumeration(profits, weights, capacities)
    for solver_type in (SolverType.MultiScipMip, SolverType.MultiBranchBound, SolverType.MultiSAT):
        k = SimpleKnapsack(solver_type, "k")
        k.set_constrs(profits, weights, capacities)
        assert k.optimize() is KnapsackState.OPTIMAL
        assert k.optimal_profit() == best and fits(k.get_chosed_item_ids(), weights, capacities)
