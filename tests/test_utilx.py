import inspect
import math
from collections import UserDict, UserList, namedtuple
from typing import Any

import pytest

from quor import utilx
from quor.constants import Vtype
from quor.utilx import (
    INFINITY,
    check_bool_var,
    get_combinations,
    get_length,
    get_update_lub,
    is_bool_var,
    is_generator,
    is_list_or_tuple,
    is_real,
    pre_condition,
    tuple_fuzz_match_list,
    tuple_fuzzy_match,
)

E = inspect.Parameter.empty
POK = inspect.Parameter.POSITIONAL_OR_KEYWORD
VAR = inspect.Parameter.VAR_POSITIONAL
LUB_MSG = "变量lb > ub"


class Var:
    """Minimal variable: LB/UB/VarName, recording which bounds were read."""

    def __init__(self, name, lb=0, ub=1):
        self.VarName, self._lb, self._ub, self.reads = name, lb, ub, []

    @property
    def LB(self):
        self.reads.append("LB")
        return self._lb

    @property
    def UB(self):
        self.reads.append("UB")
        return self._ub


class Raising:
    def __init__(self, exc):
        self.exc = exc

    @property
    def UB(self):
        raise self.exc


# --- module surface -----------------------------------------------------------

def test_infinity_is_int_1e12():
    assert INFINITY == 10**12 and type(INFINITY) is int


def test_declaration_order():
    names = [n for n, v in vars(utilx).items() if getattr(v, "__module__", None) == "quor.utilx" and callable(v)]
    assert names == ["get_update_lub", "get_length", "is_list_or_tuple", "is_real", "is_generator",
                     "get_combinations", "tuple_fuzzy_match", "tuple_fuzz_match_list",
                     "check_bool_var", "is_bool_var", "pre_condition"]


@pytest.mark.parametrize("func, params, ret", [
    (get_update_lub, [("lb", POK, E), ("ub", POK, Any), ("vtype", POK, Vtype)], E),
    (get_length, [("arg", POK, E)], int),
    (is_list_or_tuple, [("items", POK, E)], bool),
    (is_real, [("expr", POK, E)], E),
    (is_generator, [("obj", POK, E)], E),
    (get_combinations, [("lst", POK, E)], E),
    (tuple_fuzzy_match, [("tuple_value1", POK, E), ("tuple_value2", POK, E)], bool),
    (tuple_fuzz_match_list, [("tuple_value1", POK, E), ("tuple_value_list", POK, E)], tuple[bool, Any]),
    (check_bool_var, [("args", VAR, E)], E),
    (is_bool_var, [("var", POK, E)], bool),
    (pre_condition, [("condition", POK, bool), ("msg", POK, str)], E),
])
def test_signatures(func, params, ret):
    sig = inspect.signature(func)
    got = [(p.name, p.kind, p.annotation) for p in sig.parameters.values()]
    assert got == params
    assert all(p.default is E for p in sig.parameters.values())
    assert sig.return_annotation == ret


# --- get_update_lub -----------------------------------------------------------

@pytest.mark.parametrize("lb, ub, vtype, expected", [
    (None, None, Vtype.CONTINUOUS, (0, 10**12)),
    (None, None, Vtype.INTEGER, (0, 10**12)),
    (None, None, Vtype.BINARY, (0, 1)),
    (1.2, 3.8, Vtype.INTEGER, (2, 3)),
    (-1.5, -0.5, Vtype.INTEGER, (-1, -1)),
    (2, 2.0, Vtype.INTEGER, (2, 2)),
    (0.3, None, Vtype.BINARY, (1, 1)),
    (-5, 0.5, Vtype.BINARY, (0, 0)),
    (0, 7, Vtype.BINARY, (0, 1)),
    (0.0, 1.0, Vtype.BINARY, (0, 1)),
    (3, 3, Vtype.CONTINUOUS, (3, 3)),
    (0.5, 2.25, Vtype.CONTINUOUS, (0.5, 2.25)),
    (-7.5, None, "other", (-7.5, 10**12)),
    (None, None, Vtype.BINARY.value, (0, 10**12)),   # the value is not the member
    (None, None, Vtype.INTEGER.value, (0, 10**12)),
    (float("-inf"), float("inf"), Vtype.INTEGER, (float("-inf"), float("inf"))),
    (float("-inf"), 2.5, Vtype.INTEGER, (float("-inf"), 2)),
    (float("-inf"), float("inf"), Vtype.CONTINUOUS, (float("-inf"), float("inf"))),
])
def test_get_update_lub(lb, ub, vtype, expected):
    got = get_update_lub(lb, ub, vtype)
    assert type(got) is tuple and got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("lb, ub, vtype", [
    (2.5, 2.7, Vtype.INTEGER),
    (0.5, 0.7, Vtype.BINARY),
    (5, 1, Vtype.CONTINUOUS),
    (10**12 + 1, None, Vtype.CONTINUOUS),
    (float("inf"), None, Vtype.INTEGER),
])
def test_get_update_lub_lb_above_ub(lb, ub, vtype):
    with pytest.raises(Exception) as info:
        get_update_lub(lb, ub, vtype)
    assert type(info.value) is Exception and info.value.args == (LUB_MSG,)


@pytest.mark.parametrize("lb, ub, exc", [
    (float("nan"), 1, ValueError),
    (0, float("nan"), ValueError),
    ("a", 1, TypeError),
    (0, "b", TypeError),
])
def test_get_update_lub_integer_rounding_errors(lb, ub, exc):
    with pytest.raises(exc):
        get_update_lub(lb, ub, Vtype.INTEGER)


def test_get_update_lub_uncomparable_bounds():
    with pytest.raises(TypeError):
        get_update_lub(0, "x", Vtype.CONTINUOUS)


def test_get_update_lub_rounds_through_math():
    class F(float):
        def __ceil__(self):
            return 10

        def __floor__(self):
            return 20

    assert get_update_lub(F(1.5), F(30.5), Vtype.INTEGER) == (10, 20)
    assert get_update_lub(True, None, Vtype.INTEGER) == (1, 10**12)


def test_get_update_lub_reads_infinity_at_call(monkeypatch):
    monkeypatch.setattr(utilx, "INFINITY", 50)
    assert get_update_lub(None, None, Vtype.CONTINUOUS) == (0, 50)
    with pytest.raises(Exception, match=LUB_MSG):
        get_update_lub(60, None, Vtype.CONTINUOUS)


# --- shape tests --------------------------------------------------------------

Point = namedtuple("Point", "x y")


class MyList(list):
    pass


@pytest.mark.parametrize("value, is_lt, length", [
    ([], True, 0), ((1, 2), True, 2), ([1, [2, 3]], True, 2), (MyList([1, 2, 3]), True, 3),
    (Point(1, 2), True, 2), ("abc", False, 1), (range(3), False, 1), ({1, 2}, False, 1),
    ({1: 2, 3: 4}, False, 1), (UserList([1, 2]), False, 1), (UserDict(a=1), False, 1),
    ((i for i in range(3)), False, 1), (None, False, 1), (5, False, 1),
])
def test_is_list_or_tuple_and_get_length(value, is_lt, length):
    assert is_list_or_tuple(value) is is_lt
    assert get_length(value) == length and type(get_length(value)) is int


def test_get_length_uses_len():
    class L(list):
        def __len__(self):
            return 42

    assert get_length(L()) == 42


class MyFloat(float):
    pass


@pytest.mark.parametrize("value, expected", [
    (1, True), (-2.5, True), (True, True), (False, True), (float("nan"), True), (MyFloat(1), True),
    (2 + 3j, False), (None, False), ("3", False), ([1], False),
])
def test_is_real(value, expected):
    assert is_real(value) is expected


def _gen_func():
    yield 1


async def _agen_func():
    yield 1


@pytest.mark.parametrize("value, expected", [
    (_gen_func, True), (_gen_func(), True), ((i for i in "ab"), True),
    ([1], False), ((1,), False), (iter([1]), False), (range(2), False), (lambda: 0, False),
    (_agen_func, False), ("ab", False), (5, False), (None, False),
])
def test_is_generator(value, expected):
    assert is_generator(value) is expected


# --- is_bool_var / check_bool_var --------------------------------------------

@pytest.mark.parametrize("lb, ub, expected, reads", [
    (0, 1, True, ["UB", "LB"]),
    (0.0, 1.0, True, ["UB", "LB"]),
    (1, 1, False, ["UB", "LB"]),
    (0, 2, False, ["UB"]),
    (-1, 1, False, ["UB", "LB"]),
])
def test_is_bool_var_bounds(lb, ub, expected, reads):
    v = Var("v", lb, ub)
    assert is_bool_var(v) is expected
    assert v.reads == reads


@pytest.mark.parametrize("value", [3, "s", [1], None, Raising(RuntimeError("solver")),
                                   Raising(AttributeError())])
def test_is_bool_var_unreadable_counts_as_binary(value):
    assert is_bool_var(value) is True


def test_is_bool_var_failing_comparison_counts_as_binary():
    class Bad:
        def __eq__(self, other):
            raise ValueError("no")

    assert is_bool_var(Var("v", 0, Bad())) is True


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_is_bool_var_lets_base_exceptions_through(exc):
    with pytest.raises(exc):
        is_bool_var(Raising(exc()))
    with pytest.raises(exc):
        check_bool_var([Raising(exc())])


def test_check_bool_var_passes():
    x, y, z = Var("x"), Var("y"), Var("z")
    assert check_bool_var(x, [y, z], (Var("w"),)) is None
    assert check_bool_var() is None
    assert check_bool_var([[Var("n", 0, 5)]]) is None  # only one level is opened


def test_check_bool_var_stops_at_first_failure():
    x, y, z, w = Var("x"), Var("y"), Var("z", 0, 2), Var("w", 0, 3)
    with pytest.raises(RuntimeError) as info:
        check_bool_var(x, [y, z, w])
    assert type(info.value) is RuntimeError
    assert str(info.value) == "z is not a binary variable."
    assert x.reads and y.reads and z.reads == ["UB"] and w.reads == []


@pytest.mark.parametrize("name, text", [(7, "7"), (None, "None"), ("x[0]", "x[0]")])
def test_check_bool_var_message_formats_name(name, text):
    with pytest.raises(RuntimeError) as info:
        check_bool_var(Var(name, 1, 1))
    assert info.value.args == (text + " is not a binary variable.",)


def test_check_bool_var_consumes_generator():
    gen = (v for v in [Var("a"), Var("b")])
    assert check_bool_var(gen) is None
    assert list(gen) == []
    with pytest.raises(RuntimeError, match="^c is not"):
        check_bool_var(v for v in [Var("a"), Var("c", 1, 1)])


def test_check_bool_var_without_name():
    class NoName:
        UB, LB = 2, 0

    with pytest.raises(AttributeError):
        check_bool_var(NoName())


# --- pre_condition ------------------------------------------------------------

@pytest.mark.parametrize("cond", [False, 0, "", [], None])
def test_pre_condition_raises(cond):
    with pytest.raises(Exception) as info:
        pre_condition(cond, "索引不能为空")
    assert type(info.value) is Exception and info.value.args == ("索引不能为空",)


@pytest.mark.parametrize("cond", [True, 1, "x", [0]])
def test_pre_condition_passes(cond):
    assert pre_condition(cond, "msg") is None


# --- get_combinations ---------------------------------------------------------

@pytest.mark.parametrize("lst, expected", [
    ([[1, 2], [3, 4]], [(1, 3), (1, 4), (2, 3), (2, 4)]),
    ([[1, 2], [3], [4, 5, 6]], [(1, 3, 4), (1, 3, 5), (1, 3, 6), (2, 3, 4), (2, 3, 5), (2, 3, 6)]),
    ([[(2, 8), (2, 3)], [(1, 2), (2, 3)]], [(2, 8, 1, 2), (2, 8, 2, 3), (2, 3, 1, 2), (2, 3, 2, 3)]),
    ([[1, 2], (3, 4)], [(1, 3, 4), (2, 3, 4)]),
    ([(1, 2, 3), [0, 1]], [(1, 2, 3, 0), (1, 2, 3, 1)]),
    ([[1, 2], []], []),
    ([[], [1, 2]], []),
    ([[[1, 2]], [3]], [(1, 2, 3)]),
    ([["ab"], [1]], [("ab", 1)]),
    ([[1, 1], ["a"]], [(1, "a"), (1, "a")]),
    ([[(1,), [2, 3], 4], ["a"]], [(1, "a"), (2, 3, "a"), (4, "a")]),
    ([[Point(1, 2)], "s"], [(1, 2, "s")]),
    ([range(2), [5]], [(range(2), 5)]),
    ([[1], [2], [3], [4]], [(1, 2, 3, 4)]),
])
def test_get_combinations(lst, expected):
    got = get_combinations(lst)
    assert type(got) is list and got == expected
    assert all(type(k) is tuple for k in got)


@pytest.mark.parametrize("lst", [[0, 1, 2], [(1, 2), (3, 4)], [], (1, 2, 3), "ab"])
def test_get_combinations_single_is_returned_as_is(lst):
    assert get_combinations([lst]) is lst


def test_get_combinations_non_list_argument():
    t = (1, 2)
    assert get_combinations(t) is t
    assert get_combinations(5) == 5


def test_get_combinations_no_index_list():
    assert get_combinations([]) == []


def test_get_combinations_iteration_error_passes():
    class Bad(list):
        def __iter__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        get_combinations([[Bad([1])], [1]])


# --- tuple_fuzzy_match / tuple_fuzz_match_list --------------------------------

@pytest.mark.parametrize("a, b, expected", [
    ((1, "*"), (1, 5), True),
    ((1, 5), ["*", 5], True),
    ("*", 7, True),
    (7, "*", True),
    (("*", "*"), ("*", 3), True),
    ((), [], True),
    ((1, 2), (1, 3), False),
    (("*", 2), (9, 3), False),
    (3, 3, True),
    (3, 4, False),
    (3, 3.0, True),
    ("ab", ("a", "b"), True),
    ("ab", ("a", "c"), False),
    (("**",), ("x",), False),
    ((1, "2"), (1, 2), False),
])
def test_tuple_fuzzy_match(a, b, expected):
    assert tuple_fuzzy_match(a, b) is expected


@pytest.mark.parametrize("a, b", [((1, 2), (1, 2, 3)), ([], ["*"]), ("abc", (1, 2))])
def test_tuple_fuzzy_match_length_mismatch(a, b):
    with pytest.raises(ValueError) as info:
        tuple_fuzzy_match(a, b)
    assert info.value.args == ("元组大小不匹配",)


def test_tuple_fuzzy_match_scalar_against_tuple():
    with pytest.raises(TypeError):
        tuple_fuzzy_match(3, (3,))


def test_tuple_fuzzy_match_compares_with_ne():
    class Odd:
        def __eq__(self, other):
            return False

        def __ne__(self, other):
            return False

    assert tuple_fuzzy_match((Odd(),), (1,)) is True


@pytest.mark.parametrize("pattern, keys, expected", [
    ((1, "*"), [(2, 1), (1, 7), (1, 8)], (True, (1, 7))),
    ((1, "*"), [(2, 1), (3, 7)], (False, None)),
    ((1, "*"), [], (False, None)),
    ((1, "*"), [(1, 7), (1, 2, 3)], (True, (1, 7))),
    ("*", iter([4, 5]), (True, 4)),
])
def test_tuple_fuzz_match_list(pattern, keys, expected):
    got = tuple_fuzz_match_list(pattern, keys)
    assert type(got) is tuple and got == expected


def test_tuple_fuzz_match_list_returns_the_key_itself():
    key = [1, 7]
    assert tuple_fuzz_match_list((1, "*"), [key])[1] is key


def test_tuple_fuzz_match_list_stops_on_bad_length():
    with pytest.raises(ValueError, match="元组大小不匹配"):
        tuple_fuzz_match_list((1, "*"), [(2, 1), (1, 2, 3), (1, 7)])


def test_get_combinations_many_index_lists():
    # one key of 20,001 positions: no recursion per index list
    keys = get_combinations([[0]] * 20000 + [[1, 2]])
    assert len(keys) == 2 and keys[1][-1] == 2 and len(keys[0]) == 20001
