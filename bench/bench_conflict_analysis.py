"""Conflict analysis of an infeasible model: quor against docplex's refiner.

Run: python bench/bench_conflict_analysis.py [n]
An infeasible chain of n rows (default 300, within the pip licence):
x[i+1] - x[i] >= 1 for i < n - 1, and x[n-1] <= n // 2 + 50, every x in
[0, 10 n]. Times, best of a few rounds, with all printed output discarded:
  - quor: consConflictAnalysis(m) on Model("CPLEX") (writes an LP file, reads
    it into cplex, refines, prints the report);
  - docplex: ConflictRefiner().refine_conflict(mdl) on the same model built
    with docplex.
and the part of quor's time spent writing the LP file (m.write) and reading it
(cplex.Cplex().read), measured on their own. No target: the figures say what
the file round trip costs.
"""
import contextlib
import io
import os
import sys
import tempfile
import time

import cplex
from docplex.mp.conflict_refiner import ConflictRefiner
from docplex.mp.model import Model as DocplexModel

import quor
from quor import Model

ROUNDS = 5


def build_quor(n):
    m = Model("CPLEX", "chain")
    x = m.addVars(n, ub=10 * n, name="x")
    for i in range(n - 1):
        m.addConstr(x[i + 1] - x[i] >= 1, f"step_{i}")
    m.addConstr(x[n - 1] <= n // 2 + 50, "end")
    return m


def build_docplex(n):
    mdl = DocplexModel("chain")
    x = mdl.continuous_var_list(n, ub=10 * n, name=[f"x_{i}" for i in range(n)])
    for i in range(n - 1):
        mdl.add_constraint(x[i + 1] - x[i] >= 1, ctname=f"step_{i}")
    mdl.add_constraint(x[n - 1] <= n // 2 + 50, ctname="end")
    return mdl


def best(fn):
    times = []
    for _ in range(ROUNDS):
        with contextlib.redirect_stdout(io.StringIO()):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
    return min(times) * 1000


def main(n):
    m, mdl = build_quor(n), build_docplex(n)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        quor.consConflictAnalysis(m)
        conflicts = ConflictRefiner().refine_conflict(mdl)
    members = sum(1 for line in out.getvalue().splitlines() if line.startswith("✅ 冲突成员"))

    analysis = best(lambda: quor.consConflictAnalysis(m))
    refiner = best(lambda: ConflictRefiner().refine_conflict(mdl))
    fd, path = tempfile.mkstemp(suffix=".lp")
    os.close(fd)
    try:
        write = best(lambda: m.write(path))

        def read():
            cpx = cplex.Cplex()
            cpx.set_log_stream(None)
            cpx.set_results_stream(None)
            cpx.read(path)

        read_ms = best(read)
    finally:
        os.unlink(path)
    print(f"infeasible chain: {n} variables, {n} rows; quor reports {members} conflict members, "
          f"docplex {conflicts.number_of_conflicts}; best of {ROUNDS} rounds")
    print(f"  quor consConflictAnalysis          {analysis:8.1f} ms")
    print(f"  docplex refine_conflict            {refiner:8.1f} ms   quor / docplex {analysis / refiner:5.2f}")
    print(f"  of quor's time: write LP {write:6.1f} ms, read LP {read_ms:6.1f} ms "
          f"= {100 * (write + read_ms) / analysis:4.1f} %")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
