// What the speech client's pieces share among themselves.
#pragma once

#include <string>
#include <string_view>

namespace quilnex::api::quilnex {

inline constexpr std::string_view kTarget = "quilnex_lib::api::quilnex";

// An address as it may be logged: its "token=" query items removed.
std::string without_token_items(std::string_view url);

// How much of a failed answer's body is read, and how much of it an error text quotes.
inline constexpr std::size_t kErrorBodyRead = 64 * 1024;
inline constexpr std::size_t kErrorBodyQuote = 1024;

// Appends a piece of a failed answer's body, up to kErrorBodyRead bytes in all; false once
// that much is held, which ends the transfer.
bool collect_error_body(std::string& body, std::string_view piece);

// An answer's body as an error text quotes it: decoded as UTF-8 (bad bytes as U+FFFD), a
// JSON body with its token members masked, then every secret `mask_secrets` knows masked,
// cut to its first kErrorBodyQuote bytes on a character boundary.
std::string quote_error_body(std::string_view body, std::string_view secret);

}  // namespace quilnex::api::quilnex
