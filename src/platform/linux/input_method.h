// The input method of the program's GTK windows: the one the session names when it is
// really there, else GTK's simple context.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct _XDisplay;

namespace quilnex::platform::gtk {

// Whether the environment names an input method for GTK: GTK_IM_MODULE set, or XMODIFIERS
// naming an X input method server ("@im=fcitx"; "@im=none" and "@im=" name none). Null
// stands for a variable that is not set.
bool input_method_named(const char* gtk_im_module, const char* xmodifiers);

// The X input method server XMODIFIERS names ("fcitx" of "@im=fcitx"); empty when it names
// none.
std::string xim_server_named(const char* xmodifiers);

// What the desktop has of input methods, as the choice asks for it.
struct InputMethodsThere {
  // Whether GTK has the input method module `id` ("fcitx", "xim", "gtk-im-context-simple").
  std::function<bool(std::string_view id)> gtk_module;
  // Whether the X input method server `name` runs (its selection "@server=NAME" has an
  // owner); an empty name: whether any server the root window lists (XIM_SERVERS) runs.
  std::function<bool(std::string_view name)> xim_server;
};

// What `x`'s X server and this process's GTK have (GTK's module file, as GTK reads it).
InputMethodsThere input_methods_there(_XDisplay* x);

// The session's input method that is named but not there: the variable that names it and
// what is missing.
struct MissingInputMethod {
  std::string variable;
  std::string why;
};

// Whether what the session names is there, as GTK would choose: the first module of
// GTK_IM_MODULE's list that GTK has (its "xim" needs an X input method server, the one
// XMODIFIERS names or any); without GTK_IM_MODULE, the server XMODIFIERS names, which GTK's
// XIM module (the default for Chinese, Japanese, Korean and Thai) would talk to. nullopt
// when it is there or nothing is named.
std::optional<MissingInputMethod> missing_input_method(const char* gtk_im_module, const char* xmodifiers,
                                                       const InputMethodsThere& there);

// The modules GTK's module file (immodules.cache, as gtk-query-immodules-3.0 writes it) lists:
// each context id with the module's file.
std::map<std::string, std::string, std::less<>> gtk_module_file_contexts(std::string_view text);

// Before GTK starts, while the process has no other thread (it may set GTK_IM_MODULE): a
// session whose named input method is not there gets GTK's simple context, as one with no
// X input method server would hang the windows: a text field that takes the focus stops
// the window's frames. `x` asks the X server.
void choose_input_method(_XDisplay* x);

// The session's GTK_IM_MODULE when choose_input_method replaced it (an empty optional
// inside when it was not set), for the programs this one starts; nullopt when it did not.
const std::optional<std::optional<std::string>>& replaced_input_method();

// Called after GTK is initialised, before its first window: logs what choose_input_method
// decided (a Warn naming the variable). Without an input method named by the environment
// or chosen in GTK's settings (XSETTINGS' Gtk/IMModule, settings.ini), GTK would take its
// default for the locale, which for Chinese, Japanese, Korean and Thai is the XIM module:
// GTK's own simple context (compose sequences, Ctrl+Shift+U) is used then, for this process
// alone; an input method the user runs is used as before.
void prefer_simple_input_method();

}  // namespace quilnex::platform::gtk
