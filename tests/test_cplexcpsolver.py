"""quor.cplexcpsolver: the declaration of CplexCpSolver, its model core on docplex.cp and cpoptimizer."""
import copy
import inspect
import math
import os
import pickle
import subprocess
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

pytest.importorskip("docplex.cp.model")

from docplex.cp.config import CpoParameters
from docplex.cp.model import CpoModel
from docplex.cp.solver.solver import CpoSolverException

import quor
import quor.cplexcpsolver as ccs
from quor import CpModel
from quor.constants import ObjType, OptimizationStatus, Vtype
from quor.cplexcpsolver import CplexCpConstraint, CplexCpSolver, _flatten_to_expression_list
from quor.interface_ import ICpConstraint, ICpModel
from quor.variable_cplex import CPlexCpoVar

INF = 10**12
EXE = os.path.join(os.path.dirname(sys.executable), "cpoptimizer")
ENV = "CPLEX_STUDIO_CPOPTIMIZER_DIR"
I = "<Vtype.INTEGER: 'I'>"
CPC = "'ICpConstraint'"

needs_exe = pytest.mark.skipif(not os.path.isfile(EXE), reason="no cpoptimizer beside the interpreter")

# (name, signature, marker): marker is "override", "property" or "" (none)
DECLARATION = [
    ("__init__", "(self, name='')", ""),
    ("_get_execfile_path", "(self) -> 'str'", ""),
    ("Sum", "(self, expr_array)", "override"),
    ("setHint", "(self, start: 'list[tuple[IVar, Real]]')", "override"),
    ("setTimeLimit", "(self, time_limit_seconds: 'int')", "override"),
    ("wall_time", "(self) -> 'int'", "override"),
    ("iterations", "(self) -> 'Real'", "override"),
    ("nodes", "(self) -> 'Real'", "override"),
    ("addVar", f"(self, lb: 'Real' = 0.0, ub: 'Real' = {INF}, vtype: 'Vtype' = {I}, name: 'str' = '', "
               "scale_factor: 'float | None' = None) -> 'IVar'", "override"),
    ("addVars", f"(self, *indices, lb: 'Real' = 0.0, ub: 'Real' = {INF}, vtype: 'Vtype' = {I}, name: 'str' = '', "
                "scale_factor: 'float | None' = None)", "override"),
    ("getVars", "(self) -> 'list[IVar]'", "override"),
    ("getConstrs", "(self)", "override"),
    ("addConstr", "(self, lin_expr, name: 'str')", "override"),
    ("addConstrs", "(self, lin_exprs, name: 'str')", "override"),
    ("setObjective", "(self, expr)", "override"),
    ("setObjectiveN", "(self, expr, index: 'int', priority=None, weight: 'float' = 1, name: 'str' = '')",
     "override"),
    ("addGenConstrAnd", "(self, resvar, varList: 'list[IVar]', name: 'str')", "override"),
    ("addGenConstrOr", "(self, resvar: 'IVar', varList: 'list[IVar]', name: 'str')", "override"),
    ("addGenConstrXOr", "(self, resvar: 'IVar', varList: 'list[IVar]', name: 'str')", "override"),
    ("addGenConstrPWL", "(self, var_x: 'IVar', var_y: 'IVar', x_range: 'list', y_range: 'list', cmp_type, M, "
                        "name: 'str' = '')", "override"),
    ("addGenConstrIndicator", "(self, binvar: 'IVar', binval: 'bool', lhs: 'IVar', sense: 'CmpType', rhs: 'int', M, "
                              "name: 'str')", "override"),
    ("addIndicator", "(self, binvar: 'IVar', binval: 'bool', constr, name: 'str')", "override"),
    ("addGenConstrAbs", "(self, resvar, var_abs: 'IVar', M, name: 'str')", "override"),
    ("addGenConstrMultiply", "(self, z: 'IVar', vars_: 'tuple[IVar, IVar]', name: 'str')", "override"),
    ("addRange", "(self, expr, min_value: 'float | int', max_value: 'float | int', name: 'str')", "override"),
    ("calc_lbub_and_expr", "(self, constr) -> 'tuple[Real, Real, Any]'", "override"),
    ("addConstrOr", "(self, constrs: 'list', ok_num: 'int' = 1, cmp_type: 'CmpType' = <CmpType.EQUAL: 1>, M=None, "
                    "name='')", "override"),
    ("numVars", "(self, vtype: 'Vtype | None' = None) -> 'int'", "override"),
    ("numConstraints", "(self) -> 'int'", "override"),
    ("write", "(self, filename: 'str', obfuscated=False)", "override"),
    ("read", "(self, path: 'str')", "override"),
    ("ObjVal", "(self) -> 'Real'", "property"),
    ("logical_and", "(self, a, b=None)", ""),
    ("if_then", "(self, a, b)", ""),
    ("logical_or", "(self, a, b=None)", ""),
    ("m_no_overlap", "(self, interval_vars)", ""),
    ("m_max", "(self, arr)", ""),
    ("m_min", "(self, arr)", ""),
    ("m_div", "(self, e1, e2)", ""),
    ("m_mod", "(self, e1, e2)", ""),
    ("m_times", "(self, e1, e2)", ""),
    ("m_all_diff", "(self, arrs)", ""),
    ("m_element", "(self, array, index)", ""),
    ("m_allowed_assignments", "(self, exprs, values)", ""),
    ("m_forbidden_assignments", "(self, exprs, values)", ""),
    ("m_inverse", "(self, f, invf)", ""),
    ("_add_lazy_constraints", "(self)", ""),
    ("optimize", "(self, obj_type: 'ObjType' = <ObjType.MINIMIZE: 'MIN'>) -> 'OptimizationStatus'", "override"),
    ("clear", "(self)", "override"),
    ("close", "(self)", "override"),
    ("addNoOverlap", "(self, interval_vars, M, name: 'str')", "override"),
    ("newIntervalVar", "(self, start, size, end, is_present, name: 'str')", "override"),
    ("valueExpression", "(self, expression: 'CpoExpr') -> 'Real'", "override"),
    ("setNumThreads", "(self, num_theads: 'int')", "override"),
    ("addSOS", "(self, type: 'SOSType', vars: 'Sequence[IVar]', wts=None, name=None)", "override"),
    ("getVarType", "(self, var: 'IVar') -> 'Vtype'", "override"),
    ("addCpElement", "(self, index: 'IVar | int', variables: 'Sequence[IVar | int]', target: 'IVar | int', name)",
     "override"),
    ("addCpCircuit", "(self, arcs, name)", "override"),
    ("addCpAllowedAssignments", "(self, variables, tuples_list, name)", "override"),
    ("addCpForbiddenAssignments", "(self, variables, tuples_list, name)", "override"),
    ("addCpInverse", "(self, variables, inverse_variables, name)", "override"),
    ("addCpMapDomain", "(self, var, bool_var_array, offset, name)", "override"),
    ("addCpImplication", f"(self, a, b, name) -> {CPC}", "override"),
    ("addCpBoolTrueOr", f"(self, literals, name) -> {CPC}", "override"),
    ("addCpAtLeastOneIsTrue", "(self, literals, name)", "override"),
    ("addCpAtMostOneIsTrue", "(self, literals, name)", "override"),
    ("addCpExactlyNumIsTrue", "(self, literals, num: 'int' = 1, name='')", "override"),
    ("addCpBoolTrueAnd", "(self, literals, name)", "override"),
    ("addCpGenConstrMax", f"(self, target: 'IVar', varList: 'list[IVar | int | float]', name) -> {CPC}", "override"),
    ("addCpGenConstrMin", "(self, target: 'IVar', varList: 'list[IVar | int | float]', name)", "override"),
    ("addCpGenConstrDivision", "(self, target, num, denom, name)", "override"),
    ("addCpGenConstrModulo", "(self, target, num, denom, name)", "override"),
    ("addCpGenConstrMultiplication", "(self, target, expressions, name)", "override"),
    ("addCpGenConstrAllDifferent", "(self, expressions, name)", "override"),
    ("addCpGenConstrCumulative", "(self, intervals: 'Iterable', demands: 'Iterable', capacity, name)", "override"),
    ("addCpGenConstrAutomaton", "(self, transition_expressions: 'Sequence', starting_state, final_states: 'Sequence', "
                                "transition_triples: 'Sequence[tuple]', name)", "override"),
    ("addCpGenConstrFlowBalance", "(self, times: 'Iterable', level_changes: 'Iterable', min_level: 'int', "
                                  "max_level: 'int', activity_vars: 'Iterable | None' = None, name='')", "override"),
    ("addCpBoolTrueXor", "(self, literals, name)", "override"),
    ("addCpConstr", f"(self, lin_expr, name: 'str') -> {CPC}", "override"),
    ("addCpExactlyOneIsTrue", "(self, literals, name)", "override"),
    ("addCpMultiCircuit", "(self, arcs, name)", "override"),
    ("addCpNoOverlap", "(self, interval_vars, name)", "override"),
    ("addCpNoOverlap2D", "(self, x_interval_vars, y_interval_vars, name)", "override"),
    ("addVarFromDomain", "(self, domain, name: 'str' = '') -> 'IVar'", "override"),
    ("addVarsFromDomain", "(self, *indices, domain, name: 'str' = '') -> 'ITupledict'", "override"),
    ("addCpExprInDomain", f"(self, expr, domain: 'CpDomain', name) -> {CPC}", "override"),
    ("addCpBoolAssumptions", "(self, boolvars: 'Iterable[IVar]')", "override"),
    ("debugHint", "(self, enable: 'bool' = True)", "override"),
    ("showCpAssumptionResult", "(self)", "override"),
    ("setCpSolutionCallback", "(self, callback)", "override"),
]

REFUSED = ["write", "read", "close", "addCpCircuit", "addCpMapDomain", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue",
           "addCpExactlyNumIsTrue", "addCpGenConstrCumulative", "addCpGenConstrAutomaton", "addCpGenConstrFlowBalance",
           "addCpBoolTrueXor", "addCpExactlyOneIsTrue", "addCpMultiCircuit", "addCpNoOverlap2D", "addVarFromDomain",
           "addVarsFromDomain", "addCpBoolAssumptions", "debugHint", "showCpAssumptionResult", "setCpSolutionCallback"]


def test_declaration_has_90_methods_in_order():
    assert len(DECLARATION) == 90
    declared = [n for n in vars(CplexCpSolver) if n == "__init__" or not n.startswith("__") and n != "_abc_impl"]
    assert declared == [d[0] for d in DECLARATION] + ["_expr_bounds"]
    assert set(DOCS) <= set(declared)


# The docstrings: the quoted ones word for word, ... for a title or parameter list
# of the module's own wording; every other method has none.
DOCS = {
    "addVar": ..., "setObjectiveN": ..., "addGenConstrAnd": ..., "addConstrOr": ..., "addNoOverlap": ...,
    "addGenConstrMultiply": "x * y = z",
    "addCpGenConstrMax": "\n        最大值约束\n        ",
    "addCpGenConstrMin": "\n        最小值约束\n        ",
    "addCpGenConstrDivision": "Adds `target == num // denom` (integer division rounded towards 0).",
    "addCpGenConstrModulo": "Adds `target = expr % mod`.",
    "addCpGenConstrMultiplication": "Adds `target == expressions[0] * .. * expressions[n]`.",
    "addCpGenConstrAllDifferent": "强制列表中的所有表达式取互不相同的值。\n:param expressions: 表达式列表",
}


@pytest.mark.parametrize("name, signature, marker", DECLARATION)
def test_method_declaration(name, signature, marker):
    member = vars(CplexCpSolver)[name]
    if marker == "property":
        assert isinstance(member, property) and member.fset is None
        member = member.fget
    assert str(inspect.signature(member)) == signature
    assert getattr(member, "__override__", False) is (marker != "")
    assert member.__qualname__ == "CplexCpSolver." + name
    assert member.__module__ == "quor.cplexcpsolver"
    doc = DOCS.get(name)
    if doc is ...:
        assert member.__doc__ and member.__doc__.strip()
    else:
        assert member.__doc__ == doc


@pytest.mark.parametrize("name, line", [("addCpGenConstrMax", "最大值约束"), ("addCpGenConstrMin", "最小值约束")])
def test_docstrings_on_a_line_of_their_own(name, line):
    doc = getattr(CplexCpSolver, name).__doc__
    assert doc.startswith("\n") and doc.splitlines()[1].strip() == line and inspect.getdoc(getattr(CplexCpSolver, name)) == line


def test_module_and_classes():
    assert ccs.__doc__ == "约束规划"
    names = [n for n in vars(ccs) if not n.startswith("__")]
    assert names == ["annotations", "warnings", "Iterable", "Sequence", "Any", "CpoParameters", "CpoExpr",
                     "CpoFunctionCall", "Type_Float", "CpoModel", "Type_Int", "override", "CmpType", "CpDomain",
                     "ObjType", "OptimizationStatus", "SOSType", "Vtype", "ICpConstraint", "ICpModel", "IVar",
                     "ITupledict", "INFINITY", "is_bool_var", "CPlexCpoVar", "Real", "_flatten_to_expression_list",
                     "CplexCpConstraint", "CplexCpSolver"]
    assert ccs.Real == (float | int) and ccs.warnings is warnings and CplexCpSolver.__doc__
    assert str(inspect.signature(_flatten_to_expression_list)) == "(x)" and _flatten_to_expression_list.__doc__ is None
    assert CplexCpSolver.__bases__ == (ICpModel,) and not inspect.isabstract(CplexCpSolver)
    assert CplexCpConstraint.__bases__ == (ICpConstraint,) and CplexCpConstraint.__doc__ is None
    handle_members = [n for n in vars(CplexCpConstraint) if n in ("__init__", "OnlyEnforceIf")]
    assert handle_members == ["__init__", "OnlyEnforceIf"]
    assert str(inspect.signature(CplexCpConstraint.__init__)) == "(self, lazy_constraints, idx: 'int', name)"
    assert str(inspect.signature(CplexCpConstraint.OnlyEnforceIf)) == "(self, *boolvars: 'IVar')"
    assert not getattr(CplexCpConstraint.OnlyEnforceIf, "__override__", False)
    for cls in (CplexCpSolver, CplexCpConstraint):
        assert cls.__module__ == "quor.cplexcpsolver" and cls.__qualname__ == cls.__name__


@pytest.mark.parametrize("name", REFUSED)
def test_refused_whatever_the_arguments(name):
    s = CplexCpSolver()
    sig = inspect.signature(getattr(CplexCpSolver, name))
    args = [None for p in list(sig.parameters.values())[1:]
            if p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty]
    kwargs = {"domain": None} if name == "addVarsFromDomain" else {}
    with pytest.raises(NotImplementedError) as info:
        getattr(s, name)(*args, **kwargs)
    assert str(info.value) == f"{name}: CP Optimizer's back end (CpModel('CPLEX_CP')) does not offer it"
    assert s._CplexCpSolver__lazy_constraints == [] and s.numConstraints() == 0


@pytest.mark.parametrize("call", [lambda s: s.addGenConstrAbs(1, 2), lambda s: s.newIntervalVar(0, 5)])
def test_no_defaults_where_none_are_declared(call):
    with pytest.raises(TypeError, match="missing"):
        call(CplexCpSolver())


# ---- helpers ------------------------------------------------------------------------------------------

@pytest.fixture
def exe(monkeypatch):
    if not os.path.isfile(EXE):
        pytest.skip("no cpoptimizer beside the interpreter")
    monkeypatch.setenv(ENV, EXE)
    return EXE


def model_of(s):
    return s._CplexCpSolver__model


def record(s, expr, name=""):
    """A deferred record made as the builders make one."""
    records = s._CplexCpSolver__lazy_constraints
    records.append([expr])
    return CplexCpConstraint(records, len(records) - 1, name)


class Result:
    """What the back end reads of a docplex solve result."""

    def __init__(self, ok=True, status="Optimal", objective=(), time=0.25, branches=7):
        self.ok, self.status, self.objective, self.time, self.branches = ok, status, list(objective), time, branches

    def __bool__(self):
        return self.ok

    def get_solve_status(self):
        return self.status

    def get_objective_values(self):
        return self.objective

    def get_solve_time(self):
        return self.time

    def get_infos(self):
        branches = self.branches

        class Infos:
            def get_number_of_branches(self):
                return branches
        return Infos()


def stub_solve(s, *results):
    """Replaces the model's solve; returns the list of keyword sets it received."""
    calls = []
    answers = list(results) or [Result()]

    def solve(**kwargs):
        calls.append(kwargs)
        return answers.pop(0) if len(answers) > 1 else answers[0]
    model_of(s).solve = solve
    return calls


@pytest.fixture
def xy():
    s = CplexCpSolver()
    s.x = s.addVar(0, 10, Vtype.INTEGER, "x")
    s.y = s.addVar(0, 10, Vtype.INTEGER, "y")
    return s


# ---- construction -------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, name", [((), ""), (("m",), "m")])
def test_construction_fields(args, name):
    s = CplexCpSolver(*args)
    assert list(vars(s))[:11] == [
        "_params", "solver_id", "_name", "_allkpis", "_multi_object_expr", "_flag_objective_n",
        "_CplexCpSolver__model", "_solver", "_CplexCpSolver__line_expr_object", "_CplexCpSolver__lazy_constraints",
        "_CplexCpSolver__added"]
    assert (s.solver_id, s.name, s._solver, s._CplexCpSolver__line_expr_object) == ("CPLEX_CP", name, None, None)
    assert type(model_of(s)) is CpoModel and model_of(s).get_name() == name
    assert s._CplexCpSolver__lazy_constraints == [] and s.Params.CpoptimizerPath is None


# ---- variables and intervals --------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, bounds, vtype", [
    ((), {}, (0, INF), Vtype.INTEGER),
    ((None, 10), {}, (0, 10), Vtype.INTEGER),
    ((0, 10, Vtype.CONTINUOUS, "x"), {}, (0, 10), Vtype.INTEGER),
    ((0, 10), {"scale_factor": 100}, (0, 10), Vtype.INTEGER),
    ((0.5, 3.7), {}, (1, 3), Vtype.INTEGER),            # ceiling and floor
    ((-2.5, -0.5), {}, (-2, -1), Vtype.INTEGER),
    ((0, 1, Vtype.INTEGER), {}, (0, 1), Vtype.BINARY),
    ((2, 9), {}, (2, 9), Vtype.INTEGER),
    ((-5, 5, Vtype.BINARY, "b"), {}, (0, 1), Vtype.BINARY),
    ((1, 1, Vtype.BINARY), {}, (1, 1), Vtype.INTEGER),   # clamped and used: fixed at 1
    ((0.3, None, Vtype.BINARY), {}, (1, 1), Vtype.INTEGER),
    ((-5, 0.5, Vtype.BINARY), {}, (0, 0), Vtype.INTEGER),
])
def test_add_var(args, kwargs, bounds, vtype):
    s = CplexCpSolver()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the scale factor's
        v = s.addVar(*args, **kwargs)
    assert type(v) is CPlexCpoVar and v._solver is s
    assert (v.LB, v.UB) == bounds and all(type(b) is int for b in (v.lb, v.ub))
    assert s.getVarType(v) == vtype
    assert s.numVars() == 0 and len(s.getVars()) == 0   # nothing reaches the model


def test_add_var_name_and_variables_reach_the_model_with_a_constraint(xy):
    assert xy.x.VarName == "x"
    xy.addConstr(xy.x + xy.y <= 5, "c")
    assert {v.get_name() for v in xy.getVars()} == {"x", "y"}
    assert xy.numVars() == xy.numVars(Vtype.BINARY) == xy.numVars(Vtype.INTEGER) == 2
    assert len(xy.getConstrs()) == 1


@pytest.mark.parametrize("indices, kwargs, keys, bounds", [
    ((2, 3), {"vtype": Vtype.BINARY}, [(i, j) for i in range(2) for j in range(3)], (0, 1)),
    ((2, 3), {"scale_factor": 10, "ub": 4}, [(i, j) for i in range(2) for j in range(3)], (0, 4)),
    ((3,), {"lb": 1, "ub": 5}, [0, 1, 2], (1, 5)),
    ((3, 1), {"ub": 5}, [(0, 0), (1, 0), (2, 0)], (0, 5)),   # the 1 is a second index
])
def test_add_vars(indices, kwargs, keys, bounds):
    s = CplexCpSolver()
    td = s.addVars(*indices, name="v", **kwargs)
    assert list(td.keys()) == keys
    assert all(type(v) is CPlexCpoVar and (v.LB, v.UB) == bounds for v in td.values())


def test_new_interval_var_with_constant_starts(xy):
    a = xy.newIntervalVar(0, 5, None, name="a", is_present=None)
    b = xy.newIntervalVar((0, 10), 5, 15, name="b", is_present=None)
    assert (a.get_start(), a.get_size(), a.get_name()) == ((0, 0), (5, 5), "a")
    assert (b.get_start(), b.get_end(), b.get_size()) == ((0, 10), (15, 15), (5, 5))
    assert xy.numConstraints() == 0


def test_new_interval_var_with_expressions(xy):
    x = xy.addVar(2, 9, Vtype.INTEGER, "s")
    c = xy.newIntervalVar(x, 5, None, name="c", is_present=None)
    assert c.get_start() == (2, 9) and xy.numConstraints() == 1
    d = xy.newIntervalVar(x, 5, xy.y, name="d", is_present=None)
    assert d.get_start() == (2, 9) and xy.numConstraints() == 3
    e = xy.newIntervalVar(xy.x + 1, 5, None, name="e", is_present=None)
    assert e.get_start() == (0, INF) and xy.numConstraints() == 4
    texts = [str(c) for c, _ in model_of(xy).expr_list]
    assert texts[0] == "startOf(c) == s" and texts[2] == "endOf(d) == y"


@pytest.mark.parametrize("start, size, end", [
    (2, -3, None), ("x", -3, "y"), ("x", np.int64(-1), None), (0, -1.0, 5), ("x", (-3, 2), None), (0, [-1, 4], 3),
])
def test_new_interval_var_refuses_a_size_below_zero(xy, start, size, end):
    # docplex took it, and CP Optimizer refused the model at the solve
    operand = {"x": xy.x, "y": xy.y}
    with pytest.raises(ValueError, match="^newIntervalVar: the size of an interval always present must not go below 0"):
        xy.newIntervalVar(operand.get(start, start), size, operand.get(end, end), None, "i")
    assert xy.numConstraints() == 0


@needs_exe
@pytest.mark.parametrize("size, expected", [(0, 10), ((0, 4), 10), (4, 6)])
def test_new_interval_var_takes_a_size_from_zero(exe, size, expected):
    s = CplexCpSolver()
    x = s.addVar(0, 10, Vtype.INTEGER, "x")
    s.addNoOverlap([s.newIntervalVar(x, size, 10, None, "i")], None, "n")
    s.setObjective(x)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == expected


# a number as the caller may write it: the int it is when whole
WHOLE = [int, float, np.array, lambda v: np.array(float(v)), np.int64, np.float32, Fraction, Decimal,
         lambda v: Decimal(f"{v}.000")]


@needs_exe
@pytest.mark.parametrize("solver_id", ["CP", "CPLEX_CP"])
@pytest.mark.parametrize("make", WHOLE)
@pytest.mark.parametrize("given, objective, expected", [
    ("start", "y", 5),   # start 2, size 3, end y: y is 5
    ("end", "x", 2),     # start x, size 3, end 5: x is 2
    ("size", "x", 7),    # start x, size 3, end y: x at most 7
])
def test_new_interval_var_takes_a_whole_number_beside_a_variable(solver_id, make, given, objective, expected):
    from model_state import cp_model
    m = cp_model(solver_id)
    x, y = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 10, Vtype.INTEGER, "y")
    args = {"start": (make(2), make(3) if given == "size" else 3, y), "end": (x, 3, make(5)), "size": (x, make(3), y)}
    m.newIntervalVar(*args[given], "i")
    m.setObjective({"x": x, "y": y}[objective])
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == expected


@needs_exe
@pytest.mark.parametrize("number", [2.5, math.inf, -math.inf, math.nan, 2**53, -(2**53), np.float64(2.5), Fraction(5, 2),
                                    Decimal("2.5"), Decimal("Infinity"), np.array(2.5)])
@pytest.mark.parametrize("given", ["start", "end"])
def test_new_interval_var_refuses_a_number_cp_optimizer_cannot_hold_beside_a_variable(number, given):
    from model_state import cp_model
    m = cp_model("CPLEX_CP")
    x, y = m.addVar(0, 10, Vtype.INTEGER, "x"), m.addVar(0, 10, Vtype.INTEGER, "y")
    with pytest.raises(ValueError, match=f"^newIntervalVar: {given} "):
        m.newIntervalVar(*((number, 3, y) if given == "start" else (x, 3, number)), "i")
    assert m.numConstraints() == 0 and m._model._CplexCpSolver__intervals == {}
    m.addConstr(x + y <= 12)
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 12


def test_new_interval_var_refuses_presence(xy):
    with pytest.raises(AssertionError, match="^不支持is_present参数$"):
        xy.newIntervalVar(xy.x, 5, None, name="a", is_present=xy.y)
    assert xy.numConstraints() == 0


@needs_exe
def test_fixed_binary_and_rounded_bounds_solve(exe):
    s = CplexCpSolver()
    b = s.addVar(1, 1, Vtype.BINARY, "b")
    x = s.addVar(0.5, 3.7, Vtype.INTEGER, "x")
    s.addConstr(b + x >= 0, "c")
    s.setObjective(b + x)
    assert s.optimize(ObjType.MINIMIZE) == OptimizationStatus.OPTIMAL and (b.X, x.X) == (1, 1)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and (b.X, x.X) == (1, 3)


# ---- records and handles ------------------------------------------------------------------------------

def test_flatten_to_expression_list(xy):
    b1 = xy.addVar(0, 1, Vtype.BINARY, "b1")
    b2 = xy.addVar(0, 1, Vtype.BINARY, "b2")
    want = [str(b1 == 1), str(b2 == 1)]
    for x in [(b1, b2), ([b1, b2],), ((b1,), b2)]:
        assert [str(e) for e in _flatten_to_expression_list(x)] == want
    c = xy.x >= 3
    assert _flatten_to_expression_list([c])[0] is c
    inner = _flatten_to_expression_list([[[b1]]])
    assert len(inner) == 1 and inner[0] == [b1] and inner[0][0] is b1

    class Sub(CPlexCpoVar):
        pass
    sub = Sub(False, xy, name="s")
    assert _flatten_to_expression_list([sub])[0] is sub and _flatten_to_expression_list(()) == []
    with pytest.raises(TypeError):
        _flatten_to_expression_list(b1 == 1)


def test_handle_and_only_enforce_if(xy):
    b1 = xy.addVar(0, 1, Vtype.BINARY, "b1")
    b2 = xy.addVar(0, 1, Vtype.BINARY, "b2")
    records = xy._CplexCpSolver__lazy_constraints
    h = record(xy, xy.x <= 3, "r")
    assert vars(h)["_CplexCpConstraint__lazy_constraints"] is records and vars(h)["_CplexCpConstraint__idx"] == 0
    assert len(records[0]) == 2 and records[0][1] == "r"
    assert h.OnlyEnforceIf(b1) is None
    assert [str(e) for e in records[0][2]] == [str(b1 == 1)]
    h.OnlyEnforceIf([b2])   # a second call joins the conjunction
    assert len(records[0]) == 3 and [str(e) for e in records[0][2]] == [str(b1 == 1), str(b2 == 1)]
    g = record(xy, xy.y <= 3)
    g.OnlyEnforceIf()
    assert records[1][1:] == ["", []]


def test_handle_of_a_cleared_record_raises(xy):
    h = record(xy, xy.x <= 3, "old")
    xy.clear()
    with pytest.raises(RuntimeError):
        h.OnlyEnforceIf(xy.x >= 1)
    record(xy, xy.y <= 1, "new")
    with pytest.raises(RuntimeError):
        h.OnlyEnforceIf(xy.x >= 1)
    assert len(xy._CplexCpSolver__lazy_constraints[0]) == 2


def test_records_are_added_in_order_through_overridable_operations():
    calls = []

    class Spy(CplexCpSolver):
        def addConstr(self, lin_expr, name):
            calls.append(("addConstr", name))
            return super().addConstr(lin_expr, name)

        def if_then(self, a, b):
            calls.append(("if_then",))
            return super().if_then(a, b)

        def logical_and(self, a, b=None):
            calls.append(("logical_and", len(a)))
            return super().logical_and(a, b)

    s = Spy()
    x = s.addVar(0, 5, Vtype.INTEGER, "x")
    first, second = record(s, x <= 3, "a"), record(s, x >= 1, "b")
    second.OnlyEnforceIf(x >= 2, x <= 4)
    s._add_lazy_constraints()
    assert calls == [("addConstr", "a"), ("logical_and", 2), ("if_then",), ("addConstr", "b")]
    assert [str(e) for e, _ in model_of(s).expr_list] == [
        "x <= 3", "((x >= 2) && (x <= 4)) => (x >= 1)"]
    s._add_lazy_constraints()   # the copies of the previous call go first
    assert s.numConstraints() == 2 and len(s._CplexCpSolver__lazy_constraints) == 2
    assert first is not second


# ---- optimize with a stubbed solve -----------------------------------------------------------------------

@pytest.mark.parametrize("limit, output, params_limit, trace", [
    (None, False, None, False), (0, 0, None, False), (10, True, 10, True), (2.5, "yes", 2.5, True)])
def test_parameters_and_trace(xy, limit, output, params_limit, trace):
    calls = stub_solve(xy)
    xy.Params.CpoptimizerPath = "/no/such/cpoptimizer"   # a set path is not tested
    xy.setTimeLimit(limit)
    xy.Params.EnableOutput = output
    assert xy.Params.TimeLimit == limit
    assert xy.optimize() == OptimizationStatus.OPTIMAL
    assert calls == [{"execfile": "/no/such/cpoptimizer", "trace_log": trace}]
    params = model_of(xy).get_parameters()
    assert isinstance(params, CpoParameters) and params.TimeLimit == params_limit


@pytest.mark.parametrize("obj_type, sense", [(ObjType.MINIMIZE, "minimize"), (ObjType.MAXIMIZE, "maximize"),
                                             (None, "maximize"), ("MIN", "maximize")])
def test_objective_sense(xy, obj_type, sense):
    stub_solve(xy, Result(objective=[4]))
    xy.Params.CpoptimizerPath = "p"
    xy.setObjective(xy.x)
    xy.optimize(obj_type)
    assert str(model_of(xy).get_objective()) == f"{sense}(x)"
    xy.optimize(ObjType.MINIMIZE)   # the previous objective is replaced
    assert str(model_of(xy).get_objective()) == "minimize(x)" and xy.numConstraints() == 1


@pytest.mark.parametrize("objective, result, status", [
    (True, Result(status="Optimal"), OptimizationStatus.OPTIMAL),
    (True, Result(status="Feasible"), OptimizationStatus.FEASIBLE),
    (False, Result(status="Feasible"), OptimizationStatus.OPTIMAL),
    (True, Result(ok=False, status="Infeasible"), OptimizationStatus.ERROR),
    (False, Result(ok=False, status="Unknown"), OptimizationStatus.ERROR),
])
def test_status(xy, objective, result, status):
    stub_solve(xy, result)
    xy.Params.CpoptimizerPath = "p"
    if objective:
        xy.setObjective(xy.x)
    assert xy.optimize() == status
    assert xy._solver is (result if result else None)
    assert xy.ObjVal == 0 if result else True


def on_a_facade(s):
    f = CpModel("CPLEX_CP")
    f._model = s
    return f


@pytest.mark.parametrize("call, refused", [
    (lambda s: s.optimize(), True),
    (lambda s: s.addVar(0, 1, Vtype.INTEGER, "z"), True),
    (lambda s: s.addConstr(s.x <= 3, "c"), True),
    (lambda s: s.addCpGenConstrMax(s.x, [s.y, 2], "m"), True),
    (lambda s: s.setObjective(s.y), True),
    (lambda s: s.newIntervalVar(0, 2, None, None, "i"), True),
    (lambda s: s.clear(), True),
    (lambda s: on_a_facade(s).clear(), True),
    (lambda s: on_a_facade(s).setObjective(s.x), True),
    (lambda s: s.numConstraints(), False),
    (lambda s: s.Sum([s.x, s.y]), False),
])
def test_the_model_is_left_alone_while_it_solves(xy, call, refused):
    """A thread, or the package, calling back while the executable runs."""
    seen = []

    def solve(**kwargs):
        try:
            call(xy)
            seen.append(None)
        except RuntimeError as e:
            seen.append(str(e))
        return Result()
    model_of(xy).solve = solve
    xy.Params.CpoptimizerPath = "p"
    records = len(xy._CplexCpSolver__lazy_constraints)
    assert xy.optimize() == OptimizationStatus.OPTIMAL
    assert (seen[0] is not None) == refused
    if refused:
        assert "refused while this model's solve runs" in seen[0]
        assert len(xy._CplexCpSolver__lazy_constraints) == records and xy._solver is not None
    xy.addConstr(xy.x <= 3, "after")  # and everything works again


def test_a_false_result_keeps_the_earlier_one(xy):
    first = Result(objective=[7])
    stub_solve(xy, first, Result(ok=False, time=1.5, branches=9))
    xy.Params.CpoptimizerPath = "p"
    xy.setObjective(xy.x)
    assert xy.optimize() == OptimizationStatus.OPTIMAL and xy.ObjVal == 7
    assert xy.optimize() == OptimizationStatus.ERROR
    assert xy._solver is first and xy.ObjVal == 7
    # the readings are those of the last solve
    assert (xy.wall_time(), xy.iterations(), xy.nodes(), xy.WallTime) == (1.5, 0, 9, 1.5)


def test_readings_before_any_solve(xy):
    assert (xy.wall_time(), xy.iterations(), xy.nodes()) == (0, 0, 0)
    with pytest.raises(AttributeError):
        xy.ObjVal
    with pytest.raises(AttributeError):
        xy.ObjVal = 1


def test_path_messages(xy, monkeypatch, tmp_path):
    calls = stub_solve(xy)
    record(xy, xy.x <= 3)
    xy.setObjective(xy.x)
    monkeypatch.delenv(ENV, raising=False)
    with pytest.raises(RuntimeError, match=r"^请设置环境变量\[CPLEX_STUDIO_CPOPTIMIZER_DIR\]或者设置model\.Params\.CpoptimizerPath$"):
        xy.optimize()
    monkeypatch.setenv(ENV, "")
    with pytest.raises(RuntimeError, match="^请设置环境变量"):
        xy.optimize()
    missing = str(tmp_path / "nowhere")
    monkeypatch.setenv(ENV, missing)
    with pytest.raises(RuntimeError) as info:
        xy.optimize()
    assert str(info.value) == f"环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR={missing}]指定的目录不存在"
    monkeypatch.setenv(ENV, str(tmp_path))   # a directory without the executable
    with pytest.raises(RuntimeError, match="cpoptimizer"):
        xy.optimize()
    # parameters and objective were given, no record was added, nothing solved
    assert calls == [] and xy.Params.CpoptimizerPath is None
    assert [str(e) for e, _ in model_of(xy).expr_list] == ["minimize(x)"]


@pytest.mark.parametrize("where", ["env", "params"])
def test_a_directory_resolves_to_the_executable_inside(xy, monkeypatch, tmp_path, where):
    calls = stub_solve(xy)
    name = "cpoptimizer.exe" if sys.platform == "win32" else "cpoptimizer"
    (tmp_path / name).write_text("")
    folder = str(tmp_path) + os.sep
    if where == "env":
        monkeypatch.setenv(ENV, folder)
    else:
        monkeypatch.delenv(ENV, raising=False)
        xy.Params.CpoptimizerPath = folder
    xy.optimize()
    assert calls[0]["execfile"] == xy.Params.CpoptimizerPath == folder + name
    monkeypatch.setenv(ENV, "/elsewhere")   # read once
    xy.optimize()
    assert calls[1]["execfile"] == folder + name


def test_the_environment_file_is_used_unchanged(xy, monkeypatch, tmp_path):
    calls = stub_solve(xy)
    f = tmp_path / "solver-binary"
    f.write_text("")
    monkeypatch.setenv(ENV, str(f))
    assert xy._get_execfile_path() == str(f)
    xy.optimize()
    assert calls[0]["execfile"] == xy.Params.CpoptimizerPath == str(f)


# ---- solving on cpoptimizer -------------------------------------------------------------------------

def test_reoptimize_counts_each_record_once(exe):
    s = CplexCpSolver()
    x, y = s.addVar(0, 10, Vtype.INTEGER, "x"), s.addVar(0, 10, Vtype.INTEGER, "y")
    t = s.addVar(0, 10, Vtype.INTEGER, "t")
    b = s.addVar(0, 1, Vtype.BINARY, "b")
    s.addConstr(x + y <= 5, "c")
    s.addConstr(b == 1, "b")
    record(s, t == s.m_max([x, y]), "mx").OnlyEnforceIf(b)
    s.setObjective(x + 2 * y)
    assert s.numConstraints() == 2
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert (s.ObjVal, x.X, y.X, t.X) == (10, 0, 5, 5) and s.numConstraints() == 4
    assert s.optimize() == OptimizationStatus.OPTIMAL and s.ObjVal == 0 and s.numConstraints() == 4
    assert s.Params.CpoptimizerPath == exe
    assert s.wall_time() == s._solver.get_solve_time() and s.iterations() == 0
    assert s.nodes() == s._solver.get_infos().get_number_of_branches()


@pytest.mark.parametrize("guard", ["before", "after", "split"])
def test_a_guard_that_is_off_keeps_the_constraint_off(exe, guard):
    s = CplexCpSolver()
    x = s.addVar(0, 10, Vtype.INTEGER, "x")
    b1, b2 = s.addVar(1, 1, Vtype.BINARY, "b1"), s.addVar(0, 0, Vtype.BINARY, "b2")
    s.addConstr(b1 + b2 >= 0, "use")
    s.setObjective(x)
    h = record(s, x <= 3, "cap")
    if guard == "before":
        h.OnlyEnforceIf(b2)
    elif guard == "split":
        h.OnlyEnforceIf(b1)
        h.OnlyEnforceIf([b2])
    else:
        assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 3
        h.OnlyEnforceIf(b2)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 10
    h2 = record(s, x <= 4, "on")
    h2.OnlyEnforceIf(b1)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 4


@pytest.mark.parametrize("num, denom, quotient, remainder", [(7, 2, 3, 1), (-7, 2, -3, -1), (7, -2, -3, 1)])
def test_division_truncates_and_modulo_follows_the_dividend(exe, num, denom, quotient, remainder):
    s = CplexCpSolver()
    n, d = s.addVar(num, num, Vtype.INTEGER, "n"), s.addVar(denom, denom, Vtype.INTEGER, "d")
    q, r = s.addVar(-10, 10, Vtype.INTEGER, "q"), s.addVar(-10, 10, Vtype.INTEGER, "r")
    s.addConstr(q == s.m_div(n, d), "q")
    s.addConstr(r == s.m_mod(n, d), "r")
    assert s.optimize() == OptimizationStatus.OPTIMAL and (q.X, r.X) == (quotient, remainder)
    assert "intDiv" in str(s.m_div(n, d)) or " div " in str(s.m_div(n, d))


def test_market_split_with_a_time_limit_is_feasible(exe):
    import random
    rng = random.Random(7)
    m, n = 5, 40
    s = CplexCpSolver()
    x = [s.addVar(0, 1, Vtype.BINARY, f"x{j}") for j in range(n)]
    slack = []
    for i in range(m):
        a = [rng.randrange(100) for _ in range(n)]
        rhs = sum(a) // 2
        up, down = s.addVar(0, 500, Vtype.INTEGER, f"u{i}"), s.addVar(0, 500, Vtype.INTEGER, f"d{i}")
        s.addConstr(s.Sum([a[j] * x[j] for j in range(n)]) + up - down == rhs, f"r{i}")
        slack += [up, down]
    s.setObjective(s.Sum(slack))
    s.setTimeLimit(1)
    assert s.optimize() == OptimizationStatus.FEASIBLE and s.ObjVal > 0
    assert s.ObjVal == sum(v.X for v in slack)


def test_an_infeasible_model_gives_error(exe):
    s = CplexCpSolver()
    x = s.addVar(0, 3, Vtype.INTEGER, "x")
    s.addConstr(x >= 5, "c")
    assert s.optimize() == OptimizationStatus.ERROR and s._solver is None
    with pytest.raises(AssertionError, match="^执行optimize后才能进行值评价$"):
        x.X


def test_no_objective_solves_as_optimal_and_obj_val_is_zero(exe):
    s = CplexCpSolver()
    x = s.addVar(2, 3, Vtype.INTEGER, "x")
    s.addConstr(x >= 3, "c")
    assert s.optimize() == OptimizationStatus.OPTIMAL and s.ObjVal == 0 and x.X == 3


def test_the_bin_directory_in_the_environment_works(monkeypatch):
    if not os.path.isfile(EXE):
        pytest.skip("no cpoptimizer beside the interpreter")
    folder = os.path.dirname(EXE)
    monkeypatch.setenv(ENV, folder)
    s = CplexCpSolver()
    x = s.addVar(0, 4, Vtype.INTEGER, "x")
    s.addConstr(x <= 2, "c")
    s.setObjective(x)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 2
    assert s.Params.CpoptimizerPath == os.path.join(folder, "cpoptimizer")


# ---- values ------------------------------------------------------------------------------------------------

@pytest.fixture
def solved(exe):
    s = CplexCpSolver()
    s.x, s.y, s.z = (s.addVar(v, v, Vtype.INTEGER, n) for v, n in [(1, "x"), (4, "y"), (2, "z")])
    s.unused = s.addVar(3, 8, Vtype.INTEGER, "unused")
    s.addConstr(s.x + s.y + s.z >= 0, "c")
    assert s.optimize() == OptimizationStatus.OPTIMAL
    return s


def test_value_of_expressions(solved, capsys):
    s = solved
    e = (s.x + 2 * s.y) - 3
    assert e.operation.get_cpo_name() == "minus" and s.valueExpression(e) == 6
    assert s.X(s.x * s.y + s.z) == 6 and s.y.X == 4
    assert s.valueExpression(s.Sum([s.x, s.y, s.z])) == 7
    assert capsys.readouterr().out == ""
    assert s.valueExpression(s.unused) == 3
    assert capsys.readouterr().out == f"warning:变量{s.unused}未使用\n"


@pytest.mark.parametrize("make, error, text", [
    (lambda s: s.m_div(s.x, s.y), ValueError, "暂不支持的操作符intDiv"),
    (lambda s: s.x / s.y, ValueError, "暂不支持的操作符floatDiv"),
    (lambda s: s.x == 1, ValueError, "暂不支持的操作符equal"),
    (lambda s: s.m_max([s.x, s.y, s.z]), AssertionError, "CpoFunctionCall下的`expression.children`的长度必须等于2"),
    (lambda s: s.x / s.m_max([s.x, s.y, s.z]), AssertionError, "CpoFunctionCall下的`expression.children`"),
])
def test_value_of_unsupported_expressions(solved, make, error, text):
    with pytest.raises(error) as info:
        solved.valueExpression(make(solved))
    assert str(info.value).startswith(text) or text in str(info.value)


@pytest.mark.parametrize("rebuild", [copy.copy, copy.deepcopy, lambda v: pickle.loads(pickle.dumps(v))])
def test_a_rebuilt_variable_is_not_read_from_the_solution(solved, rebuild, capsys):
    s = solved
    twin = rebuild(s.y)
    assert s.y.X == 4 and twin.VarName == "y"
    with pytest.raises(KeyError, match="is not in the solution"):
        twin.X
    with pytest.raises(KeyError, match="is not in the solution"):
        s.valueExpression(twin)
    assert capsys.readouterr().out == ""
    # the rebuilt copy of a variable the model never used is not read as its bound either
    with pytest.raises(KeyError, match="is not in the solution"):
        copy.copy(s.unused).X


def test_value_of_something_else(solved):
    from docplex.cp.expression import CpoValue, Type_Bool
    other = CpoValue(True, Type_Bool)
    with pytest.raises(AssertionError) as info:
        solved.valueExpression(other)
    assert str(info.value) == f"参数`expression`必须是CpoFunctionCall,传入的是:{other}"


def test_value_before_any_solve_even_of_a_constant():
    s = CplexCpSolver()
    from docplex.cp.expression import CpoValue, Type_Int
    with pytest.raises(AssertionError, match="^执行optimize后才能进行值评价$"):
        s.valueExpression(CpoValue(3, Type_Int))


def test_value_expression_recursion_goes_through_the_object(solved):
    seen = []

    class Spy(type(solved)):
        pass
    solved.__class__ = Spy
    Spy.valueExpression = lambda self, e: seen.append(e) or CplexCpSolver.valueExpression(self, e)
    e = solved.x + solved.y
    assert solved.valueExpression(e) == 5
    assert len(seen) == 3 and seen[0] is e and seen[1] is solved.x and seen[2] is solved.y


def test_too_deep_a_chain_raises_recursion_error():
    if not os.path.isfile(EXE):
        pytest.skip("no cpoptimizer beside the interpreter")
    code = (
        "from quor.cplexcpsolver import CplexCpSolver\n"
        "from quor.constants import Vtype\n"
        f"s = CplexCpSolver(); s.Params.CpoptimizerPath = {EXE!r}\n"
        "xs = [s.addVar(1, 1, Vtype.INTEGER, f'x{i}') for i in range(20000)]\n"
        "e = s.Sum(xs)\n"
        "s.addConstr(s.Sum(xs[:300]) >= 1, 'c')\n"
        "assert s.optimize() is not None\n"
        "try:\n"
        "    s.valueExpression(e)\n"
        "except RecursionError:\n"
        "    print('recursion')\n"
        "print(s.valueExpression(s.Sum(xs[:300])))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["recursion", "300"]


# ---- small operations ----------------------------------------------------------------------------------

def test_sum(xy):
    assert xy.Sum([]) == 0 and xy.sum([]) == 0
    # the built-in sum from the integer 0
    assert str(xy.Sum([xy.x, xy.y])) == "0 + x + y" and str(xy.Sum(v for v in [xy.x])) == "0 + x"


def test_set_hint(xy):
    xy.setHint([(xy.x, 3), (xy.y, 4)])
    sp = model_of(xy).get_starting_point()
    assert (sp[xy.x], sp[xy.y]) == (3, 4)
    xy.setHint([])
    empty = model_of(xy).get_starting_point()
    assert empty is not sp and xy.x not in empty
    with pytest.raises((TypeError, ValueError)):
        xy.setHint([(xy.x, 1), (xy.y,)])
    assert model_of(xy).get_starting_point() is empty


@pytest.mark.parametrize("value", [np.float32(3), np.float64(3.0), 3.0, Fraction(3), Decimal(3), True,
                                   np.bool_(True), np.int64(3)])
def test_a_whole_hint_of_any_type_is_taken_as_the_int(xy, value):
    xy.setHint([(xy.x, int(value))])
    as_int = model_of(xy).get_starting_point()[xy.x]
    xy.setHint([(xy.x, value)])
    sp = model_of(xy).get_starting_point()
    assert sp[xy.x] == as_int and type(sp[xy.x]) is int


@pytest.mark.parametrize("value, error, message", [
    (2.5, ValueError, "must be a whole number, got 2.5"),
    (Fraction(5, 2), ValueError, r"must be a whole number, got Fraction\(5, 2\)"),
    (Decimal("2.5"), ValueError, "must be a whole number"),
    (np.float32(2.5), ValueError, "must be a whole number"),
    (np.array(2.5), ValueError, "must be a whole number"),
    (math.inf, ValueError, "must be finite, got inf"),
    (2**53, ValueError, r"must lie within \+-\(2\*\*53 - 1\), got 9007199254740992"),
    (-2**53 - 1, ValueError, "must lie within"),
    (1e300, ValueError, "must lie within"),
    ("3", TypeError, "must be a number, got '3'"),
])
def test_a_hint_cp_optimizer_cannot_take_is_refused_at_the_call(xy, value, error, message):
    xy.setHint([(xy.x, 4)])
    with pytest.raises(error, match="^setHint: a start value " + message):
        xy.setHint([(xy.y, 1), (xy.x, value)])
    assert model_of(xy).get_starting_point()[xy.x] == 4  # the earlier starting point stays


def test_hints_of_unused_variables_do_not_reach_cp_optimizer(exe, monkeypatch):
    # raw docplex: CP Optimizer refuses the starting point ("Identifier 'b' was not defined")
    raw = CpoModel()
    rx, rb = raw.integer_var(0, 10, "x"), raw.integer_var(0, 1, "b")
    raw.add(rx <= 7)
    raw.maximize(rx)
    start = raw.create_empty_solution()
    start[rx], start[rb] = 3, 1
    raw.set_starting_point(start)
    with pytest.raises(CpoSolverException, match="'b' was not defined"):
        raw.solve(execfile=EXE, trace_log=False)

    s = CplexCpSolver()
    x, b = s.addVar(0, 10, Vtype.INTEGER, "x"), s.addVar(0, 1, Vtype.BINARY, "b")
    s.addConstr(x <= 7, "c")
    s.setObjective(x)
    s.setHint([(x, 3), (b, 1)])
    given = model_of(s).get_starting_point()
    handed = []
    solve = model_of(s).solve

    def spy(**kwargs):
        handed.append(sorted((v.get_expr().get_name(), v.get_value())
                             for v in model_of(s).get_starting_point().get_all_var_solutions()))
        return solve(**kwargs)

    monkeypatch.setattr(model_of(s), "solve", spy)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 7
    assert model_of(s).get_starting_point() is given
    # once a row uses b, its hint goes with the next solve
    s.addConstr(x + b <= 7, "d")
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and (x.X, b.X) == (7, 0)
    assert handed == [[("x", 3)], [("b", 1), ("x", 3)]]
    assert model_of(s).get_starting_point() is given


def test_objectives(xy):
    xy.setObjectiveN(xy.x, 0)
    xy.setObjectiveN(xy.y, 1, weight=2)
    assert str(xy._CplexCpSolver__line_expr_object) == "x * 1 + y * 2"
    xy.setObjective(xy.x - xy.y)
    assert str(xy._CplexCpSolver__line_expr_object) == "x - y"
    xy.setObjectiveN(xy.y, 2, weight=3)   # adds to the single objective
    assert str(xy._CplexCpSolver__line_expr_object) == "x - y + y * 3"


def test_set_num_threads_only_warns(xy):
    with pytest.warns(UserWarning, match="^不支持设置线程数$"):
        assert xy.setNumThreads(8) is None
    assert model_of(xy).get_parameters() is None


# ---- pass-throughs ------------------------------------------------------------------------------------------

def test_add_constr_and_add_constrs(xy):
    c = xy.x + xy.y <= 5
    assert xy.addConstr(c, "c") is None and xy.addConstr(c, "c") is None
    assert [e for e, _ in model_of(xy).expr_list] == [c, c]
    given = []
    model_of(xy).add = lambda x: given.append(x)
    rows = [xy.x >= 1, xy.y >= 1]
    # a generator is drawn out, and its rows looked at, before docplex takes any
    assert xy.addConstrs((r for r in rows), "g") is None and given == [rows]


@pytest.mark.parametrize("wrapper, args, op_name, expected", [
    ("logical_and", ([1],), "logical_and", ([1], None)),
    ("logical_or", ([1, 2],), "logical_or", ([1, 2], None)),
    ("if_then", (1, 2), "if_then", (1, 2)),
    ("m_no_overlap", ([1],), "no_overlap", ([1],)),
    ("m_max", ([1],), "max", ([1],)),
    ("m_min", ([1],), "min", ([1],)),
    ("m_div", (1, 2), "int_div", (1, 2)),
    ("m_mod", (1, 2), "mod", (1, 2)),
    ("m_times", (1, 2), "times", (1, 2)),
    ("m_all_diff", ([1],), "all_diff", ([1],)),
    ("m_element", ([1], 0), "element", ([1], 0)),
    ("m_allowed_assignments", ([1], [(1,)]), "allowed_assignments", ([1], [(1,)])),
    ("m_forbidden_assignments", ([1], [(1,)]), "forbidden_assignments", ([1], [(1,)])),
    ("m_inverse", ([1], [2]), "inverse", ([1], [2])),
])
def test_wrappers_pass_to_the_model(xy, wrapper, args, op_name, expected):
    seen = []
    setattr(model_of(xy), op_name, lambda *a: seen.append(a) or "answer")
    assert getattr(xy, wrapper)(*args) == "answer" and seen == [expected]
    assert xy.numConstraints() == 0


def test_clear(exe, xy):
    xy.setTimeLimit(5)
    xy.addConstr(xy.x <= 3, "c")
    records = xy._CplexCpSolver__lazy_constraints
    record(xy, xy.y <= 2)
    xy.setObjective(xy.x)
    assert xy.optimize() == OptimizationStatus.OPTIMAL
    old = model_of(xy)
    xy.clear()
    assert model_of(xy) is not old and xy.numConstraints() == 0 and len(old.expr_list) == 3
    assert xy._CplexCpSolver__lazy_constraints is records and records == []
    assert xy._solver is None and xy._CplexCpSolver__line_expr_object is None
    assert (xy.Params.TimeLimit, xy.Params.CpoptimizerPath) == (5, exe)
    with pytest.raises(AttributeError):
        xy.ObjVal
    with pytest.raises(AssertionError):
        xy.x.X
    xy.addConstr(xy.x >= 1, "d")
    assert xy.numConstraints() == 1 and len(old.expr_list) == 3
    assert xy.optimize() == OptimizationStatus.OPTIMAL and xy.numConstraints() == 1


# ---- bounds for big-M rows -----------------------------------------------------------------------------------

@pytest.mark.parametrize("make, bounds", [
    (lambda s: 5, (5, 5)),
    (lambda s: 2.5, (2.5, 2.5)),
    (lambda s: s.x, (0, 10)),
    (lambda s: s.addVar(), (0, INF)),
    (lambda s: 2 * s.x - 3, (-3, 17)),
    (lambda s: s.x * -2, (-20, 0)),
    (lambda s: s.x - s.y, (-10, 10)),
    (lambda s: s.Sum([s.x, s.y, 4]), (4, 24)),
    (lambda s: s.x * s.y, (-float("inf"), float("inf"))),
    (lambda s: -s.x, (-10, 0)),
    (lambda s: 3 - (s.x - 2 * s.y), (-7, 23)),
    (lambda s: s.Sum([s.addVar(-1, 2) for _ in range(5000)]), (-5000, 10000)),   # no recursion
    (lambda s: s.m_max([s.x, s.y]), (-float("inf"), float("inf"))),
    (lambda s: "text", (-float("inf"), float("inf"))),
])
def test_expr_bounds(xy, make, bounds):
    got = xy._expr_bounds(make(xy))
    assert got == bounds and all(type(v) is float for v in got)


# ---- through CpModel("CPLEX_CP") ------------------------------------------------------------------------------

def test_cp_model_builds_solves_and_reads_back(exe):
    m = CpModel("CPLEX_CP")
    x, y, t = (m.addVar(0, 10, quor.INTEGER, n) for n in "xyt")
    b = m.addVar(0, 1, quor.BINARY, "b")
    m.addConstr(x + y <= 5, "c")
    m.addConstr(b == 1, "b")
    assert m.addCpGenConstrMax(t, [x, y], "mx").OnlyEnforceIf(b) is None
    m.setObjective(x + 2 * y)
    assert m.numConstraints() == 2
    assert m.optimize(quor.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert (m.ObjVal, x.X, y.X, t.X) == (10, 0, 5, 5) and m.numConstraints() == 4
    assert m.optimize() == OptimizationStatus.OPTIMAL and m.ObjVal == 0 and m.numConstraints() == 4
    assert m.X(x + 2 * y) == 0 and m.WallTime >= 0


@pytest.mark.parametrize("guard", ["before", "after", "split"])
def test_cp_model_guard_off(exe, guard):
    m = CpModel("CPLEX_CP")
    x = m.addVar(0, 10, quor.INTEGER, "x")
    b1, b2 = m.addVar(1, 1, quor.BINARY, "b1"), m.addVar(0, 0, quor.BINARY, "b2")
    m.addConstr(b1 + b2 >= 0, "use")
    m.setObjective(x)
    h = m.addCpConstr(x <= 3, "cap")
    if guard == "after":
        assert m.optimize(quor.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 3
        h.OnlyEnforceIf(b2)
    elif guard == "split":
        h.OnlyEnforceIf(b1)
        h.OnlyEnforceIf(b2)
    else:
        h.OnlyEnforceIf(b2)
    assert m.optimize(quor.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 10


@pytest.mark.parametrize("num, quotient, remainder", [(7, 3, 1), (-7, -3, -1)])
def test_cp_model_division_and_modulo(exe, num, quotient, remainder):
    m = CpModel("CPLEX_CP")
    n = m.addVar(num, num, quor.INTEGER, "n")
    q, r = m.addVar(-10, 10, quor.INTEGER, "q"), m.addVar(-10, 10, quor.INTEGER, "r")
    m.addCpGenConstrDivision(q, n, 2, "q")
    m.addCpGenConstrModulo(r, n, 2, "r")
    assert m.optimize() == OptimizationStatus.OPTIMAL and (q.X, r.X) == (quotient, remainder)


def test_an_empty_literal_list_is_a_true_condition(exe):
    s = CplexCpSolver()
    x = s.addVar(0, 10, Vtype.INTEGER, "x")
    record(s, x <= 3, "n").OnlyEnforceIf()
    s.setObjective(x)
    assert s.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 3
    assert str(model_of(s).expr_list[-1][0]) == "true() => (x <= 3)"


def test_cp_model_clear_keeps_params_and_starts_a_new_model(exe):
    m = CpModel("CPLEX_CP", "kept")
    x = m.addVar(0, 10, quor.INTEGER, "x")
    m.addCpConstr(x <= 3, "cap")
    m.setObjective(x)
    m.setTimeLimit(5)
    assert m.optimize(quor.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 3 and m.numConstraints() == 2
    m.clear()
    assert m.numConstraints() == 0 and m._model._CplexCpSolver__lazy_constraints == []
    assert (m.Params.TimeLimit, m.Params.CpoptimizerPath) == (5, exe) and model_of(m._model).get_name() == "kept"
    m.setObjective(x)
    assert m.optimize(quor.MAXIMIZE) == OptimizationStatus.OPTIMAL and x.X == 10 and m.numConstraints() == 1


# ---- rows read with their constants gathered and their sides judged ---------------------------------------

T0 = 1.7e12  # epoch milliseconds, say: beyond INFINITY
T0_INT = 1_700_000_000_000
T_BIG = 1_700_000_000_000_000_000  # epoch nanoseconds: beyond a double's integers


def _model(who):
    """(model, x, y, b): x, y in [0, 10], b binary, on CpModel(who) or Model("SCIP")."""
    m = quor.Model("SCIP") if who == "SCIP" else CpModel(who)
    if who == "CPLEX_CP":
        m.Params.CpoptimizerPath = EXE
    x, y = m.addVar(0, 10, quor.INTEGER, "x"), m.addVar(0, 10, quor.INTEGER, "y")
    return m, x, y, m.addVar(0, 1, quor.BINARY, "b")


def _answer(who, add, objective, sense):
    m, x, y, b = _model(who)
    add(m, x, y, b)
    m.setObjective(objective(x, y, b))
    status = m.optimize(sense)
    return status, (m.ObjVal if status == OptimizationStatus.OPTIMAL else None)


MIN = ObjType.MINIMIZE
inf = float("inf")

# name -> (add, objective, sense, the optimum, the back ends compared with CPLEX_CP)
JUDGED_ROWS = {
    # a side of a row in addConstrOr is judged once its constant is gathered on it
    "or T0 float": (lambda m, x, y, b: m.addConstrOr([x + T0 >= T0 + 5, x + T0 <= T0 - 100]),
                    lambda x, y, b: x, MIN, 5, ("SCIP",)),
    "or T0 int": (lambda m, x, y, b: m.addConstrOr([x + T0_INT >= T0_INT + 5, x + T0_INT <= T0_INT - 100]),
                  lambda x, y, b: x, MIN, 5, ("SCIP",)),
    "or T0 on the right": (lambda m, x, y, b: m.addConstrOr([x + T0 >= y + T0 + 5, x - T0 <= -T0 - 100]),
                           lambda x, y, b: x, MIN, 5, ("SCIP",)),
    # a side that never holds is false in the or; the or holds through the other row
    "or x >= inf": (lambda m, x, y, b: m.addConstrOr([x >= inf, x <= 2]), lambda x, y, b: x, ObjType.MAXIMIZE, 2,
                    ("SCIP",)),
    "or x + inf <= 5": (lambda m, x, y, b: m.addConstrOr([x + inf <= 5, x <= 2]), lambda x, y, b: x,
                        ObjType.MAXIMIZE, 2, ("SCIP",)),
    "or == inf": (lambda m, x, y, b: m.addConstrOr([x == inf, x <= 2]), lambda x, y, b: x, ObjType.MAXIMIZE, 2,
                  ("SCIP",)),
    # a side open once gathered holds always: the or holds through it
    "or open": (lambda m, x, y, b: m.addConstrOr([x + 3 <= quor.INFINITY, x <= 2]), lambda x, y, b: x,
                ObjType.MAXIMIZE, 10, ("SCIP",)),
    "or gathered open": (lambda m, x, y, b: m.addConstrOr([x - 1e15 <= 5, x <= 2]), lambda x, y, b: x,
                         ObjType.MAXIMIZE, 10, ("SCIP",)),
    # an indicator whose row never holds fixes b at the other value; one always holding leaves b free
    "ind never": (lambda m, x, y, b: m.addIndicator(b, True, x + inf <= 5), lambda x, y, b: 10 * b + x,
                  ObjType.MAXIMIZE, 10, ("SCIP",)),
    "ind open": (lambda m, x, y, b: m.addIndicator(b, True, x + 3 <= quor.INFINITY), lambda x, y, b: 10 * b + x,
                 ObjType.MAXIMIZE, 20, ("SCIP", "CP")),
    "ind x + inf >= 5": (lambda m, x, y, b: m.addIndicator(b, True, x + inf >= 5), lambda x, y, b: 10 * b + x,
                         ObjType.MAXIMIZE, 20, ("SCIP",)),
    "ind T0": (lambda m, x, y, b: m.addIndicator(b, True, x + T0 <= T0 + 5), lambda x, y, b: 10 * b + x,
               ObjType.MAXIMIZE, 15, ("SCIP",)),
    "ind T0 int": (lambda m, x, y, b: m.addIndicator(b, True, x + T0_INT <= T0_INT + 5), lambda x, y, b: 10 * b + x,
                   ObjType.MAXIMIZE, 15, ("SCIP", "CP")),
    # addGenConstrIndicator reads its row as addIndicator does
    "gci never": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + inf, quor.CmpType.LESS_EQUAL, 5),
                  lambda x, y, b: 10 * b + x, ObjType.MAXIMIZE, 10, ("SCIP",)),
    "gci open": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + 3, quor.CmpType.LESS_EQUAL, quor.INFINITY),
                 lambda x, y, b: 10 * b + x, ObjType.MAXIMIZE, 20, ("SCIP",)),
    "gci T0": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + T0, quor.CmpType.GREATER_EQUAL, y + T0 + 5),
               lambda x, y, b: 10 * b - x - y, ObjType.MAXIMIZE, 5, ("SCIP",)),
    # ints beyond a double stay exact: the package gets the row with its constants gathered
    "ind big int": (lambda m, x, y, b: m.addIndicator(b, True, x + T_BIG <= T_BIG + 2), lambda x, y, b: 10 * b + x,
                    ObjType.MAXIMIZE, 12, ("CP",)),
    "ind big int ==": (lambda m, x, y, b: m.addIndicator(b, True, 2 * (x + T_BIG) - y == 2 * T_BIG + 2),
                       lambda x, y, b: 10 * b + x - y, ObjType.MAXIMIZE, 11, ("CP",)),
    "gci big int": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + T_BIG, quor.CmpType.LESS_EQUAL, T_BIG + 2),
                    lambda x, y, b: 10 * b + x, ObjType.MAXIMIZE, 12, ()),
    "or big int": (lambda m, x, y, b: m.addConstrOr([x + T_BIG >= T_BIG + 5, x <= -1]), lambda x, y, b: x,
                   MIN, 5, ()),
    "row big int": (lambda m, x, y, b: m.addConstr(x + T_BIG <= y + T_BIG - 3), lambda x, y, b: x - y,
                    ObjType.MAXIMIZE, -3, ("CP",)),
    "range big int": (lambda m, x, y, b: m.addRange(x + T_BIG, T_BIG + 2, T_BIG + 5), lambda x, y, b: x,
                      ObjType.MAXIMIZE, 5, ()),
    # rows of their own
    "row open": (lambda m, x, y, b: m.addConstr(x + 3 <= quor.INFINITY), lambda x, y, b: x, ObjType.MAXIMIZE, 10,
                 ("SCIP", "CP")),
    "row x + inf >= 5": (lambda m, x, y, b: m.addConstr(x + inf >= 5), lambda x, y, b: x, ObjType.MAXIMIZE, 10,
                         ("SCIP",)),
    "rows open": (lambda m, x, y, b: m.addConstrs([x + inf >= 5, x <= 4]), lambda x, y, b: x, ObjType.MAXIMIZE, 4,
                  ("SCIP",)),
    "range T0": (lambda m, x, y, b: m.addRange(x + y + T0, T0 + 2, T0 + 5), lambda x, y, b: x + y,
                 ObjType.MAXIMIZE, 5, ("SCIP",)),
    "range open side": (lambda m, x, y, b: m.addRange(x + y + 3, -inf, quor.INFINITY), lambda x, y, b: x + y,
                        ObjType.MAXIMIZE, 20, ("SCIP",)),
}


@needs_exe
@pytest.mark.parametrize("case", list(JUDGED_ROWS))
def test_rows_are_judged_with_their_constants_gathered(case):
    add, objective, sense, expected, others = JUDGED_ROWS[case]
    answers = {who: _answer(who, add, objective, sense) for who in ("CPLEX_CP", *others)}
    for who, (status, value) in answers.items():
        assert status == OptimizationStatus.OPTIMAL and abs(value - expected) <= 1e-6, (case, who, answers)


# constants far beyond INFINITY, equal on both sides of a row: they cancel, and the engine
# gets the row without them (x - 3y == 0) in every form
C_KINDS = {"np.float32": np.float32(-1.7e18), "float": -1.7e18, "int": -T_BIG, "float beyond int64": 1.7e25}
EQ = quor.CmpType.EQUAL
CANCELLED = {
    # form -> (add, objective, the optimum): x == 3y gives (9, 3)
    "row": (lambda m, x, y, b, C: m.addConstr(x - 2 * y + C == y + C), lambda x, y, b: x + y, 12),
    "row <=": (lambda m, x, y, b, C: m.addConstr(x - 2 * y + C <= y + C), lambda x, y, b: x - y, 6),
    "row >=": (lambda m, x, y, b, C: m.addConstr(x - 2 * y + C >= y + C), lambda x, y, b: x + 2 * y, 16),
    "row, cancelled on one side": (lambda m, x, y, b, C: m.addConstr(x + C - C == 3 * y), lambda x, y, b: x + y, 12),
    "rows": (lambda m, x, y, b, C: m.addConstrs([x - 2 * y + C == y + C]), lambda x, y, b: x + y, 12),
    "range": (lambda m, x, y, b, C: m.addRange((x + C) - (3 * y + C), 0, 0), lambda x, y, b: x + y, 12),
    "range, gathered": (lambda m, x, y, b, C: m.addRange(x - 3 * y + C, C, C), lambda x, y, b: x + y, 12),
    "indicator": (lambda m, x, y, b, C: m.addIndicator(b, True, x - 2 * y + C == y + C),
                  lambda x, y, b: x + y + 10 * b, 22),
    "gci, number side": (lambda m, x, y, b, C: m.addGenConstrIndicator(b, True, x - 3 * y + C - C, EQ, 0, None),
                         lambda x, y, b: x + y + 10 * b, 22),
    "gci, expression side": (lambda m, x, y, b, C: m.addGenConstrIndicator(b, True, x - 2 * y + C, EQ, y + C, None),
                             lambda x, y, b: x + y + 10 * b, 22),
    "or": (lambda m, x, y, b, C: m.addConstrOr([x - 2 * y + C == y + C, x + y <= 4], 1, quor.CmpType.GREATER_EQUAL),
           lambda x, y, b: x + y, 12),
    # the optimum leaves the row, far from it on either side: its big-M must cover the terms
    "or, left above": (lambda m, x, y, b, C: m.addConstrOr([x - 2 * y + C == y + C, y <= 2], 1,
                                                            quor.CmpType.GREATER_EQUAL), lambda x, y, b: 2 * x + y, 22),
    "or, left below": (lambda m, x, y, b, C: m.addConstrOr([x - 2 * y + C == y + C, y >= 8], 1,
                                                            quor.CmpType.GREATER_EQUAL), lambda x, y, b: y - x, 10),
    "gci off, above": (lambda m, x, y, b, C: m.addGenConstrIndicator(b, True, x - 2 * y + C, EQ, y + C, None),
                       lambda x, y, b: x - y - 10 * b, 10),
    "gci off, below": (lambda m, x, y, b, C: m.addGenConstrIndicator(b, True, x - 2 * y + C, EQ, y + C, None),
                       lambda x, y, b: y - x - 10 * b, 10),
    "gci number side off": (lambda m, x, y, b, C: m.addGenConstrIndicator(b, False, x - 3 * y + C - C, EQ, 0, None),
                            lambda x, y, b: y - x + 10 * b, 20),
}


@needs_exe
@pytest.mark.parametrize("kind", list(C_KINDS))
@pytest.mark.parametrize("form", list(CANCELLED))
def test_equal_constants_on_both_sides_cancel_in_every_form(form, kind):
    add, objective, expected = CANCELLED[form]
    C = C_KINDS[kind]
    answers = {}
    for who in ("CPLEX_CP", "CP") if kind == "int" else ("CPLEX_CP",):
        m, x, y, b = _model(who)
        add(m, x, y, b, C)
        m.setObjective(objective(x, y, b))
        status = m.optimize(ObjType.MAXIMIZE)
        answers[who] = (status, m.ObjVal if status == OptimizationStatus.OPTIMAL else None)
    for who, (status, value) in answers.items():
        assert status == OptimizationStatus.OPTIMAL and abs(value - expected) <= 1e-6, (form, kind, who, answers)


# rows whose side is inf - inf: refused, the model left as it was
NAN_ROWS = {
    "row": lambda m, x, y, b: m.addConstr(x + inf <= y + inf),
    "rows": lambda m, x, y, b: m.addConstrs([x <= 4, x + inf <= y + inf]),
    "row of docplex's NaN": lambda m, x, y, b: m.addConstr((x + y + inf) - inf <= 5),
    "indicator": lambda m, x, y, b: m.addIndicator(b, True, x + inf <= y + inf),
    "indicator, side -inf": lambda m, x, y, b: m.addIndicator(b, True, x - inf >= -inf),
    "or": lambda m, x, y, b: m.addConstrOr([x <= 2, x + inf <= y + inf]),
    "range": lambda m, x, y, b: m.addRange(x + y + inf, 0, inf),
    "range, both": lambda m, x, y, b: m.addRange(x - inf, -inf, 5),
    "gci": lambda m, x, y, b: m.addGenConstrIndicator(b, True, x + inf, quor.CmpType.LESS_EQUAL, y + inf),
}


@needs_exe
@pytest.mark.parametrize("case", list(NAN_ROWS))
def test_inf_minus_inf_in_a_row_is_refused_and_the_model_kept(case):
    m, x, y, b = _model("CPLEX_CP")
    m.addConstr(x + y <= 7)
    with pytest.raises(ValueError, match="is NaN"):
        NAN_ROWS[case](m, x, y, b)
    assert m.numConstraints() == 1
    m.setObjective(x + y + 10 * b)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 17


@needs_exe
@pytest.mark.parametrize("who", ["CPLEX_CP", "SCIP"])
def test_a_row_of_its_own_that_never_holds_makes_the_model_infeasible(who):
    m, x, y, b = _model(who)
    m.addConstr(x + y + inf <= 0)
    m.setObjective(x)
    infeasible = OptimizationStatus.ERROR if who == "CPLEX_CP" else OptimizationStatus.INFEASIBLE
    assert m.optimize(ObjType.MAXIMIZE) == infeasible


def test_calc_lbub_and_expr_refuses_inf_minus_inf(xy):
    with pytest.raises(ValueError, match="is NaN"):
        xy.calc_lbub_and_expr(xy.x + inf <= xy.y + inf)


# ---- infinite objective weights and constants ---------------------------------------------------------------

INFINITE_OBJECTIVES = {
    "weight inf": lambda m, x: m.setObjectiveN(x, 1, 0, math.inf),
    "weight -inf": lambda m, x: m.setObjectiveN(x, 1, 0, -math.inf),
    "weight np.float32 inf": lambda m, x: m.setObjectiveN(x, 1, 0, np.float32("inf")),
    "weight Decimal Infinity": lambda m, x: m.setObjectiveN(x, 1, 0, Decimal("Infinity")),
    "weight NaN": lambda m, x: m.setObjectiveN(x, 1, 0, float("nan")),
    "objective N constant inf": lambda m, x: m.setObjectiveN(x + math.inf, 1, 0, 1),
    "objective N constant -inf": lambda m, x: m.setObjectiveN(x - 2 * math.inf, 1, 0, 1),
    "constant inf": lambda m, x: m.setObjective(x + math.inf),
    "constant -inf": lambda m, x: m.setObjective(x - math.inf),
    "constant inf - inf": lambda m, x: m.setObjective((x + math.inf) - math.inf),
    "inf alone": lambda m, x: m.setObjective(math.inf),
}


@needs_exe
@pytest.mark.parametrize("through, case", [("back end", c) for c in INFINITE_OBJECTIVES] + [
    # CpModel takes one objective and records it before its back end sees it
    ("CpModel", c) for c in INFINITE_OBJECTIVES if "N" in c or "weight" in c])
def test_an_infinite_objective_weight_or_constant_is_refused(through, case):
    m, x, y, b = _model("CPLEX_CP")
    m.addConstr(x <= 3)
    target = m if through == "CpModel" else m._model
    target.setObjectiveN(x, 0) if "N" in case or "weight" in case else target.setObjective(x)
    with pytest.raises(ValueError, match="infinite|NaN|must be finite"):
        INFINITE_OBJECTIVES[case](target, x)
    # the next solve answers as if the call had not been made
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 3


# an infinite factor of a product is named as the coefficient it is (its constant reads inf * 0)
INFINITE_COEFFICIENTS = {
    "inf * x": lambda m, x: m.setObjective(math.inf * x),
    "x * -inf": lambda m, x: m.setObjective(x * -math.inf),
    "np.float32 inf in a sum": lambda m, x: m.setObjective(x + np.float32("inf") * x),
    "in Sum": lambda m, x: m.setObjective(m.Sum([x, math.inf * x])),
    "N": lambda m, x: m.setObjectiveN(math.inf * x, 1, 0, 1),
}


@needs_exe
@pytest.mark.parametrize("case", list(INFINITE_COEFFICIENTS))
def test_an_infinite_coefficient_of_the_objective_is_refused_as_such(case):
    m, x, y, b = _model("CPLEX_CP")
    m.addConstr(x <= 3)
    s = m._model
    s.setObjectiveN(x, 0) if case == "N" else s.setObjective(x)
    with pytest.raises(ValueError, match="a coefficient( of the objective)? is infinite"):
        INFINITE_COEFFICIENTS[case](s, x)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 3


# the refused objective of a CpModel leaves it without one: the next setObjective is its first
REFUSED_OBJECTIVES = {
    "setObjective(x + inf)": lambda m, x: m.setObjective(x + math.inf),
    "setObjectiveN(x + inf)": lambda m, x: m.setObjectiveN(x + math.inf, 0, 0, 1),
    "setObjectiveN weight inf": lambda m, x: m.setObjectiveN(x, 0, 0, math.inf),
    "setObjective(inf * x)": lambda m, x: m.setObjective(math.inf * x),
    "setObjectiveN(x * inf)": lambda m, x: m.setObjectiveN(x * math.inf, 0, 0, 1),
    "setObjective(x + inf - inf)": lambda m, x: m.setObjective((x + math.inf) - math.inf),
}
@needs_exe
@pytest.mark.parametrize("case, who", [(c, who) for c in REFUSED_OBJECTIVES for who in ("CPLEX_CP", "CP")])
def test_a_refused_objective_leaves_the_cp_model_as_it_was(case, who):
    m, x, y, b = _model(who)
    m.addConstr(x <= 3)
    with pytest.raises(ValueError, match="infinite|NaN|must be finite"):
        REFUSED_OBJECTIVES[case](m, x)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 3


# ---- tables given as any iterable ------------------------------------------------------------------------------

@needs_exe
@pytest.mark.parametrize("kind", ["generator", "pandas Series", "numpy array of objects", "map"])
@pytest.mark.parametrize("forbidden, expected", [(False, 30), (True, 110)])
def test_allowed_and_forbidden_assignments_draw_any_iterable(kind, forbidden, expected):
    pd = pytest.importorskip("pandas")
    drawn = {"generator": lambda items: (i for i in items), "pandas Series": pd.Series,
             "numpy array of objects": lambda items: np.array(items + [None], dtype=object)[:-1],
             "map": lambda items: map(lambda i: i, items)}[kind]
    m, x, y, b = _model("CPLEX_CP")
    s = m._model
    add = s.addCpForbiddenAssignments if forbidden else s.addCpAllowedAssignments
    add(drawn([x, y]), drawn([(a, 3 - a) for a in range(4)]), "t")
    s.setObjective(10 * x + y)
    # allowed: (3, 0); forbidden: anything but (a, 3 - a), so (10, 10)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == expected


# ---- numbers of every width and kind ------------------------------------------------------------------

@pytest.mark.parametrize("lb, ub, bounds", [
    (-math.inf, 10, (-INF, 10)), (0, 2**53 + 1, (0, INF)), (0, math.inf, (0, INF)), (-10**13, 5, (-INF, 5)),
    (np.float64(-1e15), np.int64(3), (-INF, 3)), (Fraction(-5, 2), Decimal("7.5"), (-2, 7)),
], ids=["-inf", "2**53 + 1", "inf", "-10**13", "numpy", "Fraction and Decimal"])
@pytest.mark.parametrize("through", ["CpModel", "back end"])
def test_a_bound_at_or_beyond_infinity_is_open(lb, ub, bounds, through):
    # as on Model: a bound at or beyond INFINITY is open and reads as +-INFINITY
    m = CpModel("CPLEX_CP") if through == "CpModel" else CplexCpSolver()
    v = m.addVar(lb, ub, Vtype.INTEGER, "v")
    assert (v.LB, v.UB) == bounds and all(type(b) is int for b in (v.LB, v.UB))
    assert (v.LB, v.UB) == (lambda w: (max(w.LB, -INF), min(w.UB, INF)))(quor.Model("SCIP").addVar(lb, ub, Vtype.INTEGER))


_LE = quor.CmpType.LESS_EQUAL
ARRAY_ROWS = {
    # a 0-d array is the number it holds: docplex keeps one on the left of * as an array
    "0-d factor": (lambda m, x, b: m.addConstr(np.array(3) * x <= 9), 3),
    "0-d uint8 factor in a sum": (lambda m, x, b: m.addConstr(np.array(2, dtype=np.uint8) * x + 1 <= 7), 3),
    "0-d float factor, indicator": (lambda m, x, b: m.addIndicator(b, True, np.array(3.0) * x <= 9), 3),
    "0-d factor, range": (lambda m, x, b: m.addRange(np.array(3) * x, 0, 9), 3),
    "gci 0-d uint64 side": (lambda m, x, b: m.addGenConstrIndicator(b, True, x, _LE, np.array(3, dtype=np.uint64)), 3),
    "gci Decimal side": (lambda m, x, b: m.addGenConstrIndicator(b, True, x + 7, _LE, Decimal(10) / Decimal(3) + 7), 3),
    # a 1-element array is no number
    "1-element factor": (lambda m, x, b: m.addConstr(np.array([3]) * x <= 9), TypeError),
    "1-element factor, or-row": (lambda m, x, b: m.addConstrOr([np.array([3]) * x <= 9, x <= 1]), TypeError),
    "1-element side": (lambda m, x, b: m.addConstr(x * 1.0 >= np.array([3])), TypeError),
    "gci 1-element side": (lambda m, x, b: m.addGenConstrIndicator(b, True, x, _LE, np.array([3])), TypeError),
    # numpy's float against an int past a double, compared as the numbers they are
    "range np.float64 beside 10**400": (lambda m, x, b: m.addRange(-x, np.float64(-3.5), 10**400), 3),
    # the constants of both sides gathered where the right is an expression
    "gci x + 2**63 <= 3b + 2**63 + 3": (lambda m, x, b: m.addGenConstrIndicator(b, True, x + 2**63, _LE,
                                                                                 3 * b + 2**63 + 3), 6),
    # a coefficient no double holds
    "x * 10**400": (lambda m, x, b: m.addConstr(x * 10**400 <= 1), ValueError),
    "10**400 * (x + 1), indicator": (lambda m, x, b: m.addIndicator(b, True, 10**400 * (x + 1) <= 1), ValueError),
}


@needs_exe
@pytest.mark.parametrize("case", list(ARRAY_ROWS))
def test_numbers_among_the_operands_are_read_as_the_numbers_they_hold(case):
    add, expected = ARRAY_ROWS[case]
    m, x, y, b = _model("CPLEX_CP")
    m.addConstr(b == 1)
    m.setObjective(x)
    if isinstance(expected, type):
        with pytest.raises(expected):
            add(m, x, b)
        assert m.numConstraints() == 1
        expected = 10
    else:
        add(m, x, b)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == expected


@needs_exe
@pytest.mark.parametrize("row, raw_too", [
    (lambda x, y: 1 * x - 2 * y + 1000000000000003 <= 999999986991104, True),
    (lambda x, y: x * 1.0 + np.int64(-9223372036854775802) <= np.float64(-9.223372036854776e+18), False),
    (lambda x, y: x + y + np.float32(9.223372e+18) <= np.uint64(9223372036854775802), False),
], ids=["ints", "a float factor beside an int64", "a float32 beside a uint64"])
def test_constants_of_every_kind_are_gathered_exactly(row, raw_too):
    # each row is infeasible once its numbers are read exactly; docplex.cp itself says so of ints
    m, x, y, b = _model("CPLEX_CP")
    m.addConstr(row(x, y))
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) != OptimizationStatus.OPTIMAL
    if raw_too:
        raw = CpoModel()
        rx, ry = raw.integer_var(0, 10, "x"), raw.integer_var(0, 10, "y")
        raw.add(row(rx, ry))
        raw.maximize(rx)
        assert not raw.solve(execfile=EXE, LogVerbosity="Quiet").is_solution()


@needs_exe
@pytest.mark.parametrize("row, expected", [
    # floats add as doubles, as every back end adds them: the ones round away beside 1e16
    (lambda x: x + 1e16 + 1.0 + 1.0 - 1e16 <= 2, None),
    (lambda x: x + np.float64(1e16) + 1 + 1 - np.float64(1e16) <= 2, None),
    # beside an int beyond 2**53 a float is the number it holds: x <= 0
    (lambda x: x + 2**60 + 1.0 + 1.0 - 2**60 <= 2, 0),
    (lambda x: x + np.int64(2**60) + 1.0 + 1.0 - np.int64(2**60) <= 2, 0),
], ids=["floats", "np.float64 and ints", "beside 2**60", "beside np.int64(2**60)"])
def test_constants_add_as_doubles_unless_an_exact_number_is_among_them(row, expected):
    answers = {}
    for who in ("CPLEX_CP", "SCIP"):
        m, x, y, b = _model(who)
        m.addConstr(row(x))
        m.setObjective(x)
        assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
        answers[who] = m.ObjVal
    assert answers["CPLEX_CP"] == (answers["SCIP"] if expected is None else expected)
    assert expected is not None or answers["SCIP"] == 2


@needs_exe
@pytest.mark.parametrize("make, expected", [
    (lambda x: sum(3 * x + 1 for _ in range(500)) - 400 <= 1700, 1),  # 1500x + 100 <= 1700
    (lambda x: sum(x + 1.5 for _ in range(600)) - 900 <= 1199.5, 1),   # 600x <= 1199.5
    (lambda x: sum(np.float64(0.5) * x + np.float64(1.5) for _ in range(600)) - 900 <= np.float64(599.5), 1),
    (lambda x: sum(np.int64(3) * x + np.int64(1) for _ in range(500)) - 400 <= np.int64(1700), 1),
    (lambda x: sum(x + 1.5 for _ in range(600)) + math.nan <= 10, ValueError),
    (lambda x: sum(x * math.inf + 1 for _ in range(600)) <= 10, ValueError),
], ids=["ints", "floats", "np.float64", "np.int64", "NaN", "an infinite factor"])
def test_a_row_of_many_sums_is_read_as_a_short_one(make, expected):
    # the row is far deeper than a short one: its numbers are read all the same
    m, x, y, b = _model("CPLEX_CP")
    if expected is ValueError:
        with pytest.raises(ValueError, match="addConstr: (a number is NaN|a coefficient is infinite)"):
            m.addConstr(make(x))
        assert m.numConstraints() == 0
        expected = 10
    else:
        m.addConstr(make(x))
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == expected


@needs_exe
@pytest.mark.parametrize("add, sense", [
    (lambda m, z: m.addConstr(z >= np.float32(1e12)), ObjType.MINIMIZE),
    (lambda m, z: m.addConstr(z <= np.float32(1e12)), ObjType.MAXIMIZE),
    (lambda m, z: m.addConstrOr([z <= np.float32(1e12)]), ObjType.MAXIMIZE),
    (lambda m, z: m.addIndicator(m.addVar(1, 1, Vtype.BINARY, "b"), True, z <= np.float32(1e12)), ObjType.MAXIMIZE),
], ids=["row >=", "row <=", "or-row", "indicator"])
def test_a_float32_side_reaches_the_engine_as_the_double_it_holds(add, sense):
    # np.float32(1e12) is 999999995904; docplex writes it as '1e+12'
    m = CpModel("CPLEX_CP")
    m.Params.CpoptimizerPath = EXE
    z = m.addVar(0, 10**12 - 1, Vtype.INTEGER, "z")
    add(m, z)
    m.setObjective(z)
    assert m.optimize(sense) == OptimizationStatus.OPTIMAL and m.ObjVal == 999999995904
