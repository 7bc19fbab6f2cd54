// Simulated keys and mouse input through XTest, and the keys held now.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "platform/input_simulator.h"
#include "platform/linux/keyboard_x11.h"
#include "platform/linux/x11.h"
#include "platform/simulated_keys.h"

namespace quilnex::platform {

namespace {

const std::string kNoDisplay = "cannot open the X display";

class XTestInput final : public InputSimulator {
 public:
  util::Result<void, std::string> key(std::uint16_t virtual_key, bool down) override {
    Display* d = nullptr;
    if (auto err = ready(d)) return util::unexpected(*err);
    auto code = x11::x_keycode_for_vk(virtual_key);
    if (!code) return util::unexpected(fmt::format("no key for virtual key {:#04x}", virtual_key));
    // Noted before it is sent, as the keyboard hook will report it.
    if (auto as_seen = x11::from_x_keycode(*code)) {
      simulated_keys::note(as_seen->vk, down, std::chrono::steady_clock::now());
    }
    return send(d, [&] { return XTestFakeKeyEvent(d, *code, down ? True : False, CurrentTime); });
  }

  util::Result<void, std::string> move_pointer(Point to) override {
    Display* d = nullptr;
    if (auto err = ready(d)) return util::unexpected(*err);
    return send(d, [&] { return XTestFakeMotionEvent(d, -1, to.x, to.y, CurrentTime); });
  }

  util::Result<void, std::string> left_button(bool down) override {
    Display* d = nullptr;
    if (auto err = ready(d)) return util::unexpected(*err);
    return send(d, [&] { return XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime); });
  }

  bool is_key_down(std::uint16_t virtual_key) override {
    Display* d = x11::thread_display();
    auto code = x11::x_keycode_for_vk(virtual_key);
    if (!d || !code) return false;
    std::array<char, 32> keys{};
    XQueryKeymap(d, keys.data());
    return (static_cast<unsigned char>(keys[*code / 8]) & (1u << (*code % 8))) != 0;
  }

 private:
  static std::optional<std::string> ready(Display*& d) {
    d = x11::thread_display();
    if (!d) return kNoDisplay;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return std::string("the XTEST extension is missing");
    return std::nullopt;
  }

  // Makes the request under a trap, so an error of the request itself is reported.
  template <class Request>
  static util::Result<void, std::string> send(Display* d, Request request) {
    x11::ErrorTrap trap(d);
    const int status = request();
    if (status == 0) return util::unexpected(std::string("the X server refused the simulated event"));
    if (int err = trap.sync(); err != 0) return util::unexpected(fmt::format("X error {}", err));
    return {};
  }
};

}  // namespace

std::shared_ptr<InputSimulator> xtest_input() { return std::make_shared<XTestInput>(); }

}  // namespace quilnex::platform
