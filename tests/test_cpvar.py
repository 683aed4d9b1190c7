"""quor.variable, constraint-programming side: CpVar, CpVarAffine and the integer scaling functions."""
import copy
import inspect
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

import numpy as np
import ortools
import pytest
from ortools.sat.python import cp_model, cp_model_helper
from ortools.util.python.sorted_interval_list import Domain

import quor
import quor.variable
from quor.constants import CpDomain, Vtype
from quor.interface_ import IVar
from quor.utilx import INFINITY
from quor.variable import (CpVar, CpVarAffine, IntVar, custom_gcd, custom_lcm_multiple, scale_constr,
                           update_infos)

INT_MIN, INT_MAX = -2**63, 2**63 - 1


class StandIn:
    """What the CP-SAT back end does for CpVar: valueExpression, addVar, addVarFromDomain."""

    def __init__(self, enable_scale=False):
        self.model = cp_model.CpModel()
        self.solver = cp_model.CpSolver()
        self._enable_scale = enable_scale
        self._switch = ortools.__version__ == "9.15.6755"

    def valueExpression(self, expression):
        if type(expression) is CpVarAffine:
            expression = expression.new_constr(enable_scale=False)
        return self.solver.value(expression)

    def addVar(self, lb=0, ub=INFINITY, vtype=Vtype.BINARY, name='', scale_factor=None):
        return self._new(Domain(lb, ub), vtype == Vtype.BINARY, name, self._enable_scale, scale_factor)

    def addVarFromDomain(self, domain, name=''):
        d = Domain.from_values(domain._domain) if domain._is_discrete else Domain.from_intervals(domain._domain)
        return self._new(d, False, name, False, None)

    def _new(self, domain, is_bool, name, enable_scale, scale_factor):
        # The pinned OR-tools makes variables from the model proto; no registration needed.
        assert self._switch
        return CpVar(self.model.model_proto, domain, is_bool, name, self, enable_scale, scale_factor, True)


def solve(backend, objective=None, maximize=False):
    if objective is not None:
        (backend.model.maximize if maximize else backend.model.minimize)(objective)
    assert backend.solver.solve(backend.model) == cp_model.OPTIMAL


@pytest.fixture
def scaled():
    """A scaling back end with x (factor 10), y (factor 4) and u, w (no factor)."""
    be = StandIn(enable_scale=True)
    be.x = be.addVar(0, 25, Vtype.INTEGER, "x", 10)
    be.y = be.addVar(0, 40, Vtype.INTEGER, "y", 4)
    be.u = be.addVar(0, 10, Vtype.INTEGER, "u")
    be.w = be.addVar(0, 10, Vtype.INTEGER, "w")
    return be


@pytest.fixture
def plain():
    be = StandIn(enable_scale=False)
    be.x = be.addVar(0, 10, Vtype.INTEGER, "x")
    be.y = be.addVar(0, 10, Vtype.INTEGER, "y")
    return be


def shape(infos):
    """An info list with variables replaced by their names."""
    return [o.Name() if isinstance(o, CpVar) else shape(o) if isinstance(o, list) else o for o in infos]


def terms(expression):
    """{variable name: coefficient}, offset of a CP-SAT expression or bounded expression."""
    flat = expression if isinstance(expression, cp_model_helper.BoundedLinearExpression) \
        else cp_model_helper.FlatIntExpr(expression)
    assert flat.ok
    return {v.name: c for v, c in zip(flat.vars, flat.coeffs)}, flat.offset


# --- classes and module ---------------------------------------------------------

def test_classes_and_module_names():
    assert CpVar.__bases__ == (IntVar, IVar) and IntVar is cp_model.IntVar
    assert CpVarAffine.__bases__ == (object,)
    names = [n for n in vars(quor.variable) if not n.startswith("__")]
    assert names[-6:] == ["custom_gcd", "custom_lcm_multiple", "scale_constr", "update_infos", "CpVarAffine", "CpVar"]


@pytest.mark.parametrize("obj, signature, doc", [
    (custom_gcd, "(a, b)", "欧几里得算法求最大公约数"),
    (custom_lcm_multiple, "(numbers: list) -> float", "求多个数的最小公倍数"),
    (scale_constr, "(infos)", None),
    (update_infos, "(infos, scale)", None),
    (CpVarAffine.__init__, "(self, left, type_str, right)", None),
    (CpVarAffine._get_number, "(self)", "递归获取所有的数字"),
    (CpVarAffine.get_scale_factor, "(self)", "获取缩放因子"),
    (CpVarAffine.new_constr, "(self, enable_scale=True) -> Any", None),
    (CpVar.__init__, "(self, model, domain, is_bool: bool, name, solver, enable_scale: bool, "
                     "scale_factor: float | None, is_var_change: bool)", None),
    (CpVar.__eq__, "(self, other: object) -> bool", None),
    (CpVar.__radd__, "(self, cst) -> Any", None),
])
def test_signatures_and_docs(obj, signature, doc):
    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__ == doc


def test_instances_cannot_be_hashed(scaled, plain):
    for obj in (scaled.x, plain.x, scaled.x + 1):
        with pytest.raises(TypeError):
            hash(obj)


# --- CpVar construction -----------------------------------------------------------

def test_constructor_sets_fields_and_makes_the_cp_sat_variable():
    be = StandIn(enable_scale=True)
    domain = Domain(0, 25)
    x = CpVar(be.model.model_proto, domain, False, "x", be, True, 10, True)
    assert x._solver is be and x._domain is domain and x._model is be.model.model_proto
    assert (x._is_bool, x._name, x._enable_scale, x._scale_factor) == (False, "x", True, 10)
    proto = be.model.proto.variables[x.index]
    assert proto.name == "x" and list(proto.domain) == [0, 25]
    assert isinstance(x, IntVar) and isinstance(x, IVar) and not hasattr(x, "v_type")


FIELDS = ["_solver", "_domain", "_is_bool", "_name", "_enable_scale", "_scale_factor", "_model"]


def test_fields_are_set_in_order_before_the_cp_sat_variable_is_made():
    be, seen = StandIn(), []

    class Recording(CpVar):
        def __setattr__(self, name, value):
            seen.append((name, len(be.model.proto.variables)))
            super().__setattr__(name, value)

    x = Recording(be.model.model_proto, Domain(0, 3), False, "r", be, False, None, True)
    assert seen == [(name, 0) for name in FIELDS]
    assert len(be.model.proto.variables) == 1 and (x._solver, x._name, x.UB) == (be, "r", 3)


def test_fields_are_attributes_and_stay_writable():
    be = StandIn(enable_scale=True)
    x = be.addVar(0, 5, Vtype.INTEGER, "x")
    x._scale_factor = 4
    x.note = "kept"
    assert (x._scale_factor, x.note, vars(x)) == (4, "kept", {"note": "kept"})
    del x._scale_factor
    with pytest.raises(AttributeError):
        x._scale_factor


# Variables a model makes with the same bounds and settings share what they have alike: a field
# set or deleted on one is its own, whatever the others have.
MADE_ALIKE = {
    "addVar": lambda m: m.addVar(0, 5, Vtype.INTEGER, "v"),
    "addVars": lambda m: m.addVars(1, lb=0, ub=5, vtype=Vtype.INTEGER, name="v")[0],
    "addVarFromDomain": lambda m: m.addVarFromDomain(CpDomain([[0, 2], [4, 5]], False), "v"),
}


@pytest.mark.parametrize("make", MADE_ALIKE)
@pytest.mark.parametrize("field, value", [("_scale_factor", 4), ("_domain", Domain(1, 2)), ("_is_bool", True),
                                          ("_enable_scale", True), ("_model", None), ("_name", "w")])
def test_a_field_set_on_one_of_variables_made_alike_is_its_own(make, field, value):
    m = quor.CpModel("CP")
    x, y, z = (MADE_ALIKE[make](m) for _ in range(3))
    def fields(v):
        return [id(getattr(v, f)) for f in FIELDS]

    before = [fields(y), fields(z)]
    setattr(x, field, value)
    assert getattr(x, field) is value and [fields(y), fields(z)] == before
    del x._solver, y._scale_factor
    with pytest.raises(AttributeError):
        y._scale_factor
    assert getattr(x, field) is value and z._scale_factor is None and z._solver is m._model
    assert [(v.LB, v.UB) for v in (y, z)] == [(0, 5)] * 2 and z.Name() == y.Name() != ""


@pytest.mark.parametrize("first, second, expected", [
    # (lb, ub, vtype, scale_factor) of two variables made one after the other
    ((0, 5, Vtype.INTEGER, None), (0, 7, Vtype.INTEGER, None), (None, (0, 7), False)),
    ((0, 1, Vtype.INTEGER, None), (0, 1, Vtype.BINARY, None), (None, (0, 1), True)),
    ((0, 5, Vtype.INTEGER, None), (0, 5, Vtype.INTEGER, 2), (2, (0, 10), False)),
    ((0, 5, Vtype.INTEGER, 2), (0, 5, Vtype.INTEGER, 3), (3, (0, 15), False)),
    ((0, 2**40, Vtype.INTEGER, None), (0, 2**40, Vtype.INTEGER, None), (None, (0, 2**40), False)),
])
def test_a_variable_made_after_another_has_its_own_settings(first, second, expected):
    m = quor.CpModel("CP", enable_scale=True)
    a = m.addVar(*first[:3], "a", scale_factor=first[3])
    b = m.addVar(*second[:3], "b", scale_factor=second[3])
    factor, bounds, is_bool = expected
    assert (b._scale_factor, (b._domain.min(), b._domain.max()), b._is_bool) == (factor, bounds, is_bool)
    assert a._scale_factor == first[3] and (a._domain.min(), a._domain.max()) == (first[0], first[1] * (first[3] or 1))


def test_a_deep_copy_has_fields_of_its_own():
    m = quor.CpModel("CP")
    x = m.addVar(0, 5, Vtype.INTEGER, "x")
    y = copy.deepcopy(x)
    y._scale_factor = 3
    assert x._scale_factor is None and y._domain is x._domain and (y.index, y.UB) == (x.index, 5)


def test_a_field_redefined_on_the_class_is_honoured(monkeypatch):
    stored = []
    monkeypatch.setattr(CpVar, "_scale_factor", property(lambda self: stored[-1], lambda self, v: stored.append(v)),
                        raising=False)
    m = quor.CpModel("CP", enable_scale=True)
    x = m.addVar(0, 2, Vtype.INTEGER, "x", scale_factor=3)
    assert stored == [3] and x._scale_factor == 3
    monkeypatch.undo()
    y = m.addVar(0, 2, Vtype.INTEGER, "y", scale_factor=5)
    assert stored == [3] and y._scale_factor == 5 and y.UB == 10


def _probe(behaviour, calls):
    """A CpVar whose OR-tools base initialiser is reached through a recording class."""

    class Recording(IntVar):
        def __init__(self, *args):
            calls.append(args)
            if len(args) == 4 and behaviour is not None:
                raise behaviour("flag refused")
            IntVar.__init__(self, args[0])
            if len(args) > 1:
                self.with_name(args[-1]).with_domain(args[1])

    class Probe(CpVar, Recording):
        pass

    return Probe


@pytest.mark.parametrize("is_var_change, behaviour, expected_calls", [
    (True, TypeError, [("model",)]),
    (False, None, [("model", "domain", False, "p")]),
    (False, TypeError, [("model", "domain", False, "p"), ("model", "domain", "p")]),
    (False, ValueError, [("model", "domain", False, "p"), ("model", "domain", "p")]),
])
def test_base_initialiser_forms(is_var_change, behaviour, expected_calls):
    model, domain, calls = cp_model.CpModel(), Domain(2, 7), []
    proto = model.model_proto
    v = _probe(behaviour, calls)(proto, domain, False, "p", None, False, None, is_var_change)
    stand = {id(proto): "model", id(domain): "domain"}
    assert [tuple(stand.get(id(a), a) for a in call) for call in calls] == expected_calls
    assert v.Name() == "p" and (v.LB, v.UB) == (2, 7)


def test_base_initialiser_failure_outside_exception_passes_through():
    calls = []
    with pytest.raises(KeyboardInterrupt):
        _probe(KeyboardInterrupt, calls)(cp_model.CpModel().model_proto, Domain(0, 1), False, "p", None, False, None,
                                         False)
    assert len(calls) == 1


# --- CpVar members ----------------------------------------------------------------

def test_scaled_variable_solves_in_user_units():
    be = StandIn(enable_scale=True)
    x = be.addVar(0, 25, Vtype.INTEGER, "x", 10)
    be.model.add(x >= 1.5)
    solve(be, x)
    assert x.X == 1.5
    assert (x.LB, x.UB, x.VarName) == (0, 25, "x")
    assert be.solver.value(x) == 15


@pytest.mark.parametrize("enable_scale, factor", [(True, None), (True, 0), (False, 10)])
def test_value_unchanged_without_factor(enable_scale, factor):
    be = StandIn(enable_scale)
    x = be.addVar(0, 25, Vtype.INTEGER, "x", factor)
    be.model.add(cp_model_helper.IntAffine(x, 1, 0) >= 7)
    solve(be, x)
    assert x.X == 7 and type(x.X) is int


def test_variable_from_domain_uses_ortools_operators():
    be = StandIn(enable_scale=True)
    x = be.addVarFromDomain(CpDomain([5, 1, 3], True), "d")
    assert not isinstance(x + 1, CpVarAffine)
    be.model.add(x >= 2)
    solve(be, x)
    assert (x.X, x.LB, x.UB, x.VarName) == (3, 1, 5, "d")


class _Bounds:
    def __init__(self, upper_case):
        self.upper_case = upper_case

    def Min(self):
        if isinstance(self.upper_case, type):
            raise self.upper_case("no Min")
        return self.upper_case

    def Max(self):
        return self.Min() + 1

    def min(self):
        return -1

    def max(self):
        return -2


@pytest.mark.parametrize("upper_case, lb, ub", [(3, 3, 4), (AttributeError, -1, -2), (ValueError, -1, -2)])
def test_bounds_read_the_domain(plain, upper_case, lb, ub):
    plain.x._domain = _Bounds(upper_case)
    assert (plain.x.LB, plain.x.UB) == (lb, ub)


def test_bounds_pass_on_failures_outside_exception(plain):
    plain.x._domain = _Bounds(KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        plain.x.LB


@pytest.mark.parametrize("build, reference", [
    (lambda x, y: x + 1, lambda x, y: IntVar.__add__(x, 1)),
    (lambda x, y: 1 + x, lambda x, y: IntVar.__radd__(x, 1)),
    (lambda x, y: 2 * x, lambda x, y: IntVar.__rmul__(x, 2)),
    (lambda x, y: x * 2, lambda x, y: IntVar.__mul__(x, 2)),
    (lambda x, y: x - y, lambda x, y: IntVar.__sub__(x, y)),
    (lambda x, y: 5 - x, lambda x, y: IntVar.__rsub__(x, 5)),
    (lambda x, y: x / 2, lambda x, y: IntVar.__rmul__(x, 0.5)),
    (lambda x, y: -x, lambda x, y: IntVar.__neg__(x)),
    (lambda x, y: x >= y, lambda x, y: IntVar.__ge__(x, y)),
    (lambda x, y: x <= 3, lambda x, y: IntVar.__le__(x, 3)),
    (lambda x, y: x == 3, lambda x, y: IntVar.__eq__(x, 3)),
    (lambda x, y: x > 3, lambda x, y: IntVar.__gt__(x, 3)),
    (lambda x, y: x < 3, lambda x, y: IntVar.__lt__(x, 3)),
    (lambda x, y: x != 3, lambda x, y: IntVar.__ne__(x, 3)),
])
def test_operators_without_scaling_are_ortools(plain, build, reference):
    got = build(plain.x, plain.y)
    assert type(got) is type(reference(plain.x, plain.y))
    assert repr(got) == repr(reference(plain.x, plain.y))


@pytest.mark.parametrize("enable_scale", [False, True])
def test_invert_is_the_negated_literal(enable_scale):
    b = StandIn(enable_scale).addVar(0, 1, Vtype.BINARY, "b")
    assert b._is_bool is True
    assert repr(~b) == repr(b.Not()) and "NotBooleanVariable" in repr(~b)


@pytest.mark.parametrize("enable_scale", [False, True])
@pytest.mark.parametrize("divisor", ["a", None, 1j, np.complex64(2)], ids=["str", "None", "complex", "np.complex64"])
def test_division_needs_a_number(enable_scale, divisor):
    x = StandIn(enable_scale).addVar(0, 9, Vtype.INTEGER, "x", 10)
    for dividend in (x, CpVarAffine(x, "+", 1)):
        with pytest.raises(AssertionError) as info:
            dividend / divisor
        assert type(info.value) is AssertionError and info.value.args == ("被除数必须是数字",)


@pytest.mark.parametrize("zero", [0, 0.0, np.int64(0), np.float32(0), Fraction(0), Decimal(0)], ids=repr)
def test_division_by_zero(scaled, plain, zero):
    for dividend in (scaled.x, plain.x, scaled.u + 1):
        with pytest.raises(ZeroDivisionError):
            dividend / zero


# Divisors of every real type, each with the int or float it stands for.
DIVISORS = [(np.int64(2), 2), (np.int32(-4), -4), (np.uint8(2), 2), (np.float32(2), 2), (np.float16(0.5), 0.5),
            (np.longdouble(4), 4), (np.float64(0.25), 0.25), (Fraction(2), 2), (Fraction(1, 4), 0.25),
            (Decimal(2), 2), (Decimal("0.5"), 0.5), (np.True_, 1)]


@pytest.mark.parametrize("divisor, stands_for", DIVISORS, ids=lambda d: repr(d))
def test_division_by_numbers_of_every_real_type(scaled, plain, divisor, stands_for):
    assert repr(plain.x / divisor) == repr(plain.x / stands_for)
    for dividend in (lambda s: s.x, lambda s: s.u, lambda s: s.u * 2 + 1):
        got, want = dividend(scaled) / divisor, dividend(scaled) / stands_for
        assert shape(got._infos) == shape(want._infos) and got._get_number() == want._get_number()


# --- CpVarAffine construction ------------------------------------------------------

@pytest.mark.parametrize("build, infos, numbers", [
    (lambda s: s.x * 0.3, ["x", "*", 0.03], [0.03]),
    (lambda s: 0.3 * s.x, [0.03, "*", "x"], [0.03]),
    (lambda s: s.x / 4, [0.025, "*", "x"], [0.025]),
    (lambda s: s.x + 2, ["x", "*", 0.1, "+", 2], [2, 0.1]),
    (lambda s: s.u + 2, ["u", "*", 1, "+", 2], [2, 1]),
    (lambda s: 5 + s.u, [5, "+", ["u", "*", 1]], [5, 1]),
    (lambda s: 1 - s.x, [1, "-", ["x", "*", 0.1]], [1, 0.1]),
    (lambda s: s.x + s.y, ["x", "*", 0.1, "+", ["y", "*", 0.25]], [0.1, 0.25]),
    (lambda s: (s.u * 2 + s.w * 3) + 1, ["u", "*", 2, "+", ["w", "*", 3], "+", 1], [1, 2, 3]),
    (lambda s: s.u * 2 + (s.w * 3 + 1), ["u", "*", 2, "+", ["w", "*", 3, "+", 1]], [2, 1, 3]),
    (lambda s: (s.u * 2) / 4, [0.25, "*", ["u", "*", 2]], [0.25, 2]),
    (lambda s: s.u * s.w, ["u", "*", "w"], []),
    (lambda s: s.y * s.x, ["y", "*", 0.25, "+", 0], None),
    (lambda s: -s.x, [-0.1, "*", "x"], [-0.1]),
    (lambda s: -(s.u + 1), [-1, "*", ["u", "*", 1, "+", 1]], [-1, 1, 1]),
])
def test_scaled_operators_build_lists(scaled, build, infos, numbers):
    if numbers is None:  # the left variable has a factor: the right operand must be a number
        with pytest.raises(ValueError):
            build(scaled)
        return
    e = build(scaled)
    assert type(e) is CpVarAffine
    assert shape(e._infos) == infos and e._get_number() == numbers
    assert [type(n) for n in e._get_number()] == [type(n) for n in numbers]


def test_operand_lists_are_shared_not_copied(scaled):
    q = scaled.w * 3 + 1
    e = scaled.u * 2 + q
    assert e._infos[-1] is q._infos
    assert e._get_number() is e._get_number()


@pytest.mark.parametrize("other, error", [("a", TypeError), (float("inf"), ValueError), (float("nan"), ValueError)])
def test_product_with_a_factor_needs_a_number(scaled, other, error):
    with pytest.raises(error):
        scaled.x * other


# --- scaled comparisons -------------------------------------------------------------

@pytest.mark.parametrize("compare, bounds", [
    (lambda x: x >= 1.5, f"[0,{INT_MAX}]"),
    (lambda x: x <= 1.5, f"[{INT_MIN},0]"),
    (lambda x: x == 1.5, "[0]"),
    (lambda x: x > 1.5, f"[1,{INT_MAX}]"),
    (lambda x: x < 1.5, f"[{INT_MIN},-1]"),
    (lambda x: x != 1.5, f"[{INT_MIN},-1][1,{INT_MAX}]"),
    (lambda x: 1.5 <= x, f"[0,{INT_MAX}]"),
    (lambda x: 1.5 > x, f"[{INT_MIN},-1]"),
])
def test_variable_comparisons_scale_both_sides(scaled, compare, bounds):
    c = compare(scaled.x)
    assert type(c) is cp_model_helper.BoundedLinearExpression
    assert terms(c) == ({"x": 1}, -15) and str(c.bounds) == bounds


@pytest.mark.parametrize("compare, bounds", [
    (lambda e: e >= 3, f"[0,{INT_MAX}]"),
    (lambda e: e <= 3, f"[{INT_MIN},0]"),
    (lambda e: e == 3, "[0]"),
    (lambda e: e > 3, f"[1,{INT_MAX}]"),
    (lambda e: e < 3, f"[{INT_MIN},-1]"),
    (lambda e: e != 3, f"[{INT_MIN},-1][1,{INT_MAX}]"),
])
def test_expression_comparisons(scaled, compare, bounds):
    # 0.5 x + y - 3 with the factors 10 and 4: the common factor is 20
    c = compare(0.5 * scaled.x + scaled.y)
    assert type(c) is cp_model_helper.BoundedLinearExpression
    assert terms(c) == ({"x": 1, "y": 5}, -60) and str(c.bounds) == bounds


@pytest.mark.parametrize("lhs, rhs, coeffs, offset, factor", [
    (lambda s: s.x + 2, 1, {"x": 1}, 10, 10),
    (lambda s: (s.u + 0.5) * 2, 3, {"u": 4}, -4, 2),
    (lambda s: 2 * (s.u + s.w) / 4, 1.5, {"u": 2, "w": 2}, -6, 4),
    (lambda s: s.u * 2 * 3, 3, {"u": 6}, -3, 1),
    (lambda s: 0.5 * (0.5 * s.u), 1, {"u": 1}, -4, 4),
    (lambda s: s.u + s.u * 0.5 - 0.25 * s.u, 2.5, {"u": 5}, -10, 4),
    (lambda s: (s.x + 0.5) * 2, 3, {"x": 2}, -20, 10),
    (lambda s: -s.x + 1, 0, {"x": -1}, 10, 10),
    (lambda s: -(s.u + s.x), -0.25, {"u": -20, "x": -2}, 5, 20),
])
def test_every_coefficient_scaled_once(scaled, lhs, rhs, coeffs, offset, factor):
    e = lhs(scaled)
    assert terms(e >= rhs) == (coeffs, offset)
    assert CpVarAffine(e, "-", rhs).get_scale_factor() == factor


@pytest.mark.parametrize("build, sense, name, value", [
    (lambda s: [s.x >= 1.5], "min", "x", 1.5),
    (lambda s: [-s.x + 1 >= 0], "max", "x", 1.0),
    (lambda s: [s.x > 1.5], "min", "x", 1.6),
    (lambda s: [s.x < 1.5], "max", "x", 1.4),
    (lambda s: [s.x >= 1.5, s.x <= 1.6, s.x != 1.5], "min", "x", 1.6),
    (lambda s: [-(s.x + s.y) > -2], "max", "x", 1.9),
    (lambda s: [(s.u + 0.5) * 2 >= 5], "min", "u", 2),
    (lambda s: [2 * (s.u + s.w) / 4 >= 1.5, s.w == 0], "min", "u", 3),
])
def test_scaled_constraints_solve_to_the_users_meaning(scaled, build, sense, name, value):
    for c in build(scaled):
        scaled.model.add(c)
    v = getattr(scaled, name)
    solve(scaled, v, maximize=sense == "max")
    assert v.X == value


def test_conversion_changes_no_expression(scaled):
    q = scaled.y * 0.5 + 0.25
    e = scaled.x + 2 + q
    before = (shape(e._infos), list(e._get_number()), shape(q._infos), list(q._get_number()))
    first, second = e >= 3, e >= 3
    assert repr(first) == repr(second)
    assert before == (shape(e._infos), list(e._get_number()), shape(q._infos), list(q._get_number()))
    assert terms(e >= 1) == ({"x": 4, "y": 5}, 50)  # 40 * (x/10 + y/8 + 1.25)


def test_new_constr_without_scaling_keeps_the_numbers(scaled):
    e = scaled.u * 2 + 1
    assert terms(e.new_constr(enable_scale=False)) == ({"u": 2}, 1)
    assert terms(e.new_constr()) == ({"u": 2}, 1)
    scaled.model.add(e == 7)
    solve(scaled)
    assert scaled.valueExpression(e) == 7


@pytest.mark.parametrize("build, factor", [
    (lambda s: CpVarAffine(0.1, "+", 0.25), 20),
    (lambda s: CpVarAffine(1 / 3, "*", s.u), 3),
    (lambda s: CpVarAffine(2.0, "+", 4), 1),
    (lambda s: CpVarAffine(CpVarAffine(1 / 999983, "+", 1 / 999979), "+", 1 / 999961), 999983 * 999979 * 999961),
    (lambda s: CpVarAffine(CpVarAffine(CpVarAffine(1 / 999983, "+", 1 / 999979), "+", 1 / 999961), "-",
                           1 / 999953), 999983 * 999979 * 999961 * 999953),
])
def test_scale_factor(scaled, build, factor):
    e = build(scaled)
    assert e.get_scale_factor() == factor and type(e.get_scale_factor()) is int


@pytest.mark.parametrize("build, error", [
    (lambda s: s.u * s.w, TypeError),
    (lambda s: CpVarAffine(float("inf"), "+", s.u), ValueError),
])
def test_scale_factor_failures(scaled, build, error):
    e = build(scaled)
    with pytest.raises(error):
        e.get_scale_factor()
    with pytest.raises(error):
        e.new_constr()


@pytest.mark.parametrize("build, infos", [
    (lambda s: CpVarAffine(True, "*", s.u), [1, "*", "u"]),
    (lambda s: s.u * True, ["u", "*", 1]),
    (lambda s: s.u * np.True_, ["u", "*", 1]),
    (lambda s: np.False_ * s.u + 2, [0, "*", "u", "+", 2]),
    (lambda s: s.x * True, ["x", "*", 0.1]),
    (lambda s: (s.u + 1) * np.True_, ["u", "*", 1, "+", 1, "*", 1]),
])
def test_bools_are_numbers_zero_and_one(scaled, build, infos):
    e = build(scaled)
    assert shape(e._infos) == infos and True not in map(type, e._get_number())
    assert e.get_scale_factor() == (10 if "x" in infos else 1)
    scaled.model.add(e <= 1)


def test_a_variable_negated_twice_is_cp_sat_arithmetic(scaled):
    # -(-1 * w) is w itself to CP-SAT: the sum with it stays CP-SAT's
    assert terms(scale_constr([scaled.u, "*", 1, "-", [-1, "*", scaled.w]])) == ({"u": 1, "w": 1}, 0)
    m = quor.CpModel("CP", "", True)
    x, y = m.addVar(0, 3, Vtype.INTEGER, "x"), m.addVar(0, 2, Vtype.INTEGER, "y")
    m.setObjective(x - -y)
    assert m.optimize(quor.MAXIMIZE) == quor.OPTIMAL and m.ObjVal == 5


def test_product_of_two_variables_is_refused_by_cp_sat(scaled):
    e = scaled.u * scaled.w + 1
    with pytest.raises(TypeError):
        e >= 0


# --- scaling functions ---------------------------------------------------------------

@pytest.mark.parametrize("a, b, result", [
    (12, 18, 6), (-12, 18, 6), (12, -18, 6), (12, 0, 12), (0, -5, 5), (0, 0, 0),
    (2**70 * 3, 2**65 * 9, 2**65 * 3),
])
def test_custom_gcd(a, b, result):
    assert custom_gcd(a, b) == result


@pytest.mark.parametrize("a, b, result", [
    (0.5, 0.75, 0.25), (Fraction(1, 6), Fraction(1, 4), Fraction(1, 12)),
    (Fraction(10**400), Fraction(3 * 10**399), Fraction(10**399)),
    # a finite Decimal beyond float's range converts to an infinity
    (Decimal("1e400"), Decimal("-3e399"), Decimal("1e399")),
])
def test_custom_gcd_of_finite_non_integers(a, b, result):
    assert custom_gcd(a, b) == result


def test_custom_gcd_refuses_nan_and_infinities():
    # Euclid's loop never ended on them, deaf to Ctrl-C: run where a hang cannot stall the suite.
    code = """
        from decimal import Decimal
        import numpy as np
        from quor.variable import custom_gcd, custom_lcm_multiple
        nan, inf = float("nan"), float("inf")
        cases = [(1, nan), (nan, 1), (nan, 0), (inf, 1), (1, -inf), (inf, 0), (np.float32("nan"), 1),
                 (1, np.float64("inf")), (Decimal("NaN"), 1), (Decimal("Infinity"), 2)]
        for a, b in cases:
            try:
                custom_gcd(a, b)
            except ValueError as e:
                print(e)
        try:
            custom_lcm_multiple([2, nan])
        except ValueError as e:
            print(e)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"custom_gcd 的参数不能是 NaN 或无穷大: {v}" for v in [
        "nan", "nan", "nan", "inf", "-inf", "inf", "np.float32(nan)", "np.float64(inf)", "Decimal('NaN')",
        "Decimal('Infinity')", "nan"]]


def test_custom_gcd_loop_answers_signals():
    # Decimal arithmetic never returns to the interpreter: Euclid's loop on
    # consecutive Fibonacci numbers of 209,000 digits (a million steps) runs
    # for minutes unless the loop itself lets the alarm after 0.2 s stop it.
    # The process ends itself once 50,000 steps' time (measured here) is over.
    code = """
        import decimal
        import faulthandler
        import signal
        import time
        from decimal import Decimal
        from quor.variable import custom_gcd

        def fib(n):
            a, b = 0, 1
            for bit in bin(n)[2:]:
                c, d = a * (2 * b - a), a * a + b * b
                a, b = (d, c + d) if bit == "1" else (c, d)
            return a

        def stop(*_):
            raise KeyboardInterrupt

        decimal.getcontext().prec = decimal.MAX_PREC
        a, b = Decimal(fib(1_000_001)), Decimal(fib(1_000_000))
        start = time.perf_counter()
        x, y = a, b
        for _ in range(100):
            x, y = y, x % y
        step = (time.perf_counter() - start) / 100
        faulthandler.dump_traceback_later(0.2 + 50_000 * step, exit=True)
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            custom_gcd(a, b)
        except KeyboardInterrupt:
            print("interrupted")
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["interrupted"]


@pytest.mark.parametrize("numbers, result", [
    ([4, 6, 10], 60), ([7], 7), ([-4], -4), ([-4, 6], 12),
    ([2**63, 3, 5**20], 2**63 * 3 * 5**20),
])
def test_custom_lcm_multiple(numbers, result):
    assert custom_lcm_multiple(numbers) == result


@pytest.mark.parametrize("numbers, error", [([], TypeError), ([0, 0], ZeroDivisionError)])
def test_custom_lcm_multiple_failures(numbers, error):
    with pytest.raises(error):
        custom_lcm_multiple(numbers)


@pytest.mark.parametrize("infos, result", [
    ([2, "*", 3], 6),
    ([5], None),
    ([1, "-", 4], -3),
    ([1, "+", 2, "*", 3], 9),
    ([2, "*", [1, "+", 3]], 8),
    ([10, "-", [1, "-", 4]], 13),
])
def test_scale_constr_numbers(infos, result):
    snapshot = repr(infos)
    assert scale_constr(infos) == result
    assert repr(infos) == snapshot


def test_scale_constr_list_ending_with_a_sign():
    with pytest.raises(IndexError):
        scale_constr([1, "+"])


def test_scale_constr_uses_cp_sat_arithmetic_for_variables(scaled):
    result = scale_constr([scaled.x, "*", 2, "+", [scaled.u, "*", 3], "-", 1])
    assert not isinstance(result, CpVarAffine)
    assert terms(result) == ({"x": 2, "u": 3}, -1)


def test_worked_example_of_the_scaling(scaled):
    nested = [scaled.y, "*", 0.25]
    infos = [0.05, "*", scaled.x, "+", nested, "-", 3]
    assert update_infos(infos, 20) is None
    assert infos[4] is nested and shape(infos) == [1, "*", "x", "+", ["y", "*", 5], "-", 60]
    assert terms(scale_constr(infos)) == ({"x": 1, "y": 5}, -60)


@pytest.mark.parametrize("number, scale, result", [
    (2.0, 1, 2), (0.1, 20, 2), (1 / 3, 3, 1), (0.0000006, 1000000, 1), (0.0000005, 1000000, 0),
    (0.1234567, 958903, 118383), (-0.5, 1, 0), (2**70, 3, 3 * 2**70), (7, 2.5, 17),
])
def test_update_infos_scaled_integers(number, scale, result):
    infos = ["s", "+", number, "-", [[number]]]
    update_infos(infos, scale)
    assert infos == ["s", "+", result, "-", [[result]]]
    assert type(infos[2]) is int


@pytest.mark.parametrize("number", [True, float("inf"), float("nan")])
def test_update_infos_refuses_unparsable_numbers(number):
    with pytest.raises(ValueError):
        update_infos([number], 1)


@pytest.mark.parametrize("op, call", [("__add__", lambda x: x + 2), ("__neg__", lambda x: -x)])
def test_an_operator_replaced_on_the_base_class_is_the_one_called(plain, monkeypatch, op, call):
    x = plain.x
    call(x)  # the base operator is looked up once before the change
    calls = []
    original = getattr(IntVar, op)
    monkeypatch.setattr(IntVar, op, lambda self, *args: calls.append(args) or original(self, *args), raising=False)
    call(x)
    assert len(calls) == 1
    monkeypatch.undo()
    call(x)
    assert len(calls) == 1


# --- left operands of every kind against raw CP-SAT -------------------------------

import operator

LEFT_OPERANDS = {
    "int 0": lambda x, c: 0, "int 3": lambda x, c: 3, "float": lambda x, c: 2.5, "bool": lambda x, c: True,
    "np.int64": lambda x, c: np.int64(3), "np.int32 0": lambda x, c: np.int32(0), "np.uint8": lambda x, c: np.uint8(2),
    "np.float64": lambda x, c: np.float64(2.5), "np.float32": lambda x, c: np.float32(2.5),
    "constant 0 * x": lambda x, c: 0 * x, "constant x * 0": lambda x, c: x * 0, "x + 1": lambda x, c: x + 1,
    "2 * x": lambda x, c: 2 * x, "variable x": lambda x, c: x, "CP-SAT variable": lambda x, c: c,
    "CP-SAT sum": lambda x, c: c + x,
}
OPERATORS = [operator.add, operator.sub, operator.mul]


def _outcome(build):
    try:
        return repr(build())
    except Exception as e:  # the same kind of failure as raw CP-SAT's
        return type(e).__name__


@pytest.mark.parametrize("left", LEFT_OPERANDS)
@pytest.mark.parametrize("op", OPERATORS, ids=lambda f: f.__name__)
def test_any_left_operand_of_a_variable_builds_what_cp_sat_builds(left, op):
    m = quor.CpModel("CP")
    x, y = m.addVar(0, 3, Vtype.INTEGER, "x"), m.addVar(0, 3, Vtype.INTEGER, "y")
    c = m._model._CpModelSolver__model.new_int_var(0, 3, "c")
    raw = cp_model.CpModel()
    rx, ry, rc = (raw.new_int_var(0, 3, n) for n in "xyc")
    got = _outcome(lambda: op(LEFT_OPERANDS[left](x, c), y))
    assert got == _outcome(lambda: op(LEFT_OPERANDS[left](rx, rc), ry))
    assert "Error" not in got or op is operator.mul


@pytest.mark.parametrize("weights", [range(4), [0, 0, 2, 1], [3, 0, 0, 0]])
def test_weighted_sums_with_zero_weights_solve_as_in_cp_sat(weights):
    m = quor.CpModel("CP")
    xs = [m.addVar(0, 3, Vtype.INTEGER, f"x{i}") for i in range(4)]
    m.addConstr(sum(w * x for w, x in zip(weights, xs)) <= 4)
    m.setObjective(sum(xs))
    assert m.optimize(quor.MAXIMIZE) == quor.OPTIMAL
    raw = cp_model.CpModel()
    rs = [raw.new_int_var(0, 3, f"x{i}") for i in range(4)]
    raw.add(sum(w * x for w, x in zip(weights, rs)) <= 4)
    raw.maximize(sum(rs))
    solver = cp_model.CpSolver()
    assert solver.solve(raw) == cp_model.OPTIMAL
    assert m.ObjVal == solver.objective_value


# Scaled operands (x has the factor 10 and is 1.5, u has none and is 2) against
# raw CP-SAT with x written as 0.1 * v: the same value after a solve.
SCALED_LEFT = {k: LEFT_OPERANDS[k] for k in
               ["int 0", "int 3", "float", "np.int64", "np.int32 0", "np.uint8", "np.float64", "np.float32",
                "constant 0 * x"]}
SCALED_RIGHT = {"x": lambda x, u: x, "u": lambda x, u: u, "x + 0.5": lambda x, u: x + 0.5,
                "0.5 * u - x": lambda x, u: 0.5 * u - x}


@pytest.mark.parametrize("left", [*SCALED_LEFT, "variable u", "expression u + 1"])
@pytest.mark.parametrize("right", SCALED_RIGHT)
@pytest.mark.parametrize("op", OPERATORS, ids=lambda f: f.__name__)
def test_any_left_operand_of_a_scaled_variable_or_expression(left, right, op):
    if op is operator.mul and left in ("variable u", "expression u + 1", "constant 0 * x"):
        pytest.skip("a product of two expressions is refused, as by CP-SAT")
    m = quor.CpModel("CP", "", True)
    x = m.addVar(0, 3, Vtype.INTEGER, "x", scale_factor=10)
    u = m.addVar(0, 3, Vtype.INTEGER, "u")
    m.addConstr(x == 1.5)
    m.addConstr(u == 2)
    raw = cp_model.CpModel()
    v, ru = raw.new_int_var(0, 30, "v"), raw.new_int_var(0, 3, "u")
    raw.add(v == 15)
    raw.add(ru == 2)
    rx = 0.1 * v

    def operand(x, u):
        return {"variable u": lambda: u, "expression u + 1": lambda: u + 1}.get(left, lambda: SCALED_LEFT[left](x, None))()

    expr = op(operand(x, u), SCALED_RIGHT[right](x, u))
    expected = op(operand(rx, ru), SCALED_RIGHT[right](rx, ru))
    assert m.optimize() == quor.OPTIMAL
    solver = cp_model.CpSolver()
    assert solver.solve(raw) == cp_model.OPTIMAL
    assert m.valueExpression(expr) == pytest.approx(solver.float_value(expected))


# Numbers that are neither an int nor a float, each with the Python number it
# stands for, and the one it stands for on the left of a variable: numpy hands
# its float32 and float16 on as a Python float there. CP-SAT reads such a
# number as an int first: x * np.float32(0.5) was x * 0.
OTHER_NUMBERS = {
    "np.float32 0.5": (np.float32(0.5), 0.5, 0.5), "np.float16 0.5": (np.float16(0.5), 0.5, 0.5),
    "np.longdouble 0.5": (np.longdouble(0.5), 0.5, 0.5), "Fraction 1/2": (Fraction(1, 2), 0.5, 0.5),
    "Decimal 0.5": (Decimal("0.5"), 0.5, 0.5), "np.float32 2": (np.float32(2), 2, 2.0),
    "np.longdouble 2": (np.longdouble(2), 2, 2), "Fraction 2": (Fraction(2), 2, 2), "Decimal 2": (Decimal(2), 2, 2),
    "np.bool_": (np.True_, 1, 1), "np.int64": (np.int64(2), 2, 2),
}
# (row or None, objective) of x, y in 0..5 and a number c, maximised; whether c is on the left.
NUMBER_SITES = {
    "x * c + y <= 3": (lambda x, y, c: (x * c + y <= 3, x + y), False),
    "c * x + y <= 3": (lambda x, y, c: (c * x + y <= 3, x + y), True),
    "y + x * c <= 3": (lambda x, y, c: (y + x * c <= 3, x + y), False),
    "x + c >= y": (lambda x, y, c: (x + c >= y, y - x), False),
    "c + x >= y": (lambda x, y, c: (c + x >= y, y - x), True),
    "x - c <= 1": (lambda x, y, c: (x - c <= 1, x), False),
    "c - x >= -1": (lambda x, y, c: (c - x >= -1, x), True),
    "x >= c * 7": (lambda x, y, c: (x >= c * 7, -x), False),
    "x <= c * 7": (lambda x, y, c: (x <= c * 7, x), False),
    "objective x * c": (lambda x, y, c: (None, x * c), False),
    "objective c * x": (lambda x, y, c: (None, c * x), True),
    "objective x + c": (lambda x, y, c: (None, x + c), False),
    "objective c - x": (lambda x, y, c: (None, c - x), True),
}


def _solved(model, x, y, site, c):
    """(status, objective value) of NUMBER_SITES[site] maximised, or the name of the error raised."""
    try:
        row, objective = NUMBER_SITES[site][0](x, y, c)
        if row is not None:
            model.addConstr(row) if isinstance(model, quor.CpModel) else model.add(row)
        if isinstance(model, quor.CpModel):
            model.setObjective(objective)
            status = model.optimize(quor.MAXIMIZE).name
            return status, model.ObjVal if status == "OPTIMAL" else None
        model.maximize(objective)
        solver = cp_model.CpSolver()
        status = solver.solve(model)
        return solver.status_name(status), solver.objective_value if status == cp_model.OPTIMAL else None
    except Exception as e:
        return type(e).__name__


@pytest.mark.parametrize("number", OTHER_NUMBERS)
@pytest.mark.parametrize("site", NUMBER_SITES)
def test_numbers_of_other_types_meet_a_variable_as_the_python_number(number, site):
    # raw CP-SAT with the Python number: a float is refused in a row, kept in an objective
    c, right, left = OTHER_NUMBERS[number]
    m = quor.CpModel("CP")
    got = _solved(m, m.addVar(0, 5, Vtype.INTEGER, "x"), m.addVar(0, 5, Vtype.INTEGER, "y"), site, c)
    raw = cp_model.CpModel()
    want = _solved(raw, raw.new_int_var(0, 5, "x"), raw.new_int_var(0, 5, "y"), site,
                   left if NUMBER_SITES[site][1] else right)
    assert got == want


@pytest.mark.parametrize("number", OTHER_NUMBERS)
@pytest.mark.parametrize("site", NUMBER_SITES)
@pytest.mark.parametrize("factor", [None, 10])
def test_numbers_of_other_types_meet_a_scaled_variable_as_the_python_number(number, site, factor):
    c, right, _ = OTHER_NUMBERS[number]
    outcomes = []
    for n in (c, right):
        m = quor.CpModel("CP", "", True)
        outcomes.append(_solved(m, m.addVar(0, 5, Vtype.INTEGER, "x", scale_factor=factor),
                                m.addVar(0, 5, Vtype.INTEGER, "y"), site, n))
    assert outcomes[0] == outcomes[1] and outcomes[0][0] in ("OPTIMAL", "INFEASIBLE")
