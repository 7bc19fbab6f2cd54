#include "servers/speech_server.h"

#include "util/json.h"
#include "util/utf.h"

namespace quilnex::testing {

namespace json = util::json;

namespace {

bool path_ends_with(const RecordedRequest& r, std::string_view suffix) {
  std::string_view target = r.target;
  target = target.substr(0, target.find('?'));
  return target.ends_with(suffix);
}

std::string event(std::string_view type, std::optional<std::string_view> text) {
  json::Value v = json::Value::object();
  v.set("type", type);
  if (text) v.set("text", *text);
  return json::write(v);
}

}  // namespace

SpeechServer::SpeechServer(Script script, std::uint16_t port)
    : script_(std::move(script)),
      server_([this](const RecordedRequest& r) { return route(r); },
              [this](const RecordedRequest& r, WsPeer& peer) {
                if (script_.recognition) {
                  script_.recognition(r, peer);
                } else {
                  recognise(peer, kSentence);
                }
              },
              port) {}

std::string SpeechServer::base_url() const { return server_.base_url() + "/api"; }

std::string SpeechServer::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/api/v1/asr?token=test-session-token&lang=zh";
}

Reply SpeechServer::route(const RecordedRequest& r) {
  if (r.method == "POST" && path_ends_with(r, "/v1/bootstrap")) {
    return script_.bootstrap ? script_.bootstrap(r) : bootstrap_ok("test-session-token", ws_url());
  }
  if (r.method == "POST" && path_ends_with(r, "/v1/rewrite")) {
    if (script_.rewrite) return script_.rewrite(r);
    std::string text;
    if (auto body = json::parse(r.body); body && body->is_object()) {
      if (const json::Value* t = body->find("text"); t && t->is_string()) text = t->as_string();
    }
    std::string polished = polish(text);
    // Three pieces, cut on character boundaries.
    std::size_t chars = util::utf8_char_count(polished);
    std::vector<std::string> deltas;
    std::string_view rest = polished;
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
      std::size_t take = i == 2 ? chars : (chars + 2) / 3;
      std::string_view piece = util::utf8_char_prefix(rest, take);
      deltas.emplace_back(piece);
      rest.remove_prefix(piece.size());
    }
    return sse(deltas);
  }
  if (r.method == "POST" && path_ends_with(r, "/v1/command")) {
    if (script_.command) return script_.command(r);
    std::string spoken, target;
    if (auto body = json::parse(r.body); body && body->is_object()) {
      if (const json::Value* t = body->find("spoken_text"); t && t->is_string()) spoken = t->as_string();
      if (const json::Value* t = body->find("selected_text"); t && t->is_string()) target = t->as_string();
    }
    return command_ok(apply_command(spoken, target), target.empty() ? "generate" : "rewrite");
  }
  return Reply::json(404, R"({"error":"not found"})");
}

Reply SpeechServer::bootstrap_ok(std::string_view session_token, std::string_view ws_url) {
  json::Value v = json::Value::object();
  v.set("session_token", session_token);
  v.set("ws_url", ws_url);
  return Reply::json(200, json::write(v));
}

Reply SpeechServer::sse(const std::vector<std::string>& deltas) {
  Reply r = Reply::streaming_head(200, "text/event-stream");
  for (const std::string& d : deltas) r.then("data: " + event("delta", d) + "\n\n");
  r.then("data: " + event("done", std::nullopt) + "\n\n");
  return r;
}

Reply SpeechServer::command_ok(std::string_view result_text, std::string_view intent) {
  json::Value result = json::Value::object();
  result.set("text", result_text);
  json::Value resolved = json::Value::object();
  resolved.set("name", intent);
  json::Value v = json::Value::object();
  v.set("result", std::move(result));
  v.set("resolved_intent", std::move(resolved));
  return Reply::json(200, json::write(v));
}

std::string SpeechServer::apply_command(std::string_view spoken, std::string_view target) {
  std::string out(util::trim_unicode_white_space(spoken));
  if (!target.empty()) out += "：" + std::string(target);
  return out;
}

std::string SpeechServer::polish(std::string_view text) {
  std::string out(util::trim_unicode_white_space(text));
  if (out.empty()) return out;
  static const std::string_view kEnds[] = {"。", "！", "？", ".", "!", "?"};
  for (std::string_view e : kEnds) {
    if (out.ends_with(e)) return out;
  }
  return out + "。";
}

void SpeechServer::recognise(WsPeer& peer, std::string_view sentence, std::atomic<std::size_t>* audio_bytes) {
  std::size_t chunks = 0;
  std::size_t chars = util::utf8_char_count(sentence);
  for (;;) {
    auto msg = peer.read(std::chrono::minutes(5));
    if (!msg) return;
    auto v = json::parse(*msg);
    if (!v || !v->is_object()) continue;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "start") {
      peer.send_text(R"({"type":"ready"})");
    } else if (type->as_string() == "audio_chunk") {
      ++chunks;
      const json::Value* payload = v->find("payload_base64");
      if (audio_bytes && payload && payload->is_string()) {
        const std::string& b64 = payload->as_string();
        const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
        *audio_bytes += b64.size() / 4 * 3 - pad;
      }
      if (chunks % 10 == 0) {
        std::size_t shown = std::min(chars, chunks / 10 * 2);
        json::Value partial = json::Value::object();
        partial.set("type", "partial");
        partial.set("text", util::utf8_char_prefix(sentence, shown));
        peer.send_text(json::write(partial));
      }
    } else if (type->as_string() == "stop") {
      json::Value fin = json::Value::object();
      fin.set("type", "final");
      fin.set("text", sentence);
      peer.send_text(json::write(fin));
      peer.send_text(R"({"type":"done"})");
      peer.hold();
      return;
    }
  }
}

}  // namespace quilnex::testing
