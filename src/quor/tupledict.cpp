// quor.tupledict: the keyed container with wildcard queries.
//
// This file holds the container (construction, stores, the module's classes);
// the query index and the queries are in tupledict_index.cpp, the sums and
// weighted sums in tupledict_sums.cpp, what they share in tupledict_internal.h.
#include "tupledict_internal.h"

#include "utilx.h"

namespace quor::tupledict {
namespace {

// ---- methods ------------------------------------------------------------------------

PyObject *own_select = nullptr;   // tupledict.select, to skip the attribute call
// keyPatternSet compares the instance's `keyset` against this to call keyset_impl directly unless
// a subclass or the instance replaces it.
PyObject *own_keyset = nullptr;

// self.<name> would not be `own` bound to self: the class or the instance
// gives something else.
bool overridden(py::handle self, py::handle name, PyObject *own) { return !tk::is_own(self, name, own); }

// Borrows argument i as a tuple without a type check; each use is the `*pattern` slot of a
// signature, which arrives as a tuple.
py::tuple tuple_arg(tk::Args &a, size_t i) { return py::reinterpret_borrow<py::tuple>(a[i]); }

// ---- construction and stores --------------------------------------------------------

PyObject *own_setitem = nullptr;     // tupledict.__setitem__
// The base-class objects below are captured in init; native_init and fill compare against them by
// identity.
PyObject *userdict_init = nullptr;   // UserDict.__init__
PyObject *mapping_update = nullptr;  // MutableMapping.update
PyObject *mapping_abc = nullptr;     // collections.abc.Mapping

// True when the base initialiser would store through nothing but our own
// __setitem__ and the mapping update: the entries can then go straight in.
bool native_init(py::handle self, py::handle init) {
    // `init` is what super() gave: only UserDict.__init__ bound to the instance qualifies, so a
    // subclass's own __init__ takes the full path.
    if (!PyMethod_Check(init.ptr()) || PyMethod_GET_FUNCTION(init.ptr()) != userdict_init) return false;
    PyTypeObject *tp = Py_TYPE(self.ptr());
    // Both lookups must resolve through the MRO to the captured objects; a subclass that overrides
    // either one gets the generic initialiser, so its override sees every store.
    return _PyType_Lookup(tp, QUOR_STR("__setitem__").ptr()) == own_setitem &&
           _PyType_Lookup(tp, QUOR_STR("update").ptr()) == mapping_update;
}

// What MutableMapping.update(other) stores, stored into `data` directly.
void fill(py::handle data, py::handle other) {
    // An exact dict merges with override 1, so a key already present gets the new value, as
    // repeated assignment would give.
    if (PyDict_CheckExact(other.ptr())) {
        tk::check(PyDict_Merge(data.ptr(), other.ptr(), 1));
        return;
    }
    // Mapping instances are read by iterating their keys and subscripting each one.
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
        // Only a missing `keys` falls back to pairs; any other lookup error propagates. Each pair
        // must unpack to exactly two, so (1, 2, 3) raises ValueError.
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
    // `_dim` absent or None means the dimension is still unknown; any other value is kept.
    PyObject *dim = PyDict_GetItemWithError(inst_dict.ptr(), QUOR_STR("_dim").ptr());
    if (!dim && PyErr_Occurred()) throw py::error_already_set();
    if (dim && dim != Py_None) return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // An empty data dict leaves `_dim` unknown; otherwise the first key in dict order decides it
    // through utilx.get_length.
    if (!PyDict_Next(data.ptr(), &pos, &k, &v)) return;
    py::object key = tk::borrow(k);
    tk::check(PyDict_SetItem(inst_dict.ptr(), QUOR_STR("_dim").ptr(), py::int_(utilx::get_length(key)).ptr()));
}

// data[key] = value, keeping a tracked index current: a replaced value
// leaves it as it is, a new key is inserted into it.
void store(py::handle self, py::handle inst_dict, py::handle data, PyObject *key, PyObject *value) {
#ifdef QUOR_DICT_VERSION
    // The fast path needs dict versions and an exact dict; anything else takes the generic store.
    if (PyDict_CheckExact(data.ptr())) {
        KeyIndex *idx = cached_index(self.ptr(), inst_dict.ptr());
        // a simple key in a simple index: the store runs no Python code,
        // except the release of a replaced value, held until the end
        if (idx && !idx->busy && idx->simple && in_sync(*idx, data.ptr()) && simple_key(key)) {
            // Comparing sizes before and after tells a replaced value (same size) from a new key
            // (one more).
            const Py_ssize_t before = PyDict_GET_SIZE(data.ptr());
            // The old value is borrowed and held, so any release it triggers happens after the
            // index is updated.
            py::object old = tk::borrow(PyDict_GetItemWithError(data.ptr(), key));
            if (!old && PyErr_Occurred()) throw py::error_already_set();
            tk::check(PyDict_SetItem(data.ptr(), key, value));
            const Py_ssize_t after = PyDict_GET_SIZE(data.ptr());
            bool kept = false;
            try {
                // A replacement keeps the index as is. A new key (size +1, no old value) must also
                // be accepted by add_key; if add_key refuses, `kept` stays false.
                kept = after == before || (after == before + 1 && !old && add_key(*idx, key));
            } catch (...) {
                // add_key may have changed the order or shapes partly before failing; untracking
                // makes the next query rebuild from scratch.
                idx->tracked = false;
                throw;
            }
            // Records the dict's new version, so in_sync still holds after this store and no
            // rebuild is needed.
            if (kept) idx->version = dict_version(data.ptr());
            else idx->tracked = false;
            return;
        }
    }
#endif
    (void)self;
    (void)inst_dict;
    // Generic store: a tracked index notices through the dict version, others through `_key_ok`,
    // which the caller resets.
    tk::check(PyObject_SetItem(data.ptr(), key, value));
}

// Docstrings shared by ITupledict's abstract methods and tupledict's implementations.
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

// Imports come first: init_index needs the numbers and decimal types, and every query needs the
// holder type it creates.
void init(tk::Module &m) {
    m.import_from("abc", {"abstractmethod"});
    m.import_from("collections", {"UserDict"});
    m.import_from("typing", {"Any", "Generic", "overload"});
    m.import_from("typing_extensions", {"TypeVar", "TypeVarTuple", "Unpack"});
    py::object np_mod = m.import_module("numpy", "np");
    // Py_XSETREF drops any previous reference, so running init again does not leak the numpy
    // module.
    Py_XSETREF(numpy, np_mod.release().ptr());
    m.import_from("quor.utilx", {"is_list_or_tuple", "get_length"});
    init_index();
    {
        // Read from the UserDict class, so these are the functions its MRO resolves; native_init
        // and other code compare against them by identity.
        py::object user_dict = m.get("UserDict");
        Py_XSETREF(userdict_init, tk::get_attr(user_dict, QUOR_STR("__init__")).release().ptr());
        Py_XSETREF(mapping_update, tk::get_attr(user_dict, QUOR_STR("update")).release().ptr());
        Py_XSETREF(userdict_contains, tk::get_attr(user_dict, QUOR_STR("__contains__")).release().ptr());
        Py_XSETREF(userdict_iter, tk::get_attr(user_dict, QUOR_STR("__iter__")).release().ptr());
        Py_XSETREF(mapping_abc, py::object(tk::import("collections.abc").attr("Mapping")).release().ptr());
    }

    // ITupledict is made generic over the value type O and the key elements K through Generic[O,
    // Unpack[K]].
    m.set("K", m.get("TypeVarTuple")("K"));
    m.set("O", m.get("TypeVar")("O"));
    py::object generic = m.get("Generic")[py::make_tuple(m.get("O"), m.get("Unpack")[m.get("K")])];

    auto itd = m.cls("ITupledict", py::make_tuple(m.get("UserDict"), generic));
    // ITupledict's store writes straight into self.data, with no index or `_dim` bookkeeping.
    itd.def({"__setitem__", "(self, key, item: Any) -> None", [](tk::Args &a) -> py::object {
                 tk::check(PyObject_SetItem(tk::get_attr(a[0], QUOR_STR("data")).ptr(), a[1].ptr(), a[2].ptr()));
                 return py::none();
             }});
    // Order of lookup: a dict `data` by hash; non-dict `data` by containment and subscript; then
    // the class's __missing__; else KeyError(key).
    py::object getitem = itd.def({"__getitem__", "(self, key) -> Any", [](tk::Args &a) -> py::object {
                 py::object data = tk::get_attr(a[0], QUOR_STR("data"));
                 // A dict miss skips the containment test and goes straight to __missing__ or
                 // KeyError.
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
    // Only cls is passed on, so the constructor arguments reach __init__ alone; `tupledict` is
    // looked up in the module's globals at each call.
    td.staticmethod({"__new__", "(cls, *args, **kwargs) -> ITupledict", [](tk::Args &a) {
                         return tk::super_attr(a.global(QUOR_STR("tupledict")), a[0], QUOR_STR("__new__"))(a[0]);
                     }});
    // `_dim` and `_key_ok` are reset before anything is stored, so neither survives from an
    // earlier state.
    td.def({"__init__", "(self, *args, **kwargs)", [](tk::Args &a) -> py::object {
                py::object d = instance_dict(a[0]);
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_dim").ptr(), Py_None));
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_None));
                py::object init = tk::super_attr(a.owner(), a[0], QUOR_STR("__init__"));
                // Fast path: at most one positional argument and the native initialiser. With two
                // positional arguments the generic path runs and UserDict raises its own
                // TypeError.
                if (PyTuple_GET_SIZE(a[1].ptr()) <= 1 && native_init(a[0], init)) {
                    py::object data = tk::steal(PyDict_New());
                    tk::set_attr(a[0], QUOR_STR("data"), data);
                    // A positional None means no initial data, as UserDict's default does. Keyword
                    // entries are filled after it, so they win on equal keys.
                    if (PyTuple_GET_SIZE(a[1].ptr()) == 1 && PyTuple_GET_ITEM(a[1].ptr(), 0) != Py_None)
                        fill(data, PyTuple_GET_ITEM(a[1].ptr(), 0));
                    if (PyDict_GET_SIZE(a[2].ptr())) fill(data, a[2]);
                    // `_dim` is learnt only once something has been stored.
                    if (PyDict_GET_SIZE(data.ptr())) learn_dim(d, data);
                    return py::none();
                }
                // Generic path: each store goes through __setitem__, which learns `_dim` itself.
                tk::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
                return py::none();
            }});
    py::object setitem = td.def({"__setitem__", "(self, key, value)", [](tk::Args &a) -> py::object {
                // `_key_ok` is reset before the store, so an untracked index is rebuilt by the
                // next query even if the store fails halfway.
                py::object d = instance_dict(a[0]);
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_None));
                py::object data = tk::get_attr(a[0], QUOR_STR("data"));
                store(a[0], d, data, a[1].ptr(), a[2].ptr());
                // the dimension is learnt from the first key stored successfully
                PyObject *dim = PyDict_GetItemWithError(d.ptr(), QUOR_STR("_dim").ptr());
                if (!dim && PyErr_Occurred()) throw py::error_already_set();
                // The key is stored first, so a failed store leaves `_dim` unknown.
                if (!dim || dim == Py_None)
                    tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_dim").ptr(), py::int_(utilx::get_length(a[1])).ptr()));
                return py::none();
            }});
    // Kept for native_init's identity check.
    Py_XSETREF(own_setitem, setitem.release().ptr());
    td.def({"__delitem__", "(self, key)", [](tk::Args &a) -> py::object {
                py::object d = instance_dict(a[0]);
                // Deletion only resets `_key_ok`; a tracked index sees the changed dict version
                // and rebuilds.
                tk::check(PyDict_SetItem(d.ptr(), QUOR_STR("_key_ok").ptr(), Py_None));
                tk::check(PyObject_DelItem(tk::get_attr(a[0], QUOR_STR("data")).ptr(), a[1].ptr()));
                return py::none();
            }});
    // `|=` goes through self.update, so overrides of update and __setitem__ apply, and returns
    // self.
    td.def({"__ior__", "(self, other)", [](tk::Args &a) -> py::object {
                tk::get_attr(a[0], QUOR_STR("update"))(a[1]);
                return tk::borrow(a[0].ptr());
            }});
    td.property({"_key_array", "(self)", [](tk::Args &a) { return key_array(a[0]); }});
    td.def({"prod", "(self, coeff: dict, *pattern)", [](tk::Args &a) { return prod_impl(a[0], a[1], tuple_arg(a, 2)); },
            PROD_DOC});
    // Returns True when the key is in coeff, otherwise None rather than False.
    td.def({"_is_match_coeff_key", "(self, coeff, key)", [](tk::Args &a) -> py::object {
                if (tk::check(PySequence_Contains(a[1].ptr(), a[2].ptr()))) return py::bool_(true);
                return py::none();
            }});
    td.def({"_key_set_for_gurobi", "(self, *pattern) -> list",
            [](tk::Args &a) { return key_set_for_gurobi(a[0], tuple_arg(a, 1)); }});
    td.staticmethod({"_key_np_array_", "(ava_key_array, *pattern)",
                     [](tk::Args &a) { return numpy_match(a[0], tuple_arg(a, 1)); }});
    // The index is held, and marked busy, for the whole call, because numpy and the matcher may
    // run code that rebuilds it.
    td.def({"_key_np_array", "(self, *pattern)", [](tk::Args &a) -> py::object {
                py::tuple pattern = tuple_arg(a, 1);
                py::object data;
                auto index = get_index(a[0], data);
                KeyIndex &idx = *index;
                Busy busy(idx);
                // An empty container gives an empty array before any pattern or dimension check.
                if (idx.keys.empty()) return np().attr("array")(py::list());
                py::object table = key_table(idx);
                if (pattern.empty()) return table;
                check_dim(a[0], static_cast<Py_ssize_t>(pattern.size()));
                // Looked up through the instance so an override runs; it is called as
                // matcher(table, *pattern).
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
                // A one-item pattern is returned as keyset gave it, with no `*` inserted.
                if (pattern.size() == 1) return rows;
                Py_ssize_t i = 0;
                // Each `-` at position i puts `*` back at i in every row, in increasing i.
                // Example: keys (a, b, 1) with pattern ('*', '-', '-') give [a], then [a, '*'],
                // then [a, '*', '*'].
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
    // select_impl runs directly unless `select` is overridden; an override's result is turned into
    // a list before summing.
    td.def({"sum", "(self, *pattern)", [](tk::Args &a) -> py::object {
                py::tuple pattern = tuple_arg(a, 1);
                if (!overridden(a[0], QUOR_STR("select"), own_select)) return sum_of(select_impl(a[0], pattern));
                py::object values = tk::steal(
                    PyObject_Call(tk::get_attr(a[0], QUOR_STR("select")).ptr(), pattern.ptr(), nullptr));
                return sum_of(py::list(values));
            }});
    // The argument tuple is built from a[first] up to the second-to-last argument, then the
    // pattern tuple is spread. Example: quickprod(coeff, 1, '*') calls self.prod(coeff, 1, '*'),
    // and any override of prod runs.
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
    // The built class is kept in tupledict_class.
    Py_XSETREF(tupledict_class, td.build().release().ptr());
}

}  // namespace
// Registers the module under its dotted name, with init run to fill it.
QUOR_MODULE("quor.tupledict", init, {});
}  // namespace quor::tupledict
