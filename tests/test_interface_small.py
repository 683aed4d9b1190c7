"""quor.interface_: module layout, IVar, IConstraint, ICpConstraint, ITuplelist, _name_str, Real."""
import abc
import collections
import collections.abc
import importlib
import inspect
import types
import typing
from collections import UserList

import pytest

import quor.constants
import quor.func
import quor.utilx
from quor import interface_
from quor.interface_ import ICpConstraint, IConstraint, ITuplelist, IVar, Real, _name_str

# The package binds the class `tupledict` over its submodule of that name.
tupledict_module = importlib.import_module("quor.tupledict")


# --- module layout ------------------------------------------------------------

def test_module_names_in_binding_order():
    names = [n for n in vars(interface_) if not n.startswith("__")]
    assert names == [
        "annotations", "ABCMeta", "abstractmethod", "UserList", "Any", "Literal", "overload",
        "Iterable", "Sequence", "Generator", "ITupledict", "tupledict", "name_str",
        "INFINITY", "check_bool_var", "get_combinations", "is_list_or_tuple",
        "CpDomain", "SOSType", "Vtype", "ObjType", "CmpType", "OptimizationStatus", "Params",
        "Real", "ICpConstraint", "IConstraint", "_name_str", "IVar", "ITuplelist", "IModel", "ICpModel",
    ]


@pytest.mark.parametrize("source, names", [
    (abc, ["ABCMeta", "abstractmethod"]),
    (collections, ["UserList"]),
    (typing, ["Any", "Literal", "overload"]),
    (collections.abc, ["Iterable", "Sequence", "Generator"]),
    (tupledict_module, ["ITupledict", "tupledict"]),
    (quor.func, ["name_str"]),
    (quor.utilx, ["INFINITY", "check_bool_var", "get_combinations", "is_list_or_tuple"]),
    (quor.constants, ["CpDomain", "SOSType", "Vtype", "ObjType", "CmpType", "OptimizationStatus", "Params"]),
])
def test_imported_names_are_the_sources_objects(source, names):
    for name in names:
        assert getattr(interface_, name) is getattr(source, name), name


def test_module_has_no_doc_and_no_public_list():
    assert interface_.__doc__ is None
    assert not hasattr(interface_, "__all__")


def test_real_is_float_or_int():
    assert isinstance(Real, types.UnionType) and Real == float | int
    assert isinstance(1, Real) and isinstance(1.5, Real) and isinstance(True, Real)
    assert not isinstance("1", Real) and not isinstance(1j, Real)


@pytest.mark.parametrize("cls", [ICpConstraint, IConstraint, IVar])
def test_plain_classes(cls):
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__module__ == "quor.interface_" and cls.__doc__ is None


def test_ituplelist_is_an_abstract_user_list():
    assert ITuplelist.__bases__ == (UserList,) and type(ITuplelist) is abc.ABCMeta
    assert ITuplelist.__abstractmethods__ == frozenset({"select"})


# --- signatures (annotations stay text) ---------------------------------------

@pytest.mark.parametrize("func, text", [
    (_name_str, "(base_name, *args)"),
    (IVar.__init__, "(self)"),
    (IVar.X.fget, "(self) -> 'Real'"),
    (IVar.VarName.fget, "(self) -> 'str'"),
    (IVar.LB.fget, "(self) -> 'Real'"),
    (IVar.UB.fget, "(self) -> 'Real'"),
    (IVar.__add__, "(self, expr) -> 'Any'"),
    (IVar.__radd__, "(self, cst) -> 'Any'"),
    (IVar.__sub__, "(self, expr) -> 'Any'"),
    (IVar.__rsub__, "(self, cst) -> 'Any'"),
    (IVar.__mul__, "(self, other) -> 'Any'"),
    (IVar.__rmul__, "(self, other) -> 'Any'"),
    (IVar.__ge__, "(self, other) -> 'Any'"),
    (IVar.__le__, "(self, other) -> 'Any'"),
    (IVar.__truediv__, "(self, other) -> 'Any'"),
    (IVar.__invert__, "(self) -> 'Any'"),
    (IConstraint.Pi.fget, "(self) -> 'float'"),
    (ITuplelist.select, "(self, *args) -> 'list'"),
])
def test_signatures(func, text):
    assert str(inspect.signature(func)) == text


def test_ivar_members_in_declaration_order():
    own = [n for n in vars(IVar) if n not in {"__module__", "__doc__", "__dict__", "__weakref__"}]
    assert own == ["__init__", "X", "VarName", "LB", "UB", "__add__", "__radd__", "__sub__", "__rsub__",
                   "__mul__", "__rmul__", "__ge__", "__le__", "__truediv__", "__invert__"]


def test_property_docs():
    assert IVar.X.__doc__ == "变量值"
    assert IConstraint.Pi.__doc__ == "约束的对偶变量"


# --- IVar -----------------------------------------------------------------------

def test_bare_ivar_answers_none():
    v = IVar()
    assert vars(v) == {"v_type": None, "_solver": None}
    assert (v.X, v.VarName, v.LB, v.UB) == (None, None, None, None)


@pytest.mark.parametrize("op", [
    lambda v: v + 1, lambda v: 1 + v, lambda v: v - 1, lambda v: 1 - v,
    lambda v: v * 2, lambda v: 2 * v, lambda v: v >= 1, lambda v: v <= 1,
    lambda v: 1 <= v, lambda v: v / 2, lambda v: ~v,
])
def test_ivar_operators_give_none(op):
    assert op(IVar()) is None


@pytest.mark.parametrize("op", [lambda v: -v, lambda v: 2 / v, lambda v: v < 1, lambda v: v // 2])
def test_undeclared_operators_raise_type_error(op):
    with pytest.raises(TypeError):
        op(IVar())


def test_ivar_equality_and_hash_are_identity():
    a, b = IVar(), IVar()
    assert a == a and a != b and not (a == b)
    assert len({a, b, a}) == 2


@pytest.mark.parametrize("name", ["X", "VarName", "LB", "UB"])
def test_ivar_properties_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(IVar(), name, 1)


def test_ivar_as_last_base_lets_earlier_bases_win():
    class Backend:
        X = 7

        def __add__(self, other):
            return ("added", other)

    class Var(Backend, IVar):
        pass

    v = Var()
    assert v.X == 7 and v + 1 == ("added", 1) and v.UB is None


# --- IConstraint / ICpConstraint -------------------------------------------------

def test_iconstraint_pi_is_none_and_read_only():
    c = IConstraint()
    assert c.Pi is None and vars(c) == {}
    with pytest.raises(AttributeError):
        c.Pi = 1.0


@pytest.mark.parametrize("args", [(), ([IVar()],), (IVar(), IVar())])
def test_only_enforce_if_is_an_overload_placeholder(args):
    with pytest.raises(NotImplementedError):
        ICpConstraint().OnlyEnforceIf(*args)


def test_only_enforce_if_in_subclasses():
    class Plain(ICpConstraint):
        pass

    class Handle(ICpConstraint):
        def OnlyEnforceIf(self, *boolvar):
            return boolvar

    assert vars(ICpConstraint()) == {}
    with pytest.raises(NotImplementedError):
        Plain().OnlyEnforceIf(IVar())
    v = IVar()
    assert Handle().OnlyEnforceIf(v) == (v,)


# --- ITuplelist -------------------------------------------------------------------

def test_ituplelist_refuses_instantiation():
    class NoSelect(ITuplelist):
        pass

    for cls in (ITuplelist, NoSelect):
        with pytest.raises(TypeError):
            cls()


def test_ituplelist_subclass_with_select():
    class Rows(ITuplelist):
        def select(self, *args):
            return super().select(*args)

    r = Rows([(1, 2)])
    assert r.data == [(1, 2)] and r.select(1) is None and vars(r) == {"data": [(1, 2)]}


# --- _name_str ------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((None,), ""),
    ((None, 1, 2), ""),
    (("",), ""),
    (("", 1), ""),
    (("c", 1), "c_1"),
    (("c", 1, 2), "c_[1,2]"),
    (("c", (1, 2)), "c_(1, 2)"),
    (("c",), "c_"),
    ((0, 1), "0_1"),
])
def test_name_str(args, expected):
    assert _name_str(*args) == expected


def test_name_str_calls_the_module_name_str(monkeypatch):
    seen = []
    monkeypatch.setattr(interface_, "name_str", lambda *a: seen.append(a) or "n")
    assert _name_str("c", 1, 2) == "n" and _name_str(None, 1) == ""
    assert seen == [("c", 1, 2)]
