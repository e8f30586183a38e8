// Inline PTX in users' CUDA code: the few statements programs write by hand
// (reads of the clocks, the global timer and the lane's special registers,
// memory fences, trap) become calls of the CPU runtime; any other PTX is
// refused by name, since a host compiler would take it for its own assembly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorcurt::driver {

// An asm statement's parts: its template (string literals joined, escapes
// undone), its output operands' expressions and whether it has inputs.
struct asm_statement {
    std::string code;
    std::vector<std::string> outputs;
    bool has_inputs = false;
};

// Whether the template is PTX rather than the host's assembly: a first
// instruction with a dotted type suffix (mov.u32) or a braced block.
bool is_ptx(std::string_view code);

// The C++ expression that does what the statement does, or nothing when the
// CPU runtime has no form of it.
std::optional<std::string> ptx_replacement(const asm_statement& statement);

}  // namespace qorcurt::driver
