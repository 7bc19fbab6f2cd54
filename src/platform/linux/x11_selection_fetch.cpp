#include "platform/linux/x11_selection_fetch.h"

#include <algorithm>
#include <utility>

#include "logging/logging.h"
#include "platform/linux/handles.h"

namespace quilnex::platform::x11 {

namespace {
constexpr std::string_view kTarget = logging::targets::kClipboard;
using Clock = SelectionClock;
using namespace std::chrono_literals;
}  // namespace

util::Result<std::optional<std::vector<std::uint8_t>>, std::string> SelectionFetcher::fetch(
    Display* d, Atom selection, Atom target, Clock::time_point deadline, std::size_t max_bytes) {
  Atom prop = property(d);
  XDeleteProperty(d, window_, prop);
  XConvertSelection(d, selection, target, prop, window_, CurrentTime);
  XFlush(d);
  XEvent ev;
  if (!waiter_.wait_event(d, deadline, [&](const XEvent& e) {
        // A late answer to a fetch given up on names that fetch's property.
        return e.type == SelectionNotify && e.xselection.requestor == window_ &&
               e.xselection.selection == selection && e.xselection.target == target &&
               (e.xselection.property == prop || e.xselection.property == None);
      }, ev)) {
    abandon_property();
    return util::unexpected(std::string("the clipboard's owner did not answer"));
  }
  if (ev.xselection.property == None) return std::optional<std::vector<std::uint8_t>>();
  Atom type = None;
  // Read without deleting: for INCR, the deletion is what starts the transfer.
  std::vector<std::uint8_t> data = take_property(d, prop, &type, false);
  if (type != intern(d, "INCR")) {
    XDeleteProperty(d, window_, prop);
    if (data.size() > max_bytes) return util::unexpected(std::string("clipboard content too large"));
    return std::optional<std::vector<std::uint8_t>>(std::move(data));
  }
  // The INCR value is a lower bound of the size: a form known to be too large is not
  // transferred at all.
  if (data.size() >= sizeof(long) && static_cast<std::size_t>(*reinterpret_cast<const long*>(data.data())) > max_bytes) {
    abandon_property();
    return util::unexpected(std::string("clipboard content too large"));
  }
  // Chunks follow, each as a new value of the property, ending with an empty one.
  XDeleteProperty(d, window_, prop);
  XFlush(d);
  data.clear();
  for (;;) {
    if (!waiter_.wait_event(d, deadline, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == prop &&
                 e.xproperty.state == PropertyNewValue;
        }, ev)) {
      abandon_property();
      return util::unexpected(std::string("the clipboard's owner stopped sending"));
    }
    std::vector<std::uint8_t> chunk = take_property(d, prop, &type, true);
    if (chunk.empty()) break;
    data.insert(data.end(), chunk.begin(), chunk.end());
    if (data.size() > max_bytes) {
      abandon_property();
      return util::unexpected(std::string("clipboard content too large"));
    }
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(data));
}

std::optional<std::string> SelectionFetcher::fetch_text(Display* d, Atom selection, Clock::time_point deadline, bool& failed) {
  for (const char* t : {"UTF8_STRING", "STRING"}) {
    auto got = fetch(d, selection, intern(d, t), deadline, kClipboardBackupLimit);
    if (!got) {
      failed = true;
      return std::nullopt;
    }
    if (*got) {
      ClipboardContents c{{{t, std::move(**got)}}};
      return c.text();
    }
  }
  return std::nullopt;
}

util::Result<ClipboardContents, std::string> SelectionFetcher::save(Display* d, Atom selection) {
  const auto overall = Clock::now() + 2s;
  auto listed = fetch(d, selection, intern(d, "TARGETS"), std::min(overall, Clock::now() + 1s), 64 * 1024);
  if (!listed) return util::unexpected(listed.error());
  ClipboardContents out;
  if (!*listed) return out;
  std::vector<std::pair<std::string, Atom>> forms;
  const auto* atoms = reinterpret_cast<const Atom*>((*listed)->data());
  const std::size_t n = (*listed)->size() / sizeof(Atom);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = atom_name(d, atoms[i]);
    if (!meta_target(name)) forms.emplace_back(std::move(name), atoms[i]);
  }
  std::stable_partition(forms.begin(), forms.end(), [](const auto& f) { return text_form(f.first); });
  std::size_t total = 0;
  for (const auto& [name, target] : forms) {
    if (Clock::now() >= overall) break;  // out of time: keep what we have
    auto got = fetch(d, selection, target, std::min(overall, Clock::now() + 1s), kClipboardBackupLimit - total);
    if (!got) {
      logging::debug(kTarget, "Clipboard backup leaves out {}: {}", name, got.error());
      continue;
    }
    if (!*got) continue;
    total += (*got)->size();
    out.targets.push_back({name, std::move(**got)});
  }
  return out;
}

// The property our fetches land in. A transfer given up on may still write to its
// property later (a late answer, the next INCR chunk once the property is deleted), so
// the next fetch takes a fresh one.
Atom SelectionFetcher::property(Display* d) {
  if (property_ == None) {
    const std::string name = "_QUILNEX_SELECTION_" + std::to_string(property_generation_);
    property_ = intern(d, name.c_str());
  }
  return property_;
}
void SelectionFetcher::abandon_property() {
  property_ = None;
  ++property_generation_;
}

std::vector<std::uint8_t> SelectionFetcher::take_property(Display* d, Atom prop, Atom* type, bool remove) {
  Atom actual = None;
  int fmt = 0;
  unsigned long n = 0, after = 0;
  XFreed<unsigned char> data;
  std::vector<std::uint8_t> out;
  if (XGetWindowProperty(d, window_, prop, 0, 0x7fffffff / 4, remove ? True : False, AnyPropertyType, &actual,
                         &fmt, &n, &after, data.out()) == Success &&
      data) {
    std::size_t unit = fmt == 32 ? sizeof(long) : static_cast<std::size_t>(fmt / 8);
    out.assign(data.get(), data.get() + n * unit);
  }
  *type = actual;
  return out;
}

}  // namespace quilnex::platform::x11
