#include "platform/data_dir.h"

#include "util/atomic_file.h"
#include "util/fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quilnex::platform {
namespace {

class LinuxDataDir final : public DataDir {
 public:
  std::optional<std::filesystem::path> location() const override {
    // XDG: a relative or empty XDG_CONFIG_HOME is ignored.
    if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
      return std::filesystem::path(xdg) / "quilnex";
    }
    std::filesystem::path home;
    if (const char* h = getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
      home = pw->pw_dir;
    } else {
      return std::nullopt;
    }
    return home / ".config" / "quilnex";
  }
};

std::mutex g_mu;
std::shared_ptr<const DataDir> g_dir;

}  // namespace

std::shared_ptr<const DataDir> linux_data_dir() {
  static const auto dir = std::make_shared<LinuxDataDir>();
  return dir;
}

std::shared_ptr<const DataDir> data_dir() {
  std::lock_guard lock(g_mu);
  if (!g_dir) g_dir = linux_data_dir();
  return g_dir;
}

void set_data_dir(std::shared_ptr<const DataDir> dir) {
  std::lock_guard lock(g_mu);
  g_dir = std::move(dir);
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Opens the folder itself, never what a link in its place points to, and checks it; with
// `narrow`, a wider mode of the owner's folder is narrowed instead of refused.
util::Result<void, std::error_code> private_dir(const std::filesystem::path& dir, uid_t owner, bool narrow) {
  struct stat st;
  // With O_DIRECTORY a link in the folder's place fails as "not a directory": named here.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return util::unexpected(make_error_code(util::FileError::FolderIsLink));
  }
  const util::UniqueFd owned(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) {
    if (errno == ELOOP) return util::unexpected(make_error_code(util::FileError::FolderIsLink));
    return util::unexpected(last_error());
  }
  std::error_code failed;
  if (::fstat(fd, &st) != 0) {
    failed = last_error();
  } else if (st.st_uid != owner) {
    failed = make_error_code(util::FileError::FolderOfAnotherUser);
  } else if (narrow) {
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) failed = last_error();
  } else if ((st.st_mode & 077) != 0) {
    failed = std::make_error_code(std::errc::permission_denied);
  }
  if (failed) return util::unexpected(failed);
  return {};
}

}  // namespace

util::Result<void, std::error_code> check_private_dir(const std::filesystem::path& dir, uid_t owner) {
  return private_dir(dir, owner, false);
}

util::Result<void, std::error_code> make_private_dir(const std::filesystem::path& dir, uid_t owner) {
  auto made = util::create_private_dirs(dir);
  // A link in the folder's place is named as such, wherever it points.
  if (made || made.error() == std::errc::not_a_directory) return private_dir(dir, owner, true);
  return made;
}

}  // namespace quilnex::platform
