"""quor.tupledict: storage, pattern queries and weighted sums."""
import copy
import inspect
import pickle
import random
import types

import numpy as np
import pytest

import quor
from quor.tupledict import ITupledict, tupledict

GRID_KEYS = [(2, 2), (1, 2), (3, 1), (1, 1), (2, 1)]


@pytest.fixture
def grid():
    t = tupledict()
    for k in GRID_KEYS:
        t[k] = 10 * k[0] + k[1]
    return t


# ---- storage -------------------------------------------------------------------


def test_new_container_state():
    t = tupledict()
    assert t._dim is None and t._key_ok is None and t.data == {}
    assert isinstance(t._key_array, np.ndarray) and t._key_array.size == 0
    assert isinstance(t, quor.TupleDict) and isinstance(t, ITupledict)
    assert quor.types.TupleDict is ITupledict and quor.tupledict is tupledict
    assert tupledict.__doc__ == "the keys are a tuplelist."


@pytest.mark.parametrize(
    "make, dim, keys",
    [
        (lambda: tupledict({(1, 2): "a", (1, 3): "b"}), 2, [(1, 2), (1, 3)]),
        (lambda: tupledict(x=1), 1, ["x"]),
        (lambda: tupledict([((1,), 1)]), 1, [(1,)]),
        (lambda: tupledict({5: 1, (1, 2, 3): 2}), 1, [5, (1, 2, 3)]),
    ],
)
def test_first_key_decides_dimension(make, dim, keys):
    t = make()
    assert t._dim == dim and list(t) == keys


def test_dimension_survives_removal_and_restore_keeps_place():
    t = tupledict({(1, 2): "a", (3, 4): "b"})
    t[1, 2] = "c"
    assert list(t.items()) == [((1, 2), "c"), ((3, 4), "b")]
    t.clear()
    assert t._dim == 2


def test_failed_store_does_not_learn_dimension():
    t = tupledict()
    with pytest.raises(TypeError):
        t[[1, 2, 3]] = 1
    assert t._dim is None
    t["a"] = 1
    assert t._dim == 1


@pytest.mark.parametrize(
    "change",
    [
        lambda t: t.__setitem__((9, 9), 99),
        lambda t: t.__setitem__((1, 1), 0),
        lambda t: t.__delitem__((1, 1)),
        lambda t: t.pop((1, 1)),
        lambda t: t.popitem(),
        lambda t: t.clear(),
        lambda t: t.update({(9, 9): 99}),
        lambda t: t.__ior__({(9, 9): 99}),
        lambda t: t.setdefault((9, 9), 99),
    ],
)
def test_every_change_of_keys_marks_the_table_stale(grid, change):
    grid.keyset("*", "*")
    assert grid._key_ok is True
    change(grid)
    assert grid._key_ok is None
    expected = sorted(list(k) for k in grid.data)
    assert grid.keyset("*", "*") == expected
    assert grid.select() == list(grid.data.values())


def test_queries_reuse_the_index_until_a_change(grid):
    grid.select(1, "*")
    table = grid._key_array
    grid.sum("*", 2)
    assert grid._key_array is table and grid._key_ok is True
    assert grid._key_np_array() is table


def test_merge_and_new_containers_go_through_setitem(grid):
    class Counting(tupledict):
        stores = 0

        def __setitem__(self, key, value):
            Counting.stores += 1
            super().__setitem__(key, value)

    c = Counting()
    c |= {(1, 1): 1, (1, 2): 2}
    assert Counting.stores == 2 and c._dim == 2
    both = grid | {(7, 7): 77}
    assert type(both) is tupledict and both._dim == 2 and both[7, 7] == 77
    dup = grid.copy()
    assert type(dup) is tupledict and dup == grid and dup._dim == 2
    grid.keyset()
    dup[(8, 8)] = 1
    assert [8, 8] not in grid.keyset("*", "*") and [8, 8] in dup.keyset("*", "*")
    assert tupledict.fromkeys([(1, 1), (2, 2)], 0)._dim == 2


def test_pickle_and_deepcopy_keep_working_queries(grid):
    grid.keyset("*", "*")
    for clone in (pickle.loads(pickle.dumps(grid)), copy.deepcopy(grid)):
        clone[5, 5] = 55
        assert clone.select(5, "*") == [55]
        assert grid.select(5, "*") == []


def test_interface_is_abstract():
    with pytest.raises(TypeError):
        ITupledict()

    class Partial(ITupledict):
        def select(self, *pattern):
            return []

    with pytest.raises(TypeError):
        Partial()


def test_missing_key_raises_key_error_with_the_key(grid):
    with pytest.raises(KeyError) as info:
        grid[9, 9]
    assert info.value.args == ((9, 9),)


# ---- pattern queries ----------------------------------------------------------------


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ((), [[2, 2], [1, 2], [3, 1], [1, 1], [2, 1]]),
        (("*", "*"), [[1, 1], [1, 2], [2, 1], [2, 2], [3, 1]]),
        ((1, "*"), [[1, 1], [1, 2]]),
        (([1, 3], "*"), [[1, 1], [1, 2], [3, 1]]),
        (((3, 1), "*"), [[1, 1], [1, 2], [3, 1]]),
        (([], "*"), []),
        ((9, "*"), []),
        (("*", "-"), [[1], [2], [3]]),
        (("-", 1), [[1]]),
        (("-", "-"), [[]]),
        ((True, "*"), [[1, 1], [1, 2]]),
        (([2, 2.0], 1), [[2, 1]]),
    ],
)
def test_keyset(grid, pattern, expected):
    assert grid.keyset(*pattern) == expected


@pytest.mark.parametrize(
    "pattern, expected",
    [
        (("*", "-"), [[1, "*"], [2, "*"], [3, "*"]]),
        (("-", 1), [["*", 1]]),
        (("*", "*"), [[1, 1], [1, 2], [2, 1], [2, 2], [3, 1]]),
    ],
)
def test_key_pattern_set(grid, pattern, expected):
    assert grid.keyPatternSet(*pattern) == expected


@pytest.mark.parametrize(
    "pattern, values",
    [
        ((2, "*"), [21, 22]),
        ((), [22, 12, 31, 11, 21]),
        (("*", 1), [11, 21, 31]),
        # "-" matches on the full keys for select, sum and prod
        (("-", 1), [11, 21, 31]),
        ((9, "*"), []),
    ],
)
def test_select_and_sum(grid, pattern, values):
    assert grid.select(*pattern) == values
    assert grid.quickselect(*pattern) == values
    total = grid.sum(*pattern)
    assert total == sum(values) and grid.quicksum(*pattern) == total
    assert type(total) is (int if not values else np.int64)


@pytest.mark.parametrize(
    "pattern, error, message",
    [
        ((1,), AssertionError, "传入的pattern长度1与tupledict中的维度2不匹配"),
        ((1, 2, 3), AssertionError, "传入的pattern长度3与tupledict中的维度2不匹配"),
        ((1.5, "*"), ValueError, "匹配模式1.5异常"),
        ((None, "*"), ValueError, "匹配模式None异常"),
        (("*", {1}), ValueError, "匹配模式{1}异常"),
        ((np.int64(1), "*"), ValueError, "匹配模式1异常"),
    ],
)
@pytest.mark.parametrize("query", ["keyset", "keyPatternSet", "select", "sum", "_key_np_array"])
def test_refused_patterns(grid, pattern, error, message, query):
    with pytest.raises(error) as info:
        getattr(grid, query)(*pattern)
    assert str(info.value) == message


def test_single_value_keys():
    t = tupledict()
    for k in "bac":
        t[k] = k.upper()
    assert t.keyset() == ["b", "a", "c"]
    assert t.keyset("*") == t.keyset("-") == t.keyPatternSet("-") == ["a", "b", "c"]
    assert t.select("-") == ["A", "B", "C"]
    assert t.select(["c", "a"]) == ["A", "C"]
    assert tupledict({(5,): 1, (4,): 2}).keyset("*") == [[4], [5]]


@pytest.mark.parametrize("query", ["keyset", "keyPatternSet", "select"])
@pytest.mark.parametrize("pattern", [(), ("*",), (1, 2, 3), (1.5,)])
def test_empty_container_answers_empty(query, pattern):
    assert getattr(tupledict(), query)(*pattern) == []
    assert tupledict().sum(*pattern) == 0 and type(tupledict().sum(*pattern)) is int


def test_mixed_keys_keep_their_values():
    t = tupledict()
    t[0, "a"], t[0, "b"], t[1, "a"] = 1, 2, 3
    assert t.select(0, "*") == [1, 2]
    assert t.sum("*", "a") == 4
    assert t.prod({(0, "*"): 2}, "*", "*") == 6
    assert t.keyset("*", "*") == [[0, "a"], [0, "b"], [1, "a"]]
    assert t.keyset("-", "a") == [["a"]]


def test_mixed_rows_sort_numbers_before_strings():
    t = tupledict()
    for k in ["b", 10, "10", 2.5, "2", -1, True]:
        t[k] = 0
    assert t.keyset("*") == [-1, True, 2.5, 10, "10", "2", "b"]
    u = tupledict()
    for k in [("x", 2), (1, "y"), (1, 3), ("a", 1), (0.5, "z")]:
        u[k] = k
    assert u.keyset("*", "*") == [[0.5, "z"], [1, 3], [1, "y"], ["a", 1], ["x", 2]]


def test_inhomogeneous_keys_fail_at_query():
    t = tupledict({(1, 2): 1, (1, 2, 3): 2})
    with pytest.raises(ValueError):
        t.keyset("*", "*")


def test_numpy_matcher_and_key_table(grid):
    table = grid._key_np_array()
    assert isinstance(table, np.ndarray) and table.tolist() == [list(k) for k in GRID_KEYS]
    assert grid._key_np_array("*", "-").tolist() == [[1], [2], [3]]
    arr = np.array([[1, 2], [1, 3], [2, 2]])
    assert tupledict._key_np_array_(arr, 1, "*").tolist() == [[1, 2], [1, 3]]
    assert tupledict._key_np_array_(np.array(["b", "a", "b"]), "*").tolist() == ["a", "b"]
    with pytest.raises(ValueError, match="匹配模式1.5异常"):
        tupledict._key_np_array_(arr, 1.5, "*")


@pytest.mark.parametrize(
    "keys, pattern, expected",
    [
        ([(2, 2), (1, 2), (2, 1)], (), [[2, 2], [1, 2], [2, 1]]),
        ([(2, 2), (1, 2), (2, 1)], (2, "*"), [[2, 1], [2, 2]]),
        ([(2, 2), (1, 2), (2, 1)], ("*",), [[1], [2]]),
        ([(2, 2), (1, 2), (2, 1)], ("-", 2), [[2]]),
        (["b", "a", "b2"], (), ["a", "b", "b2"]),
        (["b", "a", "b2"], (["a", "b"],), ["a", "b"]),
        ([], ("*", "*"), []),
    ],
)
def test_key_set_for_gurobi_on_any_mapping(keys, pattern, expected):
    mapping = dict.fromkeys(keys, 0)
    assert tupledict._key_set_for_gurobi(mapping, *pattern) == expected


def test_key_set_for_gurobi_pattern_beyond_keys():
    with pytest.raises(IndexError):
        tupledict._key_set_for_gurobi({(1, 2): 0}, "*", "*", "*")


def test_overridden_queries_are_used():
    class Sub(tupledict):
        def keyset(self, *pattern):
            return [["k", 1]]

        def select(self, *pattern):
            return [1, 2, 3]

    s = Sub({(1, 1): 5})
    assert s.keyPatternSet("-", "*") == [["*", "k", 1]]
    assert s.sum("*", "*") == 6 and s.quickselect() == [1, 2, 3]


def test_queries_replaced_on_the_instance_are_used_until_removed(grid):
    grid.select = lambda *pattern: [1, 2, 3]
    grid.keyset = lambda *pattern: [["k", 1]]
    assert grid.sum("*", "*") == 6 and grid.keyPatternSet("-", "*") == [["*", "k", 1]]
    del grid.select, grid.keyset
    assert grid.sum("*", "*") == 22 + 12 + 31 + 11 + 21
    assert grid.keyPatternSet("-", 1) == [["*", 1]]


def test_values_are_read_through_a_subclass_getitem():
    class Doubled(tupledict):
        def __getitem__(self, key):
            return 2 * self.data[key]

    t = Doubled({(1, 1): 5, (1, 2): 7})
    assert t.select() == [10, 14] and t.select(1, 2) == [14]
    assert t.sum() == 24 and t.prod({(1, 2): 3}) == 42


def _answers():
    t = tupledict({(1, 1): 5, (1, 2): 7})
    coeff = tupledict({(1, 1): 2, ("*", 2): 3})
    return t.select(), t.select(1, "*"), t.sum(), t.prod(coeff, "*", "*"), t.prod(coeff)


@pytest.mark.parametrize("name, replacement, expected", [
    ("__getitem__", lambda self, key: 100, ([100, 100], [100, 100], 200, 20000, 10000)),
    ("__contains__", lambda self, key: False, ([5, 7], [5, 7], 12, 0, 0)),
    ("__iter__", lambda self: iter([]), ([5, 7], [5, 7], 12, 10, 10)),
])
def test_a_method_replaced_on_the_class_is_used_until_undone(monkeypatch, name, replacement, expected):
    before = _answers()
    assert before == ([5, 7], [5, 7], 12, 31, 10)
    with monkeypatch.context() as mp:
        mp.setattr(tupledict, name, replacement)
        assert _answers() == expected
    assert _answers() == before


# ---- sums -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values",
    [
        [1, 2, 3],
        [True, True, False],
        [0.1] * 7 + [1e16, -1e16, 0.3],
        [random.Random(3).uniform(-1, 1) for _ in range(1000)],
        [1, 2.5, True],
        [2**70, 1],
        [2**62, 2**62],
        [np.float32(0.5), np.float32(0.25)],
        [np.int64(3), 4],
    ],
)
def test_sum_of_numbers_is_numpys(values):
    t = tupledict(enumerate(values))
    got, want = t.sum(), np.sum(values)
    assert type(got) is type(want) and got == want
    assert t.sum("*") == want


# ---- weighted sums ------------------------------------------------------------------


@pytest.fixture
def small():
    return tupledict({(1, 1): 10, (1, 2): 20, (2, 1): 30})


@pytest.mark.parametrize(
    "coeff, pattern, expected, kind",
    [
        ({(1, "*"): 3, (2, 1): 5}, ("*", "*"), 240, np.int64),
        ({(1, "*"): 3, (2, 1): 5}, (), 150, np.int64),
        ({"*": 2}, (), 120, np.int64),
        ({"*": 2}, ("*", "*"), 0.0, np.float64),
        ({(1, 1): 0, (1, 2): 4}, (1, "*"), 80, np.int64),
        ({(1, 1): 1}, (9, "*"), 0, int),
        ({("*", 1): 2, (1, "*"): 1}, ("*", "*"), None, None),
        ({(1, 1): 1.5}, ("-", 1), 15.0, np.float64),
    ],
)
def test_prod(small, coeff, pattern, expected, kind):
    got = small.prod(coeff, *pattern)
    if expected is None:
        # a key under several wildcard arrangements takes one of them
        assert got in (10 * 1 + 20 * 1 + 30 * 2, 10 * 2 + 20 * 1 + 30 * 2)
        return
    assert got == expected and type(got) is kind
    assert small.quickprod(coeff, *pattern) == got


def test_prod_skips_values_with_zero_coefficient():
    class Untouchable:
        def __mul__(self, other):
            raise AssertionError("multiplied")

    g = tupledict({(1, 1): Untouchable(), (1, 2): 20})
    assert g.prod({(1, 1): 0, (1, 2): 4}, 1, "*") == 80
    assert g.prod({(1, 1): 0.0}, 1, "*") == 0.0


@pytest.mark.parametrize(
    "coeff, pattern, error",
    [
        ({5: 1}, ("*", "*"), TypeError),
        ({5: 1}, ("*",), AssertionError),
    ],
)
def test_prod_errors(small, coeff, pattern, error):
    with pytest.raises(error):
        small.prod(coeff, *pattern)


@pytest.mark.parametrize("make", [list, tuple, np.array], ids=["list", "tuple", "array"])
@pytest.mark.parametrize("pattern", [(), ("*",)])
def test_prod_refuses_a_sequence_of_coefficients(make, pattern):
    # the sequence's values would be taken for keys: terms dropped or shifted
    t = tupledict([(0, 10.0), (1, 20.0), (2, 30.0)])
    with pytest.raises(TypeError, match="mapping"):
        t.prod(make([1, 2, 3]), *pattern)
    with pytest.raises(TypeError, match="mapping"):
        t.quickprod(make([1, 2, 3]), *pattern)
    with pytest.raises(TypeError, match="mapping"):
        tupledict().prod(make([1.0]), *pattern)


def test_prod_takes_any_mapping_of_coefficients():
    pd = pytest.importorskip("pandas")
    t = tupledict([(0, 10.0), (1, 20.0), (2, 30.0)])
    coeffs = {0: 1, 1: 2, 2: 3}
    for coeff in (coeffs, tupledict(coeffs), types.MappingProxyType(coeffs), pd.Series([1, 2, 3])):
        assert t.prod(coeff) == t.prod(coeff, "*") == 140
    # a Series goes by its index, not by position
    assert t.prod(pd.Series([3, 1], index=[2, 0])) == 100


def test_prod_of_model_variables_with_an_array_is_refused():
    m = quor.Model("SCIP")
    z = m.addVars(3, lb=0, ub=1, vtype=quor.CONTINUOUS, name="z")
    with pytest.raises(TypeError):
        z.prod(np.array([5, 6, 7]))
    m.setObjective(z.prod({0: 5, 1: 6, 2: 7}))
    m.optimize(quor.MAXIMIZE)
    assert m.ObjVal == pytest.approx(18)


def test_prod_on_single_value_keys_with_expressions():
    class Term:
        def __init__(self, text):
            self.text = text

        def __mul__(self, c):
            return Term(f"{self.text}*{c}")

        def __add__(self, other):
            return Term(f"{self.text}+{other.text}")

    t = tupledict({0: Term("a"), 1: Term("b"), 2: Term("c")})
    assert t.prod({0: 1.5, 2: 4}, "*").text == "a*1.5+c*4"
    assert t.prod({0: 1.5, "*": 2}, "*").text == "a*1.5+b*2+c*2"
    assert t.quickprod({0: 1.5, 2: 4}, "*").text == "a*1.5+c*4"
    assert t._is_match_coeff_key({0: 1}, 0) is True and t._is_match_coeff_key({0: 1}, 1) is None


# ---- surface ----------------------------------------------------------------------------

P = inspect.Parameter


@pytest.mark.parametrize(
    "cls, name, text",
    [
        (ITupledict, "__setitem__", "(self, key, item: Any) -> None"),
        (ITupledict, "__getitem__", "(self, key) -> Any"),
        (ITupledict, "prod", "(self, coeff: dict, *pattern) -> Any"),
        (ITupledict, "quickselect", "(self, *pattern) -> list[typing.Any]"),
        (ITupledict, "keyset", "(self, *pattern) -> list"),
        (tupledict, "__new__", "(cls, *args, **kwargs) -> quor.tupledict.ITupledict"),
        (tupledict, "__init__", "(self, *args, **kwargs)"),
        (tupledict, "__setitem__", "(self, key, value)"),
        (tupledict, "prod", "(self, coeff: dict, *pattern)"),
        (tupledict, "_is_match_coeff_key", "(self, coeff, key)"),
        (tupledict, "_key_np_array_", "(ava_key_array, *pattern)"),
        (tupledict, "_key_np_array", "(self, *pattern)"),
        (tupledict, "keyset", "(self, *pattern) -> list"),
        (tupledict, "keyPatternSet", "(self, *pattern) -> list"),
        (tupledict, "select", "(self, *pattern)"),
        (tupledict, "quickprod", "(self, coeff: dict, *pattern)"),
        (tupledict, "quickselect", "(self, *pattern) -> list"),
    ],
)
def test_signatures(cls, name, text):
    assert str(inspect.signature(cls.__dict__[name].__func__ if isinstance(cls.__dict__[name], staticmethod)
                                 else cls.__dict__[name])) == text


def test_docstrings():
    assert ITupledict.sum.__doc__ == ITupledict.quicksum.__doc__ == "快速求和"
    assert tupledict.quickselect.__doc__ == "快速挑选符合模式的items"
    assert inspect.getdoc(tupledict.prod).splitlines()[0] == "coeff为一个dict类型，指定待计算的元素的系数。coeff的key要与待计算的集合中的key能对应"
    assert inspect.getdoc(ITupledict.keyset).splitlines() == [
        "按pattern匹配的key集合",
        "'-': 表示排除，不参与返回",
        "'*': 表示任意值，参与返回",
        "'[]': 表示范围，参与返回",
        "'1': 表示具体值，参与返回",
    ]
    assert ITupledict.__orig_bases__[1].__origin__ is __import__("typing").Generic


def test_query_survives_a_rebuild_from_inside_a_comparison():
    t = tupledict()

    class Key:
        busy = False

        def __init__(self, v):
            self.v = v

        def __hash__(self):
            return hash(self.v)

        def __eq__(self, other):
            return isinstance(other, Key) and self.v == other.v

        def __lt__(self, other):
            if not Key.busy:
                Key.busy = True
                t[Key(99)] = "new"  # marks the index stale...
                t.keyset("*")  # ...and rebuilds it under the running query
                Key.busy = False
            return self.v < other.v

    for v in (3, 1, 2):
        t[Key(v)] = v
    assert [k.v for k in t.keyset("*")] == [1, 2, 3]
    assert sorted(k.v for k in t.keyset("*")) == [1, 2, 3, 99]


def test_keys_wider_than_the_learnt_dimension():
    t = tupledict({(1, 2): 0})
    t.clear()
    t[1, 2, 3] = 7
    assert t._dim == 2
    # as the numpy table reads it: positions past the pattern are left out
    assert t.keyset("*", "*") == [[1, 2]]
    assert t.select("*", 2) == [7]
    with pytest.raises(AssertionError):
        t.keyset("*", "*", "*")


class Cmp:
    """A key part whose ordering runs user code."""

    hook = None

    def __init__(self, v):
        self.v = v

    def __hash__(self):
        return hash(self.v)

    def __eq__(self, other):
        return isinstance(other, Cmp) and self.v == other.v

    def __lt__(self, other):
        if Cmp.hook:
            Cmp.hook()
        return self.v < other.v


def test_query_from_inside_the_sort_of_the_same_index():
    t = tupledict({(Cmp(i // 2), i): i for i in range(8)})
    depth = []

    def hook():
        if not depth:
            depth.append(1)
            t.select("*", 0)
            depth.pop()

    Cmp.hook = hook
    try:
        assert sorted(t.select("*", "*")) == list(range(8))
    finally:
        Cmp.hook = None


def test_inconsistent_ordering_does_not_break_the_query():
    rnd = random.Random(1)
    Cmp.hook = None

    class Random(Cmp):
        def __lt__(self, other):
            return rnd.random() < 0.5

    t = tupledict({(Random(i), i): i for i in range(50)})
    assert sorted(t.select("*", "*")) == list(range(50))
    assert sorted(t.keyset("-", "*")) == [[i] for i in range(50)]


def test_interrupt_in_a_comparison_propagates():
    def hook():
        raise KeyboardInterrupt

    t = tupledict({(Cmp(i), 0): i for i in range(4)})
    Cmp.hook = hook
    try:
        with pytest.raises(KeyboardInterrupt):
            t.select("*", 0)
    finally:
        Cmp.hook = None
    assert t.select("*", 0) == [0, 1, 2, 3]


def test_key_table_survives_code_run_by_numpy():
    t = tupledict()

    class Sneaky:
        def __hash__(self):
            return 1

        @property
        def __array_interface__(self):
            t[999] = 0
            t.select()
            raise AttributeError

    t[Sneaky()] = 1
    t.select()
    assert isinstance(t._key_array, np.ndarray)


def test_patterns_with_many_values_per_position():
    t = tupledict({(i, j, k): i * 100 + j * 10 + k for i in range(5) for j in range(5) for k in range(5)})
    values = list(range(-50, 50))
    assert t.select(values, values, [1, 2]) == [i * 100 + j * 10 + k for i in range(5) for j in range(5) for k in (1, 2)]
    assert t.select([[1]], values, values) == []
