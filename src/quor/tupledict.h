// Shared pieces of quor.tupledict.
#pragma once

#include "toolkit/module.h"

#include <vector>

namespace quor::tupledict {

// What numpy's `np.sum(values)` gives, computed in one linear pass: numbers
// are summed by numpy from a packed buffer; solver expressions go through
// their package's own n-ary sum; anything else through `np.sum` itself.
// `values` must not be empty.
py::object sum_values(const std::vector<py::object> &values);

}  // namespace quor::tupledict
