// What quor.variable_scip and quor.scipsolver share.
#pragma once

#include "backend_common.h"

#include <string>

namespace quor::scip {

// An instance of SCIPVar (false before quor.variable_scip is loaded).
bool is_wrapper(py::handle o);
// The pyscipopt Variable a SCIPVar wraps (borrowed); anything else as it is.
py::handle wrapped(py::handle o);
// SCIPVar itself (null before quor.variable_scip is loaded).
py::handle wrapper_class();
// A new SCIPVar(var, model); quor.variable_scip must be loaded.
py::object make_wrapper(py::handle var, py::handle model);
// The offset in an instance of the slot `name` that class `cls` declares.
inline Py_ssize_t slot_offset(py::handle cls, const char *name) {
    if (Py_ssize_t at = tk::slot_offset(reinterpret_cast<PyTypeObject *>(cls.ptr()), tk::unicode(name))) return at;
    tk::raise(PyExc_RuntimeError, std::string("no slot ") + name);
}

// Values kept per pyscipopt model until the model is collected.
class ByModel {
public:
    // The entry (weak reference, values...) for `model`, borrowed; null when none is kept.
    PyObject *entry(py::handle model) const {
        if (empty()) return nullptr;
        PyObject *entry = PyDict_GetItemWithError(map_, key(model).ptr());
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        return entry;
    }
    // The first value, borrowed; null when none is kept.
    PyObject *get(py::handle model) const {
        PyObject *e = entry(model);
        return e ? PyTuple_GET_ITEM(e, 1) : nullptr;
    }
    void set(py::handle model, std::initializer_list<py::handle> values) {
        if (!map_ && !(map_ = PyDict_New())) throw py::error_already_set();
        py::object id = key(model);
        py::object forget =
            tk::import("functools").attr("partial")(tk::get_attr(tk::borrow(map_), QUOR_STR("pop")), id);
        py::tuple entry(1 + values.size());
        entry[0] = tk::steal(PyWeakref_NewRef(model.ptr(), forget.ptr()));
        size_t i = 1;
        for (py::handle v : values) entry[i++] = v;
        tk::check(PyDict_SetItem(map_, id.ptr(), entry.ptr()));
    }
    void drop(py::handle model) {
        if (empty()) return;
        if (PyDict_DelItem(map_, key(model).ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    bool empty() const { return !map_ || PyDict_GET_SIZE(map_) == 0; }

private:
    static py::object key(py::handle model) { return tk::steal(PyLong_FromVoidPtr(model.ptr())); }
    PyObject *map_ = nullptr;  // id(model) -> (weak reference, values...); lives as long as the module
};

// pyscipopt models that read(), clear() or close() (`how`) replaced: their
// variables and rows are refused by name (the model lives on for whoever holds
// them), for every use or, unless `every_use`, for the values of their solve.
void mark_replaced(py::handle model, const char *how, bool every_use);
// A SCIPVar's model.
py::object wrapper_model(py::handle o);
// Whether any model is replaced so.
bool any_replaced();
// Refuses, when `model` was replaced, the operation on its variable or
// constraint `kind` named `name`; a read of a `value` whatever replaced it.
void check_not_replaced(py::handle model, const char *kind, py::handle name, const char *operation, bool value = false);

// The last solution of a model changed since its solve (SCIP drops it when it
// takes a change), or of a solve stopped without one: its objective value
// (None without a solution) and a dict of its variables' values by address
// (None without a solution).
void keep_solution(py::handle model, py::handle objective, py::handle values);
void drop_solution(py::handle model);
// (objective, values) kept for `model`, or null while it holds its solve.
PyObject *kept_solution(py::handle model);
// The kept value of `var` (a pyscipopt Variable); RuntimeError when the last
// solve left none for it.
py::object kept_value(PyObject *kept, py::handle var, const char *operation);
// model.getVal(e) for a pyscipopt Variable or expression `e`, model.getObjVal()
// for none; RuntimeError naming `operation` and `var` (e's first variable, or
// null) when the model holds no solution.
py::object solution_value(py::handle model, py::handle e, py::handle var, const char *operation);
// Whether a failed read of `model` failed for want of a solution: then
// RuntimeError naming `operation` and `what`; else nothing.
void refuse_without_solution(py::handle model, const char *operation, const std::string &what);

}  // namespace quor::scip
