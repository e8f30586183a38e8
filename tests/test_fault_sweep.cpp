// Every host driver that touches device memory, swept with every runtime call
// it makes failing in turn: each fallible call kind, two error codes each, one
// worker and several. After each failure: no crash, device memory as before
// (or at the driver's documented failure state), outputs as they were or at
// the documented failure value, the driver's line printed, nothing pending;
// and the next call on the same objects succeeds. The ragged array lives on
// the second of two simulated devices while the caller stays on the first.
#include "support.hpp"

#if QORCU_BACKEND_HOST

#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcurandom1_hbuff.hpp"
#include "doriduz/qorcuarray.hpp"
#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcurarray.hpp"

#include <qorcurt/checks.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <ostream>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using doriduz::cuarray;
using doriduz::curarray;
using doriduz_test::assign;
using doriduz_test::device_values;
using doriduz_test::printed_lines;
using doriduz_test::values_of;
using lines = std::vector<std::string>;
using ragged = std::vector<std::vector<int>>;

// ---- The faults ---------------------------------------------------------------

enum class call { malloc, memcpy, launch, free, memset, set_device, synchronize };

struct call_kind {
    call id;
    const char* name;
    void (*inject)(int, cudaError_t);
    cudaError_t (*probe)();  // one call of the kind: cudaSuccess unless the injection fired
    cudaError_t codes[2];
};

__global__ void idle_kf() {}

cudaError_t probe_malloc()
{
    void* p = nullptr;
    return cudaMalloc(&p, 0);
}

cudaError_t probe_memcpy()
{
    char a = 0;
    char b = 0;
    return cudaMemcpy(&a, &b, 0, cudaMemcpyHostToHost);
}

// No blocks: refused at once, unless the injection fired first.
cudaError_t probe_launch()
{
    doriduz::launch(idle_kf, 0, 1);
    const cudaError_t e = cudaGetLastError();
    return e == cudaErrorInvalidConfiguration ? cudaSuccess : e;
}

cudaError_t probe_free() { return cudaFree(nullptr); }
cudaError_t probe_memset() { return cudaMemset(nullptr, 0, 0); }

cudaError_t probe_set_device()
{
    int d = 0;
    cudaGetDevice(&d);
    return cudaSetDevice(d);
}

cudaError_t probe_synchronize() { return cudaDeviceSynchronize(); }

// Two codes each that a GPU gives for the call: its own refusal and an
// error of earlier work (injected, so never sticky).
const call_kind call_kinds[] = {
    {call::malloc,
     "cudaMalloc",
     qorcurt::fail_nth_malloc,
     probe_malloc,
     {cudaErrorMemoryAllocation, cudaErrorInvalidValue}},
    {call::memcpy,
     "cudaMemcpy",
     qorcurt::fail_nth_memcpy,
     probe_memcpy,
     {cudaErrorInvalidValue, cudaErrorIllegalAddress}},
    {call::launch,
     "launch",
     qorcurt::fail_nth_launch,
     probe_launch,
     {cudaErrorLaunchFailure, cudaErrorInvalidConfiguration}},
    {call::free, "cudaFree", qorcurt::fail_nth_free, probe_free, {cudaErrorInvalidValue, cudaErrorIllegalAddress}},
    {call::memset,
     "cudaMemset",
     qorcurt::fail_nth_memset,
     probe_memset,
     {cudaErrorInvalidValue, cudaErrorIllegalAddress}},
    {call::set_device,
     "cudaSetDevice",
     qorcurt::fail_nth_set_device,
     probe_set_device,
     {cudaErrorInvalidDevice, cudaErrorLaunchFailure}},
    {call::synchronize,
     "cudaDeviceSynchronize",
     qorcurt::fail_nth_device_synchronize,
     probe_synchronize,
     {cudaErrorLaunchFailure, cudaErrorIllegalAddress}},
};
constexpr std::size_t kind_count = std::size(call_kinds);

// The injected failure of one trial: the n-th of count calls of kind failing
// with code; none when kind is null.
struct fault {
    const call_kind* kind = nullptr;
    int n = 0;
    int count = 0;
    cudaError_t code = cudaSuccess;
    explicit operator bool() const { return kind != nullptr; }
    bool is(call c) const { return kind != nullptr && kind->id == c; }
    bool last() const { return n == count; }
};

std::size_t live_allocations() { return qorcurt::live_allocations(0) + qorcurt::live_allocations(1); }
std::size_t live_bytes() { return qorcurt::live_bytes(0) + qorcurt::live_bytes(1); }

int current_device()
{
    int d = -1;
    cudaGetDevice(&d);
    return d;
}

// The ragged array's drivers switch to its device and back: only a failed
// switch back leaves the caller on the array's device, as the printed line says.
void expect_caller_device(const fault& f)
{
    if (f.is(call::set_device) && f.last()) return;
    EXPECT_EQ(current_device(), 0);
}

// ---- One call of a driver on its fixture ----------------------------------------

// The driver call on a fresh fixture (the fixture's own runtime calls are not
// swept, nor those of prepare and finish, which run around each call), and
// what must hold after it. check sees the printed lines and the fault. The
// change in live device memory expected from a clean call is in clean, from
// a failed one in what failed_delta returns. A failed cudaFree frees
// nothing, and a driver cannot release what the runtime would not: unset,
// failed_delta is nothing, or for a failed cudaFree a clean call's change
// plus the row's allowance, kept_by_failed_free: the bytes the n-th cudaFree
// of a clean call keeps when it fails (0: a null pointer, or one the driver
// frees on a second try). What a failed free kept and no object names any
// more is released by the sweep once the fixture is gone.
struct delta {
    long long allocations = 0;
    long long bytes = 0;
    delta operator+(const delta& o) const { return {allocations + o.allocations, bytes + o.bytes}; }
};

struct trial {
    std::function<void()> prepare = [] {};
    std::function<void()> call;
    std::function<void()> finish = [] {};
    std::function<void(const lines& out, const fault& faulted)> check;
    delta clean;
    std::function<delta(const fault&)> failed_delta;
    std::vector<long long> kept_by_failed_free;
};

delta kept_by(const std::vector<long long>& kept, const fault& f)
{
    if (!f.is(call::free)) return {};
    const long long bytes = static_cast<std::size_t>(f.n) <= kept.size() ? kept[f.n - 1] : -1;
    EXPECT_GE(bytes, 0) << "the row lists no size for cudaFree " << f.n;
    return {bytes != 0 ? 1 : 0, bytes};
}

// A row whose kept allocation may be any of many sizes, or none (a null
// pointer, one freed on a second try), checks only that at most one was kept.
constexpr long long any_size = std::numeric_limits<long long>::min();

// The self-checks are slow (strict mode maps every allocation and changes
// access for every copy; the fill self-check fills and writes 200 MB per
// call), and every driver they compose has its own row swept in full. Theirs
// is quick, to keep the sweep's run time reasonable: calls stepped through by
// a stride, always taking the ones named in sampled and the last; several
// workers only, one code per kind, and the next call (a clean run of its own
// objects) checked once at the end.
struct sweep_plan {
    bool quick = false;
    int stride = 1;
    std::vector<int> sampled;
};

struct driver_case {
    const char* name;
    std::function<trial()> make;
    sweep_plan plan = {};
};

// Output check helpers.
bool has_line_starting(const lines& out, const std::string& prefix)
{
    for (const std::string& l : out)
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

struct cuarray_header {
    int length;
    float* data;
};

std::vector<float> device_copy_values(const cuarray<float>* handle)
{
    cuarray_header h{-1, nullptr};
    EXPECT_EQ(cudaMemcpy(&h, handle, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
    return h.length > 0 ? device_values(h.data, h.length) : std::vector<float>{};
}

// A cuarray with a device copy, released at the end of the trial.
struct sent_array {
    cuarray<float> host;
    cuarray<float>* handle = nullptr;
    explicit sent_array(const std::vector<float>& values)
    {
        assign(host, values);
        EXPECT_EQ(host.device_send(&handle), 1);
    }
    ~sent_array() { host.device_free(&handle); }
};

// The mirror as the device holds it: lengths and elements.
ragged mirror_of(const curarray<int>* q)
{
    curarray<int> header;
    EXPECT_EQ(cudaMemcpy(&header, q->devptr, sizeof header, cudaMemcpyDeviceToHost), cudaSuccess);
    const std::vector<int> lengths = device_values(header.sublengths, header.nsub);
    const std::vector<int*> pointers = device_values(header.devarrays, header.nsub);
    ragged m;
    for (int i = 0; i < header.nsub; ++i)
        m.push_back(lengths[i] > 0 ? device_values(pointers[i], lengths[i]) : std::vector<int>{});
    return m;
}

ragged host_of(const curarray<int>* q)
{
    ragged h;
    for (int i = 0; i < q->nsub; ++i) {
        const int* p = q->hostarrays[i];
        h.push_back(p == nullptr ? std::vector<int>{} : std::vector<int>(p, p + q->sublengths[i]));
    }
    return h;
}

// A ragged array with the given sub-arrays, its mirror on device 1; the
// caller is left on device 0.
struct ragged_fixture {
    curarray<int>* q = nullptr;
    explicit ragged_fixture(const ragged& subs, bool mirrored = true)
    {
        EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
        q = doriduz::curarray_new<int>(static_cast<int>(subs.size()));
        for (int i = 0; i < q->nsub; ++i) {
            doriduz::curarray_subarray_resize(q, i, static_cast<int>(subs[i].size()));
            for (int j = 0; j < q->sublengths[i]; ++j) q->hostarrays[i][j] = subs[i][j];
        }
        if (mirrored) {
            EXPECT_EQ(doriduz::curarray_device_new(q), 1);
        }
        EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    }
    ~ragged_fixture()
    {
        if (q != nullptr) {
            EXPECT_EQ(doriduz::curarray_delete(q), 1);
        }
    }
    ragged_fixture(const ragged_fixture&) = delete;
    ragged_fixture& operator=(const ragged_fixture&) = delete;
    long long mirror_allocations() const
    {
        long long n = 3;  // header and two tables
        for (int i = 0; i < q->nsub; ++i) n += q->sublengths[i] > 0;
        return n;
    }
};

const ragged pushed = {{11, 12, 13, 14}, {15, 16}, {17, 18, 19, 20, 21}, {}};

// The frees of a mirror's release: its sub-arrays, the two tables, the header.
std::vector<long long> mirror_frees(const ragged& subs)
{
    std::vector<long long> sizes;
    for (const std::vector<int>& sub : subs) sizes.push_back(static_cast<long long>(sub.size() * sizeof(int)));
    sizes.push_back(static_cast<long long>(subs.size() * sizeof(int*)));
    sizes.push_back(static_cast<long long>(subs.size() * sizeof(int)));
    sizes.push_back(static_cast<long long>(sizeof(curarray<int>)));
    return sizes;
}

// A failed delete keeps the mirror whole, except when a free failed (the
// rest released, the kept allocation lost) or only the switch back did.
bool mirror_released(const fault& f) { return f.is(call::free) || (f.is(call::set_device) && f.last()); }

void expect_kept_or_released(const curarray<int>* q, const fault& f)
{
    if (mirror_released(f)) {
        EXPECT_EQ(q->devptr, nullptr);
    } else {
        EXPECT_EQ(mirror_of(q), pushed);
    }
}

std::function<delta(const fault&)> released_or_kept(const trial& t)
{
    return [clean = t.clean, kept = t.kept_by_failed_free](const fault& f) {
        return mirror_released(f) ? clean + kept_by(kept, f) : delta{};
    };
}

// Brings back a mirror that a failed free took, for the next call.
void remirror(const curarray<int>* q)
{
    if (q->devptr != nullptr) return;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(doriduz::curarray_device_new(const_cast<curarray<int>*>(q)), 1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// After any failure of a fill the seed stays and the failure is printed. The
// buffer stays as it was unless the kernel ran: the seeds' failed release
// comes after it, and a failure reported at the wait for the device may come
// after the kernel wrote.
template <typename Seed>
void check_fill(const lines& out, const fault& f, Seed seed, const std::vector<float>& buffer, const char* tag)
{
    const bool kernel_ran = !f || f.is(call::free);
    if (!f) {
        EXPECT_EQ(out, lines{});
        EXPECT_NE(seed, 15);
    } else {
        EXPECT_EQ(seed, 15);
        EXPECT_EQ(out.size(), 1u);
        EXPECT_TRUE(has_line_starting(out, tag));
    }
    if (f.is(call::synchronize)) return;
    for (float v : buffer) EXPECT_EQ(v == -1.0f, !kernel_ran);
}

// ---- The table ----------------------------------------------------------------

std::vector<driver_case> driver_cases()
{
    std::vector<driver_case> cases;

    cases.push_back(
        {"send_overwrite", [] {
             auto a = std::make_shared<sent_array>(std::vector<float>{9, 9});
             auto result = std::make_shared<int>(0);
             trial t;
             t.call = [a, result] {
                 assign(a->host, {1, 2, 3});
                 *result = a->host._device_send_overwrite(&a->handle);
             };
             t.clean = {0, 4};
             // A failed free of the old storage keeps the old copy whole; of its
             // header, that header alone.
             t.failed_delta = [a, result](const fault& f) {
                 if (f.is(call::free)) return f.n == 1 ? delta{} : delta{-1, -8};
                 return *result == -5 ? delta{} : delta{-2, -static_cast<long long>(sizeof(cuarray<float>) + 8)};
             };
             t.check = [a, result](const lines& out, const fault& faulted) {
                 EXPECT_EQ(out, lines{});
                 if (!faulted) {
                     EXPECT_EQ(*result, 1);
                     EXPECT_EQ(device_copy_values(a->handle), (std::vector<float>{1, 2, 3}));
                 } else if (*result == -5) {
                     if (faulted.is(call::free) && faulted.n == 2) {
                         EXPECT_EQ(a->handle, nullptr);
                     } else {
                         EXPECT_EQ(device_copy_values(a->handle), (std::vector<float>{9, 9}));
                     }
                 } else {
                     EXPECT_TRUE(*result >= -4 && *result <= -1) << *result;
                     EXPECT_EQ(a->handle, nullptr);
                 }
             };
             return t;
         }});

    // Same length: refilled in place; another length: sent afresh.
    for (const int n : {2, 3}) {
        cases.push_back({n == 2 ? "send_refill" : "send_resized", [n] {
                             auto a = std::make_shared<sent_array>(std::vector<float>{9, 9});
                             auto result = std::make_shared<int>(0);
                             trial t;
                             t.call = [a, result, n] {
                                 assign(a->host, n == 2 ? std::vector<float>{1, 2} : std::vector<float>{1, 2, 3});
                                 *result = a->host.device_send(&a->handle);
                             };
                             t.clean = {0, n == 2 ? 0 : 4};
                             t.failed_delta = [a](const fault& f) {
                                 if (a->handle != nullptr) return delta{};
                                 // The old copy's header, kept by its failed free.
                                 if (f.is(call::free)) return delta{-1, -8};
                                 return delta{-2, -static_cast<long long>(sizeof(cuarray<float>) + 8)};
                             };
                             t.check = [a, result](const lines& out, const fault& faulted) {
                                 EXPECT_EQ(out, lines{});
                                 if (!faulted) {
                                     EXPECT_EQ(*result, 1);
                                     EXPECT_EQ(device_copy_values(a->handle), values_of(a->host));
                                 } else {
                                     EXPECT_LT(*result, 0);
                                     if (a->handle != nullptr) {
                                         const std::vector<float> kept = device_copy_values(a->handle);
                                         EXPECT_EQ(kept.size(), 2u);  // the old copy, never overrun
                                     }
                                 }
                             };
                             return t;
                         }});
    }

    cases.push_back({"device_free", [] {
                         auto a = std::make_shared<sent_array>(std::vector<float>{4, 5});
                         auto result = std::make_shared<int>(0);
                         trial t;
                         t.call = [a, result] { *result = a->host.device_free(&a->handle); };
                         t.prepare = [a] {
                             if (a->handle == nullptr) {
                                 EXPECT_EQ(a->host.device_send(&a->handle), 1);
                             }
                         };
                         t.clean = {-2, -static_cast<long long>(sizeof(cuarray<float>) + 8)};
                         // A failed free of the storage keeps the copy whole; of the header,
                         // that header alone, which no handle names any more.
                         t.failed_delta = [](const fault& f) {
                             return f.is(call::free) && f.n == 2 ? delta{-1, -8} : delta{};
                         };
                         t.check = [a, result](const lines& out, const fault& faulted) {
                             EXPECT_EQ(out, lines{});
                             EXPECT_EQ(*result, faulted ? -1 : 1);
                             if (faulted.is(call::free) && faulted.n == 2) {
                                 EXPECT_EQ(a->handle, nullptr);
                             } else if (faulted) {
                                 EXPECT_EQ(device_copy_values(a->handle), (std::vector<float>{4, 5}));
                             } else {
                                 EXPECT_EQ(a->handle, nullptr);
                             }
                         };
                         return t;
                     }});

    cases.push_back({"test_cuarray_sum", [] {
                         auto a = std::make_shared<cuarray<float>>();
                         assign(*a, {1, 2, 3, 4});
                         auto sum = std::make_shared<float>(0.0f);
                         trial t;
                         t.call = [a, sum] { *sum = doriduz::test_cuarray_sum(a.get()); };
                         // The storage is freed on a second try; the header and the result are not.
                         t.kept_by_failed_free = {0, static_cast<long long>(sizeof(cuarray<float>)), 4};
                         t.check = [sum](const lines& out, const fault& faulted) {
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{"error: res=1"});
                                 EXPECT_EQ(*sum, 10.0f);
                                 return;
                             }
                             EXPECT_NE(out, lines{"error: res=1"});
                             // A sum is either right or NaN, never a made-up value.
                             EXPECT_TRUE(std::isnan(*sum) || *sum == 10.0f) << *sum;
                             if (out.empty() || out[0] == "error: res=1") {
                                 EXPECT_TRUE(has_line_starting(out, "test_cuarray_sum Error: ")) << out.size();
                             }
                         };
                         return t;
                     }});

    cases.push_back({"test_cuarray", [] {
                         auto status = std::make_shared<int>(0);
                         trial t;
                         t.call = [status] { *status = doriduz::test_cuarray(); };
                         t.kept_by_failed_free = {0, static_cast<long long>(sizeof(cuarray<float>)), 4};
                         t.check = [status](const lines& out, const fault& faulted) {
                             const lines clean{"q1.length=100", "error: res=1", "sum of array: 4950"};
                             EXPECT_EQ(*status, faulted ? doriduz::qorcu_failure : doriduz::qorcu_success);
                             if (faulted) {
                                 EXPECT_NE(out, clean);
                                 ASSERT_GE(out.size(), 3u);
                                 EXPECT_TRUE(out.back() == "sum of array: nan" || out.back() == "sum of array: 4950");
                             } else {
                                 EXPECT_EQ(out, clean);
                             }
                         };
                         return t;
                     }});

    cases.push_back({"curarray_device_new", [] {
                         auto f = std::make_shared<ragged_fixture>(pushed, false);
                         auto result = std::make_shared<int>(0);
                         trial t;
                         t.prepare = [] { ASSERT_EQ(cudaSetDevice(1), cudaSuccess); };
                         t.call = [f, result] { *result = doriduz::curarray_device_new(f->q); };
                         t.finish = [] { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); };
                         t.clean = {6, (4 + 2 + 5) * 4 + 4 * 4 + 4 * 8 + static_cast<long long>(sizeof(curarray<int>))};
                         t.check = [f, result](const lines& out, const fault& faulted) {
                             EXPECT_EQ(out, lines{});
                             EXPECT_EQ(host_of(f->q), pushed);
                             if (faulted) {
                                 EXPECT_EQ(*result, -1);
                                 EXPECT_EQ(f->q->devptr, nullptr);
                             } else {
                                 EXPECT_EQ(*result, 1);
                                 EXPECT_EQ(mirror_of(f->q), pushed);
                             }
                         };
                         return t;
                     }});

    cases.push_back({"curarray_device_new_replacing", [] {
                         auto f = std::make_shared<ragged_fixture>(ragged{{1}, {2, 3}, {}, {4}});
                         auto result = std::make_shared<int>(0);
                         auto old_allocations = std::make_shared<long long>(f->mirror_allocations());
                         trial t;
                         t.prepare = [f] {
                             for (int i = 0; i < 4; ++i) {
                                 doriduz::curarray_subarray_resize(f->q, i, static_cast<int>(pushed[i].size()));
                                 for (int j = 0; j < f->q->sublengths[i]; ++j) f->q->hostarrays[i][j] = pushed[i][j];
                             }
                             ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
                         };
                         t.call = [f, result] { *result = doriduz::curarray_device_new(f->q); };
                         t.finish = [] { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); };
                         t.clean = {0, (11 - 4) * 4};
                         t.kept_by_failed_free = mirror_frees(ragged{{1}, {2, 3}, {}, {4}});
                         t.failed_delta = [f, old_allocations, kept = t.kept_by_failed_free](const fault& fl) {
                             if (f->q->devptr != nullptr) return delta{};
                             // The old mirror went (but what its failed free kept); nothing of the new one stayed.
                             return delta{-*old_allocations,
                                          -(4 * 4 + 4 * 8 + 4 * 4 + static_cast<long long>(sizeof(curarray<int>)))} +
                                    (fl.is(call::free) ? kept_by(kept, fl) : delta{});
                         };
                         t.check = [f, result](const lines& out, const fault& faulted) {
                             EXPECT_EQ(host_of(f->q), pushed);
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*result, 1);
                                 EXPECT_EQ(mirror_of(f->q), pushed);
                                 return;
                             }
                             EXPECT_EQ(*result, -1);
                             if (faulted.is(call::free)) {
                                 EXPECT_EQ(f->q->devptr, nullptr);
                                 EXPECT_TRUE(has_line_starting(out, "curarray_device_delete cuda error: :"));
                             }
                             if (f->q->devptr != nullptr) {  // the old mirror could not be released: kept whole
                                 EXPECT_TRUE(has_line_starting(out, "curarray_device_delete cuda error: :"));
                                 EXPECT_EQ(mirror_of(f->q), (ragged{{1}, {2, 3}, {}, {4}}));
                             }
                         };
                         return t;
                     }});

    cases.push_back({"curarray_push", [] {
                         auto f = std::make_shared<ragged_fixture>(ragged{{1}, {2, 3}, {}, {4}});
                         auto result = std::make_shared<int>(0);
                         trial t;
                         t.call = [f, result] {
                             for (int i = 0; i < 4; ++i) {
                                 doriduz::curarray_subarray_resize(f->q, i, static_cast<int>(pushed[i].size()));
                                 for (int j = 0; j < f->q->sublengths[i]; ++j) f->q->hostarrays[i][j] = pushed[i][j];
                             }
                             *result = doriduz::curarray_push(f->q);
                         };
                         t.clean = {0, (11 - 4) * 4};
                         // Old storage freed once the new is in place: {1}, none, {4}.
                         t.kept_by_failed_free = {4, 0, 4};
                         t.failed_delta = [f, kept = t.kept_by_failed_free](const fault& fl) {
                             return (mirror_of(f->q) == pushed ? delta{0, (11 - 4) * 4} : delta{}) +
                                    (fl.is(call::free) ? kept_by(kept, fl) : delta{});
                         };
                         t.check = [f, result](const lines& out, const fault& faulted) {
                             EXPECT_EQ(host_of(f->q), pushed);
                             expect_caller_device(faulted);
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*result, 1);
                                 EXPECT_EQ(mirror_of(f->q), pushed);
                                 return;
                             }
                             EXPECT_EQ(*result, -1);
                             EXPECT_EQ(out.size(), 1u);
                             EXPECT_TRUE(has_line_starting(out, "curarray_push cuda error: :"));
                             // Lengths as they were (a sub-array that kept its storage may hold
                             // new values), or, when only the header write failed, all new.
                             const ragged m = mirror_of(f->q);
                             if (m == pushed) return;
                             ASSERT_EQ(m.size(), 4u);
                             EXPECT_EQ(m[0], std::vector<int>{1});
                             EXPECT_EQ(m[1].size(), 2u);
                             EXPECT_EQ(m[2], std::vector<int>{});
                             EXPECT_EQ(m[3], std::vector<int>{4});
                         };
                         return t;
                     }});

    cases.push_back({"curarray_pull", [] {
                         auto f = std::make_shared<ragged_fixture>(ragged{{9, 9, 9}, {9}, {}, {9, 9}});
                         // The mirror's lengths differ from the host's, which pull adopts.
                         for (int i = 0; i < 4; ++i) doriduz::curarray_subarray_resize(f->q, i, i + 1);
                         const ragged before = host_of(f->q);
                         doriduz::launch(doriduz::test_qorcurarray1_kf1, 4, 1, f->q->devptr);
                         auto result = std::make_shared<int>(0);
                         trial t;
                         t.call = [f, result] { *result = doriduz::curarray_pull(f->q); };
                         t.check = [f, result, before](const lines& out, const fault& faulted) {
                             const ragged written{{0, 1, 2}, {0}, {}, {0, 1}};
                             expect_caller_device(faulted);
                             const ragged host = host_of(f->q);
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*result, 1);
                                 EXPECT_EQ(host, written);
                                 return;
                             }
                             EXPECT_EQ(*result, -1);
                             EXPECT_EQ(out.size(), 1u);
                             // Every sub-array as it was or as the mirror holds it.
                             for (int i = 0; i < 4; ++i)
                                 EXPECT_TRUE(host[i] == before[i] || host[i] == written[i]) << i;
                         };
                         return t;
                     }});

    cases.push_back({"curarray_device_delete", [] {
                         auto f = std::make_shared<ragged_fixture>(pushed);
                         auto result = std::make_shared<int>(0);
                         const long long mirror = f->mirror_allocations();
                         trial t;
                         t.prepare = [f] { remirror(f->q); };
                         t.call = [f, result] { *result = doriduz::curarray_device_delete(f->q); };
                         t.clean = {-mirror, -(11 * 4 + 4 * 4 + 4 * 8 + static_cast<long long>(sizeof(curarray<int>)))};
                         t.kept_by_failed_free = mirror_frees(pushed);
                         t.failed_delta = released_or_kept(t);
                         t.check = [f, result](const lines& out, const fault& faulted) {
                             EXPECT_EQ(host_of(f->q), pushed);
                             expect_caller_device(faulted);
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*result, 1);
                                 EXPECT_EQ(f->q->devptr, nullptr);
                                 return;
                             }
                             EXPECT_EQ(*result, -1);
                             EXPECT_EQ(out.size(), 1u);
                             EXPECT_TRUE(has_line_starting(out, "curarray_device_delete cuda error: :"));
                             expect_kept_or_released(f->q, faulted);
                         };
                         return t;
                     }});

    cases.push_back({"curarray_delete", [] {
                         auto f = std::make_shared<ragged_fixture>(pushed);
                         auto result = std::make_shared<int>(0);
                         const long long mirror = f->mirror_allocations();
                         trial t;
                         t.call = [f, result] {
                             *result = doriduz::curarray_delete(f->q);
                             if (*result == 1) f->q = nullptr;
                         };
                         t.clean = {-mirror, -(11 * 4 + 4 * 4 + 4 * 8 + static_cast<long long>(sizeof(curarray<int>)))};
                         t.kept_by_failed_free = mirror_frees(pushed);
                         t.failed_delta = released_or_kept(t);
                         t.check = [f, result](const lines& out, const fault& faulted) {
                             expect_caller_device(faulted);
                             EXPECT_EQ(*result, faulted ? -1 : 1);
                             if (faulted) {
                                 EXPECT_TRUE(has_line_starting(out, "curarray_device_delete cuda error: :"));
                                 EXPECT_EQ(host_of(f->q), pushed);
                                 expect_kept_or_released(f->q, faulted);
                             } else {
                                 EXPECT_EQ(out, lines{});
                             }
                         };
                         return t;
                     }});

    cases.push_back({"test_qorcurarray1",
                     [] {
                         auto status = std::make_shared<int>(0);
                         trial t;
                         t.call = [status] { *status = doriduz::test_qorcurarray1(); };
                         t.failed_delta = [](const fault& f) {
                             return f.is(call::free) ? delta{1, any_size} : delta{};
                         };
                         t.check = [status](const lines& out, const fault& faulted) {
                             const lines clean{
                                 "test_qorcurarray1:", "array[0], size 5", "array[1], size 5", "array[2], size 5",
                                 "array[3], size 5",   "array[4], size 5", "array[0], size 0", "array[1], size 1",
                                 "array[2], size 2",   "array[3], size 3", "array[4], size 4",
                             };
                             EXPECT_EQ(*status, faulted ? doriduz::qorcu_failure : doriduz::qorcu_success);
                             if (faulted) {
                                 EXPECT_NE(out, clean);
                             } else {
                                 EXPECT_EQ(out, clean);
                             }
                         };
                         return t;
                     },
                     sweep_plan{true, 150, {108, 296, 297, 465}}});

    cases.push_back({"dbuff_sum", [] {
                         auto dev = std::make_shared<doriduz_test::device_vector<float>>(std::vector<float>(500, 1.0f));
                         auto sum = std::make_shared<float>(0.0f);
                         trial t;
                         t.call = [dev, sum] { *sum = doriduz::dbuff_sum(dev->get(), 500); };
                         const doriduz::dbuff_launch_config c = doriduz::dbuff_sum_config(500);
                         t.kept_by_failed_free = {c.nblocks * c.nthreads * 4LL};
                         t.check = [sum](const lines& out, const fault& faulted) {
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*sum, 500.0f);
                                 return;
                             }
                             EXPECT_TRUE(std::isnan(*sum));
                             EXPECT_EQ(out.size(), 1u);
                             EXPECT_TRUE(has_line_starting(out, "qorcu::dbuff_sum error: "));
                         };
                         return t;
                     }});

    cases.push_back({"dbuff_minmax", [] {
                         std::vector<float> values(500);
                         for (int i = 0; i < 500; ++i) values[i] = static_cast<float>((i * 37) % 500);
                         auto dev = std::make_shared<doriduz_test::device_vector<float>>(values);
                         auto mm = std::make_shared<std::pair<float, float>>(-1.0f, -1.0f);
                         trial t;
                         t.call = [dev, mm] { doriduz::dbuff_minmax(dev->get(), 500, &mm->first, &mm->second); };
                         const doriduz::dbuff_launch_config c = doriduz::dbuff_minmax_config(500);
                         t.kept_by_failed_free = {c.nblocks * c.nthreads * 4LL, c.nblocks * c.nthreads * 4LL};
                         t.check = [mm](const lines& out, const fault& faulted) {
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*mm, std::make_pair(0.0f, 499.0f));
                                 return;
                             }
                             EXPECT_TRUE(std::isnan(mm->first) && std::isnan(mm->second));
                             EXPECT_EQ(out.size(), 1u);
                             EXPECT_TRUE(has_line_starting(out, "qorcu::dbuff_minmax error: "));
                         };
                         return t;
                     }});

    struct fill_row {
        const char* name;
        void (*fill)(float*, int, int*, int, int);
        const char* tag;
    };
    for (const fill_row r :
         {fill_row{"dbuff_rand_dpr32", doriduz::dbuff_rand_dpr32, "qorcu::dbuff_rand_dpr32 error: "},
          fill_row{"dbuff_rand_dpr32n", doriduz::dbuff_rand_dpr32n, "qorcu::dbuff_rand_dpr32 error: "}}) {
        cases.push_back({r.name, [r] {
                             auto dev = std::make_shared<doriduz_test::device_vector<float>>(std::size_t{300}, -1.0f);
                             auto seed = std::make_shared<int>(15);
                             trial t;
                             t.call = [dev, seed, r] { r.fill(dev->get(), 300, seed.get(), 3, 32); };
                             t.kept_by_failed_free = {3 * 32 * 4};
                             t.check = [dev, seed, r](const lines& out, const fault& faulted) {
                                 check_fill(out, faulted, *seed, dev->to_host(), r.tag);
                             };
                             return t;
                         }});
    }

    cases.push_back({"dbuff_rand_dpr64", [] {
                         auto dev = std::make_shared<doriduz_test::device_vector<float>>(std::size_t{300}, -1.0f);
                         auto seed = std::make_shared<long>(15);
                         trial t;
                         t.call = [dev, seed] { doriduz::dbuff_rand_dpr64(dev->get(), 300, seed.get(), 3, 32); };
                         t.kept_by_failed_free = {3 * 32 * 8};
                         t.check = [dev, seed](const lines& out, const fault& faulted) {
                             check_fill(out, faulted, *seed, dev->to_host(), "qorcu::dbuff_rand_dpr64 error: ");
                         };
                         return t;
                     }});

    // The self-check's two records of 25M numbers each, per swept call: under
    // ThreadSanitizer the same fills and their failures are swept above at
    // small sizes, and the self-check in the other builds.
    if (DORIDUZ_TEST_UNDER_TSAN) return cases;
    cases.push_back({"test_dbuff_rand_dpr32",
                     [] {
                         struct directory {
                             doriduz_test::scratch_directory dir;
                             directory()
                             {
                                 std::FILE* fp = std::fopen("previous.bin", "w");
                                 std::fputs("previous result", fp);
                                 std::fclose(fp);
                             }
                         };
                         auto d = std::make_shared<directory>();
                         auto status = std::make_shared<int>(0);
                         trial t;
                         t.call = [status] { *status = doriduz::test_dbuff_rand_dpr32("previous.bin"); };
                         constexpr long long seeds = doriduz::qorcu_defnblocks * doriduz::qorcu_defnthreads * 4LL;
                         t.kept_by_failed_free = {seeds, seeds, 5000LL * 5000 * 4};
                         t.check = [d, status](const lines& out, const fault& faulted) {
                             EXPECT_FALSE(fs::exists("previous.bin.partial"));
                             if (!faulted) {
                                 EXPECT_EQ(*status, doriduz::qorcu_success);
                                 EXPECT_EQ(out.size(), 5u);
                                 EXPECT_EQ(fs::file_size("previous.bin"), 2u * 100000012u);
                                 return;
                             }
                             EXPECT_EQ(*status, doriduz::qorcu_failure);
                             EXPECT_TRUE(has_line_starting(out, "qorcu::"));
                             // Only the buffer's failed release comes after the records are in place.
                             const bool written = faulted.is(call::free) && faulted.last();
                             EXPECT_EQ(fs::file_size("previous.bin"), written ? 2u * 100000012u : 15u);
                         };
                         return t;
                     },
                     sweep_plan{true, 2, {}}});

    return cases;
}

// ---- The sweep ----------------------------------------------------------------

void disarm()
{
    for (const call_kind& k : call_kinds) k.inject(0, k.codes[0]);
}

// Calls of each kind that one clean call of the driver makes: failures armed
// far ahead, then probes of each kind until its failure fires.
std::array<int, kind_count> calls_made(const driver_case& c)
{
    constexpr int far = 1 << 14;
    const trial t = c.make();
    t.prepare();
    for (const call_kind& k : call_kinds) k.inject(far, k.codes[0]);
    static_cast<void>(printed_lines(t.call));
    std::array<int, kind_count> counts{};
    for (std::size_t i = 0; i < kind_count; ++i) {
        int probes = 1;
        while (probes <= far && call_kinds[i].probe() == cudaSuccess) ++probes;
        EXPECT_LE(probes, far) << call_kinds[i].name << ": the driver's calls were not counted";
        counts[i] = far - probes;
    }
    cudaGetLastError();
    disarm();
    t.finish();
    return counts;
}

long long device_allocations(int d) { return static_cast<long long>(qorcurt::live_allocations(d)); }

// Releases what a failed cudaFree kept, once the fixture is gone: a device
// that held nothing before the trial is reset. Anything else left is a leak.
void release_kept(const std::array<long long, 2>& before, const fault& f)
{
    for (int d = 0; d < 2; ++d) {
        const long long left = device_allocations(d) - before[d];
        if (left == 0) continue;
        EXPECT_TRUE(f.is(call::free) && left == 1) << left << " allocations left on device " << d;
        ASSERT_EQ(before[d], 0) << "a reset would free more than the kept allocation";
        ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
}

// One call with the fault armed (none: a clean call), then, on the same
// objects, the next call without a fault.
void run_trial(const driver_case& c, const fault& f, bool next_call = true)
{
    const std::array<long long, 2> before_fixture{device_allocations(0), device_allocations(1)};
    {
        const trial t = c.make();
        t.prepare();
        const auto allocations = static_cast<long long>(live_allocations());
        const auto bytes = static_cast<long long>(live_bytes());
        if (f) f.kind->inject(f.n, f.code);
        const lines out = printed_lines(t.call);
        disarm();
        t.finish();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a GPU error was left pending";
        const delta expected = !f                 ? t.clean
                               : t.failed_delta   ? t.failed_delta(f)
                               : f.is(call::free) ? t.clean + kept_by(t.kept_by_failed_free, f)
                                                  : delta{};
        const long long allocated = static_cast<long long>(live_allocations()) - allocations;
        if (expected.bytes == any_size) {
            EXPECT_TRUE(allocated >= 0 && allocated <= expected.allocations) << allocated << " device allocations";
        } else {
            EXPECT_EQ(allocated, expected.allocations) << "device allocations";
            EXPECT_EQ(static_cast<long long>(live_bytes()) - bytes, expected.bytes) << "device bytes";
        }
        t.check(out, f);
        // A failed switch back leaves the caller on the array's device, as its line says.
        if (current_device() != 0) {
            EXPECT_TRUE(f.is(call::set_device)) << "the caller was left on device " << current_device();
            ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        }
        if (f && next_call) {
            SCOPED_TRACE("the next call");
            t.prepare();
            const lines again = printed_lines(t.call);
            t.finish();
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            t.check(again, fault{});
        }
    }
    release_kept(before_fixture, f);
}

class FaultSweep : public testing::TestWithParam<driver_case> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(qorcurt::set_device_count(2), cudaSuccess); }
    static void TearDownTestSuite() { EXPECT_EQ(qorcurt::set_device_count(1), cudaSuccess); }
};

bool swept(const sweep_plan& plan, int n, int count)
{
    const bool sampled = std::find(plan.sampled.begin(), plan.sampled.end(), n) != plan.sampled.end();
    return (n - 1) % plan.stride == 0 || n == count || sampled;
}

TEST_P(FaultSweep, EveryFailingCallIsReportedAndLeavesNothingBehind)
{
    const driver_case& c = GetParam();
    const int workers = qorcurt::worker_count();
    for (const int w : {1, 4}) {
        if (w == 1 && c.plan.quick) continue;
        qorcurt::set_worker_count(w);
        SCOPED_TRACE(std::to_string(w) + " workers");
        {
            SCOPED_TRACE("clean");
            run_trial(c, fault{});
        }
        const std::array<int, kind_count> counts = calls_made(c);
        for (std::size_t i = 0; i < kind_count; ++i) {
            const call_kind& k = call_kinds[i];
            for (const cudaError_t code : k.codes) {
                if (c.plan.quick && code != k.codes[0]) continue;
                for (int n = 1; n <= counts[i]; ++n) {
                    if (!swept(c.plan, n, counts[i])) continue;
                    SCOPED_TRACE(std::string(k.name) + " " + std::to_string(n) + " of " + std::to_string(counts[i]) +
                                 " failing with " + cudaGetErrorName(code));
                    run_trial(c, fault{&k, n, counts[i], code}, !c.plan.quick);
                    if (HasFailure()) return;  // one failing case tells enough
                }
            }
        }
    }
    if (c.plan.quick) {
        SCOPED_TRACE("the next call");
        run_trial(c, fault{});
    }
    qorcurt::set_worker_count(workers);
}

// Bad inputs of the same sweep: refused without touching memory or state.
TEST(BadInputs, AreRefusedWithNothingChanged)
{
    doriduz::random::xoroshiro::xs64ss_state state(7);
    const doriduz::random::xoroshiro::xs64ss_state before = state;
    EXPECT_EQ(doriduz::random::hbuff_randf(nullptr, 10, &state), doriduz::qorcu_failure);
    EXPECT_EQ(doriduz::random::hbuff_randnf(nullptr, 5000, &state), doriduz::qorcu_failure);
    EXPECT_EQ(doriduz::random::hbuff_randint(nullptr, 10, 0, 9, &state), doriduz::qorcu_failure);
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);

    // 1,025 threads per block: the launch is refused, the seed stays.
    const doriduz_test::device_vector<float> dev(std::size_t{64}, -1.0f);
    int seed = 15;
    EXPECT_EQ(printed_lines([&] { doriduz::dbuff_rand_dpr32(dev.get(), 64, &seed, 1, 1025); }),
              lines{"qorcu::dbuff_rand_dpr32 error: invalid configuration argument"});
    EXPECT_EQ(seed, 15);
    EXPECT_EQ(dev.to_host(), std::vector<float>(64, -1.0f));
}

// Names the row in test listings and failure messages.
void PrintTo(const driver_case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Drivers, FaultSweep, testing::ValuesIn(driver_cases()),
                         [](const testing::TestParamInfo<driver_case>& info) { return std::string(info.param.name); });

}  // namespace

#endif  // QORCU_BACKEND_HOST
