#include "rewrite.hpp"

#include "inline_ptx.hpp"
#include "tokens.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qorcurt::driver {

namespace {

// Words that end a walk back over a kernel's postfix-expression: they start a
// statement or an operand of their own.
bool keyword(std::string_view w)
{
    static const std::set<std::string_view> words{"alignas",     "alignof",      "asm",
                                                  "auto",        "bool",         "break",
                                                  "case",        "catch",        "char",
                                                  "class",       "co_await",     "co_return",
                                                  "co_yield",    "const",        "constexpr",
                                                  "const_cast",  "continue",     "decltype",
                                                  "default",     "delete",       "do",
                                                  "double",      "dynamic_cast", "else",
                                                  "enum",        "explicit",     "extern",
                                                  "float",       "for",          "friend",
                                                  "goto",        "if",           "inline",
                                                  "int",         "long",         "mutable",
                                                  "namespace",   "new",          "noexcept",
                                                  "operator",    "private",      "protected",
                                                  "public",      "register",     "reinterpret_cast",
                                                  "return",      "short",        "signed",
                                                  "sizeof",      "static",       "static_assert",
                                                  "static_cast", "struct",       "switch",
                                                  "throw",       "try",          "typedef",
                                                  "typeid",      "typename",     "union",
                                                  "unsigned",    "using",        "virtual",
                                                  "void",        "volatile",     "while"};
    return words.count(w) != 0;
}

// Words of a parameter's type that are never its name.
bool type_word(std::string_view w)
{
    static const std::set<std::string_view> words{
        "int",  "char",    "short",    "long",     "unsigned", "signed", "float",    "double",   "bool",        "void",
        "auto", "wchar_t", "char16_t", "char32_t", "char8_t",  "const",  "volatile", "restrict", "__restrict__"};
    return words.count(w) != 0;
}

// #pragma lines for nvcc's device compiler (loop unrolling, its diagnostics),
// which a host compiler would warn about as unknown.
bool device_pragma(std::string_view directive)
{
    static const std::set<std::string_view> names{"unroll",
                                                  "nounroll",
                                                  "nv_diag_suppress",
                                                  "nv_diag_warning",
                                                  "nv_diag_error",
                                                  "nv_diag_default",
                                                  "nv_diag_once",
                                                  "diag_suppress",
                                                  "diag_warning",
                                                  "diag_error",
                                                  "diag_default",
                                                  "nv_exec_check_disable",
                                                  "hd_warning_disable"};
    const auto word = [&](std::size_t from) {
        const std::size_t begin = directive.find_first_not_of(" \t", from);
        if (begin == std::string_view::npos) return std::string_view();
        const std::size_t end = directive.find_first_of(" \t(", begin);
        return directive.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    };
    const std::string_view pragma = word(1);
    return pragma == "pragma" && names.count(word(directive.find("pragma") + 6)) != 0;
}

struct edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

// What the translation unit declares of one kernel name.
struct kernel_info {
    bool is_template = false;
    int template_params = -1;  // -1: variadic, defaulted or unknown
    bool overloaded = false;
    bool has_defaults = false;
    std::size_t params = 0;
    std::string signature;  // parameter types, to tell overloads from redeclarations
};

class rewriter {
public:
    explicit rewriter(std::string_view text) : s_(text), t_(tokenize(text))
    {
        for (const token& t : t_)
            if (t.kind == token_kind::directive && device_pragma(s_.substr(t.begin, t.end - t.begin)))
                edits_.push_back({t.begin, t.end, ""});
        t_.erase(std::remove_if(t_.begin(), t_.end(), [](const token& t) { return t.kind == token_kind::directive; }),
                 t_.end());
    }

    rewrite_result run()
    {
        for (std::size_t i = 0; i < t_.size(); ++i) {
            if (is(i, global_marker)) declare_kernel(i);
            // CUDA's qualifier; GCC's attribute of the same name, as headers
            // spell it inside __attribute__((...)), stays.
            if (is(i, "__noinline__") && !(i > 0 && (is(i - 1, '(') || is(i - 1, ','))))
                replace(i, "__attribute__((noinline))");
        }
        loop_polls();
        scopes();
        register_definitions();
        for (std::size_t i = 0; i < t_.size(); ++i)
            if (is(i, shared_marker)) shared_declaration(i);
        for (std::size_t i = 0; i + 2 < t_.size(); ++i)
            if (chevrons(i, '<')) launch(i);
        for (std::size_t i = 0; i < t_.size(); ++i)
            if (is(i, "asm") || is(i, "__asm__") || is(i, "__asm")) inline_asm(i);
        heap_calls();
        return {apply(), std::move(problems_)};
    }

private:
    std::string_view text(std::size_t i) const { return s_.substr(t_[i].begin, t_[i].end - t_[i].begin); }
    bool is(std::size_t i, std::string_view w) const { return i < t_.size() && text(i) == w; }
    bool is(std::size_t i, char c) const
    {
        return i < t_.size() && t_[i].end - t_[i].begin == 1 && s_[t_[i].begin] == c;
    }
    bool identifier(std::size_t i) const { return i < t_.size() && t_[i].kind == token_kind::identifier; }
    bool adjacent(std::size_t i) const { return i + 1 < t_.size() && t_[i].end == t_[i + 1].begin; }

    // Three adjacent c tokens at i.
    bool chevrons(std::size_t i, char c) const
    {
        return is(i, c) && is(i + 1, c) && is(i + 2, c) && adjacent(i) && adjacent(i + 1);
    }

    // The matching closer of the bracket at i (forward), or npos.
    std::size_t close_of(std::size_t i) const
    {
        int depth = 0;
        for (std::size_t k = i; k < t_.size(); ++k) {
            if (is(k, '(') || is(k, '[') || is(k, '{')) ++depth;
            if ((is(k, ')') || is(k, ']') || is(k, '}')) && --depth == 0) return k;
        }
        return npos;
    }

    // The matching opener of the bracket at i (backward), or npos.
    std::size_t open_of(std::size_t i) const
    {
        int depth = 0;
        for (std::size_t k = i + 1; k-- > 0;) {
            if (is(k, ')') || is(k, ']') || is(k, '}')) ++depth;
            if ((is(k, '(') || is(k, '[') || is(k, '{')) && --depth == 0) return k;
        }
        return npos;
    }

    // The < of the template argument list that the > at i closes, or npos.
    std::size_t angle_open_of(std::size_t i) const
    {
        int depth = 0;
        for (std::size_t k = i + 1; k-- > 0;) {
            if (is(k, ')') || is(k, ']')) {
                k = open_of(k);
                if (k == npos) return npos;
                continue;
            }
            if (is(k, ';') || is(k, '{') || is(k, '}') || is(k, '(') || is(k, '[')) return npos;
            if (is(k, '>')) ++depth;
            if (is(k, '<') && --depth == 0) return k;
        }
        return npos;
    }

    // The > closing the template argument list opened at i, or npos.
    std::size_t angle_close_of(std::size_t i) const
    {
        int depth = 0;
        for (std::size_t k = i; k < t_.size(); ++k) {
            if (is(k, '(') || is(k, '[')) {
                k = close_of(k);
                if (k == npos) return npos;
                continue;
            }
            if (is(k, ';') || is(k, '{') || is(k, '}') || is(k, ')') || is(k, ']')) return npos;
            if (is(k, '<')) ++depth;
            if (is(k, '>') && --depth == 0) return k;
        }
        return npos;
    }

    // Top-level items between the brackets at open and close (exclusive);
    // with angles, < and > nest too. -1 when one is a pack expansion.
    int count_items(std::size_t open, std::size_t close, bool angles) const
    {
        if (open + 1 == close) return 0;
        if (close == open + 2 && is(open + 1, "void")) return 0;
        int items = 1;
        int depth = 0;
        for (std::size_t k = open + 1; k < close; ++k) {
            if (is(k, '(') || is(k, '[') || is(k, '{') || (angles && is(k, '<'))) ++depth;
            if (is(k, ')') || is(k, ']') || is(k, '}') || (angles && is(k, '>'))) --depth;
            if (depth == 0 && is(k, ',')) ++items;
            if (is(k, '.') && is(k + 1, '.') && is(k + 2, '.')) return -1;
        }
        return items;
    }

    // An = that is an initializer, not part of ==, <=, >= or !=.
    bool assignment(std::size_t k) const
    {
        if (!is(k, '=')) return false;
        const auto joined = [&](std::size_t j) { return is(j, '=') || is(j, '<') || is(j, '>') || is(j, '!'); };
        return !(k > 0 && adjacent(k - 1) && joined(k - 1)) && !(adjacent(k) && joined(k + 1));
    }

    // ---- kernels -------------------------------------------------------------

    void declare_kernel(std::size_t m)
    {
        erase(m);
        kernel_info info;
        std::size_t b = m;
        // Back over the other decl-specifiers (static, void, extern "C", attributes) to a template header.
        while (b > 0 && (identifier(b - 1) || t_[b - 1].kind == token_kind::literal || is(b - 1, ')'))) {
            if (is(b - 1, "template")) break;
            if (is(b - 1, ')')) {
                const std::size_t open = open_of(b - 1);
                if (open == npos || open == 0 || !is(open - 1, "__attribute__")) break;
                b = open;
            }
            --b;
        }
        if (b > 0 && is(b - 1, '>')) {
            const std::size_t open = angle_open_of(b - 1);
            if (open != npos && open > 0 && is(open - 1, "template")) {
                info.is_template = true;
                const int n = count_items(open, b - 1, true);
                bool defaulted = false;
                for (std::size_t k = open + 1; k + 1 < b; ++k) defaulted = defaulted || assignment(k);
                info.template_params = defaulted ? -1 : n;
            }
        }
        std::size_t k = m + 1;
        while (k < t_.size() && !is(k, '(')) {
            if (is(k, ';') || is(k, '{')) return;
            if (is(k, "__attribute__") || is(k, "alignas") || is(k, "decltype")) {
                k = close_of(k + 1);
                if (k == npos) return;
            }
            ++k;
        }
        if (k >= t_.size()) return;
        const std::size_t close = close_of(k);
        if (close == npos) return;
        std::size_t name = k - 1;
        if (is(name, '>')) {
            const std::size_t open = angle_open_of(name);
            if (open == npos || open == 0) return;
            name = open - 1;
            info.is_template = true;  // an explicit specialization
        }
        if (!identifier(name)) return;
        info.params = static_cast<std::size_t>(std::max(count_items(k, close, true), 0));
        for (std::size_t j = k + 1; j < close; ++j) info.has_defaults = info.has_defaults || assignment(j);
        info.signature = signature(k, close);
        record(std::string(text(name)), info);
        if (!info.is_template) note_definition(name, close);
    }

    // A kernel defined here: where its body ends, for its registration.
    void note_definition(std::size_t name, std::size_t close)
    {
        std::size_t k = close + 1;
        while (k < t_.size() && !is(k, '{') && !is(k, ';') && !is(k, '=')) ++k;
        if (!is(k, '{')) return;
        const std::size_t end = close_of(k);
        if (end != npos) definitions_.push_back({std::string(text(name)), end});
    }

    // Each kernel defined at namespace scope under a name of its own is
    // registered by address, so that a graph's kernel node given only its
    // address can unpack the arguments as its parameter types say.
    void register_definitions()
    {
        std::size_t n = 0;
        for (const auto& [name, end] : definitions_) {
            const kernel_info& k = kernels_.at(name);
            if (k.overloaded || k.is_template || local_[end]) continue;
            replace(end, "} static const bool qorcurt_kernel_registered_" + std::to_string(n++) +
                             " = ::qorcurt::detail::register_kernel(&" + name + ");");
        }
    }

    // The parameter types of the list between open and close: names and
    // default arguments left out.
    std::string signature(std::size_t open, std::size_t close) const
    {
        std::string out;
        std::size_t first = open + 1;
        int depth = 0;
        for (std::size_t k = open + 1; k <= close; ++k) {
            if (k < close && (is(k, '(') || is(k, '[') || is(k, '{') || is(k, '<'))) ++depth;
            if (k < close && (is(k, ')') || is(k, ']') || is(k, '}') || is(k, '>'))) --depth;
            if (k == close || (depth == 0 && is(k, ','))) {
                out += parameter_type(first, k);
                out += ',';
                first = k + 1;
            }
        }
        return out;
    }

    std::string parameter_type(std::size_t first, std::size_t end) const
    {
        for (std::size_t k = first; k < end; ++k)
            if (assignment(k)) end = k;
        while (end > first && is(end - 1, ']')) {
            const std::size_t open = open_of(end - 1);
            if (open == npos || open < first) break;
            end = open;
        }
        if (end - first >= 2 && identifier(end - 1) && !type_word(text(end - 1)) && !is(end - 2, "::")) --end;
        std::string out;
        for (std::size_t k = first; k < end; ++k) out.append(text(k)).push_back(' ');
        return out;
    }

    void record(const std::string& name, const kernel_info& info)
    {
        const auto [it, fresh] = kernels_.emplace(name, info);
        if (fresh) return;
        kernel_info& known = it->second;
        if (known.signature != info.signature || known.is_template != info.is_template) known.overloaded = true;
        known.has_defaults = known.has_defaults || info.has_defaults;
        known.params = std::max(known.params, info.params);
    }

    // ---- scopes --------------------------------------------------------------

    // For each token, whether it lies in a function or class body; for the
    // __shared__ markers outside them, the enclosing namespaces' names.
    void scopes()
    {
        std::vector<scope> stack;
        std::size_t inner = 0;  // scopes that are not namespaces or linkage blocks
        local_.resize(t_.size());
        for (std::size_t i = 0; i < t_.size(); ++i) {
            if (is(i, '{')) {
                scope sc = opened_scope(i);
                inner += sc.is_namespace ? 0 : 1;
                stack.push_back(std::move(sc));
            } else if (is(i, '}') && !stack.empty()) {
                inner -= stack.back().is_namespace ? 0 : 1;
                stack.pop_back();
            }
            local_[i] = inner != 0;
            if (!local_[i] && is(i, shared_marker)) {
                std::string& path = namespace_of_[i];
                for (const scope& sc : stack) path.append(sc.name).append("::");
            }
        }
    }

    struct scope {
        bool is_namespace;
        std::string name;
    };

    // A namespace or linkage block opens at brace, or some other scope.
    scope opened_scope(std::size_t brace) const
    {
        std::size_t k = brace;
        std::string name;
        while (k > 0 && (identifier(k - 1) || is(k - 1, "::")) && !is(k - 1, "namespace")) {
            name.insert(0, text(k - 1));
            --k;
        }
        if (k > 0 && is(k - 1, "namespace")) return scope{true, name.empty() ? "(anonymous)" : name};
        if (brace >= 2 && t_[brace - 1].kind == token_kind::literal && is(brace - 2, "extern")) return scope{true, ""};
        return scope{false, ""};
    }

    // ---- __shared__ ----------------------------------------------------------

    void shared_declaration(std::size_t m)
    {
        std::size_t first = m;
        while (first > 0 && !is(first - 1, ';') && !is(first - 1, '{') && !is(first - 1, '}') && !is(first - 1, ':'))
            --first;
        std::size_t last = m;
        while (last < t_.size() && !is(last, ';')) {
            if (is(last, '{') || is(last, '(') || is(last, '[')) last = close_of(last);
            if (last == npos) return problem(m, "a __shared__ declaration without its ';'");
            ++last;
        }
        bool is_extern = false;
        for (std::size_t k = first; k < last; ++k) is_extern = is_extern || is(k, "extern");
        if (is_extern) return dynamic_shared(m, first, last);
        if (!local_[m]) return replace(m, "thread_local");
        static_shared(m, first, last);
    }

    // __shared__ T a, b[N]; in a function: each name a reference to a slot
    // of the running block's shared memory, placed once per kernel. The
    // slot's type is the declarator without its name.
    void static_shared(std::size_t m, std::size_t first, std::size_t semicolon)
    {
        std::string alignment;
        std::vector<std::size_t> kept;  // the tokens of the type and declarators
        for (std::size_t k = first; k < semicolon; ++k) {
            if (is(k, "alignas") || is(k, "__attribute__") || (is(k, '[') && is(k + 1, '['))) {
                const std::size_t close = close_of(k + (is(k, '[') ? 0 : 1));
                if (close == npos) return problem(m, "a __shared__ declaration without its ';'");
                if (is(k, "alignas")) alignment = tokens_text(k + 2, close);
                k = close;
                continue;
            }
            if (k == m || is(k, "static")) continue;
            if (is(k, '=') || is(k, '{')) return problem(m, "a __shared__ variable cannot have an initializer");
            kept.push_back(k);
        }
        std::vector<std::vector<std::size_t>> declarators(1);
        int depth = 0;
        for (const std::size_t k : kept) {
            if (is(k, '(') || is(k, '[') || is(k, '<')) ++depth;
            if (is(k, ')') || is(k, ']') || is(k, '>')) --depth;
            if (depth == 0 && is(k, ',')) {
                declarators.emplace_back();
                continue;
            }
            declarators.back().push_back(k);
        }
        std::string out;
        std::string specifiers;
        for (std::size_t d = 0; d < declarators.size(); ++d) {
            const std::vector<std::size_t>& tokens = declarators[d];
            const std::size_t name = declared_name(tokens);
            if (name == npos) return problem(m, "a __shared__ declaration without a name");
            if (d == 0) specifiers = declaration_specifiers(tokens, name);
            std::string type = d == 0 ? std::string() : specifiers;
            for (std::size_t j = 0; j < tokens.size(); ++j)
                if (j != name) type.append(text(tokens[j])).push_back(' ');
            const std::string id = std::to_string(m) + "_" + std::to_string(d);
            const std::string alias = "__qorcurt_shared_type_" + id;
            const std::string slot = "__qorcurt_shared_slot_" + id;
            std::string align = "alignof(";
            align.append(alias).append(")");
            if (!alignment.empty()) {
                const std::string natural = align;
                align = "(";
                align.append(natural).append(" > (").append(alignment).append(") ? ").append(natural);
                align.append(" : (").append(alignment).append("))");
            }
            out.append("using ").append(alias).append(" = ").append(type).append("; ");
            out.append("static ::qorcurt::detail::shared_slot ").append(slot);
            out.append("{::qorcurt::detail::shared_slot_bytes<")
                .append(alias)
                .append(">(), ")
                .append(align)
                .append("}; ");
            out.append("[[maybe_unused]] ").append(alias).append("& ").append(text(tokens[name]));
            out.append(" = ::qorcurt::detail::static_shared<").append(alias).append(">(").append(slot).append(");");
        }
        replace(first, out);
        for (std::size_t j = first + 1; j <= semicolon; ++j) erase(j);
    }

    // Which of tokens is a declarator's name: the last identifier outside
    // its array bounds, or npos.
    std::size_t declared_name(const std::vector<std::size_t>& tokens) const
    {
        int bounds = 0;
        for (std::size_t j = tokens.size(); j-- > 0;) {
            if (is(tokens[j], ']')) ++bounds;
            if (is(tokens[j], '[')) --bounds;
            if (bounds == 0 && identifier(tokens[j]) && !keyword(text(tokens[j]))) return j;
        }
        return npos;
    }

    // The first declarator's type before its own part (*, &, parentheses),
    // which the declarators after it share.
    std::string declaration_specifiers(const std::vector<std::size_t>& tokens, std::size_t name) const
    {
        std::size_t end = name;
        while (end > 0 && (is(tokens[end - 1], '*') || is(tokens[end - 1], '&') || is(tokens[end - 1], '(') ||
                           is(tokens[end - 1], "&&") ||
                           ((is(tokens[end - 1], "const") || is(tokens[end - 1], "volatile")) && end > 1 &&
                            is(tokens[end - 2], '*'))))
            --end;
        std::string out;
        for (std::size_t j = 0; j < end; ++j) out.append(text(tokens[j])).push_back(' ');
        return out;
    }

    std::string tokens_text(std::size_t from, std::size_t to) const
    {
        std::string out;
        for (std::size_t k = from; k < to; ++k) out.append(text(k)).push_back(' ');
        return out;
    }

    // extern __shared__ T name[] (or T name[][N]...): a view of the block's
    // dynamic shared memory, which every such declaration names.
    void dynamic_shared(std::size_t m, std::size_t first, std::size_t semicolon)
    {
        std::string type;
        std::size_t k = first;
        for (; k < semicolon && !(identifier(k) && is(k + 1, '[')); ++k) {
            if (is(k, "alignas") || is(k, "__attribute__")) {
                k = close_of(k + 1);
                if (k == npos) break;
                continue;
            }
            if (k == m || is(k, "extern") || is(k, "static")) continue;
            type.append(text(k)).push_back(' ');
        }
        if (k == npos || k >= semicolon || !is(k + 2, ']') || type.empty())
            return problem(m, "extern __shared__ must declare an array of unknown size: extern __shared__ T name[];");
        const std::string name(text(k));
        std::string dims;
        for (std::size_t j = k + 3; j < semicolon; ++j) dims.append(text(j));
        std::string out;
        if (local_[m]) {
            const std::string pointer = dims.empty() ? type + "*" : type + "(*)" + dims;
            const std::string declared =
                dims.empty() ? type + "* const " + name : type + "(* const " + name + ")" + dims;
            out = declared + " = static_cast<" + pointer + ">(::qorcurt::dynamic_shared_memory());";
        } else if (namespace_views_.insert(namespace_of_[m] + name).second) {
            out = "[[maybe_unused]] static constexpr ::qorcurt::detail::dynamic_shared<" + type + dims + "> " + name +
                  "{};";
        }
        replace(first, out);
        for (std::size_t j = first + 1; j <= semicolon; ++j) erase(j);
    }

    // ---- launches ------------------------------------------------------------

    void launch(std::size_t lt)
    {
        if (lt > 0 && (is(lt - 1, "operator") || (is(lt - 1, '<') && adjacent(lt - 1)))) return;
        const std::size_t gt = launch_close(lt + 3);
        if (gt == npos || !is(gt + 3, '(')) return;
        const std::size_t args_close = close_of(gt + 3);
        const std::optional<std::size_t> start = callee_start(lt);
        if (!start || args_close == npos) return;
        if (needs_call_form(lt, count_items(gt + 3, args_close, false))) {
            call_form(*start, lt);
        } else {
            replace(*start, " ::qorcurt::detail::chevron(" + std::string(text(*start)));
            replace(lt, ", ");
            erase(lt + 1);
            erase(lt + 2);
        }
        replace(gt, ")");
        erase(gt + 1);
        erase(gt + 2);
    }

    // The first > of the >>> closing the configuration that starts at from:
    // the last three of a run of adjacent >, outside brackets.
    std::size_t launch_close(std::size_t from) const
    {
        int depth = 0;
        for (std::size_t k = from; k < t_.size(); ++k) {
            if (is(k, '(') || is(k, '[') || is(k, '{')) ++depth;
            if ((is(k, ')') || is(k, ']') || is(k, '}')) && --depth < 0) return npos;
            if (is(k, ';')) return npos;
            if (depth == 0 && is(k, '>')) {
                std::size_t run = k;
                while (is(run + 1, '>') && adjacent(run)) ++run;
                if (run - k >= 2) return run - 2;
                k = run;
            }
        }
        return npos;
    }

    // Where the kernel's postfix-expression before <<< begins: names, ::,
    // template, . and ->, template arguments, subscripts and calls.
    std::optional<std::size_t> callee_start(std::size_t lt) const
    {
        std::size_t i = lt;
        for (;;) {
            if (i == 0) return std::nullopt;
            const std::size_t last = i - 1;
            if (is(last, '>')) {
                const std::size_t open = angle_open_of(last);
                if (open == npos || open == 0 || !identifier(open - 1) || keyword(text(open - 1))) return std::nullopt;
                i = open - 1;
            } else if (is(last, ']')) {
                const std::size_t open = open_of(last);
                if (open == npos) return std::nullopt;
                i = open;
                continue;
            } else if (is(last, ')')) {
                const std::size_t open = open_of(last);
                if (open == npos) return std::nullopt;
                const bool call = open > 0 && ((identifier(open - 1) && !keyword(text(open - 1))) ||
                                               is(open - 1, '>') || is(open - 1, ']'));
                if (!call) return open;
                i = open;
                continue;
            } else if (identifier(last) && (!keyword(text(last)) || is(last, "this"))) {
                i = last;
            } else {
                return std::nullopt;
            }
            // i is at a name: it may be qualified or a member.
            if (i > 0 && is(i - 1, "template")) --i;
            if (i > 0 && (is(i - 1, "::") || is(i - 1, '.') || is(i - 1, "->"))) {
                --i;
                if (is(i, "::") && !(i > 0 && (identifier(i - 1) || is(i - 1, '>')))) return i;
                continue;
            }
            return i;
        }
    }

    // Whether no function pointer can stand for the kernel of the launch at
    // lt: a template whose arguments are deduced, an overloaded name, or
    // omitted default arguments.
    bool needs_call_form(std::size_t lt, int args) const
    {
        std::size_t name = lt - 1;
        int explicit_args = -1;
        if (is(name, '>')) {
            const std::size_t open = angle_open_of(name);
            explicit_args = count_items(open, name, true);
            name = open - 1;
        }
        if (!identifier(name)) return false;
        const auto it = kernels_.find(std::string(text(name)));
        if (it == kernels_.end()) return false;
        const kernel_info& k = it->second;
        if (k.overloaded) return true;
        if (k.is_template && (k.template_params < 0 || explicit_args != k.template_params)) return true;
        return k.has_defaults && static_cast<std::size_t>(std::max(args, 0)) != k.params;
    }

    // The kernel as a generic lambda that calls it (each GPU thread calls it
    // with the launch's arguments, so overloads and deduction work), and one
    // that converts it to a function pointer type where that is well-formed.
    void call_form(std::size_t start, std::size_t lt)
    {
        std::string callee;
        for (std::size_t k = start; k < lt; ++k) {
            if (k > start && t_[k - 1].end != t_[k].begin) callee.push_back(' ');
            callee.append(text(k));
        }
        std::string name;
        for (const char c : callee) {
            if (c == '"' || c == '\\') name.push_back('\\');
            name.push_back(c);
        }
        // A lambda outside a function may not have a capture-default.
        const char* capture = local_[start] ? "[=]" : "[]";
        const std::string pointer = "static_cast<typename decltype(qorcurt_chevron_pointer)::type>(" + callee + ")";
        replace(start, " ::qorcurt::detail::chevron_call(\"" + name + "\", " + capture +
                           "(const auto&... qorcurt_chevron_args) { " + callee + "(qorcurt_chevron_args...); }, " +
                           capture + "(auto qorcurt_chevron_pointer) -> decltype(" + pointer + ") { return " + pointer +
                           "; }, ");
        for (std::size_t k = start + 1; k < lt; ++k) erase(k);
        erase(lt);
        erase(lt + 1);
        erase(lt + 2);
    }

    // ---- loop polls ----------------------------------------------------------

    // Each loop in the body of a kernel, device function or device lambda
    // polls before its condition, unless it is counted (for (i = a; i < n;
    // ++i)), which ends by itself; the __device__ markers go.
    void loop_polls()
    {
        for (std::size_t i = 0; i < t_.size(); ++i)
            if (is(i, device_marker)) erase(i);
        const std::vector<bool> device = device_code();
        for (std::size_t i = 0; i < t_.size(); ++i)
            if (device[i] && (is(i, "while") || is(i, "for")) && is(i + 1, '(')) loop_poll(i);
    }

    // For each token, whether it lies in the body of a kernel, device
    // function or device lambda.
    std::vector<bool> device_code() const
    {
        std::vector<bool> device(t_.size(), false);
        for (std::size_t i = 0; i < t_.size(); ++i) {
            if (!is(i, device_marker) && !is(i, global_marker)) continue;
            const std::size_t open = device_body(i);
            if (open == npos) continue;
            const std::size_t close = close_of(open);
            if (close == npos) continue;
            std::fill(device.begin() + static_cast<std::ptrdiff_t>(open),
                      device.begin() + static_cast<std::ptrdiff_t>(close), true);
        }
        return device;
    }

    // ---- the device heap -----------------------------------------------------

    // In device code, malloc, free, new and delete take the device heap.
    void heap_calls()
    {
        const std::vector<bool> device = device_code();
        for (std::size_t i = 0; i < t_.size(); ++i)
            if (device[i]) heap_call(i);
    }

    // The { of the body of the function or lambda whose declaration holds
    // the marker at m, or npos for a declaration or a variable.
    std::size_t device_body(std::size_t m) const
    {
        std::size_t k = m + 1;
        for (; k < t_.size() && !is(k, '('); ++k) {
            if (is(k, ';') || is(k, '{') || is(k, '=')) return npos;
            if (is(k, "__attribute__") || is(k, "alignas") || is(k, "decltype") || is(k, "__declspec")) {
                k = close_of(k + 1);
                if (k == npos) return npos;
            }
        }
        if (is(k - 1, "operator") && is(k + 1, ')')) k += 2;  // operator()
        k = k < t_.size() ? close_of(k) : npos;
        if (k == npos) return npos;
        // Past qualifiers, a trailing return type and constructor initializers.
        bool initializers = false;
        for (++k; k < t_.size(); ++k) {
            if (is(k, ';') || is(k, '=')) return npos;
            if (is(k, ':')) initializers = true;
            if (is(k, '(') || is(k, '[') || (is(k, '{') && initializers && (identifier(k - 1) || is(k - 1, '>')))) {
                k = close_of(k);
                if (k == npos) return npos;
                continue;
            }
            if (is(k, '{')) return k;
        }
        return npos;
    }

    // The loop keyword at i, its condition in the parentheses after it.
    void loop_poll(std::size_t i)
    {
        const std::size_t open = i + 1;
        const std::size_t close = close_of(open);
        if (close == npos) return;
        std::size_t first = open + 1;  // of the condition
        std::size_t end = close;
        if (is(i, "for")) {
            std::vector<std::size_t> semicolons;
            for (std::size_t k = open + 1; k < close; ++k) {
                if (is(k, '(') || is(k, '[') || is(k, '{')) k = close_of(k);
                if (k == npos) return;
                if (is(k, ';')) semicolons.push_back(k);
            }
            if (semicolons.size() != 2) return;  // a range-based for
            first = semicolons[0] + 1;
            end = semicolons[1];
            if (first == end)
                return insert_after(semicolons[0], " (static_cast<void>(::qorcurt::detail::poll()), true)");
            if (counted(first, end, semicolons[1] + 1, close)) return;
        }
        if (first == end || declaration(first, end)) return;
        insert_after(first - 1,
                     std::string(is(i, "for") ? " " : "") + "static_cast<void>(::qorcurt::detail::poll()), ");
    }

    // Whether the condition [first, end) is i < n (<=, >, >=, !=; either
    // side) and the increment [step, close) steps i by ++, --, += or -=.
    bool counted(std::size_t first, std::size_t end, std::size_t step, std::size_t close) const
    {
        const auto relation = [&](std::size_t k) {
            if (is(k, '<') || is(k, '>')) return is(k + 1, '=') && adjacent(k) ? 2 : 1;
            return (is(k, '!') && is(k + 1, '=') && adjacent(k)) ? 2 : 0;
        };
        // The variable may stand on either side of the comparison.
        std::string left;
        std::string right;
        if (identifier(first) && relation(first + 1) != 0) left = text(first);
        for (std::size_t k = first; k < end; ++k) {
            if (is(k, '(') || is(k, '[')) k = close_of(k);
            if (k == npos || k >= end) return false;
            const bool compared = k > first && adjacent(k - 1) && relation(k - 1) == 2;  // the = of <=, >=, !=
            if (is(k, '|') || is(k, '?') || is(k, ',') || (is(k, '=') && !compared)) return false;
            if (relation(k) != 0 && identifier(end - 1) && k + relation(k) == end - 1) right = text(end - 1);
        }
        return (!left.empty() && steps(step, close, left)) || (!right.empty() && steps(step, close, right));
    }

    // Whether the increment [step, close) is ++v, --v, v++, v--, v += e or v -= e.
    bool steps(std::size_t step, std::size_t close, const std::string& v) const
    {
        const auto sign = [&](std::size_t k) {
            return (is(k, '+') || is(k, '-')) && adjacent(k) && (is(k + 1, s_[t_[k].begin]) || is(k + 1, '='));
        };
        if (close - step == 3 && sign(step) && is(step + 1, s_[t_[step].begin]) && is(step + 2, v)) return true;
        return close - step >= 3 && is(step, v) && sign(step + 1) && (close - step == 3 || is(step + 2, '='));
    }

    // Whether the condition [first, end) declares a variable (while (T x =
    // f())), which nothing may precede.
    bool declaration(std::size_t first, std::size_t end) const
    {
        if (type_word(text(first)) || is(first, "struct") || is(first, "class")) return true;
        for (std::size_t k = first + 2; k < end; ++k) {
            if (is(k, '(') || is(k, '[')) k = close_of(k);
            if (k == npos || k >= end) return false;
            const bool initializer = (assignment(k) || is(k, '{')) && identifier(k - 1);
            if (initializer && (identifier(k - 2) || is(k - 2, '>') || is(k - 2, '*') || is(k - 2, '&'))) return true;
        }
        return false;
    }

    void insert_after(std::size_t i, std::string text) { edits_.push_back({t_[i].end, t_[i].end, std::move(text)}); }

    void heap_call(std::size_t i)
    {
        if (i > 0 && (is(i - 1, '.') || is(i - 1, "->") || is(i - 1, "operator"))) return;
        if ((is(i, "malloc") || is(i, "free")) && is(i + 1, '(')) {
            if (unqualified_or_std(i))
                replace(i, is(i, "malloc") ? "::qorcurt::detail::heap_malloc" : "::qorcurt::detail::heap_free");
        } else if (is(i, "new") && !is(i + 1, '(')) {
            replace(i, "new (::qorcurt::detail::device_heap)");
        } else if (is(i, "delete") && !(i > 0 && is(i - 1, '='))) {
            heap_delete(i);
        }
    }

    // name, ::name or std::name (whose qualifier goes); false for another's.
    bool unqualified_or_std(std::size_t i)
    {
        if (i == 0 || !is(i - 1, "::")) return true;
        if (i >= 2 && is(i - 2, "std")) {
            erase(i - 2);
            erase(i - 1);
            return true;
        }
        if (i >= 2 && (identifier(i - 2) || is(i - 2, '>'))) return false;
        erase(i - 1);
        return true;
    }

    // delete p or delete[] p: a call that destroys and frees.
    void heap_delete(std::size_t at)
    {
        const bool array = is(at + 1, '[') && is(at + 2, ']');
        const std::size_t first = at + (array ? 3 : 1);
        std::size_t end = first;
        int depth = 0;
        for (; end < t_.size(); ++end) {
            if (is(end, '(') || is(end, '[') || is(end, '{')) ++depth;
            if ((is(end, ')') || is(end, ']') || is(end, '}')) && depth-- == 0) break;
            if (depth == 0 && (is(end, ';') || is(end, ','))) break;
        }
        if (end >= t_.size() || end == first) return;
        replace(at, array ? "::qorcurt::detail::heap_delete_array(" : "::qorcurt::detail::heap_delete(");
        if (array) {
            erase(at + 1);
            erase(at + 2);
        }
        edits_.push_back({t_[end].begin, t_[end].begin, ")"});
    }

    // ---- inline PTX ----------------------------------------------------------

    // asm [volatile] ("template" : outputs : inputs : clobbers): PTX that the
    // runtime knows becomes its C++ form; other PTX is a problem named by its
    // text; the host's own assembly stays.
    void inline_asm(std::size_t at)
    {
        std::size_t open = at + 1;
        while (is(open, "volatile") || is(open, "__volatile__") || is(open, "inline") || is(open, "goto")) ++open;
        if (!is(open, '(')) return;
        const std::size_t close = close_of(open);
        if (close == npos) return;
        asm_statement statement;
        std::size_t k = open + 1;
        for (; k < close && t_[k].kind == token_kind::literal; ++k) statement.code += string_value(k);
        std::size_t section = 0;  // 1: outputs, 2: inputs, 3: clobbers
        for (; k < close; ++k) {
            if (is(k, ':') || is(k, "::")) {
                section += is(k, "::") ? 2 : 1;
            } else if (is(k, '(') && section <= 2) {
                const std::size_t end = close_of(k);
                if (section == 1) statement.outputs.push_back(joined(k + 1, end));
                statement.has_inputs = statement.has_inputs || section == 2;
                k = end;
            }
        }
        const std::optional<std::string> replacement = ptx_replacement(statement);
        if (!replacement && !is_ptx(statement.code)) return;
        if (!replacement)
            return problem(at, "inline PTX \"" + statement.code +
                                   "\" has no CPU form: the CPU runtime reads %globaltimer, %clock, %clock64, "
                                   "%laneid, %warpid and %lanemask_* with mov, and knows trap, membar, fence.sc and "
                                   "bar.sync 0");
        replace(at, *replacement);
        for (std::size_t j = at + 1; j <= close; ++j) erase(j);
    }

    // The characters of the string literal at i, simple escapes undone.
    std::string string_value(std::size_t i) const
    {
        const std::string_view literal = text(i);
        const std::size_t first = literal.find('"');
        const std::size_t last = literal.rfind('"');
        std::string out;
        if (first == std::string_view::npos || last <= first) return out;
        for (std::size_t c = first + 1; c < last; ++c) {
            if (literal[c] != '\\' || c + 1 >= last) {
                out.push_back(literal[c]);
                continue;
            }
            const char e = literal[++c];
            out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        }
        return out;
    }

    std::string joined(std::size_t first, std::size_t end) const
    {
        std::string out;
        for (std::size_t k = first; k < end; ++k) {
            if (k > first && t_[k - 1].end != t_[k].begin) out.push_back(' ');
            out.append(text(k));
        }
        return out;
    }

    // ---- edits ---------------------------------------------------------------

    void replace(std::size_t i, std::string text) { edits_.push_back({t_[i].begin, t_[i].end, std::move(text)}); }
    void erase(std::size_t i) { replace(i, ""); }
    void problem(std::size_t i, std::string message) { problems_.push_back({t_[i].begin, std::move(message)}); }

    // The text with the edits made; the newlines of what they replace stay.
    std::string apply()
    {
        // An insertion goes before a replacement that begins where it does.
        std::sort(edits_.begin(), edits_.end(), [](const edit& a, const edit& b) {
            return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
        });
        std::string out;
        out.reserve(s_.size() + s_.size() / 8);
        std::size_t at = 0;
        for (const edit& e : edits_) {
            if (e.begin < at) continue;  // a token already replaced
            out.append(s_.substr(at, e.begin - at));
            out.append(e.text);
            out.append(static_cast<std::size_t>(std::count(s_.begin() + e.begin, s_.begin() + e.end, '\n')), '\n');
            at = e.end;
        }
        out.append(s_.substr(at));
        return out;
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::string_view s_;
    std::vector<token> t_;
    std::map<std::string, kernel_info> kernels_;
    std::vector<std::pair<std::string, std::size_t>> definitions_;  // kernel name, end of its body
    std::vector<bool> local_;
    std::map<std::size_t, std::string> namespace_of_;  // of the __shared__ markers outside functions
    std::set<std::string> namespace_views_;
    std::vector<edit> edits_;
    std::vector<rewrite_problem> problems_;
};

}  // namespace

rewrite_result rewrite_cuda(std::string_view text) { return rewriter(text).run(); }

std::string source_location(std::string_view text, std::size_t offset)
{
    std::string file = "<input>";
    long line = 1;
    std::size_t at = 0;
    while (at < offset && at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end >= offset) break;
        const std::string_view l = text.substr(at, end - at);
        // A line marker: # <line> "<file>" <flags>
        const std::size_t digits = l.find_first_not_of(" \t", 1);
        if (!l.empty() && l[0] == '#' && digits != std::string_view::npos && l[digits] >= '0' && l[digits] <= '9') {
            line = std::stol(std::string(l.substr(digits)));
            const std::size_t q = l.find('"');
            const std::size_t r = l.rfind('"');
            if (q != std::string_view::npos && r > q) file = std::string(l.substr(q + 1, r - q - 1));
        } else {
            ++line;
        }
        at = end + 1;
    }
    return file + ":" + std::to_string(line);
}

}  // namespace qorcurt::driver
