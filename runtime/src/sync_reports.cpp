// A block's launch failures in the checking tools' form: the barrier errors
// and bad masks synccheck reports, and every other failure of a block.
#include "tool_reports.hpp"

#include "internal.hpp"

#include <algorithm>
#include <string>

namespace qorcurt::internal {
namespace {

// The kind line of a block's deadlock: threads at __syncthreads, or lanes
// of a warp-synchronous call whose mask names lanes that exited or wait
// elsewhere.
const char* deadlock_kind(const std::string& what)
{
    if (what.find("wait at __syncthreads") != std::string::npos)
        return "Barrier error detected: divergent threads in block, some wait at __syncthreads that others cannot "
               "reach";
    return "Barrier error detected: a warp-synchronous call waits for lanes of its mask that exited or wait "
           "elsewhere";
}

}  // namespace

void report_block_failure(const void* kernel, block_failure kind, const std::string& where, const std::string& what)
{
    tool_report r;
    switch (kind) {
    case block_failure::barrier: r.line(deadlock_kind(what)); break;
    case block_failure::mask: r.line("Invalid mask in a warp-synchronous call"); break;
    case block_failure::launch: r.line("Launch failure"); break;
    }
    r.detail(at_kernel(kernel));
    r.detail(where);
    if (kind != block_failure::barrier) {
        r.detail(what);
    } else {
        for (std::size_t start = 0; start < what.size();) {
            const std::size_t end = std::min(what.find("; ", start), what.size());
            r.detail(what.substr(start, end - start));
            start = end + 2;
        }
    }
    r.print();
}

}  // namespace qorcurt::internal
