// The input method of the program's GTK windows when the session names none.
#pragma once

namespace quilnex::platform::gtk {

// Whether the environment names an input method for GTK: GTK_IM_MODULE set, or XMODIFIERS
// naming an X input method server ("@im=fcitx"; "@im=none" and "@im=" name none). Null
// stands for a variable that is not set.
bool input_method_named(const char* gtk_im_module, const char* xmodifiers);

// Called after GTK is initialised, before its first window. Without an input method named by
// the environment or chosen in GTK's settings (XSETTINGS' Gtk/IMModule, settings.ini), GTK
// would take its default for the locale, which for Chinese, Japanese, Korean and Thai is the
// XIM module: with no XIM server running, a window whose text field takes the focus stops
// presenting frames. GTK's own simple context (compose sequences, Ctrl+Shift+U) is used
// then, for this process alone; an input method the user runs is used as before.
void prefer_simple_input_method();

}  // namespace quilnex::platform::gtk
