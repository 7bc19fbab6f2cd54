// An application state over real local parts (a history database in a private data
// folder, the settings file there) and scripted ones (the sound system, the shell, the
// analytics queue and the delayed hides' pause).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "history/history.h"
#include "platform/fake/audio.h"
#include "platform/fake/data_dir.h"
#include "app/shell_ui.h"
#include "platform/fake/shell.h"
#include "support/sleeper.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quilnex::testing {

// The usage events the pipeline queued.
class AnalyticsLog {
 public:
  std::function<void(std::string_view, util::json::Value)> fn() {
    return [this](std::string_view e, util::json::Value p) {
      std::lock_guard l(mu_);
      events_.emplace_back(std::string(e), std::move(p));
    };
  }
  std::vector<std::pair<std::string, util::json::Value>> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  // "name {json}" for each event.
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_) out.push_back(n + " " + util::json::write(p));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, util::json::Value>> events_;
};

class AppFixture {
 public:
  LogCapture log;
  TempDir dir;
  platform::fake::ScopedDataDir data{dir.path()};
  platform::fake::ScopedAudioBackend audio;
  std::shared_ptr<platform::fake::FakeShell> shell = std::make_shared<platform::fake::FakeShell>();
  AppHandle app = std::make_shared<app::ShellUi>(shell);
  ManualSleeper sleeper;
  AnalyticsLog analytics;
  SharedState state;

  // The one microphone the fixture's sound system has.
  static platform::fake::FakeDevice test_mic() {
    platform::fake::FakeDevice mic;
    mic.id = "mic";
    mic.name = "Test Mic";
    mic.config = {16000, 1, platform::SampleFormat::F32};
    return mic;
  }

  explicit AppFixture(settings::Settings initial = {}, std::shared_ptr<auth::AuthManager> auth = nullptr) {
    audio->set_devices({test_mic()}, "mic");
    shell->add_window("island");
    shell->add_window("dashboard");
    auto db = history::open_history_db();
    EXPECT_TRUE(db.ok()) << db.error();
    PipelineHooks hooks;
    hooks.capture = analytics.fn();
    hooks.sleep = sleeper.fn();
    state = std::make_shared<AppState>(std::move(initial), std::move(auth), std::move(*db), std::nullopt,
                                       std::move(hooks));
  }

  // The events sent to the pages, as "name payload".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.name + " " + e.payload_json);
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.name);
    return out;
  }
  // How many window operations begin with `op` ("hide island", "set_position island").
  int ops_count(const std::string& op) const {
    int n = 0;
    for (const auto& o : shell->ops()) n += o.starts_with(op);
    return n;
  }

  std::vector<history::HistoryEntry> history_rows() {
    auto page = history::get_history(*state->history_db, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(page.ok());
    return page.ok() ? page->entries : std::vector<history::HistoryEntry>{};
  }
};

}  // namespace quilnex::testing
