"""quor.interface_: IModel and ICpModel, KPIs, reports, objective bookkeeping and addVars."""
import abc
import inspect

import numpy as np
import pytest

from quor.constants import Params, Vtype
from quor.interface_ import ICpModel, IModel
from quor.tupledict import tupledict
from quor.tuplelist import tuplelist


def _stub(name):
    if name == "ObjVal":
        return property(lambda self: None)
    return lambda self, *args, **kwargs: None


def implement(base, leave_out=(), **members):
    """A subclass of `base` with `members` and a stub for every other abstract operation."""
    ns = {n: _stub(n) for n in base.__abstractmethods__ if n not in leave_out and n not in members}
    ns.update(members)
    return type(base.__name__ + "Impl", (base,), ns)


def with_stubs(cls):
    """Completes a model class with a stub for each operation it leaves abstract."""
    return implement(cls)


class V:
    """A variable handed out by the recording model."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"V({self.name!r})"


@with_stubs
class Recorder(IModel):
    """Records the calls the interface's bodies make on it."""

    def __init__(self, solver_id="SCIP", name=""):
        super().__init__(solver_id, name)
        self.calls = []
        self.values = {}
        self.counts = {}

    def addVar(self, *args, **kwargs):
        self.calls.append(("addVar", args, kwargs))
        return V(args[3] if len(args) > 3 else kwargs.get("name"))

    def addVars(self, *indices, lb, ub, vtype, name=""):
        return super().addVars(*indices, lb=lb, ub=ub, vtype=vtype, name=name)

    def valueExpression(self, expression):
        self.calls.append(("valueExpression", expression))
        return self.values[expression]

    def numConstraints(self):
        self.calls.append(("numConstraints",))
        return self.counts["constraints"]

    def numVars(self, vtype=None):
        self.calls.append(("numVars", vtype))
        return self.counts[vtype]

    def Sum(self, expr_array):
        return self.values.get("Sum")

    def wall_time(self):
        return self.values.get("wall_time")

    def setObjective(self, expr):
        return super().setObjective(expr)

    def setObjectiveN(self, expr, index, priority=0, weight=1, name=""):
        return super().setObjectiveN(expr, index, priority, weight, name)

    def clear(self):
        return super().clear()


@pytest.fixture
def model():
    return Recorder()


def raised(excinfo, message):
    """The exception is exactly `Exception(message)`."""
    return type(excinfo.value) is Exception and excinfo.value.args == (message,)


# ---- the classes ----------------------------------------------------------------------

SOLVER_IDS = ("Literal['SCIP', 'CBC', 'CP', 'SAT', 'CLP', 'CPLEX', 'CPLEX_CP', 'GLOP', 'BOP', "
              "'GLPK', 'GUROBI', 'SCIP_ORI', 'HiGHS']")

# name, kind, signature, leading docstring words (None: no docstring)
IMODEL_OPS = [
    ("Params", "property", "(self) -> 'Params'", None),
    ("INFINITY", "property", "(self) -> 'Real'", None),
    ("name", "property", "(self) -> 'str'", None),
    ("WallTime", "property", "(self) -> 'float'", None),
    ("addKpi", "concrete", "(self, kpi_arg, name: 'str')", None),
    ("reportKpis", "concrete", "(self)", "输出所有KPI"),
    ("kpiByName", "concrete", "(self, name: 'str')", "根据名称获取KPI"),
    ("kpiValueByName", "concrete", "(self, name: 'str')", "根据名称获取KPI的值"),
    ("removeKpi", "concrete", "(self, name: 'str')", "移除KPI"),
    ("clearKpis", "concrete", "(self)", "清除所有KPI"),
    ("numOfKpis", "property", "(self)", None),
    ("statistics", "concrete", "(self)", "统计模型信息"),
    ("reportMultiObjValue", "concrete", "(self)", "展示多目标优化的目标值"),
    ("calc_lbub_and_expr", "abstract", "(self, constr) -> 'tuple[Real, Real, Any]'",
     "将线性约束分解为变量下界，变量上界，表达式。"),
    ("Sum", "abstract", "(self, expr_array)", None),
    ("sum", "concrete", "(self, expr_array)", None),
    ("setHint", "abstract", "(self, start: 'list[tuple[IVar, Real]]')", None),
    ("setTimeLimit", "abstract", "(self, time_limit_seconds: 'int')", "设置程序最大运行时间"),
    ("wall_time", "abstract", "(self) -> 'Real'", "求解所花费的时间"),
    ("addGenConstrMax", "concrete",
     "(self, target_expr, cmp_type: 'CmpType', max_array: 'list', name: 'str' = '', M: 'Real | None' = None)",
     "生成最大值约束"),
    ("addGenConstrMin", "concrete",
     "(self, target_expr, cmp_type: 'CmpType', min_array: 'list', name: 'str' = '', M: 'Real | None' = None)",
     "生成最小值约束"),
    ("iterations", "abstract", "(self) -> 'Real'", None),
    ("nodes", "abstract", "(self) -> 'Real'", None),
    ("addVar", "abstract", "(self, lb, ub, vtype: 'Vtype', name: 'str' = '') -> 'IVar'", "创建变量"),
    ("addVars", "abstract", "(self, *indices, lb, ub, vtype: 'Vtype', name: 'str' = '') -> 'ITupledict'",
     "创建多维变量"),
    ("getVars", "abstract", "(self) -> 'list[IVar]'", "获取所有的变量对象"),
    ("getConstrs", "abstract", "(self) -> 'list[IConstraint]'", "获取所有的约束表达式"),
    ("addConstr", "abstract", "(self, lin_expr, name: 'str') -> 'IConstraint'", "向模型添加约束条件"),
    ("addConstrs", "abstract", "(self, lin_exprs: 'list | Generator | tuple', name: 'str')", "向模型添加多个约束条件"),
    ("setObjective", "abstract", "(self, expr)", "设置模型的单一目标"),
    ("setObjectiveN", "abstract",
     "(self, expr, index: 'int', priority: 'int' = 0, weight: 'float' = 1, name: 'str' = '')",
     "多目标优化，优化最小值"),
    ("addGenConstrAnd", "abstract", "(self, resvar, varList: 'list[IVar]', name: 'str')", "and 运算。"),
    ("addGenConstrOr", "abstract", "(self, resvar: 'IVar', varList: 'list[IVar]', name: 'str')", "或运算"),
    ("addGenConstrXOr", "abstract", "(self, resvar: 'IVar', varList: 'list[IVar]', name: 'str')", "异或运算"),
    ("addGenConstrPWL", "abstract",
     "(self, var_x: 'IVar', var_y: 'IVar', x_range: 'list[float]', y_range: 'list', "
     "cmp_type: 'CmpType | list[CmpType]', M, name: 'str')",
     "设置分段约束"),
    ("addGenConstrIndicator", "abstract",
     "(self, binvar: 'IVar', binval: 'bool', lhs: 'IVar', sense: 'CmpType', rhs, M, name: 'str')",
     "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"),
    ("addIndicator", "abstract", "(self, binvar: 'IVar', binval: 'bool', constr, name: 'str')",
     "若 binvar 为 binval，则 constr 生效；否则该约束不生效。"),
    ("addGenConstrAbs", "abstract", "(self, resvar, var_abs: 'IVar', M, name: 'str')", "绝对值 resvar = |var_abs|"),
    ("addGenConstrMultiply", "abstract", "(self, z: 'IVar', vars_: 'tuple[IVar, IVar]', name: 'str')",
     "满足 z = x * y"),
    ("addRange", "abstract", "(self, expr, min_value: 'Real', max_value: 'Real', name: 'str')", "添加范围约束"),
    ("addConstrOr", "abstract",
     "(self, constrs: 'list', ok_num: 'int' = 1, cmp_type: 'CmpType' = <CmpType.EQUAL: 1>, M=None, name: 'str' = '')",
     "约束的满足情况,满足的次数"),
    ("numVars", "abstract", "(self, vtype: 'Vtype | None' = None) -> 'int'", "变量个数"),
    ("numConstraints", "abstract", "(self) -> 'int'", "约束个数"),
    ("write", "abstract", "(self, filename: 'str', obfuscated=False)", "写入到文件"),
    ("read", "abstract", "(self, path: 'str')", "读取文件 lp,mps 文件。"),
    ("ObjVal", "abstract property", "(self) -> 'Real'", "目标值"),
    ("optimize", "abstract", "(self, obj_type: 'ObjType' = <ObjType.MINIMIZE: 'MIN'>)", "优化目标"),
    ("clear", "abstract", "(self)", "清空所有的目标和约束"),
    ("close", "abstract", "(self)", "关闭"),
    ("valueExpression", "abstract", "(self, expression) -> 'Real'", "计算表达式的值。"),
    ("X", "concrete", "(self, expression)", "计算表达式的值。"),
    ("newIntervalVar", "abstract", "(self, start, size, end, name: 'str')", "创建变量： start+size=end"),
    ("addNoOverlap", "abstract", "(self, interval_vars: 'list', M, name: 'str')", "互相之间不重复"),
    ("setNumThreads", "abstract", "(self, num_theads: 'int')", "设置线程的个数"),
    ("addSOS", "abstract", "(self, type: 'SOSType', vars: 'Sequence[IVar]', wts=None, name=None)", "添加SOS约束"),
    ("getVarType", "abstract", "(self, var: 'IVar')", "检查变量的类型"),
]

ICPMODEL_OPS = [
    ("addConstr", "(self, lin_expr, name: 'str')", "向模型添加约束条件"),
    ("addConstrs", "(self, lin_exprs: 'list | Generator | tuple', name: 'str')", "向模型添加多个约束条件"),
    ("addCpElement", "(self, index, variables, target, name: 'str') -> 'ICpConstraint'", None),
    ("addCpCircuit", "(self, arcs, name: 'str') -> 'ICpConstraint'", None),
    ("addCpMultiCircuit", "(self, arcs, name: 'str') -> 'ICpConstraint'", None),
    ("addCpAllowedAssignments", "(self, variables, tuples_list, name: 'str') -> 'ICpConstraint'", "限制允许的赋值"),
    ("addCpForbiddenAssignments", "(self, variables, tuples_list, name: 'str') -> 'ICpConstraint'", "禁止的赋值"),
    ("addCpInverse", "(self, variables, inverse_variables, name: 'str') -> 'ICpConstraint'", None),
    ("addCpMapDomain", "(self, var, bool_var_array, offset, name: 'str')", ""),
    ("addCpImplication", "(self, a, b, name: 'str') -> 'ICpConstraint'", None),
    ("addCpBoolTrueOr", "(self, literals, name: 'str') -> 'ICpConstraint'", None),
    ("addCpBoolTrueAnd", "(self, literals, name: 'str') -> 'ICpConstraint'", None),
    ("addCpAtLeastOneIsTrue", "(self, literals, name: 'str') -> 'ICpConstraint'", None),
    ("addCpAtMostOneIsTrue", "(self, literals, name: 'str') -> 'ICpConstraint'", None),
    ("addCpExactlyNumIsTrue", "(self, literals, num: 'int' = 1, name: 'str' = '') -> 'ICpConstraint'", None),
    ("addCpGenConstrMax", "(self, target: 'IVar', varList: 'list[IVar | int | float]', name: 'str') -> 'ICpConstraint'",
     "最大值约束"),
    ("addCpGenConstrMin", "(self, target: 'IVar', varList: 'list[IVar | int | float]', name: 'str') -> 'ICpConstraint'",
     "最小值约束"),
    ("addCpGenConstrDivision", "(self, target, num, denom, name: 'str') -> 'ICpConstraint'", ""),
    ("addCpGenConstrModulo", "(self, target, num, denom, name: 'str') -> 'ICpConstraint'", None),
    ("addCpGenConstrMultiplication", "(self, target, expressions: 'list', name: 'str') -> 'ICpConstraint'", None),
    ("addCpGenConstrAllDifferent", "(self, expressions: 'list', name: 'str') -> 'ICpConstraint'",
     "强制列表中的所有表达式取互不相同的值。"),
    ("addCpGenConstrCumulative",
     "(self, intervals: 'Iterable', demands: 'Iterable', capacity, name: 'str') -> 'ICpConstraint'",
     "在任意时刻 t，所有正在执行的任务所消耗的资源总量不超过 capacity"),
    ("addCpGenConstrAutomaton",
     "(self, transition_expressions: 'Sequence', starting_state, final_states: 'Sequence', "
     "transition_triples: 'Sequence[tuple]', name: 'str') -> 'ICpConstraint'",
     "用于添加一个自动机约束："),
    ("addCpGenConstrFlowBalance",
     "(self, times: 'Iterable', level_changes: 'Iterable', min_level: 'int', max_level: 'int', "
     "activity_vars: 'Iterable | None' = None, name: 'str' = '') -> 'ICpConstraint'",
     "用于维持水库水位始终处于指定范围内。"),
    ("addCpBoolTrueXor", "(self, literals, name: 'str') -> 'ICpConstraint'", "添加xor"),
    ("addCpConstr", "(self, lin_expr, name: 'str') -> 'ICpConstraint'", "向模型添加约束条件"),
    ("addCpExactlyOneIsTrue", "(self, literals, name: 'str') -> 'ICpConstraint'", "添加一个 exactlyOneIsTrue 约束"),
    ("addCpNoOverlap", "(self, interval_vars, name: 'str') -> 'ICpConstraint'", "添加一个 noOverlap 约束"),
    ("addCpNoOverlap2D", "(self, x_interval_vars, y_interval_vars, name: 'str') -> 'ICpConstraint'",
     "添加一个 noOverlap2D 约束"),
    ("addVarFromDomain", "(self, domain: 'CpDomain', name: 'str' = '') -> 'IVar'", "根据domain生成变量"),
    ("addVarsFromDomain", "(self, *indices, domain: 'CpDomain', name: 'str' = '') -> 'ITupledict'",
     "根据domain生成变量"),
    ("addCpExprInDomain", "(self, expr, domain: 'CpDomain', name: 'str') -> 'ICpConstraint'",
     "限制约束表达式的值在Domain中"),
    ("addCpBoolAssumptions", "(self, boolvars: 'Iterable[IVar]')", "添加布尔变量的假设条件"),
    ("debugHint", "(self, enable: 'bool' = True)", "开启/关闭 hint 调试功能"),
    ("showCpAssumptionResult", "(self)", None),
    ("setCpSolutionCallback", "(self, callback)", None),
]

IMODEL_NAMES = [op[0] for op in IMODEL_OPS]
ICPMODEL_NAMES = [op[0] for op in ICPMODEL_OPS]
IMODEL_ABSTRACT = [op[0] for op in IMODEL_OPS if op[1].startswith("abstract")]
# abstract operations with a default body of their own
WITH_BODY = {"addVars", "setObjective", "setObjectiveN", "clear", "addGenConstrAnd", "addGenConstrOr",
             "addGenConstrXOr", "addGenConstrPWL", "addGenConstrIndicator", "addIndicator",
             "addGenConstrMultiply", "addRange", "addSOS"}


def own_members(cls):
    return [n for n in vars(cls) if not (n.startswith("__") and n.endswith("__")) and n != "_abc_impl"]


def test_classes():
    assert IModel.__bases__ == (object,) and type(IModel) is abc.ABCMeta
    assert ICpModel.__bases__ == (IModel,) and type(ICpModel) is abc.ABCMeta
    for cls in (IModel, ICpModel):
        assert cls.__module__ == "quor.interface_" and cls.__doc__ is None


def test_members_in_declaration_order():
    assert own_members(IModel) == IMODEL_NAMES and list(vars(IModel))[1] == "__init__"
    assert own_members(ICpModel) == ICPMODEL_NAMES and list(vars(ICpModel))[1] == "__init__"
    assert len(ICPMODEL_NAMES) == 36


def test_abstract_sets():
    assert IModel.__abstractmethods__ == frozenset(IMODEL_ABSTRACT)
    assert ICpModel.__abstractmethods__ == frozenset(IMODEL_ABSTRACT) | frozenset(ICPMODEL_NAMES)


def _function(member):
    return member.fget if isinstance(member, property) else member


@pytest.mark.parametrize("name, kind, signature, doc", IMODEL_OPS, ids=IMODEL_NAMES)
def test_imodel_operation(name, kind, signature, doc):
    member = vars(IModel)[name]
    assert isinstance(member, property) == kind.endswith("property")
    func = _function(member)
    assert str(inspect.signature(func)) == signature
    assert getattr(func, "__isabstractmethod__", False) == kind.startswith("abstract")
    assert func.__qualname__ == f"IModel.{name}"
    if doc is None:
        assert member.__doc__ is None
    else:
        assert member.__doc__.startswith(doc)


@pytest.mark.parametrize("name, signature, doc", ICPMODEL_OPS, ids=ICPMODEL_NAMES)
def test_icpmodel_operation(name, signature, doc):
    func = vars(ICpModel)[name]
    assert str(inspect.signature(func)) == signature
    assert func.__isabstractmethod__ is True and func.__qualname__ == f"ICpModel.{name}"
    if doc is None:
        assert func.__doc__ is None
    else:
        assert func.__doc__.startswith(doc)


def test_documentation_details():
    assert "【未实现】" in IModel.setObjectiveN.__doc__
    assert ICpModel.addCpGenConstrDivision.__doc__.endswith("取整,注意denom 的变量范围不能包含0.")
    assert "i + offset" in ICpModel.addCpMapDomain.__doc__


@pytest.mark.parametrize("cls, signature", [
    (IModel, f"(self, solver_id: \"{SOLVER_IDS}\", name)"),
    (ICpModel, "(self, solver_id: \"Literal['CPLEX_CP', 'CP']\", name='')"),
])
def test_constructor_signatures(cls, signature):
    assert str(inspect.signature(cls.__init__)) == signature


# ---- abstract operations ---------------------------------------------------------------

@pytest.mark.parametrize("cls", [IModel, ICpModel])
def test_interfaces_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls("SCIP", "")


@pytest.mark.parametrize("name", IMODEL_ABSTRACT)
def test_imodel_subclass_missing_one_operation_is_abstract(name):
    with pytest.raises(TypeError, match=name):
        implement(IModel, leave_out={name})("SCIP", "")


@pytest.mark.parametrize("name", ICPMODEL_NAMES)
def test_icpmodel_subclass_missing_one_operation_is_abstract(name):
    with pytest.raises(TypeError, match=name):
        implement(ICpModel, leave_out={name})("CP")


def _call_base(cls, name, model):
    member = vars(cls)[name]
    if isinstance(member, property):
        return member.fget(model)
    sig = inspect.signature(member)
    args, kwargs = [], {}
    for p in list(sig.parameters.values())[1:]:
        if p.kind is p.KEYWORD_ONLY:
            kwargs[p.name] = object()
        elif p.kind is not p.VAR_POSITIONAL:
            args.append(object())
    return member(model, *args, **kwargs)


@pytest.mark.parametrize("name", [n for n in IMODEL_ABSTRACT if n not in WITH_BODY])
def test_imodel_abstract_operation_without_body_returns_none(model, name):
    assert _call_base(IModel, name, model) is None
    assert model.calls == []


@pytest.mark.parametrize("name", ICPMODEL_NAMES)
def test_icpmodel_operation_returns_none(name):
    model = implement(ICpModel)("CP")
    assert _call_base(ICpModel, name, model) is None


def test_base_operation_reached_through_super():
    class Backend(Recorder):
        def getVars(self):
            return ("override", super().getVars())

    assert Backend().getVars() == ("override", None)


# ---- constructor and properties --------------------------------------------------------

def test_constructor_fields_in_order():
    m = implement(IModel)("CBC", "m1")
    assert list(vars(m)) == ["_params", "solver_id", "_name", "_allkpis", "_multi_object_expr", "_flag_objective_n"]
    assert isinstance(m._params, Params) and m.Params is m._params
    assert (m.solver_id, m._name, m.name) == ("CBC", "m1", "m1")
    assert (m._allkpis, m._multi_object_expr, m._flag_objective_n) == ({}, [], None)


def test_constructor_tests_nothing():
    m = implement(IModel)("NOT_A_SOLVER", 42)
    assert m.solver_id == "NOT_A_SOLVER" and m.name == 42


def test_models_share_no_state():
    a, b = Recorder(), Recorder()
    a.Params.TimeLimit = 5
    a.addKpi("k", 1)
    a.setObjective("e")
    assert a.Params is not b.Params and b.Params.TimeLimit is None
    assert b._allkpis == {} and b._multi_object_expr == [] and b._flag_objective_n is None


def test_icpmodel_constructor_defaults_the_name():
    m = implement(ICpModel)("CP")
    assert list(vars(m)) == ["_params", "solver_id", "_name", "_allkpis", "_multi_object_expr", "_flag_objective_n"]
    assert (m.solver_id, m.name, m._allkpis, m._multi_object_expr, m._flag_objective_n) == ("CP", "", {}, [], None)
    assert implement(ICpModel)("CPLEX_CP", name="c")._name == "c"


def test_infinity_is_the_integer():
    m = implement(IModel)("SCIP", "")
    assert m.INFINITY == 1000000000000 and type(m.INFINITY) is int


@pytest.mark.parametrize("name", ["Params", "INFINITY", "name", "WallTime", "numOfKpis", "ObjVal"])
def test_properties_have_no_setter(model, name):
    with pytest.raises(AttributeError):
        setattr(model, name, 1)


@pytest.mark.parametrize("value", [None, 12.5, "t"])
def test_pass_through_operations(model, value):
    model.values.update({"wall_time": value, "Sum": value, "e": value})
    assert model.WallTime is value and model.sum([1, 2]) is value and model.X("e") is value


# ---- KPIs ----------------------------------------------------------------------------

def test_kpi_registry(model):
    model.addKpi("e1", "cost")
    model.addKpi("e2", "time")
    assert model._allkpis == {"cost": "e1", "time": "e2"} and model.numOfKpis == 2
    assert model.kpiByName("time") == "e2"
    model.values["e2"] = 7
    assert model.kpiValueByName("time") == 7
    model.removeKpi("cost")
    assert model._allkpis == {"time": "e2"}
    registry = model._allkpis
    model.clearKpis()
    assert model._allkpis is registry and registry == {} and model.numOfKpis == 0


@pytest.mark.parametrize("name, shown", [("cost", "cost"), (3, "3"), (("a", 1), "('a', 1)")])
def test_duplicate_kpi_name(model, name, shown):
    model.addKpi("first", name)
    with pytest.raises(Exception) as e:
        model.addKpi("second", name)
    assert raised(e, f"KPI名称 {shown} 重复")
    assert model._allkpis == {name: "first"}


@pytest.mark.parametrize("operation", ["kpiByName", "kpiValueByName", "removeKpi"])
def test_missing_kpi(model, operation):
    with pytest.raises(Exception) as e:
        getattr(model, operation)("nope")
    assert raised(e, "KPI名称 nope 不存在")


def test_kpi_with_expression_none(model):
    model.addKpi(None, "k")
    assert model.numOfKpis == 1
    for operation in ("kpiByName", "kpiValueByName"):
        with pytest.raises(Exception) as e:
            getattr(model, operation)("k")
        assert raised(e, "KPI名称 k 不存在")
    model.removeKpi("k")
    assert model.numOfKpis == 0 and model.calls == []


def test_kpi_value_goes_through_kpi_by_name():
    class Model(Recorder):
        def kpiByName(self, name):
            return "mapped"

    m = Model()
    m.values["mapped"] = 1.5
    assert m.kpiValueByName("anything") == 1.5


def test_report_kpis(model, capsys):
    model.values.update({"e1": 12.5, "e2": 3, "e3": "x"})
    for expr, name in [("e1", "cost"), ("e2", "late"), ("e3", "time")]:
        model.addKpi(expr, name)
    model.removeKpi("late")
    model.reportKpis()
    assert capsys.readouterr().out == (
        "===========all kpis=============\n"
        "cost = 12.5\n"
        "time = x\n"
        "================================\n"
    )
    assert model.calls == [("valueExpression", "e1"), ("valueExpression", "e3")]


def test_report_kpis_on_a_fresh_model(model, capsys):
    model.reportKpis()
    assert capsys.readouterr().out == "===========all kpis=============\n================================\n"
    assert model.numOfKpis == 0


def test_report_kpis_stops_at_a_failing_value(model, capsys):
    model.values["e1"] = 1
    model.addKpi("e1", "a")
    model.addKpi("missing", "b")
    with pytest.raises(KeyError):
        model.reportKpis()
    assert capsys.readouterr().out == "===========all kpis=============\na = 1\n"


# ---- reports ---------------------------------------------------------------------------

def test_statistics(model, capsys):
    model.counts = {"constraints": 4, None: 6, Vtype.INTEGER: 2, Vtype.BINARY: 1}
    model.statistics()
    assert capsys.readouterr().out == (
        "statistics：\n========\n"
        "numConstraints：4\n"
        "numVars：6\n"
        "numVars of int：3\n"
        "========\n"
    )
    assert model.calls == [("numConstraints",), ("numVars", None), ("numVars", Vtype.INTEGER),
                           ("numVars", Vtype.BINARY)]


def test_statistics_counts_without_argument():
    seen = []

    class Model(Recorder):
        def numVars(self, *args):
            seen.append(args)
            return 0

        def numConstraints(self):
            return 0

    Model().statistics()
    assert seen == [(), (Vtype.INTEGER,), (Vtype.BINARY,)]


def test_report_multi_obj_value(model, capsys):
    model.values.update({"a": 1.2345, "b": 3})
    model.setObjectiveN("a", 0, weight=2, name="f1")
    model.setObjectiveN("b", 1, weight=0.5, name="f2")
    model.reportMultiObjValue()
    assert capsys.readouterr().out == (
        "========MultiObjValue===========\n"
        "f1 : 2.47\n"
        "f2 : 1.5\n"
        "================================\n"
    )


def test_report_single_objective(model, capsys):
    model.values["e"] = 3.14159
    model.setObjective("e")
    model.reportMultiObjValue()
    assert capsys.readouterr().out.splitlines()[1] == "单一目标 : 3.14"


def test_report_multiplies_value_by_weight(model, capsys):
    class Value:
        def __mul__(self, weight):
            return 10.0 * weight

        def __rmul__(self, weight):
            return -1.0

    model.values["e"] = Value()
    model.setObjectiveN("e", 0, weight=3, name="f")
    model.reportMultiObjValue()
    assert capsys.readouterr().out.splitlines()[1] == "f : 30.0"


def test_report_multi_obj_value_on_a_fresh_model(model, capsys):
    model.reportMultiObjValue()
    assert capsys.readouterr().out == "========MultiObjValue===========\n================================\n"


def test_report_multi_obj_value_needs_numbers(model):
    model.values["e"] = "text"
    model.setObjective("e")
    with pytest.raises(TypeError):
        model.reportMultiObjValue()


# ---- objective bookkeeping -----------------------------------------------------------

MULTI = "单一目标和多目标不能同时设置"
TWICE = "单一目标设置多次,请检查"


@pytest.mark.parametrize("steps, refusal, objectives, mode", [
    ([("setObjective", "a")], None, [("a", 1, "单一目标")], False),
    ([("setObjective", "a"), ("setObjective", "b")], TWICE, [("a", 1, "单一目标")], False),
    ([("setObjectiveN", "a", 0, 0, 2, "f1"), ("setObjective", "b")], MULTI, [("a", 2, "f1")], True),
    ([("setObjective", "a"), ("setObjectiveN", "b", 1)], MULTI, [("a", 1, "单一目标")], False),
    ([("setObjectiveN", "a", 0), ("setObjectiveN", "b", 5, 9, 0.5, "f2")], None,
     [("a", 1, ""), ("b", 0.5, "f2")], True),
    ([("setObjective", "a"), ("clear",), ("setObjective", "b")], None, [("b", 1, "单一目标")], False),
    ([("setObjective", "a"), ("clear",), ("setObjectiveN", "b", 0)], None, [("b", 1, "")], True),
])
def test_objective_modes(model, steps, refusal, objectives, mode):
    *before, last = steps
    for op, *args in before:
        getattr(model, op)(*args)
    objective_list = model._multi_object_expr
    snapshot = list(objective_list)
    op, *args = last
    if refusal is None:
        assert getattr(model, op)(*args) is None
    else:
        with pytest.raises(Exception) as e:
            getattr(model, op)(*args)
        assert raised(e, refusal)
        assert objective_list == snapshot
    assert model._multi_object_expr is objective_list
    assert model._multi_object_expr == objectives and model._flag_objective_n is mode


def test_single_objective_weight_is_the_integer_one(model):
    model.setObjective("a")
    assert type(model._multi_object_expr[0][1]) is int


@pytest.mark.parametrize("mode, operation, refusal", [
    (1, "setObjective", MULTI),
    (0, "setObjective", TWICE),
    ("", "setObjective", TWICE),
    (0, "setObjectiveN", None),
    (1, "setObjectiveN", None),
])
def test_mode_tests(model, mode, operation, refusal):
    model._flag_objective_n = mode
    if refusal is None:
        getattr(model, operation)("e", 0)
        assert model._flag_objective_n is True and model._multi_object_expr == [("e", 1, "")]
    else:
        with pytest.raises(Exception) as e:
            getattr(model, operation)("e")
        assert raised(e, refusal)
        assert model._flag_objective_n is mode and model._multi_object_expr == []


def test_clear(model, capsys):
    model.values["e"] = 1
    model.addKpi("e", "k")
    model.setObjective("e")
    objectives, kpis = model._multi_object_expr, model._allkpis
    assert model.clear() is None
    assert model._multi_object_expr is objectives and objectives == []
    assert model._allkpis is not kpis and model._allkpis == {} and kpis == {"k": "e"}
    assert model._flag_objective_n is None
    model.reportKpis()
    model.reportMultiObjValue()
    assert capsys.readouterr().out == (
        "===========all kpis=============\n================================\n"
        "========MultiObjValue===========\n================================\n"
    )


def test_cp_model_has_the_concrete_operations(capsys):
    @with_stubs
    class Cp(ICpModel):
        def valueExpression(self, expression):
            return 2

        def setObjective(self, expr):
            return super().setObjective(expr)

    m = Cp("CP")
    m.addKpi("e", "k")
    m.setObjective("e")
    m.reportKpis()
    m.reportMultiObjValue()
    assert capsys.readouterr().out.splitlines() == [
        "===========all kpis=============", "k = 2", "================================",
        "========MultiObjValue===========", "单一目标 : 2", "================================",
    ]


# ---- addVars -------------------------------------------------------------------------

class Ints(list):
    pass


class Pair(tuple):
    pass


@pytest.mark.parametrize("indices, keys, names", [
    ((3,), [0, 1, 2], ["x_0", "x_1", "x_2"]),
    ((2, 3), [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)],
     ["x_(0, 0)", "x_(0, 1)", "x_(0, 2)", "x_(1, 0)", "x_(1, 1)", "x_(1, 2)"]),
    (("s",), ["s"], ["x_s"]),
    ((["s"],), ["s"], ["x_s"]),
    ((True,), [0], ["x_0"]),
    ((2, ["a", "b"]), [(0, "a"), (0, "b"), (1, "a"), (1, "b")],
     ["x_(0, 'a')", "x_(0, 'b')", "x_(1, 'a')", "x_(1, 'b')"]),
    ((["ab"], "c"), [("ab", "c")], ["x_('ab', 'c')"]),
    (([(1, 2), (3, 4)], ["a"]), [(1, 2, "a"), (3, 4, "a")], ["x_(1, 2, 'a')", "x_(3, 4, 'a')"]),
    (([(2, 8), (2, 3)],), [(2, 8), (2, 3)], ["x_(2, 8)", "x_(2, 3)"]),
    (((1, 2),), [1, 2], ["x_1", "x_2"]),
    ((Ints([4, 5]), Pair((6,))), [(4, 6), (5, 6)], ["x_(4, 6)", "x_(5, 6)"]),
    ((0,), [], []),
    ((-2,), [], []),
    ((2, []), [], []),
])
def test_add_vars_keys_and_names(model, indices, keys, names):
    td = model.addVars(*indices, lb=0, ub=5, vtype=Vtype.INTEGER, name="x")
    assert type(td) is tupledict and list(td.keys()) == keys
    assert model.calls == [("addVar", (0, 5, Vtype.INTEGER, n), {}) for n in names]
    assert [v.name for v in td.values()] == names


@pytest.mark.parametrize("indices, keys", [
    (((1, 2), [5, 6]), [(1, 5), (1, 6), (2, 5), (2, 6)]),
    ((("a", "b"), ("x", "y")), [("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")]),
    (([5, 6], (1, 2)), [(5, 1), (5, 2), (6, 1), (6, 2)]),
    ((2, ("a", "b"), 1), [(0, "a", 0), (0, "b", 0), (1, "a", 0), (1, "b", 0)]),
])
def test_add_vars_iterates_tuple_index_arguments(model, indices, keys):
    td = model.addVars(*indices, lb=0, ub=1, vtype=Vtype.BINARY)
    assert list(td.keys()) == keys and len(model.calls) == len(keys)


def test_add_vars_without_name_passes_empty_names(model):
    model.addVars(2, 2, lb=0, ub=1, vtype=Vtype.BINARY)
    assert [c[1][3] for c in model.calls] == ["", "", "", ""]


def test_add_vars_duplicate_keys_keep_the_second_variable():
    made = []

    class Model(Recorder):
        def addVar(self, lb, ub, vtype, name=""):
            made.append(V(name))
            return made[-1]

    td = Model().addVars([1, 1], lb=0, ub=1, vtype=Vtype.BINARY, name="d")
    assert [v.name for v in made] == ["d_1", "d_1"]
    assert list(td.keys()) == [1] and td[1] is made[1]


@pytest.mark.parametrize("indices", [
    (range(3),), (2.0,), ({1, 2},), (tuplelist([(1,), (2,)]),), (2, None), (np.array([1, 2]),),
    ((i for i in range(2)),), (b"ab",), (3, "s", object()),
])
def test_add_vars_refuses_other_index_arguments(model, indices):
    with pytest.raises(ValueError) as e:
        model.addVars(*indices, lb=0, ub=1, vtype=Vtype.BINARY, name="x")
    assert type(e.value) is ValueError and e.value.args == ("error input",)
    assert model.calls == []


def test_add_vars_unhashable_key_fails_before_any_variable(model):
    # every key is hashed before the first variable is made: nothing is left behind
    with pytest.raises(TypeError):
        model.addVars([[1], [2]], lb=0, ub=1, vtype=Vtype.BINARY)
    assert model.calls == []


@pytest.mark.parametrize("missing", ["lb", "ub", "vtype"])
def test_add_vars_bounds_and_type_are_required(model, missing):
    kwargs = {"lb": 0, "ub": 1, "vtype": Vtype.BINARY}
    del kwargs[missing]
    with pytest.raises(TypeError, match=missing):
        IModel.addVars(model, 2, **kwargs)
    assert model.calls == []


def test_add_vars_without_index_arguments_gives_an_empty_family(model):
    td = model.addVars(lb=0, ub=1, vtype=Vtype.BINARY)
    assert type(td) is tupledict and len(td) == 0 and model.calls == []


def test_add_vars_stops_at_a_failing_add_var():
    class Model(Recorder):
        def addVar(self, lb, ub, vtype, name=""):
            if name == "x_1":
                raise RuntimeError("full")
            return super().addVar(lb, ub, vtype, name)

    m = Model()
    with pytest.raises(RuntimeError, match="full"):
        m.addVars(3, lb=0, ub=1, vtype=Vtype.BINARY, name="x")
    assert [c[1][3] for c in m.calls] == ["x_0"]


def _backend(kind):
    if kind == "SCIP":
        from quor.scipsolver import ScipSolver
        return ScipSolver
    from quor.cplexmpsolver import CplexMpSolver
    return CplexMpSolver


@pytest.mark.parametrize("case", ["name_str", "get_combinations", "tupledict", "IModel.addVars", "own addVar"])
@pytest.mark.parametrize("kind", ["SCIP", "CPLEX"])
def test_add_vars_follows_a_replaced_name_until_undone(monkeypatch, kind, case):
    import quor.interface_ as itf

    cls = _backend(kind)
    s = cls()

    def made():
        t = s.addVars(2, lb=0, ub=1, vtype=Vtype.BINARY, name="x")
        return type(t).__name__, list(t.keys()), [v.VarName for v in t.values()]

    before = made()
    assert before == ("tupledict", [0, 1], ["x_0", "x_1"])
    replaced = {
        "name_str": (itf, lambda name, key: f"v{key}", ("tupledict", [0, 1], ["v0", "v1"])),
        "get_combinations": (itf, lambda lists: ["k"], ("tupledict", ["k"], ["x_k"])),
        "tupledict": (itf, dict, ("dict", [0, 1], ["x_0", "x_1"])),
        "IModel.addVars": (itf.IModel, lambda self, *indices, lb, ub, vtype, name="":
                           tupledict({"p": self.addVar(lb, ub, vtype, "p")}), ("tupledict", ["p"], ["p"])),
        "own addVar": (s, lambda lb, ub, vtype, name: cls.addVar(s, lb, ub, vtype, name.upper()),
                       ("tupledict", [0, 1], ["X_0", "X_1"])),
    }
    owner, replacement, expected = replaced[case]
    with monkeypatch.context() as mp:
        mp.setattr(owner, case.split(".")[-1].replace("own ", ""), replacement)
        assert made() == expected
    assert made() == before
