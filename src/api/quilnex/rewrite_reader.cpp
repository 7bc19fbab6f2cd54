/*
 * Turns the bytes of a streamed answer into one polished text. feed() cuts the pieces into lines
 * and passes each to handle(), which acts on the JSON events and collects deltas, a final text or
 * a server error for result() to choose from. Limit failures go only to read_error_, which
 * result() does not consult, so a caller has to ask read_error() as well.
 */
#include "api/quilnex/rewrite_reader.h"

#include <algorithm>

#include "api/quilnex/internal.h"
#include "logging/logging.h"
#include "util/json.h"
#include "util/utf.h"

namespace quilnex::api::quilnex {

namespace json = util::json;

bool RewriteReader::feed(std::string_view piece) {
  std::size_t scanned = pending_.size();
  pending_.append(piece);
  std::size_t start = 0;
  for (;;) {
    // With "ab" pending and "c\nd" arriving, the search starts at 2 and finds the line feed at 3,
    // then goes on from 4; three bytes are counted, exactly the new ones.
    const std::size_t from = std::max(start, scanned);
    std::size_t lf = pending_.find('\n', from);
    scanned_total_ += (lf == std::string::npos ? pending_.size() : lf + 1) - from;
    if (lf == std::string::npos) break;
    if (lf - start > kLongestRewriteLine) return too_long();
    // Repaired per whole line, so a character split between two pieces is joined first.
    std::string line = util::to_valid_utf8(std::string_view(pending_).substr(start, lf - start));
    start = lf + 1;
    if (!handle(util::trim_unicode_white_space(line)) || read_error_) {
      pending_.clear();
      return false;
    }
  }
  // Erased once after the loop, so many short lines in a piece do not each shift the rest.
  pending_.erase(0, start);
  if (pending_.size() > kLongestRewriteLine) return too_long();
  return true;
}

util::Result<std::string, std::string> RewriteReader::result(std::string_view request_id,
                                                             std::string_view session_token) const {
  if (error_) return util::unexpected("润色服务错误: " + quote_error_body(*error_, {session_token}));
  // A server error beats any text, and a final text beats the joined deltas.
  std::string out = final_ ? *final_ : std::string(util::trim_unicode_white_space(deltas_));
  if (out.empty()) return util::unexpected(std::string("润色结果为空"));
  logging::info(kTarget, "[Quilnex Rewrite] done: {} chars, requestId={}", util::utf8_char_count(out), request_id);
  return out;
}

bool RewriteReader::handle(std::string_view line) {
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
      // deltas_ never exceeds the limit, so the subtraction cannot wrap: at 4194300 bytes, 4 more
      // fit and 5 stop the reading.
      if (text->as_string().size() > kLongestRewriteText - deltas_.size()) {
        read_error_ = "the polished text is longer than " + std::to_string(kLongestRewriteText) + " bytes";
        return true;
      }
      deltas_ += text->as_string();
      if (emit_) emit_("polish-streaming", json::Value(text->as_string()));
    }
  } else if (t == "final") {
    if (text && text->is_string() && !text->as_string().empty()) {
      final_ = text->as_string();
    } else {
      // An empty final withdraws an earlier one, so result() falls back to the deltas.
      final_.reset();
    }
  } else if (t == "error") {
    error_ = text && text->is_string() ? text->as_string() : std::string("润色服务错误");
  }
  return true;
}

bool RewriteReader::too_long() {
  pending_.clear();
  read_error_ = "a line of the answer is longer than " + std::to_string(kLongestRewriteLine) + " bytes";
  return false;
}

}  // namespace quilnex::api::quilnex
