#include "doriduz/qorcu_ndarray.hpp"
#include "doriduz/qorcu_status.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace doriduz {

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

template <typename T>
bool reader_arguments_ok(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer)
{
    if (fp != nullptr && shape != nullptr && buffer != nullptr) return true;
    std::printf("fread_ndarray: %s=NULL\n", fp == nullptr ? "fp" : shape == nullptr ? "shape" : "buffer");
    return false;
}

// The record's ndim: qorcu_meh, silently, at the end of the stream before a
// record starts; qorcu_failure (printed) for a short read or an ndim outside
// 0 ... ndarray_max_ndim.
int read_ndim(FILE* fp, int* ndim)
{
    const std::size_t got = std::fread(ndim, 1, sizeof *ndim, fp);
    if (got == 0 && std::feof(fp) && !std::ferror(fp)) return qorcu_meh;
    if (got != sizeof *ndim) return read_failure(fp);
    if (*ndim < 0 || *ndim > ndarray_max_ndim) {
        std::printf("fread_ndarray: ndim %d is outside 0 ... %d\n", *ndim, ndarray_max_ndim);
        return qorcu_failure;
    }
    return qorcu_success;
}

// Elements of a record with these extents into *size: 0 without dimensions or
// with an extent <= 0, as the writer counts them. False (printed) for more
// than max_elements clamped to what a cuarray holds.
bool record_size(const std::vector<int>& extents, long max_elements, long* size)
{
    const long limit = std::clamp<long>(max_elements, 0, std::numeric_limits<int>::max());
    const bool holds_elements =
        !extents.empty() && std::all_of(extents.begin(), extents.end(), [](int extent) { return extent > 0; });
    long n = holds_elements ? 1 : 0;
    for (std::size_t k = 0; k < extents.size() && n > 0; ++k) {
        if (n > limit / extents[k]) {
            std::printf("fread_ndarray: shape holds more than %ld elements\n", limit);
            return false;
        }
        n *= extents[k];
    }
    *size = n;
    return true;
}

// Both allocations before either output changes, so that running out of
// memory leaves shape and buffer as they were.
template <typename T>
void replace_contents(cuarray<int>& shape, const std::vector<int>& extents, cuarray<T>& buffer,
                      const std::vector<T>& values)
{
    cuarray<int> new_shape;
    cuarray<T> new_buffer;
    fill_array(new_shape, extents);
    fill_array(new_buffer, values);
    swap_arrays(shape, new_shape);
    swap_arrays(buffer, new_buffer);
}

}  // namespace

template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer)
{
    const char* name = "fwrite_ndarray";
    long size = 0;
    if (!writer_arguments_ok(name, fp, shape, buffer, negative_extents::count_as_zero, &size)) return qorcu_failure;
    // Only what the reader takes back: a record without extents would lose
    // the one element such a shape counts.
    const int ndim = shape->length;
    if (ndim < 1 || ndim > ndarray_max_ndim) {
        std::printf("%s: shape has %d dimensions, while a record holds 1 ... %d\n", name, ndim, ndarray_max_ndim);
        return qorcu_failure;
    }
    if (!write_all(fp, &ndim, sizeof ndim, 1, name)) return qorcu_failure;
    if (!write_all(fp, shape->data, sizeof(int), static_cast<std::size_t>(ndim), name)) return qorcu_failure;
    if (size != 0 && !write_all(fp, buffer->data, sizeof(T), static_cast<std::size_t>(size), name))
        return qorcu_failure;
    return qorcu_success;
}

template <typename T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* buffer, long max_elements)
{
    if (!reader_arguments_ok(fp, shape, buffer)) return qorcu_failure;
    int ndim = 0;
    const int start = read_ndim(fp, &ndim);
    if (start != qorcu_success) return start;
    std::vector<int> extents(static_cast<std::size_t>(ndim));
    if (!read_all(fp, extents.data(), extents.size() * sizeof(int))) return read_failure(fp);
    long size = 0;
    if (!record_size(extents, max_elements, &size)) return qorcu_failure;
    std::vector<T> values;
    if (!read_elements(fp, values, size)) return read_failure(fp);
    replace_contents(*shape, extents, *buffer, values);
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
