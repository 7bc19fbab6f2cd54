#include "analytics/client.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/logging.h"
#include "util/time.h"

namespace quilnex::analytics {
namespace {

constexpr std::string_view kTarget = logging::targets::kAnalytics;

class SteadyTimer final : public FlushTimer {
 public:
  bool wait(std::chrono::steady_clock::duration d) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopped_; });
    return !stopped_;
  }
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Adds each member of `from` whose key `to` does not have yet.
void add_missing(util::json::Value& to, const util::json::Value& from) {
  if (!from.is_object()) return;
  for (const util::json::Member& m : from.as_object()) {
    if (to.find(m.key) == nullptr) to.as_object().push_back(m);
  }
}

}  // namespace

std::shared_ptr<FlushTimer> make_steady_timer() { return std::make_shared<SteadyTimer>(); }

ThreadStarter detached_thread_starter() {
  return [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

// Everything the client's threads share. Each thread holds a share of it, so nothing it
// touches goes away under it; the owner still waits for the threads to end.
//
// The queue and the person properties sit behind plain mutexes: what is done under them
// (an append, a swap, an assignment) either completes or leaves the value as it was.
struct AnalyticsClient::Core : std::enable_shared_from_this<Core> {
  // Fixed at construction, read without locks.
  std::string api_host;
  std::string api_key;
  std::string distinct_id;
  util::json::Value super_properties;
  const util::Clock* clock;
  std::shared_ptr<FlushTimer> timer;
  ThreadStarter start_thread;
  SendOptions send_options;

  std::atomic<bool> enabled{true};
  EventQueue queue;
  mutable std::mutex person_mu;
  util::json::Value person_properties = util::json::Value::object();

  // An immediate-send thread has been started and has not yet finished.
  std::atomic<bool> immediate_running{false};
  // One send at a time, whoever starts it.
  std::mutex send_mu;

  std::mutex threads_mu;
  std::condition_variable threads_cv;
  int threads = 0;

  // Runs `body` on a thread of its own. A refusal is logged and answers false.
  bool start_worker(std::function<void()> body) {
    {
      std::lock_guard lock(threads_mu);
      ++threads;
    }
    try {
      start_thread([self = shared_from_this(), body = std::move(body)] {
        body();
        std::lock_guard lock(self->threads_mu);
        --self->threads;
        self->threads_cv.notify_all();
      });
      return true;
    } catch (const std::exception& e) {
      logging::warn(kTarget, "[Analytics] failed to spawn thread: {}", e.what());
    }
    std::lock_guard lock(threads_mu);
    --threads;
    threads_cv.notify_all();
    return false;
  }

  void wait_for_threads() {
    std::unique_lock lock(threads_mu);
    threads_cv.wait(lock, [&] { return threads == 0; });
  }

  // Sends run one at a time: a flush turn that comes while an immediate send is under way
  // waits for it (bounded by the request's time-outs) and then takes what is left.
  void send_once() {
    std::lock_guard lock(send_mu);
    send_batch(queue, api_key, api_host, send_options);
  }

  // Every 30 s, counted from the end of the previous send, until the timer is stopped.
  void flush_loop() {
    while (timer->wait(kFlushInterval)) {
      if (enabled.load(std::memory_order_relaxed)) send_once();
    }
  }

  // A full queue: start an immediate send unless one is already under way (it looks at
  // the queue again when it is done, so these events are not forgotten).
  void request_immediate_send() {
    bool expected = false;
    if (!immediate_running.compare_exchange_strong(expected, true)) return;
    if (!start_worker([this] { send_batch_thread(); })) immediate_running.store(false);
  }

  // Body of the immediate-send thread: one send, and another while a full queue waits.
  void send_batch_thread() {
    for (;;) {
      if (enabled.load(std::memory_order_relaxed)) send_once();
      immediate_running.store(false);
      // A capture that filled the queue while this send ran saw the flag still set and
      // left the work to us.
      if (!enabled.load(std::memory_order_relaxed) || queue.size() < kImmediateSendAt) return;
      bool expected = false;
      if (!immediate_running.compare_exchange_strong(expected, true)) return;
    }
  }

  void capture(std::string_view event, util::json::Value properties) {
    if (!enabled.load(std::memory_order_relaxed)) return;
    if (properties.is_object()) {
      add_missing(properties, super_properties);
      std::lock_guard lock(person_mu);
      add_missing(properties, person_properties);
    }
    AnalyticsEvent e{api_key, std::string(event), distinct_id, util::rfc3339_utc(clock->now()),
                     std::move(properties)};
    std::size_t waiting = 0;
    {
      std::lock_guard lock(queue.mu);
      queue.events.push_back(std::move(e));
      waiting = queue.events.size();
    }
    if (waiting >= kImmediateSendAt) request_immediate_send();
  }
};

AnalyticsClient::AnalyticsClient(ClientConfig config, ClientParts parts) : core_(std::make_shared<Core>()) {
  Core& c = *core_;
  c.api_host = std::move(config.api_host);
  c.api_key = std::move(config.api_key);
  c.distinct_id = std::move(config.distinct_id);
  c.super_properties = util::json::Value::object();
  c.super_properties.set("platform", config.platform);
  c.super_properties.set("app_version", std::move(config.app_version));
  c.super_properties.set("locale", std::move(config.locale));
  c.clock = parts.clock ? parts.clock : &util::system_clock();
  c.timer = parts.timer ? std::move(parts.timer) : make_steady_timer();
  c.start_thread = parts.start_thread ? std::move(parts.start_thread) : detached_thread_starter();
  c.send_options = parts.send;
  c.enabled.store(config.enabled);

  c.start_worker([core = core_.get()] { core->flush_loop(); });
  logging::info(kTarget, "[Analytics] Desktop reporter initialized (platform={})", config.platform);
}

AnalyticsClient::~AnalyticsClient() {
  core_->timer->stop();
  core_->wait_for_threads();
}

void AnalyticsClient::set_enabled(bool enabled) {
  core_->enabled.store(enabled, std::memory_order_relaxed);
  if (!enabled) core_->queue.clear();
}

bool AnalyticsClient::enabled() const { return core_->enabled.load(std::memory_order_relaxed); }

void AnalyticsClient::identify(std::optional<std::string_view> user_id) {
  util::json::Value person = util::json::Value::object();
  if (user_id && !user_id->empty()) {
    person.set("is_logged_in", true);
    person.set("supabase_user_id", *user_id);
  } else {
    person.set("is_logged_in", false);
  }
  std::lock_guard lock(core_->person_mu);
  core_->person_properties = std::move(person);
}

void AnalyticsClient::reset() { identify(std::nullopt); }

void AnalyticsClient::capture(std::string_view event, util::json::Value properties) {
  core_->capture(event, std::move(properties));
}

std::vector<AnalyticsEvent> AnalyticsClient::queued_events() const {
  std::lock_guard lock(core_->queue.mu);
  return core_->queue.events;
}

util::json::Value AnalyticsClient::person_properties() const {
  std::lock_guard lock(core_->person_mu);
  return core_->person_properties;
}

}  // namespace quilnex::analytics
