// Sealing data for this user: what the program keeps on disk that must not be readable
// by whoever copies the file (the stored session's tokens).
//
// The Linux form is AES-256-GCM. Sealed bytes are laid out as
//   "QNXSEAL1" (8 bytes) | key source (1 byte) | nonce (12 bytes) | ciphertext | tag (16 bytes)
// with the first nine bytes authenticated along with the ciphertext. The key source says
// where the 256-bit key lives: in the Secret Service (when one answered at sealing time)
// or in a 0600 key file in the data folder, so that unsealing asks the same place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quilnex::platform {

struct Unsealed {
  enum class Kind {
    NotSealed,  // the bytes carry no seal header; `data` holds them unchanged
    Opened,     // `data` holds the original bytes
    Rejected,   // sealed, but the key is unavailable or the content was altered or cut;
                // `data` holds the reason (never any of the content)
  };
  Kind kind = Kind::NotSealed;
  std::string data;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals `plain` for this user, or answers why it could not.
  virtual util::Result<std::string, std::string> seal(std::string_view plain) = 0;
  virtual Unsealed unseal(std::string_view bytes) = 0;
};

enum class SealKeySource : std::uint8_t { SecretService = 1, KeyFile = 2 };

// Where the key of sealed bytes lives, or nullopt when the bytes are not sealed.
std::optional<SealKeySource> sealed_key_source(std::string_view bytes);

struct LinuxDataProtectionOptions {
  // Whether to ask the Secret Service of this session's bus ($DBUS_SESSION_BUS_ADDRESS,
  // else $XDG_RUNTIME_DIR/bus when it exists) for the key.
  bool use_secret_service = true;
  // How long the Secret Service may take for one key look-up (creating the key included).
  std::chrono::milliseconds secret_service_wait{3000};
  // The key file; empty: "protection.key" in the data folder, looked up at each use.
  std::filesystem::path key_file{};
};

std::shared_ptr<DataProtection> make_linux_data_protection(LinuxDataProtectionOptions options = {});

// The process-wide data protection: the Linux one unless a test replaced it.
std::shared_ptr<DataProtection> data_protection();
// Replaces the process-wide data protection (nullptr restores the real one).
void set_data_protection(std::shared_ptr<DataProtection> protection);

}  // namespace quilnex::platform
