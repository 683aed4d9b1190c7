"""quor.evo.pygmo_model: PygmoModel and its problem adapter, on pygmo.

Runs that start pygmo's worker processes (islands, batch evaluators) and runs
that would stop the interpreter without quor's guards go to subprocesses.
"""
import copy
import inspect
import math
import pickle
import subprocess
import sys
import textwrap

import cloudpickle
import numpy as np
import pygmo as pg
import pytest

from quor.evo import AlgoType, Model, ObjType, OptimizationStatus, Problem, Vtype
from quor.evo import pygmo_model as module
from quor.evo.pygmo_model import PygmoModel


class Sphere(Problem):
    def __init__(self, n=3, **kw):
        super().__init__(n, kw.pop("lb", -5), kw.pop("ub", 5), **kw)

    def evaluate(self, x):
        return float(np.dot(x - 1, x - 1))


class Mixed(Problem):
    """Four variables: C, I, C, B; objectives (sum, -sum), eq [x0 - 0.5], ineq [x1 - 3]."""

    def __init__(self, directions=None):
        super().__init__(4, [0, 1, 2, 3], [10, 11, 12, 13], n_obj=2, n_eq_cons=1, n_ineq_cons=1,
                         var_types=[Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.CONTINUOUS, Vtype.BINARY],
                         directions=directions or [ObjType.MINIMIZE, ObjType.MAXIMIZE])
        self.seen = []

    def evaluate(self, x):
        self.seen.append(x)
        return [x.sum(), -x.sum()], [x[0] - 0.5], [x[1] - 3]


def run_script(code, timeout=300):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    return proc


# ---- declaration ------------------------------------------------------------------------------


def test_module_names_and_table():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["annotations", "time", "Any", "np", "AlgoType", "ObjType", "OptimizationStatus", "IEvoModel",
                     "Problem", "_PYGMO_ALGOS", "_topology", "_rebuild_udp", "PygmoModel"]
    assert module.__all__ == ["PygmoModel"]
    assert list(module._PYGMO_ALGOS.items()) == [
        (AlgoType.GA, "sga"), (AlgoType.DE, "de"), (AlgoType.PSO, "pso"), (AlgoType.SA, "simulated_annealing"),
        (AlgoType.NSGA2, "nsga2"), (AlgoType.CMAES, "cmaes")]
    assert module._topology.__annotations__ == {"topology": "str"}


def test_class_declaration():
    methods = [n for n in vars(PygmoModel) if (not n.startswith("__") or n == "__init__") and n != "_abc_impl"]
    assert methods == ["__init__", "_build_udp", "_build_algorithm", "optimize", "_run_single", "_run_archipelago",
                       "_extract_from_population", "_pareto_or_best", "_nondom_front", "_read_log"]
    assert str(inspect.signature(PygmoModel.__init__)) == (
        "(self, algorithm: 'AlgoType', pop_size: 'int', max_iter: 'int', seed: 'int | None', n_islands: 'int' = 1, "
        "topology: 'str' = 'fully_connected', bfe: 'bool' = False, n_threads: 'int' = 1, **kwargs: 'Any') -> 'None'")
    assert PygmoModel._read_log.__annotations__ == {"return": "list[float]"}
    assert PygmoModel._build_udp.__annotations__ == {"problem": "Problem"}
    assert PygmoModel.__doc__.split("\n") == [
        "pygmo 后端。", "",
        "    * 原生支持多目标（NSGA2/CMAES）、整数变量（置换到决策向量后段，pygmo 要求整数居后）、",
        "      约束（fitness 返回值后部拼平）、并行（archipelago + BFE + mp_island）。",
        "    * ``MAXIMIZE`` 在 fitness 返回值取负（pygmo 仅最小化）。", "    "]
    assert PygmoModel._pareto_or_best.__doc__.split("\n") == [
        "多岛合并后统一返回 (front, set, best_x, best_y, history)。", "",
        "        * 单目标：front/set 为 None，best_x/best_y 取全局最优。",
        "        * 多目标：front/set 为 Pareto 前沿/解集，best 取前沿上第一目标最小的代表点。", "        "]
    assert PygmoModel._build_udp.__doc__ is None and PygmoModel.optimize.__doc__ is None


def test_loads_without_pygmo():
    proc = run_script("""
        import sys
        sys.modules['pygmo'] = None
        import quor.evo.pygmo_model as m
        from quor.evo import Model
        print(m.PygmoModel.__name__)
        try:
            Model()
        except ImportError as e:
            print(e, type(e.__cause__).__name__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["PygmoModel", "未找到 pygmo 库，请安装：conda install -c conda-forge pygmo ModuleNotFoundError"]


def test_constructor():
    m = PygmoModel(AlgoType.DE, 50.9, "200", None)
    assert (m.pop_size, m.max_iter, m.seed, m.n_islands, m.topology, m.bfe, m.n_threads, m.kwargs) == (
        50, 200, None, 1, "fully_connected", False, 1, {})
    for islands in (0, -3):
        assert PygmoModel(AlgoType.DE, 5, 5, 1, n_islands=islands, bfe=[1]).n_islands == 1
    assert PygmoModel(AlgoType.DE, 5, 5, 1, bfe=[1]).bfe is True
    with pytest.raises(AttributeError):
        PygmoModel("DE", 50, 200, None)

    class Other:
        name = "X"

    with pytest.raises(NotImplementedError) as info:
        PygmoModel(Other(), 50, 200, None)
    assert str(info.value) == "pygmo 后端不支持算法 X，可选：GA/DE/PSO/SA/NSGA2/CMAES"


@pytest.mark.parametrize("name, kind", [("ring", pg.ring), ("unconnected", pg.unconnected), ("Ring", pg.fully_connected),
                                        (None, pg.fully_connected), ("x", pg.fully_connected)])
def test_topology(name, kind):
    assert pg.topology(module._topology(name)).is_(kind)


def test_topology_unhashable():
    with pytest.raises(TypeError):
        module._topology(["ring"])


# ---- the adapter -------------------------------------------------------------------------------


def test_adapter():
    p = Mixed()
    udp = PygmoModel(AlgoType.NSGA2, 8, 2, None)._build_udp(p)
    assert type(udp).__qualname__ == "PygmoModel._build_udp.<locals>._UDP" and type(udp).__bases__ == (object,)
    assert udp._signs == [1.0, -1.0]
    # continuous variables first, then the integer ones (pygmo's integer part is last)
    assert udp.get_bounds() == ([0.0, 2.0, 1.0, 3.0], [10.0, 12.0, 11.0, 13.0])
    assert (udp.get_nix(), udp.get_nobj(), udp.get_nec(), udp.get_nic(), udp.get_name()) == (2, 2, 1, 1, "quor_evo")
    f = udp.fitness(np.array([0.25, 2.5, 2.6, 3.4]))
    # pygmo's (a, b, c, d) reaches evaluate as (a, rint(c), b, rint(d))
    assert p.seen[-1].tolist() == [0.25, 3.0, 2.5, 3.0] and p.seen[-1].dtype == np.float64
    assert f == [8.75, 8.75, -0.25, 0.0] and all(type(v) is float for v in f)
    p.name = "named"
    assert udp.get_name() == "named"
    g = udp.fitness([1, 2, 3, 4])
    assert g[0] == 10.0 and p.seen[-1] is not p.seen[-2]


@pytest.mark.parametrize(
    "result, fitness",
    [(5.0, [5.0]), (([5.0, 6.0, 7.0], [], []), [5.0, 6.0]), (([5.0], [1.0], [2.0, 3.0]), [5.0, 1.0, 2.0, 3.0])],
)
def test_adapter_layout(result, fitness):
    class P(Problem):
        def evaluate(self, x):
            return result

    udp = PygmoModel(AlgoType.DE, 8, 2, None)._build_udp(P(1, 0, 1, n_obj=2))
    assert udp.fitness(np.zeros(1)) == fitness


@pytest.mark.parametrize("direction, sign", [(ObjType.MINIMIZE, 1.0), (ObjType.MAXIMIZE, -1.0), ("min", 1.0),
                                             ("MAX", -1.0)])
def test_adapter_signs(direction, sign):
    udp = PygmoModel(AlgoType.DE, 8, 2, None)._build_udp(Sphere(1, directions=[direction]))
    assert udp.fitness(np.array([3.0])) == [sign * 4.0]


@pytest.mark.parametrize("copier", [copy.deepcopy, copy.copy, lambda u: pickle.loads(pickle.dumps(u)),
                                    lambda u: cloudpickle.loads(cloudpickle.dumps(u))])
def test_adapter_copies(copier):
    p = Mixed()
    udp = PygmoModel(AlgoType.DE, 8, 2, None)._build_udp(p)
    twin = copier(udp)
    x = np.array([0.25, 2.5, 2.6, 3.4])
    assert twin.fitness(x) == udp.fitness(x)
    assert twin.get_bounds() == udp.get_bounds() and twin.get_nix() == 2 and twin._signs == [1.0, -1.0]
    assert type(twin).__qualname__ == "PygmoModel._build_udp.<locals>._UDP"
    assert pg.problem(twin).get_nix() == 2


def test_pygmo_problem_of_the_adapter():
    prob = pg.problem(PygmoModel(AlgoType.DE, 8, 2, None)._build_udp(Sphere(2, name="s")))
    assert prob.get_name() == "s" and prob.get_bounds()[0].tolist() == [-5, -5]
    assert prob.fitness([1.0, 1.0]).tolist() == [0.0]


# ---- runs --------------------------------------------------------------------------------------


def hand_written_de(seed, gen, size, kind=float):
    class UDP:
        def fitness(self, x):
            return [float(kind(np.dot(x - 1, x - 1)))]

        def get_bounds(self):
            return [-5] * 3, [5] * 3

    prob = pg.problem(UDP())
    algo = pg.algorithm(pg.de(gen=gen, seed=seed))
    algo.set_verbosity(1)
    pop = algo.evolve(pg.population(prob, size=size, seed=seed))
    best = int(np.argmin(pop.get_f()[:, 0]))
    log = algo.extract(pg.de).get_log()
    return pop.get_x()[best], float(pop.get_f()[best, 0]), [float(row[2]) for row in log]


def test_seeded_de_equals_a_hand_written_run(capfd):
    m = PygmoModel(AlgoType.DE, 20, 30, 7)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL
    x, y, history = hand_written_de(7, 30, 20)
    assert m.X.tolist() == x.tolist() and m.ObjVal == y and m.History == history and len(history) == 30
    assert m.NEvals == 600 and isinstance(m.raw, pg.problem) and m.WallTime > 0
    again = PygmoModel(AlgoType.DE, 20, 30, 7)
    again.optimize(Sphere())
    assert again.X.tolist() == m.X.tolist()
    assert "Gen:" in capfd.readouterr().out


def test_a_seed_among_the_settings_goes_to_the_algorithm():
    m = PygmoModel(AlgoType.DE, 20, 30, 7)
    m.kwargs["seed"] = 9  # the constructor's own parameter takes a seed keyword
    m.optimize(Sphere())
    prob = pg.problem(PygmoModel(AlgoType.DE, 20, 30, 7)._build_udp(Sphere()))
    algo = pg.algorithm(pg.de(gen=30, seed=9))
    pop = algo.evolve(pg.population(prob, size=20, seed=7))
    best = int(np.argmin(pop.get_f()[:, 0]))
    assert m.X.tolist() == pop.get_x()[best].tolist() and m.ObjVal == float(pop.get_f()[best, 0])
    assert m.X.tolist() != hand_written_de(7, 30, 20)[0].tolist()


def test_through_the_facade():
    m = Model(seed=3, pop_size=10, max_iter=5)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL
    assert m.X is m._impl.X and m.ObjVal == m._impl.ObjVal and m.NEvals == 50


def test_integer_variables_in_the_problems_order():
    class P(Problem):
        def evaluate(self, x):
            assert x[1] == round(x[1])
            return float((x[0] - 0.3) ** 2 + (x[1] - 2.6) ** 2 + (x[2] + 0.2) ** 2)

    m = PygmoModel(AlgoType.GA, 30, 60, 1)
    m.optimize(P(3, -5, 5, var_types=[Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.CONTINUOUS]))
    assert m.X[1] == 3.0 and abs(m.X[0] - 0.3) < 0.3 and abs(m.X[2] + 0.2) < 0.3
    # de ignores pygmo's integer part: the adapter rounds, and so does the reported point
    m = PygmoModel(AlgoType.DE, 20, 40, 1)
    m.optimize(P(3, -5, 5, var_types=[Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.CONTINUOUS]))
    assert m.X[1] == 3.0


def test_maximised_objective():
    class P(Problem):
        def evaluate(self, x):
            return float(-np.dot(x - 1, x - 1) + 4)

    m = PygmoModel(AlgoType.DE, 20, 30, 2)
    m.optimize(P(2, -5, 5, directions=[ObjType.MAXIMIZE]))
    assert m.ObjVal == pytest.approx(4, abs=1e-3) and m.ObjVal == max(m.History)
    assert m.History == sorted(m.History)


@pytest.mark.parametrize("algorithm, entry", [(AlgoType.SA, 1), (AlgoType.PSO, 2), (AlgoType.CMAES, 2)])
def test_history_entries(algorithm, entry):
    m = PygmoModel(algorithm, 10, 20, 4)
    m.optimize(Sphere())
    assert m.History and all(isinstance(v, float) for v in m.History)
    if algorithm is AlgoType.SA:
        # the best so far never gets worse
        assert m.History == sorted(m.History, reverse=True)
        assert m.NEvals == 200


def test_gen_keyword_wins_over_max_iter():
    m = PygmoModel(AlgoType.DE, 10, 200, 1, gen=10)
    m.optimize(Sphere())
    assert len(m.History) == 10 and m.NEvals == 2000


def test_nsga2_front_with_a_maximised_objective():
    class P(Problem):
        def evaluate(self, x):
            return [float(x[0]), float(1 - x[0] ** 2)], [], []

    m = PygmoModel(AlgoType.NSGA2, 20, 30, 5)
    assert m.optimize(P(1, 0, 1, n_obj=2, directions=[ObjType.MINIMIZE, ObjType.MAXIMIZE])) is OptimizationStatus.OPTIMAL
    front, pset = m.ParetoFront, m.ParetoSet
    assert np.allclose(front[:, 0], pset[:, 0]) and np.allclose(front[:, 1], 1 - pset[:, 0] ** 2)
    rep = int(np.argmin(front[:, 0]))
    assert m.ObjVal == front[rep, 0] and m.X.tolist() == pset[rep].tolist() and m.History == []
    m.optimize(P(1, 0, 1, n_obj=2, directions=[ObjType.MAXIMIZE, ObjType.MAXIMIZE]))
    assert m.ObjVal == m.ParetoFront[:, 0].max()


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: PygmoModel(AlgoType.DE, 10, 5, 1), "cannot deal with them"),
        (lambda: PygmoModel(AlgoType.DE, 3, 5, 1), "at least 5 individuals"),
    ],
)
def test_run_errors_are_recorded(make, text):
    class C(Sphere):
        def evaluate(self, x):
            return [float(x @ x)], [], [x[0]]

    m = make()
    problem = C(2, n_ineq_cons=1) if "deal" in text else Sphere()
    with pytest.raises(RuntimeError) as info:
        m.optimize(problem)
    assert str(info.value).startswith("pygmo 求解失败：") and text in str(info.value)
    assert info.value.__cause__ is not None
    assert (m.status, m.X, m.ObjVal, m.NEvals, m.History, m.raw) == (OptimizationStatus.ERROR, None, math.inf, 0, [], None)


def test_failing_evaluate_is_recorded():
    class Fails(Sphere):
        def evaluate(self, x):
            raise ValueError("bad point")

    m = PygmoModel(AlgoType.DE, 10, 5, 1)
    with pytest.raises(RuntimeError) as info:
        m.optimize(Fails())
    assert str(info.value).startswith("pygmo 求解失败：") and "bad point" in str(info.value)
    assert m.status is OptimizationStatus.ERROR


def test_building_errors_pass_through_unrecorded():
    m = PygmoModel(AlgoType.DE, 10, 5, 1, nonsense=3)
    with pytest.raises(TypeError):
        m.optimize(Sphere())
    assert m.status is OptimizationStatus.LOADED


def test_topology_list_fails_the_run():
    m = PygmoModel(AlgoType.DE, 10, 5, 1, n_islands=4, topology=["ring"])
    with pytest.raises(RuntimeError, match="pygmo 求解失败：unhashable type: 'list'"):
        m.optimize(Sphere())
    assert m.status is OptimizationStatus.ERROR


def test_bfe_without_set_bfe_runs_on():
    m = PygmoModel(AlgoType.DE, 10, 5, 1, bfe=True)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL


def test_read_log_and_front_helpers():
    m = PygmoModel(AlgoType.DE, 10, 5, 1)

    class Log:
        def get_log(self):
            return [(1, 2, 3.5), (1, 2, "x"), (1,), (1, 2, 2.5)]

    class Broken:
        def get_log(self):
            raise RuntimeError

    assert m._read_log(Log()) == [3.5, 2.5] and m._read_log(Broken()) == []
    F = np.array([[1.0, 3.0], [3.0, 1.0], [3.0, 3.0]])
    front, pset = m._nondom_front(pg, F, F * 10)
    assert front.tolist() == [[1.0, 3.0], [3.0, 1.0]] and pset.tolist() == [[10.0, 30.0], [30.0, 10.0]]
    assert m._nondom_front(pg, "bad", None) == (None, None)


# ---- worker processes and crash guards (subprocesses) ---------------------------------------------

SCRIPT_HEAD = """
import os, sys, traceback
import numpy as np
from quor.evo import AlgoType, ObjType, OptimizationStatus, Problem
from quor.evo.pygmo_model import PygmoModel

class Sphere(Problem):
    def evaluate(self, x):
        return float(np.dot(x - 1, x - 1))
"""


def test_archipelago_takes_numpy_integers(tmp_path):
    script = tmp_path / "archi.py"
    script.write_text(SCRIPT_HEAD + textwrap.dedent("""
        if __name__ == "__main__":
            for kind in (np.int64, np.uint32, np.int8):
                m = PygmoModel(AlgoType.DE, kind(10), kind(5), kind(3), n_islands=kind(2), n_threads=kind(1))
                print(m.optimize(Sphere(2, -5, 5)).name, m.NEvals, m.n_islands, type(m.n_islands).__name__)
    """))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert [line for line in proc.stdout.splitlines() if "OPTIMAL" in line] == ["OPTIMAL 100 2 int"] * 3


def test_archipelago_ring_of_two_islands(tmp_path):
    script = tmp_path / "archi.py"
    script.write_text(SCRIPT_HEAD + textwrap.dedent("""
        if __name__ == "__main__":
            m = PygmoModel(AlgoType.DE, 10, 20, 3, n_islands=2, topology="ring", n_threads=2)
            print(m.optimize(Sphere(2, -5, 5)).name, m.History, m.NEvals, m.X.shape, m.ObjVal < 0.1)
    """))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "OPTIMAL [] 400 (2,) True"


def test_failures_in_and_while_building_islands(tmp_path):
    script = tmp_path / "fail.py"
    script.write_text(SCRIPT_HEAD + textwrap.dedent("""
        class Fails(Sphere):
            def evaluate(self, x):
                raise ValueError("bad point")

        class Later(Sphere):
            def evaluate(self, x):
                if os.getpid() != int(os.environ["PARENT"]):
                    raise ValueError("bad in a worker")
                return super().evaluate(x)

        if __name__ == "__main__":
            os.environ["PARENT"] = str(os.getpid())
            for problem, threads in ((Fails(2, -5, 5), 1), (Fails(2, -5, 5), 2), (Later(2, -5, 5), 2)):
                m = PygmoModel(AlgoType.DE, 10, 5, 1, n_islands=2, n_threads=threads)
                try:
                    m.optimize(problem)
                except RuntimeError as e:
                    # what a failure report prints, frame locals included
                    text = "".join(traceback.TracebackException.from_exception(e, capture_locals=True).format())
                    print(m.status.name, str(e).startswith("pygmo 求解失败："), "bad" in str(e), len(text) > 0)
    """))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-3:] == ["ERROR True True True"] * 3


def test_bfe_evaluates_in_workers(tmp_path):
    script = tmp_path / "bfe.py"
    script.write_text(SCRIPT_HEAD + textwrap.dedent("""
        class Two(Problem):
            def evaluate(self, x):
                with open(os.environ["PIDS"], "a") as f:
                    f.write(f"{os.getpid()}\\n")
                return [float(x[0]), float(1 - x[0])], [], []

        if __name__ == "__main__":
            os.environ["PIDS"] = sys.argv[1]
            m = PygmoModel(AlgoType.NSGA2, 8, 3, 1, bfe=True)
            print(m.optimize(Two(1, 0, 1, n_obj=2)).name)
            pids = set(open(sys.argv[1]).read().split())
            print(len(pids - {str(os.getpid())}) > 0)
    """))
    proc = subprocess.run([sys.executable, str(script), str(tmp_path / "pids")], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-2:] == ["OPTIMAL", "True"]


@pytest.mark.parametrize(
    "pop, kw, shown",
    [(1, {}, "neighb_param=4，pop_size=1"), (10, {"neighb_param": 1}, "neighb_param=1，pop_size=10"),
     (3, {"neighb_param": 8}, "neighb_param=8，pop_size=3")],
)
def test_pso_guard(pop, kw, shown):
    proc = run_script(SCRIPT_HEAD + f"""
m = PygmoModel(AlgoType.PSO, {pop}, 5, 1, **{kw!r})
try:
    m.optimize(Sphere(2, -5, 5))
except ValueError as e:
    print(e)
print(m.status.name)
""")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "LOADED" and lines[-2].endswith(shown) and "neighb_type=2" in lines[-2]


def test_pso_runs_with_other_neighbourhoods():
    m = PygmoModel(AlgoType.PSO, 2, 5, 1, neighb_type=1)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL
    m = PygmoModel(AlgoType.PSO, 2, 5, 1, neighb_param=4)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL


def test_fractional_integer_bounds_are_refused_by_pygmo_unrecorded():
    m = PygmoModel(AlgoType.GA, 10, 5, 1)
    with pytest.raises(ValueError, match="integer part"):
        m.optimize(Sphere(2, lb=[0, 0.5], ub=[1, 3], var_types=[Vtype.CONTINUOUS, Vtype.INTEGER]))
    assert m.status is OptimizationStatus.LOADED


# ---- bounds, and runs without a usable value ---------------------------------------------------


class Far(Problem):
    """min sum (x - 10)^2 (and sum (x - 12)^2 as a second objective): the optimum lies beyond the box."""

    def __init__(self, lb, ub, n_obj=1):
        super().__init__(len(lb), lb, ub, n_obj=n_obj)
        self.seen = []

    def evaluate(self, x):
        self.seen.append(x.copy())
        f = float(np.sum((x - 10.0) ** 2))
        return f if self.n_obj == 1 else ([f, float(np.sum((x - 12.0) ** 2))], [], [])


BOXES = [([0, 0], [5, 5]), ([0, 3], [5, 3])]


@pytest.mark.parametrize(
    "algorithm, lb, ub",
    # nsga2 refuses a variable with equal bounds
    [(a, lb, ub) for a in AlgoType for lb, ub in BOXES if not (a is AlgoType.NSGA2 and lb[1] == ub[1])],
)
def test_every_evaluated_point_and_the_result_stay_in_the_box(algorithm, lb, ub):
    p = Far(lb, ub, n_obj=2 if algorithm is AlgoType.NSGA2 else 1)
    m = PygmoModel(algorithm, 20, 30, 3)
    assert m.optimize(p) is OptimizationStatus.OPTIMAL
    seen = np.array(p.seen)
    assert len(seen) >= 300 and np.all(seen >= p.lb) and np.all(seen <= p.ub)
    assert np.all(m.X >= p.lb) and np.all(m.X <= p.ub)
    value = p.evaluate(m.X)
    assert m.ObjVal == (value[0][0] if algorithm is AlgoType.NSGA2 else value)
    if algorithm in (AlgoType.CMAES, AlgoType.PSO):
        assert m.X.tolist() == [5.0, ub[1]] and m.ObjVal == 25.0 + (10.0 - ub[1]) ** 2


def test_cmaes_equals_a_hand_written_run_that_forces_the_bounds():
    class UDP:
        def fitness(self, x):
            return [float(np.sum((x - 10.0) ** 2))]

        def get_bounds(self):
            return [0, 0], [5, 5]

    algo = pg.algorithm(pg.cmaes(gen=60, seed=3, force_bounds=True))
    pop = algo.evolve(pg.population(pg.problem(UDP()), size=20, seed=3))
    best = int(np.argmin(pop.get_f()[:, 0]))
    m = PygmoModel(AlgoType.CMAES, 20, 60, 3)
    m.optimize(Far([0, 0], [5, 5]))
    assert m.X.tolist() == pop.get_x()[best].tolist() and m.ObjVal == float(pop.get_f()[best, 0]) == 50.0


def test_cmaes_keeps_the_callers_force_bounds():
    p = Far([0, 0], [5, 5])
    m = PygmoModel(AlgoType.CMAES, 20, 60, 3, force_bounds=False)
    m.optimize(p)
    assert np.any(np.array(p.seen) > 5) and m.ObjVal < 1e-3 and m.kwargs == {"force_bounds": False}


class Flat(Problem):
    """Every objective is `value` everywhere."""

    def __init__(self, value, n_obj=1, direction=ObjType.MINIMIZE):
        super().__init__(2, 0, 1, n_obj=n_obj, directions=[direction] * n_obj)
        self.value = value

    def evaluate(self, x):
        return self.value if self.n_obj == 1 else ([self.value] * self.n_obj, [], [])


@pytest.mark.parametrize("algorithm", list(AlgoType))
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
    p = Flat(value, 2 if algorithm is AlgoType.NSGA2 else 1, direction)
    m = PygmoModel(algorithm, 20, 5, 1)
    assert m.optimize(p) is status is m.status
    if status is OptimizationStatus.OPTIMAL:
        assert m.ObjVal == value and m.X is not None
    else:
        assert (m.X, m.ObjVal, m.ParetoFront, m.ParetoSet) == (None, math.inf, None, None)


class HalfNaN(Problem):
    """NaN where x0 < 0.5, else (x0 - 0.7)^2 + x1^2 (and x1 as a second objective)."""

    def __init__(self, n_obj=1):
        super().__init__(2, 0, 1, n_obj=n_obj)

    def evaluate(self, x):
        f = math.nan if x[0] < 0.5 else float((x[0] - 0.7) ** 2 + x[1] ** 2)
        return f if self.n_obj == 1 else ([f, math.nan if x[0] < 0.5 else float(x[1])], [], [])


@pytest.mark.parametrize("algorithm", list(AlgoType))
def test_nan_never_wins(algorithm):
    p = HalfNaN(2 if algorithm is AlgoType.NSGA2 else 1)
    m = PygmoModel(algorithm, 20, 10, 1)
    assert m.optimize(p) is OptimizationStatus.OPTIMAL
    assert m.X[0] >= 0.5 and not math.isnan(m.ObjVal)
    if algorithm is AlgoType.NSGA2:
        assert not np.isnan(m.ParetoFront).any() and np.all(m.ParetoSet[:, 0] >= 0.5)
    else:
        assert m.ObjVal == p.evaluate(m.X)


@pytest.mark.parametrize(
    "F, best",
    [([[math.nan], [3.0], [2.0], [2.0], [math.inf]], 2), ([[math.nan], [math.inf]], None), ([[-math.inf], [1.0]], 0)],
)
def test_merged_islands_choose_a_usable_best(F, best):
    m = PygmoModel(AlgoType.DE, 10, 5, 1)
    prob = pg.problem(m._build_udp(Sphere(1)))
    X = np.arange(len(F), dtype=float)[:, None]
    front, pset, x, y, history = m._pareto_or_best(pg, prob, np.array(F), X)
    assert (front, pset, history) == (None, None, [])
    assert (x, y) == ((None, None) if best is None else (X[best], F[best][0]))


def test_merged_islands_leave_rows_without_a_usable_value_out_of_the_front():
    m = PygmoModel(AlgoType.NSGA2, 8, 2, None)
    prob = pg.problem(m._build_udp(Flat(0.0, 2)))
    F = np.array([[math.nan, 0.0], [1.0, 3.0], [3.0, 1.0], [0.5, math.inf], [4.0, 4.0]])
    X = np.arange(5, dtype=float)[:, None]
    front, pset, x, y, history = m._pareto_or_best(pg, prob, F, X)
    assert front.tolist() == [[1.0, 3.0], [3.0, 1.0]] and pset.tolist() == [[1.0], [2.0]]
    assert (x.tolist(), y) == ([1.0], 1.0)
    assert m._pareto_or_best(pg, prob, F[[0, 3]], X[:2]) == (None, None, None, None, [])


# ---- numbers as data arrives from numpy ---------------------------------------------------------

NUMPY_INTEGERS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
NUMPY_REALS = NUMPY_INTEGERS + [np.float16, np.float32, np.float64, np.longdouble]


class Returns(Sphere):
    """The sphere around 1, returned as `kind` of its value."""

    def __init__(self, kind):
        super().__init__()
        self.kind = kind

    def evaluate(self, x):
        return self.kind(np.dot(x - 1, x - 1))


@pytest.mark.parametrize(
    "kind", NUMPY_REALS + [np.array, lambda v: np.array(v, dtype=np.float32), lambda v: np.array(int(v))])
def test_evaluate_may_return_any_real_number(kind):
    m = PygmoModel(AlgoType.DE, 20, 10, 7)
    assert m.optimize(Returns(kind)) is OptimizationStatus.OPTIMAL
    x, y, history = hand_written_de(7, 10, 20, kind)
    assert m.X.tolist() == x.tolist() and m.ObjVal == y and m.History == history and len(history) == 10


@pytest.mark.parametrize(
    "kind, shown",
    [(lambda v: np.array([v]), "ndarray：not enough values to unpack (expected 3, got 1)"),
     (np.complex64, "complex64：cannot unpack non-iterable numpy.complex64 object"),
     (lambda v: None, "NoneType：cannot unpack non-iterable NoneType object")],
)
def test_a_result_that_is_no_real_number_fails_the_run_naming_evaluate(kind, shown):
    m = PygmoModel(AlgoType.DE, 10, 5, 1)
    with pytest.raises(RuntimeError) as info:
        m.optimize(Returns(kind))
    assert str(info.value).startswith("pygmo 求解失败：")
    assert "Returns.evaluate 须返回一个实数，或 (objectives, eq, ineq) 三项（各为数的序列），收到 " + shown in str(info.value)
    assert m.status is OptimizationStatus.ERROR


@pytest.mark.parametrize("kind", NUMPY_INTEGERS + [np.array])
def test_model_settings_take_numpy_integers(kind):
    m = Model("PYGMO", "DE", pop_size=kind(20), max_iter=kind(30), seed=kind(7), n_islands=kind(1), n_threads=kind(1),
              F=kind(1), CR=np.array(0.9))
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL
    prob = pg.problem(PygmoModel(AlgoType.DE, 20, 30, 7)._build_udp(Sphere()))
    algo = pg.algorithm(pg.de(gen=30, F=1.0, CR=0.9, seed=7))
    pop = algo.evolve(pg.population(prob, size=20, seed=7))
    best = int(np.argmin(pop.get_f()[:, 0]))
    assert m.X.tolist() == pop.get_x()[best].tolist() and m.ObjVal == float(pop.get_f()[best, 0])
    assert m.NEvals == 600 and type(m.NEvals) is int


@pytest.mark.parametrize("kind", NUMPY_INTEGERS + [np.array])
def test_a_numpy_seed_repeats_the_hand_written_run(kind):
    m = PygmoModel(AlgoType.DE, 20, 30, kind(7))
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL
    x, y, history = hand_written_de(7, 30, 20)
    assert m.X.tolist() == x.tolist() and m.ObjVal == y and m.History == history
