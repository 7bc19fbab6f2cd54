// Recognition sessions over the WebSocket: the ready wait, the result rules, one-shot
// recognition of a finished recording and the streaming session of a live recording.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "api/quilnex/client.h"
#include "api/quilnex/internal.h"
#include "api/quilnex/ws_connection.h"
#include "logging/logging.h"
#include "util/http.h"
#include "util/utf.h"
#include "util/uuid.h"

namespace quilnex::api::quilnex {

namespace json = util::json;
using std::chrono::milliseconds;

namespace {

// The log wording of the two modes.
struct Wording {
  std::string_view tag;  // "[Quilnex STT]" or "[Quilnex Stream]"
};
constexpr Wording kOneShot{"[Quilnex STT]"};
constexpr Wording kStream{"[Quilnex Stream]"};

std::int64_t elapsed_ms(const util::Clock& clock, SteadyTime start) {
  return std::chrono::duration_cast<milliseconds>(clock.steady_now() - start).count();
}

// The values of the address's "token=" items: what the session carried that a server's
// message must not show.
std::vector<std::string> token_values(std::string_view ws_url) {
  std::vector<std::string> values;
  std::size_t q = ws_url.find('?');
  if (q == std::string_view::npos) return values;
  std::string_view query = ws_url.substr(q + 1);
  for (std::size_t start = 0;;) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (item.starts_with("token=") && item.size() > 6) values.emplace_back(item.substr(6));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return values;
}

// The server's `message`, as an error text quotes it: as an answer's body is quoted, at most
// kErrorQuoteBytes of valid UTF-8 with its secrets masked, however long the message.
std::string message_or_unknown(const json::Value& msg, const std::vector<std::string>& secrets) {
  const json::Value* m = msg.is_object() ? msg.find("message") : nullptr;
  if (!m || !m->is_string()) return "unknown";
  std::vector<std::string_view> views(secrets.begin(), secrets.end());
  return quote_text(m->as_string(), views);
}

std::optional<std::string> type_of(const json::Value& msg) {
  const json::Value* t = msg.is_object() ? msg.find("type") : nullptr;
  if (!t || !t->is_string()) return std::nullopt;
  return t->as_string();
}

std::optional<std::string> non_empty_text(const json::Value& msg, std::string_view key) {
  const json::Value* t = msg.find(key);
  if (!t || !t->is_string() || t->as_string().empty()) return std::nullopt;
  return t->as_string();
}

// What the windows are shown of a partial: its newest characters, at most
// kMaxShownPartialChars of them.
std::string shown_partial(std::string_view text) {
  const std::size_t chars = util::utf8_char_count(text);
  if (chars <= kMaxShownPartialChars) return std::string(text);
  std::size_t drop = util::utf8_char_prefix(text, chars - kMaxShownPartialChars).size();
  return std::string(text.substr(drop));
}

// What one server message after "ready" does to the session.
struct Outcome {
  enum Kind { ReadOn, Finished, Failed } kind = ReadOn;
  std::string failure;
};

Outcome apply_message(std::string_view text, SttResult& result, const Emit& emit, Wording w,
                      const std::vector<std::string>& secrets, const util::Clock& clock, SteadyTime start) {
  auto parsed = json::parse(text);
  if (!parsed) return {};
  auto type = type_of(*parsed);
  if (!type) return {};
  if (*type == "partial") {
    std::string t;
    if (const json::Value* v = parsed->find("text"); v && v->is_string()) t = v->as_string();
    logging::debug(kTarget, "{} partial: {}", w.tag, util::utf8_char_prefix(t, 40));
    if (!t.empty() && emit) emit("transcription-streaming", json::Value(shown_partial(t)));
    return {};
  }
  if (*type == "final") {
    const json::Value* v = parsed->find("text");
    result.text = v && v->is_string() ? v->as_string() : std::string();
    result.emotion = non_empty_text(*parsed, "emotion");
    result.gender = non_empty_text(*parsed, "gender");
    logging::info(kTarget, "{} final: \"{}\"", w.tag, util::utf8_char_prefix(result.text, 60));
    return {};
  }
  if (*type == "done") {
    logging::info(kTarget, "{} done ({}ms)", w.tag, elapsed_ms(clock, start));
    return {Outcome::Finished, {}};
  }
  if (*type == "error" || *type == "closing") {
    if (!result.text.empty()) return {Outcome::Finished, {}};
    return {Outcome::Failed, "STT 服务端关闭/错误: " + message_or_unknown(*parsed, secrets)};
  }
  return {};
}

// Reads until "ready". A failed read ends the wait like the end of the stream: reading on
// from a broken connection would only spin until the deadline.
util::Result<void, std::string> wait_for_ready(WsConnection& ws, SteadyTime deadline, std::uint64_t t,
                                               const std::vector<std::string>& secrets) {
  for (;;) {
    WsConnection::ReadItem item = ws.read(deadline);
    switch (item.kind) {
      case WsConnection::ReadKind::Timeout:
        return util::unexpected("等待 ready 超时 (" + std::to_string(t) + "s)");
      case WsConnection::ReadKind::End:
      case WsConnection::ReadKind::Error:
        return util::unexpected(std::string("WS closed before ready"));
      case WsConnection::ReadKind::Broken:
        return util::unexpected(std::move(item.data));
      case WsConnection::ReadKind::Other:
        continue;
      case WsConnection::ReadKind::Text: {
        auto parsed = json::parse(item.data);
        if (!parsed) continue;
        auto type = type_of(*parsed);
        if (type == "ready") return {};
        if (type == "error") return util::unexpected("STT error before ready: " + message_or_unknown(*parsed, secrets));
        continue;
      }
    }
  }
}

// An audio_chunk message, appended straight to `msg`: the same compact text with sorted
// keys that the JSON writer gives, without building a value for every 40 ms.
void append_chunk_message(std::string& msg, std::string_view session_id, std::uint64_t seq, std::string_view bytes) {
  msg.reserve(msg.size() + (bytes.size() + 2) / 3 * 4 + session_id.size() + 96);
  msg += R"({"payload_base64":")";
  base64_append(msg, bytes);
  msg += R"(","seq":)";
  msg += std::to_string(seq);
  msg += R"(,"speech_session_id":)";
  json::append_string(msg, session_id);
  msg += R"(,"type":"audio_chunk"})";
}

std::string chunk_message(std::string_view session_id, std::uint64_t seq, std::string_view bytes) {
  std::string msg;
  append_chunk_message(msg, session_id, seq, bytes);
  return msg;
}

std::string stop_message(std::string_view session_id) {
  json::Value msg = json::Value::object();
  msg.set("speech_session_id", session_id);
  msg.set("type", "stop");
  return json::write(msg, {.sort_keys = true});
}

// Connect, start and ready, shared by both modes.
struct OpenSession {
  std::unique_ptr<WsConnection> ws;
  std::string session_id;
};

util::Result<OpenSession, std::string> open_session(std::string_view url, const StreamConfig& config,
                                                    std::uint64_t t, Wording w,
                                                    const std::vector<std::string>& secrets,
                                                    const util::Clock& clock, SteadyTime start) {
  const milliseconds bound = util::http::seconds_saturating(t);
  auto ws = WsConnection::connect(url, saturating_deadline(clock.steady_now(), bound), clock);
  if (!ws) {
    if (ws.error().timed_out) return util::unexpected("WS 连接超时 (" + std::to_string(t) + "s)");
    return util::unexpected("WS 连接失败: " + ws.error().message);
  }
  logging::info(kTarget, "{} WebSocket 已连接 ({}ms)", w.tag, elapsed_ms(clock, start));
  OpenSession s{std::move(ws).value(), util::uuid_v4()};
  // Sends are bounded too, so a peer that stops reading cannot hold the session for ever.
  if (auto sent = s.ws->send_text(start_message(s.session_id, config), saturating_deadline(clock.steady_now(), bound));
      !sent) {
    return util::unexpected("发送 start 失败: " + sent.error());
  }
  logging::debug(kTarget, "{} 发送 start (session={}, scene={}, hotwords={})", w.tag,
                 std::string_view(s.session_id).substr(0, 8), config.scene_hint, config.hotwords.size());
  if (auto ready = wait_for_ready(*s.ws, saturating_deadline(clock.steady_now(), bound), t, secrets); !ready) {
    return util::unexpected(ready.error());
  }
  logging::info(kTarget, "{} 收到 ready ({}ms)", w.tag, elapsed_ms(clock, start));
  return s;
}

util::Result<SttResult, std::string> settle(SttResult result, Wording w, const util::Clock& clock, SteadyTime start) {
  if (result.text.empty()) return util::unexpected(std::string("无语音输入"));
  logging::info(kTarget, "{} 完成: {} 字, 总耗时 {}ms", w.tag, util::utf8_char_count(result.text),
                elapsed_ms(clock, start));
  return result;
}

}  // namespace

util::Result<SttResult, std::string> transcribe(const Emit& emit, const std::vector<std::uint8_t>& wav,
                                                std::string_view ws_url, std::string_view user_id,
                                                const StreamConfig& config, std::uint64_t timeout_secs,
                                                const util::Clock& clock) {
  const SteadyTime start = clock.steady_now();
  const std::string url = build_ws_url(ws_url, user_id);
  logging::info(kTarget, "[Quilnex STT] 连接语音流: {}", url);
  const std::vector<std::string> secrets = token_values(ws_url);
  auto session = open_session(url, config, timeout_secs, kOneShot, secrets, clock, start);
  if (!session) return util::unexpected(session.error());
  WsConnection& ws = *session->ws;
  const milliseconds bound = util::http::seconds_saturating(timeout_secs);

  // The chunks' messages go out back to back, coalesced into a few writes: the server
  // receives the same messages in the same frames as with one write each.
  constexpr std::size_t kChunk = 1280;
  std::string_view audio(reinterpret_cast<const char*>(wav.data()), wav.size());
  const std::size_t chunks = (audio.size() + kChunk - 1) / kChunk;
  auto chunk = [&](std::size_t i, std::string& out) {
    append_chunk_message(out, session->session_id, i + 1, audio.substr(i * kChunk, kChunk));
  };
  // Each write is bounded as each send is, so a peer that stops reading cannot hold the
  // session for ever.
  auto write_deadline = [&] { return saturating_deadline(clock.steady_now(), bound); };
  if (auto sent = ws.send_texts(chunks, chunk, write_deadline); !sent) {
    return util::unexpected("发送音频帧 " + std::to_string(sent.error().index) + " 失败: " + sent.error().message);
  }
  if (auto sent = ws.send_text(stop_message(session->session_id), saturating_deadline(clock.steady_now(), bound)); !sent) {
    return util::unexpected("发送 stop 失败: " + sent.error());
  }
  logging::debug(kTarget, "[Quilnex STT] 发送 stop (共 {} 帧, {}ms)", chunks, elapsed_ms(clock, start));

  SttResult result;
  const SteadyTime deadline = saturating_deadline(clock.steady_now(), bound);
  for (;;) {
    WsConnection::ReadItem item = ws.read(deadline);
    if (item.kind == WsConnection::ReadKind::Timeout) {
      return util::unexpected("等待识别结果超时 (" + std::to_string(timeout_secs) + "s)");
    }
    if (item.kind == WsConnection::ReadKind::Broken) {
      if (result.text.empty()) return util::unexpected(std::move(item.data));
      break;
    }
    if (item.kind == WsConnection::ReadKind::End || item.kind == WsConnection::ReadKind::Error) {
      if (result.text.empty()) return util::unexpected(std::string("WS closed without result"));
      break;
    }
    if (item.kind != WsConnection::ReadKind::Text) continue;
    Outcome o = apply_message(item.data, result, emit, kOneShot, secrets, clock, start);
    if (o.kind == Outcome::Failed) return util::unexpected(o.failure);
    if (o.kind == Outcome::Finished) break;
  }
  return settle(std::move(result), kOneShot, clock, start);
}

// ---------------------------------------------------------------------------------------
// Streaming

namespace {

// The bounded queue between the forwarder thread and the session: at most 16 frames.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while full; false (the frame dropped) once the session has gone.
  // The session's waker is called under the lock, so that once `set_wake(nullptr)` has
  // returned it is never called again.
  bool push(std::vector<std::uint8_t> frame) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return items_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(frame));
    if (wake_) wake_();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    if (wake_) wake_();
  }
  void close_receiver() {
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      items_.clear();
      wake_ = nullptr;
    }
    space_.notify_all();
  }
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }
  enum class Take { Frame, Empty, Ended };
  Take try_pop(std::vector<std::uint8_t>& out) {
    Take t;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        t = Take::Frame;
      } else {
        t = sender_gone_ ? Take::Ended : Take::Empty;
      }
    }
    if (t == Take::Frame) space_.notify_one();
    return t;
  }

 private:
  std::mutex mu_;
  std::condition_variable space_;
  std::deque<std::vector<std::uint8_t>> items_;
  std::size_t capacity_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::function<void()> wake_;
};

// Moves frames from the recorder's channel into the session's queue until either side ends.
void audio_bridge_thread(std::shared_ptr<FrameChannel> frames, std::shared_ptr<FrameQueue> queue) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> frame = frames->recv();
    if (!frame) break;
    if (!queue->push(std::move(*frame))) break;
  }
  queue->close_sender();
}

// Ends the session's side of the queue however the session ends, and closes the
// recorder's channel with it: the recorder's further sends fail at once and the frames
// still waiting there are dropped, instead of piling up until the recording stops.
struct QueueReceiver {
  std::shared_ptr<FrameQueue> queue;
  std::shared_ptr<FrameChannel> frames;
  ~QueueReceiver() {
    queue->close_receiver();
    frames->close();
    frames->clear();
  }
};

}  // namespace

util::Result<SttResult, std::string> stream_transcribe(std::shared_ptr<FrameChannel> frames, const Emit& emit,
                                                       const StreamConfig& config, std::string_view ws_url,
                                                       std::string_view user_id, std::uint64_t timeout_secs,
                                                       const util::Clock& clock) {
  const SteadyTime start = clock.steady_now();
  const std::string url = build_ws_url(ws_url, user_id);
  logging::info(kTarget, "[Quilnex Stream] 连接语音流: {}", url);

  auto queue = std::make_shared<FrameQueue>(16);
  QueueReceiver receiver{queue, frames};
  std::thread(audio_bridge_thread, std::move(frames), queue).detach();

  const std::vector<std::string> secrets = token_values(ws_url);
  auto session = open_session(url, config, timeout_secs, kStream, secrets, clock, start);
  if (!session) return util::unexpected(session.error());
  WsConnection& ws = *session->ws;
  queue->set_wake([&ws] { ws.wake(); });
  struct ClearWake {
    FrameQueue& q;
    ~ClearWake() { q.set_wake(nullptr); }
  } clear_wake{*queue};

  const std::uint64_t total_secs = timeout_secs > UINT64_MAX - 60 ? UINT64_MAX : timeout_secs + 60;
  const SteadyTime deadline = saturating_deadline(clock.steady_now(), util::http::seconds_saturating(timeout_secs, 60));
  SttResult result;
  std::uint64_t count = 0;
  bool stop_sent = false;
  std::vector<std::uint8_t> frame;
  for (;;) {
    // Frames first, then the connection, then the deadline.
    if (!stop_sent) {
      FrameQueue::Take take = queue->try_pop(frame);
      if (take == FrameQueue::Take::Frame) {
        ++count;
        std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
        if (auto sent = ws.send_text(chunk_message(session->session_id, count, bytes), deadline); !sent) {
          return util::unexpected("发送音频帧 " + std::to_string(count) + " 失败: " + sent.error());
        }
        continue;
      }
      if (take == FrameQueue::Take::Ended) {
        if (auto sent = ws.send_text(stop_message(session->session_id), deadline); !sent) {
          return util::unexpected("发送 stop 失败: " + sent.error());
        }
        logging::info(kTarget, "[Quilnex Stream] 发送 stop (共 {} 帧, {}ms)", count, elapsed_ms(clock, start));
        stop_sent = true;
        continue;
      }
    }
    if (ws.readable()) {
      WsConnection::ReadItem item = ws.read(deadline);
      switch (item.kind) {
        case WsConnection::ReadKind::Text: {
          Outcome o = apply_message(item.data, result, emit, kStream, secrets, clock, start);
          if (o.kind == Outcome::Failed) return util::unexpected(o.failure);
          if (o.kind == Outcome::Finished) return settle(std::move(result), kStream, clock, start);
          continue;
        }
        case WsConnection::ReadKind::Broken:
          if (!result.text.empty()) return settle(std::move(result), kStream, clock, start);
          return util::unexpected(std::move(item.data));
        case WsConnection::ReadKind::Error:
          if (!result.text.empty()) return settle(std::move(result), kStream, clock, start);
          return util::unexpected("WS 读取错误: " + item.data);
        case WsConnection::ReadKind::End:
          if (!result.text.empty()) return settle(std::move(result), kStream, clock, start);
          return util::unexpected(std::string("WS 连接关闭"));
        default:
          continue;
      }
    }
    if (clock.steady_now() >= deadline) {
      if (!result.text.empty()) return settle(std::move(result), kStream, clock, start);
      return util::unexpected("等待识别结果超时 (" + std::to_string(total_secs) + "s)");
    }
    ws.wait(deadline);
  }
}

}  // namespace quilnex::api::quilnex
