"""The Model facade: choice of back end, construction failures and the call
shapes it hands its back end."""
import copy
import itertools
import math
import os
import pickle
import random
import re
import subprocess
import sys
import textwrap
import types
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quor
from ortools.linear_solver import pywraplp
from quor.constants import CmpType, ObjType, OptimizationStatus, SOSType, Vtype
from quor.interface_ import IModel
from quor.model import Model

INF = 10**12


RECORDED = (IModel.__abstractmethods__ | {"addGenConstrMax", "addGenConstrMin"}) - {"ObjVal"}


class Recorder(IModel):
    """A back end that records every call made on it."""

    def __init__(self):
        super().__init__("REC", "")
        self.calls = []

    def __getattribute__(self, name):
        if name in RECORDED:
            calls = object.__getattribute__(self, "calls")

            def record(*args, **kwargs):
                calls.append((name, args, kwargs))
                return ("result", name)
            return record
        return object.__getattribute__(self, name)

    ObjVal = 42.0


for _name in IModel.__abstractmethods__:
    if _name != "ObjVal":
        setattr(Recorder, _name, lambda self, *a, **k: None)
Recorder.__abstractmethods__ = frozenset()


@pytest.fixture
def rec():
    m = Model("CBC")
    r = Recorder()
    m._Model__model = r
    return m, r


X, Y, Z = object(), object(), object()
IVS = [object()]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda m: m.addVar(), ("addVar", (), dict(lb=0, ub=INF, vtype=Vtype.CONTINUOUS, name=""))),
        (lambda m: m.addVar(scale_factor=10), ("addVar", (), dict(lb=0, ub=INF, vtype=Vtype.CONTINUOUS, name=""))),
        (lambda m: m.addVar(0.5, 3.7, Vtype.INTEGER, "n"), ("addVar", (), dict(lb=1, ub=3, vtype=Vtype.INTEGER, name="n"))),
        (lambda m: m.addVar(-2, 5, Vtype.BINARY), ("addVar", (), dict(lb=0, ub=1, vtype=Vtype.BINARY, name=""))),
        (lambda m: m.addVars(2, 3, lb=None), ("addVars", (2, 3), dict(lb=0, ub=INF, vtype=Vtype.CONTINUOUS, name=""))),
        (lambda m: m.addVars([1, 2], ub=4, name="y"), ("addVars", ([1, 2],), dict(lb=0, ub=4, vtype=Vtype.CONTINUOUS, name="y"))),
        (lambda m: m.addConstr(X), ("addConstr", (X,), dict(name=""))),
        (lambda m: m.addConstrs([X], "c"), ("addConstrs", ([X],), dict(name="c"))),
        (lambda m: m.setObjectiveN(X, 1, priority=2, weight=3, name="n"),
         ("setObjectiveN", (X, 1), dict(priority=2, weight=3, name="n"))),
        (lambda m: m.addGenConstrAnd(X, [Y]), ("addGenConstrAnd", (X, [Y]), dict(name=""))),
        (lambda m: m.addGenConstrOr(X, [Y], "o"), ("addGenConstrOr", (X, [Y]), dict(name="o"))),
        (lambda m: m.addGenConstrXOr(X, [Y, Z]), ("addGenConstrXOr", (X, [Y, Z]), dict(name=""))),
        (lambda m: m.addGenConstrPWL(X, Y, [1], [0, 1]),
         ("addGenConstrPWL", (X, Y, [1], [0, 1]), dict(cmp_type=CmpType.EQUAL, M=INF, name=""))),
        (lambda m: m.addGenConstrIndicator(X, 1, Y, CmpType.LESS_EQUAL, 5),
         ("addGenConstrIndicator", (X, 1, Y, CmpType.LESS_EQUAL, 5), dict(M=INF, name=""))),
        (lambda m: m.addGenConstrIndicator(X, 1, Y, CmpType.LESS_EQUAL, 5, M=0),
         ("addGenConstrIndicator", (X, 1, Y, CmpType.LESS_EQUAL, 5), dict(M=0, name=""))),
        (lambda m: m.addIndicator(X, True, Y), ("addIndicator", (X, True, Y), dict(name=""))),
        (lambda m: m.addGenConstrAbs(X, Y), ("addGenConstrAbs", (X, Y), dict(M=INF, name=""))),
        (lambda m: m.addGenConstrMultiply(X, (Y, Z)), ("addGenConstrMultiply", (X, (Y, Z)), dict(name=""))),
        (lambda m: m.addRange(X, 1, 2, "r"), ("addRange", (X, 1, 2), dict(name="r"))),
        (lambda m: m.addConstrOr([X], name="c"),
         ("addConstrOr", ([X],), dict(ok_num=1, cmp_type=CmpType.EQUAL, M=INF))),
        (lambda m: m.addConstrOr([X], 2, CmpType.LESS_EQUAL, 7),
         ("addConstrOr", ([X],), dict(ok_num=2, cmp_type=CmpType.LESS_EQUAL, M=7))),
        (lambda m: m.numVars(), ("numVars", (None,), {})),
        (lambda m: m.write("a.lp"), ("write", ("a.lp",), dict(obfuscated=False))),
        (lambda m: m.read("a.lp"), ("read", ("a.lp",), {})),
        (lambda m: m.optimize(), ("optimize", (), dict(obj_type=ObjType.MINIMIZE))),
        (lambda m: m.newIntervalVar(X, Y, Z), ("newIntervalVar", (X, Y, Z), dict(name=""))),
        (lambda m: m.addNoOverlap(IVS, None), ("addNoOverlap", (IVS, None), dict(name=""))),
        (lambda m: m.setNumThreads(4), ("setNumThreads", (4,), {})),
        (lambda m: m.addGenConstrMax(X, CmpType.EQUAL, [Y, Z]), ("addGenConstrMax", (X, CmpType.EQUAL, [Y, Z], "", None), {})),
        (lambda m: m.addGenConstrMin(X, CmpType.EQUAL, [Y], "n", 3), ("addGenConstrMin", (X, CmpType.EQUAL, [Y], "n", 3), {})),
        (lambda m: m.addSOS(SOSType.SOS1, [X]), ("addSOS", (SOSType.SOS1, [X], None, None), {})),
        (lambda m: m.setHint([(X, 1)]), ("setHint", ([(X, 1)],), {})),
        (lambda m: m.setTimeLimit(3), ("setTimeLimit", (3,), {})),
        (lambda m: m.calc_lbub_and_expr(X), ("calc_lbub_and_expr", (X,), {})),
        (lambda m: m.getVarType(X), ("getVarType", (X,), {})),
        (lambda m: m.close(), ("close", (), {})),
        (lambda m: m.Sum([X]), ("Sum", ([X],), {})),
        (lambda m: m.getVars(), ("getVars", (), {})),
        (lambda m: m.getConstrs(), ("getConstrs", (), {})),
        (lambda m: m.wall_time(), ("wall_time", (), {})),
        (lambda m: m.iterations(), ("iterations", (), {})),
        (lambda m: m.nodes(), ("nodes", (), {})),
        (lambda m: m.numConstraints(), ("numConstraints", (), {})),
        (lambda m: m.valueExpression(X), ("valueExpression", (X,), {})),
    ],
)
def test_forwarded_call_shapes(rec, call, expected):
    m, r = rec
    call(m)
    assert r.calls == [expected]


@pytest.mark.parametrize(
    "call, returns",
    [
        (lambda m: m.addConstr(X), ("result", "addConstr")),
        (lambda m: m.addConstrs([X]), None),
        (lambda m: m.addVar(), ("result", "addVar")),
        (lambda m: m.Sum([X]), ("result", "Sum")),
        (lambda m: m.optimize(), ("result", "optimize")),
        (lambda m: m.write("a.lp"), None),
        (lambda m: m.addGenConstrAnd(X, [Y]), None),
        (lambda m: m.valueExpression(X), ("result", "valueExpression")),
    ],
)
def test_forwarded_results(rec, call, returns):
    assert call(rec[0]) == returns


@pytest.mark.parametrize("value", [3, 2.5, True])
def test_numbers_are_valued_without_the_back_end(rec, value):
    m, r = rec
    assert m.valueExpression(value) is value and m.X(value) is value and r.calls == []


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.addVars(lb=0, ub=1), Exception, "addVars中多维参数缺失"),
        (lambda m: m.addVar(5, 1), Exception, "变量lb > ub"),
        (lambda m: m.addVar(0.2, 0.5, Vtype.BINARY), Exception, "变量lb > ub"),
        (lambda m: m.addVars(2, lb=3, ub=1), Exception, "变量lb > ub"),
        (lambda m: m.addNoOverlap(IVS), TypeError, None),
        (lambda m: m.setObjectiveN(X), TypeError, None),
    ],
)
def test_refused_before_forwarding(rec, call, error, message):
    m, r = rec
    with pytest.raises(error) as info:
        call(m)
    if message:
        assert info.value.args == (message,)
    assert r.calls == []


def test_objective_bookkeeping_runs_on_the_facade_first(rec):
    m, r = rec
    m.setObjective(X)
    with pytest.raises(Exception, match="单一目标设置多次,请检查"):
        m.setObjective(Y)
    with pytest.raises(Exception, match="单一目标和多目标不能同时设置"):
        m.setObjectiveN(Y, 0)
    assert r.calls == [("setObjective", (X,), {})]
    m.addKpi(X, "k")
    m.clear()
    assert m.numOfKpis == 0 and r.calls[-1] == ("clear", (), {})
    with pytest.raises(Exception, match="不存在"):
        m.kpiByName("k")
    m.setObjectiveN(Y, 0, weight=2)
    m.setObjectiveN(Z, 1)
    assert m._multi_object_expr == [(Y, 2, ""), (Z, 1, "")]
    assert r._multi_object_expr == [] and r._flag_objective_n is None


def test_params_and_objval_are_the_back_ends(rec):
    m, r = rec
    assert m.Params is r.Params and m.Params is m.Params and m.Params is not m._params
    assert m.ObjVal == 42.0


@pytest.mark.parametrize("where", ["property", "new dict", "class made later"])
def test_forwarding_finds_the_back_end_wherever_it_lives(where):
    r = Recorder()
    if where == "property":
        m = type("ByProperty", (Model,), {"_Model__model": property(lambda self: r, lambda self, v: None)})("CBC")
    elif where == "new dict":
        m = Model("CBC")
        m.__dict__ = {**m.__dict__, "_Model__model": r}
    else:
        cls = type("Later", (Model,), {})
        m = cls("CBC")
        m.numVars()  # through the instance's own back end first
        del m.__dict__["_Model__model"]
        cls._Model__model = r
    m.addConstr(X, "c")
    assert r.calls == [("addConstr", (X,), {"name": "c"})]


@pytest.mark.parametrize("where", ["instance", "class", "subclass"])
@pytest.mark.parametrize("solver", ["CBC", "SCIP_ORI", "GUROBI", "CPLEX", "CP", "CPLEX_CP"])
def test_a_back_end_method_replaced_by_the_caller_is_the_one_called(monkeypatch, solver, where):
    m = quor.CpModel(solver) if solver.endswith("CP") else Model(solver)
    x = m.addVar(0, 10, name="x")
    back = m._model if solver.endswith("CP") else m._Model__model
    calls = []

    def record(*args, **kwargs):
        calls.append((args[-1:], kwargs))
        return "recorded"

    if where == "instance":
        monkeypatch.setattr(back, "addConstr", record, raising=False)
    elif where == "class":
        monkeypatch.setattr(type(back), "addConstr", lambda self, *a, **k: record(*a, **k))
    else:
        monkeypatch.setattr(back, "__class__", type("Mine", (type(back),), {"addConstr": lambda self, *a, **k: record(*a, **k)}))
    row = x <= 3
    for _ in range(3):  # past the interpreter's specialisation of the call site
        m.addConstr(row)
    assert calls == [((row,), {"name": ""})] * 3 and m.numConstraints() == 0
    monkeypatch.undo()
    m.addConstr(row, "r")
    assert m.numConstraints() == 1 and not calls[3:]


# ---- construction ------------------------------------------------------------------

def test_default_construction():
    m = Model()
    back = m._Model__model
    assert type(back).__name__ == "CommonModelSolver" and type(back).__module__ == "quor.commonsolver"
    assert (m.solver_id, back.solver_id, m.name, back.name) == ("SCIP", "SCIP", "", "")
    h = Model("HiGHS", "m")
    assert (h._Model__model.solver_id, h._Model__model.name, h.name) == ("HiGHS", "m", "m")
    module = sys.modules["quor.commonsolver"]
    Model("CBC")
    assert sys.modules["quor.commonsolver"] is module


def fake_module(name, cls_name, cls):
    mod = types.ModuleType(name)
    setattr(mod, cls_name, cls)
    return mod


class Boom(Exception):
    pass


def raising(exc):
    def make(*args, **kwargs):
        raise exc
    return make


@pytest.mark.parametrize(
    "solver_id, module, cls_name, message",
    [
        ("GUROBI", "quor.gurobisolver", "GurobiSolver", "未找到gurobi 库，请安装"),
        ("SCIP_ORI", "quor.scipsolver", "ScipSolver", "未找到pyscipopt 库，请安装"),
        ("CPLEX", "quor.cplexmpsolver", "CplexMpSolver", "未找到cplex 库，请安装"),
    ],
)
def test_missing_back_end_package(monkeypatch, solver_id, module, cls_name, message):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(Exception) as info:
        Model(solver_id)
    assert type(info.value) is Exception and info.value.args == (message,)
    assert isinstance(info.value.__context__, ImportError) and info.value.__cause__ is None
    # an ImportError from the back end's constructor reads the same
    monkeypatch.setitem(sys.modules, module, fake_module(module, cls_name, raising(ImportError("x"))))
    with pytest.raises(Exception) as info:
        Model(solver_id)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "solver_id, module, cls_name",
    [("GUROBI", "quor.gurobisolver", "GurobiSolver"), ("SCIP_ORI", "quor.scipsolver", "ScipSolver")],
)
def test_other_failure_of_a_back_end_carries_the_cause(monkeypatch, solver_id, module, cls_name):
    cause = Boom("licence")
    monkeypatch.setitem(sys.modules, module, fake_module(module, cls_name, raising(cause)))
    with pytest.raises(Exception) as info:
        Model(solver_id, "n")
    assert type(info.value) is Exception and info.value.args == ("未知错误:", cause)
    assert info.value.__context__ is cause and info.value.__cause__ is None


def test_back_end_gets_its_name_by_keyword(monkeypatch):
    made = []

    class Back(Recorder):
        def __init__(self, **kwargs):
            super().__init__()
            made.append(kwargs)

    monkeypatch.setitem(sys.modules, "quor.scipsolver", fake_module("quor.scipsolver", "ScipSolver", Back))
    m = Model("SCIP_ORI", name="m")
    assert made == [{"name": "m"}] and m.name == "m" and m.solver_id == "SCIP_ORI"


def test_cplex_without_runtime(monkeypatch):
    class Cplex(Recorder):
        def __init__(self, name=""):
            super().__init__()
        has_cplex_env = False

    monkeypatch.setitem(sys.modules, "quor.cplexmpsolver", fake_module("quor.cplexmpsolver", "CplexMpSolver", Cplex))
    with pytest.raises(Exception) as info:
        Model("CPLEX")
    assert info.value.args == ("未知错误:No CPLEX environment found",)
    ctx = info.value.__context__
    assert type(ctx) is Exception and ctx.args == ("No CPLEX environment found",) and info.value.__cause__ is None
    boom = Boom("bad")
    monkeypatch.setitem(sys.modules, "quor.cplexmpsolver", fake_module("quor.cplexmpsolver", "CplexMpSolver", raising(boom)))
    with pytest.raises(Exception) as info:
        Model("CPLEX")
    assert info.value.args == ("未知错误:bad",) and info.value.__context__ is boom


def test_missing_class_in_the_module_reads_as_missing_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "quor.gurobisolver", types.ModuleType("quor.gurobisolver"))
    with pytest.raises(Exception, match="^未找到gurobi 库，请安装$"):
        Model("GUROBI")


def test_interrupt_passes_unchanged(monkeypatch):
    monkeypatch.setitem(sys.modules, "quor.gurobisolver",
                        fake_module("quor.gurobisolver", "GurobiSolver", raising(KeyboardInterrupt())))
    with pytest.raises(KeyboardInterrupt):
        Model("GUROBI")


def test_ortools_back_end_failures_pass_unwrapped():
    with pytest.raises(ValueError, match="'GLPK'"):
        Model("GLPK")


def run(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize(
    "hidden, messages",
    [
        # every back end loads OR-tools: the message names it whichever back end was chosen
        ("ortools", ["ortools"] * 6),
        ("gurobipy", [None, None, None, "gurobi", None, None]),
        ("pyscipopt", [None, None, None, None, "pyscipopt", None]),
        ("docplex", [None, None, None, None, None, "cplex"]),
    ],
)
def test_a_missing_package_is_named(hidden, messages):
    out = run(
        f"""
        import sys
        class Refuse:
            # a package that is not installed
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] == {hidden!r}:
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        sys.meta_path.insert(0, Refuse())
        import quor
        for sid in ['SCIP', 'CBC', 'GLOP', 'GUROBI', 'SCIP_ORI', 'CPLEX']:
            try:
                quor.Model(sid)
                print(">", None)
            except Exception as e:
                print(">", type(e).__name__, e.args, isinstance(e.__context__, ImportError), e.__cause__)
        """
    )
    # the lines of the script (gurobipy prints a licence banner)
    lines = [line[2:] for line in out.splitlines() if line.startswith("> ")]
    assert lines == [f"Exception ('未找到{p} 库，请安装',) True None" if p else "None" for p in messages]


def test_missing_ortools_halted_in_sys_modules():
    out = run(
        """
        import sys
        sys.modules['ortools'] = None
        import quor
        for sid in ['SCIP', 'GUROBI', 'SCIP_ORI', 'CPLEX']:
            try:
                quor.Model(sid)
            except Exception as e:
                print(e.args[0])
        """
    )
    assert out.splitlines() == ["未找到ortools 库，请安装"] * 4


def test_markers_and_docstring():
    assert Model.__doc__ == "模型接口" and not Model.__abstractmethods__
    ops = [n for n, v in vars(Model).items() if callable(v) and n not in ("__init__", "__del__", *COPY_HOOKS)]
    assert ops and all(getattr(Model, n).__override__ for n in ops)
    assert Model.ObjVal.fget.__override__ and not hasattr(Model.Params.fget, "__override__")
    assert Model.__bases__ == (IModel,)


# ---- model files: written, read back and solved again -------------------------------------

ROUND_TRIPS = [
    (solver, suffix, when, sense)
    for solver in ["GUROBI", "SCIP_ORI", "CPLEX"]
    for suffix in [".lp", ".mps"]
    for when in ["before", "after"]
    for sense in [ObjType.MINIMIZE, ObjType.MAXIMIZE]
    # CPLEX writes MPS without the sense: a maximised model's file holds the negated objective
    if not (solver == "CPLEX" and suffix == ".mps" and when == "after" and sense is ObjType.MAXIMIZE)
]


@pytest.mark.parametrize("solver, suffix, when, sense", ROUND_TRIPS)
def test_a_written_model_read_back_reaches_the_same_optimum(tmp_path, solver, suffix, when, sense):
    from quor.constants import OptimizationStatus

    m = Model(solver)
    x, y = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    m.addConstr(x + y >= 3, "c")
    m.addConstr(x + 2 * y <= 12, "d")
    m.setObjective(2 * x + y + 1)
    path = str(tmp_path / ("m" + suffix))
    if when == "after":
        assert m.optimize(sense) is OptimizationStatus.OPTIMAL
    m.write(path)
    if when == "before":
        assert m.optimize(sense) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(4 if sense is ObjType.MINIMIZE else 22)
    other = Model(solver)
    other.read(path)
    assert other.optimize(sense) is OptimizationStatus.OPTIMAL and other.ObjVal == pytest.approx(m.ObjVal)


ALL_BACK_ENDS = ["SCIP", "CBC", "GLOP", "SCIP_ORI", "GUROBI", "CPLEX"]


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
def test_a_variable_of_another_model_is_refused_in_rows_and_objectives(solver):
    # in a subprocess: before the check CBC stopped the process on such a row
    out = run(
        f"""
        import quor
        steps = ("m.addConstr(x + z <= 3); m.setObjective(x)", "m.setObjective(z)")
        for step in steps:
            m, other = quor.Model({solver!r}), quor.Model({solver!r})
            x = m.addVar(0, 10, quor.INTEGER, "x")
            z = other.addVar(0, 5, name="z")
            try:
                exec(step)
                m.optimize(quor.MAXIMIZE)
                print("accepted", step, m.ObjVal)
            except Exception as e:
                print(type(e).__name__, e)
        """
    ).splitlines()
    out = [line for line in out if not line.startswith("Restricted license")]
    assert len(out) == 2 and not [line for line in out if line.startswith("accepted")]
    if solver not in ("GUROBI", "SCIP_ORI", "CPLEX"):  # the packages refuse such rows themselves
        assert out[0] == "ValueError addConstr: variable 'z' belongs to another model"
    if solver != "GUROBI":  # gurobipy: "Variable not in model"
        assert out[1] == "ValueError setObjective: variable 'z' belongs to another model"


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("expression", ["z", "2 * z", "v + z"])
def test_the_value_of_another_models_variable_is_refused(solver, expression):
    # OR-tools and GUROBI answered with the other model's value (9.0 for v + z)
    m, other = Model(solver), Model(solver)
    v, z = m.addVar(0, 5, name="v"), other.addVar(0, 4, name="z")
    m.setObjective(v)
    other.setObjective(z)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert other.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    if solver == "CPLEX" and "v +" in expression:
        pytest.skip("refused by the package's operator")
    with pytest.raises(ValueError, match="^valueExpression: variable 'z' belongs to another model$"):
        m.valueExpression(eval(expression))
    assert m.valueExpression(2 * v + 1) == pytest.approx(11) and other.valueExpression(z) == pytest.approx(4)


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
def test_the_value_of_a_variable_of_a_model_never_solved_is_refused_by_name(solver):
    # GUROBI raised gurobipy's AttributeError: Index out of range for attribute 'VarName'
    m, other = Model(solver), Model(solver)
    v, z = m.addVar(0, 5, name="v"), other.addVar(0, 4, name="z")
    m.setObjective(v)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    for expression in ("z", "2 * z"):
        with pytest.raises(ValueError, match="^valueExpression: variable 'z' belongs to another model$"):
            m.valueExpression(eval(expression))
    assert m.valueExpression(2 * v + 1) == pytest.approx(11)


# ---- variable types and settings, refused before the package sees them -------------------------------------------

MIP_BACK_ENDS = ["SCIP", "CBC", "SAT", "SCIP_ORI", "GUROBI", "CPLEX"]


@pytest.mark.parametrize("solver", ALL_BACK_ENDS + ["SAT"])
@pytest.mark.parametrize("vtype", [99, "Z", -1, "B", Vtype])
def test_a_variable_type_that_is_no_vtype_member_is_refused(solver, vtype):
    # CPLEX made a binary of it, the OR-tools back ends failed with AttributeError
    m = Model(solver)
    message = rf": vtype must be Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER, got {re.escape(repr(vtype))}$"
    with pytest.raises(ValueError, match="^addVar" + message):
        m.addVar(0, 2.5, vtype, "w")
    with pytest.raises(ValueError, match="^addVars" + message):  # the call made, not the addVar it makes
        m.addVars(2, 3, lb=0, ub=2.5, vtype=vtype, name="x")
    assert m.numVars() == 0


def small_integer_model(solver):
    m = Model(solver)
    x = m.addVar(0, 3, Vtype.CONTINUOUS if solver == "GLOP" else Vtype.INTEGER, "x")
    m.setObjective(x)
    return m


@pytest.mark.parametrize("solver", ALL_BACK_ENDS + ["SAT"])
@pytest.mark.parametrize("field, bad", [("MIPGap", -5), ("TimeLimit", -5), ("Precision", -1), ("MIPGap", "0.1"),
                                        ("TimeLimit", float("nan"))])
def test_a_setting_out_of_range_is_refused_and_the_model_still_solves(solver, field, bad):
    m = small_integer_model(solver)
    setattr(m.Params, field, bad)
    error = TypeError if isinstance(bad, str) else ValueError
    with pytest.raises(error, match=rf"^Params.{field} must be a number .*, got {re.escape(repr(bad))}$"):
        m.optimize(ObjType.MAXIMIZE)
    setattr(m.Params, field, None)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == 3


def test_a_negative_gap_spoils_ortools_scip_for_good():
    # why quor refuses it: the raw wrapper answers ABNORMAL to every later solve
    from ortools.linear_solver import pywraplp

    s = pywraplp.Solver.CreateSolver("SCIP")
    x = s.IntVar(0, 3, "x")
    s.Maximize(x)
    params = pywraplp.MPSolverParameters()
    params.SetDoubleParam(params.RELATIVE_MIP_GAP, -5)
    assert s.Solve(params) != pywraplp.Solver.OPTIMAL
    assert s.Solve(pywraplp.MPSolverParameters()) != pywraplp.Solver.OPTIMAL
    m = small_integer_model("SCIP")
    m.Params.MIPGap = -5
    with pytest.raises(ValueError, match="^Params.MIPGap must be a number >= 0, got -5$"):
        m.optimize(ObjType.MAXIMIZE)
    m.Params.MIPGap = 0.5
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == 3


# the ranges of the packages' own parameters: the last value in range still solves
PACKAGE_RANGES = [
    ("SCIP", "Precision", 0.01, 1e-3, "from 1e-17 to 0.001"),
    ("SCIP_ORI", "Precision", 0.01, 1e-3, "from 1e-17 to 0.001"),
    ("SCIP_ORI", "Precision", 1e-20, 1e-17, "from 1e-17 to 0.001"),
    ("SCIP_ORI", "TimeLimit", 1e21, 1e20, "from 0 to 1e+20"),
    ("GUROBI", "Precision", 1e-20, 1e-9, "from 1e-09 to 0.01"),
    ("CPLEX", "MIPGap", 2, 1, "from 0 to 1"),
]


@pytest.mark.parametrize("solver, field, bad, good, text", PACKAGE_RANGES)
def test_a_setting_beyond_the_packages_range_is_refused(solver, field, bad, good, text):
    m = small_integer_model(solver)
    setattr(m.Params, field, bad)
    with pytest.raises(ValueError, match=rf"^Params.{field} must be a number {re.escape(text)}, got {re.escape(repr(bad))}$"):
        m.optimize(ObjType.MAXIMIZE)
    setattr(m.Params, field, good)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == 3


THREAD_LIMITS = {"SCIP_ORI": 64, "GUROBI": 1024}


@pytest.mark.parametrize("solver", ALL_BACK_ENDS + ["SAT"])
def test_time_limits_and_thread_counts_out_of_range_are_refused(solver):
    m = small_integer_model(solver)
    with pytest.raises(ValueError, match=r"^setTimeLimit: time_limit_seconds must be a number .*, got -5$"):
        m.setTimeLimit(-5)
    bad_threads = [-1, 2.5] + ([THREAD_LIMITS[solver] + 1] if solver in THREAD_LIMITS else [])
    for n in bad_threads:
        with pytest.raises(ValueError, match=rf"^setNumThreads: num_theads must be a whole number .*, got {n}$"):
            m.setNumThreads(n)
    with pytest.raises(TypeError, match="^setNumThreads: num_theads must be a whole number"):
        m.setNumThreads("2")
    m.setTimeLimit(60)
    m.setNumThreads(1)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == 3


# ---- general constraints that every back end must answer alike ---------------------------------------------------


def solved(m, expr):
    m.setObjective(expr)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    return m.ObjVal


@pytest.mark.parametrize("solver", MIP_BACK_ENDS)
def test_integer_zero_one_variables_take_part_in_and_or_and_indicators(solver):
    # docplex's logical operators and indicators refused INTEGER [0, 1] variables
    values = []
    for kind in ("and", "or", "indicator"):
        m = Model(solver)
        a, b = m.addVar(0, 1, Vtype.INTEGER, "a"), m.addVar(0, 1, Vtype.INTEGER, "b")
        r = m.addVar(0, 1, Vtype.BINARY, "r")
        if kind == "and":
            m.addGenConstrAnd(r, [a, b], "c")
            values.append(solved(m, r - 0.4 * a - 0.4 * b))
        elif kind == "or":
            m.addGenConstrOr(r, [a, b], "c")
            values.append(solved(m, a + b - 1.5 * r))
        else:
            x = m.addVar(0, 5, Vtype.CONTINUOUS, "x")
            m.addIndicator(a, True, x <= 1, "c")
            values.append(solved(m, x + 5 * a))
    assert values == pytest.approx([0.2, 0.5, 6])


@pytest.mark.parametrize("solver", MIP_BACK_ENDS)
@pytest.mark.parametrize("sense, expected", [(CmpType.LESS_EQUAL, 19), (CmpType.GREATER_EQUAL, 30),
                                             (CmpType.EQUAL, 19)])
def test_an_indicator_with_terms_on_the_right(solver, sense, expected):
    # gurobipy takes a number on the right only ("Invalid rhs argument")
    m = Model(solver)
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 4, name="y")
    m.addGenConstrIndicator(b, True, x, sense, y - 1, M=100)
    assert solved(m, x + 20 * b - y) == pytest.approx(expected)


NEVER_HOLDS = [
    # an indicator's row that never holds leaves its binary at the other value
    (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + y, CmpType.LESS_EQUAL, -math.inf), lambda x, b: x + b, 3),
    (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + y, CmpType.LESS_EQUAL, -1e15), lambda x, b: x + b, 3),
    (lambda m, x, y, b: m.addGenConstrIndicator(b, 0, x + y, CmpType.EQUAL, -1e15), lambda x, b: x - b, 2),
    (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, CmpType.EQUAL, math.inf), lambda x, b: x + b, 3),
    (lambda m, x, y, b: m.addIndicator(b, 1, x + y >= math.inf), lambda x, b: x + b, 3),
    (lambda m, x, y, b: m.addIndicator(b, False, x + y == 1e15), lambda x, b: x - b, 2),
    # an or-row that never holds counts as false
    (lambda m, x, y, b: m.addConstrOr([x >= math.inf, x <= 1], 1, CmpType.GREATER_EQUAL), lambda x, b: x, 1),
    (lambda m, x, y, b: m.addConstrOr([x + y <= -1e15, x <= 1], 1, CmpType.GREATER_EQUAL), lambda x, b: x, 1),
    (lambda m, x, y, b: m.addConstrOr([x == math.inf, x <= 1], 1, CmpType.GREATER_EQUAL, 10), lambda x, b: x, 1),
    # exactly INFINITY is the number 1e12, as before
    (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + y, CmpType.LESS_EQUAL, -INF), lambda x, b: x + b, 3),
    (lambda m, x, y, b: m.addIndicator(b, 1, x + y >= INF), lambda x, b: x + b, 3),
]


@pytest.mark.parametrize("solver", MIP_BACK_ENDS + ["HIGHS"])
@pytest.mark.parametrize("build, objective, optimum", NEVER_HOLDS)
def test_a_side_beyond_infinity_against_the_sense_never_holds(solver, build, objective, optimum):
    # SCIP, CBC, HIGHS, SAT and SCIP_ORI answered INFEASIBLE, GUROBI 0, CPLEX ERROR; HIGHS ERROR at -1e15
    m = Model(solver)
    x, y = m.addVar(0, 3, Vtype.INTEGER, "x"), m.addVar(0, 3, Vtype.INTEGER, "y")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    build(m, x, y, b)
    assert solved(m, objective(x, b)) == pytest.approx(optimum)


INDICATOR_ROWS = {
    "open": (lambda x: x <= INF, CmpType.LESS_EQUAL, INF),
    "finite": (lambda x: x <= 5, CmpType.LESS_EQUAL, 5),
    "never holding": (lambda x: x >= math.inf, CmpType.GREATER_EQUAL, math.inf),
}
INDICATOR_FORMS = {
    "addIndicator": lambda m, b, binval, x, row: m.addIndicator(b, binval, row[0](x), "i"),
    "addGenConstrIndicator": lambda m, b, binval, x, row: m.addGenConstrIndicator(b, binval, x, row[1], row[2], None,
                                                                                  "i"),
}


@pytest.mark.parametrize("solver", MIP_BACK_ENDS + ["HIGHS", "GLOP"])
@pytest.mark.parametrize("row", list(INDICATOR_ROWS))
@pytest.mark.parametrize("form", list(INDICATOR_FORMS))
@pytest.mark.parametrize("var, binval, error, message", [
    ((0, 3, Vtype.INTEGER), True, RuntimeError, "c is not a binary variable"),
    ((0, 1, Vtype.CONTINUOUS), 1, RuntimeError, "c is not a binary variable"),
    ((-1, 0, Vtype.INTEGER), 0, RuntimeError, "c is not a binary variable"),
    ((0, 1, Vtype.BINARY), 2, ValueError, "binval must be 0, 1, True or False, got 2"),
    ((0, 1, Vtype.BINARY), -1.0, ValueError, "binval must be 0, 1, True or False, got -1.0"),
    ((0, 1, Vtype.BINARY), None, ValueError, "binval must be 0, 1, True or False, got None"),
])
def test_an_indicator_checks_its_binary_whatever_its_row(solver, row, form, var, binval, error, message):
    # CPLEX and SCIP_ORI took c in [0, 3] with an open row, GUROBI a binval of 2 (and refused c only at
    # optimize); OR-tools took both
    m = Model(solver)
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    c = m.addVar(*var, name="c")
    with pytest.raises(error, match=re.escape(message)):
        INDICATOR_FORMS[form](m, c, binval, x, INDICATOR_ROWS[row])
    assert m.numConstraints() == 0


@pytest.mark.parametrize("solver", MIP_BACK_ENDS + ["HIGHS"])
@pytest.mark.parametrize("form", list(INDICATOR_FORMS))
@pytest.mark.parametrize("binvar", ["a number", "an expression"])
def test_an_indicator_refuses_a_binvar_that_is_no_variable(solver, form, binvar):
    # the back ends answered a raw AttributeError of their own, or took the number
    m = Model(solver)
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    v = 1 if binvar == "a number" else b + 0
    with pytest.raises(TypeError, match=f"{form}: binvar must be a binary variable( of the model)?, got "):
        INDICATOR_FORMS[form](m, v, 1, x, INDICATOR_ROWS["finite"])
    assert m.numConstraints() == 0


@pytest.mark.parametrize("solver", MIP_BACK_ENDS + ["HIGHS"])
@pytest.mark.parametrize("form", list(INDICATOR_FORMS))
@pytest.mark.parametrize("bounds, binval, optimum", [((1, 1), True, 6), ((0, 0), 1, 10), ((1, 1), np.bool_(False), 11),
                                                     ((0, 1), 1.0, 10), ((0, 1), Fraction(1), 10),
                                                     ((0, 1), Decimal(0), 11)])
@pytest.mark.parametrize("vtype", [Vtype.BINARY, Vtype.INTEGER])
def test_an_indicator_takes_a_binary_fixed_by_its_bounds(solver, form, bounds, binval, optimum, vtype):
    # CPLEX's addIndicator handed docplex an integer variable fixed at 0 or 1, which it refused
    m = Model(solver)
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    c = m.addVar(*bounds, vtype, "c")
    INDICATOR_FORMS[form](m, c, binval, x, INDICATOR_ROWS["finite"])
    assert solved(m, x + c) == pytest.approx(optimum)


EQUALITY_AT_INFINITY = {
    "addConstr": lambda m, b, x, v: m.addConstr(x == v, "e"),
    "addIndicator": lambda m, b, x, v: m.addIndicator(b, True, x == v, "e"),
    "addGenConstrIndicator": lambda m, b, x, v: m.addGenConstrIndicator(b, True, x, CmpType.EQUAL, v, None, "e"),
}


@pytest.mark.parametrize("solver", MIP_BACK_ENDS + ["HIGHS"])
@pytest.mark.parametrize("form, value", [(form, v) for form in EQUALITY_AT_INFINITY for v in (INF, -INF)]
                         # beyond INFINITY an indicator's kept side never holds (see above)
                         + [("addConstr", 1e15), ("addConstr", -1e15)])
def test_an_equality_at_infinity_keeps_its_other_side(solver, form, value):
    # GUROBI and CPLEX kept both sides and answered OPTIMAL 1e12 where there is no finite optimum
    up = value > 0
    m = Model(solver)
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    x = m.addVar(-INF, INF, name="x")
    m.addConstr(b == 1, "on")
    EQUALITY_AT_INFINITY[form](m, b, x, value)
    m.setObjective(x)
    status = m.optimize(ObjType.MAXIMIZE if up else ObjType.MINIMIZE)
    assert status is not OptimizationStatus.OPTIMAL, f"{status.name}, x = {x.X}"
    # the kept side is the number: the optimum the other way is there
    assert m.optimize(ObjType.MINIMIZE if up else ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(value)


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "GLOP", "HIGHS", "GUROBI", "SCIP_ORI", "CPLEX"])
@pytest.mark.parametrize("vtype", [Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.BINARY])
@pytest.mark.parametrize("add", [
    lambda m, lb, ub, vtype: m.addVar(lb, ub, vtype, "x"),
    lambda m, lb, ub, vtype: m.addVars(2, lb=lb, ub=ub, vtype=vtype, name="x"),
])
@pytest.mark.parametrize("lb, ub, error, message", [
    (0, np.complex128(3 + 1j), TypeError, "a real number is required, not complex"),
    (np.complex128(1 + 2j), 5, TypeError, "a real number is required, not complex"),
    (0, np.complex64(1), TypeError, "a real number is required, not complex"),
    (0, 3 + 1j, TypeError, "a real number is required, not complex"),
    (0, math.nan, ValueError, "the upper bound is NaN"),
    (np.float64("nan"), 1, ValueError, "the lower bound is NaN"),
    (Decimal("NaN"), 1, ValueError, "the lower bound is NaN"),
    (0, Decimal("sNaN"), ValueError, "the upper bound is NaN"),
])
def test_a_complex_or_nan_bound_is_refused_for_every_variable_type(solver, vtype, add, lb, ub, error, message):
    # an integer or binary variable kept a numpy complex's real part, a NaN became a bound of 1 or
    # "cannot convert float NaN to integer"
    m = Model(solver)
    with pytest.raises(error, match=message):
        add(m, lb, ub, vtype)
    assert m.numVars() == 0


NAN_INDICATORS = {
    "addIndicator <=": lambda m, b, x: m.addIndicator(b, True, x <= math.nan, "i"),
    "addIndicator >=": lambda m, b, x: m.addIndicator(b, False, x >= np.float64("nan"), "i"),
    "addGenConstrIndicator": lambda m, b, x: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, math.nan, None,
                                                                     "i"),
}


# docplex refuses the row x <= nan itself, before quor sees it
@pytest.mark.parametrize("solver, form", [(s, f) for s in ["SCIP", "CBC", "HIGHS", "GUROBI", "SCIP_ORI", "CPLEX"]
                                          for f in NAN_INDICATORS if s != "CPLEX" or f == "addGenConstrIndicator"])
def test_a_nan_side_of_an_indicator_is_refused_by_quor(solver, form):
    # GUROBI raised gurobipy's "Constant is Nan" (addIndicator) and "Double value is Nan." (addGenConstrIndicator)
    m = Model(solver)
    b, x = m.addVar(0, 1, Vtype.BINARY, "b"), m.addVar(0, 3, name="x")
    with pytest.raises(ValueError, match="is NaN"):
        NAN_INDICATORS[form](m, b, x)


LOGICAL_NUMBERS = [
    ("and", lambda a: [a, 1], lambda r, a: r - 0.5 * a, 0.5),
    ("and", lambda a: [a, np.int64(1)], lambda r, a: r - 0.5 * a, 0.5),
    ("and", lambda a: [a, 0], lambda r, a: r + a, 1),
    ("and", lambda a: [1.0], lambda r, a: -r, -1),
    ("and", lambda a: [a, 0.5], lambda r, a: r + a, 0),
    ("or", lambda a: [a, 0], lambda r, a: a - 0.5 * r, 0.5),
    ("or", lambda a: [a, 1], lambda r, a: a - r, 0),
    ("or", lambda a: [0, 0.0], lambda r, a: r, 0),
]


@pytest.mark.parametrize("solver", MIP_BACK_ENDS)
@pytest.mark.parametrize("kind, members, objective, expected", LOGICAL_NUMBERS)
def test_numbers_among_and_or_members_count_as_constants(solver, kind, members, objective, expected):
    # gurobipy: "Invalid data in vars array"; docplex: "Not a logical operand"
    m = Model(solver)
    a, r = m.addVar(0, 1, Vtype.BINARY, "a"), m.addVar(0, 1, Vtype.BINARY, "r")
    add = m.addGenConstrAnd if kind == "and" else m.addGenConstrOr
    add(r, members(a), "c")
    assert solved(m, objective(r, a)) == pytest.approx(expected)


@pytest.mark.parametrize("solver", ["SCIP_ORI", "GUROBI", "CPLEX"])
def test_no_overlap_without_big_m_is_refused_alike(solver):
    # the back ends that do not compute a big-M; SCIP_ORI failed with TypeError (Expr * None)
    m = Model(solver)
    ivs = [m.newIntervalVar(m.addVar(0, 10, name=f"s{i}"), 2, m.addVar(0, 20, name=f"e{i}"), f"i{i}")
           for i in range(2)]
    before = (m.numVars(), m.numConstraints())
    with pytest.raises(RuntimeError, match=rf"^{solver.split('_')[0].lower()} addNoOverlap 需显式指定 M$"):
        m.addNoOverlap(ivs, None)
    assert (m.numVars(), m.numConstraints()) == before


SOS_ORDERS = [
    (SOSType.SOS2, [1, 3, 2], 2),  # a, c, b: a and c are neighbours
    (SOSType.SOS2, np.array([1.0, 3.0, 2.0]), 2),
    (SOSType.SOS2, [3, 2, 1], 1),  # c, b, a
    (SOSType.SOS2, None, 1),
    (SOSType.SOS1, [3, 1, 2], 1),
    # ties keep the order of the list
    (SOSType.SOS2, [2, 1, 1], 2),  # b, c, a: a and c are neighbours
    (SOSType.SOS2, [1, 1, 1], 1),  # a, b, c
    (SOSType.SOS2, [1, 2, 1], 2),  # a, c, b
    (SOSType.SOS1, [1, 1, 2], 1),
]


@pytest.mark.parametrize("solver", MIP_BACK_ENDS)
@pytest.mark.parametrize("sos, wts, expected", SOS_ORDERS)
def test_sos_members_are_ordered_by_their_weights(solver, sos, wts, expected):
    # GUROBI and CPLEX order by weight; the default formulation took the list order
    m = Model(solver)
    a, b, c = (m.addVar(0, 1, Vtype.INTEGER, n) for n in "abc")
    m.addSOS(sos, [a, b, c], wts)
    assert solved(m, a + c) == pytest.approx(expected)


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("sos", [SOSType.SOS1, SOSType.SOS2])
@pytest.mark.parametrize("wts, error, message", [([1, 2], ValueError, "^addSOS: wts must hold one weight per variable, got 2 for 3$"),
                                                 ([1, "x", 2], TypeError, "^addSOS: a weight must be a number, got 'x'$"),
                                                 ([1, float("nan"), 2], ValueError, "^addSOS: a weight is NaN$"),
                                                 ([1, np.float32("nan"), 2], ValueError, "^addSOS: a weight is NaN$"),
                                                 ([1, 3 + 1j, 2], TypeError, "complex")])
def test_sos_weights_that_order_nothing_are_refused(solver, sos, wts, error, message):
    m = Model(solver)
    xs = [m.addVar(0, 1, Vtype.INTEGER, n) for n in "abc"]
    with pytest.raises(error, match=message):
        m.addSOS(sos, xs, wts)
    m.setObjective(xs[0] + xs[2])
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(2)


# ---- names the packages cannot take ------------------------------------------------------------------------------

BAD_NAME = "\ud800"  # a lone surrogate: no UTF-8 for it
NAMED_STEPS = {
    "addVar": lambda m, x, y: m.addVar(0, 1, name=BAD_NAME),
    "addVars": lambda m, x, y: m.addVars(2, name=BAD_NAME),
    "addConstr": lambda m, x, y: m.addConstr(x + y <= 1, BAD_NAME),
    "addConstrs": lambda m, x, y: m.addConstrs([x + y <= 1], BAD_NAME),
    "addRange": lambda m, x, y: m.addRange(x + y, 0, 1, BAD_NAME),
    "addIndicator": lambda m, x, y: m.addIndicator(x, True, y <= 0, BAD_NAME),
    "addGenConstrAnd": lambda m, x, y: m.addGenConstrAnd(x, [y], BAD_NAME),
}


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("step", list(NAMED_STEPS))
def test_a_name_utf8_cannot_hold_is_refused_with_a_clear_error(solver, step):
    # CPLEX: SystemError (a native function returned with an exception set); OR-tools: a SWIG TypeError
    m = Model(solver)
    x, y = m.addVar(0, 1, Vtype.BINARY, "x"), m.addVar(0, 1, Vtype.BINARY, "y")
    before = (m.numVars(), m.numConstraints())
    with pytest.raises(ValueError) as e:
        NAMED_STEPS[step](m, x, y)
    if solver not in ("GUROBI", "SCIP_ORI"):  # their packages raise UnicodeEncodeError themselves
        assert re.fullmatch(r"\w+: name '\\ud800(_0)?' cannot be encoded as UTF-8", str(e.value))
    assert (m.numVars(), m.numConstraints()) == before


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "GLOP", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("filename", [None, 3])
def test_write_refuses_a_filename_that_is_no_str(solver, filename):
    m = Model(solver)
    m.addVar(0, 1, name="x")
    with pytest.raises(TypeError) as e:
        m.write(filename)
    if solver != "GUROBI":  # gurobipy's own TypeError
        assert str(e.value) == f"write: filename must be a str, got {filename!r}"


@pytest.mark.parametrize("kind, solver", [("Model", s) for s in ALL_BACK_ENDS] + [("CpModel", "CP")])
@pytest.mark.parametrize("filename", ["", "a\x00b.lp"])
def test_write_refuses_an_empty_name_and_a_nul(kind, solver, filename, tmp_path, monkeypatch):
    # SCIP_ORI wrote a file named "a" for the first, nothing at all for the second, without a word
    monkeypatch.chdir(tmp_path)
    m = getattr(quor, kind)(solver)
    m.addVar(0, 1, Vtype.INTEGER, "x")
    with pytest.raises(ValueError) as e:
        m.write(filename)
    assert str(e.value) == f"write: filename {filename!r} " + ("is empty" if not filename else "holds a NUL character")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("solver", ["SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("change", ["m.addConstr(x <= 3)", "m.addVar(0, 1, name='z')", "m.setHint([(x, 1)])"])
def test_values_read_after_a_change_are_the_last_solutions(solver, change):
    # SCIP_ORI read ObjVal 4.66e-310 (memory that held no value) and x.X 0.0
    m = Model(solver)
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 5, name="y")
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    exec(change)
    assert (m.ObjVal, x.X, y.X, m.valueExpression(2 * x + y + 1)) == pytest.approx((15, 10, 5, 26))
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(8 if "<=" in change else 15)


# ---- Ctrl-C during a long solve ----------------------------------------------------------

MARKET_SPLIT = """
    import random, signal, sys
    import quor
    solver, rows = sys.argv[1], int(sys.argv[2])
    rng = random.Random(11)
    m = quor.Model(solver)
    columns = int(sys.argv[3]) if len(sys.argv) > 3 else 10 * (rows - 1)
    x = [m.addVar(0, 1, quor.BINARY, f"x{j}") for j in range(columns)]
    slack = [m.addVar(0, None, quor.CONTINUOUS, f"s{i}") for i in range(2 * rows)]
    for i in range(rows):
        a = [rng.randint(0, 99) for _ in x]
        m.addConstr(m.Sum([c * v for c, v in zip(a, x)]) + slack[2 * i] - slack[2 * i + 1] == sum(a) // 2, f"r{i}")
    m.setObjective(m.Sum(slack))
    print("solving", flush=True)
    try:
        m.optimize()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    print("found", m.ObjVal >= 0 and all(v.X in (0, 1) or abs(v.X - round(v.X)) < 1e-6 for v in x), flush=True)
    print("handler", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
"""


def interrupted_solve(solver, rows, tmp_path, columns=None):
    import signal
    import time

    script = tmp_path / "split.py"
    script.write_text(textwrap.dedent(MARKET_SPLIT))
    args = [solver, str(rows)] + ([str(columns)] if columns else [])
    proc = subprocess.Popen([sys.executable, str(script), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:  # package banners may come first
            if line == "solving\n":
                break
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=600)  # (only against a hang)
    finally:
        proc.kill()
    # SCIP prints its own notice of the Ctrl-C
    return [line for line in out.splitlines() if line.split(" ")[0] in ("returned", "KeyboardInterrupt", "found", "handler")]


@pytest.mark.parametrize("solver", ["SCIP", "SAT", "SCIP_ORI", "GUROBI", "CPLEX"])
def test_ctrl_c_stops_a_long_solve_and_reaches_the_caller(solver, tmp_path):
    # a market split this size runs for minutes on every one of them
    assert interrupted_solve(solver, 8, tmp_path) == ["KeyboardInterrupt", "found True", "handler True"]


AFTER_SMALL_SOLVES = """
    import os, sys
    import quor
    for solver in ("GLOP", "SCIP", "GUROBI"):  # each solve is watched for Ctrl-C
        for _ in range(20):
            small = quor.Model(solver)
            v = small.addVar(0, 3, name="v")
            small.setObjective(v)
            assert small.optimize(quor.MAXIMIZE) is quor.OPTIMAL and small.ObjVal == 3
    if sys.argv.pop() == "fork":
        child = os.fork()
        if child:
            _, status = os.waitpid(child, 0)
            os._exit(os.waitstatus_to_exitcode(status))
    print("pid", os.getpid(), flush=True)
"""


@pytest.mark.parametrize("solver", ["SCIP", "GUROBI"])
@pytest.mark.parametrize("fork", ["fork", "no fork"])
def test_ctrl_c_stops_a_long_solve_after_many_small_ones(solver, fork, tmp_path):
    # the long solve runs in a child made by fork() after the small ones in one case
    import signal
    import time

    script = tmp_path / "split.py"
    script.write_text(textwrap.dedent(AFTER_SMALL_SOLVES) + textwrap.dedent(MARKET_SPLIT))
    proc = subprocess.Popen([sys.executable, str(script), solver, "8", fork], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        pid = None
        for line in proc.stdout:  # package banners may come first
            if line.startswith("pid "):
                pid = int(line.split()[1])
            if line == "solving\n":
                break
        time.sleep(1.5)
        os.kill(pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=600)  # (only against a hang)
    finally:
        proc.kill()
    lines = [line for line in out.splitlines() if line.split(" ")[0] in ("returned", "KeyboardInterrupt", "found", "handler")]
    assert lines == ["KeyboardInterrupt", "found True", "handler True"]
    assert proc.returncode == 0


QUIET_WATCHER = """
    import os, threading
    import quor

    def switches():  # context switches of every thread but this one
        total = 0
        for tid in os.listdir("/proc/self/task"):
            if int(tid) != threading.get_native_id():
                with open(f"/proc/self/task/{tid}/status") as f:
                    total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        return total

    def solve():
        m = quor.Model("GLOP")
        v = m.addVar(0, 3, name="v")
        m.setObjective(v)
        assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL

    solve()  # the watcher thread starts here
    before = switches()
    for _ in range(200):
        solve()
    print(switches() - before)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads the threads' counts from /proc")
def test_the_ctrl_c_watcher_sleeps_through_solves_without_a_sigint():
    # every watched solve woke the watcher thread, which then polled for 20 ms
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(QUIET_WATCHER)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert int(proc.stdout.split()[-1]) < 20


def test_ctrl_c_reaches_the_caller_after_a_solve_that_cannot_be_stopped(tmp_path):
    # CBC through OR-tools cannot be interrupted: it solves to the end first (a few seconds for this size)
    assert interrupted_solve("CBC", 4, tmp_path, 28) == ["KeyboardInterrupt", "found True", "handler True"]


TRANSPORT_INTERRUPTED = """
    import os, random, signal, sys, threading, time
    import quor
    n = int(sys.argv[1])
    rng = random.Random(1)
    supply = [rng.randint(50, 150) for _ in range(n)]
    demand = [sum(supply) // n] * n
    cost = [[rng.randint(1, 100) for _ in range(n)] for _ in range(n)]
    m = quor.Model("CLP")
    x = [[m.addVar(0, None, name="") for _ in range(n)] for _ in range(n)]
    for i in range(n):
        m.addConstr(m.Sum(x[i]) <= supply[i])
    for j in range(n):
        m.addConstr(m.Sum([x[i][j] for i in range(n)]) >= demand[j])
    m.setObjective(m.Sum([cost[i][j] * x[i][j] for i in range(n) for j in range(n)]))

    def interrupt():
        while True:  # until the solve has started
            try:
                m.numVars()
            except RuntimeError:
                break
            time.sleep(0.001)
        time.sleep(1)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        status = m.optimize()
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
        sys.exit()
    # a point that breaks no row, and its cost
    rows_hold = all(sum(v.X for v in x[i]) <= supply[i] + 1e-6 for i in range(n)) and all(
        sum(x[i][j].X for i in range(n)) >= demand[j] - 1e-6 for j in range(n))
    print(status.name, rows_hold, round(m.ObjVal, 3))
"""


def test_an_interrupted_clp_solve_raises_or_finishes(tmp_path):
    # CLP stopped on its own SIGINT handler and answered FEASIBLE with a point below the minimum
    n = 400
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(TRANSPORT_INTERRUPTED), str(n)], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = proc.stdout.split()
    if out != ["KeyboardInterrupt"]:
        # the whole solve ran before the signal came: the optimum, as GLOP finds it
        glop = pywraplp.Solver.CreateSolver("GLOP")
        rng = random.Random(1)
        supply = [rng.randint(50, 150) for _ in range(n)]
        demand = [sum(supply) // n] * n
        cost = [[rng.randint(1, 100) for _ in range(n)] for _ in range(n)]
        y = [[glop.NumVar(0, glop.infinity(), "") for _ in range(n)] for _ in range(n)]
        for i in range(n):
            glop.Add(sum(y[i]) <= supply[i])
        for j in range(n):
            glop.Add(sum(y[i][j] for i in range(n)) >= demand[j])
        glop.Minimize(sum(cost[i][j] * y[i][j] for i in range(n) for j in range(n)))
        assert glop.Solve() == glop.OPTIMAL
        assert out[:2] == ["OPTIMAL", "True"] and float(out[2]) == pytest.approx(glop.Objective().Value())


def test_a_clp_answer_stopped_by_its_time_limit_is_a_feasible_point_or_none():
    # the time limit stops CLP where it is; the point is checked before it is called FEASIBLE
    m = Model("CLP")
    rng = random.Random(3)
    n = 120
    x = [[m.addVar(0, None, name="") for _ in range(n)] for _ in range(n)]
    supply = [rng.randint(50, 150) for _ in range(n)]
    for i in range(n):
        m.addConstr(m.Sum(x[i]) <= supply[i])
    for j in range(n):
        m.addConstr(m.Sum([x[i][j] for i in range(n)]) >= sum(supply) // n)
    m.setObjective(m.Sum([rng.randint(1, 100) * x[i][j] for i in range(n) for j in range(n)]))
    m.setTimeLimit(0.001)
    status = m.optimize()
    assert status in (quor.OPTIMAL, quor.FEASIBLE, OptimizationStatus.NO_SOLUTION_FOUND)
    if status in (quor.OPTIMAL, quor.FEASIBLE):
        raw = m._Model__model._CommonModelSolver__solver
        assert raw.VerifySolution(1e-6, False)


@pytest.mark.parametrize("solver", ["GLOP", "CLP", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("sense", [ObjType.MAXIMIZE, ObjType.MINIMIZE])
def test_duals_agree_across_back_ends(solver, sense):
    m = Model(solver)
    x, y = m.addVar(0, 40, name="x"), m.addVar(0, None, name="y")
    rows = [m.addConstr(2 * x + 3 * y <= 120), m.addConstr(4 * x + 2 * y <= 170), m.addConstr(x + y >= 5)]
    sign = 1 if sense is ObjType.MAXIMIZE else -1
    m.setObjective(sign * (30 * x + 40 * y))
    m.optimize(sense)
    assert m.ObjVal == pytest.approx(sign * 1712.5)
    assert [r.Pi for r in rows] == [pytest.approx(sign * 12.5), pytest.approx(sign * 1.25), pytest.approx(0, abs=1e-9)]
    m.optimize(sense)  # the duals stay right after a second solve
    assert rows[1].Pi == pytest.approx(sign * 1.25)


def test_scip_refuses_duals_of_a_model_with_integer_variables():
    m = Model("SCIP_ORI")
    x, y = m.addVar(0, 40, Vtype.INTEGER, "x"), m.addVar(0, None, name="y")
    c = m.addConstr(2 * x + 3 * y <= 120)
    m.setObjective(30 * x + 40 * y)
    m.optimize(ObjType.MAXIMIZE)
    with pytest.raises(RuntimeError, match="^Pi: SCIP gives dual values only for a model without integer"):
        c.Pi



# ---- textbook models on every back end -----------------------------------------------------

def transportation(m):
    # Dantzig's transportation problem: optimum 153.675 (thousand dollars)
    supply = {"seattle": 350, "san-diego": 600}
    demand = {"new-york": 325, "chicago": 300, "topeka": 275}
    miles = {("seattle", "new-york"): 2.5, ("seattle", "chicago"): 1.7, ("seattle", "topeka"): 1.8,
             ("san-diego", "new-york"): 2.5, ("san-diego", "chicago"): 1.8, ("san-diego", "topeka"): 1.4}
    x = {k: m.addVar(0, None, name=f"x_{k[0]}_{k[1]}") for k in miles}
    for i, s in supply.items():
        m.addConstr(sum(x[i, j] for j in demand) <= s)
    for j, d in demand.items():
        m.addConstr(sum(x[i, j] for i in supply) >= d)
    m.setObjective(sum(90 * miles[k] / 1000 * x[k] for k in miles))
    return ObjType.MINIMIZE, 153.675


def diet(m):
    # the simplified cat-food blend: 1/3 chicken, 2/3 beef, 0.9667 per can
    c, b = m.addVar(0, None, name="chicken"), m.addVar(0, None, name="beef")
    m.addConstr(c + b == 100)
    m.addConstr(0.100 * c + 0.200 * b >= 8.0)
    m.addConstr(0.080 * c + 0.100 * b >= 6.0)
    m.addConstr(0.001 * c + 0.005 * b <= 2.0)
    m.addConstr(0.002 * c + 0.005 * b <= 0.4)
    m.setObjective(0.013 * c + 0.008 * b)
    return ObjType.MINIMIZE, 0.013 * 100 / 3 + 0.008 * 200 / 3


FL_FIXED = [120, 90, 150, 70]
FL_COST = [[8, 14, 20, 11, 6, 17], [16, 7, 9, 18, 12, 5], [5, 10, 6, 7, 15, 9], [19, 6, 13, 4, 10, 16]]


def facility_location(m):
    # uncapacitated: the optimum by enumeration of the open sets
    F, C = len(FL_FIXED), len(FL_COST[0])
    best = min(sum(FL_FIXED[f] for f in open_) + sum(min(FL_COST[f][c] for f in open_) for c in range(C))
               for r in range(1, F + 1) for open_ in itertools.combinations(range(F), r))
    y = [m.addVar(0, 1, Vtype.BINARY, f"y{f}") for f in range(F)]
    x = {(f, c): m.addVar(0, 1, name=f"x{f}_{c}") for f in range(F) for c in range(C)}
    for c in range(C):
        m.addConstr(sum(x[f, c] for f in range(F)) == 1)
    for (f, c), v in x.items():
        m.addConstr(v <= y[f])
    m.setObjective(sum(FL_FIXED[f] * y[f] for f in range(F)) + sum(FL_COST[f][c] * v for (f, c), v in x.items()))
    return ObjType.MINIMIZE, best


KS_VALUES = [360, 83, 59, 130, 431, 67, 230, 52, 93, 125, 670, 892, 600, 38, 48, 147, 78, 256, 63, 17, 120, 164,
             432, 35, 92, 110, 22, 42, 50, 323, 514, 28, 87, 73, 78, 15, 26, 78, 210, 36, 85, 189, 274, 43, 33, 10,
             19, 389, 276, 312]
KS_WEIGHTS = [7, 0, 30, 22, 80, 94, 11, 81, 70, 64, 59, 18, 0, 36, 3, 8, 15, 42, 9, 0, 42, 47, 52, 32, 26, 48, 55,
              6, 29, 84, 2, 4, 18, 56, 7, 29, 93, 44, 71, 3, 86, 66, 31, 65, 0, 79, 20, 65, 52, 13]


def knapsack(m):
    # the 50-item example with capacity 850: 7534, as dynamic programming confirms
    best = [0] * 851
    for v, w in zip(KS_VALUES, KS_WEIGHTS):
        for cap in range(850, w - 1, -1):
            best[cap] = max(best[cap], best[cap - w] + v)
    assert best[850] == 7534
    x = [m.addVar(0, 1, Vtype.BINARY, f"k{i}") for i in range(len(KS_VALUES))]
    m.addConstr(sum(w * v for w, v in zip(KS_WEIGHTS, x)) <= 850)
    m.setObjective(sum(v * xi for v, xi in zip(KS_VALUES, x)))
    return ObjType.MAXIMIZE, 7534


def cutting_stock(m):
    # rolls of 10 for 2 x 5, 2 x 4, 2 x 3, 3 x 2: the pieces fill exactly 3 rolls
    widths, demand, rolls = [5, 4, 3, 2], [2, 2, 2, 3], 4
    y = [m.addVar(0, 1, Vtype.BINARY, f"r{k}") for k in range(rolls)]
    x = {(i, k): m.addVar(0, 5, Vtype.INTEGER, f"p{i}_{k}") for i in range(len(widths)) for k in range(rolls)}
    for i, d in enumerate(demand):
        m.addConstr(sum(x[i, k] for k in range(rolls)) >= d)
    for k in range(rolls):
        m.addConstr(sum(widths[i] * x[i, k] for i in range(len(widths))) <= 10 * y[k])
    m.setObjective(sum(y))
    return ObjType.MINIMIZE, 3


SUDOKU = ["53..7....", "6..195...", ".98....6.", "8...6...3", "4..8.3..1", "7...2...6", ".6....28.", "...419..5",
          "....8..79"]
SUDOKU_VARS = {}
SUDOKU_SOLUTION = ["534678912", "672195348", "198342567", "859761423", "426853791", "713924856", "961537284",
                   "287419635", "345286179"]


def sudoku(m):
    x = {(r, c, v): m.addVar(0, 1, Vtype.BINARY, f"s{r}{c}{v}") for r in range(9) for c in range(9)
         for v in range(1, 10)}
    for r in range(9):
        for c in range(9):
            m.addConstr(sum(x[r, c, v] for v in range(1, 10)) == 1)
            if SUDOKU[r][c] != ".":
                m.addConstr(x[r, c, int(SUDOKU[r][c])] == 1)
    for v in range(1, 10):
        for i in range(9):
            m.addConstr(sum(x[i, c, v] for c in range(9)) == 1)
            m.addConstr(sum(x[r, i, v] for r in range(9)) == 1)
            m.addConstr(sum(x[3 * (i // 3) + a, 3 * (i % 3) + b, v] for a in range(3) for b in range(3)) == 1)
    m.setObjective(0 * x[0, 0, 1])
    SUDOKU_VARS[m] = x
    return ObjType.MINIMIZE, 0


def staffing(m):
    # the post office: five consecutive working days, 17 13 15 19 14 16 11 a day: 23 employees
    need = [17, 13, 15, 19, 14, 16, 11]
    start = [m.addVar(0, None, Vtype.INTEGER, f"d{d}") for d in range(7)]
    for d in range(7):
        m.addConstr(sum(start[(d - k) % 7] for k in range(5)) >= need[d])
    m.setObjective(sum(start))
    return ObjType.MINIMIZE, 23


TEXTBOOK = [transportation, diet, facility_location, knapsack, cutting_stock, sudoku, staffing]
LP_TEXTBOOK = [transportation, diet]


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "SCIP_ORI", "GUROBI", "CPLEX", "GLOP", "CLP"])
@pytest.mark.parametrize("build", TEXTBOOK, ids=lambda f: f.__name__)
def test_textbook_models_reach_their_optima(solver, build):
    if solver in ("GLOP", "CLP") and build not in LP_TEXTBOOK:
        pytest.skip("an LP-only engine")
    from quor.constants import OptimizationStatus

    m = Model(solver)
    sense, best = build(m)
    assert m.optimize(sense) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(best, rel=1e-6, abs=1e-6)
    if build is sudoku:
        x = SUDOKU_VARS[m]
        rows = ["".join(next(str(v) for v in range(1, 10) if x[r, c, v].X > 0.5) for c in range(9))
                for r in range(9)]
        assert rows == SUDOKU_SOLUTION


# ---- open bounds and row sides ----------------------------------------------------------

UNBOUNDED_CASES = {
    "open bounds": lambda m, vt: (m.addVar(0, None, vt, "x"), m.addVar(0, None, vt, "y")),
    "bounds at INFINITY": lambda m, vt: (m.addVar(-INF, INF, vt, "x"), m.addVar(-INF, 10**15, vt, "y")),
}


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("vtype", [Vtype.CONTINUOUS, Vtype.INTEGER])
@pytest.mark.parametrize("case", UNBOUNDED_CASES)
def test_an_unbounded_model_never_ends_optimal(solver, vtype, case):
    from quor.constants import OptimizationStatus as S

    m = Model(solver)
    x, y = UNBOUNDED_CASES[case](m, vtype)
    m.addConstr(x - y <= 2)
    m.setObjective(x + y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status = m.optimize(ObjType.MAXIMIZE)
    assert status not in (S.OPTIMAL, S.FEASIBLE)
    if solver in ("SCIP_ORI", "SCIP", "CBC"):
        assert status is S.UNBOUNDED


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("row", ["x <= INF", "-x >= -INF", "x <= 3 * INF"])
def test_a_row_side_at_infinity_is_no_bound(solver, row):
    from quor.constants import OptimizationStatus as S

    m = Model(solver)
    x = m.addVar(0, None, Vtype.INTEGER, "x")
    m.addConstr(eval(row, {"x": x, "INF": INF}), "r")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) not in (S.OPTIMAL, S.FEASIBLE)


@pytest.mark.parametrize("lo", [-INF, -10**15, -math.inf, -3])
@pytest.mark.parametrize("hi", [INF, 1e15, math.inf, 2])
def test_open_sides_of_a_range_agree_on_every_back_end(lo, hi):
    # docplex took a range with an infinite side for one that holds nothing
    from quor.constants import OptimizationStatus as S

    def holds(v):
        return (lo <= -INF or v >= lo) and (hi >= INF or v <= hi)

    points = [(x, y) for x in range(-5, 6) for y in (0, 1) if holds(x + 2 * y)]
    objectives = [(ObjType.MAXIMIZE, lambda x, y: x + y), (ObjType.MINIMIZE, lambda x, y: x - y),
                  (ObjType.MAXIMIZE, lambda x, y: y - x)]
    expected = [max(f(*p) for p in points) if sense is ObjType.MAXIMIZE else min(f(*p) for p in points)
                for sense, f in objectives]
    answers = {}
    for solver in ALL_BACK_ENDS:
        got = []
        for sense, f in objectives:
            m = Model(solver)
            x, y = m.addVar(-5, 5, Vtype.INTEGER, "x"), m.addVar(0, 1, Vtype.BINARY, "y")
            m.addRange(x + 2 * y, lo, hi, "r")
            m.setObjective(f(x, y))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # GLOP relaxes the integers
                assert m.optimize(sense) is S.OPTIMAL, solver
            got.append(round(m.ObjVal, 6))
        answers[solver] = got
    assert answers == {solver: expected for solver in ALL_BACK_ENDS}


@pytest.mark.parametrize("weight", [-1, -0.5, 2, np.float32(-3)])
def test_the_weight_of_a_lone_objective_applies_on_every_back_end(weight):
    # docplex made a lone objective a plain one and dropped its weight
    answers = {}
    for solver in ALL_BACK_ENDS:
        for sense in (ObjType.MAXIMIZE, ObjType.MINIMIZE):
            m = Model(solver)
            x = m.addVar(-2, 10, name="x")
            m.addConstr(x <= 6)
            m.setObjectiveN(x, 0, weight=weight)
            m.optimize(sense)
            answers.setdefault(solver, []).append(x.X)
    best = [6, -2] if weight > 0 else [-2, 6]
    assert answers == {solver: best for solver in ALL_BACK_ENDS}


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "SCIP_ORI", "CPLEX"])
def test_open_bounds_read_as_infinity(solver):
    m = Model(solver)
    x = m.addVar(-INF, None, Vtype.CONTINUOUS, "x")
    assert (x.LB, x.UB) == (-INF, INF)
    back = m._Model__model
    assert back._expr_bounds(x) == (-math.inf, math.inf)
    assert back.calc_lbub_and_expr(x <= 3)[:2] == (-INF, 3)


# ---- NaN and numpy numbers --------------------------------------------------------------

NAN_TYPES = [float, np.float16, np.float32, np.float64, np.longdouble]


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("nan_type", NAN_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("step, operation", [
    ("m.addVar(0, nan, name='w')", "addVar"),
    ("m.addVar(nan, 4, name='w')", "addVar"),
    ("m.addVars(2, ub=nan, name='w')", "addVars?"),
    ("m.addConstr(v <= nan)", "addConstr"),
    ("m.addConstr(nan * v <= 3)", "addConstr"),
    ("m.addConstr(v + nan * w <= 3)", "addConstr"),
    ("m.setObjective(v + nan * w); m.optimize(ObjType.MAXIMIZE)", "setObjective|optimize"),
    ("m.setObjectiveN(v, 0, weight=1); m.setObjectiveN(w, 1, weight=nan); m.optimize(ObjType.MAXIMIZE)",
     "setObjectiveN"),
    ("m.setHint([(v, 1), (w, nan)])", "setHint"),  # SCIP_ORI answered OPTIMAL nan
])
def test_nan_of_any_numeric_type_is_refused(solver, nan_type, step, operation):
    m = Model(solver)
    v, w = m.addVar(0, 5, name="v"), m.addVar(0, 5, name="w")
    nan = nan_type("nan")
    if solver == "CPLEX" and "nan *" in step or solver == "CPLEX" and "v <= nan" in step:
        # docplex's own operators refuse a NaN before quor sees the row
        pytest.skip("refused by the package's operator")
    with pytest.raises(ValueError, match=f"^({operation}): .*NaN"):
        exec(step, {"m": m, "v": v, "w": w, "nan": nan, "ObjType": ObjType})


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("nan", [Decimal("NaN"), Decimal("sNaN")], ids=["NaN", "sNaN"])
def test_a_decimal_nan_start_value_is_refused(solver, nan):
    # GUROBI raised gurobipy's AttributeError, CPLEX DOcplexException, SCIP_ORI took it
    m = Model(solver)
    v = m.addVar(0, 5, Vtype.INTEGER, "v")
    with pytest.raises(ValueError, match="^setHint: a start value is NaN$"):
        m.setHint([(v, nan)])


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("nan_type", [float, np.float32, Decimal, lambda s: Decimal("s" + s)],
                         ids=["float", "float32", "Decimal", "Decimal sNaN"])
@pytest.mark.parametrize("step, operation", [
    ("m.addGenConstrIndicator(b, nan, v, CmpType.LESS_EQUAL, 3, None, 'i')", "addGenConstrIndicator"),
    ("m.addIndicator(b, nan, v <= 3, 'i')", "addIndicator"),
    ("m.setObjectiveN(v, 0, priority=nan)", "setObjectiveN"),
])
def test_nan_binval_and_priority_are_refused(solver, nan_type, step, operation):
    # NaN read as True (binval) or reached the package as the priority (a Decimal's until now)
    m = Model(solver)
    v, b = m.addVar(0, 5, name="v"), m.addVar(0, 1, Vtype.BINARY, "b")
    with pytest.raises(ValueError, match=f"^{operation}: (binval|the priority) is NaN$"):
        exec(step, {"m": m, "v": v, "b": b, "nan": nan_type("nan"), "CmpType": CmpType})
    m.addConstr(b == 1)
    m.setObjective(v)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(5)


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("step", [
    "m.addConstrOr([v <= nan, w >= 1], 1, CmpType.GREATER_EQUAL, None, 'o')",
    "m.addConstrOr([v >= nan, w >= 1], 1, CmpType.GREATER_EQUAL, None, 'o')",
    "m.addIndicator(b, 1, v <= nan, 'i')",
    "m.addIndicator(b, 1, v >= nan, 'i')",
    "m.addIndicator(b, 1, v + nan * w <= 3, 'i')",
    "m.addGenConstrIndicator(b, 1, v + nan * w, CmpType.LESS_EQUAL, 3, None, 'i')",
])
def test_a_nan_in_the_row_of_a_general_constraint_is_refused(solver, step):
    # a NaN side read as no side at all; Gurobi dropped a term with a NaN coefficient
    m = Model(solver)
    v, w, b = m.addVar(0, 5, name="v"), m.addVar(0, 5, name="w"), m.addVar(0, 1, Vtype.BINARY, "b")
    with pytest.raises(Exception, match="(?i)nan"):
        exec(step, {"m": m, "v": v, "w": w, "b": b, "nan": float("nan"), "CmpType": CmpType})
    m.setObjective(v + w)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(10)


# Every place a number is taken; C is a complex number. (site, code)
COMPLEX_SITES = {
    "addVar ub": "m.addVar(0, C, name='z')",
    "addVar lb": "m.addVar(C, 10, name='z')",
    "addVars": "m.addVars(2, ub=C, name='z')",
    "row side": "m.addConstr(x <= C)",
    "coefficient": "m.addConstr(C * x <= 4)",
    "constant": "m.addConstr(x + C <= 4)",
    "objective": "m.setObjective(C * x)",
    "objective weight": "m.setObjectiveN(x, 0, weight=C)",
    "priority": "m.setObjectiveN(x, 0, priority=C)",
    "addRange": "m.addRange(x, 0, C, 'r')",
    "indicator rhs": "m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, C, None, 'i')",
    "indicator M": "m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 3, C, 'i')",
    "abs M": "m.addGenConstrAbs(y, x, C, 'a')",
    "max constant": "m.addGenConstrMax(y, CmpType.EQUAL, [x, C], 'mx')",
    "pwl breakpoint": "m.addGenConstrPWL(x, y, [C], [1, 2], CmpType.EQUAL, None, 'p')",
    "pwl value": "m.addGenConstrPWL(x, y, [3], [1, C], CmpType.EQUAL, None, 'p')",
    "pwl M": "m.addGenConstrPWL(x, y, [3], [1, 2], CmpType.EQUAL, C, 'p')",
    "addConstrOr M": "m.addConstrOr([x <= 3, x >= 5], 1, CmpType.GREATER_EQUAL, C, 'o')",
    "addNoOverlap M": "m.addNoOverlap([m.newIntervalVar(x, 1, y, 'i'), m.newIntervalVar(y, 1, x, 'j')], C, 'n')",
    "sos weight": "m.addSOS(SOSType.SOS1, [x, y], [1, C])",
    "setTimeLimit": "m.setTimeLimit(C)",
    "setNumThreads": "m.setNumThreads(C)",
    "TimeLimit": "m.Params.TimeLimit = C; m.optimize()",
    "MIPGap": "m.Params.MIPGap = C; m.optimize()",
}

# docplex's own operators take a complex number's real part before quor sees the row
DOCPLEX_OPERATOR = {"coefficient", "constant", "objective", "pwl breakpoint"}


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("solver", ["SCIP", "CBC", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("complex_type", [complex, np.complex128, np.complex64], ids=lambda t: t.__name__)
@pytest.mark.parametrize("site", COMPLEX_SITES)
def test_complex_numbers_are_refused_with_type_error(solver, complex_type, site):
    # GUROBI, SCIP_ORI and CPLEX took the real part (numpy warned); OR-tools raised TypeError
    if solver == "CPLEX" and site in DOCPLEX_OPERATOR:
        pytest.skip("docplex's operator")
    m = Model(solver)
    x, y, b = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y"), m.addVar(0, 1, Vtype.BINARY, "b")
    scope = {"m": m, "x": x, "y": y, "b": b, "C": complex_type(3 + 1j), "CmpType": CmpType, "SOSType": SOSType}
    with pytest.raises(TypeError):
        exec(COMPLEX_SITES[site], scope)


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("step", ["m.setTimeLimit(10**400)", "m.Params.TimeLimit = 10**400; m.optimize()"])
def test_a_time_limit_beyond_a_double_is_refused_alike(solver, step):
    # GUROBI raised OverflowError
    m = Model(solver)
    m.addVar(0, 1, name="x")
    with pytest.raises(ValueError, match="TimeLimit|time_limit_seconds"):
        exec(step, {"m": m})


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
def test_a_thread_count_of_true_is_one_thread(solver):
    # CPLEX raised docplex's exception; the others took True as 1
    answers = []
    for count in (True, 1):
        m = Model(solver)
        x = m.addVar(0, 4, name="x")
        m.setNumThreads(count)
        answers.append(solved(m, x))
    assert answers == [4, 4]


NUMPY_TYPES = [np.int8, np.int64, np.uint8, np.uint64, np.float16, np.float32, np.float64, np.longdouble, np.bool_]

# (site, code): T makes the number; every site ends in a model whose optimum is compared
NUMBER_SITES = {
    "addVar": "z = m.addVar(T(1), T(3), name='z'); obj = x + y + z",
    "addVars": "zs = m.addVars(2, lb=T(1), ub=T(3), name='z'); obj = x + y + zs.sum()",
    "row side": "m.addConstr(x + y <= T(4))",
    "addRange": "m.addRange(x + y, T(1), T(4), 'r')",
    "indicator rhs": "m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, T(3), 100, 'i')",
    "indicator value": "m.addIndicator(b, T(1), x <= 3, 'i'); obj = x + y + b",
    "max constant": "m.addGenConstrMax(x, CmpType.EQUAL, [y, T(2)], 'mx', M=100)",
    "objective constant": "obj = x + y + T(2)",
    "x * c": "m.addConstr(x * T(1) <= 3)",
    "c * x": "m.addConstr(T(1) * x <= 3)",
    "setObjectiveN": "m.setObjectiveN(x + y, T(0), priority=T(1), weight=T(2)); obj = None",
    "MIPGap": "m.Params.MIPGap = T(0) if is_bool else T(1) / 100",
    "setNumThreads": "m.setNumThreads(T(2))",
    "TimeLimit": "m.Params.TimeLimit = T(60)",
}

# What a package's own operator does before quor sees the row stays the package's.
PACKAGE_OPERATOR = {
    ("row side", "ortools", np.bool_), ("objective constant", "ortools", np.bool_),
    ("row side", "GUROBI", np.uint8), ("row side", "GUROBI", np.uint64),
}


def _solve_site(solver, site, T, is_bool):
    m = Model(solver)
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    scope = {"m": m, "x": x, "y": y, "b": b, "T": T, "is_bool": is_bool, "CmpType": CmpType, "obj": x + y}
    exec(NUMBER_SITES[site], scope)
    if scope["obj"] is not None:
        m.setObjective(scope["obj"])
    status = m.optimize(ObjType.MAXIMIZE)
    return status, m.ObjVal


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "HiGHS", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("site", NUMBER_SITES)
def test_numpy_numbers_are_numbers_at_every_call_site(solver, site):
    from quor.constants import OptimizationStatus

    family = "ortools" if solver in ("SCIP", "CBC", "HiGHS") else solver
    for T in NUMPY_TYPES:
        if (site, family, T) in PACKAGE_OPERATOR:
            continue
        if site == "setNumThreads" and issubclass(T, np.floating):
            continue  # a float is no thread count, numpy's or not
        def plain(v, T=T):  # the same number as a Python int or float (a bool_ as 0 or 1)
            p = T(v).item()
            return int(p) if isinstance(p, bool) else p
        expected = _solve_site(solver, site, plain, T is np.bool_)
        assert expected[0] is OptimizationStatus.OPTIMAL, (site, T)
        assert _solve_site(solver, site, T, T is np.bool_) == pytest.approx(expected), (site, T)


def test_a_numpy_scalar_times_a_scip_variable(tmp_path):
    code = """
        import numpy as np, quor
        m = quor.Model("SCIP_ORI")
        x = m.addVar(0, 10, name="x")
        m.addConstr(np.longdouble(2) * x <= 3)
        m.addConstr(np.float32(1) * x + np.int64(0) * x <= 4)
        m.setObjective(x)
        print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["OPTIMAL", "1.5"]


# ---- values read after the model changed ----------------------------------------------------

ORTOOLS_BACK_ENDS = ["SCIP", "CBC", "GLOP", "CLP", "PDLP", "HIGHS"]
DUALS_KEPT = {"GLOP", "CLP", "PDLP", "GUROBI", "CPLEX"}


@pytest.mark.parametrize("change, optimum, continuous", [
    pytest.param(lambda m, x: m.addConstr(x <= 1, "late"), 21, True, id="addConstr"),
    pytest.param(lambda m, x: m.addVar(0, 1, name="late"), 22, True, id="addVar"),
    pytest.param(lambda m, x: m.addRange(x, 0, 1, "late"), 21, True, id="addRange"),
    pytest.param(lambda m, x: m.addGenConstrIndicator(m.addVar(1, 1, quor.BINARY, "late"), True, x, quor.LESS_EQUAL,
                                                      1), 21, False, id="indicator"),
])
@pytest.mark.parametrize("solver", ORTOOLS_BACK_ENDS + ["GUROBI", "CPLEX"])
def test_values_read_after_a_change_are_the_last_solutions(solver, change, optimum, continuous):
    # OR-tools answered 0.0 (and logged that the model changed since its solve)
    m = quor.Model(solver)
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    c = m.addConstr(x + y <= 12, "c")
    m.setObjective(x + 2 * y)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
    before = (m.ObjVal, x.X, y.X, m.valueExpression(x + y))
    assert before == pytest.approx((22, 2, 10, 12), abs=1e-6)
    if solver in DUALS_KEPT:
        assert c.Pi == pytest.approx(1, abs=1e-6)
    change(m, x)
    assert (m.ObjVal, x.X, y.X, m.valueExpression(x + y)) == before
    if solver in ("GUROBI", "CPLEX"):
        assert not continuous or c.Pi == pytest.approx(1, abs=1e-6)  # they refuse duals of a MIP
    elif solver in DUALS_KEPT:
        assert c.Pi == pytest.approx(1, abs=1e-6)
    elif solver != "HIGHS":  # HIGHS gives no dual values at all
        with pytest.raises(RuntimeError, match="^Pi: the model changed since its last solve"):
            c.Pi
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(optimum, abs=1e-6)


@pytest.mark.parametrize("solver", ORTOOLS_BACK_ENDS)
def test_a_variable_added_after_the_solve_has_no_value_in_it(solver):
    m = quor.Model(solver)
    x = m.addVar(0, 10, name="x")
    m.addConstr(x <= 10)  # CLP answers a model without rows ABNORMAL
    m.setObjective(x)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
    z = m.addVar(0, 1, name="z")
    for read in (lambda: z.X, lambda: m.valueExpression(x + z), lambda: z.solution_value()):
        with pytest.raises(RuntimeError, match="the model changed since its last solve, which left no value of variable 'z'"):
            read()
    x.SetUb(3)  # OR-tools' own setter changes the model too
    assert x.X == m.ObjVal == 10
    with pytest.raises(RuntimeError, match="^reduced_cost: the model changed since its last solve"):
        x.reduced_cost()
    m.clear()
    y = m.addVar(0, 4, name="y")
    m.addConstr(y <= 4)
    m.setObjective(y)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and (m.ObjVal, y.X) == (4, 4)


LINEAR_BACK_ENDS = ORTOOLS_BACK_ENDS + ["GUROBI", "SCIP_ORI", "CPLEX"]
def no_value_reads(m, x, c):
    """(read, what it has no value of) for the values a solve gives."""
    reads = [(lambda: m.ObjVal, "ObjVal", "objective value"), (lambda: x.X, "X", "value of variable 'x'"),
             (lambda: m.valueExpression(2 * x + 1), "valueExpression", "value of variable 'x'")]
    if m.solver_id != "HIGHS":  # no dual values at all
        reads.append((lambda: c.Pi, "Pi", "dual value"))
    return reads


def assert_no_values(reads, why):
    for read, operation, what in reads:
        with pytest.raises(RuntimeError) as e:
            read()
        assert str(e.value) == f"{operation}: {why}, which left no {what}"


@pytest.mark.parametrize("solver", LINEAR_BACK_ENDS)
def test_values_no_solve_gave_are_refused(solver):
    # OR-tools answered 0.0 before any solve, after clear() and after an infeasible solve; SCIP_ORI
    # answered Pi -1e+99 after an infeasible solve; GUROBI the earlier solve's values
    m = Model(solver)
    x = m.addVar(0, 10, name="x")
    c = m.addConstr(x <= 8, "c")
    m.setObjective(x)
    assert_no_values(no_value_reads(m, x, c), "the model has not been solved yet")
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and (m.ObjVal, x.X) == (8, 8)
    if solver != "HIGHS":
        assert c.Pi == (pytest.approx(1) if solver not in ("SCIP", "CBC") else 0)  # no duals on OR-tools' MIP engines
    m.addConstr(x >= 9, "no")
    assert m.optimize(ObjType.MAXIMIZE) is not OptimizationStatus.OPTIMAL
    assert_no_values(no_value_reads(m, x, c), "the last solve found no solution")
    m.addVar(0, 1, name="z")  # a change after a solve without a solution keeps it so
    assert_no_values(no_value_reads(m, x, c)[:3], "the last solve found no solution")
    m.clear()
    y = m.addVar(0, 4, name="x")
    d = m.addConstr(y <= 3, "c")
    assert_no_values(no_value_reads(m, y, d), "the model has not been solved yet")
    m.setObjective(y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and (m.ObjVal, y.X) == (3, 3)


NUMBERS = [np.int64(3), np.int32(-2), np.float32(2.5), np.bool_(True), Fraction(1, 3), Decimal("0.5")]


@pytest.mark.parametrize("solver", LINEAR_BACK_ENDS)
def test_a_number_of_any_type_is_its_own_value(solver):
    # AttributeError on OR-tools and GUROBI, TypeError on SCIP_ORI (np.int64, np.int32, np.float32, np.bool_)
    m = Model(solver)
    x = m.addVar(0, 4, name="x")
    m.addConstr(x <= 4, "c")  # CLP answers a model without rows ABNORMAL
    m.setObjective(x)
    for n, number in enumerate(NUMBERS):
        m.addKpi(number, f"k{n}")
    for solved in (False, True):
        assert all(m.valueExpression(number) is number for number in NUMBERS)
        assert all(m.kpiValueByName(f"k{n}") is number for n, number in enumerate(NUMBERS))
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == 4


@pytest.mark.parametrize("solver", ORTOOLS_BACK_ENDS[:-1])  # HIGHS takes no hints
def test_a_hint_takes_any_real_number(solver):
    # "an integer is required" for a Fraction or a Decimal
    from ortools.linear_solver import linear_solver_pb2

    hints = []
    for given in ([Fraction(3, 2), Decimal("0.25")], [1.5, 0.25]):
        m = Model(solver)
        x, y = m.addVar(0, 3, name="x"), m.addVar(0, 3, name="y")
        m.setHint(list(zip([x, y], given)))
        proto = linear_solver_pb2.MPModelProto()
        m._Model__model._CommonModelSolver__solver.ExportModelToProto(proto)
        hints.append((list(proto.solution_hint.var_index), list(proto.solution_hint.var_value)))
    assert hints[0] == hints[1] == ([0, 1], [1.5, 0.25])


# ---- memory of dropped models ------------------------------------------------------------------

@pytest.mark.parametrize("solver", ["SCIP", "CBC", "GLOP", "CLP", "PDLP", "HIGHS", "GUROBI", "SCIP_ORI", "CPLEX"])
def test_a_dropped_model_frees_its_solver_without_the_garbage_collector(solver):
    # the objective's variables held the back end, which held the objective: SCIP's solver stayed until
    # the collector came by (bench/bench_model_memory.py: about 10 KB of resident memory per model)
    import gc
    import weakref

    gc.collect()
    gc.disable()
    try:
        m = Model(solver)
        x = m.addVars(3, vtype=quor.INTEGER, ub=5, name="x")
        b = m.addVar(vtype=quor.BINARY, name="b")
        m.addConstr(x.sum() <= 7, "c")
        m.addGenConstrIndicator(b, True, x[0] + x[1], quor.LESS_EQUAL, 2, name="i")
        m.setObjective(x.sum() + b)
        assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(8)
        back = weakref.ref(m._Model__model)
        del m, x, b
        assert back() is None
    finally:
        gc.enable()


# ---- one model, several threads -----------------------------------------------------------

LINEAR_BACK_ENDS = ["SCIP", "CBC", "GLOP", "CLP", "PDLP", "HIGHS", "GUROBI", "SCIP_ORI", "CPLEX"]

SHARED_BY_THREADS = """
    import sys, threading
    import quor
    solver, out = sys.argv[1], open(sys.argv[2], "w")
    for _ in range(5):
        m = quor.Model(solver)
        x = m.addVar(0, 10, quor.INTEGER, "x")
        y = m.addVar(0, 10, quor.INTEGER, "y")
        m.addConstr(x + 2 * y <= 14)
        m.addConstr(3 * x - y >= 0)
        m.addConstr(x - y <= 2)
        m.setObjective(3 * x + 4 * y)
        seen = []

        def work():
            for _ in range(4):
                # (a row added between another thread's solve and its read would drop that solution)
                for step in (lambda: seen.append(("status", m.optimize(quor.MAXIMIZE).name)),
                             lambda: seen.append(("value", m.ObjVal))):
                    try:
                        step()
                    except RuntimeError as e:
                        if "refused while this model's solve runs" not in str(e):
                            seen.append(("error", repr(e)))
                    except Exception as e:
                        seen.append(("error", repr(e)))

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seen.append(("after", m.optimize(quor.MAXIMIZE).name, m.ObjVal))
        for entry in seen:
            print(*entry, file=out)
"""


def run_with_file(code, tmp_path, *args):
    """Runs code with sys.argv[1:] = args + [a file]; returns the file's lines (solvers print their own)."""
    out = tmp_path / "out.txt"
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args, str(out)], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return out.read_text().splitlines()


@pytest.mark.parametrize("solver", LINEAR_BACK_ENDS)
def test_one_model_solved_from_eight_threads_answers_the_optimum_or_refuses(solver, tmp_path):
    # CPLEX and SCIP crashed, CBC, HIGHS and GLOP answered 0.0, GUROBI raised AttributeError
    lines = [line.split(" ", 1) for line in run_with_file(SHARED_BY_THREADS, tmp_path, solver)]
    kinds = {kind for kind, _ in lines}
    assert kinds <= {"status", "value", "after"}, lines
    statuses = [rest for kind, rest in lines if kind == "status"]
    values = [float(rest) for kind, rest in lines if kind == "value"]
    assert statuses and set(statuses) == {"OPTIMAL"} and values
    assert values == pytest.approx([34] * len(values), rel=1e-5)  # PDLP's is within its tolerance
    after = [rest.split() for kind, rest in lines if kind == "after"]
    assert len(after) == 5 and all(s == "OPTIMAL" and float(v) == pytest.approx(34, rel=1e-5) for s, v in after)


# A market split of 4 rows over 30 binaries: minutes of search on every back end
# (also used by test_scip.py).
LONG_SPLIT = """
    import random
    import quor
    def split_model(solver="SCIP_ORI", seed=11, limit=None):
        rng = random.Random(seed)
        m = quor.Model(solver)
        x = [m.addVar(0, 1, quor.BINARY, f"x{j}") for j in range(30)]
        slack = [m.addVar(0, None, quor.CONTINUOUS, f"s{i}") for i in range(8)]
        rows = []
        for i in range(4):
            a = [rng.randint(0, 99) for _ in x]
            rows.append(m.addConstr(m.Sum([c * v for c, v in zip(a, x)]) + slack[2 * i] - slack[2 * i + 1] == sum(a) // 2))
        m.setObjective(m.Sum(slack))
        m.Params.TimeLimit = limit
        return m, x, rows
"""

# Prints each call (evaluated among the script's names) with its RuntimeError, or "accepted".
TRY_CALLS = """
    def try_calls(calls, out):
        for call in calls:
            try:
                eval(call)
                print(call, "accepted", file=out)
            except RuntimeError as e:
                print(call, e, file=out)
"""

LONG_SOLVE_WATCHED = LONG_SPLIT + TRY_CALLS + """
    import sys, threading
    solver, out = sys.argv[1], open(sys.argv[2], "w")
    m, x, rows = split_model(solver, limit=3)
    solve = threading.Thread(target=m.optimize)
    solve.start()
    while solve.is_alive():
        try:
            m.numVars()
        except RuntimeError as e:
            print("numVars", e, file=out)
            break
    try_calls(("m.optimize()", "m.addVar(0, 1)", "m.addConstr(x[0] <= 1)", "m.setObjective(x[0])",
               "m.setHint([(x[0], 1)])", "m.clear()", "m.ObjVal", "m.valueExpression(x[0])"), out)
    solve.join()
    print("after", m.numVars(), m.numConstraints(), file=out)
"""


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "HIGHS", "GUROBI", "CPLEX", "SCIP_ORI"])
def test_a_model_solving_in_another_thread_refuses_every_call(solver, tmp_path):
    # SCIP_ORI held the GIL for the whole solve: no other thread ran until it ended
    lines = run_with_file(LONG_SOLVE_WATCHED, tmp_path, solver)
    refused = " is refused while this model's solve runs"
    assert lines[0] == "numVars numVars" + refused + " in another thread (one thread per model)"
    assert lines[1] == "m.optimize() optimize" + refused + " (one thread per model)"
    for line, op in zip(lines[2:-1], ["addVar", "addConstr", "setObjective", "setHint", "clear", "ObjVal",
                                      "valueExpression"]):
        assert line.endswith(" " + op + refused + " in another thread (one thread per model)"), line
    assert len(lines) == 10 and lines[-1] == "after 38 4"


READS_WHILE_SOLVING = LONG_SPLIT + TRY_CALLS + """
    import sys, threading
    solver, out = sys.argv[1], open(sys.argv[2], "w")
    m, x, rows = split_model(solver, limit=0.5)
    m.optimize()
    m.Params.TimeLimit = 3
    solve = threading.Thread(target=m.optimize)
    solve.start()
    while solve.is_alive():
        try:
            x[0].X
        except RuntimeError as e:
            print("X", e, file=out)
            break
    try_calls(("x[1].X", "rows[0].Pi", "x[0].solution_value()", "rows[0].DualValue()", "x[0].LB"), out)
    solve.join()
    try:
        print("after", all(abs(v.X - round(v.X)) < 1e-6 for v in x), file=out)
    except RuntimeError as e:
        print("after", e, file=out)
"""


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "HIGHS"])
def test_values_read_from_another_thread_while_the_model_solves_are_refused(solver, tmp_path):
    # they read 0.0
    lines = run_with_file(READS_WHILE_SOLVING, tmp_path, solver)
    refused = " is refused while this model's solve runs in another thread (one thread per model)"
    assert lines[0] == "X X" + refused
    for line, call, op in zip(lines[1:-1], ["x[1].X", "rows[0].Pi", "x[0].solution_value()", "rows[0].DualValue()",
                                            "x[0].LB"], ["X", "Pi", "solution_value", "DualValue", "LB"]):
        assert line == call + " " + op + refused
    # HiGHS ends its time limit on this model without a solution (OR-tools answers ABNORMAL)
    after = "X: the last solve found no solution, which left no value of variable 'x0'" if solver == "HIGHS" else "True"
    assert len(lines) == 7 and lines[-1] == "after " + after


# ---- copies and pickles -------------------------------------------------------------------

COPY_HOOKS = ("__copy__", "__deepcopy__", "__reduce_ex__")
COPIERS = [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")] + [
    pytest.param(lambda o, p=p: pickle.dumps(o, p), id=f"pickle{p}") for p in range(pickle.HIGHEST_PROTOCOL + 1)]


@pytest.mark.parametrize("copier", COPIERS)
@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("of_back_end", [False, True], ids=["model", "back end"])
def test_a_model_is_neither_copied_nor_pickled(solver, copier, of_back_end):
    # a copy shared the solver: a row added through it moved the original's optimum from 3.0 to 1.0,
    # and pickle protocols 0 and 1 loaded a copy that crashed on optimize (the back ends alike)
    m = Model(solver)
    x = m.addVar(0, 3, Vtype.INTEGER, "x")
    m.setObjective(x)
    o = m._Model__model if of_back_end else m
    with pytest.raises(TypeError, match=f"^cannot (copy|pickle) '{type(o).__name__}' object$"):
        copier(o)
    assert m.optimize(ObjType.MAXIMIZE).name == "OPTIMAL" and m.ObjVal == pytest.approx(3.0)


NO_MODEL_FILES = {"folder": None, "binary": bytes(range(256)) * 2, "text": b"hello world\nthis is not a model\n",
                  "empty": b""}


@pytest.mark.parametrize("solver", ["GUROBI", "SCIP_ORI", "CPLEX"])
@pytest.mark.parametrize("content", NO_MODEL_FILES)
def test_a_file_that_holds_no_model_is_refused_and_the_model_kept(tmp_path, solver, content):
    # GUROBI read a folder, SCIP_ORI all three, CPLEX an empty file, as an empty model that solved OPTIMAL
    path = tmp_path / "dd.lp"
    if NO_MODEL_FILES[content] is None:
        path.mkdir()
    else:
        path.write_bytes(NO_MODEL_FILES[content])
    m = Model(solver)
    x = m.addVar(0, 10, name="x")
    m.addConstr(x <= 7, "c")
    m.setObjective(x)
    with pytest.raises(Exception) as e:
        m.read(str(path))
    if content == "folder":
        assert str(e.value) == f"read: {str(path)!r} is a folder, not a model file"
    elif solver == "SCIP_ORI" or content == "empty":
        assert type(e.value) is ValueError and str(e.value) == f"read: {str(path)!r} holds no model"
    assert (m.optimize(ObjType.MAXIMIZE), m.ObjVal, m.numConstraints()) == (OptimizationStatus.OPTIMAL, 7, 1)


@pytest.mark.parametrize("text", ["Maximize\n obj:\nSubject To\nEnd\n", "NAME empty\nROWS\n N obj\nCOLUMNS\nRHS\nBOUNDS\nENDATA\n"])
def test_an_empty_model_file_still_reads_as_an_empty_model(tmp_path, text):
    path = tmp_path / ("e.lp" if text.startswith("Max") else "e.mps")
    path.write_text(text)
    answers = []
    for solver in ["GUROBI", "SCIP_ORI", "CPLEX"]:
        m = Model(solver)
        m.addVar(0, 10, name="x")
        m.read(str(path))
        answers.append((m.optimize(ObjType.MAXIMIZE), m.ObjVal, m.numConstraints()))
    assert answers == [(OptimizationStatus.OPTIMAL, 0, 0)] * 3


# What copies of a variable give, per back end: the package's own copies stay as they were.
VARIABLE_COPIES = {
    "SCIP": {"copy"},
    "GUROBI": {"copy"},
    "CPLEX": {"copy", "deepcopy"},
}


@pytest.mark.parametrize("copier", [p.id for p in COPIERS])
@pytest.mark.parametrize("solver", ["SCIP", "SCIP_ORI", "GUROBI", "CPLEX"])
def test_copies_of_a_variable_leave_its_model_as_it_was(solver, copier):
    m = Model(solver)
    x = m.addVar(0, 3, Vtype.INTEGER, "x")
    m.addConstr(x <= 2)
    m.setObjective(x)
    copy_of = {p.id: p.values[0] for p in COPIERS}[copier]
    if copier in VARIABLE_COPIES.get(solver, ()):
        copy_of(x)
    else:
        # pickle meets the back end or the package's own handle first, whichever the variable's state lists first
        with pytest.raises((TypeError, pickle.PicklingError)):
            copy_of(x)
    assert (m.numVars(), m.numConstraints()) == (1, 1)
    assert m.optimize(ObjType.MAXIMIZE).name == "OPTIMAL" and m.ObjVal == pytest.approx(2.0)


@pytest.mark.parametrize("solver", ["GUROBI", "SCIP_ORI", "CPLEX"])
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_open_bounds_and_sides_read_back_from_a_model_file(tmp_path, solver, suffix):
    from quor.constants import OptimizationStatus

    m = Model(solver)
    x, y = m.addVar(-INF, None, Vtype.INTEGER, "x"), m.addVar(0, None, Vtype.CONTINUOUS, "y")
    m.addConstr(x + y <= INF, "open")
    m.addConstr(x - y >= -INF, "open_too")
    m.addConstr(x + 2 * y <= 12, "d")
    m.addConstr(x >= -3, "e")
    m.setObjective(x + y)
    path = str(tmp_path / ("m" + suffix))
    m.write(path)
    assert m.optimize(ObjType.MINIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(-3)
    other = Model(solver)
    other.read(path)
    assert other.optimize(ObjType.MINIMIZE) is OptimizationStatus.OPTIMAL and other.ObjVal == pytest.approx(-3)
    assert other.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and other.ObjVal == pytest.approx(12)


# ---- exit while daemon threads solve -----------------------------------------------------------

EXIT_WHILE_DAEMONS_SOLVE = """
import sys, threading
import quor
solved = threading.Semaphore(0)

def solve_forever():
    try:
        while True:
            {solve}
            if not ok:
                print("|wrong answer", flush=True)
            solved.release()
    except Exception as e:
        print("|error", repr(e), flush=True)

for _ in range(8):
    threading.Thread(target=solve_forever, daemon=True).start()
for _ in range(8):
    solved.acquire()
print("|exiting", flush=True)
"""

DAEMON_SOLVES = {
    # (CLP answers a model without rows with an error)
    solver: f"m = quor.Model({solver!r}); x = m.addVar(0, 10, quor.INTEGER, 'x'); m.addConstr(x <= 8); "
            "m.setObjective(x); ok = m.optimize(quor.MAXIMIZE).name == 'OPTIMAL' and abs(m.ObjVal - 8) < 1e-6"
    for solver in LINEAR_BACK_ENDS
}


@pytest.mark.parametrize("solve", list(DAEMON_SOLVES.values()), ids=list(DAEMON_SOLVES))
def test_the_interpreter_exits_cleanly_while_daemon_threads_solve(solve):
    # SCIP, CBC, GLOP, GUROBI and CPLEX aborted at exit ("FATAL: exception not rethrown") or crashed
    code = EXIT_WHILE_DAEMONS_SOLVE.replace("{solve}", solve)
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr[-2000:]
        # (package banners may run into these lines)
        assert proc.stdout.count("|") == 1 and "|exiting" in proc.stdout, proc.stdout[-2000:]


# ---- refused before anything is added ---------------------------------------------------------

MODEL_BACK_ENDS = ["SCIP", "CBC", "HIGHS", "GLOP", "CLP", "GUROBI", "SCIP_ORI", "CPLEX"]


def example(solver):
    """x in [-5, 5], b binary, x <= 50 (CLP: b continuous in [0, 1])."""
    m = Model(solver)
    x = m.addVar(-5, 5, Vtype.CONTINUOUS, "x")
    b = m.addVar(0, 1, Vtype.CONTINUOUS if solver == "CLP" else Vtype.BINARY, "b")
    m.addConstr(x <= 50)
    return m, x, b


def snapshot(m, x, b, path):
    m.write(str(path))
    counts = m.numVars(), m.numConstraints()
    m.setObjective(x + 10 * b)
    status = m.optimize(ObjType.MAXIMIZE)
    return counts, path.read_text(), status, m.ObjVal


@pytest.mark.parametrize("solver", MODEL_BACK_ENDS)
@pytest.mark.parametrize("item", ["'q'", "None", "3", "np.True_", "np.array([x + b <= 2])"])
@pytest.mark.parametrize("form", ["list", "generator"])
def test_add_constrs_reads_every_item_before_adding_the_first(solver, item, form, tmp_path):
    # x <= 3 was added before the item was refused (CPLEX added nothing)
    m, x, b = example(solver)
    rows = [x <= 3, eval(item)]
    with pytest.raises(TypeError, match=r"^addConstrs: the row must (be a constraint|not be an array)"):
        m.addConstrs(rows if form == "list" else (r for r in rows), name="c")
    assert snapshot(m, x, b, tmp_path / "m.lp") == snapshot(*example(solver), tmp_path / "twin.lp")


@pytest.mark.parametrize("solver", MODEL_BACK_ENDS)
@pytest.mark.parametrize("call", ["setObjective", "setObjectiveN"])
def test_an_objective_over_a_variable_of_the_cleared_model_is_refused_at_the_call(solver, call):
    # taken until optimize (but on GUROBI); the model then took no objective until another clear()
    m, old, _ = example(solver)
    m.clear()
    x = m.addVar(-5, 5, Vtype.CONTINUOUS, "x")
    m.addConstr(x <= 4)  # (raw CLP answers no solution for a model without rows)
    with pytest.raises(Exception) as refused:
        getattr(m, call)(*([old] if call == "setObjective" else [old, 0]))
    if solver != "GUROBI":  # gurobipy's "Variable not in model"
        assert type(refused.value) is RuntimeError
        assert str(refused.value).startswith(f"{call}: variable 'x' was dropped by clear()")
    getattr(m, call)(*([2 * x] if call == "setObjective" else [2 * x, 0]))
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(8)


NAMED_CALLS = {
    "addGenConstrAbs": lambda m, x, b, n: m.addGenConstrAbs(m.addVar(0, 9, name="a"), x, name=n),
    "addGenConstrPWL": lambda m, x, b, n: m.addGenConstrPWL(x, m.addVar(0, 9, name="y"), [0], [1, 2], name=n),
    "addNoOverlap": lambda m, x, b, n: m.addNoOverlap([m.newIntervalVar(x, 2, m.addVar(-9, 9, name="e")),
                                                      m.newIntervalVar(m.addVar(-9, 9, name="s"), 1, 7)], 100, name=n),
    "addGenConstrAnd": lambda m, x, b, n: m.addGenConstrAnd(b, [m.addVar(0, 1, Vtype.BINARY, "c")], name=n),
    "addGenConstrXOr": lambda m, x, b, n: m.addGenConstrXOr(b, [m.addVar(0, 1, Vtype.BINARY, "c"),
                                                               m.addVar(0, 1, Vtype.BINARY, "d")], name=n),
    "addGenConstrMultiply": lambda m, x, b, n: m.addGenConstrMultiply(m.addVar(-9, 9, name="z"), (b, x), name=n),
    "addGenConstrMax": lambda m, x, b, n: m.addGenConstrMax(m.addVar(-9, 9, name="z"), CmpType.EQUAL, [x, b], name=n),
    "addVar": lambda m, x, b, n: m.addVar(0, 1, name=n),
    "setObjectiveN": lambda m, x, b, n: m.setObjectiveN(x + 10 * b, 0, name=n),
}


@pytest.mark.parametrize("solver", [s for s in MODEL_BACK_ENDS if s != "CLP"])
@pytest.mark.parametrize("call", list(NAMED_CALLS))
def test_a_name_of_none_is_no_name(solver, call, tmp_path):
    # the packages refused None, PWL, abs and no-overlap after adding their variables
    def built(name, path):
        m, x, b = example(solver)
        NAMED_CALLS[call](m, x, b, name)
        if call != "setObjectiveN":
            m.setObjective(x + 10 * b)
        m.write(str(path))
        status = m.optimize(ObjType.MAXIMIZE)
        return m.numVars(), m.numConstraints(), path.read_text(), status, m.ObjVal

    assert built(None, tmp_path / "none.lp") == built("", tmp_path / "empty.lp")


@pytest.mark.parametrize("solver", [s for s in MODEL_BACK_ENDS if s != "CLP"])
@pytest.mark.parametrize("ok_num, cmp_type", [(0, CmpType.EQUAL), (1, CmpType.LESS_EQUAL), (0, CmpType.GREATER_EQUAL)])
def test_add_constr_or_over_no_constraints_whose_count_holds_is_taken(solver, ok_num, cmp_type):
    # SCIP_ORI refused it with pyscipopt's AssertionError (its sum of nothing is the number 0)
    m, x, b = example(solver)
    m.addConstrOr([], ok_num, cmp_type)
    m.setObjective(x + 10 * b)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(15)


@pytest.mark.parametrize("solver", [s for s in MODEL_BACK_ENDS if s not in ("CLP", "GLOP")])
@pytest.mark.parametrize("rhs, right", [("y", 12), ("y + 1", 13), ("2 * y - 3", 11)])
def test_an_indicator_over_a_variable_or_expression_right_hand_side(solver, rhs, right):
    # the right-hand side is read as a number, or as an expression of the left-hand side's package
    m, x, b = example(solver)
    y = m.addVar(2, 2, Vtype.CONTINUOUS, "y")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, eval(rhs))
    m.setObjective(x + 10 * b)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(right)
