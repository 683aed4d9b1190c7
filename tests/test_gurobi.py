"""GurobiSolver over gurobipy: model building, solving and the general constraints.

Models stay small: the pip build of Gurobi carries a size-limited licence."""
import math
import os
import random
import subprocess
import sys
import textwrap
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

gp = pytest.importorskip("gurobipy")

import quor  # noqa: E402,F401
from quor.constants import CmpType, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from quor.gurobisolver import GurobiSolver, _get_gb_type, _get_type  # noqa: E402
from quor.variable import IntervalVar  # noqa: E402

INF = 10**12
GRB = gp.GRB
EQ, LE, GE = CmpType.EQUAL, CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL


@pytest.fixture
def s():
    solver = GurobiSolver("g")
    yield solver
    solver.close()


def raw(solver):
    """The gurobipy Model behind a GurobiSolver."""
    return solver._GurobiSolver__model


def rows(solver):
    """(name, lhs text, sense, rhs) of every linear row, in order."""
    m = raw(solver)
    m.update()
    return [(c.ConstrName, str(m.getRow(c)), c.Sense, c.RHS) for c in m.getConstrs()]


def terms(solver):
    """(name, {variable name: coefficient}, sense, rhs) of every linear row, in order."""
    m = raw(solver)
    m.update()
    out = []
    for c in m.getConstrs():
        row = m.getRow(c)
        coeffs = {row.getVar(i).VarName: row.getCoeff(i) for i in range(row.size())}
        out.append((c.ConstrName, coeffs, c.Sense, c.RHS))
    return out


def solve(solver, objective, sense=ObjType.MINIMIZE):
    solver.setObjective(objective)
    assert solver.optimize(sense) == OptimizationStatus.OPTIMAL
    return solver.ObjVal


def run(code):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()[-1]


# ---- module load and the members on gp.tupledict ---------------------------

MEMBERS = ["quicksum", "quickprod", "quickselect", "keyset", "keyPatternSet"]


def test_members_appear_only_when_the_back_end_loads():
    last = run(f"""
        import gurobipy as gp
        names = {MEMBERS!r}
        before = [hasattr(gp.tupledict, n) for n in names]
        import quor
        after_quor = [hasattr(gp.tupledict, n) for n in names]
        import quor.gurobisolver
        from quor.tupledict import tupledict as td
        own = gp.tupledict.__dict__
        same = [gp.tupledict.quicksum is own["sum"], gp.tupledict.quickprod is own["prod"],
                gp.tupledict.quickselect is own["select"], gp.tupledict.keyset is td._key_set_for_gurobi,
                gp.tupledict.keyPatternSet is td.keyPatternSet]
        print(any(before), any(after_quor), same)
    """)
    assert last == "False False [True, True, True, True, True]"


def test_a_missing_gurobipy_changes_nothing():
    last = run(f"""
        import sys
        import gurobipy as gp
        sys.modules["gurobipy"] = None
        import quor
        try:
            import quor.gurobisolver
        except ImportError as e:
            print("quor.gurobisolver" in sys.modules, [hasattr(gp.tupledict, n) for n in {MEMBERS!r}])
    """)
    assert last == "False [False, False, False, False, False]"


@pytest.fixture
def container(s):
    def make(keys):
        return gp.tupledict({k: s.addVar(name="") for k in keys})
    return make


@pytest.mark.parametrize("keys, call, pattern, expected", [
    ([(1, 2), (1, 3), (2, 2)], "keyset", ("*", "-"), [[1], [2]]),
    ([(1, 2), (1, 3), (2, 2)], "keyPatternSet", ("*", "-"), [[1, "*"], [2, "*"]]),
    ([(1, 2), (1, 3), (2, 2)], "keyset", (1, "*"), [[1, 2], [1, 3]]),
    ([(1, 2), (1, 3), (2, 2)], "keyset", ([1, 2], 2), [[1, 2], [2, 2]]),
    ([3, 1, 2], "keyset", ("*",), [1, 2, 3]),
    ([3, 1, 2], "keyset", ([2, 3],), [2, 3]),
    ([3, 1, 2], "keyPatternSet", ("-",), [1, 2, 3]),
    ([(1, 2, 3), (1, 4, 3), (2, 2, 5)], "keyset", (1, "-", "*"), [[1, 3]]),
    ([(1, 2, 3), (1, 4, 3), (2, 2, 5)], "keyPatternSet", (1, "-", "*"), [[1, "*", 3]]),
])
def test_pattern_members(container, keys, call, pattern, expected):
    assert getattr(container(keys), call)(*pattern) == expected


def test_keyset_refuses_a_float_and_sees_new_keys(container):
    td = container([(1, 2), (2, 2)])
    with pytest.raises(ValueError) as e:
        td.keyset(1.5, "*")
    assert str(e.value) == "匹配模式1.5异常"
    assert td.keyset("*", "-") == [[1], [2]]
    td[3, 7] = td[1, 2]
    assert td.keyset("*", "-") == [[1], [2], [3]]


@pytest.mark.parametrize("quick, own, args", [
    ("quicksum", "sum", ("*", 1)),
    ("quickprod", "prod", ({(0, 1): 2.0, (1, 1): 3.0}, "*", 1)),
    ("quickselect", "select", (1, "*")),
])
def test_synonyms_of_gurobipy_members(container, quick, own, args):
    td = container([(0, 1), (1, 1), (1, 2)])
    assert str(getattr(td, quick)(*args)) == str(getattr(td, own)(*args))


# ---- the facade's example, on the back end ---------------------------------

def test_binary_grid_example(s):
    x = s.addVars(2, 3, vtype=Vtype.BINARY, name="x")
    s.addConstr(x.quicksum() <= 2, "c")
    s.setObjective(x.quickprod({k: k[0] + k[1] for k in x.keys()}))
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert s.ObjVal == 5
    assert type(x) is gp.tupledict and x.keyset("*", "-") == [[0], [1]]
    assert s.getVarType(x[0, 0]) is Vtype.BINARY
    assert s.numVars() == 6 and x[1, 2].VarName == "x[1,2]"
    for op in ("iterations", "nodes"):
        with pytest.raises(NotImplementedError) as e:
            getattr(s, op)()
        assert e.value.args == ()


# ---- variables ---------------------------------------------------------------

def test_add_var_defaults(s):
    v = s.addVar()
    raw(s).update()
    assert type(v) is gp.Var
    # an open bound reaches Gurobi as its own infinity (read back as inf); gurobipy names the variable
    assert (v.LB, v.UB, v.VType, v.VarName) == (0.0, float("inf"), GRB.CONTINUOUS, "C0")


@pytest.mark.parametrize("vtype, gtype, back", [
    (Vtype.BINARY, GRB.BINARY, Vtype.BINARY),
    (Vtype.INTEGER, GRB.INTEGER, Vtype.INTEGER),
    (Vtype.CONTINUOUS, GRB.CONTINUOUS, Vtype.CONTINUOUS),
])
def test_variable_types(s, vtype, gtype, back):
    v = s.addVar(0, 1, vtype, "v")
    vs = s.addVars(2, vtype=vtype)
    assert s.getVarType(v) is back and s.getVarType(vs[1]) is back  # reads after an update
    assert v.VType == gtype and _get_gb_type(vtype) == gtype and _get_type(gtype) is back


@pytest.mark.parametrize("vtype", ["I", GRB.INTEGER, "B", 1, Vtype.BINARY.value, None])
def test_foreign_vtype_is_refused_before_gurobipy(s, vtype):
    # None made a continuous variable
    message = f"addVar: vtype must be Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER, got {vtype!r}"
    with pytest.raises(ValueError) as e:
        s.addVar(0, 5, vtype, "v")
    assert str(e.value) == message
    with pytest.raises(ValueError):
        s.addVars(3, vtype=vtype)
    assert s.numVars() == 0


def test_add_vars_passes_indices_and_settings(s):
    x = s.addVars([1, 2], ["a"], lb=-1, ub=3, vtype=Vtype.INTEGER, name="x")
    raw(s).update()
    assert list(x.keys()) == [(1, "a"), (2, "a")]
    assert [(v.VarName, v.LB, v.UB, v.VType) for v in x.values()] == [
        ("x[1,a]", -1, 3, GRB.INTEGER), ("x[2,a]", -1, 3, GRB.INTEGER)]


def test_add_vars_takes_the_indices_gurobipy_takes(s):
    # a range and a str's characters, as gurobipy reads them
    x = s.addVars(range(1, 3), "ab", name="x")
    assert list(x.keys()) == [(1, "a"), (1, "b"), (2, "a"), (2, "b")]


@pytest.mark.parametrize("index", [None, 3j, np.complex128(1), math.nan, 1.5, np.float64(2), b"q", bytearray(b"q")])
def test_add_vars_refuses_an_index_gurobipy_would_misread(s, index):
    # gurobipy raised its own errors or read bytes as their codes
    with pytest.raises(TypeError, match=r"^addVars: an index must be an int or a collection of keys, got "):
        s.addVars(2, index, name="x")
    assert s.numVars() == 0


def test_get_vars_sees_variables_not_yet_updated(s):
    a, b = s.addVar(name="a"), s.addVar(name="b")
    assert s.getVars() == [a, b]


@pytest.mark.parametrize("vtype, expected", [
    (None, 6), (Vtype.CONTINUOUS, 3), (Vtype.INTEGER, 1), (Vtype.BINARY, 2), ("other", 2),
])
def test_num_vars(s, vtype, expected):
    s.addVars(3)
    s.addVars(2, vtype=Vtype.BINARY)
    s.addVar(0, 9, Vtype.INTEGER)
    assert s.numVars(vtype) == expected


# ---- constraints ---------------------------------------------------------------

def test_add_constr_range_and_counts(s):
    x, y = s.addVar(name="x"), s.addVar(name="y")
    c = s.addConstr(x + y <= 5, "c")
    assert type(c) is gp.Constr
    assert s.addRange(x - y, 1, 3, "r") is None  # bounds not compared by the back end
    assert s.numConstraints() == 2
    assert s.getConstrs()[0].ConstrName == "c"
    assert rows(s)[0] == ("c", "x + y", "<", 5)


@pytest.mark.parametrize("build, expected", [
    (lambda x, y: (x, y + 2, 8), [("r", {"x": 1, "y": -1}, ">", 2), ("r", {"x": 1}, "<", 8)]),
    (lambda x, y: (x + 1, 0, 2 * y - 3), [("r", {"x": 1}, ">", -1), ("r", {"x": 1, "y": -2}, "<", -4)]),
    (lambda x, y: (x, y, y + 0), [("r", {"x": 1, "y": -1}, ">", 0), ("r", {"x": 1, "y": -1}, "<", 0)]),
])
def test_a_range_with_an_expression_side_is_a_row_for_each_side(s, build, expected):
    # Gurobi's own range takes numbers only: each side moves into a row of its own
    x, y = s.addVar(0, 10, Vtype.CONTINUOUS, "x"), s.addVar(0, 10, Vtype.CONTINUOUS, "y")
    assert s.addRange(*build(x, y), "r") is None
    assert terms(s) == expected


def test_add_constrs_names_a_generator_expression_by_its_loop(s):
    x = s.addVars(2, 2, name="x")
    assert s.addConstrs((x[i, j] <= i + j for i in range(2) for j in range(2)), "c") is None
    assert [r[0] for r in rows(s)] == ["c[0,0]", "c[0,1]", "c[1,0]", "c[1,1]"]


@pytest.mark.parametrize("form", ["list", "genexpr"])
@pytest.mark.parametrize("coeff, side, expected", [
    (float("nan"), 3, ValueError), (np.float64("nan"), 3, ValueError), (1, 10**12, 10), (1, 1e15, 10),
])
def test_add_constrs_checks_a_generator_expression_as_a_list(form, coeff, side, expected):
    # x + y <= side on the rows' second key, maximise x + y with x, y <= 10 / 5
    m = quor.Model("GUROBI")
    x = m.addVars(2, ub=10, name="x")
    m.setObjective(x[0] + x[1])
    rows = ((x[0] + coeff * x[1] <= side * (j + 1) if j else x[1] <= 5) for j in range(2))
    if form == "list":
        rows = list(rows)
    if expected is ValueError:
        with pytest.raises(ValueError, match="addConstrs: a coefficient of the row is NaN"):
            m.addConstrs(rows, "c")
        return
    m.addConstrs(rows, "c")
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == 15
    # the open side reads as no bound at all, as on the other back ends
    other = quor.Model("SCIP")
    y = other.addVars(2, ub=10, name="x")
    other.setObjective(y[0] + y[1])
    other.addConstrs([y[1] <= 5, y[0] + y[1] <= side * 2], "c")
    assert other.optimize(quor.MAXIMIZE) is quor.OPTIMAL and other.ObjVal == 15


def test_checked_generator_expressions_keep_gurobipys_row_names(s):
    raw = gp.Model()
    raw.Params.OutputFlag = 0
    rx = raw.addVars(3, 3, name="x")
    x = s.addVars(3, 3, name="x")
    for make in [
        lambda x: (x[i, j] <= 1 for i in range(2) for j in range(3) if (lambda: i)() == 1),
        lambda x: (x[i, 0] <= i for i in range(3)),
        lambda x: (x[0, 0] <= 1 for i in ["a", "b"]),
        lambda x: (x[0, 0] <= 1 for t in [(1, 2), (3, "z")]),
        lambda x: (x[0, 0] <= 1 for t in [1.5, None]),
    ]:
        raw.addConstrs(make(rx), name="d")
        s.addConstrs(make(x), "d")
    raw.update()
    assert [r[0] for r in rows(s)] == [c.ConstrName for c in raw.getConstrs()]
    assert len(rows(s)) == 12


def _gen(x):
    yield x[0] <= 1
    yield x[1] <= 2


@pytest.mark.parametrize("make", [
    lambda x: [x[0] <= 1, x[1] <= 2],
    lambda x: (x[0] <= 1, x[1] <= 2),
    lambda x: map(lambda k: x[k] <= k + 1, [0, 1]),
    lambda x: iter([x[0] <= 1, x[1] <= 2]),
    _gen,
])
@pytest.mark.parametrize("name, names", [("c", ["c[0]", "c[1]"]), ("", ["R0", "R1"]), (None, ["R0", "R1"])])
def test_add_constrs_row_by_row(s, make, name, names):
    x = s.addVars(2, name="x")
    assert s.addConstrs(make(x), name) is None
    assert rows(s) == [(names[0], "x[0]", "<", 1), (names[1], "x[1]", "<", 2)]


def test_add_constrs_long_rows_keep_short_names(s):
    x = s.addVars(40, name="a_rather_long_variable_name")
    s.addConstrs([x.sum() <= 1, x.sum() >= 0], "c")
    assert [r[0] for r in rows(s)] == ["c[0]", "c[1]"]


def test_add_constrs_of_nothing(s):
    assert s.addConstrs([], "c") is None
    assert s.numConstraints() == 0


def test_new_interval_var(s):
    a, d, e = s.addVar(name="a"), s.addVar(name="d"), s.addVar(name="e")
    iv = s.newIntervalVar(a, d, e, "iv")
    assert type(iv) is IntervalVar and (iv.start, iv.size, iv.end) == (a, d, e)
    assert rows(s) == [("iv", "a + d + -1.0 e", "=", 0)]


@pytest.mark.parametrize("kind, gtype", [(SOSType.SOS1, 1), (SOSType.SOS2, 2), (1, 1), (2, 2)])
def test_add_sos(s, kind, gtype):
    a, b = s.addVar(ub=4), s.addVar(ub=4)
    assert s.addSOS(kind, [a, b], name="ignored") is None
    m = raw(s)
    m.update()
    t, members, weights = m.getSOS(m.getSOSs()[0])
    assert (t, members) == (gtype, [a, b])


# ---- values, settings, files ---------------------------------------------------

def test_value_expression(s):
    x = s.addVar(2, 2, name="x")
    solve(s, x)
    assert [s.valueExpression(v) for v in (3, 2.5, True)] == [3, 2.5, True]
    assert type(s.valueExpression(True)) is bool
    assert s.valueExpression(x) == 2 and s.valueExpression(3 * x + 1) == 7
    with pytest.raises(AttributeError):
        s.valueExpression("x")


def test_settings_reach_the_model(s):
    s.setNumThreads(2)
    s.setTimeLimit(60)
    m = raw(s)
    assert (m.Params.Threads, m.Params.TimeLimit) == (2, 60)
    x = s.addVar(0, 3, Vtype.INTEGER)
    solve(s, x)
    assert s.wall_time() == pytest.approx(m.Runtime * 1000)


def test_set_hint_sets_start_values(s):
    x, y = s.addVar(ub=5, name="x"), s.addVar(ub=5, name="y")
    assert s.setHint([(x, 3), (y, 1.5)]) is None
    assert s.setHint([]) is None
    raw(s).update()
    assert (x.Start, y.Start) == (3, 1.5)


def test_write_and_read(s, tmp_path):
    x = s.addVar(ub=4, name="x")
    s.addConstr(x >= 1, "c")
    path = str(tmp_path / "m.lp")
    assert s.write(path, obfuscated=True) is None
    assert "c:" in open(path).read()


def small_gurobi_file(path):
    m = gp.Model("file")
    m.Params.OutputFlag = 0
    x, y = m.addVar(vtype=GRB.BINARY, name="x"), m.addVar(vtype=GRB.BINARY, name="y")
    m.addConstr(x + y >= 1, "c")
    m.setObjective(3 * x + 2 * y, GRB.MINIMIZE)
    m.write(str(path))
    m.dispose()


@pytest.mark.parametrize("suffix", [".lp", ".mps", ".LP", ".rlp", ".rew", ".opb", ".lp.gz", ".mps.bz2", ".mps.xz",
                                    ".lp.zip"])
def test_read_loads_a_model_file_with_the_parameters_set(s, tmp_path, suffix):
    path = tmp_path / ("m" + suffix)
    small_gurobi_file(path)
    s.addVar(name="old")
    s.setNumThreads(2)
    s.setTimeLimit(60)
    before = raw(s)
    assert s.read(str(path)) is None
    assert raw(s) is not before and s.numVars() == 2 and s.numConstraints() == 1
    assert (raw(s).Params.Threads, raw(s).Params.TimeLimit) == (2, 60)
    assert s.optimize() is OptimizationStatus.OPTIMAL and s.ObjVal == 2


def test_read_takes_a_path_object_and_other_files_go_to_the_model(s, tmp_path):
    path = tmp_path / "m.mps"
    small_gurobi_file(path)
    s.read(path)
    assert s.numVars() == 2
    model = raw(s)
    prm = tmp_path / "p.prm"
    prm.write_text("Threads 3\n")
    s.read(str(prm))
    assert raw(s) is model and model.Params.Threads == 3


@pytest.mark.parametrize("content", [None, "not a model at all\n"])
def test_a_failed_read_leaves_the_model(s, tmp_path, content):
    path = tmp_path / "bad.lp"
    if content is not None:
        path.write_text(content)
    x = s.addVar(ub=4, name="x")
    s.setObjective(x)
    before = raw(s)
    with pytest.raises(gp.GurobiError):
        s.read(str(path))
    assert raw(s) is before and s.numVars() == 1
    assert s.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and s.ObjVal == 4


# ---- objectives and solving ------------------------------------------------------

@pytest.mark.parametrize("obj_type, sense, value", [
    (ObjType.MINIMIZE, GRB.MINIMIZE, 1), (ObjType.MAXIMIZE, GRB.MAXIMIZE, 4), ("MAX", GRB.MINIMIZE, 1),
])
def test_optimize_sets_the_sense(s, obj_type, sense, value):
    x = s.addVar(1, 4, name="x")
    s.setObjective(x)
    assert s.optimize(obj_type) == OptimizationStatus.OPTIMAL
    assert raw(s).ModelSense == sense and s.ObjVal == value


def test_optimize_default_is_minimize(s):
    x = s.addVar(1, 4, name="x")
    s.setObjective(x)
    assert s.optimize() == OptimizationStatus.OPTIMAL and raw(s).ModelSense == GRB.MINIMIZE


@pytest.mark.parametrize("field, value, param, expected", [
    ("TimeLimit", 60, "TimeLimit", 60),
    ("TimeLimit", 0, "TimeLimit", math.inf),
    ("MIPGap", 0.01, "MIPGap", 0.01),
    ("MIPGap", None, "MIPGap", 1e-4),
    ("Precision", 1e-7, "FeasibilityTol", 1e-7),
    ("Precision", None, "FeasibilityTol", 1e-6),
    ("EnableOutput", True, "OutputFlag", 1),
    ("EnableOutput", False, "OutputFlag", 0),
])
def test_optimize_applies_params(s, field, value, param, expected, capsys):
    x = s.addVar(1, 4)
    s.setObjective(x)
    setattr(s.Params, field, value)
    s.optimize()
    assert raw(s).getParamInfo(param)[2] == pytest.approx(expected)


def test_output_flag_follows_enable_output_at_every_optimize(s, tmp_path, capfd):
    # OutputFlag 0 is only read where it already holds: a change made on the model since is undone
    x = s.addVar(1, 4)
    s.setObjective(x)
    prm = tmp_path / "loud.prm"
    prm.write_text("OutputFlag 1\n")
    seen = []
    for change in [None, lambda: setattr(raw(s).Params, "OutputFlag", 1), lambda: s.read(str(prm)),
                   lambda: setattr(s.Params, "EnableOutput", True), lambda: setattr(s.Params, "EnableOutput", False)]:
        if change:
            change()
        capfd.readouterr()
        s.optimize()
        seen.append((raw(s).Params.OutputFlag, "Optimal objective" in capfd.readouterr().out))
    assert seen == [(0, False), (0, False), (0, False), (1, True), (0, False)]


def test_params_stay_applied(s):
    x = s.addVar(1, 4)
    s.setObjective(x)
    s.Params.MIPGap = 0.05
    s.optimize()
    s.Params.MIPGap = None
    s.optimize()
    assert raw(s).Params.MIPGap == 0.05


def market_split(solver, m=6, seed=3):
    """A market-split instance with slacks: feasible at once, hard to prove optimal."""
    rnd = random.Random(seed)
    n = 10 * (m - 1)
    a = [[rnd.randint(0, 99) for _ in range(n)] for _ in range(m)]
    x = solver.addVars(n, vtype=Vtype.BINARY)
    plus, minus = solver.addVars(m), solver.addVars(m)
    for i in range(m):
        solver.addConstr(gp.quicksum(a[i][j] * x[j] for j in range(n)) + plus[i] - minus[i] == sum(a[i]) // 2, "")
    solver.setObjective(plus.sum() + minus.sum())
    solver.setNumThreads(1)


@pytest.mark.parametrize("limit, status", [
    (0.5, OptimizationStatus.FEASIBLE), (1e-9, OptimizationStatus.NO_SOLUTION_FOUND),
])
def test_time_limit_status_depends_on_a_solution(s, limit, status):
    market_split(s)
    s.Params.TimeLimit = limit
    assert s.optimize() == status
    assert raw(s).Status == GRB.TIME_LIMIT


def test_statuses(s):
    x = s.addVar(0, 1, name="x")
    c = s.addConstr(x >= 2, "c")
    s.setObjective(x)
    assert s.optimize() == OptimizationStatus.INFEASIBLE
    raw(s).remove(c)
    y = s.addVar(lb=0, ub=GRB.INFINITY, name="y")
    s.setObjective(y)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.UNBOUNDED


def test_other_statuses_are_errors(s):
    market_split(s)
    raw(s).Params.SolutionLimit = 1
    assert s.optimize() == OptimizationStatus.ERROR
    assert raw(s).Status == GRB.SOLUTION_LIMIT


@pytest.mark.parametrize("priority, expected", [(None, 0), (3, 3)])
def test_set_objective_n_priority(s, priority, expected):
    x, y = s.addVar(1, 4, name="x"), s.addVar(1, 4, name="y")
    s.setObjectiveN(x, 0, priority, 2, "first")
    s.setObjectiveN(y, 1)
    m = raw(s)
    m.update()
    m.Params.ObjNumber = 0
    assert (m.ObjNPriority, m.ObjNWeight, m.ObjNName) == (expected, 2, "first")
    m.Params.ObjNumber = 1
    assert (m.ObjNPriority, m.ObjNWeight) == (0, 1)
    assert s.optimize() == OptimizationStatus.OPTIMAL


def test_obj_val_without_a_solution_raises(s):
    # gurobipy's AttributeError before, as the other back ends' reads without a solve now raise
    s.addVar()
    with pytest.raises(RuntimeError, match="^ObjVal: the model has not been solved yet, which left no objective value$"):
        s.ObjVal


# ---- clear and close ----------------------------------------------------------

def test_clear_empties_the_same_model(s):
    m = raw(s)
    s.setNumThreads(2)
    x = s.addVars(3, vtype=Vtype.BINARY, name="x")
    s.addConstr(x[0] + x[1] <= 1, "c")
    m.addQConstr(x[0] * x[1] <= 1, "q")
    s.addSOS(SOSType.SOS1, [x[0], x[1]])
    s.addGenConstrAnd(x[2], [x[0], x[1]], "and")
    s.setObjectiveN(x[0], 0, 1, 1, "o1")
    s.setObjectiveN(x[1], 1, 0, 1, "o2")
    s.setHint([(x[0], 1)])
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert s.clear() is None
    assert raw(s) is m and m.Params.Threads == 2
    assert (m.NumVars, m.NumConstrs, m.NumQConstrs, m.NumSOS, m.NumGenConstrs) == (0, 0, 0, 0, 0)
    assert m.NumObj <= 1 and m.SolCount == 0
    y = s.addVar(0, 3, name="y")
    assert solve(s, y, ObjType.MAXIMIZE) == 3 and s.numVars() == 1


def test_close_ends_the_model():
    s = GurobiSolver()
    s.addVar()
    assert s.close() is None
    assert s.close() is None
    with pytest.raises(gp.GurobiError):
        s.addVar()
    with pytest.raises(gp.GurobiError):
        s.numVars()


# ---- general constraints ---------------------------------------------------------

@pytest.mark.parametrize("op, truth", [
    ("addGenConstrAnd", lambda a, b: a and b),
    ("addGenConstrOr", lambda a, b: a or b),
    ("addGenConstrXOr", lambda a, b: a != b),
])
@pytest.mark.parametrize("a, b", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_logical(s, op, truth, a, b):
    va, vb = s.addVar(a, a, Vtype.BINARY, "a"), s.addVar(b, b, Vtype.BINARY, "b")
    r = s.addVar(0, 1, Vtype.BINARY, "r")
    if op == "addGenConstrXOr":
        # quor's formulation takes binaries by their bounds, exactly 0 and 1: a fixed one is none
        with pytest.raises(RuntimeError, match="^a is not a binary variable\\.$"):
            getattr(s, op)(r, [va, vb], "c")
        va, vb = s.addVar(0, 1, Vtype.BINARY, "a1"), s.addVar(0, 1, Vtype.BINARY, "b1")
        s.addConstr(va == a, "")
        s.addConstr(vb == b, "")
    getattr(s, op)(r, [va, vb], "c")
    assert solve(s, r) == solve(s, -r) * -1 == int(truth(a, b))
    native = op != "addGenConstrXOr"
    assert (raw(s).NumGenConstrs, s.numConstraints()) == ((1, 0) if native else (0, 6))


@pytest.mark.parametrize("sense, gsense", [(GE, GRB.GREATER_EQUAL), (LE, GRB.LESS_EQUAL), (EQ, GRB.EQUAL),
                                           ("other", None)])
def test_indicator_senses(s, sense, gsense):
    b, x = s.addVar(vtype=Vtype.BINARY, name="b"), s.addVar(ub=10, name="x")
    if gsense is None:  # no CmpType member: refused before anything is added
        with pytest.raises(TypeError, match=r"^addGenConstrIndicator: sense must be a CmpType member, got 'other'$"):
            s.addGenConstrIndicator(b, True, x, sense, 4, 3, "ind")
        raw(s).update()
        assert raw(s).NumGenConstrs == 0
        return
    assert s.addGenConstrIndicator(b, True, x, sense, 4, 3, "ind") is None
    m = raw(s)
    m.update()
    gc = m.getGenConstrs()[0]
    assert gc.GenConstrName == "ind" and s.numConstraints() == 0
    _, binval, expr, got, rhs = m.getGenConstrIndicator(gc)
    assert (binval, got, rhs) == (True, gsense, 4)


@pytest.mark.parametrize("binval, fixed, lo, hi", [(False, 0, 0, 4), (False, 1, 0, 10), (True, 1, 0, 4)])
def test_add_indicator_passes_the_constraint(s, binval, fixed, lo, hi):
    b = s.addVar(fixed, fixed, Vtype.BINARY, "b")
    x, y = s.addVar(ub=10, name="x"), s.addVar(ub=0, name="y")
    s.addIndicator(b, binval, x + y <= 4, "ind")
    assert s.numConstraints() == 0 and raw(s).NumGenConstrs == 1
    assert (solve(s, x), solve(s, x, ObjType.MAXIMIZE)) == (lo, hi)


BINARY_READERS = {
    "addIndicator": lambda s, c, x, r: s.addIndicator(c, 1, x <= 1, "i"),
    "addGenConstrIndicator": lambda s, c, x, r: s.addGenConstrIndicator(c, 1, x, LE, 1, None, "i"),
    "addGenConstrAnd": lambda s, c, x, r: s.addGenConstrAnd(c, [r], "a"),
    "addGenConstrAnd member": lambda s, c, x, r: s.addGenConstrAnd(r, [r, c], "a"),
    "addGenConstrOr": lambda s, c, x, r: s.addGenConstrOr(c, [r, 0], "o"),
    "addGenConstrXOr member": lambda s, c, x, r: s.addGenConstrXOr(r, [c, r], "xo"),
}


@pytest.mark.parametrize("form", list(BINARY_READERS))
@pytest.mark.parametrize("when", ["made before a solve", "added after a solve", "added before any update",
                                  "added through gurobipy"])
def test_a_variable_that_is_not_binary_is_refused_at_the_call(s, form, when):
    # a variable added after a solve went unchecked: max x answered 0 with c = 3; then the check waited
    # for optimize, which refused the model with the indicator in it
    x = s.addVar(0, 3, Vtype.INTEGER, "x")
    if when == "made before a solve":
        c = s.addVar(0, 3, Vtype.INTEGER, "c")
    assert solve(s, x, ObjType.MAXIMIZE) == 3
    if when == "added before any update":
        s.clear()
        x = s.addVar(0, 3, Vtype.INTEGER, "x")
    if when in ("added after a solve", "added before any update"):
        c = s.addVar(0, 3, Vtype.INTEGER, "c")
    if when == "added through gurobipy":
        c = raw(s).addVar(0, 3, vtype=GRB.INTEGER, name="c")
    r = s.addVar(0, 1, Vtype.BINARY, "r")
    counts = (s.numVars(), raw(s).NumGenConstrs, s.numConstraints()) if when == "made before a solve" else None
    with pytest.raises(RuntimeError, match="^c is not a binary variable.$"):
        BINARY_READERS[form](s, c, x, r)
    if counts:
        assert (s.numVars(), raw(s).NumGenConstrs, s.numConstraints()) == counts
    if when == "added after a solve":
        # read from what addVar gave c: no update, which would have dropped the solution
        assert x.X == 3
    s.setObjective(x)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and s.ObjVal == 3
    assert raw(s).NumGenConstrs == 0


@pytest.mark.parametrize("vtype, lb, ub, binary", [
    (Vtype.BINARY, -1, 5, True), (Vtype.BINARY, 0, 0, True), (Vtype.INTEGER, 0, 1, True),
    (Vtype.INTEGER, -0.5, 1.5, True), (Vtype.INTEGER, 1e-10, 1, True), (Vtype.INTEGER, -1, 1, False),
    (Vtype.INTEGER, 0, 2, False), (Vtype.INTEGER, 0.5, 0.5, True), (Vtype.INTEGER, 1.5, 1.5, False),
    (Vtype.CONTINUOUS, 0, 1, False),
])
@pytest.mark.parametrize("made", ["addVar", "addVars"])
def test_a_new_variable_is_binary_as_gurobi_reads_it_after_the_update(s, vtype, lb, ub, binary, made):
    # Gurobi rounds an integer's bounds inward and keeps a binary's within [0, 1]; the variables kept
    # from addVar and addVars until the update are read as gurobipy answers after it
    fresh = s.addVar(lb, ub, vtype, "v") if made == "addVar" else s.addVars(1, lb=lb, ub=ub, vtype=vtype, name="v")[0]
    b, x = s.addVar(0, 1, Vtype.BINARY, "b"), s.addVar(0, 3, name="x")
    for v in (fresh, s.getVars()[0]):  # kept, then read from gurobipy after getVars' update
        if binary:
            s.addIndicator(v, 1, x <= 1, "i")
        else:
            with pytest.raises(RuntimeError, match=r"^v(\[0\])? is not a binary variable.$"):
                s.addIndicator(v, 1, x <= 1, "i")
    raw(s).update()
    assert raw(s).NumGenConstrs == (2 if binary else 0)


def test_each_variable_kept_until_the_update_is_read_as_it_was_made(s):
    # batches of addVars between single variables, more than the first table holds
    made = []
    for k in range(40):
        made += [(v, True) for v in s.addVars(7, vtype=Vtype.BINARY, name=f"b{k}").values()]
        made.append((s.addVar(0, 3 if k % 2 else 1, Vtype.INTEGER, f"n{k}"), k % 2 == 0))
        made += [(v, False) for v in s.addVars(2, lb=0, ub=2, vtype=Vtype.INTEGER, name=f"m{k}").values()]
    r = s.addVar(0, 1, Vtype.BINARY, "r")
    s.addGenConstrAnd(r, [v for v, binary in made if binary], "and")
    for v, binary in made[::5]:
        if not binary:
            with pytest.raises(RuntimeError, match=r"^[nm]\d+(\[\d\])? is not a binary variable.$"):
                s.addGenConstrOr(r, [made[0][0], v], "or")
    raw(s).update()
    assert raw(s).NumGenConstrs == 1


def test_variables_kept_until_the_update_are_let_go_then(s):
    # and / or / xor / indicators read their variables' types at the call, from what addVar and addVars
    # gave them, without an update: one reference held each until the model's next update
    x = s.addVar(0, 3, Vtype.INTEGER, "x")
    assert solve(s, x, ObjType.MAXIMIZE) == 3
    r, a = (s.addVar(0, 1, Vtype.BINARY, n) for n in "ra")
    b = s.addVars(2, vtype=Vtype.BINARY, name="b")
    held = [sys.getrefcount(v) for v in (r, a, b[0], b[1])]
    for _ in range(50):
        s.addGenConstrAnd(r, [a, b[0]], "and")
        s.addGenConstrOr(r, [a, b[1]], "or")
        s.addGenConstrXOr(r, [a, b[0]], "xor")
        s.addIndicator(b[1], True, x <= 2, "i")
    assert x.X == 3  # no update, which drops the solution
    assert [sys.getrefcount(v) for v in (r, a, b[0], b[1])] == held
    s.setObjective(x + r)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and s.ObjVal == 3
    assert [sys.getrefcount(v) for v in (r, a, b[0], b[1])] == [n - 1 for n in held]


def test_a_variable_of_another_model_is_refused_before_anything_is_added(s):
    # gurobipy refused it as not in the model after the rows before it were added
    other = GurobiSolver("other")
    w = other.addVar(0, 1, Vtype.BINARY, "w")
    x, y, b = s.addVar(0, 5, name="x"), s.addVar(0, 5, name="y"), s.addVar(0, 1, Vtype.BINARY, "b")
    calls = {
        "addConstr": lambda: s.addConstr(x + w <= 3, "c"),
        "addGenConstrMax": lambda: s.addGenConstrMax(y, EQ, [x, 3, w + 1], "m", 100),
        "addGenConstrAnd": lambda: s.addGenConstrAnd(b, [w], "a"),
        "addIndicator": lambda: s.addIndicator(b, 1, x + w <= 3, "i"),
        "addGenConstrMultiply": lambda: s.addGenConstrMultiply(y, [w, x], "p"),
        "addConstrs": lambda: s.addConstrs([x <= 3, x + w <= 3], "c"),
        "setObjective": lambda: s.setObjective(x + 2 * w),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match=f"^{name}: variable 'w' belongs to another model$"):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                call()
    m = raw(s)
    m.update()
    assert (m.NumVars, m.NumConstrs, m.NumGenConstrs) == (3, 0, 0)
    other.close()


@pytest.mark.parametrize("drop", ["clear", "read"])
def test_a_dropped_variable_is_refused_before_anything_is_added(s, drop, tmp_path):
    # gurobipy refused it after the rows before it were added (or as not in the model)
    old = s.addVar(0, 5, name="old")
    s.addConstr(old <= 4, "c")
    if drop == "clear":
        s.clear()
    else:
        s.write(str(tmp_path / "m.lp"))
        s.read(str(tmp_path / "m.lp"))
    x, y, b = s.addVar(0, 5, name="x"), s.addVar(0, 5, name="y"), s.addVar(0, 1, Vtype.BINARY, "b")
    counts = (s.numVars(), s.numConstraints(), raw(s).NumGenConstrs)
    for call in (lambda: s.addConstr(x + old <= 3, "c"), lambda: s.addConstrs([x <= 3, old <= 3], "c"),
                 lambda: s.addIndicator(b, 1, x + old <= 3, "i"), lambda: s.setObjective(x + old),
                 lambda: s.addGenConstrMax(y, EQ, [x, 3, old], "m", 100), lambda: s.valueExpression(old)):
        with pytest.raises(RuntimeError, match=r"^\w+: variable .* was dropped by clear\(\), read\(\) or close\(\) "):
            call()
    assert (s.numVars(), s.numConstraints(), raw(s).NumGenConstrs) == counts


def test_abs_of_a_variable_and_of_an_expression(s):
    x, y = s.addVar(1, 1, name="x"), s.addVar(4, 4, name="y")
    r1, r2 = s.addVar(name="r1"), s.addVar(name="r2")
    s.addGenConstrAbs(r1, y, None, "a1")
    assert (s.numVars(), s.numConstraints()) == (4, 0)
    s.addGenConstrAbs(r2, x - y, 100, "a2")
    assert (s.numVars(), s.numConstraints(), raw(s).NumGenConstrs) == (5, 1, 2)
    temp = s.getVars()[-1]
    assert (temp.LB, temp.UB, temp.VType, temp.VarName) == (-float("inf"), float("inf"), GRB.CONTINUOUS, "C4")
    assert rows(s)[0][0] == "a2"
    assert solve(s, r1 + r2) == 7


def test_pwl_and_max_example(s):
    x, w = s.addVar(7, 7, name="x"), s.addVar(2, 2, name="w")
    y, t = s.addVar(-100, 100, name="y"), s.addVar(-100, 100, name="t")
    s.addGenConstrPWL(x, y, [4], [1, 5], EQ, 100, "p")
    s.addGenConstrMax(t, EQ, [x, w, 3], "m", 100)
    assert solve(s, y + t) == 12
    names = [r[0] for r in rows(s)]
    assert names[:7] == ["p"] * 7 and names[7:] == [f"m_{k}" for k in range(1, 8)]


@pytest.mark.parametrize("op, cmp_type, expected", [
    ("addGenConstrMax", EQ, 7), ("addGenConstrMin", EQ, 1),
])
@pytest.mark.parametrize("sense", [ObjType.MINIMIZE, ObjType.MAXIMIZE])
def test_max_min_with_m_left_open(s, op, cmp_type, expected, sense):
    x, z, t = s.addVar(3, 3, name="x"), s.addVar(7, 7, name="z"), s.addVar(-100, 100, name="t")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        getattr(s, op)(t, cmp_type, [1, x, z], "mx")
    assert solve(s, t, sense) == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("at, value", [(3, 1), (15, 5), (25, 9)])
def test_pwl_with_m_left_open(s, at, value):
    x, y = s.addVar(0, 30, name="x"), s.addVar(-50, 50, name="y")
    s.addConstr(x == at, "fix")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        s.addGenConstrPWL(x, y, [10, 20], [1, 5, 9], EQ, None, "p")
    coeffs = [c for _, row, _, _ in terms(s)[2:4] for c in row.values()]
    assert max(map(abs, coeffs)) == 30  # the outer pieces end at x's bounds
    assert solve(s, y) == solve(s, y, ObjType.MAXIMIZE) == value


def test_max_over_a_default_bound_warns(s):
    x, t = s.addVar(3, 3, name="x"), s.addVar(name="t")  # t up to INFINITY
    with pytest.warns(RuntimeWarning, match="^addGenConstrMax: constraint 'mx' .*bound the variables or pass M$"):
        s.addGenConstrMax(t, EQ, [1, x], "mx")


# ---- product with a binary factor ----------------------------------------------

@pytest.mark.parametrize("order", ["xy", "yx"])
@pytest.mark.parametrize("x_value, expected", [(1, -4), (0, 0)])
def test_multiply_is_exact_for_negative_factors(s, order, x_value, expected):
    x = s.addVar(0, 1, Vtype.BINARY, "x")  # binary by its bounds: is_bool_var reads them
    y = s.addVar(-5, 5, name="y")
    z = s.addVar(-100, 100, name="z")
    s.addConstr(y == -4, "fix")
    s.addConstr(x == x_value, "fix")
    factors = (x, y) if order == "xy" else (y, x)
    with pytest.warns(UserWarning, match="^gurobi使用下该方法<addConstrMultiply>可能会影响性能$"):
        s.addGenConstrMultiply(z, factors, "mul")
    # z <= 5x, z >= -5x, z <= y + 5(1 - x), z >= y - 5(1 - x)
    assert terms(s)[2:] == [
        ("mul", {"z": 1, "x": -5}, "<", 0), ("mul", {"z": 1, "x": 5}, ">", 0),
        ("mul", {"z": 1, "y": -1, "x": 5}, "<", 5), ("mul", {"z": 1, "y": -1, "x": -5}, ">", -5),
    ]
    assert solve(s, z) == solve(s, z, ObjType.MAXIMIZE) == expected


def test_multiply_with_unbounded_factor_uses_the_sentinel(s):
    x = s.addVar(0, 1, Vtype.BINARY, "x")
    y = s.addVar(-GRB.INFINITY, GRB.INFINITY, name="y")
    z = s.addVar(name="z")
    with pytest.warns(UserWarning):
        s.addGenConstrMultiply(z, [x, y], "mul")
    m = raw(s)
    m.update()
    assert [m.getCoeff(c, x) for c in m.getConstrs()] == [-INF, INF, INF, -INF]


@pytest.mark.parametrize("factors, message", [
    (lambda a, b, c: (a, b, c), "Only need two variables"),
    (lambda a, b, c: (a,), "Only need two variables"),
    (lambda a, b, c: (a, b), "At least one binary variable is required."),
])
def test_multiply_errors_after_the_warning(s, factors, message):
    a, b, c = s.addVar(ub=5), s.addVar(ub=5), s.addVar(ub=5)
    with pytest.warns(UserWarning), pytest.raises(RuntimeError, match=f"^{message}$"):
        s.addGenConstrMultiply(s.addVar(), factors(a, b, c), "mul")
    assert s.numConstraints() == 0


# ---- splitting constraints and either-or -------------------------------------------

def test_calc_lbub_and_expr_numeric_right_side(s):
    x, y = s.addVar(name="x"), s.addVar(name="y")
    for constr, lb, ub in [(x + y <= 5, -INF, 5), (x + y >= 5, 5, INF), (x + y == 5, 5, 5), (3 <= x, 3, INF)]:
        got = s.calc_lbub_and_expr(constr)
        assert got[:2] == (lb, ub) and got[2] is constr._lhs


@pytest.mark.parametrize("build, lb, ub, text", [
    (lambda x, y: x <= y, -INF, 0, "x + -1.0 y"),
    (lambda x, y: 2 * x + 1 >= y - 3, 0, INF, "4.0 + 2.0 x + -1.0 y"),
    (lambda x, y: x == y, 0, 0, "x + -1.0 y"),
])
def test_calc_lbub_and_expr_with_an_expression_on_the_right(s, build, lb, ub, text):
    x, y = s.addVar(name="x"), s.addVar(name="y")
    raw(s).update()
    got_lb, got_ub, expr = s.calc_lbub_and_expr(build(x, y))
    assert (got_lb, got_ub, str(expr)) == (lb, ub, text)


def test_constr_or_over_expressions_on_both_sides(s):
    x, y = s.addVar(4, 4, name="x"), s.addVar(0, 50, name="y")
    s.addConstrOr([x <= y - 5, x >= y + 5], M=100)  # y >= 9 or y <= -1
    assert solve(s, y) == 9


def test_constr_or_with_m_left_open_takes_bounds(s):
    x, z, w = (s.addVar(0, 10, name=n) for n in "xzw")
    s.addConstr(x == 3, "fix")
    s.addConstrOr([x + z <= 5, w <= 0], name="or")
    assert solve(s, z + w, ObjType.MAXIMIZE) == 12
    # x + z <= 5 relaxed by hi(x + z) - 5 = 15, w <= 0 by 10
    assert [r for r in rows(s) if r[0] == "or"][:2] == [
        ("or", "x + z + 15.0 C3", "<", 20), ("or", "w + 10.0 C4", "<", 10)]


def test_constr_or_equality_choice(s):
    x = s.addVar(0, 10, name="x")
    s.addConstr(x >= 3, "lo")
    s.addConstrOr([x == 2, x == 8])
    assert solve(s, x) == 8


def test_constr_or_over_an_unbounded_side_warns(s):
    x, y = s.addVar(name="x"), s.addVar(0, 4, name="y")  # x up to INFINITY
    with pytest.warns(RuntimeWarning, match="^addConstrOr: constraint 'or' "):
        s.addConstrOr([x <= 5, y >= 1], M=INF, name="or")
    assert rows(s)[0] == ("or", f"x + {float(INF)} C2", "<", INF + 5)


@pytest.mark.parametrize("cmp_type, ok_num, sense, counted", [
    (EQ, 1, "=", 1), (GE, 2, ">", 2), (LE, 2, "<", 2),
])
def test_constr_or_counts(s, cmp_type, ok_num, sense, counted):
    x = s.addVar(0, 10, name="x")
    s.addConstrOr([x <= 5, x >= 7, x == 6], ok_num, cmp_type, 100, "or")
    assert s.numVars() == 4
    assert [(r[2], r[3]) for r in rows(s)] == [("<", 105), (">", -93), (">", -94), ("<", 106), (sense, counted)]


@pytest.mark.parametrize("cmp_type", ["EQ", None, 3])
def test_constr_or_checks_the_sense_first(s, cmp_type):
    x = s.addVar(0, 10, name="x")
    with pytest.raises(Exception) as e:
        s.addConstrOr([x <= 5, x >= 7], cmp_type=cmp_type, M=100)
    assert type(e.value) is Exception and e.value.args == ("error value of cmpType",)
    assert (s.numVars(), s.numConstraints()) == (1, 0)


def test_constr_or_of_nothing_adds_the_counting_row(s):
    s.addConstrOr([], 0, EQ, 100, "or")
    assert (s.numVars(), rows(s)) == (0, [("or", "0.0", "=", 0)])


# ---- no overlap ---------------------------------------------------------------------

def test_no_overlap_needs_m(s):
    ivs = [s.newIntervalVar(s.addVar(), 3, s.addVar(), "iv")]
    count = (s.numVars(), s.numConstraints())
    with pytest.raises(RuntimeError, match="^gurobi addNoOverlap 需显式指定 M$"):
        s.addNoOverlap(ivs * 2, None, "no")
    assert (s.numVars(), s.numConstraints()) == count


@pytest.mark.parametrize("n, binaries, added_rows", [(1, 0, 0), (2, 2, 4), (3, 6, 12)])
def test_no_overlap_counts(s, n, binaries, added_rows):
    ivs = [s.newIntervalVar(s.addVar(ub=50), k + 1, s.addVar(ub=50), "") for k in range(n)]
    s.addNoOverlap(ivs, 100, "no")
    assert (s.numVars(), s.numConstraints()) == (2 * n + binaries, n + added_rows)


def test_no_overlap_makespan(s):
    makespan = s.addVar(0, 100, name="makespan")
    ivs = []
    for k, length in enumerate([3, 4, 5]):
        start, end = s.addVar(0, 100, name=f"s{k}"), s.addVar(0, 100, name=f"e{k}")
        ivs.append(s.newIntervalVar(start, length, end, f"iv{k}"))
        s.addConstr(makespan >= end, "span")
    s.addNoOverlap(ivs, 100, "no")
    assert solve(s, makespan) == 12


# ---- bounds hook ------------------------------------------------------------------------

@pytest.mark.parametrize("build, expected", [
    (lambda w, y, u: 2 * w - y + 3, (-2, 28)),
    (lambda w, y, u: w, (0, 10)),
    (lambda w, y, u: 4, (4, 4)),
    (lambda w, y, u: -1.5, (-1.5, -1.5)),
    (lambda w, y, u: u, (0, math.inf)),            # the default upper bound, INFINITY
    (lambda w, y, u: w - u, (-math.inf, 10)),
    (lambda w, y, u: 0 * u + w, (0, 10)),
    (lambda w, y, u: w * w, (-math.inf, math.inf)),  # not linear
    (lambda w, y, u: "w", (-math.inf, math.inf)),
])
def test_expr_bounds(s, build, expected):
    w, y, u = s.addVar(0, 10, name="w"), s.addVar(-5, 5, name="y"), s.addVar(name="u")
    got = s._expr_bounds(build(w, y, u))
    assert got == expected and all(type(b) is float for b in got)


def test_expr_bounds_of_gurobis_infinity(s):
    v = s.addVar(-GRB.INFINITY, GRB.INFINITY, name="v")
    assert s._expr_bounds(v) == (-math.inf, math.inf)


def test_constr_or_with_m_left_open_relaxes_by_at_least_one(s):
    x = s.addVar(0, 5, name="x")
    s.addConstrOr([x <= 5, x >= 0, x <= 2], name="or")
    # hi(x) - 5 and 0 - lo(x) are 0: each row still gets M = 1; hi(x) - 2 = 3
    coeffs = [(row["x"], next(c for v, c in row.items() if v != "x"), sense, rhs)
              for _, row, sense, rhs in terms(s)[:3]]
    assert coeffs == [(1, 1, "<", 6), (1, -1, ">", -1), (1, 3, "<", 5)]


# ---- rows read once, their sides judged with the constants gathered ----------------

T0 = 1.7e12


def _solved(backend, build, sense=ObjType.MAXIMIZE):
    """(status, objective or None, rows) of a tiny model built by build(model) -> objective."""
    from quor.model import Model

    m = Model(backend)
    m.setObjective(build(m))
    status = m.optimize(sense)
    value = m.ObjVal if status == OptimizationStatus.OPTIMAL else None
    return status, value, m.numConstraints()


def _xy(m):
    return m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")


def _range(lo, hi, constant=0.0):
    def build(m):
        x, y = _xy(m)
        m.addRange(x + y + constant, lo, hi, "r")
        return x + y
    return build


def _indicator_at_infinity(m):
    x, b = m.addVar(-3, 3, name="x"), m.addVar(vtype=Vtype.BINARY, name="b")
    m.addIndicator(b, 1, x + math.inf <= INF, "r")
    return 10 * b + x


def _indicator_moved_open(m):
    x, b = m.addVar(0, 3, name="x"), m.addVar(vtype=Vtype.BINARY, name="b")
    m.addGenConstrIndicator(b, 1, x - math.inf, LE, -INF)
    return 10 * b + x


@pytest.mark.parametrize("build, status, value", [
    # the constants gathered on the sides: 2 <= x + y <= 5
    (_range(T0 + 2, T0 + 5, T0), OptimizationStatus.OPTIMAL, 5.0),
    # a side that never holds: the row of its own is infeasible
    (_range(0, 5, -math.inf), OptimizationStatus.INFEASIBLE, None),
    # a side at exactly INFINITY on the side of its sense is open
    (_indicator_at_infinity, OptimizationStatus.OPTIMAL, 13.0),
    # x - inf <= -INFINITY: x <= inf always holds
    (_indicator_moved_open, OptimizationStatus.OPTIMAL, 13.0),
], ids=["range-T0", "range-never", "indicator-at-INFINITY", "indicator-moved-open"])
def test_rows_judged_with_their_constants_agree_with_scip(build, status, value):
    for backend in ("GUROBI", "SCIP"):
        assert _solved(backend, build)[:2] == (status, value), backend


@pytest.mark.parametrize("lo, hi", [
    (Decimal(0), Decimal(5)), (Fraction(0), Fraction(5)), (np.float32(0), np.float64(5)), (0, Fraction(11, 2)),
])
def test_range_takes_sides_of_any_number_type(lo, hi):
    expected = float(hi)
    assert _solved("GUROBI", _range(lo, hi)) == (OptimizationStatus.OPTIMAL, expected, 1)


def test_range_of_inf_less_inf_is_refused_and_the_model_unchanged():
    from quor.model import Model

    m = Model("GUROBI")
    x, y = _xy(m)
    with pytest.raises(ValueError, match="addRange: a side of the row is NaN"):
        m.addRange(x + y + math.inf, 0, math.inf, "r")
    assert m.numConstraints() == 0
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 20.0


from or_refusals import OR_REFUSALS, or_refusal_leaves_model  # noqa: E402


@pytest.mark.parametrize("case", OR_REFUSALS)
def test_a_refused_or_row_leaves_the_model_as_it_was(case):
    # GUROBI added the switches and rows ahead of the refused part (one or two variables and a row left)
    or_refusal_leaves_model("GUROBI", case)


def test_add_constrs_names_a_row_by_position_where_its_key_makes_too_long_a_name(s):
    # Gurobi holds names of up to 255 bytes; the row whose loop variable is the row itself, with
    # a side of 400 digits, was refused as a name too long
    x = s.addVar(name="x")
    s.addConstrs((x <= 1 for t in ["a" * 252, "a" * 253, (1, "b" * 250), (1, "b" * 251)]), "d")
    s.addConstrs((r for r in [x <= 10**400]), "r")
    assert [len(r[0]) if len(r[0]) > 20 else r[0] for r in rows(s)] == [255, "d[1]", 255, "d[3]", "r[0]"]
    assert rows(s)[-1][2:] == ("<", math.inf)  # open


@pytest.mark.parametrize("far", [1e12 + 1, 10**12 + 1, np.float64(1e12 + 1), Fraction(10**12 + 1), 1e12 + 1e6],
                         ids=["float", "int", "np.float64", "Fraction", "1e12 + 1e6"])
@pytest.mark.parametrize("mirror", [False, True], ids=["low side far", "high side far"])
def test_a_range_whose_sides_cross_far_out_answers_as_scip(far, mirror):
    # x + y in [far, 15] (or [5, -far]) over x + y reaching 1e12 + 9 (or -1e12 - 9): the far side
    # lies beyond INFINITY against its sense and never holds; GUROBI dropped the other side
    from quor.model import Model

    def answer(solver_id):
        m = Model(solver_id)
        x = m.addVar(-(1e12 - 1) if mirror else 0, 0 if mirror else 1e12 - 1, Vtype.CONTINUOUS, "x")
        y = m.addVar(-10, 10, Vtype.CONTINUOUS, "y")
        m.setObjective(x + y)
        try:
            m.addRange(x + y, 5, -far, "r") if mirror else m.addRange(x + y, far, 15, "r")
        except ValueError as e:
            return str(e), m.numConstraints()
        return m.optimize(ObjType.MINIMIZE if mirror else ObjType.MAXIMIZE).name

    answers = {sid: answer(sid) for sid in ("GUROBI", "SCIP", "SCIP_ORI")}
    assert answers["GUROBI"] in (("min_value is bigger than max_value", 0), "INFEASIBLE")
    assert answers == {sid: answers["GUROBI"] for sid in answers}
