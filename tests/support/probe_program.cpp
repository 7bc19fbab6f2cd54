// The tests' executable lives apart from quilnex-probe: the accessibility service is told
// where the probe program is.
#include "platform/accessibility.h"

namespace {

const bool kProbeProgramSet = [] {
  quilnex::platform::set_probe_program(QUILNEX_PROBE_EXECUTABLE);
  return true;
}();

}  // namespace
