"""The C++ toolkit seen from Python: package loader, function objects, class builder, helpers."""
import abc
import gc
import inspect
import pydoc
import subprocess
import sys
import textwrap
import warnings
import weakref

import pytest
import typing_extensions

import quor
from quor import _selftest as st

P = inspect.Parameter


def run_python(code):
    """Runs code in a fresh interpreter; returns its stdout."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ---- package and submodules --------------------------------------------------


def test_package_is_a_package():
    assert quor.__path__ == []
    assert quor.__package__ == "quor"
    assert quor.__spec__.parent == "quor"
    assert quor.__doc__ is None


@pytest.mark.parametrize("name", ["constants", "utilx", "func", "_version"])
def test_eager_submodule_registered_and_bound(name):
    mod = sys.modules["quor." + name]
    assert getattr(quor, name) is mod
    assert mod.__name__ == "quor." + name
    assert mod.__spec__.name == "quor." + name
    assert mod.__spec__.loader is mod.__loader__
    assert mod.__doc__ is None


def test_lazy_modules_not_loaded_by_package_import():
    out = run_python(
        """
        import sys, quor
        print(sorted(m for m in sys.modules if m.startswith('quor')))
        print(hasattr(quor, '_selftest_lazy'), 'colorsys' in sys.modules)
        """
    )
    loaded, flags = out.splitlines()
    assert eval(loaded) == ["quor", "quor._version", "quor.analysis", "quor.constants", "quor.cpmodel", "quor.func",
                            "quor.interface_", "quor.model", "quor.tupledict", "quor.types", "quor.utilx"]
    assert flags == "False False"


def test_submodule_init_runs_once_and_has_its_doc():
    import importlib

    assert st.__doc__ == "工具包自检。"
    assert importlib.import_module("quor._selftest") is st
    assert st.init_count == 1


def test_subpackage_and_its_module():
    from quor._selftest_pkg import child

    pkg = sys.modules["quor._selftest_pkg"]
    assert pkg.__path__ == [] and pkg.kind == "package"
    assert child.kind == "child"
    assert pkg.child is child
    assert child.__name__ == "quor._selftest_pkg.child"


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        import quor.does_not_exist  # noqa: F401


def test_failed_lazy_import_leaves_no_trace_and_can_be_retried():
    out = run_python(
        """
        import sys, quor
        sys.modules['colorsys'] = None
        try:
            import quor._selftest_lazy
        except ImportError as e:
            print(type(e).__name__, e.name)
        print('quor._selftest_lazy' in sys.modules, hasattr(quor, '_selftest_lazy'))
        del sys.modules['colorsys']
        import quor._selftest_lazy as lazy
        print(lazy.init_count, quor._selftest_lazy is lazy, lazy.colorsys.__name__)
        """
    )
    assert out.splitlines() == ["ModuleNotFoundError colorsys", "False False", "1 True colorsys"]


# ---- function objects -----------------------------------------------------------


def test_signature_reports_kinds_defaults_and_annotations():
    sig = inspect.signature(st.probe)
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        ("a", P.POSITIONAL_ONLY, P.empty),
        ("b", P.POSITIONAL_ONLY, 2),
        ("c", P.POSITIONAL_OR_KEYWORD, 3),
        ("args", P.VAR_POSITIONAL, P.empty),
        ("d", P.KEYWORD_ONLY, P.empty),
        ("e", P.KEYWORD_ONLY, "x"),
        ("kw", P.VAR_KEYWORD, P.empty),
    ]
    assert sig.parameters["c"].annotation is int
    assert sig.return_annotation is dict
    assert st.probe.__annotations__ == {"c": int, "return": dict}


def test_defaults_are_evaluated_in_the_module():
    assert str(inspect.signature(st.defaults)) == "(v=<Color.RED: 1>, n=-5, s='a,b', t=(1, (2, 3)), *, k: 'list[int]' = None)"
    assert st.defaults() == (st.Color.RED, -5, "a,b", (1, (2, 3)), None)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {"d": 4}, dict(a=1, b=2, c=3, args=(), d=4, e="x", kw={})),
        ((1, 5, 6, 7, 8), {"d": 0, "e": "y", "z": 9}, dict(a=1, b=5, c=6, args=(7, 8), d=0, e="y", kw={"z": 9})),
        ((1,), {"c": 10, "d": 4}, dict(a=1, b=2, c=10, args=(), d=4, e="x", kw={})),
        # a positional-only name given by keyword lands in **kw
        ((1,), {"a": 7, "d": 4}, dict(a=1, b=2, c=3, args=(), d=4, e="x", kw={"a": 7})),
    ],
)
def test_binding(args, kwargs, expected):
    assert st.probe(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: st.probe(d=1), "probe() missing 1 required positional argument: 'a'"),
        (lambda: st.probe(1), "probe() missing 1 required keyword-only argument: 'd'"),
        (lambda: st.probe(1, 2, 3, d=1, c=4), "probe() got multiple values for argument 'c'"),
        (lambda: st.add(1), "add() missing 1 required positional argument: 'y'"),
        (lambda: st.add(), "add() missing 2 required positional arguments: 'x' and 'y'"),
        (lambda: st.add(1, 2, 3), "add() takes 2 positional arguments but 3 were given"),
        (lambda: st.add(1, z=2), "add() got an unexpected keyword argument 'z'"),
        (lambda: st.nothing(1), "nothing() takes 0 positional arguments but 1 was given"),
        (lambda: st.Square(1, 2), "Square.__init__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: st.Square.of(), "Square.of() missing 1 required positional argument: 'side'"),
    ],
)
def test_binding_errors_match_python(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_function_attributes():
    f = st.probe
    assert (f.__name__, f.__qualname__, f.__module__) == ("probe", "probe", "quor._selftest")
    assert f.__doc__ == "探针函数\n\n    返回收到的参数。"
    assert inspect.getdoc(f) == "探针函数\n\n返回收到的参数。"
    assert f.__globals__ is vars(st)
    assert st.nothing() is None and st.nothing.__doc__ is None
    assert repr(f).startswith("<function probe at 0x")
    assert st.Square.area.__qualname__ == "Square.area"
    assert callable(f) and inspect.isroutine(f)


def test_markers_land_in_the_function_dict():
    f = st.add
    assert typing_extensions.override(f) is f
    assert f.__override__ is True
    assert abc.abstractmethod(f) is f and f.__isabstractmethod__ is True
    f.custom = 5
    assert f.__dict__ == {"__override__": True, "__isabstractmethod__": True, "custom": 5}
    del f.__dict__["__isabstractmethod__"], f.__dict__["__override__"], f.custom


def test_binds_as_method_and_wraps_as_descriptors():
    sq = st.Square(3)
    bound = sq.area
    assert bound.__self__ is sq and bound.__func__ is st.Square.__dict__["area"]
    assert st.Square.area(sq) == 9
    assert st.Square.__dict__["area"].__get__(None, st.Square) is st.Square.area
    assert str(inspect.signature(sq.area)) == "() -> float"
    assert isinstance(st.Square.__dict__["unit"], staticmethod) and st.Square.unit().side == 1
    assert isinstance(st.Square.__dict__["of"], classmethod) and st.Square.of(5).area() == 25
    sq.side = 4
    assert sq.side == 4 and sq.area() == 16
    assert st.Square.side.__doc__ == "边长。"


def test_staticmethod_and_property_accept_function_objects():
    wrapped = staticmethod(st.add)
    assert wrapped.__wrapped__ is st.add
    assert property(st.add).fget is st.add


def test_function_objects_are_collected():
    class Holder:
        pass

    h = Holder()
    h.f = st.add
    r = weakref.ref(h)
    del h
    gc.collect()
    assert r() is None
    assert weakref.ref(st.add)() is st.add


def test_errors_from_the_body_pass_unchanged():
    with pytest.raises(TypeError):
        st.add(1, "a")
    with pytest.raises(NameError, match="name 'nope' is not defined"):
        st.global_value("nope")
    assert st.global_value("len") is len


# ---- class builder ----------------------------------------------------------------


def test_class_statement_equivalence():
    assert st.Square.__module__ == "quor._selftest"
    assert st.Square.__qualname__ == "Square"
    assert st.Square.__doc__ == "正方形。"
    assert st.Square.sides == 4
    assert type(st.Shape) is abc.ABCMeta
    assert st.Shape.__abstractmethods__ == frozenset({"area"})
    with pytest.raises(TypeError, match="abstract"):
        st.Shape()
    assert st.Square(2).describe() == "Square:4"


def test_python_subclass_of_built_class():
    class Circle(st.Shape):
        pass

    with pytest.raises(TypeError):
        Circle()

    class Tri(st.Shape):
        def area(self):
            return 1.5

    assert Tri().describe() == "Tri:1.5"


def test_instance_state_lives_in_the_instance_dict():
    assert vars(st.Square(7)) == {"_side": 7}


def test_enum_and_generic_bases():
    assert [m.name for m in st.Color] == ["RED", "GREEN"]
    assert st.Color(2) is st.Color.GREEN
    import collections
    import typing

    assert st.Box.__mro__[1] is collections.UserDict
    assert st.Box.__orig_bases__[1] == typing.Generic[st.T]
    assert st.Box[int].__origin__ is st.Box
    b = st.Box({"k": 1})
    assert b.first() == "k" and b["k"] == 1


def test_help_shows_docstrings_unchanged():
    text = pydoc.render_doc(st.Square, renderer=pydoc.plaintext)
    assert "正方形。" in text and "边长。" in text
    assert "area(self) -> float" in text
    shape = pydoc.render_doc(st.Shape, renderer=pydoc.plaintext)
    assert "抽象形状。" in shape and "面积。" in shape


# ---- Python semantics helpers -------------------------------------------------------


def test_print_goes_through_python_print(capsys):
    st.say("a", 1, sep="-", end="!\n")
    assert capsys.readouterr().out == "a-1!\n"


def test_warn_goes_through_warnings():
    with pytest.warns(UserWarning, match="注意") as record:
        st.warn("注意")
    assert record[0].filename == __file__


def test_raise_in_context_sets_exact_class_args_and_context():
    ctx = KeyError("k")
    with pytest.raises(ValueError) as info:
        st.raise_in_context(ValueError, ("a", 2), ctx)
    assert type(info.value) is ValueError and info.value.args == ("a", 2)
    assert info.value.__context__ is ctx


class Expr:
    """Stands for a solver expression whose operators build objects."""

    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        return Expr(f"({self.text}+{other})")

    def __radd__(self, other):
        return Expr(f"({other}+{self.text})")

    def __le__(self, other):
        return ("le", self.text, other)

    def __ge__(self, other):
        return ("ge", self.text, other)


def test_operators_return_the_operands_objects():
    assert st.add(Expr("x"), 1).text == "(x+1)"
    assert st.add(2, Expr("x")).text == "(2+x)"
    assert st.le(Expr("x"), 3) == ("le", "x", 3)
    # reflected: 3 <= x asks x >= 3
    assert st.le(3, Expr("x")) == ("ge", "x", 3)


def test_function_type_cannot_be_instantiated_from_python():
    with pytest.raises(TypeError):
        type(st.add)()


def test_finder_refuses_a_non_module():
    finder = next(f for f in sys.meta_path if getattr(f, "_quor_finder", False))

    class Fake:
        __name__ = "quor.func"

    with pytest.raises(TypeError):
        finder.exec_module(Fake())


class _NoArea:
    pass


@pytest.mark.parametrize("obj", [_NoArea(), object()])
def test_missing_attribute_read_by_a_body_names_itself(obj):
    with pytest.raises(AttributeError) as info:
        st.Square.describe(obj)
    assert info.value.name == "area" and info.value.obj is obj


def test_methods_bind_and_rebind_like_python_methods():
    s = st.Square(3)
    for _ in range(3):  # past the interpreter's specialisation of the call site
        assert s.scaled(2) == 6 and s.scaled(k=2) == 6 and st.Square.scaled(s, 2) == 6
    s.scaled = lambda k: "instance"  # an instance attribute shadows the method
    assert s.scaled(2) == "instance"
    del s.scaled
    assert s.scaled(2) == 6


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: st.defaults(k=3, s="q"), (st.Color.RED, -5, "q", (1, (2, 3)), 3)),
        (lambda: st.defaults(**{"k": 4}), (st.Color.RED, -5, "a,b", (1, (2, 3)), 4)),
        (lambda: st.Square.of(**{"".join(["si", "de"]): 3}).side, 3),  # a keyword name not interned
        (lambda: st.defaults(2, n=7), (2, 7, "a,b", (1, (2, 3)), None)),
    ],
)
def test_keyword_binding_without_star_parameters(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: st.Square().area(), 1),  # a trailing default left out
        (lambda: st.Square(3).area(), 9),
        (lambda: st.Square(side=2).area(), 4),
        (lambda: st.add(1, 2), 3),
    ],
)
def test_positional_calls_with_trailing_defaults(call, expected):
    for _ in range(3):  # past the interpreter's specialisation of the call site
        assert call() == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: st.defaults(2, v=3), "defaults() got multiple values for argument 'v'"),
        (lambda: st.defaults(kk=1), "defaults() got an unexpected keyword argument 'kk'"),
        (lambda: st.defaults(1, 2, 3, 4, 5), "defaults() takes from 0 to 4 positional arguments but 5 were given"),
        (lambda: st.add(y=1), "add() missing 1 required positional argument: 'x'"),
    ],
)
def test_keyword_binding_errors_without_star_parameters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
