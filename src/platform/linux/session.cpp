// The real desktop session and keyboard, as the program's start-up asks for them.
#include "platform/desktop_shell.h"
#include "platform/keyboard_hook.h"
#include "platform/linux/keyboard_x11.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_xkb.h"

namespace quilnex::platform {

util::Result<void, std::string> check_desktop_session() { return x11::check_session(); }

std::shared_ptr<KeyboardBackend> x11_keyboard() { return x11::make_keyboard_backend(); }

std::size_t put_back_key_repeats() { return x11::put_back_recorded_repeats(x11::thread_display()); }

}  // namespace quilnex::platform
