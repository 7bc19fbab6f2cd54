#include "api/quilnex/client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "api/quilnex/internal.h"
#include "util/http.h"
#include "util/utf.h"

namespace quilnex::api::quilnex {

namespace json = util::json;

std::vector<std::string> drop_token_query_items(std::string_view query) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.starts_with("token=")) kept.emplace_back(item);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return kept;
}

std::string build_ws_url(std::string_view ws_url, std::string_view user_id) {
  std::string url;
  std::size_t q = ws_url.find('?');
  if (q == std::string_view::npos) {
    url = ws_url;
  } else {
    url = ws_url.substr(0, q);
    std::vector<std::string> items = drop_token_query_items(ws_url.substr(q + 1));
    if (!items.empty()) {
      url += '?';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) url += '&';
        url += items[i];
      }
    }
  }
  if (!user_id.empty()) {
    url += url.find('?') == std::string::npos ? "?user_id=" : "&user_id=";
    url += util::http::url_encode(user_id);
  }
  return url;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: each three input bytes take two look-ups.
struct Base64Pairs {
  char pairs[4096][2];
  constexpr Base64Pairs() : pairs() {
    for (int v = 0; v < 4096; ++v) {
      pairs[v][0] = kBase64Alphabet[v >> 6];
      pairs[v][1] = kBase64Alphabet[v & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  // The whole output is sized first and written through a pointer: this runs for every
  // audio chunk, so no per-character appends.
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, kBase64Pairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kBase64Pairs.pairs[v & 0xFFF], 2);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kBase64Alphabet[(v >> 18) & 63];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string start_message(std::string_view session_id, const StreamConfig& config) {
  json::Value hotwords = json::Value::array();
  for (const settings::AsrHotword& h : config.hotwords) hotwords.push_back(settings::to_json(h));
  json::Value hints = json::Value::object();
  hints.set("boosting_table_id", config.boosting_table_id);
  hints.set("hotwords", std::move(hotwords));
  json::Value audio = json::Value::object();
  audio.set("channels", 1);
  audio.set("codec", "pcm16");
  audio.set("frame_ms", 40);
  audio.set("locale", config.locale);
  audio.set("sample_rate", 16000);
  json::Value context = json::Value::object();
  context.set("host_app_name", config.host_app_name);
  context.set("host_app_package", config.host_app_package);
  context.set("scene_hint", config.scene_hint);
  json::Value msg = json::Value::object();
  msg.set("asr_hints", std::move(hints));
  msg.set("audio", std::move(audio));
  msg.set("context", std::move(context));
  msg.set("speech_session_id", session_id);
  msg.set("type", "start");
  return json::write(msg, {.sort_keys = true});
}

json::Value redact_tokens(json::Value v) {
  if (v.is_object()) {
    for (json::Member& m : v.as_object()) {
      std::string lower;
      for (char c : m.key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("token") != std::string::npos || lower.find("password") != std::string::npos) {
        m.value = json::Value("***");
      } else {
        m.value = redact_tokens(std::move(m.value));
      }
    }
  } else if (v.is_array()) {
    for (json::Value& e : v.as_array()) e = redact_tokens(std::move(e));
  } else if (v.is_string() && v.as_string().find("token=") != std::string::npos) {
    // An address carrying a token in its query.
    v = json::Value(without_token_items(v.as_string()));
  }
  return v;
}

}  // namespace quilnex::api::quilnex

namespace quilnex::api::quilnex {

std::string without_token_items(std::string_view url) { return build_ws_url(url, ""); }

namespace {

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[at + k])) != word[k]) return false;
  }
  return true;
}

// A byte that can belong to a credential written after "Bearer " or "token=": anything but
// blanks, controls and the delimiters that end a value in headers, queries, JSON and HTML.
bool in_credential(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return c > 0x20 && c != 0x7f && std::string_view("&\"'\\;,<>()").find(ch) == std::string_view::npos;
}

// Each secret as a text can hold it: as it is, and as a JSON string writes it (a secret
// with a quote or a backslash looks different inside a JSON answer).
std::vector<std::string> secret_forms(std::span<const std::string_view> secrets) {
  std::vector<std::string> forms;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    forms.emplace_back(secret);
    auto written = json::try_write(json::Value(std::string(secret)));
    if (!written || written->size() < 2) continue;
    std::string inner = written->substr(1, written->size() - 2);
    if (inner != secret) forms.push_back(std::move(inner));
  }
  return forms;
}

// The tail every quote shares: secrets masked, the cut, and the proof that no secret is
// left (a secret made of asterisks survives any masking, and then nothing is quoted).
std::string finish_quote(std::string_view text, const std::vector<std::string>& forms) {
  std::vector<std::string_view> views(forms.begin(), forms.end());
  // Masking stops a little past the quote's length: what follows would be cut anyway, and
  // the few bytes more let the cut find a character boundary.
  std::string masked = util::to_valid_utf8(mask_secrets(text, views, kErrorQuoteBytes + 8));
  std::string quote(util::utf8_prefix(masked, kErrorQuoteBytes));
  for (std::string_view secret : views) {
    if (quote.find(secret) != std::string::npos) return std::string();
  }
  return quote;
}

}  // namespace

std::string mask_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return mask_secrets(text, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

namespace {

// The places where one text occurs in another, found in linear time (Knuth, Morris and
// Pratt): comparing the needle at every byte would cost the product of both lengths, which
// for a long secret and a long answer runs into minutes. The starts are asked for in
// increasing order, and the haystack is read no further than the answer needs.
class Occurrences {
 public:
  Occurrences(std::string_view needle, std::string_view hay) : needle_(needle), hay_(hay), border_(needle.size(), 0) {
    for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      border_[i] = k;
    }
  }

  // Whether an occurrence starts at `at`; `at` never decreases from one call to the next.
  bool starts_at(std::size_t at) {
    if (!started_) {
      next_ = scan();
      started_ = true;
    }
    while (next_ < at) next_ = scan();  // npos ends it
    return next_ == at;
  }

 private:
  // The start of the next occurrence after the last one found, or npos.
  std::size_t scan() {
    while (pos_ < hay_.size()) {
      const char c = hay_[pos_++];
      while (matched_ > 0 && needle_[matched_] != c) matched_ = border_[matched_ - 1];
      if (needle_[matched_] == c) ++matched_;
      if (matched_ == needle_.size()) {
        matched_ = border_[matched_ - 1];
        return pos_ - needle_.size();
      }
    }
    return std::string_view::npos;
  }

  std::string_view needle_;
  std::string_view hay_;
  std::vector<std::size_t> border_;  // the longest proper border of each prefix
  std::size_t pos_ = 0;              // haystack bytes read
  std::size_t matched_ = 0;          // needle bytes matched at pos_
  std::size_t next_ = 0;             // the next start not yet passed, once started
  bool started_ = false;
};

}  // namespace

std::string mask_secrets(std::string_view text, std::span<const std::string_view> secrets, std::size_t max_out) {
  std::string out;
  out.reserve(std::min(text.size(), max_out));
  std::vector<Occurrences> found;
  std::vector<std::size_t> lengths;
  for (std::string_view secret : secrets) {
    if (secret.empty() || secret.size() > text.size()) continue;
    found.emplace_back(secret, text);
    lengths.push_back(secret.size());
  }
  std::size_t i = 0;
  // Copies `prefix_len` bytes, then replaces the credential after them when there is one.
  auto mask_after = [&](std::size_t prefix_len) {
    out.append(text.substr(i, prefix_len));
    i += prefix_len;
    std::size_t end = i;
    while (end < text.size() && in_credential(text[end])) ++end;
    if (end > i) out += "***";
    i = end;
  };
  // The longest secret found at `at`, so that one holding another is masked whole. Every
  // search is asked at every position the loop stops at, so none falls behind.
  auto secret_at = [&](std::size_t at) -> std::size_t {
    std::size_t longest = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (found[k].starts_at(at) && lengths[k] > longest) longest = lengths[k];
    }
    return longest;
  };
  while (i < text.size() && out.size() < max_out) {
    if (std::size_t n = secret_at(i); n > 0) {
      out += "***";
      i += n;
    } else if (starts_with_ignoring_case(text, i, "bearer") && i + 6 < text.size() &&
               (text[i + 6] == ' ' || text[i + 6] == '\t')) {
      std::size_t blanks = 6;
      while (i + blanks < text.size() && (text[i + blanks] == ' ' || text[i + blanks] == '\t')) ++blanks;
      mask_after(blanks);
    } else if (starts_with_ignoring_case(text, i, "token=")) {
      mask_after(6);
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string quote_error_body(std::string_view body, std::initializer_list<std::string_view> secrets) {
  std::string text = util::to_valid_utf8(body.substr(0, util::http::kMaxErrorBodyBytes));
  if (auto parsed = json::parse(text)) {
    if (auto written = json::try_write(redact_tokens(std::move(parsed).value()))) text = std::move(written).value();
  }
  return finish_quote(text, secret_forms(std::span<const std::string_view>(secrets.begin(), secrets.size())));
}

std::string quote_text(std::string_view text, std::span<const std::string_view> secrets) {
  return finish_quote(util::to_valid_utf8(text.substr(0, util::http::kMaxErrorBodyBytes)), secret_forms(secrets));
}

std::string quote_answer(const json::Value& answer, std::initializer_list<std::string_view> secrets) {
  auto written = json::try_write(redact_tokens(answer));
  return finish_quote(written ? util::to_valid_utf8(*written) : std::string(),
                      secret_forms(std::span<const std::string_view>(secrets.begin(), secrets.size())));
}

}  // namespace quilnex::api::quilnex
