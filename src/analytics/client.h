// The analytics client as an object: the queue, the enable flag, the person properties,
// the flush loop and the immediate sends. The process-wide client of analytics.h is one
// of these; tests build their own with a fake clock and timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/batch.h"
#include "util/clock.h"
#include "util/json.h"

namespace quilnex::analytics {

// A full queue is sent at once from this many events.
inline constexpr std::size_t kImmediateSendAt = 10;
// The flush loop's pause, counted from the end of the previous send.
inline constexpr std::chrono::seconds kFlushInterval{30};

// The flush loop's pause.
class FlushTimer {
 public:
  virtual ~FlushTimer() = default;
  // Waits `d`; answers false, at once, once stop() has been called.
  virtual bool wait(std::chrono::steady_clock::duration d) = 0;
  virtual void stop() = 0;
};

// Waits on the steady clock.
std::shared_ptr<FlushTimer> make_steady_timer();

// Runs `body` on a new thread that does not keep the process alive; throws
// std::system_error when the system refuses a thread.
using ThreadStarter = std::function<void(std::function<void()> body)>;
ThreadStarter detached_thread_starter();

struct ClientConfig {
  std::string api_host;
  std::string api_key;
  std::string distinct_id;
  std::string app_version;
  std::string locale;
  std::string platform{kPlatform};
  bool enabled = true;
};

struct ClientParts {
  const util::Clock* clock = &util::system_clock();
  std::shared_ptr<FlushTimer> timer;  // null: make_steady_timer()
  ThreadStarter start_thread;         // empty: detached_thread_starter()
  SendOptions send;
};

class AnalyticsClient {
 public:
  // Starts the flush thread and logs "[Analytics] Desktop reporter initialized". A thread
  // that cannot be started is logged; events are then sent only by immediate sends.
  AnalyticsClient(ClientConfig config, ClientParts parts = {});
  // Stops the flush loop and waits for every thread of the client to end.
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  void set_enabled(bool enabled);
  bool enabled() const;
  void identify(std::optional<std::string_view> user_id);
  void reset();
  void capture(std::string_view event, util::json::Value properties);

  // What is waiting, for tests and diagnostics.
  std::vector<AnalyticsEvent> queued_events() const;
  util::json::Value person_properties() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quilnex::analytics
