// quor.cpsolver, linear and general constraints of CpModelSolver.
#include "cpsolver.h"

namespace quor::cpsolver {

// (self, lin_expr, name)
py::object add_constr(tk::Args &a) {
    py::handle self = a[0];
    named(on_model(self, QUOR_STR("add"), a[1]), a[2]);
    count_constraint(self);
    return py::none();
}

// (self, lin_exprs, name)
py::object add_constrs(tk::Args &a) {
    py::handle self = a[0], exprs = a[1], name = a[2];
    if (!tk::truth(a.global(QUOR_STR("is_list_or_tuple"))(exprs)) && !tk::truth(a.global(QUOR_STR("is_generator"))(exprs)))
        tk::raise(PyExc_RuntimeError, "constraint conditions are not a set or list");
    py::object add = method(self, QUOR_STR("addConstr"));
    py::object name_of = a.global(QUOR_STR("name_str_filter_empty"));
    long long i = 0;
    for (py::handle item : exprs) add(item, py::arg("name") = name_of(name, i++));
    return py::none();
}

}  // namespace quor::cpsolver
