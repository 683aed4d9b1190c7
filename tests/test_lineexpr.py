"""quor.lineExpr: LineExpr and SumExpr over OR-tools linear variables."""
import inspect
import subprocess
import sys
import textwrap
from collections import namedtuple

import pytest

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")

import quor.lineExpr as L  # noqa: E402
import quor.variable  # noqa: E402,F401  (gives the variables X)
from ortools.linear_solver.python import linear_solver_natural_api as natural  # noqa: E402
from quor.interface_ import IVar  # noqa: E402

LineExpr, SumExpr = L.LineExpr, L.SumExpr
BAD_ARGS = "传参异常"


@pytest.fixture
def solver():
    return pywraplp.Solver.CreateSolver("GLOP")


@pytest.fixture
def xy(solver):
    return solver.NumVar(0, 4, "x"), solver.NumVar(0, 10, "y")


def coeffs(e):
    """The coefficient map as {name: coefficient}, the constant under None."""
    return {(None if k is natural.OFFSET_KEY else k.name()): v for k, v in e.GetCoeffs().items()}


def same(a, b):
    """Same items, by identity (== on OR-tools terms builds constraints)."""
    return len(a) == len(b) and all(p is q for p, q in zip(a, b))


def named(names, xy):
    """The variables called `names` ("x", "y"), in a list or tuple as given."""
    v = {"x": xy[0], "y": xy[1]}
    return type(names)(v[n] for n in names) if isinstance(names, (list, tuple)) else v[names]


def run(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --- module -----------------------------------------------------------------------


def test_module_members_in_load_order():
    import numbers

    from quor.utilx import is_list_or_tuple

    assert [n for n in vars(L) if not n.startswith("__")] == [
        "numbers", "CastToLinExp", "OFFSET_KEY", "SumArray", "is_list_or_tuple", "IVar", "SumExpr", "LineExpr"]
    assert L.numbers is numbers and L.SumArray is pywraplp.SumArray
    assert L.CastToLinExp is natural.CastToLinExp and L.OFFSET_KEY is natural.OFFSET_KEY
    assert L.is_list_or_tuple is is_list_or_tuple and L.IVar is IVar
    assert L.__doc__ is None


def test_loaded_only_by_its_own_import_and_loads_no_variable_module():
    out = run(
        """
        import sys
        import quor
        print('quor.lineExpr' in sys.modules)
        import quor.lineExpr as L
        print('quor.variable' in sys.modules)
        from ortools.linear_solver import pywraplp
        s = pywraplp.Solver.CreateSolver("GLOP")
        e = L.LineExpr(s.NumVar(0, 1, "x"))
        try:
            e.getValue()
        except AttributeError:
            print("no X")
        """
    )
    assert out.splitlines() == ["False", "False", "no X"]


def test_without_ortools_the_second_path_error_leaves_the_import():
    out = run(
        """
        import sys
        import quor
        sys.modules['ortools'] = None
        try:
            import quor.lineExpr
        except ModuleNotFoundError as e:
            print(type(e.__context__).__name__, e.name.split('.')[0])
        print('quor.lineExpr' in sys.modules, hasattr(quor, 'lineExpr'))
        """
    )
    assert out.splitlines() == ["ModuleNotFoundError ortools", "False False"]


def test_class_shape_signatures_and_docs():
    assert LineExpr.__bases__ == (pywraplp.SumArray,) and LineExpr.__doc__ is None
    assert str(inspect.signature(SumExpr)) == "(*args)"
    sigs = {
        "__init__": "(self, array=None)",
        "add": "(self, arg, mult=1.0)",
        "addConstant": "(self, constant)",
        "addTerms": "(self, newcoeffs, newvars)",
        "clear": "(self)",
        "copy": "(self)",
        "getCoeff": "(self, x: quor.interface_.IVar)",
        "getConstant": "(self)",
        "getValue": "(self) -> numbers.Number",
        "size": "(self)",
        "__add__": "(self, expr)",
        "__radd__": "(self, cst)",
        "__sub__": "(self, expr)",
        "__rsub__": "(self, cst)",
        "__mul__": "(self, other)",
    }
    assert {n: str(inspect.signature(vars(LineExpr)[n])) for n in sigs} == sigs
    assert [n for n in vars(LineExpr) if n in sigs] == list(sigs)
    assert LineExpr.addConstant.__doc__ == "\n        添加常量\n        :param constant:\n        :return:\n        "
    assert LineExpr.addTerms.__doc__ == (
        "\n        通过系数和变量来添加线性表达式\n        addTerms(1.0, x)\n        addTerms([1.0, 2.0], [x, y])\n"
        "        :param newcoeffs: 系数集合或者系数\n        :param newvars: 变量集合或者变量\n        ")
    assert LineExpr.getCoeff.__doc__ == "\n        获取第i个系数\n        :param x:\n        :return:\n        "
    assert LineExpr.getValue.__doc__ == "\n        表达式的值\n        :return:\n        "
    for n in ("__init__", "add", "clear", "copy", "getConstant", "size", "__add__", "__mul__"):
        assert vars(LineExpr)[n].__doc__ is None


# --- construction -------------------------------------------------------------------


def test_empty_expression(capsys):
    for e in (LineExpr(), SumExpr()):
        assert e.size() == 0 and e._array == []
        value = e.getValue()
        assert value == 0 and type(value) is int
        constant = e.getConstant()
        assert constant == 0 and type(constant) is int
    assert capsys.readouterr().out == "defaultdict(<class 'float'>, {})\n" * 2


Pair = namedtuple("Pair", "a b")


@pytest.mark.parametrize(
    "make",
    [
        lambda x, y: (LineExpr(x), [x]),
        lambda x, y: (LineExpr([x, 2, y]), [x, 2, y]),
        lambda x, y: (LineExpr((x, y)), [x, y]),
        lambda x, y: (LineExpr(Pair(x, 2)), [x, 2]),
        lambda x, y: (LineExpr(3), [3]),
        lambda x, y: (SumExpr(x, 2, y), [x, 2, y]),
        lambda x, y: (lambda pair: (SumExpr(pair), [pair]))([x, y]),
    ],
)
def test_terms_of_the_input(xy, make):
    e, terms = make(*xy)
    assert type(e) is LineExpr
    assert len(e._array) == len(terms)
    for t, w in zip(e._array, terms):
        if isinstance(w, int):
            assert isinstance(t, natural.Constant) and t._Constant__val == w
        else:
            assert t is w


def test_array_is_the_bases_term_list(xy):
    x, y = xy
    source = [x]
    e = LineExpr(source)
    assert e._array is e._SumArray__array and e._array is not source
    e._array.append(y)
    assert coeffs(e) == {"x": 1.0, "y": 1.0}


def test_nested_expression_is_one_term_and_copy_takes_its_terms(xy):
    x, y = xy
    e = SumExpr(x, y, 1)
    wrapped, copied = LineExpr(e), e.copy()
    assert same(wrapped._array, [e])
    assert same(copied._array, e._array) and copied._array is not e._array
    e.add(x)
    assert coeffs(wrapped) == {"x": 2.0, "y": 1.0, None: 1.0}
    assert coeffs(copied) == {"x": 1.0, "y": 1.0, None: 1.0}


# --- adding terms -------------------------------------------------------------------


def test_add_accumulates_and_constant_sums(xy, capsys):
    x, y = xy
    e = LineExpr()
    assert e.add(x, 2) is None
    e.add(x, 3)
    assert e.getCoeff(x) == 5 and e.size() == 1 and e.getCoeff(y) is None
    assert e.addConstant(4) is None
    e.addConstant(1)
    capsys.readouterr()
    assert e.getConstant() == 5 and e.size() == 2
    assert capsys.readouterr().out == "defaultdict(<class 'float'>, {x: 5.0, OFFSET_KEY: 5.0})\n"
    e.add(y)
    assert e.getCoeff(y) == 1.0


def test_add_of_a_number_and_of_an_expression(xy):
    x, y = xy
    e = LineExpr()
    e.add(3, 2)
    e.add(SumExpr(x, 1), 2)
    e.add(x + y, -1)
    assert coeffs(e) == {None: 8.0, "x": 1.0, "y": -1.0}


def test_add_itself_doubles(xy):
    x, _ = xy
    e = LineExpr([x, 1])
    e.add(e, 2)
    assert coeffs(e) == {"x": 3.0, None: 3.0}


@pytest.mark.parametrize(
    "newcoeffs, newvars, expected",
    [
        (2, "x", {"x": 2.0}),
        ((1, 2), ["x", "y"], {"x": 1.0, "y": 2.0}),
        ([3, 4], ("y", "x"), {"y": 3.0, "x": 4.0}),
        ([], [], {}),
    ],
)
def test_add_terms(xy, newcoeffs, newvars, expected):
    e = LineExpr()
    assert e.addTerms(newcoeffs, named(newvars, xy)) is None
    assert coeffs(e) == expected


@pytest.mark.parametrize(
    "newcoeffs, newvars",
    [([1, 2], ["x"]), ([1, 2], "x"), (1, ["x"]), ((1,), ("x", "y"))],
)
def test_add_terms_refused_changes_nothing(xy, newcoeffs, newvars):
    e = LineExpr([xy[1], 7])
    before = list(e._array)
    with pytest.raises(TypeError) as info:
        e.addTerms(newcoeffs, named(newvars, xy))
    assert info.value.args == (BAD_ARGS,)
    assert same(e._array, before)


def test_terms_are_converted_by_the_modules_cast_at_call_time(xy, monkeypatch):
    x, _ = xy
    monkeypatch.setattr(L, "CastToLinExp", lambda v: ("cast", v))
    e = LineExpr()
    e.add(3, 2)
    e.addConstant(x)
    assert e._array[0] == ("cast", 6) and e._array[1][1] is x


def test_add_terms_goes_through_add(xy):
    calls = []

    class Logged(LineExpr):
        def add(self, arg, mult=1.0):
            calls.append((arg, mult))

    x, y = xy
    Logged().addTerms([1, 2], [x, y])
    assert calls == [(x, 1), (y, 2)]


def test_clear_removes_every_term(xy):
    x, _ = xy
    e = LineExpr([x, 5])
    terms = e._array
    assert e.clear() is None
    assert e._array is terms and terms == []
    assert e.size() == 0 and e.getConstant() == 0


# --- operators ----------------------------------------------------------------------


@pytest.mark.parametrize("op", [lambda e: e + 3, lambda e: 3 + e])
def test_adding_a_number_either_way(xy, op):
    x, _ = xy
    e = LineExpr([x])
    r = op(e)
    assert type(r) is LineExpr and r._array[0] is e and r._array[1]._Constant__val == 3
    assert same(e._array, [x])


def test_subtraction_either_way(xy):
    x, y = xy
    e = LineExpr([x, 1])
    d = e - y
    assert d._array[0] is e and coeffs(d) == {"x": 1.0, None: 1.0, "y": -1.0}
    r = 3 - e
    assert type(r) is LineExpr and len(r._array) == 2 and r._array[1]._Constant__val == 3
    assert coeffs(r) == {"x": -1.0, None: 2.0}
    assert coeffs(e) == {"x": 1.0, None: 1.0}


def test_operators_pass_operands_not_copies(xy):
    x, y = xy
    e, f = LineExpr([x]), LineExpr([y])
    s = e + f
    assert s._array[0] is e and s._array[1] is f
    f.add(x)
    assert coeffs(s) == {"x": 2.0, "y": 1.0}


@pytest.mark.parametrize("factor, expected", [(2, {"x": 6.0, "y": -2.0, None: 5.0}),
                                              (-0.5, {"x": -1.5, "y": 0.5, None: -1.25}),
                                              (True, {"x": 3.0, "y": -1.0, None: 2.5})])
def test_product_with_a_number_is_a_new_expression(xy, factor, expected):
    x, y = xy
    e = LineExpr()
    e.addTerms([3, -1], [x, y])
    e.addConstant(2.5)
    p = e * factor
    assert type(p) is LineExpr and p is not e
    assert coeffs(p) == expected
    assert coeffs(e) == {"x": 3.0, "y": -1.0, None: 2.5}


def test_product_holds_the_coefficients_of_that_moment(xy):
    x, y = xy
    e = LineExpr([x])
    p = e * 2
    e.add(y)
    assert coeffs(p) == {"x": 2.0}


@pytest.mark.parametrize("make", [lambda x: "a", lambda x: None, lambda x: [2], lambda x: x, lambda x: LineExpr(x)])
def test_product_with_anything_but_a_number_raises(xy, make):
    e = LineExpr([xy[0]])
    other = make(xy[0])
    with pytest.raises(TypeError) as info:
        e * other
    assert str(info.value) == f"unsupported operand type(s) for *: 'LineExpr' and '{type(other).__name__}'"


def test_base_operators_still_apply(xy, solver):
    x, y = xy
    e = LineExpr([x, y])
    assert coeffs(-e) == {"x": -1.0, "y": -1.0}
    assert coeffs(2 * e) == {"x": 2.0, "y": 2.0}
    assert str(e) == "(x + y)"
    solver.Add(e <= 5)
    solver.Add(LineExpr(y) >= x)
    solver.Maximize(SumExpr(x, y))
    assert solver.Solve() == pywraplp.Solver.OPTIMAL
    assert x.X + y.X == pytest.approx(5)


# --- values -------------------------------------------------------------------------


def test_value_after_a_solve(solver, xy):
    x, y = xy
    solver.Add(x == 4)
    solver.Add(y == 1.5)
    solver.Minimize(x)
    assert solver.Solve() == pywraplp.Solver.OPTIMAL
    e = LineExpr()
    e.add(x, 2)
    e.addConstant(3)
    assert e.getValue() == 11
    e.addTerms([-1, 2], [y, y])
    e.add(x - y)
    assert e.getValue() == pytest.approx(11 + 1.5 + 4 - 1.5)
    assert (e * 3).getValue() == pytest.approx(3 * e.getValue())


def test_value_reads_x_of_each_variable_in_map_order(xy):
    class Fake:
        def __init__(self, name, value):
            self.name, self.value = name, value

        @property
        def X(self):
            seen.append(self.name)
            return self.value

        def AddSelfToCoeffMapOrStack(self, coeffs, multiplier, stack):
            coeffs[self] += multiplier

    seen = []
    a, b = Fake("a", 2), Fake("b", 10)
    e = SumExpr(b, a, 1, a, a, a)
    assert e.getValue() == 10 + 4 * 2 + 1
    assert seen == ["b", "a"]


class Valued:
    """A stand-in variable with a given X."""

    def __init__(self, value):
        self.X = value

    def AddSelfToCoeffMapOrStack(self, coeffs, multiplier, stack):
        coeffs[self] += multiplier


def test_value_follows_python_arithmetic_for_any_values():
    from fractions import Fraction

    a, b, c = Valued(0.1), Valued(1j), Valued(Fraction(1, 3))
    e = SumExpr(a, 0.2, b, c)
    expected = 0 + 1.0 * 0.1 + 0.2 + 1.0 * 1j + 1.0 * Fraction(1, 3)
    value = e.getValue()
    assert value == expected and type(value) is complex
    floats = SumExpr(Valued(0.1), Valued(0.2), 0.3)
    assert floats.getValue() == 0 + 1.0 * 0.1 + 1.0 * 0.2 + 0.3 and type(floats.getValue()) is float
    assert LineExpr(3).getValue() == 3.0 and type(LineExpr(3).getValue()) is float


def test_value_reads_the_x_the_variable_class_holds_now(xy, solver, monkeypatch):
    x, _ = xy
    solver.Maximize(x)
    solver.Solve()
    e = LineExpr(x)
    assert e.getValue() == 4.0
    monkeypatch.setattr(pywraplp.Variable, "X", property(lambda v: 100.0))
    assert e.getValue() == 100.0


def test_value_passes_errors_of_x_on(xy):
    class Failing:
        @property
        def X(self):
            raise RuntimeError("no solution")

        def AddSelfToCoeffMapOrStack(self, coeffs, multiplier, stack):
            coeffs[self] += multiplier

    with pytest.raises(RuntimeError, match="no solution"):
        LineExpr(Failing()).getValue()


def test_get_constant_prints_on_every_call(xy, capsys):
    e = LineExpr(xy[0])
    e.getConstant()
    e.getConstant()
    assert capsys.readouterr().out == "defaultdict(<class 'float'>, {x: 1.0})\n" * 2
