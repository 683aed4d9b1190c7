// The compiler extensions quor uses, in one place: the GCC/Clang spelling,
// the MSVC one, and plain C++ for any other compiler.
#pragma once

#include <limits>
#include <type_traits>

#if defined(__GNUC__) || defined(__clang__)

// A condition that is almost never true (error paths).
#define QUOR_UNLIKELY(cond) __builtin_expect(!!(cond), 0)
#define QUOR_NOINLINE __attribute__((noinline))
#define QUOR_ALWAYS_INLINE inline __attribute__((always_inline))
// A function UBSan leaves alone.
#define QUOR_NO_SANITIZE_UNDEFINED __attribute__((no_sanitize("undefined")))
// A function whose callers do not see its body, even with link-time
// optimisation (they cannot tell, for one, that it never returns).
#if defined(__clang__)
#define QUOR_OPAQUE __attribute__((noinline))
#else
#define QUOR_OPAQUE __attribute__((noipa))
#endif
// Reading a field that the Python headers mark deprecated.
#define QUOR_DEPRECATED_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QUOR_DEPRECATED_END _Pragma("GCC diagnostic pop")

#elif defined(_MSC_VER)

#define QUOR_UNLIKELY(cond) (!!(cond))
#define QUOR_NOINLINE __declspec(noinline)
#define QUOR_ALWAYS_INLINE __forceinline
#define QUOR_NO_SANITIZE_UNDEFINED
#define QUOR_OPAQUE __declspec(noinline)
#define QUOR_DEPRECATED_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define QUOR_DEPRECATED_END __pragma(warning(pop))

#else

#define QUOR_UNLIKELY(cond) (!!(cond))
#define QUOR_NOINLINE
#define QUOR_ALWAYS_INLINE inline
#define QUOR_NO_SANITIZE_UNDEFINED
#define QUOR_OPAQUE
#define QUOR_DEPRECATED_BEGIN
#define QUOR_DEPRECATED_END

#endif

// The running thread's pointer, read without a call: it differs between the
// threads alive. Left undefined where the compiler does not offer it.
#if defined(__has_builtin) && !defined(_MSC_VER)
#if __has_builtin(__builtin_thread_pointer)
#define QUOR_THREAD_POINTER() __builtin_thread_pointer()
#endif
#endif

// A function also built for AVX2, the variant picked when the module loads,
// where the compiler and the loader can do that (GCC/Clang, x86-64 ELF);
// elsewhere the one portable build.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && defined(__ELF__)
#define QUOR_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUOR_AVX2_CLONES
#endif

namespace quor::tk {

// out = a + b; true when the exact sum does not fit T (out is then unspecified).
template <typename T>
inline bool add_overflow(T a, T b, T *out) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_add_overflow(a, b, out);
#else
    if (b > 0 ? a > std::numeric_limits<T>::max() - b : a < std::numeric_limits<T>::min() - b) return true;
    *out = a + b;
    return false;
#endif
}

}  // namespace quor::tk
