/*
 * Seals bytes as prefixed lowercase hex with a checksum, and opens them again only when shape,
 * digits and checksum agree. Input without the prefix comes back unchanged as NotSealed, while
 * input with the prefix but damaged is Rejected. Both directions count the call before anything
 * can fail.
 */
#include "platform/fake/data_protection.h"

#include <cstdint>
#include <cstdio>

namespace quilnex::platform::fake {
namespace {

std::uint32_t checksum(std::string_view s) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

util::Result<std::string, std::string> FakeDataProtection::seal(std::string_view plain) {
  ++seals;
  if (fail_seal) return util::unexpected(std::string("fake seal failure"));
  static const char* hex = "0123456789abcdef";
  std::string out(kPrefix);
  for (char c : plain) {
    // The cast keeps bytes above 0x7F from becoming a negative index; byte 0xE4 gives "e4".
    out += hex[static_cast<unsigned char>(c) >> 4];
    out += hex[static_cast<unsigned char>(c) & 15];
  }
  char sum[10];
  std::snprintf(sum, sizeof sum, ":%08x", checksum(plain));
  out += sum;
  return out;
}

Unsealed FakeDataProtection::unseal(std::string_view bytes) {
  ++unseals;
  if (bytes.substr(0, kPrefix.size()) != kPrefix) return {Unsealed::Kind::NotSealed, std::string(bytes)};
  std::string_view body = bytes.substr(kPrefix.size());
  const std::size_t colon = body.rfind(':');
  // Nine is the colon plus eight digits. The colon's index is also the hex length, so it must be
  // even for the loop to read pairs: plain "A" seals to "41:" and eight digits, giving index 2 and
  // 11 - 2 = 9.
  if (colon == std::string_view::npos || (colon % 2) != 0 || body.size() - colon != 9) {
    return {Unsealed::Kind::Rejected, "malformed fake seal"};
  }
  std::string plain;
  for (std::size_t i = 0; i < colon; i += 2) {
    const int hi = hex_digit(body[i]);
    const int lo = hex_digit(body[i + 1]);
    if (hi < 0 || lo < 0) return {Unsealed::Kind::Rejected, "malformed fake seal"};
    plain += static_cast<char>(hi * 16 + lo);
  }
  char sum[10];
  std::snprintf(sum, sizeof sum, ":%08x", checksum(plain));
  if (body.substr(colon) != sum) return {Unsealed::Kind::Rejected, "fake seal does not verify"};
  return {Unsealed::Kind::Opened, std::move(plain)};
}

ScopedDataProtection::ScopedDataProtection(std::shared_ptr<DataProtection> protection)
    : previous_(data_protection()) {
  set_data_protection(std::move(protection));
}

ScopedDataProtection::~ScopedDataProtection() { set_data_protection(previous_); }

}  // namespace quilnex::platform::fake
