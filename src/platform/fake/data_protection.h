// A data protection that tests script: a reversible seal with a check sum, failures on
// demand, and counters.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/data_protection.h"

namespace quilnex::platform::fake {

class FakeDataProtection final : public DataProtection {
 public:
  // Sealed form: "FAKESEAL:" then the bytes in hex, ":" and an 8-digit check sum.
  static constexpr std::string_view kPrefix = "FAKESEAL:";

  util::Result<std::string, std::string> seal(std::string_view plain) override;
  Unsealed unseal(std::string_view bytes) override;

  std::atomic<bool> fail_seal{false};
  std::atomic<int> seals{0};
  std::atomic<int> unseals{0};
};

// Makes `protection` the process-wide data protection for the life of the object, then
// puts back the one before.
class ScopedDataProtection {
 public:
  explicit ScopedDataProtection(std::shared_ptr<DataProtection> protection);
  ~ScopedDataProtection();
  ScopedDataProtection(const ScopedDataProtection&) = delete;
  ScopedDataProtection& operator=(const ScopedDataProtection&) = delete;

 private:
  std::shared_ptr<DataProtection> previous_;
};

}  // namespace quilnex::platform::fake
