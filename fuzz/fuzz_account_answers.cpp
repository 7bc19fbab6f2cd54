// The readers of the backend's answers and of the account files take text of any shape;
// what they accept writes and reads back the same; an error text quoting an answer is
// valid UTF-8, at most 1 KiB and never holds a secret of the request.
//
// Input: one byte n, then n bytes of secret, then the answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/quilnex/client.h"
#include "auth/records.h"
#include "util/json.h"
#include "util/utf.h"

namespace {

void check_quote(const std::string& quote, std::string_view secret) {
  if (!quilnex::util::is_valid_utf8(quote)) std::abort();
  if (quote.size() > quilnex::api::quilnex::kErrorQuoteBytes) std::abort();
  if (!secret.empty() && quote.find(secret) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilnex;
  if (size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(all[0]), all.size() - 1);
  const std::string secret(all.substr(1, n));
  const std::string_view body = all.substr(1 + n);

  (void)auth::SupabaseTokenResponse::deserialize(body);
  (void)auth::SupabaseSignupResponse::deserialize(body);
  (void)auth::SupabaseUser::deserialize(body);
  if (auto token = auth::SupabaseTokenResponse::deserialize(body)) {
    if (token->access_token.empty() || token->refresh_token.empty() || token->user.id.empty()) std::abort();
  }
  if (auto user = auth::UserInfo::deserialize(body)) {
    auto back = auth::UserInfo::deserialize(user->serialize());
    if (!back || !(*back == *user)) std::abort();
  }
  if (auto tokens = auth::AuthTokens::deserialize(body)) {
    auto back = auth::AuthTokens::deserialize(tokens->serialize());
    if (!back || !(*back == *tokens)) std::abort();
  }

  check_quote(api::quilnex::quote_error_body(body, {secret, "anon-key"}), secret);
  if (auto parsed = util::json::parse(body)) check_quote(api::quilnex::quote_answer(*parsed, {secret}), secret);
  return 0;
}
