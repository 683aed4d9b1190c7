"""quor.cpsolver: the declaration of CpModelSolver and its model core on CP-SAT."""
import copy
import inspect
import math
import os
import subprocess
import sys
import textwrap
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import ortools
import pytest
from ortools.sat.python import cp_model

import quor
import quor.cpsolver as cps
from quor import CpModel
from quor.constants import CmpType, ObjType, OptimizationStatus, Vtype
from quor.cpsolver import CpModelSolver
from quor.interface_ import ICpModel
from quor.variable import CpVar, CpVarAffine

from model_state import state

INF = 10**12
B = "<Vtype.BINARY: 'B'>"
I = "<Vtype.INTEGER: 'I'>"
CPC = "'ICpConstraint'"

# (name, signature, marker): marker is "override", "property" or "" (none)
DECLARATION = [
    ("__init__", "(self, name='', enable_scale: 'bool' = False, global_scale_factor: 'float | None' = None)", ""),
    ("Sum", "(self, expr_array)", "override"),
    ("setHint", "(self, start: 'list[tuple[IVar, Real]]')", "override"),
    ("setTimeLimit", "(self, time_limit_seconds: 'int')", "override"),
    ("wall_time", "(self) -> 'Real'", "override"),
    ("iterations", "(self) -> 'Real'", "override"),
    ("nodes", "(self) -> 'Real'", "override"),
    ("addVar", f"(self, lb: 'int' = 0, ub: 'int' = {INF}, vtype: 'Vtype' = {B}, name: 'str' = '', "
               "scale_factor: 'float | None' = None) -> 'IVar'", "override"),
    ("addVars", f"(self, *indices, lb: 'int' = 0, ub: 'int' = {INF}, vtype: 'Vtype' = {I}, name: 'str' = '', "
                "scale_factor: 'float | None' = None)", "override"),
    ("getVars", "(self) -> 'list[IVar]'", "override"),
    ("getConstrs", "(self) -> 'list'", "override"),
    ("addConstr", "(self, lin_expr, name: 'str')", "override"),
    ("addConstrs", "(self, lin_exprs, name: 'str')", "override"),
    ("setObjective", "(self, expr)", "override"),
    ("setObjectiveN", "(self, expr, index: 'int', priority: 'int' = 0, weight: 'float' = 1, name: 'str' = '')",
     "override"),
    ("addGenConstrAnd", "(self, resvar, varList: 'list[IVar]', name: 'str')", "override"),
    ("addGenConstrOr", "(self, resvar: 'IVar', varList: 'list[IVar]', name: 'str')", "override"),
    ("addGenConstrXOr", "(self, resvar: 'IVar', varList: 'list[IVar]', name: 'str')", "override"),
    ("addGenConstrPWL", "(self, var_x: 'IVar', var_y: 'IVar', x_range: 'list[float]', y_range: 'list', cmp_type, M, "
                        "name: 'str')", "override"),
    ("calc_ava_m", "(self, expr)", ""),
    ("addGenConstrIndicator", "(self, binvar: 'IVar', binval: 'bool', lhs: 'IVar', sense: 'CmpType', rhs: 'int', M, "
                              "name: 'str')", "override"),
    ("addIndicator", "(self, binvar: 'IVar', binval: 'bool', constr, name: 'str')", "override"),
    ("addGenConstrAbs", "(self, resvar, var_abs: 'Any', M=None, name: 'str' = '')", "override"),
    ("addGenConstrMultiply", "(self, z: 'IVar', vars_: 'tuple[IVar, IVar]', name: 'str')", "override"),
    ("addRange", "(self, expr, min_value: 'float | int', max_value: 'float | int', name: 'str')", "override"),
    ("calc_lbub_and_expr", "(self, constr)", "override"),
    ("addConstrOr", "(self, constrs: 'list', ok_num: 'int' = 1, cmp_type: 'CmpType' = <CmpType.EQUAL: 1>, M=None, "
                    "name='')", "override"),
    ("numVars", "(self, vtype: 'Vtype | None' = None) -> 'int'", "override"),
    ("numConstraints", "(self) -> 'int'", "override"),
    ("write", "(self, filename: 'str', obfuscated=False)", "override"),
    ("read", "(self, path: 'str')", "override"),
    ("ObjVal", "(self) -> 'Real'", "property"),
    ("_map_status", "(self, status) -> 'OptimizationStatus'", ""),
    ("optimize", "(self, obj_type: 'ObjType' = <ObjType.MINIMIZE: 'MIN'>) -> 'OptimizationStatus'", "override"),
    ("clear", "(self)", "override"),
    ("close", "(self)", "override"),
    ("_set_objective", "(self, obj_type: 'ObjType')", ""),
    ("_set_params", "(self)", ""),
    ("addNoOverlap", "(self, interval_vars, M, name: 'str')", "override"),
    ("newIntervalVar", "(self, start, size, end=None, is_present=None, name: 'str' = '') -> 'Any'", "override"),
    ("valueExpression", "(self, expression)", "override"),
    ("setNumThreads", "(self, num_theads: 'int')", "override"),
    ("addSOS", "(self, type: 'SOSType', vars: 'Sequence[IVar]', wts=None, name=None)", "override"),
    ("getVarType", "(self, var: 'IVar') -> 'Vtype'", "override"),
    ("addCpGenConstrMin", f"(self, target: 'IVar', varList: 'list[IVar | int | float]', name: 'str') -> {CPC}",
     "override"),
    ("_check_is_same_scale_fator", "(self, varList, msg: 'str')", ""),
    ("_for_scale_min_max", "(self, target: 'IVar', varList: 'list[IVar | int | float]')", ""),
    ("_check_cpvar_scale_change", "(self, vars: 'list', desc: 'str')", ""),
    ("_change_cpvaraffine_to_expression", "(self, var, enable_scale: 'bool')", ""),
    ("addCpGenConstrMax", f"(self, target: 'IVar', varList: 'list[IVar | int | float]', name: 'str') -> {CPC}",
     "override"),
    ("addCpGenConstrDivision", f"(self, target, num, denom, name) -> {CPC}", "override"),
    ("addCpGenConstrModulo", f"(self, target, num, denom, name) -> {CPC}", "override"),
    ("addCpGenConstrMultiplication", f"(self, target, expressions, name: 'str') -> {CPC}", "override"),
    ("addCpElement", f"(self, index, variables, target, name) -> {CPC}", "override"),
    ("addCpCircuit", f"(self, arcs, name: 'str') -> {CPC}", "override"),
    ("addCpMultiCircuit", f"(self, arcs, name) -> {CPC}", "override"),
    ("addCpAllowedAssignments", f"(self, variables, tuples_list, name) -> {CPC}", "override"),
    ("addCpForbiddenAssignments", f"(self, variables, tuples_list, name) -> {CPC}", "override"),
    ("addCpInverse", f"(self, variables, inverse_variables, name) -> {CPC}", "override"),
    ("addCpMapDomain", "(self, var, bool_var_array, offset, name)", "override"),
    ("addCpImplication", f"(self, a, b, name) -> {CPC}", "override"),
    ("addCpBoolTrueOr", f"(self, literals, name) -> {CPC}", "override"),
    ("addCpAtLeastOneIsTrue", f"(self, literals, name) -> {CPC}", "override"),
    ("addCpAtMostOneIsTrue", f"(self, literals, name) -> {CPC}", "override"),
    ("addCpExactlyNumIsTrue", "(self, literals, num: 'int' = 1, name='')", "override"),
    ("addCpBoolTrueAnd", f"(self, literals, name) -> {CPC}", "override"),
    ("addCpGenConstrAllDifferent", f"(self, expressions, name) -> {CPC}", "override"),
    ("addCpGenConstrCumulative", f"(self, intervals, demands, capacity, name) -> {CPC}", "override"),
    ("addCpGenConstrAutomaton", "(self, transition_expressions: 'Sequence', starting_state, final_states: 'Sequence', "
                                f"transition_triples: 'Sequence[tuple]', name) -> {CPC}", "override"),
    ("addCpGenConstrFlowBalance", "(self, times, level_changes, min_level: 'int', max_level: 'int', activity_vars, "
                                  f"name) -> {CPC}", "override"),
    ("addCpBoolTrueXor", f"(self, literals, name) -> {CPC}", "override"),
    ("addCpConstr", f"(self, lin_expr, name: 'str') -> {CPC}", "override"),
    ("addCpExactlyOneIsTrue", f"(self, literals, name) -> {CPC}", "override"),
    ("addCpNoOverlap", f"(self, interval_vars, name) -> {CPC}", "override"),
    ("addCpNoOverlap2D", f"(self, x_interval_vars, y_interval_vars, name) -> {CPC}", "override"),
    ("addVarFromDomain", "(self, domain: 'CpDomain', name='') -> 'IVar'", "override"),
    ("addVarsFromDomain", "(self, *indices, domain: 'CpDomain', name: 'str' = '') -> 'ITupledict'", "override"),
    ("addCpExprInDomain", f"(self, expr, domain: 'CpDomain', name) -> {CPC}", "override"),
    ("addCpBoolAssumptions", "(self, boolvars: 'Iterable[IVar]')", "override"),
    ("debugHint", "(self, enable: 'bool' = True)", "override"),
    ("showCpAssumptionResult", "(self)", "override"),
    ("setCpSolutionCallback", "(self, callback)", "override"),
]


def test_declaration_has_82_methods_in_order():
    assert len(DECLARATION) == 82
    declared = [n for n in vars(CpModelSolver) if n == "__init__" or not n.startswith("__") and n != "_abc_impl"]
    assert declared == [d[0] for d in DECLARATION] + ["_expr_bounds"]


@pytest.mark.parametrize("name, signature, marker", DECLARATION)
def test_method_declaration(name, signature, marker):
    member = vars(CpModelSolver)[name]
    if marker == "property":
        assert isinstance(member, property) and member.fset is None
        member = member.fget
    assert str(inspect.signature(member)) == signature
    assert getattr(member, "__override__", False) is (marker != "")
    assert member.__qualname__ == "CpModelSolver." + name


@pytest.mark.parametrize("name, doc", [
    ("addGenConstrMultiply", "x * y = z"),
    ("addCpGenConstrDivision", "Adds `target == num // denom` (integer division rounded towards 0)."),
    ("addCpGenConstrModulo", "Adds `target = expr % mod`."),
    ("addCpGenConstrMultiplication", "Adds `target == expressions[0] * .. * expressions[n]`."),
])
def test_quoted_docstrings(name, doc):
    assert getattr(CpModelSolver, name).__doc__ == doc


def test_other_docstrings():
    documented = {"addVar", "setObjectiveN", "addGenConstrAnd", "addConstrOr", "addNoOverlap",
                  "_change_cpvaraffine_to_expression", "addCpGenConstrMax", "_map_status", "addGenConstrMultiply",
                  "addCpGenConstrDivision", "addCpGenConstrModulo", "addCpGenConstrMultiplication"}
    for name, _, marker in DECLARATION:
        member = vars(CpModelSolver)[name]
        doc = (member.fget if marker == "property" else member).__doc__
        assert (doc is not None) is (name in documented), name
    status_doc = CpModelSolver._map_status.__doc__
    assert len(status_doc.splitlines()) == 3 and "UNKNOWN" in status_doc and "NO_SOLUTION_FOUND" in status_doc


def test_module_and_class():
    assert cps.__doc__ == "约束规划"
    names = [n for n in vars(cps) if not n.startswith("__")]
    assert names == ["annotations", "Iterable", "Sequence", "Any", "or_version", "cp_model", "Domain", "override",
                     "CmpType", "CpDomain", "ObjType", "OptimizationStatus", "SOSType", "Vtype", "name_str",
                     "name_str_filter_empty", "ICpConstraint", "ICpModel", "IVar", "ITupledict", "tupledict",
                     "INFINITY", "get_combinations", "is_bool_var", "is_generator", "is_list_or_tuple", "CpVar",
                     "CpVarAffine", "Real", "CpModelSolver"]
    assert cps.or_version == ortools.__version__ and cps.Real == (float | int)
    assert CpModelSolver.__bases__ == (ICpModel,) and CpModelSolver.__doc__ is None
    assert not inspect.isabstract(CpModelSolver)


# ---- construction --------------------------------------------------------------------------

def test_construction_fields():
    s = CpModelSolver("m", True, 7)
    assert list(vars(s))[:18] == [
        "_params", "solver_id", "_name", "_allkpis", "_multi_object_expr", "_flag_objective_n", "_enable_scale",
        "global_scale_factor", "_CpModelSolver__model", "_CpModelSolver__solver", "_CpModelSolver__line_expr_object",
        "_CpModelSolver__int_num_vars", "_CpModelSolver__bool_num_vars", "_CpModelSolver__num_constr",
        "_CpModelSolver__solution_callback", "_CpModelSolver__is_cpvar_change", "_CpModelSolver__last_status",
        "_CpModelSolver__solved_vars"]
    assert (s.solver_id, s.name, s._enable_scale, s.global_scale_factor) == ("CP", "m", True, 7)
    assert isinstance(s._CpModelSolver__model, cp_model.CpModel)
    assert isinstance(s._CpModelSolver__solver, cp_model.CpSolver)
    assert CpModelSolver().name == "" and CpModelSolver()._enable_scale is False


@pytest.mark.parametrize("version, flag", [
    ("9.15.6755", True), ("9.15", False), ("9.15.67550", False), ("9.14.6206", False), ("", False),
])
def test_version_flag_is_read_at_construction(monkeypatch, version, flag):
    monkeypatch.setattr(cps, "or_version", version)
    assert CpModelSolver()._CpModelSolver__is_cpvar_change is flag
    assert CpModel()._model._CpModelSolver__is_cpvar_change is flag


# ---- variables and counters ---------------------------------------------------------------------

def test_add_var_defaults():
    s = CpModelSolver()
    v = s.addVar()
    assert type(v) is CpVar and v._is_bool is True and (v.LB, v.UB) == (0, INF)
    assert (s.numVars(Vtype.BINARY), s.numVars(Vtype.INTEGER), s.numVars()) == (1, 0, 1)
    assert s.getVarType(v) == Vtype.INTEGER
    assert v._solver is s and v._scale_factor is None


@pytest.mark.parametrize("vtype, counter", [(Vtype.CONTINUOUS, "int"), (Vtype.INTEGER, "int"), (Vtype.BINARY, "bool")])
def test_add_var_counts_by_type(vtype, counter):
    s = CpModelSolver(enable_scale=True)
    v = s.addVar(0, 5, vtype, "v", 10)
    assert v.Name() == "v" and v._scale_factor == 10 and v._enable_scale is True
    assert getattr(s, f"_CpModelSolver__{counter}_num_vars") == 1
    assert s.numVars(Vtype.CONTINUOUS) == 0 and s.numVars() == 1


def _recording_init(calls, own=CpVar.__init__):
    def __init__(self, *args):
        calls.append(args[3])
        own(self, *args)
    return __init__


@pytest.mark.parametrize("replace", ["class", "init"])
def test_add_var_makes_the_variable_by_the_class_it_finds(monkeypatch, replace):
    calls = []
    if replace == "class":
        cls = type("Sub", (CpVar,), {"__init__": _recording_init(calls)})
        monkeypatch.setattr(cps, "CpVar", cls)
    else:
        cls = CpVar
        monkeypatch.setattr(CpVar, "__init__", _recording_init(calls))
    s = CpModelSolver()
    v = s.addVar(1, 4, Vtype.INTEGER, "v")
    assert type(v) is cls and calls == ["v"] and (v.LB, v.UB, v.Name()) == (1, 4, "v")


def test_add_var_with_an_unknown_vtype_makes_nothing():
    s = CpModelSolver()
    with pytest.raises(ValueError, match="^addVar: vtype must be Vtype.BINARY, Vtype.CONTINUOUS or Vtype.INTEGER, got 'B'$"):
        s.addVar(0, 1, "B")
    assert s.numVars() == 0 and len(s._CpModelSolver__model.proto.variables) == 0


def test_add_vars_makes_unscaled_integers():
    s = CpModelSolver(enable_scale=True)
    td = s.addVars(2, 3, scale_factor=10, name="x")
    assert len(td) == 6 and all(v._scale_factor is None for v in td.values())
    assert s.numVars(Vtype.INTEGER) == 6 and td[1, 2].Name() == "x_(1, 2)"
    assert s.addVars(2, 3, 0, 5).keys() == s.addVars(2, 3, 0, 5).keys()  # four index arguments
    assert len(s.addVars(2, 3, 0, 5)) == 0


@pytest.mark.parametrize("var, vtype", [
    (lambda s: s.addVar(0, 1, Vtype.INTEGER), Vtype.BINARY),
    (lambda s: s.addVar(0, 2, Vtype.INTEGER), Vtype.INTEGER),
    (lambda s: s.addVar(), Vtype.INTEGER),
])
def test_get_var_type(var, vtype):
    s = CpModelSolver()
    assert s.getVarType(var(s)) == vtype


def test_get_var_type_of_a_non_integral_variable():
    class Continuous:
        def is_integer(self):
            return False
    assert CpModelSolver().getVarType(Continuous()) == Vtype.CONTINUOUS


# ---- objectives, parameters and solving ----------------------------------------------------------

@pytest.fixture
def two():
    s = CpModelSolver()
    s.x = s.addVar(0, 10, Vtype.INTEGER, "x")
    s.y = s.addVar(0, 10, Vtype.INTEGER, "y")
    s.addConstr(s.x + 2 * s.y <= 14, "c")
    return s


def test_objective_is_set_as_minimisation_until_optimize(two, tmp_path):
    two.setObjective(3 * two.x + 4 * two.y)
    proto = two._CpModelSolver__model.proto
    assert list(proto.objective.coeffs) == [3, 4] and proto.objective.scaling_factor == 1  # a minimisation
    assert two.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert two.ObjVal == 38 and two.valueExpression(two.x) == 10


def test_weighted_objectives(two):
    two.setObjectiveN(two.x - two.y, 0, weight=2)
    two.setObjectiveN(two.y, 1, priority=9)
    assert two.optimize() == OptimizationStatus.OPTIMAL
    assert two.ObjVal == -7 and (two.valueExpression(two.x), two.valueExpression(two.y)) == (0, 7)


# Numbers CP-SAT reads as an int first (it cut their fraction), each with the
# Python number it stands for.
OTHER_NUMBERS = [(np.float32(0.5), 0.5), (np.float16(1.5), 1.5), (np.longdouble(0.5), 0.5),
                 (Fraction(1, 2), 0.5), (Decimal("2.5"), 2.5), (Fraction(4), 4), (np.float32(3), 3)]
# Where quor hands a number on to CP-SAT's own operators: x + y with x, y in 0..10
# and a number c, maximised.
NUMBER_ENTRIES = {
    "setObjectiveN weight": lambda s, c: s.setObjectiveN(s.x + s.y, 0, weight=c),
    "addRange lower side": lambda s, c: (s.addRange(s.x + s.y, c, 10, "r"), s.setObjective(-s.x - s.y)),
    "addRange upper side": lambda s, c: (s.addRange(s.x + s.y, 0, c, "r"), s.setObjective(s.x + s.y)),
    "addGenConstrIndicator side": lambda s, c: (
        s.addGenConstrIndicator(s.addVar(1, 1, Vtype.BINARY, "b"), True, s.x + s.y, CmpType.GREATER_EQUAL, c, INF, "i"),
        s.setObjective(-s.x - s.y)),
}


def _maximised(entry, c):
    s = CpModelSolver()
    s.x, s.y = s.addVar(0, 10, Vtype.INTEGER, "x"), s.addVar(0, 10, Vtype.INTEGER, "y")
    try:
        NUMBER_ENTRIES[entry](s, c)
        return s.optimize(ObjType.MAXIMIZE).name, s.ObjVal
    except Exception as e:
        return type(e).__name__


@pytest.mark.parametrize("number, stands_for", OTHER_NUMBERS, ids=repr)
@pytest.mark.parametrize("entry", NUMBER_ENTRIES)
def test_numbers_of_other_types_answer_as_the_python_number(entry, number, stands_for):
    assert _maximised(entry, number) == _maximised(entry, stands_for)


def test_optimize_without_objective_after_clear(two):
    two.setObjective(two.x)
    two.clear()
    assert two._CpModelSolver__line_expr_object is None
    assert not two._CpModelSolver__model.has_objective()
    assert two.optimize() in (OptimizationStatus.OPTIMAL, OptimizationStatus.FEASIBLE)


@pytest.mark.parametrize("field, value, parameter, expected", [
    ("TimeLimit", 0, "max_time_in_seconds", None),
    ("TimeLimit", 2.5, "max_time_in_seconds", 2.5),
    ("MIPGap", 0, "relative_gap_limit", None),
    ("MIPGap", 0.25, "relative_gap_limit", 0.25),
    ("EnableOutput", True, "log_search_progress", True),
])
def test_params_applied_when_set(two, field, value, parameter, expected):
    parameters = two._CpModelSolver__solver.parameters
    default = getattr(parameters, parameter)
    setattr(two.Params, field, value)
    two.optimize()
    assert getattr(parameters, parameter) == (default if expected is None else expected)
    setattr(two.Params, field, None if field != "EnableOutput" else False)
    two.optimize()
    assert getattr(parameters, parameter) == (default if expected is None else expected)  # stays applied


def test_solver_settings(two):
    two.setTimeLimit(7)
    two.setNumThreads(2)
    parameters = two._CpModelSolver__solver.parameters
    assert (parameters.max_time_in_seconds, parameters.num_workers) == (7, 2)
    two.optimize()
    assert two.wall_time() == pytest.approx(two._CpModelSolver__solver.wall_time * 1000)
    assert two.iterations() == 0 and two.nodes() == two._CpModelSolver__solver.num_branches


@pytest.mark.parametrize("status, expected", [
    (cp_model.OPTIMAL, OptimizationStatus.OPTIMAL),
    (cp_model.INFEASIBLE, OptimizationStatus.INFEASIBLE),
    (cp_model.FEASIBLE, OptimizationStatus.FEASIBLE),
    (cp_model.UNKNOWN, OptimizationStatus.NO_SOLUTION_FOUND),
    (cp_model.MODEL_INVALID, OptimizationStatus.ERROR),
    ("anything", OptimizationStatus.ERROR),
])
def test_map_status(status, expected):
    assert CpModelSolver()._map_status(status) is expected


def test_clear_keeps_model_and_counters_close_drops_the_solver(two):
    two.setHint([(two.x, 1)])
    two._CpModelSolver__model.add_assumptions([two.addVar(0, 1)])
    two.setCpSolutionCallback  # declared
    counts = (two.numVars(), two.numConstraints())
    two.clear()
    proto = two._CpModelSolver__model.proto
    assert not proto.assumptions and not proto.solution_hint.vars
    assert (two.numVars(), two.numConstraints()) == counts
    two.close()
    assert two._CpModelSolver__solver is None
    with pytest.raises(AttributeError):
        two.optimize()
    two.clear()
    two.close()
    assert two.addVar(0, 3) is not None


def test_set_hint(two):
    with pytest.raises(ValueError):
        two.setHint([(two.x, 3), (two.y, 1, 2)])
    hint = two._CpModelSolver__model.proto.solution_hint
    # a refused call keeps no hint of it
    assert (list(hint.vars), list(hint.values)) == ([], [])
    two.setHint([(two.x, 3)])
    assert (list(hint.vars), list(hint.values)) == ([two.x.index], [3])


def test_constraint_operations(two):
    assert two.numConstraints() == 1
    two.addConstrs([two.x >= 1, two.y >= 1], "c")
    two.addConstrs((e for e in [two.x <= 9]), "")
    two.addConstrs((two.y <= 9,), None)
    names = [c.name for c in two._CpModelSolver__model.proto.constraints]
    assert names == ["c", "c_0", "c_1", "", ""]
    assert two.numConstraints() == 5
    with pytest.raises(RuntimeError, match="^constraint conditions are not a set or list$"):
        two.addConstrs({two.x >= 0}, "s")
    assert two.numConstraints() == 5


def test_refused_operations():
    s = CpModelSolver()
    for op in (s.getVars, s.getConstrs):
        with pytest.raises(NotImplementedError) as e:
            op()
        assert e.value.args == ()
    with pytest.raises(RuntimeError, match="^not implemented$"):
        s.read("a")


def test_write(two, tmp_path):
    two.setObjective(two.x)
    path = tmp_path / "m.txt"
    assert two.write(str(path)) is None
    assert "variables" in path.read_text()
    binary = tmp_path / "m.pb"
    two.write(str(binary), True)
    assert binary.stat().st_size > 0
    missing = str(tmp_path / "no" / "m.txt")
    with pytest.raises(OSError, match="no"):
        two.write(missing)
    assert not os.path.exists(missing)


# ---- values -------------------------------------------------------------------------------------

def test_values_before_any_solve():
    s = CpModelSolver()
    x = s.addVar(0, 3)
    with pytest.raises(RuntimeError, match="solve"):
        x.X


def test_value_of_affine_expressions():
    s = CpModelSolver(enable_scale=True)
    x = s.addVar(0, 57, Vtype.INTEGER, "x", 100)
    u = s.addVar(0, 10, Vtype.INTEGER, "u")
    s.addConstr(x >= 0.57, "")
    s.addConstr(u >= 3, "")
    assert s.optimize() == OptimizationStatus.OPTIMAL
    assert s.valueExpression(2 * x) == pytest.approx(1.14)
    assert x.X == 0.57
    assert s.valueExpression(x) == 0.57  # in the caller's units, as x.X
    whole = u * 2 + 1
    assert type(whole) is CpVarAffine and whole.get_scale_factor() == 1
    value = s.valueExpression(whole)
    assert value == 7 and type(value) is int


def test_value_of_a_fractional_cp_sat_expression(two):
    two.optimize(ObjType.MINIMIZE)
    assert two.valueExpression(two.x * 0.5 + 1) == 1.0
    assert two.valueExpression(two.x + 3) == 3


def test_no_values_after_a_solve_without_solution(two):
    two.addConstr(two.x + two.y >= 25, "")
    assert two.optimize() == OptimizationStatus.INFEASIBLE
    for expr in (two.x, two.x + two.y):
        with pytest.raises(RuntimeError, match="INFEASIBLE"):
            two.valueExpression(expr)


def test_no_values_for_variables_made_after_the_solve(two):
    two.optimize()
    z = two.addVar(0, 3, Vtype.INTEGER, "z")
    b = two.addVar(0, 1, Vtype.BINARY, "b")
    for expr in (z, z + two.x, ~b):
        with pytest.raises(RuntimeError, match="after the last solve"):
            two.valueExpression(expr)
    assert two.valueExpression(two.x + 1) == 1
    two.optimize()
    assert two.valueExpression(z) == 0


def test_value_of_none_after_a_solve_is_refused():
    # CP-SAT's expression flattening reads None as a null pointer: it never gets one
    code = """
        from quor.cpsolver import CpModelSolver
        s = CpModelSolver()
        s.addVar(0, 3)
        s.optimize()
        try:
            s.valueExpression(None)
        except TypeError:
            print("TypeError")
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "TypeError"


# ---- scale helpers -----------------------------------------------------------------------------

@pytest.fixture
def sc():
    s = CpModelSolver(enable_scale=True)
    s.x = s.addVar(0, 100, Vtype.INTEGER, "x", 10)
    s.y = s.addVar(0, 100, Vtype.INTEGER, "y")
    return s


@pytest.mark.parametrize("items, result", [
    (lambda s: [], 1),
    (lambda s: [1, 2.5], 1),
    (lambda s: [5, s.x], 10),
    (lambda s: [s.y, 2.5], 1),
    (lambda s: [s.x, s.y * 0.1], 10),
    (lambda s: [s.x, s.y], "msg缩放比例不一致"),
    (lambda s: [s.y, s.x], "msg缩放比例不一致"),
    (lambda s: [s.x, 5], "msg缩放比例不一致"),
    (lambda s: [s.x, s.x * 0.01], "msg缩放比例不一致"),
])
def test_common_scale_factor(sc, items, result):
    if isinstance(result, str):
        with pytest.raises(AssertionError) as e:
            sc._check_is_same_scale_fator(items(sc), "msg")
        assert e.value.args == (result,)
    else:
        assert sc._check_is_same_scale_fator(items(sc), "msg") == result


def test_change_affine(sc):
    e = sc.x * 2
    converted = sc._change_cpvaraffine_to_expression(e, False)
    assert type(converted) is not CpVarAffine
    off = CpModelSolver()
    assert off._change_cpvaraffine_to_expression(e, True) is e
    assert sc._change_cpvaraffine_to_expression(sc.x, True) is sc.x


def test_scaled_objectives_reach_cp_sat_in_model_units():
    m = CpModel("CP", "", True)
    x = m.addVar(0, 0.57, scale_factor=100)
    y = m.addVar(0, 3)
    m.setObjective(2 * x + y)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(4.14) and x.X == 0.57
    n = CpModel("CP", "", True)
    x = n.addVar(0, 0.57, scale_factor=100)
    n.setObjectiveN(x * 2, 0, weight=3)
    n.setObjectiveN(x, 1)
    assert n.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert n.ObjVal == pytest.approx(0.57 * 7)


# ---- variables of another model ------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda m, x, b, z: m.setObjective(z),
    lambda m, x, b, z: m.setObjective(x + z),
    lambda m, x, b, z: m.setObjectiveN(z, 0),
    lambda m, x, b, z: m.addIndicator(b, True, z <= 2),
    lambda m, x, b, z: m.addRange(x + z, 0, 3),
    lambda m, x, b, z: m.addGenConstrIndicator(b, True, z, CmpType.EQUAL, 1),
    lambda m, x, b, z: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, z),
    lambda m, x, b, z: m.addGenConstrAbs(x, z),
    lambda m, x, b, z: m.addGenConstrMultiply(x, (b, z)),
    lambda m, x, b, z: m.addGenConstrPWL(z, x, [2], [1, 3], CmpType.EQUAL, None),
    lambda m, x, b, z: m.addGenConstrAnd(b, [z]),
    lambda m, x, b, z: m.addConstrOr([x + z <= 1, x >= 1], 1, CmpType.GREATER_EQUAL, None),
    lambda m, x, b, z: m.setHint([(x, 1), (z, 1)]),
    lambda m, x, b, z: m.addConstr(x + z <= 3),
    lambda m, x, b, z: m.addConstrs([x + z <= 3]),
    lambda m, x, b, z: m.addCpGenConstrAllDifferent([x, z], "d"),
    lambda m, x, b, z: m.addCpGenConstrMax(x, [b, z], "mx"),
    lambda m, x, b, z: m.addCpImplication(b, z, "i"),
    lambda m, x, b, z: m.addCpBoolTrueOr([b, z], "o"),
])
def test_a_variable_of_another_model_is_refused(call):
    m = CpModel("CP")
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    other = CpModel("CP")
    z = other.addVar(0, 1, Vtype.BINARY, "z")
    # x + z is refused by x's own operator already
    with pytest.raises(ValueError, match="^[A-Za-z +]+: variable 'z' belongs to another CpModel( than 'x')?$"):
        call(m, x, b, z)
    assert (m.numVars(), m.numConstraints()) == (2, 0)
    m.setObjective(x)  # the facade took nothing in either
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 10


# Two models whose variables share CP-SAT's indices: A's x, p, a are 0, 1, 2,
# and so are B's z, w, y. CP-SAT reads a variable by its index alone.
def two_models():
    A = CpModel("CP")
    x = A.addVar(0, 10, Vtype.INTEGER, "x")
    p = A.addVar(0, 1, Vtype.BINARY, "p")
    a = A.addVar(0, 1, Vtype.BINARY, "a")
    B = CpModel("CP")
    z = B.addVar(0, 10, Vtype.INTEGER, "z")
    w = B.addVar(0, 1, Vtype.BINARY, "w")
    y = B.addVar(0, 5, Vtype.INTEGER, "y")
    return A, (x, p, a), B, (z, w, y)


def _np_objects(*items):
    import numpy as np
    out = np.empty(len(items), dtype=object)
    out[:] = items
    return out


# (call on B with A's variables, the refusal): x + z is refused by x's own
# operator, which names the variable of the other model than x's.
BY_OPERATOR = "^CpVar [+-]: variable 'z' belongs to another CpModel than 'x'$"
FOREIGN_IN_B = {
    "own term of the index after": (lambda B, A_, B_: B.addConstr(A_[0] + B_[0] <= 3), BY_OPERATOR),
    "objective": (lambda B, A_, B_: B.setObjective(A_[0] + B_[0]), BY_OPERATOR),
    "cancelling row": (lambda B, A_, B_: B.addConstr(A_[0] - B_[0] == 0), BY_OPERATOR),
    "range": (lambda B, A_, B_: B.addRange(A_[0] + B_[0], 0, 3), BY_OPERATOR),
    "or of rows": (lambda B, A_, B_: B.addConstrOr([A_[0] + B_[0] <= 3, B_[0] >= 9], 1, CmpType.GREATER_EQUAL),
                   BY_OPERATOR),
    "built-in sum": (lambda B, A_, B_: B.addConstr(sum([A_[0], B_[0]]) <= 3), BY_OPERATOR),
    # CP-SAT merged z - (x + 3) into 0 >= 3
    "affine of the index compared": (lambda B, A_, B_: B.addConstr(B_[0] >= A_[0] + 3),
                                     "^CpVar comparison: variable 'x' belongs to another CpModel than 'z'$"),
    "scaled term of the index added": (lambda B, A_, B_: B.addConstr(B_[0] + A_[0] * 2 <= 3),
                                       "^CpVar \\+: variable 'x' belongs to another CpModel than 'z'$"),
    "row of the other model": (lambda B, A_, B_: B.addConstr(A_[0] <= 3), "addConstr: variable 'x'"),
    "affine after an own one": (lambda B, A_, B_: B.addCpGenConstrAllDifferent([B_[0] + 1, A_[0] + 1], "d"),
                                "addCpGenConstrAllDifferent: variable 'x'"),
    "Sum of a list": (lambda B, A_, B_: B.addConstr(B.Sum([A_[0], B_[0]]) <= 3), "Sum: variable 'x'"),
    "scaled term after": (lambda B, A_, B_: B.addConstr(3 * B_[0] + 2 * A_[0] <= 3), "addConstr: variable 'x'"),
    "negated literal, or": (lambda B, A_, B_: B.addCpBoolTrueOr([A_[2].Not()]), "addCpBoolTrueOr: variable 'a'"),
    "negated literal, row": (lambda B, A_, B_: B.addConstr(A_[2].Not() + B_[0] >= 2), "addConstr: variable 'a'"),
    "negated literal, implication": (lambda B, A_, B_: B.addCpImplication(A_[2].Not(), B_[1]),
                                     "addCpImplication: variable 'a'"),
    "negated literal, exactly one": (lambda B, A_, B_: B.addCpExactlyOneIsTrue([B_[1], A_[2].Not()]),
                                     "addCpExactlyOneIsTrue: variable 'a'"),
    "negated literal, and": (lambda B, A_, B_: B.addGenConstrAnd(B_[1], [A_[2].Not()]), "addGenConstrAnd: variable 'a'"),
    "indicator's binary": (lambda B, A_, B_: B.addIndicator(A_[2], 1, B_[2] <= 2), "addIndicator: variable 'a'"),
    "numpy all-different": (lambda B, A_, B_: B.addCpGenConstrAllDifferent(_np_objects(B_[0], A_[0]), "d"),
                            "addCpGenConstrAllDifferent: variable 'x'"),
    "generator all-different": (lambda B, A_, B_: B.addCpGenConstrAllDifferent((v for v in [B_[0], A_[0]]), "d"),
                                "addCpGenConstrAllDifferent: variable 'x'"),
    "dict values all-different": (lambda B, A_, B_: B.addCpGenConstrAllDifferent({1: B_[0], 2: A_[0]}.values(), "d"),
                                  "addCpGenConstrAllDifferent: variable 'x'"),
    "numpy max": (lambda B, A_, B_: B.addCpGenConstrMax(B_[2], _np_objects(B_[0], A_[0]), "m"),
                  "addCpGenConstrMax: variable 'x'"),
    "generator bool or": (lambda B, A_, B_: B.addCpBoolTrueOr(v for v in [B_[1], A_[2]]), "addCpBoolTrueOr: variable 'a'"),
    "valueExpression": (lambda B, A_, B_: B.valueExpression(A_[0]), "valueExpression: variable 'x'"),
    "interval's start": (lambda B, A_, B_: B.newIntervalVar(A_[0], 2, A_[0] + 2, name="i"),
                         "newIntervalVar: variable 'x'"),
    "hint": (lambda B, A_, B_: B.setHint([(A_[0], 1)]), "setHint: variable 'x'"),
    "assumptions": (lambda B, A_, B_: B.addCpBoolAssumptions([A_[2]]), "addCpBoolAssumptions: variable 'a'"),
}


@pytest.mark.parametrize("case", FOREIGN_IN_B)
def test_a_variable_of_another_model_never_stands_for_one_of_this_model(case):
    call, refusal = FOREIGN_IN_B[case]
    A, A_, B, B_ = two_models()
    A.addConstr(A_[0] == 7)
    for m, vs in ((A, A_), (B, B_)):
        m.setObjective(sum(vs))
        assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    with pytest.raises(ValueError, match=refusal if refusal.startswith("^") else
                       f"^{refusal} belongs to another CpModel$"):
        call(B, A_, B_)
    # B is as it was: CP-SAT by hand on B's own variables agrees
    assert B.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and B.ObjVal == 16
    raw = cp_model.CpModel()
    raw.maximize(sum([raw.new_int_var(0, 10, "z"), raw.new_bool_var("w"), raw.new_int_var(0, 5, "y")]))
    solver = cp_model.CpSolver()
    assert solver.solve(raw) == cp_model.OPTIMAL and solver.objective_value == B.ObjVal
    assert A_[0].X == 7 and B.valueExpression(B_[0]) == 10  # each read through its own model


def _row_of_dropped_handles(m):
    xs = list(m.addVars(3, ub=10, name="x").values())
    return sum((j + 1) * v for j, v in enumerate(xs)) <= 20


@pytest.mark.parametrize("whose", ["own", "other"])
def test_a_row_of_variables_whose_handles_were_dropped_hands_back_the_cp_vars(whose):
    A, B = CpModel("CP"), CpModel("CP")
    row = _row_of_dropped_handles(B if whose == "own" else A)
    assert [type(v) for v in row.vars] == [CpVar] * 3 and [v.VarName for v in row.vars] == ["x_0", "x_1", "x_2"]
    if whose == "other":
        with pytest.raises(ValueError, match="^addConstr: variable 'x_0' belongs to another CpModel$"):
            B.addConstr(row)
        assert B.numConstraints() == 0 and B.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
        return
    B.addConstr(row)
    B.setObjective(sum(row.vars))
    # x0 + 2 x1 + 3 x2 <= 20 at most 10 + 5 = 15 over x0 + x1 + x2, as CP-SAT by hand
    assert B.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and B.ObjVal == 15 and B.numConstraints() == 1
    raw = cp_model.CpModel()
    zs = [raw.new_int_var(0, 10, f"z{j}") for j in range(3)]
    raw.add(sum((j + 1) * z for j, z in enumerate(zs)) <= 20)
    raw.maximize(sum(zs))
    solver = cp_model.CpSolver()
    assert solver.solve(raw) == cp_model.OPTIMAL and solver.objective_value == B.ObjVal


@pytest.mark.parametrize("enforce", ["OnlyEnforceIf", "only_enforce_if"])
def test_a_constraint_handed_back_takes_only_its_own_model_s_literals(enforce):
    A, A_, B, B_ = two_models()
    ct = B.addCpConstr(B_[2] <= 2, "r")
    assert isinstance(ct, cp_model.Constraint) and ct.Name() == "r" and ct.with_name("r2") is ct
    with pytest.raises(ValueError, match=f"^OnlyEnforceIf: variable 'a' belongs to another CpModel$"):
        getattr(ct, enforce)(A_[2])
    getattr(ct, enforce)(B_[1].Not())
    # each literal read, those of a list too, before CP-SAT takes any
    for bad, error, message in [("q", TypeError, "got 'q'"), (2, ValueError, "got 2"), ([B_[1], 1.0], ValueError, "got 1.0"),
                                (B_[2], RuntimeError, None)]:
        with pytest.raises(error, match=f"^OnlyEnforceIf: a literal must be .*{message}$" if message else
                           "^y is not a binary variable\\.$"):
            getattr(ct, enforce)(B_[1], bad)
    assert len(ct.proto.enforcement_literal) == 1
    B.setObjective(B_[2] + 3 * B_[1])
    # w true leaves y free, w false holds y <= 2: CP-SAT by hand gives the same
    assert B.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and B.ObjVal == 8
    raw = cp_model.CpModel()
    w, y = raw.new_bool_var("w"), raw.new_int_var(0, 5, "y")
    raw.add(y <= 2).only_enforce_if(w.Not())
    raw.maximize(y + 3 * w)
    solver = cp_model.CpSolver()
    assert solver.solve(raw) == cp_model.OPTIMAL and solver.objective_value == B.ObjVal


def test_an_interval_of_another_model_is_refused():
    A, A_, B, B_ = two_models()
    ia = A.newIntervalVar(A_[0], 2, A_[0] + 2, name="ia")
    ib = B.newIntervalVar(B_[0], 2, B_[0] + 2, name="ib")
    for call in (lambda: B.addCpNoOverlap([ib, ia]), lambda: B.addNoOverlap([ib, ia], None),
                 lambda: B.addCpNoOverlap2D([ib], [ia]), lambda: B.addCpGenConstrCumulative([ia, ib], [1, 1], 1),
                 lambda: B.addCpNoOverlap(iv for iv in [ib, ia])):
        with pytest.raises(ValueError, match="^[A-Za-z0-9]+: interval 'ia' belongs to another CpModel$"):
            call()
    B.addCpNoOverlap(iv for iv in [ib])  # its own, from a generator
    assert B.numConstraints() == 1


def test_an_interval_made_while_its_model_was_alone_stays_its_own():
    A = CpModel("CP")
    x = A.addVar(0, 10, Vtype.INTEGER, "x")
    early = A.newIntervalVar(x, 2, x + 2, name="early")
    B = CpModel("CP")
    z = B.addVar(0, 10, Vtype.INTEGER, "z")
    ib = B.newIntervalVar(z, 2, z + 2, name="ib")
    with pytest.raises(ValueError, match="^addCpNoOverlap: interval 'early' belongs to another CpModel$"):
        B.addCpNoOverlap([ib, early])
    A.addCpNoOverlap([early, A.newIntervalVar(x, 3, x + 3, name="late")])
    A.setObjective(x)
    assert A.optimize(ObjType.MAXIMIZE) == OptimizationStatus.INFEASIBLE  # both start at x: they overlap


@pytest.mark.parametrize("operands", [
    lambda z, w: (v for v in [z, w]),
    lambda z, w: {0: z, 1: w}.values(),
    lambda z, w: _np_objects(z, w),
    lambda z, w: iter([z, w]),
])
def test_operands_of_any_iterable_are_taken_once_and_checked(operands):
    A, A_, B, B_ = two_models()   # two models alive: the operands are checked
    z, w = B_[0], B_[2]
    B.addCpGenConstrAllDifferent(operands(z, w))
    B.addCpGenConstrMax(B.addVar(0, 10, Vtype.INTEGER, "m"), operands(z, w))
    B.addConstr(z <= 5)
    B.setObjective(z + w)
    assert B.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert B.ObjVal == 9 and z.X != w.X


# ---- rows and numbers read once, exactly -------------------------------------------------------

CPO_PATH = os.path.join(os.path.dirname(sys.executable), "cpoptimizer")


def _model(back, scale=False):
    if back == "SCIP":
        return quor.Model("SCIP")
    m = CpModel(back, enable_scale=scale) if back == "CP" else CpModel(back)
    if back == "CPLEX_CP":
        m.Params.CpoptimizerPath = CPO_PATH
    return m


def _solved(m, objective, sense=ObjType.MAXIMIZE):
    m.setObjective(objective)
    status = m.optimize(sense)
    return status, (round(float(m.ObjVal), 6) if status == OptimizationStatus.OPTIMAL else None)


# A 0-d numpy array as binval is the number it holds, on CpModel as on Model.
ZERO_D_BINVALS = [(np.array(True), 11), (np.array(False), 13), (np.array(1.0), 11), (np.array(0.0), 13),
                  (np.array(1.0, dtype=np.float32), 11), (np.array(1), 11)]


@pytest.mark.parametrize("back", ["CP", "CPLEX_CP", "SCIP"])
@pytest.mark.parametrize("binval, objective", ZERO_D_BINVALS, ids=lambda v: repr(v))
def test_a_zero_dimensional_array_as_binval_is_its_number(back, binval, objective):
    # max 10 b + x, x in [0, 3]; the row x <= 1 holds while b == binval
    m = _model(back)
    x = m.addVar(0, 3, vtype=Vtype.INTEGER, name="x")
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    m.addIndicator(b, binval, x <= 1)
    assert _solved(m, 10 * b + x) == (OptimizationStatus.OPTIMAL, objective)


# A 0..1 variable or literal of the model is a binvar, whatever object holds it.
BINVAR_FORMS = {
    "b.Not().Not()": lambda m, b: b.Not().Not(),
    "copy.copy(b)": lambda m, b: __import__("copy").copy(b),
    "presence literal": lambda m, b: m.newIntervalVar(0, 2, 2, is_present=b).presence_literals()[0],
}


@pytest.mark.parametrize("form", BINVAR_FORMS)
@pytest.mark.parametrize("binval, objective", [(True, 11), (False, 3)])
def test_a_literal_of_the_model_is_a_binvar(form, binval, objective):
    # max 10 b + x, x in [0, 3]; the row x <= 1 holds while b == binval
    m = _model("CP")
    x = m.addVar(0, 3, name="x")
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    m.addIndicator(BINVAR_FORMS[form](m, b), binval, x <= 1)
    ref = _model("SCIP")
    rx, rb = ref.addVar(0, 3, vtype=Vtype.INTEGER, name="x"), ref.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    ref.addIndicator(rb, binval, rx <= 1)
    want = _solved(ref, 10 * rb + rx)
    assert _solved(m, 10 * b + x) == want == (OptimizationStatus.OPTIMAL, 11 if binval else 13)
    del objective


@pytest.mark.parametrize("binvar", [lambda m: m.addVar(0, 2, vtype=Vtype.INTEGER, name="k"),
                                    lambda m: __import__("copy").copy(m.addVar(0, 2, vtype=Vtype.INTEGER, name="k")),
                                    lambda m: m.addVar(0, 1, vtype=Vtype.INTEGER, name="k") + 1])
def test_a_wider_variable_is_no_binvar(binvar):
    m = _model("CP")
    x = m.addVar(0, 3, name="x")
    with pytest.raises((RuntimeError, TypeError)):
        m.addIndicator(binvar(m), True, x <= 1)
    assert m.numConstraints() == 0


T18 = 1_700_000_000_000_000_000


@pytest.mark.parametrize("scale", [False, True])
@pytest.mark.parametrize("sense, rhs, want", [(CmpType.LESS_EQUAL, T18 + 2, 2), (CmpType.GREATER_EQUAL, T18 + 5, 10),
                                              (CmpType.EQUAL, T18 + 7, 7)])
def test_gen_indicator_keeps_a_big_int_exact(scale, sense, rhs, want):
    m = _model("CP", scale)
    x = m.addVar(0, 10, name="x")
    b = m.addVar(1, 1, vtype=Vtype.BINARY, name="b")
    m.addGenConstrIndicator(b, 1, x + T18, sense, rhs)
    assert _solved(m, x) == (OptimizationStatus.OPTIMAL, want)


@pytest.mark.parametrize("T0", [10**12 - 1, 1e12 - 1, 1e12, 10**12, 1.7e12, 1e15])
def test_scaled_gen_indicator_gathers_the_constant(T0):
    # x scaled by 2, b fixed at 1: x + T0 >= T0 + 5 is x >= 5
    m = _model("CP", True)
    x = m.addVar(0, 10, name="x", scale_factor=2)
    b = m.addVar(1, 1, vtype=Vtype.BINARY, name="b")
    m.addGenConstrIndicator(b, True, x + T0, CmpType.GREATER_EQUAL, T0 + 5)
    assert _solved(m, x, ObjType.MINIMIZE) == (OptimizationStatus.OPTIMAL, 5)


@pytest.mark.parametrize("C, half", [(Fraction(2**53 + 1), Fraction(11, 2)), (Decimal(2**53 + 1), Decimal("5.5")),
                                     (2**53 + 1, Fraction(11, 2)), (2**53 + 1, Decimal("5.5"))], ids=repr)
def test_scaled_rows_keep_fractions_and_decimals_exact(C, half):
    m = _model("CP", True)
    x = m.addVar(0, 10, name="x", scale_factor=2)
    m.addConstr(x + C >= C + half)
    m.setObjective(x)
    assert m.optimize(ObjType.MINIMIZE) == OptimizationStatus.OPTIMAL
    assert x.X == 5.5


@pytest.mark.parametrize("back, scale", [("CP", False), ("CP", True), ("SCIP", False)])
@pytest.mark.parametrize("T0", [1_700_000_000_000, 1_700_000_000_000_000_000])
def test_or_rows_judge_their_sides_with_the_constant_gathered(back, scale, T0):
    m = _model(back, scale)
    x = m.addVar(0, 10, vtype=Vtype.INTEGER, name="x")
    if back == "SCIP" and T0 > 2**53:
        pytest.skip("a package of doubles")
    m.addConstrOr([x + T0 >= T0 + 5, x + T0 <= T0 - 100])
    assert _solved(m, x, ObjType.MINIMIZE) == (OptimizationStatus.OPTIMAL, 5)


def test_or_rows_with_a_side_that_never_holds():
    # x + T0 >= T0 + 2e12 never holds: the other row must
    m = _model("CP")
    x = m.addVar(0, 10, name="x")
    T0 = 10**15
    m.addConstrOr([x + T0 >= T0 + 2 * 10**12, x <= 4])
    assert _solved(m, x) == (OptimizationStatus.OPTIMAL, 4)


# Calls refused, each leaving the model as it was.
REFUSED_CALLS = {
    "hint None": (lambda m, x: m.setHint([(x, None)]), TypeError),
    "hint [3]": (lambda m, x: m.setHint([(x, [3])]), TypeError),
    "hint inf": (lambda m, x: m.setHint([(x, float("inf"))]), ValueError),
    "hint Decimal inf": (lambda m, x: m.setHint([(x, Decimal("Infinity"))]), ValueError),
    "hint '3'": (lambda m, x: m.setHint([(x, "3")]), TypeError),
    "hint b'3'": (lambda m, x: m.setHint([(x, b"3")]), TypeError),
    "hint after a good one": (lambda m, x: m.setHint([(x, 3), (x, None)]), TypeError),
    "hint 2**70": (lambda m, x: m.setHint([(x, 2**70)]), ValueError),
    "interval size 'a'": (lambda m, x: m.newIntervalVar(x, "a", x + 3), TypeError),
    "interval size b'3'": (lambda m, x: m.newIntervalVar(x, b"3", x + 3), TypeError),
    "interval size None": (lambda m, x: m.newIntervalVar(x, None, x + 3), TypeError),
    "interval size [3]": (lambda m, x: m.newIntervalVar(x, [3], x + 3), TypeError),
    "interval size Decimal NaN": (lambda m, x: m.newIntervalVar(x, Decimal("NaN"), x + 3), ValueError),
    "interval size Decimal inf": (lambda m, x: m.newIntervalVar(x, Decimal("Infinity"), x + 3), ValueError),
    "interval start 'a'": (lambda m, x: m.newIntervalVar("a", 3, x + 3), TypeError),
    "interval end b'3'": (lambda m, x: m.newIntervalVar(x, 3, b"3"), TypeError),
    "objective weight inf": (lambda m, x: m.setObjectiveN(x, 0, 0, float("inf")), ValueError),
    "objective weight -inf float32": (lambda m, x: m.setObjectiveN(x, 0, 0, np.float32("-inf")), ValueError),
    "objective constant inf": (lambda m, x: m.setObjective(x + float("inf")), ValueError),
    "objective N constant inf": (lambda m, x: m.setObjectiveN(x + float("inf"), 0, 0, 1), ValueError),
}


@pytest.mark.parametrize("call", REFUSED_CALLS)
@pytest.mark.parametrize("multi", [False, True])
def test_a_refused_call_leaves_the_model_usable(call, multi):
    m = _model("CP")
    x = m.addVar(0, 10, name="x")
    body, error = REFUSED_CALLS[call]
    with pytest.raises(error):
        body(m, x)
    if multi:
        m.setObjectiveN(x, 0, 0, 1)
    else:
        m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 10


def test_an_infinite_objective_weight_is_refused_on_both_back_ends():
    for back in ("CP", "CPLEX_CP"):
        m = _model(back)
        x = m.addVar(0, 10, name="x")
        with pytest.raises(ValueError, match="^setObjectiveN: weight must be finite"):
            m.setObjectiveN(x, 0, 0, float("inf"))
        m.setObjectiveN(x, 0, 0, 1)
        assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 10


def test_hints_taken_after_a_refused_pair():
    m = _model("CP")
    x = m.addVar(0, 10, name="x")
    with pytest.raises(TypeError):
        m.setHint([(x, 4), (x, "5")])
    m.setHint([(x, np.int64(4))])
    hint = m._model._CpModelSolver__model.proto.solution_hint
    assert (list(hint.vars), list(hint.values)) == ([x.index], [4])


def _pandas():
    return pytest.importorskip("pandas")


# One-shot iterables and sequences that are not lists, drawn into lists.
ALLOWED_FORMS = {
    "variables generator": lambda xs, rows: ((v for v in xs), rows),
    "variables Series": lambda xs, rows: (_pandas().Series(xs), rows),
    "variables numpy objects": lambda xs, rows: (np.array(xs, dtype=object), rows),
    "rows generator": lambda xs, rows: (xs, (r for r in rows)),
    "each row a generator": lambda xs, rows: (xs, [(v for v in r) for r in rows]),
    "rows Series": lambda xs, rows: (xs, _pandas().Series(rows)),
}


@pytest.mark.parametrize("form", ALLOWED_FORMS)
@pytest.mark.parametrize("back", ["CP", "CPLEX_CP"])
def test_allowed_assignments_draw_iterables(form, back):
    m = _model(back)
    x = [m.addVar(0, 3, name=f"x{i}") for i in range(2)]
    variables, rows = ALLOWED_FORMS[form](x, [(1, 2), (2, 3), (3, 0)])
    m.addCpAllowedAssignments(variables, rows)
    assert _solved(m, x[0] + x[1]) == (OptimizationStatus.OPTIMAL, 5)


@pytest.mark.parametrize("terms", [lambda d: d.values(), lambda d: d, lambda d: (v for v in d.values()),
                                   lambda d: iter(list(d.values())), lambda d: _pandas().Series(list(d.values()))])
def test_sum_draws_iterables(terms):
    m = _model("CP")
    d = {i: m.addVar(0, 3, name=f"x{i}") for i in range(2)}
    m.addConstr(m.Sum(terms(d)) <= 4)
    assert _solved(m, d[0] + 2 * d[1]) == (OptimizationStatus.OPTIMAL, 7)


@pytest.mark.parametrize("binval", [True, 1, np.bool_(True), np.int64(1), Fraction(1), Decimal(1), 1.0,
                                    np.float32(1)], ids=repr)
@pytest.mark.parametrize("vtype", [Vtype.BINARY, Vtype.INTEGER])
def test_indicator_binval_and_binvar_kinds(binval, vtype):
    m = _model("CP")
    x = m.addVar(0, 3, name="x")
    b = m.addVar(0, 1, vtype=vtype, name="b")
    m.addIndicator(b, binval, x <= 1)
    assert _solved(m, 10 * b + x) == (OptimizationStatus.OPTIMAL, 11)


@pytest.mark.parametrize("binval", [2, Fraction(1, 2), np.int64(-1), 0.5, Decimal("0.5")], ids=repr)
def test_indicator_binval_other_than_0_or_1_is_refused(binval):
    m = _model("CP")
    x = m.addVar(0, 3, name="x")
    b = m.addVar(0, 1, vtype=Vtype.INTEGER, name="b")
    with pytest.raises(ValueError, match="binval"):
        m.addIndicator(b.Not().Not(), binval, x <= 1)
    assert m.numConstraints() == 0


# A scaled row with an infinite side, judged by the INFINITY rules.
@pytest.mark.parametrize("row, want", [
    (lambda x, y: x <= float("inf"), (OptimizationStatus.OPTIMAL, 20)),
    (lambda x, y: x >= -float("inf"), (OptimizationStatus.OPTIMAL, 20)),
    (lambda x, y: x + 1 >= float("inf"), (OptimizationStatus.INFEASIBLE, None)),
    (lambda x, y: x * 2 + 3 <= -float("inf"), (OptimizationStatus.INFEASIBLE, None)),
])
def test_scaled_rows_with_an_infinite_side(row, want):
    m = _model("CP", True)
    x, y = m.addVar(0, 10, name="x", scale_factor=2), m.addVar(0, 10, name="y")
    m.addConstr(row(x, y))
    assert _solved(m, x + y) == want


@pytest.mark.parametrize("row", [lambda x, y: x + float("inf") <= y + float("inf"),
                                 lambda x, y: x - float("inf") >= y - float("inf")])
def test_scaled_rows_refuse_inf_minus_inf(row):
    m = _model("CP", True)
    x, y = m.addVar(0, 10, name="x", scale_factor=2), m.addVar(0, 10, name="y")
    with pytest.raises(ValueError, match="NaN"):
        row(x, y)


@pytest.mark.parametrize("binval, want", [(True, 10 + 20), (False, 20)])
def test_scaled_indicator_with_an_open_row(binval, want):
    m = _model("CP", True)
    x, y = m.addVar(0, 10, name="x", scale_factor=2), m.addVar(0, 10, name="y")
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    m.addIndicator(b, binval, x <= float("inf"))
    assert _solved(m, x + y + 10 * b) == (OptimizationStatus.OPTIMAL, 30)
    del want


# a constant no scale makes whole leaves the reach unknown: the indicator's rows are the shared formulation's
@pytest.mark.parametrize("constant", [Fraction(1666666666666666666666666667, 10**27), 1.5])
@pytest.mark.parametrize("rhs", [Fraction(-10**12), -1e12, -10**13])
def test_scaled_indicator_whose_side_never_holds(constant, rhs):
    m = _model("CP", True)
    x = m.addVar(0.0, 2.0, Vtype.INTEGER, "x", scale_factor=2)
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        m.addGenConstrIndicator(b, 0, x + constant, CmpType.LESS_EQUAL, rhs, None, "r")
    assert _solved(m, -x - 10 * b) == (OptimizationStatus.OPTIMAL, -10)


# ---- every row form read once and judged by the INFINITY rules -----------------------------

_INF_F = float("inf")
_BACKS = [("CP", False), ("CP", True), ("SCIP", False)]


def _range_model(back, scale, factor=2):
    # on a scaling model x is scaled by `factor` (a range takes an expression of whole coefficients)
    m = _model(back, scale)
    x = m.addVar(0, 10, vtype=Vtype.INTEGER, name="x", **({"scale_factor": factor} if scale and factor else {}))
    y = m.addVar(1, 3, vtype=Vtype.INTEGER, name="y")
    return m, x, y


# addRange(expr, lo, hi) with x in [0, 10], y in [1, 3], max x: an open side is no side, a side
# that never holds makes the model infeasible, every side judged with the constant gathered.
RANGES = {
    "-inf, 4": (lambda x, y: (x + 0, -_INF_F, 4), 4),
    "float32(-inf), 4": (lambda x, y: (x + 0, np.float32(-_INF_F), 4), 4),
    "Decimal(-Infinity), 4": (lambda x, y: (x + 0, Decimal("-Infinity"), 4), 4),
    "x + 3 in [0, inf]": (lambda x, y: (x + 3, 0, _INF_F), 10),
    "x + 3 in [0, float32(inf)]": (lambda x, y: (x + 3, 0, np.float32(_INF_F)), 10),
    "x + T in [T + 2, T + 5]": (lambda x, y: (x + 1_700_000_000_000, 1_700_000_000_002, 1_700_000_000_005), 5),
    "x - 1e15 in [-INFINITY, 5]": (lambda x, y: (x - 10**15, -INF, 5), 10),
    "x + 3 in [2e12, inf]": (lambda x, y: (x + 3, 2 * INF, _INF_F), None),
    # the double float32(-1e12) holds, -999999995904, never met; a scaling model reads it as its text writes it,
    # -1e12: at -INFINITY, open
    "y - C in [float32(-1e12), -6]": (lambda x, y: (y - 999_999_999_999, np.float32(-1e12), -6), {False: None, True: 10}),
}


@pytest.mark.parametrize("back, scale", _BACKS, ids=["CP", "CP scaled", "SCIP"])
@pytest.mark.parametrize("case", RANGES, ids=list(RANGES))
def test_ranges_judge_each_side_with_the_constant_gathered(back, scale, case):
    make, want = RANGES[case]
    want = want[scale] if isinstance(want, dict) else want
    if back == "SCIP" and "Decimal" in case:
        pytest.skip("pywraplp's rows take no Decimal")
    m, x, y = _range_model(back, scale, factor=None)
    m.addRange(*make(x, y), "r")
    expected = (OptimizationStatus.OPTIMAL, want) if want is not None else (OptimizationStatus.INFEASIBLE, None)
    assert _solved(m, x) == expected


@pytest.mark.parametrize("lo, hi, want", [(0, _INF_F, ValueError), (0, 5, None), (-_INF_F, _INF_F, ValueError)])
def test_scaled_ranges_with_an_infinite_constant(lo, hi, want):
    # x - inf: its sides are open or never hold; inf - inf is refused before any row
    m, x, y = _range_model("CP", True, factor=None)
    if want is ValueError:
        with pytest.raises(ValueError, match="NaN"):
            m.addRange(x + _INF_F, lo, hi)
        assert m.numConstraints() == 0
        assert _solved(m, x) == (OptimizationStatus.OPTIMAL, 10)
    else:
        m.addRange(x - _INF_F, lo, hi)
        assert _solved(m, x)[0] == OptimizationStatus.INFEASIBLE


# addGenConstrIndicator(b, 1, lhs, sense, rhs), max x + 10 b with x in [0, 10]: a row that always
# holds leaves b free (20), one that never holds fixes b at 0 (10); an equality whose side is
# exactly -+INFINITY keeps its other side.
GEN_INDICATORS = {
    "x + 3 <= inf": (lambda x: (x + 3, CmpType.LESS_EQUAL, _INF_F), 20, _BACKS),
    "x + 3 <= float32(inf)": (lambda x: (x + 3, CmpType.LESS_EQUAL, np.float32(_INF_F)), 20, _BACKS),
    "x - 1e15 == -INFINITY": (lambda x: (x - 10**15, CmpType.EQUAL, -INF), 20, _BACKS),
    "x - 1e15 == Fraction(-INFINITY)": (lambda x: (x - 10**15, CmpType.EQUAL, Fraction(-INF)), 20, _BACKS[:2]),
    "x + 1.7e12 == int64(INFINITY)": (lambda x: (x + 17 * 10**11, CmpType.EQUAL, np.int64(INF)), 20, _BACKS),
    "x + 1e15 == 5": (lambda x: (x + 10**15, CmpType.EQUAL, 5), 10, _BACKS),
    "x - inf <= inf": (lambda x: (x - _INF_F, CmpType.LESS_EQUAL, _INF_F), 20, [("CP", True), ("SCIP", False)]),
    "x - inf <= -INFINITY": (lambda x: (x - _INF_F, CmpType.LESS_EQUAL, -INF), 20, [("CP", True), ("SCIP", False)]),
    "x + float32(inf) <= float32(-1e12)": (lambda x: (x + np.float32(_INF_F), CmpType.LESS_EQUAL, np.float32(-1e12)),
                                           10, [("CP", True), ("SCIP", False)]),
}


@pytest.mark.parametrize("back, scale", _BACKS, ids=["CP", "CP scaled", "SCIP"])
@pytest.mark.parametrize("case", GEN_INDICATORS, ids=list(GEN_INDICATORS))
def test_gen_indicator_judges_its_side(back, scale, case):
    make, want, backs = GEN_INDICATORS[case]
    if (back, scale) not in backs:
        pytest.skip("the package's own expressions take no such constant")
    m, x, _ = _range_model(back, scale)
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    lhs, sense, rhs = make(x)
    m.addGenConstrIndicator(b, 1, lhs, sense, rhs)
    assert _solved(m, x + 10 * b) == (OptimizationStatus.OPTIMAL, want)


# addGenConstrIndicator(b, binval, x, sense, rhs, name="i") of an own variable x in [lo, hi], M left
# open, against the same with 1 * x as lhs (an expression: the shared formulation's rows): the same
# rows in CP-SAT's model, the same count and optimum of max x + (hi - lo + 1) * b, the same optimum on
# CPLEX_CP. Sides that never hold, always hold, or lie far out go through the judge as before.
OWN_VAR_INDICATORS = [
    (0, 10, CmpType.LESS_EQUAL, 5, True), (0, 10, CmpType.GREATER_EQUAL, 5, False), (0, 10, CmpType.EQUAL, 5, 1),
    (-7, 3, CmpType.LESS_EQUAL, -2, 0), (-7, 3, CmpType.GREATER_EQUAL, 3, True), (-7, 3, CmpType.EQUAL, -7, False),
    (0, 10, CmpType.LESS_EQUAL, 10, True), (0, 10, CmpType.LESS_EQUAL, -1, True), (0, 10, CmpType.GREATER_EQUAL, 11, 1),
    (0, 10, CmpType.EQUAL, 12, False), (0, 10, CmpType.LESS_EQUAL, 5.0, True), (0, 10, CmpType.GREATER_EQUAL, np.int64(-3), 0),
    (0, 10, CmpType.LESS_EQUAL, INF, True), (0, 10, CmpType.GREATER_EQUAL, INF + 1, True),
    (0, 10, CmpType.EQUAL, -INF, True), (0, 10, CmpType.LESS_EQUAL, INF - 1, False),
    (-(10**12) + 5, 10, CmpType.LESS_EQUAL, 5, True), (0, 2**40, CmpType.GREATER_EQUAL, -(2**40), True),
]


@pytest.mark.parametrize("lo, hi, sense, rhs, binval", OWN_VAR_INDICATORS, ids=lambda v: repr(v))
def test_gen_indicator_of_an_own_variable(lo, hi, sense, rhs, binval):
    def built(back, lhs):
        m = _model(back)
        x = m.addVar(lo, hi, vtype=Vtype.INTEGER, name="x")
        b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
        m.addGenConstrIndicator(b, binval, lhs(x), sense, rhs, name="i")
        return m, x + (hi - lo + 1) * b

    own, general = built("CP", lambda x: x), built("CP", lambda x: 1 * x)
    assert str(own[0]._model._CpModelSolver__model.proto) == str(general[0]._model._CpModelSolver__model.proto)
    assert own[0].numConstraints() == general[0].numConstraints()
    want = _solved(*general)
    assert _solved(*own) == want
    if hi - lo <= 20:
        assert _solved(*built("CPLEX_CP", lambda x: x)) == want


# Rows from the operators, max x + 10 b with x in [0, 10], y in [1, 3]: a side written at exactly
# -+INFINITY keeps its meaning whatever constant is beside it.
OPERATOR_ROWS = {
    "x + 1e15 <= int64(INFINITY)": (lambda x, y: x + 10**15 <= np.int64(INF), True),
    "x - 1e15 >= -INFINITY": (lambda x, y: x - 10**15 >= -INF, True),
    "x - y + 1e15 + 5 == INFINITY": (lambda x, y: x - y + (10**15 + 5) == np.int64(INF), True),
    "x - y - 1e15 == -INFINITY": (lambda x, y: x - y - 10**15 == -INF, True),
    "x + 1e15 <= 5": (lambda x, y: x + 10**15 <= 5, False),
    "x + 3 <= 7": (lambda x, y: x + 3 <= 7, None),
}


@pytest.mark.parametrize("back, scale", _BACKS, ids=["CP", "CP scaled", "SCIP"])
@pytest.mark.parametrize("form", ["addConstr", "addConstrs", "addIndicator"])
@pytest.mark.parametrize("case", OPERATOR_ROWS, ids=list(OPERATOR_ROWS))
def test_operator_rows_judge_a_side_at_infinity(back, scale, form, case):
    make, holds = OPERATOR_ROWS[case]
    m, x, y = _range_model(back, scale)
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    row = make(x, y)
    if form == "addConstr":
        m.addConstr(row)
    elif form == "addConstrs":
        m.addConstrs(r for r in [row])
    else:
        m.addIndicator(b, True, row)
    got = _solved(m, x + 10 * b)
    if holds is None:  # x <= 4
        assert got == (OptimizationStatus.OPTIMAL, 14)
    elif holds:
        assert got == (OptimizationStatus.OPTIMAL, 20)
    elif form == "addIndicator":
        assert got == (OptimizationStatus.OPTIMAL, 10)
    else:
        assert got[0] == OptimizationStatus.INFEASIBLE


def test_quor_own_big_m_rows_are_taken_as_written():
    # the big-M rows of an or-row carry M as a constant: they are not judged as the caller's
    m = _model("CP")
    x = m.addVar(0, 2 * 10**12, name="x")
    m.addConstrOr([x <= 5 * 10**11, x >= 9 * 10**11], 1, CmpType.GREATER_EQUAL, M=3 * 10**12)
    m.addConstr(x >= 6 * 10**11)
    assert _solved(m, x, ObjType.MINIMIZE) == (OptimizationStatus.OPTIMAL, 9 * 10**11)


# addGenConstrIndicator(b, binval, x, sense, rhs, M=M) with x in [0, 10] (in tenths where scaled), and the objective
# whose optimum the row decides: b = 1 -> x <= 4 (max x + 20 b: 24), b = 0 -> x >= 7 (max 20 - x - 20 b: 13),
# b = 1 -> x == 6 (max x + 20 b: 26). Lost, the row would give 30, 20 and 30.
EXPLICIT_M_ROWS = [(True, CmpType.LESS_EQUAL, 4, lambda x, b: x + 20 * b, 24),
                   (False, CmpType.GREATER_EQUAL, 7, lambda x, b: 20 - x - 20 * b, 13),
                   (True, CmpType.EQUAL, 6, lambda x, b: x + 20 * b, 26)]


@pytest.mark.parametrize("binval, sense, rhs, objective, want", EXPLICIT_M_ROWS, ids=["<=", ">=", "=="])
@pytest.mark.parametrize("M", [10**12 + 1, 2**40, 10**15, 2**60, 10**12 + 0.5, Fraction(2 * 10**12 + 1, 2), 2e18],
                         ids=repr)
@pytest.mark.parametrize("scale, factor", [(False, None), (True, None), (True, 1), (True, 2)])
def test_an_explicit_big_m_of_an_indicator_is_taken_as_written(scale, factor, M, binval, sense, rhs, objective, want):
    # the rows x - M (1 - b) <= rhs and x + M b >= rhs carry M as their constant: a side far beyond INFINITY that
    # is quor's number, not a side the caller left open
    if not scale and not float(M).is_integer():
        pytest.skip("CP-SAT's own operators take no fraction")
    m = _model("CP", scale)
    x = m.addVar(0, 10, Vtype.CONTINUOUS if factor else Vtype.INTEGER, "x", scale_factor=factor)
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.addGenConstrIndicator(b, binval, x, sense, rhs, M=M)
    assert _solved(m, objective(x, b)) == (OptimizationStatus.OPTIMAL, want)


@pytest.mark.parametrize("factor, M", [(2, 2**61), (2, 2**62 - 2**20), (4, 2**60 + 2**20), (2**20, 2**43)], ids=repr)
@pytest.mark.parametrize("sense", [CmpType.LESS_EQUAL, CmpType.EQUAL])
def test_an_explicit_big_m_cp_sat_cannot_hold_once_scaled_is_refused(factor, M, sense, tmp_path):
    # M times the factor leaves CP-SAT's integers (half of them, as its validation bounds a row): refused at the
    # call, the model as its twin that never saw it
    def built():
        m = _model("CP", True)
        x = m.addVar(0, 10, Vtype.CONTINUOUS, "x", scale_factor=factor)
        b = m.addVar(0, 1, Vtype.BINARY, "b")
        return m, x, b

    m, x, b = built()
    with pytest.raises(ValueError, match=f"^addGenConstrIndicator: M {M} .*CP-SAT's integers"):
        m.addGenConstrIndicator(b, True, x, sense, 4, M=M)
    twin, tx, tb = built()
    got = state(m, x + 20 * b, tmp_path / "m.txt")
    assert got == state(twin, tx + 20 * tb, tmp_path / "twin.txt") and got[3:] == (OptimizationStatus.OPTIMAL, 30)


def test_a_scaled_indicator_whose_big_m_is_left_open_keeps_its_row_over_a_wide_domain():
    # M from the bounds is about 2e12, beyond INFINITY: still quor's number
    for scale in (False, True):
        m = _model("CP", scale)
        x = m.addVar(0, 2 * 10**12, Vtype.INTEGER, "x")
        b = m.addVar(0, 1, Vtype.BINARY, "b")
        m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 4)
        assert _solved(m, x + 3 * 10**12 * b) == (OptimizationStatus.OPTIMAL, 3 * 10**12 + 4)


@pytest.mark.parametrize("scale", [False, True])
@pytest.mark.parametrize("side", [5, 2 * 10**12, np.int64(2 * 10**12), 10**15 + 5], ids=repr)
@pytest.mark.parametrize("constant", [0, -10**15])
def test_a_row_of_its_own_keeps_a_finite_side_beyond_infinity(scale, side, constant):
    # x + c >= side: a finite side beyond INFINITY against the sense reaches CP-SAT as that number
    # (x's domain reaches 3e12 on CP-SAT, where Model reads such a bound as open)
    m = _model("CP", scale)
    x = m.addVar(0, 3 * 10**12, vtype=Vtype.INTEGER, name="x")
    m.addConstr(x + constant >= side)
    want = int(side) - constant
    got = _solved(m, x, ObjType.MINIMIZE)
    if want > 3 * 10**12:
        assert got[0] == OptimizationStatus.INFEASIBLE
    else:
        assert got == (OptimizationStatus.OPTIMAL, want)


# ---- sides and bounds CP-SAT's ints do not hold -------------------------------------------------

_INF = float("inf")


# x in [0, 10], b binary: a side at or beyond INFINITY on the side of the sense, infinite or beyond
# 64 bits, is open; against it the row never holds, in every form. (add, objective, optimum or None)
OPEN_SIDES = {
    "x >= -inf": (lambda m, x, b: m.addConstr(x >= -_INF), lambda x, b: -x, 0),
    "x <= 1e15": (lambda m, x, b: m.addConstr(x <= 1e15), lambda x, b: x, 10),
    "x <= 2**63": (lambda m, x, b: m.addConstr(x <= 2**63), lambda x, b: x, 10),
    "x <= float32 inf": (lambda m, x, b: m.addConstr(x <= np.float32(_INF)), lambda x, b: x, 10),
    "x >= -Decimal(1e400)": (lambda m, x, b: m.addConstr(x >= -Decimal("1e400")), lambda x, b: -x, 0),
    "x >= 2**63": (lambda m, x, b: m.addConstr(x >= 2**63), lambda x, b: x, None),
    "x == -inf": (lambda m, x, b: m.addConstr(x == -_INF), lambda x, b: x, None),
    "ind x >= -inf": (lambda m, x, b: m.addIndicator(b, True, x >= -_INF), lambda x, b: b - x, 1),
    "ind x <= -2**63 - 1": (lambda m, x, b: m.addIndicator(b, True, x <= -2**63 - 1), lambda x, b: 10 * b + x, 10),
    "or x >= inf, x <= 3": (lambda m, x, b: m.addConstrOr([x >= _INF, x <= 3], 1, CmpType.GREATER_EQUAL),
                            lambda x, b: x, 3),
}


@pytest.mark.parametrize("case", OPEN_SIDES)
def test_a_side_beyond_cp_sat_s_ints_is_judged_as_on_model(case):
    add, objective, optimum = OPEN_SIDES[case]
    results = []
    for back in ("CP", "SCIP"):
        m = _model(back)
        x = m.addVar(0, 10, vtype=Vtype.INTEGER, name="x")
        b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
        add(m, x, b)
        results.append(_solved(m, objective(x, b)))
    if optimum is None:
        assert results[0][0] == OptimizationStatus.INFEASIBLE
    else:
        assert results[0] == (OptimizationStatus.OPTIMAL, optimum)
    assert results[0] == results[1] or optimum is None


@pytest.mark.parametrize("lb, ub, expected", [
    (-_INF, 5, (-10**12, 5)), (Decimal("-Infinity"), 5, (-10**12, 5)), (np.float32(-_INF), 5, (-10**12, 5)),
    (0, _INF, (0, 10**12)), (0, 2**63, (0, 10**12)), (-2**64, Fraction(7, 2), (-10**12, 3)),
    # beyond CP-SAT's domains (2**62 - 1), which its solve refuses
    (0, 2**62, (0, 10**12)), (-2**62, 5, (-10**12, 5)), (0, np.int64(2**62), (0, 10**12)),
], ids=repr)
@pytest.mark.parametrize("scale", [False, True])
def test_an_infinite_or_64_bit_bound_is_open(lb, ub, expected, scale):
    m = _model("CP", scale)
    x = m.addVar(lb, ub, vtype=Vtype.INTEGER, name="x")
    assert (x.LB, x.UB) == expected
    assert _solved(m, x, ObjType.MINIMIZE) == (OptimizationStatus.OPTIMAL, expected[0])


@pytest.mark.parametrize("lb, ub", [(_INF, 5), (0, -_INF), (2**63, 2**64), (2**62, 2**62 + 5)], ids=repr)
def test_an_infinite_bound_against_its_side_is_refused(lb, ub):
    # a bound beyond CP-SAT's domains on its own side leaves no value: said as such, not as lb > ub
    m = _model("CP")
    with pytest.raises(ValueError, match=r"^addVar: (lb|ub) \S+ lies beyond CP-SAT's domains, \+-\(2\*\*62 - 1\)$"):
        m.addVar(lb, ub, vtype=Vtype.INTEGER, name="x")
    assert m.numVars() == 0


# ---- numbers that are not whole, where CP-SAT takes whole ones ----------------------------------

# (add, objective, the optimum (max), or the error and its message)
NOT_WHOLE = {
    "x >= np.array(2.5)": (lambda m, x, b: m.addConstr(x >= np.array(2.5)), lambda x, b: -x,
                           (TypeError, "^CpVar comparison: the row side 2.5 is not a whole number$")),
    "x <= Fraction(5, 2)": (lambda m, x, b: m.addConstr(x <= Fraction(5, 2)), lambda x, b: x,
                            (TypeError, "^CpVar comparison: the row side 5/2 is not a whole number$")),
    # CP-SAT's comparison refuses the product before quor sees the row, however 2.5 is written
    **{f"{w} <= 6": (lambda m, x, b, f=f: m.addConstr(f(x) <= 6), lambda x, b: x,
                     (TypeError, "Linear constraints only accept integer"))
       for w, f in [("x * np.array(2.5)", lambda x: x * np.array(2.5)), ("np.array(2.5) * x", lambda x: np.array(2.5) * x),
                    ("x * 2.5", lambda x: x * 2.5)]},
    "x <= np.array(3.0)": (lambda m, x, b: m.addConstr(x <= np.array(3.0)), lambda x, b: x, 3),
    "x * np.array(2) <= 6": (lambda m, x, b: m.addConstr(x * np.array(2) <= 6), lambda x, b: x, 3),
    "weight np.array(2.5)": (lambda m, x, b: None, lambda x, b: x * np.array(2.5), 25),
    "weight Fraction(5, 2)": (lambda m, x, b: None, lambda x, b: Fraction(5, 2) * x, 25),
    "x * 10**400": (lambda m, x, b: m.addConstr(x * 10**400 <= 1), lambda x, b: x,
                    (ValueError, "^CpVar \\*: the coefficient is beyond the range of a double$")),
    "table 5/2": (lambda m, x, b: m.addCpAllowedAssignments([x, b], [[Fraction(5, 2), 1]]), lambda x, b: x,
                  (ValueError, "^addCpAllowedAssignments: 5/2 is not a whole number$")),
    "table np.array(2)": (lambda m, x, b: m.addCpAllowedAssignments([x, b], [[np.array(2), 1], [4, 0]]),
                          lambda x, b: x, 4),
    "domain 5/2": (lambda m, x, b: m.addCpExprInDomain(x, quor.CpDomain.fromValue([Fraction(5, 2)])),
                   lambda x, b: x, (ValueError, "^addCpExprInDomain: 5/2 is not a whole number$")),
    "domain Decimal(3)": (lambda m, x, b: m.addCpExprInDomain(x, quor.CpDomain.fromValue([Decimal(3), np.array(5)])),
                          lambda x, b: x, 5),
    "element 5/2": (lambda m, x, b: m.addCpElement(b, [Fraction(5, 2), 1], x), lambda x, b: x,
                    (ValueError, "^addCpElement: 5/2 is not a whole number$")),
    "element Decimal(4)": (lambda m, x, b: m.addCpElement(b, [Decimal(4), np.array(7)], x), lambda x, b: x, 7),
    "max 5/2": (lambda m, x, b: m.addCpGenConstrMax(x, [b, Fraction(5, 2)]), lambda x, b: x,
                (ValueError, "^addCpGenConstrMax: 5/2 is not a whole number$")),
}


@pytest.mark.parametrize("case", NOT_WHOLE)
def test_a_number_that_is_not_whole_is_refused_not_cut(case):
    add, objective, expected = NOT_WHOLE[case]
    m = _model("CP")
    x = m.addVar(0, 10, vtype=Vtype.INTEGER, name="x")
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            add(m, x, b)
        assert m.numConstraints() == 0 and len(m._model._CpModelSolver__model.proto.constraints) == 0
    else:
        add(m, x, b)
        assert _solved(m, objective(x, b)) == (OptimizationStatus.OPTIMAL, expected)


@pytest.mark.parametrize("values, expected", [([Fraction(5, 2), 7], ValueError), ([np.array(3), 7], 3),
                                              ([Decimal(7), np.int8(4)], 4)], ids=repr)
def test_a_domain_variable_takes_whole_values_only(values, expected):
    m = _model("CP")
    domain = quor.CpDomain.fromValue(values)
    if expected is ValueError:
        with pytest.raises(ValueError, match="^addVarFromDomain: 5/2 is not a whole number$"):
            m.addVarFromDomain(domain)
        assert m.numVars() == 0
        return
    v = m.addVarFromDomain(domain)
    assert _solved(m, v, ObjType.MINIMIZE) == (OptimizationStatus.OPTIMAL, expected)


@pytest.mark.parametrize("form", ["addIndicator", "addGenConstrIndicator"])
@pytest.mark.parametrize("binval", [Fraction(1, 2**70), Fraction(2**70 + 1, 2**70), Decimal("1e-30")], ids=repr)
def test_the_back_end_reads_a_long_binval_at_the_door(form, binval):
    # the back end's own reader (the facade normalises binval before it)
    m = _model("CP")
    x = m.addVar(0, 10, vtype=Vtype.INTEGER, name="x")
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    back = m._model
    with pytest.raises(ValueError, match=f"^{form}: binval must be 0, 1, True or False"):
        if form == "addIndicator":
            back.addIndicator(b, binval, x <= 2, "")
        else:
            back.addGenConstrIndicator(b, binval, x, CmpType.LESS_EQUAL, 2, None, "")
    assert back.addIndicator(b, Fraction(1), x <= 2, "") is None
    assert _solved(m, x + 10 * b) == (OptimizationStatus.OPTIMAL, 12)


# ---- literals of other CP-SAT models ---------------------------------------------------------------

# The only CpModel("CP") alive in a fresh interpreter meets a literal of another CP-SAT model
# (or of a dropped CpModel): each names its model's proto, and is refused.
_LOOSE_LITERAL = r'''
import copy, gc, json, sys
import quor
from ortools.sat.python import cp_model

kind = sys.argv[1]


def dropped():
    d = quor.CpModel("CP")
    b = d.addVar(0, 1, quor.BINARY, "b0")
    iv = d.newIntervalVar(0, 1, 1, is_present=b, name="iv")
    return {"b.Not().Not()": lambda: b.Not().Not(), "b.Not()": lambda: b.Not(),
            "presence literal": lambda: iv.presence_literals()[0], "interval": lambda: iv}[kind]()


other = cp_model.CpModel()
lit = {"raw": lambda: other.new_bool_var("z"), "raw.Not()": lambda: other.new_bool_var("z").Not(),
       "copy.copy(raw)": lambda: copy.copy(other.new_bool_var("z"))}.get(kind, dropped)()
gc.collect()
m = quor.CpModel("CP")
c = m.addVar(0, 1, quor.BINARY, "c")
x = m.addVar(0, 3, quor.INTEGER, "x")
calls = [lambda: m.addCpNoOverlap([lit, m.newIntervalVar(x, 1, x + 1)])] if kind == "interval" else [
    lambda: m.addIndicator(lit, True, x <= 1), lambda: m.addGenConstrIndicator(lit, 1, x, quor.CmpType.LESS_EQUAL, 1),
    lambda: m.addCpBoolTrueOr([c, lit]), lambda: m.addCpImplication(lit, c)]
errors = []
for call in calls:
    try:
        call()
        errors.append("taken")
    except ValueError as e:
        errors.append(str(e))
m.setObjective(2 * x + 5 * c)
status = m.optimize(quor.MAXIMIZE)
print(json.dumps([errors, m.numConstraints(), len(m._model._CpModelSolver__model.proto.constraints), m.ObjVal]))
'''


@pytest.mark.parametrize("kind", ["raw", "raw.Not()", "copy.copy(raw)", "b.Not().Not()", "b.Not()",
                                  "presence literal", "interval"])
def test_a_literal_of_another_cp_sat_model_is_refused_when_one_cp_model_is_alive(kind):
    import json
    done = subprocess.run([sys.executable, "-c", _LOOSE_LITERAL, kind], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    errors, counted, written, objective = json.loads(done.stdout.strip().splitlines()[-1])
    name = "z" if "raw" in kind else "iv" if kind == "interval" else "b0"
    assert all(e.endswith(f"'{name}' belongs to another CpModel") for e in errors), errors
    # the interval of this model is itself a constraint of the proto
    assert (counted, written, objective) == (0, int(kind == "interval"), 11.0)


# ---- an objective CP-SAT cannot hold, judged over its own terms -----------------------------------

def _raw_objective_invalid(domains, coeffs, offset):
    """Whether CP-SAT by hand ends the solve of this objective alone in MODEL_INVALID."""
    raw = cp_model.CpModel()
    vs = [raw.new_int_var(lo, hi, f"v{i}") for i, (lo, hi) in enumerate(domains)]
    raw.minimize(sum(c * v for c, v in zip(coeffs, vs)) + offset)
    return cp_model.CpSolver().solve(raw) == cp_model.MODEL_INVALID


def _objective_cases():
    top = 2**63 - 1
    cases = [  # (domains, coefficients, offset)
        ([(0, 10)], [2**70], 0), ([(0, 10)], [-2**70], 0), ([(0, 10)], [1.5e20], 0), ([(0, 10)], [1e20], 0),
        ([(0, 10)], [2**62], 0), ([(0, 1)], [2**62], 2**62), ([(0, 1)], [top // 2], 0), ([(0, 1)], [top // 2 + 1], 0),
        ([(-1, 0)], [top // 2], 0), ([(0, 1), (0, 1)], [top // 4, top // 4 + 1], 0), ([(0, 3)], [1], top // 2),
        ([(0, 3)], [1], -(top // 2) - 1), ([(-2**40, 2**40)], [2**21, -2**21], 0), ([(0, 10)], [0.5], 2**70),
        # a coefficient of any size over a variable fixed at 0 reaches nothing; CP-SAT refuses -2**63 itself
        ([(0, 0)], [top], 0), ([(0, 0), (0, 10)], [top, 1], 0), ([(0, 0)], [-top], 0), ([(0, 0)], [-top - 1], 0),
    ]
    # drawn near CP-SAT's bound: the terms' reach about 2**62 times 2**u, u in [-1, 1]
    draw = np.random.default_rng(69)
    for _ in range(40):
        n = int(draw.integers(1, 4))
        reach = 2 ** int(draw.integers(1, 40))
        domains = [tuple(sorted(int(b) for b in draw.integers(-reach, reach + 1, 2))) for _ in range(n)]
        coeffs = [int(draw.choice([-1, 1]) * 2.0 ** (62 + draw.uniform(-1, 1)) / (n * reach)) for _ in range(n)]
        cases.append((domains, coeffs, int(draw.integers(-2**62, 2**62))))
    return cases


@pytest.mark.parametrize("how", ["setObjective", "setObjectiveN"])
@pytest.mark.parametrize("domains, coeffs, offset", _objective_cases())
def test_an_objective_is_refused_exactly_where_cp_sat_would_end_its_solve_in_an_error(domains, coeffs, offset, how):
    m = CpModel("CP")
    vs = [m.addVar(lo, hi, Vtype.INTEGER, f"v{i}") for i, (lo, hi) in enumerate(domains)]
    m.addConstr(vs[0] >= domains[0][0])
    objective = sum(c * v for c, v in zip(coeffs, vs)) + offset
    call = (lambda: m.setObjective(objective)) if how == "setObjective" else (lambda: m.setObjectiveN(objective, 0))
    if _raw_objective_invalid(domains, coeffs, offset):
        with pytest.raises(ValueError, match=f"^{how}: the objective could leave CP-SAT's 64-bit integers$"):
            call()
        # nothing of the objective reached the model
        assert m.optimize() == OptimizationStatus.OPTIMAL and len(m._model._CpModelSolver__model.proto.objective.vars) == 0
    else:
        call()
        assert m.optimize() == OptimizationStatus.OPTIMAL


# ---- scaled rows, as the scaling reads numbers -------------------------------------------------

@pytest.mark.parametrize("sign", [1, -1])
def test_a_scaled_coefficient_beyond_cp_sat_is_refused_whatever_its_sign(sign):
    # -2**64 * x with x in halves is -2**63 a unit: CP-SAT's validation refuses it as it refuses +2**63
    m = CpModel("CP", "", True)
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x", scale_factor=2)
    with pytest.raises(ValueError, match="^CpVarAffine comparison: the coefficient .* is beyond CP-SAT's integers$"):
        m.addConstr(sign * 2**64 * x <= 6)
    assert m.numConstraints() == 0 and _solved(m, x) == (OptimizationStatus.OPTIMAL, 10)


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("call", [
    lambda m, e, b: m.addRange(e, 0, 6, "r"),
    lambda m, e, b: m.addGenConstrIndicator(b, 1, e, CmpType.LESS_EQUAL, 6, name="g"),
    lambda m, e, b: m.addCpExprInDomain(e, quor.CpDomain.fromValue([1, 3]), "d"),
    lambda m, e, b: m.setObjective(e),
], ids=["addRange", "addGenConstrIndicator", "addCpExprInDomain", "setObjective"])
def test_a_scaled_coefficient_beyond_cp_sat_is_refused_naming_the_call(sign, call):
    # an expression the call converts: its coefficient as written, the call named (not CpVarAffine and the half)
    m = CpModel("CP", "", True)
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x", scale_factor=2)
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    with pytest.raises(ValueError, match=rf"^\w+: the coefficient {sign * 2**64} of 'x', scaled, is beyond CP-SAT's integers$"):
        call(m, sign * 2**64 * x, b)
    assert m.numConstraints() == 0 and _solved(m, x) == (OptimizationStatus.OPTIMAL, 10)


F32 = np.float32


@pytest.mark.parametrize("form", [
    lambda m, x, b: m.addConstr(x + F32(0.1) <= F32(0.1) + 3),
    lambda m, x, b: m.addConstr(F32(0.3) * x <= F32(0.9)),
    lambda m, x, b: m.addIndicator(b, True, x + F32(0.1) <= F32(0.1) + 3),
    lambda m, x, b: m.addGenConstrIndicator(b, 1, x + F32(0.1), CmpType.LESS_EQUAL, F32(0.1) + 3),
    lambda m, x, b: m.addGenConstrIndicator(b, 1, F32(0.3) * x, CmpType.LESS_EQUAL, F32(0.9)),
    lambda m, x, b: m.addRange(x + F32(0.1), 0, F32(0.1) + 3),
], ids=["row", "coefficient", "addIndicator", "addGenConstrIndicator", "indicator coefficient", "addRange"])
def test_a_scaled_model_reads_a_float32_by_its_text_in_every_form(form):
    # np.float32(0.1) is 1/10, as the float 0.1: x (in halves) reaches 3 in every form
    m = CpModel("CP", "", True)
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x", scale_factor=2)
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.addConstr(b >= 1)
    form(m, x, b)
    assert _solved(m, x) == (OptimizationStatus.OPTIMAL, 3)


# ---- float objectives CP-SAT's floating objective would lose --------------------------------------

@pytest.mark.parametrize("how", ["setObjective", "setObjectiveN"])
@pytest.mark.parametrize("lb, coefficient, constant, sense, want", [
    (0, 0.5, 0, ObjType.MAXIMIZE, 2**57),
    (0, 0.5, 0.25, ObjType.MAXIMIZE, 2**57 + 0.25),
    (0, -0.75, 0, ObjType.MINIMIZE, -0.75 * 2**58),
    (0, 2.0**-40, 0, ObjType.MAXIMIZE, 2**18),
    (-2**60, 0.5, 1.5, ObjType.MINIMIZE, -2**59 + 1.5),
    # CP-SAT's floating objective holds these as they are
    (0, 0.5, 0, ObjType.MINIMIZE, 0),
    (-2**60, 3.0, 0, ObjType.MAXIMIZE, 3 * 2**58),
])
def test_a_float_objective_over_a_huge_domain_answers_exactly(lb, coefficient, constant, sense, want, how):
    # x in [lb, 2**60] up to y <= 2**58: CP-SAT's floating objective scales 0.5 * x to 0 * x
    m = CpModel("CP")
    x = m.addVar(lb, 2**60, Vtype.INTEGER, "x")
    y = m.addVar(lb, 2**58, Vtype.INTEGER, "y")
    m.addConstr(x <= y)
    objective = coefficient * x + constant
    m.setObjective(objective) if how == "setObjective" else m.setObjectiveN(objective, 0)
    assert m.optimize(sense) == OptimizationStatus.OPTIMAL
    assert (m.ObjVal, m.valueExpression(objective)) == (want, want)


T58 = 2**58


@pytest.mark.parametrize("how", ["setObjective", "setObjectiveN"])
@pytest.mark.parametrize("terms, sense, at", [
    ({"x": 0.1}, ObjType.MAXIMIZE, (T58, None)), ({"x": 0.3, "": 0.05}, ObjType.MAXIMIZE, (T58, None)),
    ({"x": -0.7}, ObjType.MINIMIZE, (T58, None)), ({"x": 0.1, "y": 0.25}, ObjType.MAXIMIZE, (T58, T58)),
    ({"x": 1.25, "": -0.1}, ObjType.MAXIMIZE, (T58, None)), ({"x": 0.1, "": 0.1}, ObjType.MINIMIZE, (0, None)),
    ({"x": 1 / 3}, ObjType.MAXIMIZE, (T58, None)), ({"x": 0.3, "y": -0.2}, ObjType.MINIMIZE, (0, T58)),
    ({"x": 2.0**-40, "y": 2.0**-41}, ObjType.MAXIMIZE, (T58, T58)),
], ids=repr)
def test_a_float_objective_is_made_whole_by_its_decimal_text(terms, sense, at, how):
    # 0.1 is 1/10: 0.1 * x over [0, 2**60] is x in tenths, which CP-SAT's integers hold; its floating objective
    # answered 0 (x <= y, y in [0, 2**58], so that its presolve cannot narrow x). A multiple by a power of 2 where the
    # decimal text has none (2**-40 * x + 2**-41 * y is 2 x + y in 2**-41ths).
    m = CpModel("CP")
    x = m.addVar(0, 2**60, Vtype.INTEGER, "x")
    y = m.addVar(0, 2**58, Vtype.INTEGER, "y")
    m.addConstr(x <= y)
    objective = sum(c * {"x": x, "y": y}[v] for v, c in terms.items() if v) + terms.get("", 0)
    m.setObjective(objective) if how == "setObjective" else m.setObjectiveN(objective, 0)
    assert m.optimize(sense) == OptimizationStatus.OPTIMAL
    want = sum(Fraction(str(c)) * (at["xy".index(v)] if v else 1) for v, c in terms.items())
    assert m.ObjVal == pytest.approx(float(want), rel=1e-15, abs=1e-15)
    assert x.X == at[0] and (at[1] is None or y.X == at[1])
    assert not m._model._CpModelSolver__model.proto.has_floating_point_objective()


@pytest.mark.parametrize("how", ["setObjective", "setObjectiveN"])
@pytest.mark.parametrize("sense, want", [(ObjType.MAXIMIZE, 2**62), (ObjType.MINIMIZE, 0)])
def test_a_scaled_objective_whole_in_cp_sat_s_units_answers_exactly(sense, want, how):
    # z in [0, 2**40] in 2**-20ths: 2**22 * z is 4 units a step, 2**62 at most: CP-SAT's integers hold it as
    # one unit times 4 (as 4 units a step, 2**62 lies beyond what its validation takes)
    m = CpModel("CP", enable_scale=True)
    z = m.addVar(0, 2**40, Vtype.CONTINUOUS, "z", scale_factor=2**20)
    m.setObjective(2**22 * z) if how == "setObjective" else m.setObjectiveN(2**22 * z, 0)
    assert m.optimize(sense) == OptimizationStatus.OPTIMAL
    assert (m.ObjVal, z.X) == (want, want / 2**22)


@pytest.mark.parametrize("row", ["x <= 5", "x <= y"])
@pytest.mark.parametrize("coefficient, other", [(1 / 3, 0.5), (0.123456789, 1)])
def test_a_float_objective_no_whole_multiple_holds_goes_as_it_is(coefficient, other, row):
    # 1/3 * x + 0.5 * y and 0.123456789 * x + y over [0, 2**60] have no whole multiple (by their decimal text or by a
    # power of 2) within 64 bits: setObjective warns, and CP-SAT's floating objective gets it as by hand (where its
    # presolve cannot narrow the domains it may lose the answer)
    protos = []
    for m in (CpModel("CP"), cp_model.CpModel()):
        own = isinstance(m, CpModel)
        x = m.addVar(0, 2**60, Vtype.INTEGER, "x") if own else m.new_int_var(0, 2**60, "x")
        y = m.addVar(0, 2**60, Vtype.INTEGER, "y") if own else m.new_int_var(0, 2**60, "y")
        (m.addConstr if own else m.add)(x <= 5 if row == "x <= 5" else x <= y)
        if own:
            with pytest.warns(RuntimeWarning, match="^setObjective: CP-SAT's floating objective may lose the answer"):
                m.setObjective(coefficient * x + other * y)
            assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
            protos.append(m._model._CpModelSolver__model.proto)
        else:
            m.maximize(coefficient * x + other * y)
            protos.append(m.proto)
    assert protos[0].has_floating_point_objective() and not protos[0].objective.vars
    assert str(protos[0].floating_point_objective) == str(protos[1].floating_point_objective)


@pytest.mark.parametrize("objective, warns", [
    (lambda x, y: 0.1 * x + y, True), (lambda x, y: x + 2**-40 * y + 0.1 * y, True),
    (lambda x, y: 0.1 * x + 0.2 * y, False), (lambda x, y: 0.5 * x, False), (lambda x, y: 2**-40 * x + 2**-41 * y, False),
])
def test_set_objective_n_warns_where_no_whole_multiple_holds_the_sum(objective, warns):
    # x and y in [0, 2**60]: 0.1 * x + y is x + 10 y in tenths, beyond CP-SAT's integers
    m = CpModel("CP")
    x = m.addVar(0, 2**60, Vtype.INTEGER, "x")
    y = m.addVar(0, 2**60, Vtype.INTEGER, "y")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        m.setObjectiveN(objective(x, y), 0)
    assert [str(w.message).split(":")[0] for w in seen] == (["setObjectiveN"] if warns else [])
    assert all(w.category is RuntimeWarning for w in seen)


def test_no_warning_where_cp_sat_s_floating_objective_holds_the_answer():
    # 0.1 * x over [0, 5]: CP-SAT's own scaling is exact enough, and gets it as before
    m = CpModel("CP")
    x = m.addVar(0, 5, Vtype.INTEGER, "x")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.setObjective(0.1 * x + 1 / 3)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(0.5 + 1 / 3)
    assert m._model._CpModelSolver__model.proto.has_floating_point_objective()


# ---- scale factors of any size ------------------------------------------------------------------

def _scaled_var(m, how, lb, ub, factor):
    if how == "addVar":
        return m.addVar(lb, ub, Vtype.CONTINUOUS, "z", scale_factor=factor)
    if how == "addVars":
        return m.addVars(1, lb=lb, ub=ub, vtype=Vtype.CONTINUOUS, name="z", scale_factor=factor)[0]
    m._global_scale_factor = factor
    return m.addVar(lb, ub, Vtype.CONTINUOUS, "z")


@pytest.mark.parametrize("how", ["addVar", "addVars", "global"])
@pytest.mark.parametrize("factor", [10**6, 2**20, 10**7, 2**23, 1e7, 2.5, 10**12])
def test_a_scaled_row_answers_exactly_at_any_factor(factor, how):
    # 1 / factor was a float read back with a denominator of at most 10**6: 2**20 gave z >= 0.95367,
    # 10**7 a coefficient of 0 (z >= 1 infeasible, z <= 2 dropped)
    f = Fraction(str(factor))
    for row, sense, want in ((lambda z: z >= 1, ObjType.MINIMIZE, math.ceil(f) / f),
                             (lambda z: z <= 2, ObjType.MAXIMIZE, math.floor(2 * f) / f),
                             (lambda z: 3 * z <= 7, ObjType.MAXIMIZE, math.floor(7 * f / 3) / f)):
        m = CpModel("CP", enable_scale=True)
        z = _scaled_var(m, how, 0, 100, factor)
        m.addConstr(row(z))
        m.setObjective(z)
        assert m.optimize(sense) == OptimizationStatus.OPTIMAL and z.X == m.ObjVal == float(want)


@pytest.mark.parametrize("how", ["addVar", "addVars", "global"])
@pytest.mark.parametrize("lb, ub, factor, side, sense, want", [
    (0, 2**60, 2, 6e11, ObjType.MINIMIZE, 6e11),
    (0, 2**61 - 1024, 2, 0, ObjType.MAXIMIZE, 2**61 - 1024),
    (0, 2**42 - 1, 2**20, 10**6, ObjType.MINIMIZE, 10**6),
])
def test_a_scaled_bound_within_cp_sat_answers_exactly(lb, ub, factor, side, sense, want, how):
    m = CpModel("CP", enable_scale=True)
    z = _scaled_var(m, how, lb, ub, factor)
    m.addConstr(z >= side)
    m.setObjective(z)
    assert m.optimize(sense) == OptimizationStatus.OPTIMAL and z.X == m.ObjVal == want


# ---- a scaled variable is no literal --------------------------------------------------------------

SCALED_LITERAL_USES = {
    "and": lambda m, b, c, L, ct: m.addGenConstrAnd(b, [c, L]),
    "and resvar": lambda m, b, c, L, ct: m.addGenConstrAnd(L, [b, c]),
    "or": lambda m, b, c, L, ct: m.addGenConstrOr(b, (c, L)),
    "xor": lambda m, b, c, L, ct: m.addGenConstrXOr(b, [c, L]),
    "and of a generator": lambda m, b, c, L, ct: m.addGenConstrAnd(b, (v for v in (c, L))),
    "addIndicator": lambda m, b, c, L, ct: m.addIndicator(L, 1, b + c <= 1),
    "addGenConstrIndicator": lambda m, b, c, L, ct: m.addGenConstrIndicator(L, 0, b + c, CmpType.LESS_EQUAL, 1),
    "OnlyEnforceIf": lambda m, b, c, L, ct: ct.OnlyEnforceIf(L),
    "OnlyEnforceIf list": lambda m, b, c, L, ct: ct.OnlyEnforceIf([b, L]),
    "is_present": lambda m, b, c, L, ct: m.newIntervalVar(0, 1, 1, is_present=L),
    "addCpImplication": lambda m, b, c, L, ct: m.addCpImplication(L, b),
    "addCpBoolTrueOr": lambda m, b, c, L, ct: m.addCpBoolTrueOr([L, b]),
    "addCpBoolTrueAnd": lambda m, b, c, L, ct: m.addCpBoolTrueAnd([b, L]),
    "addCpBoolTrueXor": lambda m, b, c, L, ct: m.addCpBoolTrueXor([L, b]),
    "addCpAtLeastOneIsTrue": lambda m, b, c, L, ct: m.addCpAtLeastOneIsTrue([L, b]),
    "addCpAtMostOneIsTrue": lambda m, b, c, L, ct: m.addCpAtMostOneIsTrue([L, b, c]),
    "addCpExactlyNumIsTrue": lambda m, b, c, L, ct: m.addCpExactlyNumIsTrue([L, b, c], 2),
    "addCpExactlyOneIsTrue": lambda m, b, c, L, ct: m.addCpExactlyOneIsTrue(iter([L, b, c])),
    "addCpCircuit": lambda m, b, c, L, ct: m.addCpCircuit([(0, 1, L), (1, 0, b)]),
    "addCpMultiCircuit": lambda m, b, c, L, ct: m.addCpMultiCircuit([(0, 1, L), (1, 0, b)]),
    "addCpMapDomain": lambda m, b, c, L, ct: m.addCpMapDomain(c, [b, L]),
    "addCpBoolAssumptions": lambda m, b, c, L, ct: m.addCpBoolAssumptions([L]),
}
# the literal, and the name the refusal gives; a factor of 1 is no scaling
SCALED_LITERALS = {
    "0..1 times 10": (lambda h: h, "h"), "0..0.1 times 10": (lambda h: h, "h"),
    "its negation": (lambda h: h.Not(), r"not\(h\)"), "its copy": (lambda h: copy.copy(h), "h"),
    "factor 1": (lambda h: h, None),
}


@pytest.mark.parametrize("literal", SCALED_LITERALS)
@pytest.mark.parametrize("use", SCALED_LITERAL_USES)
def test_a_scaled_variable_is_no_literal(use, literal):
    m = CpModel("CP", enable_scale=True)
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    c = m.addVar(0, 1, Vtype.BINARY, "c")
    ub, factor = (1, 10) if literal == "0..1 times 10" else (1, 1) if literal == "factor 1" else (0.1, 10)
    h = m.addVar(0, ub, Vtype.CONTINUOUS, "h", scale_factor=factor)
    ct = m.addCpBoolTrueOr([b, c])
    make, name = SCALED_LITERALS[literal]
    L = make(h)
    proto = str(m._model._CpModelSolver__model.proto)
    if name is None:
        SCALED_LITERAL_USES[use](m, b, c, L, ct)
        return
    with pytest.raises(RuntimeError, match=f"^{name} is not a binary variable\\.$"):
        SCALED_LITERAL_USES[use](m, b, c, L, ct)
    assert str(m._model._CpModelSolver__model.proto) == proto
    m.setObjective(b + c)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL and m.ObjVal == 2


@pytest.mark.parametrize("factors", ["h, y", "y, h"])
def test_a_scaled_variable_is_no_binary_factor_of_a_product(factors):
    m = CpModel("CP", enable_scale=True)
    y = m.addVar(0, 5, Vtype.INTEGER, "y")
    z = m.addVar(0, 5, Vtype.INTEGER, "z")
    h = m.addVar(0, 0.1, Vtype.CONTINUOUS, "h", scale_factor=10)
    with pytest.raises(RuntimeError, match="^At least one binary variable is required.$"):
        m.addGenConstrMultiply(z, (h, y) if factors == "h, y" else (y, h))
    assert m.numConstraints() == 0 and len(m._model._CpModelSolver__model.proto.constraints) == 0
