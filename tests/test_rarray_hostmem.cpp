// Push and pull of the ragged array when host memory runs out: -1, and the
// object (host side and mirror) as it was. This executable replaces the
// global allocation functions so that one allocation of a chosen size fails.
#include "support.hpp"

#include "doriduz/qorcurarray.hpp"

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

// nvcc compiles a replaced global operator new for the device too, where it
// can neither throw nor read host variables: the host backend runs these.
#if QORCU_BACKEND_HOST

namespace {

// The size of the next allocation to refuse; 0 refuses none.
std::size_t refused_size = 0;
int refusals = 0;

}  // namespace

// The pair allocates with malloc and releases with free; the compilers' check
// of matching new and delete cannot see through a replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Every form is replaced, not only the throwing scalar one: the sanitizers'
// runtimes implement the others directly instead of through it.
namespace {

void* allocate_or_null(std::size_t size) noexcept
{
    if (size != 0 && size == refused_size) {
        refused_size = 0;
        ++refusals;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size)
{
    if (void* p = allocate_or_null(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using doriduz::curarray;

struct ragged_deleter {
    void operator()(curarray<int>* q) const { doriduz::curarray_delete(q); }
};
using ragged_ptr = std::unique_ptr<curarray<int>, ragged_deleter>;

// Sub-arrays enough that the scratch tables of push and pull have sizes no
// other allocation of the call shares.
constexpr int nsub = 4099;

std::vector<int> lengths_of(const curarray<int>* q) { return {q->sublengths, q->sublengths + q->nsub}; }

std::vector<int> elements_of(const curarray<int>* q, int i)
{
    if (q->hostarrays[i] == nullptr) return {};
    return {q->hostarrays[i], q->hostarrays[i] + q->sublengths[i]};
}

// A mirrored object whose sub-array 0 holds 1, 2, 3 on the host and the device.
ragged_ptr mirrored()
{
    ragged_ptr q(doriduz::curarray_new<int>(nsub));
    EXPECT_NE(q, nullptr);
    doriduz::curarray_subarray_resize(q.get(), 0, 3);
    for (int j = 0; j < 3; ++j) q->hostarrays[0][j] = j + 1;
    EXPECT_EQ(doriduz::curarray_device_new(q.get()), 1);
    return q;
}

// The two scratch tables: device pointers, then lengths.
const std::size_t table_sizes[] = {nsub * sizeof(int*), nsub * sizeof(int)};

TEST(RaggedArrayHostMemory, PushWithoutHostMemoryChangesNeitherSide)
{
    REQUIRE_DEVICE();
    for (const std::size_t size : table_sizes) {
        const ragged_ptr q = mirrored();
        doriduz::curarray_subarray_resize(q.get(), 0, 5);  // a host edit the push cannot carry
        const int before = refusals;
        refused_size = size;
        EXPECT_EQ(doriduz::curarray_push(q.get()), -1) << size;
        refused_size = 0;
        EXPECT_EQ(refusals, before + 1) << size;
        EXPECT_EQ(q->sublengths[0], 5);
        // The mirror still holds what the first push put there.
        EXPECT_EQ(doriduz::curarray_pull(q.get()), 1);
        EXPECT_EQ(elements_of(q.get(), 0), (std::vector<int>{1, 2, 3})) << size;
        EXPECT_EQ(doriduz::curarray_push(q.get()), 1);
    }
}

TEST(RaggedArrayHostMemory, PullWithoutHostMemoryKeepsTheHostSide)
{
    REQUIRE_DEVICE();
    for (const std::size_t size : table_sizes) {
        const ragged_ptr q = mirrored();
        doriduz::curarray_subarray_resize(q.get(), 0, 2);
        doriduz::curarray_subarray_resize(q.get(), 7, 4);
        const std::vector<int> lengths = lengths_of(q.get());
        const int before = refusals;
        refused_size = size;
        EXPECT_EQ(doriduz::curarray_pull(q.get()), -1) << size;
        refused_size = 0;
        EXPECT_EQ(refusals, before + 1) << size;
        EXPECT_EQ(lengths_of(q.get()), lengths) << size;
        EXPECT_EQ(elements_of(q.get(), 0), (std::vector<int>{1, 2})) << size;
        // Memory back, the pull adopts the device side.
        EXPECT_EQ(doriduz::curarray_pull(q.get()), 1);
        EXPECT_EQ(elements_of(q.get(), 0), (std::vector<int>{1, 2, 3})) << size;
        EXPECT_EQ(q->sublengths[7], 0);
    }
}

}  // namespace

#endif
