// Python semantics helpers shared by every quor module: interned names,
// operators through the C API, print/warn through Python, exact exceptions.
#pragma once

#include "portable.h"

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// Put before a catch (...) around code that may give up the GIL: a thread
// that Python ends (a daemon thread at interpreter exit) unwinds with
// abi::__forced_unwind, which must not be swallowed.
#define QUOR_CATCH_FORCED_UNWIND \
    catch (abi::__forced_unwind &) { throw; }
#else
#define QUOR_CATCH_FORCED_UNWIND
#endif

#include <initializer_list>
#include <string_view>
#include <vector>

namespace quor {
namespace py = pybind11;
}

namespace quor::tk {

// Interned Python string for a literal, created once per call site.
#define QUOR_STR(lit)                                                          \
    ([]() -> ::pybind11::handle {                                              \
        static PyObject *quor_interned_ = PyUnicode_InternFromString(lit);     \
        return quor_interned_;                                                 \
    }())

// A tuple of interned keyword names for a vectorcall (a callee binds them by
// identity), made once per call site: QUOR_KWNAMES("lb", "ub").
#define QUOR_KWNAMES(...)                                                                    \
    ([]() -> ::pybind11::handle {                                                            \
        static PyObject *quor_kwnames_ = ::quor::tk::keyword_names({__VA_ARGS__}).release().ptr(); \
        return quor_kwnames_;                                                                \
    }())

py::tuple keyword_names(std::initializer_list<const char *> names);

// Throws the pending Python error (kept out of line, off the hot paths).
[[noreturn]] void throw_pending();

// Steals a new reference; throws the pending Python error when it is null.
inline py::object steal(PyObject *p) {
    if (QUOR_UNLIKELY(!p)) throw_pending();
    return py::reinterpret_steal<py::object>(p);
}

inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

// Throws the pending Python error when `rc` signals one (-1).
inline int check(int rc) {
    if (rc < 0) throw py::error_already_set();
    return rc;
}

// Clears a pending error that derives from Exception and says so; leaves
// interrupts and other BaseException-only errors pending.
inline bool clear_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

inline bool truth(py::handle o) { return check(PyObject_IsTrue(o.ptr())) != 0; }

// The object the weak reference `ref` refers to, None once it is gone.
inline py::object weak_target(PyObject *ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *o = nullptr;
    check(PyWeakref_GetRef(ref, &o));
    return o ? py::reinterpret_steal<py::object>(o) : py::none();
#else
    return py::reinterpret_borrow<py::object>(PyWeakref_GetObject(ref));
#endif
}

// Whether the weak reference `ref` still refers to `target`.
inline bool refers_to(PyObject *ref, PyObject *target) { return weak_target(ref).ptr() == target; }

// Python's recursion limit over a native recursion: RecursionError past it.
struct RecursionGuard {
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// o.<name>, or null when o has none (without making the AttributeError
// where the lookup can avoid it).
inline py::object optional_attr(py::handle o, py::handle name) {
    PyObject *r = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    check(PyObject_GetOptionalAttr(o.ptr(), name.ptr(), &r));
#else
    check(_PyObject_LookupAttr(o.ptr(), name.ptr(), &r));
#endif
    return py::reinterpret_steal<py::object>(r);
}

// Adds to a pending AttributeError the name and object that
// PyObject_GetAttr gives it (the interpreter's suggestions read them).
void attribute_error_context(PyObject *o, PyObject *name);

// o.__dict__[key] (borrowed), null when o has no instance dict or no such entry.
inline PyObject *dict_item(PyObject *o, py::handle key) {
#if PY_VERSION_HEX >= 0x030B0000
    // An instance whose attributes live inline has no dict until one is asked
    // for, and asking makes one: read the attribute itself where nothing of
    // its class stands in the way.
    PyTypeObject *t = Py_TYPE(o);
    if ((t->tp_flags & Py_TPFLAGS_MANAGED_DICT) && t->tp_getattro == PyObject_GenericGetAttr &&
        PyUnicode_CheckExact(key.ptr()) && !_PyType_Lookup(t, key.ptr())) {
        PyObject *r = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
        check(PyObject_GetOptionalAttr(o, key.ptr(), &r));
#else
        check(_PyObject_LookupAttr(o, key.ptr(), &r));
#endif
        // the instance holds it
        Py_XDECREF(r);
        return r;
    }
#endif
    PyObject **d = _PyObject_GetDictPtr(o);
    if (!d || !*d) return nullptr;
    PyObject *r = PyDict_GetItemWithError(*d, key.ptr());
    if (!r && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

inline py::object get_attr(py::handle o, py::handle name) {
    // the common case without the generic dispatch
    if (Py_TYPE(o.ptr())->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name.ptr())) {
        PyObject *r = PyObject_GenericGetAttr(o.ptr(), name.ptr());
        if (!r) {
            attribute_error_context(o.ptr(), name.ptr());
            throw py::error_already_set();
        }
        return steal(r);
    }
    return steal(PyObject_GetAttr(o.ptr(), name.ptr()));
}

inline void set_attr(py::handle o, py::handle name, py::handle value) {
    check(PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()));
}

// What the class gives for o.<name> (borrowed) when neither a custom
// attribute lookup nor the instance's own dict hides it, else null.
PyObject *class_attr(py::handle o, py::handle name);
// o.<name> would be `function` (non-null) bound to o.
inline bool is_own(py::handle o, py::handle name, PyObject *function) {
    return function && class_attr(o, name) == function;
}

// Reads and writes of one object's own attributes, as get_attr and set_attr
// make them. While the object's type reads and writes attributes the default
// way and no class of its MRO has the name (so nothing shadows or intercepts
// the instance dict), the dict is used directly; anything else takes the
// interpreter's full path. The class lookup goes through the interpreter's
// type cache, so a class changed at run time is seen at once.
class Fields {
public:
    explicit Fields(py::handle o);
    py::object get(py::handle name) const {
        if (PyObject *v = own(name)) return borrow(v);
        return get_attr(self_, name);
    }
    void set(py::handle name, py::handle value) const {
        if (plain(name)) check(PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()));
        else set_attr(self_, name, value);
    }
    // self.<name> += 1 on an exact int (anything else through its own +).
    void increment(py::handle name) const;

private:
    bool plain(py::handle name) const { return dict_ && !_PyType_Lookup(Py_TYPE(self_.ptr()), name.ptr()); }
    // The dict's value for a plain name, borrowed; null when absent or not plain.
    PyObject *own(py::handle name) const {
        if (!plain(name)) return nullptr;
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    py::handle self_;
    py::object dict_;  // null: the full path only
};

// self.<name>, an attribute kept in the instance dict that the class does not
// define: read there directly when `self` is exactly of `type` (a subclass may
// define it), else as Fields reads it.
py::object own_field(py::handle self, PyTypeObject *type, py::handle name);

// The offset of a writable object slot `name` (a __slots__ entry) as `type`
// finds it; 0 when it is no such slot. slot_at reads it, null when unset.
Py_ssize_t slot_offset(PyTypeObject *type, py::handle name);
inline PyObject *slot_at(PyObject *o, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset);
}

inline py::object str(py::handle o) { return steal(PyObject_Str(o.ptr())); }
inline py::object repr(py::handle o) { return steal(PyObject_Repr(o.ptr())); }
// format(o, ""), as an f-string's plain `{o}` does.
inline py::object format(py::handle o) { return steal(PyObject_Format(o.ptr(), nullptr)); }

inline py::object unicode(std::string_view s) {
    return steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// [items...]
inline py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle h : items) out.append(h);
    return out;
}
// The str parts joined.
inline py::object concat(std::initializer_list<py::handle> parts) {
    py::object out = unicode("");
    for (py::handle p : parts) out = steal(PyUnicode_Concat(out.ptr(), p.ptr()));
    return out;
}

// Operators on arbitrary objects: the operands' own (and reflected) operators run.
//
// A solver package's operator may extend an operand in place when nothing but
// the caller holds it (CP-SAT's sums do so for + and -, on either side), which
// is never the case for an operand written in Python. Each operand is held once
// more while its operator runs, so it stays as the caller wrote it; a fold that
// owns its running total alone and drops it gives it up through add_to.
namespace op {
// One more reference to an operand while an operator runs.
class Held {
public:
    explicit Held(py::handle o) : p_(o.ptr()) { Py_INCREF(p_); }
    ~Held() { Py_DECREF(p_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    PyObject *p_;
};
// Two exact ints or two exact floats: the type's own slot, as the operator would pick it.
inline PyNumberMethods *same_number_type(py::handle a, py::handle b) {
    PyTypeObject *t = Py_TYPE(a.ptr());
    return t == Py_TYPE(b.ptr()) && (t == &PyLong_Type || t == &PyFloat_Type) ? t->tp_as_number : nullptr;
}
inline py::object add(py::handle a, py::handle b) {
    if (auto *nb = same_number_type(a, b)) return steal(nb->nb_add(a.ptr(), b.ptr()));
    Held ha(a), hb(b);
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}
inline py::object sub(py::handle a, py::handle b) {
    if (auto *nb = same_number_type(a, b)) return steal(nb->nb_subtract(a.ptr(), b.ptr()));
    Held ha(a), hb(b);
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
inline py::object mul(py::handle a, py::handle b) {
    if (auto *nb = same_number_type(a, b)) return steal(nb->nb_multiply(a.ptr(), b.ptr()));
    Held ha(a), hb(b);
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}
// total = total + b, where total is the caller's alone and replaced by the
// result: the package may extend it in place (linear time for a long fold).
inline void add_to(py::object &total, py::handle b) {
    Held hb(b);
    total = steal(PyNumber_Add(total.ptr(), b.ptr()));
}
inline py::object truediv(py::handle a, py::handle b) {
    Held ha(a), hb(b);
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object neg(py::handle a) {
    Held ha(a);
    return steal(PyNumber_Negative(a.ptr()));
}
inline py::object cmp(py::handle a, py::handle b, int how) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), how));
}
inline py::object lt(py::handle a, py::handle b) { return cmp(a, b, Py_LT); }
inline py::object le(py::handle a, py::handle b) { return cmp(a, b, Py_LE); }
inline py::object eq(py::handle a, py::handle b) { return cmp(a, b, Py_EQ); }
inline py::object ne(py::handle a, py::handle b) { return cmp(a, b, Py_NE); }
inline py::object ge(py::handle a, py::handle b) { return cmp(a, b, Py_GE); }
inline py::object gt(py::handle a, py::handle b) { return cmp(a, b, Py_GT); }
// Truth of a comparison, as `if a == b:` evaluates it (identity counts for ==).
inline bool test(py::handle a, py::handle b, int how) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), how)) != 0;
}
}  // namespace op

// builtins.print(*args, **kwargs), looked up at each call.
py::object call_print(py::tuple args, py::dict kwargs = py::dict());
template <typename... T>
py::object print_values(T &&...values) {
    return call_print(py::make_tuple(std::forward<T>(values)...));
}

// warnings.warn(message, category, stacklevel); quor functions have no frame
// of their own, so stacklevel 1 names the Python code that called them.
void warn(std::string_view message, PyObject *category = PyExc_UserWarning, int stacklevel = 1);

// Raises an exception of exactly `type` with exactly `args` (a tuple).
[[noreturn]] void raise(py::handle type, py::tuple args);
// Raises `type(message)`.
[[noreturn]] void raise(py::handle type, std::string_view message);
// Raises `type(*args)` with `context` as its __context__ (as an `except` block would).
[[noreturn]] void raise_in_context(py::handle type, py::tuple args, py::handle context);

// `a, b, ... = value` for n targets, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, size_t n);

// Imports a module by its dotted name.
inline py::object import(const char *name) { return steal(PyImport_ImportModule(name)); }

// Value of a builtin name (builtins.len, builtins.super, ...); on hot paths
// give it an interned name (QUOR_STR) rather than a C string.
py::object builtin(const char *name);
py::object builtin(py::handle name);

// A name as a module's code would find it: its namespace `globals`, then
// builtins; NameError when neither has it.
py::object global(py::handle globals, py::handle name);

// super(cls, self).name
py::object super_attr(py::handle cls, py::handle self, py::handle name);

}  // namespace quor::tk
