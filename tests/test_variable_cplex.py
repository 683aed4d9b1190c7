import inspect

import pytest

pytest.importorskip("docplex.cp.model")
pytest.importorskip("docplex.mp.model")

from docplex.cp.expression import _build_int_var_domain
from docplex.cp.model import CpoIntVar

from quor.interface_ import IVar
from quor.variable_cplex import CPlexCpoVar


class Solver:
    def __init__(self):
        self.asked = []

    def valueExpression(self, expression):
        self.asked.append(expression)
        return 42


@pytest.mark.parametrize(
    "flag, lb, ub",
    [(True, 3, 7), (1, 3, 7), ("yes", 3, 7), (False, 0, 1), (0, 0, 1), (None, 0, 1), ("", 0, 1)],
)
def test_domain_by_truth_of_the_flag(flag, lb, ub):
    v = CPlexCpoVar(flag, Solver(), 3, 7, "v")
    assert (v.lb, v.ub, v.LB, v.UB, v.VarName, v.get_name()) == (lb, ub, lb, ub, "v", "v")


def test_explicit_domain_goes_to_the_builder():
    v = CPlexCpoVar(True, Solver(), None, None, "d", domain=[1, 4, 9])
    assert v.get_domain() == CpoIntVar(_build_int_var_domain(None, None, [1, 4, 9]), "d").get_domain()
    assert (v.LB, v.UB) == (1, 9)


def test_value_comes_from_the_solver():
    solver = Solver()
    v = CPlexCpoVar(True, solver, 0, 5, "v")
    assert v.X == 42 and solver.asked == [v]
    assert vars(v) == {"_solver": solver}
    assert isinstance(v, CpoIntVar) and isinstance(v, IVar)
    # docplex's operators, not the interface's empty ones
    assert "v" in str(v + 1) and "v" in str(v == 1)


def test_members_are_read_only_and_signature():
    v = CPlexCpoVar(False, Solver(), name="b")
    for name in ("X", "VarName", "LB", "UB"):
        with pytest.raises(AttributeError):
            setattr(v, name, 1)
    assert str(inspect.signature(CPlexCpoVar)) == (
        "(is_integer_var: bool, solver, min=None, max=None, name=None, domain=None)"
    )
    assert CPlexCpoVar.__bases__ == (CpoIntVar, IVar)


def test_module_namespace():
    import quor.variable_cplex as vc

    assert vc.__doc__ == "\n变量\n"
    names = {"DVar", "CpoIntVar", "_build_int_var_domain", "DecisionKPI", "IVar", "CPlexVar", "CPlexCpoVar"}
    assert names <= set(vars(vc)) and "Var" not in vars(vc)
