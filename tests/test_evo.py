"""quor.evo: enumerations, Problem, the model contract, the facade and the package entry."""
import enum
import inspect
import math
import subprocess
import sys
import textwrap
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quor
import quor.evo
from quor.evo import AlgoType, IEvoModel, Model, ObjType, OptimizationStatus, Problem, Vtype, success
from quor.evo import constants, interface_, model as model_module, problem as problem_module


class Sphere(Problem):
    def __init__(self, n=2, **kw):
        super().__init__(n, -5, 5, **kw)

    def evaluate(self, x):
        return float(np.dot(x, x))


# ---- package entry -------------------------------------------------------------------


def test_star_import_binds_the_eight_names():
    ns = {}
    exec("from quor.evo import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(
        ["Problem", "Model", "IEvoModel", "AlgoType", "ObjType", "Vtype", "OptimizationStatus", "success"])
    assert quor.evo.__all__ == ["Problem", "Model", "IEvoModel", "AlgoType", "ObjType", "Vtype",
                                "OptimizationStatus", "success"]
    assert quor.evo.__doc__ is None


def test_import_loads_no_back_end_and_no_solver_package():
    code = """
        import sys, quor
        print([m for m in sys.modules if m.startswith('quor.evo')])
        import quor.evo
        print(sorted(m for m in sys.modules if m.startswith('quor.evo')))
        print([m for m in ('geatpy', 'pygmo', 'sko') if m in sys.modules])
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "[]",
        "['quor.evo', 'quor.evo.constants', 'quor.evo.interface_', 'quor.evo.model', 'quor.evo.problem']",
        "[]",
    ]


def test_the_tool_set_has_its_own_classes():
    assert quor.evo.Model is not quor.Model
    assert quor.evo.OptimizationStatus is not quor.OptimizationStatus
    assert Model.__bases__ == (IEvoModel,) and type(IEvoModel) is __import__("abc").ABCMeta


@pytest.mark.parametrize(
    "mod, names",
    [
        (constants, ["Enum", "Vtype", "ObjType", "OptimizationStatus", "AlgoType", "success"]),
        (problem_module, ["annotations", "np", "ObjType", "Vtype", "EvalRet", "Problem"]),
        (interface_, ["annotations", "ABCMeta", "abstractmethod", "Any", "np", "OptimizationStatus", "Problem",
                      "IEvoModel"]),
        (model_module, ["annotations", "warnings", "Any", "Literal", "AlgoType", "OptimizationStatus", "IEvoModel",
                        "Problem", "EVO_SOLVERS", "Model", "_coerce_algo"]),
    ],
)
def test_module_namespaces(mod, names):
    assert [n for n in vars(mod) if not n.startswith("__")] == names
    assert mod.__doc__ is None


# ---- enumerations ----------------------------------------------------------------------


def test_enumerations():
    for e in (Vtype, ObjType, OptimizationStatus, AlgoType):
        assert e.__bases__ == (enum.Enum,)
    assert [m.value for m in OptimizationStatus] == [-1, 0, 1, 2, 3, 5, 6, 10000]
    assert [(m.name, m.value) for m in Vtype] == [("BINARY", "B"), ("CONTINUOUS", "C"), ("INTEGER", "I")]
    assert [(m.name, m.value) for m in ObjType] == [("MINIMIZE", "MIN"), ("MAXIMIZE", "MAX")]
    assert "/".join(m.name for m in AlgoType) == "GA/DE/PSO/SA/NSGA2/CMAES"
    assert AlgoType("SA") is AlgoType["SA"] is AlgoType.SA
    assert Vtype.BINARY != "B" and Vtype.BINARY != quor.BINARY
    assert Vtype.__doc__ == "决策变量类型。" and ObjType.__doc__ == "目标方向。"
    assert OptimizationStatus.__doc__ == "求解状态（与 quor 主包语义对齐，但本子包自维护）。"
    assert AlgoType.__doc__ == "统一算法名 —— 适配器内部映射到各后端的具体实现。"
    assert constants.__all__ == ["Vtype", "ObjType", "OptimizationStatus", "AlgoType", "success"]


@pytest.mark.parametrize("bad", [4, 7])
def test_status_values_skipped(bad):
    with pytest.raises(ValueError):
        OptimizationStatus(bad)


def test_algotype_names_are_case_sensitive():
    with pytest.raises(KeyError):
        AlgoType["ga"]


@pytest.mark.parametrize(
    "status, expected",
    [(OptimizationStatus.OPTIMAL, True), (OptimizationStatus.FEASIBLE, True), (OptimizationStatus.LOADED, False),
     (OptimizationStatus.ERROR, False), (OptimizationStatus.INFEASIBLE, False),
     (OptimizationStatus.NO_SOLUTION_FOUND, False), (0, False), ("OPTIMAL", False), (quor.OPTIMAL, False)],
)
def test_success(status, expected):
    assert success(status) is expected


def test_success_signature():
    assert success.__annotations__ == {"status": OptimizationStatus, "return": bool}
    assert success.__doc__ == "是否求得可用解（OPTIMAL 或 FEASIBLE）。"


# ---- Problem ---------------------------------------------------------------------------


def test_problem_defaults():
    p = Problem(2, 0, [1, 2])
    assert p.lb.tolist() == [0.0, 0.0] and p.ub.tolist() == [1.0, 2.0] and p.lb.dtype == np.float64
    assert p.var_types == [Vtype.CONTINUOUS] * 2 and p.directions == [ObjType.MINIMIZE]
    assert (p.name, p.n_obj, p.n_eq_cons, p.n_ineq_cons) == ("", 1, 0, 0)
    assert list(vars(p)) == ["name", "n_dim", "lb", "ub", "n_obj", "n_eq_cons", "n_ineq_cons", "var_types", "directions"]
    assert Problem.__bases__ == (object,) and type(Problem) is type
    assert problem_module.__all__ == ["Problem"]


def test_problem_signature_and_annotations():
    sig = inspect.signature(Problem.__init__)
    assert str(sig) == ("(self, n_dim: 'int', lb: 'list[float] | float', ub: 'list[float] | float', n_obj: 'int' = 1, "
                        "n_eq_cons: 'int' = 0, n_ineq_cons: 'int' = 0, var_types: 'list[Vtype] | None' = None, "
                        "directions: 'list[ObjType] | None' = None, name: 'str' = '') -> 'None'")
    assert Problem._unpack.__doc__ == "把 evaluate 返回值统一拆成 (objectives, eq, ineq)。"
    assert Problem.maxormins.__doc__ == "geatpy 风格：MINIMIZE→1，MAXIMIZE→-1。"


def test_problem_copies_its_inputs_and_converts_counts():
    lb = np.zeros(3)
    types = (Vtype.INTEGER, Vtype.CONTINUOUS, Vtype.BINARY)
    p = Problem(3.9, lb, 4, n_obj=2.0, var_types=types, directions=[ObjType.MINIMIZE, ObjType.MAXIMIZE])
    lb[0] = 9
    assert p.n_dim == 3 and p.n_obj == 2 and p.lb[0] == 0.0 and type(p.var_types) is list
    assert p.has_integer() and p.integer_idx() == [0, 2] and p.maxormins() == [1, -1]
    assert p.is_multi_obj() and not p.is_constrained()


def test_problem_empty_dimension():
    p = Problem(0, 0, 0)
    assert p.lb.shape == (0,) and not p.has_integer() and p.integer_idx() == []


@pytest.mark.parametrize(
    "args, kw, error, text",
    [
        ((-1, 0, 1), {}, ValueError, "lb/ub 长度需等于 n_dim"),
        ((2, [0, 0, 0], [-1, -1]), {}, ValueError, "lb/ub 长度需等于 n_dim"),
        ((2, [0, 2], [1, 1]), {}, ValueError, "ub 须 >= lb"),
        ((2, 0, 1), {"var_types": [Vtype.INTEGER]}, ValueError, "var_types 长度需等于 n_dim"),
        ((2, 0, 1), {"directions": [ObjType.MINIMIZE] * 2}, ValueError, "directions 长度需等于 n_obj"),
        ((2, 0, 1), {"var_types": ["Q", "I"]}, ValueError, "var_types 中有无法识别的变量类型：'Q'"),
        ((2, 0, 1), {"var_types": [1, 2]}, ValueError, "var_types 中有无法识别的变量类型：1"),
        ((2, 0, 1), {"directions": ["minimum"]}, ValueError, "directions 中有无法识别的目标方向：'minimum'"),
        ((2, 0, 1), {"directions": [quor.CmpType.EQUAL]}, ValueError,
         "directions 中有无法识别的目标方向：<CmpType.EQUAL: 1>"),
    ],
)
def test_problem_errors(args, kw, error, text):
    with pytest.raises(error) as info:
        Problem(*args, **kw)
    assert str(info.value) == text and type(info.value) is error


# numbers as data arrives from numpy and pandas
NUMPY_INTEGERS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
NUMPY_REALS = NUMPY_INTEGERS + [np.float16, np.float32, np.float64, np.longdouble]


@pytest.mark.parametrize("kind", NUMPY_INTEGERS + [np.array])
def test_problem_counts_take_numpy_integers(kind):
    p = Problem(kind(3), 0, 1, n_obj=kind(2), n_eq_cons=kind(1), n_ineq_cons=kind(0))
    assert (p.n_dim, p.n_obj, p.n_eq_cons, p.n_ineq_cons) == (3, 2, 1, 0)
    assert all(type(v) is int for v in (p.n_dim, p.n_obj, p.n_eq_cons, p.n_ineq_cons))
    assert p.lb.shape == (3,) and p.directions == [ObjType.MINIMIZE] * 2


@pytest.mark.parametrize("kind", NUMPY_REALS + [np.array, lambda v: np.array(v, dtype=np.float32)])
def test_problem_bounds_take_numpy_numbers(kind):
    for lb, ub in ((kind(1), kind(3)), ([kind(1), kind(2)], np.array([kind(3), kind(3)]))):
        p = Problem(2, lb, ub)
        assert p.lb.tolist()[0] == 1.0 and p.ub.tolist() == [3.0, 3.0] and p.lb.dtype == np.float64
    with pytest.raises(ValueError, match="ub 须 >= lb"):
        Problem(2, kind(3), kind(1))


def test_problem_zero_dimensional_bound_is_one_bound_for_all():
    lb = np.array(0.5)
    p = Problem(3, lb, np.array(2, dtype=np.int64))
    assert p.lb.tolist() == [0.5] * 3 and p.ub.tolist() == [2.0] * 3 and p.lb.base is None
    with pytest.raises(ValueError, match="lb/ub 长度需等于 n_dim"):
        Problem(-1, np.array(0.0), 1)


@pytest.mark.parametrize(
    "given, expected",
    [
        (Vtype.INTEGER, Vtype.INTEGER),
        ("I", Vtype.INTEGER),
        ("i", Vtype.INTEGER),
        ("integer", Vtype.INTEGER),
        ("Binary", Vtype.BINARY),
        ("c", Vtype.CONTINUOUS),
        (quor.INTEGER, Vtype.INTEGER),
        (quor.BINARY, Vtype.BINARY),
        (np.str_("B"), Vtype.BINARY),
    ],
)
def test_var_types_are_normalised(given, expected):
    p = Problem(1, 0, 3, var_types=[given])
    assert p.var_types == [expected] and p.var_types[0] is expected
    assert p.has_integer() is (expected is not Vtype.CONTINUOUS)


@pytest.mark.parametrize(
    "given, sign",
    [("MIN", 1), ("min", 1), ("minimize", 1), ("Max", -1), ("maximize", -1), (quor.MINIMIZE, 1),
     (quor.MAXIMIZE, -1), (ObjType.MAXIMIZE, -1)],
)
def test_directions_are_normalised(given, sign):
    p = Problem(1, 0, 1, directions=[given])
    assert p.maxormins() == [sign] and isinstance(p.directions[0], ObjType)


def test_repr():
    assert repr(Problem(3, 0, 1)) == "Problem(n_dim=3, n_obj=1, n_eq=0, n_ineq_cons=0, int=False, name='')"
    assert repr(Sphere(name="s", var_types=["I", "C"])) == (
        "Sphere(n_dim=2, n_obj=1, n_eq=0, n_ineq_cons=0, int=True, name='s')")


@pytest.mark.parametrize(
    "r, expected",
    [
        (3, ([3.0], [], [])),
        (True, ([1.0], [], [])),
        (2.5, ([2.5], [], [])),
        (([1, 2], (), [0.5]), ([1.0, 2.0], [], [0.5])),
        ((np.array([1.0]), np.array([0.0]), ["2"]), ([1.0], [0.0], [2.0])),
        ([range(4, 5), [], []], ([4.0], [], [])),
    ],
)
def test_unpack(r, expected):
    got = Problem._unpack(r)
    assert got == expected and type(got) is tuple and all(type(v) is list for v in got)
    assert all(type(v) is float for part in got for v in part)
    assert Sphere()._unpack(r) == expected


@pytest.mark.parametrize(
    "r, error, text",
    [
        ((1.0, [], []), TypeError, "'float' object is not iterable"),
        ([1.0, 2.0], ValueError, "not enough values to unpack (expected 3, got 2)"),
        (([1], [], [], []), ValueError, "too many values to unpack (expected 3)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        ((["x"], [], []), ValueError, "could not convert string to float: 'x'"),
    ],
)
def test_unpack_errors(r, error, text):
    with pytest.raises(error) as info:
        Problem._unpack(r)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "r",
    [kind(3) for kind in NUMPY_REALS] + [np.float32(0.1), np.bool_(True), np.array(2.5), np.array(-4, dtype=np.int16),
                                        np.array(1.5, dtype=np.float32), np.array(True), Fraction(1, 3), Decimal("2.5")],
)
def test_unpack_takes_any_real_number(r):
    assert Problem._unpack(r) == ([float(r)], [], [])


class Returns(Problem):
    """Returns what it was made with."""

    def __init__(self, value, **kw):
        super().__init__(1, 0, 1, **kw)
        self.value = value

    def evaluate(self, x):
        return self.value


@pytest.mark.parametrize(
    "r",
    [kind(3) for kind in NUMPY_REALS] + [np.float32(0.1), np.bool_(True), np.array(2.5), np.array(-4, dtype=np.int16),
                                        Fraction(1, 3)],
)
def test_evaluate_population_takes_any_real_number(r):
    objs, eqs, ineqs = Returns(r).evaluate_population(np.zeros((2, 1)))
    assert objs.tolist() == [[float(r)]] * 2 and eqs.shape == ineqs.shape == (2, 0)


@pytest.mark.parametrize(
    "r, error, shown",
    [
        (np.array([1.0]), ValueError, "ndarray：not enough values to unpack (expected 3, got 1)"),
        (None, TypeError, "NoneType：cannot unpack non-iterable NoneType object"),
        ("1.25", ValueError, "str：too many values to unpack (expected 3)"),
        (1 + 2j, TypeError, "complex：cannot unpack non-iterable complex object"),
        (np.complex128(1), TypeError, "complex128：cannot unpack non-iterable numpy.complex128 object"),
        (np.complex64(1), TypeError, "complex64：cannot unpack non-iterable numpy.complex64 object"),
        (np.array(1 + 0j), TypeError, "ndarray：cannot unpack non-iterable numpy.ndarray object"),
        (np.datetime64(1, "D"), TypeError, "datetime64：cannot unpack non-iterable numpy.datetime64 object"),
        ((["x"], [], []), ValueError, "tuple：could not convert string to float: 'x'"),
    ],
)
def test_a_result_that_is_no_real_number_names_the_evaluate_method(r, error, shown):
    with pytest.raises(error) as info:
        Returns(r).evaluate_population(np.zeros((1, 1)))
    assert str(info.value) == "Returns.evaluate 须返回一个实数，或 (objectives, eq, ineq) 三项（各为数的序列），收到 " + shown
    assert type(info.value) is error and type(info.value.__cause__) is error


def test_base_evaluate_raises():
    p = Problem(1, 0, 1)
    with pytest.raises(NotImplementedError) as info:
        p.evaluate(np.zeros(1))
    assert str(info.value) == "子类须重写 evaluate(self, x)"
    with pytest.raises(NotImplementedError):
        p.evaluate_population(np.zeros((1, 1)))


class Constrained(Problem):
    """Two objectives, one equality and two inequalities; records the rows it sees."""

    def __init__(self, **kw):
        super().__init__(2, 0, 1, n_obj=2, n_eq_cons=1, n_ineq_cons=2, **kw)
        self.seen = []

    def evaluate(self, x):
        self.seen.append(x)
        return [x[0], x[1]], [x[0] + x[1] - 1], np.array([x[0] - 0.5, -x[1]])


def test_evaluate_population_default_loop():
    p = Constrained()
    X = np.array([[0.1, 0.2], [0.3, 0.4], [0.9, 0.0]])
    objs, eqs, ineqs = p.evaluate_population(X)
    assert objs.tolist() == X.tolist()
    assert np.allclose(eqs[:, 0], X.sum(axis=1) - 1) and eqs.shape == (3, 1)
    assert np.allclose(ineqs, np.c_[X[:, 0] - 0.5, -X[:, 1]])
    assert len(p.seen) == 3 and all(np.array_equal(a, b) for a, b in zip(p.seen, X))


def test_evaluate_population_shapes_and_broadcasting():
    class One(Problem):
        def evaluate(self, x):
            return [7.0], [99.0], []

    p = One(1, 0, 1, n_obj=2)
    objs, eqs, ineqs = p.evaluate_population(np.zeros((2, 1)))
    assert objs.tolist() == [[7.0, 7.0], [7.0, 7.0]] and eqs.shape == (2, 0) and ineqs.shape == (2, 0)
    objs, eqs, ineqs = p.evaluate_population(np.zeros((0, 1)))
    assert objs.shape == (0, 2) and eqs.shape == (0, 0)


def test_evaluate_population_errors():
    class Bare(Problem):
        def evaluate(self, x):
            return 1.0

    with pytest.raises(ValueError, match="could not broadcast"):
        Bare(1, 0, 1, n_ineq_cons=1).evaluate_population(np.zeros((1, 1)))

    class Three(Problem):
        def evaluate(self, x):
            return [1.0, 2.0, 3.0], [], []

    with pytest.raises(ValueError, match="could not broadcast"):
        Three(1, 0, 1, n_obj=2).evaluate_population(np.zeros((1, 1)))
    with pytest.raises(AttributeError):
        Bare(1, 0, 1).evaluate_population([[0.0]])


def test_evaluate_population_uses_the_subclass_unpack():
    class Own(Problem):
        def evaluate(self, x):
            return {"f": x[0]}

        @staticmethod
        def _unpack(r):
            return [r["f"] * 2], [], []

    objs, _, _ = Own(1, 0, 3).evaluate_population(np.array([[1.0], [2.0]]))
    assert objs.tolist() == [[2.0], [4.0]]


def test_evaluate_population_stops_at_the_first_error():
    class Fails(Problem):
        calls = 0

        def evaluate(self, x):
            Fails.calls += 1
            if Fails.calls == 2:
                raise KeyError("boom")
            return 0.0

    with pytest.raises(KeyError):
        Fails(1, 0, 1).evaluate_population(np.zeros((5, 1)))
    assert Fails.calls == 2


# ---- IEvoModel ---------------------------------------------------------------------------


class Dummy(IEvoModel):
    def optimize(self, problem):
        return super().optimize(problem)


def test_new_model_attributes():
    m, n = Dummy(), Dummy()
    assert m.status is OptimizationStatus.LOADED and m.ObjVal == math.inf
    assert m.X is m.ParetoFront is m.ParetoSet is m.raw is None
    assert m.History == [] and m.History is not n.History and m.NEvals == 0 and m.WallTime == 0.0
    assert list(vars(m)) == ["status", "ObjVal", "X", "ParetoFront", "ParetoSet", "History", "NEvals", "WallTime", "raw"]
    assert m.optimize(None) is None
    assert interface_.__all__ == ["IEvoModel"]


def test_abstract():
    with pytest.raises(TypeError):
        IEvoModel()

    class NoOptimize(IEvoModel):
        pass

    with pytest.raises(TypeError):
        NoOptimize()


@pytest.mark.parametrize(
    "best_y, objval",
    [(None, math.inf), (math.inf, math.inf), (3, 3.0), (np.array([[2.5, 7.0]]), 2.5), (np.float32(1.5), 1.5)],
)
def test_apply_result_objval(best_y, objval):
    m = Dummy()
    assert m._apply_result(status=OptimizationStatus.OPTIMAL, best_x=None, best_y=best_y) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == objval and type(m.ObjVal) is float


def test_apply_result_writes_all_and_failure_resets():
    m = Dummy()
    history, x, front = [4.0, 3.0], np.array([1.0]), np.zeros((1, 2))
    m._apply_result(status=OptimizationStatus.OPTIMAL, best_x=x, best_y=3.0, history=history, n_evals=7,
                    wall_time=0.5, pareto_front=front, pareto_set=front, raw="r")
    assert m.X is x and m.History is history and m.NEvals == 7 and m.WallTime == 0.5
    assert m.ParetoFront is front and m.raw == "r"
    m._apply_result(status=OptimizationStatus.ERROR, best_x=None, best_y=math.inf, wall_time=0.25)
    assert (m.status, m.X, m.ObjVal, m.History, m.NEvals, m.WallTime, m.ParetoFront, m.ParetoSet, m.raw) == (
        OptimizationStatus.ERROR, None, math.inf, [], 0, 0.25, None, None, None)


def test_apply_result_errors_leave_the_rest():
    m = Dummy()
    with pytest.raises(IndexError):
        m._apply_result(status=OptimizationStatus.OPTIMAL, best_x="x", best_y=np.array([]))
    assert m.status is OptimizationStatus.OPTIMAL and m.X == "x" and m.ObjVal == math.inf
    with pytest.raises(TypeError):
        m._apply_result(status=OptimizationStatus.OPTIMAL, best_x=None)
    with pytest.raises(TypeError):
        m._apply_result(OptimizationStatus.OPTIMAL, None, 1.0)


def test_contract_signatures():
    sig = inspect.signature(IEvoModel._apply_result)
    assert [p.kind for p in list(sig.parameters.values())[1:]] == [inspect.Parameter.KEYWORD_ONLY] * 9
    assert sig.parameters["best_x"].annotation == "np.ndarray | None"
    assert IEvoModel._apply_result.__doc__ == "后端实现统一调此方法写回结果属性。"
    assert IEvoModel.optimize.__isabstractmethod__
    assert IEvoModel.__doc__.startswith("智能算法后端统一接口。")


# ---- facade ------------------------------------------------------------------------------


def _hide(monkeypatch, name):
    monkeypatch.setitem(sys.modules, name, None)


class _Fake(IEvoModel):
    """A back end that records its construction and returns what it is told."""

    made = []

    def __init__(self, *args, **kw):
        super().__init__()
        _Fake.made.append((args, kw))
        self.fail = None

    def optimize(self, problem):
        if self.fail:
            self._apply_result(status=OptimizationStatus.ERROR, best_x=None, best_y=math.inf)
            raise RuntimeError("boom")
        return self._apply_result(status=OptimizationStatus.FEASIBLE, best_x=np.ones(1), best_y=2.0,
                                  history=[3.0, 2.0], n_evals=9, wall_time=0.1, raw=problem)


@pytest.fixture
def fake_backends(monkeypatch):
    """SKO and PYGMO back-end modules replaced by a recording stand-in."""
    import types

    for name, cls, package in (("quor.evo.sko_model", "SkoModel", "sko"), ("quor.evo.pygmo_model", "PygmoModel", "pygmo")):
        module = types.ModuleType(name)
        setattr(module, cls, _Fake)
        monkeypatch.setitem(sys.modules, name, module)
        monkeypatch.setitem(sys.modules, package, types.ModuleType(package))
    _Fake.made.clear()
    return _Fake.made


@pytest.mark.parametrize(
    "arg, member",
    [("ga", AlgoType.GA), ("Nsga2", AlgoType.NSGA2), (AlgoType.PSO, AlgoType.PSO)],
)
def test_coerce_algo(arg, member):
    assert model_module._coerce_algo(arg) is member


def test_coerce_algo_error():
    with pytest.raises(ValueError) as info:
        model_module._coerce_algo("simulated_annealing")
    assert str(info.value) == "未知 algorithm='simulated_annealing'，可选：GA/DE/PSO/SA/NSGA2/CMAES"
    assert type(info.value.__cause__) is KeyError


def test_facade_signature():
    assert str(inspect.signature(Model.__init__)) == (
        "(self, solver_id: 'EVO_SOLVERS | str' = 'PYGMO', algorithm: 'AlgoType | str' = <AlgoType.DE: 'DE'>, "
        "pop_size: 'int' = 50, max_iter: 'int' = 200, seed: 'int | None' = None, n_islands: 'int' = 1, "
        "topology: 'str' = 'fully_connected', bfe: 'bool' = False, n_threads: 'int' = 1, **kwargs: 'Any') -> 'None'")
    assert model_module.__all__ == ["Model", "EVO_SOLVERS"]
    assert model_module.EVO_SOLVERS.__args__ == ("GEATPY", "SKO", "PYGMO")
    assert Model.__doc__.startswith("智能算法统一门面。") and "未安装对应依赖时抛 ``ImportError`` 并提示安装命令。" in Model.__doc__


@pytest.mark.parametrize(
    "solver_id, kw, shown",
    [
        ("sko", {"bfe": True, "n_threads": 2}, "{'bfe': True, 'n_threads': 2}"),
        ("sko", {"n_islands": 4, "topology": "ring"}, "{'n_islands': 4, 'topology': 'ring'}"),
        ("gurobi", {"n_threads": 2}, "{'n_threads': 2}"),
    ],
)
def test_facade_warning_text_and_location(fake_backends, solver_id, kw, shown):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            Model(solver_id, "DE", **kw)
        except ValueError as e:
            assert str(e) == "未知 solver_id='GUROBI'，可选：GEATPY / SKO / PYGMO"
    assert len(caught) == 1 and caught[0].category is UserWarning
    sid = solver_id.upper()
    assert str(caught[0].message) == f"solver_id='{sid}' 不支持并行参数 {shown}，已忽略；多岛屿/并行仅 PYGMO 支持。"
    assert caught[0].filename == __file__


@pytest.mark.parametrize(
    "kw",
    [{}, {"n_islands": 1, "topology": "fully_connected", "bfe": False, "n_threads": 1}, {"bfe": 0},
     {"n_islands": 1.0}],
)
def test_facade_no_warning_for_defaults(fake_backends, kw):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = Model("sko", "de", **kw)
    assert m.solver_id == "SKO" and m.algorithm is AlgoType.DE


def test_facade_pygmo_takes_the_parallel_settings_without_warning(fake_backends):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Model("pygmo", n_islands=4, topology="ring", bfe=True, n_threads=2, gen=5)
        Model()
    assert fake_backends == [
        ((AlgoType.DE, 50, 200, None), {"n_islands": 4, "topology": "ring", "bfe": True, "n_threads": 2, "gen": 5}),
        ((AlgoType.DE, 50, 200, None), {"n_islands": 1, "topology": "fully_connected", "bfe": False, "n_threads": 1}),
    ]


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("gurobi",), ValueError, "未知 solver_id='GUROBI'，可选：GEATPY / SKO / PYGMO"),
        ((None,), ValueError, "未知 solver_id='NONE'，可选：GEATPY / SKO / PYGMO"),
        (("gurobi", "nope"), ValueError, "未知 algorithm='nope'，可选：GA/DE/PSO/SA/NSGA2/CMAES"),
    ],
)
def test_facade_errors(args, error, text):
    with pytest.raises(error) as info:
        Model(*args)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "solver_id, package, text",
    [
        ("GEATPY", "geatpy", "未找到 geatpy 库，请安装：pip install geatpy"),
        ("sko", "sko", "未找到 scikit-opt 库，请安装：pip install scikit-opt"),
        ("Pygmo", "pygmo", "未找到 pygmo 库，请安装：conda install -c conda-forge pygmo"),
    ],
)
def test_facade_missing_package(monkeypatch, solver_id, package, text):
    _hide(monkeypatch, package)
    with pytest.raises(ImportError) as info:
        Model(solver_id)
    assert str(info.value) == text and type(info.value) is ImportError
    assert isinstance(info.value.__cause__, ImportError)


def test_facade_copies_the_back_ends_result(fake_backends):
    m = Model("sko", "ga", 10, 20, 3, flag=1)
    assert fake_backends == [((AlgoType.GA, 10, 20, 3), {"flag": 1})]
    p = Sphere()
    status = m.optimize(p)
    assert status is OptimizationStatus.FEASIBLE is m.status
    for name in ("ObjVal", "X", "ParetoFront", "ParetoSet", "History", "NEvals", "WallTime", "raw"):
        assert getattr(m, name) is getattr(m._impl, name)
    m2 = Model("sko", "ga")
    m2._impl.fail = True
    with pytest.raises(RuntimeError):
        m2.optimize(p)
    assert m2.status is OptimizationStatus.LOADED and m2.ObjVal == math.inf
    assert m2._impl.status is OptimizationStatus.ERROR


def test_native_functions_pickle_and_copy_by_reference():
    import copy
    import pickle

    for f in (success, model_module._coerce_algo, Problem.evaluate_population):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.deepcopy(f) is f and copy.copy(f) is f
