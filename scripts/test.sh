#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a Release build with warnings
# as errors, and an AddressSanitizer + UndefinedBehaviorSanitizer build.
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
