# `cpack` in a build folder makes the Debian package travik_<version>_amd64.deb from the install
# rules: the two programs in bin/, their data in share/travik/, the desktop entry and the icons.
set(CPACK_PACKAGE_NAME travik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Travik developers")
set(CPACK_PACKAGE_CONTACT "The Travik developers <travik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Makes Excel workbooks smaller by downsizing their pictures")
set(CPACK_PACKAGE_DESCRIPTION
    "Travik downsizes the pictures inside .xlsx, .xlsm, .xltx and .xltm workbooks and packs them \
again, leaving everything else byte for byte. A window in Simplified Chinese, Traditional \
Chinese and English (travik), and the same job on the command line (travik-cli). All work \
happens on the local machine.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://example.invalid/travik")
set(CPACK_PACKAGE_INSTALL_DIRECTORY travik)
set(CPACK_STRIP_FILES ON)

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
endif()

include(CPack)
