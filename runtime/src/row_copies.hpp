// Copies by rows (2D, and the 3D and array copies built on them): every row
// is checked before any byte moves.
#pragma once

#include "internal.hpp"

namespace qorcurt::internal {

// The checks of a copy of height rows of width bytes, dpitch bytes apart at
// dst and spitch bytes apart at src: the direction, the pitches, then each
// side's span (its rows and the bytes between them) inside one region. A
// span whose size or end overflows is cudaErrorInvalidValue.
cudaError_t check_rows(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                       std::size_t height, cudaMemcpyKind kind);
// The rows of a copy that check_rows passed.
cudaError_t copy_rows(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                      std::size_t height, cudaMemcpyKind kind);

// Host memory that is neither pinned nor registered: a queued copy from it
// reads its source at the call, one to it is complete when the call returns.
bool pageable_host(const void* p);

}  // namespace qorcurt::internal
