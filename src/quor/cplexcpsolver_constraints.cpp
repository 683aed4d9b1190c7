// quor.cplexcpsolver, linear, general and constraint-programming constraints
// of CplexCpSolver.
#include "cplexcpsolver.h"

namespace quor::cplexcpsolver {

#define PENDING(fn) \
    py::object fn(tk::Args &) { tk::raise(PyExc_NotImplementedError, py::tuple()); }

PENDING(add_gen_constr_and)
PENDING(add_gen_constr_or)
PENDING(add_gen_constr_xor)
PENDING(add_gen_constr_pwl)
PENDING(add_gen_constr_indicator)
PENDING(add_indicator)
PENDING(add_gen_constr_abs)
PENDING(add_gen_constr_multiply)
PENDING(add_range)
PENDING(calc_lbub_and_expr)
PENDING(add_constr_or)
PENDING(add_no_overlap)
PENDING(add_sos)
PENDING(add_cp_element)
PENDING(add_cp_allowed)
PENDING(add_cp_forbidden)
PENDING(add_cp_inverse)
PENDING(add_cp_implication)
PENDING(add_cp_bool_true_or)
PENDING(add_cp_bool_true_and)
PENDING(add_cp_max)
PENDING(add_cp_min)
PENDING(add_cp_division)
PENDING(add_cp_modulo)
PENDING(add_cp_multiplication)
PENDING(add_cp_all_different)
PENDING(add_cp_constr)
PENDING(add_cp_no_overlap)
PENDING(add_cp_expr_in_domain)

}  // namespace quor::cplexcpsolver
