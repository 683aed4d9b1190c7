// CommonModelSolver's objectives summed before the solver sees them.
#include "commonsolver.h"

#include <cmath>
#include <string>

namespace quor::commonsolver {

void check_objective_sum(py::handle self, const Expr &e, const char *operation) {
    const double limit = backend::objective_limit(self, false), constant_limit = backend::objective_limit(self, true);
    if (std::isinf(limit) && std::isinf(constant_limit)) return;
    py::object stored = tk::get_attr(self, QUOR_STR("_objective_n_list"));
    const bool alone = PySequence_Size(stored.ptr()) == 0;
    py::dict sums = tk::steal(PyDict_Copy(e.terms.ptr()));
    double constant = e.constant.d;
    for (py::handle objective : stored) {  // each read at its own call
        Expr o;
        read_expr(objective, o, operation);
        constant += o.constant.d;
        PyObject *var = nullptr, *coeff = nullptr;
        for (Py_ssize_t pos = 0; PyDict_Next(o.terms.ptr(), &pos, &var, &coeff);) {
            PyObject *old = PyDict_GetItemWithError(sums.ptr(), var);
            if (!old && PyErr_Occurred()) throw py::error_already_set();
            sums[var] = py::float_((old ? PyFloat_AS_DOUBLE(old) : 0.0) + PyFloat_AS_DOUBLE(coeff));
        }
    }
    auto refuse = [&](const char *what, double value, double limit) {
        tk::raise(PyExc_ValueError, std::string(operation) + ": " + what + " of the objective" +
                                        (alone ? "" : "s' weighted sum") + " reaches what the solver reads as infinite (" +
                                        py::cast<std::string>(tk::repr(py::float_(value))) + ", at least " +
                                        py::cast<std::string>(tk::repr(py::float_(limit))) + ")");
    };
    if (!(std::fabs(constant) < constant_limit)) refuse("the constant", constant, constant_limit);
    PyObject *var = nullptr, *coeff = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(sums.ptr(), &pos, &var, &coeff);)
        if (!(std::fabs(PyFloat_AS_DOUBLE(coeff)) < limit)) refuse("a coefficient", PyFloat_AS_DOUBLE(coeff), limit);
}

}  // namespace quor::commonsolver
