# Compiler settings shared by every Travik target (linked PRIVATE).
add_library(travik_options INTERFACE)
target_compile_features(travik_options INTERFACE cxx_std_20)

if(WIN32)
    # <windows.h> without min/max macros (they break std::max) and without the rarely used
    # parts; the W functions are the ones named, and paths stay UTF-16 at every system call.
    target_compile_definitions(travik_options INTERFACE
        NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
endif()

if(MSVC)
    target_compile_options(travik_options INTERFACE /W4 /permissive- /utf-8)
    if(TRAVIK_WERROR)
        target_compile_options(travik_options INTERFACE /WX)
    endif()
else()
    target_compile_options(travik_options INTERFACE
        -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wold-style-cast)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        # GCC 12 reports a false -Wrestrict inside libstdc++'s std::string operator+ at -O2 and
        # above (GCC bug 105329); it names no line of ours.
        target_compile_options(travik_options INTERFACE -Wno-restrict)
    endif()
    if(TRAVIK_WERROR)
        target_compile_options(travik_options INTERFACE -Werror)
    endif()
endif()

if(UNIX AND NOT APPLE)
    # The global offset table read-only after start, as Debian builds its own programs.
    target_link_options(travik_options INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()

if(TRAVIK_SANITIZE)
    # Applied globally so that GoogleTest and every library built here agree on the runtime.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(TRAVIK_TSAN)
    # Global for the same reason: every library built here must share the one runtime.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

if(TRAVIK_FUZZ)
    # Coverage instrumentation for libFuzzer in every target; only the fuzz targets link its main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
