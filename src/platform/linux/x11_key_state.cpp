/*
 * Answers whether a key is down from one of two sources: the bits a running hook delivers, or the
 * server's keymap when no hook is live. The shared DeliveredKeys also holds the watches; set()
 * wakes those that name a key whose bit really changed. Each key state registers its watch under
 * its own address, so it has at most one, and a new one replaces the old.
 */
#include "platform/linux/x11_key_state.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>

#include "logging/logging.h"
#include "platform/linux/x11_keycodes.h"
#include "util/wakeup.h"

namespace quilnex::platform::x11 {

namespace {

constexpr std::string_view kTarget = logging::targets::kKeyboardHook;

class X11KeyState final : public KeyState {
 public:
  X11KeyState(std::string display, std::shared_ptr<DeliveredKeys> keys)
      : display_(std::move(display)), keys_(std::move(keys)) {}
  // An empty code list only erases this object's entry. It waits for the watch mutex, so a
  // notification in progress finishes first and none reaches the wakeup through this watch
  // afterwards.
  ~X11KeyState() override { keys_->set_watch(this, {}, nullptr); }

  void watch(const std::vector<std::uint32_t>& vks, util::Wakeup* wake) override {
    std::vector<unsigned> codes;
    for (std::uint32_t vk : vks) {
      if (auto kc = x_keycode_for_vk(vk); kc && *kc < 256) codes.push_back(*kc);
    }
    // The comparison is by order too: the same keys listed differently are registered again, which
    // is harmless.
    if (codes == watched_ && wake == wake_) return;
    watched_ = codes;
    wake_ = wake;
    keys_->set_watch(this, std::move(codes), wake);
  }
  // What a hook delivers is known at once; the X server's keymap only when asked.
  bool signals_changes() const override { return keys_->live.load() > 0; }

  bool is_down(std::uint32_t vk) override {
    auto kc = x_keycode_for_vk(vk);
    if (!kc || *kc >= 256) return false;
    if (keys_->live.load() > 0) return keys_->down(*kc);
    // The connection is opened at the first read that needs it and tried only once. After a
    // failure each read without a live hook reports the key as up, and the log has a single
    // warning.
    if (conn_.display == nullptr && !tried_) {
      tried_ = true;
      if (!conn_.open(display_)) {
        logging::warn(kTarget, "Key state: cannot open X display \"{}\"", display_name_for_error(display_));
      }
    }
    if (conn_.broken()) return false;
    std::array<char, 32> keys{};
    XQueryKeymap(conn_.display, keys.data());
    // Checked again because the query itself may be what discovers the lost connection, and its
    // keymap then means nothing.
    if (conn_.broken()) return false;
    return keymap_bit(keys, *kc);
  }

 private:
  std::string display_;
  std::shared_ptr<DeliveredKeys> keys_;
  Connection conn_;
  bool tried_ = false;
  std::vector<unsigned> watched_;
  util::Wakeup* wake_ = nullptr;
};

}  // namespace

std::string display_name_for_error(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

bool keymap_bit(const std::array<char, 32>& keys, unsigned keycode) {
  // Keycode 38 is bit 6 of byte 4, since 38 / 8 = 4 and 38 % 8 = 6.
  return (static_cast<unsigned char>(keys[keycode / 8]) & (1u << (keycode % 8))) != 0;
}

// Overwrites the bits byte by byte and wakes nobody; notify_all() is the separate step for that.
void DeliveredKeys::seed(const std::array<char, 32>& now) {
  for (std::size_t i = 0; i < now.size(); ++i) bits[i].store(static_cast<unsigned char>(now[i]));
}

void DeliveredKeys::set(unsigned keycode, bool down) {
  if (keycode >= 256) return;
  const auto b = static_cast<unsigned char>(1u << (keycode % 8));
  // The atomic operation returns the byte as it was, which tells a real change from a repeat: a
  // second press of keycode 38 finds 0x40 already set and notifies no one. Other keys in the same
  // byte are left alone.
  const unsigned char before = down ? bits[keycode / 8].fetch_or(b)
                                    : bits[keycode / 8].fetch_and(static_cast<unsigned char>(~b));
  // The bit is changed before the watch is looked at, and a watch is in place before its
  // reader samples: either the reader's sample shows the change or it is notified.
  if (((before & b) != 0) != down && watched[keycode].load() > 0) notify(keycode);
}

void DeliveredKeys::set_watch(const void* owner, std::vector<unsigned> codes, util::Wakeup* wake) {
  std::lock_guard l(watch_mu);
  // The old watch's counts are taken back before the new ones are added. A code listed twice is
  // added twice and later subtracted twice, so the counts stay balanced.
  if (auto it = watches.find(owner); it != watches.end()) {
    for (unsigned kc : it->second.codes) watched[kc].fetch_sub(1);
    watches.erase(it);
  }
  if (codes.empty() || wake == nullptr) return;
  for (unsigned kc : codes) watched[kc].fetch_add(1);
  // Only the pointer is kept, so the wakeup must outlive its watch.
  watches[owner] = {std::move(codes), wake};
}

void DeliveredKeys::notify_all() {
  std::lock_guard l(watch_mu);
  for (auto& [owner, w] : watches) w.wake->notify();
}

void DeliveredKeys::notify(unsigned keycode) {
  std::lock_guard l(watch_mu);
  for (auto& [owner, w] : watches) {
    if (std::find(w.codes.begin(), w.codes.end(), keycode) != w.codes.end()) w.wake->notify();
  }
}

std::unique_ptr<KeyState> make_key_state(std::string display, std::shared_ptr<DeliveredKeys> keys) {
  return std::make_unique<X11KeyState>(std::move(display), std::move(keys));
}

}  // namespace quilnex::platform::x11
