"""Constraint-programming constraints and solution callbacks through CpModel
against cp_model by hand, in the same run.

Run: python bench/bench_cp_constraints.py [part ...]   (parts a to e, all by default)
  (a) job-shop, 50 jobs x 10 machines, seeded random machine orders and
      durations 1-20: start/end variables, newIntervalVar(start, d, end),
      precedences by addConstr, addCpNoOverlap per machine, the makespan by
      addCpGenConstrMax (build only);
  (b) n-queens n = 200 with addCpGenConstrAllDifferent over q, q[i] + i and
      q[i] - i (20 builds timed together);
  (c) a solution callback reading the value of each of 8 variables in 0..3
      with sum <= 12 for each of the 36,814 solutions (enumerate_all_solutions,
      one worker): an ICpSolutionCallback subclass against a
      CpSolverSolutionCallback subclass;
  (d) 10,000 newIntervalVar(s, 3, s + 3) over integer s in [0, 100000] made
      beforehand, on CpModel("CP") and on CpModel("CP", enable_scale=True),
      against new_interval_var(s, 3, s + 3);
  (e) three setObjective calls of 3,000 float terms (0.1 to 9.7, one decimal)
      over integer x in [0, 10], each on its own model, the variables and the
      expression made beforehand, on CpModel("CP") and on
      CpModel("CP", enable_scale=True), against minimize of
      LinearExpr.weighted_sum (CP-SAT's floating objective).
Each pair runs alternately, best of 15; prints the times and the ratio quor /
cp_model for the build alone and for the build with its drop (the model and
what was made for it let go and collected, timed: a program pays both, and what
one side frees inside the build the other may free at the drop; targets: (a)
<= 1.17 with drop, (b) and (c) <= 1.05). (a), (b), (d) and (e) run three times: with the
model being built the only CpModel alive, then with 1 and with 19 other
CpModels alive (10 variables each), as in a list of models or a model rebuilt
while the last is still held; quor looks for variables of another model only
while more than one is alive. Each build is dropped before the next.
"""
import gc
import os
import random
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from ortools.sat.python import cp_model

from quor import INTEGER, CpModel
from quor.callback import ICpSolutionCallback

ROUNDS = 15
# QUOR_BENCH_CLOCK=wall times by the wall clock instead.
CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time
CLOCK_NAME = "wall clock" if CLOCK is time.perf_counter else "process CPU time; QUOR_BENCH_CLOCK=wall for the wall clock"


def best_pair(a, b, rounds=ROUNDS, clock=None, repeat=1, prepare=None):
    """Best times of each, the two run alternately, each run `repeat` calls: the builds
    alone and the builds with their drops (each result let go and its cycles collected
    before the next call, as a program pays both); process CPU time by default
    (single-threaded work, less disturbed by other load on the machine). Each run starts
    with the garbage of the runs before it collected and the objects alive frozen, so
    that the collection timed with a drop goes through what the call made only. With
    `prepare` (a pair of callables), each call takes what its side's prepare made, untimed."""
    clock = clock or CLOCK
    times = ([], [], [], [])
    prepare = prepare or (None, None)
    for _ in range(rounds):
        for fn, made, built, dropped in ((a, prepare[0], times[0], times[1]), (b, prepare[1], times[2], times[3])):
            gc.collect()
            gc.freeze()
            build = drop = 0.0
            for _ in range(repeat):
                state = made() if made else None
                t = clock()
                result = fn(state) if made else fn()
                t1 = clock()
                del state, result
                gc.collect()
                build += t1 - t
                drop += clock() - t1
            gc.unfreeze()
            built.append(build)
            dropped.append(build + drop)
    return tuple(min(t) for t in times)


# ---- (a) job-shop -----------------------------------------------------------------------

def job_shop_data(jobs=50, machines=10, seed=7):
    rng = random.Random(seed)
    data = []
    for _ in range(jobs):
        order = list(range(machines))
        rng.shuffle(order)
        data.append([(m, rng.randint(1, 20)) for m in order])
    return data


def job_shop_quor(data):
    horizon = sum(d for job in data for _, d in job)
    m = CpModel("CP")
    per_machine = {}
    ends = []
    for j, job in enumerate(data):
        previous = None
        for k, (machine, d) in enumerate(job):
            s = m.addVar(0, horizon, name=f"s{j}_{k}")
            e = m.addVar(0, horizon, name=f"e{j}_{k}")
            per_machine.setdefault(machine, []).append(m.newIntervalVar(s, d, e, name=f"i{j}_{k}"))
            if previous is not None:
                m.addConstr(s >= previous)
            previous = e
        ends.append(previous)
    for ivs in per_machine.values():
        m.addCpNoOverlap(ivs)
    makespan = m.addVar(0, horizon, name="makespan")
    m.addCpGenConstrMax(makespan, ends)
    return m


def job_shop_raw(data):
    horizon = sum(d for job in data for _, d in job)
    model = cp_model.CpModel()
    per_machine = {}
    ends = []
    for j, job in enumerate(data):
        previous = None
        for k, (machine, d) in enumerate(job):
            s = model.new_int_var(0, horizon, f"s{j}_{k}")
            e = model.new_int_var(0, horizon, f"e{j}_{k}")
            per_machine.setdefault(machine, []).append(model.new_interval_var(s, d, e, f"i{j}_{k}"))
            if previous is not None:
                model.add(s >= previous)
            previous = e
        ends.append(previous)
    for ivs in per_machine.values():
        model.add_no_overlap(ivs)
    makespan = model.new_int_var(0, horizon, "makespan")
    model.add_max_equality(makespan, ends)
    return model


# ---- (b) n-queens with all-different ----------------------------------------------------------

def queens_quor(n):
    m = CpModel("CP")
    q = [m.addVar(0, n - 1, name=f"q{i}") for i in range(n)]
    m.addCpGenConstrAllDifferent(q)
    m.addCpGenConstrAllDifferent([q[i] + i for i in range(n)])
    m.addCpGenConstrAllDifferent([q[i] - i for i in range(n)])
    return m


def queens_raw(n):
    model = cp_model.CpModel()
    q = [model.new_int_var(0, n - 1, f"q{i}") for i in range(n)]
    model.add_all_different(q)
    model.add_all_different([q[i] + i for i in range(n)])
    model.add_all_different([q[i] - i for i in range(n)])
    return model


# ---- (d) intervals over a variable start -------------------------------------------------

INTERVALS = 10000


def intervals_quor_model(scaled):
    m = CpModel("CP", enable_scale=scaled)
    return m, [m.addVar(0, 100000, INTEGER, "s") for _ in range(INTERVALS)]


def intervals_quor(state):
    m, starts = state
    for s in starts:
        m.newIntervalVar(s, 3, s + 3, "i")
    return m


def intervals_raw_model():
    model = cp_model.CpModel()
    return model, [model.new_int_var(0, 100000, "s") for _ in range(INTERVALS)]


def intervals_raw(state):
    model, starts = state
    for s in starts:
        model.new_interval_var(s, 3, s + 3, "i")
    return model


# ---- (e) float objectives ----------------------------------------------------------------------

OBJ_MODELS, OBJ_TERMS = 3, 3000
OBJ_COEFS = [round(0.1 * (1 + i % 97), 1) for i in range(OBJ_TERMS)]


def objective_quor_models(scaled):
    made = []
    for _ in range(OBJ_MODELS):
        m = CpModel("CP", enable_scale=scaled)
        xs = [m.addVar(0, 10, INTEGER, "x") for _ in range(OBJ_TERMS)]
        made.append((m, sum(c * x for c, x in zip(OBJ_COEFS, xs))))
    return made


def objective_quor(made):
    for m, expr in made:
        m.setObjective(expr)
    return made


def objective_raw_models():
    made = []
    for _ in range(OBJ_MODELS):
        model = cp_model.CpModel()
        xs = [model.new_int_var(0, 10, "x") for _ in range(OBJ_TERMS)]
        made.append((model, cp_model.LinearExpr.weighted_sum(xs, OBJ_COEFS)))
    return made


def objective_raw(made):
    for model, expr in made:
        model.minimize(expr)
    return made


# ---- (c) solution callbacks -----------------------------------------------------------------------

class QuorReader(ICpSolutionCallback):
    def __init__(self, xs):
        super().__init__()
        self.xs = xs
        self.count = 0

    def on_solution_callback(self):
        self.count += 1
        for x in self.xs:
            self.value(x)


class RawReader(cp_model.CpSolverSolutionCallback):
    def __init__(self, xs):
        super().__init__()
        self.xs = xs
        self.count = 0

    def on_solution_callback(self):
        self.count += 1
        for x in self.xs:
            self.value(x)


def enumerate_quor():
    m = CpModel("CP")
    xs = [m.addVar(0, 3, name=f"x{i}") for i in range(8)]
    m.addConstr(m.Sum(xs) <= 12)
    m.setNumThreads(1)
    m._model._CpModelSolver__solver.parameters.enumerate_all_solutions = True
    cb = QuorReader(xs)
    m.setCpSolutionCallback(cb)
    m.optimize()
    return cb.count


def enumerate_raw():
    model = cp_model.CpModel()
    xs = [model.new_int_var(0, 3, f"x{i}") for i in range(8)]
    model.add(cp_model.LinearExpr.sum(xs) <= 12)
    solver = cp_model.CpSolver()
    solver.parameters.num_workers = 1
    solver.parameters.enumerate_all_solutions = True
    cb = RawReader(xs)
    solver.solve(model, cb)
    return cb.count


def report(name, q, qd, r, rd, unit="ms"):
    scale = 1000 if unit == "ms" else 1
    print(f"{name:58s} {q * scale:9.2f} {r * scale:9.2f} {q / r:7.3f}   {qd * scale:9.2f} {rd * scale:9.2f} {qd / rd:7.3f}")


def other_models(n):
    """n CpModels of 10 variables each, kept alive by the caller."""
    models = []
    for _ in range(n):
        m = CpModel("CP")
        m.addVars(10, ub=9)
        models.append(m)
    return models


def main(parts="abcde"):
    data = job_shop_data()
    assert len(job_shop_quor(data)._model._CpModelSolver__model.proto.constraints) == \
        len(job_shop_raw(data).proto.constraints)
    assert enumerate_quor() == enumerate_raw() == 36814
    gc.collect()
    print(f"{f'best of {ROUNDS} rounds':58s} {'build':>9s}{'':20s}   {'with drop':>9s}")
    print(f"{'':58s} {'quor':>9s} {'cp_model':>9s} {'ratio':>7s}   {'quor':>9s} {'cp_model':>9s} {'ratio':>7s}")
    for alive in (1, 2, 20):
        others = other_models(alive - 1)
        if "a" in parts:
            report(f"(a) job-shop 50 x 10, {alive:2d} alive (ms)",
                   *best_pair(lambda: job_shop_quor(data), lambda: job_shop_raw(data)))
        if "b" in parts:
            report(f"(b) n-queens 200, all-different, 20 builds, {alive:2d} alive (ms)",
                   *best_pair(lambda: queens_quor(200), lambda: queens_raw(200), repeat=20))
        for scaled, label in ((False, "unscaled"), (True, "scaled")):
            if "d" in parts:
                report(f"(d) 10,000 newIntervalVar(s, 3, s + 3), {label}, {alive:2d} alive (ms)",
                       *best_pair(intervals_quor, intervals_raw,
                                  prepare=(lambda: intervals_quor_model(scaled), intervals_raw_model)))
            if "e" in parts:
                report(f"(e) 3 setObjective of 3,000 float terms, {label}, {alive:2d} alive (ms)",
                       *best_pair(objective_quor, objective_raw,
                                  prepare=(lambda: objective_quor_models(scaled), objective_raw_models)))
        del others
    if "c" in parts:
        report("(c) callback, 36,814 solutions x 8 values (s)", *best_pair(enumerate_quor, enumerate_raw), unit="s")
    print(f"({CLOCK_NAME})")


if __name__ == "__main__":
    main("".join(sys.argv[1:]) or "abcde")
    sys.exit(0)
