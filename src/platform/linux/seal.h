// The sealed form of data protection: AES-256-GCM under a 32-byte key, with a header that
// names where the key lives (the magic "QNXSEAL1" and the key source, authenticated with the
// text), a random 12-byte nonce and the 16-byte tag. The key, wiped from memory when dropped,
// and its text form in the Secret Service.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.h"
#include "util/result.h"

namespace quilnex::platform::sealing {

inline constexpr std::string_view kMagic = "QNXSEAL1";
inline constexpr std::size_t kHeaderSize = kMagic.size() + 1;  // magic and key source
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// The key, wiped from memory when dropped.
class Key {
 public:
  Key() = default;
  Key(const Key& o) : bytes_(o.bytes_) {}
  Key& operator=(const Key& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeySize; }

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

std::optional<Key> random_key();

// The key as it is kept in the Secret Service: 64 lower-case hex digits.
std::string key_to_hex(const Key& k);
std::optional<Key> key_from_hex(std::string_view text);

util::Result<std::string, std::string> aes_seal(const Key& key, SealKeySource source, std::string_view plain);
Unsealed aes_open(const Key& key, std::string_view sealed);
Unsealed rejected(std::string why);

}  // namespace quilnex::platform::sealing
