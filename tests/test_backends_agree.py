"""Back ends agree: small seeded random models, solved on every installed back end and
checked against the enumeration of their points.

A case is plain data (a dict of lists, numbers and strings), so a failing seed's
model, printed with its failure, can be pasted into FIXED_LINEAR or FIXED_CP.
"""
import contextlib
import importlib.util
import itertools
import math
import warnings
import os
import random
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quor
from quor import CmpType, SOSType
from quor.tupledict import tupledict

LINEAR = {"SCIP": "ortools", "CBC": "ortools", "HIGHS": "ortools", "GUROBI": "gurobipy",
          "SCIP_ORI": "pyscipopt", "CPLEX": "docplex"}
CPOPTIMIZER = os.path.join(os.path.dirname(sys.executable), "cpoptimizer")
# QUOR_SEEDS_SCALE=10 runs every seeded test at ten times its seeds.
SEEDS_SCALE = int(os.environ.get("QUOR_SEEDS_SCALE", "1"))


def seeds(n, start=0, step=1):
    """n seeds (times QUOR_SEEDS_SCALE) from start."""
    return range(start, start + n * SEEDS_SCALE * step, step)


LINEAR_SEEDS = seeds(200)
CP_SEEDS = seeds(80)
MAX_POINTS = 20000

pytestmark = [pytest.mark.filterwarnings("ignore:.*big-M:RuntimeWarning"),
              pytest.mark.filterwarnings("ignore:gurobi使用下该方法:UserWarning")]

# Open sides as the caller may write them.
OPEN = {"INFINITY": quor.INFINITY, "inf": math.inf, "1e15": 1e15, "None": None,
        "-INFINITY": -quor.INFINITY, "-inf": -math.inf, "-1e15": -1e15}
SENSES = {"<=": CmpType.LESS_EQUAL, ">=": CmpType.GREATER_EQUAL, "==": CmpType.EQUAL}
VTYPES = {"I": quor.INTEGER, "B": quor.BINARY, "C": quor.CONTINUOUS}


def number(v):
    return OPEN[v] if isinstance(v, str) else v


def side(v):
    """The side's value for enumeration; an open side is infinite."""
    if isinstance(v, str):
        return -math.inf if v.startswith("-") else math.inf
    return v


def at_infinity_against(sense, rhs):
    """Whether rhs is exactly INFINITY on the other side of the sense (or in an equality)."""
    return rhs in ("INFINITY", "-INFINITY") and (sense == "==" or (sense == "<=") == rhs.startswith("-"))


def row_holds(lhs, sense, rhs, eps):
    """Where lhs (sense) rhs holds. A side written at or beyond INFINITY on the side of the
    sense is open; against it, exactly INFINITY is the number 1e12 and anything beyond a
    side that is never met. An equality there keeps its other side."""
    if not isinstance(rhs, str):
        return compare(lhs, sense, rhs, eps)
    up = not rhs.startswith("-")
    if sense == "==":
        sense = ">=" if up else "<="
    if (sense == "<=") == up:
        return np.ones(lhs.shape, dtype=bool)
    if rhs.lstrip("-") == "INFINITY":
        return compare(lhs, sense, number(rhs), eps)
    return np.zeros(lhs.shape, dtype=bool)


# ---------------------------------------------------------------- meaning

def gathered_holds(P, terms, lc, sense, rterms, rc, eps, exact=False):
    """Where terms + lc (sense) rterms + rc holds: the row's constants gathered on its side,
    g = rc - lc, which the INFINITY rules judge (open, never holds, the number, an
    equality's kept side). A side written at exactly INFINITY (rc a number, no rterms)
    keeps its meaning: open with the sense, the number 1e12 against it. Constants may be
    Fractions (exact, beyond a double too) or floats; the side compared is small or 1e12,
    where a float is exact. With exact, the side is compared as a Fraction, without eps."""
    lc, rc = number(lc), number(rc)
    g = rc - lc
    judged = rc if not rterms and abs(rc) == quor.INFINITY else g
    lhs = term_values(P, terms) - term_values(P, rterms)
    s = {"<=": 1, ">=": -1, "==": 0}[sense]
    if s == 0:
        if isinstance(judged, float) and math.isinf(judged):
            return np.zeros(lhs.shape, dtype=bool)
        if abs(judged) < quor.INFINITY:
            return side_compare(lhs, "==", g, eps, exact)
        s = -1 if judged > 0 else 1
    if s * judged >= quor.INFINITY:
        return np.ones(lhs.shape, dtype=bool)
    if -s * judged > quor.INFINITY:
        return np.zeros(lhs.shape, dtype=bool)
    return side_compare(lhs, "<=" if s > 0 else ">=", g, eps, exact)


def double(v):
    """float(v), or an infinity where v is beyond a double."""
    try:
        return float(v)
    except OverflowError:
        return math.inf if v > 0 else -math.inf


def side_compare(lhs, sense, g, eps, exact):
    if not exact or (isinstance(g, float) and math.isinf(g)):
        return compare(lhs, sense, double(g), eps)
    g = Fraction(g)
    ops = {"<=": lambda v: v <= g, ">=": lambda v: v >= g, "==": lambda v: v == g}
    return np.array([ops[sense](Fraction(float(v))) for v in lhs], dtype=bool)


def term_values(P, terms, const=0):
    out = np.full(P.shape[0], float(const))
    for c, i in terms:
        out += c * P[:, i]
    return out


def compare(lhs, sense, rhs, eps):
    if sense == "<=":
        return lhs <= rhs + eps
    if sense == ">=":
        return lhs >= rhs - eps
    return np.abs(lhs - rhs) <= eps


def member_values(P, members):
    return [np.full(P.shape[0], float(m[1:])) if isinstance(m, str) else P[:, m] for m in members]


def holds(case, P, eps):
    """Which points (rows of P) satisfy every constraint of the case, as meant."""
    ok = np.ones(P.shape[0], dtype=bool)
    for k, (lo, hi) in enumerate(case["dom"]):
        ok &= (P[:, k] >= lo - eps) & (P[:, k] <= hi + eps)
    for con in case["cons"]:
        kind = con[0]
        if kind == "row":
            _, terms, sense, rhs = con
            ok &= compare(term_values(P, terms), sense, rhs, eps)
        elif kind == "range":
            _, terms, lo, hi = con
            e = term_values(P, terms)
            ok &= (e >= side(lo) - eps) & (e <= side(hi) + eps)
        elif kind == "abs":
            _, r, x, _M = con
            ok &= np.abs(P[:, r] - np.abs(P[:, x])) <= eps
        elif kind in ("max", "min"):
            _, t, sense, items, _M = con
            vals = np.stack([P[:, i] if isinstance(i, int) else np.full(P.shape[0], float(i[1:]))
                             for i in items])
            ext = vals.max(axis=0) if kind == "max" else vals.min(axis=0)
            ok &= compare(P[:, t], sense, ext, eps)
        elif kind in ("and", "or", "xor"):
            _, r, members = con
            vals = member_values(P, members)
            if kind == "and":
                want = np.all(np.stack(vals) >= 0.5, axis=0)
            elif kind == "or":
                want = np.any(np.stack(vals) >= 0.5, axis=0)
            else:
                want = (vals[0] >= 0.5) != (vals[1] >= 0.5)
            ok &= np.abs(P[:, r] - want) <= eps
        elif kind in ("ind", "indc"):
            _, b, binval, terms, sense, rhs = con[:6]
            active = np.abs(P[:, b] - (1 if binval else 0)) <= eps
            ok &= ~active | row_holds(term_values(P, terms), sense, rhs, eps)
        elif kind == "pwl":
            _, x, y, xr, yr, cmps, _M = con
            n = len(yr)
            cmps = cmps if isinstance(cmps, list) else [cmps] * n
            any_piece = np.zeros(P.shape[0], dtype=bool)
            for k in range(n):
                lo = xr[k - 1] if k > 0 else -math.inf
                hi = xr[k] if k < n - 1 else math.inf
                any_piece |= ((P[:, x] >= lo - eps) & (P[:, x] <= hi + eps)
                              & compare(P[:, y], cmps[k], yr[k], eps))
            ok &= any_piece
        elif kind == "sos":
            _, typ, members, wts = con
            order = [members[j] for j in sorted(range(len(members)), key=lambda j: wts[j])]
            nz = np.stack([np.abs(P[:, i]) > eps for i in order])
            count = nz.sum(axis=0)
            if typ == 1:
                ok &= count <= 1
            else:
                adjacent = np.zeros(P.shape[0], dtype=bool)
                for j in range(len(order) - 1):
                    adjacent |= nz[j] & nz[j + 1]
                ok &= (count <= 1) | ((count == 2) & adjacent)
        elif kind == "mul":
            _, z, b, x = con
            ok &= np.abs(P[:, z] - P[:, b] * P[:, x]) <= eps
        elif kind == "orc":
            _, rows, ok_num, sense, _M = con
            count = sum(row_holds(term_values(P, t), s, r, eps).astype(int) for t, s, r in rows)
            if sense == "<=":
                ok &= ok_num >= 0
            else:
                ok &= (count >= ok_num) & (ok_num <= len(rows))
        elif kind == "crow":
            ok &= gathered_holds(P, *con[1:], eps)
        elif kind == "cind":
            _, _form, b, binval, *row, _M = con
            active = np.abs(P[:, b] - (1 if binval else 0)) <= eps
            ok &= ~active | gathered_holds(P, *row, eps)
        elif kind == "corc":
            _, rows, ok_num, sense, _M = con
            count = sum(gathered_holds(P, *r, eps).astype(int) for r in rows)
            if sense == "<=":
                ok &= ok_num >= 0
            else:
                ok &= (count >= ok_num) & (ok_num <= len(rows))
        elif kind == "nooverlap":
            _, ivs, _M = con
            for s, d, e in ivs:
                ok &= np.abs(P[:, s] + d - P[:, e]) <= eps
            for (s1, _, e1), (s2, _, e2) in itertools.combinations(ivs, 2):
                ok &= (P[:, s1] >= P[:, e2] - eps) | (P[:, s2] >= P[:, e1] - eps)
        elif kind == "indom":
            _, terms, pieces = con
            e = term_values(P, terms)
            ok &= np.any([(e >= lo - eps) & (e <= hi + eps) for lo, hi in pieces], axis=0)
        elif kind == "alldiff":
            for i, j in itertools.combinations(con[1], 2):
                ok &= np.abs(P[:, i] - P[:, j]) > eps
        else:
            raise AssertionError(kind)
    return ok


def enumerate_optimum(case):
    """(feasible?, optimum) over the integer points of the case's domains."""
    P = np.array(list(itertools.product(*[range(lo, hi + 1) for lo, hi in case["dom"]])), dtype=float)
    ok = holds(case, P, 1e-9)
    if not ok.any():
        return False, None
    obj = term_values(P[ok], case["obj"], case.get("const", 0))
    return True, float(obj.max() if case["sense"] == "max" else obj.min())


# ---------------------------------------------------------------- random linear models

class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.vars, self.dom, self.cons = [], [], []

    def points(self, extra=1):
        return math.prod(hi - lo + 1 for lo, hi in self.dom) * extra

    def var(self, vtype, lo, hi, may_open=True):
        rng, k = self.rng, len(self.vars)
        if vtype == "B":
            lo, hi = max(lo, 0), min(hi, 1)
        lb, ub = lo, hi
        if vtype == "B":
            lb, ub = 0, 1
        elif may_open:
            if rng.random() < 0.25:
                lb = rng.choice(["-INFINITY", "-inf", "-1e15"])
            if rng.random() < 0.3:
                ub = rng.choice(["INFINITY", "inf", "1e15", "None"])
        self.vars.append([f"v{k}", vtype, lb, ub])
        self.dom.append([lo, hi])
        # A side the caller left open is closed by a row of the caller's.
        if isinstance(lb, str) and isinstance(ub, str):
            self.cons.append(["range", [[1, k]], lo, hi])
        elif isinstance(lb, str):
            self.cons.append(rng.choice([["row", [[1, k]], ">=", lo], ["range", [[1, k]], lo, rng.choice(["INFINITY", "inf", "1e15"])]]))
        elif isinstance(ub, str):
            self.cons.append(rng.choice([["row", [[1, k]], "<=", hi], ["range", [[1, k]], rng.choice(["-INFINITY", "-inf", "-1e15"]), hi]]))
        return k

    def bounds(self, terms):
        lo = sum(c * (self.dom[i][0] if c > 0 else self.dom[i][1]) for c, i in terms)
        hi = sum(c * (self.dom[i][1] if c > 0 else self.dom[i][0]) for c, i in terms)
        return lo, hi

    def terms(self, pool, most=3):
        rng = self.rng
        chosen = rng.sample(pool, rng.randint(1, min(most, len(pool))))
        return [[rng.choice([-3, -2, -1, 1, 1, 2, 3]), i] for i in chosen]

    def row(self, pool):
        terms = self.terms(pool)
        lo, hi = self.bounds(terms)
        return terms, self.rng.choice(list(SENSES)), self.rng.randint(lo, hi)

    def bigm(self, need):
        """A big-M of at least what the formulation needs, or left open."""
        if self.rng.random() < 0.5:
            return None
        return max(need, 1) + self.rng.choice([0, 0, 1, 5])  # a big-M is a positive number

    def ints(self):
        return [k for k, (_, t, *_r) in enumerate(self.vars) if t != "B"]

    def bins(self):
        return [k for k, (_, t, *_r) in enumerate(self.vars) if t == "B"]

    def binary(self):
        pool = self.bins()
        return self.rng.choice(pool) if pool and self.rng.random() < 0.7 else self.var("B", 0, 1)

    def res_type(self):
        return self.rng.choice(["I", "I", "C"])


def gen_abs(g):
    x = g.rng.choice(g.ints())
    lo, hi = g.dom[x]
    top = max(abs(lo), abs(hi))
    r = g.var(g.res_type(), 0, top)
    g.cons.append(["abs", r, x, g.bigm(top)])


def gen_maxmin(g):
    kind = g.rng.choice(["max", "min"])
    pool = g.ints()
    items = g.rng.sample(pool, min(len(pool), g.rng.randint(1, 2)))
    if g.rng.random() < 0.5:
        items.append(f"k{g.rng.randint(-2, 2)}")
    vals = [g.dom[i] if isinstance(i, int) else [int(i[1:])] * 2 for i in items]
    lo, hi = min(v[0] for v in vals), max(v[1] for v in vals)
    t = g.var(g.res_type(), lo - g.rng.randint(0, 1), hi + g.rng.randint(0, 1))
    g.cons.append([kind, t, g.rng.choice(list(SENSES)), items, g.bigm((hi + 1) - (lo - 1))])


def gen_logic(g):
    kind = g.rng.choice(["and", "or", "xor"])
    n = 2 if kind == "xor" else g.rng.randint(1, 3)
    members = [g.binary() for _ in range(n)]
    members = list(dict.fromkeys(members))
    if kind == "xor" and len(members) < 2:
        members.append(g.var("B", 0, 1))
    if kind != "xor" and g.rng.random() < 0.5:
        members.append(g.rng.choice(["k0", "k1"]))
    r = g.var("B", 0, 1)
    g.cons.append([kind, r, members])


def gen_indicator(g):
    b = g.binary()
    terms, sense, rhs = g.row(g.ints() or [b])
    binval = g.rng.choice([True, False])
    if g.rng.random() < 0.5:
        lo, hi = g.bounds(terms)
        need = max(hi - rhs if sense != ">=" else 0, rhs - lo if sense != "<=" else 0)
        g.cons.append(["ind", b, binval, terms, sense, rhs, g.bigm(need)])
    else:
        g.cons.append(["indc", b, binval, terms, sense, rhs])


def gen_pwl(g):
    x = g.rng.choice(g.ints())
    lo, hi = g.dom[x]
    n = g.rng.randint(1, 3)
    xr = sorted(g.rng.randint(lo - 1, hi + 1) for _ in range(n - 1))
    yr = [g.rng.randint(-2, 3) for _ in range(n)]
    cmps = [g.rng.choice(list(SENSES)) for _ in range(n)] if g.rng.random() < 0.5 else g.rng.choice(list(SENSES))
    y = g.var(g.res_type(), -3, 4)
    need = max(abs(lo), abs(hi), max(abs(v) for v in xr) if xr else 0, 4 - min(yr), max(yr) + 3)
    g.cons.append(["pwl", x, y, xr, yr, cmps, g.bigm(need)])


def gen_sos(g):
    pool = [k for k in range(len(g.vars)) if g.dom[k][0] == 0 and g.vars[k][2] == 0
            and not isinstance(g.vars[k][3], str)]
    while len(pool) < 2 or (len(pool) < 3 and g.rng.random() < 0.5):
        pool.append(g.var(g.rng.choice(["I", "B"]), 0, g.rng.randint(1, 3), may_open=False))
    members = g.rng.sample(pool, g.rng.randint(2, min(3, len(pool))))
    wts = g.rng.sample(range(1, 10), len(members))
    g.cons.append(["sos", g.rng.choice([1, 2]), members, wts])


def gen_multiply(g):
    b = g.binary()
    x = g.rng.choice(g.ints())
    lo, hi = g.dom[x]
    z = g.var(g.res_type(), min(lo, 0), max(hi, 0))
    g.cons.append(["mul", z, b, x])


def gen_or_rows(g, pool=None, open_rows=None):
    """addConstrOr over 1 to 3 rows; with open_rows, each row is one of those at even odds."""
    pool = (g.ints() or g.bins()) if pool is None else pool
    rows, need = [], 0
    for _ in range(g.rng.randint(1, 3)):
        if open_rows and g.rng.random() < 0.5:
            rows.append(list(open_rows()))
            continue
        terms, sense, rhs = g.row(pool)
        lo, hi = g.bounds(terms)
        need = max(need, hi - rhs, rhs - lo)
        rows.append([terms, sense, rhs])
    con = ["orc", rows, g.rng.randint(0, len(rows)), g.rng.choice(list(SENSES)), g.bigm(need)]
    if any(at_infinity_against(s, r) for _, s, r in rows):
        con[-1] = None  # the row is the number 1e12 there, which only M left open reaches
    g.cons.append(con)


def gen_nooverlap(g):
    ivs = []
    for _ in range(2):
        s = g.var("I", 0, g.rng.randint(1, 3))
        d = g.rng.randint(0, 2)
        e = g.var("I", 0, 5)
        ivs.append([s, d, e])
    g.cons.append(["nooverlap", ivs, g.bigm(5)])


GENERAL = [gen_abs, gen_maxmin, gen_logic, gen_indicator, gen_pwl, gen_sos, gen_multiply,
           gen_or_rows, gen_nooverlap]


def linear_case(seed):
    g = Gen(seed)
    first = GENERAL[seed % len(GENERAL)]
    for _ in range(g.rng.randint(2, 4) if first is not gen_nooverlap else 1):
        if g.rng.random() < 0.3:
            g.var("B", 0, 1)
        else:
            lo = g.rng.randint(-3, 2)
            g.var("I", lo, lo + g.rng.randint(0, 4))
    if not g.ints():
        g.var("I", -1, 2)
    for _ in range(g.rng.randint(0, 2)):
        g.cons.append(["row", *g.row(list(range(len(g.vars))))])
    if g.rng.random() < 0.5:
        terms = g.terms(list(range(len(g.vars))))
        lo, hi = g.bounds(terms)
        a = g.rng.randint(lo, hi)
        b = g.rng.randint(a, hi)
        if g.rng.random() < 0.3:
            a = g.rng.choice(["-INFINITY", "-inf", "-1e15"])
        elif g.rng.random() < 0.3:
            b = g.rng.choice(["INFINITY", "inf", "1e15"])
        g.cons.append(["range", terms, a, b])
    gens = [first] + ([g.rng.choice(GENERAL)] if g.rng.random() < 0.4 else [])
    for make in gens:
        saved = (len(g.vars), len(g.dom), len(g.cons))
        make(g)
        if len(g.vars) > 7 or g.points() > MAX_POINTS:
            del g.vars[saved[0]:], g.dom[saved[1]:], g.cons[saved[2]:]
    obj = [[g.rng.choice([-2, -1, 1, 2, 3]), k] for k in range(len(g.vars)) if g.rng.random() < 0.8]
    return {"vars": g.vars, "dom": g.dom, "cons": g.cons, "obj": obj or [[1, 0]],
            "sense": g.rng.choice(["max", "min"])}


# ---------------------------------------------------------------- building on quor

def expr(V, terms, const=0):
    e = None
    for c, i in terms:
        t = V[i] if c == 1 else c * V[i]
        e = t if e is None else e + t
    return e + const if const else e


def row_of(V, terms, sense, rhs):
    e = expr(V, terms)
    return e <= rhs if sense == "<=" else e >= rhs if sense == ">=" else e == rhs


def constant_row_of(V, terms, lc, sense, rterms, rc):
    """terms + lc (sense) rterms + rc, with its constants written on both sides."""
    e = expr(V, terms, number(lc))
    r = expr(V, rterms, number(rc)) if rterms else number(rc)
    return e <= r if sense == "<=" else e >= r if sense == ">=" else e == r


def members_of(V, members):
    return [int(m[1:]) if isinstance(m, str) else V[m] for m in members]


def add_indicator(m, V, con, name):
    """The record con of kind "ind" (addGenConstrIndicator) or "indc" (addIndicator)."""
    if con[0] == "ind":
        _, b, binval, terms, sense, rhs, M = con
        m.addGenConstrIndicator(V[b], binval, expr(V, terms), SENSES[sense], number(rhs), M, name)
    else:
        _, b, binval, terms, sense, rhs = con
        m.addIndicator(V[b], binval, row_of(V, terms, sense, number(rhs)), name)


def add_constant_con(m, V, con, name):
    """A row, an indicator or an or-row drawn with constants on both sides."""
    kind = con[0]
    if kind == "crow":
        m.addConstr(constant_row_of(V, *con[1:]), name)
    elif kind == "cind":
        _, form, b, binval, terms, lc, sense, rterms, rc, M = con
        if form == "ind":
            rhs = expr(V, rterms, number(rc)) if rterms else number(rc)
            m.addGenConstrIndicator(V[b], binval, expr(V, terms, number(lc)), SENSES[sense], rhs, M, name)
        else:
            m.addIndicator(V[b], binval, constant_row_of(V, terms, lc, sense, rterms, rc), name)
    else:
        _, rows, ok_num, sense, M = con
        m.addConstrOr([constant_row_of(V, *r) for r in rows], ok_num, SENSES[sense], M)


def build_linear(case, solver_id, refused=()):
    """The case on the back end; the constraints of index in refused are pyscipopt's to refuse
    (see on_scip_ori) and are checked refused, the model left as it was."""
    m = quor.Model(solver_id)
    V = [m.addVar(number(lb), number(ub), VTYPES[t], name) for name, t, lb, ub in case["vars"]]
    for n, con in enumerate(case["cons"]):
        kind, name = con[0], f"c{n}"
        if kind == "row":
            m.addConstr(row_of(V, *con[1:]), name)
        elif kind == "range":
            m.addRange(expr(V, con[1]), number(con[2]), number(con[3]), name)
        elif kind == "abs":
            m.addGenConstrAbs(V[con[1]], V[con[2]], M=con[3], name=name)
        elif kind in ("max", "min"):
            _, t, sense, items, M = con
            add = m.addGenConstrMax if kind == "max" else m.addGenConstrMin
            add(V[t], SENSES[sense], members_of(V, items), name, M)
        elif kind in ("and", "or", "xor"):
            add = {"and": m.addGenConstrAnd, "or": m.addGenConstrOr, "xor": m.addGenConstrXOr}[kind]
            add(V[con[1]], members_of(V, con[2]), name)
        elif kind in ("ind", "indc"):
            add_indicator(m, V, con, name)
        elif kind == "pwl":
            _, x, y, xr, yr, cmps, M = con
            cmp = [SENSES[c] for c in cmps] if isinstance(cmps, list) else SENSES[cmps]
            m.addGenConstrPWL(V[x], V[y], xr, yr, cmp, M, name)
        elif kind == "sos":
            _, typ, members, wts = con
            m.addSOS(SOSType.SOS1 if typ == 1 else SOSType.SOS2, [V[i] for i in members], wts, name)
        elif kind == "mul":
            m.addGenConstrMultiply(V[con[1]], (V[con[2]], V[con[3]]), name)
        elif kind == "orc":
            _, rows, ok_num, sense, M = con
            m.addConstrOr([row_of(V, t, s, number(r)) for t, s, r in rows], ok_num, SENSES[sense], M)
        elif kind in ("crow", "cind", "corc") and n in refused:
            with pyscipopt_refusal(m, f"c{n} = {con!r}"):
                add_constant_con(m, V, con, name)
        elif kind in ("crow", "cind", "corc"):
            add_constant_con(m, V, con, name)
        elif kind == "nooverlap":
            ivs = [m.newIntervalVar(V[s], d, V[e], f"{name}_{j}") for j, (s, d, e) in enumerate(con[1])]
            M = con[2]
            if M is None and solver_id in NOOVERLAP_NEEDS_M:
                with pytest.raises(RuntimeError, match="addNoOverlap 需显式指定 M"):
                    m.addNoOverlap(ivs, None, name)
                M = quor.INFINITY
            m.addNoOverlap(ivs, M, name)
        else:
            raise AssertionError(kind)
    m.setObjective(expr(V, case["obj"], case.get("const", 0)))
    return m, V


def check_optimum(model, status, expected, shown, solver_id):
    """Asserts the status and ObjVal against expected = (feasible, optimum); whether there is a point to check."""
    feasible, optimum = expected
    if not feasible:
        allowed = {quor.OptimizationStatus.INFEASIBLE, *NO_SOLUTION_STATUS.get(solver_id, ())}
        assert status in allowed, f"{status.name} for an infeasible model: {shown}"
        return False
    assert status == quor.OptimizationStatus.OPTIMAL, f"{status.name}, optimum {optimum}: {shown}"
    obj = model.ObjVal
    assert abs(obj - optimum) <= 1e-6 * max(1, abs(optimum)), f"ObjVal {obj}, optimum {optimum}: {shown}"
    return True


def check(case, model, V, status, expected, where, solver_id):
    shown = f"{where}\ncase = {case!r}"
    if not check_optimum(model, status, expected, shown, solver_id):
        return
    point = np.array([[v.X for v in V]], dtype=float)
    for k, (_, t, *_r) in enumerate(case["vars"]):
        if t != "C":
            assert abs(point[0, k] - round(point[0, k])) <= 1e-6, f"{V[k]} = {point[0, k]}: {shown}"
    assert holds(case, point, 1e-5)[0], f"point {point[0].tolist()} breaks the model: {shown}"


# ---------------------------------------------------------------- fixed cases

FIXED_LINEAR = [
    # quor's own big-M rows with an open variable bound (SCIP_ORI once opened them)
    {"vars": [["x", "I", -5, "None"], ["r", "C", 0, "None"]], "dom": [[-5, 3], [0, 5]],
     "cons": [["row", [[1, 0]], "<=", 3], ["abs", 1, 0, None]],
     "obj": [[2, 1], [-1, 0]], "sense": "max"},
    # a range whose upper side is open (CPLEX once read it wrong)
    {"vars": [["x", "I", 0, 2], ["y", "B", 0, 1]], "dom": [[0, 2], [0, 1]],
     "cons": [["range", [[1, 0]], -100, "INFINITY"]], "obj": [[1, 1], [-1, 0]], "sense": "max"},
    {"vars": [["x", "I", 0, 2], ["y", "B", 0, 1]], "dom": [[0, 2], [0, 1]],
     "cons": [["range", [[1, 0]], -100, "1e15"]], "obj": [[1, 1], [-1, 0]], "sense": "max"},
    {"vars": [["x", "I", 0, 2], ["y", "B", 0, 1]], "dom": [[0, 2], [0, 1]],
     "cons": [["range", [[1, 0]], -100, "inf"]], "obj": [[1, 1], [-1, 0]], "sense": "max"},
]

# These back ends refuse addNoOverlap without a big-M; the test then passes INFINITY.
NOOVERLAP_NEEDS_M = {"GUROBI", "SCIP_ORI", "CPLEX"}

# What a back end answers for an infeasible model besides INFEASIBLE, and why.
NO_SOLUTION_STATUS = {
    # gurobipy's presolve often ends in INF_OR_UNBD, which quor maps to ERROR
    "GUROBI": {quor.OptimizationStatus.ERROR},
    # docplex hands back no solution and no status of its own
    "CPLEX": {quor.OptimizationStatus.ERROR},
    # docplex.cp's result is false without a solution; quor answers ERROR
    "CPLEX_CP": {quor.OptimizationStatus.ERROR},
}

# Disagreements that are a package's own: (solver_id, seed) -> reason.
KNOWN_LINEAR = {
    ("CBC", 19): "CBC's tolerance with a big-M of INFINITY (an open bound): a binary a hair off 1 lets "
                 "addGenConstrMin's row move its continuous target by 2e-5",
    ("CBC", 132): "CBC answers INFEASIBLE with addGenConstrMultiply's big-M of INFINITY (an open bound)",
    ("HIGHS", 74): "HiGHS's MIP solver claims optimality with rows broken, then ends in a solve error "
                   "(NOT_SOLVED, quor's NO_SOLUTION_FOUND) on an infeasible model",
}


def installed(solver_id):
    return importlib.util.find_spec(LINEAR[solver_id]) is not None


def linear_params():
    for sid in LINEAR:
        skip = [] if installed(sid) else [pytest.mark.skip(reason=f"{LINEAR[sid]} is not installed")]
        for seed in LINEAR_SEEDS:
            marks = list(skip)
            if (sid, seed) in KNOWN_LINEAR:
                marks.append(pytest.mark.xfail(strict=True, reason=KNOWN_LINEAR[sid, seed]))
            yield pytest.param(sid, seed, marks=marks, id=f"{sid}-{seed}")


_expected = {}


def expected_linear(seed):
    if seed not in _expected:
        case = linear_case(seed)
        _expected[seed] = (case, enumerate_optimum(case))
    return _expected[seed]


@pytest.mark.parametrize("solver_id, seed", list(linear_params()))
def test_random_linear_model(solver_id, seed):
    case, expected = expected_linear(seed)
    m, V = build_linear(case, solver_id)
    status = m.optimize(quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE)
    check(case, m, V, status, expected, f"seed {seed} on {solver_id}", solver_id)


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=[] if installed(s) else [pytest.mark.skip])
                                       for s in LINEAR])
@pytest.mark.parametrize("n", range(len(FIXED_LINEAR)))
def test_fixed_linear_model(solver_id, n):
    case = FIXED_LINEAR[n]
    m, V = build_linear(case, solver_id)
    status = m.optimize(quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE)
    check(case, m, V, status, enumerate_optimum(case), f"fixed case {n} on {solver_id}", solver_id)


# ---------------------------------------------------------------- open sides inside general constraints

OPEN_UP, OPEN_DOWN = ["INFINITY", "inf", "1e15"], ["-INFINITY", "-inf", "-1e15"]
OPEN_SIDE_SEEDS = seeds(200)
AGAINST_SIDE_SEEDS = seeds(80)

# What a back end answers for an unbounded model besides UNBOUNDED, and why.
UNBOUNDED_STATUS = {
    # pywraplp answers INFEASIBLE when SCIP, CBC or HiGHS tell "infeasible or unbounded"
    "SCIP": {quor.OptimizationStatus.INFEASIBLE},
    "CBC": {quor.OptimizationStatus.INFEASIBLE},
    "HIGHS": {quor.OptimizationStatus.INFEASIBLE},
    # SCIP's "infeasible or unbounded", and gurobipy's INF_OR_UNBD, which quor maps to ERROR
    "SCIP_ORI": {quor.OptimizationStatus.ERROR},
    "GUROBI": {quor.OptimizationStatus.ERROR},
    # docplex hands back no solution and no status of its own
    "CPLEX": {quor.OptimizationStatus.ERROR},
}


def open_row(g, base, free, against=False):
    """A row whose side the caller left open: <= an open upper side, or >= an open lower one.
    It takes f (when there is one) in most seeds. With against, half the rows draw their
    side on the other side of the sense, or are equalities there (without f): a row that
    never holds, or at exactly INFINITY one that is the number 1e12."""
    if against and g.rng.random() < 0.5:
        terms = g.terms(base)
        sense = g.rng.choice(["<=", ">=", "=="])
        up = sense == ">=" or (sense == "==" and g.rng.random() < 0.5)
        return terms, sense, g.rng.choice(OPEN_UP if up else OPEN_DOWN)
    terms = g.terms(base)
    if free is not None and g.rng.random() < 0.7:
        terms.append([g.rng.choice([-2, -1, 1, 2]), free])
    sense = g.rng.choice(["<=", ">="])
    return terms, sense, g.rng.choice(OPEN_UP if sense == "<=" else OPEN_DOWN)


def fixed_binary(g, value):
    """A binary variable fixed at value by its bounds."""
    g.vars.append([f"v{len(g.vars)}", "B", value, value])
    g.dom.append([value, value])
    return len(g.vars) - 1


def gen_open_indicator(g, base, free, against=False):
    binval = g.rng.choice([True, False])
    M = g.rng.choice([None, g.rng.randint(1, 20)])
    if g.rng.random() < 0.6:
        terms, sense, rhs = open_row(g, base, free, against)
        if at_infinity_against(sense, rhs):
            M = None  # the row is the number 1e12 there, which only M left open reaches
        # in some seeds the indicator is on whatever the solver would choose
        b = fixed_binary(g, int(binval)) if g.rng.random() < 0.5 else g.binary()
    else:
        b = g.binary()
        terms, sense, rhs = g.row(base)
        lo, hi = g.bounds(terms)
        M = g.bigm(max(hi - rhs if sense != ">=" else 0, rhs - lo if sense != "<=" else 0))
    g.cons.append(["ind", b, binval, terms, sense, rhs, M] if g.rng.random() < 0.5
                  else ["indc", b, binval, terms, sense, rhs])


def gen_open_or_rows(g, base, free, against=False):
    gen_or_rows(g, base, lambda: open_row(g, base, free, against))


def small_vars(g):
    """Two or three small binaries and integers with finite bounds, one integer at least."""
    for _ in range(g.rng.randint(2, 3)):
        if g.rng.random() < 0.3:
            g.var("B", 0, 1)
        else:
            lo = g.rng.randint(-3, 2)
            g.var("I", lo, lo + g.rng.randint(0, 3), may_open=False)
    if not g.ints():
        g.var("I", -1, 2, may_open=False)


def open_side_case(seed, against=False):
    """(case, f): a small model whose indicators and addConstrOr rows draw open sides.

    In some seeds a variable f with an open upper bound appears only in rows whose
    side is open, which hold whatever f is. The enumeration keeps it at 0; when the
    objective pushes it up (and the rest is feasible) the model is unbounded, and f
    is returned (else None). With against, sides are drawn on both sides of the sense
    (see open_row), from seeds of their own."""
    g = Gen((2 if against else 1) * 10**6 + seed)
    small_vars(g)
    if g.rng.random() < 0.5:
        g.cons.append(["row", *g.row(list(range(len(g.vars))))])
    free = None
    if g.rng.random() < 0.6:
        free = len(g.vars)
        g.vars.append([f"v{free}", g.rng.choice(["I", "C"]), 0, g.rng.choice(["INFINITY", "inf", "1e15", "None"])])
        g.dom.append([0, 0])
    base = [k for k in g.ints() if k != free]
    for _ in range(g.rng.randint(1, 3)):
        g.rng.choice([gen_open_indicator, gen_open_or_rows])(g, base, free, against)
    obj = [[g.rng.choice([-2, -1, 1, 2, 3]), k] for k in range(len(g.vars)) if k != free and g.rng.random() < 0.8]
    case = {"vars": g.vars, "dom": g.dom, "cons": g.cons, "obj": obj or [[1, base[0]]],
            "sense": g.rng.choice(["max", "min"])}
    if free is None:
        return case, None
    up = 1 if case["sense"] == "max" else -1
    feasible = enumerate_optimum(dict(case, obj=case["obj"] + [[-up, free]]))[0]
    push = feasible and g.rng.random() < 0.6
    case["obj"] = case["obj"] + [[up if push else -up, free]]
    return case, free if push else None


def open_side_params(seeds=OPEN_SIDE_SEEDS):
    for sid in LINEAR:
        skip = [] if installed(sid) else [pytest.mark.skip(reason=f"{LINEAR[sid]} is not installed")]
        for seed in seeds:
            yield pytest.param(sid, seed, marks=skip, id=f"{sid}-{seed}")


@pytest.mark.parametrize("solver_id, seed", list(open_side_params()))
def test_random_model_with_open_sides_in_general_constraints(solver_id, seed):
    # a side the caller wrote open stays open inside indicators and addConstrOr
    check_open_side_case(*open_side_case(seed), solver_id, f"open sides, seed {seed} on {solver_id}")


@pytest.mark.parametrize("solver_id, seed", list(open_side_params(AGAINST_SIDE_SEEDS)))
def test_random_model_with_sides_against_the_sense_in_general_constraints(solver_id, seed):
    # a side beyond INFINITY against the sense is a row that never holds: its indicator's
    # binary takes the other value, and addConstrOr counts the row false
    check_open_side_case(*open_side_case(seed, against=True), solver_id,
                         f"sides against the sense, seed {seed} on {solver_id}")


def check_open_side_case(case, free, solver_id, where):
    sense = quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE
    m, V = build_linear(case, solver_id)
    status = m.optimize(sense)
    if free is None:
        check(case, m, V, status, enumerate_optimum(case), where, solver_id)
        return
    allowed = {quor.OptimizationStatus.UNBOUNDED, *UNBOUNDED_STATUS.get(solver_id, ())}
    assert status in allowed, f"{status.name} for an unbounded model: {where}\ncase = {case!r}"
    # f alone made it so: with a row of the caller's holding f at 0 the optimum is the enumeration's
    capped = dict(case, cons=case["cons"] + [["row", [[1, free]], "<=", 0]])
    m, V = build_linear(capped, solver_id)
    check(capped, m, V, m.optimize(sense), enumerate_optimum(capped), f"{where}, f held at 0", solver_id)


# ---------------------------------------------------------------- constraint programs

CP = {"CP": "ortools", "CPLEX_CP": "docplex"}
FIXED_CP = [
    # a lone scaled variable as the objective: ObjVal in the caller's units
    {"scale": True, "vars": [["x", "I", 0.0, 2.3, 10]], "dom": [[0, 23]], "cons": [],
     "obj": [[1, 0]], "sense": "max"},
    # abs over an unscaled variable in a model with scaling on
    {"scale": True, "vars": [["x", "I", -3, 2, None], ["r", "I", 0, 3, None], ["y", "I", 0.0, 0.5, 10]],
     "dom": [[-3, 2], [0, 3], [0, 5]], "cons": [["abs", 1, 0, None], ["row", [[1, 0], [1, 2]], "<=", 1.2]],
     "obj": [[1, 1], [1, 2]], "sense": "max"},
]
KNOWN_CP = {}


def cp_grid(case, solver_id):
    """The values each variable takes: a scaled variable stands for k / scale on CP-SAT;
    CP Optimizer keeps the factor and answers k."""
    grids = []
    for (_, _, lb, ub, scale), (lo, hi) in zip(case["vars"], case["dom"]):
        ks = np.arange(lo, hi + 1, dtype=float)
        grids.append(ks / scale if scale and solver_id == "CP" else ks)
    return grids


def cp_optimum(case, solver_id):
    grids = cp_grid(case, solver_id)
    P = np.array(list(itertools.product(*grids)), dtype=float)
    plain = dict(case, dom=[[-math.inf, math.inf]] * len(grids))
    ok = holds(plain, P, 1e-9)
    if not ok.any():
        return False, None
    obj = term_values(P[ok], case["obj"])
    return True, float(obj.max() if case["sense"] == "max" else obj.min())


def cp_case(seed):
    g = Gen(10_000 + seed)
    rng = g.rng
    scaled = rng.random() < 0.5
    scales = []
    for _ in range(rng.randint(2, 4)):
        if rng.random() < 0.25:
            k = g.var("B", 0, 1, may_open=False)
            scales.append(None)
        elif scaled and rng.random() < 0.5:
            lo = rng.randint(-5, 10)
            k = g.var("I", lo, lo + rng.randint(0, 5), may_open=False)
            scales.append(10)
        else:
            lo = rng.randint(-3, 2)
            k = g.var("I", lo, lo + rng.randint(0, 4), may_open=False)
            scales.append(None)
    plain = [k for k in range(len(g.vars)) if scales[k] is None and g.vars[k][1] == "I"]
    if not plain:
        plain.append(g.var("I", -1, 2, may_open=False))
        scales.append(None)

    def new(vtype, lo, hi):
        k = g.var(vtype, lo, hi, may_open=False)
        scales.append(None)
        return k

    def value_range(terms):
        los, his = [], []
        for c, i in terms:
            s = scales[i] or 1
            a, b = c * g.dom[i][0] / s, c * g.dom[i][1] / s
            los.append(min(a, b))
            his.append(max(a, b))
        return sum(los), sum(his)

    rows = []
    for _ in range(rng.randint(1, 2)):
        terms = g.terms(list(range(len(g.vars))))
        for t in terms:
            if scales[t[1]] and rng.random() < 0.5:
                t[0] = rng.choice([0.5, -0.5, 1.5, 0.3])
        lo, hi = value_range(terms)
        rhs = round(rng.uniform(lo, hi), 1 if scaled else 0)
        rows.append(["row", terms, rng.choice(list(SENSES)), rhs if scaled else int(rhs)])
    kind = ["abs", "max", "min", "alldiff", "and", "or", "ind", "indc", "nooverlap", "range"][seed % 10]
    if kind == "abs":
        x = rng.choice(plain)
        r = new("I", 0, max(abs(d) for d in g.dom[x]))
        rows.append(["abs", r, x, None])
    elif kind in ("max", "min"):
        items = rng.sample(plain, min(2, len(plain)))
        if rng.random() < 0.5:
            items.append(f"k{rng.randint(-2, 2)}")
        vals = [g.dom[i] if isinstance(i, int) else [int(i[1:])] * 2 for i in items]
        t = new("I", min(v[0] for v in vals), max(v[1] for v in vals))
        rows.append([kind, t, "==", items, None])
    elif kind == "alldiff":
        rows.append(["alldiff", rng.sample(plain, min(len(plain), rng.randint(2, 3)))])
    elif kind in ("and", "or"):
        members = [new("B", 0, 1) for _ in range(rng.randint(1, 2))]
        if rng.random() < 0.5:
            members.append(rng.choice(["k0", "k1"]))
        rows.append([kind, new("B", 0, 1), members])
    elif kind in ("ind", "indc"):
        b = new("B", 0, 1)
        terms = g.terms(plain)
        lo, hi = g.bounds(terms)
        con = [kind, b, rng.choice([True, False]), terms, rng.choice(list(SENSES)), rng.randint(lo, hi)]
        rows.append(con + [None] if kind == "ind" else con)
    elif kind == "nooverlap":
        ivs = []
        for _ in range(2):
            s = new("I", 0, rng.randint(1, 3))
            d = rng.randint(1, 2)
            ivs.append([s, d, new("I", 0, 5)])
        rows.append(["nooverlap", ivs, None])
    else:
        terms = g.terms(plain)
        lo, hi = g.bounds(terms)
        a = rng.randint(lo, hi)
        rows.append(["range", terms, a, rng.randint(a, hi)])
    g.cons.extend(rows)
    obj = [[rng.choice([-2, -1, 1, 2, 3]), k] for k in range(len(g.vars)) if rng.random() < 0.8]
    for o in obj:
        if scales[o[1]] and rng.random() < 0.5:
            o[0] = rng.choice([0.5, 2.5, -1.5])
    vars_ = [[name, t, lb if not s else lb / s, ub if not s else ub / s, s]
             for (name, t, lb, ub), s in zip(g.vars, scales)]
    return {"scale": scaled, "vars": vars_, "dom": g.dom, "cons": g.cons, "obj": obj or [[1, 0]],
            "sense": rng.choice(["max", "min"])}


def build_cp(case, solver_id, objective=True):
    m = quor.CpModel(solver_id, "", case["scale"])
    if solver_id == "CPLEX_CP":
        m.Params.CpoptimizerPath = CPOPTIMIZER
    V = []
    for name, t, lb, ub, scale in case["vars"]:
        if scale:
            V.append(m.addVar(lb, ub, VTYPES[t], name, scale_factor=scale))
        else:
            V.append(m.addVar(lb, ub, VTYPES[t], name))
    for n, con in enumerate(case["cons"]):
        kind, name = con[0], f"c{n}"
        if kind == "row":
            m.addConstr(row_of(V, *con[1:]), name)
        elif kind == "range":
            m.addRange(expr(V, con[1]), con[2], con[3], name)
        elif kind == "abs":
            m.addGenConstrAbs(V[con[1]], V[con[2]], name=name)
        elif kind in ("max", "min"):
            add = m.addCpGenConstrMax if kind == "max" else m.addCpGenConstrMin
            add(V[con[1]], members_of(V, con[3]), name)
        elif kind == "alldiff":
            m.addCpGenConstrAllDifferent([V[i] for i in con[1]], name)
        elif kind in ("and", "or"):
            add = m.addGenConstrAnd if kind == "and" else m.addGenConstrOr
            add(V[con[1]], members_of(V, con[2]), name)
        elif kind in ("ind", "indc"):
            add_indicator(m, V, con, name)
        elif kind in ("crow", "cind", "corc"):
            add_constant_con(m, V, con, name)
        elif kind == "nooverlap":
            ivs = [m.newIntervalVar(V[s], d, V[e], f"{name}_{j}") for j, (s, d, e) in enumerate(con[1])]
            m.addCpNoOverlap(ivs, name)
        else:
            raise AssertionError(kind)
    if objective:
        m.setObjective(expr(V, case["obj"]))
    return m, V


def cp_skip(sid):
    if importlib.util.find_spec(CP[sid]) is None:
        return [pytest.mark.skip(reason=f"{CP[sid]} is not installed")]
    if sid == "CPLEX_CP" and not os.path.isfile(CPOPTIMIZER):
        return [pytest.mark.skip(reason="no cpoptimizer beside the interpreter")]
    return []


def cp_params():
    for sid in CP:
        skip = cp_skip(sid)
        for seed in CP_SEEDS:
            marks = list(skip)
            if (sid, seed) in KNOWN_CP:
                marks.append(pytest.mark.xfail(strict=True, reason=KNOWN_CP[sid, seed]))
            yield pytest.param(sid, seed, marks=marks, id=f"{sid}-{seed}")


def run_cp(case, solver_id, where):
    # a decoy alive beside the model, its variables of the same indices
    decoy, _ = build_cp(case, solver_id)
    m, V = build_cp(case, solver_id)
    status = m.optimize(quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE)
    shown = f"{where}\ncase = {case!r}"
    if not check_optimum(m, status, cp_optimum(case, solver_id), shown, solver_id):
        return
    point = np.array([[v.X for v in V]], dtype=float)
    plain = dict(case, dom=[[-math.inf, math.inf]] * len(V))
    grids = cp_grid(case, solver_id)
    on_grid = all(np.isclose(grids[k], point[0, k]).any() for k in range(len(V)))
    assert on_grid and holds(plain, point, 1e-6)[0], f"point {point[0].tolist()} breaks the model: {shown}"


@pytest.mark.parametrize("solver_id, seed", list(cp_params()))
def test_random_constraint_program(solver_id, seed):
    run_cp(cp_case(seed), solver_id, f"seed {seed} on {solver_id}")


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=cp_skip(s)) for s in CP])
@pytest.mark.parametrize("n", range(len(FIXED_CP)))
def test_fixed_constraint_program(solver_id, n):
    run_cp(FIXED_CP[n], solver_id, f"fixed case {n} on {solver_id}")


# ---- indicators of CpModel decide as Model's ---------------------------------------------------

# What stands for binvar, as Model's refusal table writes it: the bounds and type of a variable c,
# or something else in c's place (c then binary).
INDICATOR_BINVARS = {
    "binary": (0, 1, "B"), "integer [0, 1]": (0, 1, "I"), "integer fixed at 1": (1, 1, "I"),
    "binary fixed at 0": (0, 0, "B"), "integer [0, 3]": (0, 3, "I"), "integer [-1, 0]": (-1, 0, "I"),
    "a number": "1", "an expression": "c + 1",
}
INDICATOR_BINVALS = [True, False, 1, 0, 1.0, np.bool_(False), Fraction(1), Decimal(0),
                     2, -1, 0.5, -1.0, "1", None, math.nan, Decimal("NaN")]


def indicator_answer(m, kind, binval, form):
    """c == binval implies x <= 5, maximising x + c: the refusal's type and text, or the status and ObjVal."""
    spec = INDICATOR_BINVARS[kind]
    x = m.addVar(0, 10, quor.INTEGER, "x")
    if isinstance(spec, tuple):
        c = binvar = m.addVar(spec[0], spec[1], VTYPES[spec[2]], "c")
    else:
        c = m.addVar(0, 1, quor.BINARY, "c")
        binvar = 1 if spec == "1" else c + 1
    try:
        if form == "addIndicator":
            m.addIndicator(binvar, binval, x <= 5, "i")
        else:
            m.addGenConstrIndicator(binvar, binval, x, CmpType.LESS_EQUAL, 5, None, "i")
    except Exception as e:  # the refusal is the answer compared, less the package's repr of a binvar
        text = str(e)
        return type(e).__name__, text.split(", got ")[0] if "binvar must be" in text else text
    m.setObjective(x + c)
    status = m.optimize(quor.MAXIMIZE)
    return status.name, round(float(m.ObjVal), 6) if status == quor.OPTIMAL else None


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=cp_skip(s)) for s in CP])
@pytest.mark.parametrize("scale", [False, True])
@pytest.mark.parametrize("form", ["addIndicator", "addGenConstrIndicator"])
@pytest.mark.parametrize("kind", list(INDICATOR_BINVARS))
def test_an_indicator_of_a_constraint_program_decides_as_on_model(solver_id, scale, form, kind):
    # both CpModel back ends took a binval of 2, -1, 0.5, '1' or None and an integer [0, 3] binvar
    wrong = []
    for binval in INDICATOR_BINVALS:
        expected = indicator_answer(quor.Model("SCIP"), kind, binval, form)
        m = quor.CpModel(solver_id, "", scale)
        if solver_id == "CPLEX_CP":
            m.Params.CpoptimizerPath = CPOPTIMIZER
        got = indicator_answer(m, kind, binval, form)
        if got != expected:
            wrong.append(f"binval {binval!r}: {got} where Model answers {expected}")
    assert not wrong, "\n".join(wrong)


# ---- a variable of the decoy in one place ---------------------------------------------------

def objects(*items):
    out = np.empty(len(items), dtype=object)
    out[:] = items
    return out


def enforce_if(m, row, literal):
    m.addCpConstr(row, "e").OnlyEnforceIf(literal)


# Each place gets D, the decoy's variable of the same index as the model's V[k]
# (in its place where V[k] would be), a binary bd of the decoy and the model's
# own V and bm. Every constraint holds at every point, so taking it would leave
# the optimum as it is.
def swapped(V, D, k):
    return V[:k] + [D] + V[k + 1:]


DECOY_PLACES = {
    "row": lambda m, V, D, k, bm, bd: m.addConstr(expr(swapped(V, D, k), [[2, i] for i in range(len(V))]) <= 10**6),
    "row of a sum": lambda m, V, D, k, bm, bd: m.addConstr(sum(swapped(V, D, k)) >= -10**6),
    "objective": lambda m, V, D, k, bm, bd: m.setObjective(expr(swapped(V, D, k), [[-1, i] for i in range(len(V))])),
    "negated literal": lambda m, V, D, k, bm, bd: (m.addCpBoolTrueOr([bd.Not(), bm, bm.Not()], "o")
                                                   if m.solver_id == "CP" else m.addGenConstrOr(bm, [bd, bm])),
    "indicator's binary": lambda m, V, D, k, bm, bd: m.addIndicator(bd, True, V[k] <= 10**6, "i"),
    "indicator's row": lambda m, V, D, k, bm, bd: m.addGenConstrIndicator(bm, True, D, CmpType.LESS_EQUAL, 10**6),
    "numpy operand": lambda m, V, D, k, bm, bd: m.addCpGenConstrMax(m.addVar(-100, 100, quor.INTEGER, "t"),
                                                                    objects(*swapped(V, D, k)), "x"),
    "generator operand": lambda m, V, D, k, bm, bd: m.addCpGenConstrMin(m.addVar(-100, 100, quor.INTEGER, "t"),
                                                                        (v for v in swapped(V, D, k)), "n"),
    "OnlyEnforceIf": lambda m, V, D, k, bm, bd: enforce_if(m, V[k] <= 10**6, bd),
    "valueExpression": lambda m, V, D, k, bm, bd: m.valueExpression(D),
}


def decoy_params():
    for sid in CP:
        for seed in CP_SEEDS:
            place = list(DECOY_PLACES)[seed % len(DECOY_PLACES)]
            yield pytest.param(sid, seed, place, marks=cp_skip(sid), id=f"{sid}-{seed}-{place}")


def refused_and_optimum_kept(solver_id, seed, place, add):
    """add(m, V, D[k], k, bm, bd) is refused, and the model then solves to its optimum."""
    case = cp_case(seed)
    decoy, D = build_cp(case, solver_id)
    m, V = build_cp(case, solver_id, objective=place != "objective")
    bd, bm = decoy.addVar(0, 1, quor.BINARY, "b"), m.addVar(0, 1, quor.BINARY, "b")
    k = random.Random(seed).randrange(len(V))
    sense = quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE
    if place == "valueExpression":
        assert decoy.optimize(sense) == m.optimize(sense)
        if m.optimize(sense) not in (quor.OptimizationStatus.OPTIMAL, quor.OptimizationStatus.FEASIBLE):
            return
    with pytest.raises(ValueError, match="belongs to another CpModel"):
        add(m, V, D[k], k, bm, bd)
        m.optimize(sense)  # CPLEX_CP looks at a constraint's literals when it hands them over
    if place == "OnlyEnforceIf" and solver_id == "CPLEX_CP":
        return  # the constraint keeps the literal, and CPLEX_CP refuses it at every optimize
    if place == "objective":
        m.setObjective(expr(V, case["obj"]))
    status = m.optimize(sense)
    check_optimum(m, status, cp_optimum(case, solver_id), f"seed {seed} on {solver_id}\ncase = {case!r}", solver_id)


@pytest.mark.parametrize("solver_id, seed, place", list(decoy_params()))
def test_a_decoy_variable_never_stands_for_one_of_the_model(solver_id, seed, place):
    refused_and_optimum_kept(solver_id, seed, place, DECOY_PLACES[place])


# ---- a variable of the decoy, negated or scaled, inside quor's own Sum -----------------------

# The terms handed to m.Sum: D alone in V[k]'s place, or beside V[k], which
# CP-SAT would merge it with (V[k] - D is 0 there). The sum is at most 10**6 at
# every point.
DECOY_SUM_TERMS = {
    "-D in V[k]'s place": lambda V, D, k: V[:k] + [-D] + V[k + 1:],
    "-D beside V[k]": lambda V, D, k: [V[k], -D],
    "D * -1 beside V[k], a tuple": lambda V, D, k: (D * -1, V[k]),
    "2 * D beside V[k]": lambda V, D, k: [V[k], 2 * D],
    "2 * D alone": lambda V, D, k: [2 * D],
    "-D beside V[k], a numpy array": lambda V, D, k: objects(V[k], -D),
    # a mapping sums its values: its keys hold no variable
    "-D beside V[k], a tupledict": lambda V, D, k: tupledict({0: V[k], 1: -D}),
    "-D in V[k]'s place, a tupledict": lambda V, D, k: tupledict(enumerate(V[:k] + [-D] + V[k + 1:])),
    "-D beside V[k], a dict": lambda V, D, k: {"v": V[k], "d": -D},
}
DECOY_SUM_SEEDS = seeds(40, 200)


def decoy_sum_params():
    for sid in CP:
        for seed in DECOY_SUM_SEEDS:
            terms = list(DECOY_SUM_TERMS)[seed % len(DECOY_SUM_TERMS)]
            yield pytest.param(sid, seed, terms, marks=cp_skip(sid), id=f"{sid}-{seed}-{terms}")


@pytest.mark.parametrize("solver_id, seed, terms", list(decoy_sum_params()))
def test_a_decoy_variable_in_sum_never_stands_for_one_of_the_model(solver_id, seed, terms):
    refused_and_optimum_kept(solver_id, seed, "Sum", lambda m, V, D, k, bm, bd:
                             m.addConstr(m.Sum(DECOY_SUM_TERMS[terms](V, D, k)) <= 10**6))


# ---- domains over multiples of scaled variables ---------------------------------------------

# Numbers as the caller may write a whole float.
FLOATS = [float, np.float64, np.float32, lambda v: np.array([v])[0]]


def scaled_domain_case(seed):
    """A scaled program (cp_case of a later seed) and ["indom", [[c, i]], pieces] over
    c * V[i], V[i] scaled and c a multiple of its factor; pieces hold whole ends,
    and in some seeds one that is not whole once scaled (the domain is refused)."""
    for s in itertools.count(1000 + 100 * seed):
        case = cp_case(s)
        scaled = [i for i, v in enumerate(case["vars"]) if v[4]]
        if case["scale"] and scaled:
            break
    rng = random.Random(seed)
    i = rng.choice(scaled)
    c = rng.choice([1, 2, -1, 3]) * case["vars"][i][4]
    lo, hi = sorted(c // case["vars"][i][4] * k for k in case["dom"][i])
    pieces = []
    for _ in range(rng.randint(1, 2)):
        a = rng.randint(lo - 1, hi)
        pieces.append([a, rng.randint(a, hi + 1)])
    whole = rng.random() < 0.7
    if not whole:
        pieces[-1][rng.randrange(2)] += 0.5
    return case, ["indom", [[c, i]], pieces], whole


@pytest.mark.parametrize("seed", seeds(40))
def test_a_domain_over_a_multiple_of_a_scaled_variable(seed):
    case, indom, whole = scaled_domain_case(seed)
    rng = random.Random(seed)
    kind = rng.choice(FLOATS)
    _, [[c, i]], pieces = indom
    discrete = whole and all(a == b for a, b in pieces) and rng.random() < 0.5
    if discrete:
        domain = quor.CpDomain.fromValue([kind(a) for a, _ in pieces])
    else:
        domain = quor.CpDomain.fromInterval([[kind(a), kind(b)] for a, b in pieces])
    m, V = build_cp(case, "CP")
    e = c * V[i] if rng.random() < 0.5 else V[i] * c
    shown = f"seed {seed}, {kind}\ncase = {case!r}\nindom = {indom!r}"
    sense = quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE
    before = m.numConstraints()
    if whole:
        m.addCpExprInDomain(e, domain, "d")
        case = dict(case, cons=case["cons"] + [indom])
    else:
        with pytest.raises(ValueError, match="^addCpExprInDomain: .* is not a whole number$"):
            m.addCpExprInDomain(e, domain, "d")
    assert m.numConstraints() == before + whole, shown
    check_optimum(m, m.optimize(sense), cp_optimum(case, "CP"), shown, "CP")


# ---------------------------------------------------------------- duals of linear programs

# The back ends that answer Pi, each against GLOP's duals.
DUALS = {"SCIP_ORI": "pyscipopt", "GUROBI": "gurobipy", "CPLEX": "docplex"}
DUAL_EPS = 1e-6


def dual_params():
    for sid, package in DUALS.items():
        found = importlib.util.find_spec(package) is not None
        yield pytest.param(sid, marks=[] if found else [pytest.mark.skip(reason=f"{package} is not installed")])


def lp_case(seed):
    """A small LP as data: rows of one variable in about two of five."""
    g = random.Random(seed)
    n = g.randint(2, 4)
    bounds = [[g.choice([0, 0, -2, 1]), g.choice([None, 3, 5, 10])] for _ in range(n)]
    rows = []
    for _ in range(g.randint(2, 4)):
        if g.random() < 0.4:
            terms = [[g.choice([1, 2, -1, -3]), g.randrange(n)]]
        else:
            terms = [[g.choice([1, 2, 3, -1, -2]), k] for k in sorted(g.sample(range(n), g.randint(2, n)))]
        rows.append([terms, g.choice(["<=", ">=", "=="]), g.randint(-3, 8)])
    return {"n": n, "bounds": bounds, "rows": rows, "obj": [g.randint(-4, 5) for _ in range(n)],
            "sense": g.choice(["min", "max"])}


def solve_lp(case, solver_id):
    """(status, point, duals) of the case on the back end."""
    m = quor.Model(solver_id)
    V = [m.addVar(lo, quor.INFINITY if hi is None else hi, name=f"x{k}") for k, (lo, hi) in enumerate(case["bounds"])]
    rows = [m.addConstr(row_of(V, terms, sense, rhs), f"c{i}") for i, (terms, sense, rhs) in enumerate(case["rows"])]
    m.setObjective(expr(V, [[c, k] for k, c in enumerate(case["obj"])]))
    status = m.optimize(quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE)
    if status != quor.OPTIMAL:
        return status, None, None
    return status, [v.X for v in V], [r.Pi for r in rows]


def row_activity(terms, x):
    return sum(c * x[k] for c, k in terms)


def lp_dual_is_unique(case, x):
    """Whether the point is a vertex with exactly n independent tight rows and bounds: its dual is then unique."""
    n = case["n"]
    tight = []
    for terms, _, rhs in case["rows"]:
        if abs(row_activity(terms, x) - rhs) <= DUAL_EPS:
            tight.append(np.bincount([k for _, k in terms], weights=[c for c, _ in terms], minlength=n))
    for k, bound in enumerate(case["bounds"]):
        tight += [np.eye(n)[k] for b in bound if b is not None and abs(x[k] - b) <= DUAL_EPS]
    return len(tight) == n and np.linalg.matrix_rank(np.array(tight)) == n


def lp_dual_fault(case, x, duals):
    """What keeps the duals (the objective's change for a unit more of each right side)
    from being a dual solution at the point x, or None."""
    s = -1.0 if case["sense"] == "max" else 1.0  # as duals of the minimisation of s * objective
    y = [s * d for d in duals]
    for i, ((terms, sense, rhs), yi) in enumerate(zip(case["rows"], y)):
        if (sense == "<=" and yi > DUAL_EPS) or (sense == ">=" and yi < -DUAL_EPS):
            return f"row c{i} ({sense}) has the dual {duals[i]} of the wrong sign"
        if abs(row_activity(terms, x) - rhs) > DUAL_EPS and abs(yi) > DUAL_EPS:
            return f"row c{i} is not tight and has the dual {duals[i]}"
    for k, (lo, hi) in enumerate(case["bounds"]):
        reduced = s * case["obj"][k] - sum(yi * c for (terms, _, _), yi in zip(case["rows"], y) for c, j in terms if j == k)
        at_lo, at_hi = abs(x[k] - lo) <= DUAL_EPS, hi is not None and abs(x[k] - hi) <= DUAL_EPS
        if (reduced < -DUAL_EPS and not at_hi) or (reduced > DUAL_EPS and not at_lo):
            return f"x{k} = {x[k]} has the reduced cost {reduced}"
    return None


@pytest.mark.parametrize("solver_id", list(dual_params()))
def test_duals_of_random_linear_programs_agree_with_glop(solver_id):
    # SCIP_ORI gave a row of one variable the variable's reduced cost when the row was tight on
    # either side (x <= 0 with x >= 0 took +2 in a minimisation), and SoPlex's LP presolving left
    # some rows of several variables a dual of 0
    solved = compared = one_variable = 0
    for seed in itertools.count():
        case = lp_case(seed)
        status, gx, gd = solve_lp(case, "GLOP")
        if status != quor.OPTIMAL:
            continue
        status, x, duals = solve_lp(case, solver_id)
        shown = f"seed {seed} on {solver_id}\ncase = {case!r}\nGLOP's duals {gd}, {solver_id}'s {duals}"
        assert status == quor.OPTIMAL, shown
        assert lp_dual_fault(case, gx, gd) is None, shown
        assert lp_dual_fault(case, x, duals) is None, f"{lp_dual_fault(case, x, duals)}: {shown}"
        if lp_dual_is_unique(case, gx):
            assert duals == pytest.approx(gd, abs=DUAL_EPS), shown
            compared += 1
            one_variable += sum(len(row[0]) == 1 and abs(d) > DUAL_EPS for row, d in zip(case["rows"], gd))
        solved += 1
        if solved == 50:
            break
    assert compared >= 30 and one_variable >= 5  # the seeds still test what they are here for


# (case, the duals where they are unique)
FIXED_LP_DUALS = [
    # x <= 0 at x's own bound 0: SCIP_ORI answered +2 for it, the reduced cost of x
    ({"n": 2, "bounds": [[0, None], [0, None]], "rows": [[[[1, 0], [1, 1]], ">=", 1], [[[1, 0]], "<=", 0]],
      "obj": [3, 1], "sense": "min"}, [1, 0]),
    # SoPlex's LP presolving left the equality a dual of 0
    ({"n": 2, "bounds": [[0, 5], [0, 3]], "rows": [[[[2, 0], [3, 1]], "==", 2], [[[1, 0], [1, 1]], "<=", 2],
                                                   [[[3, 0], [1, 1]], ">=", -3]], "obj": [-3, 0], "sense": "min"},
     [-1.5, 0, 0]),
    # a row of a variable outside the LP: SCIP_ORI answered -1e+99
    ({"n": 2, "bounds": [[-2, None], [1, 10]], "rows": [[[[1, 1]], "==", 1], [[[3, 0], [2, 1]], "<=", 1]],
      "obj": [-1, -4], "sense": "max"}, None),
    # three rows of one variable make one bound: SCIP_ORI gave the reduced cost to two of them
    ({"n": 2, "bounds": [[0, None], [0, None]], "rows": [[[[1, 0], [1, 1]], ">=", 4], [[[1, 0]], "<=", 3],
                                                         [[[2, 0]], "<=", 6], [[[1, 0]], "<=", 5]],
      "obj": [-1, 1], "sense": "min"}, None),
    # a right side of a maximisation, and a row of one variable with a coefficient of 2
    ({"n": 2, "bounds": [[0, None], [0, None]], "rows": [[[[2, 0]], "<=", 3], [[[1, 0], [1, 1]], "<=", 4]],
      "obj": [3, 2], "sense": "max"}, [0.5, 2]),
]


@pytest.mark.parametrize("solver_id", ["GLOP"] + list(dual_params()))
@pytest.mark.parametrize("n", range(len(FIXED_LP_DUALS)))
def test_duals_of_fixed_linear_programs(solver_id, n):
    case, expected = FIXED_LP_DUALS[n]
    status, x, duals = solve_lp(case, solver_id)
    assert status == quor.OPTIMAL
    assert lp_dual_fault(case, x, duals) is None, lp_dual_fault(case, x, duals)
    if expected is not None:
        assert duals == pytest.approx(expected, abs=DUAL_EPS)


def benders_facilities(solver_id):
    """Facility location by Benders decomposition: the master on "SCIP", the transport
    LP on the back end, cut from its duals. The best plan found and the rounds taken."""
    open_cost, capacity = [40, 55, 30], [50, 70, 40]
    demand, extra = [20, 25, 15, 30], 50  # extra: the cost of a unit not delivered
    cost = [[4, 6, 9, 5], [7, 3, 4, 8], [6, 8, 3, 4]]
    F, C = range(3), range(4)
    master = quor.Model("SCIP")
    y = [master.addVar(0, 1, quor.BINARY, f"y{i}") for i in F]
    theta = master.addVar(0, None, name="theta")
    master.setObjective(sum(open_cost[i] * y[i] for i in F) + theta)
    best = math.inf
    for rounds in range(1, 30):
        assert master.optimize() == quor.OPTIMAL
        plan = [round(v.X) for v in y]
        sub = quor.Model(solver_id)
        x = {(i, j): sub.addVar(0, None, name=f"x{i}_{j}") for i in F for j in C}
        short = [sub.addVar(0, None, name=f"short{j}") for j in C]
        meet = [sub.addConstr(sum(x[i, j] for i in F) + short[j] >= demand[j], f"meet{j}") for j in C]
        room = [sub.addConstr(sum(x[i, j] for j in C) <= capacity[i] * plan[i], f"room{i}") for i in F]
        route = {(i, j): sub.addConstr(x[i, j] <= demand[j] * plan[i], f"route{i}_{j}") for i in F for j in C}
        sub.setObjective(sum(cost[i][j] * x[i, j] for i in F for j in C) + extra * sum(short))
        assert sub.optimize() == quor.OPTIMAL
        best = min(best, sum(open_cost[i] * plan[i] for i in F) + sub.ObjVal)
        if theta.X >= sub.ObjVal - 1e-6:
            return best, rounds
        master.addConstr(theta >= sum(meet[j].Pi * demand[j] for j in C)
                         + sum(room[i].Pi * capacity[i] * y[i] for i in F)
                         + sum(route[i, j].Pi * demand[j] * y[i] for i in F for j in C), f"cut{rounds}")
    return best, None


def facilities_optimum():
    open_cost, capacity = [40, 55, 30], [50, 70, 40]
    demand, extra = [20, 25, 15, 30], 50
    cost = [[4, 6, 9, 5], [7, 3, 4, 8], [6, 8, 3, 4]]
    best = math.inf
    for plan in itertools.product([0, 1], repeat=3):
        m = quor.Model("GLOP")
        x = {(i, j): m.addVar(0, demand[j] * plan[i], name=f"x{i}_{j}") for i in range(3) for j in range(4)}
        short = [m.addVar(0, None, name=f"short{j}") for j in range(4)]
        for j in range(4):
            m.addConstr(sum(x[i, j] for i in range(3)) + short[j] >= demand[j], f"meet{j}")
        for i in range(3):
            m.addConstr(sum(x[i, j] for j in range(4)) <= capacity[i] * plan[i], f"room{i}")
        m.setObjective(sum(cost[i][j] * x[i, j] for i in range(3) for j in range(4)) + extra * sum(short))
        assert m.optimize() == quor.OPTIMAL
        best = min(best, sum(o * p for o, p in zip(open_cost, plan)) + m.ObjVal)
    return best


@pytest.mark.parametrize("solver_id", ["GLOP"] + list(dual_params()))
def test_benders_cuts_from_the_duals_reach_the_optimum(solver_id):
    best, rounds = benders_facilities(solver_id)
    assert rounds is not None and best == pytest.approx(facilities_optimum())


# ---------------------------------------------------------------- values after a change

# Seeds whose model is changed after its solve, then solved again into infeasibility.
CHANGED_SEEDS = seeds(20, 0, 10)


def changed_params():
    for sid in LINEAR:
        marks = [] if installed(sid) else [pytest.mark.skip(reason=f"{LINEAR[sid]} is not installed")]
        for seed in CHANGED_SEEDS:
            yield pytest.param(sid, seed, marks=marks, id=f"{sid}-{seed}")


def value_reads(m, V, objective):
    """The values a solve gives: ObjVal, an expression's value and each variable's X."""
    return [lambda: m.ObjVal, lambda: m.valueExpression(objective)] + [lambda v=v: v.X for v in V]


def assert_no_values(reads, shown):
    for read in reads:
        with pytest.raises(RuntimeError, match="no (objective )?value"):
            read()
            pytest.fail(f"a value without a solve behind it: {shown}")


@pytest.mark.parametrize("solver_id, seed", list(changed_params()))
def test_values_after_a_change_and_after_an_infeasible_resolve(solver_id, seed):
    case, expected = expected_linear(seed)
    sense = quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE
    shown = f"seed {seed} on {solver_id}\ncase = {case!r}"
    m, V = build_linear(case, solver_id)
    status = m.optimize(sense)
    check(case, m, V, status, expected, f"seed {seed} on {solver_id}", solver_id)
    objective = expr(V, case["obj"], case.get("const", 0))
    reads = value_reads(m, V, objective)
    before = [read() for read in reads] if expected[0] else None
    # a variable the solve did not see, and a row that no point meets (V[k] is at most its domain's top)
    late = m.addVar(0, 1, quor.CONTINUOUS, "late")
    k = random.Random(seed).randrange(len(V))
    m.addConstr(V[k] >= case["dom"][k][1] + 1, "cut")
    if before is None:
        assert_no_values(reads, shown)
    else:
        assert [read() for read in reads] == pytest.approx(before, rel=1e-12, abs=1e-12), shown
    assert_no_values([lambda: late.X, lambda: m.valueExpression(V[k] + late)], shown)
    status = m.optimize(sense)
    assert status in {quor.OptimizationStatus.INFEASIBLE, *NO_SOLUTION_STATUS.get(solver_id, ())}, shown
    assert_no_values(reads + [lambda: late.X], shown)


# ---------------------------------------------------------------- a solve stopped without a solution

# Market splits: equality rows over binaries that no point meets, far from proven within the
# time limit. Whether a back end stops on the limit or proves it, the solve leaves no solution.
SPLIT_SEEDS = (0, 1, 2)
SPLIT_SIZE = 30


def split_rows(seed):
    """The rows and sides of the seed's first draw that no 0/1 point meets."""
    for attempt in itertools.count():
        rng = random.Random(seed if attempt == 0 else f"{seed}-{attempt}")
        rows = [[rng.randint(0, 99) for _ in range(SPLIT_SIZE)] for _ in range(4)]
        rhs = [sum(a) // 2 for a in rows]
        if not split_has_a_point(rows, rhs):
            return rows, rhs


def split_has_a_point(rows, rhs):
    """Whether some 0/1 point meets every row: the sums of the first half's points met against
    those the second half's leave."""
    half = SPLIT_SIZE // 2

    def sums(columns):
        points = np.array(list(itertools.product((0, 1), repeat=len(columns))), dtype=np.int64)
        return points @ np.array([[a[j] for a in rows] for j in columns], dtype=np.int64)

    def code(S):  # each sum is below 2**13
        return sum(S[:, i] << (13 * i) for i in range(S.shape[1]))

    need = np.array(rhs, dtype=np.int64) - sums(range(half, SPLIT_SIZE))
    need = need[(need >= 0).all(axis=1)]
    return bool(np.isin(code(need), code(sums(range(half)))).any())


@pytest.mark.parametrize("solver_id, seed", list(open_side_params(SPLIT_SEEDS)))
def test_a_solve_stopped_without_a_solution_leaves_no_value(solver_id, seed):
    rows, rhs = split_rows(seed)
    m = quor.Model(solver_id)
    x = [m.addVar(0, 1, quor.BINARY, f"x{j}") for j in range(SPLIT_SIZE)]
    for i, (a, r) in enumerate(zip(rows, rhs)):
        m.addConstr(m.Sum([c * v for c, v in zip(a, x)]) == r, f"r{i}")
    objective = m.Sum([(j % 5 + 1) * v for j, v in enumerate(x)])
    m.setObjective(objective)
    m.Params.TimeLimit = 1
    status = m.optimize(quor.MAXIMIZE)
    assert status not in {quor.OPTIMAL, quor.OptimizationStatus.FEASIBLE}
    if solver_id == "SCIP_ORI":
        assert m._Model__model._ScipSolver__model.getNSols() == 0
    assert_no_values(value_reads(m, x, objective), f"seed {seed} on {solver_id}")


# ---------------------------------------------------------------- reads after an unbounded model

# Models without a finite optimum, as data: variables (lb, ub, type; None open), rows
# (coefficients, sense, rhs), objective coefficients and sense.
UNBOUNDED = {
    "LP, a ray from a bound": ([(0, None, "C"), (0, 4, "C")], [([1, -1], ">=", 1)], [1, 1], "max"),
    "LP, free variables": ([(None, None, "C"), (-3, None, "C"), (None, 5, "C")],
                           [([1, 1, 0], "<=", 4), ([0, -1, 2], ">=", -2)], [1, -1, -2], "min"),
    "LP, two variables along the ray": ([(None, None, "C"), (-3, 3, "C"), (None, None, "C")],
                                        [([1, 0, 2], "<=", 3)], [-1, 0, -1], "min"),
    "MIP, integers along the ray": ([(0, 5, "C"), (0, None, "I"), (0, None, "I")],
                                    [([-2, 1, -1], "<=", -1), ([0, -2, 1], "<=", -1)], [-2, 2, 2], "max"),
    "MIP, free integers": ([(None, None, "I"), (-3, None, "I")], [([2, -2], "<=", -2), ([2, 2], "<=", 6)],
                           [2, 3], "max"),
}


def unbounded_params():
    for sid in LINEAR:
        marks = [] if installed(sid) else [pytest.mark.skip(reason=f"{LINEAR[sid]} is not installed")]
        for name in UNBOUNDED:
            yield pytest.param(sid, name, marks=marks, id=f"{sid}-{name}")


def read_or_none(reads, shown):
    """Each read's value, or None where it is refused for want of a solution."""
    got = []
    for read in reads:
        try:
            got.append(read())
        except RuntimeError as e:
            assert "no value" in str(e) or "no objective value" in str(e), f"{e}: {shown}"
            got.append(None)
    return got


@pytest.mark.parametrize("solver_id, name", list(unbounded_params()))
def test_reads_after_an_unbounded_model_give_a_solution_or_nothing(solver_id, name):
    # SCIP_ORI answered SCIP's point at infinity after an UNBOUNDED linear program:
    # ObjVal 1e+20, X 1e+20 or 5e+19, valueExpression -5e+19 beside ObjVal -1e+20, Pi -1e+99
    bounds, rows, obj, sense = UNBOUNDED[name]
    shown = f"{name} on {solver_id}"
    m = quor.Model(solver_id)
    V = [m.addVar(-quor.INFINITY if lo is None else lo, quor.INFINITY if hi is None else hi, VTYPES[t], f"x{k}")
         for k, (lo, hi, t) in enumerate(bounds)]
    terms = [[[c, k] for k, c in enumerate(coefs) if c] for coefs, _, _ in rows]
    R = [m.addConstr(row_of(V, t, sense_, rhs), f"r{i}") for i, (t, (_, sense_, rhs)) in enumerate(zip(terms, rows))]
    objective = expr(V, [[c, k] for k, c in enumerate(obj) if c])
    m.setObjective(objective)
    status = m.optimize(quor.MAXIMIZE if sense == "max" else quor.MINIMIZE)
    assert status not in (quor.OPTIMAL, quor.OptimizationStatus.FEASIBLE), shown
    if name.startswith("LP"):
        # an unbounded linear program has no duals
        for r in R:
            with pytest.raises(RuntimeError, match="^Pi: "):
                r.Pi
                pytest.fail(f"a dual value after {status.name}: {shown}")
    reads = value_reads(m, V, objective)
    got = read_or_none(reads, shown)
    # and so after a change (SCIP_ORI keeps the values of a solve across one)
    m.addConstr(V[0] <= 10**6, "late")
    after = read_or_none(reads, shown)
    assert [v is None for v in after] == [v is None for v in got], f"{got}, then {after}: {shown}"
    assert [v for v in after if v is not None] == pytest.approx([v for v in got if v is not None], rel=1e-12), shown
    if all(v is None for v in got):
        return
    # values only of a solution found: a point in the model, its objective the ObjVal
    assert status == quor.OptimizationStatus.UNBOUNDED and None not in got, f"{got}: {shown}"
    obj_val, value, x = got[0], got[1], got[2:]
    assert all(abs(v) < quor.INFINITY for v in got), f"values at infinity {got}: {shown}"
    for k, (lo, hi, t) in enumerate(bounds):
        assert (lo is None or x[k] >= lo - 1e-6) and (hi is None or x[k] <= hi + 1e-6), f"{x}: {shown}"
        assert t == "C" or abs(x[k] - round(x[k])) <= 1e-6, f"{x}: {shown}"
    for coefs, sense_, rhs in rows:
        lhs = sum(c * v for c, v in zip(coefs, x))
        assert compare(lhs, sense_, rhs, 1e-6 * max(1.0, *map(abs, x))), f"{x} breaks a row: {shown}"
    at_point = sum(c * v for c, v in zip(obj, x))
    assert obj_val == pytest.approx(at_point, rel=1e-9) and value == pytest.approx(at_point, rel=1e-9), \
        f"ObjVal {obj_val}, valueExpression {value}, the objective at {x} {at_point}: {shown}"


# ---------------------------------------------------------------- a refused indicator

# Indicators whose binvar is no binary: x in [0, 10], c the binvar, maximise x + c.
# Without the indicator the optimum is 10 + c's top.
REFUSED_BINVARS = {"INTEGER [0, 3]": (quor.INTEGER, 3), "CONTINUOUS [0, 1]": (quor.CONTINUOUS, 1)}
REFUSED_FORMS = {
    "addIndicator": lambda m, c, x: m.addIndicator(c, True, x <= 5, "i"),
    "addGenConstrIndicator": lambda m, c, x: m.addGenConstrIndicator(c, True, x, CmpType.LESS_EQUAL, 5, None, "i"),
}


def refused_indicator_params():
    for sid in LINEAR:
        marks = [] if installed(sid) else [pytest.mark.skip(reason=f"{LINEAR[sid]} is not installed")]
        for binvar in REFUSED_BINVARS:
            for form in REFUSED_FORMS:
                yield pytest.param(sid, binvar, form, marks=marks, id=f"{sid}-{binvar}-{form}")


@pytest.mark.parametrize("solver_id, binvar, form", list(refused_indicator_params()))
def test_a_refused_indicator_never_takes_part_in_a_solve(solver_id, binvar, form):
    # GUROBI checks the binvar when optimize updates the model: its first optimize
    # refused the indicator, the second solved with it (10, where the back ends
    # that refuse at the call answer 13)
    vtype, top = REFUSED_BINVARS[binvar]
    m = quor.Model(solver_id)
    x = m.addVar(0, 10, quor.CONTINUOUS, "x")
    c = m.addVar(0, top, vtype, "c")
    m.setObjective(x + c)
    refused = None
    try:
        REFUSED_FORMS[form](m, c, x)
    except RuntimeError as e:
        refused = e
        assert str(e) == "c is not a binary variable."
    for attempt in range(3):
        if refused is None:
            # taken at the call: refused at every optimize
            with pytest.raises(RuntimeError, match="^c is not a binary variable.$"):
                m.optimize(quor.MAXIMIZE)
                pytest.fail(f"optimize {attempt + 1} solved with the refused indicator")
            m.addConstr(x <= 9, f"r{attempt}")  # a change between solves
        else:
            assert m.optimize(quor.MAXIMIZE) == quor.OPTIMAL
            assert m.ObjVal == pytest.approx(10 + top)
    # an emptied model takes an indicator on a binary
    m.clear()
    x, b = m.addVar(0, 10, quor.CONTINUOUS, "x"), m.addVar(0, 1, quor.BINARY, "b")
    m.setObjective(x + 20 * b)
    REFUSED_FORMS[form](m, b, x)
    assert m.optimize(quor.MAXIMIZE) == quor.OPTIMAL and m.ObjVal == pytest.approx(25)


# ---------------------------------------------------------------- numbers of every type

# Each kind writes a value in its own representation, or gives None where it
# cannot hold that value exactly. A float type writes an integer only where
# the program takes floats (CP-SAT refuses any float in an unscaled row).
def _whole(kind, lo=None):
    return lambda v, floats_ok: kind(v) if v == int(v) and (lo is None or v >= lo) else None


def _exact(kind, is_float=False):
    def make(v, floats_ok):
        if is_float and v == int(v) and not floats_ok:
            return None
        t = kind(v)
        return t if float(t) == v else None
    return make


NUMBER_KINDS = {
    "int": _whole(int), "bool": lambda v, floats_ok: bool(v) if v in (0, 1) else None,
    "np.bool_": lambda v, floats_ok: np.bool_(v) if v in (0, 1) else None,
    "np.int64": _whole(np.int64), "np.int32": _whole(np.int32), "np.int8": _whole(np.int8),
    "np.uint16": _whole(np.uint16, 0), "float": _exact(float, True), "np.float64": _exact(np.float64, True),
    "np.float32": _exact(np.float32), "np.float16": _exact(np.float16), "np.longdouble": _exact(np.longdouble),
    "Fraction": lambda v, floats_ok: Fraction(repr(v)),
}
# docplex refuses numbers of these types (CpoException), on either side of a variable.
DOCPLEX_REFUSES = (Fraction, np.longdouble)


def numbers_case(seed):
    """cp_case(seed); on an unscaled model, sometimes a fraction in a row or an objective weight,
    which CP-SAT refuses in a row (TypeError) and takes in an objective."""
    case = cp_case(seed)
    rng = random.Random(seed)
    if not case["scale"]:
        rows = [c for c in case["cons"] if c[0] == "row"]
        if rows and rng.random() < 0.3:
            term = rng.choice(rng.choice(rows)[1])
            term[0] += 0.5 if term[0] > 0 else -0.5
        if rng.random() < 0.6:
            weight = rng.choice(case["obj"])
            weight[0] += 0.5 if weight[0] > 0 else -0.5
    return case


def typed_numbers(case, solver_id, rng):
    """The numbers of the case's rows, ranges, indicators and objective in a few kinds of NUMBER_KINDS:
    {"obj": terms, "cons": {index: constraint}}, a term being [number, variable, number on the left?].
    A number no kind drawn holds stays as it is."""
    kinds = rng.sample(sorted(NUMBER_KINDS), 3)
    # on CP-SAT, only scaled rows take floats; ranges and indicators are not scaled
    floats_rows, floats_others = case["scale"] or solver_id == "CPLEX_CP", solver_id == "CPLEX_CP"

    def typed(v, floats_ok):
        drawn = [t for t in (NUMBER_KINDS[k](v, floats_ok) for k in kinds) if t is not None]
        return rng.choice(drawn) if drawn else v

    def terms(ts, floats_ok):
        out = [[typed(c, floats_ok), i, rng.random() < 0.5] for c, i in ts]
        for t in out:
            # numpy hands its float32 and float16 on to a variable on their right as a Python float
            t[2] = t[2] and (floats_ok or not isinstance(t[0], (np.float32, np.float16)))
        return out

    out = {"obj": terms(case["obj"], True), "cons": {}}
    for n, con in enumerate(case["cons"]):
        if con[0] == "row":
            out["cons"][n] = ["row", terms(con[1], floats_rows), con[2], typed(con[3], floats_rows)]
        elif con[0] in ("range", "ind", "indc"):
            out["cons"][n] = [con[0], con[1] if con[0] != "range" else terms(con[1], floats_others), *con[2:]]
            if con[0] != "range":
                out["cons"][n][3] = terms(con[3], floats_others)
            if con[0] == "indc":
                out["cons"][n][5] = typed(con[5], floats_others)
    return out


def leaves(o):
    if isinstance(o, dict):
        o = list(o.values())
    return [x for item in o for x in leaves(item)] if isinstance(o, list) else [o]


def typed_expr(V, terms):
    e = None
    for c, i, left in terms:
        t = c * V[i] if left else V[i] * c
        e = t if e is None else e + t
    return e


def typed_row(V, terms, sense, rhs):
    e = typed_expr(V, terms)
    return e <= rhs if sense == "<=" else e >= rhs if sense == ">=" else e == rhs


def build_cp_numbers(case, typed, solver_id):
    """The program as build_cp builds it, with the typed rows and objective."""
    m = quor.CpModel(solver_id, "", case["scale"])
    if solver_id == "CPLEX_CP":
        m.Params.CpoptimizerPath = CPOPTIMIZER
    V = [m.addVar(lb, ub, VTYPES[t], name, scale_factor=scale) if scale else m.addVar(lb, ub, VTYPES[t], name)
         for name, t, lb, ub, scale in case["vars"]]
    for n, con in enumerate(case["cons"]):
        con, name = typed["cons"].get(n, con), f"c{n}"
        kind = con[0]
        if kind == "row":
            m.addConstr(typed_row(V, *con[1:]), name)
        elif kind == "range":
            m.addRange(typed_expr(V, con[1]), con[2], con[3], name)
        elif kind == "ind":
            _, b, binval, terms, sense, rhs, M = con
            m.addGenConstrIndicator(V[b], binval, typed_expr(V, terms), SENSES[sense], rhs, M, name)
        elif kind == "indc":
            _, b, binval, terms, sense, rhs = con
            m.addIndicator(V[b], binval, typed_row(V, terms, sense, rhs), name)
        elif kind == "abs":
            m.addGenConstrAbs(V[con[1]], V[con[2]], name=name)
        elif kind in ("max", "min"):
            add = m.addCpGenConstrMax if kind == "max" else m.addCpGenConstrMin
            add(V[con[1]], members_of(V, con[3]), name)
        elif kind == "alldiff":
            m.addCpGenConstrAllDifferent([V[i] for i in con[1]], name)
        elif kind in ("and", "or"):
            (m.addGenConstrAnd if kind == "and" else m.addGenConstrOr)(V[con[1]], members_of(V, con[2]), name)
        else:
            ivs = [m.newIntervalVar(V[s], d, V[e], f"{name}_{j}") for j, (s, d, e) in enumerate(con[1])]
            m.addCpNoOverlap(ivs, name)
    m.setObjective(typed_expr(V, typed["obj"]))
    return m, V


@pytest.mark.parametrize("solver_id, seed", list(cp_params()))
def test_random_constraint_program_numbers_of_every_type(solver_id, seed):
    """The program of the seed with its coefficients, weights and row sides written as ints, floats,
    numpy's integers, floats and bool_, Fractions and bools: it answers as with Python's numbers,
    or is refused as they are. A number is never cut (CP-SAT read np.float32(0.5) as 0)."""
    case = numbers_case(seed)
    typed = typed_numbers(case, solver_id, random.Random(seed))
    shown = f"seed {seed} on {solver_id}\ncase = {case!r}\ntyped = {typed!r}"
    fractional_row = not case["scale"] and any(
        c != int(c) for con in case["cons"] if con[0] == "row" for c, _ in con[1])
    if solver_id == "CPLEX_CP" and any(isinstance(t, DOCPLEX_REFUSES) for t in leaves(typed)):
        from docplex.cp.utils import CpoException
        with pytest.raises(CpoException, match="Impossible to build"):
            build_cp_numbers(case, typed, solver_id)
        return
    if solver_id == "CP" and fractional_row:
        with pytest.raises(TypeError, match="integer"):
            build_cp_numbers(case, typed, solver_id)
        return
    m, V = build_cp_numbers(case, typed, solver_id)
    status = m.optimize(quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE)
    if not check_optimum(m, status, cp_optimum(case, solver_id), shown, solver_id):
        return
    point = np.array([[v.X for v in V]], dtype=float)
    plain = dict(case, dom=[[-math.inf, math.inf]] * len(V))
    grids = cp_grid(case, solver_id)
    on_grid = all(np.isclose(grids[k], point[0, k]).any() for k in range(len(V)))
    assert on_grid and holds(plain, point, 1e-6)[0], f"point {point[0].tolist()} breaks the model: {shown}"


# ---------------------------------------------------------------- constants on both sides

T0 = 1.7e12  # epoch milliseconds, say: beyond INFINITY


# ---- rows that pyscipopt's own comparison builds ("SCIP_ORI")
# A row written with pyscipopt's operators (a row, addConstrs, addIndicator, a row of addConstrOr)
# is compared by pyscipopt before quor sees it: it moves the expression's constant onto the
# sides, and asserts that the constant is then 0. quor compares addGenConstrIndicator's and
# addRange's sides itself. A row is (terms, lc, sense, rterms, rc): terms + lc (sense) rterms + rc.

def pyscipopt_refuses(row):
    """Whether pyscipopt's comparison refuses the row (its AssertionError): an infinite or NaN
    constant inside its expressions."""
    _, lc, _, rterms, rc = row
    return any(not math.isfinite(number(v)) for v in [lc] + ([rc] if rterms else []))


def pyscipopt_moves(row):
    """Whether pyscipopt moves a constant onto a side written at exactly INFINITY (x + 3 <= INFINITY
    is x <= 999999999997 there), which then is no side written at INFINITY."""
    _, lc, _, rterms, rc = row
    return not rterms and abs(number(rc)) == quor.INFINITY and number(lc) != 0


def as_pyscipopt_moves(row):
    """The row as pyscipopt hands it on: where it moves the constant onto a side written at
    INFINITY, a zero term on the right makes gathered_holds judge the moved side."""
    terms, lc, sense, _, rc = row
    return [terms, lc, sense, [[0, 0]], rc] if pyscipopt_moves(row) else list(row)


@contextlib.contextmanager
def pyscipopt_refusal(m, shown):
    """pyscipopt's comparison raises its AssertionError inside the block, before quor sees the
    row, and the model stays as it was."""
    before = m.numConstraints()
    with pytest.raises(AssertionError) as refused:
        yield
    where = str(refused.traceback[-1].path)
    assert "pyscipopt" in where, f"an AssertionError from {where}, not pyscipopt's comparison: {shown}"
    assert m.numConstraints() == before, f"a refused row changed the model: {shown}"


def on_scip_ori(case):
    """(refused, meant): the indices of the case's constraints ("crow", "cind", "corc") that
    pyscipopt's comparison refuses, and the case as "SCIP_ORI" means the others, their rows as
    pyscipopt moves them. An or-row refused refuses its addConstrOr."""
    refused, cons = set(), []
    for n, con in enumerate(case["cons"]):
        if con[0] == "crow":
            rows = [con[1:]]
        elif con[0] == "cind" and con[1] == "indc":
            rows = [con[4:9]]
        elif con[0] == "corc":
            rows = con[1]
        else:  # addGenConstrIndicator and the rest: quor's own reading
            cons.append(con)
            continue
        if any(pyscipopt_refuses(r) for r in rows):
            refused.add(n)
            continue
        moved = [as_pyscipopt_moves(r) for r in rows]
        if con[0] == "crow":
            cons.append(["crow", *moved[0]])
        elif con[0] == "cind":
            cons.append(con[:4] + moved[0] + con[9:])
        else:
            cons.append(["corc", moved, *con[2:]])
    return refused, dict(case, cons=cons)


def _constant_rows(m, x, y, b):
    """name -> (add the constraint, objective, maximised optimum or an exception type)."""
    C, inf = CmpType, math.inf
    return {
        # the same large constant on both sides: x >= 5, x <= 5, x == 5
        "gci T0": (lambda: m.addGenConstrIndicator(b, True, x + T0, C.GREATER_EQUAL, T0 + 5), 10 * b + x, 20),
        "gci T0 expr": (lambda: m.addGenConstrIndicator(b, True, x + T0, C.LESS_EQUAL, y + T0 + 5), 10 * b + x - y, 15),
        "ind T0 >=": (lambda: m.addIndicator(b, True, x + T0 >= T0 + 5), 10 * b + x, 20),
        "ind T0 <=": (lambda: m.addIndicator(b, True, x + T0 <= T0 + 5), 10 * b + x, 15),
        "ind T0 ==": (lambda: m.addIndicator(b, True, x + T0 == T0 + 5), 10 * b + x, 15),
        "or T0": (lambda: m.addConstrOr([x + T0 >= T0 + 5, x <= -1], 1, C.GREATER_EQUAL), -x, -5),
        "row T0 ==": (lambda: m.addConstr(x + T0 == T0 + 5), x, 5),
        "row T0 <=": (lambda: m.addConstr(x + T0 <= T0 + 5), x, 5),
        "row T0 >=": (lambda: m.addConstr(x + T0 >= T0 + 5), -x, -5),
        # different constants, small and large
        "row small": (lambda: m.addConstr(x + 3 <= y + 5), x - y, 2),
        "ind small": (lambda: m.addIndicator(b, True, x + 3 <= 5), 10 * b + x, 12),
        "or small": (lambda: m.addConstrOr([x - 3 >= 4, x >= 11], 1, C.GREATER_EQUAL), -x, -7),
        "row T0 far": (lambda: m.addConstr(x + T0 >= 5), -x, 0),
        # a side written at INFINITY keeps its meaning: open with the sense
        "ind at INFINITY": (lambda: m.addIndicator(b, True, x + 3 <= quor.INFINITY), 10 * b + x, 20),
        "gci at INFINITY": (lambda: m.addGenConstrIndicator(b, True, x + 3, C.LESS_EQUAL, quor.INFINITY), 10 * b + x, 20),
        # an infinite constant moves with the others: never holds, or NaN
        "ind inf": (lambda: m.addIndicator(b, True, x + y + inf <= 0), x + y + 5 * b, 20),
        "gci inf": (lambda: m.addGenConstrIndicator(b, True, x + y + inf, C.LESS_EQUAL, 0), x + y + 5 * b, 20),
        "gci -inf": (lambda: m.addGenConstrIndicator(b, True, x - inf, C.GREATER_EQUAL, 0), x + 5 * b, 10),
        "or inf": (lambda: m.addConstrOr([x + y + inf <= 0, x >= 7], 1, C.GREATER_EQUAL), -x, -7),
        # ... or holds always when it lands with the sense
        "row inf open": (lambda: m.addConstr(x - inf <= y), x - y, 10),
        "gci inf open": (lambda: m.addGenConstrIndicator(b, False, y, C.GREATER_EQUAL, x - inf), 10 * b + x - y, 20),
        "row inf": (lambda: m.addConstr(x + y + inf <= 0), x + y, None),
        "row inf - inf": (lambda: m.addConstr(x + y + inf <= 2 * y + inf), x, ValueError),
        "ind inf - inf": (lambda: m.addIndicator(b, True, x + inf <= y + inf), x, ValueError),
    }


# The rows above that pyscipopt's comparison builds with an infinite constant in its expression.
_PYSCIPOPT_REFUSES = {"ind inf", "or inf", "row inf open", "row inf", "row inf - inf", "ind inf - inf"}


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=[] if installed(s) else [pytest.mark.skip])
                                       for s in LINEAR])
@pytest.mark.parametrize("case", list(_constant_rows(None, *[0] * 3)))
def test_rows_read_with_their_constants_gathered(solver_id, case):
    # x + T0 >= T0 + 5 is x >= 5 in every form; x + y + inf <= 0 never holds
    m = quor.Model(solver_id)
    x = m.addVar(0, 10, quor.CONTINUOUS, "x")
    y = m.addVar(0, 10, quor.CONTINUOUS, "y")
    b = m.addVar(0, 1, quor.BINARY, "b")
    add, objective, expected = _constant_rows(m, x, y, b)[case]
    if solver_id == "SCIP_ORI" and case in _PYSCIPOPT_REFUSES:
        # pyscipopt's to refuse; the model then solves to its optimum without the row, the
        # objective's best corner of x, y in [0, 10] and b binary
        with pyscipopt_refusal(m, case):
            add()
        expected = max(_constant_rows(None, *p)[case][1] for p in itertools.product([0, 10], [0, 10], [0, 1]))
    elif isinstance(expected, type):
        with pytest.raises(expected, match="NaN"):
            add()
        return
    else:
        add()
    m.setObjective(objective)
    status = m.optimize(quor.MAXIMIZE)
    if expected is None:
        assert status in {quor.OptimizationStatus.INFEASIBLE, *NO_SOLUTION_STATUS.get(solver_id, ())}
        return
    assert status == quor.OptimizationStatus.OPTIMAL, status
    assert abs(m.ObjVal - expected) <= 1e-6, (case, m.ObjVal)


# name -> (terms, lc, sense, rterms, rc) over x, y
_XY = [[1, 0], [1, 1]]
_NEVER_ROWS = {
    "x + y + inf <= 0": (_XY, "inf", "<=", [], 0),
    "x + y <= -inf": (_XY, 0, "<=", [], "-inf"),
    "x + y - inf >= 0": (_XY, "-inf", ">=", [], 0),
    "x + y >= inf": (_XY, 0, ">=", [], "inf"),
    "x + y + inf == 0": (_XY, "inf", "==", [], 0),
    "x <= y - inf": ([[1, 0]], 0, "<=", [[1, 1]], "-inf"),
}


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=[] if installed(s) else [pytest.mark.skip])
                                       for s in LINEAR] + ["GLOP", "CLP", "SAT", "BOP"])
@pytest.mark.parametrize("form", list(_NEVER_ROWS))
def test_row_with_an_infinite_side_is_infeasible(solver_id, form):
    # an infinite constant and the same row written with its side at inf answer alike:
    # INFEASIBLE (GLOP answered ERROR, CPLEX raised its error 1233, BOP took x + y >= inf
    # as met); CPLEX's infeasible model has no status of its own
    m = quor.Model(solver_id)
    vtype = quor.BINARY if solver_id == "BOP" else quor.CONTINUOUS
    x, y = m.addVar(0, 1, vtype, "x"), m.addVar(0, 1, vtype, "y")
    m.setObjective(x + y)
    row = _NEVER_ROWS[form]
    if solver_id == "SCIP_ORI" and pyscipopt_refuses(row):
        # pyscipopt's to refuse: the model then solves to its optimum without the row
        with pyscipopt_refusal(m, form):
            m.addConstr(constant_row_of([x, y], *row))
        without = {"dom": [[0, 1], [0, 1]], "cons": [], "obj": _XY, "sense": "max"}
        check_optimum(m, m.optimize(quor.MAXIMIZE), enumerate_optimum(without), form, solver_id)
        return
    m.addConstr(constant_row_of([x, y], *row))
    status = m.optimize(quor.MAXIMIZE)
    assert status in {quor.OptimizationStatus.INFEASIBLE, *NO_SOLUTION_STATUS.get(solver_id, ())}, status


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=[] if installed(s) else [pytest.mark.skip])
                                       for s in LINEAR])
@pytest.mark.parametrize("side", [-1e13, Fraction(-10**13), np.float64(-1e13), 5, Fraction(5),
                                  __import__("decimal").Decimal(5), np.int64(5)], ids=repr)
def test_indicator_side_of_any_number_type(solver_id, side):
    # b = 1 -> x <= side: beyond INFINITY against the sense it never holds (b = 0)
    m = quor.Model(solver_id)
    x = m.addVar(0, 10, quor.CONTINUOUS, "x")
    b = m.addVar(0, 1, quor.BINARY, "b")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, side)
    m.setObjective(10 * b + x)
    assert m.optimize(quor.MAXIMIZE) == quor.OptimizationStatus.OPTIMAL
    assert abs(m.ObjVal - (10 if side < 0 else 15)) <= 1e-6


# Constants the package holds: x CONTINUOUS in [-5, 5], b binary, x <= 50, max x + 10b. gurobipy and pyscipopt
# hold x + 10**30 as x + 1e30, a double: the row then reads as doubles (x <= 0); where the package keeps the int,
# exactly (x <= 2). A Fraction on both sides is gathered exactly, or as the doubles it is: 2 either way.
# name -> (the call, add(m, x, b), the optima accepted)
_F = Fraction(3000000000001, 3)
_HELD_ROWS = {
    "row x + 10**30 <= 10**30 + 2": ("addConstr", lambda m, x, b: m.addConstr(x + 10**30 <= 10**30 + 2), {12, 10}),
    "row x - 10**30 <= 2 - 10**30": ("addConstr", lambda m, x, b: m.addConstr(x - 10**30 <= 2 - 10**30), {12, 10}),
    "row x - 10**20 == 2 - 10**20": ("addConstr", lambda m, x, b: m.addConstr(x - 10**20 == 2 - 10**20), {12, 10}),
    "row x + 2**60 + 1 <= 2**60 + 3": ("addConstr", lambda m, x, b: m.addConstr(x + (2**60 + 1) <= 2**60 + 3), {12, 10}),
    "rows x + 10**20 <= 10**20 + 2": ("addConstrs", lambda m, x, b: m.addConstrs([x + 10**20 <= 10**20 + 2]), {12, 10}),
    "range x + 10**30, 10**30 - 1, 10**30 + 1": ("addRange", lambda m, x, b: m.addRange(x + 10**30, 10**30 - 1,
                                                                                         10**30 + 1), {11, 10}),
    "gci x + 10**30 <= 10**30 + 2": ("addGenConstrIndicator",
                                     lambda m, x, b: m.addGenConstrIndicator(b, 1, x + 10**30, _LE, 10**30 + 2), {12, 10}),
    "ind x + 10**30 <= 10**30 + 2": ("addIndicator", lambda m, x, b: m.addIndicator(b, 1, x + 10**30 <= 10**30 + 2),
                                     {12, 10}),
    "or x + 10**30 <= 10**30 + 2": ("addConstrOr", lambda m, x, b: m.addConstrOr([x + 10**30 <= 10**30 + 2, b <= 0],
                                                                                   1, _GE), {12, 10}),
    "row x + 1e30 <= 1e30 + 2": ("addConstr", lambda m, x, b: m.addConstr(x + 1e30 <= 1e30 + 2), {12, 10}),
    "gci x + F <= F + 2": ("addGenConstrIndicator", lambda m, x, b: m.addGenConstrIndicator(b, 1, x + _F, _LE, _F + 2),
                           {12}),
    "gci x + F <= 0 b + F + 2": ("addGenConstrIndicator",
                                 lambda m, x, b: m.addGenConstrIndicator(b, 1, x + _F, _LE, 0 * b + _F + 2), {12}),
    "ind x + F <= F + 2": ("addIndicator", lambda m, x, b: m.addIndicator(b, 1, x + _F <= _F + 2), {12}),
}


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=[] if installed(s) else [pytest.mark.skip])
                                       for s in LINEAR])
@pytest.mark.parametrize("case", list(_HELD_ROWS))
def test_a_constant_the_package_holds_is_read_exactly_or_as_its_double(solver_id, case):
    # never a row that never holds (INFEASIBLE) or one that moves (5, 15, 12.00004). On "CPLEX" docplex
    # refuses a Fraction itself, and quor a row whose constants of 1e20 or more docplex may hold as its
    # infinity, naming the call, the model as it was
    call, add, accepted = _HELD_ROWS[case]
    m = quor.Model(solver_id)
    x, b = m.addVar(-5, 5, quor.CONTINUOUS, "x"), m.addVar(0, 1, quor.BINARY, "b")
    m.addConstr(x <= 50, "c")
    m.setObjective(x + 10 * b)
    try:
        add(m, x, b)
    except Exception as e:
        assert solver_id == "CPLEX", f"{type(e).__name__}: {e}: {case}"
        refused = type(e).__name__ == "DOcplexException" if "F" in case else (
            isinstance(e, ValueError) and str(e).startswith(call + ": ") and "docplex" in str(e))
        assert refused, f"{type(e).__name__}: {e}: {case}"
        assert m.numConstraints() == 1
        return
    status = m.optimize(quor.MAXIMIZE)
    assert status == quor.OptimizationStatus.OPTIMAL, (case, status)
    assert any(abs(m.ObjVal - a) <= 1e-6 for a in accepted), (case, m.ObjVal, accepted)


# ---------------------------------------------------------------- random rows with constants on both sides

CONSTANT_SEEDS = seeds(150)
LARGE = [T0, -T0, 1e12, -1e12, 1e15, -3e13]  # the same on both sides: the row is its small gathered side
BEYOND = [1.5e12, T0, 1e15]  # gathered sides beyond INFINITY: open with the sense, never against it


def constant_row(g, pool):
    """[terms, lc, sense, rterms, rc]: terms + lc (sense) rterms + rc, with constants drawn
    small, large and equal on both sides, beyond INFINITY once gathered, written at exactly
    INFINITY, or infinite (inf - inf now and then)."""
    rng = g.rng
    terms = g.terms(pool)
    rterms = g.terms(pool, 1) if rng.random() < 0.3 else []
    lo, hi = g.bounds(terms + [[-c, i] for c, i in rterms])
    sense, small = rng.choice(list(SENSES)), rng.randint(lo, hi)
    kind = rng.choice(["small", "large", "beyond", "written", "inf"])
    if kind == "small":
        lc = rng.randint(-5, 5)
        rc = small + lc
    elif kind == "large":
        lc = rng.choice(LARGE) + rng.randint(-3, 3)
        rc = lc + small
    elif kind == "beyond":
        lc = rng.choice([0, rng.randint(-5, 5), rng.choice(LARGE)])
        rc = lc + rng.choice([-1, 1]) * rng.choice(BEYOND)
    elif kind == "written":
        rterms = []
        lc = rng.choice([rng.randint(-5, 5), rng.choice([quor.INFINITY, -quor.INFINITY]) + rng.randint(-3, 3)])
        rc = rng.choice(["INFINITY", "-INFINITY"])
    else:
        lc, rc = rng.choice([(rng.choice(["inf", "-inf"]), small), (small, rng.choice(["inf", "-inf"])),
                             ("inf", "inf"), ("-inf", "-inf")])
        if isinstance(rc, str) and not rterms:
            rterms = g.terms(pool, 1)  # an infinite constant inside the expression on the right
    return [terms, lc, sense, rterms, rc], (lo, hi)


def gathered_need(row, lo, hi):
    """The big-M a row needs when its gathered side is small, else None (M left open)."""
    _, lc, sense, _, rc = row
    g = number(rc) - number(lc)
    if isinstance(rc, str) or isinstance(lc, str) or abs(g) >= quor.INFINITY:
        return None
    return max(hi - g if sense != ">=" else 0, g - lo if sense != "<=" else 0)


def constant_case(seed):
    g = Gen(3 * 10**6 + seed)
    small_vars(g)
    pool = g.ints()
    for _ in range(g.rng.randint(1, 3)):
        kind = g.rng.choice(["crow", "cind", "cind", "corc", "corc"])
        if kind == "crow":
            g.cons.append(["crow", *constant_row(g, pool)[0]])
        elif kind == "cind":
            row, (lo, hi) = constant_row(g, pool)
            need = gathered_need(row, lo, hi)
            M = None if need is None else g.bigm(need)
            g.cons.append(["cind", g.rng.choice(["ind", "indc"]), g.binary(), g.rng.choice([True, False]), *row, M])
        else:
            drawn = [constant_row(g, pool) for _ in range(g.rng.randint(1, 3))]
            needs = [gathered_need(r, lo, hi) for r, (lo, hi) in drawn]
            M = None if None in needs else g.bigm(max(needs))
            g.cons.append(["corc", [r for r, _ in drawn], g.rng.randint(0, len(drawn)),
                           g.rng.choice(list(SENSES)), M])
    obj = [[g.rng.choice([-2, -1, 1, 2, 3]), k] for k in range(len(g.vars)) if g.rng.random() < 0.8]
    return {"vars": g.vars, "dom": g.dom, "cons": g.cons, "obj": obj or [[1, 0]],
            "sense": g.rng.choice(["max", "min"])}


def constant_rows(case):
    for con in case["cons"]:
        if con[0] == "crow":
            yield con[1:]
        elif con[0] == "cind":
            yield con[4:9]
        elif con[0] == "corc":
            yield from con[1]


@pytest.mark.parametrize("solver_id, seed", list(open_side_params(CONSTANT_SEEDS)))
def test_random_rows_with_constants_on_both_sides(solver_id, seed):
    # rows, both indicator forms and addConstrOr rows mean what they say once their
    # constants are gathered on one side; inf - inf is refused
    # (on "SCIP_ORI", rows that pyscipopt's comparison builds are pyscipopt's: see on_scip_ori)
    case = constant_case(seed)
    where = f"constants on both sides, seed {seed} on {solver_id}\ncase = {case!r}"
    refused, meant = on_scip_ori(case) if solver_id == "SCIP_ORI" else ((), case)
    if any(math.isnan(number(rc) - number(lc)) for _, lc, _, _, rc in constant_rows(meant)):
        with pytest.raises(ValueError, match="NaN"):
            build_linear(case, solver_id, refused)
        return
    m, V = build_linear(case, solver_id, refused)
    status = m.optimize(quor.MAXIMIZE if case["sense"] == "max" else quor.MINIMIZE)
    check(meant, m, V, status, enumerate_optimum(meant), where, solver_id)


# ---------------------------------------------------------------- the same on CpModel

T0_INT = 1_700_000_000_000  # CP-SAT's expressions take whole numbers only

def _deep(x, n):
    # a chain of n levels: no reading of its constant may recurse down it
    for _ in range(n):
        x = x + 1 - 1
    return x


_GE, _LE, _EQ = CmpType.GREATER_EQUAL, CmpType.LESS_EQUAL, CmpType.EQUAL

_CP_CONSTANT_ROWS = {
    "row >=": (lambda m, x, b: m.addConstr(x + T0_INT >= T0_INT + 5), lambda x, b: -x, -5),
    "row ==": (lambda m, x, b: m.addConstr(x + T0_INT == T0_INT + 5), lambda x, b: x, 5),
    "ind >=": (lambda m, x, b: m.addIndicator(b, True, x + T0_INT >= T0_INT + 5), lambda x, b: 10 * b + x, 20),
    "ind <=": (lambda m, x, b: m.addIndicator(b, True, x + T0_INT <= T0_INT + 5), lambda x, b: 10 * b + x, 15),
    "or": (lambda m, x, b: m.addConstrOr([x + T0_INT >= T0_INT + 5, x <= -1], 1, CmpType.GREATER_EQUAL),
           lambda x, b: -x, -5),
    "ind at INFINITY": (lambda m, x, b: m.addIndicator(b, True, x + 3 <= quor.INFINITY), lambda x, b: 10 * b + x, 20),
    # addGenConstrIndicator judges its side with the constant of its expression
    # read through each shape of it
    "gci >=": (lambda m, x, b: m.addGenConstrIndicator(b, True, x + T0_INT, _GE, T0_INT + 5), None, 20),
    "gci T0 + x >=": (lambda m, x, b: m.addGenConstrIndicator(b, True, T0_INT + x, _GE, T0_INT + 5), None, 20),
    "gci x - T0 <=": (lambda m, x, b: m.addGenConstrIndicator(b, True, x - T0_INT, _LE, 5 - T0_INT), None, 15),
    "gci -(-x - T0) >=": (lambda m, x, b: m.addGenConstrIndicator(b, True, -(-x - T0_INT), _GE, T0_INT + 5), None, 20),
    "gci 2 * (x + T0) >=": (lambda m, x, b: m.addGenConstrIndicator(b, True, 2 * (x + T0_INT), _GE, 2 * T0_INT + 10),
                            None, 20),
    "gci (x + T0) * 3 ==": (lambda m, x, b: m.addGenConstrIndicator(b, True, (x + T0_INT) * 3, _EQ, 3 * T0_INT + 15),
                            None, 15),
    "gci Sum >=": (lambda m, x, b: m.addGenConstrIndicator(b, True, m.Sum([x, T0_INT, 2]), _GE, T0_INT + 7), None, 20),
    "gci deep >=": (lambda m, x, b: m.addGenConstrIndicator(b, True, _deep(x, 3000) + T0_INT, _GE, T0_INT + 5),
                    None, 20),
}


def _constant_rows_answer(who, case):
    m = quor.Model("SCIP") if who == "Model" else quor.CpModel(who)
    if who == "CPLEX_CP":
        m.Params.CpoptimizerPath = CPOPTIMIZER
    x, b = m.addVar(0, 10, quor.INTEGER, "x"), m.addVar(0, 1, quor.BINARY, "b")
    add, objective, _ = _CP_CONSTANT_ROWS[case]
    add(m, x, b)
    m.setObjective((objective or (lambda x, b: 10 * b + x))(x, b))
    status = m.optimize(quor.MAXIMIZE)
    return status, m.ObjVal if status == quor.OptimizationStatus.OPTIMAL else None


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=cp_skip(s)) for s in CP])
@pytest.mark.parametrize("case", list(_CP_CONSTANT_ROWS))
def test_cp_rows_read_with_their_constants_gathered(solver_id, case):
    # x + T0 >= T0 + 5 is x >= 5 on CpModel too, as on CP-SAT and Model
    expected = _CP_CONSTANT_ROWS[case][2]
    answers = {who: _constant_rows_answer(who, case) for who in ("Model", "CP", solver_id)}
    for who, (status, value) in answers.items():
        assert status == quor.OptimizationStatus.OPTIMAL and abs(value - expected) <= 1e-6, (case, who, answers)


# ---------------------------------------------------------------- a drawn matrix: every form, back end and number kind

# Model's back ends, then CpModel's: "CP" with and without scaling (x scaled by 2 with it).
MATRIX_BACKENDS = {**{s: ("Model", s, False) for s in LINEAR},
                   "CP": ("CpModel", "CP", False), "CP scaled": ("CpModel", "CP", True),
                   "CPLEX_CP": ("CpModel", "CPLEX_CP", False)}
MATRIX_FORMS = ["row", "addConstrs", "addRange", "addIndicator", "addGenConstrIndicator", "addConstrOr"]
MATRIX_SEEDS = seeds(120)
MATRIX_KINDS = ["int", "float", "bool", "np.int64", "np.float32", "np.float64", "Fraction", "Decimal"]
# Sizes of constants, the same on both sides or not: up to 1e15, and ints beyond 2**53.
MAGNITUDES = [0, 3, 10**6, 10**11, 10**12 - 1, 10**12, 10**12 + 1, 17 * 10**11, 10**15,
              2**53 + 1, 17 * 10**17]
SPECIAL = [math.inf, -math.inf, math.nan]

# Kinds the packages' own operators refuse (a Decimal in pywraplp's and gurobipy's, a bool, Fraction
# or Decimal in docplex's, a float in CP-SAT's rows): not drawn there. Positions: "expr" a constant
# inside an expression, "side" a row's number side, "read" addGenConstrIndicator's rhs, "range"
# addRange's sides (both of these quor reads itself).
_REFUSED_KINDS = {
    **{(s, p): {"Decimal"} for s in ("SCIP", "CBC", "HIGHS", "GUROBI") for p in ("expr", "side", "range")},
    **{("CPLEX", p): {"bool", "Fraction", "Decimal"} for p in ("expr", "side", "range")},
    **{("CPLEX_CP", p): {"Fraction", "Decimal"} for p in ("expr", "side", "range")},
    **{("CP", p): {"float", "np.float64"} for p in ("expr", "side", "read")},
}

# Constants the package holds itself, drawn on seeds of their own: ints from 10**17 to 10**30 inside its own
# expressions (docplex's of 1e20 or more among them), on the left and the same or another on the right, and
# Fractions near INFINITY. gurobipy and pyscipopt hold them as doubles, docplex cuts one of 1e20 or more to its
# infinity: such a row means its numbers exactly or as doubles, or docplex's is refused.
HELD_MAGNITUDES = [10**17, 17 * 10**17, 10**20, 10**25, 10**30]
NEAR_INFINITY = [Fraction(3 * 10**12 + 1, 3), Fraction(3 * 10**12 - 1, 3), Fraction(10**13 + 1, 10)]
HELD_KINDS = ["int", "Fraction"]

# Wider numbers, drawn on seeds of their own: big ints, Fractions and Decimals with denominators beyond
# 64 bits, a side beyond a double, 0-d numpy arrays of every dtype and objects with only __index__.
class Index:
    """An integer with only __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return f"Index({self.v})"


ZERO_D = {"0-d int": [np.int8, np.int16, np.int32, np.int64], "0-d uint": [np.uint8, np.uint16, np.uint32, np.uint64],
          "0-d float": [np.float16, np.float32, np.float64], "0-d bool": [np.bool_]}
WIDE_KINDS = list(ZERO_D) + ["Index"]
WIDE_MAGNITUDES = [2**63, 2**64, 10**30]
TEN_THIRDS = Fraction(Decimal(10) / Decimal(3))  # 28 digits: a denominator of 10**27
WIDE_OFFSETS = [Fraction(1, 2**70), -Fraction(1, 2**70), TEN_THIRDS - 3, 3 - TEN_THIRDS]
BEYOND_DOUBLE = Fraction(10**400)


def zero_d(v, dtype):
    """np.array(v, dtype), where the dtype holds v exactly (inf and NaN in a float dtype)."""
    if isinstance(v, float):
        return np.array(v, dtype=dtype) if np.issubdtype(dtype, np.floating) else None
    if dtype is np.bool_:
        return np.array(bool(v), dtype=dtype) if v in (0, 1) else None
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return np.array(int(v), dtype=dtype) if v.denominator == 1 and info.min <= v <= info.max else None
    if abs(v) >= 2**1000:
        return None
    a = np.array(float(v), dtype=dtype)
    return a if math.isfinite(float(a)) and Fraction(float(a)) == v else None


_OR_TOOLS = ("SCIP", "CBC", "HIGHS")
# Wide kinds (and the value classes "big", ints from 2**63, "huge", 10**30, and "beyond", a side beyond a double) the
# packages' own operators refuse or change before quor sees them: not drawn there. More positions:
# "coef" a coefficient on the right of its variable, "lcoef" on its left (where numpy hands a 0-d
# array's number on).
_WIDE_REFUSED = {
    # pywraplp moves a side that is no numbers.Number into the expression, negated (numpy's unsigned
    # negation wraps, a bool's and an __index__ object's fail): no side written at INFINITY then
    **{(s, "side"): {*ZERO_D, "Index"} for s in _OR_TOOLS},
    **{(s, p): {"Decimal"} for s in _OR_TOOLS for p in ("coef", "lcoef")},
    **{(s, "coef"): {"0-d float", "0-d bool", "Decimal"} for s in _OR_TOOLS},  # pywraplp's ProductCst
    ("GUROBI", "expr"): {"Index"},  # gurobipy's LinExpr + object
    ("SCIP_ORI", "side"): {"beyond"},  # pyscipopt's comparison makes a double of its side
    # docplex refuses these, and writes a side beyond 1e20 as 1e20
    **{("CPLEX", p): {"bool", "Fraction", "Decimal", "Index", "huge"} for p in ("expr", "side", "coef", "lcoef")},
    # CP-SAT's rows: int64 numbers, no float
    **{("CP", p): {"float", "np.float64", "np.float32", "0-d float", "big", "beyond"}
       for p in ("expr", "side", "coef", "lcoef")},
    ("CP", "read"): {"0-d float"},
    # docplex.cp takes no numpy array on the right of its operators and keeps one on their left as an
    # array, nor takes a Fraction, Decimal or Index
    **{("CPLEX_CP", p): {"Fraction", "Decimal", "Index", *ZERO_D} for p in ("expr", "side", "coef", "lcoef")},
}
# What the packages' own operators raise for a refused number (a 1-element array, a coefficient beyond a
# double) before quor sees it, besides TypeError and ValueError.
_WIDE_PACKAGE_REFUSALS = {"GUROBI": {"GurobiError"}, "SCIP_ORI": {"AssertionError"},
                          # docplex's MonomialExpr + a 1-element array calls the array's `plus`
                          "CPLEX": {"DOcplexException", "AttributeError"},
                          "CPLEX_CP": {"CpoException", "AssertionError"},
                          # CP-SAT's comparison of an array of its expressions
                          "CP": {"NotImplementedError"}, "CP scaled": {"NotImplementedError"}}

# What the packages answer for a NaN or infinite constant inside an expression built by their own
# operators (pyscipopt asserts on an infinite one), besides quor's ValueError.
_PACKAGE_REFUSALS = {"GUROBI": "GurobiError", "CPLEX": "DOcplexException", "SCIP_ORI": "AssertionError",
                     "CP": "TypeError", "CP scaled": "TypeError", "CPLEX_CP": "CpoException"}


def exact(w):
    """The exact value of a written number: a Fraction, or a float for inf and NaN."""
    if isinstance(w, np.ndarray):
        return exact(w[()])  # a 0-d array is the number it holds
    if isinstance(w, Index):
        return Fraction(w.__index__())
    if isinstance(w, Decimal):
        return float(w) if not w.is_finite() else Fraction(w)
    if isinstance(w, (float, np.floating)):
        f = float(w)  # a float32 is the double it holds
        return f if not math.isfinite(f) else Fraction(f)
    return Fraction(int(w)) if not isinstance(w, Fraction) else w


def write(v, kind, rng=None):
    """v (a Fraction, or inf / NaN as a float) written as kind, or None where kind holds no such number.
    A 0-d array's dtype is drawn with rng among those of its kind that hold v."""
    if kind in ZERO_D:
        held = [a for t in ZERO_D[kind] if (a := zero_d(v, t)) is not None]
        return rng.choice(held) if held else None
    if kind == "Index":
        return Index(int(v)) if isinstance(v, Fraction) and v.denominator == 1 else None
    if isinstance(v, float):
        special = {"float": float, "np.float64": np.float64, "np.float32": np.float32,
                   "Decimal": lambda f: Decimal(repr(f))}
        return special[kind](v) if kind in special else None
    whole = v.denominator == 1
    if kind == "int":
        return int(v) if whole else None
    if kind == "bool":
        return bool(v) if v in (0, 1) else None
    if kind == "np.int64":
        return np.int64(int(v)) if whole and abs(v) < 2**63 else None
    if kind in ("float", "np.float64", "np.float32"):
        return {"float": float, "np.float64": np.float64, "np.float32": np.float32}[kind](float(v)) \
            if abs(v) < 2**1000 else None
    if kind == "Fraction":
        return v
    return Decimal(v.numerator) / Decimal(v.denominator)


class MatrixDraw:
    """The numbers of one seed's row, each written in a kind the back end's position takes."""

    def __init__(self, rng, backend, wide=False, held=False):
        self.rng, self.backend, self.wide, self.held = rng, backend, wide, held
        self.halves = backend != "CP"  # CP-SAT's rows take whole numbers only
        self.shown = []

    def refused(self, position):
        refused = _REFUSED_KINDS.get((self.backend, position), set())
        return refused | _WIDE_REFUSED.get((self.backend, position), set()) if self.wide else refused

    def kinds(self, position):
        refused = self.refused(position)
        return [k for k in MATRIX_KINDS + (WIDE_KINDS if self.wide else []) if k not in refused]

    def special_ok(self, position):
        # CP-SAT's rows refuse a float, inf and NaN included
        return not (self.backend == "CP" and position in ("expr", "side"))

    def small(self):
        v = Fraction(self.rng.randint(-6, 6))
        v = v + Fraction(1, 2) if self.halves and self.rng.random() < 0.25 else v
        if self.wide and self.rng.random() < 0.3:
            v += self.rng.choice(WIDE_OFFSETS)
        return v

    def magnitude(self, wider=()):
        return self.rng.choice([-1, 1]) * self.rng.choice(MAGNITUDES + list(wider))

    def held_pair(self):
        """(lc, rc) as values: a constant the package holds (HELD_MAGNITUDES, NEAR_INFINITY; CP-SAT's
        within 64 bits) on the left, the same or another on the right."""
        rng = self.rng
        pool = [v for v in HELD_MAGNITUDES if self.backend != "CP" or v < 2**63] + NEAR_INFINITY
        base = rng.choice([-1, 1]) * rng.choice(pool)
        other = base if rng.random() < 0.8 else rng.choice([-1, 1]) * rng.choice(pool)
        return base + self.small(), other + self.small()

    def pair(self, lpos, rpos):
        """(lc, rc) as values: equal large constants, different ones, a side at exactly INFINITY,
        or inf / NaN on either side or both."""
        rng = self.rng
        if self.held:
            return self.held_pair()
        mode = rng.choice(["equal", "equal", "different", "written", "special"])
        refused = self.refused(lpos) | self.refused(rpos)
        big = [v for v in WIDE_MAGNITUDES if self.wide and "big" not in refused and (v < 10**20 or "huge" not in refused)]
        if (self.wide and mode == "special" and rpos in ("side", "read", "range")
                and "beyond" not in self.refused(rpos) and rng.random() < 0.5):
            # a side beyond a double: open with the sense, never met against it
            return self.magnitude(big) + self.small(), rng.choice([-1, 1]) * BEYOND_DOUBLE
        if mode == "special" and not (self.special_ok(lpos) or self.special_ok(rpos)):
            mode = "different"
        if mode == "equal":
            base = self.magnitude(big)
            return base + self.small(), base + self.small()
        if mode == "different":
            return (self.magnitude(big) + self.small() * rng.randint(0, 1),
                    self.magnitude(big) + self.small() * rng.randint(0, 1))
        if mode == "written":
            return rng.choice([self.small(), self.magnitude()]), Fraction(rng.choice([1, -1]) * 10**12)
        lc, rc = self.magnitude() + self.small(), self.magnitude() + self.small()
        which = [p for p, pos in (("l", lpos), ("r", rpos)) if self.special_ok(pos)]
        for p in rng.sample(which, rng.randint(1, len(which))):
            if p == "l":
                lc = rng.choice(SPECIAL)
            else:
                rc = rng.choice(SPECIAL)
        return lc, rc

    def written(self, v, position):
        """v written in a kind drawn from those the position takes and that hold v; its exact value."""
        if isinstance(v, Fraction) and v.denominator != 1 and not self.halves:
            v = Fraction(math.floor(v))
        kinds = self.kinds(position)
        if self.held:  # as written: an int, or a Fraction where the package takes one
            kinds = [k for k in HELD_KINDS if k in kinds and write(v, k) is not None] or ["float"]
        choices = [(k, w) for k in kinds if (w := write(v, k, self.rng)) is not None]
        k, w = self.rng.choice(choices)
        self.shown.append(f"{k}({v})")
        # a scaled CpModel reads numpy's narrower floats as the float their text writes, as its scaling reads a float
        held = w[()] if isinstance(w, np.ndarray) else w
        if self.backend == "CP scaled" and isinstance(held, (np.float32, np.float16)):
            return w, exact(float(str(held)))
        return w, exact(w)

    def coefficients(self, terms, position):
        """The terms' coefficients written in kinds the position takes, each on the left or right of
        its variable: [written, left?] per term."""
        out = []
        for c, _ in terms:
            left = self.rng.random() < 0.5
            out.append([self.written(Fraction(c), "lcoef" if left else position)[0], left])
        return out


def matrix_case(seed, backend, wide=False, held=False):
    """The seed's tiny model as data: the form, its written numbers (with their exact values), the
    variables' values, the objective. x is integer (scaled by 2 on "CP scaled", so it takes halves),
    y integer, b binary. Numbers whose row would mean another thing once each is a double (and the
    arithmetic double) are drawn again, except on CpModel with exact kinds only: the packages'
    own operators turn a number into a double. With wide, the numbers (coefficients and the
    indicator's binval too) are drawn from the wider kinds and values, sometimes one that quor
    refuses (see wide_refusal); see wide_meaning for the numbers drawn again. With held, the constants
    are those the package holds (see held_pair), written on the right more often, meaning either thing."""
    rng = random.Random((6 if held else 5 if wide else 4) * 10**6 + seed)
    form = MATRIX_FORMS[seed % len(MATRIX_FORMS)]
    lo = rng.randint(-3, 1)
    step = Fraction(1, 2) if backend == "CP scaled" else 1
    grids = [[lo + k * step for k in range(5)], list(range(rng.randint(0, 1), 4)), [0, 1]]
    # CP-SAT's scaled variables take no big-M (addConstrOr) and whole coefficients in ranges
    plain = backend == "CP scaled" and form in ("addRange", "addConstrOr")
    terms = [[rng.choice([1, 1, -1, 2]), 1 if plain else 0]]
    if not plain and rng.random() < 0.5:
        terms.append([rng.choice([1, -1, -2]), 1])
    rterms = [[rng.choice([1, -1]), 1]] if form != "addRange" and rng.random() < (0.5 if held else 0.25) else []
    rpos = "expr" if rterms else {"addGenConstrIndicator": "read", "addRange": "range"}.get(form, "side")
    case = {"form": form, "grids": grids, "terms": terms, "rterms": rterms,
            "sense": rng.choice(list(SENSES)), "binval": rng.choice([True, False, 1, 0]),
            "simple": [1 if plain else 0, rng.choice(["<=", ">="]), rng.randint(-2, 4)]}
    case["obj"] = [rng.choice([-2, -1, 1, 2]), rng.choice([-1, 0, 1]), rng.choice([-10, 10])]
    case["sense_obj"] = rng.choice(["max", "min"])
    if wide:
        case["binval"] = rng.choice(WIDE_BINVALS)
        case["binval_value"] = bool(exact(case["binval"]))
    if held:
        case["held"] = True
    for _ in range(100):
        draw = MatrixDraw(rng, backend, wide, held)
        draw.halves = draw.halves and not plain
        if form == "addRange":
            lc, lo_side = draw.pair("expr", "range")
            hi_side = lo_side + abs(draw.small()) if held else draw.pair("expr", "range")[1]
            case["lc"] = draw.written(lc, "expr")
            case["lo"], case["hi"] = draw.written(lo_side, "range"), draw.written(hi_side, "range")
            a, b = case["lo"][1], case["hi"][1]
            if not _isnan(a) and not _isnan(b) and a > b:
                case["lo"], case["hi"] = case["hi"], case["lo"]  # addRange refuses lo > hi as a caller's error
        else:
            lc, rc = draw.pair("expr", rpos)
            case["lc"], case["rc"] = draw.written(lc, "expr"), draw.written(rc, rpos)
        if wide:
            case["coefs"] = draw.coefficients(terms, "coef")
            case["rcoefs"] = draw.coefficients(rterms, "coef")
            case["refused"] = wide_refusal(draw, case) if rng.random() < 0.12 else None
            case["kinds"] = draw.shown
            if case["refused"] or wide_meaning(case, backend):
                return case
            continue
        case["kinds"] = draw.shown
        written = [case[k][0] for k in ("lc", "rc", "lo", "hi") if k in case]
        exact_only = backend in ("CP", "CP scaled", "CPLEX_CP") and not any(
            isinstance(w, (float, np.floating)) for w in written)
        if held or exact_only or matrix_is_nan(case) or matrix_optimum(case) == matrix_optimum(as_doubles(case)):
            return case
    raise AssertionError(f"no draw for seed {seed}")


def as_doubles(case):
    """The case with each number a double, as a package's operators would hand it on."""
    out = dict(case)
    for k in ("lc", "rc", "lo", "hi"):
        if k in case:
            out[k] = (case[k][0], double(case[k][1]))
    return out


# The back ends whose packages' operators turn every number into a double; the others keep
# them as written (pywraplp lazily, docplex its ints) or are quor's own (CpModel's scaled rows).
DOUBLES_BACKENDS = {"GUROBI", "SCIP_ORI"}
WIDE_BINVALS = [True, 0, np.array(1, dtype=np.uint8), np.array(0, dtype=np.int64), np.array(True),
                np.array(1.0, dtype=np.float16), Index(1), Index(0), Fraction(1), Decimal(0)]


def wide_meaning(case, backend):
    """Whether the wide case's row means one thing: the same compared exactly and within the
    tolerance (a side a hair off the grid, say 3 + 2**-70, means either), and on the back ends that
    hand doubles on, the same with every number a double. A side beyond a double is drawn
    with no inf or NaN beside it."""
    values = [case[k][1] for k in ("lc", "rc", "lo", "hi") if k in case]
    if any(abs(v) == BEYOND_DOUBLE for v in values if not isinstance(v, float)) and any(
            isinstance(v, float) for v in values):
        return False
    if matrix_is_nan(case):
        return True
    optimum = matrix_optimum(case)
    if optimum != matrix_optimum(case, exact=True):
        return False
    return backend not in DOUBLES_BACKENDS or optimum == matrix_optimum(as_doubles(case))


def _numpy_takes_one_element():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            float(np.array([1]))
        except TypeError:
            return False
    return True


# numpy before 2.3 converts a 1-element array to its item (with a DeprecationWarning): the packages'
# own operators then take one inside an expression or a comparison before quor sees it
NUMPY_TAKES_ONE_ELEMENT = _numpy_takes_one_element()


def wide_refusal(draw, case):
    """Puts one number quor refuses into the case: a 1-element array for a constant, a side or a
    coefficient, a coefficient beyond a double, or a binval neither 0 nor 1. Returns
    (what, the exceptions quor may raise for it)."""
    rng = draw.rng
    places = ["coef"] + [k for k in (("lo", "hi") if NUMPY_TAKES_ONE_ELEMENT else ("lc", "rc", "lo", "hi")) if k in case]
    if case["form"] in ("addIndicator", "addGenConstrIndicator"):
        places.append("binval")
    place = rng.choice(places)
    if place == "binval":
        case["binval"] = rng.choice([Fraction(1, 2**70), np.array([1]), 2, Decimal("1e400")])
        return f"binval {case['binval']!r}", {"ValueError"} | ({"TypeError"} if isinstance(case["binval"], np.ndarray) else set())
    if place == "coef":
        n = rng.randrange(len(case["coefs"]))
        c, left = case["terms"][n][0], case["coefs"][n][1]
        if rng.random() < 0.5 and not NUMPY_TAKES_ONE_ELEMENT:
            case["coefs"][n][0] = np.array([c])
            return f"coefficient np.array([{c}])", {"TypeError", "ValueError"}
        beyond = [w for k in draw.kinds("lcoef" if left else "coef") if (w := write(c * BEYOND_DOUBLE, k, rng)) is not None]
        case["coefs"][n][0] = rng.choice(beyond)
        return f"coefficient {type(case['coefs'][n][0]).__name__} {c} * 10**400", {"ValueError"}
    v = case[place][1]
    whole = int(v) if not isinstance(v, float) and v.denominator == 1 and abs(v) < 2**63 else 3
    case[place] = (np.array([whole]), case[place][1])
    return f"{place} np.array([{whole}])", {"TypeError", "ValueError"}


def _isnan(v):
    return isinstance(v, float) and math.isnan(v)


def matrix_rows(case):
    """The drawn row as gathered_holds' (terms, lc, sense, rterms, rc), one per side of a range."""
    if case["form"] == "addRange":
        lc = case["lc"][1]
        return [(case["terms"], lc, ">=", [], case["lo"][1]), (case["terms"], lc, "<=", [], case["hi"][1])]
    return [(case["terms"], case["lc"][1], case["sense"], case["rterms"], case["rc"][1])]


def matrix_is_nan(case):
    return any(_isnan(lc) or _isnan(rc) or _isnan(rc - lc) for _, lc, _, _, rc in matrix_rows(case))


def matrix_optimum(case, with_row=True, moved=False, exact=False):
    """(feasible, optimum) over the grid, as gathered_holds means the row; with moved, a side at
    exactly INFINITY is judged with the constant beside it moved onto it (as pyscipopt writes it);
    with exact, the side compared exactly."""
    P = np.array(list(itertools.product(*[[float(v) for v in g] for g in case["grids"]])), dtype=float)
    ok = np.ones(P.shape[0], dtype=bool)
    if with_row:
        holds_ = np.ones(P.shape[0], dtype=bool)
        for row in matrix_rows(case):
            holds_ &= gathered_holds(P, *(as_pyscipopt_moves(row) if moved else row), 1e-9, exact)
        form = case["form"]
        if form in ("addIndicator", "addGenConstrIndicator"):
            ok = (P[:, 2] != (1 if case.get("binval_value", case["binval"]) else 0)) | holds_
        elif form == "addConstrOr":
            v, sense, k = case["simple"]
            ok = holds_ | compare(P[:, v], sense, k, 1e-9)
        else:
            ok = holds_
    if not ok.any():
        return False, None
    obj = P[ok] @ np.array(case["obj"], dtype=float)
    return True, float(obj.max() if case["sense_obj"] == "max" else obj.min())


def matrix_model(backend):
    kind, sid, scale = MATRIX_BACKENDS[backend]
    m = quor.Model(sid) if kind == "Model" else quor.CpModel(sid, "", scale)
    if sid == "CPLEX_CP":
        m.Params.CpoptimizerPath = CPOPTIMIZER
    return m


def matrix_vars(m, case, backend):
    g = case["grids"]
    if backend == "CP scaled":
        x = m.addVar(float(g[0][0]), float(g[0][-1]), quor.INTEGER, "x", scale_factor=2)
    else:
        x = m.addVar(int(g[0][0]), int(g[0][-1]), quor.INTEGER, "x")
    return [x, m.addVar(g[1][0], g[1][-1], quor.INTEGER, "y"), m.addVar(0, 1, quor.BINARY, "b")]


def written_expr(V, terms, coefs):
    """The terms with their coefficients as written, each on its side of its variable."""
    e = None
    for (_, i), (w, left) in zip(terms, coefs):
        t = w * V[i] if left else V[i] * w
        e = t if e is None else e + t
    return e


def matrix_build(m, V, case):
    """Builds the drawn row with the packages' operators; returns the call that adds it in its form."""
    form, sense = case["form"], case["sense"]
    if "coefs" in case:
        lhs = written_expr(V, case["terms"], case["coefs"]) + case["lc"][0]
    else:
        lhs = expr(V, case["terms"]) + case["lc"][0]
    if form == "addRange":
        return lambda: m.addRange(lhs, case["lo"][0], case["hi"][0], "r")
    if not case["rterms"]:
        rhs = case["rc"][0]
    elif "rcoefs" in case:
        rhs = written_expr(V, case["rterms"], case["rcoefs"]) + case["rc"][0]
    else:
        rhs = expr(V, case["rterms"]) + case["rc"][0]
    if form == "addGenConstrIndicator":
        return lambda: m.addGenConstrIndicator(V[2], case["binval"], lhs, SENSES[sense], rhs, None, "r")
    row = lhs <= rhs if sense == "<=" else lhs >= rhs if sense == ">=" else lhs == rhs
    if form == "row":
        return lambda: m.addConstr(row, "r")
    if form == "addConstrs":
        return lambda: m.addConstrs((r for r in [row]), "r")
    if form == "addIndicator":
        return lambda: m.addIndicator(V[2], case["binval"], row, "r")
    v, s, k = case["simple"]
    return lambda: m.addConstrOr([row, V[v] <= k if s == "<=" else V[v] >= k], 1, CmpType.GREATER_EQUAL)


def matrix_add(m, V, case):
    """Adds the drawn row in its form."""
    return matrix_build(m, V, case)()


def matrix_answers(case, backend):
    """The answers the rule gives: ("raise", exception names) and / or (feasible, optimum) pairs."""
    sid = MATRIX_BACKENDS[backend][1]
    operators = case["form"] in ("row", "addConstrs", "addIndicator", "addConstrOr")
    lc = case["lc"][1]
    rc = case.get("rc", (None, 0))[1]
    in_expr = [lc] + ([rc] if case["rterms"] else [])
    raises, solves = set(), []
    if matrix_is_nan(case):
        raises.add("ValueError")
        if any(isinstance(v, float) for v in in_expr) or (operators and isinstance(rc, float)):
            # a NaN or infinite constant inside the package's own expression is the package's to refuse
            raises.add(_PACKAGE_REFUSALS.get(backend, "ValueError"))
    else:
        solves.append(matrix_optimum(case))
        if case.get("held"):
            solves.append(matrix_optimum(as_doubles(case)))  # as the package's doubles read it
            if sid == "CPLEX" and docplex_cuts(case):
                raises.add("ValueError")  # docplex held one of them as 1e20, its infinity
        if sid == "SCIP_ORI" and operators:
            row = matrix_rows(case)[0]
            if pyscipopt_refuses(row):
                raises.add("AssertionError")  # pyscipopt refuses an infinite constant in its expressions
            if pyscipopt_moves(row):
                solves.append(matrix_optimum(case, moved=True))  # pyscipopt moves the constant onto the side
        if sid in ("SCIP", "CBC", "HIGHS") and operators and isinstance(lc, float) and isinstance(rc, float):
            raises.add("ValueError")  # pywraplp's row keeps no trace of which infinite side was written
        if sid == "CPLEX" and operators and (case["sense"], lc) in (("<=", -math.inf), (">=", math.inf)):
            # docplex holds x - y + inf - inf as -inf too (1e20 - inf): an infinite constant that leaves
            # the row open may be inf - inf, which quor refuses
            raises.add("ValueError")
    return raises, solves


def docplex_cuts(case):
    """Whether a row has constants of 1e20 or more (about) on both sides, the same way: docplex may hold
    one of them as its infinity."""
    far = 10**20 - 10**12
    return any(not isinstance(lc, float) and not isinstance(rc, float) and min(abs(lc), abs(rc)) >= far
               and (lc > 0) == (rc > 0) for _, lc, _, _, rc in matrix_rows(case))


# Known faults, each failing strictly until mended: {(back end, seed or name): why}.
KNOWN_MATRIX = {}
KNOWN_CONCRETE = {}


def matrix_params(drawn=MATRIX_SEEDS, known=KNOWN_MATRIX):
    for backend, (kind, sid, _) in MATRIX_BACKENDS.items():
        marks = cp_skip(sid) if kind == "CpModel" else [] if installed(sid) else [pytest.mark.skip]
        for seed in drawn:
            why = known.get((backend, seed))
            extra = [pytest.mark.xfail(strict=True, reason=why)] if why else []
            yield pytest.param(backend, seed, marks=marks + extra, id=f"{backend}-{seed}")


@pytest.mark.parametrize("backend, seed", list(matrix_params()))
def test_drawn_rows_of_every_form_and_number_kind(backend, seed):
    # a row with constants written in every number kind, in every form: its constants gathered
    # exactly, then judged by the INFINITY rules; NaN and inf - inf refused, leaving the model as it was
    check_matrix_case(matrix_case(seed, backend), backend, f"seed {seed} on {backend}")


HELD_SEEDS = seeds(240)
KNOWN_HELD = {}


@pytest.mark.parametrize("backend, seed", list(matrix_params(HELD_SEEDS, KNOWN_HELD)))
def test_drawn_rows_with_constants_the_package_holds(backend, seed):
    # x + 10**30 <= 10**30 + 2 built by the package's own operators, in every form: the row means its
    # numbers exactly (x <= 2) or, where the package held a constant as a double, as doubles (x <= 0);
    # never a row that never holds or one that moves. docplex's of 1e20 or more may be refused instead
    check_matrix_case(matrix_case(seed, backend, held=True), backend, f"held seed {seed} on {backend}")


def check_matrix_case(case, backend, where):
    """Adds the drawn row, refused (the model as it was) or taken, and checks the optimum."""
    shown = f"{where}\ncase = {case!r}"
    raises, solves = matrix_answers(case, backend)
    m = matrix_model(backend)
    V = matrix_vars(m, case, backend)
    m.setObjective(expr(V, [[c, k] for k, c in enumerate(case["obj"]) if c]))
    before = m.numConstraints()
    try:
        matrix_add(m, V, case)
    except Exception as e:
        assert type(e).__name__ in raises, f"{type(e).__name__}: {e}: {shown}"
        assert m.numConstraints() == before, f"a refused call changed the model: {shown}"
        solves = [matrix_optimum(case, with_row=False)]
    else:
        assert solves, f"taken where {raises} is right: {shown}"
    matrix_solve(m, V, case, backend, solves, shown)


WIDE_SEEDS = seeds(180)
KNOWN_WIDE = {}


@pytest.mark.parametrize("backend, seed", list(matrix_params(WIDE_SEEDS, KNOWN_WIDE)))
def test_drawn_rows_of_wide_number_kinds(backend, seed):
    # the drawn matrix with big ints (2**63, 2**64, 10**30), Fractions and Decimals of denominators
    # beyond 64 bits, a side beyond a double (10**400: open with the sense, never met against it),
    # 0-d arrays of every dtype and __index__ objects as constants, sides, coefficients and binvals:
    # each read as the exact number it is. A 1-element array, a coefficient beyond a double or a binval
    # neither 0 nor 1 is refused (TypeError or ValueError, the packages' own operators' errors where
    # they refuse it first), leaving the model as it was
    case = matrix_case(seed, backend, wide=True)
    shown = f"wide seed {seed} on {backend}\ncase = {case!r}"
    m = matrix_model(backend)
    V = matrix_vars(m, case, backend)
    m.setObjective(expr(V, [[c, k] for k, c in enumerate(case["obj"]) if c]))
    before = m.numConstraints()
    if case["refused"]:
        what, allowed = case["refused"]
        shown = f"refused {what}: {shown}"
        raises, solves = set(), [matrix_optimum(case, with_row=False)]
    else:
        allowed, (raises, solves) = set(), matrix_answers(case, backend)
    try:
        add = matrix_build(m, V, case)
    except Exception as e:
        package = {"TypeError", "ValueError"} | _WIDE_PACKAGE_REFUSALS.get(backend, set()) if allowed else raises
        assert type(e).__name__ in package, f"{type(e).__name__} building the row: {e}: {shown}"
        solves = [matrix_optimum(case, with_row=False)]
    else:
        try:
            add()
        except Exception as e:
            assert type(e).__name__ in allowed | raises, f"{type(e).__name__}: {e}: {shown}"
            assert m.numConstraints() == before, f"a refused call changed the model: {shown}"
            solves = [matrix_optimum(case, with_row=False)]
        else:
            assert solves, f"taken where {allowed | raises} is right: {shown}"
    matrix_solve(m, V, case, backend, solves, shown)


def matrix_solve(m, V, case, backend, solves, shown):
    """Solves, and checks the answer against one of the expected (feasible, optimum) pairs."""
    status = m.optimize(quor.MAXIMIZE if case["sense_obj"] == "max" else quor.MINIMIZE)
    failures = []
    for expected in solves:
        try:
            if check_optimum(m, status, expected, shown, backend if backend in LINEAR else MATRIX_BACKENDS[backend][1]):
                point = [float(v.X) for v in V]
                assert any(all(abs(p - float(q)) <= 1e-6 for p, q in zip(point, row))
                           for row in itertools.product(*case["grids"])), f"{point} off the grid: {shown}"
            return
        except AssertionError as e:
            failures.append(str(e))
    pytest.fail("\n".join(failures))


# ---------------------------------------------------------------- pyscipopt as quor found it

_PYSCIPOPT_RECORD = r'''
import json, math, sys
import pyscipopt


def record():
    m = pyscipopt.Model()
    x, y = m.addVar("x"), m.addVar("y")
    rows = {
        "x + nan <= 0": lambda: x + float("nan") <= 0,
        "x + inf <= y + inf": lambda: x + math.inf <= y + math.inf,
        "x + inf <= 0": lambda: x + math.inf <= 0,
        "x - inf >= 0": lambda: x - math.inf >= 0,
        "x <= y + inf": lambda: x <= y + math.inf,
        "x + 3 <= 1e12": lambda: x + 3 <= 1e12,
        "x + 1e15 <= 1e12": lambda: x + 1e15 <= 1e12,
        "x + 3 >= -1e12": lambda: x + 3 >= -1e12,
        "x + 3 == 1e12": lambda: x + 3 == 1e12,
        "x <= nan": lambda: x <= float("nan"),
        "x + 3 <= inf": lambda: x + 3 <= math.inf,
        "x >= inf": lambda: x >= math.inf,
        "2 * x + y <= 5": lambda: 2 * x + y <= 5,
        "x == y": lambda: x == y,
    }
    out = {}
    for name, make in rows.items():
        try:
            c = make()
        except Exception as e:
            out[name] = ["raises", type(e).__name__]
        else:
            out[name] = [type(c).__name__, repr(c._lhs), repr(c._rhs), repr(sorted((str(t), v) for t, v in c.expr.terms.items()))]
    return out


before = record()
import quor
model = quor.Model("SCIP_ORI")
during = record()
del model
print(json.dumps([before, during, record()]))
'''


@pytest.mark.skipif(importlib.util.find_spec("pyscipopt") is None, reason="pyscipopt is not installed")
def test_pyscipopt_comparisons_are_the_same_once_a_scip_ori_model_exists():
    # quor leaves pyscipopt's own types as it found them: raw pyscipopt code in the same
    # process builds the same rows (or raises the same) before and after Model("SCIP_ORI")
    import json
    import subprocess
    done = subprocess.run([sys.executable, "-c", _PYSCIPOPT_RECORD], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    before, during, after = json.loads(done.stdout.strip().splitlines()[-1])
    changed = {k: (before[k], during[k], after[k]) for k in before if not before[k] == during[k] == after[k]}
    assert not changed, "\n".join(f"{k}: {v}" for k, v in changed.items())


# ---------------------------------------------------------------- concrete rows of every back end

_T = 1_700_000_000_000  # epoch milliseconds, an int every back end takes
_INF, _NAN = math.inf, math.nan
_ALL = list(MATRIX_BACKENDS)
_NO_CP = [b for b in _ALL if b != "CP"]  # CP-SAT's rows take no float (inf included)
_NO_DOCPLEX = [b for b in _ALL if b not in ("CPLEX", "CPLEX_CP")]  # docplex refuses a Fraction
_INF_IN_EXPR = {"SCIP_ORI": "AssertionError"}  # pyscipopt's own comparison refuses it

# name -> (back ends, x's bounds (scale factor on "CP scaled"), add(m, x, y, b), objective(x, y, b),
#          sense, expected: an ObjVal, "infeasible", "unbounded" or an exception type; and other
#          answers some back ends may give {back end: answer}).
CONCRETE_ROWS = {
    # inf - inf inside an indicator or an or-row is NaN; rows that always hold are taken
    "ind x + y + inf <= inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addIndicator(b, True, x + y + _INF <= _INF),
                               lambda x, y, b: x + y + 5 * b, "max", ValueError, _INF_IN_EXPR),
    "ind x - inf >= -inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addIndicator(b, True, x - _INF >= -_INF),
                            lambda x, y, b: x + y + 5 * b, "max", ValueError, _INF_IN_EXPR),
    "or x + y + inf <= inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addConstrOr([x + y + _INF <= _INF, x <= 3], 1,
                                                                                 CmpType.GREATER_EQUAL),
                              lambda x, y, b: x + y, "max", ValueError, _INF_IN_EXPR),
    "gci x - inf <= inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x - _INF, _LE, _INF),
                           lambda x, y, b: x + y + 5 * b, "max", 25, {}),
    "gci x - inf <= -INFINITY": (_NO_CP, (0, 10), lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x - _INF, _LE,
                                                                                             -quor.INFINITY),
                                 lambda x, y, b: x + y + 5 * b, "max", 25, {}),
    # a NaN built by the package's own operators
    "row (x + y + inf) - inf <= 5": (_NO_CP, (0, 10), lambda m, x, y, b: m.addConstr((x + y + _INF) - _INF <= 5),
                                     lambda x, y, b: x + y, "max", ValueError, _INF_IN_EXPR),
    "ind (x + y + inf) - inf <= 5": (_NO_CP, (0, 10),
                                     lambda m, x, y, b: m.addIndicator(b, True, (x + y + _INF) - _INF <= 5),
                                     lambda x, y, b: x + y, "max", ValueError, _INF_IN_EXPR),
    "or (x + y + inf) - inf <= 5": (_NO_CP, (0, 10),
                                    lambda m, x, y, b: m.addConstrOr([(x + y + _INF) - _INF <= 5], 1, CmpType.GREATER_EQUAL),
                                    lambda x, y, b: -x - y, "max", ValueError, _INF_IN_EXPR),
    # np.float32's value as a double, and arithmetic in doubles
    "ind x + float32(-1e12) >= -1e11": (_ALL, (0, 10),
                                        lambda m, x, y, b: m.addIndicator(b, False, x + np.float32(-1e12) >= -10**11),
                                        lambda x, y, b: x, "max", 10, {}),
    "or x + float32(-1e12) >= -1e11": (_ALL, (0, 10),
                                       lambda m, x, y, b: m.addConstrOr([x + np.float32(-1e12) >= -10**11, x <= 4], 1,
                                                                        CmpType.GREATER_EQUAL),
                                       lambda x, y, b: x, "max", 4, {}),
    "row -x + 1.7e12 == y + float32(1.7e12 + 5)": ([b for b in _NO_CP if b != "CP scaled"], (0, 10),
                                                   lambda m, x, y, b: m.addConstr(-x + 1.7e12 == y + np.float32(1.7e12 + 5)),
                                                   lambda x, y, b: x + y, "max", "infeasible", {}),
    # a scaled CpModel reads the float32 by its decimal text, 1.7e+12, as its scaling reads a float
    "scaled row -x + 1.7e12 == y + float32(1.7e12 + 5)": (["CP scaled"], (0, 10),
                                                          lambda m, x, y, b: m.addConstr(-x + 1.7e12 == y + np.float32(1.7e12 + 5)),
                                                          lambda x, y, b: x + y, "max", 0, {}),
    # ranges read with their constants gathered
    "range x + y + T, T + 2, T + 5": (_ALL, (0, 10), lambda m, x, y, b: m.addRange(x + y + _T, _T + 2, _T + 5),
                                      lambda x, y, b: x + y, "max", 5, {}),
    "range x + y + inf, 0, inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addRange(x + y + _INF, 0, _INF),
                                  lambda x, y, b: x + y, "max", ValueError, _INF_IN_EXPR),
    "range x + y - inf, 0, 5": (_NO_CP, (0, 10), lambda m, x, y, b: m.addRange(x + y - _INF, 0, 5),
                                lambda x, y, b: x + y, "max", "infeasible", _INF_IN_EXPR),
    # CpModel's or-rows gather their constants first
    "or x + T >= T + 5, x + T <= T - 100": (_ALL, (0, 10),
                                            lambda m, x, y, b: m.addConstrOr([x + _T >= _T + 5, x + _T <= _T - 100], 1,
                                                                             CmpType.GREATER_EQUAL),
                                            lambda x, y, b: x, "min", 5, {}),
    # numbers by type: a Fraction side is read with its constant, at exactly -INFINITY it is open
    "ind x + int64(-T) >= Fraction(-T + 5)": (_NO_DOCPLEX, (0, 10),
                                              lambda m, x, y, b: m.addIndicator(b, True, x + np.int64(-_T) >= Fraction(-_T + 5)),
                                              lambda x, y, b: 10 * b - x, "max", 5, {}),
    "ind x >= Fraction(-INFINITY)": (_NO_DOCPLEX, (-5, 5),
                                     lambda m, x, y, b: m.addIndicator(b, True, x >= Fraction(-10**12)),
                                     lambda x, y, b: 10 * b - x, "max", 15, {}),
    "scaled x + C >= C + 11/2": (["CP scaled"], (0, 10, 2),
                                 lambda m, x, y, b: m.addConstr(x + Fraction(2**53 + 1) >= Fraction(2**53 + 1) + Fraction(11, 2)),
                                 lambda x, y, b: x, "min", 5.5, {}),
    **{f"scaled gci x + {t!r} >= {t!r} + 5": (["CP scaled"], (0, 10, 2),
                                              lambda m, x, y, b, t=t: (m.addConstr(b == 1), m.addGenConstrIndicator(b, True, x + t, _GE, t + 5)),
                                              lambda x, y, b: x, "min", 5, {})
       for t in (1e12 - 1, 1e12, 1.7e12, 1e15)},
    # a side at exactly INFINITY on the side of the sense is open
    "ind x + inf <= INFINITY": (_NO_CP, (-3, 3), lambda m, x, y, b: m.addIndicator(b, 1, x + _INF <= quor.INFINITY),
                                lambda x, y, b: 10 * b + x, "max", 13, {"SCIP_ORI": "AssertionError"}),
    "or x + 1e15 <= int64(INFINITY)": (_ALL, (-3, 3),
                                       lambda m, x, y, b: m.addConstrOr([x + 10**15 <= np.int64(10**12), x >= 5], 1,
                                                                        CmpType.GREATER_EQUAL),
                                       lambda x, y, b: x, "max", 3, {"SCIP_ORI": "infeasible"}),
    "gci z - x + 1e6 <= 1e12 + 1e6, z open": (list(LINEAR), (0, 10),
                                              lambda m, x, y, b: m.addGenConstrIndicator(
                                                  b, 1, y - x + 1e6, _LE, 1e12 + 1e6),
                                              lambda x, y, b: y + b, "max", "unbounded", {}),
    # inf - inf, and an infinite side, on CpModel as on Model
    "row x + inf <= y + inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addConstr(x + _INF <= y + _INF),
                               lambda x, y, b: x, "max", ValueError, _INF_IN_EXPR),
    "ind x + inf <= y + inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addIndicator(b, True, x + _INF <= y + _INF),
                               lambda x, y, b: x, "max", ValueError, _INF_IN_EXPR),
    "or x + inf <= y + inf": (_NO_CP, (0, 10),
                              lambda m, x, y, b: m.addConstrOr([x + _INF <= y + _INF, x <= 2], 1, CmpType.GREATER_EQUAL),
                              lambda x, y, b: x, "max", ValueError, _INF_IN_EXPR),
    "or x >= inf, x <= 2": (_NO_CP, (0, 10), lambda m, x, y, b: m.addConstrOr([x >= _INF, x <= 2], 1, CmpType.GREATER_EQUAL),
                            lambda x, y, b: x, "max", 2, {}),
    "row x + 3 <= inf": (_NO_CP, (0, 10), lambda m, x, y, b: m.addConstr(x + 3 <= _INF),
                         lambda x, y, b: x, "max", 10, {}),
    "range x, -inf, 4": (_ALL, (0, 10), lambda m, x, y, b: m.addRange(x + 0, -_INF, 4),
                         lambda x, y, b: x, "max", 4, {}),
}


def concrete_params():
    for name, (backends, *_rest) in CONCRETE_ROWS.items():
        for backend in backends:
            kind, sid, _ = MATRIX_BACKENDS[backend]
            marks = cp_skip(sid) if kind == "CpModel" else [] if installed(sid) else [pytest.mark.skip]
            known = KNOWN_CONCRETE.get((backend, name))
            extra = [pytest.mark.xfail(strict=True, reason=known)] if known else []
            yield pytest.param(backend, name, marks=marks + extra, id=f"{backend}-{name}")


def concrete_answer(m, backend, expected, shown):
    """Whether the solve gave the expected answer (an ObjVal, "infeasible" or "unbounded")."""
    sid = MATRIX_BACKENDS[backend][1]
    status = m.optimize(quor.MAXIMIZE if shown[1] == "max" else quor.MINIMIZE)
    if expected == "infeasible":
        return status in {quor.OptimizationStatus.INFEASIBLE, *NO_SOLUTION_STATUS.get(sid, ())}, status.name
    if expected == "unbounded":
        return status in {quor.OptimizationStatus.UNBOUNDED, *UNBOUNDED_STATUS.get(sid, ())}, status.name
    got = m.ObjVal if status == quor.OPTIMAL else status.name
    return status == quor.OPTIMAL and abs(m.ObjVal - expected) <= 1e-6, got


@pytest.mark.parametrize("backend, name", list(concrete_params()))
def test_concrete_rows_with_constants_on_every_back_end(backend, name):
    _, bounds, add, objective, sense, expected, others = CONCRETE_ROWS[name]
    m = matrix_model(backend)
    if len(bounds) == 3 and backend == "CP scaled":
        x = m.addVar(bounds[0], bounds[1], quor.INTEGER, "x", scale_factor=bounds[2])
    else:
        x = m.addVar(bounds[0], bounds[1], quor.INTEGER, "x")
    open_y = expected == "unbounded"
    y = m.addVar(0, None if open_y else 10, quor.CONTINUOUS if open_y else quor.INTEGER, "y")
    b = m.addVar(0, 1, quor.BINARY, "b")
    m.setObjective(objective(x, y, b))
    answers = [expected] + ([others[backend]] if backend in others else [])
    before = m.numConstraints()
    try:
        add(m, x, y, b)
    except Exception as e:
        refusals = [a for a in answers if isinstance(a, type) and isinstance(e, a) or a == type(e).__name__]
        assert refusals, f"{type(e).__name__}: {e}, where {answers} is right: {name} on {backend}"
        assert m.numConstraints() == before, f"a refused call changed the model: {name} on {backend}"
        return
    results = [concrete_answer(m, backend, a, (name, sense)) for a in answers if not isinstance(a, type)
               and a not in _INF_IN_EXPR.values() and a not in ("TypeError", "CpoException", "AssertionError")]
    assert any(ok for ok, _ in results), f"{[got for _, got in results] or 'taken'}, where {answers} is right: {name} on {backend}"


# ---------------------------------------------------------------- concrete rows of wide numbers

def _package_error(module, name):
    """A package's own exception class (Exception where the package is not installed)."""
    try:
        return getattr(importlib.import_module(module), name)
    except ImportError:
        return Exception


_KEEP_INTS = ["SCIP", "CBC", "HIGHS", "CPLEX", "CPLEX_CP", "CP scaled"]  # their expressions keep an int as written
_ALL_BUT_DOCPLEX = [b for b in MATRIX_BACKENDS if b not in ("CPLEX", "CPLEX_CP")]  # docplex refuses a Decimal
_WIDE_LE, _WIDE_GE, _WIDE_EQ = CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL, CmpType.EQUAL

# name -> (back ends, add(m, x, b), objective(x, b) to maximise, the optimum or the exception type, and
#          other answers some back ends give {back end: answer}); x integer in [0, 10] (in halves on
#          "CP scaled"), b binary.
WIDE_CONCRETE = {
    "row x + 2**63 <= 2**63 + 2": (_KEEP_INTS, lambda m, x, b: m.addConstr(x + 2**63 <= 2**63 + 2),
                                   lambda x, b: x, 2, {}),
    "ind binval Fraction(1, 2**70)": (list(MATRIX_BACKENDS), lambda m, x, b: m.addIndicator(b, Fraction(1, 2**70), x <= 2),
                                      lambda x, b: x + 10 * b, ValueError, {}),
    "gci binval np.array([1])": (list(MATRIX_BACKENDS),
                                 lambda m, x, b: m.addGenConstrIndicator(b, np.array([1]), x, _WIDE_LE, 2),
                                 lambda x, b: x + 10 * b, (TypeError, ValueError), {}),
    "gci x + Fraction(1, 10**20) <= 2": (["SCIP", "CBC", "HIGHS", "GUROBI", "SCIP_ORI"],
                                         lambda m, x, b: m.addGenConstrIndicator(b, 1, x + Fraction(1, 10**20), _WIDE_LE, 2),
                                         lambda x, b: x + 10 * b, 12, {}),
    "gci x + 7 <= Decimal(10)/3 + 7": ([b for b in MATRIX_BACKENDS if b != "CP"],
                                       lambda m, x, b: m.addGenConstrIndicator(b, True, x + 7, _WIDE_LE, Decimal(10) / Decimal(3) + 7),
                                       lambda x, b: x + 10 * b, 13, {}),
    "row x <= Decimal(10)/3": (_ALL_BUT_DOCPLEX, lambda m, x, b: m.addConstr(x <= Decimal(10) / Decimal(3)),
                               lambda x, b: x, 3, {"CP": TypeError}),  # as x <= 2.5 on CP-SAT's whole rows
    "gci x <= Decimal('1e400')": (list(MATRIX_BACKENDS),
                                  lambda m, x, b: m.addGenConstrIndicator(b, True, x, _WIDE_LE, Decimal("1e400")),
                                  lambda x, b: x + 10 * b, 20, {}),
    "gci x >= Decimal('1e400')": (list(MATRIX_BACKENDS),
                                  lambda m, x, b: m.addGenConstrIndicator(b, True, x, _WIDE_GE, Decimal("1e400")),
                                  lambda x, b: x + 10 * b, 10, {}),
    "gci x >= -10**400": (list(MATRIX_BACKENDS), lambda m, x, b: m.addGenConstrIndicator(b, True, x, _WIDE_GE, -10**400),
                          lambda x, b: x + 10 * b, 20, {}),
    "range x, 0, Decimal('1e400')": (list(MATRIX_BACKENDS), lambda m, x, b: m.addRange(x + 0, 0, Decimal("1e400")),
                                     lambda x, b: x, 10, {}),
    "range x, -Decimal('1e400'), 4": (list(MATRIX_BACKENDS), lambda m, x, b: m.addRange(x + 0, -Decimal("1e400"), 4),
                                      lambda x, b: x, 4, {}),
    "row x * 10**400 <= 1": (list(MATRIX_BACKENDS), lambda m, x, b: m.addConstr(x * 10**400 <= 1),
                             lambda x, b: x, ValueError, {"GUROBI": TypeError}),  # gurobipy's own Var * int
    "row x * Decimal('1e400') <= 1": (_ALL_BUT_DOCPLEX, lambda m, x, b: m.addConstr(x * Decimal("1e400") <= 1),
                                      lambda x, b: x, ValueError, {}),
    "range x, np.array(3), 10": (list(MATRIX_BACKENDS), lambda m, x, b: m.addRange(x + 0, np.array(3), 10),
                                 lambda x, b: -x, -3, {}),
    "range x, np.array([3]), 10": (list(MATRIX_BACKENDS), lambda m, x, b: m.addRange(x + 0, np.array([3]), 10),
                                   lambda x, b: -x, (TypeError, ValueError), {}),
    **{f"gci x <= np.array(3, {t.__name__})": (list(MATRIX_BACKENDS),
                                               lambda m, x, b, t=t: m.addGenConstrIndicator(b, True, x, _WIDE_LE, np.array(3, dtype=t)),
                                               lambda x, b: x + 10 * b, 13, {})
       for t in (np.int8, np.uint8, np.int64, np.uint64, np.float16, np.float32, np.float64)},
    "gci x <= Index(3)": (list(MATRIX_BACKENDS), lambda m, x, b: m.addGenConstrIndicator(b, True, x, _WIDE_LE, Index(3)),
                          lambda x, b: x + 10 * b, 13, {}),
    "ind binval Index(0)": (list(MATRIX_BACKENDS), lambda m, x, b: m.addIndicator(b, Index(0), x <= 2),
                            lambda x, b: x + 10 * b, 20, {}),
    # a 0-d array is the number it holds: refused where 2.5 is (CP-SAT's whole rows)
    "row x >= np.array(2.5)": ([b for b in MATRIX_BACKENDS if b != "CPLEX_CP"],
                               lambda m, x, b: m.addConstr(x >= np.array(2.5)),
                               lambda x, b: -x, -3, {"CP": TypeError, "CP scaled": -2.5}),
    "row x >= 2.5": (["CP"], lambda m, x, b: m.addConstr(x >= 2.5), lambda x, b: -x, TypeError, {}),
    # a coefficient of 2.5 however written: CP-SAT refuses it in a row, a scaled model takes it as written
    "row x * np.array(2.5) <= 6": (["GUROBI", "SCIP_ORI", "CPLEX", "CP", "CP scaled"],
                                   lambda m, x, b: m.addConstr(x * np.array(2.5) <= 6), lambda x, b: x, 2, {"CP": TypeError}),
    "row np.array(2.5) * x <= 6": (list(MATRIX_BACKENDS), lambda m, x, b: m.addConstr(np.array(2.5) * x <= 6),
                                   lambda x, b: x, 2, {"CP": TypeError}),
    "row x * 2.5 <= 6": (list(MATRIX_BACKENDS), lambda m, x, b: m.addConstr(x * 2.5 <= 6), lambda x, b: x, 2,
                         {"CP": TypeError}),
    # an infinite constant with an expression on the right: judged as lhs - rhs against 0
    "gci x + float32(-inf) <= b + 5": (list(MATRIX_BACKENDS),
                                       lambda m, x, b: m.addGenConstrIndicator(b, True, x + np.float32(-math.inf), _WIDE_LE, b + 5),
                                       lambda x, b: x + 10 * b, 20, {}),
    "gci x - inf >= b + 5": (list(MATRIX_BACKENDS),
                             lambda m, x, b: m.addGenConstrIndicator(b, True, x - math.inf, _WIDE_GE, b + 5),
                             lambda x, b: x + 10 * b, 10, {}),
    # the big-M of a row whose side lies beyond 2**53 (an int on CP-SAT, exactly what the row needs)
    "or x + 2**53 + 1 <= -INFINITY, x <= 4": (list(MATRIX_BACKENDS),
                                              lambda m, x, b: m.addConstrOr([x + 2**53 + 1 <= -10**12, x <= 4], 1, _WIDE_GE),
                                              lambda x, b: x, 4, {"CP scaled": TypeError}),
    # an or-row's big-M beyond 2**53, rounded up where the engine holds doubles
    "or -x - 17 * 10**17 == INFINITY, b >= 1": (["SCIP", "CBC", "HIGHS", "SCIP_ORI", "CP", "CPLEX_CP"],
                                                lambda m, x, b: m.addConstrOr([-x - 17 * 10**17 == 10**12, b >= 1], 1, _WIDE_GE),
                                                lambda x, b: x - 10 * b, 0, {}),
    # a big-M from bounds beside a fractional side, which CP Optimizer compares in doubles
    "gci x + 10 == Fraction(4, 3), binval 0": (list(MATRIX_BACKENDS),
                                               lambda m, x, b: m.addGenConstrIndicator(b, 0, x + 10, _WIDE_EQ, Fraction(4, 3)),
                                               lambda x, b: x - 10 * b, 0, {"CP": TypeError}),
    # a side at exactly INFINITY with a constant beyond CP-SAT's ints beside it: that side holds
    "range x + 10**30, INFINITY, 10**30 + 5": (["SCIP", "CBC", "HIGHS", "CPLEX", "CP scaled", "CPLEX_CP"],
                                              lambda m, x, b: m.addRange(x + 10**30, 10**12, 10**30 + 5), lambda x, b: x, 5, {}),
    "range x - 10**30, -10**30 + 2, -INFINITY": (["SCIP", "CBC", "HIGHS", "CP scaled", "CPLEX_CP"],
                                                 lambda m, x, b: m.addRange(x - 10**30, -10**30 + 2, -1e12),
                                                 lambda x, b: -x, -2, {}),
    "range np.array([1]) * x, 0, 4": (["CP", "CP scaled", "CPLEX_CP"],
                                      lambda m, x, b: m.addRange(np.array([1]) * x + 0, 0, 4), lambda x, b: x, TypeError, {}),
    # numpy's operators make an array of rows of a 1-element array: refused where quor reads the row
    **{f"{form} np.array([2]) * x <= 5": (list(LINEAR), add, lambda x, b: x, (TypeError, ValueError),
                                          {"GUROBI": (TypeError, _package_error("gurobipy", "GurobiError")),
                                           "CPLEX": (TypeError, _package_error("docplex.mp.utils", "DOcplexException"))})
       for form, add in [("row", lambda m, x, b: m.addConstr(np.array([2]) * x <= 5)),
                         ("addConstrs", lambda m, x, b: m.addConstrs(r for r in [np.array([2]) * x <= 5])),
                         ("ind", lambda m, x, b: m.addIndicator(b, 1, np.array([2]) * x <= 5)),
                         ("or", lambda m, x, b: m.addConstrOr([np.array([2]) * x <= 5, x >= 2], 1, _WIDE_GE)),
                         ("range", lambda m, x, b: m.addRange(np.array([2]) * x, 1, 5))]},
    # min_value and max_value compared exactly: numpy's float against an int beyond a double overflows
    "range x, -10**400, np.float64(4)": (list(MATRIX_BACKENDS), lambda m, x, b: m.addRange(x + 0, -10**400, np.float64(4)),
                                         lambda x, b: x, 4, {}),
    "range x, 10**400, np.float64(4)": (list(LINEAR), lambda m, x, b: m.addRange(x + 0, 10**400, np.float64(4)),
                                        lambda x, b: x, ValueError, {}),
    # the row's constants gathered before the big-M term joins them (1e30 + M is 1e30 as a double)
    "gci 2x + 1e30 <= x + 1e30": (["SCIP", "CBC", "HIGHS", "GUROBI", "SCIP_ORI", "CP scaled"],
                                  lambda m, x, b: m.addGenConstrIndicator(b, True, 2 * x + 1e30, _WIDE_LE, x + 1e30),
                                  lambda x, b: x + 20 * b, 20, {}),
    # a side far beyond what the row reaches never holds (binvar takes the other value), with no M
    # of its size (HiGHS refuses a coefficient beyond 1e15)
    "gci x - 2**53 - 1 >= 10**12": (list(MATRIX_BACKENDS),
                                    lambda m, x, b: m.addGenConstrIndicator(b, 0, x - (2**53 + 1), _WIDE_GE, 10**12),
                                    lambda x, b: x - 10 * b, 0, {}),
    # (exactly INFINITY against the sense is the number 1e12, the constant gathered on it)
    **{f"or -x - {shown} >= 10**12, x <= 2": (list(LINEAR),
                                             lambda m, x, b, c=c: m.addConstrOr([-x - c >= 10**12, x <= 2], 1, _WIDE_GE),
                                             lambda x, b: x, 2, {})
       for shown, c in {"17 * 10**17": 17 * 10**17}.items()},
    "gci x + 10**15 <= -10**12": (list(MATRIX_BACKENDS), lambda m, x, b: m.addGenConstrIndicator(b, 1, x + 10**15, _WIDE_LE, -10**12),
                                  lambda x, b: x + 10 * b, 10, {}),
}


def wide_concrete_params():
    for name, (backends, *_rest) in WIDE_CONCRETE.items():
        for backend in backends:
            kind, sid, _ = MATRIX_BACKENDS[backend]
            marks = cp_skip(sid) if kind == "CpModel" else [] if installed(sid) else [pytest.mark.skip]
            yield pytest.param(backend, name, marks=marks, id=f"{backend}-{name}")


@pytest.mark.parametrize("backend, name", list(wide_concrete_params()))
def test_concrete_rows_of_wide_numbers(backend, name):
    # each back end reads the number as it is and answers the same optimum, or refuses the call
    # with the same exception, leaving the model as it was
    _, add, objective, expected, others = WIDE_CONCRETE[name]
    expected = others.get(backend, expected)
    m = matrix_model(backend)
    if backend == "CP scaled":
        x = m.addVar(0, 10, quor.INTEGER, "x", scale_factor=2)
    else:
        x = m.addVar(0, 10, quor.INTEGER, "x")
    b = m.addVar(0, 1, quor.BINARY, "b")
    m.setObjective(objective(x, b))
    before = m.numConstraints()
    if isinstance(expected, (type, tuple)):
        with pytest.raises(expected):
            add(m, x, b)
        assert m.numConstraints() == before, f"a refused call changed the model: {name} on {backend}"
        return
    add(m, x, b)
    status = m.optimize(quor.MAXIMIZE)
    got = m.ObjVal if status == quor.OPTIMAL else status.name
    assert status == quor.OPTIMAL and abs(m.ObjVal - expected) <= 1e-6, f"{got}, where {expected} is right: {name} on {backend}"


# The first number quor reads in a process takes paths a later one does not: a fresh interpreter.
_FRESH_BINVAL = r'''
import sys
from fractions import Fraction
import quor

m = quor.CpModel(sys.argv[1]) if sys.argv[1] in ("CP", "CPLEX_CP") else quor.Model(sys.argv[1])
x, b = m.addVar(0, 10, quor.INTEGER, "x"), m.addVar(0, 1, quor.BINARY, "b")
try:
    m.addIndicator(b, Fraction(1, 2**70), x <= 2)
except Exception as e:
    print(type(e).__name__, m.numConstraints())
else:
    print("taken", m.numConstraints())
'''


@pytest.mark.parametrize("solver_id", [pytest.param(s, marks=cp_skip(s)) for s in CP] + ["SCIP"])
def test_a_binval_of_a_long_fraction_is_refused_in_a_fresh_interpreter(solver_id):
    # Fraction(1, 2**70) is no binval: ValueError on every back end, first call in the process too
    import subprocess
    done = subprocess.run([sys.executable, "-c", _FRESH_BINVAL, solver_id], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-2:] == ["ValueError", "0"], done.stdout + done.stderr
