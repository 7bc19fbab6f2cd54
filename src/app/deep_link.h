// The quilnex:// scheme for the current user: a desktop entry that starts the program with
// the opened address, made the scheme's default handler. An installed program has its
// application menu's entry for that; a program run from elsewhere (a build folder) writes
// one of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quilnex::app {

inline constexpr std::string_view kDeepLinkScheme = "quilnex";
inline constexpr std::string_view kDesktopFileName = "quilnex-url-handler.desktop";
// The application menu's entry that the install puts into <prefix>/share/applications.
inline constexpr std::string_view kInstalledDesktopFileName = "com.quilnex.app.desktop";

// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::filesystem::path applications_dir();

// The program's path as one argument of a desktop entry's Exec key: quoted where the
// Desktop Entry rules need it, with "%" doubled and the string escapes applied. A path
// holding a line break or other control character is refused.
util::Result<std::string, std::string> desktop_exec_argument(std::string_view path);

// The Exec value that starts the program at `path` with the opened address. Desktop readers
// look the program up before they expand "%%", so a path holding "%" is started through
// /bin/sh, which is always found and hands the path on unchanged.
util::Result<std::string, std::string> desktop_exec_line(std::string_view path);

// The desktop entry that opens quilnex:// addresses with the Exec value `exec_line`.
std::string desktop_entry_text(std::string_view exec_line);

// The installed entry of the program at `exe` (<prefix>/bin/quilnex): the file
// <prefix>/share/applications/com.quilnex.app.desktop when it is there and its Exec starts
// that same program; else nothing.
std::optional<std::filesystem::path> installed_desktop_entry(const std::filesystem::path& exe);

// With an installed entry for `exe`, makes that the default handler of
// x-scheme-handler/quilnex (with `make_default`) and writes nothing. Otherwise writes the
// desktop entry into `dir` (atomically) and, with `make_default`, makes it the default.
util::Result<void, std::string> register_url_scheme(const std::filesystem::path& exe,
                                                    const std::filesystem::path& dir, bool make_default);

}  // namespace quilnex::app
