// The clock of a simulated device: what cudaDeviceProp::clockRate reports and
// what clock(), clock64() and the global timer count in kernel code.
#pragma once

namespace qorcurt::internal {

// Cycles per millisecond: a 1 GHz device, so that one cycle is a nanosecond.
constexpr int device_clock_khz = 1000000;

}  // namespace qorcurt::internal
