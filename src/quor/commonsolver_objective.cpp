// CommonModelSolver's objectives summed before the solver sees them.
#include "commonsolver.h"

#include <cmath>
#include <string>

namespace quor::commonsolver {

// The running sums are kept beside the list of stored objectives they belong to (clear() makes a new list).
void check_objective_sum(py::handle self, const Expr &e, const char *operation) {
    const double limit = backend::objective_limit(self, false), constant_limit = backend::objective_limit(self, true);
    if (std::isinf(limit) && std::isinf(constant_limit)) return;
    py::object stored = tk::get_attr(self, QUOR_STR("_objective_n_list"));
    PyObject *held = tk::dict_item(self.ptr(), QUOR_STR("_CommonModelSolver__objective_sums"));
    const bool same = held && PyTuple_Check(held) && PyTuple_GET_ITEM(held, 0) == stored.ptr();
    py::dict sums = same ? tk::borrow(PyTuple_GET_ITEM(held, 1)) : py::dict();
    double constant = (same ? PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(held, 2)) : 0.0) + e.constant.d;
    auto refuse = [&](const char *what, double value, double limit) {
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " of the objective" +
                                        (same ? "s' weighted sum" : "") + " reaches what the solver reads as infinite (" +
                                        py::cast<std::string>(tk::repr(py::float_(value))) + ", at least " +
                                        py::cast<std::string>(tk::repr(py::float_(limit))) + ")");
    };
    if (!(std::fabs(constant) < constant_limit)) refuse("the constant", constant, constant_limit);
    py::dict added;
    PyObject *var = nullptr, *coeff = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(e.terms.ptr(), &pos, &var, &coeff);) {
        PyObject *old = PyDict_GetItemWithError(sums.ptr(), var);
        if (!old && PyErr_Occurred()) throw py::error_already_set();
        double total = (old ? PyFloat_AS_DOUBLE(old) : 0.0) + PyFloat_AS_DOUBLE(coeff);
        if (!(std::fabs(total) < limit)) refuse("a coefficient", total, limit);
        added[var] = py::float_(total);
    }
    tk::check(PyDict_Update(sums.ptr(), added.ptr()));
    tk::set_attr(self, QUOR_STR("_CommonModelSolver__objective_sums"), py::make_tuple(stored, sums, py::float_(constant)));
}

}  // namespace quor::commonsolver
