/*
 * Keeps credentials in memory: one shared store hands out a new, empty entry at each open, which
 * alone holds its value.
 */
#include "auth/credential_store.h"

#include <optional>

namespace quilnex::auth {
namespace {

// A handle that holds what was written through it, and nothing else.
class OperationEntry final : public CredentialEntry {
 public:
  CredentialRead read() override {
    if (!value_) return {CredentialRead::Kind::NoEntry, {}};
    return {CredentialRead::Kind::Value, *value_};
  }
  util::Result<void, std::string> write(std::string_view value) override {
    value_ = std::string(value);
    return {};
  }
  CredentialDelete remove() override {
    // A second remove, without a write between, answers NoEntry.
    if (!value_) return {CredentialDelete::Kind::NoEntry, {}};
    value_.reset();
    return {CredentialDelete::Kind::Deleted, {}};
  }

 private:
  std::optional<std::string> value_;
};

class OperationStore final : public CredentialStore {
 public:
  // Both names are ignored: two handles for the same service and user never see each other's
  // values.
  util::Result<std::unique_ptr<CredentialEntry>, std::string> open(std::string_view,
                                                                   std::string_view) override {
    return std::unique_ptr<CredentialEntry>(std::make_unique<OperationEntry>());
  }
};

}  // namespace

std::shared_ptr<CredentialStore> operation_credential_store() {
  // The store has no fields, so callers can share one instance.
  static const auto store = std::make_shared<OperationStore>();
  return store;
}

}  // namespace quilnex::auth
