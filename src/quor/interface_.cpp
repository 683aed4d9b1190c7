// quor.interface_: the model interfaces IModel and ICpModel with their
// solver-independent bookkeeping, the small interfaces (constraint handles,
// variables, tuple lists) and the naming helper of the default formulations.
#include "interface_.h"
#include "backend_common.h"

namespace quor {
namespace {

// Builds the quor.interface_ module natively. It imports its helpers, declares the interface
// classes ICpConstraint, IConstraint, IVar, ITuplelist, IModel and ICpModel, and gives IModel
// concrete KPI, objective and statistics bookkeeping. That bookkeeping reads and writes the
// instance attributes set by IModel.__init__ (_params, _name, _allkpis, _multi_object_expr,
// _flag_objective_n). Declared operations other than setObjective* and addVars are wrapped by
// backend::read_first. After IModel is built, init records its addVars function, the module
// namespace and the helpers that body reads, so default_add_vars can later confirm a model still
// uses that exact default body with its helpers unchanged.
py::object name_str_or_empty(tk::Args &a) {
    py::handle base = a[0];
    // A None or empty base name returns an empty string without calling name_str, so the extra
    // arguments are then ignored.
    if (base.is_none() || tk::op::test(base, QUOR_STR(""), Py_EQ)) return py::str("");
    // a[1] holds the extra positional arguments as a tuple; prepending the base gives, for
    // example, _name_str("x", 1, 2) calling name_str("x", 1, 2).
    py::object call_args = tk::steal(PySequence_Concat(py::make_tuple(base).ptr(), a[1].ptr()));
    return tk::steal(PyObject_Call(a.global(QUOR_STR("name_str")).ptr(), call_args.ptr(), nullptr));
}

// ---- IModel: fields, KPIs, reports and objective bookkeeping -------------------

py::object method(py::handle self, py::handle name) { return tk::get_attr(self, name); }

// Raises a plain Exception whose message is "KPI名称 ", the formatted name and the suffix; being
// noreturn lets callers skip a return after it.
[[noreturn]] void raise_kpi(py::handle name, const char *suffix) {
    tk::raise(PyExc_Exception, py::make_tuple(tk::concat({tk::unicode("KPI名称 "), tk::format(name), tk::unicode(suffix)})));
}

// Every other IModel method depends on these attributes, so subclasses must run this initializer:
// each model gets its own Params instance, an empty KPI dict, an empty objective list, and
// _flag_objective_n None meaning no objective has been set yet.
py::object model_init(tk::Args &a) {
    py::handle self = a[0];
    tk::set_attr(self, QUOR_STR("_params"), a.global(QUOR_STR("Params"))());
    tk::set_attr(self, QUOR_STR("solver_id"), a[1]);
    tk::set_attr(self, QUOR_STR("_name"), a[2]);
    tk::set_attr(self, QUOR_STR("_allkpis"), py::dict());
    tk::set_attr(self, QUOR_STR("_multi_object_expr"), py::list());
    tk::set_attr(self, QUOR_STR("_flag_objective_n"), py::none());
    return py::none();
}

// a[1] is the KPI expression and a[2] its name; a name already present raises instead of
// overwriting the stored KPI.
py::object add_kpi(tk::Args &a) {
    py::object kpis = tk::get_attr(a[0], QUOR_STR("_allkpis"));
    if (tk::check(PySequence_Contains(kpis.ptr(), a[2].ptr()))) raise_kpi(a[2], " 重复");
    tk::check(PyObject_SetItem(kpis.ptr(), a[2].ptr(), a[1].ptr()));
    return py::none();
}

// Each KPI is evaluated through the abstract valueExpression at the time of this call, in the
// dict's insertion order.
py::object report_kpis(tk::Args &a) {
    py::handle self = a[0];
    tk::print_values(tk::unicode("===========all kpis============="));
    py::object items = method(tk::get_attr(self, QUOR_STR("_allkpis")), QUOR_STR("items"))();
    for (py::handle item : items) {
        auto pair = tk::unpack(item, 2);
        py::handle name = pair[0], kpi = pair[1];
        py::object value = method(self, QUOR_STR("valueExpression"))(kpi);
        tk::print_values(tk::concat({tk::format(name), tk::unicode(" = "), tk::format(value)}));
    }
    tk::print_values(tk::unicode("================================"));
    return py::none();
}

// dict.get yields None for an unknown name, so a KPI stored as None is also reported as missing.
py::object kpi_by_name(tk::Args &a) {
    py::object kpi = method(tk::get_attr(a[0], QUOR_STR("_allkpis")), QUOR_STR("get"))(a[1]);
    if (kpi.is_none()) raise_kpi(a[1], " 不存在");
    return kpi;
}

// Unknown names raise through kpiByName before any evaluation happens.
py::object kpi_value_by_name(tk::Args &a) {
    py::object kpi = method(a[0], QUOR_STR("kpiByName"))(a[1]);
    return method(a[0], QUOR_STR("valueExpression"))(kpi);
}

// Checking membership first turns a missing name into the KPI message instead of a KeyError from
// the deletion.
py::object remove_kpi(tk::Args &a) {
    py::object kpis = tk::get_attr(a[0], QUOR_STR("_allkpis"));
    if (!tk::check(PySequence_Contains(kpis.ptr(), a[1].ptr()))) raise_kpi(a[1], " 不存在");
    tk::check(PyObject_DelItem(kpis.ptr(), a[1].ptr()));
    return py::none();
}

// Relies on the back end's numConstraints and numVars; numVars is called three times, once without
// a type and once each for INTEGER and BINARY.
py::object statistics(tk::Args &a) {
    py::handle self = a[0];
    tk::print_values(tk::unicode("statistics：\n========"));
    py::object constraints = method(self, QUOR_STR("numConstraints"))();
    tk::print_values(tk::concat({tk::unicode("numConstraints："), tk::format(constraints)}));
    py::object vars = method(self, QUOR_STR("numVars"))();
    tk::print_values(tk::concat({tk::unicode("numVars："), tk::format(vars)}));
    py::object vtype = a.global(QUOR_STR("Vtype"));
    py::object integers = method(self, QUOR_STR("numVars"))(tk::get_attr(vtype, QUOR_STR("INTEGER")));
    py::object binaries = method(self, QUOR_STR("numVars"))(tk::get_attr(vtype, QUOR_STR("BINARY")));
    // The integer count includes binaries, e.g. 3 INTEGER and 2 BINARY variables print as 5.
    tk::print_values(tk::concat({tk::unicode("numVars of int："), tk::format(tk::op::add(integers, binaries))}));
    tk::print_values(tk::unicode("========"));
    return py::none();
}

// Each stored entry is (expression, weight, name); the shown value is the expression's value times
// its weight rounded to two decimals, e.g. 3.14159 with weight 2 prints 6.28.
py::object report_multi_obj_value(tk::Args &a) {
    py::handle self = a[0];
    tk::print_values(tk::unicode("========MultiObjValue==========="));
    py::object round = tk::builtin("round");
    for (py::handle entry : tk::get_attr(self, QUOR_STR("_multi_object_expr"))) {
        auto triple = tk::unpack(entry, 3);
        py::handle expr = triple[0], weight = triple[1], name = triple[2];
        py::object value = method(self, QUOR_STR("valueExpression"))(expr);
        py::object shown = round(tk::op::mul(value, weight), 2);
        tk::print_values(tk::concat({tk::format(name), tk::unicode(" : "), tk::format(shown)}));
    }
    tk::print_values(tk::unicode("================================"));
    return py::none();
}

// _flag_objective_n is tri-state: None means nothing set, False a single objective, True
// multi-objective; only the None state accepts a single objective.
py::object set_objective(tk::Args &a) {
    py::handle self = a[0];
    py::object mode = tk::get_attr(self, QUOR_STR("_flag_objective_n"));
    if (mode.is_none()) {
        py::object objectives = tk::get_attr(self, QUOR_STR("_multi_object_expr"));
        // Clearing before appending keeps exactly one entry, stored with weight 1 so
        // reportMultiObjValue shows the plain value.
        method(objectives, QUOR_STR("clear"))();
        method(objectives, QUOR_STR("append"))(py::make_tuple(a[1], 1, tk::unicode("单一目标")));
        tk::set_attr(self, QUOR_STR("_flag_objective_n"), py::bool_(false));
        return py::none();
    }
    // True means setObjectiveN already ran; otherwise the flag is False and setObjective was
    // already called, so it works once until clear resets the flag.
    if (tk::truth(mode)) tk::raise(PyExc_Exception, "单一目标和多目标不能同时设置");
    tk::raise(PyExc_Exception, "单一目标设置多次,请检查");
}

// (self, expr, index, priority=0, weight=1, name='')
py::object set_objective_n(tk::Args &a) {
    // Arguments follow the signature above: a[1] expr, a[2] index, a[3] priority, a[4] weight,
    // a[5] name.
    py::handle self = a[0];
    // Identity with False rejects only a prior single objective; None and True both pass, so
    // repeated calls keep appending.
    if (tk::get_attr(self, QUOR_STR("_flag_objective_n")).is(py::bool_(false)))
        tk::raise(PyExc_Exception, "单一目标和多目标不能同时设置");
    tk::set_attr(self, QUOR_STR("_flag_objective_n"), py::bool_(true));
    // Only expression, weight and name are kept here; index and priority are not stored by this
    // body.
    method(tk::get_attr(self, QUOR_STR("_multi_object_expr")), QUOR_STR("append"))(py::make_tuple(a[1], a[4], a[5]));
    return py::none();
}

// Returns the objective and KPI state to what __init__ left; the objective list is emptied in
// place while the KPI dict is replaced by a new one, and _params, solver_id and _name are kept.
py::object clear_model(tk::Args &a) {
    py::handle self = a[0];
    method(tk::get_attr(self, QUOR_STR("_multi_object_expr")), QUOR_STR("clear"))();
    tk::set_attr(self, QUOR_STR("_allkpis"), py::dict());
    tk::set_attr(self, QUOR_STR("_flag_objective_n"), py::none());
    return py::none();
}

// ---- IModel.addVars default body ---------------------------------------------

PyObject *own_add_vars = nullptr;  // IModel.addVars
// Both pointers hold strong references taken in init and kept for the module's lifetime.
PyObject *module_dict = nullptr;   // quor.interface_'s namespace
// The names the body reads from the namespace, and what they were imported as.
const char *const kBodyNames[] = {"get_combinations", "name_str", "tupledict"};
// body_names holds the interned lookup keys, imported the objects those names were bound to when
// IModel was built; index i of each matches kBodyNames[i].
PyObject *body_names[std::size(kBodyNames)] = {};
PyObject *imported[std::size(kBodyNames)] = {};

}  // namespace

// Returns true only when init has run, imodel's addVars is still the recorded function, all three
// helper names are still bound to the objects seen at init, and tk::is_own accepts self's addVar
// against add_var; rebinding any one of them makes it false.
bool interface_::default_add_vars(py::handle imodel, py::handle self, PyObject *add_var) {
    if (!own_add_vars) return false;
    PyObject *body = PyObject_GetAttr(imodel.ptr(), QUOR_STR("addVars").ptr());
    if (!body) throw py::error_already_set();
    Py_DECREF(body);  // the class still holds it when it is ours
    // Only identity is compared, so the reference released above is not needed afterwards.
    if (body != own_add_vars) return false;
    for (size_t i = 0; i < std::size(kBodyNames); ++i) {
        // A name deleted from the namespace comes back as NULL without an error and then differs
        // from the recorded object, giving false.
        PyObject *v = PyDict_GetItemWithError(module_dict, body_names[i]);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v != imported[i]) return false;
    }
    return tk::is_own(self, QUOR_STR("addVar"), add_var);
}

// Turns each index into a list: an int n becomes list(range(n)), a list is used as is, a tuple is
// copied, a str becomes a one-element list; e.g. (2, "a") gives [[0, 1], ["a"]] for
// get_combinations, and any other type raises ValueError.
py::object interface_::var_keys(py::handle indices, py::handle get_combinations) {
    py::list index_lists;
    for (py::handle index : indices) {
        // bool passes PyLong_Check, so True acts as range(1) and False as an empty range.
        if (PyLong_Check(index.ptr())) {
            index_lists.append(tk::steal(PySequence_List(tk::builtin("range")(index).ptr())));
        } else if (PyList_Check(index.ptr())) {
            index_lists.append(index);
        } else if (PyTuple_Check(index.ptr())) {
            // iterated like a list, wherever it stands
            index_lists.append(tk::steal(PySequence_List(index.ptr())));
        } else if (PyUnicode_Check(index.ptr())) {
            index_lists.append(tk::list_of({index}));
        } else {
            tk::raise(PyExc_ValueError, "error input");
        }
    }
    return hashed_keys(tk::borrow(get_combinations.ptr())(index_lists));
}

// Materializes the keys into a list and hashes each one, so an unhashable key fails here before
// any variable is created.
py::list interface_::hashed_keys(py::handle keys) {
    py::list list = tk::steal(PySequence_List(keys.ptr()));
    for (py::handle key : list)
        if (PyObject_Hash(key.ptr()) == -1) throw py::error_already_set();
    return list;
}

// Produces one name per key, name_str(name, key), in the same order, so names[i] belongs to
// keys[i].
py::list interface_::key_names(py::handle name_str, py::handle name, py::handle keys) {
    py::list names;
    for (py::handle key : keys) {
        PyObject *args[] = {name.ptr(), key.ptr()};
        tk::check(PyList_Append(names.ptr(), tk::steal(PyObject_Vectorcall(name_str.ptr(), args, 2, nullptr)).ptr()));
    }
    return names;
}

namespace {

// (self, *indices, lb, ub, vtype, name='')
py::object add_vars(tk::Args &a) {
    py::handle self = a[0];
    // a[1] is the *indices tuple; its expansion fixes how many variables are created and in what
    // order.
    py::object keys = interface_::var_keys(a[1], a.global(QUOR_STR("get_combinations")));
    // a[5] is the base name; pairs collects (key, variable) tuples for the result.
    py::list names = interface_::key_names(a.global(QUOR_STR("name_str")), a[5], keys), pairs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        // self.addVar(lb, ub, vtype, name_str(name, key)), by vectorcall
        py::handle key = PyList_GET_ITEM(keys.ptr(), i);
        // The vectorcall argument array starts with self as the receiver, followed by lb, ub and
        // vtype from a[2] to a[4] and the precomputed name.
        PyObject *var_args[5] = {self.ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), PyList_GET_ITEM(names.ptr(), i)};
        py::object var = tk::steal(PyObject_VectorcallMethod(QUOR_STR("addVar").ptr(), var_args, 5, nullptr));
        tk::check(PyList_Append(pairs.ptr(), tk::steal(PyTuple_Pack(2, key.ptr(), var.ptr())).ptr()));
    }
    // The result maps each key to the variable that addVar returned for it.
    return a.global(QUOR_STR("tupledict"))(pairs);
}

// ---- declarations ----------------------------------------------------------------

enum class Kind { Concrete, Abstract, Property, AbstractProperty };

// Pairs a definition with how declare registers it on the class.
struct Op {
    Kind kind;
    tk::Def def;
};

py::object self_attr(tk::Args &a, py::handle name) { return tk::get_attr(a[0], name); }

void declare(tk::ClassBuilder &c, const Op &given) {
    // Working on a copy leaves the shared declaration table untouched when the definition is
    // wrapped.
    Op op = given;  // a formulation of the interface reads its arguments first, as every back end's operation does
    std::string_view name = op.def.name;
    // the objectives are the facades' to read, addVars each addVar's
    if (!name.starts_with("setObjective") && name != "addVars") op.def = backend::read_first(op.def);
    switch (op.kind) {
        case Kind::Concrete: c.def(op.def); break;
        case Kind::Abstract: c.abstract(op.def); break;
        case Kind::Property: c.property(op.def); break;
        // Marking the getter abstract lets the property report itself abstract, so ABCMeta blocks
        // instantiation until a subclass overrides ObjVal.
        case Kind::AbstractProperty: {
            py::object getter = c.function(op.def);
            tk::set_attr(getter, QUOR_STR("__isabstractmethod__"), py::bool_(true));
            c.attr(op.def.name, tk::builtin("property")(getter));
            break;
        }
    }
}

// Spliced into the Literal annotation of IModel.__init__'s signature text.
#define SOLVER_IDS "'SCIP', 'CBC', 'CP', 'SAT', 'CLP', 'CPLEX', 'CPLEX_CP', 'GLOP', 'BOP', 'GLPK', 'GUROBI', 'SCIP_ORI', 'HiGHS'"

void declare_imodel(tk::Module &m) {
    using interface_::add_gen_constr_and, interface_::add_gen_constr_indicator, interface_::add_gen_constr_max,
        interface_::add_gen_constr_min, interface_::add_gen_constr_multiply, interface_::add_gen_constr_or,
        interface_::add_gen_constr_pwl, interface_::add_gen_constr_xor, interface_::add_indicator, interface_::add_range,
        interface_::add_sos;
    constexpr Kind C = Kind::Concrete, A = Kind::Abstract, P = Kind::Property, AP = Kind::AbstractProperty;
    // ABCMeta makes every Abstract entry block instantiation until overridden; entries declared
    // abstract with a body (addVars, setObjective, clear, the general constraints) still provide a
    // default subclasses can call.
    auto c = m.cls("IModel", py::tuple(), py::dict(py::arg("metaclass") = m.get("ABCMeta")));
    const Op ops[] = {
        {C, {"__init__", "(self, solver_id: Literal[" SOLVER_IDS "], name)", model_init}},
        {P, {"Params", "(self) -> Params", [](tk::Args &a) { return self_attr(a, QUOR_STR("_params")); }}},
        {P, {"INFINITY", "(self) -> Real", [](tk::Args &a) { return a.global(QUOR_STR("INFINITY")); }}},
        {P, {"name", "(self) -> str", [](tk::Args &a) { return self_attr(a, QUOR_STR("_name")); }}},
        {P, {"WallTime", "(self) -> float", [](tk::Args &a) { return method(a[0], QUOR_STR("wall_time"))(); }}},
        {C, {"addKpi", "(self, kpi_arg, name: str)", add_kpi}},
        {C, {"reportKpis", "(self)", report_kpis, "输出所有KPI"}},
        {C, {"kpiByName", "(self, name: str)", kpi_by_name, "根据名称获取KPI"}},
        {C, {"kpiValueByName", "(self, name: str)", kpi_value_by_name, "根据名称获取KPI的值"}},
        {C, {"removeKpi", "(self, name: str)", remove_kpi, "移除KPI"}},
        {C, {"clearKpis", "(self)",
             [](tk::Args &a) -> py::object {
                 // Empties the existing dict in place rather than replacing it, unlike clear.
                 method(self_attr(a, QUOR_STR("_allkpis")), QUOR_STR("clear"))();
                 return py::none();
             },
             "清除所有KPI"}},
        {P, {"numOfKpis", "(self)",
             [](tk::Args &a) -> py::object {
                 // A negative size signals a pending Python error, rethrown as a C++ exception.
                 Py_ssize_t n = PyObject_Size(self_attr(a, QUOR_STR("_allkpis")).ptr());
                 if (n < 0) throw py::error_already_set();
                 return py::int_(n);
             }}},
        {C, {"statistics", "(self)", statistics, "统计模型信息"}},
        {C, {"reportMultiObjValue", "(self)", report_multi_obj_value, "展示多目标优化的目标值"}},
        {A, {"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", nullptr,
             "将线性约束分解为变量下界，变量上界，表达式。"}},
        {A, {"Sum", "(self, expr_array)", nullptr}},
        {C, {"sum", "(self, expr_array)", [](tk::Args &a) { return method(a[0], QUOR_STR("Sum"))(a[1]); }}},
        {A, {"setHint", "(self, start: list[tuple[IVar, Real]])", nullptr}},
        {A, {"setTimeLimit", "(self, time_limit_seconds: int)", nullptr, "设置程序最大运行时间"}},
        {A, {"wall_time", "(self) -> Real", nullptr, "求解所花费的时间"}},
        {C, {"addGenConstrMax", "(self, target_expr, cmp_type: CmpType, max_array: list, name: str = '', M: Real | None = None)",
             add_gen_constr_max, "生成最大值约束"}},
        {C, {"addGenConstrMin", "(self, target_expr, cmp_type: CmpType, min_array: list, name: str = '', M: Real | None = None)",
             add_gen_constr_min, "生成最小值约束"}},
        {A, {"iterations", "(self) -> Real", nullptr}},
        {A, {"nodes", "(self) -> Real", nullptr}},
        {A, {"addVar", "(self, lb, ub, vtype: Vtype, name: str = '') -> IVar", nullptr, "创建变量"}},
        {A, {"addVars", "(self, *indices, lb, ub, vtype: Vtype, name: str = '') -> ITupledict", add_vars, "创建多维变量"}},
        {A, {"getVars", "(self) -> list[IVar]", nullptr, "获取所有的变量对象"}},
        {A, {"getConstrs", "(self) -> list[IConstraint]", nullptr, "获取所有的约束表达式"}},
        {A, {"addConstr", "(self, lin_expr, name: str) -> IConstraint", nullptr, "向模型添加约束条件"}},
        {A, {"addConstrs", "(self, lin_exprs: list | Generator | tuple, name: str)", nullptr, "向模型添加多个约束条件"}},
        {A, {"setObjective", "(self, expr)", set_objective, "设置模型的单一目标"}},
        {A, {"setObjectiveN", "(self, expr, index: int, priority: int = 0, weight: float = 1, name: str = '')",
             set_objective_n, "多目标优化，优化最小值\n\n"
             ":param expr: 目标表达式\n:param index: 目标序号\n:param priority: 优先级【未实现】\n"
             ":param weight: 权重\n:param name: 目标名称"}},
        {A, {"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str)", add_gen_constr_and, "and 运算。"}},
        {A, {"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", add_gen_constr_or, "或运算"}},
        {A, {"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", add_gen_constr_xor, "异或运算"}},
        {A, {"addGenConstrPWL",
             "(self, var_x: IVar, var_y: IVar, x_range: list[float], y_range: list, cmp_type: CmpType | list[CmpType], M, name: str)",
             add_gen_constr_pwl, "设置分段约束"}},
        {A, {"addGenConstrIndicator",
             "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs, M, name: str)", add_gen_constr_indicator,
             "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"}},
        {A, {"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator,
             "若 binvar 为 binval，则 constr 生效；否则该约束不生效。"}},
        {A, {"addGenConstrAbs", "(self, resvar, var_abs: IVar, M, name: str)", nullptr, "绝对值 resvar = |var_abs|"}},
        {A, {"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply,
             "满足 z = x * y"}},
        {A, {"addRange", "(self, expr, min_value: Real, max_value: Real, name: str)", add_range, "添加范围约束"}},
        {A, {"addConstrOr", "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name: str = '')",
             nullptr, "约束的满足情况,满足的次数"}},
        {A, {"numVars", "(self, vtype: Vtype | None = None) -> int", nullptr, "变量个数"}},
        {A, {"numConstraints", "(self) -> int", nullptr, "约束个数"}},
        {A, {"write", "(self, filename: str, obfuscated=False)", nullptr, "写入到文件"}},
        {A, {"read", "(self, path: str)", nullptr, "读取文件 lp,mps 文件。"}},
        {AP, {"ObjVal", "(self) -> Real", nullptr, "目标值"}},
        {A, {"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE)", nullptr, "优化目标"}},
        {A, {"clear", "(self)", clear_model, "清空所有的目标和约束"}},
        {A, {"close", "(self)", nullptr, "关闭"}},
        {A, {"valueExpression", "(self, expression) -> Real", nullptr, "计算表达式的值。"}},
        {C, {"X", "(self, expression)", [](tk::Args &a) { return method(a[0], QUOR_STR("valueExpression"))(a[1]); },
             "计算表达式的值。"}},
        {A, {"newIntervalVar", "(self, start, size, end, name: str)", nullptr, "创建变量： start+size=end"}},
        {A, {"addNoOverlap", "(self, interval_vars: list, M, name: str)", nullptr, "互相之间不重复"}},
        {A, {"setNumThreads", "(self, num_theads: int)", nullptr, "设置线程的个数"}},
        {A, {"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", add_sos, "添加SOS约束"}},
        {A, {"getVarType", "(self, var: IVar)", nullptr, "检查变量的类型"}},
    };
    // Entries are declared in table order, each through declare so the read_first wrapping applies
    // uniformly.
    for (const Op &op : ops) declare(c, op);
    c.build();
}

// ICpModel subclasses IModel and so inherits its metaclass, bookkeeping and abstract members,
// adding the constraint-programming operations as further abstract methods.
void declare_icpmodel(tk::Module &m) {
    constexpr Kind C = Kind::Concrete, A = Kind::Abstract;
    auto c = m.cls("ICpModel", py::make_tuple(m.get("IModel")));
    const Op ops[] = {
        {C, {"__init__", "(self, solver_id: Literal['CPLEX_CP', 'CP'], name='')",
             [](tk::Args &a) { return tk::super_attr(a.owner(), a[0], QUOR_STR("__init__"))(a[1], a[2]); }}},
        {A, {"addConstr", "(self, lin_expr, name: str)", nullptr, "向模型添加约束条件"}},
        {A, {"addConstrs", "(self, lin_exprs: list | Generator | tuple, name: str)", nullptr, "向模型添加多个约束条件"}},
        {A, {"addCpElement", "(self, index, variables, target, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpCircuit", "(self, arcs, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpMultiCircuit", "(self, arcs, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpAllowedAssignments", "(self, variables, tuples_list, name: str) -> ICpConstraint", nullptr,
             "限制允许的赋值"}},
        {A, {"addCpForbiddenAssignments", "(self, variables, tuples_list, name: str) -> ICpConstraint", nullptr,
             "禁止的赋值"}},
        {A, {"addCpInverse", "(self, variables, inverse_variables, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpMapDomain", "(self, var, bool_var_array, offset, name: str)", nullptr,
             "For every position i: var equals i + offset exactly when bool_var_array[i] is true."}},
        {A, {"addCpImplication", "(self, a, b, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpBoolTrueOr", "(self, literals, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpBoolTrueAnd", "(self, literals, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpAtLeastOneIsTrue", "(self, literals, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpAtMostOneIsTrue", "(self, literals, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpExactlyNumIsTrue", "(self, literals, num: int = 1, name: str = '') -> ICpConstraint", nullptr}},
        {A, {"addCpGenConstrMax", "(self, target: IVar, varList: list[IVar | int | float], name: str) -> ICpConstraint",
             nullptr, "最大值约束"}},
        {A, {"addCpGenConstrMin", "(self, target: IVar, varList: list[IVar | int | float], name: str) -> ICpConstraint",
             nullptr, "最小值约束"}},
        {A, {"addCpGenConstrDivision", "(self, target, num, denom, name: str) -> ICpConstraint", nullptr,
             "target = num / denom 取整,注意denom 的变量范围不能包含0."}},
        {A, {"addCpGenConstrModulo", "(self, target, num, denom, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpGenConstrMultiplication", "(self, target, expressions: list, name: str) -> ICpConstraint", nullptr}},
        {A, {"addCpGenConstrAllDifferent", "(self, expressions: list, name: str) -> ICpConstraint", nullptr,
             "强制列表中的所有表达式取互不相同的值。"}},
        {A, {"addCpGenConstrCumulative",
             "(self, intervals: Iterable, demands: Iterable, capacity, name: str) -> ICpConstraint", nullptr,
             "在任意时刻 t，所有正在执行的任务所消耗的资源总量不超过 capacity"}},
        {A, {"addCpGenConstrAutomaton",
             "(self, transition_expressions: Sequence, starting_state, final_states: Sequence, "
             "transition_triples: Sequence[tuple], name: str) -> ICpConstraint",
             nullptr, "用于添加一个自动机约束："}},
        {A, {"addCpGenConstrFlowBalance",
             "(self, times: Iterable, level_changes: Iterable, min_level: int, max_level: int, "
             "activity_vars: Iterable | None = None, name: str = '') -> ICpConstraint",
             nullptr, "用于维持水库水位始终处于指定范围内。"}},
        {A, {"addCpBoolTrueXor", "(self, literals, name: str) -> ICpConstraint", nullptr, "添加xor"}},
        {A, {"addCpConstr", "(self, lin_expr, name: str) -> ICpConstraint", nullptr, "向模型添加约束条件"}},
        {A, {"addCpExactlyOneIsTrue", "(self, literals, name: str) -> ICpConstraint", nullptr,
             "添加一个 exactlyOneIsTrue 约束"}},
        {A, {"addCpNoOverlap", "(self, interval_vars, name: str) -> ICpConstraint", nullptr, "添加一个 noOverlap 约束"}},
        {A, {"addCpNoOverlap2D", "(self, x_interval_vars, y_interval_vars, name: str) -> ICpConstraint", nullptr,
             "添加一个 noOverlap2D 约束"}},
        {A, {"addVarFromDomain", "(self, domain: CpDomain, name: str = '') -> IVar", nullptr, "根据domain生成变量"}},
        {A, {"addVarsFromDomain", "(self, *indices, domain: CpDomain, name: str = '') -> ITupledict", nullptr,
             "根据domain生成变量"}},
        {A, {"addCpExprInDomain", "(self, expr, domain: CpDomain, name: str) -> ICpConstraint", nullptr,
             "限制约束表达式的值在Domain中"}},
        {A, {"addCpBoolAssumptions", "(self, boolvars: Iterable[IVar])", nullptr, "添加布尔变量的假设条件"}},
        {A, {"debugHint", "(self, enable: bool = True)", nullptr, "开启/关闭 hint 调试功能"}},
        {A, {"showCpAssumptionResult", "(self)", nullptr}},
        {A, {"setCpSolutionCallback", "(self, callback)", nullptr}},
    };
    // Same declaration path as IModel, so these entries are wrapped by read_first too.
    for (const Op &op : ops) declare(c, op);
    c.build();
}

void init(tk::Module &m) {
    // The imports run first because declarations and default bodies look these names up in the
    // module globals.
    m.import_from("abc", {"ABCMeta", "abstractmethod"});
    m.import_from("collections", {"UserList"});
    m.import_from("typing", {"Any", "Literal", "overload"});
    m.import_from("collections.abc", {"Iterable", "Sequence", "Generator"});
    m.import_from("quor.tupledict", {"ITupledict", "tupledict"});
    m.import_from("quor.func", {"name_str"});
    m.import_from("quor.utilx", {"INFINITY", "check_bool_var", "get_combinations", "is_list_or_tuple"});
    m.import_from("quor.constants", {"CpDomain", "SOSType", "Vtype", "ObjType", "CmpType", "OptimizationStatus", "Params"});

    // float | int builds a union type object that annotations can use under the name Real.
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));

    // Every declaration is an overload placeholder, so the class keeps the
    // last one that typing.overload hands back.
    auto cp_constraint = m.cls("ICpConstraint");
    // Each typing.overload call registers the stub and returns a placeholder that raises when
    // called; only the last one is stored as the attribute.
    py::object overload = m.get("overload");
    py::object placeholder;
    for (const tk::Def &d : {tk::Def{"OnlyEnforceIf", "(self, boolvar: Iterable[IVar])", nullptr},
                             tk::Def{"OnlyEnforceIf", "(self, *boolvar: IVar)", nullptr},
                             tk::Def{"OnlyEnforceIf", "(self, *boolvar)", nullptr}})
        placeholder = overload(cp_constraint.function(d));
    cp_constraint.attr("OnlyEnforceIf", placeholder);
    cp_constraint.build();

    auto constraint = m.cls("IConstraint");
    // Pi is a property without a getter body, declaring the dual value back ends supply.
    constraint.property({"Pi", "(self) -> float", nullptr, "约束的对偶变量"});
    constraint.build();

    // Module-level _name_str tolerates a missing base name where name_str would be called
    // directly.
    m.def({"_name_str", "(base_name, *args)", name_str_or_empty});

    auto var = m.cls("IVar");
    // Variables start with no type and no owning solver until a back end sets them.
    var.def({"__init__", "(self)", [](tk::Args &a) -> py::object {
                 tk::set_attr(a[0], QUOR_STR("v_type"), py::none());
                 tk::set_attr(a[0], QUOR_STR("_solver"), py::none());
                 return py::none();
             }});
    var.property({"X", "(self) -> Real", nullptr, "变量值"});
    var.property({"VarName", "(self) -> str", nullptr});
    var.property({"LB", "(self) -> Real", nullptr});
    var.property({"UB", "(self) -> Real", nullptr});
    // Operator stubs without bodies; concrete variables provide the arithmetic and comparisons.
    for (auto [name, signature] : std::initializer_list<std::pair<const char *, const char *>>{
             {"__add__", "(self, expr) -> Any"}, {"__radd__", "(self, cst) -> Any"}, {"__sub__", "(self, expr) -> Any"},
             {"__rsub__", "(self, cst) -> Any"}, {"__mul__", "(self, other) -> Any"}, {"__rmul__", "(self, other) -> Any"},
             {"__ge__", "(self, other) -> Any"}, {"__le__", "(self, other) -> Any"},
             {"__truediv__", "(self, other) -> Any"}, {"__invert__", "(self) -> Any"}})
        var.def({name, signature, nullptr});
    var.build();

    // UserList derives from collections.abc.MutableSequence, whose metaclass is ABCMeta, so the
    // abstract select is enforced on subclasses.
    auto tuple_list = m.cls("ITuplelist", py::make_tuple(m.get("UserList")));
    tuple_list.abstract({"select", "(self, *args) -> list", nullptr});
    tuple_list.build();

    declare_imodel(m);
    // Recorded right after IModel is built and before ICpModel; Py_XSETREF drops any reference
    // held from an earlier init.
    Py_XSETREF(own_add_vars, tk::get_attr(m.get("IModel"), QUOR_STR("addVars")).release().ptr());
    Py_XSETREF(module_dict, m.globals().inc_ref().ptr());
    for (size_t i = 0; i < std::size(kBodyNames); ++i) {
        // Names are interned once and kept across repeated inits; only the recorded objects are
        // refreshed.
        if (!body_names[i] && !(body_names[i] = PyUnicode_InternFromString(kBodyNames[i])))
            throw py::error_already_set();
        // Captures the objects the helper names are bound to now, the baseline default_add_vars
        // compares against.
        Py_XSETREF(imported[i], m.get(kBodyNames[i]).release().ptr());
    }
    declare_icpmodel(m);
}

}  // namespace
QUOR_MODULE("quor.interface_", init, {.postponed = true});
}  // namespace quor
