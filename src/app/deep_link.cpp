/*
 * Turns the path of the running program into a desktop entry and registers that entry for a URL
 * scheme. The work meets in register_url_scheme: it first looks for an installed entry that starts
 * the same program, and without one it builds an Exec value, wraps it in the entry text and writes
 * the file. Writing and changing the default handler happen there alone; the other functions build
 * text or read the environment and the disk. Failures come back as strings meant for a message.
 */
#include "app/deep_link.h"

#include <cstdlib>
#include <sstream>

#include "platform/handlers.h"
#include "util/atomic_file.h"

namespace quilnex::app {

std::filesystem::path applications_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over: the entry's place must not depend on the current
  // directory.
  if (data && data[0] == '/') return std::filesystem::path(data) / "applications";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local/share/applications";
}

util::Result<std::string, std::string> desktop_exec_argument(std::string_view path) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up don't compare as negative and
  // get refused as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return util::unexpected(std::string("program path holds a control character"));
  }
  static constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  bool quote = path.find_first_of(kReserved) != std::string_view::npos;
  std::string arg;
  if (quote) arg.push_back('"');
  for (char c : path) {
    // Inside the double quotes these four characters keep a special meaning, so each takes a
    // backslash. The "%" below is doubled with or without quotes, because field codes such as %u
    // are expanded either way.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg.push_back('\\');
    if (c == '%') arg.push_back('%');
    arg.push_back(c);
  }
  if (quote) arg.push_back('"');
  // The value of a string key has its own escapes: a backslash is written doubled.
  std::string value;
  // This second layer must come after the quoting, since readers undo it first. The path /opt/a$b
  // becomes "/opt/a\$b" with its quotes above, and "/opt/a\\$b" here.
  for (char c : arg) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

util::Result<std::string, std::string> desktop_exec_line(std::string_view path) {
  auto program = desktop_exec_argument(path);
  if (!program) return program;
  if (path.find('%') == std::string_view::npos) return *program + " %u";
  // The shell takes the first argument after the script as $0, here the program, and the address
  // as "$@"; exec then replaces the shell with the program. The script is a constant without
  // control characters, so its result is used unchecked.
  auto script = desktop_exec_argument("exec \"$0\" \"$@\"");
  return "/bin/sh -c " + *script + " " + *program + " %u";
}

std::string desktop_entry_text(std::string_view exec_line) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quilnex\n"
         "Comment=AI Voice Input Tool - Transform speech to polished text\n"
         "Exec=" + std::string(exec_line) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/quilnex;\n";
}

std::optional<std::filesystem::path> installed_desktop_entry(const std::filesystem::path& exe) {
  // Going up twice drops the file name and its folder: /usr/bin/app looks in
  // /usr/share/applications.
  std::filesystem::path entry = exe.parent_path().parent_path() / "share/applications" / kInstalledDesktopFileName;
  auto text = util::read_file(entry);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    // An Exec line under another group header, such as a desktop action, doesn't count. The first
    // one in the main group decides the answer, match or not.
    if (line.starts_with("[")) in_entry = line == "[Desktop Entry]";
    if (!in_entry || !line.starts_with("Exec=")) continue;
    // The install writes the program's plain path (it refuses one that would need quoting).
    std::string program = line.substr(5);
    if (program.ends_with(" %u")) program.resize(program.size() - 3);
    std::error_code a;
    std::error_code b;
    auto named = std::filesystem::canonical(program, a);
    // Both sides are resolved through symbolic links before they are compared; a path that doesn't
    // exist sets its error code and counts as no match.
    auto running = std::filesystem::canonical(exe, b);
    if (a || b || named != running) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

util::Result<void, std::string> register_url_scheme(const std::filesystem::path& exe,
                                                    const std::filesystem::path& dir, bool make_default) {
  if (auto installed = installed_desktop_entry(exe)) {
    if (!make_default) return {};
    return platform::set_default_handler(*installed, "x-scheme-handler/quilnex");
  }
  auto arg = desktop_exec_line(exe.string());
  if (!arg) return util::unexpected(arg.error());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::unexpected(dir.string() + ": " + ec.message());
  std::filesystem::path file = dir / kDesktopFileName;
  // The entry must be on disk before it is named as the default handler. If that later step fails,
  // the error is returned and the written file stays.
  if (auto w = util::write_file_atomic(file, desktop_entry_text(*arg), 0644); !w) {
    return util::unexpected(file.string() + ": " + w.error().message());
  }
  if (!make_default) return {};
  return platform::set_default_handler(file, "x-scheme-handler/quilnex");
}

}  // namespace quilnex::app
