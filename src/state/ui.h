// What the core needs of the desktop shell's windows: events to the pages, the island's
// showing, hiding, placement and click-through, and whether a window exists. The shell
// implements it with GTK; tests use a recording fake. Every operation may be called from
// any thread, and window failures are the implementation's to swallow.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex {

// The window labels.
inline constexpr std::string_view kIslandLabel = "island";
inline constexpr std::string_view kDashboardLabel = "dashboard";

class Ui {
 public:
  virtual ~Ui() = default;

  // Sends an event to every window (both pages), in the order of the calls; `payload` is
  // null for events that carry none.
  virtual void emit_event(std::string_view event, const util::json::Value& payload) = 0;
  // Sends an event to the page of the window labelled `label` alone, in order with the
  // events of emit_event.
  virtual void emit_event_to(std::string_view label, std::string_view event, const util::json::Value& payload) = 0;

  // Whether a window with this label exists.
  virtual bool has_window(std::string_view label) = 0;

  // The window part of showing the island: when the island exists, size it to 428 × 200,
  // place it by `layout` (centred, with the warning of the placement, when the layout
  // cannot be applied) and show it without giving it the keyboard focus. Callers use
  // show_island, which first counts the showing.
  virtual void show_island_window(const settings::Settings& settings) = 0;

  // Hides the island at once when it exists.
  virtual void hide_island() = 0;

  // While on, mouse input passes through the window to the one beneath. The change is asked
  // of the window system without waiting for it, and changes take effect in the order
  // asked; the answer, when called, waits until this change is in force (at most as long
  // as any window call waits for the shell) or the window does not exist.
  virtual std::function<void()> set_click_through(std::string_view label, bool on) = 0;

  // Moves the island to where the settings' island layout puts it on its monitor; the
  // window system's error text on failure.
  virtual util::Result<void, std::string> apply_island_layout(const settings::Settings& settings) = 0;
};

// The application handle the pipeline's operations and threads hold.
using AppHandle = std::shared_ptr<Ui>;

}  // namespace quilnex
