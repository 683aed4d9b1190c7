"""quor.variable, linear side: load order, Var, the members given to
pywraplp.Variable, and IntervalVar."""
import inspect
import subprocess
import sys
import textwrap

import pytest

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")

import quor.variable as V  # noqa: E402
from quor.interface_ import IVar  # noqa: E402

MEMBERS = ["X", "VarName", "LB", "UB"]


def run(code):
    """Runs `code` in a fresh interpreter; returns its standard output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture
def solver():
    return pywraplp.Solver.CreateSolver("GLOP")


# --- loading ----------------------------------------------------------------------


def test_import_quor_alone_gives_ortools_no_members_and_the_module_gives_all_four():
    out = run(
        """
        import quor, sys
        from ortools.linear_solver import pywraplp
        s = pywraplp.Solver.CreateSolver("GLOP")
        before = s.NumVar(1, 2, "early")
        print([hasattr(before, n) or n in vars(pywraplp.Variable) for n in ("X", "VarName", "LB", "UB")])
        print("quor.variable" in sys.modules)
        import quor.variable as V
        after = s.NumVar(3, 4, "late")
        print([vars(pywraplp.Variable)[n] is vars(V.Var)[n] for n in ("X", "VarName", "LB", "UB")])
        print(before.VarName, before.LB, before.UB, after.VarName, after.LB, after.UB)
        """
    )
    assert out.splitlines() == [
        "[False, False, False, False]",
        "False",
        "[True, True, True, True]",
        "early 1.0 2.0 late 3.0 4.0",
    ]


def test_module_binds_its_names_in_load_order():
    names = [n for n in vars(V) if not n.startswith("__")]
    linear = ["Fraction", "reduce", "Any", "Variable", "IntVar", "CpSolver", "cp_model_helper", "Domain", "IVar",
              "IntervalVar", "Var"]
    assert names[: len(linear)] == linear
    from fractions import Fraction
    from functools import reduce
    from typing import Any

    from ortools.sat.python import cp_model, cp_model_helper
    from ortools.util.python.sorted_interval_list import Domain

    assert (V.Fraction, V.reduce, V.Any, V.Variable, V.IntVar, V.CpSolver, V.cp_model_helper, V.Domain, V.IVar) == (
        Fraction, reduce, Any, pywraplp.Variable, cp_model.IntVar, cp_model.CpSolver, cp_model_helper, Domain, IVar)
    assert V.__doc__ == "\n变量\n"


HIDE_ORTOOLS = "sys.modules['ortools'] = None"
# Drops the site directories after the package (and numpy) are loaded.
UNINSTALL_ORTOOLS = "sys.path[:] = [p for p in sys.path if 'site-packages' not in p]; sys.modules.pop('ortools', None)"


@pytest.mark.parametrize("hide", [HIDE_ORTOOLS, UNINSTALL_ORTOOLS], ids=["none-in-sys-modules", "not-on-path"])
def test_without_ortools_the_import_fails_and_leaves_no_trace(hide):
    out = run(
        f"""
        import sys
        import quor
        {hide}
        try:
            import quor.variable
        except ModuleNotFoundError as e:
            print(type(e).__name__, e.name.split('.')[0])
        print('quor.variable' in sys.modules, hasattr(quor, 'variable'))
        """
    )
    assert out.splitlines() == ["ModuleNotFoundError ortools", "False False"]


def test_a_missing_later_ortools_module_leaves_variable_unchanged_and_a_retry_works():
    out = run(
        """
        import sys
        import quor
        from ortools.linear_solver import pywraplp
        sys.modules['ortools.util.python.sorted_interval_list'] = None
        try:
            import quor.variable
        except ImportError as e:
            print(type(e).__name__)
        print('quor.variable' in sys.modules, [n in vars(pywraplp.Variable) for n in ('X', 'VarName', 'LB', 'UB')])
        del sys.modules['ortools.util.python.sorted_interval_list']
        import quor.variable as V
        print(vars(pywraplp.Variable)['X'] is vars(V.Var)['X'])
        """
    )
    assert out.splitlines() == ["ImportError", "False [False, False, False, False]", "True"]


# --- Var and the members ------------------------------------------------------------


def test_var_class_shape():
    assert V.Var.__bases__ == (pywraplp.Variable, IVar)
    assert V.Var.__doc__ is None
    assert inspect.signature(V.Var.__init__) == inspect.signature(lambda self, *args, **kwargs: None)
    for name in MEMBERS:
        prop = vars(V.Var)[name]
        assert isinstance(prop, property) and prop.fset is None and prop.fdel is None and prop.__doc__ is None
        assert vars(pywraplp.Variable)[name] is prop
    assert vars(V.Var)["VarName"].fget.__annotations__ == {"return": str}
    assert vars(V.Var)["X"].fget.__annotations__ == {}


def test_var_constructor_is_ortools_own():
    # OR-tools' linear variable has no Python constructor; Var passes its error on.
    with pytest.raises(AttributeError, match="No constructor defined"):
        V.Var(1, k=2)


def test_members_read_live_values(solver):
    x = solver.NumVar(0, 4, "x")
    assert (x.VarName, x.LB, x.UB) == ("x", 0.0, 4.0)
    x.SetBounds(-1.5, 2.5)
    assert (x.LB, x.UB) == (-1.5, 2.5)
    x.SetUb(3)
    assert x.UB == x.ub() == 3.0
    solver.Maximize(x)
    assert solver.Solve() == pywraplp.Solver.OPTIMAL
    assert x.X == x.solution_value() == 3.0
    x.SetUb(2)
    solver.Solve()
    assert x.X == 2.0


def test_integer_variable_value_is_ortools_result_unchanged():
    s = pywraplp.Solver.CreateSolver("SCIP")
    if s is None:
        pytest.skip("SCIP not in this OR-tools build")
    n = s.IntVar(0, 10, "n")
    s.Add(2 * n <= 7)
    s.Maximize(n)
    assert s.Solve() == pywraplp.Solver.OPTIMAL
    assert n.X == 3 and type(n.X) is type(n.solution_value())


@pytest.mark.parametrize("name", MEMBERS)
def test_members_are_read_only(solver, name):
    x = solver.NumVar(0, 1, "x")
    with pytest.raises(AttributeError):
        setattr(x, name, 1)


def test_ortools_variable_stays_outside_the_interface(solver):
    x = solver.NumVar(0, 1, "x")
    assert not isinstance(x, IVar) and not isinstance(x, V.Var)
    assert type(x) is pywraplp.Variable
    # its own operators are untouched
    assert str(x + 1) == "(x + 1)"


def test_member_passes_ortools_errors_on():
    class Broken:
        def name(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        vars(V.Var)["VarName"].fget(Broken())


# --- IntervalVar --------------------------------------------------------------------


def test_interval_var_class_shape():
    assert V.IntervalVar.__bases__ == (object,)
    assert V.IntervalVar.__doc__ is None
    sig = inspect.signature(V.IntervalVar.__init__)
    assert str(sig) == "(self, start, size, end) -> None"
    assert [n for n in vars(V.IntervalVar) if not n.startswith("__")] == []


def test_interval_var_keeps_the_very_objects_unchecked(solver):
    start, size = solver.NumVar(0, 9, "s"), solver.NumVar(0, 9, "d")
    end = start + size
    iv = V.IntervalVar(start, size, end)
    assert iv.start is start and iv.size is size and iv.end is end
    iv.start = 7
    assert iv.start == 7
    odd = V.IntervalVar(5, 3, 7)
    assert (odd.start, odd.size, odd.end) == (5, 3, 7)
    assert vars(odd) == {"start": 5, "size": 3, "end": 7}


def test_interval_var_keywords_and_identity():
    a = V.IntervalVar(end=3, start=1, size=2)
    assert (a.start, a.size, a.end) == (1, 2, 3)
    b = V.IntervalVar(1, 2, 3)
    assert a != b and hash(a) != hash(b)


@pytest.mark.parametrize("args", [(1, 2), (1, 2, 3, 4)])
def test_interval_var_wrong_arity(args):
    with pytest.raises(TypeError):
        V.IntervalVar(*args)
