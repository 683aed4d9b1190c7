"""What a model holds, to compare a model after a refused call with one that never saw it; and
the empty CpModel of either back end. Shared by the test files."""
import sys
from pathlib import Path

import pytest

import quor
from quor import CpModel, ObjType

CPOPTIMIZER = Path(sys.executable).parent / "cpoptimizer"


def cp_model(solver, **kw):
    """An empty model on the constraint-programming back end `solver`."""
    if solver == "CPLEX_CP":
        pytest.importorskip("docplex.cp.model")
        if not CPOPTIMIZER.exists():
            pytest.skip("no cpoptimizer executable")
    m = CpModel(solver, **kw)
    if solver == "CPLEX_CP":
        m.Params.CpoptimizerPath = str(CPOPTIMIZER)
    return m


def state(m, objective, path):
    """(numVars, numConstraints, the written model, status, ObjVal or None) after max `objective`
    (set now, unless None). The model is written to `path` where the back end writes one (not on
    "CPLEX_CP")."""
    counts = m.numVars(), m.numConstraints()
    if objective is not None:
        m.setObjective(objective)
    written = None
    if m.solver_id != "CPLEX_CP":
        m.write(str(path))
        written = path.read_text()
    status = m.optimize(ObjType.MAXIMIZE)
    return *counts, written, status, m.ObjVal if quor.success(status) else None
