"""Building a CP Optimizer model through quor against docplex.cp called by hand.

Run: python bench/bench_cplexcp_build.py [N] [--no-overlap]
A queens-style model (default N = 2000): N integer variables q_i in [0, N-1],
three all-different constraints (q_i, q_i + i, q_i - i), N - 1 linear rows
q_i + q_(i+1) >= 1 and the objective min q_0, built up to the solve:
  - quor: CpModel("CPLEX_CP"), addVar, addCpGenConstrAllDifferent, addConstr,
    setObjective, optimize (which adds the deferred records and the objective
    and calls solve);
  - docplex: CpoModel, integer_var, add, minimize, solve.
docplex's CpoModel.solve is stubbed on both sides (N = 2000 is beyond the
community edition), so each side ends where the model is handed to
cpoptimizer. The sides run alternately, round by round; prints the best round
of each in milliseconds and the ratio quor / docplex.
Then a model the community edition accepts (N = 60 queens) is solved end to
end on both sides with cpoptimizer, wall clock, best of 5.
Then no-overlap: 2,000 calls over the same 500 intervals of size 3, their
starts integer variables in [0, 100000], the variables and intervals made
beforehand (newIntervalVar(s, 3, s + 3) / interval_var(start=(0, 100000),
size=3)); timed: the 2,000 addCpNoOverlap and optimize against 2,000
add(no_overlap(...)) and solve, the solve stubbed on both sides; best of
ROUNDS, alternately. --no-overlap runs this part alone.
"""
import gc
import os
import sys
import time

from docplex.cp.model import CpoModel

import quor
from quor import CpModel

ROUNDS = 7
EXE = os.path.join(os.path.dirname(sys.executable), "cpoptimizer")
# Process CPU time by default (steadier on a shared machine);
# QUOR_BENCH_CLOCK=wall times by the wall clock instead.
CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
CLOCK_NAME = "wall clock" if CLOCK is time.perf_counter else "process CPU time; QUOR_BENCH_CLOCK=wall for the wall clock"


class Solved:
    def __bool__(self):
        return True

    def get_solve_status(self):
        return "Optimal"


def stubbed_solve(self, **kwargs):
    return Solved()


def build_quor(n, read=False, lap=lambda phase: None):
    m = CpModel("CPLEX_CP")
    m.Params.CpoptimizerPath = EXE
    q = [m.addVar(0, n - 1, quor.INTEGER, f"q{i}") for i in range(n)]
    lap("variables")
    m.addCpGenConstrAllDifferent(q, "col")
    m.addCpGenConstrAllDifferent([q[i] + i for i in range(n)], "diag1")
    m.addCpGenConstrAllDifferent([q[i] - i for i in range(n)], "diag2")
    lap("all-different")
    for i in range(n - 1):
        m.addConstr(q[i] + q[i + 1] >= 1, "row")   # names never reach docplex: no formatting on either side
    lap("rows")
    m.setObjective(q[0])
    status = m.optimize()
    lap("objective and solve call")
    return m, ([v.X for v in q] if read and quor.success(status) else None)


def build_docplex(n, read=False, lap=lambda phase: None):
    mdl = CpoModel("queens")
    q = [mdl.integer_var(0, n - 1, f"q{i}") for i in range(n)]
    lap("variables")
    mdl.add(mdl.all_diff(q))
    mdl.add(mdl.all_diff([q[i] + i for i in range(n)]))
    mdl.add(mdl.all_diff([q[i] - i for i in range(n)]))
    lap("all-different")
    for i in range(n - 1):
        mdl.add(q[i] + q[i + 1] >= 1)
    lap("rows")
    mdl.add(mdl.minimize(q[0]))
    res = mdl.solve(execfile=EXE, trace_log=False)
    lap("objective and solve call")
    return mdl, ([res[v] for v in q] if read and res else None)


NO_OVERLAP_CALLS, NO_OVERLAP_INTERVALS = 2000, 500


def no_overlap_quor_model():
    m = CpModel("CPLEX_CP")
    m.Params.CpoptimizerPath = EXE
    starts = [m.addVar(0, 100000, quor.INTEGER, f"s{i}") for i in range(NO_OVERLAP_INTERVALS)]
    return m, [m.newIntervalVar(s, 3, s + 3, f"i{i}") for i, s in enumerate(starts)]


def no_overlap_quor(state):
    m, ivs = state
    for _ in range(NO_OVERLAP_CALLS):
        m.addCpNoOverlap(ivs)
    m.optimize()
    return m


def no_overlap_docplex_model():
    mdl = CpoModel("no-overlap")
    return mdl, [mdl.interval_var(start=(0, 100000), size=3, name=f"i{i}") for i in range(NO_OVERLAP_INTERVALS)]


def no_overlap_docplex(state):
    mdl, ivs = state
    for _ in range(NO_OVERLAP_CALLS):
        mdl.add(mdl.no_overlap(ivs))
    mdl.solve(execfile=EXE, trace_log=False)
    return mdl


def no_overlap():
    real_solve = CpoModel.solve
    CpoModel.solve = stubbed_solve
    try:
        best = {}
        for _ in range(ROUNDS):
            for name, prepare, fn in (("quor", no_overlap_quor_model, no_overlap_quor),
                                      ("docplex", no_overlap_docplex_model, no_overlap_docplex)):
                state = prepare()
                gc.collect()
                t = CLOCK()
                built = fn(state)
                elapsed = CLOCK() - t
                del state, built
                best[name] = min(best.get(name, elapsed), elapsed)
    finally:
        CpoModel.solve = real_solve
    print(f"no-overlap: {NO_OVERLAP_CALLS} calls over {NO_OVERLAP_INTERVALS} intervals; solve stubbed; best of {ROUNDS} "
          f"rounds, {CLOCK_NAME}")
    print(f"  quor addCpNoOverlap {best['quor'] * 1000:9.1f} ms   docplex no_overlap {best['docplex'] * 1000:9.1f} ms"
          f"   ratio {best['quor'] / best['docplex']:.3f}")


def timed(fn, n, phases):
    gc.collect()
    marks = [CLOCK()]

    def lap(phase):
        marks.append(CLOCK())
        phases.setdefault(phase, []).append(marks[-1] - marks[-2])
    built = fn(n, lap=lap)
    elapsed = CLOCK() - marks[0]
    del built
    return elapsed


def wall(fn, n):
    t = time.perf_counter()
    _, values = fn(n, read=True)
    return time.perf_counter() - t, values


def main(n):
    real_solve = CpoModel.solve
    CpoModel.solve = stubbed_solve
    try:
        # the same model on both sides
        qm = build_quor(n)[0]._model._CplexCpSolver__model
        dm = build_docplex(n)[0]
        assert len(qm.expr_list) == len(dm.expr_list) == n + 3
        assert len(qm.get_all_variables()) == len(dm.get_all_variables()) == n
        del qm, dm
        sides = [("quor", build_quor), ("docplex", build_docplex)]
        times = {name: [] for name, _ in sides}
        phases = {name: {} for name, _ in sides}
        for _ in range(ROUNDS):
            for name, fn in sides:
                times[name].append(timed(fn, n, phases[name]))
    finally:
        CpoModel.solve = real_solve
    best = {name: min(ts) * 1000 for name, ts in times.items()}
    print(f"queens N={n}: {n} variables, 3 all-different, {n - 1} rows; solve stubbed; best of {ROUNDS} rounds, {CLOCK_NAME}")
    print(f"  quor CpModel('CPLEX_CP') {best['quor']:9.1f} ms")
    print(f"  docplex.cp by hand       {best['docplex']:9.1f} ms")
    print(f"  ratio quor / docplex     {best['quor'] / best['docplex']:9.3f}")
    print("  by phase (best round of each), quor / docplex in ms:")
    for phase in phases["quor"]:
        qt, dt = (min(phases[side][phase]) * 1000 for side in ("quor", "docplex"))
        print(f"    {phase:<26} {qt:7.2f} / {dt:7.2f}   +{qt - dt:5.2f}")

    if not os.path.isfile(EXE):
        print(f"no cpoptimizer at {EXE}: end-to-end solve skipped")
        return
    small = 60
    ends = {}
    for name, fn in [("quor", build_quor), ("docplex", build_docplex)]:
        runs = [wall(fn, small) for _ in range(5)]
        ends[name] = min(t for t, _ in runs) * 1000
        assert runs[0][1] is not None
    print(f"end to end, queens N={small} solved by cpoptimizer, wall clock, best of 5: "
          f"quor {ends['quor']:.1f} ms, docplex {ends['docplex']:.1f} ms, ratio {ends['quor'] / ends['docplex']:.3f}")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--no-overlap"]
    if len(args) == len(sys.argv) - 1:
        main(int(args[0]) if args else 2000)
    no_overlap()
