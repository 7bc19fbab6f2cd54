// The credential store that mirrors each token-store record. An entry is selected by
// service and user name; a handle opened for it keeps a written value only until the
// handle is released at the end of the operation, so the token files stay the one
// persistent copy and nothing leaves the process.
//
// The interface tells every outcome apart that a credential store can give, so that the
// token store handles all of them; the store in use only ever reports "no entry" for
// reads and deletes and success for writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quilnex::auth {

inline constexpr std::string_view kCredentialService = "com.quilnex.app";
inline constexpr std::string_view kTokensEntry = "auth_tokens";
inline constexpr std::string_view kUserInfoEntry = "auth_user_info";

struct CredentialRead {
  enum class Kind { Value, NoEntry, NoStorageAccess, Failure };
  Kind kind = Kind::NoEntry;
  std::string text;  // the value, or the failure's message
};

struct CredentialDelete {
  enum class Kind { Deleted, NoEntry, Failure };
  Kind kind = Kind::NoEntry;
  std::string message;
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual CredentialRead read() = 0;
  virtual util::Result<void, std::string> write(std::string_view value) = 0;
  virtual CredentialDelete remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual util::Result<std::unique_ptr<CredentialEntry>, std::string> open(std::string_view service,
                                                                           std::string_view user) = 0;
};

// The store whose entries live only inside the operation that writes them.
std::shared_ptr<CredentialStore> operation_credential_store();

}  // namespace quilnex::auth
