// Steps that the deep-link sign-in and the start-up restore share.
#pragma once

#include <string>
#include <string_view>

#include "auth/account_host.h"
#include "auth/auth_manager.h"

namespace quilnex::auth {

// Bootstraps a speech session for `user_id` with the speech server of the settings and
// caches it, unless the settings name no server. The session is kept only while the
// account session it was made for is still the current one. `ready_line` is logged on
// success; `failed_prefix` is followed by the error text on failure.
void warm_up_speech_session(const AuthManager& auth, AccountHost& host, const std::string& user_id,
                            std::string_view ready_line, std::string_view failed_prefix);

// "Ok(())", or "Err(<text>)", for the log lines that show an outcome.
std::string outcome_text(const util::Result<void, std::string>& r);

}  // namespace quilnex::auth
