// Status codes returned by the library's functions that report success.
#pragma once

#include "doriduz/qorcu_platform.hpp"

namespace doriduz {

static constexpr __constant__ int qorcu_success = 1;
static constexpr __constant__ int qorcu_meh = 0;  // neutral: neither success nor failure
static constexpr __constant__ int qorcu_failure = -1;

}  // namespace doriduz
