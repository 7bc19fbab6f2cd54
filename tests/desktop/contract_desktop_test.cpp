// The platform seams' contracts (contract/contracts.h) against the real backends on the
// private desktop: the X11 clipboard, EWMH windows and key state, and the GTK shell. The
// same cases run against the fakes in contract/contract_test.cpp.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "contract/contracts.h"
#include "desktop/clipboard_owner.h"
#include "desktop/session.h"
#include "desktop/text_app.h"
#include "desktop/x_keys.h"
#include "platform/desktop_shell.h"
#include "platform/linux/keyboard_x11.h"
#include "support/temp_dir.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace quilnex::testing::contract {
namespace {

// The private desktop, started once for the process.
void need_desktop() {
  DesktopSession& session = DesktopSession::get();
  ASSERT_TRUE(session.ok()) << session.error();
}

// The first base of each side, so that the desktop is up before its members are made.
struct OnThePrivateDesktop {
  OnThePrivateDesktop() { need_desktop(); }
};

const char* selection_name(Selection which) { return which == Selection::Primary ? "PRIMARY" : "CLIPBOARD"; }

// Waits (at most 5 s) until nobody owns the selection.
bool wait_unowned(Selection which) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Atom sel = XInternAtom(d, selection_name(which), False);
  const bool gone = eventually([&] { return XGetSelectionOwner(d, sel) == 0; });
  XCloseDisplay(d);
  return gone;
}

class X11ClipboardSide : OnThePrivateDesktop {
 public:
  platform::Clipboard& clipboard() { return *clip_; }
  void another_program_copies(std::vector<ClipboardTarget> forms, Selection which) {
    std::vector<ClipboardOwner::Form> owned;
    for (ClipboardTarget& t : forms) owned.emplace_back(std::move(t.name), std::move(t.data));
    auto& owner = which == Selection::Primary ? primary_owner_ : clipboard_owner_;
    owner = std::make_unique<ClipboardOwner>(std::move(owned), selection_name(which));
    ASSERT_TRUE(owner->owns());
  }
  void nobody_owns(Selection which) {
    auto& owner = which == Selection::Primary ? primary_owner_ : clipboard_owner_;
    owner.reset();
    ASSERT_TRUE(wait_unowned(which));
  }
  std::optional<std::string> another_program_reads(Selection which) {
    auto got = ClipboardOwner::fetch("UTF8_STRING", selection_name(which));
    if (!got) return std::nullopt;
    return std::string(got->begin(), got->end());
  }

 private:
  std::shared_ptr<platform::Clipboard> clip_ = platform::clipboard();
  std::unique_ptr<ClipboardOwner> clipboard_owner_, primary_owner_;
};

class X11WindowSide : OnThePrivateDesktop {
 public:
  X11WindowSide() { display_ = XOpenDisplay(nullptr); }
  ~X11WindowSide() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  platform::WindowSystem& windows() { return *windows_; }
  platform::WindowId open_window(const std::string& title, platform::WindowClass cls, bool names_process) {
    if (display_ == nullptr) return 0;
    Display* d = display_;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 120, 0, 0, 0xffffff);
    XSelectInput(d, w, StructureNotifyMask);
    XClassHint hint{cls.instance.data(), cls.name.data()};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, "fallback title");
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    if (names_process) {
      long pid = static_cast<long>(::getpid());
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XMapWindow(d, w);
    XFlush(d);
    // Shown once the window manager has mapped it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool mapped = false; !mapped && std::chrono::steady_clock::now() < deadline;) {
      XEvent ev;
      if (XCheckTypedWindowEvent(d, w, MapNotify, &ev)) {
        mapped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return w;
  }
  void close_window(platform::WindowId id) {
    XDestroyWindow(display_, static_cast<Window>(id));
    XSync(display_, False);
  }
  std::uint32_t window_process() const { return static_cast<std::uint32_t>(::getpid()); }
  std::string window_process_name() const { return std::filesystem::read_symlink("/proc/self/exe").filename(); }

 private:
  std::shared_ptr<platform::WindowSystem> windows_ = platform::windows();
  Display* display_ = nullptr;
};

class X11KeySide : OnThePrivateDesktop {
 public:
  // GTK in the process, as the program has it.
  X11KeySide() { EXPECT_TRUE(platform::init_toolkit()); }
  ~X11KeySide() {
    stop_hook();
    for (std::uint32_t vk : {kVkA, kVkB, kVkRightAlt}) user_presses(vk, false);
  }
  std::unique_ptr<platform::KeyState> open_key_state() { return backend_->open_key_state(); }
  void user_presses(std::uint32_t vk, bool down) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const KeySym sym = vk == kVkA ? XK_a : vk == kVkB ? XK_b : XK_Alt_R;
    const unsigned keycode = XKeysymToKeycode(d, sym);
    XCloseDisplay(d);
    keys_.send(keycode, down);
  }
  void start_hook() {
    const std::string failed = hook_.start(*backend_);
    ASSERT_EQ(failed, "");
  }
  void stop_hook() { hook_.stop(); }

 private:
  std::shared_ptr<platform::KeyboardBackend> backend_ = platform::x11::make_keyboard_backend();
  XKeys keys_;
  PassingHook hook_;
};

// AT-SPI through the probe process, reading the GTK test editor's entry.
class AtspiSide : OnThePrivateDesktop {
 public:
  platform::Accessibility& accessibility() { return *a11y_; }
  std::uint32_t focused_field(const std::string& text, int from, int to) {
    EXPECT_TRUE(app_.ok());
    EXPECT_TRUE(app_.focus("entry"));
    EXPECT_TRUE(app_.set("entry", text));
    EXPECT_TRUE(app_.select("entry", from, to));
    return static_cast<std::uint32_t>(app_.pid());
  }

 private:
  TextApp app_{"Quilnex Contract Editor"};
  std::shared_ptr<platform::Accessibility> a11y_ = platform::atspi_accessibility();
};

// XTest's simulated keys, with GTK in the process as the program has it.
class XTestInputSide : OnThePrivateDesktop {
 public:
  XTestInputSide() { EXPECT_TRUE(platform::init_toolkit()); }
  ~XTestInputSide() { (void)input_->key(kVkLeftShift, false); }
  platform::InputSimulator& input() { return *input_; }

 private:
  std::shared_ptr<platform::InputSimulator> input_ = platform::xtest_input();
};

class GtkShellSide : OnThePrivateDesktop {
 public:
  // The web views' environment is put in place before the test starts threads, as the
  // program does first thing: the shell's start would otherwise set it beside them.
  GtkShellSide() { platform::prepare_toolkit_environment(); }
  // One shell for the process, made on the test's (main) thread.
  platform::Shell& shell() {
    static TempDir runtime;
    static std::shared_ptr<platform::Shell> shell = [] {
      platform::DesktopShellConfig config;
      config.serve = [](const std::string&) -> util::Result<platform::PageResponse, std::string> {
        return util::unexpected(std::string("no pages"));
      };
      config.runtime_dir = runtime.path().string();
      auto made = platform::create_desktop_shell(std::move(config), {});
      EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
      return made.ok() ? *made : nullptr;
    }();
    if (!shell) throw std::runtime_error("no desktop shell");
    return *shell;
  }
  bool run_main_until(const std::function<bool()>& done) {
    return eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return done();
    });
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(OnDesktop, ClipboardContract, ::testing::Types<X11ClipboardSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(OnDesktop, AccessibilityContract, ::testing::Types<AtspiSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(OnDesktop, InputSimulatorContract, ::testing::Types<XTestInputSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(OnDesktop, WindowSystemContract, ::testing::Types<X11WindowSide>);
INSTANTIATE_TYPED_TEST_SUITE_P(OnDesktop, KeyStateContract, ::testing::Types<X11KeySide>);
INSTANTIATE_TYPED_TEST_SUITE_P(OnDesktop, ShellContract, ::testing::Types<GtkShellSide>);

}  // namespace

// Data protection needs no desktop: both its sides run in the unit tests.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DataProtectionContract);

}  // namespace quilnex::testing::contract
