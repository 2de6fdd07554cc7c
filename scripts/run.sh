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

# With a display, the window comes up too; without one (CI, ssh) this step is left out.
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x build/release/app/travik ]]; then
    echo "Starting the window: build/release/app/travik"
    build/release/app/travik
fi
