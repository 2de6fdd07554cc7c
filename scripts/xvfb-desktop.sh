# Sourced inside xvfb-run by the screenshot scripts (with repo set to the repository): a window
# manager on the empty screen, and grabs of what is drawn on it.
# start_desktop: openbox on the screen, stopped on exit; out is the screenshots folder.
start_desktop() {
  out="$repo/docs/screenshots"
  mkdir -p "$out"
  desktop_runtime=$(mktemp -d)
  export XDG_RUNTIME_DIR="$desktop_runtime"
  openbox >/dev/null 2>&1 &
  desktop_wm=$!
  trap 'kill "$desktop_wm" 2>/dev/null || true; rm -rf "$desktop_runtime"' EXIT
  sleep 1
}

# grab_screen NAME: out/NAME.png, what is drawn on the black root. Wine's window ids are Windows
# handles, not X ones, so the screen is grabbed whole and trimmed.
grab_screen() {
  import -window root "$out/$1.full.png"
  convert "$out/$1.full.png" -trim +repage "$out/$1.png"
  rm -f "$out/$1.full.png"
  echo "$out/$1.png"
}
