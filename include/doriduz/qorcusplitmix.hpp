/// @file
/// SplitMix generators: tiny counter-based mixers used to turn one seed word
/// into well-spread engine states. The state is a bare integer owned by the
/// caller; each call advances it by the golden-ratio increment.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cstdint>

namespace doriduz::random::xoroshiro {

/// One step of the 32-bit variant (shifts 16, 15, 15); from state 0 it returns
/// 0x64625032, then 0xD9C0799C.
QORCU_HD inline std::uint32_t splitmix32_next(std::uint32_t* state)
{
    std::uint32_t z = (*state += 0x9E3779B9u);
    z = (z ^ (z >> 16)) * 0x21F0AAADu;
    z = (z ^ (z >> 15)) * 0x735A2D97u;
    return z ^ (z >> 15);
}

/// Skips one SplitMix64 output: only the state advances.
QORCU_HD inline void splitmix64_next(std::uint64_t* state) { *state += 0x9E3779B97F4A7C15ull; }

/// One step of standard SplitMix64; from state 0 it returns 0xE220A8397B1DCDAF.
QORCU_HD inline std::uint64_t splitmix64_nextint(std::uint64_t* state)
{
    std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace doriduz::random::xoroshiro
