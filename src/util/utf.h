// Cutting and converting UTF-8 and UTF-16 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilnex::util {

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that begins on a character boundary.
std::string_view utf8_suffix(std::string_view s, std::size_t max_bytes);
// The text made of the first `units` UTF-16 code units of `s`; a surrogate pair cut in
// half becomes U+FFFD.
std::string utf16_prefix(std::string_view s, std::size_t units);
// Number of UTF-16 code units of `s` (each invalid sequence counts as one U+FFFD, as
// to_valid_utf8 writes it).
std::size_t utf16_length(std::string_view s);
// Number of characters (code points) of `s`; each invalid sequence counts as one.
std::size_t utf8_char_count(std::string_view s);

// The first `chars` characters of `s` (each invalid sequence counts as one character).
std::string_view utf8_char_prefix(std::string_view s, std::size_t chars);

bool is_valid_utf8(std::string_view s);
// Length of the longest prefix of `s` that is valid UTF-8: where the first invalid
// sequence begins, or the whole length.
std::size_t utf8_valid_length(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view bytes);
std::u16string utf8_to_utf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
// Appends the UTF-8 form of a code point (surrogates and values past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// `s` without leading and trailing White_Space characters (U+00A0 and U+3000 included).
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace quilnex::util
