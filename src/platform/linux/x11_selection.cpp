/*
 * Sorts selection targets by name into descriptive and text forms, and builds the set of forms in
 * which a text is offered. The UTF-8 forms carry the bytes unchanged; STRING alone is converted,
 * to Latin-1.
 */
#include "platform/linux/x11_selection.h"

#include <cstdint>
#include <vector>

#include "platform/linux/handles.h"

namespace quilnex::platform::x11 {

namespace {

std::vector<std::uint8_t> latin1(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      // The lead bytes C2 and C3 cover U+0080 to U+00FF. For C3 A9, 3 << 6 gives C0, and adding
      // the low six bits 29 gives E9.
      out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      // The continuation bytes are skipped, so a character outside Latin-1 leaves one question
      // mark: E2 82 AC becomes a single '?'.
      out.push_back('?');
      while (i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

}  // namespace

// Any name with a leading underscore counts as descriptive, so save() does not fetch such targets.
bool meta_target(const std::string& name) {
  return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY" || name.starts_with("_");
}

bool text_form(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/plain");
}

ClipboardContents text_contents(std::string_view text) {
  ClipboardContents c;
  std::vector<std::uint8_t> utf8(text.begin(), text.end());
  c.targets.push_back({"UTF8_STRING", utf8});
  c.targets.push_back({"TEXT", utf8});
  c.targets.push_back({"text/plain;charset=utf-8", utf8});
  c.targets.push_back({"STRING", latin1(text)});
  return c;
}

Atom intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::string atom_name(Display* d, Atom a) {
  // Xlib allocates the name, so it is copied into the string before XFreed releases it.
  const XFreed<char> n(XGetAtomName(d, a));
  return n ? std::string(n.get()) : std::string();
}

}  // namespace quilnex::platform::x11
