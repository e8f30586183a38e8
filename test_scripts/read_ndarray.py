#!/usr/bin/env python3
"""Reads the n-dimensional array files that fwrite_ndarray writes.

A file is a sequence of records, each an int32 ndim, ndim int32 extents and
the elements in C order, all little-endian. The extents are absent when ndim
is 0 or less, the elements when ndim is 0 or less or an extent is 0 or less.
The file does not say what type its elements are: pass it (float32 unless
told otherwise, the type of the library's random fills).

    python3 read_ndarray.py FILE [--dtype float32|float64|int32]

prints one line per record: its shape and the minimum, maximum, mean and
standard deviation of its elements.
"""

import argparse
import sys

import numpy as np

INT32 = np.dtype("<i4")


def _read_exactly(stream, nbytes, what):
    data = stream.read(nbytes)
    if len(data) != nbytes:
        raise ValueError(f"truncated record: {what} needs {nbytes} bytes, {len(data)} left")
    return data


def read_records(stream, dtype=np.float32):
    """Yields one numpy array per record of a binary stream."""
    dtype = np.dtype(dtype).newbyteorder("<")
    while True:
        head = stream.read(INT32.itemsize)
        if not head:
            return
        if len(head) != INT32.itemsize:
            raise ValueError("truncated record: incomplete ndim")
        ndim = int(np.frombuffer(head, INT32)[0])
        if ndim <= 0:
            yield np.empty((0,), dtype)
            continue
        dims = np.frombuffer(_read_exactly(stream, ndim * INT32.itemsize, "the extents"), INT32)
        shape = tuple(max(int(d), 0) for d in dims)
        count = int(np.prod(shape, dtype=np.int64))
        data = _read_exactly(stream, count * dtype.itemsize, "the elements") if count else b""
        yield np.frombuffer(data, dtype).reshape(shape)


def read_ndarray(path, dtype=np.float32):
    """Returns the list of arrays in the file at path, one per record."""
    with open(path, "rb") as stream:
        return list(read_records(stream, dtype))


def summary(array):
    """One line: shape, then min, max, mean and standard deviation."""
    if array.size == 0:
        return f"shape {array.shape}, empty"
    values = array.astype(np.float64)
    return (f"shape {array.shape}, min {values.min():.6g}, max {values.max():.6g}, "
            f"mean {values.mean():.6g}, std {values.std():.6g}")


def main(argv):
    parser = argparse.ArgumentParser(description="Summarise the records of an n-dimensional array file.")
    parser.add_argument("file")
    parser.add_argument("--dtype", default="float32", choices=["float32", "float64", "int32"])
    args = parser.parse_args(argv)
    try:
        records = read_ndarray(args.file, args.dtype)
    except (OSError, ValueError) as error:
        print(f"read_ndarray.py: {args.file}: {error}", file=sys.stderr)
        return 1
    for k, array in enumerate(records):
        print(f"record {k}: {summary(array)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
