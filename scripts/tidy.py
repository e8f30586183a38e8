#!/usr/bin/env python3
"""clang-tidy over the given sources, as .clang-tidy configures it, at a
fraction of a run per file.

A run per file spends most of its time in the AST matchers walking the
standard headers again for every file. Here the matcher checks run once per
group of sources that share their compile flags, over one file that includes
them all (every file's own diagnostics still name its own lines: the sources
match the header filter). The static analyzer only follows the main file's
functions, so its checks still run file by file, as do the checks whose
verdict depends on what else the translation unit holds (a using-declaration
that one file needs and another does not, a declaration two files repeat).

usage: scripts/tidy.py BUILD_DIR SOURCE...   (BUILD_DIR has compile_commands.json)
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# clang++ defaults to an older standard than g++, whose flags the build records.
EXTRA = ["--extra-arg-before=-xc++", "--extra-arg=-std=c++17"]
PER_TRANSLATION_UNIT = {"misc-unused-using-decls", "readability-redundant-declaration"}


def compile_flags(entry):
    """The entry's flags without the compiler, its input and outputs."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    flags, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD") and os.path.realpath(os.path.join(entry["directory"], a)) != entry["path"]:
            flags.append(a)
    return tuple(flags)


def enabled_checks(build_dir, source):
    out = subprocess.run(["clang-tidy", "--list-checks", "-p", build_dir, source],
                         check=True, capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines()[1:] if line.strip()]


def run(command):
    p = subprocess.run(command, capture_output=True, text=True)
    lines = (p.stdout + p.stderr).splitlines()
    return p.returncode, [line for line in lines if not line.endswith((" warning generated.", " warnings generated."))]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    build_dir, sources = os.path.abspath(sys.argv[1]), [os.path.realpath(s) for s in sys.argv[2:]]
    entries = {}
    for e in json.load(open(os.path.join(build_dir, "compile_commands.json"))):
        e["path"] = os.path.realpath(os.path.join(e["directory"], e["file"]))
        entries[e["path"]] = e
    missing = [s for s in sources if s not in entries]
    if missing:
        sys.exit("tidy: no compile command for " + ", ".join(missing))

    checks = enabled_checks(build_dir, sources[0])
    per_file = [c for c in checks if c.startswith("clang-analyzer-") or c in PER_TRANSLATION_UNIT]
    matchers = [c for c in checks if c not in per_file]

    groups = {}
    for s in sources:
        groups.setdefault(compile_flags(entries[s]), []).append(s)
    unity_dir = os.path.join(build_dir, "tidy")
    os.makedirs(unity_dir, exist_ok=True)
    config = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), ".clang-tidy")
    jobs = []
    for n, (flags, members) in enumerate(sorted(groups.items(), key=lambda g: -len(g[1]))):
        unity = os.path.join(unity_dir, f"group{n}.cpp")
        with open(unity, "w") as f:
            f.writelines(f'#include "{m}"  // NOLINT(bugprone-suspicious-include)\n' for m in members)
        jobs.append(["clang-tidy", "--quiet", f"--config-file={config}", "--checks=-*," + ",".join(matchers), unity,
                     "--", "-xc++", *flags, "-std=c++17"])
    # Longest first, so that no long job starts last: the groups, then the
    # sources by size.
    if per_file:
        jobs += [["clang-tidy", "--quiet", "-p", build_dir, "--checks=-*," + ",".join(per_file), *EXTRA, s]
                 for s in sorted(sources, key=os.path.getsize, reverse=True)]

    failed = False
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        for code, lines in pool.map(run, jobs):
            failed |= code != 0
            if lines:
                print("\n".join(lines), flush=True)
    if failed:
        sys.exit(1)
    print(f"clang-tidy: clean ({len(sources)} sources in {len(groups)} groups)")


if __name__ == "__main__":
    main()
