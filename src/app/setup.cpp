#include "app/setup.h"

#include <atomic>

#include "app/island.h"
#include "app/launch_routing.h"
#include "app/syscmd_filter.h"
#include "app/tray_icon.h"
#include "api/quilnex/client.h"
#include "auth/auth_manager.h"
#include "auth/flows.h"
#include "injection/injection.h"
#include "logging/logging.h"
#include "platform/desktop_shell.h"
#include "platform/keyboard_hook.h"

namespace quilnex::app {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;
constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1a\n";

}  // namespace

void forward_auth_deeplink(const std::shared_ptr<auth::AccountHost>& account, const SharedState& state,
                           const std::string& link) {
  if (!account || !state->auth_manager) {
    logging::warn(kTarget, "[auth-deeplink] sign-in link ignored: no account service");
    return;
  }
  auth::handle_auth_deeplink(link, state->auth_manager, account);
}

void startup_session_check(platform::Shell& shell, AppState& state, const std::function<void()>& restore) {
  if (restore) restore();
  const bool setup_needed = state.settings.lock()->quilnex_server_url.empty();
  if (setup_needed) {
    logging::info(kTarget, "Setup needed, showing Dashboard");
    (void)shell.run_on_main([&shell] { show_dashboard(shell); });
  } else {
    logging::info(kTarget, "Session active, no setup needed");
  }
}

void quit_program(platform::Shell& shell, const QuitSteps& steps, int code, std::string_view reason) {
  // What outlives the process on the X server goes back first, in a few requests: a key a
  // chord of ours holds down, a key's auto-repeat the hook switched off. Only then does a
  // second signal end the program at once (the quit takes a few seconds at most), and the
  // log says the quit began.
  const std::size_t keys_let_go = injection::let_go_at_quit();
  (void)platform::put_back_key_repeats();
  platform::give_back_end_signals();
  logging::info(kTarget, "Quitting: {}", reason);
  injection::finish_at_quit(keys_let_go);
  if (steps.stop_taking_launches) {
    if (const std::size_t refused = steps.stop_taking_launches(); refused > 0) {
      logging::warn(kTarget, "[auth-deeplink] {} launches that came while Quilnex quit were refused: start Quilnex again",
                    refused);
    }
  }
  // Whatever still waits is lost with the process: the history's rows get their last try.
  // A database whose opening has not ended is left alone.
  AppState* state = steps.state;
  if (state && state->history_opening.wait(std::chrono::milliseconds(0)) && state->history_db) {
    (void)state->history_db->finish_waiting(history::kQuitGrace);
  }
  shell.quit(code);
  // A shell's quit never returns (the compiler does not know it of a virtual call): a
  // program past its own quit must not go on.
  std::abort();
}

util::Result<void, std::string> build_tray(const std::shared_ptr<platform::Shell>& sh, SharedState state,
                                           std::function<std::size_t()> stop_taking_launches) {
  std::span<const unsigned char> icon = tray_icon_png();
  if (icon.size() < kPngMagic.size() ||
      std::string_view(reinterpret_cast<const char*>(icon.data()), kPngMagic.size()) != kPngMagic) {
    util::fatal("Failed to load tray icon");
  }
  platform::TraySpec tray;
  tray.tooltip = std::string(kTrayTooltip);
  tray.icon_png.assign(icon.begin(), icon.end());
  tray.items = {{"show", "打开控制台"}, {"quit", "退出"}};
  tray.on_menu = [sh, state, stop_taking_launches](std::string_view id) {
    if (id == "show") show_dashboard(*sh);
    else if (id == "quit") quit_program(*sh, QuitSteps{state.get(), stop_taking_launches}, 0, "退出 chosen in the tray");
  };
  tray.on_activate = [sh] { show_dashboard(*sh); };
  auto made = sh->create_tray(std::move(tray));
  if (!made) return util::unexpected(made.error());
  if (*made == platform::TrayVisibility::NoHost) {
    logging::warn(kTarget,
                  "No tray host answers on this desktop: the tray icon is not shown; start Quilnex again to "
                  "bring the dashboard back");
  }
  return {};
}

void start_before_windows(SetupContext& c) {
  auto sh = c.shell;
  auto state = c.state;
  auto restore = c.restore_session;
  c.spawn([sh, state, restore] { startup_session_check(*sh, *state, restore); });
  if (c.hotkey_loop) c.spawn(c.hotkey_loop);
  c.spawn([] { api::quilnex::prepare_connections(); });
}

util::Result<void, std::string> setup(SetupContext& c) {
  platform::Shell& shell = *c.shell;
  // 1. The island's place.
  if (shell.has_window(kIslandLabel)) {
    settings::IslandLayout layout = c.state->settings.lock()->island_layout;
    (void)apply_island_layout(shell, layout);
  }

  // 2. (The start-up session check started before the windows.)

  // 3. Deep links: the scheme, second launches, and links in our own arguments.
  if (c.register_scheme) {
    if (auto registered = c.register_scheme(); !registered) {
      logging::warn(kTarget, "[auth-deeplink] could not register the quilnex:// scheme: {}", registered.error());
    }
  }
  auto sh = c.shell;
  auto state = c.state;
  auto account = c.account;
  LaunchActions actions{[state, account](std::string link) { forward_auth_deeplink(account, state, link); },
                        [sh] { show_dashboard(*sh); }};
  if (c.listener) {
    // Each launch is acted on by the main thread; those still waiting for it when the
    // quit stops the socket are counted as refused.
    auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
    c.listener->start([sh, actions, waiting](std::vector<std::string> args) {
      ++*waiting;
      (void)sh->run_on_main([actions, waiting, args = std::move(args)] {
        --*waiting;
        single_instance_callback(args, actions);
      });
    });
    c.stop_taking_launches = [listener = c.listener.get(), waiting] {
      listener->stop_listening();
      return waiting->load();
    };
  }
  auto own_links = auth_links_in(c.launch_args);
  if (!own_links.empty() && account && state->auth_manager) {
    util::json::Value list = util::json::Value::array();
    for (const auto& l : own_links) list.push_back(util::json::Value(l));
    auth::on_deep_link_event(util::json::write(list), state->auth_manager, account,
                             [sh](std::function<void()> job) { (void)sh->run_on_main(std::move(job)); });
  }

  // 4. Closing the dashboard hides it.
  if (shell.has_window(kDashboardLabel)) {
    shell.on_close_requested(kDashboardLabel, [sh] { hide_dashboard(*sh); });
  }

  // 5. The Alt-menu filter.
  for (std::string_view label : {kIslandLabel, kDashboardLabel}) {
    if (shell.has_window(label)) win_syscmd_filter::install_filter(label);
  }

  // 8. The visualiser thread (the hotkey dispatch thread started before the windows).
  if (c.visualizer_loop) c.spawn(c.visualizer_loop);
  return {};
}

}  // namespace quilnex::app
