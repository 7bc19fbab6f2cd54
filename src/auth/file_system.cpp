/*
 * Carries out the token store's file operations on the real disk: private folders, atomic writes
 * and whole-file reads go through shared helpers, the rest straight to POSIX calls. Failed
 * operations return an error code, while the existence check folds every failure into false.
 */
#include "auth/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/data_dir.h"
#include "util/atomic_file.h"
#include "util/fd.h"

namespace quilnex::auth {
namespace {

// Must run straight after the failed call, before another call can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

class RealFileSystem final : public FileSystem {
 public:
  util::Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir) override {
    // The folder holds credentials: it must be a real folder of this user's, never a link
    // that would send them (and the mode change) somewhere else.
    return platform::make_private_dir(dir, ::geteuid());
  }

  util::Result<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                         std::string_view bytes) override {
    return util::write_file_atomic(path, bytes, 0600);
  }

  util::Result<std::string, std::error_code> read_file(const std::filesystem::path& path) override {
    return util::read_file(path);
  }

  bool exists(const std::filesystem::path& path) override {
    struct stat st;
    // lstat examines a symbolic link itself, so a dangling link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
  }

  util::Result<void, std::error_code> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return util::unexpected(last_error());
    return {};
  }

  util::Result<void, std::error_code> truncate_file(const std::filesystem::path& path) override {
    // Opening does the cutting. Without O_CREAT a missing file is an error, not a new empty file.
    const util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return util::unexpected(last_error());
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> real_file_system() {
  // Built once, on the first call, even when threads race; callers share it.
  static const auto fs = std::make_shared<RealFileSystem>();
  return fs;
}

}  // namespace quilnex::auth
