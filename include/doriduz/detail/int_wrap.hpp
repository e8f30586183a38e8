// Total 32-bit integer arithmetic for the int vectors. Signed overflow and
// division by zero are undefined in C++ (and a trap on some hosts), so the
// int vectors route every element operation through these: sums, differences,
// products and negations wrap in two's complement (computed in unsigned and
// converted back), a zero divisor gives 0, and the smallest int divided by -1
// wraps to the smallest int. Every result that fits is the ordinary one.
#pragma once

#include "doriduz/qorcu_platform.hpp"

namespace doriduz {
namespace cuvec_intwrap {

QORCU_HD inline int from_bits(unsigned int u) { return static_cast<int>(u); }

QORCU_HD inline int add(int a, int b) { return from_bits(static_cast<unsigned int>(a) + static_cast<unsigned int>(b)); }
QORCU_HD inline int sub(int a, int b) { return from_bits(static_cast<unsigned int>(a) - static_cast<unsigned int>(b)); }
QORCU_HD inline int mul(int a, int b) { return from_bits(static_cast<unsigned int>(a) * static_cast<unsigned int>(b)); }
QORCU_HD inline int neg(int a) { return from_bits(0u - static_cast<unsigned int>(a)); }

// Truncates toward zero; 0 when b is 0; -a (wrapped) when b is -1.
QORCU_HD inline int div(int a, int b)
{
    if (b == 0) return 0;
    if (b == -1) return neg(a);
    return a / b;
}

}  // namespace cuvec_intwrap
}  // namespace doriduz
