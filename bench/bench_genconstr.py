"""General constraints built through Model against the same model written by
hand on the package.

Each case is a step repeated STEPS times in one model, its variables
included (x in [0, 10] continuous, the other variables binary unless said):

  addVar                 x and b (binary); by hand NumVar / IntVar, addVar, ...
  addIndicator           x, b and b = 1 -> x <= 5 as addIndicator(b, True, x <= 5)
  addGenConstrIndicator  the same as addGenConstrIndicator(b, True, x, LESS_EQUAL, 5)
  addConstrOr            x and addConstrOr([x <= 2, x >= 8], 1, GREATER_EQUAL)
  addGenConstrAnd        r, a, b and r = a and b
  addGenConstrAbs        x in [-10, 10], y in [0, 10] and y = |x|
  addGenConstrMax        y, x1, x2 in [0, 10] and y = max(x1, x2)

By hand on the OR-tools back ends ("SCIP", "CBC") the same big-M rows go
through pywraplp (x + 5*b <= 10 for the indicator, with the two variables);
on "GUROBI" and "CPLEX" the package's own calls (gurobipy's
addGenConstrIndicator / And / Abs / Max, docplex's add_indicator,
logical_and, abs, max; the or-row as two indicators and their sum); on
"SCIP_ORI" pyscipopt's addConsIndicator for the indicators and the or-row,
the rows of pywraplp's side for the others. On "CP"
(CpModel, x integer) addVar and the two indicator cases alone, by hand on
cp_model: new_int_var and new_bool_var, x - 5 * (1 - b) <= 5 (the big-M row)
and add(x <= 5).only_enforce_if(b). The
models stay inside the size-limited licences of the pip builds (at most 750
variables and rows) and are built, never solved.

    python bench/bench_genconstr.py [rounds] [solver ...] [case ...]

times the steps of each case (making and letting go of the models is not
timed), best of `rounds` rounds (9 by default) of 5 models per side, the two
sides alternating, with one model alive and again with 19 other models of the
same side alive; process CPU time (QUOR_BENCH_CLOCK=wall for the wall clock).
Prints microseconds per step and the ratio quor / by hand. Targets: the
indicators <= 1.5 and addVar <= 1.5 on the OR-tools back ends.

    python bench/bench_genconstr.py --callgrind [solver ...] [case ...]

counts instructions per step with valgrind's callgrind, alone and with 19
models alive: this file's loop mode (--loop SIDE SOLVER CASE STEPS ALIVE:
ALIVE models built first, one build to warm up, then two builds of STEPS
steps, each let go and collected, the objects from before frozen) runs with
STEPS = 150 and with STEPS = 0, and the
difference is divided by the 300 steps, so that making and letting go of a
model drop out. A release build with link-time optimisation gives the
figures of docs/benchmarks.md; callgrind_annotate --inclusive=yes on a run of
the loop mode shows where they go (function names need -g).
"""
import gc
import os
import subprocess
import sys
import tempfile
import time
import warnings

# one thread for numpy's BLAS, whose idle threads callgrind would count
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import quor  # noqa: E402

CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
STEPS = 150
MODELS_PER_ROUND = 5
ALIVE = 19
SOLVERS = ["SCIP", "CBC", "GUROBI", "CPLEX", "SCIP_ORI", "CP"]
ORTOOLS = {"SCIP", "CBC"}
CASES = ["addVar", "addIndicator", "addGenConstrIndicator", "addConstrOr", "addGenConstrAnd", "addGenConstrAbs",
         "addGenConstrMax"]
TARGET = {"addVar": 1.5, "addIndicator": 1.5, "addGenConstrIndicator": 1.5}
CP_CASES = ["addVar", "addIndicator", "addGenConstrIndicator"]

# ---- quor ---------------------------------------------------------------------------


def quor_step(case, m):
    B, C = quor.Vtype.BINARY, quor.CmpType
    if case == "addVar":
        return lambda: (m.addVar(0, 10), m.addVar(vtype=B))
    if case == "addIndicator":
        def step():
            x, b = m.addVar(0, 10), m.addVar(vtype=B)
            m.addIndicator(b, True, x <= 5)
        return step
    if case == "addGenConstrIndicator":
        def step():
            x, b = m.addVar(0, 10), m.addVar(vtype=B)
            m.addGenConstrIndicator(b, True, x, C.LESS_EQUAL, 5)
        return step
    if case == "addConstrOr":
        def step():
            x = m.addVar(0, 10)
            m.addConstrOr([x <= 2, x >= 8], 1, C.GREATER_EQUAL)
        return step
    if case == "addGenConstrAnd":
        def step():
            r, a, b = m.addVar(vtype=B), m.addVar(vtype=B), m.addVar(vtype=B)
            m.addGenConstrAnd(r, [a, b])
        return step
    if case == "addGenConstrAbs":
        def step():
            x, y = m.addVar(-10, 10), m.addVar(0, 10)
            m.addGenConstrAbs(y, x)
        return step
    if case == "addGenConstrMax":
        def step():
            y, x1, x2 = m.addVar(0, 10), m.addVar(0, 10), m.addVar(0, 10)
            m.addGenConstrMax(y, C.EQUAL, [x1, x2])
        return step
    raise ValueError(case)


def quor_side(solver, case):
    if solver == "CP":
        return lambda: quor.CpModel(solver), lambda m: quor_step(case, m)
    return lambda: quor.Model(solver), lambda m: quor_step(case, m)


# ---- by hand: pywraplp ----------------------------------------------------------------


def pywraplp_step(case, s):
    from ortools.linear_solver import pywraplp

    inf = pywraplp.Solver.infinity()
    if case == "addVar":
        return lambda: (s.NumVar(0, 10, ""), s.IntVar(0, 1, ""))
    if case in ("addIndicator", "addGenConstrIndicator"):
        def step():
            x, b = s.NumVar(0, 10, ""), s.IntVar(0, 1, "")
            s.Add(x + 5 * b <= 10)
        return step
    if case == "addConstrOr":
        def step():
            x, s1, s2 = s.NumVar(0, 10, ""), s.IntVar(0, 1, ""), s.IntVar(0, 1, "")
            s.Add(x + 8 * s1 <= 10)
            s.Add(x - 8 * s2 >= 0)
            s.Add(s1 + s2 >= 1)
        return step
    if case == "addGenConstrAnd":
        def step():
            r, a, b = s.IntVar(0, 1, ""), s.IntVar(0, 1, ""), s.IntVar(0, 1, "")
            s.Add(r <= a)
            s.Add(r <= b)
            s.Add(r >= a + b - 1)
        return step
    if case == "addGenConstrAbs":
        def step():
            x, y = s.NumVar(-10, 10, ""), s.NumVar(0, 10, "")
            pos, neg, z = s.NumVar(0, inf, ""), s.NumVar(0, inf, ""), s.IntVar(0, 1, "")
            s.Add(x == pos - neg)
            s.Add(y == pos + neg)
            s.Add(pos <= 10 * z)
            s.Add(neg + 10 * z <= 10)
        return step
    if case == "addGenConstrMax":
        def step():
            y, x1, x2 = s.NumVar(0, 10, ""), s.NumVar(0, 10, ""), s.NumVar(0, 10, "")
            u1, u2 = s.IntVar(0, 1, ""), s.IntVar(0, 1, "")
            s.Add(y >= x1)
            s.Add(y >= x2)
            s.Add(y - x1 + 10 * u1 <= 10)
            s.Add(y - x2 + 10 * u2 <= 10)
            s.Add(u1 + u2 >= 1)
        return step
    raise ValueError(case)


# ---- by hand: gurobipy ------------------------------------------------------------------


def gurobipy_new():
    import gurobipy as gp

    m = gp.Model()
    m.Params.OutputFlag = 0
    return m


def gurobipy_step(case, m):
    from gurobipy import GRB

    B = GRB.BINARY

    if case == "addVar":
        return lambda: (m.addVar(0, 10), m.addVar(vtype=B))
    if case == "addIndicator":
        def step():
            x, b = m.addVar(0, 10), m.addVar(vtype=B)
            m.addGenConstrIndicator(b, True, x <= 5)
        return step
    if case == "addGenConstrIndicator":
        def step():
            x, b = m.addVar(0, 10), m.addVar(vtype=B)
            m.addGenConstrIndicator(b, True, x, GRB.LESS_EQUAL, 5)
        return step
    if case == "addConstrOr":
        def step():
            x, s1, s2 = m.addVar(0, 10), m.addVar(vtype=B), m.addVar(vtype=B)
            m.addGenConstrIndicator(s1, True, x <= 2)
            m.addGenConstrIndicator(s2, True, x >= 8)
            m.addConstr(s1 + s2 >= 1)
        return step
    if case == "addGenConstrAnd":
        def step():
            r, a, b = m.addVar(vtype=B), m.addVar(vtype=B), m.addVar(vtype=B)
            m.addGenConstrAnd(r, [a, b])
        return step
    if case == "addGenConstrAbs":
        def step():
            x, y = m.addVar(-10, 10), m.addVar(0, 10)
            m.addGenConstrAbs(y, x)
        return step
    if case == "addGenConstrMax":
        def step():
            y, x1, x2 = m.addVar(0, 10), m.addVar(0, 10), m.addVar(0, 10)
            m.addGenConstrMax(y, [x1, x2])
        return step
    raise ValueError(case)


# ---- by hand: docplex -------------------------------------------------------------------


def docplex_new():
    from docplex.mp.model import Model

    return Model()


def docplex_step(case, m):
    if case == "addVar":
        return lambda: (m.continuous_var(0, 10), m.binary_var())
    if case in ("addIndicator", "addGenConstrIndicator"):
        def step():
            x, b = m.continuous_var(0, 10), m.binary_var()
            m.add_indicator(b, x <= 5, 1)
        return step
    if case == "addConstrOr":
        def step():
            x, s1, s2 = m.continuous_var(0, 10), m.binary_var(), m.binary_var()
            m.add_indicator(s1, x <= 2, 1)
            m.add_indicator(s2, x >= 8, 1)
            m.add_constraint(s1 + s2 >= 1)
        return step
    if case == "addGenConstrAnd":
        def step():
            r, a, b = m.binary_var(), m.binary_var(), m.binary_var()
            m.add_constraint(r == m.logical_and(a, b))
        return step
    if case == "addGenConstrAbs":
        def step():
            x, y = m.continuous_var(-10, 10), m.continuous_var(0, 10)
            m.add_constraint(y == m.abs(x))
        return step
    if case == "addGenConstrMax":
        def step():
            y, x1, x2 = m.continuous_var(0, 10), m.continuous_var(0, 10), m.continuous_var(0, 10)
            m.add_constraint(y == m.max(x1, x2))
        return step
    raise ValueError(case)


# ---- by hand: pyscipopt -------------------------------------------------------------------


def pyscipopt_new():
    import pyscipopt

    m = pyscipopt.Model()
    m.hideOutput()
    return m


def pyscipopt_step(case, m):
    def var(lb=0, ub=10):
        return m.addVar(lb=lb, ub=ub)

    def binary():
        return m.addVar(vtype="B")

    if case == "addVar":
        return lambda: (var(), binary())
    if case in ("addIndicator", "addGenConstrIndicator"):
        def step():
            x, b = var(), binary()
            m.addConsIndicator(x <= 5, b)
        return step
    if case == "addConstrOr":
        def step():
            x, s1, s2 = var(), binary(), binary()
            m.addConsIndicator(x <= 2, s1)
            m.addConsIndicator(-x <= -8, s2)
            m.addCons(s1 + s2 >= 1)
        return step
    if case == "addGenConstrAnd":
        def step():
            r, a, b = binary(), binary(), binary()
            m.addCons(r <= a)
            m.addCons(r <= b)
            m.addCons(r >= a + b - 1)
        return step
    if case == "addGenConstrAbs":
        def step():
            x, y = var(-10, 10), var()
            pos, neg, z = var(0, None), var(0, None), binary()
            m.addCons(x == pos - neg)
            m.addCons(y == pos + neg)
            m.addCons(pos <= 10 * z)
            m.addCons(neg + 10 * z <= 10)
        return step
    if case == "addGenConstrMax":
        def step():
            y, x1, x2 = var(), var(), var()
            u1, u2 = binary(), binary()
            m.addCons(y >= x1)
            m.addCons(y >= x2)
            m.addCons(y - x1 + 10 * u1 <= 10)
            m.addCons(y - x2 + 10 * u2 <= 10)
            m.addCons(u1 + u2 >= 1)
        return step
    raise ValueError(case)


def cp_sat_step(case, m):
    if case == "addVar":
        return lambda: (m.new_int_var(0, 10, ""), m.new_bool_var(""))
    if case == "addIndicator":
        def step():
            x, b = m.new_int_var(0, 10, ""), m.new_bool_var("")
            m.add(x <= 5).only_enforce_if(b)
        return step
    if case == "addGenConstrIndicator":
        def step():
            x, b = m.new_int_var(0, 10, ""), m.new_bool_var("")
            m.add(x - 5 * (1 - b) <= 5)
        return step
    raise ValueError(case)


def hand_side(solver, case):
    """(make a model, the step on a model) written on the package by hand."""
    if solver == "CP":
        from ortools.sat.python import cp_model

        return cp_model.CpModel, lambda m: cp_sat_step(case, m)
    if solver in ORTOOLS:
        from ortools.linear_solver import pywraplp

        return lambda: pywraplp.Solver.CreateSolver(solver), lambda s: pywraplp_step(case, s)
    if solver == "GUROBI":
        return gurobipy_new, lambda m: gurobipy_step(case, m)
    if solver == "CPLEX":
        return docplex_new, lambda m: docplex_step(case, m)
    if solver == "SCIP_ORI":
        return pyscipopt_new, lambda m: pyscipopt_step(case, m)
    raise ValueError(solver)


def side(which, solver, case):
    return quor_side(solver, case) if which == "quor" else hand_side(solver, case)


def build(pair, steps=STEPS):
    new, stepper = pair
    m = new()
    step = stepper(m)
    for _ in range(steps):
        step()
    return m


def dispose(m):
    """Lets go of a GUROBI or CPLEX model, which holds the licence's native memory until closed; the
    OR-tools models, quor's and by hand, go when dropped."""
    if isinstance(m, quor.Model):
        if m.solver_id in ("GUROBI", "CPLEX"):
            m.close()
    elif hasattr(m, "end"):
        m.end()
    elif hasattr(m, "dispose"):
        m.dispose()


def usable(solver):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for which in ("quor", "hand"):
                dispose(build(side(which, solver, "addIndicator")))
    except Exception as e:  # noqa: BLE001 - a missing package or licence skips the solver
        print(f"{solver}: skipped ({type(e).__name__}: {e})")
        return False
    return True


# ---- timing ---------------------------------------------------------------------------


def per_step(pair, models):
    """Seconds per step over `models` models; making and letting go of the models is not timed."""
    new, stepper = pair
    gc.collect()
    elapsed = 0.0
    built = []
    for _ in range(models):
        m = new()
        step = stepper(m)
        start = CLOCK()
        for _ in range(STEPS):
            step()
        elapsed += CLOCK() - start
        built.append(m)
    for m in built:
        dispose(m)
    return elapsed / (models * STEPS)


def timing(rounds, solvers, cases=CASES):
    clock = "wall clock" if CLOCK is time.perf_counter else "process CPU time"
    print(f"{STEPS} steps a model, best of {rounds} rounds of {MODELS_PER_ROUND} models, {clock}, us per step")
    print(f"  {'solver':7s} {'case':22s} {'alive':>5s} {'quor':>8s} {'hand':>8s} {'ratio':>6s}")
    for solver in solvers:
        if not usable(solver):
            continue
        for case in [c for c in cases if solver != "CP" or c in CP_CASES]:
            q, h = side("quor", solver, case), side("hand", solver, case)
            for alive in (0, ALIVE):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    kept = [build(q) for _ in range(alive)] + [build(h) for _ in range(alive)]
                    best_q = best_h = float("inf")
                    for _ in range(rounds):
                        best_q = min(best_q, per_step(q, MODELS_PER_ROUND))
                        best_h = min(best_h, per_step(h, MODELS_PER_ROUND))
                for m in kept:
                    dispose(m)
                target = ""
                if solver in ORTOOLS and case in TARGET:
                    target = f"  (target <= {TARGET[case]})"
                print(f"  {solver:7s} {case:22s} {alive + 1:5d} {best_q * 1e6:8.2f} {best_h * 1e6:8.2f} "
                      f"{best_q / best_h:6.2f}{target}", flush=True)


# ---- callgrind --------------------------------------------------------------------

BUILDS = 2


def loop(which, solver, case, steps, alive):
    """ALIVE models kept, one build to warm up, then BUILDS builds of `steps` steps, each let go and
    collected; the objects from before are frozen, so that no collection of them falls in one run
    and not the other."""
    pair = side(which, solver, case)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kept = [build(pair) for _ in range(alive)]
        dispose(build(pair))
        gc.collect()
        gc.freeze()
        for _ in range(BUILDS):
            dispose(build(pair, steps))
            gc.collect()
    del kept


def callgrind_run(which, solver, case, steps, alive, folder):
    out = os.path.join(folder, f"cg.{which}.{solver}.{case}.{steps}.{alive}")
    cmd = ["valgrind", "--tool=callgrind", "--dump-instr=no", f"--callgrind-out-file={out}", sys.executable,
           os.path.abspath(__file__), "--loop", which, solver, case, str(steps), str(alive)]
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=3600, env=env)
    with open(out) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {out}")


def callgrind(solvers, cases):
    print(f"callgrind, instructions per step: {BUILDS} builds of {STEPS} steps less {BUILDS} empty builds")
    print(f"  {'solver':7s} {'case':22s} {'alive':>5s} {'quor':>10s} {'by hand':>10s} {'ratio':>6s}")
    with tempfile.TemporaryDirectory() as folder:
        for solver in solvers:
            if not usable(solver):
                continue
            for case in [c for c in cases if solver != "CP" or c in CP_CASES]:
                for alive in (0, ALIVE):
                    per = {}
                    for which in ("quor", "hand"):
                        empty = callgrind_run(which, solver, case, 0, alive, folder)
                        full = callgrind_run(which, solver, case, STEPS, alive, folder)
                        per[which] = (full - empty) / (BUILDS * STEPS)
                    q, h = per["quor"], per["hand"]
                    print(f"  {solver:7s} {case:22s} {alive + 1:5d} {q:10,.0f} {h:10,.0f} {q / h:6.2f}", flush=True)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--loop"]:
        loop(args[1], args[2], args[3], int(args[4]), int(args[5]))
    elif args[:1] == ["--callgrind"]:
        solvers = [a for a in args[1:] if a in SOLVERS]
        cases = [a for a in args[1:] if a in CASES]
        callgrind(solvers or SOLVERS, cases or CASES)
    else:
        rounds = int(args[0]) if args and args[0].isdigit() else 9
        solvers = [a for a in args if a in SOLVERS]
        cases = [a for a in args if a in CASES]
        timing(rounds, solvers or SOLVERS, cases or CASES)


if __name__ == "__main__":
    main()
