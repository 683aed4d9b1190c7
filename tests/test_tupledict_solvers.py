"""tupledict sums and weighted sums over the solver packages' own variables."""
import os
import shutil
import sys

import pytest

from quor.tupledict import tupledict

VALUES = {(0, "a"): 1, (0, "b"): 2, (1, "a"): 3, (1, "b"): 4}


def ortools_linear():
    pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")
    solver = pywraplp.Solver.CreateSolver("GLOP")

    def var(v, name):
        return solver.NumVar(v, v, name)

    def value(expr):
        solver.Minimize(expr)
        assert solver.Solve() == pywraplp.Solver.OPTIMAL
        return solver.Objective().Value()

    return var, value, "ortools.linear_solver"


def cp_sat():
    cp_model = pytest.importorskip("ortools.sat.python.cp_model")
    model = cp_model.CpModel()

    def var(v, name):
        return model.new_int_var(v, v, name)

    def value(expr):
        model.minimize(expr)
        solver = cp_model.CpSolver()
        assert solver.solve(model) == cp_model.OPTIMAL
        return solver.objective_value

    return var, value, "ortools.sat"


def gurobi():
    gp = pytest.importorskip("gurobipy")
    env = gp.Env(params={"OutputFlag": 0})
    model = gp.Model(env=env)

    def var(v, name):
        return model.addVar(lb=v, ub=v, name=name)

    def value(expr):
        model.setObjective(expr)
        model.optimize()
        return model.ObjVal

    return var, value, "gurobipy"


def scip():
    pyscipopt = pytest.importorskip("pyscipopt")
    model = pyscipopt.Model()
    model.hideOutput()

    def var(v, name):
        return model.addVar(lb=v, ub=v, name=name)

    def value(expr):
        model.freeTransform()
        model.setObjective(expr)
        model.optimize()
        return model.getObjVal()

    return var, value, "pyscipopt"


def docplex():
    mp = pytest.importorskip("docplex.mp.model")
    model = mp.Model()

    def var(v, name):
        return model.continuous_var(lb=v, ub=v, name=name)

    def value(expr):
        model.minimize(expr)
        return model.solve().get_objective_value()

    return var, value, "docplex"


def docplex_cp():
    cp = pytest.importorskip("docplex.cp.model")
    executable = shutil.which("cpoptimizer", path=os.path.join(sys.prefix, "bin"))
    if executable is None:
        pytest.skip("no cpoptimizer beside the interpreter")
    model = cp.CpoModel()

    def var(v, name):
        return model.integer_var(v, v, name=name)

    def value(expr):
        target = model.integer_var(-100, 100, name="target")
        model.add(target == expr)
        result = model.solve(execfile=executable, LogVerbosity="Quiet", Workers=1)
        model.remove(model.get_all_expressions()[-1][0])
        return result[target]

    return var, value, "docplex.cp"


@pytest.fixture(params=[ortools_linear, cp_sat, gurobi, scip, docplex, docplex_cp])
def package(request):
    return request.param()


def test_sums_build_the_packages_expressions(package):
    var, value, module = package
    t = tupledict({k: var(v, f"x{k[0]}{k[1]}") for k, v in VALUES.items()})
    row = t.sum(0, "*")
    assert type(row).__module__.startswith(module)
    assert value(row) == pytest.approx(3)
    assert value(t.quicksum("*", "b")) == pytest.approx(6)
    assert value(t.sum()) == pytest.approx(10)
    # one matching variable comes back as it is
    assert t.sum(1, "a") is t[1, "a"]
    assert value(t.prod({(0, "*"): 2, (1, "b"): 3}, "*", "*")) == pytest.approx(2 * (1 + 2) + 3 * 4)
    assert value(t.quickprod({(1, "a"): 5})) == pytest.approx(15)
