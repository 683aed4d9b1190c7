"""The numbers and operands of Model's general constraints, read before anything is added:
a refused call leaves the model as it was on every back end, and the numbers taken give the
same answers everywhere."""
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quor import CmpType, Model, ObjType, OptimizationStatus, Vtype

BACK_ENDS = ["CBC", "SCIP", "HIGHS", "GUROBI", "SCIP_ORI", "CPLEX"]
LE, GE, EQ = CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL, CmpType.EQUAL

pytestmark = [pytest.mark.filterwarnings("ignore:.*big-M:RuntimeWarning")]


class OnlyFloat:
    """A number only through __float__, which quor does not read as one."""

    def __float__(self):
        return 30.0

    def __repr__(self):
        return "OnlyFloat()"


def build(solver_id):
    m = Model(solver_id)
    v = {
        "x": m.addVar(-10, 8, Vtype.CONTINUOUS, "x"),
        "y": m.addVar(0, 10, Vtype.INTEGER, "y"),
        "b": m.addVar(0, 1, Vtype.BINARY, "b"),
        "c": m.addVar(0, 1, Vtype.BINARY, "c"),
    }
    m.addConstr(v["x"] + v["y"] <= 15, "cap")
    return m, v


def state(m, path):
    m.write(str(path))
    return m.numVars(), m.numConstraints(), path.read_text()


def solved(m, v):
    m.setObjective(v["x"] + v["y"] + v["b"] + 2 * v["c"])
    status = m.optimize(ObjType.MAXIMIZE)
    return status, round(m.ObjVal, 6)


# (call on the model and its variables, error, start of the message)
REFUSED = {
    "indicator M inf": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"], LE, -2, math.inf),
                        ValueError, "addGenConstrIndicator: M must be finite"),
    "indicator M -inf": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"], LE, -2, -math.inf),
                         ValueError, "addGenConstrIndicator: M must be finite"),
    "indicator M Decimal inf": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"], GE, 2, Decimal("Infinity")),
                                ValueError, "addGenConstrIndicator: M must be finite"),
    "indicator M nan": (lambda m, v: m.addGenConstrIndicator(v["b"], 0, v["x"], EQ, 2, math.nan),
                        ValueError, "addGenConstrIndicator: M is NaN"),
    "indicator M beyond a double": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"], LE, -2, 10**400),
                                    ValueError, "addGenConstrIndicator: M "),
    "indicator M only __float__": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"], LE, -2, OnlyFloat()),
                                   TypeError, "addGenConstrIndicator: M must be a number or None"),
    "indicator rhs None": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"], LE, None, 30),
                           TypeError, "addGenConstrIndicator: the right-hand side must be a number, got None"),
    "indicator rhs str": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"] + v["y"], GE, "3", 30),
                          TypeError, "addGenConstrIndicator: the right-hand side must be a number, got '3'"),
    "indicator rhs bytes": (lambda m, v: m.addGenConstrIndicator(v["b"], 0, v["x"], EQ, b"3"),
                            TypeError, "addGenConstrIndicator: the right-hand side must be a number, got b'3'"),
    "indicator rhs list": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"], LE, [3], 30),
                           TypeError, "addGenConstrIndicator: the right-hand side must be a number, got [3]"),
    "indicator inf - inf": (lambda m, v: m.addGenConstrIndicator(v["b"], 1, v["x"] + math.inf, EQ, math.inf),
                            ValueError, "addGenConstrIndicator: "),
    "or M inf": (lambda m, v: m.addConstrOr([v["x"] <= 2, v["x"] >= 5], 1, GE, math.inf),
                 ValueError, "addConstrOr: M must be finite"),
    "or M Decimal -inf": (lambda m, v: m.addConstrOr([v["x"] <= 2, v["y"] >= 5], 1, GE, Decimal("-Infinity")),
                          ValueError, "addConstrOr: M must be finite"),
    "or M only __float__": (lambda m, v: m.addConstrOr([v["x"] <= 2, v["x"] >= 5], 1, GE, OnlyFloat()),
                            TypeError, "addConstrOr: M must be a number or None"),
    "or M str": (lambda m, v: m.addConstrOr([v["x"] <= 2, v["x"] >= 5], 1, GE, "30"),
                 TypeError, "addConstrOr: M must be a number or None"),
    "or ok_num None": (lambda m, v: m.addConstrOr([v["x"] <= 2, v["x"] >= 5], None, GE, 30),
                       TypeError, "addConstrOr: ok_num must be a number, got None"),
    "or ok_num str": (lambda m, v: m.addConstrOr([v["x"] <= 2, v["x"] >= 5], "1", GE),
                      TypeError, "addConstrOr: ok_num must be a number, got '1'"),
    "pwl M inf": (lambda m, v: m.addGenConstrPWL(v["x"], v["y"], [0], [1, 2], EQ, math.inf),
                  ValueError, "addGenConstrPWL: M must be finite"),
    "pwl nan breakpoint": (lambda m, v: m.addGenConstrPWL(v["x"], v["y"], [-1, 1], [0, math.nan, 0], EQ, 100),
                           ValueError, "addGenConstrPWL: a piece's value is NaN"),
    "pwl nan x": (lambda m, v: m.addGenConstrPWL(v["x"], v["y"], [np.float32("nan")], [0, 1], EQ),
                  ValueError, "addGenConstrPWL: a breakpoint is NaN"),
    "pwl str breakpoint": (lambda m, v: m.addGenConstrPWL(v["x"], v["y"], [0], [1, "2"], EQ, 100),
                           TypeError, "addGenConstrPWL: a piece's value must be a number, got '2'"),
    "abs M inf": (lambda m, v: m.addGenConstrAbs(v["y"], v["x"], math.inf),
                  ValueError, "addGenConstrAbs: M must be finite"),
    "max M inf": (lambda m, v: m.addGenConstrMax(v["x"], EQ, [v["y"], 3], M=math.inf),
                  ValueError, "addGenConstrMax: M must be finite"),
    "min M only __float__": (lambda m, v: m.addGenConstrMin(v["x"], LE, [v["y"], 3], M=OnlyFloat()),
                             TypeError, "addGenConstrMin: M must be a number or None"),
    "and over an integer": (lambda m, v: m.addGenConstrAnd(v["b"], [v["y"], v["c"]]),
                            RuntimeError, "y is not a binary variable."),
    "and with an integer result": (lambda m, v: m.addGenConstrAnd(v["y"], [v["b"], v["c"]]),
                                   RuntimeError, "y is not a binary variable."),
    "or over an integer": (lambda m, v: m.addGenConstrOr(v["b"], (w for w in [v["c"], v["y"]])),
                           RuntimeError, "y is not a binary variable."),
    "and folding a number": (lambda m, v: m.addGenConstrAnd(v["b"], [v["y"], 1]),
                             RuntimeError, "y is not a binary variable."),
    "xor over a continuous": (lambda m, v: m.addGenConstrXOr(v["b"], [v["x"], v["c"]]),
                              RuntimeError, "x is not a binary variable."),
    "rows with a later nan": (lambda m, v: m.addConstrs([v["x"] <= 3, v["y"] <= 4, v["x"] + v["y"] <= math.nan]),
                              ValueError, "addConstr"),
}


@pytest.mark.parametrize("case", REFUSED)
@pytest.mark.parametrize("solver_id", BACK_ENDS)
def test_a_refused_general_constraint_leaves_the_model_as_it_was(solver_id, case, tmp_path):
    call, error, message = REFUSED[case]
    if solver_id == "CPLEX" and case == "rows with a later nan":
        pytest.skip("docplex's own operator refuses the NaN row before the call")
    m, v = build(solver_id)
    with pytest.raises(error) as refused:
        call(m, v)
    assert str(refused.value).startswith(message), refused.value
    fresh, w = build(solver_id)
    assert state(m, tmp_path / "m.lp") == state(fresh, tmp_path / "fresh.lp")
    assert solved(m, v) == solved(fresh, w) == (OptimizationStatus.OPTIMAL, 18)


def indicator_optimum(solver_id, M, b_value):
    # x <= -2 when b is 1
    m = Model(solver_id)
    b, x = m.addVar(0, 1, Vtype.BINARY, "b"), m.addVar(-10, 8, Vtype.CONTINUOUS, "x")
    m.addGenConstrIndicator(b, 1, x, LE, -2, M)
    m.addConstr(b == b_value)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    return m.ObjVal


@pytest.mark.parametrize("M", [30, 30.0, np.int16(30), np.float32(30), np.array(30), Fraction(30), Decimal(30), None],
                         ids=repr)
@pytest.mark.parametrize("solver_id", BACK_ENDS)
def test_an_indicator_takes_m_of_any_numeric_type(solver_id, M):
    assert indicator_optimum(solver_id, M, 0) == pytest.approx(8)
    assert indicator_optimum(solver_id, M, 1) == pytest.approx(-2)


@pytest.mark.parametrize("ok_num", [1, np.int8(1), Fraction(1), Decimal(1), np.array(1.0)], ids=repr)
@pytest.mark.parametrize("solver_id", BACK_ENDS)
def test_constr_or_takes_ok_num_and_m_of_any_numeric_type(solver_id, ok_num):
    m = Model(solver_id)
    x = m.addVar(0, 8, Vtype.CONTINUOUS, "x")
    m.addConstrOr([x <= 2, x >= 5], ok_num, GE, np.float64(100))
    m.setObjective(x)
    assert m.optimize(ObjType.MINIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(0)
    m.addConstr(x >= 3)
    assert m.optimize(ObjType.MINIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(5)


# The general constraints that take a big-M: add(m, variables, M).
BIG_M_FORMS = {
    "addConstrOr": lambda m, v, M: m.addConstrOr([v["x"] <= -2, v["x"] <= -3], 1, GE, M),
    "addGenConstrIndicator": lambda m, v, M: m.addGenConstrIndicator(v["b"], 1, v["x"], LE, -2, M),
    "addGenConstrPWL": lambda m, v, M: m.addGenConstrPWL(v["x"], v["y"], [0], [3, 1], LE, M),
    "addGenConstrAbs": lambda m, v, M: m.addGenConstrAbs(v["y"], v["x"], M),
    "addGenConstrMax": lambda m, v, M: m.addGenConstrMax(v["y"], EQ, [v["x"], 3], M=M),
}
# An M of 10**30 lies beyond what SCIP, CBC and CPLEX take as finite (1e20) and HiGHS takes at all (1e15),
# 10**100 beyond gurobipy's infinity; below, an M is the caller's to give.
BEYOND = {"GUROBI": 10**100}
BELOW = {"HIGHS": 10**14, "GUROBI": 10**30}


@pytest.mark.parametrize("form", BIG_M_FORMS)
@pytest.mark.parametrize("solver_id", BACK_ENDS)
def test_an_m_the_package_reads_as_infinite_is_refused(solver_id, form, tmp_path):
    # addConstrOr([x <= -2, x <= -3], 1, GREATER_EQUAL, 10**30) answered INFEASIBLE on CBC and ERROR on SCIP
    # and HiGHS: right is the answer of M left open, or quor's ValueError naming the call, the model as it was
    add = BIG_M_FORMS[form]
    m, v = build(solver_id)
    add(m, v, None)
    right = solved(m, v)
    m, v = build(solver_id)
    try:
        add(m, v, BEYOND.get(solver_id, 10**30))
    except ValueError as e:
        assert str(e).startswith(f"{form}: M "), e
        fresh, w = build(solver_id)
        assert state(m, tmp_path / "m.lp") == state(fresh, tmp_path / "fresh.lp")
    else:
        assert solved(m, v) == right
    m, v = build(solver_id)
    before = m.numConstraints()
    add(m, v, BELOW.get(solver_id, 10**19))
    assert m.numConstraints() > before or form in ("addGenConstrIndicator", "addGenConstrAbs")


# (middle y value, the largest y, which is the value the caller's number holds as a double)
BREAKPOINTS = [
    (np.float16(0.1), float(np.float16(0.1))),
    (np.uint8(3), 3.0),
    (np.int64(-2), 0.0),
    (np.longdouble(1) / 3, 1 / 3),
    (Fraction(1, 4), 0.25),
    (Decimal("2.5"), 2.5),
    (np.array(np.float32(0.1)), float(np.float32(0.1))),
]


@pytest.mark.parametrize("middle, top", BREAKPOINTS, ids=lambda v: repr(v)[:30])
@pytest.mark.parametrize("solver_id", BACK_ENDS)
def test_pwl_breakpoints_are_the_numbers_written(solver_id, middle, top):
    m = Model(solver_id)
    x, y = m.addVar(-1, 1, Vtype.CONTINUOUS, "x"), m.addVar(-10, 10, Vtype.CONTINUOUS, "y")
    m.addGenConstrPWL(x, y, [np.float16(-1), np.uint8(1)], [0, middle, 0], EQ, 100)
    m.setObjective(y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(top, abs=1e-5)


@pytest.mark.parametrize("row, split", [
    (lambda x: x == 1e15, (1e15, 1e15)),
    (lambda x: x == -1e15, (-1e15, -1e15)),
    (lambda x: x == 2.5, (2.5, 2.5)),
], ids=["1e15", "-1e15", "2.5"])
def test_an_equality_splits_into_equal_sides_on_every_back_end(row, split):
    for solver_id in BACK_ENDS:
        m = Model(solver_id)
        x = m.addVar(0, 8, Vtype.CONTINUOUS, "x")
        lb, ub, _ = m.calc_lbub_and_expr(row(x))
        assert (lb, ub) == split, solver_id


@pytest.mark.parametrize("fold", [False, True])
@pytest.mark.parametrize("solver_id", BACK_ENDS)
def test_and_over_binaries_still_answers(solver_id, fold):
    # r = x and y (and 1), y an integer within [0, 1]
    m = Model(solver_id)
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    x, y = m.addVar(0, 1, Vtype.BINARY, "x"), m.addVar(0, 1, Vtype.INTEGER, "y")
    m.addGenConstrAnd(r, [x, y, 1] if fold else [x, y])
    m.setObjective(x + y - 3 * r)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(1)


def test_gurobi_checks_operands_added_after_a_solve_at_the_call():
    # GUROBI refused y only when optimize updated the model, with the constraint in it
    m = Model("GUROBI")
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    m.setObjective(r)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    y = m.addVar(0, 10, Vtype.INTEGER, "y")
    # y's type is read from what addVar gave it: the solve's values stay readable (an update drops them)
    with pytest.raises(RuntimeError, match="^y is not a binary variable.$"):
        m.addGenConstrAnd(r, [y])
    assert r.X == 1
