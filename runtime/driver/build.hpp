// The host compiler steps for each of the driver's modes.
#pragma once

#include "options.hpp"
#include "toolchain.hpp"

namespace qorcurt::driver {

// Runs the steps that o asks for; the exit status of the driver.
int build(const options& o, const toolchain& t);

}  // namespace qorcurt::driver
