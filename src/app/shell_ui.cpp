#include "app/shell_ui.h"

#include "app/island.h"

#include <optional>
#include <string>
#include "logging/logging.h"

namespace quilnex::app {

namespace {

std::optional<std::string> payload_text(std::string_view event, const util::json::Value& payload) {
  auto text = util::json::try_write(payload);
  if (!text) {
    logging::warn("quilnex_lib", "event {} not sent: its payload cannot be written", event);
    return std::nullopt;
  }
  return std::move(text).value();
}

}  // namespace

void ShellUi::emit_event(std::string_view event, const util::json::Value& payload) {
  if (auto text = payload_text(event, payload)) shell_->emit(event, std::move(*text));
}

void ShellUi::emit_event_to(std::string_view label, std::string_view event, const util::json::Value& payload) {
  if (auto text = payload_text(event, payload)) shell_->emit_to_window(label, event, std::move(*text));
}

bool ShellUi::has_window(std::string_view label) { return shell_->has_window(label); }

void ShellUi::show_island_window(const settings::Settings& settings) {
  app::show_island_window(*shell_, settings.island_layout);
}

void ShellUi::hide_island() { hide_island_window(*shell_); }

void ShellUi::set_click_through(std::string_view label, bool on) { (void)shell_->set_click_through(label, on); }

util::Result<void, std::string> ShellUi::apply_island_layout(const settings::Settings& settings) {
  return app::apply_island_layout(*shell_, settings.island_layout);
}

void show_dashboard(platform::Shell& shell) {
  if (!shell.has_window(kDashboardLabel)) return;
  (void)shell.show(kDashboardLabel);
  (void)shell.focus(kDashboardLabel);
}

void hide_dashboard(platform::Shell& shell) { (void)shell.hide(kDashboardLabel); }

}  // namespace quilnex::app
