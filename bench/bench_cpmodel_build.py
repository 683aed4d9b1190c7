"""Building an n-queens 0-1 model through CpModel against cp_model by hand.

Run: python bench/bench_cpmodel_build.py [n] [--memory]
n x n binaries (default n = 200), one per row and column, at most one per
diagonal (2(2n - 1) sums <= 1), each row added by addConstr:
  - quor: CpModel("CP"), x = addVars(n, n, vtype=BINARY, name="x"),
    x.sum(i, '*') == 1, x.sum('*', j) == 1, diagonal sums <= 1;
  - cp_model: new_bool_var with the same names, LinearExpr.sum, add.
The two run alternately, best of 9 each; prints both in seconds and the ratio
quor / cp_model for the build alone and for the build with its drop (the model
and what was made for it let go and collected, timed: a program pays both, and
what one side frees inside the build the other may free at the drop; target
<= 1.05 with drop), and the microseconds per variable of CpModel.addVar (facade
and back end) against new_bool_var. The builds run
with the model being built the only CpModel alive, then with 1 and with 19
other CpModels alive (10 variables each): quor looks for variables of another
model only while more than one is alive.
Then the memory of a variable: tracemalloc's bytes, after a collection, of
CpModel("CP").addVars(200, 200) (a tupledict of 40,000 CpVars in
[0, 10**12], unnamed) over 40,000, against a dict of as many
new_int_var(0, 10**12, "") under the same keys; both sides with their model,
traced from before it is made. --memory runs this part alone.
"""
import gc
import os
import sys
import time
import tracemalloc

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from ortools.sat.python import cp_model

import quor
from quor import CpModel

ROUNDS = 9
# QUOR_BENCH_CLOCK=wall times by the wall clock instead.
CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
CLOCK_NAME = "wall clock" if CLOCK is time.perf_counter else "process CPU time; QUOR_BENCH_CLOCK=wall for the wall clock"


def diagonals(n):
    """Cells of each of the 2(2n - 1) diagonals and anti-diagonals."""
    out = []
    for d in range(-(n - 1), n):
        out.append([(i, i - d) for i in range(n) if 0 <= i - d < n])
    for s in range(2 * n - 1):
        out.append([(i, s - i) for i in range(n) if 0 <= s - i < n])
    return out


def build_quor(n, diags):
    m = CpModel("CP")
    x = m.addVars(n, n, vtype=quor.BINARY, name="x")
    for i in range(n):
        m.addConstr(x.sum(i, "*") == 1)
    for j in range(n):
        m.addConstr(x.sum("*", j) == 1)
    for cells in diags:
        m.addConstr(quor_sum(m, x, cells) <= 1)
    return m


def quor_sum(m, x, cells):
    return m.Sum([x[c] for c in cells])


def build_raw(n, diags):
    model = cp_model.CpModel()
    x = {}
    for i in range(n):
        for j in range(n):
            x[i, j] = model.new_bool_var(f"x_({i}, {j})")
    for i in range(n):
        model.add(cp_model.LinearExpr.sum([x[i, j] for j in range(n)]) == 1)
    for j in range(n):
        model.add(cp_model.LinearExpr.sum([x[i, j] for i in range(n)]) == 1)
    for cells in diags:
        model.add(cp_model.LinearExpr.sum([x[c] for c in cells]) <= 1)
    return model


def best_pair(a, b, rounds=ROUNDS, clock=None):
    """Best times of each, the two run alternately: the build alone and the build with
    its drop (the result let go and its cycles collected, as a program pays both);
    process CPU time by default (single-threaded work, less disturbed by other load on
    the machine). Each run starts with the garbage of the runs before it collected and
    the objects alive frozen, so that the collection timed with the drop goes through
    what the build made only."""
    clock = clock or CLOCK
    times = ([], [], [], [])
    for _ in range(rounds):
        for fn, built, dropped in ((a, times[0], times[1]), (b, times[2], times[3])):
            gc.collect()
            gc.freeze()
            t = clock()
            result = fn()
            t1 = clock()
            del result
            gc.collect()
            t2 = clock()
            gc.unfreeze()
            built.append(t1 - t)
            dropped.append(t2 - t)
    return tuple(min(t) for t in times)


def per_var(n_vars):
    """µs per variable: CpModel.addVar, CpModelSolver.addVar, new_bool_var."""
    m = CpModel("CP")
    backend = m._model
    model = cp_model.CpModel()
    binary = quor.BINARY

    def facade():
        for _ in range(n_vars):
            m.addVar(0, 1, binary, "v")

    def back():
        for _ in range(n_vars):
            backend.addVar(0, 1, binary, "v")

    def raw():
        for _ in range(n_vars):
            model.new_bool_var("v")

    f, _, r, _ = best_pair(facade, raw)
    b = best_pair(back, raw)[0]
    return f / n_vars * 1e6, b / n_vars * 1e6, r / n_vars * 1e6


def traced_bytes(make):
    """Bytes that tracemalloc holds for what make() returns, after a collection."""
    gc.collect()
    tracemalloc.start()
    try:
        kept = make()
        gc.collect()
        size = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del kept
    return size


def bytes_per_var(n=200):
    """tracemalloc bytes per variable: CpModel("CP").addVars(n, n) against new_int_var in a dict."""
    def through_quor():
        m = CpModel("CP")
        return m, m.addVars(n, n)

    def by_hand():
        model = cp_model.CpModel()
        return model, {(i, j): model.new_int_var(0, 10**12, "") for i in range(n) for j in range(n)}

    return traced_bytes(through_quor) / (n * n), traced_bytes(by_hand) / (n * n)


def print_bytes_per_var():
    q, r = bytes_per_var()
    print(f"  bytes per variable (tracemalloc): CpModel.addVars(200, 200) {q:.0f}, new_int_var {r:.0f}, "
          f"ratio {q / r:.2f}")


def other_models(n):
    """n CpModels of 10 variables each, kept alive by the caller."""
    models = []
    for _ in range(n):
        m = CpModel("CP")
        m.addVars(10, ub=9)
        models.append(m)
    return models


def main(n):
    diags = diagonals(n)
    q_model = build_quor(n, diags)
    r_model = build_raw(n, diags)
    assert len(q_model._model._CpModelSolver__model.proto.constraints) == len(r_model.proto.constraints)
    assert q_model.numVars() == n * n
    rows = len(r_model.proto.constraints)
    del q_model, r_model
    print(f"n-queens 0-1 model, n = {n}: {n * n} binaries, {rows} rows; best of {ROUNDS} ({CLOCK_NAME})")
    print(f"{'':20s}{'build (s): quor':>16s} {'cp_model':>8s} {'ratio':>6s}   {'with drop: quor':>15s} {'cp_model':>8s} {'ratio':>6s}")
    for alive in (1, 2, 20):
        others = other_models(alive - 1)
        q, qd, r, rd = best_pair(lambda: build_quor(n, diags), lambda: build_raw(n, diags))
        print(f"  {alive:2d} CpModels alive: {q:15.3f} {r:8.3f} {q / r:6.3f}   {qd:15.3f} {rd:8.3f} {qd / rd:6.3f}")
        del others
    print("  (target <= 1.05 with drop)")
    f, b, raw = per_var(20000)
    print(f"  µs per variable: CpModel.addVar {f:.2f}, CpModelSolver.addVar {b:.2f}, new_bool_var {raw:.2f}")
    print_bytes_per_var()


if __name__ == "__main__":
    if "--memory" in sys.argv[1:]:
        print_bytes_per_var()
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 200)
