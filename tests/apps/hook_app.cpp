// The program's keyboard hook, key poller and their supervisor with the default hotkey
// settings, on the X display of $DISPLAY, printing each hotkey action on a line of its own
// ("action StartRecording"), with the log on standard output, and GTK started in the
// process as the program has it: the desktop tests stop and resume it to play a stalled
// program, and break its X connections. An argument gives, in milliseconds, how old a key
// the hook took may be and still be typed again (the program's own bound without one).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "hotkey/listener.h"
#include "logging/logging.h"
#include "platform/desktop_shell.h"
#include "platform/linux/keyboard_x11.h"

int main(int argc, char** argv) {
  using namespace quilnex;
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = stdout});
  if (!platform::init_toolkit()) {
    logging::error("quilnex_lib", "cannot start GTK on the X display");
    return 1;
  }
  platform::x11::KeyboardOptions options;
  if (argc > 1) options.fresh_for = std::chrono::milliseconds(std::strtol(argv[1], nullptr, 10));
  hotkey::HotkeyListener listener;
  hotkey::ListenerDeps deps;
  deps.backend = platform::x11::make_keyboard_backend(options);
  listener.start(std::make_shared<hotkey::HotkeyConfig>(), deps);
  for (;;) {
    if (auto a = listener.recv_action_for(std::chrono::hours(1))) {
      logging::info("quilnex_lib", "action {}", hotkey::to_string(*a));
    }
  }
}
