/*
 * Turns an argument list into an options struct, driven by two tables that pair each option name
 * with a function changing that struct. The parser walks the arguments in order and tries each as
 * an input file, then as -x or an options file, which change the parser's own state, and then
 * against the tables: whole name, name=value, and finally a value glued to the name. What matches
 * nothing is forwarded to the host compiler if that was asked for, or else throws usage_error.
 * Order matters throughout, because -x holds for the inputs after it and an options file's
 * contents are spliced in where it was named.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace qorcurt::driver {

namespace {

using apply_fn = void (*)(options&, const std::string&);

struct option_spec {
    std::string_view short_name;  // after one dash
    std::string_view long_name;   // after two dashes; empty when nvcc has none
    // Must be right even for an ignored option: with false, a separate value would be left in the
    // argument list and read as an input file.
    bool takes_value;
    // Gets the value, or an empty string when takes_value is false.
    apply_fn apply;
};

// Host compiler options given as one list: commas or blanks separate them.
void append_list(std::vector<std::string>& to, const std::string& list)
{
    std::string item;
    // The added comma flushes the last item, so "a,b" is scanned as "a,b,". Empty items are
    // dropped: "a,,b" gives two.
    for (const char c : list + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) to.push_back(item);
            item.clear();
        } else {
            item.push_back(c);
        }
    }
}

// The word none never gets here, since language_option handles it first.
language language_named(const std::string& name)
{
    if (name == "cu") return language::cuda;
    if (name == "c++") return language::cxx;
    if (name == "c") return language::c;
    throw usage_error("qorcurt-cc: unknown language for -x: '" + name + "' (cu, c++ or c)");
}

// The option name serves only the error message.
bool truth(const std::string& value, std::string_view option)
{
    if (value == "true") return true;
    if (value == "false") return false;
    throw usage_error("qorcurt-cc: " + std::string(option) + " takes true or false, not '" + value + "'");
}

void ignore(options&, const std::string&) {}

// The number of the first compute_NN or sm_NN in an -arch or -gencode value.
void architecture(options& o, const std::string& value)
{
    // The first option that yields a number wins; later ones leave it alone.
    if (!o.architecture.empty()) return;
    // compute_ is tried over the whole value before sm_, so "arch=compute_70,code=sm_75" gives 70.
    for (const char* prefix : {"compute_", "sm_"}) {
        const std::size_t at = value.find(prefix);
        if (at == std::string::npos) continue;
        const std::size_t from = at + std::char_traits<char>::length(prefix);
        const std::size_t to = value.find_first_not_of("0123456789", from);
        o.architecture = value.substr(from, to == std::string::npos ? std::string::npos : to - from);
        // A prefix with no digits after it leaves the field empty, and the next prefix gets its
        // turn.
        if (!o.architecture.empty()) return;
    }
}

// Options of device code generation and of nvcc's own tools: there is no
// device code to generate, so they are accepted and have no effect (the
// architecture is only reported).
constexpr std::array<option_spec, 16> ignored{{
    {"arch", "gpu-architecture", true, architecture},
    {"code", "gpu-code", true, ignore},
    {"gencode", "generate-code", true, architecture},
    {"Xptxas", "ptxas-options", true, ignore},
    {"Xnvlink", "nvlink-options", true, ignore},
    {"Xfatbin", "fatbin-options", true, ignore},
    {"use_fast_math", "use_fast_math", false, ignore},
    {"Wno-deprecated-gpu-targets", "Wno-deprecated-gpu-targets", false, ignore},
    {"t", "threads", true, ignore},
    {"cudart", "cudart", true, ignore},
    {"maxrregcount", "maxrregcount", true, ignore},
    {"res-usage", "resource-usage", false, ignore},
    {"m", "machine", true, ignore},
    {"diag-suppress", "diag-suppress", true, ignore},
    {"keep", "keep", false, ignore},
    {"keep-dir", "keep-dir", true, ignore},
}};

// A new row needs the array size raised with it; a size larger than the number of rows would leave
// blank entries with a null apply. Options that set a single field overwrite it, so of -c and -E
// the later one decides the mode, while list options append and keep the command line's order.
const std::array<option_spec, 38> known{{
    {"o", "output-file", true, [](options& o, const std::string& v) { o.output = v; }},
    {"c", "compile", false, [](options& o, const std::string&) { o.what = mode::compile; }},
    {"dc", "device-c", false,
     [](options& o, const std::string&) {
         o.what = mode::compile;
         // The same field that -rdc writes, so a later -rdc=false turns it off again.
         o.relocatable = true;
     }},
    {"dlink", "device-link", false, [](options& o, const std::string&) { o.what = mode::device_link; }},
    {"lib", "lib", false, [](options& o, const std::string&) { o.what = mode::library; }},
    {"E", "preprocess", false, [](options& o, const std::string&) { o.what = mode::preprocess; }},
    {"rdc", "relocatable-device-code", true,
     [](options& o, const std::string& v) { o.relocatable = truth(v, "-rdc"); }},
    {"I", "include-path", true, [](options& o, const std::string& v) { o.preprocessor.push_back("-I" + v); }},
    {"isystem", "system-include", true,
     [](options& o, const std::string& v) {
         // The flag and its path are two entries, unlike the joined -I form, and must stay next to
         // each other in the list.
         o.preprocessor.push_back("-isystem");
         o.preprocessor.push_back(v);
     }},
    {"D", "define-macro", true, [](options& o, const std::string& v) { o.preprocessor.push_back("-D" + v); }},
    {"U", "undefine-macro", true, [](options& o, const std::string& v) { o.preprocessor.push_back("-U" + v); }},
    {"include", "pre-include", true,
     [](options& o, const std::string& v) {
         o.preprocessor.push_back("-include");
         o.preprocessor.push_back(v);
     }},
    {"std", "std", true, [](options& o, const std::string& v) { o.standard = v; }},
    {"O", "optimize", true, [](options& o, const std::string& v) { o.compiler.push_back("-O" + v); }},
    {"g", "debug", false, [](options& o, const std::string&) { o.compiler.push_back("-g"); }},
    // Device code is host code here: debugging it is debugging the host's.
    // Both flags that GPU sanitizer users pass also build device code for
    // the runtime's access checkers.
    {"G", "device-debug", false,
     [](options& o, const std::string&) {
         o.compiler.push_back("-g");
         o.checked_accesses = true;
     }},
    {"lineinfo", "generate-line-info", false,
     [](options& o, const std::string&) {
         o.line_info = true;
         o.checked_accesses = true;
     }},
    {"w", "disable-warnings", false, [](options& o, const std::string&) { o.compiler.push_back("-w"); }},
    {"Werror", "Werror", true,
     [](options& o, const std::string& v) {
         // Other kinds of warning are accepted here without effect; the value is consumed either
         // way.
         if (v.find("all-warnings") != std::string::npos) o.compiler.push_back("-Werror");
     }},
    {"Xcompiler", "compiler-options", true, [](options& o, const std::string& v) { append_list(o.compiler, v); }},
    {"Xlinker", "linker-options", true,
     [](options& o, const std::string& v) {
         std::vector<std::string> items;
         append_list(items, v);
         // Each item gets its own -Wl, prefix: "-rpath,/x" becomes "-Wl,-rpath" and then "-Wl,/x",
         // which reach the linker in that order.
         for (const std::string& item : items) o.linker.push_back("-Wl," + item);
     }},
    {"l", "library", true, [](options& o, const std::string& v) { o.linker.push_back("-l" + v); }},
    {"L", "library-path", true, [](options& o, const std::string& v) { o.linker.push_back("-L" + v); }},
    {"shared", "shared", false, [](options& o, const std::string&) { o.shared = true; }},
    {"M", "generate-dependencies", false, [](options& o, const std::string&) { o.what = mode::dependencies; }},
    {"MM", "generate-nonsystem-dependencies", false,
     [](options& o, const std::string&) {
         o.what = mode::dependencies;
         o.user_headers_only = true;
     }},
    {"MD", "generate-dependencies-with-compile", false,
     [](options& o, const std::string&) { o.dependencies_with_compile = true; }},
    {"MMD", "generate-nonsystem-dependencies-with-compile", false,
     [](options& o, const std::string&) {
         // The mode is left alone, unlike with -MM, so compilation still takes place.
         o.dependencies_with_compile = true;
         o.user_headers_only = true;
     }},
    {"MF", "dependency-output", true, [](options& o, const std::string& v) { o.dependency_file = v; }},
    {"MT", "dependency-target-name", true, [](options& o, const std::string& v) { o.dependency_targets.push_back(v); }},
    {"expt-relaxed-constexpr", "expt-relaxed-constexpr", false,
     [](options& o, const std::string&) { o.relaxed_constexpr = true; }},
    {"extended-lambda", "extended-lambda", false, [](options& o, const std::string&) { o.extended_lambda = true; }},
    {"expt-extended-lambda", "expt-extended-lambda", false,
     [](options& o, const std::string&) { o.extended_lambda = true; }},
    {"ccbin", "compiler-bindir", true, [](options& o, const std::string& v) { o.host_compiler = v; }},
    {"forward-unknown-to-host-compiler", "forward-unknown-to-host-compiler", false,
     [](options& o, const std::string&) { o.forward_unknown = true; }},
    {"v", "verbose", false, [](options& o, const std::string&) { o.verbose = true; }},
    {"dryrun", "dryrun", false, [](options& o, const std::string&) { o.dry_run = true; }},
    {"V", "version", false, [](options& o, const std::string&) { o.version = true; }},
}};

// Options whose value may follow the name directly: -Ipath, -DNAME=1, -lm, -O3, -m64.
constexpr std::array<std::string_view, 8> attached{"isystem", "I", "D", "U", "L", "l", "O", "m"};

// nvcc takes each option's short and long names after one dash or two.
const option_spec* find_spec(std::string_view name)
{
    // The result points into a table that lives as long as the program, so callers may keep it.
    for (const option_spec& s : known)
        if (name == s.short_name || name == s.long_name) return &s;
    for (const option_spec& s : ignored)
        if (name == s.short_name || name == s.long_name) return &s;
    return nullptr;
}

language language_of(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    // With no dot the extension is empty, which ends up as linker_input, as do .o and .a. The
    // comparison is case-sensitive: "C" is C++ and "c" is C.
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    if (ext == "cu") return language::cuda;
    if (ext == "cpp" || ext == "cc" || ext == "cxx" || ext == "C" || ext == "c++") return language::cxx;
    if (ext == "c") return language::c;
    return language::linker_input;
}

// The arguments of an options file: blanks separate them, quotes group.
std::vector<std::string> read_options_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw usage_error("qorcurt-cc: cannot read options file '" + path + "'");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string arg;
    // Kept apart from arg being empty, so that a quoted empty string still yields an argument.
    bool in_arg = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside double quotes a backslash takes the next character literally; inside single
        // quotes it is an ordinary character.
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < text.size())
                arg.push_back(text[++i]);
            else
                arg.push_back(c);
        } else if (c == '"' || c == '\'') {
            // A quote may open in the middle of an argument: -DX="a b" gives the single argument
            // -DX=a b.
            quote = c;
            in_arg = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            arg.push_back(text[++i]);
            in_arg = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_arg) out.push_back(arg);
            arg.clear();
            in_arg = false;
        } else {
            arg.push_back(c);
            in_arg = true;
        }
    }
    // The last argument may end with the file instead of a blank.
    if (in_arg) out.push_back(arg);
    return out;
}

// Good for one run, which moves the result out of o_.
class parser {
public:
    options run(std::vector<std::string> args)
    {
        args_ = std::move(args);
        // The size is read again on each round because options_file grows args_, and value_for
        // advances i_ past the values it takes.
        for (i_ = 0; i_ < args_.size(); ++i_) one(args_[i_]);
        return std::move(o_);
    }

private:
    void one(const std::string& arg)
    {
        // A lone dash or an empty argument counts as an input; the size test also guards the read
        // of arg[1] below.
        if (arg.size() < 2 || arg[0] != '-') {
            o_.inputs.push_back({arg, language_ ? *language_ : language_of(arg)});
            return;
        }
        const bool long_form = arg[1] == '-';
        // A copy, not a view: options_file inserts into args_, which may invalidate arg, a
        // reference to one of its elements.
        const std::string body = arg.substr(long_form ? 2 : 1);
        if (body == "x" || body == "x=" || body.rfind("x=", 0) == 0) return language_option(body);
        if (body == "options-file" || body == "optf" || body.rfind("options-file=", 0) == 0 ||
            body.rfind("optf=", 0) == 0)
            return options_file(body);
        if (const option_spec* s = find_spec(body)) {
            if (!s->takes_value) return s->apply(o_, "");
            return s->apply(o_, value_for(arg));
        }
        // Only the first = splits, so --define-macro=A=1 has the value "A=1".
        const std::size_t eq = body.find('=');
        if (eq != std::string::npos) {
            if (const option_spec* s = find_spec(body.substr(0, eq))) {
                if (!s->takes_value) throw usage_error("qorcurt-cc: option '" + arg + "' takes no value");
                return s->apply(o_, body.substr(eq + 1));
            }
        }
        // Tried after the exact names, so -lib and -lineinfo are not taken for -l with a library
        // name. -DNAME=1 arrives here because "DNAME" is no option, and gives D the value
        // "NAME=1". Each prefix in attached needs a table row, since find_spec's result is used
        // without a null test.
        if (!long_form)
            for (const std::string_view prefix : attached)
                if (body.size() > prefix.size() && body.compare(0, prefix.size(), prefix) == 0)
                    return find_spec(prefix)->apply(o_, body.substr(prefix.size()));
        if (o_.forward_unknown) {
            o_.compiler.push_back(arg);
            return;
        }
        throw usage_error("qorcurt-cc: unknown option '" + arg + "'");
    }

    std::string value_for(const std::string& arg)
    {
        if (i_ + 1 >= args_.size()) throw usage_error("qorcurt-cc: option '" + arg + "' needs a value");
        // Stepping i_ keeps run from reading the value again as an argument. The value is taken as
        // it stands, even if it starts with a dash.
        return args_[++i_];
    }

    void language_option(const std::string& body)
    {
        // "x=cu" carries its value from index 2; "x" and "x=" take the next argument.
        const std::string value = body.size() > 2 ? body.substr(2) : value_for("-x");
        if (value == "none")
            language_.reset();
        else
            language_ = language_named(value);
    }

    void options_file(const std::string& body)
    {
        const std::size_t eq = body.find('=');
        const std::string list = eq != std::string::npos ? body.substr(eq + 1) : value_for("--options-file");
        std::vector<std::string> files;
        append_list(files, list);
        // Collected from all the files before one insertion, so their arguments keep the order in
        // which the files were listed.
        std::vector<std::string> read;
        for (const std::string& f : files) {
            std::vector<std::string> more = read_options_file(f);
            read.insert(read.end(), more.begin(), more.end());
        }
        // Must come after value_for has moved i_. For "--options-file f a.cu" i_ is then 1, so the
        // contents go in at index 2, before a.cu, and run reads them next. They pass through the
        // same parsing, so they may contain any option.
        args_.insert(args_.begin() + static_cast<std::ptrdiff_t>(i_) + 1, read.begin(), read.end());
    }

    std::vector<std::string> args_;
    std::size_t i_ = 0;
    options o_;
    // Set by -x; while empty, each input's extension decides.
    std::optional<language> language_;
};

}  // namespace

// A fresh parser for each call, so no -x language or partial result carries over.
options parse_options(const std::vector<std::string>& args) { return parser().run(args); }

}  // namespace qorcurt::driver
