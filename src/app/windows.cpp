/*
 * Describes both windows as plain specs for the platform layer: a decorationless, topmost island
 * of fixed size that starts hidden, and a dashboard with a minimum size.
 */
#include "app/windows.h"

#include <string>

#include "app/island.h"
#include "state/ui.h"

namespace quilnex::app {

std::vector<platform::WindowSpec> window_specs() {
  platform::WindowSpec island;
  island.label = std::string(kIslandLabel);
  island.page = "/island.html";
  island.width = app::kIslandWidth;
  island.height = app::kIslandHeight;
  island.resizable = false;
  island.transparent = true;
  island.visible = false;
  island.decorated = false;
  island.always_on_top = true;
  island.skip_taskbar = true;
  // Showing the island leaves the keyboard with the window the person is typing in.
  island.accepts_focus = false;
  // The dashboard is what a person waits for; the hidden island's page loads after it.
  island.load_after = std::string(kDashboardLabel);
  platform::WindowSpec dashboard;
  dashboard.label = std::string(kDashboardLabel);
  dashboard.page = "/index.html";
  dashboard.width = 920;
  dashboard.height = 640;
  dashboard.min_size = std::pair{760.0, 520.0};
  // The dashboard comes first although it is filled in second.
  return {dashboard, island};
}

}  // namespace quilnex::app
