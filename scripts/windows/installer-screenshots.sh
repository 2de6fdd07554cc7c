#!/usr/bin/env bash
# Walks the installer's pages under Wine on an Xvfb screen, in Simplified Chinese and in English,
# and grabs each page: docs/screenshots/installer_<language>_<page>.png (language question,
# welcome, licence, folder, finish). Installs into the private Wine prefix
# and uninstalls again. Needs scripts/windows/build.sh first.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
WINDOWS_BUILD="$repo/build/windows/cmake"
version=$(sed -n 's/^project(Travik VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
setup="$repo/build/windows/Travik-$version-win64-setup.exe"
[[ -f $setup ]] || { echo "No installer: run bash scripts/windows/build.sh first" >&2; exit 1; }
DEPS_PREFIX="$(bash "$here/deps.sh" --check)"

if [[ "${1:-}" != --inside-xvfb ]]; then
  exec xvfb-run -a -s "-screen 0 1400x1000x24" bash "$0" --inside-xvfb
fi

source "$here/wine-env.sh"
wine_ready
# Windows links its dialog fonts to a Chinese font for the characters they lack; Wine's prefix
# has no such link, so the pages would show empty boxes for Chinese.
for font in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif"; do
  "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v "$font" /t REG_MULTI_SZ /d 'NotoSansCJK-Regular.ttc,Noto Sans CJK SC' /f >/dev/null 2>&1
done
# The Chinese pages ask for the fonts that Windows ships for them (宋体, 新細明體).
for font in 宋体 SimSun 新細明體 PMingLiU; do
  LANG=C.UTF-8 "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
    /v "$font" /t REG_SZ /d 'Noto Sans CJK SC' /f >/dev/null 2>&1
done
"$WINESERVER" -w || true
source "$repo/scripts/xvfb-desktop.sh"
start_desktop

# grab NAME: the installer's window once it has drawn its page.
grab() {
  sleep 1.5
  grab_screen "$1"
}

# press KEY...: to the installer's window, brought to the front first.
press() {
  local id
  id=$(xdotool search --name 'Travik' | tail -n 1)
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
  sleep 0.3
  [[ $# -gt 0 ]] && xdotool key --clearmodifiers "$@"
  sleep 1
}

# walk LANGUAGE KEY...: the keys pick the language in the question, which lists English,
# 中文(简体) and 中文(繁體) and starts on the system's language (English under Wine).
walk() {
  local language=$1 folder='C:\Program Files\Travik'
  shift
  "$WINE" "$(winpath "$setup")" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    xdotool search --name 'Travik' >/dev/null 2>&1 && break
    sleep 0.2
  done
  sleep 2
  press "$@"
  grab "installer_${language}_language"
  press Return
  grab "installer_${language}_welcome"
  press Return
  grab "installer_${language}_licence"
  press Return
  grab "installer_${language}_folder"
  press Return
  # Installing: a few seconds for some 30 MB.
  sleep 12
  grab "installer_${language}_finish"
  press Return
  wait "$pid" || true
  "$WINE" "$folder\\Uninstall.exe" /S || true
  "$WINESERVER" -w || true
}

walk zh_CN Down
walk en
