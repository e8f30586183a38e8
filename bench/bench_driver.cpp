// What building with qorcurt-cc costs against the host compiler alone: both
// compile the same source to an object at -O2, in interleaved rounds (the
// order alternating), and the figures are the medians of the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double seconds_to_run(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::abort();  // a broken build is no figure
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_compile_driver_against_host_compiler(benchmark::State& state)
{
    const std::string object = " -c " BENCH_SOURCE " -o /dev/null";
    const std::string host =
        std::string(BENCH_CXX) +
        " -x c++ -std=c++17 -O2 -isystem " QORCURT_INCLUDE "/qorcurt/cuda -isystem " QORCURT_INCLUDE + object;
    const std::string driver = std::string(QORCURT_CC_PATH) + " -ccbin " BENCH_CXX " -O2" + object;
    constexpr int rounds = 9;
    std::vector<double> host_s, driver_s, ratios;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            const bool host_first = r % 2 == 0;
            const double first = seconds_to_run(host_first ? host : driver);
            const double second = seconds_to_run(host_first ? driver : host);
            host_s.push_back(host_first ? first : second);
            driver_s.push_back(host_first ? second : first);
            ratios.push_back(driver_s.back() / host_s.back());
        }
    }
    state.counters["host_compiler_s"] = median(host_s);
    state.counters["driver_s"] = median(driver_s);
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_compile_driver_against_host_compiler)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
