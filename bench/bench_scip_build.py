"""Building a capacitated facility-location MIP through Model("SCIP_ORI") and
through pyscipopt directly (same bounds and names), interleaved, best of N.

F = 20 facilities, C = 100 customers: 2,020 variables and 2,120 rows. quor
builds with tupledict sums and products over its wrappers and stores the
objective; the pyscipopt side uses quicksum and builds the objective
expression. Target: quor / pyscipopt <= 1.05. The builds are timed with the
model being built the only one of quor's SCIP models alive, then with 1 and
with 19 others alive (10 variables each): a model then checks the variables
of every row against another model's. Also times Sum of 10,000 variables
against pyscipopt's quicksum.

    python bench/bench_scip_build.py [runs]
"""
import gc
import os
import random
import sys
import time

import pyscipopt

import quor

# Process CPU time by default (steadier on a shared machine);
# QUOR_BENCH_CLOCK=wall times by the wall clock instead.
CLOCK = time.perf_counter if os.environ.get("QUOR_BENCH_CLOCK") == "wall" else time.process_time

F, C = 20, 100
rnd = random.Random(7)
FIXED = {f: rnd.randint(100, 400) for f in range(F)}
CAP = {f: rnd.randint(150, 400) for f in range(F)}
DEMAND = {(f, c): d for c, d in ((c, rnd.randint(1, 20)) for c in range(C)) for f in range(F)}
COST = {(f, c): rnd.randint(1, 50) for f in range(F) for c in range(C)}


def build_quor():
    m = quor.Model("SCIP_ORI", "facility")
    y = m.addVars(F, vtype=quor.BINARY, name="y")
    x = m.addVars(F, C, ub=1, name="x")
    for c in range(C):
        m.addConstr(x.sum("*", c) == 1, f"demand[{c}]")
    for f in range(F):
        for c in range(C):
            m.addConstr(x[f, c] <= y[f], f"open[{f},{c}]")
    for f in range(F):
        m.addConstr(x.prod(DEMAND, f, "*") <= CAP[f] * y[f], f"cap[{f}]")
    m.setObjective(y.prod(FIXED) + x.prod(COST))
    return m


def build_pyscipopt():
    m = pyscipopt.Model("facility")
    y = {f: m.addVar(f"y[{f}]", lb=0, ub=1, vtype="B") for f in range(F)}
    x = {(f, c): m.addVar(f"x[{f},{c}]", lb=0.0, ub=1, vtype="C") for f in range(F) for c in range(C)}
    q = pyscipopt.quicksum
    for c in range(C):
        m.addCons(q(x[f, c] for f in range(F)) == 1, name=f"demand[{c}]")
    for f in range(F):
        for c in range(C):
            m.addCons(x[f, c] <= y[f], name=f"open[{f},{c}]")
    for f in range(F):
        m.addCons(q(DEMAND[f, c] * x[f, c] for c in range(C)) <= CAP[f] * y[f], name=f"cap[{f}]")
    m.data = q(FIXED[f] * y[f] for f in range(F)) + q(COST[k] * x[k] for k in x)
    return m


def timed(build):
    gc.collect()  # the garbage of earlier runs is not this run's
    start = CLOCK()
    model = build()
    return CLOCK() - start, model


def check(quor_model, scip_model):
    back = quor_model._Model__model._ScipSolver__model
    rows = C + F * C + F
    assert back.getNConss(transformed=False) == scip_model.getNConss(transformed=False) == rows
    assert back.getNVars(transformed=False) == scip_model.getNVars(transformed=False) == F + F * C


def other_models(n):
    """n of quor's SCIP models of 10 variables each, kept alive by the caller."""
    models = []
    for _ in range(n):
        m = quor.Model("SCIP_ORI")
        m.addVars(10, ub=9)
        models.append(m)
    return models


def sums(runs):
    m = quor.Model("SCIP_ORI")
    xs = [m.addVar(name=f"v{i}") for i in range(10000)]
    raw = [v.var for v in xs]
    back = m._Model__model
    best_sum = best_quick = best_builtin = float("inf")
    for _ in range(runs):
        t, _ = timed(lambda: back.Sum(xs))
        best_sum = min(best_sum, t)
        t, _ = timed(lambda: pyscipopt.quicksum(raw))
        best_quick = min(best_quick, t)
    t, _ = timed(lambda: sum(raw))  # what a plain fold costs: quadratic
    best_builtin = t
    return best_sum, best_quick, best_builtin


def per_call(calls=20000):
    """ns per call of quor's wrappers and handles over pyscipopt's own call, the model not growing."""
    import timeit

    m = quor.Model("SCIP_ORI")
    back = m._Model__model
    x, y = m.addVar(name="x"), m.addVar(name="y")
    model = back._ScipSolver__model
    from quor.variable_scip import SCIPVar

    def best(f):
        return min(timeit.repeat(f, number=calls, repeat=7)) / calls * 1e9

    xv, yv = x.var, y.var
    return {
        "x <= y": best(lambda: x <= y) - best(lambda: xv <= yv),
        "2 * x": best(lambda: 2 * x) - best(lambda: 2 * xv),
        "SCIPVar(var, model)": best(lambda: SCIPVar(xv, model)),
    }


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    check(timed(build_quor)[1], timed(build_pyscipopt)[1])  # warm up
    clock = "wall" if CLOCK is time.perf_counter else "CPU"
    print(f"facility location F={F} C={C}: {F + F * C} variables, {C + F * C + F} rows, best of {runs} ({clock})")
    for alive in (1, 2, 20):
        others = other_models(alive - 1)
        q, s = [], []
        for _ in range(runs):
            q.append(timed(build_quor)[0])
            s.append(timed(build_pyscipopt)[0])
        bq, bs = min(q), min(s)
        print(f"  {alive:2d} alive: quor Model('SCIP_ORI') {bq * 1e3:8.2f} ms   pyscipopt {bs * 1e3:8.2f} ms   "
              f"ratio {bq / bs:.3f}  (target <= 1.05)")
        del others
    costs = ", ".join(f"{k} +{v:.0f} ns" for k, v in per_call().items())
    print(f"  quor's own cost per operation: {costs}")
    t_sum, t_quick, t_builtin = sums(runs)
    print(f"Sum of 10,000 variables: ScipSolver.Sum {t_sum * 1e3:.2f} ms   pyscipopt.quicksum {t_quick * 1e3:.2f} ms   "
          f"ratio {t_sum / t_quick:.2f}   (built-in sum over the variables: {t_builtin * 1e3:.0f} ms)")


if __name__ == "__main__":
    main()
