/*
 * Checks how a signed-in session is built, stored, restored and ended by AuthManager, and how the
 * backend address and HTTP timeouts are settled. Most tests run on a fixture with a fake token
 * store, a fixed clock and an HTTP client that fails the test if it is asked for anything. A test
 * seeds the store first and then calls make(), because the manager reads the store while it is
 * being created. Results are compared in three places: the manager's session, the store's records
 * with its list of operations, and the captured log. The last test repeats the life of a session
 * on real files in a temporary directory.
 */
#include "support/files.h"
#include "auth/auth_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "auth/fakes.h"
#include "platform/fake/data_dir.h"
#include "platform/fake/data_protection.h"
#include "quilnex/deployment.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quilnex::auth {
namespace {

using namespace std::chrono;
using auth::testing::FakeTokenStore;
using auth::testing::log_lines;

constexpr std::string_view kTarget = "quilnex_lib::auth";
constexpr std::int64_t kNow = 1'735'689'600;  // 2025-01-01T00:00:00Z
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Expires one hour after the fixture's clock. Both token texts contain "secret", so a single
// search of the log shows whether either one was written there.
const AuthTokens kTokens{"access-secret", "refresh-secret", kNow + 3600};
const UserInfo kUser{"user-1", "li@example.com", std::nullopt, std::nullopt, AccountState::Registered};

// The refresh token is derived from expires_in, so a test can predict it: 3600 gives
// "refresh-3600".
SupabaseTokenResponse answer(std::string access, std::int64_t expires_in, SupabaseUser user) {
  return SupabaseTokenResponse{std::move(access), "refresh-" + std::to_string(expires_in), expires_in,
                               std::move(user)};
}

class AccountManager : public ::testing::Test {
 protected:
  ::quilnex::testing::LogCapture log;
  // The manager gets this clock by address and it stands at kNow, which lets expiry times be
  // compared exactly instead of within a tolerance.
  util::FakeClock clock{system_clock::time_point(seconds(kNow))};
  std::shared_ptr<FakeTokenStore> store = std::make_shared<FakeTokenStore>();

  // Builds a manager on whatever store the fixture holds at that moment, so replace or fill
  // `store` before the call. The manager keeps a pointer to the fixture's clock and must not
  // outlive the fixture; a local in the test body satisfies that.
  std::unique_ptr<AuthManager> make() {
    auto http = std::make_shared<const HttpClient>(kAuthConnectTimeout, kAuthTotalTimeout,
                                                   [](const util::http::Request&) -> HttpResult {
                                                     // Reports the failure but still returns an error, so
                                                     // the manager code that made the call can run on to
                                                     // its end.
                                                     ADD_FAILURE() << "no request expected";
                                                     return util::unexpected(util::http::Error{});
                                                   });
    return std::make_unique<AuthManager>(BackendConfig{"https://backend.test", "anon"},
                                         AuthManager::Parts{.store = store, .http = http, .clock = &clock});
  }
  std::vector<std::string> lines() { return log_lines(log.text(), kTarget); }
  // Copies the list under the store's mutex, because one test signs out on a second thread while
  // the store is in use.
  std::vector<std::string> ops() {
    std::lock_guard l(store->mu);
    return store->ops;
  }
};

TEST(NormalizeBaseUrl, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\xE3\x80\x80\xC2\xA0", ""},  // ideographic and no-break spaces are blanks too
      {"///", ""},
      {" // ", ""},
      {"https://x.supabase.co", "https://x.supabase.co"},
      {"  https://x.supabase.co///  ", "https://x.supabase.co"},
      {"\xC2\xA0https://x.co/path/\xE3\x80\x80", "https://x.co/path"},
      {"x.supabase.co/", "https://x.supabase.co"},
      {"//x.supabase.co", "https://x.supabase.co"},
      {"http://127.0.0.1:54321/", "http://127.0.0.1:54321"},
      {"HTTPS://x.co", "https://HTTPS://x.co"},
      {"Http://x.co", "https://Http://x.co"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_base_url(c.in), c.out) << '"' << c.in << '"';
}

using quilnex::testing::ScopedEnv;

TEST(BackendConfig, FromTheEnvironmentElseTheDeployment) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool builtin;
  };
  // A variable that is set is taken as it stands, blanks and trailing slash included, since
  // normalising is a separate step. Only an unset variable or one that is not valid UTF-8 falls
  // back to the deployment's constants. The null value is never compared, because `builtin` picks
  // the constant in that row.
  const Case cases[] = {
      {"unset", nullptr, true},
      {"empty", "", false},
      {"blanks kept", "  https://a.test/  ", false},
      {"not UTF-8", "https://\xff\xfe.test", true},
  };
  for (const Case& c : cases) {
    ScopedEnv url("QUILNEX_SUPABASE_URL", c.value);
    ScopedEnv key("QUILNEX_SUPABASE_ANON_KEY", c.value);
    BackendConfig config = backend_config_from_environment();
    EXPECT_EQ(config.supabase_url, c.builtin ? deployment::kBackendUrl : c.value) << c.name;
    EXPECT_EQ(config.anon_key, c.builtin ? deployment::kBackendPublishableKey : c.value) << c.name;
  }
  ScopedEnv url("QUILNEX_SUPABASE_URL", "");
  EXPECT_EQ(normalize_base_url(backend_config_from_environment().supabase_url), "");
}

TEST_F(AccountManager, StartUpRestoresWhatTheStoreHolds) {
  struct Case {
    const char* name;
    bool tokens, user;
    bool logged_in, has_user;
    std::vector<std::string> log, ops;
  };
  // The operation lists matter as much as the results: the user record is read only once tokens
  // have been found. A user without tokens therefore stays unread, and the session starts signed
  // out.
  const Case cases[] = {
      {"tokens and user", true, true, true, true,
       {"INFO Restored auth tokens from credential store", "INFO Restored cached user info: li@example.com"},
       {"load_tokens", "load_user_info"}},
      {"tokens without user", true, false, true, false,
       {"INFO Restored auth tokens from credential store", "INFO No cached user info found"},
       {"load_tokens", "load_user_info"}},
      {"user without tokens", false, true, false, false, {"INFO No stored auth tokens found"}, {"load_tokens"}},
      {"nothing", false, false, false, false, {"INFO No stored auth tokens found"}, {"load_tokens"}},
  };
  for (const Case& c : cases) {
    // A fresh store for each row keeps the records and operations of one row out of the next.
    store = std::make_shared<FakeTokenStore>();
    if (c.tokens) store->tokens = kTokens;
    if (c.user) store->user = kUser;
    // The log capture spans all rows, so each row remembers the line count and compares only what
    // was added after it.
    const std::size_t before = lines().size();
    auto m = make();
    auto all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.log) << c.name;
    EXPECT_EQ(ops(), c.ops) << c.name;
    EXPECT_EQ(m->is_logged_in(), c.logged_in) << c.name;
    EXPECT_EQ(m->current_user().has_value(), c.has_user) << c.name;
    EXPECT_EQ(m->current_user_id(), c.has_user ? "user-1" : "") << c.name;
    EXPECT_EQ(m->current_tokens(), c.tokens ? std::optional(kTokens) : std::nullopt) << c.name;
    EXPECT_EQ(m->account_state(), AccountState::Registered) << c.name;
  }
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST_F(AccountManager, ATokenAnswerIsStoredAndSignsIn) {
  auto m = make();
  // The answer carries no e-mail, which becomes an empty string in the user record, while a
  // missing name or picture stays unset. The lifetime is added to the clock: 3600 gives kNow +
  // 3600.
  UserInfo u = m->apply_token_response(answer(
      "a1", 3600, SupabaseUser{"id-1", std::nullopt, SupabaseUserMeta{"李雷", "https://p/a.png"}}));
  const UserInfo expected{"id-1", "", "李雷", "https://p/a.png", AccountState::Registered};
  EXPECT_EQ(u, expected);
  EXPECT_EQ(store->tokens, (AuthTokens{"a1", "refresh-3600", kNow + 3600}));
  EXPECT_EQ(store->user, expected);
  EXPECT_TRUE(m->is_logged_in());
  EXPECT_EQ(m->current_user(), expected);
  EXPECT_EQ(m->current_tokens(), store->tokens);

  // No metadata: no name, no picture. A failing store is logged; the session moves on.
  store->fail_save_tokens = "disk full";
  store->fail_save_user = "disk full";
  u = m->apply_token_response(answer("a2", 0, SupabaseUser{"id-2", "e@x", std::nullopt}));
  EXPECT_EQ(u, (UserInfo{"id-2", "e@x", std::nullopt, std::nullopt, AccountState::Registered}));
  EXPECT_EQ(m->current_user(), u);
  // A lifetime of 0 expires at the current second. The new value is visible although the store
  // refused to save it, so the session in memory does not depend on the write.
  EXPECT_EQ(m->current_tokens()->expires_at, kNow);
  auto all = lines();
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"WARN Failed to persist tokens: disk full",
                                      "WARN Failed to persist user info: disk full"}));
  EXPECT_EQ(log.text().find("a1"), std::string::npos);
}

TEST_F(AccountManager, ExpiryNeverOverflows) {
  struct Case {
    std::int64_t now, expires_in, expires_at;
  };
  // The sum is clamped to the 64-bit range instead of wrapping: kNow + kMax gives kMax, and -10 +
  // kMin gives kMin. The neighbouring rows land exactly on a limit (-10 + (kMin + 10) is kMin) or
  // stay inside the range (kNow + kMin), so clamping must not start too early.
  const Case cases[] = {
      {kNow, 3600, kNow + 3600},   {kNow, -7200, kNow - 7200}, {kNow, kMax, kMax},
      {kNow, kMax - kNow, kMax},   {-10, kMin, kMin},          {-10, kMin + 10, kMin},
      {kNow, kMin, kNow + kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expires_at_from(c.now, c.expires_in), c.expires_at) << c.now << " + " << c.expires_in;
  }
  auto m = make();
  m->apply_token_response(answer("a", kMax, SupabaseUser{"i", std::nullopt, std::nullopt}));
  EXPECT_EQ(m->current_tokens()->expires_at, kMax);
  // Sign-in by callback computes its expiry separately from a token answer, so the limit is
  // checked on this path too. A result of nullopt means that the tokens were saved.
  ASSERT_EQ(m->handle_oauth_callback("a", "r", kMax), std::nullopt);
  EXPECT_EQ(m->current_tokens()->expires_at, kMax);
}

TEST_F(AccountManager, AnAnswerAfterSignOutIsNotStored) {
  store->tokens = kTokens;
  store->user = kUser;
  auto m = make();
  m->logout();
  ASSERT_TRUE(m->logged_out());
  // Counted after the sign-out, because logout itself adds a clear and two reads to the list.
  const std::size_t ops_before = ops().size();
  // The caller still gets the user from the answer; only the session and the store are left
  // untouched.
  UserInfo u = m->apply_token_response(answer("late", 3600, SupabaseUser{"id-9", "late@x", std::nullopt}));
  EXPECT_EQ(u.id, "id-9");
  EXPECT_EQ(ops().size(), ops_before);
  EXPECT_FALSE(store->tokens);
  EXPECT_FALSE(m->is_logged_in());
  EXPECT_FALSE(m->current_user());
  EXPECT_EQ(lines().back(), "INFO Ignoring token response because user has logged out");

  // A user record that comes in late does not sign the session in again either.
  m->set_user(kUser);
  EXPECT_EQ(ops().size(), ops_before);
  EXPECT_FALSE(m->is_logged_in());
  EXPECT_EQ(lines().back(), "INFO Ignoring user info because user has logged out");
}

TEST_F(AccountManager, ASignOutDuringTheWriteOfAnAnswerWins) {
  auto m = make();
  std::thread signing_out;
  store->inside_save_tokens = [&] {
    store->inside_save_tokens = nullptr;
    // The answer has passed its check and is being written; now the user signs out.
    signing_out = std::thread([&] { m->logout(); });
    // Holds the write open until the sign-out has raised its flag, which forces the overlap the
    // test is about. It also requires logout to raise the flag before it waits for the write to
    // finish. The deadline keeps the test from spinning forever if the flag never comes.
    const auto deadline = steady_clock::now() + seconds(10);
    while (!m->logged_out() && steady_clock::now() < deadline) std::this_thread::yield();
  };
  UserInfo u = m->apply_token_response(answer("racing", 3600, SupabaseUser{"id-r", "r@x", std::nullopt}));
  // The sign-out must be complete before the session and store are checked, and destroying a
  // thread that is still joinable would terminate the program.
  signing_out.join();
  EXPECT_EQ(u.id, "id-r");
  EXPECT_FALSE(m->is_logged_in());
  EXPECT_FALSE(m->current_user());
  EXPECT_FALSE(m->current_tokens());
  EXPECT_FALSE(store->tokens);
  EXPECT_FALSE(store->user);
  // The clear comes after both saves, so the sign-out waited for the whole answer to be written
  // and then removed it. A clear between the two saves would leave a user record behind.
  EXPECT_EQ(ops(), (std::vector<std::string>{"load_tokens", "save_tokens", "save_user_info", "clear",
                                             "load_tokens", "load_user_info"}));
}

TEST_F(AccountManager, ADeepLinkSignInStartsAfreshAndATokenStoreThatFailsKeepsItForThisRun) {
  auto m = make();
  // Signing out first raises the flag that makes late answers be ignored; the callback has to
  // lower it again, or its own tokens would be dropped.
  m->logout();
  store->fail_save_tokens = "create dir error: Not a directory";
  // The store's error text is handed back to the caller, yet the session is signed in with the new
  // tokens for as long as this manager lives.
  EXPECT_EQ(m->handle_oauth_callback("run-access", "run-refresh", 3600),
            std::optional<std::string>("create dir error: Not a directory"));
  EXPECT_FALSE(m->logged_out());
  EXPECT_TRUE(m->is_logged_in());
  EXPECT_EQ(m->current_tokens(), (AuthTokens{"run-access", "run-refresh", kNow + 3600}));
  EXPECT_FALSE(store->tokens);

  store->fail_save_tokens.clear();
  ASSERT_EQ(m->handle_oauth_callback("deep-access", "deep-refresh", 3600), std::nullopt);
  EXPECT_TRUE(m->is_logged_in());
  EXPECT_FALSE(m->current_user());  // signed in without a user until set_user
  EXPECT_EQ(m->current_user_id(), "");
  EXPECT_EQ(m->current_tokens(), (AuthTokens{"deep-access", "deep-refresh", kNow + 3600}));
  EXPECT_EQ(store->tokens, m->current_tokens());

  store->fail_save_user = "disk full";
  m->set_user(kUser);
  EXPECT_EQ(m->current_user(), kUser);
  EXPECT_EQ(m->current_user_id(), "user-1");
  EXPECT_EQ(lines().back(), "WARN Failed to persist user info: disk full");
  EXPECT_EQ(log.text().find("deep-"), std::string::npos);
}

TEST_F(AccountManager, LogoutClearsAndReadsTheStoreBack) {
  store->tokens = kTokens;
  store->user = kUser;
  auto m = make();
  const std::size_t before = lines().size();
  // The second call finds nothing left to remove and still clears, reads back and logs the same
  // four lines, so signing out twice is harmless and does not return early.
  m->logout();
  m->logout();
  auto all = lines();
  const std::vector<std::string> once = {"INFO TokenStore cleared successfully", "INFO Verified: tokens cleared",
                                         "INFO Verified: user info cleared", "INFO User logged out"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), twice);

  // A clear that fails leaves records behind; the read-backs say so. The session is
  // empty all the same.
  store->tokens = kTokens;
  store->user = kUser;
  store->fail_clear = "TokenStore clear errors: Failed to remove tokens file after 3 attempts: busy";
  // Needed before set_user, which ignores its argument while the session is signed out.
  ASSERT_EQ(m->handle_oauth_callback("a", "r", 60), std::nullopt);
  m->set_user(kUser);
  // Taken after the sign-in, so that only the lines of the failing logout are compared.
  const std::size_t mid = lines().size();
  m->logout();
  all = lines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mid), all.end()),
            (std::vector<std::string>{
                "ERROR Failed to clear stored tokens: TokenStore clear errors: Failed to remove tokens file after 3 "
                "attempts: busy",
                "ERROR CRITICAL: Tokens still present after clear!",
                "ERROR CRITICAL: User info still present after clear! email: li@example.com",
                "INFO User logged out"}));
  EXPECT_FALSE(m->is_logged_in());
  EXPECT_FALSE(m->current_user());
  EXPECT_EQ(m->current_user_id(), "");
}

TEST(AuthError, DisplayTexts) {
  EXPECT_EQ(AuthError::not_logged_in().to_string(), "Not logged in");
  EXPECT_EQ(AuthError::network("error sending request").to_string(), "Network error: error sending request");
  EXPECT_EQ(AuthError::auth("").to_string(), "Auth error: ");
  EXPECT_EQ(AuthError::token_refresh("Supabase URL not configured").to_string(),
            "Token refresh failed: Supabase URL not configured");
}

TEST(AuthHttpClient, EveryRequestGetsTheClientTimeouts) {
  // Declared before the client because the handler captures it by reference.
  util::http::Request seen;
  HttpClient client(kAuthConnectTimeout, kAuthTotalTimeout, [&](const util::http::Request& r) -> HttpResult {
    seen = r;
    return util::http::Response{};
  });
  util::http::Request r;
  r.url = "http://127.0.0.1:9/auth/v1/user";
  // Asks for 30 seconds on purpose: the client replaces the request's own limit, and the handler
  // sees 5 seconds.
  r.total_timeout = milliseconds(30'000);
  ASSERT_TRUE(client.send(r).ok());
  EXPECT_EQ(seen.url, r.url);
  EXPECT_EQ(seen.connect_timeout, milliseconds(3'000));
  EXPECT_EQ(seen.total_timeout, milliseconds(5'000));
  auto real = make_auth_http_client();
  EXPECT_EQ(real->connect_timeout(), milliseconds(3'000));
  EXPECT_EQ(real->total_timeout(), milliseconds(5'000));
}

TEST(AuthManagerOnDisk, TheSessionOutlivesTheManagerUntilLogout) {
  ::quilnex::testing::TempDir tmp;
  platform::fake::ScopedDataDir scoped{tmp.path() / "quilnex"};
  platform::fake::ScopedDataProtection protection{std::make_shared<platform::fake::FakeDataProtection>()};
  ::quilnex::testing::LogCapture log;
  // The blanks and the slash come back unchanged from supabase_url(), so the manager keeps the
  // configured text as given.
  ScopedEnv url("QUILNEX_SUPABASE_URL", " backend.test/ ");
  {
    auto m = AuthManager::create();
    EXPECT_EQ(m->supabase_url(), " backend.test/ ");
    EXPECT_FALSE(m->is_logged_in());
    m->apply_token_response(answer("disk-access", 3600, SupabaseUser{"id-d", "d@x", std::nullopt}));
  }
  {
    // The first manager was destroyed with its block, so this one can know the session only from
    // what was written to disk.
    auto m = AuthManager::create();
    EXPECT_TRUE(m->is_logged_in());
    EXPECT_EQ(m->current_user_id(), "id-d");
    EXPECT_EQ(m->current_tokens()->access_token, "disk-access");
    m->logout();
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quilnex" / "auth" / "tokens.json"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quilnex" / "auth" / "user.json"));
  }
  // A third manager confirms that the sign-out reached the disk and did not just empty the second
  // manager's memory.
  EXPECT_FALSE(AuthManager::create()->is_logged_in());
  auto all = log_lines(log.text(), kTarget);
  EXPECT_NE(std::find(all.begin(), all.end(), "INFO Verified: tokens cleared"), all.end());
  EXPECT_EQ(log.text().find("disk-access"), std::string::npos);
}

}  // namespace
}  // namespace quilnex::auth
