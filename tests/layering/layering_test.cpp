// The layering of src/: each folder includes headers of ours only from the folders its row
// allows (the rows of src/CMakeLists.txt, the arrows the libraries link along and that
// docs/architecture.md draws). The build compiles each library inside an include root that
// holds only what its rows reach and runs the checker (tools/layering_check.cpp) as a step;
// these tests run the checker over the tree as it stands and show it catches what it must.
// The shared state sits below the pipeline and the application shell: nothing it includes,
// directly or through other headers of ours, comes from app/ or pipeline/, so data flows one
// way (app → pipeline → state).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quilnex {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = fs::path(quilnex::testing::paths::fixtures()) / ".." / ".." / "src";

struct CheckerRun {
  int status = -1;
  std::string output;
};

CheckerRun run_checker(const fs::path& src, const fs::path& rows) {
  const std::string command = std::string("'") + quilnex::testing::paths::layering_check() + "' includes '" +
                              src.string() + "' '" + rows.string() + "' 2>&1";
  CheckerRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(Layering, EveryFolderIncludesOnlyTheFoldersItsRowAllows) {
  const CheckerRun run = run_checker(kSourceRoot, quilnex::testing::paths::layering_rows());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

// The rows run one way: no folder may reach itself through the folders it may include, so
// the libraries link without a cycle. The real rows pass; a table with a circle does not.
TEST(Layering, TheTableHasNoCycle) {
  const CheckerRun real = run_checker(kSourceRoot, quilnex::testing::paths::layering_rows());
  EXPECT_EQ(real.output.find("reaches itself"), std::string::npos) << real.output;

  quilnex::testing::TempDir dir;
  write_file(dir.path() / "src" / "a" / "a.h", "#pragma once\n");
  write_file(dir.path() / "rows.txt", "a: b\nb: c\nc: a\nd: e\n");
  const CheckerRun circle = run_checker(dir.path() / "src", dir.path() / "rows.txt");
  EXPECT_EQ(circle.status, 1);
  for (const char* folder : {"a", "b", "c"}) {
    EXPECT_NE(circle.output.find(std::string(folder) + ": reaches itself through the folders of its row"),
              std::string::npos)
        << circle.output;
  }
  EXPECT_NE(circle.output.find("d: its row names e, which has no row of its own"), std::string::npos) << circle.output;
}

// The project headers a file includes, in either form.
std::vector<std::string> includes_of(const fs::path& file) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*[<"]([^>"]+)[>"])re");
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
