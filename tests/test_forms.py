"""The forms users write are taken: every adding operation of Model and CpModel (the entries of
test_refusals, on its fixture), every everyday form of each of its arguments, on every back end
of the operation. The call with the form leaves the model as a twin that made the plain call
(counts, written file, optimum).

The plain arguments are written over symbols (a variable, a sum, a product by a number, a
comparison), so that a form, a function of the plain value, can write them another way: by
keyword, numpy's numbers and other numeric types for numbers, bools for 0/1, other iterables
for lists, sums for +-built expressions, a number on the other side. A form that a back end
documents as refused is left out in LEFT_OUT, with its reason."""
import inspect
import math
import operator
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace
from typing import Any, Callable

import numpy as np
import pytest

from model_state import state
from quor import CmpType, Vtype, tupledict
from test_refusals import CP, ENTRIES, build_full, default_objective, make_call, operation

OR_TOOLS = ("CBC", "SCIP", "HIGHS", "CLP", "GLOP", "PDLP")
MODEL = (*OR_TOOLS, "GUROBI", "SCIP_ORI", "CPLEX")


# ---- the plain arguments as symbols --------------------------------------------------------------

class Sym:
    """A value of the fixture as the plain arguments write it."""
    __hash__ = object.__hash__

    def __add__(self, other):
        return Op("+", self, other)

    def __radd__(self, other):
        return Op("+", other, self)

    def __sub__(self, other):
        return Op("-", self, other)

    def __mul__(self, other):
        return Op("*", self, other)

    def __rmul__(self, other):
        return Op("*", other, self)

    def __le__(self, other):
        return Op("<=", self, other)

    def __ge__(self, other):
        return Op(">=", self, other)

    def __eq__(self, other):
        return Op("==", self, other)


@dataclass(frozen=True, eq=False)
class Var(Sym):
    name: str  # the fixture's attribute: a variable, an interval or a handle


@dataclass(frozen=True, eq=False)
class Op(Sym):
    op: str
    a: Any
    b: Any


OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "<=": operator.le, ">=": operator.ge,
       "==": operator.eq}
COMPARISONS = ("<=", ">=", "==")


class Symbols:
    """build_full's fixture as symbols: any attribute but its kind and back end is a Var."""

    def __init__(self, solver):
        self.solver, self.kind = solver, "CpModel" if solver in CP else "Model"

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return Var(name)


def realize(value, v, style=None):
    """The value on the fixture v, written with the package's operators; style(op, realize) may write
    an operation another way (None: as written)."""
    if isinstance(value, Var):
        return getattr(v, value.name)
    if isinstance(value, Op):
        made = style and style(value, lambda x: realize(x, v, style))
        if made is not None:
            return made
        return OPS[value.op](realize(value.a, v, style), realize(value.b, v, style))
    if isinstance(value, (list, tuple)):
        return type(value)(realize(x, v, style) for x in value)
    return value


def holds(value, pick):
    return pick(value) or isinstance(value, (list, tuple)) and any(holds(x, pick) for x in value)


def walk(value, pick, change):
    """The value with change(x) for each x that pick(x), through lists and tuples (not into symbols)."""
    if pick(value):
        return change(value)
    if isinstance(value, (list, tuple)):
        return type(value)(walk(x, pick, change) for x in value)
    return value


def last_var(value):
    if isinstance(value, Var):
        return value
    if isinstance(value, (list, tuple)):
        found = [f for f in map(last_var, value) if f is not None]
        return found[-1] if found else None
    return None


def replace_last_var(value, by):
    target = last_var(value)
    return walk(value, lambda x: x is target, lambda x: by)


def terms(op):
    return [*terms(op.a), *terms(op.b)] if isinstance(op, Op) and op.op == "+" else [op]


def is_int(x):
    return type(x) is int


def is_bool(x):
    return type(x) is bool


def is_sum(x):
    return isinstance(x, Op) and (x.op == "+" or x.op in COMPARISONS and is_sum(x.a))


def is_row_of_number(x):
    return isinstance(x, Op) and x.op in COMPARISONS and isinstance(x.b, (int, float))


# ---- the forms -------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Form:
    fits: Callable      # (plain) -> whether the plain value holds what the form rewrites
    make: Callable      # (plain, v, m) -> the user's form of the plain value, on the fixture v of model m
    kinds: frozenset | None = None  # the argument kinds it is for (None: any)
    fixture: tuple | None = None    # (vtype, ub): a variable q of it, in the model and its twin, stands for
                                    # the argument's last variable (the written files then differ by its type)
    only: frozenset | None = None   # the arguments it is for, as "operation.argument" (None: any)


def numbers(change, pick=is_int, kinds=None):
    """change(n) for every plain number n of the argument."""
    return Form(lambda p: holds(p, pick), lambda p, v, m: realize(walk(p, pick, change), v), kinds)


def iterable(make):
    """make(list) in place of a list."""
    return Form(lambda p: type(p) is list, lambda p, v, m: make(realize(p, v)))


def summed(summer):
    """A +-built expression (alone or as a row's side) written as summer(m, its terms)."""
    def make(p, v, m):
        return realize(p, v, lambda op, r: summer(m, [r(t) for t in terms(op)]) if op.op == "+" else None)
    return Form(lambda p: holds(p, is_sum), make, frozenset({"row", "rows", "expr", "objective"}))


def number_left(p, v, m):
    mirror = {"<=": operator.ge, ">=": operator.le, "==": operator.eq}
    return realize(p, v, lambda op, r: mirror[op.op](op.b, r(op.a)) if is_row_of_number(op) else None)


class I(int):
    """An int subclass, as enums and pandas' integers are."""


LITERALS = frozenset({"bin", "implied", "bins", "arcs"})

FORMS = {
    # numbers
    "np.int64": numbers(np.int64),
    "np.int32": numbers(np.int32),
    "np.float64": numbers(np.float64),
    "np.float32": numbers(np.float32),
    "np.array(n)": numbers(np.array),
    "int subclass": numbers(I),
    "whole float": numbers(float),
    "Fraction": numbers(Fraction),
    "Decimal": numbers(Decimal),
    # bools where 0/1 is meant, and numbers where a bool literal is
    "bool": numbers(bool, kinds=frozenset({"binval"})),
    "np.bool_": numbers(np.bool_, kinds=frozenset({"binval"})),
    "np.bool_ for a bool": numbers(np.bool_, pick=is_bool, kinds=frozenset({"row", "rows", *LITERALS})),
    "literal 0/1": numbers(int, pick=is_bool, kinds=LITERALS),
    "literal np.int64": numbers(lambda b: np.int64(int(b)), pick=is_bool, kinds=LITERALS),
    "literal np.int32": numbers(lambda b: np.int32(int(b)), pick=is_bool, kinds=LITERALS),
    "literal int subclass": numbers(lambda b: I(int(b)), pick=is_bool, kinds=LITERALS),
    # an SOS type as its int
    "SOS type as int": Form(lambda p: True, lambda p, v, m: int(p.value), frozenset({"sos_type"})),
    "SOS type as np.int64": Form(lambda p: True, lambda p, v, m: np.int64(p.value), frozenset({"sos_type"})),
    # weights only order the members: the largest may be any larger number
    "largest weight inf": Form(lambda p: True, lambda p, v, m: [*p[:-1], math.inf], frozenset({"weights"})),
    "largest weight 10**400": Form(lambda p: True, lambda p, v, m: [*p[:-1], 10**400], frozenset({"weights"})),
    # other iterables for lists
    "tuple": iterable(tuple),
    # by index, as users write them (gurobipy names the rows of addConstrs by the generator's loop variables)
    "generator": iterable(lambda items: (items[i] for i in range(len(items)))),
    "map": iterable(lambda items: map(lambda x: x, items)),
    "iter": iterable(iter),
    "dict.values()": iterable(lambda items: dict(enumerate(items)).values()),
    "tupledict.values()": iterable(lambda items: tupledict(dict(enumerate(items))).values()),
    "list": Form(lambda p: type(p) is tuple, lambda p, v, m: list(realize(p, v)), frozenset({"pair"})),
    # sums
    "m.Sum": summed(lambda m, ts: m.Sum(ts)),
    "quicksum": summed(lambda m, ts: tupledict(dict(enumerate(ts))).quicksum()),
    # (Python hands 3 >= x to x's own <=, so this holds where numbers do not know the package's expressions)
    "number on the left": Form(lambda p: holds(p, is_row_of_number), number_left, frozenset({"row", "rows"})),
    # a variable of bounds 0 and 1 that is not BINARY, for the last binary of the argument
    "CONTINUOUS [0, 1]": Form(lambda p: holds(p, lambda x: isinstance(x, Var)),
                              lambda p, v, m: realize(replace_last_var(p, Var("q")), v),
                              frozenset({"bin", "implied", "bins"}), (Vtype.CONTINUOUS, 1)),
    # docplex.cp's implication of integers: a <= b (an antecedent beyond 1 is then held at 1 by b)
    "INTEGER [0, 3]": Form(lambda p: isinstance(p, Var), lambda p, v, m: v.q, frozenset({"bin", "implied"}), (Vtype.INTEGER, 3),
                           frozenset({"addCpImplication.a"})),
}


# ---- the forms of the whole call ------------------------------------------------------------------

# the methods of the entries whose call is their own, and their arguments in the method's order
METHOD = {
    "addVar (scaled)": (lambda m, v: m.addVar, lambda a: [0, 2.5, Vtype.CONTINUOUS, "z", *a]),
    "addVars": (lambda m, v: m.addVars, list),
    "addVarsFromDomain": (lambda m, v: m.addVarsFromDomain, list),
    "OnlyEnforceIf": (lambda m, v: v.h.OnlyEnforceIf, list),
}


def call_by(label, m, v, args, keywords):
    """The method with the arguments bound to the names inspect.signature documents: by keyword
    (keywords) or by position, where the parameter allows."""
    method, order = METHOD.get(label, (lambda m, v: getattr(m, operation(label)), list))
    method, args = method(m, v), order(args)
    positional, named = [], {}
    for param, value in zip(inspect.signature(method).parameters.values(), args):
        if param.kind is param.VAR_POSITIONAL:
            positional.append(value)
        elif param.kind is param.KEYWORD_ONLY or keywords or named:
            named[param.name] = value
        else:
            positional.append(value)
    return method(*positional, **named)


SENSES = ("lhs", "sense", "rhs")
MIRRORED = {CmpType.LESS_EQUAL: CmpType.GREATER_EQUAL, CmpType.GREATER_EQUAL: CmpType.LESS_EQUAL,
            CmpType.EQUAL: CmpType.EQUAL}


def number_lhs(label, entry, m, v, plain):
    """(lhs, sense, rhs) written as (rhs, the mirrored sense, lhs): the number on the left."""
    args = realize(plain, v)
    lhs, sense, rhs = (arguments(entry).index(a) for a in SENSES)
    args[lhs], args[sense], args[rhs] = args[rhs], MIRRORED[args[sense]], args[lhs]
    return make_call(label, entry, m, v, args)


@dataclass(frozen=True)
class CallForm:
    call: Callable          # (label, entry, m, v, plain)
    fits: Callable = lambda entry, plain: True
    same_file: bool = True  # False: the model may write the same rows another way


CALL_FORMS = {
    "positions": CallForm(lambda label, entry, m, v, plain: call_by(label, m, v, realize(plain, v), False)),
    "keywords": CallForm(lambda label, entry, m, v, plain: call_by(label, m, v, realize(plain, v), True)),
    # the row may be written with both sides negated (6a20b4c's was)
    "number as lhs": CallForm(number_lhs, lambda entry, plain: set(SENSES) <= set(arguments(entry))
                              and isinstance(plain[arguments(entry).index("rhs")], (int, float)), same_file=False),
}


# ---- other plain calls, for the forms of values the plain call of ENTRIES does not hold -------------

@dataclass(frozen=True)
class Variant:
    changes: dict   # argument -> (symbols, plain value) -> the plain value of the variant


def with_true(s, plain):
    return replace_last_var(plain, True)


M_100 = Variant({"M": lambda s, p: 100})
LITERAL = Variant({"literals": with_true})

VARIANTS = {
    "addConstr": {"True": Variant({"lin_expr": lambda s, p: True})},
    "addCpConstr": {"True": Variant({"lin_expr": lambda s, p: True})},
    "addConstrs": {"[..., True]": Variant({"lin_exprs": lambda s, p: [*p, True]})},
    "addConstrOr": {"[..., False]": Variant({"constrs": lambda s, p: [*p, False]}), "M 100": M_100},
    "addIndicator": {"False": Variant({"constr": lambda s, p: False})},
    "addGenConstrIndicator": {"lhs x + y": Variant({"lhs": lambda s, p: s.x + s.y}), "M 100": M_100},
    "addGenConstrMax": {"M 100": M_100}, "addGenConstrMin": {"M 100": M_100}, "addGenConstrAbs": {"M 100": M_100},
    # a constant among the literals
    **{op: {"[..., True]": Variant({"varList": with_true})}
       for op in ("addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr")},
    **{op: {"[..., True]": LITERAL} for op in ("addCpBoolTrueOr", "addCpBoolTrueAnd", "addCpAtLeastOneIsTrue",
                                            "addCpAtMostOneIsTrue", "addCpExactlyOneIsTrue", "addCpBoolTrueXor",
                                            "addCpExactlyNumIsTrue")},
    "addCpImplication": {"a True": Variant({"a": lambda s, p: True}), "b True": Variant({"b": lambda s, p: True})},
    "OnlyEnforceIf": {"True": Variant({"boolvar": lambda s, p: True})},
    "addCpBoolAssumptions": {"[..., True]": Variant({"boolvars": with_true})},
    **{op: {"arc literal True": Variant({"arcs": with_true})} for op in ("addCpCircuit", "addCpMultiCircuit")},
}

# a second kind of an argument, beside the entry's
MORE_KINDS = {("addSOS", "wts"): "weights"}


def arguments(entry):
    return [spec.split(":")[0] for spec in entry.kinds]


def kinds_of(label, entry, position):
    argument, kind = entry.kinds[position].split(":")
    return {kind, MORE_KINDS.get((label, argument), kind)}


def plain_of(label, variant, entry, solver):
    """The plain arguments over symbols: the entry's, with the variant's changes."""
    s = Symbols(solver)
    args = entry.args(s)
    for argument, change in (VARIANTS[label][variant].changes.items() if variant else ()):
        position = arguments(entry).index(argument)
        args[position] = change(s, args[position])
    return args


# ---- the pairs left out: refused as the docs say, or never taken and not promised -----------------

NUMBERS = {"np.int64", "np.int32", "np.float64", "np.float32", "np.array(n)", "int subclass", "whole float",
           "Fraction", "Decimal"}
FLOATS = {"np.float64", "whole float"}
ITERATORS = {"map", "iter", "dict.values()", "tupledict.values()"}
LITERAL_INTS = {"literal 0/1", "literal np.int64", "literal np.int32", "literal int subclass"}
AND_OR_XOR = {"addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"}
BOOL_ROWS = {"True", "[..., True]", "[..., False]"}


@dataclass(frozen=True)
class Out:
    forms: set | None       # None: every form, the call forms included
    labels: set | None      # operations (None: any)
    on: tuple
    reason: str             # why: what the docs say, or that 6a20b4c did not take it either and the docs are silent
    variants: set | None = None   # None: the plain call and every variant
    arguments: set | None = None  # None: any argument, and the call forms


LEFT_OUT = [
    Out(ITERATORS, {"addConstrs"}, (*OR_TOOLS, "CP"),
        'the rows come as a list, a tuple or a generator (RuntimeError "constraint conditions are not a set '
        'or list")'),
    Out({"np.bool_ for a bool"}, {"addConstr", "addConstrs", "addIndicator"}, (*OR_TOOLS, "GUROBI"),
        "a bool is a row where the package takes one; pywraplp and gurobipy take Python's, not numpy's"),
    Out(None, {"addConstr", "addConstrs"}, ("SCIP_ORI", "CPLEX"),
        "a bool is a row where the package takes one; pyscipopt takes none, docplex no False", BOOL_ROWS),
    Out(None, {"addConstrOr"}, (*MODEL, "CPLEX_CP"), 'a bool among the rows of addConstrOr is "CP"\'s',
        BOOL_ROWS),
    Out(None, {"addIndicator"}, (*OR_TOOLS, "SCIP_ORI", "CPLEX"),
        "an indicator's row is the package's row there, and a bool none (6a20b4c neither; docs silent)", {"False"}),
    Out({"np.bool_ for a bool"}, AND_OR_XOR, OR_TOOLS, "numpy's bool meets pywraplp's operators in the rows of and, "
        "or and xor (6a20b4c neither; docs silent)", {"[..., True]"}),
    Out({"np.bool_ for a bool"}, {"addGenConstrXOr"}, ("SCIP_ORI",), "numpy's bool meets pyscipopt's operators in the "
        "rows of xor (6a20b4c neither; docs silent)", {"[..., True]"}),
    Out(None, {"addGenConstrXOr"}, ("CPLEX",), "a constant meets docplex's operators in the rows of xor (6a20b4c "
        "neither; docs silent)", {"[..., True]"}),
    Out(LITERAL_INTS, None, ("CPLEX_CP",),
        "docplex.cp's literals are its boolean expressions and bools (OnlyEnforceIf takes no number)"),
    Out({"CONTINUOUS [0, 1]"}, AND_OR_XOR, ("GUROBI",),
        "Gurobi's and / or take binary variables; GUROBI's xor reads its operands as they do (6a20b4c too)"),
    Out({"CONTINUOUS [0, 1]"}, {"addGenConstrAnd", "addGenConstrOr"}, ("CPLEX",),
        "docplex's own and / or take binary variables"),
    Out({"CONTINUOUS [0, 1]"}, {"addIndicator", "addGenConstrIndicator"}, MODEL,
        "only on CpModel is a CONTINUOUS variable in [0, 1] binary (6a20b4c refused it too)"),
    Out({"INTEGER [0, 3]"}, {"addCpImplication"}, ("CP",),
        "CP-SAT's implication is of literals, a variable beyond [0, 1] is refused"),
    Out(NUMBERS - {"int subclass"}, {"addVars", "addVarsFromDomain"}, (*MODEL, *CP),
        'an index set is an int, a list, a tuple or a str (other numbers raise "error input")',
        arguments={"indices"}),
    Out(NUMBERS, {"addVars"}, ("GUROBI",), "GUROBI's addVars is gurobipy's", arguments={"indices"}),
    Out({"Fraction", "Decimal"}, {"addGenConstrMax", "addGenConstrMin"}, ("CPLEX_CP",),
        "docplex.cp refuses Fraction and Decimal", arguments={"array"}),
    Out({"Fraction", "Decimal"}, {"addGenConstrMax", "addGenConstrMin"}, ("GUROBI", "CPLEX"),
        "the docs take no Fraction or Decimal among the items of max and min: a clean refusal is as right "
        "(6a20b4c raised from the package)",
        arguments={"array"}),
    Out({"Fraction", "Decimal"}, {"newIntervalVar"}, ("GUROBI", "CPLEX"),
        "the size goes into gurobipy's or docplex's own sum (6a20b4c neither; docs silent)", arguments={"size"}),
    Out(FLOATS | {"np.float32"}, {"addGenConstrMax", "addGenConstrMin"}, ("CP",),
        "a float among the items reaches CP-SAT's rows (6a20b4c neither; docs silent)", arguments={"array"}),
    Out(FLOATS, {"addCpCircuit", "addCpMultiCircuit", "addCpGenConstrAutomaton", "addCpGenConstrFlowBalance"}, ("CP",),
        "nodes, states and levels go to CP-SAT's bindings, which take ints only (6a20b4c neither; docs silent)",
        arguments={"arcs", "starting_state", "final_states", "transition_triples", "min_level", "max_level"}),
]


def left_out(label, variant, argument, form, solver):
    for out in LEFT_OUT:
        if solver in out.on and (out.labels is None or operation(label) in out.labels) \
                and (out.variants is None or variant in out.variants) and (out.forms is None or form in out.forms) \
                and (out.arguments is None or argument in out.arguments):
            return out
    return None


# ---- the matrix ------------------------------------------------------------------------------------

def matrix():
    """(label, variant, argument or None for a form of the call, form, back end), left out or not."""
    for label, entry in ENTRIES.items():
        for variant in (None, *VARIANTS.get(label, ())):
            changed = VARIANTS[label][variant].changes if variant else None
            for solver in entry.on:
                plain = plain_of(label, variant, entry, solver)
                for form, call_form in CALL_FORMS.items():
                    if call_form.fits(entry, plain):
                        yield label, variant, None, form, solver
                for position, argument in enumerate(arguments(entry)):
                    if changed is not None and argument not in changed:
                        continue
                    kinds = kinds_of(label, entry, position)
                    for form, f in FORMS.items():
                        if variant and f.fixture:  # the plain call has them
                            continue
                        if (f.kinds is None or kinds & f.kinds) and (f.only is None or f"{operation(label)}.{argument}"
                                                                     in f.only) \
                                and f.fits(plain[position]):
                            yield label, variant, argument, form, solver


def case_id(label, variant, argument, form, solver):
    name = f"{label}[{variant}]" if variant else label
    return f"{name}-{argument}={form}-{solver}" if argument else f"{name}-{form}-{solver}"


CASES = [pytest.param(*case, id=case_id(*case)) for case in matrix() if not left_out(*case)]


def test_every_row_of_left_out_leaves_something_out():
    hit = {id(left_out(*case)) for case in matrix()}
    assert [out.reason for out in LEFT_OUT if id(out) not in hit] == []


def objective(v):
    """The objective of the comparison: it reaches the binaries too."""
    return default_objective(v) + 3 * v.b + 2 * v.c + v.d


def build(solver, entry, fixture):
    m, v = build_full(solver, entry)
    if fixture:
        vtype, ub = fixture
        v.q = m.addVar(0, ub, vtype, "q")
    return m, v


_twins = {}


def twin_state(label, variant, fixture, solver, path):
    """The state of a twin that made the plain call, kept for the next case."""
    key = (label, variant, fixture, solver)
    if key not in _twins:
        entry = ENTRIES[label]
        twin, tv = build(solver, entry, fixture)
        args = realize(plain_of(label, variant, entry, solver), tv) if variant else entry.args(tv)
        make_call(label, entry, twin, tv, args)
        _twins[key] = state(twin, None if entry.sets_objective else objective(tv), path)
    return _twins[key]


@pytest.mark.parametrize("label, variant, argument, form, solver", CASES)
def test_a_form_is_taken_as_the_plain_call(label, variant, argument, form, solver, tmp_path):
    entry = ENTRIES[label]
    plain = plain_of(label, variant, entry, solver)
    fixture = FORMS[form].fixture if argument else None
    m, v = build(solver, entry, fixture)
    judged, same_file = v, fixture is None
    if argument is None:
        CALL_FORMS[form].call(label, entry, m, v, plain)
        same_file = CALL_FORMS[form].same_file
    else:
        position = arguments(entry).index(argument)
        args = realize(plain, v)
        args[position] = FORMS[form].make(plain[position], v, m)
        if fixture:  # the objective reads q where the twin's reads the variable it stands for
            judged = SimpleNamespace(**vars(v))
            setattr(judged, last_var(plain[position]).name, v.q)
        make_call(label, entry, m, v, args)
    suffix = ".txt" if solver == "CP" else ".lp"
    got = state(m, None if entry.sets_objective else objective(judged), tmp_path / f"m{suffix}")
    want = twin_state(label, variant, fixture, solver, tmp_path / f"twin{suffix}")
    if same_file:
        assert got == want
    else:  # the same model written another way: a first-order solver (PDLP) may end a little apart
        assert (*got[:2], got[3]) == (*want[:2], want[3]) and near(got[4], want[4])


def near(a, b):
    return a == b or a is not None and b is not None and a == pytest.approx(b, rel=1e-6)
