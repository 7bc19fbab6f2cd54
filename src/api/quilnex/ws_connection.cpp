#include "api/quilnex/ws_connection.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <variant>

namespace quilnex::api::quilnex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

SteadyTime saturating_deadline(SteadyTime now, std::chrono::milliseconds d) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now);
  return d >= room ? SteadyTime::max() : now + d;
}

util::Result<void, SendFailure> WsConnection::send_texts(std::size_t count, const MessageSource& message,
                                                        const std::function<SteadyTime()>& deadline) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.clear();
    message(i, text);
    if (auto sent = send_text(text, deadline()); !sent) return util::unexpected(SendFailure{i, sent.error()});
  }
  return {};
}

namespace {

// Longest real-time slice of one wait, so that a test's clock moving on is noticed.
constexpr auto kSlice = 50ms;

// How many bytes of frames go out in one write: large enough that a recording goes out in a
// handful of writes, small enough that the batch buffer stays small.
constexpr std::size_t kBatchBytes = 16 * 1024;

// Appends `text` as one final, masked text frame, as a client sends it (RFC 6455 5.2):
// FIN and opcode 1, the mask bit and the payload length in its shortest form, the
// masking key, the payload XOR the key.
void append_text_frame(std::string& out, std::string_view text, const std::uint8_t key[4]) {
  const std::uint64_t n = text.size();
  out.push_back(static_cast<char>(0x81));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(reinterpret_cast<const char*>(key), 4);
  std::size_t at = out.size();
  out.append(text);
  for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ key[i % 4]);
}

// The outcome of one asynchronous step. Shared with its handler, which may run after the
// caller gave up waiting (when the connection is released).
struct Op {
  bool done = false;
  boost::system::error_code ec;
};

template <class Stream>
class Connection final : public WsConnection {
 public:
  template <class... A>
  Connection(const util::Clock& clock, std::unique_ptr<asio::io_context> ioc, A&&... args)
      : clock_(clock), ioc_(std::move(ioc)), ws_(std::forward<A>(args)...) {}

  ~Connection() override {
    // Released without a close frame: cancel what is pending and let it finish.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    ioc_->restart();
    ioc_->run_for(1s);
  }

  Stream& ws() { return ws_; }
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
  // are kept for the connection's life, so a long upload allocates nothing per batch.
  util::Result<void, SendFailure> send_texts(std::size_t count, const MessageSource& message,
                                             const std::function<SteadyTime()>& deadline) override {
    if (read_) return WsConnection::send_texts(count, message, deadline);
    // A send buffer that takes whole batches: each write is then one system call instead
    // of a wake-up for every few kilobytes the peer has read.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(4 * kBatchBytes), ignored);
    std::size_t next = 0;
    bool have_next = false;  // message `next` is already in text_
    while (next < count) {
      // Frames [first, next) in this write; where each one ends in it.
      const std::size_t first = next;
      std::string& batch = *batch_;
      batch.clear();
      ends_.clear();
      while (next < count) {
        if (!have_next) {
          text_.clear();
          message(next, text_);
          have_next = true;
        }
        if (!batch.empty() && batch.size() + text_.size() + 14 > kBatchBytes) break;
        const std::uint8_t* key = next_key();
        if (key == nullptr) return util::unexpected(SendFailure{next, "no random masking key"});
        append_text_frame(batch, text_, key);
        ends_.push_back(batch.size());
        have_next = false;
        ++next;
      }
      auto op = std::make_shared<Op>();
      auto written = std::make_shared<std::size_t>(0);
      // The handler keeps the bytes: after a time-out it runs only when the connection
      // is released.
      asio::async_write(ws_.next_layer(), asio::buffer(batch),
                        [op, written, keep = batch_](boost::system::error_code ec, std::size_t n) {
                          op->ec = ec;
                          *written = n;
                          op->done = true;
                        });
      // The first frame the peer may not have received whole.
      auto failed_at = [&] {
        std::size_t i = 0;
        while (i < ends_.size() && ends_[i] <= *written) ++i;
        return first + i;
      };
      if (!run_until(op->done, deadline())) {
        abandon();
        std::size_t at = failed_at();
        batch_ = std::make_shared<std::string>();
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
    return read_->done;
  }

  ReadItem read(SteadyTime deadline) override {
    start_read();
    if (!run_until(read_->done, deadline)) return {ReadKind::Timeout, {}};
    auto op = std::move(read_);
    auto buffer = std::move(read_buffer_);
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
    read_ = std::make_shared<Op>();
    read_buffer_ = std::make_shared<beast::flat_buffer>();
    ws_.async_read(*read_buffer_, [op = read_, buffer = read_buffer_](boost::system::error_code ec, std::size_t) {
      op->ec = ec;
      op->done = true;
    });
  }

  // A write that ran out of time leaves the stream unusable: close it.
  void abandon() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  const util::Clock& clock_;
  std::unique_ptr<asio::io_context> ioc_;
  Stream ws_;
  // The read in flight, if any.
  std::shared_ptr<Op> read_;
  // send_texts: the frames of one write, where each ends, the message being made.
  std::shared_ptr<std::string> batch_ = std::make_shared<std::string>();
  std::vector<std::size_t> ends_;
  // Masking keys drawn from the random generator many at a time: one draw per frame would
  // cost a generator call (and its fork check) for every 1.3 KB of audio. Each key is used
  // once; the rest are dropped with the connection.
  std::array<std::uint8_t, 256> keys_{};
  std::size_t keys_used_ = keys_.size();
  std::string text_;
  std::shared_ptr<beast::flat_buffer> read_buffer_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

util::Result<Target, std::string> parse_target(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::unexpected("invalid URL: " + u.error().message());
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return util::unexpected("unsupported URL scheme: " + scheme);
  }
  t.host = u->encoded_host();
  if (t.host.empty()) return util::unexpected(std::string("URL without a host"));
  // Brackets of an IPv6 literal are not part of the address.
  if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

template <class C>
util::Result<void, ConnectFailure> step(C& conn, const Op& op, SteadyTime deadline) {
  if (!conn.run_until(op.done, deadline)) return util::unexpected(ConnectFailure{true, "timed out"});
  if (op.ec) return util::unexpected(ConnectFailure{false, op.ec.message()});
  return {};
}

// Resolves and connects the lowest layer of `conn`.
template <class C>
util::Result<void, ConnectFailure> open_tcp(C& conn, const Target& t, SteadyTime deadline) {
  // Name look-up blocks inside the system resolver, which no cancel reaches; it runs on a
  // thread of its own that is abandoned at the deadline, so the time-out holds.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = t.host, port = t.port] {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    std::lock_guard lock(lookup->mu);
    lookup->ec = ec;
    lookup->results = std::move(results);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  tcp::resolver::results_type endpoints;
  {
    std::unique_lock lock(lookup->mu);
    while (!lookup->done) {
      SteadyTime now = conn.clock().steady_now();
      if (now >= deadline) return util::unexpected(ConnectFailure{true, "timed out"});
      lookup->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
    if (lookup->ec) return util::unexpected(ConnectFailure{false, lookup->ec.message()});
    endpoints = lookup->results;
  }
  auto connected = std::make_shared<Op>();
  beast::get_lowest_layer(conn.ws()).async_connect(endpoints, [connected](boost::system::error_code e, const tcp::endpoint&) {
    connected->ec = e;
    connected->done = true;
  });
  if (auto r = step(conn, *connected, deadline); !r) return r;
  boost::system::error_code ec;
  beast::get_lowest_layer(conn.ws()).socket().set_option(tcp::no_delay(true), ec);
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

asio::ssl::context& tls_context() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

}  // namespace

namespace {

std::mutex g_wrapper_mu;
ConnectionWrapper g_wrapper;

util::Result<std::unique_ptr<WsConnection>, ConnectFailure> connect_plain_or_tls(std::string_view url,
                                                                                 SteadyTime deadline,
                                                                                 const util::Clock& clock);

}  // namespace

void prepare_connections() {
  unsigned char byte = 0;
  (void)RAND_bytes(&byte, 1);
  (void)tls_context();
}

void set_connection_wrapper(ConnectionWrapper wrapper) {
  std::lock_guard lock(g_wrapper_mu);
  g_wrapper = std::move(wrapper);
}

util::Result<std::unique_ptr<WsConnection>, ConnectFailure> WsConnection::connect(std::string_view url,
                                                                                  SteadyTime deadline,
                                                                                  const util::Clock& clock) {
  auto conn = connect_plain_or_tls(url, deadline, clock);
  if (!conn) return conn;
  std::lock_guard lock(g_wrapper_mu);
  if (g_wrapper) return g_wrapper(std::move(conn).value());
  return conn;
}

namespace {

util::Result<std::unique_ptr<WsConnection>, ConnectFailure> connect_plain_or_tls(std::string_view url,
                                                                                 SteadyTime deadline,
                                                                                 const util::Clock& clock) {
  auto target = parse_target(url);
  if (!target) return util::unexpected(ConnectFailure{false, target.error()});
  auto ioc = std::make_unique<asio::io_context>();
  if (!target->tls) {
    asio::io_context& ctx = *ioc;
    auto conn = std::make_unique<Connection<PlainStream>>(clock, std::move(ioc), ctx);
    if (auto r = open_tcp(*conn, *target, deadline); !r) return util::unexpected(r.error());
    if (auto r = ws_handshake(*conn, *target, deadline); !r) return util::unexpected(r.error());
    return std::unique_ptr<WsConnection>(std::move(conn));
  }
  asio::io_context& ctx = *ioc;
  auto conn = std::make_unique<Connection<TlsStream>>(clock, std::move(ioc), ctx, tls_context());
  if (auto r = open_tcp(*conn, *target, deadline); !r) return util::unexpected(r.error());
  auto& tls = conn->ws().next_layer();
  // Server name indication and the host-name check of the certificate.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
    return util::unexpected(ConnectFailure{false, "could not set the TLS server name"});
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
  auto op = std::make_shared<Op>();
  tls.async_handshake(asio::ssl::stream_base::client, [op](boost::system::error_code e) {
    op->ec = e;
    op->done = true;
  });
  if (auto r = step(*conn, *op, deadline); !r) return util::unexpected(r.error());
  if (auto r = ws_handshake(*conn, *target, deadline); !r) return util::unexpected(r.error());
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace

}  // namespace quilnex::api::quilnex
