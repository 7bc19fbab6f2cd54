// The client of the Quilnex speech server: the session bootstrap, recognition over the
// WebSocket (one shot and streaming) and the rewrite stream.
//
// Every operation blocks its calling thread with explicit deadlines; callers run them on a
// background thread of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/hotword.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace quilnex::api::quilnex {

// Sends an event to every window; failures are the emitter's business.
using Emit = std::function<void(std::string_view event, const util::json::Value& payload)>;

struct StreamSession {
  std::string session_token;
  std::string ws_url;
  friend bool operator==(const StreamSession&, const StreamSession&) = default;
};

struct StreamConfig {
  std::string locale;
  std::string scene_hint;
  std::string host_app_package;
  std::string host_app_name;
  std::string boosting_table_id;
  std::vector<settings::AsrHotword> hotwords;
};

struct SttResult {
  std::string text;
  std::optional<std::string> emotion;
  std::optional<std::string> gender;
  friend bool operator==(const SttResult&, const SttResult&) = default;
};

// What the bootstrap takes from the server. Its answer holds two short texts: a longer
// answer is refused as it arrives, and so is a token or address past its bound (a token is
// a few hundred bytes; the address may carry it in its query).
inline constexpr std::size_t kLongestBootstrapAnswer = 64 * 1024;
inline constexpr std::size_t kLongestSessionToken = 4 * 1024;
inline constexpr std::size_t kLongestWsUrl = 8 * 1024;

// POST {base}/v1/bootstrap. `timeout_secs` bounds the whole exchange.
util::Result<StreamSession, std::string> bootstrap(std::string_view base_url,
                                                   std::string_view app_version,
                                                   std::string_view device_id,
                                                   std::string_view locale,
                                                   std::string_view user_id,
                                                   std::uint64_t timeout_secs);

// The connect URL: `ws_url` without its "token=" query items, with the (percent-encoded)
// user id appended when there is one.
std::string build_ws_url(std::string_view ws_url, std::string_view user_id);
std::vector<std::string> drop_token_query_items(std::string_view query);
std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void base64_append(std::string& out, std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// The start message of a recognition session, as sent.
std::string start_message(std::string_view session_id, const StreamConfig& config);

// One-shot recognition of a finished WAV. Each waiting step is bounded by `timeout_secs`.
// The one-time set-up of the connections' libraries (OpenSSL's random generator, which masks
// every frame, the TLS client context with the system's certificates, the WebSocket
// library's key generator and header table) and of the send buffers the connections keep
// between them, done at the program's start on a thread of its own so that the first
// recognition does not spend it.
void prepare_connections();

util::Result<SttResult, std::string> transcribe(const Emit& emit, const std::vector<std::uint8_t>& wav,
                                                std::string_view ws_url, std::string_view user_id,
                                                const StreamConfig& config,
                                                std::uint64_t timeout_secs,
                                                const util::Clock& clock = util::system_clock());

// The recorder's frames: it closes the channel when streaming ends.
using FrameChannel = util::Channel<std::vector<std::uint8_t>>;

// Live recognition of a recording in progress. Connect and the ready wait are bounded by
// `timeout_secs`; after "ready" one deadline of timeout_secs + 60 bounds the rest.
util::Result<SttResult, std::string> stream_transcribe(std::shared_ptr<FrameChannel> frames,
                                                       const Emit& emit, const StreamConfig& config,
                                                       std::string_view ws_url,
                                                       std::string_view user_id,
                                                       std::uint64_t timeout_secs,
                                                       const util::Clock& clock = util::system_clock());

// POST {base}/v1/rewrite and read its server-sent events; emits "polish-streaming" for
// every delta. The whole exchange is bounded by timeout_secs + 10 on `clock`.
util::Result<std::string, std::string> rewrite(std::string_view base_url,
                                               std::string_view session_token,
                                               std::string_view text, std::string_view scene,
                                               std::string_view locale,
                                               const std::vector<std::string>& history,
                                               std::string_view user_id,
                                               std::uint64_t timeout_secs, const Emit& emit,
                                               const util::Clock& clock = util::system_clock());

// What a command request answered: the result text and the intent the server resolved.
struct CommandOutcome {
  std::string result_text;
  std::optional<std::string> intent;
  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// The longest command answer taken in: 64 KiB for the intent and a new text, and room for
// the selection rewritten six times its length (the longest JSON escape of one byte), within
// util::http::kMaxAnswerBytes.
std::size_t command_answer_bound(std::size_t target_bytes);

// POST {base}/v1/command: applies the spoken instruction to `target_text` (none: new
// text). `timeout_secs` bounds the whole exchange.
util::Result<CommandOutcome, std::string> execute_command(std::string_view base_url,
                                                          std::string_view session_token,
                                                          std::string_view spoken_text,
                                                          const std::optional<std::string>& target_text,
                                                          std::string_view scene_hint, std::string_view locale,
                                                          const std::vector<std::string>& history,
                                                          std::string_view user_id, std::uint64_t timeout_secs);

// Replaces the values of members whose name contains "token" or "password" (in any case)
// with "***" at every level, for texts that quote a server's answer.
util::json::Value redact_tokens(util::json::Value v);

// `text` with its secrets replaced by "***": every occurrence of each non-empty one of
// `secrets`, whatever its length, and the values after "Bearer " and "token=" (either in
// any case). Linear in the lengths of the text and the secrets. Masking stops once the
// result holds at least `max_out` bytes.
std::string mask_secrets(std::string_view text, std::span<const std::string_view> secrets,
                         std::size_t max_out = std::string_view::npos);
std::string mask_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);

// How much of a failed answer an error text quotes.
inline constexpr std::size_t kErrorQuoteBytes = 1024;
// How many characters of a partial transcript the windows are shown: the newest ones.
inline constexpr std::size_t kMaxShownPartialChars = 2000;

// A server's answer as an error text or a log line quotes it, for the speech client and
// the account client alike: its first util::http::kMaxErrorBodyBytes bytes decoded as
// UTF-8 (bad bytes as U+FFFD), a JSON body with its token and password members masked,
// every secret the request carried (`secrets`: password, tokens, key) masked by value,
// cut to at most kErrorQuoteBytes bytes on a character boundary. The quote never holds
// one of `secrets`.
std::string quote_error_body(std::string_view body, std::initializer_list<std::string_view> secrets);
// The same for a text that is quoted as it stands (a server's message), not read as JSON.
std::string quote_text(std::string_view text, std::span<const std::string_view> secrets);
// The same for an answer already read as JSON.
std::string quote_answer(const util::json::Value& answer, std::initializer_list<std::string_view> secrets);

}  // namespace quilnex::api::quilnex
