// The keyboard hook procedure: every key event of the desktop passes through it before
// any application sees it.
#pragma once

#include <atomic>

#include "hotkey/state_machine.h"
#include "platform/keyboard_hook.h"
#include "util/wakeup.h"

namespace quilnex::hotkey::win_hook {

struct HookProcContext {
  HookGlobals* globals = nullptr;
  // The generation's callback; none before it is stored or after it is removed.
  HotkeyCallback* callback = nullptr;
  const util::Clock* clock = nullptr;
  // While set, nothing is withheld (the key test of onboarding must see every key).
  const std::atomic<bool>* pass_everything = nullptr;
  // The key poller's: told after every event while a deferred start waits, since the
  // poller's ticks confirm it whether or not the poller sees a key. None: nobody to tell.
  util::Wakeup* poller_wake = nullptr;
};

platform::KeyVerdict low_level_keyboard_proc(const platform::KeyMessage& msg, HookProcContext& ctx);

}  // namespace quilnex::hotkey::win_hook
