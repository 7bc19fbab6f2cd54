// The pages built into the executable: each file Brotli-compressed, found by its path, and
// the answers the windows' page requests get.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quilnex::app {

struct AssetEntry {
  std::string_view path;  // begins with "/"
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // decompressed
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries);
  const AssetEntry* find(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // The decompressed bytes of `path`; nothing when the path is not in the table or its
  // stream is damaged.
  std::optional<std::string> get(std::string_view path) const;

 private:
  std::span<const AssetEntry> entries_;
  std::vector<std::size_t> order_;  // indices sorted by path
};

// The table generated from the pages at build time.
const AssetTable& embedded_assets();

// A Brotli stream's content, or an error for a damaged or truncated one.
util::Result<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed,
                                                         std::size_t size_hint = 0);

struct ServedAsset {
  std::string path;  // the entry that answered
  std::string bytes;
  std::string content_type;
};

// Answers a page request's path: "" and "/" give /index.html; one trailing "/" is dropped;
// the path is percent-decoded; a path without an extension falls back to path + ".html",
// path + "/index.html" and then /index.html. Fails with "asset not found: {}" or, for an
// entry that cannot be decompressed, "asset damaged: {}" (never another page's bytes).
util::Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path);

// The type of served bytes: by their opening bytes (PNG, HTML documents), else by the
// requested path's extension; "application/octet-stream" for an unknown or missing one.
std::string content_type_for(std::string_view request_path, std::string_view bytes);

// The policy every page response carries; `connect_origin` is the backend's origin
// (nothing when there is none).
std::string content_security_policy(std::string_view connect_origin);
// "scheme://host[:port]" of an http(s) address, or "" when it is not one.
std::string origin_of(std::string_view url);

}  // namespace quilnex::app
