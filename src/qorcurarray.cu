#include "doriduz/qorcurarray.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcu_status.hpp"
#include "driver_support.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

namespace doriduz {

namespace {

// Switches the calling thread to the array's GPU for one operation and back;
// ok() is false when the switch failed, the thread then still on its own GPU.
class device_bracket {
public:
    device_bracket(int device, detail::cuda_status& status) : status_(status)
    {
        switched_ = status.ok(cudaGetDevice(&saved_)) && status.ok(cudaSetDevice(device));
    }
    ~device_bracket()
    {
        if (switched_) status_.ok(cudaSetDevice(saved_));
    }
    device_bracket(const device_bracket&) = delete;
    device_bracket& operator=(const device_bracket&) = delete;

    bool ok() const { return switched_; }

private:
    detail::cuda_status& status_;
    int saved_ = 0;
    bool switched_ = false;
};

using detail::bytes_of;

// A failed allocation leaves a null pointer, never an undefined one.
template <typename X>
bool allocate(X** ptr, int n, detail::cuda_status& status)
{
    if (status.ok(cudaMalloc(ptr, bytes_of<X>(n)))) return true;
    *ptr = nullptr;
    return false;
}

template <typename X>
bool copy_to_device(X* dst, const X* src, int n, detail::cuda_status& status)
{
    return status.ok(cudaMemcpy(dst, src, bytes_of<X>(n), cudaMemcpyHostToDevice));
}

template <typename X>
bool copy_to_host(X* dst, const X* src, int n, detail::cuda_status& status)
{
    return status.ok(cudaMemcpy(dst, src, bytes_of<X>(n), cudaMemcpyDeviceToHost));
}

// A zeroed host table of n entries for push and pull; null when host memory
// runs out. A negative n raises std::bad_array_new_length, as an array new
// does (some compilers' non-throwing array new raises it too, others give null).
template <typename X>
std::unique_ptr<X[]> host_table(int n)
{
    if (n < 0) throw std::bad_array_new_length();
    return std::unique_ptr<X[]>(new (std::nothrow) X[n]());
}

// The mirror's header, read into a host temporary. A header of another nsub
// would make the table copies run past the device tables.
template <typename T>
bool read_mirror_header(const curarray<T>* q, curarray<T>* header, detail::cuda_status& status)
{
    return copy_to_host(header, q->devptr, 1, status) && header->nsub == q->nsub;
}

// Frees the mirror's device storage: the sub-arrays, the tables its header
// names and the header itself.
template <typename T>
void release_mirror(curarray<T>* q, const curarray<T>& header, detail::cuda_status& status)
{
    for (int i = 0; i < q->nsub; ++i) {
        status.ok(cudaFree(q->devarrays[i]));
        q->devarrays[i] = nullptr;
    }
    status.ok(cudaFree(header.devarrays));
    status.ok(cudaFree(header.sublengths));
    status.ok(cudaFree(q->devptr));
    q->devptr = nullptr;
}

// Device storage of sub-array i for a new mirror, filled from the host.
template <typename T>
bool place_subarray(curarray<T>* q, int i, detail::cuda_status& status)
{
    const int L = q->sublengths[i];
    if (q->devarrays[i] != nullptr && !status.ok(cudaFree(q->devarrays[i]))) return false;
    q->devarrays[i] = nullptr;
    if (L <= 0) return true;
    if (!allocate(&q->devarrays[i], L, status)) return false;
    return q->hostarrays[i] == nullptr || copy_to_device(q->devarrays[i], q->hostarrays[i], L, status);
}

template <typename T>
bool build_mirror(curarray<T>* q, detail::cuda_status& status)
{
    cudaGetDevice(&q->device);
    curarray<T> header;
    header.device = q->device;
    header.nsub = q->nsub;
    bool ok = allocate(&header.sublengths, q->nsub, status) &&
              copy_to_device(header.sublengths, q->sublengths, q->nsub, status);
    for (int i = 0; ok && i < q->nsub; ++i) ok = place_subarray(q, i, status);
    ok = ok && allocate(&header.devarrays, q->nsub, status) &&
         copy_to_device(header.devarrays, q->devarrays, q->nsub, status);
    ok = ok && allocate(&q->devptr, 1, status) && copy_to_device(q->devptr, &header, 1, status);
    if (!ok) release_mirror(q, header, status);
    return ok;
}

// The mirror's tables as push found them and as it leaves them.
template <typename T>
struct mirror_tables {
    explicit mirror_tables(int n)
        : old_pointers(host_table<T*>(n)), old_lengths(host_table<int>(n)), pointers(host_table<T*>(n)),
          lengths(host_table<int>(n))
    {}
    bool allocated() const { return old_pointers && old_lengths && pointers && lengths; }

    std::unique_ptr<T*[]> old_pointers;
    std::unique_ptr<int[]> old_lengths;
    std::unique_ptr<T*[]> pointers;
    std::unique_ptr<int[]> lengths;
};

// Device storage for every sub-array whose length or storage changed, the
// old storage kept until the new tables are on the device.
template <typename T>
bool place_replacements(const curarray<T>* q, mirror_tables<T>& t, detail::cuda_status& status)
{
    for (int i = 0; i < q->nsub; ++i) {
        t.pointers[i] = t.old_pointers[i];
        t.lengths[i] = t.old_lengths[i];
        const int L = q->sublengths[i];
        if (L == t.old_lengths[i] && q->devarrays[i] == t.old_pointers[i]) continue;
        t.pointers[i] = nullptr;
        t.lengths[i] = 0;
        if (L > 0 && !allocate(&t.pointers[i], L, status)) return false;
        t.lengths[i] = std::max(L, 0);
    }
    return true;
}

template <typename T>
void release_replacements(const curarray<T>* q, const mirror_tables<T>& t, detail::cuda_status& status)
{
    for (int i = 0; i < q->nsub; ++i)
        if (t.pointers[i] != t.old_pointers[i]) status.ok(cudaFree(t.pointers[i]));
}

// Brings the mirror in line with the host. The device tables change only
// once every sub-array is in place, so after a failure the mirror keeps
// its old lengths and storage (the elements of sub-arrays whose storage
// stays may already be the new ones).
template <typename T>
bool push_mirror(curarray<T>* q, detail::cuda_status& status)
{
    curarray<T> header;
    if (!read_mirror_header(q, &header, status)) return false;
    mirror_tables<T> t(q->nsub);
    if (!t.allocated() || !copy_to_host(t.old_pointers.get(), header.devarrays, q->nsub, status) ||
        !copy_to_host(t.old_lengths.get(), header.sublengths, q->nsub, status))
        return false;
    bool ok = place_replacements(q, t, status);
    for (int i = 0; ok && i < q->nsub; ++i)
        if (t.lengths[i] > 0 && q->hostarrays[i] != nullptr)
            ok = copy_to_device(t.pointers[i], q->hostarrays[i], t.lengths[i], status);
    ok = ok && copy_to_device(header.sublengths, t.lengths.get(), q->nsub, status);
    if (ok && !copy_to_device(header.devarrays, t.pointers.get(), q->nsub, status)) {
        // Old storage under new lengths could be overrun: put the old ones back.
        copy_to_device(header.sublengths, t.old_lengths.get(), q->nsub, status);
        ok = false;
    }
    if (!ok) {
        release_replacements(q, t, status);
        return false;
    }
    for (int i = 0; i < q->nsub; ++i) {
        if (t.pointers[i] != t.old_pointers[i]) status.ok(cudaFree(t.old_pointers[i]));
        q->devarrays[i] = t.pointers[i];
    }
    header.device = q->device;
    header.devptr = nullptr;
    header.nsub = q->nsub;
    header.hostarrays = nullptr;
    return copy_to_device(q->devptr, &header, 1, status);
}

// Takes over the device length and pointer of sub-array i and copies its
// elements back, into new host storage when the length changed, which
// replaces the old only once the copy succeeded. False when host memory ran
// out or the copy failed (the sub-array then keeps its host elements).
template <typename T>
bool adopt_subarray(curarray<T>* q, int i, T* pointer, int length)
{
    q->devarrays[i] = pointer;
    const bool resized = length != q->sublengths[i];
    T* storage = q->hostarrays[i];
    if (resized) {
        // Zeroed, so that storage without a device source holds no unread memory.
        storage = length > 0 ? new (std::nothrow) T[length]() : nullptr;
        if (storage == nullptr) {
            delete[] q->hostarrays[i];
            q->hostarrays[i] = nullptr;
            q->sublengths[i] = std::max(length, 0);
            return length <= 0;
        }
    }
    bool copied = true;
    if (storage != nullptr && pointer != nullptr) {
        detail::cuda_status ignored;  // the trap below reports the copy
        copy_to_host(storage, pointer, length, ignored);
        // Two ints and the text fit in 50 characters: the tag is never cut short.
        char tag[50];
        static_cast<void>(std::snprintf(tag, sizeof tag, "%d dbg %d", i, length));
        copied = cuda_errortrap(tag) == 0;
    }
    if (!resized) return copied;
    if (!copied) {
        delete[] storage;
        return false;
    }
    delete[] q->hostarrays[i];
    q->hostarrays[i] = storage;
    q->sublengths[i] = length;
    return true;
}

template <typename T>
bool pull_mirror(curarray<T>* q)
{
    detail::cuda_status status;
    curarray<T> header;
    const bool header_read = read_mirror_header(q, &header, status);
    const std::unique_ptr<T*[]> pointers = host_table<T*>(q->nsub);
    const std::unique_ptr<int[]> lengths = host_table<int>(q->nsub);
    // Adopting tables that were not read would drop the host's data.
    if (cuda_errortrap("dbg2") != 0 || !header_read) return false;
    const bool tables_read = pointers != nullptr && lengths != nullptr &&
                             copy_to_host(pointers.get(), header.devarrays, q->nsub, status) &&
                             copy_to_host(lengths.get(), header.sublengths, q->nsub, status);
    if (cuda_errortrap("dbg3") != 0 || !tables_read) return false;
    bool ok = true;
    for (int i = 0; i < q->nsub; ++i) ok = adopt_subarray(q, i, pointers[i], lengths[i]) && ok;
    return ok;
}

template <typename T>
bool delete_mirror(curarray<T>* q, detail::cuda_status& status)
{
    curarray<T> header;
    // Without the header the tables cannot be found: keep the mirror whole.
    if (!copy_to_host(&header, q->devptr, 1, status)) return false;
    release_mirror(q, header, status);
    q->device = -1;
    return true;
}

// Push and delete: the step runs on the array's GPU once the switch
// succeeded, and after the switch back a failed step or switch is printed
// through a trap with this tag and its error consumed; the caller's is left
// alone.
template <typename T>
int trapped_on_device(curarray<T>* q, const char* tag, bool (*step)(curarray<T>*, detail::cuda_status&))
{
    if (q == nullptr || q->devptr == nullptr) return qorcu_meh;
    detail::cuda_status status;
    bool done = false;
    {
        const device_bracket bracket(q->device, status);
        done = bracket.ok() && step(q, status);
    }
    if (status.failed()) cuda_errortrap(tag);
    return done && !status.failed() ? qorcu_success : qorcu_failure;
}

}  // namespace

template <typename T>
curarray<T>* curarray_new(int nsub)
{
    if (nsub < 0) return nullptr;
    curarray<T>* q = new (std::nothrow) curarray<T>();
    if (q == nullptr) return nullptr;
    cudaGetDevice(&q->device);
    q->nsub = nsub;
    q->sublengths = new (std::nothrow) int[nsub]();
    q->hostarrays = new (std::nothrow) T*[nsub]();
    q->devarrays = new (std::nothrow) T*[nsub]();
    if (q->sublengths == nullptr || q->hostarrays == nullptr || q->devarrays == nullptr) {
        delete[] q->sublengths;
        delete[] q->hostarrays;
        delete[] q->devarrays;
        delete q;
        return nullptr;
    }
    return q;
}

template <typename T>
int curarray_device_new(curarray<T>* q)
{
    if (q == nullptr) return qorcu_meh;
    if (q->devptr != nullptr && curarray_device_delete(q) != qorcu_success) return qorcu_failure;
    detail::cuda_status status;
    const bool built = build_mirror(q, status);
    status.settle();
    return built ? qorcu_success : qorcu_failure;
}

template <typename T>
int curarray_subarray_resize(curarray<T>* q, int i, int n)
{
    if (q == nullptr || i < 0 || i >= q->nsub) return qorcu_meh;
    const int target = std::max(n, 0);
    if (target == q->sublengths[i]) return qorcu_meh;
    T* old = q->hostarrays[i];
    T* storage = nullptr;
    if (target > 0) {
        storage = new (std::nothrow) T[target];
        if (storage == nullptr) return qorcu_failure;
        // Without old storage no element has a source, so all start at zero.
        const int kept = old != nullptr ? std::clamp(q->sublengths[i], 0, target) : 0;
        std::copy(old, old + kept, storage);
        std::fill(storage + kept, storage + target, T(0));
    }
    delete[] old;
    q->hostarrays[i] = storage;
    q->sublengths[i] = target;
    return qorcu_success;
}

template <typename T>
int curarray_push(curarray<T>* q)
{
    return trapped_on_device(q, "curarray_push cuda error:", push_mirror<T>);
}

template <typename T>
int curarray_pull(curarray<T>* q)
{
    if (q == nullptr || q->devptr == nullptr) return qorcu_meh;
    detail::cuda_status status;
    bool pulled = false;
    {
        const device_bracket bracket(q->device, status);
        // Reports what was pending on entry as well as a failed switch.
        const bool clean = cuda_errortrap("dbg1") == 0;
        pulled = bracket.ok() && pull_mirror(q) && clean;
    }
    // Only a failed switch back is still to be reported here.
    const bool restored = cuda_errortrap("curarray_pull cuda error:") == 0;
    return pulled && restored ? qorcu_success : qorcu_failure;
}

template <typename T>
int curarray_device_delete(curarray<T>* q)
{
    return trapped_on_device(q, "curarray_device_delete cuda error:", delete_mirror<T>);
}

template <typename T>
int curarray_delete(curarray<T>* q)
{
    if (q == nullptr) return qorcu_meh;
    if (q->devptr != nullptr && curarray_device_delete(q) != qorcu_success) return qorcu_failure;
    for (int i = 0; i < q->nsub; ++i) delete[] q->hostarrays[i];
    delete[] q->sublengths;
    delete[] q->hostarrays;
    delete[] q->devarrays;
    delete q;
    return qorcu_success;
}

__global__ void test_qorcurarray1_kf1(curarray<int>* m)
{
    const int nsub = m->nsub;
    const long long stride = grid_thread_count();
    for (long long i = grid_thread_index(); i < nsub; i += stride)
        for (int j = 0; j < m->sublengths[i]; ++j) m->devarrays[i][j] = j;
}

namespace {

void print_first_lengths(const curarray<int>* q)
{
    for (int i = 0; i < 5; ++i) std::printf("array[%d], size %d\n", i, q->sublengths[i]);
}

}  // namespace

int test_qorcurarray1()
{
    std::puts("test_qorcurarray1:");
    curarray<int>* q = curarray_new<int>(100);
    if (q == nullptr) return qorcu_failure;
    detail::cuda_status status;
    bool ok = build_mirror(q, status);
    if (status.failed()) std::printf("debug error trap 1: %s\n", cudaGetErrorString(status.error()));
    status.settle();
    for (int j = 0; j < 100; ++j) curarray_subarray_resize(q, j, 5);
    ok = curarray_push(q) == qorcu_success && ok;
    ok = curarray_pull(q) == qorcu_success && ok;
    ok = cuda_errortrap("debug: error trap 2") == 0 && ok;
    print_first_lengths(q);
    for (int j = 0; j < 100; ++j) {
        curarray_subarray_resize(q, j, j % 5);
        ok = cuda_errortrap("debug: error trap resize2") == 0 && ok;
    }
    ok = curarray_push(q) == qorcu_success && ok;
    ok = curarray_pull(q) == qorcu_success && ok;
    // Without a mirror the kernel would dereference a null header.
    if (q->devptr != nullptr) launch(test_qorcurarray1_kf1, 128, 1, q->devptr);
    ok = cuda_errortrap("debug: error trap kf1") == 0 && ok;
    ok = curarray_pull(q) == qorcu_success && ok;
    ok = cuda_errortrap("debug: error trap pull2") == 0 && ok;
    print_first_lengths(q);
    // A delete that could not read the mirror kept everything; a second try
    // releases it, unless the device keeps failing.
    if (curarray_delete(q) != qorcu_success) {
        ok = false;
        curarray_delete(q);
    }
    ok = cuda_errortrap("debug: error trap 3") == 0 && ok;
    return ok ? qorcu_success : qorcu_failure;
}

template curarray<int>* curarray_new<int>(int);
template int curarray_device_new<int>(curarray<int>*);
template int curarray_subarray_resize<int>(curarray<int>*, int, int);
template int curarray_push<int>(curarray<int>*);
template int curarray_pull<int>(curarray<int>*);
template int curarray_device_delete<int>(curarray<int>*);
template int curarray_delete<int>(curarray<int>*);

}  // namespace doriduz
