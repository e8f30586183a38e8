// Asynchronous copies, pipelines and split barriers: the data arrive whole
// by the documented wait, staged buffers are not overwritten before every
// thread released them, producers and consumers wait for each other,
// barrier phases complete once per round; and the misuses and the waits
// that can never end fail by name.
#include "support.hpp"

#include <cooperative_groups.h>
#include <cooperative_groups/memcpy_async.h>
#include <cuda/barrier>
#include <cuda/pipeline>
#include <cuda_pipeline.h>
#include <cuda_runtime.h>

#include <string>
#include <vector>

namespace cg = cooperative_groups;

namespace {

// A block of two warps and a chunk of four ints for each thread. The kernels and the host's checks
// both derive their indices from these, so chunk must stay a multiple of threads.
constexpr int threads = 64, chunk = 256;

// Each round, the block's copy of one chunk into shared memory, then every
// thread reads elements other threads copied.
__global__ void group_copies_kf(const int* in, int rounds, int* out)
{
    // The aligned_size_t<16> copy below promises 16-byte alignment at both ends. This gives it for
    // the stage, and the source moves by 1024 bytes a round, which keeps the alignment it started
    // with.
    alignas(16) __shared__ int stage[chunk];
    const cg::thread_block block = cg::this_thread_block();
    const cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
    for (int r = 0; r < rounds; ++r) {
        // The rounds take turns through three overloads: a size in bytes, counts of elements for
        // both sides, and a size with promised alignment. The second must be given chunk and not
        // sizeof stage, which would be four times too many elements.
        if (r % 3 == 0)
            cg::memcpy_async(block, stage, in + r * chunk, sizeof stage);
        else if (r % 3 == 1)
            cg::memcpy_async(block, stage, static_cast<std::size_t>(chunk), in + r * chunk,
                             static_cast<std::size_t>(chunk));
        else
            cg::memcpy_async(block, stage, in + r * chunk, cuda::aligned_size_t<16>(sizeof stage));
        if (r % 2 == 0)
            cg::wait(block);
        else
            cg::wait_prior<0>(block);
        int sum = 0;
        // The step of 7 spreads the reads over the chunk: thread 3 reads elements 21, 85, 149 and
        // 213.
        for (int k = 0; k < chunk / threads; ++k) sum += stage[(block.thread_rank() * 7 + k * threads) % chunk];
        // The sum is taken over the warp, so one thread that read too early spoils the result of
        // all 32.
        out[r * threads + block.thread_rank()] = cg::reduce(tile, sum, cg::plus<int>());
        // The reduction only brings the warp together. Without this barrier one warp could start
        // the next copy while the other still reads the stage.
        block.sync();
    }
}

// Two stages over the block: a stage is refilled only once every thread has
// released it.
__global__ void pipeline_kf(const int* in, int rounds, int* out)
{
    alignas(16) __shared__ int stages[2][chunk];
    __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> state;
    const cg::thread_block block = cg::this_thread_block();
    cuda::pipeline<cuda::thread_scope_block> pipe = cuda::make_pipeline(block, &state);
    // Both stages are filled before anything is consumed. The second condition keeps a run of a
    // single round from reading past the input.
    for (int fetch = 0; fetch < 2 && fetch < rounds; ++fetch) {
        pipe.producer_acquire();
        cuda::memcpy_async(block, stages[fetch], in + fetch * chunk, sizeof stages[0], pipe);
        pipe.producer_commit();
    }
    for (int r = 0; r < rounds; ++r) {
        pipe.consumer_wait();
        int sum = 0;
        for (int k = 0; k < chunk / threads; ++k) sum += stages[r % 2][(block.thread_rank() * 5 + k * threads) % chunk];
        out[r * threads + block.thread_rank()] = sum;
        pipe.consumer_release();
        // The stage just released takes the chunk two rounds ahead. With 6 rounds, round 0 refills
        // stage 0 with chunk 2 and round 3 loads chunk 5, so rounds 4 and 5 only consume.
        if (r + 2 < rounds) {
            // This waits until the whole block has released the stage; a thread's own release is
            // not enough, since slower threads may still be reading it.
            pipe.producer_acquire();
            cuda::memcpy_async(block, stages[r % 2], in + (r + 2) * chunk, sizeof stages[0], pipe);
            pipe.producer_commit();
        }
    }
}

struct count_phases {
    int* phases;
    // A plain increment is enough because one thread runs the completion while the others are
    // still held in the phase.
    void operator()() const { ++*phases; }
};

// Split arrivals with work between arrive and wait; the completion runs
// once a phase, on the last thread to arrive.
__global__ void barrier_kf(const int* in, int rounds, int* out, int* phases)
{
    alignas(16) __shared__ int stage[chunk];
    __shared__ cuda::barrier<cuda::thread_scope_block, count_phases> bar;
    const cg::thread_block block = cg::this_thread_block();
    // A shared object cannot be constructed with arguments, so one thread initializes it, and the
    // block must synchronize before any other thread touches it.
    if (block.thread_rank() == 0) init(&bar, block.size(), count_phases{phases});
    block.sync();
    for (int r = 0; r < rounds; ++r) {
        // The copy is bound to the barrier's current phase, which does not complete before the
        // data have arrived. It therefore has to be issued before this thread arrives.
        cuda::memcpy_async(block, stage, in + r * chunk, sizeof stage, bar);
        cuda::barrier<cuda::thread_scope_block, count_phases>::arrival_token token = bar.arrive();
        // Between arrive and wait the stage may still be incomplete, so only the input is read
        // here.
        const int own = in[r * chunk + block.thread_rank()];
        bar.wait(std::move(token));
        out[r * threads + block.thread_rank()] = stage[(block.thread_rank() * 3) % chunk] + own;
        bar.arrive_and_wait();  // nobody copies the next chunk before all have read
    }
}

// One thread's own stages: the primitives and a thread-scope pipeline.
__global__ void thread_copies_kf(const int4* in, int4* out)
{
    __shared__ int4 stage[threads];
    const unsigned int t = threadIdx.x;
    // The last argument is the number of trailing bytes to zero instead of copy: odd threads copy
    // x and y and get zeros in z and w.
    __pipeline_memcpy_async(&stage[t], &in[t], sizeof(int4), t % 2 == 0 ? 0 : 8);
    __pipeline_commit();
    __pipeline_wait_prior(0);
    out[t] = stage[t];
    cuda::pipeline<cuda::thread_scope_thread> pipe = cuda::make_pipeline();
    pipe.producer_acquire();
    // The same slot now takes the neighbour's element, so a wait that returned too early would
    // show this thread's old value.
    cuda::memcpy_async(&stage[t], &in[(t + 1) % threads], sizeof(int4), pipe);
    pipe.producer_commit();
    // Waits for every stage up to the latest committed one, 0 being the number of newer stages
    // left out.
    cuda::pipeline_consumer_wait_prior<0>(pipe);
    out[threads + t] = stage[t];
}

// 1009 is prime, so no value repeats within 1009 elements and a misplaced read inside a chunk
// shows. Element 33 is 1023 % 1009 = 14.
std::vector<int> ramp(int n)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i * 31 % 1009;
    return v;
}

TEST(AsyncCopies, ArriveWholeByTheirWait)
{
    REQUIRE_DEVICE();
    const int rounds = 6;
    const std::vector<int> in = ramp(rounds * chunk);
    doriduz_test::device_vector<int> din(in), copies(rounds * threads), piped(rounds * threads),
        barred(rounds * threads), phases(1, 0);
    ASSERT_EQ(qorcurt::launch(group_copies_kf, dim3(1), dim3(threads), din.get(), rounds, copies.get()), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(pipeline_kf, dim3(1), dim3(threads), din.get(), rounds, piped.get()), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(barrier_kf, dim3(1), dim3(threads), din.get(), rounds, barred.get(), phases.get()),
              cudaSuccess);
    const std::vector<int> c = copies.to_host(), p = piped.to_host(), b = barred.to_host();
    for (int r = 0; r < rounds; ++r) {
        const int* data = &in[r * chunk];
        for (int t = 0; t < threads; ++t) {
            // Repeats on the host the sum a kernel thread forms; step is the kernel's factor, 7 or
            // 5, and first the thread's rank.
            const auto sum_from = [&](int step, int first) {
                int s = 0;
                for (int k = 0; k < chunk / threads; ++k) s += data[(first * step + k * threads) % chunk];
                return s;
            };
            int tile_sum = 0;
            // Integer division finds the warp's first thread: for thread 40 the loop runs from 32
            // to 63.
            for (int u = t / 32 * 32; u < t / 32 * 32 + 32; ++u) tile_sum += sum_from(7, u);
            EXPECT_EQ(c[r * threads + t], tile_sum) << "cg::memcpy_async, round " << r << ", thread " << t;
            EXPECT_EQ(p[r * threads + t], sum_from(5, t)) << "cuda::pipeline, round " << r << ", thread " << t;
            EXPECT_EQ(b[r * threads + t], data[t * 3 % chunk] + data[t]) << "cuda::barrier, round " << r;
        }
    }
    // Each round completes two phases, one for the copy and one after the reads, which makes 12
    // for 6 rounds. A completion run by every thread would give far more.
    EXPECT_EQ(phases.to_host()[0], 2 * rounds);
}

TEST(AsyncCopies, ThreadPrimitivesCopyAndZeroFill)
{
    REQUIRE_DEVICE();
    std::vector<int4> in(threads);
    for (int t = 0; t < threads; ++t) in[t] = {t, t + 100, t + 200, t + 300};
    doriduz_test::device_vector<int4> din(in), out(2 * threads);
    ASSERT_EQ(qorcurt::launch(thread_copies_kf, dim3(1), dim3(threads), din.get(), out.get()), cudaSuccess);
    const std::vector<int4> o = out.to_host();
    for (int t = 0; t < threads; ++t) {
        const bool filled = t % 2 != 0;
        EXPECT_EQ(o[t].x, t);
        EXPECT_EQ(o[t].y, t + 100);
        EXPECT_EQ(o[t].z, filled ? 0 : t + 200) << t;
        EXPECT_EQ(o[t].w, filled ? 0 : t + 300) << t;
        // Thread 63 wraps around to element 0. The first and last components are enough to show
        // that all 16 bytes arrived.
        EXPECT_EQ(o[threads + t].x, (t + 1) % threads);
        EXPECT_EQ(o[threads + t].w, (t + 1) % threads + 300);
    }
}

// Warp 0 produces, warp 1 consumes, through two stages.
__global__ void roles_kf(const int* in, int rounds, int* out)
{
    alignas(16) __shared__ int stages[2][chunk];
    __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, 2> state;
    const cg::thread_block block = cg::this_thread_block();
    const bool producer = block.thread_rank() < 32;
    // With roles, a stage is full once the 32 producers have committed and free once the 32
    // consumers have released it. Neither side waits for a call that only the other makes.
    cuda::pipeline<cuda::thread_scope_block> pipe =
        cuda::make_pipeline(block, &state, producer ? cuda::pipeline_role::producer : cuda::pipeline_role::consumer);
    if (producer) {
        const cg::thread_block_tile<32> warp = cg::tiled_partition<32>(block);
        for (int r = 0; r < rounds; ++r) {
            // There are more rounds than stages, so from round 2 on this blocks until the
            // consumers have released the stage about to be overwritten.
            pipe.producer_acquire();
            // The copying group is the warp and not the block, because the consumers never make
            // this call.
            cuda::memcpy_async(warp, stages[r % 2], in + r * chunk, sizeof stages[0], pipe);
            pipe.producer_commit();
        }
        return;
    }
    const unsigned int c = block.thread_rank() - 32;
    for (int r = 0; r < rounds; ++r) {
        pipe.consumer_wait();
        int sum = 0;
        // Half the threads consume, so each reads 256 / 32 = 8 elements, 32 apart.
        for (int k = 0; k < chunk / 32; ++k) sum += stages[r % 2][(c * 5 + k * 32) % chunk];
        out[r * 32 + c] = sum;
        pipe.consumer_release();
    }
}

// 48 of the block's 64 threads meet at the barrier; 8 of them leave after
// the first round.
__global__ void dropping_barrier_kf(int* out)
{
    __shared__ cuda::barrier<cuda::thread_scope_block> bar;
    __shared__ int value;
    const unsigned int t = threadIdx.x;
    if (t == 0) init(&bar, 48);
    __syncthreads();
    // The other 16 threads are needed for __syncthreads, which counts the whole block, but the
    // barrier expects only 48.
    if (t >= 48) return;
    for (int r = 0; r < 3; ++r) {
        if (t == 0) value = r * 10 + 1;
        if (r == 1 && t >= 40) {
            // Counts as an arrival in the current phase and lowers the number expected from the
            // next one on: round 1's first phase still gets 48 arrivals, and later phases complete
            // with 40.
            bar.arrive_and_drop();
            return;
        }
        bar.arrive_and_wait();
        out[r * 48 + t] = value;
        // Holds thread 0 back from writing the next round's value until all who remain have read
        // this one.
        bar.arrive_and_wait();
    }
}

TEST(AsyncCopies, ProducersAndConsumersWaitForEachOther)
{
    REQUIRE_DEVICE();
    const int rounds = 5;
    const std::vector<int> in = ramp(rounds * chunk);
    // The -1 marks slots no thread wrote. Threads 40 to 47 leave in round 1 before storing, so
    // their slots for rounds 1 and 2 must still hold it.
    doriduz_test::device_vector<int> din(in), piped(rounds * 32), met(3 * 48, -1);
    ASSERT_EQ(qorcurt::launch(roles_kf, dim3(1), dim3(64), din.get(), rounds, piped.get()), cudaSuccess);
    ASSERT_EQ(qorcurt::launch(dropping_barrier_kf, dim3(1), dim3(64), met.get()), cudaSuccess);
    const std::vector<int> p = piped.to_host(), m = met.to_host();
    for (int r = 0; r < rounds; ++r)
        for (int c = 0; c < 32; ++c) {
            int sum = 0;
            for (int k = 0; k < chunk / 32; ++k) sum += in[r * chunk + (c * 5 + k * 32) % chunk];
            EXPECT_EQ(p[r * 32 + c], sum) << "round " << r << ", consumer " << c;
        }
    for (int r = 0; r < 3; ++r)
        for (int t = 0; t < 48; ++t)
            EXPECT_EQ(m[r * 48 + t], r > 0 && t >= 40 ? -1 : r * 10 + 1) << "round " << r << ", thread " << t;
}

__global__ void unfinished_phase_kf(int*)
{
    __shared__ cuda::barrier<cuda::thread_scope_block> bar;
    // One more than the block's 64 threads, so the phase can never complete and the launch has to
    // fail instead of hanging.
    if (threadIdx.x == 0) init(&bar, 65);
    __syncthreads();
    bar.arrive_and_wait();
}
__global__ void odd_primitive_copy_kf(int* p)
{
    __shared__ int stage[4];
    __pipeline_memcpy_async(stage, p, 12);
}
__global__ void misaligned_copy_kf(int* p)
{
    alignas(16) __shared__ int stage[8];
    // The size is a multiple of 16 and the stage is aligned; only the source, moved by 4 bytes,
    // breaks the promise made by aligned_size_t.
    cg::memcpy_async(cg::this_thread_block(), stage, p + 1, cuda::aligned_size_t<16>(16));
}

TEST(AsyncCopies, MisuseAndWaitsThatCannotEndFailByName)
{
    REQUIRE_DEVICE();
    const struct {
        void (*kernel)(int*);
        const char* reason;
    } cases[] = {
        {unfinished_phase_kf, "threads 0-63 wait at cuda::barrier::wait"},
        {odd_primitive_copy_kf, "4, 8 or 16 bytes"},
        {misaligned_copy_kf, "break its alignment"},
    };
    for (const auto& c : cases) {
        {
            // The inner scope frees the vector before the device is reset below, so its destructor
            // does not run on memory the reset has already dropped.
            doriduz_test::device_vector<int> scratch(64, 0);
            testing::internal::CaptureStderr();
            EXPECT_EQ(qorcurt::launch(c.kernel, dim3(1), dim3(64), scratch.get()), cudaErrorLaunchFailure);
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_NE(report.find(c.reason), std::string::npos) << report;
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        }
        // A failed launch leaves its error on the device; without a reset the next case could fail
        // for this one's reason.
        cudaDeviceReset();
    }
}

}  // namespace
