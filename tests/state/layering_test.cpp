// The shared state sits below the pipeline and the application shell: nothing it includes,
// directly or through other headers of ours, comes from app/ or pipeline/, so data flows
// one way (app → pipeline → state).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include "support/test_paths.h"

namespace quilnex {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = fs::path(quilnex::testing::paths::fixtures()) / ".." / ".." / "src";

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
