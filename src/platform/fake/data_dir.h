// A data folder that tests place where they like (or take away).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/data_dir.h"

namespace quilnex::platform::fake {

class FakeDataDir final : public DataDir {
 public:
  explicit FakeDataDir(std::optional<std::filesystem::path> where) : where_(std::move(where)) {}
  std::optional<std::filesystem::path> location() const override { return where_; }

 private:
  std::optional<std::filesystem::path> where_;
};

// Points the process-wide data folder at `where` for the life of the object, then puts
// back the one before.
class ScopedDataDir {
 public:
  explicit ScopedDataDir(std::optional<std::filesystem::path> where);
  ~ScopedDataDir();
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

 private:
  std::shared_ptr<const DataDir> previous_;
};

}  // namespace quilnex::platform::fake
