// The CPU runtime's errors: the toolkit's codes and texts, and the last error
// of each host thread.
#include "support.hpp"

#include <cuda.h>

#include <set>
#include <string>
#include <thread>

namespace {

// Checks the two error interfaces by plain lookups, then the pending error that a failed call
// leaves behind. The first three tests compare codes with literal numbers, names and texts and
// need no device work or earlier call. The runtime lookups return their string directly, while the
// driver ones return a status and hand the string back through a pointer. Only the last test
// provokes an error on purpose, and its final read leaves none pending on the thread.
TEST(Errors, HaveTheToolkitsCodesAndTexts)
{
    EXPECT_EQ(cudaErrorInvalidValue, 1);
    EXPECT_EQ(cudaErrorMemoryAllocation, 2);
    EXPECT_EQ(cudaErrorInvalidConfiguration, 9);
    EXPECT_EQ(cudaErrorInvalidDevice, 101);
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    // A value outside the enumeration still gives a readable string, not null.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
}

TEST(Errors, EveryDocumentedCodeHasItsValueNameAndText)
{
    // The number is held apart from the enumerator, so a changed enumerator value shows up against
    // the literal.
    struct row {
        cudaError_t code;
        int value;
        const char* name;
    };
    const row rows[] = {
        {cudaErrorInitializationError, 3, "cudaErrorInitializationError"},
        {cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer"},
        {cudaErrorLaunchMaxDepthExceeded, 65, "cudaErrorLaunchMaxDepthExceeded"},
        {cudaErrorLaunchPendingCountExceeded, 69, "cudaErrorLaunchPendingCountExceeded"},
        {cudaErrorInvalidDeviceFunction, 98, "cudaErrorInvalidDeviceFunction"},
        {cudaErrorPeerAccessUnsupported, 217, "cudaErrorPeerAccessUnsupported"},
        {cudaErrorIllegalState, 401, "cudaErrorIllegalState"},
        {cudaErrorLaunchOutOfResources, 701, "cudaErrorLaunchOutOfResources"},
        {cudaErrorMisalignedAddress, 716, "cudaErrorMisalignedAddress"},
        {cudaErrorCooperativeLaunchTooLarge, 720, "cudaErrorCooperativeLaunchTooLarge"},
        {cudaErrorNotPermitted, 800, "cudaErrorNotPermitted"},
        {cudaErrorStreamCaptureUnsupported, 900, "cudaErrorStreamCaptureUnsupported"},
        {cudaErrorStreamCaptureImplicit, 906, "cudaErrorStreamCaptureImplicit"},
        {cudaErrorGraphExecUpdateFailure, 910, "cudaErrorGraphExecUpdateFailure"},
        {cudaErrorUnknown, 999, "cudaErrorUnknown"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(static_cast<int>(r.code), r.value) << r.name;
        EXPECT_STREQ(cudaGetErrorName(r.code), r.name);
    }
    // Each known code has a name of its own and a text; unknown ones are said to be.
    std::set<std::string> names;
    // The sweep runs one past cudaErrorUnknown, 999, so it also meets a value that has to be
    // unknown.
    for (int value = 0; value <= 1000; ++value) {
        const auto code = static_cast<cudaError_t>(value);
        const std::string name = cudaGetErrorName(code);
        const std::string text = cudaGetErrorString(code);
        // Both lookups must agree on what is unknown: a code given a name but no text, or the
        // reverse, fails here.
        EXPECT_EQ(name == "unrecognized error code", text == "unrecognized error code") << value;
        // Unknown values share one string, so letting them through would break the prefix and
        // uniqueness checks below.
        if (name == "unrecognized error code") continue;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(name.rfind("cuda", 0), 0U) << value;
        // The insert reports false when an earlier value already had this name.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // A lower bound, so codes can be added without touching the test, while a table that lost many
    // names fails.
    EXPECT_GT(names.size(), 130U);
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(1000)), "unrecognized error code");
}

TEST(Errors, DriverResultsHaveTheirNamesAndTexts)
{
    struct row {
        CUresult code;
        int value;
        const char* name;
        const char* text;
    };
    const row rows[] = {
        {CUDA_SUCCESS, 0, "CUDA_SUCCESS", "no error"},
        {CUDA_ERROR_INVALID_VALUE, 1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
        {CUDA_ERROR_INVALID_CONTEXT, 201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
        {CUDA_ERROR_INVALID_HANDLE, 400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
        {CUDA_ERROR_NOT_FOUND, 500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
        {CUDA_ERROR_LAUNCH_FAILED, 719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
        {CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, 708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE", "primary context active"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(static_cast<int>(r.code), r.value) << r.name;
        // Both start null, so a lookup that reports success without writing its pointer fails the
        // string comparisons.
        const char* name = nullptr;
        const char* text = nullptr;
        EXPECT_EQ(cuGetErrorName(r.code, &name), CUDA_SUCCESS);
        EXPECT_EQ(cuGetErrorString(r.code, &text), CUDA_SUCCESS);
        EXPECT_STREQ(name, r.name);
        EXPECT_STREQ(text, r.text);
    }
    // Starts non-null to show that the failing call itself sets the pointer to null.
    const char* text = "unchanged";
    EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(12345), &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(text, nullptr);
    // A valid code does not excuse a null output pointer.
    EXPECT_EQ(cuGetErrorName(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST(Errors, LastErrorIsPerThreadAndClearedByGet)
{
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1234)), cudaErrorInvalidValue);
    // Starts as an error that nothing here raises, so success can only come from the other
    // thread's peek.
    cudaError_t other = cudaErrorLaunchFailure;
    std::thread([&] { other = cudaPeekAtLastError(); }).join();
    EXPECT_EQ(other, cudaSuccess);
    // Peeking leaves the error in place for the first get, which returns and clears it; the second
    // get then finds success.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
