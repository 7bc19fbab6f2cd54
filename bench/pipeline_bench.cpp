// The dictation pipeline's own time on the two stretches where the user waits for it,
// against the local speech server on loopback (answering at once), a scripted desktop and
// a scripted microphone:
//   1. from the stop (do_process_pipeline called) to the first byte of the recognition
//      request on the wire (the WebSocket upgrade of the one-shot recognition);
//   2. from the speech server writing the rewrite's final line to the paste chord's
//      Control+V reaching the input simulator (history row, focus restore and clipboard
//      on the way).
// The fixed waits of the injection are excluded: its pauses go to the scripted desktop's
// sleeper and are listed by name. Prints medians and their ratio to the 20 ms target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "../tests/audio/audio_helpers.h"
#include "state/app_state.h"
#include "history/history.h"
#include "logging/logging.h"
#include "pipeline/pipeline.h"
#include "platform/fake/audio.h"
#include "platform/fake/data_dir.h"
#include "platform/fake/desktop.h"
#include "platform/input_simulator.h"
#include "servers/speech_server.h"

namespace {

using namespace quilnex;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The windows: nothing to draw.
class QuietUi final : public Ui {
 public:
  void emit_event(std::string_view, const util::json::Value&) override {}
  bool has_window(std::string_view) override { return true; }
  void show_island_window(const settings::Settings&) override {}
  void hide_island() override {}
  void set_click_through(std::string_view, bool) override {}
  util::Result<void, std::string> apply_island_layout(const settings::Settings&) override { return {}; }
};

// Passes every input to the scripted desktop and notes when Control+V goes down.
class TimedInput final : public platform::InputSimulator {
 public:
  explicit TimedInput(std::shared_ptr<platform::InputSimulator> inner) : inner_(std::move(inner)) {}
  util::Result<void, std::string> key(std::uint16_t vk, bool down) override {
    if (vk == 0x56 && down) {
      std::lock_guard l(mu);
      paste_chord.push_back(Clock::now());
    }
    return inner_->key(vk, down);
  }
  util::Result<void, std::string> move_pointer(platform::Point to) override { return inner_->move_pointer(to); }
  util::Result<void, std::string> left_button(bool down) override { return inner_->left_button(down); }
  bool is_key_down(std::uint16_t vk) override { return inner_->is_key_down(vk); }
  std::mutex mu;
  std::vector<Clock::time_point> paste_chord;

 private:
  std::shared_ptr<platform::InputSimulator> inner_;
};

}  // namespace

int main() {
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
  auto dir = std::filesystem::temp_directory_path() / ("quilnex-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  platform::fake::ScopedDataDir data(dir);
  platform::fake::ScopedAudioBackend audio;
  platform::fake::FakeDevice mic;
  mic.id = "mic";
  mic.name = "Bench Mic";
  mic.config = {48000, 1, platform::SampleFormat::F32};
  audio->set_devices({mic}, "mic");
  platform::fake::ScopedFakeDesktop desk;
  desk->add_window(platform::fake::FakeAppWindow(
      0x2a, platform::WindowDetails{"Inbox - Mozilla Thunderbird", "thunderbird", 4242, platform::WindowKind::Normal}));
  desk->focus(0x2a);
  auto input = std::make_shared<TimedInput>(desk.get());
  platform::set_input(input);

  std::mutex mu;
  std::vector<Clock::time_point> upgrade, final_line;
  testing::SpeechServer server(
      testing::SpeechServer::Script{}
          .on_recognition([&](const testing::RecordedRequest&, testing::WsPeer& peer) {
            {
              std::lock_guard l(mu);
              upgrade.push_back(Clock::now());
            }
            testing::SpeechServer::recognise(peer, testing::SpeechServer::kSentence);
          })
          .on_rewrite([&](const testing::RecordedRequest&) {
            testing::Reply r = testing::Reply::streaming_head(200, "text/event-stream");
            r.then("data: {\"type\":\"delta\",\"text\":\"今天天气很好。\"}\n\n");
            r.then_after(
                [&] {
                  std::lock_guard l(mu);
                  final_line.push_back(Clock::now());
                },
                "data: {\"type\":\"done\"}\n\n");
            return r;
          }));

  settings::Settings s;
  s.quilnex_server_url = server.base_url();
  auto db = history::open_history_db();
  if (!db) {
    std::fprintf(stderr, "history: %s\n", db.error().c_str());
    return 1;
  }
  PipelineHooks hooks;
  hooks.capture = [](std::string_view, util::json::Value) {};
  hooks.sleep = [](std::chrono::milliseconds) {};
  auto state = std::make_shared<AppState>(s, nullptr, std::move(*db), std::nullopt, std::move(hooks));
  AppHandle app = std::make_shared<QuietUi>();
  *state->stream_session.lock() = api::quilnex::StreamSession{"bench-token", server.ws_url()};

  constexpr int kRuns = 21;
  std::vector<double> to_request, to_paste;
  std::vector<Clock::time_point> stops;
  for (int i = 0; i < kRuns; ++i) {
    // Batch recordings: the session is dropped before each start so that the stop's first
    // request is the recognition.
    auto session = *state->stream_session.lock();
    state->stream_session.lock()->reset();
    if (auto started = pipeline::start_recording(app, state); !started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      return 1;
    }
    *state->stream_session.lock() = session;
    audio->wait_stream()->push_f32(audio::testing::tone(440, 48000, 48000 * 3));
    desk->clear_timeline();
    stops.push_back(Clock::now());
    auto r = pipeline::do_process_pipeline(app, state);
    if (!r) {
      std::fprintf(stderr, "run failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  std::map<std::string, int> waits;
  for (const std::string& e : desk->timeline()) {
    if (e.starts_with("wait ")) ++waits[e];
  }
  for (int i = 0; i < kRuns; ++i) {
    to_request.push_back(ms(stops[i], upgrade[i]));
    to_paste.push_back(ms(final_line[i], input->paste_chord[i]));
  }
  const double a = median(to_request), b = median(to_paste);
  std::printf("stop -> first recognition request byte (3 s recording at 48 kHz): median %.3f ms\n", a);
  std::printf("rewrite final line -> paste chord: median %.3f ms\n", b);
  std::printf("together %.3f ms, %.2f of the 20 ms target\n", a + b, (a + b) / 20.0);
  std::printf("excluded fixed waits of one paste (the injection's pauses):");
  for (const auto& [w, n] : waits) std::printf(" %s", w.substr(5).c_str());
  std::printf("\nexcluded: the bridge wait (none in a batch recording) and the island's hide delays\n");
  std::filesystem::remove_all(dir);
  return 0;
}
