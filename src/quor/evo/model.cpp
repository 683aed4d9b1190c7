// quor.evo.model: Model, the facade that runs one of the three back ends.
#include "evo/shared.h"

namespace quor {
namespace {

const char *class_doc =
    "智能算法统一门面。\n"
    "\n"
    "用法::\n"
    "\n"
    "    from quor.evo import Model, Problem, ObjType, success\n"
    "\n"
    "    class Rosenbrock(Problem):\n"
    "        def __init__(self):\n"
    "            super().__init__(n_dim=5, lb=-5, ub=5, n_obj=1, directions=[ObjType.MINIMIZE])\n"
    "\n"
    "        def evaluate(self, x):\n"
    "            return float(sum((xi - 1) ** 2 for xi in x))\n"
    "\n"
    "    m = Model(solver_id=\"GEATPY\", algorithm=\"DE\", pop_size=50, max_iter=200, seed=42)\n"
    "    status = m.optimize(Rosenbrock())\n"
    "    if success(status):\n"
    "        print(m.ObjVal, m.X)\n"
    "\n"
    "说明：\n"
    "\n"
    "* ``solver_id`` 取 GEATPY / SKO / PYGMO，风格与 quor 主包的求解器标识一致。\n"
    "* 未安装对应依赖时抛 ``ImportError`` 并提示安装命令。\n"
    "* 并行参数 n_islands / topology / bfe / n_threads 属于 pygmo，仅 PYGMO 使用；\n"
    "  geatpy 与 sko 对非默认值给出警告并忽略。\n"
    "    ";

// Returns an AlgoType member for `algorithm`. A member of AlgoType comes back as it is. Anything
// else is turned into text, upper-cased and looked up by name with AlgoType[...], so "de", "De"
// and "DE" all give AlgoType.DE. Only a KeyError from that lookup becomes the ValueError below;
// any other error from the lookup propagates unchanged.
py::object coerce_algo(tk::Args &a, py::handle algorithm) {
    py::object algo_type = a.global(QUOR_STR("AlgoType"));
    if (tk::check(PyObject_IsInstance(algorithm.ptr(), algo_type.ptr()))) return tk::borrow(algorithm.ptr());
    py::object name = tk::get_attr(tk::str(algorithm), QUOR_STR("upper"))();
    PyObject *member = PyObject_GetItem(algo_type.ptr(), name.ptr());
    if (member) return tk::steal(member);
    // A failure that is not a missing name, for example from an odd __getitem__, is re-raised as
    // it stands.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    // Building the error_already_set fetches and clears the pending KeyError. That lets the loop
    // below call into Python, and keeps the KeyError's value to hand to the ValueError.
    py::error_already_set key_error;
    py::list names;
    for (py::handle m : algo_type) names.append(tk::get_attr(m, QUOR_STR("name")));
    // The choices are every member's name joined by "/", in AlgoType's iteration order.
    py::object choices = tk::unicode("/").attr("join")(names);
    evo::raise_from(PyExc_ValueError,
                    tk::concat({tk::unicode("未知 algorithm="), tk::repr(algorithm), tk::unicode("，可选："), choices}),
                    key_error.value());
}

// One row per solver_id: the upper-case id compared with solver_id, the module and class to
// import, the package whose absence stops the back end, and the install text shown when an import
// fails.
struct Backend {
    const char *id, *module, *cls, *package, *message;
};
constexpr Backend backends[] = {
    {"GEATPY", "quor.evo.geatpy_model", "GeatpyModel", "geatpy", "未找到 geatpy 库，请安装：pip install geatpy"},
    {"SKO", "quor.evo.sko_model", "SkoModel", "sko", "未找到 scikit-opt 库，请安装：pip install scikit-opt"},
    {"PYGMO", "quor.evo.pygmo_model", "PygmoModel", "pygmo", "未找到 pygmo 库，请安装：conda install -c conda-forge pygmo"},
};

// Imports the back end's class and its package; an ImportError becomes the install text.
py::object import_backend(const Backend &b) {
    try {
        // The package is imported even after the module loads, so a missing package is reported
        // here with the install text rather than later, during optimize.
        py::object cls = tk::import(b.module).attr(b.cls);
        tk::import(b.package);
        return cls;
    } catch (py::error_already_set &e) {
        // Only ImportError and its subclasses, such as ModuleNotFoundError, get the install text.
        // Any other error from the imports propagates.
        if (!e.matches(PyExc_ImportError)) throw;
        evo::raise_from(PyExc_ImportError, tk::unicode(b.message), e.value());
    }
}

// The arguments arrive as a[0] self, a[1] solver_id, a[2] algorithm, a[3] to a[9] the sizes, seed
// and parallel settings in signature order, and a[10] the extra keyword dict. The base initialiser
// runs before any attribute is set. solver_id and algorithm are normalised, and a warning is
// raised for ignored parallel settings. Exactly one back end is then created and stored.
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    tk::steal(PyObject_CallOneArg(a.global(QUOR_STR("IEvoModel")).attr("__init__").ptr(), self.ptr()));
    // str() and then upper(), so 'pygmo' and 'PyGmo' both select PYGMO, and a non-string value is
    // converted to its text first.
    py::object solver_id = tk::get_attr(tk::str(a[1]), QUOR_STR("upper"))();
    tk::set_attr(self, QUOR_STR("solver_id"), solver_id);
    py::object algorithm = coerce_algo(a, a[2]);
    tk::set_attr(self, QUOR_STR("algorithm"), algorithm);
    py::handle pop_size = a[3], max_iter = a[4], seed = a[5], n_islands = a[6], topology = a[7], bfe = a[8],
               n_threads = a[9], kwargs = a[10];

    bool pygmo = tk::op::test(solver_id, QUOR_STR("PYGMO"), Py_EQ);
    // Each parallel setting that differs from its default is collected: n_islands != 1, topology
    // != 'fully_connected', a truthy bfe, or n_threads != 1. For example, solver_id='SKO' with
    // n_threads=4 warns with {'n_threads': 4} in the text. These values are never passed to GEATPY
    // or SKO.
    if (!pygmo) {
        py::dict differing;
        if (!tk::op::test(n_islands, py::int_(1), Py_EQ)) differing["n_islands"] = n_islands;
        if (!tk::op::test(topology, QUOR_STR("fully_connected"), Py_EQ)) differing["topology"] = topology;
        if (tk::truth(bfe)) differing["bfe"] = bfe;
        if (!tk::op::test(n_threads, py::int_(1), Py_EQ)) differing["n_threads"] = n_threads;
        if (PyDict_Size(differing.ptr()) > 0) {
            py::object message = tk::concat({tk::unicode("solver_id="), tk::repr(solver_id), tk::unicode(" 不支持并行参数 "),
                                       tk::str(differing), tk::unicode("，已忽略；多岛屿/并行仅 PYGMO 支持。")});
            tk::warn(py::cast<std::string>(message), PyExc_UserWarning, 1);
        }
    }
    // The loop returns on the first row whose id equals solver_id, so only that back end is
    // imported. A solver_id matching no row falls through to the ValueError after the loop.
    for (const Backend &b : backends) {
        if (!tk::op::test(solver_id, tk::unicode(b.id), Py_EQ)) continue;
        py::object cls = import_backend(b);
        // These positional arguments are passed in this order: algorithm, pop_size, max_iter,
        // seed. Each back end's __init__ must accept them in that order.
        py::tuple args = py::make_tuple(algorithm, pop_size, max_iter, seed);
        py::dict kw;
        if (pygmo) {
            kw["n_islands"] = n_islands;
            kw["topology"] = topology;
            kw["bfe"] = bfe;
            kw["n_threads"] = n_threads;
        }
        // the further keywords (they cannot repeat the parallel settings' names)
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) kw[item.first] = item.second;
        py::object impl = tk::steal(PyObject_Call(cls.ptr(), args.ptr(), kw.ptr()));
        // optimize reaches the back end only through this _impl attribute.
        tk::set_attr(self, QUOR_STR("_impl"), impl);
        return py::none();
    }
    tk::raise(PyExc_ValueError,
              py::make_tuple(tk::concat({tk::unicode("未知 solver_id="), tk::repr(solver_id), tk::unicode("，可选：GEATPY / SKO / PYGMO")})));
}

// Runs _impl.optimize(problem) and then copies nine result attributes from the back end onto self,
// so m.ObjVal, m.X and the rest read the same values as the back end. It needs __init__ to have
// set _impl. The returned status is the back end's own return value.
py::object optimize(tk::Args &a) {
    py::handle self = a[0];
    py::object impl = tk::get_attr(self, QUOR_STR("_impl"));
    py::object status = tk::get_attr(impl, QUOR_STR("optimize"))(a[1]);
    for (const char *name : {"status", "ObjVal", "X", "ParetoFront", "ParetoSet", "History", "NEvals", "WallTime", "raw"}) {
        py::object key = tk::unicode(name);
        tk::set_attr(self, key, tk::get_attr(impl, key));
    }
    return status;
}

void init(tk::Module &m) {
    m.import_module("warnings");
    m.import_from("typing", {"Any", "Literal"});
    m.import_from("quor.evo.constants", {"AlgoType", "OptimizationStatus"});
    m.import_from("quor.evo.interface_", {"IEvoModel"});
    m.import_from("quor.evo.problem", {"Problem"});
    py::object literal = m.get("Literal");
    // Subscripting Literal with the tuple gives Literal['GEATPY', 'SKO', 'PYGMO']. The name
    // EVO_SOLVERS is used in __init__'s signature text.
    m.set("EVO_SOLVERS", tk::steal(PyObject_GetItem(literal.ptr(), py::make_tuple("GEATPY", "SKO", "PYGMO").ptr())));

    auto c = m.cls("Model", py::make_tuple(m.get("IEvoModel")));
    c.doc(class_doc);
    c.def({"__init__",
           "(self, solver_id: EVO_SOLVERS | str = 'PYGMO', algorithm: AlgoType | str = AlgoType.DE, "
           "pop_size: int = 50, max_iter: int = 200, seed: int | None = None, n_islands: int = 1, "
           "topology: str = 'fully_connected', bfe: bool = False, n_threads: int = 1, **kwargs: Any) -> None",
           init_});
    c.def({"optimize", "(self, problem: Problem) -> OptimizationStatus", optimize});
    c.build();
    // This module function uses the same coerce_algo as __init__. Because it has no self, the
    // algorithm is a[0].
    m.def({"_coerce_algo", "(algorithm: AlgoType | str) -> AlgoType",
           [](tk::Args &a) -> py::object { return coerce_algo(a, a[0]); }});
    m.set_all({"Model", "EVO_SOLVERS"});
}

}  // namespace
QUOR_MODULE("quor.evo.model", init, {.postponed = true});
}  // namespace quor
