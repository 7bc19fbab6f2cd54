// One running instance per user: a Unix socket in the user's runtime folder. A second
// launch hands its arguments to the running instance over it and ends; the running
// instance routes them (sign-in links to the account, other quilnex:// links and bare
// launches to the dashboard).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"

namespace quilnex::app {

// Messages between instances are at most this long.
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

// $XDG_RUNTIME_DIR/quilnex when the runtime folder is set and absolute, else
// /tmp/quilnex-<uid>.
std::filesystem::path instance_dir();

// The instance socket once this process is the running instance.
class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  using Handler = std::function<void(std::vector<std::string> args)>;
  // Serves second launches on a thread of its own; `handler` runs on that thread for each.
  void start(Handler handler);
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // One connection: checks the peer's uid, reads one message, acknowledges it and hands
  // the arguments on. `peer_uid` answers the connected peer's uid (SO_PEERCRED in the
  // program). Answers false when the connection was refused or malformed.
  using PeerUid = std::function<std::optional<uid_t>(int fd)>;
  static bool serve_connection(int fd, const PeerUid& peer_uid, const Handler& handler);

 private:
  friend util::Result<struct InstanceClaim, std::string> claim_instance(const std::filesystem::path&, const std::vector<std::string>&);
  InstanceListener(int fd, std::filesystem::path socket_path);
  int fd_;
  std::filesystem::path socket_path_;
  std::unique_ptr<std::thread> serving_;
};

struct InstanceClaim {
  // Set when this process is the running instance.
  std::unique_ptr<InstanceListener> listener;
  // Set when another instance took the arguments.
  bool handed_over = false;
};

// Claims the instance in `dir` (created 0700; refused when it belongs to another user or
// is open to others). With another instance answering, sends `args` to it and answers
// handed_over; otherwise (a stale socket is replaced) answers the listener. A start race
// is settled by a lock file.
util::Result<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& args);

// The peer's uid through SO_PEERCRED.
std::optional<uid_t> socket_peer_uid(int fd);

// An argument as it may be logged: cut at its first "?" or "#", so a sign-in link's
// tokens never reach the log.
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
