#include "platform/data_dir.h"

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

util::Result<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    if (partial == partial.root_path() || piece.empty()) continue;
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return util::unexpected(std::error_code(err, std::generic_category()));
  }
  return {};
}

}  // namespace quilnex::platform
