// One running instance per data folder, for the program's whole life. The running instance
// holds an exclusive lock on "instance.lock" in the data folder for as long as it runs, and
// the lock file names the instance's socket (a Unix socket in the user's runtime folder).
// A launch that cannot take the lock hands its arguments to the instance through the socket
// the lock file names, wherever that is, and ends; it never removes, binds or runs anything
// itself. What the running instance does with them is the program's (app/launch_routing.h).
//
// The instance answers hand-overs from the moment it has claimed the socket: launches that
// arrive before the program is ready wait in a queue. Connections are served side by side,
// each with one deadline for its whole message, so no peer can hold up another launch. Both
// sides check that the other is this user (SO_PEERCRED). A launch that finds a living
// instance and gets no answer within a bound ends with an error.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/instance_message.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/result.h"
#include "util/sleeper.h"

namespace quilnex::platform {

// How long a launch keeps trying to hand its arguments to a running instance.
inline constexpr std::chrono::seconds kHandOverBound{10};
// How long one connection may take to deliver its whole message.
inline constexpr std::chrono::seconds kConnectionDeadline{2};
// How many connections are served at once; more are closed at once (their launch retries).
inline constexpr std::size_t kMaxInstanceConnections = 32;

struct InstanceFolder {
  std::filesystem::path path;
  // Set when the folder is not the usual one: to be logged once the log is open.
  std::string warning;
};

// The folder of the instance socket: `runtime`/quilnex when `runtime` (the value of
// XDG_RUNTIME_DIR, or null) is an absolute path to a real folder (not a link) owned by
// `uid` with mode 0700; otherwise "run" inside `data` (with a warning saying why). Never a
// shared folder such as /tmp.
InstanceFolder socket_folder(const char* runtime, const std::filesystem::path& data, uid_t uid);

struct InstancePlaces {
  // The data folder: it holds the lock, "instance.lock".
  std::filesystem::path data;
  // Where this process puts its socket if it becomes the instance.
  std::filesystem::path sockets;
  // To be logged once the log is open (see InstanceFolder).
  std::string warning;
};

// This user's data folder with the socket folder for $XDG_RUNTIME_DIR.
util::Result<InstancePlaces, std::string> instance_places();

// Waits until `fd` is ready for `events` (poll's POLLIN / POLLOUT) for at most `limit`;
// false when it is not.
using WaitReady = std::function<bool(int fd, short events, std::chrono::milliseconds limit)>;
bool poll_ready(int fd, short events, std::chrono::milliseconds limit);

// The peer's uid through SO_PEERCRED.
std::optional<uid_t> socket_peer_uid(int fd);

struct InstanceOptions {
  const util::Clock* clock = &util::system_clock();
  util::Sleeper* sleeper = &util::real_sleeper();
  WaitReady wait = poll_ready;
  // This user's uid: the folder must be its own, and so must every peer.
  uid_t uid = ::getuid();
  std::function<std::optional<uid_t>(int fd)> peer_uid = socket_peer_uid;
  // Told of the claim's steps, for tests that interleave two claims: "locked" (this
  // process took the lock and is about to listen), "busy" (another holds it).
  std::function<void(std::string_view step)> on_step;
};

// The instance socket once this process is the running instance. It serves from the moment
// it exists.
class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  using Handler = std::function<void(std::vector<std::string> args)>;
  // Hands every launch to `handler` from now on, first those that came before; `handler`
  // runs on the serving thread.
  void start(Handler handler);
  const std::filesystem::path& socket_path() const { return socket_path_; }
  // The folder that holds the socket: this user's own, mode 0700.
  std::filesystem::path folder() const { return socket_path_.parent_path(); }
  // Makes the serving thread look at the clock again (for a clock that tests move).
  void wake();
  // The program is ending: no launch is taken from now on. The socket closes (a launch
  // that was sending gets no answer and tries again) and goes, so a later launch finds
  // nobody listening and waits for the lock, which this object keeps until it ends: once
  // the process is gone, that launch becomes the next instance. Launches handed to the
  // handler before this returns were all handed over.
  void stop_listening();

 private:
  friend util::Result<struct InstanceClaim, std::string> claim_instance(const InstancePlaces&,
                                                                        const std::vector<std::string>&,
                                                                        const InstanceOptions&);
  InstanceListener(util::UniqueFd fd, util::UniqueFd wake_fd, util::UniqueFd lock_fd, util::UniqueFd folder_lock_fd,
                   std::filesystem::path socket_path, bool own_folder, const InstanceOptions& options);
  void serve();
  void deliver(std::vector<std::string> args);

  // The data folder itself and the lock file, which names the socket, both locked until this
  // object ends (closing them ends the locks: the lock file's first, as members go in the
  // reverse of their order here).
  util::UniqueFd folder_lock_fd_;
  util::UniqueFd lock_fd_;
  util::UniqueFd fd_;
  util::UniqueFd wake_fd_;
  std::filesystem::path socket_path_;
  // The socket's folder is this instance's own short one (see claim_instance), removed
  // with the socket.
  bool own_folder_;
  InstanceOptions options_;
  std::mutex mu_;
  Handler handler_;
  std::deque<std::vector<std::string>> waiting_;
  std::atomic<bool> stopping_{false};
  std::thread serving_;
  bool listening_ = true;
};

struct InstanceClaim {
  // Set when this process is the running instance.
  std::unique_ptr<InstanceListener> listener;
  // Set when another instance took the launch.
  bool handed_over = false;
  // To be logged once the log is open (see InstanceFolder); for a launch handed over, what
  // it must say before it ends (its arguments did not fit in a message).
  std::string warning;
};

// Claims the instance of `places.data`. The process that locks the data folder itself
// (which no removal or replacement of a file in it takes away) and then its lock file is
// the instance: it listens on a socket in `places.sockets` (created 0700; refused when it
// is a link, belongs to another user or cannot be narrowed to 0700), names it in the lock
// file and keeps both locks until its listener ends. Where that path is too long for a
// socket (a long home folder with the data folder's "run" fallback), it listens in a
// short folder of its own that it makes in the system's temporary folder (made anew, 0700,
// checked as its own). It never removes a socket somebody listens on. A launch that cannot
// take the locks sends `args` to the socket the lock file names (or, when the file names
// none, the one it would listen on itself), once its peer proved to be this user, and
// answers handed_over; another user's socket ends the launch with an error at once, and
// no answer within kHandOverBound too.
util::Result<InstanceClaim, std::string> claim_instance(const InstancePlaces& places,
                                                        const std::vector<std::string>& args,
                                                        const InstanceOptions& options = {});
// The data folder and the socket folder in one.
util::Result<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& args,
                                                        const InstanceOptions& options = {});

}  // namespace quilnex::platform
