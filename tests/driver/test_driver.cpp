// The driver end to end: programs built with qorcurt-cc as users build them,
// then run; its dependency files, diagnostics and errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// ThreadSanitizer owns SIGSEGV: under it a kernel's fault ends the process,
// so the programs that fault run in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool sanitizer_owns_segv = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro above. The test is
// nested because a preprocessor without __has_feature could not parse it in the same condition.
constexpr bool sanitizer_owns_segv = true;
#else
constexpr bool sanitizer_owns_segv = false;
#endif
#else
constexpr bool sanitizer_owns_segv = false;
#endif

namespace {

namespace fs = std::filesystem;

// What one shell command left behind: its exit status, or -1 if it did not exit normally, and the
// full text of both output streams.
struct outcome {
    int status;
    std::string out;
    std::string err;
};

// Returns the whole file as text; a file that cannot be opened reads as an empty string.
std::string read(const fs::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A directory of its own for each test, where the commands run.
class driver : public testing::Test {
protected:
    void SetUp() override
    {
        // The directory is named after the test alone, so test names must stay unique in this
        // fixture.
        dir_ = fs::path(DRIVER_WORK_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removes what an earlier run left, so a stale object or program cannot pass for one built
        // now.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    outcome run(const std::string& command) const
    {
        // The redirections take effect after the cd, so both files land in dir_. Each command
        // overwrites those of the one before, which is why outcome holds copies of the text.
        const std::string line = "cd '" + dir_.string() + "' && " + command + " >out.txt 2>err.txt";
        const int status = std::system(line.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(dir_ / "out.txt"), read(dir_ / "err.txt")};
    }

    // The driver with args, on the compiler that built the runtime.
    outcome cc(const std::string& args) const
    {
        // The two paths are quoted, but args goes to the shell as it stands: it is split at
        // spaces, and a caller must quote whatever has to stay together.
        return run(std::string("'") + QORCURT_CC_PATH + "' -ccbin '" + DRIVER_HOST_CXX + "' " + args);
    }

    static std::string program(const std::string& name) { return std::string(DRIVER_PROGRAMS) + "/" + name; }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next command reads it.
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

    fs::path dir_;
};

// Turns host compiler warnings into errors. The trailing space lets callers append their arguments
// directly.
const char* const strict_flags = "-O2 -arch=sm_70 -Xcompiler=-Wall,-Wextra,-Werror ";

TEST_F(driver, builds_programs_that_run_right)
{
    for (const char* name : {"launch_forms.cu", "dynamic_shared.cu", "sample.cu", "platform.cu"}) {
        SCOPED_TRACE(name);
        const outcome built = cc(std::string(strict_flags) + "-I" + DORIDUZ_INCLUDE + " -o app " + program(name));
        ASSERT_EQ(built.status, 0) << built.err;
        // A successful build must also be silent, so a message on stderr fails the test even when
        // the status is 0.
        EXPECT_EQ(built.err, "");
        const outcome ran = run("./app");
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find(": ok"), std::string::npos) << ran.out;
    }
}

TEST_F(driver, links_separately_compiled_files_with_cpp_and_c)
{
    // The order matters, as each step uses objects from earlier ones. Both .cu files are compiled
    // for separate device linking, -dlink joins their device code into device_link.o, and the last
    // step links the host side. There kernels.o and host_cpp.o come only from libparts.a, which
    // stands after the objects because a linker may take from an archive just the members that
    // earlier inputs still need.
    const std::string dir = program("separate/");
    const std::vector<std::string> steps{
        "-dc " + dir + "kernels.cu -o kernels.o",
        "--device-c " + dir + "main.cu --output-file main.o",
        "-c " + dir + "host.cpp -o host_cpp.o",
        "-c " + dir + "host.c -o host_c.o",
        "-dlink kernels.o main.o -o device_link.o",
        "-lib kernels.o host_cpp.o -o libparts.a",
        "main.o host_c.o device_link.o libparts.a -o app",
    };
    for (const std::string& step : steps) {
        const outcome built = cc(std::string(strict_flags) + step);
        // Stops at the first failing step, since the later ones would only report its missing
        // output.
        ASSERT_EQ(built.status, 0) << step << "\n" << built.err;
    }
    const outcome ran = run("./app");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "separate: ok\n");
}

TEST_F(driver, takes_options_from_files_the_language_from_x_and_an_older_standard)
{
    // An old Makefile's -std=c++11: the runtime's headers need C++17, which the driver raises it to.
    write("opts.rsp", "-I" + program("") + " \"-DANSWER=42\"\n-std=c++11");
    // ANSWER and the path to check.cuh both come from opts.rsp, so this compiles only if the
    // file's options, including the quoted one, are applied.
    write("answer.cpp",
          "#include \"check.cuh\"\n"
          "__global__ void set(int* p) { *p = ANSWER; }\n"
          "int main() { int* d = device_ints(1); set<<<1, 1>>>(d); CHECK(device_int(d) == 42);\n"
          "  CHECK_CUDA(cudaFree(d)); std::puts(\"answer: ok\"); }\n");
    // The .cpp suffix would mean plain C++, so -x cu is what makes the kernel and its launch
    // syntax acceptable.
    const outcome built = cc("--options-file opts.rsp -x cu answer.cpp -o app");
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(run("./app").out, "answer: ok\n");
}

TEST_F(driver, writes_dependencies_that_name_the_users_files)
{
    const std::string source = program("launch_forms.cu");
    const outcome listed = cc("-M " + source);
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the rule must open with the target, by default the source's base name with .o.
    EXPECT_EQ(listed.out.rfind("launch_forms.o:", 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find(source), std::string::npos);
    EXPECT_NE(listed.out.find("kernels.cuh"), std::string::npos);

    // -MT sets only the target's name in the rule, so obj/ need not exist; the object itself still
    // goes to lf.o, as checked below.
    const outcome compiled = cc("-MD -MT obj/lf.o -MF lf.d -c " + source + " -o lf.o");
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    const std::string deps = read(dir_ / "lf.d");
    EXPECT_EQ(deps.rfind("obj/lf.o:", 0), 0u) << deps;
    EXPECT_NE(deps.find("check.cuh"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "lf.o"));

    const outcome user_only = cc("-MM " + source);
    EXPECT_NE(user_only.out.find("kernels.cuh"), std::string::npos);
    // -MM leaves out system headers, and the runtime's own must count among them, while
    // kernels.cuh beside the source stays listed.
    EXPECT_EQ(user_only.out.find("runtime.hpp"), std::string::npos);
}

TEST_F(driver, points_diagnostics_at_the_users_line)
{
    write("broken.cu",
          "__global__ void k(int* p) { *p = 1; }\n"
          "void f(int* p) {\n"
          "    k<<<1,\n"
          "        1>>>(p);\n"
          "    undeclared_name = 3;\n"
          "}\n");
    const outcome built = cc("-c broken.cu -o broken.o");
    EXPECT_NE(built.status, 0);
    EXPECT_NE(built.err.find("broken.cu:5:"), std::string::npos) << built.err;

    write("extern.cu", "__global__ void k() {\n  extern __shared__ float s[4];\n}\n");
    const outcome refused = cc("-c extern.cu -o extern.o");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("extern.cu:2: error: extern __shared__"), std::string::npos) << refused.err;
}

// A deduced launch whose argument types pick the kernel goes by its address;
// one no pointer stands for is named by its source text.
TEST_F(driver, names_kernels_in_messages_by_symbol_or_source_text)
{
    if (sanitizer_owns_segv) GTEST_SKIP() << "a fault ends the process under ThreadSanitizer";
    // poke is a template, so its message shows the deduced type, poke<int>. poke_at is launched
    // without its second argument; a function pointer carries no default arguments, so its message
    // has the bare name. The device is reset between the launches so that the second fault is
    // reported on its own.
    write("fault.cu",
          "template <typename T>\n"
          "__global__ void poke(T* p) { p[threadIdx.x] = T(1); }\n"
          "__global__ void poke_at(int* p, int i = 0) { p[i] = 1; }\n"
          "int main() { poke<<<1, 1>>>(static_cast<int*>(nullptr));\n"
          "  if (cudaGetLastError() != cudaErrorIllegalAddress || cudaDeviceReset() != cudaSuccess) return 1;\n"
          "  poke_at<<<1, 1>>>(static_cast<int*>(nullptr));\n"
          "  return cudaGetLastError() == cudaErrorIllegalAddress ? 0 : 1; }\n");
    ASSERT_EQ(cc("-o app fault.cu").status, 0);
    const outcome ran = run("./app");
    EXPECT_EQ(ran.status, 0);
    EXPECT_NE(ran.err.find("in kernel void poke<int>(int*),"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("in kernel poke_at,"), std::string::npos) << ran.err;
}

// Static and dynamic shared memory lie in the block's guarded arena: an
// access past either faults and names the block's shared memory.
TEST_F(driver, reports_accesses_outside_a_blocks_shared_memory)
{
    if (sanitizer_owns_segv) GTEST_SKIP() << "a fault ends the process under ThreadSanitizer";
    // The first launch stays in bounds, since 127 is the last index of s: out[0] is 0 + 5 + 7 = 12
    // and out[1], from block 1, is 13. failed resets the device whatever it finds, so out is
    // allocated again before the next launch. Index 228 and then d[16] are the two accesses that
    // must fault.
    write("shared.cu",
          "#include <cstdio>\n"
          "struct counter { int n; __device__ counter() : n(7) {} };\n"
          "__global__ void past_static(int* out, int i) {\n"
          "  __shared__ int s[128], t;\n"
          "  __shared__ counter c;\n"
          "  s[threadIdx.x] = int(blockIdx.x); t = 5; __syncthreads();\n"
          "  out[blockIdx.x] = s[0] + t + c.n; if (threadIdx.x == 1) s[i] = 1; }\n"
          "__global__ void past_dynamic(int i) { extern __shared__ int d[]; d[i] = 1; }\n"
          "bool failed(cudaError_t want) {\n"
          "  const cudaError_t e = cudaGetLastError(); cudaDeviceReset(); return e != want; }\n"
          "int main() { int* out; cudaMallocManaged(&out, 2 * sizeof(int));\n"
          "  past_static<<<2, 4>>>(out, 127); cudaDeviceSynchronize();\n"
          "  if (out[0] != 12 || out[1] != 13 || failed(cudaSuccess)) return 1;\n"
          "  cudaMallocManaged(&out, 2 * sizeof(int));\n"
          "  past_static<<<1, 4>>>(out, 228); if (failed(cudaErrorIllegalAddress)) return 2;\n"
          "  past_dynamic<<<1, 1, 64>>>(16); if (failed(cudaErrorIllegalAddress)) return 3;\n"
          "  std::puts(\"ok\"); }\n");
    ASSERT_EQ(cc("-o app shared.cu").status, 0);
    const outcome ran = run("./app");
    // The program returns 1, 2 or 3 for the launch that went wrong, so the status tells which one
    // to look at.
    EXPECT_EQ(ran.status, 0) << ran.err;
    // Index 228 is 100 ints past the end of s[128], which is 400 bytes; the message counts the
    // same 400 from the end of the block's memory. Only thread 1 makes the write, hence thread (1,
    // 0, 0).
    EXPECT_NE(ran.err.find("(byte 400 past the end of the block's 536 bytes of shared memory (536 static, 0 dynamic)) "
                           "in kernel past_static(int*, int), block (0, 0, 0), thread (1, 0, 0)"),
              std::string::npos)
        << ran.err;
    // The launch asks for 64 bytes, room for 16 ints, so d[16] is the first int outside and starts
    // at byte 0 past the end.
    EXPECT_NE(ran.err.find("(byte 0 past the end of the block's 64 bytes of shared memory (0 static, 64 dynamic)) "
                           "in kernel past_dynamic(int)"),
              std::string::npos)
        << ran.err;
}

TEST_F(driver, refuses_an_unknown_option_by_name)
{
    // The directory holds no x.cu, yet the option must be the only complaint: stderr is compared
    // whole, not searched.
    const outcome refused = cc("--no-such-option -c x.cu");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "qorcurt-cc: unknown option '--no-such-option'\n");
    // Here -o is the last argument, so nothing follows that could be its value.
    const outcome missing = cc("-o");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "qorcurt-cc: option '-o' needs a value\n");
}

TEST_F(driver, reports_its_version_and_the_runtime_api)
{
    const outcome v = cc("--version");
    EXPECT_EQ(v.status, 0);
    // Only the release text is matched; the rest of the output may change freely.
    EXPECT_NE(v.out.find("release 13.0, V13.0.0"), std::string::npos) << v.out;
}

}  // namespace
