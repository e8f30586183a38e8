#include "doriduz/qorcurandom1_hbuff.hpp"

namespace doriduz::random {

namespace {

int fill_status(const int runner_result) { return runner_result == 1 ? qorcu_success : qorcu_failure; }

// Generators as lambdas, not function pointers, so the workers' loops inline them.
template <typename T, typename Gen>
int fill(T* buffer, const int N, xs64ss_state* state, Gen gen)
{
    return fill_status(
        hbuff_rand_threadedexec(rand_threadfunc1<Gen, T>, gen, buffer, std::int64_t{N}, detail::resolve_state(state)));
}

}  // namespace

int hbuff_randint(int* buffer, const int& N, const int& low, const int& high, xs64ss_state* state)
{
    const auto gen = [](const int& lo, const int& hi, xs64ss_state* s) { return randint(lo, hi, s); };
    return fill_status(hbuff_rand_threadedexec2(rand_threadfunc2<decltype(gen), int, int>, gen, buffer, std::int64_t{N},
                                                low, high, detail::resolve_state(state)));
}

int hbuff_randf(float* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, [](xs64ss_state* s) { return randf(s); });
}

int hbuff_randnf(float* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, [](xs64ss_state* s) { return randnf(s); });
}

int hbuff_rand(double* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, [](xs64ss_state* s) { return rand(s); });
}

int hbuff_randn(double* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, [](xs64ss_state* s) { return randn(s); });
}

}  // namespace doriduz::random
