// The WebSocket connection over a Beast stream, shared by the units that make the plain
// (ws_connection_plain.cpp) and the TLS connection (ws_connection_tls.cpp), which build
// apart (each instantiation of the stream is a long compile), and the common unit
// (ws_connection.cpp). Beast and Asio: included by those three alone.
#pragma once

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "api/quilnex/internal.h"
#include "api/quilnex/ws_connection.h"
#include "logging/logging.h"
#include "util/fd.h"

namespace quilnex::api::quilnex::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Longest real-time slice of one wait, so that a test's clock moving on is noticed.
constexpr auto kSlice = 50ms;

// How many bytes of frames go out in one write: large enough that a recording goes out in a
// handful of writes, small enough that the batch buffer stays small.
constexpr std::size_t kBatchBytes = 16 * 1024;

// Room for the message being made: an audio chunk's message is under 2 KB.
constexpr std::size_t kMessageBytes = 4 * 1024;

// Appends `text` as one final, masked text frame, as a client sends it (RFC 6455 5.2).
void append_text_frame(std::string& out, std::string_view text, const std::uint8_t key[4]);

// The buffers of a connection's batched sends: the frames of one write (shared with the
// write's handler, which keeps them after a time-out; null until the first batched send),
// where each frame ends in it, and the message being made.
struct SendBuffers {
  std::shared_ptr<std::string> batch;
  std::vector<std::size_t> ends;
  std::string text;
};

// One set of send buffers kept from one connection to the next (ws_connection.cpp): a
// connection takes it at its first batched send, or new buffers while another connection
// holds it, and gives it back at its end.
SendBuffers take_send_buffers();
void give_send_buffers(SendBuffers&& b);

// The outcome of one asynchronous step. Shared with its handler, which may run after the
// caller gave up waiting (when the connection is released).
struct Op {
  bool done = false;
  boost::system::error_code ec;
};

// A message read: the outcome, and whether it ran past kMaxWsMessageBytes.
struct ReadOp : Op {
  bool too_large = false;
};

// How much of a message one read takes in at most.
constexpr std::size_t kReadPieceBytes = 64 * 1024;
// The longest frame the stream accepts at all: frames announcing more (a length of 2^63)
// fail the connection at their header.
constexpr std::uint64_t kFrameCeilingBytes = 16 * 1024 * 1024;
// The most control frames (pings and pongs) taken between two pieces of a message. A server
// pings every few seconds; one that sends thousands of them without a message only keeps the
// connection's thread busy answering them, and the session ends.
constexpr std::size_t kMaxControlFramesBetweenMessages = 4096;

template <class Stream>
class Connection final : public WsConnection {
 public:
  template <class... A>
  Connection(const util::Clock& clock, std::unique_ptr<asio::io_context> ioc, A&&... args)
      : clock_(clock), ioc_(std::move(ioc)), ws_(std::forward<A>(args)...) {}

  ~Connection() override {
    // Released without a close frame: cancel what is pending and let it finish.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    ioc_->restart();
    ioc_->run_for(1s);
    give_send_buffers(std::move(send_));
  }

  Stream& ws() { return ws_; }
  // Keeps `held` (what the stream was made with) alive as long as the stream.
  void keep(std::shared_ptr<const void> held) { held_ = std::move(held); }
  asio::io_context& ioc() { return *ioc_; }
  const util::Clock& clock() const { return clock_; }

  // Runs handlers until `done` or the deadline; false at the deadline.
  bool run_until(const bool& done, SteadyTime deadline) {
    while (!done) {
      SteadyTime now = clock_.steady_now();
      if (now >= deadline) return false;
      ioc_->restart();
      auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice);
      ioc_->run_one_for(slice);
    }
    return true;
  }

  util::Result<void, std::string> send_text(std::string_view text, SteadyTime deadline) override {
    auto out = std::make_shared<std::string>(text);
    auto op = std::make_shared<Op>();
    ws_.text(true);
    ws_.async_write(asio::buffer(*out), [op, out](boost::system::error_code ec, std::size_t) {
      op->ec = ec;
      op->done = true;
    });
    if (!run_until(op->done, deadline)) {
      abandon();
      return util::unexpected(std::string("timed out"));
    }
    if (op->ec) return util::unexpected(op->ec.message());
    return {};
  }

  // The frames are built here and written straight to the layer below the WebSocket
  // stream, several to a write. That is sound only while the stream itself writes nothing:
  // no write of its own is pending (every send here runs to its end) and no read is in
  // flight (a read answers pings with pongs of its own); without compression a message is
  // exactly its text. Otherwise the messages go one by one. The batch and message buffers
  // are kept from one connection to the next, so an upload allocates nothing per batch.
  util::Result<void, SendFailure> send_texts(std::size_t count, const MessageSource& message,
                                             const std::function<SteadyTime()>& deadline) override {
    if (read_) return WsConnection::send_texts(count, message, deadline);
    if (!send_.batch) send_ = take_send_buffers();
    // A send buffer that takes whole batches: each write is then one system call instead
    // of a wake-up for every few kilobytes the peer has read.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).set_option(asio::socket_base::send_buffer_size(4 * kBatchBytes), ignored);
    std::size_t next = 0;
    bool have_next = false;  // message `next` is already in send_.text
    std::string& text = send_.text;
    std::vector<std::size_t>& ends = send_.ends;
    while (next < count) {
      // Frames [first, next) in this write; where each one ends in it.
      const std::size_t first = next;
      std::string& batch = *send_.batch;
      batch.clear();
      ends.clear();
      while (next < count) {
        if (!have_next) {
          text.clear();
          message(next, text);
          have_next = true;
        }
        if (!batch.empty() && batch.size() + text.size() + 14 > kBatchBytes) break;
        const std::uint8_t* key = next_key();
        if (key == nullptr) return util::unexpected(SendFailure{next, "no random masking key"});
        append_text_frame(batch, text, key);
        ends.push_back(batch.size());
        have_next = false;
        ++next;
      }
      auto op = std::make_shared<Op>();
      auto written = std::make_shared<std::size_t>(0);
      // The handler keeps the bytes: after a time-out it runs only when the connection
      // is released.
      asio::async_write(ws_.next_layer(), asio::buffer(batch),
                        [op, written, keep = send_.batch](boost::system::error_code ec, std::size_t n) {
                          op->ec = ec;
                          *written = n;
                          op->done = true;
                        });
      // The first frame the peer may not have received whole.
      auto failed_at = [&] {
        std::size_t i = 0;
        while (i < ends.size() && ends[i] <= *written) ++i;
        return first + i;
      };
      if (!run_until(op->done, deadline())) {
        abandon();
        std::size_t at = failed_at();
        send_.batch = std::make_shared<std::string>();
        return util::unexpected(SendFailure{at, "timed out"});
      }
      if (op->ec) return util::unexpected(SendFailure{failed_at(), op->ec.message()});
    }
    return {};
  }

  bool readable() override {
    start_read();
    ioc_->restart();
    ioc_->poll();
    return read_settled();
  }

  ReadItem read(SteadyTime deadline) override {
    start_read();
    while (!read_settled()) {
      SteadyTime now = clock_.steady_now();
      if (now >= deadline) return {ReadKind::Timeout, {}};
      ioc_->restart();
      ioc_->run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
    if (flooded_) {
      std::string cause = "WS protocol error: the server sent more than " +
                          std::to_string(kMaxControlFramesBetweenMessages) + " control frames without a message";
      logging::warn(kTarget, "WebSocket session ended: {}", cause);
      return {ReadKind::Broken, std::move(cause)};
    }
    if (broken()) {
      // The stream is failing the connection and would wait for the peer to close it,
      // which a peer that breaks the protocol need not do: the read is left to end with the
      // connection.
      return {ReadKind::Broken, "WS protocol error: the server sent a frame that breaks the WebSocket protocol"};
    }
    auto op = std::move(read_);
    auto buffer = std::move(read_buffer_);
    if (op->too_large) {
      abandon();
      return {ReadKind::Broken, "WS message larger than " + std::to_string(kMaxWsMessageBytes) + " bytes"};
    }
    if (op->ec) {
      if (op->ec == websocket::error::closed || op->ec == asio::error::eof ||
          op->ec == asio::ssl::error::stream_truncated) {
        return {ReadKind::End, {}};
      }
      return {ReadKind::Error, op->ec.message()};
    }
    std::string msg = beast::buffers_to_string(buffer->data());
    return {ws_.got_text() ? ReadKind::Text : ReadKind::Other, std::move(msg)};
  }

  void wait(SteadyTime deadline) override {
    SteadyTime now = clock_.steady_now();
    if (now >= deadline) return;
    ioc_->restart();
    ioc_->run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }

  void wake() override {
    asio::post(*ioc_, [] {});
  }

 private:
  // The next unused masking key, or null when the random generator fails.
  const std::uint8_t* next_key() {
    if (keys_used_ + 4 > keys_.size()) {
      if (RAND_bytes(keys_.data(), static_cast<int>(keys_.size())) != 1) return nullptr;
      keys_used_ = 0;
    }
    const std::uint8_t* key = keys_.data() + keys_used_;
    keys_used_ += 4;
    return key;
  }

  void start_read() {
    if (read_) return;
    if (!watching_close_) {
      // A close frame from the peer is a normal end; any other reason the stream stops
      // being open while a read is pending is a frame that broke the protocol.
      watching_close_ = true;
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) {
          peer_closed_ = true;
        } else if (++control_frames_ > kMaxControlFramesBetweenMessages && !flooded_) {
          // Past the budget: the connection goes, and the pending read ends with it.
          flooded_ = true;
          abandon();
        }
      });
      // Frames announcing more than this are refused by the stream itself; messages between
      // it and kMaxWsMessageBytes are stopped below, after their first bytes past the bound.
      ws_.read_message_max(kFrameCeilingBytes);
    }
    read_ = std::make_shared<ReadOp>();
    read_buffer_ = std::make_shared<beast::flat_buffer>();
    read_piece(read_, read_buffer_);
  }

  // Reads the message piece by piece, so that one past the bound is stopped before more
  // than a piece beyond it is taken in.
  void read_piece(const std::shared_ptr<ReadOp>& op, const std::shared_ptr<beast::flat_buffer>& buffer) {
    ws_.async_read_some(*buffer, kReadPieceBytes, [this, op, buffer](boost::system::error_code ec, std::size_t) {
      if (!ec) control_frames_ = 0;
      if (!ec && buffer->size() > kMaxWsMessageBytes) {
        op->too_large = true;
      } else if (!ec && !ws_.is_message_done()) {
        read_piece(op, buffer);
        return;
      }
      op->ec = ec;
      op->done = true;
    });
  }

  bool broken() const { return read_ && !read_->done && !ws_.is_open() && !peer_closed_; }
  bool read_settled() const { return read_->done || broken() || flooded_; }

  // A write that ran out of time leaves the stream unusable: close it.
  void abandon() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  const util::Clock& clock_;
  std::unique_ptr<asio::io_context> ioc_;
  std::shared_ptr<const void> held_;
  Stream ws_;
  // The read in flight, if any.
  std::shared_ptr<ReadOp> read_;
  bool watching_close_ = false;
  bool peer_closed_ = false;
  // Control frames since the last piece of a message; the budget ran out.
  std::size_t control_frames_ = 0;
  bool flooded_ = false;
  // send_texts' buffers, taken from the kept set and given back at the end.
  SendBuffers send_;
  // Masking keys drawn from the random generator many at a time: one draw per frame would
  // cost a generator call (and its fork check) for every 1.3 KB of audio. Each key is used
  // once; the rest are dropped with the connection.
  std::array<std::uint8_t, 256> keys_{};
  std::size_t keys_used_ = keys_.size();
  std::shared_ptr<beast::flat_buffer> read_buffer_;
};

// The streams lie on a plain TCP socket, not Beast's tcp_stream: the connection keeps its
// own deadlines (each step runs the io_context until its deadline), so tcp_stream's timers
// would only add a layer of templates to every operation the two units instantiate.
using PlainStream = websocket::stream<tcp::socket>;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

util::Result<Target, std::string> parse_target(std::string_view url);

template <class C>
util::Result<void, ConnectFailure> step(C& conn, const Op& op, SteadyTime deadline) {
  if (!conn.run_until(op.done, deadline)) return util::unexpected(ConnectFailure{true, "timed out"});
  if (op.ec) return util::unexpected(ConnectFailure{false, op.ec.message()});
  return {};
}

// The address and port of a target whose host is a numeric address; nothing for a name.
std::optional<tcp::endpoint> numeric_endpoint(const Target& t);

// Looks a host name up before the deadline, on a thread of its own that is abandoned at the
// deadline.
util::Result<tcp::resolver::results_type, ConnectFailure> look_up(const Target& t, SteadyTime deadline,
                                                                  const util::Clock& clock);

// Connects the lowest layer of `conn`: straight to a numeric address, through a look-up
// for a name.
template <class C>
util::Result<void, ConnectFailure> open_tcp(C& conn, const Target& t, SteadyTime deadline) {
  // Each address in turn, on a socket of its own opened close-on-exec: Asio opens its
  // sockets without it, and every program started meanwhile (the probe process, the web
  // views' processes) would hold the connection open for its whole life.
  const auto connect_to = [&](const tcp::endpoint& endpoint) -> util::Result<void, ConnectFailure> {
    if (conn.clock().steady_now() >= deadline) return util::unexpected(ConnectFailure{true, "timed out"});
    tcp::socket& socket = beast::get_lowest_layer(conn.ws());
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    util::UniqueFd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return util::unexpected(ConnectFailure{false, std::strerror(errno)});
    socket.assign(endpoint.protocol(), fd.get(), ec);
    if (ec) return util::unexpected(ConnectFailure{false, ec.message()});
    (void)fd.release();  // the socket closes it from now on
    auto connected = std::make_shared<Op>();
    beast::get_lowest_layer(conn.ws()).async_connect(endpoint, [connected](boost::system::error_code e) {
      connected->ec = e;
      connected->done = true;
    });
    return step(conn, *connected, deadline);
  };
  if (std::optional<tcp::endpoint> endpoint = numeric_endpoint(t)) {
    if (auto r = connect_to(*endpoint); !r) return r;
  } else {
    auto endpoints = look_up(t, deadline, conn.clock());
    if (!endpoints) return util::unexpected(endpoints.error());
    util::Result<void, ConnectFailure> r = util::unexpected(ConnectFailure{false, "the name has no address"});
    for (const auto& entry : *endpoints) {
      r = connect_to(entry.endpoint());
      if (r || r.error().timed_out) break;
    }
    if (!r) return r;
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(conn.ws()).set_option(tcp::no_delay(true), ec);
  return {};
}

template <class C>
util::Result<void, ConnectFailure> ws_handshake(C& conn, const Target& t, SteadyTime deadline) {
  auto op = std::make_shared<Op>();
  conn.ws().async_handshake(t.host_header, t.path, [op](boost::system::error_code e) {
    op->ec = e;
    op->done = true;
  });
  return step(conn, *op, deadline);
}

using ConnectResult = util::Result<std::unique_ptr<WsConnection>, ConnectFailure>;

// Opens a ws:// connection (ws_connection_plain.cpp).
ConnectResult connect_plain(const Target& target, SteadyTime deadline, const util::Clock& clock);
// Opens a wss:// connection (ws_connection_tls.cpp).
ConnectResult connect_tls(const Target& target, SteadyTime deadline, const util::Clock& clock);
// Makes the TLS context (the system's certificates read) ahead of the first connection.
void prepare_tls();

}  // namespace quilnex::api::quilnex::ws
