#!/usr/bin/env bash
# Renders resources/icons/travik.svg into the PNG sizes the desktop and the window use, and the
# Windows .ico holding all of them. The results are committed; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../resources/icons"

for tool in rsvg-convert:librsvg2-bin convert:imagemagick; do
    command -v "${tool%%:*}" >/dev/null || { echo "needs ${tool%%:*} (apt-get install ${tool#*:})" >&2; exit 1; }
done

sizes=(16 24 32 48 64 128 256)
pngs=()
for n in "${sizes[@]}"; do
    rsvg-convert -w "$n" -h "$n" travik.svg -o "travik_$n.png"
    pngs+=("travik_$n.png")
done
convert "${pngs[@]}" travik.ico
