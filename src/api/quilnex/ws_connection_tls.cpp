// The wss:// connection: the WebSocket stream over TLS (OpenSSL) over a TCP stream, with the
// peer's certificate checked against the system's and against the host name.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/quilnex/ws_stream.h"

namespace quilnex::api::quilnex::ws {

namespace {

using TlsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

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

void prepare_tls() { (void)tls_context(); }

ConnectResult connect_tls(const Target& target, SteadyTime deadline, const util::Clock& clock) {
  auto ioc = std::make_unique<asio::io_context>();
  asio::io_context& ctx = *ioc;
  auto conn = std::make_unique<Connection<TlsStream>>(clock, std::move(ioc), ctx, tls_context());
  if (auto r = open_tcp(*conn, target, deadline); !r) return util::unexpected(r.error());
  auto& tls = conn->ws().next_layer();
  // Server name indication and the host-name check of the certificate.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    return util::unexpected(ConnectFailure{false, "could not set the TLS server name"});
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto op = std::make_shared<Op>();
  tls.async_handshake(asio::ssl::stream_base::client, [op](boost::system::error_code e) {
    op->ec = e;
    op->done = true;
  });
  if (auto r = step(*conn, *op, deadline); !r) return util::unexpected(r.error());
  if (auto r = ws_handshake(*conn, target, deadline); !r) return util::unexpected(r.error());
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace quilnex::api::quilnex::ws
