#include "desktop/x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/linux/x11.h"

namespace quilnex::testing {

namespace x11 = platform::x11;

namespace {
const char* name_or_default(const std::string& display) { return display.empty() ? nullptr : display.c_str(); }
}  // namespace

XKeys::XKeys(const std::string& display) : display_(x11::open_display(name_or_default(display))) {}

XKeys::~XKeys() {
  if (display_ != nullptr) x11::close_display(display_);
}

void XKeys::send(unsigned keycode, bool press) {
  if (display_ == nullptr) return;
  XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime);
  XSync(display_, False);
}

KeyGrabber::KeyGrabber(const std::string& display) : display_(x11::open_display(name_or_default(display))) {}

KeyGrabber::~KeyGrabber() {
  if (display_ != nullptr) x11::close_display(display_);
}

bool KeyGrabber::grab(unsigned keycode, unsigned modifiers) {
  if (display_ == nullptr) return false;
  x11::ErrorTrap trap(display_);
  XGrabKey(display_, static_cast<int>(keycode), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
           GrabModeAsync);
  return trap.sync() == 0;
}

}  // namespace quilnex::testing
