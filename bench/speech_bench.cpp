// The speech client against the local speech server on loopback, answering at once:
// one-shot recognition of a 10 s WAV from call to result, and the time from the server
// writing a rewrite delta to the client emitting it. Prints medians and their ratios to
// the targets (5 ms of the client's own CPU time, and 1 ms). The server runs in this
// process on threads of its own, so the calling thread's CPU time is the client's share
// and the rest of the process's CPU time is the server's.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "api/quilnex/client.h"
#include "logging/logging.h"
#include "servers/speech_server.h"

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

struct OneShotFigures {
  double first_client_cpu_ms;  // the first call of the process
  long first_faults;
  long steady_faults;
  double wall_ms;
  double client_cpu_ms;
  double client_user_ms;
  double client_system_ms;
  double server_cpu_ms;
};

OneShotFigures one_shot() {
  // As the program does at its start, on a thread of its own.
  std::thread(api::quilnex::prepare_connections).join();
  testing::SpeechServer server;
  std::vector<std::uint8_t> wav(44 + 16000 * 2 * 10, 0);
  api::quilnex::StreamConfig config;
  config.locale = "zh-CN";
  config.scene_hint = "general";
  std::vector<double> wall, client, user, system, rest, faults;
  for (int i = 0; i < 15; ++i) {
    rusage ru0{};
    getrusage(RUSAGE_THREAD, &ru0);
    auto [user0, system0] = thread_user_system_ms();
    double thread0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    double process0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    auto start = Clock::now();
    auto r = api::quilnex::transcribe({}, wav, server.ws_url(), "", config, 30);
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
  }
  const double first = client.front();
  const long first_faults = static_cast<long>(faults.front());
  client.erase(client.begin());
  faults.erase(faults.begin());
  return {first, first_faults, static_cast<long>(median(faults)), median(wall), median(client), median(user),
          median(system), median(rest)};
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

int main() {
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
  OneShotFigures shot = one_shot();
  double delta = delta_latency_ms();
  std::printf("one-shot recognition of a 10 s WAV: median %.3f ms from call to result\n", shot.wall_ms);
  std::printf("  client's own CPU time, first call in a fresh process: %.3f ms, %ld page faults, %.2f of the 5 ms target\n",
              shot.first_client_cpu_ms, shot.first_faults, shot.first_client_cpu_ms / 5.0);
  std::printf("  client's own CPU time, steady state: median %.3f ms, %ld page faults, %.2f of the 5 ms target\n",
              shot.client_cpu_ms, shot.steady_faults, shot.client_cpu_ms / 5.0);
  std::printf("    of it in user space %.3f ms, in the kernel %.3f ms (medians)\n", shot.client_user_ms,
              shot.client_system_ms);
  std::printf("  local server's CPU time (the rest of the process): median %.3f ms\n", shot.server_cpu_ms);
  std::printf("rewrite delta, server write to client emit: median %.3f ms, %.2f of the 1 ms target\n", delta, delta);
  return 0;
}
