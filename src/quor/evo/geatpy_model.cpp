// quor.evo.geatpy_model: GeatpyModel, the back end over geatpy's templates.
#include "evo/shared.h"

#include <limits>

namespace quor {
namespace {

const char *class_doc =
    "geatpy 后端。\n"
    "\n"
    "* 支持多目标（NSGA2 模板）、整数变量（``varTypes``）、约束（``CV``）。\n"
    "* ``SA`` 无对应模板，抛 ``NotImplementedError``，请改用 PYGMO 或 SKO。\n"
    "* 向量化评估：``aimFunc`` 调用 ``problem.evaluate_population``，一次喂入整个种群。\n"
    "    ";

double inf() { return std::numeric_limits<double>::infinity(); }

// Passes the name of the module's template table and two error messages to evo::init_model, then
// keeps the extra keyword arguments (slot 5) as self.kwargs; optimize later copies each of them
// onto the geatpy algorithm object.
py::object init_(tk::Args &a) {
    evo::init_model(a, "_GEATPY_TEMPLATES", "geatpy 后端不支持算法 ",
                    "geatpy 后端不支持 SA，请改用 solver_id='PYGMO' 或 'SKO'");
    tk::set_attr(a[0], QUOR_STR("kwargs"), a[5]);
    return py::none();
}

// `values` with each NaN replaced by `worst` (broadcast over the rows); `values`
// itself when it holds none.
py::object without_nan(py::handle np, py::handle values, py::handle worst) {
    py::object nan = np.attr("isnan")(values);
    // With no NaN present the original array is returned as is, so the common case makes no copy;
    // otherwise np.where broadcasts one worst value per objective column, e.g. worst [inf, -inf]
    // puts inf into a NaN of column 0 and -inf into a NaN of column 1.
    if (!tk::truth(nan.attr("any")())) return tk::borrow(values.ptr());
    return np.attr("where")(nan, worst, values);
}

// The per-run problem class over ea.Problem.
py::object make_problem_class(tk::Args &a, py::handle ea, py::handle problem, py::dict description) {
    // The class is created on a fresh run of optimize and registered under this module, with a
    // qualname that makes it read as a class local to GeatpyModel.optimize.
    tk::Module module(py::reinterpret_borrow<py::module_>(tk::import("quor.evo.geatpy_model")), true);
    py::object base = tk::get_attr(ea, QUOR_STR("Problem"));
    auto c = module.cls("_GeatpyProblem", py::make_tuple(base));
    c.qualname("GeatpyModel.optimize.<locals>._GeatpyProblem");
    py::object user = tk::borrow(problem.ptr());
    // geatpy's comparisons let NaN win: it gets the worst value of each objective
    py::list worst;
    // A maxormins sign of 1 marks a minimized objective, whose worst value is +inf; any other sign
    // gets -inf, e.g. signs [1, -1] give worst [inf, -inf]. The list is built once per run and
    // captured by aimFunc.
    for (py::handle sign : description["maxormins"])
        worst.append(py::float_(tk::op::test(sign, py::int_(1), Py_EQ) ? std::numeric_limits<double>::infinity()
                                                                        : -std::numeric_limits<double>::infinity()));
    // Calls ea.Problem.__init__ with self as the only positional argument and the description
    // entries (name, M, maxormins, Dim, varTypes, lb, ub, lbin, ubin) as keyword arguments.
    c.def({"__init__", "(self)", [base, description](tk::Args &b) -> py::object {
               py::object init = tk::get_attr(base, QUOR_STR("__init__"));
               tk::steal(PyObject_Call(init.ptr(), py::make_tuple(b[0]).ptr(), description.ptr()));
               return py::none();
           }});
    // Evaluates the whole population in one call: Phen becomes a float matrix, evaluate_population
    // must return exactly three parts, read as objectives, equality values and inequality values,
    // and the objectives become ObjV with NaN replaced by each column's worst value.
    c.def({"aimFunc", "(self, pop)", [user, worst](tk::Args &b) -> py::object {
               py::handle pop = b[1];
               py::object np = tk::import("numpy");
               py::object phen = np.attr("asarray")(tk::get_attr(pop, QUOR_STR("Phen")), py::arg("dtype") = tk::builtin("float"));
               auto parts = tk::unpack(tk::get_attr(user, QUOR_STR("evaluate_population"))(phen), 3);
               tk::set_attr(pop, QUOR_STR("ObjV"), without_nan(np, parts[0], worst));
               py::list columns;
               // CV lists inequality columns before equality columns; an equality column is |h|
               // minus the tolerance, so a value within the tolerance gives a non-positive entry.
               // When both counts are falsy, CV is not set at all.
               if (tk::truth(tk::get_attr(user, QUOR_STR("n_ineq_cons")))) columns.append(parts[2]);
               // an equality counts as met within the tolerance
               if (tk::truth(tk::get_attr(user, QUOR_STR("n_eq_cons"))))
                   columns.append(tk::op::sub(np.attr("abs")(parts[1]), py::float_(evo::feasibility_tolerance)));
               // a NaN constraint value is not met
               if (PyList_GET_SIZE(columns.ptr()) > 0)
                   tk::set_attr(pop, QUOR_STR("CV"), without_nan(np, np.attr("hstack")(columns),
                                                                 py::float_(std::numeric_limits<double>::infinity())));
               return py::none();
           }});
    (void)a;
    return c.build(false);
}

// evalsNum, else evals, else 0.
py::object evaluation_count(py::handle algo) {
    // Tries evalsNum, then evals; any Exception (missing attribute, value int() rejects) moves on
    // to the next name, while non-Exception errors such as KeyboardInterrupt still propagate. With
    // neither usable the count is 0.
    for (const char *name : {"evalsNum", "evals"}) {
        try {
            return tk::steal(PyNumber_Long(tk::get_attr(algo, tk::unicode(name)).ptr()));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::int_(0);
}

py::object float_array(py::handle np, py::handle value) {
    return np.attr("asarray")(value, py::arg("dtype") = tk::builtin("float"));
}

long long ndim(py::handle array) { return py::cast<long long>(tk::get_attr(array, QUOR_STR("ndim"))); }
long long rows(py::handle array) { return py::cast<long long>(array.attr("shape")[py::int_(0)]); }

// The defaults describe a run without a usable point: no X, an objective of +inf, an empty history
// and no front, set or raw result.
struct Outcome {
    py::object best_x = py::none(), best_y = py::float_(inf()), history = py::list(), front = py::none(),
               set = py::none(), raw = py::none();
};

// The first entry of maxormins; multiplying the first objective by it makes the smaller product
// the better point in both directions.
py::object first_sign(py::handle problem) {
    py::object signs = tk::get_attr(problem, QUOR_STR("maxormins"))();
    return tk::steal(PySequence_GetItem(signs.ptr(), 0));
}

// Only AttributeError becomes None; any other error raised by the attribute lookup propagates.
py::object attr_or_none(py::handle o, const char *name) {
    return py::reinterpret_steal<py::object>(
        [&]() -> PyObject * {
            PyObject *v = PyObject_GetAttrString(o.ptr(), name);
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
                return Py_NewRef(Py_None);
            }
            return v;
        }());
}

// The result is unpacked as two items, of which only the first, the nondominated population, is
// read. A missing ObjV or Phen becomes an empty (0, n_obj) or (0, n_dim) array so the shape checks
// below still work.
Outcome read_front(py::handle np, py::handle problem, py::handle result) {
    auto parts = tk::unpack(result, 2);
    py::handle nd = parts[0];
    Outcome out;
    auto matrix = [&](const char *name, const char *width) {
        py::object v = attr_or_none(nd, name);
        if (!v.is_none()) return float_array(np, v);
        return np.attr("empty")(py::make_tuple(0, tk::get_attr(problem, tk::unicode(width))));
    };
    py::object front = matrix("ObjV", "n_obj"), set = matrix("Phen", "n_dim");
    // members without a usable value of every objective are no front members
    if (ndim(front) == 2 && ndim(set) == 2 && rows(front) == rows(set)) {
        std::vector<double> signs;
        for (py::handle v : tk::get_attr(problem, QUOR_STR("maxormins"))()) signs.push_back(py::cast<double>(tk::steal(PyNumber_Float(v.ptr()))));
        std::vector<char> keep = evo::usable_rows(front, signs, signs.size());
        py::list kept;
        for (size_t i = 0; i < keep.size(); ++i)
            if (keep[i]) kept.append(i);
        // Rows are re-indexed only when at least one was dropped, so a fully usable front keeps
        // its arrays unchanged.
        if (static_cast<size_t>(PyList_GET_SIZE(kept.ptr())) != keep.size()) {
            py::object index = np.attr("asarray")(kept, py::arg("dtype") = tk::builtin("int"));
            front = tk::steal(PyObject_GetItem(front.ptr(), index.ptr()));
            set = tk::steal(PyObject_GetItem(set.ptr(), index.ptr()));
        }
    }
    // A front or set that ended up empty stays None, and then X and ObjVal keep their no-point
    // defaults.
    if (py::cast<long long>(front.attr("size")) > 0) out.front = front;
    if (py::cast<long long>(set.attr("size")) > 0) out.set = set;
    if (!out.front.is_none()) {
        py::object column = front.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
        // The representative row minimizes sign times the first objective: maximizing (sign -1)
        // with column [3, 7] gives [-3, -7], argmin 1, so best_x is set row 1 and best_y is 7.
        py::object rep = tk::steal(PyNumber_Long(np.attr("argmin")(tk::op::mul(first_sign(problem), column)).ptr()));
        out.best_x = tk::steal(PyObject_GetItem(set.ptr(), rep.ptr()));
        out.best_y = tk::steal(PyObject_GetItem(front.ptr(), py::make_tuple(rep, 0).ptr()));
    }
    out.raw = tk::borrow(nd.ptr());
    return out;
}

Outcome read_best(py::handle np, py::handle problem, py::handle algo, py::handle result) {
    py::object items = tk::steal(PySequence_List(result.ptr()));
    Outcome out;
    // A two-item result is read as the best individual plus the population; only the first
    // objective value and the first Phen row are used.
    if (PyList_GET_SIZE(items.ptr()) == 2) {
        // [best individual, population]
        py::handle best = PyList_GET_ITEM(items.ptr(), 0);
        out.raw = tk::borrow(PyList_GET_ITEM(items.ptr(), 1));
        py::object objv = attr_or_none(best, "ObjV"), phen = attr_or_none(best, "Phen");
        if (!objv.is_none() && !phen.is_none()) {
            py::object o = float_array(np, objv), p = float_array(np, phen);
            if (py::cast<long long>(o.attr("size")) > 0 && py::cast<long long>(p.attr("size")) > 0) {
                py::object y = tk::steal(PyNumber_Float(o.attr("ravel")()[py::int_(0)].ptr()));
                double sign = py::cast<double>(tk::steal(PyNumber_Float(first_sign(problem).ptr())));
                // a best value that is NaN or the worst infinity is no point found
                if (evo::usable(sign * PyFloat_AS_DOUBLE(y.ptr()))) {
                    out.best_x = tk::steal(PySequence_GetItem(p.ptr(), 0));
                    out.best_y = y;
                }
            }
        }
        // History is filled from algo.trace["f_best"] when the trace and key exist; a missing key
        // leaves it empty, any other lookup error propagates.
        py::object trace = attr_or_none(algo, "trace");
        py::list history;
        if (!trace.is_none()) {
            PyObject *values = PyObject_GetItem(trace.ptr(), QUOR_STR("f_best").ptr());
            if (values) {
                for (py::handle v : tk::steal(values)) history.append(tk::steal(PyNumber_Float(v.ptr())));
            } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Clear();
            } else {
                throw py::error_already_set();
            }
        }
        out.history = history;
        return out;
    }
    // Otherwise the result must have three items: population, objective trace and variable trace,
    // whose last column holds each generation's best objective value.
    auto parts = tk::unpack(items, 3);
    out.raw = parts[0];
    py::object obj_trace = float_array(np, parts[1]), var_trace = float_array(np, parts[2]);
    long long best_gen = 0;
    if (ndim(obj_trace) == 2 && rows(obj_trace) >= 1) {
        py::object last = obj_trace.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), -1));
        Py_ssize_t best = evo::best_index(tk::op::mul(first_sign(problem), last));
        out.history = last.attr("tolist")();
        // no generation with a usable best value: no point found
        if (best < 0) return out;
        best_gen = best;
        out.best_y = tk::steal(PyNumber_Float(last[py::int_(best_gen)].ptr()));
    }
    // X is taken from the same generation's row of the variable trace, and only if that row
    // exists.
    if (ndim(var_trace) == 2 && rows(var_trace) > best_gen) out.best_x = var_trace[py::int_(best_gen)];
    return out;
}

// Maps the quor problem onto a geatpy problem description, builds the population, configures and
// runs the template, then reads the result as a front (NSGA2) or a single best point and writes
// everything back through evo::apply_result.
py::object optimize(tk::Args &a) {
    py::handle self = a[0], problem = a[1];
    py::object ea = tk::import("geatpy");
    py::object algorithm = tk::get_attr(self, QUOR_STR("algorithm"));
    py::object templ_name = tk::steal(PyObject_GetItem(a.global(QUOR_STR("_GEATPY_TEMPLATES")).ptr(), algorithm.ptr()));
    py::object templ = tk::get_attr(ea, templ_name);
    py::object np = a.global(QUOR_STR("np"));

    py::list var_types;
    // INTEGER and BINARY variables are flagged 1 (discrete) and every other type 0, the form
    // varTypes takes.
    for (py::handle t : tk::get_attr(problem, QUOR_STR("var_types"))) {
        py::object name = tk::get_attr(t, QUOR_STR("name"));
        bool integer = tk::op::test(name, QUOR_STR("INTEGER"), Py_EQ) || tk::op::test(name, QUOR_STR("BINARY"), Py_EQ);
        var_types.append(integer ? 1 : 0);
    }
    py::object lb = tk::get_attr(problem, QUOR_STR("lb")).attr("tolist")();
    py::object ub = tk::get_attr(problem, QUOR_STR("ub")).attr("tolist")();
    py::object n_dim = tk::get_attr(problem, QUOR_STR("n_dim"));
    // lbin and ubin of all ones mark both bounds of each dimension as included.
    py::list ones_lb, ones_ub;
    long long dims = py::cast<long long>(tk::steal(PyNumber_Long(n_dim.ptr())));
    for (long long i = 0; i < dims; ++i) {
        ones_lb.append(1);
        ones_ub.append(1);
    }
    py::object name = tk::get_attr(problem, QUOR_STR("name"));
    py::dict description;
    // A falsy problem name, such as an empty string or None, is replaced by "quor_evo".
    description["name"] = tk::truth(name) ? name : py::object(py::str("quor_evo"));
    description["M"] = tk::get_attr(problem, QUOR_STR("n_obj"));
    description["maxormins"] = tk::get_attr(problem, QUOR_STR("maxormins"))();
    description["Dim"] = n_dim;
    description["varTypes"] = var_types;
    description["lb"] = lb;
    description["ub"] = ub;
    description["lbin"] = ones_lb;
    description["ubin"] = ones_ub;
    py::object problem_class = make_problem_class(a, ea, problem, description);
    py::object geatpy_problem = problem_class();

    // the flags as an integer array: crtfld rounds integer variables' bounds
    // inward only for an array (a list leaves 1.5 as a bound of an integer)
    py::object field = tk::get_attr(ea, QUOR_STR("crtfld"))(
        "RI", np.attr("array")(var_types, py::arg("dtype") = tk::builtin("int")), np.attr("array")(tk::list_of({lb, ub}), py::arg("dtype") = tk::builtin("float")),
        np.attr("array")(tk::list_of({ones_lb, ones_ub}), py::arg("dtype") = tk::builtin("int")));
    // RI encoding with pop_size individuals over the field built just above.
    py::object population = tk::get_attr(ea, QUOR_STR("Population"))("RI", field, tk::get_attr(self, QUOR_STR("pop_size")));
    py::object seed = tk::get_attr(self, QUOR_STR("seed"));
    // Seeds numpy's global generator before the template is created and run; a seed numpy rejects
    // with an Exception is ignored and the run goes on unseeded.
    if (!seed.is_none()) {
        try {
            np.attr("random").attr("seed")(seed);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    py::object algo = templ(geatpy_problem, population);
    tk::set_attr(algo, QUOR_STR("MAXGEN"), tk::get_attr(self, QUOR_STR("max_iter")));
    // no trace plot or result files
    tk::set_attr(algo, QUOR_STR("drawing"), py::int_(0));
    // The user's keyword arguments are applied after MAXGEN and drawing, so they can override
    // both; an attribute the object refuses with an Exception is skipped.
    for (auto item : py::reinterpret_borrow<py::dict>(tk::get_attr(self, QUOR_STR("kwargs")))) {
        try {
            tk::set_attr(algo, item.first, item.second);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    // WallTime covers only algo.run(), not the setup above it.
    double t0 = evo::perf_counter(a);
    py::object result;
    try {
        result = tk::get_attr(algo, QUOR_STR("run"))();
    } catch (py::error_already_set &e) {
        evo::fail_run(a, self, "geatpy 求解失败：", t0, e);
    }
    double wall = evo::perf_counter(a) - t0;
    py::object n_evals = evaluation_count(algo);
    // Only NSGA2 results are read as a Pareto front; GA and DE are read as a single best point.
    bool nsga2 = tk::op::test(algorithm, evo::member(a, "AlgoType", "NSGA2"), Py_EQ);
    Outcome out = nsga2 ? read_front(np, problem, result) : read_best(np, problem, algo, result);
    py::object status;
    try {
        // The status is derived from the problem and best_x; an error there goes through the same
        // evo::fail_run path as a failed run.
        status = evo::run_status(a, problem, out.best_x);
    } catch (py::error_already_set &e) {
        evo::fail_run(a, self, "geatpy 求解失败：", t0, e);
    }
    evo::apply_result(self, status, out.best_x, out.best_y, out.history, n_evals, wall, out.front, out.set, out.raw);
    // apply_result has just stored the status, so this is the status computed above.
    return tk::get_attr(self, QUOR_STR("status"));
}

void init(tk::Module &m) {
    m.import_module("time");
    m.import_from("typing", {"Any"});
    m.import_module("numpy", "np");
    m.import_from("quor.evo.constants", {"AlgoType", "OptimizationStatus"});
    m.import_from("quor.evo.interface_", {"IEvoModel"});
    m.import_from("quor.evo.problem", {"Problem"});
    py::object algo = m.get("AlgoType");
    py::dict templates;
    // Only GA, DE and NSGA2 have templates; PSO, SA and CMAES are absent from the table.
    templates[algo.attr("GA")] = "soea_SEGA_templet";
    templates[algo.attr("DE")] = "soea_DE_rand_1_bin_templet";
    templates[algo.attr("NSGA2")] = "moea_NSGA2_templet";
    m.set("_GEATPY_TEMPLATES", templates);

    auto c = m.cls("GeatpyModel", py::make_tuple(m.get("IEvoModel")));
    c.doc(class_doc);
    c.def({"__init__", "(self, algorithm: AlgoType, pop_size: int, max_iter: int, seed: int | None, **kwargs: Any) -> None",
           init_});
    c.def({"optimize", "(self, problem: Problem) -> OptimizationStatus", optimize});
    c.build();
    m.set_all({"GeatpyModel"});
}

}  // namespace
QUOR_MODULE("quor.evo.geatpy_model", init, {.postponed = true});
}  // namespace quor
