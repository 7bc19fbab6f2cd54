/*
 * Carries out the core's window requests on the desktop shell. Event payloads become JSON text
 * before the shell gets them, and island requests pass on only the layout from the settings. A
 * click-through change asked for off the main thread is queued there, and the caller gets back a
 * function that waits for it.
 */
#include "app/shell_ui.h"

#include "app/island.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "logging/logging.h"

namespace quilnex::app {

namespace {

// Answers nothing when the payload cannot be written: both emitters then drop the event, and their
// caller is not told.
std::optional<std::string> payload_text(std::string_view event, const util::json::Value& payload) {
  auto text = util::json::try_write(payload);
  if (!text) {
    logging::warn(logging::targets::kProgram, "event {} not sent: its payload cannot be written", event);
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
  // Without app:: the name would find this method, which hides the free function.
  app::show_island_window(*shell_, settings.island_layout);
}

void ShellUi::hide_island() { hide_island_window(*shell_); }

std::function<void()> ShellUi::set_click_through(std::string_view label, bool on) {
  // Owns the label's text and a share of the shell, since it may run after this call has returned.
  auto change = [shell = shell_, l = std::string(label), on] {
    if (shell->has_window(l)) (void)shell->set_click_through(l, on);
  };
  if (shell_->on_main_thread()) {
    change();
    return [] {};
  }
  // The main thread may be busy for a while (a page's script, a loaded machine): the
  // caller goes on and waits only where the change must hold.
  struct InForce {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because the job may finish after the waiter gave up, or with nobody waiting.
  auto in_force = std::make_shared<InForce>();
  auto job = [change, in_force] {
    change();
    std::lock_guard l(in_force->mu);
    in_force->done = true;
    in_force->cv.notify_all();
  };
  // A job that could not be queued runs on this thread, leaving nothing to wait for.
  if (!shell_->run_on_main(job)) {
    job();
    return [] {};
  }
  return [in_force] {
    std::unique_lock l(in_force->mu);
    // A job already done ends the wait at once; after a timeout the queued change may still
    // happen.
    if (!in_force->cv.wait_for(l, platform::kMainThreadWait, [&] { return in_force->done; })) {
      logging::warn(logging::targets::kProgram, "the click-through of a window waited {} s for the main thread and gave up",
                    platform::kMainThreadWait.count());
    }
  };
}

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
