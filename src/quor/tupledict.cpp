// quor.tupledict: the keyed container with wildcard queries.
//
// Queries run on a per-container key index kept on the C++ side: a snapshot
// of the keys in container order, their sort order, and for every pattern
// shape asked so far (which positions are fixed) a map from the fixed values
// to the matching rows. The index is valid while `_key_ok` is True; every
// change of keys clears `_key_ok`, and the next query rebuilds.
#include "tupledict.h"

#include "utilx.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace quor::tupledict {
namespace {

PyObject *numpy = nullptr;  // the numpy module

py::handle np() { return numpy; }

// ---- element order: numbers by value, then strings by code point, then the rest

// An error raised by user code inside a sort comparison. Ordinary exceptions
// count as "no order"; anything else (an interrupt) is kept and raised once
// the sort is over.
struct Deferred {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    void take() {
        if (tk::clear_exception()) return;
        if (type) {
            PyErr_Clear();
            return;
        }
        PyErr_Fetch(&type, &value, &tb);
    }
    void rethrow() {
        if (!type) return;
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
        throw py::error_already_set();
    }
};
Deferred deferred;

struct Elem {
    PyObject *o;
    int rank;    // 0 number, 1 str, 2 other
    bool small;  // integer that fits a long long
    bool real;   // float
    long long i;
    double d;
};

Elem make_elem(PyObject *o) {
    Elem e{o, 2, false, false, 0, 0.0};
    if (PyLong_Check(o) || (!PyFloat_Check(o) && !PyUnicode_Check(o) && PyIndex_Check(o))) {
        PyObject *v = PyLong_Check(o) ? Py_NewRef(o) : PyNumber_Index(o);
        if (!v) {
            deferred.take();
            return e;
        }
        e.rank = 0;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && !(x == -1 && PyErr_Occurred())) {
            e.small = true;
            e.i = x;
        }
        if (PyErr_Occurred()) deferred.take();
        Py_DECREF(v);
    } else if (PyFloat_Check(o)) {
        e.rank = 0;
        e.real = true;
        e.d = PyFloat_AS_DOUBLE(o);
    } else if (PyUnicode_Check(o)) {
        e.rank = 1;
    }
    return e;
}

int rich_order(PyObject *a, PyObject *b) {
    if (a == b) return 0;
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    if (r == 1) return -1;
    if (r == 0) {
        r = PyObject_RichCompareBool(b, a, Py_LT);
        if (r >= 0) return r;
    }
    deferred.take();
    return 0;
}

int cmp_elem(const Elem &a, const Elem &b) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    if (a.rank == 0) {
        if (a.small && b.small) return (a.i > b.i) - (a.i < b.i);
        constexpr long long exact = 1LL << 53;
        bool a_ok = a.real || (a.small && a.i > -exact && a.i < exact);
        bool b_ok = b.real || (b.small && b.i > -exact && b.i < exact);
        if (a_ok && b_ok) {
            double x = a.real ? a.d : static_cast<double>(a.i), y = b.real ? b.d : static_cast<double>(b.i);
            return (x > y) - (x < y);
        }
        return rich_order(a.o, b.o);
    }
    if (a.rank == 1) {
        int r = PyUnicode_Compare(a.o, b.o);
        if (r == -1 && PyErr_Occurred()) {
            deferred.take();
            return 0;
        }
        return r;
    }
    return rich_order(a.o, b.o);
}

// ---- the index --------------------------------------------------------------

struct Shape {
    py::dict groups;  // fixed value (or tuple of them) -> group number
    std::vector<std::vector<int32_t>> rows;  // per group, rows in key order
};

struct KeyIndex {
    std::vector<py::object> keys;  // container order
    bool tuple_keys = false;
    Py_ssize_t width = 1;
    bool sorted = false;
    std::vector<Elem> elems;      // width per row
    std::vector<int32_t> order;   // rows in ascending key order
    std::vector<int32_t> rank;    // position of each row in `order`
    std::unordered_map<uint64_t, Shape> shapes;
    py::object table;  // numpy key table, built on demand

    PyObject *elem(int32_t row, Py_ssize_t pos) const {
        PyObject *k = keys[row].ptr();
        return tuple_keys ? PyTuple_GET_ITEM(k, pos) : k;
    }
};

[[noreturn]] void inhomogeneous(size_t n) {
    tk::raise(PyExc_ValueError,
              "setting an array element with a sequence. The requested array has an inhomogeneous shape after 1 "
              "dimensions. The detected shape was (" +
                  std::to_string(n) + ",) + inhomogeneous part.");
}

std::shared_ptr<KeyIndex> build_index(std::vector<py::object> keys) {
    auto idx = std::make_shared<KeyIndex>();
    idx->keys = std::move(keys);
    if (idx->keys.empty()) return idx;
    idx->tuple_keys = PyTuple_Check(idx->keys.front().ptr());
    idx->width = idx->tuple_keys ? PyTuple_GET_SIZE(idx->keys.front().ptr()) : 1;
    if (idx->tuple_keys && idx->width > 63) tk::raise(PyExc_ValueError, "tupledict keys have too many positions");
    for (auto &k : idx->keys) {
        bool t = PyTuple_Check(k.ptr());
        if (t != idx->tuple_keys || (t && PyTuple_GET_SIZE(k.ptr()) != idx->width)) inhomogeneous(idx->keys.size());
    }
    return idx;
}

// Stable bottom-up merge sort. Unlike std::stable_sort it stays within its
// buffers whatever the comparison answers (user __lt__ may be inconsistent).
template <typename Less>
void merge_sort(std::vector<int32_t> &v, Less less) {
    const size_t n = v.size();
    std::vector<int32_t> buf(n);
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buf[k++] = less(v[j], v[i]) ? v[j++] : v[i++];
            while (i < mid) buf[k++] = v[i++];
            while (j < hi) buf[k++] = v[j++];
        }
        v.swap(buf);
    }
    deferred.rethrow();
}

// Sorts the keys once. Everything is built aside and installed at the end:
// user code run by the comparisons may query (and sort) the same index.
void ensure_sorted(KeyIndex &idx) {
    if (idx.sorted) return;
    const size_t n = idx.keys.size();
    std::vector<Elem> elems;
    elems.reserve(n * idx.width);
    for (size_t r = 0; r < n; ++r)
        for (Py_ssize_t p = 0; p < idx.width; ++p) elems.push_back(make_elem(idx.elem(static_cast<int32_t>(r), p)));
    deferred.rethrow();
    std::vector<int32_t> order(n);
    for (size_t r = 0; r < n; ++r) order[r] = static_cast<int32_t>(r);
    const Py_ssize_t width = idx.width;
    merge_sort(order, [&](int32_t a, int32_t b) {
        const Elem *x = &elems[static_cast<size_t>(a) * width], *y = &elems[static_cast<size_t>(b) * width];
        for (Py_ssize_t p = 0; p < width; ++p)
            if (int c = cmp_elem(x[p], y[p])) return c < 0;
        return false;
    });
    if (idx.sorted) return;
    std::vector<int32_t> rank(n);
    for (size_t i = 0; i < n; ++i) rank[order[i]] = static_cast<int32_t>(i);
    idx.elems = std::move(elems);
    idx.order = std::move(order);
    idx.rank = std::move(rank);
    idx.sorted = true;
}

// The lookup key of a row (or of a pattern combination) for a shape.
py::object shape_key(const std::vector<PyObject *> &values) {
    if (values.size() == 1) return tk::borrow(values[0]);
    py::object t = tk::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(values[i]));
    return t;
}

Shape &get_shape(KeyIndex &idx, uint64_t mask) {
    auto it = idx.shapes.find(mask);
    if (it != idx.shapes.end()) return it->second;
    ensure_sorted(idx);
    Shape shape;
    std::vector<Py_ssize_t> positions;
    for (Py_ssize_t p = 0; p < idx.width; ++p)
        if (mask >> p & 1) positions.push_back(p);
    std::vector<PyObject *> values(positions.size());
    for (int32_t row : idx.order) {
        for (size_t j = 0; j < positions.size(); ++j) values[j] = idx.elem(row, positions[j]);
        py::object key = shape_key(values);
        PyObject *g = PyDict_GetItemWithError(shape.groups.ptr(), key.ptr());
        size_t group;
        if (g) {
            group = PyLong_AsSize_t(g);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            group = shape.rows.size();
            shape.rows.emplace_back();
            tk::check(PyDict_SetItem(shape.groups.ptr(), key.ptr(), py::int_(group).ptr()));
        }
        shape.rows[group].push_back(row);
    }
    return idx.shapes.emplace(mask, std::move(shape)).first->second;
}

// ---- patterns -------------------------------------------------------------------

struct Item {
    enum Kind { Any, Drop, Fixed } kind;
    std::vector<py::object> values;  // for Fixed
};

bool equals_text(py::handle item, py::handle text) { return tk::truth(tk::op::eq(item, text)); }

// Reads the pattern items; refuses what is not "*", "-", str, int, list or tuple.
std::vector<Item> parse_pattern(py::handle pattern) {
    std::vector<Item> items;
    for (py::handle item : pattern) {
        if (equals_text(item, QUOR_STR("*"))) {
            items.push_back({Item::Any, {}});
        } else if (equals_text(item, QUOR_STR("-"))) {
            items.push_back({Item::Drop, {}});
        } else if (PyUnicode_Check(item.ptr()) || PyLong_Check(item.ptr())) {
            items.push_back({Item::Fixed, {tk::borrow(item.ptr())}});
        } else if (utilx::is_list_or_tuple(item)) {
            Item fixed{Item::Fixed, {}};
            for (py::handle v : item) fixed.values.push_back(tk::borrow(v.ptr()));
            items.push_back(std::move(fixed));
        } else {
            py::object text = tk::format(item);
            tk::raise(PyExc_ValueError, "匹配模式" + py::cast<std::string>(text) + "异常");
        }
    }
    return items;
}

// The pattern for tuple keys of `width` positions, as the numpy matcher
// reads it: positions past the pattern are unfiltered and left out of the
// rows; items past the keys are refused.
std::vector<Item> fit_to_width(std::vector<Item> items, Py_ssize_t width) {
    for (size_t p = static_cast<size_t>(width); p < items.size(); ++p)
        if (items[p].kind != Item::Drop)
            tk::raise(PyExc_IndexError, "index " + std::to_string(p) + " is out of bounds for axis 1 with size " +
                                            std::to_string(width));
    items.resize(static_cast<size_t>(width), Item{Item::Drop, {}});
    return items;
}

// Pattern items for a query on `idx`.
std::vector<Item> items_for(const KeyIndex &idx, py::handle pattern) {
    auto items = parse_pattern(pattern);
    return idx.tuple_keys ? fit_to_width(std::move(items), idx.width) : items;
}

std::vector<int32_t> merge_by_rank(const KeyIndex &idx, std::vector<const std::vector<int32_t> *> &lists) {
    std::vector<int32_t> out;
    if (lists.size() == 1) return *lists[0];
    for (auto *l : lists) out.insert(out.end(), l->begin(), l->end());
    std::sort(out.begin(), out.end(), [&](int32_t a, int32_t b) { return idx.rank[a] < idx.rank[b]; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Rows of a one-value lookup in a shape, or null.
const std::vector<int32_t> *lookup(Shape &shape, py::handle key) {
    PyObject *g = PyDict_GetItemWithError(shape.groups.ptr(), key.ptr());
    if (!g) {
        if (PyErr_Occurred()) {
            // an unhashable pattern value matches nothing
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return nullptr;
    }
    return &shape.rows[PyLong_AsSize_t(g)];
}

// Matching by a pass over the rows, for patterns whose value lists make more
// combinations than there are keys.
std::vector<int32_t> scan_rows(KeyIndex &idx, const std::vector<Item> &items) {
    std::vector<Py_ssize_t> positions;
    std::vector<py::object> allowed;
    for (size_t p = 0; p < items.size() && static_cast<Py_ssize_t>(p) < idx.width; ++p) {
        if (items[p].kind != Item::Fixed) continue;
        py::list values;
        for (auto &v : items[p].values) values.append(v);
        PyObject *set = PyFrozenSet_New(values.ptr());
        if (!set && !(PyErr_ExceptionMatches(PyExc_TypeError) && tk::clear_exception())) throw py::error_already_set();
        positions.push_back(static_cast<Py_ssize_t>(p));
        allowed.push_back(set ? tk::steal(set) : py::object(values));  // unhashable values: compared one by one
    }
    std::vector<int32_t> out;
    for (int32_t r : idx.order) {
        bool ok = true;
        for (size_t j = 0; j < positions.size() && ok; ++j)
            ok = tk::check(PySequence_Contains(allowed[j].ptr(), idx.elem(r, positions[j]))) != 0;
        if (ok) out.push_back(r);
    }
    return out;
}

// The rows whose keys match, in ascending key order, each once. On single-value
// keys every fixed item tests the whole key.
std::vector<int32_t> match_rows(KeyIndex &idx, const std::vector<Item> &items) {
    ensure_sorted(idx);
    if (!idx.tuple_keys) {
        const Item *first = nullptr;
        for (auto &it : items)
            if (it.kind == Item::Fixed) {
                first = &it;
                break;
            }
        if (!first) return idx.order;
        Shape &shape = get_shape(idx, 1);
        std::vector<const std::vector<int32_t> *> lists;
        for (auto &v : first->values)
            if (auto *rows = lookup(shape, v)) lists.push_back(rows);
        if (lists.empty()) return {};
        std::vector<int32_t> rows = merge_by_rank(idx, lists);
        for (auto &it : items) {
            if (&it == first || it.kind != Item::Fixed) continue;
            std::vector<int32_t> kept;
            for (int32_t r : rows) {
                for (auto &v : it.values)
                    if (tk::op::test(idx.keys[r], v, Py_EQ)) {
                        kept.push_back(r);
                        break;
                    }
            }
            rows.swap(kept);
        }
        return rows;
    }
    uint64_t mask = 0;
    std::vector<const Item *> fixed;
    for (size_t p = 0; p < items.size() && static_cast<Py_ssize_t>(p) < idx.width; ++p)
        if (items[p].kind == Item::Fixed) {
            mask |= uint64_t{1} << p;
            fixed.push_back(&items[p]);
        }
    if (!mask) return idx.order;
    for (auto *f : fixed)
        if (f->values.empty()) return {};
    size_t combinations = 1;
    for (auto *f : fixed) {
        if (combinations > idx.keys.size() / f->values.size() + 1) {
            combinations = SIZE_MAX;
            break;
        }
        combinations *= f->values.size();
    }
    if (combinations > idx.keys.size()) return scan_rows(idx, items);
    Shape &shape = get_shape(idx, mask);
    std::vector<const std::vector<int32_t> *> lists;
    std::vector<size_t> at(fixed.size(), 0);
    std::vector<PyObject *> combo(fixed.size());
    while (true) {
        for (size_t j = 0; j < fixed.size(); ++j) combo[j] = fixed[j]->values[at[j]].ptr();
        if (auto *rows = lookup(shape, shape_key(combo))) lists.push_back(rows);
        size_t j = fixed.size();
        while (j > 0 && ++at[j - 1] == fixed[j - 1]->values.size()) at[--j] = 0;
        if (j == 0) break;
    }
    if (lists.empty()) return {};
    return merge_by_rank(idx, lists);
}

// Rows restricted to `kept` positions, sorted and de-duplicated, as host lists.
py::list project(KeyIndex &idx, const std::vector<int32_t> &rows, const std::vector<Py_ssize_t> &kept) {
    py::list out;
    if (static_cast<Py_ssize_t>(kept.size()) == idx.width) {
        for (int32_t r : rows) out.append(tk::steal(PySequence_List(idx.keys[r].ptr())));
        return out;
    }
    auto cmp = [&](int32_t a, int32_t b) {
        for (Py_ssize_t p : kept)
            if (int c = cmp_elem(idx.elems[a * idx.width + p], idx.elems[b * idx.width + p])) return c;
        return 0;
    };
    std::vector<int32_t> sorted(rows);
    merge_sort(sorted, [&](int32_t a, int32_t b) { return cmp(a, b) < 0; });
    int32_t prev = -1;
    for (int32_t r : sorted) {
        if (prev >= 0) {
            bool same = true;
            for (Py_ssize_t p : kept)
                if (!tk::op::test(idx.elem(prev, p), idx.elem(r, p), Py_EQ)) {
                    same = false;
                    break;
                }
            if (same) continue;
        }
        py::list row;
        for (Py_ssize_t p : kept) row.append(idx.elem(r, p));
        out.append(row);
        prev = r;
    }
    return out;
}

// ---- per-container index cache ---------------------------------------------------

struct Cached {
    std::shared_ptr<KeyIndex> index;
    PyObject *weakref;  // owned; its callback drops the entry
};

std::unordered_map<PyObject *, Cached> &cache() {
    static auto *c = new std::unordered_map<PyObject *, Cached>();
    return *c;
}
std::unordered_map<PyObject *, PyObject *> &owners() {  // weakref -> container
    static auto *o = new std::unordered_map<PyObject *, PyObject *>();
    return *o;
}

PyObject *drop_cached(PyObject *, PyObject *weakref) {
    auto it = owners().find(weakref);
    if (it != owners().end()) {
        auto c = cache().find(it->second);
        if (c != cache().end()) {
            Py_XDECREF(c->second.weakref);
            cache().erase(c);
        }
        owners().erase(it);
    }
    Py_RETURN_NONE;
}

PyMethodDef drop_cached_def = {"_drop_key_index", drop_cached, METH_O, nullptr};
PyObject *drop_callback = nullptr;

py::object instance_dict(py::handle self) { return tk::steal(PyObject_GenericGetDict(self.ptr(), nullptr)); }

std::vector<py::object> snapshot_keys(py::handle mapping_data) {
    std::vector<py::object> keys;
    if (PyDict_Check(mapping_data.ptr())) {
        keys.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping_data.ptr())));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping_data.ptr(), &pos, &k, &v)) keys.push_back(tk::borrow(k));
    } else {
        for (py::handle k : mapping_data) keys.push_back(tk::borrow(k.ptr()));
    }
    return keys;
}

// The container's index, rebuilt when `_key_ok` is not True. Callers hold the
// pointer for the whole query: Python code run during it may rebuild.
std::shared_ptr<KeyIndex> get_index(py::handle self) {
    py::object d = instance_dict(self);
    PyObject *ok = PyDict_GetItemWithError(d.ptr(), QUOR_STR("_key_ok").ptr());
    if (!ok && PyErr_Occurred()) throw py::error_already_set();
    auto &c = cache();
    {
        auto it = c.find(self.ptr());
        if (ok == Py_True && it != c.end()) return it->second.index;
    }
    py::object data = tk::get_attr(self, QUOR_STR("data"));
    auto index = build_index(snapshot_keys(data));
    // looked up again: the code above may have run Python code that queried
    auto it = c.find(self.ptr());
    if (it == c.end()) {
        PyObject *ref = PyWeakref_NewRef(self.ptr(), drop_callback);
        if (!ref) throw py::error_already_set();
        owners()[ref] = self.ptr();
        it = c.emplace(self.ptr(), Cached{nullptr, ref}).first;
    }
    it->second.index = index;
    tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_True));
    return index;
}

py::object key_table(KeyIndex &idx) {
    if (!idx.table) {
        py::list keys;
        for (auto &k : idx.keys) keys.append(k);
        idx.table = np().attr("array")(keys);
    }
    return idx.table;
}

py::object get_dim(py::handle self) { return tk::get_attr(self, QUOR_STR("_dim")); }

void check_dim(py::handle self, Py_ssize_t n) {
    py::object dim = get_dim(self);
    if (!tk::op::test(py::int_(n), dim, Py_EQ)) {
        std::string msg = "传入的pattern长度" + std::to_string(n) + "与tupledict中的维度" +
                          py::cast<std::string>(tk::format(dim)) + "不匹配";
        tk::raise(PyExc_AssertionError, msg);
    }
}

PyObject *value_of(py::handle data, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(data.ptr(), key.ptr());
    if (v) return v;
    if (PyErr_Occurred()) throw py::error_already_set();
    // not in the snapshot's data any more: the ordinary reading decides
    return nullptr;
}

py::list select_impl(py::handle self, py::tuple pattern) {
    auto index = get_index(self);
    KeyIndex &idx = *index;
    py::list out;
    if (idx.keys.empty()) return out;
    py::object data = tk::get_attr(self, QUOR_STR("data"));
    auto read = [&](const py::object &key) {
        if (PyObject *v = value_of(data, key)) out.append(v);
        else out.append(tk::steal(PyObject_GetItem(self.ptr(), key.ptr())));
    };
    if (pattern.empty()) {
        for (auto &k : idx.keys) read(k);
        return out;
    }
    check_dim(self, static_cast<Py_ssize_t>(pattern.size()));
    for (int32_t r : match_rows(idx, items_for(idx, pattern))) read(idx.keys[r]);
    return out;
}

// ---- sums ---------------------------------------------------------------------

// The package's own n-ary sum for values of a solver package, or null.
py::object package_summer(PyObject *value) {
    static auto *cache = new std::unordered_map<PyTypeObject *, PyObject *>();
    PyTypeObject *tp = Py_TYPE(value);
    auto it = cache->find(tp);
    if (it != cache->end()) return tk::borrow(it->second);
    py::object summer = py::none();
    py::tuple mro = py::reinterpret_borrow<py::tuple>(tp->tp_mro);
    for (py::handle cls : mro) {
        PyObject *mod = PyObject_GetAttr(cls.ptr(), QUOR_STR("__module__").ptr());
        if (!mod) {
            if (!tk::clear_exception()) throw py::error_already_set();
            continue;
        }
        const char *text = PyUnicode_Check(mod) ? PyUnicode_AsUTF8(mod) : "";
        std::string name = text ? text : "";
        Py_DECREF(mod);
        if (!text && !tk::clear_exception()) throw py::error_already_set();
        auto starts = [&](const char *p) { return name.rfind(p, 0) == 0; };
        if (starts("gurobipy")) summer = tk::import("gurobipy").attr("quicksum");
        else if (starts("pyscipopt")) summer = tk::import("pyscipopt").attr("quicksum");
        else if (starts("docplex")) summer = tk::borrow(Py_True);  // the value's model sums
        else if (starts("ortools.linear_solver")) summer = tk::import("ortools.linear_solver.pywraplp").attr("SumArray");
        else if (starts("ortools.sat")) summer = tk::import("ortools.sat.python.cp_model").attr("LinearExpr").attr("sum");
        if (!summer.is_none()) break;
    }
    Py_INCREF(tp);
    (*cache)[tp] = Py_NewRef(summer.ptr());
    return summer;
}

py::object numeric_sum(const std::vector<py::object> &values, bool &done) {
    done = false;
    bool any_float = false;
    for (const py::object &item : values) {
        PyObject *v = item.ptr();
        if (PyFloat_CheckExact(v)) any_float = true;
        else if (!PyLong_CheckExact(v) && !PyBool_Check(v)) return py::object();
    }
    if (!any_float) {
        long long total = 0;
        for (const py::object &item : values) {
            PyObject *v = item.ptr();
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || (x > 0 && total > LLONG_MAX - x) || (x < 0 && total < LLONG_MIN - x)) return py::object();
            total += x;
        }
        done = true;
        return np().attr("int64")(total);
    }
    std::vector<double> buf;
    buf.reserve(values.size());
    for (const py::object &item : values) {
        PyObject *v = item.ptr();
        double x = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return py::object();
        }
        buf.push_back(x);
    }
    // numpy's own (pairwise) float sum over the packed values
    py::object bytes = tk::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buf.data()),
                                                            static_cast<Py_ssize_t>(buf.size() * sizeof(double))));
    py::object arr = np().attr("frombuffer")(bytes, np().attr("float64"));
    done = true;
    return arr.attr("sum")();
}

}  // namespace

py::object sum_values(const std::vector<py::object> &values) {
    bool done = false;
    py::object r = numeric_sum(values, done);
    if (done) return r;
    py::list items(values.size());
    for (size_t i = 0; i < values.size(); ++i) PyList_SET_ITEM(items.ptr(), i, Py_NewRef(values[i].ptr()));
    for (const py::object &v : values) {
        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) continue;
        py::object summer = package_summer(v.ptr());
        if (summer.is_none()) break;
        if (values.size() == 1) return values[0];
        if (summer.ptr() == Py_True) return tk::get_attr(tk::get_attr(v, QUOR_STR("model")), QUOR_STR("sum"))(items);
        return summer(items);
    }
    return np().attr("sum")(items);
}

namespace {

py::object sum_of(const py::list &values) {
    if (values.empty()) return py::int_(0);
    std::vector<py::object> v;
    v.reserve(values.size());
    for (py::handle x : values) v.push_back(tk::borrow(x.ptr()));
    return sum_values(v);
}

// ---- prod -------------------------------------------------------------------------

py::object prod_impl(py::handle self, py::handle coeff, py::tuple pattern) {
    auto index = get_index(self);
    KeyIndex &idx = *index;
    if (idx.keys.empty()) return py::int_(0);
    std::vector<int32_t> rows;
    if (pattern.empty()) {
        rows.resize(idx.keys.size());
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
    } else {
        check_dim(self, static_cast<Py_ssize_t>(pattern.size()));
        rows = match_rows(idx, items_for(idx, pattern));
    }
    if (rows.empty()) return py::int_(0);
    const bool positional = pattern.size() > 1;
    py::handle star = QUOR_STR("*");
    py::object wild = tk::steal(PySet_New(nullptr));
    if (positional) {
        for (py::handle ck : coeff) {
            if (!tk::check(PySequence_Contains(ck.ptr(), star.ptr()))) continue;
            py::list positions;
            Py_ssize_t i = 0;
            for (py::handle e : ck) {
                if (tk::truth(tk::op::eq(e, star))) positions.append(py::int_(i));
                ++i;
            }
            if (!positions.empty()) tk::check(PySet_Add(wild.ptr(), py::tuple(positions).ptr()));
        }
    }
    const bool has_wild = PySet_GET_SIZE(wild.ptr()) > 0;
    py::object data = tk::get_attr(self, QUOR_STR("data"));
    py::object zero = py::int_(0);
    std::vector<py::object> products;
    for (int32_t r : rows) {
        const py::object &key = idx.keys[r];
        py::object c;
        if (tk::check(PySequence_Contains(coeff.ptr(), key.ptr()))) {
            c = tk::steal(PyObject_GetItem(coeff.ptr(), key.ptr()));
        } else if (!positional && tk::check(PySequence_Contains(coeff.ptr(), star.ptr()))) {
            c = tk::steal(PyObject_GetItem(coeff.ptr(), star.ptr()));
        } else if (!has_wild) {
            c = zero;
        } else {
            c = zero;
            const Py_ssize_t n = PyObject_Size(key.ptr());
            if (n < 0) throw py::error_already_set();
            for (py::handle positions : wild) {
                py::object t = tk::steal(PyTuple_New(n));
                for (py::handle p : positions) {
                    Py_ssize_t j = PyLong_AsSsize_t(p.ptr());
                    if (j >= 0 && j < n && !PyTuple_GET_ITEM(t.ptr(), j)) PyTuple_SET_ITEM(t.ptr(), j, Py_NewRef(star.ptr()));
                }
                for (Py_ssize_t j = 0; j < n; ++j)
                    if (!PyTuple_GET_ITEM(t.ptr(), j))
                        PyTuple_SET_ITEM(t.ptr(), j, tk::steal(PySequence_GetItem(key.ptr(), j)).release().ptr());
                if (tk::check(PySequence_Contains(coeff.ptr(), t.ptr()))) {
                    c = tk::steal(PyObject_GetItem(coeff.ptr(), t.ptr()));
                    break;
                }
            }
        }
        if (!tk::truth(tk::op::ne(c, zero))) continue;
        PyObject *v = value_of(data, key);
        py::object value = v ? tk::borrow(v) : tk::steal(PyObject_GetItem(self.ptr(), key.ptr()));
        products.push_back(tk::op::mul(value, c));
    }
    if (products.empty()) return np().attr("sum")(py::list());
    return sum_values(products);
}

// ---- numpy matcher ----------------------------------------------------------------

py::object numpy_match(py::handle table, py::tuple pattern) {
    py::object arr = tk::borrow(table.ptr());
    py::list kept;
    Py_ssize_t i = 0;
    for (py::handle item_h : pattern) {
        py::object item = tk::borrow(item_h.ptr());
        if (equals_text(item, QUOR_STR("*"))) {
            kept.append(py::int_(i));
        } else if (equals_text(item, QUOR_STR("-"))) {
        } else {
            if (PyUnicode_Check(item.ptr()) || PyLong_Check(item.ptr())) {
                py::list one;
                one.append(item);
                item = one;
            }
            if (!utilx::is_list_or_tuple(item)) {
                py::object text = tk::format(item);
                tk::raise(PyExc_ValueError, "匹配模式" + py::cast<std::string>(text) + "异常");
            }
            py::object mask;
            if (py::cast<int>(arr.attr("ndim")) == 2) {
                py::object column = tk::steal(PyObject_GetItem(
                    arr.ptr(), py::make_tuple(tk::steal(PySlice_New(nullptr, nullptr, nullptr)), py::int_(i)).ptr()));
                mask = np().attr("isin")(column, item);
            } else {
                mask = np().attr("isin")(arr, item);
            }
            arr = tk::steal(PyObject_GetItem(arr.ptr(), mask.ptr()));
            kept.append(py::int_(i));
        }
        ++i;
    }
    if (py::cast<int>(arr.attr("ndim")) == 2) {
        py::object cols = tk::steal(PyObject_GetItem(
            arr.ptr(), py::make_tuple(tk::steal(PySlice_New(nullptr, nullptr, nullptr)), kept).ptr()));
        return np().attr("unique")(cols, py::arg("axis") = 0);
    }
    return np().attr("unique")(arr, py::arg("axis") = 0);
}

// ---- methods ------------------------------------------------------------------------

PyObject *own_select = nullptr;   // tupledict.select, to skip the attribute call
PyObject *own_keyset = nullptr;

bool overridden(py::handle self, py::handle name, PyObject *own) {
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());
    return found != own;
}

py::tuple tuple_arg(tk::Args &a, size_t i) { return py::reinterpret_borrow<py::tuple>(a[i]); }

py::object keyset_impl(py::handle self, py::tuple pattern) {
    auto index = get_index(self);
    KeyIndex &idx = *index;
    py::list out;
    if (idx.keys.empty()) return out;
    if (pattern.empty()) {
        for (auto &k : idx.keys) out.append(idx.tuple_keys ? tk::steal(PySequence_List(k.ptr())) : k);
        return out;
    }
    check_dim(self, static_cast<Py_ssize_t>(pattern.size()));
    auto items = items_for(idx, pattern);
    auto rows = match_rows(idx, items);
    if (!idx.tuple_keys) {
        for (int32_t r : rows) out.append(idx.keys[r]);
        return out;
    }
    std::vector<Py_ssize_t> kept;
    for (Py_ssize_t p = 0; p < idx.width; ++p)
        if (items[p].kind != Item::Drop) kept.push_back(p);
    return project(idx, rows, kept);
}

py::object key_set_for_gurobi(py::handle self, py::tuple pattern) {
    auto idx = build_index(snapshot_keys(tk::get_attr(self, QUOR_STR("keys"))()));
    py::list out;
    if (idx->keys.empty()) return out;
    auto items = parse_pattern(pattern);
    if (!idx->tuple_keys) {
        for (int32_t r : match_rows(*idx, items)) out.append(idx->keys[r]);
        return out;
    }
    if (pattern.empty()) {
        for (auto &k : idx->keys) out.append(tk::steal(PySequence_List(k.ptr())));
        return out;
    }
    items = fit_to_width(std::move(items), idx->width);
    std::vector<Py_ssize_t> kept;
    for (Py_ssize_t p = 0; p < idx->width; ++p)
        if (items[p].kind != Item::Drop) kept.push_back(p);
    return project(*idx, match_rows(*idx, items), kept);
}

const char *PROD_DOC =
    "\n        coeff为一个dict类型，指定待计算的元素的系数。coeff的key要与待计算的集合中的key能对应\n"
    "        :param coeff:\n        :param pattern:\n        :return:\n        ";
const char *KEYSET_DOC =
    "\n        按pattern匹配的key集合\n"
    "        '-': 表示排除，不参与返回\n"
    "        '*': 表示任意值，参与返回\n"
    "        '[]': 表示范围，参与返回\n"
    "        '1': 表示具体值，参与返回\n        ";
const char *KEYPATTERNSET_DOC =
    "\n        按pattern匹配的key pattern集合\n"
    "        '-': 表示排除，以'*'参与返回\n"
    "        '*': 表示任意值，参与返回\n"
    "        '[]': 表示范围，参与返回\n"
    "        '1': 表示具体值，参与返回\n        ";

void init(tk::Module &m) {
    m.import_from("abc", {"abstractmethod"});
    m.import_from("collections", {"UserDict"});
    m.import_from("typing", {"Any", "Generic", "overload"});
    m.import_from("typing_extensions", {"TypeVar", "TypeVarTuple", "Unpack"});
    py::object np_mod = m.import_module("numpy", "np");
    Py_XSETREF(numpy, np_mod.release().ptr());
    m.import_from("quor.utilx", {"is_list_or_tuple", "get_length"});
    if (!drop_callback) drop_callback = PyCFunction_New(&drop_cached_def, nullptr);

    m.set("K", m.get("TypeVarTuple")("K"));
    m.set("O", m.get("TypeVar")("O"));
    py::object generic = m.get("Generic")[py::make_tuple(m.get("O"), m.get("Unpack")[m.get("K")])];

    auto itd = m.cls("ITupledict", py::make_tuple(m.get("UserDict"), generic));
    itd.def({"__setitem__", "(self, key, item: Any) -> None", [](tk::Args &a) -> py::object {
                 tk::check(PyObject_SetItem(tk::get_attr(a[0], QUOR_STR("data")).ptr(), a[1].ptr(), a[2].ptr()));
                 return py::none();
             }});
    itd.def({"__getitem__", "(self, key) -> Any", [](tk::Args &a) -> py::object {
                 py::object data = tk::get_attr(a[0], QUOR_STR("data"));
                 PyObject *v = PyDict_Check(data.ptr()) ? PyDict_GetItemWithError(data.ptr(), a[1].ptr()) : nullptr;
                 if (v) return tk::borrow(v);
                 if (PyErr_Occurred()) throw py::error_already_set();
                 if (!PyDict_Check(data.ptr()) && tk::check(PySequence_Contains(data.ptr(), a[1].ptr())))
                     return tk::steal(PyObject_GetItem(data.ptr(), a[1].ptr()));
                 py::object cls = tk::get_attr(a[0], QUOR_STR("__class__"));
                 if (py::hasattr(cls, "__missing__")) return cls.attr("__missing__")(a[0], a[1]);
                 tk::raise(PyExc_KeyError, py::make_tuple(a[1]));
             }});
    itd.abstract({"prod", "(self, coeff: dict, *pattern) -> Any", nullptr, PROD_DOC});
    itd.abstract({"select", "(self, *pattern) -> list", nullptr});
    itd.abstract({"sum", "(self, *pattern) -> Any", nullptr, "快速求和"});
    itd.abstract({"quicksum", "(self, *pattern) -> Any", nullptr, "快速求和"});
    itd.abstract({"quickselect", "(self, *pattern) -> list[Any]", nullptr, "快速挑选符合模式的items"});
    itd.abstract({"quickprod", "(self, coeff: dict, *pattern) -> Any", nullptr, PROD_DOC});
    itd.abstract({"keyset", "(self, *pattern) -> list", nullptr, KEYSET_DOC});
    itd.abstract({"keyPatternSet", "(self, *pattern) -> list", nullptr, KEYPATTERNSET_DOC});
    itd.build();

    auto td = m.cls("tupledict", py::make_tuple(m.get("ITupledict")));
    td.doc("the keys are a tuplelist.");
    td.staticmethod({"__new__", "(cls, *args, **kwargs) -> ITupledict", [](tk::Args &a) {
                         return tk::super_attr(a.global(QUOR_STR("tupledict")), a[0], QUOR_STR("__new__"))(a[0]);
                     }});
    td.def({"__init__", "(self, *args, **kwargs)", [](tk::Args &a) -> py::object {
                py::object d = instance_dict(a[0]);
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_dim").ptr(), Py_None));
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_None));
                py::object init = tk::super_attr(a.owner(), a[0], QUOR_STR("__init__"));
                tk::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
                return py::none();
            }});
    td.def({"__setitem__", "(self, key, value)", [](tk::Args &a) -> py::object {
                py::object d = instance_dict(a[0]);
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_None));
                py::object data = tk::get_attr(a[0], QUOR_STR("data"));
                tk::check(PyObject_SetItem(data.ptr(), a[1].ptr(), a[2].ptr()));
                // the dimension is learnt from the first key stored successfully
                PyObject *dim = PyDict_GetItemWithError(d.ptr(), QUOR_STR("_dim").ptr());
                if (!dim && PyErr_Occurred()) throw py::error_already_set();
                if (!dim || dim == Py_None)
                    tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_dim").ptr(), py::int_(utilx::get_length(a[1])).ptr()));
                return py::none();
            }});
    td.def({"__delitem__", "(self, key)", [](tk::Args &a) -> py::object {
                py::object d = instance_dict(a[0]);
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_None));
                tk::check(PyObject_DelItem(tk::get_attr(a[0], QUOR_STR("data")).ptr(), a[1].ptr()));
                return py::none();
            }});
    td.def({"__ior__", "(self, other)", [](tk::Args &a) -> py::object {
                tk::get_attr(a[0], QUOR_STR("update"))(a[1]);
                return tk::borrow(a[0].ptr());
            }});
    td.property({"_key_array", "(self)", [](tk::Args &a) -> py::object {
                     auto it = cache().find(a[0].ptr());
                     if (it == cache().end() || !it->second.index || it->second.index->keys.empty())
                         return np().attr("array")(py::list());
                     auto index = it->second.index;  // numpy may run code that rebuilds
                     return key_table(*index);
                 }});
    td.def({"prod", "(self, coeff: dict, *pattern)", [](tk::Args &a) { return prod_impl(a[0], a[1], tuple_arg(a, 2)); },
            PROD_DOC});
    td.def({"_is_match_coeff_key", "(self, coeff, key)", [](tk::Args &a) -> py::object {
                if (tk::check(PySequence_Contains(a[1].ptr(), a[2].ptr()))) return py::bool_(true);
                return py::none();
            }});
    td.def({"_key_set_for_gurobi", "(self, *pattern) -> list",
            [](tk::Args &a) { return key_set_for_gurobi(a[0], tuple_arg(a, 1)); }});
    td.staticmethod({"_key_np_array_", "(ava_key_array, *pattern)",
                     [](tk::Args &a) { return numpy_match(a[0], tuple_arg(a, 1)); }});
    td.def({"_key_np_array", "(self, *pattern)", [](tk::Args &a) -> py::object {
                py::tuple pattern = tuple_arg(a, 1);
                auto index = get_index(a[0]);
                KeyIndex &idx = *index;
                if (idx.keys.empty()) return np().attr("array")(py::list());
                py::object table = key_table(idx);
                if (pattern.empty()) return table;
                check_dim(a[0], static_cast<Py_ssize_t>(pattern.size()));
                py::object matcher = tk::get_attr(a[0], QUOR_STR("_key_np_array_"));
                py::object args = tk::steal(PySequence_Concat(py::make_tuple(table).ptr(), pattern.ptr()));
                return tk::steal(PyObject_Call(matcher.ptr(), args.ptr(), nullptr));
            }});
    py::object keyset = td.def({"keyset", "(self, *pattern) -> list",
                                [](tk::Args &a) { return keyset_impl(a[0], tuple_arg(a, 1)); }, KEYSET_DOC});
    Py_XSETREF(own_keyset, keyset.release().ptr());
    td.def({"keyPatternSet", "(self, *pattern) -> list",
            [](tk::Args &a) -> py::object {
                py::tuple pattern = tuple_arg(a, 1);
                py::object rows = overridden(a[0], QUOR_STR("keyset"), own_keyset)
                                      ? tk::steal(PyObject_Call(tk::get_attr(a[0], QUOR_STR("keyset")).ptr(),
                                                                pattern.ptr(), nullptr))
                                      : keyset_impl(a[0], pattern);
                if (pattern.size() == 1) return rows;
                Py_ssize_t i = 0;
                for (py::handle item : pattern) {
                    if (equals_text(item, QUOR_STR("-")))
                        for (py::handle row : rows) tk::get_attr(row, QUOR_STR("insert"))(py::int_(i), QUOR_STR("*"));
                    ++i;
                }
                return rows;
            },
            KEYPATTERNSET_DOC});
    py::object select = td.def({"select", "(self, *pattern)", [](tk::Args &a) -> py::object {
                                    return select_impl(a[0], tuple_arg(a, 1));
                                }});
    Py_XSETREF(own_select, select.release().ptr());
    td.def({"sum", "(self, *pattern)", [](tk::Args &a) -> py::object {
                py::tuple pattern = tuple_arg(a, 1);
                if (!overridden(a[0], QUOR_STR("select"), own_select)) return sum_of(select_impl(a[0], pattern));
                py::object values = tk::steal(
                    PyObject_Call(tk::get_attr(a[0], QUOR_STR("select")).ptr(), pattern.ptr(), nullptr));
                return sum_of(py::list(values));
            }});
    auto forward = [](const char *method, size_t first) {
        return [method, first](tk::Args &a) -> py::object {
            // (coeff,) + pattern, or pattern
            py::list all;
            for (size_t i = first; i < a.size() - 1; ++i) all.append(a[i]);
            for (py::handle p : a[a.size() - 1]) all.append(p);
            return tk::steal(PyObject_Call(tk::get_attr(a[0], tk::unicode(method)).ptr(), py::tuple(all).ptr(), nullptr));
        };
    };
    td.def({"quickprod", "(self, coeff: dict, *pattern)", forward("prod", 1), PROD_DOC});
    td.def({"quickselect", "(self, *pattern) -> list", forward("select", 1), "快速挑选符合模式的items"});
    td.def({"quicksum", "(self, *pattern)", forward("sum", 1)});
    td.build();
}

}  // namespace
QUOR_MODULE("quor.tupledict", init, {});
}  // namespace quor::tupledict
