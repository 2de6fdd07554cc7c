#!/usr/bin/env bash
# Tests the Windows build under Wine (a private 64-bit prefix, build/windows/wine):
#   1. every cross-built test executable, through ctest;
#   2. travik-cli.exe on examples/sample.xlsx in a folder with a Chinese and emoji name: the same
#      lines and counts as on Linux (tests/windows/sample_800x600.txt; byte sizes may differ,
#      the encoders are newer builds);
#   3. the installer, silently, then the installed travik-cli.exe and the right-click entries in
#      Explorer, then a silent uninstall that must leave nothing behind;
#   4. travik-cli.exe and the console test in a console: its code page as it was afterwards;
#   5. a session with both of Qt's file dialogs, which must leave HKCU\Software as it was;
#   6. the window under Xvfb, drawn by Qt's Windows platform plugin: docs/screenshots/
#      windows_{zh_CN,zh_TW,en}.png and the list before, during and after a run,
#      windows_list_{before,during,after}_*.png.
# Needs scripts/windows/build.sh first. Environment: TRAVIK_JOBS (default 8).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$here/versions.sh"
out="$repo/build/windows"
WINDOWS_BUILD="$out/cmake"
version=$(sed -n 's/^project(Travik VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
if ! DEPS_PREFIX="$(bash "$here/deps.sh" --check)" || [[ -z $(find "$WINDOWS_BUILD" -maxdepth 3 -name travik-cli.exe -print -quit) ]]; then
  echo "No Windows build: run bash scripts/windows/build.sh first" >&2
  exit 1
fi
bash "$here/install-tools.sh"
source "$here/wine-env.sh"
wine_ready
failures=()
clock() { date +%s; }

echo "== Windows: cross-built tests under Wine"
t=$(clock)
if ! ctest --test-dir "$WINDOWS_BUILD" -j "${TRAVIK_JOBS:-8}" --output-on-failure --timeout 600; then
  failures+=("ctest")
fi
echo "   ($(( $(clock) - t )) s)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
winpath() { echo "Z:${1//\//\\}"; }

# shrink_sample EXE LABEL [self-contained]: runs the sample through EXE and compares with the
# Linux lines. A self-contained EXE (portable or installed) gets no library folders on its
# path, only the Wine-only stand-in, so it must find every DLL it needs in its own folder.
shrink_sample() {
  local exe=$1 label=$2 folder="$work/$2 样本 📊" path=$WINEPATH
  [[ ${3:-} == self-contained ]] && path=$(winpath "$WINDOWS_BUILD/wine-only")
  mkdir -p "$folder"
  cp "$repo/examples/sample.xlsx" "$folder/工作簿.xlsx"
  WINEPATH=$path "$WINE" "$exe" "$(winpath "$folder/工作簿.xlsx")" "$(winpath "$folder/工作簿_小.xlsx")" \
    --max-width 800 --max-height 600 >"$work/$label.out" 2>"$work/$label.err" || true
  # Text mode on Windows writes CR LF; the summary's byte figures depend on the encoders.
  tr -d '\r' <"$work/$label.out" | sed -E 's/^(Resized: [0-9]+, skipped: [0-9]+, failed: [0-9]+\.).*/\1/' \
    >"$work/$label.lines"
  if diff -u "$repo/tests/windows/sample_800x600.txt" "$work/$label.lines"; then
    echo "   $label: same lines and counts as on Linux: $(tail -n 1 "$work/$label.out" | tr -d '\r')"
  else
    cat "$work/$label.err" >&2
    failures+=("$label: sample")
  fi
  if ! unzip -tq "$folder/工作簿_小.xlsx" >/dev/null; then
    failures+=("$label: output is not a sound archive")
  fi
}

echo "== Windows: travik-cli.exe on the sample"
shrink_sample "$(winpath "$(built_exe travik-cli.exe)")" build

echo "== Windows: travik-cli.exe on workbooks that another program holds open"
source "$here/held.sh"
held_workbooks

echo "== Windows: the portable zip, unpacked into a folder with a Chinese name"
mkdir -p "$work/便携 portable"
unzip -q "$out/Travik-$version-win64.zip" -d "$work/便携 portable"
shrink_sample "$(winpath "$work/便携 portable/Travik-$version-win64/travik-cli.exe")" portable self-contained

echo "== Windows: silent install, installed travik-cli.exe, silent uninstall"
setup="$out/Travik-$version-win64-setup.exe"
installed="$WINEPREFIX/drive_c/Program Files/Travik"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Travik.lnk"
"$WINE" "$(winpath "$setup")" /S || failures+=("installer exit status")
"$WINESERVER" -w || true
if [[ -f "$installed/travik-cli.exe" && -f "$installed/travik.exe" && -f "$shortcut" ]]; then
  echo "   installed: $(find "$installed" -type f | wc -l) files in C:\\Program Files\\Travik, Start-menu entry Travik"
  "$WINE" 'C:\Program Files\Travik\travik-cli.exe' --version | tr -d '\r' | sed 's/^/   /'
  bash "$here/check-verbs.sh" present || failures+=("right-click entries after install")
  shrink_sample 'C:\Program Files\Travik\travik-cli.exe' installed self-contained
  unpacked=$(cd "$out/Travik-$version-win64" && find . -type f | sort)
  got=$(cd "$installed" && find . -type f ! -name Uninstall.exe | sort)
  [[ "$unpacked" == "$got" ]] || failures+=("installed files differ from the portable folder")
  "$WINE" 'C:\Program Files\Travik\Uninstall.exe' /S
  # The uninstaller copies itself away and runs from there: wait for every Wine process.
  "$WINESERVER" -w || true
  for _ in $(seq 1 30); do [[ -e "$installed" ]] || break; sleep 1; done
  if [[ -e "$installed" || -e "$shortcut" ]]; then
    failures+=("uninstall left files behind")
    find "$installed" "$shortcut" 2>/dev/null | head >&2
  else
    echo "   uninstalled: folder and Start-menu entry removed"
  fi
  bash "$here/check-verbs.sh" absent || failures+=("right-click entries after uninstall")
else
  failures+=("silent install")
fi

echo "== Windows: travik-cli.exe leaves the console's code page as it found it"
# Wine gives a program a console only on a terminal, which script(1) provides.
in_console() {
  TRAVIK_COMMAND="$1" script -qec '"$WINE" cmd /c "$TRAVIK_COMMAND"' /dev/null 2>&1 |
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r'
}
pages=$(in_console "chcp 936 & $(winpath "$(built_exe travik-cli.exe)") --version & chcp" |
  grep -o 'Active code page: [0-9]*' | tr '\n' ' ')
if [[ "$pages" == "Active code page: 936 Active code page: 936 " ]]; then
  echo "   936 before travik-cli.exe, 936 after it"
else
  failures+=("console code page: $pages")
fi
# The console draws spaces as cursor moves: the test's verdict is read from its XML report.
in_console "$(winpath "$(built_exe console_code_page_test.exe)") --gtest_output=xml:$(winpath "$work/console.xml")" >/dev/null
if grep -q '<testsuites tests="3" failures="0" disabled="0" errors="0"' "$work/console.xml" 2>/dev/null &&
   ! grep -q '<skipped' "$work/console.xml"; then
  echo "   console_code_page_test: 3 tests passed in a console"
else
  failures+=("console_code_page_test in a console")
fi

echo "== Windows: a session with both file dialogs leaves HKCU\\Software as it was"
# The window's own test with Qt's real dialogs, between two exports of the user's registry (and of
# HKLM\HARDWARE, where the dialog's writes are sent to fail).
registry_snapshot() {
  local key
  for key in 'HKCU\Software' 'HKLM\HARDWARE'; do
    "$WINE" reg export "$key" "$(winpath "$work/registry.reg")" /y >/dev/null 2>&1
    iconv -f UTF-16 -t UTF-8 "$work/registry.reg" | tr -d '\r'
  done >"$1"
}
"$WINESERVER" -w || true
registry_snapshot "$work/registry_before.txt"
if ! QT_QPA_PLATFORM=offscreen "$WINE" "$(winpath "$(built_exe app_private_home_test.exe)")" \
    >"$work/dialogs.out" 2>&1; then
  cat "$work/dialogs.out" >&2
  failures+=("dialog session")
fi
"$WINESERVER" -w || true
registry_snapshot "$work/registry_after.txt"
if diff -u "$work/registry_before.txt" "$work/registry_after.txt"; then
  echo "   HKCU\\Software and HKLM\\HARDWARE: the same before and after ($(grep -c '^\[' "$work/registry_after.txt") keys)"
else
  failures+=("the dialog session changed the registry")
fi

echo "== Windows: the window under Xvfb"
if ! bash "$here/screenshots.sh"; then
  failures+=("screenshots")
fi

if [[ ${#failures[@]} -gt 0 ]]; then
  printf 'Windows tests FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "Windows tests passed"
