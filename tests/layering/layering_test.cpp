// The layering of src/: each folder includes headers of ours only from the folders the table
// below allows it, the same arrows the libraries of src/CMakeLists.txt link along (and that
// docs/architecture.md draws). A new folder needs its row. The shared state sits below the
// pipeline and the application shell: nothing it includes, directly or through other headers
// of ours, comes from app/ or pipeline/, so data flows one way (app → pipeline → state).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include "support/test_paths.h"

namespace quilnex {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = fs::path(quilnex::testing::paths::fixtures()) / ".." / ".." / "src";

// Folder of src/ → the other folders whose headers its files may include. "." is src/ itself
// (the two programs' main files). A folder always includes its own headers.
const std::map<std::string, std::set<std::string>>& allowed_includes() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"util", {}},
      {"logging", {"util"}},
      {"platform", {"util"}},
      {"platform/linux", {"platform", "logging", "util"}},
      {"platform/fake", {"platform", "util"}},
      {"settings", {"platform", "logging", "util"}},
      {"history", {"platform", "logging", "util"}},
      {"audio", {"platform", "logging", "util"}},
      {"api/quilnex", {"settings", "logging", "util"}},
      {"hotkey", {"settings", "platform", "logging", "util"}},
      {"context", {"settings", "platform", "logging", "util"}},
      {"templates", {"context", "platform", "logging", "util"}},
      {"injection", {"context", "hotkey", "platform", "logging", "util"}},
      {"analytics", {"logging", "util"}},
      {"auth", {"analytics", "api/quilnex", "settings", "platform", "logging", "util"}},
      {"state",
       {"auth", "analytics", "api/quilnex", "audio", "history", "hotkey", "settings", "logging", "util"}},
      {"pipeline",
       {"state", "injection", "context", "auth", "api/quilnex", "audio", "history", "settings", "platform",
        "logging", "util"}},
      {"app",
       {"pipeline", "state", "injection", "templates", "context", "hotkey", "auth", "analytics", "api/quilnex",
        "audio", "history", "settings", "platform", "logging", "util"}},
      {".", {"app", "platform", "logging", "util"}},
  };
  return table;
}

// The project headers a file includes by `#include "..."`.
std::vector<std::string> includes_of(const fs::path& file) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, include_line)) out.push_back(m[1]);
  }
  return out;
}

// Every project header reached from `start`, with the chain that reached it.
std::vector<std::pair<std::string, std::string>> reached_from(const fs::path& start) {
  std::vector<std::pair<std::string, std::string>> reached;
  std::set<std::string> seen;
  std::vector<std::pair<fs::path, std::string>> todo{{start, start.filename().string()}};
  while (!todo.empty()) {
    auto [file, chain] = todo.back();
    todo.pop_back();
    for (const std::string& inc : includes_of(file)) {
      if (!fs::exists(kSourceRoot / inc) || !seen.insert(inc).second) continue;
      reached.emplace_back(inc, chain + " -> " + inc);
      todo.emplace_back(kSourceRoot / inc, chain + " -> " + inc);
    }
  }
  return reached;
}

bool is_source(const fs::path& p) { return p.extension() == ".cpp" || p.extension() == ".h"; }

std::string folder_of(const fs::path& relative) {
  const std::string parent = relative.parent_path().generic_string();
  return parent.empty() ? "." : parent;
}

std::string listed(const std::set<std::string>& folders) {
  std::string out;
  for (const std::string& f : folders) out += (out.empty() ? "" : ", ") + f;
  return out.empty() ? "nothing" : out;
}

TEST(Layering, EveryFolderIncludesOnlyTheFoldersItsRowAllows) {
  const auto& table = allowed_includes();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceRoot)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    ++files;
    const fs::path relative = fs::relative(entry.path(), kSourceRoot);
    const std::string folder = folder_of(relative);
    const auto row = table.find(folder);
    if (row == table.end()) {
      ADD_FAILURE() << relative.generic_string() << ": the folder " << folder << " has no row in the layering table";
      continue;
    }
    for (const std::string& inc : includes_of(entry.path())) {
      // Only headers of src/: the generated ones (quilnex/deployment.h) serve every folder.
      if (!fs::exists(kSourceRoot / inc)) continue;
      const std::string to = folder_of(inc);
      EXPECT_TRUE(to == folder || row->second.contains(to))
          << relative.generic_string() << " includes \"" << inc << "\": " << folder << "/ may include "
          << listed(row->second);
    }
  }
  EXPECT_GT(files, 0);
}

// The table itself runs one way: no folder may reach itself through the folders it may
// include, so the libraries link without a cycle.
TEST(Layering, TheTableHasNoCycle) {
  const auto& table = allowed_includes();
  for (const auto& [start, direct] : table) {
    std::set<std::string> reached;
    std::vector<std::string> todo(direct.begin(), direct.end());
    while (!todo.empty()) {
      const std::string next = todo.back();
      todo.pop_back();
      if (!reached.insert(next).second) continue;
      ASSERT_TRUE(table.contains(next)) << start << " may include " << next << ", which has no row";
      for (const std::string& f : table.at(next)) todo.push_back(f);
    }
    EXPECT_FALSE(reached.contains(start)) << start << " reaches itself through the folders it may include";
  }
}

TEST(SharedStateLayering, ReachesNeitherTheShellNorThePipeline) {
  ASSERT_TRUE(fs::exists(kSourceRoot / "state" / "app_state.h"));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(kSourceRoot / "state")) {
    ++files;
    for (const auto& [header, chain] : reached_from(entry.path())) {
      EXPECT_FALSE(header.starts_with("app/") || header.starts_with("pipeline/")) << chain;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quilnex
