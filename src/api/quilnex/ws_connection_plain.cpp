// The ws:// connection: the WebSocket stream over a TCP stream.
#include "api/quilnex/ws_stream.h"

namespace quilnex::api::quilnex::ws {

ConnectResult connect_plain(const Target& target, SteadyTime deadline, const util::Clock& clock) {
  auto ioc = std::make_unique<asio::io_context>();
  // Taken before ioc is moved into the connection; the context stays at its heap address, so the
  // reference holds.
  asio::io_context& ctx = *ioc;
  auto conn = std::make_unique<Connection<PlainStream>>(clock, std::move(ioc), ctx);
  // Both steps share one deadline, so time spent connecting shortens the handshake's.
  if (auto r = open_tcp(*conn, target, deadline); !r) return util::unexpected(r.error());
  if (auto r = ws_handshake(*conn, target, deadline); !r) return util::unexpected(r.error());
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace quilnex::api::quilnex::ws
