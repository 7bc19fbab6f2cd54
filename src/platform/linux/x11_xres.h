// Which program a window belongs to, as the X server knows it: the window's X client (the
// base of the client's resource ids) and, through the X-Resource extension (1.2), that
// client's process. Without the extension the client is told by the server's default
// resource mask alone.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace quilnex::platform::x11 {

struct ClientOf {
  XID base = 0;
  std::uint32_t pid = 0;  // 0 when the server does not tell
};

class ClientLookup {
 public:
  // Looks for the extension on `d` (and the server's resource mask); says in the log when
  // it is missing.
  void open(Display* d);
  // The program of `window`: its client's resource base and process.
  ClientOf client_of(Display* d, Window window) const;

 private:
  bool xres_ = false;
  // The resource ids a client gets, when no X-Resource extension tells the server's mask:
  // the X server's own default (256 clients, 2^21 ids each).
  XID resource_mask_ = 0x1FFFFF;
};

}  // namespace quilnex::platform::x11
