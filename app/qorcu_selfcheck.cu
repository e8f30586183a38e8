// qorcu-selfcheck: runs the library's self-check routines family by family and
// compares what they print with the known-good lines, so a user learns in one
// run whether the library works on this machine.
#include "selfcheck_expected.hpp"

#include <doriduz/doriduz.hpp>

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>
#endif

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// Exit statuses besides 0 (every family passed).
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_no_gpu = 77;  // the usual "skipped" status of test drivers

struct settings {
    std::string out_dir = "./test_scripts";
    bool quiet = false;
};

std::string fill_file(const settings& s) { return s.out_dir + "/test_dbuff_rand_dpr32.bin"; }

// Each run reports whether the routines' own statuses said success.
bool run_arrays(const settings&)
{
    const bool sent = doriduz::test_cuarray() == doriduz::qorcu_success;
    return doriduz::test_qorcurarray1() == doriduz::qorcu_success && sent;
}

bool run_devicefill(const settings& s)
{
    std::error_code ec;
    std::filesystem::create_directories(s.out_dir, ec);
    if (ec) std::printf("cannot create %s: %s\n", s.out_dir.c_str(), ec.message().c_str());
    return doriduz::test_dbuff_rand_dpr32(fill_file(s).c_str()) == doriduz::qorcu_success;
}

// Two records of int32 ndim, two int32 extents and 5000 x 5000 floats.
std::string check_fill_file(const settings& s)
{
    constexpr std::uintmax_t record = 4 + 2 * 4 + 5000ull * 5000ull * 4;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(fill_file(s), ec);
    if (ec) return fill_file(s) + ": " + ec.message();
    if (size != 2 * record) return fill_file(s) + " holds " + std::to_string(size) + " bytes, not two records";
    return {};
}

// qorcurand_tests1 prints the two statistics blocks itself.
bool run_random(const settings&)
{
    doriduz::random::qorcurand_tests1();
    doriduz::random::lcg::test_dprg32();
    doriduz::random::lcg::test_dprg64();
    return true;
}

bool run_math(const settings&)
{
    doriduz::test_qorcumath1();
    return true;
}

bool run_complex(const settings&)
{
    doriduz::cmp::test_cucomp128_1();
    doriduz::cmp::test_cucomp64_1();
    return true;
}

struct family {
    const char* name;
    const char* title;
    bool (*run)(const settings&);            // null: the family has no self-check
    const char* expected;                    // what run prints
    std::string (*leaves)(const settings&);  // checks what run leaves behind, or null
};

constexpr family families[] = {
    {"arrays", "device arrays", run_arrays, selfcheck_expected::arrays, nullptr},
    {"devicefill", "device random fills and the array file", run_devicefill, selfcheck_expected::devicefill,
     check_fill_file},
    {"random", "random generators and statistics", run_random, selfcheck_expected::random, nullptr},
    {"math", "scalar math", run_math, selfcheck_expected::math, nullptr},
    {"complex", "complex numbers", run_complex, selfcheck_expected::complex, nullptr},
    {"vectors", "vectors and matrices: no self-check (their routines print nothing)", nullptr, nullptr, nullptr},
    {"frame", "error trap, thread plan: no self-check", nullptr, nullptr, nullptr},
};

void print_usage(std::FILE* to)
{
    std::fprintf(to, "usage: qorcu-selfcheck [--out DIR] [--quiet] [--list | --help | FAMILY]\n");
}

void print_help()
{
    print_usage(stdout);
    std::printf(
        "Runs the library's self-checks and compares what they print with the known-good lines;\n"
        "FAMILY runs one family (see --list).\n"
        "  --out DIR  where the device-fill self-check writes its array file (default ./test_scripts)\n"
        "  --quiet    print only the verdicts\n"
        "Exit status: 0 all passed, 1 a family failed, 2 bad arguments, 77 no usable GPU.\n");
}

void print_platform()
{
#if QORCU_BACKEND_HOST
    std::printf("doriduz self-check on the CPU runtime (%d workers)\n", qorcurt::worker_count());
#else
    int device = 0;
    cudaGetDevice(&device);
    std::printf("doriduz self-check on GPU device %d\n", device);
#endif
}

// Empty when a device can run the checks, otherwise why not.
std::string gpu_problem()
{
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess) return cudaGetErrorString(status);
    if (count == 0) return "no device found";
    // Creates the context, which fails on a device the driver cannot use.
    const cudaError_t context = cudaFree(nullptr);
    if (context != cudaSuccess) return cudaGetErrorString(context);
    return {};
}

// Runs f, keeping what it writes to standard output in *text instead; false
// when the output could not be redirected (f then did not run).
bool capture_stdout(bool (*f)(const settings&), const settings& s, std::string* text, bool* succeeded)
{
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) return false;
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fileno(sink), STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        std::fclose(sink);
        return false;
    }
    *succeeded = f(s);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::rewind(sink);
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, sink)) > 0;) text->append(chunk, got);
    std::fclose(sink);
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// A printed line against a known-good one in which "<number>" matches any
// unsigned decimal number.
bool line_matches(std::string_view expected, std::string_view got)
{
    constexpr std::string_view number = "<number>";
    for (;;) {
        const std::size_t mask = expected.find(number);
        if (got.substr(0, mask) != expected.substr(0, mask)) return false;
        if (mask == std::string_view::npos) return got.size() == expected.size();
        got.remove_prefix(mask);
        expected.remove_prefix(mask + number.size());
        const std::size_t digits = got.find_first_not_of("0123456789.");
        if (digits == 0 || got.substr(0, digits).find_first_of("0123456789") == std::string_view::npos) return false;
        got.remove_prefix(digits == std::string_view::npos ? got.size() : digits);
    }
}

std::string quoted(std::string_view line) { return "\"" + std::string(line) + "\""; }

// Empty when the printed text is the known-good one, otherwise the first difference.
std::string first_difference(std::string_view expected, std::string_view got)
{
    const std::vector<std::string_view> want = split_lines(expected);
    const std::vector<std::string_view> have = split_lines(got);
    for (std::size_t i = 0; i < want.size() || i < have.size(); ++i) {
        const std::string at = "line " + std::to_string(i + 1) + ": ";
        if (i >= have.size()) return at + "missing, expected " + quoted(want[i]);
        if (i >= want.size()) return at + "unexpected " + quoted(have[i]);
        if (!line_matches(want[i], have[i])) return at + "expected " + quoted(want[i]) + ", got " + quoted(have[i]);
    }
    return {};
}

// Runs one family, prints its verdict and tells whether it passed.
bool check(const family& f, const settings& s)
{
    if (!s.quiet) std::printf("== %s: %s\n", f.name, f.title);
    std::fflush(stdout);
    std::string printed;
    std::string problem;
    bool succeeded = false;
    if (!capture_stdout(f.run, s, &printed, &succeeded)) {
        problem = "cannot capture its output";
    } else {
        if (!s.quiet) std::fputs(printed.c_str(), stdout);
        problem = first_difference(f.expected, printed);
        const cudaError_t pending = cudaGetLastError();
        if (problem.empty() && pending != cudaSuccess)
            problem = std::string("GPU error left pending: ") + cudaGetErrorString(pending);
        if (problem.empty() && !succeeded) problem = "the self-check reported a failure";
        if (problem.empty() && f.leaves != nullptr) problem = f.leaves(s);
    }
    if (problem.empty())
        std::printf("%s: passed\n", f.name);
    else
        std::printf("%s: FAILED, %s\n", f.name, problem.c_str());
    std::fflush(stdout);
    return problem.empty();
}

const family* find_family(std::string_view name)
{
    for (const family& f : families)
        if (name == f.name) return &f;
    return nullptr;
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "qorcu-selfcheck: %s\n", message.c_str());
    print_usage(stderr);
    return status_usage;
}

}  // namespace

int main(int argc, char** argv)
{
    settings s;
    const family* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            print_help();
            return 0;
        }
        if (arg == "--list") {
            for (const family& f : families) std::printf("%-10s %s\n", f.name, f.title);
            return 0;
        }
        if (arg == "--quiet") {
            s.quiet = true;
        } else if (arg == "--out") {
            if (i + 1 == argc || argv[i + 1][0] == '\0') return usage_error("--out needs a directory");
            s.out_dir = argv[++i];
            // An existing path must be a folder: a file there is a wrong argument, not a failed check.
            std::error_code ec;
            if (std::filesystem::exists(s.out_dir, ec) && !std::filesystem::is_directory(s.out_dir, ec))
                return usage_error("--out " + s.out_dir + ": not a directory");
        } else if (only == nullptr && !arg.empty() && arg[0] != '-' && find_family(arg) != nullptr) {
            only = find_family(arg);
            if (only->run == nullptr) {
                std::fprintf(stderr, "qorcu-selfcheck: %s has no self-check\n", only->name);
                return status_usage;
            }
        } else {
            return usage_error("unknown argument '" + std::string(arg) + "'");
        }
    }
    const std::string no_gpu = gpu_problem();
    if (!no_gpu.empty()) {
        std::printf("qorcu-selfcheck: no usable GPU (%s); nothing checked\n", no_gpu.c_str());
        return status_no_gpu;
    }
    if (!s.quiet) print_platform();
    int passed = 0;
    int failed = 0;
    for (const family& f : families) {
        if (f.run == nullptr || (only != nullptr && only != &f)) continue;
        ++(check(f, s) ? passed : failed);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : status_failed;
}
