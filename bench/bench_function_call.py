"""Call overhead of quor's function objects against plain Python functions.

Run: python bench/bench_function_call.py
Prints nanoseconds per call for each pair and the ratio quor / Python.
"""
import timeit

from quor import _selftest as st
from quor.utilx import is_real


def py_nothing():
    pass


def py_add(x, y):
    return x + y


def py_is_real(expr):
    return isinstance(expr, (int, float))


def py_bind(a, b=2, /, c=3, *args, d, e="x", **kw):
    return (a, b, c, args, d, e, kw)


def py_keywords(lb=0, ub=1, vtype=None, name=""):
    pass


def py_defaults(v=1, n=-5, s="a,b", t=(1, (2, 3)), *, k=None):
    return (v, n, s, t, k)


class PySquare:
    def noop(self):
        pass

    def __init__(self, side=1):
        self._side = side

    def scaled(self, k):
        return self._side * k

    @property
    def side(self):
        return self._side


CASES = [
    ("no arguments", "f()", st.nothing, py_nothing),
    ("two positional", "f(1, 2)", st.add, py_add),
    ("one positional", "f(1.5)", is_real, py_is_real),
    ("keywords, empty body", "f(ub=3, name='x')", st.keywords, py_keywords),
    ("keywords and defaults", "f(v=1, s='q', k=3)", st.defaults, py_defaults),
    ("keywords, *args, **kw", "f(1, 5, 6, 7, d=0, z=9)", st.bind, py_bind),
]


def per_call(stmt, ns, number=200_000, repeat=7):
    return min(timeit.repeat(stmt, globals=ns, number=number, repeat=repeat)) / number * 1e9


def main():
    print(f"{'case':28} {'quor ns':>9} {'python ns':>10} {'ratio':>7}")
    for label, stmt, qf, pf in CASES:
        q = per_call(stmt, {"f": qf})
        p = per_call(stmt, {"f": pf})
        print(f"{label:28} {q:9.1f} {p:10.1f} {q / p:7.2f}")
    q = per_call("s.noop()", {"s": st.Square(3)})
    p = per_call("s.noop()", {"s": PySquare(3)})
    print(f"{'method call, empty body':28} {q:9.1f} {p:10.1f} {q / p:7.2f}")
    for label, stmt in [
        ("method call, attr * k", "s.scaled(2)"),
        ("method call, keyword", "s.scaled(k=2)"),
        ("bound method called", "m(2)"),
        ("property read", "s.side"),
    ]:
        q = per_call(stmt, {"s": st.Square(3), "m": st.Square(3).scaled})
        p = per_call(stmt, {"s": PySquare(3), "m": PySquare(3).scaled})
        print(f"{label:28} {q:9.1f} {p:10.1f} {q / p:7.2f}")
    q = per_call("C(3)", {"C": st.Square})
    p = per_call("C(3)", {"C": PySquare})
    print(f"{'instance creation':28} {q:9.1f} {p:10.1f} {q / p:7.2f}")


if __name__ == "__main__":
    main()
