#!/usr/bin/env bash
# Runs one Windows executable under Wine with the Windows build's libraries on its path; CMake
# uses it as the emulator, so ctest (and test discovery) run the cross-built tests through it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/versions.sh"
WINDOWS_BUILD="${WINDOWS_BUILD:-$(cd "$here/../.." && pwd)/build/windows/cmake}"
source "$here/wine-env.sh"
wine_ready
exec "$WINE" "$@"
