"""tupledict against gurobipy's tupledict, plain Python and the numpy algorithm.

Run: python bench/bench_tupledict.py [sizes...]
Default sizes 100000 and 1000000 keys (i, j, k), j and k in 0..19. Every row
prints seconds (or bytes) for quor and for the reference and the ratio
quor / reference (below 1: quor is faster or smaller). Numbers are stored as
values, so the rows measure the container and not a solver's expressions.
Memory is measured in a fresh interpreter per container (resident set growth
per key, the container alone and after a few queries).
Then the 300 x 300 transportation model (every row and column built with
prod(cost, i, '*') / prod(cost, '*', j)), the numpy key-table algorithm on
the old transportation-shaped round, and OR-tools variables.
"""
import os
import subprocess
import sys
import time
from collections import UserDict

import numpy as np

from quor.tupledict import tupledict

try:
    import gurobipy as gp
except ImportError:  # pragma: no cover
    gp = None


def best(fn, repeat=5):
    t_best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        t_best = min(t_best, time.perf_counter() - t)
    return t_best


def keys_of(n):
    a = max(1, n // 400)
    return [(i, j, k) for i in range(a) for j in range(20) for k in range(20)]


def row(label, q, ref, unit="s", ref_name="gurobipy"):
    if unit == "s":
        fmt = lambda v: f"{v * 1e3:10.3f} ms" if v >= 1e-3 else f"{v * 1e6:10.2f} us"
    else:
        fmt = lambda v: f"{v:10.1f} B "
    ratio = q / ref if ref else float("nan")
    print(f"  {label:42} quor {fmt(q)}  {ref_name} {fmt(ref)}  ratio {ratio:6.2f}")


def ops(td_cls, d, a, queries=200):
    """Timings of one container class on the data `d`."""
    out = {}
    td = td_cls(d)
    td.select(0, "*", 0)
    td.sum("*", 0, "*")

    def sel():
        for q in range(queries):
            td.select(q % a, "*", q % 20)

    out["select(i, '*', k) per query"] = best(sel) / queries

    def sm():
        for j in range(20):
            td.sum("*", j, "*")

    out["sum('*', j, '*') per query"] = best(sm) / 20
    coeff = {k: 1.5 for k in d}
    td.prod(coeff, 0, "*", 0)

    def pr():
        for q in range(queries):
            td.prod(coeff, q % a, "*", q % 20)

    out["prod(coeff, i, '*', k), 20 matches"] = best(pr) / queries
    keys = list(d)

    def store_select():
        for q in range(20):
            td[keys[q * 7]] = 2.0
            td.select(q % a, "*", q % 20)

    out["store (existing key) then select, loop"] = best(store_select, 3) / 20
    return out, td


def construction(classes, d, rounds=9):
    """Best time per class, the classes taking turns (memory reuse alike)."""
    times = {cls: float("inf") for cls in classes}
    for _ in range(rounds):
        for cls in classes:
            t = time.perf_counter()
            cls(d)
            times[cls] = min(times[cls], time.perf_counter() - t)
    return times


def dict_scan(d, a):
    def scan():
        for q in range(20):
            i, k = q % a, q % 20
            [v for key, v in d.items() if key[0] == i and key[2] == k]

    return best(scan, 3) / 20


def store_new_select(td, a, base):
    def loop():
        for q in range(20):
            td[(base[0] + 1, q, 99)] = 1.0
            td.select(q % a, "*", q % 20)

    t = best(loop, 1) / 20
    return t


def memory(which, n):
    out = subprocess.run([sys.executable, __file__, "--memory", which, str(n)], capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(out.stderr)
    alone, queried = out.stdout.split()
    return float(alone), float(queried)


def memory_child(which, n):
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    cls = gp.tupledict if which == "gurobipy" else tupledict
    d = {k: float(i) for i, k in enumerate(keys_of(n))}
    r0 = rss()
    td = cls(d)
    r1 = rss()
    td.select(1, "*", 2)
    td.sum("*", 3, "*")
    td.select(1, 2, "*")
    r2 = rss()
    print((r1 - r0) / n, (r2 - r0) / n)


def select_all(n):
    d = {k: float(i) for i, k in enumerate(keys_of(n))}
    td = tupledict(d)
    td.select()
    q = p = float("inf")
    for _ in range(5):  # taking turns
        q = min(q, best(lambda: td.select(), 1))
        p = min(p, best(lambda: list(d.values()), 1))
    row("select() without a pattern", q, p, ref_name="list(values)")


def transportation(n=300):
    cost = {(i, j): float((i * 7 + j * 13) % 17 + 1) for i in range(n) for j in range(n)}
    values = {k: 1.0 for k in cost}

    def build(x, c=cost):
        for i in range(n):
            x.prod(c, i, "*")
        for j in range(n):
            x.prod(c, "*", j)

    def plain():
        for i in range(n):
            sum(values[i, j] * cost[i, j] for j in range(n))
        for j in range(n):
            sum(values[i, j] * cost[i, j] for i in range(n))

    q = best(lambda: build(tupledict(values)), 3)
    p = best(plain, 3)
    print(f"transportation model {n} x {n}, {2 * n} prod calls:")
    if gp is not None:
        g = best(lambda: build(gp.tupledict(values)), 3)
        row("build", q, g)
    row("build", q, p, ref_name="plain dict")
    if gp is not None:
        q = best(lambda: build(tupledict(values), tupledict(cost)), 3)
        g = best(lambda: build(gp.tupledict(values), gp.tupledict(cost)), 3)
        row("build, cost also a tupledict", q, g)


class NumpyTupledict(UserDict):
    """The key-table algorithm in plain Python: np.isin per position, np.unique."""

    def __init__(self, *args, **kwargs):
        self._key_ok = None
        super().__init__(*args, **kwargs)

    def __setitem__(self, key, value):
        self._key_ok = None
        super().__setitem__(key, value)

    def select(self, *pattern):
        if not self._key_ok:
            self._key_array = np.array(list(self.keys()))
            self._key_ok = True
        table, kept = self._key_array, []
        for i, item in enumerate(pattern):
            if item == "*":
                kept.append(i)
            else:
                table = table[np.isin(table[:, i], [item])]
                kept.append(i)
        return [self[tuple(r)] for r in np.unique(table[:, kept], axis=0)]

    def sum(self, *pattern):
        values = self.select(*pattern)
        return 0 if not values else np.sum(values)


def numpy_round(n=300):
    d = {(i, j): float(i * n + j) for i in range(n) for j in range(n)}

    def one(x):
        for i in range(n):
            x.sum(i, "*")
        for j in range(n):
            x.sum("*", j)

    x, y = tupledict(d), NumpyTupledict(d)
    one(x)
    q = best(lambda: one(x), 3)
    p = best(lambda: one(y), 1)
    print(f"{n} x {n} keys, {2 * n} sums per round:")
    row("round of sums", q, p, ref_name="numpy alg.")


def ortools_round(n=300):
    try:
        from ortools.linear_solver import pywraplp
    except ImportError:  # pragma: no cover
        return
    solver = pywraplp.Solver.CreateSolver("GLOP")
    d = {(i, j): solver.NumVar(0, 1, f"x_{i}_{j}") for i in range(n) for j in range(n)}
    x = tupledict(d)
    x.sum(0, "*")

    def one():
        for i in range(n):
            x.sum(i, "*")
        for j in range(n):
            x.sum("*", j)

    print(f"OR-tools variables, {n} x {n}: round of {2 * n} sums {best(one, 3) * 1e3:.1f} ms")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], int(sys.argv[3]))
        return
    sizes = [int(s) for s in sys.argv[1:]] or [100_000, 1_000_000]
    for n in sizes:
        keys = keys_of(n)
        a = len(keys) // 400
        d = {k: float(i) for i, k in enumerate(keys)}
        print(f"{len(keys)} keys (i, j, k):")
        q, qtd = ops(tupledict, d, a)
        g = ops(gp.tupledict, d, a)[0] if gp is not None else None
        if g is not None:
            c = construction([tupledict, gp.tupledict], d)
            row("construction tupledict(d)", c[tupledict], c[gp.tupledict])
        for label, t in q.items():
            if g is not None:
                row(label, t, g[label])
        row("store (existing key) then select, loop", q["store (existing key) then select, loop"], dict_scan(d, a),
            ref_name="dict scan")
        qn = store_new_select(qtd, a, keys[-1])
        row("store (new key) then select, loop", qn, dict_scan(d, a), ref_name="dict scan")
        if gp is not None:
            qm, qq = memory("quor", n)
            gm, gq = memory("gurobipy", n)
            row("memory per key, container alone", qm, gm, unit="B")
            row("memory per key, after three queries", qq, gq, unit="B")
        select_all(n)
    transportation()
    numpy_round()
    ortools_round()


if __name__ == "__main__":
    main()
