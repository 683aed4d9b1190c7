// What the parts of quor.tupledict share (tupledict.cpp, tupledict_index.cpp,
// tupledict_sums.cpp): the per-container key index, pattern items and the
// reading of stored values.
#pragma once

#include "tupledict.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if PY_VERSION_HEX < 0x030E0000
#define QUOR_DICT_VERSION 1
#endif

namespace quor::tupledict {

inline PyObject *numpy = nullptr;  // the numpy module

inline py::handle np() { return numpy; }

#ifdef QUOR_DICT_VERSION
QUOR_DEPRECATED_BEGIN
// Changes at every change of the dict, and is never shared by two dicts.
inline uint64_t dict_version(PyObject *d) { return reinterpret_cast<PyDictObject *>(d)->ma_version_tag; }
QUOR_DEPRECATED_END
#endif

// Elements whose comparisons run no Python code and form a total order.
inline bool simple_elem(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type) return true;
    return t == &PyFloat_Type && !std::isnan(PyFloat_AS_DOUBLE(o));
}

inline bool simple_key(PyObject *k) {
    if (!PyTuple_CheckExact(k)) return simple_elem(k);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(k); i < n; ++i)
        if (!simple_elem(PyTuple_GET_ITEM(k, i))) return false;
    return true;
}

// ---- the index (tupledict_index.cpp) ------------------------------------------------

// Rows of one pattern shape, grouped by the values at its fixed positions:
// group g holds flat[start[g] .. start[g + 1]), rows in ascending key order.
struct Shape {
    std::vector<Py_ssize_t> positions;
    py::dict groups;  // fixed value (or tuple of them) -> group number
    std::vector<int32_t> start{0};
    std::vector<int32_t> flat;
    uint64_t used = 0;
};

struct KeyIndex {
    std::vector<py::object> keys;  // container order
    bool tuple_keys = false;
    Py_ssize_t width = 1;
    bool simple = true;  // every element is a simple_elem
    bool sorted = false;
    std::vector<int32_t> order;  // rows in ascending key order
    std::vector<int32_t> rank;   // position of each row in `order`
    std::vector<std::shared_ptr<Shape>> shapes;
    uint64_t tick = 0;
    py::object table;  // numpy key table, built on demand
    // the exact dict it mirrors (compared by address and version), if any
    PyObject *source = nullptr;
    uint64_t version = 0;
    bool tracked = false;
    int busy = 0;  // queries running on it; no change in place meanwhile

    PyObject *elem(int32_t row, Py_ssize_t pos) const {
        PyObject *k = keys[row].ptr();
        return tuple_keys ? PyTuple_GET_ITEM(k, pos) : k;
    }
};

struct Busy {
    KeyIndex &idx;
    explicit Busy(KeyIndex &i) : idx(i) { ++idx.busy; }
    ~Busy() { --idx.busy; }
};

// True when `idx` holds exactly the keys of `data`, as far as can be told
// without reading them.
inline bool in_sync(const KeyIndex &idx, PyObject *data) {
#ifdef QUOR_DICT_VERSION
    return idx.tracked && idx.source == data && PyDict_CheckExact(data) && dict_version(data) == idx.version;
#else
    (void)idx;
    (void)data;
    return false;
#endif
}

struct Item {
    enum Kind { Any, Drop, Fixed } kind;
    std::vector<py::object> values;  // for Fixed
};

// The index module's own state (number types, the index holder type).
void init_index();
// A new key stored at the end of the container: inserted into the sort
// order and into every kept shape. Only for simple keys of a simple index.
bool add_key(KeyIndex &idx, PyObject *key);
bool equals_text(py::handle item, py::handle text);
// Pattern items for a query on `idx`.
std::vector<Item> items_for(const KeyIndex &idx, py::handle pattern);
// The rows whose keys match, in ascending key order, each once.
std::vector<int32_t> match_rows(KeyIndex &idx, const std::vector<Item> &items);
KeyIndex *cached_index(PyObject *self, PyObject *inst_dict);
// The container's index, rebuilt when its keys may have changed. Callers
// hold the pointer for the whole query: Python code run during it may rebuild.
std::shared_ptr<KeyIndex> get_index(py::handle self, py::object &data);
py::object key_table(KeyIndex &idx);
py::object key_array(py::handle self);
void check_dim(py::handle self, Py_ssize_t n);
py::list select_impl(py::handle self, py::tuple pattern);
py::object keyset_impl(py::handle self, py::tuple pattern);
py::object key_set_for_gurobi(py::handle self, py::tuple pattern);
py::object numpy_match(py::handle table, py::tuple pattern);

// ---- reading the container -------------------------------------------------------

inline py::object instance_dict(py::handle self) { return tk::steal(PyObject_GenericGetDict(self.ptr(), nullptr)); }

inline PyObject *own_getitem = nullptr;        // ITupledict.__getitem__
inline PyObject *userdict_contains = nullptr;  // UserDict.__contains__
inline PyObject *userdict_iter = nullptr;      // UserDict.__iter__

// What `self[key]` reads from: `data` while the class reads with our own
// __getitem__, else None (each read then goes through self[key]).
inline py::handle read_source(py::handle self, py::handle data) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), QUOR_STR("__getitem__").ptr()) == own_getitem) return data;
    return py::handle(Py_None);
}

// The stored value under `key`: from an exact dict directly, else through
// the container's own reading. `data` comes from read_source().
inline py::object value_of(py::handle self, py::handle data, PyObject *key) {
    if (PyDict_CheckExact(data.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(data.ptr(), key)) return tk::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return tk::steal(PyObject_GetItem(self.ptr(), key));
}

inline PyObject *tupledict_class = nullptr;

// ---- sums (tupledict_sums.cpp) -------------------------------------------------------

py::object sum_of(const py::list &values);
py::object prod_impl(py::handle self, py::handle coeff_arg, py::tuple pattern);

}  // namespace quor::tupledict
