"""quor.constants (enumerations, P1..P9, Params, CpDomain) and quor._version."""
import enum
import pickle
from collections import namedtuple

import numpy as np
import pytest

import quor
from quor import _version
from quor import constants as C
from quor.constants import CmpType, CpDomain, ObjType, OptimizationStatus, Params, SOSType, Vtype

ALL = ["P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "Vtype", "SOSType", "ObjType",
       "OptimizationStatus", "CmpType", "Params", "fromValue", "fromInterval", "CpDomain"]


# ---- module layout -------------------------------------------------------------


def test_public_names_in_order():
    assert C.__all__ == ALL
    assert "Enum" not in C.__all__ and C.Enum is enum.Enum


def test_star_import_binds_exactly_the_public_names():
    ns = {}
    exec("from quor.constants import *", ns)
    del ns["__builtins__"]
    assert list(ns) == ALL
    assert all(ns[n] is getattr(C, n) for n in ALL)


def test_module_defines_names_in_order():
    names = [n for n in vars(C) if not n.startswith("__")]
    assert names == ["Enum", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "Vtype", "ObjType",
                     "OptimizationStatus", "CmpType", "SOSType", "Params", "CpDomain", "fromValue", "fromInterval"]


@pytest.mark.parametrize("k", range(1, 10))
def test_powers_of_ten(k):
    value = getattr(C, f"P{k}")
    assert type(value) is int and value == 10 ** (k - 1)


# ---- enumerations --------------------------------------------------------------

ENUMS = [
    (Vtype, [("BINARY", "B"), ("CONTINUOUS", "C"), ("INTEGER", "I")]),
    (ObjType, [("MINIMIZE", "MIN"), ("MAXIMIZE", "MAX")]),
    (OptimizationStatus, [("ERROR", -1), ("OPTIMAL", 0), ("INFEASIBLE", 1), ("UNBOUNDED", 2), ("FEASIBLE", 3),
                          ("INT_INFEASIBLE", 4), ("NO_SOLUTION_FOUND", 5), ("LOADED", 6), ("CUTOFF", 7),
                          ("OTHER", 10000)]),
    (CmpType, [("LESS_EQUAL", 0), ("EQUAL", 1), ("GREATER_EQUAL", 2)]),
    (SOSType, [("SOS1", 1), ("SOS2", 2)]),
]


@pytest.mark.parametrize("cls, members", ENUMS, ids=lambda x: getattr(x, "__name__", ""))
def test_enum_members_in_order(cls, members):
    assert cls.__bases__ == (enum.Enum,)
    assert cls.__module__ == "quor.constants" and cls.__qualname__ == cls.__name__
    assert [(m.name, m.value) for m in cls] == members
    assert len(cls) == len(members)
    # nothing public besides the members
    assert [k for k in vars(cls) if not k.startswith("_")] == [n for n, _ in members]
    for name, value in members:
        m = cls[name]
        assert cls(value) is m and getattr(cls, name) is m
        assert type(m.value) is type(value)
        assert m != value and not isinstance(m, (int, str))
        assert {m: 1}[m] == 1
        assert pickle.loads(pickle.dumps(m)) is m


@pytest.mark.parametrize("cls, value", [(Vtype, "b"), (Vtype, "BINARY"), (OptimizationStatus, 8),
                                        (OptimizationStatus, 9999), (CmpType, 3), (SOSType, 0), (ObjType, "min")])
def test_enum_unknown_value(cls, value):
    with pytest.raises(ValueError):
        cls(value)


@pytest.mark.parametrize("cls, name", [(Vtype, "B"), (CmpType, "equal"), (ObjType, "MIN"), (SOSType, "SOS3")])
def test_enum_unknown_name(cls, name):
    with pytest.raises(KeyError):
        cls[name]


def test_members_of_different_enums_differ():
    assert CmpType.EQUAL != SOSType.SOS1  # both have the value 1
    assert OptimizationStatus.OPTIMAL != CmpType.LESS_EQUAL


def test_package_unpacks_members():
    assert (quor.MINIMIZE, quor.MAXIMIZE) == tuple(ObjType)
    assert (quor.LESS_EQUAL, quor.EQUAL, quor.GREATER_EQUAL) == tuple(CmpType)
    assert (quor.SOS1, quor.SOS2) == tuple(SOSType)


# ---- Params --------------------------------------------------------------------


def test_params_defaults_in_order():
    p = Params()
    assert Params.__bases__ == (object,)
    assert list(vars(p).items()) == [("TimeLimit", None), ("MIPGap", None), ("EnableOutput", False),
                                     ("Precision", None), ("CpoptimizerPath", None)]
    assert p.EnableOutput is False


def test_params_records_are_independent_and_unchecked():
    a, b = Params(), Params()
    a.TimeLimit, a.MIPGap, a.Extra = -5, "gap", 1
    assert (a.TimeLimit, a.MIPGap, a.Extra) == (-5, "gap", 1)
    assert b.TimeLimit is None and b.MIPGap is None and not hasattr(b, "Extra")
    assert Params() != Params()


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"TimeLimit": 1})])
def test_params_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Params(*args, **kwargs)


# ---- CpDomain: construction and factories --------------------------------------


def test_constructor_keeps_the_list():
    values = [1, 2]
    d = CpDomain(values, is_discrete=True)
    assert list(vars(d)) == ["_domain", "_is_discrete"]
    assert d._domain is values and d._is_discrete is True
    d = CpDomain(is_discrete=False, domain=values)
    assert d._domain is values and d._is_discrete is False
    # no checks at construction
    d = CpDomain(None, "x")
    assert d._domain is None and d._is_discrete == "x"


@pytest.mark.parametrize("args, kwargs", [(([1, 2],), {}), ((), {}), (([1], True, 3), {}), (([1],), {"discrete": True})])
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        CpDomain(*args, **kwargs)


@pytest.mark.parametrize("factory, discrete", [(C.fromValue, True), (C.fromInterval, False),
                                               (CpDomain.fromValue, True), (CpDomain.fromInterval, False)])
def test_factories(factory, discrete):
    values = [(1, 2)]
    d = factory(values)
    assert type(d) is CpDomain
    assert d._domain is values and d._is_discrete is discrete
    values.append(7)  # held by reference
    assert sorted(d.all_values()) == [1, 2, 7]


def test_module_aliases_are_the_factories():
    assert C.fromValue is CpDomain.fromValue
    assert C.fromInterval is CpDomain.fromInterval
    assert isinstance(vars(CpDomain)["fromValue"], staticmethod)
    assert isinstance(vars(CpDomain)["fromInterval"], staticmethod)


def test_factories_through_subclass_give_plain_domain():
    class Sub(CpDomain):
        def __init__(self, *a):
            raise AssertionError("subclass constructor called")

    assert type(Sub.fromValue([1])) is CpDomain
    assert type(Sub.fromInterval([(0, 1)])) is CpDomain


def test_factories_look_up_the_class_when_called(monkeypatch):
    class Sub(CpDomain):
        pass

    monkeypatch.setattr(C, "CpDomain", Sub)
    assert type(C.fromValue([1])) is Sub
    assert type(CpDomain.fromInterval([(0, 1)])) is Sub


# ---- CpDomain.all_values -------------------------------------------------------


class Idx:
    def __index__(self):
        return 4


Pair = namedtuple("Pair", "lo hi")

ALL_VALUES = [
    ([3, 1, 3], [1, 3]),
    ([], []),
    ([(0, 2), (5, 6)], [0, 1, 2, 5, 6]),
    ([(2, 2)], [2]),
    ([(4, 1)], []),
    ([(0, 3), (2, 5)], [0, 1, 2, 3, 4, 5]),
    ([(-2, 1)], [-2, -1, 0, 1]),
    ([(1, 3, 99)], [1, 2, 3]),  # entries after the second are ignored
    ([Pair(5, 6)], [5, 6]),
    ([1.5, 2], [1.5, 2]),
    ([1.0, 1, True], [1]),
    ([(1, 3), 9], [1, 2, 3, 9]),  # values and pairs mixed
    ([[0, 3]], [0, 1, 2, 3]),  # a pair given as a list
    ([[1, 2], (2, 3)], [1, 2, 3]),
    ([np.int64(7), np.uint8(3), Idx()], [3, 4, 7]),
    ([(np.int64(1), np.int64(3))], [1, 2, 3]),
    ([np.float64(2.5), 2.5], [2.5]),
]


@pytest.mark.parametrize("is_discrete", [True, False])
@pytest.mark.parametrize("domain, expected", ALL_VALUES)
def test_all_values(domain, expected, is_discrete):
    d = CpDomain(domain, is_discrete)
    result = d.all_values()
    assert type(result) is list and result is not domain
    assert sorted(result) == expected  # each value once
    assert d._domain == domain  # the domain is left alone


@pytest.mark.parametrize("domain, kept_type", [
    ([1.0, 1, True], float),
    ([True, 1], bool),
    ([1, True, 1.0], int),
    ([np.int64(1), 1.0], int),  # integral scalars are taken as Python ints
    ([Idx()], int),
    ([np.float64(2.0), 2], np.float64),
])
def test_all_values_keeps_the_first_of_equal_numbers(domain, kept_type):
    (value,) = CpDomain.fromValue(domain).all_values()
    assert type(value) is kept_type


def test_all_values_gives_a_new_list_each_call():
    d = CpDomain.fromValue([1, 2])
    first = d.all_values()
    first.append(3)
    assert sorted(d.all_values()) == [1, 2]
    assert not isinstance(vars(CpDomain)["all_values"], property)


@pytest.mark.parametrize("domain, exc", [
    (5, TypeError),  # not iterable
    (None, TypeError),
    ([(4,)], IndexError),
    ([()], IndexError),
    ([[2]], IndexError),
    ([(0.5, 3)], TypeError),
    ([(0, 2.5)], TypeError),
    ([(0, "a")], TypeError),
    ([(1, 2), (None, 3)], TypeError),
])
def test_all_values_errors(domain, exc):
    with pytest.raises(exc):
        CpDomain(domain, False).all_values()


@pytest.mark.parametrize("item", ["a", None, np.float32(1.0), {1: 2}, object()])
def test_all_values_refuses_unknown_items(item):
    with pytest.raises(TypeError) as info:
        CpDomain([1, item, 2], True).all_values()
    assert repr(item) in str(info.value)


# ---- version record ------------------------------------------------------------


def test_version_record():
    names = [n for n in vars(_version) if not n.startswith("__") or n in ("__title__", "__description__", "__version__")]
    assert names == ["__title__", "__description__", "__version__"]
    assert _version.__title__ == "quor"
    assert _version.__description__ == "Python (Mixed-Integer Linear Programming Constraint Programming) Optimization Tools"
    assert _version.__version__ == "0.10.2"
    assert quor.__version__ == "0.10.2"
