/// @file
/// Random fills of host buffers, spread over up to qorcu_defcputhreads CPU
/// threads when the buffer is large (util::qorcpu_cputhreading_threadplan).
/// Each worker draws from its own state, derived from the caller's with
/// rand_state_increment, and writes one contiguous block; on an AVX2 CPU it
/// draws its block in eight lanes of its one stream, with the same values and
/// final state as the plain loop (detail/hbuff_lanes.hpp). The runners take the
/// thread body and the generator as callables so that the per-element draw
/// inlines into the worker's loop.
#pragma once

#include "doriduz/qorcu_cputhreading.hpp"
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcurandom1.hpp"
#include "doriduz/detail/hbuff_lanes.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace doriduz::random {

///@{
/// Fill buffer[0 ... N-1] and return qorcu_success, or qorcu_failure when a
/// worker thread could not be started (its share keeps its old contents). A
/// null state draws from global_randstate. Up to 1024 elements the values are
/// exactly N consecutive draws from the state (2N engine steps for the normal
/// generators); a multi-threaded fill instead advances the state once, by
/// rand_state_increment(worker count), whatever N is. N <= 0 writes nothing.
/// A null buffer with N > 0 is refused: qorcu_failure, state untouched.
int hbuff_randint(int* buffer, const int& N, const int& low, const int& high, xs64ss_state* state);
int hbuff_randf(float* buffer, const int& N, xs64ss_state* state);
int hbuff_randnf(float* buffer, const int& N, xs64ss_state* state);
int hbuff_rand(double* buffer, const int& N, xs64ss_state* state);
int hbuff_randn(double* buffer, const int& N, xs64ss_state* state);
///@}

namespace detail {

struct index_range {
    std::int64_t begin;
    std::int64_t end;
};

/// Worker k of nthreads (>= 1) takes N / nthreads elements (at least 1); the
/// last one also takes the remainder.
inline index_range worker_share(const int k, const int nthreads, const std::int64_t N)
{
    const std::int64_t chunk = std::max<std::int64_t>(N / nthreads, 1);
    const std::int64_t begin = k * chunk;
    const std::int64_t end = k == nthreads - 1 ? N : std::min(begin + chunk, N);
    return {begin, end};
}

/// Decides how many workers a fill of N elements uses (the thread plan) and
/// starts them. A runner's last parameter, so that a test can stand in a fixed
/// worker count and a starter that the system refuses.
struct start_thread {
    int workers(const std::int64_t N) const { return util::qorcpu_cputhreading_threadplan(static_cast<int>(N)); }

    template <typename... Args>
    std::thread operator()(Args&&... args) const
    {
        return std::thread(std::forward<Args>(args)...);
    }
};

/// The common runner: run(k, nthreads, state) fills share k from state.
/// Returns 1 when every worker ran, -1 when some could not be started.
template <typename Run, typename Start>
int threaded_run(const std::int64_t N, xs64ss_state* state, const Run& run, Start& start)
{
    const int nthreads = start.workers(N);
    if (nthreads <= 1) {
        run(0, 1, state);
        return 1;
    }
    std::vector<xs64ss_state> states(nthreads, *state);
    std::vector<std::thread> workers(nthreads);  // not joinable = not started
    for (int k = 0; k < nthreads; ++k) rand_state_increment(k, &states[k]);
    rand_state_increment(nthreads, state);

    int result = 1;
    for (int k = 0; k < nthreads; ++k) {
        try {
            workers[k] = start(run, k, nthreads, &states[k]);
        } catch (const std::system_error&) {
            result = -1;
        } catch (const std::bad_alloc&) {
            result = -1;
        }
    }
    for (std::thread& w : workers)
        if (w.joinable()) w.join();
    return result;
}

}  // namespace detail

/// Fills worker k's share of buffer[0 ... N-1] (all of it for nthreads = 1)
/// with gen(state), in index order, and leaves state after the last draw.
template <typename Gen, typename T>
void rand_threadfunc1(int k, int nthreads, Gen gen, T* buffer, std::int64_t N, xs64ss_state* state)
{
    const detail::index_range share = detail::worker_share(k, nthreads, N);
    xs64ss_state s = *state;  // a local copy stays in registers: no store to buffer can alias it
    for (std::int64_t i = share.begin; i < share.end; ++i) buffer[i] = gen(&s);
    *state = s;
}

/// The same with gen(low, high, state).
template <typename Gen, typename T, typename U>
void rand_threadfunc2(int k, int nthreads, Gen gen, T* buffer, std::int64_t N, U low, U high, xs64ss_state* state)
{
    const detail::index_range share = detail::worker_share(k, nthreads, N);
    xs64ss_state s = *state;
    for (std::int64_t i = share.begin; i < share.end; ++i) buffer[i] = gen(low, high, &s);
    *state = s;
}

/// Runs body over the thread plan's workers: in the calling thread on state
/// itself for one worker; otherwise each worker on its own derived state,
/// after state has taken rand_state_increment(worker count). Returns 1 when
/// every worker was started, -1 otherwise (the others still ran and joined).
/// state must not be null.
template <typename Body, typename Gen, typename T, typename Start = detail::start_thread>
int hbuff_rand_threadedexec(Body body, Gen gen, T* buffer, std::int64_t N, xs64ss_state* state, Start start = {})
{
    const auto run = [=](int k, int nthreads, xs64ss_state* s) { body(k, nthreads, gen, buffer, N, s); };
    return detail::threaded_run(N, state, run, start);
}

/// The same, passing the range low, high through to the generator.
template <typename Body, typename Gen, typename T, typename U, typename Start = detail::start_thread>
int hbuff_rand_threadedexec2(Body body, Gen gen, T* buffer, std::int64_t N, U low, U high, xs64ss_state* state,
                             Start start = {})
{
    const auto run = [=](int k, int nthreads, xs64ss_state* s) { body(k, nthreads, gen, buffer, N, low, high, s); };
    return detail::threaded_run(N, state, run, start);
}

}  // namespace doriduz::random
