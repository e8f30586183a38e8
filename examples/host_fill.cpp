// A host program: fill a large buffer with normal deviates on several CPU
// threads, check its mean and deviation, and round-trip it through the array
// file: FILE when given (and kept), otherwise a temporary file that vanishes
// when closed.
#include <doriduz/doriduz.hpp>

#include <cmath>
#include <cstdio>

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : nullptr;
    const int n = 10'000'000;
    doriduz::cuarray<float> values;
    values.resize(n);
    doriduz::random::xoroshiro::xs64ss_state state(12345);
    if (doriduz::random::hbuff_randnf(values.data, n, &state) != doriduz::qorcu_success) return 1;

    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; ++i) {
        sum += values.data[i];
        sum2 += double(values.data[i]) * values.data[i];
    }
    const double mean = sum / n;
    std::printf("mean %.3f, deviation %.3f\n", mean, std::sqrt(sum2 / n - mean * mean));

    doriduz::cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = 1000;
    shape.data[1] = n / 1000;
    FILE* file = path != nullptr ? std::fopen(path, "w+b") : std::tmpfile();
    if (file == nullptr) return 1;
    const bool written = doriduz::fwrite_ndarray(file, &shape, &values) == doriduz::qorcu_success;
    std::rewind(file);
    doriduz::cuarray<int> shape_back;
    doriduz::cuarray<float> values_back;
    const bool read = written && doriduz::fread_ndarray(file, &shape_back, &values_back) == doriduz::qorcu_success;
    if (std::fclose(file) != 0 || !read) return 1;

    bool same = values_back.length == n;
    for (int i = 0; same && i < n; ++i) same = values_back.data[i] == values.data[i];
    std::printf("read back %d x %d: %s\n", shape_back.data[0], shape_back.data[1], same ? "identical" : "DIFFERENT");
    return same ? 0 : 1;
}
