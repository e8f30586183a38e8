// What the sanitizer command's tools and schedules cost on a program that
// needs no instrumentation: the workload of bench_access_checks (a block
// reduction with barriers and a shared-memory transpose), built without
// -lineinfo, run on its own and under qorcurt-sanitizer with each setting,
// in interleaved rounds (the order rotating); the figures are the medians of
// the seconds its launches took and of the ratios to the run on its own.
#include <benchmark/benchmark.h>

#include "workload_runs.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct setting {
    const char* name;
    const char* options;  // of the command; null: the program on its own
};

constexpr std::array<setting, 6> settings{{
    {"none", nullptr},
    {"memcheck", "--tool memcheck"},
    {"memcheck_leaks", "--tool memcheck --leak-check full"},
    {"synccheck", "--tool synccheck"},
    {"reverse", "--tool synccheck --schedule reverse"},
    {"random", "--tool synccheck --schedule random:1"},
}};

void BM_tools_against_the_program_alone(benchmark::State& state)
{
    std::array<std::string, settings.size()> commands;
    for (std::size_t k = 0; k < settings.size(); ++k)
        commands[k] = settings[k].options == nullptr
                          ? std::string(PLAIN_WORKLOAD)
                          : std::string(SANITIZER_COMMAND) + " " + settings[k].options + " " + PLAIN_WORKLOAD;
    constexpr int rounds = 7;
    std::array<std::vector<double>, settings.size()> seconds, ratios;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            std::array<double, settings.size()> s{};
            for (std::size_t k = 0; k < settings.size(); ++k) {
                const std::size_t which = (k + static_cast<std::size_t>(r)) % settings.size();
                s[which] = seconds_of(commands[which]);
            }
            for (std::size_t k = 0; k < settings.size(); ++k) {
                seconds[k].push_back(s[k]);
                ratios[k].push_back(s[k] / s[0]);
            }
        }
    }
    for (std::size_t k = 0; k < settings.size(); ++k) {
        state.counters[std::string(settings[k].name) + "_s"] = median(seconds[k]);
        if (k != 0) state.counters[std::string(settings[k].name) + "_ratio"] = median(ratios[k]);
    }
}
BENCHMARK(BM_tools_against_the_program_alone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
