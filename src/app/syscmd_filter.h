// Keeping the program's windows out of the window manager's keyboard menu mode.
//
// On X11 no system-menu command reaches an application's window when Alt is pressed
// alone: window managers open their window menus themselves (openbox: Alt+Space, bound in
// its own configuration) and GTK's menu-bar activation needs a menu bar, which the
// program's windows do not have. There is nothing to filter, so the filter installs
// nothing; it stays as the one place that would do it.
#pragma once

#include <string_view>

namespace quilnex::app::win_syscmd_filter {

// Called for each of the program's windows once at start; does nothing on X11.
void install_filter(std::string_view label);

}  // namespace quilnex::app::win_syscmd_filter
