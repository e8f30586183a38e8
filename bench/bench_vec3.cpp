// The 3-D vector and matrix functions against GLM doing the same work on the
// same data, in double and float: dot, cross, normalize, 3x3 product,
// determinant, inverse and matrix times vector. Each benchmark runs one
// operation over 1024 cached inputs and stores every result.
#include "doriduz/cuvec3.hpp"
#include "doriduz/cuvec3f.hpp"

#include <benchmark/benchmark.h>

#if DORIDUZ_HAVE_GLM
#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>
#endif

#include <cstddef>
#include <random>
#include <vector>

namespace {

// Times small vector and matrix operations through benchmark templates, each instantiated per
// side, a struct that puts one library's types and calls behind common names. A benchmark builds
// the inputs for its side, then gives run a function of an index, which run calls for all N inputs
// in each timed pass. The generator starts from the same seed for every side, so sides with the
// same scalar compute on the same numbers. Another library joins by supplying a side and a line in
// VEC3_BENCH.
constexpr std::size_t N = 1024;

// A side needs the three type names and the seven static functions. The two products are not among
// them: those benchmarks use operator* of the types directly.
struct doriduz_double {
    using scalar = double;
    using vec = doriduz::cuvec3;
    using mat = doriduz::cumat3;
    static vec make_vec(const scalar* p) { return vec(p[0], p[1], p[2]); }
    static mat make_mat(const scalar* column_major) { return mat(column_major); }
    static scalar dot(const vec& a, const vec& b) { return doriduz::cuvec3_dot(a, b); }
    static vec cross(const vec& a, const vec& b) { return doriduz::cuvec3_cross(a, b); }
    static vec normalize(const vec& v) { return doriduz::cuvec3_normalize(v); }
    // The matrix comes by value, so det() and inverse() run on a local, non-const copy while the
    // inputs stay const. Any cost of that copy falls inside the timed call.
    static scalar det(mat A) { return A.det(); }
    static mat inverse(mat A) { return A.inverse(); }
};

struct doriduz_float {
    using scalar = float;
    using vec = doriduz::cuvec3f;
    using mat = doriduz::cumat3f;
    static vec make_vec(const scalar* p) { return vec(p[0], p[1], p[2]); }
    static mat make_mat(const scalar* column_major) { return mat(column_major); }
    static scalar dot(const vec& a, const vec& b) { return doriduz::cuvec3f_dot(a, b); }
    static vec cross(const vec& a, const vec& b) { return doriduz::cuvec3f_cross(a, b); }
    static vec normalize(const vec& v) { return doriduz::cuvec3f_normalize(v); }
    static scalar det(mat A) { return A.det(); }
    static mat inverse(mat A) { return A.inverse(); }
};

#if DORIDUZ_HAVE_GLM
template <typename T>
struct glm_side {
    using scalar = T;
    using vec = glm::vec<3, T, glm::defaultp>;
    using mat = glm::mat<3, 3, T, glm::defaultp>;
    // make_vec3 and make_mat3 take 3 and 9 consecutive scalars. GLM stores whole columns, so
    // element 3 of the array is the top of the second column.
    static vec make_vec(const scalar* p) { return glm::make_vec3(p); }
    static mat make_mat(const scalar* column_major) { return glm::make_mat3(column_major); }
    static scalar dot(const vec& a, const vec& b) { return glm::dot(a, b); }
    static vec cross(const vec& a, const vec& b) { return glm::cross(a, b); }
    static vec normalize(const vec& v) { return glm::normalize(v); }
    static scalar det(const mat& A) { return glm::determinant(A); }
    static mat inverse(const mat& A) { return glm::inverse(A); }
};
using glm_double = glm_side<double>;
using glm_float = glm_side<float>;
#endif

// The same seeded values for every side: vectors and well-conditioned matrices.
template <typename Side>
struct inputs {
    // Parallel arrays of N entries: a benchmark combines entries of equal index, such as a[i] with
    // b[i] or A[i] with a[i].
    std::vector<typename Side::vec> a, b;
    std::vector<typename Side::mat> A, B;

    inputs()
    {
        using T = typename Side::scalar;
        // The distribution may take a different number of generator values for float than for
        // double, so compare results between sides of one scalar type, not across types.
        std::mt19937 gen(12345u);
        std::uniform_real_distribution<T> u(-1, 1);
        for (std::size_t i = 0; i < N; ++i) {
            // Each index draws 24 values in the order v, w, m, n. Reordering or adding a draw
            // changes all the data after it.
            T v[3], w[3], m[9], n[9];
            for (T& x : v) x = u(gen);
            for (T& x : w) x = u(gen);
            for (T& x : m) x = u(gen);
            for (T& x : n) x = u(gen);
            // Elements 0, 4 and 8 are the diagonal. Adding 3 moves them from -1..1 to 2..4, while
            // the others stay within -1..1, which keeps the matrices given to det and inverse away
            // from singular ones. B gets no shift, as it is only a right-hand factor.
            m[0] += 3, m[4] += 3, m[8] += 3;
            a.push_back(Side::make_vec(v));
            b.push_back(Side::make_vec(w));
            A.push_back(Side::make_mat(m));
            B.push_back(Side::make_mat(n));
        }
    }
};

// Runs result[i] = f(i) over all inputs per iteration; the stores are kept.
template <typename Out, typename F>
void run(benchmark::State& state, F f)
{
    // Allocated before the loop, so the timing covers only the calls and stores.
    std::vector<Out> out(N);
    for (auto _ : state) {
        for (std::size_t i = 0; i < N; ++i) out[i] = f(i);
        // The pointer escapes here, and the clobber then counts as a read of all memory. Without
        // the pair the compiler could drop stores that the next pass overwrites.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // One iteration is N operations: the reported time is for 1024 of them, while items per second
    // counts single ones.
    state.SetItemsProcessed(static_cast<long long>(state.iterations() * N));
}

template <typename Side>
void BM_vec3_dot(benchmark::State& state)
{
    // Built before run starts the timed loop, so generating the data is not measured.
    const inputs<Side> in;
    run<typename Side::scalar>(state, [&](std::size_t i) { return Side::dot(in.a[i], in.b[i]); });
}

template <typename Side>
void BM_vec3_cross(benchmark::State& state)
{
    const inputs<Side> in;
    run<typename Side::vec>(state, [&](std::size_t i) { return Side::cross(in.a[i], in.b[i]); });
}

template <typename Side>
void BM_vec3_normalize(benchmark::State& state)
{
    const inputs<Side> in;
    run<typename Side::vec>(state, [&](std::size_t i) { return Side::normalize(in.a[i]); });
}

template <typename Side>
void BM_mat3_product(benchmark::State& state)
{
    const inputs<Side> in;
    run<typename Side::mat>(state, [&](std::size_t i) { return in.A[i] * in.B[i]; });
}

template <typename Side>
void BM_mat3_det(benchmark::State& state)
{
    const inputs<Side> in;
    run<typename Side::scalar>(state, [&](std::size_t i) { return Side::det(in.A[i]); });
}

template <typename Side>
void BM_mat3_inverse(benchmark::State& state)
{
    const inputs<Side> in;
    run<typename Side::mat>(state, [&](std::size_t i) { return Side::inverse(in.A[i]); });
}

template <typename Side>
void BM_mat3_times_vec3(benchmark::State& state)
{
    const inputs<Side> in;
    run<typename Side::vec>(state, [&](std::size_t i) { return in.A[i] * in.a[i]; });
}

#if DORIDUZ_HAVE_GLM
// Puts the two libraries next to each other for each scalar type. The last line has no semicolon
// because the line using the macro supplies it.
#define VEC3_BENCH(fn)                      \
    BENCHMARK_TEMPLATE(fn, doriduz_double); \
    BENCHMARK_TEMPLATE(fn, glm_double);     \
    BENCHMARK_TEMPLATE(fn, doriduz_float);  \
    BENCHMARK_TEMPLATE(fn, glm_float)
#else
#define VEC3_BENCH(fn)                      \
    BENCHMARK_TEMPLATE(fn, doriduz_double); \
    BENCHMARK_TEMPLATE(fn, doriduz_float)
#endif

VEC3_BENCH(BM_vec3_dot);
VEC3_BENCH(BM_vec3_cross);
VEC3_BENCH(BM_vec3_normalize);
VEC3_BENCH(BM_mat3_product);
VEC3_BENCH(BM_mat3_det);
VEC3_BENCH(BM_mat3_inverse);
VEC3_BENCH(BM_mat3_times_vec3);

}  // namespace

BENCHMARK_MAIN();
