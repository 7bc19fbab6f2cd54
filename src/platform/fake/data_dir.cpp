/*
 * Saves the current data folder before installing the fake, so nested scopes must end in reverse
 * order.
 */
#include "platform/fake/data_dir.h"

#include <memory>

namespace quilnex::platform::fake {

ScopedDataDir::ScopedDataDir(std::optional<std::filesystem::path> where) : previous_(data_dir()) {
  set_data_dir(std::make_shared<FakeDataDir>(std::move(where)));
}

ScopedDataDir::~ScopedDataDir() { set_data_dir(previous_); }

}  // namespace quilnex::platform::fake
