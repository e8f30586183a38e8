// Total 32-bit integer arithmetic for the int vectors. Include a vector header
// (<doriduz/cuvec2i.hpp> and its siblings) instead.
//
// Signed overflow and division by zero are undefined in C++ (and a trap on
// some hosts), so the int vectors route every element operation through
// these: sums, differences, products and negations wrap in two's complement
// (computed in unsigned and converted back), a zero divisor gives 0, and the
// smallest int divided by -1 wraps to the smallest int. Every result that
// fits is the ordinary one.
#pragma once

#ifndef QORCU_HD
#error \
    "doriduz/detail/int_wrap.hpp is private: include <doriduz/cuvec2i.hpp>, <doriduz/cuvec3i.hpp> or <doriduz/cuvec4i.hpp>"
#endif

namespace doriduz::detail {

QORCU_HD inline int int_from_bits(unsigned int u) { return static_cast<int>(u); }

QORCU_HD inline int wrap_add(int a, int b)
{
    return int_from_bits(static_cast<unsigned int>(a) + static_cast<unsigned int>(b));
}
QORCU_HD inline int wrap_sub(int a, int b)
{
    return int_from_bits(static_cast<unsigned int>(a) - static_cast<unsigned int>(b));
}
QORCU_HD inline int wrap_mul(int a, int b)
{
    return int_from_bits(static_cast<unsigned int>(a) * static_cast<unsigned int>(b));
}
QORCU_HD inline int wrap_neg(int a) { return int_from_bits(0u - static_cast<unsigned int>(a)); }

// Truncates toward zero; 0 when b is 0; -a (wrapped) when b is -1.
QORCU_HD inline int wrap_div(int a, int b)
{
    if (b == 0) return 0;
    if (b == -1) return wrap_neg(a);
    return a / b;
}

}  // namespace doriduz::detail
