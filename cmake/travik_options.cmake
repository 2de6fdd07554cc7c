# Compiler settings shared by every Travik target (linked PRIVATE).
add_library(travik_options INTERFACE)
target_compile_features(travik_options INTERFACE cxx_std_20)

if(MSVC)
    target_compile_options(travik_options INTERFACE /W4 /permissive- /utf-8)
    if(TRAVIK_WERROR)
        target_compile_options(travik_options INTERFACE /WX)
    endif()
else()
    target_compile_options(travik_options INTERFACE
        -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wold-style-cast)
    if(TRAVIK_WERROR)
        target_compile_options(travik_options INTERFACE -Werror)
    endif()
endif()

if(TRAVIK_SANITIZE)
    # Applied globally so that GoogleTest and every library built here agree on the runtime.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
