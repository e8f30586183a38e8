/// @file
/// Constants shared by every module. Each has internal linkage, so every module
/// carries its own copy: on the host a read-only object, on the GPU a constant
/// in constant memory, so device code may also bind them to const references
/// (the library passes scalars by const reference).
#pragma once

#include "doriduz/qorcu_platform.hpp"

#include <limits>

namespace doriduz {

static constexpr __constant__ int qorcu_defnblocks = 256;   ///< default GPU blocks of a launch
static constexpr __constant__ int qorcu_defnthreads = 512;  ///< default GPU threads per block
static constexpr __constant__ int qorcu_defcputhreads = 8;  ///< most CPU threads a host fill uses

static constexpr __constant__ double nan = std::numeric_limits<double>::quiet_NaN();
static constexpr __constant__ float fnan = std::numeric_limits<float>::quiet_NaN();
static constexpr __constant__ double inf = std::numeric_limits<double>::infinity();
static constexpr __constant__ float finf = std::numeric_limits<float>::infinity();

/// One unit in the last place above the double nearest to pi (bits
/// 0x400921FB54442D19); results that the library's users compare against
/// depend on this exact value.
static constexpr __constant__ double pi = 0x1.921fb54442d19p+1;
static constexpr __constant__ float pif = 0x1.921fb6p+1f;  ///< the float nearest to pi, bits 0x40490FDB

}  // namespace doriduz
