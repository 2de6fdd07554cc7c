# Sourced: a private 64-bit Wine prefix and the search paths that let the cross-built programs
# find their DLLs without copying them next to every test executable.
#   WINDOWS_BUILD: the CMake build folder of the Windows build; DEPS_PREFIX: the libraries.
: "${WINDOWS_BUILD:?}" "${DEPS_PREFIX:?}"
export WINEARCH=win64
export WINEPREFIX="${TRAVIK_WINEPREFIX:-$(dirname "$WINDOWS_BUILD")/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers at prefix creation; the test-only bcryptprimitives stand-in.
export WINEDLLOVERRIDES="mscoree=;mshtml=;bcryptprimitives=n"
# Debian's wine64 package puts its loader outside PATH.
WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || echo "$(dirname "$WINE")/wineserver")"
export WINE WINESERVER
winpath() { echo "Z:${1//\//\\}"; }
gcc_runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
winpthread="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")"
WINEPATH="$(winpath "$DEPS_PREFIX/bin");$(winpath "$gcc_runtime");$(winpath "$winpthread");$(winpath "$WINDOWS_BUILD/wine-only")"
export WINEPATH
export QT_PLUGIN_PATH="$(winpath "$DEPS_PREFIX/plugins")"
wine_ready() {
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    mkdir -p "$WINEPREFIX"
    "$WINE" wineboot -i >/dev/null 2>&1 || true
    "$WINESERVER" -w || true
  fi
}
# A built executable by file name: Qt's project setup puts them all at the top of the build
# folder on Windows, so that they find the DLLs built beside them.
built_exe() {
  find "$WINDOWS_BUILD" -maxdepth 3 -name "$1" ! -path '*/wine-only/*' -print -quit
}
