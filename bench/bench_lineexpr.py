"""LineExpr against pywraplp's own natural API on a 20,000-term expression.

Run: python bench/bench_lineexpr.py [n]
Builds an n-term linear expression (default n = 20,000) over n OR-tools linear
variables, and reads its value after a solve:
  - LineExpr.add, term by term, against a list of c * x products summed by
    solver.Sum and against expr + c * x term by term;
  - SumExpr(*terms) against solver.Sum(terms) on the same products;
  - getValue() against the natural API's solution_value().
Each pair runs alternately, round by round; prints the best round of each in
milliseconds and the ratio quor / pywraplp (below 1 is faster).
"""
import os
import sys
import time

# numpy (loaded by quor) would otherwise keep BLAS threads spinning beside the timing.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from ortools.linear_solver import pywraplp

import quor.variable  # noqa: F401  (gives the variables X)
from quor.lineExpr import LineExpr, SumExpr

ROUNDS = 11


def best_pair(quor_fn, ortools_fn):
    """Best time of each in ms, the two run alternately."""
    times = ([], [])
    for _ in range(ROUNDS):
        for fn, out in ((quor_fn, times[0]), (ortools_fn, times[1])):
            t = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t)
    return min(times[0]) * 1000, min(times[1]) * 1000


def main(n):
    solver = pywraplp.Solver.CreateSolver("GLOP")
    xs = [solver.NumVar(0, 1 + i % 7, f"x{i}") for i in range(n)]
    cs = [1.0 + (i % 13) / 4 for i in range(n)]
    pairs = list(zip(cs, xs))

    def quor_add():
        e = LineExpr()
        for c, x in pairs:
            e.add(x, c)
        return e

    def natural_list():
        return solver.Sum([c * x for c, x in pairs])

    def natural_incremental():
        e = solver.Sum([])
        for c, x in pairs:
            e = e + c * x
        return e

    def quor_sum():
        return SumExpr(*[c * x for c, x in pairs])

    expr = quor_add()
    solver.Maximize(natural_list())
    assert solver.Solve() == pywraplp.Solver.OPTIMAL
    natural = natural_list()
    assert abs(expr.getValue() - natural.solution_value()) <= 1e-6 * abs(natural.solution_value())

    rows = [
        ("build: LineExpr.add vs e + c * x", *best_pair(quor_add, natural_incremental)),
        ("build: LineExpr.add vs solver.Sum(list)", *best_pair(quor_add, natural_list)),
        ("build: SumExpr(*terms) vs solver.Sum(terms)", *best_pair(quor_sum, natural_list)),
        ("value: getValue() vs solution_value()", *best_pair(expr.getValue, natural.solution_value)),
    ]
    print(f"{n} terms, best of {ROUNDS} rounds (ms)")
    print(f"{'':46s} {'quor':>9s} {'pywraplp':>9s} {'ratio':>7s}")
    for name, q, p in rows:
        print(f"{name:46s} {q:9.2f} {p:9.2f} {q / p:7.2f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000)
