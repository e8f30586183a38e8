// What racecheck and initcheck cost: the same workload (access_workload.cu,
// built by the driver without and with -lineinfo) run as a plain build, an
// instrumented build with no checker, and under each checker, in
// interleaved rounds (the order rotating); the figures are the medians of
// the seconds its launches took, and of the ratios to the plain build.
#include <benchmark/benchmark.h>

#include "workload_runs.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void BM_checkers_against_plain_build(benchmark::State& state)
{
    const std::array<std::string, 4> runs{PLAIN_WORKLOAD, CHECKED_WORKLOAD, "QORCURT_TOOL=racecheck " CHECKED_WORKLOAD,
                                          "QORCURT_TOOL=initcheck " CHECKED_WORKLOAD};
    const std::array<const char*, 4> names{"plain_s", "instrumented_s", "racecheck_s", "initcheck_s"};
    constexpr int rounds = 7;
    std::array<std::vector<double>, 4> seconds, ratios;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            std::array<double, 4> s{};
            for (std::size_t k = 0; k < runs.size(); ++k) {
                const std::size_t which = (k + static_cast<std::size_t>(r)) % runs.size();
                s[which] = seconds_of(runs[which]);
            }
            for (std::size_t k = 0; k < runs.size(); ++k) {
                seconds[k].push_back(s[k]);
                ratios[k].push_back(s[k] / s[0]);
            }
        }
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        state.counters[names[k]] = median(seconds[k]);
        if (k != 0)
            state.counters[std::string(names[k]).replace(std::string(names[k]).size() - 1, 1, "ratio")] =
                median(ratios[k]);
    }
}
BENCHMARK(BM_checkers_against_plain_build)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
