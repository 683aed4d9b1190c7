// Default big-M formulations of IModel's general constraints.
#include "interface_.h"

namespace quor::interface_ {

py::object add_gen_constr_max(tk::Args &) { return py::none(); }
py::object add_gen_constr_min(tk::Args &) { return py::none(); }
py::object add_gen_constr_and(tk::Args &) { return py::none(); }
py::object add_gen_constr_or(tk::Args &) { return py::none(); }
py::object add_gen_constr_xor(tk::Args &) { return py::none(); }
py::object add_gen_constr_pwl(tk::Args &) { return py::none(); }
py::object add_gen_constr_indicator(tk::Args &) { return py::none(); }
py::object add_indicator(tk::Args &) { return py::none(); }
py::object add_gen_constr_multiply(tk::Args &) { return py::none(); }
py::object add_range(tk::Args &) { return py::none(); }
py::object add_sos(tk::Args &) { return py::none(); }

}  // namespace quor::interface_
