"""quor.evo: the per-evaluation paths of the evolutionary back ends.

Run: python bench/bench_evo.py
- The default Problem.evaluate_population on 10^5 rows against the same loop
  written in Python (target ratio <= 0.7), with a vectorised override for scale.
- Where geatpy is installed: DE (50 x 200) through GeatpyModel against the same
  template on a hand-written ea.Problem looping the same evaluate (target <= 1.10
  for an evaluation of about 200 us), and with a cheap evaluation.
- The same seeded DE (50 x 200) through PygmoModel against a hand-written UDP and
  through SkoModel against a plain sko.DE.DE call with the same function (target
  <= 1.10 for an evaluation of about 200 us), and on a 30-dimensional Rastrigin.
- Vectorised evaluation for scale: scikit-opt's vectorization mode, and cmaes
  with member_bfe on a UDP with batch_fitness, against quor's per-vector path.

PygmoModel turns pygmo's per-generation log on, so the hand-written pygmo runs
log too, and every pygmo run writes its log to /dev/null: the output is the
figures alone.
"""
import ctypes
import importlib.util
import os
import sys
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


def silenced(f):
    """f with the process's standard output (where pygmo logs) sent to /dev/null."""
    libc = ctypes.CDLL(None)

    def run():
        sys.stdout.flush()
        saved = os.dup(1)
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        try:
            f()
        finally:
            libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)

    return run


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


def rastrigin(x):
    return float(10 * len(x) + np.sum(x * x - 10 * np.cos(2 * np.pi * x)))


def evaluation(cost_us):
    def f(x):
        if cost_us:
            spin(cost_us)
        return rastrigin(x)

    return f


def report(title, evals, pairs):
    (name_q, t_q), (name_h, t_h) = pairs
    print(f"{title}:")
    print(f"  {name_h:<26} {t_h:7.3f} s  ({t_h / evals * 1e6:7.2f} us/eval)")
    print(f"  {name_q:<26} {t_q:7.3f} s  ({t_q / evals * 1e6:7.2f} us/eval)")
    print(f"  ratio quor / hand          {t_q / t_h:7.3f}  (target <= 1.10)")


def bench_pygmo(dim, cost_us, pop=50, gen=200, repeat=3):
    import pygmo as pg

    from quor.evo.pygmo_model import PygmoModel

    f = evaluation(cost_us)

    class User(Problem):
        def evaluate(self, x):
            return f(x)

    class UDP:
        def fitness(self, x):
            return [f(x)]

        def get_bounds(self):
            return [-5.12] * dim, [5.12] * dim

    def by_hand():
        algo = pg.algorithm(pg.de(gen=gen, seed=1))
        algo.set_verbosity(1)  # as PygmoModel does
        return algo.evolve(pg.population(pg.problem(UDP()), size=pop, seed=1))

    def through_quor():
        PygmoModel(AlgoType.DE, pop, gen, 1).optimize(User(dim, -5.12, 5.12))

    t_h = best_of(silenced(by_hand), repeat)
    t_q = best_of(silenced(through_quor), repeat)
    report(f"pygmo DE {pop} x {gen}, {dim}-dim Rastrigin + ~{cost_us} us", pop * (gen + 1),
           [("PygmoModel", t_q), ("hand-written UDP", t_h)])


def bench_sko(dim, cost_us, pop=50, gen=200, repeat=3):
    from sko.DE import DE

    from quor.evo.sko_model import SkoModel

    f = evaluation(cost_us)

    class User(Problem):
        def evaluate(self, x):
            return f(x)

    def by_hand():
        np.random.seed(1)
        DE(func=f, n_dim=dim, size_pop=pop, max_iter=gen, lb=[-5.12] * dim, ub=[5.12] * dim).run()

    def through_quor():
        SkoModel(AlgoType.DE, pop, gen, 1).optimize(User(dim, -5.12, 5.12))

    t_h = best_of(by_hand, repeat)
    t_q = best_of(through_quor, repeat)
    report(f"scikit-opt DE {pop} x {gen}, {dim}-dim Rastrigin + ~{cost_us} us", pop * gen * 2,
           [("SkoModel", t_q), ("plain sko.DE.DE", t_h)])


def bench_vectorised(dim=30, pop=50, gen=200):
    import pygmo as pg
    from sko.DE import DE
    from sko.tools import set_run_mode

    from quor.evo.pygmo_model import PygmoModel
    from quor.evo.sko_model import SkoModel

    class User(Problem):
        def evaluate(self, x):
            return rastrigin(x)

    def batch(X):
        return 10 * X.shape[1] + np.sum(X * X - 10 * np.cos(2 * np.pi * X), axis=1)

    def sko_vectorised():
        f = lambda X: batch(np.asarray(X))
        set_run_mode(f, "vectorization")
        np.random.seed(1)
        DE(func=f, n_dim=dim, size_pop=pop, max_iter=gen, lb=[-5.12] * dim, ub=[5.12] * dim).run()

    t_v = best_of(sko_vectorised, 3)
    t_q = best_of(lambda: SkoModel(AlgoType.DE, pop, gen, 1).optimize(User(dim, -5.12, 5.12)), 3)
    print(f"vectorised, {dim}-dim Rastrigin, {pop} x {gen}:")
    print(f"  scikit-opt vectorization mode  {t_v:7.3f} s   SkoModel per vector {t_q:7.3f} s")

    class BatchUDP:
        def fitness(self, x):
            return [rastrigin(np.asarray(x))]

        def batch_fitness(self, dvs):
            return batch(np.asarray(dvs).reshape(-1, dim))

        def get_bounds(self):
            return [-5.12] * dim, [5.12] * dim

    def cmaes_batch():
        uda = pg.cmaes(gen=gen, seed=1, ftol=0, xtol=0, force_bounds=True)
        uda.set_bfe(pg.bfe(pg.member_bfe()))
        algo = pg.algorithm(uda)
        algo.set_verbosity(1)  # as PygmoModel does
        algo.evolve(pg.population(pg.problem(BatchUDP()), size=pop, seed=1))

    t_b = best_of(silenced(cmaes_batch), 3)
    t_c = best_of(silenced(lambda: PygmoModel(AlgoType.CMAES, pop, gen, 1, ftol=0, xtol=0).optimize(User(dim, -5.12, 5.12))), 3)
    print(f"  pygmo cmaes + member_bfe       {t_b:7.3f} s   PygmoModel per vector {t_c:7.3f} s")


if __name__ == "__main__":
    bench_population()
    if importlib.util.find_spec("geatpy") is not None:
        bench_geatpy(200)
        bench_geatpy(0)
    else:
        print("geatpy not installed: the geatpy runs are skipped")
    if importlib.util.find_spec("sko") is not None:
        import sko.DE  # fixes multiprocessing's start method: before any pygmo worker
        bench_sko(30, 200)
        bench_sko(30, 0)
    if importlib.util.find_spec("pygmo") is not None:
        bench_pygmo(30, 200)
        bench_pygmo(30, 0)
    if importlib.util.find_spec("pygmo") is not None and importlib.util.find_spec("sko") is not None:
        bench_vectorised()
