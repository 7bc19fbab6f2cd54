/*
 * Prepares a speech session once an account is signed in, and formats outcomes for the log. The
 * warm-up copies its settings, notes the account session's generation, makes the request, and
 * caches the answer only if that generation still holds. Failures are only logged, so the caller
 * learns nothing of them.
 */
#include "auth/followups.h"

#include "api/quilnex/client.h"
#include "logging/logging.h"
#include "quilnex/version.h"

namespace quilnex::auth {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;
constexpr std::string_view kLocale = "zh-CN";

}  // namespace

void warm_up_speech_session(const AuthManager& auth, AccountHost& host, const std::string& user_id,
                            std::string_view ready_line, std::string_view failed_prefix) {
  std::string server_url;
  std::string device_id;
  std::uint64_t timeout_secs = 0;
  {
    // The lock ends with this block, so the settings are not held during the network request.
    auto s = host.settings().lock();
    server_url = settings::speech_server_url(*s);
    device_id = s->device_id.value_or(std::string());
    timeout_secs = s->api_timeout_secs;
  }
  if (server_url.empty()) return;
  // Must be read before the request: if it is 4 here and 5 afterwards, the new session is dropped.
  const std::uint64_t generation = auth.session_generation();
  auto session =
      api::quilnex::bootstrap(server_url, generated::kAppVersion, device_id, kLocale, user_id, timeout_secs);
  if (!session) {
    logging::warn(kTarget, "{}{}", failed_prefix, session.error());
    return;
  }
  if (auth.session_generation() != generation) {
    // Signed out, or another user signed in, while the bootstrap ran: this session
    // belongs to nobody now.
    logging::info(kTarget, "Speech session not kept: the account session changed meanwhile");
    return;
  }
  host.cache_speech_session(*session);
  logging::info(kTarget, "{}", ready_line);
}

std::string outcome_text(const util::Result<void, std::string>& r) {
  return r ? std::string("Ok(())") : "Err(" + r.error() + ")";
}

}  // namespace quilnex::auth
