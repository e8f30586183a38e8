#include "doriduz/qorcurandom1_hbuff.hpp"

namespace doriduz::random {

namespace {

int fill_status(const int runner_result) { return runner_result == 1 ? qorcu_success : qorcu_failure; }

// A worker's body: its share of the buffer, handed to the laned share fill
// with the range (if any) and the worker's state.
constexpr auto share_body = [](int k, int nthreads, auto fill_share, auto* buffer, std::int64_t N,
                               auto... range_and_state) {
    const detail::index_range share = detail::worker_share(k, nthreads, N);
    fill_share(buffer + share.begin, share.end - share.begin, range_and_state...);
};

template <typename T>
int fill(T* buffer, const int N, xs64ss_state* state, void (*fill_share)(T*, std::int64_t, xs64ss_state*))
{
    if (buffer == nullptr && N > 0) return qorcu_failure;
    return fill_status(
        hbuff_rand_threadedexec(share_body, fill_share, buffer, std::int64_t{N}, detail::resolve_state(state)));
}

}  // namespace

int hbuff_randint(int* buffer, const int& N, const int& low, const int& high, xs64ss_state* state)
{
    if (buffer == nullptr && N > 0) return qorcu_failure;
    return fill_status(hbuff_rand_threadedexec2(share_body, doriduz::detail::share_randint, buffer, std::int64_t{N},
                                                low, high, detail::resolve_state(state)));
}

int hbuff_randf(float* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, doriduz::detail::share_randf);
}

int hbuff_randnf(float* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, doriduz::detail::share_randnf);
}

int hbuff_rand(double* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, doriduz::detail::share_rand);
}

int hbuff_randn(double* buffer, const int& N, xs64ss_state* state)
{
    return fill(buffer, N, state, doriduz::detail::share_randn);
}

}  // namespace doriduz::random
