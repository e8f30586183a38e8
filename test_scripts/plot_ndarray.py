#!/usr/bin/env python3
"""Draws a histogram of every record of an n-dimensional array file.

    python3 plot_ndarray.py FILE [--dtype float32|float64|int32] [--prefix OUT] [--bins N]

writes OUT_record<k>.png for record k (OUT defaults to FILE without its
extension), so that one sees at a glance whether, for example, the self-check's
first record is uniform on [0, 1] and its second standard normal.
"""

import argparse
import os
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")  # files only; no display needed
import matplotlib.pyplot as plt  # noqa: E402

sys.dont_write_bytecode = True  # leave no cache beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from read_ndarray import read_ndarray, summary  # noqa: E402


def plot_record(array, title, path, bins):
    figure, axes = plt.subplots(figsize=(7, 4.5))
    values = array.ravel()
    finite = values[np.isfinite(values)] if values.dtype.kind == "f" else values
    axes.hist(finite, bins=bins, density=True, color="steelblue")
    axes.set_title(title, fontsize=9)
    axes.set_xlabel("value")
    axes.set_ylabel("density")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main(argv):
    parser = argparse.ArgumentParser(description="Histogram of each record of an n-dimensional array file.")
    parser.add_argument("file")
    parser.add_argument("--dtype", default="float32", choices=["float32", "float64", "int32"])
    parser.add_argument("--prefix", help="output path prefix (default: the file without its extension)")
    parser.add_argument("--bins", type=int, default=200)
    args = parser.parse_args(argv)
    prefix = args.prefix or os.path.splitext(args.file)[0]
    try:
        records = read_ndarray(args.file, args.dtype)
    except (OSError, ValueError) as error:
        print(f"plot_ndarray.py: {args.file}: {error}", file=sys.stderr)
        return 1
    for k, array in enumerate(records):
        path = f"{prefix}_record{k}.png"
        if array.size == 0:
            print(f"record {k}: empty, no histogram")
            continue
        plot_record(array, f"record {k}: {summary(array)}", path, args.bins)
        print(f"record {k}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
