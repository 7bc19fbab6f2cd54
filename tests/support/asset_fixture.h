// Asset tables made in the test from page texts, compressed as the build compresses them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/assets.h"

namespace quilnex::testing {

class TestAssets {
 public:
  // path -> content
  explicit TestAssets(std::map<std::string, std::string> files);
  const app::AssetTable& table() const { return *table_; }
  // Makes the compressed stream of `path` unreadable.
  void damage(const std::string& path);

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<unsigned char>> blobs_;
  std::vector<app::AssetEntry> entries_;
  std::unique_ptr<app::AssetTable> table_;
};

}  // namespace quilnex::testing
