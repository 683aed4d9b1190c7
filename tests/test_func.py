import inspect
from collections import OrderedDict, UserDict, UserList

import pytest

import quor
from quor import func
from quor.constants import OptimizationStatus
from quor.func import debugVar, name_str, name_str_filter_empty, success

E = inspect.Parameter.empty
POK = inspect.Parameter.POSITIONAL_OR_KEYWORD
VAR = inspect.Parameter.VAR_POSITIONAL


class Var:
    """Variable with a solution value; counts reads of X."""

    def __init__(self, name, x):
        self.VarName, self._x, self.x_reads = name, x, 0

    @property
    def X(self):
        self.x_reads += 1
        return self._x


def test_declaration_order_and_package_bindings():
    names = [n for n, v in vars(func).items() if getattr(v, "__module__", None) == "quor.func" and callable(v)]
    assert func.is_list_or_tuple is quor.utilx.is_list_or_tuple
    assert names == ["debugVar", "success", "name_str", "name_str_filter_empty"]
    assert quor.succ is quor.success is success and quor.nameStr is quor.name_str is name_str
    assert quor.debugVar is debugVar and quor.name_str_filter_empty is name_str_filter_empty


@pytest.mark.parametrize("f, params, ret", [
    (debugVar, [("vars", POK, E, E), ("no_zero", POK, False, E)], E),
    (success, [("statue", POK, E, OptimizationStatus)], E),
    (name_str, [("base_name", POK, E, E), ("key", VAR, E, E)], str),
    (name_str_filter_empty, [("base_name", POK, E, E), ("args", VAR, E, E)], E),
])
def test_signatures(f, params, ret):
    sig = inspect.signature(f)
    assert [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()] == params
    assert sig.return_annotation == ret


# --- names --------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (("", 1, 2), ""),
    (("",), ""),
    ((None, 1), "None_1"),
    (("x",), "x_"),
    (("x", 3), "x_3"),
    (("x", (1, 2)), "x_(1, 2)"),
    (("x", (0, "a")), "x_(0, 'a')"),
    (("x", 1, 2), "x_[1,2]"),
    (("x", "a", (1, 2)), "x_[a,(1, 2)]"),
    (("x", [1, 2]), "x_[1, 2]"),
    ((5, 1.5), "5_1.5"),
    (("变量", "甲", None), "变量_[甲,None]"),
    (("x", (7,)), "x_(7,)"),
    (("x", (-3, 10**30, 0)), f"x_(-3, {10**30}, 0)"),
    (("x", (True, 1)), "x_(True, 1)"),
    (("x", True), "x_True"),
    (("变量", (1, 2)), "变量_(1, 2)"),
    (("x", ()), "x_()"),
])
def test_name_str(args, expected):
    got = name_str(*args)
    assert type(got) is str and got == expected


class _Key(int):
    def __str__(self):
        return "k" + int.__repr__(self)


class _Base(str):
    pass


@pytest.mark.parametrize("base", ["x", "变量", "a_rather_long_family_name", _Base("b")])
@pytest.mark.parametrize("key", [
    0, -7, 2**63 - 1, -2**63, 2**63, 10**30, True, _Key(3), 1.5, None,
    "a", "", "it's", 'say "hi"', "a\\b", "tab\t", "\x7f", "é", "甲",
    (), (1,), (1, 2), (-1, 2**64, 0), (0, "a"), ("it's", 1), ('"', 2), ("a\nb",), ("é", 1),
    (True,), (1.5,), ((1, 2), 3), (None,), (_Key(2), 1), [1, 2],
])
def test_name_str_one_key_is_base_underscore_str(base, key):
    assert name_str(base, key) == format(base) + "_" + str(key)


def test_name_str_empty_base_ignores_key():
    class Bad:
        def __str__(self):
            raise ZeroDivisionError

    assert name_str("", Bad()) == ""
    with pytest.raises(ZeroDivisionError):
        name_str("x", Bad())


@pytest.mark.parametrize("args, expected", [
    (("", 1), ""),
    ((None, 1), ""),
    ((None,), ""),
    (("c", 0), "c_0"),
    (("c", 0, 1), "c_[0,1]"),
    (("c", (0, 1)), "c_(0, 1)"),
    ((0, 1), "0_1"),
])
def test_name_str_filter_empty(args, expected):
    assert name_str_filter_empty(*args) == expected


# --- success ------------------------------------------------------------------

@pytest.mark.parametrize("status, expected", [
    (OptimizationStatus.OPTIMAL, True),
    (OptimizationStatus.FEASIBLE, True),
    *[(s, False) for s in OptimizationStatus if s.name not in ("OPTIMAL", "FEASIBLE")],
    (0, False), (3, False), (None, False), ("OPTIMAL", False),
])
def test_success(status, expected):
    assert success(status) is expected


# --- debugVar -----------------------------------------------------------------

def lines(capsys):
    return capsys.readouterr().out.splitlines(keepends=True)


@pytest.mark.parametrize("values, no_zero, expected", [
    ([0.005, 2.0], True, ["y:2.0\n"]),
    ([-3, 0.01], True, []),
    ([0.0100001, 0], True, ["x:0.0100001\n"]),
    ([0.005, 2.0], False, ["x:0.005\n", "y:2.0\n"]),
    ([-3, 0.01], 0, ["x:-3\n", "y:0.01\n"]),
    ([1, 2], "yes", ["x:1\n", "y:2\n"]),
])
def test_debugvar_list(capsys, values, no_zero, expected):
    debugVar([Var("x", values[0]), Var("y", values[1])], no_zero)
    assert lines(capsys) == expected


def test_debugvar_default_and_keyword(capsys):
    assert debugVar((Var("a", 0), Var("b", 0.0))) is None
    debugVar([Var("c", 0)], no_zero=True)
    assert lines(capsys) == ["a:0\n", "b:0.0\n"]


def test_debugvar_reads_x_twice_with_no_zero(capsys):
    v, w = Var("v", 5), Var("w", 5)
    debugVar([v], True)
    debugVar([w])
    assert (v.x_reads, w.x_reads) == (2, 1)


@pytest.mark.parametrize("no_zero", [False, True])
def test_debugvar_single_variable_ignores_no_zero(capsys, no_zero):
    debugVar(Var("x", 0), no_zero=no_zero)
    assert lines(capsys) == ["x:0\n"]


def test_debugvar_formats_name_and_value(capsys):
    debugVar([Var(None, None), Var(("x", 1), 1e-20), Var("z", True)])
    assert lines(capsys) == ["None:None\n", "('x', 1):1e-20\n", "z:True\n"]


class Store(UserDict):
    pass


@pytest.mark.parametrize("make", [dict, OrderedDict, Store])
def test_debugvar_dict_prints_values_in_order(capsys, make):
    d = make()
    d[("k", 2)] = Var("b", 2)
    d[("k", 1)] = Var("a", 1)
    d["z"] = Var("c", 0)
    debugVar(d, True)
    assert lines(capsys) == ["b:2\n", "a:1\n"]


def test_debugvar_uses_print(monkeypatch):
    seen = []
    monkeypatch.setattr("builtins.print", lambda *a, **k: seen.append((a, k)))
    debugVar([Var("x", 1)])
    assert seen == [(("x:1",), {})]


@pytest.mark.parametrize("value", [{Var("x", 1)}, (v for v in [Var("x", 1)]), UserList([Var("x", 1)]), 5])
def test_debugvar_other_iterables_are_one_variable(capsys, value):
    with pytest.raises(AttributeError):
        debugVar(value)
    assert capsys.readouterr().out == ""


def test_debugvar_error_after_printed_lines(capsys):
    class NoX:
        VarName = "n"

    with pytest.raises(AttributeError):
        debugVar([Var("x", 1), NoX(), Var("y", 2)])
    assert lines(capsys) == ["x:1\n"]


def test_debugvar_no_zero_truth_only_when_needed(capsys):
    class Flag:
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            raise ValueError("ambiguous")

    debugVar(Var("x", 1), Flag())
    debugVar([], Flag())
    assert Flag.calls == 0 and lines(capsys) == ["x:1\n"]
