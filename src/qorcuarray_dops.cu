#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcurandlcg.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace doriduz {

namespace {

dbuff_launch_config sqrt_rule_config(int N, int threshold, int nblocks)
{
    if (N <= threshold) return {1, 1};
    int t = static_cast<int>(sqrtf(static_cast<float>(N / nblocks)));
    t = std::min(t, 512);
    t = std::max(t, 1);
    return {nblocks, t};
}

// Copies the partials back; a failed copy is reported like a failed launch.
template <typename T>
bool copy_to_host(std::vector<T>& host, const T* device, const char* name)
{
    if (cudaMemcpy(host.data(), device, host.size() * sizeof(T), cudaMemcpyDeviceToHost) == cudaSuccess) return true;
    return cuda_driver_ok(name);
}

}  // namespace

dbuff_launch_config dbuff_sum_config(int N) { return sqrt_rule_config(N, 100, 10); }
dbuff_launch_config dbuff_minmax_config(int N) { return sqrt_rule_config(N, 25, 25); }

template <typename T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partials)
{
    const long long I0 = grid_thread_index();
    const long long stride = grid_thread_count();
    T acc = 0;
    for (long long i = I0; i < N; i += stride) acc = acc + buffer[i];
    partials[I0] = acc;
}

template <typename T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima)
{
    const long long I0 = grid_thread_index();
    const long long stride = grid_thread_count();
    if (I0 >= N) return;
    maxima[I0] = buffer[I0];
    minima[I0] = buffer[I0];
    for (long long i = I0 + stride; i < N; i += stride) {
        const T v = buffer[i];
        if (v > maxima[I0]) maxima[I0] = v;
        if (v < minima[I0]) minima[I0] = v;
    }
}

template <typename T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value)
{
    const long long stride = grid_thread_count();
    for (long long i = grid_thread_index(); i < N; i += stride) buffer[i] = value;
}

// After a GPU error no partial can be trusted (some were never written), so
// the reductions report NaN rather than combine them.
template <typename T>
T dbuff_sum(T* buffer, int N)
{
    if (buffer == nullptr || N <= 0) return T(0);
    const dbuff_launch_config c = dbuff_sum_config(N);
    const int P = c.nblocks * c.nthreads;
    std::vector<T> partials(P);
    const device_scratch<T> dpartials(P);
    if (dpartials.ok()) launch(dbuff_sum_kf<T>, c.nblocks, c.nthreads, buffer, N, dpartials.get());
    if (!cuda_driver_ok("qorcu::dbuff_sum") || !copy_to_host(partials, dpartials.get(), "qorcu::dbuff_sum"))
        return std::numeric_limits<T>::quiet_NaN();
    T s = 0;
    for (int k = 0; k < P; ++k) s = s + partials[k];
    return s;
}

template <typename T>
void dbuff_minmax(T* buffer, int N, T* min, T* max)
{
    T mn = 0;
    T mx = 0;
    if (buffer != nullptr && N > 0) {
        const dbuff_launch_config c = dbuff_minmax_config(N);
        const int P = c.nblocks * c.nthreads;
        std::vector<T> maxima(P);
        std::vector<T> minima(P);
        const device_scratch<T> dmaxima(P);
        const device_scratch<T> dminima(P);
        if (dmaxima.ok() && dminima.ok())
            launch(dbuff_minmax_kf<T>, c.nblocks, c.nthreads, buffer, N, dmaxima.get(), dminima.get());
        const char* name = "qorcu::dbuff_minmax";
        if (cuda_driver_ok(name) && copy_to_host(maxima, dmaxima.get(), name) &&
            copy_to_host(minima, dminima.get(), name)) {
            mx = maxima[0];
            mn = minima[0];
            for (int k = 1; k < P; ++k) {
                if (maxima[k] > mx) mx = maxima[k];
                if (minima[k] < mn) mn = minima[k];
            }
        } else {
            mn = mx = std::numeric_limits<T>::quiet_NaN();
        }
    }
    if (max != nullptr) *max = mx;
    if (min != nullptr) *min = mn;
}

template <typename T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads)
{
    if (buffer == nullptr || N <= 0) return;
    launch(dbuff_setall_kf<T>, nblocks, nthreads, buffer, N, value);
    cuda_driver_ok("qorcu::dbuff_setall");
}

template float dbuff_sum<float>(float*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_setall<float>(float*, int, float, int, int);
template __global__ void dbuff_sum_kf<float>(float*, int, float*);
template __global__ void dbuff_minmax_kf<float>(float*, int, float*, float*);
template __global__ void dbuff_setall_kf<float>(float*, int, float);

}  // namespace doriduz

namespace doriduz {

__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds)
{
    const long long i0 = grid_thread_index();
    const long long stride = grid_thread_count();
    int seed = seeds[i0];
    for (long long j = i0; j < N; j += stride) buffer[j] = random::lcg::dpr32_randf(&seed);
}

__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds)
{
    const long long i0 = grid_thread_index();
    const long long stride = grid_thread_count();
    int seed = seeds[i0];
    for (long long j = i0; j < N; j += stride) buffer[j] = random::lcg::dpr32_randnf(&seed);
}

__global__ void dbuff_rand_dpr64_kf(float* buffer, int N, long* seeds)
{
    const long long i0 = grid_thread_index();
    const long long stride = grid_thread_count();
    long seed = seeds[i0];
    for (long long j = i0; j < N; j += stride) buffer[j] = random::lcg::dpr64_randf(&seed);
}

namespace {

// seed j = next(seed j-1 + j + 1), starting from s; the additions wrap at the
// seed's width. Returns the last seed (s itself when count is 0).
template <typename Seed>
Seed chain_seeds(Seed s, void (*next)(Seed*), Seed* seeds, std::size_t count)
{
    using Word = std::make_unsigned_t<Seed>;
    for (std::size_t j = 0; j < count; ++j) {
        s = static_cast<Seed>(static_cast<Word>(s) + static_cast<Word>(j) + Word(1));
        next(&s);
        seeds[j] = s;
    }
    return s;
}

template <typename Seed>
struct rand_fill {
    const char* name;
    void (*kernel)(float*, int, Seed*);
    void (*next)(Seed*);
};

// One seed per launched thread. A configuration that launches no thread
// needs none: the launch is refused and the refusal reported.
template <typename Seed>
void run_rand_fill(const rand_fill<Seed>& fill, float* buffer, int N, Seed* seed, int nblocks, int nthreads)
{
    if (buffer == nullptr || N <= 0) return;
    if (nblocks <= 0 || nthreads <= 0) {
        launch(fill.kernel, nblocks, nthreads, buffer, N, static_cast<Seed*>(nullptr));
        cuda_driver_ok(fill.name);
        return;
    }
    const std::size_t count = static_cast<std::size_t>(nblocks) * static_cast<std::size_t>(nthreads);
    constexpr std::size_t most_seeds =
        static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Seed);
    const std::unique_ptr<Seed[]> seeds(count <= most_seeds ? new (std::nothrow) Seed[count] : nullptr);
    if (seeds == nullptr) {
        std::printf("%s error: %s\n", fill.name, cudaGetErrorString(cudaErrorMemoryAllocation));
        return;
    }
    const device_scratch<Seed> dseeds(count);
    const Seed last = chain_seeds<Seed>(seed != nullptr ? *seed : 1, fill.next, seeds.get(), count);
    // Without the seeds on the device the kernel would read garbage.
    if (!dseeds.ok() ||
        cudaMemcpy(dseeds.get(), seeds.get(), count * sizeof(Seed), cudaMemcpyHostToDevice) != cudaSuccess) {
        cuda_driver_ok(fill.name);
        return;
    }
    if (seed != nullptr) *seed = last;
    launch(fill.kernel, nblocks, nthreads, buffer, N, dseeds.get());
    cuda_driver_ok(fill.name);
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads)
{
    const rand_fill<int> fill{"qorcu::dbuff_rand_dpr32", dbuff_rand_dpr32_kf, random::lcg::dpr32_nextseed};
    run_rand_fill(fill, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads)
{
    const rand_fill<int> fill{"qorcu::dbuff_rand_dpr32", dbuff_rand_dpr32n_kf, random::lcg::dpr32_nextseed};
    run_rand_fill(fill, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads)
{
    const rand_fill<long> fill{"qorcu::dbuff_rand_dpr64", dbuff_rand_dpr64_kf, random::lcg::dpr64_nextseed};
    run_rand_fill(fill, buffer, N, seed, nblocks, nthreads);
}

namespace {

static_assert(sizeof(int) == 4, "the array file stores int32 fields");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, ".npy descriptors below are little-endian");

// Product of the extents as the array file counts it: 0 once an extent is
// <= 0, 1 for an empty shape. A product beyond long saturates at its maximum,
// a size no buffer has.
long shape_size(const cuarray<int>& shape)
{
    long size = 1;
    bool saturated = false;
    for (int k = 0; k < shape.length; ++k) {
        const int extent = shape.data[k];
        if (extent <= 0) return 0;
        if (size > std::numeric_limits<long>::max() / extent) saturated = true;
        if (!saturated) size *= extent;
    }
    return saturated ? std::numeric_limits<long>::max() : size;
}

bool write_all(FILE* fp, const void* data, std::size_t element_size, std::size_t count, const char* name)
{
    if (count == 0) return true;
    if (std::fwrite(data, element_size, count, fp) == count) return true;
    std::printf("%s: write error: %s\n", name, std::strerror(errno));
    return false;
}

// The array file counts a negative extent as 0; .npy has no such shape.
enum class negative_extents { count_as_zero, refuse };

// The common checks of the writers; the size of a good shape in *size.
template <typename T>
bool writer_arguments_ok(const char* name, FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer,
                         negative_extents negatives, long* size)
{
    if (fp == nullptr) {
        std::printf("%s: fp=NULL\n", name);
        return false;
    }
    if (shape == nullptr || buffer == nullptr) {
        std::printf("%s: %s=NULL\n", name, shape == nullptr ? "shape" : "buffer");
        return false;
    }
    for (int k = 0; negatives == negative_extents::refuse && k < shape->length; ++k) {
        if (shape->data[k] < 0) {
            std::printf("%s: extent %d of dimension %d is negative\n", name, shape->data[k], k);
            return false;
        }
    }
    *size = shape_size(*shape);
    if (static_cast<long>(buffer->length) != *size) {
        std::printf("%s: buffer is size %ld, while shape is size %ld\n", name, static_cast<long>(buffer->length),
                    *size);
        return false;
    }
    return true;
}

template <typename T>
const char* npy_descr();
template <>
const char* npy_descr<float>()
{
    return "<f4";
}
template <>
const char* npy_descr<double>()
{
    return "<f8";
}
template <>
const char* npy_descr<int>()
{
    return "<i4";
}

// The header dictionary, padded with spaces and ended by a newline so that
// the data starts at a multiple of 64 bytes.
std::string npy_header(const char* descr, const cuarray<int>& shape)
{
    std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (";
    for (int k = 0; k < shape.length; ++k) dict += (k > 0 ? ", " : "") + std::to_string(shape.data[k]);
    dict += shape.length == 1 ? ",), }" : "), }";  // a 1-tuple needs its comma
    constexpr std::size_t v1_prefix = 10;          // magic, version, uint16 length
    constexpr std::size_t v2_prefix = 12;          // magic, version, uint32 length
    const auto padded = [&](std::size_t prefix) {
        const std::size_t unpadded = prefix + dict.size() + 1;
        return dict + std::string((64 - unpadded % 64) % 64, ' ') + "\n";
    };
    std::string text = padded(v1_prefix);
    const bool version2 = text.size() > 0xFFFF;
    if (version2) text = padded(v2_prefix);
    std::string header("\x93NUMPY", 6);
    header += static_cast<char>(version2 ? 2 : 1);
    header += '\0';
    const std::size_t length_bytes = version2 ? 4 : 2;
    for (std::size_t b = 0; b < length_bytes; ++b) header += static_cast<char>((text.size() >> (8 * b)) & 0xFF);
    return header + text;
}

bool read_all(FILE* fp, void* data, std::size_t bytes) { return bytes == 0 || std::fread(data, 1, bytes, fp) == bytes; }

int read_failure(FILE* fp)
{
    std::printf("fread_ndarray: %s\n", std::ferror(fp) ? "read error" : "truncated record");
    return qorcu_failure;
}

// Reads count elements in bounded steps, so that a record claiming more data
// than the stream holds fails without first allocating all of it.
template <typename T>
bool read_elements(FILE* fp, std::vector<T>& values, long count)
{
    constexpr long step = 1L << 16;
    for (long done = 0; done < count;) {
        const long n = std::min(step, count - done);
        values.resize(static_cast<std::size_t>(done + n));
        if (!read_all(fp, values.data() + done, static_cast<std::size_t>(n) * sizeof(T))) return false;
        done += n;
    }
    return true;
}

// Host storage holding values, owned as cuarray owns it (array new/delete).
template <typename T>
void fill_array(cuarray<T>& array, const std::vector<T>& values)
{
    if (values.empty()) return;
    array.data = new T[values.size()];
    array.length = static_cast<int>(values.size());
    std::copy(values.begin(), values.end(), array.data);
}

template <typename T>
void swap_arrays(cuarray<T>& a, cuarray<T>& b)
{
    std::swap(a.length, b.length);
    std::swap(a.data, b.data);
}

}  // namespace

template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer)
{
    const char* name = "fwrite_ndarray";
    long size = 0;
    if (!writer_arguments_ok(name, fp, shape, buffer, negative_extents::count_as_zero, &size)) return qorcu_failure;
    const int ndim = shape->length;
    if (!write_all(fp, &ndim, sizeof ndim, 1, name)) return qorcu_failure;
    if (ndim > 0) {
        if (!write_all(fp, shape->data, sizeof(int), static_cast<std::size_t>(ndim), name)) return qorcu_failure;
        if (size != 0 && !write_all(fp, buffer->data, sizeof(T), static_cast<std::size_t>(size), name))
            return qorcu_failure;
    }
    return qorcu_success;
}

template <typename T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* buffer, long max_elements)
{
    if (fp == nullptr || shape == nullptr || buffer == nullptr) {
        std::printf("fread_ndarray: %s=NULL\n", fp == nullptr ? "fp" : shape == nullptr ? "shape" : "buffer");
        return qorcu_failure;
    }
    int ndim = 0;
    const std::size_t got = std::fread(&ndim, 1, sizeof ndim, fp);
    if (got == 0 && std::feof(fp) && !std::ferror(fp)) return qorcu_meh;
    if (got != sizeof ndim) return read_failure(fp);
    if (ndim < 0 || ndim > ndarray_max_ndim) {
        std::printf("fread_ndarray: ndim %d is outside 0 ... %d\n", ndim, ndarray_max_ndim);
        return qorcu_failure;
    }
    std::vector<int> extents(static_cast<std::size_t>(ndim));
    if (!read_all(fp, extents.data(), extents.size() * sizeof(int))) return read_failure(fp);
    const long limit = std::clamp<long>(max_elements, 0, std::numeric_limits<int>::max());
    long size = ndim > 0 ? 1 : 0;
    for (int k = 0; k < ndim; ++k) {
        if (extents[k] < 0) {
            std::printf("fread_ndarray: extent %d of dimension %d is negative\n", extents[k], k);
            return qorcu_failure;
        }
        if (extents[k] == 0) size = 0;
    }
    for (int k = 0; k < ndim && size > 0; ++k) {
        if (size > limit / extents[k]) {
            std::printf("fread_ndarray: shape holds more than %ld elements\n", limit);
            return qorcu_failure;
        }
        size *= extents[k];
    }
    std::vector<T> values;
    if (!read_elements(fp, values, size)) return read_failure(fp);
    // Both allocations before either output changes.
    cuarray<int> new_shape;
    cuarray<T> new_buffer;
    fill_array(new_shape, extents);
    fill_array(new_buffer, values);
    swap_arrays(*shape, new_shape);
    swap_arrays(*buffer, new_buffer);
    return qorcu_success;
}

template <typename T>
int fwrite_npy(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer)
{
    const char* name = "fwrite_npy";
    long size = 0;
    if (!writer_arguments_ok(name, fp, shape, buffer, negative_extents::refuse, &size)) return qorcu_failure;
    const std::string header = npy_header(npy_descr<T>(), *shape);
    if (!write_all(fp, header.data(), 1, header.size(), name)) return qorcu_failure;
    if (!write_all(fp, buffer->data, sizeof(T), static_cast<std::size_t>(size), name)) return qorcu_failure;
    return qorcu_success;
}

namespace {

double msec_since(std::clock_t start, std::clock_t end)
{
    return static_cast<double>(end - start) / CLOCKS_PER_SEC * 1000.0;
}

}  // namespace

void test_dbuff_rand_dpr32()
{
    const char* path = "./test_scripts/test_dbuff_rand_dpr32.bin";
    const char* name = "qorcu::test_dbuff_rand_dpr32";
    constexpr int side = 5000;
    constexpr int N = side * side;
    int seed = 15;
    std::printf("Tests of dbuff_rand_dpr32...\n");
    FILE* fp = std::fopen(path, "w+");
    if (fp == nullptr) {
        std::printf("Error: Could not open %s for writing.\n", path);
        return;
    }
    cuarray<float> host;
    host.resize(N);
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = side;
    shape.data[1] = side;
    const device_scratch<float> device(N);
    if (!device.ok()) cuda_driver_ok(name);
    using fill_function = void (*)(float*, int, int*, int, int);
    const std::pair<fill_function, const char*> fills[] = {{dbuff_rand_dpr32, "dbuff_rand_dpr32"},
                                                           {dbuff_rand_dpr32n, "dbuff_rand_dpr32n"}};
    for (const auto& [fill, label] : fills) {
        if (!device.ok()) break;
        const std::clock_t t0 = std::clock();
        fill(device.get(), N, &seed, qorcu_defnblocks, qorcu_defnthreads);
        const std::clock_t t1 = std::clock();
        const bool copied =
            cudaMemcpy(host.data, device.get(), N * sizeof(float), cudaMemcpyDeviceToHost) == cudaSuccess;
        const std::clock_t t2 = std::clock();
        std::printf("%s exec time: %1.3f msec\n", label, msec_since(t0, t1));
        std::printf("copy (%d,%d) to host time: %1.3f msec\n", side, side, msec_since(t1, t2));
        // A record of stale values would pass for a result.
        if (!copied) {
            cuda_driver_ok(name);
            break;
        }
        fwrite_ndarray(fp, &shape, &host);
    }
    std::fclose(fp);
}

template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fwrite_ndarray<double>(FILE*, const cuarray<int>*, const cuarray<double>*);
template int fwrite_ndarray<int>(FILE*, const cuarray<int>*, const cuarray<int>*);
template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*, long);
template int fread_ndarray<double>(FILE*, cuarray<int>*, cuarray<double>*, long);
template int fread_ndarray<int>(FILE*, cuarray<int>*, cuarray<int>*, long);
template int fwrite_npy<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fwrite_npy<double>(FILE*, const cuarray<int>*, const cuarray<double>*);
template int fwrite_npy<int>(FILE*, const cuarray<int>*, const cuarray<int>*);

}  // namespace doriduz
