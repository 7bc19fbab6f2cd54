// Where the dictated text goes: the target window, its application category, what the
// focused element holds, and whether a hotkey may start a recording there.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/app_category.h"
#include "context/uia.h"
#include "platform/window_system.h"
#include "settings/settings.h"
#include "util/json.h"

namespace quilnex::context {

struct WindowInfo {
  // The file name of the target window's program; empty when it cannot be read.
  std::string process_name;
  // The target window's title; empty when it has none.
  std::string window_title;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

struct AppContext {
  WindowInfo window_info;
  AppCategory category = AppCategory::General;
  std::optional<std::string> browser_url;
  // The host part of browser_url; present exactly when browser_url is.
  std::optional<std::string> browser_host;
  std::optional<uia::UiaSnapshot> snapshot;
};

// {"window_info": {"process_name", "window_title"}, "category"}: the browser fields and the
// snapshot are never written.
util::json::Value to_json(const AppContext& context);

// The outcome of the input-scene check.
struct SceneCheck {
  enum class Kind : std::uint8_t { Allowed, SilentBlock, Blocked };
  Kind kind = Kind::Allowed;
  // Why, for Blocked: the text shown to the user.
  std::string reason;

  static SceneCheck allowed() { return {Kind::Allowed, {}}; }
  static SceneCheck silent_block() { return {Kind::SilentBlock, {}}; }
  static SceneCheck blocked(std::string why) { return {Kind::Blocked, std::move(why)}; }
  friend bool operator==(const SceneCheck&, const SceneCheck&) = default;
};

// The window that the context describes, stored by whoever starts a recording; 0 until the
// first store.
extern std::atomic<std::uint64_t> CONTEXT_TARGET_WINDOW;

// Describes the target window: window information, category and the probe's findings.
// Never fails; waits at most about 500 ms for the probe.
AppContext detect_context();
// Whether a hotkey may start a recording under `policy`. Never fails; under Strict waits at
// most about 500 ms for the probe.
SceneCheck check_input_scene(settings::ActivationPolicy policy);
// The window information of CONTEXT_TARGET_WINDOW (empty texts when it is 0).
WindowInfo target_window_info();

// The name a window's program is looked up by in the tables: its process name, unless
// that is an interpreter's (python*, perl, ruby, node, java, sh, bash…) or no table row
// knows it; then the window's class instance or class name that a row knows. The process
// name when none does.
std::string program_name(std::string_view process_name, const platform::WindowClass& window_class = {});
// The executable (lower-cased) is an interpreter that runs programs written for it.
bool is_interpreter(std::string_view process_lower);

// The category of a window, by the name tables and title words; the tables are searched
// with program_name().
AppCategory classify(const WindowInfo& info, const platform::WindowClass& window_class = {});
// The process name is one of the browsers (Windows or Linux names).
bool is_browser(std::string_view process_name);
// The program is a terminal emulator: it pastes with Ctrl+Shift+V and copies with
// Ctrl+Shift+C.
bool is_terminal(std::string_view process_name, const platform::WindowClass& window_class = {});
// The program is a terminal emulator that pastes only the primary selection, on
// Shift+Insert (xterm, rxvt): its Control+Shift+V pastes nothing.
bool pastes_primary(std::string_view process_name, const platform::WindowClass& window_class = {});
// The program asks the clipboard's new owner what it holds whenever the clipboard changes
// hands, and takes no paste until it knows (GNOME Terminal).
bool asks_clipboard_before_paste(std::string_view process_name, const platform::WindowClass& window_class = {});
// The program pastes the clipboard on Shift+Insert and takes Control+V for something else
// (Emacs, whose Control+V scrolls).
bool pastes_clipboard_on_shift_insert(std::string_view process_name, const platform::WindowClass& window_class = {});
// Arguments lower-cased: the window belongs to a program that takes no text (file manager,
// dock, the desktop).
bool is_non_input_app(std::string_view process_lower, std::string_view title_lower);
AppCategory classify_by_title(std::string_view title_lower);
AppCategory classify_by_keywords(std::string_view title_lower);
// The host of a browser address: scheme "https://" or "http://" dropped (case-sensitive),
// cut before the first "/" and then before the first ":".
std::string browser_host_of(std::string_view url);
// The full Unicode lower-case form.
std::string to_lower(std::string_view text);

}  // namespace quilnex::context
