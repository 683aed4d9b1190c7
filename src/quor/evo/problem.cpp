// quor.evo.problem: Problem, the user's statement of an evolutionary problem.
#include "evo/shared.h"

namespace quor {
namespace {

const char *class_doc =
    "智能算法问题定义。\n"
    "\n"
    "子类重写 ``evaluate(self, x)``：单目标且无约束时返回一个 float；否则返回三元组\n"
    "``(objectives, eq_constraints, ineq_constraints)``，每项为 list 或 ndarray。\n"
    "等式约束以 ``= 0`` 为满足，不等式约束以 ``<= 0`` 为满足。\n"
    "\n"
    "目标方向 ``directions`` 在问题对象上声明，各适配器统一转换为最小化，\n"
    "``evaluate`` 中无需也不应取负。\n"
    "\n"
    "可选重写 ``evaluate_population(self, X)`` 做向量化评估：geatpy 适配器优先调用它，\n"
    "默认实现逐个调用 ``evaluate``。\n"
    "    ";

const char *population_doc =
    "批量评估。\n"
    "\n"
    "X: (N, n_dim)\n"
    "返回 (objs (N, n_obj), eqs (N, n_eq_cons), ineqs (N, n_ineq_cons))。\n"
    "默认逐个调用 ``evaluate``；子类可用 numpy 重写以提速。\n"
    "        ";

// Applies int() through PyNumber_Long, so 3.7 becomes 3 and the text "5" becomes 5. A value with
// no integer form raises.
py::object to_int(py::handle o) { return tk::steal(PyNumber_Long(o.ptr())); }

// Normalises the items of `items` to members of `enumeration`: a member stays;
// another enumeration's member with a member's name, or a text equal in any
// letter case to a member's name or value, becomes that member.
py::list normalise(py::handle items, py::handle enumeration, const char *message) {
    py::object enum_type = tk::import("enum").attr("Enum");
    py::object members = tk::get_attr(enumeration, QUOR_STR("__members__"));
    py::list out;
    for (py::handle item : items) {
        if (tk::check(PyObject_IsInstance(item.ptr(), enumeration.ptr()))) {
            out.append(item);
            continue;
        }
        py::object found;
        if (tk::check(PyObject_IsInstance(item.ptr(), enum_type.ptr()))) {
            py::object name = tk::get_attr(item, QUOR_STR("name"));
            // The other enumeration's member counts only if its name is a string that is a key of
            // this enumeration's __members__. Otherwise `found` stays empty and the error below is
            // raised.
            if (PyUnicode_Check(name.ptr()) && tk::check(PySequence_Contains(members.ptr(), name.ptr())))
                found = tk::steal(PyObject_GetItem(members.ptr(), name.ptr()));
        } else if (PyUnicode_Check(item.ptr())) {
            py::object upper = tk::get_attr(item, QUOR_STR("upper"))();
            // Members are tried in iteration order, and the first match wins.
            for (py::handle member : enumeration) {
                py::object value = tk::get_attr(member, QUOR_STR("value"));
                if (tk::op::test(upper, tk::get_attr(member, QUOR_STR("name")), Py_EQ) ||
                    tk::op::test(upper, tk::get_attr(value, QUOR_STR("upper"))(), Py_EQ)) {
                    found = tk::borrow(member.ptr());
                    break;
                }
            }
        }
        if (!found) {
            py::object text = tk::steal(PyUnicode_Concat(tk::unicode(message).ptr(), tk::repr(item).ptr()));
            tk::raise(PyExc_ValueError, py::make_tuple(text));
        }
        out.append(found);
    }
    return out;
}

// The arguments arrive as a[1] n_dim through a[8] directions in signature order, and a[9] name.
// Sizes are set first because the bounds, var_types and directions are checked against n_dim and
// n_obj. var_types and directions are normalised only after both length checks pass.
py::object init_(tk::Args &a) {
    py::handle self = a[0];
    py::object np = a.global(QUOR_STR("np"));
    tk::set_attr(self, QUOR_STR("name"), a[9]);
    py::object n_dim = to_int(a[1]);
    tk::set_attr(self, QUOR_STR("n_dim"), n_dim);
    py::object float_type = tk::builtin("float");
    // A scalar bound is repeated n_dim times: lb=-5 with n_dim=5 gives [-5., -5., -5., -5., -5.].
    // A sequence is converted to floats as given, and its length is checked below.
    auto bound = [&](py::handle value) {
        py::object source = tk::borrow(value.ptr());
        if (tk::truth(np.attr("isscalar")(value))) source = tk::op::mul(tk::list_of({value}), n_dim);
        py::object array = np.attr("array")(source, py::arg("dtype") = float_type);
        // a 0-d array (or another number numpy does not count as a scalar) is one bound for all
        if (tk::op::test(tk::get_attr(array, QUOR_STR("ndim")), py::int_(0), Py_EQ))
            array = np.attr("array")(tk::op::mul(tk::list_of({array}), n_dim), py::arg("dtype") = float_type);
        return array;
    };
    py::object lb = bound(a[2]);
    tk::set_attr(self, QUOR_STR("lb"), lb);
    py::object ub = bound(a[3]);
    tk::set_attr(self, QUOR_STR("ub"), ub);
    auto first_dim = [](py::handle arr) {
        py::object shape = tk::get_attr(arr, QUOR_STR("shape"));
        return tk::steal(PySequence_GetItem(shape.ptr(), 0));
    };
    // Only the first dimension of each bounds array is compared with n_dim. A scalar was already
    // expanded to length n_dim by `bound`.
    if (!tk::op::test(first_dim(lb), n_dim, Py_EQ) || !tk::op::test(first_dim(ub), n_dim, Py_EQ))
        tk::raise(PyExc_ValueError, "lb/ub 长度需等于 n_dim");
    // The comparison is element-wise, and equal bounds are accepted. lb=[0, 1] with ub=[1, 0]
    // raises.
    if (tk::truth(np.attr("any")(tk::op::lt(ub, lb)))) tk::raise(PyExc_ValueError, "ub 须 >= lb");
    tk::set_attr(self, QUOR_STR("n_obj"), to_int(a[4]));
    tk::set_attr(self, QUOR_STR("n_eq_cons"), to_int(a[5]));
    tk::set_attr(self, QUOR_STR("n_ineq_cons"), to_int(a[6]));
    py::object vtype = a.global(QUOR_STR("Vtype")), objtype = a.global(QUOR_STR("ObjType"));

    py::object var_types;
    // With None, every variable is CONTINUOUS. Otherwise the argument must support len(), and the
    // contents are copied into a fresh list.
    if (a[7].is_none()) {
        var_types = tk::op::mul(tk::list_of({tk::get_attr(vtype, QUOR_STR("CONTINUOUS"))}), n_dim);
    } else {
        Py_ssize_t len = PyObject_Size(a[7].ptr());
        if (len < 0) throw py::error_already_set();
        if (!tk::op::test(py::int_(len), n_dim, Py_EQ))
            tk::raise(PyExc_ValueError, "var_types 长度需等于 n_dim");
        var_types = tk::steal(PySequence_List(a[7].ptr()));
    }
    py::object directions;
    // n_obj is read back from self, so the length check uses the int already stored, not the raw
    // argument.
    py::object n_obj = tk::get_attr(self, QUOR_STR("n_obj"));
    if (a[8].is_none()) {
        directions = tk::op::mul(tk::list_of({tk::get_attr(objtype, QUOR_STR("MINIMIZE"))}), n_obj);
    } else {
        Py_ssize_t len = PyObject_Size(a[8].ptr());
        if (len < 0) throw py::error_already_set();
        if (!tk::op::test(py::int_(len), n_obj, Py_EQ)) tk::raise(PyExc_ValueError, "directions 长度需等于 n_obj");
        directions = tk::steal(PySequence_List(a[8].ptr()));
    }
    tk::set_attr(self, QUOR_STR("var_types"), normalise(var_types, vtype, "var_types 中有无法识别的变量类型："));
    tk::set_attr(self, QUOR_STR("directions"), normalise(directions, objtype, "directions 中有无法识别的目标方向："));
    return py::none();
}

// Both INTEGER and BINARY count as integer variables. The items are already normalised members, so
// equality is enough.
bool is_integer_type(tk::Args &a, py::handle item) {
    py::object vtype = a.global(QUOR_STR("Vtype"));
    return tk::op::test(tk::get_attr(vtype, QUOR_STR("INTEGER")), item, Py_EQ) ||
           tk::op::test(tk::get_attr(vtype, QUOR_STR("BINARY")), item, Py_EQ);
}

// Returns the Python result of `getattr(self, name) > 0`, not a C++ bool.
py::object count_positive(py::handle self, const char *name) {
    return tk::op::gt(tk::get_attr(self, tk::unicode(name)), py::int_(0));
}

void init(tk::Module &m) {
    m.import_module("numpy", "np");
    m.import_from("quor.evo.constants", {"ObjType", "Vtype"});
    // The annotation text is evaluated once at import, so EvalRet holds a real type union for the
    // signature strings below.
    m.set("EvalRet", tk::builtin("eval")("float | tuple[list[float], list[float], list[float]]"));

    auto c = m.cls("Problem");
    c.doc(class_doc);
    c.def({"__init__",
           "(self, n_dim: int, lb: list[float] | float, ub: list[float] | float, n_obj: int = 1, "
           "n_eq_cons: int = 0, n_ineq_cons: int = 0, var_types: list[Vtype] | None = None, "
           "directions: list[ObjType] | None = None, name: str = '') -> None",
           init_});
    // The base class only raises NotImplementedError, so every Problem needs a subclass that
    // defines evaluate.
    c.def({"evaluate", "(self, x: np.ndarray) -> EvalRet", [](tk::Args &) -> py::object {
               tk::raise(PyExc_NotImplementedError, "子类须重写 evaluate(self, x)");
           }});
    c.def({"evaluate_population", "(self, X: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]",
           [](tk::Args &a) -> py::object { return evo::evaluate_population(a[0], a[1]); }, population_doc});
    py::object unpack = c.staticmethod({"_unpack", "(r: EvalRet) -> tuple[list[float], list[float], list[float]]",
                                        [](tk::Args &a) -> py::object { return evo::unpack(a[0]); },
                                        "把 evaluate 返回值统一拆成 (objectives, eq, ineq)。"});
    // set_native_unpack receives the plain function inside the staticmethod, taken through
    // __func__.
    evo::set_native_unpack(unpack.attr("__func__"));
    c.def({"has_integer", "(self) -> bool", [](tk::Args &a) -> py::object {
               for (py::handle item : tk::get_attr(a[0], QUOR_STR("var_types")))
                   if (is_integer_type(a, item)) return py::bool_(true);
               return py::bool_(false);
           }});
    // Returns the positions of INTEGER and BINARY variables: [CONTINUOUS, INTEGER, BINARY] gives
    // [1, 2]. The pygmo adapter uses this list to move integer variables to the end.
    c.def({"integer_idx", "(self) -> list[int]", [](tk::Args &a) -> py::object {
               py::list out;
               long i = 0;
               for (py::handle item : tk::get_attr(a[0], QUOR_STR("var_types"))) {
                   if (is_integer_type(a, item)) out.append(i);
                   ++i;
               }
               return out;
           }});
    c.def({"is_multi_obj", "(self) -> bool",
           [](tk::Args &a) -> py::object { return tk::op::gt(tk::get_attr(a[0], QUOR_STR("n_obj")), py::int_(1)); }});
    // Acts like `n_eq_cons > 0 or n_ineq_cons > 0`. The second comparison is evaluated only when
    // the first is false, and its value is then returned.
    c.def({"is_constrained", "(self) -> bool", [](tk::Args &a) -> py::object {
               py::object eq = count_positive(a[0], "n_eq_cons");
               return tk::truth(eq) ? eq : count_positive(a[0], "n_ineq_cons");
           }});
    c.def({"maxormins", "(self) -> list[int]",
           [](tk::Args &a) -> py::object {
               py::object minimize = tk::get_attr(a.global(QUOR_STR("ObjType")), QUOR_STR("MINIMIZE"));
               py::list out;
               // Any direction that is not MINIMIZE gives -1.
               for (py::handle d : tk::get_attr(a[0], QUOR_STR("directions")))
                   out.append(tk::op::test(d, minimize, Py_EQ) ? 1 : -1);
               return out;
           },
           "geatpy 风格：MINIMIZE→1，MAXIMIZE→-1。"});
    // Uses the runtime class name, so a subclass shows its own name, for example
    // Rosenbrock(n_dim=5, n_obj=1, n_eq=0, n_ineq_cons=0, int=False, name='').
    c.def({"__repr__", "(self) -> str", [](tk::Args &a) -> py::object {
               py::handle self = a[0];
               py::object out = tk::get_attr(tk::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), QUOR_STR("__name__"));
               auto add = [&](const char *label, py::object value) {
                   out = tk::steal(PyUnicode_Concat(out.ptr(), tk::unicode(label).ptr()));
                   out = tk::steal(PyUnicode_Concat(out.ptr(), value.ptr()));
               };
               add("(n_dim=", tk::format(tk::get_attr(self, QUOR_STR("n_dim"))));
               add(", n_obj=", tk::format(tk::get_attr(self, QUOR_STR("n_obj"))));
               add(", n_eq=", tk::format(tk::get_attr(self, QUOR_STR("n_eq_cons"))));
               add(", n_ineq_cons=", tk::format(tk::get_attr(self, QUOR_STR("n_ineq_cons"))));
               add(", int=", tk::format(tk::get_attr(self, QUOR_STR("has_integer"))()));
               add(", name=", tk::format(tk::repr(tk::get_attr(self, QUOR_STR("name")))));
               return tk::steal(PyUnicode_Concat(out.ptr(), tk::unicode(")").ptr()));
           }});
    c.build();
    m.set_all({"Problem"});
}

}  // namespace
QUOR_MODULE("quor.evo.problem", init, {.postponed = true});
}  // namespace quor
