"""Small models built and solved in a loop (column generation, decomposition,
rolling horizons), through Model against the same calls on the package by hand.

Each model: two continuous variables (0 <= x <= 4, 0 <= y <= 3), one row
x + 2y <= 8, the objective 3x + 2y, a maximising solve, then ObjVal and x.X.
The by-hand side makes the same calls on pywraplp (GLOP), gurobipy
(GUROBI, output off), pyscipopt (SCIP_ORI, output off) and docplex (CPLEX).
Rounds of a few hundred models alternate between the two sides; the best
round of each gives the time per model. Target: quor / by hand <= 1.5 on
GLOP and GUROBI; SCIP_ORI and CPLEX are reported without one (a back end
whose package is missing is skipped). Process CPU time by default (every
thread of the process counts); QUOR_BENCH_CLOCK=wall for the wall clock.

    python bench/bench_small_solves.py [rounds] [models per round]

Instructions per model and quor's own cost per optimize, with callgrind:

    python bench/bench_small_solves.py --callgrind [solver ...]

runs this file's loop mode (python bench/bench_small_solves.py --loop SIDE
SOLVER N: 20 models to warm up, then N, nothing else) under valgrind's
callgrind, for N = 100 and N = 300 on each side, and prints per model the
instructions of the quor side, of the by-hand side, and of quor's own part
of optimize: the inclusive cost of Model.optimize's body less that of the
package's native solve entry (pywraplp's Solver.Solve wrapper, GRBoptimize,
SCIPsolve, or CPLEX's optimiser), taken as the difference between the two
runs over the 200 models between them. That last figure needs quor's
function names: build quor with debug information and unstripped (a
RelWithDebInfo build, which pybind11 does not strip), e.g.

    cmake -S . -B build/prof -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -DNDEBUG -g" ...
    PYTHONPATH=build/prof python bench/bench_small_solves.py --callgrind

By hand the same can be read with callgrind_annotate --inclusive=yes on a
run of the loop mode.
"""
import gc
import os
import re
import subprocess
import sys
import tempfile
import time
import warnings

import quor

CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time

SOLVERS = ["GLOP", "GUROBI", "SCIP_ORI", "CPLEX"]
TARGET = {"GLOP": 1.5, "GUROBI": 1.5}


def quor_model(solver):
    def one():
        m = quor.Model(solver)
        x = m.addVar(0, 4, name="x")
        y = m.addVar(0, 3, name="y")
        m.addConstr(x + 2 * y <= 8, "c")
        m.setObjective(3 * x + 2 * y)
        m.optimize(quor.MAXIMIZE)
        return m.ObjVal, x.X

    return one


def glop_model():
    from ortools.linear_solver import pywraplp

    def one():
        s = pywraplp.Solver.CreateSolver("GLOP")
        x = s.NumVar(0, 4, "x")
        y = s.NumVar(0, 3, "y")
        s.Add(x + 2 * y <= 8, "c")
        s.Maximize(3 * x + 2 * y)
        s.Solve()
        return s.Objective().Value(), x.solution_value()

    return one


def gurobipy_model():
    import gurobipy as gp

    def one():
        m = gp.Model()
        m.Params.OutputFlag = 0
        x = m.addVar(0, 4, name="x")
        y = m.addVar(0, 3, name="y")
        m.addConstr(x + 2 * y <= 8, "c")
        m.setObjective(3 * x + 2 * y, gp.GRB.MAXIMIZE)
        m.optimize()
        return m.ObjVal, x.X

    return one


def pyscipopt_model():
    import pyscipopt

    def one():
        m = pyscipopt.Model()
        m.hideOutput()
        x = m.addVar("x", lb=0, ub=4)
        y = m.addVar("y", lb=0, ub=3)
        m.addCons(x + 2 * y <= 8, "c")
        m.setObjective(3 * x + 2 * y, "maximize")
        m.optimize()
        return m.getObjVal(), m.getVal(x)

    return one


def docplex_model():
    from docplex.mp.model import Model

    def one():
        m = Model()
        x = m.continuous_var(0, 4, "x")
        y = m.continuous_var(0, 3, "y")
        m.add_constraint(x + 2 * y <= 8, "c")
        m.maximize(3 * x + 2 * y)
        m.solve()
        values = m.objective_value, x.solution_value
        m.end()
        return values

    return one


HAND = {"GLOP": glop_model, "GUROBI": gurobipy_model, "SCIP_ORI": pyscipopt_model, "CPLEX": docplex_model}


def sides(solver):
    """(quor, by hand), or None when the package is missing or unusable."""
    try:
        q, h = quor_model(solver), HAND[solver]()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a, b = q(), h()
    except Exception as e:  # noqa: BLE001 - a missing package or licence skips the solver
        print(f"{solver}: skipped ({type(e).__name__}: {e})")
        return None
    assert abs(a[0] - b[0]) < 1e-6 and abs(a[1] - b[1]) < 1e-6, (solver, a, b)
    return q, h


def per_model(one, models):
    gc.collect()
    start = CLOCK()
    for _ in range(models):
        one()
    return (CLOCK() - start) / models


def timing(rounds, models):
    clock = "wall clock" if CLOCK is time.perf_counter else "process CPU time"
    print(f"two-variable LP built and solved, best of {rounds} rounds of {models} models, {clock}")
    print(f"  {'solver':9s} {'quor ms':>8s} {'hand ms':>8s} {'ratio':>6s}")
    for solver in SOLVERS:
        pair = sides(solver)
        if not pair:
            continue
        q, h = pair
        n = max(1, models // 10) if solver == "CPLEX" else models
        best_q = best_h = float("inf")
        for _ in range(rounds):
            best_q = min(best_q, per_model(q, n))
            best_h = min(best_h, per_model(h, n))
        target = f"  (target <= {TARGET[solver]})" if solver in TARGET else ""
        print(f"  {solver:9s} {best_q * 1e3:8.3f} {best_h * 1e3:8.3f} {best_q / best_h:6.2f}{target}")


# ---- callgrind --------------------------------------------------------------------

LOOP_WARM_UP = 20

# The native solve entry that quor's optimize calls, per back end.
NATIVE_SOLVE = {
    "GLOP": r"_wrap_Solver_Solve\b",
    "GUROBI": r"\bGRBoptimize\b",
    "SCIP_ORI": r"\bSCIPsolve\b",
    "CPLEX": r"\bCPX[LX]?(lpopt|mipopt)\b",
}
QUOR_OPTIMIZE = r"quor::model::\(anonymous namespace\)::optimize\("


def loop(side, solver, n):
    one = quor_model(solver) if side == "quor" else HAND[solver]()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(LOOP_WARM_UP):
            one()
        for _ in range(n):
            one()


def callgrind_run(side, solver, n, folder):
    out = os.path.join(folder, f"cg.{side}.{solver}.{n}")
    cmd = ["valgrind", "--tool=callgrind", "--dump-instr=no", f"--callgrind-out-file={out}",
           sys.executable, os.path.abspath(__file__), "--loop", side, solver, str(n)]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=3600)
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                          check=True, capture_output=True, text=True).stdout
    total = int(re.search(r"^\s*([\d,]+).*PROGRAM TOTALS", text, re.M).group(1).replace(",", ""))

    def inclusive(pattern):
        found = 0
        for line in text.splitlines():
            m = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$", line)
            # the first line of a function (callgrind_annotate merges recursive calls as name'2)
            if m and re.search(pattern, m.group(2)) and "'" not in m.group(2).split(" [")[0]:
                found = max(found, int(m.group(1).replace(",", "")))
        return found

    return total, inclusive(QUOR_OPTIMIZE), inclusive(NATIVE_SOLVE[solver])


def callgrind(solvers):
    few, many = 100, 300
    print(f"callgrind, instructions per model (the runs of {few} and {many} models after {LOOP_WARM_UP}, differenced)")
    print(f"  {'solver':9s} {'quor':>10s} {'by hand':>10s} {'ratio':>6s} {'quor optimize, own part':>24s}")
    with tempfile.TemporaryDirectory() as folder:
        for solver in solvers:
            if not sides(solver):
                continue
            q1, q2 = callgrind_run("quor", solver, few, folder), callgrind_run("quor", solver, many, folder)
            h1, h2 = callgrind_run("hand", solver, few, folder), callgrind_run("hand", solver, many, folder)
            span = many - few
            quor_model_ir = (q2[0] - q1[0]) / span
            hand_model_ir = (h2[0] - h1[0]) / span
            optimize = (q2[1] - q1[1]) / span
            native = (q2[2] - q1[2]) / span
            own = f"{optimize - native:,.0f}" if optimize and native else "n/a (no symbols)"
            print(f"  {solver:9s} {quor_model_ir:10,.0f} {hand_model_ir:10,.0f} {quor_model_ir / hand_model_ir:6.2f} "
                  f"{own:>24s}")


def main():
    if sys.argv[1:2] == ["--loop"]:
        loop(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1:2] == ["--callgrind"]:
        callgrind(sys.argv[2:] or SOLVERS)
    else:
        rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
        models = int(sys.argv[2]) if len(sys.argv) > 2 else 300
        timing(rounds, models)


if __name__ == "__main__":
    main()
