#include "doriduz/qorcurarray.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcu_status.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

namespace doriduz {

namespace {

// Switches the calling thread to the array's GPU for one operation and back.
class device_bracket {
public:
    explicit device_bracket(int device)
    {
        cudaGetDevice(&saved_);
        cudaSetDevice(device);
    }
    ~device_bracket() { cudaSetDevice(saved_); }
    device_bracket(const device_bracket&) = delete;
    device_bracket& operator=(const device_bracket&) = delete;

private:
    int saved_ = 0;
};

template <typename X>
std::size_t bytes_of(int n)
{
    return static_cast<std::size_t>(n) * sizeof(X);
}

// A failed allocation leaves a null pointer, never an undefined one.
template <typename X>
bool allocate(X** ptr, int n)
{
    if (cudaMalloc(ptr, bytes_of<X>(n)) == cudaSuccess) return true;
    *ptr = nullptr;
    return false;
}

template <typename X>
bool copy_to_device(X* dst, const X* src, int n)
{
    return cudaMemcpy(dst, src, bytes_of<X>(n), cudaMemcpyHostToDevice) == cudaSuccess;
}

template <typename X>
bool copy_to_host(X* dst, const X* src, int n)
{
    return cudaMemcpy(dst, src, bytes_of<X>(n), cudaMemcpyDeviceToHost) == cudaSuccess;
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
bool read_mirror_header(const curarray<T>* q, curarray<T>* header)
{
    return copy_to_host(header, q->devptr, 1) && header->nsub == q->nsub;
}

// Frees the mirror's device storage: the sub-arrays, the tables its header
// names and the header itself.
template <typename T>
void release_mirror(curarray<T>* q, const curarray<T>& header)
{
    for (int i = 0; i < q->nsub; ++i) {
        cudaFree(q->devarrays[i]);
        q->devarrays[i] = nullptr;
    }
    cudaFree(header.devarrays);
    cudaFree(header.sublengths);
    cudaFree(q->devptr);
    q->devptr = nullptr;
}

// Device storage of sub-array i for a new mirror, filled from the host.
template <typename T>
bool place_subarray(curarray<T>* q, int i)
{
    const int L = q->sublengths[i];
    cudaFree(q->devarrays[i]);
    q->devarrays[i] = nullptr;
    if (L <= 0) return true;
    if (!allocate(&q->devarrays[i], L)) return false;
    return q->hostarrays[i] == nullptr || copy_to_device(q->devarrays[i], q->hostarrays[i], L);
}

// Brings the device storage of sub-array i in line with the host; pointer
// and length are the mirror's entries, updated to what the device now holds.
template <typename T>
void refresh_subarray(curarray<T>* q, int i, T** pointer, int* length)
{
    const int L = q->sublengths[i];
    if (L != *length || q->devarrays[i] != *pointer) {
        cudaFree(*pointer);
        *pointer = nullptr;
        *length = 0;
        q->devarrays[i] = nullptr;
        if (L > 0 && allocate(&q->devarrays[i], L)) {
            *pointer = q->devarrays[i];
            *length = L;
        }
    }
    if (*length > 0 && q->hostarrays[i] != nullptr) copy_to_device(q->devarrays[i], q->hostarrays[i], *length);
}

// Takes over the device length and pointer of sub-array i and copies its
// elements back. False when host memory ran out or the copy failed.
template <typename T>
bool adopt_subarray(curarray<T>* q, int i, T* pointer, int length)
{
    bool ok = true;
    q->devarrays[i] = pointer;
    if (length != q->sublengths[i]) {
        delete[] q->hostarrays[i];
        q->hostarrays[i] = nullptr;
        q->sublengths[i] = std::max(length, 0);
        if (length > 0) {
            // Zeroed, so a failed copy below leaves no unread memory behind.
            q->hostarrays[i] = new (std::nothrow) T[length]();
            ok = q->hostarrays[i] != nullptr;
        }
    }
    if (q->hostarrays[i] == nullptr || q->devarrays[i] == nullptr) return ok;
    copy_to_host(q->hostarrays[i], q->devarrays[i], length);
    // Two ints and the text fit in 50 characters: the tag is never cut short.
    char tag[50];
    static_cast<void>(std::snprintf(tag, sizeof tag, "%d dbg %d", i, q->sublengths[i]));
    return cuda_errortrap(tag) == 0 && ok;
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
    if (q->devptr != nullptr) curarray_device_delete(q);
    cudaGetDevice(&q->device);
    curarray<T> header;
    header.device = q->device;
    header.nsub = q->nsub;
    bool ok = allocate(&header.sublengths, q->nsub) && copy_to_device(header.sublengths, q->sublengths, q->nsub);
    for (int i = 0; ok && i < q->nsub; ++i) ok = place_subarray(q, i);
    ok = ok && allocate(&header.devarrays, q->nsub) && copy_to_device(header.devarrays, q->devarrays, q->nsub);
    ok = ok && allocate(&q->devptr, 1) && copy_to_device(q->devptr, &header, 1);
    if (ok) return qorcu_success;
    release_mirror(q, header);
    return qorcu_failure;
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
    if (q == nullptr || q->devptr == nullptr) return qorcu_meh;
    const device_bracket bracket(q->device);
    curarray<T> header;
    bool ok = read_mirror_header(q, &header);
    const std::unique_ptr<T*[]> pointers = host_table<T*>(q->nsub);
    const std::unique_ptr<int[]> lengths = host_table<int>(q->nsub);
    ok = ok && pointers != nullptr && lengths != nullptr && copy_to_host(pointers.get(), header.devarrays, q->nsub) &&
         copy_to_host(lengths.get(), header.sublengths, q->nsub);
    if (ok) {
        for (int i = 0; i < q->nsub; ++i) refresh_subarray(q, i, &pointers[i], &lengths[i]);
        header.device = q->device;
        header.devptr = nullptr;
        header.nsub = q->nsub;
        header.hostarrays = nullptr;
        copy_to_device(header.sublengths, lengths.get(), q->nsub);
        copy_to_device(header.devarrays, q->devarrays, q->nsub);
        copy_to_device(q->devptr, &header, 1);
    }
    const bool trapped = cuda_errortrap("curarray_push cuda error:") != 0;
    return ok && !trapped ? qorcu_success : qorcu_failure;
}

template <typename T>
int curarray_pull(curarray<T>* q)
{
    if (q == nullptr || q->devptr == nullptr) return qorcu_meh;
    const device_bracket bracket(q->device);
    bool ok = cuda_errortrap("dbg1") == 0;
    curarray<T> header;
    const bool header_read = read_mirror_header(q, &header);
    const std::unique_ptr<T*[]> pointers = host_table<T*>(q->nsub);
    const std::unique_ptr<int[]> lengths = host_table<int>(q->nsub);
    // Adopting tables that were not read would drop the host's data.
    if (cuda_errortrap("dbg2") != 0 || !header_read) return qorcu_failure;
    const bool tables_read = pointers != nullptr && lengths != nullptr &&
                             copy_to_host(pointers.get(), header.devarrays, q->nsub) &&
                             copy_to_host(lengths.get(), header.sublengths, q->nsub);
    if (cuda_errortrap("dbg3") != 0 || !tables_read) return qorcu_failure;
    for (int i = 0; i < q->nsub; ++i) ok = adopt_subarray(q, i, pointers[i], lengths[i]) && ok;
    return ok ? qorcu_success : qorcu_failure;
}

template <typename T>
int curarray_device_delete(curarray<T>* q)
{
    if (q == nullptr || q->devptr == nullptr) return qorcu_meh;
    const device_bracket bracket(q->device);
    curarray<T> header;
    const bool header_read = copy_to_host(&header, q->devptr, 1);
    release_mirror(q, header);
    q->device = -1;
    return header_read ? qorcu_success : qorcu_failure;
}

template <typename T>
void curarray_delete(curarray<T>* q)
{
    if (q == nullptr) return;
    curarray_device_delete(q);
    for (int i = 0; i < q->nsub; ++i) delete[] q->hostarrays[i];
    delete[] q->sublengths;
    delete[] q->hostarrays;
    delete[] q->devarrays;
    delete q;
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

void test_qorcurarray1()
{
    std::puts("test_qorcurarray1:");
    curarray<int>* q = curarray_new<int>(100);
    if (q == nullptr) return;
    curarray_device_new(q);
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));
    for (int j = 0; j < 100; ++j) curarray_subarray_resize(q, j, 5);
    curarray_push(q);
    curarray_pull(q);
    cuda_errortrap("debug: error trap 2");
    print_first_lengths(q);
    for (int j = 0; j < 100; ++j) {
        curarray_subarray_resize(q, j, j % 5);
        cuda_errortrap("debug: error trap resize2");
    }
    curarray_push(q);
    curarray_pull(q);
    // Without a mirror the kernel would dereference a null header.
    if (q->devptr != nullptr) launch(test_qorcurarray1_kf1, 128, 1, q->devptr);
    cuda_errortrap("debug: error trap kf1");
    curarray_pull(q);
    cuda_errortrap("debug: error trap pull2");
    print_first_lengths(q);
    curarray_delete(q);
    cuda_errortrap("debug: error trap 3");
}

template curarray<int>* curarray_new<int>(int);
template int curarray_device_new<int>(curarray<int>*);
template int curarray_subarray_resize<int>(curarray<int>*, int, int);
template int curarray_push<int>(curarray<int>*);
template int curarray_pull<int>(curarray<int>*);
template int curarray_device_delete<int>(curarray<int>*);
template void curarray_delete<int>(curarray<int>*);

}  // namespace doriduz
