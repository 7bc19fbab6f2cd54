// Usage analytics: one process-wide client that every subsystem reports usage events to.
//
// Events are queued with the device's identifier, the installation's super properties
// (platform, app version, locale) and the signed-in user's person properties, and sent in
// batches: every 30 s by a flush thread, and at once when ten are waiting. Nothing here
// reports an error to its caller or waits on the network; before `init` every operation
// does nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace quilnex::analytics {

// The platform reported with every event: the one place that names it.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kPlatform = "linux";
#else
#error "name the platform reported to analytics"
#endif

// The analytics service's address and project key: QUILNEX_ANALYTICS_HOST and
// QUILNEX_ANALYTICS_KEY when set (and valid UTF-8; an empty value counts as set), else
// the deployment's built-in values.
std::string api_host_from_environment();
std::string api_key_from_environment();

// The locale reported with every event: LANG when set and valid UTF-8, else LANGUAGE
// under the same condition, else "zh-CN". An empty value counts as set.
std::string locale_from_environment();
// The same rule on given values; nullptr stands for an unset variable.
std::string choose_locale(const char* lang, const char* language);

// Builds the process-wide client and starts its flush thread; only the first call has
// an effect. `enabled` is the user's analytics setting: when false, captures are
// discarded until set_enabled(true).
void init(std::string api_host, std::string api_key, std::string distinct_id, std::string app_version,
          std::string locale, bool enabled);

// Switches reporting on or off; switching off drops every event not yet sent.
void set_enabled(bool enabled);

// The signed-in user: {is_logged_in: true, supabase_user_id} for a non-empty id, else
// {is_logged_in: false}. Replaces the person properties whole.
void identify(std::optional<std::string_view> user_id);
// Sign-out: the person properties become {is_logged_in: false}.
void reset();

// Queues one event. Object properties get the super properties and then the person
// properties added under keys they do not have yet; any other value is queued unchanged.
void capture(std::string_view event, util::json::Value properties);

// Body of the page command `track_analytics_event`: captures and answers null.
util::json::Value track_analytics_event(std::string_view event, util::json::Value properties);

class AnalyticsClient;

namespace testing {
// The process-wide client, or null before init.
std::shared_ptr<AnalyticsClient> process_client();
// Drops the process-wide client (stopping its flush thread and waiting for its sends), so
// that the next init builds a new one.
void reset_process_client();
}  // namespace testing

}  // namespace quilnex::analytics
