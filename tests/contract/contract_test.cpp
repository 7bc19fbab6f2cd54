// The platform seams' contracts (contract/contracts.h) against the fakes the unit tests
// use; desktop/contract_desktop_test.cpp runs the same cases against the real backends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "contract/contracts.h"
#include "platform/data_protection.h"
#include "platform/fake/accessibility.h"
#include "platform/fake/data_protection.h"
#include "platform/fake/desktop.h"
#include "platform/fake/keyboard_hook.h"
#include "platform/fake/shell.h"
#include "support/temp_dir.h"

namespace quilnex::testing::contract {
namespace {

// Another program: its process and its window.
constexpr std::uint32_t kOtherProcess = 4242;
// Owner recorded for the primary selection when the other program sets it.
constexpr platform::WindowId kOtherWindow = 0x4200001;

// Gives the clipboard contract the names it calls, backed by a fake desktop that is itself the
// clipboard.
class FakeClipboardSide {
 public:
  platform::Clipboard& clipboard() { return desktop_; }
  // The clipboard keeps every form offered. The primary selection keeps the text alone, so other
  // forms are dropped on that path.
  void another_program_copies(std::vector<ClipboardTarget> forms, Selection which) {
    ClipboardContents c{std::move(forms)};
    if (which == Selection::Primary) {
      desktop_.set_primary({kOtherWindow, c.text()});
    } else {
      desktop_.set_clipboard_contents(std::move(c));
    }
  }
  void nobody_owns(Selection which) {
    if (which == Selection::Primary) {
      desktop_.set_primary({});
    } else {
      desktop_.clear_clipboard();
    }
  }
  std::optional<std::string> another_program_reads(Selection which) {
    return desktop_.text_seen_by(kOtherProcess, which);
  }

 private:
  platform::fake::FakeDesktop desktop_;
};

// Opens and closes windows on a fake desktop for the window contract, with every window belonging
// to process 4242 unless it is asked to name none.
class FakeWindowSide {
 public:
  platform::WindowSystem& windows() { return desktop_; }
  // Without names_process the window reports process id 0, and its class instance stands in for
  // the process name.
  platform::WindowId open_window(const std::string& title, platform::WindowClass cls, bool names_process) {
    const platform::WindowId id = next_++;
    platform::fake::FakeAppWindow w(
        id, platform::WindowDetails{title, names_process ? window_process_name() : cls.instance,
                                    names_process ? window_process() : 0, platform::WindowKind::Normal});
    // The class is moved only now, because the details above still had to read its instance.
    w.window_class = std::move(cls);
    desktop_.add_window(std::move(w));
    return id;
  }
  void close_window(platform::WindowId id) { desktop_.close_window(id); }
  std::uint32_t window_process() const { return kOtherProcess; }
  std::string window_process_name() const { return "contract_app"; }

 private:
  platform::fake::FakeDesktop desktop_;
  platform::WindowId next_ = 0x4200001;
};

class FakeKeySide {
 public:
  // A case may end with the hook still running, so it is stopped here while the backend is alive.
  ~FakeKeySide() { stop_hook(); }
  std::unique_ptr<platform::KeyState> open_key_state() { return backend_->open_key_state(); }
  void user_presses(std::uint32_t vk, bool down) {
    // The state is set whether or not a hook runs, since an opened KeyState has to see the key
    // without one.
    backend_->set_down(vk, down);
    // A running hook is handed the key as well, as the desktop hands it every key.
    if (hook_.running()) {
      ASSERT_TRUE(down ? backend_->press(vk) : backend_->release(vk));
    }
  }
  // An empty string from start means success. Waiting until the backend reports the hook running
  // keeps a key pressed straight afterwards from being missed. The function returns void because
  // ASSERT needs that.
  void start_hook() {
    const std::string failed = hook_.start(*backend_);
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(backend_->wait_running(1));
  }
  void stop_hook() { hook_.stop(); }

 private:
  // Declared before the hook, so it is destroyed after it; the hook is started on a reference to
  // this backend.
  std::shared_ptr<platform::fake::FakeKeyboardBackend> backend_ =
      std::make_shared<platform::fake::FakeKeyboardBackend>();
  PassingHook hook_;
};

class FakeShellSide {
 public:
  platform::Shell& shell() { return shell_; }
  // Each attempt runs the shell's pending work on the calling thread before checking the
  // condition. Without that, a condition that depends on queued work would not come true.
  bool run_main_until(const std::function<bool()>& done) {
    return eventually([&] {
      shell_.run_pending();
      return done();
    });
  }

 private:
  platform::fake::FakeShell shell_;
};

class FakeProtectionSide {
 public:
  platform::DataProtection& protection() { return fake_; }

 private:
  platform::fake::FakeDataProtection fake_;
};

// The real sealing with its key in a file of the test's own (no Secret Service is asked).
class KeyFileProtectionSide {
 public:
  platform::DataProtection& protection() { return *real_; }

 private:
  // Has to stay above the protection object, whose initialiser takes the key file's path from it.
  // It is also destroyed last, so the directory outlasts its user.
  testing::TempDir dir_;
  std::shared_ptr<platform::DataProtection> real_ = platform::make_linux_data_protection(
      {.use_secret_service = false, .key_file = dir_.path() / "protection.key"});
};

class FakeAccessibilitySide {
 public:
  platform::Accessibility& accessibility() { return fake_; }
  // Puts focus on a field holding the text with from to to selected, and returns the process id
  // under which it was registered, so that the caller can ask for the same one.
  std::uint32_t focused_field(const std::string& text, int from, int to) {
    platform::fake::FakeElement e;
    e.text = text;
    e.selections = std::vector<platform::TextSpan>{{from, to}};
    fake_.set_focused(kOtherProcess, std::move(e));
    return kOtherProcess;
  }

 private:
  platform::fake::FakeAccessibility fake_;
};

class FakeInputSide {
 public:
  platform::InputSimulator& input() { return desktop_; }

 private:
  platform::fake::FakeDesktop desktop_;
};

// Each line runs a whole contract suite against one side class. A side that lacks a member the
// suite calls fails to compile.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ClipboardContract, ::testing::Types<FakeClipboardSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, WindowSystemContract, ::testing::Types<FakeWindowSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, KeyStateContract, ::testing::Types<FakeKeySide>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ShellContract, ::testing::Types<FakeShellSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, AccessibilityContract, ::testing::Types<FakeAccessibilitySide>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, InputSimulatorContract, ::testing::Types<FakeInputSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, DataProtectionContract, ::testing::Types<FakeProtectionSide>);
// Runs the suite of the line above a second time, on the real sealing. The prefix has to differ
// from "Fake" to keep the two sets of test names apart.
INSTANTIATE_TYPED_TEST_SUITE_P(KeyFile, DataProtectionContract, ::testing::Types<KeyFileProtectionSide>);

}  // namespace
}  // namespace quilnex::testing::contract
