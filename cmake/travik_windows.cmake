# Windows resources of the two programs: the application icon (when resources/icons/travik.ico
# exists at configure time), the application manifest and the version information.
set(_travik_icon "${PROJECT_SOURCE_DIR}/resources/icons/travik.ico")
if(EXISTS "${_travik_icon}")
    set(TRAVIK_RC_HAVE_ICON 1)
else()
    set(TRAVIK_RC_HAVE_ICON 0)
    message(STATUS "No ${_travik_icon}: the executables are built without an icon")
endif()
set(TRAVIK_RC_ICON "${_travik_icon}")
set(TRAVIK_RC_MANIFEST "${PROJECT_SOURCE_DIR}/resources/windows/travik.manifest")

function(travik_windows_resources target description)
    set(TRAVIK_RC_NAME ${target})
    set(TRAVIK_RC_DESCRIPTION "${description}")
    set(rc "${CMAKE_BINARY_DIR}/windows/${target}.rc")
    configure_file("${PROJECT_SOURCE_DIR}/resources/windows/travik.rc.in" "${rc}" @ONLY)
    target_sources(${target} PRIVATE "${rc}")
    # windres does not see the manifest or icon as inputs; name them so edits relink.
    set(inputs "${TRAVIK_RC_MANIFEST}")
    if(TRAVIK_RC_HAVE_ICON)
        list(APPEND inputs "${TRAVIK_RC_ICON}")
    endif()
    set_property(SOURCE "${rc}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${inputs})
endfunction()

if(TARGET travik)
    travik_windows_resources(travik "Travik - makes workbooks smaller")
endif()
travik_windows_resources(travik-cli "Travik command line - makes workbooks smaller")
if(MINGW)
    # travik-cli's entry point is wmain (UTF-16 arguments); MSVC finds it alone, MinGW is told.
    target_link_options(travik-cli PRIVATE -municode)
endif()
