/*
 * Turns the user's settings into JSON and back and keeps them in settings.json. A store goes from
 * to_json through the file text to an atomic replace. A load goes from the file's bytes through a
 * UTF-8 check and the JSON reader into read_settings, which starts from defaults and overwrites
 * the members given. The name tables serve both directions: writers index them by enum value,
 * readers cast the found index back. The speech server override is separate process-wide state
 * behind its own mutex, and to_json does not read it.
 */
#include "settings/settings.h"

#include <array>
#include <mutex>

#include "logging/logging.h"
#include "platform/data_dir.h"
#include "quilnex/deployment.h"
#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/utf.h"

namespace quilnex::settings {

namespace json = util::json;

namespace {

constexpr std::string_view kTarget = logging::targets::kSettings;

constexpr std::array<std::string_view, 1> kApiModeNames = {"quilnex"};
// The order must match TriggerKey, because to_string indexes this table by enum value and
// trigger_key_from_json casts an index back. F1 is value 9 and sits at index 9; inserting a name
// in only one of the two places would shift every later key.
constexpr std::array<std::string_view, 23> kTriggerKeyNames = {
    "AltLeft", "AltRight", "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight",
    "CapsLock", "Space",   "Backquote",   "F1",           "F2",        "F3",
    "F4",       "F5",      "F6",          "F7",           "F8",        "F9",
    "F10",      "F11",     "F12",         "AltAny",       "MetaLeft"};
// "Alt" is the older name of AltAny.
constexpr std::array<std::pair<std::string_view, std::size_t>, 1> kTriggerKeyAliases = {
    {{"Alt", static_cast<std::size_t>(TriggerKey::AltAny)}}};
constexpr std::array<std::string_view, 2> kActivationModeNames = {"double_tap", "dedicated_key"};
constexpr std::array<std::string_view, 3> kPolicyNames = {"smart", "relaxed", "strict"};

// A name's position here is its case number in read_settings_field, so "hotkey_trigger" at index 4
// is read by case 4. Moving an entry means renumbering the cases. The last name,
// "onboarding_completed", is accepted on reading although to_json does not write it.
constexpr std::array<std::string_view, 17> kFields = {
    "api_mode",           "quilnex_server_url", "silence_threshold_ms",
    "api_timeout_secs",   "hotkey_trigger",     "long_record_key",
    "command_activation", "command_key",        "command_mode_enabled",
    "selected_microphone", "device_id",         "analytics_enabled",
    "activation_policy",  "island_layout",      "onboarding_completed_users",
    "user_hotwords",      "onboarding_completed"};

// The alias works on reading only: "Alt" becomes AltAny, and the next store writes it as "AltAny".
TriggerKey trigger_key_from_json(const json::Value& v) {
  return static_cast<TriggerKey>(
      json::read_enum(v, {"TriggerKey", kTriggerKeyNames, kTriggerKeyAliases}));
}

// An unset text is written as null rather than left out, so its key is present in the output
// either way.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

SettingsError io_error(std::error_code ec) { return {SettingsError::Kind::Io, ec.message()}; }

}  // namespace

std::string_view to_string(ApiMode m) { return kApiModeNames[static_cast<std::size_t>(m)]; }
std::string_view to_string(TriggerKey k) { return kTriggerKeyNames[static_cast<std::size_t>(k)]; }
std::string_view to_string(CommandActivationMode m) {
  return kActivationModeNames[static_cast<std::size_t>(m)];
}
std::string_view to_string(ActivationPolicy p) { return kPolicyNames[static_cast<std::size_t>(p)]; }
std::string_view log_name(CommandActivationMode m) {
  return m == CommandActivationMode::DoubleTap ? "DoubleTap" : "DedicatedKey";
}
std::string_view log_name(ActivationPolicy p) {
  constexpr std::array<std::string_view, 3> kNames = {"Smart", "Relaxed", "Strict"};
  return kNames[static_cast<std::size_t>(p)];
}

std::string_view label(TriggerKey k) {
  static constexpr std::string_view kLabels[] = {
      "Left Alt", "Right Alt", "Left Ctrl", "Right Ctrl", "Left Shift", "Right Shift", "CapsLock", "Space", "`",
      "F1",       "F2",        "F3",        "F4",         "F5",         "F6",          "F7",       "F8",    "F9",
      "F10",      "F11",       "F12",       "Alt",        "Win"};
  // Catches a key added without its label, since MetaLeft is 22 and the table must hold 23
  // entries. It does not catch two labels in the wrong order.
  static_assert(std::size(kLabels) == static_cast<std::size_t>(TriggerKey::MetaLeft) + 1);
  return kLabels[static_cast<std::size_t>(k)];
}

std::string builtin_server_url() { return deployment::kSpeechServerUrl; }

namespace {
// The mutex and the value live in function-local statics, so each is constructed at its first use
// and does not depend on the initialisation order of other globals.
std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& override_url() {
  static std::optional<std::string> url;
  return url;
}
}  // namespace

void set_speech_server_override(std::optional<std::string> url) {
  std::lock_guard lock(override_mutex());
  override_url() = std::move(url);
}

std::optional<std::string> speech_server_override() {
  std::lock_guard lock(override_mutex());
  // Returns a copy made while the lock is held, so the caller's text is unaffected by a later
  // change of the override.
  return override_url();
}

std::string speech_server_url(const Settings& s) {
  // The override replaces the built-in address only. A user who entered another server keeps it
  // even while an override is set, and an empty setting is returned as empty because it does not
  // equal the built-in address.
  if (s.quilnex_server_url == builtin_server_url()) {
    if (auto url = speech_server_override()) return *url;
  }
  return s.quilnex_server_url;
}

std::string SettingsError::to_string() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + detail;
    case Kind::Json: return "JSON error: " + detail;
    case Kind::NoConfigDir: return "Failed to get config directory";
  }
  return detail;
}

json::Value to_json(const Settings& s) {
  json::Value o = json::Value::object();
  o.set("api_mode", to_string(s.api_mode));
  o.set("quilnex_server_url", s.quilnex_server_url);
  o.set("silence_threshold_ms", s.silence_threshold_ms);
  o.set("api_timeout_secs", s.api_timeout_secs);
  o.set("hotkey_trigger", to_string(s.hotkey_trigger));
  o.set("long_record_key", to_string(s.long_record_key));
  o.set("command_activation", to_string(s.command_activation));
  o.set("command_key", to_string(s.command_key));
  o.set("command_mode_enabled", s.command_mode_enabled);
  o.set("selected_microphone", optional_text(s.selected_microphone));
  o.set("device_id", optional_text(s.device_id));
  o.set("analytics_enabled", s.analytics_enabled);
  o.set("activation_policy", to_string(s.activation_policy));
  o.set("island_layout", to_json(s.island_layout));
  // Starts as an empty object, so with no users the member is still written as a map, the shape
  // that case 14 insists on when reading.
  json::Value users = json::Value::object();
  for (const auto& [user, done] : s.onboarding_completed_users) users.set(user, done);
  o.set("onboarding_completed_users", std::move(users));
  json::Value hotwords = json::Value::array();
  for (const Hotword& h : s.user_hotwords) hotwords.push_back(to_json(h));
  o.set("user_hotwords", std::move(hotwords));
  return o;
}

std::string settings_to_file_text(const Settings& s) {
  return json::write(to_json(s), {.pretty = true});
}

std::string settings_to_compact_text(const Settings& s) { return json::write(to_json(s)); }

namespace {

// One member of the record, the `i`th of kFields.
void read_settings_field(Settings& s, std::size_t i, const json::Value& f) {
  switch (i) {
    case 0: s.api_mode = static_cast<ApiMode>(json::read_enum(f, {"ApiMode", kApiModeNames})); break;
    case 1: s.quilnex_server_url = json::read_string(f); break;
    case 2: s.silence_threshold_ms = json::read_u32(f); break;
    case 3: s.api_timeout_secs = json::read_u64(f); break;
    case 4: s.hotkey_trigger = trigger_key_from_json(f); break;
    case 5: s.long_record_key = trigger_key_from_json(f); break;
    case 6:
      s.command_activation = static_cast<CommandActivationMode>(
          json::read_enum(f, {"CommandActivationMode", kActivationModeNames}));
      break;
    case 7: s.command_key = trigger_key_from_json(f); break;
    case 8: s.command_mode_enabled = json::read_bool(f); break;
    case 9: s.selected_microphone = json::read_optional<std::string>(f, json::read_string); break;
    case 10: s.device_id = json::read_optional<std::string>(f, json::read_string); break;
    case 11: s.analytics_enabled = json::read_bool(f); break;
    case 12:
      s.activation_policy =
          static_cast<ActivationPolicy>(json::read_enum(f, {"ActivationPolicy", kPolicyNames}));
      break;
    case 13: s.island_layout = island_layout_from_json(f); break;
    case 14: {
      if (!f.is_object()) json::invalid_type(f, "a map");
      s.onboarding_completed_users.clear();
      // A user given twice: the later value wins.
      for (const json::Member& m : f.as_object()) {
        s.onboarding_completed_users[m.key] = json::read_bool(m.value);
      }
      break;
    }
    case 15: s.user_hotwords = json::read_list<Hotword>(f, hotword_from_json); break;
    case 16: s.onboarding_completed = json::read_optional<bool>(f, json::read_bool); break;
  }
}

// Reads the record; when a member's value is refused, `refused` (if given) names that member.
Settings read_settings(const json::Value& v, std::string* refused) {
  Settings s;
  // A key that is not given reads as its default, except the server URL, which reads as
  // empty (the load fills it in).
  s.quilnex_server_url.clear();
  json::RecordReader r(v, "Settings", kFields);
  r.each([&](std::size_t i, const json::Value& f) {
    try {
      read_settings_field(s, i, f);
    } catch (json::ReadError&) {
      // Records the member before passing the error on unchanged: a refusal at index 15 leaves
      // "user_hotwords" in `refused`, which the load then puts in its log line.
      if (refused) *refused = kFields[i];
      throw;
    }
  });
  r.require(2);
  return s;
}

}  // namespace

Settings settings_from_json(const json::Value& v) { return read_settings(v, nullptr); }

util::Result<Settings, json::Error> settings_from_text(std::string_view text) {
  return json::read_text<Settings>(text, settings_from_json);
}

util::Result<Settings, json::Error> settings_from_value(const json::Value& v) {
  return json::read_value<Settings>(v, settings_from_json);
}

util::Result<std::filesystem::path, SettingsError> settings_path() {
  auto dir = platform::data_dir()->location();
  // A missing location is reported as its own kind with no detail, because
  // SettingsError::to_string has a fixed text for it.
  if (!dir) return util::unexpected(SettingsError{SettingsError::Kind::NoConfigDir, {}});
  if (auto made = util::create_private_dirs(*dir); !made) return util::unexpected(io_error(made.error()));
  return *dir / "settings.json";
}

namespace {

// Moves an unreadable settings file aside so that the defaults that start-up goes on with
// never overwrite it, and answers the load's error. When the file cannot be moved, the
// error says that it is still in place. `refused` names the member whose value was refused,
// when one was: one member's wrong value sets the whole file aside.
SettingsError keep_aside(const std::filesystem::path& path, SettingsError why, std::string_view refused = {}) {
  // Stays empty when no member was to blame; otherwise it adds, for example, ", the value of
  // `command_key` refused" after the error text in either log line.
  const std::string member = refused.empty() ? std::string() : fmt::format(", the value of `{}` refused", refused);
  auto bad = util::keep_aside_as_bad(path);
  if (!bad) {
    logging::error(kTarget, "Settings file {} could not be read ({}{}) nor moved to {}.bad: {}",
                   path.string(), why.to_string(), member, path.string(), bad.error().message());
    // Tells the caller that the user's file still sits at the path a store would replace.
    why.file_left_in_place = true;
  } else {
    logging::warn(kTarget,
                  "Settings file {} could not be read ({}{}); kept as {}, and the defaults are used (a "
                  "change of a setting writes them to {})",
                  path.string(), why.to_string(), member, bad->string(), path.filename().string());
  }
  return why;
}

}  // namespace

util::Result<Settings, SettingsError> load_settings() {
  auto path = settings_path();
  if (!path) return util::unexpected(std::move(path).error());
  std::error_code ec;
  (void)std::filesystem::status(*path, ec);
  // Only a missing file leads to writing defaults. Other errors from the status call fall through
  // to the read, so that a file which exists but cannot be examined is not overwritten here.
  if (ec == std::errc::no_such_file_or_directory) {
    Settings defaults;
    // A failed first write fails the whole load, even though the defaults themselves are usable.
    if (auto stored = store_settings(defaults); !stored) return util::unexpected(stored.error());
    return defaults;
  }
  auto text = util::read_file(*path);
  if (!text) {
    SettingsError err = io_error(text.error());
    if (text.error() == std::errc::no_such_file_or_directory) {
      // Gone since it was looked at: there is nothing to keep.
      return util::unexpected(std::move(err));
    }
    return util::unexpected(keep_aside(*path, std::move(err)));
  }
  // Checked before parsing, and reported with the Io kind, so the message reads "IO error: stream
  // did not contain valid UTF-8" rather than as a JSON error.
  if (!util::is_valid_utf8(*text)) {
    return util::unexpected(
        keep_aside(*path, SettingsError{SettingsError::Kind::Io, "stream did not contain valid UTF-8"}));
  }
  std::string refused;
  // Calls read_settings directly instead of settings_from_json, which passes no place for the
  // refused member's name. If the text fails before a member is refused, `refused` stays empty.
  auto settings =
      json::read_text<Settings>(*text, [&](const json::Value& v) { return read_settings(v, &refused); });
  if (!settings) {
    return util::unexpected(
        keep_aside(*path, SettingsError{SettingsError::Kind::Json, settings.error().to_string()}, refused));
  }
  // Covers both a file without the key and one holding an empty text. Only the returned settings
  // change; the file gets the address at the next store.
  if (settings->quilnex_server_url.empty()) settings->quilnex_server_url = builtin_server_url();
  return std::move(settings).value();
}

util::Result<void, SettingsError> store_settings(const Settings& s) {
  auto path = settings_path();
  if (!path) return util::unexpected(std::move(path).error());
  std::string text = settings_to_file_text(s);
  // The load reads no larger file: writing one would lose every setting at the next start.
  if (text.size() > util::kMaxDataFileBytes) {
    return util::unexpected(io_error(util::make_error_code(util::FileError::TooLarge)));
  }
  if (auto written = util::write_file_atomic(*path, text); !written) {
    return util::unexpected(io_error(written.error()));
  }
  logging::info(kTarget, "Settings saved to {}", path->string());
  return {};
}

}  // namespace quilnex::settings
