// quor.tupledict: the keyed container with wildcard queries.
//
// Queries run on a per-container key index kept on the C++ side: the keys in
// container order, their sort order, and for a few pattern shapes (which
// positions are fixed) a map from the fixed values to the matching rows. An
// index built from an exact dict remembers the dict's version: stores made
// through the container keep it current (a new key is inserted, a replaced
// value changes nothing), any other change of the dict makes the next query
// rebuild. Other `data` mappings rebuild whenever `_key_ok` is not True.
#include "tupledict.h"

#include "utilx.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#if PY_VERSION_HEX < 0x030E0000
#define QUOR_DICT_VERSION 1
#endif

namespace quor::tupledict {
namespace {

PyObject *numpy = nullptr;  // the numpy module

py::handle np() { return numpy; }

#ifdef QUOR_DICT_VERSION
QUOR_DEPRECATED_BEGIN
// Changes at every change of the dict, and is never shared by two dicts.
uint64_t dict_version(PyObject *d) { return reinterpret_cast<PyDictObject *>(d)->ma_version_tag; }
QUOR_DEPRECATED_END
#endif

// Shape patterns kept per container; the least recently used goes first.
constexpr size_t MAX_SHAPES = 8;

// ---- element order: numbers by value, then strings by code point, then the rest

// An error raised by user code inside the comparisons of one sort. Ordinary
// exceptions count as "no order"; anything else (an interrupt) is kept and
// raised once the sort is over.
struct Deferred {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    Deferred() = default;
    Deferred(const Deferred &) = delete;
    ~Deferred() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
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

struct Elem {
    PyObject *o;
    int rank;    // 0 number, 1 str, 2 other
    bool small;  // integer that fits a long long
    bool real;   // `d` holds the value, rounded unless `exact`
    bool exact;
    long long i;
    double d;
};

PyObject *numbers_real = nullptr;  // numbers.Real
PyObject *decimal_type = nullptr;  // decimal.Decimal

// Numbers that are neither ints nor floats: Fraction, Decimal, numpy's floats.
bool other_number(PyObject *o, Deferred &df) {
    if (PyUnicode_Check(o)) return false;
    // every real number converts to float
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_float) return false;
    if (decimal_type && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(decimal_type))) return true;
    if (!numbers_real) return false;
    int r = PyObject_IsInstance(o, numbers_real);
    if (r < 0) df.take();
    return r > 0;
}

Elem make_elem(PyObject *o, Deferred &df) {
    Elem e{o, 2, false, false, false, 0, 0.0};
    if (PyLong_Check(o) || (!PyFloat_Check(o) && !PyUnicode_Check(o) && PyIndex_Check(o))) {
        PyObject *v = PyLong_Check(o) ? Py_NewRef(o) : PyNumber_Index(o);
        if (!v) {
            df.take();
            return e;
        }
        e.rank = 0;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && !(x == -1 && PyErr_Occurred())) {
            e.small = true;
            e.i = x;
        }
        if (PyErr_Occurred()) df.take();
        Py_DECREF(v);
    } else if (PyFloat_Check(o)) {
        e.rank = 0;
        e.real = e.exact = true;
        e.d = PyFloat_AS_DOUBLE(o);
    } else if (PyUnicode_Check(o)) {
        e.rank = 1;
    } else if (other_number(o, df)) {
        // ordered by the nearest double first (rounding keeps the order), by
        // the numbers' own comparison where two round alike
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            df.take();
            d = std::nan("");  // no value (a signalling NaN): with the NaNs
        }
        e.rank = 0;
        e.real = true;
        e.d = d;
    }
    return e;
}

// NaN after every other number; NaNs tie.
inline int cmp_double(double x, double y) {
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    const bool nx = std::isnan(x), ny = std::isnan(y);
    return nx == ny ? 0 : (nx ? 1 : -1);
}

// True when `<` between instances of the two types cannot but raise
// TypeError: neither type has an ordering method other than object's.
bool unordered_types(PyTypeObject *a, PyTypeObject *b) {
    static PyObject *obj_lt = _PyType_Lookup(&PyBaseObject_Type, QUOR_STR("__lt__").ptr());
    static PyObject *obj_gt = _PyType_Lookup(&PyBaseObject_Type, QUOR_STR("__gt__").ptr());
    auto plain = [](PyTypeObject *t) {
        return _PyType_Lookup(t, QUOR_STR("__lt__").ptr()) == obj_lt &&
               _PyType_Lookup(t, QUOR_STR("__gt__").ptr()) == obj_gt;
    };
    return plain(a) && (a == b || plain(b));
}

int rich_order(PyObject *a, PyObject *b, Deferred &df) {
    if (a == b) return 0;
    if (unordered_types(Py_TYPE(a), Py_TYPE(b))) return 0;
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    if (r == 1) return -1;
    if (r == 0) {
        r = PyObject_RichCompareBool(b, a, Py_LT);
        if (r >= 0) return r;
    }
    df.take();
    return 0;
}

int cmp_elems(const Elem &a, const Elem &b, Deferred &df) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    if (a.rank == 0) {
        if (a.small && b.small) return (a.i > b.i) - (a.i < b.i);
        constexpr long long exact = 1LL << 53;
        const bool a_fits = a.small && a.i > -exact && a.i < exact, b_fits = b.small && b.i > -exact && b.i < exact;
        if ((a.real || a_fits) && (b.real || b_fits)) {
            double x = a.real ? a.d : static_cast<double>(a.i), y = b.real ? b.d : static_cast<double>(b.i);
            int c = cmp_double(x, y);
            if (c || std::isnan(x) || ((a.exact || a_fits) && (b.exact || b_fits))) return c;
        }
        return rich_order(a.o, b.o, df);
    }
    if (a.rank == 1) {
        int r = PyUnicode_Compare(a.o, b.o);
        if (r == -1 && PyErr_Occurred()) {
            df.take();
            return 0;
        }
        return r;
    }
    return rich_order(a.o, b.o, df);
}

// The same order on two elements, with the common exact types decided inline.
int cmp_elem(PyObject *a, PyObject *b, Deferred &df) {
    if (a == b) return 0;
    PyTypeObject *ta = Py_TYPE(a), *tb = Py_TYPE(b);
    if (ta == &PyLong_Type && tb == &PyLong_Type) {
        int oa = 0, ob = 0;
        long long x = PyLong_AsLongLongAndOverflow(a, &oa), y = PyLong_AsLongLongAndOverflow(b, &ob);
        if (!oa && !ob) return (x > y) - (x < y);
    } else if (ta == &PyUnicode_Type && tb == &PyUnicode_Type) {
        return PyUnicode_Compare(a, b);
    } else if (ta == &PyFloat_Type && tb == &PyFloat_Type) {
        return cmp_double(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
    }
    return cmp_elems(make_elem(a, df), make_elem(b, df), df);
}

// ---- the index --------------------------------------------------------------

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

int cmp_rows(const KeyIndex &idx, int32_t a, int32_t b, Deferred &df) {
    for (Py_ssize_t p = 0; p < idx.width; ++p)
        if (int c = cmp_elem(idx.elem(a, p), idx.elem(b, p), df)) return c;
    return 0;
}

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
    bool simple = true;
    for (auto &k : idx->keys) {
        bool t = PyTuple_Check(k.ptr());
        if (t != idx->tuple_keys || (t && PyTuple_GET_SIZE(k.ptr()) != idx->width)) inhomogeneous(idx->keys.size());
        if (simple) simple = t ? PyTuple_CheckExact(k.ptr()) && simple_key(k.ptr()) : simple_elem(k.ptr());
    }
    idx->simple = simple;
    return idx;
}

// Stable bottom-up merge sort. Unlike std::stable_sort it stays within its
// buffers whatever the comparison answers (user __lt__ may be inconsistent).
template <typename Less>
void merge_sort(std::vector<int32_t> &v, Less less) {
    const size_t n = v.size();
    size_t i = 1;
    while (i < n && !less(v[i], v[i - 1])) ++i;
    if (i >= n) return;  // already in order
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
}

// Sorts the keys once. Everything is built aside and installed at the end:
// user code run by the comparisons may query (and sort) the same index.
void ensure_sorted(KeyIndex &idx) {
    if (idx.sorted) return;
    const size_t n = idx.keys.size();
    std::vector<int32_t> order(n);
    for (size_t r = 0; r < n; ++r) order[r] = static_cast<int32_t>(r);
    Deferred df;
    if (idx.simple) {
        merge_sort(order, [&](int32_t a, int32_t b) { return cmp_rows(idx, a, b, df) < 0; });
    } else {
        // conversions done once per element, not per comparison
        const Py_ssize_t width = idx.width;
        std::vector<Elem> elems;
        elems.reserve(n * width);
        for (size_t r = 0; r < n; ++r)
            for (Py_ssize_t p = 0; p < width; ++p) elems.push_back(make_elem(idx.elem(static_cast<int32_t>(r), p), df));
        df.rethrow();
        merge_sort(order, [&](int32_t a, int32_t b) {
            const Elem *x = &elems[static_cast<size_t>(a) * width], *y = &elems[static_cast<size_t>(b) * width];
            for (Py_ssize_t p = 0; p < width; ++p)
                if (int c = cmp_elems(x[p], y[p], df)) return c < 0;
            return false;
        });
    }
    df.rethrow();
    if (idx.sorted) return;
    std::vector<int32_t> rank(n);
    for (size_t i = 0; i < n; ++i) rank[order[i]] = static_cast<int32_t>(i);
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

py::object row_shape_key(const KeyIndex &idx, int32_t row, const std::vector<Py_ssize_t> &positions,
                         std::vector<PyObject *> &values) {
    for (size_t j = 0; j < positions.size(); ++j) values[j] = idx.elem(row, positions[j]);
    return shape_key(values);
}

std::shared_ptr<Shape> get_shape(KeyIndex &idx, const std::vector<Py_ssize_t> &positions) {
    for (auto &s : idx.shapes)
        if (s->positions == positions) {
            s->used = ++idx.tick;
            return s;
        }
    ensure_sorted(idx);
    auto shape = std::make_shared<Shape>();
    shape->positions = positions;
    std::vector<PyObject *> values(positions.size());
    const size_t n = idx.order.size();
    std::vector<int32_t> group_of(n);
    std::vector<int32_t> count;
    for (size_t i = 0; i < n; ++i) {
        py::object key = row_shape_key(idx, idx.order[i], positions, values);
        PyObject *g = PyDict_GetItemWithError(shape->groups.ptr(), key.ptr());
        int32_t group;
        if (g) {
            group = static_cast<int32_t>(PyLong_AsLong(g));
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            group = static_cast<int32_t>(count.size());
            count.push_back(0);
            tk::check(PyDict_SetItem(shape->groups.ptr(), key.ptr(), py::int_(group).ptr()));
        }
        ++count[group];
        group_of[i] = group;
    }
    shape->start.assign(count.size() + 1, 0);
    for (size_t g = 0; g < count.size(); ++g) shape->start[g + 1] = shape->start[g] + count[g];
    shape->flat.resize(n);
    std::vector<int32_t> fill(shape->start.begin(), shape->start.end() - 1);
    for (size_t i = 0; i < n; ++i) shape->flat[fill[group_of[i]]++] = idx.order[i];
    shape->used = ++idx.tick;
    // looked up again: the hashing above may have run code that added shapes
    for (auto &s : idx.shapes)
        if (s->positions == positions) return s;
    if (idx.shapes.size() >= MAX_SHAPES) {
        auto lru = std::min_element(idx.shapes.begin(), idx.shapes.end(),
                                    [](const auto &a, const auto &b) { return a->used < b->used; });
        idx.shapes.erase(lru);
    }
    idx.shapes.push_back(shape);
    return shape;
}

// A new key stored at the end of the container: inserted into the sort
// order and into every kept shape. Only for simple keys of a simple index.
bool add_key(KeyIndex &idx, PyObject *key) {
    if (idx.keys.empty() || !idx.simple || !simple_key(key)) return false;
    bool t = PyTuple_Check(key);
    if (t != idx.tuple_keys || (t && (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != idx.width))) return false;
    const int32_t row = static_cast<int32_t>(idx.keys.size());
    idx.keys.push_back(tk::borrow(key));
    idx.table = py::object();
    if (!idx.sorted) return true;
    Deferred df;  // simple keys: comparisons run no Python code
    auto pos = std::upper_bound(idx.order.begin(), idx.order.end(), row,
                                [&](int32_t a, int32_t b) { return cmp_rows(idx, a, b, df) < 0; });
    const int32_t at = static_cast<int32_t>(pos - idx.order.begin());
    idx.order.insert(pos, row);
    for (int32_t &r : idx.rank)
        if (r >= at) ++r;
    idx.rank.push_back(at);
    for (auto &s : idx.shapes) {
        std::vector<PyObject *> values(s->positions.size());
        py::object gkey = row_shape_key(idx, row, s->positions, values);
        PyObject *g = PyDict_GetItemWithError(s->groups.ptr(), gkey.ptr());
        if (!g && PyErr_Occurred()) throw py::error_already_set();
        if (!g) {
            const int32_t group = static_cast<int32_t>(s->start.size() - 1);
            tk::check(PyDict_SetItem(s->groups.ptr(), gkey.ptr(), py::int_(group).ptr()));
            s->flat.push_back(row);
            s->start.push_back(static_cast<int32_t>(s->flat.size()));
            continue;
        }
        const size_t group = static_cast<size_t>(PyLong_AsLong(g));
        auto first = s->flat.begin() + s->start[group], last = s->flat.begin() + s->start[group + 1];
        auto in = std::upper_bound(first, last, row, [&](int32_t a, int32_t b) { return idx.rank[a] < idx.rank[b]; });
        s->flat.insert(in, row);
        for (size_t h = group + 1; h < s->start.size(); ++h) ++s->start[h];
    }
    return true;
}

// ---- patterns -------------------------------------------------------------------

struct Item {
    enum Kind { Any, Drop, Fixed } kind;
    std::vector<py::object> values;  // for Fixed
};

bool equals_text(py::handle item, py::handle text) {
    if (PyUnicode_CheckExact(item.ptr())) return PyUnicode_Compare(item.ptr(), text.ptr()) == 0;
    if (PyLong_CheckExact(item.ptr())) return false;
    return tk::truth(tk::op::eq(item, text));
}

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

using Span = std::pair<const int32_t *, const int32_t *>;

std::vector<int32_t> merge_by_rank(const KeyIndex &idx, const std::vector<Span> &lists) {
    if (lists.size() == 1) return std::vector<int32_t>(lists[0].first, lists[0].second);
    std::vector<int32_t> out;
    for (auto &l : lists) out.insert(out.end(), l.first, l.second);
    std::sort(out.begin(), out.end(), [&](int32_t a, int32_t b) { return idx.rank[a] < idx.rank[b]; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Rows of a one-value lookup in a shape; false when nothing matches.
bool lookup(const Shape &shape, py::handle key, Span &out) {
    PyObject *g = PyDict_GetItemWithError(shape.groups.ptr(), key.ptr());
    if (!g) {
        if (PyErr_Occurred()) {
            // an unhashable pattern value matches nothing
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return false;
    }
    const size_t group = static_cast<size_t>(PyLong_AsLong(g));
    out = {shape.flat.data() + shape.start[group], shape.flat.data() + shape.start[group + 1]};
    return true;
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
        auto shape = get_shape(idx, {0});
        std::vector<Span> lists;
        Span rows_of;
        for (auto &v : first->values)
            if (lookup(*shape, v, rows_of)) lists.push_back(rows_of);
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
    std::vector<Py_ssize_t> positions;
    std::vector<const Item *> fixed;
    for (size_t p = 0; p < items.size() && static_cast<Py_ssize_t>(p) < idx.width; ++p)
        if (items[p].kind == Item::Fixed) {
            positions.push_back(static_cast<Py_ssize_t>(p));
            fixed.push_back(&items[p]);
        }
    if (fixed.empty()) return idx.order;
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
    auto shape = get_shape(idx, positions);
    std::vector<Span> lists;
    std::vector<size_t> at(fixed.size(), 0);
    std::vector<PyObject *> combo(fixed.size());
    Span rows_of;
    while (true) {
        for (size_t j = 0; j < fixed.size(); ++j) combo[j] = fixed[j]->values[at[j]].ptr();
        if (lookup(*shape, shape_key(combo), rows_of)) lists.push_back(rows_of);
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
    Deferred df;
    std::vector<int32_t> sorted(rows);
    merge_sort(sorted, [&](int32_t a, int32_t b) {
        for (Py_ssize_t p : kept)
            if (int c = cmp_elem(idx.elem(a, p), idx.elem(b, p), df)) return c < 0;
        return false;
    });
    df.rethrow();
    int32_t prev = -1;
    for (int32_t r : sorted) {
        if (prev >= 0) {
            bool same = true;
            for (Py_ssize_t p : kept) {
                PyObject *x = idx.elem(prev, p), *y = idx.elem(r, p);
                // NaN rows stay apart, as numpy's unique leaves them
                if ((PyFloat_Check(x) && std::isnan(PyFloat_AS_DOUBLE(x))) || !tk::op::test(x, y, Py_EQ)) {
                    same = false;
                    break;
                }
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

// The index lives in a small object that the container's instance dict holds
// under `_key_array`: the garbage collector sees the keys through it (so a
// container whose keys refer back to it is collected), a copy that shares the
// instance dict finds another owner in it and builds its own, and it pickles
// and copies as the empty key table.
struct Holder {
    PyObject_HEAD
    std::shared_ptr<KeyIndex> *index;  // owned
    PyObject *owner;                   // weak reference to the container
};

PyTypeObject *holder_type = nullptr;

int holder_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *h = reinterpret_cast<Holder *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(h->owner);
    if (h->index && *h->index) {
        KeyIndex &idx = **h->index;
        for (auto &k : idx.keys) Py_VISIT(k.ptr());
        for (auto &shape : idx.shapes) Py_VISIT(shape->groups.ptr());
        Py_VISIT(idx.table.ptr());
    }
    return 0;
}

int holder_clear(PyObject *self) {
    auto *h = reinterpret_cast<Holder *>(self);
    std::shared_ptr<KeyIndex> dropped;  // released once the fields are clear
    if (h->index) dropped = std::move(*h->index);
    Py_CLEAR(h->owner);
    return 0;
}

void holder_dealloc(PyObject *self) {
    auto *h = reinterpret_cast<Holder *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    holder_clear(self);
    delete h->index;
    h->index = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *holder_reduce(PyObject *, PyObject *) {
    return Py_BuildValue("(O([]))", py::object(np().attr("array")).ptr());
}

PyMethodDef holder_methods[] = {
    {"__reduce__", holder_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void init_holder_type() {
    if (holder_type) return;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(holder_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(holder_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(holder_clear)},
        {Py_tp_methods, holder_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {"quor.tupledict.KeyIndex", sizeof(Holder), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                            Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    holder_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!holder_type) throw py::error_already_set();
}

// The holder in `inst_dict` that belongs to `self`, or null.
Holder *own_holder(PyObject *self, PyObject *inst_dict) {
    PyObject *h = PyDict_GetItemWithError(inst_dict, QUOR_STR("_key_array").ptr());
    if (!h) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    if (!Py_IS_TYPE(h, holder_type)) return nullptr;
    auto *holder = reinterpret_cast<Holder *>(h);
    return holder->owner && tk::refers_to(holder->owner, self) ? holder : nullptr;
}

// Installs `index` as the container's own.
void install_index(PyObject *self, PyObject *inst_dict, std::shared_ptr<KeyIndex> index) {
    if (Holder *h = own_holder(self, inst_dict)) {
        std::shared_ptr<KeyIndex> old = std::move(*h->index);  // released after the swap
        *h->index = std::move(index);
        return;
    }
    PyObject *ref = PyWeakref_NewRef(self, nullptr);
    if (!ref) throw py::error_already_set();
    auto *h = PyObject_GC_New(Holder, holder_type);
    if (!h) {
        Py_DECREF(ref);
        throw py::error_already_set();
    }
    h->owner = ref;
    h->index = new std::shared_ptr<KeyIndex>(std::move(index));
    PyObject_GC_Track(h);
    py::object holder = tk::steal(reinterpret_cast<PyObject *>(h));
    tk::check(PyDict_SetItem(inst_dict, QUOR_STR("_key_array").ptr(), holder.ptr()));
}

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

KeyIndex *cached_index(PyObject *self, PyObject *inst_dict) {
    Holder *h = own_holder(self, inst_dict);
    return h ? h->index->get() : nullptr;
}

// True when `idx` holds exactly the keys of `data`, as far as can be told
// without reading them.
bool in_sync(const KeyIndex &idx, PyObject *data) {
#ifdef QUOR_DICT_VERSION
    return idx.tracked && idx.source == data && PyDict_CheckExact(data) && dict_version(data) == idx.version;
#else
    (void)idx;
    (void)data;
    return false;
#endif
}

// The container's index, rebuilt when its keys may have changed. Callers
// hold the pointer for the whole query: Python code run during it may rebuild.
std::shared_ptr<KeyIndex> get_index(py::handle self, py::object &data) {
    py::object d = instance_dict(self);
    PyObject *ok = PyDict_GetItemWithError(d.ptr(), QUOR_STR("_key_ok").ptr());
    if (!ok && PyErr_Occurred()) throw py::error_already_set();
    data = tk::get_attr(self, QUOR_STR("data"));
    if (Holder *h = own_holder(self.ptr(), d.ptr()); h && *h->index) {
        std::shared_ptr<KeyIndex> index = *h->index;
        if (in_sync(*index, data.ptr())) {
            if (ok != Py_True) tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_True));
            return index;
        }
        if (ok == Py_True && !index->tracked) return index;
    }
    auto index = build_index(snapshot_keys(data));
#ifdef QUOR_DICT_VERSION
    if (PyDict_CheckExact(data.ptr())) {
        index->source = data.ptr();
        index->version = dict_version(data.ptr());
        index->tracked = true;
    }
#endif
    install_index(self.ptr(), d.ptr(), index);
    tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_True));
    return index;
}

py::object key_table(KeyIndex &idx) {
    if (!idx.table) {
        py::list keys(idx.keys.size());
        for (size_t i = 0; i < idx.keys.size(); ++i) PyList_SET_ITEM(keys.ptr(), i, Py_NewRef(idx.keys[i].ptr()));
        idx.table = np().attr("array")(keys);
    }
    return idx.table;
}

py::object get_dim(py::handle self) { return tk::get_attr(self, QUOR_STR("_dim")); }

void check_dim(py::handle self, Py_ssize_t n) {
    py::object dim = get_dim(self);
    if (PyLong_CheckExact(dim.ptr())) {
        int overflow = 0;
        if (PyLong_AsLongLongAndOverflow(dim.ptr(), &overflow) == n && !overflow) return;
    }
    if (!tk::op::test(py::int_(n), dim, Py_EQ)) {
        std::string msg = "传入的pattern长度" + std::to_string(n) + "与tupledict中的维度" +
                          py::cast<std::string>(tk::format(dim)) + "不匹配";
        tk::raise(PyExc_AssertionError, msg);
    }
}

PyObject *own_getitem = nullptr;        // ITupledict.__getitem__
PyObject *userdict_contains = nullptr;  // UserDict.__contains__
PyObject *userdict_iter = nullptr;      // UserDict.__iter__

// What `self[key]` reads from: `data` while the class reads with our own
// __getitem__, else None (each read then goes through self[key]).
py::handle reading(py::handle self, py::handle data) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), QUOR_STR("__getitem__").ptr()) == own_getitem) return data;
    return py::handle(Py_None);
}

// The stored value under `key`: from an exact dict directly, else through
// the container's own reading. `data` comes from reading().
py::object value_of(py::handle self, py::handle data, PyObject *key) {
    if (PyDict_CheckExact(data.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(data.ptr(), key)) return tk::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return tk::steal(PyObject_GetItem(self.ptr(), key));
}

py::list select_impl(py::handle self, py::tuple pattern) {
    py::object data;
    auto index = get_index(self, data);
    KeyIndex &idx = *index;
    Busy busy(idx);
    if (idx.keys.empty()) return py::list();
    py::handle read = reading(self, data);
    if (pattern.empty()) {
        if (read.is(data) && PyDict_CheckExact(data.ptr()) && in_sync(idx, data.ptr())) {
            // list(data.values()): the view's iterator fills faster than PyDict_Values
            py::object view = tk::steal(PyObject_CallMethodNoArgs(data.ptr(), QUOR_STR("values").ptr()));
            return tk::steal(PySequence_List(view.ptr()));
        }
        py::list out(idx.keys.size());
        for (size_t i = 0; i < idx.keys.size(); ++i)
            PyList_SET_ITEM(out.ptr(), i, value_of(self, read, idx.keys[i].ptr()).release().ptr());
        return out;
    }
    check_dim(self, static_cast<Py_ssize_t>(pattern.size()));
    auto rows = match_rows(idx, items_for(idx, pattern));
    py::list out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        PyList_SET_ITEM(out.ptr(), i, value_of(self, read, idx.keys[rows[i]].ptr()).release().ptr());
    return out;
}

// ---- sums ---------------------------------------------------------------------

// The summer found per value type. Types are held weakly: an entry goes
// with its type.
struct SummerEntry {
    PyObject *ref;     // weak reference to the type, owned
    PyObject *summer;  // owned
};
std::unordered_map<PyTypeObject *, SummerEntry> &summers() {
    static auto *c = new std::unordered_map<PyTypeObject *, SummerEntry>();
    return *c;
}

PyObject *drop_summer(PyObject *, PyObject *ref) {
    auto &c = summers();
    for (auto it = c.begin(); it != c.end(); ++it)
        if (it->second.ref == ref) {
            SummerEntry e = it->second;
            c.erase(it);
            Py_DECREF(e.ref);
            Py_DECREF(e.summer);
            break;
        }
    Py_RETURN_NONE;
}
PyMethodDef drop_summer_def = {"_drop_summer", drop_summer, METH_O, nullptr};
PyObject *drop_summer_callback = nullptr;

// pyscipopt.quicksum as found first: it takes any iterable and adds in place.
PyObject *scip_quicksum = nullptr;

// The package's own n-ary sum for values of a solver package, or None.
py::object package_summer(PyObject *value) {
    PyTypeObject *tp = Py_TYPE(value);
    auto &cache = summers();
    auto it = cache.find(tp);
    if (it != cache.end()) {
        if (tk::refers_to(it->second.ref, reinterpret_cast<PyObject *>(tp))) return tk::borrow(it->second.summer);
        SummerEntry stale = it->second;  // a dead type's address taken by a new one
        cache.erase(it);
        Py_DECREF(stale.ref);
        Py_DECREF(stale.summer);
    }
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
        else if (starts("pyscipopt")) {
            summer = tk::import("pyscipopt").attr("quicksum");
            if (!scip_quicksum) scip_quicksum = Py_NewRef(summer.ptr());
        }
        else if (starts("docplex.cp")) summer = tk::borrow(Py_False);  // folded with +, as the back end's Sum
        else if (starts("docplex")) summer = tk::borrow(Py_True);  // the value's model sums
        else if (starts("ortools.linear_solver")) summer = tk::import("ortools.linear_solver.pywraplp").attr("SumArray");
        else if (starts("ortools.sat")) summer = tk::import("ortools.sat.python.cp_model").attr("LinearExpr").attr("sum");
        if (!summer.is_none()) break;
    }
    if (!drop_summer_callback) drop_summer_callback = PyCFunction_New(&drop_summer_def, nullptr);
    if (drop_summer_callback) {
        if (PyObject *ref = PyWeakref_NewRef(reinterpret_cast<PyObject *>(tp), drop_summer_callback)) {
            auto at = cache.find(tp);  // looked up again: the imports above run code
            if (at == cache.end()) cache.emplace(tp, SummerEntry{ref, Py_NewRef(summer.ptr())});
            else Py_DECREF(ref);
        }
    }
    PyErr_Clear();
    return summer;
}

// numpy's pairwise summation of float64, operation for operation.
double pairwise_sum(const double *a, size_t n) {
    if (n < 8) {
        double res = 0.;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// What `np.sum(values)` gives for a list of exact ints and floats (ints of
// int64 range alone give numpy's int64), or null for anything else.
py::object numeric_sum(const std::vector<py::object> &values) {
    bool any_float = false;
    for (const py::object &item : values) {
        PyObject *v = item.ptr();
        if (PyFloat_CheckExact(v)) any_float = true;
        else if (!PyLong_CheckExact(v) && !PyBool_Check(v)) return py::object();
    }
    if (!any_float) {
        long long total = 0;
        for (const py::object &item : values) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
            if (overflow || (x > 0 && total > LLONG_MAX - x) || (x < 0 && total < LLONG_MIN - x)) return py::object();
            total += x;
        }
        static PyObject *int64 = py::object(np().attr("int64")).release().ptr();
        return tk::steal(PyObject_CallOneArg(int64, py::int_(total).ptr()));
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
    // numpy adds the pairwise sum to its identity 0.0; overflow (and its warning) is left to numpy
    const double total = 0.0 + pairwise_sum(buf.data(), buf.size());
    if (!std::isfinite(total)) return py::object();
    static PyObject *float64 = py::object(np().attr("float64")).release().ptr();
    return tk::steal(PyObject_CallOneArg(float64, tk::steal(PyFloat_FromDouble(total)).ptr()));
}

}  // namespace

py::object sum_values(const std::vector<py::object> &values) {
    py::object r = numeric_sum(values);
    if (r) return r;
    py::list items(values.size());
    for (size_t i = 0; i < values.size(); ++i) PyList_SET_ITEM(items.ptr(), i, Py_NewRef(values[i].ptr()));
    for (const py::object &v : values) {
        if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) continue;
        py::object summer = package_summer(v.ptr());
        if (summer.is_none()) break;
        if (values.size() == 1) return values[0];
        if (summer.ptr() == Py_True) return tk::get_attr(tk::get_attr(v, QUOR_STR("model")), QUOR_STR("sum"))(items);
        if (summer.ptr() == Py_False) {
            py::object acc = values[0];
            for (size_t i = 1; i < values.size(); ++i) tk::op::add_to(acc, values[i]);
            return acc;
        }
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

// The wildcard position sets of a coefficient map, as a list in the order of
// the host set that holds them.
//
// Gathered once per exact dict and reused while the dict's version is
// unchanged. Entries are recognised by address and version, so they keep no
// reference to the dict (and no dict stays alive for them); they hold only
// tuples of ints. A few entries, least recently used first out.
struct CoeffEntry {
    PyObject *source;
    uint64_t version;
    py::object positions;  // list of tuples of ints
    uint64_t used;
};
std::vector<CoeffEntry> &coeff_cache() {
    static auto *c = new std::vector<CoeffEntry>();
    return *c;
}
uint64_t coeff_tick = 0;
constexpr size_t MAX_COEFF_ENTRIES = 8;

// "*" in key, then the positions equal to "*"; exact ints, floats and
// strings are decided without a call.
void gather_key(PyObject *ck, py::handle star, PyObject *wild) {
    if (PyTuple_CheckExact(ck)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(ck);
        bool plain = true, any = false;
        for (Py_ssize_t i = 0; i < n && plain; ++i) {
            PyObject *e = PyTuple_GET_ITEM(ck, i);
            PyTypeObject *t = Py_TYPE(e);
            if (t == &PyUnicode_Type) any |= e == star.ptr() || PyUnicode_Compare(e, star.ptr()) == 0;
            else if (t != &PyLong_Type && t != &PyFloat_Type && t != &PyBool_Type) plain = false;
        }
        if (plain) {
            if (!any) return;
            py::list positions;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *e = PyTuple_GET_ITEM(ck, i);
                if (PyUnicode_CheckExact(e) && PyUnicode_Compare(e, star.ptr()) == 0) positions.append(py::int_(i));
            }
            if (!positions.empty()) tk::check(PySet_Add(wild, py::tuple(positions).ptr()));
            return;
        }
    }
    if (!tk::check(PySequence_Contains(ck, star.ptr()))) return;
    py::list positions;
    Py_ssize_t i = 0;
    for (py::handle e : py::handle(ck)) {
        if (tk::truth(tk::op::eq(e, star))) positions.append(py::int_(i));
        ++i;
    }
    if (!positions.empty()) tk::check(PySet_Add(wild, py::tuple(positions).ptr()));
}

py::object gather_wildcards(py::handle coeff, py::handle star) {
    py::object wild = tk::steal(PySet_New(nullptr));
    if (PyDict_CheckExact(coeff.ptr())) {
        // keys held while examined: comparisons may run code that changes the dict
        py::list keys = tk::steal(PyDict_Keys(coeff.ptr()));
        for (py::handle ck : keys) gather_key(ck.ptr(), star, wild.ptr());
    } else {
        for (py::handle ck : coeff) gather_key(ck.ptr(), star, wild.ptr());
    }
    return tk::steal(PySequence_List(wild.ptr()));
}

py::object wildcards_of(py::handle coeff, py::handle star) {
#ifdef QUOR_DICT_VERSION
    if (PyDict_CheckExact(coeff.ptr())) {
        auto &c = coeff_cache();
        const uint64_t version = dict_version(coeff.ptr());
        for (auto &e : c)
            if (e.source == coeff.ptr() && e.version == version) {
                e.used = ++coeff_tick;
                return e.positions;
            }
        py::object positions = gather_wildcards(coeff, star);
        if (dict_version(coeff.ptr()) != version) return positions;  // changed while gathered
        for (auto &e : c)
            if (e.source == coeff.ptr()) {
                e.version = version;
                e.positions = positions;
                e.used = ++coeff_tick;
                return positions;
            }
        if (c.size() >= MAX_COEFF_ENTRIES) {
            auto lru = std::min_element(c.begin(), c.end(), [](const auto &a, const auto &b) { return a.used < b.used; });
            c.erase(lru);
        }
        c.push_back({coeff.ptr(), version, positions, ++coeff_tick});
        return positions;
    }
#endif
    return gather_wildcards(coeff, star);
}

// coeff[key] when `key in coeff`, else null.
py::object coeff_get(py::handle coeff, PyObject *key) {
    if (PyDict_CheckExact(coeff.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(coeff.ptr(), key)) return tk::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    if (!tk::check(PySequence_Contains(coeff.ptr(), key))) return py::object();
    return tk::steal(PyObject_GetItem(coeff.ptr(), key));
}

PyObject *tupledict_class = nullptr;

// The mapping that answers `in`, iteration and reading for `coeff`: the data
// dict of an exact tupledict whose class still has our own methods for them
// (they read nothing else), else itself.
py::object coeff_mapping(py::handle coeff) {
    PyTypeObject *type = Py_TYPE(coeff.ptr());
    if (type == reinterpret_cast<PyTypeObject *>(tupledict_class) &&
        _PyType_Lookup(type, QUOR_STR("__getitem__").ptr()) == own_getitem &&
        _PyType_Lookup(type, QUOR_STR("__contains__").ptr()) == userdict_contains &&
        _PyType_Lookup(type, QUOR_STR("__iter__").ptr()) == userdict_iter) {
        py::object d = instance_dict(coeff);
        PyObject *data = PyDict_GetItemWithError(d.ptr(), QUOR_STR("data").ptr());
        if (data && PyDict_CheckExact(data)) return tk::borrow(data);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return tk::borrow(coeff.ptr());
}

// A list, tuple or array of coefficients would have its values taken for
// keys (terms dropped or shifted): only mappings are read, a pandas Series
// by its index.
void refuse_sequence(py::handle coeff) {
    PyObject *c = coeff.ptr();
    if (PyDict_Check(c) || Py_TYPE(c) == reinterpret_cast<PyTypeObject *>(tupledict_class)) return;
    static PyObject *sequence = py::object(tk::import("collections.abc").attr("Sequence")).release().ptr();
    static PyObject *ndarray = py::object(np().attr("ndarray")).release().ptr();
    if (PyList_Check(c) || PyTuple_Check(c) || tk::check(PyObject_IsInstance(c, ndarray)) ||
        tk::check(PyObject_IsInstance(c, sequence)))
        throw py::type_error(std::string("prod: coeff must be a mapping from keys to coefficients, not ") +
                             Py_TYPE(c)->tp_name);
}

py::object prod_impl(py::handle self, py::handle coeff_arg, py::tuple pattern) {
    refuse_sequence(coeff_arg);
    py::object coeff = coeff_mapping(coeff_arg);
    py::object data;
    auto index = get_index(self, data);
    KeyIndex &idx = *index;
    Busy busy(idx);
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
    py::object wild = positional ? wildcards_of(coeff, star) : py::list();
    const bool has_wild = PyList_GET_SIZE(wild.ptr()) > 0;
    py::object zero = py::int_(0);
    py::handle read = reading(self, data);
    std::vector<py::object> values, coeffs;
    for (int32_t r : rows) {
        PyObject *key = idx.keys[r].ptr();
        py::object c = coeff_get(coeff, key);
        if (c) {
        } else if (!positional && (c = coeff_get(coeff, star.ptr()))) {
        } else if (!has_wild) {
            c = zero;
        } else {
            c = zero;
            const Py_ssize_t n = PyObject_Size(key);
            if (n < 0) throw py::error_already_set();
            for (py::handle positions : wild) {
                py::object t = tk::steal(PyTuple_New(n));
                for (py::handle p : positions) {
                    Py_ssize_t j = PyLong_AsSsize_t(p.ptr());
                    if (j >= 0 && j < n && !PyTuple_GET_ITEM(t.ptr(), j)) PyTuple_SET_ITEM(t.ptr(), j, Py_NewRef(star.ptr()));
                }
                for (Py_ssize_t j = 0; j < n; ++j)
                    if (!PyTuple_GET_ITEM(t.ptr(), j))
                        PyTuple_SET_ITEM(t.ptr(), j, tk::steal(PySequence_GetItem(key, j)).release().ptr());
                if (py::object found = coeff_get(coeff, t.ptr())) {
                    c = found;
                    break;
                }
            }
        }
        // exact numbers decide `!= 0` without a call
        if (PyLong_CheckExact(c.ptr())) {
            if (!tk::truth(c)) continue;
        } else if (PyFloat_CheckExact(c.ptr())) {
            if (PyFloat_AS_DOUBLE(c.ptr()) == 0.0) continue;
        } else if (!tk::truth(tk::op::ne(c, zero))) {
            continue;
        }
        values.push_back(value_of(self, read, key));
        coeffs.push_back(std::move(c));
    }
    if (values.empty()) return np().attr("sum")(py::list());
    py::object first = tk::op::mul(values[0], coeffs[0]);
    if (values.size() > 1 && !PyLong_Check(first.ptr()) && !PyFloat_Check(first.ptr()) &&
        package_summer(first.ptr()).ptr() == scip_quicksum) {
        // Each product is made as the sum takes it and dropped once added:
        // the collector never sees them all alive at once.
        static PyObject *chain = py::object(tk::import("itertools").attr("chain")).release().ptr();
        static PyObject *mul = py::object(tk::import("operator").attr("mul")).release().ptr();
        auto rest = [](std::vector<py::object> &v) {
            py::list l(v.size() - 1);
            for (size_t i = 1; i < v.size(); ++i) PyList_SET_ITEM(l.ptr(), i - 1, v[i].release().ptr());
            return l;
        };
        py::object head = py::make_tuple(first);
        first = py::object();
        py::object tail = tk::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyMap_Type), mul,
                                                                 rest(values).ptr(), rest(coeffs).ptr(), nullptr));
        py::object items = tk::steal(PyObject_CallFunctionObjArgs(chain, head.ptr(), tail.ptr(), nullptr));
        head = py::object();
        return tk::steal(PyObject_CallOneArg(scip_quicksum, items.ptr()));
    }
    std::vector<py::object> products;
    products.reserve(values.size());
    products.push_back(std::move(first));
    for (size_t i = 1; i < values.size(); ++i) products.push_back(tk::op::mul(values[i], coeffs[i]));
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

// self.<name> would not be `own` bound to self: the class or the instance
// gives something else.
bool overridden(py::handle self, py::handle name, PyObject *own) { return !tk::is_own(self, name, own); }

py::tuple tuple_arg(tk::Args &a, size_t i) { return py::reinterpret_borrow<py::tuple>(a[i]); }

py::object keyset_impl(py::handle self, py::tuple pattern) {
    py::object data;
    auto index = get_index(self, data);
    KeyIndex &idx = *index;
    Busy busy(idx);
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
    Busy busy(*idx);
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

// ---- construction and stores --------------------------------------------------------

PyObject *own_setitem = nullptr;     // tupledict.__setitem__
PyObject *userdict_init = nullptr;   // UserDict.__init__
PyObject *mapping_update = nullptr;  // MutableMapping.update
PyObject *mapping_abc = nullptr;     // collections.abc.Mapping

// True when the base initialiser would store through nothing but our own
// __setitem__ and the mapping update: the entries can then go straight in.
bool native_init(py::handle self, py::handle init) {
    if (!PyMethod_Check(init.ptr()) || PyMethod_GET_FUNCTION(init.ptr()) != userdict_init) return false;
    PyTypeObject *tp = Py_TYPE(self.ptr());
    return _PyType_Lookup(tp, QUOR_STR("__setitem__").ptr()) == own_setitem &&
           _PyType_Lookup(tp, QUOR_STR("update").ptr()) == mapping_update;
}

// What MutableMapping.update(other) stores, stored into `data` directly.
void fill(py::handle data, py::handle other) {
    if (PyDict_CheckExact(other.ptr())) {
        tk::check(PyDict_Merge(data.ptr(), other.ptr(), 1));
        return;
    }
    if (tk::check(PyObject_IsInstance(other.ptr(), mapping_abc))) {
        for (py::handle key : other) {
            py::object value = tk::steal(PyObject_GetItem(other.ptr(), key.ptr()));
            tk::check(PyDict_SetItem(data.ptr(), key.ptr(), value.ptr()));
        }
    } else if (PyObject *keys_fn = PyObject_GetAttr(other.ptr(), QUOR_STR("keys").ptr())) {
        py::object keys = tk::steal(PyObject_CallNoArgs(tk::steal(keys_fn).ptr()));
        for (py::handle key : keys) {
            py::object value = tk::steal(PyObject_GetItem(other.ptr(), key.ptr()));
            tk::check(PyDict_SetItem(data.ptr(), key.ptr(), value.ptr()));
        }
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        for (py::handle pair : other) {
            auto kv = tk::unpack(pair, 2);
            tk::check(PyDict_SetItem(data.ptr(), kv[0].ptr(), kv[1].ptr()));
        }
    }
}

// `_dim` from the first key stored, when still unknown.
void learn_dim(py::handle inst_dict, py::handle data) {
    PyObject *dim = PyDict_GetItemWithError(inst_dict.ptr(), QUOR_STR("_dim").ptr());
    if (!dim && PyErr_Occurred()) throw py::error_already_set();
    if (dim && dim != Py_None) return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    if (!PyDict_Next(data.ptr(), &pos, &k, &v)) return;
    py::object key = tk::borrow(k);
    tk::check(PyDict_SetItem(inst_dict.ptr(), QUOR_STR("_dim").ptr(), py::int_(utilx::get_length(key)).ptr()));
}

// data[key] = value, keeping a tracked index current: a replaced value
// leaves it as it is, a new key is inserted into it.
void store(py::handle self, py::handle inst_dict, py::handle data, PyObject *key, PyObject *value) {
#ifdef QUOR_DICT_VERSION
    if (PyDict_CheckExact(data.ptr())) {
        KeyIndex *idx = cached_index(self.ptr(), inst_dict.ptr());
        // a simple key in a simple index: the store runs no Python code,
        // except the release of a replaced value, held until the end
        if (idx && !idx->busy && idx->simple && in_sync(*idx, data.ptr()) && simple_key(key)) {
            const Py_ssize_t before = PyDict_GET_SIZE(data.ptr());
            py::object old = tk::borrow(PyDict_GetItemWithError(data.ptr(), key));
            if (!old && PyErr_Occurred()) throw py::error_already_set();
            tk::check(PyDict_SetItem(data.ptr(), key, value));
            const Py_ssize_t after = PyDict_GET_SIZE(data.ptr());
            bool kept = false;
            try {
                kept = after == before || (after == before + 1 && !old && add_key(*idx, key));
            } catch (...) {
                idx->tracked = false;
                throw;
            }
            if (kept) idx->version = dict_version(data.ptr());
            else idx->tracked = false;
            return;
        }
    }
#endif
    (void)self;
    (void)inst_dict;
    tk::check(PyObject_SetItem(data.ptr(), key, value));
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
    if (!numbers_real) numbers_real = py::object(tk::import("numbers").attr("Real")).release().ptr();
    if (!decimal_type) decimal_type = py::object(tk::import("decimal").attr("Decimal")).release().ptr();
    init_holder_type();
    {
        py::object user_dict = m.get("UserDict");
        Py_XSETREF(userdict_init, tk::get_attr(user_dict, QUOR_STR("__init__")).release().ptr());
        Py_XSETREF(mapping_update, tk::get_attr(user_dict, QUOR_STR("update")).release().ptr());
        Py_XSETREF(userdict_contains, tk::get_attr(user_dict, QUOR_STR("__contains__")).release().ptr());
        Py_XSETREF(userdict_iter, tk::get_attr(user_dict, QUOR_STR("__iter__")).release().ptr());
        Py_XSETREF(mapping_abc, py::object(tk::import("collections.abc").attr("Mapping")).release().ptr());
    }

    m.set("K", m.get("TypeVarTuple")("K"));
    m.set("O", m.get("TypeVar")("O"));
    py::object generic = m.get("Generic")[py::make_tuple(m.get("O"), m.get("Unpack")[m.get("K")])];

    auto itd = m.cls("ITupledict", py::make_tuple(m.get("UserDict"), generic));
    itd.def({"__setitem__", "(self, key, item: Any) -> None", [](tk::Args &a) -> py::object {
                 tk::check(PyObject_SetItem(tk::get_attr(a[0], QUOR_STR("data")).ptr(), a[1].ptr(), a[2].ptr()));
                 return py::none();
             }});
    py::object getitem = itd.def({"__getitem__", "(self, key) -> Any", [](tk::Args &a) -> py::object {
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
    Py_XSETREF(own_getitem, getitem.release().ptr());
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
                if (PyTuple_GET_SIZE(a[1].ptr()) <= 1 && native_init(a[0], init)) {
                    py::object data = tk::steal(PyDict_New());
                    tk::set_attr(a[0], QUOR_STR("data"), data);
                    if (PyTuple_GET_SIZE(a[1].ptr()) == 1 && PyTuple_GET_ITEM(a[1].ptr(), 0) != Py_None)
                        fill(data, PyTuple_GET_ITEM(a[1].ptr(), 0));
                    if (PyDict_GET_SIZE(a[2].ptr())) fill(data, a[2]);
                    if (PyDict_GET_SIZE(data.ptr())) learn_dim(d, data);
                    return py::none();
                }
                tk::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
                return py::none();
            }});
    py::object setitem = td.def({"__setitem__", "(self, key, value)", [](tk::Args &a) -> py::object {
                py::object d = instance_dict(a[0]);
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_None));
                py::object data = tk::get_attr(a[0], QUOR_STR("data"));
                store(a[0], d, data, a[1].ptr(), a[2].ptr());
                // the dimension is learnt from the first key stored successfully
                PyObject *dim = PyDict_GetItemWithError(d.ptr(), QUOR_STR("_dim").ptr());
                if (!dim && PyErr_Occurred()) throw py::error_already_set();
                if (!dim || dim == Py_None)
                    tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_dim").ptr(), py::int_(utilx::get_length(a[1])).ptr()));
                return py::none();
            }});
    Py_XSETREF(own_setitem, setitem.release().ptr());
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
                     Holder *h = own_holder(a[0].ptr(), instance_dict(a[0]).ptr());
                     if (!h || !*h->index || (*h->index)->keys.empty()) return np().attr("array")(py::list());
                     auto index = *h->index;  // numpy may run code that rebuilds
                     Busy busy(*index);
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
                py::object data;
                auto index = get_index(a[0], data);
                KeyIndex &idx = *index;
                Busy busy(idx);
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
    Py_XSETREF(tupledict_class, td.build().release().ptr());
}

}  // namespace
QUOR_MODULE("quor.tupledict", init, {});
}  // namespace quor::tupledict
