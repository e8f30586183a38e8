#include "doriduz/qorcurandom_tests1.hpp"
#include "doriduz/qorcurandom1.hpp"

#include <cmath>
#include <cstdio>

namespace doriduz::random {

namespace {

constexpr int stat_draws = 100000;
constexpr unsigned int stat_seed = 2;

struct stat_formats {
    const char* title;
    const char* value;  // one tabbed line: name, then the value
};

// min and max cover x0 and the loop's draws; mean and stdev (population
// divisor) the loop's draws only; the deltas every consecutive pair from x0
// on. R is the accumulator precision: float sums carry their rounding.
template <typename R, typename Draw>
void print_statistics(Draw draw, const stat_formats& fmt)
{
    rand_seed(stat_seed);
    std::printf("from seed %u...\n", stat_seed);
    const R x0 = draw();
    const R x1 = draw();
    R min = x0;
    R max = x0;
    R mindelta = std::fabs(x1 - x0);
    R maxdelta = mindelta;
    R prev = x1;
    R sum = 0;
    R sumsq = 0;
    for (int i = 0; i < stat_draws; ++i) {
        const R x = draw();
        sumsq = x * x + sumsq;
        sum = sum + x;
        if (x > max) max = x;
        if (x < min) min = x;
        const R d = std::fabs(x - prev);
        if (d > maxdelta) maxdelta = d;
        if (d < mindelta) mindelta = d;
        prev = x;
    }
    const R n = static_cast<R>(stat_draws);
    const R mean = sum / n;
    const R variance = (sumsq - sum * sum / n) / n;
    const R stdev = std::sqrt(variance);

    std::printf(fmt.title, stat_draws);
    const struct {
        const char* name;
        R value;
    } rows[] = {{"min", min},     {"max", max},           {"mean", mean},
                {"stdev", stdev}, {"mindelta", mindelta}, {"maxdelta", maxdelta}};
    for (const auto& row : rows) std::printf(fmt.value, row.name, static_cast<double>(row.value));
}

}  // namespace

void qorcurand_tests1()
{
    std::printf("Random number generator basic function test:\n");
    rand_seed(1);
    std::printf("from seed 1...\n");
    for (int j = 0; j < 10; ++j) std::printf("randui32[%d] = %u\n", j, randui32(nullptr));
    rand_seed(1);
    std::printf("from seed 1...\n");
    for (int j = 0; j < 10; ++j) std::printf("randf[%d] = %1.3f\n", j, static_cast<double>(randf(nullptr)));
    rand_seed(0);
    std::printf("from seed 0...\n");
    // The double generator, under the same label as the float one above.
    for (int j = 0; j < 10; ++j) std::printf("randf[%d] = %1.3f\n", j, rand(nullptr));
    qorcurand_tests1_randstat1();
    qorcurand_tests1_randstat2();
}

void qorcurand_tests1_randstat1()
{
    print_statistics<float>([] { return randnf(nullptr); }, {"Statistics for randnf() N=%d\n", "\t%s: %1.3g\n"});
}

void qorcurand_tests1_randstat2()
{
    print_statistics<double>([] { return randn(nullptr); }, {"Statistics for randn() N=%d\n", "\t%s: %1.6g\n"});
}

}  // namespace doriduz::random
