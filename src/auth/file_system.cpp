#include "auth/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/data_dir.h"
#include "util/atomic_file.h"

namespace quilnex::auth {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class RealFileSystem final : public FileSystem {
 public:
  util::Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir) override {
    if (auto made = platform::create_private_dirs(dir); !made) return made;
    // The folder holds credentials: it must be a real folder of this user's, never a link
    // that would send them (and the mode change below) somewhere else.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return util::unexpected(last_error());
    if (S_ISLNK(st.st_mode)) return util::unexpected(make_error_code(util::FileError::FolderIsLink));
    if (!S_ISDIR(st.st_mode)) return util::unexpected(std::make_error_code(std::errc::not_a_directory));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return util::unexpected(make_error_code(util::FileError::FolderIsLink));
      return util::unexpected(last_error());
    }
    std::error_code failed;
    if (::fstat(fd, &st) != 0) {
      failed = last_error();
    } else if (st.st_uid != ::geteuid()) {
      failed = make_error_code(util::FileError::FolderOfAnotherUser);
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
      // A folder made earlier with a wider mode is narrowed.
      failed = last_error();
    }
    ::close(fd);
    if (failed) return util::unexpected(failed);
    return {};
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
    return ::lstat(path.c_str(), &st) == 0;
  }

  util::Result<void, std::error_code> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return util::unexpected(last_error());
    return {};
  }

  util::Result<void, std::error_code> truncate_file(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return util::unexpected(last_error());
    ::close(fd);
    return {};
  }
};

}  // namespace

std::shared_ptr<FileSystem> real_file_system() {
  static const auto fs = std::make_shared<RealFileSystem>();
  return fs;
}

}  // namespace quilnex::auth
