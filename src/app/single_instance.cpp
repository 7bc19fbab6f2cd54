#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "auth/flows.h"
#include "logging/logging.h"
#include "platform/data_dir.h"
#include "util/json.h"

namespace quilnex::app {
namespace {

constexpr std::string_view kTarget = "quilnex_lib";
constexpr std::string_view kAuthPrefix = "quilnex://auth-success";
constexpr std::string_view kSchemePrefix = "quilnex://";
// Between two attempts of a launch to reach the running instance.
constexpr std::chrono::milliseconds kRetryPause{200};
// How long one attempt waits for the running instance to take the message.
constexpr std::chrono::seconds kAttemptWait{2};
// Launches that arrive before the program is ready to route them.
constexpr std::size_t kMaxWaitingLaunches = 64;

std::string errno_text(std::string_view what, int e = errno) { return fmt::format("{}: {}", what, std::strerror(e)); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

std::chrono::milliseconds until(const util::Clock& clock, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

struct Attempt {
  enum Kind { HandedOver, Refused, NoAnswer } kind;
  std::string detail;
};

// One try at handing `message` to the instance listening at `addr`.
Attempt hand_over_once(const sockaddr_un& addr, std::string_view message, const InstanceOptions& o,
                       std::chrono::steady_clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return {Attempt::NoAnswer, errno_text("socket")};
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return {Attempt::NoAnswer, errno_text("connect")};
  }
  // Nothing goes to a socket of another user, whoever put it where the lock file points.
  const auto peer = o.peer_uid(fd.fd);
  if (!peer || *peer != o.uid) {
    return {Attempt::Refused, fmt::format("the process listening on {} is {}", addr.sun_path,
                                          peer ? fmt::format("uid {}, not this user", *peer) : "of an unknown user")};
  }
  const auto wait = [&](short events) { return o.wait(fd.fd, events, until(*o.clock, deadline, kAttemptWait)); };
  while (!message.empty()) {
    const ssize_t w = ::send(fd.fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (w > 0) {
      message.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait(POLLOUT)) return {Attempt::NoAnswer, "the message was not taken"};
    } else {
      return {Attempt::NoAnswer, errno_text("send")};
    }
  }
  for (;;) {
    char ack = 0;
    const ssize_t r = ::recv(fd.fd, &ack, 1, 0);
    if (r == 1) {
      if (ack == 'k') return {Attempt::HandedOver, ""};
      return {Attempt::NoAnswer, "unexpected answer"};
    }
    if (r == 0) return {Attempt::NoAnswer, "closed without an answer"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Attempt::NoAnswer, errno_text("recv")};
    if (!wait(POLLIN)) return {Attempt::NoAnswer, "no answer"};
  }
}

}  // namespace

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
  if (::lstat(runtime, &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if (st.st_uid != uid) {
    why = fmt::format("it belongs to uid {}", st.st_uid);
  } else if ((st.st_mode & 07777) != 0700) {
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

util::Result<std::optional<InstanceMessage>, std::string> read_instance_message(std::string_view received) {
  using Message = std::optional<InstanceMessage>;
  if (received.size() < 4) return Message{};
  const auto* b = reinterpret_cast<const unsigned char*>(received.data());
  const std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  if (n > kMaxInstanceMessage) return util::unexpected(fmt::format("instance message of {} bytes refused", n));
  if (received.size() - 4 < n) return Message{};
  if (received.size() - 4 > n) return util::unexpected(std::string("bytes after the instance message"));
  auto parsed = util::json::parse(received.substr(4));
  const auto malformed = [] { return util::unexpected(std::string("malformed instance message")); };
  if (!parsed) return malformed();
  InstanceMessage m;
  if (parsed->is_object()) {
    const util::json::Value* size = parsed->find("oversized");
    if (parsed->as_object().size() != 1 || !size || !size->is_number()) return malformed();
    const double bytes = size->as_double();
    if (!(bytes > kMaxInstanceMessage && bytes <= 9.0e15) || bytes != std::floor(bytes)) return malformed();
    m.oversized = static_cast<std::uint64_t>(bytes);
    return Message(std::move(m));
  }
  if (!parsed->is_array()) return malformed();
  for (const auto& v : parsed->as_array()) {
    if (!v.is_string()) return malformed();
    m.args.push_back(v.as_string());
  }
  return Message(std::move(m));
}

namespace {

std::string arguments_body(const std::vector<std::string>& args) {
  util::json::Value list = util::json::Value::array();
  for (const auto& a : args) list.push_back(util::json::Value(a));
  return util::json::write(list);
}

}  // namespace

std::optional<std::size_t> oversized_arguments(const std::vector<std::string>& args) {
  const std::size_t n = arguments_body(args).size();
  if (n > kMaxInstanceMessage) return n;
  return std::nullopt;
}

std::string write_instance_message(const std::vector<std::string>& args) {
  std::string body = arguments_body(args);
  if (body.size() > kMaxInstanceMessage) body = fmt::format("{{\"oversized\":{}}}", body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + body;
}

bool poll_ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::optional<uid_t> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

InstanceListener::InstanceListener(int fd, int wake_fd, int lock_fd, int folder_lock_fd,
                                   std::filesystem::path socket_path, bool own_folder, const InstanceOptions& options)
    : fd_(fd),
      wake_fd_(wake_fd),
      lock_fd_(lock_fd),
      folder_lock_fd_(folder_lock_fd),
      socket_path_(std::move(socket_path)),
      own_folder_(own_folder),
      options_(options) {
  serving_ = std::thread([this] { serve(); });
}

InstanceListener::~InstanceListener() {
  stop_listening();
  ::close(wake_fd_);
  // Closing them ends the locks.
  ::close(lock_fd_);
  ::close(folder_lock_fd_);
}

void InstanceListener::stop_listening() {
  if (!std::exchange(listening_, false)) return;
  stopping_ = true;
  wake();
  serving_.join();
  ::close(fd_);
  ::unlink(socket_path_.c_str());
  if (own_folder_) {
    // Made by this instance alone: the tray's image may be in it too.
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
  }
  // The lock file names no socket once nobody listens.
  (void)!::ftruncate(lock_fd_, 0);
}

void InstanceListener::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void InstanceListener::start(Handler handler) {
  std::lock_guard l(mu_);
  handler_ = std::move(handler);
  while (!waiting_.empty()) {
    handler_(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

void InstanceListener::deliver(std::vector<std::string> args) {
  std::lock_guard l(mu_);
  if (handler_) {
    handler_(std::move(args));
  } else if (waiting_.size() < kMaxWaitingLaunches) {
    waiting_.push_back(std::move(args));
  } else {
    logging::warn(kTarget, "[auth-deeplink] a launch was dropped: {} launches wait for the start-up already",
                  kMaxWaitingLaunches);
  }
}

void InstanceListener::serve() {
  struct Connection {
    int fd;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Connection> connections;
  // A connection still open when serving ends gets no answer: its launch tries again.
  struct CloseAll {
    std::vector<Connection>& c;
    ~CloseAll() {
      for (const Connection& x : c) ::close(x.fd);
    }
  } close_all{connections};
  std::vector<pollfd> polled;
  // Reads what the peer has sent; answers whether the connection stays open.
  auto read_from = [&](Connection& c) {
    char buf[4096];
    bool closed = false;
    // Never more than one byte past the largest message: enough for the reader to refuse it.
    while (c.received.size() <= 4 + kMaxInstanceMessage) {
      const ssize_t r = ::recv(c.fd, buf, std::min(sizeof buf, 5 + kMaxInstanceMessage - c.received.size()), 0);
      if (r > 0) {
        c.received.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closed = true;
      break;
    }
    auto message = read_instance_message(c.received);
    if (!message) {
      logging::warn(kTarget, "[auth-deeplink] {}", message.error());
      return false;
    }
    if (!*message) return !closed;
    // Handed on only once the launch has its answer: a launch that gave up and tries again
    // is not routed twice.
    const char ack = 'k';
    if (::send(c.fd, &ack, 1, MSG_NOSIGNAL) != 1) return false;
    if ((*message)->oversized) {
      logging::warn(kTarget,
                    "[auth-deeplink] a launch's arguments took {} bytes, more than the {} a hand-over carries: "
                    "they were not handed over",
                    *(*message)->oversized, kMaxInstanceMessage);
    }
    deliver(std::move((*message)->args));
    return false;
  };

  for (;;) {
    const auto now = options_.clock->steady_now();
    std::erase_if(connections, [&](const Connection& c) {
      if (now < c.deadline) return false;
      logging::warn(kTarget, "[auth-deeplink] an instance connection sent no whole message within {} s",
                    kConnectionDeadline.count());
      ::close(c.fd);
      return true;
    });
    polled.assign({{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}});
    for (const Connection& c : connections) polled.push_back({c.fd, POLLIN, 0});
    int timeout = -1;
    if (!connections.empty()) {
      auto first = std::min_element(connections.begin(), connections.end(),
                                    [](const Connection& a, const Connection& b) { return a.deadline < b.deadline; });
      timeout = static_cast<int>(until(*options_.clock, first->deadline, kConnectionDeadline).count());
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      logging::warn(kTarget, "instance socket stopped: {}", std::strerror(errno));
      return;
    }
    if (polled[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      if (stopping_) return;
    }
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (polled[i + 2].revents == 0) continue;
      if (!read_from(connections[i])) {
        ::close(connections[i].fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (polled[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(polled[1].revents & POLLIN)) continue;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) logging::warn(kTarget, "instance socket: {}", std::strerror(errno));
        break;
      }
      auto uid = options_.peer_uid(c);
      if (!uid || *uid != options_.uid) {
        logging::warn(kTarget, "[auth-deeplink] refused an instance connection from uid {}",
                      uid ? std::to_string(*uid) : std::string("unknown"));
        ::close(c);
        continue;
      }
      if (connections.size() >= kMaxInstanceConnections) {
        // The launch behind it tries again once others are done.
        ::close(c);
        continue;
      }
      connections.push_back({c, {}, options_.clock->steady_now() + kConnectionDeadline});
    }
  }
}

namespace {

// The lock file's text: the socket's path and a line feed; none while the instance starts.
std::optional<std::filesystem::path> socket_named_in(int lock_fd) {
  char buf[sizeof(sockaddr_un::sun_path) + 1];
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  if (n < 2 || buf[n - 1] != '\n' || buf[0] != '/') return std::nullopt;
  std::string_view path(buf, static_cast<std::size_t>(n - 1));
  if (path.find('\0') != std::string_view::npos || path.find('\n') != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(path);
}

struct Listening {
  int server;
  int wake;
  std::filesystem::path socket_path;
  bool own_folder;
};

// Whether a process listens at `addr` (a connection is taken, or waits for its turn).
bool someone_listens(const sockaddr_un& addr) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.fd < 0) return false;
  return ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
}

// A short folder of this instance's own in the system's temporary folder, for a socket
// whose usual path is too long: made anew (never one found there), 0700, and checked as
// this user's private folder.
util::Result<std::filesystem::path, std::string> make_short_folder(uid_t uid) {
  std::string name = std::string(P_tmpdir) + "/quilnex-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return util::unexpected(errno_text(name));
  if (auto checked = platform::check_private_dir(name, uid); !checked) {
    ::rmdir(name.c_str());
    return util::unexpected(fmt::format("{} cannot be used: {}", name, checked.error().message()));
  }
  return std::filesystem::path(name);
}

// This process took the locks: it listens at `sock_path` (or, when that path is too long
// for a socket, in a short folder of its own) and names the socket in the lock file.
util::Result<Listening, std::string> become_instance(int lock_fd, const InstancePlaces& places,
                                                     const std::filesystem::path& sock_path, const InstanceOptions& o) {
  // Launches that read the old text meanwhile try again.
  if (::ftruncate(lock_fd, 0) != 0) return util::unexpected(errno_text("instance lock"));
  std::filesystem::path path = sock_path;
  bool own_folder = false;
  if (socket_address(sock_path)) {
    if (auto made = platform::make_private_dir(places.sockets, o.uid); !made) {
      return util::unexpected(
          fmt::format("the instance folder {} cannot be used: {}", places.sockets.string(), made.error().message()));
    }
  } else {
    auto folder = make_short_folder(o.uid);
    if (!folder) return util::unexpected("instance socket path too long: " + sock_path.string() + "; " + folder.error());
    path = *folder / sock_path.filename();
    own_folder = true;
  }
  struct Undo {
    std::filesystem::path folder;
    bool armed;
    ~Undo() {
      if (armed) ::rmdir(folder.c_str());
    }
  } undo{path.parent_path(), own_folder};
  const auto addr = socket_address(path);
  if (!addr) return util::unexpected("instance socket path too long: " + path.string());
  // Holding the locks, nothing else of this data folder should listen here; a socket file
  // left there is an ended instance's. One somebody listens on is never taken away.
  if (someone_listens(*addr)) {
    return util::unexpected(fmt::format("another program listens on the instance socket {}", path.string()));
  }
  ::unlink(path.c_str());
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.fd < 0) return util::unexpected(errno_text("socket"));
  const mode_t old = ::umask(077);
  const int bound = ::bind(server.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (bound != 0 || ::listen(server.fd, 16) != 0) return util::unexpected(errno_text(path.string()));
  const std::string text = path.string() + "\n";
  if (::pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    ::unlink(path.c_str());
    return util::unexpected(errno_text("instance lock"));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) {
    ::unlink(path.c_str());
    return util::unexpected(errno_text("eventfd"));
  }
  undo.armed = false;
  return Listening{server.release(), wake.release(), std::move(path), own_folder};
}

// Whether `fd` is the file at `path` now (nobody removed or replaced it since it was opened).
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened{}, now{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &now) == 0 && opened.st_dev == now.st_dev &&
         opened.st_ino == now.st_ino;
}

// The socket's name: one per data folder, so instances of two data folders may share a
// runtime folder.
std::string socket_name(const std::filesystem::path& data) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : data.lexically_normal().string()) h = (h ^ c) * 1099511628211ull;
  return fmt::format("instance-{:016x}.sock", h);
}

}  // namespace

util::Result<InstanceClaim, std::string> claim_instance(const InstancePlaces& places,
                                                        const std::vector<std::string>& args,
                                                        const InstanceOptions& o) {
  // The lock lives in the data folder itself: it guards what the folder holds, whatever
  // runtime folder a launch sees.
  if (auto made = platform::create_private_dirs(places.data); !made) {
    return util::unexpected(fmt::format("the data folder {} cannot be made: {}", places.data.string(), made.error().message()));
  }
  struct stat st{};
  if (::stat(places.data.c_str(), &st) != 0 || st.st_uid != o.uid) {
    return util::unexpected(fmt::format("the data folder {} is not this user's", places.data.string()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(places.data.c_str(), 0700) != 0) {
    return util::unexpected(errno_text(places.data.string()));
  }
  const std::filesystem::path lock_path = places.data / "instance.lock";
  const std::filesystem::path sock_path = places.sockets / socket_name(places.data);
  // The folder itself is the lock that holds: a file in it can be removed or replaced.
  Fd folder(::open(places.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return util::unexpected(errno_text(places.data.string()));

  const std::string message = write_instance_message(args);
  const auto oversized = oversized_arguments(args);
  const auto deadline = o.clock->steady_now() + kHandOverBound;
  std::string last = "no attempt";
  for (;;) {
    // Opened each round: the file at the path is the one that names the socket.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return util::unexpected(errno_text(lock_path.string()));
    if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != o.uid) {
      return util::unexpected(fmt::format("{} is not this user's file", lock_path.string()));
    }
    bool busy = false;
    if (::flock(folder.fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock file too, for launches that look only at it; and it must still be the
      // file at the path, where launches read the socket's name.
      if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
        if (still_at(lock.fd, lock_path)) {
          if (o.on_step) o.on_step("locked");
          auto listening = become_instance(lock.fd, places, sock_path, o);
          if (!listening) return util::unexpected(listening.error());
          InstanceClaim claim;
          claim.warning = places.warning;
          if (listening->own_folder) {
            claim.warning += fmt::format("{}the instance socket's path {} is too long for a socket: it listens at {}",
                                         claim.warning.empty() ? "" : "; ", sock_path.string(),
                                         listening->socket_path.string());
          }
          claim.listener.reset(new InstanceListener(listening->server, listening->wake, lock.release(),
                                                    folder.release(), std::move(listening->socket_path),
                                                    listening->own_folder, o));
          return claim;
        }
        (void)::flock(lock.fd, LOCK_UN);
        last = "the lock file was replaced";
      } else if (errno == EWOULDBLOCK || errno == EINTR) {
        // An instance that holds only the file (started by an earlier version).
        busy = true;
      } else {
        return util::unexpected(errno_text("flock"));
      }
      (void)::flock(folder.fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK || errno == EINTR) {
      busy = true;
    } else {
      return util::unexpected(errno_text("flock"));
    }
    if (busy) {
      if (o.on_step) o.on_step("busy");
      // A running instance: its socket is the one its lock file names; a lock file that
      // names none (removed, or replaced, since the instance started) leaves the place it
      // would listen at with this launch's folders.
      std::optional<std::filesystem::path> named = socket_named_in(lock.fd);
      if (!named) named = sock_path;
      if (auto to = socket_address(*named); !to) {
        last = "the named socket's path is too long";
      } else {
        Attempt a = hand_over_once(*to, message, o, deadline);
        if (a.kind == Attempt::HandedOver) {
          InstanceClaim claim{nullptr, true, {}};
          if (oversized) {
            claim.warning = fmt::format(
                "the launch's arguments take {} bytes, more than the {} a hand-over carries: the running instance "
                "was told, without them",
                *oversized, kMaxInstanceMessage);
          }
          return claim;
        }
        if (a.kind == Attempt::Refused) return util::unexpected("Quilnex is already running, but " + a.detail);
        last = fmt::format("{}: {}", named->string(), a.detail);
      }
    }
    if (o.clock->steady_now() >= deadline) break;
    o.sleeper->sleep_for(kRetryPause);
  }
  return util::unexpected(fmt::format("Quilnex is already running (it holds {}), but it did not answer within {} s ({})",
                                      lock_path.string(), kHandOverBound.count(), last));
}

util::Result<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& args,
                                                        const InstanceOptions& o) {
  return claim_instance(InstancePlaces{dir, dir, {}}, args, o);
}

std::string redact_argument(std::string_view arg) {
  // A link is shown as the sign-in link's log shows it: a token may sit in its path too.
  // Anything that begins like a link ("quilnex:…") counts as one.
  const std::size_t colon = arg.find(':');
  if (arg.find("://") != std::string_view::npos ||
      (colon != std::string_view::npos && colon > 1 && arg.find_first_of("/?#") > colon)) {
    return auth::link_for_log(arg);
  }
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
