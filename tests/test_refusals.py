"""Refused calls on every back end of Model and CpModel: each call raises quor's error before it
adds anything, so the model stays as a twin that never saw the call (counts, written file,
optimum). Where a call may also be taken, it must then give the right answer."""
import math
import re
from dataclasses import dataclass
from fractions import Fraction
from types import SimpleNamespace
from typing import Any, Callable

import numpy as np
import pytest

import quor
from model_state import cp_model, state
from quor import CmpType, Model, ObjType, OptimizationStatus, Vtype
from test_model_refusals import OnlyFloat, pandas_na

MODEL = ("CBC", "SCIP", "HIGHS", "CLP", "GUROBI", "SCIP_ORI", "CPLEX")
MIP = tuple(s for s in MODEL if s != "CLP")
CP = ("CP", "CPLEX_CP")
ALL = MODEL + CP
ALL_MIP = MIP + CP

# the back ends where a case fails today, and how; take a back end out once its fix lands
KNOWN_FAULTS = {
    "addConstrOr M 10**30": ({"GUROBI"}, "taken, as gurobipy holds 1e30 as finite: its tolerances open the rows (5)"),
}


@dataclass
class Case:
    on: tuple                   # back ends
    call: Callable              # (m, v): the call under test
    error: Any = None           # the refusal's type (exact) or its name, a tuple of them, or a dict of them by
                                # back end (None: the others); None: the call must be taken
    match: str | None = None    # what the refusal's message must match (re.search)
    right: Any = None           # None: must be refused; if taken: the optimum (a number, or {"Model": n,
                                # "CpModel": n}), the status, or "twin": as a twin that ran `plain`
    plain: Callable | None = None
    objective: Callable | None = None   # (v) -> the objective; default max x + 10b / max x + 2y
    sets_objective: bool = False        # the call itself sets the objective when taken
    prepare: Callable | None = None     # (m, v) run on the model and its twin before the call
    scaled: bool = False                # a CpModel made with scaling on


def build(solver, case):
    """On Model: x in [-5, 5], b binary, x <= 50. On CpModel: x, y integers in [0, 10], b binary."""
    if solver in CP:
        m = cp_model(solver, enable_scale=True) if case.scaled else cp_model(solver)
        v = SimpleNamespace(kind="CpModel", x=m.addVar(0, 10, Vtype.INTEGER, "x"), y=m.addVar(0, 10, Vtype.INTEGER, "y"),
                            b=m.addVar(0, 1, Vtype.BINARY, "b"))
    else:
        m = Model(solver)
        # CLP solves the relaxation: b is its continuous [0, 1]
        v = SimpleNamespace(kind="Model", x=m.addVar(-5, 5, Vtype.CONTINUOUS, "x"),
                            b=m.addVar(0, 1, Vtype.CONTINUOUS if solver == "CLP" else Vtype.BINARY, "b"))
        m.addConstr(v.x <= 50)
    v.solver = solver
    if case.prepare:
        case.prepare(m, v)
    return m, v


def default_objective(v):
    return v.x + 2 * v.y if v.kind == "CpModel" else v.x + 10 * v.b


# ---- the cases -----------------------------------------------------------------------------------

def handle(m, v):
    """A constraint handle of the model, and z, a binary of another live model of its back end."""
    v.other = cp_model(v.solver)
    v.z = v.other.addVar(0, 1, Vtype.BINARY, "z")
    v.handle = m.addCpGenConstrAllDifferent([v.x, v.y])


def cleared(m, v):
    m.clear()
    v.old_x = v.x
    v.x = m.addVar(-5, 5, Vtype.CONTINUOUS, "x")
    v.b = m.addVar(0, 1, Vtype.CONTINUOUS if v.solver == "CLP" else Vtype.BINARY, "b")
    m.addConstr(v.x <= 50)


def big_z(m, v):
    v.z = m.addVar(0, 2**62, Vtype.INTEGER if v.kind == "CpModel" else Vtype.CONTINUOUS, "z")
    m.addConstr(v.z <= 100)


def two_rows(v):
    # at least one of x <= lb + 3, x <= lb + 2 (lb the lower bound of x)
    lb = 0 if v.kind == "CpModel" else -5
    return [v.x <= lb + 3, v.x <= lb + 2]


LE, GE = CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL

CASES = {
    # the own arguments of addConstrOr are read before its switches and rows are added
    "addConstrOr ok_num nan": Case(ALL_MIP, lambda m, v: m.addConstrOr([v.x <= 3, v.x <= 2], ok_num=math.nan),
                                   ValueError, r"^addConstrOr: .*ok_num"),
    "addConstrOr ok_num 'a'": Case(ALL_MIP, lambda m, v: m.addConstrOr([v.x <= 3, v.x <= 2], ok_num="a"),
                                   TypeError, r"^addConstrOr: .*ok_num"),
    "addConstrOr M inf": Case(ALL_MIP, lambda m, v: m.addConstrOr([v.x <= 3, v.x <= 2], M=math.inf),
                              ValueError, r"^addConstrOr: .*\bM\b"),
    # an operand that is no binary ("GUROBI" checks them at optimize, as documented)
    "addGenConstrAnd of a non-binary": Case(tuple(s for s in ALL_MIP if s != "GUROBI"),
                                            lambda m, v: m.addGenConstrAnd(v.b, [v.x]),
                                            RuntimeError, r"^x is not a binary variable\.$"),
    # a presence that is no binary (CPLEX_CP refuses optional intervals, as documented)
    "newIntervalVar is_present=x": Case(CP, lambda m, v: m.newIntervalVar(v.x, 2, v.y, is_present=v.x),
                                        {"CPLEX_CP": AssertionError, None: (RuntimeError, TypeError)}),
    # a string among the values or sides
    "addCpElement value 'a'": Case(CP, lambda m, v: m.addCpElement(v.x, [1, "a"], v.y), TypeError, r"^addCpElement: "),
    "addRange min 'a'": Case(ALL, lambda m, v: m.addRange(v.x + v.b, "a", 5), TypeError, r"^addRange: .*min_value"),
    # a side is a number or an expression: None is no open side
    "addRange min None": Case(ALL, lambda m, v: m.addRange(v.x + v.b, None, 5), TypeError, r"^addRange: .*min_value"),
    "addRange max 'a'": Case(ALL, lambda m, v: m.addRange(v.x + v.b, 0, "a"), TypeError, r"^addRange: .*max_value"),
    # an object that is no number and no expression, beside a side that is an expression: neither row is added
    "addRange max object()": Case(ALL, lambda m, v: m.addRange(v.x, 6 * v.b, object()), TypeError,
                                  r"^addRange: .*max_value"),
    "addRange of 'x'": Case(ALL, lambda m, v: m.addRange("x", 0, 5), TypeError, r"^addRange: .*expression"),
    # every item is read before the first is added
    "addConstrs with 'q'": Case(ALL, lambda m, v: m.addConstrs([v.x <= 3, "q"]), TypeError, r"^addConstrs: "),
    "addConstrs with an array of a row": Case(ALL, lambda m, v: m.addConstrs([v.x <= 3, np.array([v.x + v.b <= 2])]),
                                              TypeError, r"^addConstrs: "),
    # a name UTF-8 cannot hold is refused before the row is added (docplex.cp keeps names in Python)
    **{f"{call} name '\\ud800'": Case(tuple(s for s in ALL if s != "CPLEX_CP"), add, ValueError, r"^addConstrs?: ")
       for call, add in (("addConstr", lambda m, v: m.addConstr(v.x <= 3, name="\ud800")),
                         ("addConstrs", lambda m, v: m.addConstrs([v.x <= 3, v.x <= 2], name="\ud800")))},
    # after clear(), a variable of the cleared model is refused at setObjective
    # (gurobipy refuses it itself)
    "setObjective of a cleared variable": Case(MODEL, lambda m, v: m.setObjective(v.old_x),
                                               {"GUROBI": "GurobiError", None: RuntimeError}, prepare=cleared),
    # the index of setObjectiveN: a whole number from 0 within a C int
    "setObjectiveN index -1": Case(ALL, lambda m, v: m.setObjectiveN(v.x, -1), ValueError, r"^setObjectiveN: .*index"),
    "setObjectiveN index 2**40": Case(ALL, lambda m, v: m.setObjectiveN(v.x, 2**40), ValueError,
                                      r"^setObjectiveN: .*index"),
    "setObjectiveN index 'a'": Case(ALL, lambda m, v: m.setObjectiveN(v.x, "a"), TypeError, r"^setObjectiveN: .*index"),
    "setObjectiveN index 1.5": Case(ALL, lambda m, v: m.setObjectiveN(v.x, 1.5), ValueError, r"^setObjectiveN: .*index"),
    # checked at the call, not at optimize
    "OnlyEnforceIf of another model's binary": Case(CP, lambda m, v: v.handle.OnlyEnforceIf(v.z), ValueError,
                                                    prepare=handle),
    "setHint 2**53 + 1": Case(CP, lambda m, v: m.setHint([(v.x, 2**53 + 1)]), ValueError, right=30),
    "setObjective np.array(3) * x": Case(ALL, lambda m, v: m.setObjective(np.array(3) * v.x), TypeError,
                                         right={"Model": 15, "CpModel": 30}, sets_objective=True),
    "setObjective 'x'": Case(ALL, lambda m, v: m.setObjective("x"), TypeError, r"^setObjective: "),
    "interval start 2.5": Case(CP, lambda m, v: m.newIntervalVar(2.5, 3, v.x), (ValueError, TypeError),
                               right=25),  # the start truncated: x = 5
    **{f"interval start {s}": Case(CP, lambda m, v, s=s: m.newIntervalVar(s, 3, v.x), ValueError)
       for s in (math.inf, -math.inf, math.nan)},
    # numbers that fit 64 bits but not CP-SAT
    "addVar ub 2**62": Case(ALL, lambda m, v: big_z(m, v), right=100, objective=lambda v: v.z),
    "setObjective 2**70 * x": Case(ALL, lambda m, v: m.setObjective(2**70 * v.x), ValueError, r"^setObjective: ",
                                   right={"Model": 5 * 2**70, "CpModel": 10 * 2**70}, sets_objective=True),
    "setObjectiveN 2**70 * x": Case(ALL, lambda m, v: m.setObjectiveN(2**70 * v.x, 0), ValueError, r"^setObjectiveN: ",
                                    right={"Model": 5 * 2**70, "CpModel": 10 * 2**70}, sets_objective=True),
    # below what the solver reads as infinite (1e20 on HiGHS too), an objective's coefficient is the caller's
    "setObjective 10**16 * x": Case(MODEL, lambda m, v: m.setObjective(10**16 * v.x), right=5 * 10**16,
                                    sets_objective=True),
    # a weight the package would cut to its infinity
    # (GUROBI keeps the weight apart from ObjVal; "CP" refuses it at optimize)
    "setObjectiveN weight 2 * 10**20": Case(tuple(s for s in ALL if s not in ("GUROBI", "CP")),
                                            lambda m, v: m.setObjectiveN(v.x, 0, weight=2 * 10**20), ValueError,
                                            r"^setObjectiveN: ", right={"Model": 10**21, "CpModel": 2 * 10**21},
                                            sets_objective=True),
    "interval size -3": Case(CP, lambda m, v: m.newIntervalVar(v.x, -3, v.y), ValueError, r"^newIntervalVar: "),
    "addCpElement value 2**63": Case(CP, lambda m, v: m.addCpElement(v.x, [1, 2**63], v.y), ValueError,
                                     r"^addCpElement: "),
    "addCpElement value Fraction(2**70 + 1)": Case(CP, lambda m, v: m.addCpElement(v.x, [1, Fraction(2**70 + 1)], v.y),
                                                   ValueError, r"^addCpElement: "),
    # an M beyond the package's infinity
    "addConstrOr M 10**30": Case(ALL_MIP, lambda m, v: m.addConstrOr(two_rows(v), 1, GE, 10**30), ValueError,
                                 r"^addConstrOr: ", right={"Model": -2, "CpModel": 3}, objective=lambda v: v.x),
    # quor's own messages, naming the call and the argument
    "addGenConstrIndicator rhs only __float__": Case(ALL_MIP, lambda m, v: m.addGenConstrIndicator(
        v.b, 1, v.x, LE, OnlyFloat()), TypeError, r"^addGenConstrIndicator: .*(rhs|right-hand side)"),
    "addGenConstrIndicator rhs pd.NA": Case(ALL_MIP, lambda m, v: m.addGenConstrIndicator(
        v.b, 1, v.x, LE, pandas_na()), TypeError, r"^addGenConstrIndicator: .*(rhs|right-hand side)"),
    **{f"addGenConstrIndicator rhs {name}": Case(ALL_MIP, lambda m, v, rhs=rhs: m.addGenConstrIndicator(
        v.b, 1, v.x, LE, rhs()), TypeError, r"^addGenConstrIndicator: .*(rhs|right-hand side)")
       for name, rhs in {"'3'": lambda: "3", "None": lambda: None, "an array": lambda: np.array([3, 4])}.items()},
    # at least one of no rows: none holds
    "addConstrOr of no rows": Case(ALL_MIP, lambda m, v: m.addConstrOr([], 1, GE), ValueError, r"^addConstrOr: ",
                                   right=OptimizationStatus.INFEASIBLE),
    # a finite constant is no infinity
    "setObjective constant 2 * 10**20": Case(ALL, lambda m, v: m.setObjective(default_objective(v) + 2 * 10**20),
                                             ValueError, r"^setObjective: (?!.*infinite)",
                                             right={"Model": 2 * 10**20 + 15, "CpModel": 2 * 10**20 + 30},
                                             sets_objective=True),
    **{f"addVar scale_factor {f!r}": Case(CP, lambda m, v, f=f: m.addVar(0, 2.5, Vtype.CONTINUOUS, "z", scale_factor=f),
                                          error, r"^addVar: .*scale", scaled=True)
       for f, error in ((math.inf, ValueError), ("10", TypeError))},
    # a false scale factor is none: the variable is made unscaled
    "addVar scale_factor 0": Case(CP, lambda m, v: m.addVar(0, 2.5, Vtype.CONTINUOUS, "z", scale_factor=0), right=30,
                                  scaled=True),
    # name=None: no name, as a twin that gave "", or refused before anything is added
    **{f"{call} name=None": Case(on, lambda m, v, c=c: c(m, v, None), TypeError, rf"^{call}: .*name", right="twin",
                                 plain=lambda m, v, c=c: c(m, v, ""))
       for call, on, c in (
           ("addConstr", ALL, lambda m, v, n: m.addConstr(v.x <= 3, name=n)),
           ("addConstrs", ALL, lambda m, v, n: m.addConstrs([v.x <= 3, v.x <= 4], name=n)),
           ("addRange", ALL, lambda m, v, n: m.addRange(v.x + v.b, 0, 4, name=n)),
           ("addGenConstrIndicator", ALL_MIP, lambda m, v, n: m.addGenConstrIndicator(v.b, 1, v.x, LE, 3, name=n)),
           ("addIndicator", ALL_MIP, lambda m, v, n: m.addIndicator(v.b, 1, v.x <= 3, name=n)),
           ("addConstrOr", ALL_MIP, lambda m, v, n: m.addConstrOr([v.x <= 3, v.x <= 2], 1, GE, name=n)),
       )},
}

# types of addSOS that are no SOSType
for label, kind in {"3": 3, "0": 0, "-1": -1, "None": None, "'1'": "1", "2**64 + 1": 2**64 + 1}.items():
    CASES[f"addSOS type {label}"] = Case(ALL_MIP, lambda m, v, k=kind: m.addSOS(k, [v.x, v.b], [1, 2]), ValueError,
                                         r"^addSOS: type must be SOSType\.SOS1 or SOSType\.SOS2\b")


def params():
    for name, case in CASES.items():
        solvers, fault = KNOWN_FAULTS.get(name, ((), ""))
        for solver in case.on:
            marks = [pytest.mark.xfail(strict=True, reason=fault)] if solver in solvers else []
            yield pytest.param(name, solver, id=f"{name}-{solver}", marks=marks)


def test_known_faults_name_cases_and_their_back_ends():
    for name, (solvers, fault) in KNOWN_FAULTS.items():
        assert name in CASES and solvers <= set(CASES[name].on) and fault, name


def allowed(case, solver):
    """The names of the exception types the case's refusal may have on `solver`."""
    error = case.error.get(solver, case.error.get(None)) if isinstance(case.error, dict) else case.error
    return {e if isinstance(e, str) else e.__name__ for e in (error if isinstance(error, tuple) else (error,))}


def right_of(case, v):
    return case.right[v.kind] if isinstance(case.right, dict) else case.right


@pytest.mark.parametrize("name, solver", list(params()))
def test_a_refused_call_leaves_the_model_as_it_was(name, solver, tmp_path):
    case = CASES[name]
    m, v = build(solver, case)
    objective = case.objective or default_objective
    suffix = ".txt" if solver == "CP" else ".lp"
    mine, theirs = tmp_path / f"m{suffix}", tmp_path / f"twin{suffix}"
    try:
        case.call(m, v)
    except Exception as refused:  # noqa: BLE001 - every exception is judged below
        assert type(refused).__name__ in allowed(case, solver), f"{type(refused).__name__}: {refused}"
        if case.match:
            assert re.search(case.match, str(refused)), f"{type(refused).__name__}: {refused}"
        twin, tv = build(solver, case)
        assert state(m, objective(v), mine) == state(twin, objective(tv), theirs)
        return
    if case.right is None:
        pytest.fail("the call was taken")
    if case.right == "twin":
        twin, tv = build(solver, case)
        case.plain(twin, tv)
        assert state(m, objective(v), mine) == state(twin, objective(tv), theirs)
        return
    if not case.sets_objective:
        m.setObjective(objective(v))
    status = m.optimize(ObjType.MAXIMIZE)
    right = right_of(case, v)
    if isinstance(right, OptimizationStatus):
        assert status is right
    else:
        assert (status, m.ObjVal if quor.success(status) else None) == (OptimizationStatus.OPTIMAL,
                                                                        pytest.approx(right, rel=1e-9))
