#include "util/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/fd.h"

namespace quilnex::util {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Writes every byte, going on after short writes and interrupted calls.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: fail rather than spin
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Flushes the folder so the rename itself survives a crash. A failure here does not
// undo the replacement, which has already happened, so it is not reported.
void sync_folder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                std::string_view content, unsigned mode) {
  const std::filesystem::path name = target.filename();
  if (name.empty()) return unexpected(errno_code(EISDIR));  // "folder/" names no file
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  // The temporary file lives next to the target so that rename stays within one file
  // system and is atomic. The target's name is shortened in it when needed, so that a
  // name near the length limit still leaves room for the prefix and suffix.
  constexpr std::size_t kNameMax = 255;  // NAME_MAX on Linux file systems
  constexpr std::string_view kSuffix = ".tmp-XXXXXX";
  std::string base = name.string();
  if (base.size() > kNameMax - 1 - kSuffix.size()) base.resize(kNameMax - 1 - kSuffix.size());
  std::string tmp = (folder / ("." + base + std::string(kSuffix))).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return unexpected(errno_code(errno));

  int err = write_all(fd.get(), content);
  if (err == 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // close can report a deferred write error.
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return unexpected(errno_code(err));
  }
  sync_folder(folder);
  return {};
}

const std::error_category& file_error_category() {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "quilnex.file"; }
    std::string message(int e) const override {
      switch (static_cast<FileError>(e)) {
        case FileError::NotRegular: return "not a regular file";
        case FileError::TooLarge: return "file too large (more than 16 MiB)";
        case FileError::FolderIsLink: return "the folder is a symbolic link";
        case FileError::FolderOfAnotherUser: return "the folder belongs to another user";
      }
      return "file error";
    }
  };
  static const Category category;
  return category;
}

std::error_code make_error_code(FileError e) { return {static_cast<int>(e), file_error_category()}; }

Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t cap) {
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return unexpected(errno_code(errno));
  const UniqueFd owned(opened);
  const int fd = owned.get();

  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(errno_code(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(make_error_code(FileError::NotRegular));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) {
    return unexpected(make_error_code(FileError::TooLarge));
  }

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte beyond the cap is asked for, so that a file that grew while it was read is
    // still refused.
    const std::size_t want = std::min(sizeof buf, cap + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_code(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) return unexpected(make_error_code(FileError::TooLarge));
  }
  return out;
}

Result<std::filesystem::path, std::error_code> keep_aside_as_bad(const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad += ".bad";
  if (::rename(path.c_str(), bad.c_str()) != 0) return unexpected(errno_code(errno));
  return bad;
}

Result<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    if (partial == partial.root_path() || piece.empty()) continue;
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return unexpected(std::error_code(err, std::generic_category()));
  }
  return {};
}

}  // namespace quilnex::util
