// The program's icon, embedded from the icon theme's copy in data/icons (the same file the
// install puts into the hicolor theme).
#include "app/tray_icon.h"

#include <string_view>

namespace quilnex::app {

std::string_view app_icon_file();

std::span<const unsigned char> tray_icon_png() {
  std::string_view png = app_icon_file();
  return {reinterpret_cast<const unsigned char*>(png.data()), png.size()};
}

}  // namespace quilnex::app
