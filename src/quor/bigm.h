// Big-M values for rows whose M the caller left open (None or INFINITY).
//
// A model may offer the hook `_expr_bounds(expr) -> (lo, hi)`: the range of a
// number, variable or linear expression over the variables' bounds, with an
// unbounded side given as -inf / inf. A relaxed row then gets the smallest M
// that keeps it valid (at least 1). Without the hook, or for an unbounded
// side, the row keeps INFINITY and the call warns once (the back ends' own
// warning, backend::warn_open_big_m). The hooks of the floating-point back
// ends build their ranges with backend::Range.
#pragma once

#include "toolkit/py.h"

#include <cmath>
#include <utility>

namespace quor::bigm {

inline constexpr double kInfinity = 1e12;

// A number (int, float or one with __float__) as a double.
double as_double(py::handle v);

// None, or a number equal to INFINITY.
bool is_open(py::handle M);

// A number at or beyond +-INFINITY, or not finite (a non-number is not).
bool is_unbounded(py::handle value);

// A row coefficient: an int when the value is integral, else a float.
py::object number(double value);

// M of one relaxed row of addConstrOr on a constraint-programming back end
// when the caller gave none. Domains there are finite: the row's need over
// them, rounded up and at least 1; 10^8 when the expression has no bounds.
py::object finite_domain_m(double need);

// Whether a row of addConstrOr with a side at or beyond INFINITY in size lies beyond what its expression reaches
// over `r`: it never holds, and an M of the side's size would drown its numbers (or pass what HiGHS takes).
inline bool beyond_reach(bool l, double lb, bool u, double ub, std::pair<double, double> r) {
    return (l && std::fabs(lb) >= kInfinity && lb > r.second) || (u && std::fabs(ub) >= kInfinity && ub < r.first);
}

// The big-M rows of one call to `operation` on `model`.
class Rows {
public:
    Rows(py::handle model, const char *operation, py::handle name);

    bool has_hook() const { return static_cast<bool>(hook_); }
    // (lo, hi) of expr; unbounded on both sides without a hook.
    std::pair<double, double> bounds(py::handle expr);
    // M for a row that stays valid with M >= need: max(1, need), or
    // INFINITY (with the warning) when need is not finite.
    py::object m(double need);
    // A bound that is finite as given, else INFINITY with the warning.
    py::object end(double bound);
    // INFINITY, with the warning.
    py::object open();

private:
    void warn();

    py::object hook_;
    const char *operation_;
    py::handle name_;
    bool warned_ = false;
};

}  // namespace quor::bigm
