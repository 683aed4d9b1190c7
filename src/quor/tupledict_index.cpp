// The query index of quor.tupledict and the queries it answers.
//
// Queries run on a per-container key index kept on the C++ side: the keys in
// container order, their sort order, and for a few pattern shapes (which
// positions are fixed) a map from the fixed values to the matching rows. An
// index built from an exact dict remembers the dict's version: stores made
// through the container keep it current (a new key is inserted, a replaced
// value changes nothing), any other change of the dict makes the next query
// rebuild. Other `data` mappings rebuild whenever `_key_ok` is not True.
#include "tupledict_internal.h"

#include "utilx.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace quor::tupledict {
namespace {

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

}  // namespace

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

namespace {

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

// Rows restricted to the positions `items` keeps, sorted and de-duplicated, as host lists.
py::list project(KeyIndex &idx, const std::vector<int32_t> &rows, const std::vector<Item> &items) {
    std::vector<Py_ssize_t> kept;
    for (Py_ssize_t p = 0; p < idx.width; ++p)
        if (items[p].kind != Item::Drop) kept.push_back(p);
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

}  // namespace

bool equals_text(py::handle item, py::handle text) {
    if (PyUnicode_CheckExact(item.ptr())) return PyUnicode_Compare(item.ptr(), text.ptr()) == 0;
    if (PyLong_CheckExact(item.ptr())) return false;
    return tk::truth(tk::op::eq(item, text));
}

// Pattern items for a query on `idx`.
std::vector<Item> items_for(const KeyIndex &idx, py::handle pattern) {
    auto items = parse_pattern(pattern);
    return idx.tuple_keys ? fit_to_width(std::move(items), idx.width) : items;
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

// ---- per-container index cache ---------------------------------------------------

namespace {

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

py::object get_dim(py::handle self) { return tk::get_attr(self, QUOR_STR("_dim")); }

}  // namespace

void init_index() {
    if (!numbers_real) numbers_real = py::object(tk::import("numbers").attr("Real")).release().ptr();
    if (!decimal_type) decimal_type = py::object(tk::import("decimal").attr("Decimal")).release().ptr();
    init_holder_type();
}

KeyIndex *cached_index(PyObject *self, PyObject *inst_dict) {
    Holder *h = own_holder(self, inst_dict);
    return h ? h->index->get() : nullptr;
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

// The key table of the container's own index as it stands (an empty array
// when there is none), without a rebuild.
py::object key_array(py::handle self) {
    Holder *h = own_holder(self.ptr(), instance_dict(self).ptr());
    if (!h || !*h->index || (*h->index)->keys.empty()) return np().attr("array")(py::list());
    auto index = *h->index;  // numpy may run code that rebuilds
    Busy busy(*index);
    return key_table(*index);
}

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

// ---- queries --------------------------------------------------------------------------

py::list select_impl(py::handle self, py::tuple pattern) {
    py::object data;
    auto index = get_index(self, data);
    KeyIndex &idx = *index;
    Busy busy(idx);
    if (idx.keys.empty()) return py::list();
    py::handle read = read_source(self, data);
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
    return project(idx, rows, items);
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
    return project(*idx, match_rows(*idx, items), items);
}

// The numpy matcher (`_key_np_array_`): the same queries on a key table.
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
                item = tk::list_of({item});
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

}  // namespace quor::tupledict
