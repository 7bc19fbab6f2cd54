// A WebSocket client connection for the recognition sessions (ws:// and wss://), driven on
// the calling thread with deadlines from an injectable clock.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace quilnex::api::quilnex {

using SteadyTime = std::chrono::steady_clock::time_point;

// The most bytes of one message taken from the server. A recognition message is a short
// JSON object; the longest is a final text of one dictation.
inline constexpr std::size_t kMaxWsMessageBytes = 1024 * 1024;

// now + d, without running past the clock's range.
SteadyTime saturating_deadline(SteadyTime now, std::chrono::milliseconds d);

// A batch of messages that was not wholly sent: the first message the peer may not have
// received in full, and why.
struct SendFailure {
  std::size_t index = 0;
  std::string message;
};

struct ConnectFailure {
  bool timed_out = false;
  std::string message;
};

class WsConnection {
 public:
  enum class ReadKind {
    Text,     // a text message
    Other,    // a binary message
    End,      // the peer closed the connection
    Error,    // the read failed
    Timeout,  // nothing arrived before the deadline (the read stays pending)
    Broken,   // the peer broke the protocol or sent a message past kMaxWsMessageBytes: the
              // text says which; the connection is of no further use
  };
  struct ReadItem {
    ReadKind kind;
    std::string data;  // the message, or the error's text
  };

  virtual ~WsConnection() = default;

  // Opens the connection (TCP, TLS with certificate and host-name checks for wss, the
  // WebSocket handshake) before the deadline.
  static util::Result<std::unique_ptr<WsConnection>, ConnectFailure> connect(
      std::string_view url, SteadyTime deadline, const util::Clock& clock);

  // Sends one text message; fails at the deadline.
  virtual util::Result<void, std::string> send_text(std::string_view text, SteadyTime deadline) = 0;
  // Writes message `index` of a batch into `out`, which it finds empty.
  using MessageSource = std::function<void(std::size_t index, std::string& out)>;
  // Sends `count` messages in order, each as one text frame of its own, exactly as
  // `send_text` would, but coalesced into a few writes; each message is made only when its
  // write is being filled, and each write fails at the deadline that `deadline()` answers
  // when it begins. This one sends them one by one; connections override it.
  virtual util::Result<void, SendFailure> send_texts(std::size_t count, const MessageSource& message,
                                                     const std::function<SteadyTime()>& deadline);
  // Waits for the next message until the deadline.
  virtual ReadItem read(SteadyTime deadline) = 0;
  // Whether a message (or the end) is waiting to be taken by `read` at once.
  virtual bool readable() = 0;
  // Runs the connection's work until something happens, `wake` is called or the deadline
  // passes.
  virtual void wait(SteadyTime deadline) = 0;
  // Makes a `wait` on another thread return. Thread-safe.
  virtual void wake() = 0;
};

// Lets a test wrap every new connection (to inject a fault into a real one); nullptr
// restores plain connections.
using ConnectionWrapper = std::function<std::unique_ptr<WsConnection>(std::unique_ptr<WsConnection>)>;
void set_connection_wrapper(ConnectionWrapper wrapper);

// Lets a test see, or hold up, each host-name look-up: the hook runs on the look-up's own
// thread just before the system resolver. A numeric address is never looked up. nullptr
// removes it.
using LookupHook = std::function<void(const std::string& host)>;
void set_lookup_hook(LookupHook hook);

}  // namespace quilnex::api::quilnex
