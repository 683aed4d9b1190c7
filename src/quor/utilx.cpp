// quor.utilx: INFINITY, bound normalisation, shape tests, index combinations,
// wildcard matching and argument checks.
#include "utilx.h"

#include <cmath>

namespace quor::utilx {
namespace {

// Vtype members, fixed when the module is initialised.
PyObject *vtype_continuous = nullptr;
// The three Vtype members are held as strong references, so update_lub can compare a vtype by
// identity before it falls back to equality.
PyObject *vtype_integer = nullptr;
PyObject *vtype_binary = nullptr;
// Kept so that is_generator can call inspect.isgeneratorfunction without looking it up on each
// call.
PyObject *inspect_isgeneratorfunction = nullptr;

// quor.utilx's namespace, once the module is initialised.
PyObject *module_globals = nullptr;

// A name of the module, looked up at call time (then builtins).
py::object global(py::handle name) { return tk::global(module_globals, name); }

// math.ceil / math.floor, except that an infinite float stays as it is.
// Float subclasses go through math so that their own __ceil__/__floor__ run.
py::object round_bound(py::handle v, bool up) {
    // Only an exact int is returned unchanged; a bool or other int subclass goes on to
    // math.ceil/floor.
    if (PyLong_CheckExact(v.ptr())) return tk::borrow(v.ptr());
    // An infinite float stays a float, because PyLong_FromDouble would raise OverflowError on it.
    if (PyFloat_Check(v.ptr()) && std::isinf(PyFloat_AS_DOUBLE(v.ptr()))) return tk::borrow(v.ptr());
    // Plain floats are rounded here, without calling math: with up set, 2.3 gives 3; without it,
    // 2.7 gives 2.
    if (PyFloat_CheckExact(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        return tk::steal(PyLong_FromDouble(up ? std::ceil(d) : std::floor(d)));
    }
    // The name is looked up in the module globals at call time, so a rebinding of ceil or floor
    // there takes effect.
    return global(up ? QUOR_STR("ceil") : QUOR_STR("floor"))(v);
}

py::object get_update_lub(tk::Args &a) {
    auto [lb, ub] = update_lub(a[0], a[1], a[2]);
    return py::make_tuple(lb, ub);
}

// Gives a tuple that concat can read directly: an exact tuple is kept, a list or tuple subclass is
// copied, and anything else becomes a one-item tuple, so 5 gives (5,).
py::object as_tuple(py::handle item) {
    if (PyTuple_CheckExact(item.ptr())) return tk::borrow(item.ptr());
    if (is_list_or_tuple(item)) return tk::steal(PySequence_Tuple(item.ptr()));
    return py::make_tuple(item);
}

// Both arguments must be exact tuples, because their sizes and items are read without any check.
py::object concat(py::handle a, py::handle b) {
    Py_ssize_t na = PyTuple_GET_SIZE(a.ptr()), nb = PyTuple_GET_SIZE(b.ptr());
    py::object t = tk::steal(PyTuple_New(na + nb));
    for (Py_ssize_t i = 0; i < na; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(a.ptr(), i)));
    for (Py_ssize_t i = 0; i < nb; ++i) PyTuple_SET_ITEM(t.ptr(), na + i, Py_NewRef(PyTuple_GET_ITEM(b.ptr(), i)));
    return t;
}

// Two scalars are compared as one-item lists. If only one side is a list or tuple, PyObject_Size
// on the other side may raise. Either side's "*" matches anything at its position, so ("a", "*")
// matches ("a", 3).
bool fuzzy_match(py::handle a_in, py::handle b_in) {
    py::object a = tk::borrow(a_in.ptr()), b = tk::borrow(b_in.ptr());
    if (!is_list_or_tuple(a) && !is_list_or_tuple(b)) {
        a = tk::list_of({a});
        b = tk::list_of({b});
    }
    Py_ssize_t n = PyObject_Size(a.ptr());
    if (n < 0) throw py::error_already_set();
    Py_ssize_t m = PyObject_Size(b.ptr());
    if (m < 0) throw py::error_already_set();
    // Sequences of different lengths raise ValueError instead of returning False.
    if (n != m) tk::raise(PyExc_ValueError, "元组大小不匹配");
    py::handle star = QUOR_STR("*");
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = tk::steal(PySequence_GetItem(a.ptr(), i));
        // When v is the wildcard, the position is skipped before w is even fetched.
        if (tk::truth(tk::op::eq(v, star))) continue;
        py::object w = tk::steal(PySequence_GetItem(b.ptr(), i));
        if (tk::truth(tk::op::eq(w, star))) continue;
        if (tk::truth(tk::op::ne(v, w))) return false;
    }
    return true;
}

// Raises RuntimeError("<VarName> is not a binary variable.") unless binary.
void check_one(py::handle var) {
    // A variable counts as binary when is_bool_var accepts it, which includes a variable whose
    // bounds cannot be read.
    if (is_bool_var(var)) return;
    py::object name = tk::format(tk::get_attr(var, QUOR_STR("VarName")));
    tk::raise(PyExc_RuntimeError, py::cast<std::string>(name) + " is not a binary variable.");
}

// The imports come first, because the Vtype members and inspect are read from the module right
// after them.
void init(tk::Module &m) {
    m.import_module("inspect");
    m.import_from("math", {"ceil", "floor"});
    m.import_from("typing", {"Any"});
    m.import_from("quor.constants", {"Vtype"});
    // INFINITY is the int 10**12, the value update_lub uses for a missing upper bound.
    m.set("INFINITY", py::int_(INFINITY_VALUE));

    py::object vtype = m.get("Vtype");
    // Py_XSETREF releases any reference left by an earlier initialisation before the new one is
    // stored.
    Py_XSETREF(vtype_continuous, py::object(vtype.attr("CONTINUOUS")).release().ptr());
    Py_XSETREF(vtype_integer, py::object(vtype.attr("INTEGER")).release().ptr());
    Py_XSETREF(vtype_binary, py::object(vtype.attr("BINARY")).release().ptr());
    Py_XSETREF(inspect_isgeneratorfunction, py::object(m.get("inspect").attr("isgeneratorfunction")).release().ptr());

    // The globals dict is kept so that global() can resolve INFINITY, ceil and floor on each call.
    Py_XSETREF(module_globals, m.globals().inc_ref().ptr());
    Py_XSETREF(update_lub_function, m.def({"get_update_lub", "(lb, ub: Any, vtype: Vtype)", get_update_lub}).release().ptr());
    m.def({"get_length", "(arg) -> int", [](tk::Args &a) -> py::object { return py::int_(get_length(a[0])); }});
    m.def({"is_list_or_tuple", "(items) -> bool",
           [](tk::Args &a) -> py::object { return py::bool_(is_list_or_tuple(a[0])); }});
    // Because bool is a subclass of int, True counts as real.
    m.def({"is_real", "(expr)", [](tk::Args &a) -> py::object {
               return py::bool_(PyLong_Check(a[0].ptr()) || PyFloat_Check(a[0].ptr()));
           }});
    m.def({"is_generator", "(obj)", [](tk::Args &a) -> py::object { return py::bool_(is_generator(a[0])); }});
    m.def({"get_combinations", "(lst)", [](tk::Args &a) -> py::object { return get_combinations(a[0]); }});
    m.def({"tuple_fuzzy_match", "(tuple_value1, tuple_value2) -> bool",
           [](tk::Args &a) -> py::object { return py::bool_(fuzzy_match(a[0], a[1])); }});
    m.def({"tuple_fuzz_match_list", "(tuple_value1, tuple_value_list) -> tuple[bool, Any]",
           [](tk::Args &a) -> py::object {
               // Returns (True, v) for the first v in the list that matches, or (False, None) when
               // none does.
               for (py::handle v : a[1])
                   if (fuzzy_match(a[0], v)) return py::make_tuple(true, v);
               return py::make_tuple(false, py::none());
           }});
    m.def({"check_bool_var", "(*args)", [](tk::Args &a) -> py::object {
               // a[0] is the tuple of star-arguments.
               check_bool_var(py::reinterpret_borrow<py::tuple>(a[0]));
               return py::none();
           }});
    m.def({"is_bool_var", "(var) -> bool", [](tk::Args &a) -> py::object { return py::bool_(is_bool_var(a[0])); }});
    m.def({"pre_condition", "(condition: bool, msg: str)", [](tk::Args &a) -> py::object {
               pre_condition(a[0], a[1]);
               return py::none();
           }});
}

}  // namespace

PyObject *update_lub_function = nullptr;

// A None lb becomes 0 and a None ub becomes INFINITY. For INTEGER, (1.2, 3.7) becomes (2, 3). For
// BINARY, (-5, 10) becomes (0, 1), and (0.5, 0.5) becomes lb 1 and ub 0, which then raises.
std::pair<py::object, py::object> update_lub(py::handle lb0, py::handle ub0, py::handle vtype) {
    py::object lb = tk::borrow(lb0.ptr()), ub = tk::borrow(ub0.ptr());
    if (lb.is_none()) lb = py::int_(0);
    if (ub.is_none()) ub = global(QUOR_STR("INFINITY"));
    // a member of Vtype is equal to itself alone
    auto is = [&](PyObject *member) {
        PyObject *v = vtype.ptr();
        if (v == member) return true;
        // Two different Vtype members never compare equal, so their __eq__ is not called.
        if (v == vtype_continuous || v == vtype_integer || v == vtype_binary) return false;
        return tk::op::test(vtype, member, Py_EQ);
    };
    if (is(vtype_integer)) {
        lb = round_bound(lb, true);
        ub = round_bound(ub, false);
    }
    if (is(vtype_binary)) {
        // Both clamps test the unrounded bound, because BINARY skips the integer rounding: ub 0.5
        // gives 0, and lb 0.2 gives 1.
        ub = py::int_(tk::op::test(ub, py::int_(1), Py_GE) ? 1 : 0);
        lb = py::int_(tk::op::test(lb, py::int_(0), Py_LE) ? 0 : 1);
    }
    // After normalisation, lb greater than ub raises a plain Exception.
    if (tk::op::test(lb, ub, Py_GT)) tk::raise(PyExc_Exception, "变量lb > ub");
    return {lb, ub};
}

bool is_list_or_tuple(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

Py_ssize_t get_length(py::handle o) {
    // Anything that is not a list or tuple, including a generator or a string, counts as length 1.
    if (!is_list_or_tuple(o)) return 1;
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// Generator objects and generator functions count. Lists, tuples, ints and strings are refused
// without calling inspect, and any other iterable is passed to isgeneratorfunction, which returns
// false for it.
bool is_generator(py::handle o) {
    if (PyGen_Check(o.ptr())) return true;
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()) || PyLong_Check(o.ptr()) || PyUnicode_Check(o.ptr())) return false;
    return tk::truth(tk::steal(PyObject_CallOneArg(inspect_isgeneratorfunction, o.ptr())));
}

bool is_bool_var(py::handle var) {
    PyObject *ub = PyObject_GetAttr(var.ptr(), QUOR_STR("UB").ptr());
    int r = -1;
    if (ub) {
        // LB is read only when UB equals 1, so a variable is binary exactly when UB == 1 and LB ==
        // 0.
        r = PyObject_RichCompareBool(ub, py::int_(1).ptr(), Py_EQ);
        Py_DECREF(ub);
        if (r == 1) {
            PyObject *lb = PyObject_GetAttr(var.ptr(), QUOR_STR("LB").ptr());
            r = -1;
            if (lb) {
                r = PyObject_RichCompareBool(lb, py::int_(0).ptr(), Py_EQ);
                Py_DECREF(lb);
            }
        }
    }
    // r stays -1 whenever an attribute read or a comparison raised.
    if (r >= 0) return r == 1;
    // Bounds that cannot be read count as binary; interrupts pass through.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return true;
    }
    // Errors outside Exception, such as KeyboardInterrupt, propagate.
    throw py::error_already_set();
}

void check_bool_var(py::tuple args) {
    for (py::handle arg : args) {
        // A list, tuple or generator is unpacked one level only, and each of its members is
        // checked by check_one.
        if (is_list_or_tuple(arg) || is_generator(arg)) {
            for (py::handle member : arg) check_one(member);
        } else {
            check_one(arg);
        }
    }
}

void pre_condition(py::handle condition, py::handle msg) {
    // The message becomes the exception's only argument.
    if (!tk::truth(condition)) tk::raise(PyExc_Exception, py::make_tuple(msg));
}

py::object get_combinations(py::handle lst_in) {
    py::object lst = tk::borrow(lst_in.ptr());
    // A single index list that is not a list is wrapped, so a tuple counts as one item.
    if (!PyList_Check(lst.ptr())) lst = tk::list_of({lst});
    Py_ssize_t n = PyObject_Size(lst.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return py::list();  // no index list at all
    // One index list is returned as given, without turning its items into tuples.
    if (n == 1) return tk::steal(PySequence_GetItem(lst.ptr(), 0));
    // Right to left: the combinations of the index lists after k, then those
    // of k with them (the last list is taken as it is, as a lone list would be).
    py::object last = tk::steal(PySequence_GetItem(lst.ptr(), n - 1));
    if (!PyList_Check(last.ptr())) last = tk::list_of({last});
    std::vector<py::object> tails;
    for (py::handle c : last) tails.push_back(as_tuple(c));
    for (Py_ssize_t k = n - 2; k >= 0; --k) {
        py::object first = tk::steal(PySequence_GetItem(lst.ptr(), k));
        if (!PyList_Check(first.ptr())) first = tk::list_of({first});
        std::vector<py::object> combined;
        for (py::handle item : first) {
            py::object head = as_tuple(item);
            // Items of earlier lists vary slowest, so the result follows the lexicographic order
            // of the lists.
            for (auto &tail : tails) combined.push_back(concat(head, tail));
        }
        // When any index list is empty, tails becomes empty and the result is [].
        tails.swap(combined);
    }
    py::list result(tails.size());
    // PyList_SET_ITEM takes over each released reference, which fills the slots that the list was
    // preallocated with.
    for (size_t i = 0; i < tails.size(); ++i) PyList_SET_ITEM(result.ptr(), i, tails[i].release().ptr());
    return result;
}

}  // namespace quor::utilx

namespace quor {
// quor.utilx is registered with init as its initialiser.
QUOR_MODULE("quor.utilx", utilx::init, {});
}
