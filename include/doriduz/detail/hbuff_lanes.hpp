// One worker's share of a host random fill, drawn in eight lanes of the
// worker's single xoroshiro64** stream: lane l starts from the state jumped
// ahead to its chunk, so the values and the final state are those of the
// plain loop. AVX2 is chosen at run time; short shares, other CPUs and a
// forced scalar mode take the plain loop. Include
// <doriduz/qorcurandom1_hbuff.hpp> instead.
#pragma once

#ifndef QORCU_HD
#error "doriduz/detail/hbuff_lanes.hpp is private: include <doriduz/qorcurandom1_hbuff.hpp>"
#endif

#include "doriduz/qorxoroshiro.hpp"

#include <cstdint>

namespace doriduz::detail {

// Advances the state by steps engine steps (a GF(2) matrix power, about 16
// table look-ups per set bit of steps).
void xs64ss_advance(random::xoroshiro::xs64ss_state* state, std::uint64_t steps);

// Fill out[0 ... n-1] with n draws (2n engine steps for the normals) from
// state and leave state after the last one; n <= 0 writes nothing.
void share_randf(float* out, std::int64_t n, random::xoroshiro::xs64ss_state* state);
void share_rand(double* out, std::int64_t n, random::xoroshiro::xs64ss_state* state);
void share_randnf(float* out, std::int64_t n, random::xoroshiro::xs64ss_state* state);
void share_randn(double* out, std::int64_t n, random::xoroshiro::xs64ss_state* state);
void share_randint(int* out, std::int64_t n, int low, int high, random::xoroshiro::xs64ss_state* state);

// True when this CPU runs the lanes (AVX2) and the scalar path is not forced.
bool lanes_active();

// For tests and benchmarks: on = every share takes the plain loop. Not to be
// flipped while a fill runs.
void force_scalar_fills(bool on);

}  // namespace doriduz::detail
