// Sums and weighted sums of quor.tupledict (`sum`, `prod`): numbers as numpy
// adds them, solver expressions through their package's own n-ary sum.
#include "tupledict_internal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <unordered_map>

namespace quor::tupledict {
namespace {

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

py::object sum_of(const py::list &values) {
    if (values.empty()) return py::int_(0);
    std::vector<py::object> v;
    v.reserve(values.size());
    for (py::handle x : values) v.push_back(tk::borrow(x.ptr()));
    return sum_values(v);
}

// ---- prod -------------------------------------------------------------------------

namespace {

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

}  // namespace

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
    py::handle read = read_source(self, data);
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

}  // namespace quor::tupledict
