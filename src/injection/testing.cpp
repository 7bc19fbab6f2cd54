/*
 * Drops any waiting clipboard content before switching the sleeper at both ends; nested scopes
 * would lose the outer sleeper.
 */
#include "injection/testing.h"

#include "injection/injection.h"
#include "injection/restore.h"

namespace quilnex::injection {

ScopedInjectionState::ScopedInjectionState(util::Sleeper* sleeper) {
  forget_pending_restore();
  set_sleeper(sleeper);
}

ScopedInjectionState::~ScopedInjectionState() {
  forget_pending_restore();
  set_sleeper(nullptr);
}

}  // namespace quilnex::injection
