// A tray host of our own for the private desktop: a StatusNotifierWatcher on the session
// bus, as KDE, GNOME's AppIndicator extension or a panel would own it. Programs that show
// a tray icon register their StatusNotifierItem with it; the test then reads the item's
// menu (com.canonical.dbusmenu) and clicks its entries as a person would in the panel.
//
// Start it after DesktopSession::get() (it joins DBUS_SESSION_BUS_ADDRESS); it answers on
// a thread and a bus connection of its own, so the program under test may live in this
// process too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilnex::testing {

class TrayWatcher {
 public:
  // A registered item: the bus name that registered it and its object path.
  struct Item {
    std::string service;
    std::string path;
    std::chrono::system_clock::time_point registered;
  };
  struct MenuEntry {
    int id = 0;
    std::string label;
    bool visible = true;
    bool enabled = true;
  };

  // Owns org.kde.StatusNotifierWatcher, or says why not in error().
  TrayWatcher();
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The first item registered, waiting at most `limit` for one.
  std::optional<Item> wait_for_item(std::chrono::milliseconds limit);
  std::vector<Item> items();

  // A string property of the item's org.kde.StatusNotifierItem interface.
  std::optional<std::string> property(const Item& item, const std::string& name);
  // The top level of the item's menu; empty when it cannot be read.
  std::vector<MenuEntry> menu(const Item& item);
  // Sends "clicked" for one menu entry; false when the call failed.
  bool click(const Item& item, int id);
  // The panel's secondary activation (a middle click on the icon).
  bool secondary_activate(const Item& item);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace quilnex::testing
