// Status codes returned by the library's functions that report success.
#pragma once

namespace doriduz {

constexpr int qorcu_success = 1;
constexpr int qorcu_meh = 0;  // neutral: neither success nor failure
constexpr int qorcu_failure = -1;

}  // namespace doriduz
