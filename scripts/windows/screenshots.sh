#!/usr/bin/env bash
# Grabs the real window of the Windows build, drawn by Qt's Windows platform plugin under Wine,
# from an Xvfb screen: docs/screenshots/windows_zh_CN.png, windows_zh_TW.png and windows_en.png,
# and a list of workbooks before, during and after a run, windows_list_{before,during,after}_*.png.
# Needs scripts/windows/build.sh first; called by scripts/windows/test.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$here/versions.sh"
WINDOWS_BUILD="$repo/build/windows/cmake"
DEPS_PREFIX="$(bash "$here/deps.sh" --check)"
scene_exe=$(find "$WINDOWS_BUILD" -maxdepth 3 -name travik_screenshot_scene.exe -print -quit)
[[ -n $scene_exe ]] || { echo "No travik_screenshot_scene.exe: run bash scripts/windows/build.sh first" >&2; exit 1; }

if [[ "${1:-}" != --inside-xvfb ]]; then
  exec xvfb-run -a -s "-screen 0 1400x1000x24" bash "$0" --inside-xvfb
fi

source "$here/wine-env.sh"
wine_ready
source "$repo/scripts/xvfb-desktop.sh"
start_desktop

# shot NAME SCENE LANGUAGE [PAUSE]: the window in SCENE (see tests/app/screenshot_scene.cpp) and
# LANGUAGE, with the sample workbook, grabbed PAUSE seconds (default 1.5) after it is ready, once
# Wine has drawn its frame; a running list is grabbed sooner, before the run ends.
shot() {
  local name=$1 scene=$2 language=$3 pause=${4:-1.5} log pid
  # TRAVIK_SHOTS="name ..." takes only those shots.
  [[ -z ${TRAVIK_SHOTS:-} || " $TRAVIK_SHOTS " == *" $name "* ]] || return 0
  log=$(mktemp)
  (cd "$repo" && "$WINE" "Z:${scene_exe//\//\\}" "$scene" "$language" examples/sample.xlsx) >"$log" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q '^ready' "$log" && break
    sleep 0.1
  done
  grep -q '^ready' "$log" || { echo "the window ($scene $language) never got ready" >&2; kill "$pid"; return 1; }
  sleep "$pause"
  grab_screen "$name"
  rm -f "$log"
  wait "$pid" || true
}

for language in zh_CN zh_TW en; do
  shot "windows_$language" main "$language"
done
for language in zh_CN zh_TW en; do
  shot "windows_list_before_$language" list "$language"
  shot "windows_list_during_$language" list_running "$language" 0.2
  shot "windows_list_after_$language" list_done "$language"
done
