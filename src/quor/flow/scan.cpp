// Range scans of the id and capacity batches the flow facades hand over.
#include "flow/flow.h"
#include "toolkit/portable.h"

#include <type_traits>

namespace quor::flow {
namespace {

// Blocks are scanned with a sign-bit reduction, no branch per item (v is
// outside iff v < 0 or v - end >= 0); the block holding a stray item is
// scanned again.
template <typename T>
inline py::ssize_t scan(const T *p, py::ssize_t n, unsigned long long end) {
    using U = std::make_unsigned_t<T>;
    constexpr U sign = U(1) << (8 * sizeof(T) - 1);
    // An end beyond T's range leaves only the sign to test.
    const bool below_only = end >= sign;
    const U e = below_only ? 0 : static_cast<U>(end);
    constexpr py::ssize_t block = 4096;
    for (py::ssize_t lo = 0; lo < n; lo += block) {
        py::ssize_t hi = std::min(n, lo + block);
        U bits = 0;
        if (below_only)
            for (py::ssize_t i = lo; i < hi; ++i) bits |= static_cast<U>(p[i]);
        else
            for (py::ssize_t i = lo; i < hi; ++i) {
                U v = static_cast<U>(p[i]);
                bits |= v | ~(v - e);
            }
        if (!(bits & sign)) continue;
        for (py::ssize_t i = lo; i < hi; ++i)
            if (p[i] < 0 || static_cast<unsigned long long>(p[i]) >= end) return i;
    }
    return -1;
}

}  // namespace

QUOR_AVX2_CLONES py::ssize_t first_outside(const std::int32_t *p, py::ssize_t n, unsigned long long end) {
    return scan(p, n, end);
}

QUOR_AVX2_CLONES py::ssize_t first_outside(const std::int64_t *p, py::ssize_t n, unsigned long long end) {
    return scan(p, n, end);
}

}  // namespace quor::flow
