#!/usr/bin/env bash
# Installs the Debian packages the Windows cross build and its Wine tests need, and, when asked
# with --sources, a deb-src entry for the archive this machine's apt sources already use, so that
# `apt-get source` can fetch Debian's own sources of the libraries. Idempotent.
set -euo pipefail

PACKAGES=(
  cmake ninja-build pkg-config make dpkg-dev python3
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine64 nsis zip unzip
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
  xvfb xauth openbox imagemagick x11-utils xdotool
  fonts-noto-cjk fonts-dejavu-core
)

SUDO=()
[[ $(id -u) -ne 0 ]] && SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update() {
  if [[ $updated == 0 ]]; then
    "${SUDO[@]}" apt-get update -qq
    updated=1
  fi
}

if [[ "${1:-}" == --sources ]]; then
  # deb-src for every deb archive already named (deb822 .sources files or one-line lists).
  src_file=/etc/apt/sources.list.d/travik-deb-src.sources
  have_src=0
  if grep -rqsE '^\s*(deb-src\s|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    have_src=1
  fi
  if [[ $have_src == 0 ]]; then
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      # Copy every stanza whose Types is plain deb for Debian's own archive, as deb-src.
      awk 'BEGIN{RS=""; ORS="\n\n"} /Types: *deb( |$|\n)/ && /debian-archive-keyring/ {
             sub(/Types: *deb/, "Types: deb-src"); print }' "$f" >>"$tmp"
    done
    if [[ -f /etc/apt/sources.list ]]; then
      while read -r _ uri suite comps; do
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$comps" >>"$tmp"
      done < <(grep -E '^\s*deb\s+(http|https|file)' /etc/apt/sources.list | grep debian || true)
    fi
    if [[ -s $tmp ]]; then
      echo "Adding deb-src entries: $src_file" >&2
      "${SUDO[@]}" install -m 644 "$tmp" "$src_file"
      updated=0
    else
      echo "No Debian deb entry found to mirror as deb-src; add one by hand." >&2
      rm -f "$tmp"
      exit 1
    fi
    rm -f "$tmp"
  fi
  apt_update
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm fetches the prebuilt libvips; any Node.js that brings npm will do.
command -v npm >/dev/null || missing+=(npm)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}" >&2
  apt_update
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
