/*
 * Turns path macros set by the build into functions, so callers depend on a declaration and not on
 * a path's text.
 */
#include "support/test_paths.h"

namespace quilnex::testing::paths {

// A macro left undefined stops this unit from compiling; whether the path exists is not checked
// here.
const char* fixtures() { return QUILNEX_TEST_FIXTURES; }
const char* artifacts() { return QUILNEX_TEST_ARTIFACTS; }
const char* program() { return QUILNEX_EXECUTABLE; }
const char* probe_program() { return QUILNEX_PROBE_EXECUTABLE; }
const char* text_app() { return QUILNEX_TEST_TEXT_APP; }
const char* probe_app() { return QUILNEX_TEST_PROBE_APP; }
const char* hook_app() { return QUILNEX_TEST_HOOK_APP; }
const char* capture_app() { return QUILNEX_TEST_CAPTURE_APP; }
const char* heap_probe() { return QUILNEX_TEST_HEAP_PROBE; }
const char* scripted_probe() { return QUILNEX_TEST_SCRIPTED_PROBE; }
const char* librivox() { return QUILNEX_TEST_LIBRIVOX; }
const char* layering_check() { return QUILNEX_LAYERING_CHECK; }
const char* layering_rows() { return QUILNEX_LAYERING_ROWS; }

}  // namespace quilnex::testing::paths
