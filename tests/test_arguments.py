"""How operations read their arguments: each argument is read once, before anything is built, and the
caller's own code it runs (a conversion, an iterator, a hash, a call back into the model) runs while it is
read. A call is then taken as a call with the values read, or refused with the model left as a twin that
never saw it."""
import importlib
import json
import math
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import quor

from model_state import cp_model, state
from quor import CmpType, Model, OptimizationStatus, SOSType, Vtype, _selftest

MODEL_BACK_ENDS = ["CBC", "SCIP", "HIGHS", "CLP", "GLOP", "PDLP", "GUROBI", "SCIP_ORI", "CPLEX"]
LP_BACK_ENDS = ["CLP", "GLOP", "PDLP"]  # they solve the relaxation
CP_BACK_ENDS = ["CP", "CPLEX_CP"]
ALL_BACK_ENDS = MODEL_BACK_ENDS + CP_BACK_ENDS
TESTS = Path(__file__).parent

pytestmark = [
    pytest.mark.filterwarnings("ignore:.*solves linear programs only:UserWarning"),
    pytest.mark.filterwarnings("ignore:.*big-M:RuntimeWarning"),
]


def new_model(solver):
    return cp_model(solver) if solver in CP_BACK_ENDS else Model(solver)


def snapshot(m, objective, tmp_path, tag):
    """`state` of max `objective`, the model written where its back end writes one."""
    return state(m, objective, tmp_path / (tag + (".txt" if m.solver_id == "CP" else ".lp")))


def outcome(call):
    """None where the call is taken, else what it raised."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - any refusal, judged by the model it leaves
        return e
    return None


def taken_or_refused(refused, got, taken, untouched):
    """A call taken builds what its twin given plain values builds; a refused one leaves the model as
    its twin that never saw the call."""
    if refused is None:
        assert got == taken, "taken, but not as its twin"
    else:
        assert got == untouched, f"refused ({type(refused).__name__}: {refused}), with the model changed"


# ---- a conversion that clears the model ---------------------------------------------------------

# Run in a child process: the clear() stopped the interpreter (OR-tools' abort "Check failed: OwnsVariable",
# segfaults at optimize), which would take a test worker with it.
CLEARED = textwrap.dedent("""
    import json, sys
    from pathlib import Path
    sys.path.insert(0, sys.argv[4])
    import quor
    from model_state import state
    from quor import Model, Vtype

    solver, case, folder = sys.argv[1:4]


    class Clears:
        # an integer whose conversion clears the model it goes to
        def __init__(self, m):
            self.m = m

        def __index__(self):
            self.m.clear()
            return 1


    CALLS = {
        "setObjectiveN": lambda m, x, y: m.setObjectiveN(x + 2 * y, 0, weight=Clears(m)),
        "setHint": lambda m, x, y: m.setHint([(x, 1), (y, Clears(m))]),
    }


    def xy():
        m = Model(solver)
        return m, m.addVar(0, 4, Vtype.CONTINUOUS, "x"), m.addVar(0, 3, Vtype.CONTINUOUS, "y")


    m, x, y = xy()
    try:
        CALLS[case](m, x, y)
        refused = None
    except Exception as e:
        refused = [type(e).__name__, str(e)]
    twin = xy()[0]
    twin.clear()
    got = []
    for tag, model in (("m", m), ("twin", twin)):
        try:
            z = model.addVar(0, 2, Vtype.CONTINUOUS, "z")
            model.addConstr(z <= 1.5, "c")
            model.setObjectiveN(z, 0)
            nv, nc, written, status, value = state(model, None, Path(folder) / (tag + ".lp"))
            again = model.optimize(quor.MAXIMIZE)
            got.append([nv, nc, written, status.name, value, again.name,
                        model.ObjVal if quor.success(again) else None])
        except Exception as e:
            got.append(["raised", type(e).__name__, str(e)])
    print("RESULT " + json.dumps({"refused": refused, "m": got[0], "twin": got[1]}))
""")


@pytest.mark.parametrize("solver", MODEL_BACK_ENDS)
@pytest.mark.parametrize("operation", ["setObjectiveN", "setHint"])
def test_a_conversion_that_clears_the_model_is_refused_naming_the_call(operation, solver, tmp_path):
    # m.setObjectiveN(x + 2*y, 0, weight=C()) or m.setHint([(x, 1), (y, C())]) where C().__index__ clears m:
    # the variables of the call are gone once it is read, so the call is refused; the process lives on and
    # the model, cleared by the caller, takes a new variable, row and objective as a cleared twin does
    run = subprocess.run([sys.executable, "-c", CLEARED, solver, operation, str(tmp_path), str(TESTS)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"the process ended with {run.returncode}:\n{run.stderr[-2000:]}"
    line = [ln for ln in run.stdout.splitlines() if ln.startswith("RESULT ")]
    assert line, run.stdout[-2000:] + run.stderr[-2000:]
    result = json.loads(line[-1][len("RESULT "):])
    assert result["refused"] is not None, "taken"
    kind, message = result["refused"]
    assert message.startswith(operation + ": "), f"{kind}: {message}"
    assert result["m"] == result["twin"]
    assert result["twin"][3:] == ["OPTIMAL", 1.5, "OPTIMAL", 1.5]


# ---- a call of the same operation from inside a conversion ----------------------------------------

@pytest.mark.parametrize("solver", MODEL_BACK_ENDS)
def test_an_inner_call_made_while_an_argument_is_read_is_read_in_full(solver, tmp_path):
    # the rhs of an indicator, each time it is converted, asks for an indicator on y, an INTEGER in [0, 10]:
    # at top level that call raises "y is not a binary variable.", and so must it inside the outer call
    def build():
        m = Model(solver)
        x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
        y = m.addVar(0, 10, Vtype.INTEGER, "y")
        b = m.addVar(0, 1, Vtype.BINARY, "b")
        return m, x, y, b

    m, x, y, b = build()
    inner = []

    class Rhs:
        def __index__(self):
            inner.append(outcome(lambda: m.addGenConstrIndicator(y, True, x, CmpType.LESS_EQUAL, 3)))
            return 6

    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, Rhs())
    assert inner, "the rhs was never read"
    assert all(isinstance(e, RuntimeError) and str(e) == "y is not a binary variable." for e in inner), inner
    twin, tx, ty, tb = build()
    twin.addGenConstrIndicator(tb, True, tx, CmpType.LESS_EQUAL, 6)
    got = snapshot(m, x + 2 * y + 10 * b, tmp_path, "m")
    assert got == snapshot(twin, tx + 2 * ty + 10 * tb, tmp_path, "twin")
    # one row (gurobipy's own indicator is no row); b = 1 and x = 6: 36
    assert got[1] == (0 if solver == "GUROBI" else 1)
    if solver not in LP_BACK_ENDS:
        assert got[3:] == (OptimizationStatus.OPTIMAL, pytest.approx(36))


# ---- a list whose items and iterator differ -------------------------------------------------------

class Two(list):
    """A list holding `items` whose iterator yields `walked`."""

    def __init__(self, items, walked):
        super().__init__(items)
        self.walked = walked

    def __iter__(self):
        return iter(self.walked)


@pytest.mark.parametrize("solver", MODEL_BACK_ENDS)
def test_an_and_list_is_read_once_and_takes_no_continuous_operand(solver, tmp_path):
    # Two([b, c]) walked as [x], x CONTINUOUS in [0, 10]: one reading of the list, either [b, c], taken as
    # addGenConstrAnd(r, [b, c]), or [x], refused ("x is not a binary variable.") with the model as it was
    def build():
        m = Model(solver)
        r, b, c = (m.addVar(0, 1, Vtype.BINARY, n) for n in "rbc")
        x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
        return m, r, b, c, x

    m, r, b, c, x = build()
    refused = outcome(lambda: m.addGenConstrAnd(r, Two([b, c], [x])))
    objective = 10 * r + 2 * x - 5 * b - 5 * c  # 20 with r = b and c, 30 without the call
    taken, tr, tb, tc, tx = build()
    taken.addGenConstrAnd(tr, [tb, tc])
    untouched, ur, ub, uc, ux = build()
    taken_or_refused(refused, snapshot(m, objective, tmp_path, "m"),
                     snapshot(taken, 10 * tr + 2 * tx - 5 * tb - 5 * tc, tmp_path, "taken"),
                     snapshot(untouched, 10 * ur + 2 * ux - 5 * ub - 5 * uc, tmp_path, "untouched"))


# (the call given the list, the list's items, what its iterator yields, the objective)
WALKED_LISTS = {
    "addGenConstrMax": (lambda m, x, y, given: m.addGenConstrMax(x, CmpType.EQUAL, given),
                        lambda x, y: [y, 3], lambda x, y: [y, "a"], lambda x, y: x),
    "addSOS": (lambda m, x, y, given: m.addSOS(SOSType.SOS1, given, [1, 2]),
               lambda x, y: [x, y], lambda x, y: [x, "a"], lambda x, y: x + 2 * y),
}


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("operation", list(WALKED_LISTS))
def test_a_list_walked_to_a_non_number_leaves_nothing_behind(operation, solver, tmp_path):
    # a list subclass whose iterator yields "a" where it holds a number or a variable: taken as the items
    # it holds, or refused with no variable or row left behind (one variable and two rows were left by
    # addGenConstrMax, one and one by addSOS)
    call, items, walked, objective = WALKED_LISTS[operation]

    def build():
        m = new_model(solver)
        x, y = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 3, Vtype.INTEGER, "y")
        m.addConstr(x + y <= 12, "c")
        return m, x, y

    m, x, y = build()
    refused = outcome(lambda: call(m, x, y, Two(items(x, y), walked(x, y))))
    taken, tx, ty = build()
    call(taken, tx, ty, items(tx, ty))
    untouched, ux, uy = build()
    taken_or_refused(refused, snapshot(m, objective(x, y), tmp_path, "m"),
                     snapshot(taken, objective(tx, ty), tmp_path, "taken"),
                     snapshot(untouched, objective(ux, uy), tmp_path, "untouched"))


# ---- keys that cannot be hashed -------------------------------------------------------------------

class Unhashable:
    def __hash__(self):
        raise RuntimeError("no hash")

    def __repr__(self):
        return "Unhashable()"


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
def test_addvars_with_a_key_that_cannot_be_hashed_leaves_no_variable(solver, tmp_path):
    # the key's hash raises after the first key: 2 variables were left behind on every back end
    def build():
        m = new_model(solver)
        x = m.addVar(0, 4, Vtype.INTEGER, "x")
        m.addConstr(x <= 3, "c")
        return m, x

    m, x = build()
    with pytest.raises(Exception):  # noqa: B017 - the key's own error, or quor's naming addVars
        m.addVars([1, Unhashable()], lb=0, ub=3, vtype=Vtype.INTEGER, name="v")
    twin, tx = build()
    got = snapshot(m, x, tmp_path, "m")
    assert got == snapshot(twin, tx, tmp_path, "twin")
    assert got[3:] == (OptimizationStatus.OPTIMAL, pytest.approx(3))


# ---- numpy's integers and bools as literals -------------------------------------------------------

def arcs(b, lit):
    """Two nodes: 0 -> 1 on `lit`, 1 -> 0 on b0, and a loop on each (b1, b2)."""
    return [(0, 1, lit), (1, 0, b[0]), (0, 0, b[1]), (1, 1, b[2])]


# each slot of "CP" that takes a literal: given the model and b0, b1, b2, the call taking the literal
# (what it needs beside is built first, so that a twin without the call holds it too)
LITERAL_SLOTS = {
    "addCpBoolTrueOr": lambda m, b: lambda lit: m.addCpBoolTrueOr([b[0], b[1], b[2], lit]),
    "addCpBoolTrueAnd": lambda m, b: lambda lit: m.addCpBoolTrueAnd([b[0], lit]),
    "addCpBoolTrueXor": lambda m, b: lambda lit: m.addCpBoolTrueXor([b[0], b[1], lit]),
    "addCpAtLeastOneIsTrue": lambda m, b: lambda lit: m.addCpAtLeastOneIsTrue([b[0], b[1], lit]),
    "addCpAtMostOneIsTrue": lambda m, b: lambda lit: m.addCpAtMostOneIsTrue([b[0], b[1], lit]),
    "addCpExactlyOneIsTrue": lambda m, b: lambda lit: m.addCpExactlyOneIsTrue([b[0], b[1], lit]),
    "addCpExactlyNumIsTrue": lambda m, b: lambda lit: m.addCpExactlyNumIsTrue([b[0], b[1], lit], 2),
    "addCpImplication left": lambda m, b: lambda lit: m.addCpImplication(lit, b[0]),
    "addCpImplication right": lambda m, b: lambda lit: m.addCpImplication(b[0], lit),
    "OnlyEnforceIf": lambda m, b: m.addCpBoolTrueOr([b[1], b[2]]).OnlyEnforceIf,
    "addCpBoolAssumptions": lambda m, b: lambda lit: m.addCpBoolAssumptions([b[0], lit]),
    "addCpCircuit arc": lambda m, b: lambda lit: m.addCpCircuit(arcs(b, lit)),
    "addCpMultiCircuit arc": lambda m, b: lambda lit: m.addCpMultiCircuit(arcs(b, lit)),
}
LITERALS = [(slot, value) for slot in LITERAL_SLOTS for value in (np.int64(0), np.int64(1))]
LITERALS += [("addCpImplication left", 0), ("addCpImplication left", 1)]


@pytest.mark.parametrize(("slot", "literal"), LITERALS, ids=[f"{s}-{v!r}" for s, v in LITERALS])
def test_cp_a_whole_number_0_or_1_is_the_literal_it_is(slot, literal, tmp_path):
    # np.int64(1) where "CP" takes a literal: taken as True (np.int64(0) as False), or refused with the model
    # as its twin; CP-SAT's TypeError came after a cut-down constraint was in (bool_or {b0}), and
    # addCpImplication(1, b) added the implication, then raised AttributeError
    def build():
        m = cp_model("CP")
        b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(3)]
        return m, b, LITERAL_SLOTS[slot](m, b)

    def minimised(b):
        return -(4 * b[0] + 2 * b[1] + b[2])

    m, b, call = build()
    refused = outcome(lambda: call(literal))
    taken, tb, tcall = build()
    tcall(bool(literal))
    untouched, ub, _ = build()
    taken_or_refused(refused, snapshot(m, minimised(b), tmp_path, "m"),
                     snapshot(taken, minimised(tb), tmp_path, "taken"),
                     snapshot(untouched, minimised(ub), tmp_path, "untouched"))


@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("literal", [np.True_, np.False_], ids=repr)
def test_and_takes_a_numpy_constant_or_leaves_the_model_as_it_was(literal, solver, tmp_path):
    # addGenConstrAnd(b0, [b1, np.True_]): raised after rows were in (max b0 - b1: 0, its twin 1); taken as
    # the same call with Python's bool, or refused with the model as its twin
    def build():
        m = new_model(solver)
        b0, b1 = m.addVar(0, 1, Vtype.BINARY, "b0"), m.addVar(0, 1, Vtype.BINARY, "b1")
        m.addConstr(b0 + b1 <= 2, "c")
        return m, b0, b1

    m, b0, b1 = build()
    refused = outcome(lambda: m.addGenConstrAnd(b0, [b1, literal]))
    taken, t0, t1 = build()
    taken.addGenConstrAnd(t0, [t1, bool(literal)])
    untouched, u0, u1 = build()
    taken = snapshot(taken, t0 - t1, tmp_path, "taken")
    untouched = snapshot(untouched, u0 - u1, tmp_path, "untouched")
    # b0 = b1 and a constant leaves no b0 = 1, b1 = 0: 0; without the call, 1
    assert taken[4] == pytest.approx(0, abs=1e-6) and untouched[4] == pytest.approx(1, abs=1e-6)
    taken_or_refused(refused, snapshot(m, b0 - b1, tmp_path, "m"), taken, untouched)


# ---- names Gurobi cannot hold -----------------------------------------------------------------------

LONG = "n" * 256

# each call that takes a name, given the model and its x, y (CONTINUOUS), b and r (BINARY)
NAMED = {
    "addVar": lambda m, x, y, b, r: m.addVar(0, 1, Vtype.CONTINUOUS, LONG),
    "addVars": lambda m, x, y, b, r: m.addVars(2, name=LONG),
    "addConstr": lambda m, x, y, b, r: m.addConstr(x <= 3, LONG),
    "addGenConstrIndicator": lambda m, x, y, b, r: m.addGenConstrIndicator(b, 1, x, CmpType.LESS_EQUAL, 2, name=LONG),
    "addGenConstrAnd": lambda m, x, y, b, r: m.addGenConstrAnd(r, [b], LONG),
    "addGenConstrOr": lambda m, x, y, b, r: m.addGenConstrOr(r, [b], LONG),
    "addGenConstrXOr": lambda m, x, y, b, r: m.addGenConstrXOr(r, [b, b], LONG),
    "addGenConstrMax": lambda m, x, y, b, r: m.addGenConstrMax(x, CmpType.EQUAL, [y, 1], name=LONG),
    "addGenConstrMin": lambda m, x, y, b, r: m.addGenConstrMin(x, CmpType.EQUAL, [y, 1], name=LONG),
    "addGenConstrAbs": lambda m, x, y, b, r: m.addGenConstrAbs(x, y - 2, name=LONG),
    "addGenConstrPWL": lambda m, x, y, b, r: m.addGenConstrPWL(x, y, [2], [0, 1], name=LONG),
    "addGenConstrMultiply": lambda m, x, y, b, r: m.addGenConstrMultiply(x, [b, y], name=LONG),
}


@pytest.mark.filterwarnings("ignore:.*addConstrMultiply")
@pytest.mark.parametrize("operation", list(NAMED))
def test_gurobi_a_name_longer_than_255_characters_is_refused_before_gurobipy(operation, tmp_path):
    # gurobipy raised GurobiError "Name too long" and the model lost every variable and row
    def build():
        m = Model("GUROBI")
        x, y = m.addVar(0, 4, Vtype.CONTINUOUS, "x"), m.addVar(0, 3, Vtype.CONTINUOUS, "y")
        b, r = m.addVar(0, 1, Vtype.BINARY, "b"), m.addVar(0, 1, Vtype.BINARY, "r")
        m.addConstr(x + y <= 5, "c")
        return m, x, y, b, r

    m, x, y, b, r = build()
    with pytest.raises(ValueError) as refused:
        NAMED[operation](m, x, y, b, r)
    assert str(refused.value).startswith(operation + ": "), refused.value
    twin, tx, ty, *_ = build()
    got = snapshot(m, x + 2 * y, tmp_path, "m")
    assert got == snapshot(twin, tx + 2 * ty, tmp_path, "twin")
    assert got[:2] == (4, 1) and got[3:] == (OptimizationStatus.OPTIMAL, pytest.approx(8))


# ---- the argument table ---------------------------------------------------------------------------

@pytest.mark.parametrize("row, signature, error", [
    ("x:num name:name", "(self, x, name='')", None),
    ("x:num* +scale_factor:scale", "(self, x)", None),  # '+': where the signature has it
    ("x:nope", "(self, x)", "no reader for the kind 'nope'"),
    ("y:num", "(self, x)", "the signature has no parameter y"),
    ("x", "(self, x)", "no kind for x"),
    ("x:num", "(self, x, " + ", ".join(f"p{i}=0" for i in range(11)) + ")",
     "the signature has more than 12 parameters"),
])
def test_a_row_of_the_argument_table_is_checked_against_the_signature(row, signature, error):
    # a class declaring an operation checks its row so: a wrong row fails the import of its module
    if error is None:
        _selftest.argument_row("op", row, signature)
        return
    with pytest.raises(ImportError, match=f"^the argument table of op: {re.escape(error)}$"):
        _selftest.argument_row("op", row, signature)


def test_every_operation_of_the_argument_table_is_declared():
    import quor.cplexcpsolver
    m, other = quor.CpModel("CP"), quor.CpModel("CP")  # with another model alive, constraints check their literals
    x = m.addVar(0, 3, Vtype.INTEGER, "x")
    classes = [quor.Model, quor.CpModel, type(m.addCpConstr(x <= 2)), quor.cplexcpsolver.CplexCpSolver]
    for module in ("commonsolver", "gurobisolver", "scipsolver", "cplexmpsolver"):
        classes += [c for c in vars(importlib.import_module(f"quor.{module}")).values() if isinstance(c, type)]
    declared = {name for c in classes for name in dir(c)}
    assert [op for op in _selftest.argument_table() if op not in declared] == []


# ---- where an operation checks first, its own error comes first ------------------------------------

@pytest.mark.parametrize("solver", ALL_BACK_ENDS)
@pytest.mark.parametrize("x_range, y_range", [([0, 5, math.inf], [0, 5, 0]), ([0, 5, math.nan], [0, 5]),
                                              ([0, "a"], [0, 5])])
def test_the_breakpoints_of_a_piecewise_constraint_are_counted_before_they_are_read(solver, x_range, y_range,
                                                                                     tmp_path):
    # one breakpoint fewer than pieces, else AssertionError "分段函数设置异常", whatever the breakpoints hold
    m = new_model(solver)
    x, y = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 10, Vtype.INTEGER, "y")
    with pytest.raises(AssertionError, match="^分段函数设置异常$") if len(x_range) != len(y_range) - 1 else \
            pytest.raises((TypeError, ValueError), match="^addGenConstrPWL: "):
        m.addGenConstrPWL(x, y, x_range, y_range, CmpType.EQUAL, 100)
    assert m.numConstraints() == 0
