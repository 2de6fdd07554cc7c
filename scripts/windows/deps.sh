#!/usr/bin/env bash
# Builds (once) the Windows x64 libraries Travik links, into a cache folder outside the
# repository keyed by their versions, and reuses them on every later run:
#   Qt 6 qtbase, ICU, libzip, libdeflate, expat and GoogleTest from Debian's own source packages,
#   cross-built with MinGW-w64; libvips (prebuilt DLL and headers) from the npm registry.
# Prints the prefix on its last line. Usage: deps.sh [--check]   (--check: exit 1 when not built)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$here/versions.sh"

# Every stage leaves a stamp; the set is complete when all of them are there, so a stage added
# later is built on its own into an existing cache.
STAGES=(qt libvips libdeflate libzip googletest icu lcms2 translations expat)
complete() {
  local s
  for s in "${STAGES[@]}"; do [[ -f "$DEPS_PREFIX/.stamps/$s" ]] || return 1; done
}
if [[ "${1:-}" == --check ]]; then
  complete && { echo "$DEPS_PREFIX"; exit 0; }
  exit 1
fi
if complete; then
  echo "Windows dependencies: reusing $DEPS_PREFIX" >&2
  echo "$DEPS_PREFIX"
  exit 0
fi

bash "$here/install-tools.sh" --sources

jobs="${TRAVIK_DEPS_JOBS:-$(( $(nproc) < 14 ? $(nproc) : 14 ))}"
toolchain="$repo/cmake/toolchains/mingw-w64-x86_64.cmake"
src_root="$CACHE_ROOT/src"
build_root="$CACHE_ROOT/build-$DEPS_KEY"
stamps="$DEPS_PREFIX/.stamps"
logs="$CACHE_ROOT/logs-$DEPS_KEY"
mkdir -p "$src_root" "$build_root" "$stamps" "$logs" "$DEPS_PREFIX/bin" "$DEPS_PREFIX/lib/pkgconfig" "$DEPS_PREFIX/include"

export CC="$TRIPLET-gcc-posix" CXX="$TRIPLET-g++-posix"
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTRAVIK_WINDOWS_DEPS="$DEPS_PREFIX"
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DEPS_PREFIX")

now() { date +%s; }
stage() { # name command...: runs a build step once, logging to a file, timing it
  local name=$1; shift
  if [[ -f "$stamps/$name" ]]; then echo "  $name: cached" >&2; return 0; fi
  local t0; t0=$(now)
  echo "  $name: building (log: $logs/$name.log)" >&2
  # A subshell waited for, so that `set -e` still holds inside the step.
  ( "$@" ) >"$logs/$name.log" 2>&1 &
  if ! wait $!; then
    echo "  $name: FAILED, last lines of $logs/$name.log:" >&2
    tail -n 30 "$logs/$name.log" >&2
    return 1
  fi
  touch "$stamps/$name"
  echo "  $name: done in $(( $(now) - t0 )) s" >&2
}

# Debian source package NAME at VERSION (upstream part), unpacked once under src/.
debian_source() {
  local pkg=$1 ver=$2 dir
  dir=$(find "$src_root" -maxdepth 1 -type d -name "${pkg}-${ver}*" | head -n 1)
  if [[ -z $dir ]]; then
    (cd "$src_root" && apt-get source -qq "$pkg=$(apt-cache showsrc "$pkg" |
        awk -v v="$ver" '/^Version:/ && index($2, v) == 1 {print $2; exit}')") >&2
    dir=$(find "$src_root" -maxdepth 1 -type d -name "${pkg}-${ver}*" | head -n 1)
  fi
  [[ -n $dir ]] || { echo "apt-get source $pkg $ver failed" >&2; return 1; }
  echo "$dir"
}

build_qt() {
  local src; src=$(debian_source qt6-base "$QT_VERSION")
  # Host tools (moc, rcc, uic) of the same version come from Debian's qt6-base-dev-tools.
  # Debian's source lacks src/3rdparty/wintab, hence no tablet events; the windows platform
  # plugin of this version does not build without OpenGL, so OpenGL stays on.
  cmake -S "$src" -B "$build_root/qtbase" "${cmake_common[@]}" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_tabletevent=OFF -DFEATURE_icu=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_sql_sqlite=OFF -DFEATURE_system_sqlite=OFF
  cmake --build "$build_root/qtbase" -j "$1"
  cmake --install "$build_root/qtbase"
}

build_icu() {
  local src; src=$(debian_source icu "$ICU_VERSION")
  # ICU cross-builds against a host build of the same source (its data tools run here).
  mkdir -p "$build_root/icu-host" "$build_root/icu-win"
  (cd "$build_root/icu-host" &&
    CC=gcc CXX=g++ "$src/source/configure" --disable-tests --disable-samples --disable-extras &&
    make -j "$1")
  (cd "$build_root/icu-win" &&
    "$src/source/configure" --host="$TRIPLET" --with-cross-build="$build_root/icu-host" \
      --prefix="$DEPS_PREFIX" --disable-tests --disable-samples --disable-extras \
      --disable-tools --enable-shared --disable-static --with-data-packaging=library &&
    make -j "$1" && make install)
}

build_libzip() {
  local src; src=$(debian_source libzip "$LIBZIP_VERSION")
  # zlib linked in statically: one DLL less to ship.
  cmake -S "$src" -B "$build_root/libzip" "${cmake_common[@]}" -DBUILD_SHARED_LIBS=ON \
    -DZLIB_LIBRARY="/usr/$TRIPLET/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$TRIPLET/include" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build "$build_root/libzip" -j "$1"
  cmake --install "$build_root/libzip"
}

build_libdeflate() {
  local src; src=$(debian_source libdeflate "$LIBDEFLATE_VERSION")
  rm -rf "$build_root/libdeflate" && cp -a "$src" "$build_root/libdeflate"
  # Static: linked into the programs, no DLL.
  make -C "$build_root/libdeflate" -j "$1" CC="$CC" AR="$TRIPLET-ar" libdeflatestatic.lib 2>/dev/null ||
    make -C "$build_root/libdeflate" -j "$1" CC="$CC" AR="$TRIPLET-ar" libdeflate.a
  local lib; lib=$(ls "$build_root/libdeflate"/libdeflatestatic.lib "$build_root/libdeflate"/libdeflate.a 2>/dev/null | head -n 1)
  install -m 644 "$lib" "$DEPS_PREFIX/lib/libdeflate.a"
  install -m 644 "$build_root/libdeflate/libdeflate.h" "$DEPS_PREFIX/include/"
  cat >"$DEPS_PREFIX/lib/pkgconfig/libdeflate.pc" <<PC
prefix=$DEPS_PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: $LIBDEFLATE_VERSION
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
PC
}

build_gtest() {
  local src; src=$(debian_source googletest "$GTEST_VERSION")
  cmake -S "$src" -B "$build_root/googletest" "${cmake_common[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$build_root/googletest" -j "$1"
  cmake --install "$build_root/googletest"
}

# Little CMS, static: the core asks it which rendering intents a colour profile has, and a test
# checks colour conversions with it independently.
build_lcms2() {
  local src; src=$(debian_source lcms2 "$LCMS2_VERSION")
  rm -rf "$build_root/lcms2" && mkdir -p "$build_root/lcms2"
  (cd "$build_root/lcms2" &&
    "$src/configure" --host="$TRIPLET" --prefix="$DEPS_PREFIX" --disable-shared --enable-static \
      --without-jpeg --without-tiff --without-zlib &&
    make -j "$1" -C src && make -C src install && make -C include install &&
    install -m 644 lcms2.pc "$DEPS_PREFIX/lib/pkgconfig/")
}

# expat, static: the drawings reader links it into the programs. Its own expat.pc leaves
# XML_STATIC to Cflags.private, which a plain pkg-config query never reads.
build_expat() {
  local src; src=$(debian_source expat "$EXPAT_VERSION")
  local top="$src"; [[ -f "$top/CMakeLists.txt" ]] || top="$src/expat"
  # Each step is checked: a failing step must fail the stage even where set -e is not in force.
  cmake -S "$top" -B "$build_root/expat" "${cmake_common[@]}" -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF || return 1
  # Debian's security fixes test "XML_DTD == 1", which its CMake template defines empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$build_root/expat/expat_config.h" || return 1
  cmake --build "$build_root/expat" -j "$1" || return 1
  local lib; lib=$(cd "$build_root/expat" && ls libexpat*.a | head -n 1)
  [[ -n $lib ]] || return 1
  install -m 644 "$build_root/expat/$lib" "$DEPS_PREFIX/lib/libexpat.a" || return 1
  install -m 644 "$top/lib/expat.h" "$top/lib/expat_external.h" "$DEPS_PREFIX/include/" || return 1
  cat >"$DEPS_PREFIX/lib/pkgconfig/expat.pc" <<PC
prefix=$DEPS_PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: expat
Description: XML parser (static)
Version: $EXPAT_VERSION
Libs: -L\${libdir} -lexpat
Cflags: -I\${includedir} -DXML_STATIC
PC
}
# Qt's translations of its own buttons (.qm files are the same on every platform), where the
# build looks for the Windows Qt's translations.
copy_translations() {
  mkdir -p "$DEPS_PREFIX/translations"
  cp /usr/share/qt6/translations/qtbase_zh_CN.qm /usr/share/qt6/translations/qtbase_zh_TW.qm \
    "$DEPS_PREFIX/translations/"
}

build_vips() {
  local d="$src_root/sharp-libvips-$SHARP_LIBVIPS_VERSION"
  mkdir -p "$d"
  for pkg in win32-x64 dev; do
    if [[ ! -d "$d/$pkg" ]]; then
      (cd "$d" && npm pack --silent "@img/sharp-libvips-$pkg@$SHARP_LIBVIPS_VERSION" >/dev/null &&
        mkdir -p "$pkg" && tar -xzf img-sharp-libvips-$pkg-$SHARP_LIBVIPS_VERSION.tgz -C "$pkg" --strip-components=1)
    fi
  done
  local vips_version
  vips_version=$(sed -n 's/.*"vips": *"\([^"]*\)".*/\1/p' "$d/dev/versions.json" 2>/dev/null || true)
  [[ -n $vips_version ]] || vips_version=$(grep -o '"vips": *"[^"]*"' -r "$d/win32-x64" | head -n 1 | sed 's/.*"\([^"]*\)"$/\1/')
  cp -a "$d/win32-x64/lib/"*.dll "$DEPS_PREFIX/bin/"
  mkdir -p "$DEPS_PREFIX/include/sharp-libvips"
  cp -a "$d/dev/include/." "$DEPS_PREFIX/include/sharp-libvips/"
  # The C++ binding is compiled here against the C API: a C++ DLL from another C++ runtime
  # cannot be linked from libstdc++ code.
  local inc="$DEPS_PREFIX/include/sharp-libvips"
  mkdir -p "$inc/glibconfig"
  cp "$(find "$d/win32-x64/lib" -name glibconfig.h | head -n 1)" "$inc/glibconfig/"
  local cflags="-I$inc -I$inc/glib-2.0 -I$inc/glibconfig"
  local dll; dll=$(cd "$DEPS_PREFIX/bin" && ls libvips-42.dll)
  rm -rf "$build_root/vips-cpp" && mkdir -p "$build_root/vips-cpp"
  for f in "$d/dev/cplusplus/"*.cpp; do
    # shellcheck disable=SC2086
    "$CXX" -O2 -std=c++17 $cflags -c "$f" -o "$build_root/vips-cpp/$(basename "$f" .cpp).o"
  done
  "$TRIPLET-ar" rcs "$DEPS_PREFIX/lib/libvips-cpp.a" "$build_root/vips-cpp/"*.o
  # An import library for the DLL, so the linker never needs the DLL's path.
  (cd "$build_root/vips-cpp" && gendef "$DEPS_PREFIX/bin/$dll" &&
    "$TRIPLET-dlltool" -d libvips-42.def -D "$dll" -l "$DEPS_PREFIX/lib/libvips.dll.a")
  cat >"$DEPS_PREFIX/lib/pkgconfig/vips.pc" <<PC
prefix=$DEPS_PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include/sharp-libvips

Name: vips
Description: Image processing library (prebuilt Windows DLL)
Version: $vips_version
Libs: -L\${libdir} -lvips
Cflags: -I\${includedir} -I\${includedir}/glib-2.0 -I\${includedir}/glibconfig
PC
  cat >"$DEPS_PREFIX/lib/pkgconfig/vips-cpp.pc" <<PC
prefix=$DEPS_PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include/sharp-libvips

Name: vips-cpp
Description: C++ API of libvips
Version: $vips_version
Requires: vips
Libs: -L\${libdir} -lvips-cpp
Cflags: -I\${includedir}
PC
}

t0=$(now)
echo "Windows dependencies: building into $DEPS_PREFIX with $jobs jobs" >&2
# The small libraries build beside Qt, which takes most of the time.
qt_jobs=$(( jobs > 6 ? jobs - 4 : jobs ))
small_jobs=$(( jobs > 6 ? 4 : jobs ))
stage qt build_qt "$qt_jobs" & qt_pid=$!
small_ok=1
# Started on its own and then waited for: called as `stage … || small_ok=0`, bash would run the
# whole step with `set -e` switched off, and a failing command could leave it stamped as built.
small_stage() { stage "$@" & wait $! || small_ok=0; }
small_stage libvips build_vips "$small_jobs"
small_stage libdeflate build_libdeflate "$small_jobs"
small_stage libzip build_libzip "$small_jobs"
small_stage googletest build_gtest "$small_jobs"
small_stage icu build_icu "$small_jobs"
small_stage lcms2 build_lcms2 "$small_jobs"
small_stage expat build_expat "$small_jobs"
small_stage translations copy_translations
qt_ok=1
wait "$qt_pid" || qt_ok=0
[[ $small_ok == 1 && $qt_ok == 1 ]] || { echo "Windows dependencies: build failed" >&2; exit 1; }
rm -rf "$build_root"
echo "Windows dependencies: built in $(( $(now) - t0 )) s" >&2
echo "$DEPS_PREFIX"
