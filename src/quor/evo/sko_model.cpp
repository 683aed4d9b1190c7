// quor.evo.sko_model: SkoModel, the back end over scikit-opt's GA, DE, PSO and SA.
#include "evo/shared.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace quor {
namespace {

const char *class_doc =
    "scikit-opt 后端。\n"
    "\n"
    "    能力边界（命中即 ``NotImplementedError``，提示改用 GEATPY/PYGMO）：\n"
    "\n"
    "    * 多目标（``n_obj > 1``）\n"
    "    * 整数变量（``var_types`` 含 INTEGER/BINARY）\n"
    "    * SA 带任何约束\n"
    "    * PSO 带等式约束（sko PSO 不支持等式约束，会静默忽略）\n"
    "\n"
    "    ``NSGA2`` / ``CMAES`` 不支持 → 报错。\n"
    "\n"
    "    注意：sko 的 ``GA``/``DE`` 要求 ``size_pop`` 为偶数（源码 ``assert size_pop % 2 == 0``），\n"
    "    本适配器自动向上取偶；``SA`` 不强制 ``lb/ub`` 边界，本适配器对结果做裁剪。\n"
    "    ";

// Compares with Python `==` through a rich comparison and takes the truth of the result, not
// object identity, so enum members and ints compare by value.
bool is(py::handle a, py::handle b) { return tk::op::test(a, b, Py_EQ); }

// Shared setup goes to evo::init_model, which receives the module's `_SKO_CLASSES` table and a
// message prefix for refused algorithms; a[5], the `**kwargs` dict in the signature, is kept as
// `self.kwargs` for build_and_run's per-algorithm settings.
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    evo::init_model(a, "_SKO_CLASSES", "sko 后端不支持算法 ");
    tk::set_attr(self, QUOR_STR("kwargs"), a[5]);
    return py::none();
}

// Refuses a problem before anything is built, in this order: several objectives, integer
// variables, SA with any constraint, then PSO with equality constraints; the first match raises
// NotImplementedError.
py::object check_capability(tk::Args &a) {
    py::handle self = a[0], problem = a[1];
    // Looks up a problem method by name, calls it with no arguments and returns the truth of the
    // result.
    auto call = [&](const char *name) { return tk::truth(tk::get_attr(problem, tk::unicode(name))()); };
    py::object algorithm = tk::get_attr(self, QUOR_STR("algorithm"));
    if (call("is_multi_obj"))
        tk::raise(PyExc_NotImplementedError, "sko 后端不支持多目标问题，请改用 solver_id='GEATPY' 或 'PYGMO'");
    if (call("has_integer"))
        tk::raise(PyExc_NotImplementedError, "sko 后端不支持整数变量，请改用 solver_id='GEATPY' 或 'PYGMO'");
    // Only SA is refused for constraints of any kind here; GA, DE and PSO pass this check.
    if (call("is_constrained") && is(algorithm, a.global(QUOR_STR("_SA"))))
        tk::raise(PyExc_NotImplementedError, "sko SA 不支持约束，请改用 solver_id='GEATPY'/'PYGMO'，或 sko 的 GA/DE/PSO");
    // PSO is refused only for equality constraints because build_and_run hands PSO just
    // `constraint_ueq`; `n_eq_cons` is an attribute compared with 0, not a method.
    if (is(algorithm, a.global(QUOR_STR("_PSO"))) &&
        tk::truth(tk::op::gt(tk::get_attr(problem, QUOR_STR("n_eq_cons")), py::int_(0))))
        tk::raise(PyExc_NotImplementedError,
                  "sko PSO 不支持等式约束（会被静默忽略），请改用 solver_id='GEATPY'/'PYGMO'，或 sko 的 GA/DE");
    return py::none();
}

// np.asarray(x, dtype=float).ravel(), once per evaluation
py::object flat(py::handle np, py::handle x) {
    py::object asarray = tk::get_attr(np, QUOR_STR("asarray"));
    py::object float_type = tk::builtin(QUOR_STR("float"));
    PyObject *argv[] = {x.ptr(), float_type.ptr()};
    // The vectorcall takes one positional argument and a one-name kwnames tuple, so argv[1] is the
    // value of `dtype=float`.
    py::object array = tk::steal(PyObject_Vectorcall(asarray.ptr(), argv, 1, QUOR_KWNAMES("dtype").ptr()));
    PyObject *self[] = {array.ptr()};
    // ravel gives a 1-D array, e.g. [[1, 2]] becomes [1.0, 2.0].
    return tk::steal(PyObject_VectorcallMethod(QUOR_STR("ravel").ptr(), self, 1, nullptr));
}

// Fixed variables (equal bounds) stay out of the vector scikit-opt searches:
// `full` holds their values, `index` the positions of the searched ones.
struct Fixed {
    // `full` is a float array of all lower bounds, which at fixed positions equal the upper
    // bounds; `index` is an int array of the searched positions.
    py::object full, index;
    // the problem's vector for a searched vector x (already flat floats)
    py::object expand(py::handle x) const {
        PyObject *self[] = {full.ptr()};
        py::object out = tk::steal(PyObject_VectorcallMethod(QUOR_STR("copy").ptr(), self, 1, nullptr));
        tk::check(PyObject_SetItem(out.ptr(), index.ptr(), x.ptr()));
        return out;
    }
};

// Flattens the vector scikit-opt passes and restores the fixed positions when there are any;
// otherwise it returns the flat array as is.
py::object point(py::handle np, const std::shared_ptr<Fixed> &fixed, py::handle x) {
    py::object v = flat(np, x);
    return fixed ? fixed->expand(v) : v;
}

// scikit-opt's comparisons let NaN win: it gets +inf instead, the worst value
py::object worst_for_nan(double v) { return py::float_(std::isnan(v) ? std::numeric_limits<double>::infinity() : v); }

// The functions handed to scikit-opt: quor functions (scikit-opt calls them once per vector).
py::object objective(tk::Args &a, py::handle problem, double sign, std::shared_ptr<Fixed> fixed) {
    // The closure captures its own references to the problem and numpy, so the function stays
    // usable after optimize returns.
    py::object p = tk::borrow(problem.ptr()), np = a.global(QUOR_STR("np"));
    return tk::make_function({"_func", "(x)", [p, np, sign, fixed](tk::Args &b) -> py::object {
                                  evo::Evaluation ev = evo::evaluate_split(p, point(np, fixed, b[0]));
                                  // An evaluation with no objective value raises IndexError, as
                                  // indexing an empty list would.
                                  if (ev.obj.empty()) tk::raise(PyExc_IndexError, "list index out of range");
                                  // `sign` turns maximization into minimization: under MAXIMIZE an
                                  // objective of 5 reaches scikit-opt as -5. A NaN stays NaN after
                                  // the product and then becomes +inf.
                                  return worst_for_nan(sign * ev.obj[0]);
                              }},
                             {a.globals(), "SkoModel.optimize.<locals>._func", true});
}

// One function per constraint, each picking entry `index` of the equality or inequality values.
// Every call evaluates the whole problem once, exactly as the objective function does.
py::object constraint(tk::Args &a, py::handle problem, size_t index, bool equality, std::shared_ptr<Fixed> fixed) {
    py::object p = tk::borrow(problem.ptr()), np = a.global(QUOR_STR("np"));
    return tk::make_function({"f", "(x)", [p, np, index, equality, fixed](tk::Args &b) -> py::object {
                                  evo::Evaluation ev = evo::evaluate_split(p, point(np, fixed, b[0]));
                                  const std::vector<double> &values = equality ? ev.eq : ev.ineq;
                                  // An index beyond the values the evaluation returned raises
                                  // IndexError.
                                  if (index >= values.size()) tk::raise(PyExc_IndexError, "list index out of range");
                                  return worst_for_nan(values[index]);
                              }},
                             {a.globals(),
                              equality ? "SkoModel.optimize.<locals>._make_eq.<locals>.f"
                                       : "SkoModel.optimize.<locals>._make_ineq.<locals>.f",
                              true});
}

// The fixed variables of bounds lb, ub (lists of floats), or null when there are none.
std::shared_ptr<Fixed> fixed_variables(py::handle np, py::handle lb, py::handle ub) {
    // Collects each position whose bounds differ under Python `==`; NaN bounds never compare
    // equal, so they stay searched.
    py::list searched;
    Py_ssize_t n = PyObject_Size(lb.ptr());
    if (n < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object lo = tk::steal(PySequence_GetItem(lb.ptr(), i)), hi = tk::steal(PySequence_GetItem(ub.ptr(), i));
        if (!tk::op::test(lo, hi, Py_EQ)) searched.append(i);
    }
    // With no fixed variable the result is null, and point() and optimize then skip all remapping.
    if (PyList_GET_SIZE(searched.ptr()) == n) return nullptr;
    auto fixed = std::make_shared<Fixed>();
    fixed->full = np.attr("array")(lb, py::arg("dtype") = tk::builtin("float"));
    fixed->index = np.attr("asarray")(searched, py::arg("dtype") = tk::builtin("int"));
    return fixed;
}

size_t count(py::handle problem, const char *name) {
    // Takes int() of the attribute; negative counts clamp to 0, so the constraint loops add
    // nothing.
    long long n = py::cast<long long>(tk::steal(PyNumber_Long(tk::get_attr(problem, tk::unicode(name)).ptr())));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Runs in a fixed order: capability check, direction sign, bound narrowing, objective and
// constraint functions, seeding, the run, clipping, history, status, then apply_result.
py::object optimize(tk::Args &a) {
    py::handle self = a[0], problem = a[1];
    tk::get_attr(self, QUOR_STR("_check_capability"))(problem);
    py::object np = a.global(QUOR_STR("np"));
    py::object directions = tk::get_attr(problem, QUOR_STR("directions"));
    py::object first = tk::steal(PySequence_GetItem(directions.ptr(), 0));
    // 1.0 for MINIMIZE, otherwise -1.0.
    double sign = is(first, evo::member(a, "ObjType", "MINIMIZE")) ? 1.0 : -1.0;
    py::object lb = tk::get_attr(problem, QUOR_STR("lb")).attr("tolist")();
    py::object ub = tk::get_attr(problem, QUOR_STR("ub")).attr("tolist")();
    std::shared_ptr<Fixed> fixed = fixed_variables(np, lb, ub);
    // Narrows the bounds to the searched positions; e.g. lb [0,2,0], ub [1,2,5] become [0,0] and
    // [1,5].
    if (fixed) {
        py::list free_lb, free_ub;
        for (py::handle i : fixed->index) {
            free_lb.append(tk::steal(PyObject_GetItem(lb.ptr(), i.ptr())));
            free_ub.append(tk::steal(PyObject_GetItem(ub.ptr(), i.ptr())));
        }
        lb = free_lb;
        ub = free_ub;
    }
    py::object func = objective(a, problem, sign, fixed);
    py::list eq, ueq;
    // Equality functions number `n_eq_cons` and inequality functions `n_ineq_cons`; each is tied
    // to its own index.
    for (size_t i = 0, n = count(problem, "n_eq_cons"); i < n; ++i) eq.append(constraint(a, problem, i, true, fixed));
    for (size_t i = 0, n = count(problem, "n_ineq_cons"); i < n; ++i) ueq.append(constraint(a, problem, i, false, fixed));
    py::object seed = tk::get_attr(self, QUOR_STR("seed"));
    // Seeds numpy's global generator; an ordinary Exception from a bad seed is ignored and the run
    // continues, while other BaseException errors propagate.
    if (!seed.is_none()) {
        try {
            np.attr("random").attr("seed")(seed);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // t0 also goes to fail_run so a failed run still reports its elapsed time.
    double t0 = evo::perf_counter(a);
    std::vector<py::object> best;
    try {
        // Expects two items back, the best vector and its value.
        best = tk::unpack(tk::get_attr(self, QUOR_STR("_build_and_run"))(problem, func, lb, ub, eq, ueq), 2);
    } catch (py::error_already_set &e) {
        // NotImplementedError, such as an unknown algorithm, passes through; any other Exception
        // goes to evo::fail_run.
        if (e.matches(PyExc_NotImplementedError)) throw;
        evo::fail_run(a, self, "sko 求解失败：", t0, e);
    }
    double wall = evo::perf_counter(a) - t0;
    // The best vector is expanded to full length and clipped to the problem's full bounds, since
    // SA need not keep within them.
    py::object x = np.attr("clip")(point(np, fixed, best[0]), tk::get_attr(problem, QUOR_STR("lb")),
                                   tk::get_attr(problem, QUOR_STR("ub")));
    py::object history = tk::get_attr(self, QUOR_STR("_extract_history"))();
    // best_y is a one-element array for GA, DE and PSO (float() of it fails on numpy 2.4)
    py::object y = tk::steal(PySequence_GetItem(flat(np, best[1]).ptr(), 0));
    // A one-element array and a plain float both yield one double here.
    double best_y = py::cast<double>(tk::steal(PyNumber_Float(y.ptr())));
    // no point with a value below +inf: nothing found
    if (!evo::usable(best_y)) x = py::none();
    // The sign restores the direction: under MAXIMIZE a best_y of -7 reports 7; with no usable
    // value the result is +inf for either direction.
    py::object objval = py::float_(evo::usable(best_y) ? sign * best_y : std::numeric_limits<double>::infinity());
    py::object status;
    try {
        status = evo::run_status(a, problem, x);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_NotImplementedError)) throw;
        evo::fail_run(a, self, "sko 求解失败：", t0, e);
    }
    // n_evals is pop_size times max_iter from the settings, not a count of calls; it uses the
    // pop_size as given, not the even size GA and DE receive.
    py::object n_evals = tk::op::mul(tk::get_attr(self, QUOR_STR("pop_size")), tk::get_attr(self, QUOR_STR("max_iter")));
    PyObject *instance = PyObject_GetAttrString(self.ptr(), "_instance");
    // `_instance` is absent only when build_and_run never set it; None is passed then.
    if (!instance) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        instance = Py_NewRef(Py_None);
    }
    evo::apply_result(self, status, x, objval, history, n_evals, wall, py::none(), py::none(), tk::steal(instance));
    // Returns the `status` attribute that apply_result set.
    return tk::get_attr(self, QUOR_STR("status"));
}

// kwargs.get(key, fallback): a value the caller gave wins over the default.
py::object setting(py::handle kwargs, const char *key, py::object fallback) {
    return kwargs.attr("get")(key, fallback);
}

py::object build_and_run(tk::Args &a) {
    py::handle self = a[0], problem = a[1], func = a[2], lb = a[3], ub = a[4], eq = a[5], ueq = a[6];
    py::object algo = tk::get_attr(self, QUOR_STR("algorithm"));
    py::object size_pop = tk::get_attr(self, QUOR_STR("pop_size"));
    py::object kwargs = tk::get_attr(self, QUOR_STR("kwargs"));
    bool ga = is(algo, evo::member(a, "AlgoType", "GA")), de = is(algo, evo::member(a, "AlgoType", "DE"));
    // GA and DE get an even population: 51 becomes 52, with a UserWarning naming the new size.
    if ((ga || de) && is(tk::steal(PyNumber_Remainder(size_pop.ptr(), py::int_(2).ptr())), py::int_(1))) {
        size_pop = tk::op::add(size_pop, py::int_(1));
        std::string text = "sko " + py::cast<std::string>(tk::get_attr(algo, QUOR_STR("name"))) +
                           " 要求 size_pop 为偶数，已向上取偶为 " + py::cast<std::string>(tk::str(size_pop));
        tk::warn(text, PyExc_UserWarning, 1);
    }
    // the searched variables: the problem's without its fixed ones
    Py_ssize_t searched = PyObject_Size(lb.ptr());
    if (searched < 0) throw py::error_already_set();
    // Keeps the problem's own n_dim object when it equals the searched count; e.g. with n_dim 3
    // and one fixed variable the count 2 is passed instead.
    py::object n_dim = tk::op::test(tk::get_attr(problem, QUOR_STR("n_dim")), py::int_(searched), Py_EQ)
                           ? tk::get_attr(problem, QUOR_STR("n_dim"))
                           : py::object(py::int_(searched));
    py::object max_iter = tk::get_attr(self, QUOR_STR("max_iter"));
    py::object instance;
    py::dict kw;
    kw["func"] = func;
    if (ga || de) {
        py::object cls = tk::import(ga ? "sko.GA" : "sko.DE").attr(ga ? "GA" : "DE");
        kw["n_dim"] = n_dim;
        kw["size_pop"] = size_pop;
        kw["max_iter"] = max_iter;
        kw["lb"] = lb;
        kw["ub"] = ub;
        // prob_mut is passed only to GA, with a default of 0.001.
        if (ga) kw["prob_mut"] = setting(kwargs, "prob_mut", py::float_(0.001));
        kw["constraint_eq"] = eq;
        kw["constraint_ueq"] = ueq;
        instance = tk::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
    } else if (is(algo, evo::member(a, "AlgoType", "PSO"))) {
        py::object cls = tk::import("sko.PSO").attr("PSO");
        kw["n_dim"] = n_dim;
        // PSO's keyword is `pop`, read straight from `self.pop_size`, so it is never rounded to
        // even.
        kw["pop"] = tk::get_attr(self, QUOR_STR("pop_size"));
        kw["max_iter"] = max_iter;
        kw["lb"] = lb;
        kw["ub"] = ub;
        kw["constraint_ueq"] = ueq;
        instance = tk::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
    } else if (is(algo, evo::member(a, "AlgoType", "SA"))) {
        py::object cls = tk::import("sko.SA").attr("SA");
        py::object np = a.global(QUOR_STR("np"));
        py::object lo = np.attr("array")(lb, py::arg("dtype") = tk::builtin("float"));
        py::object hi = np.attr("array")(ub, py::arg("dtype") = tk::builtin("float"));
        // SA starts at the midpoint of the bounds; e.g. lb [0,2] and ub [4,6] give x0 [2.0,4.0].
        kw["x0"] = tk::op::truediv(tk::op::add(lo, hi), py::int_(2)).attr("tolist")();
        py::dict settings;
        settings["T_max"] = setting(kwargs, "T_max", py::float_(100.0));
        settings["T_min"] = setting(kwargs, "T_min", py::float_(1e-07));
        settings["L"] = setting(kwargs, "L", py::int_(300));
        settings["max_stay_counter"] = setting(kwargs, "max_stay_counter", py::int_(150));
        // The four annealing settings come from kwargs when present, else the defaults above.
        for (auto item : settings) kw[item.first] = item.second;
        // the box keeps each move inside the bounds; it needs ub > lb everywhere
        if (tk::truth(np.attr("all")(tk::op::gt(hi, lo)))) {
            kw["lb"] = lb;
            kw["ub"] = ub;
        }
        instance = tk::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
    } else {
        // Any algorithm besides GA, DE, PSO and SA raises here, before any instance is stored.
        tk::raise(PyExc_NotImplementedError,
                  py::make_tuple(tk::concat({tk::unicode("sko 不支持 "), tk::get_attr(algo, QUOR_STR("name"))})));
    }
    // Stored before run() so that optimize and extract_history can read the instance even if run()
    // raises.
    tk::set_attr(self, QUOR_STR("_instance"), instance);
    auto result = tk::unpack(tk::get_attr(instance, QUOR_STR("run"))(), 2);
    return py::make_tuple(result[0], result[1]);
}

// A record's values as one list of floats, in order. A record of entries of
// different shapes (PSO's starts with the float inf, then one-element arrays)
// does not convert at once: each entry is flattened in turn.
py::object flattened(py::handle np, py::handle record) {
    // Fast path: the whole record converts to one flat float array at once.
    try {
        return flat(np, record).attr("tolist")();
    } catch (py::error_already_set &e) {
        // Any ordinary Exception falls back to flattening each entry; e.g. [inf, array([3.]),
        // array([2.])] becomes [inf, 3.0, 2.0].
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::list out;
    py::object it = tk::steal(PyObject_GetIter(record.ptr()));
    while (PyObject *entry = PyIter_Next(it.ptr())) {
        py::object values = flat(np, tk::steal(entry)).attr("tolist")();
        // Setting the slice at the end appends every value, like list.extend.
        tk::check(PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, values.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Returns [] when there is no instance; otherwise it tries the attribute names in order, and the
// first that is present, not None and flattens to a non-empty list wins.
py::object extract_history(tk::Args &a) {
    py::handle self = a[0];
    PyObject *inst = PyObject_GetAttrString(self.ptr(), "_instance");
    if (!inst) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::list();
    }
    py::object instance = tk::steal(inst);
    if (instance.is_none()) return py::list();
    py::object np = a.global(QUOR_STR("np"));
    for (const char *name : {"gbest_y_hist", "generation_best_Y", "best_y_history", "all_history_Y"}) {
        PyObject *v = PyObject_GetAttrString(instance.ptr(), name);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        py::object value = tk::steal(v);
        if (value.is_none()) continue;
        try {
            py::object values = flattened(np, value);
            if (PyList_GET_SIZE(values.ptr()) > 0) return values;
        } catch (py::error_already_set &e) {
            // A record that cannot be flattened is skipped and the next name is tried.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::list();
}

void init(tk::Module &m) {
    m.import_module("time");
    m.import_module("warnings");
    m.import_from("typing", {"Any"});
    m.import_module("numpy", "np");
    m.import_from("quor.evo.constants", {"AlgoType", "ObjType", "OptimizationStatus"});
    m.import_from("quor.evo.interface_", {"IEvoModel"});
    m.import_from("quor.evo.problem", {"Problem"});
    py::object algo = m.get("AlgoType");
    py::dict classes;
    // Each AlgoType member maps to a module and class name pair, which evo::init_model reads
    // through `_SKO_CLASSES`.
    classes[algo.attr("GA")] = py::make_tuple("sko.GA", "GA");
    classes[algo.attr("DE")] = py::make_tuple("sko.DE", "DE");
    classes[algo.attr("PSO")] = py::make_tuple("sko.PSO", "PSO");
    classes[algo.attr("SA")] = py::make_tuple("sko.SA", "SA");
    m.set("_SKO_CLASSES", classes);
    // `_SA` and `_PSO` are the globals check_capability compares the algorithm with.
    m.set("_SA", algo.attr("SA"));
    m.set("_PSO", algo.attr("PSO"));

    // SkoModel subclasses IEvoModel; each method below carries its Python signature as text.
    auto c = m.cls("SkoModel", py::make_tuple(m.get("IEvoModel")));
    c.doc(class_doc);
    c.def({"__init__", "(self, algorithm: AlgoType, pop_size: int, max_iter: int, seed: int | None, **kwargs: Any) -> None",
           init_});
    c.def({"_check_capability", "(self, problem: Problem) -> None", check_capability});
    c.def({"optimize", "(self, problem: Problem) -> OptimizationStatus", optimize});
    c.def({"_build_and_run", "(self, problem: Problem, func, lb: list[float], ub: list[float], constraint_eq: list, "
                             "constraint_ueq: list) -> tuple[np.ndarray, float]",
           build_and_run});
    c.def({"_extract_history", "(self) -> list[float]", extract_history});
    c.build();
    m.set_all({"SkoModel"});
}

}  // namespace
QUOR_MODULE("quor.evo.sko_model", init, {.postponed = true});
}  // namespace quor
