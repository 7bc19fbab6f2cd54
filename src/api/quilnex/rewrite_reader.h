// The reader of the rewrite answer: server-sent-event lines, handled as they arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/quilnex/client.h"
#include "util/result.h"

namespace quilnex::api::quilnex {

// The longest line of the rewrite answer that is read; a longer one ends the reading.
inline constexpr std::size_t kLongestRewriteLine = 1 << 20;
// The longest polished text the deltas may join to: a polish is about as long as its
// transcript, and a stream past this is no polish of a dictation.
inline constexpr std::size_t kLongestRewriteText = 4 << 20;
// The whole answer, with its event framing and any lines that are skipped.
inline constexpr std::size_t kLongestRewriteAnswer = 4 * kLongestRewriteText;

// Reads the rewrite answer line by line as it arrives; each delta is emitted as
// "polish-streaming" when its line is complete.
class RewriteReader {
 public:
  explicit RewriteReader(const Emit& emit) : emit_(emit) {}

  // Takes the next piece of the body; false once "done" was read, or a line or the joined
  // text ran too long. Each byte is looked at once: the search for a line feed goes on
  // where the last piece left it.
  bool feed(std::string_view piece);

  // Why the reading stopped early, when a line or the joined text ran too long.
  const std::optional<std::string>& read_error() const { return read_error_; }

  // The polished text once the answer has ended. `session_token` is masked where the
  // server's error text quotes it.
  util::Result<std::string, std::string> result(std::string_view request_id, std::string_view session_token) const;

  // How many bytes the search for line feeds has looked at so far.
  std::size_t bytes_scanned() const { return scanned_total_; }

 private:
  // Handles one line; false at "done".
  bool handle(std::string_view line);
  bool too_long();

  const Emit& emit_;
  std::optional<std::string> read_error_;
  std::string pending_;
  std::string deltas_;
  std::optional<std::string> final_;
  std::optional<std::string> error_;
  std::size_t scanned_total_ = 0;
};

}  // namespace quilnex::api::quilnex
