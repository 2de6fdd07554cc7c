#!/usr/bin/env bash
# Grabs the window from a real X screen (Xvfb with the openbox window manager) in each scene and
# language, into docs/screenshots/. Needs no display of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" != --inside-xvfb ]]; then
    TRAVIK_WITH_SCREENSHOT_TOOLS=1 bash scripts/install-deps.sh
    cmake --preset release >/dev/null
    cmake --build --preset release --target travik_screenshot_scene
    exec xvfb-run -a -s "-screen 0 1400x1000x24" bash "$0" --inside-xvfb
fi

tool=build/release/tests/app/travik_screenshot_scene
repo=$PWD
source scripts/xvfb-desktop.sh
start_desktop

# Frame rectangle (x y w h) of one window, title bar and border included.
frame_of() {
    local id=$1 x y w h l r t b
    x=$(xwininfo -id "$id" | awk -F: '/Absolute upper-left X/ {print $2+0}')
    y=$(xwininfo -id "$id" | awk -F: '/Absolute upper-left Y/ {print $2+0}')
    w=$(xwininfo -id "$id" | awk -F: '/^  Width/ {print $2+0}')
    h=$(xwininfo -id "$id" | awk -F: '/^  Height/ {print $2+0}')
    # A popup (a chooser's open list) has no frame, and xprop then says "not found".
    read -r l r t b < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed -n 's/.*= //; s/,/ /gp') || true
    echo "$((x - ${l:-0})) $((y - ${t:-0})) $((w + ${l:-0} + ${r:-0})) $((h + ${t:-0} + ${b:-0}))"
}

# shot NAME SCENE LANGUAGE: runs the scene, waits for it, grabs the union of its windows.
shot() {
    local name=$1 scene=$2 language=$3 log line ids x0=99999 y0=99999 x1=0 y1=0
    # TRAVIK_SHOTS="name ..." takes only those shots.
    [[ -z ${TRAVIK_SHOTS:-} || " $TRAVIK_SHOTS " == *" $name "* ]] || return 0
    log=$(mktemp)
    "$tool" "$scene" "$language" examples/sample.xlsx >"$log" 2>/dev/null &
    local pid=$!
    for _ in $(seq 1 1200); do
        line=$(grep -m1 '^ready' "$log" || true)
        [[ -n "$line" ]] && break
        sleep 0.1
    done
    [[ -n "$line" ]] || { echo "scene $scene $language never got ready" >&2; kill "$pid"; exit 1; }
    ids=${line#ready }
    for id in $ids; do
        read -r x y w h < <(frame_of "$id")
        ((x < x0)) && x0=$x
        ((y < y0)) && y0=$y
        ((x + w > x1)) && x1=$((x + w))
        ((y + h > y1)) && y1=$((y + h))
        # A window inside the others (a chooser's open list) leaves the last test false.
        true
    done
    import -window root -crop "$((x1 - x0))x$((y1 - y0))+${x0}+${y0}" +repage "$out/$name.png"
    wait "$pid" || true
    rm -f "$log"
    echo "$out/$name.png"
}

for language in zh_CN zh_TW en; do
    shot "main_$language" main "$language"
done
for language in zh_CN zh_TW en; do
    shot "shown_$language" shown "$language"
done
for language in zh_CN zh_TW en; do
    shot "fit_$language" fit "$language"
done
shot done_en done en
shot done_zh_CN done zh_CN
shot about_en about en
shot about_zh_CN about zh_CN
shot privacy_en document en
shot privacy_zh_CN document zh_CN
shot overwrite_zh_CN overwrite zh_CN
shot overwrite_en overwrite en
shot error_zh_CN error zh_CN
for language in zh_CN zh_TW en; do
    shot "list_before_$language" list "$language"
    shot "list_during_$language" list_running "$language"
    shot "list_after_$language" list_done "$language"
    shot "checking_$language" checking "$language"
    shot "packing_$language" packing "$language"
done
