/*
 * Plays the speech service on a local HttpServer, so that a client can be run without the real
 * one. HTTP requests go to route(), which picks an answer by method and path ending and prefers a
 * callback of the Script to the built-in answer. A WebSocket session runs on its connection's
 * thread, in the script's own conversation, in recognise_speech(), which decodes audio through
 * SampleReader and Recogniser, or in recognise(), which paces a fixed sentence by counting chunks.
 * Both built-in conversations take their messages from next_message() and keep a session's state
 * in local variables, so sessions do not mix.
 */
#include "servers/speech_server.h"

#include <cstring>

#include "servers/recogniser.h"
#include "util/json.h"
#include "util/utf.h"

namespace quilnex::testing {

namespace json = util::json;

namespace {

// The query is cut off first, so "/api/v1/rewrite?x=1" matches "/v1/rewrite". Without a '?',
// find() gives npos and substr() keeps the whole target.
bool path_ends_with(const RecordedRequest& r, std::string_view suffix) {
  std::string_view target = r.target;
  target = target.substr(0, target.find('?'));
  return target.ends_with(suffix);
}

// With nullopt the "text" member is absent, as in the "done" event; an empty string still writes
// it.
std::string event(std::string_view type, std::optional<std::string_view> text) {
  json::Value v = json::Value::object();
  v.set("type", type);
  if (text) v.set("text", *text);
  return json::write(v);
}

std::string error_event(std::string_view message) {
  json::Value v = json::Value::object();
  v.set("type", "error");
  v.set("message", message);
  return json::write(v);
}

// The bytes of standard base64 text; nullopt when it is not that.
std::optional<std::string> base64_decode(std::string_view text) {
  // '=' gives -1 like other foreign characters, so it is accepted only where the padding count
  // below allows it.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded text is refused here; empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts in the last group alone. "TWE=" has pad 1: T, W, E are 19, 22, 4, the fourth
    // place counts as 0, bits become 0x4D6100, and the two bytes "Ma" are written.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = k >= 4 - pad ? 0 : value(text[i + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

// Starts at the highest byte and shifts down to the lowest: 0x80 0x3E gives 0x3E80, which is
// 16000. The cast keeps bytes from 0x80 up from being sign-extended. The caller must have checked
// that at + bytes lies within b.
std::uint32_t little_endian(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + k]);
  return v;
}

// Turns what a session sends into samples: the frames of a stream as they are, or the
// samples of a WAV file once its header has been read. Bytes are kept until they make a
// whole sample (or, for a file, until the header's chunks up to "data" have all arrived).
class SampleReader {
 public:
  // Unknown lasts until 12 bytes have arrived; after that the kind is settled for the life of the
  // reader.
  enum class Kind { Unknown, Stream, Recording };
  Kind kind() const { return kind_; }
  const std::string& refusal() const { return refusal_; }

  // Adds `bytes`; false when the file's format cannot be recognised (refusal() says why).
  bool add(std::string_view bytes, std::vector<std::int16_t>& samples) {
    // The caller reuses one vector for all chunks; without this, an early return would leave the
    // previous chunk's samples to be decoded again.
    samples.clear();
    pending_ += bytes;
    if (kind_ == Kind::Unknown) {
      // "RIFF", a 4-byte size and "WAVE" make 12 bytes, and the first chunk header follows at
      // offset 12. With fewer bytes a file cannot yet be told from raw samples.
      if (pending_.size() < 12) return true;
      const bool wav = pending_.compare(0, 4, "RIFF") == 0 && pending_.compare(8, 4, "WAVE") == 0;
      kind_ = wav ? Kind::Recording : Kind::Stream;
      if (wav) at_ = 12;
    }
    // read_header() gives false both for "more bytes needed" and for a refusal; an empty refusal_
    // tells them apart. In the first case add() returns true with no samples.
    if (kind_ == Kind::Recording && !in_data_ && !read_header()) return refusal_.empty();
    take_samples(samples);
    return true;
  }

 private:
  // Walks the file's chunks up to "data"; false while more bytes are needed or on a refusal.
  bool read_header() {
    // A chunk header is a 4-byte id and a 4-byte size. at_ survives between calls, so chunks
    // already passed are not walked again when more bytes arrive.
    while (pending_.size() >= at_ + 8) {
      const std::string_view id = std::string_view(pending_).substr(at_, 4);
      const std::uint32_t size = little_endian(pending_, at_ + 4, 4);
      if (id == "data") {
        if (!fmt_seen_) {
          refusal_ = "the WAV file has no fmt chunk before its data";
          return false;
        }
        // Dropping the header leaves pending_ starting at the first sample, just as in a raw
        // stream, so take_samples() serves both kinds.
        pending_.erase(0, at_ + 8);
        in_data_ = true;
        return true;
      }
      // Chunks are padded to an even length: one of size 17 takes 8 + 17 + 1 = 26 bytes.
      const std::size_t whole = at_ + 8 + size + (size & 1);
      // Waiting for the whole chunk is what lets the fmt fields below be read without further
      // length checks.
      if (pending_.size() < whole) return false;
      if (id == "fmt ") {
        // The last field read, the bit depth, ends 16 bytes into the chunk's body.
        if (size < 16) {
          refusal_ = "the WAV file's fmt chunk is too short";
          return false;
        }
        // Offsets count from the chunk header, so the body starts at 8. Bytes 16 to 21, the byte
        // rate and block alignment, are not looked at.
        const std::uint32_t format = little_endian(pending_, at_ + 8, 2), channels = little_endian(pending_, at_ + 10, 2),
                            rate = little_endian(pending_, at_ + 12, 4), bits = little_endian(pending_, at_ + 22, 2);
        if (format != 1 || channels != 1 || rate != Recogniser::kSampleRate || bits != 16) {
          refusal_ = "the recogniser takes 16 kHz mono 16-bit PCM; the WAV file holds format " +
                     std::to_string(format) + ", " + std::to_string(channels) + " channel(s), " +
                     std::to_string(rate) + " Hz, " + std::to_string(bits) + " bits";
          return false;
        }
        fmt_seen_ = true;
      }
      at_ = whole;
    }
    return false;
  }

  // An odd byte at the end stays in pending_ and becomes the low byte of the next chunk's first
  // sample: 1281 bytes give 640 samples and leave one byte.
  void take_samples(std::vector<std::int16_t>& samples) {
    const std::size_t n = pending_.size() / 2;
    samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>(little_endian(pending_, 2 * i, 2));
    pending_.erase(0, 2 * n);
  }

  Kind kind_ = Kind::Unknown;
  std::string pending_;
  // Offset in pending_ of the next chunk header; used only until the "data" chunk is found.
  std::size_t at_ = 0;
  bool fmt_seen_ = false;
  bool in_data_ = false;
  std::string refusal_;
};

struct ClientMessage {
  json::Value value;
  std::string type;
};

// The next message of the client that has a type; nullopt once the connection has ended or
// stayed silent for 5 minutes.
std::optional<ClientMessage> next_message(WsPeer& peer) {
  for (;;) {
    auto msg = peer.read(std::chrono::minutes(5));
    if (!msg) return std::nullopt;
    auto v = json::parse(*msg);
    // A message that is not a JSON object, or has no string type, is skipped rather than ending
    // the session, and the wait starts afresh.
    if (!v || !v->is_object()) continue;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string()) continue;
    // Copied before v is moved from, because type points into v.
    std::string t = type->as_string();
    return ClientMessage{std::move(*v), std::move(t)};
  }
}

// The start message's audio, when it is what the recogniser takes; else why not.
std::optional<std::string> audio_refusal(const json::Value& start) {
  const json::Value* audio = start.find("audio");
  if (!audio || !audio->is_object()) return std::nullopt;  // the format of the bytes decides
  // A number is written out as JSON text, so a rate sent as 16000 or as "16000" compares the same.
  // A missing member gives an empty string, which the check below accepts.
  auto member = [&](const char* key) -> std::string {
    const json::Value* v = audio->find(key);
    if (!v) return "";
    return v->is_string() ? v->as_string() : json::write(*v);
  };
  const std::string codec = member("codec"), rate = member("sample_rate"), channels = member("channels");
  if ((codec.empty() || codec == "pcm16") && (rate.empty() || rate == "16000") && (channels.empty() || channels == "1")) {
    return std::nullopt;
  }
  return "the recogniser takes pcm16 at 16000 Hz, 1 channel; the session announced " + codec + " at " + rate +
         " Hz, " + channels + " channel(s)";
}

}  // namespace

// With speech on and no recognition callback, construction throws Recogniser::Unavailable if no
// decoder can be loaded. The handlers capture this and run on connection threads, so callbacks of
// the script may run at the same time as each other.
SpeechServer::SpeechServer(Script script, std::uint16_t port)
    : script_(std::move(script)),
      server_([this](const RecordedRequest& r) { return route(r); },
              [this](const RecordedRequest& r, WsPeer& peer) {
                // The script's own conversation wins over speech, matching the condition for
                // loading a decoder below.
                if (script_.recognition) {
                  script_.recognition(r, peer);
                } else if (script_.speech) {
                  recognise_speech(peer, *script_.speech);
                } else {
                  recognise(peer, kSentence);
                }
              },
              port) {
  // The first decoder loads now, so that the first session need not wait for it.
  if (script_.speech && !script_.recognition) Recogniser::shared().warm();
}

std::string SpeechServer::base_url() const { return server_.base_url() + "/api"; }

std::string SpeechServer::ws_url() const {
  // The token is the one route() hands out in its default bootstrap answer.
  return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/api/v1/asr?token=test-session-token&lang=zh";
}

Reply SpeechServer::route(const RecordedRequest& r) {
  if (r.method == "POST" && path_ends_with(r, "/v1/bootstrap")) {
    return script_.bootstrap ? script_.bootstrap(r) : bootstrap_ok("test-session-token", ws_url());
  }
  if (r.method == "POST" && path_ends_with(r, "/v1/rewrite")) {
    if (script_.rewrite) return script_.rewrite(r);
    // Stays empty when the body is not an object with a string "text"; polish() then gives
    // nothing, and the answer is a lone "done" event.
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
      // The first two pieces take a third, rounded up, and the last asks for the full count to get
      // whatever remains: 7 characters split into 3, 3 and 1, while 4 split into 2 and 2.
      std::size_t take = i == 2 ? chars : (chars + 2) / 3;
      std::string_view piece = util::utf8_char_prefix(rest, take);
      deltas.emplace_back(piece);
      // Counts bytes, not characters; the piece ends on a character boundary, so the rest starts
      // on one.
      rest.remove_prefix(piece.size());
    }
    return sse(deltas);
  }
  if (r.method == "POST" && path_ends_with(r, "/v1/command")) {
    if (script_.command) return script_.command(r);
    // The recogniser's words are real, so a made-up command result is not passed off beside them.
    if (script_.speech) return command_needs_the_service();
    std::string spoken, target;
    if (auto body = json::parse(r.body); body && body->is_object()) {
      if (const json::Value* t = body->find("spoken_text"); t && t->is_string()) spoken = t->as_string();
      if (const json::Value* t = body->find("selected_text"); t && t->is_string()) target = t->as_string();
    }
    return command_ok(apply_command(spoken, target), target.empty() ? "generate" : "rewrite");
  }
  // A known path with another method, such as GET on /v1/rewrite, ends here too.
  return Reply::json(404, R"({"error":"not found"})");
}

Reply SpeechServer::bootstrap_ok(std::string_view session_token, std::string_view ws_url) {
  json::Value v = json::Value::object();
  v.set("session_token", session_token);
  v.set("ws_url", ws_url);
  return Reply::json(200, json::write(v));
}

// Each event is one "data:" line closed by a blank line and forms its own piece of the Reply. No
// length is announced, so "done" marks the end before the connection closes.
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

// Only the instruction is trimmed: " shorter " on "abc" gives "shorter：abc", and without a target
// just "shorter".
std::string SpeechServer::apply_command(std::string_view spoken, std::string_view target) {
  std::string out(util::trim_unicode_white_space(spoken));
  if (!target.empty()) out += "：" + std::string(target);
  return out;
}

std::string SpeechServer::polish(std::string_view text) {
  std::string out(util::trim_unicode_white_space(text));
  // out.back() below needs at least one character.
  if (out.empty()) return out;
  // Whole strings rather than single chars, because the full-width marks take three bytes each in
  // UTF-8. "hello " becomes "hello.", while "hello!" stays as it is.
  static const std::string_view kEnds[] = {"。", "！", "？", ".", "!", "?"};
  for (std::string_view e : kEnds) {
    if (out.ends_with(e)) return out;
  }
  // English (what the recogniser hears) ends with a full stop of its own.
  return out + (static_cast<unsigned char>(out.back()) < 0x80 ? "." : "。");
}

// The audio is never decoded: chunks set the pace of the partials, and "stop" brings the full
// sentence whatever was sent. audio_bytes may be null; it is atomic so that another thread can
// read the total during the session.
void SpeechServer::recognise(WsPeer& peer, std::string_view sentence, std::atomic<std::size_t>* audio_bytes) {
  std::size_t chunks = 0;
  std::size_t chars = util::utf8_char_count(sentence);
  while (auto m = next_message(peer)) {
    const std::string& type = m->type;
    const json::Value* v = &m->value;
    if (type == "start") {
      peer.send_text(R"({"type":"ready"})");
    } else if (type == "audio_chunk") {
      ++chunks;
      const json::Value* payload = v->find("payload_base64");
      if (audio_bytes && payload && payload->is_string()) {
        const std::string& b64 = payload->as_string();
        // The decoded size follows from the text's length: "TWE=" gives 4 / 4 * 3 - 1 = 2 bytes.
        const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
        *audio_bytes += b64.size() / 4 * 3 - pad;
      }
      if (chunks % 10 == 0) {
        // Two more characters for every ten chunks: chunk 10 shows 2 and chunk 30 shows 6, up to
        // the whole sentence.
        std::size_t shown = std::min(chars, chunks / 10 * 2);
        json::Value partial = json::Value::object();
        partial.set("type", "partial");
        partial.set("text", util::utf8_char_prefix(sentence, shown));
        peer.send_text(json::write(partial));
      }
    } else if (type == "stop") {
      json::Value fin = json::Value::object();
      fin.set("type", "final");
      fin.set("text", sentence);
      peer.send_text(json::write(fin));
      peer.send_text(R"({"type":"done"})");
      // Returning would end the connection at once; holding it leaves the closing to the client.
      peer.hold();
      return;
    }
  }
}

}  // namespace quilnex::testing

namespace quilnex::testing {

// Returning ends the connection, so a refusal is sent as an error event first. On every way out
// the utterance is destroyed, which ends it and gives its decoder back to the pool.
void SpeechServer::recognise_speech(WsPeer& peer, SpeechRecognition what) {
  std::optional<Recogniser::Utterance> utterance;
  SampleReader reader;
  std::vector<std::int16_t> samples;
  std::size_t chunks = 0;
  std::string last_partial;
  while (auto m = next_message(peer)) {
    const std::string& type = m->type;
    const json::Value* v = &m->value;
    if (type == "start") {
      if (auto refusal = audio_refusal(*v)) {
        peer.send_text(error_event(*refusal));
        return;
      }
      try {
        utterance.emplace(Recogniser::shared().begin());
      } catch (const Recogniser::Unavailable& e) {
        peer.send_text(error_event(e.what()));
        return;
      }
      peer.send_text(R"({"type":"ready"})");
    } else if (type == "audio_chunk") {
      // Audio before an accepted "start" has no decoder to go to and is ignored.
      if (!utterance) continue;
      const json::Value* payload = v->find("payload_base64");
      if (!payload || !payload->is_string()) continue;
      auto bytes = base64_decode(payload->as_string());
      if (!bytes) continue;
      if (!reader.add(*bytes, samples)) {
        peer.send_text(error_event(reader.refusal()));
        return;
      }
      const bool stream = reader.kind() == SampleReader::Kind::Stream;
      // The kind is unknown until 12 bytes are in, so a session of the wrong kind is refused at
      // the chunk that settles it, before any of its samples are decoded.
      if (reader.kind() != SampleReader::Kind::Unknown && !(stream ? what.streams : what.recordings)) {
        peer.send_text(error_event(stream ? "this server recognises finished recordings only"
                                          : "this server recognises live streams only"));
        return;
      }
      // samples is empty while a WAV header is still arriving; feed() ignores that.
      utterance->feed(samples);
      if (what.heard && !samples.empty()) what.heard(samples, stream);
      // With 40 ms frames this looks for new words after each 400 ms of audio, and sends them only
      // if they changed.
      if (++chunks % 10 == 0) {
        std::string words = utterance->partial();
        if (!words.empty() && words != last_partial) {
          json::Value partial = json::Value::object();
          partial.set("type", "partial");
          partial.set("text", words);
          peer.send_text(json::write(partial));
          last_partial = std::move(words);
        }
      }
    } else if (type == "stop") {
      // finish() must come before the reset, which gives the decoder away. A "stop" without a
      // "start" gets an empty final text.
      std::string words = utterance ? utterance->finish() : std::string();
      utterance.reset();  // the decoder goes back for the next session
      json::Value fin = json::Value::object();
      fin.set("type", "final");
      fin.set("text", words);
      peer.send_text(json::write(fin));
      peer.send_text(R"({"type":"done"})");
      // The client closes the connection once it has its result.
      while (peer.read(std::chrono::seconds(30))) {
      }
      return;
    }
  }
}

// Status 501 with the reason in "error"; the recognition test expects the client's own error to
// contain the opening words of this text.
Reply SpeechServer::command_needs_the_service() {
  json::Value v = json::Value::object();
  v.set("error",
        "Command mode needs the Quilnex speech service: this local server recognises English speech and "
        "polishes it plainly, but cannot carry out a spoken instruction.");
  return Reply::json(501, json::write(v));
}

}  // namespace quilnex::testing
