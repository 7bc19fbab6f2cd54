/*
 * Keeps the session's tokens and the signed-in user in two places: files in the user's data folder
 * and entries in the system credential store. A save must succeed in the file, while a failed
 * credential write is logged; token saves are then read back and compared. Loads ask the
 * credential store first and turn to the file when it gives no usable record. Clearing goes
 * through both places for both records and gathers the failures into one text. The token file is
 * sealed before writing and unsealed on loading, and the free functions at the end work on one
 * store shared by the process.
 */
#include "auth/token_store.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/data_dir.h"
#include "platform/data_protection.h"
#include "util/utf.h"

namespace quilnex::auth::token_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = logging::targets::kTokenStore;
// Three attempts have two waits between them, so a file that will not go away holds the caller for
// about 200 ms, and clear() with two such files for about 400 ms.
constexpr int kRemoveAttempts = 3;
constexpr std::chrono::milliseconds kRemoveRetryWait{100};

// Puts "; " between the parts: "a" and "b" give "a; b".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The reader's message with the content of every string value it quotes replaced by its
// length: a damaged tokens file must not put a token into the log.
std::string without_string_values(const std::string& message) {
  // The opening quote belongs to the pattern. For the message: string "ab", expected — the text up
  // to the quote is kept, two bytes are counted, and the result is: string of 2 bytes, expected.
  constexpr std::string_view kQuoted = "string \"";
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t at = message.find(kQuoted, i);
    if (at == std::string::npos) break;
    out.append(message, i, at + kQuoted.size() - 1 - i);  // up to and with "string "
    // A backslash takes the next character with it, so an escaped quote does not end the value.
    // The count is of the escaped form: a\"b counts as 4 bytes.
    std::size_t j = at + kQuoted.size();
    while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
    // Without a closing quote j ends at the message's end, or one past it after a final backslash;
    // the limit keeps i within the string. The whole unfinished value is dropped from the text.
    const std::size_t end = std::min(j + 1, message.size());
    out += "of " + std::to_string(j - (at + kQuoted.size())) + " bytes";
    i = end;
  }
  // Appends what follows the last quoted value, or the whole message when there was none.
  out.append(message, i, std::string::npos);
  return out;
}

// Removes a file in up to three attempts; answers the final failure's text (built from
// `what`) or nothing. A file that is gone counts as removed.
std::optional<std::string> remove_with_retries(FileSystem& files,
                                               const std::function<void(std::chrono::milliseconds)>& sleep,
                                               const fs::path& path, std::string_view what,
                                               std::string_view cleared_line) {
  // The loop has no end condition of its own: it leaves by a return, on success or after the third
  // failure.
  for (int attempt = 1;; ++attempt) {
    auto removed = files.remove_file(path);
    if (removed || removed.error() == std::errc::no_such_file_or_directory) {
      logging::info(kTarget, "{}: {}", cleared_line, path.string());
      return std::nullopt;
    }
    const std::string why = removed.error().message();
    // Attempts 1 and 2 wait and go round again; attempt 3 falls through to the final error.
    if (attempt < kRemoveAttempts) {
      logging::warn(kTarget, "Failed to remove {} (attempt {}): {}", what, attempt, why);
      sleep(kRemoveRetryWait);
      continue;
    }
    std::string text = fmt::format("Failed to remove {} after {} attempts: {}", what, kRemoveAttempts, why);
    logging::error(kTarget, "{}", text);
    // A file that will not go away is emptied, so that the session cannot be read back.
    if (auto cut = files.truncate_file(path); cut) {
      logging::warn(kTarget, "Emptied {} instead: {}", what, path.string());
    } else {
      logging::error(kTarget, "Failed to empty {}: {}", what, cut.error().message());
    }
    // Returned even when the file could be emptied, because the file itself is still there and
    // clear() has to report it.
    return text;
  }
}

}  // namespace

// Gives nothing when there is no data folder. The callers then differ: saves fail, loads answer
// that nothing is stored, and clear() leaves the files out.
std::optional<fs::path> auth_dir() {
  auto data = platform::data_dir()->location();
  if (!data) return std::nullopt;
  return *data / "auth";
}

// Fills in the parts the caller left empty, so the other methods can use files, credentials and
// sleep without a test. The protection is not filled in here; protection() picks it at each use.
FileTokenStore::FileTokenStore(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.files) parts_.files = real_file_system();
  if (!parts_.credentials) parts_.credentials = operation_credential_store();
  if (!parts_.sleep) parts_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::shared_ptr<platform::DataProtection> FileTokenStore::protection() const {
  return parts_.protection ? parts_.protection : platform::data_protection();
}

util::Result<void, std::string> FileTokenStore::make_dir(const fs::path& dir) {
  if (auto made = parts_.files->make_private_dir(dir); !made) {
    return util::unexpected("create dir error: " + made.error().message());
  }
  return {};
}

// Makes the parent folder first, since the file may be the first one in it; a bare file name has
// no parent and skips that step. The error prefix tells which of the two steps failed.
util::Result<void, std::string> FileTokenStore::write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    if (auto made = make_dir(path.parent_path()); !made) return made;
  }
  if (auto written = parts_.files->write_private_file(path, bytes); !written) {
    return util::unexpected("file write error: " + written.error().message());
  }
  return {};
}

// A missing file and an unreadable one look the same to the caller: both give nothing, and the
// reason is not logged.
std::optional<std::string> FileTokenStore::read_file(const fs::path& path) {
  auto content = parts_.files->read_file(path);
  if (!content) return std::nullopt;
  return std::move(content).value();
}

namespace {
// Saves fail with this when there is no data folder: the session is never written into
// the working directory or anywhere else outside the user's data folder.
const std::string kNoDataFolder = "create dir error: no data folder for this user";
}  // namespace

// The result depends on the file alone. The credential store gets a second copy of the same text,
// and its failures end up in the log.
util::Result<void, std::string> FileTokenStore::save_user_info(const UserInfo& user) {
  const std::string text = user.serialize();
  const auto dir = auth_dir();
  if (!dir) return util::unexpected(kNoDataFolder);
  const fs::path path = *dir / kUserFile;
  if (auto written = write_file(path, text); !written) return written;
  logging::info(kTarget, "User info saved to file: {}", path.string());

  auto entry = parts_.credentials->open(kCredentialService, kUserInfoEntry);
  if (!entry) {
    // From here on failures are warnings, as the file has already been written.
    logging::warn(kTarget, "keyring init failed for user info (file fallback OK): {}", entry.error());
  } else if (auto w = (*entry)->write(text); !w) {
    logging::warn(kTarget, "keyring user save failed (file fallback OK): {}", w.error());
  } else {
    logging::info(kTarget, "User info also saved to credential store");
  }
  return {};
}

// Works in a fixed order: folder, sealed file, credential entry, read-back. A failure in the
// folder or file steps returns before the credential store is touched.
util::Result<void, std::string> FileTokenStore::save_tokens(const AuthTokens& tokens) {
  // Two saves at once would each read back the other's tokens and report a failure:
  // saves and their read-backs take turns, in every store of the process.
  static std::mutex save_mu;
  // Held through the read-back, so load_tokens must not lock this mutex itself: std::mutex is not
  // recursive and the save would block on itself.
  std::lock_guard turn(save_mu);

  const std::string text = tokens.serialize();
  const auto dir = auth_dir();
  if (!dir) return util::unexpected(kNoDataFolder);
  // The folder first: sealing may need the data folder for its key, and a folder that
  // cannot be made is the failure to report.
  if (auto made = make_dir(*dir); !made) return made;
  // The sealed form goes into the file, while the credential entry below gets the plain JSON;
  // load_tokens accordingly unseals just the file's content.
  auto sealed = protection()->seal(text);
  if (!sealed) return util::unexpected("seal error: " + sealed.error());
  const fs::path path = *dir / kTokensFile;
  if (auto written = write_file(path, *sealed); !written) return written;
  logging::info(kTarget, "Auth tokens saved to file: {}", path.string());

  {
    auto entry = parts_.credentials->open(kCredentialService, kTokensEntry);
    if (!entry) {
      logging::warn(kTarget, "keyring init failed (file fallback OK): {}", entry.error());
    } else if (auto w = (*entry)->write(text); !w) {
      logging::warn(kTarget, "keyring save failed (file fallback OK): {}", w.error());
    } else {
      logging::info(kTarget, "Auth tokens also saved to system credential store");
    }
  }  // the entry handle is released here, before the read-back

  // Answers what a later load would get, the credential entry before the file. If an older entry
  // is still there after a failed write, the comparison below fails the save although the file was
  // written.
  const std::optional<AuthTokens> back = load_tokens();
  if (!back) {
    logging::error(kTarget, "Auth tokens save verification FAILED: read-back returned None");
    return util::unexpected(std::string("Token save verification failed"));
  }
  // Compares all three members, so tokens that differ in expires_at alone fail too.
  if (*back != tokens) {
    logging::error(kTarget, "Auth tokens save verification FAILED: read-back differs from what was saved");
    return util::unexpected(std::string("Token save verification failed"));
  }
  logging::info(kTarget, "Auth tokens save verified successfully");
  return {};
}

// The credential store comes first; every outcome but a readable record leads on to the file.
std::optional<UserInfo> FileTokenStore::load_user_info() {
  if (auto entry = parts_.credentials->open(kCredentialService, kUserInfoEntry)) {
    CredentialRead r = (*entry)->read();
    switch (r.kind) {
      case CredentialRead::Kind::Value:
        // An entry that does not parse is passed over without a log line, and the file gets its
        // turn.
        if (auto user = UserInfo::deserialize(r.text)) {
          logging::info(kTarget, "User info loaded from credential store");
          return std::move(user).value();
        }
        break;
      case CredentialRead::Kind::NoEntry:
      case CredentialRead::Kind::NoStorageAccess:
        break;
      case CredentialRead::Kind::Failure:
        logging::warn(kTarget, "keyring user load error: {}, trying file fallback", r.text);
        break;
    }
  }
  const auto dir = auth_dir();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / kUserFile;
  std::optional<std::string> text = read_file(path);
  // Bytes that are not UTF-8 are turned away before the JSON reader sees them, with the same
  // answer as a missing file.
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  auto user = UserInfo::deserialize(*text);
  if (!user) {
    logging::warn(kTarget, "Failed to parse user info from file: {}", user.error().to_string());
    return std::nullopt;
  }
  logging::info(kTarget, "User info loaded from file fallback: {}", path.string());
  return std::move(user).value();
}

// Follows the same path as load_user_info, with one more step for the file: its content is
// unsealed before it is checked and parsed.
std::optional<AuthTokens> FileTokenStore::load_tokens() {
  if (auto entry = parts_.credentials->open(kCredentialService, kTokensEntry)) {
    CredentialRead r = (*entry)->read();
    switch (r.kind) {
      case CredentialRead::Kind::Value:
        if (auto tokens = AuthTokens::deserialize(r.text)) {
          logging::info(kTarget, "Auth tokens loaded from system credential store");
          return std::move(tokens).value();
        }
        // Leaves the switch but not the function, so a damaged entry still leads to the file.
        break;
      case CredentialRead::Kind::NoEntry:
        break;
      case CredentialRead::Kind::NoStorageAccess:
        logging::warn(kTarget, "No credential storage access, trying file fallback");
        break;
      case CredentialRead::Kind::Failure:
        logging::warn(kTarget, "keyring load error: {}, trying file fallback", r.text);
        break;
    }
  }
  const auto dir = auth_dir();
  if (!dir) return std::nullopt;
  const fs::path path = *dir / kTokensFile;
  std::optional<std::string> content = read_file(path);
  if (!content) return std::nullopt;
  platform::Unsealed opened = protection()->unseal(*content);
  // In this case opened.data holds the reason and not the content, which is why it can be logged;
  // otherwise it holds the unsealed text.
  if (opened.kind == platform::Unsealed::Kind::Rejected) {
    logging::warn(kTarget, "Failed to unseal tokens from file: {}", opened.data);
    return std::nullopt;
  }
  if (!util::is_valid_utf8(opened.data)) return std::nullopt;
  auto tokens = AuthTokens::deserialize(opened.data);
  if (!tokens) {
    // The parser's message can quote the text it failed on, here tokens, so the string values are
    // taken out first.
    logging::warn(kTarget, "Failed to parse tokens from file: {}",
                  without_string_values(tokens.error().to_string()));
    return std::nullopt;
  }
  logging::info(kTarget, "Auth tokens loaded from file fallback: {}", path.string());
  return std::move(tokens).value();
}

// Goes on after each failure, so that one stuck copy does not keep the others from being removed.
// The order is tokens, then user info, each from the credential store and then from the file.
util::Result<void, std::string> FileTokenStore::clear() {
  std::vector<std::string> errors;
  const auto dir = auth_dir();

  if (auto entry = parts_.credentials->open(kCredentialService, kTokensEntry)) {
    CredentialDelete d = (*entry)->remove();
    if (d.kind == CredentialDelete::Kind::Deleted) {
      logging::info(kTarget, "Auth tokens cleared from system credential store");
    } else if (d.kind == CredentialDelete::Kind::Failure) {
      std::string text = "keyring clear error: " + d.message;
      logging::warn(kTarget, "{}", text);
      errors.push_back(std::move(text));
    }
  }
  // Tested first because remove_with_retries counts a missing file as removed and would log it as
  // cleared.
  if (dir && parts_.files->exists(*dir / kTokensFile)) {
    if (auto failed = remove_with_retries(*parts_.files, parts_.sleep, *dir / kTokensFile,
                                          "tokens file", "Auth tokens file fallback cleared")) {
      errors.push_back(std::move(*failed));
    }
  }

  // Gathered apart from the token errors, so that they appear as one entry under their own
  // heading.
  std::vector<std::string> user_errors;
  if (auto entry = parts_.credentials->open(kCredentialService, kUserInfoEntry)) {
    CredentialDelete d = (*entry)->remove();
    if (d.kind == CredentialDelete::Kind::Deleted) {
      logging::info(kTarget, "User info cleared from credential store");
    } else if (d.kind == CredentialDelete::Kind::Failure) {
      std::string text = "keyring user clear error: " + d.message;
      logging::warn(kTarget, "{}", text);
      user_errors.push_back(std::move(text));
    }
  }
  if (dir && parts_.files->exists(*dir / kUserFile)) {
    if (auto failed = remove_with_retries(*parts_.files, parts_.sleep, *dir / kUserFile,
                                          "user info file", "User info file cleared")) {
      user_errors.push_back(std::move(*failed));
    }
  }
  if (!user_errors.empty()) errors.push_back("User info clear errors: " + join(user_errors));

  if (errors.empty()) return {};
  // With one failure X for the tokens entry and one Y for the user entry the text reads
  // "TokenStore clear errors: keyring clear error: X; User info clear errors: keyring user clear
  // error: Y".
  return util::unexpected("TokenStore clear errors: " + join(errors));
}

// The store is made at the first call and shared from then on; the language makes the
// initialisation of a local static thread-safe.
std::shared_ptr<TokenStore> default_store() {
  static const auto store = std::make_shared<FileTokenStore>();
  return store;
}

// These free functions pass the call on to the shared store, so their callers need no store of
// their own.
std::optional<AuthTokens> load_tokens() { return default_store()->load_tokens(); }
util::Result<void, std::string> save_tokens(const AuthTokens& tokens) { return default_store()->save_tokens(tokens); }
std::optional<UserInfo> load_user_info() { return default_store()->load_user_info(); }
util::Result<void, std::string> save_user_info(const UserInfo& user) {
  return default_store()->save_user_info(user);
}
util::Result<void, std::string> clear() { return default_store()->clear(); }

}  // namespace quilnex::auth::token_store
