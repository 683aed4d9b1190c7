import importlib.util
import math
import warnings
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

import pytest

pyscipopt = pytest.importorskip("pyscipopt")

import quor
from quor import CmpType, ObjType, OptimizationStatus, SOSType, Vtype
from quor.model import Model
from test_model import LONG_SPLIT  # split_model(solver="SCIP_ORI", seed=11, limit=None) -> (m, x, rows)
from test_backends_agree import split_has_a_point, split_rows  # market splits without a point

INF = 10**12


@pytest.fixture
def m():
    return Model("SCIP_ORI", "s")


def back(model):
    return model._Model__model


def scip(model):
    return back(model)._ScipSolver__model


def run(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture
def lp(m):
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    y = m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    m.addConstr(x + 2 * y <= 14, "c1")
    m.addConstr(3 * x - y >= 0, "c2")
    m.addConstr(x - y <= 2, "c3")
    m.setObjective(3 * x + 4 * y)
    return m, x, y


# ---- model, start solutions, results ----------------------------------------------------


def test_small_mip_with_start_solutions(lp, capsys):
    m, x, y = lp
    m.setHint([(x, 0), (y, 0)])
    assert "✅ 初始解可行！" in capsys.readouterr().out
    m.setHint([(x, 10), (y, 10)])
    out = capsys.readouterr().out
    assert "❌ 初始解不可行，不会被使用" in out and "✅" not in out
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(34) and (x.X, y.X) == pytest.approx((6, 4))
    assert m.valueExpression(3 * x + 4 * y) == pytest.approx(34) and m.valueExpression(True) is True
    assert isinstance(x, pyscipopt.Variable) and isinstance(x, quor.interface_.IVar)
    assert repr(x) == "x" and (x.VarName, x.LB, x.UB) == ("x", 0, 10)
    with pytest.raises(TypeError):
        hash(x)
    assert not hasattr(x, "v_type") and not hasattr(x, "_solver")
    assert m.numVars("I") == 2 and m.numVars(Vtype.INTEGER) == 1 and m.numVars(Vtype.CONTINUOUS) == 1
    assert 0 <= m.wall_time() < 60 and m.nodes() >= 1


def test_duals_and_row_handles(m):
    x = m.addVar(0, 10, name="x")
    y = m.addVar(0, 10, name="y")
    c = m.addConstr(x + y >= 4, "c")
    m.setObjective(x + 2 * y)
    scip(m).setPresolve(pyscipopt.SCIP_PARAMSETTING.OFF)
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(4)
    assert c.Pi == pytest.approx(1)
    assert type(c).__name__ == "_Constr" and not isinstance(c, pyscipopt.scip.Constraint)


def test_duals_of_rows_of_one_variable_follow_each_solve(m):
    x = m.addVar(0, 10, name="x")
    y = m.addVar(0, 10, name="y")
    c = m.addConstr(x <= 3, "c")
    d = m.addConstr(x + y <= 5, "d")
    m.setObjective(2 * x + y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert (c.Pi, d.Pi) == pytest.approx((1, 1))
    e = m.addConstr(x <= 2, "e")
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert (c.Pi, d.Pi, e.Pi) == pytest.approx((0, 1, 1))
    assert m.optimize(ObjType.MINIMIZE) is OptimizationStatus.OPTIMAL
    assert (c.Pi, d.Pi, e.Pi) == (0, 0, 0)


def test_counters_clear_and_close(m):
    for vtype in (Vtype.CONTINUOUS, Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.BINARY, Vtype.BINARY, Vtype.BINARY):
        m.addVar(vtype=vtype)
    assert [m.numVars(t) for t in (None, Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.BINARY)] == [6, 2, 1, 3]
    old = scip(m)
    getattr(m, "close")()
    assert scip(m) is not old and scip(m).getProbName() == "s" and m.numVars() == 0
    x = m.addVar(0, 4, name="x")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and x.X == pytest.approx(4)


def test_get_vars_wraps_each_time(m):
    m.addVar(name="a")
    m.addVar(name="b")
    first, second = m.getVars(), m.getVars()
    assert [v.VarName for v in first] == ["a", "b"]
    assert all(p is not q and p.var is q.var for p, q in zip(first, second))
    assert type(first[0]).__name__ == "SCIPVar"


def test_interval_and_add_constrs(m):
    s = m.addVar(0, 10, name="s")
    e = m.addVar(0, 20, name="e")
    iv = m.newIntervalVar(s, 3, e, "iv")
    assert (iv.start, iv.size, iv.end) == (s, 3, e)
    m.addConstrs([s >= 2, e <= 6], "c")
    assert [c.name for c in m.getConstrs()] == ["iv", "c_0", "c_1"]
    m.setObjective(s)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and s.X == pytest.approx(3)


@pytest.mark.parametrize(
    "params, expected",
    [
        (dict(), {"display/verblevel": 0, "limits/time": 1e20, "limits/gap": 0.0}),
        (dict(EnableOutput=True, TimeLimit=7, MIPGap=0.25, Precision=1e-5),
         {"display/verblevel": 4, "limits/time": 7, "limits/gap": 0.25, "numerics/feastol": 1e-5,
          "numerics/dualfeastol": 1e-5}),
        (dict(TimeLimit=0, MIPGap=0.0), {"limits/time": 1e20, "limits/gap": 0.0}),
    ],
)
def test_params_reach_scip(m, params, expected, capsys):
    for key, value in params.items():
        setattr(m.Params, key, value)
    m.setObjective(m.addVar(0, 1, name="x"))
    m.optimize()
    for key, value in expected.items():
        assert scip(m).getParam(key) == pytest.approx(value)


def test_status_without_a_solution_is_error(m, capsys):
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    m.addConstr(x >= 11, "c")
    assert m.optimize() is OptimizationStatus.INFEASIBLE
    m.clear()
    x, y, z = (m.addVar(0, 5, Vtype.INTEGER, n) for n in "xyz")
    m.addConstr(2 * x + 2 * y + 2 * z <= 3, "c")
    m.addConstr(2 * x - 2 * y <= 1, "d")
    m.addConstr(2 * y - 2 * z <= 1, "e")
    m.setObjective(x + y + 1.01 * z)
    model = scip(m)
    for setting in (model.setPresolve, model.setHeuristics, model.setSeparating):
        setting(pyscipopt.SCIP_PARAMSETTING.OFF)
    model.setParam("limits/nodes", 0)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.ERROR and model.getStatus() == "nodelimit"
    m.setHint([(x, 0), (y, 0), (z, 0)])
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.FEASIBLE


def test_a_solve_stopped_while_solving_without_a_solution_leaves_no_value(m):
    # SCIP stops in its solving stage and answers its last LP's values, which break the rows
    rows, rhs = split_rows(0)
    assert not split_has_a_point(rows, rhs)
    x = [m.addVar(0, 1, Vtype.BINARY, f"x{j}") for j in range(len(rows[0]))]
    for i, (a, r) in enumerate(zip(rows, rhs)):
        m.addConstr(m.Sum([c * v for c, v in zip(a, x)]) == r, f"r{i}")
    m.setObjective(m.Sum(x))
    model = scip(m)
    model.setParam("limits/nodes", 1)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.ERROR
    assert (model.getStatus(), model.getStage(), model.getNSols()) == ("nodelimit", pyscipopt.SCIP_STAGE.SOLVING, 0)
    no_solution = "the last solve found no solution, which left no "
    reads = [(lambda: m.ObjVal, "ObjVal: " + no_solution + "objective value"),
             (lambda: x[1].X, "X: " + no_solution + "value of variable 'x1'"),
             (lambda: m.valueExpression(x[1] + x[2]), "valueExpression: " + no_solution + "value of variable 'x1'")]
    for changed in (False, True):
        if changed:  # SCIP drops the solving stage; still no value
            m.addVar(0, 1, name="late")
        for read, message in reads:
            with pytest.raises(RuntimeError) as e:
                read()
            assert str(e.value) == message


@pytest.mark.parametrize("limit", ["time", "solutions"])
def test_a_solve_stopped_with_a_solution_answers_the_best_one(m, limit):
    # a market split with slacks: solutions come at once, the optimum is far from proven
    import random

    rng = random.Random(11)
    x = [m.addVar(0, 1, Vtype.BINARY, f"x{j}") for j in range(30)]
    slack = [m.addVar(0, None, Vtype.CONTINUOUS, f"s{i}") for i in range(8)]
    rows = []
    for i in range(4):
        a = [rng.randint(0, 99) for _ in x]
        rows.append((a, sum(a) // 2))
        m.addConstr(m.Sum([c * v for c, v in zip(a, x)]) + slack[2 * i] - slack[2 * i + 1] == sum(a) // 2, f"r{i}")
    objective = m.Sum(slack)
    m.setObjective(objective)
    if limit == "time":
        m.setTimeLimit(1)
    else:
        scip(m).setParam("limits/solutions", 1)
    status = m.optimize()
    model = scip(m)
    assert model.getNSols() > 0 and status in (OptimizationStatus.FEASIBLE, OptimizationStatus.OPTIMAL)
    best = model.getBestSol()
    assert m.ObjVal == model.getSolObjVal(best) == pytest.approx(m.valueExpression(objective))
    assert [v.X for v in x + slack] == [model.getSolVal(best, v.var) for v in x + slack]
    for i, (a, rhs) in enumerate(rows):
        assert sum(c * v.X for c, v in zip(a, x)) + slack[2 * i].X - slack[2 * i + 1].X == pytest.approx(rhs)


# ---- the wrapper ----------------------------------------------------------------------------


def same(a, b):
    """The same pyscipopt object: type, sides and terms (a zero constant counts as absent)."""
    if isinstance(a, pyscipopt.scip.ExprCons):
        return isinstance(b, pyscipopt.scip.ExprCons) and (a._lhs, a._rhs) == (b._lhs, b._rhs) and same(a.expr, b.expr)
    if type(a) is not type(b):
        return False
    if isinstance(a, pyscipopt.scip.Expr):
        terms = lambda e: {t: c for t, c in e.terms.items() if len(t) or c}
        return terms(a) == terms(b)
    return repr(a) == repr(b)


@pytest.mark.parametrize(
    "build",
    [lambda x, y: x + 1, lambda x, y: 1 + x, lambda x, y: x - 1, lambda x, y: 1 - x, lambda x, y: 2 * x,
     lambda x, y: x * 2, lambda x, y: x / 2, lambda x, y: -x, lambda x, y: x + y, lambda x, y: x - y,
     lambda x, y: x * y, lambda x, y: x >= y, lambda x, y: x <= 3, lambda x, y: x == 3, lambda x, y: 5 <= x,
     lambda x, y: (y + 1) <= x, lambda x, y: (y + 1) >= x, lambda x, y: (y + 1) - x, lambda x, y: x >= y + 1],
)
def test_operators_are_pyscipopts_on_the_variables(m, build):
    x = m.addVar(name="x")
    y = m.addVar(name="y")
    assert same(build(x, y), build(x.var, y.var))


@pytest.mark.parametrize("build", [lambda x, y: x < y, lambda x, y: x != y, lambda x, y: x > 1, lambda x, y: x == None,
                                   lambda x, y: x <= "a", lambda x, y: (y + 1) > x])
def test_other_comparisons_fail_as_pyscipopts(m, build):
    x, y = m.addVar(name="x"), m.addVar(name="y")
    with pytest.raises(Exception) as raw:
        build(x.var, y.var)
    with pytest.raises(type(raw.value), match=str(raw.value)):
        build(x, y)


def test_a_wrapper_subclass_works_through_var(m):
    from quor.variable_scip import SCIPVar

    class Sub(SCIPVar):
        pass

    x, y = m.addVar(name="x"), m.addVar(name="y")
    sx, sy = Sub(x.var, scip(m)), Sub(y.var, scip(m))
    assert sx.var is x.var and sx.model is scip(m) and repr(sx) == "x"
    for build in (lambda a, b: 2 * a, lambda a, b: a <= b, lambda a, b: 1 - a, lambda a, b: -a, lambda a, b: b + a):
        assert same(build(sx, sy), build(x.var, y.var))
    assert same(pyscipopt.quicksum([sx, sy]), x.var + y.var)


def test_unary_plus_and_in_place_sum(m):
    x = m.addVar(name="x")
    y = m.addVar(name="y")
    assert +x is x.var
    z = x
    z += y
    assert z is not x and same(z, x.var + y.var) and same(x + 0, x.var + 0)


def test_inherited_members_answer_for_the_variable():
    out = run(
        """
        from quor import Model, Vtype
        m = Model("SCIP_ORI")
        x = m.addVar(-1, 4, Vtype.INTEGER, "x")
        print(x.vtype(), x.name, x.getLbOriginal(), x.getUbOriginal(), x.getIndex() == x.var.getIndex(),
              x.ptr() == x.var.ptr(), x.isOriginal(), x.degree())
        """
    )
    assert out.split() == ["INTEGER", "x", "-1.0", "4.0", "True", "True", "True", "1"]


def test_in_place_sums_and_quicksum_see_every_variable(m):
    xs = m.addVars(4, ub=10, name="x")
    obj = 0
    for v in xs.values():
        obj += v
    expected = pyscipopt.quicksum(v.var for v in xs.values())
    assert same(obj, expected) and same(pyscipopt.quicksum(xs.values()), expected)
    assert same(xs.sum(), expected) and same(xs.quicksum(), expected)
    m.addConstr(xs.sum() <= 7, "cap")
    m.setObjective(xs.prod({0: 1, 1: 2, 2: 3, 3: 4}))
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(28)


# ---- solving again ----------------------------------------------------------------------------


def test_changes_after_a_solve():
    out = run(
        """
        import quor
        from quor import Model, Vtype
        m = Model("SCIP_ORI", "s")
        x = m.addVar(0, 10, Vtype.INTEGER, "x")
        y = m.addVar(0, 10, Vtype.CONTINUOUS, "y")
        m.addConstr(x + 2 * y <= 14, "c1")
        m.addConstr(3 * x - y >= 0, "c2")
        m.addConstr(x - y <= 2, "c3")
        m.setObjective(3 * x + 4 * y)
        print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
        m.addConstr(x <= 5, "c4")
        print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
        b = m.addVar(vtype=Vtype.BINARY, name="b")
        m.addIndicator(b, True, y <= 1, "ind")
        m.addConstr(b >= 1, "on")
        print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
        m.setHint([(x, 0), (y, 0), (b, 1)])
        m.addConstrs([x <= 1], "c5")
        print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
        """
    )
    values = [float(line.split()[1]) for line in out.splitlines() if line.startswith("OPTIMAL")]
    assert values == pytest.approx([34, 33, 13, 7])


def test_values_the_last_solve_did_not_give_are_refused_after_a_change(m):
    x = m.addVar(0, 10, name="x")
    c = m.addConstr(x <= 8, "c")
    m.setObjective(x)
    m.optimize(ObjType.MAXIMIZE)
    assert c.Pi == pytest.approx(1)
    z = m.addVar(0, 1, name="z")
    changed = "the model changed since its last solve, which left no "
    for read, message in [(lambda: z.X, "X: " + changed + "value of variable 'z'"),
                          (lambda: m.valueExpression(x + z), "valueExpression: " + changed + "value of variable 'z'"),
                          (lambda: c.Pi, "Pi: " + changed + "dual value")]:
        with pytest.raises(RuntimeError) as e:
            read()
        assert str(e.value) == message
    assert (m.ObjVal, x.X) == (8, 8)


def test_values_of_a_changed_model_without_a_solution_are_refused(m):
    x = m.addVar(0, 10, name="x")
    m.addConstr(x >= 11)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.INFEASIBLE
    m.addVar(0, 1, name="z")
    with pytest.raises(RuntimeError, match="^ObjVal: the last solve found no solution, which left no objective"):
        m.ObjVal
    with pytest.raises(RuntimeError, match="^X: the last solve found no solution, which left no value of variable 'x'"):
        x.X


def test_nonlinear_objective_solved_twice(m):
    x = m.addVar(2, 10, name="x")
    m.setObjective(x * x)
    for _ in range(2):
        assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(4, abs=1e-6)
    assert scip(m).getNVars(transformed=False) == 2 and scip(m).getNConss(transformed=False) == 1


NO_OBJECTIVES = {"a row": lambda x: x <= 3, "a range": lambda x: range(3), "an iterator": lambda x: iter([x])}


@pytest.mark.parametrize("objective", NO_OBJECTIVES)
@pytest.mark.parametrize("operation", ["setObjective", "setObjectiveN"])
def test_an_objective_that_is_no_expression_is_refused_and_the_model_stays_usable(m, objective, operation):
    # SCIP_ORI took x <= 3: every later optimize raised, and the next setObjective "单一目标设置多次"
    x = m.addVar(0, 5, name="x")
    with pytest.raises(TypeError, match=f"^{operation}: "):
        getattr(m, operation)(NO_OBJECTIVES[objective](x), *([0] if operation == "setObjectiveN" else []))
    assert back(m)._objective_n_list == [] and m._flag_objective_n is None
    getattr(m, operation)(x, *([0] if operation == "setObjectiveN" else []))
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(5)


@pytest.mark.parametrize("objective", [lambda x: x + 10**20, lambda x: x - 10**20, lambda x: x + 1e20,
                                       lambda x: 2 * (x + 5e19), lambda x: 10**20],
                         ids=["+10**20", "-10**20", "+1e20", "2 * (x + 5e19)", "10**20 alone"])
@pytest.mark.parametrize("operation", ["setObjective", "setObjectiveN"])
def test_an_objective_constant_scip_reads_as_infinite_is_refused(m, objective, operation):
    # setObjective(x + 10**20) answered x = 0 when maximised, x - 10**20 UNBOUNDED
    x = m.addVar(0, 5, name="x")
    with pytest.raises(ValueError, match=f"^{operation}: the objective's constant is beyond the package's range$"):
        getattr(m, operation)(objective(x), *([0] if operation == "setObjectiveN" else []))
    getattr(m, operation)(x + 10**19, *([0] if operation == "setObjectiveN" else []))
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert (x.X, m.ObjVal) == (pytest.approx(5), pytest.approx(1e19 + 5))


@pytest.mark.parametrize("first, second, weight, what", [
    (lambda x: 6e19 * x, lambda x: 6e19 * x, 1, "a coefficient"),
    (lambda x: x + 6e19, lambda x: x + 6e19, 1, "the objective's constant"),
    (lambda x: 6e19 * x, lambda x: 2e19 * x, 3, "a coefficient"),
], ids=["coefficients", "constants", "weighted"])
def test_weighted_objectives_whose_sum_scip_reads_as_infinite_are_refused_at_the_call(m, first, second, weight, what):
    # each passed alone; their sum reached SCIP
    x = m.addVar(0, 1e-3, name="x")
    m.setObjectiveN(first(x), 0)
    with pytest.raises(ValueError, match=f"^setObjectiveN: {what} is beyond the package's range$"):
        m.setObjectiveN(second(x), 1, weight=weight)
    assert len(back(m)._objective_n_list) == 1 and len(m._multi_object_expr) == 1
    m.setObjectiveN(x, 1)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and x.X == pytest.approx(1e-3)


@pytest.mark.parametrize("name, error", [(b"q", TypeError), (5, TypeError), (["n"], TypeError), ("\ud800", ValueError)])
def test_a_variable_with_a_name_scip_cannot_take_is_not_made(m, name, error):
    # addVar(0, 5, INTEGER, b"q") left the variable in the model before failing
    with pytest.raises(error, match="^addVar: "):
        m.addVar(0, 5, Vtype.INTEGER, name)
    with pytest.raises(error, match="^addVars: "):
        m.addVars(2, lb=0, ub=5, vtype=Vtype.INTEGER, name=name)
    assert m.numVars() == 0 and scip(m).getNVars(transformed=False) == 0


class _Stop(pyscipopt.Expr):  # an expression, as setObjective takes, whose sum raises
    def __init__(self, exc):
        self.exc = exc

    def __radd__(self, other):
        raise self.exc


def test_objective_fallback_lets_interrupts_through(m, monkeypatch):
    import quor.scipsolver as mod

    calls = []
    monkeypatch.setattr(mod, "set_nonlinear_objective", lambda *args: calls.append(args))
    back(m).setObjective(_Stop(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        m.optimize()
    assert calls == []
    back(m).clear()
    back(m).setObjective(_Stop(ValueError("no")))
    with pytest.raises(ValueError, match="no"):
        m.optimize()


# ---- variable types and counts ---------------------------------------------------------------------


@pytest.mark.parametrize("vtype", [None, "C", "B", "I", 1])
def test_add_var_refuses_a_type_that_is_not_a_member(m, vtype):
    with pytest.raises(ValueError, match=r"^addVar: vtype must be Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER, got "):
        back(m).addVar(vtype=vtype)
    assert m.numVars() == 0 and scip(m).getNVars(transformed=False) == 0


@pytest.mark.parametrize(
    "vtype, expected", [(Vtype.BINARY, Vtype.BINARY), (Vtype.INTEGER, Vtype.INTEGER), (Vtype.CONTINUOUS, Vtype.CONTINUOUS)]
)
def test_var_type_from_scip(m, vtype, expected):
    assert back(m).getVarType(m.addVar(vtype=vtype)) is expected


def test_sos1_over_binaries_adds_no_variable(m):
    bs = [m.addVar(vtype=Vtype.BINARY, name=f"b{i}") for i in range(3)]
    m.addSOS(SOSType.SOS1, bs)
    assert m.numVars() == 3
    m.setObjective(bs[0] + bs[1] + bs[2])
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(1)


def test_constraint_count_reads_the_original_problem(m):
    x = m.addVar(0, 10, name="x")
    m.addConstr(x <= 20, "loose")
    m.addConstr(x >= -1, "looser")
    m.setObjective(x)
    assert m.optimize() is OptimizationStatus.OPTIMAL
    assert m.numConstraints() == 2 and [c.name for c in m.getConstrs()] == ["loose", "looser"]


def test_counters_and_model_go_through_class_properties():
    from quor.scipsolver import ScipSolver
    seen = []
    model = pyscipopt.Model("other")
    cls = type("Watched", (ScipSolver,), {
        "_num_binary_vars": property(lambda self: seen[-1], lambda self, v: seen.append(v)),
        "_ScipSolver__model": property(lambda self: model, lambda self, v: None),
    })
    back = cls(name="w")
    x = back.addVar(0, 1, Vtype.BINARY, "x")
    back.addConstr(x <= 1, "c")
    assert seen == [0, 1] and back.numVars() == 1
    assert [v.name for v in model.getVars()] == ["x"] and model.getNConss() == 1


# ---- general constraints ----------------------------------------------------------------------


@pytest.mark.parametrize("b_value, expected", [(1, 3), (0, 10)])
def test_indicator_on_an_equality(m, b_value, expected):
    b = m.addVar(b_value, b_value, Vtype.BINARY, "b")
    x = m.addVar(0, 10, name="x")
    m.addIndicator(b, True, x == 3, "ind")
    assert [c.name for c in m.getConstrs()].count("ind") == 2
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and x.X == pytest.approx(expected)


@pytest.mark.parametrize("sense, expected", [(ObjType.MAXIMIZE, 6), (ObjType.MINIMIZE, 2)])
def test_indicator_on_a_range_and_one_side(m, sense, expected):
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    x = m.addVar(0, 10, name="x")
    m.addConstr(b >= 1, "on")
    m.addIndicator(b.var, True, pyscipopt.scip.ExprCons(x.var, lhs=2, rhs=6), "rng")
    m.addIndicator(b, False, x <= 1, "off")
    m.setObjective(x)
    assert m.optimize(sense) is OptimizationStatus.OPTIMAL and x.X == pytest.approx(expected)


@pytest.mark.parametrize("vtype, lb, ub, optimum", [("B", 0, 1, 10), ("I", 0, 1, 10), ("B", 1, 1, 5), ("I", 0, 3, None),
                                                   ("C", 0, 1, None)])
def test_an_indicator_on_a_pyscipopt_variable_checks_it_is_binary(m, vtype, lb, ub, optimum):
    # SCIP refused a variable that is not binary with "SCIP: unspecified error!" at the solve
    x = m.addVar(0, 10, Vtype.INTEGER, name="x")
    c = scip(m).addVar("c", vtype=vtype, lb=lb, ub=ub)
    if optimum is None:
        with pytest.raises(RuntimeError, match="^c is not a binary variable"):
            m.addIndicator(c, True, x <= 5, "i")
        return
    m.addIndicator(c, True, x <= 5, "i")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and x.X == pytest.approx(optimum)


@pytest.mark.parametrize("change, binary", [(None, True), (("chgVarUb", 2), False), (("chgVarLb", -1), False),
                                            (("chgVarType", "C"), False), (("chgVarType", "I"), True)])
@pytest.mark.parametrize("call", ["addIndicator", "addGenConstrIndicator"])
def test_an_indicator_reads_its_binvar_as_scip_holds_it(m, change, binary, call):
    # the binvar's type and bounds are read from its SCIP variable, changed behind quor's back or not
    x = m.addVar(0, 10, Vtype.INTEGER, name="x")
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    if change:
        getattr(scip(m), change[0])(b.var, change[1])
    add = {"addIndicator": lambda: m.addIndicator(b, True, x <= 5, "i"),
           "addGenConstrIndicator": lambda: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 5, name="i")}[call]
    if not binary:
        with pytest.raises(RuntimeError, match="^b is not a binary variable"):
            add()
        assert m.numConstraints() == 0
        return
    add()
    m.addConstr(b >= 1, "on")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and x.X == pytest.approx(5)


@pytest.mark.parametrize("b_value, y_bounds, expected", [(1, (-4, -4), -4), (0, (-4, -4), 0), (1, (-3, 5), 5)])
def test_product_with_a_binary_factor(m, b_value, y_bounds, expected):
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    y = m.addVar(*y_bounds, name="y")
    z = m.addVar(-10, 10, name="z")
    m.addGenConstrMultiply(z, (y, b), "p")
    assert m.numConstraints() == 4 and m.numVars() == 3
    m.addConstr(b == b_value, "fix")
    m.setObjective(z)
    for sense in (ObjType.MINIMIZE, ObjType.MAXIMIZE):
        status = m.optimize(sense)
        if y_bounds[0] == y_bounds[1] or sense is ObjType.MAXIMIZE:
            assert status is OptimizationStatus.OPTIMAL and z.X == pytest.approx(expected)


@pytest.mark.parametrize("factors, message", [(3, "Only need two variables"), (2, "At least one binary")])
def test_product_errors(m, factors, message):
    xs = [m.addVar(0, 3, name=f"x{i}") for i in range(3)]
    with pytest.raises(RuntimeError, match=message):
        m.addGenConstrMultiply(m.addVar(name="z"), tuple(xs[:factors]), "p")
    assert m.numConstraints() == 0


def test_constr_or_checks_the_sense_first(m):
    x = m.addVar(0, 10, name="x")
    with pytest.raises(Exception, match="^error value of cmpType$"):
        m.addConstrOr([x <= 1, x >= 9], 1, "EQ", 100)
    assert (m.numVars(), m.numConstraints()) == (1, 0)


def test_constr_or_with_bounds_from_the_variables(m):
    x = m.addVar(3, 10, Vtype.INTEGER, "x")
    m.addConstrOr([x == 2, x == 8])
    m.setObjective(x)
    assert m.optimize() is OptimizationStatus.OPTIMAL and x.X == pytest.approx(8)
    assert m.numVars(Vtype.BINARY) == 2 and m.numConstraints() == 5


def test_constr_or_open_side_keeps_infinity_and_warns(m):
    x = m.addVar(0, None, name="x")
    with pytest.warns(RuntimeWarning):
        m.addConstrOr([x <= 2, x >= 8], 1, CmpType.GREATER_EQUAL)


def test_pwl_plus_max(m):
    x = m.addVar(7, 7, name="x")
    y = m.addVar(-100, 100, name="y")
    m.addGenConstrPWL(x, y, [4], [1, 5], M=100)
    w = m.addVar(2, 2, name="w")
    t = m.addVar(-100, 100, name="t")
    m.addGenConstrMax(t, CmpType.EQUAL, [x, w, 3], M=100)
    m.setObjective(y + t)
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(12)


def test_max_without_m_takes_bounds(m):
    x = m.addVar(3, 3, name="x")
    z = m.addVar(7, 7, name="z")
    t = m.addVar(-100, 100, name="t")
    m.addGenConstrMax(t, CmpType.EQUAL, [1, x, z])
    m.setObjective(t)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(7)


def test_no_overlap_makespan(m):
    ends = []
    intervals = []
    for i, d in enumerate((3, 4, 5)):
        s = m.addVar(0, 100, name=f"s{i}")
        e = m.addVar(0, 100, name=f"e{i}")
        intervals.append(m.newIntervalVar(s, d, e, f"iv{i}"))
        ends.append(e)
    before = m.numVars(Vtype.BINARY), m.numConstraints()
    m.addNoOverlap(intervals, 100, "no")
    assert (m.numVars(Vtype.BINARY), m.numConstraints()) == (before[0] + 6, before[1] + 12)
    span = m.addVar(0, 100, name="span")
    for e in ends:
        m.addConstr(span >= e, "span")
    m.setObjective(span)
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(12)


def test_no_overlap_without_m_adds_no_row(m):
    s = m.addVar(name="s")
    iv = m.newIntervalVar(s, 1, s + 1, "iv")
    vars_before = m.numVars()
    with pytest.raises(RuntimeError, match="^scip addNoOverlap 需显式指定 M$"):
        back(m).addNoOverlap([iv, iv], None, "n")
    assert m.numConstraints() == 1 and m.numVars() == vars_before


@pytest.mark.parametrize("M, bounds, expected", [(None, (-5, 3), 5), (INF, (-2, 6), 6), (50, (-5, 3), 5)])
def test_abs(m, M, bounds, expected):
    v = m.addVar(*bounds, name="v")
    r = m.addVar(0, 20, name="r")
    m.addGenConstrAbs(r, v, M=M)
    assert (m.numVars(), m.numVars(Vtype.BINARY), m.numConstraints()) == (5, 1, 4)
    m.setObjective(r)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(expected)


def test_logical_range_and_indicator_with_big_m(m):
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    c = m.addVar(vtype=Vtype.BINARY, name="c")
    m.addConstrs([b == 1, c == 0], "fix")
    a = m.addVar(vtype=Vtype.BINARY, name="a")
    o = m.addVar(vtype=Vtype.BINARY, name="o")
    m.addGenConstrAnd(a, [b, c], "and")
    m.addGenConstrOr(o, [b, c], "or")
    xo = m.addVar(vtype=Vtype.BINARY, name="xo")
    m.addGenConstrXOr(xo, [b, c], "xor")
    x = m.addVar(0, 10, name="x")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 4, INF, "ind")
    w = m.addVar(0, 10, name="w")
    m.addRange(w, 1, 2, "rng")
    m.setObjective(x + w + 10 * a + 100 * o - 1000 * xo)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(106 - 1000)


def test_calc_helpers(m):
    x = m.addVar(name="x")
    solver = back(m)
    assert solver.calc_ava_m(x) == INF and solver.calc_ava_m(None) == INF
    assert solver.calc_lbub_and_expr(x <= 4)[:2] == (-INF, 4)
    assert solver.calc_lbub_and_expr(x >= 1)[:2] == (1, INF)
    lb, ub, expr = solver.calc_lbub_and_expr(pyscipopt.scip.ExprCons(x.var, lhs=1, rhs=2))
    assert (lb, ub) == (1, 2) and same(expr, x.var + 0)
    assert solver.calc_lbub_and_expr(x + 1 == 3)[:2] == (2, 2)


# ---- bounds hook and sums -------------------------------------------------------------------------


def test_expr_bounds(m):
    x = m.addVar(-5, 7, name="x")
    y = m.addVar(0, 10, name="y")
    free = m.addVar(-INF, INF, name="free")
    hook = back(m)._expr_bounds
    assert hook(x) == (-5.0, 7.0) and hook(3) == (3.0, 3.0) and hook(x.var) == (-5.0, 7.0)
    assert hook(2 * x - y + 1) == (-19.0, 15.0)
    assert hook(x + free) == (-math.inf, math.inf) and hook(x + scip(m).addVar("raw")) == (-5.0, math.inf)
    assert hook(x * y) == (-math.inf, math.inf) and hook("text") == (-math.inf, math.inf)


def test_sum_is_the_left_fold(m):
    xs = [m.addVar(name=f"x{i}") for i in range(5)]
    solver = back(m)
    assert same(solver.Sum(xs), sum(xs)) and same(solver.Sum([1, xs[0], 2.5, xs[0] * 2]), sum([1, xs[0], 2.5, xs[0] * 2]))
    assert solver.Sum([0.1] * 10) == sum([0.1] * 10) and solver.Sum([]) == 0
    e = xs[0] + xs[1]
    solver.Sum([e, xs[2]])
    assert same(e, xs[0].var + xs[1].var)



@pytest.mark.parametrize("coeff, pattern, expected", [
    ({(0, "a"): 2, (0, "b"): 0, (1, "a"): 1.5, (1, "b"): -3}, (), [((0, "a"), 2), ((1, "a"), 1.5), ((1, "b"), -3)]),
    ({(0, "*"): 4, (1, "b"): 0.5}, ("*", "*"), [((0, "a"), 4), ((0, "b"), 4), ((1, "b"), 0.5)]),
    ({(1, "a"): 7, (0, "b"): 1}, (1, "*"), [((1, "a"), 7)]),
    ({(1, "a"): 7, (1, "b"): 1}, (1, "*"), [((1, "a"), 7), ((1, "b"), 1)]),
])
def test_prod_is_quicksum_of_the_products_in_key_order(m, coeff, pattern, expected):
    t = m.addVars([0, 1], ["a", "b"], name="x")
    got = t.prod(coeff, *pattern)
    want = pyscipopt.quicksum(t[k] * c for k, c in expected) if len(expected) > 1 else t[expected[0][0]] * expected[0][1]
    assert same(got, want) and list(got.terms) == list(want.terms)


# ---- the modules ----------------------------------------------------------------------------------


def test_modules():
    import inspect

    import quor.scipsolver as mod
    import quor.variable_scip as vmod

    assert vmod.__doc__ == "\n变量\n" and vmod.SCIPVar.__bases__ == (pyscipopt.Variable, quor.interface_.IVar)
    assert vmod.SCIPVar.__hash__ is None and vmod.SCIPVar.__doc__ is None
    cls = mod.ScipSolver
    assert cls.__bases__ == (quor.interface_.IModel,) and not cls.__abstractmethods__
    assert mod.Model is pyscipopt.Model and mod.SCIPVar is vmod.SCIPVar
    order = ["__init__", "Sum", "setHint", "setTimeLimit", "wall_time", "iterations", "nodes", "addVar", "addVars",
             "getVars", "getConstrs", "addConstr", "addConstrs", "setObjective", "setObjectiveN", "addGenConstrAnd",
             "addGenConstrOr", "addGenConstrXOr", "addGenConstrPWL", "calc_ava_m", "addGenConstrIndicator",
             "addIndicator", "addGenConstrAbs", "addGenConstrMultiply", "addRange", "calc_lbub_and_expr",
             "addConstrOr", "numVars", "numConstraints", "write", "read", "ObjVal", "_set_params", "optimize", "clear",
             "close", "valueExpression", "newIntervalVar", "addNoOverlap", "setNumThreads", "addSOS", "getVarType"]
    assert [n for n in vars(cls) if n in order] == order
    marked = [n for n, v in vars(cls).items() if getattr(getattr(v, "fget", v), "__override__", False)]
    assert marked == [n for n in order if n not in ("__init__", "calc_ava_m", "_set_params")]
    docs = {"addGenConstrAnd": "和 addGenConstrAnd(y, [x1,x2])", "addGenConstrOr": "或", "addGenConstrXOr": "异或",
            "addGenConstrPWL": "设置分段约束", "addGenConstrMultiply": "x * y = z", "addRange": "添加范围约束",
            "addGenConstrIndicator": "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"}
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__ == doc
    assert cls.addConstrOr.__doc__.startswith("约束的满足情况") and "需要满足的个数，具体则根据cmpType" in cls.addConstrOr.__doc__
    assert str(inspect.signature(cls.__init__)) == "(self, solver_id='SCIP_ORI', name='')"


def test_write_and_read(m, tmp_path):
    x = m.addVar(0, 5, name="x")
    m.addConstr(x >= 1, "c")
    path = str(tmp_path / "model.lp")
    m.write(path, True)
    other = Model("SCIP_ORI", "r")
    other.read(path)
    assert other.numVars() == 0 and [c.name for c in other.getConstrs()] == ["c"]


def file_optimum(path):
    """Optimum of a model file solved by pyscipopt under the file's own sense."""
    raw = pyscipopt.Model()
    raw.hideOutput()
    raw.readProblem(str(path))
    raw.optimize()
    assert raw.getStatus() == "optimal"
    return raw.getObjVal()


@pytest.mark.parametrize("suffix", [".lp", ".mps", ".cip"])
def test_a_file_written_before_optimize_holds_the_objective(m, tmp_path, suffix):
    x, y = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    m.addConstr(x + y >= 3, "c")
    m.setObjective(2 * x + y)
    m.write(str(tmp_path / ("a" + suffix)))
    assert file_optimum(tmp_path / ("a" + suffix)) == pytest.approx(3)  # minimised before any optimize
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(3)  # counted once
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(30)
    m.write(str(tmp_path / ("b" + suffix)))
    assert file_optimum(tmp_path / ("b" + suffix)) == pytest.approx(30)


def test_a_file_written_after_a_later_objective_has_the_last_sense(m, tmp_path):
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    m.addConstr(x + y <= 15, "c")
    m.setObjectiveN(x, 0)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(10)
    m.write(str(tmp_path / "a.lp"))
    assert x.X == pytest.approx(10)  # an unchanged objective is not set again, the solution stays
    m.setObjectiveN(y, 1)
    m.write(str(tmp_path / "b.lp"))
    assert file_optimum(tmp_path / "b.lp") == pytest.approx(15)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(15)


KNAPSACK = ([10, 13, 7, 8, 12, 9], [5, 7, 3, 4, 6, 5], 15)


def knapsack_optimum():
    values, weights, cap = KNAPSACK
    best = 0
    for mask in range(1 << len(values)):
        chosen = [i for i in range(len(values)) if mask >> i & 1]
        if sum(weights[i] for i in chosen) <= cap:
            best = max(best, sum(values[i] for i in chosen))
    return best


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_read_keeps_the_files_objective_until_one_is_set(m, tmp_path, suffix):
    values, weights, cap = KNAPSACK
    xs = [m.addVar(0, 1, Vtype.BINARY, f"x{i}") for i in range(len(values))]
    m.addConstr(m.Sum([w * x for w, x in zip(weights, xs)]) <= cap, "cap")
    m.setObjective(m.Sum([v * x for v, x in zip(values, xs)]))
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == knapsack_optimum()
    path = str(tmp_path / ("k" + suffix))
    m.write(path)
    other = Model("SCIP_ORI")
    other.setObjectiveN(other.addVar(0, 1, name="old"), 0)  # dropped by the read
    other.read(path)
    assert other.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and other.ObjVal == knapsack_optimum()
    assert other.optimize() is OptimizationStatus.OPTIMAL and other.ObjVal == 0
    assert other.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and other.ObjVal == knapsack_optimum()
    third = Model("SCIP_ORI")
    third.read(path)
    first = next(v for v in third.getVars() if v.var.name == "x0")
    third.setObjective(first)
    assert third.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and third.ObjVal == 1


def test_read_after_a_solve_and_a_nonlinear_objective(m, tmp_path):
    x = m.addVar(0, 3, Vtype.INTEGER, "x")
    m.addConstr(x >= 1, "c")
    m.setObjective(x * x)
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(1)
    path = str(tmp_path / "q.lp")
    other = Model("SCIP_ORI")
    y = other.addVar(0, 5, Vtype.INTEGER, "y")
    other.addConstr(y >= 2, "d")
    other.setObjective(y)
    assert other.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and other.ObjVal == 5
    other.write(path)
    m.read(path)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == 5
    assert m.optimize() is OptimizationStatus.OPTIMAL and m.ObjVal == 2


DROPPED_STEPS = ["m.addConstr(x <= 1)", "m.addConstr(e <= 5)", "m.addConstrs([x + z >= 0])", "m.setHint([(x, 1)])",
                 "m.valueExpression(e)", "m.addIndicator(z, True, x <= 1)", "m.addIndicator(x, True, z <= 1)"]


@pytest.mark.parametrize("lines", [["Maximize", " obj: z", "Subject To", " c1: z <= 4", "Bounds", " 0 <= z <= 10", "End"],
                                   ["Minimize", " obj:", "Subject To", "End"]])
def test_read_drops_the_former_models_variables_and_rows(tmp_path, lines):
    # SCIP frees the problem it reads over: x read another model's variable or freed memory
    path = tmp_path / "in.lp"
    path.write_text("\n".join(lines) + "\n")
    raw = pyscipopt.Model()
    raw.hideOutput()
    raw.readProblem(str(path))
    raw.setMaximize()
    raw.optimize()
    expected = [raw.getStatus(), [(v.name, raw.getVal(v)) for v in raw.getVars()]]
    out = run(
        f"""
        import quor
        m = quor.Model("SCIP_ORI")
        m.Params.EnableOutput = False
        m.setTimeLimit(7)
        x = m.addVar(0, 3, name="x")
        c = m.addConstr(x <= 2, "c")
        e = 2 * x + 1
        m.read({str(path)!r})
        print(m._Model__model._ScipSolver__model.getParam("limits/time"))
        back = m._Model__model
        m.optimize(quor.MAXIMIZE)
        scip = back._ScipSolver__model
        print([scip.getStatus(), [(v.name, scip.getVal(v)) for v in scip.getVars()]])
        z = m.addVar(0, 1, quor.BINARY, "z")
        rows = m.numConstraints()
        for step in ["x.X", "x.VarName", "x.LB", "x.UB", "c.Pi"] + {DROPPED_STEPS!r}:
            try:
                print("accepted", step, eval(step))
            except (RuntimeError, ValueError) as exc:
                print(type(exc).__name__, exc)
        try:
            back.setObjective(e)
            back.optimize()
        except RuntimeError as exc:
            print(exc)
        print(m.numConstraints() == rows, str(x), x.var.getLbOriginal())
        """
    ).splitlines()
    out = [line for line in out if not line.startswith("original problem has")]  # SCIP's own notice
    dropped = " was dropped by read() of its model and cannot be used"
    foreign = ["addConstr", "addConstr", "addConstrs", "setHint", "valueExpression", "addIndicator", "addIndicator"]
    assert out == ["7.0", str(expected)] + [f"RuntimeError {p}: variable 'x'" + dropped for p in ("X", "VarName", "LB", "UB")] + [
        "RuntimeError Pi: constraint 'c'" + dropped] + [
        f"RuntimeError {p}: variable 'x'" + dropped for p in foreign] + [
        "setObjective: variable 'x'" + dropped, "True x 0.0"]


@pytest.mark.parametrize("how", ["clear", "close"])
def test_a_cleared_models_variables_reach_no_row_of_the_new_one(how):
    # SCIP took them into the new model: it crashed once the former model was freed
    out = run(
        f"""
        import gc, quor
        m = quor.Model("SCIP_ORI")
        x = m.addVar(0, 3, name="x")
        e = x + 1
        m.setObjective(x)
        m.optimize(quor.MAXIMIZE)
        m.{how}()
        z = m.addVar(0, 1, quor.BINARY, "z")
        for step in {DROPPED_STEPS!r}:
            try:
                print("accepted", step, eval(step))
            except RuntimeError as exc:
                print(exc)
        try:
            x.X
        except RuntimeError as exc:
            print(exc)
        print("kept", x.UB, m.numConstraints())  # a variable made before clear reads the former model
        del x
        gc.collect()
        for step in ["m.addConstr(e <= 5)", "m.valueExpression(e)"]:
            try:
                print("accepted", step, eval(step))
            except (RuntimeError, ValueError) as exc:  # ValueError once the former model is gone
                print(exc.args[0].split(":")[0])
        """
    ).splitlines()
    # said "belongs to another model", where OR-tools and CPLEX name clear()
    foreign = ["addConstr", "addConstr", "addConstrs", "setHint", "valueExpression", "addIndicator", "addIndicator"]
    assert out == [f"{p}: variable 'x' was dropped by clear() or close() of its model and cannot be used"
                   for p in foreign + ["X"]] + ["kept 3.0 0", "addConstr", "valueExpression"]


# OR-tools reads no model file
DROPPING = {"clear": ["SCIP_ORI", "GLOP", "CPLEX"], "close": ["SCIP_ORI", "GLOP", "CPLEX"], "read": ["SCIP_ORI", "CPLEX"]}


@pytest.mark.parametrize("how", list(DROPPING))
@pytest.mark.parametrize("read", ["X", "Pi"])
def test_values_of_the_solve_before_clear_close_or_read_are_refused(how, read, tmp_path):
    # SCIP_ORI answered the former model's values after clear() and close()
    messages = {}
    for solver_id in DROPPING[how]:
        m = Model(solver_id)
        x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
        c = m.addConstr(2 * x <= 5, "c")
        m.setObjective(x)
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
        assert (x.X, c.Pi) == pytest.approx((2.5, 0.5))
        if how == "read":
            path = str(tmp_path / f"{solver_id}.lp")
            m.write(path)
            m.read(path)
        else:
            getattr(m, how)()
        with pytest.raises(RuntimeError, match=rf"^{read}: .* was dropped by .*{how}\(\).* of its model and cannot be used$") as e:
            x.X if read == "X" else c.Pi
        messages[solver_id] = str(e.value)
    name = {"X": "variable 'x'", "Pi": "constraint 'c'"}[read]
    dropped_by = "read()" if how == "read" else "clear() or close()"
    assert messages["SCIP_ORI"] == f"{read}: {name} was dropped by {dropped_by} of its model and cannot be used"
    if read == "X" and how != "read":
        assert messages["SCIP_ORI"] == messages["GLOP"]


@pytest.mark.parametrize(
    "indices, kw",
    [((2, 3), dict(ub=4, name="x")), ((["a", "b"],), dict(vtype=Vtype.INTEGER, lb=-1, ub=5, name="i")),
     (("k", (1, 2)), dict(vtype=Vtype.BINARY, lb=0, ub=1, name="b")), ((3,), dict(vtype=Vtype.BINARY)), ((0,), dict())],
)
def test_add_vars_matches_add_var_key_by_key(indices, kw):
    from quor.scipsolver import ScipSolver

    class KeyByKey(ScipSolver):
        calls = 0

        def addVar(self, *args, **kwargs):
            KeyByKey.calls += 1
            return super().addVar(*args, **kwargs)

    fast, slow = ScipSolver(), KeyByKey()
    a, b = fast.addVars(*indices, **kw), slow.addVars(*indices, **kw)
    assert KeyByKey.calls == len(b) and list(a.keys()) == list(b.keys())
    describe = lambda v: (v.VarName, v.LB, v.UB, v.vtype(), type(v).__name__)
    assert [describe(v) for v in a.values()] == [describe(v) for v in b.values()]
    assert [fast.numVars(t) for t in (None, *Vtype)] == [slow.numVars(t) for t in (None, *Vtype)]


def test_handles_are_made_through_a_replaced_class_until_undone(monkeypatch):
    import quor.scipsolver as mod
    from quor.variable_scip import SCIPVar

    made = []

    def counted(original):
        def init(self, *args):
            made.append(type(self).__name__)
            original(self, *args)
        return init

    class MyVar(SCIPVar):
        pass

    class MyConstr(mod._Constr):
        pass

    def build():
        s = mod.ScipSolver()
        x = s.addVar(0, 1, Vtype.CONTINUOUS, "x")
        ys = s.addVars(2, lb=0, ub=1, vtype=Vtype.BINARY, name="y")
        c = s.addConstr(x <= 1, "c")
        return [type(v).__name__ for v in (x, *ys.values(), *s.getVars(), c)]

    before = build()
    assert before == ["SCIPVar"] * 6 + ["_Constr"]
    with monkeypatch.context() as mp:
        mp.setattr(mod, "SCIPVar", MyVar)
        mp.setattr(mod, "_Constr", MyConstr)
        assert build() == ["MyVar"] * 6 + ["MyConstr"]
    with monkeypatch.context() as mp:
        mp.setattr(SCIPVar, "__init__", counted(SCIPVar.__init__))
        mp.setattr(mod._Constr, "__init__", counted(mod._Constr.__init__))
        assert build() == before and sorted(made) == sorted(before)
    made.clear()
    assert build() == before and made == []


def test_add_vars_refuses_a_type_that_is_not_a_member(m):
    with pytest.raises(ValueError, match="^addVars: vtype must be"):
        back(m).addVars(2, 2, vtype="B", name="x")
    assert m.numVars() == 0 and scip(m).getNVars(transformed=False) == 0


@pytest.mark.parametrize("sense, expected", [(ObjType.MINIMIZE, 0), (ObjType.MAXIMIZE, 2 * 3 + 4), ("MIN", 2 * 3 + 4)])
def test_weighted_objectives_and_sense(sense, expected):
    from quor.scipsolver import ScipSolver

    solver = ScipSolver(name="w")
    x = solver.addVar(0, 3, name="x")
    y = solver.addVar(0, 4, name="y")
    solver.setObjectiveN(x, 0, weight=2)
    solver.setObjectiveN(y, 1)
    assert solver.optimize(sense) is OptimizationStatus.OPTIMAL and solver.ObjVal == pytest.approx(expected)
    assert len(solver._objective_n_list) == 2


# ---- NaN is refused before SCIP sees it -------------------------------------------------

@pytest.mark.parametrize(
    "step, operation",
    [
        ("m.addVar(lb=nan)", "addVar"),
        ("m.addVar(0, nan)", "addVar"),
        ("m.addVars(2, ub=nan)", "addVars"),
        ("m.addConstr(x + y <= nan)", "addConstr"),
        ("m.addConstr(nan <= x + y)", "addConstr"),
        ("m.addConstrs([x <= 1, x + y <= nan])", "addConstrs"),
        ("m.setObjective(nan); m.optimize()", "setObjective"),
        ("m.setObjective(x + y + nan); m.optimize()", "setObjective"),
        ("m.setObjective(x + nan * y); m.optimize()", "setObjective"),
    ],
)
def test_nan_is_refused_before_scip_sees_it(m, step, operation):
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    with pytest.raises(ValueError, match=f"^{operation}: .*NaN"):
        exec(step, {"m": m, "x": x, "y": y, "nan": float("nan")})
    assert m.numConstraints() == 0 and m.numVars() == 2 and scip(m).getNVars() == 2


# ---- variables of another live model ----------------------------------------------------------

FOREIGN_STEPS = [
    "m.addConstr(a <= 3)", "m.addConstr(y + 2 * a <= 3)", "m.addConstrs([y <= 5, a <= 3])",
    "m.addRange(a, 0, 3, 'r')", "m.addGenConstrIndicator(b, True, a, quor.LESS_EQUAL, 3)",
    "m.addIndicator(b, True, a <= 3)", "m.addIndicator(a, True, y <= 3)", "m.addSOS(quor.SOS1, [y, a])",
    "m.addGenConstrMax(y, quor.EQUAL, [a], 'mx', M=100)", "m.addGenConstrMin(y, quor.EQUAL, [a], 'mn', M=100)",
    "m.addGenConstrAbs(y, a)", "m.addGenConstrMultiply(y, (a, b), 'p')", "m.addConstrOr([a <= 3, y <= 2])",
    "m.newIntervalVar(a, 1, y, 'i')", "m.setHint([(a, 1)])",
]


@pytest.mark.parametrize("other", ["live", "deleted"])
def test_a_variable_of_another_model_is_refused_and_the_model_stays_usable(other):
    # SCIP took it: every later optimize raised "SCIP: error in input data!" and exit printed SCIP's errors
    out = run(
        f"""
        import gc, quor
        for step in {FOREIGN_STEPS!r}:
            A = quor.Model("SCIP_ORI")
            a = A.addVar(0, 10, quor.INTEGER, "a")
            if {other!r} == "deleted":
                del A
                gc.collect()
            m = quor.Model("SCIP_ORI")
            y, b = m.addVar(0, 10, name="y"), m.addVar(0, 1, quor.BINARY, "b")
            m.setObjective(y + b)
            try:
                exec(step)
                print("accepted", step)
            except ValueError as exc:
                print(str(exc).split(": ", 1)[1])
            print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
        """
    ).splitlines()
    assert out == ["variable 'a' belongs to another model", "OPTIMAL 11.0"] * len(FOREIGN_STEPS)


# quor's SOS and product formulations read members that only quor's variables have: the reading of the
# arguments refuses it first
NEEDS_QUORS_VARIABLE = set()


def test_a_variable_of_a_model_made_with_pyscipopt_itself_is_refused_by_name():
    # with one of quor's SCIP models alive SCIP took it: every later optimize raised "SCIP: error in input data!"
    steps = FOREIGN_STEPS + ["m.setObjective(y + a); m.optimize()", "m.valueExpression(a + y)"]
    out = run(
        f"""
        import pyscipopt, quor
        for step in {steps!r}:
            raw = pyscipopt.Model("raw")
            a = raw.addVar("a", vtype="I", ub=10)
            m = quor.Model("SCIP_ORI")
            y, b = m.addVar(0, 10, name="y"), m.addVar(0, 1, quor.BINARY, "b")
            try:
                exec(step)
                print("accepted", step)
            except ValueError as exc:
                print(str(exc).split(": ", 1)[1])
            except AttributeError:
                print("needs", step)
            if "setObjective" in step:  # the refused objective stays the model's
                m.clear()
                y, b = m.addVar(0, 10, name="y"), m.addVar(0, 1, quor.BINARY, "b")
            m.setObjective(y + b)
            print(m.optimize(quor.MAXIMIZE).name, m.ObjVal)
        """
    ).splitlines()
    assert out == [line for step in steps for line in (
        f"needs {step}" if step in NEEDS_QUORS_VARIABLE else "variable 'a' belongs to another model", "OPTIMAL 11.0")]


def test_pyscipopts_own_variables_of_the_model_are_taken(m):
    y, b = m.addVar(0, 10, name="y"), m.addVar(0, 1, Vtype.BINARY, "b")
    raw = scip(m).addVar("r", ub=2)  # made on the model through pyscipopt, as pyscipopt lists it
    m.addConstr(y.var + b.var <= 5, "own")
    m.addConstr(y + raw <= 6, "raw")
    m.setObjective(y + b + raw)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(7)
    assert m.valueExpression(raw) == pytest.approx(1) or m.valueExpression(raw) == pytest.approx(2)


ROW_FAULTS = [
    ("m.addConstr(y + nan * a <= 3)", "a coefficient of the row is NaN"),
    ("m.addConstr(y + a <= nan)", "a side of the row is NaN"),
    ("m.addConstr(y + a <= 3, bad)", "name '\\ud800' cannot be encoded as UTF-8"),
    ("m.addConstrs([y + nan * y <= 1, a <= 3])", "a coefficient of the row is NaN"),
    ("m.addConstrs([y <= 1, a <= 3], bad)", "name '\\ud800' cannot be encoded as UTF-8"),
]


@pytest.mark.parametrize(
    "how, first",
    [
        ("pyscipopt", None),  # the only model of quor's alive: the row's other fault first
        ("alive", "ValueError variable 'a' belongs to another model"),
        ("was alive", "ValueError variable 'a' belongs to another model"),
        ("clear", "RuntimeError variable 'a' was dropped by clear() or close() of its model and cannot be used"),
    ],
)
def test_which_fault_of_a_row_with_a_foreign_variable_is_reported(how, first):
    # once another of quor's SCIP models was alive, or clear() replaced the model, the variables come first
    out = run(
        f"""
        import gc, pyscipopt, quor
        nan, bad = float("nan"), chr(0xd800)
        for step, _ in {ROW_FAULTS!r}:
            m = quor.Model("SCIP_ORI")
            if {how!r} == "clear":
                a = m.addVar(name="a")
                m.clear()
            elif {how!r} != "pyscipopt":
                A = quor.Model("SCIP_ORI")
                a = A.addVar(name="a")
            y = m.addVar(name="y")
            if {how!r} in ("pyscipopt", "was alive"):
                A = a = None
                gc.collect()
                raw = pyscipopt.Model("raw")
                a = raw.addVar("a")
            try:
                exec(step)
                print("accepted", step)
            except (ValueError, RuntimeError) as exc:
                print(type(exc).__name__, str(exc).split(": ", 1)[1].encode("ascii", "backslashreplace").decode())
            del m, y, a
            gc.collect()
        """
    ).splitlines()
    # a name is read with the arguments, before the row
    assert out == [f"ValueError {fault}" if "bad" in step else first or f"ValueError {fault}" for step, fault in ROW_FAULTS]


def test_values_of_another_models_variable_are_refused():
    # valueExpression, kpiValueByName and reportKpis over it crashed the interpreter
    out = run(
        """
        import gc, quor
        A = quor.Model("SCIP_ORI")
        o = A.addVar(0, 1, name="o")
        del A
        gc.collect()
        m = quor.Model("SCIP_ORI")
        y = m.addVar(0, 10, name="y")
        m.setObjective(y)
        m.addKpi(o + y, "k")
        print(m.optimize(quor.MAXIMIZE).name, m.valueExpression(y))
        for step in ["m.valueExpression(o)", "m.valueExpression(2 * o + y)", "m.kpiValueByName('k')", "m.reportKpis()"]:
            try:
                print("accepted", step, eval(step))
            except ValueError as exc:
                print(exc)
        """
    ).splitlines()
    refused = "valueExpression: variable 'o' belongs to another model"
    assert out == ["OPTIMAL 10.0"] + [refused] * 3 + ["===========all kpis=============", refused]


BIG_M_SITES = {
    "indicator": "m.addGenConstrIndicator(b, True, x + y, quor.LESS_EQUAL, 33, M=M)",
    "addConstrOr": "m.addConstrOr([x + y <= 33], M=M)",
    "abs": "r = m.addVar(0, 100, name='r'); m.addConstr(r <= 33); m.addGenConstrAbs(r, x, M=M)",
}


@pytest.mark.parametrize("site", BIG_M_SITES)
def test_a_big_m_of_any_numeric_type(site):
    # a numpy longdouble M crashed SCIP_ORI (pyscipopt's expression times numpy's longdouble)
    code = f"""
        import sys
        import numpy as np, quor
        for T in (int, float, np.int64, np.float32, np.float64, np.longdouble):
            m = quor.Model(sys.argv[1])
            x, y = m.addVar(0, 100, name="x"), m.addVar(0, 100, name="y")
            b = m.addVar(0, 1, quor.BINARY, "b")
            m.addConstr(b >= 1)
            M = T(100)
            {BIG_M_SITES[site]}
            m.setObjective(x + y)
            print(T.__name__, m.optimize(quor.MAXIMIZE).name, round(m.ObjVal, 6))
        """
    results = {}
    for solver in ("SCIP_ORI", "SCIP", "GUROBI"):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), solver], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        results[solver] = [line for line in proc.stdout.splitlines() if " OPTIMAL " in line]
    assert len(results["SCIP_ORI"]) == 6
    assert results["SCIP_ORI"] == results["SCIP"] == results["GUROBI"]


# ---- solves that let other threads run ---------------------------------------------------------


def test_reads_of_a_models_variables_and_rows_from_another_thread_are_refused_during_its_solve():
    # the solve held the GIL: nothing else ran, and a read during a solve would race SCIP
    out = run(
        LONG_SPLIT
        + """
    import threading
    m, x, rows = split_model(limit=3)
    solve = threading.Thread(target=m.optimize)
    solve.start()
    seen = set()
    while solve.is_alive() and len(seen) < 5:
        for name, read in [("X", lambda: x[0].X), ("VarName", lambda: x[0].VarName), ("LB", lambda: x[0].LB),
                           ("UB", lambda: x[0].UB), ("Pi", lambda: rows[0].Pi)]:
            try:
                read()
            except Exception as e:  # (no solution yet before the solve starts)
                if "refused" in str(e):
                    seen.add(f"{type(e).__name__} {e}")
    solve.join()
    print(*sorted(seen), sep="\\n")
    print(m.ObjVal >= 0, x[0].X in (0, 1))
    """
    ).splitlines()
    refused = " is refused while this model's solve runs in another thread (one thread per model)"
    assert out == ["RuntimeError " + op + refused for op in ("LB", "Pi", "UB", "VarName", "X")] + ["True True"]


def test_models_solving_in_threads_at_once_leave_ctrl_c_to_python():
    # SCIP's own Ctrl-C handler is the process's: overlapping solves would leave it in place
    out = run(
        LONG_SPLIT
        + """
    import os, signal, threading, time
    def solve(seed):
        for _ in range(3):
            m, x, rows = split_model(seed=seed, limit=0.5)
            m.optimize()
    threads = [threading.Thread(target=solve, args=(seed,)) for seed in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("handler", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            time.sleep(0.01)
        print("no KeyboardInterrupt")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    """
    ).splitlines()
    assert [line for line in out if line.split(" ")[0] in ("handler", "KeyboardInterrupt", "no")] == [
        "handler True", "KeyboardInterrupt"]


def test_exit_does_not_wait_for_a_daemon_threads_solve():
    # exit waited for the whole solve (31-33 s with a 30 s limit)
    code = textwrap.dedent(LONG_SPLIT) + textwrap.dedent(
        """
        import threading
        m, x, rows = split_model(limit=10000)
        for i in range(4):  # a harder split: minutes at least
            m.addConstr(m.Sum([((i + 3) * j % 97) * v for j, v in enumerate(x)]) <= 700 + i)
        threading.Thread(target=m.optimize, daemon=True).start()
        while True:
            try:
                m.numVars()
            except RuntimeError:
                break
        print("|exiting", flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "|exiting" in proc.stdout


# ---- pyscipopt's own types stay as they are ------------------------------------------------

RAW_COMPARISONS = [
    "x + nan <= 0",
    "x + inf <= y + inf",
    "x + inf <= 0",
    "x + y + inf <= 0",
    "x - inf >= -inf",
    "x + inf == 5",
    "x <= y + inf",
    "x + 3 <= 1e12",
    "x + 3 <= 10**12",
    "x + 3 >= -1e12",
    "x + 3 == 1e12",
    "x + 1e15 <= 1e12",
    "x + 1e15 <= np.int64(10**12)",
    "1e12 >= x + 3",
    "x + y + 3 <= 1e12",
    "x <= 1e12",
    "x + 2 * y + 3 <= 7",
]


def test_raw_pyscipopt_compares_as_without_quor():
    # quor's SCIP_ORI replaced the comparison slot of pyscipopt's Expr and Variable:
    # x + nan <= 0 and x + inf <= y + inf were taken and dropped, x + inf <= 0 never held
    out = run(
        f"""
        import math, numpy as np, pyscipopt
        nan, inf = math.nan, math.inf

        def read():
            model = pyscipopt.Model("raw")
            x, y = model.addVar("x"), model.addVar("y")
            seen = []
            for text in {RAW_COMPARISONS!r}:
                try:
                    row = eval(text)
                except Exception as exc:
                    seen.append((text, "raises", type(exc).__name__))
                    continue
                terms = sorted((tuple(v.name for v in t.vartuple), repr(c)) for t, c in row.expr.terms.items())
                seen.append((text, type(row).__name__, repr(row._lhs), repr(row._rhs), terms))
            return seen

        before = read()
        import quor
        quor.Model("SCIP_ORI")
        after = read()
        for b, a in zip(before, after):
            print(b == a, b, a)
        """
    ).splitlines()
    assert len(out) == len(RAW_COMPARISONS) and all(line.startswith("True ") for line in out), "\n".join(out)
    raised = [line for line in out if "'raises', 'AssertionError'" in line]
    assert len(raised) == 7  # the six with an infinite constant and the NaN


def _answer(solver_id, add, objective=lambda x, y, b: x + y + 5 * b):
    """(status name, maximised objective) of x, y in [0, 10] and b binary, or the exception type."""
    m = Model(solver_id)
    x, y = m.addVar(0, 10, Vtype.CONTINUOUS, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    try:
        add(m, x, y, b)
    except (AssertionError, ValueError) as exc:
        rows = m.numConstraints()
        m.setObjective(x + y + 5 * b)  # a refused call leaves the model as it was
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(25), rows
        return type(exc)
    m.setObjective(objective(x, y, b))
    status = m.optimize(ObjType.MAXIMIZE)
    return status.name, round(m.ObjVal, 6) if status is OptimizationStatus.OPTIMAL else None


INFINITE_CONSTANT_ROWS = {
    "row": lambda m, x, y, b: m.addConstr(x + y + math.inf <= 0),
    "addIndicator": lambda m, x, y, b: m.addIndicator(b, True, x + y + math.inf <= 0),
    "addConstrOr": lambda m, x, y, b: m.addConstrOr([x + y + math.inf <= 0, x <= 4], 1, CmpType.GREATER_EQUAL),
    "inf - inf": lambda m, x, y, b: m.addConstr(x + math.inf <= y + math.inf),
}


@pytest.mark.parametrize("form", INFINITE_CONSTANT_ROWS)
def test_an_infinite_constant_in_pyscipopts_expression_is_pyscipopts_to_refuse(form):
    # quor answered these through the comparison slot it had put in pyscipopt's Expr
    assert _answer("SCIP_ORI", INFINITE_CONSTANT_ROWS[form]) is AssertionError


OWN_ROWS = {
    # the side never holds: b takes 0
    "gci inf": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + math.inf, CmpType.LESS_EQUAL, 5), ("OPTIMAL", 20)),
    "gci -inf": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x - math.inf, CmpType.GREATER_EQUAL, 0),
                 ("OPTIMAL", 20)),
    "gci inf ==": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + math.inf, CmpType.EQUAL, 5), ("OPTIMAL", 20)),
    # the side is open: the row holds whatever b is
    "gci open": (lambda m, x, y, b: m.addGenConstrIndicator(b, False, y, CmpType.GREATER_EQUAL, x - math.inf),
                 ("OPTIMAL", 25)),
    "gci open <=": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x - math.inf, CmpType.LESS_EQUAL, 5),
                    ("OPTIMAL", 25)),
    "gci at INFINITY": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + 1e15, CmpType.LESS_EQUAL, quor.INFINITY),
                        ("OPTIMAL", 25)),
    "gci inf at INFINITY": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + math.inf, CmpType.LESS_EQUAL,
                                                                       quor.INFINITY), ("OPTIMAL", 25)),
    # an equality at INFINITY keeps its other side: x + y + 3 >= INFINITY never holds here
    "gci == INFINITY": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + y + 3, CmpType.EQUAL, quor.INFINITY),
                        ("OPTIMAL", 20)),
    "gci == INFINITY far": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + 1e15, CmpType.EQUAL, quor.INFINITY),
                            ("OPTIMAL", 25)),
    "gci == -INFINITY": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x - 3, CmpType.EQUAL, -quor.INFINITY),
                         ("OPTIMAL", 20)),
    "gci inf - inf": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + math.inf, CmpType.LESS_EQUAL, y + math.inf),
                      ValueError),
    "range T0": (lambda m, x, y, b: m.addRange(x + y + 1e12 + 7, 1e12 + 9, 1e12 + 12), ("OPTIMAL", 10)),
    "range at INFINITY": (lambda m, x, y, b: m.addRange(x + y + 1e15, -quor.INFINITY, quor.INFINITY), ("OPTIMAL", 25)),
    "range -inf": (lambda m, x, y, b: m.addRange(x + y - math.inf, 0, 5), ("INFEASIBLE", None)),
    "range inf - inf": (lambda m, x, y, b: m.addRange(x + y + math.inf, 0, math.inf), ValueError),
}


@pytest.mark.parametrize("case", OWN_ROWS)
def test_rows_quor_writes_itself_gather_an_infinite_constant(case):
    # addGenConstrIndicator and addRange compare their sides themselves: their constant,
    # infinite or beside a side at INFINITY, is judged as on OR-tools, not moved by pyscipopt
    add, expected = OWN_ROWS[case]
    assert {s: _answer(s, add) for s in ("SCIP", "SCIP_ORI")} == {"SCIP": expected, "SCIP_ORI": expected}


def _kinds():
    kinds = {"int": int, "np.int64": np.int64, "np.float64": np.float64, "Fraction": Fraction, "Decimal": Decimal}
    assert float(np.float32(INF)) != INF  # np.float32 holds no number at exactly INFINITY
    return kinds


np = pytest.importorskip("numpy")

AT_INFINITY = {
    # (add with the side s at INFINITY, answers on OR-tools, on SCIP_ORI)
    "or <=": (lambda m, x, y, b, s: m.addConstrOr([x + 3 <= s, x <= 4], 1, CmpType.GREATER_EQUAL), 25, 25),
    "or >=": (lambda m, x, y, b, s: m.addConstrOr([x - 3 >= -s, x <= 4], 1, CmpType.GREATER_EQUAL), 25, 25),
    # pyscipopt moves the constant onto a side written at INFINITY: x <= 1e12 - 1e15 never holds
    "or <= far": (lambda m, x, y, b, s: m.addConstrOr([x + 1e15 <= s, x <= 4], 1, CmpType.GREATER_EQUAL), 25, 19),
    "ind <=": (lambda m, x, y, b, s: m.addIndicator(b, True, x + 3 <= s), 25, 25),
    "ind >=": (lambda m, x, y, b, s: m.addIndicator(b, True, x - 3 >= -s), 25, 25),
    "ind <= far": (lambda m, x, y, b, s: m.addIndicator(b, True, x + 1e15 <= s), 25, 20),
    "gci <= far": (lambda m, x, y, b, s: m.addGenConstrIndicator(b, True, x + 1e15, CmpType.LESS_EQUAL, s), 25, 25),
    "gci >= far": (lambda m, x, y, b, s: m.addGenConstrIndicator(b, True, x - 1e15, CmpType.GREATER_EQUAL, -s), 25, 25),
    "range far": (lambda m, x, y, b, s: m.addRange(x + 1e15, -s, s), 25, 25),
}


@pytest.mark.parametrize("case", AT_INFINITY)
def test_a_side_at_infinity_of_any_numeric_type_reads_as_the_int(case):
    # x + 1e15 <= np.int64(INFINITY) never held on SCIP_ORI where the int INFINITY was open
    add, ortools, scip_ori = AT_INFINITY[case]
    # OR-tools' addRange reads a Decimal side (TypeError) and a Fraction one (INFEASIBLE) its own way yet
    runs = [(s, kind) for s in ("SCIP", "SCIP_ORI") for kind in _kinds()
            if not (case.startswith("range") and s == "SCIP" and kind in ("Decimal", "Fraction"))]
    answers = {(s, kind): _answer(s, lambda m, x, y, b: add(m, x, y, b, _kinds()[kind](INF))) for s, kind in runs}
    assert answers == {(s, kind): ("OPTIMAL", ortools if s == "SCIP" else scip_ori) for s, kind in runs}


from or_refusals import OR_REFUSALS, or_refusal_leaves_model  # noqa: E402


@pytest.mark.parametrize("case", OR_REFUSALS)
@pytest.mark.parametrize("solver_id", ["SCIP_ORI", "SCIP"])
def test_a_refused_or_row_leaves_the_model_as_it_was(solver_id, case):
    # both added the switches and rows ahead of the refused part
    or_refusal_leaves_model(solver_id, case)


# ---- numbers beyond a double and 1-element arrays -------------------------------------------

WIDE_NUMBERS = {
    # a side beyond a double is open with its sense and never met against it
    "range high 1e400": (lambda m, x, y, b: m.addRange(x + y, 0, Decimal("1e400")), ("OPTIMAL", 25)),
    "range low 1e400": (lambda m, x, y, b: m.addRange(x + y, Decimal("1e400"), Decimal("1e401")), ("INFEASIBLE", None)),
    "range low -10**400": (lambda m, x, y, b: m.addRange(x + y + 3, -10**400, 7), ("OPTIMAL", 9)),
    "gci <= 10**400": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + y, CmpType.LESS_EQUAL, 10**400),
                       ("OPTIMAL", 25)),
    "gci >= 10**400": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + y, CmpType.GREATER_EQUAL, 10**400),
                       ("OPTIMAL", 20)),
    "gci >= -Decimal 1e400": (lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x + 2, CmpType.GREATER_EQUAL,
                                                                         -Decimal("1e400")), ("OPTIMAL", 25)),
    # a coefficient beyond a double is refused
    "x * 10**400": (lambda m, x, y, b: m.addConstr(x * 10**400 <= 1), ValueError),
    "Decimal 1e400 * x": (lambda m, x, y, b: m.addConstr(Decimal("1e400") * x + y <= 1), ValueError),
    "x * -Decimal 1e400": (lambda m, x, y, b: m.addConstr(y + x * -Decimal("1e400") <= 1), ValueError),
    # a 0-d array is the number it holds
    "gci <= 0-d uint64": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + y, CmpType.LESS_EQUAL,
                                                                     np.array(17, dtype=np.uint64)), ("OPTIMAL", 22)),
}


@pytest.mark.parametrize("case", WIDE_NUMBERS)
def test_numbers_beyond_a_double_read_as_on_or_tools(case):
    # SCIP_ORI raised OverflowError (a row left behind by addRange), or SCIP's own error
    add, expected = WIDE_NUMBERS[case]
    assert {s: _answer(s, add) for s in ("SCIP", "SCIP_ORI")} == {"SCIP": expected, "SCIP_ORI": expected}


@pytest.mark.parametrize("lo, hi", [(Fraction(10**15), 10**16), (Decimal("1e400"), Decimal("1e401")), (0, -Decimal("1e400"))],
                         ids=["low 1e15", "low 1e400", "high -1e400"])
def test_a_range_with_a_side_that_never_holds_is_infeasible_however_far_the_variable_reaches(lo, hi):
    # x >= 0 unbounded above: the low side of 1e15 went as its number, and x reached it
    answers = {}
    for solver_id in ("SCIP", "SCIP_ORI"):
        m = Model(solver_id)
        x = m.addVar(0, None, Vtype.CONTINUOUS, "x")
        m.setObjective(x)
        m.addRange(x + 0, lo, hi, "r")
        answers[solver_id] = m.optimize(ObjType.MAXIMIZE)
    assert answers == {"SCIP": OptimizationStatus.INFEASIBLE, "SCIP_ORI": OptimizationStatus.INFEASIBLE}


def test_a_long_fraction_side_of_an_indicator_is_open():
    # pyscipopt's float() of Fraction(10**400 + 1, 3) raised OverflowError
    add = lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x, CmpType.LESS_EQUAL, Fraction(10**400 + 1, 3))  # noqa: E731
    assert _answer("SCIP_ORI", add) == ("OPTIMAL", 25)


ARRAYS = {
    "addVar lb": lambda m, x, b: m.addVar(np.array([3]), 10),
    "addVar ub": lambda m, x, b: m.addVar(0, np.array([3])),
    "addVars ub": lambda m, x, b: m.addVars(2, ub=np.array([3])),
    "addRange side": lambda m, x, b: m.addRange(x + 0, np.array([3]), 10),
    "addRange expr": lambda m, x, b: m.addRange(x + np.array([3]), 0, 10),
    "gci side": lambda m, x, b: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, np.array([3])),
    "gci lhs": lambda m, x, b: m.addGenConstrIndicator(b, True, x + np.array([1]), CmpType.LESS_EQUAL, 3),
    "row side": lambda m, x, b: m.addConstr(x <= np.array([3])),
    "addConstrs": lambda m, x, b: m.addConstrs([x <= 4, x <= np.array([3])]),
}


def _numpy_takes_one_element():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            float(np.array([1]))
        except TypeError:
            return False
    return True


@pytest.mark.parametrize("case", ARRAYS)
@pytest.mark.parametrize("solver_id", ["SCIP_ORI", pytest.param("GUROBI", marks=pytest.mark.skipif(
    importlib.util.find_spec("gurobipy") is None, reason="gurobipy is not installed"))])
def test_a_one_element_array_is_refused_and_the_model_unchanged(solver_id, case):
    if solver_id == "GUROBI" and case in ("addRange expr", "gci lhs") and _numpy_takes_one_element():
        pytest.skip("numpy before 2.3 hands gurobipy's operator the array's item")
    # SCIP_ORI made the variable before numpy's TypeError, and took a row of an array to
    # pyscipopt's AssertionError; GUROBI left it to GurobiError (its reader of the operands now
    # refuses an array where an expression goes, naming the call)
    m = Model(solver_id)
    x, b = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 1, Vtype.BINARY, "b")
    with pytest.raises(TypeError, match=r"must not be an array|^\w+: \w+ must be .* of the model, got array\("):
        ARRAYS[case](m, x, b)
    assert (m.numVars(), m.numConstraints()) == (2, 0)
    m.setObjective(x + 10 * b)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(20)


@pytest.mark.parametrize("make", [
    lambda x, b: x + np.array([3]) <= 5, lambda x, b: np.array([2]) * x <= 5, lambda x, b: x >= np.array([1]),
], ids=["constant", "coefficient", "side"])
@pytest.mark.parametrize("form", ["addConstr", "addIndicator", "addConstrOr"])
def test_a_row_of_an_array_is_refused_and_the_model_unchanged(form, make):
    m = Model("SCIP_ORI")
    x, b = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 1, Vtype.BINARY, "b")
    row = make(x, b)
    add = {"addConstr": lambda: m.addConstr(row), "addIndicator": lambda: m.addIndicator(b, True, row),
           "addConstrOr": lambda: m.addConstrOr([x <= 2, row], 1, CmpType.GREATER_EQUAL)}[form]
    with pytest.raises(TypeError, match=f"^{form}: .* must not be an array"):
        add()
    assert (m.numVars(), m.numConstraints()) == (2, 0)
