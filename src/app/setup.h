// The setup step: what runs once on the main thread when the windows exist and before the
// main loop handles anything: the island's place, deep links and second launches, the
// dashboard's close button and the visualiser thread. The tray comes before the windows
// are made (build_tray), and right after it the hotkeys and the start-up session check
// (start_before_windows): for a push-to-talk tool the key is the first thing tried, and the
// web views hold the main thread for a while. Events for the pages wait until they load.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "app/shell_ui.h"
#include "platform/instance.h"
#include "platform/shell.h"
#include "util/result.h"

namespace quilnex::auth {
class AccountHost;
}

namespace quilnex::app {

inline constexpr std::string_view kTrayTooltip = "Quilnex - AI 语音输入";

struct SetupContext {
  std::shared_ptr<platform::Shell> shell;
  std::shared_ptr<ShellUi> ui;
  SharedState state;
  // The account flows' view of the application; null leaves sign-in links unanswered.
  std::shared_ptr<auth::AccountHost> account;
  // This process's instance socket (null when single-instance handling is off).
  std::unique_ptr<platform::InstanceListener> listener;
  // The program's own arguments (its path first).
  std::vector<std::string> launch_args;
  // Registers the quilnex:// scheme for the user.
  std::function<util::Result<void, std::string>()> register_scheme;
  // Runs a job on a detached thread of its own.
  std::function<void(std::function<void()>)> spawn;
  // The start-up session check's restore (blocks on the network); empty: no restore.
  std::function<void()> restore_session;
  // The hotkey dispatch and visualiser threads' bodies; empty ones are not started.
  std::function<void()> hotkey_loop;
  std::function<void()> visualizer_loop;
  // Set by setup() when there is a listener: the quit's step that stops taking launches
  // (QuitSteps::stop_taking_launches).
  std::function<std::size_t()> stop_taking_launches;
};

// What the quit does beside the shell's end.
struct QuitSteps {
  // The program's state (null: nothing waits).
  AppState* state = nullptr;
  // Stops taking launches and answers how many it took that are not acted on yet (they
  // are logged as refused); empty: there is no instance socket.
  std::function<std::size_t()> stop_taking_launches;
};

// Builds the tray icon with its menu; a tray that cannot be made is the error. Runs on the
// main thread before the windows exist: its "show" finds no dashboard until they do. Its
// "quit" ends the program through quit_program with `state` and `stop_taking_launches`.
util::Result<void, std::string> build_tray(const std::shared_ptr<platform::Shell>& shell,
                                           SharedState state = nullptr,
                                           std::function<std::size_t()> stop_taking_launches = {});

// The one way the program ends, on the main thread, whatever ends it (the tray's quit, a
// signal, the session going away), in this order: every key a chord of ours left down is
// let go and every auto-repeat the hook switched off is put back; a signal from then on
// ends the process at once; the log says why ("Quitting: <reason>") and how many keys were
// let go, and the user's clipboard is kept (injection::finish_at_quit); no launch is taken
// any more, and those taken but not acted on are logged as refused; the history rows still
// waiting for a database another program holds locked get their last try
// (history::kQuitGrace at most); then the shell ends with `code`.
[[noreturn]] void quit_program(platform::Shell& shell, const QuitSteps& steps, int code, std::string_view reason);

// Starts the start-up session check and the hotkey dispatch thread (when given one).
void start_before_windows(SetupContext& c);

// Runs the setup steps in their order. A failed scheme registration is only logged.
util::Result<void, std::string> setup(SetupContext& c);

// The start-up session thread's body: restores the session, then brings the dashboard
// forward when no speech server is configured.
void startup_session_check(platform::Shell& shell, AppState& state, const std::function<void()>& restore);

// The hand-off of a sign-in link to the account (on the main thread).
void forward_auth_deeplink(const std::shared_ptr<auth::AccountHost>& account, const SharedState& state,
                           const std::string& link);

}  // namespace quilnex::app
