#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "logging/logging.h"
#include "util/json.h"

namespace quilnex::app {
namespace {

constexpr std::string_view kTarget = "quilnex_lib";
constexpr std::string_view kAuthPrefix = "quilnex://auth-success";
constexpr std::string_view kSchemePrefix = "quilnex://";
constexpr int kIoTimeoutSeconds = 5;

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Sends the arguments and waits for the running instance's acknowledgement.
bool hand_over(int fd, const std::vector<std::string>& args) {
  util::json::Value list = util::json::Value::array();
  for (const auto& a : args) list.push_back(util::json::Value(a));
  std::string body = util::json::write(list);
  if (body.size() > kMaxInstanceMessage) {
    body = "[]";  // an oversized launch still brings the running instance forward
  }
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  char ack = 0;
  return write_all(fd, reinterpret_cast<char*>(len), 4) && write_all(fd, body.data(), body.size()) &&
         read_all(fd, &ack, 1) && ack == 'k';
}

util::Result<void, std::string> private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::unexpected(errno_text(dir.string()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return util::unexpected(errno_text(dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return util::unexpected(dir.string() + " is not a folder of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return util::unexpected(errno_text(dir.string()));
  }
  return {};
}

}  // namespace

std::filesystem::path instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "quilnex";
  return std::filesystem::path("/tmp") / fmt::format("quilnex-{}", ::getuid());
}

std::optional<uid_t> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

InstanceListener::InstanceListener(int fd, std::filesystem::path socket_path)
    : fd_(fd), socket_path_(std::move(socket_path)) {}

InstanceListener::~InstanceListener() {
  if (fd_ < 0) return;
  // Wakes the serving thread out of accept before the descriptor goes.
  ::shutdown(fd_, SHUT_RDWR);
  if (serving_) serving_->join();
  ::close(fd_);
  ::unlink(socket_path_.c_str());
}

bool InstanceListener::serve_connection(int fd, const PeerUid& peer_uid, const Handler& handler) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::getuid()) {
    logging::warn(kTarget, "[auth-deeplink] refused an instance connection from uid {}",
                  uid ? std::to_string(*uid) : std::string("unknown"));
    return false;
  }
  set_timeouts(fd);
  unsigned char len[4];
  if (!read_all(fd, reinterpret_cast<char*>(len), 4)) return false;
  std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
  if (n > kMaxInstanceMessage) {
    logging::warn(kTarget, "[auth-deeplink] instance message of {} bytes refused", n);
    return false;
  }
  std::string body(n, '\0');
  if (!read_all(fd, body.data(), n)) return false;
  auto parsed = util::json::parse(body);
  if (!parsed || !parsed->is_array()) {
    logging::warn(kTarget, "[auth-deeplink] malformed instance message");
    return false;
  }
  std::vector<std::string> args;
  for (const auto& v : parsed->as_array()) {
    if (!v.is_string()) {
      logging::warn(kTarget, "[auth-deeplink] malformed instance message");
      return false;
    }
    args.push_back(v.as_string());
  }
  char ack = 'k';
  (void)write_all(fd, &ack, 1);
  handler(std::move(args));
  return true;
}

void InstanceListener::start(Handler handler) {
  int fd = fd_;
  serving_ = std::make_unique<std::thread>([fd, handler = std::move(handler)] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EINVAL) logging::warn(kTarget, "instance socket stopped: {}", std::strerror(errno));
        return;
      }
      serve_connection(c, socket_peer_uid, handler);
      ::close(c);
    }
  });
}

util::Result<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& args) {
  if (auto made = private_dir(dir); !made) return util::unexpected(made.error());
  std::filesystem::path lock_path = dir / "instance.lock";
  std::filesystem::path sock_path = dir / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return util::unexpected(std::string("instance socket path too long: ") + sock_path.string());

  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return util::unexpected(errno_text(lock_path.string()));
  // Two launches at once: the second waits here until the first listens.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::string e = errno_text("flock");
      ::close(lock);
      return util::unexpected(e);
    }
  }
  auto finish = [&](util::Result<InstanceClaim, std::string> r) {
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return r;
  };

  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return finish(util::unexpected(errno_text("socket")));
  set_timeouts(client);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    bool ok = hand_over(client, args);
    ::close(client);
    if (ok) return finish(InstanceClaim{nullptr, true});
    return finish(util::unexpected(std::string("the running instance did not answer")));
  }
  ::close(client);
  // Nobody listens: whatever socket file is there was left by an instance that ended.
  ::unlink(sock_path.c_str());
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return finish(util::unexpected(errno_text("socket")));
  mode_t old = ::umask(077);
  int bound = ::bind(server, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (bound != 0 || ::listen(server, 16) != 0) {
    std::string e = errno_text(sock_path.string());
    ::close(server);
    return finish(util::unexpected(e));
  }
  InstanceClaim claim;
  claim.listener.reset(new InstanceListener(server, sock_path));
  return finish(std::move(claim));
}

std::string redact_argument(std::string_view arg) {
  std::size_t cut = arg.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? arg : arg.substr(0, cut));
}

std::string describe_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    util::json::append_string(out, redact_argument(args[i]));
  }
  out += "]";
  return logging::escape_control(out);
}

void single_instance_callback(const std::vector<std::string>& args, const LaunchActions& actions) {
  logging::info(kTarget, "[auth-deeplink] single-instance callback, args count={}, args={}", args.size(),
                describe_arguments(args));
  bool any_link = false;
  for (const std::string& arg : args) {
    if (arg.starts_with(kAuthPrefix)) {
      any_link = true;
      logging::info(kTarget, "[auth-deeplink] single-instance: matched auth-success URL");
      if (actions.forward_auth_link) actions.forward_auth_link(arg);
    } else if (arg.starts_with(kSchemePrefix)) {
      any_link = true;
      if (actions.show_dashboard) actions.show_dashboard();
    }
  }
  if (!any_link && actions.show_dashboard) actions.show_dashboard();
}

std::vector<std::string> auth_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.starts_with(kAuthPrefix)) out.push_back(a);
  }
  return out;
}

}  // namespace quilnex::app
