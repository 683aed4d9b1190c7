"""quor.tuplelist: construction, append/extend, _get_dim, quickselect and select."""
import inspect
import subprocess
import sys
import warnings
from collections import UserList

import pytest

from quor.interface_ import ITuplelist
from quor.tuplelist import tuplelist

DIM_MSG = "传入的数据维度不一致。"
SET_MSG = "append传入参数不能为集合"
COUNT_MSG = "传入的数据个数异常"
DEPRECATED = "call to deprecated function,use quickselect function"


def pairs():
    t = tuplelist()
    for p in [(1, 3), (2, 3), (2, 4)]:
        t.append(p)
    return t


def select(t, *args):
    """t.select(*args) with its warnings recorded; returns (result, messages)."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        result = t.select(*args)
    return result, [(w.category, str(w.message)) for w in record]


def quiet_select(t, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return t.select(*args)


# --- module and class -------------------------------------------------------------

def test_import_quor_does_not_load_tuplelist():
    code = "import sys, quor; print('quor.tuplelist' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_class_layout():
    assert tuplelist.__bases__ == (ITuplelist,) and issubclass(tuplelist, UserList)
    assert tuplelist.__module__ == "quor.tuplelist" and tuplelist.__doc__
    own = [n for n in vars(tuplelist) if n not in {"__module__", "__doc__", "__abstractmethods__", "_abc_impl"}]
    assert own == ["append", "extend", "__init__", "_get_dim", "quickselect", "select", "_duplicate"]
    assert isinstance(vars(tuplelist)["_duplicate"], staticmethod)


@pytest.mark.parametrize("func, text", [
    (tuplelist.append, "(self, item)"),
    (tuplelist.extend, "(self, other: collections.abc.Iterable[any])"),
    (tuplelist.__init__, "(self, seq=None)"),
    (tuplelist._get_dim, "(self)"),
    (tuplelist.quickselect, "(self, *pattern) -> list"),
    (tuplelist.select, "(self, *args) -> list"),
    (tuplelist._duplicate, "(initList)"),
])
def test_signatures(func, text):
    assert str(inspect.signature(func)) == text


# --- construction -----------------------------------------------------------------

@pytest.mark.parametrize("seq, data, dim", [
    (None, [], None),
    ([], [], None),
    ((), [], None),
    ([(1, 2), [1, 2], (1, 2)], [(1, 2)], 2),
    ([1, (2,)], [1, (2,)], 1),
    (["ab", "cd"], ["ab", "cd"], 1),
    ("ab", ["a", "b"], 1),
    ([()], [()], 0),
    ([[3, 4], [1, 2]], [(3, 4), (1, 2)], 2),
    ([1, 1.0, True, 2], [1, 2], 1),
    ({(1, "a"): 0, (0, "b"): 1}, [(1, "a"), (0, "b")], 2),
    (((i, i % 2) for i in (3, 1, 2)), [(3, 1), (1, 1), (2, 0)], 2),
    (UserList([(2, 1), [1, 2]]), [(2, 1), (1, 2)], 2),
])
def test_construction(seq, data, dim):
    t = tuplelist(seq)
    assert t.data == data and [type(x) for x in t.data] == [type(x) for x in data]
    assert type(t.data) is list and vars(t) == {"dim": dim, "data": t.data}


def test_construction_does_not_share_or_change_the_input():
    src = [(1, 2), [3, 4]]
    t = tuplelist(src)
    other = tuplelist(t)
    assert src == [(1, 2), [3, 4]] and t.data is not src
    assert other.data == t.data and other.data is not t.data


@pytest.mark.parametrize("seq", [
    [(2, 1), (1, 2), (3, 0), (0, 3), (2, 1)],
    [f"s{i}" for i in range(40, 0, -1)] + ["s5", "s40"],
    [(f"k{i}", "x") for i in range(30)] + [["k3", "x"]],
])
def test_deduplication_keeps_first_occurrences_in_place(seq):
    expected = []
    for item in seq:
        item = tuple(item) if isinstance(item, list) else item
        if item not in expected:
            expected.append(item)
    assert tuplelist(seq).data == expected


@pytest.mark.parametrize("seq, exc, msg", [
    ([(1, 2), (1, 2, 3)], ValueError, DIM_MSG),
    ([1, (1, 2)], ValueError, DIM_MSG),
    ([([1], 2), (1, 2, 3)], ValueError, DIM_MSG),
    ([([1], 2)], TypeError, None),
    ([{1: 2}], TypeError, None),
    (5, TypeError, None),
])
def test_construction_errors(seq, exc, msg):
    with pytest.raises(exc) as info:
        tuplelist(seq)
    if msg is not None:
        assert info.value.args == (msg,)


def test_construction_uses_the_instance_duplicate():
    class Sorted(tuplelist):
        def _duplicate(self, seq):
            return sorted(seq)

    t = Sorted([(2, 1), (1, 5)])
    assert t.data == [(1, 5), (2, 1)] and t.dim == 2


@pytest.mark.parametrize("make", [
    lambda t: t.copy(),
    lambda t: t[:],
    lambda t: t + [(1, 3), (9, 9)],
    lambda t: t * 2,
])
def test_inherited_operations_that_make_instances_deduplicate(make):
    t = pairs()
    t.data.append((9, 9))
    result = make(t)
    assert type(result) is tuplelist and result.data == [(1, 3), (2, 3), (2, 4), (9, 9)] and result.dim == 2


def test_inherited_operations_bypass_the_checks():
    t = pairs()
    t.insert(0, (1, 3))
    t += [7]
    assert t.data == [(1, 3), (1, 3), (2, 3), (2, 4), 7]
    t.clear()
    assert t.dim == 2
    with pytest.raises(ValueError):
        t.append((1,))


# --- append / extend ------------------------------------------------------------

def test_append_fixes_dim_and_skips_duplicates():
    t = tuplelist()
    assert t.append((1, 2)) is None and t.dim == 2
    assert t.append((1, 2)) is None and t.data == [(1, 2)]
    t.append((3, 4))
    assert t.data == [(1, 2), (3, 4)]


@pytest.mark.parametrize("item, msg", [
    ((1, 2, 3), DIM_MSG),
    ("ab", DIM_MSG),
    ([1, 2], SET_MSG),
    (UserList([(1, 2)]), SET_MSG),
    (tuplelist([(1, 2)]), SET_MSG),
])
def test_append_refusals_change_nothing(item, msg):
    t = tuplelist([(0, 0)])
    with pytest.raises(ValueError) as info:
        t.append(item)
    assert info.value.args == (msg,) and t.data == [(0, 0)] and t.dim == 2


def test_append_on_empty_refusal_leaves_dim_unset():
    t = tuplelist()
    with pytest.raises(ValueError, match=SET_MSG):
        t.append([1, 2])
    assert t.dim is None and t.data == []


class Row(list):
    pass


@pytest.mark.parametrize("item, dim", [(Row([1, 2, 3]), 3), ("abc", 1), (None, 1), ({1, 2}, 1), ((), 0)])
def test_append_stores_items_unchanged(item, dim):
    t = tuplelist()
    t.append(item)
    assert t.data[0] is item and t.dim == dim


def test_append_tests_equality_not_identity():
    t = tuplelist([1])
    t.append(1.0)
    t.append(True)
    assert t.data == [1] and type(t.data[0]) is int


def test_extend_stops_at_the_first_refusal():
    t = tuplelist()
    with pytest.raises(ValueError) as info:
        t.extend([(1, 2), [3, 4], (5, 6)])
    assert info.value.args == (SET_MSG,) and t.data == [(1, 2)]


@pytest.mark.parametrize("other", [
    [(1, 2), (3, 4), (1, 2)],
    UserList([(1, 2), (3, 4)]),
    tuplelist([(1, 2), (3, 4)]),
    (p for p in [(1, 2), (3, 4)]),
    {(1, 2): None, (3, 4): None},
])
def test_extend_appends_each_element(other):
    t = tuplelist()
    assert t.extend(other) is None
    assert t.data == [(1, 2), (3, 4)]


def test_extend_calls_append_on_the_instance_and_refuses_non_iterables():
    class Logged(tuplelist):
        def append(self, item):
            self.seen = getattr(self, "seen", []) + [item]

    t = Logged()
    t.extend([(1,), (2,)])
    assert t.seen == [(1,), (2,)]
    with pytest.raises(TypeError):
        tuplelist().extend(5)


def test_extend_with_itself_changes_nothing():
    t = pairs()
    t.extend(t)
    assert t.data == [(1, 3), (2, 3), (2, 4)]


# --- _get_dim -------------------------------------------------------------------

def test_get_dim_on_empty_answers_zero_and_keeps_appends_working():
    t = tuplelist()
    assert t._get_dim() == 0 and t.dim is None
    t.append((1, 2))
    assert t.dim == 2 and t.data == [(1, 2)] and t._get_dim() == 2


def test_get_dim_fills_an_unset_dim_from_the_first_element():
    t = tuplelist()
    t.data.extend([(1, 2, 3), (4,)])
    assert t._get_dim() == 3 and t.dim == 3


# --- quickselect ------------------------------------------------------------------

@pytest.mark.parametrize("pattern, expected", [
    (("*", 3), [(1, 3), (2, 3)]),
    ((2, "*", 99), [(2, 3), (2, 4)]),
    ((2, 4), [(2, 4)]),
    (("*", "*"), [(1, 3), (2, 3), (2, 4)]),
    ((9,), []),
    ((2.0, 3), [(2, 3)]),
])
def test_quickselect(pattern, expected):
    assert pairs().quickselect(*pattern) == expected


def test_quickselect_short_pattern_raises_index_error_on_agreement():
    t = pairs()
    with pytest.raises(IndexError):
        t.quickselect(1)


def test_quickselect_without_pattern_copies():
    t = pairs()
    result = t.quickselect()
    assert result == t.data and result is not t.data and type(result) is list


@pytest.mark.parametrize("seq, pattern, expected", [
    ([(5,), (6,)], (5,), []),
    ([(5,), (6,)], ((5,),), [(5,)]),
    (["a", "b"], ("a", "ignored"), ["a"]),
    (["a", "b"], ("*",), ["a", "b"]),
    ([1, 2], (1.0,), [1]),
])
def test_quickselect_arity_one_compares_whole_elements(seq, pattern, expected):
    assert tuplelist(seq).quickselect(*pattern) == expected


def test_quickselect_on_empty_returns_new_lists_and_keeps_dim_unset():
    t = tuplelist()
    a, b = t.quickselect(1, 2), t.quickselect(1, 2)
    assert a == [] and a is not b and t.dim is None


def test_quickselect_puts_the_pattern_value_on_the_left():
    calls = []

    class Probe:
        def __eq__(self, other):
            calls.append(("eq", other))
            return False

        def __ne__(self, other):
            calls.append(("ne", other))
            return False

    t = tuplelist([(1, 2)])
    assert t.quickselect(Probe(), 2) == [(1, 2)]
    assert calls == [("eq", "*"), ("ne", 1)]


# --- select ----------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (([1, 2], "*"), [(1, 3), (2, 3), (2, 4)]),
    (((2, 9), 4), [(2, 4)]),
    (("*", 3), [(1, 3), (2, 3)]),
    ((2, "*"), [(2, 3), (2, 4)]),
    (({2}, range(4, 5)), [(2, 4)]),
    (({1: 0}, "*"), [(1, 3)]),
    ((1.0, 3), [(1, 3)]),
    ((True, "*"), [(1, 3)]),
    ((3, 3), []),
])
def test_select(args, expected):
    result, messages = select(pairs(), *args)
    assert result == expected and messages == [(UserWarning, DEPRECATED)]


@pytest.mark.parametrize("seq, args, expected", [
    ([("ab", "c"), ("a", "c")], ("a", "*"), [("a", "c")]),
    ([(5,), (6,)], (5,), [(5,)]),
    (["a", "b"], ("a",), ["a"]),
    ([1, 2, 3], ([1, 3],), [1, 3]),
])
def test_select_components(seq, args, expected):
    assert quiet_select(tuplelist(seq), *args) == expected


@pytest.mark.parametrize("args, exc, msg", [
    (("*",), ValueError, COUNT_MSG),
    ((1, 3, 5), ValueError, COUNT_MSG),
    ((None, "*"), TypeError, None),
    ((3, None), TypeError, None),
])
def test_select_errors_come_after_the_warning(args, exc, msg):
    with pytest.warns(UserWarning, match=DEPRECATED):
        with pytest.raises(exc) as info:
            pairs().select(*args)
    if msg is not None:
        assert info.value.args == (msg,)


def test_select_without_values_returns_the_storage():
    t = pairs()
    result, messages = select(t)
    assert result is t.data and messages == [(UserWarning, DEPRECATED)]


def test_select_on_empty_returns_new_lists_and_keeps_dim_unset():
    t = tuplelist()
    (a, messages), (b, _) = select(t, 1, 2), select(t, 1, 2)
    assert a == [] and a is not b and t.dim is None and messages == [(UserWarning, DEPRECATED)]


def test_select_fixes_dim_before_checking_elements():
    t = tuplelist()
    t.data.append((1, 2))
    with pytest.warns(UserWarning, match=DEPRECATED):
        with pytest.raises(ValueError) as info:
            t.select(1)
    assert info.value.args == (DIM_MSG,) and t.dim == 1


def test_select_checks_every_element_arity():
    t = pairs()
    t.data.append((1, 3, 5))
    with pytest.warns(UserWarning, match=DEPRECATED):
        with pytest.raises(ValueError, match=DIM_MSG):
            t.select("*", "*")
