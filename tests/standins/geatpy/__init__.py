# A stand-in written for quor's tests from what quor's geatpy back end calls; it is not geatpy.
"""Random-search stand-in for the few geatpy names the back end uses.

Templates draw whole populations from numpy's global generator, evaluate them
through ``problem.aimFunc(pop)`` and keep the best feasible point (every CV
entry <= 0).  ``RESULT`` selects the shape of ``run()``'s result:
"pair" (best individual or nondominated set, population) or "triple"
(population, objective trace, decision trace).
"""
import numpy as np

__version__ = "stand-in"

RESULT = "pair"
# What the back end handed over, in order: ("Problem", kwargs, args), ("crtfld", args), ...
calls = []
# Attribute names set on template objects, in order.
attribute_log = []


class Problem:
    def __init__(self, *args, **kwargs):
        # the description as handed over, keywords in their order
        calls.append(("Problem", dict(kwargs), args))
        self._describe(*args, **kwargs)

    def _describe(self, name, M, maxormins, Dim, varTypes, lb, ub, lbin=None, ubin=None):
        self.name = name
        self.M = M
        self.maxormins = np.array(maxormins)
        self.Dim = Dim
        self.varTypes = np.array(varTypes)
        self.lb = np.array(lb, dtype=float)
        self.ub = np.array(ub, dtype=float)


def crtfld(Encoding, varTypes, ranges, borders=None):
    calls.append(("crtfld", (Encoding, varTypes, ranges, borders)))
    ranges = np.array(ranges, dtype=float)
    ints = np.asarray(varTypes) == 1
    ranges[0, ints] = np.ceil(ranges[0, ints])
    ranges[1, ints] = np.floor(ranges[1, ints])
    return {"Encoding": Encoding, "varTypes": np.array(varTypes), "ranges": ranges, "borders": borders}


class Population:
    def __init__(self, Encoding, Field=None, NIND=None):
        calls.append(("Population", (Encoding, Field, NIND)))
        self.Encoding = Encoding
        self.Field = Field
        self.sizes = NIND
        self.Phen = None
        self.ObjV = None
        self.CV = None


class _Template:
    def __init__(self, problem, population):
        self.problem = problem
        self.population = population
        self.MAXGEN = None
        self.drawing = 1
        self.evalsNum = 0
        self.trace = {"f_best": [], "f_avg": []}

    def __setattr__(self, name, value):
        attribute_log.append(name)
        object.__setattr__(self, name, value)

    def _draw(self):
        field = self.population.Field
        lb, ub = field["ranges"]
        n = self.population.sizes
        phen = lb + (ub - lb) * np.random.random_sample((n, lb.shape[0]))
        ints = field["varTypes"] == 1
        phen[:, ints] = np.round(phen[:, ints])
        pop = Population.__new__(Population)
        pop.Encoding, pop.Field, pop.sizes = self.population.Encoding, field, n
        pop.Phen, pop.ObjV, pop.CV = phen, None, None
        self.problem.aimFunc(pop)
        self.evalsNum += n
        feasible = np.ones(n, bool) if pop.CV is None else np.all(np.asarray(pop.CV) <= 0, axis=1)
        return pop, feasible

    def _finish_files(self):
        if self.drawing:
            with open("Trace Plot.svg", "w") as f:
                f.write("<svg/>")


class _SingleObjective(_Template):
    def run(self):
        sign = self.problem.maxormins[0]
        best_x = best_y = None
        obj_trace, var_trace = [], []
        pop = None
        for _ in range(int(self.MAXGEN)):
            pop, feasible = self._draw()
            objv = np.asarray(pop.ObjV, float)
            if feasible.any():
                idx = np.flatnonzero(feasible)
                i = idx[np.argmin(sign * objv[idx, 0])]
                if best_y is None or sign * objv[i, 0] < sign * best_y:
                    best_x, best_y = pop.Phen[i].copy(), float(objv[i, 0])
                self.trace["f_best"].append(best_y)
                self.trace["f_avg"].append(float(objv[idx, 0].mean()))
                obj_trace.append([float(objv[idx, 0].mean()), float(objv[i, 0])])
                var_trace.append(pop.Phen[i].copy())
        self._finish_files()
        if RESULT == "triple":
            return pop, np.array(obj_trace).reshape(-1, 2), np.array(var_trace).reshape(-1, self.problem.Dim)
        best = Population.__new__(Population)
        best.Encoding, best.Field = pop.Encoding, pop.Field
        if best_y is None:
            best.sizes, best.Phen, best.ObjV, best.CV = 0, None, None, None
        else:
            best.sizes, best.Phen, best.ObjV, best.CV = 1, best_x[None, :], np.array([[best_y]]), None
        return [best, pop]


class soea_SEGA_templet(_SingleObjective):
    pass


class soea_DE_rand_1_bin_templet(_SingleObjective):
    pass


class moea_NSGA2_templet(_Template):
    def __init__(self, problem, population):
        super().__init__(problem, population)
        object.__delattr__(self, "trace")

    def run(self):
        signs = self.problem.maxormins
        keep_x, keep_f = [], []
        pop = None
        for _ in range(int(self.MAXGEN)):
            pop, feasible = self._draw()
            keep_x.extend(pop.Phen[feasible])
            keep_f.extend(np.asarray(pop.ObjV, float)[feasible])
        self._finish_files()
        nd = Population.__new__(Population)
        nd.Encoding, nd.Field, nd.CV = pop.Encoding, pop.Field, None
        m, d = len(signs), self.problem.Dim
        if not keep_f:
            nd.sizes, nd.ObjV, nd.Phen = 0, np.empty((0, m)), np.empty((0, d))
            return [nd, pop]
        F, X = np.array(keep_f), np.array(keep_x)
        G = F * signs
        front = [i for i in range(len(G)) if not np.any(np.all(G <= G[i], axis=1) & np.any(G < G[i], axis=1))]
        nd.sizes, nd.ObjV, nd.Phen = len(front), F[front], X[front]
        return [nd, pop]
