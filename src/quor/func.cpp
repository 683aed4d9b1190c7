// quor.func: element names, the success test and variable printing.
#include "utilx.h"

#include <string>

namespace quor {
namespace {

PyObject *status_optimal = nullptr;
PyObject *status_feasible = nullptr;

// str(o) for an exact int, or for a tuple of exact ints (the keys multi-index
// variables are named by); null for anything else.
py::object int_key_text(PyObject *o) {
    if (PyLong_CheckExact(o)) return tk::steal(PyObject_Str(o));
    if (!PyTuple_CheckExact(o)) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n == 0) return {};
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(o, i))) return {};
    std::string text = "(";
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) text += ", ";
        py::object item = tk::steal(PyObject_Str(PyTuple_GET_ITEM(o, i)));
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        text.append(utf8, static_cast<size_t>(size));
    }
    text += n == 1 ? ",)" : ")";
    return tk::unicode(text);
}

py::object name_str(py::handle base_name, py::handle key) {
    if (tk::op::test(base_name, QUOR_STR(""), Py_EQ)) return py::str("");
    if (PyTuple_GET_SIZE(key.ptr()) == 1 && PyUnicode_CheckExact(base_name.ptr())) {
        // one key: base_key, as the general path below gives it
        if (py::object text = int_key_text(PyTuple_GET_ITEM(key.ptr(), 0)))
            return tk::steal(PyUnicode_FromFormat("%U_%U", base_name.ptr(), text.ptr()));
    }
    py::object parts = tk::steal(PyList_New(0));
    for (py::handle k : key) tk::check(PyList_Append(parts.ptr(), tk::str(k).ptr()));
    py::object text = tk::steal(PyUnicode_Join(QUOR_STR(",").ptr(), parts.ptr()));
    if (PyTuple_GET_SIZE(key.ptr()) > 1) text = tk::steal(PyUnicode_FromFormat("[%U]", text.ptr()));
    py::object base = tk::format(base_name);
    return tk::steal(PyUnicode_FromFormat("%U_%U", base.ptr(), text.ptr()));
}

void print_var(py::handle var) {
    py::object name = tk::format(tk::get_attr(var, QUOR_STR("VarName")));
    py::object value = tk::format(tk::get_attr(var, QUOR_STR("X")));
    tk::print_values(tk::steal(PyUnicode_FromFormat("%U:%U", name.ptr(), value.ptr())));
}

py::object debug_var(tk::Args &a) {
    py::object vars = tk::borrow(a[0].ptr());
    py::handle no_zero = a[1];  // tested per variable, as `if no_zero and ...` does
    bool collection = false;
    py::object kinds = py::make_tuple(a.global(QUOR_STR("UserDict")), tk::builtin("dict"));
    if (tk::check(PyObject_IsInstance(vars.ptr(), kinds.ptr()))) {
        vars = tk::get_attr(vars, QUOR_STR("values"))();
        collection = true;
    } else {
        collection = utilx::is_list_or_tuple(vars);
    }
    if (!collection) {
        print_var(vars);
        return py::none();
    }
    py::object threshold = py::float_(0.01);
    for (py::handle var : vars) {
        if (tk::truth(no_zero) && tk::op::test(tk::get_attr(var, QUOR_STR("X")), threshold, Py_LE)) continue;
        print_var(var);
    }
    return py::none();
}

void init(tk::Module &m) {
    m.import_from("collections", {"UserDict"});
    m.import_from("quor.constants", {"OptimizationStatus"});
    m.import_from("quor.utilx", {"is_list_or_tuple"});
    py::object status = m.get("OptimizationStatus");
    Py_XSETREF(status_optimal, py::object(status.attr("OPTIMAL")).release().ptr());
    Py_XSETREF(status_feasible, py::object(status.attr("FEASIBLE")).release().ptr());

    m.def({"debugVar", "(vars, no_zero=False)", debug_var});
    m.def({"success", "(statue: OptimizationStatus)", [](tk::Args &a) -> py::object {
               return py::bool_(tk::op::test(status_optimal, a[0], Py_EQ) || tk::op::test(status_feasible, a[0], Py_EQ));
           }});
    m.def({"name_str", "(base_name, *key) -> str", [](tk::Args &a) { return name_str(a[0], a[1]); }});
    m.def({"name_str_filter_empty", "(base_name, *args)", [](tk::Args &a) -> py::object {
               if (a[0].is_none() || tk::op::test(a[0], QUOR_STR(""), Py_EQ)) return py::str("");
               return name_str(a[0], a[1]);
           }});
}

}  // namespace
QUOR_MODULE("quor.func", init, {});
}  // namespace quor
