/// @file
/// Status codes returned by the library's functions that report success. Host
/// code picks between them (`ok ? qorcu_success : qorcu_failure`), so they stay
/// plain constants rather than device constant-memory objects, which host code
/// may not read through such an lvalue under nvcc.
#pragma once

namespace doriduz {

constexpr int qorcu_success = 1;   ///< all that was asked was done
constexpr int qorcu_meh = 0;       ///< neutral: neither success nor failure
constexpr int qorcu_failure = -1;  ///< some or all of it was not

}  // namespace doriduz
