// Scriptable stand-ins shared by the account tests: a token store in memory, a file
// system that fails on demand, a credential store with set outcomes, and a reader of
// the captured log.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/credential_store.h"
#include "auth/file_system.h"
#include "auth/token_store.h"

namespace quilnex::auth::testing {

// "LEVEL message" for every captured line of `target`, in order.
inline std::vector<std::string> log_lines(const std::string& text, std::string_view target) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  const std::string tail = " " + std::string(target) + "] ";
  while (std::getline(in, line)) {
    const std::size_t at = line.find(tail);
    if (at == std::string::npos) continue;
    const std::size_t level_start = line.rfind(' ', at - 1) + 1;
    out.push_back(line.substr(level_start, at - level_start) + " " + line.substr(at + tail.size()));
  }
  return out;
}

// A token store in memory that records each operation and can be made to fail or to
// run a hook inside a save.
class FakeTokenStore final : public TokenStore {
 public:
  std::optional<AuthTokens> load_tokens() override {
    std::lock_guard l(mu);
    ops.push_back("load_tokens");
    return tokens;
  }
  util::Result<void, std::string> save_tokens(const AuthTokens& t) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      ops.push_back("save_tokens");
      hook = inside_save_tokens;
    }
    if (hook) hook();
    std::lock_guard l(mu);
    if (!fail_save_tokens.empty()) return util::unexpected(fail_save_tokens);
    tokens = t;
    return {};
  }
  std::optional<UserInfo> load_user_info() override {
    std::lock_guard l(mu);
    ops.push_back("load_user_info");
    return user;
  }
  util::Result<void, std::string> save_user_info(const UserInfo& u) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      ops.push_back("save_user_info");
      hook = inside_save_user;
    }
    if (hook) hook();
    std::lock_guard l(mu);
    if (!fail_save_user.empty()) return util::unexpected(fail_save_user);
    user = u;
    return {};
  }
  util::Result<void, std::string> clear() override {
    std::lock_guard l(mu);
    ops.push_back("clear");
    if (!fail_clear.empty()) return util::unexpected(fail_clear);
    tokens.reset();
    user.reset();
    return {};
  }

  std::mutex mu;
  std::optional<AuthTokens> tokens;
  std::optional<UserInfo> user;
  std::string fail_save_tokens;  // non-empty: the save fails with this text
  std::string fail_save_user;
  std::string fail_clear;
  std::function<void()> inside_save_tokens;
  std::function<void()> inside_save_user;
  std::vector<std::string> ops;
};

// The real file system, with chosen operations failing.
class FailingFileSystem final : public FileSystem {
 public:
  util::Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir) override {
    if (mkdir_error) return util::unexpected(std::error_code(mkdir_error, std::generic_category()));
    return real->make_private_dir(dir);
  }
  util::Result<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                         std::string_view bytes) override {
    if (skip_writes_of.count(path.filename().string())) return {};  // claims success, writes nothing
    if (auto e = write_errors.find(path.filename().string()); e != write_errors.end()) {
      return util::unexpected(std::error_code(e->second, std::generic_category()));
    }
    return real->write_private_file(path, bytes);
  }
  util::Result<std::string, std::error_code> read_file(const std::filesystem::path& path) override {
    return real->read_file(path);
  }
  bool exists(const std::filesystem::path& path) override { return real->exists(path); }
  util::Result<void, std::error_code> remove_file(const std::filesystem::path& path) override {
    int& left = unlink_failures[path.filename().string()];
    if (left > 0) {
      --left;
      return util::unexpected(std::error_code(EBUSY, std::generic_category()));
    }
    return real->remove_file(path);
  }
  util::Result<void, std::error_code> truncate_file(const std::filesystem::path& path) override {
    if (truncate_fails.count(path.filename().string())) {
      return util::unexpected(std::error_code(EACCES, std::generic_category()));
    }
    return real->truncate_file(path);
  }

  std::shared_ptr<FileSystem> real = real_file_system();
  int mkdir_error = 0;
  std::map<std::string, int> unlink_failures;  // file name -> failing attempts left
  std::set<std::string> skip_writes_of;
  std::map<std::string, int> write_errors;  // file name -> errno of every write
  std::set<std::string> truncate_fails;  // file names whose truncation fails
};

// A credential store whose entries give set outcomes and remember written values.
class ScriptedCredentialStore final : public CredentialStore {
 public:
  struct Script {
    std::string open_error;  // non-empty: opening fails
    CredentialRead read;
    std::string write_error;
    CredentialDelete remove;
  };

  util::Result<std::unique_ptr<CredentialEntry>, std::string> open(std::string_view,
                                                                   std::string_view user) override {
    Script& s = scripts[std::string(user)];
    if (!s.open_error.empty()) return util::unexpected(s.open_error);
    return std::unique_ptr<CredentialEntry>(std::make_unique<Entry>(s, written[std::string(user)]));
  }

  std::map<std::string, Script> scripts;
  std::map<std::string, std::string> written;

 private:
  class Entry final : public CredentialEntry {
   public:
    Entry(Script& s, std::string& written) : s_(s), written_(written) {}
    CredentialRead read() override { return s_.read; }
    util::Result<void, std::string> write(std::string_view value) override {
      if (!s_.write_error.empty()) return util::unexpected(s_.write_error);
      written_ = std::string(value);
      return {};
    }
    CredentialDelete remove() override { return s_.remove; }

   private:
    Script& s_;
    std::string& written_;
  };
};

}  // namespace quilnex::auth::testing
