"""Objectives, SOS weights and variable bounds on every back end of Model: a number of any
type is read at the door, and a refused call leaves the model as a model that never saw it."""
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from model_state import state as model_state
from quor import Model, ObjType, OptimizationStatus, SOSType, Vtype

BACK_ENDS = ["CBC", "SCIP", "HIGHS", "CLP", "GUROBI", "SCIP_ORI", "CPLEX"]
MIP_BACK_ENDS = [s for s in BACK_ENDS if s != "CLP"]


def small(solver):
    m = Model(solver)
    x, y = m.addVar(0, 4, Vtype.CONTINUOUS, "x"), m.addVar(0, 3, Vtype.CONTINUOUS, "y")
    m.addConstr(x + y <= 5, "c")
    return m, x, y


def state(m, x, y, tmp_path, name):
    """The counts, the written model and the optimum of max x + 2y (set now)."""
    return model_state(m, x + 2 * y, tmp_path / f"{name}.lp")


class OnlyFloat:
    def __float__(self):
        return 3.0


class OnlyIndex:
    def __index__(self):
        return 3


def pandas_na():
    pd = pytest.importorskip("pandas")
    return pd.NA


# ---- refused objectives ------------------------------------------------------------------------

REFUSED_OBJECTIVES = {
    # OR-tools' CLP answered OPTIMAL with ObjVal inf, GUROBI and CPLEX dropped the weight
    "weight inf": (lambda m, x: m.setObjectiveN(x, 0, 0, math.inf), ValueError),
    "weight -inf": (lambda m, x: m.setObjectiveN(x, 0, 0, -math.inf), ValueError),
    "weight np.float32 inf": (lambda m, x: m.setObjectiveN(x, 0, 0, np.float32("inf")), ValueError),
    "weight Decimal Infinity": (lambda m, x: m.setObjectiveN(x, 0, 0, Decimal("Infinity")), ValueError),
    "weight 10**400": (lambda m, x: m.setObjectiveN(x, 0, 0, 10**400), ValueError),
    "weight NaN": (lambda m, x: m.setObjectiveN(x, 0, 0, math.nan), ValueError),
    # the facade recorded the objective before the back end refused it (the next setObjective failed)
    "weight '3'": (lambda m, x: m.setObjectiveN(x, 0, 0, "3"), TypeError),
    "weight None": (lambda m, x: m.setObjectiveN(x, 0, 0, None), TypeError),
    # a priority that is no number was taken (CPLEX failed at optimize)
    "priority '3'": (lambda m, x: m.setObjectiveN(x, 0, "3", 1), TypeError),
    "priority b'3'": (lambda m, x: m.setObjectiveN(x, 0, b"3", 1), TypeError),
    "priority [1]": (lambda m, x: m.setObjectiveN(x, 0, [1], 1), TypeError),
    "priority 1.5": (lambda m, x: m.setObjectiveN(x, 0, 1.5, 1), ValueError),
    "priority 2**40": (lambda m, x: m.setObjectiveN(x, 0, 2**40, 1), ValueError),
    "priority inf": (lambda m, x: m.setObjectiveN(x, 0, math.inf, 1), ValueError),
    "priority NaN": (lambda m, x: m.setObjectiveN(x, 0, math.nan, 1), ValueError),
    # infinite numbers in the objective: OPTIMAL with ObjVal inf, or a package's error at optimize
    "x + inf": (lambda m, x: m.setObjective(x + math.inf), ValueError),
    "x - inf": (lambda m, x: m.setObjective(x - math.inf), ValueError),
    "inf * x": (lambda m, x: m.setObjective(math.inf * x), ValueError),
    "inf alone": (lambda m, x: m.setObjective(math.inf), ValueError),
    "setObjectiveN(x + inf)": (lambda m, x: m.setObjectiveN(x + math.inf, 0), ValueError),
    "setObjectiveN(x * inf)": (lambda m, x: m.setObjectiveN(x * math.inf, 0), ValueError),
}


@pytest.mark.parametrize("case", list(REFUSED_OBJECTIVES))
def test_a_refused_objective_leaves_the_model_as_it_was(case, tmp_path):
    call, error = REFUSED_OBJECTIVES[case]
    answers = {}
    for solver in BACK_ENDS:
        m, x, y = small(solver)
        with pytest.raises(error) as refused:
            call(m, x)
        assert str(refused.value).startswith(("setObjective: ", "setObjectiveN: ")), (solver, refused.value)
        clean, cx, cy = small(solver)
        got = state(m, x, y, tmp_path, "refused")
        assert got == state(clean, cx, cy, tmp_path, "clean"), solver
        answers[solver] = got[3:]
    assert all(a == (OptimizationStatus.OPTIMAL, pytest.approx(8)) for a in answers.values()), answers


# objectives whose constant, or whose weighted sum's coefficient, a solver reads as infinite: the answer is lost
# without a word (x = 0 where it is 4, UNBOUNDED, INFEASIBLE, ERROR or inf), so each is refused at the call (the
# weighted sum at the call that reaches it); where the solver takes it, the answer is right
HUGE_OBJECTIVES = {
    "constant 10**20": (lambda m, x: m.setObjective(x + 10**20), {"SCIP"}, 4 + 1e20),
    "constant -10**20": (lambda m, x: m.setObjective(x - 10**20), {"SCIP"}, 4 - 1e20),
    "constant -1e30": (lambda m, x: m.setObjective(x - 1e30), {"SCIP", "CBC", "GLOP"}, 4 - 1e30),
    "two weights of 6e19": (lambda m, x: (m.setObjectiveN(6e19 * x, 0), m.setObjectiveN(6e19 * x, 1)),
                            {"SCIP", "HIGHS"}, 4 * 1.2e20),
}


@pytest.mark.parametrize("solver", ["CBC", "SCIP", "HIGHS", "GLOP", "PDLP"])
@pytest.mark.parametrize("case", list(HUGE_OBJECTIVES))
def test_an_objective_the_solver_reads_as_infinite_is_refused_at_the_call(solver, case, tmp_path):
    call, refused_on, answer = HUGE_OBJECTIVES[case]
    m, x, y = small(solver)
    if solver not in refused_on:
        call(m, x)
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and x.X == pytest.approx(4)
        assert m.ObjVal == pytest.approx(answer)
        return
    with pytest.raises(ValueError, match="^setObjectiveN?: .* reaches what the solver reads as infinite"):
        call(m, x)
    clean, cx, cy = small(solver)
    if case.startswith("two"):  # the first objective was taken; the model takes a second that fits
        clean.setObjectiveN(6e19 * cx, 0)
        for model, v in ((m, y), (clean, cy)):
            model.setObjectiveN(v, 1)
        assert model_state(m, None, tmp_path / "m.lp") == model_state(clean, None, tmp_path / "clean.lp")
        return
    assert state(m, x, y, tmp_path, "refused") == state(clean, cx, cy, tmp_path, "clean")


TAKEN_OBJECTIVES = {
    # (priority, weight) of x beside y at priority 0, weight 1, and the point of max weight * x + y
    # (on GUROBI and CPLEX x's objective first where its priority is higher)
    "Fraction weight": (0, Fraction(3), (4, 1)),
    "Decimal weight": (0, Decimal("0.5"), (2, 3)),
    "numpy weight": (0, np.float32(0.5), (2, 3)),
    "0-d array weight": (0, np.array(3), (4, 1)),
    "whole float priority": (2.0, 3, (4, 1)),
    "numpy priority": (np.int64(2), 3, (4, 1)),
    "None priority": (None, 3, (4, 1)),
}


@pytest.mark.parametrize("case", list(TAKEN_OBJECTIVES))
def test_setobjectiven_takes_numbers_of_any_type(case):
    priority, weight, point = TAKEN_OBJECTIVES[case]
    for solver in BACK_ENDS:
        m, x, y = small(solver)
        m.setObjectiveN(x, 0, priority, weight)
        m.setObjectiveN(y, 1, 0, 1)
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL, solver
        assert (x.X, y.X) == pytest.approx(point), solver


@pytest.mark.parametrize("solver", ["CBC", "SCIP", "HIGHS", "CLP"])
def test_an_array_in_an_objective_is_refused_at_the_call(solver, tmp_path):
    # OR-tools took it and failed at optimize
    m, x, y = small(solver)
    with pytest.raises(TypeError, match="^setObjective: "):
        m.setObjective(np.array([3]) * x)
    with pytest.raises(TypeError, match="^setObjectiveN: "):
        m.setObjectiveN(np.array([3]) * x, 0)
    clean, cx, cy = small(solver)
    assert state(m, x, y, tmp_path, "refused") == state(clean, cx, cy, tmp_path, "clean")


def test_objectives_and_values_read_float32_as_rows_do():
    # OR-tools multiplied an objective's and an expression's float32 factors in float32
    # (0.020000001415610313, and valueExpression answered np.float32(0.020000001))
    a, b = np.float32(0.1), np.float32(0.2)
    exact = float(a) * float(b)
    answers = {}
    for solver in BACK_ENDS[:-1]:  # docplex's own operator multiplies them in float32 before quor sees them
        m = Model(solver)
        x = m.addVar(1, 1, Vtype.CONTINUOUS, "x")
        m.addConstr(x <= 1)
        m.setObjective((a * x) * b)
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
        value = m.valueExpression((a * x) * b)
        answers[solver] = (m.ObjVal, value, type(value))
    assert all(v == (exact, exact, float) for v in answers.values()), answers


# ---- SOS weights -------------------------------------------------------------------------------

@pytest.mark.parametrize("weights", [[Fraction(1, 3), 2], [Decimal("0.3"), Decimal(2)], [1 / 3, 2]], ids=repr)
def test_sos_takes_weights_of_any_type(weights):
    # "a weight must be a number, got Fraction(1, 3)"
    for solver in MIP_BACK_ENDS:
        m = Model(solver)
        x, b = m.addVar(0, 4, Vtype.CONTINUOUS, "x"), m.addVar(0, 1, Vtype.BINARY, "b")
        m.addSOS(SOSType.SOS1, [x, b], weights)
        m.setObjective(x + 10 * b)
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(10), solver


@pytest.mark.parametrize("weights", [
    [Fraction(2), Decimal(1), 3], [2.0, 1.0, 3.0],
    # doubles tie where the numbers do not
    [Fraction(10**17 + 1, 10**17), 1.0, Fraction(10**17 + 2, 10**17)],
], ids=repr)
def test_sos2_orders_its_members_by_their_weights_exactly(weights):
    # order x2, x1, x3: x2 and x3 are no neighbours, so max x2 + x3 is 1
    for solver in MIP_BACK_ENDS:
        m = Model(solver)
        v = [m.addVar(0, 1, Vtype.CONTINUOUS, f"x{i}") for i in (1, 2, 3)]
        m.addSOS(SOSType.SOS2, v, weights)
        m.setObjective(v[1] + v[2])
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(1), solver


@pytest.mark.parametrize("kind, optimum", [(SOSType.SOS1, 20), (1, 20), (np.int64(1), 20), (SOSType.SOS2, 30), (2, 30)],
                         ids=repr)
def test_an_sos_type_given_as_its_int_means_the_same_on_every_back_end(kind, optimum):
    answers = {}
    for solver in MIP_BACK_ENDS:
        m = Model(solver)
        x, y = m.addVar(0, 10, Vtype.CONTINUOUS, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
        m.addSOS(kind, [x, y], [1, 2])
        m.setObjective(x + 2 * y)
        status = m.optimize(ObjType.MAXIMIZE)
        answers[solver] = (status, round(m.ObjVal, 6))
    assert set(answers.values()) == {(OptimizationStatus.OPTIMAL, optimum)}, answers


@pytest.mark.parametrize("kind", [3, True, 1.0, "SOS1"], ids=repr)
def test_an_sos_type_of_no_member_is_refused(kind):
    # GUROBI and CPLEX take any type other than SOS1 as SOS2
    for solver in (s for s in MIP_BACK_ENDS if s not in ("GUROBI", "CPLEX")):
        m = Model(solver)
        x, y = m.addVar(0, 10, Vtype.CONTINUOUS, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
        with pytest.raises(ValueError, match="addSOS: type must be SOSType.SOS1 or SOSType.SOS2"):
            m.addSOS(kind, [x, y], [1, 2])
        assert m.numConstraints() == 0 and m.numVars() == 2, solver


# ---- variable bounds ---------------------------------------------------------------------------

NO_NUMBER_BOUNDS = {"'3'": lambda: "3", "b'3'": lambda: b"3", "pd.NA": pandas_na, "only __float__": OnlyFloat,
                    "[3]": lambda: [3]}


@pytest.mark.parametrize("which", ["lb", "ub"])
@pytest.mark.parametrize("bound", list(NO_NUMBER_BOUNDS))
@pytest.mark.parametrize("add", ["addVar", "addVars"])
def test_a_bound_that_is_no_number_is_refused_by_name(add, bound, which, tmp_path):
    # Python's own comparison error (or pd.NA's "boolean value of NA is ambiguous")
    value = NO_NUMBER_BOUNDS[bound]()
    what = "the lower bound" if which == "lb" else "the upper bound"
    for solver in BACK_ENDS:
        m, x, y = small(solver)
        with pytest.raises(TypeError, match=f"^{add}: {what} must be a number, got "):
            if add == "addVar":
                m.addVar(**{which: value}, name="z")
            else:
                m.addVars(2, **{which: value}, name="z")
        clean, cx, cy = small(solver)
        assert state(m, x, y, tmp_path, "refused") == state(clean, cx, cy, tmp_path, "clean"), solver


@pytest.mark.parametrize("add", ["addVar", "addVars"])
def test_a_bound_with_only_index_is_the_int_it_gives(add):
    for solver in BACK_ENDS:
        m, x, y = small(solver)
        z = m.addVar(OnlyIndex(), OnlyIndex(), name="z") if add == "addVar" else \
            m.addVars(1, lb=OnlyIndex(), ub=OnlyIndex(), name="z")[0]
        m.setObjective(x + 2 * y + z)
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(11), solver
        assert z.X == pytest.approx(3), solver
