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


SLOTS = ("type", "name", "children", "domain")


def through_docplex(flag, solver, lb, ub, name, domain=None):
    v = CPlexCpoVar.__new__(CPlexCpoVar)
    CpoIntVar.__init__(v, _build_int_var_domain(lb, ub, domain) if flag else (0, 1), name)
    v._solver = solver
    return v


@pytest.mark.parametrize(
    "flag, lb, ub, name, domain",
    [(True, 3, 7, "v", None), (False, 0, 1, "b", None), (True, None, None, None, [1, (3, 5), 9]), (True, 2, 2, "f", None)],
)
def test_state_as_docplex_constructor_leaves_it(flag, lb, ub, name, domain):
    solver = Solver()
    v = CPlexCpoVar(flag, solver, lb, ub, name, domain)
    ref = through_docplex(flag, solver, lb, ub, name, domain)
    assert [getattr(v, s) for s in SLOTS] == [getattr(ref, s) for s in SLOTS]
    assert v.type is ref.type and v.children == () and vars(v) == vars(ref) == {"_solver": solver}
    assert str(v) == str(ref) and v.is_variable()


@pytest.mark.parametrize("cls_name", ["CpoIntVar", "CpoVariable", "CpoExpr"])
def test_a_replaced_constructor_link_runs(monkeypatch, cls_name):
    import docplex.cp.expression as ex

    cls = getattr(ex, cls_name)
    original = cls.__dict__["__init__"]
    seen = []

    def init(self, *args):
        seen.append(args)
        original(self, *args)

    monkeypatch.setattr(cls, "__init__", init)
    v = CPlexCpoVar(True, Solver(), 1, 4, "v")
    assert len(seen) == 1 and (v.lb, v.ub, v.get_name(), v.children) == (1, 4, "v", ())


def test_a_subclass_runs_its_own_chain():
    seen = []

    class Base(CpoIntVar):
        def __init__(self, dom, name=None):
            seen.append(name)
            super().__init__(dom, name)

    class Sub(CPlexCpoVar, Base):
        pass

    v = Sub(True, Solver(), 0, 3, "s")
    assert seen == ["s"] and (v.lb, v.ub, v.get_name()) == (0, 3, "s")
