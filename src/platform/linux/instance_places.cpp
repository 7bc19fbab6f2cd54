// The instance's places and whom it trusts: the socket's folder (the runtime folder only when
// it is this user's own), the short folder for a path too long for a socket, the socket's
// name per data folder, and the peer's uid.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "logging/logging.h"
#include "platform/data_dir.h"
#include "platform/instance.h"
#include "platform/linux/instance_socket.h"

namespace quilnex::platform {

namespace instance_detail {

// mkdtemp makes the folder with mode 0700 and a fresh name, so a folder that already exists is
// never adopted. On success the caller owns it: become_instance removes it again if it fails
// before listening, and the listener does so when it stops.
util::Result<std::filesystem::path, std::string> make_short_folder(uid_t uid) {
  std::string name = std::string(P_tmpdir) + "/quilnex-XXXXXX";
  // Replaces the six X's inside `name` itself, so from here on `name` is the real path.
  if (::mkdtemp(name.data()) == nullptr) return util::unexpected(errno_text(name));
  if (auto checked = platform::check_private_dir(name, uid); !checked) {
    ::rmdir(name.c_str());
    return util::unexpected(fmt::format("{} cannot be used: {}", name, checked.error().message()));
  }
  return std::filesystem::path(name);
}

// Works from the path in the lock file, so become_instance calls it before it empties that file.
// Every entry is judged before the first is deleted: one that does not fit leaves the whole folder
// untouched.
void remove_dead_short_folder(const std::filesystem::path& socket, uid_t uid) {
  const std::string folder = socket.parent_path().string();
  const std::string prefix = std::string(P_tmpdir) + "/quilnex-";
  // With "/tmp" as P_tmpdir the prefix has 13 characters, so only a 19-character path such as
  // /tmp/quilnex-a1B2c3 goes on. Letters and digits alone in the last six rule out a slash, so the
  // folder lies directly in the temporary folder.
  if (folder.size() != prefix.size() + 6 || !folder.starts_with(prefix)) return;
  for (unsigned char c : folder.substr(prefix.size())) {
    if (std::isalnum(c) == 0) return;
  }
  // The checks and the deletions below go through this descriptor, so they stay with the same
  // folder even if its path is replaced meanwhile.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 07777) != 0700) {
    return;
  }
  // closedir closes the descriptor it was given; the duplicate keeps `dir` open for unlinkat.
  DIR* listing = ::fdopendir(::dup(dir.get()));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  bool only_ours = true;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat entry{};
    if (::fstatat(dir.get(), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      only_ours = false;
      break;
    }
    if (S_ISSOCK(entry.st_mode)) {
      const auto addr = socket_address(std::filesystem::path(folder) / e->d_name);
      if (!addr || someone_listens(*addr)) {
        only_ours = false;
        break;
      }
    } else if (!S_ISREG(entry.st_mode)) {
      only_ours = false;
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(listing);
  if (!only_ours) return;
  for (const std::string& name : names) (void)::unlinkat(dir.get(), name.c_str(), 0);
  // rmdir takes only an empty folder, so an entry added since the listing keeps it in place.
  if (::rmdir(folder.c_str()) == 0) {
    logging::info(kTarget, "Removed {}, the socket folder of a Quilnex that ended without its quit", folder);
  }
}

// Must give the same name at each launch, as claim_instance falls back to this path when the lock
// file names no socket. The name has 30 characters, so with a 108-byte sun_path the folder may
// have at most 76 before a short folder is needed.
std::string socket_name(const std::filesystem::path& data) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : data.lexically_normal().string()) h = (h ^ c) * 1099511628211ull;
  return fmt::format("instance-{:016x}.sock", h);
}

}  // namespace instance_detail

// Only chooses the path and creates nothing; become_instance makes the folder. A non-empty warning
// means the fallback was taken.
InstanceFolder socket_folder(const char* runtime, const std::filesystem::path& data, uid_t uid) {
  InstanceFolder fallback{data / "run", ""};
  if (!runtime || runtime[0] != '/') {
    fallback.warning =
        fmt::format("XDG_RUNTIME_DIR is not set: the instance socket is kept in {}", fallback.path.string());
    return fallback;
  }
  // Another user who may write the runtime folder could put a folder of their own, with a
  // listening socket, in the place of ours.
  struct stat st{};
  std::string why;
  // lstat looks at the path itself; stat would follow a link and the next test could never be
  // true.
  if (::lstat(runtime, &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if (st.st_uid != uid) {
    why = fmt::format("it belongs to uid {}", st.st_uid);
  } else if ((st.st_mode & 07777) != 0700) {
    // The mode must match exactly: 0755 fails, and so does 01700 for its sticky bit.
    why = fmt::format("its mode is {:04o}, not 0700", st.st_mode & 07777);
  } else {
    return InstanceFolder{std::filesystem::path(runtime) / "quilnex", ""};
  }
  fallback.warning = fmt::format("XDG_RUNTIME_DIR {} is not used ({}): the instance socket is kept in {}",
                                 logging::escape_control(runtime), why, fallback.path.string());
  return fallback;
}

util::Result<InstancePlaces, std::string> instance_places() {
  auto data = platform::data_dir()->location();
  if (!data) return util::unexpected(std::string("this user has no home folder for the program's data"));
  InstanceFolder sockets = socket_folder(std::getenv("XDG_RUNTIME_DIR"), *data, ::getuid());
  return InstancePlaces{*data, std::move(sockets.path), std::move(sockets.warning)};
}

// The uid comes from the kernel's record for the connection, not from anything the peer sends.
std::optional<uid_t> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace quilnex::platform
