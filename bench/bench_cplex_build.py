"""Building a model on CPLEX through quor against docplex called by hand.

Run: python bench/bench_cplex_build.py [F] [C]
A capacitated facility-location MIP (default F = C = 100, about 10^4
variables and 10^4 rows), built up to the solve:
  - quor: Model("CPLEX"), addVars, tupledict sums and products, addConstr,
    setObjective;
  - docplex: the same variables, rows and names with docplex's own calls,
    once a variable per call (as quor makes them) and once with docplex's
    variable dictionaries.
quor hands the objective to docplex only when it solves, so its side ends at
setObjective while the docplex sides end with set_objective.
The sides run alternately, round by round; prints the best round of each in
milliseconds, the ratio quor / docplex, and the peak of traced memory of one
build of each.
"""
import gc
import random
import sys
import time
import tracemalloc

from docplex.mp.model import Model as DocplexModel

import quor
from quor import Model

ROUNDS = 5


def data(F, C):
    rnd = random.Random(7)
    demand = {(f, c): d for c, d in enumerate(rnd.randint(1, 20) for _ in range(C)) for f in range(F)}
    cost = {(f, c): rnd.randint(1, 50) for f in range(F) for c in range(C)}
    fixed = [rnd.randint(100, 500) for _ in range(F)]
    cap = [rnd.randint(50, 400) for _ in range(F)]
    return demand, cost, fixed, cap


def build_quor(F, C, demand, cost, fixed, cap):
    m = Model("CPLEX", "facility")
    y = m.addVars(F, vtype=quor.BINARY, name="y")
    x = m.addVars(F, C, ub=1, name="x")
    for c in range(C):
        m.addConstr(x.sum("*", c) == 1, f"assign_{c}")
    for f in range(F):
        for c in range(C):
            m.addConstr(x[f, c] <= y[f], f"link_{f}_{c}")
    for f in range(F):
        m.addConstr(x.prod(demand, f, "*") <= cap[f] * y[f], f"cap_{f}")
    m.setObjective(y.prod(dict(enumerate(fixed))) + x.prod(cost))
    return m


def build_docplex(F, C, demand, cost, fixed, cap):
    mdl = DocplexModel("facility")
    y = {f: mdl.binary_var(name=f"y_{f}") for f in range(F)}
    x = {(f, c): mdl.continuous_var(lb=0, ub=1, name=f"x_{(f, c)}") for f in range(F) for c in range(C)}
    for c in range(C):
        mdl.add_constraint(mdl.sum(x[f, c] for f in range(F)) == 1, ctname=f"assign_{c}")
    for f in range(F):
        for c in range(C):
            mdl.add_constraint(x[f, c] <= y[f], ctname=f"link_{f}_{c}")
    for f in range(F):
        mdl.add_constraint(mdl.sum(demand[f, c] * x[f, c] for c in range(C)) <= cap[f] * y[f], ctname=f"cap_{f}")
    mdl.set_objective("min", mdl.sum(fixed[f] * y[f] for f in range(F)) + mdl.sum(cost[k] * x[k] for k in x))
    return mdl


def build_docplex_dicts(F, C, demand, cost, fixed, cap):
    mdl = DocplexModel("facility")
    y = mdl.binary_var_dict(range(F), name=lambda f: f"y_{f}")
    keys = [(f, c) for f in range(F) for c in range(C)]
    x = mdl.continuous_var_dict(keys, lb=0, ub=1, name=lambda k: f"x_{k}")
    for c in range(C):
        mdl.add_constraint(mdl.sum(x[f, c] for f in range(F)) == 1, ctname=f"assign_{c}")
    for f in range(F):
        for c in range(C):
            mdl.add_constraint(x[f, c] <= y[f], ctname=f"link_{f}_{c}")
    for f in range(F):
        mdl.add_constraint(mdl.sum(demand[f, c] * x[f, c] for c in range(C)) <= cap[f] * y[f], ctname=f"cap_{f}")
    mdl.set_objective("min", mdl.sum(fixed[f] * y[f] for f in range(F)) + mdl.sum(cost[k] * x[k] for k in x))
    return mdl


def timed(fn, args):
    gc.collect()
    t = time.perf_counter()
    model = fn(*args)
    elapsed = time.perf_counter() - t
    del model
    return elapsed


def peak(fn, args):
    gc.collect()
    tracemalloc.start()
    model = fn(*args)
    _, top = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del model
    return top / 2**20


def main(F, C):
    args = (F, C, *data(F, C))
    sides = [("quor", build_quor), ("docplex, a call per variable", build_docplex),
             ("docplex, variable dictionaries", build_docplex_dicts)]
    # the same model on every side
    q, d = build_quor(*args), build_docplex(*args)
    qm = q._Model__model._CplexMpSolver__model
    assert (qm.number_of_variables, qm.number_of_constraints) == (d.number_of_variables, d.number_of_constraints)
    assert [v.name for v in qm.iter_variables()] == [v.name for v in d.iter_variables()]
    del q, d

    times = {name: [] for name, _ in sides}
    for _ in range(ROUNDS):
        for name, fn in sides:
            times[name].append(timed(fn, args))
    best = {name: min(ts) * 1000 for name, ts in times.items()}
    print(f"facility location F={F} C={C}: {F + F * C} variables, {C + F * C + F} rows; best of {ROUNDS} rounds")
    for name, fn in sides:
        ratio = best["quor"] / best[name]
        print(f"  {name:<32} {best[name]:9.1f} ms   peak {peak(fn, args):7.1f} MiB   quor / this {ratio:5.3f}")


if __name__ == "__main__":
    F = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    C = int(sys.argv[2]) if len(sys.argv) > 2 else F
    main(F, C)
