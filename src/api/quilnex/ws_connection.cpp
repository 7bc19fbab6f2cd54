#include "api/quilnex/ws_connection.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>
#include <optional>
#include <random>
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

// The buffers of a connection's batched sends: the frames of one write (shared with the
// write's handler, which keeps them after a time-out; null until the first batched send),
// where each frame ends in it, and the message being made.
struct SendBuffers {
  std::shared_ptr<std::string> batch;
  std::vector<std::size_t> ends;
  std::string text;
};

// Room for the message being made: an audio chunk's message is under 2 KB.
constexpr std::size_t kMessageBytes = 4 * 1024;

// One set of send buffers kept from one connection to the next, so that a recognition
// neither grows them from nothing nor touches fresh memory for them: the first set is
// made at start (`prepare_connections`) with its memory written once. A connection takes
// the set at its first batched send, or new buffers while another connection holds it,
// and gives it back at its end.
class SpareSendBuffers {
 public:
  SendBuffers take() {
    std::lock_guard lock(mu_);
    if (!spare_) return {std::make_shared<std::string>(), {}, {}};
    SendBuffers b = std::move(*spare_);
    spare_.reset();
    return b;
  }

  // Keeps `b` unless a set is kept already, a write still holds its batch, or a message
  // larger than a write made it grow well past its usual size.
  void give(SendBuffers&& b) {
    if (!b.batch || b.batch.use_count() != 1 || b.batch->capacity() > 4 * kBatchBytes || b.text.capacity() > 4 * kMessageBytes) {
      return;
    }
    b.batch->clear();
    b.ends.clear();
    b.text.clear();
    std::lock_guard lock(mu_);
    if (!spare_) spare_ = std::move(b);
  }

  // Makes the kept set at its usual size, its pages written once.
  void prepare() {
    SendBuffers b = take();
    reserve_touched(*b.batch, kBatchBytes);
    reserve_touched(b.text, kMessageBytes);
    b.ends.reserve(kBatchBytes / 16);
    give(std::move(b));
  }

 private:
  static void reserve_touched(std::string& s, std::size_t n) {
    if (s.capacity() >= n) return;
    s.resize(n);
    s.clear();
  }

  std::mutex mu_;
  std::optional<SendBuffers> spare_;
};

SpareSendBuffers& spare_send_buffers() {
  static SpareSendBuffers* spare = new SpareSendBuffers;
  return *spare;
}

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
    spare_send_buffers().give(std::move(send_));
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
  // are kept from one connection to the next, so an upload allocates nothing per batch.
  util::Result<void, SendFailure> send_texts(std::size_t count, const MessageSource& message,
                                             const std::function<SteadyTime()>& deadline) override {
    if (read_) return WsConnection::send_texts(count, message, deadline);
    if (!send_.batch) send_ = spare_send_buffers().take();
    // A send buffer that takes whole batches: each write is then one system call instead
    // of a wake-up for every few kilobytes the peer has read.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(4 * kBatchBytes), ignored);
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
        if (kind == websocket::frame_type::close) peer_closed_ = true;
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
  bool read_settled() const { return read_->done || broken(); }

  // A write that ran out of time leaves the stream unusable: close it.
  void abandon() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  const util::Clock& clock_;
  std::unique_ptr<asio::io_context> ioc_;
  Stream ws_;
  // The read in flight, if any.
  std::shared_ptr<ReadOp> read_;
  bool watching_close_ = false;
  bool peer_closed_ = false;
  // send_texts' buffers, taken from the kept set and given back at the end.
  SendBuffers send_;
  // Masking keys drawn from the random generator many at a time: one draw per frame would
  // cost a generator call (and its fork check) for every 1.3 KB of audio. Each key is used
  // once; the rest are dropped with the connection.
  std::array<std::uint8_t, 256> keys_{};
  std::size_t keys_used_ = keys_.size();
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

std::mutex g_lookup_hook_mu;
LookupHook g_lookup_hook;

void run_lookup_hook(const std::string& host) {
  LookupHook hook;
  {
    std::lock_guard lock(g_lookup_hook_mu);
    hook = g_lookup_hook;
  }
  if (hook) hook(host);
}

// The address and port of a target whose host is a numeric address (IPv4, or IPv6 without
// a zone), which needs no look-up; nothing for a name. Anything else the system resolver
// might still read as an address (such as "127.1") takes the look-up, as it always did.
std::optional<tcp::endpoint> numeric_endpoint(const Target& t) {
  if (t.host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(t.host, ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  const char* end = t.port.data() + t.port.size();
  auto [at, err] = std::from_chars(t.port.data(), end, port);
  if (t.port.empty() || err != std::errc() || at != end || port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Looks a host name up before the deadline. The look-up blocks inside the system resolver,
// which no cancel reaches; it runs on a thread of its own that is abandoned at the
// deadline, so the time-out holds.
util::Result<tcp::resolver::results_type, ConnectFailure> look_up(const Target& t, SteadyTime deadline,
                                                                  const util::Clock& clock) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = t.host, port = t.port] {
    run_lookup_hook(host);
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
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    SteadyTime now = clock.steady_now();
    if (now >= deadline) return util::unexpected(ConnectFailure{true, "timed out"});
    lookup->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  if (lookup->ec) return util::unexpected(ConnectFailure{false, lookup->ec.message()});
  return lookup->results;
}

// Connects the lowest layer of `conn`: straight to a numeric address, through a look-up
// for a name.
template <class C>
util::Result<void, ConnectFailure> open_tcp(C& conn, const Target& t, SteadyTime deadline) {
  // Each address in turn, on a socket of its own opened close-on-exec: Asio opens its
  // sockets without it, and every program started meanwhile (the probe process, the web
  // views' processes) would hold the connection open for its whole life.
  const auto connect_to = [&](const tcp::endpoint& endpoint) -> util::Result<void, ConnectFailure> {
    if (conn.clock().steady_now() >= deadline) return util::unexpected(ConnectFailure{true, "timed out"});
    tcp::socket& socket = beast::get_lowest_layer(conn.ws()).socket();
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return util::unexpected(ConnectFailure{false, std::strerror(errno)});
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return util::unexpected(ConnectFailure{false, ec.message()});
    }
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
  // Beast's generator for the handshake's key, seeded once from OpenSSL's instead of
  // std::random_device, and Beast's table of header names, which its first request builds.
  // (Had a connection begun first, its seed stands and this one is ignored.)
  std::array<std::uint32_t, 8> seed{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof seed) == 1) {
    std::seed_seq ss(seed.begin(), seed.end());
    websocket::seed_prng(ss);
  }
  (void)beast::http::string_to_field("Host");
  // The URL parser's code is mapped in by its first use: a page fault for each of its
  // pages, which the first recognition would otherwise take.
  (void)parse_target("ws://127.0.0.1/");
  (void)tls_context();
  spare_send_buffers().prepare();
}

void set_lookup_hook(LookupHook hook) {
  std::lock_guard lock(g_lookup_hook_mu);
  g_lookup_hook = std::move(hook);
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
