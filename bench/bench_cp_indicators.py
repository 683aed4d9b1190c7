"""CpModel's indicators on both back ends against the package's own call by hand.

Run: python bench/bench_cp_indicators.py [N]
N steps (default 2000) of b binary and b = 1 -> x <= 5, x in [0, 10] integer:
  - "vars + indicator": addVar(BINARY) and addIndicator(b, True, x <= 5) each step;
  - "indicator": addIndicator alone, the binaries and rows made beforehand;
  - "indicator, binval 1": the same with the int 1;
  - "gen indicator": addGenConstrIndicator(b, True, x, LESS_EQUAL, 5) alone;
  - "indicator, binval K": addIndicator alone with binval np.bool_(True),
    np.int64(1) or Fraction(1);
  - "indicator, binvar K": addIndicator alone, binval True, with the binvar an
    INTEGER variable in [0, 1] or, on "CP", CP-SAT's literal b.Not().Not() of
    a BINARY b;
  - by hand: CP-SAT's NewBoolVar and Add(x <= 5).OnlyEnforceIf(b), docplex's
    binary_var and add(if_then(b == 1, x <= 5)).
Prints the best of ROUNDS rounds per step in microseconds of process CPU time.
"""
import sys
import time
from fractions import Fraction

import numpy as np

from docplex.cp import modeler
from docplex.cp.model import CpoModel
from ortools.sat.python import cp_model

import quor
from quor import CmpType, CpModel

ROUNDS = 9


def best(run, prepare=lambda: None):
    times = []
    for _ in range(ROUNDS):
        state = prepare()
        start = time.process_time()
        run(state)
        times.append(time.process_time() - start)
    return min(times)


def quor_cases(back, n):
    def model():
        m = CpModel(back)
        return m, m.addVar(0, 10, quor.INTEGER, "x")

    def made(vtype=quor.BINARY, literal=lambda b: b):
        def prepare():
            m, x = model()
            bs = [literal(m.addVar(0, 1, vtype, "b")) for _ in range(n)]
            return m, x, bs, [x <= 5 for _ in range(n)]
        return prepare

    def both(_):
        m, x = model()
        for _ in range(n):
            m.addIndicator(m.addVar(0, 1, quor.BINARY, "b"), True, x <= 5)

    def alone(binval):
        def run(s):
            m, _, bs, rows = s
            for b, r in zip(bs, rows):
                m.addIndicator(b, binval, r)
        return run

    def gen(s):
        m, x, bs, _ = s
        le = CmpType.LESS_EQUAL
        for b in bs:
            m.addGenConstrIndicator(b, True, x, le, 5)

    cases = {"vars + indicator": (both, lambda: None), "indicator": (alone(True), made()),
             "indicator, binval 1": (alone(1), made()), "gen indicator": (gen, made())}
    for kind, binval in (("np.bool_", np.bool_(True)), ("np.int64", np.int64(1)), ("Fraction", Fraction(1))):
        cases["indicator, binval " + kind] = (alone(binval), made())
    cases["indicator, binvar INTEGER"] = (alone(True), made(quor.INTEGER))
    if back == "CP":
        cases["indicator, binvar literal"] = (alone(True), made(literal=lambda b: b.Not().Not()))
    return cases


def by_hand(back, n):
    if back == "CP":
        def both(_):
            m = cp_model.CpModel()
            x = m.NewIntVar(0, 10, "x")
            for _ in range(n):
                m.Add(x <= 5).OnlyEnforceIf(m.NewBoolVar("b"))

        def made():
            m = cp_model.CpModel()
            x = m.NewIntVar(0, 10, "x")
            return m, [m.NewBoolVar("b") for _ in range(n)], [x <= 5 for _ in range(n)]

        def alone(s):
            m, bs, rows = s
            for b, r in zip(bs, rows):
                m.Add(r).OnlyEnforceIf(b)
    else:
        def both(_):
            m = CpoModel()
            x = m.integer_var(0, 10, "x")
            for _ in range(n):
                m.add(modeler.if_then(m.binary_var("b") == 1, x <= 5))

        def made():
            m = CpoModel()
            x = m.integer_var(0, 10, "x")
            return m, [m.binary_var("b") for _ in range(n)], [x <= 5 for _ in range(n)]

        def alone(s):
            m, bs, rows = s
            for b, r in zip(bs, rows):
                m.add(modeler.if_then(b == 1, r))
    return {"vars + indicator": (both, lambda: None), "indicator": (alone, made)}


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print(f"N = {n}, best of {ROUNDS}, us per step (process CPU time)")
    for back in ("CP", "CPLEX_CP"):
        hand = {k: best(*v) / n * 1e6 for k, v in by_hand(back, n).items()}
        for case, (run, prepare) in quor_cases(back, n).items():
            t = best(run, prepare) / n * 1e6
            ref = hand.get(case if case in hand else "indicator")
            print(f"{back:9s} {case:27s} quor {t:7.2f}   by hand {ref:7.2f}   x{t / ref:5.2f}")


if __name__ == "__main__":
    main()
