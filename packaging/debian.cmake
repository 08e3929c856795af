# packaging/debian.cmake -- what the Debian package holds, and CPack's settings for it:
# `cpack -G DEB` in the build folder writes q_velloro_<version>_amd64.deb.
set(q_doc share/doc/q-velloro)
install(TARGETS q_velloro RUNTIME DESTINATION bin)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION ${q_doc})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/q-velloro.service DESTINATION lib/systemd/user)
# KWin offers its fake input only to a program that a desktop entry names.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/q_velloro.desktop DESTINATION share/applications)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/q_velloro.1 ${CMAKE_BINARY_DIR}/packaging/q_velloro.1 @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/q_velloro.1
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/q_velloro.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/q_velloro.1.gz DESTINATION share/man/man1)

# Who answers for the package; a maker's build sets its own address.
set(Q_MAINTAINER "q_velloro developers <maintainers@q-velloro.invalid>" CACHE STRING "the package's maintainer")
set(CPACK_PACKAGE_CONTACT "${Q_MAINTAINER}")

# Debian wants the package's changelog compressed, without a time stamp in the gzip header.
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${q_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME q-velloro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-touchpad server for a phone's browser")
set(CPACK_PACKAGE_DESCRIPTION "A phone's browser opens the touchpad page that the server hands out\n\
and drives the desktop's pointer over WebSocket (plain or TLS): move, click,\n\
scroll and zoom, tuned to the application under the pointer. Runs as a systemd\n\
user service with the graphical session, on X11 and on Wayland desktops.")
set(CPACK_DEBIAN_FILE_NAME q_velloro_${PROJECT_VERSION}_amd64.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap, for the maintainer script that gives the right to bind port 81.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
