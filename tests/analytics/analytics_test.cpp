/*
 * Exercises the process-wide analytics functions and the rules that pick locale, host and key from
 * environment variables. The free functions act on the one client that `init` creates, and the
 * tests look at that client's queue instead of waiting for a request. Because the client belongs
 * to the process and not to a test, the fixture resets it before and after each one, so each
 * starts in the state before `init`.
 */
#include "support/files.h"
#include "analytics/analytics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "analytics/client.h"
#include "quilnex/deployment.h"
#include "servers/analytics_server.h"
#include "support/log_capture.h"

namespace quilnex::analytics {
namespace {

using quilnex::testing::AnalyticsServer;
using quilnex::testing::LogCapture;
using util::json::Value;

constexpr const char* kKey = "phc_TestKey0123456789abcdefghijklmnopqrstuvwxyzAB";

Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

using EnvVar = quilnex::testing::ScopedEnv;

class ProcessAnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_process_client(); }
  void TearDown() override { testing::reset_process_client(); }

  // An empty result can mean an empty queue or no client at all, so the first test asserts that
  // the client exists before it relies on this.
  std::vector<AnalyticsEvent> queued() {
    auto c = testing::process_client();
    return c ? c->queued_events() : std::vector<AnalyticsEvent>{};
  }

  LogCapture logs;
  AnalyticsServer server;
};

// Early calls must neither create a client nor be remembered: after `init` the client is switched
// on despite the earlier `set_enabled(false)`, and knows no person despite the earlier `identify`.
TEST_F(ProcessAnalyticsTest, EverythingBeforeInitIsANoOp) {
  set_enabled(false);
  identify("u-1");
  capture("early", Value::object());
  EXPECT_TRUE(track_analytics_event("early", Value::object()).is_null());
  EXPECT_EQ(testing::process_client(), nullptr);

  init(server.base_url(), kKey, "dev-1", "0.1.0", "en_US.UTF-8", true);
  auto client = testing::process_client();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->enabled()) << "the early set_enabled(false) was ignored";
  EXPECT_EQ(client->person_properties(), Value::object()) << "the early identify was ignored";
  EXPECT_TRUE(queued().empty());
  EXPECT_NE(logs.text().find("INFO quilnex_lib::analytics] [Analytics] Desktop reporter initialized (platform=linux)\n"),
            std::string::npos)
      << logs.text();
}

TEST_F(ProcessAnalyticsTest, OnlyTheFirstInitCountsAndEveryOperationReachesTheClient) {
  init(server.base_url(), kKey, "dev-1", "0.1.0", "en_US.UTF-8", true);
  // Differs from the first call in everything but the host, so a value taken from it would show in
  // the events' key, id or version below.
  init(server.base_url(), "other-key", "dev-2", "9.9.9", "fr_FR", false);
  EXPECT_TRUE(track_analytics_event("login_view_opened", object({{"entry", "desktop_login_page"}})).is_null());
  identify("u-7");
  capture("text_injected", object({{"text_length", 5}}));
  reset();
  capture("after_reset", Value::object());

  auto events = queued();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "login_view_opened");
  for (const auto& e : events) {
    EXPECT_EQ(e.api_key, kKey);
    EXPECT_EQ(e.distinct_id, "dev-1");
    EXPECT_EQ(e.properties.find("platform")->as_string(), "linux");
    EXPECT_EQ(e.properties.find("app_version")->as_string(), "0.1.0");
  }
  // `identify` and `reset` act only on later captures: the event between them carries the user id,
  // the one after `reset` is marked as not logged in.
  EXPECT_EQ(events[1].properties.find("supabase_user_id")->as_string(), "u-7");
  EXPECT_FALSE(events[2].properties.find("is_logged_in")->as_bool());

  set_enabled(false);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(logs.text().find(kKey), std::string::npos);
}

// Events captured while switched off are dropped, not held back: after switching on, the queue
// holds one event, not two.
TEST_F(ProcessAnalyticsTest, StartedSwitchedOffDiscardsAppOpened) {
  init(server.base_url(), kKey, "dev-1", "0.1.0", "zh-CN", false);
  capture("app_opened", object({{"is_first_launch", true}}));
  EXPECT_TRUE(queued().empty());
  set_enabled(true);
  capture("app_opened", object({{"is_first_launch", false}}));
  EXPECT_EQ(queued().size(), 1u);
}

// `LANG` wins over `LANGUAGE`, and "zh-CN" is the last resort. A value that is not valid UTF-8 is
// passed over, so an unreadable `LANG` with `LANGUAGE` "ja_JP" gives "ja_JP".
TEST(AnalyticsEnvironment, LocaleRule) {
  struct Case {
    const char* lang;
    const char* language;
    const char* expected;
  };
  const Case cases[] = {
      {"en_US.UTF-8", "de", "en_US.UTF-8"},
      {nullptr, "de_DE", "de_DE"},
      {"", "de_DE", ""},  // set to the empty text still counts as set
      {nullptr, nullptr, "zh-CN"},
      {"\xff\xfe", "ja_JP", "ja_JP"},  // not valid UTF-8: as if unset
      {"\xff", "\xc3", "zh-CN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_locale(c.lang, c.language), c.expected)
        << (c.lang ? c.lang : "(unset)") << " / " << (c.language ? c.language : "(unset)");
  }
  EnvVar lang("LANG", nullptr);
  EnvVar language("LANGUAGE", "pt_BR");
  EXPECT_EQ(locale_from_environment(), "pt_BR");
}

TEST(AnalyticsEnvironment, HostAndKeyComeFromTheEnvironmentOrTheDeployment) {
  {
    EnvVar host("QUILNEX_ANALYTICS_HOST", nullptr);
    EnvVar key("QUILNEX_ANALYTICS_KEY", nullptr);
    EXPECT_EQ(api_host_from_environment(), deployment::kAnalyticsHost);
    EXPECT_EQ(api_key_from_environment(), deployment::kAnalyticsKey);
  }
  {
    EnvVar host("QUILNEX_ANALYTICS_HOST", "http://127.0.0.1:9/");
    EnvVar key("QUILNEX_ANALYTICS_KEY", "");
    // The host comes back as written, trailing slash included; the batch URL is where such slashes
    // are trimmed.
    EXPECT_EQ(api_host_from_environment(), "http://127.0.0.1:9/");
    EXPECT_EQ(api_key_from_environment(), "");
  }
  {
    // A lone 0xFF byte is never valid UTF-8, so the variable counts as unset and the deployment's
    // host is used.
    EnvVar host("QUILNEX_ANALYTICS_HOST", "\xff");
    EXPECT_EQ(api_host_from_environment(), deployment::kAnalyticsHost);
  }
}

}  // namespace
}  // namespace quilnex::analytics
