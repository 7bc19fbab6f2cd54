// The ground rules every X11 backend follows: XInitThreads before anything else, an own
// connection per thread (never GDK's), X errors that never end the process, and a lost
// connection that only ends the connection.
#pragma once

#include <string>

#include "util/result.h"

struct _XDisplay;

namespace quilnex::platform::x11 {

// Once per process, before any other Xlib call: XInitThreads and the non-fatal error
// handlers (which pass errors of connections that are not ours to the handler installed
// before). The errors of a connection of ours (open_display) reach its ErrorTrap whatever
// process-wide handler is installed later.
void init();

// After GTK's start, which replaces the process's Xlib I/O error handler with one that ends
// the process for any lost connection: puts ours back in front, so losing a connection of
// ours ends only the code that used it, and hands GTK's own connection on to GTK's handler.
void reclaim_io_error_handler();

// Another program may destroy a window of ours (xdotool windowclose does XDestroyWindow); until
// the toolkit has read of it, its requests about the window fail, and GTK ends the process
// for any error it did not trap. From this call on, a BadWindow or BadDrawable naming
// `window`, or any other window the toolkit made on its connection `d` (the client leader,
// hidden and tray windows), is dropped (logged once per window): the window is ours and is
// never destroyed by us while we still name it, so such an error can only mean that it is
// gone. So is a RENDER BadPicture naming a picture of that connection, which the X server
// freed with its window. Other errors go on to the handlers as before.
void tolerate_outside_destroy(_XDisplay* d, unsigned long window);

// The calling thread's own connection to $DISPLAY, opened on first use and closed when
// the thread ends; opened again after it was lost. nullptr when there is no X server.
_XDisplay* thread_display();

// A connection made ready ahead of need, for a thread whose first queries are in a hurry:
// each dictation's stop runs on a new thread, whose first query would otherwise wait for
// a connection's setup (several round trips, and milliseconds on a loaded machine).
// adopt_ready_display makes the connection opened ahead (if one is there) the calling
// thread's own when the thread has none yet; the next one is opened, on a thread of its
// own, when the calling thread ends. Every preparation added runs on each connection
// opened ahead before it is handed over. Answers whether the calling thread's connection
// was made ready ahead.
bool adopt_ready_display();
void add_display_preparation(void (*prepare)(_XDisplay*));

// Opens a connection to `name` (nullptr: $DISPLAY) that follows the rules (errors
// recorded, loss not fatal); nullptr when there is no X server. Close it with
// close_display.
_XDisplay* open_display(const char* name = nullptr);
void close_display(_XDisplay* d);
// Whether the connection was lost.
bool broken(_XDisplay* d);

// Collects the X errors of requests made on `d` while it lives. One trap at a time per
// connection.
class ErrorTrap {
 public:
  explicit ErrorTrap(_XDisplay* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to have handled every request so far; the first error code since
  // the trap was set, or 0.
  int sync();

 private:
  _XDisplay* d_;
  unsigned long serial_;
};

// Start-up check of the desktop session: an error naming DISPLAY when no X server can be
// reached; a Warn when the session is Wayland, where only X11 (XWayland) windows are seen.
util::Result<void, std::string> check_session();

}  // namespace quilnex::platform::x11
