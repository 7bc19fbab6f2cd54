/*
 * Tests the store that keeps sign-in tokens and the user record, checking return values, files on
 * disk and log lines together. Most tests share a fixture with real files and real sealing, where
 * file errors can be injected and retry pauses are recorded instead of waited for. A token save
 * goes from folder to sealing, file and credential store, and ends with a read-back that must
 * match; a load asks the credential store first and then the file. The log grows throughout a
 * test, so checks often count its lines beforehand and compare only the new ones. The last test
 * covers the free functions with their process-wide defaults.
 */
#include "support/files.h"
#include "auth/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <set>

#include "auth/fakes.h"
#include "platform/data_protection.h"
#include "platform/fake/data_dir.h"
#include "platform/fake/data_protection.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace quilnex::auth::token_store {
namespace {

namespace fs = std::filesystem;
using auth::testing::log_lines;

// Limits the exact comparisons of log lines to the store's own, so messages from other modules
// cannot disturb them.
constexpr std::string_view kTarget = "quilnex_lib::auth::token_store";

using quilnex::testing::mode_of;
using quilnex::testing::read_all;

// Every regular file below `root`, relative to it.
std::set<std::string> files_below(const fs::path& root) {
  // A set, because directory iteration has no fixed order. Folders are not listed, so an empty
  // folder made by a test does not count as something written.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// The token texts are distinctive so that tests can search files and logs for pieces of them. The
// expiry is in the searched list too, as "1900000000".
const AuthTokens kTokens{"eyJhbGciOi.access-secret", "refresh-secret-42", 1'900'000'000};
// The non-ASCII name and the missing avatar check that UTF-8 passes through unescaped and that an
// absent value is written as null.
const UserInfo kUser{"user-1", "li@example.com", "李雷", std::nullopt, AccountState::Registered};

// A data folder in a temporary place, the real AES data protection with its key file
// there (no Secret Service), and the store on the real file system.
class TokenFiles : public ::testing::Test {
 protected:
  ::quilnex::testing::TempDir tmp;
  // Two levels that do not exist yet, so the first save has to create the folders itself.
  fs::path data = tmp.path() / "config" / "quilnex";
  // Declared before the protection and the store: members are built in order and destroyed in
  // reverse, so the folder override is in place for their whole life.
  platform::fake::ScopedDataDir scoped{data};
  ::quilnex::testing::LogCapture log;
  std::shared_ptr<platform::DataProtection> protection =
      platform::make_linux_data_protection({.use_secret_service = false});
  // The fixture keeps its own pointer, so a test can switch on failures after the store has been
  // built.
  std::shared_ptr<auth::testing::FailingFileSystem> files = std::make_shared<auth::testing::FailingFileSystem>();
  std::vector<std::chrono::milliseconds> sleeps;
  // The sleep part records each requested pause instead of waiting. The vector it writes to is
  // declared above the store and therefore outlives it.
  FileTokenStore store{Parts{.files = files,
                             .protection = protection,
                             .credentials = operation_credential_store(),
                             .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); }}};
  fs::path tokens_file = data / "auth" / "tokens.json";
  fs::path user_file = data / "auth" / "user.json";

  std::vector<std::string> lines() { return log_lines(log.text(), kTarget); }
};

TEST_F(TokenFiles, SavedRecordsAreSealedPrivateAndReadBack) {
  ASSERT_TRUE(store.save_tokens(kTokens).ok());
  ASSERT_TRUE(store.save_user_info(kUser).ok());

  const std::string sealed = read_all(tokens_file);
  EXPECT_EQ(platform::sealed_key_source(sealed), platform::SealKeySource::KeyFile);
  // Besides the two tokens this looks for a field name and the expiry, which shows that the whole
  // record is sealed and not just its secret values.
  for (const char* secret : {"access-secret", "refresh-secret", "access_token", "1900000000"}) {
    EXPECT_EQ(sealed.find(secret), std::string::npos) << secret;
  }
  // The user record, unlike the tokens, is stored as plain JSON and is protected by the file mode
  // alone.
  EXPECT_EQ(read_all(user_file),
            R"({"id":"user-1","email":"li@example.com","display_name":"李雷","avatar_url":null,)"
            R"("account_state":"registered"})");
  EXPECT_EQ(mode_of(tokens_file), 0600u);
  EXPECT_EQ(mode_of(user_file), 0600u);
  EXPECT_EQ(mode_of(data / "auth"), 0700u);
  EXPECT_EQ(mode_of(data / "protection.key"), 0600u);
  // Nothing but the two records and the key: no temporary files left, nothing elsewhere.
  EXPECT_EQ(files_below(tmp.path()),
            (std::set<std::string>{"config/quilnex/auth/tokens.json", "config/quilnex/auth/user.json",
                                   "config/quilnex/protection.key"}));

  const std::string t = tokens_file.string();
  const std::string u = user_file.string();
  // The "loaded" line in the middle comes from the save itself, which reads the tokens back to
  // verify them. Saving user info has no such step.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO Auth tokens saved to file: " + t,
                         "INFO Auth tokens also saved to system credential store",
                         "INFO Auth tokens loaded from file fallback: " + t,
                         "INFO Auth tokens save verified successfully",
                         "INFO User info saved to file: " + u,
                         "INFO User info also saved to credential store",
                     }));
  // Searches the complete log, not only the store's target, since both token texts contain this
  // word.
  EXPECT_EQ(log.text().find("secret"), std::string::npos);

  // A later operation (or run) finds nothing in the credential store and reads the files.
  FileTokenStore later{Parts{.protection = platform::make_linux_data_protection({.use_secret_service = false})}};
  // This store has a protection object of its own that shares no memory with the first, so the
  // tokens can be opened only with the key file on disk.
  EXPECT_EQ(later.load_tokens(), kTokens);
  EXPECT_EQ(later.load_user_info(), kUser);
  auto all = lines();
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"INFO Auth tokens loaded from file fallback: " + t,
                                      "INFO User info loaded from file fallback: " + u}));
}

TEST_F(TokenFiles, APlainTokensFileLoadsAndIsSealedAtTheNextSave) {
  fs::create_directories(data / "auth");
  // Writes the record unsealed, bypassing the store. Loading accepts both forms, and the next save
  // replaces the plain one with a sealed one.
  ASSERT_TRUE(util::write_file_atomic(tokens_file, kTokens.serialize()).ok());
  EXPECT_EQ(store.load_tokens(), kTokens);
  AuthTokens next = kTokens;
  // The changed expiry makes sure that the last load returns the new record and not the old one.
  next.expires_at += 3600;
  ASSERT_TRUE(store.save_tokens(next).ok());
  EXPECT_TRUE(platform::sealed_key_source(read_all(tokens_file)).has_value());
  EXPECT_EQ(store.load_tokens(), next);
}

TEST_F(TokenFiles, DamagedFilesLoadAsNothing) {
  ASSERT_TRUE(store.save_tokens(kTokens).ok());
  const std::string sealed = read_all(tokens_file);
  std::string flipped = sealed;
  // Flips a single bit well past the eight-byte magic, so the file is still recognised as sealed
  // and the damage has to be noticed while unsealing.
  flipped[30] = static_cast<char>(flipped[30] ^ 0x20);

  struct Case {
    const char* name;
    std::string tokens;
    std::string warning;  // the expected log line's start; empty: no line
  };
  // The complete magic decides how a file is read. With all 8 bytes it counts as sealed and fails
  // to unseal; with 7 it is taken for plain JSON and fails to parse. Bytes that are not UTF-8 give
  // nothing, without a log line.
  const Case cases[] = {
      {"one bit changed", flipped, "WARN Failed to unseal tokens from file: "},
      {"cut in the middle", sealed.substr(0, sealed.size() / 2), "WARN Failed to unseal tokens from file: "},
      {"only the magic", sealed.substr(0, 8), "WARN Failed to unseal tokens from file: "},
      {"part of the magic", sealed.substr(0, 7), "WARN Failed to parse tokens from file: "},
      {"empty", "", "WARN Failed to parse tokens from file: EOF while parsing a value"},
      {"plain but not a record", R"({"access_token":"x"})", "WARN Failed to parse tokens from file: missing field"},
      {"a token in the wrong place", R"({"access_token":"a","refresh_token":"r","expires_at":"leaked-secret"})",
       "WARN Failed to parse tokens from file: invalid type: string of 13 bytes, expected i64"},
      {"not UTF-8", "\xff\xfe{}", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(util::write_file_atomic(tokens_file, c.tokens).ok());
    const std::size_t before = lines().size();
    EXPECT_EQ(store.load_tokens(), std::nullopt) << c.name;
    auto after = lines();
    if (c.warning.empty()) {
      EXPECT_EQ(after.size(), before) << c.name;
    } else {
      // Exactly one new line, so a damaged file is neither ignored silently nor reported twice.
      ASSERT_EQ(after.size(), before + 1) << c.name;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(after.back().rfind(c.warning, 0), 0u) << c.name << ": " << after.back();
    }
  }
  // A value of the wrong type may be described by its length, here 13 bytes, but its text must not
  // reach the log, as it could be a misplaced token.
  EXPECT_EQ(log.text().find("leaked-secret"), std::string::npos);

  // A user record cut off after its first key gives a warning and no value, and must not stand in
  // the way of the next save.
  ASSERT_TRUE(util::write_file_atomic(user_file, "{\"id\":").ok());
  EXPECT_EQ(store.load_user_info(), std::nullopt);
  EXPECT_EQ(lines().back().rfind("WARN Failed to parse user info from file: ", 0), 0u);
  ASSERT_TRUE(store.save_user_info(kUser).ok());  // the next save replaces it
  EXPECT_EQ(store.load_user_info(), kUser);
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends. A
// store that simply read these paths would hang here instead of failing an expectation.
TEST_F(TokenFiles, WhatIsNoRegularFileLoadsAsNothingAtOnce) {
  fs::create_directories(data / "auth");
  ::quilnex::testing::Fifo fifo(tokens_file);
  ::quilnex::testing::link_to_dev_zero(user_file);
  EXPECT_EQ(store.load_tokens(), std::nullopt);
  EXPECT_EQ(store.load_user_info(), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_F(TokenFiles, WithoutADataFolderNothingIsWrittenAnywhere) {
  // Overrides the fixture's folder for this test with no folder at all.
  platform::fake::ScopedDataDir none{std::nullopt};
  const fs::path cwd = fs::current_path();
  fs::create_directories(tmp.path() / "cwd");
  // Moves into an empty folder below tmp, so that a file written to a relative path by mistake
  // would be found by files_below.
  fs::current_path(tmp.path() / "cwd");
  const auto saved_tokens = store.save_tokens(kTokens);
  const auto saved_user = store.save_user_info(kUser);
  const auto loaded_tokens = store.load_tokens();
  const auto loaded_user = store.load_user_info();
  const auto cleared = store.clear();
  // Goes back before the first ASSERT. A failing ASSERT returns from the test at once and would
  // leave the process in a temporary folder for the tests that follow.
  fs::current_path(cwd);

  ASSERT_FALSE(saved_tokens.ok());
  EXPECT_EQ(saved_tokens.error(), "create dir error: no data folder for this user");
  ASSERT_FALSE(saved_user.ok());
  EXPECT_EQ(saved_user.error(), "create dir error: no data folder for this user");
  EXPECT_FALSE(loaded_tokens);
  EXPECT_FALSE(loaded_user);
  // With no folder there is nothing to remove, so clearing succeeds where saving fails.
  EXPECT_TRUE(cleared.ok());
  EXPECT_TRUE(files_below(tmp.path()).empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(TokenFiles, AFolderThatCannotBeMadeFailsTheSaveBeforeAnythingElse) {
  // Injected through the file system part, so the folders on disk play no role. Creating the
  // folder comes first in both kinds of save, and its error is returned as it is.
  files->mkdir_error = ENOTDIR;
  auto saved = store.save_tokens(kTokens);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "create dir error: Not a directory");
  auto saved_user = store.save_user_info(kUser);
  ASSERT_FALSE(saved_user.ok());
  EXPECT_EQ(saved_user.error(), "create dir error: Not a directory");
  EXPECT_TRUE(lines().empty());  // no credential store lines, no read-back
}

TEST_F(TokenFiles, ADataFolderThatCannotBeMadeIsTheFailureReported) {
  ::quilnex::testing::put(tmp.path() / "file", "x");
  // Here the obstacle is real: the parent of the data folder is a regular file, so the system
  // itself answers "Not a directory".
  platform::fake::ScopedDataDir blocked{tmp.path() / "file" / "quilnex"};
  // Not the key file's failure, although sealing would need that folder too.
  auto saved = store.save_tokens(kTokens);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "create dir error: Not a directory");
  EXPECT_TRUE(lines().empty());
}

TEST_F(TokenFiles, TheAuthFolderMustBeARealFolderOfTheUsers) {
  fs::create_directories(data);
  // Gets mode 0755, which differs from the 0700 the store gives its own folder. If a save followed
  // the link and narrowed the target, the mode check at the end would show it.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  struct Case {
    const char* name;
    // Puts the obstacle in the place of the auth folder.
    std::function<bool()> make;  // false: cannot be made here
    std::string error;
  };
  const Case cases[] = {
      {"a link to another folder", [&] { fs::create_symlink(elsewhere, data / "auth"); return true; },
       "create dir error: the folder is a symbolic link"},
      {"a file", [&] { ::quilnex::testing::put(data / "auth", "x"); return true; },
       "create dir error: Not a directory"},
      {"another user's folder",
       [&] {
         // Only root can give a folder away.
         fs::create_directories(data / "auth");
         // Fails without the needed privilege. The row is then skipped and its folder removed, so
         // the test also runs for ordinary users.
         return ::chown((data / "auth").c_str(), 4242, 4242) == 0;
       },
       "create dir error: the folder belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a symbolic link remove_all deletes just the link, so the target folder survives into the
    // next row.
    fs::remove_all(data / "auth");
    if (!c.make()) {
      fs::remove_all(data / "auth");
      continue;
    }
    const unsigned mode_before = mode_of(data / "auth");
    auto tokens = store.save_tokens(kTokens);
    ASSERT_FALSE(tokens.ok());
    EXPECT_EQ(tokens.error(), c.error);
    auto user = store.save_user_info(kUser);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error(), c.error);
    // A refused folder must be left as it was. Its mode is compared with the one taken before both
    // saves.
    EXPECT_EQ(mode_of(data / "auth"), mode_before);
    // Nothing may have been written through the link either.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(mode_of(elsewhere), 0755u);
  }
}

// Covers both ways into the folder check: the user record meets mode 0755, the tokens meet 0777,
// and each save must bring it down to 0700.
TEST_F(TokenFiles, AnAuthFolderWithWiderModesIsNarrowed) {
  fs::create_directories(data / "auth");
  ::chmod((data / "auth").c_str(), 0755);
  ASSERT_TRUE(store.save_user_info(kUser).ok());
  EXPECT_EQ(mode_of(data / "auth"), 0700u);
  ::chmod((data / "auth").c_str(), 0777);
  ASSERT_TRUE(store.save_tokens(kTokens).ok());
  EXPECT_EQ(mode_of(data / "auth"), 0700u);
}

// Runs 8 x 25 = 200 token saves on one store. Each save reads back what it wrote, so writing and
// verifying must act as one step; otherwise a thread could read another's tokens and report a
// failure.
TEST_F(TokenFiles, SavesAtTheSameTimeAllVerify) {
  constexpr int kThreads = 8;
  constexpr int kSavesEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        AuthTokens mine = kTokens;
        // Every save has its own text, for example "access-3-17", so a mixed-up read-back cannot
        // pass as equal.
        mine.access_token = "access-" + std::to_string(t) + "-" + std::to_string(i);
        if (!store.save_tokens(mine).ok()) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.text().find("verification FAILED"), std::string::npos);
}

TEST_F(TokenFiles, TheVerifiedSaveComparesWhatItReadsBack) {
  ASSERT_TRUE(store.save_tokens(kTokens).ok());
  files->skip_writes_of.insert("tokens.json");  // the write claims success, the old file stays
  AuthTokens next = kTokens;
  // The old record is still readable but holds another access token, so the read-back succeeds and
  // the comparison fails.
  next.access_token = "new-access";
  auto saved = store.save_tokens(next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Token save verification failed");
  EXPECT_EQ(lines().back(), "ERROR Auth tokens save verification FAILED: read-back differs from what was saved");

  // Now there is no old file either, and the skipped write makes none, so the read-back finds
  // nothing. The caller gets the same error as before; only the log tells the two causes apart.
  fs::remove(tokens_file);
  saved = store.save_tokens(next);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Token save verification failed");
  EXPECT_EQ(lines().back(), "ERROR Auth tokens save verification FAILED: read-back returned None");
}

TEST_F(TokenFiles, ASealFailureWritesNothing) {
  auto failing = std::make_shared<platform::fake::FakeDataProtection>();
  // Sealing happens before the file is touched. If it fails, the save must stop there and not fall
  // back to writing plain tokens.
  failing->fail_seal = true;
  FileTokenStore s{Parts{.protection = failing}};
  auto saved = s.save_tokens(kTokens);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "seal error: fake seal failure");
  EXPECT_FALSE(fs::exists(tokens_file));
}

// Tokens and user record are cleared independently: trouble with the first must not keep the
// second from being tried, and the errors are joined in that order.
TEST_F(TokenFiles, ClearRemovesBothFilesAndJoinsEveryFailureInOrder) {
  // Nothing stored: success, silence.
  EXPECT_TRUE(store.clear().ok());
  EXPECT_TRUE(lines().empty());

  struct Case {
    const char* name;
    // How many removals of the file fail before one works. The store tries three times, so 1 means
    // gone at the second attempt, while 3 or more means it stays.
    int token_failures;
    int user_failures;
    std::string error;  // empty: success
    // Pauses lie between attempts, not after the last one: three failed attempts give two pauses,
    // and two files that both stay give four.
    std::size_t sleeps;
  };
  const std::string busy = "Device or resource busy";
  const Case cases[] = {
      {"both removed", 0, 0, "", 0},
      {"tokens removed at the second attempt", 1, 0, "", 1},
      {"tokens file stays", 3, 0, "TokenStore clear errors: Failed to remove tokens file after 3 attempts: " + busy, 2},
      {"both stay", 3, 5,
       "TokenStore clear errors: Failed to remove tokens file after 3 attempts: " + busy +
           "; User info clear errors: Failed to remove user info file after 3 attempts: " + busy,
       4},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.save_tokens(kTokens).ok());
    ASSERT_TRUE(store.save_user_info(kUser).ok());
    // The user count of 5 in the last row is more than the three attempts use up, which is why the
    // injected failures are dropped at the end of each round.
    files->unlink_failures = {{"tokens.json", c.token_failures}, {"user.json", c.user_failures}};
    sleeps.clear();
    const std::size_t before = lines().size();
    auto cleared = store.clear();
    if (c.error.empty()) {
      EXPECT_TRUE(cleared.ok()) << c.name << ": " << cleared.error();
    } else {
      ASSERT_FALSE(cleared.ok()) << c.name;
      EXPECT_EQ(cleared.error(), c.error) << c.name;
    }
    // Builds the expected list from the count: 2 becomes two entries of 100 ms, and 0 an empty
    // list.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, std::chrono::milliseconds(100))) << c.name;
    EXPECT_EQ(fs::exists(tokens_file), c.token_failures >= 3) << c.name;
    EXPECT_EQ(fs::exists(user_file), c.user_failures >= 3) << c.name;
    auto all = lines();
    // Only the lines logged since this row's clear began.
    std::vector<std::string> these(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Emptying the file is a fallback: the log records it as a warning, yet clear still returns
    // the removal error.
    if (c.token_failures == 3 && c.user_failures == 0) {
      EXPECT_EQ(these, (std::vector<std::string>{
                           "WARN Failed to remove tokens file (attempt 1): " + busy,
                           "WARN Failed to remove tokens file (attempt 2): " + busy,
                           "ERROR Failed to remove tokens file after 3 attempts: " + busy,
                           "WARN Emptied tokens file instead: " + tokens_file.string(),
                           "INFO User info file cleared: " + user_file.string(),
                       }));
      // The file that would not go away holds nothing a load could read back.
      EXPECT_EQ(::quilnex::testing::read_all(tokens_file), "");
      EXPECT_FALSE(store.load_tokens());
    }
    if (c.token_failures == 0 && c.user_failures == 0) {
      EXPECT_EQ(these, (std::vector<std::string>{"INFO Auth tokens file fallback cleared: " + tokens_file.string(),
                                                 "INFO User info file cleared: " + user_file.string()}));
    }
    // Without this the leftover failures and files would carry over into the next row.
    files->unlink_failures.clear();
    ASSERT_TRUE(store.clear().ok());
  }
}

TEST_F(TokenFiles, CredentialStoreOutcomesAreLoggedAndJoined) {
  auto credentials = std::make_shared<auth::testing::ScriptedCredentialStore>();
  // Replaces the fixture's store by one with a scripted credential store, but keeps its file
  // system and protection, so both stores work on the same files.
  FileTokenStore s{Parts{.files = files, .protection = protection, .credentials = credentials,
                         .sleep = [](std::chrono::milliseconds) {}}};
  ASSERT_TRUE(s.save_tokens(kTokens).ok());
  ASSERT_TRUE(s.save_user_info(kUser).ok());
  // The credential store receives the plain serialized record; sealing applies to the tokens file
  // only.
  EXPECT_EQ(credentials->written["auth_tokens"], kTokens.serialize());
  EXPECT_EQ(credentials->written["auth_user_info"], kUser.serialize());

  using Read = CredentialRead::Kind;
  using Delete = CredentialDelete::Kind;
  // A value in the credential store wins over the file.
  AuthTokens other = kTokens;
  // Differs from the saved file in this one field, so the loaded value tells which source it came
  // from.
  other.refresh_token = "from-keyring";
  credentials->scripts["auth_tokens"].read = {Read::Value, other.serialize()};
  credentials->scripts["auth_user_info"].read = {Read::Value, "not json"};  // falls back silently
  std::size_t before = lines().size();
  EXPECT_EQ(s.load_tokens(), other);
  EXPECT_EQ(s.load_user_info(), kUser);
  auto all = lines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"INFO Auth tokens loaded from system credential store",
                                      "INFO User info loaded from file fallback: " + user_file.string()}));

  // Neither missing access nor a failing read is fatal. Each gives one warning, and the record
  // then comes from the file.
  credentials->scripts["auth_tokens"].read = {Read::NoStorageAccess, ""};
  credentials->scripts["auth_user_info"].read = {Read::Failure, "bus gone"};
  before = lines().size();
  EXPECT_EQ(s.load_tokens(), kTokens);
  EXPECT_EQ(s.load_user_info(), kUser);
  all = lines();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"WARN No credential storage access, trying file fallback",
                                      "INFO Auth tokens loaded from file fallback: " + tokens_file.string(),
                                      "WARN keyring user load error: bus gone, trying file fallback",
                                      "INFO User info loaded from file fallback: " + user_file.string()}));

  // For the tokens the credential store opens but refuses the write; for the user record it cannot
  // be opened at all. Both saves must still succeed, because the file copy is enough.
  credentials->scripts["auth_tokens"] = {.open_error = "", .read = {}, .write_error = "locked",
                                         .remove = {Delete::Failure, "k1"}};
  credentials->scripts["auth_user_info"] = {.open_error = "no keyring", .read = {}, .write_error = "",
                                            .remove = {}};
  before = lines().size();
  ASSERT_TRUE(s.save_tokens(kTokens).ok());
  ASSERT_TRUE(s.save_user_info(kUser).ok());
  all = lines();
  // The second line of the token save, right after the one about the file. The read-back lines
  // follow it, so back() would not find it.
  EXPECT_EQ(all[before + 1], "WARN keyring save failed (file fallback OK): locked");
  EXPECT_EQ(all.back(), "WARN keyring init failed for user info (file fallback OK): no keyring");

  // The credential store opens again for the user record, so that clearing gets as far as the
  // failing delete. The tokens keep their script with "k1".
  credentials->scripts["auth_user_info"] = {.open_error = "", .read = {}, .write_error = "",
                                            .remove = {Delete::Failure, "k2"}};
  // Makes all four removals fail, two in the credential store and two on disk.
  files->unlink_failures = {{"tokens.json", 3}, {"user.json", 3}};
  auto cleared = s.clear();
  ASSERT_FALSE(cleared.ok());
  const std::string busy = "Device or resource busy";
  // Within each record the credential store's error comes before the file's, and the tokens'
  // errors come before those of the user record, all joined with "; ".
  EXPECT_EQ(cleared.error(),
            "TokenStore clear errors: keyring clear error: k1; Failed to remove tokens file after 3 attempts: " +
                busy + "; User info clear errors: keyring user clear error: k2; Failed to remove user info file "
                       "after 3 attempts: " + busy);
}

// The free functions take no parts, so folder and protection are replaced through process-wide
// overrides, which end with this scope.
TEST(TokenStoreDefault, UsesTheProcessWideDataFolderAndProtection) {
  ::quilnex::testing::TempDir tmp;
  platform::fake::ScopedDataDir scoped{tmp.path() / "quilnex"};
  auto fake = std::make_shared<platform::fake::FakeDataProtection>();
  platform::fake::ScopedDataProtection protection{fake};
  ::quilnex::testing::LogCapture log;
  EXPECT_EQ(auth_dir(), tmp.path() / "quilnex" / "auth");
  ASSERT_TRUE(save_tokens(kTokens).ok());
  // The fake's own prefix in the file shows that the overridden protection did the sealing.
  EXPECT_EQ(read_all(tmp.path() / "quilnex" / "auth" / "tokens.json").rfind("FAKESEAL:", 0), 0u);
  EXPECT_EQ(load_tokens(), kTokens);
  ASSERT_TRUE(clear().ok());
  // After the clear neither the file nor the credential store may still supply the tokens.
  EXPECT_EQ(load_tokens(), std::nullopt);
}

}  // namespace
}  // namespace quilnex::auth::token_store
