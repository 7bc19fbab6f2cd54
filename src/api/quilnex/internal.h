// What the speech client's pieces share among themselves.
#pragma once

#include <string>
#include <string_view>

#include "logging/targets.h"

namespace quilnex::api::quilnex {

inline constexpr std::string_view kTarget = logging::targets::kSpeechServer;

// An address as it may be logged: its "token=" query items removed.
std::string without_token_items(std::string_view url);

}  // namespace quilnex::api::quilnex
