// Serving the selections we own: what each selection serves, the paste's target that is
// served a content of its own, and the answer to one request (the list of forms, the time
// we took the selection, one form or several at once, a large form through INCR, one
// chunk each time the requestor deletes its property).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/x11_selection.h"
#include "platform/linux/x11_xres.h"

namespace quilnex::platform::x11 {

// A paste's target: the program that is served `contents` instead of what every other
// program gets.
struct TargetView {
  ClientOf client;
  // The target window's process as the window says (_NET_WM_PID).
  std::uint32_t window_pid = 0;
  ClipboardContents contents;

  // Whether a request from `c` is the target program's: its X client, its process, or a
  // helper process of that program (proc::belongs_to_program).
  bool is(const ClientOf& c) const;
};

class SelectionServer {
 public:
  // What each selection serves every program, by its index.
  std::array<ClipboardContents, 2> serving;
  // The server time at which we took each selection.
  std::array<Time, 2> owned_since{CurrentTime, CurrentTime};
  // A paste's target and what it is served, per selection.
  std::array<std::optional<TargetView>, 2> targets;

  // Answers `req` for the selection `which` with `contents`: the property the reply names
  // (None when it could not be converted). `content` is set when a form of the content
  // (not the list of forms) went out.
  Atom answer(Display* d, const XSelectionRequestEvent& req, std::size_t which, const ClipboardContents& contents,
              bool& content);
  // The requestor deleted `prop` on `w`: the next chunk of an INCR transfer goes out.
  void continue_outgoing(Display* d, Window w, Atom prop);
  // Gives up the INCR transfers whose requestor stopped taking chunks.
  void expire_outgoing();
  // Whether an INCR transfer is under way.
  bool sending() const { return !outgoing_.empty(); }

 private:
  // An INCR transfer to a requestor in progress.
  struct Outgoing {
    Window requestor;
    Atom property;
    Atom type;
    std::vector<std::uint8_t> data;
    std::size_t sent = 0;
    SelectionClock::time_point deadline;
  };

  bool convert(Display* d, Window requestor, Atom prop, Atom target, const ClipboardContents& serving, bool& content,
               std::size_t which);
  bool convert_multiple(Display* d, Window requestor, Atom prop, const ClipboardContents& serving, bool& content,
                        std::size_t which);
  void send_data(Display* d, Window requestor, Atom prop, Atom type, const std::vector<std::uint8_t>& data);

  std::vector<Outgoing> outgoing_;
};

}  // namespace quilnex::platform::x11
