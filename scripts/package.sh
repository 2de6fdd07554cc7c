#!/usr/bin/env bash
# Builds the Release programs and makes the Debian package build/release/travik_<version>_amd64.deb.
# TRAVIK_JOBS caps the parallel compile jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

TRAVIK_WITH_PACKAGING_TOOLS=1 bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${TRAVIK_JOBS:-$(nproc)}" --target travik travik-cli
(cd build/release && cpack -G DEB)
ls -l build/release/travik_*_amd64.deb
