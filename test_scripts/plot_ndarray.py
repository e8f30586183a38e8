#!/usr/bin/env python3
"""Draws a histogram of every record of an n-dimensional array file.

    python3 plot_ndarray.py FILE [--dtype float32|float64|int32] [--out DIR]
                            [--prefix OUT] [--bins N] [--expect KIND[,KIND...]]

writes OUT_record<k>.png for record k. OUT defaults to FILE without its
extension, placed in DIR when --out is given. Each picture is titled with the
file and the record and has two panels: the density on a linear axis, with the
expected density drawn over it, and the counts on a logarithmic axis, where the
tails show. The expected density is "uniform" (on [0, 1]), "normal" (standard)
or "none"; by default ("auto") it is guessed from the record: values inside
[0, 1] are compared with the uniform density, values of mean near 0 and
deviation near 1 with the normal one. --expect takes one kind for every record
or a comma-separated kind per record.
"""

import argparse
import math
import os
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")  # files only; no display needed
import matplotlib.pyplot as plt  # noqa: E402

sys.dont_write_bytecode = True  # leave no cache beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from read_ndarray import read_ndarray, summary  # noqa: E402

KINDS = ("auto", "uniform", "normal", "none")


def guess_kind(values):
    if values.size == 0:
        return "none"
    if values.min() >= 0 and values.max() <= 1:
        return "uniform"
    if abs(values.mean()) < 0.1 and abs(values.std() - 1) < 0.1:
        return "normal"
    return "none"


def expected_density(kind, x):
    if kind == "uniform":
        return np.where((x >= 0) & (x <= 1), 1.0, 0.0)
    return np.exp(-0.5 * x * x) / math.sqrt(2 * math.pi)


def plot_record(array, title, path, bins, kind):
    values = array.ravel()
    finite = (values[np.isfinite(values)] if values.dtype.kind == "f" else values).astype(np.float64)
    if kind == "auto":
        kind = guess_kind(finite)
    figure, (linear, logarithmic) = plt.subplots(1, 2, figsize=(11, 4.5))
    _, edges, _ = linear.hist(finite, bins=bins, density=True, color="steelblue", label="data")
    logarithmic.hist(finite, bins=edges, color="steelblue", log=True, label="data")
    if kind != "none":
        x = np.linspace(edges[0], edges[-1], 1000)
        density = expected_density(kind, x)
        linear.plot(x, density, color="darkorange", label=f"expected {kind}")
        width = edges[1] - edges[0]
        counts = density * finite.size * width
        logarithmic.plot(x, np.where(counts > 0, counts, np.nan), color="darkorange", label=f"expected {kind}")
        linear.legend(fontsize=8)
    linear.set(xlabel="value", ylabel="density")
    logarithmic.set(xlabel="value", ylabel="count (log)")
    figure.suptitle(title, fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def kinds_for(expect, count):
    kinds = expect.split(",")
    if any(k not in KINDS for k in kinds):
        raise ValueError(f"--expect: each kind is one of {', '.join(KINDS)}")
    if len(kinds) == 1:
        return kinds * count
    if len(kinds) != count:
        raise ValueError(f"--expect names {len(kinds)} kinds for {count} records")
    return kinds


def main(argv):
    parser = argparse.ArgumentParser(description="Histogram of each record of an n-dimensional array file.")
    parser.add_argument("file")
    parser.add_argument("--dtype", default="float32", choices=["float32", "float64", "int32"])
    parser.add_argument("--out", help="directory for the pictures (default: beside the file)")
    parser.add_argument("--prefix", help="output name prefix (default: the file's name without its extension)")
    parser.add_argument("--bins", type=int, default=200)
    parser.add_argument("--expect", default="auto", help="uniform, normal, none or auto, or one per record")
    args = parser.parse_args(argv)
    prefix = args.prefix or os.path.splitext(args.file)[0]
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        prefix = os.path.join(args.out, os.path.basename(prefix))
    try:
        records = read_ndarray(args.file, args.dtype)
        kinds = kinds_for(args.expect, len(records))
    except (OSError, ValueError) as error:
        print(f"plot_ndarray.py: {args.file}: {error}", file=sys.stderr)
        return 1
    for k, (array, kind) in enumerate(zip(records, kinds)):
        path = f"{prefix}_record{k}.png"
        if array.size == 0:
            print(f"record {k}: empty, no histogram")
            continue
        title = f"{os.path.basename(args.file)}, record {k}: {summary(array)}"
        plot_record(array, title, path, args.bins, kind)
        print(f"record {k}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
