// quor.scipsolver: ScipSolver, the model interface carried out on pyscipopt,
// and _Constr, the handle of one of its rows. Variables are handed out as
// SCIPVar wrappers; objectives are collected and set at every optimize.
#include "toolkit/exit.h"
#include "func.h"
#include "interface_.h"
#include "scipsolver_internal.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace quor::scip {
namespace {

namespace op = tk::op;
using backend::call;
using backend::call_kw;

void keep(PyObject *&slot, py::object value) { Py_XSETREF(slot, value.release().ptr()); }
py::object obj(PyObject *p) { return tk::borrow(p); }

py::object infinity() { return py::int_(1000000000000LL); }

// self.<operation>(*args, **dict(zip(kwnames, keywords))) as quor's own call: the values it hands on are read
// (or quor's own), so it reads nothing again.
py::object own_call(py::handle self, py::handle operation, std::initializer_list<py::handle> args,
                    std::initializer_list<py::handle> keywords, py::handle kwnames) {
    backend::OwnCall own(self, PyUnicode_AsUTF8(operation.ptr()));
    return call_kw(self, operation, args, keywords, kwnames);
}

// IModel.<name>(*args), args[0] being self, as quor's own call.
py::object call_base(tk::Args &a, const char *name, const std::vector<PyObject *> &args) {
    py::object f = attr(a.global(QUOR_STR("IModel")), py::str(name));
    backend::OwnCall own(a[0], name);
    return tk::steal(PyObject_Vectorcall(f.ptr(), args.data(), args.size(), nullptr));
}

// The arguments of the call as read, self first.
std::vector<PyObject *> given(tk::Args &a) {
    std::vector<PyObject *> args;
    for (size_t i = 0; i < a.size(); ++i) args.push_back(a[i].ptr());
    return args;
}

// The body of an operation that IModel carries out.
tk::Body to_base(const char *name) {
    return [name](tk::Args &a) { return call_base(a, name, given(a)); };
}

// self.addConstr(row, name=name), for a row of quor's own and of the caller's.
py::object add_caller_row(py::handle self, py::handle row, py::handle name) {
    return own_call(self, QUOR_STR("addConstr"), {row}, {name}, QUOR_KWNAMES("name"));
}
py::object add_row(py::handle self, py::handle row, py::handle name) {
    backend::OwnRow own(row);
    return add_caller_row(self, row, name);
}

// self.addVar(vtype=Vtype.BINARY)
py::object add_binary(py::handle self) {
    return own_call(self, QUOR_STR("addVar"), {}, {k.vt_binary}, QUOR_KWNAMES("vtype"));
}

// ---- objective state ---------------------------------------------------------------

// SCIP holds the stored objective only from optimize (or write) on; a model
// read from a file keeps its own objective until one is set after the read.
void objective_changed(py::handle self) {
    tk::set_attr(self, QUOR_STR("_ScipSolver__objective_sent"), py::bool_(false));
    tk::set_attr(self, QUOR_STR("_ScipSolver__file_objective"), py::bool_(false));
}

bool flag(py::handle self, py::handle name) { return tk::truth(attr(self, name)); }

// ---- construction, variables and rows -------------------------------------------------

py::object new_model(tk::Args &a, py::handle self) {
    py::object model = a.global(QUOR_STR("Model"))(attr(self, QUOR_STR("_name")));
    live_models.add(model);
    return model;
}

void reset(tk::Args &a, py::handle self) {
    py::object model = new_model(a, self);
    tk::set_attr(self, QUOR_STR("_ScipSolver__model"), model);
    tk::set_attr(self, QUOR_STR("_ScipSolver__mine"), new_mine());
    tk::set_attr(self, QUOR_STR("_objective_n_list"), py::list());
    tk::set_attr(self, QUOR_STR("_flag_objective"), py::bool_(false));
    tk::set_attr(self, QUOR_STR("_num_inter_vars"), py::int_(0));
    tk::set_attr(self, QUOR_STR("_num_binary_vars"), py::int_(0));
    tk::set_attr(self, QUOR_STR("_num_coutinuous_vars"), py::int_(0));
    tk::set_attr(self, QUOR_STR("_ScipSolver__epigraph"), py::none());
    tk::set_attr(self, QUOR_STR("_ScipSolver__lp_duals"), py::bool_(false));
    objective_changed(self);
}

// (self, solver_id='SCIP_ORI', name='')
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    call(a.global(QUOR_STR("IModel")), QUOR_STR("__init__"), {self, a[1], a[2]});
    tk::set_attr(self, QUOR_STR("_name"), a[2]);
    reset(a, self);
    tk::set_attr(self, QUOR_STR("_ScipSolver__former"), py::list());
    return py::none();
}

// 0 + e0 + e1 + ...: an Expr that only this fold holds is extended in place,
// so the sum takes linear time (pyscipopt's + copies the whole term table).
py::object sum_(tk::Args &a) {
    py::object items = tk::steal(PySequence_Fast(a[1].ptr(), "Sum: expr_array must be iterable"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **v = PySequence_Fast_ITEMS(items.ptr());
    bool scip = false;
    for (Py_ssize_t i = 0; i < n && !scip; ++i) scip = is_scip_expr(v[i]);
    if (!scip) return tk::builtin("sum")(items);
    py::object r = py::int_(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (Py_IS_TYPE(r.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type)) && Py_REFCNT(r.ptr()) == 1)
            r = tk::steal(PyNumber_InPlaceAdd(r.ptr(), v[i]));
        else
            r = tk::steal(PyNumber_Add(r.ptr(), v[i]));
    }
    return r;
}

py::object set_hint(tk::Args &a) {
    py::handle self = a[0];
    Held h = held(self);
    py::handle model = h.model;
    prepare_change(self, h);
    py::object sol = call(model, QUOR_STR("createSol"));
    for (py::handle pair : a[1])  // (variable, finite number) pairs, as read
        call(model, QUOR_STR("setSolVal"), {sol, attr(item(pair, 0), QUOR_STR("var")), item(pair, 1)});
    if (tk::truth(call(model, QUOR_STR("checkSol"), {sol}))) {
        tk::print_values(tk::unicode("✅ 初始解可行！"));
        call(model, QUOR_STR("addSol"), {sol});
    } else {
        tk::print_values(tk::unicode("❌ 初始解不可行，不会被使用"));
    }
    return py::none();
}

py::object model_call(tk::Args &a, py::handle name) { return call(model_of(a[0]), name); }

// The SCIP type letter and the counter of a Vtype member. A plain letter or
// None would make a binary without a word.
std::pair<py::handle, py::handle> type_of(py::handle vtype) {
    PyObject *v = vtype.ptr();
    if (v == k.vt_continuous || (v != k.vt_integer && v != k.vt_binary && equals(vtype, k.vt_continuous)))
        return {QUOR_STR("C"), QUOR_STR("_num_coutinuous_vars")};
    if (v == k.vt_integer || (v != k.vt_binary && equals(vtype, k.vt_integer)))
        return {QUOR_STR("I"), QUOR_STR("_num_inter_vars")};
    if (v == k.vt_binary || equals(vtype, k.vt_binary)) return {QUOR_STR("B"), QUOR_STR("_num_binary_vars")};
    backend::refuse_vtype(vtype);
}

// SCIPVar(var, model), through the class the module names.
py::object wrap(py::handle var, py::handle model) {
    py::object cls = tk::global(k.globals, QUOR_STR("SCIPVar"));
    if (cls.is(wrapper_class())) return make_wrapper(var, model);
    return tk::steal(PyObject_CallFunctionObjArgs(cls.ptr(), var.ptr(), model.ptr(), nullptr));
}

py::object new_var(py::handle model, Mine *mine, py::handle name, py::handle lb, py::handle ub, py::handle letter) {
    py::object var = call_kw(model, QUOR_STR("addVar"), {name}, {lb, ub, letter}, QUOR_KWNAMES("lb", "ub", "vtype"));
    mine->insert(var.ptr());
    strict(mine);
    return wrap(var, model);
}

// A bound as SCIP takes it: None (SCIP's infinity) when open, a NaN refused.
py::object scip_bound(py::handle v, double sign, const char *what) {
    double d = 0.0;
    if (!backend::as_double(v, d)) return tk::borrow(v.ptr());
    if (std::isnan(d)) backend::refuse_nan("addVar", what);
    return backend::opens_bound(d, sign) ? py::none() : tk::borrow(v.ptr());
}

// (self, lb=0.0, ub=INFINITY, vtype=Vtype.CONTINUOUS, name='')
py::object add_var(tk::Args &a) {
    py::handle self = a[0];
    py::object lb = scip_bound(a[1], -1.0, "the lower bound"), ub = scip_bound(a[2], 1.0, "the upper bound");
    auto [letter, counter] = type_of(a[3]);
    Held h = held(self);
    prepare_change(self, h);
    tk::Fields(self).increment(counter);
    return new_var(h.model, h.mine, a[4], lb, ub, letter);
}

// (self, *indices, lb, ub, vtype, name): what the interface's addVars makes
// through this addVar, key by key, without a method call per key. A
// subclass's own addVar is called per key.
py::object add_vars(tk::Args &a) {
    py::handle self = a[0], vtype = a[4], name = a[5];
    if (!interface_::default_add_vars(a.global(QUOR_STR("IModel")), self, k.add_var_function))
        return backend::interface_add_vars(a);
    py::object lb = scip_bound(a[2], -1.0, "the lower bound"), ub = scip_bound(a[3], 1.0, "the upper bound");

    py::object keys = interface_::var_keys(a[1], k.get_combinations);
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    py::list names;  // every key's name before the first variable
    for (py::handle key : keys) {
        names.append(func::name_str_of(name, key));
        backend::check_name("addVars", names[PyList_GET_SIZE(names.ptr()) - 1]);
    }
    std::vector<py::object> vars;
    vars.reserve(static_cast<size_t>(n));
    if (n > 0) {
        auto [letter, counter] = type_of(vtype);
        Held h = held(self);
        prepare_change(self, h);
        py::object before = attr(self, counter);
        Py_ssize_t made = 0;
        auto settle = [&] { tk::set_attr(self, counter, op::add(before, py::int_(made))); };
        try {
            for (Py_ssize_t i = 0; i < n; ++i) {
                ++made;  // counted before SCIP is called, as addVar counts
                vars.push_back(new_var(h.model, h.mine, PyList_GET_ITEM(names.ptr(), i), lb, ub, letter));
            }
        } catch (...) {
            settle();
            throw;
        }
        settle();
    }
    // What tupledict would store from (key, wrapper) pairs, without the pairs.
    py::dict entries;
    for (size_t i = 0; i < vars.size(); ++i)
        tk::check(PyDict_SetItem(entries.ptr(), PyList_GET_ITEM(keys.ptr(), i), vars[i].ptr()));
    return tk::borrow(k.tupledict_class)(entries);
}

py::object get_vars(tk::Args &a) {
    Held h = held(a[0]);
    py::object vars = tk::steal(PySequence_List(call(h.model, QUOR_STR("getVars")).ptr()));
    Py_ssize_t n = PyList_GET_SIZE(vars.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        h.mine->insert(PyList_GET_ITEM(vars.ptr(), i));
        py::object w = wrap(PyList_GET_ITEM(vars.ptr(), i), h.model);
        PyList_SetItem(vars.ptr(), i, w.release().ptr());
    }
    return vars;
}

// Where a _Constr keeps its model and row.
Py_ssize_t constr_model_offset = 0, constr_ct_offset = 0;

newfunc constr_new = nullptr;  // _Constr's tp_new as made

// _Constr(model, ct), without looking up and binding __init__ while the
// module's _Constr is ours as made.
py::object make_constr(py::handle model, py::handle ct) {
    py::object cls = tk::global(k.globals, QUOR_STR("_Constr"));
    auto *type = reinterpret_cast<PyTypeObject *>(k.constr_type);
    if (cls.ptr() != k.constr_type || type->tp_new != constr_new ||
        _PyType_Lookup(type, QUOR_STR("__init__").ptr()) != k.constr_init)
        return tk::steal(PyObject_CallFunctionObjArgs(cls.ptr(), model.ptr(), ct.ptr(), nullptr));
    static PyObject *no_args = PyTuple_New(0);
    py::object self = tk::steal(type->tp_new(type, no_args, nullptr));
    char *base = reinterpret_cast<char *>(self.ptr());
    // fresh slots, still empty
    *reinterpret_cast<PyObject **>(base + constr_model_offset) = Py_NewRef(model.ptr());
    *reinterpret_cast<PyObject **>(base + constr_ct_offset) = Py_NewRef(ct.ptr());
    return self;
}

// (self, lin_expr, name)
py::object add_constr(tk::Args &a) {
    Held h = held(a[0]);
    py::object row = checked_row(a[0], h, a[1], "addConstr");
    prepare_change(a[0], h);
    return make_constr(h.model, call(h.model, QUOR_STR("addCons"), {row, a[2]}));
}

py::object add_constrs(tk::Args &a) {
    py::handle self = a[0];
    // every row is checked before SCIP sees the first
    py::object rows = tk::steal(PySequence_List(a[1].ptr()));
    Held h = held(self);
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
            py::object row = checked_row(self, h, PyList_GET_ITEM(rows.ptr(), i), "addConstrs");
            tk::check(PyList_SetItem(rows.ptr(), i, row.release().ptr()));
        }
    } catch (py::error_already_set &) {
        // once strict, a variable not the model's in any row comes first
        if (strict(h.mine))
            for (py::handle row : rows) check_row_vars(self, row, "addConstrs");
        throw;
    }
    prepare_change(self, h);
    call(h.model, QUOR_STR("addConss"), {rows, a[2]});
    return py::none();
}

py::object num_vars(tk::Args &a) {
    py::handle self = a[0], vtype = a[1];
    if (vtype.ptr() == k.vt_continuous) return attr(self, QUOR_STR("_num_coutinuous_vars"));
    if (vtype.ptr() == k.vt_integer) return attr(self, QUOR_STR("_num_inter_vars"));
    if (vtype.ptr() == k.vt_binary) return attr(self, QUOR_STR("_num_binary_vars"));
    return op::add(op::add(attr(self, QUOR_STR("_num_binary_vars")), attr(self, QUOR_STR("_num_coutinuous_vars"))),
                   attr(self, QUOR_STR("_num_inter_vars")));
}

py::object clear_(tk::Args &a) {
    retire_model(a[0], "clear() or close()");
    // the former model's variables and rows keep their names and bounds, not their values
    mark_replaced(model_of(a[0]), "clear() or close()", false);
    reset(a, a[0]);
    mine_of(a[0])->strict = true;
    return py::none();
}

// "BINARY" / "B" and "INTEGER" / "I"; everything else is continuous.
py::object get_var_type(tk::Args &a) {
    return obj(vtype_of(k.vtype(attr(a[1], QUOR_STR("var")))));
}

// ---- objectives and solving -------------------------------------------------------------

// (self, expr) of setObjective, (self, expr, index, priority=0, weight=1, name='')
// of setObjectiveN: the objective (its variables read with the arguments) checked, then stored (times its
// weight). With objectives stored before it, their sum, which optimize hands to SCIP, is checked too.
py::object set_objective(tk::Args &a) {
    py::object weight = a.size() > 2 ? backend::objective_n(a[2], a[3], a[4]).weight : py::object();
    const char *operation = weight ? "setObjectiveN" : "setObjective";
    py::object stored = weight ? op::mul(a[1], weight) : tk::borrow(a[1].ptr());
    check_objective(a[0], py::handle(), stored, operation);  // its numbers times the weight
    py::list objectives = tk::steal(PySequence_List(attr(a[0], QUOR_STR("_objective_n_list")).ptr()));
    objectives.append(stored);
    py::object sum;
    try {
        if (objectives.size() > 1) sum = call(a[0], QUOR_STR("sum"), {objectives});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;  // a sum SCIP cannot take goes to optimize's nonlinear recipe
    }
    if (sum) check_objective(a[0], py::handle(), sum, operation);
    call(attr(a[0], QUOR_STR("_objective_n_list")), QUOR_STR("append"), {stored});
    objective_changed(a[0]);
    return py::none();
}

// SCIP's limits/time takes up to 1e20 seconds, numerics/feastol and
// numerics/dualfeastol 1e-17 to 1e-3.
constexpr backend::SettingRanges scip_ranges{1e20, HUGE_VAL, 1e-17, 1e-3};

py::object set_params(tk::Args &a) {
    py::handle self = a[0];
    py::object model = model_of(self);
    py::object params = attr(self, QUOR_STR("_params"));
    backend::check_settings(params, scip_ranges);
    auto set = [&](const char *name, py::handle value) { call(model, QUOR_STR("setParam"), {tk::unicode(name), value}); };
    py::object limit = attr(params, QUOR_STR("TimeLimit"));
    if (tk::truth(limit)) call(self, QUOR_STR("setTimeLimit"), {limit});
    set("display/verblevel", py::int_(tk::truth(attr(params, QUOR_STR("EnableOutput"))) ? 4 : 0));
    py::object gap = attr(params, QUOR_STR("MIPGap"));
    if (tk::truth(gap)) set("limits/gap", gap);
    py::object precision = attr(params, QUOR_STR("Precision"));
    if (tk::truth(precision)) {
        set("numerics/feastol", precision);
        set("numerics/dualfeastol", precision);
    }
    return py::none();
}

// Takes back the epigraph variable and row of the last nonlinear objective.
void drop_epigraph(py::handle self, py::handle model) {
    py::object epigraph = attr(self, QUOR_STR("_ScipSolver__epigraph"));
    if (epigraph.is_none()) return;
    tk::set_attr(self, QUOR_STR("_ScipSolver__epigraph"), py::none());
    auto parts = tk::unpack(epigraph, 2);
    if (!parts[1].is_none()) call(model, QUOR_STR("delCons"), {parts[1]});
    if (!parts[0].is_none()) {
        mine_of(self)->erase(parts[0].ptr());  // pyscipopt lets the object go
        call(model, QUOR_STR("delVar"), {parts[0]});
    }
}

// Of the original problem: pyscipopt counts the presolved one by default.
py::object count_of(py::handle model, const char *method) {
    return call_kw(model, py::str(method), {}, {Py_False}, QUOR_KWNAMES("transformed"));
}

// The objective through pyscipopt's epigraph recipe; what the recipe added is
// remembered so that the next optimize takes it back.
void set_nonlinear(tk::Args &a, py::handle self, py::handle model, py::handle sense) {
    py::object objective = call(self, QUOR_STR("sum"), {attr(self, QUOR_STR("_objective_n_list"))});
    py::object nvars = count_of(model, "getNVars"), nconss = count_of(model, "getNConss");
    auto remember = [&]() {
        py::object var = py::none(), cons = py::none();
        if (op::test(count_of(model, "getNVars"), nvars, Py_GT))
            var = item(call(model, QUOR_STR("getVars")), -1);
        if (op::test(count_of(model, "getNConss"), nconss, Py_GT))
            cons = item(count_of(model, "getConss"), -1);
        if (!var.is_none() || !cons.is_none())
            tk::set_attr(self, QUOR_STR("_ScipSolver__epigraph"), py::make_tuple(var, cons));
    };
    try {
        a.global(QUOR_STR("set_nonlinear_objective"))(model, objective, sense);
    } catch (py::error_already_set &) {
        remember();
        throw;
    }
    remember();
}

// The sum of the stored terms as SCIP's objective with `sense`.
void send_objective(tk::Args &a, py::handle self, py::handle model, py::handle sense, const char *operation) {
    // A sum that fails goes to the nonlinear recipe below, as setObjective's failures do.
    py::object objective;
    try {
        objective = call(self, QUOR_STR("sum"), {attr(self, QUOR_STR("_objective_n_list"))});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (objective) check_objective(self, model, objective, operation);
    drop_epigraph(self, model);
    try {
        if (!objective) objective = call(self, QUOR_STR("sum"), {attr(self, QUOR_STR("_objective_n_list"))});
        call(model, QUOR_STR("setObjective"), {objective, sense});
    } catch (py::error_already_set &e) {
        // Interrupts pass; any other failure goes to the nonlinear recipe.
        if (!e.matches(PyExc_Exception)) throw;
        set_nonlinear(a, self, model, sense);
    }
    tk::set_attr(self, QUOR_STR("_ScipSolver__objective_sent"), py::bool_(true));
}

// SCIP's duals are valid only for a linear program solved without presolving
// and propagation, with no presolving in the LP solver (its simplifier gave
// some rows a dual of 0), and with no cutoff in the LP (a second solve would
// stop the LP at the known optimum, without duals): a model without integer
// variables is solved so; a model with them gets SCIP's own settings back.
const std::pair<const char *, int> DUAL_SETTINGS[] = {{"presolving/maxrounds", 0},
                                                      {"propagating/maxrounds", 0},
                                                      {"propagating/maxroundsroot", 0},
                                                      {"lp/presolving", 0},
                                                      {"lp/disablecutoff", 1}};

void settle_dual_settings(py::handle self, py::handle model) {
    py::object ints = op::add(call(model, QUOR_STR("getNIntVars")), call(model, QUOR_STR("getNBinVars")));
    bool lp = !tk::truth(ints);
    bool set = flag(self, QUOR_STR("_ScipSolver__lp_duals"));
    if (lp == set) return;
    for (auto [name, value] : DUAL_SETTINGS) {
        if (lp) call(model, QUOR_STR("setParam"), {tk::unicode(name), py::int_(value)});
        else call(model, QUOR_STR("resetParam"), {tk::unicode(name)});
    }
    tk::set_attr(self, QUOR_STR("_ScipSolver__lp_duals"), py::bool_(lp));
}

py::object optimize_(tk::Args &a) {
    py::handle self = a[0];
    call(self, QUOR_STR("_set_params"));
    py::object model = model_of(self);
    bool minimize = equals(a[1], k.obj_minimize);
    prepare_change(self, model, false);
    if (flag(self, QUOR_STR("_ScipSolver__file_objective")))
        call(model, minimize ? QUOR_STR("setMinimize") : QUOR_STR("setMaximize"));
    else
        send_objective(a, self, model, tk::unicode(minimize ? "minimize" : "maximize"), "optimize");
    mine_of(self)->solved = true;
    settle_dual_settings(self, model);
    drop_solution(model);
    one_variable_duals.drop(model);
    // SCIP catches Ctrl-C itself while it solves and stops as on a limit.
    // Only a solve on the main thread does: SCIP's handler is the process's,
    // and solves in other threads may overlap with it and each other.
    backend::SolveInterrupt interrupt;
    call(model, QUOR_STR("setParam"), {QUOR_STR("misc/catchctrlc"), py::bool_(interrupt.active())});
    // The solve gives up the GIL; other threads' reads of this model's
    // variables and rows are refused meanwhile, as its calls are.
    backend::Solving running(model);
    tk::long_call([&] { return call(model, QUOR_STR("optimizeNogil")); });
    py::object status = call(model, QUOR_STR("getStatus"));
    bool optimal = equals(status, QUOR_STR("optimal"));
    bool found = optimal || op::test(call(model, QUOR_STR("getNSols")), py::int_(0), Py_GT);
    bool unbounded = equals(status, QUOR_STR("unbounded"));
    // After an unbounded linear program SCIP holds a point along the ray, at its
    // infinity (and no duals); a MIP's best solution may be such a point too.
    if (found && unbounded)
        found = !flag(self, QUOR_STR("_ScipSolver__lp_duals")) &&
                std::fabs(to_double(call(model, QUOR_STR("getSolObjVal"), {call(model, QUOR_STR("getBestSol"))}))) <
                    to_double(call(model, QUOR_STR("infinity")));
    // A solve stopped while solving answers the values of its last LP as the
    // solution's: without a solution none is kept, and every read is refused.
    if (!found) keep_solution(model, py::none(), py::none());
    py::object result;
    if (optimal)
        result = obj(k.optimal);
    else if (equals(status, QUOR_STR("infeasible")))
        result = obj(k.infeasible);
    else if (unbounded)
        result = obj(k.unbounded);
    else
        result = obj(found ? k.feasible : k.error);
    interrupt.finish(equals(status, QUOR_STR("userinterrupt")));
    return result;
}

// ---- model files -----------------------------------------------------------------------

// The file holds the objective set so far, with the sense of the last optimize.
py::object write_(tk::Args &a) {
    py::handle self = a[0];
    backend::check_filename(a[1]);
    py::object model = model_of(self);
    if (!flag(self, QUOR_STR("_ScipSolver__objective_sent")) && !flag(self, QUOR_STR("_ScipSolver__file_objective"))) {
        prepare_change(self, model);
        send_objective(a, self, model, call(model, QUOR_STR("getObjectiveSense")), "write");
    }
    call(model, QUOR_STR("writeProblem"), {a[1]});
    return py::none();
}

// The file's objective stays until an objective is set after the read; the
// objectives stored before it are dropped. The file goes into a new SCIP
// model with the settings of the former one: SCIP frees a problem it reads
// over, and the variables and rows of the former model, refused by name
// from then on, would read freed memory.
py::object read_(tk::Args &a) {
    py::handle self = a[0];
    backend::check_not_a_folder(a[1]);
    py::object former = model_of(self);
    py::object model = new_model(a, self);
    py::object defaults = call(model, QUOR_STR("getParams"));
    py::dict changed;
    for (auto item : py::reinterpret_borrow<py::dict>(call(former, QUOR_STR("getParams")))) {
        PyObject *d = PyDict_GetItemWithError(defaults.ptr(), item.first.ptr());
        if (!d && PyErr_Occurred()) throw py::error_already_set();
        if (!d || !op::test(d, item.second, Py_EQ)) changed[item.first] = item.second;
    }
    call(model, QUOR_STR("setParams"), {changed});
    call(model, QUOR_STR("readProblem"), {a[1]});
    if (!tk::truth(count_of(model, "getNVars")) && !tk::truth(count_of(model, "getNConss")) && !backend::names_a_model_section(a[1]))
        backend::refuse_no_model(a[1]);
    py::object mine = new_mine();
    auto *vars = static_cast<Mine *>(PyCapsule_GetPointer(mine.ptr(), MINE_CAPSULE));
    for (py::handle v : call_kw(model, QUOR_STR("getVars"), {}, {Py_False}, QUOR_KWNAMES("transformed")))
        vars->insert(v.ptr());
    mark_replaced(former, "read()", true);
    retire_model(self, "read()");
    tk::set_attr(self, QUOR_STR("_ScipSolver__model"), model);
    tk::set_attr(self, QUOR_STR("_ScipSolver__mine"), mine);
    vars->strict = true;
    tk::set_attr(self, QUOR_STR("_objective_n_list"), py::list());
    tk::set_attr(self, QUOR_STR("_ScipSolver__epigraph"), py::none());
    objective_changed(self);
    tk::set_attr(self, QUOR_STR("_ScipSolver__file_objective"), py::bool_(true));
    return py::none();
}

// ---- general constraints ----------------------------------------------------------------

// (self, binvar, binval, lhs, sense, rhs, M, name): the side read at the door
// and judged with the row's constants gathered on it. An expression on the
// right goes to the left: a big-M row beside both constants would lose the
// big-M in their doubles. A side that the judge opens goes as lhs's terms
// against INFINITY on the open side, which pyscipopt's comparison would take
// with the constant moved onto it; an equality far out keeps its other side.
py::object add_gen_constr_indicator(tk::Args &a) {
    const char *operation = "addGenConstrIndicator";
    backend::Num w = backend::num_whole(0.0);
    py::object lhs = tk::borrow(a[3].ptr()), rhs = py::int_(0);
    if (backend::read_num(a[5], w, operation, "the right-hand side"))
        rhs = backend::num_object(w);
    else  // an expression: a nonlinear one of pyscipopt's is refused against a variable of quor's
        lhs = op::sub(lhs, backend::side_number(a[5], operation, "the right-hand side", a[3]));
    double sense = a[4].ptr() == k.cmp_ge ? -1.0 : a[4].ptr() == k.cmp_eq ? 0.0 : 1.0;
    backend::Judged g = backend::judge_side(w, backend::expr_constant_num(lhs, operation), sense, operation);
    // IModel's with lhs, the sense and rhs in place of those given
    auto base = [&](py::handle l, PyObject *s, py::handle r) {
        std::vector<PyObject *> args = given(a);
        args[3] = l.ptr(), args[4] = s, args[5] = r.ptr();
        call_base(a, operation, args);
    };
    py::object terms;
    if (!g.never && (g.open || g.sense != sense) && (terms = without_constant(lhs))) {
        if (sense == 0.0) base(lhs, g.sense > 0 ? k.cmp_le : k.cmp_ge, rhs);  // the side kept, as written
        double open = g.open ? sense : -g.sense;
        base(terms, open > 0 ? k.cmp_le : k.cmp_ge, open > 0 ? infinity() : op::neg(infinity()));
        return py::none();
    }
    base(lhs, a[4].ptr(), rhs);
    return py::none();
}

// (self, expr, min_value, max_value, name): both sides read at the door and
// judged with the constant of expr gathered on them before either row is
// added; each row goes as the terms of expr against its judged side (an open
// one INFINITY, which the row reads as open), since pyscipopt's comparison
// would move the constant onto a side as a double.
py::object add_range(tk::Args &a) {
    py::handle self = a[0], expr = a[1], name = a[4];
    backend::Num lo, hi;
    bool l_number = backend::read_num(a[2], lo, "addRange", "min_value");
    bool h_number = backend::read_num(a[3], hi, "addRange", "max_value");
    if (!l_number || !h_number || !PyObject_TypeCheck(expr.ptr(), reinterpret_cast<PyTypeObject *>(k.expr_type)))
        return call_base(a, "addRange", given(a));
    backend::Num c = backend::expr_constant_num(expr, "addRange");
    backend::Judged l = backend::judge_side(lo, c, -1.0, "addRange"), h = backend::judge_side(hi, c, 1.0, "addRange");
    py::object terms = backend::num_is_zero(c) ? tk::borrow(expr.ptr()) : without_constant(expr);
    // a side that never holds: an infinity against it, which no point meets
    auto side = [](const backend::Judged &j, double sign) {
        if (j.open) return sign > 0 ? infinity() : op::neg(infinity());
        return j.never ? py::float_(-sign * HUGE_VAL) : backend::num_float(j.value);
    };
    add_caller_row(self, op::ge(terms, side(l, -1.0)), name);
    add_caller_row(self, op::le(terms, side(h, 1.0)), name);
    return py::none();
}

// (self, binvar, binval, constr, name), each read with the arguments (operand): SCIP's indicator takes one
// side; an equality or a range becomes two indicators on the same binary.
py::object add_indicator(tk::Args &a) {
    py::handle self = a[0], binvar = a[1], binval = a[2], constr = a[3], name = a[4];
    Held h = held(self);
    prepare_change(self, h);
    // A side left open holds whatever binvar is: its row goes as the caller's.
    auto add = [&](py::handle c, bool open) {
        open ? add_caller_row(self, c, name) : k.add_indicator(h.model, c, wrapped(binvar), binval, name);
    };
    if (!is_row(constr)) {
        add(constr, false);
        return py::none();
    }
    py::object l = k.lhs(constr), r = k.rhs(constr);
    double ld = 0.0, rd = 0.0;
    bool has_l = !l.is_none() && backend::as_double(l, ld), has_r = !r.is_none() && backend::as_double(r, rd);
    if ((has_l && backend::never_met(ld, -1.0)) || (has_r && backend::never_met(rd, 1.0))) {
        backend::fix_other_value(self, binvar, binval, name);
        return py::none();
    }
    bool open_l = has_l && backend::opens_bound(ld, -1.0), open_r = has_r && backend::opens_bound(rd, 1.0);
    if (l.is_none() || r.is_none()) {
        add(constr, open_l || open_r);
        return py::none();
    }
    add(op::ge(k.expr(constr), l), open_l);
    add(op::le(k.expr(constr), r), open_r);
    return py::none();
}

// (self, resvar, var_abs, M, name)
py::object add_gen_constr_abs(tk::Args &a) {
    py::handle self = a[0], resvar = a[1], var_abs = a[2], name = a[4];
    py::object M = tk::borrow(a[3].ptr());
    py::object x = own_call(self, QUOR_STR("addVars"), {py::int_(2)}, {QUOR_STR("")}, QUOR_KWNAMES("name"));
    if (bigm::is_open(M)) {
        // |var_abs| <= max(|lo|, |hi|) over its bounds.
        bigm::Rows rows(self, "addGenConstrAbs", name);
        auto [lo, hi] = rows.bounds(var_abs);
        M = rows.m(std::fmax(std::fabs(lo), std::fabs(hi)));
    }
    py::object x0 = tk::steal(PyObject_GetItem(x.ptr(), py::int_(0).ptr()));
    py::object x1 = tk::steal(PyObject_GetItem(x.ptr(), py::int_(1).ptr()));
    add_row(self, op::eq(var_abs, op::sub(x0, x1)), name);
    add_row(self, op::eq(resvar, op::add(x0, x1)), name);
    py::object y = add_binary(self);
    add_row(self, op::le(x0, op::mul(y, M)), name);
    add_row(self, op::le(x1, op::mul(op::sub(py::int_(1), y), M)), name);
    return py::none();
}

// A bound as a row coefficient: one at or beyond +-INFINITY (SCIP's infinity
// included) counts as +-INFINITY.
py::object clamp(py::handle bound) {
    if (!bigm::is_unbounded(bound)) return tk::borrow(bound.ptr());
    py::object inf = infinity();
    return to_double(bound) < 0 ? op::neg(inf) : inf;
}

// (self, z, vars_, name)
py::object add_gen_constr_multiply(tk::Args &a) {
    py::handle self = a[0], z = a[1], factors = a[2], name = a[3];
    call_base(a, "addGenConstrMultiply", given(a));
    auto [x, y] = backend::binary_first(factors);
    // Exact over y in [L, U]: x = 1 gives z = y, x = 0 gives z = 0.
    py::object L = clamp(attr(y, QUOR_STR("LB"))), U = clamp(attr(y, QUOR_STR("UB")));
    backend::product_rows(z, x, y, L, U, [&](py::object row) { add_row(self, row, name); });
    return py::none();
}

py::object calc_lbub_and_expr(tk::Args &a) {
    py::handle self = a[0], constr = a[1];
    py::object lhs = attr(constr, QUOR_STR("_lhs")), rhs = attr(constr, QUOR_STR("_rhs"));
    py::object lb = lhs.is_none() ? op::neg(attr(self, QUOR_STR("INFINITY"))) : lhs;
    py::object ub = rhs.is_none() ? attr(self, QUOR_STR("INFINITY")) : rhs;
    return py::make_tuple(lb, ub, attr(constr, QUOR_STR("expr")));
}

// (self, constrs, ok_num=1, cmp_type=CmpType.EQUAL, M=None, name='')
py::object add_constr_or(tk::Args &a) {
    py::handle self = a[0], constrs = a[1], name = a[5];
    // every row read and judged (read_operand) before anything is added
    std::vector<backend::OrRow> rows;
    for (py::handle c : constrs) {
        auto parts = tk::unpack(call(self, QUOR_STR("calc_lbub_and_expr"), {c}), 3);
        rows.push_back(backend::or_row(parts[0], parts[1], parts[2]));
    }
    backend::add_or_rows(self, backend::or_args(a[3], a[2], a[4]), rows, name);
    return py::none();
}

// (self, interval_vars, M, name)
py::object add_no_overlap(tk::Args &a) {
    py::handle self = a[0], name = a[3];
    if (a[2].is_none()) tk::raise(PyExc_RuntimeError, "scip addNoOverlap 需显式指定 M");
    py::object intervals = PyList_Check(a[1].ptr()) ? tk::borrow(a[1].ptr()) : tk::steal(PySequence_List(a[1].ptr()));
    backend::no_overlap_rows(intervals, a[2], [&] { return add_binary(self); },
                             [&](py::handle row) { add_row(self, row, name); });
    return py::none();
}

// ---- declarations -------------------------------------------------------------------------

void define_constr(tk::Module &m) {
    auto c = m.cls("_Constr");
    c.attr("__slots__", py::make_tuple(QUOR_STR("_Constr__model"), QUOR_STR("_Constr__ct"), QUOR_STR("__dict__"),
                                       QUOR_STR("__weakref__")));
    keep(k.constr_init, c.def({"__init__", "(self, m, ct)", [](tk::Args &a) -> py::object {
                                  tk::set_attr(a[0], QUOR_STR("_Constr__model"), a[1]);
                                  tk::set_attr(a[0], QUOR_STR("_Constr__ct"), a[2]);
                                  return py::none();
                              }}));
    c.property({"Pi", "(self)", pi});
    keep(k.constr_type, c.build());
    constr_new = reinterpret_cast<PyTypeObject *>(k.constr_type)->tp_new;
    constr_model_offset = slot_offset(k.constr_type, "_Constr__model");
    constr_ct_offset = slot_offset(k.constr_type, "_Constr__ct");
}

void define_solver(tk::Module &m) {
    auto c = m.cls("ScipSolver", py::make_tuple(m.get("IModel")));
    c.no_copies(true);
    auto ov = [&](const tk::Def &d) { backend::def_override(m, c, backend::one_thread_at_a_time(d)); };
    c.def({"__init__", "(self, solver_id='SCIP_ORI', name='')", init_});
    ov({"Sum", "(self, expr_array) -> float", sum_});
    ov({"setHint", "(self, start: list[tuple[IVar, Real]])", set_hint});
    ov({"setTimeLimit", "(self, time_limit_seconds)", [](tk::Args &a) -> py::object {
            backend::check_setting(a[1], "setTimeLimit: time_limit_seconds", 0.0, scip_ranges.time_hi);
            call(model_of(a[0]), QUOR_STR("setParam"), {QUOR_STR("limits/time"), a[1]});
            return py::none();
        }});
    ov({"wall_time", "(self)", [](tk::Args &a) { return model_call(a, QUOR_STR("getSolvingTime")); }});
    ov({"iterations", "(self)", [](tk::Args &a) { return model_call(a, QUOR_STR("getNLPIterations")); }});
    ov({"nodes", "(self)", [](tk::Args &a) { return model_call(a, QUOR_STR("getNTotalNodes")); }});
    ov({"addVar", "(self, lb: Real = 0.0, ub: Real = INFINITY, vtype: Vtype = Vtype.CONTINUOUS, name: str = '') -> IVar",
        add_var});
    ov({"addVars", "(self, *indices, lb=0.0, ub=INFINITY, vtype=Vtype.CONTINUOUS, name='')", add_vars});
    ov({"getVars", "(self) -> list[IVar]", get_vars});
    ov({"getConstrs", "(self)", [](tk::Args &a) { return count_of(model_of(a[0]), "getConss"); }});
    ov({"addConstr", "(self, lin_expr, name) -> IConstraint", add_constr});
    ov({"addConstrs", "(self, lin_exprs, name)", add_constrs});
    ov({"setObjective", "(self, expr)", set_objective});
    ov({"setObjectiveN", "(self, expr, index: int, priority: int = 0, weight: float = 1, name: str = '')",
        set_objective});
    ov({"addGenConstrAnd", "(self, resvar, varList: list[IVar], name: str)", to_base("addGenConstrAnd"),
        "和 addGenConstrAnd(y, [x1,x2])"});
    ov({"addGenConstrOr", "(self, resvar: IVar, varList: list[IVar], name: str)", to_base("addGenConstrOr"), "或"});
    ov({"addGenConstrXOr", "(self, resvar: IVar, varList: list[IVar], name: str)", to_base("addGenConstrXOr"), "异或"});
    ov({"addGenConstrPWL", "(self, var_x: IVar, var_y: IVar, x_range, y_range, cmp_type, M, name: str)",
        to_base("addGenConstrPWL"), "设置分段约束"});
    c.def({"calc_ava_m", "(self, expr) -> int", [](tk::Args &a) { return a.global(QUOR_STR("INFINITY")); }});
    ov({"addGenConstrIndicator",
        "(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: float, M: float, name: str)",
        add_gen_constr_indicator, "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"});
    ov({"addIndicator", "(self, binvar: IVar, binval: bool, constr, name: str)", add_indicator});
    ov({"addGenConstrAbs", "(self, resvar, var_abs: IVar, M, name: str)", add_gen_constr_abs});
    ov({"addGenConstrMultiply", "(self, z: IVar, vars_: tuple[IVar, IVar], name: str)", add_gen_constr_multiply,
        "x * y = z"});
    ov({"addRange", "(self, expr, min_value: float | int, max_value: float | int, name: str)", add_range,
        "添加范围约束"});
    ov({"calc_lbub_and_expr", "(self, constr) -> tuple[Real, Real, Any]", calc_lbub_and_expr});
    ov({"addConstrOr",
        "(self, constrs: list, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name: str = '')",
        add_constr_or, "约束的满足情况\n\n:param ok_num: 需要满足的个数，具体则根据cmpType"});
    ov({"numVars", "(self, vtype=None) -> int", num_vars});
    ov({"numConstraints", "(self)", [](tk::Args &a) { return count_of(model_of(a[0]), "getNConss"); }});
    ov({"write", "(self, filename: str, obfuscated=False)", write_});
    ov({"read", "(self, path: str)", read_});
    backend::property_override(m, c, backend::one_thread_at_a_time({"ObjVal", "(self)", obj_val}));
    c.def({"_set_params", "(self)", set_params});
    ov({"optimize", "(self, obj_type: ObjType = ObjType.MINIMIZE) -> OptimizationStatus", optimize_});
    ov({"clear", "(self)", clear_});
    ov({"close", "(self)", [](tk::Args &a) -> py::object {
            call(a[0], QUOR_STR("clear"));
            return py::none();
        }});
    ov({"valueExpression", "(self, expression)", value_expression});
    ov({"newIntervalVar", "(self, start, size, end, name) -> IntervalVar", backend::interval_var});
    ov({"addNoOverlap", "(self, interval_vars: list[IntervalVar], M: int, name: str)", add_no_overlap});
    ov({"setNumThreads", "(self, num_theads: int)", [](tk::Args &a) -> py::object {
            backend::check_setting(a[1], "setNumThreads: num_theads", 0.0, 64.0, true);
            call(model_of(a[0]), QUOR_STR("setParam"), {QUOR_STR("parallel/maxnthreads"), a[1]});
            return py::none();
        }});
    ov({"addSOS", "(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)", to_base("addSOS")});
    ov({"getVarType", "(self, var) -> Vtype", get_var_type});
    c.def({"_expr_bounds", "(self, expr) -> tuple[float, float]", expr_bounds});
    solver_type = reinterpret_cast<PyTypeObject *>(c.build().release().ptr());  // kept for the process
    backend::set_back_end(reinterpret_cast<PyObject *>(solver_type), {.read = read_operand, .any_rows = true, .of_model = true});
}

void init(tk::Module &m) {
    m.import_from("pyscipopt", {"Model"});
    m.import_from("pyscipopt.recipes.nonlinear", {"set_nonlinear_objective"});
    m.import_from("typing", {"Any"});
    m.import_from("collections.abc", {"Sequence"});
    m.import_from("typing_extensions", {"override"});
    m.import_from("quor.variable_scip", {"SCIPVar"});
    m.import_from("quor.constants", {"Vtype", "ObjType", "OptimizationStatus", "CmpType", "SOSType"});
    m.import_from("quor.interface_", {"IConstraint", "IModel", "IVar"});
    m.import_from("quor.utilx", {"is_bool_var", "INFINITY"});
    m.import_from("quor.variable", {"IntervalVar"});
    m.set("Real", tk::steal(PyNumber_Or(reinterpret_cast<PyObject *>(&PyFloat_Type),
                                        reinterpret_cast<PyObject *>(&PyLong_Type))));

    py::object scip = tk::import("pyscipopt.scip");
    keep(k.expr_type, attr(scip, QUOR_STR("Expr")));
    keep(k.exprlike_type, attr(scip, QUOR_STR("ExprLike")));
    keep(k.exprcons_type, attr(scip, QUOR_STR("ExprCons")));
    keep(k.variable_type, attr(scip, QUOR_STR("Variable")));
    read_constants(attr(scip, QUOR_STR("Term")));
    auto field = [&](Field &f, const char *type, const char *name, bool call = false) {
        py::object cls = attr(scip, py::str(type));
        f.type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        f.name = PyUnicode_InternFromString(name);
        PyObject *descr = PyType_Check(cls.ptr()) ? _PyType_Lookup(f.type, f.name) : nullptr;
        if ((f.call = call) && descr && PyCallable_Check(descr)) f.method = Py_NewRef(descr);
        else if (!call && descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type)) f.def = reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset;
    };
    field(k.vartuple, "Term", "vartuple"), field(k.lhs, "ExprCons", "_lhs"), field(k.rhs, "ExprCons", "_rhs");
    field(k.expr, "ExprCons", "expr"), field(k.terms, "Expr", "terms");
    field(k.vtype, "Variable", "vtype", true), field(k.lb, "Variable", "getLbOriginal", true);
    field(k.ub, "Variable", "getUbOriginal", true), field(k.add_indicator, "Model", "addConsIndicator", true);
    keep(k.problem_stage, attr(attr(scip, QUOR_STR("PY_SCIP_STAGE")), QUOR_STR("PROBLEM")));
    py::object vt = m.get("Vtype"), cmp = m.get("CmpType"), status = m.get("OptimizationStatus");
    keep(k.vt_binary, attr(vt, QUOR_STR("BINARY")));
    keep(k.vt_integer, attr(vt, QUOR_STR("INTEGER")));
    keep(k.vt_continuous, attr(vt, QUOR_STR("CONTINUOUS")));
    keep(k.obj_minimize, attr(m.get("ObjType"), QUOR_STR("MINIMIZE")));
    keep(k.cmp_eq, attr(cmp, QUOR_STR("EQUAL")));
    keep(k.cmp_ge, attr(cmp, QUOR_STR("GREATER_EQUAL")));
    keep(k.cmp_le, attr(cmp, QUOR_STR("LESS_EQUAL")));
    keep(k.optimal, attr(status, QUOR_STR("OPTIMAL")));
    keep(k.infeasible, attr(status, QUOR_STR("INFEASIBLE")));
    keep(k.unbounded, attr(status, QUOR_STR("UNBOUNDED")));
    keep(k.feasible, attr(status, QUOR_STR("FEASIBLE")));
    keep(k.error, attr(status, QUOR_STR("ERROR")));

    keep(k.get_combinations, attr(tk::import("quor.utilx"), QUOR_STR("get_combinations")));
    keep(k.tupledict_class, attr(tk::import("quor.tupledict"), QUOR_STR("tupledict")));

    define_constr(m);
    define_solver(m);
    keep(k.add_var_function, attr(m.get("ScipSolver"), QUOR_STR("addVar")));
    keep(k.globals, m.globals());
}

}  // namespace

QUOR_MODULE("quor.scipsolver", init, {.postponed = true});
}  // namespace quor::scip
