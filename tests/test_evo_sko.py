"""quor.evo.sko_model: SkoModel on scikit-opt."""
import inspect
import math
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest

from quor.evo import AlgoType, Model, ObjType, OptimizationStatus, Problem, Vtype
from quor.evo import sko_model as module
from quor.evo.sko_model import SkoModel

# scikit-opt's algorithm modules fix multiprocessing's start method when imported:
# import them before anything in this process starts worker processes.
import sko.DE  # noqa: E402
import sko.GA  # noqa: E402
import sko.PSO  # noqa: E402
import sko.SA  # noqa: E402


class Rastrigin(Problem):
    def __init__(self, n=3, **kw):
        super().__init__(n, kw.pop("lb", -5.12), kw.pop("ub", 5.12), **kw)

    def evaluate(self, x):
        return rastrigin(x)


def rastrigin(x):
    return float(10 * len(x) + np.sum(x ** 2 - 10 * np.cos(2 * np.pi * x)))


class Away(Problem):
    """min (x - 10)^2 on a box below 10."""

    def evaluate(self, x):
        return float(np.sum((x - 10) ** 2))


# ---- declaration ------------------------------------------------------------------------------


def test_declaration():
    assert module.__all__ == ["SkoModel"]
    assert list(module._SKO_CLASSES.items()) == [
        (AlgoType.GA, ("sko.GA", "GA")), (AlgoType.DE, ("sko.DE", "DE")), (AlgoType.PSO, ("sko.PSO", "PSO")),
        (AlgoType.SA, ("sko.SA", "SA"))]
    assert module._SA is AlgoType.SA and module._PSO is AlgoType.PSO
    assert SkoModel.__bases__ == (module.IEvoModel,)
    methods = [n for n in vars(SkoModel) if n in ("__init__",) or (n.startswith("_") and not n.startswith("__")
                                                                   and n != "_abc_impl") or n == "optimize"]
    assert methods == ["__init__", "_check_capability", "optimize", "_build_and_run", "_extract_history"]
    lines = SkoModel.__doc__.split("\n")
    assert len(lines) == 14 and lines[0] == "scikit-opt 后端。" and lines[13] == "    "
    assert [i + 1 for i, line in enumerate(lines) if line == ""] == [2, 4, 9, 11]
    assert lines[2] == "    能力边界（命中即 ``NotImplementedError``，提示改用 GEATPY/PYGMO）："
    assert lines[11] == "    注意：sko 的 ``GA``/``DE`` 要求 ``size_pop`` 为偶数（源码 ``assert size_pop % 2 == 0``），"
    assert str(inspect.signature(SkoModel.__init__)) == (
        "(self, algorithm: 'AlgoType', pop_size: 'int', max_iter: 'int', seed: 'int | None', **kwargs: 'Any') -> 'None'")


def test_loads_without_scikit_opt():
    code = """
        import sys
        sys.modules['sko'] = None
        import quor.evo.sko_model as m
        from quor.evo import Model
        print(m.SkoModel.__name__, 'sko' in sys.modules and sys.modules['sko'] is not None)
        try:
            Model('SKO')
        except ImportError as e:
            print(e)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["SkoModel False", "未找到 scikit-opt 库，请安装：pip install scikit-opt"]


@pytest.mark.parametrize("algorithm", [AlgoType.NSGA2, AlgoType.CMAES])
def test_refused_algorithms(algorithm):
    with pytest.raises(NotImplementedError) as info:
        SkoModel(algorithm, 50, 200, None)
    assert str(info.value) == f"sko 后端不支持算法 {algorithm.name}，可选：GA/DE/PSO/SA"
    with pytest.raises(NotImplementedError, match=f"sko 后端不支持算法 {algorithm.name}"):
        Model("sko", algorithm.name.lower())


def test_constructor():
    m = SkoModel(AlgoType.GA, 50.9, "20", 3, prob_mut=0.05)
    assert (m.algorithm, m.pop_size, m.max_iter, m.seed, m.kwargs) == (AlgoType.GA, 50, 20, 3, {"prob_mut": 0.05})
    assert not hasattr(m, "_instance") and m._extract_history() == []


# ---- capabilities -----------------------------------------------------------------------------

MESSAGES = {
    1: "sko 后端不支持多目标问题，请改用 solver_id='GEATPY' 或 'PYGMO'",
    2: "sko 后端不支持整数变量，请改用 solver_id='GEATPY' 或 'PYGMO'",
    3: "sko SA 不支持约束，请改用 solver_id='GEATPY'/'PYGMO'，或 sko 的 GA/DE/PSO",
    4: "sko PSO 不支持等式约束（会被静默忽略），请改用 solver_id='GEATPY'/'PYGMO'，或 sko 的 GA/DE",
}


@pytest.mark.parametrize(
    "algorithm, kw, message",
    [
        (AlgoType.GA, {"n_obj": 2, "var_types": ["I", "C"]}, 1),
        (AlgoType.SA, {"n_ineq_cons": 1, "var_types": ["B", "C"]}, 2),
        (AlgoType.SA, {"n_ineq_cons": 1}, 3),
        (AlgoType.SA, {"n_eq_cons": 1}, 3),
        (AlgoType.PSO, {"n_eq_cons": 1, "n_ineq_cons": 1}, 4),
    ],
)
def test_capability_refusals(algorithm, kw, message):
    m = SkoModel(algorithm, 10, 5, 1)
    with pytest.raises(NotImplementedError) as info:
        m.optimize(Rastrigin(2, **kw))
    assert str(info.value) == MESSAGES[message]
    assert m.status is OptimizationStatus.LOADED and not hasattr(m, "_instance")


# ---- what scikit-opt is given ---------------------------------------------------------------------


def capture(m, result=(np.array([0.5, 0.5]), np.array([1.0]))):
    seen = {}

    def build_and_run(problem, func, lb, ub, constraint_eq, constraint_ueq):
        seen.update(problem=problem, func=func, lb=lb, ub=ub, eq=constraint_eq, ueq=constraint_ueq,
                    state=np.random.get_state()[1][:4].tolist())
        return result

    m._build_and_run = build_and_run
    return seen


class Constrained(Problem):
    def __init__(self, directions=None):
        super().__init__(2, [0, -1], [1, 2], n_eq_cons=2, n_ineq_cons=1, directions=directions)
        self.calls = 0

    def evaluate(self, x):
        self.calls += 1
        return [x[0] + 2 * x[1]], [x[0] - 0.5, x[1] - 0.25], [x[0] + x[1] - 1]


@pytest.mark.parametrize("direction, sign", [(ObjType.MINIMIZE, 1.0), (ObjType.MAXIMIZE, -1.0), ("min", 1.0)])
def test_functions_handed_over(direction, sign):
    p = Constrained(directions=[direction])
    m = SkoModel(AlgoType.DE, 10, 5, None)
    seen = capture(m)
    m.optimize(p)
    func, eq, ueq = seen["func"], seen["eq"], seen["ueq"]
    assert seen["lb"] == [0.0, -1.0] and seen["ub"] == [1.0, 2.0] and type(seen["lb"]) is list
    assert not isinstance(func, types.FunctionType) and callable(func)
    assert func([1, 2]) == sign * 5.0 and type(func(np.array([1.0, 2.0]))) is float
    assert len(eq) == 2 and len(ueq) == 1
    before = p.calls
    assert (eq[1]([1, 1]), eq[0]([1, 1]), ueq[0]([[1], [1]])) == (0.75, 0.5, 1.0)
    assert p.calls == before + 3
    assert func.__qualname__ == "SkoModel.optimize.<locals>._func"
    assert eq[0].__qualname__ == "SkoModel.optimize.<locals>._make_eq.<locals>.f"
    assert ueq[0].__qualname__ == "SkoModel.optimize.<locals>._make_ineq.<locals>.f"


def test_seeding():
    m = SkoModel(AlgoType.DE, 10, 5, 42)
    seen = capture(m)
    np.random.seed(0)
    m.optimize(Rastrigin(2))
    np.random.seed(42)
    assert seen["state"] == np.random.get_state()[1][:4].tolist()
    np.random.seed(1)
    state = np.random.get_state()[1][:4].tolist()
    m = SkoModel(AlgoType.DE, 10, 5, None)
    seen = capture(m)
    m.optimize(Rastrigin(2))
    assert seen["state"] == state
    m = SkoModel(AlgoType.DE, 10, 5, -1)
    capture(m)
    assert m.optimize(Rastrigin(2)) is OptimizationStatus.OPTIMAL


@pytest.mark.parametrize(
    "point, status",
    [([0.5, 0.25], OptimizationStatus.OPTIMAL), ([0.5 + 5e-7, 0.25], OptimizationStatus.OPTIMAL),
     ([0.5, 0.3], OptimizationStatus.INFEASIBLE), ([0.9, 0.25], OptimizationStatus.INFEASIBLE)],
)
def test_reported_point_is_checked(point, status):
    m = SkoModel(AlgoType.DE, 10, 5, None)
    capture(m, (np.array(point), 3.0))
    assert m.optimize(Constrained()) is status is m.status


def test_result_clipped_and_turned_back():
    m = SkoModel(AlgoType.DE, 10, 5, None)
    capture(m, (np.array([[1.5, -3.0]]), np.array([-4.0])))
    m.optimize(Constrained(directions=[ObjType.MAXIMIZE]))
    assert m.X.tolist() == [1.0, -1.0] and m.ObjVal == 4.0 and m.NEvals == 50 and m.raw is None


# ---- runs --------------------------------------------------------------------------------------


@pytest.mark.parametrize("algorithm", ["DE", "GA", "PSO"])
def test_seeded_run_equals_plain_scikit_opt(algorithm):
    m = SkoModel(AlgoType[algorithm], 20, 15, 3)
    assert m.optimize(Rastrigin()) is OptimizationStatus.OPTIMAL
    np.random.seed(3)
    kw = dict(func=rastrigin, n_dim=3, max_iter=15, lb=[-5.12] * 3, ub=[5.12] * 3)
    if algorithm == "PSO":
        plain = sko.PSO.PSO(pop=20, **kw)
    else:
        plain = getattr(getattr(sko, algorithm), algorithm)(size_pop=20, **kw)
    x, y = plain.run()
    assert m.X.tolist() == np.clip(np.ravel(x), -5.12, 5.12).tolist()
    assert m.ObjVal == float(np.ravel(y)[0])
    assert m.History == np.ravel(np.asarray(m.raw.generation_best_Y if algorithm != "PSO" else m.raw.gbest_y_hist,
                                            float)).tolist()
    assert len(m.History) == 15 and m.NEvals == 300 and type(m.raw) is type(plain)


def test_maximised_objective_keeps_the_negated_history():
    class P(Problem):
        def evaluate(self, x):
            return float(4 - np.dot(x, x))

    m = SkoModel(AlgoType.DE, 20, 20, 1)
    m.optimize(P(2, -2, 2, directions=[ObjType.MAXIMIZE]))
    assert m.ObjVal == pytest.approx(4, abs=0.1) and m.ObjVal == -min(m.History)


@pytest.mark.parametrize("algorithm", [AlgoType.GA, AlgoType.DE])
def test_odd_population(algorithm):
    m = SkoModel(algorithm, 51, 10, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.optimize(Rastrigin(2))
    assert [str(w.message) for w in caught] == [f"sko {algorithm.name} 要求 size_pop 为偶数，已向上取偶为 52"]
    assert caught[0].filename == __file__
    assert m.raw.size_pop == 52 and m.NEvals == 510 and m.pop_size == 51


def test_pso_population_and_inequalities():
    class P(Problem):
        def evaluate(self, x):
            return [float(x @ x)], [], [1 - x[0]]

    m = SkoModel(AlgoType.PSO, 51, 10, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.optimize(P(2, -3, 3, n_ineq_cons=1))
    assert m.raw.pop == 51 and len(m.raw.constraint_ueq) == 1


def test_ga_mutation_setting():
    m = SkoModel(AlgoType.GA, 10, 3, 1, prob_mut=0.05, size_pop=4, lb=[9])
    m.optimize(Rastrigin(2))
    assert m.raw.prob_mut == 0.05 and m.raw.size_pop == 10


def test_sa_box():
    m = SkoModel(AlgoType.SA, 10, 5, 1, L=20, max_stay_counter=10)
    assert m.optimize(Away(2, 0, 5)) is OptimizationStatus.OPTIMAL
    assert m.X.tolist() == [5.0, 5.0] and m.ObjVal == pytest.approx(50.0)
    sa = m.raw
    assert (sa.T_max, sa.T_min, sa.L, sa.max_stay_counter) == (100.0, 1e-07, 20, 10)
    assert np.ravel(sa.lb).tolist() == [0, 0] and np.ravel(sa.ub).tolist() == [5, 5]


def test_sa_with_a_fixed_variable():
    m = SkoModel(AlgoType.SA, 10, 5, 1, T_max=50, L=20, max_stay_counter=10)
    assert m.optimize(Away(2, [0, 2], [5, 2])) is OptimizationStatus.OPTIMAL
    assert m.X[1] == 2.0 and 0 <= m.X[0] <= 5 and m.raw.T_max == 50


def test_infeasible_penalty_result():
    class P(Problem):
        def evaluate(self, x):
            return [float(x @ x)], [], [1 - x[0]]

    m = SkoModel(AlgoType.DE, 10, 5, 1)
    assert m.optimize(P(2, -1, 0.5, n_ineq_cons=1)) is OptimizationStatus.INFEASIBLE
    assert m.X is not None and m.ObjVal < math.inf


# ---- failures -----------------------------------------------------------------------------------


def test_failed_run():
    class Fails(Rastrigin):
        def evaluate(self, x):
            raise ValueError("bad point")

    m = SkoModel(AlgoType.DE, 10, 5, 1)
    m.optimize(Rastrigin(2))
    with pytest.raises(RuntimeError) as info:
        m.optimize(Fails(2))
    assert str(info.value) == "sko 求解失败：bad point" and type(info.value.__cause__) is ValueError
    assert (m.status, m.X, m.ObjVal, m.History, m.NEvals, m.raw) == (OptimizationStatus.ERROR, None, math.inf, [], 0, None)
    assert m.WallTime > 0 and m._instance is not None
    assert m.optimize(Rastrigin(2)) is OptimizationStatus.OPTIMAL and m.X is not None


def test_missing_constraint_value():
    class Bare(Problem):
        def evaluate(self, x):
            return float(x @ x)

    m = SkoModel(AlgoType.GA, 10, 5, 1)
    with pytest.raises(RuntimeError) as info:
        m.optimize(Bare(2, 0, 1, n_eq_cons=1))
    assert str(info.value) == "sko 求解失败：list index out of range"
    assert type(info.value.__cause__) is IndexError


def test_not_implemented_passes_through():
    m = SkoModel(AlgoType.DE, 10, 5, 1)
    with pytest.raises(NotImplementedError, match="子类须重写 evaluate"):
        m.optimize(Problem(2, 0, 1))
    assert m.status is OptimizationStatus.LOADED
    m.algorithm = AlgoType.NSGA2
    with pytest.raises(NotImplementedError) as info:
        m.optimize(Rastrigin(2))
    assert str(info.value) == "sko 不支持 NSGA2"


def test_bad_package_argument_is_a_failed_run():
    m = SkoModel(AlgoType.PSO, 10, 5, 1)
    with pytest.raises(RuntimeError, match="sko 求解失败："):
        m.optimize(Rastrigin(2, lb=1, ub=1))
    assert m.status is OptimizationStatus.ERROR


@pytest.mark.parametrize(
    "attrs, history",
    [
        ({"gbest_y_hist": [[3.0], [2.5], [2.5]]}, [3.0, 2.5, 2.5]),
        ({"generation_best_Y": [], "best_y_history": [5.0, 4.0]}, [5.0, 4.0]),
        ({"gbest_y_hist": None, "all_history_Y": [[1, 2], [3, 4]]}, [1.0, 2.0, 3.0, 4.0]),
        ({"gbest_y_hist": ["x"]}, []),
        ({}, []),
        # entries of different shapes are flattened one by one
        ({"gbest_y_hist": [math.inf, np.array([2.0]), np.array([1.5])]}, [math.inf, 2.0, 1.5]),
        ({"generation_best_Y": [1, [2.0, 3.0], (), np.array([[4.0]])]}, [1.0, 2.0, 3.0, 4.0]),
        ({"gbest_y_hist": [math.inf, np.array([]), []], "best_y_history": [4.0]}, [math.inf]),
        ({"gbest_y_hist": [[], np.array([])], "best_y_history": [4.0]}, [4.0]),
        ({"gbest_y_hist": [1.0, ["x"]], "best_y_history": [4.0]}, [4.0]),
        ({"gbest_y_hist": [1.0, [2.0, object()]]}, []),
        ({"gbest_y_hist": 5.0}, [5.0]),
    ],
)
def test_extract_history(attrs, history):
    m = SkoModel(AlgoType.DE, 10, 5, 1)
    m._instance = types.SimpleNamespace(**attrs)
    assert m._extract_history() == history


def g08(x):
    f = math.sin(2 * math.pi * x[0]) ** 3 * math.sin(2 * math.pi * x[1]) / (x[0] ** 3 * (x[0] + x[1]))
    return [f], [], [x[0] ** 2 - x[1] + 1, 1 - x[0] + (x[1] - 4) ** 2]


class G08(Problem):
    def __init__(self):
        super().__init__(2, 0.5, 10, n_ineq_cons=2, directions=[ObjType.MAXIMIZE])

    def evaluate(self, x):
        return g08(x)


def test_pso_history_when_no_first_particle_is_feasible():
    m = Model("sko", "PSO", pop_size=40, max_iter=120, seed=41)
    assert m.optimize(G08()) is OptimizationStatus.OPTIMAL
    # scikit-opt's record starts with the float inf, then one-element arrays
    assert m.raw.gbest_y_hist[0] == math.inf and np.shape(m.raw.gbest_y_hist[-1]) == (1,)
    np.random.seed(41)
    plain = sko.PSO.PSO(func=lambda x: -g08(x)[0][0], n_dim=2, pop=40, max_iter=120, lb=[0.5] * 2, ub=[10] * 2,
                        constraint_ueq=[lambda x: g08(x)[2][0], lambda x: g08(x)[2][1]])
    x, y = plain.run()
    record = [float(v) for entry in plain.gbest_y_hist for v in np.ravel(entry)]
    assert len(record) == 120 and record[0] == math.inf and record[-1] < 0
    assert m.History == record and m.X.tolist() == np.ravel(x).tolist() and m.ObjVal == -float(np.ravel(y)[0])
    assert m.ObjVal == -m.History[-1] == pytest.approx(0.0958, abs=1e-3)


def test_through_the_facade():
    m = Model("SKO", "pso", 10, 5, seed=1)
    assert m.optimize(Rastrigin(2)) is OptimizationStatus.OPTIMAL and m.X is m._impl.X


# ---- bounds, fixed variables and runs without a usable value ------------------------------------

SKO_ALGORITHMS = [AlgoType.GA, AlgoType.DE, AlgoType.PSO, AlgoType.SA]
SA_SHORT = {"L": 20, "max_stay_counter": 20}


class Far(Away):
    def __init__(self, lb, ub):
        super().__init__(len(lb), lb, ub)
        self.seen = []

    def evaluate(self, x):
        self.seen.append(x.copy())
        return super().evaluate(x)


@pytest.mark.parametrize("algorithm", SKO_ALGORITHMS)
@pytest.mark.parametrize("lb, ub", [([0, 0], [5, 5]), ([0, 3], [5, 3])])
def test_every_evaluated_point_and_the_result_stay_in_the_box(algorithm, lb, ub):
    p = Far(lb, ub)
    m = SkoModel(algorithm, 20, 30, 3, **SA_SHORT)
    assert m.optimize(p) is OptimizationStatus.OPTIMAL
    seen = np.array(p.seen)
    assert len(seen) >= 300 and np.all(seen >= p.lb) and np.all(seen <= p.ub)
    assert np.all(m.X >= p.lb) and np.all(m.X <= p.ub) and m.ObjVal == p.evaluate(m.X)
    assert m.ObjVal == pytest.approx(25 + (10 - ub[1]) ** 2, abs=2)


class Fixed(Problem):
    """(x0 - 1)^2 + (x1 - 3)^2 with x1 fixed at 3."""

    def __init__(self):
        super().__init__(2, [0, 3], [5, 3])
        self.seen = []

    def evaluate(self, x):
        self.seen.append(x.copy())
        return float((x[0] - 1) ** 2 + (x[1] - 3) ** 2)


@pytest.mark.parametrize("algorithm", SKO_ALGORITHMS)
def test_a_fixed_variable_is_not_searched(algorithm):
    p = Fixed()
    m = SkoModel(algorithm, 20, 60, 2, **SA_SHORT)
    assert m.optimize(p) is OptimizationStatus.OPTIMAL
    assert {x[1] for x in p.seen} == {3.0} and all(len(x) == 2 for x in p.seen)
    assert m.X[1] == 3.0 and m.X[0] == pytest.approx(1, abs=0.05) and m.ObjVal == p.evaluate(m.X) < 0.01
    assert m.raw.n_dim == 1
    if algorithm is AlgoType.SA:
        assert (m.raw.lb.tolist(), m.raw.ub.tolist()) == ([0.0], [5.0])


def test_fixed_variables_are_put_back_for_every_function_and_in_the_result():
    class P(Problem):
        def __init__(self):
            super().__init__(4, [0, 2, -1, 7], [1, 2, 1, 7], n_eq_cons=1, n_ineq_cons=1)
            self.seen = []

        def evaluate(self, x):
            self.seen.append(x.tolist())
            return [x.sum()], [x[1] - x[3]], [x[0] - x[2]]

    p = P()
    m = SkoModel(AlgoType.GA, 10, 5, None)
    seen = capture(m, (np.array([0.5, 0.25]), np.array([2.0])))
    assert m.optimize(p) is OptimizationStatus.INFEASIBLE
    assert (seen["lb"], seen["ub"]) == ([0.0, -1.0], [1.0, 1.0])
    assert (seen["func"]([0.5, 0.25]), seen["eq"][0]([0.5, 0.25]), seen["ueq"][0]([0.5, 0.25])) == (9.75, -5.0, 0.25)
    assert p.seen[:3] == [[0.5, 2.0, 0.25, 7.0]] * 3
    assert m.X.tolist() == [0.5, 2.0, 0.25, 7.0] and m.ObjVal == 2.0


class Flat(Problem):
    def __init__(self, value, direction=ObjType.MINIMIZE):
        super().__init__(2, 0, 1, directions=[direction])
        self.value = value

    def evaluate(self, x):
        return self.value


@pytest.mark.parametrize("algorithm", SKO_ALGORITHMS)
@pytest.mark.parametrize(
    "value, direction, status",
    [(math.nan, ObjType.MINIMIZE, OptimizationStatus.NO_SOLUTION_FOUND),
     (math.nan, ObjType.MAXIMIZE, OptimizationStatus.NO_SOLUTION_FOUND),
     (math.inf, ObjType.MINIMIZE, OptimizationStatus.NO_SOLUTION_FOUND),
     (-math.inf, ObjType.MAXIMIZE, OptimizationStatus.NO_SOLUTION_FOUND),
     (1e30, ObjType.MINIMIZE, OptimizationStatus.OPTIMAL),
     (-1e30, ObjType.MAXIMIZE, OptimizationStatus.OPTIMAL)],
)
def test_a_run_without_a_usable_value_finds_nothing(algorithm, value, direction, status):
    m = SkoModel(algorithm, 10, 5, 1, L=5, max_stay_counter=5)
    assert m.optimize(Flat(value, direction)) is status is m.status
    if status is OptimizationStatus.OPTIMAL:
        assert m.ObjVal == value and m.X is not None
    else:
        assert (m.X, m.ObjVal) == (None, math.inf) and m.raw is m._instance


class HalfNaN(Problem):
    """(x0 - 0.7)^2 + x1^2, NaN where x0 < 0.5 (in the objective, or as an inequality value)."""

    def __init__(self, in_constraint=False):
        super().__init__(2, 0, 1, n_ineq_cons=int(in_constraint))
        self.in_constraint = in_constraint

    def evaluate(self, x):
        f = float((x[0] - 0.7) ** 2 + x[1] ** 2)
        if not self.in_constraint:
            return math.nan if x[0] < 0.5 else f
        # met everywhere but at NaN; below 0.5 the objective is smaller
        return [f if x[0] >= 0.5 else float(x[1] ** 2)], [], [math.nan if x[0] < 0.5 else -1.0]


@pytest.mark.parametrize(
    "algorithm, in_constraint",
    [(a, False) for a in SKO_ALGORITHMS] + [(a, True) for a in (AlgoType.GA, AlgoType.DE, AlgoType.PSO)],
)
def test_nan_never_wins(algorithm, in_constraint):
    p = HalfNaN(in_constraint)
    m = SkoModel(algorithm, 20, 20, 1, **SA_SHORT)
    assert m.optimize(p) is OptimizationStatus.OPTIMAL
    assert m.X[0] >= 0.5 and m.ObjVal == p._unpack(p.evaluate(m.X))[0][0]


# ---- numbers as data arrives from numpy ---------------------------------------------------------

NUMPY_INTEGERS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
NUMPY_REALS = NUMPY_INTEGERS + [np.float16, np.float32, np.float64, np.longdouble]


def small(x):
    return float(np.sum((x - 0.5) ** 2) * 10)


class Returns(Problem):
    """small(x) on [-2, 2]^2, returned as `kind` of its value."""

    def __init__(self, kind):
        super().__init__(2, -2, 2)
        self.kind = kind

    def evaluate(self, x):
        return self.kind(small(x))


@pytest.mark.parametrize(
    "kind", NUMPY_REALS + [np.bool_, np.array, lambda v: np.array(v, dtype=np.float32), lambda v: np.array(int(v))])
@pytest.mark.parametrize("algorithm", ["DE", "PSO"])
def test_evaluate_may_return_any_real_number(kind, algorithm):
    m = SkoModel(AlgoType[algorithm], 20, 10, 3)
    assert m.optimize(Returns(kind)) is OptimizationStatus.OPTIMAL
    np.random.seed(3)
    kw = dict(func=lambda x: float(kind(small(x))), n_dim=2, max_iter=10, lb=[-2] * 2, ub=[2] * 2)
    plain = sko.PSO.PSO(pop=20, **kw) if algorithm == "PSO" else sko.DE.DE(size_pop=20, **kw)
    x, y = plain.run()
    record = plain.gbest_y_hist if algorithm == "PSO" else plain.generation_best_Y
    assert m.X.tolist() == np.ravel(x).tolist() and m.ObjVal == float(np.ravel(y)[0])
    assert m.History == np.ravel(np.asarray(record, float)).tolist()


@pytest.mark.parametrize(
    "kind, shown",
    [(lambda v: np.array([v]), "ndarray：not enough values to unpack (expected 3, got 1)"),
     (np.complex128, "complex128：cannot unpack non-iterable numpy.complex128 object"),
     (str, "str：too many values to unpack (expected 3)")],
)
def test_a_result_that_is_no_real_number_fails_the_run_naming_evaluate(kind, shown):
    m = SkoModel(AlgoType.DE, 10, 5, 1)
    with pytest.raises(RuntimeError) as info:
        m.optimize(Returns(kind))
    assert str(info.value) == ("sko 求解失败：Returns.evaluate 须返回一个实数，或 (objectives, eq, ineq) 三项（各为数的序列），"
                               "收到 " + shown)
    assert m.status is OptimizationStatus.ERROR


@pytest.mark.parametrize("kind", NUMPY_INTEGERS + [np.array])
@pytest.mark.parametrize(
    "algorithm, settings",
    [("GA", {"prob_mut": 0.01}), ("DE", {}), ("PSO", {}),
     ("SA", {"T_max": 50.0, "T_min": 1e-3, "L": 20, "max_stay_counter": 10})],
)
def test_model_settings_take_numpy_numbers(kind, algorithm, settings):
    def run(integer, real):
        m = Model("SKO", algorithm, pop_size=integer(20), max_iter=integer(8), seed=integer(3),
                  **{k: integer(v) if type(v) is int else real(v) for k, v in settings.items()})
        assert m.optimize(Returns(float)) is OptimizationStatus.OPTIMAL
        return m.X.tolist(), m.ObjVal, m.History, m.NEvals, m._impl.pop_size, type(m._impl.pop_size)

    assert run(kind, np.array) == run(int, float)
