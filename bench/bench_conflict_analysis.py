"""Conflict analysis of an infeasible model: quor against docplex's refiner.

Run: python bench/bench_conflict_analysis.py [n]
An infeasible chain of n rows (default 300, within the pip licence):
x[i+1] - x[i] >= 1 for i < n - 1, and x[n-1] <= n // 2 + 50, every x in
[0, 10 n]. Times, best of a few rounds, with all printed output discarded:
  - quor: consConflictAnalysis(m) on Model("CPLEX") (copies docplex's CPLEX
    problem, refines, prints the report; no file);
  - docplex: ConflictRefiner().refine_conflict(mdl) on the same model built
    with docplex;
  - by hand: the steps of quor's analysis written in Python on the cplex
    package (temporary file, write, read, refine, groups, one name read and
    one printed line per member).
and, for comparison, an LP file round trip of the same model: writing it
(m.write) and reading it (cplex.Cplex().read), measured on their own, which
the analysis on other back ends takes. No target against docplex, which
refines the model it already holds.
"""
import contextlib
import io
import os
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import cplex
from docplex.mp.conflict_refiner import ConflictRefiner
from docplex.mp.model import Model as DocplexModel

import quor
from quor import Model

ROUNDS = 5
# Process CPU time by default (steadier on a shared machine);
# QUOR_BENCH_CLOCK=wall times by the wall clock instead.
CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
CLOCK_NAME = "wall clock" if CLOCK is time.perf_counter else "process CPU time; QUOR_BENCH_CLOCK=wall for the wall clock"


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


def by_hand(m):
    print("⚙️ 开始冲突分析...")
    with tempfile.NamedTemporaryFile(mode="w", suffix=".lp", delete=False) as f:
        m.write(f.name)
    try:
        cpx = cplex.Cplex()
        cpx.read(f.name)
        conflict = cpx.conflict
        conflict.refine(conflict.all_constraints())
        print(f"Cplex 解状态：{cpx.solution.get_status_string()} ({cpx.solution.get_status()})")
        statuses = conflict.get()
        members = [member for _, group in conflict.get_groups() for member in group]
        gs, ct = conflict.group_status, conflict.constraint_type
        counts = defaultdict(int)
        for (kind, _), status in zip(members, statuses):
            if status == gs.possible_member or status == gs.member:
                counts[kind] += 1
        for kind, count in counts.items():
            print(f"🔸 冲突类型 {ct[kind]}: {count}")
        for (kind, index), status in zip(members, statuses):
            if status != gs.member and status != gs.possible_member:
                continue
            if kind == ct.linear:
                name = cpx.linear_constraints.get_names([index])[0] or f"linear[{index}]"
            else:
                side = "LB" if kind == ct.lower_bound else "UB"
                name = f"{side}({cpx.variables.get_names([index])[0]})"
            status_name = "member" if status == gs.member else "possible_member"
            print(f"✅ 冲突成员: type={ct[kind]}, name={name}, status={status_name}")
    finally:
        Path(f.name).unlink(missing_ok=True)


def best(fn):
    times = []
    for _ in range(ROUNDS):
        with contextlib.redirect_stdout(io.StringIO()):
            t = CLOCK()
            fn()
            times.append(CLOCK() - t)
    return min(times) * 1000


def best_pair(quor_fn, hand_fn):
    """Both alternately, round by round."""
    times = ([], [])
    for _ in range(ROUNDS):
        for fn, out in ((quor_fn, times[0]), (hand_fn, times[1])):
            with contextlib.redirect_stdout(io.StringIO()):
                t = CLOCK()
                fn()
                out.append(CLOCK() - t)
    return min(times[0]) * 1000, min(times[1]) * 1000


def main(n):
    m, mdl = build_quor(n), build_docplex(n)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        quor.consConflictAnalysis(m)
        conflicts = ConflictRefiner().refine_conflict(mdl)
    members = sum(1 for line in out.getvalue().splitlines() if line.startswith("✅ 冲突成员"))

    analysis, hand = best_pair(lambda: quor.consConflictAnalysis(m), lambda: by_hand(m))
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
          f"docplex {conflicts.number_of_conflicts}; best of {ROUNDS} rounds, {CLOCK_NAME}")
    print(f"  quor consConflictAnalysis          {analysis:8.1f} ms")
    print(f"  docplex refine_conflict            {refiner:8.1f} ms   quor / docplex {analysis / refiner:5.2f}")
    print(f"  the same steps by hand on cplex    {hand:8.1f} ms   quor / by hand {analysis / hand:5.2f}")
    print(f"  an LP file round trip instead: write LP {write:6.1f} ms, read LP {read_ms:6.1f} ms")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
