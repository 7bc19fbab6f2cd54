#include "app/run.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/account_host.h"
#include "app/assets.h"
#include "app/commands.h"
#include "app/deep_link.h"
#include "app/dispatch_target.h"
#include "app/island.h"
#include "app/setup.h"
#include "app/shell_ui.h"
#include "app/startup.h"
#include "app/tray_icon.h"
#include "app/url_opener.h"
#include "app/windows.h"
#include "audio/manager.h"
#include "audio/visualizer.h"
#include "auth/auth_manager.h"
#include "auth/flows.h"
#include "context/uia.h"
#include "logging/logging.h"
#include "hotkey/dispatch.h"
#include "platform/desktop_shell.h"
#include "platform/keyboard_hook.h"
#include "quilnex/version.h"
#include "util/guarded.h"

namespace quilnex {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;

// What the pages receive as their `config`.
util::json::Value page_config() {
  auth::BackendConfig backend = auth::backend_config_from_environment();
  util::json::Value c = util::json::Value::object();
  c.set("backendUrl", auth::normalize_base_url(backend.supabase_url));
  c.set("backendKey", backend.anon_key);
  c.set("siteUrl", auth::site_url_from_environment());
  c.set("version", generated::kAppVersion);
  c.set("platform", "linux");
  return c;
}

int run_shell(app::Started started) {
  // Browsers, Electron and other toolkits expose the focused field only while the
  // session's accessibility is on.
  app::spawn_detached(context::uia::switch_on_session_accessibility);
  const util::json::Value config = page_config();
  auto table_slot = std::make_shared<std::unique_ptr<app::CommandTable>>();
  platform::DesktopShellConfig shell_config;
  shell_config.serve = [](const std::string& path) -> util::Result<platform::PageResponse, std::string> {
    auto served = app::serve_asset(app::embedded_assets(), path);
    if (!served) return util::unexpected(served.error());
    return platform::PageResponse{std::move(served->bytes), std::move(served->content_type)};
  };
  shell_config.content_security_policy = app::content_security_policy(app::origin_of(config.find("backendUrl")->as_string()));
  shell_config.page_config = config;
  // The polish arrives as pieces of its text: a long one reaches the island a frame at a time.
  shell_config.folded_events = {"polish-streaming"};
#ifndef NDEBUG
  shell_config.developer_tools = true;
#endif
  // The tray icon's image goes into the instance folder, which passed the owner and mode check.
  if (started.listener) shell_config.runtime_dir = started.listener->folder().string();
  std::span<const unsigned char> icon = app::tray_icon_png();
  shell_config.window_icon_png.assign(icon.begin(), icon.end());
  shell_config.on_page_message = [table_slot](platform::PageMessage m, platform::PageReply reply) {
    if (m.kind == "open") {
      const util::json::Value* url = m.args.find("url");
      if (m.name != "open_url" || !url || !url->is_string()) return reply(util::unexpected(std::string("open_url needs a url")));
      auto opened = app::open_url(url->as_string());
      if (!opened) return reply(util::unexpected(opened.error()));
      return reply(std::string("null"));
    }
    if (!*table_slot) return reply(util::unexpected(std::string("not ready")));
    (*table_slot)->invoke(m.name, std::move(m.args), [reply](app::Answer a) {
      if (!a) return reply(util::unexpected(a.error()));
      auto text = util::json::try_write(*a);
      if (!text) return reply(util::unexpected(text.error().to_string()));
      reply(std::move(text).value());
    });
  };

  SharedState state = started.state;
  app::SetupContext setup;
  setup.state = state;
  setup.listener = std::move(started.listener);
  setup.launch_args = started.args;
  setup.register_scheme = []() -> util::Result<void, std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::unexpected("cannot find the program's path: " + ec.message());
    return app::register_url_scheme(exe, app::applications_dir(), true);
  };
  setup.spawn = app::spawn_detached;

  // Nothing shows before the history database is open (its failure ends the program);
  // then the tray comes first, as the web views hold the main thread for a while, and the
  // hotkeys and the start-up session check start right after it.
  shell_config.before_windows = [history_opened = started.history_opened, &setup](
                                    const std::shared_ptr<platform::Shell>& sh) -> util::Result<void, std::string> {
    if (history_opened) {
      if (auto opened = history_opened(); !opened) return opened;
    }
    SharedState state = setup.state;
    // Before the setup step the socket is only stopped: the launches it holds wait for
    // that step.
    auto stop_taking_launches = [&setup]() -> std::size_t {
      if (setup.stop_taking_launches) return setup.stop_taking_launches();
      if (setup.listener) setup.listener->stop_listening();
      return 0;
    };
    if (auto tray = app::build_tray(sh, state, stop_taking_launches); !tray) return tray;
    platform::on_session_end([sh, state, stop_taking_launches](std::string reason) {
      app::quit_program(*sh, app::QuitSteps{state.get(), stop_taking_launches}, 0, reason);
    });
    auto ui = std::make_shared<app::ShellUi>(sh);
    auto account = std::make_shared<app::AppAccountHost>(state, sh);
    setup.shell = sh;
    setup.ui = ui;
    setup.account = account;
    if (state->auth_manager) {
      setup.restore_session = [auth = state->auth_manager, account] { auth::startup_session_restore(auth, account); };
    }
    setup.hotkey_loop = [ui, state, sh] {
      hotkey::ListenerDeps deps;
      deps.backend = platform::x11_keyboard();
      deps.pass_everything = &state->hotkey_suppressed;
      deps.press_hold = [state](hotkey::Instant pressed_at) {
        if (!state->hotkey_suppressed.load()) audio::capture::hold_from_press(pressed_at);
      };
      hotkey::run_hotkey_loop(std::make_shared<app::AppDispatchTarget>(ui, state, sh), state->hotkey_config,
                              std::move(deps));
    };
    app::start_before_windows(setup);
    return {};
  };
  auto shell = platform::create_desktop_shell(std::move(shell_config), app::window_specs());
  const auto report = [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
  if (!shell) return app::end_start_up(shell.error(), report);
  *table_slot = std::make_unique<app::CommandTable>(app::CommandContext{setup.ui, state, *shell, setup.account});
  setup.visualizer_loop = [ui = setup.ui, state] { audio::capture::run_visualizer(app::audio_access(ui, state)); };
  if (auto done = app::setup(setup); !done) return app::end_start_up("setup failed: " + done.error(), report);
  // The probe process starts now, on the probe thread, so the first dictation finds it
  // ready: started at that dictation's probe, a loaded machine could miss its bound.
  context::uia::start_probe();
  platform::run_main_loop();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // While the process has no other thread.
  platform::prepare_toolkit_environment();
  std::vector<std::string> args(argv, argv + argc);
  app::StartupDeps deps = app::real_startup_deps();
  deps.run_shell = run_shell;
  int code = app::run_startup(args, deps);
  logging::flush();
  std::fflush(stdout);
  // Background threads (audio, analytics, workers) must never meet static destructors.
  _exit(code);
}

}  // namespace quilnex
