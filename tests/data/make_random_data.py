#!/usr/bin/env python3
"""Writes the known answers of the random-number tests, computed from the
published algorithms in plain Python (the platform's libm for the normal
deviates, as the library uses it). Run from this directory:

    python3 make_random_data.py

It writes random_kat.txt (engines and distributions) and checks that the
self-check's expected lines of the random family (the `random` constant of
app/selfcheck_expected.hpp) begin with what qorcurand_tests1 should print.
"""
import ctypes
import ctypes.util
import math
import os
import re
import struct
import sys

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF

libm = ctypes.CDLL(ctypes.util.find_library("m"))
for name in ("logf", "cosf", "sqrtf"):
    getattr(libm, name).restype = ctypes.c_float
    getattr(libm, name).argtypes = [ctypes.c_float]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def f64_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def rotl(x, k, width):
    mask = (1 << width) - 1
    return ((x << k) | (x >> (width - k))) & mask


class SplitMix32:
    def __init__(self, t):
        self.t = t

    def next(self):
        self.t = (self.t + 0x9E3779B9) & M32
        z = self.t
        z = ((z ^ (z >> 16)) * 0x21F0AAAD) & M32
        z = ((z ^ (z >> 15)) * 0x735A2D97) & M32
        return z ^ (z >> 15)


class SplitMix64:
    def __init__(self, t):
        self.t = t

    def skip(self):
        self.t = (self.t + 0x9E3779B97F4A7C15) & M64

    def next(self):
        self.skip()
        z = self.t
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)


class Xs64ss:
    def __init__(self, s0, s1):
        self.s = [s0, s1]

    @staticmethod
    def seeded(seed):
        sm = SplitMix32(seed)
        sm.next()
        return Xs64ss(sm.next(), sm.next())

    def next(self):
        s0, s1 = self.s
        result = (rotl((s0 * 0x9E3779BB) & M32, 5, 32) * 5) & M32
        s1 ^= s0
        self.s = [rotl(s0, 26, 32) ^ s1 ^ ((s1 << 9) & M32), rotl(s1, 13, 32)]
        return result


class Xs128p:
    def __init__(self, s0, s1):
        self.s = [s0, s1]

    @staticmethod
    def seeded(seed):
        sm = SplitMix64(seed)
        sm.skip()
        return Xs128p(sm.next(), sm.next())

    def next(self):
        s0, s1 = self.s
        result = (s0 + s1) & M64
        s1 ^= s0
        self.s = [rotl(s0, 24, 64) ^ s1 ^ ((s1 << 16) & M64), rotl(s1, 37, 64)]
        return result


def jump_by_matrix(s0, s1):
    """2^64 steps of the linear engine by squaring its GF(2) transition
    matrix: independent of the jump polynomial the library uses."""
    n = 128

    def step_of_basis(i):
        g = Xs128p((1 << i) & M64 if i < 64 else 0, (1 << (i - 64)) if i >= 64 else 0)
        g.next()
        return g.s[0] | (g.s[1] << 64)

    # columns[i] = image of basis vector i
    cols = [step_of_basis(i) for i in range(n)]

    def apply(cols, v):
        r = 0
        i = 0
        while v:
            if v & 1:
                r ^= cols[i]
            v >>= 1
            i += 1
        return r

    for _ in range(64):
        cols = [apply(cols, c) for c in cols]
    v = apply(cols, s0 | (s1 << 64))
    return v & M64, v >> 64


def randint(g, low, high):
    v = (g.next() >> 1) & 0xFFFF
    d = high - low
    r = int(math.fmod(v, d))  # truncating remainder, sign of v
    return low + r


def randf(g):
    return f32(float(g.next())) * 2.0**-32  # exact: a power-of-two scale


def rand(g):
    return float(g.next()) * 2.0**-32


TWOPIF = f32(2.0 * f32(math.pi))
TWOPI = struct.unpack("<d", bytes.fromhex("192D4454FB211940"))[0]


def randnf(g):
    a = randf(g)
    b = randf(g)
    m = f32(-2.0 * libm.logf(a))
    r = libm.sqrtf(m)
    return f32(libm.cosf(f32(b * TWOPIF)) * r)


def randn(g):
    a = rand(g)
    b = rand(g)
    r = math.sqrt(-2.0 * math.log(a))
    return math.cos(b * TWOPI) * r


def hexs(values, width):
    return " ".join("%0*X" % (width, v) for v in values)


def kat_lines():
    out = []
    for t in (0, 1, 0xDEADBEEF, 0xFFFFFFFF):
        sm = SplitMix32(t)
        outs = [sm.next() for _ in range(6)]
        out.append("splitmix32 %08X | %s %08X" % (t, hexs(outs, 8), sm.t))
    for t in (0, 42, 0xFFFFFFFFFFFFFFFF):
        sm = SplitMix64(t)
        outs = [sm.next() for _ in range(4)]
        out.append("splitmix64 %016X | %s %016X" % (t, hexs(outs, 16), sm.t))
    for seed in (0, 1, 7, 12345, 0x80000000, 0xFFFFFFFF):
        g = Xs64ss.seeded(seed)
        out.append("xs64ss_seed %08X | %s" % (seed, hexs(g.s, 8)))
    for s0, s1 in ((1, 2), (0xD9C0799C, 0xAF362E10), (0xFFFFFFFF, 0x00000001), (0x12345678, 0x9ABCDEF0)):
        g = Xs64ss(s0, s1)
        outs = [g.next() for _ in range(8)]
        out.append("xs64ss %08X %08X | %s %s" % (s0, s1, hexs(outs, 8), hexs(g.s, 8)))
    for seed in (0, 1, 0x0123456789ABCDEF):
        g = Xs128p.seeded(seed)
        out.append("xs128pp_seed %016X | %s" % (seed, hexs(g.s, 16)))
    for s0, s1 in ((1, 2), (0x6E789E6AA1B965F4, 0x06C45D188009454F), (M64, 1)):
        g = Xs128p(s0, s1)
        outs = [g.next() for _ in range(6)]
        out.append("xs128pp %016X %016X | %s %s" % (s0, s1, hexs(outs, 16), hexs(g.s, 16)))
    for s0, s1 in ((1, 0), (0, 1), (0x6E789E6AA1B965F4, 0x06C45D188009454F), (M64, M64)):
        out.append("xs128pp_jump %016X %016X | %s" % (s0, s1, hexs(jump_by_matrix(s0, s1), 16)))
    for seed, low, high in ((3, 0, 6), (3, 10, 0), (99, -50, 50), (99, 0, 100000), (5, -7, -20),
                            (5, 2147483000, 2147483647), (8, -2147483648, -2147483000)):
        g = Xs64ss.seeded(seed)
        vals = [randint(g, low, high) for _ in range(12)]
        out.append("randint %08X %d %d | %s" % (seed, low, high, " ".join(str(v) for v in vals)))
    for seed in (1, 2, 777):
        g = Xs64ss.seeded(seed)
        out.append("randf %08X | %s" % (seed, hexs([f32_bits(randf(g)) for _ in range(8)], 8)))
        g = Xs64ss.seeded(seed)
        out.append("rand %08X | %s" % (seed, hexs([f64_bits(rand(g)) for _ in range(8)], 16)))
        g = Xs64ss.seeded(seed)
        out.append("randnf %08X | %s" % (seed, hexs([f32_bits(randnf(g)) for _ in range(8)], 8)))
        g = Xs64ss.seeded(seed)
        out.append("randn %08X | %s" % (seed, hexs([f64_bits(randn(g)) for _ in range(8)], 16)))
    return out


def stats(gen, fmt, single, name):
    N = 100000
    g = Xs64ss.seeded(2)
    cvt = f32 if single else (lambda x: x)
    x0 = gen(g)
    x1 = gen(g)
    mn = mx = x0
    mindelta = maxdelta = abs(cvt(x1 - x0))
    prev = x1
    s = 0.0
    sq = 0.0
    for _ in range(N):
        x = gen(g)
        sq = cvt(cvt(x * x) + sq)
        s = cvt(s + x)
        mx = max(mx, x)
        mn = min(mn, x)
        d = abs(cvt(x - prev))
        maxdelta = max(maxdelta, d)
        mindelta = min(mindelta, d)
        prev = x
    mean = cvt(s / N)
    var = cvt(cvt(sq - cvt(cvt(s * s) / N)) / N)
    stdev = f32(math.sqrt(var)) if single else math.sqrt(var)
    lines = ["from seed 2...", "Statistics for %s() N=%d" % (name, N)]
    for label, v in (("min", mn), ("max", mx), ("mean", mean), ("stdev", stdev),
                     ("mindelta", mindelta), ("maxdelta", maxdelta)):
        lines.append("\t%s: %s" % (label, fmt % v))
    return lines


def tests1_lines():
    out = ["Random number generator basic function test:", "from seed 1..."]
    g = Xs64ss.seeded(1)
    out += ["randui32[%d] = %u" % (j, g.next()) for j in range(10)]
    out.append("from seed 1...")
    g = Xs64ss.seeded(1)
    out += ["randf[%d] = %1.3f" % (j, randf(g)) for j in range(10)]
    out.append("from seed 0...")
    g = Xs64ss.seeded(0)
    out += ["randf[%d] = %1.3f" % (j, rand(g)) for j in range(10)]
    out += stats(randnf, "%1.3g", True, "randnf")
    out += stats(randn, "%1.6g", False, "randn")
    return out


def selfcheck_random_lines(header):
    """The lines of the header's `random` constant: its adjacent string
    literals joined, their escapes decoded."""
    with open(header) as f:
        text = f.read()
    constant = re.search(r"constexpr const char\* random =(.*?);", text, re.S).group(1)
    literals = re.findall(r'"((?:[^"\\]|\\.)*)"', constant)
    return "".join(literals).encode().decode("unicode_escape").splitlines()


if __name__ == "__main__":
    with open("random_kat.txt", "w") as f:
        f.write("# Known answers of the random engines and distributions, written by\n")
        f.write("# make_random_data.py. Each line: kind, inputs | expected outputs (hex\n")
        f.write("# words and final state words, or decimal integers for randint;\n")
        f.write("# float and double results as their bit patterns).\n")
        f.write("\n".join(kat_lines()) + "\n")
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "selfcheck_expected.hpp")
    expected = selfcheck_random_lines(header)
    computed = tests1_lines()
    if expected[:len(computed)] != computed:
        sys.exit("%s: the random family's lines differ from qorcurand_tests1's:\n%s"
                 % (header, "\n".join(computed)))
