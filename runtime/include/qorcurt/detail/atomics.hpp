// Atomic functions of the CPU runtime (private: included by <qorcurt/runtime.hpp>).
// Blocks run in parallel on the worker pool, so every one is a real atomic
// read-modify-write of the addressed word (sequentially consistent, which on
// the usual CPUs costs no more than relaxed). The _block and _system forms are
// the same operations: one CPU memory serves every scope.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/atomics.hpp is private: include <qorcurt/runtime.hpp>"
#endif

namespace qorcurt::detail {

// Each function here returns the value the word held before the operation, so a caller can tell
// what it replaced. The templates in detail build load, compare-and-swap, exchange, minimum and
// maximum on the compiler's generic atomic builtins. The global overloads either forward to these
// or use a fetch builtin directly where one fits the type. Operations without such a builtin go
// through the retry loop of atomic_update. The macro at the end derives the scoped forms from the
// overloads declared above it.
template <typename T>
T atomic_load(T* address)
{
    T old;
    __atomic_load(address, &old, __ATOMIC_SEQ_CST);
    return old;
}

// Replaces *address by next(old) in one atomic step; returns old.
template <typename T, typename F>
T atomic_update(T* address, F next)
{
    // This load is only a first guess; the exchange below proves it still holds before anything is
    // stored.
    T old = atomic_load(address);
    T desired = next(old);
    // A failed exchange writes the current value into old, so desired is recomputed from fresh
    // data without another load. Under contention next runs several times, so it must have no side
    // effects. The comparison is on bytes, not with ==, so a stored NaN matches itself and the
    // loop can end.
    while (!__atomic_compare_exchange(address, &old, &desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        desired = next(old);
    return old;
}

template <typename T>
T atomic_cas(T* address, T compare, T value)
{
    // On failure the builtin overwrites compare with the current value; on success compare already
    // equals it. Either way it holds the old value: with 5 stored, compare 5 and value 9 store 9
    // and return 5; with 7 stored, nothing changes and 7 is returned.
    __atomic_compare_exchange(address, &compare, &value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return compare;
}

template <typename T>
T atomic_exchange(T* address, T value)
{
    T old;
    __atomic_exchange(address, &value, &old, __ATOMIC_SEQ_CST);
    return old;
}

template <typename T>
T atomic_min(T* a, T v)
{
    // The old value is written back when v is not smaller, so even a call that changes nothing
    // stores to the word.
    return atomic_update(a, [v](T old) { return v < old ? v : old; });
}

template <typename T>
T atomic_max(T* a, T v)
{
    return atomic_update(a, [v](T old) { return v > old ? v : old; });
}

}  // namespace qorcurt::detail

inline int atomicAdd(int* a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v)
{
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);
}
inline float atomicAdd(float* a, float v)
{
    // The fetch builtin takes no floating-point operand, hence the loop. Rounding depends on the
    // order in which threads get through, so a sum may differ between runs.
    return qorcurt::detail::atomic_update(a, [v](float old) { return old + v; });
}
inline double atomicAdd(double* a, double v)
{
    return qorcurt::detail::atomic_update(a, [v](double old) { return old + v; });
}

inline int atomicSub(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }
// Wraps below zero: subtracting 1 from 0 stores the largest unsigned int.
inline unsigned int atomicSub(unsigned int* a, unsigned int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }

inline int atomicExch(int* a, int v) { return qorcurt::detail::atomic_exchange(a, v); }
inline unsigned int atomicExch(unsigned int* a, unsigned int v) { return qorcurt::detail::atomic_exchange(a, v); }
inline unsigned long long atomicExch(unsigned long long* a, unsigned long long v)
{
    return qorcurt::detail::atomic_exchange(a, v);
}
inline float atomicExch(float* a, float v) { return qorcurt::detail::atomic_exchange(a, v); }

inline int atomicMin(int* a, int v) { return qorcurt::detail::atomic_min(a, v); }
inline unsigned int atomicMin(unsigned int* a, unsigned int v) { return qorcurt::detail::atomic_min(a, v); }
inline long long atomicMin(long long* a, long long v) { return qorcurt::detail::atomic_min(a, v); }
inline unsigned long long atomicMin(unsigned long long* a, unsigned long long v)
{
    return qorcurt::detail::atomic_min(a, v);
}
inline int atomicMax(int* a, int v) { return qorcurt::detail::atomic_max(a, v); }
// The overload decides the ordering: all bits set is the largest value here, but -1 for int.
inline unsigned int atomicMax(unsigned int* a, unsigned int v) { return qorcurt::detail::atomic_max(a, v); }
inline long long atomicMax(long long* a, long long v) { return qorcurt::detail::atomic_max(a, v); }
inline unsigned long long atomicMax(unsigned long long* a, unsigned long long v)
{
    return qorcurt::detail::atomic_max(a, v);
}

// ((old >= limit) ? 0 : old + 1), as the GPU counts in a ring of limit + 1.
inline unsigned int atomicInc(unsigned int* a, unsigned int limit)
{
    // With limit 3 the word goes 0, 1, 2, 3, 0; a stored 7 also becomes 0. Adding only below limit
    // means old + 1 cannot overflow.
    return qorcurt::detail::atomic_update(a, [limit](unsigned int old) { return old >= limit ? 0u : old + 1; });
}
// ((old == 0 || old > limit) ? limit : old - 1).
inline unsigned int atomicDec(unsigned int* a, unsigned int limit)
{
    // With limit 3 the word goes 3, 2, 1, 0, 3, and a stored 9 becomes 3. The test for 0 keeps old
    // - 1 from wrapping.
    return qorcurt::detail::atomic_update(
        a, [limit](unsigned int old) { return old == 0 || old > limit ? limit : old - 1; });
}

inline int atomicCAS(int* a, int compare, int v) { return qorcurt::detail::atomic_cas(a, compare, v); }
inline unsigned int atomicCAS(unsigned int* a, unsigned int compare, unsigned int v)
{
    return qorcurt::detail::atomic_cas(a, compare, v);
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long compare, unsigned long long v)
{
    return qorcurt::detail::atomic_cas(a, compare, v);
}
inline unsigned short atomicCAS(unsigned short* a, unsigned short compare, unsigned short v)
{
    // Compares and replaces just these two bytes, leaving a neighbouring short alone.
    return qorcurt::detail::atomic_cas(a, compare, v);
}

inline int atomicAnd(int* a, int v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicAnd(unsigned int* a, unsigned int v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
inline unsigned long long atomicAnd(unsigned long long* a, unsigned long long v)
{
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);
}
inline int atomicOr(int* a, int v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
// The returned old bits show whether this call set a bit first: or-ing 4 into 3 stores 7 and
// returns 3.
inline unsigned int atomicOr(unsigned int* a, unsigned int v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
inline unsigned long long atomicOr(unsigned long long* a, unsigned long long v)
{
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);
}
inline int atomicXor(int* a, int v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicXor(unsigned int* a, unsigned int v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }
inline unsigned long long atomicXor(unsigned long long* a, unsigned long long v)
{
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);
}

// The scoped forms take the same arguments, converted as for the plain ones.
#define QORCURT_SCOPED_ATOMIC(name)                         \
    template <typename... A>                                \
    inline auto name##_block(A... a)->decltype(name(a...))  \
    {                                                       \
        return name(a...);                                  \
    }                                                       \
    template <typename... A>                                \
    inline auto name##_system(A... a)->decltype(name(a...)) \
    {                                                       \
        return name(a...);                                  \
    }
// Arguments of built-in types bring no later declarations into lookup, so a scoped form sees only
// the overloads declared above this point. A new overload must go before it.
QORCURT_SCOPED_ATOMIC(atomicAdd)
QORCURT_SCOPED_ATOMIC(atomicSub)
QORCURT_SCOPED_ATOMIC(atomicExch)
QORCURT_SCOPED_ATOMIC(atomicMin)
QORCURT_SCOPED_ATOMIC(atomicMax)
QORCURT_SCOPED_ATOMIC(atomicInc)
QORCURT_SCOPED_ATOMIC(atomicDec)
QORCURT_SCOPED_ATOMIC(atomicCAS)
QORCURT_SCOPED_ATOMIC(atomicAnd)
QORCURT_SCOPED_ATOMIC(atomicOr)
QORCURT_SCOPED_ATOMIC(atomicXor)
#undef QORCURT_SCOPED_ATOMIC
