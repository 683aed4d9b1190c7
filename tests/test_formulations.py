"""Default big-M formulations of IModel's general constraints.

Two kinds of model run them: a recording model whose variables build
symbolic rows (to pin rows, names and the calls made on the model), and a
small model over OR-tools' linear solver (to check the optimum). A model
may offer `_expr_bounds(expr) -> (lo, hi)`; a big-M left open then comes from
the bounds, otherwise it stays 10**12 and the call warns."""

import abc
import contextlib
import itertools
import math
import re
import sys
import warnings
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import quor
from quor.constants import CmpType, SOSType, Vtype
from quor.interface_ import IModel
from quor.tupledict import tupledict

INF = 10**12
EQ, LE, GE = CmpType.EQUAL, CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL

# Every RuntimeWarning a test does not expect fails it.
pytestmark = pytest.mark.filterwarnings("error::RuntimeWarning")


@contextlib.contextmanager
def open_m_warnings(op, name, count=1):
    """Expects `count` warnings about a big-M left open by `op` on the row name `name`."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    shown = "" if name is None else name
    texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert texts == [f"{op}: constraint '{shown}' relaxes a side that has no finite bound, so big-M stays at 1e12, "
                     "which solvers cannot hold exactly; bound the variables or pass M"] * count

# The operations whose default body the test models reach through IModel.
FORMULATIONS = [
    "addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr", "addGenConstrPWL",
    "addGenConstrIndicator", "addIndicator", "addGenConstrMultiply", "addRange", "addSOS",
]


def _stub(self, *args, **kwargs):
    return None


def complete(cls):
    """A subclass of `cls` with a do-nothing override of every abstract operation left."""
    return type(cls.__name__, (cls,), {n: _stub for n in cls.__abstractmethods__})


def forwarding(cls):
    """Overrides of the formulations that `cls` leaves out: each records its call
    and runs IModel's body on self."""
    def make(op):
        def override(self, *args, **kwargs):
            self.calls.append((op, args, kwargs))
            return getattr(IModel, op)(self, *args, **kwargs)
        override.__name__ = op
        return override
    for op in FORMULATIONS:
        if op not in cls.__dict__:
            setattr(cls, op, make(op))
    return abc.update_abstractmethods(cls)


# ---- symbolic rows ---------------------------------------------------------

TRACE = []  # reflected operations (name, plain operand) in the order run


class Expr:
    """A linear expression {variable label: coefficient} + constant."""

    def __init__(self, terms=None, const=0):
        self.terms = dict(terms or {})
        self.const = const

    @staticmethod
    def lift(o):
        if isinstance(o, Expr):
            return o
        if isinstance(o, (int, float)):
            return Expr(const=o)
        return None

    def _combine(self, other, sign):
        o = Expr.lift(other)
        if o is None:
            return NotImplemented
        terms = dict(self.terms)
        for k, c in o.terms.items():
            terms[k] = terms.get(k, 0) + sign * c
        return Expr(terms, self.const + sign * o.const)

    def _scale(self, c):
        return Expr({k: v * c for k, v in self.terms.items()}, self.const * c)

    def __add__(self, other):
        return self._combine(other, 1)

    def __radd__(self, other):
        TRACE.append(("__radd__", other))
        return self._combine(other, 1)

    def __sub__(self, other):
        return self._combine(other, -1)

    def __rsub__(self, other):
        TRACE.append(("__rsub__", other))
        return Expr.lift(other)._combine(self, -1)

    def __neg__(self):
        return self._scale(-1)

    def __mul__(self, other):
        if not isinstance(other, (int, float)):
            return NotImplemented
        TRACE.append(("__mul__", other))
        return self._scale(other)

    def __rmul__(self, other):
        if not isinstance(other, (int, float)):
            return NotImplemented
        TRACE.append(("__rmul__", other))
        return self._scale(other)

    def __le__(self, other):
        return Row(self, "<=", other)

    def __ge__(self, other):
        return Row(self, ">=", other)

    def __eq__(self, other):
        return Row(self, "==", other)

    __hash__ = None


class Var(Expr):
    def __init__(self, label, lb, ub, vtype, name):
        super().__init__({label: 1})
        self.label, self.LB, self.UB, self.vtype, self.VarName = label, lb, ub, vtype, name

    __hash__ = object.__hash__

    def __repr__(self):
        return self.label


class Row:
    def __init__(self, lhs, sense, rhs):
        self.lhs, self.sense, self.rhs = lhs, sense, Expr.lift(rhs)

    def key(self):
        """lhs - rhs (sense) 0, with >= turned into <= and == signed by its first term."""
        diff = self.lhs - self.rhs
        terms = {k: c for k, c in diff.terms.items() if c != 0}
        sign = -1 if self.sense == ">=" or (self.sense == "==" and terms and terms[min(terms)] < 0) else 1
        sense = "==" if self.sense == "==" else "<="
        return tuple(sorted((k, sign * c) for k, c in terms.items())), sense, -sign * diff.const

    def __repr__(self):
        terms, sense, rhs = self.key()
        return " + ".join(f"{c}*{k}" for k, c in terms) + f" {sense} {rhs}"


def keys(rows):
    return [r.key() for r in rows]


# ---- the recording model ---------------------------------------------------

def _addvar_params(lb, ub, vtype, name=""):
    return lb, ub, vtype, name


def _addvars_params(*indices, lb, ub, vtype, name=""):
    return indices, lb, ub, vtype, name


def _addconstr_params(lin_expr, name):
    return lin_expr, name


@forwarding
class _Recorder(IModel):
    def __init__(self):
        super().__init__("REC", "")
        self.calls = []  # (operation, args, kwargs) in the order called
        self.rows = []   # (row, name) as handed to addConstr
        self.vars = []

    def _new_var(self, lb, ub, vtype, name):
        v = Var(f"{name or 'v'}#{len(self.vars)}", lb, ub, vtype, name)
        self.vars.append(v)
        return v

    def var(self, name, vtype=Vtype.CONTINUOUS, lb=0, ub=10):
        """A variable made by the test, outside the recorded calls."""
        return self._new_var(lb, ub, vtype, name)

    def addVar(self, *args, **kwargs):
        self.calls.append(("addVar", args, kwargs))
        return self._new_var(*_addvar_params(*args, **kwargs))

    def addVars(self, *args, **kwargs):
        self.calls.append(("addVars", args, kwargs))
        indices, lb, ub, vtype, name = _addvars_params(*args, **kwargs)
        return tupledict({k: self._new_var(lb, ub, vtype, f"{name}[{k}]") for k in range(indices[0])})

    def addConstr(self, *args, **kwargs):
        self.calls.append(("addConstr", args, kwargs))
        self.rows.append(_addconstr_params(*args, **kwargs))
        return len(self.rows)

    def Sum(self, expr_array):
        self.calls.append(("Sum", (expr_array,), {}))
        total = 0
        for e in expr_array:
            total = total + e
        return total

    def calc_lbub_and_expr(self, constr):
        if isinstance(constr, tuple):  # (lb, ub, expr) given as is
            return constr
        diff = constr.lhs - constr.rhs
        expr, bound = Expr(diff.terms), -diff.const
        return {"<=": (-INF, bound, expr), ">=": (bound, INF, expr), "==": (bound, bound, expr)}[constr.sense]

    def getVarType(self, var):
        return var.vtype

    # views of what was recorded
    def row_objects(self):
        return [r for r, _ in self.rows]

    def row_names(self):
        return [n for _, n in self.rows]

    def ops(self):
        return [c[0] for c in self.calls]

    def model_calls(self, op):
        return [(args, kwargs) for name, args, kwargs in self.calls if name == op]


Recorder = complete(_Recorder)


@pytest.fixture
def m():
    TRACE.clear()
    return Recorder()


def binary(m, name):
    return m.var(name, Vtype.BINARY, 0, 1)


# ---- and / or / xor --------------------------------------------------------

@pytest.mark.parametrize("op, expected", [
    ("addGenConstrAnd", lambda y, a, b: [y <= a, y <= b, y >= a + b - 1]),
    ("addGenConstrOr", lambda y, a, b: [y >= a, y >= b, y <= a + b]),
    ("addGenConstrXOr", lambda y, a, b: [y >= a - b, y >= b - a, y <= a + b, y <= 2 - a - b]),
])
@pytest.mark.parametrize("name", ["c", ""])
def test_logical_rows(m, op, expected, name):
    y, a, b = binary(m, "y"), binary(m, "a"), binary(m, "b")
    assert getattr(m, op)(y, [a, b], name) is None
    assert keys(m.row_objects()) == keys(expected(y, a, b))
    assert m.row_names() == [name] * len(m.rows)
    assert all(args[1] == name and not kwargs for args, kwargs in m.model_calls("addConstr"))
    assert len(m.vars) == 3  # no variable of its own


@pytest.mark.parametrize("op", ["addGenConstrAnd", "addGenConstrOr"])
def test_and_or_sum_through_the_model(m, op):
    y, a, b = binary(m, "y"), binary(m, "a"), binary(m, "b")
    members = (a, b)
    getattr(m, op)(y, members, "c")
    (args, kwargs), = m.model_calls("Sum")
    assert args[0] is members and not kwargs


@pytest.mark.parametrize("op, last_row", [
    ("addGenConstrAnd", lambda y, x: y >= x),
    ("addGenConstrOr", lambda y, x: y <= x),
])
def test_and_or_with_one_member_tie_the_result(m, op, last_row):
    y, x = binary(m, "y"), binary(m, "x")
    getattr(m, op)(y, [x], "c")
    assert keys(m.row_objects())[-1] == last_row(y, x).key()
    assert len(m.rows) == 2


@pytest.mark.parametrize("op, row", [
    ("addGenConstrAnd", lambda y: y >= 1),
    ("addGenConstrOr", lambda y: y <= 0),
])
def test_and_or_over_nothing_add_only_the_sum_row(m, op, row):
    y = binary(m, "y")
    getattr(m, op)(y, [], "c")
    assert keys(m.row_objects()) == [row(y).key()]


@pytest.mark.parametrize("op", ["addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"])
def test_logical_checks_binaries_before_any_row(m, op):
    y, a = binary(m, "y"), binary(m, "a")
    w, r = m.var("w"), m.var("r")
    with pytest.raises(RuntimeError) as e:
        getattr(m, op)(y, [a, w], "c")
    assert str(e.value) == "w is not a binary variable."
    with pytest.raises(RuntimeError, match="^r is not a binary variable.$"):
        getattr(m, op)(r, [a, w], "c")
    assert m.rows == []


@pytest.mark.parametrize("members", [1, 3])
def test_xor_needs_two_members_before_the_binary_check(m, members):
    y = binary(m, "y")
    vs = [m.var(f"w{k}") for k in range(members)]  # continuous: the length test comes first
    with pytest.raises(ValueError, match="^length of vars must be 2$"):
        m.addGenConstrXOr(y, vs, "c")
    assert m.rows == []


# ---- indicator -------------------------------------------------------------

@pytest.mark.parametrize("binval, holds_at", [
    (True, 1), (False, 0), (1, 1), (0, 0), (np.bool_(True), 1), (np.bool_(False), 0),
])
@pytest.mark.parametrize("sense, rows", [
    (GE, lambda x, s: [x + 100 * s >= 5]),
    (LE, lambda x, s: [x - 100 * s <= 5]),
    (EQ, lambda x, s: [x + 100 * s >= 5, x - 100 * s <= 5]),
])
def test_indicator_rows(m, binval, holds_at, sense, rows):
    b, x = binary(m, "b"), m.var("x")
    assert m.addGenConstrIndicator(b, binval, x, sense, 5, 100, "c") is None
    switch = 1 - b if holds_at == 1 else b  # zero exactly when the row must hold
    assert keys(m.row_objects()) == keys(rows(x, switch))
    assert m.row_names() == ["c"] * len(m.rows)
    assert all(len(args) == 2 and not kwargs for args, kwargs in m.model_calls("addConstr"))


@pytest.mark.parametrize("sense", ["no sense", ">=", 2, None])
def test_an_indicator_sense_that_is_no_cmp_type_member_is_refused(m, sense):
    # read as LESS_EQUAL once: a caller's ">=" became <= without a word
    b, x = binary(m, "b"), m.var("x")
    with pytest.raises(TypeError, match="^addGenConstrIndicator: sense must be a CmpType member, got "):
        m.addGenConstrIndicator(b, True, x, sense, 5, 100, "c")
    assert m.rows == []


@pytest.mark.parametrize("rhs", [INF, 1e15, math.inf])
@pytest.mark.parametrize("sense, rows", [
    (LE, lambda x, s, r: [x - s <= r]),
    (GE, lambda x, s, r: [x + s >= -r]),
    (EQ, lambda x, s, r: [x + 100 * s >= r, x - s <= r]),
])
@pytest.mark.parametrize("M", [100, None])
def test_indicator_side_left_open_is_the_callers_row(m, rhs, sense, rows, M):
    # the row holds whatever b is: it goes to addConstr as the caller's, with no big-M
    # (the switch stays in it, for the model to check b)
    b, x = binary(m, "b"), m.var("x")
    r = -rhs if sense == GE else rhs
    with open_m_warnings("addGenConstrIndicator", "c", 0):
        m.addGenConstrIndicator(b, True, x, sense, r, 100 if sense == EQ else M, "c")
    # an equality keeps its other side; beyond INFINITY that side never holds, and b is 0
    expected = [b == 0] if sense == EQ and rhs != INF else rows(x, 1 - b, rhs)
    assert keys(m.row_objects()) == keys(expected)
    assert m.row_names() == ["c"] * len(m.rows)


@pytest.mark.parametrize("build, trace", [
    (lambda m, x, b: m.addGenConstrIndicator(b, True, x, GE, 5, 100, "c"), [("__rsub__", 1), ("__rmul__", 100)]),
    (lambda m, x, b: m.addGenConstrMax(x, LE, [b], "m", 50), [("__rsub__", 1), ("__mul__", 50), ("__radd__", 0)]),
    (lambda m, x, b: m.addGenConstrMin(x, GE, [b], "m", 50), [("__rsub__", 1), ("__mul__", 50), ("__radd__", 0)]),
    (lambda m, x, b: m.addSOS(SOSType.SOS1, [x], None, "s"), [("__mul__", 10), ("__radd__", 0)]),
])
def test_operand_order(m, build, trace):
    """M * z, (1 - u) * M, t * UB and sums that start from the integer 0."""
    x, b = m.var("x"), binary(m, "b")
    TRACE.clear()
    build(m, x, b)
    assert TRACE == trace


@pytest.mark.parametrize("constr, calls", [
    (lambda x, y: x + y == 10, [(EQ, 10)]),
    (lambda x, y: x >= 5, [(GE, 5)]),
    (lambda x, y: x <= 3, [(LE, 3)]),
    (lambda x, y: (2, 8, x + y), [(GE, 2), (LE, 8)]),  # a range: both sides guarded
    (lambda x, y: (-INF, INF, x), [(LE, INF)]),
])
@pytest.mark.parametrize("binval", [True, False])
def test_add_indicator_guards_through_the_model(m, constr, calls, binval):
    b, x, y = binary(m, "b"), m.var("x"), m.var("y")
    c = constr(x, y)
    # a row left open needs no big-M
    with open_m_warnings("addGenConstrIndicator", "c", sum(rhs != INF for _, rhs in calls)):
        assert m.addIndicator(b, binval, c, "c") is None
    made = m.model_calls("addGenConstrIndicator")
    expr = m.calc_lbub_and_expr(c)[2]
    assert [(args[3], args[4]) for args, _ in made] == calls
    for args, kwargs in made:
        assert len(args) == 5 and args[0] is b and args[1] is binval
        assert args[2].terms == expr.terms and args[2].const == 0
        assert kwargs == {"M": INF, "name": "c"} and type(kwargs["M"]) is int
    assert len(m.rows) == sum(2 if s == EQ else 1 for s, _ in calls)
    assert m.row_names() == ["c"] * len(m.rows)


@pytest.mark.parametrize("result, exc, message", [
    ((1, 2), ValueError, "not enough values to unpack (expected 3, got 2)"),
    ((1, 2, 3, 4), ValueError, "too many values to unpack (expected 3)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_add_indicator_needs_a_triple(m, result, exc, message):
    m.calc_lbub_and_expr = lambda constr: result
    with pytest.raises(exc) as e:
        m.addIndicator(binary(m, "b"), True, None, "c")
    assert str(e.value) == message
    assert m.rows == []


# ---- step function (PWL) ---------------------------------------------------

def test_pwl_rows_and_calls(m):
    x, y = m.var("x", lb=-50, ub=50), m.var("y")
    assert m.addGenConstrPWL(x, y, [10], [1, 5], EQ, 100, "p") is None
    (args, kwargs), = m.model_calls("addVars")
    assert args == (2,) and list(kwargs.items()) == [("vtype", Vtype.BINARY), ("lb", 0), ("ub", 1)]
    z0, z1 = m.vars[2:]
    assert keys(m.row_objects()) == keys([
        z0 + z1 == 1,
        x <= 10 * z0 + 100 * z1,
        x >= -100 * z0 + 10 * z1,
        y <= 1 + (1 - z0) * 100,
        y >= 1 - (1 - z0) * 100,
        y <= 5 + (1 - z1) * 100,
        y >= 5 - (1 - z1) * 100,
    ])
    assert m.row_names() == ["p"] * 7
    assert all(len(args) == 2 and not kwargs for args, kwargs in m.model_calls("addConstr"))


@pytest.mark.parametrize("cmp_type", [(LE, GE), [LE, ">="], ">=", None])
def test_pwl_senses_that_are_no_cmp_type_members_are_refused(m, cmp_type):
    # a tuple of senses was one sense, and any other value >=: every piece's row turned without a word
    x, y = m.var("x"), m.var("y")
    with pytest.raises(TypeError, match="^addGenConstrPWL: cmp_type must be a CmpType member or a list of them, got "):
        m.addGenConstrPWL(x, y, [10], [1, 5], cmp_type, 100, "p")
    assert m.rows == [] and len(m.vars) == 2


@pytest.mark.parametrize("cmp_type, value_rows", [
    ([LE, GE], lambda y, z0, z1, M: [y <= 1 + (1 - z0) * M, y >= 5 - (1 - z1) * M]),
    (GE, lambda y, z0, z1, M: [y >= 1 - (1 - z0) * M, y >= 5 - (1 - z1) * M]),
])
def test_pwl_senses_per_segment(m, cmp_type, value_rows):
    x, y = m.var("x"), m.var("y")
    m.addGenConstrPWL(x, y, [10], [1, 5], cmp_type, 100, "p")
    z0, z1 = m.vars[2:]
    assert keys(m.row_objects()[3:]) == keys(value_rows(y, z0, z1, 100))


def test_pwl_three_segments_bound_x(m):
    x, y = m.var("x"), m.var("y")
    m.addGenConstrPWL(x, y, [10, 20], [1, 5, 9], LE, 100, "p")
    z0, z1, z2 = m.vars[2:]
    assert keys(m.row_objects()[:3]) == keys([
        z0 + z1 + z2 == 1, x <= 10 * z0 + 20 * z1 + 100 * z2, x >= -100 * z0 + 10 * z1 + 20 * z2,
    ])
    assert len(m.rows) == 6


def test_pwl_single_segment_with_the_default_big_m(m):
    x, y = m.var("x"), m.var("y")
    with open_m_warnings("addGenConstrPWL", ""):
        m.addGenConstrPWL(x, y, [], [4], EQ, None, "")
    z0, = m.vars[2:]
    assert keys(m.row_objects()) == keys([
        z0 == 1, x <= INF * z0, x >= -INF * z0, y <= 4 + (1 - z0) * INF, y >= 4 - (1 - z0) * INF,
    ])


@pytest.mark.parametrize("x_range, y_range, cmp_type", [
    ([10, 20], [1, 5], EQ),
    ([], [1, 5], EQ),
    ([10], [1, 5], [EQ]),
    ([10], [1, 5], [EQ, EQ, EQ]),
])
def test_pwl_wrong_lengths(m, x_range, y_range, cmp_type):
    with pytest.raises(AssertionError, match="^分段函数设置异常$"):
        m.addGenConstrPWL(m.var("x"), m.var("y"), x_range, y_range, cmp_type, 100, "p")
    assert [op for op in m.ops() if op != "addGenConstrPWL"] == []


# ---- maximum and minimum ---------------------------------------------------

def test_max_equal_example(m):
    y, x, z = m.var("y"), m.var("x"), m.var("z")
    with open_m_warnings("addGenConstrMax", "max_y"):
        assert m.addGenConstrMax(y, EQ, [1, x, z], "max_y") is None
    assert m.ops() == ["addConstr", "addVar", "addConstr"] * 3 + ["addConstr"]
    assert m.model_calls("addVar") == [((), {"lb": 0, "ub": 1, "vtype": Vtype.BINARY})] * 3
    u1, u2, u3 = m.vars[3:]
    assert keys(m.row_objects()) == keys([
        y >= 1, y <= 1 + (1 - u1) * INF,
        y >= x, y <= x + (1 - u2) * INF,
        y >= z, y <= z + (1 - u3) * INF,
        u1 + u2 + u3 >= 1,
    ])
    assert m.row_names() == [f"max_y_{k}" for k in range(1, 8)]
    assert all(args == (row,) and kwargs == {"name": n}
               for (args, kwargs), (row, n) in zip(m.model_calls("addConstr"), m.rows))


@pytest.mark.parametrize("op, cmp_type, name, M, rows", [
    ("addGenConstrMax", GE, "", None, lambda y, x, z, u: [y >= x, y >= z]),
    ("addGenConstrMax", LE, "m", 50,
     lambda y, x, z, u: [y <= x + (1 - u[0]) * 50, y <= z + (1 - u[1]) * 50, u[0] + u[1] >= 1]),
    ("addGenConstrMin", LE, "n", None, lambda y, x, z, u: [y <= x, y <= z]),
    ("addGenConstrMin", GE, "n", 50,
     lambda y, x, z, u: [y >= x - (1 - u[0]) * 50, y >= z - (1 - u[1]) * 50, u[0] + u[1] >= 1]),
    ("addGenConstrMin", EQ, None, None,
     lambda y, x, z, u: [y <= x, y >= x - (1 - u[0]) * INF, y <= z, y >= z - (1 - u[1]) * INF, u[0] + u[1] >= 1]),
    ("addGenConstrMax", EQ, "m", 7,
     lambda y, x, z, u: [y >= x, y <= x + (1 - u[0]) * 7, y >= z, y <= z + (1 - u[1]) * 7, u[0] + u[1] >= 1]),
])
def test_max_min_rows(m, op, cmp_type, name, M, rows):
    y, x, z = m.var("y"), m.var("x"), m.var("z")
    relaxed = cmp_type != (GE if op == "addGenConstrMax" else LE)  # rows with binaries and M
    with open_m_warnings(op, name, int(M is None and relaxed)):
        getattr(m, op)(y, cmp_type, [x, z], name, M)
    u = m.vars[3:]
    expected = rows(y, x, z, u)
    assert keys(m.row_objects()) == keys(expected)
    assert len(u) == (0 if len(expected) == 2 else 2)
    assert m.row_names() == [f"{name}_{k}" if name else "" for k in range(1, len(expected) + 1)]


@pytest.mark.parametrize("op", ["addGenConstrMax", "addGenConstrMin"])
@pytest.mark.parametrize("cmp_type", ["no sense", ">=", 2, None])
def test_a_sense_that_is_no_cmp_type_member_is_refused_before_anything_is_added(m, op, cmp_type):
    # read as EQUAL once, which turned a caller's ">=" into an equality without a word
    y, x, z = m.var("y"), m.var("x"), m.var("z")
    with pytest.raises(TypeError, match=f"^{op}: cmp_type must be a CmpType member, got "):
        getattr(m, op)(y, cmp_type, [x, z], "m", 7)
    assert m.rows == [] and len(m.vars) == 3


def test_min_equal_adds_the_binary_between_the_rows_of_an_item(m):
    with open_m_warnings("addGenConstrMin", "n"):
        m.addGenConstrMin(m.var("y"), EQ, [m.var("x"), 3], "n")
    assert m.ops() == ["addConstr", "addVar", "addConstr"] * 2 + ["addConstr"]


def test_max_reads_a_generator_once(m):
    y, x, z = m.var("y"), m.var("x"), m.var("z")
    with open_m_warnings("addGenConstrMax", "m"):
        m.addGenConstrMax(y, EQ, (v for v in [x, z]), "m")
    assert len(m.rows) == 5 and len(m.vars) == 5


@pytest.mark.parametrize("op, cmp_type", [
    ("addGenConstrMax", GE), ("addGenConstrMin", LE),
])
def test_empty_array_without_binaries_adds_nothing(m, op, cmp_type):
    assert getattr(m, op)(m.var("y"), cmp_type, [], "m") is None
    assert m.rows == [] and len(m.vars) == 1


@pytest.mark.parametrize("op, array, cmp_type", [
    ("addGenConstrMax", "max_array", EQ), ("addGenConstrMax", "max_array", LE),
    ("addGenConstrMin", "min_array", EQ), ("addGenConstrMin", "min_array", GE),
])
def test_empty_array_needing_binaries_is_refused(m, op, array, cmp_type):
    with pytest.raises(ValueError) as e:
        getattr(m, op)(m.var("y"), cmp_type, iter([]), "m")
    assert op in str(e.value) and array in str(e.value)
    assert m.calls == []


# ---- product and range -----------------------------------------------------

def test_multiply_checks_the_pair_only(m):
    z, b, x = m.var("z"), binary(m, "b"), m.var("x")
    assert m.addGenConstrMultiply(z, (b, x), "c") is None
    assert m.addGenConstrMultiply(z, iter([b, x]), "c") is None
    assert m.ops() == ["addGenConstrMultiply"] * 2


@pytest.mark.parametrize("count", [0, 1, 3])
def test_multiply_needs_two_factors(m, count):
    with pytest.raises(RuntimeError, match="^Only need two variables$"):
        m.addGenConstrMultiply(m.var("z"), [m.var(f"x{k}") for k in range(count)], "c")


@pytest.mark.parametrize("lo, hi", [(2, 8), (5, 5), (2.5, 8)])
def test_range_rows(m, lo, hi):
    x, y = m.var("x"), m.var("y")
    assert m.addRange(x + y, lo, hi, "r") is None
    assert keys(m.row_objects()) == keys([x + y >= lo, x + y <= hi])
    assert m.row_names() == ["r", "r"]
    assert all(len(args) == 2 and not kwargs for args, kwargs in m.model_calls("addConstr"))


@pytest.mark.parametrize("lo, hi", [(8, 2), (8.0, 2), (True, 0), (3, 2.5)])
def test_range_in_the_wrong_order(m, lo, hi):
    with pytest.raises(ValueError, match="^min_value is bigger than max_value$"):
        m.addRange(m.var("x"), lo, hi, "r")
    assert m.rows == []


def test_range_does_not_compare_other_bounds(m):
    x, e = m.var("x"), m.var("e") + 20
    m.addRange(x, e, 2, "r")
    assert keys(m.row_objects()) == keys([x >= e, x <= 2])
    m.addRange(x, np.int64(8), 2, "r")  # not an int instance: not compared
    assert len(m.rows) == 4


# ---- SOS -------------------------------------------------------------------

@pytest.mark.parametrize("sos1", [SOSType.SOS1, 1, np.int64(1)])
def test_sos1_names_and_rows(m, sos1):
    x, b, w = m.var("x", ub=4), binary(m, "b"), m.var("w", ub=9)
    # the weights order the set: w, b, x
    assert m.addSOS(sos1, [x, b, w], [3, 2, 1], "s") is None
    assert m.model_calls("addVar") == [
        ((), {"lb": 0, "ub": 1, "vtype": Vtype.BINARY, "name": "s_1"}),
        ((), {"lb": 0, "ub": 1, "vtype": Vtype.BINARY, "name": "s_4"}),
    ]
    t1, t2 = m.vars[3:]
    assert keys(m.row_objects()) == keys([w <= t1 * 9, x <= t2 * 4, t1 + b + t2 <= 1])
    assert m.row_names() == ["s_2", "s_5", "s_6"]
    assert all(len(args) == 1 and list(kwargs) == ["name"] for args, kwargs in m.model_calls("addConstr"))


def test_sos1_default_name_and_binaries_only(m):
    x, w = m.var("x"), m.var("w")
    m.addSOS(SOSType.SOS1, (x, w))
    assert [kw["name"] for _, kw in m.model_calls("addVar")] == ["", ""]
    assert m.row_names() == ["", "", ""]
    m2 = Recorder()
    bs = [binary(m2, f"b{k}") for k in range(3)]
    m2.addSOS(SOSType.SOS1, bs, name="t")
    assert keys(m2.row_objects()) == keys([bs[0] + bs[1] + bs[2] <= 1])
    assert m2.row_names() == ["t_4"] and m2.model_calls("addVar") == []


@pytest.mark.parametrize("sos2", [SOSType.SOS2, 2])
def test_sos2_names_and_rows(m, sos2):
    a, b, c = m.var("a", ub=3), m.var("b", ub=4), m.var("c", ub=5)
    assert m.addSOS(sos2, [a, b, c], None, "s") is None
    assert m.model_calls("addVars") == [((2,), {"lb": 0, "ub": 1, "vtype": Vtype.BINARY, "name": "s_1"})]
    y0, y1 = m.vars[3:]
    assert keys(m.row_objects()) == keys([y0 + y1 == 1, a <= y0 * 3, b <= (y0 + y1) * 4, c <= y1 * 5])
    assert m.row_names() == ["s_2", "s_3", "s_4", "s_5"]


def test_sos_negative_lower_bounds_get_a_row_from_below(m):
    # v >= indicator * LB right after v's own row; the others keep their rows and names
    x, b, w = m.var("x", lb=-2, ub=4), binary(m, "b"), m.var("w", ub=9)
    m.addSOS(SOSType.SOS1, [x, b, w], None, "s")
    assert [kw["name"] for _, kw in m.model_calls("addVar")] == ["s_1", "s_5"]
    t1, t2 = m.vars[3:]
    assert keys(m.row_objects()) == keys([x <= t1 * 4, x >= t1 * -2, w <= t2 * 9, t1 + b + t2 <= 1])
    assert m.row_names() == ["s_2", "s_3", "s_6", "s_7"]
    m2 = Recorder()
    a, b, c = m2.var("a", lb=-1, ub=3), m2.var("b", ub=4), m2.var("c", lb=-2.5, ub=5)
    m2.addSOS(SOSType.SOS2, [a, b, c], None, "s")
    y0, y1 = m2.vars[3:]
    assert keys(m2.row_objects()) == keys(
        [y0 + y1 == 1, a <= y0 * 3, a >= y0 * -1, b <= (y0 + y1) * 4, c <= y1 * 5, c >= y1 * -2.5])
    assert m2.row_names() == ["s_2", "s_3", "s_4", "s_5", "s_6", "s_7"]


@pytest.mark.parametrize("lb, hooked", [(-INF, False), (-math.inf, False), (-INF, True), (-math.inf, True)])
def test_sos_unbounded_lower_bound(lb, hooked):
    model = Hooked() if hooked else Recorder()
    x, w = model.var("x", lb=lb, ub=4), model.var("w", ub=4)
    with open_m_warnings("addSOS", "s"):
        model.addSOS(SOSType.SOS1, [x, w], None, "s")
    t1, t2 = model.vars[2:]
    assert keys(model.row_objects()) == keys([x <= t1 * 4, x >= t1 * -INF, w <= t2 * 4, t1 + t2 <= 1])


SOLVER_IDS = ["SCIP", "CBC", "SCIP_ORI", "GUROBI", "CPLEX"]


@pytest.mark.parametrize("solver_id", SOLVER_IDS)
@pytest.mark.parametrize("kind, lb, weights", [
    (SOSType.SOS1, -3, [1, 2, -3]), (SOSType.SOS2, -3, [1, 2, -3]),
    (SOSType.SOS2, -3, [-1, 2, 1]), (SOSType.SOS1, 0, [1, 2, -3]), (SOSType.SOS2, -2.5, [2, -1, 3]),
])
def test_sos_over_negative_lower_bounds_on_every_back_end(solver_id, kind, lb, weights):
    # the optimum by enumeration of the sets' supports (Gurobi's and CPLEX's own SOS agree)
    n, ub = len(weights), 5
    supports = [[i] for i in range(n)] if kind == SOSType.SOS1 else [[i, i + 1] for i in range(n - 1)]
    best = max(sum(max(w * lb, w * ub) for w in (weights[i] for i in sup)) for sup in supports)
    m = quor.Model(solver_id)
    xs = [m.addVar(lb, ub, name=f"n{i}") for i in range(n)]
    m.addSOS(kind, xs)
    m.setObjective(sum(w * x for w, x in zip(weights, xs)))
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(best)
    values = [x.X for x in xs]
    nonzero = [i for i, v in enumerate(values) if abs(v) > 1e-6]
    assert any(set(nonzero) <= set(sup) for sup in supports)


def test_sos2_over_two_variables(m):
    a, b = m.var("a", ub=3), m.var("b", ub=4)
    m.addSOS(SOSType.SOS2, (a, b))
    y0, = m.vars[2:]
    assert keys(m.row_objects()) == keys([y0 == 1, a <= y0 * 3, b <= y0 * 4])
    assert m.row_names() == [""] * 3


@pytest.mark.parametrize("kind", [3, 0, True, "SOS1", None, 1.5, CmpType.EQUAL])
def test_sos_type_is_checked(m, kind):
    with pytest.raises(ValueError, match="addSOS"):
        m.addSOS(kind, [m.var("a"), m.var("b")], None, "s")
    assert [op for op in m.ops() if op != "addSOS"] == []


@pytest.mark.parametrize("kind, count", [(SOSType.SOS1, 0), (SOSType.SOS2, 0), (SOSType.SOS2, 1), (2, 1)])
def test_sos_over_too_few_variables(m, kind, count):
    with pytest.raises(ValueError, match="addSOS"):
        m.addSOS(kind, [m.var(f"a{k}") for k in range(count)], None, "s")
    assert [op for op in m.ops() if op != "addSOS"] == []


# ---- big-M left open, with the bounds hook --------------------------------

class Hooked(Recorder):
    """The recording model with a bounds hook by interval arithmetic; a bound
    at or beyond 10**12 is unbounded, as on the floating-point back ends."""

    def _expr_bounds(self, expr):
        self.calls.append(("_expr_bounds", (expr,), {}))
        e = Expr.lift(expr)
        by_label = {v.label: v for v in self.vars}
        lo = hi = float(e.const)
        for label, c in e.terms.items():
            v = by_label[label]
            ends = [c * b if abs(b) < INF else math.copysign(math.inf, c * b) for b in (v.LB, v.UB)]
            lo, hi = lo + min(ends), hi + max(ends)
        return lo, hi


@pytest.fixture
def h():
    TRACE.clear()
    return Hooked()


def ms(model, selectors, start=0):
    """The big-M of each row after `start`: the size of its selector's coefficient
    (None for a row without one)."""
    labels = [v.label for v in selectors]
    found = []
    for row in model.row_objects()[start:]:
        terms = dict(row.key()[0])
        found.append(next((abs(terms[k]) for k in labels if k in terms), None))
    return found


@pytest.mark.parametrize("op, cmp_type, expected", [
    # y in [0, 10], items 1, x in [0, 10], z in [-5, 5]
    # (the last row is the sum of the selectors)
    ("addGenConstrMax", EQ, [None, 9, None, 10, None, 15, 1]),     # hi(y - v)
    ("addGenConstrMax", LE, [9, 10, 15, 1]),
    ("addGenConstrMin", EQ, [None, 1, None, 10, None, 5, 1]),      # -lo(y - v), at least 1
    ("addGenConstrMin", GE, [1, 10, 5, 1]),
])
@pytest.mark.parametrize("M", [None, INF, float(INF)])
def test_max_min_take_m_from_the_bounds(h, op, cmp_type, expected, M):
    y, x, z = h.var("y"), h.var("x"), h.var("z", lb=-5, ub=5)
    getattr(h, op)(y, cmp_type, [1, x, z], "m", M)
    assert ms(h, h.vars[3:]) == expected
    assert h.row_names() == [f"m_{k}" for k in range(1, len(expected) + 1)]


def test_max_min_rows_with_computed_m(h):
    y, x = h.var("y", lb=2, ub=6), h.var("x", lb=0, ub=4)
    h.addGenConstrMax(y, EQ, [x, 3], "m")
    h.addGenConstrMin(y, EQ, [x, 3], "n")
    u1, u2, u3, u4 = h.vars[2:]
    assert keys(h.row_objects()) == keys([
        y >= x, y <= x + (1 - u1) * 6, y >= 3, y <= 3 + (1 - u2) * 3, u1 + u2 >= 1,
        y <= x, y >= x - (1 - u3) * 2, y <= 3, y >= 3 - (1 - u4) * 1, u3 + u4 >= 1,
    ])


@pytest.mark.parametrize("M", [0, -1, -2.5])
def test_a_big_m_that_is_no_positive_number_is_refused_before_anything_is_added(h, M):
    # an M of 0 or below was used as given: the rows then forced what they were to relax
    y, x = h.var("y"), h.var("x")
    b = binary(h, "b")
    for call in (lambda: h.addGenConstrMax(y, LE, [x], "m", M), lambda: h.addGenConstrIndicator(b, True, x, GE, 5, M, "c"),
                 lambda: h.addGenConstrPWL(x, y, [5], [1, 2], EQ, M, "p")):
        with pytest.raises(ValueError, match="^addGen.*: M must be a positive number, got "):
            call()
    assert h.rows == [] and len(h.vars) == 3


@pytest.mark.parametrize("M", [50, 2.5, INF - 1, 1e13])
def test_explicit_m_is_used_unchanged(h, M):
    y, x = h.var("y"), h.var("x")
    b = binary(h, "b")
    h.addGenConstrMax(y, LE, [x], "m", M)
    h.addGenConstrIndicator(b, True, x, GE, 5, M, "c")
    h.addGenConstrPWL(x, y, [5], [1, 2], EQ, M, "p")
    assert "_expr_bounds" not in h.ops()
    u, z0, z1 = h.vars[3:]
    assert keys(h.row_objects()) == keys([
        y <= x + (1 - u) * M, u >= 1,
        x + M * (1 - b) >= 5,
        z0 + z1 == 1, x <= 5 * z0 + M * z1, x >= -M * z0 + 5 * z1,
        y <= 1 + (1 - z0) * M, y >= 1 - (1 - z0) * M, y <= 2 + (1 - z1) * M, y >= 2 - (1 - z1) * M,
    ])


@pytest.mark.parametrize("sense, rhs, expected", [
    (GE, 4, [4]),        # x + M(1 - b) >= 4: M = 4 - lo(x)
    (LE, 4, [6]),        # x - M(1 - b) <= 4: M = hi(x) - 4
    (EQ, 4, [4, 6]),
    (LE, 20, [1]),       # holds anyway: at least 1
    (GE, 2.5, [2.5]),
])
@pytest.mark.parametrize("M", [None, INF])
def test_indicator_takes_m_from_the_bounds(h, sense, rhs, expected, M):
    b, x = binary(h, "b"), h.var("x")
    h.addGenConstrIndicator(b, True, x, sense, rhs, M, "c")
    assert ms(h, [b]) == expected
    assert [type(m) for m in ms(h, [b])] == [type(m) for m in expected]  # integral Ms are ints


def test_indicator_over_an_expression_rhs(h):
    b, x, w = binary(h, "b"), h.var("x"), h.var("w", lb=-5, ub=5)
    h.addGenConstrIndicator(b, False, x + w, EQ, 2 * w - 1, None, "c")
    # lhs - rhs = x - w + 1 in [-4, 16]
    assert keys(h.row_objects()) == keys([x + w + 4 * b >= 2 * w - 1, x + w - 16 * b <= 2 * w - 1])


def test_add_indicator_takes_m_from_the_bounds(h):
    b, x, y = binary(h, "b"), h.var("x"), h.var("y")
    h.addIndicator(b, True, x + y <= 5, "c")
    h.addIndicator(b, True, (2, 8, x + y), "r")  # a range: both sides guarded
    assert ms(h, [b]) == [15, 2, 12]


def test_pwl_ends_and_value_rows_from_the_bounds(h):
    x, y = h.var("x", lb=-50, ub=50), h.var("y")
    h.addGenConstrPWL(x, y, [10], [1, 5], EQ, None, "p")
    z0, z1 = h.vars[2:]
    assert keys(h.row_objects()) == keys([
        z0 + z1 == 1,
        x <= 10 * z0 + 50 * z1,
        x >= -50 * z0 + 10 * z1,
        y <= 1 + (1 - z0) * 9,
        y >= 1 - (1 - z0) * 1,
        y <= 5 + (1 - z1) * 5,
        y >= 5 - (1 - z1) * 5,
    ])
    assert h.row_names() == ["p"] * 7


@pytest.mark.parametrize("x_range, lb, ub, first, last", [
    ([10, 20], 12, 15, 10, 20),    # x inside the breakpoints: the ends stay at them
    ([10, 20], -3, 30, -3, 30),
    ([], -3, 4, -3, 4),            # one piece: x's own range
])
def test_pwl_outer_ends(h, x_range, lb, ub, first, last):
    x, y = h.var("x", lb=lb, ub=ub), h.var("y")
    h.addGenConstrPWL(x, y, x_range, [1] * (len(x_range) + 1), LE, None, "p")
    z = h.vars[2:]
    upper = dict(h.row_objects()[1].key()[0])
    lower = dict(h.row_objects()[2].key()[0])
    assert -upper[z[-1].label] == last and lower[z[0].label] == first


@pytest.mark.parametrize("ub, hooked, bound", [
    (INF, False, INF), (math.inf, False, INF), (2 * INF, False, INF),
    (INF, True, INF), (math.inf, True, INF),
])
def test_sos_unbounded_upper_bound(ub, hooked, bound):
    model = Hooked() if hooked else Recorder()
    x, w = model.var("x", ub=ub), model.var("w", ub=4)
    with open_m_warnings("addSOS", "s"):
        model.addSOS(SOSType.SOS1, [x, w], None, "s")
    t1, t2 = model.vars[2:]
    assert keys(model.row_objects()) == keys([x <= t1 * bound, w <= t2 * 4, t1 + t2 <= 1])


def test_sos_asks_the_hook_for_an_open_bound_only(h):
    x, w = h.var("x", ub=INF), h.var("w", ub=4)
    h._expr_bounds = lambda expr: (0.0, 7.0) if expr is x else pytest.fail("asked for w")
    h.addSOS(SOSType.SOS2, [x, w], None, "s")
    y0, = h.vars[2:]
    assert keys(h.row_objects()) == keys([y0 == 1, x <= y0 * 7, w <= y0 * 4])


@pytest.mark.parametrize("build, op", [
    (lambda m, y, x, b: m.addGenConstrMax(y, EQ, [x, 1, x + 1], "mx"), "addGenConstrMax"),
    (lambda m, y, x, b: m.addGenConstrMin(y, GE, [x, 1], "mx"), "addGenConstrMin"),
    (lambda m, y, x, b: m.addGenConstrIndicator(b, True, x, EQ, 1, None, "mx"), "addGenConstrIndicator"),
    (lambda m, y, x, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, 2], EQ, None, "mx"), "addGenConstrPWL"),
])
def test_an_unbounded_side_keeps_the_sentinel_and_warns_once(h, build, op):
    y, x, b = h.var("y", lb=-3, ub=3), h.var("x", lb=-INF, ub=INF), binary(h, "b")
    with open_m_warnings(op, "mx"):
        build(h, y, x, b)
    assert INF in [abs(c) for r in h.row_objects() for _, c in r.key()[0]]


@pytest.mark.parametrize("op, cmp_type, expected, warned", [
    ("addGenConstrMax", LE, [10, 6, 1], 0),    # hi(y - x) = 10 needs only x >= 0; hi(y - 4) = 6
    ("addGenConstrMin", GE, [INF, 4, 1], 1),   # -lo(y - x) is unbounded; -lo(y - 4) = 4
])
def test_only_the_side_a_row_relaxes_counts(h, op, cmp_type, expected, warned):
    y, x = h.var("y"), h.var("x", lb=0, ub=INF)
    with open_m_warnings(op, None, warned):
        getattr(h, op)(y, cmp_type, [x, 4], None)
    assert ms(h, h.vars[2:]) == expected


def test_hook_errors_pass_through(h):
    def broken(expr):
        raise KeyError("no bound")
    h._expr_bounds = broken
    with pytest.raises(KeyError):
        h.addGenConstrIndicator(binary(h, "b"), True, h.var("x"), GE, 1, None, "c")
    assert h.rows == []


# ---- end to end on OR-tools' linear solver ---------------------------------

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")


@pytest.fixture
def lp(monkeypatch):
    """An IModel over pywraplp; its variables answer LB, UB and VarName."""
    monkeypatch.setattr(pywraplp.Variable, "LB", property(lambda v: v.lb()), raising=False)
    monkeypatch.setattr(pywraplp.Variable, "UB", property(lambda v: v.ub()), raising=False)
    monkeypatch.setattr(pywraplp.Variable, "VarName", property(lambda v: v.name()), raising=False)
    model = LpModel()
    if model.solver is None:
        pytest.skip("no MIP solver in OR-tools")
    return model


@forwarding
class _LpModel(IModel):
    def __init__(self):
        super().__init__("SCIP", "")
        self.calls = []
        self.solver = pywraplp.Solver.CreateSolver("SCIP")

    def addVar(self, lb, ub, vtype, name=""):
        if vtype == Vtype.CONTINUOUS:
            return self.solver.NumVar(lb, ub, name)
        return self.solver.IntVar(lb, ub, name)

    def addVars(self, *indices, lb, ub, vtype, name=""):
        return tupledict({k: self.addVar(lb, ub, vtype, f"{name}_{k}") for k in range(indices[0])})

    def addConstr(self, lin_expr, name=""):
        return self.solver.Add(lin_expr, name)

    def Sum(self, expr_array):
        return self.solver.Sum(expr_array)

    def calc_lbub_and_expr(self, constr):
        inf = float("inf")
        lb, ub = constr._LinearConstraint__lb, constr._LinearConstraint__ub
        return (-INF if lb == -inf else lb), (INF if ub == inf else ub), constr._LinearConstraint__expr

    def addGenConstrIndicator(self, binvar, binval, lhs, sense, rhs, M, name):
        # As a back end does: a bound of its own in place of INFINITY, which
        # the solver cannot tell from a slack of the same size.
        self.calls.append(("addGenConstrIndicator", (binvar, binval, lhs, sense, rhs), {"M": M, "name": name}))
        if M == INF:
            M = 100
        return IModel.addGenConstrIndicator(self, binvar, binval, lhs, sense, rhs, M, name)

    def getVarType(self, var):
        if not var.integer():
            return Vtype.CONTINUOUS
        return Vtype.BINARY if (var.lb(), var.ub()) == (0, 1) else Vtype.INTEGER

    def solve(self, objective, maximize=False):
        (self.solver.Maximize if maximize else self.solver.Minimize)(objective)
        assert self.solver.Solve() == pywraplp.Solver.OPTIMAL
        return self.solver.Objective().Value()


LpModel = complete(_LpModel)


@pytest.mark.parametrize("op, cmp_type, M, senses, expected", [
    ("addGenConstrMax", EQ, 1000, [False, True], 7),
    ("addGenConstrMax", LE, 1000, [True], 7),
    ("addGenConstrMax", GE, None, [False], 7),
    ("addGenConstrMin", EQ, 1000, [False, True], 1),
    ("addGenConstrMin", GE, 1000, [False], 1),
    ("addGenConstrMin", LE, None, [True], 1),
])
def test_lp_max_min(lp, op, cmp_type, M, senses, expected):
    s = lp.solver
    x, z, y = s.NumVar(3, 3, "x"), s.NumVar(7, 7, "z"), s.NumVar(-100, 100, "y")
    getattr(lp, op)(y, cmp_type, [1, x, z], "m", M)
    assert [lp.solve(y, maximize) for maximize in senses] == pytest.approx([expected] * len(senses))


@pytest.mark.parametrize("op, truth", [
    ("addGenConstrAnd", lambda a, b: a and b),
    ("addGenConstrOr", lambda a, b: a or b),
    ("addGenConstrXOr", lambda a, b: a != b),
])
@pytest.mark.parametrize("a, b", list(itertools.product([0, 1], repeat=2)))
@pytest.mark.parametrize("maximize", [False, True])
def test_lp_logical_truth_tables(lp, op, truth, a, b, maximize):
    s = lp.solver
    va, vb, r = s.IntVar(0, 1, "a"), s.IntVar(0, 1, "b"), s.IntVar(0, 1, "r")
    getattr(lp, op)(r, [va, vb], "c")
    va.SetBounds(a, a), vb.SetBounds(b, b)  # binary for the check, then fixed
    assert lp.solve(r, maximize) == pytest.approx(int(truth(a, b)))


@pytest.mark.parametrize("binval", [True, 1, np.bool_(True)])
@pytest.mark.parametrize("switch, least", [(1, 5), (0, 0)])
def test_lp_indicator_forces_its_row(lp, binval, switch, least):
    s = lp.solver
    b, x = s.IntVar(switch, switch, "b"), s.NumVar(0, 10, "x")
    lp.addGenConstrIndicator(b, binval, x, GE, 5, 100, "c")
    assert lp.solve(x) == pytest.approx(least)


@pytest.mark.parametrize("constr, guards, lo, hi", [
    (lambda x: x >= 4, 1, 4, 10),
    (lambda x: x <= 6, 1, 0, 6),
    (lambda x: x == 3, 1, 3, 3),
    (lambda x: type(x >= 0)(x, 2, 8), 2, 2, 8),  # a range constraint
])
def test_lp_add_indicator(lp, constr, guards, lo, hi):
    s = lp.solver
    b, x = s.IntVar(1, 1, "b"), s.NumVar(0, 10, "x")
    lp.addIndicator(b, True, constr(x), "c")
    assert [kw["M"] for op, _, kw in lp.calls if op == "addGenConstrIndicator"] == [INF] * guards
    assert (lp.solve(x), lp.solve(x, True)) == pytest.approx((lo, hi))


@pytest.mark.parametrize("at, cmp_type, maximize, value", [
    (3, EQ, False, 1), (3, EQ, True, 1), (15, EQ, False, 5), (15, EQ, True, 5), (25, EQ, False, 9),
    (3, [LE, GE, EQ], True, 1), (15, [LE, GE, EQ], False, 5),
])
def test_lp_pwl(lp, at, cmp_type, maximize, value):
    s = lp.solver
    x, y = s.NumVar(at, at, "x"), s.NumVar(-50, 50, "y")
    lp.addGenConstrPWL(x, y, [10, 20], [1, 5, 9], cmp_type, 100, "p")
    assert lp.solve(y, maximize) == pytest.approx(value)


@pytest.mark.parametrize("kind, weights, best", [
    (SOSType.SOS1, [1, 1, 1], 5),
    (SOSType.SOS1, [1, 2, 3], 15),
    (SOSType.SOS2, [1, 1, 1], 10),
    (SOSType.SOS2, [1, 0, 1], 5),
    (SOSType.SOS2, [3, 0, 1], 15),
])
def test_lp_sos(lp, kind, weights, best):
    s = lp.solver
    xs = [s.NumVar(0, 5, f"x{k}") for k in range(3)]
    lp.addSOS(kind, xs, None, "s")
    assert lp.solve(sum(w * x for w, x in zip(weights, xs)), True) == pytest.approx(best)


# ---- big-M left open, end to end -------------------------------------------

@forwarding
class _HookedLpModel(_LpModel):
    """The pywraplp model with the bounds hook and no M of its own."""

    def __init__(self, solver_id):
        super().__init__()
        self.solver = pywraplp.Solver.CreateSolver(solver_id)

    def addGenConstrIndicator(self, binvar, binval, lhs, sense, rhs, M, name):
        return IModel.addGenConstrIndicator(self, binvar, binval, lhs, sense, rhs, M, name)

    def addConstr(self, lin_expr, name=""):
        # unnamed: OR-tools aborts CBC's solve on rows that share a name
        return self.solver.Add(lin_expr)

    def _expr_bounds(self, expr):
        if isinstance(expr, (int, float)):
            return float(expr), float(expr)
        lo = hi = 0.0
        for v, c in expr.GetCoeffs().items():
            if v is pywraplp.OFFSET_KEY:
                lo, hi = lo + c, hi + c
                continue
            if c == 0:
                continue
            ends = [c * b if abs(b) < INF else math.copysign(math.inf, c * b) for b in (v.lb(), v.ub())]
            lo, hi = lo + min(ends), hi + max(ends)
        return lo, hi


HookedLpModel = complete(_HookedLpModel)


@pytest.fixture(params=["CBC", "SCIP"])
def hooked(request, lp):
    model = HookedLpModel(request.param)
    if model.solver is None:
        pytest.skip(f"no {request.param} in OR-tools")
    return model


@pytest.mark.parametrize("maximize", [False, True])
def test_open_m_max_is_exact(hooked, maximize):
    s = hooked.solver
    x, z, t = s.NumVar(3, 3, "x"), s.NumVar(7, 7, "z"), s.NumVar(0, 100, "t")
    hooked.addGenConstrMax(t, EQ, [1, x, z], "mx")
    assert hooked.solve(t, maximize) == pytest.approx(7, abs=1e-6)


def test_open_m_add_indicator_keeps_the_optimum(hooked):
    s = hooked.solver
    x, z, b = s.NumVar(0, 10, "x"), s.NumVar(0, 10, "z"), s.IntVar(0, 1, "b")
    s.Add(x == 3)
    hooked.addIndicator(b, True, x + z <= 5, "ind")
    assert hooked.solve(z + 1000 * b, True) == pytest.approx(1002)
    assert (z.solution_value(), b.solution_value()) == pytest.approx((2, 1))


@pytest.mark.parametrize("at, value", [(3, 1), (15, 5), (25, 9)])
def test_open_m_pwl(hooked, at, value):
    s = hooked.solver
    x, y = s.NumVar(0, 30, "x"), s.NumVar(-50, 50, "y")
    s.Add(x == at)
    hooked.addGenConstrPWL(x, y, [10, 20], [1, 5, 9], EQ, None, "p")
    assert [hooked.solve(y, maximize) for maximize in (False, True)] == pytest.approx([value] * 2)


@pytest.mark.parametrize("upper", [INF, math.inf])
@pytest.mark.parametrize("build, op, name", [
    (lambda m, x, z, t, b: m.addGenConstrMax(t, EQ, [1, x, z], "mx"), "addGenConstrMax", "mx"),
    (lambda m, x, z, t, b: m.addIndicator(b, True, x + t <= 5, "ind"), "addGenConstrIndicator", "ind"),
])
def test_open_m_over_a_default_bound_warns(hooked, upper, build, op, name):
    s = hooked.solver
    x, z, b = s.NumVar(3, 3, "x"), s.NumVar(7, 7, "z"), s.IntVar(0, 1, "b")
    t = s.NumVar(0, upper, "t")
    with open_m_warnings(op, name):
        build(hooked, x, z, t, b)


# ---- expressions written inline and bound to a name give the same model ------

def _real_model(solver):
    """A quor model on `solver` with x, y in [0, 10] and a binary b."""
    if solver in ("CP", "CPLEX_CP"):
        model = quor.CpModel(solver)
        if solver == "CPLEX_CP":
            cpo = Path(sys.executable).parent / "cpoptimizer"
            if not cpo.exists():
                pytest.skip("no cpoptimizer executable")
            model.Params.CpoptimizerPath = str(cpo)
    else:
        model = quor.Model(solver)
    x = model.addVar(0, 10, Vtype.INTEGER, "x")
    y = model.addVar(0, 10, Vtype.INTEGER, "y")
    b = model.addVar(0, 1, Vtype.BINARY, "b")
    return model, x, y, b


# Each operation gets its expressions from `e()`, called inside the call's
# argument list: a fresh temporary there, or one object bound to a name.
# (build(m, x, y, b, e) sets the objective; sense; sound optimum)
INLINE_OPS = {
    "indicator ==": (lambda m, x, y, b, e: (m.addGenConstrIndicator(b, True, e(), EQ, 7, name="i"),
                                            m.addConstr(b == 1, "on"), m.setObjective(2 * x - y)), True, 14),
    "indicator <=": (lambda m, x, y, b, e: (m.addGenConstrIndicator(b, True, e(), LE, 7, name="i"),
                                            m.addConstr(b == 1, "on"), m.setObjective(2 * x - y)), True, 14),
    "indicator >=": (lambda m, x, y, b, e: (m.addGenConstrIndicator(b, True, e(), GE, 15, name="i"),
                                            m.addConstr(b == 1, "on"), m.setObjective(2 * x + y)), False, 20),
    "indicator off": (lambda m, x, y, b, e: (m.addGenConstrIndicator(b, False, e(), EQ, 7, name="i"),
                                             m.addConstr(b == 0, "off"), m.setObjective(2 * x - y)), True, 14),
    "addIndicator": (lambda m, x, y, b, e: (m.addIndicator(b, True, e() == 7, "i"),
                                            m.addConstr(b == 1, "on"), m.setObjective(2 * x - y)), True, 14),
    "addConstrOr": (lambda m, x, y, b, e: (m.addConstrOr([e() == 8, e() == 12]), m.setObjective(x + y)), True, 12),
    "addConstrOr <=": (lambda m, x, y, b, e: (m.addConstrOr([e() <= 3, e() >= 17]), m.setObjective(x + y)),
                       True, 20),
    "max": (lambda m, x, y, b, e: (m.addGenConstrMax(e(), EQ, [4, 6], "mx"), m.setObjective(x - y)), True, 6),
    "min": (lambda m, x, y, b, e: (m.addGenConstrMin(e(), EQ, [4, 6], "mn"), m.setObjective(x + 2 * y)), False, 4),
    "range": (lambda m, x, y, b, e: (m.addRange(e(), 3, 8, "r"), m.setObjective(3 * x + y)), True, 24),
}


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP", "SCIP", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("op", list(INLINE_OPS))
def test_inline_and_named_expressions_give_the_same_answer(solver, op):
    build, maximize, optimum = INLINE_OPS[op]
    answers = []
    for named in (False, True):
        m, x, y, b = _real_model(solver)
        bound = x + y
        build(m, x, y, b, (lambda: bound) if named else (lambda: x + y))
        sense = quor.MAXIMIZE if maximize else quor.MINIMIZE
        assert m.optimize(sense) == quor.OPTIMAL
        answers.append(m.ObjVal)
        if named:  # the caller's expression is left as written
            assert str(bound) == str(x + y)
    assert answers == pytest.approx([optimum, optimum])


# ---- quor's own big-M rows over open bounds keep their numbers --------------------

def _abs(m):
    x, r = m.addVar(-5, None, Vtype.INTEGER, "x"), m.addVar(0, None, name="r")
    m.addConstr(x <= 3)
    m.addGenConstrAbs(r, x, None, "a")
    return r - 0.5 * x, True


def _max_le(m):
    x, z, y = (m.addVar(-INF, 20, name=n) for n in "xzy")
    m.addConstr(x <= -2)
    m.addConstr(z <= -5)
    m.addGenConstrMax(y, LE, [x, z], "mx")
    return 1 * y, True


def _min(cmp_type):
    def build(m):
        x, z, y = m.addVar(-20, None, name="x"), m.addVar(-20, None, name="z"), m.addVar(-10, None, name="y")
        m.addConstr(x >= 2)
        m.addConstr(z >= 5)
        m.addGenConstrMin(y, cmp_type, [x, z], "mn")
        return 1 * y, False
    return build


def _logical(op, res_cost):
    def build(m):
        a, b, r = (m.addVar(0, 1, Vtype.BINARY, n) for n in "abr")
        x = m.addVar(0, None, name="x")
        m.addConstr(x <= 7 + res_cost * r)
        getattr(m, op)(r, [a, b], "l")
        m.addConstr(a + b == 1)
        return 1 * x, True
    return build


def _indicator(binval, sense, rhs, maximize):
    def build(m):
        b, x = m.addVar(0, 1, Vtype.BINARY, "b"), m.addVar(-INF, None, name="x")
        m.addConstr(x <= 100)
        m.addConstr(x >= -100)
        m.addGenConstrIndicator(b, binval, x, sense, rhs, None, "i")
        on = b if binval else 1 - b
        return x + (200 if maximize else -200) * on, maximize
    return build


def _add_indicator(m):
    b, x = m.addVar(0, 1, Vtype.BINARY, "b"), m.addVar(0, None, name="x")
    m.addConstr(x <= 100)
    m.addIndicator(b, True, x <= 3, "i")
    return x + 200 * b, True


def _pwl(m):
    x, y = m.addVar(0, None, name="x"), m.addVar(0, None, name="y")
    m.addConstr(x >= 15)
    m.addConstr(x <= 18)
    m.addGenConstrPWL(x, y, [10, 20], [1, 5, 9], LE, None, "p")
    return 1 * y, True


def _multiply(m):
    b, y, z = m.addVar(0, 1, Vtype.BINARY, "b"), m.addVar(0, None, name="y"), m.addVar(0, None, name="z")
    m.addConstr(y >= 5)
    m.addConstr(b == 1)
    m.addGenConstrMultiply(z, (b, y), "mul")
    return 1 * z, False


def _range(m):
    x = m.addVar(0, None, name="x")
    m.addConstr(x <= 8)
    m.addRange(x, 2, 50, "r")
    return 1 * x, True


def _sos(kind):
    def build(m):
        xs = [m.addVar(0, None, name=f"s{i}") for i in range(3)]
        for i, x in enumerate(xs):
            m.addConstr(x <= 5 + i)
        m.addSOS(kind, xs, [1, 2, 3], "s")
        return xs[0] + 2 * xs[1] + 4 * xs[2], True
    return build


def _no_overlap(m):
    starts = [m.addVar(0, None, name=f"s{i}") for i in range(2)]
    ends = [m.addVar(0, None, name=f"e{i}") for i in range(2)]
    ivs = [m.newIntervalVar(s, 10**8, e, f"iv{i}") for i, (s, e) in enumerate(zip(starts, ends))]
    for s, e in zip(starts, ends):
        m.addConstr(e == s + 10**8)
    m.addNoOverlap(ivs, INF, "no")
    span = m.addVar(0, None, name="span")
    for e in ends:
        m.addConstr(span >= e)
    return 1 * span, False


def _constr_or(m):
    x = m.addVar(0, None, name="x")
    m.addConstr(x <= 100)
    m.addConstrOr([x <= 3, x >= 200], 1, GE, None, "or")
    return 1 * x, True


# (build(m) -> (objective, maximize), optimum)
OPEN_BOUND_MODELS = {
    "abs": (_abs, 7.5),
    "max <=": (_max_le, -2),
    "min ==": (_min(EQ), 2),
    "min >=": (_min(GE), 2),
    "and": (_logical("addGenConstrAnd", 3), 7),
    "or": (_logical("addGenConstrOr", -2), 5),
    "indicator <=": (_indicator(True, LE, 3, True), 203),
    "indicator >=": (_indicator(False, GE, -3, False), -203),
    "indicator ==": (_indicator(True, EQ, 3, True), 203),
    "addIndicator": (_add_indicator, 203),
    "pwl": (_pwl, 5),
    "multiply": (_multiply, 5),
    "range": (_range, 8),
    "sos1": (_sos(SOSType.SOS1), 28),
    "sos2": (_sos(SOSType.SOS2), 40),
    "no-overlap": (_no_overlap, 2 * 10**8),
    "addConstrOr": (_constr_or, 3),
}


@pytest.mark.parametrize("solver_id", ["SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("case", list(OPEN_BOUND_MODELS))
def test_own_big_m_rows_over_open_bounds_answer_as_scip(solver_id, case):
    # big-M rows at 10**12 (the warning says so) that the formulations write themselves
    build, optimum = OPEN_BOUND_MODELS[case]
    answers = []
    for sid in ("SCIP", solver_id):
        m = quor.Model(sid)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            objective, maximize = build(m)
        m.setObjective(objective)
        assert m.optimize(quor.MAXIMIZE if maximize else quor.MINIMIZE) is quor.OPTIMAL
        answers.append(m.ObjVal)
    assert answers == pytest.approx([optimum] * 2, abs=1e-6)


# ---- a side the caller left open stays open ----------------------------------------

LINEAR_IDS = ["SCIP", "CBC", "HIGHS", "GLOP", "CLP", "PDLP", "SCIP_ORI", "GUROBI", "CPLEX"]


class _AddsRowWhenRead:
    """A big-M of 100 whose __index__ adds the caller's row x <= INFINITY to the model."""

    def __init__(self, m, x):
        self.m, self.x = m, x

    def __index__(self):
        self.m.addConstr(self.x <= INF, "caller")
        return 100


_OPEN_UP = lambda m, x, y, b: m.addConstr(x <= INF)  # noqa: E731
_OPEN_DOWN = lambda m, x, y, b: m.addConstr(x >= -INF)  # noqa: E731

# name -> (build(m, x, y, b) with the side in a general constraint, the same side as a
# row of its own, maximize); x is open on the side the objective pushes it, y lies in
# [0, 10], b is fixed at 1
OPEN_SIDE_MODELS = {
    "indicator <=": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, LE, INF, None, "i"), _OPEN_UP, True),
    "indicator >=": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, GE, -INF, None, "i"), _OPEN_DOWN, False),
    "indicator 1e15": (lambda m, x, y, b: m.addGenConstrIndicator(b, False, x, LE, 1e15, 7, "i"), _OPEN_UP, True),
    "indicator inf": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, GE, -math.inf, None, "i"), _OPEN_DOWN,
                      False),
    "addIndicator": (lambda m, x, y, b: m.addIndicator(b, True, x <= INF, "i"), _OPEN_UP, True),
    "addIndicator >=": (lambda m, x, y, b: m.addIndicator(b, True, x + y >= -1e15, "i"), _OPEN_DOWN, False),
    "row of caller code": (lambda m, x, y, b: m.addGenConstrPWL(y, b, [5], [1, 1], LE, _AddsRowWhenRead(m, x), "p"),
                           _OPEN_UP, True),
    "addConstrOr": (lambda m, x, y, b: m.addConstrOr([x <= INF, y <= 3], 1, GE), _OPEN_UP, True),
    # an equality at INFINITY: its lower side is a number, as in a row (x >= 0 here)
    "indicator ==": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, EQ, INF, None, "i"),
                     lambda m, x, y, b: m.addConstr(x == INF), None),
}


def _open_side_model(solver_id, build, maximize):
    m = quor.Model(solver_id)
    x = m.addVar(-INF if maximize is False else 0, None, name="x")
    y = m.addVar(0, 10, name="y")
    b = m.addVar(1, 1, Vtype.BINARY, "b")
    build(m, x, y, b)
    m.setObjective(x)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a linear program relaxes b
        status = m.optimize(quor.MAXIMIZE if maximize else quor.MINIMIZE)
    return status, m.ObjVal if quor.success(status) else None


@pytest.mark.parametrize("solver_id", LINEAR_IDS)
@pytest.mark.parametrize("case", list(OPEN_SIDE_MODELS))
def test_side_left_open_in_a_general_constraint_answers_as_in_a_row(solver_id, case):
    build, plain, maximize = OPEN_SIDE_MODELS[case]
    if solver_id == "PDLP" and maximize is None:
        pytest.skip("PDLP's first-order method does not hold a side of 1e12 beside big-M rows")
    status, objective = _open_side_model(solver_id, build, maximize)
    expected_status, expected_objective = _open_side_model(solver_id, plain, maximize)
    if maximize is None:
        assert (status, objective) == (expected_status, pytest.approx(expected_objective))
        return
    # no finite optimum, as with the open row (with binaries about, a solver may say
    # "infeasible or unbounded" where it said unbounded)
    assert not quor.success(expected_status)
    assert not quor.success(status), f"{status.name} {objective}"


@pytest.mark.parametrize("solver_id", ["SCIP", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("add", [
    lambda m, b, x: m.addGenConstrIndicator(b, True, x, LE, INF, None, "i"),
    lambda m, b, x: m.addIndicator(b, True, x <= INF, "i"),
])
def test_open_indicator_still_refuses_a_binary_of_another_model(solver_id, add):
    other = quor.Model(solver_id)
    b = other.addVar(0, 1, Vtype.BINARY, "b")
    m = quor.Model(solver_id)
    x = m.addVar(0, None, name="x")
    with pytest.raises(Exception, match="belongs to another model|not in model"):
        add(m, b, x)


# ---- the big-M of addGenConstrAbs ------------------------------------------------------

def _abs_model(solver_id):
    cp = solver_id in ("CP", "CPLEX_CP")
    m = quor.CpModel(solver_id) if cp else quor.Model(solver_id)
    x = m.addVar(-5, 3, Vtype.INTEGER, "x")
    r = m.addVar(0, 10, Vtype.INTEGER if cp else Vtype.CONTINUOUS, "r")
    return m, x, r


@pytest.mark.parametrize("solver_id", ["SCIP", "GLOP", "SCIP_ORI", "GUROBI", "CPLEX", "CP", "CPLEX_CP"])
@pytest.mark.parametrize("M, shown", [("7", "str"), ([7], "list"), (object(), "object"), ("var", None)])
def test_abs_refuses_a_big_m_that_is_no_number(solver_id, M, shown):
    m, x, r = _abs_model(solver_id)
    if M == "var":
        M = m.addVar(0, 10, Vtype.INTEGER, "M")
        shown = type(M).__name__
    count = m.numVars()
    with pytest.raises(TypeError) as e:
        m.addGenConstrAbs(r, x, M, "a")
    assert str(e.value) == f"addGenConstrAbs: M must be a number or None, not {shown}"
    assert m.numVars() == count


@pytest.mark.parametrize("solver_id", ["SCIP", "SCIP_ORI", "GUROBI", "CPLEX"])
def test_abs_takes_a_big_m_of_any_numeric_type(solver_id):
    answers = []
    for M in (7, Fraction(7), Decimal(7), np.int64(7), np.float32(7)):
        m, x, r = _abs_model(solver_id)
        m.addGenConstrAbs(r, x, M, "a")
        m.setObjective(r)
        assert m.optimize(quor.MAXIMIZE) == quor.OPTIMAL
        answers.append(m.ObjVal)
    assert answers == pytest.approx([5] * 5)


# ---- addRange with an expression side -------------------------------------------------

RANGE_IDS = ["SCIP", "CBC", "HIGHS", "SCIP_ORI", "GUROBI", "CPLEX"]

# name -> (addRange's arguments over x, y in [0, 10], objective, maximize, optimum)
EXPRESSION_RANGES = {
    "x in [y + 2, 8]": (lambda x, y: (x, y + 2, 8), lambda x, y: y, True, 6),
    "x + y in [y - 9, 5]": (lambda x, y: (x + y, y - 9, 5), lambda x, y: x + 2 * y, True, 10),
    "x in [0, y - 5]": (lambda x, y: (x, 0, y - 5), lambda x, y: x, True, 5),
    "x in [y, y + 1]": (lambda x, y: (x, y, y + 1), lambda x, y: x - y, True, 1),
    "x + 3 in [2y, y + 7]": (lambda x, y: (x + 3, 2 * y, y + 7), lambda x, y: x + y, True, 16.5),
    "x in [5/2, y + 1]": (lambda x, y: (x, Fraction(5, 2), y + 1), lambda x, y: x + y, False, 4),
    "x in [Decimal 2.5, y + 1]": (lambda x, y: (x, Decimal("2.5"), y + 1), lambda x, y: x + y, False, 4),
    "x + 1 in [y - INF, 4]": (lambda x, y: (x + 1, y - INF, 4), lambda x, y: x, True, 3),
}


@pytest.mark.parametrize("case", list(EXPRESSION_RANGES))
def test_a_range_with_an_expression_side_answers_alike_on_every_back_end(case):
    sides, objective, maximize, optimum = EXPRESSION_RANGES[case]
    answers = {}
    for solver_id in RANGE_IDS:
        m = quor.Model(solver_id)
        x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
        m.addRange(*sides(x, y), "r")
        m.setObjective(objective(x, y))
        status = m.optimize(quor.MAXIMIZE if maximize else quor.MINIMIZE)
        answers[solver_id] = (status, round(m.ObjVal, 6) if status is quor.OPTIMAL else None)
    assert answers == {s: (quor.OPTIMAL, optimum) for s in RANGE_IDS}


@pytest.mark.parametrize("solver_id", RANGE_IDS)
@pytest.mark.parametrize("where", ["lower", "upper"])
def test_a_range_with_another_models_variable_in_a_side_adds_nothing(solver_id, where):
    other = quor.Model(solver_id)
    z = other.addVar(0, 10, name="z")
    m = quor.Model(solver_id)
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    sides = (y + 1, z + 8) if where == "upper" else (z + 1, y + 8)
    with pytest.raises(Exception, match="another model|not in model"):
        m.addRange(x, *sides, "r")
    assert m.numConstraints() == 0
    m.setObjective(x)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == 10


# ---- max and min over numbers of any type -----------------------------------------------

EXTREME_IDS = ["SCIP", "CBC", "HIGHS", "SCIP_ORI", "GUROBI", "CPLEX"]
EXTREME_NUMBERS = [3, 3.5, Fraction(3), Fraction(7, 2), Decimal(3), Decimal("3.5"), np.int64(3), np.float32(3.5)]


@pytest.mark.parametrize("number", EXTREME_NUMBERS, ids=repr)
@pytest.mark.parametrize("op, cmp_type", [("Max", EQ), ("Min", EQ), ("Max", GE), ("Min", LE), ("Max", LE)])
def test_max_and_min_take_a_number_of_any_type_on_every_back_end(op, cmp_type, number):
    # t against max(y, c) (or min(-y, -c)) with y in [0, 1]: c is the extreme, and
    # t reaches it from the side its form leaves open
    sign = 1 if op == "Max" else -1
    from_below = cmp_type == GE or (cmp_type == EQ and op == "Max")
    answers = {}
    for solver_id in EXTREME_IDS:
        m = quor.Model(solver_id)
        t, y = m.addVar(-10, 10, name="t"), m.addVar(0, 1, name="y")
        getattr(m, f"addGenConstr{op}")(t, cmp_type, [sign * y, sign * number], "e")
        counts = (m.numVars(), m.numConstraints())
        m.setObjective(t)
        status = m.optimize(quor.MINIMIZE if from_below else quor.MAXIMIZE)
        answers[solver_id] = (status, round(m.ObjVal, 6) if status is quor.OPTIMAL else None, counts)
    assert answers == {s: (quor.OPTIMAL, sign * float(number), answers["SCIP"][2]) for s in EXTREME_IDS}
