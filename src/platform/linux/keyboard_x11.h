// The keyboard hook and key state on an X11 desktop.
//
// Every key of the desktop is observed through XInput2 raw key events on a private
// connection; the keys the core may withhold (the trigger and command keys) are grabbed
// in advance with asynchronous passive grabs, which never freeze the keyboard: a grabbed
// press comes to the hook instead of the focused application, and one the core passes on
// is typed again through XTest, only while it is fresh and the focus is where it was. Keys
// are reported as Windows virtual keys (x11_keycodes.h); keys simulated through XTEST get
// scan code 0. The key state reads the keys the hook has delivered (x11_key_state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/keyboard_hook.h"
#include "util/clock.h"

namespace quilnex::platform::x11 {

// How old (on the X server's clock) a key our grab took from the focused window may be
// when the hook answers for it and still be typed again: an older one was typed while the
// program was not answering, and is dropped.
inline constexpr std::chrono::milliseconds kTakenKeyFreshFor{400};

struct KeyboardOptions {
  KeyboardOptions() = default;
  explicit(false) KeyboardOptions(std::string display_name) : display(std::move(display_name)) {}

  // The X display; empty: $DISPLAY.
  std::string display;
  std::chrono::milliseconds fresh_for = kTakenKeyFreshFor;
  // The clock the keys the hook sends itself are reckoned on (sent_keys.h).
  const util::Clock* clock = &util::system_clock();
  // Called on the hook's thread right before it types keys again; tests let a key of the
  // user's land there.
  std::function<void()> before_typing_again;
};

std::shared_ptr<KeyboardBackend> make_keyboard_backend(KeyboardOptions options = {});

}  // namespace quilnex::platform::x11
