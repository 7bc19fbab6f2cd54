// What the hotkey tests share: one generation's state machine values on a fake clock,
// with the program's log captured.
#pragma once

#include <memory>
#include <vector>

#include "hotkey/state_machine.h"
#include "support/log_capture.h"

namespace quilnex::hotkey::testing {

inline const HotkeyConfigSnapshot kDedicatedKeyConfig{
    settings::TriggerKey::AltRight, settings::TriggerKey::Space, settings::TriggerKey::MetaLeft, true,
    settings::CommandActivationMode::DedicatedKey};

struct CoreFixture {
  quilnex::testing::LogCapture logs;
  util::FakeClock clock;
  HookGlobals globals;
  std::shared_ptr<ActionChannel> actions = std::make_shared<ActionChannel>();
  std::shared_ptr<HotkeyConfig> config = std::make_shared<HotkeyConfig>();
  std::shared_ptr<SharedHotkeyState> state =
      std::make_shared<SharedHotkeyState>(clock.steady_now());

  HotkeyCallback make_callback() { return HotkeyCallback(actions, state, config, globals, clock); }
  // The actions sent so far.
  std::vector<HotkeyAction> drain() {
    std::vector<HotkeyAction> out;
    while (auto a = actions->try_recv()) out.push_back(*a);
    return out;
  }
};

}  // namespace quilnex::hotkey::testing
