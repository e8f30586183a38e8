// <cooperative_groups/memcpy_async.h> of the CPU runtime: a group's copy,
// cg::memcpy_async, and its waits cg::wait and cg::wait_prior (see
// qorcurt/detail/async_copy.hpp).
#pragma once

#include <qorcurt/runtime.hpp>
#include <qorcurt/detail/async_copy.hpp>
