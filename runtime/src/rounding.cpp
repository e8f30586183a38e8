// The directed-rounding arithmetic intrinsics: each operation rounded once in
// the named direction, by the FPU in that rounding mode. The operands are read
// from volatile objects after the mode is set and the result is written to one
// before it is restored, so that the compiler can neither fold the operation
// nor move it out of the mode; the mode is the calling thread's own and no
// fiber switch can come between.
#include "qorcurt/runtime.hpp"

#include <cfenv>
#include <cmath>

namespace {

template <typename T, typename Op>
T in_mode(int mode, Op op)
{
    const int saved = std::fegetround();
    static_cast<void>(std::fesetround(mode));
    const volatile T result = op();
    static_cast<void>(std::fesetround(saved));
    return result;
}

}  // namespace

#define QORCURT_DIRECTED(name, T, suffix, mode)                                    \
    T name##_##suffix(T x, T y)                                                    \
    {                                                                              \
        const volatile T a = x, b = y;                                             \
        return in_mode<T>(mode, [&] { return static_cast<T>(QORCURT_OP(a, b)); }); \
    }
#define QORCURT_DIRECTED_MODES(name, T)        \
    QORCURT_DIRECTED(name, T, rd, FE_DOWNWARD) \
    QORCURT_DIRECTED(name, T, ru, FE_UPWARD)   \
    QORCURT_DIRECTED(name, T, rz, FE_TOWARDZERO)

#define QORCURT_OP(a, b) (a) + (b)
QORCURT_DIRECTED_MODES(__fadd, float)
QORCURT_DIRECTED_MODES(__dadd, double)
#undef QORCURT_OP
#define QORCURT_OP(a, b) (a) - (b)
QORCURT_DIRECTED_MODES(__fsub, float)
QORCURT_DIRECTED_MODES(__dsub, double)
#undef QORCURT_OP
#define QORCURT_OP(a, b) (a) * (b)
QORCURT_DIRECTED_MODES(__fmul, float)
QORCURT_DIRECTED_MODES(__dmul, double)
#undef QORCURT_OP
#define QORCURT_OP(a, b) (a) / (b)
QORCURT_DIRECTED_MODES(__fdiv, float)
QORCURT_DIRECTED_MODES(__ddiv, double)
#undef QORCURT_OP
#undef QORCURT_DIRECTED_MODES
#undef QORCURT_DIRECTED

#define QORCURT_DIRECTED_UNARY(name, T, suffix, mode, expr)            \
    T name##_##suffix(T x)                                             \
    {                                                                  \
        const volatile T a = x;                                        \
        return in_mode<T>(mode, [&] { return static_cast<T>(expr); }); \
    }
#define QORCURT_DIRECTED_UNARY_MODES(name, T, expr)        \
    QORCURT_DIRECTED_UNARY(name, T, rd, FE_DOWNWARD, expr) \
    QORCURT_DIRECTED_UNARY(name, T, ru, FE_UPWARD, expr)   \
    QORCURT_DIRECTED_UNARY(name, T, rz, FE_TOWARDZERO, expr)
QORCURT_DIRECTED_UNARY_MODES(__fsqrt, float, std::sqrt(static_cast<float>(a)))
QORCURT_DIRECTED_UNARY_MODES(__dsqrt, double, std::sqrt(static_cast<double>(a)))
QORCURT_DIRECTED_UNARY_MODES(__frcp, float, 1.0f / a)
QORCURT_DIRECTED_UNARY_MODES(__drcp, double, 1.0 / a)
#undef QORCURT_DIRECTED_UNARY_MODES
#undef QORCURT_DIRECTED_UNARY

#define QORCURT_DIRECTED_FMA(name, T, suffix, mode)                                                                 \
    T name##_##suffix(T x, T y, T z)                                                                                \
    {                                                                                                               \
        const volatile T a = x, b = y, c = z;                                                                       \
        return in_mode<T>(mode, [&] { return std::fma(static_cast<T>(a), static_cast<T>(b), static_cast<T>(c)); }); \
    }
QORCURT_DIRECTED_FMA(__fmaf, float, rd, FE_DOWNWARD)
QORCURT_DIRECTED_FMA(__fmaf, float, ru, FE_UPWARD)
QORCURT_DIRECTED_FMA(__fmaf, float, rz, FE_TOWARDZERO)
QORCURT_DIRECTED_FMA(__fma, double, rd, FE_DOWNWARD)
QORCURT_DIRECTED_FMA(__fma, double, ru, FE_UPWARD)
QORCURT_DIRECTED_FMA(__fma, double, rz, FE_TOWARDZERO)
#undef QORCURT_DIRECTED_FMA
