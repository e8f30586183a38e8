/// @file
/// The library's drawing functions: raw words, integers in a range, uniform
/// and normal floats and doubles, all from the xoroshiro64** engine. Each
/// takes the generator state last, by pointer, and advances it; on the host a
/// null pointer draws from the process-wide global_randstate (all-zero, so
/// returning 0 for ever, until rand_seed). Device code must pass a real state.
#pragma once

#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorxoroshiro.hpp"

#include <cmath>
#include <cstdint>

namespace doriduz::random {

using xoroshiro::xs64ss_state;

/// Host-only process-wide state of the functions below; distinct from
/// xoroshiro::xs64ss_globalstate.
extern xs64ss_state global_randstate;

///@{
/// 2 pi in each precision, twice the library's pif and pi: bits 0x40C90FDB and
/// 0x401921FB54442D19 (the double is one ulp above the nearest to 2 pi).
constexpr float rand_twopif = 2.0f * pif;
constexpr double rand_twopi = 2.0 * pi;
///@}

namespace detail {
QORCU_HD inline xs64ss_state* resolve_state(xs64ss_state* state)
{
#if !QORCU_DEVICE_CODE
    if (state == nullptr) return &global_randstate;
#endif
    return state;
}
}  // namespace detail

/// Host only: global_randstate = xs64ss_state(seed); non-zero for every seed.
void rand_seed(const std::uint32_t& seed);

/// Adds increment to s[0] (wrapping), then takes one engine step: one distinct
/// state per increment from a common parent. Increment 0 equals rand_next.
QORCU_HD inline void rand_state_increment(const int& increment, xs64ss_state* state)
{
    state = detail::resolve_state(state);
    state->s[0] += static_cast<std::uint32_t>(increment);
    xoroshiro::xs64ss_next(state);
}

/// One engine step, output discarded.
QORCU_HD inline void rand_next(xs64ss_state* state) { xoroshiro::xs64ss_next(detail::resolve_state(state)); }

/// One raw 32-bit engine output.
QORCU_HD inline std::uint32_t randui32(xs64ss_state* state)
{
    return xoroshiro::xs64ss_next(detail::resolve_state(state));
}

/// low + (bits 1..16 of one output) mod (high - low): low ... high - 1 for
/// high > low, low ... 2 low - high - 1 for high < low, never more than 65536
/// distinct values (plain modulo, slightly favouring low values). high == low
/// returns low. One engine step in every case.
QORCU_HD inline int randint(const int& low, const int& high, xs64ss_state* state)
{
    const std::uint32_t u = xoroshiro::xs64ss_next(detail::resolve_state(state));
    const int v = static_cast<int>((u >> 1) & 0xFFFFu);
    // Two's-complement wrap written on unsigned words: the same results as a
    // 32-bit int difference and sum, without signed overflow at the extremes.
    const int d = static_cast<int>(static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low));
    const int r = d == 0 ? 0 : v % d;
    return static_cast<int>(static_cast<std::uint32_t>(low) + static_cast<std::uint32_t>(r));
}

/// float(u) * 2^-32 with u rounded to nearest even: [0, 1], exactly 1.0 for
/// the 128 outputs u >= 0xFFFFFF80.
QORCU_HD inline float randf(xs64ss_state* state)
{
    return static_cast<float>(xoroshiro::xs64ss_next(detail::resolve_state(state))) * 0x1p-32f;
}

/// double(u) * 2^-32, exact: [0, 1 - 2^-32]; never 1.
QORCU_HD inline double rand(xs64ss_state* state)
{
    return static_cast<double>(xoroshiro::xs64ss_next(detail::resolve_state(state))) * 0x1p-32;
}

/// Cosine branch of Box-Muller on a = randf, then b = randf: two engine steps
/// per call. a = 0 gives an infinity (sign of the cosine), a = 1 gives zero.
QORCU_HD inline float randnf(xs64ss_state* state)
{
    state = detail::resolve_state(state);
    const float a = randf(state);
    const float b = randf(state);
    const float r = ::sqrtf(-2.0f * ::logf(a));
    return ::cosf(b * rand_twopif) * r;
}

/// The same in double precision on a = rand, then b = rand; a = 0 gives an
/// infinity, a never reaches 1.
QORCU_HD inline double randn(xs64ss_state* state)
{
    state = detail::resolve_state(state);
    const double a = rand(state);
    const double b = rand(state);
    const double r = ::sqrt(-2.0 * ::log(a));
    return ::cos(b * rand_twopi) * r;
}

}  // namespace doriduz::random
