// The account flows' view of the running application: events and the dashboard through
// the desktop shell, the browser through the URL opener, and the settings and cached
// speech session of the application state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "state/app_state.h"
#include "auth/account_host.h"
#include "platform/shell.h"

namespace quilnex::app {

class AppAccountHost final : public auth::AccountHost {
 public:
  using Opener = std::function<util::Result<void, std::string>(std::string_view url)>;

  // `opener` defaults to the desktop's URL opener.
  AppAccountHost(SharedState state, std::shared_ptr<platform::Shell> shell, Opener opener = {});

  util::Result<void, std::string> emit(std::string_view event, const util::json::Value& payload) override;
  util::Result<void, std::string> open_url(const std::string& url) override;
  auth::DashboardShown show_dashboard() override;
  settings::SharedSettings& settings() override;
  void cache_speech_session(const api::quilnex::StreamSession& session) override;
  void clear_speech_session() override;
  void spawn(std::function<void()> job) override;

 private:
  SharedState state_;
  std::shared_ptr<platform::Shell> shell_;
  Opener opener_;
};

}  // namespace quilnex::app
