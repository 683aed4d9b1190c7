"""General constraints and big-M bounds of the OR-tools linear back end,
checked on the rows OR-tools holds and by solving with CBC and SCIP."""
import math
import re
import warnings

import pytest
from ortools.linear_solver import pywraplp

import quor
from quor.commonsolver import CommonModelSolver
from quor.constants import CmpType, SOSType, Vtype

INF = 10**12
EQ, LE, GE = CmpType.EQUAL, CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL
SOLVERS = ["CBC", "SCIP"]


@pytest.fixture
def back():
    return CommonModelSolver("SCIP")


def var(m, lb, ub, name, vtype=Vtype.CONTINUOUS):
    return m.addVar(lb, ub, vtype, name)


def rows(m, skip=0):
    """(coefficients by variable name, lb, ub, name) of each row after the first `skip`."""
    out = []
    for c in m.getConstrs()[skip:]:
        coeffs = {v.name(): c.GetCoefficient(v) for v in m.getVars() if c.GetCoefficient(v)}
        out.append((coeffs, c.lb(), c.ub(), c.name()))
    return out


def no_warning():
    return warnings.catch_warnings(record=True)


# ---- calc_ava_m and _expr_bounds ------------------------------------------------------

@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda m: var(m, -5, 3, "x"), 6.0),
        (lambda m: 2 * var(m, 0, 10, "x") + 7, 28.0),
        (lambda m: -3 * var(m, -2, 1, "x"), 7.0),
        (lambda m: var(m, 0, INF, "x"), INF),
        (lambda m: 2 * var(m, 0, math.inf, "x") - var(m, 0, 1, "y"), INF),
        (lambda m: pywraplp.SumArray([]), 1),
        (lambda m: var(m, -math.inf, 0, "x") - var(m, -math.inf, 0, "x") * 1 + 0 * var(m, -math.inf, 1, "z"), INF),
    ],
)
def test_calc_ava_m(back, make, expected):
    m = back.calc_ava_m(make(back))
    assert m == expected and type(m) is type(expected)


def test_calc_ava_m_skips_cancelled_terms(back):
    x = var(back, -math.inf, 0, "x")
    assert back.calc_ava_m(x - x + 2) == 3.0


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda m: var(m, -5, 3, "x"), (-5.0, 3.0)),
        (lambda m: 2 * var(m, 0, 10, "x") - 3 * var(m, -1, 2, "y") + 1, (-5.0, 24.0)),
        (lambda m: 4, (4.0, 4.0)),
        (lambda m: 2.5, (2.5, 2.5)),
        (lambda m: var(m, 0, INF, "x") + 1, (1.0, math.inf)),
        (lambda m: -var(m, 0, INF, "x"), (-math.inf, 0.0)),
        (lambda m: var(m, -1e13, 1, "x"), (-math.inf, 1.0)),
        (lambda m: object(), (-math.inf, math.inf)),
    ],
)
def test_expr_bounds(back, make, expected):
    got = back._expr_bounds(make(back))
    assert got == expected and all(type(v) is float for v in got)


# ---- counts after each formulation ------------------------------------------------------

def _pwl(m, v):
    m.addGenConstrPWL(v["x"], v["y"], [2], [0, 1], EQ, None, "p")


def _intervals(m, v):
    ivs = [m.newIntervalVar(var(m, 0, 10, f"s{i}"), 2, var(m, 0, 20, f"e{i}"), f"iv{i}") for i in range(3)]
    return ivs


FORMULATIONS = [
    # (name, call, new variables, new binaries, new rows)
    ("and", lambda m, v: m.addGenConstrAnd(v["r"], [v["a"], v["b"]], "g"), 0, 0, 3),
    ("or", lambda m, v: m.addGenConstrOr(v["r"], [v["a"], v["b"]], "g"), 0, 0, 3),
    ("xor", lambda m, v: m.addGenConstrXOr(v["r"], [v["a"], v["b"]], "g"), 0, 0, 4),
    ("pwl", _pwl, 2, 2, 7),
    ("indicator <=", lambda m, v: m.addGenConstrIndicator(v["a"], True, v["x"], LE, 4, INF, "i"), 0, 0, 1),
    ("indicator ==", lambda m, v: m.addGenConstrIndicator(v["a"], True, v["x"], EQ, 4, INF, "i"), 0, 0, 2),
    ("indicator >=", lambda m, v: m.addGenConstrIndicator(v["a"], False, v["x"], GE, 4, 50, "i"), 0, 0, 1),
    ("addIndicator", lambda m, v: m.addIndicator(v["a"], True, v["x"] <= 4, "i"), 0, 0, 1),
    ("abs", lambda m, v: m.addGenConstrAbs(v["r"], v["x"], INF, "abs"), 3, 1, 4),
    ("multiply", lambda m, v: m.addGenConstrMultiply(v["z"], (v["a"], v["x"]), "mul"), 0, 0, 4),
    ("range", lambda m, v: m.addRange(v["x"], 1, 2, "rg"), 0, 0, 2),
    ("or of rows", lambda m, v: m.addConstrOr([v["x"] == 5, v["x"] <= 5]), 2, 2, 4),
    ("sos1", lambda m, v: m.addSOS(SOSType.SOS1, [v["x"], v["y"]]), 2, 2, 3),
    ("max", lambda m, v: m.addGenConstrMax(v["y"], EQ, [v["x"], 3], "mx"), 2, 2, 5),
]


@pytest.mark.parametrize("name, call, new_vars, new_bins, new_rows", FORMULATIONS, ids=[f[0] for f in FORMULATIONS])
def test_counts_after_each_formulation(back, name, call, new_vars, new_bins, new_rows):
    v = {"r": var(back, 0, 1, "r", Vtype.BINARY), "a": var(back, 0, 1, "a", Vtype.BINARY),
         "b": var(back, 0, 1, "b", Vtype.BINARY), "x": var(back, 0, 10, "x"), "y": var(back, 0, 10, "y"),
         "z": var(back, -20, 20, "z")}
    before = (back.numVars(), back.numVars(Vtype.BINARY), back.numConstraints())
    with no_warning():
        call(back, v)
    after = (back.numVars(), back.numVars(Vtype.BINARY), back.numConstraints())
    assert (after[0] - before[0], after[1] - before[1], after[2] - before[2]) == (new_vars, new_bins, new_rows)


def test_no_overlap_counts(back):
    ivs = _intervals(back, None)
    before = (back.numVars(Vtype.BINARY), back.numConstraints())
    back.addNoOverlap(ivs, None, "no")
    assert (back.numVars(Vtype.BINARY) - before[0], back.numConstraints() - before[1]) == (6, 12)
    assert {r[3] for r in rows(back, before[1])} == {"no"}
    back.addNoOverlap(ivs[:1], None, "one")
    back.addNoOverlap([], 5, "none")
    assert back.numConstraints() - before[1] == 12


# ---- the rows themselves ----------------------------------------------------------------

@pytest.mark.parametrize("M, expected", [(INF, 15.0), (100, 100.0), (1e12, 15.0)])
def test_indicator_big_m(back, M, expected):
    b, x = var(back, 0, 1, "b", Vtype.BINARY), var(back, 0, 10, "x")
    back.addGenConstrIndicator(b, True, x, LE, 4, M, "c")
    # x - M (1 - b) <= 4
    assert rows(back) == [({"x": 1, "b": expected}, -math.inf, 4 + expected, "c")]


def test_indicator_with_none_is_bounded_by_the_interface(back):
    b, x = var(back, 0, 1, "b", Vtype.BINARY), var(back, 0, 10, "x")
    back.addGenConstrIndicator(b, True, x, LE, 4, None, "c")
    # None is not INFINITY here: the interface's rows take hi(x - 4) = 6
    assert rows(back) == [({"x": 1, "b": 6}, -math.inf, 10, "c")]


def test_add_indicator_of_a_constraint_bounds_its_expression(back):
    b, x = var(back, 0, 1, "b", Vtype.BINARY), var(back, 0, 10, "x")
    back.addIndicator(b, True, x <= 4, "c")
    assert rows(back) == [({"x": 1, "b": 15.0}, -math.inf, 19.0, "c")]


class Formulated(CommonModelSolver):
    """A subclass: its indicators take the interface's formulation through addConstr."""


def bin_var(m):
    return var(m, 0, 1, "b", Vtype.BINARY)


# (name, call(m)): each indicator built both ways must leave the same rows, or the same error.
INDICATORS = [
    ("x <= 4", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, 10, "x") <= 4, "c")),
    ("x >= 4, False", lambda m: m.addIndicator(bin_var(m), False, var(m, 0, 10, "x") >= 4, "c")),
    ("x == 0.3, 0", lambda m: m.addIndicator(bin_var(m), 0, var(m, -2.5, 7.3, "x") == 0.3, "c")),
    ("range, 1", lambda m: m.addIndicator(bin_var(m), 1, pywraplp.LinearConstraint(
        0.1 * var(m, -2.5, 7.3, "x") - 1.7 * var(m, 0, 3, "y"), -0.7, 2.9), "c")),
    ("x <= y", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, 10, "x") <= var(m, -1, 3.3, "y"), "")),
    ("x - x <= 1", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, math.inf, "x") * 1 - var(m, 0, 0, "y")
                                           <= 1, "c")),
    ("x + 3 <= 8, a constant", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, 10, "x") + 3 <= 8, "c")),
    ("x + b <= 4, binvar in the row", lambda m: m.addIndicator(b := bin_var(m), True,
                                                               var(m, 0, 10, "x") + b <= 4, "c")),
    ("x <= INF", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, 10, "x") <= INF, "c")),
    ("x <= -2 INF", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, 10, "x") <= -2 * INF, "c")),
    ("x <= 4, x open", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, INF, "x") <= 4, "c")),
    ("binval 2", lambda m: m.addIndicator(bin_var(m), 2, var(m, 0, 10, "x") <= 4, "c")),
    ("binval 1.0", lambda m: m.addIndicator(bin_var(m), 1.0, var(m, 0, 10, "x") <= 4, "c")),
    ("integer binvar", lambda m: m.addIndicator(var(m, 0, 3, "b", Vtype.INTEGER), True,
                                                var(m, 0, 10, "x") <= 4, "c")),
    ("binvar fixed at 1", lambda m: m.addIndicator(var(m, 1, 1, "b", Vtype.INTEGER), True,
                                                   var(m, 0, 10, "x") <= 4, "c")),
    ("NaN side", lambda m: m.addIndicator(bin_var(m), True, var(m, 0, 10, "x") <= math.nan, "c")),
    ("another model's x", lambda m: m.addIndicator(bin_var(m), True,
                                                   CommonModelSolver("SCIP").addVar(0, 1, Vtype.CONTINUOUS, "x") <= 4,
                                                   "c")),
    ("gen <=", lambda m: m.addGenConstrIndicator(bin_var(m), True, var(m, 0, 10, "x"), LE, 4, INF, "c")),
    ("gen >= 0.7, False", lambda m: m.addGenConstrIndicator(bin_var(m), False, 2 * var(m, -1, 10, "x"), GE, 0.7,
                                                           INF, "c")),
    ("gen ==, 1", lambda m: m.addGenConstrIndicator(bin_var(m), 1, var(m, 0, 10, "x") - var(m, 0, 2, "y"), EQ, -1,
                                                   float(INF), "c")),
    ("gen, M given", lambda m: m.addGenConstrIndicator(bin_var(m), True, var(m, 0, 10, "x"), LE, 4, 7.5, "c")),
    ("gen, M negative", lambda m: m.addGenConstrIndicator(bin_var(m), False, var(m, 0, 10, "x"), GE, 4, -3, "c")),
    ("gen, M 0", lambda m: m.addGenConstrIndicator(bin_var(m), True, var(m, 0, 10, "x"), LE, 4, 0, "c")),
    ("gen, rhs an expression", lambda m: m.addGenConstrIndicator(bin_var(m), True, var(m, 0, 10, "x"), LE,
                                                                var(m, 0, 1, "y"), INF, "c")),
    ("gen, lhs a number", lambda m: m.addGenConstrIndicator(bin_var(m), True, 3, LE, 4, INF, "c")),
    ("gen, another sense", lambda m: m.addGenConstrIndicator(bin_var(m), True, var(m, 0, 10, "x"), "<=", 4, INF,
                                                            "c")),
    ("gen, binvar an expression", lambda m: m.addGenConstrIndicator(1 * bin_var(m), True, var(m, 0, 10, "x"), LE, 4,
                                                                   INF, "c")),
]


def rows_or_error(cls, solver, call):
    m = cls(solver)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call(m)
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return type(e), re.sub(r" at 0x[0-9a-f]+", "", str(e)), rows(m)
    return rows(m), [str(w.message) for w in caught], m.numVars()


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("name, call", INDICATORS, ids=[c[0] for c in INDICATORS])
def test_indicator_rows_are_the_formulations(solver, name, call):
    # the back end writes the everyday indicator straight on OR-tools; the
    # formulation's rows are the answer, to the last bit and name
    assert rows_or_error(CommonModelSolver, solver, call) == rows_or_error(Formulated, solver, call)


def test_indicator_names_stay_unique_on_cbc():
    for cls in (CommonModelSolver, Formulated):
        m = cls("CBC")
        x, b = var(m, 0, 10, "x"), bin_var(m)
        m.addIndicator(b, True, x == 4, "c")
        m.addGenConstrIndicator(b, False, x, GE, 1, INF, "c")
        assert [r[3] for r in rows(m)] == ["c", "c_1", "c_2"]


def test_add_indicator_checks_binvar_once(monkeypatch):
    m = Formulated("SCIP")
    b, x = bin_var(m), var(m, 0, 10, "x")
    reads = []
    real = CommonModelSolver.getVarType
    monkeypatch.setattr(Formulated, "getVarType", lambda self, v: reads.append(v) or real(self, v), raising=False)
    m.addIndicator(b, True, pywraplp.LinearConstraint(1 * x, 1, 4), "c")
    assert len(reads) == 1 and len(rows(m)) == 2


def test_abs_rows(back):
    r, v = var(back, 0, 20, "r"), var(back, -5, 3, "v")
    back.addGenConstrAbs(r, v, INF, "a")
    new = back.getVars()[2:]
    # INFINITY reaches OR-tools as its own infinity and reads back as INFINITY
    assert [(x.lb(), x.ub(), x.integer()) for x in new] == [(0.0, math.inf, False), (0.0, math.inf, False), (0, 1, True)]
    assert [x.UB for x in new] == [INF, INF, 1]
    p, n, y = (x.name() for x in new)
    assert rows(back) == [
        ({"v": 1, p: -1, n: 1}, 0, 0, "a"),
        ({"r": 1, p: -1, n: -1}, 0, 0, "a"),
        ({p: 1, y: -6.0}, -math.inf, 0, "a"),
        ({n: 1, y: 6.0}, -math.inf, 6.0, "a"),
    ]


@pytest.mark.parametrize("order", ["binary first", "binary second"])
def test_multiply_rows_are_exact_over_the_bounds(back, order):
    z, b, c = var(back, -100, 100, "z"), var(back, 0, 1, "b", Vtype.BINARY), var(back, -5, 10, "c")
    back.addGenConstrMultiply(z, (b, c) if order == "binary first" else (c, b), "m")
    assert rows(back) == [
        ({"z": 1, "b": -10}, -math.inf, 0, "m"),          # z <= 10 b
        ({"z": 1, "b": 5}, 0, math.inf, "m"),             # z >= -5 b
        ({"z": 1, "c": -1, "b": 5}, -math.inf, 5, "m"),     # z <= c + 5 (1 - b)
        ({"z": 1, "c": -1, "b": -10}, -10, math.inf, "m"),  # z >= c - 10 (1 - b)
    ]


def test_multiply_of_two_binaries_switches_on_the_second(back):
    z, b1, b2 = var(back, 0, 1, "z"), var(back, 0, 1, "b1", Vtype.BINARY), var(back, 0, 1, "b2", Vtype.INTEGER)
    back.addGenConstrMultiply(z, [b1, b2], "m")
    assert rows(back)[0] == ({"z": 1, "b2": -1}, -math.inf, 0, "m")  # z <= 1 * b2


def test_multiply_with_an_open_bound_falls_back_to_the_computed_m(back):
    z, b, c = var(back, -100, 100, "z"), var(back, 0, 1, "b", Vtype.BINARY), var(back, 0, 10, "c")
    c2 = var(back, 0, INF, "c2")
    with pytest.warns(RuntimeWarning, match="addGenConstrMultiply.*'m2'"):
        back.addGenConstrMultiply(z, (b, c2), "m2")
    with no_warning() as w:
        back.addGenConstrMultiply(z, (b, c), "m")
    assert not w


@pytest.mark.parametrize(
    "factors, message",
    [(lambda v: (v["x"], v["y"]), "At least one binary variable is required."),
     (lambda v: (v["x"], v["y"], v["b"]), "Only need two variables")],
)
def test_multiply_refusals_add_nothing(back, factors, message):
    v = {"x": var(back, 0, 5, "x"), "y": var(back, 0, 5, "y"), "b": var(back, 0, 1, "b", Vtype.BINARY)}
    z = var(back, 0, 25, "z")
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        back.addGenConstrMultiply(z, factors(v), "m")
    assert back.numConstraints() == 0 and back.numVars() == 4


@pytest.mark.parametrize(
    "make, binary",
    [
        (lambda m: var(m, 0, 5, "w", Vtype.BINARY), False),  # made BINARY, bounds not 0 and 1
        (lambda m: var(m, 0, 1, "w", Vtype.INTEGER), True),
        (lambda m: 2 * var(m, 0, 1, "w", Vtype.BINARY), True),  # an expression has no bounds to read
        (lambda m: 1, True),
    ],
)
def test_multiply_binary_means_bounds_zero_and_one(back, make, binary):
    z, c = var(back, 0, 50, "z"), var(back, 0, 10, "c")
    factor = make(back)
    n = back.numVars()
    if binary:
        back.addGenConstrMultiply(z, (c, factor), "m")
        assert back.numConstraints() == 4 and back.numVars() == n
    else:
        with pytest.raises(RuntimeError, match="^At least one binary variable is required.$"):
            back.addGenConstrMultiply(z, (c, factor), "m")
        assert back.numConstraints() == 0


@pytest.mark.parametrize("M", [None, INF])
def test_pwl_hands_m_on_unchanged(back, M, monkeypatch):
    seen = []

    class Spy(CommonModelSolver):
        def calc_ava_m(self, expr):
            raise AssertionError("calc_ava_m called")

    monkeypatch.setattr(quor.interface_.IModel, "addGenConstrPWL",
                        lambda self, *a, **k: seen.append((a, k)))
    spy = Spy("SCIP")
    x, y = var(spy, 0, 10, "x"), var(spy, 0, 10, "y")
    spy.addGenConstrPWL(x, y, [2], [0, 1], EQ, M, "p")
    assert seen == [((x, y, [2], [0, 1]), dict(M=M, cmp_type=EQ, name="p"))]
    assert list(seen[0][1]) == ["M", "cmp_type", "name"] and seen[0][1]["M"] is M


@pytest.mark.parametrize(
    "op, doc",
    [
        ("addGenConstrAnd", "和 addGenConstrAnd(y, [x1,x2])"),
        ("addGenConstrOr", "或"),
        ("addGenConstrXOr", "异或"),
        ("addGenConstrPWL", "设置分段约束"),
        ("addGenConstrIndicator", "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"),
        ("addGenConstrMultiply", "x * y = z"),
        ("addRange", "添加范围约束"),
        ("addConstrOr", "约束的满足情况"),
    ],
)
def test_docstrings(op, doc):
    text = getattr(CommonModelSolver, op).__doc__
    assert text.splitlines()[0] == doc
    assert op != "addGenConstrMultiply" or text == doc
    assert op != "addConstrOr" or "需要满足的个数，具体则根据cmpType" in text


def test_undocumented_operations():
    for op in ("calc_ava_m", "addIndicator", "addGenConstrAbs", "addNoOverlap"):
        assert getattr(CommonModelSolver, op).__doc__ is None


@pytest.mark.parametrize(
    "M, ge_m, le_m",
    [(None, 5, 5), (INF, 5, 5), (50, 50, 50)],
)
def test_constr_or_rows(back, M, ge_m, le_m):
    x = var(back, 0, 10, "x")
    back.addConstrOr([x == 5, x <= 5], M=M, name="o")
    s1, s2 = (v.name() for v in back.getVars()[1:])
    assert rows(back) == [
        ({"x": 1, s1: -ge_m}, 5 - ge_m, math.inf, "o"),
        ({"x": 1, s1: le_m}, -math.inf, 5 + le_m, "o"),
        ({"x": 1, s2: le_m}, -math.inf, 5 + le_m, "o"),
        ({s1: 1, s2: 1}, 1, 1, "o"),
    ]


@pytest.mark.parametrize("cmp_type, lb, ub", [(GE, 2, math.inf), (LE, -math.inf, 0)])
def test_constr_or_counting_row(back, cmp_type, lb, ub):
    x = var(back, 0, 10, "x")
    back.addConstrOr([x <= 1, x >= 2, x == 3], {GE: 2, LE: 0}[cmp_type], cmp_type)
    assert rows(back)[-1][1:3] == (lb, ub) and len(rows(back)[-1][0]) == 3


@pytest.mark.parametrize("cmp_type", ["EQ", None, 1])
def test_constr_or_refuses_an_unknown_sense_first(back, cmp_type):
    x = var(back, 0, 10, "x")
    with pytest.raises(Exception, match="^error value of cmpType$"):
        back.addConstrOr([x <= 1], cmp_type=cmp_type)
    assert back.numVars() == 1 and back.numConstraints() == 0


def test_constr_or_of_nothing(back):
    back.addConstrOr([])
    assert back.numVars() == 0 and [r[:3] for r in rows(back)] == [({}, 1, 1)]


def test_no_overlap_big_m(back):
    ivs = [back.newIntervalVar(var(back, 0, 10, f"s{i}"), 3, var(back, 0, 20, f"e{i}"), "") for i in range(2)]
    n = back.numConstraints()
    back.addNoOverlap(ivs, None, "no")
    t = back.getVars()[-2].name()
    assert rows(back, n)[0] == ({"s0": 1, "e1": -1, t: -42}, -42, math.inf, "no")
    back.addNoOverlap(ivs, 100, "n2")
    assert {r[0][k] for r in rows(back, n + 4) for k in r[0] if k.startswith("auto")} == {100, -100}


# ---- solved end to end ------------------------------------------------------------------

@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("b_value, objective", [(1, 7), (0, 13)])
def test_indicator_and_abs_solve(solver, b_value, objective):
    m = quor.Model(solver)
    b = m.addVar(b_value, b_value, quor.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    v = m.addVar(-3, -3, name="v")
    r = m.addVar(0, 20, name="r")
    with no_warning() as w:
        m.addGenConstrIndicator(b, True, x, quor.LESS_EQUAL, 4, name="ind")
        m.addGenConstrAbs(r, v, name="abs")
    assert not w
    m.setObjective(x + r)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(objective)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("binval", [True, 1, False, 0])
@pytest.mark.parametrize("b_value", [1, 0])
@pytest.mark.parametrize("form", ["lhs sense rhs", "constraint"])
def test_indicator_binval_follows_its_truth(solver, binval, b_value, form):
    m = quor.Model(solver)
    b = m.addVar(b_value, b_value, quor.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    if form == "constraint":
        m.addIndicator(b, binval, x <= 4, "ind")
    else:
        m.addGenConstrIndicator(b, binval, x, quor.LESS_EQUAL, 4, name="ind")
    m.setObjective(x)
    active = bool(binval) == bool(b_value)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(4 if active else 10)


@pytest.mark.parametrize("solver", SOLVERS)
def test_either_or_of_equalities(solver):
    m = quor.Model(solver)
    x = m.addVar(0, 10, name="x")
    m.addConstr(x >= 3, "lo")
    m.addConstrOr([x == 2, x == 8])
    m.setObjective(x)
    assert m.optimize() is quor.OPTIMAL and x.X == pytest.approx(8)


@pytest.mark.parametrize("solver", SOLVERS)
def test_no_overlap_makespan(solver):
    m = quor.Model(solver)
    ivs = []
    for i, length in enumerate([3, 4, 5]):
        s, e = m.addVar(0, 100, name=f"s{i}"), m.addVar(0, 100, name=f"e{i}")
        ivs.append(m.newIntervalVar(s, length, e, f"iv{i}"))
    t = m.addVar(0, 100, name="t")
    for iv in ivs:
        m.addConstr(t >= iv.end, "span")
    m.addNoOverlap(ivs, 100, "no")
    m.setObjective(t)
    assert m.optimize() is quor.OPTIMAL and m.ObjVal == pytest.approx(12)


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("binary_x", [1, 0])
def test_product_with_a_negative_factor(solver, binary_x):
    m = quor.Model(solver)
    x = m.addVar(0, 1, quor.BINARY, "x")
    m.addConstr(x == binary_x, "fix")
    y = m.addVar(-4, -4, name="y")
    z = m.addVar(-10, 10, name="z")
    m.addGenConstrMultiply(z, (x, y), "p")
    m.setObjective(z)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and z.X == pytest.approx(-4 * binary_x)
    assert m.optimize(quor.MINIMIZE) is quor.OPTIMAL and z.X == pytest.approx(-4 * binary_x)


@pytest.mark.parametrize("solver", SOLVERS)
def test_either_or_with_m_left_open_is_sound(solver):
    m = quor.Model(solver)
    x, z, w = (m.addVar(0, 10, name=n) for n in "xzw")
    m.addConstr(x == 3, "x3")
    with no_warning() as warned:
        m.addConstrOr([x + z <= 5, w <= 0])
    assert not warned
    m.setObjective(z + w)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(12)


def test_either_or_sense_is_checked_through_the_facade():
    m = quor.Model("CBC")
    x = m.addVar(0, 10, name="x")
    with pytest.raises(Exception, match="^error value of cmpType$"):
        m.addConstrOr([x <= 1, x >= 3], cmp_type="EQ")
    assert m.numVars() == 1 and m.numConstraints() == 0


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("sense", [quor.MAXIMIZE, quor.MINIMIZE])
def test_max_with_m_left_open(solver, sense):
    m = quor.Model(solver)
    x, z = m.addVar(3, 3, name="x"), m.addVar(7, 7, name="z")
    t = m.addVar(0, 100, name="t")
    with no_warning() as w:
        m.addGenConstrMax(t, quor.EQUAL, [1, x, z], "mx")
    assert not w
    m.setObjective(t)
    assert m.optimize(sense) is quor.OPTIMAL and abs(t.X - 7) <= 1e-6


@pytest.mark.parametrize("solver", SOLVERS)
def test_indicator_of_a_constraint_with_m_left_open(solver):
    m = quor.Model(solver)
    x, z = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="z")
    b = m.addVar(0, 1, quor.BINARY, "b")
    m.addConstr(x == 3, "x3")
    m.addIndicator(b, True, x + z <= 5, "ind")
    m.setObjective(z + 1000 * b)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
    assert m.ObjVal == pytest.approx(1002) and z.X == pytest.approx(2)


@pytest.mark.parametrize(
    "operation, call",
    [
        ("addGenConstrMax", lambda m, x, z, t, b: m.addGenConstrMax(z, quor.EQUAL, [1, x, t], "mx")),
        ("addGenConstrIndicator", lambda m, x, z, t, b: m.addIndicator(b, True, x + z <= 5, "mx")),
        ("addGenConstrAbs", lambda m, x, z, t, b: m.addGenConstrAbs(t, z, name="mx")),
        ("addConstrOr", lambda m, x, z, t, b: m._Model__model.addConstrOr([x + z <= 5, t <= 0], name="mx")),
        ("addNoOverlap", lambda m, x, z, t, b: m.addNoOverlap([m.newIntervalVar(x, 1, z, "iv")], None, "mx")),
    ],
)
def test_unbounded_variable_warns_once(operation, call):
    m = quor.Model("CBC")
    x, z = m.addVar(0, 10, name="x"), m.addVar(name="z")  # z left at the default upper bound
    t, b = m.addVar(0, 100, name="t"), m.addVar(0, 1, quor.BINARY, "b")
    with pytest.warns(RuntimeWarning) as record:
        call(m, x, z, t, b)
    messages = [str(w.message) for w in record if issubclass(w.category, RuntimeWarning)]
    assert len(messages) == 1
    assert operation in messages[0] and "'mx'" in messages[0] and "pass M" in messages[0]


# ---- rows read at the door, judged once: OR-tools against the other back ends ----------

import numpy as np  # noqa: E402
from decimal import Decimal  # noqa: E402
from fractions import Fraction  # noqa: E402

ORTOOLS_MIP = ["SCIP", "CBC", "HIGHS", "SAT"]
OTHERS = ["GUROBI", "SCIP_ORI", "CPLEX"]
T = 1_700_000_000_000


def solve(solver, build, sense=quor.MAXIMIZE):
    """(status, objective) of the model `build(m)` makes, its return value the objective."""
    m = quor.Model(solver)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.setObjective(build(m))
        status = m.optimize(sense)
    return status, (round(m.ObjVal, 6) if status is quor.OPTIMAL else None)


def xyb(m):
    return m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y"), m.addVar(0, 1, quor.BINARY, "b")


# rows whose sides are NaN once the constant is gathered (inf - inf): refused, as the plain row is
NAN_ROWS = [
    ("indicator x + y + inf <= inf", "addIndicator",
     lambda m, x, y, b: m.addIndicator(b, True, x + y + math.inf <= math.inf)),
    ("indicator x - inf >= -inf", "addIndicator",
     lambda m, x, y, b: m.addIndicator(b, True, x - math.inf >= -math.inf)),
    ("or-row x + y + inf <= inf", "addConstrOr",
     lambda m, x, y, b: m.addConstrOr([x <= 2, x + y + math.inf <= math.inf], 1, GE)),
    ("or-row x - inf >= -inf", "addConstrOr",
     lambda m, x, y, b: m.addConstrOr([x <= 2, x - math.inf >= -math.inf], 1, GE)),
]


@pytest.mark.parametrize("solver", ORTOOLS_MIP + OTHERS)
@pytest.mark.parametrize("name, operation, call", NAN_ROWS, ids=[c[0] for c in NAN_ROWS])
def test_inf_minus_inf_inside_a_general_constraint_is_refused(solver, name, operation, call):
    m = quor.Model(solver)
    x, y, b = xyb(m)
    if solver == "SCIP_ORI":
        # pyscipopt's own comparison refuses the infinite constant, before quor sees the row
        with pytest.raises(AssertionError):
            call(m, x, y, b)
    else:
        # docplex holds x + y + inf and inf alike as 1e20, its infinity, as it holds 1e20 itself
        nan = r": the row has constants of 1e20 or more on both sides, .*NaN\)$" if solver == "CPLEX" else \
            r": a side of the row is NaN$"
        with pytest.raises(ValueError, match=nan) as caught:
            call(m, x, y, b)
    if solver in ORTOOLS_MIP:
        # the call named, and the model left as it was
        assert str(caught.value).startswith(operation)
        assert m.numVars() == 3 and m._Model__model.numConstraints() == 0
    m.setObjective(x + y + 5 * b)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(25)


# rows that always hold once the constant is gathered: taken, the binary free (x + 3b, max 13)
ALWAYS_ROWS = [
    ("x - inf <= inf", lambda m, x, b: m.addGenConstrIndicator(b, 1, x - math.inf, LE, math.inf)),
    ("x - inf <= -INFINITY", lambda m, x, b: m.addGenConstrIndicator(b, 1, x - math.inf, LE, -INF)),
    ("x + inf >= INFINITY", lambda m, x, b: m.addGenConstrIndicator(b, 1, x + math.inf, GE, INF)),
    ("x + inf >= 5", lambda m, x, b: m.addIndicator(b, True, x + math.inf >= 5)),
]


@pytest.mark.parametrize("solver", ORTOOLS_MIP + OTHERS)
@pytest.mark.parametrize("name, call", ALWAYS_ROWS, ids=[c[0] for c in ALWAYS_ROWS])
def test_a_row_an_infinite_constant_opens_is_taken(solver, name, call):
    if solver == "SCIP_ORI" and name == "x + inf >= 5":
        # compared by pyscipopt's operators, which refuse an infinite constant
        m = quor.Model(solver)
        x, b = m.addVar(0, 10, name="x"), m.addVar(0, 1, quor.BINARY, "b")
        with pytest.raises(AssertionError):
            call(m, x, b)
        return

    def build(m):
        x, b = m.addVar(0, 10, name="x"), m.addVar(0, 1, quor.BINARY, "b")
        call(m, x, b)
        return x + 3 * b

    assert solve(solver, build) == (quor.OPTIMAL, 13)


# np.float32 constants: read as the double they hold, the big-M computed from doubles
FLOAT32_ROWS = [
    ("indicator", 10, lambda m, x, b: m.addIndicator(b, False, x + np.float32(-1e12) >= -1e11)),
    ("indicator, binval 1", 10, lambda m, x, b: m.addIndicator(b, 1, x + np.float32(-1e12) >= -1e11)),
    ("or-row", 4, lambda m, x, b: m.addConstrOr([x + np.float32(-1e12) >= -1e11, x <= 4], 1, GE)),
    ("gen indicator", 10, lambda m, x, b: m.addGenConstrIndicator(b, False, x + np.float32(-1e12), GE, -1e11)),
]


@pytest.mark.parametrize("solver", ORTOOLS_MIP + ["GLOP", "CLP"] + OTHERS)
@pytest.mark.parametrize("name, best, call", FLOAT32_ROWS, ids=[c[0] for c in FLOAT32_ROWS])
def test_a_float32_constant_leaves_the_big_m_in_doubles(solver, name, best, call):
    if solver in ("GLOP", "CLP") and name == "or-row":
        pytest.skip("the relaxation of the or-row's switches answers another bound")

    def build(m):
        x, b = m.addVar(0, 10, name="x"), m.addVar(0, 1, quor.BINARY, "b")
        call(m, x, b)
        return x

    assert solve(solver, build) == (quor.OPTIMAL, best)


# Fraction and big-int sides kept exact until OR-tools' double is chosen (x in [-30, 10], b at 1, min x)
EXACT_ROWS = [
    ("indicator, Fraction side", 5, lambda m, x, b: m.addIndicator(b, True, x + np.int64(-T) >= Fraction(-T + 5))),
    ("indicator, Fraction side at -INFINITY", -30,
     lambda m, x, b: m.addIndicator(b, True, x + 5 >= Fraction(-INF))),
    ("indicator, Fraction 11/2", 5.5,
     lambda m, x, b: m.addIndicator(b, True, x + T >= Fraction(2 * T + 11, 2))),
    ("or-row, Fraction side", 5, lambda m, x, b: m.addConstrOr([x + np.int64(-T) >= Fraction(-T + 5)], 1, GE)),
    ("or-row, Fraction side at -INFINITY", -30, lambda m, x, b: m.addConstrOr([x + 5 >= Fraction(-INF)], 1, GE)),
    ("gen indicator, Fraction side", 5,
     lambda m, x, b: m.addGenConstrIndicator(b, True, x + np.int64(-T), GE, Fraction(-T + 5))),
    ("gen indicator, Decimal side", 5, lambda m, x, b: m.addGenConstrIndicator(b, True, x - T, GE, Decimal(-T + 5))),
]


@pytest.mark.parametrize("solver", ORTOOLS_MIP + ["GUROBI", "SCIP_ORI"])
@pytest.mark.parametrize("name, best, call", EXACT_ROWS, ids=[c[0] for c in EXACT_ROWS])
def test_an_exact_side_is_read_exactly(solver, name, best, call):
    def build(m):
        x, b = m.addVar(-30, 10, name="x"), m.addVar(1, 1, quor.BINARY, "b")
        call(m, x, b)
        return x

    assert solve(solver, build, quor.MINIMIZE) == (quor.OPTIMAL, best)


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "HIGHS", "GUROBI", "SCIP_ORI"])
@pytest.mark.parametrize("shift", [5, -5, 1])
def test_a_float32_constant_is_not_gathered_in_float32(solver, shift):
    # 1.7e12 + shift in float32 is another number than 1.7e12: the row never holds
    def build(m):
        x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
        m.addConstr(-x + 1.7e12 == y + np.float32(1.7e12 + shift))
        return x + y

    assert solve(solver, build)[0] is quor.OptimizationStatus.INFEASIBLE


RANGE_SIDES = [
    ("Decimal", Decimal(0), Decimal(5), ["SCIP", "CBC", "HIGHS", "SAT", "GUROBI", "SCIP_ORI", "CPLEX"]),
    ("Fraction", Fraction(0), Fraction(5), ["SCIP", "CBC", "HIGHS", "SAT", "GUROBI", "SCIP_ORI", "CPLEX"]),
    ("float32", np.float32(0), np.float32(5), ["SCIP", "CBC", "HIGHS", "SAT", "GUROBI", "SCIP_ORI", "CPLEX"]),
]


@pytest.mark.parametrize("kind, lo, hi, solvers", RANGE_SIDES, ids=[c[0] for c in RANGE_SIDES])
def test_a_range_takes_sides_of_any_number_type(kind, lo, hi, solvers):
    def build(m):
        x, y, _ = xyb(m)
        m.addRange(x + y, lo, hi)
        return x + y

    assert {s: solve(s, build) for s in solvers} == {s: (quor.OPTIMAL, 5) for s in solvers}


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "HIGHS", "SAT", "GUROBI", "SCIP_ORI", "CPLEX"])
@pytest.mark.parametrize("lb, ub", [(Fraction(1, 2), Fraction(5, 2)), (Decimal("0.5"), Decimal("2.5")),
                                    (np.float32(0.5), np.float32(2.5))])
def test_a_continuous_variable_takes_bounds_of_any_number_type(solver, lb, ub):
    def build(m):
        x = m.addVar(lb, ub, quor.CONTINUOUS, "x")
        y = m.addVar(0, 10, name="y")
        m.addConstr(y == 2 * x)
        return y

    assert solve(solver, build) == (quor.OPTIMAL, 5)
    assert solve(solver, build, quor.MINIMIZE) == (quor.OPTIMAL, 1)


BINVALS = [np.array(True), np.array(1.0), np.array(1), np.array(np.float32(1.0))]


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "HIGHS", "SAT"] + OTHERS)
@pytest.mark.parametrize("binval", BINVALS, ids=repr)
@pytest.mark.parametrize("form", ["addIndicator", "addGenConstrIndicator"])
def test_a_0d_array_binval_is_the_number_it_holds(solver, binval, form):
    def build(m):
        x, _, b = xyb(m)
        if form == "addIndicator":
            m.addIndicator(b, binval, x <= 1)
        else:
            m.addGenConstrIndicator(b, binval, x, LE, 1)
        return x + 5 * b

    # b = 1 holds x <= 1: 6 against x = 10, b = 0
    assert solve(solver, build) == (quor.OPTIMAL, 10)
    m = quor.Model(solver)
    x, _, b = xyb(m)
    with pytest.raises(ValueError, match="binval"):
        m.addIndicator(b, np.array(2.0), x <= 1)


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "GUROBI", "SCIP_ORI", "CPLEX"])
@pytest.mark.parametrize("lb", [-math.inf, Decimal("-Infinity"), np.float32(-np.inf), np.float64(-np.inf)], ids=repr)
def test_an_infinite_lower_bound_of_any_type_opens_an_integer_variable(solver, lb):
    def build(m):
        x = m.addVar(lb, 5, quor.INTEGER, "x")
        y = m.addVar(-20, 20, quor.INTEGER, "y")
        m.addConstr(y <= x)
        return x + y

    assert solve(solver, build) == (quor.OPTIMAL, 10)
    assert solve(solver, build, quor.MINIMIZE) == (quor.OPTIMAL, -40)


@pytest.mark.parametrize("solver", ["SCIP", "CBC", "GUROBI", "SCIP_ORI", "CPLEX"])
@pytest.mark.parametrize("lb", [math.inf, Decimal("Infinity"), np.float32(np.inf)], ids=repr)
def test_an_infinite_lower_bound_above_the_upper_is_refused(solver, lb):
    m = quor.Model(solver)
    with pytest.raises(Exception, match="lb > ub"):
        m.addVar(lb, 5, quor.INTEGER, "x")


# an int constant beyond 2**53 in addGenConstrIndicator's lhs, gathered exactly
# with the right-hand side (x in [-3, 3] integer, b binary, max x + 10b: x <= 1, 11)
BIG = 2**53 + 1
BIG_GEN_ROWS = [
    ("int side", lambda m, x, b: m.addGenConstrIndicator(b, 1, x + BIG, LE, BIG + 1)),
    ("np.int64 constant", lambda m, x, b: m.addGenConstrIndicator(b, 1, x + np.int64(BIG), LE, BIG + 1)),
    ("Fraction side", lambda m, x, b: m.addGenConstrIndicator(b, True, x + BIG, LE, Fraction(2 * BIG + 3, 2))),
    ("Decimal side", lambda m, x, b: m.addGenConstrIndicator(b, 1, x + BIG, LE, Decimal(BIG + 1))),
    (">=, binval 0", lambda m, x, b: m.addGenConstrIndicator(b, 0, -x - BIG, GE, -BIG - 1)),
    ("addIndicator", lambda m, x, b: m.addIndicator(b, 1, x + BIG <= BIG + 1)),
]


@pytest.mark.parametrize("name, call", BIG_GEN_ROWS, ids=[c[0] for c in BIG_GEN_ROWS])
def test_a_big_int_constant_of_an_indicator_stays_exact(name, call):
    def answer(m):
        x, b = m.addVar(-3, 3, quor.INTEGER, "x"), m.addVar(0, 1, quor.BINARY, "b")
        call(m, x, b)
        if name == ">=, binval 0":
            m.setObjective(x + 10 * (1 - b))
        else:
            m.setObjective(x + 10 * b)
        assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
        return round(m.ObjVal, 6)

    solvers = ORTOOLS_MIP + ["CPLEX"]
    got = {s: answer(quor.Model(s)) for s in solvers}
    if name != "Fraction side":  # CP-SAT's rows take whole numbers only
        got["CP"] = answer(quor.CpModel("CP"))
    assert got == {s: 11 for s in got}


# a range whose open side meets an infinite constant: no row for that side, the other judged
INFINITE_CONSTANT_RANGES = [
    ("x + y + inf, -inf, 5", lambda x, y: (x + y + math.inf, -math.inf, 5)),
    ("x + y - inf, -5, inf", lambda x, y: (x + y - math.inf, -5, math.inf)),
]


@pytest.mark.parametrize("solver", ORTOOLS_MIP + OTHERS)
@pytest.mark.parametrize("name, parts", INFINITE_CONSTANT_RANGES, ids=[c[0] for c in INFINITE_CONSTANT_RANGES])
def test_a_range_with_an_infinite_constant_never_holds(solver, name, parts):
    m = quor.Model(solver)
    x, y, _ = xyb(m)
    m.addRange(*parts(x, y), "r")
    m.setObjective(x + y)
    status = m.optimize(quor.MAXIMIZE)
    # CPLEX's infeasible models end ERROR
    assert status is (quor.OptimizationStatus.ERROR if solver == "CPLEX" else quor.OptimizationStatus.INFEASIBLE)
