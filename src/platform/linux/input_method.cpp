/*
 * Checks whether the input method named by GTK_IM_MODULE or XMODIFIERS is really there, and falls
 * back to GTK's simple context when it is not. choose_input_method has to run before GTK reads the
 * environment: it overwrites GTK_IM_MODULE and keeps both the old value and a warning.
 * prefer_simple_input_method comes later, once logging and GTK's settings exist; it logs that
 * warning, or picks the simple context when nothing at all is named. The old value stays available
 * through replaced_input_method, so that programs started from here can get the session's own
 * setting.
 */
#include "platform/linux/input_method.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "logging/logging.h"
#include "platform/linux/handles.h"

namespace quilnex::platform::gtk {
namespace {

constexpr std::string_view kTarget = logging::targets::kInputMethod;
constexpr const char* kSimple = "gtk-im-context-simple";

// What choose_input_method decided, logged once the log is there.
std::optional<std::string>& chosen_warning() {
  static std::optional<std::string> w;
  return w;
}

// The outer optional is empty when nothing was replaced. The inner one is empty when GTK_IM_MODULE
// was unset before, so restoring it means unsetting it, not setting it to an empty text.
std::optional<std::optional<std::string>>& replaced() {
  static std::optional<std::optional<std::string>> r;
  return r;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The quoted strings of one line of GTK's module file.
std::vector<std::string> quoted(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t at = line.find('"'); at != std::string_view::npos; at = line.find('"', at)) {
    std::string s;
    std::size_t i = at + 1;
    // A backslash makes the next character literal, so a quote after it does not end the string:
    // "a\"b" is read as a"b.
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      s.push_back(line[i]);
    }
    if (i >= line.size()) break;  // unterminated
    out.push_back(std::move(s));
    at = i + 1;
  }
  return out;
}

// GTK's own modules, and those of the module file GTK reads whose file is there.
bool gtk_has_module(std::string_view id) {
  // These are built into GTK, so they have no module file to look for.
  if (id == kSimple || id == "gtk-im-context-none") return true;
  // The module file is read once per process. If it cannot be opened the text stays empty, and
  // only the built-in modules count.
  static const auto contexts = [] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GChars file(gtk_rc_get_im_module_file());
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::ostringstream text;
    if (file) text << std::ifstream(file.get()).rdbuf();
    return gtk_module_file_contexts(text.str());
  }();
  auto it = contexts.find(id);
  // The list may still name a module whose file has been removed, so the file itself is checked on
  // each call.
  return it != contexts.end() && ::access(it->second.c_str(), R_OK) == 0;
}

bool xim_server_runs(Display* x, std::string_view name) {
  if (x == nullptr) return false;
  // A running server owns its selection. An atom alone proves nothing, since atoms outlive the
  // program that made them.
  const auto owned = [x](Atom server) { return server != None && XGetSelectionOwner(x, server) != None; };
  if (!name.empty()) {
    const std::string selection = "@server=" + std::string(name);
    // True asks only for an existing atom. If no client ever made "@server=ibus", the answer is
    // None and no server ibus runs.
    return owned(XInternAtom(x, selection.c_str(), True));
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool any = false;
  // With no name given, any running server will do: the root window lists them, and one listed
  // atom with an owner is enough.
  const Atom servers = XInternAtom(x, "XIM_SERVERS", True);
  if (servers != None &&
      XGetWindowProperty(x, DefaultRootWindow(x), servers, 0, 256, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_ATOM && format == 32 && data != nullptr) {
    // Xlib hands over format 32 items as longs, even where a long has 64 bits, and Atom is an
    // unsigned long, so the array can be read as atoms.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !any; ++i) any = owned(atoms[i]);
  }
  // Also frees data that came with an unexpected type or format.
  if (data != nullptr) XFree(data);
  return any;
}

}  // namespace

// Empty when there is no server to look for: no variable, no "@im=" in it, nothing after it, or
// "none". "@im=fcitx@other=1" gives "fcitx".
std::string xim_server_named(const char* xmodifiers) {
  if (!xmodifiers) return {};
  // XMODIFIERS is "@im=<server>", possibly among other modifiers.
  const std::string_view mods(xmodifiers);
  const std::size_t at = mods.find("@im=");
  if (at == std::string_view::npos) return {};
  std::string_view server = mods.substr(at + 4);
  server = trimmed(server.substr(0, server.find('@')));
  if (server == "none") return {};
  return std::string(server);
}

bool input_method_named(const char* gtk_im_module, const char* xmodifiers) {
  // A variable set to an empty text counts as unset.
  if (gtk_im_module && *gtk_im_module) return true;
  return !xim_server_named(xmodifiers).empty();
}

// Maps each context id to the file of its module. A line with only "/lib/im-a.so" sets the module,
// and a following line starting with "a" "Name" adds a with that file. If an id comes twice, the
// first module keeps it.
std::map<std::string, std::string, std::less<>> gtk_module_file_contexts(std::string_view text) {
  std::map<std::string, std::string, std::less<>> contexts;
  std::string module;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Skips blank lines and comments.
    if (line.empty() || line.front() != '"') continue;
    std::vector<std::string> fields = quoted(line);
    // A module's file alone on its line, then one line of five fields per context it has.
    if (fields.size() == 1) module = std::move(fields[0]);
    else if (fields.size() >= 2 && !module.empty()) contexts.emplace(std::move(fields[0]), module);
  }
  return contexts;
}

// Decides from its arguments alone; what is installed or running is asked through there. A
// non-empty GTK_IM_MODULE settles the matter, and XMODIFIERS then only names the server that xim
// needs.
std::optional<MissingInputMethod> missing_input_method(const char* gtk_im_module, const char* xmodifiers,
                                                       const InputMethodsThere& there) {
  const std::string server = xim_server_named(xmodifiers);
  const auto xim_missing = [&](std::string variable) {
    return MissingInputMethod{std::move(variable),
                              server.empty() ? std::string("no X input method server runs")
                                             : "the X input method server " + server + " does not run"};
  };
  if (gtk_im_module && *gtk_im_module) {
    // GTK takes the first module of the list that it has.
    std::string_view list(gtk_im_module);
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      const std::string_view id = trimmed(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      // With "foo:xim" and no module foo, the loop goes on to xim, which also needs its server
      // running. Entries after the first module found are not looked at, as GTK would not reach
      // them.
      if (id.empty() || !there.gtk_module(id)) continue;
      if (id == "xim" && !there.xim_server(server)) return xim_missing("GTK_IM_MODULE");
      return std::nullopt;
    }
    return MissingInputMethod{"GTK_IM_MODULE", "GTK has no input method module " + std::string(gtk_im_module)};
  }
  if (!server.empty() && !there.xim_server(server)) return xim_missing("XMODIFIERS");
  return std::nullopt;
}

// The closure keeps the display pointer, so the display must stay open as long as the result is
// used. With a null display no server counts as running.
InputMethodsThere input_methods_there(Display* x) {
  return InputMethodsThere{gtk_has_module, [x](std::string_view name) { return xim_server_runs(x, name); }};
}

void choose_input_method(Display* x) {
  const char* module = std::getenv("GTK_IM_MODULE");
  const char* modifiers = std::getenv("XMODIFIERS");
  const std::optional<MissingInputMethod> missing = missing_input_method(module, modifiers, input_methods_there(x));
  if (!missing) return;
  const char* value = missing->variable == "GTK_IM_MODULE" ? module : modifiers;
  chosen_warning() = fmt::format("{}={} names an input method that is not there ({}): GTK's simple input context is used",
                                 missing->variable, logging::escape_control(value ? value : ""), missing->why);
  // GTK takes GTK_IM_MODULE before its settings; the simple context is always there.
  replaced().emplace(module ? std::optional<std::string>(module) : std::nullopt);
  // The old value was copied first, because setenv may invalidate the text that getenv returned.
  setenv("GTK_IM_MODULE", kSimple, 1);
}

const std::optional<std::optional<std::string>>& replaced_input_method() { return replaced(); }

void prefer_simple_input_method() {
  if (chosen_warning()) {
    logging::warn(kTarget, "{}", *chosen_warning());
    return;
  }
  // A method is named and was found there, so GTK's own choice stands.
  if (input_method_named(std::getenv("GTK_IM_MODULE"), std::getenv("XMODIFIERS"))) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  GChars chosen;
  g_object_get(settings, "gtk-im-module", chosen.out(), nullptr);
  // A module chosen in the desktop's settings is kept.
  if (chosen && *chosen.get()) return;
  g_object_set(settings, "gtk-im-module", kSimple, nullptr);
  logging::debug(kTarget, "No input method named (GTK_IM_MODULE, XMODIFIERS): GTK's simple input context is used");
}

}  // namespace quilnex::platform::gtk
