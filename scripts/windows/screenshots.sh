#!/usr/bin/env bash
# Grabs the real window of the Windows build, drawn by Qt's Windows platform plugin under Wine,
# from an Xvfb screen: docs/screenshots/windows_zh_CN.png, windows_zh_TW.png and windows_en.png.
# Needs scripts/windows/build.sh first; called by scripts/windows/test.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$here/versions.sh"
WINDOWS_BUILD="$repo/build/windows/cmake"
DEPS_PREFIX="$(bash "$here/deps.sh" --check)"
scene=$(find "$WINDOWS_BUILD" -maxdepth 3 -name travik_screenshot_scene.exe -print -quit)
[[ -n $scene ]] || { echo "No travik_screenshot_scene.exe: run bash scripts/windows/build.sh first" >&2; exit 1; }

if [[ "${1:-}" != --inside-xvfb ]]; then
  exec xvfb-run -a -s "-screen 0 1400x1000x24" bash "$0" --inside-xvfb
fi

source "$here/wine-env.sh"
wine_ready
source "$repo/scripts/xvfb-desktop.sh"
start_desktop

# shot NAME LANGUAGE: the main window in LANGUAGE, with the sample workbook picked.
shot() {
  local name=$1 language=$2 log pid
  log=$(mktemp)
  (cd "$repo" && "$WINE" "Z:${scene//\//\\}" main "$language" examples/sample.xlsx) >"$log" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q '^ready' "$log" && break
    sleep 0.1
  done
  grep -q '^ready' "$log" || { echo "the window ($language) never got ready" >&2; kill "$pid"; return 1; }
  sleep 1.5  # let Wine finish drawing the frame
  grab_screen "$name"
  rm -f "$log"
  wait "$pid" || true
}

shot windows_zh_CN zh_CN
shot windows_zh_TW zh_TW
shot windows_en en
