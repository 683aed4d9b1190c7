"""quor.tupledict: interrupts, memory, foreign mappings and number ordering."""
import collections
import copy
import gc
import math
import pickle
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quor.tupledict import tupledict


class Boom(BaseException):
    pass


def test_interrupt_in_a_sort_is_not_taken_by_a_nested_query():
    class Elem:
        calls = 0

        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return self.n

        def __eq__(self, other):
            return self is other

        def __lt__(self, other):
            Elem.calls += 1
            if Elem.calls == 1:
                raise Boom
            try:  # a query of its own, which must not raise the outer sort's interrupt
                tupledict({(3, "x"): 3, (1, "x"): 1, (2, "x"): 2}).keyset("*", "*")
            except BaseException:
                pass
            return self.n < other.n

    t = tupledict({Elem(n): n for n in (3, 1, 2, 0)})
    with pytest.raises(Boom):
        t.keyset("*")


def test_container_whose_keys_refer_to_it_is_collected():
    class Model:
        pass

    m = Model()
    m.x = tupledict({(m, i): i for i in range(4)})
    assert m.x.select("*", 1) == [1]
    assert m.x.prod({(m, 2): 3}, "*", "*") == 6
    refs = weakref.ref(m), weakref.ref(m.x)
    del m
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_copies_and_pickles_carry_no_index():
    t = tupledict({(1, 1): 1, (1, 2): 2})
    assert t.select(1, "*") == [1, 2]
    c = copy.copy(t)
    c[1, 0] = 0
    assert c.select(1, "*") == [0, 1, 2] and t.select(1, "*") == [1, 2]
    t[1, 3] = 3
    assert t.select(1, "*") == [1, 2, 3] and c.select(1, "*") == [0, 1, 2]
    state = pickle.dumps(t)
    assert b"KeyIndex" not in state
    for clone in (pickle.loads(state), copy.deepcopy(t)):
        assert clone.select(1, "*") == [1, 2, 3]
        assert set(vars(clone)) <= {"_dim", "_key_ok", "_key_array", "data"}
        assert isinstance(clone._key_array, np.ndarray)


def test_summed_value_types_are_not_kept_alive():
    refs = []
    for n in range(100):
        cls = type(f"Value{n}", (), {"__add__": lambda s, o: s, "__radd__": lambda s, o: s})
        t = tupledict({0: cls(), 1: cls()})
        t.sum()
        refs.append(weakref.ref(cls))
        del cls, t
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


@pytest.mark.parametrize("wrap", [types.MappingProxyType, collections.ChainMap, collections.OrderedDict])
def test_data_that_is_not_a_plain_dict(wrap):
    t = tupledict({(1, 1): 10, (1, 2): 20, (2, 1): 30})
    t.data = wrap(dict(t.data))
    t._key_ok = None
    assert t.select(1, "*") == [10, 20]
    assert t.sum("*", 1) == 40
    assert t.prod({(1, 2): 2, ("*", 1): 1}, "*", "*") == 80
    assert t.select() == [10, 20, 30]
    assert t.keyset("*", 1) == [[1, 1], [2, 1]]


def test_numbers_of_every_kind_order_by_value():
    keys = [Fraction(1, 2), 1, 0, "a", Decimal("0.25"), np.float32(0.75), np.int64(-1), 2.5]
    t = tupledict({k: n for n, k in enumerate(keys)})
    got = t.keyset("*")
    assert [(type(k), k) for k in got] == [
        (np.int64, -1),
        (int, 0),
        (Decimal, Decimal("0.25")),
        (Fraction, Fraction(1, 2)),
        (np.float32, 0.75),
        (int, 1),
        (float, 2.5),
        (str, "a"),
    ]
    assert t.select("*") == [6, 2, 4, 0, 5, 1, 7, 3]


NAN = float("nan")


@pytest.mark.parametrize(
    "keys",
    [
        [(1, 0), (NAN, 1), (1, 2)],
        [(1, 0), (NAN, 1), (1, 2), (float("nan"), 1), (0, NAN), (0, 5)],
        [(2, 1), (NAN, 0), (0, 3), (1, 1), (NAN, 2), (0, 1), (1, -1)],
    ],
)
@pytest.mark.parametrize("pattern", [("*", "*"), ("*", "-"), ("-", "*")])
def test_nan_rows_go_where_numpy_puts_them(keys, pattern):
    t = tupledict({k: n for n, k in enumerate(keys)})
    kept = [i for i, p in enumerate(pattern) if p != "-"]
    want = np.unique(np.array(keys)[:, kept], axis=0).tolist()
    got = t.keyset(*pattern)
    same = lambda a, b: a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))
    assert len(got) == len(want)
    assert all(all(same(x, y) for x, y in zip(g, w)) for g, w in zip(got, want))
    if pattern == ("*", "*"):
        nan_last = lambda k: [(math.isnan(e), 0 if math.isnan(e) else e) for e in k]
        assert t.select("*", "*") == [t[k] for k in sorted(keys, key=nan_last)]
