// The tray on a real tray host: the program's icon registers with a StatusNotifierWatcher
// on the desktop's bus, its menu carries the two entries, and choosing them does what a
// person expects — "打开控制台" brings back a closed dashboard, the middle click on the icon
// does the same, "退出" ends the program with status 0. A tray host that starts after the
// program still gets its icon.
#include <filesystem>

#include "desktop/tray_watcher.h"
#include "e2e/e2e.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace quilnex::testing::e2e {
namespace {
using namespace std::chrono_literals;

class EndToEndTray : public EndToEnd {};

std::optional<ManagedWindow> dashboard_of(const std::vector<ManagedWindow>& windows) {
  for (const ManagedWindow& w : windows) {
    if (w.width >= 700 && w.height >= 500) return w;
  }
  return std::nullopt;
}

// What the window manager sends when a person clicks the window's close button.
void ask_to_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

TEST_F(EndToEndTray, TheMenuBringsBackTheClosedDashboardAndQuits) {
  TrayWatcher watcher;
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  write_settings();
  ASSERT_TRUE(start());
  auto item = watcher.wait_for_item(30s);
  ASSERT_TRUE(item.has_value()) << "the tray icon never registered; log:\n" << log();
  EXPECT_EQ(watcher.property(*item, "Title").value_or(""), "Quilnex - AI 语音输入");
  EXPECT_TRUE(wait_for_log("The tray host shows the tray icon")) << log();
  EXPECT_EQ(log().find("No tray host answers"), std::string::npos);

  std::vector<TrayWatcher::MenuEntry> menu = watcher.menu(*item);
  std::vector<std::string> labels;
  for (const auto& e : menu) {
    if (e.visible) labels.push_back(e.label);
  }
  ASSERT_EQ(labels, (std::vector<std::string>{"打开控制台", "退出"}));

  auto dashboard_viewable = [&] {
    auto w = dashboard_of(program_windows());
    return w && w->viewable;
  };
  ASSERT_TRUE(wait_until(dashboard_viewable, 30s)) << log();
  // Closing the dashboard only hides it; the program and its icon stay.
  const unsigned long dashboard = dashboard_of(program_windows())->id;
  auto close_dashboard = [&] {
    ask_to_close(dashboard);
    return wait_until([&] { return !dashboard_viewable(); }, 15s);
  };
  ASSERT_TRUE(close_dashboard());
  EXPECT_TRUE(running());

  ASSERT_TRUE(watcher.click(*item, menu[0].id));
  EXPECT_TRUE(wait_until(dashboard_viewable, 15s)) << "打开控制台 did not bring the dashboard back";

  ASSERT_TRUE(close_dashboard());
  ASSERT_TRUE(watcher.secondary_activate(*item));
  EXPECT_TRUE(wait_until(dashboard_viewable, 15s)) << "the middle click did not bring the dashboard back";

  // The program may end before it answers the click.
  (void)watcher.click(*item, menu[1].id);
  EXPECT_EQ(wait_for_exit(15s), 0) << log();
}

// The database opens beside the desktop's start, but nothing shows before it is open: a
// history that cannot be opened ends the program before the tray or a page.
TEST_F(EndToEndTray, AHistoryThatCannotBeOpenedEndsTheProgramBeforeTheTrayOrAPage) {
  TrayWatcher watcher;
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  write_settings();
  std::filesystem::create_directories(data_dir() / "history.db");  // a folder: no database opens there
  ASSERT_TRUE(start());
  EXPECT_EQ(wait_for_exit(30s), 1) << log();
  EXPECT_NE(log().find("ERROR quilnex_lib] Failed to open history database: "), std::string::npos) << log();
  EXPECT_TRUE(watcher.items().empty()) << "the tray icon registered";
  EXPECT_EQ(log().find("page loaded"), std::string::npos) << log();
}

TEST_F(EndToEndTray, ATrayHostThatComesLaterShowsTheIcon) {
  write_settings();
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for_log("No tray host answers")) << log();
  TrayWatcher watcher;
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  auto item = watcher.wait_for_item(30s);
  ASSERT_TRUE(item.has_value()) << "the tray icon never registered; log:\n" << log();
  EXPECT_EQ(watcher.menu(*item).size(), 2u);
  EXPECT_TRUE(wait_for_log("The tray host shows the tray icon")) << log();
}

}  // namespace
}  // namespace quilnex::testing::e2e
