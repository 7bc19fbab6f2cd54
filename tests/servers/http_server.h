// A scriptable HTTP (and WebSocket) server on 127.0.0.1 for the tests and for running
// Quilnex by hand against it. Each connection is served on a thread of its own; answers
// are written as raw bytes, so a test decides exactly what the client receives and when.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilnex::testing {

struct RecordedRequest {
  std::string raw;  // every byte the client sent for this request
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // The first header with this name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server writes back: pieces of raw bytes, each after its delay.
struct Reply {
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay_before{0};
    // Runs before the piece is written (after the delay), e.g. to wait for the client.
    std::function<void()> before{};
  };
  std::vector<Piece> pieces;
  // After the last piece: close the connection, or hold it open until the server stops
  // (a stall), or keep it for the next request (keep-alive).
  enum class After { Close, Hold, KeepAlive } after = After::Close;
  // After the pieces: further body bytes, one piece per call, until it gives nothing, the
  // client goes away or the server stops. A body this way is never held whole.
  std::function<std::optional<std::string>()> more;

  // A complete answer with Content-Length.
  static Reply with_body(int status, std::string_view content_type, std::string_view body,
                         std::vector<std::pair<std::string, std::string>> extra_headers = {});
  static Reply json(int status, std::string_view body);
  // A complete answer with Content-Length whose body is written one byte at a time, each
  // after `per_byte`.
  static Reply trickled(int status, std::string_view content_type, std::string_view body,
                        std::chrono::milliseconds per_byte);
  // Only the status line and headers of a chunk-less streaming answer (the body follows as
  // further pieces, and the end of the body is the end of the connection).
  static Reply streaming_head(int status, std::string_view content_type);
  // A body of `unit` repeated: `total` bytes announced by Content-Length, or (nullopt) a body
  // without end, written as long as the client reads.
  static Reply repeated(int status, std::string_view content_type, std::string_view unit,
                        std::optional<std::uint64_t> total = std::nullopt);
  // Accepts the connection and never answers.
  static Reply stall();
  // Splits every piece into pieces of at most `size` bytes, each after `delay`.
  Reply& split(std::size_t size, std::chrono::milliseconds delay = {});
  Reply& then(std::string bytes, std::chrono::milliseconds delay_before = {});
  Reply& then_after(std::function<void()> before, std::string bytes);
};

// The header of one frame a WebSocket client sent.
struct WsFrame {
  int session = 0;  // the connection, counted from 1 in the order they were accepted
  unsigned opcode = 0;
  bool masked = false;
  std::uint32_t key = 0;
  std::uint64_t length = 0;
};

// A WebSocket conversation, once the server has accepted the upgrade.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Waits for the next message from the client; nullopt when the connection ended or the
  // wait ran out.
  virtual std::optional<std::string> read(std::chrono::milliseconds timeout) = 0;
  virtual bool last_was_binary() const = 0;
  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(std::string_view bytes) = 0;
  // A normal close handshake.
  virtual void close() = 0;
  // Drops the TCP connection without a close handshake.
  virtual void drop() = 0;
  // Waits until the server is told to stop (an open, silent connection).
  virtual void hold() = 0;
  // Writes bytes as they are, past the WebSocket framing (a malformed frame).
  virtual void send_raw(std::string_view bytes) = 0;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  // Called on the connection's thread for a WebSocket upgrade request; the connection ends
  // when it returns.
  using WsHandler = std::function<void(const RecordedRequest&, WsPeer&)>;

  explicit HttpServer(Handler handler, WsHandler ws_handler = {}, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<RecordedRequest> requests() const;
  // Every WebSocket message the clients sent, in order.
  std::vector<std::string> ws_messages() const;
  // The header of every frame the WebSocket clients sent, in order.
  std::vector<WsFrame> ws_frames() const;
  // Every client frame that was not masked or whose masking key an earlier frame of its
  // session had used; empty when each frame came with a fresh key.
  std::vector<std::string> ws_masking_faults() const;
  // Waits for a stalled or held connection no longer; stops accepting; joins everything.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilnex::testing
