// Device code's way to stop its kernel: __trap() ends the launch with
// cudaErrorLaunchFailure, as on a GPU. A failed assert from <cassert> in a
// kernel needs no header: it ends the launch with cudaErrorAssert.
#pragma once

[[noreturn]] void __trap();
