"""CommonModelSolver over OR-tools' linear solver: variables, rows, objectives,
settings, statuses, files and the constraint records."""
import math
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from ortools.linear_solver import pywraplp

import quor
from quor.constants import ObjType, OptimizationStatus, Vtype
from quor.commonsolver import (
    CommonModelSolver,
    LinearConstraint,
    _change_to_linear_constraint,
    _Constraint,
)

INF = 10**12


@pytest.fixture
def cbc():
    return CommonModelSolver("CBC")


# ---- end to end ----------------------------------------------------------------------

@pytest.mark.parametrize("solver_id, objective", [("SCIP", 28), ("CBC", 28), ("GLOP", 28)])
def test_small_model_end_to_end(solver_id, objective):
    m = quor.Model(solver_id)
    x = m.addVar(0, 10, quor.INTEGER, "x")
    y = m.addVars(2, ub=4, name="y")
    cap = m.addConstr(x + y[0] + y[1] <= 12, "cap")
    m.setObjective(2 * x + y[0] + 3 * y[1])
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
    assert m.ObjVal == pytest.approx(objective)
    assert y[0].VarName == "y_0" and x.VarName == "x" and cap.name() == "cap"
    assert (m.numVars(), m.numVars(quor.INTEGER), m.numVars(quor.CONTINUOUS), m.numConstraints()) == (3, 1, 2, 1)
    assert m.valueExpression(x + y[1]) == pytest.approx(x.X + y[1].X) == pytest.approx(12)
    assert x.v_type is quor.INTEGER and x._solver is m._Model__model


def test_dual_value_of_an_lp_row_is_the_wrappers():
    m = quor.Model("GLOP")
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    c1 = m.addConstr(x + 2 * y <= 14, "c1")
    c2 = m.addConstr(3 * x - y >= 0, "c2")
    m.setObjective(3 * x + 4 * y)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
    assert c1.Pi == c1.DualValue() and c1.Pi != 0
    assert [c.Pi for c in m.getConstrs()] == [c1.DualValue(), c2.DualValue()]
    with pytest.raises(AttributeError):
        c1.Pi = 1


def test_unknown_solver_identifier_is_refused_at_construction():
    with pytest.raises(ValueError, match="'GLPK'"):
        CommonModelSolver("GLPK")
    with pytest.raises(ValueError, match="'cplex'"):
        quor.Model("cplex")
    assert quor.Model("scip")._Model__model.solver_id == "scip"


# ---- variables, counts and types ------------------------------------------------------

@pytest.mark.parametrize(
    "lb, ub, vtype, counted, reported, integer",
    [
        (0, 1, Vtype.BINARY, Vtype.BINARY, Vtype.BINARY, True),
        (0, 1, Vtype.INTEGER, Vtype.INTEGER, Vtype.BINARY, True),
        (0, 5, Vtype.INTEGER, Vtype.INTEGER, Vtype.INTEGER, True),
        (0, 1, Vtype.CONTINUOUS, Vtype.CONTINUOUS, Vtype.CONTINUOUS, False),
    ],
)
def test_add_var_counts_and_type(cbc, lb, ub, vtype, counted, reported, integer):
    v = cbc.addVar(lb, ub, vtype, "v")
    assert isinstance(v, pywraplp.Variable) and v.v_type is vtype and v._solver is cbc
    assert v.integer() is integer and (v.LB, v.UB) == (lb, ub)
    assert cbc.getVarType(v) is reported
    assert {t: cbc.numVars(t) for t in Vtype} == {t: int(t is counted) for t in Vtype}
    assert cbc.numVars() == 1


def test_binary_on_the_back_end_keeps_its_bounds(cbc):
    v = cbc.addVar(vtype=Vtype.BINARY)
    assert (v.LB, v.UB) == (0.0, INF) and v.integer()
    assert cbc.numVars(Vtype.BINARY) == 1 and cbc.getVarType(v) is Vtype.INTEGER


def test_new_back_end_counts_nothing_and_letters_are_not_types(cbc):
    assert [cbc.numVars(t) for t in (None, *Vtype)] == [0, 0, 0, 0] and cbc.numConstraints() == 0
    cbc.addVar(0, 1, Vtype.CONTINUOUS)
    assert cbc.numVars("C") == 1 and cbc.numVars(Vtype.CONTINUOUS) == 1


def test_unknown_vtype_makes_no_variable(cbc):
    with pytest.raises(ValueError, match="^addVar: vtype must be Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER, got 'C'$"):
        cbc.addVar(0, 1, "C")
    assert cbc.numVars() == 0 and [cbc.numVars(t) for t in Vtype] == [0, 0, 0]


# ---- rows --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "make, name, names",
    [
        (lambda x: [x <= 1, x >= 0], "row", ["row_0", "row_1"]),
        (lambda x: (r for r in [x <= 1, x >= 0]), "g", ["g_0", "g_1"]),
        (lambda x: (x <= 1, x >= 0), "", ["auto_c_000000000", "auto_c_000000001"]),
        (lambda x: [x <= 1], None, ["auto_c_000000000"]),
        (lambda x: [], "row", []),
    ],
)
def test_add_constrs_names_rows(cbc, make, name, names):
    x = cbc.addVar(0, 5, Vtype.CONTINUOUS, "x")
    assert cbc.addConstrs(make(x), name) is None
    assert [c.name() for c in cbc.getConstrs()] == names


@pytest.mark.parametrize("rows", [lambda x: {x <= 1}, lambda x: {0: x <= 1}, lambda x: x <= 1])
def test_add_constrs_refuses_other_containers(cbc, rows):
    x = cbc.addVar(0, 5, Vtype.CONTINUOUS, "x")
    with pytest.raises(RuntimeError, match="^constraint conditions are not a set or list$"):
        cbc.addConstrs(rows(x), "r")
    assert cbc.numConstraints() == 0


def test_interval_var_adds_one_named_row(cbc):
    s, d, e = (cbc.addVar(0, 10, Vtype.CONTINUOUS, n) for n in "sde")
    iv = cbc.newIntervalVar(s, d, e, "iv")
    assert (iv.start, iv.size, iv.end) == (s, d, e) and iv.start is s
    assert [c.name() for c in cbc.getConstrs()] == ["iv"]


def test_clear_keeps_settings_and_kpis_and_close_ends_the_back_end(cbc):
    x = cbc.addVar(0, 1, Vtype.BINARY, "x")
    cbc.addConstr(x <= 1, "c")
    cbc.setObjective(x)
    cbc.Params.TimeLimit = 3
    cbc.addKpi(x, "k")
    cbc.clear()
    assert [cbc.numVars(t) for t in Vtype] == [0, 0, 0] and cbc.numVars() == 0 and cbc.numConstraints() == 0
    assert cbc._objective_n_list == [] and cbc.Params.TimeLimit == 3 and cbc.numOfKpis == 1
    cbc.close()
    with pytest.raises(AttributeError):
        cbc.close()


# ---- objectives, settings and statuses (a recording solver) ---------------------------

class FakeSolver:
    """Stands in for the OR-tools solver and records what optimize hands it."""

    def __init__(self, status=pywraplp.Solver.OPTIMAL):
        self.status, self.calls, self.params = status, [], None

    def __getattr__(self, name):
        def record(*args):
            self.calls.append((name, args))
        return record

    def Objective(self):
        return self  # its calls are recorded with the solver's

    def Solve(self, params=None):
        self.params = params
        params = params or pywraplp.MPSolverParameters()  # Solve() takes OR-tools' defaults
        gap = params.GetDoubleParam(params.RELATIVE_MIP_GAP)
        tol = params.GetDoubleParam(params.PRIMAL_TOLERANCE)
        self.calls.append(("Solve", (gap, tol)))
        return self.status


def fake(solver_id="CBC", status=pywraplp.Solver.OPTIMAL):
    back = CommonModelSolver(solver_id)
    back._CommonModelSolver__solver = FakeSolver(status)
    return back, back._CommonModelSolver__solver


@pytest.mark.parametrize(
    "status, expected",
    [
        (pywraplp.Solver.OPTIMAL, OptimizationStatus.OPTIMAL),
        (pywraplp.Solver.INFEASIBLE, OptimizationStatus.INFEASIBLE),
        (pywraplp.Solver.UNBOUNDED, OptimizationStatus.UNBOUNDED),
        (pywraplp.Solver.FEASIBLE, OptimizationStatus.FEASIBLE),
        (pywraplp.Solver.NOT_SOLVED, OptimizationStatus.NO_SOLUTION_FOUND),
        (pywraplp.Solver.ABNORMAL, OptimizationStatus.ERROR),
        (pywraplp.Solver.MODEL_INVALID, OptimizationStatus.ERROR),
    ],
)
def test_status_mapping(status, expected):
    back, _ = fake(status=status)
    assert back.optimize() is expected


def test_default_settings_call_nothing_and_the_sense_follows_the_member():
    back, s = fake()
    for field in ("TimeLimit", "MIPGap", "Precision"):
        setattr(back.Params, field, 0)
    back.optimize(ObjType.MAXIMIZE)
    back.optimize("MIN")
    back.optimize(ObjType.MINIMIZE)
    default = pywraplp.MPSolverParameters()
    gap0 = default.GetDoubleParam(default.RELATIVE_MIP_GAP)
    tol0 = default.GetDoubleParam(default.PRIMAL_TOLERANCE)
    sense_and_solve = [c for c in s.calls if c[0] in ("SetMaximization", "SetMinimization", "Solve")]
    assert [c[0] for c in sense_and_solve] == ["SetMaximization", "Solve", "SetMaximization", "Solve",
                                               "SetMinimization", "Solve"]
    assert sense_and_solve[1] == ("Solve", (gap0, tol0)) and s.params is None


@pytest.mark.parametrize(
    "solver_id, gap_call, gap_param",
    [("SAT", ("SetSolverSpecificParametersAsString", ("relative_gap_limit:0.05",)), None),
     ("SCIP", None, 0.05), ("sat", None, 0.05)],
)
def test_settings_reach_the_solver(solver_id, gap_call, gap_param):
    back, s = fake(solver_id)
    back.Params.TimeLimit = 1.5
    back.Params.MIPGap = 0.05
    back.Params.Precision = 1e-5
    back.Params.EnableOutput = True
    back.optimize()
    names = [c[0] for c in s.calls]
    assert ("set_time_limit", (1500,)) in s.calls and type(s.calls[0][1][0]) is int
    assert "EnableOutput" in names
    assert (gap_call in s.calls) if gap_call else "SetSolverSpecificParametersAsString" not in names
    gap, tol = s.calls[-1][1]
    assert tol == 1e-5
    if gap_param is not None:
        assert gap == gap_param
    else:
        default = pywraplp.MPSolverParameters()
        assert gap == default.GetDoubleParam(default.RELATIVE_MIP_GAP)


@pytest.mark.parametrize("seconds, ms", [(2, 2000), (1.5, 1500), (0.0004, 0)])
def test_time_limit_is_whole_milliseconds(seconds, ms):
    back, s = fake()
    back.setTimeLimit(seconds)
    assert s.calls == [("set_time_limit", (ms,))] and type(s.calls[0][1][0]) is int


def test_fractional_time_limit_solves_on_ortools():
    m = quor.Model("CBC")
    x = m.addVar(0, 3, quor.INTEGER, "x")
    m.setObjective(x)
    m.Params.TimeLimit = 0.5
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == 3


def test_weighted_objectives_are_summed_under_one_sense(cbc):
    x = cbc.addVar(0, 4, Vtype.CONTINUOUS, "x")
    y = cbc.addVar(0, 5, Vtype.CONTINUOUS, "y")
    cbc.addConstr(x + y <= 6, "c")
    cbc.setObjectiveN(x, 0, priority=5, weight=2)
    cbc.setObjectiveN(y, 1, priority=1, weight=3)
    assert cbc.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert cbc.ObjVal == pytest.approx(2 * 1 + 3 * 5)
    assert cbc.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and cbc.ObjVal == pytest.approx(17)


def test_empty_objective_and_hint(cbc):
    x = cbc.addVar(0, 4, Vtype.INTEGER, "x")
    cbc.setHint([(x, 2)])
    assert cbc.optimize() is OptimizationStatus.OPTIMAL and cbc.ObjVal == 0
    back = CommonModelSolver("CBC")
    x, y = back.addVar(0, 4, Vtype.INTEGER, "x"), back.addVar(0, 1, Vtype.CONTINUOUS, "y")
    back._CommonModelSolver__solver = s = FakeSolver(pywraplp.Solver.OPTIMAL)
    back.setHint([(x, 1), (y, 0.5)])
    assert s.calls == [("SetHint", ([x, y], [1, 0.5]))]
    with pytest.raises(ValueError):
        back.setHint([(x, 1, 2)])
    assert len(s.calls) == 1


def test_infeasible_and_unbounded_models(cbc):
    x = cbc.addVar(0, 1, Vtype.CONTINUOUS, "x")
    cbc.addConstr(x >= 2, "c")
    assert cbc.optimize() is OptimizationStatus.INFEASIBLE
    glop = CommonModelSolver("CLP")
    y = glop.addVar(0, math.inf, Vtype.CONTINUOUS, "y")
    z = glop.addVar(0, math.inf, Vtype.CONTINUOUS, "z")
    glop.addConstr(y - z <= 1, "r")
    glop.setObjective(y + z)
    assert glop.optimize(ObjType.MAXIMIZE) is OptimizationStatus.UNBOUNDED


# ---- model files ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "filename, marker",
    [("model.lp", "Subject to"), ("Model.LP", "Subject to"), ("m.mps", "ROWS"), ("M.MPS", "ROWS")],
)
def test_write_goes_to_the_path_as_given(cbc, tmp_path, filename, marker):
    x = cbc.addVar(0, 4, Vtype.INTEGER, "x")
    cbc.addConstr(x <= 3, "cap")
    path = tmp_path / filename
    path.write_text("old")
    assert cbc.write(str(path)) is None
    assert [p.name for p in tmp_path.iterdir()] == [filename]
    text = path.read_text(encoding="utf-8")
    assert marker in text and "cap" in text and "old" not in text


def test_write_mps_obfuscated_and_lp_ignores_it(cbc, tmp_path):
    x = cbc.addVar(0, 4, Vtype.INTEGER, "secret_x")
    cbc.addConstr(x <= 3, "secret_row")
    cbc.write(str(tmp_path / "a.mps"), obfuscated=True)
    cbc.write(str(tmp_path / "a.lp"), True)
    assert "secret" not in (tmp_path / "a.mps").read_text()
    assert "secret_row" in (tmp_path / "a.lp").read_text()


@pytest.mark.parametrize(
    "filename, existing, error, message",
    [("m.proto", False, TypeError, "^.proto 导出异常，待修复$"), ("m.txt", True, ValueError, r"\.lp and \.mps"),
     ("model", False, ValueError, r"\.lp and \.mps")],
)
def test_write_refuses_other_suffixes_and_touches_nothing(cbc, tmp_path, filename, existing, error, message):
    path = tmp_path / filename
    if existing:
        path.write_text("keep")
    with pytest.raises(error, match=message):
        cbc.write(str(path))
    assert [p.name for p in tmp_path.iterdir()] == ([filename] if existing else [])
    assert not existing or path.read_text() == "keep"


def file_optimum(path):
    """Optimum of a model file solved by pyscipopt under the file's own sense."""
    pyscipopt = pytest.importorskip("pyscipopt")
    raw = pyscipopt.Model()
    raw.hideOutput()
    raw.readProblem(str(path))
    raw.optimize()
    assert raw.getStatus() == "optimal"
    return raw.getObjVal()


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP"])
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_a_file_written_before_optimize_holds_the_objective(solver_id, suffix, tmp_path):
    m = quor.Model(solver_id)
    vtype = Vtype.CONTINUOUS if solver_id == "GLOP" else Vtype.INTEGER
    x, y = m.addVar(0, 10, vtype, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    m.addConstr(x + y >= 3, "c")
    m.setObjective(2 * x + y)
    m.write(str(tmp_path / ("a" + suffix)))
    assert file_optimum(tmp_path / ("a" + suffix)) == pytest.approx(3)
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(3)  # counted once
    m.write(str(tmp_path / ("b" + suffix)))
    assert file_optimum(tmp_path / ("b" + suffix)) == pytest.approx(3)


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP"])
def test_a_file_written_after_a_later_objective_has_the_last_sense(solver_id, tmp_path):
    m = quor.Model(solver_id)
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    m.addConstr(x + y <= 15, "c")
    m.setObjectiveN(x, 0)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(10)
    m.write(str(tmp_path / "a.lp"))
    assert x.X == pytest.approx(10)  # an unchanged objective is not set again, the solution stays
    m.setObjectiveN(y, 1)
    m.write(str(tmp_path / "b.lp"))
    assert file_optimum(tmp_path / "b.lp") == pytest.approx(15)


def test_read_is_refused(cbc, tmp_path):
    with pytest.raises(RuntimeError, match="^not implemented$"):
        cbc.read(str(tmp_path / "m.lp"))


# ---- constraint records --------------------------------------------------------------

@pytest.fixture
def xy(cbc):
    return cbc.addVar(0, 10, Vtype.CONTINUOUS, "x"), cbc.addVar(-1, 1, Vtype.CONTINUOUS, "y")


@pytest.mark.parametrize(
    "make, lb, ub, terms",
    [
        (lambda x, y: x + 3 <= 10, -INF, 7, {"x": 1}),
        (lambda x, y: x + 3 == 5, 2, 2, {"x": 1}),
        (lambda x, y: x - 1 >= 2, 3, INF, {"x": 1}),
        (lambda x, y: pywraplp.LinearConstraint(x + 2 * y, 1, 4), 1, 4, {"x": 1, "y": 2}),
        (lambda x, y: pywraplp.LinearConstraint(x + 3, -INF, 10), -INF, 7, {"x": 1}),
        (lambda x, y: x == 5, 5, 5, {"x": 1}),
        (lambda x, y: 3 <= x + y, 3, INF, {"x": 1, "y": 1}),
    ],
)
def test_calc_lbub_and_expr(cbc, xy, make, lb, ub, terms):
    constr = make(*xy)
    before = dict(vars(constr))
    got_lb, got_ub, expr = cbc.calc_lbub_and_expr(constr)
    assert (got_lb, got_ub) == (lb, ub)
    coeffs = {v.name(): c for v, c in expr.GetCoeffs().items() if c}
    assert coeffs == terms and vars(constr) == before


def test_linear_constraint_record(xy):
    x, _ = xy
    e = x + 3
    rec = LinearConstraint(e, 0, 5)
    assert rec.linear_expr() is e and isinstance(rec, pywraplp.LinearConstraint)
    assert LinearConstraint.__doc__.splitlines()[0] == "线性约束"
    assert pywraplp.Constraint.Pi is _Constraint.Pi and _Constraint.Pi.fset is None and _Constraint.Pi.__doc__ is None
    assert rec.lbAndUb() == (-3, 2)
    c = x + 1 <= 4
    copy = _change_to_linear_constraint(c)
    assert type(copy) is LinearConstraint and copy is not c
    assert copy.linear_expr() is c._LinearConstraint__expr and copy.lbAndUb() == (-INF, 3)
    with pytest.raises(AttributeError):
        _change_to_linear_constraint(True)


def test_override_markers():
    ops = [n for n, v in vars(CommonModelSolver).items() if callable(v) and not n.startswith("_")]
    unmarked = {n for n in ops if not getattr(getattr(CommonModelSolver, n), "__override__", False)}
    assert unmarked == {"calc_ava_m"}
    assert CommonModelSolver.ObjVal.fget.__override__ and not CommonModelSolver.__abstractmethods__


@pytest.mark.parametrize(
    "solver_id, row_names, var_names",
    [("CBC", ["a", "a_1", "a_2", "a_1_1", ""], ["x", "x_1"]), ("SCIP", ["a", "a", "a", "a_1", ""], ["x", "x"])],
)
def test_repeated_names_on_cbc_get_suffixes(solver_id, row_names, var_names):
    # CBC stops the process at solve time on a repeated row or variable name.
    back = CommonModelSolver(solver_id)
    x, x2 = back.addVar(0, 4, Vtype.INTEGER, "x"), back.addVar(0, 4, Vtype.INTEGER, "x")
    for name in ("a", "a", "a", "a_1", ""):
        back.addConstr(x + x2 <= 5, name)
    back.setObjective(x + 2 * x2)
    assert back.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and back.ObjVal == pytest.approx(9)
    names = [c.name() for c in back.getConstrs()]
    assert names[:4] == row_names[:4] and names[4].startswith("auto_c_")
    assert [v.name() for v in back.getVars()] == var_names
    back.clear()
    y = back.addVar(0, 1, Vtype.CONTINUOUS, "x")  # variables made before clear are gone
    assert y.name() == "x" and back.addConstr(y <= 1, "a").name() == "a"


def test_repeated_names_on_cbc_count_up():
    back = CommonModelSolver("CBC")
    x = back.addVar(0, 1, Vtype.CONTINUOUS, "x")
    back.addConstr(x <= 1, "a_2")
    for _ in range(5):
        back.addConstr(x <= 1, "a")
    assert [c.name() for c in back.getConstrs()] == ["a_2", "a", "a_1", "a_3", "a_4", "a_5"]


# ---- what reaches OR-tools: its own infinity, no NaN, no dropped or foreign variable ----

def small_lp(m):
    x, y = m.addVar(0, None, name="x"), m.addVar(0, None, name="y")
    m.addConstr(x + 2 * y <= 14)
    m.addConstr(3 * x - y >= 0)
    m.addConstr(x - y <= 2)
    m.setObjective(3 * x + 4 * y)
    return x, y


@pytest.mark.parametrize("solver_id", ["GLOP", "PDLP", "CLP", "SCIP", "CBC"])
def test_infinity_reaches_ortools_as_its_own(solver_id):
    # the raw package solves the model with its infinity (GLOP fails with 1e12 as a bound)
    raw = pywraplp.Solver.CreateSolver(solver_id)
    rx, ry = raw.NumVar(0, raw.infinity(), "x"), raw.NumVar(0, raw.infinity(), "y")
    raw.Add(rx + 2 * ry <= 14), raw.Add(3 * rx - ry >= 0), raw.Add(rx - ry <= 2)
    raw.Maximize(3 * rx + 4 * ry)
    assert raw.Solve() == raw.OPTIMAL
    m = quor.Model(solver_id)
    x, y = small_lp(m)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
    assert m.ObjVal == pytest.approx(raw.Objective().Value(), rel=1e-6) == pytest.approx(34, rel=1e-6)
    assert (x.X, y.X) == (pytest.approx(6, abs=1e-5), pytest.approx(4, abs=1e-5))
    # what callers read stays INFINITY
    assert x.ub() == math.inf and x.UB == INF and x.LB == 0 and m.getVars()[0].UB == INF


def test_infinity_as_bound_and_row_side_keeps_what_callers_read():
    back = CommonModelSolver("GLOP")
    x = back.addVar(-INF, INF, Vtype.CONTINUOUS, "x")
    w = back.addVar(0, math.inf, Vtype.CONTINUOUS, "w")
    assert (x.lb(), x.ub(), x.LB, x.UB) == (-math.inf, math.inf, -INF, INF)
    assert (w.ub(), w.UB) == (math.inf, math.inf)  # an infinity given as such reads as given
    up, down = back.addConstr(x + 1 <= INF, "up"), back.addConstr(x - 1 >= -INF, "down")
    assert (up.lb(), up.ub(), down.lb(), down.ub()) == (-math.inf, math.inf, -math.inf, math.inf)
    assert back.addConstr(x + 1 <= 5, "c").ub() == 4
    assert back._expr_bounds(2 * x + 1) == (-math.inf, math.inf) and back._expr_bounds(w) == (0.0, math.inf)
    assert back.calc_ava_m(x) == INF and back.calc_lbub_and_expr(x + 1 <= INF)[:2] == (-INF, INF)


def test_integer_model_with_open_bounds_keeps_its_answer():
    for solver_id in ("SCIP", "CBC"):
        m = quor.Model(solver_id)
        x, y = m.addVar(0, None, quor.INTEGER, "x"), m.addVar(0, None, quor.INTEGER, "y")
        m.addConstr(2 * x + 3 * y <= 12)
        m.addConstr(x - y <= 1.5)
        m.setObjective(x + 2 * y)
        assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(8)


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP"])
@pytest.mark.parametrize(
    "step, operation",
    [
        ("m.addVar(lb=nan)", "addVar"),
        ("m.addVar(0, nan)", "addVar"),
        ("m.addConstr(x + y <= nan)", "addConstr"),
        ("m.addConstr(nan <= x + y)", "addConstr"),
        ("m.addConstr(x + nan * y <= 3)", "addConstr"),
        ("m.addConstr(x + y + nan <= 3)", "addConstr"),
        ("m.setObjective(x + nan * y); m.optimize()", "setObjective"),
        ("m.setObjective(x + y + nan); m.optimize()", "setObjective"),
        ("m.setObjective(nan); m.optimize()", "setObjective"),
    ],
)
def test_nan_is_refused_before_ortools_sees_it(solver_id, step, operation):
    nan = float("nan")
    m = quor.Model(solver_id)
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    with pytest.raises(ValueError, match=f"^{operation}: .*NaN"):
        exec(step, {"m": m, "x": x, "y": y, "nan": nan})
    assert m.numConstraints() == 0 and m.numVars() == 2


def run(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.splitlines()


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP"])
def test_dropped_variables_are_refused_by_name(solver_id):
    out = run(
        f"""
        import quor
        for how in ("clear", "close"):
            m = quor.Model({solver_id!r})
            x = m.addVar(0, 10, quor.INTEGER, "x")
            listed = m.getVars()[0]
            m.setObjective(x)
            assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and x.X == 10
            getattr(m, how)()
            steps = ["x.X", "x.UB", "x.VarName", "listed.X", "m.X(x)"]
            if how == "clear":
                steps += ["m.addConstr(x <= 3)", "m.addConstr(listed <= 3)", "m.getVarType(x)",
                          "m.addGenConstrIndicator(m.addVar(0, 1, quor.BINARY, 'b'), True, x, quor.LESS_EQUAL, 2)",
                          "(m.setObjective(x), m.optimize())"]
            for step in steps:
                try:
                    eval(step)
                    print("accepted", step)
                except RuntimeError as e:
                    print(type(e).__name__, e)
            if how == "clear":
                print("left", m.numConstraints(), m.numVars())
        """
    )
    assert not [line for line in out if line.startswith("accepted")]
    assert all("'x' was dropped by clear() or close()" in line for line in out if not line.startswith("left"))
    assert out[0].startswith("RuntimeError X: ") and "RuntimeError addConstr: " in out[6]
    assert "left 0 1" in out


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP"])
def test_dropped_rows_answer_pi_with_an_error(solver_id):
    out = run(
        f"""
        import quor
        for how in ("clear", "close"):
            m = quor.Model({solver_id!r})
            x = m.addVar(0, 10, name="x")
            c = m.addConstr(x <= 3)
            listed = m.getConstrs()[0]
            m.setObjective(x)
            m.optimize(quor.MAXIMIZE)
            print("before", c.Pi == listed.Pi)
            getattr(m, how)()
            if how == "clear":
                for i in range(50):  # OR-tools reuses what it freed
                    m.addConstr(m.addVar(0, 1, name=f"y{{i}}") <= 1)
            for row in (c, listed):
                try:
                    print("accepted", row.Pi)
                except RuntimeError as e:
                    print(type(e).__name__, e)
        """
    )
    assert out[0] == "before True" and len(out) == 6
    assert all(line == "RuntimeError Pi: the constraint was dropped by clear() or close() of its model and cannot be used"
               for line in out if not line.startswith("before"))


# Every member of OR-tools' proxies that reaches the native object, with arguments.
VARIABLE_MEMBERS = ["name()", "index()", "lb()", "ub()", "integer()", "solution_value()", "reduced_cost()",
                    "basis_status()", "branching_priority()", "SetInteger(True)", "SetBounds(0, 1)", "SetLb(0)",
                    "SetUb(1)", "SetBranchingPriority(1)", "SolutionValue()", "Integer()", "Lb()", "Ub()",
                    "ReducedCost()", "__str__()", "__repr__()"]
ROW_MEMBERS = ["name()", "index()", "lb()", "ub()", "Clear()", "SetCoefficient(live, 1.0)", "GetCoefficient(live)",
               "SetBounds(0, 1)", "set_is_lazy(True)", "dual_value()", "basis_status()", "Lb()", "Ub()", "SetLb(0)",
               "SetUb(1)", "DualValue()", "__repr__()"]


def test_member_tables_cover_the_proxies():
    def own(cls):
        skip = {"__init__", "__getattr__", *pywraplp.LinearExpr.OVERRIDDEN_OPERATOR_METHODS}
        return {k for k, v in vars(cls).items() if callable(v) and not isinstance(v, type(len)) and k not in skip}

    assert own(pywraplp.Variable) == {m.split("(")[0] for m in VARIABLE_MEMBERS}
    assert own(pywraplp.Constraint) == {m.split("(")[0] for m in ROW_MEMBERS}


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP", "CLP", "PDLP", "HIGHS"])
def test_dropped_variables_and_rows_refuse_every_member(solver_id):
    # OR-tools frees them in clear(): read, they gave another model's names or aborted the process
    out = run(
        f"""
        import quor
        from ortools.linear_solver import pywraplp
        for how in ("clear", "close"):
            m = quor.Model({solver_id!r})
            xs = [m.addVar(0, 10, name=f"x{{i}}") for i in range(20)]
            c = m.addConstr(xs[0] + 2 * xs[1] <= 3, "c")
            listed, row = m.getVars()[1], m.getConstrs()[0]
            getattr(m, how)()
            other = quor.Model({solver_id!r})  # takes what OR-tools freed
            live = other.addVar(0, 1, name="y")
            live_row = other.addConstr(live <= 1, "r")
            x = xs[0]
            steps = [f"x.{{s}}" for s in {VARIABLE_MEMBERS!r}] + [f"c.{{s}}" for s in {ROW_MEMBERS!r}] + [
                "str(x)", "repr(x)", "str(c)", "str(xs[1] + x)", "str(2 * x + 1 <= live)", "(x + live).solution_value()",
                "listed.name()", "row.name()", "live_row.SetCoefficient(x, 1.0)", "live_row.GetCoefficient(listed)",
                "other.addConstr(x + live <= 1)", "m.X(live + x)"]
            for step in steps:
                try:
                    print("accepted", step, eval(step))
                except RuntimeError as e:
                    print(e)
            print(str(live), repr(live), live.name(), live.index(), live_row.name(), live_row.index(), str(live + 1))
        """
    )
    assert not [line for line in out if line.startswith("accepted")]
    dropped = " was dropped by clear() or close() of its model and cannot be used"
    variable, row = len(VARIABLE_MEMBERS), len(ROW_MEMBERS)
    for part in (out[: len(out) // 2], out[len(out) // 2:]):
        names = [m.split("(")[0] for m in VARIABLE_MEMBERS]
        assert part[:variable] == [f"{n}: variable 'x0'" + dropped for n in names[:-2]] + [
            "str: variable 'x0'" + dropped, "repr: variable 'x0'" + dropped]
        names = [m.split("(")[0] for m in ROW_MEMBERS]
        assert part[variable: variable + row] == [f"{n}: constraint 'c'" + dropped for n in names[:-1]] + [
            "repr: constraint 'c'" + dropped]
        assert part[variable + row:] == [
            "str: variable 'x0'" + dropped, "repr: variable 'x0'" + dropped, "repr: constraint 'c'" + dropped,
            "str: variable 'x1'" + dropped, "str: variable 'x0'" + dropped, "solution_value: variable 'x0'" + dropped,
            "name: variable 'x1'" + dropped, "name: constraint 'c'" + dropped,
            "SetCoefficient: variable 'x0'" + dropped, "GetCoefficient: variable 'x1'" + dropped,
            "addConstr: variable 'x0'" + dropped, "valueExpression: variable 'x0'" + dropped,
            "y y y 0 r 0 (y + 1)"]


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP"])
def test_variables_of_another_model_are_refused(solver_id):
    out = run(
        f"""
        import quor
        m, m2 = quor.Model({solver_id!r}), quor.Model({solver_id!r})
        x = m.addVar(0, 10, quor.INTEGER, "x")
        z = m2.addVar(0, 5, name="z")
        listed = m2.getVars()[0]
        raw = m2._Model__model._CommonModelSolver__solver.NumVar(0, 1, "r")
        for row in ("x + z <= 3", "x + listed <= 3", "x + raw <= 3", "x + 2 * z - z <= 3"):
            try:
                m.addConstr(eval(row))
                print("accepted", row)
            except ValueError as e:
                print(e)
        try:
            m.setObjective(z)
            m.optimize(quor.MAXIMIZE)
            print("accepted objective")
        except ValueError as e:
            print(e)
        print(m.numConstraints(), m2.numConstraints())
        """
    )
    assert out == ["addConstr: variable 'z' belongs to another model"] * 2 + [
        "addConstr: variable 'r' belongs to another model",
        "addConstr: variable 'z' belongs to another model",
        "setObjective: variable 'z' belongs to another model",
        "0 0",
    ]


# ---- engines without integers or without duals ------------------------------------------

@pytest.mark.parametrize("solver_id, warned", [("GLOP", True), ("CLP", True), ("PDLP", True), ("glop", True),
                                               ("SCIP", False), ("CBC", False)])
def test_integer_variables_on_an_lp_engine_warn_once_per_optimize(solver_id, warned):
    m = quor.Model(solver_id)
    x = m.addVar(0, 40, quor.INTEGER, "x")
    m.addConstr(4 * x <= 135)
    m.setObjective(x)
    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
        texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
        assert texts == ([f"optimize: {solver_id!r} solves linear programs only: the integer and binary variables "
                          "are solved as continuous (the answer is the relaxation's)"] if warned else [])
        assert x.X == pytest.approx(33.75 if warned else 33)
    lp = quor.Model(solver_id)
    y = lp.addVar(0, 40, name="y")
    lp.addConstr(2 * y <= 100)  # CLP fails on a model without rows
    lp.setObjective(y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert lp.optimize(quor.MAXIMIZE) is quor.OPTIMAL and y.X == pytest.approx(40)


def test_highs_answers_no_dual_values():
    raw = pywraplp.Solver.CreateSolver("HiGHS")
    rx, ry = raw.NumVar(0, 40, "x"), raw.NumVar(0, raw.infinity(), "y")
    r1 = raw.Add(2 * rx + 3 * ry <= 120)
    raw.Add(4 * rx + 2 * ry <= 170)
    raw.Maximize(30 * rx + 40 * ry)
    assert raw.Solve() == raw.OPTIMAL and r1.DualValue() == pytest.approx(120)  # the row's activity, not 12.5
    m = quor.Model("HiGHS")
    x, y = m.addVar(0, 40, name="x"), m.addVar(0, None, name="y")
    c1 = m.addConstr(2 * x + 3 * y <= 120)
    m.addConstr(4 * x + 2 * y <= 170)
    m.setObjective(30 * x + 40 * y)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == pytest.approx(1712.5)
    for row in (c1, m.getConstrs()[1]):
        with pytest.raises(RuntimeError, match="^Pi: OR-tools' HiGHS interface gives no dual values$"):
            row.Pi


# ---- hints --------------------------------------------------------------------------------

@pytest.mark.parametrize("solver_id", ["SCIP", "CBC", "GLOP", "HIGHS"])
def test_a_hint_of_another_model_is_refused_by_name(solver_id):
    # in a subprocess: OR-tools stopped the process on such a hint
    out = run(
        f"""
        import quor
        A = quor.Model({solver_id!r})
        a = A.addVar(0, 10, name="a")
        m = quor.Model({solver_id!r})
        y = m.addVar(0, 10, name="y")
        m.setObjective(y)
        try:
            m.setHint([(y, 1), (a, 1)])
        except ValueError as e:
            print(e)
        print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
        """
    )
    # HiGHS prints its banner without a line end
    assert out[0] == "setHint: variable 'a' belongs to another model" and out[-1].endswith("OPTIMAL 10.0")


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC"])
@pytest.mark.parametrize("value", [np.int64(3), np.float32(3), np.float16(3), np.int8(3), np.bool_(True), 3, 3.0])
def test_hint_values_are_any_real_number(solver_id, value):
    m = quor.Model(solver_id)
    x = m.addVar(0, 10, quor.INTEGER, "x")
    m.addConstr(x <= 7)
    m.setObjective(x)
    m.setHint([(x, value)])
    raw = pywraplp.Solver.CreateSolver(solver_id)
    rx = raw.IntVar(0, 10, "x")
    raw.Add(rx <= 7)
    raw.Maximize(rx)
    raw.SetHint([rx], [float(value)])
    assert raw.Solve() == raw.OPTIMAL
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == rx.solution_value() == 7


def test_a_hint_on_highs_is_refused_before_it_stops_the_process():
    # raw pywraplp's HiGHS stops the process at Solve after SetHint
    m = quor.Model("HIGHS")
    x = m.addVar(0, 10, quor.INTEGER, "x")
    m.setObjective(x)
    with pytest.raises(RuntimeError, match="HiGHS interface cannot take hints"):
        m.setHint([(x, 1)])
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == 10


# ---- hints of any number type on every Model back end -------------------------------------

from decimal import Decimal  # noqa: E402
from fractions import Fraction  # noqa: E402

from ortools.linear_solver import linear_solver_pb2  # noqa: E402

HINTED = ["SCIP", "CBC", "SAT", "GUROBI", "SCIP_ORI", "CPLEX"]
HINT_VALUES = [np.int64(3), np.float32(3), np.float16(3), np.bool_(True), Fraction(3), Fraction(7, 2), Decimal("3"),
               Decimal("2.5"), 3, 3.0]
BAD_HINTS = [math.nan, Decimal("NaN"), math.inf, -math.inf, np.float32(np.inf), Decimal("Infinity"), 10**400]


def held_hints(m):
    """The start values the package holds, where it shows them."""
    inner = m._Model__model
    if m.solver_id in ("SCIP", "CBC", "SAT"):
        proto = linear_solver_pb2.MPModelProto()
        inner._CommonModelSolver__solver.ExportModelToProto(proto)
        return list(proto.solution_hint.var_value)
    if m.solver_id == "CPLEX":
        return [{v.name: s[v] for v in s.iter_variables()} for s, _ in inner._CplexMpSolver__model.iter_mip_starts()]
    return None


def hinted_model(solver):
    m = quor.Model(solver)
    x = m.addVar(0, 10, quor.INTEGER, "x")
    y = m.addVar(0, 10, quor.INTEGER, "y")
    m.addConstr(x + y <= 7)
    m.setObjective(x + 2 * y)
    return m, x, y


@pytest.mark.parametrize("solver", HINTED)
def test_a_hint_of_any_number_type_is_read_at_the_door(solver):
    for value in HINT_VALUES:
        m, x, y = hinted_model(solver)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.setHint([(x, value), (y, 1)])
            assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == 14, repr(value)
        if solver in ("SCIP", "CBC", "SAT"):
            assert held_hints(m) == [float(value), 1.0]
    for value in BAD_HINTS:
        m, x, y = hinted_model(solver)
        m.setHint([(x, 2)])
        before = held_hints(m)
        with pytest.raises(ValueError, match="^setHint: a start value (is NaN|must be finite, got )"):
            m.setHint([(y, 1), (x, value)])
        assert held_hints(m) == before, repr(value)
        assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == 14, repr(value)
    m, x, y = hinted_model(solver)
    with pytest.raises(TypeError, match="^setHint: a start value must be a number, got '3'$"):
        m.setHint([(x, "3")])


# ---- objective weights of any number type on every Model back end -------------------------

@pytest.mark.parametrize("solver", ["SCIP", "CBC", "HIGHS", "SAT", "GLOP", "CLP", "GUROBI", "SCIP_ORI", "CPLEX"])
def test_an_objective_weight_of_any_number_type_is_read_at_the_door(solver):
    # x weighed against y (weight 1) at one priority: x takes all of x + y <= 7 when its weight is above 1
    weights = [(Fraction(3, 2), 7), (Decimal("1.5"), 7), (Fraction(1, 2), 0), (Decimal("0.5"), 0),
               (np.float32(1.5), 7), (np.int64(2), 7)]
    got = []
    for weight, x_best in weights:
        m = quor.Model(solver)
        x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
        m.addConstr(x + y <= 7)
        m.setObjectiveN(x, 0, 0, weight)
        m.setObjectiveN(y, 1, 0, 1)
        assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
        got.append(round(x.X, 6))
    assert got == [x_best for _, x_best in weights]
