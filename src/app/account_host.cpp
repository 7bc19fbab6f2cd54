/*
 * Passes what the account flows ask for on to the shell, the URL opener or the shared application
 * state. The settings and the cached speech session live in that state, not here, and the session
 * is reached through its lock. Sending an event reports success whatever becomes of it.
 */
#include "app/account_host.h"

#include <system_error>
#include <thread>

#include "app/url_opener.h"
#include "logging/logging.h"

namespace quilnex::app {

AppAccountHost::AppAccountHost(SharedState state, std::shared_ptr<platform::Shell> shell, Opener opener)
    : state_(std::move(state)), shell_(std::move(shell)), opener_(std::move(opener)) {
  if (!opener_) opener_ = [](std::string_view url) { return app::open_url(url); };
}

util::Result<void, std::string> AppAccountHost::emit(std::string_view event, const util::json::Value& payload) {
  shell_->emit(event, util::json::write(payload));
  return {};
}

util::Result<void, std::string> AppAccountHost::open_url(const std::string& url) { return opener_(url); }

auth::DashboardShown AppAccountHost::show_dashboard() {
  auth::DashboardShown out;
  out.exists = shell_->has_window(kDashboardLabel);
  if (!out.exists) return out;
  if (auto shown = shell_->show(kDashboardLabel); !shown) out.show_error = shown.error();
  // Focus is tried even when showing failed, so both errors can be set in one answer.
  if (auto focused = shell_->focus(kDashboardLabel); !focused) out.focus_error = focused.error();
  return out;
}

settings::SharedSettings& AppAccountHost::settings() { return state_->settings; }

void AppAccountHost::cache_speech_session(const api::quilnex::StreamSession& session) {
  *state_->stream_session.lock() = session;
}

void AppAccountHost::clear_speech_session() { state_->stream_session.lock()->reset(); }

void AppAccountHost::spawn(std::function<void()> job) {
  try {
    // Nobody waits for a detached thread, so the job must own or keep alive whatever it uses. If
    // no thread can be started, the job is dropped and only the log tells.
    std::thread(std::move(job)).detach();
  } catch (const std::system_error& e) {
    logging::warn(logging::targets::kProgram, "Failed to start a background thread: {}", e.what());
  }
}

}  // namespace quilnex::app
