// A local stand-in for the analytics service: POST /batch/ on 127.0.0.1. It records every
// request (raw bytes included), answers from a script of statuses, delays and stalls, and
// lets a test wait for batches to arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers/http_server.h"

namespace quilnex::testing {

class AnalyticsServer {
 public:
  struct Answer {
    int status = 200;
    std::chrono::milliseconds delay{0};  // before the answer is written
    bool stall = false;                  // accept and never answer
    // The answer's body: the usual acknowledgement, one without end, or 100 MiB.
    enum class Body { Usual, Endless, Oversized } body = Body::Usual;
  };

  explicit AnalyticsServer(std::uint16_t port = 0);
  ~AnalyticsServer();
  AnalyticsServer(const AnalyticsServer&) = delete;
  AnalyticsServer& operator=(const AnalyticsServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;

  // Answers for the next requests to /batch/, one each, in order; once they are used up,
  // the default answer (200 unless changed) is given.
  void script(std::vector<Answer> answers);
  void set_default_answer(Answer answer);
  // Called on the connection's thread for every /batch/ request, before it is answered.
  void on_request(std::function<void(const RecordedRequest&)> hook);

  // Every request received, whatever its path.
  std::vector<RecordedRequest> requests() const;
  // The bodies of the /batch/ requests, in arrival order.
  std::vector<std::string> bodies() const;
  // The most /batch/ requests that were being answered at the same time.
  int max_concurrent() const;
  // Waits until `count` /batch/ requests have arrived (they may still be being answered),
  // at most `timeout`; answers whether they did.
  bool wait_for_batches(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Ends stalled connections and stops listening.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace quilnex::testing
