// Every target the program logs under, in one list. A record's target names the part of the
// program it comes from; the program's own targets begin with kProgram (line_format.cpp passes
// them from Debug up), and readers of the log filter by them.
#pragma once

#include <string_view>

namespace quilnex::logging::targets {

// The application itself: start-up, windows, commands, the account's links and sync.
inline constexpr std::string_view kProgram = "quilnex_lib";
inline constexpr std::string_view kAnalytics = "quilnex_lib::analytics";
inline constexpr std::string_view kSpeechServer = "quilnex_lib::api::quilnex";
inline constexpr std::string_view kAudioCapture = "quilnex_lib::audio::capture";
inline constexpr std::string_view kAuth = "quilnex_lib::auth";
inline constexpr std::string_view kTokenStore = "quilnex_lib::auth::token_store";
inline constexpr std::string_view kContext = "quilnex_lib::context";
inline constexpr std::string_view kUia = "quilnex_lib::context::uia";
inline constexpr std::string_view kHistory = "quilnex_lib::history";
inline constexpr std::string_view kHotkey = "quilnex_lib::hotkey";
// The keyboard hook, its procedure and the X11 hook thread.
inline constexpr std::string_view kKeyboardHook = "quilnex_lib::hotkey::win_hook";
inline constexpr std::string_view kInjection = "quilnex_lib::injection";
inline constexpr std::string_view kPermissions = "quilnex_lib::permissions";
inline constexpr std::string_view kPipeline = "quilnex_lib::pipeline";
inline constexpr std::string_view kAtspi = "quilnex_lib::platform::atspi";
inline constexpr std::string_view kClipboard = "quilnex_lib::platform::clipboard";
inline constexpr std::string_view kDataProtection = "quilnex_lib::platform::data_protection";
inline constexpr std::string_view kInputMethod = "quilnex_lib::platform::input_method";
inline constexpr std::string_view kPulse = "quilnex_lib::platform::pulse";
inline constexpr std::string_view kX11 = "quilnex_lib::platform::x11";
inline constexpr std::string_view kSettings = "quilnex_lib::settings";
inline constexpr std::string_view kTemplates = "quilnex_lib::templates";

}  // namespace quilnex::logging::targets
