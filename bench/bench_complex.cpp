// The complex types against std::complex on the same inputs: product and
// quotient (ours without the standard type's NaN recovery and scaling), exp,
// log and pow, in double and float, over a block of 4096 numbers per pass.
#include "doriduz/qorcu_comp128.hpp"
#include "doriduz/qorcu_comp64.hpp"

#include <benchmark/benchmark.h>

#include <complex>
#include <cstddef>
#include <random>
#include <vector>

namespace {

using doriduz::cmp::cucomp128;
using doriduz::cmp::cucomp64;
using std_complex128 = std::complex<double>;
using std_complex64 = std::complex<float>;

constexpr std::size_t block = 4096;

template <typename C>
struct part_of {
    using type = typename C::value_type;
};
template <>
struct part_of<cucomp128> {
    using type = double;
};
template <>
struct part_of<cucomp64> {
    using type = float;
};

// The same seeded values for every type: parts of magnitude 0.05 to 4, so
// that quotients, logarithms and powers stay in the ordinary range.
template <typename C>
std::vector<C> seeded_block(unsigned seed)
{
    using R = typename part_of<C>::type;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> magnitude(0.05, 4.0);
    const auto part = [&] {
        const double m = magnitude(gen);
        return static_cast<R>(gen() % 2 ? m : -m);
    };
    std::vector<C> v;
    v.reserve(block);
    for (std::size_t k = 0; k < block; ++k) {
        const R re = part();
        const R im = part();
        v.emplace_back(re, im);
    }
    return v;
}

// The operations, found by argument-dependent lookup for ours and in std for
// the standard type, so both sides inline the same way.
struct multiply {
    template <typename C>
    C operator()(const C& a, const C& b) const
    {
        return a * b;
    }
};
struct divide {
    template <typename C>
    C operator()(const C& a, const C& b) const
    {
        return a / b;
    }
};
struct power {
    template <typename C>
    C operator()(const C& a, const C& b) const
    {
        using std::pow;
        return pow(a, b);
    }
};
struct exponential {
    template <typename C>
    C operator()(const C& z) const
    {
        using std::exp;
        return exp(z);
    }
};
struct logarithm {
    template <typename C>
    C operator()(const C& z) const
    {
        using std::log;
        return log(z);
    }
};

template <typename C, typename Op>
void unary(benchmark::State& state)
{
    const std::vector<C> in = seeded_block<C>(11u);
    std::vector<C> out(block);
    const Op op;
    for (auto _ : state) {
        for (std::size_t k = 0; k < block; ++k) out[k] = op(in[k]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * block));
}

template <typename C, typename Op>
void binary(benchmark::State& state)
{
    const std::vector<C> a = seeded_block<C>(11u);
    const std::vector<C> b = seeded_block<C>(12u);
    std::vector<C> out(block);
    const Op op;
    for (auto _ : state) {
        for (std::size_t k = 0; k < block; ++k) out[k] = op(a[k], b[k]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * block));
}

BENCHMARK_TEMPLATE(binary, cucomp128, multiply);
BENCHMARK_TEMPLATE(binary, std_complex128, multiply);
BENCHMARK_TEMPLATE(binary, cucomp128, divide);
BENCHMARK_TEMPLATE(binary, std_complex128, divide);
BENCHMARK_TEMPLATE(unary, cucomp128, exponential);
BENCHMARK_TEMPLATE(unary, std_complex128, exponential);
BENCHMARK_TEMPLATE(unary, cucomp128, logarithm);
BENCHMARK_TEMPLATE(unary, std_complex128, logarithm);
BENCHMARK_TEMPLATE(binary, cucomp128, power);
BENCHMARK_TEMPLATE(binary, std_complex128, power);

BENCHMARK_TEMPLATE(binary, cucomp64, multiply);
BENCHMARK_TEMPLATE(binary, std_complex64, multiply);
BENCHMARK_TEMPLATE(binary, cucomp64, divide);
BENCHMARK_TEMPLATE(binary, std_complex64, divide);
BENCHMARK_TEMPLATE(unary, cucomp64, exponential);
BENCHMARK_TEMPLATE(unary, std_complex64, exponential);
BENCHMARK_TEMPLATE(unary, cucomp64, logarithm);
BENCHMARK_TEMPLATE(unary, std_complex64, logarithm);
BENCHMARK_TEMPLATE(binary, cucomp64, power);
BENCHMARK_TEMPLATE(binary, std_complex64, power);

}  // namespace

BENCHMARK_MAIN();
