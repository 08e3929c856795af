# packaging/windows.cmake -- what the Windows zip holds, and CPack's settings for it:
# `cpack -G ZIP` in the Windows build folder writes q_velloro-<version>-windows.zip.
install(TARGETS q_velloro RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows/use_mickeys-direct.reg DESTINATION .)

# README.txt: the README's Windows section, with Windows line ends so that Notepad shows it.
file(READ ${CMAKE_SOURCE_DIR}/README.md q_readme)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
string(FIND "${q_readme}" "\n## Windows\n" q_from)
math(EXPR q_from "${q_from} + 1")
string(SUBSTRING "${q_readme}" ${q_from} -1 q_windows)
string(SUBSTRING "${q_windows}" 1 -1 q_rest)
string(FIND "${q_rest}" "\n## " q_to)
if(q_to GREATER -1)
  math(EXPR q_to "${q_to} + 1")
  string(SUBSTRING "${q_windows}" 0 ${q_to} q_windows)
endif()
string(REPLACE "\n" "\r\n" q_windows "q_velloro ${PROJECT_VERSION}\n\n${q_windows}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/README.txt "${q_windows}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME q_velloro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME q_velloro-${PROJECT_VERSION}-windows)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
