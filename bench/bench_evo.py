"""quor.evo: the per-evaluation paths of the evolutionary back ends.

Run: python bench/bench_evo.py
- The default Problem.evaluate_population on 10^5 rows against the same loop
  written in Python (target ratio <= 0.7), with a vectorised override for scale.
- Where geatpy is installed: DE (50 x 200) through GeatpyModel against the same
  template on a hand-written ea.Problem looping the same evaluate (target <= 1.10
  for an evaluation of about 200 us), and with a cheap evaluation.
"""
import importlib.util
import time

import numpy as np

from quor.evo import AlgoType, Problem
from quor.evo.geatpy_model import GeatpyModel

ROWS = 100_000
DIM = 10


class Cheap(Problem):
    def __init__(self):
        super().__init__(DIM, -5, 5)

    def evaluate(self, x):
        return float(np.dot(x, x))


class Vectorised(Cheap):
    def evaluate_population(self, X):
        return np.einsum("ij,ij->i", X, X)[:, None], np.zeros((len(X), 0)), np.zeros((len(X), 0))


def python_loop(self, X):
    """The default evaluate_population written in Python."""
    n = X.shape[0]
    objs = np.zeros((n, self.n_obj))
    eqs = np.zeros((n, self.n_eq_cons))
    ineqs = np.zeros((n, self.n_ineq_cons))
    for i in range(n):
        r = self.evaluate(X[i])
        obj, eq, ineq = self._unpack(r)
        objs[i] = obj
        if self.n_eq_cons:
            eqs[i] = eq
        if self.n_ineq_cons:
            ineqs[i] = ineq
    return objs, eqs, ineqs


def python_unpack(r):
    if isinstance(r, (int, float)):
        return [float(r)], [], []
    obj, eq, ineq = r
    return [float(v) for v in obj], [float(v) for v in eq], [float(v) for v in ineq]


class PythonPath(Cheap):
    evaluate_population = python_loop
    _unpack = staticmethod(python_unpack)


def best_of(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def bench_population():
    X = np.random.default_rng(0).uniform(-5, 5, (ROWS, DIM))
    native, python, vectorised = Cheap(), PythonPath(), Vectorised()
    calls_only = lambda: [native.evaluate(X[i]) for i in range(ROWS)]
    assert np.array_equal(native.evaluate_population(X)[0], python.evaluate_population(X)[0])
    t_native = best_of(lambda: native.evaluate_population(X))
    t_python = best_of(lambda: python.evaluate_population(X))
    t_calls = best_of(calls_only)
    t_vec = best_of(lambda: vectorised.evaluate_population(X))
    us = lambda t: t / ROWS * 1e6
    print(f"evaluate_population, {ROWS} rows of {DIM} values, float(np.dot(x, x)):")
    print(f"  quor default loop     {us(t_native):6.3f} us/row")
    print(f"  loop in Python        {us(t_python):6.3f} us/row")
    print(f"  evaluate calls alone  {us(t_calls):6.3f} us/row")
    print(f"  vectorised override   {us(t_vec):6.3f} us/row")
    print(f"  ratio quor / Python   {t_native / t_python:6.3f}  (target <= 0.7)")


def spin(us):
    end = time.perf_counter() + us * 1e-6
    while time.perf_counter() < end:
        pass


def bench_geatpy(cost_us):
    import geatpy as ea

    class Slow(Cheap):
        def evaluate(self, x):
            if cost_us:
                spin(cost_us)
            return float(np.dot(x, x))

    user = Slow()

    class HandWritten(ea.Problem):
        def __init__(self):
            ea.Problem.__init__(self, name="bench", M=1, maxormins=[1], Dim=DIM, varTypes=[0] * DIM,
                                lb=[-5] * DIM, ub=[5] * DIM, lbin=[1] * DIM, ubin=[1] * DIM)

        def aimFunc(self, pop):
            X = pop.Phen
            pop.ObjV = np.array([[user.evaluate(X[i])] for i in range(X.shape[0])])

    def by_hand():
        problem = HandWritten()
        field = ea.crtfld("RI", problem.varTypes, np.array([problem.lb, problem.ub]), np.array([[1] * DIM, [1] * DIM]))
        pop = ea.Population("RI", field, 50)
        np.random.seed(1)
        algo = ea.soea_DE_rand_1_bin_templet(problem, pop)
        algo.MAXGEN, algo.drawing, algo.verbose = 200, 0, False
        algo.run()

    def through_quor():
        GeatpyModel(AlgoType.DE, 50, 200, 1, verbose=False).optimize(user)

    t_hand = best_of(by_hand, 3)
    t_quor = best_of(through_quor, 3)
    evals = 50 * 200
    print(f"geatpy DE 50 x 200, evaluate ~{cost_us} us extra:")
    print(f"  hand-written ea.Problem  {t_hand:7.3f} s  ({t_hand / evals * 1e6:7.2f} us/eval)")
    print(f"  GeatpyModel              {t_quor:7.3f} s  ({t_quor / evals * 1e6:7.2f} us/eval)")
    print(f"  ratio quor / hand        {t_quor / t_hand:7.3f}  (target <= 1.10)")


if __name__ == "__main__":
    bench_population()
    if importlib.util.find_spec("geatpy") is not None:
        bench_geatpy(200)
        bench_geatpy(0)
    else:
        print("geatpy not installed: the geatpy runs are skipped")
