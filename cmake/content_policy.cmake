# The content policy of every page response, one line with "{connect}" standing for the
# backend's origin. The pages' browser tests serve the pages under the same file.
set(QUILNEX_CONTENT_POLICY_FILE ${PROJECT_SOURCE_DIR}/src/app/content_policy.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILNEX_CONTENT_POLICY_FILE})
file(READ ${QUILNEX_CONTENT_POLICY_FILE} QUILNEX_CONTENT_POLICY)
string(STRIP "${QUILNEX_CONTENT_POLICY}" QUILNEX_CONTENT_POLICY)
foreach(forbidden "\n" "\"" "\\")
  string(FIND "${QUILNEX_CONTENT_POLICY}" "${forbidden}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${QUILNEX_CONTENT_POLICY_FILE}: one line, without double quotes or backslashes")
  endif()
endforeach()
string(FIND "${QUILNEX_CONTENT_POLICY}" "{connect}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${QUILNEX_CONTENT_POLICY_FILE}: no {connect}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/content_policy.h.in
               ${CMAKE_BINARY_DIR}/generated/quilnex/content_policy.h @ONLY)
