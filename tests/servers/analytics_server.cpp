/*
 * Answers POST /batch/ on a local HttpServer from a queue of scripted answers and records each
 * body for tests to read. State holds all of it behind one mutex, and the handler owns a shared
 * pointer to it. The one condition variable serves both wait_for_batches and the answer delays,
 * which stop() cuts short.
 */
#include "servers/analytics_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quilnex::testing {

struct AnalyticsServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::deque<Answer> script;
  Answer default_answer;
  std::function<void(const RecordedRequest&)> hook;
  std::vector<std::string> bodies;
  int active = 0;
  int max_active = 0;

  Reply handle(const RecordedRequest& r) {
    if (r.method != "POST" || r.target != "/batch/") return Reply::json(404, R"({"error":"not found"})");
    Answer answer;
    std::function<void(const RecordedRequest&)> on_request;
    {
      // The body is recorded and its answer chosen under one lock, so the n-th body in bodies()
      // got the n-th scripted answer.
      std::lock_guard lock(mu);
      ++active;
      max_active = std::max(max_active, active);
      bodies.push_back(r.body);
      if (script.empty()) {
        answer = default_answer;
      } else {
        answer = script.front();
        script.pop_front();
      }
      // Copied so that it runs without the lock: a hook may then call script() or bodies() without
      // deadlock.
      on_request = hook;
    }
    cv.notify_all();
    if (on_request) on_request(r);
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mu);
      // Returns early once stop() sets the flag, where a plain sleep would last the whole delay.
      cv.wait_for(lock, answer.delay, [&] { return stopping; });
    }
    {
      // The request counts as active through the hook and the delay, but no longer while its
      // answer is written.
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
    if (answer.stall) return Reply::stall();
    if (answer.body != Answer::Body::Usual) {
      // Oversized passes a total of 100 * 2^20 = 104857600; Endless passes no total.
      return Reply::repeated(answer.status, "application/json", R"({"status":1})",
                             answer.body == Answer::Body::Oversized ? std::optional<std::uint64_t>(100ull << 20)
                                                                     : std::nullopt);
    }
    // HTTP allows no body with these two, so they are taken out before the general cases.
    if (answer.status == 204 || answer.status == 304) return Reply::with_body(answer.status, "application/json", "");
    if (answer.status >= 200 && answer.status <= 299) return Reply::json(answer.status, R"({"status":1})");
    return Reply::json(answer.status, R"({"type":"validation_error","code":"scripted"})");
  }
};

AnalyticsServer::AnalyticsServer(std::uint16_t port) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<HttpServer>([state = state_](const RecordedRequest& r) { return state->handle(r); },
                                         HttpServer::WsHandler{}, port);
}

AnalyticsServer::~AnalyticsServer() { stop(); }

std::uint16_t AnalyticsServer::port() const { return server_->port(); }

std::string AnalyticsServer::base_url() const { return server_->base_url(); }

void AnalyticsServer::script(std::vector<Answer> answers) {
  std::lock_guard lock(state_->mu);
  // Replaces whatever is left of an earlier script instead of adding to it.
  state_->script.assign(answers.begin(), answers.end());
}

void AnalyticsServer::set_default_answer(Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->default_answer = answer;
}

void AnalyticsServer::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

std::vector<RecordedRequest> AnalyticsServer::requests() const { return server_->requests(); }

std::vector<std::string> AnalyticsServer::bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->bodies;
}

int AnalyticsServer::max_concurrent() const {
  std::lock_guard lock(state_->mu);
  return state_->max_active;
}

bool AnalyticsServer::wait_for_batches(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts from the server's start, not from this call, since bodies are never removed.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->bodies.size() >= count; });
}

void AnalyticsServer::stop() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock, or a delay between its check and its sleep could miss the wake-up.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_->stop();
}

}  // namespace quilnex::testing
