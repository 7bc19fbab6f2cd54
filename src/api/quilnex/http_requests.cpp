// The two HTTP requests to the speech server: the bootstrap and the rewrite stream.
#include <algorithm>

#include "api/quilnex/client.h"
#include "api/quilnex/internal.h"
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
  http::Request r;
  r.method = "POST";
  r.url = std::string(base_url) + std::string(path);
  r.headers.push_back({"Content-Type", "application/json"});
  if (!user_id.empty()) r.headers.push_back({"X-User-Id", std::string(user_id)});
  r.body = json::write(body, {.sort_keys = true});
  r.total_timeout = timeout;
  return r;
}

bool success(long status) { return status >= 200 && status <= 299; }

// A member that must be a non-empty string.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* m = v.find(key);
  if (!m || !m->is_string() || m->as_string().empty()) return std::nullopt;
  return m->as_string();
}

// The `context` member of the rewrite and command requests.
json::Value request_context(const std::vector<std::string>& history, std::string_view locale, std::string_view scene) {
  json::Value hist = json::Value::array();
  for (const std::string& h : history) hist.push_back(h);
  json::Value context = json::Value::object();
  context.set("history", std::move(hist));
  context.set("host_app_package", "");
  context.set("locale", locale);
  context.set("scene_hint", scene);
  return context;
}

// How a JSON request's failures are worded.
struct JsonWording {
  std::string_view no_answer;    // + the client's message
  std::string_view bad_status;   // + "HTTP {status} - {body}"
  std::string_view parse_error;  // + the reader's message
};

// Sends a request whose answer must be a 2xx JSON body. A failed answer's body is read
// only up to its bound and quoted with its secrets, `secret` among them, masked.
util::Result<json::Value, std::string> post_for_json(const http::Request& req, const JsonWording& w,
                                                     std::string_view secret) {
  std::string answer_body;
  auto answer = http::perform(req, [&](const http::Response& head, std::string_view piece) {
    if (!success(head.status)) return collect_error_body(answer_body, piece);
    answer_body.append(piece);
    return true;
  });
  if (!answer) {
    const http::Error& e = answer.error();
    if (!e.got_status_line) return util::unexpected(std::string(w.no_answer) + e.message);
    // The status arrived but the body did not.
    if (!success(e.status)) {
      return util::unexpected(std::string(w.bad_status) + "HTTP " + std::to_string(e.status) + " - ");
    }
    return util::unexpected(std::string(w.parse_error) + e.message);
  }
  if (!success(answer->status)) {
    return util::unexpected(std::string(w.bad_status) + "HTTP " + std::to_string(answer->status) + " - " +
                            quote_error_body(answer_body, secret));
  }
  auto parsed = json::parse(answer_body);
  if (!parsed) return util::unexpected(std::string(w.parse_error) + parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace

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
  body.set("user_token", "");

  http::Request req = speech_request(base_url, "/v1/bootstrap", body, user_id, http::seconds_saturating(timeout_secs));
  logging::info(kTarget, "[Bootstrap] POST {}", req.url);
  auto parsed =
      post_for_json(req, {"Bootstrap request failed: ", "Bootstrap failed: ", "Bootstrap response parse error: "}, {});
  if (!parsed) return util::unexpected(std::move(parsed).error());
  auto quoted = [&] { return mask_secrets(json::write(redact_tokens(*parsed)), {}); };
  auto token = text_member(*parsed, "session_token");
  if (!token) return util::unexpected("Bootstrap returned empty session_token: " + quoted());
  auto ws_url = text_member(*parsed, "ws_url");
  if (!ws_url) return util::unexpected("Bootstrap returned empty ws_url: " + quoted());
  logging::info(kTarget, "[Quilnex] Bootstrap OK, token=<{} chars>, ws_url={}", util::utf8_char_count(*token),
                without_token_items(*ws_url));
  return StreamSession{std::move(*token), std::move(*ws_url)};
}

namespace {

// The longest line of the rewrite answer that is read; a longer one ends the reading.
constexpr std::size_t kLongestRewriteLine = 1 << 20;

// Reads the rewrite answer line by line as it arrives.
class RewriteReader {
 public:
  explicit RewriteReader(const Emit& emit) : emit_(emit) {}

  // Takes the next piece of the body; false once "done" was read or a line ran too long.
  // Each byte is looked at once: the search for a line feed goes on where the last piece
  // left it.
  bool feed(std::string_view piece) {
    std::size_t scanned = pending_.size();
    pending_.append(piece);
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = pending_.find('\n', std::max(start, scanned));
      if (lf == std::string::npos) break;
      if (lf - start > kLongestRewriteLine) return too_long();
      std::string line = util::to_valid_utf8(std::string_view(pending_).substr(start, lf - start));
      start = lf + 1;
      if (!handle(util::trim_unicode_white_space(line))) {
        pending_.clear();
        return false;
      }
    }
    pending_.erase(0, start);
    if (pending_.size() > kLongestRewriteLine) return too_long();
    return true;
  }

  // Why the reading stopped early, when a line ran too long.
  const std::optional<std::string>& read_error() const { return read_error_; }

  // `session_token` is masked where the server's error text quotes it.
  util::Result<std::string, std::string> result(std::string_view request_id, std::string_view session_token) const {
    if (error_) return util::unexpected("润色服务错误: " + mask_secrets(*error_, {session_token}));
    std::string out = final_ ? *final_ : std::string(util::trim_unicode_white_space(deltas_));
    if (out.empty()) return util::unexpected(std::string("润色结果为空"));
    logging::info(kTarget, "[Quilnex Rewrite] done: {} chars, requestId={}", util::utf8_char_count(out), request_id);
    return out;
  }

 private:
  // Handles one line; false at "done".
  bool handle(std::string_view line) {
    if (!line.starts_with("data:")) return true;
    std::string_view payload = util::trim_unicode_white_space(line.substr(5));
    if (payload.empty() || payload == "[DONE]") return true;
    auto v = json::parse(payload);
    if (!v || !v->is_object()) return true;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string()) return true;
    const json::Value* text = v->find("text");
    const std::string& t = type->as_string();
    if (t == "done") return false;
    if (t == "delta") {
      if (text && text->is_string() && !text->as_string().empty()) {
        deltas_ += text->as_string();
        if (emit_) emit_("polish-streaming", json::Value(text->as_string()));
      }
    } else if (t == "final") {
      if (text && text->is_string() && !text->as_string().empty()) {
        final_ = text->as_string();
      } else {
        final_.reset();
      }
    } else if (t == "error") {
      error_ = text && text->is_string() ? text->as_string() : std::string("润色服务错误");
    }
    return true;
  }

  bool too_long() {
    pending_.clear();
    read_error_ = "a line of the answer is longer than " + std::to_string(kLongestRewriteLine) + " bytes";
    return false;
  }

  const Emit& emit_;
  std::optional<std::string> read_error_;
  std::string pending_;
  std::string deltas_;
  std::optional<std::string> final_;
  std::optional<std::string> error_;
};

}  // namespace

util::Result<std::string, std::string> rewrite(std::string_view base_url, std::string_view session_token,
                                               std::string_view text, std::string_view scene,
                                               std::string_view locale, const std::vector<std::string>& history,
                                               std::string_view user_id, std::uint64_t timeout_secs,
                                               const Emit& emit) {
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

  http::Request req = speech_request(base_url, "/v1/rewrite", body, user_id, http::seconds_saturating(timeout_secs, 10));
  RewriteReader reader(emit);
  std::string error_body;
  auto answer = http::perform(req, [&](const http::Response& head, std::string_view piece) {
    if (!success(head.status)) return collect_error_body(error_body, piece);
    return reader.feed(piece);
  });
  if (!answer) {
    const http::Error& e = answer.error();
    if (!e.got_status_line) return util::unexpected("润色请求失败: " + e.message);
    if (!success(e.status)) return util::unexpected("润色请求失败: HTTP " + std::to_string(e.status) + " - ");
    return util::unexpected("读取润色响应失败: " + e.message);
  }
  if (!success(answer->status)) {
    return util::unexpected("润色请求失败: HTTP " + std::to_string(answer->status) + " - " +
                            quote_error_body(error_body, session_token));
  }
  if (reader.read_error()) return util::unexpected("读取润色响应失败: " + *reader.read_error());
  return reader.result(request_id, session_token);
}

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
  body.set("selected_text", target_text.value_or(""));
  body.set("session_token", session_token);
  body.set("spoken_text", spoken_text);

  http::Request req = speech_request(base_url, "/v1/command", body, user_id, http::seconds_saturating(timeout_secs));
  auto parsed = post_for_json(req, {"命令请求失败: ", "命令请求失败: ", "命令响应解析失败: "}, session_token);
  if (!parsed) return util::unexpected(std::move(parsed).error());
  const json::Value* result = parsed->is_object() ? parsed->find("result") : nullptr;
  auto text = result ? text_member(*result, "text") : std::nullopt;
  if (!text) return util::unexpected("命令结果为空: " + json::write(redact_tokens(*parsed)));
  std::optional<std::string> intent;
  if (const json::Value* resolved = parsed->is_object() ? parsed->find("resolved_intent") : nullptr;
      resolved && resolved->is_object()) {
    if (const json::Value* name = resolved->find("name"); name && name->is_string()) intent = name->as_string();
  }
  logging::info(kTarget, "[Quilnex Command] done: {} chars, intent={}, requestId={}", util::utf8_char_count(*text),
                intent ? "\"" + *intent + "\"" : std::string("None"), request_id);
  return CommandOutcome{std::move(*text), std::move(intent)};
}

}  // namespace quilnex::api::quilnex
