// quor.func: element names, the success test and variable printing.
#include "func.h"
#include "utilx.h"

#include <charconv>
#include <cstring>
#include <string>

namespace quor {
namespace {

// Registers quor.func with debugVar, success, name_str and name_str_filter_empty, and exports
// func::name_str_of for other C++ modules. Names are the base, an underscore, then the key.
// quick_name assembles common keys in a std::string. name_str falls back to str() of each key
// part, comma-joined and bracketed when there are several. success compares a status with
// OptimizationStatus.OPTIMAL and FEASIBLE, which init caches in these two strong references.
PyObject *status_optimal = nullptr;
PyObject *status_feasible = nullptr;

// Appends str(o) for an exact int that fits in 64 bits.
bool append_int(std::string &out, PyObject *o) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
    return true;
}

// Appends repr(o) for an exact ASCII str that repr quotes as it is: printable,
// without a quote or a backslash.
bool append_plain_repr(std::string &out, PyObject *o) {
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_ASCII(o)) return false;
    const char *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(o));
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] < 0x20 || s[i] == 0x7f || s[i] == '\'' || s[i] == '\\') return false;
    out += '\'';
    out.append(s, static_cast<size_t>(n));
    out += '\'';
    return true;
}

// Appends str(key) for the keys element names mostly have: an exact int, an
// exact ASCII str, or a tuple of exact ints and plain strs. False for any
// other key (`out` is then partly written).
bool append_key(std::string &out, PyObject *key) {
    if (append_int(out, key)) return true;
    if (PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key)) {
        out.append(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(key)),
                   static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
        return true;
    }
    // Tuple output mimics str(tuple): (5,) for one item, () for none, items separated by a comma
    // and a space.
    if (!PyTuple_CheckExact(key)) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(key);
    out += '(';
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        PyObject *item = PyTuple_GET_ITEM(key, i);
        if (!append_int(out, item) && !append_plain_repr(out, item)) return false;
    }
    out += n == 1 ? ",)" : ")";
    return true;
}

// Precondition: every byte of text is ASCII, since the string is created with maximum character
// 127 and filled by a raw copy.
py::object ascii_str(const std::string &text) {
    PyObject *r = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (!r) throw py::error_already_set();
    std::memcpy(PyUnicode_1BYTE_DATA(r), text.data(), text.size());
    return tk::steal(r);
}

// base_key for an exact str base and a key append_key takes; null otherwise.
py::object quick_name(py::handle base_name, py::handle key) {
    PyObject *base = base_name.ptr();
    // An empty base returns null so that name_str's slow path gives its empty-name answer.
    if (!PyUnicode_CheckExact(base) || PyUnicode_GET_LENGTH(base) == 0) return {};
    std::string text;
    bool ascii = PyUnicode_IS_ASCII(base);
    // A non-ASCII base is left out of text and joined on afterwards, so text stays ASCII for
    // ascii_str. Base 'x' with key (1, 'a') yields x_(1, 'a').
    if (ascii)
        text.append(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(base)),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(base)));
    text += '_';
    if (!append_key(text, key.ptr())) return {};
    if (ascii) return ascii_str(text);
    return tk::steal(PyUnicode_Concat(base, ascii_str(text).ptr()));
}

py::object name_str(py::handle base_name, py::handle key) {
    // key is the *key tuple, and only a single part tries the fast path. Otherwise the parts are
    // str()'d and joined: base 'x' with key (1, 2) gives x_[1,2], with (1.5,) gives x_1.5, and
    // with an empty key gives x_.
    if (PyTuple_GET_SIZE(key.ptr()) == 1)
        if (py::object name = quick_name(base_name, PyTuple_GET_ITEM(key.ptr(), 0))) return name;
    // An empty base name yields an empty string whatever the key.
    if (tk::op::test(base_name, QUOR_STR(""), Py_EQ)) return py::str("");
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

// A dict or UserDict is walked by its values and a list or tuple as it is. Anything else is
// printed as one variable, without consulting no_zero.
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
        // With no_zero truthy, a variable whose X is at most 0.01 is skipped, negative values
        // included.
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
    // Py_XSETREF drops any reference kept from an earlier init before storing the new member.
    Py_XSETREF(status_optimal, py::object(status.attr("OPTIMAL")).release().ptr());
    Py_XSETREF(status_feasible, py::object(status.attr("FEASIBLE")).release().ptr());

    m.def({"debugVar", "(vars, no_zero=False)", debug_var});
    m.def({"success", "(statue: OptimizationStatus)", [](tk::Args &a) -> py::object {
               return py::bool_(tk::op::test(status_optimal, a[0], Py_EQ) || tk::op::test(status_feasible, a[0], Py_EQ));
           }});
    m.def({"name_str", "(base_name, *key) -> str", [](tk::Args &a) { return name_str(a[0], a[1]); }});
    // A None or empty base returns '' before name_str is reached.
    m.def({"name_str_filter_empty", "(base_name, *args)", [](tk::Args &a) -> py::object {
               if (a[0].is_none() || tk::op::test(a[0], QUOR_STR(""), Py_EQ)) return py::str("");
               return name_str(a[0], a[1]);
           }});
}

}  // namespace

// Takes one key rather than a tuple: the fast path first, else the key wrapped in a one-item tuple
// for name_str.
py::object func::name_str_of(py::handle base_name, py::handle key) {
    if (py::object name = quick_name(base_name, key)) return name;
    return name_str(base_name, py::make_tuple(key));
}

QUOR_MODULE("quor.func", init, {});
}  // namespace quor
