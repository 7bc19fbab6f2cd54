// What the account flows need of the application around them: events to the pages, the
// browser, the dashboard window, the settings, the cached speech session and background
// threads. The application state implements it; tests give a scripted one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/hotword_ops.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::api::quilnex {
struct StreamSession;
}

namespace quilnex::auth {

// The account events, sent to every window.
inline constexpr std::string_view kEventUserReady = "auth-user-ready";
inline constexpr std::string_view kEventRestored = "auth-restored";
inline constexpr std::string_view kEventHotwordSyncNeeded = "hotword-sync-needed";
// A sign-in link that signs nobody in, with its reason: "expired" (no browser sign-in is
// pending: never started, started too long ago or already completed) or "rejected" (the
// link lacks the session or the backend did not accept its token). The login page stops
// waiting and says so.
inline constexpr std::string_view kEventLinkRefused = "auth-link-refused";

// A sign-in whose session could not be stored (a full disk, a key file that cannot be
// read): the user is signed in for this run only and will have to sign in again after the
// next start. No payload.
inline constexpr std::string_view kEventSessionNotKept = "auth-session-not-kept";

struct DashboardShown {
  bool exists = false;
  // Empty when the step worked, else the platform's error text.
  std::string show_error;
  std::string focus_error;
};

class AccountHost {
 public:
  virtual ~AccountHost() = default;

  // Sends an event to every window (null payload for none); any thread. The error text
  // when the platform could not send it.
  virtual util::Result<void, std::string> emit(std::string_view event, const util::json::Value& payload) = 0;
  // Opens an address with the desktop's default browser; any thread. The opener's error
  // text on failure.
  virtual util::Result<void, std::string> open_url(const std::string& url) = 0;
  // Shows the dashboard and gives it the focus; any thread (the application moves it to
  // the main thread and waits for it).
  virtual DashboardShown show_dashboard() = 0;

  // The shared settings (the hotword list, the speech server's address, the device id).
  virtual settings::SharedSettings& settings() = 0;
  // The cached speech session: replaced after a bootstrap, cleared when the user signs out
  // or another user signs in.
  virtual void cache_speech_session(const api::quilnex::StreamSession& session) = 0;
  virtual void clear_speech_session() = 0;

  // Runs a background job on a detached thread of its own.
  virtual void spawn(std::function<void()> job) = 0;
};

}  // namespace quilnex::auth
