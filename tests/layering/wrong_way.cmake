# Builds the tree of fixture/ with the layering rules of cmake/layering.cmake and checks what
# the build refuses, in three rounds over one copy:
#   1. util/ includes app/ in three forms (<app/x.h>, "app/x.h", "../app/x.h"): the compile of
#      each of the three files fails, and the include checker names each;
#   2. with those gone, low/ calls a function of the iface/ library it does not link: the
#      symbol checker names it;
#   3. with that gone too, the whole tree builds.
# Arguments: -DFIXTURE= -DWORK= -DLAYERING_CMAKE= -DCHECKER= -DCXX= -DMAKE_PROGRAM=
foreach(arg FIXTURE WORK LAYERING_CMAKE CHECKER CXX MAKE_PROGRAM)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "wrong_way.cmake needs -D${arg}=")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(COPY ${FIXTURE}/ DESTINATION ${WORK}/source)

set(failures 0)
# Configures (the fixture names its files, those present) and builds all it can.
macro(build)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${WORK}/source -B ${WORK}/build -G Ninja -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
            -DCMAKE_CXX_COMPILER=${CXX} -DQUILNEX_LAYERING_CMAKE=${LAYERING_CMAKE} -DQUILNEX_LAYERING_CHECK=${CHECKER}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the fixture does not configure:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build -- -k 0
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
endmacro()
function(expect round pattern what)
  if(NOT out MATCHES "${pattern}")
    message(SEND_ERROR "round ${round}: ${what}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

# 1. The three forms, each refused by the compiler (GCC's and clang's wording) and the checker.
build()
set(round1 "${out}")
if(rc EQUAL 0)
  message(SEND_ERROR "round 1: the build passed with util/ including app/")
  math(EXPR failures "${failures} + 1")
endif()
foreach(form "angled:<app/log_files.h>" "quoted:\"app/log_files.h\"" "relative:\"../app/log_files.h\"")
  string(REGEX REPLACE ":.*" "" file "${form}")
  string(REGEX REPLACE "^[^:]*:" "" include "${form}")
  string(REGEX REPLACE "[<>\"]" "" name "${include}")
  string(REPLACE "." "\\." name_re "${name}")
  string(REPLACE "." "\\." include_re "${include}")
  expect(1 "util/${file}\\.cpp:1:[0-9]+: fatal error: '?${name_re}'?(: No such file| file not found)"
    "the compile of util/${file}.cpp did not fail on ${include}")
  expect(1 "util/${file}\\.cpp:1: includes ${include_re} \\(app/log_files\\.h\\), which util/ may not include \\(its row: nothing\\)"
    "the include checker did not name util/${file}.cpp")
endforeach()
# The allowed includes compiled: the failures above are the wrong-way ones alone.
expect(1 "include-roots/fx_app/app/log_files\\.cpp" "app/log_files.cpp was not compiled")
if(out MATCHES "(app|iface|low)/[a-z_]+\\.cpp:[0-9]+:[0-9]+: (fatal )?error")
  message(SEND_ERROR "round 1: a file allowed its includes failed to compile")
  math(EXPR failures "${failures} + 1")
endif()

# 2. A call into the part of iface/ that low/ does not link.
file(REMOVE ${WORK}/source/src/util/angled.cpp ${WORK}/source/src/util/quoted.cpp ${WORK}/source/src/util/relative.cpp)
build()
set(round2 "${out}")
if(rc EQUAL 0)
  message(SEND_ERROR "round 2: the build passed with low/ calling into a library it does not link")
  math(EXPR failures "${failures} + 1")
endif()
expect(2 "fx_low: uses rest_thing\\(\\) of fx_iface, which it does not link \\(it links fx_iface_base, fx_util\\)"
  "the symbol checker did not name low/'s call")
if(out MATCHES "includes [<\"]")
  message(SEND_ERROR "round 2: the include checker found something in the allowed tree")
  math(EXPR failures "${failures} + 1")
endif()

# 3. The tree without either builds.
file(REMOVE ${WORK}/source/src/low/calls_rest.cpp)
build()
if(NOT rc EQUAL 0)
  message(SEND_ERROR "round 3: the allowed tree did not build:\n${out}")
  math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} expectation(s) failed.\nRound 1's build:\n${round1}\nRound 2's build:\n${round2}")
endif()
message(STATUS "every wrong-way include and link was refused; the allowed tree builds")
