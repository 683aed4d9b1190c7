// quor.model: Model, the facade that chooses a back end by solver identifier
// and forwards every modelling call to it.
#include "backend_common.h"
#include "utilx.h"

#include <iterator>
#include <string>

namespace quor::model {
namespace {

namespace op = tk::op;
using backend::call;

// This is set once, when define_model builds the class, and is handed to own_field whenever a
// method needs the back end.
PyTypeObject *model_type = nullptr;

// _Model__model holds the back-end solver object that init_ stores. Every forwarded call is made
// on it.
py::object back(py::handle self) { return tk::own_field(self, model_type, QUOR_STR("_Model__model")); }

// Refused before the facade's own bookkeeping while another thread solves the model.
void refuse_while_its_back_end_solves(py::handle self, const char *operation) {
    // The shared solving set is tested first, because that is cheap. The slower check against this
    // model's back end runs only while some solve is in progress.
    if (QUOR_UNLIKELY(!backend::solving.empty()))
        backend::refuse_while_solving_elsewhere_slow(back(self), operation);
}

// INFINITY is read from the back end, so each solver supplies its own value when M is None.
py::object infinity_of(py::handle backend) { return tk::get_attr(backend, QUOR_STR("INFINITY")); }

// ---- construction ----------------------------------------------------------------------

// `from module import name`
py::object load(const char *module, const char *name) {
    // A non-empty fromlist makes PyImport_ImportModuleLevel return the submodule itself rather
    // than its top-level package.
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod = tk::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // Only a missing attribute becomes an ImportError, with the text the import statement
        // uses. Any other error propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return tk::steal(v);
}

struct Branch {
    // The entry whose id is null must stay last, because init_ takes it as the default by
    // position.
    const char *id;           // null: every other identifier
    const char *module, *cls;
    const char *missing;      // message for an ImportError
};

// The entries are tested in order. Any identifier not listed, such as 'SCIP', 'CBC' or 'HiGHS',
// falls to the OR-tools entry.
constexpr Branch branches[] = {
    {"CPLEX", "quor.cplexmpsolver", "CplexMpSolver", "未找到cplex 库，请安装"},
    {"GUROBI", "quor.gurobisolver", "GurobiSolver", "未找到gurobi 库，请安装"},
    {"SCIP_ORI", "quor.scipsolver", "ScipSolver", "未找到pyscipopt 库，请安装"},
    {nullptr, "quor.commonsolver", "CommonModelSolver", "未找到ortools 库，请安装"},
};

// The branch's class when its module is in sys.modules and holds it (the
// import statement's answer, without its machinery); else null, and load()
// answers (errors included).
py::object loaded(const Branch &branch) {
    // The interned module and class names are cached per branch, indexed by the branch's position
    // in branches. They are built on first use and never freed.
    static PyObject *names[std::size(branches)][2];
    PyObject **name = names[&branch - branches];
    if (!name[0]) {
        name[0] = PyUnicode_InternFromString(branch.module);
        name[1] = name[0] ? PyUnicode_InternFromString(branch.cls) : nullptr;
        // If either intern fails, both slots are left null, so a later call retries.
        if (!name[1]) {
            Py_CLEAR(name[0]);
            throw py::error_already_set();
        }
    }
    auto none_here = [] {
        // An error raised during the lookup is cleared when clear_exception allows it, and the
        // null result sends init_ to load(). Otherwise the error propagates.
        if (PyErr_Occurred() && !tk::clear_exception()) throw py::error_already_set();
        return py::object();
    };
    PyObject *mod = PyImport_GetModule(name[0]);
    // When sys.modules has no entry, or its entry is not a module, the lookup also falls back to
    // load().
    if (!mod || !PyModule_Check(mod)) {
        Py_XDECREF(mod);
        return none_here();
    }
    PyObject *cls = PyObject_GetAttr(mod, name[1]);
    Py_DECREF(mod);
    if (!cls) return none_here();
    return tk::steal(cls);
}

// The message for an ImportError: that of the package found missing (the
// back ends of Model all load OR-tools too), else the branch's.
const char *missing_message(const Branch &branch, py::handle error) {
    // Top-level package names are mapped to their install hints. Names are compared whole, so
    // their order here does not matter.
    static constexpr std::pair<const char *, const char *> packages[] = {
        {"ortools", "未找到ortools 库，请安装"}, {"gurobipy", "未找到gurobi 库，请安装"},
        {"pyscipopt", "未找到pyscipopt 库，请安装"}, {"docplex", "未找到cplex 库，请安装"},
        {"cplex", "未找到cplex 库，请安装"}};
    // The ImportError's name attribute names the missing module. If it is absent or not a str, the
    // branch's own message is used.
    PyObject *name = PyObject_GetAttrString(error.ptr(), "name");
    if (!name) {
        tk::clear_exception();
        return branch.missing;
    }
    py::object held = tk::steal(name);
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
        tk::clear_exception();
        return branch.missing;
    }
    std::string_view module = text;
    // Only the top-level package counts: 'gurobipy.x' gives 'gurobipy'. A name with no dot is used
    // whole, since find returns npos and substr keeps everything.
    std::string_view top = module.substr(0, module.find('.'));
    for (auto &[package, message] : packages)
        if (top == package) return message;
    return branch.missing;
}

py::object init_(tk::Args &a) {
    py::handle self = a[0], solver_id = a[1], name = a[2];
    // IModel.__init__ runs first with the raw arguments, before any back end exists.
    call(a.global(QUOR_STR("IModel")), QUOR_STR("__init__"), {self, solver_id, name});
    tk::set_attr(self, QUOR_STR("solver_id"), solver_id);

    // The default is the OR-tools branch. The comparison is exact string equality, so a lower-case
    // 'cplex' also takes the default.
    const Branch *branch = &branches[3];
    for (const Branch &b : branches)
        if (b.id && op::test(solver_id, py::str(b.id), Py_EQ)) {
            branch = &b;
            break;
        }
    // OR-tools back ends are constructed after the try, so their constructor errors propagate
    // unwrapped. The other back ends are built inside it, so their errors are rewrapped below.
    bool ortools = branch->id == nullptr;
    py::object cls;
    try {
        cls = loaded(*branch);
        if (!cls) cls = load(branch->module, branch->cls);
        if (!ortools) {
            py::object model = backend::call_object(cls, {}, {name}, QUOR_KWNAMES("name"));
            tk::set_attr(self, QUOR_STR("_Model__model"), model);
            // A CPLEX back end with no environment is refused. That Exception is caught below and
            // re-raised with the unknown-error prefix joined to its text.
            if (std::string_view(branch->id) == "CPLEX" && !tk::truth(tk::get_attr(model, QUOR_STR("has_cplex_env"))))
                tk::raise(PyExc_Exception, "No CPLEX environment found");
        }
    } catch (py::error_already_set &e) {
        // An ImportError becomes an Exception that carries the install hint, raised in the context
        // of the original error.
        if (e.matches(PyExc_ImportError))
            tk::raise_in_context(PyExc_Exception, py::make_tuple(tk::unicode(missing_message(*branch, e.value()))),
                                 e.value());
        // Exceptions that do not derive from Exception, such as KeyboardInterrupt, pass through
        // unwrapped.
        if (!e.matches(PyExc_Exception)) throw;
        py::object prefix = tk::unicode("未知错误:");
        // For CPLEX, the prefix and the message are joined into one string. For the other branches
        // they become two separate exception arguments.
        if (std::string_view(branch->id ? branch->id : "") == "CPLEX") {
            py::object text = tk::steal(PyUnicode_Concat(prefix.ptr(), tk::str(e.value()).ptr()));
            tk::raise_in_context(PyExc_Exception, py::make_tuple(text), e.value());
        }
        tk::raise_in_context(PyExc_Exception, py::make_tuple(prefix, e.value()), e.value());
    }
    if (ortools) {
        // OR-tools back ends also receive solver_id, which selects among the identifiers that no
        // branch matched.
        py::object model = backend::call_object(cls, {}, {solver_id, name}, QUOR_KWNAMES("solver_id", "name"));
        tk::set_attr(self, QUOR_STR("_Model__model"), model);
    }
    return py::none();
}

// ---- forwarding ----------------------------------------------------------------------

// back.<name>(*args[1:]) for an operation that only forwards its arguments,
// the last by keyword as name=... when `named`.
tk::Body forward(const char *method, bool returns, bool named = false) {
    PyObject *name = PyUnicode_InternFromString(method);  // kept for the life of the process
    if (!name) throw py::error_already_set();
    return [name, returns, named](tk::Args &a) -> py::object {
        // The stack holds the back end followed by every argument after self, so a forwarded
        // method may take at most seven arguments besides self.
        PyObject *stack[8];
        size_t n = a.size();
        py::object model = back(a[0]);
        stack[0] = model.ptr();
        for (size_t i = 1; i < n; ++i) stack[i] = a[i].ptr();
        // With named, the last argument becomes the keyword name=, and the positional count drops
        // by one. For example, addConstr(expr, 'c1') calls back.addConstr(expr, name='c1').
        py::object r = tk::call_method(name, stack, n - named, named ? QUOR_KWNAMES("name").ptr() : nullptr);
        // Methods marked as not returning give None, whatever the back end returns.
        return returns ? r : py::none();
    };
}

// A bound read at the door: a float of any width (numpy's, a Decimal's
// infinity) as the float it is, a 0-d array as its number, another integer
// (numpy's, one with __index__) as its int; None, an int, Fraction or finite
// Decimal as it is, for the back end to choose. No number: a TypeError.
py::object door_bound(py::handle v, const char *operation, const char *what) {
    PyObject *p = v.ptr();
    // The fast path lets an exact int, None and a float that is not NaN through untouched. A NaN
    // goes on to the checks below.
    if (PyLong_CheckExact(p) || p == Py_None || (PyFloat_CheckExact(p) && !std::isnan(PyFloat_AS_DOUBLE(p))))
        return tk::borrow(p);
    backend::refuse_array(v, operation, what);
    backend::Num n = backend::read_number(v, operation, what);
    // Inexact readings, such as floats of any width, come back as a plain Python float.
    if (!n.is_exact()) return backend::num_float(n);
    // An exact value that has __index__, or that is not a number by is_number, is rebuilt by
    // num_object. Other exact numbers, such as a Fraction or a finite Decimal, pass through as
    // they are.
    return PyIndex_Check(v.ptr()) || !backend::is_number(v) ? backend::num_object(n) : tk::borrow(v.ptr());
}

// get_update_lub(lb, ub, vtype), which rounds and compares the bounds, given
// them as door_bound reads them: a complex one (which numpy would cut to its
// real part) and a NaN (which no comparison reads) are refused first, naming
// the bound, whatever the type.
std::pair<py::object, py::object> bounds(tk::Args &a, py::handle lb_in, py::handle ub_in, py::handle vtype,
                                         const char *operation) {
    // The lower bound is read first, so a bad lower bound is the one reported when both bounds are
    // bad.
    py::object lb = door_bound(lb_in, operation, "the lower bound");
    py::object ub = door_bound(ub_in, operation, "the upper bound");
    py::object f = a.global(QUOR_STR("get_update_lub"));
    // While get_update_lub is still utilx's own function, its C++ twin runs directly. A rebound
    // global is called instead, and its result is unpacked into two values.
    if (f.ptr() == utilx::update_lub_function) return utilx::update_lub(lb, ub, vtype);
    PyObject *argv[] = {lb.ptr(), ub.ptr(), vtype.ptr()};
    auto lub = tk::unpack(tk::steal(PyObject_Vectorcall(f.ptr(), argv, 3, nullptr)), 2);
    return {lub[0], lub[1]};
}

// (self, lb=0, ub=None, vtype=Vtype.CONTINUOUS, name='', scale_factor=None)
py::object add_var(tk::Args &a) {
    auto [lb, ub] = bounds(a, a[1], a[2], a[3], "addVar");
    // vtype is sent both to bounds and to the back end, and the back end receives the adjusted lb
    // and ub.
    return tk::call_method(back(a[0]), QUOR_STR("addVar"), {}, {lb, ub, a[3], a[4]}, QUOR_KWNAMES("lb", "ub", "vtype", "name"));
}

// (self, *indices, lb=0, ub=None, vtype=Vtype.CONTINUOUS, name='', scale_factor=None)
py::object add_vars(tk::Args &a) {
    // a[1] is the *indices tuple. pre_condition receives False when it is empty, as in
    // addVars(lb=0).
    Py_ssize_t n = PyTuple_GET_SIZE(a[1].ptr());
    a.global(QUOR_STR("pre_condition"))(py::bool_(n > 0), tk::unicode("addVars中多维参数缺失"));
    auto [lb, ub] = bounds(a, a[2], a[3], a[4], "addVars");
    py::object method = tk::get_attr(back(a[0]), QUOR_STR("addVars"));
    py::dict kw;
    kw[QUOR_STR("lb")] = lb;
    kw[QUOR_STR("ub")] = ub;
    kw[QUOR_STR("vtype")] = a[4];
    kw[QUOR_STR("name")] = a[5];
    // The indices tuple supplies the positional arguments, so addVars(3, 4) calls back.addVars(3,
    // 4, lb=..., ub=..., vtype=..., name=...).
    return tk::steal(PyObject_Call(method.ptr(), a[1].ptr(), kw.ptr()));
}

// The back end takes an objective before the interface records it: one the
// back end refuses leaves the record as it was. The record's own refusal (a
// single objective with others) comes first.
py::object set_objective(tk::Args &a) {
    refuse_while_its_back_end_solves(a[0], "setObjective");
    // The back end receives the objective only while _flag_objective_n is None. Otherwise only
    // IModel.setObjective is called.
    if (tk::get_attr(a[0], QUOR_STR("_flag_objective_n")).is_none()) {
        py::object model = back(a[0]);
        // OwnCall is kept only for the span of the back-end call.
        backend::OwnCall own(model, "setObjective");
        tk::call_method(model, QUOR_STR("setObjective"), {a[1]});
    }
    call(a.global(QUOR_STR("IModel")), QUOR_STR("setObjective"), {a[0], a[1]});
    return py::none();
}

// (self, expr, index, priority=0, weight=1, name='')
py::object set_objective_n(tk::Args &a) {
    refuse_while_its_back_end_solves(a[0], "setObjectiveN");
    // The objective is forwarded unless _flag_objective_n is exactly False, so both None and True
    // reach the back end.
    if (tk::get_attr(a[0], QUOR_STR("_flag_objective_n")).ptr() != Py_False) {
        py::object model = back(a[0]);
        backend::OwnCall own(model, "setObjectiveN");
        // expr and index are passed by position; priority, weight and name are passed by keyword.
        tk::call_method(model, QUOR_STR("setObjectiveN"), {a[1], a[2]}, {a[3], a[4], a[5]},
                        QUOR_KWNAMES("priority", "weight", "name"));
    }
    call(a.global(QUOR_STR("IModel")), QUOR_STR("setObjectiveN"), {a[0], a[1], a[2], a[3], a[4], a[5]});
    return py::none();
}

// M None becomes the back end's INFINITY; the back end reads any other.
py::object big_m(py::handle model, py::handle M) {
    return M.is_none() ? infinity_of(model) : tk::borrow(M.ptr());
}

// (self, var_x, var_y, x_range, y_range, cmp_type=CmpType.EQUAL, M=None, name='')
py::object add_gen_constr_pwl(tk::Args &a) {
    py::object model = back(a[0]);
    // var_x, var_y, x_range and y_range are passed by position. When M is None, the back end's
    // INFINITY is sent in its place.
    tk::call_method(model, QUOR_STR("addGenConstrPWL"), {a[1], a[2], a[3], a[4]}, {a[5], big_m(model, a[6]), a[7]},
            QUOR_KWNAMES("cmp_type", "M", "name"));
    return py::none();
}

// (self, binvar, binval, lhs, sense, rhs, M=None, name='')
py::object add_gen_constr_indicator(tk::Args &a) {
    py::object model = back(a[0]);
    tk::call_method(model, QUOR_STR("addGenConstrIndicator"), {a[1], a[2], a[3], a[4], a[5]}, {big_m(model, a[6]), a[7]},
            QUOR_KWNAMES("M", "name"));
    return py::none();
}

// (self, resvar, var_abs, M=None, name='')
py::object add_gen_constr_abs(tk::Args &a) {
    py::object model = back(a[0]);
    tk::call_method(model, QUOR_STR("addGenConstrAbs"), {a[1], a[2]}, {big_m(model, a[3]), a[4]}, QUOR_KWNAMES("M", "name"));
    return py::none();
}

// (self, constrs, ok_num=1, cmp_type=CmpType.EQUAL, M=None, name=''): the name stays here (read by the reader).
py::object add_constr_or(tk::Args &a) {
    py::object model = back(a[0]);
    backend::OwnCall own(model, "addConstrOr");
    tk::call_method(model, QUOR_STR("addConstrOr"), {a[1]}, {a[2], a[3], big_m(model, a[4])},
            QUOR_KWNAMES("ok_num", "cmp_type", "M"));
    return py::none();
}

py::object write_(tk::Args &a) {
    tk::call_method(back(a[0]), QUOR_STR("write"), {a[1]}, {a[2]}, QUOR_KWNAMES("obfuscated"));
    return py::none();
}

py::object optimize(tk::Args &a) {
    // obj_type is passed by keyword, and the back end's status is returned as is.
    return tk::call_method(back(a[0]), QUOR_STR("optimize"), {}, {a[1]}, QUOR_KWNAMES("obj_type"));
}

py::object clear_(tk::Args &a) {
    // The steps run in this order: the solve check, IModel's record, the KPIs, then the back end.
    // A refusal therefore leaves all of them untouched, and a failure in IModel.clear leaves the
    // back end uncleared.
    refuse_while_its_back_end_solves(a[0], "clear");
    call(a.global(QUOR_STR("IModel")), QUOR_STR("clear"), {a[0]});
    call(a[0], QUOR_STR("clearKpis"));
    tk::call_method(back(a[0]), QUOR_STR("clear"), {});
    return py::none();
}

py::object value_expression(tk::Args &a) {
    py::handle e = a[1];
    // Plain ints and floats, including bools as int subclasses, are returned as their own value
    // without calling the back end.
    if (PyLong_Check(e.ptr()) || PyFloat_Check(e.ptr())) return tk::borrow(e.ptr());
    return tk::call_method(back(a[0]), QUOR_STR("valueExpression"), {e});
}

// These are the identifiers offered in __init__'s Literal annotation. Only CPLEX, GUROBI and
// SCIP_ORI have a branch of their own.
#define SOLVER_IDS "'SCIP', 'CBC', 'SAT', 'CLP', 'CPLEX', 'GLOP', 'BOP', 'GLPK', 'GUROBI', 'SCIP_ORI', 'HiGHS'"

void define_model(tk::Module &m) {
    auto c = m.cls("Model", py::make_tuple(m.get("IModel")));
    c.no_copies();
    c.doc("模型接口");
    // what the facade reads itself; the back end reads the rest
    auto ov = [&](const tk::Def &d) {
        std::string_view name = d.name;
        // Every method except these three goes to def_override unchanged. The three get a wrapper
        // that refuses another thread's solve before read_first's body runs.
        if (name != "setObjective" && name != "setObjectiveN" && name != "addConstrOr") return backend::def_override(m, c, d);
        tk::Def read = d;  // another thread's solve refused before anything is read
        read.body = [body = backend::read_first(d).body, op = d.name](tk::Args &a) {
            refuse_while_its_back_end_solves(a[0], op);
            return body(a);
        };
        return backend::def_override(m, c, read);
    };
    c.def({"__init__", "(self, solver_id: Literal[" SOLVER_IDS "] = 'SCIP', name: str = '')", init_});
    c.def({"__del__", "(self)", [](tk::Args &a) {  // a dropped model's back end lets go of its objective terms
               backend::let_go(a[0], QUOR_STR("_Model__model"), QUOR_STR("_objective_n_list"));
               return py::none();
           }});
    // Params is read from the back end on every access, so it always reflects the current back
    // end.
    c.property({"Params", "(self) -> Params", [](tk::Args &a) { return tk::get_attr(back(a[0]), QUOR_STR("Params")); }});
    ov({"Sum", "(self, expr_array)", forward("Sum", true)});
    ov({"setHint", "(self, start: list[tuple[IVar, Real]])", forward("setHint", false)});
    ov({"setTimeLimit", "(self, time_limit_seconds: int)", forward("setTimeLimit", false), "设置求解时间上限（秒）"});
    ov({"wall_time", "(self) -> float", forward("wall_time", true), "求解所花费的时间"});
    ov({"iterations", "(self)", forward("iterations", true)});
    ov({"nodes", "(self) -> Real", forward("nodes", true)});
    ov({"addVar",
        "(self, lb: Real = 0, ub=None, vtype: Vtype = Vtype.CONTINUOUS, name: str = '', scale_factor=None) -> IVar",
        add_var, "创建变量\n\n:param lb: 下界\n:param ub: 上界\n:param vtype: 变量类型\n:param name: 变量名称\n"
                 ":param scale_factor: 无效"});
    ov({"addVars",
        "(self, *indices, lb: Real = 0, ub=None, vtype: Vtype = Vtype.CONTINUOUS, name: str = '', scale_factor=None)",
        add_vars, "创建多维变量\n\n:param indices: 各维的下标\n:param lb: 下界\n:param ub: 上界\n"
                  ":param vtype: 变量类型\n:param name: 变量名称\n:param scale_factor: 无效"});
    ov({"getVars", "(self) -> list[IVar]", forward("getVars", true), "获取所有的变量对象"});
    ov({"getConstrs", "(self) -> list", forward("getConstrs", true), "获取所有的约束表达式"});
    // name is passed by keyword through forward's named flag, so a missing name lets the back end
    // apply its own default.
    ov({"addConstr", "(self, lin_expr, name: str = '') -> IConstraint", forward("addConstr", true, true), "向模型添加约束条件"});
    ov({"addConstrs", "(self, lin_exprs: list | Generator | tuple, name: str = '')", forward("addConstrs", false, true),
        "向模型添加多个约束条件"});
    ov({"setObjective", "(self, expr)", set_objective, "设置模型的单一目标"});
    ov({"setObjectiveN", "(self, expr, index: int, priority: int = 0, weight: float = 1, name: str = '')",
        set_objective_n, "多目标优化\n\n:param expr: 目标表达式\n:param index: 目标序号\n:param priority: 优先级\n"
                         ":param weight: 权重\n:param name: 目标名称"});
    ov({"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str = '')", forward("addGenConstrAnd", false, true),
        "和 addGenConstrAnd(y, [x1,x2])"});
    ov({"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str = '')", forward("addGenConstrOr", false, true),
        "或"});
    ov({"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str = '')",
        forward("addGenConstrXOr", false, true), "异或"});
    ov({"addGenConstrPWL",
        "(self, var_x: IVar, var_y: IVar, x_range: list[float], y_range: list[float], "
        "cmp_type: CmpType | list[CmpType] = CmpType.EQUAL, M=None, name: str = '')",
        add_gen_constr_pwl, "设置分段约束"});
    ov({"addGenConstrIndicator",
        "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs, M=None, name: str = '')",
        add_gen_constr_indicator, "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"});
    ov({"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str = '')", forward("addIndicator", false, true),
        "若 binvar 为 binval，则 constr 生效"});
    ov({"addGenConstrAbs", "(self, resvar, var_abs: IVar, M=None, name: str = '')", add_gen_constr_abs,
        "绝对值 resvar = |var_abs|"});
    ov({"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str = '')",
        forward("addGenConstrMultiply", false, true), "x * y = z"});
    ov({"addRange", "(self, expr, min_value: float | int, max_value: float | int, name: str = '')",
        forward("addRange", false, true), "添加范围约束"});
    ov({"addConstrOr",
        "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name: str = '')",
        add_constr_or, "约束的满足情况\n\n:param ok_num: 需要满足的个数，具体则根据cmpType"});
    ov({"numVars", "(self, vtype: Vtype | None = None) -> int", forward("numVars", true), "变量个数"});
    ov({"numConstraints", "(self) -> int", forward("numConstraints", true), "约束个数"});
    ov({"write", "(self, filename: str, obfuscated=False)", write_, "写入到文件"});
    ov({"read", "(self, path: str)", forward("read", false), "读取文件"});
    backend::property_override(m, c, {"ObjVal", "(self) -> Real",
                                      [](tk::Args &a) { return tk::get_attr(back(a[0]), QUOR_STR("ObjVal")); },
                                      "目标值"});
    ov({"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus", optimize, "优化目标"});
    ov({"clear", "(self)", clear_, "清空所有的目标和约束"});
    ov({"close", "(self)", forward("close", false), "关闭"});
    ov({"valueExpression", "(self, expression)", value_expression, "计算表达式的值。"});
    ov({"newIntervalVar", "(self, start, size, end, name: str = '')", forward("newIntervalVar", true, true), "创建变量： start+size=end"});
    ov({"addNoOverlap", "(self, interval_vars: list, M: int, name: str = '')", forward("addNoOverlap", false, true),
        "互相之间不重复"});
    ov({"setNumThreads", "(self, num_theads: int)", forward("setNumThreads", false), "设置线程的个数"});
    ov({"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", forward("calc_lbub_and_expr", true),
        "将线性约束分解为变量下界，变量上界，表达式。"});
    ov({"addGenConstrMax",
        "(self, target_expr, cmp_type: CmpType, max_array: list, name: str = '', M: Real | None = None)",
        forward("addGenConstrMax", false), "生成最大值约束"});
    ov({"addGenConstrMin",
        "(self, target_expr, cmp_type: CmpType, min_array: list, name: str = '', M: Real | None = None)",
        forward("addGenConstrMin", false), "生成最小值约束"});
    ov({"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", forward("addSOS", false),
        "添加SOS约束"});
    ov({"getVarType", "(self, var: IVar) -> Vtype", forward("getVarType", true), "检查变量的类型"});
    // The built class is released into model_type and kept for the life of the process, because
    // back() needs it on every call.
    model_type = reinterpret_cast<PyTypeObject *>(c.build().release().ptr());  // kept for the process
    // Model is registered as a facade whose back end is found through back(), with read set to
    // null.
    backend::BackEnd facade{.read = nullptr};
    facade.facade_of = [](py::handle self) { return back(self); };
    backend::set_back_end(reinterpret_cast<PyObject *>(model_type), facade);
}

void init(tk::Module &m) {
    m.import_from("typing", {"Any", "Literal"});
    m.import_from("collections.abc", {"Generator", "Sequence"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.utilx", {"pre_condition", "get_update_lub"});
    m.import_from("quor.interface_", {"IConstraint", "IModel", "IVar"});
    m.import_from("quor.constants", {"CmpType", "ObjType", "OptimizationStatus", "Params", "Vtype", "SOSType"});
    // Real is float | int, the union type that the annotations above refer to.
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));
    define_model(m);
}

}  // namespace
QUOR_MODULE("quor.model", init, {.postponed = true});
}  // namespace quor::model
