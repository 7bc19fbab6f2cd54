/*
 * Checks how a program claims a folder and its socket as the single running instance, and how
 * later launches hand their arguments to it. The claim tests use real sockets in a temporary
 * folder and play the other side with a second claim or a raw connection. Routed launches arrive
 * through the handler given to the listener's start and are collected in a locked list the test
 * waits on. Clock, waiting and uids are replaced through the options, so deadlines and foreign
 * users need no real delays or accounts. Further tests cover the message format, the choice of
 * folder and the routing of arguments.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "platform/fake/data_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quilnex::app {
namespace {

// Collects the launches a listener routes. The handler may run on another thread than the test, so
// the methods take the mutex; tests read launches directly only after wait_for has seen the entry.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  void add(std::vector<std::string> args) {
    std::lock_guard l(mu);
    launches.push_back(std::move(args));
    cv.notify_all();
  }
  // Answers false after ten real seconds, so a launch that never arrives fails the test instead of
  // hanging it. Launches that came before the call count too.
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard l(mu);
    return launches.size();
  }
};

// Time that moves only when a launch waits: every wait and pause moves the clock by its
// whole length, so the hand-over bound passes at once.
struct FakeTime : util::Sleeper {
  util::FakeClock clock;
  void sleep_for(std::chrono::nanoseconds d) override { clock.advance(d); }
  // The options point at this object and its clock, so it has to outlive the claim that uses them.
  InstanceOptions options() {
    InstanceOptions o;
    o.clock = &clock;
    o.sleeper = this;
    o.wait = [this](int fd, short events, std::chrono::milliseconds limit) {
      // A zero limit only looks at the descriptor. If nothing is ready, the whole limit is charged
      // to the clock: a wait of 500 ms takes no real time but counts as 500 ms.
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
  // The extra byte copies the terminating NUL; path and NUL together have to fit in sun_path.
  std::memcpy(addr.sun_path, p.c_str(), p.string().size() + 1);
  return addr;
}

// A raw peer of the instance socket.
int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(socket);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // After ten seconds without data a blocking recv returns -1, which tests can tell from the 0 of
  // a closed connection.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends all of `bytes` (the instance reads while this writes) and answers the acknowledgement:
// 'k', or 0 when the connection was closed without one.
char send_and_answer(int fd, const std::string& bytes) {
  // A large message may not fit in the socket's buffer, so the send gets its own thread and may
  // block while the answer is read. A refused sender can be cut off midway: MSG_NOSIGNAL makes
  // that an error instead of SIGPIPE, and the result is ignored because the cut is expected.
  std::thread writer([&] { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
  char ack = 0;
  if (::recv(fd, &ack, 1, 0) != 1) ack = 0;
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown ends a send that is still blocked, so this join returns even if the peer stopped
  // reading.
  writer.join();
  return ack;
}

// A message is a four-byte length, lowest byte first, then the body: "[]" becomes 2, 0, 0, 0 and
// two characters. A claimed length replaces the real one to build a header that does not match its
// body.
std::string framed(std::string_view body, std::optional<std::uint32_t> claimed = std::nullopt) {
  const std::uint32_t n = claimed.value_or(static_cast<std::uint32_t>(body.size()));
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  return out + std::string(body);
}

// A JSON array of one string, exactly `size` bytes long.
std::string array_of_size(std::size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; }

// A claim owns the socket from its return, but the handler comes only with start. A launch in
// between has to be kept by the listener and delivered once the handler is there.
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

TEST(SingleInstance, StaleSocketIsRecovered) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  {
    // The claim ends with this block. The bind below would fail with EADDRINUSE if the socket file
    // still existed, so it also shows that an ending claim removes its file.
    auto first = claim_instance(dir, {});
    ASSERT_TRUE(first.ok());
  }
  // An instance that died leaves its socket file with nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(dir / "instance.sock");
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(dir / "instance.sock"));
  auto again = claim_instance(dir, {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->listener);
}

TEST(SingleInstance, TheFolderIsNarrowedToTheUserAndTheSocketToo) {
  testing::TempDir tmp;
  // With umask 022 the folder is made with exactly 0755, and a socket bound under it would get
  // 0755 as well. The narrower modes found below must therefore come from the claim.
  const mode_t old = ::umask(022);
  auto dir = tmp.path() / "quilnex";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto first = claim_instance(dir, {});
  ::umask(old);
  ASSERT_TRUE(first.ok()) << first.error();
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((dir / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 07777);
}

TEST(SingleInstance, AFolderOfAnotherUserOrALinkIsRefusedAndLeftUntouched) {
  testing::TempDir tmp;
  auto real = tmp.path() / "elsewhere";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  auto link = tmp.path() / "linked";
  std::filesystem::create_directory_symlink(real, link);

  struct Case {
    const char* name;
    std::filesystem::path dir;
    uid_t uid;
  };
  // The folder belongs to this process, so a foreign owner is imitated from the other side: the
  // claim is told that its own uid is one higher.
  const Case cases[] = {
      {"another user's", real, ::getuid() + 1},
      {"a link", link, ::getuid()},
  };
  for (const Case& c : cases) {
    InstanceOptions o;
    o.uid = c.uid;
    auto claim = claim_instance(c.dir, {"quilnex"}, o);
    ASSERT_FALSE(claim.ok()) << c.name;
    EXPECT_NE(claim.error().find(c.dir.string()), std::string::npos) << claim.error();
    // The link points at this same folder, so a claim that followed it would leave its socket
    // here.
    EXPECT_TRUE(std::filesystem::is_empty(real)) << c.name;
  }
}

// The reader has three outcomes: an error for bytes that cannot become a valid message, an empty
// optional while more are needed, and the arguments once the message is whole.
TEST(SingleInstance, TheMessageReaderTakesWholeMessagesOfAtMost64KiB) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Args> args;  // none: more bytes are needed
    bool refused;
  };
  const std::string largest = array_of_size(kMaxInstanceMessage);
  const std::string too_large = array_of_size(kMaxInstanceMessage + 1);
  // The cuts fall in different places: 3 bytes are less than the length field, while 7 of the 9
  // bytes of the framed ["a"] hold the length and three of five body bytes. The length 0xffffffff
  // is refused from the header alone, without waiting for a body.
  const Case cases[] = {
      {"two arguments", framed(R"(["quilnex","quilnex://open"])"), Args{"quilnex", "quilnex://open"}, false},
      {"none", framed("[]"), Args{}, false},
      {"a partial length", framed("[]").substr(0, 3), std::nullopt, false},
      {"a partial body", framed(R"(["a"])").substr(0, 7), std::nullopt, false},
      {"the largest", framed(largest), Args{std::string(kMaxInstanceMessage - 4, 'x')}, false},
      {"one byte too large, sent whole", framed(too_large), std::nullopt, true},
      {"a length too large", framed("", 0xffffffffu), std::nullopt, true},
      {"bytes past its end", framed("[]") + "x", std::nullopt, true},
      {"not an array", framed("{}"), std::nullopt, true},
      {"not strings", framed("[1]"), std::nullopt, true},
      {"not JSON", framed("[\"a"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto read = read_instance_message(c.bytes);
    ASSERT_EQ(!read.ok(), c.refused) << c.name;
    // Both sides are optionals, so an incomplete message differs from a whole one with an empty
    // argument list.
    if (read.ok()) EXPECT_EQ(*read, c.args) << c.name;
  }
  EXPECT_EQ(read_instance_message(write_instance_message({"a", "é"}))->value(), (Args{"a", "é"}));
  // An argument list too long for one message still brings the instance forward.
  EXPECT_EQ(read_instance_message(write_instance_message({std::string(kMaxInstanceMessage, 'a')}))->value(), Args{});
}

// An accepted message is answered with 'k' and routed; a refused one has its connection closed
// without an answer and does not reach the handler.
TEST(SingleInstance, TheListenerAnswersOnlyWholeMessagesOfAtMost64KiBFromThisUser) {
  testing::LogCapture log;
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  std::optional<uid_t> peer = ::getuid();
  std::mutex mu;
  InstanceOptions o;
  // The listener may ask for the uid from its own thread while the test changes it between cases,
  // hence the lock.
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
      // The uid is set before connecting, because the listener may ask for it as soon as the
      // connection exists.
      std::lock_guard l(mu);
      peer = c.uid;
    }
    int fd = connect_to(sock);
    EXPECT_EQ(send_and_answer(fd, c.bytes), c.answered ? 'k' : 0) << c.name;
    ::close(fd);
    // Only answered cases raise the count, and waiting here makes sure that launches[0] exists
    // when it is read below.
    if (c.answered) ASSERT_TRUE(got.wait_for(++routed)) << c.name;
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

// The first instance runs on a clock moved by hand, the second launch on the default one.
// Connections without a whole message must neither hold up the hand-over nor outlive their
// deadline.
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
  // The first of four length bytes; the message is never completed.
  ASSERT_EQ(::send(drip, "\x05", 1, MSG_NOSIGNAL), 1);

  auto second = claim_instance(dir, {"quilnex", "quilnex://open"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handed_over);
  ASSERT_TRUE(got.wait_for(1));

  // The slow peer has one deadline for its whole message, however often it sends.
  clock.advance(kConnectionDeadline - std::chrono::milliseconds(1));
  // This byte comes one millisecond before the deadline. If the time counted from the last byte,
  // the peer would survive the next millisecond; counted from the connection, it ends there.
  ASSERT_EQ(::send(drip, "\x00", 1, MSG_NOSIGNAL), 1);
  // Moving the fake clock does not end a real wait, so the listener is woken to look at the time
  // again.
  first->listener->wake();
  clock.advance(std::chrono::milliseconds(1));
  first->listener->wake();
  char byte = 0;
  // Zero means the listener closed the connection; one left open would give -1 after connect_to's
  // ten seconds.
  EXPECT_EQ(::recv(drip, &byte, 1, 0), 0) << "the slow peer is still connected";
  for (int fd : silent) {
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "a silent peer is still connected";
    ::close(fd);
  }
  ::close(drip);
  EXPECT_NE(log.text().find("an instance connection sent no whole message within 2 s"), std::string::npos);
  EXPECT_EQ(got.size(), 1u);
}

// A bare listening socket plays an instance that is alive but stuck. The launch must give up after
// its bound and not treat the socket as stale, or two instances would run side by side.
TEST(SingleInstance, ALivingInstanceThatDoesNotAnswerEndsTheLaunchAndKeepsItsSocket) {
  struct Case {
    const char* name;
    int backlog;
    bool fill;  // connections wait until the backlog is full: connecting fails with EAGAIN
  };
  // With a backlog of 16 the connect succeeds and no answer comes. With 0 the queue is filled
  // first, so the launch cannot even connect.
  const Case cases[] = {{"never accepts", 16, false}, {"a full backlog", 0, true}};
  for (const Case& c : cases) {
    testing::TempDir tmp;
    auto dir = tmp.path() / "quilnex";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const auto sock = dir / "instance.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(sock);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, c.backlog), 0);
    std::vector<int> waiting;
    // Each successful connect takes a place in the queue and stays open to keep it. The limit of
    // 64 ends the loop if EAGAIN never comes.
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
    EXPECT_NE(claim.error().find(sock.string()), std::string::npos) << claim.error();
    // Measured on the fake clock: the launch uses its whole bound and may pass it by at most three
    // seconds.
    EXPECT_GE(time.clock.steady_now() - start, kHandOverBound) << c.name;
    EXPECT_LE(time.clock.steady_now() - start, kHandOverBound + std::chrono::seconds(3)) << c.name;
    struct stat after{};
    ASSERT_EQ(::lstat(sock.c_str(), &after), 0) << c.name << ": the living instance's socket was removed";
    // The same inode shows that the file was not removed and bound anew.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    for (int fd : waiting) ::close(fd);
    ::close(listener);
  }
}

TEST(SingleInstance, TheSocketLivesInTheRuntimeFolderOrElseInTheDataFolder) {
  testing::TempDir tmp;
  platform::fake::ScopedDataDir data(tmp.path() / "data");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because setenv and unsetenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    std::optional<std::string> runtime;
    std::filesystem::path want;
    bool warned;
  };
  // A relative or empty value is treated like an unset one: the socket goes to run inside the data
  // folder, with a warning.
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/quilnex", false},
      {std::nullopt, tmp.path() / "data" / "run", true},
      {"relative", tmp.path() / "data" / "run", true},
      {"", tmp.path() / "data" / "run", true},
  };
  for (const Case& c : cases) {
    if (c.runtime) ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    auto folder = instance_dir();
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder->path, c.want);
    EXPECT_EQ(!folder->warning.empty(), c.warned);
    if (c.warned) EXPECT_NE(folder->warning.find("XDG_RUNTIME_DIR is not set"), std::string::npos);
  }
  {
    ::unsetenv("XDG_RUNTIME_DIR");
    platform::fake::ScopedDataDir none(std::nullopt);
    EXPECT_FALSE(instance_dir().ok());
  }
  if (previous) ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstanceCallback, RoutesEachArgumentAndLogsNoQuery) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> forwarded;
    int dashboards;
  };
  // Only auth-success links are forwarded, and the scheme in capitals is not recognised. A launch
  // without such a link shows the dashboard once, however many arguments it has; two links are
  // both forwarded, in order, and show none.
  const Case cases[] = {
      {{"quilnex"}, {}, 1},
      {{}, {}, 1},
      {{"quilnex", "quilnex://auth-success?access_token=secret#refresh_token=r2"},
       {"quilnex://auth-success?access_token=secret#refresh_token=r2"}, 0},
      {{"quilnex", "quilnex://"}, {}, 1},
      {{"quilnex", "quilnex://settings/x"}, {}, 1},
      {{"quilnex", "QUILNEX://auth-success?x", "https://a.example"}, {}, 1},
      {{"q", "quilnex://auth-success#a", "quilnex://auth-success#b"}, {"quilnex://auth-success#a", "quilnex://auth-success#b"}, 0},
      // A token in the path is not logged either.
      {{"quilnex", "quilnex://auth-success/secret-in-the-path"}, {"quilnex://auth-success/secret-in-the-path"}, 0},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    std::vector<std::string> forwarded;
    int dashboards = 0;
    single_instance_callback(c.args, LaunchActions{[&](std::string l) { forwarded.push_back(std::move(l)); },
                                                   [&] { ++dashboards; }});
    EXPECT_EQ(forwarded, c.forwarded);
    EXPECT_EQ(dashboards, c.dashboards);
    std::string text = log.text();
    // The count includes the program's name: {"quilnex"} logs 1, an empty list 0.
    EXPECT_NE(text.find(fmt::format("[auth-deeplink] single-instance callback, args count={}", c.args.size())),
              std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("refresh_token"), std::string::npos);
    EXPECT_EQ(text.find("#a"), std::string::npos);
  }
  // Queries and fragments are cut, and what follows auth-success/ is replaced by its size, so tok
  // gives <3 bytes>. The line break is escaped, which keeps an argument from starting a log line
  // of its own.
  EXPECT_EQ(describe_arguments({"a?b", "quilnex://auth-success#t", "x\ny", "quilnex://auth-success/tok?x", "/usr/bin/quilnex"}),
            R"(["a", "quilnex://auth-success", "x\ny", "quilnex://auth-success/<3 bytes>", "/usr/bin/quilnex"])");
}

}  // namespace
}  // namespace quilnex::app
