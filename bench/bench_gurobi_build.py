"""Building a capacitated facility-location MIP through Model("GUROBI") and
through gurobipy directly (same bounds and names), interleaved, best of N.

F = 10 facilities, C = 150 customers: 1,510 variables and 1,660 rows, inside
the pip licence of Gurobi. Target: quor / gurobipy <= 1.05. On a busy machine
the two builds' times scatter by more than quor's share, so the benchmark
also measures quor's own cost per addConstr over gurobipy's own.

    python bench/bench_gurobi_build.py [runs]
"""
import random
import sys
import time

import gurobipy as gp

import quor

F, C = 10, 150
rnd = random.Random(7)
FIXED = {f: rnd.randint(100, 400) for f in range(F)}
CAP = {f: rnd.randint(150, 400) for f in range(F)}
DEMAND = {(f, c): d for c, d in ((c, rnd.randint(1, 20)) for c in range(C)) for f in range(F)}
COST = {(f, c): rnd.randint(1, 50) for f in range(F) for c in range(C)}


def build_quor():
    m = quor.Model("GUROBI", "facility")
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
    assert m.numConstraints() == C + F * C + F
    return m


def build_gurobipy():
    m = gp.Model("facility")
    y = m.addVars(F, lb=0, ub=1, vtype=gp.GRB.BINARY, name="y")
    x = m.addVars(F, C, lb=0, ub=1, vtype=gp.GRB.CONTINUOUS, name="x")
    for c in range(C):
        m.addConstr(x.sum("*", c) == 1, name=f"demand[{c}]")
    for f in range(F):
        for c in range(C):
            m.addConstr(x[f, c] <= y[f], name=f"open[{f},{c}]")
    for f in range(F):
        m.addConstr(x.prod(DEMAND, f, "*") <= CAP[f] * y[f], name=f"cap[{f}]")
    m.setObjective(y.prod(FIXED) + x.prod(COST))
    m.update()
    assert m.NumConstrs == C + F * C + F
    return m


def timed(build):
    """(wall, CPU) seconds of one build; the CPU time is less disturbed by a busy machine."""
    wall, cpu = time.perf_counter(), time.process_time()
    model = build()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    model.close()
    return wall, cpu


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    timed(build_quor), timed(build_gurobipy)  # warm up (licence banner, imports)
    q, g = [], []
    for _ in range(runs):
        q.append(timed(build_quor))
        g.append(timed(build_gurobipy))
    print(f"facility location F={F} C={C}: {F + F * C} variables, {C + F * C + F} rows, best of {runs}")
    for k, clock in enumerate(["wall", "CPU"]):
        bq, bg = min(t[k] for t in q), min(t[k] for t in g)
        print(f"  {clock:4s}  quor Model('GUROBI') {bq * 1e3:7.2f} ms   gurobipy {bg * 1e3:7.2f} ms   "
              f"ratio {bq / bg:.3f}  (target <= 1.05)")
    through_facade, through_back_end = forwarding_overhead()
    rows = C + F * C + F
    print(f"  quor's own cost per addConstr: {through_facade:.0f} ns through Model, {through_back_end:.0f} ns "
          f"through GurobiSolver ({through_facade * rows / 1e6:.2f} ms of the build)")


def forwarding_overhead(calls=20000):
    """ns per addConstr through Model("GUROBI") and through GurobiSolver, over gurobipy's own addConstr of the
    same row (quor reads the row, its variables of this model, before handing it on); each into a fresh model."""
    import timeit

    def cost(via):
        facade = quor.Model("GUROBI")
        x = facade.addVar(0, 1, quor.Vtype.CONTINUOUS, "x")
        row = x <= 1
        back_end = facade._Model__model
        add = {"facade": facade.addConstr, "back end": back_end.addConstr}.get(via)
        call = (lambda: add(row, "c")) if add else (lambda: back_end._GurobiSolver__model.addConstr(row, name="c"))
        try:
            return timeit.timeit(call, number=calls) / calls * 1e9
        finally:
            facade.close()

    runs = {via: min(cost(via) for _ in range(5)) for via in ("gurobipy", "facade", "back end")}
    return runs["facade"] - runs["gurobipy"], runs["back end"] - runs["gurobipy"]


if __name__ == "__main__":
    main()
