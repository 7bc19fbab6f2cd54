#include "api/quilnex/ws_connection.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <boost/url/parse.hpp>

#include "api/quilnex/ws_stream.h"

namespace quilnex::api::quilnex {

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

namespace ws {

// The frame: FIN and opcode 1, the mask bit and the payload length in its shortest form,
// the masking key, the payload XOR the key.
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

namespace {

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

}  // namespace

SendBuffers take_send_buffers() { return spare_send_buffers().take(); }
void give_send_buffers(SendBuffers&& b) { spare_send_buffers().give(std::move(b)); }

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

namespace {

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

}  // namespace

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

}  // namespace ws

namespace {

std::mutex g_wrapper_mu;
ConnectionWrapper g_wrapper;

}  // namespace

void prepare_connections() {
  // Beast's generator for the handshake's key, seeded once from OpenSSL's instead of
  // std::random_device, and Beast's table of header names, which its first request builds.
  // (Had a connection begun first, its seed stands and this one is ignored.)
  std::array<std::uint32_t, 8> seed{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof seed) == 1) {
    std::seed_seq ss(seed.begin(), seed.end());
    ws::websocket::seed_prng(ss);
  }
  (void)ws::beast::http::string_to_field("Host");
  // The URL parser's code is mapped in by its first use: a page fault for each of its
  // pages, which the first recognition would otherwise take.
  (void)ws::parse_target("ws://127.0.0.1/");
  ws::prepare_tls();
  ws::spare_send_buffers().prepare();
}

void set_lookup_hook(LookupHook hook) {
  std::lock_guard lock(ws::g_lookup_hook_mu);
  ws::g_lookup_hook = std::move(hook);
}

void set_connection_wrapper(ConnectionWrapper wrapper) {
  std::lock_guard lock(g_wrapper_mu);
  g_wrapper = std::move(wrapper);
}

util::Result<std::unique_ptr<WsConnection>, ConnectFailure> WsConnection::connect(std::string_view url,
                                                                                  SteadyTime deadline,
                                                                                  const util::Clock& clock) {
  auto target = ws::parse_target(url);
  if (!target) return util::unexpected(ConnectFailure{false, target.error()});
  auto conn = target->tls ? ws::connect_tls(*target, deadline, clock) : ws::connect_plain(*target, deadline, clock);
  if (!conn) return conn;
  std::lock_guard lock(g_wrapper_mu);
  if (g_wrapper) return g_wrapper(std::move(conn).value());
  return conn;
}

}  // namespace quilnex::api::quilnex
