// qorcu-selfcheck: runs the library's self-check routines family by family,
// so a user sees on one screen that the library works on this machine.
#include <doriduz/doriduz.hpp>

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>
#endif

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

void run_arrays()
{
    doriduz::test_cuarray();
    doriduz::test_qorcurarray1();
}

// The fill's self-check writes its array file below ./test_scripts/.
void run_devicefill()
{
    std::error_code ec;
    std::filesystem::create_directories("test_scripts", ec);
    if (ec) std::printf("cannot create ./test_scripts: %s\n", ec.message().c_str());
    doriduz::test_dbuff_rand_dpr32();
}

void run_random()
{
    doriduz::random::qorcurand_tests1();
    doriduz::random::qorcurand_tests1_randstat1();
    doriduz::random::qorcurand_tests1_randstat2();
    doriduz::random::lcg::test_dprg32();
    doriduz::random::lcg::test_dprg64();
}

void run_math() { doriduz::test_qorcumath1(); }

void run_complex()
{
    doriduz::cmp::test_cucomp128_1();
    doriduz::cmp::test_cucomp64_1();
}

struct family {
    const char* name;
    const char* title;
    void (*run)();
};

constexpr family families[] = {
    {"arrays", "device arrays", run_arrays},
    {"devicefill", "device random fills and the array file", run_devicefill},
    {"random", "random generators and statistics", run_random},
    {"math", "scalar math", run_math},
    {"complex", "complex numbers", run_complex},
};

void print_usage(std::FILE* to) { std::fprintf(to, "usage: qorcu-selfcheck [--list | --help | FAMILY]\n"); }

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

void run(const family& f)
{
    std::printf("== %s: %s\n", f.name, f.title);
    std::fflush(stdout);
    f.run();
    std::fflush(stdout);
}

const family* find_family(const char* name)
{
    for (const family& f : families)
        if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        print_usage(stderr);
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage(stdout);
        std::printf("Runs the library's self-checks; FAMILY runs one family (see --list).\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const family& f : families) std::printf("%-10s %s\n", f.name, f.title);
        return 0;
    }
    const family* only = argc == 2 ? find_family(argv[1]) : nullptr;
    if (argc == 2 && only == nullptr) {
        std::fprintf(stderr, "qorcu-selfcheck: unknown argument '%s'\n", argv[1]);
        print_usage(stderr);
        return 2;
    }
    print_platform();
    if (only != nullptr) {
        run(*only);
        return 0;
    }
    for (const family& f : families) run(f);
    return 0;
}
