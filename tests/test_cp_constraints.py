"""CpModelSolver's general and constraint-programming constraints, through CpModel, on CP-SAT."""
import math
from decimal import Decimal
from fractions import Fraction
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from ortools.sat.python import cp_model

from quor import CpModel
from quor.constants import CmpType, CpDomain, ObjType, OptimizationStatus, SOSType, Vtype

from model_state import state

MIN, MAX = ObjType.MINIMIZE, ObjType.MAXIMIZE
OPTIMAL = OptimizationStatus.OPTIMAL


def solved(m, objective, sense=MIN):
    m.setObjective(objective)
    assert m.optimize(sense) == OPTIMAL
    return m.ObjVal


def proto(m):
    return m._model._CpModelSolver__model.proto


def last_constraint(m):
    constraints = proto(m).constraints
    return constraints[len(constraints) - 1]  # the proto's lists take no negative index


@pytest.fixture
def m():
    return CpModel()


@pytest.fixture
def xy(m):
    m.x = m.addVar(0, 10, name="x")
    m.y = m.addVar(0, 10, name="y")
    return m


def cp_sat_optimum(build, sense=MAX):
    """The optimum of the same model written with cp_model by hand."""
    model = cp_model.CpModel()
    objective = build(model)
    (model.maximize if sense == MAX else model.minimize)(objective)
    solver = cp_model.CpSolver()
    assert solver.solve(model) == cp_model.OPTIMAL
    return solver.objective_value


# ---- general constraints -------------------------------------------------------------------

def test_or_of_constraints(xy):
    xy.addConstrOr([xy.x + xy.y <= 5, xy.x - xy.y == 1])
    assert (xy.numConstraints(), xy.numVars(Vtype.BINARY)) == (4, 2)

    def raw(model):
        x, y = model.new_int_var(0, 10, "x"), model.new_int_var(0, 10, "y")
        b = [model.new_bool_var(""), model.new_bool_var("")]
        model.add(x + y <= 5).only_enforce_if(b[0])
        model.add(x - y == 1).only_enforce_if(b[1])
        model.add(sum(b) == 1)
        return x + y
    assert solved(xy, xy.x + xy.y, MAX) == cp_sat_optimum(raw) == 19


def test_or_of_constraints_at_least_two(xy):
    xy.addConstrOr([xy.x + xy.y <= 5, xy.x - xy.y == 1], 2, CmpType.GREATER_EQUAL)
    assert solved(xy, xy.x + xy.y, MAX) == 5
    assert str(last_constraint(xy).linear.domain) == "[2, 9223372036854775807]"


def test_or_keeps_the_hole_of_a_not_equal(m):
    x = m.addVar(3, 5, name="x")
    m.addConstrOr([x != 3], name="ne")
    assert m.numConstraints() == 2  # the enforced item and the cardinality row
    assert solved(m, x) == 4
    assert proto(m).constraints[0].name == ""  # the facade does not pass the name


def test_or_on_the_back_end_names_and_counts_a_hole_once(m):
    x = m.addVar(3, 5, name="x")
    m._model.addConstrOr([x != 3, x <= 4], 1, CmpType.EQUAL, None, "or")
    assert m.numConstraints() == 3  # the enforced item, one row for x <= 4, the cardinality row
    assert [c.name for c in proto(m).constraints] == ["or"] * 3
    assert solved(m, x, MAX) == 5


@pytest.mark.parametrize("constr, big_m", [
    (lambda x, y: x + y <= 5, 15),      # hi(x + y) - 5
    (lambda x, y: x - y >= 7, 17),      # 7 - lo(x - y)
    (lambda x, y: x + y <= 30, 1),      # always holds: at least 1
])
def test_or_default_big_m_fits_the_domains(xy, constr, big_m):
    xy.addConstrOr([constr(xy.x, xy.y)])
    row = proto(xy).constraints[0].linear
    assert sorted(abs(c) for c in row.coeffs) == [1, 1, big_m]


def test_or_refuses_an_unknown_sense_before_adding(xy):
    with pytest.raises(Exception) as e:
        xy.addConstrOr([xy.x <= 3], cmp_type=7)
    assert type(e.value) is Exception and e.value.args == ("error value of cmpType",)
    assert (xy.numVars(), xy.numConstraints(), len(proto(xy).constraints)) == (2, 0, 0)


@pytest.mark.parametrize("M, objective", [(None, 4), (50, 4)])
def test_indicator(m, M, objective):
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 4, M, "i")
    m.addConstr(b == 1)
    assert solved(m, x, MAX) == objective
    coeffs = list(proto(m).constraints[0].linear.coeffs)
    assert max(abs(c) for c in coeffs) == (15 if M is None else 50)  # calc_ava_m(x - 4) = 10 + 4 + 1


def test_indicator_off_leaves_the_variable_free(m):
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 4)
    m.addConstr(b == 0)
    assert solved(m, x, MAX) == 10


def test_calc_ava_m(m):
    x = m.addVar(-5, 3, name="x")
    assert m._model.calc_ava_m(x - 2) == 8
    big = m.addVar(0, 10**12, name="big")
    assert m._model.calc_ava_m(3 * big) == 10**12


@pytest.mark.parametrize("binval, fixed, expected", [(True, 1, 4), (0, 0, 4), (True, 0, 10), (0, 1, 10)])
def test_add_indicator(m, binval, fixed, expected):
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    m.addIndicator(b, binval, x <= 4, "k" if binval is True else "")
    m.addConstr(b == fixed)
    assert m.numConstraints() == 2
    assert proto(m).constraints[0].name == ("k" if binval is True else "")
    assert solved(m, x, MAX) == expected


INDICATORS = {
    "addIndicator": lambda m, c, binval, x: m.addIndicator(c, binval, x <= 4, "k"),
    "addGenConstrIndicator": lambda m, c, binval, x: m.addGenConstrIndicator(c, binval, x, CmpType.LESS_EQUAL, 4),
}


@pytest.mark.parametrize("form", list(INDICATORS))
@pytest.mark.parametrize("bounds", [(0, 0.5), (0, 1)])
def test_an_indicator_refuses_a_scaled_binvar(form, bounds):
    # c in [0, 0.5] scaled by 2 reads its bounds as 0 and 1 and takes 0.5: both back ends took it
    m = CpModel("CP", "", True)
    x = m.addVar(0, 10, name="x")
    c = m.addVar(*bounds, Vtype.INTEGER, "c", scale_factor=2)
    with pytest.raises(RuntimeError, match=r"^c is not a binary variable\.$"):
        INDICATORS[form](m, c, True, x)
    assert m.numConstraints() == 0


@pytest.mark.parametrize("form", list(INDICATORS))
@pytest.mark.parametrize("binval, fixed, expected", [(True, 0, 4), (False, 0, 10), (True, 1, 10)])
def test_an_indicator_takes_a_negated_literal(m, form, binval, fixed, expected):
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    INDICATORS[form](m, b.Not(), binval, x)
    m.addConstr(b == fixed)
    assert solved(m, x, MAX) == expected


@pytest.mark.parametrize("form", list(INDICATORS))
def test_an_indicator_refuses_a_binval_of_a_negated_literal(m, form):
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    with pytest.raises(ValueError, match=f"^{form}: binval must be 0, 1, True or False, got 2$"):
        INDICATORS[form](m, b.Not(), 2, m.addVar(0, 10, name="x"))


def test_abs(m):
    x = m.addVar(-5, 3, name="x")
    r = m.addVar(0, 10, name="r")
    m.addGenConstrAbs(r, x, 7, "a")
    m.addConstr(x == -3)
    assert solved(m, r, MAX) == 3 and m.numConstraints() == 2


def test_abs_of_scaled_operands():
    m = CpModel("CP", "", True)
    x = m.addVar(-0.5, 0.3, scale_factor=10)
    r = m.addVar(0, 1, scale_factor=10)
    m.addGenConstrAbs(r, x * 1)
    m.setObjective(r)
    assert m.optimize(MAX) == OPTIMAL and r.X == 0.5
    u = m.addVar(0, 1)
    with pytest.raises(AssertionError) as e:
        m.addGenConstrAbs(u, x)
    assert e.value.args == ("绝对值约束中缩放比例不一致",)
    assert m.numConstraints() == 1


def test_pwl_step_takes_its_big_m_from_the_domains(m):
    x = m.addVar(0, 10, name="x")
    y = m.addVar(0, 10, name="y")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.addGenConstrPWL(x, y, [4], [1, 5])
        m.addConstr(x == 7)
        assert solved(m, y) == 5
    assert max(abs(c) for c in proto(m).constraints[1].linear.coeffs) <= 10


def product_bounds(ys, fb, fy):
    """min and max of z when b = fb and y = fy."""
    out = []
    for sense in (MIN, MAX):
        n = CpModel()
        b, y, z = n.addVar(0, 1, Vtype.BINARY), n.addVar(ys[0], ys[1]), n.addVar(-20, 20)
        n.addGenConstrMultiply(z, (y, b), "p")
        n.addConstr(b == fb)
        n.addConstr(y == fy)
        out.append(solved(n, z, sense))
    return out


@pytest.mark.parametrize("ys", [(-3, 5), (2, 6)])
def test_multiply_is_exact_for_any_sign(ys):
    for fb in (0, 1):
        for fy in ys:
            assert product_bounds(ys, fb, fy) == [fb * fy] * 2


def test_multiply_adds_four_rows(m):
    z = m.addVar(-20, 20)
    m.addGenConstrMultiply(z, (m.addVar(0, 1, Vtype.BINARY), m.addVar(-3, 5)), "p")
    assert m.numConstraints() == 4 and {c.name for c in proto(m).constraints} == {"p"}


@pytest.mark.parametrize("vars_, message", [
    (lambda m: (m.addVar(0, 5), m.addVar(0, 5)), "At least one binary variable is required."),
    (lambda m: (m.addVar(0, 1, Vtype.BINARY),) * 3, "Only need two variables"),
])
def test_multiply_refusals(m, vars_, message):
    z = m.addVar(0, 5)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        m.addGenConstrMultiply(z, vars_(m))
    assert m.numConstraints() == 0


def test_range(m):
    x = m.addVar(0, 10, name="x")
    assert m.addRange(2 * x, 4, 8, "r") is None
    assert solved(m, x, MAX) == 4 and m.numConstraints() == 1
    m.addRange(x, 5, 3, "r2")
    assert m.numConstraints() == 2


@pytest.mark.parametrize("op, n, delta", [("addGenConstrAnd", 3, 5), ("addGenConstrOr", 2, 4), ("addGenConstrXOr", 2, 5)])
def test_logic_counts(m, op, n, delta):
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    bs = [m.addVar(0, 1, Vtype.BINARY) for _ in range(n)]
    getattr(m, op)(r, bs, "g")
    assert m.numConstraints() == delta


@pytest.mark.parametrize("op", ["addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"])
@pytest.mark.parametrize("bad", ["resvar", "member"])
def test_logic_refusal_counts_nothing(m, op, bad):
    # the operands are checked before anything is added or counted
    r = m.addVar(0, 5 if bad == "resvar" else 1, name="r")
    bs = [m.addVar(0, 1, Vtype.BINARY), m.addVar(0, 5 if bad == "member" else 1, name="y")]
    with pytest.raises(RuntimeError, match="is not a binary variable"):
        getattr(m, op)(r, bs, "g")
    assert m.numConstraints() == 0 and len(proto(m).constraints) == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda m, r, bs: m.addGenConstrXOr(r, bs), ValueError, "length of vars must be 2"),
    (lambda m, r, bs: m.addGenConstrXOr(r, bs[:1]), ValueError, "length of vars must be 2"),
    (lambda m, r, bs: m.addGenConstrPWL(bs[0], r, [1, 2], [1, 2]), AssertionError, "分段函数设置异常"),
    (lambda m, r, bs: m.addGenConstrPWL(bs[0], r, [1], [1, 2], [CmpType.EQUAL]), AssertionError,
     "分段函数设置异常"),
])
def test_interface_refusals(m, call, error, message):
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    bs = [m.addVar(0, 1, Vtype.BINARY) for _ in range(3)]
    with pytest.raises(error) as e:
        call(m, r, bs)
    assert type(e.value) is error and e.value.args == (message,)
    assert (m.numConstraints(), m.numVars(), len(proto(m).constraints)) == (0, 4, 0)


@pytest.mark.parametrize("kind, expected", [(SOSType.SOS1, 5), (SOSType.SOS2, 10)])
def test_sos(m, kind, expected):
    xs = [m.addVar(0, 5) for _ in range(3)]
    m.addSOS(kind, xs)
    assert solved(m, xs[0] + xs[1] + xs[2], MAX) == expected


# ---- intervals ------------------------------------------------------------------------------

def test_no_overlap_of_two_intervals(m):
    s1, s2 = m.addVar(0, 10), m.addVar(0, 10)
    i1 = m.newIntervalVar(s1, 3, name="a")
    i2 = m.newIntervalVar(s2, 4, name="b")
    m.addNoOverlap([i1, i2], None, "n")
    m.addConstr(s1 == 0)
    assert solved(m, s2) == 3 and m.numConstraints() == 2


@pytest.mark.parametrize("call, kind", [
    (lambda m, s, e, b: m.newIntervalVar(0.9, 3.7), "fixed"),
    (lambda m, s, e, b: m.newIntervalVar(s, 3, is_present=False), "optional"),
    (lambda m, s, e, b: m.newIntervalVar(s, 3, e, is_present=False), "optional"),
    (lambda m, s, e, b: m.newIntervalVar(s, 3, e, is_present=b), "optional"),
    (lambda m, s, e, b: m.newIntervalVar(s, 3, e), "mandatory"),
])
def test_interval_kinds(m, call, kind):
    s, e, b = m.addVar(0, 10), m.addVar(0, 20), m.addVar(0, 1, Vtype.BINARY)
    iv = call(m, s, e, b)
    c = proto(m).constraints[iv.index]
    assert bool(len(c.enforcement_literal)) == (kind == "optional")
    if kind == "fixed":
        assert (c.interval.start.offset, c.interval.size.offset) == (0, 3)


@pytest.mark.parametrize("size", [Fraction(6), Decimal(6), np.int64(6), np.float64(6.0), 6.0])
@pytest.mark.parametrize("with_end", [False, True])
def test_a_whole_interval_size_of_any_type_is_the_int(size, with_end):
    def solve(size):
        m = CpModel()
        s, e = m.addVar(0, 10), m.addVar(0, 20)
        iv = m.newIntervalVar(s, size, e if with_end else None)
        m.addConstr(s >= 2)
        assert m.optimize(MIN) == OPTIMAL
        return str(proto(m).constraints[iv.index].interval.size), s.X
    assert solve(size) == solve(6)


@pytest.mark.parametrize("bound", [np.bool_(True), np.bool_(False)])
def test_addrange_takes_a_numpy_bool_as_the_int(bound):
    def solve(bound):
        m = CpModel()
        x = m.addVar(0, 5)
        m.addRange(x, bound, 5)
        return solved(m, x), list(proto(m).constraints[-1].linear.domain)
    assert solve(bound) == solve(int(bound))


def test_absent_optional_interval_lets_a_second_one_overlap(m):
    s1, s2 = m.addVar(0, 10), m.addVar(0, 10)
    e1, e2 = m.addVar(0, 20), m.addVar(0, 20)
    i1 = m.newIntervalVar(s1, 5, e1, is_present=False)
    i2 = m.newIntervalVar(s2, 5, e2)
    m.addCpNoOverlap([i1, i2])
    m.addConstr(s1 == 0)
    assert solved(m, s2) == 0


@pytest.mark.parametrize("call, message", [
    (lambda m, s, v: m.newIntervalVar(s, v), "newIntervalVar end 不存在时,size必须为整数"),
])
def test_interval_refusals(m, call, message):
    with pytest.raises(AssertionError) as e:
        call(m, m.addVar(0, 5), m.addVar(1, 3))
    assert e.value.args == (message,)


@pytest.mark.parametrize("call, message", [
    (lambda m, s: m.newIntervalVar(s, s * 1, s + 0), "newIntervalVar 不允许缩放"),
    (lambda m, s: m.newIntervalVar(s, 3), "newIntervalVar缩放比例不一致"),
])
def test_scaled_interval_refused(call, message):
    m = CpModel("CP", "", True)
    s = m.addVar(0, 1, scale_factor=10)
    with pytest.raises(AssertionError) as e:
        call(m, s)
    assert e.value.args == (message,) and len(proto(m).constraints) == 0


# ---- scaled constraint-programming constraints ------------------------------------------------

@pytest.fixture
def sm():
    return CpModel("CP", "", True)


def test_scaled_min(sm):
    x = sm.addVar(0.3, 0.8, scale_factor=10)
    t = sm.addVar(0, 1)
    items = [5, x]
    sm.addCpGenConstrMin(t, items)
    assert items == [5, x]  # the caller's list is left alone
    assert t._scale_factor == 10 and (t.LB, t.UB) == (0, 10)
    assert t._domain.min() == 0 and t._domain.max() == 10
    sm.setObjective(t)
    assert sm.optimize(MAX) == OPTIMAL and t.X == 0.8


def test_a_scaled_target_leaves_a_variable_made_alike_as_it_was(sm):
    x = sm.addVar(0.3, 0.8, scale_factor=10)
    t, u = sm.addVar(0, 1), sm.addVar(0, 1)
    sm.addCpGenConstrMax(t, [x])
    assert (t._scale_factor, t.LB, t.UB) == (10, 0, 10)
    assert u._scale_factor is None and (u.LB, u.UB) == (0, 1) and (u._domain.min(), u._domain.max()) == (0, 1)
    sm.setObjective(t + u)
    assert sm.optimize(MAX) == OPTIMAL and (t.X, u.X) == (0.8, 1)


def test_scaled_max_with_a_number_exactly_scaled(sm):
    x = sm.addVar(0, 0.3, scale_factor=10)
    t = sm.addVar(0, 1, scale_factor=10)
    sm.addCpGenConstrMax(t, (0.2, x))
    sm.setObjective(t)
    assert sm.optimize(MIN) == OPTIMAL and t.X == 0.2


@pytest.mark.parametrize("items, target, error, message", [
    (lambda x, y: [x, 5], None, AssertionError, "最小值最大值约束中缩放比例不一致"),
    (lambda x, y: [y, x], None, AssertionError, "最小值最大值约束中缩放比例不一致"),
    (lambda x, y: [2.55, x], None, ValueError, None),
    (lambda x, y: [5, x], 100, AssertionError, "最小值最大值约束中缩放比例不一致"),
    (lambda x, y: [5, x], "int", AssertionError, ""),
])
def test_scaled_min_refusals(sm, items, target, error, message):
    x = sm.addVar(0, 1, scale_factor=10)
    y = sm.addVar(0, 1)
    t = 3 if target == "int" else sm.addVar(0, 1, scale_factor=target)
    with pytest.raises(error) as e:
        sm.addCpGenConstrMin(t, items(x, y))
    if message is not None:
        assert e.value.args == ((message,) if message else ())
    assert sm.numConstraints() == 0 and len(proto(sm).constraints) == 0


def extremes(m, objective):
    """(min, max) of the objective, set once."""
    m.setObjective(objective)
    found = []
    for sense in (MIN, MAX):
        assert m.optimize(sense) == OPTIMAL
        found.append(m.ObjVal)
    return tuple(found)


# Max and min over affine expressions, which CP-SAT's add_max_equality and add_min_equality take: a scaling model
# answers as one without scaling and as CP-SAT by hand, and nothing is printed (CP-SAT printed the operand it could
# not read, after it had written part of the constraint).
AFFINE_EXTREMES = {
    "x + 1, 3": lambda x, y: [x + 1, 3],
    "x + 1, y": lambda x, y: [x + 1, y],
    "2 * x - 1, y + 2": lambda x, y: [2 * x - 1, y + 2],
    "x - y, -x, 4": lambda x, y: [x - y, -x, 4],
    "x, y, 3": lambda x, y: [x, y, 3],
}


@pytest.mark.parametrize("op", ["Max", "Min"])
@pytest.mark.parametrize("items", AFFINE_EXTREMES)
def test_max_and_min_over_affine_expressions_answer_as_without_scaling(op, items, capfd):
    def by_hand(sense):
        model = cp_model.CpModel()
        x, y = model.new_int_var(-20, 10, "x"), model.new_int_var(-20, 5, "y")
        t = model.new_int_var(-100, 100, "t")
        (model.add_max_equality if op == "Max" else model.add_min_equality)(t, AFFINE_EXTREMES[items](x, y))
        (model.maximize if sense == MAX else model.minimize)(t)
        solver = cp_model.CpSolver()
        assert solver.solve(model) == cp_model.OPTIMAL
        return solver.objective_value

    for scale in (False, True):
        m = CpModel("CP", "", scale)
        x, y = m.addVar(-20, 10, Vtype.INTEGER, "x"), m.addVar(-20, 5, Vtype.INTEGER, "y")
        t = m.addVar(-100, 100, Vtype.INTEGER, "t")
        getattr(m, "addCpGenConstr" + op)(t, AFFINE_EXTREMES[items](x, y), "e")
        assert extremes(m, t) == (by_hand(MIN), by_hand(MAX))
        assert m.numConstraints() == 1 and len(proto(m).constraints) == 1
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("op, items, want", [
    ("Max", lambda x, z: [1, x + 0.5], (1, 3)),
    ("Min", lambda x, z: [1, x + 0.5], (0.5, 1)),
    ("Max", lambda x, z: [x - 0.5, z + 0.2], (0.2, 2.7)),
    ("Min", lambda x, z: [x - 0.5, z], (-0.5, 2)),
])
def test_scaled_max_and_min_over_scaled_expressions(sm, op, items, want, capfd):
    # x and z in [0, 2.5], in tenths: the target takes their factor
    x = sm.addVar(0, 2.5, scale_factor=10, name="x")
    z = sm.addVar(0, 2.5, scale_factor=10, name="z")
    t = sm.addVar(-10, 10, name="t")
    getattr(sm, "addCpGenConstr" + op)(t, items(x, z))
    assert t._scale_factor == 10
    assert extremes(sm, t) == want
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("op", ["Max", "Min"])
@pytest.mark.parametrize("items, error", [
    (lambda x, z: [x + 1, 3, "a"], TypeError),
    (lambda x, z: [2**62, z + 0.5], ValueError),
    (lambda x, z: [z + 0.5, x + 1], AssertionError),
    (lambda x, z: [x + 1, None], TypeError),
], ids=["text", "2**62 once scaled", "two factors", "None"])
def test_refused_scaled_max_and_min_leave_the_model_as_its_twin(op, items, error, capfd, tmp_path):
    # every operand read before anything is added or changed: no cut-down row, the target keeps its scale
    def built():
        m = CpModel("CP", "", True)
        x = m.addVar(-20, 10, Vtype.INTEGER, "x")
        z = m.addVar(0, 2.5, scale_factor=10, name="z")
        t = m.addVar(-20, 20, Vtype.INTEGER, "t")
        return m, x, z, t

    m, x, z, t = built()
    with pytest.raises(error):
        getattr(m, "addCpGenConstr" + op)(t, items(x, z))
    twin = built()
    assert (t._scale_factor, t.LB, t.UB) == (None, -20, 20)
    assert state(m, t, tmp_path / "m.txt") == state(twin[0], twin[3], tmp_path / "t.txt")
    assert capfd.readouterr().out == ""


def test_min_without_scaling_refuses_a_fraction_before_cp_sat(m):
    x = m.addVar(0, 30)
    t = m.addVar(-5, 30)
    with pytest.raises(ValueError):
        m.addCpGenConstrMin(t, [x, 2.5])
    assert m.numConstraints() == 0 and len(proto(m).constraints) == 0
    m.addCpGenConstrMin(t, [x, 25.0])
    m.addConstr(x == 30)
    assert solved(m, t, MAX) == 25


def test_scaled_multiplication(sm):
    x = sm.addVar(0.5, 0.5, scale_factor=10)
    y = sm.addVar(0.25, 0.25, scale_factor=100)
    z = sm.addVar(0, None)
    items = [x * 1, y]
    sm.addCpGenConstrMultiplication(z, items)
    assert type(items[0]).__name__ == "CpVarAffine"  # the caller's list is left alone
    assert z._scale_factor == 1000
    assert sm.optimize() == OPTIMAL and z.X == 0.125


@pytest.mark.parametrize("target, error, message", [
    (lambda m: m.addVar(0, 100), AssertionError, "addCpGenConstrMultiplication 中target的Ub需要为INFINITY"),
    (lambda m: m.addVar(0, None, scale_factor=10), ValueError, "target var can not be scaled"),
])
def test_multiplication_refusals(sm, target, error, message):
    x = sm.addVar(0, 1, scale_factor=10)
    with pytest.raises(error) as e:
        sm.addCpGenConstrMultiplication(target(sm), [x, x])
    assert e.value.args == (message,) and sm.numConstraints() == 0


def test_division_and_modulo(m):
    x = m.addVar(0, 20, name="x")
    q = m.addVar(0, 20, name="q")
    r = m.addVar(0, 20, name="r")
    m.addCpGenConstrDivision(q, x, 3, "d")
    m.addCpGenConstrModulo(r, x, 3, "m")
    m.addConstr(x == 17)
    assert solved(m, q + r) == 7 and m.numConstraints() == 3


def test_scaled_modulo_refusals(sm):
    x = sm.addVar(0, 2, scale_factor=10)
    u = sm.addVar(0, 20, scale_factor=1)
    r = sm.addVar(0, 20)
    with pytest.raises(AssertionError) as e:
        sm.addCpGenConstrModulo(r, x, 3, "m")
    assert e.value.args == ("addCpGenConstrModulo中的参数不允许缩放",)
    with pytest.raises(TypeError):
        sm.addCpGenConstrModulo(r, u * 0.5, 3, "m")
    sm.addCpGenConstrModulo(r, u * 1, 3, "m")
    assert sm.numConstraints() == 1 and len(proto(sm).constraints) == 1


# A modulo by an expression whose lowest value over its variables' domains (d in [-3, 3], e in [0, 3]) is 0 or
# less: CP-SAT takes it and its solve ends in an error. Refused at the call, as a variable is; one above 0 is taken.
MODULO_DIVISORS = {
    "-d": (lambda d, e: -d, True),
    "2 * d + 1": (lambda d, e: 2 * d + 1, True),
    "e - 1": (lambda d, e: e - 1, True),
    "d + e": (lambda d, e: d + e, True),
    "0 * d": (lambda d, e: 0 * d, True),
    "d + e + 3": (lambda d, e: d + e + 3, True),
    "e + 1": (lambda d, e: e + 1, False),
    "4 - d": (lambda d, e: 4 - d, False),
    "d + e + 10": (lambda d, e: d + e + 10, False),
}


@pytest.mark.parametrize("scale", [False, True])
@pytest.mark.parametrize("case", MODULO_DIVISORS)
def test_a_modulo_by_an_expression_that_can_reach_0_or_below_is_refused(scale, case, tmp_path):
    def built():
        m = CpModel("CP", "", scale)
        d = m.addVar(-3, 3, Vtype.INTEGER, "d")
        e = m.addVar(0, 3, Vtype.INTEGER, "e")
        x = m.addVar(17, 17, Vtype.INTEGER, "x")
        r = m.addVar(-20, 20, Vtype.INTEGER, "r")
        return m, d, e, x, r

    make, refused = MODULO_DIVISORS[case]
    m, d, e, x, r = built()
    if refused:
        with pytest.raises(ValueError, match="^addCpGenConstrModulo: denom must be above 0, got "):
            m.addCpGenConstrModulo(r, x, make(d, e), "m")
        twin = built()
        assert state(m, r + d + e, tmp_path / "m.txt") == state(twin[0], twin[4] + twin[1] + twin[2], tmp_path / "t.txt")
        return
    m.addCpGenConstrModulo(r, x, make(d, e), "m")

    def by_hand(model):
        d, e = model.new_int_var(-3, 3, "d"), model.new_int_var(0, 3, "e")
        r = model.new_int_var(-20, 20, "r")
        model.add_modulo_equality(r, 17, make(d, e))
        return r

    assert solved(m, r, MAX) == cp_sat_optimum(by_hand) and m.numConstraints() == 1


def test_scaled_tables(sm):
    x = sm.addVar(0, 10, scale_factor=100)
    sm.addCpAllowedAssignments([x], [(2.3,), (4.1,)])
    sm.setObjective(x)
    assert sm.optimize() == OPTIMAL and x.X == 2.3
    assert sorted(proto(sm).constraints[0].table.values) == [230, 410]


@pytest.mark.parametrize("scale, variables, rows", [
    (True, lambda m: [m.addVar(0, 10)], [(2.7,)]),
    (True, lambda m: [m.addVar(0, 1, scale_factor=10)], [(0.25,)]),
    (True, lambda m: [m.addVar(0, 10)], [(1,), (1, 2)]),
    (False, lambda m: [m.addVar(0, 10), m.addVar(0, 10)], [(1, 2), (1,)]),
])
@pytest.mark.parametrize("op", ["addCpAllowedAssignments", "addCpForbiddenAssignments"])
def test_table_refusals_add_nothing(scale, variables, rows, op):
    m = CpModel("CP", "", scale)
    with pytest.raises(ValueError):
        getattr(m, op)(variables(m), rows)
    assert m.numConstraints() == 0 and len(proto(m).constraints) == 0


def scaled_pair(m):
    """x in [0, 1.5] and y in [0, 1.5], both of scale factor 2 where the model scales, and a 0-1 integer b."""
    factor = 2 if m._model._enable_scale else None
    m.x = m.addVar(0, 1.5 if factor else 1, scale_factor=factor, name="x")
    m.y = m.addVar(0, 1.5 if factor else 1, scale_factor=factor, name="y")
    m.b = m.addVar(0, 1, Vtype.INTEGER, "b")


@pytest.mark.parametrize("build, sense, expected", [
    (lambda m: m.addConstr(m.x <= 1), MAX, 1.0),  # the row the others must agree with
    (lambda m: m.addRange(m.x, 0, 1), MAX, 1.0),
    (lambda m: m.addRange(m.x, 0.5, 1), MIN, 0.5),
    (lambda m: m.addRange(2 * m.x, 0, 1), MAX, 0.5),
    (lambda m: m.addRange(m.x + 0, 0, 1), MAX, 1.0),  # its sides times the expression's factor
    (lambda m: m.addRange(m.x + 0.5, 1, 1.5), MIN, 0.5),
    (lambda m: m.addCpExprInDomain(m.x, CpDomain.fromInterval([[0, 1]])), MAX, 1.0),
    (lambda m: m.addCpExprInDomain(m.x, CpDomain.fromInterval([[0, 0.5], 1])), MAX, 1.0),
    (lambda m: m.addCpExprInDomain(m.x, CpDomain.fromValue([0, 1])), MAX, 1.0),
    (lambda m: m.addCpExprInDomain(m.x, CpDomain.fromValue([0.5, 1.5])), MIN, 0.5),
    (lambda m: m.addCpElement(m.b, [m.x, m.x], 1), MAX, 1.0),
    (lambda m: m.addCpElement(m.b, [m.y, 0.5], m.x), MAX, 1.5),
    (lambda m: m.addCpElement(m.b, [0.5, 1], m.x), MAX, 1.0),
])
def test_scaled_values_are_in_the_variables_units(sm, build, sense, expected):
    scaled_pair(sm)
    build(sm)
    sm.setObjective(sm.x + 0)
    assert sm.optimize(sense) == OPTIMAL and sm.x.X == expected


@pytest.mark.parametrize("scale, build, error, message", [
    (True, lambda m: m.addRange(m.x, 0.3, 1), ValueError, "^addRange: 0.3 times the scale factor 2 is not a whole number$"),
    (False, lambda m: m.addRange(m.b, 0.5, 1.2), ValueError, "^addRange: 0.5 is not a whole number$"),
    (True, lambda m: m.addRange(m.x + 0, 0.3, 1), ValueError, "^addRange: 0.3 times the scale factor 2 is not a whole number$"),
    (True, lambda m: m.addConstrOr([m.x <= 1, m.x >= 1.5]), TypeError, "^addConstrOr: a constraint over the scaled variable 'x'"),
    (True, lambda m: m.addCpExprInDomain(m.x, CpDomain.fromValue([0.3])), ValueError, "^addCpExprInDomain: 0.3 times"),
    (True, lambda m: m.addCpElement(m.x, [m.y, 1], m.y), ValueError, "^addCpElement: the index cannot be scaled$"),
    (True, lambda m: m.addCpElement(m.b, [m.x, m.b], 1), AssertionError, "^addCpElement中缩放比例不一致$"),
    (True, lambda m: m.addCpElement(m.b, [m.x, 0.3], 1), ValueError, "^addCpElement: 0.3 times"),
])
def test_scaled_value_refusals_add_nothing(scale, build, error, message):
    m = CpModel("CP", "", scale)
    scaled_pair(m)
    with pytest.raises(error, match=message):
        build(m)
    assert m.numConstraints() == 0 and len(proto(m).constraints) == 0


@pytest.mark.parametrize("build, expected", [
    (lambda m, x, N: m.addCpExprInDomain(x * 2, CpDomain.fromInterval([[N(0), N(1)]])), 0.5),
    (lambda m, x, N: m.addCpExprInDomain(2 * x, CpDomain.fromValue([N(1)])), 0.5),
    (lambda m, x, N: m.addCpExprInDomain(x * 20, CpDomain.fromValue([N(10), N(20)])), 1.0),
    (lambda m, x, N: m.addRange(x * 20, N(4), N(30)), 1.5),
])
@pytest.mark.parametrize("N", [float, np.float64, np.float32, Fraction, Decimal, int])
def test_values_over_a_multiple_of_a_scaled_variable(build, expected, N):
    """Whole values of any type over k * x (x of scale factor 2) are taken in the
    expression's units, as ints are."""
    m = CpModel("CP", "", True)
    x = m.addVar(0, 5, Vtype.INTEGER, "x", scale_factor=2)
    build(m, x, N)
    m.setObjective(x + 0)
    assert m.optimize(MAX) == OPTIMAL and m.numConstraints() == 1 and x.X == expected


@pytest.mark.parametrize("build", [
    lambda m, x: m.addCpExprInDomain(x * 2, CpDomain.fromInterval([[0, 0.5]])),
    lambda m, x: m.addCpExprInDomain(x * 2, CpDomain.fromValue([np.float64(1.5)])),
    lambda m, x: m.addRange(x * 2, 0, Fraction(1, 2)),
])
def test_values_over_a_multiple_of_a_scaled_variable_not_whole(build):
    m = CpModel("CP", "", True)
    x = m.addVar(0, 5, Vtype.INTEGER, "x", scale_factor=2)
    with pytest.raises(ValueError, match=r"^(addCpExprInDomain|addRange): \S+ is not a whole number$"):
        build(m, x)
    assert m.numConstraints() == 0 and len(proto(m).constraints) == 0


def test_forbidden_assignments(m):
    x = m.addVar(0, 3)
    m.addCpForbiddenAssignments([x], [(3,), (2,)])
    assert solved(m, x, MAX) == 1


# ---- builders ---------------------------------------------------------------------------------

def test_all_different(m):
    xs = [m.addVar(1, 3) for _ in range(3)]
    m.addCpGenConstrAllDifferent(xs)
    assert solved(m, xs[0] + 2 * xs[1] + 3 * xs[2]) == 10


def test_scaled_all_different_converts_into_a_new_list(sm):
    xs = [sm.addVar(1, 3) for _ in range(3)]
    items = [xs[0] * 1, xs[1], xs[2]]
    sm.addCpGenConstrAllDifferent(items)
    assert type(items[0]).__name__ == "CpVarAffine"
    assert solved(sm, xs[0] + 2 * xs[1] + 3 * xs[2]) == 10
    with pytest.raises(TypeError):
        sm.addCpGenConstrAllDifferent([xs[0] * 0.5, xs[1] * 0.5])
    with pytest.raises(AssertionError) as e:
        sm.addCpGenConstrAllDifferent([xs[0], sm.addVar(0, 1, scale_factor=10)])
    assert e.value.args == ("addCpGenConstrAllDifferent约束中缩放比例不一致",)
    assert sm.numConstraints() == 1


def test_circuit(m):
    dist = [[0, 2, 9, 10], [1, 0, 6, 4], [15, 7, 0, 8], [6, 3, 12, 0]]
    arcs, cost = [], []
    for i in range(4):
        for j in range(4):
            if i != j:
                b = m.addVar(0, 1, Vtype.BINARY)
                arcs.append((i, j, b))
                cost.append(dist[i][j] * b)
    m.addCpCircuit(arcs, "c")
    assert solved(m, m.Sum(cost)) == 21


def test_cumulative(m):
    starts = [m.addVar(0, 10) for _ in range(3)]
    end = m.addVar(0, 20)
    ivs = [m.newIntervalVar(s, d) for s, d in zip(starts, (2, 3, 4))]
    m.addCpGenConstrCumulative(ivs, [1, 1, 1], 2, "cu")
    for s, d in zip(starts, (2, 3, 4)):
        m.addConstr(end >= s + d)
    assert solved(m, end) == 5


@pytest.mark.parametrize("build, sense, expected", [
    (lambda m, b: m.addCpBoolTrueOr(b), MIN, 1),
    (lambda m, b: m.addCpBoolTrueAnd(b), MIN, 3),
    (lambda m, b: m.addCpAtLeastOneIsTrue(b), MIN, 1),
    (lambda m, b: m.addCpAtMostOneIsTrue(b), MAX, 1),
    (lambda m, b: m.addCpBoolTrueXor(b), MAX, 3),
    (lambda m, b: m.addCpImplication(b[0], b[1]), MIN, 0),
    (lambda m, b: m.addCpExactlyNumIsTrue(b, 2), MAX, 2),
    (lambda m, b: m.addCpExactlyOneIsTrue(b), MAX, 1),
])
def test_boolean_builders(m, build, sense, expected):
    b = [m.addVar(0, 1, Vtype.BINARY) for _ in range(3)]
    build(m, b)
    assert m.numConstraints() == 1
    assert solved(m, m.Sum(b), sense) == expected


def test_exactly_num_and_one_return_none(m):
    b = [m.addVar(0, 1, Vtype.BINARY) for _ in range(2)]
    assert m.addCpExactlyNumIsTrue(b, 1, "c") is None
    assert m.addCpExactlyOneIsTrue(b, "c") is None
    assert [c.name for c in proto(m).constraints] == ["c", "c"]


def test_element_inverse_map_domain(m):
    i = m.addVar(0, 2)
    t = m.addVar(0, 20)
    m.addCpElement(i, [5, 9, 7], t, "e")
    assert solved(m, t, MAX) == 9
    n = CpModel()
    f = [n.addVar(0, 2) for _ in range(3)]
    g = [n.addVar(0, 2) for _ in range(3)]
    n.addCpInverse(f, g, "inv")
    n.addConstr(f[0] == 2)
    assert solved(n, g[2]) == 0
    k = CpModel()
    v = k.addVar(0, 2)
    bs = [k.addVar(0, 1, Vtype.BINARY) for _ in range(3)]
    assert k.addCpMapDomain(v, bs, 0, "md") is None
    assert {c.name for c in proto(k).constraints} == {""}  # the name is not passed on
    k.addConstr(bs[2] == 1)
    assert solved(k, v) == 2 and k.numConstraints() == 2


def test_automaton(m):
    xs = [m.addVar(0, 1) for _ in range(3)]
    m.addCpGenConstrAutomaton(xs, 0, [1], [(0, 0, 0), (0, 1, 1), (1, 0, 1)], "a")
    assert solved(m, m.Sum(xs), MAX) == 1


def test_scaled_automaton_refused(sm):
    x = sm.addVar(0, 1, scale_factor=10)
    with pytest.raises(ValueError, match="^Automaton cannot be scaled$"):
        sm.addCpGenConstrAutomaton([x], 0, [1], [(0, 1, 1)], "a")
    assert sm.numConstraints() == 0


def test_reservoir(m):
    t = [m.addVar(0, 5) for _ in range(2)]
    r = m.addCpGenConstrFlowBalance(t, [2, -2], 0, 2, None, "r")
    assert m.numConstraints() == 0 and r.name == ""
    a = [m.addVar(0, 1, Vtype.BINARY) for _ in range(2)]
    r = m.addCpGenConstrFlowBalance(t, [2, -2], 0, 2, a, "ra")
    assert m.numConstraints() == 1 and r.name == "ra"
    assert solved(m, t[1] - t[0]) == 0


def test_cp_constr_returns_the_named_constraint(m):
    x = m.addVar(0, 10)
    c = m.addCpConstr(x <= 5, "c")
    assert c.name == "c" and m.numConstraints() == 1
    c.only_enforce_if(m.addVar(0, 1, Vtype.BINARY))


def test_no_overlap_2d(m):
    xs, ys = [m.addVar(0, 4) for _ in range(2)], [m.addVar(0, 4) for _ in range(2)]
    xi = [m.newIntervalVar(v, 2) for v in xs]
    yi = [m.newIntervalVar(v, 2) for v in ys]
    m.addCpNoOverlap2D(xi, yi, "n2")
    m.addConstr(xs[0] == 0)
    m.addConstr(ys[0] == 0)
    m.addConstr(ys[1] == 0)
    assert solved(m, xs[1]) == 2


@pytest.mark.parametrize("domain, values", [
    (CpDomain.fromValue([1, 3, 5]), [1, 3, 5]),
    (CpDomain.fromInterval([(1, 2), (4, 6)]), [1, 2, 4, 5, 6]),
])
def test_domain_variables_and_expressions(m, domain, values):
    v = m.addVarFromDomain(domain, "v")
    assert v.Name() == "v" and m.numVars(Vtype.INTEGER) == 1
    assert solved(m, v, MAX) == values[-1]
    n = CpModel()
    x = n.addVar(0, 10)
    n.addCpExprInDomain(x + 1, domain, "in")
    assert solved(n, x) == values[0] - 1 and n.numConstraints() == 1


def test_add_vars_from_domain(m):
    d = CpDomain.fromValue([2, 4])
    td = m.addVarsFromDomain(2, ["a", "b"], domain=d, name="x")
    assert list(td.keys()) == [(0, "a"), (0, "b"), (1, "a"), (1, "b")]
    assert td[1, "b"].Name() == "x_(1, 'b')" and m.numVars() == 4
    with pytest.raises(ValueError, match=r"^error input$"):
        m.addVarsFromDomain(2.5, domain=d)
    assert m.numVars() == 4
    assert len(m.addVarsFromDomain(domain=d)) == 0


def test_scaled_expression_in_domain(sm):
    x = sm.addVar(0, 10)
    with pytest.raises(TypeError):
        sm.addCpExprInDomain(x * 0.5, CpDomain.fromValue([1]), "in")
    sm.addCpExprInDomain(x * 2, CpDomain.fromValue([4]), "in")
    assert sm.numConstraints() == 1 and solved(sm, x) == 2


STRING_DOMAINS = {
    "interval of strings": lambda: CpDomain.fromInterval([["0", "1"]]),
    "interval with a string end": lambda: CpDomain.fromInterval([[0, "1"]]),
    "value of a string": lambda: CpDomain.fromValue(["1"]),
    "values with a string": lambda: CpDomain.fromValue([0, "1"]),
}


@pytest.mark.parametrize("domain", list(STRING_DOMAINS))
@pytest.mark.parametrize("expr", [lambda x: x * 2, lambda x: x], ids=["2x", "x"])
def test_a_string_in_a_domain_is_refused_as_without_scaling(domain, expr):
    # with scaling on, the strings read as numbers (max x 0.5 over 2x in ['0', '1'])
    unscaled = CpModel("CP")
    with pytest.raises(TypeError) as plain:
        unscaled.addCpExprInDomain(expr(unscaled.addVar(0, 10, Vtype.INTEGER, "x")), STRING_DOMAINS[domain](), "d")
    sm = CpModel("CP", "", True)
    x = sm.addVar(0, 10, Vtype.INTEGER, "x", scale_factor=2)
    with pytest.raises(TypeError) as scaled:
        sm.addCpExprInDomain(expr(x), STRING_DOMAINS[domain](), "d")
    assert str(scaled.value) == str(plain.value)
    assert sm.numConstraints() == 0 and solved(sm, x, MAX) == 10


@pytest.mark.parametrize("call", [lambda m, x: m.setHint([(x, "1")]),
                                  lambda m, x: m.addCpAllowedAssignments([x], [("1",)])])
def test_a_string_for_a_scaled_variable_is_refused(call):
    sm = CpModel("CP", "", True)
    x = sm.addVar(0, 10, Vtype.INTEGER, "x", scale_factor=2)
    with pytest.raises(TypeError, match="^(setHint|addCpAllowedAssignments): .* must be a number, got '1'$"):
        call(sm, x)


# ---- assumptions and hints --------------------------------------------------------------------

def test_assumption_report(m, capsys):
    a = m.addVar(0, 1, Vtype.BINARY, "a")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.addConstr(a + b <= 1)
    m.optimize()
    m.showCpAssumptionResult()
    assert capsys.readouterr().out == "✅假设条件满足!\n"
    assert m.addCpBoolAssumptions([a, b]) is None and m.numConstraints() == 1
    assert m.optimize() == OptimizationStatus.INFEASIBLE
    m.showCpAssumptionResult()
    assert capsys.readouterr().out == "❌假设条件不满足，以下变量不满足假设条件：\n0: 'a'\n1: 'b'\n"


def test_assumption_report_of_a_negated_literal(m, capsys):
    c = m.addVar(0, 1, Vtype.BINARY, "c")
    m.addConstr(c == 1)
    m.addCpBoolAssumptions([~c])
    m.optimize()
    m.showCpAssumptionResult()
    assert capsys.readouterr().out == "❌假设条件不满足，以下变量不满足假设条件：\n0: 'not(c)'\n"


def test_clear_drops_assumptions_and_callback_keeps_hint_checking(m):
    a = m.addVar(0, 1, Vtype.BINARY, "a")
    m.addCpBoolAssumptions([a])
    m.setCpSolutionCallback(object())
    assert m.debugHint() is None
    m.clear()
    be = m._model
    assert be._CpModelSolver__solution_callback is None and not proto(m).assumptions
    assert be._CpModelSolver__solver.parameters.debug_crash_on_bad_hint is True
    m.debugHint(False)
    assert be._CpModelSolver__solver.parameters.debug_crash_on_bad_hint is False


def test_feasible_hint_with_hint_checking_solves(m):
    # CP-SAT stops the process on a hint it loses while checking is on, and with
    # several workers it can lose even the optimum: one worker, the hint optimal.
    x = m.addVar(0, 5)
    m.addConstr(x >= 3)
    m.setHint([(x, 3)])
    m.setNumThreads(1)
    m.debugHint()
    assert solved(m, x) == 3


# ---- counters ---------------------------------------------------------------------------------

@pytest.mark.parametrize("call, delta", [
    (lambda m, x, b, iv: m.addConstr(x <= 3), 1),
    (lambda m, x, b, iv: m.addConstrs([x <= 3, x >= 1]), 2),
    (lambda m, x, b, iv: m.addGenConstrIndicator(b, True, x, CmpType.EQUAL, 3), 2),
    (lambda m, x, b, iv: m.addGenConstrIndicator(b, True, x, CmpType.GREATER_EQUAL, 3), 1),
    (lambda m, x, b, iv: m.addCpMapDomain(x, [b], 0), 1),
    (lambda m, x, b, iv: m.addCpBoolAssumptions([b]), 0),
    (lambda m, x, b, iv: m.addCpGenConstrFlowBalance([x], [1], 0, 1), 0),
    (lambda m, x, b, iv: m.addCpNoOverlap([iv]), 1),
    (lambda m, x, b, iv: m.addNoOverlap([iv]), 1),
    (lambda m, x, b, iv: m.newIntervalVar(x, 2), 0),
    (lambda m, x, b, iv: m.addCpElement(b, [1, 2], x), 1),
    (lambda m, x, b, iv: m.addCpGenConstrDivision(x, x, 2), 1),
    (lambda m, x, b, iv: m.addCpConstr(x >= 1), 1),
    (lambda m, x, b, iv: m.addGenConstrMultiply(x, (b, x)), 4),
])
def test_counters(m, call, delta):
    x = m.addVar(0, 5)
    b = m.addVar(0, 1, Vtype.BINARY)
    iv = m.newIntervalVar(x, 1)
    call(m, x, b, iv)
    assert m.numConstraints() == delta


@pytest.mark.parametrize("present, error", [
    (np.int64(1), None), (np.float64(0.0), None), (np.bool_(True), None), (Fraction(1), None),
    (2, ValueError), (0.5, ValueError), ("a", TypeError), (lambda m, x, b: x, RuntimeError),
    (lambda m, x, b: b, None), (lambda m, x, b: b.Not(), None),
])
def test_an_interval_presence_is_read_before_the_interval_is_made(m, present, error):
    # CP-SAT adds the interval before it reads the literal: a refused presence must leave nothing
    x, b = m.addVar(0, 10, name="x"), m.addVar(0, 1, Vtype.BINARY, "b")
    present = present(m, x, b) if callable(present) else present
    if error:
        with pytest.raises(error):
            m.newIntervalVar(x, 2, x + 2, is_present=present)
        assert len(proto(m).constraints) == 0
    else:
        m.newIntervalVar(x, 2, x + 2, is_present=present)
        assert len(proto(m).constraints) == 1


@pytest.mark.parametrize("size, end, present, refused", [
    (-3, None, None, True), (-3, "end", None, True), ("s", "end", None, True), ("-x", "end", None, True),
    (-3, "end", "b", False), (-3, None, "b", False), (0, "end", None, False), ("x", "end", None, False),
])
def test_an_interval_always_present_takes_no_size_below_zero(m, size, end, present, refused):
    # CP-SAT's solve of a model whose interval always present can have a negative size ends in an error
    x, s, b = m.addVar(0, 10, name="x"), m.addVar(-5, 5, name="s"), m.addVar(0, 1, Vtype.BINARY, "b")
    size = {"s": s, "x": x, "-x": -x}.get(size, size)
    call = lambda: m.newIntervalVar(x, size, x + 20 if end else None, is_present=b if present else None)
    if refused:
        with pytest.raises(ValueError, match="^newIntervalVar: the size of an interval always present must not go below 0"):
            call()
        assert len(proto(m).constraints) == 0
    else:
        call()
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) in (OptimizationStatus.OPTIMAL, OptimizationStatus.INFEASIBLE)


@pytest.mark.parametrize("holds", [True, False, np.bool_(True), np.bool_(False)], ids=repr)
@pytest.mark.parametrize("call, if_true, if_false", [
    (lambda m, x, b, c: m.addConstr(c), 11, None),
    (lambda m, x, b, c: m.addCpConstr(c), 11, None),
    (lambda m, x, b, c: m.addIndicator(b, 1, c), 11, 10),
    (lambda m, x, b, c: m.addConstrOr([c, x <= 3], 1, CmpType.GREATER_EQUAL), 11, 4),
], ids=["addConstr", "addCpConstr", "addIndicator", "addConstrOr"])
def test_a_bool_is_a_constraint_wherever_one_is_read(m, call, holds, if_true, if_false):
    # CP-SAT's add takes a bool, as addConstr does: the other calls that read a constraint take it alike
    x, b = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 1, Vtype.BINARY, "b")
    call(m, x, b, holds)
    m.setObjective(x + b)
    status = m.optimize(MAX)
    assert (m.ObjVal if status == OPTIMAL else None) == (if_true if holds else if_false)


def test_counting_before_cp_sat_is_kept(m):
    # a variable for an interval and a bound that is no number are refused before anything is counted
    x = m.addVar(0, 5)
    with pytest.raises(TypeError, match="^addNoOverlap: interval_vars must be an interval, got "):
        m.addNoOverlap([x])
    assert m.numConstraints() == 0
    with pytest.raises(TypeError, match="addRange: min_value must be a number, got 'a'"):
        m.addRange(x, "a", 3, "r")
    assert m.numConstraints() == 0 and len(proto(m).constraints) == 0


# ---- bounds for a big-M left open --------------------------------------------------------------

@pytest.mark.parametrize("expr, bounds", [
    (lambda m, x, y, s: 3, (3.0, 3.0)),
    (lambda m, x, y, s: 2.5, (2.5, 2.5)),
    (lambda m, x, y, s: x, (0.0, 10.0)),
    (lambda m, x, y, s: 2 * x - y + 3, (-2.0, 28.0)),
    (lambda m, x, y, s: s, (-0.5, 2.5)),
    (lambda m, x, y, s: 2 * s + 1, (0.0, 6.0)),
    (lambda m, x, y, s: m.addVar(-10**12, None), (-1e12, 1e12)),
    (lambda m, x, y, s: "text", (-math.inf, math.inf)),
])
def test_expr_bounds(expr, bounds):
    m = CpModel("CP", "", True)
    x = m.addVar(0, 10)
    y = m.addVar(-5, 5)
    s = m.addVar(-0.5, 2.5, scale_factor=10)
    got = m._expr_bounds(expr(m, x, y, s))
    assert got == bounds and all(type(v) is float for v in got)


def test_expr_bounds_is_a_plain_private_forwarder():
    assert not hasattr(CpModel._expr_bounds, "__override__")
    assert not hasattr(type(CpModel()._model)._expr_bounds, "__override__")


@pytest.mark.parametrize("call, expected", [
    ("m._expr_bounds(None)", "(-inf, inf)"),
    ("m.addGenConstrPWL(None, x, [1], [1, 2])", "TypeError"),
    ("m.addGenConstrMin(x, CmpType.EQUAL, [x, None])", "TypeError"),
])
def test_none_is_no_expression(call, expected):
    # CP-SAT's expression flattening reads None as a null pointer: it never gets one
    code = f"""
        import warnings
        from quor import CpModel
        from quor.constants import CmpType
        warnings.simplefilter("ignore")
        m = CpModel()
        x = m.addVar(0, 10, name="x")
        try:
            print({call})
        except Exception as e:
            print(type(e).__name__)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == expected


@pytest.mark.parametrize("call", [
    "m.addNoOverlap([iv, None])",
    "m.addCpNoOverlap((i for i in [iv, None]))",
    "m.addCpNoOverlap2D([iv], [None])",
    "m.addCpNoOverlap2D([None], [iv])",
    "m.addCpGenConstrCumulative([None], [1], 2)",
])
def test_none_among_intervals_is_refused(call):
    # CP-SAT reads it as a null interval and kills the interpreter
    code = f"""
        from quor import CpModel
        m = CpModel()
        iv = m.newIntervalVar(m.addVar(0, 10), 2)
        try:
            {call}
        except TypeError as e:
            print(e, m.numConstraints(), len(m._model._CpModelSolver__model.proto.constraints))
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert re.fullmatch(r"\w+: \w+ must be an interval, got None 0 1", out.stdout.splitlines()[-1])


@pytest.mark.parametrize("wrap", [list, tuple, lambda ivs: (iv for iv in ivs)])
def test_interval_iterables(m, wrap):
    s1, s2 = m.addVar(0, 10), m.addVar(0, 10)
    ivs = [m.newIntervalVar(s1, 3), m.newIntervalVar(s2, 4)]
    m.addNoOverlap(wrap(ivs))
    m.addCpNoOverlap(wrap(ivs))
    m.addCpNoOverlap2D(wrap(ivs), wrap(ivs))
    m.addCpGenConstrCumulative(wrap(ivs), [1, 1], 1)
    m.addConstr(s1 == 0)
    assert m.numConstraints() == 5 and solved(m, s2) == 3


def _with_name_calls(monkeypatch):
    """Records CP-SAT's with_name calls, then runs the original."""
    calls = []
    original = cp_model.Constraint.with_name

    def recording(self, name):
        calls.append(name)
        return original(self, name)

    monkeypatch.setattr(cp_model.Constraint, "with_name", recording)
    return calls


@pytest.mark.parametrize("name", ["", "row"])
def test_rows_carry_the_name_given(m, name):
    x = m.addVar(0, 10, name="x")
    m._model.addConstr(x >= 1, name)
    m.addCpGenConstrAllDifferent([x, m.addVar(0, 10)], name)
    assert [c.name for c in proto(m).constraints] == [name, name]


def test_a_replaced_with_name_is_called_also_for_an_empty_name(m, monkeypatch):
    calls = _with_name_calls(monkeypatch)
    x = m.addVar(0, 10, name="x")
    m._model.addConstr(x >= 1, "")
    m._model.addConstr(x <= 9, "b")
    m.addCpGenConstrAllDifferent([x, m.addVar(0, 10)])
    assert calls == ["", "b", ""]
    assert [c.name for c in proto(m).constraints] == ["", "b", ""]


# ---- scaled operands where CP-SAT relates integer values; unscaled ones in a scaling model -----

def _scaled_xy(m):
    return m.addVar(0, 5, Vtype.INTEGER, "x", scale_factor=10), m.addVar(0, 10, Vtype.INTEGER, "y")


@pytest.mark.parametrize("operation, build", [
    ("addCpGenConstrDivision", lambda m, x, y: m.addCpGenConstrDivision(m.addVar(0, 100, name="t"), x, 2)),
    ("addCpGenConstrDivision", lambda m, x, y: m.addCpGenConstrDivision(y, x + 1, 2)),
    ("addCpGenConstrFlowBalance", lambda m, x, y: m.addCpGenConstrFlowBalance([x, y], [1, -1], 0, 1)),
    ("addCpGenConstrFlowBalance", lambda m, x, y: m.addCpGenConstrFlowBalance([y, y], [0.5 * y, -1], 0, 1)),
    ("addCpInverse", lambda m, x, y: m.addCpInverse([x, m.addVar(0, 1, name="a")],
                                                     [m.addVar(0, 1, name="b"), m.addVar(0, 1, name="c")])),
])
def test_scaled_operands_of_integer_relations_are_refused(sm, operation, build):
    x, y = _scaled_xy(sm)
    before = len(proto(sm).constraints)
    with pytest.raises(ValueError, match=operation):
        build(sm, x, y)
    assert len(proto(sm).constraints) == before


# The same model over unscaled variables built with and without scaling, and by
# hand in CP-SAT: the same optimum.
UNSCALED_IN_A_SCALING_MODEL = {
    "interval": (lambda m, v: m.newIntervalVar(v[0], 3, None, "a"),
                 lambda r, v: r.new_fixed_size_interval_var(v[0], 3, "a")),
    "optional interval": (lambda m, v: m.newIntervalVar(v[0], 3, None, "a", is_present=v[4]),
                          lambda r, v: r.new_optional_fixed_size_interval_var(v[0], 3, v[4], "a")),
    "abs": (lambda m, v: m.addGenConstrAbs(v[0], v[1]), lambda r, v: r.add_abs_equality(v[0], v[1])),
    "no overlap": (lambda m, v: m.addCpNoOverlap([m.newIntervalVar(v[0], 2, None, "i"),
                                                  m.newIntervalVar(v[1], 2, None, "j")]),
                   lambda r, v: r.add_no_overlap([r.new_fixed_size_interval_var(v[0], 2, "i"),
                                                  r.new_fixed_size_interval_var(v[1], 2, "j")])),
    "cumulative": (lambda m, v: m.addCpGenConstrCumulative([m.newIntervalVar(v[0], 2, None, "i"),
                                                            m.newIntervalVar(v[1], 2, None, "j")], [1, 2], 2),
                   lambda r, v: r.add_cumulative([r.new_fixed_size_interval_var(v[0], 2, "i"),
                                                  r.new_fixed_size_interval_var(v[1], 2, "j")], [1, 2], 2)),
    "or of rows": (lambda m, v: m.addConstrOr([v[0] <= 1, v[1] >= 6]),
                   lambda r, v: r.add(v[0] <= 1)),  # y >= 6 cannot hold
    "division": (lambda m, v: m.addCpGenConstrDivision(v[2], v[1], 2),
                 lambda r, v: r.add_division_equality(v[2], v[1], 2)),
    "flow balance": (lambda m, v: m.addCpGenConstrFlowBalance([v[0], v[1]], [1, -1], 0, 1),
                     lambda r, v: r.add_reservoir_constraint([v[0], v[1]], [1, -1], 0, 1)),
}


@pytest.mark.parametrize("case", UNSCALED_IN_A_SCALING_MODEL)
def test_unscaled_variables_build_alike_with_scaling_on(case):
    build, by_hand = UNSCALED_IN_A_SCALING_MODEL[case]
    values = []
    for scale in (False, True):
        m = CpModel("CP", "", scale)
        v = [m.addVar(-5 if i == 1 else 0, 5, name=f"v{i}") for i in range(4)] + [m.addVar(0, 1, Vtype.BINARY, "b")]
        build(m, v)
        m.setObjective(v[0] + 2 * v[1] - v[2] + v[3])
        assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
        values.append((m.ObjVal, [x.X for x in v]))
    assert values[0] == values[1]
    r = cp_model.CpModel()
    rv = [r.new_int_var(-5 if i == 1 else 0, 5, f"v{i}") for i in range(4)] + [r.new_bool_var("b")]
    by_hand(r, rv)
    r.maximize(rv[0] + 2 * rv[1] - rv[2] + rv[3])
    solver = cp_model.CpSolver()
    assert solver.solve(r) == cp_model.OPTIMAL
    assert values[1][0] == solver.objective_value


def test_hints_of_a_scaled_variable_reach_cp_sat_scaled(sm):
    x, y = _scaled_xy(sm)
    sm.setHint([(x, 2.5), (y, 3)])
    hint = proto(sm).solution_hint
    assert list(hint.vars) == [x.Index(), y.Index()] and list(hint.values) == [25, 3]
    with pytest.raises(ValueError, match="setHint"):
        sm.setHint([(x, 2.55)])


@pytest.mark.parametrize("objective, expected", [(lambda x: x, 2.3), (lambda x: x + 0.05, 2.35), (lambda x: 2 * x, 4.6)])
def test_a_scaled_objective_reads_in_the_callers_units(sm, objective, expected):
    x, _ = _scaled_xy(sm)
    sm.addConstr(x <= 2.3)
    sm.setObjective(objective(x))
    assert sm.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert x.X == 2.3
    assert sm.ObjVal == pytest.approx(expected)
    assert sm.valueExpression(x) == sm.X(x) == 2.3
    assert sm.valueExpression(objective(x)) == pytest.approx(expected)


# ---- long fractions and every number kind on a scaling model -----------------------------------

F70 = Fraction(1, 2**70)
D3 = Decimal(10) / Decimal(3)  # 28 digits: a denominator of 10**27

# x in [0, 10] in halves, y in [0, 10] unscaled: (add, objective, sense, the optimum, or the error)
SCALED_WIDE = {
    "x <= D3": (lambda m, x, y: m.addConstr(x <= D3), lambda x, y: x, MAX, 3.0),
    "x >= D3": (lambda m, x, y: m.addConstr(x >= D3), lambda x, y: x, MIN, 3.5),
    "x == D3": (lambda m, x, y: m.addConstr(x == D3), lambda x, y: x, MIN, None),
    "x - y <= D3 - 1": (lambda m, x, y: m.addConstr(x - y <= D3 - 1), lambda x, y: x - y, MAX, 2.0),
    "x <= 1 + F": (lambda m, x, y: m.addConstr(x <= 1 + F70), lambda x, y: x, MAX, 1.0),
    "2 ** 64 + x <= 2 ** 64 + 3": (lambda m, x, y: m.addConstr(2**64 + x <= 2**64 + 3), lambda x, y: x, MAX, 3.0),
    "x <= np.float32(0.7) * 10": (lambda m, x, y: m.addConstr(x <= np.array(7.0, dtype=np.float32)), lambda x, y: x,
                                  MAX, 7.0),
    "ind x <= D3": (lambda m, x, y: m.addIndicator(m.addVar(1, 1, Vtype.BINARY, "b"), 1, x <= D3), lambda x, y: x,
                    MAX, 3.0),
    "gci x <= D3": (lambda m, x, y: m.addGenConstrIndicator(m.addVar(1, 1, Vtype.BINARY, "b"), 1, x, CmpType.LESS_EQUAL,
                                                            D3), lambda x, y: x, MAX, 3.0),
    "objective F * x": (lambda m, x, y: None, lambda x, y: F70 * x + 1, MAX, 1.0),
    "range y + F": (lambda m, x, y: m.addRange(y + F70, F70 + 2, F70 + 4), lambda x, y: y, MAX, 4.0),
    "range x + F": (lambda m, x, y: m.addRange(x + F70, F70 + 2, F70 + 4), lambda x, y: x, MAX, 4.0),
    "range x np.array(2.5)": (lambda m, x, y: m.addRange(x, np.array(2.5), 10), lambda x, y: x, MIN, 2.5),
    "domain np.array(3)": (lambda m, x, y: m.addCpExprInDomain(x, CpDomain.fromValue([np.array(3)])), lambda x, y: x,
                           MAX, 3.0),
    "domain np.array(2.5)": (lambda m, x, y: m.addCpExprInDomain(x, CpDomain.fromValue([np.array(2.5), 1])),
                             lambda x, y: x, MAX, 2.5),
    "domain Fraction(5, 2)": (lambda m, x, y: m.addCpExprInDomain(x, CpDomain.fromInterval([[Fraction(1, 2), Decimal(2.5)]])),
                              lambda x, y: x, MAX, 2.5),
    "domain 2.25": (lambda m, x, y: m.addCpExprInDomain(x, CpDomain.fromValue([np.array(2.25)])), lambda x, y: x, MAX,
                    (ValueError, "^addCpExprInDomain: 2.25 times the scale factor 2 is not a whole number$")),
    "table np.array(2.5)": (lambda m, x, y: m.addCpAllowedAssignments([x, y], [(np.array(2.5), Decimal(3))]),
                            lambda x, y: x + y, MAX, 5.5),
    "x * 10**400": (lambda m, x, y: x * 10**400 <= 1, lambda x, y: x, MAX,
                    (ValueError, "^CpVarAffine \\*: the coefficient is beyond the range of a double$")),
    "x + np.array([1])": (lambda m, x, y: x + np.array([1]) <= 1, lambda x, y: x, MAX,
                          (TypeError, "^CpVarAffine: a number is required, got array\\(\\[1\\]\\)$")),
}


@pytest.mark.parametrize("case", SCALED_WIDE)
def test_a_scaling_model_reads_every_number_as_written(case):
    add, objective, sense, expected = SCALED_WIDE[case]
    m = CpModel("CP", "", True)
    x = m.addVar(0, 10, Vtype.INTEGER, "x", scale_factor=2)
    y = m.addVar(0, 10, Vtype.INTEGER, "y")
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            add(m, x, y)
        assert m.numConstraints() == 0 and len(proto(m).constraints) == 0
        return
    add(m, x, y)
    m.setObjective(objective(x, y))
    status = m.optimize(sense)
    if expected is None:
        assert status == OptimizationStatus.INFEASIBLE
    else:
        assert status == OPTIMAL and abs(m.ObjVal - expected) <= 1e-9


@pytest.mark.parametrize("lo, hi, sense, expected", [(np.float32(0.1), np.float32(0.7), MAX, 0.7),
                                                     (np.float32(0.1), np.float32(0.7), MIN, 0.1),
                                                     (np.array(0.3, dtype=np.float32), 1, MIN, 0.3)], ids=repr)
def test_a_float32_side_of_a_scaled_range_is_the_number_written(lo, hi, sense, expected):
    # str(np.float32(0.1)) == '0.1': the side as written, not the double it holds
    m = CpModel("CP", "", True)
    x = m.addVar(0, 1, Vtype.INTEGER, "x", scale_factor=10)
    m.addRange(x, lo, hi)
    m.setObjective(x + 0)
    assert m.optimize(sense) == OPTIMAL and x.X == expected
