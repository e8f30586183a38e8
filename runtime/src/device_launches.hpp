// Launches made by kernel code. They wait while the grid that made them
// runs and run when it is done, before its launch returns: a child grid runs
// after its launch point and completes before its parent does, the order the
// programming guide gives, and the one a CPU can keep without running a grid
// inside another.
#pragma once

#include "qorcurt/runtime.hpp"

#include <vector>

namespace qorcurt::internal {

// The launches a grid made, children in launch order, then the tail launches.
struct device_launches {
    std::vector<detail::stream_work> children;
    std::vector<detail::stream_work> tails;
    bool empty() const { return children.empty() && tails.empty(); }
};

// While a grid runs: its nesting depth (0 for a grid the host launched),
// which launches from its kernel code are checked against.
class grid_depth_scope {
public:
    grid_depth_scope();
    ~grid_depth_scope();
    grid_depth_scope(const grid_depth_scope&) = delete;
    grid_depth_scope& operator=(const grid_depth_scope&) = delete;
};

// The launches the grid that just ran made, with the launch lock held.
device_launches take_device_launches();

// Runs them after the lock is released (each may launch more in turn) unless
// the grid failed; returns the grid's outcome, else the first failure.
cudaError_t run_device_launches(device_launches launches, cudaError_t grid_outcome);

// Kernel code's streams: the default ones, the tail-launch and
// fire-and-forget streams, and those it created (one handle stands for them
// all, as device streams are private to their block).
detail::stream_dispatch device_stream_dispatch(cudaStream_t stream);
cudaError_t create_device_stream(cudaStream_t* stream, unsigned int flags);
bool is_device_stream(cudaStream_t stream);

}  // namespace qorcurt::internal
