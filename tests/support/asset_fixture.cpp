/*
 * Compresses page texts with Brotli and keeps the compressed bytes beside the table built from
 * them, so a test can corrupt them later.
 */
#include "support/asset_fixture.h"

#include <brotli/encode.h>

#include <stdexcept>

namespace quilnex::testing {

TestAssets::TestAssets(std::map<std::string, std::string> files) {
  for (auto& [path, content] : files) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t n = out.size();
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const std::uint8_t*>(content.data()), &n, out.data())) {
      throw std::runtime_error("brotli failed");
    }
    // The encoder took n as the buffer's capacity and left the compressed length in it.
    out.resize(n);
    paths_.push_back(path);
    blobs_.push_back(std::move(out));
  }
  // Entries are built only after both vectors stop growing, so reallocation cannot move what they
  // were made from.
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    entries_.push_back(app::AssetEntry{paths_[i], blobs_[i], files[paths_[i]].size()});
  }
  table_ = std::make_unique<app::AssetTable>(entries_);
}

void TestAssets::damage(const std::string& path) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i] != path) continue;
    // XOR changes every byte but keeps the length; a second call would restore the stream.
    for (std::size_t j = 0; j < blobs_[i].size(); ++j) blobs_[i][j] ^= 0x5a;
  }
}

}  // namespace quilnex::testing
