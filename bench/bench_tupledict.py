"""tupledict pattern queries on a transportation-shaped container.

Run: python bench/bench_tupledict.py [n]
Keys (i, j) for i, j in 0..n-1 (default n = 300: 90,000 entries). One round is
n row sums x.sum(i, '*'), n column sums x.sum('*', j) and select() of the same
patterns. Compared with the numpy algorithm written out in Python (the
baseline below) and with gurobipy's tupledict where gurobipy is installed;
numbers first, then OR-tools linear variables.
"""
import sys
import time
from collections import UserDict

import numpy as np

from quor.tupledict import tupledict


class NumpyTupledict(UserDict):
    """The key-table algorithm in plain Python: np.isin per position, np.unique."""

    def __init__(self, *args, **kwargs):
        self._dim = None
        self._key_array = np.array([])
        self._key_ok = None
        super().__init__(*args, **kwargs)

    def __setitem__(self, key, value):
        if self._dim is None:
            self._dim = len(key) if isinstance(key, (list, tuple)) else 1
        self._key_ok = None
        super().__setitem__(key, value)

    @staticmethod
    def _match(table, *pattern):
        kept = []
        for i, item in enumerate(pattern):
            if item == "*":
                kept.append(i)
            elif item == "-":
                pass
            else:
                if isinstance(item, (str, int)):
                    item = [item]
                mask = np.isin(table[:, i], item) if table.ndim == 2 else np.isin(table, item)
                table = table[mask]
                kept.append(i)
        if table.ndim == 2:
            return np.unique(table[:, kept], axis=0)
        return np.unique(table, axis=0)

    def _key_np_array(self, *pattern):
        if not self._key_ok:
            self._key_array = np.array(list(self.keys()))
            self._key_ok = True
        if self._key_array.size == 0:
            return np.array([])
        if not pattern:
            return self._key_array
        return self._match(self._key_array, *pattern)

    def select(self, *pattern):
        rows = self._key_np_array(*pattern)
        if rows.ndim == 1:
            return [self[e.item()] for e in rows]
        return [self[tuple(r)] for r in rows]

    def sum(self, *pattern):
        values = self.select(*pattern)
        return 0 if not values else np.sum(values)


def one_round(x, n):
    for i in range(n):
        x.sum(i, "*")
        x.select(i, "*")
    for j in range(n):
        x.sum("*", j)
        x.select("*", j)


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def measure(label, make, n, repeat=3):
    x = make()
    t0 = time.perf_counter()
    x.sum(0, "*")
    x.sum("*", 0)
    first = time.perf_counter() - t0
    rounds = timed(lambda: one_round(x, n), repeat)
    print(f"  {label:26} first queries {first * 1e3:8.2f} ms   round {rounds * 1e3:9.2f} ms")
    return rounds


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    keys = [(i, j) for i in range(n) for j in range(n)]
    values = {k: float(k[0] * n + k[1]) for k in keys}
    print(f"{len(keys)} keys, {4 * n} queries per round")

    print("numbers:")
    q = measure("quor tupledict", lambda: tupledict(values), n)
    a = measure("numpy algorithm (Python)", lambda: NumpyTupledict(values), n, repeat=1)
    print(f"  quor is {a / q:.0f}x faster than the numpy algorithm")
    try:
        import gurobipy as gp

        b = measure("gurobipy tupledict", lambda: gp.tupledict(values), n)
        print(f"  quor takes {q / b:.2f}x the time of gurobipy's tupledict")
    except ImportError:
        print("  gurobipy not installed")

    try:
        from ortools.linear_solver import pywraplp
    except ImportError:
        print("OR-tools not installed")
        return
    solver = pywraplp.Solver.CreateSolver("GLOP")
    variables = {k: solver.NumVar(0, 1, f"x_{k[0]}_{k[1]}") for k in keys}
    print("OR-tools linear variables:")
    q = measure("quor tupledict", lambda: tupledict(variables), n)
    a = measure("numpy algorithm (Python)", lambda: NumpyTupledict(variables), n, repeat=1)
    print(f"  quor is {a / q:.0f}x faster than the numpy algorithm")


if __name__ == "__main__":
    main()
