#!/usr/bin/env bash
# Builds the Release programs and makes the Debian package build/release/travik_<version>_amd64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target travik travik-cli
(cd build/release && cpack -G DEB)
ls -l build/release/travik_*_amd64.deb
