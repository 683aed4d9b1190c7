"""Models dropped in a loop give their memory back: a fresh interpreter builds and drops the same
model many times, and its resident set grows by no more than a bound well above noise."""
import os
import subprocess
import sys

import pytest

# Each cycle builds a CP model and drops it; the resident set is read after a first cycle (the
# imports and caches warmed) and after the last.
_CYCLES = r'''
import resource, sys
import quor

N, CYCLES, ROW = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def cycle():
    m = quor.CpModel("CP")
    x = [m.addVar(0, 10, quor.INTEGER, f"x{i}") for i in range(N)]
    if ROW == "stray":
        stray = x[0] <= 5  # built, never added
    else:
        m.addConstrOr([x[0] <= 5, x[1] >= 3], 1, quor.CmpType.GREATER_EQUAL)


cycle()
start = rss()
for _ in range(CYCLES):
    cycle()
print((rss() - start) / 2**20)
'''

# without the leak the set grows by a constant 10 to 45 MiB whatever the count of models (more on
# CPython 3.13), with it by about 3.5 MiB a model
GROWTH_MIB = 60


# AddressSanitizer's allocator keeps freed memory in quarantine: the resident set tells nothing there
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="freed memory is held in quarantine")
@pytest.mark.parametrize("n, cycles, row", [(20000, 30, "stray"), (3000, 300, "addConstrOr")],
                         ids=["20000 variables and a stray row", "3000 variables and addConstrOr"])
def test_models_dropped_in_a_loop_give_their_memory_back(n, cycles, row):
    done = subprocess.run([sys.executable, "-c", _CYCLES, str(n), str(cycles), row],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    growth = float(done.stdout.strip().splitlines()[-1])
    assert growth <= GROWTH_MIB, f"the resident set grew by {growth:.0f} MiB over {cycles} models"


# Without the garbage collector: nothing a model made holds its back end in a cycle, so the model
# goes (with its solver's memory) as soon as the caller lets go of it and of its variables.
_DROPPED = r'''
import gc, sys, weakref
import quor

gc.disable()
sid = sys.argv[1]
cp = sid in ("CP", "CPLEX_CP")
m = quor.CpModel(sid) if cp else quor.Model(sid)
x = [m.addVar(0, 5, quor.INTEGER, f"x{i}") for i in range(3)]
m.addConstr(x[0] + 2 * x[1] <= 3)
m.addConstr(sum(x) >= 1)
m.setObjective(x[0] + x[2])
back = weakref.ref(m._model if cp else m._Model__model)
del m, x
print(back() is None)
'''


@pytest.mark.parametrize("solver", ["CP", "CPLEX_CP", "CBC", "SCIP", "SCIP_ORI", "GUROBI", "CPLEX"])
def test_a_dropped_model_goes_at_once(solver):
    done = subprocess.run([sys.executable, "-c", _DROPPED, solver], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "True"


# A variable outlives its dropped CpModel("CPLEX_CP"): it is still refused by another model, and
# after a solve its value can still be read.
_OUTLIVED = r"""
import gc, os, sys, weakref
import quor

gc.disable()
m = quor.CpModel("CPLEX_CP")
x, y = m.addVar(0, 5, quor.INTEGER, "x"), m.addVar(0, 5, quor.INTEGER, "y")
m.addConstr(x + y <= 3)
c = m.addCpConstr(x >= 1, "c")
del m
print(c.OnlyEnforceIf(y == 1))
other = quor.CpModel("CPLEX_CP")
try:
    other.addConstr(x <= 2)
except ValueError as e:
    print(e)
# code run while the dropped model's rows go may drop the model's back end
m = quor.CpModel("CPLEX_CP")
w = m.addVar(0, 5, quor.INTEGER, "w")
m.addConstr(w <= 3)
facade = weakref.ref(m)
weakref.finalize(w, lambda: facade() is not None and facade().__dict__.pop("_model", None))
del w, m
m = quor.CpModel("CPLEX_CP")
z = m.addVar(0, 5, quor.INTEGER, "z")
m.addConstr(z <= 3)
m.setObjective(-z)
m.Params.CpoptimizerPath = os.path.join(os.path.dirname(sys.executable), "cpoptimizer")
m.optimize()
del m
print(z.X)
"""


@pytest.mark.skipif(not os.path.isfile(os.path.join(os.path.dirname(sys.executable), "cpoptimizer")),
                    reason="no cpoptimizer executable")
def test_a_variable_outlives_its_dropped_cplex_cp_model():
    done = subprocess.run([sys.executable, "-c", _OUTLIVED], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["None", "addConstr: variable 'x' belongs to another CpModel", "3"]
    assert "Exception ignored" not in done.stderr
