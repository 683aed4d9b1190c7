"""quor.evo.geatpy_model: GeatpyModel on a stand-in of the geatpy package (geatpy has no build for this
interpreter); the end-to-end tests run on the real package where it is installed."""
import importlib.util
import inspect
import math
import os
import sys
import warnings

import numpy as np
import pytest

from quor.evo import AlgoType, Model, ObjType, OptimizationStatus, Problem, Vtype
from quor.evo import geatpy_model as module
from quor.evo.geatpy_model import GeatpyModel

STANDINS = os.path.join(os.path.dirname(__file__), "standins")


@pytest.fixture
def standin(monkeypatch):
    monkeypatch.syspath_prepend(STANDINS)
    monkeypatch.delitem(sys.modules, "geatpy", raising=False)
    import geatpy

    assert geatpy.__version__ == "stand-in"
    geatpy.calls.clear()
    geatpy.attribute_log.clear()
    monkeypatch.setattr(geatpy, "RESULT", "pair")
    yield geatpy
    sys.modules.pop("geatpy", None)


def _real_geatpy_installed():
    spec = importlib.util.find_spec("geatpy")
    return spec is not None and not (spec.origin or "").startswith(STANDINS)


@pytest.fixture
def ea(request):
    """The real geatpy where it is installed, else the stand-in."""
    if _real_geatpy_installed():
        import geatpy

        return geatpy
    return request.getfixturevalue("standin")


QUIET = {"verbose": False}


class Sphere(Problem):
    def __init__(self, n=2, **kw):
        kw.setdefault("lb", -5)
        kw.setdefault("ub", 5)
        super().__init__(n, **kw)

    def evaluate(self, x):
        return float(np.dot(x, x))


class Linear(Problem):
    """max/min of x0 + x1 on [0, 1]^2."""

    def evaluate(self, x):
        return float(x[0] + x[1])


class Constrained(Problem):
    """min (x0 - 0.3)^2 + (x1 - 0.3)^2 with x0 + x1 = 1 and two inequalities."""

    def __init__(self, **kw):
        super().__init__(2, 0, 1, n_eq_cons=1, n_ineq_cons=2, **kw)

    def evaluate(self, x):
        return [(x[0] - 0.3) ** 2 + (x[1] - 0.3) ** 2], [x[0] + x[1] - 1], [x[0] - 0.9, -x[1]]


class Never(Problem):
    """An inequality no point meets."""

    def evaluate(self, x):
        return [x[0]], [], [1.0]


class TwoObjectives(Problem):
    def __init__(self, directions):
        super().__init__(1, 0, 1, n_obj=2, directions=directions)

    def evaluate(self, x):
        return [x[0], (x[0] - 1) ** 2], [], []


# ---- declaration ----------------------------------------------------------------------------


def test_declaration():
    assert module.__all__ == ["GeatpyModel"]
    assert list(module._GEATPY_TEMPLATES.items()) == [
        (AlgoType.GA, "soea_SEGA_templet"), (AlgoType.DE, "soea_DE_rand_1_bin_templet"),
        (AlgoType.NSGA2, "moea_NSGA2_templet")]
    assert str(inspect.signature(GeatpyModel.__init__)) == (
        "(self, algorithm: 'AlgoType', pop_size: 'int', max_iter: 'int', seed: 'int | None', **kwargs: 'Any') -> 'None'")
    assert GeatpyModel.__doc__.startswith("geatpy 后端。")


@pytest.mark.parametrize(
    "algorithm, text",
    [
        (AlgoType.SA, "geatpy 后端不支持 SA，请改用 solver_id='PYGMO' 或 'SKO'"),
        (AlgoType.PSO, "geatpy 后端不支持算法 PSO，可选：GA/DE/NSGA2"),
        (AlgoType.CMAES, "geatpy 后端不支持算法 CMAES，可选：GA/DE/NSGA2"),
    ],
)
def test_refused_algorithms(algorithm, text):
    with pytest.raises(NotImplementedError) as info:
        GeatpyModel(algorithm, 50, 200, None)
    assert str(info.value) == text


def test_constructor_converts():
    m = GeatpyModel(AlgoType.GA, 50.9, "200", 7, MAXGEN=3, verbose=False)
    assert (m.algorithm, m.pop_size, m.max_iter, m.seed, m.kwargs) == (AlgoType.GA, 50, 200, 7,
                                                                      {"MAXGEN": 3, "verbose": False})
    assert m.status is OptimizationStatus.LOADED
    with pytest.raises(AttributeError):
        GeatpyModel("PSO", 50, 200, None)


def test_direct_model_without_geatpy(monkeypatch):
    monkeypatch.setitem(sys.modules, "geatpy", None)
    m = GeatpyModel(AlgoType.DE, 10, 5, None)
    with pytest.raises(ModuleNotFoundError):
        m.optimize(Sphere())
    assert m.status is OptimizationStatus.LOADED


def test_facade_warns_and_hands_no_parallel_settings(standin):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = Model("geatpy", "ga", 10, 3, n_islands=4)
    assert [str(w.message) for w in caught] == [
        "solver_id='GEATPY' 不支持并行参数 {'n_islands': 4}，已忽略；多岛屿/并行仅 PYGMO 支持。"]
    assert caught[0].filename == __file__
    assert type(m._impl) is GeatpyModel and m._impl.kwargs == {}
    with pytest.raises(NotImplementedError, match="geatpy 后端不支持 SA"):
        Model("GEATPY", "sa")


# ---- what geatpy is given -------------------------------------------------------------------


@pytest.mark.parametrize("name, shown", [("", "quor_evo"), ("mine", "mine")])
def test_description(standin, name, shown):
    p = Sphere(3, lb=[-1, 0, 2], ub=[1, 3, 2], n_obj=2, directions=[ObjType.MINIMIZE, ObjType.MAXIMIZE],
               var_types=[Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.BINARY], name=name)
    p.evaluate = lambda x: ([x[0], x[1]], [], [])
    GeatpyModel(AlgoType.NSGA2, 6, 2, None).optimize(p)
    (kind, desc, args), (kind2, field_args), (kind3, pop_args) = standin.calls[:3]
    assert (kind, kind2, kind3, args) == ("Problem", "crtfld", "Population", ())
    assert list(desc) == ["name", "M", "maxormins", "Dim", "varTypes", "lb", "ub", "lbin", "ubin"]
    assert desc == {"name": shown, "M": 2, "maxormins": [1, -1], "Dim": 3, "varTypes": [0, 1, 1],
                    "lb": [-1.0, 0.0, 2.0], "ub": [1.0, 3.0, 2.0], "lbin": [1, 1, 1], "ubin": [1, 1, 1]}
    encoding, var_types, ranges, borders = field_args
    assert encoding == "RI" and var_types.tolist() == [0, 1, 1] and var_types.dtype.kind == "i"
    assert ranges.dtype == float and ranges.tolist() == [[-1, 0, 2], [1, 3, 2]]
    assert borders.dtype.kind == "i" and borders.tolist() == [[1, 1, 1], [1, 1, 1]]
    assert pop_args[0] == "RI" and pop_args[2] == 6


def test_problem_class_is_made_per_run(standin, monkeypatch):
    seen = []
    original = standin.soea_DE_rand_1_bin_templet.__init__

    def spy(self, problem, population):
        seen.append(problem)
        original(self, problem, population)

    monkeypatch.setattr(standin.soea_DE_rand_1_bin_templet, "__init__", spy)
    m = GeatpyModel(AlgoType.DE, 4, 1, None)
    m.optimize(Sphere())
    m.optimize(Sphere())
    a, b = (type(p) for p in seen)
    assert a is not b and a.__bases__ == (standin.Problem,)
    assert a.__qualname__ == "GeatpyModel.optimize.<locals>._GeatpyProblem"
    assert [k for k in vars(a) if not k.startswith("__")] == ["aimFunc"] and "__init__" in vars(a)
    assert not hasattr(module, "_GeatpyProblem")


def test_settings_order_and_drawing(standin, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = GeatpyModel(AlgoType.GA, 4, 7, None, logTras=0, MAXGEN=2)
    m.optimize(Sphere())
    log = standin.attribute_log
    settings = [n for n in log if n in ("MAXGEN", "drawing", "logTras")]
    assert settings[-4:] == ["MAXGEN", "drawing", "logTras", "MAXGEN"]
    assert m.max_iter == 7 and m.History and len(m.History) == 2 and m.NEvals == 8
    assert os.listdir(tmp_path) == []
    GeatpyModel(AlgoType.GA, 4, 2, None, drawing=1).optimize(Sphere())
    assert os.listdir(tmp_path) == ["Trace Plot.svg"]


def test_refused_keyword_is_skipped(standin, monkeypatch):
    monkeypatch.setattr(standin.soea_SEGA_templet, "locked", property(lambda self: 1), raising=False)
    m = GeatpyModel(AlgoType.GA, 4, 2, None, locked=5, MAXGEN=1)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL and len(m.History) == 1


def test_cv_columns(standin):
    m = GeatpyModel(AlgoType.DE, 8, 3, 0)
    m.optimize(Constrained())
    pop = m.raw
    objs, eqs, ineqs = Constrained().evaluate_population(np.asarray(pop.Phen, float))
    assert pop.CV.shape == (8, 3)
    assert np.allclose(pop.CV, np.hstack([ineqs, np.abs(eqs) - 1e-6]))
    assert np.allclose(pop.ObjV, objs)
    m.optimize(Sphere())
    assert m.raw.CV is None


def test_vectorised_evaluate_population_is_called_once_per_population(standin):
    class Vectorised(Sphere):
        calls = []

        def evaluate(self, x):
            raise AssertionError("not per row")

        def evaluate_population(self, X):
            Vectorised.calls.append(X.shape)
            return (X ** 2).sum(axis=1, keepdims=True), np.zeros((len(X), 0)), np.zeros((len(X), 0))

    GeatpyModel(AlgoType.GA, 5, 3, 1).optimize(Vectorised())
    assert Vectorised.calls == [(5, 2)] * 3


# ---- reading results --------------------------------------------------------------------------


@pytest.mark.parametrize("direction, pick", [(ObjType.MINIMIZE, min), (ObjType.MAXIMIZE, max)])
def test_pair_result(standin, direction, pick):
    m = GeatpyModel(AlgoType.DE, 6, 4, 11)
    status = m.optimize(Linear(2, 0, 1, directions=[direction]))
    assert status is OptimizationStatus.OPTIMAL is m.status
    pop = m.raw
    assert isinstance(pop, standin.Population)
    assert m.ObjVal == pick(m.History) and m.History == sorted(m.History, reverse=pick is min)
    assert m.ObjVal == pytest.approx(m.X.sum()) and m.X.shape == (2,)
    assert m.NEvals == 24 and m.WallTime > 0 and m.ParetoFront is None


@pytest.mark.parametrize("trace", [{}, {"f_avg": [1.0]}, None])
def test_pair_result_without_best_trace(standin, monkeypatch, trace):
    original = standin.soea_SEGA_templet.run

    def run(self):
        result = original(self)
        if trace is None:
            object.__delattr__(self, "trace")
        else:
            object.__setattr__(self, "trace", trace)
        return result

    monkeypatch.setattr(standin.soea_SEGA_templet, "run", run)
    m = GeatpyModel(AlgoType.GA, 4, 3, 2)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL
    assert m.History == [] and m.ObjVal == pytest.approx(float(m.X @ m.X))


@pytest.mark.parametrize(
    "direction, gen, value",
    [(ObjType.MINIMIZE, 1, 3.0), (ObjType.MAXIMIZE, 0, 5.0)],
)
def test_triple_result(standin, monkeypatch, direction, gen, value):
    decisions = np.array([[0.1, 0.1], [0.2, 0.2], [0.3, 0.3], [0.4, 0.4]])
    trace = np.array([[9, 5], [9, 3], [9, 3], [9, 4]], dtype=float)
    monkeypatch.setattr(standin.soea_SEGA_templet, "run", lambda self: ("final", trace, decisions))
    m = GeatpyModel(AlgoType.GA, 4, 4, None)
    m.optimize(Linear(2, 0, 1, directions=[direction]))
    assert (m.ObjVal, m.History, m.raw) == (value, [5.0, 3.0, 3.0, 4.0], "final")
    assert m.X.tolist() == decisions[gen].tolist()


def test_triple_result_without_rows(standin, monkeypatch):
    monkeypatch.setattr(standin.soea_SEGA_templet, "run",
                        lambda self: ("final", np.empty((0, 2)), np.array([[0.5, 0.5]])))
    m = GeatpyModel(AlgoType.GA, 4, 4, None)
    m.optimize(Linear(2, 0, 1))
    assert m.ObjVal == math.inf and m.History == [] and m.X.tolist() == [0.5, 0.5]


def test_bad_result_shape_records_nothing(standin, monkeypatch):
    monkeypatch.setattr(standin.soea_SEGA_templet, "run", lambda self: (1, 2, 3, 4))
    m = GeatpyModel(AlgoType.GA, 4, 4, None)
    with pytest.raises(ValueError, match="too many values to unpack"):
        m.optimize(Sphere())
    assert m.status is OptimizationStatus.LOADED


def _front(standin, objv, phen):
    nd = standin.Population.__new__(standin.Population)
    nd.ObjV, nd.Phen = objv, phen
    return nd


@pytest.mark.parametrize("directions, row", [([ObjType.MINIMIZE] * 2, 1), ([ObjType.MAXIMIZE, ObjType.MINIMIZE], 0)])
def test_nsga2_representative(standin, monkeypatch, directions, row):
    objv = np.array([[3.0, 1.0], [1.0, 3.0], [2.0, 2.0]])
    phen = np.array([[0.3], [0.1], [0.2]])
    nd = _front(standin, objv, phen)
    monkeypatch.setattr(standin.moea_NSGA2_templet, "run", lambda self: [nd, "pop"])
    m = GeatpyModel(AlgoType.NSGA2, 4, 4, None)
    assert m.optimize(TwoObjectives(directions)) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == objv[row, 0] and m.X.tolist() == phen[row].tolist()
    assert m.ParetoFront.tolist() == objv.tolist() and m.ParetoSet.tolist() == phen.tolist()
    assert m.raw is nd and m.History == []


@pytest.mark.parametrize("objv", [None, np.empty((0, 2))])
def test_nsga2_empty_front(standin, monkeypatch, objv):
    nd = _front(standin, objv, None if objv is None else np.empty((0, 1)))
    monkeypatch.setattr(standin.moea_NSGA2_templet, "run", lambda self: [nd, "pop"])
    m = GeatpyModel(AlgoType.NSGA2, 4, 4, None)
    assert m.optimize(TwoObjectives([ObjType.MINIMIZE] * 2)) is OptimizationStatus.NO_SOLUTION_FOUND
    assert (m.ObjVal, m.X, m.ParetoFront, m.ParetoSet, m.History) == (math.inf, None, None, None, [])


@pytest.mark.parametrize("algorithm", [AlgoType.GA, AlgoType.DE])
def test_nothing_feasible(ea, algorithm):
    m = GeatpyModel(algorithm, 6, 3, 0, **QUIET)
    assert m.optimize(Never(1, 0, 1, n_ineq_cons=1)) is OptimizationStatus.NO_SOLUTION_FOUND
    assert m.X is None and m.ObjVal == math.inf and m.History == []


@pytest.mark.parametrize(
    "point, status",
    [([0.9, 0.1], OptimizationStatus.OPTIMAL), ([0.5 + 5e-7, 0.5], OptimizationStatus.OPTIMAL),
     ([0.6, 0.6], OptimizationStatus.INFEASIBLE), ([0.95, 0.05], OptimizationStatus.INFEASIBLE)],
)
def test_reported_point_is_checked(standin, monkeypatch, point, status):
    best = _front(standin, np.array([[0.0]]), np.array([point]))
    monkeypatch.setattr(standin.soea_DE_rand_1_bin_templet, "run", lambda self: [best, "pop"])
    m = GeatpyModel(AlgoType.DE, 4, 4, None)
    assert m.optimize(Constrained()) is status is m.status
    assert m.X.tolist() == point


@pytest.mark.parametrize("attrs, count", [({"evalsNum": 12.0}, 12), ({"evals": 5}, 5), ({}, 0),
                                         ({"evalsNum": "x", "evals": 3}, 3)])
def test_evaluation_count(standin, monkeypatch, attrs, count):
    original = standin.soea_SEGA_templet.run

    def run(self):
        result = original(self)
        object.__delattr__(self, "evalsNum")
        for k, v in attrs.items():
            object.__setattr__(self, k, v)
        return result

    monkeypatch.setattr(standin.soea_SEGA_templet, "run", run)
    m = GeatpyModel(AlgoType.GA, 4, 2, None)
    m.optimize(Sphere())
    assert m.NEvals == count and type(m.NEvals) is int


def test_failed_run(standin):
    class Fails(Sphere):
        def evaluate(self, x):
            raise ValueError("bad point")

    m = GeatpyModel(AlgoType.DE, 4, 2, None)
    m.optimize(Sphere())
    with pytest.raises(RuntimeError) as info:
        m.optimize(Fails())
    assert str(info.value) == "geatpy 求解失败：bad point"
    assert type(info.value.__cause__) is ValueError and info.value.__cause__.args == ("bad point",)
    assert (m.status, m.X, m.ObjVal, m.History, m.NEvals, m.raw) == (OptimizationStatus.ERROR, None, math.inf, [], 0, None)
    assert m.WallTime > 0


def test_interrupt_passes_through_unrecorded(standin, monkeypatch):
    def run(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(standin.soea_SEGA_templet, "run", run)
    m = GeatpyModel(AlgoType.GA, 4, 2, None)
    with pytest.raises(KeyboardInterrupt):
        m.optimize(Sphere())
    assert m.status is OptimizationStatus.LOADED


def test_failed_run_through_the_facade(standin):
    class Fails(Sphere):
        def evaluate(self, x):
            raise ValueError("bad point")

    m = Model("GEATPY", "DE", 4, 2)
    with pytest.raises(RuntimeError, match="geatpy 求解失败：bad point"):
        m.optimize(Fails())
    assert m.status is OptimizationStatus.LOADED and m._impl.status is OptimizationStatus.ERROR


def test_negative_seed_is_ignored(standin):
    m = GeatpyModel(AlgoType.GA, 4, 2, -1)
    assert m.optimize(Sphere()) is OptimizationStatus.OPTIMAL


# ---- end to end (the real geatpy where installed) -------------------------------------------------


@pytest.mark.parametrize("algorithm", ["GA", "DE"])
def test_seed_repeats_a_run(ea, algorithm):
    runs = []
    for _ in range(2):
        m = Model("GEATPY", algorithm, 20, 10, seed=5, **QUIET)
        m.optimize(Sphere(3))
        runs.append((m.X.tolist(), m.ObjVal, list(m.History)))
    assert runs[0] == runs[1]
    m = Model("GEATPY", algorithm, 20, 10, seed=6, **QUIET)
    m.optimize(Sphere(3))
    assert m.X.tolist() != runs[0][0]


@pytest.mark.parametrize("algorithm", ["GA", "DE"])
def test_minimise_and_maximise(ea, algorithm):
    m = Model("GEATPY", algorithm, 30, 30, seed=1, **QUIET)
    assert m.optimize(Linear(2, 0, 1, directions=[ObjType.MAXIMIZE])) is OptimizationStatus.OPTIMAL
    assert m.ObjVal > 1.5 and m.ObjVal == pytest.approx(m.X.sum())
    m.optimize(Linear(2, 0, 1))
    assert m.ObjVal < 0.5 and m.ObjVal == pytest.approx(m.X.sum())
    assert m.History and m.NEvals > 0


def test_integer_variables(ea):
    class Ints(Problem):
        def evaluate(self, x):
            return float((x[0] - 2.4) ** 2 + (x[1] - 0.6) ** 2)

    m = Model("GEATPY", "GA", 30, 30, seed=2, **QUIET)
    m.optimize(Ints(2, -5, 5, var_types=[Vtype.INTEGER, Vtype.CONTINUOUS]))
    assert m.X[0] == round(m.X[0]) and m.X[0] in (2.0, 3.0)
    # integer variables stay within fractional bounds
    m.optimize(Ints(2, [-1.5, 0], [1.5, 1], var_types=[Vtype.BINARY, Vtype.CONTINUOUS]))
    pop = np.asarray(m.raw.Phen)
    assert set(np.unique(pop[:, 0])) <= {-1.0, 0.0, 1.0} and m.X[0] == 1.0


def test_equality_constraint_is_met(ea):
    if ea.__version__ == "stand-in":
        pytest.skip("the stand-in's random search meets no equality")
    class Half(Problem):
        def evaluate(self, x):
            return [float(x @ x)], [x[0] + x[1] - 1], []

    m = Model("GEATPY", "DE", 50, 200, seed=3, **QUIET)
    assert m.optimize(Half(2, 0, 1, n_eq_cons=1)) is OptimizationStatus.OPTIMAL
    assert abs(m.X.sum() - 1) <= 1e-6


def test_nsga2_front(ea):
    m = Model("GEATPY", "NSGA2", 20, 20, seed=4, **QUIET)
    assert m.optimize(TwoObjectives([ObjType.MINIMIZE, ObjType.MAXIMIZE])) is OptimizationStatus.OPTIMAL
    front, pset = m.ParetoFront, m.ParetoSet
    assert front.shape[1] == 2 and len(front) == len(pset) >= 1
    assert np.allclose(front[:, 0], pset[:, 0]) and np.allclose(front[:, 1], (pset[:, 0] - 1) ** 2)
    rep = int(np.argmin(front[:, 0]))
    assert m.ObjVal == front[rep, 0] and m.X.tolist() == pset[rep].tolist()


# ---- runs without a usable value ----------------------------------------------------------------


@pytest.mark.parametrize(
    "value, direction, status",
    [(math.nan, ObjType.MINIMIZE, OptimizationStatus.NO_SOLUTION_FOUND),
     (math.inf, ObjType.MINIMIZE, OptimizationStatus.NO_SOLUTION_FOUND),
     (-math.inf, ObjType.MAXIMIZE, OptimizationStatus.NO_SOLUTION_FOUND),
     (1e30, ObjType.MINIMIZE, OptimizationStatus.OPTIMAL),
     (math.inf, ObjType.MAXIMIZE, OptimizationStatus.OPTIMAL)],
)
def test_best_individual_without_a_usable_value(standin, monkeypatch, value, direction, status):
    best = _front(standin, np.array([[value]]), np.array([[0.5, 0.5]]))
    monkeypatch.setattr(standin.soea_DE_rand_1_bin_templet, "run", lambda self: [best, "pop"])
    m = GeatpyModel(AlgoType.DE, 4, 4, None)
    assert m.optimize(Linear(2, 0, 1, directions=[direction])) is status is m.status
    expected = (None, math.inf) if status is OptimizationStatus.NO_SOLUTION_FOUND else ([0.5, 0.5], value)
    assert (None if m.X is None else m.X.tolist(), m.ObjVal) == expected


@pytest.mark.parametrize(
    "last, gen",
    [([math.nan, 3.0, math.nan, 4.0], 1), ([math.nan, math.inf], None), ([math.nan, math.nan], None)],
)
def test_trace_without_a_usable_value_never_wins(standin, monkeypatch, last, gen):
    trace = np.column_stack([np.full(len(last), 9.0), last])
    decisions = np.arange(2 * len(last), dtype=float).reshape(-1, 2)
    monkeypatch.setattr(standin.soea_SEGA_templet, "run", lambda self: ("final", trace, decisions))
    m = GeatpyModel(AlgoType.GA, 4, 4, None)
    status = m.optimize(Linear(2, 0, 1))
    assert np.array_equal(m.History, last, equal_nan=True)
    if gen is None:
        assert (status, m.X, m.ObjVal) == (OptimizationStatus.NO_SOLUTION_FOUND, None, math.inf)
    else:
        assert (status, m.X.tolist(), m.ObjVal) == (OptimizationStatus.OPTIMAL, decisions[gen].tolist(), last[gen])


def test_nsga2_front_members_without_a_usable_value_are_left_out(standin, monkeypatch):
    objv = np.array([[math.nan, 0.0], [3.0, 1.0], [0.5, -math.inf], [1.0, 3.0], [0.0, math.inf]])
    phen = np.arange(5, dtype=float)[:, None]
    nd = _front(standin, objv, phen)
    monkeypatch.setattr(standin.moea_NSGA2_templet, "run", lambda self: [nd, "pop"])
    m = GeatpyModel(AlgoType.NSGA2, 4, 4, None)
    # the second objective is maximised: -inf is its worst value, +inf its best
    assert m.optimize(TwoObjectives([ObjType.MINIMIZE, ObjType.MAXIMIZE])) is OptimizationStatus.OPTIMAL
    assert m.ParetoFront.tolist() == [[3.0, 1.0], [1.0, 3.0], [0.0, math.inf]] and m.ParetoSet.tolist() == [[1.0], [3.0], [4.0]]
    assert (m.ObjVal, m.X.tolist()) == (0.0, [4.0])
    nd.ObjV, nd.Phen = objv[[0, 2]], phen[[0, 2]]
    assert m.optimize(TwoObjectives([ObjType.MINIMIZE, ObjType.MAXIMIZE])) is OptimizationStatus.NO_SOLUTION_FOUND
    assert (m.ParetoFront, m.ParetoSet, m.X, m.ObjVal) == (None, None, None, math.inf)


class Flat(Problem):
    def __init__(self, value, n_obj=1):
        super().__init__(2, 0, 1, n_obj=n_obj)
        self.value = value

    def evaluate(self, x):
        return [self.value] * self.n_obj, [], []


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("algorithm", ["GA", "DE", "NSGA2"])
@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_a_run_without_a_usable_value_finds_nothing(ea, algorithm, value):
    m = Model("GEATPY", algorithm, 8, 3, seed=1, **QUIET)
    assert m.optimize(Flat(value, 2 if algorithm == "NSGA2" else 1)) is OptimizationStatus.NO_SOLUTION_FOUND
    assert (m.X, m.ObjVal, m.ParetoFront, m.ParetoSet) == (None, math.inf, None, None)


class HalfNaN(Problem):
    """(x0 - 0.7)^2 + x1^2 (and x1), NaN where x0 < 0.5; an inequality -1, NaN where x1 > 0.5."""

    def __init__(self, n_obj=1, n_ineq_cons=0, directions=None):
        super().__init__(2, 0, 1, n_obj=n_obj, n_ineq_cons=n_ineq_cons, directions=directions)

    def evaluate(self, x):
        f = [float((x[0] - 0.7) ** 2 + x[1] ** 2), float(x[1])][:self.n_obj]
        return [math.nan] * self.n_obj if x[0] < 0.5 else f, [], [math.nan if x[1] > 0.5 else -1.0][:self.n_ineq_cons]


def test_nan_reaches_geatpy_as_the_worst_value(standin):
    m = GeatpyModel(AlgoType.DE, 8, 3, 0)
    m.optimize(HalfNaN(n_ineq_cons=1, directions=[ObjType.MAXIMIZE]))
    pop = m.raw
    x = np.asarray(pop.Phen)
    assert (x[:, 0] < 0.5).any() and (x[:, 1] > 0.5).any()
    assert np.array_equal(pop.ObjV[:, 0], np.where(x[:, 0] < 0.5, -math.inf, (x[:, 0] - 0.7) ** 2 + x[:, 1] ** 2))
    assert np.array_equal(pop.CV[:, 0], np.where(x[:, 1] > 0.5, math.inf, -1.0))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("algorithm", ["GA", "DE", "NSGA2"])
def test_nan_never_wins(ea, algorithm):
    p = HalfNaN(2 if algorithm == "NSGA2" else 1)
    m = Model("GEATPY", algorithm, 20, 20, seed=1, **QUIET)
    assert m.optimize(p) is OptimizationStatus.OPTIMAL
    assert m.X[0] >= 0.5 and m.ObjVal == p.evaluate(m.X)[0][0]
    if algorithm == "NSGA2":
        assert not np.isnan(m.ParetoFront).any() and np.all(m.ParetoSet[:, 0] >= 0.5)


# ---- numbers as data arrives from numpy ---------------------------------------------------------

NUMPY_INTEGERS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
NUMPY_REALS = NUMPY_INTEGERS + [np.float16, np.float32, np.float64, np.longdouble]


class Returns(Problem):
    """10 * |x - 0.5|^2 on [-2, 2]^2, returned as `kind` of its value."""

    def __init__(self, kind):
        super().__init__(2, -2, 2)
        self.kind = kind

    def evaluate(self, x):
        return self.kind(np.sum((x - 0.5) ** 2) * 10)


def run_result(m, problem):
    assert m.optimize(problem) is OptimizationStatus.OPTIMAL
    return m.X.tolist(), m.ObjVal, list(m.History), m.NEvals


@pytest.mark.parametrize(
    "kind", NUMPY_REALS + [np.bool_, np.array, lambda v: np.array(v, dtype=np.float32), lambda v: np.array(int(v))])
def test_evaluate_may_return_any_real_number(ea, kind):
    got = run_result(Model("GEATPY", "DE", 10, 5, seed=3, **QUIET), Returns(kind))
    # the same numbers returned as Python floats
    assert got == run_result(Model("GEATPY", "DE", 10, 5, seed=3, **QUIET), Returns(lambda v: float(kind(v))))


def test_a_result_that_is_no_real_number_fails_the_run_naming_evaluate(ea):
    m = GeatpyModel(AlgoType.DE, 10, 5, 1, **QUIET)
    with pytest.raises(RuntimeError) as info:
        m.optimize(Returns(lambda v: np.array([v])))
    assert str(info.value) == ("geatpy 求解失败：Returns.evaluate 须返回一个实数，或 (objectives, eq, ineq) 三项（各为数的序列），"
                               "收到 ndarray：not enough values to unpack (expected 3, got 1)")
    assert m.status is OptimizationStatus.ERROR


@pytest.mark.parametrize("kind", NUMPY_INTEGERS + [np.array])
def test_model_settings_take_numpy_integers(ea, kind):
    got = run_result(Model("GEATPY", "GA", kind(10), kind(5), seed=kind(3), **QUIET), Returns(float))
    assert got == run_result(Model("GEATPY", "GA", 10, 5, seed=3, **QUIET), Returns(float))
