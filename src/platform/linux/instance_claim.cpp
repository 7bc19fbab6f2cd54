// Claiming the instance: the process that takes the locks of the data folder listens; any
// other hands its arguments to the socket the lock file names and ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/data_dir.h"
#include "platform/instance.h"
#include "platform/linux/instance_socket.h"
#include "util/atomic_file.h"

namespace quilnex::platform {
namespace {

using namespace instance_detail;

// Between two attempts of a launch to reach the running instance.
constexpr std::chrono::milliseconds kRetryPause{200};
// How long one attempt waits for the running instance to take the message.
constexpr std::chrono::seconds kAttemptWait{2};

struct Attempt {
  enum Kind { HandedOver, Refused, NoAnswer } kind;
  std::string detail;
};

// One try at handing `message` to the instance listening at `addr`.
Attempt hand_over_once(const sockaddr_un& addr, std::string_view message, const InstanceOptions& o,
                       std::chrono::steady_clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {Attempt::NoAnswer, errno_text("socket")};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return {Attempt::NoAnswer, errno_text("connect")};
  }
  // Nothing goes to a socket of another user, whoever put it where the lock file points.
  const auto peer = o.peer_uid(fd.get());
  if (!peer || *peer != o.uid) {
    return {Attempt::Refused, fmt::format("the process listening on {} is {}", addr.sun_path,
                                          peer ? fmt::format("uid {}, not this user", *peer) : "of an unknown user")};
  }
  const auto wait = [&](short events) { return o.wait(fd.get(), events, until(*o.clock, deadline, kAttemptWait)); };
  while (!message.empty()) {
    const ssize_t w = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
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
    const ssize_t r = ::recv(fd.get(), &ack, 1, 0);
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
  Fd server;
  Fd wake;
  std::filesystem::path socket_path;
  bool own_folder;
};

// This process took the locks: it listens at `sock_path` (or, when that path is too long
// for a socket, in a short folder of its own) and names the socket in the lock file.
util::Result<Listening, std::string> become_instance(int lock_fd, const InstancePlaces& places,
                                                     const std::filesystem::path& sock_path, const InstanceOptions& o) {
  // The short folder of an instance that ended without its quit (killed, crashed, or
  // signalled during its start) is left in the temporary folder; the lock file still names
  // its socket.
  if (std::optional<std::filesystem::path> named = socket_named_in(lock_fd)) remove_dead_short_folder(*named, o.uid);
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
  if (server.get() < 0) return util::unexpected(errno_text("socket"));
  const mode_t old = ::umask(077);
  const int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (bound != 0 || ::listen(server.get(), 16) != 0) return util::unexpected(errno_text(path.string()));
  const std::string text = path.string() + "\n";
  if (::pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    ::unlink(path.c_str());
    return util::unexpected(errno_text("instance lock"));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    ::unlink(path.c_str());
    return util::unexpected(errno_text("eventfd"));
  }
  undo.armed = false;
  return Listening{std::move(server), std::move(wake), std::move(path), own_folder};
}

// Whether `fd` is the file at `path` now (nobody removed or replaced it since it was opened).
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened{}, now{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &now) == 0 && opened.st_dev == now.st_dev &&
         opened.st_ino == now.st_ino;
}

}  // namespace

bool poll_ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

util::Result<InstanceClaim, std::string> claim_instance(const InstancePlaces& places,
                                                        const std::vector<std::string>& args,
                                                        const InstanceOptions& o) {
  // The lock lives in the data folder itself: it guards what the folder holds, whatever
  // runtime folder a launch sees.
  if (auto made = util::create_private_dirs(places.data); !made) {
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
  if (folder.get() < 0) return util::unexpected(errno_text(places.data.string()));

  const std::string message = write_instance_message(args);
  const auto oversized = oversized_arguments(args);
  const auto deadline = o.clock->steady_now() + kHandOverBound;
  const auto handed_over = [&oversized] {
    InstanceClaim claim{nullptr, true, {}};
    if (oversized) {
      claim.warning = fmt::format(
          "the launch's arguments take {} bytes, more than the {} a hand-over carries: the running instance "
          "was told, without them",
          *oversized, kMaxInstanceMessage);
    }
    return claim;
  };
  std::string last = "no attempt";
  for (;;) {
    // Opened each round: the file at the path is the one that names the socket.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return util::unexpected(errno_text(lock_path.string()));
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != o.uid) {
      return util::unexpected(fmt::format("{} is not this user's file", lock_path.string()));
    }
    bool busy = false;
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) {
      // The lock file too, for launches that look only at it; and it must still be the
      // file at the path, where launches read the socket's name.
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        if (still_at(lock.get(), lock_path)) {
          if (o.on_step) o.on_step("locked");
          // Holding the locks, no other instance of this data folder runs, unless the data
          // folder was removed under a running one (and made again by this launch): it still
          // listens at the socket's place, and gets the launch after the usual check.
          if (auto to = socket_address(sock_path); to && someone_listens(*to)) {
            Attempt a = hand_over_once(*to, message, o, deadline);
            if (a.kind == Attempt::HandedOver) return handed_over();
            return util::unexpected(fmt::format("another program listens on the instance socket {} and did not take "
                                                "the launch ({})",
                                                sock_path.string(), a.detail));
          }
          auto listening = become_instance(lock.get(), places, sock_path, o);
          if (!listening) return util::unexpected(listening.error());
          InstanceClaim claim;
          claim.warning = places.warning;
          if (listening->own_folder) {
            claim.warning += fmt::format("{}the instance socket's path {} is too long for a socket: it listens at {}",
                                         claim.warning.empty() ? "" : "; ", sock_path.string(),
                                         listening->socket_path.string());
          }
          claim.listener.reset(new InstanceListener(std::move(listening->server), std::move(listening->wake),
                                                    std::move(lock), std::move(folder), std::move(listening->socket_path),
                                                    listening->own_folder, o));
          return claim;
        }
        (void)::flock(lock.get(), LOCK_UN);
        last = "the lock file was replaced";
      } else if (errno == EWOULDBLOCK || errno == EINTR) {
        // An instance that holds only the file (started by an earlier version).
        busy = true;
      } else {
        return util::unexpected(errno_text("flock"));
      }
      (void)::flock(folder.get(), LOCK_UN);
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
      std::optional<std::filesystem::path> named = socket_named_in(lock.get());
      if (!named) named = sock_path;
      if (auto to = socket_address(*named); !to) {
        last = "the named socket's path is too long";
      } else {
        Attempt a = hand_over_once(*to, message, o, deadline);
        if (a.kind == Attempt::HandedOver) return handed_over();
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

}  // namespace quilnex::platform
