// The core's window operations carried out by the desktop shell.
#pragma once

#include <memory>

#include "state/ui.h"
#include "platform/shell.h"

namespace quilnex::app {

class ShellUi final : public Ui {
 public:
  explicit ShellUi(std::shared_ptr<platform::Shell> shell) : shell_(std::move(shell)) {}

  platform::Shell& shell() { return *shell_; }

  void emit_event(std::string_view event, const util::json::Value& payload) override;
  void emit_event_to(std::string_view label, std::string_view event, const util::json::Value& payload) override;
  bool has_window(std::string_view label) override;
  void show_island_window(const settings::Settings& settings) override;
  void hide_island() override;
  // Made on the main thread; a caller on another thread does not wait for it.
  std::function<void()> set_click_through(std::string_view label, bool on) override;
  util::Result<void, std::string> apply_island_layout(const settings::Settings& settings) override;

 private:
  std::shared_ptr<platform::Shell> shell_;
};

// Shows the dashboard and gives it the focus (each step's failure ignored).
void show_dashboard(platform::Shell& shell);
void hide_dashboard(platform::Shell& shell);

}  // namespace quilnex::app
