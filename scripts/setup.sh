#!/usr/bin/env bash
# Installs the Debian packages this project needs to build, test, lint,
# benchmark and document itself; only the missing ones, so running it again
# changes nothing. The single list of the project's system packages.
set -euo pipefail

packages=(
  cmake ninja-build make g++ pkgconf python3  # build (python3 reads the CMake presets in .ci/run)
  lld                                         # the test presets link with it: a fraction of the default linker's time
  libboost-context-dev                        # the CPU runtime's fibers
  libgtest-dev libgmock-dev                   # tests
  libbenchmark-dev libglm-dev                 # benchmarks
  python3-numpy python3-matplotlib            # the tests of test_scripts/
  clang clang-format clang-tidy libclang-rt-14-dev  # the clang build, formatting, lint, sanitizers, fuzzing
  dieharder                                   # the random stream's test battery
  doxygen                                     # the API reference
)

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package is installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: run as root to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" </dev/null
echo "setup: installed ${missing[*]}"
