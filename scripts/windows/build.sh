#!/usr/bin/env bash
# Builds Travik for 64-bit Windows on Debian with MinGW-w64 and writes both deliverables:
#   build/windows/Travik-<version>-win64-setup.exe   (NSIS installer)
#   build/windows/Travik-<version>-win64.zip         (portable folder)
# Installs what is missing, builds the libraries once into the cache (scripts/windows/deps.sh)
# and reuses them afterwards, and prints how long each stage took.
# Environment: TRAVIK_JOBS (default 8) for the Travik build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$here/versions.sh"
jobs="${TRAVIK_JOBS:-8}"
out="$repo/build/windows"
build="$out/cmake"

declare -a timings=()
clock() { date +%s; }
t_all=$(clock)

t=$(clock)
bash "$here/install-tools.sh"
timings+=("tools: $(( $(clock) - t )) s")

t=$(clock)
DEPS_PREFIX="$(bash "$here/deps.sh" | tail -n 1)"
timings+=("dependencies: $(( $(clock) - t )) s")

t=$(clock)
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DTRAVIK_WINDOWS_DEPS="$DEPS_PREFIX" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DICU_ROOT="$DEPS_PREFIX" \
  -DCMAKE_BUILD_TYPE=Release -DTRAVIK_WERROR=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$here/wine-run.sh" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build "$build" -j "$jobs"
timings+=("build: $(( $(clock) - t )) s")

t=$(clock)
DEPS_PREFIX="$DEPS_PREFIX" WINDOWS_BUILD="$build" bash "$here/package.sh"
timings+=("packages: $(( $(clock) - t )) s")

echo "== Windows build stages"
printf '  %s\n' "${timings[@]}" "total: $(( $(clock) - t_all )) s"
ls -l "$out"/Travik-*-win64.zip "$out"/Travik-*-win64-setup.exe
