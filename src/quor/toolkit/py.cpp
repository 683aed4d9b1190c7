/*
 * Thin helpers over the CPython C API for the rest of quor: they raise or rethrow Python errors as
 * py::error_already_set, look names up in globals and builtins, unpack iterables the way
 * assignment does, and read class attributes, instance dicts and slot offsets directly. Fields
 * keeps an instance's exact dict only when its type is a heap type with generic attribute access,
 * and its increment updates an exact int in that dict in place before falling back to a get and a
 * set.
 */
#include "toolkit/py.h"

#include <structmember.h>

#include <string>

namespace quor::tk {

void throw_pending() { throw py::error_already_set(); }

// Fills in name and obj only when both are None on the exception, leaving an AttributeError that
// already names its attribute alone; any failure while reading or setting them is cleared and the
// original error is restored.
void attribute_error_context(PyObject *o, PyObject *name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalised so that value is an exception instance before its attributes are read.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && PyErr_GivenExceptionMatches(value, PyExc_AttributeError)) {
        PyObject *had_name = PyObject_GetAttrString(value, "name");
        PyObject *had_obj = had_name ? PyObject_GetAttrString(value, "obj") : nullptr;
        if (had_name && had_obj && had_name == Py_None && had_obj == Py_None) {
            if (PyObject_SetAttrString(value, "name", name) < 0 || PyObject_SetAttrString(value, "obj", o) < 0)
                PyErr_Clear();
        } else if (!had_name || !had_obj) {
            PyErr_Clear();
        }
        Py_XDECREF(had_name);
        Py_XDECREF(had_obj);
    }
    PyErr_Restore(type, value, tb);
}

py::tuple keyword_names(std::initializer_list<const char *> names) {
    py::tuple t(names.size());
    size_t i = 0;
    for (const char *name : names) {
        PyObject *s = PyUnicode_InternFromString(name);
        if (!s) throw py::error_already_set();
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i++), s);
    }
    return t;
}

py::object builtin(py::handle name) {
    // The error-aware lookup tells a failing lookup from a missing key; only a missing key becomes
    // NameError.
    PyObject *v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return borrow(v);
}

// Module globals first, then builtins, the order in which a function body resolves a global name.
py::object global(py::handle globals, py::handle name) {
    if (PyObject *v = PyDict_GetItemWithError(globals.ptr(), name.ptr())) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return builtin(name);
}

py::object builtin(const char *name) {
    // This lookup swallows errors, so any failure reads as "not defined".
    PyObject *v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}

py::object call_print(py::tuple args, py::dict kwargs) {
    return steal(PyObject_Call(builtin("print").ptr(), args.ptr(), kwargs.ptr()));
}

void warn(std::string_view message, PyObject *category, int stacklevel) {
    std::string text(message);
    check(PyErr_WarnEx(category, text.c_str(), stacklevel));
}

void raise(py::handle type, py::tuple args) {
    py::object exc = steal(PyObject_Call(type.ptr(), args.ptr(), nullptr));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise(py::handle type, std::string_view message) { raise(type, py::make_tuple(unicode(message))); }

void raise_in_context(py::handle type, py::tuple args, py::handle context) {
    py::object exc = steal(PyObject_Call(type.ptr(), args.ptr(), nullptr));
    // Py_NewRef because PyException_SetContext takes over the reference it is given.
    if (context) PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    // PyErr_Restore keeps the context as given (PyErr_SetObject would chain
    // whatever exception the caller is handling instead).
    PyObject *t = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
    PyErr_Restore(t, exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    // Only an exact tuple of the right length is copied directly; any other value, tuple
    // subclasses included, is iterated.
    if (PyTuple_CheckExact(value.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(value.ptr())) == n) {
        std::vector<py::object> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) out.push_back(borrow(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i))));
        return out;
    }
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError from iter() is reworded into assignment's message; other errors pass
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::object iter = steal(it);
    std::vector<py::object> out;
    out.reserve(n);
    // Unpacking [1] with n = 2 ends after i = 1 with no error set, giving "expected 2, got 1".
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError,
                  "not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(i) + ")");
        }
        out.push_back(steal(v));
    }
    // One extra item is pulled to detect surplus: (1, 2, 3) with n = 2 raises "expected 2"; an
    // error from that pull is caught at the check below.
    if (PyObject *extra = PyIter_Next(iter.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object super_attr(py::handle cls, py::handle self, py::handle name) {
    py::object sup = builtin("super")(cls, self);
    return get_attr(sup, name);
}

// Returns a borrowed pointer to the attribute found on the type, or null when the type customises
// getattr, the type lacks the name, or the instance dict holds it.
PyObject *class_attr(py::handle o, py::handle name) {
    PyTypeObject *type = Py_TYPE(o.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject *found = _PyType_Lookup(type, name.ptr());
    if (!found) return nullptr;
    PyObject *dict = PyObject_GenericGetDict(o.ptr(), nullptr);
    // An instance without a __dict__ raises AttributeError here; that is cleared and the class
    // attribute counts.
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return found;
    }
    py::object held = steal(dict);
    if (PyDict_GetItemWithError(dict, name.ptr())) return nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    return found;
}

Fields::Fields(py::handle o) : self_(o) {
    PyTypeObject *type = Py_TYPE(o.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr ||
        !(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return;
    // dict_ stays empty for dicts that are subclasses or when there is no dict, so only exact
    // dicts reach the fast paths.
    PyObject *d = PyObject_GenericGetDict(o.ptr(), nullptr);
    if (!d) {
        if (!clear_exception()) throw py::error_already_set();
        return;
    }
    if (PyDict_CheckExact(d)) dict_ = steal(d);
    else Py_DECREF(d);
}

py::object own_field(py::handle self, PyTypeObject *type, py::handle name) {
    // Exact instances read the dict pointer directly; subclasses, and names missing from the dict,
    // go through Fields.
    if (Py_IS_TYPE(self.ptr(), type)) {
        PyObject **dict = _PyObject_GetDictPtr(self.ptr());
        if (PyObject *v = dict && *dict ? PyDict_GetItemWithError(*dict, name.ptr()) : nullptr) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return Fields(self).get(name);
}

// Returns the offset of a writable T_OBJECT_EX member descriptor, 0 otherwise; 0 can mean "none"
// since the object header sits at offset 0.
Py_ssize_t slot_offset(PyTypeObject *type, py::handle name) {
    PyObject *d = _PyType_Lookup(type, name.ptr());
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type)) return 0;
    PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(d)->d_member;
    return member->type == T_OBJECT_EX && !(member->flags & READONLY) ? member->offset : 0;
}

void Fields::increment(py::handle name) const {
    if (plain(name)) {
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v && PyLong_CheckExact(v)) {
            // Created once on first use and never released, so the constant 1 is shared by every
            // later call.
            static PyObject *one = PyLong_FromLong(1);
            check(PyDict_SetItem(dict_.ptr(), name.ptr(), steal(PyNumber_Add(v, one)).ptr()));
            return;
        }
    }
    set(name, op::add(get(name), py::int_(1)));
}

}  // namespace quor::tk
