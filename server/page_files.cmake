# server/page_files.cmake -- embeds every file of web/ in the program at build time.
#
# Included by the top-level CMakeLists.txt: q_embed_page(target) globs web/ (again at every
# build, so a new file is picked up) and adds a generated source with the files' bytes.
# Run as a script (cmake -P) it writes that source: OUT names it, LIST names a file that holds
# the page's folder on its first line and one relative file name on each line after it.

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${LIST}" lines)
  list(POP_FRONT lines root)
  set(body "// Generated from web/ at build time; edits are lost.\n#include \"server/page.h\"\n\nnamespace {\n")
  set(table "")
  set(i 0)
  foreach(name IN LISTS lines)
    file(READ "${root}/${name}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    # One trailing 0 keeps an empty file's array legal; the size does not count it.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "const uint8_t file_${i}[] = {\n${bytes}0};\n")
    string(APPEND table "    {\"${name}\", file_${i}, ${size}u},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    string(APPEND table "    {\"\", nullptr, 0u},\n")
  endif()
  string(APPEND body "}  // namespace\n\nconst page_file page_files[] = {\n${table}};\n")
  string(APPEND body "const uint32_t page_file_count = ${i};\n")
  file(WRITE "${OUT}.tmp" "${body}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

function(q_embed_page target)
  set(root ${CMAKE_SOURCE_DIR}/web)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  # Hidden files (an editor's, the system's) are no part of the page.
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  list(SORT files)
  set(list_file ${CMAKE_BINARY_DIR}/generated/page_files.txt)
  string(REPLACE ";" "\n" lines "${root};${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n")
  set(out ${CMAKE_BINARY_DIR}/generated/page_files.cpp)
  list(TRANSFORM files PREPEND ${root}/ OUTPUT_VARIABLE paths)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/server/page_files.cmake
    DEPENDS ${paths} ${list_file} ${CMAKE_SOURCE_DIR}/server/page_files.cmake
    COMMENT "Embedding web/"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
