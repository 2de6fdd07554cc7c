# `cpack` in a build folder makes the Debian package travik_<version>_amd64.deb from the install
# rules: the two programs in bin/, their data in share/travik/, the desktop entry and the icons.
set(CPACK_PACKAGE_NAME travik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Travik developers")
set(CPACK_PACKAGE_CONTACT "The Travik developers <travik@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Makes Excel workbooks smaller by downsizing their pictures")
# Lines of at most 80 characters, as Debian's package tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Travik downsizes the pictures inside .xlsx, .xlsm, .xltx and .xltm workbooks"
    "and packs them again, leaving every other part of the workbook byte for byte."
    "The input is only read, and a failed job leaves the output as it was."
    "."
    "The package holds the window, travik, in Simplified Chinese, Traditional"
    "Chinese and English, and the same job on the command line, travik-cli, for"
    "many workbooks or folders at once. All work happens on the local machine.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://example.invalid/travik")
set(CPACK_PACKAGE_INSTALL_DIRECTORY travik)
set(CPACK_STRIP_FILES ON)

# What Debian asks of every package beside the programs: the manual pages and the changelog
# compressed with `gzip -9n` (no name or time inside, so each build gives the same bytes), and
# the copyright file. Made at configure time, so building only the programs is enough.
function(travik_install_debian_documents)
    find_program(TRAVIK_GZIP gzip REQUIRED)
    set(linux ${PROJECT_SOURCE_DIR}/resources/linux)
    set(out ${PROJECT_BINARY_DIR}/debian_documents)
    file(MAKE_DIRECTORY ${out})
    set(compressed
        "${linux}/travik.1|man/man1"
        "${PROJECT_SOURCE_DIR}/cli/travik-cli.1|man/man1"
        "${linux}/changelog|doc/travik")
    foreach(entry IN LISTS compressed)
        string(REPLACE "|" ";" entry "${entry}")
        list(GET entry 0 source)
        list(GET entry 1 destination)
        get_filename_component(name ${source} NAME)
        execute_process(COMMAND ${TRAVIK_GZIP} -9n -c ${source}
                        OUTPUT_FILE ${out}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
        install(FILES ${out}/${name}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/${destination})
    endforeach()
    install(FILES ${linux}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/travik)
    install(FILES ${linux}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME travik)
endfunction()

if(NOT WIN32)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # travik_1.0.0_amd64.deb
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The libraries the programs link, from dpkg-shlibdeps (dpkg-dev).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # What no linked library names: Qt's platform plugins (the X11 windows) and a font that holds
    # the Chinese texts the window starts in; Qt's Wayland plugin where the desktop has it.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "qt6-qpa-plugins, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
    travik_install_debian_documents()
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/travik_deb_strip.cmake)
    set(CPACK_TRAVIK_OBJCOPY ${CMAKE_OBJCOPY})
endif()

include(CPack)
