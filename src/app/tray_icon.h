// The tray icon's image.
#pragma once

#include <span>

namespace quilnex::app {

std::span<const unsigned char> tray_icon_png();

}  // namespace quilnex::app
