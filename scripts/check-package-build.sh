#!/usr/bin/env bash
# Runs the README's packaging command, `bash scripts/package.sh`, as a new user would: in a
# pristine Debian 12 (a new debootstrap root under /var/tmp/travik-build-root, made again every
# time) on the committed sources of this checkout, then checks the package with lintian and
# prints its findings. Needs root. TRAVIK_JOBS caps the compile jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

root=${TRAVIK_BUILD_ROOT:-/var/tmp/travik-build-root}
source scripts/lib/debian-root.sh
trap 'unmount_debian_root "$root"' EXIT
unmount_debian_root "$root"
rm -rf --one-file-system "$root"
start=$(date +%s)
make_debian_root "$root"
echo "pristine Debian 12 root made in $(( $(date +%s) - start )) s"

mkdir -p "$root/tmp/travik"
git archive HEAD | tar -x -C "$root/tmp/travik"
cat >"$root/tmp/build.sh" <<'INSIDE'
#!/bin/bash
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /tmp/travik
start=$(date +%s)
bash scripts/package.sh
echo "scripts/package.sh took $(( $(date +%s) - start )) s"
apt-get install -y -qq --no-install-recommends lintian >/dev/null
echo "== lintian --display-info --pedantic"
# Exits non-zero on any error or warning; info and pedantic tags are printed too.
lintian --display-info --pedantic --fail-on error,warning build/release/travik_*_amd64.deb 2>&1 |
    grep -v 'running with root privileges' || true
lintian --fail-on error,warning build/release/travik_*_amd64.deb >/dev/null 2>&1
echo "lintian: no errors, no warnings"
INSIDE
chmod +x "$root/tmp/build.sh"
chroot "$root" env TRAVIK_JOBS="${TRAVIK_JOBS:-4}" /tmp/build.sh
