// A private X server (Xvfb) for the life of the object, and a small X client that plays
// the user's application: one focused window that records the keys it receives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quilnex::testing {

class XServer {
 public:
  // `screen` is Xvfb's screen geometry and depth.
  explicit XServer(const std::string& screen = "640x480x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or empty when Xvfb could not be started.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct ReceivedKey {
  bool press;
  unsigned keycode;
};

// Simulated keys through XTEST, from a connection of their own, with no window.
class XKeys {
 public:
  explicit XKeys(const std::string& display);
  ~XKeys();
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;
  void send(unsigned keycode, bool press);
  void tap(unsigned keycode) {
    send(keycode, true);
    send(keycode, false);
  }

 private:
  void* display_ = nullptr;  // Display*
};

// A mapped window with the keyboard focus; `keys` are what reached it.
class XApp {
 public:
  explicit XApp(const std::string& display);
  ~XApp();
  XApp(const XApp&) = delete;
  XApp& operator=(const XApp&) = delete;

  // Reads what arrived until `done` holds or `limit` passes; answers whether it held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool received(bool press, unsigned keycode) const;
  std::vector<ReceivedKey> keys;

  // Simulated keys through XTEST, from a connection of their own.
  void send(unsigned keycode, bool press);
  void tap(unsigned keycode) {
    send(keycode, true);
    send(keycode, false);
  }
  // Another program: grabs a key with the given modifiers on the root window.
  // Answers whether the server granted it.
  bool grab_elsewhere(unsigned keycode, unsigned modifiers);

 private:
  void* display_ = nullptr;  // Display*
  void* xtest_ = nullptr;    // Display*
  void* other_ = nullptr;    // Display*
  unsigned long window_ = 0;
  bool mapped_ = false;
};

}  // namespace quilnex::testing
