// What the instance's three parts (places, listener, claim) share: owned descriptors, socket
// addresses, deadlines. Internal to the Linux backend.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/targets.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/result.h"

namespace quilnex::platform::instance_detail {

inline constexpr std::string_view kTarget = logging::targets::kProgram;

inline std::string errno_text(std::string_view what, int e = errno) { return fmt::format("{}: {}", what, std::strerror(e)); }

using Fd = util::UniqueFd;

inline std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

inline std::chrono::milliseconds until(const util::Clock& clock, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

// A short folder of this instance's own in the system's temporary folder, for a socket
// whose usual path is too long: made anew (never one found there), 0700, and checked as
// this user's private folder.
util::Result<std::filesystem::path, std::string> make_short_folder(uid_t uid);

// Whether a process listens at `addr` (a connection is taken, or waits for its turn).
inline bool someone_listens(const sockaddr_un& addr) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
}

// Removes the short folder of `socket` that an ended instance left: only a folder the
// system's temporary folder holds by the short folder's name (quilnex-XXXXXX), this user's,
// 0700, holding nothing but sockets nobody listens on and files (its socket, the tray's
// image); anything else is left as it is, and no symbolic link is followed.
void remove_dead_short_folder(const std::filesystem::path& socket, uid_t uid);

// The socket's name: one per data folder, so instances of two data folders may share a
// runtime folder.
std::string socket_name(const std::filesystem::path& data);

}  // namespace quilnex::platform::instance_detail
