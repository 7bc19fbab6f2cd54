// The wss:// connection: the WebSocket stream over TLS (OpenSSL) over a TCP stream, with the
// peer's certificate checked against the trusted authorities and against the host name.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/quilnex/ws_stream.h"
#include "util/tls.h"

namespace quilnex::api::quilnex::ws {

namespace {

using TlsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// The client context, made again when the trusted authorities change. A connection holds
// the context it was made with for its whole life.
std::shared_ptr<asio::ssl::context> tls_context() {
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context>* current = new std::shared_ptr<asio::ssl::context>;
  static std::string* made_for = new std::string;
  const std::string authorities = util::tls::ca_file();
  std::lock_guard lock(mu);
  if (*current && *made_for == authorities) return *current;
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (authorities.empty()) {
    c->set_default_verify_paths(ec);
  } else {
    c->load_verify_file(authorities, ec);
  }
  c->set_verify_mode(asio::ssl::verify_peer);
  // TLS 1.2 at the least, whatever the system's policy would still allow.
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  *current = c;
  *made_for = authorities;
  return c;
}

// The handshake's failure, with the certificate check's own reason when that failed
// ("certificate verify failed: hostname mismatch").
std::string handshake_failure(const boost::system::error_code& ec, SSL* ssl) {
  std::string message = ec.message();
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) message += std::string(": ") + X509_verify_cert_error_string(verified);
  return message;
}

}  // namespace

void prepare_tls() { (void)tls_context(); }

ConnectResult connect_tls(const Target& target, SteadyTime deadline, const util::Clock& clock) {
  auto ioc = std::make_unique<asio::io_context>();
  asio::io_context& ctx = *ioc;
  std::shared_ptr<asio::ssl::context> tls_ctx = tls_context();
  auto conn = std::make_unique<Connection<TlsStream>>(clock, std::move(ioc), ctx, *tls_ctx);
  conn->keep(tls_ctx);
  if (auto r = open_tcp(*conn, target, deadline); !r) return util::unexpected(r.error());
  auto& tls = conn->ws().next_layer();
  // Server name indication, and the certificate's check against the host name (or the
  // address) by OpenSSL's own verification, which then names a mismatch as its reason.
  SSL* ssl = tls.native_handle();
  if (!SSL_set_tlsext_host_name(ssl, target.host.c_str()) || !SSL_set1_host(ssl, target.host.c_str())) {
    return util::unexpected(ConnectFailure{false, "could not set the TLS server name"});
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  auto op = std::make_shared<Op>();
  tls.async_handshake(asio::ssl::stream_base::client, [op](boost::system::error_code e) {
    op->ec = e;
    op->done = true;
  });
  if (!conn->run_until(op->done, deadline)) return util::unexpected(ConnectFailure{true, "timed out"});
  if (op->ec) return util::unexpected(ConnectFailure{false, handshake_failure(op->ec, ssl)});
  if (auto r = ws_handshake(*conn, target, deadline); !r) return util::unexpected(r.error());
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace quilnex::api::quilnex::ws
