// The real desktop session and keyboard, as the program's start-up asks for them.
#include "platform/desktop_shell.h"
#include "platform/keyboard_hook.h"
#include "platform/linux/keyboard_x11.h"
#include "platform/linux/x11.h"

namespace quilnex::platform {

util::Result<void, std::string> check_desktop_session() { return x11::check_session(); }

std::shared_ptr<KeyboardBackend> x11_keyboard() { return x11::make_keyboard_backend(); }

}  // namespace quilnex::platform
