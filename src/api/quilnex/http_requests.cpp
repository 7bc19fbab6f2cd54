// The two HTTP requests to the speech server: the bootstrap and the rewrite stream.
#include <algorithm>

#include "api/quilnex/client.h"
#include "api/quilnex/internal.h"
#include "api/quilnex/rewrite_reader.h"
#include "logging/logging.h"
#include "util/http.h"
#include "util/utf.h"
#include "util/uuid.h"

namespace quilnex::api::quilnex {

namespace json = util::json;
namespace http = util::http;

namespace {

// The request conventions every speech-server request follows: POST, compact JSON with
// sorted keys, X-User-Id only for a signed-in user, one total time-out.
http::Request speech_request(std::string_view base_url, std::string_view path, const json::Value& body,
                             std::string_view user_id, std::chrono::milliseconds timeout) {
  // The path is appended to `base_url` as is, with no slash added or removed: a base ending in a
  // slash gives "//v1/bootstrap".
  http::Request r;
  r.method = "POST";
  r.url = std::string(base_url) + std::string(path);
  r.headers.push_back({"Content-Type", "application/json"});
  // An empty id leaves the header out altogether, so the server never sees an X-User-Id without a
  // value.
  if (!user_id.empty()) r.headers.push_back({"X-User-Id", std::string(user_id)});
  r.body = json::write(body, {.sort_keys = true});
  // Only the total time-out is set here. Each caller sets its own `max_body_bytes` on the returned
  // request before sending it.
  r.total_timeout = timeout;
  return r;
}

// Both ends count: 200 and 299 pass, 199 and 300 do not, so a redirect status that reaches this
// check is a failure.
bool success(long status) { return status >= 200 && status <= 299; }

// A member that must be a non-empty string.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  // A value that is no object, such as an array as the whole answer, counts as lacking the member,
  // so callers need no type check of their own.
  if (!v.is_object()) return std::nullopt;
  const json::Value* m = v.find(key);
  // Missing, not a string and empty all give the same nullopt; callers therefore word them as one
  // "empty" error. The text is returned as a copy and may outlive `v`.
  if (!m || !m->is_string() || m->as_string().empty()) return std::nullopt;
  return m->as_string();
}

// The `context` member of the rewrite and command requests.
json::Value request_context(const std::vector<std::string>& history, std::string_view locale, std::string_view scene) {
  // The order of `history` is kept, and an empty history is sent as an empty array rather than
  // left out.
  json::Value hist = json::Value::array();
  for (const std::string& h : history) hist.push_back(h);
  json::Value context = json::Value::object();
  context.set("history", std::move(hist));
  context.set("host_app_package", "");
  context.set("locale", locale);
  context.set("scene_hint", scene);
  // Returned by value so that a caller can add to it: `rewrite` puts `selected_text` in here,
  // while `execute_command` sends that member at the top level of its body.
  return context;
}

// How a JSON request's failures are worded.
struct JsonWording {
  std::string_view no_answer;    // + the client's message
  std::string_view bad_status;   // + "HTTP {status} - {body}"
  std::string_view parse_error;  // + the reader's message
};

// Sends a request whose answer must be a 2xx JSON body of at most the request's bound. A
// failed answer's body is read only up to its own bound and quoted with its secrets,
// `secret` among them, masked.
util::Result<json::Value, std::string> post_for_json(const http::Request& req, const JsonWording& w,
                                                     std::string_view secret) {
  auto answer = http::perform(req);
  if (!answer) {
    const http::Error& e = answer.error();
    // Without a status line the request got no answer at all, which is worded apart from an answer
    // that broke off.
    if (!e.got_status_line) return util::unexpected(std::string(w.no_answer) + e.message);
    // The status arrived but the body did not.
    return util::unexpected(std::string(w.parse_error) + e.message);
  }
  if (!success(answer->status)) {
    // A 503 to the bootstrap reads "Bootstrap failed: HTTP 503 - " and then the masked body. An
    // empty `secret` is skipped when masking, so a caller with none yet can pass {}.
    return util::unexpected(std::string(w.bad_status) + "HTTP " + std::to_string(answer->status) + " - " +
                            quote_error_body(answer->body, {secret}));
  }
  auto parsed = json::parse(answer->body);
  if (!parsed) return util::unexpected(std::string(w.parse_error) + parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace

// Asks the server for a session and accepts it only if both the token and the address are
// non-empty strings within their size bounds. The token is checked before the address, so an
// answer lacking both is reported for its token.
util::Result<StreamSession, std::string> bootstrap(std::string_view base_url, std::string_view app_version,
                                                   std::string_view device_id, std::string_view locale,
                                                   std::string_view user_id, std::uint64_t timeout_secs) {
  json::Value capabilities = json::Value::object();
  capabilities.set("opus", false);
  capabilities.set("sse", true);
  capabilities.set("vad", false);
  capabilities.set("ws", true);
  json::Value body = json::Value::object();
  body.set("app_id", "kestrova-macos");
  body.set("app_version", app_version);
  body.set("capabilities", std::move(capabilities));
  body.set("device_id", device_id);
  body.set("installation_id", device_id);
  body.set("locale", locale);
  body.set("platform", "darwin");
  body.set("timezone", "Asia/Shanghai");
  // The signed-in user is named by the X-User-Id header alone; this member stays empty either way.
  body.set("user_token", "");

  http::Request req = speech_request(base_url, "/v1/bootstrap", body, user_id, http::seconds_saturating(timeout_secs));
  req.max_body_bytes = kLongestBootstrapAnswer;
  logging::info(kTarget, "[Bootstrap] POST {}", req.url);
  // No session token exists before this answer, hence the empty secret.
  auto parsed =
      post_for_json(req, {"Bootstrap request failed: ", "Bootstrap failed: ", "Bootstrap response parse error: "}, {});
  if (!parsed) return util::unexpected(std::move(parsed).error());
  // A lambda, so that the answer is written out and masked only when an error needs it. Members
  // whose key contains "token" show as "***", and token items are taken out of addresses.
  auto quoted = [&] { return quote_answer(*parsed, {}); };
  auto token = text_member(*parsed, "session_token");
  if (!token) return util::unexpected("Bootstrap returned empty session_token: " + quoted());
  auto ws_url = text_member(*parsed, "ws_url");
  if (!ws_url) return util::unexpected("Bootstrap returned empty ws_url: " + quoted());
  // Every later request carries the token and every recognition connects to the address:
  // neither is quoted here, only its length.
  if (token->size() > kLongestSessionToken) {
    // The bound is on bytes, not characters, and a token of exactly `kLongestSessionToken` bytes
    // still passes.
    return util::unexpected("Bootstrap returned a session_token of " + std::to_string(token->size()) +
                            " bytes (at most " + std::to_string(kLongestSessionToken) + ")");
  }
  if (ws_url->size() > kLongestWsUrl) {
    return util::unexpected("Bootstrap returned a ws_url of " + std::to_string(ws_url->size()) + " bytes (at most " +
                            std::to_string(kLongestWsUrl) + ")");
  }
  logging::info(kTarget, "[Quilnex] Bootstrap OK, token=<{} chars>, ws_url={}", util::utf8_char_count(*token),
                without_token_items(*ws_url));
  // The moves come last because the log line above still reads both strings.
  return StreamSession{std::move(*token), std::move(*ws_url)};
}

// Sends the text and hands the answer to a `RewriteReader` piece by piece as it arrives, so the
// reader can emit before the request ends. Failures are then sorted in order: transport, status,
// the reader's own error, and only then the reader's result.
util::Result<std::string, std::string> rewrite(std::string_view base_url, std::string_view session_token,
                                               std::string_view text, std::string_view scene,
                                               std::string_view locale, const std::vector<std::string>& history,
                                               std::string_view user_id, std::uint64_t timeout_secs,
                                               const Emit& emit, const util::Clock& clock) {
  // The same id goes into the body and to `reader.result`, so one request keeps one id throughout.
  const std::string request_id = util::uuid_v4();
  json::Value hints = json::Value::object();
  hints.set("app_scene_by_classifier", scene);
  hints.set("prompt_profile", "default");
  json::Value context = request_context(history, locale, scene);
  context.set("selected_text", "");
  json::Value style = json::Value::object();
  style.set("formality", "medium");
  style.set("length", "same");
  style.set("tone", "natural");
  json::Value body = json::Value::object();
  body.set("client_hints", std::move(hints));
  body.set("context", std::move(context));
  body.set("mode", "polish");
  body.set("request_id", request_id);
  body.set("session_token", session_token);
  body.set("style", std::move(style));
  body.set("text", text);

  // The second argument adds seconds to the time-out: 30 gives the whole stream 40 seconds.
  http::Request req = speech_request(base_url, "/v1/rewrite", body, user_id, http::seconds_saturating(timeout_secs, 10));
  req.max_body_bytes = kLongestRewriteAnswer;
  // The request holds a pointer, so `clock` must outlive the `perform` call below.
  req.clock = &clock;
  RewriteReader reader(emit);
  std::string error_body;
  // The status decides where each piece goes. Failed answers are collected for the error text and
  // never reach the reader, which would otherwise take an error page for part of the stream.
  auto answer = http::perform(req, [&](const http::Response& head, std::string_view piece) {
    if (!success(head.status)) {
      error_body.append(piece);
      return true;
    }
    return reader.feed(piece);
  });
  if (!answer) {
    const http::Error& e = answer.error();
    if (!e.got_status_line) return util::unexpected("润色请求失败: " + e.message);
    return util::unexpected("读取润色响应失败: " + e.message);
  }
  if (!success(answer->status)) {
    // A body that could not be read to its end is quoted as none.
    if (answer->body_cut) error_body.clear();
    return util::unexpected("润色请求失败: HTTP " + std::to_string(answer->status) + " - " +
                            quote_error_body(error_body, {session_token}));
  }
  // Asked only after the status is known to be a success, since the reader was fed nothing
  // otherwise.
  if (reader.read_error()) return util::unexpected("读取润色响应失败: " + *reader.read_error());
  return reader.result(request_id, session_token);
}

std::size_t command_answer_bound(std::size_t target_bytes) {
  constexpr std::size_t kBase = 64 * 1024;
  constexpr std::size_t kRoom = (http::kMaxAnswerBytes - kBase) / 6;
  // Comparing with `kRoom` before multiplying keeps `6 * target_bytes` from overflowing and the
  // sum from passing `kMaxAnswerBytes`.
  return target_bytes >= kRoom ? http::kMaxAnswerBytes : kBase + 6 * target_bytes;
}

// Sends a spoken command, with the text it applies to if there is one, and requires a non-empty
// `result.text` in the answer. The intent is optional, and its absence does not fail the command.
util::Result<CommandOutcome, std::string> execute_command(std::string_view base_url, std::string_view session_token,
                                                          std::string_view spoken_text,
                                                          const std::optional<std::string>& target_text,
                                                          std::string_view scene_hint, std::string_view locale,
                                                          const std::vector<std::string>& history,
                                                          std::string_view user_id, std::uint64_t timeout_secs) {
  const std::string request_id = util::uuid_v4();
  json::Value hints = json::Value::object();
  hints.set("local_confidence", 0.0);
  json::Value context = request_context(history, locale, scene_hint);
  json::Value body = json::Value::object();
  body.set("client_hints", std::move(hints));
  body.set("context", std::move(context));
  body.set("request_id", request_id);
  // No target and an empty target look the same to the server.
  body.set("selected_text", target_text.value_or(""));
  body.set("session_token", session_token);
  body.set("spoken_text", spoken_text);

  http::Request req = speech_request(base_url, "/v1/command", body, user_id, http::seconds_saturating(timeout_secs));
  req.max_body_bytes = command_answer_bound(target_text ? target_text->size() : 0);
  // The first two wordings are equal on purpose of the text only: a bad status is still told apart
  // by the "HTTP " and number that follow.
  auto parsed = post_for_json(req, {"命令请求失败: ", "命令请求失败: ", "命令响应解析失败: "}, session_token);
  if (!parsed) return util::unexpected(std::move(parsed).error());
  // The answer may be any JSON value, so `find` is called only on an object; `text_member` makes
  // the same check on `result`.
  const json::Value* result = parsed->is_object() ? parsed->find("result") : nullptr;
  auto text = result ? text_member(*result, "text") : std::nullopt;
  if (!text) return util::unexpected("命令结果为空: " + quote_answer(*parsed, {session_token}));
  std::optional<std::string> intent;
  if (const json::Value* resolved = parsed->is_object() ? parsed->find("resolved_intent") : nullptr;
      resolved && resolved->is_object()) {
    // An empty name is kept as an intent, unlike the text above; a name that is no string leaves
    // the intent unset.
    if (const json::Value* name = resolved->find("name"); name && name->is_string()) intent = name->as_string();
  }
  // The text is logged as a character count only. Quotes around the intent tell one named None
  // from a missing one.
  logging::info(kTarget, "[Quilnex Command] done: {} chars, intent={}, requestId={}", util::utf8_char_count(*text),
                intent ? "\"" + *intent + "\"" : std::string("None"), request_id);
  return CommandOutcome{std::move(*text), std::move(intent)};
}

}  // namespace quilnex::api::quilnex
