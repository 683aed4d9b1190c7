"""A bounded benchmark function on quor.evo: the Rastrigin function.

f(x) = 10 n + sum(x_i^2 - 10 cos(2 pi x_i)) on -5.12 <= x_i <= 5.12 has a
local minimum near every integer point and its global minimum 0 at x = 0.
The same Problem runs on pygmo and on scikit-opt, with a fixed seed.
"""
import contextlib
import ctypes
import math
import os
import sys

from quor.evo import AlgoType, Model, Problem, success


@contextlib.contextmanager
def without_pygmo_log():
    """pygmo prints one line per generation to the process's standard output
    (quor turns its log on to fill History): send it to /dev/null."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "wb") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)


class Rastrigin(Problem):
    def evaluate(self, x):  # x: one candidate, a numpy array of n_dim values
        return 10 * len(x) + sum(v * v - 10 * math.cos(2 * math.pi * v) for v in x)


problem = Rastrigin(n_dim=3, lb=-5.12, ub=5.12)  # one objective, minimised by default

if __name__ == "__main__":  # pygmo may start worker processes, which import this file
    for solver in ("PYGMO", "SKO"):
        model = Model(solver, AlgoType.DE, pop_size=40, max_iter=300, seed=7)
        with without_pygmo_log():
            status = model.optimize(problem)
        if success(status):  # ObjVal: best value found; X: its point; History: best per generation
            x = ", ".join(f"{round(v, 4) + 0.0:.4f}" for v in model.X)  # + 0.0: no "-0.0000"
            print(f"{solver}: f = {model.ObjVal:.6f} at x = ({x}) after {model.NEvals} evaluations")
