/*
 * Turns text into a sealed string and back with OpenSSL, and makes, writes out and parses the key
 * for it. aes_seal lays header, nonce, ciphertext and tag in one buffer, and aes_open works from
 * the same offsets, so the two must change together. sealed_key_source reads just the header and
 * needs no key, so a caller can learn where the key lives before calling aes_open. Failures come
 * back as values, and the calls share no state.
 */
#include "platform/linux/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace quilnex::platform {
namespace sealing {
namespace {

// Frees the context on every return path. EVP_CIPHER_CTX_free accepts null, so a failed allocation
// needs only the c.ctx test that starts each chain.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::optional<Key> random_key() {
  Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::nullopt;
  return k;
}

// The key as it is kept in the Secret Service: 64 lower-case hex digits.
std::string key_to_hex(const Key& k) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(k.size() * 2);
  for (std::size_t i = 0; i < k.size(); ++i) {
    out += hex[k.data()[i] >> 4];
    out += hex[k.data()[i] & 15];
  }
  return out;
}

std::optional<Key> key_from_hex(std::string_view text) {
  // The exact length keeps the highest index read below, 2 * 31 + 1 = 63, inside the text.
  if (text.size() != kKeySize * 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits are refused too, since key_to_hex writes lower case.
    return -1;
  };
  Key k;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "a7" gives 10 * 16 + 7 = 167.
    k.data()[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return k;
}

util::Result<std::string, std::string> aes_seal(const Key& key, SealKeySource source,
                                                std::string_view plain) {
  // OpenSSL takes lengths as int; this bound keeps both the casts below and the whole sealed size
  // within INT_MAX.
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kHeaderSize - kNonceSize - kTagSize) {
    return util::unexpected(std::string("data too large to seal"));
  }
  // A 5-byte text takes 9 + 12 + 5 + 16 = 42 bytes: nonce at 9, ciphertext at 21, tag at 26.
  std::string out(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(bytes, kMagic.data(), kMagic.size());
  bytes[kMagic.size()] = static_cast<unsigned char>(source);
  unsigned char* nonce = bytes + kHeaderSize;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  // Drawn anew for each seal, because GCM loses its protection when a nonce repeats under one key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return util::unexpected(std::string("no random nonce"));
  }
  CipherCtx c;
  int len = 0;
  int tail = 0;
  // The order matters: the nonce length is set before the nonce is given, the header goes in with
  // a null output as authenticated data before the text, and the tag exists only after the final
  // step.
  const bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes, static_cast<int>(kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, cipher + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return util::unexpected(std::string("encryption failed"));
  return out;
}

Unsealed rejected(std::string why) { return Unsealed{Unsealed::Kind::Rejected, std::move(why)}; }

// The magic is not compared here; a changed header byte fails the tag check instead.
Unsealed aes_open(const Key& key, std::string_view sealed) {
  // Exactly 37 bytes passes: that is an empty text sealed. The check also keeps the subtraction
  // for cipher_size from wrapping.
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize) return rejected("sealed data cut short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + kHeaderSize;
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
  if (cipher_size > static_cast<std::size_t>(INT_MAX)) return rejected("sealed data too large");
  unsigned char tag[kTagSize];
  std::memcpy(tag, cipher + cipher_size, kTagSize);
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  int tail = 0;
  // Decrypted bytes reach the buffer before the tag is compared, which happens in the final step,
  // so none may be used until the whole chain succeeds.
  const bool ok =
      c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes, static_cast<int>(kHeaderSize)) == 1 &&
      EVP_DecryptUpdate(c.ctx, out, &len, cipher, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, out + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return rejected("sealed data does not verify (altered, cut, or sealed with another key)");
  }
  return Unsealed{Unsealed::Kind::Opened, std::move(plain)};
}

}  // namespace sealing

std::optional<SealKeySource> sealed_key_source(std::string_view bytes) {
  using sealing::kHeaderSize, sealing::kMagic;
  // The size test comes first so that the source byte after the magic exists.
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const auto b = static_cast<unsigned char>(bytes[kMagic.size()]);
  if (b == static_cast<unsigned char>(SealKeySource::SecretService)) return SealKeySource::SecretService;
  if (b == static_cast<unsigned char>(SealKeySource::KeyFile)) return SealKeySource::KeyFile;
  return std::nullopt;
}

}  // namespace quilnex::platform
