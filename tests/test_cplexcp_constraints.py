"""CplexCpSolver's linear, general and constraint-programming constraints, through CpModel, on CP Optimizer."""
import copy
import math
import pickle
import sys
import warnings
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("docplex.cp.model")

from quor import CpModel
from quor.constants import CmpType, CpDomain, ObjType, OptimizationStatus, SOSType, Vtype

MIN, MAX = ObjType.MINIMIZE, ObjType.MAXIMIZE
OPTIMAL = OptimizationStatus.OPTIMAL
INF = 1000000000000
CPOPTIMIZER = Path(sys.executable).parent / "cpoptimizer"

pytestmark = pytest.mark.skipif(not CPOPTIMIZER.exists(), reason="no cpoptimizer executable")


@pytest.fixture
def m():
    model = CpModel("CPLEX_CP")
    model.Params.CpoptimizerPath = str(CPOPTIMIZER)
    return model


@pytest.fixture
def xy(m):
    m.x = m.addVar(0, 10, Vtype.INTEGER, "x")
    m.y = m.addVar(0, 10, Vtype.INTEGER, "y")
    return m


def backend(m):
    return m._model


def records(m):
    return backend(m)._CplexCpSolver__lazy_constraints


def model_rows(m):
    """The texts of the expressions the docplex model holds."""
    return [str(e[0]) for e in backend(m).getConstrs()]


def solved(m, objective, sense=MIN):
    m.setObjective(objective)
    assert m.optimize(sense) == OPTIMAL
    return m.ObjVal


def status(m, objective, sense=MIN):
    m.setObjective(objective)
    return m.optimize(sense)


def fixed(m, name, value, vtype=Vtype.BINARY):
    v = m.addVar(0, 1, vtype, name) if vtype == Vtype.BINARY else m.addVar(value, value, vtype, name)
    m.addConstr(v == value)
    return v


# ---- splitting a comparison --------------------------------------------------------------

@pytest.mark.parametrize("build, lb, ub", [
    (lambda x: x >= 5, 5, INF),
    (lambda x: x <= 5, -INF, 5),
    (lambda x: x == 5, 5, 5),
    (lambda x: 5 <= x, 5, INF),
    (lambda x: x <= 2.5, -INF, 2.5),
])
def test_split_with_a_constant_right_side(xy, build, lb, ub):
    low, high, expr = xy.calc_lbub_and_expr(build(xy.x))
    assert (low, high) == (lb, ub)
    assert expr is xy.x


def test_split_moves_a_right_side_with_terms_to_the_left(xy):
    low, high, expr = xy.calc_lbub_and_expr(xy.x <= xy.y + 1)
    assert (low, high) == (-INF, 0)
    assert str(expr) == "x - (y + 1)"


@pytest.mark.parametrize("build, shown", [
    (lambda x: x != 5, "a != constraint"),
    (lambda x: x > 5, "a > constraint"),
    (lambda x: x < 5, "a < constraint"),
    (lambda x: x._solver.m_all_diff([x, x + 1]), "'alldiff'"),
])
def test_split_refuses_what_has_no_bounds(xy, build, shown):
    with pytest.raises(ValueError, match=f"^{shown} has no lower and upper bound: use <=, >= or ==$"):
        xy.calc_lbub_and_expr(build(xy.x))


# ---- or of constraints ---------------------------------------------------------------------

@pytest.mark.parametrize("ok_num, cmp_type, expected", [
    (1, CmpType.EQUAL, 13),          # one of x <= 3, y <= 2
    (2, CmpType.GREATER_EQUAL, 5),   # both
    (0, CmpType.LESS_EQUAL, 20),     # neither is enforced
])
def test_or_of_constraints_counts_the_satisfied_ones(xy, ok_num, cmp_type, expected):
    xy.addConstrOr([xy.x <= 3, xy.y <= 2], ok_num, cmp_type)
    assert xy.numConstraints() == 3  # one row each and the counting row, in the model at once
    assert solved(xy, xy.x + xy.y, MAX) == expected


@pytest.mark.parametrize("ok_num, cmp_type, taken", [
    (1, CmpType.GREATER_EQUAL, False), (0.5, CmpType.GREATER_EQUAL, False), (1, CmpType.EQUAL, False),
    (-1, CmpType.LESS_EQUAL, False), (0, CmpType.EQUAL, True), (0, CmpType.LESS_EQUAL, True),
    (-1, CmpType.GREATER_EQUAL, True),
])
def test_or_of_no_constraints(xy, ok_num, cmp_type, taken):
    # a count that 0 never meets made the model infeasible, which CP Optimizer ends in ERROR
    if taken:
        xy.addConstrOr([], ok_num, cmp_type)
    else:
        with pytest.raises(ValueError, match=rf"^addConstrOr: of no constraints, the count 0 never meets ok_num {ok_num}$"):
            xy.addConstrOr([], ok_num, cmp_type)
        assert (xy.numVars(), xy.numConstraints()) == (0, 0)
    assert solved(xy, xy.x + xy.y, MAX) == 20


def test_or_keeps_a_right_side_with_terms(xy):
    xy.addConstr(xy.y == 3)
    xy.addConstrOr([xy.x <= xy.y])
    assert solved(xy, xy.x, MAX) == 3


@pytest.mark.parametrize("item, sense, expected", [
    (lambda x: x != 2, MIN, 3),
    (lambda x: x > 2, MIN, 3),
    (lambda x: x < 3, MAX, 2),
])
def test_or_enforces_an_item_without_bounds(m, item, sense, expected):
    x = m.addVar(2, 3, Vtype.INTEGER, "x")
    m.addConstrOr([item(x)])
    assert m.numConstraints() == 2  # the implication and the counting row
    assert solved(m, x, sense) == expected


def test_or_default_big_m_fits_the_domains(m):
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    m.addConstrOr([x >= 100, x <= -5], 0, CmpType.LESS_EQUAL)
    assert model_rows(m)[:2] == ["x + 100 * (1 - intVar(0, 1)) >= 100", "x - 15 * (1 - intVar(0, 1)) <= -5"]
    assert solved(m, x, MAX) == 10


def test_or_uses_the_given_big_m(m):
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    m.addConstrOr([x >= 100], 0, CmpType.LESS_EQUAL, M=50)  # relaxed, x + 50 >= 100 still binds
    assert status(m, x, MAX) == OptimizationStatus.ERROR


@pytest.mark.parametrize("constrs, cmp_type, error, message", [
    (lambda x: [x <= 3], None, Exception, "error value of cmpType"),
    (lambda x: [x <= 3], 5, Exception, "error value of cmpType"),
    (lambda x: [x <= 3, "x <= 4"], CmpType.EQUAL, TypeError, "^addConstrOr: a row must be a constraint, got 'x <= 4'$"),
])
def test_or_refusals_add_nothing(xy, constrs, cmp_type, error, message):
    with pytest.raises(error, match=message):
        xy.addConstrOr(constrs(xy.x), 1, cmp_type)
    assert xy.numConstraints() == 0


# ---- general constraints ---------------------------------------------------------------------

@pytest.mark.parametrize("b_value, sense, expected", [(1, MAX, 5), (1, MIN, -3), (0, MAX, 0), (0, MIN, 0)])
@pytest.mark.parametrize("order", [0, 1])
def test_multiply_is_exact(m, b_value, sense, expected, order):
    b = fixed(m, "b", b_value)
    y = m.addVar(-3, 5, Vtype.INTEGER, "y")
    z = m.addVar(-10, 10, Vtype.INTEGER, "z")
    m.addGenConstrMultiply(z, (b, y) if order == 0 else (y, b))
    assert m.numConstraints() == 5
    assert solved(m, z, sense) == expected


@pytest.mark.parametrize("factors, message", [
    (lambda x, y, w: (x, y, w), "Only need two variables"),
    (lambda x, y, w: (x, y), "At least one binary variable is required."),
])
def test_multiply_refusals_add_nothing(xy, factors, message):
    w = xy.addVar(0, 3, Vtype.INTEGER, "w")
    z = xy.addVar(0, 30, Vtype.INTEGER, "z")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        xy.addGenConstrMultiply(z, factors(xy.x, xy.y, w))
    assert xy.numConstraints() == 0


@pytest.mark.parametrize("binval, b_value, expected", [(1, 1, 4), (True, 0, 10), (0, 0, 4), (False, 1, 10)])
def test_add_indicator(xy, binval, b_value, expected):
    b = fixed(xy, "b", b_value)
    xy.addIndicator(b, binval, xy.x + xy.y <= 4)
    assert xy.numConstraints() == 2
    assert model_rows(xy)[1].startswith(f"(b == {1 if binval else 0}) => ")
    assert solved(xy, xy.x, MAX) == expected


@pytest.mark.parametrize("form", ["addIndicator", "addGenConstrIndicator"])
@pytest.mark.parametrize("domain, expected", [([0, 3], None), ([1], 4), ([(0, 1)], 10), ([0, 1], 10)])
def test_indicator_reads_the_domain_a_binary_has_now(xy, form, domain, expected):
    # a BINARY variable whose domain docplex changed since addVar is no longer taken as made
    b = xy.addVar(0, 1, Vtype.BINARY, "b")
    b.set_domain(domain)
    add = (lambda: xy.addIndicator(b, 1, xy.x + xy.y <= 4)) if form == "addIndicator" else (
        lambda: xy.addGenConstrIndicator(b, 1, xy.x + xy.y, CmpType.LESS_EQUAL, 4))
    if expected is None:
        with pytest.raises(RuntimeError, match="^b is not a binary variable.$"):
            add()
        assert xy.numConstraints() == 0
    else:
        add()
        assert solved(xy, xy.x, MAX) == expected


@pytest.mark.parametrize("b_value, sense, cmp, expected", [
    (1, MAX, CmpType.LESS_EQUAL, 3), (0, MAX, CmpType.LESS_EQUAL, 10),
    (1, MIN, CmpType.GREATER_EQUAL, 3), (1, MIN, CmpType.EQUAL, 3), (0, MIN, CmpType.EQUAL, 0),
])
def test_indicator_big_m_left_open_is_computed(m, b_value, sense, cmp, expected):
    b = fixed(m, "b", b_value)
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.addGenConstrIndicator(b, True, x, cmp, 3)
    text = " ".join(model_rows(m))
    assert str(INF) not in text
    assert solved(m, x, sense) == expected


def test_pwl_big_m_left_open_is_computed(m):
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    y = m.addVar(-20, 20, Vtype.INTEGER, "y")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.addGenConstrPWL(x, y, [4], [1, 7])  # y is 1 up to x = 4, then 7
    m.addConstr(x == 6)
    assert solved(m, y, MAX) == 7
    assert str(INF) not in " ".join(model_rows(m))


def test_abs(m):
    x = m.addVar(-5, 3, Vtype.INTEGER, "x")
    r = m.addVar(0, 10, Vtype.INTEGER, "r")
    m.addGenConstrAbs(r, x, 99)
    assert m.numConstraints() == 1
    assert solved(m, r, MAX) == 5


@pytest.mark.parametrize("sense", [MIN, MAX])
@pytest.mark.parametrize("op, values, expected", [
    ("addGenConstrAnd", (1, 1), 1), ("addGenConstrAnd", (1, 0), 0),
    ("addGenConstrOr", (0, 1), 1), ("addGenConstrOr", (0, 0), 0),
    ("addGenConstrXOr", (1, 0), 1), ("addGenConstrXOr", (1, 1), 0),
])
def test_logic(m, op, values, expected, sense):
    b1, b2 = fixed(m, "b1", values[0]), fixed(m, "b2", values[1])
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    getattr(m, op)(r, [b1, b2])
    assert solved(m, r, sense) == expected


@pytest.mark.parametrize("sense, expected", [(MIN, 3), (MAX, 7)])
def test_range(xy, sense, expected):
    xy.addRange(xy.x + xy.y, 3, 7)
    assert xy.numConstraints() == 2
    assert solved(xy, xy.x + xy.y, sense) == expected


def test_range_takes_an_expression_side(xy):
    xy.addRange(xy.x, xy.y, 5)
    assert solved(xy, xy.x + 2 * xy.y, MAX) == 15


@pytest.mark.parametrize("sides, message", [
    (lambda m: (None, 5), "^addRange: min_value must be a number, got None$"),
    (lambda m: ("a", 5), "^addRange: min_value must be a number, got 'a'$"),
    (lambda m: (0, "5"), "^addRange: max_value must be a number, got '5'$"),
    (lambda m: (np.array([1, 2]), 5), r"^addRange: min_value must not be an array: array\(\[1, 2\]\)$"),
    (lambda m: (m.y, "a"), "^addRange: max_value must be a number, got 'a'$"),  # the other side an expression
])
def test_range_sides_that_are_no_number_add_nothing(xy, sides, message):
    # docplex's AssertionError or CpoException, after the first row where the other side was an expression
    with pytest.raises(TypeError, match=message):
        xy.addRange(xy.x + xy.y, *sides(xy), "r")
    assert xy.numConstraints() == 0
    assert solved(xy, xy.x + xy.y, MAX) == 20


@pytest.mark.parametrize("kind, n, expected", [
    (SOSType.SOS1, 2, 10), (SOSType.SOS1, 3, 10), (SOSType.SOS2, 2, 20),
    (SOSType.SOS2, 3, 20),
])
def test_sos(m, kind, n, expected):
    xs = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}") for i in range(n)]
    assert m.addSOS(kind, xs) is None
    assert solved(m, m.Sum(xs), MAX) == expected


def test_no_overlap_enters_the_model_at_once(m):
    a = m.newIntervalVar((0, 10), 5, None, name="a")
    b = m.newIntervalVar((0, 10), 5, None, name="b")
    m.addNoOverlap([a, b], 1000)
    assert m.numConstraints() == 1


# ---- constraint-programming builders -----------------------------------------------------------

@pytest.fixture
def cp(xy):
    xy.t = xy.addVar(0, 100, Vtype.INTEGER, "t")
    xy.i = xy.addVar(0, 2, Vtype.INTEGER, "i")
    xy.b1 = xy.addVar(0, 1, Vtype.BINARY, "b1")
    xy.b2 = xy.addVar(0, 1, Vtype.BINARY, "b2")
    return xy


@pytest.mark.parametrize("call, expected", [
    (lambda m: m.addCpElement(m.i, [m.x, m.y, 4], m.t, "n"), "t == element([x, y, 4], i)"),
    (lambda m: m.addCpAllowedAssignments([m.x, m.y], [(1, 2), (3, 4)], "n"), "allowedAssignments([x, y], [[1, 2], [3, 4]])"),
    (lambda m: m.addCpForbiddenAssignments([m.x, m.y], [(1, 2)], "n"), "forbiddenAssignments([x, y], [[1, 2]])"),
    (lambda m: m.addCpInverse([m.x, m.y], [m.y, m.x], "n"), "inverse([x, y], [y, x])"),
    (lambda m: m.addCpImplication(m.b1, m.b2, "n"), "b1 <= b2"),
    (lambda m: m.addCpBoolTrueOr([m.b1, m.b2], "n"), "((b1 == 1) || (b2 == 1)) == 1"),
    (lambda m: m.addCpBoolTrueAnd((m.b1, m.x >= 2), "n"), "((b1 == 1) && (x >= 2)) == 1"),
    (lambda m: m.addCpGenConstrMax(m.t, [m.x, m.y], "n"), "t == max(x, y)"),
    (lambda m: m.addCpGenConstrMin(m.t, [m.x, m.y], "n"), "t == min(x, y)"),
    (lambda m: m.addCpGenConstrDivision(m.t, m.x, m.y, "n"), "t == x div y"),
    (lambda m: m.addCpGenConstrModulo(m.t, m.x, m.y, "n"), "t == x % y"),
    (lambda m: m.addCpGenConstrMultiplication(m.t, [m.x], "n"), "t == x"),
    (lambda m: m.addCpGenConstrMultiplication(m.t, (e for e in [m.x, m.y, m.i]), "n"), "t == x * y * i"),
    (lambda m: m.addCpGenConstrAllDifferent([m.x, m.y, m.t], "n"), "alldiff([x, y, t])"),
    (lambda m: m.addCpConstr(m.x + m.y <= 4, "n"), "x + y <= 4"),
    (lambda m: m.addCpExprInDomain(m.x, CpDomain.fromValue([3]), name="n"), "allowedAssignments(x, [3])"),
    (lambda m: m.addCpExprInDomain(m.x, CpDomain.fromInterval([(1, 3), (7, 9)]), "n"), "range(x, 1, 3) || range(x, 7, 9)"),
])
def test_builders_record_and_defer(cp, call, expected):
    before = len(records(cp))
    handle = call(cp)
    assert type(handle).__name__ == "CplexCpConstraint"
    assert len(records(cp)) == before + 1
    expr, name = records(cp)[-1]
    assert (str(expr), name) == (expected, "n")
    assert cp.numConstraints() == 0


def test_multiplication_of_nothing_records_nothing(cp):
    with pytest.raises(StopIteration):
        cp.addCpGenConstrMultiplication(cp.t, [], "n")
    assert records(cp) == []


@pytest.mark.parametrize("num, denom, quotient, remainder", [(7, 2, 3, 1), (-7, 2, -3, -1)])
def test_division_truncates_and_modulo_follows_the_dividend(m, num, denom, quotient, remainder):
    a = m.addVar(-10, 10, Vtype.INTEGER, "a")
    q = m.addVar(-10, 10, Vtype.INTEGER, "q")
    r = m.addVar(-10, 10, Vtype.INTEGER, "r")
    m.addConstr(a == num)
    m.addCpGenConstrDivision(q, a, denom, "d")
    m.addCpGenConstrModulo(r, a, denom, "m")
    assert solved(m, q) == quotient
    assert r.X == remainder


@pytest.mark.parametrize("build, objective, sense, expected", [
    (lambda m: m.addCpGenConstrMax(m.t, [m.x, 7], ""), lambda m: m.t, MIN, 7),
    (lambda m: m.addCpGenConstrMin(m.t, [m.x, 7], ""), lambda m: m.t, MAX, 7),
    (lambda m: m.addCpGenConstrMultiplication(m.t, [m.x, m.y, 2], ""), lambda m: m.t - m.x, MAX, 95),
    (lambda m: m.addCpElement(m.i, [m.x, 4, 9], m.t, ""), lambda m: m.t, MAX, 10),
    (lambda m: m.addCpGenConstrAllDifferent([m.x, m.y, m.t], ""), lambda m: m.x + m.y + m.t, MIN, 3),
    (lambda m: m.addCpBoolTrueOr([m.b1, m.b2], ""), lambda m: m.b1 + m.b2, MIN, 1),
    (lambda m: m.addCpBoolTrueAnd([m.b1, m.x >= 3], ""), lambda m: m.b1 + m.x, MIN, 4),
    (lambda m: m.addCpImplication(m.b1, m.b2, ""), lambda m: m.b1 - m.b2, MAX, 0),
    (lambda m: m.addCpAllowedAssignments([m.x, m.y], [(1, 2), (3, 4)], ""), lambda m: m.x + m.y, MAX, 7),
    (lambda m: m.addCpForbiddenAssignments([m.x, m.y], [(10, 10)], ""), lambda m: m.x + m.y, MAX, 19),
    (lambda m: m.addCpInverse([m.i, m.x, m.y], [m.y, m.i, m.x], ""), lambda m: m.i, MAX, 2),
])
def test_builders_solve(cp, build, objective, sense, expected):
    build(cp)
    cp.addConstr(cp.x <= cp.y)
    assert solved(cp, objective(cp), sense) == expected


@pytest.mark.parametrize("build, sense, expected", [
    (lambda m: m.addCpElement(m.i, [Fraction(7), Decimal(9), np.int64(4)], m.t, ""), MAX, 9),
    (lambda m: m.addCpElement(m.i, np.array([3, 8, 5]), m.t, ""), MAX, 8),
    (lambda m: m.addCpElement(1.0, [m.x, m.t, 2], np.array(6), ""), MAX, 6),
    (lambda m: m.addCpElement(np.int64(2), [m.x, 5, Fraction(8, 2)], m.t, ""), MAX, 4),
    (lambda m: m.addCpElement(m.i, [2.5, 7, 3], m.t, ""), MIN, 3),  # CP Optimizer's float: t == 2.5 never holds
])
def test_element_numbers_of_any_type(cp, build, sense, expected):
    build(cp)
    assert solved(cp, cp.t, sense) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.addCpElement(m.i, [1, None], m.t, ""), TypeError, "^addCpElement: a value must be a number, got None$"),
    (lambda m: m.addCpElement("i", [1, 2], m.t, ""), TypeError, "^addCpElement: the index must be a number, got 'i'$"),
    (lambda m: m.addCpElement(m.i, [1, 2], "t", ""), TypeError, "^addCpElement: the target must be a number, got 't'$"),
    (lambda m: m.addCpElement(m.i, [1, 2**53], m.t, ""), ValueError,
     r"^addCpElement: a value must lie within \+-\(2\*\*53 - 1\), got 9007199254740992$"),
    (lambda m: m.addCpElement(m.i, np.array([1, -2**62]), m.t, ""), ValueError, "^addCpElement: a value must lie within"),
    (lambda m: m.addCpElement(m.i, [1, 1e300], m.t, ""), ValueError, "^addCpElement: a value must lie within"),
    (lambda m: m.addCpElement(m.i, [1, math.inf], m.t, ""), ValueError, "^addCpElement: a value must be finite, got inf$"),
    (lambda m: m.addCpElement(m.i, [1, math.nan], m.t, ""), ValueError, "^addCpElement: a value is NaN$"),
    (lambda m: m.addCpElement(1.5, [1, 2], m.t, ""), ValueError, "^addCpElement: the index must be a whole number, got 1.5$"),
    (lambda m: m.addCpElement(m.i, [1, 2], 2**63, ""), ValueError, "^addCpElement: the target must lie within"),
])
def test_element_numbers_cp_optimizer_cannot_hold_record_nothing(cp, call, error, message):
    # docplex's CpoException or AssertionError, or taken: CP Optimizer holds no int of 2**53 or more in size
    with pytest.raises(error, match=message):
        call(cp)
    assert records(cp) == []


@pytest.mark.parametrize("domain, sense, expected", [
    (CpDomain.fromInterval([(3, 5), (8, 9)]), MAX, 9),
    (CpDomain.fromInterval([(3, 5), (8, 9)]), MIN, 3),
    (CpDomain.fromInterval([(0, 10**9)]), MAX, 10),
    (CpDomain.fromInterval([(6, 4), (12, 20), 2]), MAX, 2),
    (CpDomain.fromValue([2, 7, 40]), MAX, 7),
])
def test_expr_in_domain(xy, domain, sense, expected):
    handle = xy.addCpExprInDomain(xy.x, domain, "d")
    assert len(records(xy)) == 1
    handle.OnlyEnforceIf(xy.y == 0)
    xy.addConstr(xy.y == 0)
    assert solved(xy, xy.x, sense) == expected


def test_one_column_table_refuses_a_longer_row(xy):
    with pytest.raises(ValueError, match="an assignment of 2 values for 1 variables"):
        backend(xy).addCpAllowedAssignments([xy.x], [(1,), (2, 3)], "n")
    assert records(xy) == []


@pytest.mark.parametrize("domain, error, message", [
    (CpDomain.fromValue([]), ValueError, "^domain is empty$"),
    (CpDomain.fromInterval([]), ValueError, "^domain is empty$"),
    (CpDomain.fromInterval([(5, 4)]), ValueError, "^domain is empty$"),
    (CpDomain.fromInterval([(1.5, 4)]), TypeError, "integer"),
])
def test_expr_in_domain_refusals_record_nothing(xy, domain, error, message):
    with pytest.raises(error, match=message):
        xy.addCpExprInDomain(xy.x, domain, "d")
    assert records(xy) == []


def test_guarded_builder(xy):
    b = fixed(xy, "b", 0)
    xy.addCpConstr(xy.x <= 3, "c").OnlyEnforceIf(b)
    assert solved(xy, xy.x, MAX) == 10


# ---- variables that are not the model's own ------------------------------------------------------

def of_another_model(m, v):
    other = CpModel("CPLEX_CP")
    return other.addVar(0, 1, Vtype.BINARY, v.VarName)


STRANGERS = {
    "another model": (of_another_model, "belongs to another CpModel"),
    "copy": (lambda m, v: copy.copy(v), "is a copy"),
    "deepcopy": (lambda m, v: copy.deepcopy(v), "is a copy"),
    "pickle": (lambda m, v: pickle.loads(pickle.dumps(v)), "is a copy"),
}


@pytest.mark.parametrize("call", [
    lambda m, x, b, z: m.addConstr(x + z <= 3),
    lambda m, x, b, z: m.addConstrs(e for e in [x <= 9, z <= 0]),
    lambda m, x, b, z: m.setObjective(x + z),
    lambda m, x, b, z: m.setObjectiveN(z, 0),
    lambda m, x, b, z: m.setHint([(x, 1), (z, 1)]),
    lambda m, x, b, z: m.addIndicator(b, True, z <= 0),
    lambda m, x, b, z: m.addIndicator(z, True, x <= 3),
    lambda m, x, b, z: m.addIndicator(b, True, 2 * x + 3 * z - 1 <= 7),
    lambda m, x, b, z: m.addConstr(x - 2 * (z + 1) == 4),
    lambda m, x, b, z: m.addRange(x + z, 0, 3),
    lambda m, x, b, z: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, z),
    lambda m, x, b, z: m.addGenConstrAbs(x, z),
    lambda m, x, b, z: m.addGenConstrMultiply(x, (b, z)),
    lambda m, x, b, z: m.addGenConstrPWL(z, x, [0], [1, 3], CmpType.EQUAL, None),
    lambda m, x, b, z: m.addGenConstrAnd(b, [z]),
    lambda m, x, b, z: m.addSOS(SOSType.SOS1, [b, z]),
    lambda m, x, b, z: m.addConstrOr([x >= 3, z == 1]),
    lambda m, x, b, z: m.newIntervalVar(z, 2, None, ""),
    lambda m, x, b, z: m.addCpGenConstrMax(x, [b, z], "n"),
    lambda m, x, b, z: m.addCpAllowedAssignments([x, z], [(1, 1)], "n"),
    lambda m, x, b, z: m.addCpBoolTrueOr([b, z], "n"),
    lambda m, x, b, z: m.addCpConstr(x <= z, "n"),
])
@pytest.mark.parametrize("kind", STRANGERS)
def test_a_variable_that_is_not_the_models_own_is_refused(m, call, kind):
    # CP Optimizer would take it as another variable of the model, and the
    # constraint would never reach the model's own variable.
    make, message = STRANGERS[kind]
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    z = make(m, b)
    with pytest.raises(ValueError, match=rf"^[A-Za-z]+: variable 'b' {message}"):
        call(m, x, b, z)
    assert records(m) == [] and m.numConstraints() == 0
    assert solved(m, x, MAX) == 10  # nothing of the call was taken


def test_a_literal_of_another_model_is_refused_at_the_call(m):
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    handle = m.addCpConstr(x <= 3, "c")
    with pytest.raises(ValueError, match="^OnlyEnforceIf: variable 'x' belongs to another CpModel$"):
        handle.OnlyEnforceIf(m.addVar(0, 1, Vtype.BINARY, "b"), of_another_model(m, x))
    assert [len(r) for r in records(m)] == [2]  # no literal attached: the row holds unconditionally
    assert solved(m, x, MAX) == 3


def test_a_copied_variable_on_cp_sat_and_cp_optimizer():
    from docplex.cp.model import CpoModel
    # CP-SAT reads a copy as the variable itself
    sat = CpModel("CP")
    x = sat.addVar(0, 5, Vtype.INTEGER, "x")
    sat.addConstr(copy.copy(x) <= 3)
    sat.setObjective(x)
    assert sat.optimize(MAX) == OPTIMAL and sat.ObjVal == 3
    # docplex takes a copy as another variable: the row never bounds x
    raw = CpoModel()
    y = raw.integer_var(0, 5, "x")
    raw.add(copy.copy(y) <= 3)
    raw.add(raw.maximize(y))
    assert raw.solve(execfile=str(CPOPTIMIZER), trace_log=False).get_objective_values()[0] == 5
    # quor refuses the copy rather than answer 5
    m = CpModel("CPLEX_CP")
    m.Params.CpoptimizerPath = str(CPOPTIMIZER)
    x = m.addVar(0, 5, Vtype.INTEGER, "x")
    with pytest.raises(ValueError, match="^addConstr: variable 'x' is a copy"):
        m.addConstr(copy.copy(x) <= 3)
    m.addConstr(x <= 3)
    assert solved(m, x, MAX) == 3


@pytest.mark.parametrize("name, call", [
    ("addCpGenConstrCumulative", lambda m, x: m.addCpGenConstrCumulative([m.newIntervalVar(x, 2, None, "i")], [1], 1, "c")),
    ("addCpGenConstrFlowBalance", lambda m, x: m.addCpGenConstrFlowBalance([x], [1], 0, 1)),
    ("addCpBoolTrueXor", lambda m, x: m.addCpBoolTrueXor([x], "c")),
    ("addCpCircuit", lambda m, x: m.addCpCircuit([(0, 1, x)], "c")),
])
def test_a_refusal_names_the_operation(m, name, call):
    x = m.addVar(0, 1, Vtype.BINARY, "x")
    with pytest.raises(NotImplementedError, match=rf"^{name}: CP Optimizer's back end \(CpModel\('CPLEX_CP'\)\) does not offer it$"):
        call(m, x)
    assert records(m) == []


# ---- variables and intervals of another model, on both back ends ------------------------------------

def new_model(solver_id):
    model = CpModel(solver_id)
    if solver_id == "CPLEX_CP":
        model.Params.CpoptimizerPath = str(CPOPTIMIZER)
    return model


def objects(*items):
    import numpy as np
    out = np.empty(len(items), dtype=object)
    out[:] = items
    return out


@pytest.mark.parametrize("solver_id", ["CP", "CPLEX_CP"])
def test_another_model_s_variable_has_no_value_here_and_its_intervals_are_refused(solver_id):
    A, B = new_model(solver_id), new_model(solver_id)
    x = A.addVar(0, 10, Vtype.INTEGER, "x")
    z = B.addVar(0, 10, Vtype.INTEGER, "z")
    w = B.addVar(0, 10, Vtype.INTEGER, "w")
    A.addConstr(x == 7)
    assert solved(A, x, MAX) == 7 and solved(B, z + w, MAX) == 20
    for value in (lambda: B.valueExpression(x), lambda: B.valueExpression(x + 1)):
        with pytest.raises(ValueError, match="^valueExpression: variable 'x' belongs to another CpModel$"):
            value()
    assert x.X == 7 and A.valueExpression(x + 1) == 8 and B.valueExpression(z + w) == 20
    ia = A.newIntervalVar(x, 2, x + 2, "ia")
    ib = B.newIntervalVar(z, 2, z + 2, "ib")
    for call in (lambda: B.addCpNoOverlap([ib, ia], "n"), lambda: B.addNoOverlap([ib, ia], None, "n"),
                 lambda: B.addCpNoOverlap((iv for iv in [ib, ia]), "n")):
        with pytest.raises(ValueError, match="^[A-Za-z]+: interval 'ia' belongs to another CpModel$"):
            call()
    # numpy arrays and generators of variables: another model's refused by name, the model's own taken
    for operands in (lambda *v: objects(*v), lambda *v: (e for e in v)):
        with pytest.raises(ValueError, match="^addCpGenConstrAllDifferent: variable 'x' belongs to another CpModel$"):
            B.addCpGenConstrAllDifferent(operands(z, x), "d")
    B.addCpGenConstrAllDifferent(objects(z, w), "d")
    B.addCpGenConstrMax(B.addVar(0, 10, Vtype.INTEGER, "m"), (e for e in [z, w]), "mx")
    B.addCpNoOverlap((iv for iv in [ib]), "n")
    assert B.optimize(MAX) == OPTIMAL and B.ObjVal == 19


# ---- what OnlyEnforceIf takes, on both back ends ------------------------------------------------------

def enforced_row(solver_id):
    """x, w in a model of `solver_id` (x in [0, 10], w an INTEGER in [0, 5]) and the handle of x <= 3."""
    model = new_model(solver_id)
    x, w = model.addVar(0, 10, Vtype.INTEGER, "x"), model.addVar(0, 5, Vtype.INTEGER, "w")
    return model, x, w, model.addCpConstr(x <= 3, "c")


# (CP-SAT's own OnlyEnforceIf attaches the literals before the one it refuses: the integer after a binary is
# CPLEX_CP's case alone)
@pytest.mark.parametrize("solver_id, kind", [
    ("CP", "integer"), ("CP", "binary of another CpModel('CP')"),
    ("CPLEX_CP", "integer"), ("CPLEX_CP", "integer after a binary"), ("CPLEX_CP", "binary of another CpModel('CP')"),
])
def test_only_enforce_if_refuses_a_literal_that_is_no_binary_of_the_model(solver_id, kind):
    other = new_model("CP")  # alive when the handle is made: on "CP" the handle then checks what it takes
    m, x, w, handle = enforced_row(solver_id)
    twin, tx, tw, _ = enforced_row(solver_id)
    b, own = other.addVar(0, 1, Vtype.BINARY, "b"), m.addVar(0, 1, Vtype.BINARY, "own")
    literals = {"integer": (w,), "integer after a binary": (own, w), "binary of another CpModel('CP')": (b,)}[kind]
    if kind.startswith("binary"):
        error, message = ValueError, "^OnlyEnforceIf: variable 'b' belongs to another CpModel$"
    else:
        error, message = RuntimeError, r"^w is not a binary variable\.$"
    with pytest.raises(error, match=message):
        handle.OnlyEnforceIf(*literals)
    if solver_id == "CPLEX_CP":
        assert [len(r) for r in records(m)] == [2]  # no literal attached
    m.addConstr(own == 0)
    twin.addConstr(twin.addVar(0, 1, Vtype.BINARY, "own") == 0)
    assert solved(m, x + w, MAX) == solved(twin, tx + tw, MAX) == 8


@pytest.mark.parametrize("solver_id", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("lb, ub, expected", [(0, 1, 15), (0, 0, 15), (1, 1, 8)])
def test_only_enforce_if_takes_an_integer_within_0_and_1(solver_id, lb, ub, expected):
    m, x, w, handle = enforced_row(solver_id)
    handle.OnlyEnforceIf(m.addVar(lb, ub, Vtype.INTEGER, "v"))
    assert solved(m, x + w, MAX) == expected  # v takes 0 where it can: x <= 3 is not enforced


# ---- names UTF-8 cannot hold, and names that are no str ----------------------------------------------

NAMED = {
    "addVar": lambda m, n: m.addConstr(m.addVar(0, 3, Vtype.INTEGER, n) <= m.x),
    "addVars": lambda m, n: m.addConstr(m.addVars(2, ub=3, name=n)[0] <= m.x),
    "addConstr": lambda m, n: m.addConstr(m.x <= 3, n),
    "addConstrs": lambda m, n: m.addConstrs([m.x <= 3], n),
    "newIntervalVar": lambda m, n: m.newIntervalVar(m.x, 2, m.y, n),
    "addNoOverlap": lambda m, n: m.addNoOverlap([m.i], None, n),
    "addCpNoOverlap": lambda m, n: m.addCpNoOverlap([m.i], n),
    "addCpConstr": lambda m, n: m.addCpConstr(m.x <= 3, n),
    "addCpGenConstrMax": lambda m, n: m.addCpGenConstrMax(m.x, [m.y, 3], n),
    "addCpGenConstrDivision": lambda m, n: m.addCpGenConstrDivision(m.x, m.y, 2, n),
    "addCpElement": lambda m, n: m.addCpElement(m.b, [1, 2], m.x, n),
    "addCpAllowedAssignments": lambda m, n: m.addCpAllowedAssignments([m.x], [(1,), (2,)], n),
    "addCpExprInDomain": lambda m, n: m.addCpExprInDomain(m.x, CpDomain.fromValue([1, 2]), n),
    "addCpBoolTrueOr": lambda m, n: m.addCpBoolTrueOr([m.b], n),
    "addGenConstrAnd": lambda m, n: m.addGenConstrAnd(m.b, [m.b], n),
    "addGenConstrAbs": lambda m, n: m.addGenConstrAbs(m.x, m.y, name=n),
    "addIndicator": lambda m, n: m.addIndicator(m.b, True, m.x <= 3, n),
    "addRange": lambda m, n: m.addRange(m.x, 1, 3, n),
}


@pytest.mark.parametrize("name, error, message", [
    ("\ud800", ValueError, r"name '\\ud800' cannot be encoded as UTF-8"),
    ("x\udfff", ValueError, r"name 'x\\udfff' cannot be encoded as UTF-8"),
    (["n"], TypeError, r"name must be a str, got \['n'\]"),
    (b"n", TypeError, "name must be a str, got b'n'"),
    (3, TypeError, "name must be a str, got 3"),
])
@pytest.mark.parametrize("operation", NAMED)
def test_a_name_that_is_no_text_utf8_holds_is_refused_at_the_call(m, operation, name, error, message):
    # docplex took it, and the solve failed on it (UnicodeEncodeError, TypeError) or left it out
    def build(model):
        model.x, model.y = model.addVar(0, 10, Vtype.INTEGER, "x"), model.addVar(0, 10, Vtype.INTEGER, "y")
        model.b = model.addVar(0, 1, Vtype.BINARY, "b")
        model.i = model.newIntervalVar(0, 2, None, "i")
        return model
    build(m)
    with pytest.raises(error, match=f"^{operation}: {message}"):
        NAMED[operation](m, name)
    assert records(m) == [] and m.numConstraints() == 0 and len(backend(m)._CplexCpSolver__intervals) == 1
    twin = build(new_model("CPLEX_CP"))
    NAMED[operation](m, "ok"), NAMED[operation](twin, "ok")  # the model takes the call as its twin does
    assert solved(m, m.x + m.y, MAX) == solved(twin, twin.x + twin.y, MAX)


@pytest.mark.parametrize("name, error", [("\ud800", ValueError), (["n"], TypeError), (b"n", TypeError)])
def test_a_model_name_that_is_no_text_utf8_holds_is_refused(name, error):
    with pytest.raises(error, match="^CpModel: name"):
        CpModel("CPLEX_CP", name=name)


# ---- arguments no solve could take ------------------------------------------------------------------

ZERO = "denom is 0, a division by zero$"


# (call, error, message, on "CP"): where "CP" is given, it refuses the call too, with the same error (in CP-SAT's
# words for a row that is no constraint, naming the min and max constraint in Chinese for a NaN)
REFUSED_AT_THE_CALL = [
    (lambda m, x, y: m.addCpConstr("q", "n"), TypeError, "^addCpConstr: the row must be a constraint, got 'q'$", True),
    (lambda m, x, y: m.addCpConstr(None, "n"), TypeError, "^addCpConstr: the row must be a constraint, got None$", True),
    (lambda m, x, y: m.addCpGenConstrMax(x, [y, math.nan], "n"), ValueError, "^addCpGenConstrMax: a value is NaN$", True),
    (lambda m, x, y: m.addCpGenConstrMin(x, [y, math.nan], "n"), ValueError, "^addCpGenConstrMin: a value is NaN$", True),
    (lambda m, x, y: m.addCpGenConstrMax(x, [y, math.inf], "n"), ValueError, "^addCpGenConstrMax: a value must be finite",
     True),
    (lambda m, x, y: m.addCpGenConstrMin(x, [y, "q"], "n"), TypeError, "^addCpGenConstrMin: a value must be a number",
     False),
    (lambda m, x, y: m.addCpGenConstrMultiplication(x, [y, math.nan], "n"), ValueError,
     "^addCpGenConstrMultiplication: a factor is NaN$", False),
    *[(lambda m, x, y, d=d: m.addCpGenConstrDivision(x, y, d, "n"), ValueError, "^addCpGenConstrDivision: " + ZERO, True)
      for d in (0, 0.0, -0.0, Fraction(0), Decimal(0), np.int64(0), np.array(0.0))],
    (lambda m, x, y: m.addCpGenConstrModulo(x, y, 0, "n"), ValueError, "^addCpGenConstrModulo: " + ZERO, True),
    (lambda m, x, y: m.addCpGenConstrDivision(x, y, 1.5, "n"), ValueError,
     "^addCpGenConstrDivision: denom must be a whole number, got 1.5$", False),
]


@pytest.mark.parametrize("solver_id, call, error, message", [
    (solver_id, *case[:3]) for solver_id in ("CP", "CPLEX_CP") for case in REFUSED_AT_THE_CALL
    if solver_id == "CPLEX_CP" or case[3]])
def test_arguments_no_solve_could_take_are_refused_at_the_call(solver_id, call, error, message):
    def build(model):
        return model, model.addVar(0, 10, Vtype.INTEGER, "x"), model.addVar(0, 10, Vtype.INTEGER, "y")
    m, x, y = build(new_model(solver_id))
    twin, tx, ty = build(new_model(solver_id))
    cplex = solver_id == "CPLEX_CP"
    with pytest.raises(error, match=message if cplex or ZERO in message else None):
        call(m, x, y)
    if cplex:
        assert records(m) == []
    assert solved(m, x + y, MAX) == solved(twin, tx + ty, MAX) == 20


@pytest.mark.parametrize("num, denom", [(7, 2.0), (7.0, np.array(2)), (Fraction(14, 2), Decimal(2))])
def test_division_by_a_whole_number_of_any_type(m, num, denom):
    q = m.addVar(-10, 10, Vtype.INTEGER, "q")
    m.addCpGenConstrDivision(q, num, denom, "d")
    assert solved(m, q, MAX) == 3
