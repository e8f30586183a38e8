/// @file
/// The "dpr" generators: two small linear congruential generators whose whole
/// state is one signed integer owned by the caller, so that a GPU thread can
/// carry its generator in a single register. The 32-bit one steps
/// (25137 s + 1) mod 2^29, the 64-bit one (1201633 s + 1) mod (2^32 - 1).
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cmath>

namespace doriduz::random::lcg {

/// Like the shared constants: each module its own copy, on the GPU in constant
/// memory, so device code may bind them to const references too.
static constexpr __constant__ int dpr32_mod = 536870912;  ///< 2^29
static constexpr __constant__ int dpr32_mult = 25137;
static constexpr __constant__ long random_dpr64_mod = 4294967295L;  ///< 2^32 - 1
static constexpr __constant__ long random_dpr64_mult = 1201633L;

/// Advances *seed to (25137 * seed + 1) mod 2^29, in 0 ... 2^29 - 1, from any
/// starting value (negative ones included); a null seed does nothing.
QORCU_HD inline void dpr32_nextseed(int* seed)
{
    if (seed == nullptr) return;
    // 2^29 divides 2^32, so the residue of the wrapped 32-bit product is the
    // true one; unsigned arithmetic makes the wrap defined.
    const unsigned t = static_cast<unsigned>(*seed) * static_cast<unsigned>(dpr32_mult) + 1u;
    *seed = static_cast<int>(t & static_cast<unsigned>(dpr32_mod - 1));
}

/// One step, then the new state times 2^-29: in [0, 1], exactly 1.0 for the 16
/// states from 536870896 up. A null seed steps a local 1 and always returns
/// 25138 * 2^-29.
QORCU_HD inline float dpr32_randf(int* seed)
{
    int v = seed != nullptr ? *seed : 1;
    dpr32_nextseed(&v);
    if (seed != nullptr) *seed = v;
    return static_cast<float>(v) * 0x1p-29f;
}

/// Standard normal by the cosine branch of Box-Muller over two steps; infinite
/// when the first step lands on state 0 (once per period). A null seed steps a
/// local 1 and always returns the same value.
QORCU_HD inline float dpr32_randnf(int* seed)
{
    int v = seed != nullptr ? *seed : 1;
    const float a = dpr32_randf(&v);
    const float b = dpr32_randf(&v);
    const float r = sqrtf(-2.0f * logf(a));
    const float result = cosf(b * 0x1.921fb6p+2f) * r;  // 2 pif, bits 0x40C90FDB
    if (seed != nullptr) *seed = v;
    return result;
}

/// Advances *seed to (1201633 * seed + 1) mod (2^32 - 1), in 0 ... 4294967294;
/// a starting value outside that range takes the residue of the wrapped 64-bit
/// product. A null seed does nothing.
QORCU_HD inline void dpr64_nextseed(long* seed)
{
    if (seed == nullptr) return;
    const unsigned long t = static_cast<unsigned long>(*seed) * static_cast<unsigned long>(random_dpr64_mult) + 1ul;
    long r = static_cast<long>(t) % random_dpr64_mod;
    if (r < 0) r += random_dpr64_mod;
    *seed = r;
}

/// One step, then the new state / 4294967294: in [0, 1], exactly 1.0 for the
/// last state. A null seed steps a local 0 and always returns 1 / 4294967294.
QORCU_HD inline double dpr64_randd(long* seed)
{
    long v = seed != nullptr ? *seed : 0;
    dpr64_nextseed(&v);
    if (seed != nullptr) *seed = v;
    return static_cast<double>(v) / 4294967294.0;
}

/// One step, then the new state times 2^-32 (not / 4294967294 as in
/// dpr64_randd): in [0, 1], exactly 1.0 for states above 4294967167. A null
/// seed steps a local 0.
QORCU_HD inline float dpr64_randf(long* seed)
{
    long v = seed != nullptr ? *seed : 0;
    dpr64_nextseed(&v);
    if (seed != nullptr) *seed = v;
    return static_cast<float>(v) * 0x1p-32f;
}

///@{
/// Self-checks: print the first draws of each generator from seed 15.
void test_dprg32();
void test_dprg64();
///@}

}  // namespace doriduz::random::lcg
