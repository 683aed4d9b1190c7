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


def pair(stmt, q_ns, p_ns, number=100_000, repeat=15):
    """Best ns per call of quor and of Python, measured in turns (a loaded machine hits both alike)."""
    tq, tp = timeit.Timer(stmt, globals=q_ns), timeit.Timer(stmt, globals=p_ns)
    q = p = float("inf")
    for _ in range(repeat):
        q = min(q, tq.timeit(number))
        p = min(p, tp.timeit(number))
    return q / number * 1e9, p / number * 1e9


def main():
    print(f"{'case':28} {'quor ns':>9} {'python ns':>10} {'ratio':>7}")
    for label, stmt, qf, pf in CASES:
        q, p = pair(stmt, {"f": qf}, {"f": pf})
        print(f"{label:28} {q:9.1f} {p:10.1f} {q / p:7.2f}")
    q, p = pair("s.noop()", {"s": st.Square(3)}, {"s": PySquare(3)})
    print(f"{'method call, empty body':28} {q:9.1f} {p:10.1f} {q / p:7.2f}")
    for label, stmt in [
        ("method call, attr * k", "s.scaled(2)"),
        ("method call, keyword", "s.scaled(k=2)"),
        ("bound method called", "m(2)"),
        ("property read", "s.side"),
    ]:
        q, p = pair(stmt, {"s": st.Square(3), "m": st.Square(3).scaled}, {"s": PySquare(3), "m": PySquare(3).scaled})
        print(f"{label:28} {q:9.1f} {p:10.1f} {q / p:7.2f}")
    q, p = pair("C(3)", {"C": st.Square}, {"C": PySquare})
    print(f"{'instance creation':28} {q:9.1f} {p:10.1f} {q / p:7.2f}")


if __name__ == "__main__":
    main()
