import copy
import gc
import math
import subprocess
import sys
import textwrap
import warnings
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np

import pytest

pytest.importorskip("docplex.mp.model")
pytest.importorskip("cplex")

import quor
from quor import CmpType, ObjType, OptimizationStatus, SOSType, Vtype
from quor.model import Model
from docplex.mp.model import Model as DocplexModel

INF = 10**12


@pytest.fixture
def m():
    return Model("CPLEX", "t")


def back(model):
    return model._Model__model


def docplex_model(model):
    return back(model)._CplexMpSolver__model


@pytest.fixture
def lp(m):
    x = m.addVar(0, 10, name="x")
    y = m.addVar(0, 10, name="y")
    c = m.addConstr(x + y >= 4, "c")
    m.setObjective(x + 2 * y)
    return m, x, y, c


def run(code, *args, timeout=None):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ---- model, variables, results ------------------------------------------------------


def test_lp_solves_with_duals_times_and_docplex_variables(lp):
    from docplex.mp.dvar import Var

    m, x, y, c = lp
    assert m.optimize() is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(4) and x.X == pytest.approx(4) and y.X == pytest.approx(0)
    assert c.Pi == pytest.approx(1)
    assert m.wall_time() == 1000 * docplex_model(m).solve_details.time
    assert type(x) is Var and x._solver is back(m)
    assert (x.VarName, x.LB, x.UB) == ("x", 0, 10)
    assert m.valueExpression(x + y) == pytest.approx(4)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(30)
    # anything but the MINIMIZE member itself maximises
    assert m.optimize("MIN") is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(30)


def test_solve_status_follows_the_result():
    # market split: 5 rows over 40 binaries, far from proven within a second
    import random

    rnd = random.Random(7)
    m = Model("CPLEX")
    x = m.addVars(40, vtype=Vtype.BINARY, name="x")
    slack = m.addVars(5, 2, ub=10**4, name="s")
    for i in range(5):
        a = [rnd.randint(0, 99) for _ in range(40)]
        m.addConstr(sum(a[j] * x[j] for j in range(40)) + slack[i, 0] - slack[i, 1] == sum(a) // 2, f"r{i}")
    m.setObjective(slack.sum())
    m.Params.TimeLimit = 1
    assert m.optimize() is OptimizationStatus.FEASIBLE

    bad = Model("CPLEX")
    v = bad.addVar(0, 10, name="v")
    bad.addConstr(v >= 11, "too_big")
    bad.setObjective(v)
    assert bad.optimize() is OptimizationStatus.ERROR


def test_licence_limit_passes_through():
    from docplex.mp.utils import DOcplexLimitsExceeded

    m = Model("CPLEX")
    x = m.addVars(1001, ub=1)
    m.setObjective(x.sum())
    with pytest.raises(DOcplexLimitsExceeded):
        m.optimize(ObjType.MAXIMIZE)


@pytest.mark.parametrize(
    "vtype, code, lb, ub",
    [
        (Vtype.CONTINUOUS, "C", 1.5, 7.5),
        (Vtype.INTEGER, "I", 2, 7),
        (Vtype.BINARY, "B", 0, 1),
    ],
)
def test_add_var_by_type(m, vtype, code, lb, ub):
    v = back(m).addVar(lb=lb if code != "B" else 0, ub=ub if code != "B" else 1, vtype=vtype, name="v")
    assert (v.cplex_typecode, v.lb, v.ub, v.name) == (code, lb, ub, "v")
    assert v._solver is back(m)
    assert m.getVarType(v) is {"C": Vtype.CONTINUOUS, "B": Vtype.BINARY, "I": Vtype.INTEGER}[code]


@pytest.mark.parametrize("vtype", [None, "C", "B"])
def test_a_type_that_is_no_member_makes_no_binary(m, vtype):
    with pytest.raises(ValueError, match=f"^addVar: vtype must be .*, got {vtype!r}$"):
        back(m).addVar(lb=0, ub=1, vtype=vtype, name="v")
    with pytest.raises(ValueError, match=f"^addVars: vtype must be .*, got {vtype!r}$"):
        back(m).addVars(2, vtype=vtype, name="x")
    assert m.numVars() == 0


@pytest.mark.parametrize(
    "lb, ub, expected",
    [((1, 1), None, (1, 1)), ((0, INF), None, (0, 1)), ((0, 0), None, (0, 0)), ((-3, 0.5), None, (0, 0)),
     ((0.5, 7), None, (1, 1))],
)
def test_binary_bounds_are_clamped_and_kept(m, lb, ub, expected):
    v = back(m).addVar(*lb, Vtype.BINARY, "b")
    assert (v.lb, v.ub, v.cplex_typecode) == (*expected, "B")


def test_binary_fixed_at_one_is_solved_so(m):
    b = m.addVar(1, 1, Vtype.BINARY, "b")
    m.setObjective(b)
    assert m.optimize() is OptimizationStatus.OPTIMAL and b.X == 1


def test_binary_bounds_crossing_raise(m):
    with pytest.raises(Exception, match="变量lb > ub"):
        back(m).addVar(1, 0.5, Vtype.BINARY, "b")


def test_counts_lists_and_names(m):
    x = m.addVars(2, 3, ub=4, name="x")
    m.addVar(vtype=Vtype.INTEGER, ub=3, name="i")
    m.addVar(vtype=Vtype.BINARY, name="b")
    assert x[1, 2].VarName == "x_(1, 2)" and x[0, 0].UB == 4
    assert back(m).addConstrs([x[0, 0] <= 1, x[0, 1] <= 2], "r") is None
    c = m.addConstr(x[1, 1] >= 1, "c")
    assert m.getConstrs()[-1] is c and len(m.getConstrs()) == m.numConstraints() == 3
    assert len(m.getVars()) == m.numVars() == 8
    counts = [m.numVars(t) for t in (Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.BINARY, "X")]
    assert counts == [6, 1, 1, 1]


def test_objectives_are_stored_until_optimize(m):
    b = back(m)
    x = m.addVar(0, 4, name="x")
    y = m.addVar(0, 3, name="y")
    b.setObjectiveN(x, 0)
    assert b._flag_objective_n is True
    b.setObjectiveN(y, 1, priority=2, weight=3)
    lists = b._CplexMpSolver__line_expr_object
    assert lists["exprs"] == [x, y] and lists["priority"] == [None, 2] and lists["weight"] == [1, 3]
    assert docplex_model(m).objective_expr.is_zero()
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(7)  # the values' plain sum


def test_clear_forgets_objectives(m):
    x = m.addVar(0, 4, name="x")
    m.setObjectiveN(x, 0, weight=2)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    m.clear()
    b = back(m)
    assert b._flag_objective_n is None and b._CplexMpSolver__expr_simple_object is None
    assert dict(b._CplexMpSolver__line_expr_object) == {}
    y = m.addVar(0, 6, name="y")
    m.setObjective(y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(6)
    assert m.numVars() == 1


def test_settings_reach_the_model(m):
    dm = docplex_model(m)
    x = m.addVar(0, 2, name="x")
    m.setObjective(x)
    m.Params.TimeLimit = 0
    m.Params.MIPGap = 0.0
    m.optimize()
    assert dm.parameters.timelimit.get() == 1e75 and dm.parameters.mip.tolerances.mipgap.get() == 1e-4
    m.Params.TimeLimit = 10
    m.Params.MIPGap = 0.01
    m.Params.Precision = 4
    m.setNumThreads(2)
    m.optimize()
    assert dm.parameters.timelimit.get() == 10 and dm.parameters.mip.tolerances.mipgap.get() == 0.01
    assert dm.float_precision == 4 and dm.context.cplex_parameters.threads.get() == 2


@pytest.mark.parametrize("call, error, text", [
    (lambda m, x, y, f: m.setObjective(x <= 3), TypeError, "^setObjective: expr must be "),
    (lambda m, x, y, f: m.setObjective(range(3)), TypeError, "^setObjective: expr must be "),
    (lambda m, x, y, f: m.setObjective(iter([x])), TypeError, "^setObjective: expr must be "),
    (lambda m, x, y, f: m.setObjectiveN(x <= 3, 0), TypeError, "^setObjectiveN: expr must be "),
    (lambda m, x, y, f: m.setHint([(x, 1), ("y", 1)]), TypeError, "^setHint: a hinted variable must be "),
    (lambda m, x, y, f: m.addGenConstrMin(x, CmpType.EQUAL, [y, f]), ValueError,
     "^addGenConstrMin: variable 'f' belongs to another model$"),
    (lambda m, x, y, f: m.addGenConstrMax(f, CmpType.EQUAL, [y, x]), ValueError,
     "^addGenConstrMax: variable 'f' belongs to another model$"),
], ids=["setObjective(x <= 3)", "setObjective(range(3))", "setObjective(iter([x]))", "setObjectiveN(x <= 3)",
        "setHint ('y', 1)", "addGenConstrMin f of another model", "addGenConstrMax f of another model"])
def test_an_argument_docplex_would_take_wrongly_is_refused_and_the_model_stays_usable(call, error, text):
    # setObjective(x <= 3) over an integer x added a variable and a row; range(3) and iter([x]) were taken and
    # jammed the model (every optimize raised, the next setObjective too); ("y", 1) was taken without a word;
    # f of another model raised docplex's DOcplexException
    m = Model("CPLEX")
    x, y = m.addVar(0, 5, Vtype.INTEGER, "x"), m.addVar(0, 4, Vtype.INTEGER, "y")
    f = Model("CPLEX").addVar(0, 1, Vtype.BINARY, "f")
    with pytest.raises(error, match=text):
        call(m, x, y, f)
    assert (m.numVars(), m.numConstraints(), docplex_model(m).number_of_mip_starts) == (2, 0, 0)
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(9)


def test_hint_is_one_mip_start_and_a_bad_item_adds_none(m):
    x = m.addVar(0, 5, Vtype.INTEGER, "x")
    y = m.addVar(0, 5, Vtype.INTEGER, "y")
    m.setHint([(x, 1), (y, 2)])
    assert docplex_model(m).number_of_mip_starts == 1
    with pytest.raises(ValueError, match=r"^setHint: an item of start must be a pair \(variable, value\), got "):
        m.setHint([(x, 1), (y, 2, 3)])
    assert docplex_model(m).number_of_mip_starts == 1


# ---- files ----------------------------------------------------------------------------


def test_write_keeps_the_path_and_picks_the_format_by_suffix(lp, tmp_path):
    m, *_ = lp
    (tmp_path / "Mixed").mkdir()
    m.write(str(tmp_path / "Mixed" / "Plan.LP"))
    m.write(str(tmp_path / "plan.Mps"))
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == ["Plan.LP", "plan.Mps"]
    assert "Subject To" in (tmp_path / "Mixed" / "Plan.LP").read_text()
    assert "ROWS" in (tmp_path / "plan.Mps").read_text()


def test_write_refuses_other_suffixes_before_opening(lp, tmp_path):
    m, *_ = lp
    with pytest.raises(ValueError, match=r"\.lp.*\.mps"):
        m.write(str(tmp_path / "plan.txt"))
    with pytest.raises(TypeError, match="^.proto 导出异常，待修复$"):
        m.write(str(tmp_path / "plan.PROTO"))
    assert list(tmp_path.iterdir()) == []


def test_read_keeps_the_files_objective(lp, tmp_path):
    m, *_ = lp
    m.optimize()
    path = str(tmp_path / "plan.lp")
    m.write(path)
    other = Model("CPLEX")
    other.setObjectiveN(other.addVar(name="old"), 0)
    other.read(path)
    assert back(other)._flag_objective_n is None
    assert sorted(v.VarName for v in other.getVars()) == ["x", "y"] and other.numConstraints() == 1
    assert other.optimize() is OptimizationStatus.OPTIMAL and other.ObjVal == pytest.approx(4)
    assert other.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and other.ObjVal == pytest.approx(30)


@pytest.mark.parametrize("content", [None, "not a model"])
def test_failed_read_changes_nothing(lp, tmp_path, content):
    m, x, *_ = lp
    path = tmp_path / "bad.lp"
    if content is not None:
        path.write_text(content)
    dm = docplex_model(m)
    with pytest.raises(Exception):
        m.read(str(path))
    assert docplex_model(m) is dm and m.numVars() == 2 and m.numConstraints() == 1
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(4)


# ---- constraints split into bounds ------------------------------------------------------


@pytest.fixture
def xy(m):
    return m, m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")


@pytest.mark.parametrize(
    "build, lb, ub, terms",
    [
        (lambda x, y: x + y <= 5, -INF, 5, {"x": 1, "y": 1}),
        (lambda x, y: x == 3, 3, 3, {"x": 1}),
        (lambda x, y: 2 * x >= 1, 1, INF, {"x": 2}),
        (lambda x, y: x <= y, -INF, 0, {"x": 1, "y": -1}),
        (lambda x, y: x + 2 >= y + 1, 0, INF, {"x": 1, "y": -1}),
    ],
)
def test_calc_lbub_and_expr(xy, build, lb, ub, terms):
    m, x, y = xy
    got_lb, got_ub, expr = m.calc_lbub_and_expr(build(x, y))
    assert (got_lb, got_ub) == (lb, ub)
    assert {v.name: c for v, c in expr.iter_terms()} == terms


def test_not_equal_constraint_is_refused(m):
    i = m.addVar(0, 5, Vtype.INTEGER, "i")
    with pytest.raises(ValueError):
        m.calc_lbub_and_expr(i != 2)


# ---- general constraints ----------------------------------------------------------------


def test_constr_or_picks_one_of_two(xy):
    m, x, y = xy
    m.addConstrOr([x + y <= 5, x - y == 1], M=100)
    assert m.numConstraints() == 4 and m.numVars(Vtype.BINARY) == 2
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(19)


def test_constr_or_keeps_right_hand_variables(xy):
    m, x, y = xy
    m.addConstrOr([x + 2 <= y], M=100)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(8)


@pytest.mark.parametrize("M", [None, INF])
def test_constr_or_big_m_from_the_bounds(xy, M):
    m, x, y = xy
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        back(m).addConstrOr([x + y <= 5, x == 8], 1, CmpType.GREATER_EQUAL, M)
    rows = [c for c in docplex_model(m).iter_constraints()]
    # M = hi(x + y) - 5 = 15 for the first row, 8 - lo(x) = 8 and hi(x) - 8 = 2 for the second
    coeffs = sorted(abs(c) for r in rows[:3] for v, c in r.lhs.iter_terms() if v.is_binary())
    assert coeffs == [2, 8, 15]
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(8)


def test_constr_or_warns_for_an_unbounded_side(m):
    x = m.addVar(0, None, name="x")
    with pytest.warns(RuntimeWarning, match="addConstrOr"):
        m.addConstrOr([x <= 3])


@pytest.mark.parametrize(
    "constrs, cmp_type, error",
    [
        (lambda x, i: [x <= 3], "bad", "error value of cmpType"),
        (lambda x, i: [x <= 3, i != 2], CmpType.EQUAL, None),
    ],
)
def test_constr_or_checks_before_adding(m, constrs, cmp_type, error):
    x = m.addVar(0, 10, name="x")
    i = m.addVar(0, 5, Vtype.INTEGER, "i")
    cs = constrs(x, i)
    before = (m.numVars(), m.numConstraints())
    with pytest.raises(ValueError if error is None else Exception, match=error):
        back(m).addConstrOr(cs, 1, cmp_type, 10)
    assert (m.numVars(), m.numConstraints()) == before


def test_constr_or_counts_by_sense(xy):
    m, x, y = xy
    m.addConstrOr([x <= 1, y <= 1, x + y >= 19], 2, CmpType.LESS_EQUAL, 100)
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(20)


def test_no_overlap_of_two_intervals(m):
    s1 = m.addVar(0, 0, name="s1")
    e1 = m.addVar(0, 100, name="e1")
    s2 = m.addVar(0, 100, name="s2")
    e2 = m.addVar(0, 100, name="e2")
    a = m.newIntervalVar(s1, 4, e1)
    b = m.newIntervalVar(s2, 6, e2)
    assert (a.start, a.size, a.end) == (s1, 4, e1)
    m.addNoOverlap([a, b], 100)
    assert (m.numVars(), m.numVars(Vtype.BINARY), m.numConstraints()) == (6, 2, 6)
    m.setObjective(e2)
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(10)


def test_no_overlap_needs_m(m):
    s = m.addVar(name="s")
    iv = m.newIntervalVar(s, 1, s + 1)
    with pytest.raises(RuntimeError, match="^cplex addNoOverlap 需显式指定 M$"):
        m.addNoOverlap([iv, iv], None, "n")
    assert m.numVars() == 1 and m.numConstraints() == 1


@pytest.mark.parametrize("b_value, expected", [(0, 0), (1, -4)])
def test_product_with_a_binary_factor(m, b_value, expected):
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    y = m.addVar(-4, -4, name="y")
    z = m.addVar(-10, 10, name="z")
    m.addGenConstrMultiply(z, (y, b))
    assert m.numConstraints() == 4
    m.addConstr(b == b_value, "fix")
    back(m).setObjective(z)
    for sense in (ObjType.MINIMIZE, ObjType.MAXIMIZE):
        assert m.optimize(sense) is OptimizationStatus.OPTIMAL and z.X == pytest.approx(expected)


@pytest.mark.parametrize(
    "factors, message",
    [(lambda x, y, b: (x, y, b), "Only need two variables"), (lambda x, y, b: (x, y), "At least one binary")],
)
def test_product_errors(m, factors, message):
    x = m.addVar(0, 3, name="x")
    y = m.addVar(0, 3, name="y")
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    z = m.addVar(name="z")
    with pytest.raises(RuntimeError, match=message):
        m.addGenConstrMultiply(z, factors(x, y, b))
    assert m.numConstraints() == 0


def _and(m, b, c, r):
    m.addGenConstrAnd(r, [b, c])


def _or(m, b, c, r):
    m.addGenConstrOr(r, [b, c])


@pytest.mark.parametrize(
    "fix_b, fix_c, build, expected",
    [(1, 1, _and, 1), (1, 0, _and, 0), (0, 0, _or, 0), (0, 1, _or, 1)],
)
def test_logical_constraints(m, fix_b, fix_c, build, expected):
    b = m.addVar(fix_b, fix_b, Vtype.BINARY, "b")
    c = m.addVar(fix_c, fix_c, Vtype.BINARY, "c")
    r = m.addVar(vtype=Vtype.BINARY, name="r")
    build(m, b, c, r)
    m.setObjective(r)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and r.X == pytest.approx(expected)


@pytest.mark.parametrize("build, expected", [
    (lambda x, y: (x, y + 2, 8), [("r", "x-y", "GE", 2), ("r", "x", "LE", 8)]),
    (lambda x, y: (x + 1, 0, 2 * y - 3), [("r", "x", "GE", -1), ("r", "x-2y", "LE", -4)]),
])
def test_a_range_with_an_expression_side_is_a_row_for_each_side(m, build, expected):
    # docplex's ranges take numbers only: each side moves into a row of its own
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    m.addRange(*build(x, y), "r")
    assert [(c.name, c.left_expr.to_string(), c.sense.name, c.right_expr.constant)
            for c in docplex_model(m).iter_constraints()] == expected


def test_abs_indicator_range_and_sos(m):
    v = m.addVar(-5, 3, name="v")
    r = m.addVar(0, 20, name="r")
    m.addConstr(v == -3, "fix")
    m.addGenConstrAbs(r, v, M=None)
    b = m.addVar(1, 1, Vtype.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    m.addIndicator(b, True, x <= 4)
    w = m.addVar(0, 10, name="w")
    m.addRange(w, 1, 2, "rng")
    s = m.addVars(3, ub=5, name="s")
    m.addSOS(SOSType.SOS1, [s[0], s[1], s[2]])
    m.setObjective(x + r + w + s.sum())
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(4 + 3 + 2 + 5)
    assert sum(1 for v in s.values() if v.X > 0) == 1
    assert [c.name for c in docplex_model(m).iter_indicator_constraints()] == [None]


def test_interface_formulations_use_this_back_end(m):
    b = m.addVar(1, 1, Vtype.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 4, name="ind")
    y = m.addVar(0, 3, name="y")
    fy = m.addVar(-100, 100, name="fy")
    m.addGenConstrPWL(y, fy, [1], [2, 5], name="pwl")
    m.addConstr(y == 2, "y2")
    m.setObjective(x + fy)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(4 + 5)


# ---- bounds hook ------------------------------------------------------------------------


def test_expr_bounds(m):
    x = m.addVar(-5, 7, name="x")
    y = m.addVar(0, 10, name="y")
    raw = docplex_model(m).continuous_var(name="raw")  # docplex's own default ub, 1e20
    hook = back(m)._expr_bounds
    assert hook(x) == (-5.0, 7.0) and hook(3) == (3.0, 3.0)
    assert hook(2 * x - y + 1) == (-19.0, 15.0)
    assert hook(x + raw) == (-5.0, math.inf) and hook(x - raw) == (-math.inf, 7.0)
    assert hook(m.addVar(-INF, 1, name="open")) == (-math.inf, 1.0)
    assert hook("not an expression") == (-math.inf, math.inf)
    assert all(type(v) is float for v in hook(y))


# ---- docplex classes --------------------------------------------------------------------


def test_members_are_the_holders_properties(m):
    from docplex.mp.constr import LinearConstraint
    from docplex.mp.dvar import Var
    from docplex.mp.kpi import DecisionKPI
    from docplex.mp.model import Model as DocplexModel

    from quor.cplexmpsolver import _Constr
    from quor.variable_cplex import CPlexVar, DVar

    assert DVar is Var and issubclass(CPlexVar, quor.interface_.IVar)
    for name in ("X", "VarName", "LB", "UB"):
        assert Var.__dict__[name] is CPlexVar.__dict__[name]
    assert DecisionKPI.__dict__["X"] is CPlexVar.__dict__["X"]
    assert LinearConstraint.__dict__["Pi"] is _Constr.__dict__["Pi"]
    assert not hasattr(DecisionKPI, "VarName") and not issubclass(Var, quor.interface_.IVar)
    Model("CPLEX")
    assert Var.__dict__["X"] is CPlexVar.__dict__["X"]

    own = DocplexModel()
    v = own.continuous_var(1, 6, name="own")
    c = own.add_constraint(v >= 2, "low")
    kpi = own.add_kpi(v, "k")
    own.minimize(v)
    own.solve()
    assert (v.X, v.VarName, v.LB, v.UB, c.Pi, kpi.X) == (2, "own", 1, 6, 1, 2)
    for obj, name in [(v, "X"), (v, "VarName"), (v, "LB"), (v, "UB"), (c, "Pi")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 0)


def test_without_docplex_cp_nothing_is_patched():
    out = run(
        """
        import sys
        sys.modules['docplex.cp'] = None
        import quor
        try:
            quor.Model('CPLEX')
        except Exception as e:
            print(e.args)
        from docplex.mp.dvar import Var
        from docplex.mp.kpi import DecisionKPI
        from docplex.mp.constr import LinearConstraint
        print([hasattr(Var, n) for n in ('X', 'VarName', 'LB', 'UB')], hasattr(DecisionKPI, 'X'),
              hasattr(LinearConstraint, 'Pi'))
        """
    )
    assert out.splitlines() == ["('未找到cplex 库，请安装',)", "[False, False, False, False] False False"]


def test_without_cplex_the_environment_is_missing():
    out = run(
        """
        import sys
        sys.modules['cplex'] = None
        import quor
        try:
            quor.Model('CPLEX')
        except Exception as e:
            print(type(e).__name__, e.args)
        """
    )
    assert out == "Exception ('未知错误:No CPLEX environment found',)\n"


def test_module_and_class_statement():
    import docplex.mp.model

    import quor.cplexmpsolver as mod

    names = {"defaultdict", "Any", "Sequence", "LinearConstraint", "override", "SOSType", "Vtype", "ObjType",
             "OptimizationStatus", "CmpType", "IConstraint", "IVar", "IModel", "IntervalVar", "INFINITY",
             "is_bool_var", "CPlexVar", "Model", "SolveDetails", "SolveSolution", "ModelReader", "Real", "_Constr",
             "CplexMpSolver"}
    assert names <= set(vars(mod)) and mod.Model is docplex.mp.model.Model and mod.__doc__ is None
    cls = mod.CplexMpSolver
    assert cls.__bases__ == (quor.interface_.IModel,) and not cls.__abstractmethods__
    marked = [n for n, v in vars(cls).items() if getattr(getattr(v, "fget", v), "__override__", False)]
    assert "__init__" not in marked and "has_cplex_env" not in marked and "_expr_bounds" not in marked
    order = ["__init__", "Sum", "setHint", "setTimeLimit", "wall_time", "iterations", "nodes", "addVar", "addVars",
             "getVars", "getConstrs", "addConstr", "addConstrs", "setObjective", "setObjectiveN", "addGenConstrAnd",
             "addGenConstrOr", "addGenConstrXOr", "addGenConstrPWL", "addGenConstrIndicator", "addIndicator",
             "addGenConstrAbs", "addGenConstrMultiply", "addGenConstrMax", "addGenConstrMin", "addRange",
             "calc_lbub_and_expr", "addConstrOr", "numVars",
             "numConstraints", "write", "read", "ObjVal", "has_cplex_env", "optimize", "clear", "close",
             "addNoOverlap", "newIntervalVar", "valueExpression", "setNumThreads", "addSOS", "getVarType"]
    assert [n for n in vars(cls) if n in order] == order
    assert marked == [n for n in order if n not in ("__init__", "has_cplex_env")]
    assert isinstance(cls.ObjVal, property) and isinstance(cls.has_cplex_env, property)
    import inspect

    assert str(inspect.signature(cls.addVar)) == (
        "(self, lb: 'Real' = 0.0, ub: 'Real' = 1000000000000, vtype: 'Vtype' = <Vtype.CONTINUOUS: 'C'>, "
        "name: 'str' = '') -> 'IVar'"
    )
    assert cls.addNoOverlap.__doc__ == "big-M 两两析取：i 在 j 之前 或 j 在 i 之前"


@pytest.mark.parametrize(
    "indices, kw",
    [((2, 3), dict(ub=4, name="x")), ((["a", "b"],), dict(vtype=Vtype.INTEGER, lb=-1, ub=5, name="i")),
     (("k", (1, 2)), dict(vtype=Vtype.BINARY, lb=1, ub=INF, name="b")), ((3,), dict(vtype=Vtype.BINARY))],
)
def test_add_vars_matches_add_var_key_by_key(indices, kw):
    from quor.cplexmpsolver import CplexMpSolver

    class KeyByKey(CplexMpSolver):
        calls = 0

        def addVar(self, *args, **kwargs):
            KeyByKey.calls += 1
            return super().addVar(*args, **kwargs)

    fast, slow = CplexMpSolver(), KeyByKey()
    full = dict(lb=0.0, ub=INF, vtype=Vtype.CONTINUOUS, name="")
    full.update(kw)
    a, b = fast.addVars(*indices, **full), slow.addVars(*indices, **full)
    assert list(a) == list(b) and KeyByKey.calls == len(b) > 0
    described = lambda t: [(k, v.name, v.lb, v.ub, v.cplex_typecode, v._solver is not None) for k, v in t.items()]
    assert described(a) == described(b)
    assert all(v._solver is fast for v in a.values())
    with pytest.raises(ValueError, match="error input"):
        fast.addVars(2.5)


def test_solving_reading_and_writing_warn_nothing(lp, tmp_path):
    m, *_ = lp
    path = str(tmp_path / "plan.lp")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # docplex's deprecated status and reader calls are not used
        assert m.optimize() is OptimizationStatus.OPTIMAL
        m.write(path)
        other = Model("CPLEX")
        other.read(path)
        assert other.optimize() is OptimizationStatus.OPTIMAL


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_a_file_written_before_the_first_solve_holds_the_objective(lp, tmp_path, suffix):
    m, *_ = lp
    path = str(tmp_path / ("plan" + suffix))
    m.write(path)
    other = Model("CPLEX")
    other.read(path)
    assert other.optimize() is OptimizationStatus.OPTIMAL and other.ObjVal == pytest.approx(4)
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(4)  # counted once


def test_a_file_written_after_a_later_objective_keeps_the_last_sense(tmp_path):
    m = Model("CPLEX")
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    m.addConstr(x + y >= 4, "c")
    m.setObjectiveN(x, 0)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(10)
    assert x.X == pytest.approx(10)
    path = tmp_path / "plan.lp"
    m.write(str(path))
    assert x.X == pytest.approx(10)  # an unchanged objective is not set again
    m.setObjectiveN(y, 1)
    m.write(str(path))
    objective = path.read_text().lower().split("maximize")[1].split("subject to")[0]
    assert "x" in objective and "y" in objective


def test_thread_count_by_keyword(m):
    assert m.setNumThreads(num_theads=3) is None
    assert docplex_model(m).context.cplex_parameters.threads.get() == 3


def test_a_lone_objective_with_a_negative_weight_keeps_the_callers_sense(tmp_path):
    m = Model("CPLEX")
    x, y = m.addVar(1, 10, name="x"), m.addVar(0, 10, name="y")
    m.setObjectiveN(x, 0, weight=-1)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert x.X == pytest.approx(1) and m.ObjVal == pytest.approx(1)  # the values' plain sum, as with several
    m.setObjectiveN(y, 1)
    path = tmp_path / "plan.lp"
    m.write(str(path))
    assert "maximize" in path.read_text().lower()


# ---- variables of a replaced or another model ----------------------------------------------

FOREIGN_STEPS = {
    "addConstr": "m.addConstr(x <= 3, 'c')",
    "addConstrs": "m.addConstrs([y <= 8, x <= 3], 'c')",
    "addRange": "m.addRange(x, 0, 3, 'r')",
    "addConstrOr": "m.addConstrOr([y <= 8, x <= 3], 2, CmpType.EQUAL, 100)",
    "addGenConstrAnd": "m.addGenConstrAnd(old_b, [b], 'a')",
    "addGenConstrOr": "m.addGenConstrOr(b, [old_b], 'o')",
    "addGenConstrXOr": "m.addGenConstrXOr(b, [old_b, b], 'o')",
    "addGenConstrIndicator": "m.addGenConstrIndicator(old_b, True, y, CmpType.LESS_EQUAL, 3, 100, 'i')",
    "addIndicator": "m.addIndicator(b, True, x <= 3, 'i')",
    "addGenConstrAbs": "m.addGenConstrAbs(y, x, None, 'a')",
    "addGenConstrMultiply": "m.addGenConstrMultiply(y, (old_b, y), 'p')",
    "addGenConstrPWL": "m.addGenConstrPWL(x, y, [0, 5], [0, 1, 2], CmpType.EQUAL, 100, 'p')",
    "addSOS": "m.addSOS(SOSType.SOS1, [y, x])",
    "newIntervalVar": "m.newIntervalVar(x, 1, y, 'i')",
    "setHint": "m.setHint([(y, 1), (x, 1)])",
    "valueExpression": "m.optimize(ObjType.MAXIMIZE); m.valueExpression(2 * x + 1)",
    "setObjectiveN": "m._Model__model.setObjectiveN(y, 0); m._Model__model.setObjectiveN(x, 1)",
    "setObjective": "m._Model__model.setObjective(x)",
}


def _foreign(how):
    m = Model("CPLEX")
    m.setNumThreads(2)
    x, old_b = m.addVar(0, 10, name="x"), m.addVar(0, 1, Vtype.BINARY, "old_b")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    if how == "clear":
        m.clear()
    elif how == "read":
        m.write(str(how_path))
        m.read(str(how_path))
    else:
        other = Model("CPLEX")
        x, old_b = other.addVar(0, 10, name="x"), other.addVar(0, 1, Vtype.BINARY, "old_b")
        m.clear()
    y, b = m.addVar(0, 10, name="y"), m.addVar(0, 1, Vtype.BINARY, "b")
    return m, {"m": m, "x": x, "old_b": old_b, "y": y, "b": b, "CmpType": CmpType, "SOSType": SOSType,
               "ObjType": ObjType}


how_path = None


@pytest.mark.parametrize("how, error, text", [
    ("clear", RuntimeError, "was dropped by clear(), read() or close() of its model and cannot be used"),
    ("read", RuntimeError, "was dropped by clear(), read() or close() of its model and cannot be used"),
    ("another model", ValueError, "belongs to another model"),
])
@pytest.mark.parametrize("operation", FOREIGN_STEPS)
def test_a_variable_of_a_replaced_or_another_model_is_refused_by_name(tmp_path, how, error, text, operation):
    # docplex took it as the new model's variable with the same index (or as this model's)
    global how_path
    how_path = tmp_path / "m.lp"
    m, scope = _foreign(how)
    name = "old_b" if "old_b" in FOREIGN_STEPS[operation] else "x"
    sizes = m.numConstraints(), m.numVars()
    with pytest.raises(error) as e:
        exec(FOREIGN_STEPS[operation], scope)
    assert str(e.value) == f"{operation}: variable '{name}' {text}"
    assert (m.numConstraints(), m.numVars()) == sizes
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL


def test_clear_keeps_the_settings_and_ends_the_former_model(m):
    m.setNumThreads(3)
    m.setTimeLimit(50)
    former = docplex_model(m)
    m.clear()
    assert former.get_engine() is None and docplex_model(m) is not former
    assert docplex_model(m).context.cplex_parameters.threads.get() == 3
    assert docplex_model(m).context.cplex_parameters.timelimit.get() == 50


def test_a_dropped_model_ends_its_docplex_model():
    # CPLEX kept memory for every model collected without end()
    import gc

    m = Model("CPLEX")
    m.setObjective(m.addVar(0, 1, name="x"))
    m.optimize()
    m.clear()
    dm = docplex_model(m)
    del m
    gc.collect()
    assert dm.get_engine() is None


def _solved_lp():
    m = Model("CPLEX")
    x, y = m.addVar(0, 10, name="x"), m.addVars(2, ub=4, name="y")
    c = m.addConstr(x + y.sum() <= 7, "c")
    m.setObjective(x + 2 * y[0] + 3 * y[1])
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    return m, x, y, c, docplex_model(m), weakref.ref(back(m))


def test_a_dropped_model_ends_its_engine_without_the_garbage_collector():
    # each variable held its back end, which held the variables through its docplex model: CPLEX's
    # engine waited for the collector (bench/bench_model_memory.py: 3.3 KB per model against 1.1)
    gc.collect()
    gc.disable()
    try:
        m, x, y, c, dm, solver = _solved_lp()
        assert x._solver is solver() is not None and dm.get_engine() is not None
        del m, x, y, c
        assert solver() is None and dm.get_engine() is None
        # the back end is freed while docplex's own model waits for the collector, ended or not
        raw = DocplexModel()
        raw.continuous_var(0, 1, name="x")
        raw_engine, raw = weakref.ref(raw.get_engine()), weakref.ref(raw)
        assert raw() is not None and raw_engine() is not None
    finally:
        gc.enable()


def test_variables_of_a_dropped_model_keep_their_values_and_are_refused_elsewhere():
    m, x, y, c, dm, solver = _solved_lp()
    assert c.Pi == 2
    del m
    assert solver() is None and dm.get_engine() is None
    # what the last solve gave stays readable: docplex reads it from its own model
    assert (x.X, y[0].X, y[1].X) == (0, 3, 4) == (x.solution_value, y[0].solution_value, y[1].solution_value)
    assert (x.VarName, x.LB, x.UB, y[1].VarName) == ("x", 0, 10, "y_1")
    assert x._solver is None
    with pytest.raises(RuntimeError, match=r"^Pi: constraint 'c' belongs to a model that was dropped, and its dual "
                                           r"values with it$"):
        c.Pi
    other = Model("CPLEX")
    z = other.addVar(0, 1, name="z")
    with pytest.raises(ValueError, match=r"^addConstr: variable 'x' belongs to another model$"):
        other.addConstr(x <= 1, "r")
    with pytest.raises(ValueError, match=r"^setHint: variable 'y_0' belongs to another model$"):
        other.setHint([(y[0], 1)])
    other.setObjective(z)
    assert other.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and other.ObjVal == 1


@pytest.mark.parametrize("closed, error, text", [
    (False, ValueError, "belongs to another model"),
    (True, RuntimeError, "was dropped by clear(), read() or close() of its model and cannot be used"),
])
def test_a_variable_of_a_dropped_model_is_refused_as_one_of_a_live_model_was(closed, error, text):
    m, x, y, c, dm, solver = _solved_lp()
    if closed:
        m.close()
    del m
    assert solver() is None and dm.get_engine() is None
    with pytest.raises(error) as e:
        Model("CPLEX").addConstr(x <= 1, "r")
    assert str(e.value) == f"addConstr: variable 'x' {text}"


@pytest.mark.parametrize("how", ["clear", "close", "read"])
def test_the_values_of_a_dropped_variable_or_row_are_refused_by_name(tmp_path, how):
    # X raised docplex's "Model<> did not solve successfully", Pi its "not solved with a solution"
    m, x, y, c, dm, solver = _solved_lp()
    assert (x.X, y[1].X, c.Pi) == (0, 4, 2)
    if how == "read":
        m.write(str(tmp_path / "m.lp"))
        m.read(str(tmp_path / "m.lp"))
    else:
        getattr(m, how)()
    dropped = "was dropped by clear(), read() or close() of its model and cannot be used"
    for read, text in [(lambda: x.X, f"X: variable 'x' {dropped}"), (lambda: y[1].X, f"X: variable 'y_1' {dropped}"),
                       (lambda: c.Pi, f"Pi: constraint 'c' {dropped}")]:
        with pytest.raises(RuntimeError) as e:
            read()
        assert str(e.value) == text
    if how != "close":
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL


@pytest.mark.parametrize("dropped", [False, True], ids=["live", "dropped"])
def test_a_deep_copy_of_a_solved_variable_copies_it_with_its_model(dropped):
    # AttributeError '_index': docplex hashes a variable by its index, which copy set after copying the
    # model, whose solution holds the variable in a dict
    m, x, y, c, dm, solver = _solved_lp()
    if dropped:
        del m
    copies = copy.deepcopy([x, y[1]])
    assert [(v.name, v.X, v.model is copies[0].model) for v in copies] == [("x", 0, True), ("y_1", 4, True)]
    assert copies[0].model is not dm and x.model is dm and (x.X, y[1].X) == (0, 4)
    if not dropped:
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and (m.ObjVal, m.numVars()) == (18, 3)


def test_values_after_a_change_answer_the_last_solution(m):
    x = m.addVar(0, 10, name="x")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    m.addConstr(x <= 3)
    assert (m.ObjVal, x.X) == (10, 10)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and (m.ObjVal, x.X) == (3, 3)


# ---- rows read once, their sides judged with the constants gathered ----------------

T0 = 1.7e12
# CPLEX's infeasible models end ERROR; its unbounded ones too
CPLEX_INFEASIBLE = OptimizationStatus.ERROR


def _solved(backend, build, sense=ObjType.MAXIMIZE):
    """(status, objective or None) of a tiny model built by build(model) -> objective."""
    mdl = Model(backend)
    mdl.setObjective(build(mdl))
    status = mdl.optimize(sense)
    return status, (mdl.ObjVal if status == OptimizationStatus.OPTIMAL else None)


def _xy(mdl):
    return mdl.addVar(0, 10, name="x"), mdl.addVar(0, 10, name="y")


def _binary(mdl):
    return mdl.addVar(vtype=Vtype.BINARY, name="b")


def _range(lo, hi, constant=0.0):
    def build(mdl):
        x, y = _xy(mdl)
        mdl.addRange(x + y + constant, lo, hi, "r")
        return x + y
    return build


def _indicator_moved_open(mdl):
    x, b = mdl.addVar(0, 3, name="x"), _binary(mdl)
    mdl.addGenConstrIndicator(b, 1, x - math.inf, CmpType.LESS_EQUAL, -INF)
    return 10 * b + x


def _indicator_at_infinity(mdl):
    x, b = mdl.addVar(-3, 3, name="x"), _binary(mdl)
    mdl.addIndicator(b, 1, x + math.inf <= INF, "r")
    return 10 * b + x


@pytest.mark.parametrize("build, expected", [
    # the constants gathered on the sides: 2 <= x + y <= 5
    (_range(T0 + 2, T0 + 5, T0), (OptimizationStatus.OPTIMAL, 5.0)),
    # a side that never holds: the row of its own is infeasible
    (_range(0, 5, -math.inf), (OptimizationStatus.INFEASIBLE, None)),
    # x - inf <= -INFINITY: x <= inf always holds
    (_indicator_moved_open, (OptimizationStatus.OPTIMAL, 13.0)),
    (_indicator_at_infinity, (OptimizationStatus.OPTIMAL, 13.0)),
], ids=["range-T0", "range-never", "indicator-moved-open", "indicator-at-INFINITY"])
def test_rows_judged_with_their_constants_agree_with_scip(build, expected):
    assert _solved("SCIP", build) == expected
    status, value = expected
    if status == OptimizationStatus.INFEASIBLE:
        status = CPLEX_INFEASIBLE
    assert _solved("CPLEX", build) == (status, value)


def test_a_float32_constant_is_read_as_its_double():
    # 1.7e12 - float32(1.7e12 + 5) is -47104, not 0: x + y == 47104 is infeasible
    def build(mdl):
        x, y = _xy(mdl)
        mdl.addConstr(-x + 1.7e12 == y + np.float32(1.7e12 + 5), "r")
        return x + y
    if installed_gurobi():
        assert _solved("GUROBI", build) == (OptimizationStatus.INFEASIBLE, None)
    assert _solved("CPLEX", build) == (CPLEX_INFEASIBLE, None)


def installed_gurobi():
    try:
        import gurobipy  # noqa: F401
    except ImportError:
        return False
    return True


def test_an_open_indicator_row_with_a_constant_is_no_success():
    # z unbounded: the open row binds nothing, with its constant or without
    def build(constant):
        def b(mdl):
            x, z, flag = mdl.addVar(0, 10, name="x"), mdl.addVar(0, None, name="z"), _binary(mdl)
            mdl.addGenConstrIndicator(flag, 1, z - x + constant, CmpType.LESS_EQUAL, 1e12 + constant)
            return z + flag
        return b
    without = _solved("CPLEX", build(0))
    assert without[0] != OptimizationStatus.OPTIMAL
    assert _solved("CPLEX", build(1e6)) == without
    assert _solved("SCIP", build(1e6))[0] == OptimizationStatus.UNBOUNDED


@pytest.mark.parametrize("lo, hi", [
    (Decimal(0), Decimal(5)), (Fraction(0), Fraction(5)), (np.float32(0), np.float64(5)), (0, Fraction(11, 2)),
])
def test_range_takes_sides_of_any_number_type(lo, hi):
    assert _solved("CPLEX", _range(lo, hi)) == (OptimizationStatus.OPTIMAL, float(hi))


INF_LESS_INF = [
    ("row", lambda mdl, x, y, b: mdl.addConstr((x + y + math.inf) - math.inf <= 5, "r")),
    ("indicator", lambda mdl, x, y, b: mdl.addIndicator(b, True, (x + y + math.inf) - math.inf <= 5, "r")),
    ("or", lambda mdl, x, y, b: mdl.addConstrOr([(x + y + math.inf) - math.inf <= 5, x + y <= 3])),
    ("range", lambda mdl, x, y, b: mdl.addRange(x + y + math.inf, 0, math.inf, "r")),
]


@pytest.mark.parametrize("backend", ["CPLEX", "SCIP"])
@pytest.mark.parametrize("form, add", INF_LESS_INF, ids=[f for f, _ in INF_LESS_INF])
def test_inf_less_inf_is_refused_and_the_model_unchanged(backend, form, add):
    # docplex holds x + y + inf as x + y + 1e20, and 1e20 - inf as -inf
    mdl = Model(backend)
    x, y = _xy(mdl)
    b = _binary(mdl)
    counts = (mdl.numVars(), mdl.numConstraints())
    with pytest.raises(ValueError):
        add(mdl, x, y, b)
    if backend != "CPLEX":
        return  # OR-tools refuses it too
    assert (mdl.numVars(), mdl.numConstraints()) == counts
    mdl.setObjective(x + y)
    assert mdl.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and mdl.ObjVal == 20.0


from or_refusals import OR_REFUSALS, or_refusal_leaves_model  # noqa: E402


@pytest.mark.parametrize("case", OR_REFUSALS)
def test_a_refused_or_row_leaves_the_model_as_it_was(case):
    # a NaN ok_num or M was handed to docplex after the switches and rows were added
    or_refusal_leaves_model("CPLEX", case)


# ---- numbers beyond 64 bits and beyond docplex's range ----------------------------

BIG = 2**63
WIDE_FORMS = {
    "row": lambda mdl, x, b, lhs, rhs: mdl.addConstr(lhs <= rhs),
    "addConstrs": lambda mdl, x, b, lhs, rhs: mdl.addConstrs(r for r in [lhs <= rhs]),
    "indicator": lambda mdl, x, b, lhs, rhs: mdl.addIndicator(b, True, lhs <= rhs),
    "gci": lambda mdl, x, b, lhs, rhs: mdl.addGenConstrIndicator(b, True, lhs, CmpType.LESS_EQUAL, rhs),
    "range": lambda mdl, x, b, lhs, rhs: mdl.addRange(lhs, rhs - 20, rhs),
    "or": lambda mdl, x, b, lhs, rhs: mdl.addConstrOr([lhs <= rhs, x <= -1], 1, CmpType.GREATER_EQUAL),
}


def _wide(form, lhs, rhs):
    def build(mdl):
        x, b = mdl.addVar(0, 10, Vtype.INTEGER, "x"), _binary(mdl)
        WIDE_FORMS[form](mdl, x, b, lhs(x), rhs)
        return x + 10 * b
    return build


@pytest.mark.parametrize("kind, kept", [
    (float, True), (int, True), (np.float64, True), (np.int64, True),
    (np.uint64, False), (np.int32, False), (np.int8, False),
])
def test_a_row_of_doubles_reaches_docplex_as_written(kind, kept):
    # coefficients a double holds go as docplex holds them; other kinds are read at the door and rebuilt
    def build(mdl):
        x, y = _xy(mdl)
        row = kind(3) * x + kind(2) * y <= 12
        left = row.left_expr if mdl.solver_id == "CPLEX" else None
        mdl.addConstr(row)
        assert left is None or (row.left_expr is left) == kept
        return x + y
    assert _solved("CPLEX", build) == _solved("SCIP", build) == (OptimizationStatus.OPTIMAL, 6.0)


@pytest.mark.parametrize("form", WIDE_FORMS)
@pytest.mark.parametrize("lhs, rhs", [
    (lambda x: x + BIG, BIG + 2), (lambda x: x + 2**64, 2**64 + 2), (lambda x: x - BIG, 2 - BIG),
    (lambda x: x * np.array(1, dtype=np.uint64) + BIG, BIG + 2), (lambda x: x * 1.0 + 1.7e18, 1700000000000000002),
], ids=["2**63", "2**64", "-2**63", "uint64 coefficient", "float beside an int"])
def test_ints_beyond_64_bits_are_read_exactly_in_every_form(form, lhs, rhs):
    # x + 2**63 <= 2**63 + 2 is x <= 2 (not a SystemError, nor the float 1.7e18 less the int read as 0)
    expected = (OptimizationStatus.OPTIMAL, 12.0)
    assert _solved("CPLEX", _wide(form, lhs, rhs)) == expected
    assert _solved("SCIP_ORI", _wide(form, lambda x: x, 2)) == expected


@pytest.mark.parametrize("form", WIDE_FORMS)
@pytest.mark.parametrize("lhs", [lambda x: x * 10**400, lambda x: 10**30 * x + 1, lambda x: x * 1e20 - x],
                         ids=["10**400", "10**30", "1e20"])
def test_a_coefficient_docplex_cuts_to_its_infinity_is_refused(form, lhs):
    # docplex holds any coefficient beyond 1e20 as 1e20: no such row is taken
    mdl = Model("CPLEX")
    x, b = mdl.addVar(0, 10, Vtype.INTEGER, "x"), _binary(mdl)
    operation = {"row": "addConstr", "indicator": "addIndicator", "gci": "addGenConstrIndicator", "range": "addRange",
                 "or": "addConstrOr"}.get(form, form)
    with pytest.raises(ValueError, match=f"^{operation}: a coefficient"):
        WIDE_FORMS[form](mdl, x, b, lhs(x), 5)
    assert (mdl.numVars(), mdl.numConstraints()) == (2, 0)


@pytest.mark.parametrize("form", list(WIDE_FORMS) + ["=="])
@pytest.mark.parametrize("lhs, rhs", [(lambda x: x + 10**20, 10**20 + 2), (lambda x: x + 10**30, 10**30 + 2),
                                      (lambda x: x - 10**30, 2 - 10**30), (lambda x: x + 1e30, 1e30 + 2),
                                      (lambda x: x + 0 * x + 10**20, 10**20 + 2), (lambda x: x + 1e20, 1e20 + 2)],
                         ids=["10**20", "10**30", "-10**30", "1e30", "10**20 cut on the left", "1e20"])
def test_constants_of_1e20_or_more_on_both_sides_are_read_or_refused(form, lhs, rhs):
    # docplex holds 10**20 + 2 on the right as 1e20, its infinity: x + 10**20 <= 10**20 + 2 was dropped
    # (15), x - 10**30 <= 2 - 10**30 ended ERROR, x + 1e30 <= 1e30 + 2 and x + 1e20 <= 1e20 + 2 (both held at
    # 1e20) were refused as NaN. Right: x <= 2
    # exactly (12) or x <= 0 as doubles (10), or quor's ValueError naming the call, the model as it was
    mdl = Model("CPLEX")
    x, b = mdl.addVar(0, 10, Vtype.INTEGER, "x"), _binary(mdl)
    operation = {"row": "addConstr", "==": "addConstr", "indicator": "addIndicator", "gci": "addGenConstrIndicator",
                 "range": "addRange", "or": "addConstrOr"}.get(form, form)
    try:
        if form == "==":
            mdl.addConstr(lhs(x) == rhs)
        else:
            WIDE_FORMS[form](mdl, x, b, lhs(x), rhs)
    except ValueError as e:
        assert str(e).startswith(operation + ": ") and "docplex" in str(e), e
        assert (mdl.numVars(), mdl.numConstraints()) == (2, 0)
        return
    mdl.setObjective(x + 10 * b)
    assert mdl.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert any(abs(mdl.ObjVal - v) <= 1e-6 for v in (10, 12)), mdl.ObjVal


@pytest.mark.parametrize("far", [1e12 + 1, 10**12 + 1, np.float64(1e12 + 1), Fraction(10**12 + 1), 1e12 + 1e6, math.inf],
                         ids=["float", "int", "np.float64", "Fraction", "1e12 + 1e6", "inf"])
@pytest.mark.parametrize("mirror", [False, True], ids=["above", "below"])
def test_a_range_whose_sides_cross_answers_as_scip(far, mirror):
    # the far side never holds by itself, and the range never holds: infeasible, or refused
    def build(mdl):
        x = mdl.addVar(-(1e12 - 1), 0, name="x") if mirror else mdl.addVar(0, 1e12 - 1, name="x")
        y = mdl.addVar(-10, 10, name="y")
        mdl.addRange(x + y, 5, -far) if mirror else mdl.addRange(x + y, far, 15)
        return x + y

    def answer(backend):
        try:
            status, _ = _solved(backend, build, ObjType.MINIMIZE if mirror else ObjType.MAXIMIZE)
        except ValueError as e:
            return str(e)
        return "infeasible" if status in (OptimizationStatus.INFEASIBLE, CPLEX_INFEASIBLE) else status.name
    expected = "infeasible" if isinstance(far, Fraction) else "min_value is bigger than max_value"
    assert answer("SCIP") == answer("SCIP_ORI") == answer("CPLEX") == expected


@pytest.mark.parametrize("add, expected", [
    # no number and no expression on the right: refused before the interface's rows
    (lambda m, x, b: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, np.array([3])), TypeError),
    (lambda m, x, b: m.addGenConstrIndicator(b, True, x + np.array(INF + 1, dtype=np.uint64), CmpType.LESS_EQUAL,
                                             np.array([INF - 6])), TypeError),
    # numpy's float against an int past a double, compared as the numbers they are
    (lambda m, x, b: m.addRange(-x, np.float64(-3.5), 10**400), 13.0),
], ids=["gci 1-element side", "gci 1-element side beside a constant", "range np.float64 and 10**400"])
def test_odd_sides_are_read_or_refused(add, expected):
    mdl = Model("CPLEX")
    x, b = mdl.addVar(0, 10, Vtype.INTEGER, "x"), _binary(mdl)
    mdl.setObjective(x + 10 * b)
    if isinstance(expected, type):
        with pytest.raises(expected):
            add(mdl, x, b)
        assert mdl.numConstraints() == 0
        expected = 20.0
    else:
        add(mdl, x, b)
    assert mdl.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and mdl.ObjVal == expected


# ---- threads -----------------------------------------------------------------------------------

def test_threads_solving_their_own_models_never_install_cplex_sigint_handler_at_once():
    # cplex swaps in its SIGINT handler for each solve without a lock: two threads doing so at once
    # aborted the interpreter ("sigint_register: old_cpxsigaction.sa_handler != py_sigint_handler").
    # Its register and unregister are counted here (in a subprocess, as an abort would end the run).
    out = run(
        """
        import random, threading
        import quor
        from cplex._internal import _pycplex as CR
        lock, inside, most = threading.Lock(), [0], [0]
        register, unregister = CR.sigint_register, CR.sigint_unregister
        def counted_register():
            with lock:
                inside[0] += 1
                most[0] = max(most[0], inside[0])
            register()
        def counted_unregister():
            unregister()
            with lock:
                inside[0] -= 1
        CR.sigint_register, CR.sigint_unregister = counted_register, counted_unregister
        wrong = []
        def work(k):
            rnd = random.Random(k)
            for i in range(12):
                m = quor.Model("CPLEX")
                xs = [m.addVar(0, 5, quor.INTEGER, f"x{j}") for j in range(30)]
                w, p = [rnd.randint(3, 30) for _ in xs], [rnd.randint(3, 30) for _ in xs]
                m.addConstr(m.Sum([a * x for a, x in zip(w, xs)]) <= 300)
                m.setObjective(m.Sum([a * x for a, x in zip(p, xs)]))
                if m.optimize(quor.MAXIMIZE) is not quor.OPTIMAL or abs(m.ObjVal - sum(a * x.X for a, x in zip(p, xs))) > 1e-6:
                    wrong.append((k, i))
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(most[0], inside[0], wrong)
        """
    )
    assert out.split("\n")[-2] == "1 0 []"


@pytest.mark.parametrize("other, ended", [
    ("market split", "ERROR 114"),  # no solution yet: CPXMIP_ABORT_INFEAS
    ("knapsack", "FEASIBLE 113"),  # a solution (its start): CPXMIP_ABORT_FEAS, as a time limit ends it
], ids=["no solution yet", "a solution"])
def test_ctrl_c_stops_a_cplex_optimize_that_waits_for_another_threads_solve(other, ended):
    # CPLEX solves one at a time; the main thread waits for another thread's long solve, and a
    # Ctrl-C then ends the wait with KeyboardInterrupt; cplex's handler, in place for the other
    # solve, stops that one too, which ends as on a limit (that thread sees no KeyboardInterrupt)
    out = run(
        """
        import os, random, signal, sys, threading, time
        import quor
        def market_split(seed, n=36):
            rnd, m = random.Random(seed), quor.Model("CPLEX")
            xs = [m.addVar(0, 1, quor.BINARY, f"x{j}") for j in range(n)]
            for _ in range(4):
                a = [rnd.randint(0, 99) for _ in xs]
                m.addConstr(m.Sum([c * x for c, x in zip(a, xs)]) == sum(a) // 2)
            m.setObjective(xs[0])
            return m
        def knapsack(seed, n=250):  # started from nothing packed, far from proved in a second
            rnd, m = random.Random(seed), quor.Model("CPLEX")
            xs = [m.addVar(0, 1, quor.BINARY, f"x{j}") for j in range(n)]
            for _ in range(25):
                a = [rnd.randint(10, 99) for _ in xs]
                m.addConstr(m.Sum([c * x for c, x in zip(a, xs)]) <= sum(a) // 2)
            m.setObjective(m.Sum([rnd.randint(10, 99) * x for x in xs]))
            m.setHint([(x, 0) for x in xs])
            return m
        other, mine = {"market split": market_split, "knapsack": knapsack}[sys.argv[1]](1), market_split(2)
        other.setTimeLimit(100)
        ended = []
        def solve_other():
            status = other.optimize(quor.MAXIMIZE)
            ended.append(f"{status.name} {other._Model__model._CplexMpSolver__model.solve_details.status_code}")
        thread = threading.Thread(target=solve_other, daemon=True)
        thread.start()
        while True:  # until the other solve has started
            try:
                other.numVars()
            except RuntimeError:
                break
            time.sleep(0.001)
        threading.Timer(1, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            mine.optimize(quor.MAXIMIZE)
            print("solved")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        thread.join()
        print(*ended)
        """, other, timeout=300
    )
    assert out.split("\n") == ["KeyboardInterrupt", ended, ""]


NESTED = """
    import contextlib, gc, io, os, signal, sys, threading, time
    import quor
    from cplex._internal import _pycplex as CR
    from docplex.mp.progress import ProgressListener

    outer_call, inner_call, way, where = sys.argv[1:]

    def solve():
        m = quor.Model("CPLEX")
        x = m.addVar(0, 20, quor.INTEGER, "x")
        m.setObjective(x)
        return f"{m.optimize(quor.MAXIMIZE).name} {m.ObjVal:g}"

    def conflict(m):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            quor.consConflictAnalysis(m)
        return " ".join(sorted(line.split("name=")[1].split(",")[0]
                               for line in out.getvalue().splitlines() if line.startswith("✅ 冲突成员")))

    def analyse():
        m = quor.Model("CPLEX")
        x = m.addVar(0, 10, name="x")
        m.addConstr(x >= 5, "c1")
        m.addConstr(x <= 3, "c2")
        return conflict(m)

    answers = []
    class Solves:  # freed on the thread of the outer call, while it runs
        def __del__(self):
            answers.append({"optimize": solve, "consConflictAnalysis": analyse}[inner_call]())

    outer = quor.Model("CPLEX")
    xs = [outer.addVar(0, 1, quor.BINARY, f"x{j}") for j in range(12)]
    outer.addConstr(outer.Sum([(3 + j) * x for j, x in enumerate(xs)]) <= 40, "cap")
    outer.setObjective(outer.Sum([(j % 5 + 2) * x for j, x in enumerate(xs)]))
    held = [Solves()]
    if way == "gc pass":  # a garbage cycle, collected once cplex's handler is in place for the outer call
        held[0].cycle, held = held, None
        register, armed = CR.sigint_register, [True]
        def register_then_collect():
            register()
            if armed:
                armed.clear()
                gc.collect()
        CR.sigint_register = register_then_collect
    else:  # a docplex progress listener drops the last reference
        class Drop(ProgressListener):
            def notify_progress(self, data):
                held.clear()
        outer._Model__model._CplexMpSolver__model.add_progress_listener(Drop())

    def outer_run():
        if outer_call == "optimize":
            answers.insert(0, f"{outer.optimize(quor.MAXIMIZE).name} {outer.ObjVal:g}")
        else:
            outer.addConstr(xs[0] + xs[1] >= 3, "two")
            answers.insert(0, conflict(outer))
    if where == "main thread":
        outer_run()
    else:
        t = threading.Thread(target=outer_run)
        t.start()
        t.join()
    print(answers)
    try:  # Python's SIGINT handler is back in place
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(2)
        print("Ctrl-C lost")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
"""


@pytest.mark.parametrize("where", ["main thread", "another thread"])
@pytest.mark.parametrize("outer_call, inner_call, way, answers", [
    ("optimize", "optimize", "gc pass", ["OPTIMAL 26", "OPTIMAL 20"]),
    ("optimize", "optimize", "listener", ["OPTIMAL 26", "OPTIMAL 20"]),
    ("optimize", "consConflictAnalysis", "gc pass", ["OPTIMAL 26", "c1 c2"]),
    ("optimize", "consConflictAnalysis", "listener", ["OPTIMAL 26", "c1 c2"]),
    ("consConflictAnalysis", "optimize", "gc pass", ["two", "OPTIMAL 20"]),
    ("consConflictAnalysis", "consConflictAnalysis", "gc pass", ["two", "c1 c2"]),
])
def test_a_cplex_call_inside_another_on_its_thread_answers_and_leaves_ctrl_c_to_python(
        outer_call, inner_call, way, answers, where):
    # a __del__ run inside a solve or conflict analysis (a garbage-collection pass, a docplex callback)
    # calls CPLEX again on the same thread: the lock lets it through (it waited for ever), and cplex,
    # which saves one handler, leaves its own in place after both: quor puts Python's back
    out = run(NESTED, outer_call, inner_call, way, where, timeout=120)
    assert out.split("\n")[-3:] == [str(answers), "KeyboardInterrupt", ""]


# ---- an objective that is a number --------------------------------------------------

OBJECTIVE_IDS = ["SCIP", "CBC", "HIGHS", "SCIP_ORI", "GUROBI", "CPLEX"]


@pytest.mark.parametrize("number", [5, 5.0, Fraction(5), Fraction(11, 2), Decimal(5), Decimal("5.5"), np.int64(5),
                                    np.float32(5.5), np.array(5)], ids=repr)
@pytest.mark.parametrize("how", ["setObjective", "setObjectiveN"])
def test_an_objective_that_is_a_number_of_any_type_is_that_number_and_the_model_stays_usable(how, number):
    # SCIP_ORI's weighted objectives refuse a Decimal (pyscipopt's TypeError, the model as it was)
    solver_ids = [s for s in OBJECTIVE_IDS
                  if not (s == "SCIP_ORI" and how == "setObjectiveN" and isinstance(number, Decimal))]
    answers = {}
    for solver_id in solver_ids:
        m = Model(solver_id)
        x = m.addVar(0, 10, name="x")
        if how == "setObjective":
            m.setObjective(number)
        else:
            m.setObjectiveN(number, 0)
        solved = [(m.optimize(sense), m.ObjVal) for sense in (ObjType.MAXIMIZE, ObjType.MINIMIZE)]
        m.addConstr(x >= 4, "c")
        solved.append((m.optimize(ObjType.MAXIMIZE), m.ObjVal, x.X >= 4 - 1e-6))
        answers[solver_id] = solved
    value = float(number)
    assert answers == {s: [(OptimizationStatus.OPTIMAL, value)] * 2 + [(OptimizationStatus.OPTIMAL, value, True)]
                       for s in solver_ids}
