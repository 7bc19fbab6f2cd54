// The program's own connections never reach a program it starts: every socket it opens is
// close-on-exec from the moment it exists, so a child (the probe process, a web view's
// processes, the browser of a sign-in) cannot hold a connection open after the program
// has given it up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "api/quilnex/ws_connection.h"
#include "servers/http_server.h"
#include "util/clock.h"
#include "util/http.h"

namespace quilnex {
namespace {

using namespace std::chrono_literals;

struct Sockets {
  int connected = 0;
  int inheritable = 0;
};

// This process's sockets connected to `port` (the client ends of connections to a server
// on that port): how many, and how many of them a started program would inherit.
Sockets connected_to(std::uint16_t port) {
  Sockets out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peer_port != port) continue;
    ++out.connected;
    if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++out.inheritable;
  }
  return out;
}

TEST(SocketInheritance, AnHttpRequestsConnectionIsCloseOnExec) {
  std::atomic<int> connected{-1}, inheritable{-1};
  std::uint16_t port = 0;
  testing::HttpServer server([&](const testing::RecordedRequest&) {
    testing::Reply reply;
    // Looked at while the request waits for its answer.
    reply.then_after(
        [&] {
          const Sockets s = connected_to(port);
          connected = s.connected;
          inheritable = s.inheritable;
        },
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    return reply;
  });
  port = server.port();
  util::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  auto answer = util::http::perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(connected.load(), 1);
  EXPECT_EQ(inheritable.load(), 0);
}

// By address, and by a name whose look-up gives more than one address to try.
TEST(SocketInheritance, AWebSocketsConnectionIsCloseOnExec) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::atomic<int> connected{-1}, inheritable{-1};
    std::uint16_t port = 0;
    testing::HttpServer server([](const testing::RecordedRequest&) { return testing::Reply::with_body(404, "text/plain", ""); },
                               [&](const testing::RecordedRequest&, testing::WsPeer& peer) {
                                 const Sockets s = connected_to(port);
                                 connected = s.connected;
                                 inheritable = s.inheritable;
                                 peer.close();
                               });
    port = server.port();
    auto& clock = util::system_clock();
    auto conn = api::quilnex::WsConnection::connect("ws://" + std::string(host) + ":" + std::to_string(port) + "/asr",
                                                     clock.steady_now() + 10s, clock);
    ASSERT_TRUE(conn) << conn.error().message;
    (void)(*conn)->read(clock.steady_now() + 10s);
    EXPECT_EQ(connected.load(), 1);
    EXPECT_EQ(inheritable.load(), 0);
  }
}

}  // namespace
}  // namespace quilnex
