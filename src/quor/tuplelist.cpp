// quor.tuplelist: a list of index tuples of one arity, without duplicates,
// with wildcard queries.
#include "utilx.h"

#include <vector>

namespace quor {
namespace {

// Raised as ValueError wherever two items disagree in length, in `duplicate`, `append` and
// `select`.
const char *const DIM_MISMATCH = "传入的数据维度不一致。";

py::object data_of(py::handle self) { return tk::get_attr(self, QUOR_STR("data")); }

Py_ssize_t size_of(py::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object item_at(py::handle seq, Py_ssize_t i) { return tk::steal(PySequence_GetItem(seq.ptr(), i)); }

// Tested with ==, so any object whose comparison with "*" is truthy counts as a wildcard, not only
// that string.
bool is_star(py::handle v) { return tk::truth(tk::op::eq(v, QUOR_STR("*"))); }

// UserList is read from the module globals that init_module imports, and instances of its
// subclasses count too.
bool is_user_list(tk::Args &a, py::handle o) {
    return tk::check(PyObject_IsInstance(o.ptr(), a.global(QUOR_STR("UserList")).ptr())) != 0;
}

// Gathers the input as UserList.__init__ does, turns list items into tuples,
// checks that all arities agree and keeps the first of equal items in place.
py::object duplicate(tk::Args &a) {
    py::handle init = a[0];
    py::object items;
    if (init.is_none()) {
        items = py::list();
    } else if (Py_IS_TYPE(init.ptr(), &PyList_Type)) {
        items = tk::steal(PySequence_List(init.ptr()));
    } else if (is_user_list(a, init)) {
        // A UserList is read through a full slice of its `data`, so the copy holds its items, not
        // the wrapper.
        py::object copy = tk::steal(PySequence_GetSlice(data_of(init).ptr(), 0, PY_SSIZE_T_MAX));
        items = tk::steal(PySequence_List(copy.ptr()));
    } else {
        // Any other iterable is drained once into a list; a generator is used up here.
        items = tk::steal(PySequence_List(init.ptr()));
    }

    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<py::object> walked;
    walked.reserve(static_cast<size_t>(n));
    Py_ssize_t arity = 0;
    // The first item's length fixes the arity for the rest: [(1, 2), [3, 4], (5,)] raises at the
    // third item.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object item = tk::borrow(PyList_GET_ITEM(items.ptr(), i));
        Py_ssize_t len = utilx::get_length(item);
        if (i == 0) arity = len;
        else if (len != arity) tk::raise(PyExc_ValueError, DIM_MISMATCH);
        // List items become tuples so the set below can hash them; an unhashable item of another
        // type raises in PySet_Add.
        walked.push_back(PyList_Check(item.ptr()) ? tk::steal(PySequence_Tuple(item.ptr())) : item);
    }

    py::object seen = tk::steal(PySet_New(nullptr));
    py::list out;
    for (auto &item : walked) {
        // A growing set size marks a first occurrence, so one insert per item both detects
        // duplicates and keeps the first order: [(1, 2), (1, 2), (3, 4)] gives [(1, 2), (3, 4)].
        Py_ssize_t before = PySet_GET_SIZE(seen.ptr());
        tk::check(PySet_Add(seen.ptr(), item.ptr()));
        if (PySet_GET_SIZE(seen.ptr()) != before) out.append(item);
    }
    return out;
}

py::object init(tk::Args &a) {
    py::handle self = a[0];
    // Looked up on self, so a subclass's `_duplicate` is used; `dim` stays None for an empty
    // input.
    py::object items = tk::get_attr(self, QUOR_STR("_duplicate"))(a[1]);
    py::object dim = size_of(items) == 0 ? py::none() : py::object(py::int_(utilx::get_length(item_at(items, 0))));
    tk::set_attr(self, QUOR_STR("dim"), dim);
    // The parent `__init__` stores the already deduplicated list, found by super() from the
    // defining class `a.owner()`.
    tk::super_attr(a.owner(), self, QUOR_STR("__init__"))(items);
    return py::none();
}

py::object append(tk::Args &a) {
    py::handle self = a[0], item = a[1];
    // Nested collections are refused; a tuple is taken as one item.
    if (is_user_list(a, item) || Py_IS_TYPE(item.ptr(), &PyList_Type))
        tk::raise(PyExc_ValueError, "append传入参数不能为集合");
    // An item already present is dropped quietly, before its length is checked.
    if (tk::check(PySequence_Contains(data_of(self).ptr(), item.ptr()))) return py::none();
    py::object len = py::int_(utilx::get_length(item));
    py::object dim = tk::get_attr(self, QUOR_STR("dim"));
    // The first item added to an empty list sets `dim`.
    if (dim.is_none()) tk::set_attr(self, QUOR_STR("dim"), len);
    else if (tk::op::test(len, dim, Py_NE)) tk::raise(PyExc_ValueError, DIM_MISMATCH);
    tk::super_attr(a.owner(), self, QUOR_STR("append"))(item);
    return py::none();
}

py::object extend(tk::Args &a) {
    py::handle self = a[0];
    // Each item goes through `self.append`, so it gets the duplicate and arity checks; a UserList
    // source is walked by its `data`.
    py::object source = is_user_list(a, a[1]) ? data_of(a[1]) : tk::borrow(a[1].ptr());
    py::object add = tk::get_attr(self, QUOR_STR("append"));
    for (py::handle item : source) add(item);
    return py::none();
}

// An empty list answers 0 and leaves `dim` unset, so it still takes any arity.
py::object get_dim(tk::Args &a) {
    py::handle self = a[0];
    py::object dim = tk::get_attr(self, QUOR_STR("dim"));
    if (!dim.is_none()) return dim;
    py::object data = data_of(self);
    if (size_of(data) == 0) return py::int_(0);
    dim = py::int_(utilx::get_length(item_at(data, 0)));
    tk::set_attr(self, QUOR_STR("dim"), dim);
    return dim;
}

py::object quickselect(tk::Args &a) {
    py::handle self = a[0], pattern = a[1];
    // An empty pattern gives a new list of every item.
    if (PyTuple_GET_SIZE(pattern.ptr()) == 0) return tk::steal(PySequence_List(self.ptr()));
    py::object data = data_of(self);
    py::list out;
    if (size_of(data) == 0) return out;
    py::object dim = tk::get_attr(self, QUOR_STR("_get_dim"))();
    py::handle first = PyTuple_GET_ITEM(pattern.ptr(), 0);
    // For arity 1 each item is compared whole with the first pattern value; further values are
    // ignored.
    if (tk::op::test(dim, py::int_(1), Py_EQ)) {
        for (py::handle item : data)
            if (is_star(first) || tk::truth(tk::op::eq(first, item))) out.append(item);
        return out;
    }
    for (py::handle item : data) {
        const Py_ssize_t n = size_of(item);
        bool match = true;
        // The loop runs over the item's length, so pattern values past it are ignored; (1, "*")
        // matches (1, 3) but not (2, 3).
        for (Py_ssize_t i = 0; i < n && match; ++i) {
            py::object value = item_at(pattern, i);  // IndexError for a short pattern
            if (is_star(value)) continue;
            if (tk::truth(tk::op::ne(value, item_at(item, i)))) match = false;
        }
        if (match) out.append(item);
    }
    return out;
}

py::object select(tk::Args &a) {
    tk::warn("call to deprecated function,use quickselect function");
    py::handle self = a[0], values = a[1];
    py::object data = data_of(self);
    if (size_of(data) == 0) return py::list();
    const Py_ssize_t nvalues = PyTuple_GET_SIZE(values.ptr());
    // With no values, the `data` object itself is returned, not a copy.
    if (nvalues == 0) return data;
    py::object count = py::int_(nvalues);
    py::object dim = tk::get_attr(self, QUOR_STR("dim"));
    if (dim.is_none()) {
        tk::set_attr(self, QUOR_STR("dim"), count);
        dim = count;
    }
    // The number of values must equal `dim`, which is set from that number when still unset.
    if (tk::op::test(count, dim, Py_NE)) tk::raise(PyExc_ValueError, "传入的数据个数异常");

    // One column per position; every element has exactly `nvalues` positions.
    py::object items = tk::steal(PySequence_List(data.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    std::vector<std::vector<py::object>> columns(static_cast<size_t>(nvalues));
    for (Py_ssize_t p = 0; p < nvalues; ++p) {
        auto &column = columns[static_cast<size_t>(p)];
        column.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle item = PyList_GET_ITEM(items.ptr(), i);
            if (utilx::get_length(item) != nvalues) tk::raise(PyExc_ValueError, DIM_MISMATCH);
            // Items that are neither list nor tuple supply themselves as their only column entry.
            column.push_back(utilx::is_list_or_tuple(item) ? item_at(item, p) : tk::borrow(item.ptr()));
        }
    }

    // A row stays accepted only if every non-wildcard position passes; each failing column clears
    // its flag.
    std::vector<char> accepted(static_cast<size_t>(n), 1);
    for (Py_ssize_t p = 0; p < nvalues; ++p) {
        py::handle value = PyTuple_GET_ITEM(values.ptr(), p);
        if (is_star(value)) continue;
        // Only float, int (bool included) and str values, subclasses too, are compared with ==;
        // any other value is a collection tested with `in`, so select([1, 2], (3,)) keeps (1, 3)
        // and (2, 3).
        const bool scalar = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyUnicode_Check(value.ptr());
        const auto &column = columns[static_cast<size_t>(p)];
        for (Py_ssize_t i = 0; i < n; ++i) {
            const py::object &entry = column[static_cast<size_t>(i)];
            bool ok = scalar ? tk::truth(tk::op::eq(entry, value))
                             : tk::check(PySequence_Contains(value.ptr(), entry.ptr())) != 0;
            if (!ok) accepted[static_cast<size_t>(i)] = 0;
        }
    }
    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (accepted[static_cast<size_t>(i)]) out.append(PyList_GET_ITEM(items.ptr(), i));
    return out;
}

const char *const CLASS_DOC =
    "元组列表：元素维度一致、互不重复，支持按位置的通配查询。\n"
    "\n"
    "    >>> tl = tuplelist([(1, 3), (1, 4), (2, 3), (2, 4)])\n"
    "    >>> tl.select(1, \"*\")\n"
    "    [(1, 3), (1, 4)]\n"
    "    >>> tl.select(\"*\", 4)\n"
    "    [(1, 4), (2, 4)]\n"
    "    >>> tl.select([1, 2], (3,))\n"
    "    [(1, 3), (2, 3)]\n"
    "\n"
    "    select 已弃用，请使用 quickselect。\n"
    "    ";

// The imported names go into the module globals, where `is_user_list` finds UserList and the class
// takes ITuplelist as its base.
void init_module(tk::Module &m) {
    m.import_from("collections", {"UserList"});
    m.import_from("collections.abc", {"Iterable"});
    m.import_from("quor.interface_", {"ITuplelist"});
    m.import_from("quor.utilx", {"is_list_or_tuple", "get_length"});

    auto c = m.cls("tuplelist", py::make_tuple(m.get("ITuplelist")));
    c.doc(CLASS_DOC);
    c.def({"append", "(self, item)", append});
    c.def({"extend", "(self, other: Iterable[any])", extend});
    c.def({"__init__", "(self, seq=None)", init});
    c.def({"_get_dim", "(self)", get_dim});
    c.def({"quickselect", "(self, *pattern) -> list", quickselect});
    c.def({"select", "(self, *args) -> list", select});
    // Static, so `__init__` calls it on self with only the raw input.
    c.staticmethod({"_duplicate", "(initList)", duplicate});
    c.build();
}

}  // namespace
// Registers the module so `quor.tuplelist` runs init_module when imported.
QUOR_MODULE("quor.tuplelist", init_module, {});
}  // namespace quor
