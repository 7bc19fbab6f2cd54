# What `cmake --install` puts under the prefix (/usr/local by default, or --prefix such as
# ~/.local), and the Debian package of the same files (cpack -G DEB, installed under /usr):
# the program and its probe, the desktop entry of the application menu (which also opens
# quilnex:// addresses), the icon in the hicolor theme and the AppStream metadata.
include(GNUInstallDirs)

set(QUILNEX_APP_ID com.quilnex.app)
set(QUILNEX_DATA_DIR ${PROJECT_SOURCE_DIR}/data)

install(TARGETS quilnex quilnex-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The desktop entry names the installed program by its full path, which is known only when
# installing (cpack installs under another prefix than the build's).
install(CODE "
  set(exec \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quilnex\")
  if(NOT exec MATCHES \"^[A-Za-z0-9/._+-]+$\")
    message(FATAL_ERROR \"The install prefix \${CMAKE_INSTALL_PREFIX} holds a character a desktop entry's Exec would need quoted: choose another prefix\")
  endif()
  set(QUILNEX_EXEC \"\${exec}\")
  configure_file(\"${QUILNEX_DATA_DIR}/${QUILNEX_APP_ID}.desktop.in\"
                 \"${CMAKE_BINARY_DIR}/install-data/${QUILNEX_APP_ID}.desktop\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/install-data/${QUILNEX_APP_ID}.desktop\")
")

configure_file(${QUILNEX_DATA_DIR}/${QUILNEX_APP_ID}.metainfo.xml
               ${CMAKE_BINARY_DIR}/install-data/${QUILNEX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install-data/${QUILNEX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${QUILNEX_DATA_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Installed straight into a prefix (not into DESTDIR, where the package's own triggers do
# it), the menu's and the icon theme's caches are brought up to date where the tools exist.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    find_program(update_desktop update-desktop-database)
    find_program(update_icons gtk-update-icon-cache)
    if(update_desktop)
      execute_process(COMMAND \${update_desktop} -q \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    endif()
    if(update_icons AND EXISTS \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor/index.theme\")
      execute_process(COMMAND \${update_icons} -q -t \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor\")
    endif()
  endif()
")

# The Debian package: its Depends are the packages of the shared libraries the two programs
# load (dpkg-shlibdeps), and what they reach without linking it: the accessibility bus and
# the pages' fonts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilnex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quilnex)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice typing that pastes polished text where you type")
set(CPACK_PACKAGE_DESCRIPTION "Hold the trigger key, speak and release it: Quilnex records the microphone, has the speech recognised and the transcript polished for the application you are typing in, and pastes the result there.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quilnex <quilnex@quilnex.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "at-spi2-core, libatk-adaptor, fonts-wqy-microhei, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
include(CPack)
