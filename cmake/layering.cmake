# The layering of src/. Each folder has a row: the folders whose headers its files may
# include (its own always). A library is compiled from its files as they appear in an include
# root of its own in the build tree (include-roots/<library>/), which holds links to its own
# files and to the headers of the folders its rows reach, and nothing else. An include of any
# other folder, in whichever form (<app/x.h>, "app/x.h", "../app/x.h"), names no file there
# and fails the compile of the file that has it. The checker (tools/layering_check.cpp) runs
# as a build step on top of that: every file includes only the folders of its own row (the
# root also holds what those folders include in turn), and every library's undefined symbols
# are defined in the libraries it links.

set(QUILNEX_LAYER_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)
set(QUILNEX_LAYER_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# quilnex_layer(<folder> [MAY_INCLUDE <folder>...]): a folder's row. "." is src/ itself.
function(quilnex_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 ROW "" "" "MAY_INCLUDE")
  set_property(GLOBAL APPEND PROPERTY QUILNEX_LAYERS "${folder}")
  set_property(GLOBAL PROPERTY "QUILNEX_LAYER_ROW ${folder}" "${ROW_MAY_INCLUDE}")
endfunction()

# The folders reached from the given ones along their rows, the given ones among them.
function(quilnex_layer_reach out)
  get_property(layers GLOBAL PROPERTY QUILNEX_LAYERS)
  set(todo ${ARGN})
  set(reached)
  while(todo)
    list(POP_FRONT todo folder)
    if(folder IN_LIST reached)
      continue()
    endif()
    if(NOT folder IN_LIST layers)
      message(FATAL_ERROR "the folder ${folder} of src/ has no row in src/CMakeLists.txt")
    endif()
    list(APPEND reached ${folder})
    get_property(row GLOBAL PROPERTY "QUILNEX_LAYER_ROW ${folder}")
    list(APPEND todo ${row})
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# Makes the include root of <target> for <sources> (files of src/) and sets <out> to the
# sources' paths inside it, which the target is to be compiled from.
function(quilnex_layer_root out target)
  set(root ${QUILNEX_LAYER_ROOTS}/${target})
  file(REMOVE_RECURSE ${root})
  set(folders)
  set(rooted)
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${QUILNEX_LAYER_SOURCE_ROOT} ${source})
    get_filename_component(folder ${relative} DIRECTORY)
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    list(APPEND folders ${folder})
    get_filename_component(place ${root}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${place})
    file(CREATE_LINK ${source} ${root}/${relative} SYMBOLIC)
    list(APPEND rooted ${root}/${relative})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  quilnex_layer_reach(reached ${folders})
  foreach(folder ${reached})
    file(GLOB headers CONFIGURE_DEPENDS ${QUILNEX_LAYER_SOURCE_ROOT}/${folder}/*.h)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  set(${out} ${rooted} PARENT_SCOPE)
endfunction()

# quilnex_layer_target(<target>): compile <target>, made from files of src/ (their paths as
# given to add_library or add_executable), inside its include root. Code outside src/ that
# links it (tests, benchmarks, fuzz targets) sees the whole of src/.
function(quilnex_layer_target target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(base ${target} SOURCE_DIR)
  set(own)
  set(others)
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${base} NORMALIZE OUTPUT_VARIABLE absolute)
    cmake_path(IS_PREFIX QUILNEX_LAYER_SOURCE_ROOT "${absolute}" NORMALIZE inside)
    if(inside)
      list(APPEND own ${absolute})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  quilnex_layer_root(rooted ${target} ${own})
  set_property(TARGET ${target} PROPERTY SOURCES ${rooted} ${others})
  target_include_directories(${target} PRIVATE ${QUILNEX_LAYER_ROOTS}/${target})
  target_include_directories(${target} INTERFACE ${QUILNEX_LAYER_SOURCE_ROOT})
endfunction()

# quilnex_layer_link(<library> <library it uses>...): link along a library's row. The used
# libraries' include paths (the whole of src/) stay out of the library's own compile.
function(quilnex_layer_link target)
  foreach(used ${ARGN})
    target_link_libraries(${target} PUBLIC "$<LINK_ONLY:${used}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY QUILNEX_USES ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUILNEX_LAYER_LIBRARIES ${target})
endfunction()

# The checker as build steps: the includes of src/ against the rows whenever a file of src/
# changes, and the libraries' undefined symbols against their links whenever one is built.
function(quilnex_layer_checks)
  get_property(layers GLOBAL PROPERTY QUILNEX_LAYERS)
  set(rows "")
  foreach(folder ${layers})
    get_property(row GLOBAL PROPERTY "QUILNEX_LAYER_ROW ${folder}")
    list(JOIN row " " row)
    string(APPEND rows "${folder}: ${row}\n")
  endforeach()
  set(rows_file ${CMAKE_BINARY_DIR}/layering/rows.txt)
  file(CONFIGURE OUTPUT ${rows_file} CONTENT "${rows}")

  if(NOT TARGET quilnex_layering_check)
    add_executable(quilnex_layering_check ${PROJECT_SOURCE_DIR}/tools/layering_check.cpp)
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${QUILNEX_LAYER_SOURCE_ROOT}/*.h ${QUILNEX_LAYER_SOURCE_ROOT}/*.cpp)
  set(includes_stamp ${CMAKE_BINARY_DIR}/layering/includes.stamp)
  add_custom_command(OUTPUT ${includes_stamp}
    COMMAND quilnex_layering_check includes ${QUILNEX_LAYER_SOURCE_ROOT} ${rows_file}
    COMMAND ${CMAKE_COMMAND} -E touch ${includes_stamp}
    DEPENDS $<TARGET_FILE:quilnex_layering_check> ${rows_file} ${files}
    COMMENT "Checking the includes of src/ against the layering rows")

  get_property(libraries GLOBAL PROPERTY QUILNEX_LAYER_LIBRARIES)
  set(links "")
  set(archives)
  foreach(library ${libraries})
    get_target_property(uses ${library} QUILNEX_USES)
    if(NOT uses)
      set(uses "")
    endif()
    list(JOIN uses " " uses)
    string(APPEND links "${library} $<TARGET_FILE:${library}>: ${uses}\n")
    list(APPEND archives $<TARGET_FILE:${library}>)
  endforeach()
  set(links_file ${CMAKE_BINARY_DIR}/layering/links.txt)
  file(GENERATE OUTPUT ${links_file} CONTENT "${links}")
  set(symbols_stamp ${CMAKE_BINARY_DIR}/layering/symbols.stamp)
  add_custom_command(OUTPUT ${symbols_stamp}
    COMMAND quilnex_layering_check symbols ${CMAKE_NM} ${links_file}
    COMMAND ${CMAKE_COMMAND} -E touch ${symbols_stamp}
    DEPENDS $<TARGET_FILE:quilnex_layering_check> ${links_file} ${libraries} ${archives}
    COMMENT "Checking the libraries' undefined symbols against their links")
  # Two targets: the include check waits for nothing but the checker, the symbol check for
  # every library.
  add_custom_target(quilnex_layering_includes ALL DEPENDS ${includes_stamp})
  add_custom_target(quilnex_layering_symbols ALL DEPENDS ${symbols_stamp})
endfunction()
