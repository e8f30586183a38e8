// Constants shared by every module. Each has internal linkage, so every module
// carries its own copy; being constexpr, device code reads them as constants
// of the same value under the same names.
#pragma once

#include "doriduz/qorcu_platform.hpp"

#include <limits>

namespace doriduz {

constexpr int qorcu_defnblocks = 256;   // default GPU blocks of a launch
constexpr int qorcu_defnthreads = 512;  // default GPU threads per block
constexpr int qorcu_defcputhreads = 8;  // most CPU threads a host fill uses

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float finf = std::numeric_limits<float>::infinity();

// One unit in the last place above the double nearest to pi (bits
// 0x400921FB54442D19); results that the library's users compare against
// depend on this exact value.
constexpr double pi = 0x1.921fb54442d19p+1;
constexpr float pif = 0x1.921fb6p+1f;  // the float nearest to pi, bits 0x40490FDB

}  // namespace doriduz
