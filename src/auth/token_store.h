// The stored session between runs: tokens.json (sealed with the platform's data
// protection) and user.json (plain compact JSON) in the "auth" folder of the data folder.
//
// Every save and load also goes through the credential store, whose entries last only as
// long as the operation that writes them; the files are the one persistent copy. Loads
// never fail: every problem ends in "nothing stored". Saves replace files atomically with
// mode 0600 in a 0700 folder, and without a data folder they fail rather than write
// anywhere else.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/credential_store.h"
#include "auth/file_system.h"
#include "auth/records.h"
#include "util/result.h"

namespace quilnex::platform {
class DataProtection;
}

namespace quilnex::auth {

// What the account manager needs of a store of the session.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<AuthTokens> load_tokens() = 0;
  // Success means the tokens file holds exactly these tokens.
  virtual util::Result<void, std::string> save_tokens(const AuthTokens& tokens) = 0;
  virtual std::optional<UserInfo> load_user_info() = 0;
  virtual util::Result<void, std::string> save_user_info(const UserInfo& user) = 0;
  // Removes both records; a failure joins every individual failure's text.
  virtual util::Result<void, std::string> clear() = 0;
};

namespace token_store {

inline constexpr const char* kTokensFile = "tokens.json";
inline constexpr const char* kUserFile = "user.json";

// <data folder>/auth, or nullopt when this user has no data folder.
std::optional<std::filesystem::path> auth_dir();

struct Parts {
  std::shared_ptr<FileSystem> files = real_file_system();
  // nullptr: the process-wide data protection, looked up at each operation.
  std::shared_ptr<platform::DataProtection> protection{};
  std::shared_ptr<CredentialStore> credentials = operation_credential_store();
  // How the clear waits between attempts to remove a file.
  std::function<void(std::chrono::milliseconds)> sleep{};
};

class FileTokenStore final : public TokenStore {
 public:
  explicit FileTokenStore(Parts parts = {});

  std::optional<AuthTokens> load_tokens() override;
  util::Result<void, std::string> save_tokens(const AuthTokens& tokens) override;
  std::optional<UserInfo> load_user_info() override;
  util::Result<void, std::string> save_user_info(const UserInfo& user) override;
  util::Result<void, std::string> clear() override;

 private:
  util::Result<void, std::string> make_dir(const std::filesystem::path& dir);
  util::Result<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);
  std::optional<std::string> read_file(const std::filesystem::path& path);
  std::shared_ptr<platform::DataProtection> protection() const;

  Parts parts_;
};

// The store on the real file system, the process-wide data folder and data protection.
std::shared_ptr<TokenStore> default_store();

std::optional<AuthTokens> load_tokens();
util::Result<void, std::string> save_tokens(const AuthTokens& tokens);
std::optional<UserInfo> load_user_info();
util::Result<void, std::string> save_user_info(const UserInfo& user);
util::Result<void, std::string> clear();

}  // namespace token_store
}  // namespace quilnex::auth
