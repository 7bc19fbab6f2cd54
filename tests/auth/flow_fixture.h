// The set-up the account-flow tests share: the local backend, an account manager on the
// real token files of a temporary data folder with a fake clock, a scripted application
// host, and analytics reporting to a local analytics server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/client.h"
#include "api/quilnex/client.h"
#include "auth/account_host.h"
#include "auth/auth_manager.h"
#include "auth/fakes.h"
#include "auth/flows.h"
#include "platform/data_protection.h"
#include "platform/fake/data_dir.h"
#include "servers/analytics_server.h"
#include "servers/backend_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quilnex::auth::testing {

// 2025-01-01T00:00:00Z
inline constexpr std::int64_t kNow = 1'735'689'600;

// Records what the account flows ask of the application.
class FakeHost final : public AccountHost {
 public:
  // Each record is the event name alone for a null payload, else the name, a space and the payload
  // as JSON: event "x" with {"a":1} is kept as `x {"a":1}`.
  util::Result<void, std::string> emit(std::string_view event, const util::json::Value& payload) override {
    std::lock_guard l(mu);
    events.push_back(std::string(event) + (payload.is_null() ? "" : " " + util::json::write(payload)));
    return {};
  }
  util::Result<void, std::string> open_url(const std::string& url) override {
    // The opener is copied under the lock and called after it is released, so it may call back
    // into the host: `mu` is not recursive, and emit() from inside the opener would otherwise
    // deadlock. The URL is recorded first, so a failing opener still leaves it in `opened`.
    std::function<util::Result<void, std::string>(const std::string&)> f;
    {
      std::lock_guard l(mu);
      opened.push_back(url);
      f = opener;
    }
    if (f) return f(url);
    return {};
  }
  DashboardShown show_dashboard() override {
    std::lock_guard l(mu);
    ++dashboard_shown;
    return DashboardShown{true, "", ""};
  }
  settings::SharedSettings& settings() override { return settings_; }
  void cache_speech_session(const api::quilnex::StreamSession& s) override {
    std::lock_guard l(mu);
    speech = s;
    // The marker goes into the same list as the emitted events, so a test can check where the
    // caching falls among them.
    events.push_back("<speech session cached>");
  }
  void clear_speech_session() override {
    std::lock_guard l(mu);
    speech.reset();
    // Counts every call, even when no session was cached.
    ++speech_cleared;
  }
  void spawn(std::function<void()> job) override {
    std::lock_guard l(mu);
    threads.emplace_back(std::move(job));
  }

  // Waits for every spawned job, those spawned by jobs included.
  void join_all() {
    // Joining happens without `mu`, because a running job may need it for emit() or spawn(). If
    // job A spawns B, the first round joins A, the second finds and joins B, and the third finds
    // nothing and returns.
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard l(mu);
        batch.swap(threads);
      }
      if (batch.empty()) return;
      for (std::thread& t : batch) t.join();
    }
  }
  std::vector<std::string> events_seen() {
    std::lock_guard l(mu);
    return events;
  }
  std::vector<std::string> urls_opened() {
    std::lock_guard l(mu);
    return opened;
  }
  // Destroying a std::thread that is still joinable ends the process, so the jobs are joined here,
  // while the members they use still exist.
  ~FakeHost() override { join_all(); }

  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> opened;
  // When empty, open_url() succeeds.
  std::function<util::Result<void, std::string>(const std::string&)> opener;
  int dashboard_shown = 0;
  std::optional<api::quilnex::StreamSession> speech;
  int speech_cleared = 0;
  std::vector<std::thread> threads;
  settings::SharedSettings settings_{"settings"};
};

// Members are built in the order they are declared and later ones use earlier ones, so the order
// matters: the folder comes before the store, and the backend before the user added to it.
class AccountFlows : public ::testing::Test {
 protected:
  ::quilnex::testing::TempDir tmp;
  std::filesystem::path data = tmp.path() / "config" / "quilnex";
  platform::fake::ScopedDataDir scoped{data};
  ::quilnex::testing::LogCapture log;
  util::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  ::quilnex::testing::BackendServer backend;
  ::quilnex::testing::AnalyticsServer analytics_server;
  // The store is given this same object, so a test can set failures here after the store has been
  // built.
  std::shared_ptr<FailingFileSystem> files = std::make_shared<FailingFileSystem>();
  std::shared_ptr<TokenStore> store = std::make_shared<token_store::FileTokenStore>(token_store::Parts{
      .files = files,
      .protection = platform::make_linux_data_protection({.use_secret_service = false}),
      .credentials = operation_credential_store(),
      .sleep = [](std::chrono::milliseconds) {}});
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  // The id the backend gave the user; sign_in() and the tests must use it to refer to the same
  // account.
  std::string user_id = backend.add_user("li@example.com", "pw-1", "李雷");

  AccountFlows() {
    analytics::testing::reset_process_client();
    analytics::init(analytics_server.base_url(), "phc_test", "device-1", "0.1.0", "zh-CN", true);
    host->settings_.lock()->quilnex_server_url.clear();
  }
  ~AccountFlows() override {
    // Jobs may still use the backend, store or clock, which are destroyed only after this body.
    // Members of a derived fixture are already gone by now, so a job needs its own share of those.
    host->join_all();
    analytics::testing::reset_process_client();
  }

  // An empty `url` means the local backend, so a manager with no address has to be constructed
  // directly. All managers made here share one store and one clock, and the clock is held by plain
  // pointer, so none may outlive the fixture.
  std::shared_ptr<AuthManager> make(std::string url = "") {
    return std::make_shared<AuthManager>(
        BackendConfig{url.empty() ? backend.base_url() : url, "anon-key"},
        AuthManager::Parts{.store = store, .http = make_auth_http_client(), .clock = &clock});
  }
  // Signs in `auth` with a fresh session of the test user that expires `expires_in` from
  // now, as a deep-link sign-in stores it.
  ::quilnex::testing::BackendServer::Session sign_in(AuthManager& auth, std::int64_t expires_in = 3600) {
    auto s = backend.issue_session("li@example.com");
    // nullopt means success. EXPECT is used because gtest's ASSERT macros work only in functions
    // returning void.
    EXPECT_EQ(auth.handle_oauth_callback(s.access_token, s.refresh_token, expires_in), std::nullopt);
    auth.set_user(UserInfo{user_id, "li@example.com", "李雷", std::nullopt, AccountState::Registered});
    return s;
  }
  // The requests to one path of the backend.
  std::size_t count(std::string_view path) { return backend.requests_to(path).size(); }

  // The target must match in full: with "quilnex_lib", a line ending in " WARN quilnex_lib] x"
  // gives "WARN x".
  std::vector<std::string> lines(std::string_view target) { return log_lines(log.text(), target); }
  // The names of the queued analytics events, with their properties.
  std::vector<std::string> analytics_events() {
    std::vector<std::string> out;
    auto client = analytics::testing::process_client();
    for (const auto& e : client->queued_events()) {
      util::json::Value p = util::json::Value::object();
      // Only these properties are copied, and an absent one is left out rather than written as
      // null, so an event with none of them reads as its name followed by "{}".
      for (const char* key : {"provider", "error_code", "has_email", "has_display_name"}) {
        if (const util::json::Value* v = e.properties.find(key)) p.set(key, *v);
      }
      out.push_back(e.event + " " + util::json::write(p));
    }
    return out;
  }
  util::json::Value person() { return analytics::testing::process_client()->person_properties(); }
};

}  // namespace quilnex::auth::testing
