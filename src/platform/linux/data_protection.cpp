// Data protection on Linux: AES-256-GCM (seal.h), the key in the Secret Service
// (secret_service.h) when one answers in time, else in a 0600 key file in the data folder.
#include "platform/data_protection.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "logging/logging.h"
#include "platform/data_dir.h"
#include "platform/linux/seal.h"
#include "platform/linux/secret_service.h"
#include "util/atomic_file.h"

namespace quilnex::platform {
namespace {

using sealing::aes_open;
using sealing::aes_seal;
using sealing::Key;
using sealing::kKeySize;
using sealing::kMagic;
using sealing::random_key;
using sealing::rejected;
using sealing::secret_service_key;
using sealing::session_bus_present;

// Turns plain bytes into sealed ones and back, choosing the key on the way. Sealing tries the
// Secret Service first and falls back to the key file, and the source that gave the key is passed
// to aes_seal along with it. Unsealing reads that source back from the bytes and asks it alone,
// with no fallback to the other. Key lookups run under the object's mutex, since they share the
// cached service key and the key file.
constexpr std::string_view kTarget = logging::targets::kDataProtection;

class LinuxDataProtection final : public DataProtection {
 public:
  explicit LinuxDataProtection(LinuxDataProtectionOptions o) : options_(std::move(o)) {}

  util::Result<std::string, std::string> seal(std::string_view plain) override {
    std::lock_guard lock(mu_);
    if (auto why = service_out_of_reach()) {
      logging::debug(kTarget, "No Secret Service ({}); sealing with the key file", *why);
    } else {
      auto from_service = service_key(/*create=*/true);
      // Two layers to test: the outer result tells whether the lookup worked, the inner optional
      // whether a key came back. Both must hold before the double dereference.
      if (from_service && from_service->has_value()) {
        return aes_seal(**from_service, SealKeySource::SecretService, plain);
      }
      logging::info(kTarget, "Secret Service unavailable ({}); sealing with the key file",
                    from_service ? std::string("it keeps no key") : from_service.error());
    }
    auto from_file = file_key(/*create=*/true);
    // With create set, file_key gives a key or an error, not an empty optional, so testing the
    // outer result is enough here.
    if (!from_file) return util::unexpected(from_file.error());
    return aes_seal(**from_file, SealKeySource::KeyFile, plain);
  }

  Unsealed unseal(std::string_view bytes) override {
    const std::optional<SealKeySource> source = sealed_key_source(bytes);
    if (!source) {
      // Bytes that carry the magic but no known source are refused; without it they go back
      // unchanged as NotSealed. Input shorter than the magic is fine: substr clips it and the
      // comparison fails.
      if (bytes.substr(0, kMagic.size()) == kMagic) return rejected("unknown key source");
      return Unsealed{Unsealed::Kind::NotSealed, std::string(bytes)};
    }
    std::lock_guard lock(mu_);
    util::Result<std::optional<Key>, std::string> key = std::optional<Key>{};
    if (*source == SealKeySource::KeyFile) {
      // Nothing is created when opening: a fresh key could not open what an older one sealed.
      key = file_key(/*create=*/false);
    } else if (cached_service_key_) {
      // Tested before the reach check, so a key already fetched still opens data once the bus is
      // gone.
      key = cached_service_key_;
    } else if (auto why = service_out_of_reach()) {
      return rejected("the Secret Service that keeps its key cannot be reached: " + *why);
    } else {
      key = service_key(/*create=*/false);
    }
    if (!key) return rejected(key.error());
    if (!key->has_value()) return rejected("the key it was sealed with is gone");
    return aes_open(**key, bytes);
  }

 private:
  // Why the Secret Service is not to be asked at all, or nothing when it is.
  std::optional<std::string> service_out_of_reach() const {
    if (!options_.use_secret_service) return std::string("not used here");
    if (!session_bus_present()) return std::string("this session has no bus");
    return std::nullopt;
  }

  // The Secret Service key (kept in memory once known); without `create`, an empty answer
  // when it holds no key. Only asked when it is within reach.
  util::Result<std::optional<Key>, std::string> service_key(bool create) {
    if (cached_service_key_) return cached_service_key_;
    auto key = secret_service_key(create, options_.secret_service_wait);
    // Only a found key is remembered; after an error or an empty answer the next call asks again.
    // The caller holds mu_.
    if (key && key->has_value()) cached_service_key_ = key->value();
    return key;
  }

  std::optional<std::filesystem::path> key_file_path() const {
    if (!options_.key_file.empty()) return options_.key_file;
    auto dir = data_dir()->location();
    if (!dir) return std::nullopt;
    return *dir / "protection.key";
  }

  // The key file's key; with `create`, a new key file when there is none (one that does
  // not hold a key is kept aside as "<name>.bad" first).
  util::Result<std::optional<Key>, std::string> file_key(bool create) {
    const auto path = key_file_path();
    if (!path) return util::unexpected(std::string("no data folder for the key file"));
    auto content = util::read_file(*path);
    // Only the exact length counts as a key; a file one byte shorter or longer is treated as
    // holding none.
    if (content && content->size() == kKeySize) {
      Key k;
      std::memcpy(k.data(), content->data(), kKeySize);
      // The buffer read from disk is a second copy of the key; OPENSSL_cleanse wipes it in a way
      // the compiler does not optimise out.
      OPENSSL_cleanse(content->data(), content->size());
      return std::optional<Key>(k);
    }
    // Only a missing file may lead on to a new key. Going on after, say, a permission error could
    // replace a good key and leave everything sealed with it unopenable.
    if (!content && content.error() != std::errc::no_such_file_or_directory) {
      return util::unexpected("key file " + path->string() + " unreadable: " + content.error().message());
    }
    if (!create) {
      if (content) return util::unexpected("key file " + path->string() + " holds no key");
      return std::optional<Key>{};
    }
    if (content) {
      // Moved before the new key is written to the same path; if the move fails, the old file
      // stays and no key is made.
      if (auto aside = util::keep_aside_as_bad(*path); !aside) {
        return util::unexpected("key file " + path->string() + " holds no key and cannot be moved aside: " +
                                aside.error().message());
      }
      logging::warn(kTarget, "Key file {} held no key; kept as {}.bad", path->string(), path->string());
    }
    std::optional<Key> fresh = random_key();
    if (!fresh) return util::unexpected(std::string("no random key"));
    if (path->has_parent_path()) {
      if (auto made = util::create_private_dirs(path->parent_path()); !made) {
        return util::unexpected("cannot create " + path->parent_path().string() + ": " + made.error().message());
      }
    }
    std::string bytes(reinterpret_cast<const char*>(fresh->data()), kKeySize);
    auto written = util::write_file_atomic(*path, bytes, 0600);
    // Wiped before the result is looked at, so a failed write leaves no copy in this buffer
    // either.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // A key that did not reach the disk is not handed out: data sealed with it could not be opened
    // after a restart.
    if (!written) return util::unexpected("cannot write key file " + path->string() + ": " + written.error().message());
    return fresh;
  }

  const LinuxDataProtectionOptions options_;
  std::mutex mu_;
  std::optional<Key> cached_service_key_;
};

std::mutex g_mu;
std::shared_ptr<DataProtection> g_protection;

}  // namespace

std::shared_ptr<DataProtection> make_linux_data_protection(LinuxDataProtectionOptions options) {
  return std::make_shared<LinuxDataProtection>(std::move(options));
}

std::shared_ptr<DataProtection> data_protection() {
  std::lock_guard lock(g_mu);
  // Built on first use under the lock, so callers racing here share one instance. After
  // set_data_protection(nullptr) the next call builds the default again.
  if (!g_protection) g_protection = make_linux_data_protection();
  return g_protection;
}

void set_data_protection(std::shared_ptr<DataProtection> protection) {
  std::lock_guard lock(g_mu);
  g_protection = std::move(protection);
}

}  // namespace quilnex::platform
