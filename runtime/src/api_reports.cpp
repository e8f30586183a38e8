// The checking tools' report of an error a CUDA call returned, as the GPU
// checkers make one: the code, its name and text, and the call.
#include "tool_reports.hpp"

#include "internal.hpp"

#include <string>

namespace qorcurt::internal {
namespace {

// The call, from the function the error left: the call itself, the launch,
// or (for a call inlined from the runtime's headers) the program's function
// that made it.
std::string call_of(const std::string& function)
{
    const std::string name = function.substr(0, function.find('('));
    if (name.compare(0, 4, "cuda") == 0) return "CUDA API call to " + name;
    if (name.find("run_kernel") != std::string::npos || name.find("run_lockstep") != std::string::npos)
        return "a kernel launch";
    if (name.compare(0, 9, "qorcurt::") == 0 || name.compare(0, 2, "0x") == 0) return "a CUDA API call";
    return "a CUDA API call in " + function;
}

}  // namespace

void report_api_error(cudaError_t error, const void* caller)
{
    static const bool wanted = env_word("QORCURT_REPORT_API_ERRORS") != "no";
    if (!wanted) return;
    const std::string call = call_of(symbol_name(caller));
    tool_report r;
    r.line(format_text("Program hit %s (error %d) due to \"%s\" on %s.", cudaGetErrorName(error),
                       static_cast<int>(error), cudaGetErrorString(error), call.c_str()));
    r.print();
}

}  // namespace qorcurt::internal
