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
using doriduz_test::printed_lines;
using doriduz_test::values_of;
using lines = std::vector<std::string>;
using ragged = std::vector<std::vector<int>>;

// ---- The faults ---------------------------------------------------------------

struct call_kind {
    const char* name;
    void (*inject)(int, cudaError_t);
    cudaError_t (*probe)();  // one call of the kind that cannot fail by itself
    cudaError_t codes[2];
};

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

const call_kind call_kinds[] = {
    {"cudaMalloc", qorcurt::fail_nth_malloc, probe_malloc, {cudaErrorMemoryAllocation, cudaErrorInvalidValue}},
    {"cudaMemcpy", qorcurt::fail_nth_memcpy, probe_memcpy, {cudaErrorInvalidValue, cudaErrorIllegalAddress}},
};

std::size_t live_allocations() { return qorcurt::live_allocations(0) + qorcurt::live_allocations(1); }
std::size_t live_bytes() { return qorcurt::live_bytes(0) + qorcurt::live_bytes(1); }

int current_device()
{
    int d = -1;
    cudaGetDevice(&d);
    return d;
}

// ---- One call of a driver on its fixture ----------------------------------------

// The driver call on a fresh fixture (the fixture's own runtime calls are not
// swept), and what must hold after it. check sees the printed lines and
// whether a fault was armed; the change in live device memory it expects
// from a clean call is in clean_allocations / clean_bytes, from a failed one
// in what failed_delta returns (as they were, unless the driver documents
// otherwise).
struct delta {
    long long allocations = 0;
    long long bytes = 0;
};

struct trial {
    std::function<void()> call;
    std::function<void(const lines& out, bool faulted)> check;
    delta clean;
    std::function<delta()> failed_delta = [] { return delta{}; };
};

// The self-checks are slow under strict mode (a mapping per allocation, a
// change of access per copy), and every driver they compose has its own row
// swept in full. Theirs is quick: calls stepped through by a stride, always
// taking the ones named in sampled and the last; one worker, one code per
// kind, and the next call (a clean run of its own objects) checked once at
// the end.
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

template <typename T>
std::vector<T> device_values(const T* device, int n)
{
    std::vector<T> host(static_cast<std::size_t>(n));
    EXPECT_EQ(cudaMemcpy(host.data(), device, host.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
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
             t.failed_delta = [a, result] {
                 return *result == -5 ? delta{} : delta{-2, -static_cast<long long>(sizeof(cuarray<float>) + 8)};
             };
             t.check = [a, result](const lines& out, bool faulted) {
                 EXPECT_EQ(out, lines{});
                 if (!faulted) {
                     EXPECT_EQ(*result, 1);
                     EXPECT_EQ(device_copy_values(a->handle), (std::vector<float>{1, 2, 3}));
                 } else if (*result == -5) {
                     EXPECT_EQ(device_copy_values(a->handle), (std::vector<float>{9, 9}));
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
                             t.failed_delta = [a] {
                                 return a->handle != nullptr
                                            ? delta{}
                                            : delta{-2, -static_cast<long long>(sizeof(cuarray<float>) + 8)};
                             };
                             t.check = [a, result](const lines& out, bool faulted) {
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
                         t.clean = {-2, -static_cast<long long>(sizeof(cuarray<float>) + 8)};
                         t.check = [a, result](const lines& out, bool faulted) {
                             EXPECT_EQ(out, lines{});
                             EXPECT_EQ(*result, faulted ? -1 : 1);
                             if (faulted) {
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
                         t.check = [sum](const lines& out, bool faulted) {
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
                         t.check = [status](const lines& out, bool faulted) {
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
                         t.call = [f, result] {
                             ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
                             *result = doriduz::curarray_device_new(f->q);
                             ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
                         };
                         t.clean = {6, (4 + 2 + 5) * 4 + 4 * 4 + 4 * 8 + static_cast<long long>(sizeof(curarray<int>))};
                         t.check = [f, result](const lines& out, bool faulted) {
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
                         auto out_lines = std::make_shared<lines>();
                         trial t;
                         t.call = [f, result] {
                             for (int i = 0; i < 4; ++i) {
                                 doriduz::curarray_subarray_resize(f->q, i, static_cast<int>(pushed[i].size()));
                                 for (int j = 0; j < f->q->sublengths[i]; ++j) f->q->hostarrays[i][j] = pushed[i][j];
                             }
                             ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
                             *result = doriduz::curarray_device_new(f->q);
                             ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
                         };
                         t.clean = {0, (11 - 4) * 4};
                         t.failed_delta = [f, old_allocations] {
                             if (f->q->devptr != nullptr) return delta{};
                             // The old mirror went; nothing of the new one stayed.
                             return delta{-*old_allocations,
                                          -(4 * 4 + 4 * 8 + 4 * 4 + static_cast<long long>(sizeof(curarray<int>)))};
                         };
                         t.check = [f, result](const lines& out, bool faulted) {
                             EXPECT_EQ(host_of(f->q), pushed);
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*result, 1);
                                 EXPECT_EQ(mirror_of(f->q), pushed);
                                 return;
                             }
                             EXPECT_EQ(*result, -1);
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
                         t.failed_delta = [f] { return mirror_of(f->q) == pushed ? delta{0, (11 - 4) * 4} : delta{}; };
                         t.check = [f, result](const lines& out, bool faulted) {
                             EXPECT_EQ(host_of(f->q), pushed);
                             EXPECT_EQ(current_device(), 0);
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
                         t.check = [f, result, before](const lines& out, bool faulted) {
                             const ragged written{{0, 1, 2}, {0}, {}, {0, 1}};
                             EXPECT_EQ(current_device(), 0);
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
                         t.call = [f, result] { *result = doriduz::curarray_device_delete(f->q); };
                         t.clean = {-mirror, -(11 * 4 + 4 * 4 + 4 * 8 + static_cast<long long>(sizeof(curarray<int>)))};
                         t.check = [f, result](const lines& out, bool faulted) {
                             EXPECT_EQ(host_of(f->q), pushed);
                             EXPECT_EQ(current_device(), 0);
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_EQ(*result, 1);
                                 EXPECT_EQ(f->q->devptr, nullptr);
                                 return;
                             }
                             EXPECT_EQ(*result, -1);
                             EXPECT_EQ(out.size(), 1u);
                             EXPECT_TRUE(has_line_starting(out, "curarray_device_delete cuda error: :"));
                             EXPECT_EQ(mirror_of(f->q), pushed);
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
                         t.check = [f, result](const lines& out, bool faulted) {
                             EXPECT_EQ(current_device(), 0);
                             EXPECT_EQ(*result, faulted ? -1 : 1);
                             if (faulted) {
                                 EXPECT_TRUE(has_line_starting(out, "curarray_device_delete cuda error: :"));
                                 EXPECT_EQ(host_of(f->q), pushed);
                                 EXPECT_EQ(mirror_of(f->q), pushed);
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
                         t.check = [status](const lines& out, bool faulted) {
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
                         t.check = [sum](const lines& out, bool faulted) {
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
                         t.check = [mm](const lines& out, bool faulted) {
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
                             t.check = [dev, seed, r](const lines& out, bool faulted) {
                                 if (!faulted) {
                                     EXPECT_EQ(out, lines{});
                                     EXPECT_NE(*seed, 15);
                                     for (float v : dev->to_host()) EXPECT_NE(v, -1.0f);
                                     return;
                                 }
                                 EXPECT_EQ(*seed, 15);
                                 EXPECT_EQ(out.size(), 1u);
                                 EXPECT_TRUE(has_line_starting(out, r.tag));
                                 for (float v : dev->to_host()) EXPECT_EQ(v, -1.0f);
                             };
                             return t;
                         }});
    }

    cases.push_back({"dbuff_rand_dpr64", [] {
                         auto dev = std::make_shared<doriduz_test::device_vector<float>>(std::size_t{300}, -1.0f);
                         auto seed = std::make_shared<long>(15);
                         trial t;
                         t.call = [dev, seed] { doriduz::dbuff_rand_dpr64(dev->get(), 300, seed.get(), 3, 32); };
                         t.check = [dev, seed](const lines& out, bool faulted) {
                             if (!faulted) {
                                 EXPECT_EQ(out, lines{});
                                 EXPECT_NE(*seed, 15);
                                 return;
                             }
                             EXPECT_EQ(*seed, 15);
                             EXPECT_EQ(out.size(), 1u);
                             EXPECT_TRUE(has_line_starting(out, "qorcu::dbuff_rand_dpr64 error: "));
                             for (float v : dev->to_host()) EXPECT_EQ(v, -1.0f);
                         };
                         return t;
                     }});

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
                         t.check = [d, status](const lines& out, bool faulted) {
                             EXPECT_FALSE(fs::exists("previous.bin.partial"));
                             if (!faulted) {
                                 EXPECT_EQ(*status, doriduz::qorcu_success);
                                 EXPECT_EQ(out.size(), 5u);
                                 EXPECT_EQ(fs::file_size("previous.bin"), 2u * 100000012u);
                                 return;
                             }
                             EXPECT_EQ(*status, doriduz::qorcu_failure);
                             EXPECT_TRUE(has_line_starting(out, "qorcu::"));
                             EXPECT_EQ(fs::file_size("previous.bin"), 15u);
                         };
                         return t;
                     },
                     sweep_plan{true, 1, {}}});

    return cases;
}

// ---- The sweep ----------------------------------------------------------------

void arm(const call_kind& k, int n, cudaError_t code) { k.inject(n, code); }

void disarm()
{
    for (const call_kind& k : call_kinds) k.inject(0, k.codes[0]);
}

// Calls of kind k that one clean call of the driver makes: a failure armed
// far ahead, then probes until it fires.
int calls_made(const driver_case& c, const call_kind& k)
{
    constexpr int far = 1 << 20;
    const trial t = c.make();
    arm(k, far, k.codes[0]);
    static_cast<void>(printed_lines(t.call));
    int probes = 1;
    while (probes < far && k.probe() == cudaSuccess) ++probes;
    cudaGetLastError();
    disarm();
    return far - probes;
}

// One call with the n-th call of kind k failing (n = 0: none), then, on the
// same objects, the next call without a fault.
void run_trial(const driver_case& c, const call_kind* k, int n, cudaError_t code, bool next_call = true)
{
    const trial t = c.make();
    const bool faulted = k != nullptr;
    const auto allocations = static_cast<long long>(live_allocations());
    const auto bytes = static_cast<long long>(live_bytes());
    if (faulted) arm(*k, n, code);
    const lines out = printed_lines(t.call);
    disarm();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a GPU error was left pending";
    const delta expected = faulted ? t.failed_delta() : t.clean;
    EXPECT_EQ(static_cast<long long>(live_allocations()) - allocations, expected.allocations) << "device allocations";
    EXPECT_EQ(static_cast<long long>(live_bytes()) - bytes, expected.bytes) << "device bytes";
    t.check(out, faulted);
    if (!faulted || !next_call) return;
    SCOPED_TRACE("the next call");
    const lines again = printed_lines(t.call);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    t.check(again, false);
}

class FaultSweep : public testing::TestWithParam<driver_case> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(qorcurt::set_device_count(2), cudaSuccess); }
    static void TearDownTestSuite() { EXPECT_EQ(qorcurt::set_device_count(1), cudaSuccess); }
};

TEST_P(FaultSweep, EveryFailingCallIsReportedAndLeavesNothingBehind)
{
    const driver_case& c = GetParam();
    const int workers = qorcurt::worker_count();
    for (const int w : {1, 4}) {
        if (w != 1 && c.plan.quick) continue;
        qorcurt::set_worker_count(w);
        SCOPED_TRACE(std::to_string(w) + " workers");
        {
            SCOPED_TRACE("clean");
            run_trial(c, nullptr, 0, cudaSuccess);
        }
        for (const call_kind& k : call_kinds) {
            const int count = calls_made(c, k);
            for (const cudaError_t code : k.codes) {
                if (c.plan.quick && code != k.codes[0]) continue;
                for (int n = 1; n <= count; ++n) {
                    const bool sampled =
                        std::find(c.plan.sampled.begin(), c.plan.sampled.end(), n) != c.plan.sampled.end();
                    if ((n - 1) % c.plan.stride != 0 && n != count && !sampled) continue;
                    SCOPED_TRACE(std::string(k.name) + " " + std::to_string(n) + " of " + std::to_string(count) +
                                 " failing with " + cudaGetErrorName(code));
                    run_trial(c, &k, n, code, !c.plan.quick);
                    if (HasFailure()) return;  // one failing case tells enough
                }
            }
        }
    }
    if (c.plan.quick) {
        SCOPED_TRACE("the next call");
        run_trial(c, nullptr, 0, cudaSuccess);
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

INSTANTIATE_TEST_SUITE_P(Drivers, FaultSweep, testing::ValuesIn(driver_cases()),
                         [](const testing::TestParamInfo<driver_case>& info) { return std::string(info.param.name); });

}  // namespace

#endif  // QORCU_BACKEND_HOST
