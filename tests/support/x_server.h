// A private X server (Xvfb) for the life of the object.
#pragma once

#include <sys/types.h>

#include <string>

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

}  // namespace quilnex::testing
