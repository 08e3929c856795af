# cmake/wayland.cmake -- the Wayland client library and code generated from protocol descriptions.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT WAYLAND_PROTOCOLS_DIR)
  set(WAYLAND_PROTOCOLS_DIR /usr/share/wayland-protocols)
endif()
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

# A static library `q_wl_<name>` of the client glue code and header of the protocol in `xml`,
# generated into the build tree; linking it puts the header on the include path. Called from the
# top-level list, so that every folder's targets may link it.
function(q_wayland_protocol xml)
  get_filename_component(base ${xml} NAME_WE)
  string(REPLACE "-" "_" name ${base})
  set(dir ${CMAKE_BINARY_DIR}/wayland-protocols)
  set(header ${dir}/${base}-client-protocol.h)
  set(code ${dir}/${base}-protocol.c)
  add_custom_command(OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml} VERBATIM)
  add_library(q_wl_${name} STATIC ${code} ${header})
  target_include_directories(q_wl_${name} PUBLIC ${dir})
  target_link_libraries(q_wl_${name} PUBLIC PkgConfig::WAYLAND_CLIENT)
endfunction()

# KWin's protocols (plasma-wayland-protocols).
pkg_get_variable(PLASMA_WAYLAND_PROTOCOLS_DIR plasma-wayland-protocols pkgdatadir)
if(NOT PLASMA_WAYLAND_PROTOCOLS_DIR)
  set(PLASMA_WAYLAND_PROTOCOLS_DIR /usr/share/plasma-wayland-protocols)
endif()
