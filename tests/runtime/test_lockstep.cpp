// Grid-stride bodies run in lockstep: the same result as the thread-by-thread
// run of their kernel, and the checks of an ordinary launch.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every step depends on the thread's earlier ones, so an element taken out
// of its thread's order, twice or by another thread changes the output.
struct chain_body {
    const float* input;
    unsigned int* trace;
    float* sums;
    unsigned int* ends;
    long long threads;

    struct state {
        unsigned int hash;
        float sum;
    };
    // The multiplier is odd, so no two thread indices below 2^32 get the same seed: thread 0
    // starts at 0, thread 1 at 2654435761. An element handled by the wrong thread therefore
    // changes trace even when its position in the thread is right.
    QORCU_HD state start(long long first) const { return {static_cast<unsigned int>(first) * 2654435761u, 0.0f}; }
    QORCU_HD void step(state& s, long long i) const
    {
        // The old sum is scaled before the new element is added, so swapping two unequal elements
        // of a thread changes the result.
        s.sum = s.sum * 0.75f + input[i];
        // The arithmetic is unsigned, so it wraps instead of overflowing. Storing the hash at
        // every element lets a mismatch point at the first step that went wrong.
        s.hash = (s.hash ^ static_cast<unsigned int>(i)) * 16777619u;
        trace[i] = s.hash;
    }
    QORCU_HD void finish(state& s, long long first) const
    {
        // sums and ends have one slot per thread, so a finish for an index at or past threads must
        // write nothing.
        if (first >= threads) return;
        sums[first] = s.sum;
        ends[first] = s.hash;
    }
};

// Keeps no state and writes one value everywhere, so the output shows whether a launch ran at all.
// out must hold n elements.
struct fill_body {
    float* out;
    float value;
    struct state {};
    QORCU_HD state start(long long) const { return {}; }
    QORCU_HD void step(state&, long long i) const { out[i] = value; }
    QORCU_HD void finish(state&, long long) const {}
};

// The barrier comes before the write in each step. The launch is expected to fail with a report
// naming this body, not to wait.
struct barrier_body {
    float* out;
    struct state {};
    QORCU_HD state start(long long) const { return {}; }
    QORCU_HD void step(state&, long long i) const
    {
        __syncthreads();
        out[i] = 1.0f;
    }
    QORCU_HD void finish(state&, long long) const {}
};

struct chain_run {
    std::vector<unsigned int> trace;
    std::vector<float> sums;
    std::vector<unsigned int> ends;
};

// One run of the chain kernel, in lockstep or thread by thread.
chain_run run_chain(bool lockstep, int nblocks, int nthreads, long long n, const std::vector<float>& input)
{
    // The factor 1LL makes the product a long long before it can overflow an int.
    const long long threads = 1LL * nblocks * nthreads;
    const auto length = static_cast<std::size_t>(n);
    doriduz_test::device_vector<float> in(input);
    // One element more than n: n = 0 still gives a real allocation, and a step run for i = n
    // changes an element that the comparison covers.
    doriduz_test::device_vector<unsigned int> trace(length + 1, 0u);
    // A thread that finishes without any element writes 0, so -1 left in place marks a thread
    // whose finish did not run.
    doriduz_test::device_vector<float> sums(static_cast<std::size_t>(threads), -1.0f);
    doriduz_test::device_vector<unsigned int> ends(static_cast<std::size_t>(threads), 0u);
    if (lockstep)
        doriduz::launch_grid_stride<chain_body>(nblocks, nthreads, n, in.get(), trace.get(), sums.get(), ends.get(),
                                                threads);
    else
        qorcurt::launch(doriduz::grid_stride_kf<chain_body>, dim3(nblocks), dim3(nthreads),
                        chain_body{in.get(), trace.get(), sums.get(), ends.get(), threads}, n);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return {trace.to_host(), sums.to_host(), ends.to_host()};
}

TEST(Lockstep, GivesTheThreadByThreadResultForOddConfigurations)
{
    struct config {
        int nblocks;
        int nthreads;
        long long n;
    };
    // Covers no elements, fewer elements than threads (13 x 97 = 1261 threads for 1), exactly one
    // each (64 x 64 = 4096) and one more than that.
    const config configs[] = {
        {1, 1, 0},      {1, 1, 1},      {1, 1, 257},     {3, 7, 20},       {3, 7, 100},
        {7, 33, 1000},  {5, 1, 4},      {13, 97, 1},     {2, 1024, 5000},  {300, 17, 100003},
        {64, 64, 4096}, {64, 64, 4097}, {1, 1024, 1023}, {10, 512, 70001},
    };
    // One more than the largest n, 100003, because each run copies n + 1 elements.
    std::vector<float> input(100004);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 977) * 0.37f - 11.0f;
    for (const config& c : configs) {
        const std::vector<float> in(input.begin(), input.begin() + c.n + 1);
        // The reference is computed once per configuration, on one worker; the lockstep runs must
        // match it for each worker count.
        qorcurt::set_worker_count(1);
        const chain_run expected = run_chain(false, c.nblocks, c.nthreads, c.n, in);
        for (int workers : {1, 3, 8}) {
            qorcurt::set_worker_count(workers);
            const chain_run got = run_chain(true, c.nblocks, c.nthreads, c.n, in);
            const std::string where = std::to_string(c.nblocks) + " x " + std::to_string(c.nthreads) +
                                      ", n = " + std::to_string(c.n) + ", " + std::to_string(workers) + " workers";
            EXPECT_EQ(got.trace, expected.trace) << where;
            EXPECT_EQ(got.ends, expected.ends) << where;
            // The loop below indexes both vectors by the size of one, so a mismatch has to end the
            // test here.
            ASSERT_EQ(got.sums.size(), expected.sums.size());
            for (std::size_t t = 0; t < got.sums.size(); ++t)
                EXPECT_SAME(got.sums[t], expected.sums[t]) << where << ", thread " << t;
        }
    }
    qorcurt::set_worker_count(0);
}

TEST(Lockstep, KeepsTheChecksAndTheRecordOfALaunch)
{
    // Earlier tests in the process may have launched kernels, so the counts below are relative to
    // this one.
    const unsigned long long before = qorcurt::last_launch().count;
    {
        doriduz_test::device_vector<float> out(64, 0.0f);
        for (const dim3 refused : {dim3(0, 32), dim3(1, 1025)}) {
            doriduz::launch_grid_stride<fill_body>(static_cast<int>(refused.x), static_cast<int>(refused.y), 64,
                                                   out.get(), 1.0f);
            EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        }
        // The 2 x 8 configuration is valid, so the error can come from nothing but the injected
        // failure.
        qorcurt::fail_nth_launch(1, cudaErrorNotSupported);
        doriduz::launch_grid_stride<fill_body>(2, 8, 64, out.get(), 1.0f);
        EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);
        EXPECT_EQ(qorcurt::last_launch().count, before);
        for (float v : out.to_host()) EXPECT_EQ(v, 0.0f);

        doriduz::launch_grid_stride<fill_body>(3, 5, 64, out.get(), 2.0f);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        const qorcurt::launch_record last = qorcurt::last_launch();
        EXPECT_EQ(last.count, before + 1);
        EXPECT_EQ(last.grid.x, 3u);
        EXPECT_EQ(last.block.x, 5u);
        for (float v : out.to_host()) EXPECT_EQ(v, 2.0f);
    }

    float host[4] = {};
    doriduz::launch_grid_stride<fill_body>(1, 4, 4, host, 1.0f);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(qorcurt::last_launch().count, before + 1);
    cudaDeviceReset();  // an illegal address sticks until then

    for (int workers : {1, 4}) {
        qorcurt::set_worker_count(workers);
        {
            // Has a scope of its own, so that it is destroyed before cudaDeviceReset frees the
            // device's allocations.
            doriduz_test::device_vector<float> out(64, 0.0f);
            testing::internal::CaptureStderr();
            doriduz::launch_grid_stride<barrier_body>(4, 16, 64, out.get());
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
            EXPECT_NE(report.find("grid_stride_kf<(anonymous namespace)::barrier_body>"), std::string::npos) << report;
            EXPECT_NE(report.find("__syncthreads in a grid-stride body, which runs in lockstep"), std::string::npos)
                << report;
        }
        cudaDeviceReset();  // so does a launch failure
    }
    qorcurt::set_worker_count(0);
    // One completed fill and two barrier launches, one per worker count: a launch that fails while
    // running is counted, a refused one is not.
    EXPECT_EQ(qorcurt::last_launch().count, before + 3);
}

}  // namespace
