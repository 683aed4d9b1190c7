"""A refused addConstrOr leaves the model as it was: the cases and the check, shared by the
back ends' test files."""
import pytest

from quor import CmpType, Model, ObjType, OptimizationStatus, Vtype

OR_REFUSALS = {
    # addConstrOr calls refused as a whole: (rows of x, y and a variable w of another model, ok_num, M)
    "a NaN side": (lambda x, y, w: [x <= 3, x + y <= float("nan")], 1, None),
    "a NaN coefficient": (lambda x, y, w: [x <= 3, float("nan") * x + y <= 4], 1, None),
    "a variable of another model": (lambda x, y, w: [x <= 3, x + w <= 4], 1, None),
    "the variable of another model alone": (lambda x, y, w: [x <= 3, w <= 4], 1, None),
    "another model's variable with M given": (lambda x, y, w: [x <= 3, x + w <= 4], 1, 100),
    "a NaN ok_num": (lambda x, y, w: [x <= 3, x + y <= 4], float("nan"), None),
    "a NaN M": (lambda x, y, w: [x <= 3, x + y <= 4], 1, float("nan")),
}

def or_refusal_leaves_model(solver_id, case):
    """A refused addConstrOr adds no variable and no row, and the model solves as without the call."""
    rows, ok_num, M = OR_REFUSALS[case]
    other = Model(solver_id)
    w = other.addVar(0, 10, Vtype.CONTINUOUS, "w")
    m = Model(solver_id)
    x, y = m.addVar(0, 10, Vtype.CONTINUOUS, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    m.addConstr(x + y <= 15)
    before = (m.numVars(), m.numConstraints())
    with pytest.raises(Exception) as refused:
        m.addConstrOr(rows(x, y, w), ok_num, CmpType.GREATER_EQUAL, M)
    # quor's ValueError, or docplex's own refusal of a NaN while the row is written (before quor sees it)
    assert refused.type is ValueError or refused.typename == "DOcplexException", refused.value
    assert (m.numVars(), m.numConstraints()) == before
    m.setObjective(x + 2 * y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(25)
