"""Building a facility-location MIP through quor.Model("CBC") against pywraplp by hand.

Run: python bench/bench_build_ortools.py [rounds]
For F = C = 100 (about 10^4 variables) and F = 100, C = 1000 (about 10^5):
binary y = addVars(F), continuous x = addVars(F, C, ub=1); rows
x.sum('*', c) == 1 per customer, x[f, c] <= y[f] per pair,
x.prod(demand, f, '*') <= cap[f] * y[f] per facility; objective fixed costs
plus x.prod(cost). Each side builds the model with the same names and hands it
to CBC with a time limit of 1 ms (OR-tools reads 0 as no limit). Time: best round of each, the two run
alternately in this process, for the whole run and for the build up to the
solve (CBC's set-up dominates the whole run), by process CPU time
(QUOR_BENCH_CLOCK=wall for the wall clock). Peak memory: each side once in a fresh process
(maximum resident set size; quor's first Model loads quor.variable, which
imports CP-SAT as well). Prints the ratio quor / pywraplp (1 is parity).
"""
import os
import random
import resource
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from ortools.linear_solver import pywraplp  # noqa: E402

import quor  # noqa: E402

SIZES = [(100, 100), (100, 1000)]
CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
CLOCK_NAME = "wall clock" if CLOCK is time.perf_counter else "process CPU time; QUOR_BENCH_CLOCK=wall for the wall clock"


def data(F, C):
    rnd = random.Random(F * 7919 + C)
    demand = [rnd.randint(1, 20) for _ in range(C)]
    cap = [sum(demand) * 3 // F] * F
    fixed = [rnd.randint(100, 1000) for _ in range(F)]
    cost = {(f, c): rnd.randint(1, 100) for f in range(F) for c in range(C)}
    return demand, cap, fixed, cost, {(f, c): demand[c] for f in range(F) for c in range(C)}


def build_quor(F, C, demand, cap, fixed, cost, demand_fc, built=None):
    m = quor.Model("CBC")
    y = m.addVars(F, vtype=quor.BINARY, name="y")
    x = m.addVars(F, C, ub=1, name="x")
    for c in range(C):
        m.addConstr(x.sum("*", c) == 1, f"assign_{c}")
    for f in range(F):
        for c in range(C):
            m.addConstr(x[f, c] <= y[f], f"open_{f}_{c}")
    for f in range(F):
        m.addConstr(x.prod(demand_fc, f, "*") <= cap[f] * y[f], f"cap_{f}")
    m.setObjective(y.prod(dict(enumerate(fixed))) + x.prod(cost))
    m.setTimeLimit(0.001)
    if built is not None:
        built.append(CLOCK())
    m.optimize()
    return m


def build_pywraplp(F, C, demand, cap, fixed, cost, demand_fc, built=None):
    s = pywraplp.Solver.CreateSolver("CBC")
    y = {f: s.IntVar(0, 1, f"y_{f}") for f in range(F)}
    x = {(f, c): s.NumVar(0, 1, f"x_({f}, {c})") for f in range(F) for c in range(C)}
    for c in range(C):
        s.Add(s.Sum([x[f, c] for f in range(F)]) == 1, f"assign_{c}")
    for f in range(F):
        for c in range(C):
            s.Add(x[f, c] <= y[f], f"open_{f}_{c}")
    for f in range(F):
        s.Add(s.Sum([demand[c] * x[f, c] for c in range(C)]) <= cap[f] * y[f], f"cap_{f}")
    s.Minimize(s.Sum([fixed[f] * y[f] for f in range(F)]) + s.Sum([cost[k] * x[k] for k in x]))
    s.set_time_limit(1)
    if built is not None:
        built.append(CLOCK())
    s.Solve()
    return s


BUILDERS = {"quor": build_quor, "pywraplp": build_pywraplp}


def check_same_model(F, C, args):
    """Both sides hand CBC the same model, names included."""
    m = build_quor(F, C, *args)
    s = build_pywraplp(F, C, *args)
    ours = m._Model__model._CommonModelSolver__solver.ExportModelAsLpFormat(False)
    theirs = s.ExportModelAsLpFormat(False)
    assert ours == theirs, "the two models differ"


def peak_rss_mb(side, F, C):
    """Maximum resident set size of a fresh process that builds one model."""
    code = (
        f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r});"
        f"import bench_build_ortools as b; F, C = {F}, {C};"
        f"b.BUILDERS[{side!r}](F, C, *b.data(F, C));"
        "print(b.high_water_kb())"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return int(out.split()[-1]) / 1024


def high_water_kb():
    """Peak resident set of this process (VmHWM; ru_maxrss would include the parent's before exec)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main(rounds):
    print(f"clock: {CLOCK_NAME}")
    print(f"{'F x C':>11} {'':<13} {'quor ms':>9} {'pywraplp ms':>12} {'ratio':>6} {'quor MB':>8} {'pywraplp MB':>12}")
    for F, C in SIZES:
        args = data(F, C)
        check_same_model(F, C, args)
        total = {side: [] for side in BUILDERS}
        build = {side: [] for side in BUILDERS}
        for _ in range(rounds):
            for side, builder in BUILDERS.items():
                built = []
                t = CLOCK()
                builder(F, C, *args, built)
                total[side].append(CLOCK() - t)
                build[side].append(built[0] - t)
        mem = {side: peak_rss_mb(side, F, C) for side in BUILDERS}
        for label, times in (("build + solve", total), ("build only", build)):
            best = {side: min(ts) * 1000 for side, ts in times.items()}
            print(f"{F:>5} x {C:<5} {label:<13} {best['quor']:>9.1f} {best['pywraplp']:>12.1f} "
                  f"{best['quor'] / best['pywraplp']:>6.3f} {mem['quor']:>8.1f} {mem['pywraplp']:>12.1f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
