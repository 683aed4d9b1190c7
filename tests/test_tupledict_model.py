"""quor.tupledict against a straightforward Python model of its queries.

Random keys of mixed element types, random patterns, and random changes of
the container and of the coefficient map between queries.
"""
import collections
import enum
import gc
import random
import types

import numpy as np
import pytest

from quor.tupledict import tupledict


class Colour(enum.Enum):
    RED = 1
    BLUE = 2


class Plain:
    """Hashable, not orderable."""

    def __init__(self, n):
        self.n = n

    def __eq__(self, other):
        return isinstance(other, Plain) and other.n == self.n

    def __hash__(self):
        return hash(self.n)


NUMBERS = [0, 1, 2, 3, 0.5, 2.5, -1]
TEXTS = ["a", "b", "10", "2"]
ODD = [Colour.RED, Colour.BLUE, Plain(1), Plain(2)]


def order_key(element):
    if isinstance(element, (int, float)):
        return (0, element, "")
    if isinstance(element, str):
        return (1, 0, element)
    return (2, 0, "")  # no order: container order decides


def model_match(keys, pattern):
    """Matching keys in ascending order (stable for elements without order)."""

    def ok(key):
        parts = key if isinstance(key, tuple) else (key,)
        for item, element in zip(pattern, parts):
            if item == "*":
                continue
            values = item if isinstance(item, (list, tuple)) else [item]
            if not any(element == v for v in values):
                return False
        return True

    found = [k for k in keys if ok(k)]
    return sorted(found, key=lambda k: [order_key(e) for e in (k if isinstance(k, tuple) else (k,))])


def model_select(d, pattern):
    if not d:
        return []
    if not pattern:
        return list(d.values())
    return [d[k] for k in model_match(list(d), pattern)]


def model_sum(d, pattern):
    values = model_select(d, pattern)
    return 0 if not values else np.sum(values)


def model_prod(d, coeff, pattern):
    if not d:
        return 0
    rows = model_match(list(d), pattern) if pattern else list(d)
    if not rows:
        return 0
    positional = len(pattern) > 1
    wild = set()
    if positional:
        for ck in coeff:
            if "*" in ck:
                positions = [i for i, e in enumerate(ck) if e == "*"]
                if positions:
                    wild.add(tuple(positions))
    products = []
    for key in rows:
        if key in coeff:
            c = coeff[key]
        elif not positional and "*" in coeff:
            c = coeff["*"]
        else:
            c = 0
            for positions in wild:
                t = tuple("*" if j in positions else key[j] for j in range(len(key)))
                if t in coeff:
                    c = coeff[t]
                    break
        if c != 0:
            products.append(d[key] * c)
    return np.sum(products)


def random_element(rng, pool):
    return rng.choice(pool)


def random_key(rng, width, pool):
    if width == 1:
        return random_element(rng, pool)
    return tuple(random_element(rng, pool) for _ in range(width))


def random_pattern(rng, width, pool):
    items = []
    for _ in range(width):
        r = rng.random()
        if r < 0.4:
            items.append("*")
        elif r < 0.8:
            v = random_element(rng, pool)
            items.append(v if isinstance(v, (int, str)) else [v])
        else:
            items.append([random_element(rng, pool) for _ in range(rng.randint(0, 3))])
    return items


def random_coeff_key(rng, width, pool):
    if width == 1 or rng.random() < 0.5:
        return random_key(rng, width, pool)
    key = list(random_key(rng, width, pool))
    for j in rng.sample(range(width), rng.randint(1, width)):
        key[j] = "*"
    return tuple(key)


def check_all(t, d, rng, width, pool, coeff):
    for _ in range(3):
        pattern = random_pattern(rng, width, pool)
        assert t.select(*pattern) == model_select(d, pattern)
        got, want = t.sum(*pattern), model_sum(d, pattern)
        assert type(got) is type(want) and got == want
        got, want = t.prod(coeff, *pattern), model_prod(d, coeff, pattern)
        assert type(got) is type(want) and got == want
    assert t.select() == model_select(d, [])


POOLS = {
    "numbers": NUMBERS,
    "numbers and text": NUMBERS + TEXTS,
    "with unordered": NUMBERS[:3] + TEXTS[:2] + ODD,
}


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("width", [1, 2, 3])
@pytest.mark.parametrize("pool", list(POOLS))
def test_queries_follow_the_model_through_changes(seed, width, pool):
    rng = random.Random(f"{seed}-{width}-{pool}")
    elements = POOLS[pool]
    d = {}
    for _ in range(rng.randint(0, 40)):
        d[random_key(rng, width, elements)] = float(rng.randint(-5, 5))
    t = tupledict(d)
    d = dict(t.data)
    coeff = {} if seed % 2 else tupledict()
    for _ in range(rng.randint(0, 30)):
        coeff[random_coeff_key(rng, width, elements)] = rng.choice([0, 1, 2.5, -3])
    if width == 1 and rng.random() < 0.5:
        coeff["*"] = 4
    check_all(t, d, rng, width, elements, coeff)
    for _ in range(25):
        r = rng.random()
        if r < 0.3 and d:
            k = rng.choice(list(d))  # replace a value
            t[k] = d[k] = float(rng.randint(-5, 5))
        elif r < 0.6:
            k = random_key(rng, width, elements)
            t[k] = d[k] = float(rng.randint(-5, 5))
        elif r < 0.7 and d:
            k = rng.choice(list(d))
            del t[k], d[k]
        elif r < 0.85:
            coeff[random_coeff_key(rng, width, elements)] = rng.choice([0, 1, 2.5])
        elif coeff:
            del coeff[rng.choice(list(coeff))]
        if not d:
            continue
        check_all(t, d, rng, width, elements, coeff)


@pytest.mark.parametrize("kind", [dict, tupledict])
def test_coefficient_map_changed_in_place_between_calls(kind):
    t = tupledict({(i, j): 1.0 for i in range(3) for j in range(3)})
    coeff = kind({(i, j): 1.0 for i in range(3) for j in range(3)})
    assert t.prod(coeff, 1, "*") == 3.0
    coeff[1, "*"] = 5.0
    del coeff[1, 0]
    assert t.prod(coeff, 1, "*") == 7.0
    coeff.clear()
    coeff["*", 2] = 2.0
    assert t.prod(coeff, 1, "*") == 2.0
    assert t.prod(coeff, "*", "*") == 6.0
    if kind is tupledict:  # written behind the container's back
        coeff.data[1, "*"] = 10.0
        assert t.prod(coeff, 1, "*") == model_prod(t.data, coeff, [1, "*"]) >= 22.0


def test_coefficient_map_freed_and_replaced_at_the_same_address():
    t = tupledict({(i, j): 1.0 for i in range(3) for j in range(3)})
    for n in range(50):
        coeff = {(0, "*"): float(n)} if n % 2 else {("*", 0): float(n)}
        want = 3.0 * n if n % 2 else 3.0 * n
        assert t.prod(coeff, "*", "*") == want
        del coeff
        gc.collect()


def test_store_then_query_keeps_up_with_the_container():
    t = tupledict({(i, j): i * 10 + j for i in range(5) for j in range(5)})
    assert t.select(2, "*") == [20, 21, 22, 23, 24]
    t[2, 1] = -1  # a replaced value
    assert t.select(2, "*") == [20, -1, 22, 23, 24]
    t[2, -5] = 99  # a new key sorts first
    t[2, 2.5] = 98  # and one between
    assert t.select(2, "*") == [99, 20, -1, 22, 98, 23, 24]
    assert t.keyset("*", [2.5]) == [[2, 2.5]]
    t.data[7, 7] = 77  # written behind the container's back
    assert t.select(7, "*") == [77]
    t[2, "x"] = 1  # a new text element
    assert t.select(2, "*")[-1] == 1


@pytest.mark.parametrize("width", [64, 70])
def test_keys_of_any_width(width):
    keys = [tuple((i + p) % 3 for p in range(width)) for i in range(3)]
    t = tupledict({k: n for n, k in enumerate(keys)})
    pattern = ["*"] * width
    pattern[5] = 1
    assert t.select(*pattern) == [n for n, k in enumerate(keys) if k[5] == 1]
    assert t.keyset(*(["*"] * width)) == sorted(list(k) for k in keys)
    for j in range(width):  # more shapes than are kept
        p = ["*"] * width
        p[j] = 0
        assert t.sum(*p) == sum(n for n, k in enumerate(keys) if k[j] == 0)


def test_unordered_elements_keep_container_order_without_calling_lt():
    class Loud:
        calls = 0

        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return self.n

        def __eq__(self, other):
            return self is other

    objs = [Loud(n) for n in range(6)]
    t = tupledict({(o, 1): o.n for o in reversed(objs)})
    assert t.select("*", 1) == [5, 4, 3, 2, 1, 0]
    assert t.keyset("*", "*")[0][0] is objs[5]


class _ThroughUpdate(tupledict):
    """Stores every initial entry one by one, through the base initialiser."""

    def update(self, *args, **kwargs):
        return super().update(*args, **kwargs)


class _KeysOnly:
    def keys(self):
        return [(1, 2), (3, 4)]

    def __getitem__(self, key):
        return sum(key)


def _pairs():
    yield (1, 1), 5
    yield "ab", 6


@pytest.mark.parametrize(
    "args",
    [
        lambda: ({(1, 2): 3, (0, 1): 4},),
        lambda: (None,),
        lambda: (),
        lambda: ([((1, 2), 3), ((2, 3), 4)],),
        lambda: (types.MappingProxyType({5: 1}),),
        lambda: (collections.OrderedDict([("b", 1), ("a", 2)]),),
        lambda: (_KeysOnly(),),
        lambda: (_pairs(),),
        lambda: (["ab", "cd"],),
        lambda: ([([1, 2], 3)],),
        lambda: ([1],),
        lambda: ([(1, 2, 3)],),
        lambda: (5,),
        lambda: (tupledict({(1,): 2}),),
    ],
)
@pytest.mark.parametrize("kwargs", [{}, {"x": 1}])
def test_construction_stores_what_the_base_initialiser_stores(args, kwargs):
    def outcome(cls):
        try:
            t = cls(*args(), **kwargs)
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e), str(e)
        return list(t.data.items()), t._dim

    assert outcome(tupledict) == outcome(_ThroughUpdate)
