// Fetching a selection's content from another owner: one form (a conversion into a
// property of our window, INCR transfers included, bounded in size and time), the text, or
// every form it offers, the text forms first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_selection.h"
#include "util/result.h"

namespace quilnex::platform::x11 {

class SelectionFetcher {
 public:
  // Waits for the answers through `waiter`, which serves every other event meanwhile.
  explicit SelectionFetcher(EventWaiter& waiter) : waiter_(waiter) {}
  // The window the answers come to (the owner thread's).
  void set_window(Window w) { window_ = w; }

  // The content of `selection` as `target`, at most `max_bytes` of it; nullopt when the
  // owner has no such form. Error: nobody answered in time, or the form is too large.
  util::Result<std::optional<std::vector<std::uint8_t>>, std::string> fetch(Display* d, Atom selection, Atom target,
                                                                             SelectionClock::time_point deadline,
                                                                             std::size_t max_bytes);
  // The text of `selection` (UTF8_STRING, else STRING); `failed` is set when its owner did
  // not answer.
  std::optional<std::string> fetch_text(Display* d, Atom selection, SelectionClock::time_point deadline, bool& failed);
  // Every form the owner of `selection` offers: the text forms first, then the others; a
  // form that is too large or does not come in time is left out alone.
  util::Result<ClipboardContents, std::string> save(Display* d, Atom selection);

 private:
  Atom property(Display* d);
  void abandon_property();
  std::vector<std::uint8_t> take_property(Display* d, Atom prop, Atom* type, bool remove);

  EventWaiter& waiter_;
  Window window_ = 0;
  Atom property_ = None;
  unsigned property_generation_ = 0;
};

}  // namespace quilnex::platform::x11
