#include "doriduz/qorcurandlcg.hpp"

#include <cstdio>

namespace doriduz::random::lcg {

namespace {

constexpr int first_seed = 15;
constexpr int draws = 5;

template <typename Seed, typename Draw>
void print_draws(const char* label, const char* format, Draw draw)
{
    Seed seed = first_seed;
    std::printf("%s from %d:", label, first_seed);
    for (int k = 0; k < draws; ++k) std::printf(format, draw(&seed));
    std::printf("\n");
}

}  // namespace

void test_dprg32()
{
    std::printf("Tests of dpr32 generators...\n");
    print_draws<int>("dpr32_nextseed", " %d", [](int* s) {
        dpr32_nextseed(s);
        return *s;
    });
    print_draws<int>("dpr32_randf", " %.6f", [](int* s) { return static_cast<double>(dpr32_randf(s)); });
    print_draws<int>("dpr32_randnf", " %.6f", [](int* s) { return static_cast<double>(dpr32_randnf(s)); });
}

void test_dprg64()
{
    std::printf("Tests of dpr64 generators...\n");
    print_draws<long>("dpr64_nextseed", " %ld", [](long* s) {
        dpr64_nextseed(s);
        return *s;
    });
    print_draws<long>("dpr64_randd", " %.6f", [](long* s) { return dpr64_randd(s); });
    print_draws<long>("dpr64_randf", " %.6f", [](long* s) { return static_cast<double>(dpr64_randf(s)); });
}

}  // namespace doriduz::random::lcg
