// 4x4 matrix product, determinant, inverse and matrix times vector, in double
// and float, against GLM doing the same work on the same matrices. Each pass
// runs over a batch small enough to stay in cache, so the arithmetic and not
// the memory is measured.
#include "doriduz/cuvec4.hpp"
#include "doriduz/cuvec4f.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#if DORIDUZ_HAVE_GLM
#include <glm/glm.hpp>
#endif

namespace {

// Times 4x4 operations of two libraries on one set of numbers. data() builds a seeded batch per
// set of types, glm_data() converts that batch to GLM's types, and run_batch times a function of
// an index over the batch. Both batches are local statics, built on first use and then shared by
// later benchmarks of the same types, so they are handed out const. The registrations at the end
// name each case operation/scalar/library.
constexpr int batch = 256;

// Draws in double whatever T is and converts afterwards, so one seed gives the float batch the
// same values as the double batch, apart from rounding.
template <typename T>
std::vector<T> seeded_values(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-2, 2);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(u(gen));
    return v;
}

// The same batch of matrices and vectors in both libraries' types: column k
// of a GLM matrix holds elements 4k..4k+3 of m, both being column-major.
template <typename M, typename V, typename T>
struct batch_data {
    std::vector<M> a, b;
    std::vector<V> v;

    batch_data()
    {
        // Each index owns 36 consecutive values: 16 for a, 16 for b and 4 for v. For i = 2, a
        // starts at 72, b at 88, and v takes 104 to 107. A change to this layout must change the
        // 36 in the size and in every offset.
        const std::vector<T> x = seeded_values<T>(batch * 36, 2024);
        for (int i = 0; i < batch; ++i) {
            a.push_back(M(&x[i * 36]));
            b.push_back(M(&x[i * 36 + 16]));
            v.emplace_back(x[i * 36 + 32], x[i * 36 + 33], x[i * 36 + 34], x[i * 36 + 35]);
        }
    }
};

// One batch exists per combination of M, V and T. The benchmarks call this before run_batch, so
// even the first call, which builds the batch, stays outside the timed loop.
template <typename M, typename V, typename T>
const batch_data<M, V, T>& data()
{
    static const batch_data<M, V, T> d;
    return d;
}

template <typename Out, typename F>
void run_batch(benchmark::State& state, F&& f)
{
    std::vector<Out> out(batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) out[i] = f(i);
        // Together these two calls make the compiler treat the results as used, so it must carry
        // out the stores of each pass.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts single operations, not passes: 10 iterations are 2560 items.
    state.SetItemsProcessed(state.iterations() * batch);
}

template <typename M, typename V, typename T>
void BM_doriduz_product(benchmark::State& state)
{
    const auto& d = data<M, V, T>();
    run_batch<M>(state, [&](int i) { return d.a[i] * d.b[i]; });
}

template <typename M, typename V, typename T>
void BM_doriduz_det(benchmark::State& state)
{
    // Plain auto drops the const and the reference, so this is a modifiable copy of the shared
    // vector, made before timing starts. The member calls below run on its elements and leave the
    // shared batch alone.
    auto a = data<M, V, T>().a;
    run_batch<T>(state, [&](int i) { return a[i].det(); });
}

template <typename M, typename V, typename T>
void BM_doriduz_inverse(benchmark::State& state)
{
    // Copied as for det. Each pass calls inverse() on the same 256 objects again.
    auto a = data<M, V, T>().a;
    run_batch<M>(state, [&](int i) { return a[i].inverse(); });
}

template <typename M, typename V, typename T>
void BM_doriduz_mat_vec(benchmark::State& state)
{
    const auto& d = data<M, V, T>();
    run_batch<V>(state, [&](int i) { return d.a[i] * d.v[i]; });
}

#if DORIDUZ_HAVE_GLM

template <typename GM, typename GV, typename M, typename V, typename T>
struct glm_batch {
    std::vector<GM> a, b;
    std::vector<GV> v;

    glm_batch()
    {
        // Converts the existing batch instead of drawing again, which is what gives both libraries
        // equal inputs. If no benchmark has used that batch yet, this call builds it.
        const batch_data<M, V, T>& d = data<M, V, T>();
        for (int i = 0; i < batch; ++i) {
            a.push_back(to_glm(d.a[i]));
            b.push_back(to_glm(d.b[i]));
            v.emplace_back(d.v[i].x, d.v[i].y, d.v[i].z, d.v[i].w);
        }
    }
    static GM to_glm(const M& A)
    {
        GM G;
        // G[j] is column j, so m[6] goes to G[1][2], the third row of the second column. The loops
        // assign all 16 elements, so what G held before does not matter.
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) G[j][i] = A.m[i + 4 * j];
        return G;
    }
};

template <typename GM, typename GV, typename M, typename V, typename T>
const glm_batch<GM, GV, M, V, T>& glm_data()
{
    static const glm_batch<GM, GV, M, V, T> d;
    return d;
}

template <typename GM, typename GV, typename M, typename V, typename T>
void BM_glm_product(benchmark::State& state)
{
    const auto& d = glm_data<GM, GV, M, V, T>();
    run_batch<GM>(state, [&](int i) { return d.a[i] * d.b[i]; });
}

template <typename GM, typename GV, typename M, typename V, typename T>
void BM_glm_det(benchmark::State& state)
{
    // GLM's determinant and inverse are free functions that take a const matrix, so these
    // benchmarks read the shared batch directly, with no copy.
    const auto& d = glm_data<GM, GV, M, V, T>();
    run_batch<T>(state, [&](int i) { return glm::determinant(d.a[i]); });
}

template <typename GM, typename GV, typename M, typename V, typename T>
void BM_glm_inverse(benchmark::State& state)
{
    const auto& d = glm_data<GM, GV, M, V, T>();
    run_batch<GM>(state, [&](int i) { return glm::inverse(d.a[i]); });
}

template <typename GM, typename GV, typename M, typename V, typename T>
void BM_glm_mat_vec(benchmark::State& state)
{
    const auto& d = glm_data<GM, GV, M, V, T>();
    run_batch<GV>(state, [&](int i) { return d.a[i] * d.v[i]; });
}

#endif

// Name replaces the long name made from the template arguments. With the shared prefix, a filter
// such as det/float picks that case for both libraries.
BENCHMARK(BM_doriduz_product<doriduz::cumat4, doriduz::cuvec4, double>)->Name("product/double/doriduz");
BENCHMARK(BM_doriduz_product<doriduz::cumat4f, doriduz::cuvec4f, float>)->Name("product/float/doriduz");
BENCHMARK(BM_doriduz_det<doriduz::cumat4, doriduz::cuvec4, double>)->Name("det/double/doriduz");
BENCHMARK(BM_doriduz_det<doriduz::cumat4f, doriduz::cuvec4f, float>)->Name("det/float/doriduz");
BENCHMARK(BM_doriduz_inverse<doriduz::cumat4, doriduz::cuvec4, double>)->Name("inverse/double/doriduz");
BENCHMARK(BM_doriduz_inverse<doriduz::cumat4f, doriduz::cuvec4f, float>)->Name("inverse/float/doriduz");
BENCHMARK(BM_doriduz_mat_vec<doriduz::cumat4, doriduz::cuvec4, double>)->Name("mat_vec/double/doriduz");
BENCHMARK(BM_doriduz_mat_vec<doriduz::cumat4f, doriduz::cuvec4f, float>)->Name("mat_vec/float/doriduz");

#if DORIDUZ_HAVE_GLM
// The five arguments in the order the GLM templates expect: GM, GV, M, V, T. All must use the same
// scalar type, since the GLM batch is filled from the batch of M, V and T.
#define DORIDUZ_GLM_DOUBLE glm::dmat4, glm::dvec4, doriduz::cumat4, doriduz::cuvec4, double
#define DORIDUZ_GLM_FLOAT glm::mat4, glm::vec4, doriduz::cumat4f, doriduz::cuvec4f, float
BENCHMARK(BM_glm_product<DORIDUZ_GLM_DOUBLE>)->Name("product/double/glm");
BENCHMARK(BM_glm_product<DORIDUZ_GLM_FLOAT>)->Name("product/float/glm");
BENCHMARK(BM_glm_det<DORIDUZ_GLM_DOUBLE>)->Name("det/double/glm");
BENCHMARK(BM_glm_det<DORIDUZ_GLM_FLOAT>)->Name("det/float/glm");
BENCHMARK(BM_glm_inverse<DORIDUZ_GLM_DOUBLE>)->Name("inverse/double/glm");
BENCHMARK(BM_glm_inverse<DORIDUZ_GLM_FLOAT>)->Name("inverse/float/glm");
BENCHMARK(BM_glm_mat_vec<DORIDUZ_GLM_DOUBLE>)->Name("mat_vec/double/glm");
BENCHMARK(BM_glm_mat_vec<DORIDUZ_GLM_FLOAT>)->Name("mat_vec/float/glm");
#endif

}  // namespace

BENCHMARK_MAIN();
