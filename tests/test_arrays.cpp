/*
 * Checks that a flat array (cuarray) and an array of sub-arrays (curarray) keep their host data
 * and their device copies in step. A typical test fills the host side, sends or pushes it, then
 * reads the device side back through plain copies and compares lengths, pointers and elements;
 * pull tests go the other way. The host backend adds tests that count live allocations and make
 * the nth allocation or copy fail. Those counters, the current device and the last error belong to
 * the runtime rather than to a test, so a test that leaves one changed can disturb the next.
 */
#include "support.hpp"

#include "doriduz/qorcuarray.hpp"
#include "doriduz/qorcurarray.hpp"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>
#endif

namespace {

using doriduz::cuarray;
using doriduz::curarray;
using doriduz_test::assign;
using doriduz_test::device_values;
using doriduz_test::printed_lines;
using doriduz_test::values_of;
using lines = std::vector<std::string>;

// ---- helpers: everything on the device is read through copies ------------

struct cuarray_header {
    // The two members must keep the order and types of the device header, because device_header
    // copies raw bytes over them. A plain struct receives them since a cuarray would take the
    // device address for new[] storage of its own.
    int length;
    float* data;
};

cuarray_header device_header(const cuarray<float>* handle)
{
    // No test expects the length -7, so a copy that wrote nothing cannot pass for an empty array.
    cuarray_header h{-7, nullptr};
    EXPECT_EQ(cudaMemcpy(&h, handle, sizeof(h), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
}

// The mirror as the device holds it: lengths, storage pointers and elements.
struct mirror_snapshot {
    int nsub = 0;
    std::vector<int> lengths;
    std::vector<int*> pointers;
    std::vector<std::vector<int>> elements;
};

// Follows the mirror from the outside in: the header at devptr gives the two table addresses, the
// tables give lengths and storage pointers, and those give the elements. q must already have a
// mirror, as devptr is read without a check.
mirror_snapshot read_mirror(const curarray<int>* q)
{
    curarray<int> header;
    EXPECT_EQ(cudaMemcpy(&header, q->devptr, sizeof(header), cudaMemcpyDeviceToHost), cudaSuccess);
    mirror_snapshot m;
    m.nsub = header.nsub;
    m.lengths = device_values(header.sublengths, header.nsub);
    m.pointers = device_values(header.devarrays, header.nsub);
    // An empty sub-array has a null pointer in the table, so it is recorded as an empty vector
    // without a copy.
    for (int i = 0; i < header.nsub; ++i)
        m.elements.push_back(m.lengths[i] > 0 ? device_values(m.pointers[i], m.lengths[i]) : std::vector<int>{});
    // The header on the device must not carry host addresses or a pointer to itself, as neither is
    // of use to a kernel.
    EXPECT_EQ(header.hostarrays, nullptr);
    EXPECT_EQ(header.devptr, nullptr);
    return m;
}

// Null storage reads as empty whatever sublengths says, so tests that care about the recorded
// length compare it separately.
std::vector<int> host_elements(const curarray<int>* q, int i)
{
    const int* p = q->hostarrays[i];
    return p == nullptr ? std::vector<int>{} : std::vector<int>(p, p + q->sublengths[i]);
}

// The result has the same shape as mirror_snapshot::elements, which lets a test compare host and
// mirror with one EXPECT_EQ.
std::vector<std::vector<int>> host_all(const curarray<int>* q)
{
    std::vector<std::vector<int>> all;
    for (int i = 0; i < q->nsub; ++i) all.push_back(host_elements(q, i));
    return all;
}

// curarray_delete releases the mirror along with the host side, so a test may end, or stop at a
// failed ASSERT, with a mirror still in place.
struct ragged_deleter {
    void operator()(curarray<int>* q) const { doriduz::curarray_delete(q); }
};
using ragged_ptr = std::unique_ptr<curarray<int>, ragged_deleter>;

// A host object with the given sub-arrays, not yet mirrored.
ragged_ptr make_ragged(const std::vector<std::vector<int>>& subs)
{
    ragged_ptr q(doriduz::curarray_new<int>(static_cast<int>(subs.size())));
    for (int i = 0; i < q->nsub; ++i) {
        // Resizing comes first because a new sub-array has no storage. For an empty one this asks
        // for the length it already has, and its pointer stays null.
        doriduz::curarray_subarray_resize(q.get(), i, static_cast<int>(subs[i].size()));
        for (int j = 0; j < q->sublengths[i]; ++j) q->hostarrays[i][j] = subs[i][j];
    }
    return q;
}

// ---- cuarray ---------------------------------------------------------------

TEST(Cuarray, ResizeKeepsThePrefixAndZeroFillsTheRest)
{
    // Each row resizes an array holding before to n and expects after. The rows cover growth from
    // nothing, growth with a kept prefix, shrinking, an equal length, and zero or negative
    // lengths, which both end as length 0.
    struct resize_case {
        std::vector<int> before;
        int n;
        std::vector<int> after;
    };
    std::vector<int> three_then_zeros(100, 0);
    three_then_zeros[0] = 7;
    three_then_zeros[1] = 8;
    three_then_zeros[2] = 9;
    const resize_case cases[] = {
        {{}, 100, std::vector<int>(100, 0)},
        {{7, 8, 9}, 100, three_then_zeros},
        {{1, 2, 3, 4, 5}, 2, {1, 2}},
        {{1, 2, 3}, 3, {1, 2, 3}},
        {{1, 2, 3}, 0, {}},
        {{1, 2, 3}, -4, {}},
        {{}, -1, {}},
    };
    for (const resize_case& c : cases) {
        cuarray<int> a;
        // Without the assign an empty row starts from the default constructor, so resize is also
        // tried on an array that never had storage.
        if (!c.before.empty()) assign(a, c.before);
        a.resize(c.n);
        EXPECT_EQ(a.length, static_cast<int>(c.after.size())) << c.n;
        EXPECT_EQ(values_of(a), c.after) << c.n;
        // An empty result must have given its storage back, not just set the length to 0.
        if (c.after.empty()) {
            EXPECT_EQ(a.data, nullptr) << c.n;
        }
    }
}

TEST(Cuarray, SendBuildsTheDeviceCopyOfEachKindOfArray)
{
    REQUIRE_DEVICE();
    // The host length and the storage are set apart from each other, so a row can describe states
    // that resize would not leave behind, such as length -3 with two elements allocated. Any
    // length of 0 or less must arrive as length 0 with null data.
    struct send_case {
        const char* name;
        int length;   // forced after filling, to make the odd host states
        int storage;  // elements allocated, 0 = no storage
        int device_length;
    };
    const send_case cases[] = {
        {"empty", 0, 0, 0},
        {"negative length", -3, 0, 0},
        {"negative length with storage", -3, 2, 0},
        {"zero length with storage", 0, 4, 0},
        {"four elements", 4, 4, 4},
    };
    for (const send_case& c : cases) {
        const std::vector<float> values{1.5f, -2.0f, 3.25f, 1e30f};
        cuarray<float> a;
        // Takes the first storage values; with 0 the range is empty and assign leaves data null.
        // The length is overwritten afterwards, since assign sets it to match the storage.
        assign(a, std::vector<float>(values.begin(), values.begin() + c.storage));
        a.length = c.length;
        cuarray<float>* handle = nullptr;
        EXPECT_EQ(a.device_send(&handle), 1) << c.name;
        ASSERT_NE(handle, nullptr) << c.name;
        const cuarray_header h = device_header(handle);
        EXPECT_EQ(h.length, c.device_length) << c.name;
        if (c.device_length == 0) {
            EXPECT_EQ(h.data, nullptr) << c.name;
        } else {
            EXPECT_EQ(device_values(h.data, h.length), values_of(a)) << c.name;
        }
        // Freeing goes through the address of the handle so that it can be set to null, which the
        // next line checks.
        a.device_free(&handle);
        EXPECT_EQ(handle, nullptr) << c.name;
    }
}

TEST(Cuarray, DeviceFreeOfANullHandleDoesNothing)
{
    REQUIRE_DEVICE();
    cuarray<float> a;
    cuarray<float>* handle = nullptr;
    a.device_free(&handle);
    EXPECT_EQ(handle, nullptr);
    // A free that passed the null handle on to a copy would leave an error here even though the
    // handle still looked right.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Cuarray, SumKernelAddsInIndexOrderLikeTheHost)
{
    REQUIRE_DEVICE();
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-1e6f, 1e6f);
    std::vector<float> values(1000);
    // About a third of the values are scaled from the range of a million down to about one. Float
    // addition rounds differently when such values are added in another order, so the exact
    // comparison below would notice a kernel that reordered the sum.
    for (float& v : values) v = u(gen) * (gen() % 3 == 0 ? 1e-6f : 1.0f);
    cuarray<float> a;
    assign(a, values);
    float expected = 0;
    for (float v : values) expected = expected + v;
    float got = 0;
    const lines out = printed_lines([&] { got = doriduz::test_cuarray_sum(&a); });
    // The word "error" is part of the normal output: res is the result of the send, and 1 means it
    // worked.
    EXPECT_EQ(out, lines{"error: res=1"});
    EXPECT_EQ(got, expected);
}

// Reports through out because a kernel cannot return a value: out[0] is the length and out[1] is 1
// when data is null.
__global__ void empty_cuarray_kf(int* out)
{
    const cuarray<int> local;
    out[0] = local.length;
    out[1] = local.data == nullptr ? 1 : 0;
}

TEST(Cuarray, ConstructsEmptyInDeviceCode)
{
    REQUIRE_DEVICE();
    // Both slots start at -1, which neither expected value equals, so a kernel that did not run
    // cannot pass.
    const doriduz_test::device_vector<int> out(2, -1);
    doriduz::launch(empty_cuarray_kf, 1, 1, out.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.to_host(), (std::vector<int>{0, 1}));
}

TEST(Cuarray, SelfCheckPrintsLengthSendResultAndSum)
{
    REQUIRE_DEVICE();
    // The sum 4950 is 0 + 1 + ... + 99, which fits 100 elements that each hold their own index.
    EXPECT_EQ(printed_lines(doriduz::test_cuarray), (lines{"q1.length=100", "error: res=1", "sum of array: 4950"}));
}

#if QORCU_BACKEND_HOST

// Follows one handle through repeated sends and counts the runtime's allocations after each. A
// non-empty copy takes two, header and storage; an empty one takes the header alone. The counts
// are relative to base, so allocations made before the test do not matter.
TEST(Cuarray, SendingAgainKeepsExactlyOneDeviceCopy)
{
    const std::size_t base = qorcurt::live_allocations();
    const std::size_t base_bytes = qorcurt::live_bytes();
    cuarray<float> a;
    assign(a, {1, 2, 3, 4});
    cuarray<float>* handle = nullptr;
    ASSERT_EQ(a.device_send(&handle), 1);
    EXPECT_EQ(qorcurt::live_allocations(), base + 2);
    const float* storage = device_header(handle).data;

    // Same length: refilled in place.
    a.data[2] = 30;
    EXPECT_EQ(a.device_send(&handle), 1);
    // An unchanged storage address together with the new value 30 shows that the elements were
    // copied into the old storage.
    EXPECT_EQ(device_header(handle).data, storage);
    EXPECT_EQ(device_values(storage, 4), (std::vector<float>{1, 2, 30, 4}));
    EXPECT_EQ(qorcurt::live_allocations(), base + 2);

    // Other lengths: sent afresh, never written past the old storage.
    struct step {
        int n;
        std::size_t allocations;
    };
    // The steps build on each other: the length goes from 4 to 6, 2, 0 and 3, so the copy grows,
    // shrinks, loses its storage and gains it again.
    for (const step s : {step{6, 2}, step{2, 2}, step{0, 1}, step{3, 2}}) {
        a.resize(s.n);
        EXPECT_EQ(a.device_send(&handle), 1) << s.n;
        const cuarray_header h = device_header(handle);
        EXPECT_EQ(h.length, s.n) << s.n;
        if (s.n > 0) {
            EXPECT_EQ(device_values(h.data, h.length), values_of(a)) << s.n;
        }
        EXPECT_EQ(qorcurt::live_allocations(), base + s.allocations) << s.n;
        // The byte count catches storage of the wrong size that the allocation count would miss:
        // for n = 6 it must be the header plus 24 bytes, not the 16 of the first send.
        EXPECT_EQ(qorcurt::live_bytes(), base_bytes + sizeof(cuarray<float>) + sizeof(float) * s.n) << s.n;
    }

    // The overwriting send builds a new copy even for an equal length, so a leak of the old one
    // would show as a count above two after the second call.
    EXPECT_EQ(a._device_send_overwrite(&handle), 1);
    EXPECT_EQ(a._device_send_overwrite(&handle), 1);
    EXPECT_EQ(qorcurt::live_allocations(), base + 2);
    a.device_free(&handle);
    EXPECT_EQ(qorcurt::live_allocations(), base);
}

// Makes each step of an overwriting send fail in turn, over an existing copy. Whatever the step,
// the caller must get a null handle, no pending error and no device memory, neither from the old
// copy nor from the half-built new one.
TEST(Cuarray, FailedSendReportsTheStepAndLeavesNothing)
{
    using inject = void (*)(int, cudaError_t);
    struct failure_case {
        const char* step;
        bool empty;
        inject fail;
        int nth;  // counted after the old copy's header has been read
        cudaError_t code;
        int result;
    };
    // The results tell the steps apart: -1 for the header's allocation, -2 for the storage, -3 for
    // either copy. An empty array has no storage step, and both of its failures give -4.
    const failure_case cases[] = {
        {"header allocation", false, qorcurt::fail_nth_malloc, 1, cudaErrorMemoryAllocation, -1},
        {"storage allocation", false, qorcurt::fail_nth_malloc, 2, cudaErrorMemoryAllocation, -2},
        {"header copy", false, qorcurt::fail_nth_memcpy, 1, cudaErrorInvalidValue, -3},
        {"element copy", false, qorcurt::fail_nth_memcpy, 2, cudaErrorInvalidValue, -3},
        {"empty header allocation", true, qorcurt::fail_nth_malloc, 1, cudaErrorMemoryAllocation, -4},
        {"empty header copy", true, qorcurt::fail_nth_memcpy, 1, cudaErrorInvalidValue, -4},
    };
    // Taken before the old copy exists, so returning to this count proves that the old copy was
    // released too.
    const std::size_t base = qorcurt::live_allocations();
    for (const failure_case& c : cases) {
        cuarray<float> old_copy;
        assign(old_copy, {9, 9});
        cuarray<float>* handle = nullptr;
        ASSERT_EQ(old_copy.device_send(&handle), 1);

        cuarray<float> a;
        if (!c.empty) assign(a, {1, 2, 3});
        // The old copy is released first: skip the read of its header.
        c.fail(c.nth + (c.fail == qorcurt::fail_nth_memcpy ? 1 : 0), c.code);
        EXPECT_EQ(a._device_send_overwrite(&handle), c.result) << c.step;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the result reported it: " << c.step;
        EXPECT_EQ(handle, nullptr) << c.step;
        EXPECT_EQ(qorcurt::live_allocations(), base) << c.step;
        // A count of 0 disarms the injection, so nothing left over can hit the next row's setup.
        qorcurt::fail_nth_malloc(0);
        qorcurt::fail_nth_memcpy(0);
    }
}

// Unlike the overwriting send, a refill at equal length has no new allocation to undo. It gives -1
// for either failed copy and leaves the handle with the caller, who must still free it.
TEST(Cuarray, FailedRefillKeepsTheHandle)
{
    cuarray<float> a;
    assign(a, {1, 2});
    cuarray<float>* handle = nullptr;
    ASSERT_EQ(a.device_send(&handle), 1);
    // The second round relies on the first having left a usable copy of the same length, or the
    // send would not take the refill path again.
    for (int nth : {1, 2}) {  // the header read, then the element copy
        qorcurt::fail_nth_memcpy(nth);
        EXPECT_EQ(a.device_send(&handle), -1) << nth;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << nth;
        EXPECT_NE(handle, nullptr) << nth;
    }
    a.device_free(&handle);
}

TEST(Cuarray, SumAfterAFailedSendSkipsTheKernel)
{
    cuarray<float> a;
    assign(a, {1, 2});
    const unsigned long long launches = qorcurt::last_launch().count;
    // The second allocation is the header of the sent array, which explains the res=-1 printed
    // below.
    qorcurt::fail_nth_malloc(2);  // the first is the result buffer
    float got = -1;
    EXPECT_EQ(printed_lines([&] { got = doriduz::test_cuarray_sum(&a); }), lines{"error: res=-1"});
    // NaN marks a sum that was not computed; got starts at -1, so it must have been returned by
    // the call.
    EXPECT_TRUE(std::isnan(got));
    EXPECT_EQ(qorcurt::last_launch().count, launches);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

#endif  // QORCU_BACKEND_HOST

// ---- curarray --------------------------------------------------------------

TEST(Curarray, NewMakesEmptySubarraysOnTheCurrentDeviceWithoutAMirror)
{
    const ragged_ptr q(doriduz::curarray_new<int>(3));
    ASSERT_NE(q, nullptr);
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(q->device, current);
    EXPECT_EQ(q->devptr, nullptr);
    EXPECT_EQ(q->nsub, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(q->sublengths[i], 0);
        EXPECT_EQ(q->hostarrays[i], nullptr);
        EXPECT_EQ(q->devarrays[i], nullptr);
    }
    // A negative count gives no object, while a count of 0 gives a valid one with no sub-arrays.
    EXPECT_EQ(doriduz::curarray_new<int>(-1), nullptr);
    const ragged_ptr none(doriduz::curarray_new<int>(0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->nsub, 0);
}

// The result is 1 when the length changed and 0 when nothing was done, either because the length
// was already right or because the index is outside 0 to 2. Growing {1, 2, 3} to 5 gives {1, 2, 3,
// 0, 0} and 1; a negative length empties the sub-array like 0.
TEST(Curarray, SubarrayResizeChangesOnlyTheHostSubarray)
{
    struct resize_case {
        int i;
        int n;
        int result;
        std::vector<int> after;  // sub-array 1, which starts as {1, 2, 3}
    };
    const resize_case cases[] = {
        {1, 5, 1, {1, 2, 3, 0, 0}}, {1, 2, 1, {1, 2}},     {1, 3, 0, {1, 2, 3}},  {1, 0, 1, {}}, {1, -2, 1, {}},
        {3, 1, 0, {1, 2, 3}},       {-1, 1, 0, {1, 2, 3}}, {-3, 4, 0, {1, 2, 3}},
    };
    for (const resize_case& c : cases) {
        // Neighbours on both sides, one filled and one empty, reveal a resize that touches the
        // wrong entry.
        const ragged_ptr q = make_ragged({{4}, {1, 2, 3}, {}});
        const int* before = q->hostarrays[1];
        EXPECT_EQ(doriduz::curarray_subarray_resize(q.get(), c.i, c.n), c.result) << c.i << " " << c.n;
        EXPECT_EQ(host_all(q.get()), (std::vector<std::vector<int>>{{4}, c.after, {}})) << c.i << " " << c.n;
        EXPECT_EQ(q->sublengths[1], static_cast<int>(c.after.size()));
        if (c.result == 0) {
            // Equal elements alone could come from a fresh copy; the same address shows that the
            // storage was left alone.
            EXPECT_EQ(q->hostarrays[1], before) << "storage replaced for " << c.i << " " << c.n;
        }
        if (c.after.empty()) {
            EXPECT_EQ(q->hostarrays[1], nullptr) << c.i << " " << c.n;
        }
    }
}

TEST(Curarray, DeviceNewMirrorsTheHost)
{
    REQUIRE_DEVICE();
    const ragged_ptr q = make_ragged({{5, 6}, {}, {7, 8, 9}});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    ASSERT_NE(q->devptr, nullptr);
    const mirror_snapshot m = read_mirror(q.get());
    EXPECT_EQ(m.nsub, 3);
    EXPECT_EQ(m.lengths, (std::vector<int>{2, 0, 3}));
    // The table on the device must hold the same addresses as devarrays on the host, with null for
    // the empty sub-array.
    EXPECT_EQ(m.pointers, (std::vector<int*>{q->devarrays[0], nullptr, q->devarrays[2]}));
    EXPECT_EQ(m.elements, host_all(q.get()));
}

// Edits the host in three ways after the mirror exists, then expects a single push to carry them
// over. Sub-array 0 grows from {1, 2} to {1, 2, 0, 0}, where the zeros come from the resize.
TEST(Curarray, PushCarriesLengthsAndElementsToTheMirror)
{
    REQUIRE_DEVICE();
    const ragged_ptr q = make_ragged({{1, 2}, {3}, {4, 5, 6}});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    doriduz::curarray_subarray_resize(q.get(), 0, 4);  // grow
    q->hostarrays[1][0] = 30;                          // same length, new value
    doriduz::curarray_subarray_resize(q.get(), 2, 0);  // shrink to nothing
    EXPECT_EQ(doriduz::curarray_push(q.get()), 1);
    const mirror_snapshot m = read_mirror(q.get());
    EXPECT_EQ(m.lengths, (std::vector<int>{4, 1, 0}));
    EXPECT_EQ(m.elements, (std::vector<std::vector<int>>{{1, 2, 0, 0}, {30}, {}}));
    EXPECT_EQ(m.pointers, (std::vector<int*>{q->devarrays[0], q->devarrays[1], nullptr}));
    // Shrinking to nothing must clear the host's note of the device address as well, or a later
    // release would use freed storage.
    EXPECT_EQ(q->devarrays[2], nullptr);
}

#if QORCU_BACKEND_HOST

TEST(Curarray, PushReallocatesOnlyWhatChangedLength)
{
    const ragged_ptr q = make_ragged({{1, 2}, {3}, {4, 5, 6}});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    const std::size_t allocations = qorcurt::live_allocations();
    const std::size_t bytes = qorcurt::live_bytes();

    // Unchanged lengths: any allocation would fail, and none happens.
    q->hostarrays[2][1] = 50;
    // With the first allocation set to fail, a push that allocated would return -1 and print an
    // error. Returning 1 with no output proves that it reused the storage.
    qorcurt::fail_nth_malloc(1);
    EXPECT_EQ(printed_lines([&] { EXPECT_EQ(doriduz::curarray_push(q.get()), 1); }), lines{});
    // The injection was never used up, so it must be disarmed before the push below, which does
    // allocate.
    qorcurt::fail_nth_malloc(0);
    EXPECT_EQ(read_mirror(q.get()).elements[2], (std::vector<int>{4, 50, 6}));

    doriduz::curarray_subarray_resize(q.get(), 0, 5);
    EXPECT_EQ(doriduz::curarray_push(q.get()), 1);
    // Growing from 2 to 5 elements swaps one allocation for another: the count stays and the bytes
    // rise by three ints.
    EXPECT_EQ(qorcurt::live_allocations(), allocations);
    EXPECT_EQ(qorcurt::live_bytes(), bytes + 3 * sizeof(int));

    doriduz::curarray_subarray_resize(q.get(), 1, 0);
    EXPECT_EQ(doriduz::curarray_push(q.get()), 1);
    EXPECT_EQ(qorcurt::live_allocations(), allocations - 1);
}

#endif  // QORCU_BACKEND_HOST

TEST(Curarray, PullReturnsWhatAKernelWrote)
{
    REQUIRE_DEVICE();
    const ragged_ptr q = make_ragged({{9, 9, 9}, {}, {9}, {9, 9}});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    // The kernel writes each element's index within its sub-array, so three 9s become {0, 1, 2}.
    // The launch size 2 is smaller than the four sub-arrays, yet each of them must be filled.
    doriduz::launch(doriduz::test_qorcurarray1_kf1, 2, 1, q->devptr);
    EXPECT_EQ(doriduz::curarray_pull(q.get()), 1);
    EXPECT_EQ(host_all(q.get()), (std::vector<std::vector<int>>{{0, 1, 2}, {}, {0}, {0, 1}}));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// In a pull the mirror decides the lengths too. The host lengths 5, 0 and 2 go back to 3, 1 and 0,
// so the pull must shrink, allocate and free host storage.
TEST(Curarray, PullAdoptsTheDeviceLengths)
{
    REQUIRE_DEVICE();
    const ragged_ptr q = make_ragged({{1, 2, 3}, {4}, {}});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    // Host edits that were never pushed are replaced by the mirror.
    doriduz::curarray_subarray_resize(q.get(), 0, 5);
    doriduz::curarray_subarray_resize(q.get(), 1, 0);
    doriduz::curarray_subarray_resize(q.get(), 2, 2);
    q->hostarrays[0][0] = 100;
    EXPECT_EQ(doriduz::curarray_pull(q.get()), 1);
    EXPECT_EQ(host_all(q.get()), (std::vector<std::vector<int>>{{1, 2, 3}, {4}, {}}));
    EXPECT_EQ((std::vector<int>{q->sublengths[0], q->sublengths[1], q->sublengths[2]}), (std::vector<int>{3, 1, 0}));
    EXPECT_EQ(q->hostarrays[2], nullptr);
}

// Needs no device, because without a mirror these calls return 0 before any device work. A null
// object is accepted in the same way.
TEST(Curarray, WithoutAMirrorPushPullAndDeviceDeleteDoNothing)
{
    const ragged_ptr q = make_ragged({{1, 2}});
    EXPECT_EQ(doriduz::curarray_push(q.get()), 0);
    EXPECT_EQ(doriduz::curarray_pull(q.get()), 0);
    EXPECT_EQ(doriduz::curarray_device_delete(q.get()), 0);
    EXPECT_EQ(host_all(q.get()), (std::vector<std::vector<int>>{{1, 2}}));
    EXPECT_EQ(q->devptr, nullptr);
    // The type is spelled out since nullptr gives the compiler nothing to deduce it from.
    EXPECT_EQ(doriduz::curarray_push<int>(nullptr), 0);
    EXPECT_EQ(doriduz::curarray_pull<int>(nullptr), 0);
    EXPECT_EQ(doriduz::curarray_device_delete<int>(nullptr), 0);
    doriduz::curarray_delete<int>(nullptr);
}

TEST(Curarray, DeviceDeleteKeepsTheHostData)
{
    REQUIRE_DEVICE();
    const ragged_ptr q = make_ragged({{1, 2}, {}, {3}});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    EXPECT_EQ(doriduz::curarray_device_delete(q.get()), 1);
    // The value -1 says that the object is no longer tied to a device.
    EXPECT_EQ(q->device, -1);
    EXPECT_EQ(q->devptr, nullptr);
    EXPECT_EQ(host_all(q.get()), (std::vector<std::vector<int>>{{1, 2}, {}, {3}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q->devarrays[i], nullptr);
    // A new mirror can be built from what remains.
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    EXPECT_EQ(read_mirror(q.get()).elements, host_all(q.get()));
}

TEST(Curarray, SelfCheckPrintsTheLengthsBeforeAndAfterResizing)
{
    REQUIRE_DEVICE();
    // The first five lines show each length as 5; the last five show sub-array i resized to i.
    const lines expected{
        "test_qorcurarray1:", "array[0], size 5", "array[1], size 5", "array[2], size 5",
        "array[3], size 5",   "array[4], size 5", "array[0], size 0", "array[1], size 1",
        "array[2], size 2",   "array[3], size 3", "array[4], size 4",
    };
    EXPECT_EQ(printed_lines(doriduz::test_qorcurarray1), expected);
}

#if QORCU_BACKEND_HOST

// Returns a std::string so that the message can be joined to a literal prefix with +.
std::string error_text(cudaError_t e) { return cudaGetErrorString(e); }

TEST(Curarray, DeleteReturnsEveryAllocation)
{
    const std::size_t base = qorcurt::live_allocations();
    curarray<int>* q = doriduz::curarray_new<int>(50);
    for (int i = 0; i < 50; ++i) doriduz::curarray_subarray_resize(q, i, i % 4);
    ASSERT_EQ(doriduz::curarray_device_new(q), 1);
    // Of the lengths i % 4 for i from 0 to 49, 13 are zero and take no storage, which leaves 37;
    // with the two tables and the header that makes 40 allocations.
    EXPECT_EQ(qorcurt::live_allocations(), base + 3 + 37);  // two tables, header, 37 sub-arrays of length 1-3
    doriduz::curarray_delete(q);
    EXPECT_EQ(qorcurt::live_allocations(), base);
}

// The mirror is made on device 1 and used while the caller is on device 0. Each operation must
// switch to the mirror's device for its work and switch back, which the allocation counts per
// device and current() check after each call.
TEST(Curarray, OperationsRunOnTheMirrorsDeviceAndRestoreTheCallers)
{
    ASSERT_EQ(qorcurt::set_device_count(2), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    const std::size_t on0 = qorcurt::live_allocations(0);
    curarray<int>* q = doriduz::curarray_new<int>(2);
    ASSERT_EQ(doriduz::curarray_device_new(q), 1);
    EXPECT_EQ(q->device, 1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    const auto current = [] {
        int d = -1;
        cudaGetDevice(&d);
        return d;
    };
    doriduz::curarray_subarray_resize(q, 0, 3);
    EXPECT_EQ(doriduz::curarray_push(q), 1);
    EXPECT_EQ(current(), 0);
    // Both sub-arrays were empty when the mirror was built, so it began with three allocations;
    // the push adds the fourth on device 1, although device 0 is current.
    EXPECT_EQ(qorcurt::live_allocations(1), 4u);  // header, two tables, the new sub-array
    EXPECT_EQ(qorcurt::live_allocations(0), on0);
    EXPECT_EQ(doriduz::curarray_pull(q), 1);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(doriduz::curarray_device_delete(q), 1);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(qorcurt::live_allocations(1), 0u);
    EXPECT_EQ(qorcurt::live_allocations(0), on0);
    doriduz::curarray_delete(q);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // Goes back to one device, because the count outlives this test and would change what later
    // tests see.
    EXPECT_EQ(qorcurt::set_device_count(1), cudaSuccess);
}

// Fails every allocation and then every copy of building a mirror, one per round. The host data
// must survive and the device memory must return to base. The empty middle sub-array takes neither
// an allocation nor a copy, which leaves five steps of each kind.
TEST(Curarray, FailedDeviceNewLeavesNoMirrorAndNoMemory)
{
    const std::size_t base = qorcurt::live_allocations();
    using inject = void (*)(int, cudaError_t);
    struct step_family {
        inject fail;
        cudaError_t code;
        int steps;  // length table, two sub-arrays, pointer table, header
    };
    for (const step_family f : {step_family{qorcurt::fail_nth_malloc, cudaErrorMemoryAllocation, 5},
                                step_family{qorcurt::fail_nth_memcpy, cudaErrorInvalidValue, 5}}) {
        for (int nth = 1; nth <= f.steps; ++nth) {
            const ragged_ptr q = make_ragged({{1, 2}, {}, {3}});
            f.fail(nth, f.code);
            EXPECT_EQ(doriduz::curarray_device_new(q.get()), -1) << nth;
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << nth;
            EXPECT_EQ(q->devptr, nullptr) << nth;
            EXPECT_EQ(qorcurt::live_allocations(), base) << nth;
            EXPECT_EQ(host_all(q.get()), (std::vector<std::vector<int>>{{1, 2}, {}, {3}})) << nth;
            f.fail(0, f.code);
        }
        const ragged_ptr q = make_ragged({{1, 2}, {}, {3}});
        // Arms a sixth step that should not exist. If the build gained a step, this call would
        // fail and show that the loop above no longer covers all of them.
        f.fail(f.steps + 1, f.code);
        EXPECT_EQ(doriduz::curarray_device_new(q.get()), 1) << "every step was counted";
        // Disarmed while q is still alive, so that the pending failure cannot strike its deletion
        // or the next family.
        f.fail(0, f.code);
    }
}

TEST(Curarray, FailedPushIsReportedAndCanBeRepeated)
{
    const ragged_ptr q = make_ragged({{1, 2}, {3}});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    // The host now has length 3 where the mirror has 2, so the push needs an allocation that can
    // be made to fail.
    doriduz::curarray_subarray_resize(q.get(), 0, 3);
    const std::string trap = "curarray_push cuda error: :";

    qorcurt::fail_nth_malloc(1);
    EXPECT_EQ(printed_lines([&] { EXPECT_EQ(doriduz::curarray_push(q.get()), -1); }),
              lines{trap + error_text(cudaErrorMemoryAllocation)});
    mirror_snapshot m = read_mirror(q.get());
    // The old storage must stay until the new one exists; releasing it first would leave the
    // mirror with a dead pointer after this failure.
    EXPECT_EQ(m.lengths, (std::vector<int>{2, 1}));  // the mirror stays as it was
    EXPECT_EQ(m.elements, (std::vector<std::vector<int>>{{1, 2}, {3}}));

    qorcurt::fail_nth_memcpy(1);  // the mirror's header
    EXPECT_EQ(printed_lines([&] { EXPECT_EQ(doriduz::curarray_push(q.get()), -1); }),
              lines{trap + error_text(cudaErrorInvalidValue)});
    EXPECT_EQ(read_mirror(q.get()).lengths, (std::vector<int>{2, 1}));

    // Each injection fires once, so this third attempt meets no failure and must finish the work
    // that the first two left undone.
    EXPECT_EQ(doriduz::curarray_push(q.get()), 1);
    m = read_mirror(q.get());
    EXPECT_EQ(m.lengths, (std::vector<int>{3, 1}));
    EXPECT_EQ(m.elements, host_all(q.get()));
}

// Pulls with a failure at each of the five copies and checks both the printed label and what the
// host holds afterwards. A failure in the header or the tables leaves the host untouched. A
// failure in one sub-array keeps that one's host values and still pulls the other, so step 4 gives
// {7, 7, 7} and {4}.
TEST(Curarray, FailedPullIsReportedAtItsStep)
{
    const std::string invalid = error_text(cudaErrorInvalidValue);
    struct pull_case {
        int nth;  // header, pointer table, length table, sub-array 0, sub-array 1
        lines printed;
        std::vector<std::vector<int>> host_after;
    };
    const pull_case cases[] = {
        {1, {"dbg2 :" + invalid}, {{7, 7, 7}, {8}}}, {2, {"dbg3 :" + invalid}, {{7, 7, 7}, {8}}},
        {3, {"dbg3 :" + invalid}, {{7, 7, 7}, {8}}}, {4, {"0 dbg 2 :" + invalid}, {{7, 7, 7}, {4}}},
        {5, {"1 dbg 1 :" + invalid}, {{1, 2}, {8}}},
    };
    for (const pull_case& c : cases) {
        const ragged_ptr q = make_ragged({{1, 2}, {4}});
        ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
        // The host is given other values, and another length for sub-array 0, so that kept data
        // and pulled data cannot be confused.
        doriduz::curarray_subarray_resize(q.get(), 0, 3);
        q->hostarrays[0][0] = q->hostarrays[0][1] = q->hostarrays[0][2] = 7;
        q->hostarrays[1][0] = 8;
        qorcurt::fail_nth_memcpy(c.nth);
        EXPECT_EQ(printed_lines([&] { EXPECT_EQ(doriduz::curarray_pull(q.get()), -1) << c.nth; }), c.printed) << c.nth;
        EXPECT_EQ(host_all(q.get()), c.host_after) << c.nth;
    }
    const ragged_ptr q = make_ragged({});
    ASSERT_EQ(doriduz::curarray_device_new(q.get()), 1);
    // Device 5 does not exist, so the call fails and leaves its error pending. The pull must
    // report that error under its own label, even for an object with no sub-arrays to copy.
    ASSERT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);  // an error left pending by the caller
    EXPECT_EQ(printed_lines([&] { EXPECT_EQ(doriduz::curarray_pull(q.get()), -1); }),
              lines{"dbg1 :" + error_text(cudaErrorInvalidDevice)});
}

#endif  // QORCU_BACKEND_HOST

}  // namespace
