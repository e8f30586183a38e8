// Streams and events of the CPU runtime: order on a stream, the legacy default
// stream's waits, events and their times, bad handles, deferred mode.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Reads and advances the shared counter without any protection, so it must run as a single thread.
// The values then stand in the order in which the launches ran.
__global__ void append_kf(int* log, int* next, int value) { log[(*next)++] = value; }

// Threads whose index is n or more write nothing, so a launch may be larger than the range it
// fills.
__global__ void fill_kf(int* out, int n, int value)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = value;
}

// Device buffers for a log of appended values.
struct device_log {
    // Room for 64 entries. Nothing checks the limit, so a test must not append more than that to
    // one log.
    int* values = nullptr;
    int* next = nullptr;
    device_log()
    {
        cudaMalloc(&values, 64 * sizeof(int));
        cudaMalloc(&next, sizeof(int));
        // Only the counter needs a starting value, because read() never copies entries past it.
        cudaMemset(next, 0, sizeof(int));
    }
    ~device_log()
    {
        cudaFree(values);
        cudaFree(next);
    }
    // The destructor frees both buffers, so a copy would free them a second time.
    device_log(const device_log&) = delete;
    device_log& operator=(const device_log&) = delete;
    void append(cudaStream_t stream, int value) const
    {
        // One block of one thread, as the unprotected counter of append_kf requires.
        qorcurt::launch_on(stream, append_kf, dim3(1), dim3(1), 0, values, next, value);
    }
    std::vector<int> read() const
    {
        int n = 0;
        // The count is fetched first, since it decides how many entries are copied. Both copies
        // are plain calls that do not wait for a non-blocking stream, so they show what has run so
        // far; some tests rely on exactly that.
        cudaMemcpy(&n, next, sizeof n, cudaMemcpyDeviceToHost);
        std::vector<int> out(static_cast<std::size_t>(n));
        // An empty log skips the second copy, whose source and size would be meaningless.
        if (n > 0) cudaMemcpy(out.data(), values, out.size() * sizeof(int), cudaMemcpyDeviceToHost);
        return out;
    }
};

// Runs each test in immediate and in deferred mode.
class Streams : public testing::TestWithParam<bool> {
protected:
    // The parameter switches deferred mode, in which work stays queued until something waits for
    // it. TearDown switches it off so that the next test starts in immediate mode.
    void SetUp() override { qorcurt::set_deferred_mode(GetParam()); }
    void TearDown() override { qorcurt::set_deferred_mode(false); }
};

TEST_P(Streams, WorkOnOneStreamRunsInOrderAndTheLegacyStreamWaitsForBlockingOnes)
{
    const device_log log;
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
    // The default flag makes b a blocking stream, just like a, so the legacy stream takes part in
    // the order of both.
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamDefault), cudaSuccess);
    log.append(a, 1);
    log.append(a, 2);
    // The legacy default stream runs after a's work and before b's.
    log.append(nullptr, 3);
    log.append(b, 4);
    // Only b is synchronized. In deferred mode this wait must also run the work b depends on: the
    // legacy stream's 3, and before it the 1 and 2 on a.
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(log.read(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

TEST_P(Streams, EventWaitOrdersTwoStreamsAndEventsTime)
{
    const device_log log;
    cudaStream_t a = nullptr, b = nullptr;
    // Non-blocking streams have no order between them through the legacy stream, so the event is
    // the only thing that puts 1 before 2.
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(start, a), cudaSuccess);
    log.append(a, 1);
    ASSERT_EQ(cudaEventRecord(stop, a), cudaSuccess);
    // The event was recorded after the append on a, so b may not go on before that append is done.
    ASSERT_EQ(cudaStreamWaitEvent(b, stop, 0), cudaSuccess);
    log.append(b, 2);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(log.read(), (std::vector<int>{1, 2}));
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(stop), cudaSuccess);
    // Starts negative, so a call that reported success without storing a time would fail the check
    // below.
    float ms = -1.0f;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    for (cudaEvent_t e : {start, stop}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    for (cudaStream_t s : {a, b}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_P(Streams, CallbacksRunInStreamOrder)
{
    std::vector<int> order;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    // Both lambdas capture nothing, so they convert to the callback types. The vector reaches them
    // as the user pointer and must live until the stream has been synchronized.
    const auto push = [](void* p) { static_cast<std::vector<int>*>(p)->push_back(1); };
    const auto push_status = [](cudaStream_t, cudaError_t status, void* p) {
        // Stores 2 for a good status and -1 otherwise, so one comparison checks the order and the
        // status together.
        static_cast<std::vector<int>*>(p)->push_back(status == cudaSuccess ? 2 : -1);
    };
    ASSERT_EQ(cudaLaunchHostFunc(s, push, &order), cudaSuccess);
    ASSERT_EQ(cudaStreamAddCallback(s, push_status, &order, 0), cudaSuccess);
    // The last argument must be 0. A refused callback is not queued either: the final list holds
    // one 2, not two.
    EXPECT_EQ(cudaStreamAddCallback(s, push_status, &order, 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// What a callback or host function receives and what its waits returned.
struct waits_in_callback {
    cudaStream_t stream;
    cudaEvent_t event;
    std::vector<cudaError_t> results;
    // Tries a wait on the stream, on the event and on the device from inside a callback. The calls
    // in the braces run from left to right, so the results stand in that order.
    void wait_for_everything()
    {
        results = {cudaStreamSynchronize(stream), cudaEventSynchronize(event), cudaDeviceSynchronize()};
        // The refused waits record an error, which is dropped here so that it is not found by a
        // later check.
        static_cast<void>(cudaGetLastError());
    }
};

// A callback must not wait for work, its own stream's above all: every wait
// refuses, and the stream goes on afterwards.
TEST_P(Streams, CallbacksThatWaitAreRefused)
{
    waits_in_callback seen{};
    ASSERT_EQ(cudaStreamCreate(&seen.stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&seen.event), cudaSuccess);
    // The event is recorded on the stream that will run the callback, so waiting for it there is
    // tried on an event that has been used.
    ASSERT_EQ(cudaEventRecord(seen.event, seen.stream), cudaSuccess);
    const std::vector<cudaError_t> refused(3, cudaErrorNotPermitted);
    const auto host_fn = [](void* p) { static_cast<waits_in_callback*>(p)->wait_for_everything(); };
    const auto callback = [](cudaStream_t, cudaError_t, void* p) {
        static_cast<waits_in_callback*>(p)->wait_for_everything();
    };
    ASSERT_EQ(cudaLaunchHostFunc(seen.stream, host_fn, &seen), cudaSuccess);
    // Success here shows that the refusals inside the function did not harm the stream.
    ASSERT_EQ(cudaStreamSynchronize(seen.stream), cudaSuccess);
    EXPECT_EQ(seen.results, refused);
    // Emptied so that the second check cannot pass on results left by the first.
    seen.results.clear();
    ASSERT_EQ(cudaStreamAddCallback(seen.stream, callback, &seen, 0), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(seen.stream), cudaSuccess);
    EXPECT_EQ(seen.results, refused);
    EXPECT_EQ(cudaEventDestroy(seen.event), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(seen.stream), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(ImmediateAndDeferred, Streams, testing::Values(false, true));

// Copies between pageable host memory and the device on a stream whose work
// waits: the source is read at the call, a copy to the host is done when the
// call returns, as the documentation says of pageable memory.
TEST(DeferredMode, PageableCopiesReadTheirSourceAtTheCallAndFinishCopiesToTheHost)
{
    qorcurt::set_deferred_mode(true);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    // Four ints on the device, all 0 at the start.
    doriduz_test::device_vector<int> d(4, 0);
    auto source = std::make_unique<std::vector<int>>(std::vector<int>{1, 2, 3, 4});
    ASSERT_EQ(cudaMemcpyAsync(d.get(), source->data(), 4 * sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
    (*source)[0] = 999;
    source.reset();  // freed before the copy runs
    // Two threads with n = 1: only the first element becomes 7, the second thread writes nothing.
    qorcurt::launch_on(s, fill_kf, dim3(1), dim3(2), 0, d.get(), 1, 7);
    std::vector<int> back(4, 0);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), d.get(), 4 * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    // Nothing synchronizes the stream before this check. The copy to the host has to run the
    // queued upload and kernel first, giving 7 from the kernel and 2, 3, 4 from the source as it
    // was at the call.
    EXPECT_EQ(back, (std::vector<int>{7, 2, 3, 4}));
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    qorcurt::set_deferred_mode(false);
}

// The same for copies by rows, 2D and 3D: a pitched pageable source is
// read at the call, a pageable destination is written when the call returns.
TEST(DeferredMode, PageableCopiesByRowsReadTheirSourceAtTheCallAndFinishCopiesToTheHost)
{
    // Each host row takes 6 ints, of which 4 are copied and 2 are padding. The lambdas below take
    // pitches in ints and turn them into bytes.
    constexpr std::size_t width = 4, height = 3, pitch = 6;  // in ints
    using copy_call = std::function<cudaError_t(void*, std::size_t, const void*, std::size_t, cudaMemcpyKind)>;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    const copy_call copy_2d = [&](void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                                  cudaMemcpyKind kind) {
        return cudaMemcpy2DAsync(dst, dpitch * sizeof(int), src, spitch * sizeof(int), width * sizeof(int), height,
                                 kind, s);
    };
    const copy_call copy_3d = [&](void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                                  cudaMemcpyKind kind) {
        cudaMemcpy3DParms p{};
        // The pitched pointer takes a non-const address; the copy only reads from it.
        p.srcPtr = make_cudaPitchedPtr(const_cast<void*>(src), spitch * sizeof(int), width * sizeof(int), height);
        p.dstPtr = make_cudaPitchedPtr(dst, dpitch * sizeof(int), width * sizeof(int), height);
        // The width of the extent is in bytes, since both sides are plain memory and not arrays. A
        // depth of 1 makes the 3D copy move the same rows as the 2D one.
        p.extent = make_cudaExtent(width * sizeof(int), height, 1);
        p.kind = kind;
        return cudaMemcpy3DAsync(&p, s);
    };
    qorcurt::set_deferred_mode(true);
    for (const auto& [name, copy] : {std::pair{"2D", copy_2d}, std::pair{"3D", copy_3d}}) {
        SCOPED_TRACE(name);
        // The device buffer has no padding, so its pitch is the width: source element 6, the start
        // of the second row, lands in device element 4.
        doriduz_test::device_vector<int> d(width * height, 0);
        auto source = std::make_unique<std::vector<int>>(pitch * height);
        for (std::size_t i = 0; i < source->size(); ++i) (*source)[i] = static_cast<int>(i);
        ASSERT_EQ(copy(d.get(), width, source->data(), pitch, cudaMemcpyHostToDevice), cudaSuccess);
        std::fill(source->begin(), source->end(), -1);
        source.reset();  // freed before the copy runs
        // The fill value -2 appears nowhere in the source, so a write into the padding would be
        // noticed.
        std::vector<int> back(pitch * height, -2);
        ASSERT_EQ(copy(back.data(), pitch, d.get(), width, cudaMemcpyDeviceToHost), cudaSuccess);
        // Both host buffers have the same pitch, so an element returns to its own index. Element 7
        // has column 7 % 6 = 1, below 4, and must hold 7; element 10 has column 4, is padding and
        // must still hold -2.
        for (std::size_t i = 0; i < back.size(); ++i)
            EXPECT_EQ(back[i], i % pitch < width ? static_cast<int>(i) : -2) << "element " << i;
    }
    qorcurt::set_deferred_mode(false);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST(StreamHandles, DestroyedOrNeverCreatedHandlesAreRefused)
{
    cudaStream_t gone = nullptr;
    cudaEvent_t gone_event = nullptr;
    ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&gone_event), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(gone_event), cudaSuccess);
    // A new stream does not take the destroyed one's handle.
    cudaStream_t fresh = nullptr;
    ASSERT_EQ(cudaStreamCreate(&fresh), cudaSuccess);
    // If handles were reused at once, an old copy of a handle would quietly refer to the new
    // stream.
    EXPECT_NE(fresh, gone);
    // A made-up address that no create call returned. The runtime has to recognise a handle
    // without reading through it.
    auto* never = reinterpret_cast<cudaStream_t>(std::uintptr_t{0x5000});
    auto* never_event = reinterpret_cast<cudaEvent_t>(std::uintptr_t{0x5000});
    cudaEvent_t live = nullptr;
    // A valid event, stream and device buffer serve as the other arguments below, so the bad
    // handle is the only reason left for a refusal.
    ASSERT_EQ(cudaEventCreate(&live), cudaSuccess);
    int dummy = 0;
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    for (cudaStream_t s : {gone, never}) {
        EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaEventRecord(live, s), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaMemcpyAsync(d, &dummy, sizeof dummy, cudaMemcpyHostToDevice, s), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(qorcurt::launch_on(s, fill_kf, dim3(1), dim3(1), 0, d, 1, 7), cudaErrorInvalidResourceHandle);
        // The launch reports its failure in two ways, as the returned code and as the last error,
        // and reading the last error clears it for the next round.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    }
    float ms = 0;
    for (cudaEvent_t e : {gone_event, never_event}) {
        EXPECT_EQ(cudaEventRecord(e, nullptr), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaEventSynchronize(e), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaEventDestroy(e), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaStreamWaitEvent(fresh, e, 0), cudaErrorInvalidResourceHandle);
        EXPECT_EQ(cudaEventElapsedTime(&ms, live, e), cudaErrorInvalidResourceHandle);
    }
    // Null stands for the default stream elsewhere, but that stream cannot be destroyed.
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    // The default streams are always there.
    for (cudaStream_t s : {static_cast<cudaStream_t>(nullptr), cudaStreamLegacy, cudaStreamPerThread}) {
        EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    }
    EXPECT_EQ(cudaEventDestroy(live), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(fresh), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(StreamHandles, ElapsedTimeNeedsTwoCompletedTimingEvents)
{
    qorcurt::set_deferred_mode(true);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    // One event for each state: completed with a time, recorded without timing, never recorded,
    // and recorded but still waiting.
    cudaEvent_t timed = nullptr, untimed = nullptr, unrecorded = nullptr, pending = nullptr;
    ASSERT_EQ(cudaEventCreate(&timed), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming | cudaEventBlockingSync), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&unrecorded), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&pending), cudaSuccess);
    // The flag is not a known one. The call must leave the variable alone, because the event
    // already in it is used and destroyed further down.
    EXPECT_EQ(cudaEventCreateWithFlags(&unrecorded, 0x40), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    ASSERT_EQ(cudaEventRecord(timed, nullptr), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(untimed, nullptr), cudaSuccess);
    // Recorded on a stream nobody waits for, so in deferred mode it stays pending.
    ASSERT_EQ(cudaEventRecord(pending, s), cudaSuccess);
    float ms = 0;
    // An event without timing and one never recorded give the same code, while a pending one below
    // gives not ready, which a caller can answer by waiting.
    EXPECT_EQ(cudaEventElapsedTime(&ms, timed, untimed), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(&ms, timed, unrecorded), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(&ms, timed, pending), cudaErrorNotReady);
    EXPECT_EQ(cudaEventElapsedTime(nullptr, timed, timed), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // A query of pending work answers not ready, the next lets it run.
    EXPECT_EQ(cudaEventQuery(pending), cudaErrorNotReady);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(pending), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    // The same call as before succeeds now that the event has completed.
    EXPECT_EQ(cudaEventElapsedTime(&ms, timed, pending), cudaSuccess);
    // An event never recorded counts as complete for a query, although it cannot be used for an
    // elapsed time.
    EXPECT_EQ(cudaEventQuery(unrecorded), cudaSuccess);
    for (cudaEvent_t e : {timed, untimed, unrecorded, pending}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    qorcurt::set_deferred_mode(false);
}

// The mistake deferred mode is for: reading a result without waiting for
// the stream that computes it.
TEST(DeferredMode, CatchesAReadBeforeSynchronizing)
{
    constexpr int n = 256;
    qorcurt::set_deferred_mode(true);
    int* d = nullptr;
    int* host = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
    // Page-locked memory matters here: a copy to pageable memory would be finished when the call
    // returns, and the early read would go unnoticed.
    ASSERT_EQ(cudaMallocHost(&host, n * sizeof(int)), cudaSuccess);
    for (int i = 0; i < n; ++i) host[i] = 0;
    cudaStream_t s = nullptr;
    // Must be non-blocking, or the plain copy below would wait for this stream and run its work.
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    // 256 / 64 = 4 blocks of 64 threads, one thread per element.
    ASSERT_EQ(qorcurt::launch_on(s, fill_kf, dim3(n / 64), dim3(64), 0, d, n, 5), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(host, d, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    // A non-blocking stream is not waited for by the legacy default stream.
    int probe = 0;
    // The value read is not checked. The copy is there to show that a plain copy does not set the
    // waiting stream going.
    ASSERT_EQ(cudaMemcpy(&probe, d, sizeof probe, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[0], 0) << "the copy ran before anything waited for it";
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(host[0], 5);
    EXPECT_EQ(host[n - 1], 5);
    // A deferred launch's refusal comes back through the wait.
    ASSERT_EQ(qorcurt::launch_on(s, fill_kf, dim3(1), dim3(2048), 0, d, n, 1), cudaSuccess);
    // The launch above asks for 2048 threads in one block, more than the device allows, yet it
    // returned success because it was only queued. The error appears once the wait tries to run
    // it.
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    qorcurt::set_deferred_mode(false);
}

// The library's launch helper goes on the stream it is given: its launch
// waits there until the stream is synchronized.
TEST(DeferredMode, TheLaunchHelperQueuesOnItsStream)
{
    qorcurt::set_deferred_mode(true);
    const device_log log;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    // The 7 is queued first but on s, the 1 second but on the default stream. Finding only the 1,
    // and the 7 after it later, shows that the helper used the stream it was given.
    doriduz::launch(append_kf, 1, 1, std::size_t{0}, s, log.values, log.next, 7);
    doriduz::launch(append_kf, 1, 1, std::size_t{0}, nullptr, log.values, log.next, 1);
    // Reading the log does not wait for s, because s is non-blocking.
    EXPECT_EQ(log.read(), (std::vector<int>{1}));
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(log.read(), (std::vector<int>{1, 7}));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    qorcurt::set_deferred_mode(false);
}

TEST(DeferredMode, DeviceSynchronizeAndFreeRunWhatWaits)
{
    qorcurt::set_deferred_mode(true);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    int flag = 0;
    const auto set = [](void* p) { *static_cast<int*>(p) = 1; };
    ASSERT_EQ(cudaLaunchHostFunc(s, set, &flag), cudaSuccess);
    // Still 0, so the host function was only queued.
    EXPECT_EQ(flag, 0);
    // Waits for every stream, the non-blocking one included.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(cudaMemsetAsync(d, 0, sizeof(int), s), cudaSuccess);
    // The queued memset still writes to d, so it must run before the memory goes.
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    // A stream with waiting work would answer not ready to its first query; success at once shows
    // that the free left nothing queued.
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    qorcurt::set_deferred_mode(false);
}

TEST(FaultInjection, LaunchAndDeviceSynchronizeFailOnTheNthCall)
{
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    // Counts from this call on: the first launch passes, the second fails with the given code, and
    // the third passes again, so the failure happens once and then the setting is spent.
    qorcurt::fail_nth_launch(2, cudaErrorIllegalAddress);
    EXPECT_EQ(qorcurt::launch(fill_kf, dim3(1), dim3(1), d, 1, 1), cudaSuccess);
    EXPECT_EQ(qorcurt::launch(fill_kf, dim3(1), dim3(1), d, 1, 2), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(qorcurt::launch(fill_kf, dim3(1), dim3(1), d, 1, 3), cudaSuccess);
    qorcurt::fail_nth_launch(1);
    // Zero takes back the setting of the line before, so the next launch succeeds.
    qorcurt::fail_nth_launch(0);
    EXPECT_EQ(qorcurt::launch(fill_kf, dim3(1), dim3(1), d, 1, 4), cudaSuccess);
    // The same for the device wait, where the first call fails and the second succeeds.
    qorcurt::fail_nth_device_synchronize(1, cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    int v = 0;
    ASSERT_EQ(cudaMemcpy(&v, d, sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
    // The value of the last launch, which shows that it really ran after the setting was taken
    // back.
    EXPECT_EQ(v, 4);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

}  // namespace
