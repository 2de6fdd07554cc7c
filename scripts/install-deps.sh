#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Travik needs.
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libvips-dev libzip-dev libicu-dev libdeflate-dev zlib1g-dev libexpat1-dev
  qt6-base-dev qt6-qpa-plugins libqt6svg6 qt6-translations-l10n
  libgtest-dev liblcms2-dev
  fonts-noto-cjk fonts-dejavu-core
  xvfb xauth
)
# Extras used only by the test and screenshot steps.
if [[ "${TRAVIK_WITH_TEST_TOOLS:-0}" == 1 ]]; then
  PACKAGES+=(libreoffice-calc-nogui clang libclang-rt-14-dev
             python3-xlsxwriter python3-openpyxl python3-pil)
fi
# Used only by scripts/package.sh: cpack's Debian generator runs `file` on every installed file
# and dpkg-shlibdeps for the libraries the package depends on.
if [[ "${TRAVIK_WITH_PACKAGING_TOOLS:-0}" == 1 ]]; then
  PACKAGES+=(file dpkg-dev)
fi
# Used only by scripts/screenshots.sh: a window manager for the title bars, the screen grab and
# the window geometry tools.
if [[ "${TRAVIK_WITH_SCREENSHOT_TOOLS:-0}" == 1 ]]; then
  PACKAGES+=(imagemagick openbox x11-utils)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
