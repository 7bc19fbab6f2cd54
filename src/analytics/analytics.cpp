/*
 * Keeps one analytics client for the whole process and forwards calls to it through free
 * functions. The environment helpers supply a host, key and locale that a caller can pass to init,
 * which builds the client. Until then, set_enabled, identify, reset and capture do nothing, so
 * events captured earlier are dropped, not queued.
 */
#include "analytics/analytics.h"

#include <stdlib.h>

#include <mutex>
#include <utility>

#include "analytics/client.h"
#include "quilnex/deployment.h"
#include "util/utf.h"

namespace quilnex::analytics {
namespace {

// A variable's value when it is set and valid UTF-8.
const char* usable_env(const char* name) {
  // The pointer refers to the environment's own storage, which a later setenv may invalidate, so
  // callers copy it into a string at once.
  const char* value = getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return nullptr;
  return value;
}

// The process-wide client. Never destroyed, so that detached threads never meet a
// static destructor.
struct Global {
  std::mutex mu;
  std::shared_ptr<AnalyticsClient> client;
};

Global& global() {
  static Global* const g = new Global();
  return *g;
}

// Copies the pointer under the lock, so the caller uses the client without holding the mutex, and
// the client outlives a concurrent reset_process_client.
std::shared_ptr<AnalyticsClient> current() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  return g.client;
}

}  // namespace

std::string api_host_from_environment() {
  const char* v = usable_env("QUILNEX_ANALYTICS_HOST");
  return v ? v : deployment::kAnalyticsHost;
}

std::string api_key_from_environment() {
  const char* v = usable_env("QUILNEX_ANALYTICS_KEY");
  return v ? v : deployment::kAnalyticsKey;
}

std::string choose_locale(const char* lang, const char* language) {
  for (const char* v : {lang, language}) {
    // The value is returned whole: LANG "en_US.UTF-8" gives "en_US.UTF-8", and LANGUAGE is tried
    // only if LANG is unset or invalid UTF-8.
    if (v != nullptr && util::is_valid_utf8(v)) return v;
  }
  return "zh-CN";
}

std::string locale_from_environment() { return choose_locale(getenv("LANG"), getenv("LANGUAGE")); }

void init(std::string api_host, std::string api_key, std::string distinct_id, std::string app_version,
          std::string locale, bool enabled) {
  Global& g = global();
  std::lock_guard lock(g.mu);
  // The first call wins; later ones leave the existing client and its configuration unchanged.
  if (g.client) return;
  ClientConfig config;
  config.api_host = std::move(api_host);
  config.api_key = std::move(api_key);
  config.distinct_id = std::move(distinct_id);
  config.app_version = std::move(app_version);
  config.locale = std::move(locale);
  config.enabled = enabled;
  g.client = std::make_shared<AnalyticsClient>(std::move(config));
}

void set_enabled(bool enabled) {
  if (auto c = current()) c->set_enabled(enabled);
}

void identify(std::optional<std::string_view> user_id) {
  if (auto c = current()) c->identify(user_id);
}

void reset() {
  if (auto c = current()) c->reset();
}

void capture(std::string_view event, util::json::Value properties) {
  if (auto c = current()) c->capture(event, std::move(properties));
}

util::json::Value track_analytics_event(std::string_view event, util::json::Value properties) {
  capture(event, std::move(properties));
  // The result is JSON null whether or not a client took the event.
  return util::json::Value(nullptr);
}

namespace testing {

std::shared_ptr<AnalyticsClient> process_client() { return current(); }

void reset_process_client() {
  std::shared_ptr<AnalyticsClient> old;
  {
    Global& g = global();
    std::lock_guard lock(g.mu);
    // Leaves the global pointer null, so a later init can build a new client.
    old = std::move(g.client);
  }
  // Destroyed outside the lock: it waits for the client's threads.
}

}  // namespace testing

}  // namespace quilnex::analytics
