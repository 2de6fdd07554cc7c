#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a Release build with warnings
# as errors, and an AddressSanitizer + UndefinedBehaviorSanitizer build. Then the job, queue,
# texts, picture, shown-size and size-target tests under ThreadSanitizer, and each fuzz target
# for 60 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

TRAVIK_WITH_TEST_TOOLS=1 bash scripts/install-deps.sh

jobs=$(nproc)
for preset in ci asan; do
    echo "== ${preset}: configure and build"
    cmake --preset "${preset}" >/dev/null
    cmake --build --preset "${preset}" -j "${jobs}"
    echo "== ${preset}: tests"
    ctest --preset "${preset}" -j "${jobs}"
done

# Only the tests the preset selects are built: the threads are in the job, the queue, the
# language switch, the pictures, the shown-size scan and the size target's trials.
echo "== tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "${jobs}" \
    --target job_test texts_test image_test queue_threads_test shown_test target_test
echo "== tsan: tests"
ctest --preset tsan -j "${jobs}"

echo "== fuzz: 60 seconds per target"
bash fuzz/run.sh 60 "$(( jobs > 1 ? jobs / 2 : 1 ))"

# The Windows build and its tests under Wine need the Windows libraries, built once into a cache
# (16 minutes on 14 cores, well over an hour on 2): too long for CI, so they run only once that
# cache exists. With it, the Windows part took 8 to 9½ minutes on two busy cores (build 4 to
# 6¼, Wine tests 3 to 4): small machines keep it too.
if bash scripts/windows/deps.sh --check >/dev/null; then
    echo "== windows: cross build and tests under Wine"
    export TRAVIK_JOBS=$(( jobs < 8 ? jobs : 8 ))
    bash scripts/windows/build.sh
    bash scripts/windows/test.sh
else
    echo "== windows: SKIPPED (no Windows library cache; run bash scripts/windows/build.sh once" \
        "on this machine to build it, and later runs include the Windows build and Wine tests)"
fi
