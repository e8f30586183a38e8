/// @file
/// Small-state xoroshiro engines. xs64ss (xoroshiro64**, 32-bit outputs) is
/// the engine every distribution of the library draws from; xs128pp is the
/// 64-bit xoroshiro128+ engine (parameters 24/16/37, plain-sum output despite
/// its name) with its 2^64-step jump. The all-zero state is a fixed point of
/// both: it yields 0 for ever, and nothing here repairs it.
#pragma once

#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcusplitmix.hpp"

#include <cstdint>

namespace doriduz::random::xoroshiro {

/// The 64-bit state of xoroshiro64**; all-zero, the fixed point, when
/// default-constructed: seed it before drawing.
struct xs64ss_state {
    std::uint32_t s[2];  ///< the state words, used as given: nothing checks for all-zero

    /// All-zero: the engine's fixed point until seeded.
    QORCU_HD constexpr xs64ss_state() : s{0, 0} {}
    /// s[0], s[1] from the 2nd and 3rd SplitMix32 outputs of the seed.
    QORCU_HD explicit xs64ss_state(const std::uint32_t& seed) : s{0, 0}
    {
        std::uint32_t t = seed;
        splitmix32_next(&t);
        s[0] = splitmix32_next(&t);
        s[1] = splitmix32_next(&t);
    }
    /// The words themselves: (0, 0) is the fixed point.
    QORCU_HD constexpr xs64ss_state(const std::uint32_t& a, const std::uint32_t& b) : s{a, b} {}
};

/// The 128-bit state of the xs128pp engine; all-zero, the fixed point, when
/// default-constructed: seed it before drawing.
struct xs128pp_state {
    std::uint64_t s[2];  ///< the state words, used as given: nothing checks for all-zero

    QORCU_HD constexpr xs128pp_state() : s{0, 0} {}
    /// The first SplitMix64 output is skipped; s[0], s[1] are the next two.
    QORCU_HD explicit xs128pp_state(const std::uint64_t& seed) : s{0, 0}
    {
        std::uint64_t t = seed;
        splitmix64_next(&t);
        s[0] = splitmix64_nextint(&t);
        s[1] = splitmix64_nextint(&t);
    }
    /// The words themselves: (0, 0) is the fixed point.
    QORCU_HD constexpr xs128pp_state(const std::uint64_t& a, const std::uint64_t& b) : s{a, b} {}
};

///@{
/// Process-wide states, all-zero until seeded (constant-initialised, so
/// before any code runs); nothing else in the library reads them: the
/// distributions use random::global_randstate.
extern xs64ss_state xs64ss_globalstate;
extern xs128pp_state xs128pp_globalstate;
///@}

namespace detail {
/// The masked right shift keeps k = 0 defined (x | x) without a branch.
QORCU_HD inline std::uint32_t rotl32(const std::uint32_t x, const int k) { return (x << k) | (x >> ((32 - k) & 31)); }
}  // namespace detail

/// One xoroshiro64** output (from the state before the step); advances the state.
QORCU_HD inline std::uint32_t xs64ss_next(xs64ss_state* state)
{
    const std::uint32_t s0 = state->s[0];
    std::uint32_t s1 = state->s[1];
    const std::uint32_t result = detail::rotl32(s0 * 0x9E3779BBu, 5) * 5u;
    s1 ^= s0;
    state->s[0] = detail::rotl32(s0, 26) ^ s1 ^ (s1 << 9);
    state->s[1] = detail::rotl32(s1, 13);
    return result;
}

/// rotl(x, k) for k in 0 ... 63; k = 0 returns x.
QORCU_HD inline std::uint64_t xs128pp_rotl(const std::uint64_t& x, const int& k)
{
    return (x << k) | (x >> ((64 - k) & 63));
}

/// One output, s[0] + s[1] before the step; advances the state.
QORCU_HD inline std::uint64_t xs128pp_next(xs128pp_state* state)
{
    const std::uint64_t s0 = state->s[0];
    std::uint64_t s1 = state->s[1];
    const std::uint64_t result = s0 + s1;
    s1 ^= s0;
    state->s[0] = xs128pp_rotl(s0, 24) ^ s1 ^ (s1 << 16);
    state->s[1] = xs128pp_rotl(s1, 37);
    return result;
}

/// Advances the state by 2^64 steps (128 engine steps through the jump
/// polynomial of the 24/16/37 engine).
QORCU_HD inline void xs128pp_jump(xs128pp_state* state)
{
    // Local, so that device code can index it.
    constexpr std::uint64_t JUMP[2] = {0xDF900294D8F554A5ull, 0x170865DF4B3201FCull};
    std::uint64_t j0 = 0;
    std::uint64_t j1 = 0;
    for (const std::uint64_t word : JUMP) {
        for (int b = 0; b < 64; ++b) {
            if (word & (std::uint64_t{1} << b)) {
                j0 ^= state->s[0];
                j1 ^= state->s[1];
            }
            xs128pp_next(state);
        }
    }
    state->s[0] = j0;
    state->s[1] = j1;
}

///@{
/// Host only: replace the process-wide state by one built from the seed.
void xs64ss_seed(const std::uint32_t& seed);
void xs128pp_seed(const std::uint64_t& seed);
///@}

}  // namespace doriduz::random::xoroshiro
