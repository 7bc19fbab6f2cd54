// The speech client against the local speech server on loopback, answering at once:
// one-shot recognition of a 10 s WAV from call to result, and the time from the server
// writing a rewrite delta to the client emitting it. Prints medians and their ratios to
// the targets (5 ms and 1 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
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

double one_shot_ms() {
  testing::SpeechServer server;
  std::vector<std::uint8_t> wav(44 + 16000 * 2 * 10, 0);
  api::quilnex::StreamConfig config;
  config.locale = "zh-CN";
  config.scene_hint = "general";
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    auto r = api::quilnex::transcribe({}, wav, server.ws_url(), "", config, 30);
    auto end = Clock::now();
    if (!r) std::fprintf(stderr, "one-shot failed: %s\n", r.error().c_str());
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return median(times);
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
  double shot = one_shot_ms();
  double delta = delta_latency_ms();
  std::printf("one-shot recognition of a 10 s WAV: median %.3f ms, %.2f of the 5 ms target\n", shot, shot / 5.0);
  std::printf("rewrite delta, server write to client emit: median %.3f ms, %.2f of the 1 ms target\n", delta, delta);
  return 0;
}
