// The program's icon (the application menu's, 128 x 128 PNG): the tray's and the windows'.
#pragma once

#include <span>

namespace quilnex::app {

std::span<const unsigned char> tray_icon_png();

}  // namespace quilnex::app
