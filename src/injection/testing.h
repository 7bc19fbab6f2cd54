// For tests (and benchmarks) that script the desktop around a paste: while a
// ScopedInjectionState lives, the injection's fixed pauses go to the sleeper it was given
// (a fake desktop writes them down instead of waiting), and no earlier clipboard content
// is left waiting to go back from before it or after it.
#pragma once

#include "util/sleeper.h"

namespace quilnex::injection {

class ScopedInjectionState {
 public:
  explicit ScopedInjectionState(util::Sleeper* sleeper);
  ~ScopedInjectionState();
  ScopedInjectionState(const ScopedInjectionState&) = delete;
  ScopedInjectionState& operator=(const ScopedInjectionState&) = delete;
};

}  // namespace quilnex::injection
