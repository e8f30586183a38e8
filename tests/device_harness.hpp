// Host-versus-device comparison for every family: a record maps one case to
// one result, the host and a grid-stride kernel evaluate it over a table of
// cases, and each result element is compared under the rounding rule of the
// operation that made it.
//
//   struct norm_record {  // trivially copyable; input and output are plain data
//       using input = cuvec3;
//       using output = double;
//       QORCU_HD output operator()(const input& v) const { return cuvec3_norm(v); }
//   };
//   compare_with_host(norm_record{}, cases,
//                     [](element_check& check, const cuvec3&, const double& device, const double& host) {
//                         check("norm", device, host, contracted(sum_of_products_ulps(3)));
//                     });
//
// Outputs start as NaN (all bytes 0xFF), so a case that never ran fails by name.
#pragma once

#include "support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

// 1 when nvcc may contract a*b + c into one fused operation in device code;
// the build sets it from the QORCU_DEVICE_FMA option.
#ifndef QORCU_DEVICE_FMA
#error "device_harness.hpp: the build defines QORCU_DEVICE_FMA to 0 or 1"
#endif

namespace doriduz_test {

// How a result may differ between the host and a GPU.
enum class rounding {
    exact,       // one rounding per operation, no contraction: same bits everywhere
    contracted,  // sums of products: same bits unless the device fuses them
    chaotic,     // contracted, then iterated (hashes): a fused result may be any value
    libm,        // the GPU's math functions round differently from the host's
};

// With a GPU, |device - host| <= ulps units in the last place of
// max(|host|, scale); scale is the size of the terms where a formula cancels.
struct tolerance {
    rounding kind;
    unsigned ulps;
    double scale;
};

constexpr tolerance exact() { return {rounding::exact, 0, 0}; }
constexpr tolerance contracted(unsigned ulps, double scale = 0) { return {rounding::contracted, ulps, scale}; }
constexpr tolerance chaotic() { return {rounding::chaotic, 0, 0}; }
constexpr tolerance libm(unsigned ulps, double scale = 0) { return {rounding::libm, ulps, scale}; }

// A polynomial whose every monomial passes through at most r roundings stays
// within gamma_r * S of the exact value however it is contracted (a fused
// multiply-add removes a rounding, never adds one), S the sum of the
// monomials' magnitudes. Two evaluations differ by 2 * gamma_r * S, under
// 2r ulps of S; one more for gamma's second-order term.
constexpr unsigned sum_of_products_ulps(unsigned roundings) { return 2 * roundings + 1; }

// One call of sin, cos, exp, log or atan2: the toolkit documents at most 2
// ulps for each in double (1 for logf, 3 for atan2f) and the host's libm
// stays within 1.
constexpr unsigned math_function_ulps = 4;

// Results of several math functions and products (complex functions, the
// normal deviates, angles), which cancel near their zeros at O(1) scale: 64
// ulps of max(|host|, 1), the slack of a dozen chained calls.
constexpr unsigned composite_ulps = 64;

template <typename T>
using same_size_uint = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

// Maps the bits onto an unsigned order that follows the values, so that
// neighbouring values differ by 1 (and -0 and +0 by 1).
template <typename T>
same_size_uint<T> ordered_bits(T v)
{
    const auto u = bits<same_size_uint<T>>(v);
    const same_size_uint<T> sign = same_size_uint<T>(1) << (8 * sizeof(T) - 1);
    return (u & sign) != 0 ? ~u : u | sign;
}

// Distance in units in the last place between two non-NaN values.
template <typename T>
same_size_uint<T> ulp_distance(T a, T b)
{
    const same_size_uint<T> oa = ordered_bits(a);
    const same_size_uint<T> ob = ordered_bits(b);
    return oa > ob ? oa - ob : ob - oa;
}

// The spacing of T at |x|: the unit in its last place.
template <typename T>
T ulp_at(T x)
{
    constexpr T largest = std::numeric_limits<T>::max();
    x = std::fmin(std::fabs(x), largest);
    return x == largest ? largest - std::nextafter(largest, T(0)) : std::nextafter(x, largest) - x;
}

// |a - b| at most ulps units in the last place of max(|b|, scale).
template <typename T>
bool within_ulps(T a, T b, unsigned ulps, double scale)
{
    return std::fabs(a - b) <= static_cast<T>(ulps) * ulp_at(std::fmax(std::fabs(b), static_cast<T>(scale)));
}

// Within tol of host: the policy of this build. Non-finite results must agree
// exactly in every build (a GPU overflows and meets NaN as the host does).
template <typename T>
bool within(T device, T host, const tolerance& tol)
{
    static_assert(std::is_floating_point_v<T>, "within: floating-point results only");
    if (same_value(device, host)) return true;
    const bool bounded =
        QORCU_BACKEND_CUDA && ((tol.kind == rounding::contracted && QORCU_DEVICE_FMA) || tol.kind == rounding::libm);
    const bool any_value = QORCU_BACKEND_CUDA && QORCU_DEVICE_FMA && tol.kind == rounding::chaotic;
    if (!std::isfinite(device) || !std::isfinite(host))
        return any_value && std::isnan(device) == std::isnan(host) && std::isinf(device) == std::isinf(host);
    if (any_value) return true;
    if (!bounded) return false;
    return within_ulps(device, host, tol.ulps, tol.scale);
}

// Checks the elements of one case; every failure names the case and the element.
class element_check {
public:
    explicit element_check(std::size_t index) : index_(index) {}

    template <typename T>
    void operator()(const char* name, T device, T host, const tolerance& tol = exact())
    {
        if constexpr (std::is_floating_point_v<T>) {
            if (within(device, host, tol)) return;
            ADD_FAILURE() << "case " << index_ << ", " << name << ": device " << exact_text(device) << ", host "
                          << exact_text(host) << " (" << ulp_distance(device, host) << " ulps apart, "
                          << (tol.kind == rounding::exact ? "exact" : "bounded") << " rule)";
        } else {
            static_assert(std::is_integral_v<T>, "element_check: numbers only");
            if (device == host) return;
            ADD_FAILURE() << "case " << index_ << ", " << name << ": device " << device << ", host " << host;
        }
    }

private:
    std::size_t index_;
};

// A fixed number of results of one type, for records that write a list.
template <typename T, int N>
struct result_list {
    T v[N];
};

// Consecutive elements of a result_list under one rule: count elements named
// name, compared as single precision when single is set (floats written as doubles).
struct element_group {
    const char* name;
    int count;
    tolerance tol;
    bool single = false;
};

template <typename T, int N>
void check_groups(element_check& check, const result_list<T, N>& device, const result_list<T, N>& host,
                  std::initializer_list<element_group> groups)
{
    int k = 0;
    for (const element_group& g : groups) {
        for (int e = 0; e < g.count && k < N; ++e, ++k) {
            const std::string name = std::string(g.name) + "[" + std::to_string(e) + "]";
            if (g.single)
                check(name.c_str(), static_cast<float>(device.v[k]), static_cast<float>(host.v[k]), g.tol);
            else
                check(name.c_str(), device.v[k], host.v[k], g.tol);
        }
    }
    EXPECT_EQ(k, N) << "the groups do not cover the record";
}

// The size of a case's data for the scales above: its largest finite
// magnitude, at least 1.
inline double largest_magnitude(const double* v, int n)
{
    double m = 1;
    for (int k = 0; k < n; ++k)
        if (std::isfinite(v[k])) m = std::fmax(m, std::fabs(v[k]));
    return m;
}

// The scale of an inverse's elements: perturbing the n x n matrix by its
// rounding moves the inverse by inverse * perturbation * inverse, so the
// cofactors' and determinant's bounds act at n^2 * |A| * |inverse|^2.
inline double inverse_scale(double matrix_magnitude, const double* inverse, int n)
{
    const double m = largest_magnitude(inverse, n * n);
    return n * n * matrix_magnitude * m * m;
}

template <typename Record, typename In, typename Out>
__global__ void each_case_kf(Record record, const In* in, long long n, Out* out)
{
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    for (long long k = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; k < n; k += stride)
        out[k] = record(in[k]);
}

constexpr unsigned char never_ran = 0xFF;

// Evaluates record on every case on the host and in a kernel of nblocks x
// nthreads threads (fewer than the cases, so the grid strides), then calls
// compare(check, case, device, host) for each case that ran.
template <typename Record, typename Compare>
void compare_with_host(const Record& record, const std::vector<typename Record::input>& cases, Compare compare,
                       int nblocks = 4, int nthreads = 32)
{
    using In = typename Record::input;
    using Out = typename Record::output;
    static_assert(
        std::is_trivially_copyable_v<Record> && std::is_trivially_copyable_v<In> && std::is_trivially_copyable_v<Out>,
        "compare_with_host: records and their data travel by bytes");
    ASSERT_FALSE(cases.empty());
    std::vector<Out> sentinel(cases.size());
    std::memset(static_cast<void*>(sentinel.data()), never_ran, sentinel.size() * sizeof(Out));
    const device_vector<In> din(cases);
    const device_vector<Out> dout(sentinel);
    doriduz::launch(each_case_kf<Record, In, Out>, nblocks, nthreads, record, static_cast<const In*>(din.get()),
                    static_cast<long long>(cases.size()), dout.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<Out> device = dout.to_host();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        if (std::memcmp(&device[k], &sentinel[k], sizeof(Out)) == 0) {
            ADD_FAILURE() << "case " << k << " never ran";
            continue;
        }
        element_check check(k);
        compare(check, cases[k], device[k], record(cases[k]));
    }
}

}  // namespace doriduz_test
