#include "platform/instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "platform/fake/data_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quilnex::platform {
namespace {

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  void add(std::vector<std::string> args) {
    std::lock_guard l(mu);
    launches.push_back(std::move(args));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard l(mu);
    return launches.size();
  }
};

// Waits until the other end of a connected Unix socket has read everything sent on it.
bool read_by_peer(int fd) {
  for (int i = 0; i < 10000; ++i) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Time that moves only when a launch waits: every wait and pause moves the clock by its
// whole length, so the hand-over bound passes at once.
struct FakeTime : util::Sleeper {
  util::FakeClock clock;
  void sleep_for(std::chrono::nanoseconds d) override { clock.advance(d); }
  InstanceOptions options() {
    InstanceOptions o;
    o.clock = &clock;
    o.sleeper = this;
    o.wait = [this](int fd, short events, std::chrono::milliseconds limit) {
      if (poll_ready(fd, events, std::chrono::milliseconds(0))) return true;
      clock.advance(limit);
      return false;
    };
    return o;
  }
};

sockaddr_un address_of(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.string().size() + 1);
  return addr;
}

// A raw peer of the instance socket.
int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(socket);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends all of `bytes` (the instance reads while this writes) and answers the acknowledgement:
// 'k', or 0 when the connection was closed without one.
char send_and_answer(int fd, const std::string& bytes) {
  std::thread writer([&] { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
  char ack = 0;
  if (::recv(fd, &ack, 1, 0) != 1) ack = 0;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  return ack;
}

std::string framed(std::string_view body, std::optional<std::uint32_t> claimed = std::nullopt) {
  const std::uint32_t n = claimed.value_or(static_cast<std::uint32_t>(body.size()));
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  return out + std::string(body);
}

// A JSON array of one string, exactly `size` bytes long.
std::string array_of_size(std::size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; }

TEST(SingleInstance, ALaunchBeforeTheProgramIsReadyIsAnsweredAndRoutedOnceItIs) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  auto first = claim_instance(dir, {"quilnex"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->listener);
  EXPECT_EQ(first->listener->folder(), dir);

  // Nothing routes launches yet: the hand-over is answered all the same.
  auto second = claim_instance(dir, {"/usr/bin/quilnex", "quilnex://auth-success?access_token=t"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->listener);

  Received got;
  first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"/usr/bin/quilnex", "quilnex://auth-success?access_token=t"}));
  // Later launches go straight to the handler.
  ASSERT_TRUE(claim_instance(dir, {"q", "quilnex://"})->handed_over);
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.launches[1], (std::vector<std::string>{"q", "quilnex://"}));
}

TEST(SingleInstance, ASocketFileLeftByAnEndedInstanceIsReplaced) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  std::filesystem::path sock;
  {
    auto first = claim_instance(dir, {});
    ASSERT_TRUE(first.ok());
    sock = first->listener->socket_path();
  }
  // An instance that died leaves its socket file with nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(sock);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(sock));
  auto again = claim_instance(dir, {});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(again->listener);
  EXPECT_EQ(again->listener->socket_path(), sock);
  EXPECT_TRUE(claim_instance(dir, {"q"})->handed_over);
}

TEST(SingleInstance, TheFolderIsNarrowedToTheUserAndTheSocketToo) {
  testing::TempDir tmp;
  const mode_t old = ::umask(022);
  auto dir = tmp.path() / "quilnex";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto first = claim_instance(dir, {});
  ::umask(old);
  ASSERT_TRUE(first.ok()) << first.error();
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(first->listener->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 07777);
  ASSERT_EQ(::lstat((dir / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 07777);
}

TEST(SingleInstance, ASocketFolderOfAnotherUserOrALinkIsRefusedAndLeftUntouched) {
  testing::TempDir tmp;
  auto real = tmp.path() / "elsewhere";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  auto link = tmp.path() / "linked";
  std::filesystem::create_directory_symlink(real, link);

  struct Case {
    const char* name;
    std::filesystem::path data;
    std::filesystem::path sockets;
    uid_t uid;
    std::filesystem::path named;  // the folder the error names
  };
  const Case cases[] = {
      {"another user's socket folder", tmp.path() / "data1", real, ::getuid() + 1, tmp.path() / "data1"},
      {"a link as the socket folder", tmp.path() / "data2", link, ::getuid(), link},
  };
  for (const Case& c : cases) {
    InstanceOptions o;
    o.uid = c.uid;
    auto claim = claim_instance(InstancePlaces{c.data, c.sockets, {}}, {"quilnex"}, o);
    ASSERT_FALSE(claim.ok()) << c.name;
    EXPECT_NE(claim.error().find(c.named.string()), std::string::npos) << claim.error();
    EXPECT_TRUE(std::filesystem::is_empty(real)) << c.name;
  }
}

// A running instance as a test plays it: it holds the data folder's lock and names a socket
// in the lock file.
struct HeldLock {
  int fd = -1;
  HeldLock(const std::filesystem::path& data, const std::string& text) {
    std::filesystem::create_directories(data);
    fd = ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  ~HeldLock() { ::close(fd); }
};

TEST(SingleInstance, TheMessageReaderTakesWholeMessagesOfAtMost64KiB) {
  using Args = std::vector<std::string>;
  using Message = InstanceMessage;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Message> args;  // none: more bytes are needed
    bool refused;
  };
  const std::string largest = array_of_size(kMaxInstanceMessage);
  const std::string too_large = array_of_size(kMaxInstanceMessage + 1);
  const Case cases[] = {
      {"two arguments", framed(R"(["quilnex","quilnex://open"])"), Message{{"quilnex", "quilnex://open"}, {}}, false},
      {"none", framed("[]"), Message{}, false},
      {"the notice of a launch too long", framed(R"({"oversized":70000})"), Message{{}, 70000}, false},
      {"a notice of a size that fits", framed(R"({"oversized":100})"), std::nullopt, true},
      {"a notice of no size", framed(R"({"oversized":"x"})"), std::nullopt, true},
      {"a notice with more", framed(R"({"oversized":70000,"args":[]})"), std::nullopt, true},
      {"a partial length", framed("[]").substr(0, 3), std::nullopt, false},
      {"a partial body", framed(R"(["a"])").substr(0, 7), std::nullopt, false},
      {"the largest", framed(largest), Message{{std::string(kMaxInstanceMessage - 4, 'x')}, {}}, false},
      {"one byte too large, sent whole", framed(too_large), std::nullopt, true},
      {"a length too large", framed("", 0xffffffffu), std::nullopt, true},
      {"bytes past its end", framed("[]") + "x", std::nullopt, true},
      {"not an array", framed("{}"), std::nullopt, true},
      {"a number", framed("70000"), std::nullopt, true},
      {"not strings", framed("[1]"), std::nullopt, true},
      {"not JSON", framed("[\"a"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto read = read_instance_message(c.bytes);
    ASSERT_EQ(!read.ok(), c.refused) << c.name;
    if (read.ok()) {
      EXPECT_EQ(*read, c.args) << c.name;
    }
  }
  EXPECT_EQ(read_instance_message(write_instance_message({"a", "é"}))->value().args, (Args{"a", "é"}));
  // An argument list too long for one message is sent as the notice of its size.
  const Args too_long{std::string(kMaxInstanceMessage, 'a')};
  EXPECT_EQ(oversized_arguments(too_long), kMaxInstanceMessage + 4);
  EXPECT_EQ(read_instance_message(write_instance_message(too_long))->value(), (Message{{}, kMaxInstanceMessage + 4}));
  EXPECT_EQ(oversized_arguments({std::string(kMaxInstanceMessage - 4, 'a')}), std::nullopt);
}

TEST(SingleInstance, TheListenerAnswersOnlyWholeMessagesOfAtMost64KiBFromThisUser) {
  testing::LogCapture log;
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  std::optional<uid_t> peer = ::getuid();
  std::mutex mu;
  InstanceOptions o;
  o.peer_uid = [&](int) {
    std::lock_guard l(mu);
    return peer;
  };
  auto claim = claim_instance(dir, {}, o);
  ASSERT_TRUE(claim.ok()) << claim.error();
  Received got;
  claim->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  const auto sock = claim->listener->socket_path();

  struct Case {
    const char* name;
    std::optional<uid_t> uid;
    std::string bytes;
    bool answered;
  };
  const Case cases[] = {
      {"the largest message", ::getuid(), framed(array_of_size(kMaxInstanceMessage)), true},
      {"one byte too large, sent whole", ::getuid(), framed(array_of_size(kMaxInstanceMessage + 1)), false},
      {"another user", ::getuid() + 1, framed("[\"q\"]"), false},
      {"an unknown user", std::nullopt, framed("[\"q\"]"), false},
      {"bytes past its end", ::getuid(), framed("[\"q\"]") + "[", false},
  };
  std::size_t routed = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard l(mu);
      peer = c.uid;
    }
    int fd = connect_to(sock);
    EXPECT_EQ(send_and_answer(fd, c.bytes), c.answered ? 'k' : 0) << c.name;
    ::close(fd);
    if (c.answered) {
      ASSERT_TRUE(got.wait_for(++routed)) << c.name;
    }
  }
  EXPECT_EQ(got.size(), routed);
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{std::string(kMaxInstanceMessage - 4, 'x')}));
  EXPECT_NE(log.text().find(fmt::format("refused an instance connection from uid {}", ::getuid() + 1)),
            std::string::npos);
  EXPECT_NE(log.text().find(fmt::format("instance message of {} bytes refused", kMaxInstanceMessage + 1)),
            std::string::npos);
  // The real credential check sees this process's own uid on a socket pair.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(socket_peer_uid(sv[0]), ::getuid());
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(SingleInstance, SilentAndSlowPeersDoNotHoldUpALaunch) {
  testing::LogCapture log;
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  util::FakeClock clock;
  InstanceOptions o;
  o.clock = &clock;
  auto first = claim_instance(dir, {}, o);
  ASSERT_TRUE(first.ok()) << first.error();
  Received got;
  first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  const auto sock = first->listener->socket_path();

  // Three peers that say nothing, and one that sends a byte now and then.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_to(sock));
  int drip = connect_to(sock);
  ASSERT_EQ(::send(drip, "\x05", 1, MSG_NOSIGNAL), 1);

  auto second = claim_instance(dir, {"quilnex", "quilnex://open"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handed_over);
  ASSERT_TRUE(got.wait_for(1));

  // The slow peer has one deadline for its whole message, however often it sends. The
  // instance has read every byte before the deadline passes: a socket closed with bytes
  // unread would end the peer's connection with a reset instead of its end.
  clock.advance(kConnectionDeadline - std::chrono::milliseconds(1));
  ASSERT_EQ(::send(drip, "\x00", 1, MSG_NOSIGNAL), 1);
  first->listener->wake();
  ASSERT_TRUE(read_by_peer(drip));
  clock.advance(std::chrono::milliseconds(1));
  first->listener->wake();
  char byte = 0;
  EXPECT_EQ(::recv(drip, &byte, 1, 0), 0) << "the slow peer is still connected";
  for (int fd : silent) {
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "a silent peer is still connected";
    ::close(fd);
  }
  ::close(drip);
  EXPECT_NE(log.text().find("an instance connection sent no whole message within 2 s"), std::string::npos);
  EXPECT_EQ(got.size(), 1u);
}

TEST(SingleInstance, ALivingInstanceThatDoesNotAnswerEndsTheLaunchAndKeepsItsSocket) {
  struct Case {
    const char* name;
    int backlog;
    bool fill;  // connections wait until the backlog is full: connecting fails with EAGAIN
    bool named;  // the lock file names the socket
  };
  const Case cases[] = {{"never accepts", 16, false, true},
                        {"a full backlog", 0, true, true},
                        {"names no socket", 16, false, false}};
  for (const Case& c : cases) {
    testing::TempDir tmp;
    auto dir = tmp.path() / "quilnex";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const auto sock = dir / "living.sock";
    HeldLock held(dir, c.named ? sock.string() + "\n" : "");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(sock);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, c.backlog), 0);
    std::vector<int> waiting;
    while (c.fill) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      waiting.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        break;
      }
      ASSERT_LT(waiting.size(), 64u);
    }
    struct stat before{};
    ASSERT_EQ(::lstat(sock.c_str(), &before), 0);

    FakeTime time;
    const auto start = time.clock.steady_now();
    auto claim = claim_instance(dir, {"quilnex"}, time.options());
    ASSERT_FALSE(claim.ok()) << c.name;
    EXPECT_NE(claim.error().find((dir / "instance.lock").string()), std::string::npos) << claim.error();
    if (c.named) {
      EXPECT_NE(claim.error().find(sock.string()), std::string::npos) << claim.error();
    }
    EXPECT_GE(time.clock.steady_now() - start, kHandOverBound) << c.name;
    EXPECT_LE(time.clock.steady_now() - start, kHandOverBound + std::chrono::seconds(3)) << c.name;
    struct stat after{};
    ASSERT_EQ(::lstat(sock.c_str(), &after), 0) << c.name << ": the living instance's socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    // No socket of its own either.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_TRUE(e.path() == sock || e.path().filename() == "instance.lock") << c.name << ": " << e.path();
    }
    for (int fd : waiting) ::close(fd);
    ::close(listener);
  }
}

// Two launches at once with one data folder: one becomes the instance, the other hands over
// to it. Each claim waits, once it has decided, until the other has decided too, so both
// decide before either listens.
TEST(SingleInstance, OfTwoLaunchesAtOnceOneIsTheInstanceAndTheOtherHandsOver) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::mutex mu;
  std::condition_variable cv;
  int decided = 0;
  auto options = [&] {
    InstanceOptions o;
    o.on_step = [&, first = true](std::string_view) mutable {
      if (!first) return;
      first = false;
      std::unique_lock l(mu);
      ++decided;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(10), [&] { return decided >= 2; });
    };
    return o;
  };
  // Each with a runtime folder of its own, as two desktop sessions of one user have.
  std::optional<util::Result<InstanceClaim, std::string>> claims[2];
  std::thread launches[2];
  for (int i = 0; i < 2; ++i) {
    launches[i] = std::thread([&, i] {
      claims[i].emplace(claim_instance(InstancePlaces{data, tmp.path() / ("run" + std::to_string(i)), {}},
                                       {"quilnex", "launch " + std::to_string(i)}, options()));
    });
  }
  for (auto& t : launches) t.join();
  ASSERT_TRUE(claims[0]->ok()) << claims[0]->error();
  ASSERT_TRUE(claims[1]->ok()) << claims[1]->error();
  const int instance = (*claims[0])->listener ? 0 : 1;
  ASSERT_TRUE((*claims[instance])->listener);
  EXPECT_FALSE((*claims[1 - instance])->listener) << "two instances of one data folder";
  EXPECT_TRUE((*claims[1 - instance])->handed_over);
  Received got;
  (*claims[instance])->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"quilnex", "launch " + std::to_string(1 - instance)}));
}

// The instance is found through the data folder, whatever runtime folder a launch sees (a
// launch from su, ssh -X or a launcher without the session's variables), and a launch that
// cannot reach it never listens itself.
TEST(SingleInstance, ALaunchWithAnotherRuntimeFolderOrAfterTheSocketWasRemovedIsNoSecondInstance) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  auto first = claim_instance(InstancePlaces{data, tmp.path() / "runtime" / "quilnex", {}}, {"quilnex"});
  ASSERT_TRUE(first.ok()) << first.error();
  Received got;
  first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });

  // Without XDG_RUNTIME_DIR a launch would put its socket in the data folder's "run".
  auto second = claim_instance(InstancePlaces{data, data / "run", {}}, {"quilnex", "quilnex://open"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->listener);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"quilnex", "quilnex://open"}));
  EXPECT_FALSE(std::filesystem::exists(data / "run"));

  // The socket file removed: nobody can reach the instance, and nobody else listens.
  const auto sock = first->listener->socket_path();
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  for (const auto& sockets : {sock.parent_path(), data / "run"}) {
    FakeTime time;
    auto third = claim_instance(InstancePlaces{data, sockets, {}}, {"quilnex"}, time.options());
    ASSERT_FALSE(third.ok()) << sockets << ": a second instance";
    EXPECT_NE(third.error().find("Quilnex is already running"), std::string::npos) << third.error();
    EXPECT_FALSE(std::filesystem::exists(sock)) << sockets;
    EXPECT_FALSE(std::filesystem::exists(data / "run")) << sockets;
  }
  EXPECT_EQ(got.size(), 1u);
}

// The data folder removed under the running instance (rm -rf ~/.config/quilnex): the next
// launch makes it again and takes its locks, and still finds the instance at the socket's
// place in the runtime folder. It hands over, every time, and nothing is a second instance.
TEST(SingleInstance, ALaunchAfterTheDataFolderWasRemovedHandsOverToTheRunningInstance) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  const InstancePlaces places{data, tmp.path() / "runtime" / "quilnex", {}};
  auto first = claim_instance(places, {"quilnex"});
  ASSERT_TRUE(first.ok() && first->listener) << (first ? "" : first.error());
  Received got;
  first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  for (const char* arg : {"quilnex://settings", "quilnex://open"}) {
    SCOPED_TRACE(arg);
    std::filesystem::remove_all(data);
    auto launch = claim_instance(places, {"quilnex", arg});
    ASSERT_TRUE(launch.ok()) << launch.error();
    EXPECT_TRUE(launch->handed_over);
    EXPECT_FALSE(launch->listener) << "a second instance runs beside the first";
  }
  ASSERT_TRUE(got.wait_for(2));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"quilnex", "quilnex://settings"}));
  EXPECT_EQ(got.launches[1], (std::vector<std::string>{"quilnex", "quilnex://open"}));
  EXPECT_TRUE(std::filesystem::exists(first->listener->socket_path()));
}

// An instance that ended without its quit (killed, crashed) leaves its short socket folder
// in the temporary folder; the next start that takes the lock removes it, and only a folder
// that is plainly such a leftover: never a link, another mode, one somebody listens in, one
// that holds a folder, or one of another name.
TEST(SingleInstance, AStartRemovesTheShortFolderAnEndedInstanceLeftAndNothingElse) {
  testing::TempDir tmp;
  std::string name = "home";
  const auto base = tmp.path().string() + "/";
  name.resize(80 - base.size(), 'h');
  const auto data = std::filesystem::path(base + name);
  const InstancePlaces places{data, data / "run", ""};
  // An instance in a process of its own, which ends as a SIGKILL would end it.
  const auto killed_instance = [&]() -> std::filesystem::path {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto claim = claim_instance(places, {});
      std::string folder = claim.ok() && claim->listener ? claim->listener->folder().string() : "";
      if (!folder.empty()) {
        std::FILE* tray = std::fopen((folder + "/quilnex-tray.png").c_str(), "w");
        if (tray) std::fclose(tray);
      }
      (void)!::write(out[1], folder.data(), folder.size());
      ::raise(SIGKILL);
    }
    ::close(out[1]);
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return n > 0 ? std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))) : std::filesystem::path();
  };
  const auto left = killed_instance();
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(std::filesystem::exists(left / "quilnex-tray.png"));
  {
    auto next = claim_instance(places, {});
    ASSERT_TRUE(next.ok() && next->listener) << (next ? "" : next.error());
    EXPECT_FALSE(std::filesystem::exists(left)) << "the ended instance's folder is still there";
  }

  // Lock files that name a folder that is not such a leftover.
  const auto lock_names = [&](const std::filesystem::path& folder) {
    std::ofstream(data / "instance.lock", std::ios::trunc) << (folder / "instance-0000000000000000.sock").string() << "\n";
  };
  struct Case {
    const char* what;
    std::function<std::filesystem::path()> make;  // the folder the lock file names
  };
  std::vector<int> listeners;
  const auto short_folder = [] {
    std::string f = std::string(P_tmpdir) + "/quilnex-XXXXXX";
    EXPECT_NE(::mkdtemp(f.data()), nullptr);
    return std::filesystem::path(f);
  };
  const Case cases[] = {
      {"a link to a leftover",
       [&] {
         const auto target = short_folder();
         std::string link = std::string(P_tmpdir) + "/quilnex-XXXXXX";
         EXPECT_NE(::mkdtemp(link.data()), nullptr);
         ::rmdir(link.c_str());
         std::filesystem::create_directory_symlink(target, link);
         return std::filesystem::path(link);
       }},
      {"mode 0755",
       [&] {
         const auto f = short_folder();
         ::chmod(f.c_str(), 0755);
         return f;
       }},
      {"somebody listens in it",
       [&] {
         const auto f = short_folder();
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr = address_of(f / "other.sock");
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         EXPECT_EQ(::listen(fd, 1), 0);
         listeners.push_back(fd);
         return f;
       }},
      {"it holds a folder",
       [&] {
         const auto f = short_folder();
         std::filesystem::create_directory(f / "inner");
         return f;
       }},
      {"another name",
       [&] {
         const auto f = tmp.path() / "quilnex-abcdef";
         std::filesystem::create_directory(f);
         ::chmod(f.c_str(), 0700);
         return f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = c.make();
    std::ofstream(folder / "file") << "kept";
    lock_names(folder);
    {
      auto next = claim_instance(places, {});
      ASSERT_TRUE(next.ok() && next->listener) << (next ? "" : next.error());
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "file"));
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(folder, ec);
    std::filesystem::remove_all(ec ? folder : target, ec);
    std::filesystem::remove(folder, ec);
  }
  for (int fd : listeners) ::close(fd);
}

// The launch checks who listens before it sends anything: another user's socket, wherever the
// lock file points, gets nothing, and the launch ends at once.
TEST(SingleInstance, ALaunchSendsNothingToASocketOfAnotherUser) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  auto first = claim_instance(dir, {"quilnex"});
  ASSERT_TRUE(first.ok()) << first.error();
  Received got;
  first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });

  FakeTime time;
  InstanceOptions o = time.options();
  o.peer_uid = [](int) -> std::optional<uid_t> { return ::getuid() + 1; };
  const auto start = time.clock.steady_now();
  auto refused = claim_instance(dir, {"quilnex", "quilnex://auth-success#access_token=secret"}, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(fmt::format("uid {}, not this user", ::getuid() + 1)), std::string::npos)
      << refused.error();
  EXPECT_LT(time.clock.steady_now() - start, kHandOverBound);
  o.peer_uid = [](int) -> std::optional<uid_t> { return std::nullopt; };
  EXPECT_FALSE(claim_instance(dir, {"quilnex", "quilnex://auth-success#access_token=secret"}, o).ok());

  // The next launch is the first the instance hears of.
  ASSERT_TRUE(claim_instance(dir, {"quilnex", "after"})->handed_over);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches, (std::vector<std::vector<std::string>>{{"quilnex", "after"}}));
}

// A launch that gave up before its answer came tries again: the message it left behind must
// not be routed, or a sign-in link would be used twice.
TEST(SingleInstance, AMessageWhoseAnswerCannotBeSentIsNotRouted) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  std::mutex mu;
  std::condition_variable cv;
  bool peer_closed = true;
  InstanceOptions o;
  // The instance looks at a connection only once its peer has gone.
  o.peer_uid = [&](int) -> std::optional<uid_t> {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return peer_closed; });
    return ::getuid();
  };
  auto claim = claim_instance(dir, {}, o);
  ASSERT_TRUE(claim.ok()) << claim.error();
  Received got;
  claim->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  {
    std::lock_guard l(mu);
    peer_closed = false;
  }
  int fd = connect_to(claim->listener->socket_path());
  const std::string message = write_instance_message({"quilnex", "gave up"});
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::close(fd);
  {
    std::lock_guard l(mu);
    peer_closed = true;
  }
  cv.notify_all();
  ASSERT_TRUE(claim_instance(dir, {"quilnex", "answered"})->handed_over);
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches, (std::vector<std::vector<std::string>>{{"quilnex", "answered"}}));
}

// At most kMaxInstanceConnections connections are served at once: one more is closed at
// once, so peers cannot run the instance out of descriptors, and a launch gets through as
// soon as one of them is gone.
TEST(SingleInstance, ConnectionsPastTheCapAreClosedAtOnce) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  util::FakeClock clock;
  InstanceOptions o;
  o.clock = &clock;
  auto claim = claim_instance(dir, {}, o);
  ASSERT_TRUE(claim.ok()) << claim.error();
  Received got;
  claim->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  const auto sock = claim->listener->socket_path();
  std::vector<int> silent;
  for (std::size_t i = 0; i < kMaxInstanceConnections; ++i) silent.push_back(connect_to(sock));
  int one_more = connect_to(sock);
  char byte = 0;
  EXPECT_EQ(::recv(one_more, &byte, 1, 0), 0) << "a connection past the cap is served";
  ::close(one_more);
  for (int fd : silent) {
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "a connection within the cap was closed";
  }
  ::close(silent.front());
  silent.erase(silent.begin());
  ASSERT_TRUE(claim_instance(dir, {"quilnex", "through"})->handed_over);
  ASSERT_TRUE(got.wait_for(1));
  for (int fd : silent) ::close(fd);
}

TEST(SingleInstance, ALaunchTooLongToHandOverSaysSoOnBothSides) {
  testing::LogCapture log;
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  auto claim = claim_instance(dir, {});
  ASSERT_TRUE(claim.ok()) << claim.error();
  Received got;
  claim->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
  const std::vector<std::string> args{"quilnex", "quilnex://auth-success#" + std::string(kMaxInstanceMessage, 'a')};
  auto second = claim_instance(dir, args);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handed_over);
  const std::size_t size = *oversized_arguments(args);
  EXPECT_EQ(second->warning, fmt::format("the launch's arguments take {} bytes, more than the {} a hand-over carries: "
                                         "the running instance was told, without them",
                                         size, kMaxInstanceMessage));
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.launches[0], std::vector<std::string>{});
  EXPECT_NE(log.text().find(fmt::format("WARN quilnex_lib] [auth-deeplink] a launch's arguments took {} bytes, more "
                                        "than the {} a hand-over carries: they were not handed over",
                                        size, kMaxInstanceMessage)),
            std::string::npos)
      << log.text();
}

// The running instance holds the data folder itself: a lock file removed, or replaced by
// a copy, makes no second instance, the socket the instance listens on stays, and the
// instance still takes every launch.
TEST(SingleInstance, ALockFileRemovedOrReplacedMakesNoSecondInstance) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by a copy" : "removed");
    testing::TempDir tmp;
    const auto dir = tmp.path() / "quilnex";
    auto first = claim_instance(dir, {});
    ASSERT_TRUE(first.ok() && first->listener) << (first ? "" : first.error());
    Received got;
    first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
    const auto lock = dir / "instance.lock";
    if (replaced) {
      std::filesystem::copy_file(lock, dir / "copy");
      std::filesystem::rename(dir / "copy", lock);
    } else {
      std::filesystem::remove(lock);
    }

    for (const char* arg : {"quilnex://settings", "quilnex://open"}) {
      auto launch = claim_instance(dir, {"quilnex", arg});
      ASSERT_TRUE(launch.ok()) << launch.error();
      EXPECT_TRUE(launch->handed_over) << arg;
      EXPECT_FALSE(launch->listener) << "a second instance runs beside the first";
    }
    ASSERT_TRUE(got.wait_for(2));
    EXPECT_EQ(got.launches[1], (std::vector<std::string>{"quilnex", "quilnex://open"}));
    struct stat st{};
    EXPECT_EQ(::lstat(first->listener->socket_path().c_str(), &st), 0) << "the first instance's socket went";
  }
}

// Whoever holds the locks never takes a socket away from a program listening on it.
TEST(SingleInstance, ASocketSomebodyListensOnIsNeverRemoved) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "quilnex";
  std::filesystem::path sock;
  {
    auto first = claim_instance(dir, {});
    ASSERT_TRUE(first.ok() && first->listener);
    sock = first->listener->socket_path();
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(sock);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct stat before{}, after{};
  ASSERT_EQ(::lstat(sock.c_str(), &before), 0);
  auto again = claim_instance(dir, {});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("another program listens on the instance socket"), std::string::npos) << again.error();
  ASSERT_EQ(::lstat(sock.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ::close(listener);
}

// A home folder so long that the data folder's socket path does not fit in a socket
// address (the "run" fallback without a usable runtime folder): the instance listens in a
// short private folder of its own, names it in the lock file, and launches hand over to it.
TEST(SingleInstance, AnEightyCharacterDataFolderStillHandsOver) {
  testing::TempDir tmp;
  std::string name = "home";
  const auto base = tmp.path().string() + "/";
  name.resize(80 - base.size(), 'h');
  const auto data = std::filesystem::path(base + name);
  ASSERT_EQ(data.string().size(), 80u);
  const InstancePlaces places{data, data / "run", ""};
  std::filesystem::path folder;
  {
    auto first = claim_instance(places, {});
    ASSERT_TRUE(first.ok() && first->listener) << (first ? "" : first.error());
    EXPECT_NE(first->warning.find("is too long for a socket: it listens at"), std::string::npos) << first->warning;
    Received got;
    first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });
    folder = first->listener->folder();
    EXPECT_LT(first->listener->socket_path().string().size(), sizeof(sockaddr_un::sun_path));
    EXPECT_TRUE(folder.string().starts_with(P_tmpdir)) << folder;
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto launch = claim_instance(places, {"quilnex", "quilnex://settings"});
    ASSERT_TRUE(launch.ok()) << launch.error();
    EXPECT_TRUE(launch->handed_over);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches[0], (std::vector<std::string>{"quilnex", "quilnex://settings"}));
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the short folder outlived its instance";
}

TEST(SingleInstance, TheSocketLivesInTheRuntimeFolderOnlyWhenItIsTheUsersOwn) {
  testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  auto folder = [&](const char* name, mode_t mode) {
    auto p = tmp.path() / name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p.string();
  };
  const std::string own = folder("own", 0700);
  const std::string open = folder("open", 0777);
  const std::string group = folder("group", 0750);
  const std::string sticky = folder("sticky", 01700);
  const std::string linked = (tmp.path() / "linked").string();
  std::filesystem::create_directory_symlink(own, linked);
  struct Case {
    std::optional<std::string> runtime;
    uid_t uid;
    std::filesystem::path want;
    const char* why;  // in the warning; null: none
  };
  const Case cases[] = {
      {own, ::getuid(), std::filesystem::path(own) / "quilnex", nullptr},
      {std::nullopt, ::getuid(), data / "run", "XDG_RUNTIME_DIR is not set"},
      {"relative", ::getuid(), data / "run", "XDG_RUNTIME_DIR is not set"},
      {"", ::getuid(), data / "run", "XDG_RUNTIME_DIR is not set"},
      {own, ::getuid() + 1, data / "run", "belongs to uid"},
      {open, ::getuid(), data / "run", "its mode is 0777, not 0700"},
      {group, ::getuid(), data / "run", "its mode is 0750, not 0700"},
      {sticky, ::getuid(), data / "run", "its mode is 1700, not 0700"},
      {linked, ::getuid(), data / "run", "it is a symbolic link"},
      {(tmp.path() / "missing").string(), ::getuid(), data / "run", "No such file"},
      {"/", ::getuid() + 1, data / "run", "belongs to uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    InstanceFolder f = socket_folder(c.runtime ? c.runtime->c_str() : nullptr, data, c.uid);
    EXPECT_EQ(f.path, c.want);
    if (!c.why) {
      EXPECT_EQ(f.warning, "");
    } else {
      EXPECT_NE(f.warning.find(c.why), std::string::npos) << f.warning;
      EXPECT_NE(f.warning.find("the instance socket is kept in " + (data / "run").string()), std::string::npos);
    }
  }
  // The program's own places: the data folder, and the runtime folder of the environment.
  platform::fake::ScopedDataDir scoped(data);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
  auto places = instance_places();
  ASSERT_TRUE(places.ok());
  EXPECT_EQ(places->data, data);
  EXPECT_EQ(places->sockets, data / "run");
  EXPECT_NE(places->warning.find("is not used"), std::string::npos);
  {
    platform::fake::ScopedDataDir none(std::nullopt);
    EXPECT_FALSE(instance_places().ok());
  }
  if (previous) ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace quilnex::platform
