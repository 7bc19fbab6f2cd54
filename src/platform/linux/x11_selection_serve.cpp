/*
 * Turns one selection request into property writes on the requestor's window and returns the
 * property to name in the reply. A request goes from answer to convert, directly or once per pair
 * of a MULTIPLE list, and content that fits in one request is written at once. Larger content is
 * queued in outgoing_, which continue_outgoing advances one chunk per deleted property until an
 * empty write ends the transfer. expire_outgoing must be called now and then, since nothing else
 * drops a transfer that stalls.
 */
#include "platform/linux/x11_selection_serve.h"

#include <X11/Xatom.h>

#include <algorithm>

#include "platform/linux/handles.h"
#include "platform/linux/process_tree.h"
#include "platform/linux/x11.h"

namespace quilnex::platform::x11 {

namespace {

using Clock = SelectionClock;
using namespace std::chrono_literals;

const ClipboardTarget* find(const ClipboardContents& serving, const std::string& target) {
  for (const ClipboardTarget& t : serving.targets) {
    if (t.name == target && !meta_target(t.name)) return &t;
  }
  return nullptr;
}

}  // namespace

// The X client's resource base is compared first because it settles the match even when no process
// is known. Zero means unknown here, so two unknown values never count as a match.
bool TargetView::is(const ClientOf& c) const {
  if (c.base != 0 && c.base == client.base) return true;
  if (c.pid == 0) return false;
  if (c.pid == client.pid || c.pid == window_pid) return true;
  if (window_pid != 0 && proc::belongs_to_program(c.pid, window_pid)) return true;
  // The client's process is tried only when it differs from the window's, whose helpers the line
  // before has already checked.
  return client.pid != 0 && client.pid != window_pid && proc::belongs_to_program(c.pid, client.pid);
}

Atom SelectionServer::answer(Display* d, const XSelectionRequestEvent& req, std::size_t which,
                             const ClipboardContents& contents, bool& content) {
  // Old clients may leave the property as None; the target's own name then serves as the property.
  // MULTIPLE has no such fallback, as its property must already hold the list.
  const Atom prop = req.property == None ? req.target : req.property;
  if (req.target == intern(d, "MULTIPLE")) {
    // A list of (target, property) pairs on the requestor's property, each converted
    // into its property; a pair that cannot be gets None (a clipboard manager saving
    // the clipboard asks so).
    if (req.property != None && convert_multiple(d, req.requestor, req.property, contents, content, which)) {
      return req.property;
    }
    return None;
  }
  return convert(d, req.requestor, prop, req.target, contents, content, which) ? prop : None;
}

// Converts `serving` as `target` into `prop` on `requestor`; whether it could. `content`
// is set when a form of the content (not the list of forms) went out.
bool SelectionServer::convert(Display* d, Window requestor, Atom prop, Atom target, const ClipboardContents& serving,
                              bool& content, std::size_t which) {
  const std::string name = atom_name(d, target);
  if (name == "TIMESTAMP") {
    // When we took the selection, as owners answer.
    const long since = static_cast<long>(owned_since[which]);
    // Xlib reads format 32 data as longs, so the value passed must be a long even where that is 8
    // bytes wide.
    XChangeProperty(d, requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&since),
                    1);
    return true;
  }
  if (name == "TARGETS") {
    std::vector<Atom> atoms = {intern(d, "TARGETS"), intern(d, "TIMESTAMP"), intern(d, "MULTIPLE")};
    for (const ClipboardTarget& t : serving.targets) {
      if (!meta_target(t.name)) atoms.push_back(intern(d, t.name.c_str()));
    }
    XChangeProperty(d, requestor, prop, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    return true;
  }
  const ClipboardTarget* t = find(serving, name);
  if (t == nullptr) return false;
  send_data(d, requestor, prop, target, t->data);
  // Only ever set, never cleared: the caller must start it at false, and one content form among
  // several MULTIPLE pairs is enough to set it.
  content = true;
  return true;
}

bool SelectionServer::convert_multiple(Display* d, Window requestor, Atom prop, const ClipboardContents& serving,
                                       bool& content, std::size_t which) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  XFreed<unsigned char> raw;
  if (XGetWindowProperty(d, requestor, prop, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after,
                         raw.out()) != Success ||
      !raw || format != 32) {
    return false;
  }
  // Format 32 comes as longs, whatever their size on the wire.
  const auto* longs = reinterpret_cast<const unsigned long*>(raw.get());
  std::vector<Atom> pairs(longs, longs + n);
  raw.reset();
  // Stopping at i + 1 leaves an unpaired last atom alone and copes with an empty list.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == intern(d, "MULTIPLE") || pairs[i + 1] == None ||
        !convert(d, requestor, pairs[i + 1], pairs[i], serving, content, which)) {
      pairs[i + 1] = None;
    }
  }
  // The list goes back with its failed pairs marked, so the request as a whole succeeds even if no
  // pair did.
  XChangeProperty(d, requestor, prop, type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(pairs.data()),
                  static_cast<int>(pairs.size()));
  return true;
}

void SelectionServer::send_data(Display* d, Window requestor, Atom prop, Atom type, const std::vector<std::uint8_t>& data) {
  // The maximum request size counts 4-byte units, and 1024 bytes are kept back for the request's
  // header: 65535 units give chunks of 261116 bytes.
  const std::size_t chunk = std::max<long>(XMaxRequestSize(d) * 4 - 1024, 4096);
  if (data.size() <= chunk) {
    XChangeProperty(d, requestor, prop, type, 8, PropModeReplace, data.data(), static_cast<int>(data.size()));
    return;
  }
  // Too large for one request: INCR, one chunk each time the requestor deletes the
  // property.
  long size = static_cast<long>(data.size());
  // Selected before the property is written, so that the requestor's first deletion cannot be
  // missed.
  XSelectInput(d, requestor, PropertyChangeMask);
  XChangeProperty(d, requestor, prop, intern(d, "INCR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                  1);
  // The transfer keeps its own copy of the data, so the clipboard may change while chunks are
  // still going out.
  outgoing_.push_back({requestor, prop, type, data, 0, Clock::now() + 5s});
}

void SelectionServer::continue_outgoing(Display* d, Window w, Atom prop) {
  for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
    if (it->requestor != w || it->property != prop) continue;
    const std::size_t chunk = std::max<long>(XMaxRequestSize(d) * 4 - 1024, 4096);
    // With chunks of 261116, 600000 bytes go out as 261116, 261116 and 77768; the next deletion
    // finds nothing left, and the resulting zero-length write tells the requestor that the data is
    // complete.
    std::size_t n = std::min(chunk, it->data.size() - it->sent);
    ErrorTrap trap(d);
    XChangeProperty(d, w, prop, it->type, 8, PropModeReplace, it->data.data() + it->sent, static_cast<int>(n));
    it->sent += n;
    // Each chunk renews the limit, so a slow requestor may take any total time as long as no
    // single wait exceeds 5 seconds.
    it->deadline = Clock::now() + 5s;
    if (n == 0) {
      XSelectInput(d, w, NoEventMask);
      outgoing_.erase(it);
    }
    trap.sync();
    return;
  }
}

void SelectionServer::expire_outgoing() {
  std::erase_if(outgoing_, [](const Outgoing& o) { return Clock::now() > o.deadline; });
}

}  // namespace quilnex::platform::x11
