# Versions of everything the Windows build takes from outside, and where it keeps it.
# Sourced by the other scripts in this folder. Changing a version changes the cache key, so a
# new set is built beside the old one instead of mixing with it.
QT_VERSION=6.4.2
ICU_VERSION=72.1
LIBZIP_VERSION=1.7.3
LIBDEFLATE_VERSION=1.14
GTEST_VERSION=1.12.1
SHARP_LIBVIPS_VERSION=1.3.3
LCMS2_VERSION=2.14
EXPAT_VERSION=2.5.0

# Bump when the way a dependency is built changes, so old caches are not reused.
DEPS_RECIPE=1

TRIPLET=x86_64-w64-mingw32
CACHE_ROOT="${TRAVIK_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/travik-windows}"
DEPS_KEY="qt${QT_VERSION}-icu${ICU_VERSION}-zip${LIBZIP_VERSION}-deflate${LIBDEFLATE_VERSION}-gtest${GTEST_VERSION}-vips${SHARP_LIBVIPS_VERSION}-r${DEPS_RECIPE}"
DEPS_PREFIX="${CACHE_ROOT}/${DEPS_KEY}"
