// The keyboard hook's cost per key event: the hook procedure with the state machine behind
// it, logging to a file and a console as the program does (target: 5 us median), and on the private desktop of the tests (Xvfb, openbox) the
// time from a key event at the X server to the hook's verdict, against a plain X round
// trip measured in the same run, and to a passed-on press typed again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "median_reporter.h"
#include "hotkey/win_hook.h"
#include "logging/logging.h"
#include "platform/linux/keyboard_x11.h"
#include "desktop/session.h"
#include "desktop/x_keys.h"

// Xlib last: its macros (Bool, Status) clash with our names.
#include <X11/Xlib.h>

namespace {

using namespace quilnex;
using namespace std::chrono_literals;

struct Core {
  util::FakeClock clock;
  hotkey::HookGlobals globals;
  std::shared_ptr<hotkey::ActionChannel> actions = std::make_shared<hotkey::ActionChannel>();
  std::shared_ptr<hotkey::HotkeyConfig> config = std::make_shared<hotkey::HotkeyConfig>();
  std::shared_ptr<hotkey::SharedHotkeyState> state =
      std::make_shared<hotkey::SharedHotkeyState>(clock.steady_now());
  hotkey::HotkeyCallback callback{actions, state, config, globals, clock};
  hotkey::win_hook::HookProcContext ctx{&globals, &callback, &clock, nullptr};
};

platform::KeyMessage message(std::uint32_t vk, bool down, std::uint32_t scan) {
  return {0, down ? platform::kWmKeyDown : platform::kWmKeyUp, vk, scan, 0};
}

// A letter typed while nothing is recorded: the path of almost every key of the desktop.
void BM_HookOtherKey(benchmark::State& state) {
  Core c;
  bool down = true;
  for (auto _ : state) {
    c.clock.advance(50ms);
    benchmark::DoNotOptimize(hotkey::win_hook::low_level_keyboard_proc(message('A', down, 0x1E), c.ctx));
    down = !down;
  }
}
BENCHMARK(BM_HookOtherKey)->Repetitions(5)->ReportAggregatesOnly(true);

// Press-to-talk on the trigger: starts, stops and their log lines.
void BM_HookTriggerHold(benchmark::State& state) {
  Core c;
  bool down = true;
  for (auto _ : state) {
    c.clock.advance(400ms);
    benchmark::DoNotOptimize(hotkey::win_hook::low_level_keyboard_proc(message(165, down, 0x64), c.ctx));
    down = !down;
    c.actions->clear();
  }
}
BENCHMARK(BM_HookTriggerHold)->Repetitions(5)->ReportAggregatesOnly(true);

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Key events sent through XTEST: from the send to the verdict, for a letter (observed
// only) and for the grabbed trigger (taken by the grab until the verdict), and from the send
// of a trigger press the procedure passes on to the moment the hook sees its own press typed
// again (the application gets it then).
void measure_x11() {
  testing::DesktopSession& session = testing::DesktopSession::get();
  if (!session.ok()) {
    std::printf("X11: no private desktop (%s), skipped\n", session.error().c_str());
    return;
  }
  testing::XKeys app(session.display());
  auto backend = platform::x11::make_keyboard_backend({session.display()});
  auto hook = backend->install([] { return platform::WithheldKeys{165, 0, 0}; });
  if (!hook) {
    std::printf("X11: %s\n", hook.error().c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t users = 0, own_presses = 0;
  std::chrono::steady_clock::time_point user_at, own_at;
  std::atomic<bool> withhold{true};
  std::thread t([&] {
    (*hook)->run([&](const platform::KeyMessage& m) {
      const bool press = m.message == platform::kWmKeyDown || m.message == platform::kWmSysKeyDown;
      std::lock_guard l(mu);
      if (m.own) {
        if (press) {
          ++own_presses;
          own_at = std::chrono::steady_clock::now();
        }
      } else {
        ++users;
        user_at = std::chrono::steady_clock::now();
      }
      cv.notify_all();
      return m.vk == 165 && press && withhold.load() ? platform::KeyVerdict::Withhold
                                                     : platform::KeyVerdict::PassOn;
    });
  });
  std::this_thread::sleep_for(300ms);  // the grab is in place
  // Sends one event; microseconds to the verdict and, with `replayed`, to the press typed
  // again.
  auto one = [&](unsigned keycode, bool press, bool replayed) {
    std::unique_lock l(mu);
    const std::size_t before = users, own_before = own_presses;
    l.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    app.send(keycode, press);
    l.lock();
    cv.wait_for(l, 1s, [&] { return users > before && (!replayed || own_presses > own_before); });
    auto us = [&](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration<double, std::micro>(at - t0).count();
    };
    return std::pair{us(user_at), replayed ? us(own_at) : 0.0};
  };
  std::vector<double> letter, trigger, passed_verdict, passed_replay, round_trip;
  Display* d = XOpenDisplay(session.display().c_str());
  for (int i = 0; i < 300; ++i) {
    letter.push_back(one(38, i % 2 == 0, false).first);
    withhold = true;
    trigger.push_back(one(108, true, false).first);
    one(108, false, false);
    withhold = false;
    auto [verdict, replay] = one(108, true, true);
    passed_verdict.push_back(verdict);
    passed_replay.push_back(replay);
    one(108, false, false);
    const auto t0 = std::chrono::steady_clock::now();
    XSync(d, False);
    round_trip.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  XCloseDisplay(d);
  (*hook)->post_quit();
  t.join();
  const double rt = median_us(round_trip);
  auto line = [&](const char* what, const std::vector<double>& v) {
    std::printf("X11 %s: median %.1f us, %.2f X round trips\n", what, median_us(v), median_us(v) / rt);
  };
  line("event -> verdict, letter", letter);
  line("press -> verdict, withheld trigger", trigger);
  line("press -> verdict, trigger passed on", passed_verdict);
  line("press -> replay, trigger passed on", passed_replay);
  std::printf("X round trip (XSync): median %.1f us\n", rt);
}

}  // namespace

int main(int argc, char** argv) {
  // Logging as the program does: to a log file and to a console (one that discards, so
  // that the report stays readable), through the program's own writer.
  char folder[] = "/tmp/quilnex-hotkey-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  std::FILE* console = std::fopen("/dev/null", "w");
  logging::init_logging(logging::LogConfig{.dir = folder, .clock = &util::system_clock(), .console = console});
  benchmark::Initialize(&argc, argv);
  bench::MedianReporter reporter([](const std::string& name, double ns) {
    std::printf("%s: median %.3f us per key event, %.2f of the 5 us target\n", name.c_str(), ns / 1e3,
                    ns / 5e3);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  measure_x11();
  logging::flush();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
