/*
 * Puts the client's two time-outs on its own copy of each request, then hands that to the injected
 * transport and returns its result unchanged.
 */
#include "auth/http_client.h"

namespace quilnex::auth {

HttpClient::HttpClient(std::chrono::milliseconds connect_timeout,
                       std::chrono::milliseconds total_timeout, HttpTransport transport)
    : connect_timeout_(connect_timeout), total_timeout_(total_timeout), transport_(std::move(transport)) {}

HttpResult HttpClient::send(util::http::Request request) const {
  request.connect_timeout = connect_timeout_;
  request.total_timeout = total_timeout_;
  return transport_(request);
}

}  // namespace quilnex::auth
