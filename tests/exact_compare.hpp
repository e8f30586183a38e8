// Exact comparison of floating-point results: the scalar and complex rules are
// stated to the bit (signed zeros, the last place of pi), so the tests compare
// bits, not values.
#pragma once

#include "doriduz/qorcu_platform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace doriduz_test {

template <typename T>
using same_size_uint = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

template <typename T>
same_size_uint<T> bits_of(const T& v)
{
    same_size_uint<T> u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

template <typename T>
bool same_value(const T& a, const T& b)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
        return bits_of(a) == bits_of(b);
    } else {
        return a == b;
    }
}

template <typename T>
std::string exact_text(const T& v)
{
    if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g (%a)", static_cast<double>(v), static_cast<double>(v));
        return buf;
    } else {
        return std::to_string(v);
    }
}

// Same bits, or both NaN with any payload.
template <typename T>
testing::AssertionResult same_value_format(const char* actual_text, const char* expected_text, const T& actual,
                                           const T& expected)
{
    if (same_value(actual, expected)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual_text << " is " << exact_text(actual) << ", expected " << expected_text
                                       << " = " << exact_text(expected);
}

#define EXPECT_SAME(actual, expected) EXPECT_PRED_FORMAT2(doriduz_test::same_value_format, actual, expected)

// Maps the bits onto an unsigned order that follows the values, so that
// neighbouring values differ by 1 (and -0 and +0 by 1).
template <typename T>
same_size_uint<T> ordered_bits(const T& v)
{
    const same_size_uint<T> u = bits_of(v);
    const same_size_uint<T> sign = same_size_uint<T>(1) << (8 * sizeof(T) - 1);
    return (u & sign) != 0 ? ~u : u | sign;
}

// Distance in units in the last place between two non-NaN values.
template <typename T>
same_size_uint<T> ulp_distance(const T& a, const T& b)
{
    const same_size_uint<T> oa = ordered_bits(a);
    const same_size_uint<T> ob = ordered_bits(b);
    return oa > ob ? oa - ob : ob - oa;
}

// A kernel's result against the host's for the same call: bit for bit on the
// CPU runtime. A GPU's math functions round differently and it may fuse a
// multiply and an add, so there a few units in the last place are allowed, or
// a few dozen epsilons of an O(1) scale where a formula cancels (sin near 0).
template <typename T>
testing::AssertionResult matches_host_format(const char* device_text, const char* host_text, const T& device,
                                             const T& host)
{
#if QORCU_BACKEND_CUDA
    if constexpr (std::is_floating_point_v<T>) {
        const T slack = 64 * std::numeric_limits<T>::epsilon() * (1 + std::fabs(host));
        if (!std::isnan(device) && !std::isnan(host) &&
            (ulp_distance(device, host) <= 4 || std::fabs(device - host) <= slack))
            return testing::AssertionSuccess();
    }
#endif
    return same_value_format(device_text, host_text, device, host);
}

#define EXPECT_MATCHES_HOST(device, host) EXPECT_PRED_FORMAT2(doriduz_test::matches_host_format, device, host)

}  // namespace doriduz_test
