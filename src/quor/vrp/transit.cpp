/*
 * Implements the native callables that OR-tools' routing model calls during a search: transit
 * callbacks that turn two routing indices into a value read from the user's distance data, and a
 * stop limit that reports whether the search has failed. Both hold the same Search, which maps
 * routing index to position to user id and records the first Python error raised. Once an error is
 * recorded, transit calls answer 0 and the stop callable returns True, so the search winds down
 * and with_search raises the error afterwards. Where the dict version tag is compiled in, exact
 * dicts with few int or str ids get a per-callable value cache keyed by position pair. The Search
 * is kept on a Vrp in a named capsule, which check_change reads to refuse model changes during or
 * after a solve.
 */
#include "vrp/transit.h"

#include <structmember.h>

#include <limits>
#include <string>

namespace quor::vrp {

// The first recorded error wins: a later pending error is simply discarded. Otherwise the pending
// error is moved into the Search, so the Python error indicator is left clear, as a callback that
// must still return a value needs.
void Search::fail() {
    if (failed()) {
        PyErr_Clear();
        return;
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaching the traceback to the value keeps it when the exception is later raised again.
    if (tb && value) PyException_SetTraceback(value, tb);
    error_type = py::reinterpret_steal<py::object>(type);
    error_value = py::reinterpret_steal<py::object>(value);
    error_tb = py::reinterpret_steal<py::object>(tb);
}

void Search::reset() {
    error_type = error_value = error_tb = py::object();
    // Zeroing the counter makes signal checks count from the start of each run.
    calls = 0;
}

// With keep, new references are restored and the record stays, so an outer run still sees failed()
// and raises it again. Otherwise release() hands ownership to the interpreter and empties the
// record.
void Search::raise_if_failed(bool keep) {
    if (!failed()) return;
    if (keep) PyErr_Restore(Py_NewRef(error_type.ptr()), Py_XNewRef(error_value.ptr()), Py_XNewRef(error_tb.ptr()));
    else PyErr_Restore(error_type.release().ptr(), error_value.release().ptr(), error_tb.release().ptr());
    throw py::error_already_set();
}

void check_change(py::handle vrp, const char *call, bool ignored_once_closed) {
    if (vrp.is_none()) return;
    // The Search is read from the Vrp's mangled __search attribute.
    auto s = search_of(tk::get_attr(vrp, QUOR_STR("_Vrp__search")));
    std::string head = std::string(call) + ": 路由模型已由首次 solve 固定, ";
    if (s->running) {
        // The callback may swallow the refusal: the search stops and raises it.
        std::string text = head + "求解中不能修改";
        // The message is set as the pending error first because fail() takes whatever is pending.
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        s->fail();
        tk::raise(PyExc_RuntimeError, text);
    }
    if (ignored_once_closed && s->closed) tk::raise(PyExc_RuntimeError, head + "此调用不会再生效");
}

// Asking GetArcCostForClass with class 0 for each pair (from, from + 1) makes the model overwrite
// the cost it remembers for each from index, and class 0 calls no transit back.
void forget_arc_costs(py::handle routing) {
    try {
        // Cost class 0 costs nothing and calls nothing back; an open model has no classes yet.
        if (ids::to_ll(tk::get_attr(routing, QUOR_STR("GetCostClassesCount"))()) == 0) return;
        Sizes sz = sizes_of(routing);
        py::object cost = tk::get_attr(routing, QUOR_STR("GetArcCostForClass"));
        py::int_ zero(0);
        // For example, with size 5 and 2 vehicles the pairs asked are (0,1) through (4,5); with no
        // vehicles the last from is size - 2.
        for (long long from = 0; from < sz.size && from + 1 < sz.indices(); ++from) cost(from, from + 1, zero);
    } catch (py::error_already_set &) {
        // The recorded error is what the caller sees.
    }
}

// Order matters: an exact dict is read with the fast lookup, a dict subclass through its own
// __contains__ and __getitem__, and a dict subclass that is also callable is still read as a dict.
Data data_kind(py::handle data) {
    if (PyDict_CheckExact(data.ptr())) return Data::Dict;
    if (PyDict_Check(data.ptr())) return Data::DictSubclass;
    if (PyCallable_Check(data.ptr())) return Data::Callable;
    tk::raise(PyExc_TypeError,
              std::string("距离数据必须是字典或可调用对象, 不能是 ") + Py_TYPE(data.ptr())->tp_name);
}

namespace {

// Sets `type` with "弧(from, to)<what>: repr(value)".
void arc_error(PyObject *type, PyObject *from, PyObject *to, const char *what, PyObject *value) {
    // The non-ASCII words go in as %U objects because PyUnicode_FromFormat reads its format string
    // as ASCII. If any allocation fails, that MemoryError is left pending instead.
    PyObject *head = PyUnicode_FromString("弧");
    PyObject *tail = head ? PyUnicode_FromString(what) : nullptr;
    PyObject *text = tail ? PyUnicode_FromFormat("%U(%S, %S)%U: %R", head, from, to, tail, value) : nullptr;
    Py_XDECREF(head);
    Py_XDECREF(tail);
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
}

// `value` as an int64; false with TypeError or OverflowError pending.
bool to_int64(PyObject *value, PyObject *from, PyObject *to, long long &out, bool *plain) {
    // Only an exact int counts as plain, so bools, int subclasses and __index__ objects are never
    // cached.
    if (plain) *plain = PyLong_CheckExact(value);
    py::object v;
    if (PyLong_Check(value)) {
        v = tk::borrow(value);
    } else if (PyIndex_Check(value)) {
        PyObject *i = PyNumber_Index(value);
        if (!i) return false;
        v = py::reinterpret_steal<py::object>(i);
    } else {
        arc_error(PyExc_TypeError, from, to, "的值必须是整数", value);
        return false;
    }
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) {
        arc_error(PyExc_OverflowError, from, to, "的值超出 int64 范围", value);
        return false;
    }
    // -1 is a valid value, so it is an error only when one is pending.
    return !(out == -1 && PyErr_Occurred());
}

}  // namespace

bool transit_value(Search &s, py::handle data, Data kind, long long from, long long to, long long &out, bool *plain) {
    // Preset so that a missing pair counts as plain and can be cached as missing_arc.
    if (plain) *plain = true;
    PyObject *a = s.ids[static_cast<size_t>(s.position[static_cast<size_t>(from)])].ptr();
    PyObject *b = s.ids[static_cast<size_t>(s.position[static_cast<size_t>(to)])].ptr();
    // Held for the call: user code may drop the ids table's owner.
    py::object hold_a = tk::borrow(a), hold_b = tk::borrow(b);
    // Any Exception raised by the callable makes the arc missing. Other BaseExceptions, such as
    // KeyboardInterrupt, stay pending and fail the search.
    if (kind == Data::Callable) {
        PyObject *args[2] = {a, b};
        PyObject *r = PyObject_Vectorcall(data.ptr(), args, 2, nullptr);
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
            PyErr_Clear();
            out = missing_arc;
            return true;
        }
        py::object value = py::reinterpret_steal<py::object>(r);
        return to_int64(value.ptr(), a, b, out, plain);
    }
    PyObject *key = PyTuple_Pack(2, a, b);
    if (!key) return false;
    py::object k = py::reinterpret_steal<py::object>(key);
    py::object value;
    if (kind == Data::Dict) {
        // A borrowed reference comes back, and an exact dict never calls __missing__ for an absent
        // key.
        PyObject *v = PyDict_GetItemWithError(data.ptr(), key);
        if (!v) {
            if (PyErr_Occurred()) return false;
            out = missing_arc;
            return true;
        }
        value = tk::borrow(v);
    } else {
        // Testing membership first keeps __missing__ or a defaultdict factory from running, or
        // inserting, for absent pairs.
        int has = PySequence_Contains(data.ptr(), key);
        if (has < 0) return false;
        if (!has) {
            out = missing_arc;
            return true;
        }
        PyObject *v = PyObject_GetItem(data.ptr(), key);
        if (!v) return false;
        value = py::reinterpret_steal<py::object>(v);
    }
    return to_int64(value.ptr(), a, b, out, plain);
}

// ---- the callable type ----------------------------------------------------------

namespace {

// Values read from an exact dict, valid while its version tag is unchanged:
// a search reads each arc many times, and probing a big dict misses the
// caches. Only exact ints are kept, and only for ids whose hashing and
// comparison run no user code.
struct DictCache {
    // Marks an unfilled slot; a real value equal to it is simply read again on each call.
    static constexpr long long unknown = std::numeric_limits<long long>::min();
    // Caps the table at 1024 × 1024 entries of 8 bytes, 8 MiB.
    static constexpr size_t max_nodes = 1024;
    std::vector<long long> values;  // position pair -> value
    std::uint64_t version = 0;
    size_t nodes = 0;
    // A dict that keeps changing during a search is read directly.
    unsigned resets = 0;
    static constexpr unsigned max_resets = 64;

    // Exact int and str hash and compare with built-in code, so a lookup cannot change the dict
    // behind the cache.
    static bool usable(const Search &s) {
        if (s.ids.size() > max_nodes) return false;
        for (auto &id : s.ids)
            if (!PyLong_CheckExact(id.ptr()) && !PyUnicode_CheckExact(id.ptr())) return false;
        return true;
    }
};

// The search is a heap-allocated shared_ptr because tp_alloc runs no C++ constructors; only the
// cost_call pointer is kept, so its text must outlive the object.
struct TransitObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    std::shared_ptr<Search> *search;
    PyObject *data;
    Data kind;
    DictCache *cache;       // null: not cached
    const char *cost_call;  // an arc cost: the call that set it; null: a transit
};

#if PY_VERSION_HEX < 0x030E0000
// Every piece of cache code is gated on this macro; without it no cache is ever made.
#define QUOR_DICT_VERSION 1
QUOR_DEPRECATED_BEGIN
inline std::uint64_t dict_version(PyObject *d) { return reinterpret_cast<PyDictObject *>(d)->ma_version_tag; }
QUOR_DEPRECATED_END
#endif

PyTypeObject *transit_type = nullptr;

// Signals are checked every this many calls (a search on dict data runs no bytecode).
constexpr unsigned long signal_period = 4096;

// Fails the search with ValueError: a negative arc cost, which OR-tools' search
// takes for a gain it never finds again.
void negative_cost(Search &s, const char *call, long long from, long long to, long long value) {
    // The error goes through fail(), so the search stops; the message shows the raw returned
    // value.
    PyObject *a = s.ids[static_cast<size_t>(s.position[static_cast<size_t>(from)])].ptr();
    PyObject *b = s.ids[static_cast<size_t>(s.position[static_cast<size_t>(to)])].ptr();
    py::object head = tk::unicode(std::string(call) + ": 弧"), what = tk::unicode("的成本不能为负");
    PyObject *text = PyUnicode_FromFormat("%U(%R, %R)%U: %lld", head.ptr(), a, b, what.ptr(), value);
    if (text) {
        PyErr_SetObject(PyExc_ValueError, text);
        Py_DECREF(text);
    }
    s.fail();
}

// A non-int raises TypeError from the conversion. The range check keeps position from being read
// out of bounds; these errors return straight to the caller without being recorded.
bool index_arg(PyObject *o, long long end, long long &out) {
    out = PyLong_AsLongLong(o);
    if (out == -1 && PyErr_Occurred()) return false;
    if (out < 0 || out >= end) {
        py::object text = tk::unicode("路由索引" + std::to_string(out) + "不存在");
        PyErr_SetObject(PyExc_IndexError, text.ptr());
        return false;
    }
    return true;
}

PyObject *transit_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *t = reinterpret_cast<TransitObject *>(self);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n != 2 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "transit callback takes 2 positional arguments");
        return nullptr;
    }
    Search &s = **t->search;
    long long from = 0, to = 0;
    if (!index_arg(args[0], s.indices(), from) || !index_arg(args[1], s.indices(), to)) return nullptr;
    // After a failure the data is no longer read.
    if (s.failed()) return PyLong_FromLong(0);
    // Every 4096th call checks signals, so a Ctrl-C during a dict-only search becomes a recorded
    // KeyboardInterrupt.
    if (++s.calls % signal_period == 0 && PyErr_CheckSignals() < 0) {
        s.fail();
        return PyLong_FromLong(0);
    }
    long long out = 0;
    // An owned reference keeps the data alive for the call even if the object's field is cleared
    // meanwhile.
    py::object data = tk::borrow(t->data);
    DictCache *cache = t->cache;
    size_t slot = 0;
#ifdef QUOR_DICT_VERSION
    std::uint64_t version = 0;
    if (cache) {
        version = dict_version(t->data);
        // The table is refilled on the first call and whenever the dict's version moves. After 64
        // refills the cache is dropped and the dict is read directly.
        if (cache->values.empty() || version != cache->version) {
            if (++cache->resets > DictCache::max_resets) {
                delete cache;
                t->cache = cache = nullptr;
            } else {
                cache->values.assign(cache->nodes * cache->nodes, DictCache::unknown);
                cache->version = version;
            }
        }
    }
    if (cache) {
        // For example, with 10 nodes, positions 3 and 7 give slot 37.
        slot = static_cast<size_t>(s.position[static_cast<size_t>(from)]) * cache->nodes +
               static_cast<size_t>(s.position[static_cast<size_t>(to)]);
        long long v = cache->values[slot];
        if (v != DictCache::unknown) return PyLong_FromLongLong(v);
    }
#endif
    bool plain = false;
    try {
        if (!transit_value(s, data, t->kind, from, to, out, &plain)) {
            s.fail();
            return PyLong_FromLong(0);
        }
    } catch (py::error_already_set &e) {
        // A C++ exception thrown while reading is put back as the pending error so fail() can take
        // it.
        e.restore();
        s.fail();
        return PyLong_FromLong(0);
    }
    // Only arc costs refuse negatives, and this happens before caching, so a refused value is
    // never stored.
    if (out < 0 && t->cost_call) {
        negative_cost(s, t->cost_call, from, to, out);
        return PyLong_FromLong(0);
    }
#ifdef QUOR_DICT_VERSION
    // A value is stored only if the cache still belongs to this object, the value was plain, and
    // the dict did not change during the read, so nothing is filed under a newer version tag.
    if (cache && t->cache == cache && plain && dict_version(t->data) == version) cache->values[slot] = out;
#endif
    return PyLong_FromLongLong(out);
}

int transit_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<TransitObject *>(self)->data);
    // Instances of a heap type also visit their type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int transit_clear(PyObject *self) {
    // Only the Python reference is cleared here; the cache and search are freed in dealloc.
    Py_CLEAR(reinterpret_cast<TransitObject *>(self)->data);
    return 0;
}

void transit_dealloc(PyObject *self) {
    auto *t = reinterpret_cast<TransitObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking first keeps the collector from visiting a half-torn object.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(t->data);
    delete t->cache;
    t->cache = nullptr;
    delete t->search;
    t->search = nullptr;
    tp->tp_free(self);
    // Each instance of a heap type holds a reference to its type.
    Py_DECREF(tp);
}

// A type of objects called through their vectorcall, not made from Python.
PyTypeObject *vectorcall_type(const char *name, int size, unsigned long flags, PyType_Slot *slots) {
    // Instances cannot be made from Python; only make_transit and make_stop create them, and they
    // fill in the vectorcall and fields right after tp_alloc.
    flags |= Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec = {name, size, 0, static_cast<unsigned>(flags), slots};
    auto *tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
    if (!tp) throw py::error_already_set();
    return tp;
}

PyTypeObject *get_type() {
    if (transit_type) return transit_type;
    // __vectorcalloffset__ tells the heap type where the vectorcall pointer sits.
    // PyVectorcall_Call routes ordinary calls through it.
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(TransitObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(transit_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(transit_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(transit_clear)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    return transit_type = vectorcall_type("quor.vrp.solver.transit", sizeof(TransitObject), Py_TPFLAGS_HAVE_GC, slots);
}

// ---- the search limit ----------------------------------------------------------------

struct StopObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    std::shared_ptr<Search> *search;
};

PyTypeObject *stop_type = nullptr;

PyObject *stop_call(PyObject *self, PyObject *const *, size_t nargsf, PyObject *kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "search limit takes no arguments");
        return nullptr;
    }
    // A True result makes OR-tools' custom limit end the search.
    return PyBool_FromLong((*reinterpret_cast<StopObject *>(self)->search)->failed());
}

// No GC support is needed because the object holds no Python references.
void stop_dealloc(PyObject *self) {
    auto *t = reinterpret_cast<StopObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    delete t->search;
    t->search = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject *get_stop_type() {
    if (stop_type) return stop_type;
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(StopObject, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(stop_dealloc)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    return stop_type = vectorcall_type("quor.vrp.solver.stop", sizeof(StopObject), 0, slots);
}

constexpr const char *capsule_name = "quor.vrp.search";

}  // namespace

py::object make_transit(const std::shared_ptr<Search> &search, py::handle data, const char *cost_call) {
    // The data is classified first, so a TypeError is raised before anything is allocated.
    Data kind = data_kind(data);
    PyTypeObject *tp = get_type();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw py::error_already_set();
    auto *t = reinterpret_cast<TransitObject *>(obj);
    t->vectorcall = transit_call;
    t->search = new std::shared_ptr<Search>(search);
    t->data = Py_NewRef(data.ptr());
    t->kind = kind;
    t->cache = nullptr;
    t->cost_call = cost_call;
#ifdef QUOR_DICT_VERSION
    // The node count is fixed here from the ids present at creation.
    if (kind == Data::Dict && DictCache::usable(*search)) {
        t->cache = new DictCache();
        t->cache->nodes = search->ids.size();
    }
#endif
    return tk::steal(obj);
}

py::object make_stop(const std::shared_ptr<Search> &search) {
    PyTypeObject *tp = get_stop_type();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw py::error_already_set();
    auto *t = reinterpret_cast<StopObject *>(obj);
    t->vectorcall = stop_call;
    t->search = new std::shared_ptr<Search>(search);
    return tk::steal(obj);
}

py::object make_search_capsule(std::shared_ptr<Search> search) {
    auto *holder = new std::shared_ptr<Search>(std::move(search));
    PyObject *c = PyCapsule_New(holder, capsule_name, [](PyObject *cap) {
        delete static_cast<std::shared_ptr<Search> *>(PyCapsule_GetPointer(cap, capsule_name));
    });
    // No destructor is attached when creation fails, so the holder is deleted here.
    if (!c) {
        delete holder;
        throw py::error_already_set();
    }
    return tk::steal(c);
}

std::shared_ptr<Search> search_of(py::handle capsule) {
    // A mismatched name, or an object that is not a capsule, fails here with the error pending.
    void *p = PyCapsule_GetPointer(capsule.ptr(), capsule_name);
    if (!p) throw py::error_already_set();
    // The shared_ptr is copied, so the caller keeps the Search alive on its own.
    return *static_cast<std::shared_ptr<Search> *>(p);
}

}  // namespace quor::vrp
