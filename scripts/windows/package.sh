#!/usr/bin/env bash
# Gathers the Windows programs and exactly the DLLs they load into one folder, then makes the
# portable zip and the NSIS installer from it. Called by build.sh (DEPS_PREFIX, WINDOWS_BUILD).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$here/versions.sh"
: "${DEPS_PREFIX:?}" "${WINDOWS_BUILD:?}"
version=$(sed -n 's/^project(Travik VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
out="$(dirname "$WINDOWS_BUILD")"
name="Travik-$version-win64"
stage="$out/$name"
rm -rf "$stage" && mkdir -p "$stage/platforms" "$stage/styles" "$stage/translations"

# On Windows, Qt's project setup puts every executable at the top of the build folder.
for exe in travik.exe travik-cli.exe; do
  install -m 755 "$(find "$WINDOWS_BUILD" -maxdepth 3 -name "$exe" -print -quit)" "$stage/"
done
install -m 755 "$DEPS_PREFIX/plugins/platforms/qwindows.dll" "$stage/platforms/"
install -m 755 "$DEPS_PREFIX/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
for doc in EULA_zh_CN EULA_zh_TW EULA_English Privacy_zh_CN Privacy_zh_TW Privacy_English; do
  install -m 644 "$repo/resources/$doc.txt" "$stage/"
done
for lang in zh_CN zh_TW; do
  install -m 644 "/usr/share/qt6/translations/qtbase_$lang.qm" "$stage/translations/"
done

# Every DLL the programs and plugins import, found in the libraries' folders, and nothing more;
# system DLLs (not found there) are Windows' own. The Wine-only stand-in is never looked at.
search=("$DEPS_PREFIX/bin"
        "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
        "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")")
declare -A seen=()
queue=("$stage"/*.exe "$stage"/platforms/*.dll "$stage"/styles/*.dll)
while [[ ${#queue[@]} -gt 0 ]]; do
  file=${queue[0]}; queue=("${queue[@]:1}")
  while read -r dll; do
    key=${dll,,}
    [[ -n ${seen[$key]:-} ]] && continue
    seen[$key]=1
    for dir in "${search[@]}"; do
      found=$(find "$dir" -maxdepth 1 -iname "$dll" -print -quit)
      if [[ -n $found ]]; then
        install -m 755 "$found" "$stage/"
        queue+=("$stage/$(basename "$found")")
        break
      fi
    done
  done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
done
[[ ! -e "$stage/bcryptprimitives.dll" ]] || { echo "the Wine-only stand-in must not ship" >&2; exit 1; }
# Debug information is no use to a user: libstdc++ alone drops from 23 MB to 2 MB.
find "$stage" -iname "*.exe" -o -iname "*.dll" | xargs x86_64-w64-mingw32-strip --strip-unneeded

# Portable zip: the folder itself, so it unpacks into one folder.
rm -f "$out/$name.zip"
(cd "$out" && zip -qr9 "$name.zip" "$name")

# Installer: the same files; the uninstaller removes exactly those (lists made here).
nsis_lists="$out/nsis"
rm -rf "$nsis_lists" && mkdir -p "$nsis_lists"
(cd "$stage" && find . -type d ! -name . | sed 's|^\./||' | sort) >"$nsis_lists/dirs.txt"
(cd "$stage" && find . -type f | sed 's|^\./||' | sort) >"$nsis_lists/files.txt"
while read -r f; do
  d=$(dirname "$f")
  if [[ $d == . ]]; then echo 'SetOutPath "$INSTDIR"'; else echo "SetOutPath \"\$INSTDIR\\${d//\//\\}\""; fi
  echo "File \"$stage/$f\""
done <"$nsis_lists/files.txt" >"$nsis_lists/install.nsh"
{
  while read -r f; do echo "Delete \"\$INSTDIR\\${f//\//\\}\""; done <"$nsis_lists/files.txt"
  sort -r "$nsis_lists/dirs.txt" | while read -r d; do echo "RMDir \"\$INSTDIR\\${d//\//\\}\""; done
} >"$nsis_lists/uninstall.nsh"
# The licence page reads UTF-8 only with a byte-order mark, and its text control wants CR LF.
for lang in zh_CN zh_TW English; do
  { printf '\xef\xbb\xbf'; sed 's/\r*$/\r/' "$repo/resources/EULA_$lang.txt"; } >"$nsis_lists/EULA_$lang.txt"
done
icon_arg=()
[[ -f "$repo/resources/icons/travik.ico" ]] && icon_arg=("-DICON=$repo/resources/icons/travik.ico")
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DLISTS="$nsis_lists" \
  -DOUTFILE="$out/$name-setup.exe" "${icon_arg[@]}" "$repo/resources/windows/travik.nsi"
