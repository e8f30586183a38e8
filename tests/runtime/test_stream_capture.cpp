// Stream capture: work on a capturing stream becomes nodes instead of
// running, streams join through events and must rejoin, a captured graph
// replays with its own copies of the arguments, and the calls a capture
// forbids return the documented codes and invalidate it.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <thread>
#include <vector>

namespace {

// Updates x in place, so running it twice or in another order changes the result; the tests rely
// on this to see how often and in which order nodes ran.
__global__ void scale_add_kf(float* x, int n, float a, float b)
{
    // Flattens block and thread into one index: thread 3 of block 1 with 32 threads per block gets
    // 32 + 3 = 35. The check against n keeps surplus threads from writing.
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) x[i] = a * x[i] + b;
}

__global__ void set_kf(int* x, int value) { *x = value; }

// A plain int shared by the tests of this file. SetUp clears it, and a test that expects calls
// synchronizes the stream before reading it.
int host_calls = 0;
void count_call(void*) { ++host_calls; }

// A null node array asks for the number alone. If the call fails, the test is marked as failed and
// the count stays 0.
std::size_t node_count(cudaGraph_t g)
{
    std::size_t n = 0;
    EXPECT_EQ(cudaGraphGetNodes(g, nullptr, &n), cudaSuccess);
    return n;
}

// Each test runs twice, with deferred mode off and on, since capturing must behave the same in
// both. The fixture gives it two streams and 64 zeroed floats.
class Capture : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The mode is set before any stream exists and put back as the very last step of TearDown,
        // so creation, test and clean-up all run in the mode under test.
        qorcurt::set_deferred_mode(GetParam());
        host_calls = 0;
        ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
        // The streams differ in kind: s1 is a blocking one, s2 is not, so the legacy default
        // stream does not wait for s2.
        ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&x, 64 * sizeof(float)), cudaSuccess);
        // The expected values in the tests are worked out from a buffer of zeros.
        ASSERT_EQ(cudaMemset(x, 0, 64 * sizeof(float)), cudaSuccess);
    }
    void TearDown() override
    {
        EXPECT_EQ(cudaFree(x), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
        qorcurt::set_deferred_mode(false);
    }

    // Copies through the plain call, which does not wait for the non-blocking s2. Synchronize the
    // stream that ran the work before calling this.
    std::vector<float> read() const
    {
        std::vector<float> h(64);
        EXPECT_EQ(cudaMemcpy(h.data(), x, sizeof(float) * 64, cudaMemcpyDeviceToHost), cudaSuccess);
        return h;
    }

    cudaStream_t s1 = nullptr;
    cudaStream_t s2 = nullptr;
    float* x = nullptr;
};

TEST_P(Capture, CapturedWorkRunsOnlyWhenTheGraphIsLaunchedAndEveryLaunchRepeatsIt)
{
    std::vector<float> host(64, 1.0f);
    ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeGlobal), cudaSuccess);
    cudaStreamCaptureStatus status{};
    ASSERT_EQ(cudaStreamIsCapturing(s1, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    // The captured copy keeps the address of host, not its contents at this point, so the vector
    // must stay alive and in place until the last launch has finished.
    ASSERT_EQ(cudaMemcpyAsync(x, host.data(), sizeof(float) * 64, cudaMemcpyHostToDevice, s1), cudaSuccess);
    for (int step = 0; step < 3; ++step) {
        const float a = 2.0f;  // each launch's arguments die with the loop body
        const float b = static_cast<float>(step);
        // Two blocks of 32 threads cover the 64 elements exactly.
        qorcurt::launch_on(s1, scale_add_kf, dim3(2), dim3(32), 0, x, 64, a, b);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    }
    ASSERT_EQ(cudaLaunchHostFunc(s1, count_call, nullptr), cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s1, &graph), cudaSuccess);
    ASSERT_EQ(cudaStreamIsCapturing(s1, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    // One copy, three kernels and one host function make 5 nodes.
    EXPECT_EQ(node_count(graph), 5u);
    EXPECT_EQ(host_calls, 0);
    EXPECT_EQ(read()[0], 0.0f);  // nothing ran

    // Each launch starts again from the host copy: ((1*2+0)*2+1)*2+2 = 12.
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    // The executable graph must not depend on the graph it was made from, so that one is destroyed
    // before the first launch.
    ASSERT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    // The size is unchanged, so the vector keeps its storage and the address in the captured copy
    // stays valid.
    host.assign(64, 1.0f);
    // The launches go to s2 although the work was captured on s1: a captured graph is not tied to
    // its stream.
    for (int round = 0; round < 4; ++round) ASSERT_EQ(cudaGraphLaunch(exec, s2), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
    // The host function runs once per launch. The values do not grow from round to round, because
    // the copy at the start of the graph resets them.
    EXPECT_EQ(host_calls, 4);
    for (const float v : read()) EXPECT_EQ(v, 12.0f);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
}

TEST_P(Capture, StreamsForkAndJoinThroughEventsAndMustRejoin)
{
    cudaEvent_t fork = nullptr, join = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&join, cudaEventDisableTiming), cudaSuccess);
    // The round that rejoins comes first; the other ends in an error and leaves the loop without a
    // graph to destroy.
    for (const bool rejoin : {true, false}) {
        ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeGlobal), cudaSuccess);
        qorcurt::launch_on(s1, scale_add_kf, dim3(1), dim3(64), 0, x, 64, 1.0f, 1.0f);
        ASSERT_EQ(cudaEventRecord(fork, s1), cudaSuccess);
        // Waiting for an event recorded in a capture draws s2 into that capture. Its next kernel
        // then depends on the work s1 had captured when the event was recorded.
        ASSERT_EQ(cudaStreamWaitEvent(s2, fork, 0), cudaSuccess);
        qorcurt::launch_on(s2, scale_add_kf, dim3(1), dim3(32), 0, x, 32, 1.0f, 10.0f);
        // The two branches write separate halves of x, so they may run in either order.
        qorcurt::launch_on(s1, scale_add_kf, dim3(1), dim3(32), 0, x + 32, 32, 1.0f, 100.0f);
        if (rejoin) {
            ASSERT_EQ(cudaEventRecord(join, s2), cudaSuccess);
            ASSERT_EQ(cudaStreamWaitEvent(s1, join, 0), cudaSuccess);
            qorcurt::launch_on(s1, scale_add_kf, dim3(1), dim3(64), 0, x, 64, 2.0f, 0.0f);
        }
        cudaGraph_t graph = nullptr;
        if (!rejoin) {
            // s2 still has captured work that nothing on s1 waits for, so the capture cannot end.
            // No graph comes out, and the check after the loop shows that s2 is released from the
            // capture as well.
            EXPECT_EQ(cudaStreamEndCapture(s1, &graph), cudaErrorStreamCaptureUnjoined);
            EXPECT_EQ(graph, nullptr);
            EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureUnjoined);
            break;
        }
        ASSERT_EQ(cudaStreamEndCapture(s1, &graph), cudaSuccess);
        // The first kernel is the root; the last depends on both branches.
        std::size_t n = 0;
        ASSERT_EQ(cudaGraphGetRootNodes(graph, nullptr, &n), cudaSuccess);
        EXPECT_EQ(n, 1u);
        ASSERT_EQ(cudaGraphGetEdges(graph, nullptr, nullptr, &n), cudaSuccess);
        // The edges are root to each of the two branches and each branch to the last kernel: 2 + 2
        // = 4.
        EXPECT_EQ(n, 4u);
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, s1), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
        const std::vector<float> h = read();
        // The first half goes 0 + 1 = 1, then 1 + 10 = 11, then 11 * 2 = 22. The second half goes
        // 1 + 100 = 101, then 202.
        EXPECT_EQ(h[0], 22.0f);
        EXPECT_EQ(h[63], 202.0f);
        EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    }
    cudaStreamCaptureStatus status{};
    ASSERT_EQ(cudaStreamIsCapturing(s2, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
    EXPECT_EQ(cudaEventDestroy(fork), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(join), cudaSuccess);
}

TEST_P(Capture, ForbiddenCallsReturnTheirCodesAndInvalidateTheCapture)
{
    cudaEvent_t ev = nullptr;
    ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
    int* flag = nullptr;
    ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
    // Each forbidden call on a capture of s1, and what ending the capture gives then.
    struct {
        const char* what;
        // The lambdas below capture nothing, which is what lets them convert to a plain function
        // pointer; whatever they need comes in as arguments.
        cudaError_t (*call)(cudaStream_t, cudaEvent_t, int*);
        cudaError_t expected;
        // A refused call does not always spoil the capture: where this is cudaSuccess the capture
        // goes on and still yields a graph.
        cudaError_t at_end;
    } const cases[] = {
        {"synchronize the capturing stream", [](cudaStream_t s, cudaEvent_t, int*) { return cudaStreamSynchronize(s); },
         cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
        {"query the capturing stream", [](cudaStream_t s, cudaEvent_t, int*) { return cudaStreamQuery(s); },
         cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
        {"synchronize the device", [](cudaStream_t, cudaEvent_t, int*) { return cudaDeviceSynchronize(); },
         cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
        {"launch on the legacy stream",
         [](cudaStream_t, cudaEvent_t, int* f) {
             return qorcurt::launch_on(nullptr, set_kf, dim3(1), dim3(1), 0, f, 1);
         },
         cudaErrorStreamCaptureImplicit, cudaErrorStreamCaptureInvalidated},
        {"query an event recorded in the capture",
         [](cudaStream_t s, cudaEvent_t e, int*) {
             // Recording inside the case ties the event to the capture that is open now; the event
             // is shared by all cases.
             cudaEventRecord(e, s);
             return cudaEventQuery(e);
         },
         cudaErrorCapturedEvent, cudaSuccess},
        {"allocate in stream order (an alloc node)",
         [](cudaStream_t s, cudaEvent_t, int*) {
             // Only the returned code matters here. The memory belongs to the captured alloc node,
             // so the pointer is dropped.
             void* p = nullptr;
             return cudaMallocAsync(&p, 64, s);
         },
         cudaSuccess, cudaSuccess},
        {"free in stream order memory no graph allocated",
         [](cudaStream_t s, cudaEvent_t, int* f) { return cudaFreeAsync(f, s); }, cudaErrorStreamCaptureUnsupported,
         cudaErrorStreamCaptureInvalidated},
        {"begin the capture again",
         [](cudaStream_t s, cudaEvent_t, int*) { return cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal); },
         cudaErrorIllegalState, cudaSuccess},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeGlobal), cudaSuccess) << c.what;
        // Puts one node into every capture. It would write 2, which the check after the loop looks
        // for.
        qorcurt::launch_on(s1, set_kf, dim3(1), dim3(1), 0, flag, 2);
        EXPECT_EQ(c.call(s1, ev, flag), c.expected) << c.what;
        cudaGraph_t graph = nullptr;
        EXPECT_EQ(cudaStreamEndCapture(s1, &graph), c.at_end) << c.what;
        // A graph must come back exactly when the capture ended well, so a failed end leaves
        // nothing to destroy.
        EXPECT_EQ(graph == nullptr, c.at_end != cudaSuccess) << c.what;
        if (graph != nullptr) {
            EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        }
        // Clears the recorded error so that it does not carry over into the next case.
        cudaGetLastError();
    }
    // Nothing of the captures ran.
    int value = 0;
    ASSERT_EQ(cudaMemcpy(&value, flag, sizeof value, cudaMemcpyDeviceToHost), cudaSuccess);
    // The flag was given no starting value, so the test can only rule out the 2 of the captured
    // kernels.
    EXPECT_NE(value, 2);
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
}

TEST_P(Capture, EndingTheCaptureElsewhereOrOfTheWrongStream)
{
    cudaGraph_t graph = nullptr;
    // No capture has been started on s1 yet. The call after it shows that the legacy default
    // stream cannot be captured at all.
    EXPECT_EQ(cudaStreamEndCapture(s1, &graph), cudaErrorIllegalState);
    EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
    cudaGetLastError();

    // Another thread may end only a relaxed capture.
    for (const auto mode : {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeRelaxed}) {
        ASSERT_EQ(cudaStreamBeginCapture(s1, mode), cudaSuccess);
        cudaError_t there = cudaSuccess;
        // The join comes before any use of the result, so the plain variables shared with the
        // thread need no lock.
        std::thread([&] { there = cudaStreamEndCapture(s1, &graph); }).join();
        if (mode == cudaStreamCaptureModeGlobal) {
            EXPECT_EQ(there, cudaErrorStreamCaptureWrongThread);
            // The refused attempt from the other thread leaves the capture open, so the thread
            // that began it can still end it.
            ASSERT_EQ(cudaStreamEndCapture(s1, &graph), cudaSuccess);
        } else {
            EXPECT_EQ(there, cudaSuccess);
        }
        // Nothing was captured, yet ending gives a real graph with no nodes, which must be
        // destroyed like any other.
        EXPECT_EQ(node_count(graph), 0u);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    }

    // A stream that joined cannot end the capture: that invalidates it.
    cudaEvent_t ev = nullptr;
    ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
    ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(ev, s1), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(s2, ev, 0), cudaSuccess);
    unsigned long long id = 0;
    cudaStreamCaptureStatus status{};
    const cudaGraphNode_t* deps = nullptr;
    // Starts at 1 so that the 0 expected below must come from the call. It is 0 because the event
    // was recorded before any work, leaving s2 nothing to depend on.
    std::size_t count = 1;
    cudaGraph_t capturing = nullptr;
    ASSERT_EQ(cudaStreamGetCaptureInfo(s2, &status, &id, &capturing, &deps, &count), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    EXPECT_NE(capturing, nullptr);
    EXPECT_EQ(count, 0u);
    // The refused end on s2 has a lasting effect: s1, which began the capture, can then only learn
    // that it is invalid.
    EXPECT_EQ(cudaStreamEndCapture(s2, &graph), cudaErrorStreamCaptureUnmatched);
    EXPECT_EQ(cudaStreamEndCapture(s1, &graph), cudaErrorStreamCaptureInvalidated);
    cudaGetLastError();
    EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
}

TEST_P(Capture, AGraphLaunchedIntoACaptureBecomesAChildGraphNode)
{
    cudaGraph_t inner = nullptr;
    ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeGlobal), cudaSuccess);
    // This kernel is only captured, so x still holds zeros when the outer graph first runs.
    qorcurt::launch_on(s1, scale_add_kf, dim3(1), dim3(64), 0, x, 64, 1.0f, 1.0f);
    ASSERT_EQ(cudaStreamEndCapture(s1, &inner), cudaSuccess);
    cudaGraphExec_t inner_exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&inner_exec, inner, 0), cudaSuccess);

    cudaGraph_t outer = nullptr;
    ASSERT_EQ(cudaStreamBeginCapture(s1, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(inner_exec, s1), cudaSuccess);
    // Clears only the first element, which makes the order of child graph and memset visible in
    // the result.
    ASSERT_EQ(cudaMemsetAsync(x, 0, sizeof(float), s1), cudaSuccess);
    ASSERT_EQ(cudaStreamEndCapture(s1, &outer), cudaSuccess);
    cudaGraphNode_t nodes[2] = {};
    // Goes in as the room in the array and comes back as the number of nodes.
    std::size_t n = 2;
    ASSERT_EQ(cudaGraphGetNodes(outer, nodes, &n), cudaSuccess);
    ASSERT_EQ(n, 2u);
    cudaGraphNodeType type{};
    ASSERT_EQ(cudaGraphNodeGetType(nodes[0], &type), cudaSuccess);
    EXPECT_EQ(type, cudaGraphNodeTypeGraph);
    cudaGraphExec_t outer_exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&outer_exec, outer, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(outer_exec, s1), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(outer_exec, s1), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
    const std::vector<float> h = read();
    // Each launch adds 1 to all elements and then clears the first. After two launches the first
    // is 0 and the second is 0 + 1 + 1 = 2. A memset that ran before the child graph would leave 1
    // in the first.
    EXPECT_EQ(h[0], 0.0f);
    EXPECT_EQ(h[1], 2.0f);
    for (cudaGraphExec_t e : {inner_exec, outer_exec}) EXPECT_EQ(cudaGraphExecDestroy(e), cudaSuccess);
    for (cudaGraph_t g : {inner, outer}) EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
}

// Bool() yields false and true, which SetUp passes to set_deferred_mode.
INSTANTIATE_TEST_SUITE_P(ImmediateAndDeferred, Capture, testing::Bool());

TEST(CaptureMode, ExchangeSwapsTheThreadsMode)
{
    // The call puts in the mode it is given and hands back the old one. The first exchange shows
    // that a thread starts in global mode; the second restores it, so later tests on this thread
    // find the default again.
    cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
    ASSERT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
    EXPECT_EQ(mode, cudaStreamCaptureModeGlobal);
    ASSERT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
    EXPECT_EQ(mode, cudaStreamCaptureModeRelaxed);
}

}  // namespace
