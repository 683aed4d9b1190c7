"""quor.cpmodel: CpModel's construction, forwarding, bound scaling and declaration."""
import copy
import inspect
import math
import pickle
import re
import subprocess
import sys
import textwrap
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quor
import quor.cpmodel as cpm
from quor import CpModel, Model
from quor.constants import CmpType, CpDomain, ObjType, OptimizationStatus, SOSType, Vtype
from quor.interface_ import ICpModel, IModel, IVar
from quor.tupledict import tupledict
from quor.variable import CpVar

BIG_M = 4242  # the recording back end's INFINITY, told apart from the module's


class Recorder:
    """A back end that records every call and answers ('result', name)."""

    INFINITY = BIG_M
    ObjVal = 12.5

    def __init__(self):
        self.calls = []
        self.Params = object()

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return ("result", name)
        return record


@pytest.fixture
def rec():
    m = CpModel()
    m._model = Recorder()
    return m


def test_recorder_is_the_backend(rec):
    assert rec.Params is rec._model.Params
    assert rec.ObjVal == 12.5


# ---- forwarding: call shapes and results ----------------------------------------------

X, Y, E = object(), object(), object()
gen_items = [1, 2]

# (call, expected call on the back end, returns the back end's result)
FORWARDS = [
    (lambda m: m.Sum([X, Y]), ("Sum", ([X, Y],), {}), True),
    (lambda m: m.Sum(map(str, [1])), None, True),
    (lambda m: m.setHint([(X, 1)]), ("setHint", ([(X, 1)],), {}), False),
    (lambda m: m.setTimeLimit(5), ("setTimeLimit", (5,), {}), False),
    (lambda m: m.wall_time(), ("wall_time", (), {}), True),
    (lambda m: m.iterations(), ("iterations", (), {}), True),
    (lambda m: m.nodes(), ("nodes", (), {}), True),
    (lambda m: m.getVars(), ("getVars", (), {}), True),
    (lambda m: m.getConstrs(), ("getConstrs", (), {}), True),
    (lambda m: m.addConstr(E), ("addConstr", (E,), {"name": ""}), True),
    (lambda m: m.addConstrs([E], "c"), ("addConstrs", ([E],), {"name": "c"}), True),
    (lambda m: m.setObjectiveN(E, 3), ("setObjectiveN", (E, 3), {"priority": 0, "weight": 1, "name": ""}), False),
    (lambda m: m.addGenConstrAnd(X, [Y], "g"), ("addGenConstrAnd", (X, [Y]), {"name": "g"}), False),
    (lambda m: m.addGenConstrOr(X, [Y]), ("addGenConstrOr", (X, [Y]), {"name": ""}), False),
    (lambda m: m.addGenConstrXOr(X, [Y]), ("addGenConstrXOr", (X, [Y]), {"name": ""}), False),
    (lambda m: m.addGenConstrPWL(X, Y, [1], [2, 3]),
     ("addGenConstrPWL", (X, Y, [1], [2, 3]), {"cmp_type": CmpType.EQUAL, "M": BIG_M, "name": ""}), False),
    (lambda m: m.addGenConstrPWL(X, Y, [1], [2, 3], CmpType.LESS_EQUAL, 9, "p"),
     ("addGenConstrPWL", (X, Y, [1], [2, 3]), {"cmp_type": CmpType.LESS_EQUAL, "M": 9, "name": "p"}), False),
    (lambda m: m.addGenConstrIndicator(X, 1, Y, CmpType.LESS_EQUAL, 5),
     ("addGenConstrIndicator", (X, 1, Y, CmpType.LESS_EQUAL, 5), {"M": BIG_M, "name": ""}), False),
    (lambda m: m.addIndicator(X, True, E, "k"), ("addIndicator", (X, True, E), {"name": "k"}), False),
    (lambda m: m.addGenConstrAbs(Y, X), ("addGenConstrAbs", (Y, X), {"M": None, "name": ""}), False),
    (lambda m: m.addGenConstrMultiply(X, (Y, Y)), ("addGenConstrMultiply", (X, (Y, Y)), {"name": ""}), False),
    (lambda m: m.addRange(E, 0, 5, "r"), ("addRange", (E, 0, 5), {"name": "r"}), False),
    (lambda m: m.addConstrOr([E], name="n"),
     ("addConstrOr", ([E],), {"ok_num": 1, "cmp_type": CmpType.EQUAL, "M": None}), False),
    (lambda m: m.numVars(), ("numVars", (None,), {}), True),
    (lambda m: m.numConstraints(), ("numConstraints", (), {}), True),
    (lambda m: m.write("f.txt"), ("write", ("f.txt",), {"obfuscated": False}), False),
    (lambda m: m.read("f"), ("read", ("f",), {}), False),
    (lambda m: m.optimize(), ("optimize", (), {"obj_type": ObjType.MINIMIZE}), True),
    (lambda m: m.calc_lbub_and_expr(E), ("calc_lbub_and_expr", (E,), {}), True),
    (lambda m: m.close(), ("close", (), {}), False),
    (lambda m: m.valueExpression(E), ("valueExpression", (E,), {}), True),
    (lambda m: m.newIntervalVar(X, 3, None, "n", is_present=Y),
     ("newIntervalVar", (X, 3, None), {"is_present": Y, "name": "n"}), True),
    (lambda m: m.addNoOverlap([X]), ("addNoOverlap", ([X], None), {"name": ""}), False),
    (lambda m: m.setNumThreads(2), ("setNumThreads", (2,), {}), False),
    (lambda m: m.addSOS(SOSType.SOS1, [X]), ("addSOS", (SOSType.SOS1, [X], None, None), {}), False),
    (lambda m: m.getVarType(X), ("getVarType", (X,), {}), True),
    # the constraint-programming operations
    (lambda m: m.addCpGenConstrMin(X, [Y]), ("addCpGenConstrMin", (X, [Y], ""), {}), True),
    (lambda m: m.addCpGenConstrMax(X, [Y], "m"), ("addCpGenConstrMax", (X, [Y], "m"), {}), True),
    (lambda m: m.addCpGenConstrMultiplication(X, [Y]), ("addCpGenConstrMultiplication", (X, [Y], ""), {}), True),
    (lambda m: m.addCpGenConstrDivision(X, Y, 2), ("addCpGenConstrDivision", (X, Y, 2, ""), {}), True),
    (lambda m: m.addCpGenConstrModulo(X, Y, 2), ("addCpGenConstrModulo", (X, Y, 2, ""), {}), True),
    (lambda m: m.addCpElement(X, [Y], Y), ("addCpElement", (X, [Y], Y, ""), {}), True),
    (lambda m: m.addCpCircuit([]), ("addCpCircuit", ([], ""), {}), True),
    (lambda m: m.addCpMultiCircuit([]), ("addCpMultiCircuit", ([], ""), {}), True),
    (lambda m: m.addCpAllowedAssignments([X, Y], [[1, 2], [3, 4]]),
     ("addCpAllowedAssignments", ([X, Y], [[1, 2], [3, 4]], ""), {}), True),
    (lambda m: m.addCpAllowedAssignments([], [[1]]), ("addCpAllowedAssignments", ([], [[1]], ""), {}), True),
    (lambda m: m.addCpAllowedAssignments([X], []), ("addCpAllowedAssignments", ([X], [], ""), {}), True),
    (lambda m: m.addCpAllowedAssignments([X], ((v,) for v in gen_items)),
     ("addCpAllowedAssignments", ([X], [(1,), (2,)], ""), {}), True),
    (lambda m: m.addCpForbiddenAssignments([X, Y], [[1, 2, 3]]),
     ("addCpForbiddenAssignments", ([X, Y], [[1, 2, 3]], ""), {}), True),
    (lambda m: m.addCpInverse([X], [Y]), ("addCpInverse", ([X], [Y], ""), {}), True),
    (lambda m: m.addCpMapDomain(X, [Y]), ("addCpMapDomain", (X, [Y], 0, ""), {}), False),
    (lambda m: m.addCpImplication(X, Y), ("addCpImplication", (X, Y, ""), {}), True),
    (lambda m: m.addCpBoolTrueOr([X]), ("addCpBoolTrueOr", ([X], ""), {}), True),
    (lambda m: m.addCpBoolTrueAnd([X]), ("addCpBoolTrueAnd", ([X], ""), {}), True),
    (lambda m: m.addCpAtLeastOneIsTrue([X]), ("addCpAtLeastOneIsTrue", ([X], ""), {}), True),
    (lambda m: m.addCpAtMostOneIsTrue([X]), ("addCpAtMostOneIsTrue", ([X], ""), {}), True),
    (lambda m: m.addCpExactlyNumIsTrue([X]), ("addCpExactlyNumIsTrue", ([X], 1, ""), {}), True),
    (lambda m: m.addCpGenConstrAllDifferent([X]), ("addCpGenConstrAllDifferent", ([X], ""), {}), True),
    (lambda m: m.addCpGenConstrCumulative([X], [1], 2), ("addCpGenConstrCumulative", ([X], [1], 2, ""), {}), True),
    (lambda m: m.addCpGenConstrAutomaton([X], 0, [1], [(0, 1, 1)]),
     ("addCpGenConstrAutomaton", ([X], 0, [1], [(0, 1, 1)], ""), {}), True),
    (lambda m: m.addCpGenConstrFlowBalance([X], [1], 0, 3),
     ("addCpGenConstrFlowBalance", ([X], [1], 0, 3, None, ""), {}), True),
    (lambda m: m.addCpBoolTrueXor([X]), ("addCpBoolTrueXor", ([X], ""), {}), True),
    (lambda m: m.addCpConstr(E), ("addCpConstr", (E, ""), {}), True),
    (lambda m: m.addCpExactlyOneIsTrue([X]), ("addCpExactlyOneIsTrue", ([X], ""), {}), True),
    (lambda m: m.addCpNoOverlap([X]), ("addCpNoOverlap", ([X], ""), {}), True),
    (lambda m: m.addCpNoOverlap2D([X], [Y]), ("addCpNoOverlap2D", ([X], [Y], ""), {}), True),
    (lambda m: m.addVarFromDomain(E, "v"), ("addVarFromDomain", (E,), {"name": "v"}), True),
    (lambda m: m.addVarsFromDomain(2, 3, domain=E), ("addVarsFromDomain", (2, 3), {"domain": E, "name": ""}), True),
    (lambda m: m.addCpExprInDomain(X, E), ("addCpExprInDomain", (X, E, ""), {}), True),
    (lambda m: m.addCpBoolAssumptions([X]), ("addCpBoolAssumptions", ([X],), {}), False),
    (lambda m: m.debugHint(), ("debugHint", (True,), {}), False),
    (lambda m: m.showCpAssumptionResult(), ("showCpAssumptionResult", (), {}), False),
    (lambda m: m.setCpSolutionCallback(X), ("setCpSolutionCallback", (X,), {}), False),
]


@pytest.mark.parametrize("call, expected, returns", FORWARDS)
def test_forwarding(rec, call, expected, returns):
    result = call(rec)
    name, args, kwargs = rec._model.calls[-1]
    if expected is not None:
        assert (name, args, kwargs) == expected
    assert result == (("result", name) if returns else None)


def test_sum_drains_a_generator_and_passes_other_iterables(rec):
    rec.Sum(v for v in [X, Y])
    assert rec._model.calls[-1] == ("Sum", ([X, Y],), {})
    it = map(str, [1])
    rec.Sum(it)
    assert rec._model.calls[-1][1][0] is it


@pytest.mark.parametrize("value", [3, 2.5, True])
def test_value_expression_of_a_number_stays_on_the_facade(rec, value):
    assert rec.valueExpression(value) is value
    assert rec._model.calls == []


def test_allowed_assignments_arity_check(rec):
    with pytest.raises(AssertionError, match="^变量集合和赋值集合长度不一致$"):
        rec.addCpAllowedAssignments([X, Y], [[1, 2, 3]])
    with pytest.raises(AssertionError, match="^变量集合和赋值集合长度不一致$"):
        rec.addCpAllowedAssignments([X, Y], ((1,) for _ in range(2)))
    assert rec._model.calls == []


def test_add_vars_from_domain_needs_the_domain(rec):
    with pytest.raises(TypeError):
        rec.addVarsFromDomain(3)
    assert rec._model.calls == []


def test_objective_bookkeeping_runs_first(rec):
    rec.setObjective(X)
    with pytest.raises(Exception, match="^单一目标设置多次,请检查$"):
        rec.setObjective(Y)
    with pytest.raises(Exception, match="^单一目标和多目标不能同时设置$"):
        rec.setObjectiveN(Y, 0)
    assert [c[:2] for c in rec._model.calls] == [("setObjective", (X,))]
    rec.clear()
    assert rec._model.calls[-1] == ("clear", (), {})
    rec.setObjectiveN(Y, 0, 1, 2, "a")
    rec.setObjectiveN(Y, 1)
    assert rec._multi_object_expr == [(Y, 2, "a"), (Y, 1, "")]


def test_clear_drops_kpis_and_objective_state(rec):
    rec.addKpi(X, "k")
    rec.setObjective(X)
    rec.clear()
    assert rec.numOfKpis == 0 and rec._flag_objective_n is None and rec._multi_object_expr == []


def _facade_whose_back_end(where, r):
    """A facade reaching the recorder r through a class property, a replaced
    instance dict, an attribute hook, or a class attribute added later."""
    if where == "property":
        cls = type("ByProperty", (CpModel,), {"_model": property(lambda self: r, lambda self, v: None)})
        return cls()
    if where == "hook":
        def hook(self, name):
            return r if name == "_model" else object.__getattribute__(self, name)
        return type("ByHook", (CpModel,), {"__getattribute__": hook})()
    m = CpModel()
    if where == "new dict":
        m.__dict__ = {**m.__dict__, "_model": r}
    elif where == "class made later":
        cls = type("Later", (CpModel,), {})
        m = cls()
        m.numVars()  # through the instance's own back end first
        del m.__dict__["_model"]
        cls._model = r
    return m


@pytest.mark.parametrize("where", ["property", "hook", "new dict", "class made later"])
def test_forwarding_finds_the_back_end_wherever_it_lives(where):
    r = Recorder()
    m = _facade_whose_back_end(where, r)
    m.addConstr(X, "c")
    m.addVar(0, 3, name="v")
    assert r.calls == [("addConstr", (X,), {"name": "c"}),
                       ("addVar", (), dict(lb=0, ub=3, vtype=Vtype.INTEGER, name="v", scale_factor=None))]


def test_back_end_counters_go_through_class_properties():
    from quor.cpsolver import CpModelSolver
    seen = []
    counted = property(lambda self: seen[-1], lambda self, v: seen.append(v))
    cls = type("Counted", (CpModelSolver,), {"_CpModelSolver__num_constr": counted})
    back = cls(name="n")
    x = back.addVar(lb=0, ub=3, vtype=Vtype.INTEGER, name="x", scale_factor=None)
    back.addConstr(x >= 1, name="c")
    back.addConstr(x <= 2, name="d")
    assert seen == [0, 1, 2] and back.numConstraints() == 2


# ---- construction -----------------------------------------------------------------------

def test_construction_fields():
    m = CpModel("CP", "m", True)
    assert list(vars(m)) == ["_params", "solver_id", "_name", "_allkpis", "_multi_object_expr",
                             "_flag_objective_n", "_enable_scale", "_global_scale_factor", "_model"]
    assert m.name == "" and m._model.name == "m"
    assert m._enable_scale is True and m._global_scale_factor is None
    assert type(m._model).__name__ == "CpModelSolver" and m._model._enable_scale is True
    assert m.Params is m._model.Params
    m.Params.TimeLimit = 3
    assert m._model._params.TimeLimit == 3
    d = CpModel()
    assert d.solver_id == "CP" and d._model.name == "" and d._model._enable_scale is False


@pytest.mark.parametrize("solver_id", ["cp", "SCIP", "", None, "CPLEX"])
def test_unknown_solver_id_is_refused(solver_id):
    with pytest.raises(ValueError) as e:
        CpModel(solver_id)
    text = str(e.value)
    assert repr(solver_id) in text and "'CP'" in text and "'CPLEX_CP'" in text


def run_python(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()


SOLVER_PACKAGES = "('ortools', 'gurobipy', 'pyscipopt', 'docplex', 'cplex')"


def test_package_import_loads_the_facade_and_no_solver():
    lines = run_python(f"""
        import sys, quor
        print('quor.cpmodel' in sys.modules, quor.CpModel is sys.modules['quor.cpmodel'].CpModel)
        print([p for p in {SOLVER_PACKAGES} if p in sys.modules], 'quor.cpsolver' in sys.modules)
        quor.CpModel()
        print('quor.cpsolver' in sys.modules, 'ortools' in sys.modules, 'quor.callback' in sys.modules)
    """)
    assert lines == ["True True", "[] False", "True True False"]


def test_hidden_ortools_gives_the_interpreters_error():
    lines = run_python("""
        import sys
        sys.modules['ortools'] = None
        import quor
        try:
            quor.CpModel('CP')
        except ImportError as e:
            print(type(e).__name__, 'ortools' in str(e), 'quor.cpsolver' in sys.modules)
    """)
    assert lines == ["ModuleNotFoundError True False"]


def test_hidden_docplex_gives_the_install_hint():
    lines = run_python("""
        import sys
        sys.modules['docplex'] = None
        import quor
        try:
            quor.CpModel('CPLEX_CP')
        except ImportError as e:
            print(type(e) is ImportError, e.args)
            print(isinstance(e.__context__, ImportError), e.__cause__)
    """)
    assert lines == ["True ('Docplex not detected, please install docplex and rerun the program.',)", "True None"]


# ---- variables and bound scaling -------------------------------------------------------------

@pytest.fixture
def scaling():
    m = CpModel("CP", "", True)
    m._model = Recorder()
    return m


def add_var_call(m):
    name, args, kwargs = m._model.calls[-1]
    assert name == "addVar" and args == ()
    return kwargs


def var_kwargs(lb, ub, vtype=Vtype.INTEGER, name="", scale_factor=None):
    return {"lb": lb, "ub": ub, "vtype": vtype, "name": name, "scale_factor": scale_factor}


# (enable_scale, arguments, expected back-end call or exception message)
ADD_VAR_CASES = [
    (False, {}, var_kwargs(0, 10**12)),
    (False, {"lb": 0.5, "ub": 2.5, "vtype": Vtype.CONTINUOUS}, var_kwargs(1, 2)),
    (False, {"lb": 2.2, "ub": 2.8}, "变量lb > ub"),
    (False, {"lb": -3, "ub": 5, "vtype": Vtype.BINARY}, var_kwargs(0, 1, Vtype.BINARY)),
    (False, {"lb": 0, "ub": 0.5, "vtype": Vtype.BINARY}, var_kwargs(0, 0, Vtype.BINARY)),
    (True, {"lb": 0.07, "ub": 0.57, "scale_factor": 100}, var_kwargs(7, 57, scale_factor=100)),
    (True, {"lb": -0.55, "ub": 2.25, "scale_factor": 10}, var_kwargs(-5, 22, scale_factor=10)),
    (True, {"lb": 1.5, "ub": None, "scale_factor": 10}, var_kwargs(15, 10**12, scale_factor=10)),
    (True, {"lb": 0, "ub": 10**12, "scale_factor": 10}, var_kwargs(0, 10**13, scale_factor=10)),
    (True, {"lb": 0.5, "ub": 2.5, "scale_factor": 1}, var_kwargs(1, 2, scale_factor=1)),
    (True, {"lb": None, "ub": 0.25, "scale_factor": 100}, var_kwargs(0, 25, scale_factor=100)),
    (False, {"lb": 0, "ub": 10, "scale_factor": 10}, "请先设置允许缩放"),
    (False, {"lb": 0, "ub": 1, "vtype": Vtype.BINARY, "scale_factor": 10}, "请先设置允许缩放"),
    (False, {"lb": 0, "ub": 10, "scale_factor": 0.5}, "请先设置允许缩放"),
    (False, {"lb": 0, "ub": 10, "scale_factor": 0}, var_kwargs(0, 10, scale_factor=0)),
    (True, {"lb": 0, "ub": 10, "scale_factor": 0.5}, "缩放比例应大于等于1"),
    (True, {"lb": 0, "ub": 10, "scale_factor": -2}, "缩放比例应大于等于1"),
    (True, {"lb": 0, "ub": 1, "vtype": Vtype.BINARY, "scale_factor": 10}, "禁止设置0-1变量的缩放比例"),
    (False, {"lb": 0.5, "ub": 2.5, "scale_factor": [10]}, var_kwargs(1, 2, scale_factor=10)),
    (True, {"lb": 0.5, "ub": 2.5, "scale_factor": (10,)}, var_kwargs(1, 2, scale_factor=10)),
    # a bound times its factor exactly as written (0.7 * 3e15 in floats is 2099999999999999.75)
    (True, {"lb": 0, "ub": 0.7, "scale_factor": 3e15}, var_kwargs(0, 21 * 10**14, scale_factor=3 * 10**15)),
    (True, {"lb": -0.7, "ub": 0, "scale_factor": 3 * 10**15}, var_kwargs(-21 * 10**14, 0, scale_factor=3 * 10**15)),
    # no bound (INFINITY, None or beyond CP-SAT) stays none at any factor
    (True, {"lb": 0, "ub": 10**12, "scale_factor": 2**23}, var_kwargs(0, 10**12, scale_factor=2**23)),
    (True, {"lb": 0, "ub": 2**63, "scale_factor": 2**23}, var_kwargs(0, 10**12, scale_factor=2**23)),
]


@pytest.mark.parametrize("enable, kwargs, expected", ADD_VAR_CASES)
def test_add_var_bounds(enable, kwargs, expected):
    m = CpModel("CP", "", enable)
    m._model = Recorder()
    if isinstance(expected, str):
        with pytest.raises(Exception) as e:
            m.addVar(**kwargs)
        assert type(e.value) is Exception and e.value.args == (expected,)
        assert m._model.calls == []
    else:
        assert m.addVar(**kwargs) == ("result", "addVar")
        call = add_var_call(m)
        assert call == expected
        assert all(type(call[k]) is int for k in ("lb", "ub"))


def test_add_vars_keys_names_and_one_scaling(scaling):
    td = scaling.addVars(2, lb=0.07, ub=0.57, scale_factor=100, name="x")
    assert isinstance(td, tupledict) and list(td.keys()) == [0, 1]
    calls = scaling._model.calls
    assert [c[2] for c in calls] == [var_kwargs(7, 57, name=f"x_{i}", scale_factor=100) for i in range(2)]


@pytest.mark.parametrize("indices, keys, names", [
    ((2, 3), [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)], [f"x_({i}, {j})" for i in range(2) for j in range(3)]),
    ((3,), [0, 1, 2], ["x_0", "x_1", "x_2"]),
    ((0,), [], []),
    ((["a", "b"], "c"), [("a", "c"), ("b", "c")], ["x_('a', 'c')", "x_('b', 'c')"]),
])
def test_add_vars_keys(rec, indices, keys, names):
    td = rec.addVars(*indices, name="x")
    assert list(td.keys()) == keys
    assert [c[2]["name"] for c in rec._model.calls] == names


@pytest.mark.parametrize("indices, error, message", [
    ((), Exception, "addVars中多维参数缺失"),
    ((2.5,), ValueError, "error input"),
    ((range(3),), ValueError, "error input"),
])
def test_add_vars_refusals(rec, indices, error, message):
    with pytest.raises(error) as e:
        rec.addVars(*indices)
    assert type(e.value) is error and e.value.args == (message,)
    assert rec._model.calls == []


def test_add_vars_goes_through_the_facades_add_var():
    class Counting(CpModel):
        seen = []

        def addVar(self, *args, **kwargs):
            self.seen.append((args, kwargs))
            return super().addVar(*args, **kwargs)

    m = Counting("CP", "", True)
    m._model = Recorder()
    m.addVars(2, lb=0.5, ub=2.5, scale_factor=10)
    assert Counting.seen == [((1 * 5, 25, Vtype.INTEGER, ""), {"scale_factor": (10,)})] * 2
    assert [c[2] for c in m._model.calls] == [var_kwargs(5, 25, scale_factor=10)] * 2


# ---- against CP-SAT ---------------------------------------------------------------------------

def test_small_model_end_to_end():
    m = CpModel("CP", "s1")
    x = m.addVar(0, 10, name="x")
    y = m.addVar(0, 10, name="y")
    assert m.addConstr(x + 2 * y <= 14) is None
    m.setObjective(3 * x + 4 * y)
    assert m.optimize(ObjType.MAXIMIZE) == quor.OPTIMAL
    assert (m.ObjVal, x.X, y.X) == (38, 10, 2)
    assert (m.numVars(), m.numConstraints(), m.name) == (2, 1, "")
    m.clear()
    m.setObjective(x + y)
    assert (m.numVars(), m.numConstraints()) == (2, 1)
    m.addConstr(x + y >= 25)
    assert m.optimize() == quor.OptimizationStatus.INFEASIBLE
    with pytest.raises(RuntimeError, match="INFEASIBLE"):
        x.X


def test_scaled_variable_end_to_end():
    m = CpModel("CP", "", True)
    v = m.addVar(0.07, 0.57, scale_factor=100)
    assert (v.LB, v.UB, v._scale_factor) == (7, 57, 100)
    m.setObjective(v)
    assert m.optimize(ObjType.MAXIMIZE) == quor.OPTIMAL
    assert v.X == 0.57 and m.ObjVal == 0.57  # in the caller's units, as v.X


@pytest.mark.parametrize("sense", [ObjType.MINIMIZE, ObjType.MAXIMIZE])
def test_max_formulation_on_the_facade(sense):
    m = CpModel()
    t = m.addVar(-100, 100, name="t")
    x = m.addVar(7, 7, name="x")
    w = m.addVar(2, 2, name="w")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # CP-SAT domains are finite: a big-M is always known
        m.addGenConstrMax(t, CmpType.EQUAL, [x, w, 3], "mx")
    m.setObjective(t)
    assert m.optimize(sense) == quor.OPTIMAL
    assert t.X == 7



# ---- both back ends against each other ----------------------------------------------------------

from model_state import CPOPTIMIZER, cp_model, state as model_state  # noqa: E402


@pytest.fixture(params=["CP", "CPLEX_CP"])
def both(request):
    """An empty model on each constraint-programming back end."""
    return cp_model(request.param)


def solved(m, objective, sense=ObjType.MAXIMIZE):
    """(status is a success, ObjVal or None)."""
    m.setObjective(objective)
    ok = quor.success(m.optimize(sense))
    return ok, m.ObjVal if ok else None


@pytest.mark.parametrize("ub, constrs, M, expected", [
    # M left open: each row's M comes from the domains, so a wide domain fits
    (10**10, lambda x: [x <= 5, x >= 2 * 10**9], None, (True, 10**10)),
    (100, lambda x: [x <= 5, x >= 90], None, (True, 100)),
    (100, lambda x: [x == 7, x >= 90], None, (True, 100)),
    (100, lambda x: [x <= 5, x == 90], None, (True, 90)),
    # an M the caller gives is used as given, too small included
    (100, lambda x: [x <= 5, x >= 90], 10**8, (True, 100)),
    (100, lambda x: [x <= 5, x >= 90], 50, (False, None)),
])
def test_or_of_constraints_big_m(both, ub, constrs, M, expected):
    x = both.addVar(0, ub, Vtype.INTEGER, "x")
    both.addConstrOr(constrs(x), M=M)
    assert solved(both, x) == expected


@pytest.mark.parametrize("build, expected", [
    (lambda m, x, y: m.addCpExprInDomain(x + 2 * y, CpDomain.fromValue([3, 8, 13])), 8),
    (lambda m, x, y: m.addCpExprInDomain(x + 2 * y, CpDomain.fromInterval([(3, 5), (8, 8)])), 8),
    (lambda m, x, y: m.addCpExprInDomain(2 * y, CpDomain.fromValue([2, 4])), 7),
    (lambda m, x, y: m.addCpAllowedAssignments([x + 2 * y], [(3,), (8,), (13,)]), 8),
    (lambda m, x, y: m.addCpAllowedAssignments([x + y, y], [(3, 1), (4, 2)]), 6),
    (lambda m, x, y: m.addCpAllowedAssignments([x], [(1,), (2,)]), 8),
    (lambda m, x, y: m.addCpForbiddenAssignments([x + 2 * y], [(9,)]), 8),
])
def test_tables_over_expressions_are_enforced(both, build, expected):
    x = both.addVar(0, 3, Vtype.INTEGER, "x")
    y = both.addVar(0, 3, Vtype.INTEGER, "y")
    build(both, x, y)
    assert solved(both, x + 2 * y) == (True, expected)


def test_a_table_over_an_expression_can_be_enforced(both):
    x = both.addVar(0, 3, Vtype.INTEGER, "x")
    y = both.addVar(0, 3, Vtype.INTEGER, "y")
    b = both.addVar(0, 1, Vtype.BINARY, "b")
    both.addCpAllowedAssignments([x + 2 * y], [(3,), (8,)], "t").OnlyEnforceIf(b)
    both.addConstr(b == 1, "on")
    assert solved(both, x + 2 * y) == (True, 8)


@pytest.mark.parametrize("lb, ub, fix, table, expected", [
    (3, 3, None, lambda m, v: m.addCpAllowedAssignments([v], [(-1,), (-3,)], ""), None),
    (0, 5, 1, lambda m, v: m.addCpAllowedAssignments([v], [(0,), (3,)], ""), None),
    (0, 5, 1, lambda m, v: m.addCpAllowedAssignments((v,), [[0], [3]], ""), None),
    (3, 3, None, lambda m, v: m.addCpExprInDomain(v, CpDomain.fromValue([-1, 5]), ""), None),
    (0, 5, 1, lambda m, v: m.addCpExprInDomain(v, CpDomain.fromValue([0, 3]), ""), None),
    (3, 3, None, lambda m, v: m.addCpAllowedAssignments([v], [(-1,), (3,)], ""), 3),
    (0, 5, 3, lambda m, v: m.addCpExprInDomain(v, CpDomain.fromValue([3, 5]), ""), 3),
    (0, 5, None, lambda m, v: m.addCpAllowedAssignments([v], [(2,), (4,), (9,)], ""), 2),
])
def test_one_column_tables_over_a_fixed_variable(both, lb, ub, fix, table, expected):
    v = both.addVar(lb, ub, Vtype.INTEGER, "v")
    if fix is not None:
        both.addConstr(v == fix)
    table(both, v)
    assert solved(both, v, ObjType.MINIMIZE) == (expected is not None, expected)


@pytest.mark.parametrize("M", [None, 100])
@pytest.mark.parametrize("lb", [0, -4])
def test_a_one_piece_pwl(both, M, lb):
    x = both.addVar(lb, 5, Vtype.INTEGER, "x")
    y = both.addVar(0, 5, Vtype.INTEGER, "y")
    both.addGenConstrPWL(x, y, [], [1], CmpType.EQUAL, M=M)
    assert solved(both, y + x) == (True, 6)


def negative_intervals(m, case):
    """Intervals whose starts may be negative; the objective to minimise."""
    if case == "free end":
        s = m.addVar(-3, 0, Vtype.INTEGER, "s")
        m.newIntervalVar(s, 1, None, "i")
        return s
    if case == "end variable":
        s = m.addVar(-3, -2, Vtype.INTEGER, "s")
        e = m.addVar(-3, 3, Vtype.INTEGER, "e")
        m.newIntervalVar(s, 1, e, "i")
        return s + 10 * e
    if case == "no overlap":
        a = m.addVar(-2, 0, Vtype.INTEGER, "a")
        b = m.addVar(-2, 0, Vtype.INTEGER, "b")
        m.addCpNoOverlap([m.newIntervalVar(a, 1, None, "ia"), m.newIntervalVar(b, 1, None, "ib")])
        return a + b
    if case == "start expression":
        s = m.addVar(-3, 0, Vtype.INTEGER, "s")
        m.newIntervalVar(s - 2, 1, None, "i")
        return s
    if case == "constant start":
        x = m.addVar(-5, 5, Vtype.INTEGER, "x")
        e = m.addVar(-5, 5, Vtype.INTEGER, "e")
        m.addCpNoOverlap([m.newIntervalVar(-3, 2, None, "a"), m.newIntervalVar(x, 1, e, "b")])
        m.addConstr(x <= -1)
        return x
    raise AssertionError(case)


@pytest.mark.parametrize("case, expected", [
    ("free end", -3), ("end variable", -23), ("no overlap", -3), ("start expression", -3), ("constant start", -5),
])
def test_intervals_with_negative_starts(both, case, expected):
    objective = negative_intervals(both, case)
    assert solved(both, objective, ObjType.MINIMIZE) == (True, expected)


@pytest.mark.parametrize("start, size, end", [(5, 3, 2), (0, 3, 4)])
def test_interval_numbers_that_cannot_meet(both, start, size, end):
    if both.solver_id == "CP":
        both.newIntervalVar(start, size, end)
        assert both.optimize() == quor.OptimizationStatus.INFEASIBLE
    else:
        with pytest.raises(ValueError, match=f"^newIntervalVar: start {start} \\+ size {size} can never equal end {end}$"):
            both.newIntervalVar(start, size, end)


@pytest.mark.parametrize("start, size, end, meet", [
    ((0, 2), 3, 9, False), (1, (2, 3), 0, False), ([4, 6], (1, 2), 3, False),
    ((0, 9), 3, 10, True), (1, (2, 4), 4, True), (0, 3, (1, 5), True),
])
def test_interval_ranges_of_cplex_cp(start, size, end, meet):
    pytest.importorskip("docplex.cp.model")
    m = CpModel("CPLEX_CP")
    if meet:
        m.newIntervalVar(start, size, end)
    else:
        with pytest.raises(ValueError, match="can never equal end"):
            m.newIntervalVar(start, size, end)


@pytest.mark.parametrize("start, size, end", [(5, 3, 8), (0, 3, None)])
def test_interval_numbers_that_meet(both, start, size, end):
    both.newIntervalVar(start, size, end)
    assert both.optimize() == quor.OPTIMAL


def test_objective_value_after_a_solve_that_found_nothing(both):
    x = both.addVar(0, 5, Vtype.INTEGER, "x")
    both.addConstr(x >= 7)
    both.setObjective(x)
    assert not quor.success(both.optimize())
    assert both.ObjVal == 0



# ---- numbers of numpy's types at each call site ------------------------------------------------

MIN, MAX = ObjType.MINIMIZE, ObjType.MAXIMIZE
INTEGER_TYPES = [np.int8, np.int32, np.int64, np.uint8, np.uint64]
REAL_TYPES = [np.float16, np.float32, np.float64]


def numbers_as(kind):
    """Turns Python numbers (and lists of them) into numbers (arrays) of numpy's type `kind`."""
    def as_kind(v):
        if kind is None:
            return v
        if isinstance(v, (list, tuple)):
            flat = np.ravel(v)
            unsigned = np.issubdtype(kind, np.unsignedinteger)
            return np.array(v, dtype=np.int64 if unsigned and (flat < 0).any() else kind)
        if np.issubdtype(kind, np.unsignedinteger) and v < 0:
            return np.int64(v)
        return kind(v)
    return as_kind


def int_var(m, lb, ub, name):
    return m.addVar(lb, ub, Vtype.INTEGER, name)


def site_interval_start(m, N):
    x, e = int_var(m, -5, 5, "x"), int_var(m, -5, 5, "e")
    m.addCpNoOverlap([m.newIntervalVar(N(-3), N(2), None, "a"), m.newIntervalVar(x, N(1), e, "b")])
    m.addConstr(x <= -1)
    return x


def site_pwl(m, N):
    x, y = int_var(m, 0, 10, "x"), int_var(m, 0, 10, "y")
    m.addGenConstrPWL(x, y, N([5]), N([1, 7]), CmpType.EQUAL)
    return y


def site_indicator(m, N, M=None):
    x, b = int_var(m, 0, 10, "x"), m.addVar(0, 1, Vtype.BINARY, "b")
    m.addConstr(b == 1)
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, N(4), M=M)
    return x


# (name, build(m, N) -> objective, sense, answer, kinds, back ends); N turns a Python number into the type tested
CALL_SITES = [
    ("addVar", lambda m, N: m.addVar(N(-2), N(7), Vtype.INTEGER, "x"), MAX, 7, "i", "both"),
    ("addCpElement values", lambda m, N: (lambda x, y: (m.addConstr(x == 1), m.addCpElement(x, N([5, 8, 2]), y), y)[-1])(
        int_var(m, 0, 2, "x"), int_var(m, 0, 10, "y")), MAX, 8, "i", "both"),
    ("addCpElement index, target", lambda m, N: (lambda y, z: (m.addCpElement(N(1), [z, y, z], N(4)), y + z)[-1])(
        int_var(m, 0, 10, "y"), int_var(m, 0, 10, "z")), MIN, 4, "i", "both"),
    ("addCpGenConstrMax", lambda m, N: (lambda x, t: (m.addCpGenConstrMax(t, [x, N(4)]), t)[-1])(
        int_var(m, 0, 10, "x"), int_var(m, 0, 10, "t")), MIN, 4, "i", "both"),
    ("addCpAllowedAssignments", lambda m, N: (lambda x, y: (m.addCpAllowedAssignments([x, y], N([[1, 2], [3, 4]])), x + y)[-1])(
        int_var(m, 0, 10, "x"), int_var(m, 0, 10, "y")), MAX, 7, "i", "both"),
    ("addCpAllowedAssignments, one column", lambda m, N: (lambda x: (m.addCpAllowedAssignments([x], N([[1], [3]])), x)[-1])(
        int_var(m, 0, 10, "x")), MAX, 3, "i", "both"),
    ("addCpForbiddenAssignments", lambda m, N: (lambda x, y: (m.addCpForbiddenAssignments([x, y], N([[1, 1]])), x + y)[-1])(
        int_var(m, 0, 1, "x"), int_var(m, 0, 1, "y")), MAX, 1, "i", "both"),
    ("addRange", lambda m, N: (lambda x: (m.addRange(x, N(2), N(5)), x)[-1])(int_var(m, 0, 10, "x")), MAX, 5, "ir", "both"),
    ("addCpExprInDomain values", lambda m, N: (lambda x: (m.addCpExprInDomain(x, CpDomain.fromValue(N([2, 7, 40]))), x)[-1])(
        int_var(m, 0, 10, "x")), MAX, 7, "i", "both"),
    ("addCpExprInDomain intervals", lambda m, N: (lambda x: (
        m.addCpExprInDomain(x, CpDomain.fromInterval(N([[3, 5], [8, 9]]))), x)[-1])(int_var(m, 0, 10, "x")), MAX, 9, "i", "both"),
    ("addVarFromDomain", lambda m, N: m.addVarFromDomain(CpDomain.fromInterval(N([[1, 3], [6, 8]]))), MAX, 8, "i", "CP"),
    ("newIntervalVar size", lambda m, N: (lambda s: (m.newIntervalVar(s, N(1), None, "i"), s)[-1])(int_var(m, -3, 0, "s")),
     MIN, -3, "i", "both"),
    ("newIntervalVar start", site_interval_start, MIN, -5, "i", "both"),
    ("addCpExactlyNumIsTrue", lambda m, N: (lambda b: (m.addCpExactlyNumIsTrue(b, N(2)), b[0] + b[1] + b[2])[-1])(
        [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(3)]), MAX, 2, "i", "CP"),
    ("addConstrOr", lambda m, N: (lambda x: (m.addConstrOr([x <= N(3), x >= N(20)], ok_num=N(1)), x)[-1])(
        int_var(m, 0, 10, "x")), MAX, 3, "i", "both"),
    ("addConstrOr M", lambda m, N: (lambda x: (m.addConstrOr([x <= 3, x >= 20], M=N(100)), x)[-1])(int_var(m, 0, 10, "x")),
     MAX, 3, "i", "both"),
    ("addGenConstrPWL ranges", site_pwl, MAX, 7, "i", "both"),
    ("addGenConstrPWL M", lambda m, N: (lambda x, y: (m.addGenConstrPWL(x, y, [5], [1, 7], CmpType.EQUAL, M=N(50)), y)[-1])(
        int_var(m, 0, 10, "x"), int_var(m, 0, 10, "y")), MAX, 7, "i", "both"),
    ("addGenConstrIndicator", site_indicator, MAX, 4, "i", "both"),
    ("addGenConstrIndicator M", lambda m, N: site_indicator(m, lambda v: v, M=N(100)), MAX, 4, "i", "both"),
    ("addConstr", lambda m, N: (lambda x: (m.addConstr(x <= N(4)), x)[-1])(int_var(m, 0, 10, "x")), MAX, 4, "i", "both"),
    ("setHint", lambda m, N: (lambda x: (m.setHint([(x, N(3))]), x)[-1])(int_var(m, 0, 10, "x")), MAX, 10, "i", "both"),
    ("setTimeLimit", lambda m, N: (lambda x: (m.setTimeLimit(N(5)), x)[-1])(int_var(m, 0, 10, "x")), MAX, 10, "ir", "both"),
    ("addCpGenConstrFlowBalance", lambda m, N: (lambda t: (m.addCpGenConstrFlowBalance([t], N([2]), N(0), N(3)), t)[-1])(
        int_var(m, 0, 5, "t")), MAX, 5, "i", "CP"),
    ("addCpGenConstrAutomaton", lambda m, N: (lambda x: (
        m.addCpGenConstrAutomaton([x], N(0), N([1]), [(N(0), N(2), N(1))]), x)[-1])(int_var(m, 0, 3, "x")), MAX, 2, "i", "CP"),
    ("addCpMapDomain", lambda m, N: (lambda x, b: (m.addCpMapDomain(x, b, N(1)), m.addConstr(b[1] == 1), x)[-1])(
        int_var(m, 0, 3, "x"), [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(2)]), MAX, 2, "i", "CP"),
    ("addCpGenConstrDivision", lambda m, N: (lambda x, t: (m.addConstr(x == 7), m.addCpGenConstrDivision(t, x, N(2)), t)[-1])(
        int_var(m, 0, 10, "x"), int_var(m, 0, 10, "t")), MAX, 3, "i", "both"),
    ("addCpGenConstrMultiplication", lambda m, N: (lambda x, t: (
        m.addConstr(x == 7), m.addCpGenConstrMultiplication(t, [x, N(3)]), t)[-1])(
        int_var(m, 0, 10, "x"), int_var(m, 0, 100, "t")), MAX, 21, "i", "both"),
    ("addSOS weights", lambda m, N: (lambda x: (m.addSOS(SOSType.SOS1, x, N([1, 2, 3])), x[0] + x[1] + x[2])[-1])(
        [int_var(m, 0, 5, f"x{i}") for i in range(3)]), MAX, 5, "ir", "both"),
    ("addGenConstrAbs M", lambda m, N: (lambda x, r: (m.addGenConstrAbs(r, x, M=N(50)), r)[-1])(
        int_var(m, -10, 3, "x"), int_var(m, 0, 10, "r")), MAX, 10, "ir", "both"),
]


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("nan", [float("nan"), np.float32("nan"), Decimal("NaN"), Decimal("sNaN")],
                         ids=["float", "float32", "Decimal", "Decimal sNaN"])
def test_a_nan_start_value_is_refused(solver, nan):
    # CP-SAT raised its own conversion error, docplex an AssertionError (a Decimal's NaN: until now)
    m = cp_model(solver)
    x = int_var(m, 0, 10, "x")
    with pytest.raises(ValueError, match="^setHint: a start value is NaN$"):
        m.setHint([(x, 1), (x, nan)])


@pytest.mark.parametrize("terms", [
    lambda x: x,
    lambda x: np.array([x[0], -x[1], 2 * x[2]], dtype=object),
    lambda x: [x[0], -x[1], 2 * x[2], 1, 0.0],
    lambda x: (x[2] * -1, x[0]),
])
def test_sum_with_other_models_alive_is_the_sum_with_one(terms):
    # Sum looks at each term while another CpModel is alive; it hands the terms on as they are
    def solved(others):
        alive = [CpModel() for _ in range(others)]
        m = CpModel()
        x = m.addVars(3, lb=0, ub=5, name="x")
        m.addConstr(m.Sum(terms(x)) <= 4)
        m.setObjective(x.sum())
        assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and len(alive) == others
        return m.ObjVal, [v.X for v in x.values()]
    assert solved(0) == solved(1) == solved(19)


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("keys", [[0, 1, 2], [5, 6, 7], [(1, "a"), (1, "b"), (2, "a")]], ids=["0..2", "5..7", "pairs"])
@pytest.mark.parametrize("mapping", [lambda x: x, dict], ids=["tupledict", "dict"])
def test_the_sum_of_a_mapping_is_the_sum_of_its_values(solver, keys, mapping):
    # CPLEX_CP summed the keys (0 + 1 + 2), CP-SAT read the items at 0, 1, 2 (KeyError) or refused a dict
    m = cp_model(solver)
    x = tupledict({k: int_var(m, 0, 10, f"x{i}") for i, k in enumerate(keys)})
    m.addConstr(m.Sum(mapping(x)) <= 25)
    m.setObjective(m.Sum(mapping(x)))
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 25


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("mapping", [lambda x: x, dict], ids=["tupledict", "dict"])
def test_a_constraint_over_a_mapping_is_over_its_values(solver, mapping):
    # both back ends handed the package the keys: all different over 0, 1, 2 held at once (6 on CP)
    m = cp_model(solver)
    x = tupledict({k: int_var(m, 0, 2, f"x{k}") for k in range(3)})
    m.addCpGenConstrAllDifferent(mapping(x))
    m.setObjective(x[0] + x[1] + x[2])
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 3


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("call, what", [
    (lambda m, b, x, nan: m.addGenConstrIndicator(b, nan, x, CmpType.LESS_EQUAL, 1), "addGenConstrIndicator: binval"),
    (lambda m, b, x, nan: m.addIndicator(b, nan, x <= 1), "addIndicator: binval"),
    (lambda m, b, x, nan: m.setObjectiveN(x, 0, priority=nan), "setObjectiveN: the priority"),
])
@pytest.mark.parametrize("nan", [float("nan"), np.float32("nan"), Decimal("NaN"), Decimal("sNaN")],
                         ids=["float", "float32", "Decimal", "Decimal sNaN"])
def test_a_nan_indicator_value_or_priority_is_refused(solver, call, what, nan):
    # both back ends took it (a NaN binval reads as True), as Model does not; a Decimal's NaN until now
    m, lin = cp_model(solver), Model("SCIP")
    for model in (m, lin):
        b, x = model.addVar(0, 1, Vtype.BINARY, "b"), model.addVar(0, 3, Vtype.INTEGER, "x")
        with pytest.raises(ValueError, match=f"^{what} is NaN$"):
            call(model, b, x, nan)
    assert m.numConstraints() == 0 and m.optimize(ObjType.MINIMIZE) == OptimizationStatus.OPTIMAL


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("scale", [False, True])
@pytest.mark.parametrize("vtype", [Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.BINARY])
@pytest.mark.parametrize("nan", [float("nan"), Decimal("NaN"), Decimal("sNaN")], ids=["float", "Decimal", "Decimal sNaN"])
def test_a_nan_bound_is_refused_by_name(solver, scale, vtype, nan):
    # a Decimal's NaN raised "cannot convert NaN to integer" or decimal.InvalidOperation
    m = quor.CpModel(solver, "", scale)
    for add, what in [(lambda: m.addVar(nan, 3, vtype, "x"), "addVar: lb"), (lambda: m.addVar(0, nan, vtype, "x"), "addVar: ub"),
                      (lambda: m.addVars(2, lb=0, ub=nan, vtype=vtype, name="y"), "addVars: ub")]:
        with pytest.raises(ValueError, match=f"^{what} is NaN$"):
            add()
    assert m.numVars() == 0


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("vtype", ["I", 5, None, Vtype])
def test_a_variable_type_that_is_no_vtype_member_is_refused(solver, vtype):
    # CP failed with AttributeError, CPLEX_CP made a binary of it
    message = rf": vtype must be Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER, got {re.escape(repr(vtype))}$"
    m = cp_model(solver)
    for model in (m, m._model, Model("SCIP")):
        with pytest.raises(ValueError, match="^addVar" + message):
            model.addVar(0, 3, vtype, "w")
        with pytest.raises(ValueError, match="^addVars" + message):  # the call made, not the addVar it makes
            model.addVars(2, lb=0, ub=3, vtype=vtype, name="x")
    assert m.numVars() == 0


def numpy_cases():
    for name, build, sense, answer, kinds, backends in CALL_SITES:
        types = (INTEGER_TYPES if "i" in kinds else []) + (REAL_TYPES if "r" in kinds else [])
        for solver in (["CP", "CPLEX_CP"] if backends == "both" else [backends]):
            for kind in types:
                yield pytest.param(solver, build, sense, answer, kind, id=f"{solver}-{name}-{kind.__name__}")


@pytest.mark.parametrize("solver, build, sense, answer, kind", list(numpy_cases()))
def test_numpy_numbers_at_each_call_site(solver, build, sense, answer, kind):
    answers = []
    for as_kind in (numbers_as(None), numbers_as(kind)):
        m = cp_model(solver)
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # numpy's overflow and an open big-M are failures here
            objective = build(m, as_kind)
        answers.append(solved(m, objective, sense))
    assert answers == [(True, answer)] * 2


@pytest.mark.parametrize("kind", REAL_TYPES)
def test_numpy_reals_where_the_scaled_model_takes_reals(kind):
    m = CpModel("CP", "", True)
    x = m.addVar(kind(0.5), kind(2.5), scale_factor=kind(2))
    m.addRange(x, kind(0.5), kind(1.5))
    m.addCpExprInDomain(x, CpDomain.fromValue(np.array([0.5, 1.0, 2.0], dtype=kind)))
    m.addConstr(x <= kind(1.5))
    m.setObjective(x + 0)
    assert m.optimize(ObjType.MAXIMIZE) == quor.OPTIMAL and x.X == 1.0


# ---- declaration --------------------------------------------------------------------------------

def test_module_aliases():
    assert cpm.Real == (float | int) and cpm.IntegralT is int and cpm.IntegralTypes == (int,)
    assert cpm.NumberT == (int | float) and cpm.NumberTypes == (int, float)
    assert cpm.LiteralT == (IVar | int | bool) and cpm.BoolVarT is IVar and cpm.VariableT == (IVar | int)
    assert cpm.ArcT == tuple[int, int, IVar | int | bool]


def test_class():
    assert CpModel.__bases__ == (ICpModel,) and CpModel.__doc__ == "模型接口"
    assert CpModel.__module__ == "quor.cpmodel" and not inspect.isabstract(CpModel)


def test_members_in_order_and_markers():
    names = [n for n in vars(CpModel) if not n.startswith("_") or n in ("__init__", "_calc_lb_ub_scale")]
    assert names[:10] == ["__init__", "Params", "Sum", "setHint", "setTimeLimit", "wall_time", "iterations", "nodes",
                          "addVar", "_calc_lb_ub_scale"]
    assert names[-4:] == ["addCpBoolAssumptions", "debugHint", "showCpAssumptionResult", "setCpSolutionCallback"]
    plain = {"__init__", "_calc_lb_ub_scale"}
    for n in names:
        member = vars(CpModel)[n]
        if isinstance(member, property):
            assert n in ("Params", "ObjVal") and not hasattr(member.fget, "__override__")
        else:
            assert getattr(member, "__override__", False) is (n not in plain), n
    interface_ops = {n for cls in (ICpModel, IModel) for n, v in vars(cls).items()
                     if getattr(v, "__isabstractmethod__", False)}
    assert interface_ops <= set(names)


SIGNATURES = {
    "__init__": "(self, solver_id: \"Literal['CP', 'CPLEX_CP']\" = 'CP', name='', enable_scale: 'bool' = False)",
    "addVar": "(self, lb: 'Real' = 0, ub=None, vtype: 'Vtype' = <Vtype.INTEGER: 'I'>, name: 'str' = '', "
              "scale_factor: 'float | None' = None) -> 'IVar'",
    "addVars": "(self, *indices, lb: 'Real' = 0, ub=None, vtype: 'Vtype' = <Vtype.INTEGER: 'I'>, name: 'str' = '', "
               "scale_factor: 'float | None' = None)",
    "_calc_lb_ub_scale": "(self, lb, ub, scale_factor: 'float | None', vtype: 'Vtype')",
    "newIntervalVar": "(self, start, size, end=None, name='', *, is_present: 'IVar | None' = None)",
    "addGenConstrPWL": "(self, var_x: 'IVar', var_y: 'IVar', x_range: 'list[float]', y_range: 'list', "
                       "cmp_type: 'list[CmpType] | CmpType' = <CmpType.EQUAL: 1>, M=None, name='')",
    "addConstrOr": "(self, constrs: 'list', ok_num: 'int' = 1, cmp_type: 'CmpType' = <CmpType.EQUAL: 1>, M=None, name='')",
    "addCpAllowedAssignments": "(self, variables: 'Sequence[VariableT]', tuples_list: 'Iterable[Sequence[Real]]', "
                               "name='') -> 'ICpConstraint'",
    "addCpMapDomain": "(self, var: 'IVar', bool_var_array: 'Iterable[IVar]', offset: 'IntegralT' = 0, name='')",
    "addCpGenConstrFlowBalance": "(self, times: 'Iterable', level_changes: 'Iterable', min_level: 'int', max_level: 'int', "
                                 "activity_vars: 'Iterable | None' = None, name='') -> 'ICpConstraint'",
    "addVarsFromDomain": "(self, *indices, domain: 'CpDomain', name: 'str' = '')",
    "debugHint": "(self, enable: 'bool' = True)",
    "optimize": "(self, obj_type: 'ObjType' = <ObjType.MINIMIZE: 'MIN'>) -> 'OptimizationStatus'",
    "setHint": "(self, start: 'list[tuple[IVar, Real]]')",
    "addCpCircuit": "(self, arcs: 'Sequence[ArcT]', name='') -> 'ICpConstraint'",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(CpModel, name))) == signature


@pytest.mark.parametrize("name, first, last", [
    ("__init__", "约束规划接口", ":param float | None global_scale_factor: 全局缩放比例,可单独设置变量缩放比例, defaults to None"),
    ("addVar", "创建变量", ":return:变量实体"),
    ("addVars", "创建多维变量", ":return:tupledict类型"),
    ("setCpSolutionCallback", "设置cp求解回调函数", ":type callback:"),
    ("addCpElement", "variables[index] = target", ":param IVar | int target: 目标值"),
    ("newIntervalVar", "创建变量： start+size=end", "is_present (IVar | None, optional): 是否存在（关键字传入）. Defaults to None."),
    ("addGenConstrXOr", "异或运算", ":return:"),
])
def test_docstrings(name, first, last):
    lines = getattr(CpModel, name).__doc__.splitlines()
    assert (lines[0], lines[-1]) == (first, last)


@pytest.mark.parametrize("name", ["getConstrs", "addIndicator", "addCpMultiCircuit", "addCpExprInDomain", "clear"])
def test_operations_without_docstring(name):
    assert getattr(CpModel, name).__doc__ is None


def test_property_docstrings():
    assert CpModel.Params.__doc__ == "获取参数设置\n:return:" and CpModel.ObjVal.__doc__ == "目标值"


# ---- the whole declaration ---------------------------------------------------------------------

ALL_SIGNATURES = {
    '__init__': '(self, solver_id: "Literal[\'CP\', \'CPLEX_CP\']" = \'CP\', name=\'\', enable_scale: \'bool\' = False)',
    'Params': "(self) -> 'Params'",
    'Sum': "(self, expr_array) -> 'Any'",
    'setHint': "(self, start: 'list[tuple[IVar, Real]]')",
    'setTimeLimit': "(self, time_limit_seconds: 'int')",
    'wall_time': "(self) -> 'float'",
    'iterations': '(self)',
    'nodes': "(self) -> 'Real'",
    'addVar': "(self, lb: 'Real' = 0, ub=None, vtype: 'Vtype' = <Vtype.INTEGER: 'I'>, name: 'str' = '', scale_factor: 'float | None' = None) -> 'IVar'",
    '_calc_lb_ub_scale': "(self, lb, ub, scale_factor: 'float | None', vtype: 'Vtype')",
    'addVars': "(self, *indices, lb: 'Real' = 0, ub=None, vtype: 'Vtype' = <Vtype.INTEGER: 'I'>, name: 'str' = '', scale_factor: 'float | None' = None)",
    'getVars': "(self) -> 'list[IVar]'",
    'getConstrs': "(self) -> 'list'",
    'addConstr': "(self, lin_expr, name='')",
    'addConstrs': "(self, lin_exprs: 'list | Generator | tuple', name='')",
    'setObjective': '(self, expr)',
    'setObjectiveN': "(self, expr, index: 'int', priority: 'int' = 0, weight: 'float' = 1, name: 'str' = '')",
    'addGenConstrAnd': "(self, resvar, varList: 'list[IVar]', name='')",
    'addGenConstrOr': "(self, resvar: 'IVar', varList: 'list[IVar]', name='')",
    'addGenConstrXOr': "(self, resvar: 'IVar', varList: 'list[IVar]', name='')",
    'addGenConstrPWL': "(self, var_x: 'IVar', var_y: 'IVar', x_range: 'list[float]', y_range: 'list', cmp_type: 'list[CmpType] | CmpType' = <CmpType.EQUAL: 1>, M=None, name='')",
    'addGenConstrIndicator': "(self, binvar: 'IVar', binval: 'bool', lhs: 'IVar', sense: 'CmpType', rhs, M=None, name='')",
    'addIndicator': "(self, binvar: 'IVar', binval: 'bool', constr, name='')",
    'addGenConstrAbs': "(self, resvar, var_abs: 'IVar', M=None, name='')",
    'addGenConstrMultiply': "(self, z: 'IVar', vars_: 'tuple[IVar, IVar]', name='')",
    'addRange': "(self, expr, min_value: 'float | int', max_value: 'float | int', name='')",
    'addConstrOr': "(self, constrs: 'list', ok_num: 'int' = 1, cmp_type: 'CmpType' = <CmpType.EQUAL: 1>, M=None, name='')",
    'numVars': "(self, vtype: 'Vtype | None' = None) -> 'int'",
    'numConstraints': "(self) -> 'int'",
    'write': "(self, filename: 'str', obfuscated=False)",
    'read': "(self, path: 'str')",
    'ObjVal': "(self) -> 'Real'",
    'optimize': "(self, obj_type: 'ObjType' = <ObjType.MINIMIZE: 'MIN'>) -> 'OptimizationStatus'",
    'calc_lbub_and_expr': "(self, constr) -> 'tuple[Real, Real, Any]'",
    'clear': '(self)',
    'close': '(self)',
    'valueExpression': '(self, expression)',
    'newIntervalVar': "(self, start, size, end=None, name='', *, is_present: 'IVar | None' = None)",
    'addNoOverlap': "(self, interval_vars: 'list', M=None, name='')",
    'setNumThreads': "(self, num_theads: 'int')",
    'addSOS': "(self, type: 'SOSType', vars: 'Sequence[IVar]', wts=None, name=None)",
    'getVarType': "(self, var: 'IVar') -> 'Vtype'",
    'addCpGenConstrMin': "(self, target: 'IVar', varList: 'list[IVar | int | float]', name='') -> 'ICpConstraint'",
    'addCpGenConstrMax': "(self, target: 'IVar', varList: 'list[IVar | int | float]', name='') -> 'ICpConstraint'",
    'addCpGenConstrMultiplication': "(self, target, expressions, name='') -> 'ICpConstraint'",
    'addCpGenConstrDivision': "(self, target, num, denom, name='') -> 'ICpConstraint'",
    'addCpGenConstrModulo': "(self, target, num, denom, name='') -> 'ICpConstraint'",
    'addCpElement': "(self, index: 'IVar | int', variables: 'Sequence[IVar | int]', target: 'IVar | int', name='') -> 'ICpConstraint'",
    'addCpCircuit': "(self, arcs: 'Sequence[ArcT]', name='') -> 'ICpConstraint'",
    'addCpMultiCircuit': "(self, arcs, name='') -> 'ICpConstraint'",
    'addCpAllowedAssignments': "(self, variables: 'Sequence[VariableT]', tuples_list: 'Iterable[Sequence[Real]]', name='') -> 'ICpConstraint'",
    'addCpForbiddenAssignments': "(self, variables: 'Sequence[VariableT]', tuples_list: 'Iterable[Sequence[IntegralT]]', name='') -> 'ICpConstraint'",
    'addCpInverse': "(self, variables: 'Sequence[VariableT]', inverse_variables: 'Sequence[VariableT]', name='') -> 'ICpConstraint'",
    'addCpMapDomain': "(self, var: 'IVar', bool_var_array: 'Iterable[IVar]', offset: 'IntegralT' = 0, name='')",
    'addCpImplication': "(self, a: 'LiteralT', b: 'LiteralT', name='') -> 'ICpConstraint'",
    'addCpBoolTrueOr': "(self, literals: 'Iterable[LiteralT]', name='') -> 'ICpConstraint'",
    'addCpBoolTrueAnd': "(self, literals: 'Iterable[LiteralT]', name='') -> 'ICpConstraint'",
    'addCpAtLeastOneIsTrue': "(self, literals: 'Iterable[LiteralT]', name='') -> 'ICpConstraint'",
    'addCpAtMostOneIsTrue': "(self, literals: 'Iterable[LiteralT]', name='') -> 'ICpConstraint'",
    'addCpExactlyNumIsTrue': "(self, literals: 'Iterable[LiteralT]', num: 'int' = 1, name='') -> 'ICpConstraint'",
    'addCpGenConstrAllDifferent': "(self, expressions, name='') -> 'ICpConstraint'",
    'addCpGenConstrCumulative': "(self, intervals: 'Iterable', demands: 'Iterable', capacity, name='') -> 'ICpConstraint'",
    'addCpGenConstrAutomaton': "(self, transition_expressions: 'Sequence', starting_state, final_states: 'Sequence', transition_triples: 'Sequence[tuple]', name='') -> 'ICpConstraint'",
    'addCpGenConstrFlowBalance': "(self, times: 'Iterable', level_changes: 'Iterable', min_level: 'int', max_level: 'int', activity_vars: 'Iterable | None' = None, name='') -> 'ICpConstraint'",
    'addCpBoolTrueXor': "(self, literals, name='') -> 'ICpConstraint'",
    'addCpConstr': "(self, lin_expr, name: 'str' = '') -> 'ICpConstraint'",
    'addCpExactlyOneIsTrue': "(self, literals, name='') -> 'ICpConstraint'",
    'addCpNoOverlap': "(self, interval_vars, name='') -> 'ICpConstraint'",
    'addCpNoOverlap2D': "(self, x_interval_vars, y_interval_vars, name='') -> 'ICpConstraint'",
    'addVarFromDomain': "(self, domain: 'CpDomain', name: 'str' = '')",
    'addVarsFromDomain': "(self, *indices, domain: 'CpDomain', name: 'str' = '')",
    'addCpExprInDomain': "(self, expr, domain: 'CpDomain', name='') -> 'ICpConstraint'",
    'addCpBoolAssumptions': "(self, boolvars: 'Iterable[IVar]')",
    'debugHint': "(self, enable: 'bool' = True)",
    'showCpAssumptionResult': '(self)',
    'setCpSolutionCallback': '(self, callback)',
}

DOCSTRINGS = {
    '__init__': ['约束规划接口', ':param Literal[CP,CPLEX_CP] solver_id: 求解器ID, defaults to "CP"', ':param str name: 模型名称, defaults to ""', ':param bool enable_scale: 是否允许缩放, defaults to False', ':param float | None global_scale_factor: 全局缩放比例,可单独设置变量缩放比例, defaults to None'],
    'Params': ['获取参数设置', ':return:'],
    'setTimeLimit': ['设置程序最大运行时间', ':param time_limit_seconds: 秒'],
    'wall_time': ['求解所花费的时间', ':return: 求解所花费的时间，单位毫秒'],
    'iterations': [':return: 算法迭代的次数'],
    'nodes': [':return: 节点数'],
    'addVar': ['创建变量', ':param lb: 变量下界', ':param ub: 变量上界', ':param vtype: 变量类型： Vtype.CONTINUOUS（连续）,Vtype.BINARY(0-1变量), Vtype.BINARY（整数变量）', ':param name:变量名', ':param scale_factor: 缩放比例', ':return:变量实体'],
    'addVars': ['创建多维变量', ':param indices:多维的参数，如addVars(1,2),addVars(mList,nList),addVars([1,2,3],[3,4,5])等。', ':param lb:变量下界', ':param ub:变量上界', ':param vtype:变量类型： Vtype.CONTINUOUS（连续）,Vtype.BINARY(0-1变量), Vtype.BINARY（整数变量）', ':param name:变量名', ':param scale_factor: 缩放比例', ':return:tupledict类型'],
    'getVars': ['获取所有的变量对象', ':return:'],
    'addConstr': ['向模型添加约束条件，', ':param lin_expr:线性约束表达式', ':return:'],
    'addConstrs': ['向模型添加多个约束条件，', ':param lin_exprs: 线性约束表达式集合 可以为列表或者元组。', ':return:'],
    'setObjective': ['设置模型的单一目标', ':param expr: 目标表达式', '优化方向。ObjType.MINIMIZE（最小值），ObjType.MAXIMIZE(最大值)', ':return:'],
    'setObjectiveN': ['多目标优化，优化最小值', ':param expr: 表达式', ':param index: 目标函数对应的序号 (默认 0，1，2，…), 以 index=0 作为目标函数的值, 其余值需要另外设置参数', ':param priority: 分层序列法多目标决策优先级(整数值), 值越大优先级越高【未实现】', ':param weight: 线性加权多目标决策权重(在优先级相同时发挥作用)', ':param name: 名称', ':return:'],
    'addGenConstrAnd': ['and 运算。', 'addGenConstrAnd(y, [x1, x2]) 表示y = min(x1,x2)。 所有变量均为0-1变量', ':param resvar:', ':param varList:', ':return:'],
    'addGenConstrOr': ['或运算', 'addGenConstrOr(y, [x1, x2]) 表示y = max(x1,x2)。 所有变量均为0-1变量', ':param resvar:', ':param varList:', ':return:'],
    'addGenConstrXOr': ['异或运算', 'addGenConstrXOr(y, [x1, x2])。 所有变量均为0-1变量', 'x1 x2 y', '1  1  0', '1  0  1', '0  1  1', '0  0  0', ':param resvar:', ':param varList:', ':return:'],
    'addGenConstrPWL': ['设置分段约束', ':param var_y: f(x)', ':param var_x:指定变量的目标函数是分段线性', ':param x:  定义分段线性变量的点的范围边界(非减序列)，要求x的范围大于0', ':param y:定义分段线性变量的范围所对应的目标函数的值', ':return:'],
    'addGenConstrIndicator': ['若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系', '若M不指定，则程序会给与默认。但仍推荐给出M。程序自动给出的可能会存在问题。', ':param binvar: 0-1变量', ':param binval: bool 常量', ':param lhs:  左侧变量', ':param sense: 等号，大于等于，小于等于', ':param rhs: 右侧常量', ':param M: 大M', ':return:'],
    'addGenConstrAbs': ['绝对值 resvar = |var_abs|', ':param resvar:', ':param var_abs:', ':return:'],
    'addGenConstrMultiply': ['满足 z = x * y', '其中 x 为0,1变量', ':param vars_:', ':param z: 变量', ':return:'],
    'addRange': ['添加范围约束', ':param expr: 表达式', ':param min_value: 最小值', ':param max_value: 最大值', ':return:'],
    'addConstrOr': ['约束的满足情况,满足的次数', ':param constr: 所有的约束', ':param ok_num:  需要满足的个数，具体则根据cmpType', ':param cmpType: CmpType.LESS_EQUAL CmpType.EQUAL,CmpType.GREATER_EQUAL', ':param M: M值，推荐指定M值。', ':return:'],
    'numVars': ['变量个数', ':return:'],
    'numConstraints': ['约束个数', ':return:'],
    'write': ['写入到文件', ':param filename:文件名，支持后缀 .lp .mps .proto(目前有问题)', ':param obfuscated: 是否混淆，默认不混淆', ':return:'],
    'ObjVal': ['目标值'],
    'optimize': ['优化目标', ':param time_limit_milliseconds:最大运行时长', ':param obj_type:优化目标。ObjType.MINIMIZE（最小值），ObjType.MAXIMIZE(最大值)', ':param enable_output: 是否显示gap日志。', ':return:'],
    'valueExpression': ['计算表达式的值。', ':param expression:', ':return:'],
    'newIntervalVar': ['创建变量： start+size=end', 'Args:', 'start (_type_): 开始', 'size (_type_): 大小', 'end (_type_): 结束', 'name (str, optional): 名称. Defaults to "".', 'is_present (IVar | None, optional): 是否存在（关键字传入）. Defaults to None.'],
    'addNoOverlap': ['互相之间不重复', 'Args:', 'interval_vars (List): 间隔变量'],
    'setNumThreads': ['设置线程的个数', 'Args:', 'num_theads (int): 线程个数'],
    'addCpGenConstrMultiplication': ['Adds `target == expressions[0] * .. * expressions[n]`.'],
    'addCpGenConstrDivision': ['Adds `target == num // denom` (integer division rounded towards 0).'],
    'addCpGenConstrModulo': ['Adds `target = expr % mod`.'],
    'addCpElement': ['variables[index] = target', ':param IVar | int index: 指针', ':param Sequence[IVar | int] variables: 变量集合', ':param IVar | int target: 目标值'],
    'addCpAllowedAssignments': ['限制允许的赋值', '要求：variables=[x1,x2,x3] 可选的值为tuples_list=[[1,2,3],[4,5,6],[7,8,9]]', ':param Sequence[VariableT] variables: 待赋值的变量集合', ':param Iterable[Sequence[IntegralT]] tuples_list: 可选的赋值集合'],
    'addCpForbiddenAssignments': ['禁止的赋值', '要求：variables=[x1,x2,x3] 不可选的值为tuples_list=[[1,2,3],[4,5,6],[7,8,9]]', ':param Sequence[VariableT] variables: 待赋值的变量集合', ':param Iterable[Sequence[IntegralT]] tuples_list: 不可选的赋值集合'],
    'addCpInverse': ['可逆约束', 'x[i]=j and x[j]=i'],
    'addCpMapDomain': ['Adds `var == i + offset <=> bool_var_array[i] == true for all i`.'],
    'addCpImplication': ['Adds `a => b` (`a` implies `b`).', '即：若a为真，则b一定为真。'],
    'addCpBoolTrueOr': ['Adds `Or(literals) == true`: sum(literals) >= 1.'],
    'addCpBoolTrueAnd': ['全部都是真'],
    'setCpSolutionCallback': ['设置cp求解回调函数', 'callback 须继承 `from quor.callback import ICpSolutionCallback`,并实现`def on_solution_callback`', ':param callback:', ':type callback:'],
}

UNDOCUMENTED = ['Sum', 'setHint', '_calc_lb_ub_scale', 'getConstrs', 'addIndicator', 'read', 'calc_lbub_and_expr', 'clear', 'close', 'addSOS', 'getVarType', 'addCpGenConstrMin', 'addCpGenConstrMax', 'addCpCircuit', 'addCpMultiCircuit', 'addCpAtLeastOneIsTrue', 'addCpAtMostOneIsTrue', 'addCpExactlyNumIsTrue', 'addCpGenConstrAllDifferent', 'addCpGenConstrCumulative', 'addCpGenConstrAutomaton', 'addCpGenConstrFlowBalance', 'addCpBoolTrueXor', 'addCpConstr', 'addCpExactlyOneIsTrue', 'addCpNoOverlap', 'addCpNoOverlap2D', 'addVarFromDomain', 'addVarsFromDomain', 'addCpExprInDomain', 'addCpBoolAssumptions', 'debugHint', 'showCpAssumptionResult']


def test_every_member_in_order_with_its_signature():
    members = [n for n in vars(CpModel) if n == "__init__" or not n.startswith("__")]
    assert [n for n in members if n not in ("_abc_impl", "_expr_bounds")] == list(ALL_SIGNATURES)
    for name, signature in ALL_SIGNATURES.items():
        member = vars(CpModel)[name]
        member = member.fget if isinstance(member, property) else member
        assert str(inspect.signature(member)) == signature, name


def test_every_docstring():
    for name in ALL_SIGNATURES:
        doc = vars(CpModel)[name].__doc__
        assert (doc.splitlines() if doc else None) == DOCSTRINGS.get(name), name
    assert sorted(UNDOCUMENTED) == sorted(set(ALL_SIGNATURES) - set(DOCSTRINGS))


def test_bounds_go_through_the_helper_the_module_holds(monkeypatch):
    calls = []

    def helper(lb, ub, vtype):
        calls.append((lb, ub, vtype))
        return lb + 1, ub
    monkeypatch.setattr(cpm, "get_update_lub", helper)
    m = CpModel("CP")
    assert (m.addVar(2, 9, name="v").LB, len(calls)) == (3, 1)
    x = m.addVars(2, lb=0, ub=5, vtype=Vtype.INTEGER, name="x")
    assert [v.LB for v in x.values()] == [2, 2] and len(calls) == 4


def test_methods_set_on_the_instance_are_the_ones_used():
    m = CpModel("CP")
    m._calc_lb_ub_scale = lambda lb, ub, factor, vtype: (lb + 1, ub, factor)
    assert m.addVar(2, 9).LB == 3
    made = []
    m.addVar = lambda lb, ub, vtype, name, scale_factor: made.append((lb, ub, name, scale_factor))
    m.addVars(2, lb=0, ub=5, name="x")
    assert made == [(1, 5, "x_0", (None,)), (1, 5, "x_1", (None,))]
    m._model.addVar = lambda **kw: kw["name"]
    assert CpModel.addVar(m, 0, 1, name="y") == "y"


def test_cplex_cp_back_end_add_var_by_keyword_when_replaced():
    pytest.importorskip("docplex.cp.model")
    from quor.cplexcpsolver import CplexCpSolver

    m = CpModel("CPLEX_CP")
    v = m.addVar(0.5, 7.5, Vtype.CONTINUOUS, "v")
    assert (v.LB, v.UB, v.get_name()) == (1, 7, "v")

    class Keyed(CplexCpSolver):
        seen = []

        def addVar(self, **kwargs):
            self.seen.append(kwargs)
            return super().addVar(**kwargs)

    m._model = Keyed()
    w = m.addVar(1, 4, Vtype.INTEGER, "w")
    assert Keyed.seen == [{"lb": 1, "ub": 4, "vtype": Vtype.INTEGER, "name": "w", "scale_factor": None}]
    assert (w.LB, w.UB) == (1, 4)


MARKET_SPLIT_CP = """
    import os, random, signal, sys
    import quor
    from quor.constants import Vtype

    back_end = sys.argv[1]
    m = quor.CpModel(back_end)
    if back_end == "CPLEX_CP":
        m.Params.CpoptimizerPath = sys.argv[2]
    rng = random.Random(1)
    x = [m.addVar(0, 1, Vtype.BINARY, f"x{j}") for j in range(40)]
    for i in range(6):
        a = [rng.randint(0, 99) for _ in x]
        m.addConstr(sum(c * v for c, v in zip(a, x)) == sum(a) // 2)
    m.setObjective(x[0])
    print("solving", flush=True)
    try:
        print("returned", m.optimize().name, flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    print("handler", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
"""


@pytest.mark.parametrize("back_end", ["CP", "CPLEX_CP"])
def test_ctrl_c_stops_a_long_solve_and_reaches_the_caller(back_end, tmp_path):
    import signal
    import time

    if back_end == "CPLEX_CP":
        pytest.importorskip("docplex.cp.model")
        if not CPOPTIMIZER.exists():
            pytest.skip("no cpoptimizer executable")
    script = tmp_path / "split.py"
    script.write_text(textwrap.dedent(MARKET_SPLIT_CP))
    # a market split of 6 rows over 40 binaries runs far longer than the test waits
    launched = time.monotonic()
    proc = subprocess.Popen([sys.executable, str(script), back_end, str(CPOPTIMIZER)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if line == "solving\n":
                break
        start_up = time.monotonic() - launched
        time.sleep(1.5)
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=600)  # (only against a hang)
        waited = time.monotonic() - started
    finally:
        proc.kill()
    lines = [line for line in out.splitlines() if line.split(" ")[0] in ("returned", "KeyboardInterrupt", "handler")]
    assert lines == ["KeyboardInterrupt", "handler True"]
    # stopped, not solved to the end: within 30 s, or ten times the start-up of the child on a busy machine
    assert waited < max(30, 10 * start_up)


# ---- copies and pickles -----------------------------------------------------------------

@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy] + [lambda o, p=p: pickle.dumps(o, p)
                                                                   for p in range(pickle.HIGHEST_PROTOCOL + 1)])
@pytest.mark.parametrize("solver_id", ["CP", "CPLEX_CP"])
def test_a_cp_model_is_neither_copied_nor_pickled(solver_id, copier):
    # what pickle protocols 0 and 1 wrote of CpModel("CP") stopped the process when loaded
    m = CpModel(solver_id)
    if solver_id == "CPLEX_CP":
        m.Params.CpoptimizerPath = str(CPOPTIMIZER)
    x = m.addVar(0, 3, Vtype.INTEGER, "x")
    m.setObjective(x)
    with pytest.raises(TypeError, match="^cannot (copy|pickle) 'CpModel' object$"):
        copier(m)
    assert m.optimize(ObjType.MAXIMIZE).name == "OPTIMAL" and m.ObjVal == 3


@pytest.mark.parametrize("scale", [False, True])
def test_a_deep_copy_of_a_cp_var_is_the_same_variable_of_its_model(scale):
    # the copy keeps its model's back end: a binvar, a row and values as the variable itself
    m = CpModel("CP", "", scale)
    x = m.addVar(0, 3, Vtype.INTEGER, "x")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    other = CpModel("CP")  # the model's own variables are told apart from another's while two are alive
    dx, db = copy.deepcopy(x), copy.deepcopy(b)
    assert type(dx) is CpVar and dx is not x and (dx.index, dx._solver, dx.VarName, dx.LB, dx.UB) == (
        x.index, x._solver, "x", 0, 3)
    pair = copy.deepcopy([x, x])
    assert pair[0] is pair[1] and pair[0] is not x
    m.addIndicator(db, True, x <= 1)
    m.addConstr(dx <= 2)
    m.setObjective(2 * x + 5 * b)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 7
    assert (dx.X, db.X) == (x.X, b.X) == (1, 1) and m.numConstraints() == 2
    with pytest.raises(ValueError, match="belongs to another CpModel"):
        other.addConstr(copy.deepcopy(x) <= 1)


# ---- NaN and settings, as Model refuses them -------------------------------------------------

NANS = [float("nan"), np.float64("nan"), np.float32("nan")]
NAN_PLACES = {
    "row side": lambda m, x, y, n: m.addConstr(x <= n),
    "coefficient": lambda m, x, y, n: m.addConstr(n * x + y <= 3),
    "coefficient on the right": lambda m, x, y, n: m.addConstr(x + y * n >= 1),
    "objective constant": lambda m, x, y, n: m.setObjective(x + y + n),
    "objective coefficient": lambda m, x, y, n: m.setObjective(x + n * y),
    "setObjectiveN weight": lambda m, x, y, n: m.setObjectiveN(x + y, 0, weight=n),
    "indicator row side": lambda m, x, y, n: m.addIndicator(m.addVar(0, 1, Vtype.BINARY, "b"), 1, x <= n),
    "addConstrOr row side": lambda m, x, y, n: m.addConstrOr([x <= n, y >= 1], 1, CmpType.GREATER_EQUAL, None),
}


@pytest.mark.parametrize("place", NAN_PLACES)
@pytest.mark.parametrize("nan", NANS, ids=lambda n: type(n).__name__)
def test_nan_is_refused_by_name(both, place, nan):
    x, y = both.addVar(0, 5, Vtype.INTEGER, "x"), both.addVar(0, 5, Vtype.INTEGER, "y")
    with pytest.raises(ValueError, match="NaN"):
        NAN_PLACES[place](both, x, y, nan)
    # the model is untouched: it still solves as without the call
    if not place.startswith(("objective", "setObjectiveN")):
        both.setObjective(x + y)
    assert both.optimize(ObjType.MAXIMIZE) == quor.OPTIMAL


@pytest.mark.parametrize("setting, value", [("TimeLimit", -1), ("TimeLimit", float("nan")), ("MIPGap", -0.5),
                                            ("MIPGap", np.float64("nan")), ("Precision", -1e-6)])
def test_settings_are_range_checked(both, setting, value):
    x = both.addVar(0, 5, Vtype.INTEGER, "x")
    both.setObjective(x)
    setattr(both.Params, setting, value)
    with pytest.raises(ValueError, match=f"Params.{setting}"):
        both.optimize(ObjType.MAXIMIZE)
    setattr(both.Params, setting, None)
    assert both.optimize(ObjType.MAXIMIZE) == quor.OPTIMAL and both.ObjVal == 5
    with pytest.raises(ValueError, match="setTimeLimit"):
        both.setTimeLimit(-1)
    with pytest.raises(TypeError, match="setTimeLimit"):
        both.setTimeLimit("10")


# ---- a refused call leaves the model as it was; whole numbers of any type are taken ----------------------------

CP_BOTH = ("CP", "CPLEX_CP")


def xyb(solver, **kw):
    """x, y in [0, 10], b binary, x + y <= 12 and an interval over each of x and y."""
    m = cp_model(solver) if not kw else CpModel(solver, **kw)
    x, y = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 10, Vtype.INTEGER, "y")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.addConstr(x + y <= 12)
    ivs = [m.newIntervalVar(x, 3, x + 3, "ix"), m.newIntervalVar(y, 3, y + 3, "iy")]
    return m, x, y, b, ivs


def state(m, x, y, b, tmp_path, tag, objective=True):
    """What the model holds: its counts, its written file on CP, and its optimum."""
    return model_state(m, x + 2 * y + 3 * b if objective else None, tmp_path / f"{tag}.txt")


REFUSED_CP_CALLS = {
    # name: (back ends, call, error, message)
    "objective weight None": (CP_BOTH, lambda m, x, y, b, ivs: m.setObjectiveN(x, 0, weight=None), TypeError,
                              "setObjectiveN: weight must be a number, got None"),
    "objective weight '3'": (CP_BOTH, lambda m, x, y, b, ivs: m.setObjectiveN(x, 0, weight="3"), TypeError,
                             "weight must be a number"),
    "objective priority '1'": (CP_BOTH, lambda m, x, y, b, ivs: m.setObjectiveN(x, 0, priority="1"), TypeError,
                               "setObjectiveN: the priority must be a number"),
    "objective priority 1.5": (CP_BOTH, lambda m, x, y, b, ivs: m.setObjectiveN(x, 0, priority=1.5), ValueError,
                               "setObjectiveN: the priority must be a whole number"),
    "objective of a 1-element array": (("CP",), lambda m, x, y, b, ivs: m.setObjective(np.array([3]) * x), TypeError,
                                       None),
    "objective coefficient 2**62": (("CP",), lambda m, x, y, b, ivs: m.setObjective(2**62 * x), ValueError,
                                    "setObjective: the objective could leave CP-SAT's 64-bit integers"),
    "objective weight 2**62": (("CP",), lambda m, x, y, b, ivs: m.setObjectiveN(x + y, 0, weight=2**62), ValueError,
                               "setObjectiveN: the objective could leave"),
    "objective 2**62 * b + 2**62": (("CP",), lambda m, x, y, b, ivs: m.setObjective(2**62 * b + 2**62), ValueError,
                                    "setObjective: the objective could leave"),
    "interval size 2**63": (("CP",), lambda m, x, y, b, ivs: m.newIntervalVar(x, 2**63, y), ValueError,
                            "newIntervalVar: size must lie within 64-bit integers, got 9223372036854775808"),
    "interval end 2**63": (("CP",), lambda m, x, y, b, ivs: m.newIntervalVar(x, 3, 2**63), ValueError,
                           "newIntervalVar: end must lie within 64-bit integers"),
    "interval start -2**63 - 1": (("CP",), lambda m, x, y, b, ivs: m.newIntervalVar(-2**63 - 1, 3, x), ValueError,
                                  "newIntervalVar: start must lie within 64-bit integers"),
    "interval start 1e19": (("CP",), lambda m, x, y, b, ivs: m.newIntervalVar(1e19, 3, x), ValueError,
                            "newIntervalVar: start must lie within 64-bit integers"),
    "interval size Fraction(13, 2) with an end": (("CP",), lambda m, x, y, b, ivs: m.newIntervalVar(x, Fraction(13, 2), y),
                                                  TypeError, "newIntervalVar: size must be an integer or a linear"),
    "cumulative capacity 5.5": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], 5.5),
                                TypeError, "addCpGenConstrCumulative: capacity must be an integer or a linear"),
    "cumulative capacity Fraction(11, 2)": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], Fraction(11, 2)),
                                            TypeError, "capacity must be an integer"),
    "cumulative capacity '5'": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], "5"),
                                TypeError, "capacity must be a number, got '5'"),
    "cumulative capacity 2**63": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], 2**63),
                                  ValueError, "capacity must lie within 64-bit integers"),
    "cumulative capacity inf": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], float("inf")),
                                ValueError, "^addCpGenConstrCumulative: capacity must be finite, got inf$"),
    "cumulative demand Decimal('1.5')": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, Decimal("1.5")], 5),
                                         TypeError, "a demand must be an integer"),
    "table value 2**53": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.addCpAllowedAssignments([x, y], [(1, 2), (2**53, 1)]),
                          ValueError, r"addCpAllowedAssignments: a value must lie within \+-\(2\*\*53 - 1\), got 9007199254740992"),
    "forbidden table value -2**60": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.addCpForbiddenAssignments([x, y], [(1, 2), (3, -2**60)]),
                                     ValueError, "addCpForbiddenAssignments: a value must lie within"),
    "one-column table value 2**53": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.addCpAllowedAssignments([x], [(1,), (2**53,)]),
                                     ValueError, "addCpAllowedAssignments: a value must lie within"),
    "or M 2**70": (("CP",), lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], M=2**70), ValueError,
                   r"^addConstrOr: M 1180591620717411303424 is at or beyond what the solver takes as finite \(4\.61169e\+18\)$"),
    # read before anything is built, each argument by its kind (CP-SAT built part of the constraint, or took it and
    # the solve ended in an error)
    "or M 2**62": (("CP",), lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], M=2**62), ValueError,
                   r"^addConstrOr: M 4611686018427387904 is at or beyond what the solver takes as finite"),
    "or M beside a row's terms": (("CP",), lambda m, x, y, b, ivs: m.addConstrOr([2**58 * x >= 3, y >= 5], M=2**61),
                                  ValueError, "^addConstrOr: M 2305843009213693952 beside the terms of a row could "
                                              "leave CP-SAT's integers$"),
    "or of 'q'": (("CP",), lambda m, x, y, b, ivs: m.addConstrOr([x <= 3, "q"]), TypeError,
                  "^addConstrOr: a row must be a constraint, got 'q'$"),
    "modulo of '3'": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrModulo(x, y, "3"), TypeError,
                      "^addCpGenConstrModulo: denom must be a number, got '3'$"),
    "modulo by x in [0, 10]": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrModulo(y, 7, x), ValueError,
                               r"^addCpGenConstrModulo: denom must be above 0, got x\(0\.\.10\)$"),
    "division by x in [0, 10]": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrDivision(y, 7, x), ValueError,
                                 r"^addCpGenConstrDivision: denom must not take 0, got x\(0\.\.10\)$"),
    "no overlap of variables": (("CP",), lambda m, x, y, b, ivs: m.addCpNoOverlap([x, y]), TypeError,
                                r"^addCpNoOverlap: interval_vars must be an interval, got x\(0\.\.10\)$"),
    "all different of 'a'": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrAllDifferent([x, "a"]), TypeError,
                             "^addCpGenConstrAllDifferent: expressions must be a number, got 'a'$"),
    "bool or of 'a'": (("CP",), lambda m, x, y, b, ivs: m.addCpBoolTrueOr([b, "a"]), TypeError,
                       "^addCpBoolTrueOr: a literal must be 0, 1, True, False or a 0-1 variable of the model, got 'a'$"),
    "bool or of b alone": (("CP",), lambda m, x, y, b, ivs: m.addCpBoolTrueOr(b), TypeError,
                           r"^addCpBoolTrueOr: literals must be a list, got b\(0\.\.1\)$"),
    "bool or of 2": (("CP",), lambda m, x, y, b, ivs: m.addCpBoolTrueOr([b, 2]), ValueError,
                     "^addCpBoolTrueOr: a literal must be 0, 1, True, False or a 0-1 variable of the model, got 2$"),
    "map domain of 2": (("CP",), lambda m, x, y, b, ivs: m.addCpMapDomain(x, [b, 2]), ValueError,
                        "^addCpMapDomain: a literal must be 0, 1, True, False or a 0-1 variable of the model, got 2$"),
    "bool or of x": (("CP",), lambda m, x, y, b, ivs: m.addCpBoolTrueOr([b, x]), ValueError,
                     "^addCpBoolTrueOr: x is not a binary variable$"),
    **{f"{call} of NaN * (x + y)": (("CP",), lambda m, x, y, b, ivs, add=add: add(m, (x + y) * math.nan), ValueError,
                                    f"^{call}: a number of the expression is NaN$")
       for call, add in {"addRange": lambda m, e: m.addRange(e, 0, 3),
                         "addCpGenConstrAllDifferent": lambda m, e: m.addCpGenConstrAllDifferent([e, 3]),
                         "setObjective": lambda m, e: m.setObjective(e)}.items()},
    "row name ['n']": (("CP",), lambda m, x, y, b, ivs: m.addConstr(x <= 3, ["n"]), TypeError,
                       r"^addConstr: name must be a str, got \['n'\]$"),
    "variable name '\\ud800'": (("CP",), lambda m, x, y, b, ivs: m.addVar(0, 1, Vtype.INTEGER, "\ud800"), ValueError,
                                 r"^addVar: name '\\ud800' cannot be encoded as UTF-8$"),
    **{f"element value {v}": (("CP",), lambda m, x, y, b, ivs, v=v: m.addCpElement(x, [1, v], y), ValueError,
                              rf"^addCpElement: a value must lie within CP-SAT's integers, \+-\(2\*\*62 - 1\), got {v}$")
       for v in (2**62, -2**62)},
    "max of 2**62": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrMax(y, [x, 2**62]), ValueError,
                     "^addCpGenConstrMax: a value must lie within CP-SAT's integers"),
    "all different of 2**62": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrAllDifferent([x, 2**62]), ValueError,
                               "^addCpGenConstrAllDifferent: an expression must lie within CP-SAT's integers"),
    "product of 2**62": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrMultiplication(y, [x, 2**62]), ValueError,
                         "^addCpGenConstrMultiplication: an expression must lie within CP-SAT's integers"),
    "interval start 2**62": (("CP",), lambda m, x, y, b, ivs: m.newIntervalVar(2**62, 3, None), ValueError,
                             "^newIntervalVar: start must lie within CP-SAT's integers"),
    **{f"bound {name}": (("CP",), lambda m, x, y, b, ivs, v=v: m.addVar(v(), 5), TypeError,
                         "^addVar: lb must be a number or None, got ")
       for name, v in {"an array": lambda: np.array([1, 2]), "a list": lambda: [1], "an object": object}.items()},
    **{f"bounds {lb}, {ub}": (("CP",), lambda m, x, y, b, ivs, lb=lb, ub=ub: m.addVar(lb, ub), ValueError,
                              rf"^addVar: {what} \S+ lies beyond CP-SAT's domains, \+-\(2\*\*62 - 1\)$")
       for lb, ub, what in ((2**62, 2**62 + 5, "lb"), (-2**62 - 5, -2**62, "ub"))},
    "interval size 2.5": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.newIntervalVar(x, 2.5, None), ValueError,
                          "^newIntervalVar: size must be a whole number, got 2.5$"),
    "interval end -inf": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.newIntervalVar(x, 3, -math.inf), ValueError,
                          "^newIntervalVar: end must be finite, got -inf$"),
    "interval end 2**53": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.newIntervalVar(x, 3, 2**53), ValueError,
                           r"^newIntervalVar: end must lie within \+-\(2\*\*53 - 1\)"),
    "objective of a list": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.setObjective([x, y]), TypeError,
                            r"^setObjective: expr must be an expression or a number, got \["),
    "objective N of bytes": (("CPLEX_CP",), lambda m, x, y, b, ivs: m.setObjectiveN(b"x", 0), TypeError,
                             "^setObjectiveN: expr must be an expression or a number, got b'x'$"),
}


@pytest.mark.parametrize("case", REFUSED_CP_CALLS)
def test_a_refused_call_leaves_the_cp_model_as_it_was(case, tmp_path):
    solvers, call, error, message = REFUSED_CP_CALLS[case]
    for solver in solvers:
        m, x, y, b, ivs = xyb(solver)
        with pytest.raises(error, match=message):
            call(m, x, y, b, ivs)
        never = xyb(solver)
        assert state(m, x, y, b, tmp_path, "m") == state(*never[:4], tmp_path, "never")
        assert state(*never[:4], tmp_path, "again", objective=False)[3:] == (quor.OPTIMAL, 25)


# the calls of each pair answer alike, on each back end and across them
TAKEN_CP_CALLS = {
    "objective weight Fraction(3)": (CP_BOTH, lambda m, x, y, b, ivs: m.setObjectiveN(x, 0, weight=Fraction(3)),
                                     lambda m, x, y, b, ivs: m.setObjectiveN(x, 0, weight=3), 30),
    "objective weight Decimal('1.5') * 2": (CP_BOTH, lambda m, x, y, b, ivs: m.setObjectiveN(2 * x, 0, weight=Decimal("1.5")),
                                           lambda m, x, y, b, ivs: m.setObjectiveN(3 * x, 0, weight=1), 30),
    "cumulative capacity Fraction(5)": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], Fraction(5)),
                                        lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], 5), -3),
    "cumulative capacity 5.0": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], 5.0),
                                lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], 5), -3),
    "cumulative capacity Decimal('6')": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], Decimal("6")),
                                         lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], 6), 0),
    "cumulative numpy demands": (("CP",), lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(
                                     (iv for iv in ivs), (d for d in [np.float32(3), np.int8(3)]), np.uint8(5)),
                                 lambda m, x, y, b, ivs: m.addCpGenConstrCumulative(ivs, [3, 3], 5), -3),
    "interval of float and numpy numbers": (("CP",), lambda m, x, y, b, ivs: m.newIntervalVar(0.9, np.int64(3), 3.7),
                                            lambda m, x, y, b, ivs: m.newIntervalVar(0, 3, 3), 0),
    "indicator M of a 0-d array": (CP_BOTH, lambda m, x, y, b, ivs: (m.addConstr(b <= 0), m.addGenConstrIndicator(
                                       b, 0, x, CmpType.GREATER_EQUAL, 3, M=np.array(30))),
                                   lambda m, x, y, b, ivs: (m.addConstr(b <= 0), m.addGenConstrIndicator(
                                       b, 0, x, CmpType.GREATER_EQUAL, 3, M=30)), -3),
    "indicator M of a 0-d float array": (CP_BOTH, lambda m, x, y, b, ivs: (m.addConstr(b <= 0), m.addGenConstrIndicator(
                                             b, 0, x, CmpType.GREATER_EQUAL, 3, M=np.array(30.0))),
                                         lambda m, x, y, b, ivs: (m.addConstr(b <= 0), m.addGenConstrIndicator(
                                             b, 0, x, CmpType.GREATER_EQUAL, 3, M=30)), -3),
    "hint given twice": (CP_BOTH, lambda m, x, y, b, ivs: (m.setHint([(x, 3), (y, 1)]), m.setHint([(x, 5)]), m.setHint([(x, 0)])),
                         lambda m, x, y, b, ivs: m.setHint([(y, 1), (x, 0)]), 0),
    "table value 2**52": (CP_BOTH, lambda m, x, y, b, ivs: m.addCpAllowedAssignments([x, y], [(1, 2), (2**52, 1), (0, 3)]),
                          lambda m, x, y, b, ivs: m.addCpAllowedAssignments([x, y], [(1, 2), (0, 3)]), -3),
    # addConstrOr's count of rows that hold is a whole number, and so is "CP"'s M
    "or ok_num 1.0": (CP_BOTH, lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], ok_num=1.0),
                      lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], ok_num=1), -3),
    "or ok_num Fraction(3, 2), >=": (CP_BOTH, lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], Fraction(3, 2),
                                                                                   CmpType.GREATER_EQUAL),
                                     lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], 2, CmpType.GREATER_EQUAL), -8),
    "or ok_num 1.5, <=": (CP_BOTH, lambda m, x, y, b, ivs: m.addConstrOr([x <= 4, y <= 4], 1.5, CmpType.LESS_EQUAL),
                          lambda m, x, y, b, ivs: m.addConstrOr([x <= 4, y <= 4], 1, CmpType.LESS_EQUAL), 0),
    "or M 100.0": (CP_BOTH, lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], M=100.0),
                   lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], M=100), -3),
    "or M 2.5": (CP_BOTH, lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], M=2.5),
                 lambda m, x, y, b, ivs: m.addConstrOr([x >= 3, y >= 5], M=2), -6),
    "interval of whole numbers of other types": (
        ("CPLEX_CP",), lambda m, x, y, b, ivs: m.addCpNoOverlap([m.newIntervalVar(np.array(2), 3.0, Fraction(5)), ivs[0]]),
        lambda m, x, y, b, ivs: m.addCpNoOverlap([m.newIntervalVar(2, 3, 5), ivs[0]]), -5),
}


def objective_after(m, x, y, b):
    """Minimises x + y, after a multi-objective call's own objective when it made one."""
    if m._flag_objective_n:
        m.setObjectiveN(-b, 1, weight=0)
        return m.optimize(ObjType.MAXIMIZE), m.ObjVal
    m.setObjective(-(x + y))
    return m.optimize(ObjType.MAXIMIZE), m.ObjVal


@pytest.mark.parametrize("objective, expected", [
    (lambda x: np.array(3) * x, 9),
    (lambda x: np.array(3) * x + 4, 13),
    (lambda x: np.array(2) * (np.array(3) * x) - x, 15),
    (lambda x: np.array(1.5) * x, 4.5),
])
def test_a_0d_array_in_an_objective_is_the_number_it_holds(both, objective, expected):
    x = both.addVar(0, 3, Vtype.INTEGER, "x")
    assert solved(both, objective(x)) == (True, expected)


def test_a_scale_factor_on_cplex_cp_is_said_and_kept():
    answers = {}
    for solver in CP_BOTH:
        cp_model(solver)  # skips without the package
        m = CpModel(solver, "", True)
        m.Params.CpoptimizerPath = str(CPOPTIMIZER)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            x = m.addVar(0, 2.5, Vtype.CONTINUOUS, "x", scale_factor=10)
            m.addVars(2, lb=0, ub=1, scale_factor=10)
            m.addVar(0, 1, Vtype.INTEGER, "y", scale_factor=1)
            m.addVar(0, 1, Vtype.INTEGER, "z")
        said = "addVar: CpModel('CPLEX_CP') does not use scale_factor 10: the variable holds the scaled value, " \
               "and X, ObjVal and valueExpression answer in scaled units"
        assert [str(w.message) for w in caught] == ([] if solver == "CP" else [said])  # once a model
        assert solved(m, x)[0]
        answers[solver] = (m.ObjVal, x.X)
    assert answers == {"CP": (2.5, 2.5), "CPLEX_CP": (25, 25)}


@pytest.mark.parametrize("case", TAKEN_CP_CALLS)
def test_whole_numbers_of_any_type_are_taken_as_their_int(case):
    solvers, odd, plain, expected = TAKEN_CP_CALLS[case]
    optima = []
    for solver in solvers:
        counts = []
        for call in (odd, plain):
            m, x, y, b, ivs = xyb(solver)
            call(m, x, y, b, ivs)
            counts.append((m.numVars(), m.numConstraints()))
            optima.append(objective_after(m, x, y, b))
        assert counts[0] == counts[1]
    assert optima == [(quor.OPTIMAL, expected)] * len(optima)


def test_a_later_hint_replaces_the_earlier_one():
    m, x, y, b, ivs = xyb("CP")
    m.setHint([(x, 3), (b, 1)])
    m.setHint([(x, 5), (y, 2), (x, 4)])
    hint = m._model._CpModelSolver__model.proto.solution_hint
    assert dict(zip(hint.vars, hint.values)) == {x.index: 4, b.index: 1, y.index: 2} and len(hint.vars) == 3
    m.setHint([(b.Not(), True)])  # b = 0
    assert dict(zip(hint.vars, hint.values)) == {x.index: 4, b.index: 0, y.index: 2} and len(hint.vars) == 3
    m.setObjective(x + 2 * y + 3 * b)
    assert m.optimize(ObjType.MAXIMIZE) == quor.OPTIMAL and m.ObjVal == 25
    m.clear()
    m.setHint([(x, 1)])
    assert list(zip(hint.vars, hint.values)) == [(x.index, 1)]


@pytest.mark.parametrize("size", [Fraction(13, 2), "3", b"3", [3], Decimal("6.5"), None])
def test_an_interval_without_an_end_needs_a_whole_size(size, tmp_path):
    m, x, y, b, ivs = xyb("CP")
    with pytest.raises(AssertionError) as info:
        m.newIntervalVar(x, size)
    assert info.value.args == ("newIntervalVar end 不存在时,size必须为整数",)
    assert state(m, x, y, b, tmp_path, "m") == state(*xyb("CP")[:4], tmp_path, "never")


@pytest.mark.parametrize("size", [3.7, Fraction(3), Decimal("3"), np.int64(3), np.float32(3.2), True])
def test_an_interval_without_an_end_takes_a_whole_size(size, tmp_path):
    answers = []
    for given in (size, int(size)):
        m, x, y, b, ivs = xyb("CP")
        m.addCpNoOverlap([m.newIntervalVar(x, given), m.newIntervalVar(y, given)])
        answers.append(objective_after(m, x, y, b))
    assert answers[0] == answers[1] == (quor.OPTIMAL, -int(size))


SCALED_TEXT = {
    "x * '3' <= 6": lambda m, x: m.addConstr(x * "3" <= 6),
    "'3' * x <= 6": lambda m, x: m.addConstr("3" * x <= 6),
    "x + b'3' <= 6": lambda m, x: m.addConstr(x + b"3" <= 6),
    "setObjective(x * '3')": lambda m, x: m.setObjective(x * "3"),
}


@pytest.mark.parametrize("case", SCALED_TEXT)
def test_text_is_no_coefficient_of_a_scaled_model(case, tmp_path):
    def model():
        m = CpModel("CP", enable_scale=True)
        x = m.addVar(0, 10, Vtype.INTEGER, "x", scale_factor=2)
        m.addConstr(x <= 4)
        return m, x
    m, x = model()
    with pytest.raises(TypeError, match="a number is required"):
        SCALED_TEXT[case](m, x)
    answers = []
    for m, x in (m, x), model():
        path = tmp_path / "m.txt"
        m.write(str(path))
        m.setObjective(x)
        answers.append((m.numVars(), m.numConstraints(), path.read_text(), m.optimize(ObjType.MAXIMIZE), m.ObjVal))
    assert answers[0] == answers[1] and answers[0][3:] == (quor.OPTIMAL, 4)


@pytest.mark.parametrize("factor", [Decimal("10"), Fraction(10), np.float32(10), np.array(10), 10.0])
def test_a_scale_factor_is_read_at_the_door(factor):
    answers = []
    for f in (factor, 10):
        m = CpModel("CP", enable_scale=True)
        x = m.addVar(0, 5, Vtype.INTEGER, "x", scale_factor=f)
        m.addConstr(2 * x <= 7)
        m.setObjective(x)
        answers.append((m.optimize(ObjType.MAXIMIZE), m.ObjVal, x.X))
    assert answers[0] == answers[1] == (quor.OPTIMAL, 3.5, 3.5)


def _factor_var(m, how, lb, ub, factor):
    if how == "addVar":
        return m.addVar(lb, ub, Vtype.CONTINUOUS, "z", scale_factor=factor)
    if how == "addVars":
        return m.addVars(2, lb=lb, ub=ub, vtype=Vtype.CONTINUOUS, name="z", scale_factor=factor)
    m._global_scale_factor = factor
    return m.addVar(lb, ub, Vtype.CONTINUOUS, "z")


@pytest.mark.parametrize("how", ["addVar", "addVars", "global"])
@pytest.mark.parametrize("lb, ub, factor, message", [
    (0, 10, 2**70, "ub 10 times the scale factor 1180591620717411303424"),
    (0, 2**61, 2, "ub 2305843009213693952 times the scale factor 2"),
    (-2**61, 0, 2, "lb -2305843009213693952 times the scale factor 2"),
    (0, 2**42, 2**20, "ub 4398046511104 times the scale factor 1048576"),
    (0, 4.7e12, 1e6, "ub 4700000000000.0 times the scale factor 1000000"),
])
def test_a_bound_that_leaves_cp_sat_once_scaled_is_refused(lb, ub, factor, message, how):
    # it was INFINITY in CP-SAT's units: max z of [0, 2**61] at factor 2 answered 5e11, [0, 10] at 2**70 8.47e-10
    m = CpModel("CP", enable_scale=True)
    with pytest.raises(ValueError, match=f"^addVar: {re.escape(message)} leaves CP-SAT's domains "
                                         r"\(below 2\*\*62 in size\)$"):
        _factor_var(m, how, lb, ub, factor)
    assert m.numVars() == 0 and len(m._model._CpModelSolver__model.proto.variables) == 0


@pytest.mark.parametrize("factor, error, message", [
    (math.inf, ValueError, "addVar: scale_factor must be a finite number or None, got inf"),
    ("10", TypeError, "addVar: scale_factor must be a finite number or None, got '10'"),
    (0.5, Exception, "缩放比例应大于等于1"),
])
def test_the_global_scale_factor_is_read_as_a_given_one(factor, error, message):
    for how in ("addVar", "global"):
        m = CpModel("CP", enable_scale=True)
        with pytest.raises(error) as e:
            _factor_var(m, how, 0, 10, factor)
        assert type(e.value) is error and e.value.args == (message,) and m.numVars() == 0
