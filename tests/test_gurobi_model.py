"""Model("GUROBI"): the facade over GurobiSolver, end to end on gurobipy."""
import subprocess
import sys
import textwrap

import pytest

gp = pytest.importorskip("gurobipy")

import quor  # noqa: E402

MEMBERS = ["quicksum", "quickprod", "quickselect", "keyset", "keyPatternSet"]


@pytest.fixture
def m():
    model = quor.Model("GUROBI", "g")
    yield model
    model.close()


def test_binary_grid(m):
    x = m.addVars(2, 3, vtype=quor.BINARY, name="x")
    m.addConstr(x.quicksum() <= 2, "c")
    m.setObjective(x.quickprod({k: k[0] + k[1] for k in x.keys()}))
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL
    assert m.ObjVal == 5
    assert type(x) is gp.tupledict
    assert x.keyset("*", "-") == [[0], [1]]
    assert m.getVarType(x[0, 0]) is quor.BINARY
    assert m.numVars() == 6
    assert x[1, 2].VarName == "x[1,2]"
    with pytest.raises(NotImplementedError) as e:
        m.iterations()
    assert e.value.args == ()


def test_members_arrive_with_the_first_gurobi_model():
    code = f"""
        import gurobipy as gp
        import quor
        names = {MEMBERS!r}
        before = [hasattr(gp.tupledict, n) for n in names]
        quor.Model("SCIP")
        after_other = [hasattr(gp.tupledict, n) for n in names]
        quor.Model("GUROBI")
        after = [hasattr(gp.tupledict, n) for n in names]
        print(any(before), any(after_other), all(after))
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().splitlines()[-1] == "False False True"


def test_pwl_and_max(m):
    x, w = m.addVar(7, 7, name="x"), m.addVar(2, 2, name="w")
    y, t = m.addVar(-100, 100, name="y"), m.addVar(-100, 100, name="t")
    m.addGenConstrPWL(x, y, [4], [1, 5], M=100)
    m.addGenConstrMax(t, quor.EQUAL, [x, w, 3], "m", 100)
    m.setObjective(y + t)
    assert m.optimize() is quor.OPTIMAL and m.ObjVal == 12


def test_no_overlap(m):
    ivs = [m.newIntervalVar(m.addVar(0, 100), size, m.addVar(0, 100), "") for size in (3, 4, 5)]
    counts = (m.numVars(), m.numConstraints())
    with pytest.raises(RuntimeError) as e:
        m.addNoOverlap(ivs, None, "no")
    assert e.value.args == ("gurobi addNoOverlap 需显式指定 M",)
    assert (m.numVars(), m.numConstraints()) == counts
    m.addNoOverlap(ivs, 100, "no")
    span = m.addVar(0, 100, name="span")
    for iv in ivs:
        m.addConstr(span >= iv.end, "span")
    m.setObjective(span)
    assert m.optimize() is quor.OPTIMAL and m.ObjVal == 12


def test_constr_or_with_m_left_open(m):
    x, z, w = (m.addVar(0, 10, name=n) for n in "xzw")
    m.addConstr(x == 3, "fix")
    m.addConstrOr([x + z <= 5, w <= 0])
    m.setObjective(z + w)
    assert m.optimize(quor.MAXIMIZE) is quor.OPTIMAL and m.ObjVal == 12


@pytest.mark.parametrize("fixed, expected", [(1, -4), (0, 0)])
def test_multiply_with_a_negative_factor(m, fixed, expected):
    x, y, z = m.addVar(0, 1, quor.BINARY, "x"), m.addVar(-5, 5, name="y"), m.addVar(-10, 10, name="z")
    m.addConstr(y == -4, "fix")
    m.addConstr(x == fixed, "fix")
    with pytest.warns(UserWarning):
        m.addGenConstrMultiply(z, (x, y), "mul")
    m.setObjective(z)
    for sense in (quor.MINIMIZE, quor.MAXIMIZE):
        assert m.optimize(sense) is quor.OPTIMAL and z.X == expected


def test_time_limit_without_a_solution(m):
    x = m.addVars(30, vtype=quor.BINARY)
    m.addConstr(x.quickprod({k: 3 + k for k in range(30)}) == 301, "")
    m.setObjective(x.quicksum())
    m.Params.TimeLimit = 1e-9
    assert m.optimize() is quor.OptimizationStatus.NO_SOLUTION_FOUND
