#!/usr/bin/env bash
# Installs what is missing, builds Travik and shrinks the sample workbook with travik-cli.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

mkdir -p build/out
build/release/cli/travik-cli examples/sample.xlsx build/out/sample_small.xlsx \
    --max-width 1600 --max-height 1200
echo "Written: build/out/sample_small.xlsx"
