// The command line: "--name value" or "--name=value" for each option, the
// first word that is no option starts the program's own.
#include "options.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

namespace qorcurt::sanitizer {
namespace {

// Turns the command's words into an options value through one table of rules. The parser looks up
// each option word by name, gathers its value from the same word or the next, and hands it to the
// rule's apply, which checks it before storing it. Whichever step meets bad input throws
// usage_error, so a caller gets complete options or none. Words are applied left to right, so a
// repeated option keeps its last value.
struct option_rule {
    const char* name;
    bool takes_value;
    // A flag's apply gets an empty string and ignores it.
    std::function<void(options&, const std::string&)> apply;
};

void check_word(const std::string& option, const std::string& value, const std::vector<std::string>& words)
{
    for (const std::string& w : words)
        if (value == w) return;
    std::string list;
    // The separator goes in only once the list has text: "full" and "no" give "full|no".
    for (const std::string& w : words) list += (list.empty() ? "" : "|") + w;
    throw usage_error("qorcurt-sanitizer: --" + option + " " + value + ": it takes " + list);
}

// Both bounds are inclusive.
long long integer(const std::string& option, const std::string& value, long long lowest, long long highest)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // refuse a good number.
    errno = 0;
    const long long v = std::strtoll(value.c_str(), &end, 10);
    // strtoll itself skips leading blanks and takes a plus sign; the first-character test refuses
    // both. The end test refuses "12x" and a lone "-", errno a number too big for long long.
    const bool number =
        !value.empty() && (value[0] == '-' || (value[0] >= '0' && value[0] <= '9')) && *end == '\0' && errno == 0;
    if (!number || v < lowest || v > highest)
        throw usage_error("qorcurt-sanitizer: --" + option + " " + value + ": it takes an integer from " +
                          std::to_string(lowest) + " to " + std::to_string(highest));
    return v;
}

void check_schedule(const std::string& value)
{
    const std::string random = "random";
    // Compares seven characters, colon included, so plain "random" falls through to the word list.
    if (value.compare(0, random.size() + 1, random + ":") == 0) {
        const std::string seed = value.substr(random.size() + 1);
        // Nineteen digits always fit in an unsigned 64-bit integer, though not in a signed one.
        // The empty test is needed because "random:" has no wrong character to find.
        if (seed.size() <= 19 && seed.find_first_not_of("0123456789") == std::string::npos && !seed.empty()) return;
        throw usage_error("qorcurt-sanitizer: --schedule " + value + ": the seed is a decimal integer");
    }
    check_word("schedule", value, {"forward", "reverse", "random", "warp-reverse", "compare"});
}

const std::vector<option_rule>& rules()
{
    // Built on the first call and kept until exit, so references to its rules stay valid.
    static const std::vector<option_rule> all = {
        {"tool", true,
         [](options& o, const std::string& v) {
             check_word("tool", v, {"memcheck", "racecheck", "initcheck", "synccheck"});
             o.tool = v;
         }},
        {"leak-check", true,
         [](options& o, const std::string& v) {
             check_word("leak-check", v, {"full", "no"});
             o.leak_check = v;
         }},
        {"error-exitcode", true,
         [](options& o, const std::string& v) {
             o.error_exitcode = static_cast<int>(integer("error-exitcode", v, 0, 255));
             // Zero is a valid code, so the number alone could not tell that the option was given.
             o.error_exitcode_set = true;
         }},
        {"print-limit", true,
         [](options& o, const std::string& v) {
             // Stored in normal form: "007" becomes "7".
             o.print_limit = std::to_string(integer("print-limit", v, 0, 1LL << 40));
         }},
        {"schedule", true,
         [](options& o, const std::string& v) {
             check_schedule(v);
             o.schedule = v;
         }},
        {"report-api-errors", true,
         [](options& o, const std::string& v) {
             check_word("report-api-errors", v, {"explicit", "all", "no"});
             o.report_api_errors = v;
         }},
        {"track-unused-memory", false, [](options& o, const std::string&) { o.track_unused_memory = true; }},
        {"log-file", true,
         [](options& o, const std::string& v) {
             // An empty name already means that reports go to stderr.
             if (v.empty()) throw usage_error("qorcurt-sanitizer: --log-file needs a file name");
             o.log_file = v;
         }},
        {"help", false, [](options& o, const std::string&) { o.help = true; }},
        {"version", false, [](options& o, const std::string&) { o.version = true; }},
    };
    return all;
}

const option_rule& rule_of(const std::string& name, const std::string& word)
{
    for (const option_rule& r : rules())
        if (name == r.name) return r;
    throw usage_error("qorcurt-sanitizer: unknown option " + word + " (--help lists them)");
}

}  // namespace

options parse_options(const std::vector<std::string>& args)
{
    options o;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Lets a program whose name starts with a dash be run. The break skips the loop's own
        // increment, so the marker is stepped over here.
        if (word == "--") {
            ++i;
            break;
        }
        if (word == "-h") {
            o.help = true;
            continue;
        }
        // An empty word or a lone "-" also starts the program; the length test guards word[1]
        // below.
        if (word.size() < 2 || word[0] != '-') break;
        if (word[1] != '-') throw usage_error("qorcurt-sanitizer: unknown option " + word + " (--help lists them)");
        const std::size_t equals = word.find('=');
        // For "--tool=memcheck" equals is 6, so four characters from 2 give "tool". Only the first
        // "=" splits, so a value may contain more.
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const option_rule& r = rule_of(name, word);
        std::string value;
        if (equals != std::string::npos) {
            if (!r.takes_value) throw usage_error("qorcurt-sanitizer: --" + name + " takes no value");
            value = word.substr(equals + 1);
        } else if (r.takes_value) {
            // The next word is taken whatever it looks like, even with leading dashes.
            if (++i == args.size()) throw usage_error("qorcurt-sanitizer: --" + name + " needs a value");
            value = args[i];
        }
        r.apply(o, value);
    }
    o.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (o.program.empty() && !o.help && !o.version)
        throw usage_error("qorcurt-sanitizer: no program to run (--help shows how)");
    return o;
}

// The choices and ranges repeat those in rules() by hand, so change both together.
const char* const usage_text =
    "Usage: qorcurt-sanitizer [options] program [program's arguments]\n"
    "Runs a CUDA program built for the CPU runtime (with qorcurt-cc) under a checking tool.\n"
    "\n"
    "  --tool memcheck|racecheck|initcheck|synccheck\n"
    "                          the tool (memcheck: faults, out-of-bounds and freed memory,\n"
    "                          device asserts, host access to device memory)\n"
    "  --leak-check full|no    full: report device allocations live at exit\n"
    "  --error-exitcode N      exit with N when the tool found errors (0-255)\n"
    "  --print-limit N         show the first N reports (default 100, 0: all); all count\n"
    "  --schedule forward|reverse|random[:SEED]|warp-reverse|compare\n"
    "                          the order of a block's threads between barriers; compare\n"
    "                          runs the program forward and reversed, and reports output\n"
    "                          that differs\n"
    "  --report-api-errors explicit|all|no\n"
    "                          report errors CUDA calls return (default explicit: each one)\n"
    "  --track-unused-memory   initcheck: list allocations never written\n"
    "  --log-file FILE         the reports go to FILE instead of stderr\n"
    "  --help, --version\n";

}  // namespace qorcurt::sanitizer
