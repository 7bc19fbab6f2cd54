// The user's settings and their file, settings.json in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "settings/hotword.h"
#include "settings/island_layout.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::settings {

enum class ApiMode : std::uint8_t { Quilnex };

enum class TriggerKey : std::uint8_t {
  AltLeft,
  AltRight,
  ControlLeft,
  ControlRight,
  ShiftLeft,
  ShiftRight,
  CapsLock,
  Space,
  Backquote,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  AltAny,
  MetaLeft,
};

enum class CommandActivationMode : std::uint8_t { DoubleTap, DedicatedKey };
enum class ActivationPolicy : std::uint8_t { Smart, Relaxed, Strict };

std::string_view to_string(ApiMode m);
std::string_view to_string(TriggerKey k);
std::string_view to_string(CommandActivationMode m);
std::string_view to_string(ActivationPolicy p);

// The name a key is shown by in log lines: "Right Alt", "Space", "F5", "Win" …
std::string_view label(TriggerKey k);
// The names logs print: "DoubleTap", "DedicatedKey"; "Smart", "Relaxed", "Strict".
std::string_view log_name(CommandActivationMode m);
std::string_view log_name(ActivationPolicy p);

// The speech server address built into this deployment.
std::string builtin_server_url();

// This run's stand-in for the built-in speech server address (the environment's
// QUILNEX_SPEECH_SERVER_URL, taken once at start-up); nullopt when there is none.
void set_speech_server_override(std::optional<std::string> url);
std::optional<std::string> speech_server_override();

struct Settings;
// The speech server a dictation talks to: the setting, except that while the setting holds
// the built-in address this run's stand-in (if any) is used. The setting itself, and so the
// file, keeps what it holds.
std::string speech_server_url(const Settings& s);

struct Settings {
  ApiMode api_mode = ApiMode::Quilnex;
  std::string quilnex_server_url = builtin_server_url();
  std::uint32_t silence_threshold_ms = 700;
  std::uint64_t api_timeout_secs = 30;
  TriggerKey hotkey_trigger = TriggerKey::AltRight;
  TriggerKey long_record_key = TriggerKey::Space;
  CommandActivationMode command_activation = CommandActivationMode::DoubleTap;
  TriggerKey command_key = TriggerKey::MetaLeft;
  bool command_mode_enabled = true;
  std::optional<std::string> selected_microphone;
  std::optional<std::string> device_id;
  bool analytics_enabled = true;
  ActivationPolicy activation_policy = ActivationPolicy::Smart;
  IslandLayout island_layout;
  std::map<std::string, bool> onboarding_completed_users;
  std::vector<Hotword> user_hotwords;
  // Read from files of older versions, never written.
  std::optional<bool> onboarding_completed;

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct SettingsError {
  enum class Kind { Io, Json, NoConfigDir };
  Kind kind;
  std::string detail;  // the system's or the JSON reader's message
  // The load found a file it could not read and could not move it aside either: storing
  // settings now would destroy it.
  bool file_left_in_place = false;
  // "IO error: {}", "JSON error: {}" or "Failed to get config directory".
  std::string to_string() const;
};

// The sixteen written fields in order.
util::json::Value to_json(const Settings& s);
// The file form: two-space indentation.
std::string settings_to_file_text(const Settings& s);
// The form the pages receive: compact.
std::string settings_to_compact_text(const Settings& s);

// Reads settings text as the file holds it. The server URL is taken as written (the
// load replaces an empty one).
util::Result<Settings, util::json::Error> settings_from_text(std::string_view text);
// Reads a settings object that the pages sent.
util::Result<Settings, util::json::Error> settings_from_value(const util::json::Value& v);
// Throws util::json::ReadError.
Settings settings_from_json(const util::json::Value& v);

// <data folder>/settings.json; creates the data folder when it is missing.
util::Result<std::filesystem::path, SettingsError> settings_path();
// Start-up's load: the file's settings, or the defaults after creating the file when there
// is none. A file that exists but cannot be read is renamed to settings.json.bad before
// the error is returned, so that nothing later overwrites the user's settings; when that
// rename fails the error says so (`file_left_in_place`). Only regular files of at most
// 16 MiB are read.
util::Result<Settings, SettingsError> load_settings();
// Replaces the file with the given settings (atomically) and logs "Settings saved to {}".
// Settings whose text is larger than the load reads are not written: the store fails with
// "IO error: file too large (more than 16 MiB)" and the file stays as it was.
util::Result<void, SettingsError> store_settings(const Settings& s);

}  // namespace quilnex::settings
