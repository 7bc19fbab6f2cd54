/*
 * Pins how settings are turned into text and back, and how they are loaded from and stored in
 * settings.json. The text tests work on strings alone and fix the accepted forms, defaults and
 * exact errors. The file tests run in a redirected data folder and follow the load through a first
 * start, a refused file that is moved to settings.json.bad, and one that cannot be moved. The
 * address override is tested apart, as it is kept outside the settings.
 */
#include "support/files.h"
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "platform/fake/data_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "support/test_paths.h"

namespace quilnex::settings {
namespace {

namespace fs = std::filesystem;

using testing::read_all;

using testing::put;

// The data folder lies two levels below the temporary directory and is not created here, so a load
// meets a first start unless the test prepares the folder itself.
class SettingsFile : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp.path() / "config" / "quilnex";
  platform::fake::ScopedDataDir scoped{data};
  testing::LogCapture log;
  fs::path file = data / "settings.json";

  void write_settings(std::string_view text) {
    fs::create_directories(data);
    put(file, text);
  }
};

TEST(SettingsText, DefaultsWithEmptyUrlMatchTheGoldenFile) {
  Settings s;
  // Set so that the golden text does not depend on the address a default Settings carries.
  s.quilnex_server_url = "";
  std::string golden = read_all(fs::path(quilnex::testing::paths::fixtures()) / "settings_defaults_empty_url.json");
  EXPECT_EQ(settings_to_file_text(s), golden);
  auto back = settings_from_text(golden);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

TEST(SettingsText, CompactFormAndRoundTrip) {
  Settings s;
  s.selected_microphone = "USB \"Mic\"";
  s.device_id = "d1";
  s.hotkey_trigger = TriggerKey::F12;
  s.island_layout.mode = IslandLayoutMode::Freeform;
  s.island_layout.freeform_position = IslandFreeformPosition{812.0, -40.5};
  s.onboarding_completed_users = {{"u1", true}, {"u2", false}};
  Hotword h;
  h.id = "id-1";
  h.term = "Quilnex";
  // Reading must keep this list empty and not fill in General, as it does for an absent one; the
  // comparison at the end would show the difference.
  h.scenes = {};
  h.created_at = h.updated_at = "2025-03-01T08:15:30+00:00";
  s.user_hotwords.push_back(h);
  std::string compact = settings_to_compact_text(s);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_NE(compact.find(R"("hotkey_trigger":"F12")"), std::string::npos);
  EXPECT_NE(compact.find(R"("freeform_position":{"x":812.0,"y":-40.5})"), std::string::npos);
  EXPECT_NE(compact.find(R"("onboarding_completed_users":{"u1":true,"u2":false})"), std::string::npos);
  // The closing quote matters: without it the search would also match onboarding_completed_users,
  // which is written.
  EXPECT_EQ(compact.find("onboarding_completed\""), std::string::npos);
  for (const std::string& text : {compact, settings_to_file_text(s)}) {
    auto back = settings_from_text(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, s);
  }
}

// What a settings text reads as: either an error message or a check on the result.
TEST(SettingsText, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: must read
  };
  // With the opening brace this fills columns 1 to 28, from which later columns follow. For the
  // timeout 30.0, comma and blank end at 30, the quoted key at 48, colon and blank at 50, and the
  // value at 54.
  const std::string base = R"("silence_threshold_ms": 700)";
  // Numbers are strict in form as well as range: 700.0 and -0 count as floating point and are
  // refused for integer fields. 4294967296 is one more than u32 holds but still an integer, hence
  // "invalid value"; 18446744073709551616 is one past u64 as well, turns into floating point and
  // gives "invalid type".
  const Case cases[] = {
      {"only threshold", "{" + base + "}", ""},
      {"surrounding blanks", " \r\n\t{" + base + "}\n ", ""},
      {"missing threshold", R"({"api_timeout_secs": 30})",
       "missing field `silence_threshold_ms` at line 1 column 24"},
      {"threshold as 700.0", R"({"silence_threshold_ms": 700.0})",
       "invalid type: floating point `700.0`, expected u32 at line 1 column 30"},
      {"negative threshold", R"({"silence_threshold_ms": -1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {"negative zero threshold", R"({"silence_threshold_ms": -0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 27"},
      {"threshold past u32", R"({"silence_threshold_ms": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {"timeout as 30.0", "{" + base + R"(, "api_timeout_secs": 30.0})",
       "invalid type: floating point `30.0`, expected u64 at line 1 column 54"},
      {"timeout past u64", "{" + base + R"(, "api_timeout_secs": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 70"},
      {"null timeout", "{" + base + R"(, "api_timeout_secs": null})",
       "invalid type: null, expected u64 at line 1 column 54"},
      {"wrong-case policy", "{" + base + R"(, "activation_policy": "Smart"})",
       "unknown variant `Smart`, expected one of `smart`, `relaxed`, `strict` at line 1 column 58"},
      {"wrong-case activation", "{" + base + R"(, "command_activation": "DoubleTap"})",
       "unknown variant `DoubleTap`, expected `double_tap` or `dedicated_key` at line 1 column 63"},
      {"unknown trigger", "{" + base + R"(, "hotkey_trigger": "altright"})",
       "unknown variant `altright`, expected one of `AltLeft`, `AltRight`, `ControlLeft`, "
       "`ControlRight`, `ShiftLeft`, `ShiftRight`, `CapsLock`, `Space`, `Backquote`, `F1`, `F2`, "
       "`F3`, `F4`, `F5`, `F6`, `F7`, `F8`, `F9`, `F10`, `F11`, `F12`, `Alt`, `AltAny`, "
       "`MetaLeft` at line 1 column 58"},
      {"duplicate key", "{" + base + ", " + base + "}", "duplicate field `silence_threshold_ms` at line 1 column 52"},
      {"byte-order mark", "\xEF\xBB\xBF{" + base + "}", "expected value at line 1 column 1"},
      {"trailing value", "{" + base + "} {}", "trailing characters at line 1 column 31"},
      {"null where not optional", "{" + base + R"(, "analytics_enabled": null})",
       "invalid type: null, expected a boolean at line 1 column 55"},
      {"bad hotword category", "{" + base + R"(, "user_hotwords": [{"id":"a","term":"b","category":"Person","created_at":"","updated_at":""}]})",
       "unknown variant `Person`, expected one of `person`, `company_product`, `project`, `client`, "
       "`tool`, `tech_term`, `finance_term`, `medical_term`, `game_term`, `other` at line 1 column 88"},
      {"onboarding map value not boolean", "{" + base + R"(, "onboarding_completed_users": {"u": 1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 67"},
      {"array too short", R"(["quilnex", ""])",
       "invalid length 2, expected struct Settings with 17 elements at line 1 column 15"},
      {"top level not an object", "5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = settings_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().to_string());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(SettingsText, ReadingDefaultsAndSpecialForms) {
  // The threshold is the one member without a default: this text reads, while one that lacks the
  // threshold is refused above.
  auto only = settings_from_text(R"({"silence_threshold_ms": 700})");
  ASSERT_TRUE(only.ok());
  Settings expected;
  expected.quilnex_server_url = "";  // the load fills it in, not the reader
  EXPECT_EQ(*only, expected);

  // "Alt" is read as AltAny and written back under that name. A user repeated in the map takes the
  // last value, whereas a repeated settings member is refused. Zero is a value of its own and is
  // not replaced by the default.
  auto forms = settings_from_text(R"({
    "silence_threshold_ms": 0, "api_timeout_secs": 0,
    "hotkey_trigger": "Alt", "long_record_key": {"F5": null},
    "selected_microphone": null, "onboarding_completed": true,
    "onboarding_completed_users": {"u": true, "u": false},
    "obsolete_setting": {"nested": [1, 2, {"x": null}]}
  })");
  ASSERT_TRUE(forms.ok()) << forms.error().to_string();
  EXPECT_EQ(forms->silence_threshold_ms, 0u);
  EXPECT_EQ(forms->api_timeout_secs, 0u);
  EXPECT_EQ(forms->hotkey_trigger, TriggerKey::AltAny);
  EXPECT_EQ(forms->long_record_key, TriggerKey::F5);
  EXPECT_FALSE(forms->selected_microphone.has_value());
  EXPECT_EQ(forms->onboarding_completed, true);
  EXPECT_EQ(forms->onboarding_completed_users.at("u"), false);
  std::string written = settings_to_file_text(*forms);
  EXPECT_NE(written.find(R"("hotkey_trigger": "AltAny")"), std::string::npos);
  EXPECT_EQ(written.find("obsolete_setting"), std::string::npos);
  // The single flag is read when present but not written, so it is gone after the next store.
  // Quotes on both sides keep the search off onboarding_completed_users.
  EXPECT_EQ(written.find("\"onboarding_completed\""), std::string::npos);

  // Positional form: fields in order; the rest take their defaults.
  auto positional = settings_from_text(R"(["quilnex", "https://x/api", 500, 7])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  // The threshold is the third value, which is why the array of two above is refused while these
  // four are enough.
  EXPECT_EQ(positional->silence_threshold_ms, 500u);
  EXPECT_EQ(positional->api_timeout_secs, 7u);
  EXPECT_EQ(positional->hotkey_trigger, TriggerKey::AltRight);
}

TEST(SettingsText, ParsedValueErrorsCarryNoPlace) {
  auto v = util::json::parse(R"({"silence_threshold_ms": 700, "hotkey_trigger": "Nope"})");
  ASSERT_TRUE(v.ok());
  // A parsed value no longer knows its place in a text, so these errors carry none; a caller that
  // wants to show line and column needs settings_from_text.
  auto r = settings_from_value(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().find(" at line "), std::string::npos);
  auto missing_url = util::json::parse(R"({"silence_threshold_ms": 700})");
  auto s = settings_from_value(*missing_url);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->quilnex_server_url, "");
}

TEST_F(SettingsFile, FirstStartCreatesFolderAndFile) {
  ASSERT_FALSE(fs::exists(tmp.path() / "config"));
  auto s = load_settings();
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, Settings{});
  EXPECT_EQ(read_all(file), settings_to_file_text(Settings{}));
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // The mask drops the file type bits; 0700 gives access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(log.text().find("INFO quilnex_lib::settings] Settings saved to " + file.string()), std::string::npos);
}

TEST_F(SettingsFile, LoadFillsAnEmptyUrlWithoutRewriting) {
  const std::string text = R"({"silence_threshold_ms": 700, "quilnex_server_url": ""})";
  write_settings(text);
  auto s = load_settings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->quilnex_server_url, builtin_server_url());
  // The address is filled in for the caller only: the file keeps its exact bytes, and each later
  // load fills it in anew.
  EXPECT_EQ(read_all(file), text);
  // A URL of blanks is kept as it is.
  write_settings(R"({"silence_threshold_ms": 700, "quilnex_server_url": "  "})");
  EXPECT_EQ(load_settings()->quilnex_server_url, "  ");
}

// A run's stand-in replaces the built-in address only: a server the user set is kept, and
// the setting itself keeps the built-in address for later runs.
TEST(SpeechServerUrl, TheRunsStandInReplacesOnlyTheBuiltInAddress) {
  struct Case {
    std::string setting;
    std::optional<std::string> stand_in;
    std::string used;
  };
  const std::string builtin = builtin_server_url();
  const Case cases[] = {
      {builtin, std::nullopt, builtin},
      {builtin, "http://127.0.0.1:4100/api", "http://127.0.0.1:4100/api"},
      {"https://speech.example.com/api", "http://127.0.0.1:4100/api", "https://speech.example.com/api"},
      {"", "http://127.0.0.1:4100/api", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " with " + c.stand_in.value_or("no stand-in"));
    // The override lives outside Settings and lasts across calls. That is why neither `s` nor its
    // JSON may show it: otherwise a store would make the address of one run permanent.
    set_speech_server_override(c.stand_in);
    Settings s;
    s.quilnex_server_url = c.setting;
    EXPECT_EQ(speech_server_url(s), c.used);
    EXPECT_EQ(s.quilnex_server_url, c.setting);
    EXPECT_EQ(to_json(s).find("quilnex_server_url")->as_string(), c.setting);
  }
  // Clears the override for tests that run later in this process. The loop uses EXPECT, which does
  // not return, so a failed case still gets here.
  set_speech_server_override(std::nullopt);
}

TEST_F(SettingsFile, StoreWritesTheFileForm) {
  Settings s;
  s.device_id = "abc";
  s.quilnex_server_url = "";
  ASSERT_TRUE(store_settings(s).ok());
  EXPECT_EQ(read_all(file), settings_to_file_text(s));
  // The load fills in the address that was stored empty, so the whole Settings would not compare
  // equal to `s`; one member is checked instead.
  auto back = load_settings();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->device_id, "abc");
  // Only the temporary file's rename touched the folder: nothing else is left there.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFile, WhatTheLoadWouldRefuseIsNotWritten) {
  Settings s;
  s.device_id = "abc";
  ASSERT_TRUE(store_settings(s).ok());
  const std::string before = read_all(file);

  // 18 hotwords of 1 MiB each: a file the load would not read.
  for (int i = 0; i < 18; ++i) {
    // Each term is 2^20 bytes of one letter, so the 18 terms alone come to 18 MiB, past the bound
    // of 16 MiB.
    Hotword h = Hotword::make(std::string(1 << 20, static_cast<char>('a' + i)), HotwordCategory::Other, {});
    s.user_hotwords.push_back(std::move(h));
  }
  auto stored = store_settings(s);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().to_string(), "IO error: file too large (more than 16 MiB)");
  // The size is judged before the old file is replaced, so a refused store loses nothing already
  // saved.
  EXPECT_EQ(read_all(file), before);
  EXPECT_EQ(log.text().find("Settings saved"), log.text().rfind("Settings saved")) << "one store only";
  auto back = load_settings();
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->device_id, "abc");

  // Just within the bound it is written and loads again.
  s.user_hotwords.resize(15);
  // Fifteen terms take 15 MiB, which leaves 1 MiB for everything else in the file.
  ASSERT_TRUE(store_settings(s).ok());
  auto again = load_settings();
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->user_hotwords.size(), 15u);
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptAsideNotOverwritten) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
    std::string refused;  // the member the log line names, if any
  };
  // The byte 0xFF occurs in no UTF-8 text and is refused before parsing, hence an IO error and not
  // a JSON one. The second text also lacks the threshold, but the bad hotword is met first, at
  // column 44, before the closing brace where a missing member is reported.
  const Case cases[] = {
      {"not JSON", "{ this is not json", "JSON error: key must be a string at line 1 column 3", ""},
      {"hotword not an object", R"({"api_timeout_secs": 30, "user_hotwords": [1]})",
       "JSON error: invalid type: integer `1`, expected struct Hotword at line 1 column 44", "user_hotwords"},
      {"a capitalised policy", "{\"silence_threshold_ms\": 700,\n  \"activation_policy\": \"Strict\"}",
       "JSON error: unknown variant `Strict`, expected one of `smart`, `relaxed`, `strict` at line 2 column 31",
       "activation_policy"},
      {"not UTF-8", "{\"silence_threshold_ms\": 700, \"device_id\": \"\xff\"}",
       "IO error: stream did not contain valid UTF-8", ""},
  };
  for (const Case& c : cases) {
    write_settings(c.content);
    auto s = load_settings();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().to_string(), c.error) << c.name;
    EXPECT_FALSE(s.error().file_left_in_place) << c.name;
    // From the second round on, the file kept by the round before already has this name, so equal
    // content shows that the newest refused file replaces the older one.
    EXPECT_EQ(read_all(data / "settings.json.bad"), c.content) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_NE(log.text().find("WARN quilnex_lib::settings] Settings file " + file.string()), std::string::npos);
    // The refused member is named only where a value was at fault; a syntax error or bad UTF-8 has
    // none, and that part of the line drops out.
    EXPECT_NE(log.text().find(c.error + (c.refused.empty() ? "" : ", the value of `" + c.refused + "` refused") +
                              "); kept as " + (data / "settings.json.bad").string() +
                              ", and the defaults are used (a change of a setting writes them to settings.json)"),
              std::string::npos)
        << c.name << "\n" << log.text();
  }
  // Start-up then goes on with the defaults and stores them in a fresh file.
  ASSERT_TRUE(store_settings(Settings{}).ok());
  // Storing the defaults leaves the kept file alone, so its content can still be recovered by
  // hand.
  EXPECT_EQ(read_all(data / "settings.json.bad"), cases[3].content);
}

TEST_F(SettingsFile, WhatIsNoRegularFileIsKeptAsideWithoutBeingRead) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool(const fs::path&)> is_kept;
    std::string error;
  };
  // Declared outside the loop because `make` captures it by reference and the FIFO has to last
  // through the load and the checks.
  std::optional<testing::Fifo> fifo;
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so the load
  // must look at the type before it reads. Each is_kept looks for a mark of the original, such as
  // the inner folder or the link's target, to show that the thing itself was moved and not copied.
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(file / "inner"); },
       [](const fs::path& p) { return fs::is_directory(p / "inner"); }, "IO error: Is a directory"},
      {"a FIFO", [&] { fifo.emplace(file); }, [](const fs::path& p) { return fs::is_fifo(p); },
       "IO error: not a regular file"},
      {"a link to /dev/zero", [&] { testing::link_to_dev_zero(file); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; },
       "IO error: not a regular file"},
  };
  fs::create_directories(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder kept by the first round would block the next move, as the following test shows,
    // so the name is cleared each time.
    fs::remove_all(data / "settings.json.bad");
    c.make();
    auto s = load_settings();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), c.error);
    EXPECT_FALSE(s.error().file_left_in_place);
    EXPECT_TRUE(c.is_kept(data / "settings.json.bad"));
    // symlink_status looks at the name itself; following a link would test its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
}

TEST_F(SettingsFile, AFileThatCannotBeMovedAsideIsLeftInPlaceAndSaysSo) {
  // A folder with something in it holds the name the file would be moved to, so the move fails.
  fs::create_directories(data / "settings.json.bad" / "occupied");
  testing::Fifo fifo(file);
  auto s = load_settings();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "IO error: not a regular file");
  // Tells the caller that the refused file still stands at settings.json, where in the tests above
  // it had been moved away. A caller that goes on with defaults needs this to know that a store
  // would meet that file.
  EXPECT_TRUE(s.error().file_left_in_place);
  EXPECT_TRUE(fs::is_fifo(file));
  EXPECT_NE(log.text().find("ERROR quilnex_lib::settings] Settings file " + file.string() +
                            " could not be read (IO error: not a regular file) nor moved to " +
                            file.string() + ".bad"),
            std::string::npos);
}

TEST(SettingsPath, NoDataFolderAndUncreatableFolder) {
  {
    // Without a data folder there is no path to build, so load and store stop with the same
    // message as settings_path.
    platform::fake::ScopedDataDir none{std::nullopt};
    EXPECT_EQ(settings_path().error().to_string(), "Failed to get config directory");
    EXPECT_EQ(load_settings().error().to_string(), "Failed to get config directory");
    EXPECT_EQ(store_settings(Settings{}).error().to_string(), "Failed to get config directory");
  }
  testing::TempDir tmp;
  put(tmp.path() / "file", "x");
  platform::fake::ScopedDataDir blocked{tmp.path() / "file" / "quilnex"};
  EXPECT_EQ(load_settings().error().to_string(), "IO error: Not a directory");
}

}  // namespace
}  // namespace quilnex::settings
