"""Everyday rows written with the operators through quor against the same rows
written by hand on the solver package.

Each case adds rows to a fresh model whose variables lie in [0, 10]
(integer on the CpModel back ends); SIZES gives the variables, rows and terms
a row of each back end (fewer on GUROBI and CPLEX):

  pre-K / inline-K      sum(c[j] * x[f + j] for j in range(terms)) <= 1000
                        with coefficients of kind K: int, float, np.float64 or
                        np.int64 (on "CP" only int and np.int64: CP-SAT takes
                        integer coefficients only, by hand as through quor)
  pre-const / inline-const
                        x[i] + 2 * x[i + 1] + 3 <= 10
  pre-ind / inline-ind  addIndicator(b[r], True, x[i] + 2 * x[i + 1] <= 10),
                        b[r] binary

"pre" builds the rows beforehand and times the adds alone (target: quor
<= 1.10 times by hand); "inline" times the whole build, the expression with
its add (target <= 1.05). Both sides run the same row code on a list of
their own variables (quor's made by m.addVars), so tupledict lookups stay out
of the figures. By hand:

  CBC       pywraplp: solver.Add(row); the indicator as the big-M row that
            quor writes, x + 2y + 41b <= 51
  GUROBI    gurobipy: addConstr(row), addGenConstrIndicator(b, True, row)
  SCIP_ORI  pyscipopt: addCons(row), addConsIndicator(row, binvar=b)
  CPLEX     docplex: add_constraint(row), add_indicator(b, row, 1)
  CP        cp_model: add(row), add(row).only_enforce_if(b)
  CPLEX_CP  docplex.cp: add(row), add(if_then(b == 1, row))

The GUROBI and CPLEX models stay inside the size-limited licences of the pip
builds and no model is solved.

    python bench/bench_rows.py [--backends CBC,CP] [--cases pre-int,inline-int]
                               [--alive 1,20] [--rounds 7]

times each case with the model the only one alive and with 19 other models of
the same back end alive on each side (5 variables and a row each); best of
`rounds` rounds, the two sides alternating in this process, process CPU time
(QUOR_BENCH_CLOCK=wall for the wall clock). Prints microseconds per row and
the ratio quor / by hand.

    python bench/bench_rows.py --callgrind [--backends ...] [--cases ...]
                               [--alive 1,20] [--jobs 4]

counts instructions per row with valgrind's callgrind, each side in its own
process: this file's loop mode

    python bench/bench_rows.py --loop SIDE BACKEND CASE ALIVE STEP

(SIDE quor or hand; ALIVE - 1 other models of that side made first, one build
to warm up, then BUILDS builds, each let go and collected, the objects from
before frozen; STEP 0 leaves out the timed step, the adds or the whole
build) runs once with STEP 1 and once with STEP 0, and the difference is
divided by the BUILDS * rows rows. The loop mode can be put under valgrind by
hand, e.g. for callgrind_annotate --inclusive=yes. A release build with
link-time optimisation gives the figures of docs/benchmarks.md. The counts
leave out most of the garbage collector's passes over rows built beforehand,
which the timings include: read both.
"""
import argparse
import concurrent.futures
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

import numpy as np  # noqa: E402

import quor  # noqa: E402

CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
CLOCK_NAME = ("wall clock" if CLOCK is time.perf_counter
              else "process CPU time; QUOR_BENCH_CLOCK=wall for the wall clock")

BACKENDS = ["CBC", "GUROBI", "SCIP_ORI", "CPLEX", "CP", "CPLEX_CP"]
CP_BACKENDS = {"CP", "CPLEX_CP"}
# variables, rows, terms a row; GUROBI and CPLEX within the pip licences
SIZES = {"CBC": (500, 400, 100), "SCIP_ORI": (500, 400, 100), "CP": (500, 400, 100), "CPLEX_CP": (500, 400, 100),
         "GUROBI": (100, 200, 20), "CPLEX": (100, 200, 20)}
KINDS = {"int": int, "float": float, "np.float64": np.float64, "np.int64": np.int64}
INT_KINDS = {"int", "np.int64"}
CASES = [f"{how}-{k}" for k in ("int", "float", "np.float64", "np.int64", "const", "ind") for how in ("pre", "inline")]
TARGET = {"pre": 1.10, "inline": 1.05}
RHS = 1000
OTHERS = 5
BUILDS = 2


def kind_of(case):
    return case.split("-", 1)[1]


def cases_for(backend, cases):
    """The cases the back end takes: CP-SAT refuses float coefficients on both sides."""
    return [c for c in cases if backend != "CP" or kind_of(c) not in ("float", "np.float64")]


# ---- the rows, the same code on both sides ----------------------------------------------


def coefficients(kind, rows, terms):
    conv = KINDS[kind]
    if kind in INT_KINDS:
        return [[conv(1 + (r * 7 + j) % 9) for j in range(terms)] for r in range(rows)]
    return [[conv(0.25 * (1 + (r * 7 + j) % 13)) for j in range(terms)] for r in range(rows)]


def firsts(nvars, rows, terms):
    return [(r * 37) % (nvars - terms + 1) for r in range(rows)]


def sum_row(x, c, f, terms):
    return sum(c[j] * x[f + j] for j in range(terms)) <= RHS


def const_row(x, i):
    return x[i] + 2 * x[i + 1] + 3 <= 10


def plain_ind_row(x, i):
    return x[i] + 2 * x[i + 1] <= 10


# ---- the sides --------------------------------------------------------------------------------


class Side:
    """new() -> model; variables(m, n), binaries(m, n) -> lists; add(m) -> the call that adds a
    row; indicator(m) -> (b, row) -> None; ind_row(x, b, i) -> the indicator's row; dispose(m)."""

    def __init__(self, new, variables, binaries, add, indicator, dispose=lambda m: None, ind_row=None):
        self.new, self.variables, self.binaries = new, variables, binaries
        self.add, self.indicator, self.dispose = add, indicator, dispose
        self.ind_row = ind_row or (lambda x, b, i: plain_ind_row(x, i))


def quor_side(backend):
    cp = backend in CP_BACKENDS

    def new():
        return quor.CpModel(backend) if cp else quor.Model(backend)

    def dispose(m):
        if backend in ("GUROBI", "CPLEX"):
            m.close()

    def add_ind(m):
        ind = m.addIndicator
        return lambda b, row: ind(b, True, row)

    return Side(new,
                lambda m, n: list(m.addVars(n, ub=10, name="x").values()),
                lambda m, n: list(m.addVars(n, vtype=quor.BINARY, name="b").values()),
                lambda m: m.addConstr, add_ind, dispose)


def hand_side(backend):
    if backend == "CBC":
        from ortools.linear_solver import pywraplp

        def add_ind(s):
            add = s.Add
            return lambda b, row: add(row)

        return Side(lambda: pywraplp.Solver.CreateSolver("CBC"),
                    lambda s, n: [s.NumVar(0, 10, f"x_{i}") for i in range(n)],
                    lambda s, n: [s.IntVar(0, 1, f"b_{i}") for i in range(n)],
                    lambda s: s.Add, add_ind,
                    ind_row=lambda x, b, i: x[i] + 2 * x[i + 1] + 41 * b[i] <= 51)
    if backend == "GUROBI":
        import gurobipy as gp
        from gurobipy import GRB

        def new():
            g = gp.Model()
            g.Params.OutputFlag = 0
            return g

        def add_ind(g):
            gen = g.addGenConstrIndicator
            return lambda b, row: gen(b, True, row)

        return Side(new,
                    lambda g, n: [g.addVar(0, 10, name=f"x_{i}") for i in range(n)],
                    lambda g, n: [g.addVar(vtype=GRB.BINARY, name=f"b_{i}") for i in range(n)],
                    lambda g: g.addConstr, add_ind, lambda g: g.dispose())
    if backend == "SCIP_ORI":
        import pyscipopt

        def new():
            sm = pyscipopt.Model()
            sm.hideOutput()
            return sm

        def add_ind(sm):
            ind = sm.addConsIndicator
            return lambda b, row: ind(row, binvar=b)

        return Side(new,
                    lambda sm, n: [sm.addVar(f"x_{i}", lb=0, ub=10) for i in range(n)],
                    lambda sm, n: [sm.addVar(f"b_{i}", vtype="B") for i in range(n)],
                    lambda sm: sm.addCons, add_ind)
    if backend == "CPLEX":
        from docplex.mp.model import Model

        def add_ind(d):
            ind = d.add_indicator
            return lambda b, row: ind(b, row, 1)

        return Side(Model,
                    lambda d, n: [d.continuous_var(0, 10, f"x_{i}") for i in range(n)],
                    lambda d, n: [d.binary_var(f"b_{i}") for i in range(n)],
                    lambda d: d.add_constraint, add_ind, lambda d: d.end())
    if backend == "CP":
        from ortools.sat.python import cp_model

        def add_ind(cm):
            add = cm.add
            return lambda b, row: add(row).only_enforce_if(b)

        return Side(cp_model.CpModel,
                    lambda cm, n: [cm.new_int_var(0, 10, f"x_{i}") for i in range(n)],
                    lambda cm, n: [cm.new_bool_var(f"b_{i}") for i in range(n)],
                    lambda cm: cm.add, add_ind)
    if backend == "CPLEX_CP":
        from docplex.cp import modeler
        from docplex.cp.model import CpoModel

        def add_ind(cpo):
            add, if_then = cpo.add, modeler.if_then
            return lambda b, row: add(if_then(b == 1, row))

        return Side(CpoModel,
                    lambda cpo, n: [cpo.integer_var(0, 10, f"x_{i}") for i in range(n)],
                    lambda cpo, n: [cpo.binary_var(f"b_{i}") for i in range(n)],
                    lambda cpo: cpo.add, add_ind)
    raise ValueError(backend)


def side(which, backend):
    return quor_side(backend) if which == "quor" else hand_side(backend)


# ---- the cases --------------------------------------------------------------------------------


def case_of(sd, backend, case):
    """(prepare(m) -> state, run(state)): prepare makes the variables and, for "pre", the rows;
    run is the timed step."""
    nvars, rows, terms = SIZES[backend]
    how, kind = case.split("-", 1)
    if kind in KINDS:
        coefs, fs = coefficients(kind, rows, terms), firsts(nvars, rows, terms)
        if how == "pre":
            def prepare(m):
                x = sd.variables(m, nvars)
                return sd.add(m), [sum_row(x, c, f, terms) for c, f in zip(coefs, fs)]

            def run(state):
                add, built = state
                for row in built:
                    add(row)
        else:
            def prepare(m):
                return sd.add(m), sd.variables(m, nvars)

            def run(state):
                add, x = state
                for c, f in zip(coefs, fs):
                    add(sum(c[j] * x[f + j] for j in range(terms)) <= RHS)
        return prepare, run
    at = [r % (nvars - 1) for r in range(rows)]
    if kind == "const":
        if how == "pre":
            def prepare(m):
                x = sd.variables(m, nvars)
                return sd.add(m), [const_row(x, i) for i in at]

            def run(state):
                add, built = state
                for row in built:
                    add(row)
        else:
            def prepare(m):
                return sd.add(m), sd.variables(m, nvars)

            def run(state):
                add, x = state
                for i in at:
                    add(x[i] + 2 * x[i + 1] + 3 <= 10)
        return prepare, run
    if kind == "ind":
        if how == "pre":
            def prepare(m):
                x, b = sd.variables(m, nvars), sd.binaries(m, rows)
                return sd.indicator(m), b, [sd.ind_row(x, b, i) for i in at]

            def run(state):
                ind, b, built = state
                for r, row in enumerate(built):
                    ind(b[r], row)
        else:
            # by hand on CBC the big-M row holds the binary
            inline_row = sd.ind_row

            def prepare(m):
                return sd.indicator(m), sd.variables(m, nvars), sd.binaries(m, rows)

            def run(state):
                ind, x, b = state
                for r, i in enumerate(at):
                    ind(b[r], inline_row(x, b, i))
        return prepare, run
    raise ValueError(case)


def others(sd, n):
    """n models of the side, each with a few variables and a row, kept alive by the caller."""
    kept = []
    for _ in range(n):
        m = sd.new()
        x = sd.variables(m, OTHERS)
        sd.add(m)(x[0] + x[1] <= 10)
        kept.append(m)
    return kept


def usable(backend):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for which in ("quor", "hand"):
                sd = side(which, backend)
                m = sd.new()
                x, b = sd.variables(m, 3), sd.binaries(m, 1)
                sd.add(m)(x[0] + 2 * x[1] <= 5)
                sd.indicator(m)(b[0], sd.ind_row(x, b, 0))
                sd.dispose(m)
    except Exception as e:  # noqa: BLE001 - a missing package or licence skips the back end
        print(f"{backend}: skipped ({type(e).__name__}: {e})")
        return False
    return True


# ---- timing -------------------------------------------------------------------------------------


def once(sd, backend, case):
    prepare, run = case_of(sd, backend, case)
    m = sd.new()
    state = prepare(m)
    gc.collect()
    start = CLOCK()
    run(state)
    elapsed = CLOCK() - start
    del state
    sd.dispose(m)
    return elapsed


def timing(backends, cases, alives, rounds):
    print(f"best of {rounds} rounds, the sides alternating; {CLOCK_NAME}; us per row")
    print(f"  {'back end':9s} {'case':18s} {'alive':>5s} {'quor':>9s} {'by hand':>9s} {'ratio':>6s}")
    for backend in backends:
        if not usable(backend):
            continue
        nvars, rows, terms = SIZES[backend]
        print(f"  {backend}: {nvars} variables, {rows} rows, {terms} terms a row", flush=True)
        q, h = side("quor", backend), side("hand", backend)
        for alive in alives:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                kept = others(q, alive - 1) + others(h, alive - 1)
                for case in cases_for(backend, cases):
                    best_q = best_h = float("inf")
                    for _ in range(rounds):
                        best_q = min(best_q, once(q, backend, case))
                        best_h = min(best_h, once(h, backend, case))
                    ratio = best_q / best_h
                    target = TARGET[case.split("-")[0]]
                    mark = f"  above {target:.2f}" if ratio > target else ""
                    print(f"  {backend:9s} {case:18s} {alive:5d} {best_q / rows * 1e6:9.3f} "
                          f"{best_h / rows * 1e6:9.3f} {ratio:6.3f}{mark}", flush=True)
            for m in kept[:alive - 1]:
                q.dispose(m)
            for m in kept[alive - 1:]:
                h.dispose(m)
            del kept


# ---- callgrind ------------------------------------------------------------------------------------


def loop(which, backend, case, alive, step):
    """ALIVE - 1 other models kept, one build to warm up, then BUILDS builds, each let go and
    collected; the objects from before are frozen, so that no collection of them falls in one run
    and not the other. STEP 0 prepares each build without its timed step."""
    sd = side(which, backend)
    prepare, run = case_of(sd, backend, case)

    def build(with_step):
        m = sd.new()
        state = prepare(m)
        if with_step:
            run(state)
        del state
        sd.dispose(m)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kept = others(sd, alive - 1)
        build(True)
        gc.collect()
        gc.freeze()
        for _ in range(BUILDS):
            build(step)
            gc.collect()
    for m in kept:
        sd.dispose(m)


def callgrind_run(args):
    which, backend, case, alive, step, folder = args
    out = os.path.join(folder, f"cg.{which}.{backend}.{case}.{alive}.{step}")
    cmd = ["valgrind", "--tool=callgrind", "--dump-instr=no", f"--callgrind-out-file={out}", sys.executable,
           os.path.abspath(__file__), "--loop", which, backend, case, str(alive), str(step)]
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=3600, env=env)
    with open(out) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {out}")


def callgrind(backends, cases, alives, jobs):
    print(f"callgrind, instructions per row: {BUILDS} builds with the timed step less {BUILDS} without")
    print(f"  {'back end':9s} {'case':18s} {'alive':>5s} {'quor':>10s} {'by hand':>10s} {'ratio':>6s}")
    backends = [b for b in backends if usable(b)]
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        keys = [(which, backend, case, alive, step, folder)
                for backend in backends for case in cases_for(backend, cases) for alive in alives
                for which in ("quor", "hand") for step in (1, 0)]
        counts = dict(zip(keys, pool.map(callgrind_run, keys)))
        for backend in backends:
            rows = SIZES[backend][1]
            for case in cases_for(backend, cases):
                for alive in alives:
                    per = {w: (counts[(w, backend, case, alive, 1, folder)]
                               - counts[(w, backend, case, alive, 0, folder)]) / (BUILDS * rows)
                           for w in ("quor", "hand")}
                    ratio = per["quor"] / per["hand"]
                    target = TARGET[case.split("-")[0]]
                    mark = f"  above {target:.2f}" if ratio > target else ""
                    print(f"  {backend:9s} {case:18s} {alive:5d} {per['quor']:10,.0f} {per['hand']:10,.0f} "
                          f"{ratio:6.3f}{mark}", flush=True)


def comma_list(text, allowed):
    items = [t for t in text.split(",") if t]
    wrong = [t for t in items if t not in allowed]
    if wrong:
        raise SystemExit(f"unknown: {', '.join(wrong)} (choose from {', '.join(allowed)})")
    return items


def main():
    if sys.argv[1:2] == ["--loop"]:
        which, backend, case, alive, step = sys.argv[2:7]
        loop(which, backend, case, int(alive), int(step))
        return
    p = argparse.ArgumentParser(description="rows through quor against the same rows by hand")
    p.add_argument("--backends", default=",".join(BACKENDS))
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--alive", default="1,20", help="models alive on each side, the timed one included")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--callgrind", action="store_true", help="count instructions per row instead of timing")
    p.add_argument("--jobs", type=int, default=4, help="callgrind runs at once")
    a = p.parse_args()
    backends = comma_list(a.backends, BACKENDS)
    cases = comma_list(a.cases, CASES)
    alives = [int(n) for n in a.alive.split(",") if n]
    if a.callgrind:
        callgrind(backends, cases, alives, a.jobs)
    else:
        timing(backends, cases, alives, a.rounds)


if __name__ == "__main__":
    main()
