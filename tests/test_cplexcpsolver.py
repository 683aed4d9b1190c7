"""quor.cplexcpsolver: the declaration of CplexCpSolver, its model core on docplex.cp and cpoptimizer."""
import inspect
import os
import subprocess
import sys
import warnings

import pytest

pytest.importorskip("docplex.cp.model")

from docplex.cp.config import CpoParameters
from docplex.cp.model import CpoModel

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


@pytest.mark.parametrize("name, doc", [
    ("addGenConstrMultiply", "x * y = z"),
    ("addCpGenConstrDivision", "Adds `target == num // denom` (integer division rounded towards 0)."),
    ("addCpGenConstrModulo", "Adds `target = expr % mod`."),
    ("addCpGenConstrMultiplication", "Adds `target == expressions[0] * .. * expressions[n]`."),
])
def test_quoted_docstrings(name, doc):
    assert getattr(CplexCpSolver, name).__doc__ == doc


@pytest.mark.parametrize("name, line", [("addCpGenConstrMax", "最大值约束"), ("addCpGenConstrMin", "最小值约束")])
def test_docstrings_on_a_line_of_their_own(name, line):
    doc = getattr(CplexCpSolver, name).__doc__
    assert doc.startswith("\n") and doc.splitlines()[1].strip() == line and inspect.getdoc(getattr(CplexCpSolver, name)) == line


def test_other_docstrings():
    doc = CplexCpSolver.addCpGenConstrAllDifferent.__doc__
    assert doc.startswith("强制列表中的所有表达式取互不相同的值。") and "表达式列表" in doc.splitlines()[1]
    documented = {"addVar", "setObjectiveN", "addGenConstrAnd", "addConstrOr", "addNoOverlap", "addGenConstrMultiply",
                  "addCpGenConstrMax", "addCpGenConstrMin", "addCpGenConstrDivision", "addCpGenConstrModulo",
                  "addCpGenConstrMultiplication", "addCpGenConstrAllDifferent"}
    for name, _, marker in DECLARATION:
        member = vars(CplexCpSolver)[name]
        doc = (member.fget if marker == "property" else member).__doc__
        assert (doc is not None) is (name in documented), name
    assert CplexCpSolver.__doc__


def test_module_and_classes():
    assert ccs.__doc__ == "约束规划"
    names = [n for n in vars(ccs) if not n.startswith("__")]
    assert names == ["annotations", "warnings", "Iterable", "Sequence", "Any", "CpoParameters", "CpoExpr",
                     "CpoFunctionCall", "Type_Float", "CpoModel", "Type_Int", "override", "CmpType", "CpDomain",
                     "ObjType", "OptimizationStatus", "SOSType", "Vtype", "ICpConstraint", "ICpModel", "IVar",
                     "ITupledict", "INFINITY", "is_bool_var", "CPlexCpoVar", "Real", "_flatten_to_expression_list",
                     "CplexCpConstraint", "CplexCpSolver"]
    assert ccs.Real == (float | int) and ccs.warnings is warnings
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
    assert info.value.args == ()
    assert s._CplexCpSolver__lazy_constraints == [] and s.numConstraints() == 0


@pytest.mark.parametrize("call", [lambda s: s.addGenConstrAbs(1, 2), lambda s: s.newIntervalVar(0, 5)])
def test_no_defaults_where_none_are_declared(call):
    with pytest.raises(TypeError, match="missing"):
        call(CplexCpSolver())
