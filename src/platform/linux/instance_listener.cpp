// The running instance's socket: one thread serves every connection side by side, each with
// one deadline for its whole message, and hands each whole message's launch on, or keeps it
// until the program is ready.
#include <poll.h>
#include <sys/eventfd.h>

#include <cstdint>

#include "logging/logging.h"
#include "platform/instance.h"
#include "platform/linux/instance_socket.h"

namespace quilnex::platform {
namespace {

using namespace instance_detail;

// Launches that arrive before the program is ready to route them.
constexpr std::size_t kMaxWaitingLaunches = 64;

}  // namespace

InstanceListener::InstanceListener(util::UniqueFd fd, util::UniqueFd wake_fd, util::UniqueFd lock_fd,
                                   util::UniqueFd folder_lock_fd, std::filesystem::path socket_path, bool own_folder,
                                   const InstanceOptions& options)
    : folder_lock_fd_(std::move(folder_lock_fd)),
      lock_fd_(std::move(lock_fd)),
      fd_(std::move(fd)),
      wake_fd_(std::move(wake_fd)),
      socket_path_(std::move(socket_path)),
      own_folder_(own_folder),
      options_(options) {
  serving_ = std::thread([this] { serve(); });
}

InstanceListener::~InstanceListener() { stop_listening(); }

void InstanceListener::stop_listening() {
  if (!std::exchange(listening_, false)) return;
  stopping_ = true;
  wake();
  serving_.join();
  fd_.reset();
  ::unlink(socket_path_.c_str());
  if (own_folder_) {
    // Made by this instance alone: the tray's image may be in it too.
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
  }
  // The lock file names no socket once nobody listens.
  (void)!::ftruncate(lock_fd_.get(), 0);
}

void InstanceListener::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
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
    util::UniqueFd fd;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
  };
  // A connection still open when serving ends gets no answer: its launch tries again.
  std::vector<Connection> connections;
  std::vector<pollfd> polled;
  // Reads what the peer has sent; answers whether the connection stays open.
  auto read_from = [&](Connection& c) {
    char buf[4096];
    bool closed = false;
    // Never more than one byte past the largest message: enough for the reader to refuse it.
    while (c.received.size() <= 4 + kMaxInstanceMessage) {
      const ssize_t r = ::recv(c.fd.get(), buf, std::min(sizeof buf, 5 + kMaxInstanceMessage - c.received.size()), 0);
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
    if (::send(c.fd.get(), &ack, 1, MSG_NOSIGNAL) != 1) return false;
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
      return true;
    });
    polled.assign({{wake_fd_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}});
    for (const Connection& c : connections) polled.push_back({c.fd.get(), POLLIN, 0});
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
      (void)!::read(wake_fd_.get(), &count, sizeof count);
      if (stopping_) return;
    }
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (polled[i + 2].revents == 0) continue;
      if (!read_from(connections[i])) {
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (polled[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(polled[1].revents & POLLIN)) continue;
    for (;;) {
      util::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) logging::warn(kTarget, "instance socket: {}", std::strerror(errno));
        break;
      }
      auto uid = options_.peer_uid(c.get());
      if (!uid || *uid != options_.uid) {
        logging::warn(kTarget, "[auth-deeplink] refused an instance connection from uid {}",
                      uid ? std::to_string(*uid) : std::string("unknown"));
        continue;
      }
      if (connections.size() >= kMaxInstanceConnections) {
        // The launch behind it tries again once others are done.
        continue;
      }
      connections.push_back({std::move(c), {}, options_.clock->steady_now() + kConnectionDeadline});
    }
  }
}

}  // namespace quilnex::platform
