// The program's own X connections with GTK started in the process, as the program has it:
// GTK's start replaces Xlib's process-wide error and I/O error handlers. A failed request of
// ours still reaches the trap that waits for it, core and extension errors alike, and losing
// a connection of ours ends only that connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "desktop/session.h"
#include "platform/desktop_shell.h"
#include "platform/linux/x11.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

namespace quilnex::platform::x11 {
namespace {

constexpr Window kNoSuchWindow = 0x1fffff;

class OnDesktopX11Errors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& session = quilnex::testing::DesktopSession::get();
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(init_toolkit());
  }
};

TEST_F(OnDesktopX11Errors, EachFailedRequestReachesItsTrap) {
  Display* other = open_display();
  ASSERT_NE(other, nullptr);
  constexpr int kF6 = 72;
  ASSERT_TRUE([&] {
    ErrorTrap trap(other);
    XGrabKey(other, kF6, AnyModifier, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    return trap.sync() == 0;
  }());
  struct Case {
    const char* what;
    std::function<void(Display*)> request;
    int error;  // 0: any error
  };
  const Case cases[] = {
      {"a property of a window that is gone",
       [](Display* d) {
         XChangeProperty(d, kNoSuchWindow, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                         reinterpret_cast<const unsigned char*>("x"), 1);
       },
       BadWindow},
      {"the attributes of a window that is gone",
       [](Display* d) {
         XWindowAttributes a;
         (void)XGetWindowAttributes(d, kNoSuchWindow, &a);
       },
       BadWindow},
      {"a key another client holds",
       [](Display* d) {
         XGrabKey(d, kF6, AnyModifier, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
       },
       BadAccess},
      // An extension's own error code (XInput's BadDevice).
      {"a device that does not exist",
       [](Display* d) { (void)XOpenDevice(d, 250); },
       0},
  };
  for (bool own_thread : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (own_thread ? " (the thread's connection)" : " (a connection of its own)"));
      int got = -1;
      auto run = [&] {
        Display* d = own_thread ? thread_display() : open_display();
        ASSERT_NE(d, nullptr);
        {
          ErrorTrap trap(d);
          c.request(d);
          got = trap.sync();
        }
        // The connection goes on working.
        ErrorTrap trap(d);
        XSync(d, False);
        EXPECT_EQ(trap.sync(), 0);
        EXPECT_FALSE(broken(d));
        if (!own_thread) close_display(d);
      };
      std::thread(run).join();
      if (c.error != 0) {
        EXPECT_EQ(got, c.error);
      } else {
        EXPECT_GT(got, 0);
      }
    }
  }
  close_display(other);
}

// A connection of ours broken from outside (another client kills its resources): the
// process goes on, the connection reads as lost, and a thread's connection is opened again.
TEST_F(OnDesktopX11Errors, ALostConnectionEndsOnlyThatConnection) {
  std::thread([] {
    Display* d = thread_display();
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSync(d, False);
    Display* killer = open_display();
    ASSERT_NE(killer, nullptr);
    XKillClient(killer, w);
    XSync(killer, False);
    close_display(killer);
    // The next round trip finds the connection closed.
    XSync(d, False);
    EXPECT_TRUE(broken(d));
    Display* again = thread_display();
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(broken(again));
    ErrorTrap trap(again);
    XSync(again, False);
    EXPECT_EQ(trap.sync(), 0);
  }).join();
}

}  // namespace
}  // namespace quilnex::platform::x11
