// Feeds arbitrary bytes to fread_ndarray as an array file. Every record it
// accepts must be self-consistent and must write back to exactly the bytes it
// was read from; whatever it rejects must leave its outputs untouched.
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcu_ndarray.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Large enough for interesting shapes, small enough for a fuzzing run.
constexpr long element_limit = 1L << 16;

void check(bool condition)
{
    if (!condition) std::abort();
}

// Elements a record of this shape holds: none with an extent <= 0, however
// large the others.
long product(const doriduz::cuarray<int>& shape)
{
    const int* begin = shape.data;
    const int* end = begin + shape.length;
    if (shape.length <= 0 || std::any_of(begin, end, [](int extent) { return extent <= 0; })) return 0;
    long size = 1;
    for (const int* extent = begin; extent != end; ++extent) size *= *extent;
    return size;
}

// The bytes fwrite_ndarray makes of a record, to compare with its source.
template <typename T>
bool rewrites_to(const doriduz::cuarray<int>& shape, const doriduz::cuarray<T>& buffer, const std::uint8_t* source,
                 long length)
{
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    const int status = doriduz::fwrite_ndarray(out, &shape, &buffer);
    std::fclose(out);
    const bool same =
        status == doriduz::qorcu_success && static_cast<long>(size) == length && std::memcmp(text, source, size) == 0;
    std::free(text);
    return same;
}

template <typename T>
void read_all_records(const std::uint8_t* data, std::size_t size)
{
    FILE* fp = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (fp == nullptr) return;
    doriduz::cuarray<int> shape;
    doriduz::cuarray<T> buffer;
    for (;;) {
        const long start = std::ftell(fp);
        const int* kept_shape = shape.data;
        const T* kept_buffer = buffer.data;
        const int status = doriduz::fread_ndarray(fp, &shape, &buffer, element_limit);
        if (status != doriduz::qorcu_success) {
            check(shape.data == kept_shape && buffer.data == kept_buffer);
            break;
        }
        check(buffer.length == product(shape));
        check(buffer.length <= element_limit);
        // An ndim 0 record keeps no element, so it has no buffer to write back.
        if (shape.length > 0) check(rewrites_to(shape, buffer, data + start, std::ftell(fp) - start));
    }
    std::fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reader explains each rejection on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("fuzz_fread_ndarray: stdout");
    return 0;
}

// The first byte picks the element type, the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    switch (data[0] % 3) {
    case 0: read_all_records<float>(data + 1, size - 1); break;
    case 1: read_all_records<double>(data + 1, size - 1); break;
    default: read_all_records<int>(data + 1, size - 1); break;
    }
    return 0;
}
