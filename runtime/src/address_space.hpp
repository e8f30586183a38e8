// Address space for allocations: each is a mapping of its own, a guard page,
// the data pages and a guard page. Freed mappings stay inaccessible for a
// while (the quarantine), so that a late use faults and can be named; leaving
// it, a mapping is kept, still inaccessible, for the next allocation of its
// size, which then costs one system call. Small freed mappings keep their
// pages, up to a budget, so that their reuse takes no page faults either.
#pragma once

#include "allocations.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace qorcurt::internal {

inline std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A freed allocation in the quarantine.
struct freed_allocation {
    std::uintptr_t start;
    std::size_t bytes;
    std::size_t mapped;
    bool resident;  // its data pages are kept
};

// Not locked: device memory's lock guards it.
class address_space {
public:
    explicit address_space(std::size_t quarantine_limit) : quarantine_limit_(quarantine_limit) {}

    // A new mapping around data_bytes of data pages, readable, writable and
    // filled with the poison; its base, or 0 when the system has no room.
    std::uintptr_t map(std::size_t data_bytes);

    // Makes a freed allocation's addresses inaccessible, dropping its pages
    // unless it is small and the budget allows; the oldest ones become spares
    // once the quarantine is full.
    void quarantine(std::uintptr_t start, const allocation& a);

    // The quarantined mapping meeting [a, a + n), n >= 1, or null.
    const freed_allocation* freed_meeting(std::uintptr_t a, std::size_t n) const;

    // A memory pool keeps a freed allocation's mapping for a later allocation:
    // its pages stay, inaccessible, and it is freed memory to the checker.
    void hold(std::uintptr_t start, const allocation& a);
    // A held mapping in use again, readable, writable and poisoned; false
    // when the system refuses.
    bool reuse(const allocation& a);
    // A held mapping the pool lets go: into the quarantine.
    void let_go(std::uintptr_t start, const allocation& a);

private:
    struct spare {
        std::uintptr_t base;
        std::size_t mapped;
        bool resident;
    };

    static void* reserve(std::size_t mapped);
    void keep_spare(std::uintptr_t base, std::size_t mapped, bool resident);
    void* take_spare(std::size_t mapped, bool& resident);

    std::map<std::uintptr_t, freed_allocation> freed_;  // by mapping
    std::deque<std::uintptr_t> freed_order_;
    std::size_t quarantined_ = 0;
    std::size_t quarantine_limit_;
    std::deque<spare> spares_;        // oldest first
    std::size_t resident_bytes_ = 0;  // data pages kept by freed mappings
};

}  // namespace qorcurt::internal
