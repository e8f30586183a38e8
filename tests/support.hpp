// Helpers shared by the test families.
#pragma once

#include "doriduz/qorcu_platform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// 1 in a ThreadSanitizer build, which owns SIGSEGV and SIGFPE (a kernel's
// fault ends the process there, so the fault rows run in the other builds)
// and refuses threads in a child of a process that had several.
#if defined(__SANITIZE_THREAD__)
#define DORIDUZ_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DORIDUZ_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef DORIDUZ_TEST_UNDER_TSAN
#define DORIDUZ_TEST_UNDER_TSAN 0
#endif

namespace doriduz_test {

// True when kernels can run here: always on the CPU runtime, only with a GPU
// in the cuda backend.
bool device_available();

// Skips a test that needs to run kernels when there is nowhere to run them.
// The *Device tests that compare a kernel's results with the host's mean the
// most on a GPU, whose arithmetic they check; on the CPU runtime the kernel
// runs the same code as the host, so they check the launch and copy path.
#define REQUIRE_DEVICE()                                                 \
    do {                                                                 \
        if (!doriduz_test::device_available()) GTEST_SKIP() << "no GPU"; \
    } while (0)

// The bits of v read as a To of the same size (a float's pattern, say).
template <typename To, typename From>
To bits(From v)
{
    static_assert(sizeof(To) == sizeof(From), "bits: sizes differ");
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// Same bits, or both NaN with any payload: the scalar and complex rules are
// stated to the bit (signed zeros, the last place of pi).
template <typename T>
bool same_value(const T& a, const T& b)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
        return std::memcmp(&a, &b, sizeof a) == 0;
    } else {
        return a == b;
    }
}

// A value in decimal and hexadecimal, every bit visible.
template <typename T>
std::string exact_text(const T& v)
{
    if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g (%a)", static_cast<double>(v), static_cast<double>(v));
        return buf;
    } else {
        return std::to_string(v);
    }
}

template <typename T>
testing::AssertionResult same_value_format(const char* actual_text, const char* expected_text, const T& actual,
                                           const T& expected)
{
    if (same_value(actual, expected)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual_text << " is " << exact_text(actual) << ", expected " << expected_text
                                       << " = " << exact_text(expected);
}

#define EXPECT_SAME(actual, expected) EXPECT_PRED_FORMAT2(doriduz_test::same_value_format, actual, expected)

// A device copy of host values, released at scope exit.
template <typename T>
class device_vector {
public:
    explicit device_vector(const std::vector<T>& host) : size_(host.size())
    {
        EXPECT_EQ(cudaMalloc(&ptr_, bytes()), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(ptr_, host.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    explicit device_vector(std::size_t n, T fill = T()) : device_vector(std::vector<T>(n, fill)) {}
    ~device_vector() { cudaFree(ptr_); }
    device_vector(const device_vector&) = delete;
    device_vector& operator=(const device_vector&) = delete;

    T* get() const { return ptr_; }
    std::vector<T> to_host() const
    {
        std::vector<T> host(size_);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

private:
    std::size_t bytes() const { return size_ * sizeof(T); }
    T* ptr_ = nullptr;
    std::size_t size_;
};

// n elements read from device memory by one copy.
template <typename T>
std::vector<T> device_values(const T* device, int n)
{
    std::vector<T> host(static_cast<std::size_t>(n));
    EXPECT_EQ(cudaMemcpy(host.data(), device, host.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

// The lines of text without their newlines; an unterminated last one counts.
std::vector<std::string> lines_of(const std::string& text);

// Lines printed to standard output while f runs.
template <typename F>
std::vector<std::string> printed_lines(F&& f)
{
    testing::internal::CaptureStdout();
    f();
    return lines_of(testing::internal::GetCapturedStdout());
}

// What a program run through the shell wrote to its standard output ("2>&1"
// in the command adds its errors) and its exit status: -1 when it could not
// start or did not exit normally.
struct program_result {
    std::string output;
    int status;
};

// Runs command through /bin/sh and reads at most max_bytes of its output,
// then closes the pipe, as a reader leaving a program that writes forever.
program_result run_program(const std::string& command, std::size_t max_bytes = std::string::npos);

// Makes a cuarray hold values, in new[] storage that it owns as it owns its
// own; no values: length 0 and no storage. Independent of resize, which tests
// check with it.
template <template <typename> class Array, typename T>
void assign(Array<T>& a, const std::vector<T>& values)
{
    delete[] a.data;
    a.data = values.empty() ? nullptr : new T[values.size()];
    a.length = static_cast<int>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) a.data[i] = values[i];
}

// The elements of a cuarray; none for a length of 0 or less.
template <template <typename> class Array, typename T>
std::vector<T> values_of(const Array<T>& a)
{
    return a.length > 0 ? std::vector<T>(a.data, a.data + a.length) : std::vector<T>{};
}

// A fresh temporary directory that is the working directory while the object
// lives; removed with everything in it afterwards.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

private:
    std::string previous_;
    std::string path_;
};

// The python3 with numpy that the build found, or "" when there is none, and
// a command line that runs a script with it, its errors joined to the output.
const std::string& python3();
std::string python_command(const std::string& script_and_args);

// Skips a test that needs that python3.
#define REQUIRE_PYTHON()                                                              \
    do {                                                                              \
        if (doriduz_test::python3().empty()) GTEST_SKIP() << "no python3 with numpy"; \
    } while (0)

// A file of the source tree by its path there ("tests/data/...").
std::string source_path(const std::string& relative);

}  // namespace doriduz_test
