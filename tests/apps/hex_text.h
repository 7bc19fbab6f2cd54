// The test editor and the tests speak one line per message; texts travel as lowercase hex
// so that newlines and any bytes survive the line protocol.
#pragma once

#include <string>

namespace quilnex::testing::hex_text {

inline std::string encode(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string decode(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace quilnex::testing::hex_text
