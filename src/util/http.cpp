#include "util/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>

#include "util/clock.h"
#include "util/http_answer.h"
#include "util/tls.h"
#include "util/utf.h"

namespace quilnex::util::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// libcurl's sockets opened close-on-exec: it opens them without, and every program started
// meanwhile (the probe process, the web views' processes) would hold the connection open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Header lines of every answer (a 100 Continue's too) and the pieces of the body go to the
// answer's reader; returning less than was given ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  return static_cast<AnswerReader*>(user)->header_line(std::string_view(data, size * n)) ? size * n : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  return static_cast<AnswerReader*>(user)->body_piece(std::string_view(data, size * n)) ? size * n
                                                                                          : CURL_WRITEFUNC_ERROR;
}

ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return ErrorKind::Tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ErrorKind::Transfer;
    case CURLE_WRITE_ERROR: return ErrorKind::Cancelled;
    default: return ErrorKind::Other;
  }
}

// Only http and https addresses are requested. An address without a scheme would make
// libcurl guess one, and its guess sends the request, credentials included, in the clear.
bool has_web_scheme(std::string_view url) {
  auto scheme_is = [&](std::string_view scheme) {
    return url.size() > scheme.size() + 3 && iequals(url.substr(0, scheme.size()), scheme) &&
           url.substr(scheme.size(), 3) == "://";
  };
  return scheme_is("http") || scheme_is("https");
}

// libcurl adds the time-out to its clock: keep it far from overflowing.
constexpr std::int64_t kLongestMs = 365LL * 24 * 3600 * 1000;

// Runs the transfer to its end, or until the request's clock reaches the end of the total
// time-out: then it ends as libcurl ends a transfer out of time.
CURLcode drive(CURL* curl, const Request& request, char* errbuf) {
  using namespace std::chrono;
  const Clock& clock = request.clock != nullptr ? *request.clock : system_clock();
  const steady_clock::time_point start = clock.steady_now();
  const steady_clock::time_point deadline = start + std::min(request.total_timeout, milliseconds(kLongestMs));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, curl);
  CURLcode result = CURLE_OK;
  for (;;) {
    // The clock is read before the transfer takes in what has come: what came before the
    // time ran out is never lost to it.
    const steady_clock::time_point now = clock.steady_now();
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      }
      break;
    }
    if (now >= deadline) {
      std::snprintf(errbuf, CURL_ERROR_SIZE, "Operation timed out after %lld milliseconds",
                    static_cast<long long>(duration_cast<milliseconds>(now - start).count()));
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // On the real clock libcurl's own timers wake the wait in time; a test's clock moves on
    // its own and is looked at again soon.
    const auto left = duration_cast<milliseconds>(deadline - now) + 1ms;
    const milliseconds slice = request.clock != nullptr ? std::min<milliseconds>(left, 50ms)
                                                        : std::min<milliseconds>(left, hours(1));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

Result<Response, Error> perform(const Request& request, const BodySink& sink) {
  if (request.total_timeout.count() <= 0) {
    return unexpected(Error{ErrorKind::Timeout, "Timeout was reached", false, 0});
  }
  if (!has_web_scheme(request.url)) {
    return unexpected(Error{ErrorKind::Other, "URL must begin with http:// or https://", false, 0});
  }
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return unexpected(Error{ErrorKind::Other, "could not start a transfer", false, 0});

  AnswerReader t(request, &sink);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const Header& h : request.headers) {
    headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  }
  // Without this libcurl would add "Expect: 100-continue" to larger bodies and wait for it.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(request.total_timeout.count(), kLongestMs)));
  if (request.connect_timeout) {
    long ms = static_cast<long>(std::clamp<std::int64_t>(request.connect_timeout->count(), 1, kLongestMs));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // TLS 1.2 at the least, whatever the system's policy would still allow.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const std::string authorities = tls::ca_file(); !authorities.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, authorities.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Behind a proxy, its answer to CONNECT is not the server's status line.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode code = drive(curl, request, errbuf);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped())) return std::move(t.response());
  if (code == CURLE_WRITE_ERROR && t.too_large()) {
    return unexpected(Error{ErrorKind::TooLarge,
                            "the answer's body is larger than " + std::to_string(request.max_body_bytes) + " bytes",
                            true, t.response().status});
  }
  // Once a refusal's status is known, it is the answer, whatever became of the rest.
  if (t.got_status_line() && t.response().status >= 300) {
    t.response().body.clear();
    t.response().body_cut = true;
    return std::move(t.response());
  }
  Error e;
  e.kind = classify(code);
  e.message = to_valid_utf8(errbuf[0] ? errbuf : curl_easy_strerror(code));
  while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == ' ')) e.message.pop_back();
  e.got_status_line = t.got_status_line();
  e.status = t.response().status;
  return unexpected(std::move(e));
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::chrono::milliseconds seconds_saturating(std::uint64_t seconds, std::uint64_t extra_seconds) {
  // Past about 292 million years the milliseconds no longer fit; such a time-out is
  // for all purposes no time-out, but it must still be a finite number.
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  std::uint64_t total = seconds > kMaxSeconds - std::min(extra_seconds, kMaxSeconds) ? kMaxSeconds : seconds + extra_seconds;
  if (total > kMaxSeconds) total = kMaxSeconds;
  return std::chrono::milliseconds(static_cast<std::int64_t>(total) * 1000);
}

}  // namespace quilnex::util::http
