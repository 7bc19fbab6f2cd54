#include "app/settings_commands.h"

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "analytics/client.h"
#include "hotkey/hotkey_config.h"
#include "servers/analytics_server.h"
#include "settings/settings.h"
#include "support/app_fixture.h"
#include "support/files.h"

namespace quilnex {
namespace {

using settings::Settings;
using settings::TriggerKey;

constexpr const char* kKey = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzAB";

class SaveSettingsTest : public ::testing::Test {
 protected:
  static Settings initial() {
    Settings s;
    s.device_id = "dev-1";
    s.selected_microphone = "Test Mic";
    return s;
  }
  void SetUp() override {
    analytics::testing::reset_process_client();
    analytics::init(analytics_server.base_url(), kKey, "dev-1", "0.1.0", "zh-CN", true);
  }
  void TearDown() override { analytics::testing::reset_process_client(); }

  bool analytics_on() { return analytics::testing::process_client()->enabled(); }
  std::filesystem::path settings_file() { return fx.dir.path() / "settings.json"; }

  testing::AnalyticsServer analytics_server;
  testing::AppFixture fx{initial()};
};

TEST_F(SaveSettingsTest, IdenticalSettingsStillStoreAndLogButMoveAndReopenNothing) {
  auto r = save_settings(fx.app, *fx.state, get_settings(*fx.state));
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string log = fx.log.text();
  for (const char* line : {"Trigger key updated to: Right Alt", "Long record key updated to: Space",
                           "Command key updated to: Win", "Command activation mode updated to: DoubleTap",
                           "Settings saved to "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("Microphone changed"), std::string::npos);
  EXPECT_EQ(fx.audio->streams_built(), 0);
  EXPECT_EQ(fx.ops_count("set_position island"), 0);
  auto stored = settings::settings_from_text(testing::read_all(settings_file()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, initial());
}

TEST_F(SaveSettingsTest, NewKeysReachTheLiveHotkeyConfiguration) {
  Settings next = get_settings(*fx.state);
  next.hotkey_trigger = TriggerKey::Backquote;
  next.long_record_key = TriggerKey::F5;
  next.command_key = TriggerKey::AltAny;
  next.command_mode_enabled = false;
  next.command_activation = settings::CommandActivationMode::DedicatedKey;
  ASSERT_TRUE(save_settings(fx.app, *fx.state, next).ok());
  hotkey::HotkeyConfig& hk = *fx.state->hotkey_config;
  EXPECT_EQ(*hk.hotkey_trigger.lock(), TriggerKey::Backquote);
  EXPECT_EQ(*hk.long_record_key.lock(), TriggerKey::F5);
  EXPECT_EQ(*hk.command_key.lock(), TriggerKey::AltAny);
  EXPECT_FALSE(hk.command_mode_enabled.load());
  EXPECT_EQ(*hk.command_activation.lock(), settings::CommandActivationMode::DedicatedKey);
  const std::string log = fx.log.text();
  for (const char* line : {"Trigger key updated to: `", "Long record key updated to: F5", "Command key updated to: Alt",
                           "Command activation mode updated to: DedicatedKey"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(SaveSettingsTest, ASyncBetweenPageLoadAndSaveSurvives) {
  Settings page_copy = get_settings(*fx.state);
  // Meanwhile a hotword sync and a finished onboarding change the settings in memory.
  {
    auto s = fx.state->settings.lock();
    s->user_hotwords.push_back(settings::Hotword::make("Quilnex", settings::HotwordCategory::CompanyProduct, {}));
    s->onboarding_completed_users["user-1"] = true;
  }
  page_copy.api_timeout_secs = 45;
  page_copy.device_id = "stale-or-forged";
  ASSERT_TRUE(save_settings(fx.app, *fx.state, page_copy).ok());
  Settings now = get_settings(*fx.state);
  EXPECT_EQ(now.api_timeout_secs, 45u);
  ASSERT_EQ(now.user_hotwords.size(), 1u);
  EXPECT_EQ(now.user_hotwords[0].term, "Quilnex");
  EXPECT_EQ(now.onboarding_completed_users.at("user-1"), true);
  EXPECT_EQ(now.device_id, "dev-1");
  auto stored = settings::settings_from_text(testing::read_all(settings_file()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, now);
}

TEST_F(SaveSettingsTest, AFailedStoreStillAppliesTheOptOutAndKeys) {
  Settings next = get_settings(*fx.state);
  next.analytics_enabled = false;
  next.hotkey_trigger = TriggerKey::F9;
  platform::fake::ScopedDataDir nowhere(std::nullopt);
  auto r = save_settings(fx.app, *fx.state, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to get config directory");
  EXPECT_FALSE(analytics_on());
  EXPECT_EQ(*fx.state->hotkey_config->hotkey_trigger.lock(), TriggerKey::F9);
  EXPECT_EQ(get_settings(*fx.state).analytics_enabled, false) << "the in-memory record holds the new values";
}

TEST_F(SaveSettingsTest, LayoutChangeMovesTheIslandAndAPlacementFailureStillAppliesTheMicrophone) {
  Settings next = get_settings(*fx.state);
  next.island_layout.snap_enabled = !next.island_layout.snap_enabled;
  ASSERT_TRUE(save_settings(fx.app, *fx.state, next).ok());
  EXPECT_EQ(fx.ops_count("set_position island"), 1);

  // Without an island window nothing is placed.
  fx.shell->remove_window("island");
  next.island_layout.dock_offset = 12.5;
  ASSERT_TRUE(save_settings(fx.app, *fx.state, next).ok());
  EXPECT_EQ(fx.ops_count("set_position island"), 1);

  fx.shell->add_window("island");
  fx.shell->fail("set_position");
  next.island_layout.dock_offset = 30;
  next.selected_microphone = std::nullopt;
  auto r = save_settings(fx.app, *fx.state, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "set_position failed");
  EXPECT_EQ(fx.audio->streams_built(), 1) << "the microphone was reopened all the same";
  EXPECT_TRUE(fx.state->audio_manager.lock()->has_value());
  EXPECT_NE(fx.log.text().find("Microphone changed to: None, recreating AudioManager..."), std::string::npos);
  EXPECT_NE(fx.log.text().find("AudioManager recreated with new microphone"), std::string::npos);
}

// Every field of the island layout counts as a change that moves the island; the same
// layout saved again does not.
TEST_F(SaveSettingsTest, LayoutComparisonTable) {
  using settings::IslandLayout;
  struct Case {
    const char* name;
    std::function<void(IslandLayout&)> change;
    int moves;
  };
  const Case cases[] = {
      {"unchanged", [](IslandLayout&) {}, 0},
      {"mode", [](IslandLayout& l) { l.mode = settings::IslandLayoutMode::Docked; }, 1},
      {"dock edge", [](IslandLayout& l) { l.dock_edge = settings::IslandDockEdge::Left; }, 1},
      {"dock offset", [](IslandLayout& l) { l.dock_offset += 4; }, 1},
      {"snap", [](IslandLayout& l) { l.snap_enabled = !l.snap_enabled; }, 1},
      {"freeform position set", [](IslandLayout& l) { l.freeform_position = settings::IslandFreeformPosition{10, 20}; }, 1},
      {"freeform x", [](IslandLayout& l) { l.freeform_position->x += 1; }, 1},
      {"freeform y", [](IslandLayout& l) { l.freeform_position->y += 1; }, 1},
      {"freeform position cleared", [](IslandLayout& l) { l.freeform_position.reset(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings next = get_settings(*fx.state);
    c.change(next.island_layout);
    const int before = fx.ops_count("set_position island");
    ASSERT_TRUE(save_settings(fx.app, *fx.state, next).ok());
    EXPECT_EQ(fx.ops_count("set_position island") - before, c.moves);
  }
}

TEST_F(SaveSettingsTest, MicrophoneChangeTable) {
  struct Case {
    std::optional<std::string> mic;
    const char* logged;
  };
  const Case cases[] = {
      {"test mic", R"(Microphone changed to: Some("test mic"), recreating)"},  // letter case counts
      {"a \"b\" \\ c", R"(Microphone changed to: Some("a \"b\" \\ c"), recreating)"},
  };
  for (const Case& c : cases) {
    Settings next = get_settings(*fx.state);
    next.selected_microphone = c.mic;
    ASSERT_TRUE(save_settings(fx.app, *fx.state, next).ok());
    EXPECT_NE(fx.log.text().find(c.logged), std::string::npos) << c.logged;
  }
  // Two changes, two managers; neither name exists, so the default device serves.
  EXPECT_EQ(fx.audio->streams_built(), 2);
}

TEST_F(SaveSettingsTest, AMicrophoneThatCannotOpenLeavesNoManager) {
  fx.audio->set_devices({}, std::nullopt);
  Settings next = get_settings(*fx.state);
  next.selected_microphone = "Other";
  ASSERT_TRUE(save_settings(fx.app, *fx.state, next).ok());
  EXPECT_FALSE(fx.state->audio_manager.lock()->has_value());
  EXPECT_NE(fx.log.text().find("Failed to create AudioManager with new mic (will retry on recording): "),
            std::string::npos);
}

TEST(TriggerKeyLabel, EveryKeyHasItsName) {
  EXPECT_EQ(settings::label(TriggerKey::AltLeft), "Left Alt");
  EXPECT_EQ(settings::label(TriggerKey::ShiftRight), "Right Shift");
  EXPECT_EQ(settings::label(TriggerKey::F12), "F12");
  EXPECT_EQ(settings::label(TriggerKey::MetaLeft), "Win");
  EXPECT_EQ(settings::label(TriggerKey::AltAny), "Alt");
}

}  // namespace
}  // namespace quilnex
