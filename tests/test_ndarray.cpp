// The n-d array file: writer, reader, the .npy writer and the Python scripts
// that read the files.
#include "support.hpp"

#include "doriduz/qorcu_ndarray.hpp"
#include "doriduz/qorcu_status.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using doriduz::cuarray;
using doriduz_test::assign;
using doriduz_test::lines_of;
using doriduz_test::printed_lines;
using doriduz_test::program_result;
using doriduz_test::python_command;
using doriduz_test::run_program;
using doriduz_test::scratch_directory;
using doriduz_test::source_path;
using doriduz_test::values_of;
using lines = std::vector<std::string>;
using bytes = std::vector<unsigned char>;

// ---- Helpers ----------------------------------------------------------------

template <typename T>
void append(bytes& out, const T& value)
{
    // Copies the object's bytes in host order, so T must be a plain value type without pointers.
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Builds a record by hand: the header ints, then the elements, with nothing between them. The
// caller supplies the dimension count as header[0], which lets tests build inconsistent records.
// Header {2, 3, 4} with 12 floats gives 12 + 48 = 60 bytes.
template <typename T>
bytes record_bytes(const std::vector<int>& header, const std::vector<T>& data)
{
    bytes out;
    for (int v : header) append(out, v);
    for (const T& v : data) append(out, v);
    return out;
}

bytes stream_bytes(FILE* fp)
{
    // A stream open for both reading and writing needs a flush or a reposition between the two.
    // The position is left at the end of the file.
    std::fflush(fp);
    std::rewind(fp);
    bytes out;
    // c is an int so that the byte 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(fp)) != EOF;) out.push_back(static_cast<unsigned char>(c));
    return out;
}

// Returns a temporary stream positioned at its first byte. The caller must close it, which also
// deletes the file.
FILE* stream_of(const bytes& content)
{
    FILE* fp = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), fp);
    std::rewind(fp);
    return fp;
}

bytes file_bytes(const fs::path& path)
{
    // Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty vector,
    // which callers must treat as a failure.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- The array file writer ----------------------------------------------------

TEST(FwriteNdarray, WritesRecordsOrExplainsTheMismatch)
{
    struct record_case {
        std::vector<int> shape;
        int buffer_length;
        int status;
        lines messages;
        std::vector<int> header;  // expected ndim and extents; the data follows when status is success
    };
    // An empty shape counts as one element, so with a buffer of 1 it passes the size check and is
    // refused for its dimensions, while a buffer of 2 gets the size message. A negative extent
    // counts as 0 but is stored as given. The product of three INT_MAX extents is reported as the
    // largest 64-bit value instead of a wrapped one.
    const record_case cases[] = {
        {{3, 4}, 12, doriduz::qorcu_success, {}, {2, 3, 4}},
        {{5}, 5, doriduz::qorcu_success, {}, {1, 5}},
        {{3, 0}, 0, doriduz::qorcu_success, {}, {2, 3, 0}},
        {{-2, 5}, 0, doriduz::qorcu_success, {}, {2, -2, 5}},
        // No record holds an empty shape's element, or more than 64 dimensions.
        {{}, 1, doriduz::qorcu_failure, {"fwrite_ndarray: shape has 0 dimensions, while a record holds 1 ... 64"}, {}},
        {std::vector<int>(65, 1),
         1,
         doriduz::qorcu_failure,
         {"fwrite_ndarray: shape has 65 dimensions, while a record holds 1 ... 64"},
         {}},
        {std::vector<int>(64, 1),
         1,
         doriduz::qorcu_success,
         {},
         [] {
             // One int for the dimension count, then 64 extents of 1, which is the largest header
             // a record may have.
             std::vector<int> h(65, 1);
             h[0] = 64;
             return h;
         }()},
        {{3, 0}, 1, doriduz::qorcu_failure, {"fwrite_ndarray: buffer is size 1, while shape is size 0"}, {}},
        {{}, 2, doriduz::qorcu_failure, {"fwrite_ndarray: buffer is size 2, while shape is size 1"}, {}},
        {{}, 0, doriduz::qorcu_failure, {"fwrite_ndarray: buffer is size 0, while shape is size 1"}, {}},
        {{65536, 65536},
         1,
         doriduz::qorcu_failure,
         {"fwrite_ndarray: buffer is size 1, while shape is size 4294967296"},
         {}},
        {{INT_MAX, INT_MAX, INT_MAX},
         0,
         doriduz::qorcu_failure,
         {"fwrite_ndarray: buffer is size 0, while shape is size 9223372036854775807"},
         {}},
    };
    for (const record_case& c : cases) {
        cuarray<int> shape;
        assign(shape, c.shape);
        std::vector<float> data(c.buffer_length);
        for (int k = 0; k < c.buffer_length; ++k) data[k] = 0.5f * k - 1.0f;
        cuarray<float> buffer;
        assign(buffer, data);
        FILE* fp = std::tmpfile();
        // 0 is neither of the statuses the table expects, so a call that never assigned it would
        // be noticed.
        int status = 0;
        const lines out = printed_lines([&] { status = doriduz::fwrite_ndarray(fp, &shape, &buffer); });
        EXPECT_EQ(status, c.status) << c.shape.size() << " dims";
        EXPECT_EQ(out, c.messages);
        // A refused record must leave the stream empty, so the writer has to finish its checks
        // before it writes the first byte.
        const bytes expected = c.status == doriduz::qorcu_success
                                   ? record_bytes(c.header, c.buffer_length > 0 ? data : std::vector<float>{})
                                   : bytes{};
        EXPECT_EQ(stream_bytes(fp), expected) << c.shape.size() << " dims";
        std::fclose(fp);
    }
}

TEST(FwriteNdarray, RefusesANegativeDimensionCount)
{
    cuarray<int> shape;
    // The length is set by hand without any storage behind it, so the writer must refuse the count
    // before it reads an extent.
    shape.length = -1;  // the reader refuses an ndim below 0
    cuarray<float> buffer;
    assign(buffer, {1.0f});
    FILE* fp = std::tmpfile();
    int status = 0;
    EXPECT_EQ(printed_lines([&] { status = doriduz::fwrite_ndarray(fp, &shape, &buffer); }),
              lines{"fwrite_ndarray: shape has -1 dimensions, while a record holds 1 ... 64"});
    EXPECT_EQ(status, doriduz::qorcu_failure);
    EXPECT_TRUE(stream_bytes(fp).empty());
    std::fclose(fp);
    // Puts the array back into its empty state before it is destroyed.
    shape.length = 0;
}

TEST(FwriteNdarray, AppendsRecordsOfEachElementType)
{
    cuarray<int> shape;
    assign(shape, {2, 2});
    cuarray<double> d;
    assign(d, {1.0, -2.5, 1e300, 0.125});
    cuarray<int> i;
    assign(i, {7, -8, INT_MAX, INT_MIN});
    FILE* fp = std::tmpfile();
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &d), doriduz::qorcu_success);
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &i), doriduz::qorcu_success);
    // The two headers are identical although one record holds doubles and the other ints: the file
    // does not store the element type, so a reader has to know it. The first record takes 12 + 32
    // bytes and the second follows at once with 12 + 16.
    bytes expected = record_bytes({2, 2, 2}, values_of(d));
    const bytes second = record_bytes({2, 2, 2}, values_of(i));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(stream_bytes(fp), expected);
    std::fclose(fp);
}

TEST(FwriteNdarray, NullArgumentsAndShortWritesFail)
{
    cuarray<int> shape;
    // The data takes 16,384 bytes, more than a common 4096-byte stdio buffer, so a write error can
    // surface during the call and not first at the close.
    assign(shape, {4096});
    cuarray<float> buffer;
    assign(buffer, std::vector<float>(4096, 1.0f));
    FILE* fp = std::tmpfile();
    int status[3] = {0, 0, 0};
    const lines out = printed_lines([&] {
        status[0] = doriduz::fwrite_ndarray<float>(nullptr, &shape, &buffer);
        status[1] = doriduz::fwrite_ndarray<float>(fp, nullptr, &buffer);
        // The element type is spelled out because it cannot be deduced from a null buffer.
        status[2] = doriduz::fwrite_ndarray<float>(fp, &shape, nullptr);
    });
    EXPECT_EQ(out, (lines{"fwrite_ndarray: fp=NULL", "fwrite_ndarray: shape=NULL", "fwrite_ndarray: buffer=NULL"}));
    for (int s : status) EXPECT_EQ(s, doriduz::qorcu_failure);
    EXPECT_TRUE(stream_bytes(fp).empty());
    std::fclose(fp);

    // A full device takes the buffered header, then refuses the data.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    int full_status = 0;
    EXPECT_EQ(printed_lines([&] { full_status = doriduz::fwrite_ndarray(full, &shape, &buffer); }),
              lines{"fwrite_ndarray: write error: No space left on device"});
    EXPECT_EQ(full_status, doriduz::qorcu_failure);
    std::fclose(full);

    // A stream opened for reading rejects writes, so this reaches the error branch with a
    // different system message than the full device.
    FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    int ro_status = 0;
    EXPECT_EQ(printed_lines([&] { ro_status = doriduz::fwrite_ndarray(read_only, &shape, &buffer); }),
              lines{"fwrite_ndarray: write error: Bad file descriptor"});
    EXPECT_EQ(ro_status, doriduz::qorcu_failure);
    std::fclose(read_only);
}

// ---- The array file reader ----------------------------------------------------

TEST(FreadNdarray, ReadsBackWhatTheWriterWrote)
{
    struct round_trip {
        std::vector<int> shape;
        int buffer_length;
        std::vector<int> read_shape;  // the file keeps no extents for ndim 0 ...
        int read_length;              // ... and no element for an empty shape or a zero extent
    };
    const round_trip trips[] = {
        {{2, 3}, 6, {2, 3}, 6},   {{200000}, 200000, {200000}, 200000},
        {{3, 0}, 0, {3, 0}, 0},   {{1, 1, 1, 2}, 2, {1, 1, 1, 2}, 2},
        {{-2, 5}, 0, {-2, 5}, 0},  // a negative extent counts as 0, for both
    };
    // The trips share one stream, so each read must stop exactly where the next record starts. One
    // byte too many or too few would spoil the records after it.
    FILE* fp = std::tmpfile();
    std::vector<std::vector<float>> written;
    for (const round_trip& t : trips) {
        cuarray<int> shape;
        assign(shape, t.shape);
        std::vector<float> data(t.buffer_length);
        for (int k = 0; k < t.buffer_length; ++k) data[k] = std::sin(0.001f * k);
        cuarray<float> buffer;
        assign(buffer, data);
        ASSERT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
        written.push_back(data);
    }
    std::rewind(fp);
    cuarray<int> shape;
    cuarray<float> buffer;
    // The outputs start with unrelated contents and are reused for each record, so the reader must
    // both grow and shrink them: the buffer goes from 1 element to 6, 200000, 0, 2 and 0.
    assign(shape, {9, 9});
    assign(buffer, {1.0f});
    const lines out = printed_lines([&] {
        for (std::size_t k = 0; k < std::size(trips); ++k) {
            // A failed ASSERT inside the lambda leaves only the lambda; the checks after the
            // capture still run.
            ASSERT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_success) << k;
            EXPECT_EQ(values_of(shape), trips[k].read_shape) << k;
            EXPECT_EQ(buffer.length, trips[k].read_length) << k;
            if (trips[k].read_length > 0) {
                EXPECT_EQ(values_of(buffer), written[k]) << k;
            }
        }
        // The end of the stream is not an error, and changes nothing.
        EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_meh);
        // A second read at the end must answer the same way, so a loop may go on calling until it
        // sees qorcu_meh.
        EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_meh);
    });
    EXPECT_TRUE(out.empty());
    // This is still the shape of the last record, although two reads at the end of the stream came
    // after it.
    EXPECT_EQ(values_of(shape), (std::vector<int>{-2, 5}));
    std::fclose(fp);

    FILE* ints = std::tmpfile();
    cuarray<int> s2;
    assign(s2, {2});
    cuarray<int> i;
    assign(i, {INT_MIN, INT_MAX});
    cuarray<double> d;
    assign(d, {-0.0, 6.02214076e23});
    ASSERT_EQ(doriduz::fwrite_ndarray(ints, &s2, &i), doriduz::qorcu_success);
    ASSERT_EQ(doriduz::fwrite_ndarray(ints, &s2, &d), doriduz::qorcu_success);
    std::rewind(ints);
    cuarray<int> shape_back;
    cuarray<int> ints_back;
    cuarray<double> doubles_back;
    // The reads name their element types through the output arrays and must follow the order of
    // the writes: ints first, then doubles.
    ASSERT_EQ(doriduz::fread_ndarray(ints, &shape_back, &ints_back), doriduz::qorcu_success);
    ASSERT_EQ(doriduz::fread_ndarray(ints, &shape_back, &doubles_back), doriduz::qorcu_success);
    EXPECT_EQ(values_of(ints_back), values_of(i));
    EXPECT_EQ(values_of(doubles_back), values_of(d));
    // -0.0 compares equal to 0.0, so the value comparison above cannot show a lost sign.
    EXPECT_TRUE(std::signbit(doubles_back.data[0]));
    std::fclose(ints);
}

// Stored files keep records of ndim 0 and of negative extents: no element.
TEST(FreadNdarray, ReadsRecordsWithoutElements)
{
    // This record is just the four bytes of a zero dimension count. The reader must take no
    // element from it, or it would consume the start of the record appended next.
    bytes content = record_bytes<float>({0}, {});
    const bytes negative = record_bytes<float>({3, 2, -4, 0}, {});
    content.insert(content.end(), negative.begin(), negative.end());
    FILE* fp = stream_of(content);
    cuarray<int> shape;
    cuarray<float> buffer;
    assign(buffer, {1.5f});
    EXPECT_EQ(printed_lines([&] {
                  EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
                  EXPECT_EQ(values_of(shape), std::vector<int>{});
                  EXPECT_EQ(buffer.length, 0);
                  EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
                  EXPECT_EQ(values_of(shape), (std::vector<int>{2, -4, 0}));
                  EXPECT_EQ(buffer.length, 0);
                  EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer), doriduz::qorcu_meh);
              }),
              lines{});
    std::fclose(fp);
}

TEST(FreadNdarray, RejectsBadRecordsAndKeepsTheOutputs)
{
    // Each row pairs the raw bytes of one record with the element limit passed to the reader and
    // the single message expected for it.
    struct bad_record {
        const char* what;
        bytes content;
        long limit;
        const char* message;
    };
    bytes partial_ndim = record_bytes<float>({1}, {});
    // Two of the four bytes of the dimension count remain. The reader must tell this from a clean
    // end of the stream, where it returns qorcu_meh and prints nothing.
    partial_ndim.resize(2);
    const long no_limit = std::numeric_limits<int>::max();
    // The order of the checks shows in the messages. A claim of INT_MAX elements is within the
    // default limit, so it fails only when the data runs out, while {2, 5} makes 10 elements and
    // is refused at limit 9 even though its data is complete.
    const bad_record cases[] = {
        {"partial ndim", partial_ndim, no_limit, "fread_ndarray: truncated record"},
        {"missing extent", record_bytes<float>({2, 3}, {}), no_limit, "fread_ndarray: truncated record"},
        {"missing element", record_bytes<float>({1, 4}, {1, 2, 3}), no_limit, "fread_ndarray: truncated record"},
        {"claims 2^31 - 1 elements", record_bytes<float>({1, INT_MAX}, {1, 2}), no_limit,
         "fread_ndarray: truncated record"},
        {"negative ndim", record_bytes<float>({-1}, {}), no_limit, "fread_ndarray: ndim -1 is outside 0 ... 64"},
        {"absurd ndim", record_bytes<float>({65}, {}), no_limit, "fread_ndarray: ndim 65 is outside 0 ... 64"},
        {"huge ndim", record_bytes<float>({INT_MAX}, {}), no_limit,
         "fread_ndarray: ndim 2147483647 is outside 0 ... 64"},
        {"overflowing size", record_bytes<float>({3, INT_MAX, INT_MAX, INT_MAX}, {}), no_limit,
         "fread_ndarray: shape holds more than 2147483647 elements"},
        {"over the caller's limit", record_bytes<float>({2, 2, 5}, std::vector<float>(10, 1.0f)), 9,
         "fread_ndarray: shape holds more than 9 elements"},
    };
    for (const bad_record& c : cases) {
        FILE* fp = stream_of(c.content);
        cuarray<int> shape;
        cuarray<float> buffer;
        assign(shape, {9});
        assign(buffer, {1.5f, 2.5f});
        // The pointer is kept because equal values alone would not show that the storage was left
        // in place.
        int* shape_storage = shape.data;
        int status = 0;
        const lines out = printed_lines([&] { status = doriduz::fread_ndarray(fp, &shape, &buffer, c.limit); });
        EXPECT_EQ(status, doriduz::qorcu_failure) << c.what;
        EXPECT_EQ(out, lines{c.message}) << c.what;
        EXPECT_EQ(shape.data, shape_storage) << c.what;
        EXPECT_EQ(values_of(shape), std::vector<int>{9}) << c.what;
        EXPECT_EQ(values_of(buffer), (std::vector<float>{1.5f, 2.5f})) << c.what;
        std::fclose(fp);
    }
}

TEST(FreadNdarray, AcceptsTheLimitExactlyAndRefusesNullArguments)
{
    // 3 * 3 is exactly the limit of 9, so the limit itself is allowed and only a larger count is
    // refused.
    FILE* fp = stream_of(record_bytes<float>({2, 3, 3}, std::vector<float>(9, 4.0f)));
    cuarray<int> shape;
    cuarray<float> buffer;
    EXPECT_EQ(doriduz::fread_ndarray(fp, &shape, &buffer, 9), doriduz::qorcu_success);
    EXPECT_EQ(buffer.length, 9);
    int status[3] = {0, 0, 0};
    const lines out = printed_lines([&] {
        // The stream is already at its end, where a read would give qorcu_meh. Getting
        // qorcu_failure shows that null arguments are handled first.
        status[0] = doriduz::fread_ndarray<float>(nullptr, &shape, &buffer);
        status[1] = doriduz::fread_ndarray<float>(fp, nullptr, &buffer);
        status[2] = doriduz::fread_ndarray<float>(fp, &shape, nullptr);
    });
    EXPECT_EQ(out, (lines{"fread_ndarray: fp=NULL", "fread_ndarray: shape=NULL", "fread_ndarray: buffer=NULL"}));
    for (int s : status) EXPECT_EQ(s, doriduz::qorcu_failure);
    std::fclose(fp);
}

// ---- .npy ---------------------------------------------------------------------

struct npy_parts {
    // The major version decides the width of the length field. The header text includes its
    // padding and final newline, and data_offset counts from the start of the file.
    int major;
    std::string header;
    std::size_t data_offset;
};

// Bytes 8 and up hold the header length, lowest byte first: two bytes in version 1, four in
// version 2. A length of 118 in version 1 puts the data at 10 + 118 = 128. The at() calls throw on
// a file too short for its prefix.
npy_parts split_npy(const bytes& file)
{
    npy_parts p{file.at(6), {}, 0};
    const std::size_t prefix = p.major == 1 ? 10 : 12;
    std::size_t length = file.at(8) | (file.at(9) << 8);
    if (p.major == 2)
        length |= (static_cast<std::size_t>(file.at(10)) << 16) | (static_cast<std::size_t>(file.at(11)) << 24);
    p.header.assign(file.begin() + prefix, file.begin() + prefix + length);
    p.data_offset = prefix + length;
    return p;
}

TEST(FwriteNpy, HeadersAreAlignedDictionariesInVersionOneUnlessTooLong)
{
    struct npy_case {
        std::vector<int> shape;
        int length;
        const char* dict;
    };
    // The one-dimensional shape needs its trailing comma, since (5) is a plain number in Python
    // and not a tuple. An empty shape with one element is accepted here, unlike in the array file,
    // because .npy can hold a scalar.
    const npy_case cases[] = {
        {{2, 3}, 6, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }"},
        {{5}, 5, "{'descr': '<f4', 'fortran_order': False, 'shape': (5,), }"},
        {{}, 1, "{'descr': '<f4', 'fortran_order': False, 'shape': (), }"},
        {{4, 0, 2}, 0, "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 0, 2), }"},
    };
    for (const npy_case& c : cases) {
        cuarray<int> shape;
        assign(shape, c.shape);
        std::vector<float> data(c.length);
        for (int k = 0; k < c.length; ++k) data[k] = 1.0f + k;
        cuarray<float> buffer;
        assign(buffer, data);
        FILE* fp = std::tmpfile();
        ASSERT_EQ(doriduz::fwrite_npy(fp, &shape, &buffer), doriduz::qorcu_success) << c.dict;
        const bytes file = stream_bytes(fp);
        std::fclose(fp);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 6), "\x93NUMPY");
        EXPECT_EQ(file[7], 0);
        const npy_parts p = split_npy(file);
        EXPECT_EQ(p.major, 1) << c.dict;
        // The prefix counts toward the alignment, so the padding depends on prefix and dictionary
        // together and not on the header text alone.
        EXPECT_EQ(p.data_offset % 64, 0u) << c.dict;
        EXPECT_EQ(p.header.substr(0, std::strlen(c.dict)), c.dict);
        // The first character after the dictionary that is not a space must be the last one, so
        // nothing but spaces may sit before the newline.
        EXPECT_EQ(p.header.find_first_not_of(' ', std::strlen(c.dict)), p.header.size() - 1) << c.dict;
        EXPECT_EQ(p.header.back(), '\n');
        // With an empty header, record_bytes gives just the raw elements, which is what must
        // follow the .npy header.
        EXPECT_EQ(bytes(file.begin() + p.data_offset, file.end()), record_bytes<float>({}, data)) << c.dict;
    }

    // 22000 extents make a header too long for a 16-bit length.
    cuarray<int> shape;
    // Each extent takes three characters as "1, ", so the shape alone needs about 66,000, over the
    // 65,535 that two length bytes can express. The extents multiply to 1, so a single element
    // fills the array, and the limit of 64 dimensions does not apply to this writer.
    assign(shape, std::vector<int>(22000, 1));
    cuarray<int> one;
    assign(one, {42});
    FILE* fp = std::tmpfile();
    ASSERT_EQ(doriduz::fwrite_npy(fp, &shape, &one), doriduz::qorcu_success);
    const bytes file = stream_bytes(fp);
    std::fclose(fp);
    const npy_parts p = split_npy(file);
    EXPECT_EQ(p.major, 2);
    EXPECT_GT(p.header.size(), 65535u);
    EXPECT_EQ(p.data_offset % 64, 0u);
    const std::string start = "{'descr': '<i4', 'fortran_order': False, 'shape': (1, 1, ";
    EXPECT_EQ(p.header.substr(0, start.size()), start);
    // The value is passed as a header int, which produces the same four bytes as an int element.
    EXPECT_EQ(bytes(file.begin() + p.data_offset, file.end()), record_bytes<int>({42}, {}));
}

TEST(FwriteNpy, RefusesWhatNpyCannotHold)
{
    cuarray<int> shape;
    cuarray<double> buffer;
    assign(buffer, {1.0, 2.0});
    FILE* fp = std::tmpfile();
    int status[4] = {0, 0, 0, 0};
    const lines out = printed_lines([&] {
        // The array file stores a negative extent, but this writer refuses it. The message names
        // the extent and not the size mismatch, so extents are checked first, and dimensions are
        // numbered from 0.
        assign(shape, {2, -1});
        status[0] = doriduz::fwrite_npy(fp, &shape, &buffer);
        assign(shape, {3});
        status[1] = doriduz::fwrite_npy(fp, &shape, &buffer);
        status[2] = doriduz::fwrite_npy<double>(nullptr, &shape, &buffer);
        status[3] = doriduz::fwrite_npy<double>(fp, &shape, nullptr);
    });
    EXPECT_EQ(out, (lines{"fwrite_npy: extent -1 of dimension 1 is negative",
                          "fwrite_npy: buffer is size 2, while shape is size 3", "fwrite_npy: fp=NULL",
                          "fwrite_npy: buffer=NULL"}));
    for (int s : status) EXPECT_EQ(s, doriduz::qorcu_failure);
    // None of the refused calls may leave a partial header behind.
    EXPECT_TRUE(stream_bytes(fp).empty());
    std::fclose(fp);
}

template <typename T>
void write_npy_file(const std::string& path, const std::vector<int>& extents, const std::vector<T>& values)
{
    cuarray<int> shape;
    assign(shape, extents);
    cuarray<T> buffer;
    assign(buffer, values);
    FILE* fp = std::fopen(path.c_str(), "wb");
    // A failed ASSERT returns from this helper only, so the calling test goes on and fails later
    // when the file is missing.
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(doriduz::fwrite_npy(fp, &shape, &buffer), doriduz::qorcu_success) << path;
    std::fclose(fp);
}

TEST(FwriteNpy, NumpyLoadsTheFiles)
{
    REQUIRE_PYTHON();
    const scratch_directory dir;
    // The names are relative, so these files, the script and the Python process must share one
    // working directory. The values include an infinity, a power of two far below 1 and both int
    // extremes, and the script compares them exactly.
    write_npy_file<float>("f.npy", {2, 3}, {0.5f, -1.0f, 2.0f, 0x1p-100f, INFINITY, 6.0f});
    write_npy_file<double>("d.npy", {4}, {1.0, -2.0, 1e300, 0.1});
    write_npy_file<int>("i.npy", {2, 1, 2}, {1, -2, INT_MAX, INT_MIN});
    write_npy_file<float>("s.npy", {}, {3.25f});
    write_npy_file<double>("e.npy", {3, 0}, {});
    // A mismatch prints "differs" but does not change the exit status, so the test has to compare
    // the output as well. An exception while loading a file ends the script with a nonzero status.
    const char* check = R"(
import numpy as np
def same(name, dtype, shape, values):
    a = np.load(name)
    ok = a.dtype == np.dtype(dtype) and a.shape == shape and np.array_equal(a.ravel(), np.array(values, dtype).ravel())
    print(name, "ok" if ok else "differs: %r %r %r" % (a.dtype, a.shape, a))
same("f.npy", "<f4", (2, 3), [0.5, -1.0, 2.0, 2.0**-100, np.inf, 6.0])
same("d.npy", "<f8", (4,), [1.0, -2.0, 1e300, 0.1])
same("i.npy", "<i4", (2, 1, 2), [1, -2, 2**31 - 1, -2**31])
same("s.npy", "<f4", (), [3.25])
same("e.npy", "<f8", (3, 0), [])
)";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream("check.py") << check;
    const program_result r = run_program(python_command("check.py"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.output), (lines{"f.npy ok", "d.npy ok", "i.npy ok", "s.npy ok", "e.npy ok"}));
}

// ---- The Python scripts -------------------------------------------------------

TEST(NdarrayScripts, ReadAndPlotAFileTheLibraryWrote)
{
    REQUIRE_PYTHON();
    const scratch_directory dir;
    // Three records go into one file: two with data, of different dimension counts, and one
    // without elements, so the scripts must step from record to record and cope with an empty one.
    FILE* fp = std::fopen("records.bin", "wb");
    ASSERT_NE(fp, nullptr);
    cuarray<int> shape;
    cuarray<float> buffer;
    assign(shape, {2, 3});
    assign(buffer, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
    assign(shape, {4});
    assign(buffer, {1, 2, 3, 4});
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
    assign(shape, {3, 0});
    assign(buffer, {});
    EXPECT_EQ(doriduz::fwrite_ndarray(fp, &shape, &buffer), doriduz::qorcu_success);
    // Closing flushes the records to disk; the scripts run as separate processes and could not see
    // data still buffered here.
    std::fclose(fp);

    // The deviation divides by the element count: for 0 to 5 the squares sum to 17.5, and
    // sqrt(17.5 / 6) = 1.70783. Dividing by one less would give 1.87083.
    const program_result read =
        run_program(python_command(source_path("test_scripts/read_ndarray.py") + " records.bin"));
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(lines_of(read.output),
              (lines{"record 0: shape (2, 3), min 0, max 5, mean 2.5, std 1.70783",
                     "record 1: shape (4,), min 1, max 4, mean 2.5, std 1.11803", "record 2: shape (3, 0), empty"}));

    // The prefix and the record number form the image name. The empty record keeps its number but
    // gets no image.
    const program_result plot =
        run_program(python_command(source_path("test_scripts/plot_ndarray.py") + " records.bin --prefix out"));
    EXPECT_EQ(plot.status, 0);
    EXPECT_EQ(lines_of(plot.output),
              (lines{"record 0: out_record0.png", "record 1: out_record1.png", "record 2: empty, no histogram"}));
    for (const char* png : {"out_record0.png", "out_record1.png"}) {
        const bytes image = file_bytes(png);
        // The size check comes first because the next line reads bytes 1 to 3. It stops the test
        // on an empty or missing image.
        ASSERT_GT(image.size(), 8u) << png;
        EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 4), "PNG") << png;
    }

    // A truncated file is reported, not half read.
    std::ofstream("cut.bin", std::ios::binary).write("\x02\x00\x00\x00\x03\x00", 6);
    // The six bytes are a dimension count of 2 and the first half of one extent. Two extents need
    // 8 bytes and 2 are left, which are the numbers in the message. The write passes its length
    // explicitly because the bytes contain zeros.
    const program_result cut = run_program(python_command(source_path("test_scripts/read_ndarray.py") + " cut.bin"));
    EXPECT_NE(cut.status, 0);
    EXPECT_EQ(lines_of(cut.output),
              lines{"read_ndarray.py: cut.bin: truncated record: the extents needs 8 bytes, 2 left"});
}

}  // namespace
