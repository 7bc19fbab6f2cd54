#include "servers/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quilnex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Header names match without regard to case; when a name occurs more than once, the first value
// received is returned. The sizes are compared first because std::equal reads as many characters
// of `name` as `n` has.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values, which a plain char above 0x7f can have,
          // hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

std::string status_line(int status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Reads the frame headers of what a WebSocket client sends, as it arrives, and records
// each frame's opcode, length and masking key.
class FrameTap {
 public:
  explicit FrameTap(std::function<void(const WsFrame&)> on_frame) : on_frame_(std::move(on_frame)) {}

  // Takes the stream in chunks of any size: a header may be spread over several calls, and one
  // call may hold several frames. Header bytes are gathered one at a time in head_, and payload
  // bytes are only counted off in payload_left_.
  void feed(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (payload_left_ > 0) {
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        payload_left_ -= skip;
        p += skip;
        n -= skip;
        continue;
      }
      head_.push_back(*p++);
      --n;
      if (head_.size() < 2) continue;
      // The low seven bits of the second byte are the length itself up to 125; 126 means two
      // length bytes follow and 127 means eight. The top bit says that a four-byte masking key
      // comes after them.
      const unsigned len7 = head_[1] & 0x7f;
      const bool masked = (head_[1] & 0x80) != 0;
      // A masked frame of 300 bytes has len7 126 and needs 2 + 2 + 4 = 8 header bytes; a masked
      // one of 5 bytes needs 2 + 0 + 4 = 6.
      const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (head_.size() < need) continue;
      WsFrame f;
      f.opcode = head_[0] & 0x0f;
      f.masked = masked;
      std::size_t at = 2;
      if (len7 == 126 || len7 == 127) {
        const std::size_t bytes = len7 == 126 ? 2 : 8;
        // The length is sent with its high byte first: 0x01 0x2c gives 1 * 256 + 44 = 300.
        for (std::size_t i = 0; i < bytes; ++i) f.length = f.length << 8 | head_[at++];
      } else {
        f.length = len7;
      }
      if (masked) {
        for (int i = 0; i < 4; ++i) f.key = f.key << 8 | head_[at++];
      }
      // The frame is reported once its header is complete, so it can be recorded before its
      // payload has arrived. With a length of 0 the next byte starts a new header.
      on_frame_(f);
      payload_left_ = f.length;
      head_.clear();
    }
  }

 private:
  std::function<void(const WsFrame&)> on_frame_;
  std::vector<unsigned char> head_;
  std::uint64_t payload_left_ = 0;
};

// The connection's socket as the WebSocket stream's layer, with every byte read shown to
// the frame tap.
class TappedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  // Both arguments are borrowed and must outlive this object. The upgrade request is read from the
  // plain socket beforehand, so the tap is not shown that request.
  TappedSocket(tcp::socket& socket, FrameTap& tap) : socket_(socket), tap_(tap) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    std::size_t n = socket_.read_some(b, ec);
    show(b, n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    std::size_t n = socket_.read_some(b);
    show(b, n);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return socket_.write_some(b, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    return socket_.write_some(b);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    // The buffers are shown to the tap before the handler runs, because the stream unmasks and
    // consumes them afterwards. The lambdas hold `this`, so the object must stay in place while a
    // read is pending; the copy of `b` describes the memory but does not own it.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, b](auto handler) {
          socket_.async_read_some(b, [this, b, handler = std::move(handler)](boost::system::error_code ec,
                                                                               std::size_t n) mutable {
            show(b, n);
            std::move(handler)(ec, n);
          });
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return socket_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  void show(const Buffers& b, std::size_t n) {
    // A read may fill several buffers, the last one partly, so only the first n bytes are shown.
    // With pieces of 100 and 50 bytes and n = 120, the tap gets 100 bytes and then 20.
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && n > 0; ++it) {
      asio::const_buffer piece(*it);
      const std::size_t take = std::min(n, piece.size());
      tap_.feed(static_cast<const unsigned char*>(piece.data()), take);
      n -= take;
    }
  }

  tcp::socket& socket_;
  FrameTap& tap_;
};

// Beast finds this function and async_teardown by argument-dependent lookup when it ends a stream,
// so their names and the namespace they share with TappedSocket matter.
void beast_close_socket(TappedSocket& s) {
  boost::system::error_code ec;
  // The server holds a second descriptor of the socket (Conn::stop_fd): the connection
  // ends for the client here, not when that one is closed.
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.socket().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, TappedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

}  // namespace

// Head and body go into a single piece, so they are sent by one write unless split() cuts them up.
// The headers end with Connection: close, and the length is that of the body in bytes.
Reply Reply::with_body(int status, std::string_view content_type, std::string_view body,
                       std::vector<std::pair<std::string, std::string>> extra_headers) {
  std::string head = status_line(status);
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [n, v] : extra_headers) head += n + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  Reply r;
  r.pieces.push_back({head + std::string(body), {}, {}});
  return r;
}

Reply Reply::json(int status, std::string_view body) { return with_body(status, "application/json", body); }

Reply Reply::trickled(int status, std::string_view content_type, std::string_view body,
                      std::chrono::milliseconds per_byte) {
  Reply r = with_body(status, content_type, "");
  std::string& head = r.pieces.front().bytes;
  // The head was built for an empty body and so says "Content-Length: 0", which is 17 characters.
  // The true length replaces it, so the client knows how much to wait for while the bytes come one
  // by one.
  head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
  for (char c : body) r.pieces.push_back({std::string(1, c), per_byte, {}});
  return r;
}

// Without a Content-Length the body lasts until the connection ends, so pieces added with then()
// or then_after() become parts of it.
Reply Reply::streaming_head(int status, std::string_view content_type) {
  Reply r;
  r.pieces.push_back({status_line(status) + "Content-Type: " + std::string(content_type) +
                          "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n",
                      {},
                      {}});
  return r;
}

// The body is made while it is being sent, so a large or endless one is not held in memory.
// Without `total` it goes on until a write fails or the server stops.
Reply Reply::repeated(int status, std::string_view content_type, std::string_view unit,
                      std::optional<std::uint64_t> total) {
  std::string head = status_line(status) + "Content-Type: " + std::string(content_type) + "\r\n";
  if (total) head += "Content-Length: " + std::to_string(*total) + "\r\n";
  head += "Connection: close\r\n\r\n";
  Reply r;
  r.pieces.push_back({std::move(head), {}, {}});
  std::string block;
  while (block.size() < 64 * 1024) block += unit;
  // The lambda is stored in a copyable function object, and its copies share this one count of
  // bytes left.
  auto left = std::make_shared<std::optional<std::uint64_t>>(total);
  r.more = [block = std::move(block), left]() -> std::optional<std::string> {
    if (!*left) return block;
    if (**left == 0) return std::nullopt;
    // The last block is cut to what remains, even in the middle of a unit. A unit of 1000 bytes
    // makes a block of 66000; a total of 100000 then goes out as 66000 and 34000 bytes, and the
    // next call ends the body.
    const std::uint64_t n = std::min<std::uint64_t>(**left, block.size());
    **left -= n;
    return block.substr(0, n);
  };
  return r;
}

// There are no pieces, so the client gets not even a status line, and the connection is held until
// the server stops.
Reply Reply::stall() {
  Reply r;
  r.after = After::Hold;
  return r;
}

// Cuts only the pieces present now: bytes added later, and those from `more`, keep their size.
// `size` is the loop's step and must be above 0; 10 bytes with size 4 become 4, 4 and 2.
Reply& Reply::split(std::size_t size, std::chrono::milliseconds delay) {
  std::vector<Piece> out;
  for (const Piece& p : pieces) {
    for (std::size_t i = 0; i < p.bytes.size(); i += size) {
      // The first slice keeps the piece's own delay, with the new one added, and its callback, so
      // the callback still runs once and before any of the piece's bytes.
      out.push_back({p.bytes.substr(i, size), i == 0 ? p.delay_before + delay : delay, i == 0 ? p.before : nullptr});
    }
  }
  pieces = std::move(out);
  return *this;
}

Reply& Reply::then(std::string bytes, std::chrono::milliseconds delay_before) {
  pieces.push_back({std::move(bytes), delay_before, {}});
  return *this;
}

// The callback runs on the connection's thread just before the bytes are written, which lets a
// test tie an action to a point in the reply.
Reply& Reply::then_after(std::function<void()> before, std::string bytes) {
  pieces.push_back({std::move(bytes), {}, std::move(before)});
  return *this;
}

struct HttpServer::Impl {
  Handler handler;
  WsHandler ws_handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread accept_thread;

  // Guards `stopping` and the records and lists below it. The handlers and the port are set before
  // the accept thread starts and are read without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> ws_messages;
  std::vector<WsFrame> ws_frames;
  int ws_sessions = 0;
  // A connection's socket and the context it belongs to; the socket goes first. `stop_fd`,
  // a descriptor of the server's own for the same socket, is what stop() shuts down to wake
  // a connection blocked in a read: the socket object itself belongs to its connection's
  // thread, which may be closing it at that moment.
  struct Conn {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    int stop_fd = -1;
    ~Conn() {
      if (stop_fd >= 0) ::close(stop_fd);
    }
  };
  // Entries are not removed when a connection ends, so each stop_fd stays open and its number
  // cannot come to mean another file before stop() uses it.
  std::vector<std::shared_ptr<Conn>> sockets;
  std::vector<std::thread> connections;

  // Waits `d` unless the server stops first; answers whether it is still running.
  bool pause(std::chrono::milliseconds d) {
    // wait_for answers the value of the predicate, so a stop during the wait gives false and a
    // wait that runs its full time gives true.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
  void wait_for_stop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }
  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  int next_session() {
    std::lock_guard lock(mu);
    return ++ws_sessions;
  }

  void accept_loop() {
    for (;;) {
      auto conn = std::make_shared<Conn>();
      boost::system::error_code ec;
      acceptor.accept(conn->socket, ec);
      // The flag is checked and the connection registered under one lock. Either stop() finds the
      // connection in the lists or this loop sees the flag and leaves; no connection thread can
      // start unseen between the two.
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      // Without this the system may hold back small writes and join them, which would blur the
      // timing of replies sent in small pieces.
      conn->socket.set_option(tcp::no_delay(true), ec);
      conn->stop_fd = ::fcntl(conn->socket.native_handle(), F_DUPFD_CLOEXEC, 0);
      sockets.push_back(conn);
      connections.emplace_back([this, conn] { serve(conn->ioc, conn->socket); });
    }
  }

  // Reads one request; nullopt when the client went away first.
  std::optional<std::pair<RecordedRequest, http::request<http::string_body>>> read_request(
      tcp::socket& socket, std::string& pending) {
    http::request_parser<http::string_body> parser;
    // Eager parsing goes on into the body within the same put() call instead of stopping after the
    // header.
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    std::string raw;
    for (;;) {
      if (!pending.empty()) {
        boost::system::error_code ec;
        std::size_t used = parser.put(asio::buffer(pending), ec);
        // `raw` gets exactly the bytes the parser consumed. Whatever follows the request stays in
        // `pending`, which belongs to serve(), and opens the next request on the connection.
        raw += pending.substr(0, used);
        pending.erase(0, used);
        if (!ec && parser.is_done()) break;
        // need_more only means that the data ends in the middle of an element, so more is read.
        // Any other error, a body over the limit included, gives up the connection.
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (!ec && used > 0) continue;
      }
      char buf[16384];
      boost::system::error_code ec;
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) return std::nullopt;
      pending.append(buf, n);
    }
    http::request<http::string_body> req = parser.release();
    RecordedRequest r;
    r.raw = std::move(raw);
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // Beast hands out views into `req`, which is moved away below, so the record takes its own
    // strings.
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    return std::make_pair(std::move(r), std::move(req));
  }

  void serve(asio::io_context& conn_ioc, tcp::socket& socket) {
    std::string pending;
    for (;;) {
      auto got = read_request(socket, pending);
      if (!got) return;
      {
        std::lock_guard lock(mu);
        // The request is recorded before the handler is asked, so a handler that looks at
        // requests() finds the current one there.
        requests.push_back(got->first);
      }
      if (ws_handler && websocket::is_upgrade(got->second)) {
        serve_websocket(conn_ioc, socket, got->first, got->second);
        return;
      }
      // Called without the mutex and on this connection's thread: a handler may use the server's
      // accessors, but must cope with calls from several connections at once.
      Reply reply = handler ? handler(got->first) : Reply::json(404, "{}");
      for (const Reply::Piece& piece : reply.pieces) {
        if (piece.delay_before.count() > 0 && !pause(piece.delay_before)) return;
        if (piece.before) piece.before();
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(piece.bytes), ec);
        if (ec) return;
      }
      if (reply.more) {
        while (std::optional<std::string> bytes = reply.more()) {
          // An endless body would otherwise keep this thread going, and stop() waits for it to
          // finish.
          if (is_stopping()) return;
          boost::system::error_code ec;
          asio::write(socket, asio::buffer(*bytes), ec);
          if (ec) return;
        }
      }
      if (reply.after == Reply::After::Hold) {
        wait_for_stop();
        return;
      }
      if (reply.after == Reply::After::Close) {
        boost::system::error_code ec;
        // Ends the sending side only, which tells the client that a body without a Content-Length
        // is complete while the receiving side stays open.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Let the client read everything before the connection goes.
        char buf[4096];
        while (!socket.read_some(asio::buffer(buf), ec) && !ec) {
        }
        return;
      }
    }
  }

  class Peer final : public WsPeer {
   public:
    // The session number is taken when the lambda is made, before the upgrade is accepted, so a
    // failed upgrade uses one up too. The callback locks the server's mutex, so the stream must
    // not be run while that mutex is held.
    Peer(Impl& server, asio::io_context& ioc, tcp::socket& socket)
        : server_(server), ioc_(ioc), tap_([&server, session = server.next_session()](const WsFrame& f) {
            WsFrame seen = f;
            seen.session = session;
            std::lock_guard lock(server.mu);
            server.ws_frames.push_back(seen);
          }),
          ws_(socket, tap_) {}

    websocket::stream<TappedSocket>& ws() { return ws_; }

    std::optional<std::string> read(std::chrono::milliseconds timeout) override {
      // A read that timed out stays pending in the stream, and the next call goes on waiting for
      // it instead of starting a second one. No message is lost to a short timeout.
      if (!reading_) {
        reading_ = true;
        done_ = false;
        buffer_.clear();
        ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
          done_ = true;
          ec_ = ec;
        });
      }
      // An io_context that has run out of work stays stopped until it is restarted, and would then
      // run no handlers.
      ioc_.restart();
      auto deadline = std::chrono::steady_clock::now() + timeout;
      // Handlers run only inside these calls, on the connection's thread, so done_ needs no lock.
      // The 50 ms slices let the loop notice a stop. A write or close runs the same context and
      // may already have finished the read, in which case the message is returned without waiting.
      while (!done_ && std::chrono::steady_clock::now() < deadline && !server_.is_stopping()) {
        ioc_.run_one_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
      }
      // The caller gets nullopt for a timeout, a stop and a failed or closed connection alike;
      // only in the last case is the pending read over.
      if (!done_) return std::nullopt;
      reading_ = false;
      if (ec_) return std::nullopt;
      std::string msg = beast::buffers_to_string(buffer_.data());
      binary_ = ws_.got_binary();
      std::lock_guard lock(server_.mu);
      server_.ws_messages.push_back(msg);
      return msg;
    }
    bool last_was_binary() const override { return binary_; }
    void send_text(std::string_view text) override { write(text, true); }
    void send_binary(std::string_view bytes) override { write(bytes, false); }
    void close() override {
      // A close is written like a message: not while a message is still being written.
      if (!writes_done()) {
        drop();
        return;
      }
      // The flag is shared with the handler because the close may still be unanswered when
      // run_until gives up.
      auto finished = std::make_shared<bool>(false);
      ws_.async_close(websocket::close_code::normal, [finished](boost::system::error_code) { *finished = true; });
      run_until(*finished);
    }
    // Ends the connection without a close frame. The shutdown comes before the close because
    // stop_fd still refers to the same socket and would keep it open for the client.
    void drop() override {
      boost::system::error_code ec;
      ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
      ws_.next_layer().socket().close(ec);
    }
    // Writes beneath the WebSocket stream, with no framing added, so a handler can send bytes that
    // the stream itself would not produce.
    void send_raw(std::string_view bytes) override {
      boost::system::error_code ec;
      asio::write(ws_.next_layer().socket(), asio::buffer(bytes.data(), bytes.size()), ec);
    }
    // Keeps the handler from returning, and so the connection open, until the server stops; no
    // reads or writes are run meanwhile.
    void hold() override { server_.wait_for_stop(); }

   private:
    // The handler may outlive the call (when the client stops reading), so it owns what
    // it touches.
    void write(std::string_view data, bool text) {
      // One write at a time, which the stream requires: a message left unfinished (the
      // client stopped reading, or the server is stopping) is not joined by another.
      if (!writes_done()) return;
      ws_.text(text);
      auto finished = std::make_shared<bool>(false);
      writing_ = finished;
      // The stream reads from this copy until the write ends, which can be after the caller's view
      // is gone; the handler's share keeps it alive.
      auto bytes = std::make_shared<std::string>(data);
      ws_.async_write(asio::buffer(*bytes),
                      [finished, bytes](boost::system::error_code, std::size_t) { *finished = true; });
      run_until(*finished);
    }
    // Whether no message is being written any more, after giving one that is its time.
    bool writes_done() {
      // A write that failed counts as done as well, since its handler sets the same flag.
      if (!writing_) return true;
      run_until(*writing_);
      return *writing_;
    }
    // Gives an operation at most 5 seconds and returns early on a stop. It does not cancel what is
    // unfinished: a later run of the context can still complete it.
    void run_until(bool& finished) {
      ioc_.restart();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!finished && std::chrono::steady_clock::now() < deadline && !server_.is_stopping()) {
        ioc_.run_one_for(std::chrono::milliseconds(50));
      }
    }

    Impl& server_;
    asio::io_context& ioc_;
    // Declared before ws_, whose socket layer holds a reference to it, so it is built first and
    // destroyed last.
    FrameTap tap_;
    websocket::stream<TappedSocket> ws_;
    beast::flat_buffer buffer_;
    std::shared_ptr<bool> writing_;  // the last write's end, while it may still be pending
    bool reading_ = false;
    bool done_ = false;
    bool binary_ = false;
    boost::system::error_code ec_;
  };

  void serve_websocket(asio::io_context& conn_ioc, tcp::socket& socket, const RecordedRequest& recorded,
                       const http::request<http::string_body>& req) {
    Peer peer(*this, conn_ioc, socket);
    boost::system::error_code ec;
    // The request has already been read, so accept() is given it and only has to send the answer.
    peer.ws().accept(req, ec);
    if (ec) return;
    // The peer lives on this stack frame, so the handler must not keep a reference to it after
    // returning.
    ws_handler(recorded, peer);
  }
};

// Port 0 lets the system choose a free port, so the real number is read back after the bind. These
// calls throw on failure, for instance when the port is taken.
HttpServer::HttpServer(Handler handler, WsHandler ws_handler, std::uint16_t port) : impl_(new Impl) {
  impl_->handler = std::move(handler);
  impl_->ws_handler = std::move(ws_handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, because the thread reads the handlers and the acceptor without a lock.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Like the two accessors after it, this returns a copy made under the lock, so the caller can go
// through it while connections go on recording.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> HttpServer::ws_messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_messages;
}

std::vector<WsFrame> HttpServer::ws_frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_frames;
}

// Checks the rule that a client masks every frame, and that no key comes back within a session.
// Frame numbers count the frames of all sessions together, in the order recorded.
std::vector<std::string> HttpServer::ws_masking_faults() const {
  std::vector<std::string> faults;
  std::map<std::pair<int, std::uint32_t>, std::size_t> first_with_key;
  const std::vector<WsFrame> frames = ws_frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const WsFrame& f = frames[i];
    if (!f.masked) {
      faults.push_back("frame " + std::to_string(i) + " of session " + std::to_string(f.session) + " is not masked");
      continue;
    }
    // try_emplace leaves an existing entry alone, so repeats are reported against the first use:
    // if frames 0, 3 and 5 of a session share a key, both 3 and 5 name frame 0. The same key in
    // two sessions is no fault.
    auto [at, fresh] = first_with_key.try_emplace({f.session, f.key}, i);
    if (!fresh) {
      faults.push_back("frame " + std::to_string(i) + " of session " + std::to_string(f.session) +
                       " has the masking key of frame " + std::to_string(at->second));
    }
  }
  return faults;
}

// Must not be called from a handler, since it joins the thread the handler runs on. A second call
// returns at once, so calling it before the destructor does is fine.
void HttpServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wake every connection blocked in a read.
    for (auto& c : impl_->sockets) ::shutdown(c->stop_fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // Wake the accept loop with a connection of our own.
  {
    asio::io_context ioc;
    tcp::socket poke(ioc);
    boost::system::error_code ec;
    // accept() blocks without watching the flag; this connection makes it return, and the loop
    // then sees `stopping`. The outcome is ignored.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    // With the accept thread joined, nothing adds to the list any more. The threads are joined
    // outside the lock because they may need the mutex to finish.
    threads.swap(impl_->connections);
    // Connections accepted after the shutdown above.
    for (auto& c : impl_->sockets) ::shutdown(c->stop_fd, SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  // Closed only now, when no other thread uses the acceptor.
  impl_->acceptor.close(ec);
}

}  // namespace quilnex::testing
