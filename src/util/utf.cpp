/*
 * Measures, cuts and converts text, mostly by stepping through UTF-8 with one shared decoder. For
 * a malformed sequence the decoder answers U+FFFD and the bytes to skip, at least one, so the
 * loops built on it move forward and agree on what one character is. The two byte-limited cuts do
 * without it and look only at continuation bits. Code points become UTF-8 again in append_utf8,
 * which replaces what cannot be encoded.
 */
#include "util/utf.h"

#include <cstdint>

namespace quilnex::util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;       // the code point, or U+FFFD for an invalid sequence
  std::size_t len;   // bytes taken, at least 1
  // Tells a malformed sequence from a real U+FFFD in the text, which has the same cp.
  bool valid = true;
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence starting at s[i] (i < s.size()). An invalid sequence yields
// U+FFFD and takes exactly its maximal subpart: the longest run of bytes that starts a
// well-formed sequence, or one byte when not even the first byte can start one. The
// allowed range of the second byte excludes overlong forms (E0, F0), surrogates (ED) and
// values past U+10FFFF (F4).
Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};

  std::size_t need;  // continuation bytes that must follow
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};  // continuation byte, C0/C1 or F5..FF
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {kReplacement, len, false};
    const auto b = static_cast<unsigned char>(s[i + len]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // The offending byte is not counted in len, so the next call starts on it: E2 82 41 gives
    // U+FFFD with len 2, then "A".
    if (b < min || b > max) return {kReplacement, len, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len};
}

std::size_t utf16_units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

}  // namespace

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  // s[end] is the first byte left out, in range because max_bytes is below the size. While it is a
  // continuation byte the cut would split a character, so it moves back: C3 A9 with max_bytes 1
  // ends at 0.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
  return s.substr(0, end);
}

std::string_view utf8_suffix(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  // The cut moves forward here, so the result never exceeds max_bytes; it is empty when only
  // continuation bytes are left.
  std::size_t begin = s.size() - max_bytes;
  while (begin < s.size() && is_continuation(static_cast<unsigned char>(s[begin]))) ++begin;
  return s.substr(begin);
}

std::string utf16_prefix(std::string_view s, std::size_t units) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < s.size() && taken < units;) {
    const Decoded d = decode(s, i);
    if (taken + utf16_units(d.cp) > units) {
      // Only the high surrogate of this pair fits: alone it stands for U+FFFD.
      append_utf8(out, kReplacement);
      // U+FFFD is one unit itself, so the result still has exactly the units asked for.
      break;
    }
    append_utf8(out, d.cp);
    taken += utf16_units(d.cp);
    i += d.len;
  }
  return out;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    n += utf16_units(d.cp);
    i += d.len;
  }
  return n;
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

std::string_view utf8_char_prefix(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) i += decode(s, i).len;
  return s.substr(0, i);
}

std::size_t utf8_valid_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A shortcut for ASCII; the decoder would take the same single byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (!d.valid) return i;
    i += d.len;
  }
  return i;
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_length(s) == s.size(); }

std::string to_valid_utf8(std::string_view bytes) {
  const std::size_t valid = utf8_valid_length(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string out;
  // A single invalid byte grows into the three bytes of U+FFFD, two more than before; with more of
  // them the string may have to grow again.
  out.reserve(bytes.size() + 2);
  out.append(bytes.substr(0, valid));
  // Starts at the first invalid sequence, as everything before it was copied unchanged.
  for (std::size_t i = valid; i < bytes.size();) {
    const Decoded d = decode(bytes, i);
    append_utf8(out, d.cp);
    i += d.len;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: a sequence never gives more units than it has bytes, four bytes giving
  // two.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.cp >= 0x10000) {
      // The 20 bits left are split in halves: U+1F600 leaves 0xF600, which gives 0xD800 + 0x3D =
      // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = d.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.cp));
    }
    i += d.len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      // The low surrogate was used up with the high one and must not be read again as unpaired.
      ++i;
    } else {
      append_utf8(out, u);  // an unpaired surrogate becomes U+FFFD there
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Done before the length is chosen, so that a replaced value is written as the three bytes EF BF
  // BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  // The size serves as "nothing found yet", since no character can begin there.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    // An invalid sequence counts as text, so a stray A0 byte at either end is kept while a
    // well-formed U+00A0 (C2 A0) is trimmed.
    if (!(d.valid && is_unicode_white_space(d.cp))) {
      if (begin == s.size()) begin = i;
      // Moves past every character that is kept, so blanks between words stay and only those after
      // the last one fall away.
      end = i + d.len;
    }
    i += d.len;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace quilnex::util
