/// @file
/// The n-dimensional array file: records appended one after another, each an
/// int32 ndim, ndim int32 extents (absent when ndim <= 0) and the elements in
/// memory order (absent when ndim <= 0 or an extent is <= 0), native byte order.
/// Also a writer of single arrays as .npy files. All host only, on host storage.
#pragma once

#include "doriduz/qorcuarray.hpp"

#include <cstdio>
#include <limits>

namespace doriduz {

/// Appends one record of shape's extents and buffer's host elements. The shape
/// counts as the product of its extents (0 with an extent <= 0, 1 when empty)
/// and must equal buffer->length. Returns qorcu_success once the whole record
/// is handed to the stream (not flushed); qorcu_failure with a printed message,
/// and nothing written, for a null argument, a size mismatch (an overflowing
/// shape is one) and a shape of no or more than ndarray_max_ndim dimensions,
/// which no record can hold; qorcu_failure also for a write that comes up short.
template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer);

/// Most dimensions a record holds: fwrite_ndarray writes no more, fread_ndarray
/// accepts no more.
constexpr int ndarray_max_ndim = 64;

/// Reads the next record into shape and buffer (host storage, replacing what
/// they held). Returns qorcu_success; qorcu_meh, silently and with nothing
/// changed, at the end of the stream before a record starts; qorcu_failure with
/// a printed message, outputs untouched, for a null argument, a read error, a
/// truncated record, an ndim outside 0 ... ndarray_max_ndim, or more elements
/// than max_elements (never more than a cuarray holds). A record of ndim 0 or
/// with an extent <= 0 holds no element; its extents are read as stored.
/// After a failure the stream stands wherever the bad record stopped it.
template <typename T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* buffer,
                  long max_elements = std::numeric_limits<int>::max());

/// Writes one array as a complete .npy file (float, double, int): format 1.0
/// (2.0 only when the header outgrows it), little-endian descr, C order, data
/// at a multiple of 64 bytes. An empty shape is a scalar of one element.
/// Returns qorcu_success, or qorcu_failure with a printed message for a null
/// argument, a negative extent, a size mismatch and a short write.
template <typename T>
int fwrite_npy(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer);

}  // namespace doriduz
