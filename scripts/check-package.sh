#!/usr/bin/env bash
# Installs the Debian package on a fresh Debian 12 (a debootstrap chroot, made once under
# /var/tmp/travik-chroot) with `apt install`, then starts both programs from the PATH: travik-cli
# shrinks the sample workbook, and the window, on a virtual screen, is walked with Tab to its EULA
# button and Enter, which must open the installed document. Needs root.
#   scripts/check-package.sh [PACKAGE.deb]   (default: build/release/travik_1.0.0_amd64.deb)
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$(realpath "${1:-build/release/travik_1.0.0_amd64.deb}")
root=${TRAVIK_CHROOT:-/var/tmp/travik-chroot}
source scripts/lib/debian-root.sh
make_debian_root "$root"
trap 'unmount_debian_root "$root"' EXIT
cp "$deb" examples/sample.xlsx "$root/tmp/"

cat >"$root/tmp/check.sh" <<'INSIDE'
#!/bin/bash
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Without the recommended packages: what it depends on must be enough.
apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$1")" >/dev/null
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' travik)"
apt-get install -y -qq --no-install-recommends xvfb xauth xdotool >/dev/null

cd /tmp
travik-cli sample.xlsx sample_small.xlsx --max-width 1600 --max-height 1200 | tail -1

export HOME=/tmp/home
rm -rf "$HOME"; mkdir -p "$HOME"
Xvfb :7 -screen 0 1200x900x24 >/dev/null 2>&1 &
screen=$!
sleep 1
export DISPLAY=:7
travik >/tmp/travik.log 2>&1 &
window=$!
main=""
for _ in $(seq 50); do
    main=$(xdotool search --name '^Travik$' 2>/dev/null | head -1 || true)
    [[ -n "$main" ]] && break
    sleep 0.2
done
[[ -n "$main" ]] || { echo "the window never appeared" >&2; exit 1; }
xdotool windowfocus --sync "$main"
sleep 0.5
# About, language, input, Browse, output, Save as, preset, width, height, PNG palette, Start,
# Privacy, EULA (the disabled Open folder takes no focus).
for _ in $(seq 12); do xdotool key --window "$main" Tab; done
xdotool key --window "$main" Return
sleep 1.5
found=$(xdotool search --name '^使用许可$' 2>/dev/null | head -1 || true)
kill "$window" "$screen"
[[ -n "$found" ]] || { echo "the EULA window did not open" >&2; exit 1; }
echo "travik opened its installed EULA"
left=$(find "$HOME" -mindepth 1 | head -5)
[[ -z "$left" ]] || { echo "the window wrote into the home folder: $left" >&2; exit 1; }
echo "nothing written into the home folder"
INSIDE
chmod +x "$root/tmp/check.sh"
chroot "$root" /tmp/check.sh "$deb"
