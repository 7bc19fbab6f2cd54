// The account flows' view of the application: events and the dashboard through the
// shell, the browser through the opener, the application state's settings and speech
// session.
#include "app/account_host.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/fake/shell.h"
#include "support/app_fixture.h"

namespace quilnex::app {
namespace {

TEST(AppAccountHost, CarriesEachRequestToItsPart) {
  testing::AppFixture fx;
  auto shell = std::make_shared<platform::fake::FakeShell>();
  std::vector<std::string> opened;
  // The URL is recorded before it is judged, so a refused one still appears in the list compared
  // below.
  auto host = std::make_shared<AppAccountHost>(fx.state, shell, [&](std::string_view url) -> util::Result<void, std::string> {
    opened.emplace_back(url);
    if (url.starts_with("bad")) return util::unexpected(std::string("URL not allowed: bad"));
    return {};
  });

  util::json::Value user = util::json::Value::object();
  user.set("id", "u1");
  ASSERT_TRUE(host->emit(auth::kEventUserReady, user).ok());
  // A default Value goes out as JSON null, so the shell receives the text "null" as payload and
  // not an empty string.
  ASSERT_TRUE(host->emit(auth::kEventRestored, util::json::Value()).ok());
  EXPECT_EQ(shell->events(), (std::vector<platform::fake::FakeEvent>{{"auth-user-ready", R"({"id":"u1"})"},
                                                                      {"auth-restored", "null"}}));

  EXPECT_TRUE(host->open_url("https://site.example/auth/login").ok());
  EXPECT_EQ(host->open_url("bad:x").error(), "URL not allowed: bad");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://site.example/auth/login", "bad:x"}));

  // No dashboard yet, then one that cannot take the focus.
  EXPECT_FALSE(host->show_dashboard().exists);
  shell->add_window(std::string(kDashboardLabel));
  // Just the focusing step is made to fail: the window exists and becomes visible, and the failure
  // comes back in focus_error while show_error stays empty.
  shell->fail("focus");
  auth::DashboardShown shown = host->show_dashboard();
  EXPECT_TRUE(shown.exists);
  EXPECT_EQ(shown.show_error, "");
  EXPECT_EQ(shown.focus_error, "focus failed");
  EXPECT_TRUE(shell->window(std::string(kDashboardLabel))->visible);

  // Addresses are compared, so the host must hand out the state's own settings object and not a
  // copy.
  EXPECT_EQ(&host->settings(), &fx.state->settings);
  host->cache_speech_session({"tok", "ws://x"});
  EXPECT_EQ(*fx.state->stream_session.lock(), (api::quilnex::StreamSession{"tok", "ws://x"}));
  host->clear_speech_session();
  EXPECT_FALSE(*fx.state->stream_session.lock());

  std::promise<void> ran;
  host->spawn([&] { ran.set_value(); });
  // The bounded wait turns a job that never runs into a failed expectation after ten seconds,
  // where get() would block.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace quilnex::app
