// The speech client against the local speech server on loopback, answering at once:
// one-shot recognition of a 10 s WAV from call to result, first over TLS to "localhost" (a
// name to look up, a certificate to check: the first call of the process, as the program's
// first dictation without a live stream is), then over plain WebSocket; and the time from
// the server writing a rewrite delta to the client emitting it. Prints medians and their
// ratios to the goals (5 ms of the client's own CPU time, and 1 ms). The server runs in this
// process on threads of its own, so the calling thread's CPU time is the client's share
// and the rest of the process's CPU time is the server's. For TLS a forwarder of this
// process answers with a certificate made for the run (the client's trusted authority for
// it) and passes the bytes on to the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/quilnex/client.h"
#include "goal.h"
#include "logging/logging.h"
#include "servers/speech_server.h"
#include "util/tls.h"

namespace {

using namespace quilnex;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_ms(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The calling thread's CPU time in user space and in the kernel (sending, waiting).
std::pair<double, double> thread_user_system_ms() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto ms = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; };
  return {ms(ru.ru_utime), ms(ru.ru_stime)};
}

// TLS on 127.0.0.1 in front of a plain server on `to`: each connection's handshake, then its
// bytes both ways, on a thread of its own.
class TlsForwarder {
 public:
  TlsForwarder(const std::string& cert, const std::string& key, std::uint16_t to) : to_(to) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "the forwarder's certificate did not load\n");
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "the forwarder cannot listen\n");
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~TlsForwarder() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accept_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to_);
    if (SSL_accept(ssl) == 1 && ::connect(plain, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      for (bool open = true; open;) {
        pollfd fds[2] = {{c, POLLIN, 0}, {plain, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 30'000) <= 0) break;
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          open = n > 0 && ::send(plain, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
        if (open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
          const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
          open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == n;
        }
      }
    }
    SSL_free(ssl);
    ::close(plain);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t to_;
  std::thread accept_;
};

// The port of a ws://127.0.0.1:PORT/... address.
std::uint16_t port_of(const std::string& url) {
  const std::size_t colon = url.find(':', url.find("//") + 2);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

struct OneShotFigures {
  double first_client_cpu_ms;  // the first call of the process
  long first_faults;
  long steady_faults;
  double wall_ms;
  double client_cpu_ms;
  double client_user_ms;
  double client_system_ms;
  double server_cpu_ms;
  bench::Usage first_used;  // the first call's, the calling thread's
};

// `tls_port`: through the forwarder on that port, to "localhost".
OneShotFigures one_shot(testing::SpeechServer& server, std::uint16_t tls_port) {
  std::string url = server.ws_url();
  if (tls_port != 0) {
    const std::size_t path = url.find('/', url.find("//") + 2);
    url = "wss://localhost:" + std::to_string(tls_port) + url.substr(path);
  }
  std::vector<std::uint8_t> wav(44 + 16000 * 2 * 10, 0);
  api::quilnex::StreamConfig config;
  config.locale = "zh-CN";
  config.scene_hint = "general";
  std::vector<double> wall, client, user, system, rest, faults;
  bench::Usage first_used;
  for (int i = 0; i < 15; ++i) {
    const bench::Usage used0 = bench::Usage::thread();
    rusage ru0{};
    getrusage(RUSAGE_THREAD, &ru0);
    auto [user0, system0] = thread_user_system_ms();
    double thread0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    double process0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    auto start = Clock::now();
    auto r = api::quilnex::transcribe({}, wav, url, "", config, 30);
    auto end = Clock::now();
    double thread_used = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread0;
    double process_used = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process0;
    auto [user1, system1] = thread_user_system_ms();
    rusage ru1{};
    getrusage(RUSAGE_THREAD, &ru1);
    faults.push_back(static_cast<double>(ru1.ru_minflt - ru0.ru_minflt));
    user.push_back(user1 - user0);
    system.push_back(system1 - system0);
    if (!r) std::fprintf(stderr, "one-shot failed: %s\n", r.error().c_str());
    wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    client.push_back(thread_used);
    rest.push_back(process_used - thread_used);
    if (i == 0) first_used = bench::Usage::thread() - used0;
  }
  const double first = client.front();
  const long first_faults = static_cast<long>(faults.front());
  client.erase(client.begin());
  faults.erase(faults.begin());
  return {first,          first_faults,   static_cast<long>(median(faults)), median(wall), median(client),
          median(user),   median(system), median(rest),                      first_used};
}

double delta_latency_ms() {
  std::mutex mu;
  std::vector<Clock::time_point> written;
  std::vector<Clock::time_point> emitted;
  testing::SpeechServer server(testing::SpeechServer::Script().on_rewrite([&](const testing::RecordedRequest&) {
    testing::Reply r = testing::Reply::streaming_head(200, "text/event-stream");
    for (int i = 0; i < 50; ++i) {
      r.then_after(
          [&] {
            std::lock_guard lock(mu);
            written.push_back(Clock::now());
          },
          "data: {\"type\":\"delta\",\"text\":\"字\"}\n");
      r.pieces.back().delay_before = std::chrono::milliseconds(2);
    }
    r.then("data: {\"type\":\"done\"}\n");
    return r;
  }));
  auto emit = [&](std::string_view, const util::json::Value&) {
    std::lock_guard lock(mu);
    emitted.push_back(Clock::now());
  };
  auto r = api::quilnex::rewrite(server.base_url(), "t", "x", "general", "zh-CN", {}, "", 30, emit);
  if (!r) std::fprintf(stderr, "rewrite failed: %s\n", r.error().c_str());
  std::vector<double> lat;
  for (std::size_t i = 0; i < std::min(written.size(), emitted.size()); ++i) {
    lat.push_back(std::chrono::duration<double, std::milli>(emitted[i] - written[i]).count());
  }
  return lat.empty() ? -1 : median(lat);
}

}  // namespace

void print_one_shot(const char* how, const OneShotFigures& shot) {
  std::printf("one-shot recognition of a 10 s WAV %s: median %.3f ms from call to result\n", how, shot.wall_ms);
  std::printf("  client's own CPU time, first call: %.3f ms, %ld page faults\n", shot.first_client_cpu_ms,
              shot.first_faults);
  std::printf("  client's own CPU time, steady state: median %.3f ms, %ld page faults, %.2f of the 5 ms goal\n",
              shot.client_cpu_ms, shot.steady_faults, shot.client_cpu_ms / 5.0);
  std::printf("    of it in user space %.3f ms, in the kernel %.3f ms (medians)\n", shot.client_user_ms,
              shot.client_system_ms);
  std::printf("  local server's CPU time (the rest of the process): median %.3f ms\n", shot.server_cpu_ms);
}

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
  // A certificate for "localhost", the one authority the client trusts in this run.
  char folder[] = "/tmp/quilnex-speech-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const std::string cert = std::string(folder) + "/cert.pem", key = std::string(folder) + "/key.pem";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1";
  const bool have_cert = std::system(make.c_str()) == 0;
  if (have_cert) util::tls::set_ca_file(cert);
  // As the program does at its start, on a thread of its own.
  std::thread(api::quilnex::prepare_connections).join();
  {
    testing::SpeechServer server;
    if (have_cert) {
      TlsForwarder tls(cert, key, port_of(server.ws_url()));
      const OneShotFigures shot = one_shot(server, tls.port());
      print_one_shot("over TLS to localhost", shot);
      char note[160];
      std::snprintf(note, sizeof note, "%ld page faults; steady %.3f ms", shot.first_faults, shot.client_cpu_ms);
      bench::goal_line("one-shot 10 s: client CPU of the first call, over TLS with a name lookup",
                       shot.first_client_cpu_ms, "ms", 5, &shot.first_used, false, note);
    } else {
      std::printf("no certificate could be made (openssl): the one-shot over TLS is left out\n");
    }
    const OneShotFigures plain = one_shot(server, 0);
    print_one_shot("over plain WebSocket (after the TLS calls)", plain);
  }
  const double delta = delta_latency_ms();
  std::printf("rewrite delta, server write to client emit: median %.3f ms\n", delta);
  bench::goal_line("rewrite delta: server write -> client emit, median", delta, "ms", 1, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
