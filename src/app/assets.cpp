/*
 * Turns a page request's path into bytes and a content type, and builds the policy text that goes
 * with them. A request is decoded into a path, the path into a list of candidate keys, and the
 * first key in the table is decompressed and typed. The table keeps only a sorted index over
 * entries it does not own, so those must outlive it and every pointer it hands out. Nothing is
 * cached: each request decompresses its entry again.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "logging/logging.h"
#include "quilnex/content_policy.h"
#include "util/percent.h"

namespace quilnex::app {
namespace {

constexpr std::string_view kTarget = logging::targets::kProgram;

// Looks at the last segment only: "v1.2/settings" has no extension, "v1/app.js" has one.
bool has_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only `s` is lowered, so `suffix` must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {
  order_.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order_[i] = i;
  // Sorts positions instead of entries, which stay in their given order; find() searches with the
  // same comparison and depends on it.
  std::sort(order_.begin(), order_.end(),
            [&](std::size_t a, std::size_t b) { return entries_[a].path < entries_[b].path; });
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(order_.begin(), order_.end(), path,
                             [&](std::size_t i, std::string_view p) { return entries_[i].path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different path
  // or the end.
  if (it == order_.end() || entries_[*it].path != path) return nullptr;
  return &entries_[*it];
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  auto bytes = brotli_decompress(e->compressed, e->size);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

util::Result<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed,
                                                         std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return util::unexpected(std::string("out of memory"));
  std::string out;
  // At least 64 bytes, so the doubling below always grows the buffer. With no hint and 10
  // compressed bytes the sizes run 64, 128, 256; a correct hint needs no regrowth.
  out.resize(std::max<std::size_t>(size_hint, std::max<std::size_t>(compressed.size(), 64)));
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t produced = 0;
  BrotliDecoderResult r;
  for (;;) {
    std::size_t available_out = out.size() - produced;
    // Taken afresh on each pass, because resize() may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
    r = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  std::string error;
  if (r == BROTLI_DECODER_RESULT_ERROR) {
    // The input was handed over whole, so a decoder still asking for more means a truncated
    // stream, and bytes left after success mean trailing data. The error text is fetched while the
    // decoder still exists.
    error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (r != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    error = "truncated or trailing data";
  }
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return util::unexpected(std::move(error));
  out.resize(produced);
  return out;
}

std::string content_type_for(std::string_view request_path, std::string_view bytes) {
  // Comes before the look at the bytes, so an SVG keeps its type whatever it opens with.
  if (ends_with_ci(request_path, ".svg")) return "image/svg+xml";
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (bytes.substr(0, kPng.size()) == kPng) return "image/png";
  std::size_t start = bytes.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos) {
    // 14 is the length of "<!doctype html", the longer of the two openings. This check is what
    // types /index.html correctly when it answers a path without an extension.
    std::string head = lower(bytes.substr(start, 14));
    if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  }
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr std::array<Ext, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  for (const Ext& e : kTypes) {
    if (ends_with_ci(request_path, e.ext)) return std::string(e.type);
  }
  return "application/octet-stream";
}

util::Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Dropped before decoding, so a final "%2F" is not taken for the trailing slash.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  auto decoded = util::percent_decode(raw, {.strict = true});
  if (!decoded) {
    logging::error(kTarget, "asset not found: {}", logging::escape_control(request_path));
    return util::unexpected("asset not found: " + std::string(request_path));
  }
  std::string path = *decoded;
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  std::vector<std::string> candidates{"/" + path};
  // "settings" tries /settings, /settings.html, /settings/index.html, then /index.html. A path
  // with an extension is tried only as itself, so an unknown script fails instead of getting a
  // page.
  if (!has_extension(path)) {
    candidates.push_back("/" + path + ".html");
    candidates.push_back("/" + path + "/index.html");
    candidates.push_back("/index.html");
  }
  for (const std::string& key : candidates) {
    const AssetEntry* e = table.find(key);
    if (!e) {
      logging::debug(kTarget, "asset {} not in the table", logging::escape_control(key));
      continue;
    }
    auto bytes = brotli_decompress(e->compressed, e->size);
    if (!bytes) {
      logging::error(kTarget, "asset damaged: {} ({})", key, bytes.error());
      return util::unexpected("asset damaged: " + key);
    }
    ServedAsset served{key, std::move(bytes).value(), {}};
    // Typed by the requested path, not by the key that answered.
    served.content_type = content_type_for(path, served.bytes);
    return served;
  }
  logging::error(kTarget, "asset not found: {}", logging::escape_control(path));
  return util::unexpected("asset not found: " + path);
}

std::string origin_of(std::string_view url) {
  std::string_view rest;
  std::string scheme;
  if (url.starts_with("https://")) { scheme = "https://"; rest = url.substr(8); }
  else if (url.starts_with("http://")) { scheme = "http://"; rest = url.substr(7); }
  else return {};
  std::size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  // These characters would end a source or a directive once the origin stands in a policy.
  if (host.empty() || host.find_first_of(" ;'\"\r\n\t,") != std::string_view::npos) return {};
  // Drops user information up to the last "@"; the port stays, and letter case is evened out.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return scheme + lower(host);
}

std::string content_security_policy(std::string_view connect_origin) {
  std::string policy = generated::kContentPolicyTemplate;
  constexpr std::string_view kSlot = "{connect}";
  std::string connect = connect_origin.empty() ? "'none'" : std::string(connect_origin);
  // The search resumes behind the inserted text, so that text is never scanned for the slot again.
  for (auto at = policy.find(kSlot); at != std::string::npos; at = policy.find(kSlot, at + connect.size())) {
    policy.replace(at, kSlot.size(), connect);
  }
  return policy;
}

}  // namespace quilnex::app
