"""Refused calls on every back end of Model and CpModel: each call raises quor's error before it
adds anything, so the model stays as a twin that never saw the call (counts, written file,
optimum). Where a call may also be taken, it must then give the right answer."""
import math
import numbers
import re
from dataclasses import dataclass
from fractions import Fraction
from types import SimpleNamespace
from typing import Any, Callable

import numpy as np
import pytest

import quor
from model_state import cp_model, state
from quor import CmpType, CpDomain, Model, ObjType, OptimizationStatus, SOSType, Vtype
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
                                        {"CPLEX_CP": (AssertionError, RuntimeError), None: (RuntimeError, TypeError)}),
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
    "setObjective of a cleared variable": Case(MODEL, lambda m, v: m.setObjective(v.old_x), RuntimeError,
                                               prepare=cleared),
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
                                             ValueError, r"^setObjective: (?!.* is infinite)",
                                             right={"Model": 2 * 10**20 + 15, "CpModel": 2 * 10**20 + 30},
                                             sets_objective=True),
    **{f"addVar scale_factor {f!r}": Case(CP, lambda m, v, f=f: m.addVar(0, 2.5, Vtype.CONTINUOUS, "z", scale_factor=f),
                                          error, r"^addVar: .*scale", scaled=True)
       for f, error in ((math.inf, ValueError), ("10", TypeError))},
    # a bool is a row of a CP model; Model's formulations take rows alone
    # (and of gurobipy's indicator)
    **{f"{call} row {label}": Case(on, lambda m, v, c=c, o=o: c(m, v, o), TypeError,
                                   rf"^{call}: .*must be a constraint, got")
       for label, o in {"True": True, "False": False, "np.bool_": np.bool_(True)}.items()
       for call, on, c in (("addIndicator", tuple(s for s in MIP if s != "GUROBI"),
                            lambda m, v, o: m.addIndicator(v.b, 1, o)),
                           ("addConstrOr", MIP, lambda m, v, o: m.addConstrOr([o, v.x <= 3], 1, GE)))},
    **{f"addIndicator row {label} taken": Case(("GUROBI", *CP), lambda m, v, o=o: m.addIndicator(v.b, 1, o),
                                               right={"Model": 15, "CpModel": 30})
       for label, o in {"True": True, "np.bool_": np.bool_(True)}.items()},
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


# ---- the matrix: every adding operation against hostile values of each of its arguments -----------
#
# Each operation comes with a plain call that the model takes and the kind of each argument. Every
# argument in turn gets each hostile value of its kind, on every back end of the operation. The
# value is refused with quor's TypeError or ValueError whose message starts with the operation's
# name (or with an error the operation itself gives, listed with it), the model staying as a twin
# that never saw the call; or, where the kind says so (Same), it is taken as another value, and the
# model is as a twin that made the call with that value. The hostile objects below the values follow
# the same rule.

MODEL_ALL = ("CBC", "SCIP", "HIGHS", "CLP", "GLOP", "PDLP", "GUROBI", "SCIP_ORI", "CPLEX")
EVERY = MODEL_ALL + CP
REFUSED = None


@dataclass(frozen=True)
class Same:
    value: Callable  # (v, plain) -> the value the hostile one stands for


def value(make):
    """A hostile value made of the fixture alone."""
    return lambda v, plain: make(v)


def last(make):
    """The plain list with its last item made bad."""
    return lambda v, plain: [*plain[:-1], make(v, plain[-1])]


JUNK = {"None": None, "'q'": "q", "b'q'": b"q", "3j": 3j, "nan": math.nan}
NOT_A_VAR = {**{k: (value(lambda v, o=o: o), REFUSED) for k, o in JUNK.items()},
             "[x]": (value(lambda v: [v.x]), REFUSED), "w of another model": (value(lambda v: v.w), REFUSED)}
NOT_A_BINARY = {**NOT_A_VAR, "n integer in [0, 5]": (value(lambda v: v.n), REFUSED)}
NOT_A_NUMBER = {**{k: (value(lambda v, o=o: o), REFUSED) for k, o in JUNK.items()},
                "[3]": (value(lambda v: [3]), REFUSED)}
NOT_FINITE = {**NOT_A_NUMBER, **{k: (value(lambda v, o=o: o), REFUSED)
                                 for k, o in {"inf": math.inf, "-inf": -math.inf, "10**400": 10**400}.items()}}
NOT_WHOLE = {**NOT_FINITE, "1.5": (value(lambda v: 1.5), REFUSED)}


def items_of(bad):
    """A list whose last item is bad, and one item, or a string, where the list is."""
    cases = {"'q' alone": (value(lambda v: "q"), REFUSED),
             "one item alone": (lambda v, plain: plain[0], REFUSED)}
    for label, (make, _) in bad.items():
        if not label.startswith("["):
            cases[f"[…, {label}]"] = (last(lambda v, item, make=make: make(v, item)), REFUSED)
    return cases


def one_more(item):
    return {"one item too many": (lambda v, plain: [*plain, item(v, plain)], REFUSED)}


def other_row(v):
    # CP's variables refuse another model's at the operator: there the row holds the other model's alone; y, not
    # x, elsewhere: docplex adds two variables of one index (x's and w's) through their ==, which raises for two models
    return v.w <= 3 if v.solver == "CP" else v.y + v.w <= 3


HOSTILE = {
    "var": NOT_A_VAR,
    "bin": NOT_A_BINARY,
    # an implication of CP Optimizer's is a <= b over any variables
    "implied": {**NOT_A_BINARY, "n integer in [0, 5]": (value(lambda v: v.n),
                                                      lambda v: Same(value(lambda v: v.n)) if v.solver == "CPLEX_CP"
                                                      else REFUSED)},
    "expr": NOT_A_VAR,
    # an interval of CpModel may have no end (its size is then whole)
    "end": {**NOT_A_VAR, "None": (value(lambda v: None), lambda v: REFUSED if v.kind == "Model" else Same(value(lambda v: None)))},
    "objective": {**NOT_A_VAR, "x <= 3": (value(lambda v: v.x <= 3), REFUSED),
                  "range(3)": (value(lambda v: range(3)), REFUSED), "iter([x])": (value(lambda v: iter([v.x])), REFUSED)},
    "rhs": NOT_A_NUMBER,
    "num": NOT_FINITE,
    "int": NOT_WHOLE,
    "divisor": {**NOT_WHOLE, "0": (value(lambda v: 0), REFUSED)},
    "bound": {k: c for k, c in NOT_A_NUMBER.items() if k != "None"},
    "binval": {**NOT_A_NUMBER, "2": (value(lambda v: 2), REFUSED)},
    "sense": {k: (value(lambda v, o=o: o), REFUSED) for k, o in
              {"'>='": ">=", "7": 7, "None": None, "2 (a raw value)": 2, "'foo'": "foo"}.items()},
    "senses": {**{k: (value(lambda v, o=o: o), REFUSED) for k, o in {"'>='": ">=", "7": 7, "None": None}.items()},
               "a tuple of senses": (value(lambda v: (CmpType.EQUAL, CmpType.EQUAL)), REFUSED),
               "[EQUAL, '>=']": (value(lambda v: [CmpType.EQUAL, ">="]), REFUSED),
               "one sense short": (value(lambda v: [CmpType.EQUAL]), REFUSED)},
    "or_sense": {k: (value(lambda v, o=o: o), REFUSED) for k, o in {"'>='": ">=", "7": 7, "None": None}.items()},
    "M": {k: (value(lambda v, o=o: o), REFUSED) for k, o in
          {"0": 0, "-100": -100, "nan": math.nan, "inf": math.inf, "10**400": 10**400, "'1'": "1", "3j": 3j,
           "[100]": [100]}.items()},
    "ok_num": NOT_FINITE,
    "name": {"None": (value(lambda v: None), Same(value(lambda v: ""))),
             **{k: (value(lambda v, o=o: o), REFUSED) for k, o in
                {"'\\ud800'": "\ud800", "['n']": ["n"], "b'n'": b"n", "5": 5}.items()}},
    # addVars names its variables "None_<key>" with a name of None
    "basename": {"None": (value(lambda v: None), Same(value(lambda v: None))),
                 **{k: (value(lambda v, o=o: o), REFUSED) for k, o in
                    {"'\\ud800'": "\ud800", "['n']": ["n"], "b'n'": b"n", "5": 5}.items()}},
    "index": {**NOT_WHOLE, "-1": (value(lambda v: -1), REFUSED), "2**40": (value(lambda v: 2**40), REFUSED)},
    # a priority of None is no priority (test_model_refusals' TAKEN_OBJECTIVES)
    "priority": {**NOT_WHOLE, "None": (value(lambda v: None), Same(value(lambda v: 0))),
                 "2**40": (value(lambda v: 2**40), REFUSED)},
    "indices": {k: (value(lambda v, o=o: o), REFUSED) for k, o in
                {"None": None, "3j": 3j, "nan": math.nan, "1.5": 1.5, "b'q'": b"q"}.items()},
    "vtype": {k: (value(lambda v, o=o: o), REFUSED) for k, o in {"'C'": "C", "None": None, "7": 7}.items()},
    "sos_type": {k: (value(lambda v, o=o: o), REFUSED) for k, o in {"3": 3, "None": None, "'1'": "1",
                                                                   "nan": math.nan}.items()},
    "scale": {k: (value(lambda v, o=o: o), REFUSED) for k, o in
              {"inf": math.inf, "nan": math.nan, "'10'": "10", "3j": 3j, "-1": -1}.items()},
    "vars": items_of(NOT_A_VAR),
    "vars=": {**items_of(NOT_A_VAR), **one_more(lambda v, plain: v.x)},
    "bins": items_of(NOT_A_BINARY),
    "bins=": {**items_of(NOT_A_BINARY), **one_more(lambda v, plain: v.d)},
    "items": items_of(NOT_A_VAR),
    "nums": items_of(NOT_A_NUMBER),
    "nums=": {**items_of(NOT_A_NUMBER), **one_more(lambda v, plain: 1)},
    "ints": items_of(NOT_WHOLE),
    "rows": {**items_of({**NOT_A_NUMBER, "a row of another model": (value(other_row), REFUSED)})},
    "row": {**NOT_A_VAR, "[x <= 3]": (value(lambda v: [v.x <= 3]), REFUSED),
            "a row of another model": (value(other_row), REFUSED)},
    "pair": {"one var": (value(lambda v: v.x), REFUSED), "(b,)": (value(lambda v: (v.b,)), REFUSED),
             "(b, x, y)": (value(lambda v: (v.b, v.x, v.y)), REFUSED), "'q'": (value(lambda v: "q"), REFUSED),
             "(b, 'q')": (value(lambda v: (v.b, "q")), REFUSED),
             "(b, w of another model)": (value(lambda v: (v.b, v.w)), REFUSED)},
    "hints": {"'q' alone": (value(lambda v: "q"), REFUSED), "x alone": (value(lambda v: v.x), REFUSED),
              **{k: (last(lambda v, item, o=o: o(v)), REFUSED) for k, o in {
                  "[…, (x, 1, 2)]": lambda v: (v.x, 1, 2), "[…, ('y', 1)]": lambda v: ("y", 1),
                  "[…, (x, None)]": lambda v: (v.x, None), "[…, (x, nan)]": lambda v: (v.x, math.nan),
                  "[…, (x, 3j)]": lambda v: (v.x, 3j), "[…, (x, '1')]": lambda v: (v.x, "1"),
                  "[…, (w of another model, 1)]": lambda v: (v.w, 1)}.items()}},
    "intervals": items_of({"'q'": (value(lambda v: "q"), REFUSED), "None": (value(lambda v: None), REFUSED),
                           "x": (value(lambda v: v.x), REFUSED),
                           "an interval of another model": (value(lambda v: v.other_interval), REFUSED)}),
    "arcs": items_of({"(0, 1)": (value(lambda v: (0, 1)), REFUSED), "(0, 'q', c)": (value(lambda v: (0, "q", v.c)), REFUSED),
                      "(0, 1, 'q')": (value(lambda v: (0, 1, "q")), REFUSED),
                      "(nan, 1, c)": (value(lambda v: (math.nan, 1, v.c)), REFUSED),
                      "(0, 1, n)": (value(lambda v: (0, 1, v.n)), REFUSED),
                      "(0, 1, w of another model)": (value(lambda v: (0, 1, v.w)), REFUSED)}),
    "tuples": items_of({"(3, 'a')": (value(lambda v: (3, "a")), REFUSED), "(3, None)": (value(lambda v: (3, None)), REFUSED),
                        "(3, nan)": (value(lambda v: (3, math.nan)), REFUSED), "(3,)": (value(lambda v: (3,)), REFUSED),
                        "(3, 2.5)": (value(lambda v: (3, 2.5)), REFUSED), "(3, 3j)": (value(lambda v: (3, 3j)), REFUSED)}),
    "triples": items_of({"(0, 1)": (value(lambda v: (0, 1)), REFUSED), "(0, 'a', 1)": (value(lambda v: (0, "a", 1)), REFUSED),
                         "(0, nan, 1)": (value(lambda v: (0, math.nan, 1)), REFUSED)}),
    "domain": {k: (value(lambda v, o=o: o), REFUSED) for k, o in
               {"None": None, "'q'": "q", "[1, 3]": [1, 3], "3j": 3j, "nan": math.nan}.items()},
    "activity": items_of(NOT_A_BINARY),
}

# ---- hostile objects: caller code that runs while an argument is read ------------------------------
#
# Beside the values above: numbers whose conversion raises, answers NaN, clears the model or calls
# the operation again; lists whose iteration yields other items than they hold; keys whose hash
# raises; and bools and integers 0 and 1 of Python and numpy where a literal is read. Each is a
# Hostile: `make(at)` builds it for the call at `at`. Refused, the model is as a twin that never saw
# the call; where it may be taken (Same), as a twin that made the call with the value it stands for.
# Where its conversion ran, the twin does what it did besides the call (`effect`: a clear(), a call
# of its own, refused or not) and nothing of the call. A refusal may also be the caller code's own
# exception, passed on as it is.


@dataclass
class At:
    """The call under test: its model and fixture, the plain argument at the position, and the operation."""
    m: Any
    v: Any
    plain: Any
    call: Callable      # (args) -> the operation called on m with these arguments
    args: Callable      # () -> the plain arguments
    refused: Callable   # () -> arguments the operation refuses when called with them at top level
    raised: list        # the exceptions the caller code raised
    effects: list       # what the caller code did to the model (a refusal before the conversion does nothing)


@dataclass(frozen=True)
class Hostile:
    make: Callable                   # (at) -> the argument at the position
    expect: Any = REFUSED            # REFUSED, Same, or (v) -> one of them
    refusable: bool = False          # with Same: a refusal is right too
    like: bool = False               # with Same: refused only where the value it stands for is refused too
    effect: Callable | None = None   # (at), on the twin, where reading the value did something to the model
    twin: str = ""                   # the twin's cache key: one per effect
    clears: bool = False             # the effect clears the model: no objective over the fixture then


def hostile_of(entry):
    if isinstance(entry, Hostile):
        return entry
    make, expect = entry
    return Hostile(lambda at, make=make: make(at.v, at.plain), expect)


class Index:
    """An integer with only __index__, which does nothing else."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class IndexRaises:
    """An integer whose __index__ raises."""

    def __init__(self, at, error):
        self.at, self.error = at, error

    def __index__(self):
        self.at.raised.append(self.error("no integer here"))
        raise self.at.raised[-1]

    def __repr__(self):
        return f"IndexRaises({self.error.__name__})"


class FloatRaises:
    """Only __float__, which raises."""

    def __init__(self, at):
        self.at = at

    def __float__(self):
        self.at.raised.append(ZeroDivisionError("no float here"))
        raise self.at.raised[-1]

    def __repr__(self):
        return "FloatRaises()"


class RealFloat:
    """A real number (numbers.Real) whose __float__ answers what `get` gives (or raises)."""

    def __init__(self, at, get, text):
        self.at, self.get, self.text = at, get, text

    def __float__(self):
        try:
            return self.get()
        except Exception as e:
            self.at.raised.append(e)
            raise

    def __repr__(self):
        return f"RealFloat({self.text})"


numbers.Real.register(RealFloat)


def _no_float():
    raise ValueError("no float here")


class Clears:
    """An integer whose every __index__ clears the model."""

    def __init__(self, at, value):
        self.at, self.value = at, value

    def __index__(self):
        self.at.m.clear()
        self.at.effects.append("cleared")
        return self.value

    def __repr__(self):
        return f"Clears({self.value})"


class CallsAgain:
    """An integer whose __index__ calls the operation on the model with `args()` (once, or at each
    conversion), the caller taking a refusal of that call."""

    def __init__(self, at, args, value, once):
        self.at, self.args, self.value, self.once, self.calls = at, args, value, once, 0

    def __index__(self):
        if not (self.once and self.calls):
            self.calls += 1
            self.at.effects.append("called")
            again(self.at, self.args)
        return self.value

    def __repr__(self):
        return f"CallsAgain({self.value})"


def again(at, args):
    try:
        at.call(args())
    except Exception:  # noqa: BLE001 - a call of its own, refused or not
        pass


class Unhashable:
    """A key whose __hash__ raises."""

    def __init__(self, at):
        self.at = at

    def __hash__(self):
        self.at.raised.append(TypeError("no hash here"))
        raise self.at.raised[-1]

    def __repr__(self):
        return "Unhashable()"


class Yields(list):
    """A list holding its items whose iteration yields others."""

    def __init__(self, held, yielded):
        super().__init__(held)
        self.yielded = list(yielded)

    def __iter__(self):
        return iter(self.yielded)


class YieldsTuple(tuple):
    """A tuple holding its items whose iteration yields others."""

    def __new__(cls, held, yielded):
        made = super().__new__(cls, held)
        made.yielded = tuple(yielded)
        return made

    def __iter__(self):
        return iter(self.yielded)


def yields(held, yielded):
    return YieldsTuple(held, yielded) if isinstance(held, tuple) else Yields(held, yielded)


@dataclass(frozen=True)
class Spot:
    """Where in the argument the hostile object goes: the whole argument, or a number or literal in its last item."""
    get: Callable   # (plain) -> the plain value there
    put: Callable   # (plain, value) -> the argument with `value` there
    label: str      # the case's label, "{}" the object's


WHOLE = Spot(lambda p: p, lambda p, o: o, "{}")


def _index(item, index):
    return index if index is not None else max(k for k, o in enumerate(item) if type(o) in (int, float))


def in_last(label="[…, {}]", index=None):
    """The last item of a list; where it is a tuple, its item `index` (its last number by default)."""
    def get(p):
        return p[-1][_index(p[-1], index)] if isinstance(p[-1], tuple) else p[-1]

    def put(p, o):
        item = p[-1]
        if isinstance(item, tuple):
            k = _index(item, index)
            item = (*item[:k], o, *item[k + 1:])
        else:
            item = o
        return [*p[:-1], item]

    return Spot(get, put, label)


def stand_in(kind, plain):
    """The number a hostile number stands for: the plain one where it is whole, else one the operation takes."""
    if isinstance(plain, (bool, np.bool_)):
        return int(plain)
    if isinstance(plain, int):
        return plain
    if isinstance(plain, float) and plain.is_integer():
        return int(plain)
    return 100 if kind == "M" else 1


def standing(spot, value):
    """Same: the plain argument with `value(plain at the spot)` at the spot."""
    return Same(lambda v, plain: spot.put(plain, value(spot.get(plain))))


def number_hostiles(kind, spot, literal=False):
    """Numbers whose conversion raises, answers NaN, clears the model or calls the operation again; beside them an
    integer with only __index__ that does nothing else, which tells what the side effects add. Where a literal is
    read they stand for True."""
    def at_spot(make):
        return lambda at: spot.put(at.plain, make(at, stand_in(kind, spot.get(at.plain))))

    same = standing(spot, lambda p: True if literal else stand_in(kind, p))
    cases = {
        "__index__ only": Hostile(at_spot(lambda at, n: Index(n)), same, refusable=True),
        "__index__ raises ZeroDivisionError": Hostile(at_spot(lambda at, n: IndexRaises(at, ZeroDivisionError))),
        "__index__ raises ValueError": Hostile(at_spot(lambda at, n: IndexRaises(at, ValueError))),
        "only __float__, raising": Hostile(at_spot(lambda at, n: FloatRaises(at))),
        "a Real whose __float__ raises": Hostile(at_spot(lambda at, n: RealFloat(at, _no_float, "raises"))),
        "a Real whose __float__ is nan": Hostile(at_spot(lambda at, n: RealFloat(at, lambda: math.nan, "nan"))),
        "__index__ clears the model": Hostile(at_spot(lambda at, n: Clears(at, n)), same, refusable=True,
                                              effect=lambda at: at.m.clear(), twin="cleared", clears=True),
        # the call again with the plain arguments, at the first conversion
        "__index__ makes the call again": Hostile(at_spot(lambda at, n: CallsAgain(at, at.args, n, once=True)), same,
                                                  refusable=True, effect=lambda at: again(at, at.args), twin="again"),
        # a call refused at top level, at each conversion: it stays refused, however deep it is made
        "__index__ makes a refused call": Hostile(at_spot(lambda at, n: CallsAgain(at, at.refused, n, once=False)),
                                                 same, refusable=True, effect=lambda at: again(at, at.refused),
                                                 twin="refused again"),
    }
    return {spot.label.format(k): h for k, h in cases.items()}


# Where a literal is read: the constant each value stands for, and whether it is refused only where that is
# (numpy's bool is a bool, numpy's integer an int); Python's bools and integers 0 and 1 are taken as the constant
# they are or refused cleanly.
LITERALS = {"True": (True, True, False), "False": (False, False, False),
            "np.True_": (np.True_, True, True), "np.False_": (np.False_, False, True),
            "1": (1, True, False), "0": (0, False, False),
            "np.int64(1)": (np.int64(1), 1, True), "np.int64(0)": (np.int64(0), 0, True)}


def literal_hostiles(spot):
    return {spot.label.format(k): Hostile(lambda at, o=o: spot.put(at.plain, o), standing(spot, lambda p, s=s: s),
                                          refusable=not like, like=like)
            for k, (o, s, like) in LITERALS.items()}


def list_hostiles(kind):
    """A list (or tuple) holding the plain items whose iteration yields a bad last item, and the reverse."""
    bad = [k for k, (_, expect) in PLAIN_HOSTILE[kind].items()
           if expect is REFUSED and (k.startswith("[…, ") or k.startswith("(b, "))]
    worst = next((k for word in ("n integer", "another model", "nan") for k in bad if word in k), bad[0])
    text = next((k for k in bad if re.search(r"'[a-z]'", k)), None)
    same = Same(lambda v, plain: plain)
    cases = {}
    for label in dict.fromkeys((worst, text) if text else (worst,)):
        make = PLAIN_HOSTILE[kind][label][0]
        cases[f"holding the plain items, yielding {label}"] = Hostile(
            lambda at, make=make: yields(at.plain, make(at.v, at.plain)), same, refusable=True)
    make = PLAIN_HOSTILE[kind][worst][0]
    cases[f"holding {worst}, yielding the plain items"] = Hostile(
        lambda at: yields(make(at.v, at.plain), at.plain), same, refusable=True)
    return cases


def refused_args(entry, v):
    """The plain arguments with the first whose kind has a refused value given one (the worst such value)."""
    for position, spec in enumerate(entry.kinds):
        bad = [k for k, (_, expect) in PLAIN_HOSTILE[spec.split(":")[1]].items() if expect is REFUSED]
        if bad:
            label = next((k for word in ("n integer", "another model", "nan") for k in bad if word in k), bad[0])
            args = entry.args(v)
            args[position] = PLAIN_HOSTILE[spec.split(":")[1]][label][0](v, args[position])
            return args
    raise AssertionError("no refused value")


PLAIN_HOSTILE = {kind: dict(cases) for kind, cases in HOSTILE.items()}

NUMBER_SPOTS = {
    **{kind: WHOLE for kind in ("rhs", "num", "int", "divisor", "binval", "M", "ok_num", "index", "priority", "bound",
                                "scale", "indices")},
    **{kind: in_last() for kind in ("items", "nums", "nums=", "ints")},
    "tuples": in_last("[…, (3, {})]"), "triples": in_last("[…, (1, 1, {})]"), "hints": in_last("[…, (b, {})]"),
    "arcs": in_last("[…, (1, {}, c)]", 1),
}
LITERAL_SPOTS = {"bin": WHOLE, "implied": WHOLE, **{kind: in_last() for kind in ("bins", "bins=", "activity")},
                 "arcs": in_last("[…, (1, 0, {})]", 2)}
LIST_KINDS = ("vars", "vars=", "bins", "bins=", "items", "nums", "nums=", "ints", "rows", "hints", "intervals", "arcs",
              "tuples", "triples", "activity", "pair")

for _kind, _spot in NUMBER_SPOTS.items():
    HOSTILE[_kind].update(number_hostiles(_kind, _spot))
for _kind, _spot in LITERAL_SPOTS.items():
    HOSTILE[_kind].update(number_hostiles(_kind, _spot, literal=True))
    HOSTILE[_kind].update(literal_hostiles(_spot))
for _kind in LIST_KINDS:
    HOSTILE[_kind].update(list_hostiles(_kind))
# a key that cannot be hashed among the keys
HOSTILE["indices"]["[0, 1, a key whose __hash__ raises]"] = Hostile(lambda at: [0, 1, Unhashable(at)])

# the errors an operation itself gives for some values: (type name, message pattern)
BINARY = ("RuntimeError", r"^\S.* is not a binary variable\.$")
PART_ERRORS = {
    "addVar": (("Exception", r"^变量lb > ub$"), ("Exception", r"^缩放比例应大于等于1$")),
    "addVars": (("ValueError", r"^error input$"), ("Exception", r"^变量lb > ub$")),
    "addVarsFromDomain": (("ValueError", r"^error input$"),),
    "addGenConstrAnd": (BINARY,), "addGenConstrOr": (BINARY,),
    "addGenConstrXOr": (BINARY, ("ValueError", r"^length of vars must be 2$")),
    "addGenConstrMultiply": (("RuntimeError", r"^Only need two variables$"),
                             ("RuntimeError", r"^At least one binary variable is required\.$")),
    "addGenConstrPWL": (("AssertionError", r"^分段函数设置异常$"),),
    "addConstrOr": (("Exception", r"^error value of cmpType$"),),
    "addConstrs": (("RuntimeError", r"^constraint conditions are not a set or list$"),),
    "addIndicator": (BINARY,), "addGenConstrIndicator": (BINARY,), "OnlyEnforceIf": (BINARY,),
    "addCpAllowedAssignments": (("AssertionError", r"^变量集合和赋值集合长度不一致$"),),
}

GE, EQ = CmpType.GREATER_EQUAL, CmpType.EQUAL
CP_ONLY = ("CP",)  # what "CPLEX_CP" does not offer raises NotImplementedError


@dataclass
class Entry:
    args: Callable              # (v) -> the plain arguments, which the model takes
    kinds: tuple                # "argument:kind" for each argument
    on: tuple
    call: Callable | None = None  # (m, v, args); default: the method of the entry's name, positionally
    prepare: Callable | None = None  # (m, v), on the model and its twin alike
    sets_objective: bool = False
    scaled: bool = False


def intervals(m, v):
    """Four intervals of the model and one of another model of its back end."""
    vtype = Vtype.CONTINUOUS if v.kind == "Model" else Vtype.INTEGER
    ends = [m.addVar(0, 10, vtype, f"t{k}") for k in range(8)]
    v.i1, v.i2, v.i3, v.i4 = (m.newIntervalVar(ends[2 * k], 2, ends[2 * k + 1], f"i{k}") for k in range(4))
    s, e = (v.other.addVar(0, 10, vtype, n) for n in ("s", "e"))
    v.other_interval = v.other.newIntervalVar(s, 2, e, "io")


def enforced(m, v):
    v.h = m.addCpConstr(v.x <= 3)


def same_for(names, entry):
    return {name: entry for name in names}


ENTRIES = {
    "addVar": Entry(lambda v: [0, 5, Vtype.INTEGER, "z"], ("lb:bound", "ub:bound", "vtype:vtype", "name:name"),
                    EVERY),
    "addVar (scaled)": Entry(lambda v: [10], ("scale_factor:scale",), CP, scaled=True,
                             call=lambda m, v, a: m.addVar(0, 2.5, Vtype.CONTINUOUS, "z", a[0])),
    "addVars": Entry(lambda v: [2, 0, 5, Vtype.INTEGER, "z"],
                     ("indices:indices", "lb:bound", "ub:bound", "vtype:vtype", "name:basename"), EVERY,
                     call=lambda m, v, a: m.addVars(a[0], lb=a[1], ub=a[2], vtype=a[3], name=a[4])),
    "addConstr": Entry(lambda v: [v.x + v.y <= 3, "r"], ("lin_expr:row", "name:name"), EVERY),
    "addConstrs": Entry(lambda v: [[v.x <= 3, v.y <= 4], "r"], ("lin_exprs:rows", "name:name"), EVERY),
    "addRange": Entry(lambda v: [v.x + v.y, 1, 4, "r"], ("expr:expr", "min_value:rhs", "max_value:rhs", "name:name"),
                      EVERY),
    "addIndicator": Entry(lambda v: [v.b, 1, v.x <= 3, "r"], ("binvar:bin", "binval:binval", "constr:row", "name:name"),
                          EVERY),
    "addGenConstrIndicator": Entry(lambda v: [v.b, 1, v.x, CmpType.LESS_EQUAL, 3, None, "r"],
                                   ("binvar:bin", "binval:binval", "lhs:expr", "sense:sense", "rhs:rhs", "M:M",
                                    "name:name"), EVERY),
    **same_for(("addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"),
               Entry(lambda v: [v.b, [v.c, v.d], "r"], ("resvar:bin", "varList:bins", "name:name"), EVERY)),
    **same_for(("addGenConstrMax", "addGenConstrMin"),
               Entry(lambda v: [v.y, EQ, [v.x, 3], "r", None],
                     ("target_expr:expr", "cmp_type:sense", "array:items", "name:name", "M:M"), EVERY)),
    "addGenConstrAbs": Entry(lambda v: [v.y, v.x, None, "r"], ("resvar:var", "var_abs:expr", "M:M", "name:name"), EVERY),
    "addGenConstrPWL": Entry(lambda v: [v.x, v.y, [2], [1, 3], EQ, 100, "r"],
                             ("var_x:var", "var_y:var", "x_range:nums", "y_range:nums", "cmp_type:senses", "M:M",
                              "name:name"), EVERY),
    "addGenConstrMultiply": Entry(lambda v: [v.y, (v.b, v.x), "r"], ("z:var", "vars_:pair", "name:name"), EVERY),
    "addConstrOr": Entry(lambda v: [[v.x <= 3, v.y <= 2], 1, GE, None, "r"],
                         ("constrs:rows", "ok_num:ok_num", "cmp_type:or_sense", "M:M", "name:name"), EVERY),
    "addSOS": Entry(lambda v: [SOSType.SOS1, [v.y, v.c], [1, 2], "s"],
                    ("type:sos_type", "vars:vars=", "wts:nums=", "name:name"), EVERY),
    "addNoOverlap": Entry(lambda v: [[v.i1, v.i2], 100, "r"], ("interval_vars:intervals", "M:M", "name:name"), ALL,
                          prepare=intervals),
    "setObjective": Entry(lambda v: [default_objective(v)], ("expr:objective",), ALL, sets_objective=True),
    "setObjectiveN": Entry(lambda v: [default_objective(v), 0, 0, 1, "o"],
                           ("expr:objective", "index:index", "priority:priority", "weight:num", "name:name"), ALL,
                           sets_objective=True),
    "setHint": Entry(lambda v: [[(v.x, 1), (v.b, 1)]], ("start:hints",), tuple(s for s in EVERY if s != "HIGHS")),
    "newIntervalVar": Entry(lambda v: [v.x, 2, v.y, "i"], ("start:expr", "size:num", "end:end", "name:name"), EVERY),
    # constraint programs
    **same_for(("addCpGenConstrMin", "addCpGenConstrMax"),
               Entry(lambda v: [v.y, [v.x, 3], "r"], ("target:var", "varList:items", "name:name"), CP)),
    "addCpGenConstrMultiplication": Entry(lambda v: [v.y, [v.x, v.b], "r"], ("target:var", "expressions:items",
                                                                             "name:name"), CP),
    **same_for(("addCpGenConstrDivision", "addCpGenConstrModulo"),
               Entry(lambda v: [v.y, v.x, 3, "r"], ("target:var", "num:expr", "denom:divisor", "name:name"), CP)),
    "addCpElement": Entry(lambda v: [v.b, [v.x, 3], v.y, "r"], ("index:var", "variables:items", "target:var",
                                                               "name:name"), CP),
    **same_for(("addCpCircuit", "addCpMultiCircuit"),
               Entry(lambda v: [[(0, 1, v.b), (1, 0, v.c)], "r"], ("arcs:arcs", "name:name"), CP_ONLY)),
    **same_for(("addCpAllowedAssignments", "addCpForbiddenAssignments"),
               Entry(lambda v: [[v.x, v.y], [(1, 2), (3, 4)], "r"], ("variables:vars", "tuples_list:tuples",
                                                                    "name:name"), CP)),
    "addCpInverse": Entry(lambda v: [[v.b, v.c], [v.d, v.e], "r"], ("variables:vars=", "inverse_variables:vars=",
                                                                    "name:name"), CP),
    "addCpMapDomain": Entry(lambda v: [v.x, [v.b, v.c], 0, "r"], ("var:var", "bool_var_array:bins", "offset:int",
                                                                  "name:name"), CP_ONLY),
    "addCpImplication": Entry(lambda v: [v.b, v.c, "r"], ("a:implied", "b:implied", "name:name"), CP),
    **same_for(("addCpBoolTrueOr", "addCpBoolTrueAnd"), Entry(lambda v: [[v.b, v.c], "r"], ("literals:bins", "name:name"),
                                                             CP)),
    **same_for(("addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue", "addCpExactlyOneIsTrue", "addCpBoolTrueXor"),
               Entry(lambda v: [[v.b, v.c], "r"], ("literals:bins", "name:name"), CP_ONLY)),
    "addCpExactlyNumIsTrue": Entry(lambda v: [[v.b, v.c, v.d], 1, "r"], ("literals:bins", "num:int", "name:name"),
                                   CP_ONLY),
    "addCpGenConstrAllDifferent": Entry(lambda v: [[v.x, v.y], "r"], ("expressions:items", "name:name"), CP),
    "addCpGenConstrCumulative": Entry(lambda v: [[v.i1, v.i2], [1, 1], 2, "r"],
                                      ("intervals:intervals", "demands:nums=", "capacity:num", "name:name"), CP_ONLY,
                                      prepare=intervals),
    "addCpGenConstrAutomaton": Entry(lambda v: [[v.b, v.c], 0, [0, 1], [(0, 0, 0), (0, 1, 1), (1, 0, 1), (1, 1, 1)], "r"],
                                     ("transition_expressions:vars", "starting_state:int", "final_states:ints",
                                      "transition_triples:triples", "name:name"), CP_ONLY),
    "addCpGenConstrFlowBalance": Entry(lambda v: [[v.x, v.y], [1, -1], 0, 1, [v.b, v.c], "r"],
                                       ("times:vars=", "level_changes:nums=", "min_level:int", "max_level:int",
                                        "activity_vars:activity", "name:name"), CP_ONLY),
    "addCpConstr": Entry(lambda v: [v.x <= 3, "r"], ("lin_expr:row", "name:name"), CP),
    "addCpNoOverlap": Entry(lambda v: [[v.i1, v.i2], "r"], ("interval_vars:intervals", "name:name"), CP,
                            prepare=intervals),
    "addCpNoOverlap2D": Entry(lambda v: [[v.i1, v.i2], [v.i3, v.i4], "r"],
                              ("x_interval_vars:intervals", "y_interval_vars:intervals", "name:name"), CP_ONLY,
                              prepare=intervals),
    "addVarFromDomain": Entry(lambda v: [CpDomain.fromValue([1, 3]), "z"], ("domain:domain", "name:name"), CP_ONLY),
    "addVarsFromDomain": Entry(lambda v: [2, CpDomain.fromValue([1, 3]), "z"],
                               ("indices:indices", "domain:domain", "name:basename"), CP_ONLY,
                               call=lambda m, v, a: m.addVarsFromDomain(a[0], domain=a[1], name=a[2])),
    "addCpExprInDomain": Entry(lambda v: [v.x, CpDomain.fromValue([1, 3]), "r"], ("expr:expr", "domain:domain",
                                                                                  "name:name"), CP),
    "addCpBoolAssumptions": Entry(lambda v: [[v.b, v.c]], ("boolvars:bins",), CP_ONLY),
    "OnlyEnforceIf": Entry(lambda v: [v.b], ("boolvar:bin",), CP, call=lambda m, v, a: v.h.OnlyEnforceIf(*a),
                           prepare=enforced),
}


def build_full(solver, entry):
    """On Model: x in [-5, 5], y in [0, 10], b, c, d binary, n integer in [0, 5], x <= 50; on CpModel
    x, y integers in [0, 10], b, c, d, e binary, n integer in [0, 5]. Beside it, a live model of the
    same back end with a binary w."""
    v = SimpleNamespace(solver=solver)
    if solver in CP:
        m = cp_model(solver, enable_scale=True) if entry.scaled else cp_model(solver)
        v.kind, v.other = "CpModel", cp_model(solver)
        v.x, v.y = (m.addVar(0, 10, Vtype.INTEGER, n) for n in "xy")
        v.b, v.c, v.d, v.e = (m.addVar(0, 1, Vtype.BINARY, n) for n in "bcde")
    else:
        m = Model(solver)
        v.kind, v.other = "Model", Model(solver)
        v.x, v.y = m.addVar(-5, 5, Vtype.CONTINUOUS, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
        v.b, v.c, v.d = (m.addVar(0, 1, Vtype.BINARY, n) for n in "bcd")
        m.addConstr(v.x <= 50)
    v.n = m.addVar(0, 5, Vtype.INTEGER, "n")
    v.w = v.other.addVar(0, 1, Vtype.BINARY, "w")
    if entry.prepare:
        entry.prepare(m, v)
    return m, v


def operation(label):
    return label.split(" ")[0]


def make_call(label, entry, m, v, args):
    if entry.call:
        return entry.call(m, v, args)
    return getattr(m, operation(label))(*args)


def matrix():
    for label, entry in ENTRIES.items():
        for position, spec in enumerate(entry.kinds):
            argument, kind = spec.split(":")
            for hostile in HOSTILE[kind]:
                for solver in entry.on:
                    yield pytest.param(label, position, hostile, solver, id=f"{label}-{argument}={hostile}-{solver}")


def plain_args(entry, v):
    return entry.args(v)


def args_with(entry, v, position, make):
    args = entry.args(v)
    args[position] = make(v, args[position])
    return args


def site(label, entry, position, m, v):
    return At(m, v, entry.args(v)[position], lambda args: make_call(label, entry, m, v, args),
              lambda: entry.args(v), lambda: refused_args(entry, v), [], [])


_twins = {}


def twin_state(solver, label, entry, objective, path, hostile=None, position=0, call=None):
    """The state of a twin that saw what reading the hostile value did besides the call (None: nothing), and the
    call itself only where `call` is given (it must be taken then); the twins that saw no call are kept."""
    key = (solver, label, hostile.twin if hostile else "")
    if key not in _twins or call is not None:
        twin, tv = build_full(solver, entry)
        if hostile:
            hostile.effect(site(label, entry, position, twin, tv))
        if call is not None:
            try:
                call(twin, tv)
            except Exception as refused:  # noqa: BLE001
                pytest.fail(f"taken, where what it stands for is refused: {type(refused).__name__}: {refused}")
        twin_of = state(twin, objective(tv), path)
        if call is not None:
            return twin_of
        _twins[key] = twin_of
    return _twins[key]


@pytest.mark.parametrize("label", list(ENTRIES))
def test_the_plain_call_of_every_operation_is_taken(label):
    entry = ENTRIES[label]
    for solver in entry.on:
        m, v = build_full(solver, entry)
        make_call(label, entry, m, v, plain_args(entry, v))


def judge_refusal(label, solver, refused, own=()):
    if any(refused is e for e in own):  # the caller code's own exception, passed on
        return
    kind = type(refused).__name__
    text = str(refused)
    if kind in ("TypeError", "ValueError") and text.startswith(f"{operation(label)}: "):
        return
    # quor's refusal of a variable clear() dropped
    if kind == "RuntimeError" and re.search(rf"^{operation(label)}: .* was dropped by clear\(\)", text):
        return
    for name, pattern in (*PART_ERRORS.get(operation(label), ()), BINARY):  # quor's refusal of a non-binary
        if kind == name and re.search(pattern, text):
            return
    pytest.fail(f"refused with {kind}: {text}")


def refuses(label, entry, solver, position, value):
    """Whether a model refuses the call with `value` (v, plain) at the position."""
    twin, tv = build_full(solver, entry)
    try:
        make_call(label, entry, twin, tv, args_with(entry, tv, position, value))
    except Exception:  # noqa: BLE001
        return True
    return False


@pytest.mark.parametrize("label, position, hostile, solver", list(matrix()))
def test_a_hostile_argument_is_refused_before_anything_is_built(label, position, hostile, solver, tmp_path):
    entry = ENTRIES[label]
    kind = entry.kinds[position].split(":")[1]
    h = hostile_of(HOSTILE[kind][hostile])
    m, v = build_full(solver, entry)
    at = site(label, entry, position, m, v)
    expect = h.expect(v) if callable(h.expect) else h.expect
    suffix = ".txt" if solver == "CP" else ".lp"
    mine, theirs = tmp_path / f"m{suffix}", tmp_path / f"twin{suffix}"
    args = entry.args(v)
    args[position] = h.make(at)
    try:
        make_call(label, entry, m, v, args)
        refused = None
    except Exception as e:  # noqa: BLE001 - every exception is judged
        refused = e
    # the twin sees what the caller code did, if it ran; a cleared model holds none of the fixture: no objective
    # over it
    effect = h if h.effect and at.effects else None
    objective = None if effect and h.clears else default_objective
    if refused is not None:
        if isinstance(expect, Same) and not (h.refusable or h.like):
            pytest.fail(f"{type(refused).__name__}: {refused}, where the value stands for another")
        judge_refusal(label, solver, refused, at.raised)
        if h.like and not refuses(label, entry, solver, position, expect.value):
            pytest.fail(f"{type(refused).__name__}: {refused}, where what the value stands for is taken")
        assert state(m, objective and objective(v), mine) == twin_state(
            solver, label, entry, objective or (lambda _: None), theirs, effect, position)
        return
    if not isinstance(expect, Same):
        pytest.fail("the call was taken")
    if entry.sets_objective:
        objective = None

    def plain(twin, tv):
        make_call(label, entry, twin, tv, args_with(entry, tv, position, expect.value))

    assert state(m, objective and objective(v), mine) == twin_state(solver, label, entry, objective or (lambda _: None),
                                                                    theirs, effect, position, plain)
