"""Resident memory kept per model: small models built, solved and dropped in a loop.

Each model: 20 integer variables in [0, 10], a binary b, one row (sum <= 50), an
indicator (b = 1 -> x0 + x1 <= 5), an objective, optimize (maximise), then
ObjVal and one X read. 300 models warm up, then the resident set size (RSS) is
read, 2,000 more models run and the RSS is read again; the growth over the 2,000
is printed per model. Nothing forces a garbage collection inside the loop, as in a
user's own loop. Every back end of Model and the raw packages with the same calls
(the indicator as the package's own, or as a big-M row on pywraplp) run each in a
fresh process.

    python bench/bench_model_memory.py [models] [warm-up]
"""
import gc
import os
import subprocess
import sys
import warnings

QUOR = ["SCIP", "CBC", "GLOP", "CLP", "HIGHS", "SCIP_ORI", "GUROBI", "CPLEX"]
RAW = ["pywraplp SCIP", "pywraplp CBC", "pyscipopt", "gurobipy", "docplex", "docplex (ended)"]


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


def quor_model(solver):
    import quor

    def one():
        m = quor.Model(solver)
        x = m.addVars(20, vtype=quor.INTEGER, ub=10, name="x")
        b = m.addVar(vtype=quor.BINARY, name="b")
        m.addConstr(x.sum() <= 50, "c")
        m.addGenConstrIndicator(b, True, x[0] + x[1], quor.LESS_EQUAL, 5, name="i")
        m.setObjective(x.sum() + b)
        m.optimize(quor.MAXIMIZE)
        return m.ObjVal, x[0].X

    return one


def pywraplp_model(engine):
    from ortools.linear_solver import pywraplp

    def one():
        s = pywraplp.Solver.CreateSolver(engine)
        x = [s.IntVar(0, 10, f"x[{i}]") for i in range(20)]
        b = s.IntVar(0, 1, "b")
        s.Add(sum(x) <= 50, "c")
        s.Add(x[0] + x[1] + 15 * b <= 20, "i")  # b = 1 -> x0 + x1 <= 5
        s.Maximize(sum(x) + b)
        s.Solve()
        return s.Objective().Value(), x[0].solution_value()

    return one


def pyscipopt_model():
    import pyscipopt

    def one():
        m = pyscipopt.Model()
        m.hideOutput()
        x = [m.addVar(f"x[{i}]", vtype="I", lb=0, ub=10) for i in range(20)]
        b = m.addVar("b", vtype="B")
        m.addCons(pyscipopt.quicksum(x) <= 50, "c")
        m.addConsIndicator(x[0] + x[1] <= 5, b, name="i")
        m.setObjective(pyscipopt.quicksum(x) + b, "maximize")
        m.optimize()
        return m.getObjVal(), m.getVal(x[0])

    return one


def gurobipy_model():
    import gurobipy as gp

    def one():
        m = gp.Model()
        m.Params.OutputFlag = 0
        x = m.addVars(20, lb=0, ub=10, vtype=gp.GRB.INTEGER, name="x")
        b = m.addVar(vtype=gp.GRB.BINARY, name="b")
        m.addConstr(x.sum() <= 50, "c")
        m.addGenConstrIndicator(b, True, x[0] + x[1] <= 5, name="i")
        m.setObjective(x.sum() + b, gp.GRB.MAXIMIZE)
        m.optimize()
        return m.ObjVal, x[0].X

    return one


def docplex_model(end):
    from docplex.mp.model import Model

    def one():
        m = Model()
        x = m.integer_var_list(20, 0, 10, name="x")
        b = m.binary_var(name="b")
        m.add_constraint(m.sum(x) <= 50, "c")
        m.add_indicator(b, x[0] + x[1] <= 5, name="i")
        m.maximize(m.sum(x) + b)
        m.solve()
        values = m.objective_value, x[0].solution_value
        if end:
            m.end()
        return values

    return one


def model_of(side):
    if side in QUOR:
        return quor_model(side)
    if side.startswith("pywraplp "):
        return pywraplp_model(side.split()[1])
    if side == "pyscipopt":
        return pyscipopt_model()
    if side == "gurobipy":
        return gurobipy_model()
    return docplex_model(side.endswith("(ended)"))


def measure(side, models, warm_up):
    """KB of resident memory kept per model after the warm-up."""
    warnings.simplefilter("ignore")  # GLOP and CLP warn that they solve the relaxation
    one = model_of(side)
    for _ in range(warm_up):
        one()
    gc.collect()
    before = rss_kb()
    for _ in range(models):
        one()
    gc.collect()
    return (rss_kb() - before) / models


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        print(f"{measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])):.2f}")
        return
    models = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    warm_up = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    print(f"resident memory kept per model, KB ({models} models after {warm_up} to warm up)")
    for group, sides in (("quor.Model", QUOR), ("raw package", RAW)):
        for side in sides:
            proc = subprocess.run([sys.executable, __file__, "--one", side, str(models), str(warm_up)],
                                  capture_output=True, text=True)
            lines = proc.stdout.split()
            result = f"{float(lines[-1]):8.2f}" if proc.returncode == 0 and lines else "  failed: " + (
                proc.stderr.strip().splitlines() or ["?"])[-1]
            print(f"  {group:11s} {side:16s} {result}")


if __name__ == "__main__":
    main()
