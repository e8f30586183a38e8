/*
 * Recognises PTX by the start of a template and translates a fixed set of statements into C++
 * expression text. The template is first brought to one spelling, then looked up whole: in one
 * table when the statement has no outputs, or by the register name of a mov when it has one. What
 * matches no entry exactly gives no replacement, and the caller decides what follows.
 */
#include "inline_ptx.hpp"

#include <cctype>
#include <map>

namespace qorcurt::driver {

namespace {

// The template with each run of blanks as one space, none next to , and ;,
// and no ; at the end.
std::string squeezed(std::string_view code)
{
    // A blank is only noted, then written when a character follows that needs it, which drops
    // leading and trailing blanks. "mov.u64  %0, %%clock64;\n" becomes "mov.u64 %0,%%clock64". A
    // semicolon between two statements stays, so such a pair matches no single entry.
    std::string out;
    bool blank = false;
    for (const char c : code) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            blank = true;
            continue;
        }
        const bool joins = c == ',' || c == ';';
        if (blank && !joins && !out.empty() && out.back() != ',' && out.back() != ';') out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ';') out.pop_back();
    return out;
}

// What reading each special register is on the CPU runtime.
const std::map<std::string, std::string, std::less<>>& special_registers()
{
    // For lane 3 the masks are eq 8, lt 7, le 15, gt 0xFFFFFFF0 and ge 0xFFFFFFF8. Writing le and
    // gt with 2u keeps the shift count below 32: in lane 31, 2u << 31 wraps to 0, and subtracting
    // 1 sets all bits.
    static const std::map<std::string, std::string, std::less<>> registers{
        {"globaltimer", "::qorcurt::detail::global_timer_ns()"},
        {"globaltimer_lo", "static_cast<unsigned int>(::qorcurt::detail::global_timer_ns())"},
        {"globaltimer_hi", "static_cast<unsigned int>(::qorcurt::detail::global_timer_ns() >> 32)"},
        {"clock", "static_cast<unsigned int>(::clock64())"},
        {"clock64", "static_cast<unsigned long long>(::clock64())"},
        {"laneid", "::qorcurt::detail::lane_id()"},
        {"warpid", "::qorcurt::detail::warp_id()"},
        {"lanemask_eq", "(1u << ::qorcurt::detail::lane_id())"},
        {"lanemask_lt", "((1u << ::qorcurt::detail::lane_id()) - 1u)"},
        {"lanemask_le", "((2u << ::qorcurt::detail::lane_id()) - 1u)"},
        {"lanemask_gt", "(~((2u << ::qorcurt::detail::lane_id()) - 1u))"},
        {"lanemask_ge", "(~((1u << ::qorcurt::detail::lane_id()) - 1u))"},
    };
    return registers;
}

// Statements without operands.
const std::map<std::string, std::string, std::less<>>& plain_statements()
{
    // Keys must be spelled as squeezed() leaves a template: single spaces and no closing
    // semicolon.
    static const std::map<std::string, std::string, std::less<>> statements{
        {"trap", "__trap()"},
        {"membar.cta", "__threadfence_block()"},
        {"membar.gl", "__threadfence()"},
        {"membar.sys", "__threadfence_system()"},
        {"fence.sc.cta", "__threadfence_block()"},
        {"fence.sc.gpu", "__threadfence()"},
        {"fence.sc.sys", "__threadfence_system()"},
        {"bar.sync 0", "__syncthreads()"},
        {"barrier.sync 0", "__syncthreads()"},
    };
    return statements;
}

// mov.TYPE %0,%%NAME: the register's name, else empty.
std::string_view moved_register(std::string_view code)
{
    // "mov.u32 %0,%%laneid" yields "laneid". The type must be one of the six but is not compared
    // with the register's width. The result points into code, which must outlive it; an empty one
    // is no key of the table.
    if (code.substr(0, 4) != "mov.") return {};
    const std::size_t space = code.find(' ');
    if (space == std::string_view::npos) return {};
    const std::string_view type = code.substr(4, space - 4);
    static constexpr std::string_view types[] = {"u32", "u64", "s32", "s64", "b32", "b64"};
    bool known = false;
    for (const std::string_view t : types) known = known || t == type;
    const std::string_view operands = code.substr(space + 1);
    if (!known || operands.substr(0, 5) != "%0,%%") return {};
    return operands.substr(5);
}

}  // namespace

bool is_ptx(std::string_view code)
{
    const std::size_t first = code.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return false;
    if (code[first] == '{') return true;
    // The first word must start with a letter and run straight into a dot: "mov.u32" passes, while
    // "movl %0" and ".byte 0" do not.
    std::size_t end = first;
    while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) != 0 || code[end] == '_')) ++end;
    return end > first && std::isalpha(static_cast<unsigned char>(code[first])) != 0 && end < code.size() &&
           code[end] == '.';
}

std::optional<std::string> ptx_replacement(const asm_statement& statement)
{
    const std::string code = squeezed(statement.code);
    // No table entry has a place for an input operand.
    if (statement.has_inputs) return std::nullopt;
    if (statement.outputs.empty()) {
        const auto it = plain_statements().find(code);
        if (it == plain_statements().end()) return std::nullopt;
        return it->second;
    }
    if (statement.outputs.size() != 1) return std::nullopt;
    const auto it = special_registers().find(moved_register(code));
    if (it == special_registers().end()) return std::nullopt;
    const std::string& target = statement.outputs[0];
    // __typeof__ does not evaluate its operand, so a target such as p[i++] takes effect once. The
    // cast fits the value to the target's own type.
    return "((" + target + ") = static_cast<__typeof__(" + target + ")>(" + it->second + "))";
}

}  // namespace qorcurt::driver
