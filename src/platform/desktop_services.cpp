// The process-wide desktop services and the clipboard helpers shared by every backend.
#include <mutex>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/input_simulator.h"
#include "platform/window_system.h"

namespace quilnex::platform {

namespace {

// One replaceable service: the real one is made on first use.
template <class T>
class Slot {
 public:
  // Keeps only the function pointer; nothing is built until the first get, or a set with null.
  explicit Slot(std::shared_ptr<T> (*make_real)()) : make_real_(make_real) {}
  std::shared_ptr<T> get() {
    // Held while the real service is built, so concurrent first callers share one instance. The
    // factory must not call back into the same slot, because the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (!current_) current_ = real();
    return current_;
  }
  // Null brings the real service back, building it now if it never existed. Callers that already
  // hold the previous pointer keep using that object.
  void set(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    current_ = v ? std::move(v) : real();
  }

 private:
  // Call with the mutex held. The instance stays in its own field, so replacing and then restoring
  // gives back the same object.
  std::shared_ptr<T> real() {
    if (!real_) real_ = make_real_();
    return real_;
  }
  std::mutex mu_;
  std::shared_ptr<T> (*make_real_)();
  std::shared_ptr<T> real_, current_;
};

// The slots are never destroyed: detached threads may use them until the process ends.
Slot<WindowSystem>& window_slot() {
  static auto* s = new Slot<WindowSystem>(&x11_windows);
  return *s;
}
Slot<Clipboard>& clipboard_slot() {
  // The constructor's parameter type picks the overload without a clock.
  static auto* s = new Slot<Clipboard>(&x11_clipboard);
  return *s;
}
Slot<InputSimulator>& input_slot() {
  static auto* s = new Slot<InputSimulator>(&xtest_input);
  return *s;
}
Slot<Accessibility>& accessibility_slot() {
  static auto* s = new Slot<Accessibility>(&atspi_accessibility);
  return *s;
}

}  // namespace

std::shared_ptr<WindowSystem> windows() { return window_slot().get(); }
void set_windows(std::shared_ptr<WindowSystem> w) { window_slot().set(std::move(w)); }
std::shared_ptr<Clipboard> clipboard() { return clipboard_slot().get(); }
void set_clipboard(std::shared_ptr<Clipboard> c) { clipboard_slot().set(std::move(c)); }
std::shared_ptr<InputSimulator> input() { return input_slot().get(); }
void set_input(std::shared_ptr<InputSimulator> s) { input_slot().set(std::move(s)); }
std::shared_ptr<Accessibility> accessibility() { return accessibility_slot().get(); }
void set_accessibility(std::shared_ptr<Accessibility> a) { accessibility_slot().set(std::move(a)); }

std::optional<std::string> ClipboardContents::text() const {
  // The outer loop runs over the names, so UTF8_STRING wins even when the owner listed text/plain
  // first. A matching target without bytes gives an empty string, not nullopt.
  for (std::string_view want : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    for (const ClipboardTarget& t : targets) {
      if (t.name == want) return std::string(t.data.begin(), t.data.end());
    }
  }
  for (const ClipboardTarget& t : targets) {
    if (t.name != "STRING") continue;
    // STRING is Latin-1.
    std::string out;
    for (std::uint8_t b : t.data) {
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else {
        // Latin-1 bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80
        // | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    return out;
  }
  return std::nullopt;
}

// Sums the data alone; target names are not counted.
std::size_t ClipboardContents::total_bytes() const {
  std::size_t n = 0;
  for (const ClipboardTarget& t : targets) n += t.data.size();
  return n;
}

}  // namespace quilnex::platform
