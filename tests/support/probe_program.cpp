// The tests' executable lives apart from quilnex-probe: the accessibility service is told
// where the probe program is.
#include "platform/accessibility.h"
#include "support/test_paths.h"

namespace {

const bool kProbeProgramSet = [] {
  quilnex::platform::set_probe_program(quilnex::testing::paths::probe_program());
  return true;
}();

}  // namespace
