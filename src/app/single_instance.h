// One running instance per user: a Unix socket in the user's runtime folder. A second
// launch hands its arguments to the running instance over it and ends; the running
// instance routes them (sign-in links to the account, other quilnex:// links and bare
// launches to the dashboard).
//
// The instance answers hand-overs from the moment it has claimed the socket: launches that
// arrive before the program is ready wait in a queue. Connections are served side by side,
// each with one deadline for its whole message, so no peer can hold up another launch. A
// launch that finds a living instance never runs the program itself: when no answer comes
// within a bound it ends with an error.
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

#include "util/clock.h"
#include "util/result.h"
#include "util/sleeper.h"

namespace quilnex::app {

// Messages between instances are at most this long (the body, after its 4-byte length).
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;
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

// $XDG_RUNTIME_DIR/quilnex when the runtime folder is set and absolute; without it, "run"
// inside the user's data folder (with a warning). Never a shared folder such as /tmp.
util::Result<InstanceFolder, std::string> instance_dir();

// The message reader: the bytes received so far on one connection (a 4-byte little-endian
// length, then a JSON array of strings) → the launch's arguments, none while more bytes are
// needed, or the reason the message is refused (too long, malformed, bytes past its end).
util::Result<std::optional<std::vector<std::string>>, std::string> read_instance_message(std::string_view received);
// The message a launch sends; an argument list too long for one message is sent as an
// empty one, which still brings the running instance forward.
std::string write_instance_message(const std::vector<std::string>& args);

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

 private:
  friend util::Result<struct InstanceClaim, std::string> claim_instance(const std::filesystem::path&,
                                                                        const std::vector<std::string>&,
                                                                        const InstanceOptions&);
  InstanceListener(int fd, int wake_fd, std::filesystem::path socket_path, const InstanceOptions& options);
  void serve();
  void deliver(std::vector<std::string> args);

  int fd_;
  int wake_fd_;
  std::filesystem::path socket_path_;
  InstanceOptions options_;
  std::mutex mu_;
  Handler handler_;
  std::deque<std::vector<std::string>> waiting_;
  std::atomic<bool> stopping_{false};
  std::thread serving_;
};

struct InstanceClaim {
  // Set when this process is the running instance.
  std::unique_ptr<InstanceListener> listener;
  // Set when another instance took the arguments.
  bool handed_over = false;
  // To be logged once the log is open (see InstanceFolder).
  std::string warning;
};

// Claims the instance in `dir` (created 0700; refused when it is a link, belongs to another
// user or cannot be narrowed to 0700). With another instance answering, sends `args` to it
// and answers handed_over; when the socket is stale (nobody listens: refused, or no socket)
// it is replaced and this process listens. Any other outcome is retried for
// kHandOverBound and then answered as an error naming the socket. A start race is settled
// by a lock file.
util::Result<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& args,
                                                        const InstanceOptions& options = {});

// An argument as it may be logged, so a sign-in link's tokens never reach the log: a link
// (an argument holding "://") as its scheme and host with its path only as a length,
// anything else cut at its first "?" or "#".
std::string redact_argument(std::string_view arg);
// ["a", "b"] with each argument redacted and escaped.
std::string describe_arguments(const std::vector<std::string>& args);

struct LaunchActions {
  // A "quilnex://auth-success" link, to be handed to the account on the main thread.
  std::function<void(std::string link)> forward_auth_link;
  std::function<void()> show_dashboard;
};

// What the running instance does with a second launch's arguments (the program's own path
// first): a sign-in link goes to the account, another quilnex:// link shows the dashboard,
// and a launch without any quilnex:// link shows the dashboard too (desktops without a tray
// leave no other way back to a closed dashboard).
void single_instance_callback(const std::vector<std::string>& args, const LaunchActions& actions);

// The program's own arguments at start: sign-in links among them take the deep-link route.
std::vector<std::string> auth_links_in(const std::vector<std::string>& args);

}  // namespace quilnex::app
