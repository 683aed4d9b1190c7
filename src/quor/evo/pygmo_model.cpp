// quor.evo.pygmo_model: PygmoModel, the back end over pygmo's algorithms,
// with the adapter that turns a Problem into a pygmo user-defined problem.
#include "evo/shared.h"

#include <cmath>
#include <limits>
#include <memory>

namespace quor {
namespace {

const char *class_doc =
    "pygmo 后端。\n"
    "\n"
    "    * 原生支持多目标（NSGA2/CMAES）、整数变量（置换到决策向量后段，pygmo 要求整数居后）、\n"
    "      约束（fitness 返回值后部拼平）、并行（archipelago + BFE + mp_island）。\n"
    "    * ``MAXIMIZE`` 在 fitness 返回值取负（pygmo 仅最小化）。\n"
    "    ";

const char *pareto_doc =
    "多岛合并后统一返回 (front, set, best_x, best_y, history)。\n"
    "\n"
    "        * 单目标：front/set 为 None，best_x/best_y 取全局最优。\n"
    "        * 多目标：front/set 为 Pareto 前沿/解集，best 取前沿上第一目标最小的代表点。\n"
    "        ";

// Used as ObjVal when a run ends with no best objective value.
double inf() { return std::numeric_limits<double>::infinity(); }

py::object float_of(double v) { return tk::steal(PyFloat_FromDouble(v)); }

// float(o) reduced to a C double. A value that float() rejects raises.
double as_double(py::handle o) {
    py::object f = tk::steal(PyNumber_Float(o.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// ---- the adapter -----------------------------------------------------------------

// What one adapter keeps: pygmo's order is the continuous variables, then the
// integer ones (pygmo's integer part is the last get_nix() components).
struct Adapter {
    // problem is the user's Problem. signs holds one ±1.0 per direction. perm_list is the
    // permutation as a Python list, where entry k is the problem index of pygmo component k.
    // int_idx is the problem's integer positions. lb and ub are the bounds in problem order. empty
    // is numpy.empty.
    py::object problem, signs, perm_list, int_idx, lb, ub, empty;
    // perm is perm_list as C indices, and sign_values is signs as doubles.
    std::vector<Py_ssize_t> perm;
    std::vector<double> sign_values;
    // The first n_continuous pygmo components are copied as they are; the rest are rounded.
    size_t n_continuous = 0;
};

// A float64 view of a decision vector handed over by pygmo.
class Vector {
public:
    // Uses the object's buffer directly when it is C-contiguous float64 with at most one
    // dimension. Otherwise, whether it has another dtype, is non-contiguous or has no buffer at
    // all (as a list has none), the error is cleared and a contiguous float copy is made. That
    // copy is held in owned_, so the view stays valid while this Vector lives.
    explicit Vector(py::handle x) {
        if (PyObject_GetBuffer(x.ptr(), &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            if (view_.format && std::string_view(view_.format) == "d" && view_.ndim <= 1) {
                held_ = true;
                data_ = static_cast<const double *>(view_.buf);
                // The element count is the byte length over 8: a 40-byte buffer holds 5 doubles.
                size_ = view_.len / static_cast<Py_ssize_t>(sizeof(double));
                return;
            }
            PyBuffer_Release(&view_);
        } else {
            PyErr_Clear();
        }
        owned_ = tk::import("numpy").attr("ascontiguousarray")(x, py::arg("dtype") = tk::builtin("float"));
        tk::check(PyObject_GetBuffer(owned_.ptr(), &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS));
        held_ = true;
        data_ = static_cast<const double *>(view_.buf);
        size_ = view_.len / static_cast<Py_ssize_t>(sizeof(double));
    }
    // The destructor body runs before the members are destroyed, so the view is released before
    // owned_ drops the copy that backs it.
    ~Vector() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Copying is disabled because two copies would each release the same buffer.
    Vector(const Vector &) = delete;
    Vector &operator=(const Vector &) = delete;
    const double *data() const { return data_; }
    Py_ssize_t size() const { return size_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    py::object owned_;
    const double *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// A new float array in the problem's order for pygmo's vector x; integer
// components rounded to whole values.
py::object to_problem_order(const Adapter &ad, py::handle x) {
    Vector v(x);
    auto n = static_cast<Py_ssize_t>(ad.perm.size());
    if (v.size() != n)
        tk::raise(PyExc_ValueError, "decision vector of length " + std::to_string(v.size()) + ", expected " +
                                        std::to_string(n));
    // numpy.empty(n) leaves its values unset, so every slot must be written by the loop. That
    // holds when perm lists each index from 0 to n-1 once.
    py::object out = tk::steal(PyObject_CallOneArg(ad.empty.ptr(), py::int_(n).ptr()));
    Py_buffer view;
    tk::check(PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    auto *dst = static_cast<double *>(view.buf);
    for (Py_ssize_t k = 0; k < n; ++k) {
        double value = v.data()[k];
        dst[ad.perm[static_cast<size_t>(k)]] = static_cast<size_t>(k) < ad.n_continuous ? value : std::nearbyint(value);
    }
    PyBuffer_Release(&view);
    return out;
}

py::object fitness(const Adapter &ad, py::handle x) {
    py::object orig = to_problem_order(ad, x);
    evo::Evaluation ev = evo::evaluate_split(ad.problem, orig);
    size_t n_obj = std::min(ev.obj.size(), ad.sign_values.size());
    // The list is created at its exact final size. Each PyList_SET_ITEM fills one slot and takes
    // over the reference given up by release().
    py::object out = tk::steal(PyList_New(static_cast<Py_ssize_t>(n_obj + ev.eq.size() + ev.ineq.size())));
    Py_ssize_t i = 0;
    for (size_t k = 0; k < n_obj; ++k) PyList_SET_ITEM(out.ptr(), i++, float_of(ad.sign_values[k] * ev.obj[k]).release().ptr());
    for (double v : ev.eq) PyList_SET_ITEM(out.ptr(), i++, float_of(v).release().ptr());
    for (double v : ev.ineq) PyList_SET_ITEM(out.ptr(), i++, float_of(v).release().ptr());
    return out;
}

py::object make_udp(std::shared_ptr<Adapter> ad);

// Builds the adapter class and one object of it.
py::object make_udp(std::shared_ptr<Adapter> ad) {
    // A new class is built on every call, and each method closes over the same shared Adapter. The
    // Adapter therefore lives as long as those methods do.
    tk::Module module(py::reinterpret_borrow<py::module_>(tk::import("quor.evo.pygmo_model")), true);
    auto c = module.cls("_UDP");
    c.qualname("PygmoModel._build_udp.<locals>._UDP");
    c.def({"__init__", "(self)", [ad](tk::Args &a) -> py::object {
               // The signs are kept as a list on the instance, and __reduce__ reads them back from
               // there.
               tk::set_attr(a[0], QUOR_STR("_signs"), tk::steal(PySequence_List(ad->signs.ptr())));
               return py::none();
           }});
    c.def({"fitness", "(self, x)", [ad](tk::Args &a) -> py::object { return fitness(*ad, a[1]); }});
    // Bounds are returned in pygmo's order, with lower[k] = lb[perm[k]]. lb=[0, -1, 5] with
    // perm=[0, 2, 1] gives lower=[0., 5., -1.].
    c.def({"get_bounds", "(self)", [ad](tk::Args &) -> py::object {
               py::list lower, upper;
               for (Py_ssize_t p : ad->perm) {
                   lower.append(tk::steal(PyNumber_Float(tk::steal(PySequence_GetItem(ad->lb.ptr(), p)).ptr())));
                   upper.append(tk::steal(PyNumber_Float(tk::steal(PySequence_GetItem(ad->ub.ptr(), p)).ptr())));
               }
               return py::make_tuple(lower, upper);
           }});
    c.def({"get_nobj", "(self)", [ad](tk::Args &) -> py::object { return tk::get_attr(ad->problem, QUOR_STR("n_obj")); }});
    c.def({"get_nec", "(self)", [ad](tk::Args &) -> py::object { return tk::get_attr(ad->problem, QUOR_STR("n_eq_cons")); }});
    c.def({"get_nic", "(self)", [ad](tk::Args &) -> py::object { return tk::get_attr(ad->problem, QUOR_STR("n_ineq_cons")); }});
    // The integer count is the number of trailing components: the length of perm minus
    // n_continuous.
    c.def({"get_nix", "(self)", [ad](tk::Args &) -> py::object {
               return py::int_(ad->perm.size() - ad->n_continuous);
           }});
    // A falsy name, such as the default '', is replaced with "quor_evo".
    c.def({"get_name", "(self)", [ad](tk::Args &) -> py::object {
               py::object name = tk::get_attr(ad->problem, QUOR_STR("name"));
               return tk::truth(name) ? name : py::object(py::str("quor_evo"));
           }});
    // pygmo deep-copies the adapter and pickles it into worker processes: a
    // copy shares the problem, a pickle rebuilds the adapter from its parts.
    c.def({"__deepcopy__", "(self, memo)", [](tk::Args &a) -> py::object {
               // The copy is a new instance made by calling the object's class with no arguments.
               // Its methods therefore close over the same Adapter and the same problem object.
               return tk::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(Py_TYPE(a[0].ptr()))));
           }});
    // Unpickling calls _rebuild_udp with these six parts. _rebuild_udp builds a new Adapter and a
    // new class around the problem.
    c.def({"__reduce__", "(self)", [ad](tk::Args &a) -> py::object {
               py::object rebuild = a.global(QUOR_STR("_rebuild_udp"));
               return py::make_tuple(rebuild, py::make_tuple(ad->problem, tk::get_attr(a[0], QUOR_STR("_signs")),
                                                             ad->perm_list, ad->int_idx, ad->lb, ad->ub));
           }});
    py::object cls = c.build(false);
    py::object udp = cls();
    // back_to_problem_order reads the permutation from this _perm attribute.
    tk::set_attr(udp, QUOR_STR("_perm"), ad->perm_list);
    return udp;
}

// Rebuilds an Adapter from its Python parts. n_continuous is the length of perm minus the length
// of int_idx. For example, n_dim 5 with int_idx [1, 3] has perm [0, 2, 4, 1, 3] and n_continuous
// 3.
py::object rebuild_udp(py::handle problem, py::handle signs, py::handle perm, py::handle int_idx, py::handle lb,
                       py::handle ub) {
    auto ad = std::make_shared<Adapter>();
    ad->problem = tk::borrow(problem.ptr());
    ad->signs = tk::steal(PySequence_List(signs.ptr()));
    ad->perm_list = tk::steal(PySequence_List(perm.ptr()));
    ad->int_idx = tk::borrow(int_idx.ptr());
    ad->lb = tk::borrow(lb.ptr());
    ad->ub = tk::borrow(ub.ptr());
    ad->empty = tk::import("numpy").attr("empty");
    for (py::handle s : ad->signs) ad->sign_values.push_back(as_double(s));
    for (py::handle p : ad->perm_list) ad->perm.push_back(evo::as_index(p));
    Py_ssize_t n_int = PyObject_Size(int_idx.ptr());
    if (n_int < 0) throw py::error_already_set();
    ad->n_continuous = ad->perm.size() - static_cast<size_t>(n_int);
    return make_udp(ad);
}

// Derives the signs and the permutation from the Problem. Each direction gives +1.0 for MINIMIZE
// and -1.0 otherwise. The permutation lists the continuous positions in ascending order, followed
// by integer_idx in its own order, which puts pygmo's integer components last.
py::object build_udp(tk::Args &a) {
    py::handle problem = a[1];
    py::object minimize = tk::get_attr(a.global(QUOR_STR("ObjType")), QUOR_STR("MINIMIZE"));
    py::list signs;
    for (py::handle d : tk::get_attr(problem, QUOR_STR("directions")))
        signs.append(float_of(tk::op::test(d, minimize, Py_EQ) ? 1.0 : -1.0));
    py::object int_idx = tk::get_attr(problem, QUOR_STR("integer_idx"))();
    Py_ssize_t n = evo::as_index(tk::get_attr(problem, QUOR_STR("n_dim")));
    // A negative n_dim is treated as 0, which gives an empty permutation.
    std::vector<char> is_int(static_cast<size_t>(std::max<Py_ssize_t>(n, 0)), 0);
    py::list perm;
    for (py::handle i : int_idx) {
        Py_ssize_t k = evo::as_index(i);
        if (k >= 0 && k < n) is_int[static_cast<size_t>(k)] = 1;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!is_int[static_cast<size_t>(i)]) perm.append(i);
    for (py::handle i : int_idx) perm.append(i);
    return rebuild_udp(problem, signs, perm, int_idx, tk::get_attr(problem, QUOR_STR("lb")),
                       tk::get_attr(problem, QUOR_STR("ub")));
}

// ---- algorithms and runs ---------------------------------------------------------------

py::object topology(tk::Args &a) {
    py::object pg = tk::import("pygmo");
    py::dict table;
    for (const char *n : {"fully_connected", "ring", "unconnected"}) table[n] = n;
    py::object name = table.attr("get")(a[0], "fully_connected");
    return tk::get_attr(pg, name)();
}

// evo::init_model handles the shared arguments. Here a[5] to a[8] are the parallel settings and
// a[9] is the extra keyword dict.
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    evo::init_model(a, "_PYGMO_ALGOS", "pygmo 后端不支持算法 ");
    py::object islands = tk::steal(PyNumber_Long(a[5].ptr()));
    // n_islands is converted to int and raised to at least 1, so 0 or -3 becomes 1.
    tk::set_attr(self, QUOR_STR("n_islands"), tk::op::test(islands, py::int_(1), Py_LT) ? py::object(py::int_(1)) : islands);
    tk::set_attr(self, QUOR_STR("topology"), a[6]);
    tk::set_attr(self, QUOR_STR("bfe"), py::bool_(tk::truth(a[7])));
    tk::set_attr(self, QUOR_STR("n_threads"), tk::steal(PyNumber_Long(a[8].ptr())));
    tk::set_attr(self, QUOR_STR("kwargs"), a[9]);
    return py::none();
}

// True for Exception and its subclasses. Exceptions outside Exception, such as KeyboardInterrupt
// and SystemExit, are re-raised by the callers.
bool ignore_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// pso's lbest neighbourhood stops the interpreter for these settings.
void check_pso(py::handle self, const py::dict &kw) {
    // When the keywords are absent, neighb_type defaults to 2 and neighb_param to 4, and only
    // neighb_type 2 is checked. For example, pop_size 3 with neighb_param 8 gives 8 // 2 = 4 > 3,
    // which raises before pso is built.
    py::object type = kw.contains("neighb_type") ? py::object(kw["neighb_type"]) : py::object(py::int_(2));
    py::object param = kw.contains("neighb_param") ? py::object(kw["neighb_param"]) : py::object(py::int_(4));
    if (!tk::op::test(type, py::int_(2), Py_EQ)) return;
    py::object pop_size = tk::get_attr(self, QUOR_STR("pop_size"));
    py::object half = tk::steal(PyNumber_FloorDivide(param.ptr(), py::int_(2).ptr()));
    if (tk::op::test(param, py::int_(2), Py_LT) || tk::op::test(half, pop_size, Py_GT))
        tk::raise(PyExc_ValueError,
                  py::make_tuple(tk::concat({tk::unicode("pygmo pso 的 lbest 邻域（neighb_type=2）要求 neighb_param >= 2 且 "
                                                     "neighb_param // 2 <= pop_size，当前 neighb_param="),
                                         tk::repr(param), tk::unicode("，pop_size="), tk::repr(pop_size)})));
}

// Looks up the pygmo name for the algorithm and builds its factory's keywords. gen is set to
// max_iter, the user's kwargs override it, and seed is added when set and not already given. pso
// settings are checked, and cmaes gets force_bounds when it is not given. The factory is called
// with keywords only, then wrapped in pygmo.algorithm with verbosity 1 so _read_log has entries.
py::object build_algorithm(tk::Args &a) {
    py::handle self = a[0], pg = a[1];
    py::object name = tk::steal(PyObject_GetItem(a.global(QUOR_STR("_PYGMO_ALGOS")).ptr(), tk::get_attr(self, QUOR_STR("algorithm")).ptr()));
    py::object factory = tk::get_attr(pg, name);
    py::dict kw;
    bool annealing = tk::op::test(name, QUOR_STR("simulated_annealing"), Py_EQ);
    // simulated_annealing receives no gen keyword; its factory takes no gen parameter.
    if (!annealing) kw["gen"] = tk::get_attr(self, QUOR_STR("max_iter"));
    py::object user = tk::get_attr(self, QUOR_STR("kwargs"));
    // User kwargs are merged after gen, so kwargs={'gen': 10} runs 10 generations while NEvals
    // below is still computed from max_iter.
    tk::check(PyDict_Update(kw.ptr(), user.ptr()));
    // a seeded run repeats: the algorithm takes the seed too
    py::object seed = tk::get_attr(self, QUOR_STR("seed"));
    if (!seed.is_none() && !kw.contains("seed")) kw["seed"] = seed;
    if (tk::op::test(name, QUOR_STR("pso"), Py_EQ)) check_pso(self, kw);
    // cmaes samples outside the box unless told not to
    if (tk::op::test(name, QUOR_STR("cmaes"), Py_EQ) && !kw.contains("force_bounds")) kw["force_bounds"] = true;
    py::object uda = tk::steal(PyObject_Call(factory.ptr(), py::tuple().ptr(), kw.ptr()));
    if (tk::truth(tk::get_attr(self, QUOR_STR("bfe")))) {
        // no factory takes bfe=; those with set_bfe get the default evaluator
        try {
            // An algorithm without set_bfe leaves an AttributeError pending. Throwing it lands in
            // the handler, which drops it like any other Exception, including a failure inside
            // set_bfe itself.
            PyObject *setter = PyObject_GetAttrString(uda.ptr(), "set_bfe");
            if (setter) {
                py::object set_bfe = tk::steal(setter);
                set_bfe(tk::get_attr(pg, QUOR_STR("bfe"))(tk::get_attr(pg, QUOR_STR("default_bfe"))()));
            } else {
                throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            if (!ignore_exception(e)) throw;
        }
    }
    // Verbosity 1 asks pygmo to log every generation. Algorithms that reject the call are left as
    // they are.
    py::object algo = tk::get_attr(pg, QUOR_STR("algorithm"))(uda);
    try {
        tk::get_attr(algo, QUOR_STR("set_verbosity"))(1);
    } catch (py::error_already_set &e) {
        if (!ignore_exception(e)) throw;
    }
    return algo;
}

py::object float_matrix(py::handle np, py::handle v) { return np.attr("asarray")(v, py::arg("dtype") = tk::builtin("float")); }

// This five-part result has no front, no set and no best, and an empty history.
py::object none5() { return py::make_tuple(py::none(), py::none(), py::none(), py::none(), py::list()); }

// Returns m[:, j].
py::object column(py::handle m, int j) {
    return tk::steal(PyObject_GetItem(m.ptr(), py::make_tuple(py::slice(py::none(), py::none(), py::none()), j).ptr()));
}

py::object argmin(py::handle np, py::handle v) { return tk::steal(PyNumber_Long(np.attr("argmin")(v).ptr())); }

// True only for an array that is not None and has at least one element.
bool has_element(py::handle m) { return !m.is_none() && tk::truth(tk::op::gt(tk::get_attr(m, QUOR_STR("size")), py::int_(0))); }

// Creates a population of pop_size individuals from the seed and calls evolve once, which runs the
// algorithm's gen generations. The result goes to _extract_from_population.
py::object run_single(tk::Args &a) {
    py::handle self = a[0], pg = a[1], prob = a[2], algo = a[3], seed = a[4];
    py::dict kw;
    kw["size"] = tk::get_attr(self, QUOR_STR("pop_size"));
    kw["seed"] = seed;
    py::object pop = tk::steal(PyObject_Call(tk::get_attr(pg, QUOR_STR("population")).ptr(), py::make_tuple(prob).ptr(), kw.ptr()));
    pop = tk::get_attr(algo, QUOR_STR("evolve"))(pop);
    return tk::get_attr(self, QUOR_STR("_extract_from_population"))(pg, prob, pop, algo);
}

// Runs n_islands islands of pop_size each. The mp_island process islands are tried only when
// n_threads > 1; if creating one fails, the archipelago uses its default island. The populations
// that can be read are stacked: 4 islands of 50 give up to 200 rows. These rows go to
// _pareto_or_best, and none5 is returned when no island could be read.
py::object run_archipelago(tk::Args &a) {
    py::handle self = a[0], pg = a[1], prob = a[2], algo = a[3], seed = a[4];
    py::object np = a.global(QUOR_STR("np"));
    py::object udi = py::none();
    if (tk::op::test(tk::get_attr(self, QUOR_STR("n_threads")), py::int_(1), Py_GT)) {
        try {
            udi = tk::get_attr(pg, QUOR_STR("mp_island"))();
        } catch (py::error_already_set &e) {
            if (!ignore_exception(e)) throw;
            udi = py::none();
        }
    }
    py::object n = tk::get_attr(self, QUOR_STR("n_islands"));
    py::dict kw;
    kw["n"] = n;
    kw["algo"] = algo;
    kw["prob"] = prob;
    kw["pop_size"] = tk::get_attr(self, QUOR_STR("pop_size"));
    kw["seed"] = seed;
    kw["t"] = a.global(QUOR_STR("_topology"))(tk::get_attr(self, QUOR_STR("topology")));
    if (!udi.is_none()) kw["udi"] = udi;
    py::object archi = tk::steal(PyObject_Call(tk::get_attr(pg, QUOR_STR("archipelago")).ptr(), py::tuple().ptr(), kw.ptr()));
    tk::get_attr(archi, QUOR_STR("evolve"))();
    // an island's error is the run's error
    tk::get_attr(archi, QUOR_STR("wait_check"))();
    py::list fs, xs;
    Py_ssize_t count = evo::as_index(n);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // An island whose population cannot be read is skipped, and the other islands still count.
        try {
            py::object island = tk::steal(PyObject_GetItem(archi.ptr(), py::int_(i).ptr()));
            py::object pop = tk::get_attr(island, QUOR_STR("get_population"))();
            py::object F = float_matrix(np, tk::get_attr(pop, QUOR_STR("get_f"))());
            py::object X = float_matrix(np, tk::get_attr(pop, QUOR_STR("get_x"))());
            fs.append(F);
            xs.append(X);
        } catch (py::error_already_set &e) {
            if (!ignore_exception(e)) throw;
        }
    }
    if (PyList_GET_SIZE(fs.ptr()) == 0) return none5();
    return tk::get_attr(self, QUOR_STR("_pareto_or_best"))(pg, prob, np.attr("vstack")(fs), np.attr("vstack")(xs));
}

// The representative row is the front row with the least first objective. best_y is that objective
// as a float, and the history is empty. All values are still in pygmo's signed form; optimize
// flips them back.
py::object front_result(py::handle np, py::handle front, py::handle set) {
    py::object rep = argmin(np, column(front, 0));
    return py::make_tuple(front, set, tk::steal(PyObject_GetItem(set.ptr(), rep.ptr())),
                          tk::steal(PyNumber_Float(tk::steal(PyObject_GetItem(front.ptr(), py::make_tuple(rep, 0).ptr())).ptr())),
                          py::list());
}

bool multi_objective(py::handle prob) {
    return tk::op::test(tk::get_attr(prob, QUOR_STR("get_nobj"))(), py::int_(1), Py_GT);
}

// The rows of F (and X) whose objectives all have a usable value; F and X
// themselves when every row has. None, None when no row has.
std::pair<py::object, py::object> usable_part(py::handle np, py::handle prob, py::handle F, py::handle X) {
    py::object n_obj = tk::get_attr(prob, QUOR_STR("get_nobj"))();
    std::vector<char> keep = evo::usable_rows(F, {}, static_cast<size_t>(std::max<Py_ssize_t>(evo::as_index(n_obj), 0)));
    py::list rows;
    for (size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) rows.append(i);
    auto kept = static_cast<size_t>(PyList_GET_SIZE(rows.ptr()));
    // When every row is usable, the original arrays are returned without indexing.
    if (kept == keep.size()) return {tk::borrow(F.ptr()), tk::borrow(X.ptr())};
    if (kept == 0) return {py::none(), py::none()};
    // An int array makes this fancy indexing that selects rows, rather than a single lookup.
    py::object index = np.attr("asarray")(rows, py::arg("dtype") = tk::builtin("int"));
    return {tk::steal(PyObject_GetItem(F.ptr(), index.ptr())), tk::steal(PyObject_GetItem(X.ptr(), index.ptr()))};
}

// The front of the usable rows, or (None, None).
std::vector<py::object> usable_front(py::handle self, py::handle np, py::handle pg, py::handle prob, py::handle F,
                                     py::handle X) {
    auto [f, x] = usable_part(np, prob, F, X);
    if (f.is_none()) return {py::none(), py::none()};
    return tk::unpack(tk::get_attr(self, QUOR_STR("_nondom_front"))(pg, f, x), 2);
}

// (X row, its first fitness value) of the least usable first fitness value,
// or (None, None).
std::pair<py::object, py::object> best_single(py::handle F, py::handle X) {
    Py_ssize_t best = evo::best_index(column(F, 0));
    if (best < 0) return {py::none(), py::none()};
    py::object i = py::int_(best);
    return {tk::steal(PyObject_GetItem(X.ptr(), i.ptr())),
            tk::steal(PyNumber_Float(tk::steal(PyObject_GetItem(F.ptr(), py::make_tuple(i, 0).ptr())).ptr()))};
}

// For several objectives, returns the front and set with no best, or the representative from
// front_result when the front has rows. For one objective, returns the best row and a history read
// from the algorithm's log. When the log gives nothing but a best exists, the history becomes
// [best_y].
py::object extract_from_population(tk::Args &a) {
    py::handle self = a[0], pg = a[1], prob = a[2], pop = a[3], algo = a[4];
    py::object np = a.global(QUOR_STR("np"));
    py::object F = float_matrix(np, tk::get_attr(pop, QUOR_STR("get_f"))());
    py::object X = float_matrix(np, tk::get_attr(pop, QUOR_STR("get_x"))());
    if (multi_objective(prob)) {
        auto fr = usable_front(self, np, pg, prob, F, X);
        if (has_element(fr[0])) return front_result(np, fr[0], fr[1]);
        return py::make_tuple(fr[0], fr[1], py::none(), py::none(), py::list());
    }
    auto [best_x, best_y] = best_single(F, X);
    py::object history = tk::get_attr(self, QUOR_STR("_read_log"))(algo);
    if (!tk::truth(history) && !best_y.is_none()) {
        history = tk::list_of({best_y});
    }
    return py::make_tuple(py::none(), py::none(), best_x, best_y, history);
}

// Handles the stacked archipelago rows. Unlike _extract_from_population, an empty front returns
// none5 here, and a single-objective result always has an empty history because no island's log is
// read.
py::object pareto_or_best(tk::Args &a) {
    py::handle self = a[0], pg = a[1], prob = a[2], F = a[3], X = a[4];
    py::object np = a.global(QUOR_STR("np"));
    if (multi_objective(prob)) {
        auto fr = usable_front(self, np, pg, prob, F, X);
        if (!has_element(fr[0])) return none5();
        return front_result(np, fr[0], fr[1]);
    }
    auto [best_x, best_y] = best_single(F, X);
    return py::make_tuple(py::none(), py::none(), best_x, best_y, py::list());
}

// pygmo.fast_non_dominated_sorting returns four parts. The first part is a list of fronts, and
// fronts[0] holds the row indices of the non-dominated points, which select the matching rows of F
// and X. An Exception in any step gives (None, None).
py::object nondom_front(tk::Args &a) {
    py::handle pg = a[1], F = a[2], X = a[3];
    try {
        auto parts = tk::unpack(tk::get_attr(pg, QUOR_STR("fast_non_dominated_sorting"))(F), 4);
        py::handle fronts = parts[0];
        if (!tk::truth(fronts)) return py::make_tuple(py::none(), py::none());
        py::object first = tk::steal(PySequence_GetItem(fronts.ptr(), 0));
        // PyObject_Size returns -1 on error, so PyErr_Occurred tells a failed size apart from an
        // empty first front.
        if (PyObject_Size(first.ptr()) <= 0) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::make_tuple(py::none(), py::none());
        }
        py::object idx = tk::steal(PySequence_List(first.ptr()));
        return py::make_tuple(tk::steal(PyObject_GetItem(F.ptr(), idx.ptr())), tk::steal(PyObject_GetItem(X.ptr(), idx.ptr())));
    } catch (py::error_already_set &e) {
        if (!ignore_exception(e)) throw;
        return py::make_tuple(py::none(), py::none());
    }
}

py::object read_log(tk::Args &a) {
    py::handle self = a[0], algo = a[1];
    py::object name = tk::steal(PyObject_GetItem(a.global(QUOR_STR("_PYGMO_ALGOS")).ptr(), tk::get_attr(self, QUOR_STR("algorithm")).ptr()));
    // simulated_annealing logs (Fevals, Best, Current, ...): the best so far is entry 1
    int entry = tk::op::test(name, QUOR_STR("simulated_annealing"), Py_EQ) ? 1 : 2;
    py::object log;
    try {
        // pygmo.algorithm has no get_log: the log is the algorithm's own
        PyObject *direct = PyObject_GetAttrString(algo.ptr(), "get_log");
        if (direct) {
            log = tk::steal(direct)();
        } else {
            // The AttributeError from the missing get_log is cleared before extract(pygmo.<name>)
            // fetches the algorithm's own object.
            PyErr_Clear();
            py::object uda = tk::get_attr(algo, QUOR_STR("extract"))(tk::get_attr(tk::import("pygmo"), name));
            log = tk::get_attr(uda, QUOR_STR("get_log"))();
        }
    } catch (py::error_already_set &e) {
        if (!ignore_exception(e)) throw;
        return py::list();
    }
    py::list out;
    if (log.is_none() || !tk::truth(log)) return out;
    // A row that has no such entry, or a value that is not a number, is skipped. The values are
    // still in pygmo's signed form.
    for (py::handle row : log) {
        try {
            py::object v = tk::steal(PySequence_GetItem(row.ptr(), entry));
            out.append(tk::steal(PyNumber_Float(v.ptr())));
        } catch (py::error_already_set &e) {
            if (!ignore_exception(e)) throw;
        }
    }
    return out;
}

// A pygmo-order vector (or each row of a matrix) back in the problem's order, integers rounded.
py::object back_to_problem_order(py::handle np, py::handle udp, py::handle problem, py::handle v) {
    if (v.is_none()) return py::none();
    py::object perm = np.attr("asarray")(tk::get_attr(udp, QUOR_STR("_perm")), py::arg("dtype") = tk::builtin("int"));
    py::object value = float_matrix(np, v);
    py::object out = np.attr("empty_like")(value);
    py::object all = py::slice(py::none(), py::none(), py::none());
    bool matrix = py::cast<long long>(tk::get_attr(value, QUOR_STR("ndim"))) == 2;
    py::object key = matrix ? py::object(py::make_tuple(all, perm)) : perm;
    tk::check(PyObject_SetItem(out.ptr(), key.ptr(), value.ptr()));
    py::object ints = tk::get_attr(problem, QUOR_STR("integer_idx"))();
    if (tk::truth(ints)) {
        py::object ikey = matrix ? py::object(py::make_tuple(all, ints)) : py::object(ints);
        py::object part = tk::steal(PyObject_GetItem(out.ptr(), ikey.ptr()));
        tk::check(PyObject_SetItem(out.ptr(), ikey.ptr(), np.attr("rint")(part).ptr()));
    }
    return out;
}

// Builds the adapter, pygmo.problem and algorithm, then calls _run_archipelago when n_islands > 1
// and _run_single otherwise. Signs are then undone on best_y, the front and the history. best_x
// and the set go back to problem order. The status is computed and everything is passed to
// apply_result.
py::object optimize(tk::Args &a) {
    py::handle self = a[0], problem = a[1];
    py::object pg = tk::import("pygmo");
    py::object np = a.global(QUOR_STR("np"));
    py::object udp = tk::get_attr(self, QUOR_STR("_build_udp"))(problem);
    py::object prob = tk::get_attr(pg, QUOR_STR("problem"))(udp);
    py::object algo = tk::get_attr(self, QUOR_STR("_build_algorithm"))(pg);
    py::object seed = tk::get_attr(self, QUOR_STR("seed"));
    // An unseeded run uses seed 0 for the population or archipelago.
    if (seed.is_none()) seed = py::int_(0);
    // pygmo's populations and archipelagos take a seed of Python's int only
    else if (!PyLong_CheckExact(seed.ptr()) && PyIndex_Check(seed.ptr())) seed = tk::steal(PyNumber_Index(seed.ptr()));
    double t0 = evo::perf_counter(a);
    std::vector<py::object> r;
    try {
        bool islands = tk::op::test(tk::get_attr(self, QUOR_STR("n_islands")), py::int_(1), Py_GT);
        py::object run = tk::get_attr(self, islands ? QUOR_STR("_run_archipelago") : QUOR_STR("_run_single"));
        r = tk::unpack(run(pg, prob, algo, seed), 5);
    } catch (py::error_already_set &e) {
        evo::fail_run(a, self, "pygmo 求解失败：", t0, e, true);
    }
    double wall = evo::perf_counter(a) - t0;
    py::object front = r[0], set = r[1], best_x = r[2], best_y = r[3], history = r[4];
    py::object minimize = tk::get_attr(a.global(QUOR_STR("ObjType")), QUOR_STR("MINIMIZE"));
    std::vector<double> signs;
    for (py::handle d : tk::get_attr(problem, QUOR_STR("directions"))) signs.push_back(tk::op::test(d, minimize, Py_EQ) ? 1.0 : -1.0);
    // best_y and the history come from the first objective, so only its sign applies to them. With
    // MAXIMIZE, a pygmo best of -3.0 becomes 3.0. An empty directions list uses 1.0.
    double first = signs.empty() ? 1.0 : signs[0];
    if (!best_y.is_none()) best_y = float_of(first * as_double(best_y));
    if (has_element(front)) {
        // The sign flip writes into a copy, so each column j is multiplied by signs[j] without
        // touching the run's arrays.
        front = front.attr("copy")();
        for (size_t j = 0; j < signs.size(); ++j) {
            py::object key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), j);
            py::object col = tk::steal(PyObject_GetItem(front.ptr(), key.ptr()));
            tk::check(PyObject_SetItem(front.ptr(), key.ptr(), tk::op::mul(col, float_of(signs[j])).ptr()));
        }
    }
    py::list turned;
    for (py::handle v : history) turned.append(float_of(first * as_double(v)));
    best_x = back_to_problem_order(np, udp, problem, best_x);
    set = back_to_problem_order(np, udp, problem, set);
    // NEvals is the nominal pop_size * max_iter * n_islands, for example 50 * 200 * 1 = 10000. It
    // is not counted by pygmo.
    py::object n_evals = tk::steal(PyNumber_Long(
        tk::op::mul(tk::op::mul(tk::get_attr(self, QUOR_STR("pop_size")), tk::get_attr(self, QUOR_STR("max_iter"))),
                    tk::get_attr(self, QUOR_STR("n_islands"))).ptr()));
    py::object status;
    try {
        status = evo::run_status(a, problem, best_x);
    } catch (py::error_already_set &e) {
        evo::fail_run(a, self, "pygmo 求解失败：", t0, e, true);
    }
    // When no best objective exists, ObjVal is passed as +inf.
    evo::apply_result(self, status, best_x, best_y.is_none() ? py::object(float_of(inf())) : best_y, turned, n_evals,
                      wall, front, set, prob);
    return status;
}

void init(tk::Module &m) {
    m.import_module("time");
    m.import_from("typing", {"Any"});
    m.import_module("numpy", "np");
    m.import_from("quor.evo.constants", {"AlgoType", "ObjType", "OptimizationStatus"});
    m.import_from("quor.evo.interface_", {"IEvoModel"});
    m.import_from("quor.evo.problem", {"Problem"});
    py::object algo = m.get("AlgoType");
    // Only these six AlgoType members have a pygmo name. _build_algorithm and _read_log look the
    // algorithm up in this table.
    py::dict table;
    table[algo.attr("GA")] = "sga";
    table[algo.attr("DE")] = "de";
    table[algo.attr("PSO")] = "pso";
    table[algo.attr("SA")] = "simulated_annealing";
    table[algo.attr("NSGA2")] = "nsga2";
    table[algo.attr("CMAES")] = "cmaes";
    m.set("_PYGMO_ALGOS", table);
    m.def({"_topology", "(topology: str)", topology});
    // This is a module-level function so that __reduce__ can name it and unpickling can find it.
    m.def({"_rebuild_udp", "(problem, signs, perm, int_idx, lb, ub)",
           [](tk::Args &a) -> py::object { return rebuild_udp(a[0], a[1], a[2], a[3], a[4], a[5]); }});

    auto c = m.cls("PygmoModel", py::make_tuple(m.get("IEvoModel")));
    c.doc(class_doc);
    c.def({"__init__",
           "(self, algorithm: AlgoType, pop_size: int, max_iter: int, seed: int | None, n_islands: int = 1, "
           "topology: str = 'fully_connected', bfe: bool = False, n_threads: int = 1, **kwargs: Any) -> None",
           init_});
    c.def({"_build_udp", "(self, problem: Problem)", build_udp});
    c.def({"_build_algorithm", "(self, pg)", build_algorithm});
    c.def({"optimize", "(self, problem: Problem) -> OptimizationStatus", optimize});
    c.def({"_run_single", "(self, pg, prob, algo, seed)", run_single});
    c.def({"_run_archipelago", "(self, pg, prob, algo, seed)", run_archipelago});
    c.def({"_extract_from_population", "(self, pg, prob, pop, algo)", extract_from_population});
    c.def({"_pareto_or_best", "(self, pg, prob, F, X)", pareto_or_best, pareto_doc});
    c.def({"_nondom_front", "(self, pg, F, X)", nondom_front});
    c.def({"_read_log", "(self, algo) -> list[float]", read_log});
    c.build();
    m.set_all({"PygmoModel"});
}

}  // namespace
QUOR_MODULE("quor.evo.pygmo_model", init, {.postponed = true});
}  // namespace quor
