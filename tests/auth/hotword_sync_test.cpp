// Hotword synchronisation against the local backend's hotword function.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/flow_fixture.h"
#include "settings/hotword_ops.h"
#include "settings/settings.h"
#include "support/files.h"
#include "util/http.h"

namespace quilnex::auth::testing {
namespace {

using ::quilnex::testing::RecordedRequest;
using ::quilnex::testing::Reply;
using settings::Hotword;
using settings::HotwordCategory;
using settings::HotwordScene;
using namespace std::chrono_literals;

constexpr std::string_view kPath = "/functions/v1/hotwords";
constexpr std::string_view kLib = "quilnex_lib";

Hotword entry(std::string id, std::string term, std::string updated_at, bool pending) {
  Hotword h;
  h.id = std::move(id);
  h.term = std::move(term);
  h.category = HotwordCategory::Person;
  h.scenes = {HotwordScene::Coding};
  h.enabled = true;
  h.created_at = "2025-01-01T00:00:00+00:00";
  h.updated_at = std::move(updated_at);
  h.needs_sync = pending;
  return h;
}

class HotwordSync : public AccountFlows {
 protected:
  std::shared_ptr<AuthManager> auth = make();

  // Signs in with the password, as a user would: the next sync pulls everything.
  void sign_in_by_password() { ASSERT_TRUE(login_password(*auth, *host, "li@example.com", "pw-1").ok()); }
  void set_list(std::vector<Hotword> list) { host->settings_.lock()->user_hotwords = std::move(list); }
  std::vector<Hotword> list() { return host->settings_.lock()->user_hotwords; }
  std::vector<RecordedRequest> hotword_requests() { return backend.requests_to(kPath); }
  std::filesystem::path settings_file() { return data / "settings.json"; }
};

TEST_F(HotwordSync, PushThenPullInSequence) {
  // Signed out: nothing is sent.
  auto none = sync_hotwords(*auth, *host);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(util::json::write(settings::to_json(*none)), R"({"pushed":0,"pulled":0})");
  EXPECT_TRUE(hotword_requests().empty());

  sign_in_by_password();
  const std::string token = store->load_tokens()->access_token;
  set_list({entry("a", "Quilnex", "2025-01-03T08:00:00.5+00:00", true),
            entry("b", "张三", "2025-01-02T00:00:00+00:00", false)});

  // The first sync after the sign-in: push the marked entry, pull the whole list.
  auto first = sync_hotwords(*auth, *host);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->pushed, 1u);
  EXPECT_EQ(first->pulled, 1u);
  auto sent = hotword_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, kPath);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].header("apikey"));
  EXPECT_EQ(sent[0].body,
            R"([{"category":"person","created_at":"2025-01-01T00:00:00+00:00","enabled":true,"id":"a","scenes":["coding"],"term":"Quilnex","updated_at":"2025-01-03T08:00:00.5+00:00"}])");
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, kPath) << "the whole list after a sign-in";
  EXPECT_EQ(sent[1].header("Accept"), "application/json");
  for (const Hotword& h : list()) EXPECT_FALSE(h.needs_sync) << h.id;
  EXPECT_NE(::quilnex::testing::read_all(settings_file()).find("\"needs_sync\": false"), std::string::npos);

  // Then only what changed since the newest entry in step.
  auto second = sync_hotwords(*auth, *host);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->pushed, 0u);
  EXPECT_EQ(second->pulled, 0u);
  sent = hotword_requests();
  ASSERT_EQ(sent.size(), 3u) << "no push with nothing pending";
  EXPECT_EQ(sent[2].target, std::string(kPath) + "?since=2025-01-03T08%3A00%3A00.5%2B00%3A00");

  // A refused push keeps every mark and the pull still runs.
  set_list({entry("a", "Quilnex", "2025-01-03T08:00:00.5+00:00", true)});
  std::string body;
  while (body.size() < 300) body += "错误";
  backend.script([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.method == "POST") return Reply::with_body(500, "text/plain; charset=utf-8", body);
    return std::nullopt;
  });
  auto refused = sync_hotwords(*auth, *host);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->pushed, 1u);
  EXPECT_TRUE(list()[0].needs_sync);
  EXPECT_EQ(hotword_requests().back().target, kPath) << "no entry in step, so no since";
  const std::string cut(body.substr(0, 198));  // 66 characters of 3 bytes: the last boundary before 200
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(), "WARN [Hotword] 推送失败 HTTP 500 Internal Server Error: " + cut), all.end());
}

TEST_F(HotwordSync, MergeRulesAndElementDefaults) {
  sign_in_by_password();
  Hotword kept = entry("x", "old", "2025-01-05T00:00:00+00:00", false);
  kept.created_at = "c0";
  set_list({kept, entry("p", "mine", "2025-01-06T00:00:00+00:00", true)});
  backend.put_hotwords(user_id, R"([
    {"id":"x","term":"new","category":"tool","scenes":["office"],"enabled":false,"updated_at":"2024-01-01","created_at":"other"},
    {"id":"p","term":"theirs"},
    {"id":"n1","term":"n1"},
    {"id":"d","term":"d1"},
    {"id":"d","term":"d2","updated_at":"u2"},
    {"id":"c","term":"c","category":"Person"},
    {"id":"c2","term":"c2","category":5},
    {"id":"s","term":"s","scenes":["coding",3,"nope","coding"]},
    {"id":"e","term":"e","scenes":[]},
    {"id":"f","term":"f","enabled":"false"},
    {"id":"noterm"},
    {"id":7,"term":"t"},
    7
  ])");
  // The push is refused, so the pending entry stays pending through the pull.
  backend.script([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.method == "POST") return Reply::json(503, "{}");
    return std::nullopt;
  });
  auto result = sync_hotwords(*auth, *host);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->pushed, 1u);
  EXPECT_EQ(result->pulled, 13u) << "skipped and dropped elements count too";

  auto got = list();
  std::vector<std::string> ids;
  for (const Hotword& h : got) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "p", "n1", "d", "c", "c2", "s", "e", "f"}));
  Hotword x = got[0];
  EXPECT_EQ(x.term, "new");
  EXPECT_EQ(x.category, HotwordCategory::Tool);
  EXPECT_EQ(x.scenes, std::vector<HotwordScene>{HotwordScene::Office});
  EXPECT_FALSE(x.enabled);
  EXPECT_EQ(x.updated_at, "2024-01-01") << "an older element still replaces";
  EXPECT_EQ(x.created_at, "c0");
  EXPECT_FALSE(x.needs_sync);
  EXPECT_EQ(got[1], entry("p", "mine", "2025-01-06T00:00:00+00:00", true));
  Hotword n1 = got[2];
  EXPECT_EQ(n1.category, HotwordCategory::Other);
  EXPECT_EQ(n1.scenes, std::vector<HotwordScene>{HotwordScene::General});
  EXPECT_TRUE(n1.enabled);
  EXPECT_EQ(n1.created_at, "");
  EXPECT_EQ(n1.updated_at, "");
  EXPECT_FALSE(n1.needs_sync);
  EXPECT_EQ(got[3].term, "d2");
  EXPECT_EQ(got[3].updated_at, "u2");
  EXPECT_EQ(got[4].category, HotwordCategory::Other);
  EXPECT_EQ(got[5].category, HotwordCategory::Other);
  EXPECT_EQ(got[6].scenes, (std::vector<HotwordScene>{HotwordScene::Coding, HotwordScene::Coding}));
  EXPECT_TRUE(got[7].scenes.empty());
  EXPECT_TRUE(got[8].enabled);
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(), "INFO [Hotword] 拉取 13 条"), all.end());
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

TEST_F(HotwordSync, UnusablePullAnswersChangeNothing) {
  sign_in_by_password();
  set_list({entry("a", "t", "2025-01-01T00:00:00+00:00", false)});
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"an object", 200, R"({"id":"z","term":"z"})"},
      {"trailing text", 200, R"([{"id":"z","term":"z"}] x)"},
      {"not JSON", 200, "<html>"},
      {"an empty body", 200, ""},
      {"an empty array", 200, "[]"},
      {"a 500", 500, R"([{"id":"z","term":"z"}])"},
  };
  for (const Case& c : cases) {
    backend.script([&](const RecordedRequest&) -> std::optional<Reply> { return Reply::json(c.status, c.body); });
    auto result = sync_hotwords(*auth, *host);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result->pushed, 0u) << c.name;
    EXPECT_EQ(result->pulled, 0u) << c.name;
    EXPECT_EQ(list().size(), 1u) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing was written";
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(), "WARN [Hotword] 拉取失败 HTTP 500 Internal Server Error"), all.end());
  for (const std::string& l : all) EXPECT_EQ(l.find("拉取 0"), std::string::npos) << l;
}

// A pulled element as the backend sends it.
std::string element(std::string_view id, std::string_view term) {
  util::json::Value v = util::json::Value::object();
  v.set("id", id);
  v.set("term", term);
  v.set("updated_at", "2025-02-01T00:00:00+00:00");
  return util::json::write(v);
}

TEST_F(HotwordSync, PullAnswersAreBoundedSoTheSettingsFileStaysReadable) {
  sign_in_by_password();
  set_list({entry("a", "t", "2025-01-01T00:00:00+00:00", false)});
  // An endless or oversized answer ends at the limit; nothing is merged or written.
  for (auto reply : {+[] { return Reply::repeated(200, "application/json", R"({"id":"z","term":"z"},)"); },
                     +[] { return Reply::repeated(200, "application/json", "[1,", 20ull << 20); }}) {
    backend.script([&](const RecordedRequest&) -> std::optional<Reply> { return reply(); });
    auto result = sync_hotwords(*auth, *host);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "热词拉取失败: the answer's body is larger than 4194304 bytes");
    EXPECT_EQ(list().size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // Terms of 1 MiB (within the answer's bound), an existing entry's term grown past the
  // bound, and more new entries than the list may hold.
  std::string body = "[" + element("long-1", std::string(1 << 20, 'x')) + "," +
                     element("long-2", std::string(1 << 20, 'y')) + "," + element("a", std::string(201, 't')) + "," +
                     element("fits", std::string(200, 'f'));
  for (int i = 0; i < 250; ++i) body += "," + element("n" + std::to_string(i), "词" + std::to_string(i));
  body += "]";
  backend.script([&](const RecordedRequest&) -> std::optional<Reply> { return Reply::json(200, body); });
  auto result = sync_hotwords(*auth, *host);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->pulled, 254u);
  std::vector<Hotword> now = list();
  ASSERT_EQ(now.size(), settings::kMaxHotwords);
  EXPECT_EQ(now[0].term, "t");
  EXPECT_EQ(now[1].id, "fits");
  EXPECT_EQ(now.back().id, "n197");
  for (const Hotword& h : now) EXPECT_LE(h.term.size(), 200u);
  auto all = lines(kLib);
  EXPECT_NE(std::find(all.begin(), all.end(), "WARN [Hotword] 最多支持 200 个热词: 52 pulled entries not added"),
            all.end());
  // What was written loads again.
  auto loaded = settings::load_settings();
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->user_hotwords.size(), settings::kMaxHotwords);
}

// Only the push's status counts: an accepted push's body is never read, however long or slow,
// and a refused push whose body stalls is warned about and the pull goes on.
TEST_F(HotwordSync, OnlyThePushStatusCountsAndAStalledRefusalGoesOnToThePull) {
  // Far shorter than a body at one byte a second takes; ample for the local backend.
  const HotwordSyncOptions options{std::chrono::seconds(5), std::chrono::seconds(4)};
  const std::string slow_body(60, 'x');
  struct Case {
    const char* name;
    std::function<Reply()> push_answer;
    bool accepted;
  };
  const Case cases[] = {
      {"accepted, endless", [] { return Reply::repeated(200, "application/json", R"({"ok":true},)"); }, true},
      {"accepted, 100 MiB", [] { return Reply::repeated(200, "application/json", "[1,", 100ull << 20); }, true},
      {"accepted, one byte a second", [&] { return Reply::trickled(200, "application/json", slow_body, 1s); }, true},
      // A line that begins with CR ends the head for the client as an empty line does;
      // the endless body after it is never read either.
      {"accepted, head ended by a bare CR line, endless",
       [] {
         Reply r;
         r.pieces.push_back({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\rX\n"});
         r.more = [] { return std::optional<std::string>(std::string(64 * 1024, 'x')); };
         return r;
       },
       true},
      {"refused, one byte a second", [&] { return Reply::trickled(500, "application/json", slow_body, 1s); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sign-in of its own: the pull after it takes the whole list.
    sign_in_by_password();
    set_list({entry("a", "Quilnex", "2025-01-03T08:00:00+00:00", true)});
    backend.put_hotwords(user_id, R"([{"id":"b","term":"张三","updated_at":"2025-02-01T00:00:00+00:00"}])");
    backend.script([&](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.method == "POST") return c.push_answer();
      return std::nullopt;
    });
    const std::size_t before = hotword_requests().size();
    auto result = sync_hotwords(*auth, *host, options);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->pushed, 1u);
    ASSERT_EQ(hotword_requests().size(), before + 2) << "the pull follows the push";
    EXPECT_EQ(hotword_requests().back().method, "GET");
    auto now = list();
    EXPECT_EQ(now[0].needs_sync, !c.accepted);
    ASSERT_GE(now.size(), 2u);
    EXPECT_EQ(now[1].id, "b");
    if (!c.accepted) {
      auto all = lines(kLib);
      EXPECT_NE(std::find(all.begin(), all.end(), "WARN [Hotword] 推送失败 HTTP 500 Internal Server Error: "), all.end());
    }
    backend.script({});
  }
}

// New entries the pull refuses because the list is full come back once there is room,
// whichever order the backend lists them in, and no sync after the first brings back an
// entry the user deleted.
TEST_F(HotwordSync, EntriesRefusedAtTheCapComeBackWhenThereIsRoomInEitherOrder) {
  auto at = [](int i) { return fmt::format("2025-01-01T00:00:00.{:03}+00:00", i); };
  struct Case {
    const char* name;
    bool newest_first;
    // The five entries that find the list full at the first sync.
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"oldest first: the five newest are refused", false, {"h200", "h201", "h202", "h203", "h204"}},
      {"newest first: the five oldest are refused", true, {"h4", "h3", "h2", "h1", "h0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_list({});
    sign_in_by_password();
    // 205 entries on the backend, h0 the oldest.
    std::vector<std::string> stored;
    for (int i = 0; i < 205; ++i) {
      stored.push_back(fmt::format(R"({{"id":"h{}","term":"词{}","updated_at":"{}"}})", i, i, at(i)));
    }
    if (c.newest_first) std::reverse(stored.begin(), stored.end());
    backend.put_hotwords(user_id, "[" + fmt::format("{}", fmt::join(stored, ",")) + "]");
    auto first = sync_hotwords(*auth, *host);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->pulled, 205u);
    ASSERT_EQ(list().size(), settings::kMaxHotwords);
    auto ids = [&] {
      std::set<std::string> out;
      for (const Hotword& h : list()) out.insert(h.id);
      return out;
    };
    for (const std::string& id : c.refused) EXPECT_EQ(ids().count(id), 0u) << id;

    // The user deletes ten and adds one, which the next sync pushes.
    std::vector<Hotword> edited = list();
    std::vector<std::string> deleted;
    for (int i = 0; i < 10; ++i) deleted.push_back(edited[i].id);
    edited.erase(edited.begin(), edited.begin() + 10);
    edited.push_back(entry("mine", "新词", "2025-06-01T00:00:00+00:00", true));
    set_list(edited);
    auto second = sync_hotwords(*auth, *host);
    ASSERT_TRUE(second.ok()) << second.error();
    std::set<std::string> now = ids();
    EXPECT_EQ(now.size(), 196u);
    for (const std::string& id : c.refused) EXPECT_EQ(now.count(id), 1u) << id << " arrives once there is room";
    for (const std::string& id : deleted) EXPECT_EQ(now.count(id), 0u) << id << " stays deleted";

    // None was refused this time: the next pull asks only for what is newer than the newest
    // entry, and the list stays as it is.
    auto third = sync_hotwords(*auth, *host);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(hotword_requests().back().target, std::string(kPath) + "?since=2025-06-01T00%3A00%3A00%2B00%3A00");
    EXPECT_EQ(third->pulled, 0u);
    EXPECT_EQ(ids(), now);
  }
}

TEST_F(HotwordSync, AnEditDuringThePushKeepsItsMark) {
  sign_in_by_password();
  set_list({entry("a", "one", "2025-01-01T00:00:00+00:00", true), entry("b", "two", "2025-01-01T00:00:00+00:00", true)});
  backend.script([&](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.method == "POST") {
      clock.advance(std::chrono::seconds(5));
      Hotword edited = entry("a", "one, edited", "", false);
      EXPECT_TRUE(settings::update_hotword(host->settings(), edited, clock).ok());
    }
    return std::nullopt;
  });
  auto result = sync_hotwords(*auth, *host);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->pushed, 2u);
  auto got = list();
  EXPECT_EQ(got[0].term, "one, edited");
  EXPECT_TRUE(got[0].needs_sync) << "its new text has not been sent";
  EXPECT_FALSE(got[1].needs_sync);
}

TEST_F(HotwordSync, FailuresAndTimeOuts) {
  sign_in_by_password();
  const HotwordSyncOptions quick{std::chrono::milliseconds(500), std::chrono::milliseconds(300)};

  // A stalled pull ends within the time-out.
  backend.script([](const RecordedRequest&) -> std::optional<Reply> { return Reply::stall(); });
  auto stalled = sync_hotwords(*auth, *host, quick);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().starts_with("热词拉取失败: ")) << stalled.error();

  // A stalled push keeps the mark.
  set_list({entry("a", "t", "2025-01-01T00:00:00+00:00", true)});
  auto push_stalled = sync_hotwords(*auth, *host, quick);
  ASSERT_FALSE(push_stalled.ok());
  EXPECT_TRUE(push_stalled.error().starts_with("热词推送失败: ")) << push_stalled.error();
  EXPECT_TRUE(list()[0].needs_sync);
  backend.script({});

  // No token to be had.
  ASSERT_EQ(auth->handle_oauth_callback("a", "r", 0), std::nullopt);
  backend.script([](const RecordedRequest&) -> std::optional<Reply> { return Reply::json(500, "oops"); });
  auto no_token = sync_hotwords(*auth, *host);
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error(), "Token refresh failed: oops");
  backend.script({});

  // No backend address.
  auto unconfigured = std::make_shared<AuthManager>(
      BackendConfig{"", "anon-key"}, AuthManager::Parts{.store = store, .http = make_auth_http_client(), .clock = &clock});
  auto none = sync_hotwords(*unconfigured, *host);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Supabase URL 未配置");
}

}  // namespace
}  // namespace quilnex::auth::testing
