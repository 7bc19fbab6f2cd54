#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quilnex::app {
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
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  auto first = claim_instance(dir, {"quilnex"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->listener);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  Received got;
  first->listener->start([&](std::vector<std::string> a) { got.add(std::move(a)); });

  auto second = claim_instance(dir, {"/usr/bin/quilnex", "quilnex://auth-success?access_token=t"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->listener);
  // The hand-over is acknowledged only after the message was read, so it has arrived.
  std::unique_lock l(got.mu);
  ASSERT_TRUE(got.cv.wait_for(l, std::chrono::seconds(5), [&] { return !got.launches.empty(); }));
  EXPECT_EQ(got.launches[0], (std::vector<std::string>{"/usr/bin/quilnex", "quilnex://auth-success?access_token=t"}));
}

TEST(SingleInstance, StaleSocketIsRecovered) {
  testing::TempDir tmp;
  auto dir = tmp.path() / "quilnex";
  {
    auto first = claim_instance(dir, {});
    ASSERT_TRUE(first.ok());
  }
  // An instance that died leaves its socket file with nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = (dir / "instance.sock").string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(p));
  auto again = claim_instance(dir, {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->listener);
}

TEST(SingleInstance, PeersOfAnotherUidAndMalformedMessagesAreRefused) {
  testing::LogCapture log;
  auto send_message = [](int fd, std::string body, std::uint32_t claimed) {
    unsigned char len[4] = {static_cast<unsigned char>(claimed), static_cast<unsigned char>(claimed >> 8),
                            static_cast<unsigned char>(claimed >> 16), static_cast<unsigned char>(claimed >> 24)};
    (void)!::write(fd, len, 4);
    (void)!::write(fd, body.data(), body.size());
  };
  struct Case {
    const char* name;
    std::optional<uid_t> uid;
    std::string body;
    std::uint32_t claimed;
    bool served;
  };
  const std::string good = R"(["quilnex","quilnex://open"])";
  const Case cases[] = {
      {"same uid", ::getuid(), good, static_cast<std::uint32_t>(good.size()), true},
      {"other uid", ::getuid() + 1, good, static_cast<std::uint32_t>(good.size()), false},
      {"unknown uid", std::nullopt, good, static_cast<std::uint32_t>(good.size()), false},
      {"oversized", ::getuid(), good, static_cast<std::uint32_t>(kMaxInstanceMessage + 1), false},
      {"not an array", ::getuid(), "{}", 2, false},
      {"not strings", ::getuid(), "[1]", 3, false},
      {"truncated", ::getuid(), "[\"a", 10, false},
  };
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    send_message(sv[1], c.body, c.claimed);
    ::shutdown(sv[1], SHUT_WR);
    int handled = 0;
    bool served = InstanceListener::serve_connection(
        sv[0], [&](int) { return c.uid; }, [&](std::vector<std::string>) { ++handled; });
    EXPECT_EQ(served, c.served) << c.name;
    EXPECT_EQ(handled, c.served ? 1 : 0) << c.name;
    ::close(sv[0]);
    ::close(sv[1]);
  }
  EXPECT_NE(log.text().find(fmt::format("refused an instance connection from uid {}", ::getuid() + 1)),
            std::string::npos);
  // The real credential check sees this process's own uid on a socket pair.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(socket_peer_uid(sv[0]), ::getuid());
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(SingleInstanceCallback, RoutesEachArgumentAndLogsNoQuery) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> forwarded;
    int dashboards;
  };
  const Case cases[] = {
      {{"quilnex"}, {}, 1},
      {{}, {}, 1},
      {{"quilnex", "quilnex://auth-success?access_token=secret#refresh_token=r2"},
       {"quilnex://auth-success?access_token=secret#refresh_token=r2"}, 0},
      {{"quilnex", "quilnex://"}, {}, 1},
      {{"quilnex", "quilnex://settings/x"}, {}, 1},
      {{"quilnex", "QUILNEX://auth-success?x", "https://a.example"}, {}, 1},
      {{"q", "quilnex://auth-success#a", "quilnex://auth-success#b"}, {"quilnex://auth-success#a", "quilnex://auth-success#b"}, 0},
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
    EXPECT_NE(text.find(fmt::format("[auth-deeplink] single-instance callback, args count={}", c.args.size())),
              std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("refresh_token"), std::string::npos);
    EXPECT_EQ(text.find("#a"), std::string::npos);
  }
  EXPECT_EQ(describe_arguments({"a?b", "quilnex://auth-success#t", "x\ny"}), R"(["a", "quilnex://auth-success", "x\ny"])");
}

}  // namespace
}  // namespace quilnex::app
