// A recognition session over the WebSocket against a peer in this process that accepts the
// upgrade and then sends the input as raw bytes (its frames, whatever they hold) before it
// ends the connection: the session ends within its bound, and every text it hands out (the
// result, the events, the failure) is valid UTF-8; a failure never shows the session token.
//
// Input: one byte whose lowest bit chooses the one-shot (0) or the streaming (1) session,
// then the bytes the peer sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/quilnex/client.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/utf.h"

namespace {

using namespace quilnex;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "tok-SECRET-0123456789";
constexpr std::uint64_t kTimeoutSecs = 2;

// Waits for `fd` to be ready for `events`, at most `ms`.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

// The listening socket on 127.0.0.1, made once for the whole run.
int listener(std::uint16_t& port) {
  static int fd = -1;
  static std::uint16_t bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
  }
  port = bound;
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!ready(fd, POLLOUT, 5000)) return;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The value of the upgrade's Sec-WebSocket-Accept header for a key (RFC 6455 4.2.2).
std::string accept_value(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &n, EVP_sha1(), nullptr);
  return api::quilnex::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// One connection: the upgrade, the input, the end of sending; then whatever the client
// sends is read until it closes.
void serve(int listen_fd, std::string input) {
  if (!ready(listen_fd, POLLIN, 10'000)) return;
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (!ready(fd, POLLIN, 10'000)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string key;
  if (std::size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
    at += 19;
    key = request.substr(at, request.find("\r\n", at) - at);
  }
  send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n" + input);
  ::shutdown(fd, SHUT_WR);
  while (ready(fd, POLLIN, 10'000)) {
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
}

void check_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::FILE* nowhere = std::fopen("/dev/null", "w");
  logging::init_logging(logging::LogConfig{.dir = {}, .console = nowhere});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool streaming = data[0] & 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::uint16_t port = 0;
  const int listen_fd = listener(port);
  std::thread peer(serve, listen_fd, std::move(input));

  std::vector<std::string> events;
  api::quilnex::Emit emit = [&](std::string_view event, const util::json::Value& payload) {
    events.push_back(std::string(event) + " " + util::json::write(payload));
  };
  api::quilnex::StreamConfig config;
  config.locale = "zh-CN";
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/asr?token=" + std::string(kToken) + "&lang=zh";
  const auto start = std::chrono::steady_clock::now();
  util::Result<api::quilnex::SttResult, std::string> result = util::unexpected(std::string());
  // Each waiting step is bounded by the time-out: connecting, the start message, "ready",
  // the audio and the stop, the result (after "ready" the streaming session has one
  // deadline of the time-out + 60 s for the rest).
  std::chrono::seconds bound;
  if (streaming) {
    auto frames = std::make_shared<api::quilnex::FrameChannel>();
    frames->send(std::vector<std::uint8_t>(1280, 1));
    frames->close();
    result = api::quilnex::stream_transcribe(frames, emit, config, url, "", kTimeoutSecs);
    bound = std::chrono::seconds(3 * kTimeoutSecs + kTimeoutSecs + 60);
  } else {
    const std::vector<std::uint8_t> wav(3000, 0);
    result = api::quilnex::transcribe(emit, wav, url, "", config, kTimeoutSecs);
    bound = std::chrono::seconds(8 * kTimeoutSecs);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  peer.join();
  if (took > bound) std::abort();

  for (const std::string& e : events) check_text(e);
  if (result) {
    check_text(result->text);
    if (result->emotion) check_text(*result->emotion);
    if (result->gender) check_text(*result->gender);
  } else {
    check_text(result.error());
    if (result.error().find(kToken) != std::string::npos) std::abort();
  }
  return 0;
}
