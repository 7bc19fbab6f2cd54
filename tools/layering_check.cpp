// The layering checker, run as a build step (cmake/layering.cmake).
//
//   quilnex_layering_check includes <src folder> <rows file>
//     Every .h and .cpp under the src folder includes headers of src/ only from its own folder
//     and the folders of its row. An include is resolved as the compiler resolves it: a quoted
//     name against the including file's folder first, then against src/; an angled name
//     against src/ alone. The rows file holds one "folder: folder folder ..." line a folder
//     ("." is the src folder itself); the rows may not run in a circle.
//
//   quilnex_layering_check symbols <nm> <links file>
//     Every symbol a library leaves undefined and another of ours defines is defined in a
//     library it links, directly or through those. The links file holds one
//     "name archive: name name ..." line a library.
//
// Each finding is printed as "file:line: ..." or "library: ..."; the exit status is 1 when
// there is one, 2 when the input cannot be read.
#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Rows = std::map<std::string, std::vector<std::string>>;

[[noreturn]] void unreadable(const std::string& what) {
  std::cerr << "quilnex_layering_check: " << what << "\n";
  std::exit(2);
}

// "name: a b c" lines, the name being everything before the last ": ".
Rows read_rows(const fs::path& file) {
  std::ifstream in(file);
  if (!in) unreadable("cannot read " + file.string());
  Rows rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) unreadable(file.string() + ": a line without ':': " + line);
    std::vector<std::string>& row = rows[line.substr(0, colon)];
    std::istringstream words(line.substr(colon + 1));
    for (std::string w; words >> w;) row.push_back(w);
  }
  return rows;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "nothing" : out;
}

// Every name reached from `start` along the rows (`start` only if through a circle).
std::set<std::string> reach(const Rows& rows, const std::string& start) {
  std::set<std::string> reached;
  std::vector<std::string> todo;
  if (const auto it = rows.find(start); it != rows.end()) todo = it->second;
  while (!todo.empty()) {
    const std::string next = todo.back();
    todo.pop_back();
    if (!reached.insert(next).second) continue;
    if (const auto it = rows.find(next); it != rows.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
  return reached;
}

int check_rows(const Rows& rows, const std::string& kind) {
  int findings = 0;
  for (const auto& [name, row] : rows) {
    for (const std::string& used : row) {
      if (!rows.contains(used)) {
        std::cout << name << ": its row names " << used << ", which has no row of its own\n";
        ++findings;
      }
    }
    if (reach(rows, name).contains(name)) {
      std::cout << name << ": reaches itself through the " << kind << " of its row\n";
      ++findings;
    }
  }
  return findings;
}

std::string folder_of(const fs::path& relative) {
  const std::string parent = relative.parent_path().generic_string();
  return parent.empty() ? "." : parent;
}

// The file of src/ an include names, as the compiler finds it; empty when it names none (a
// system header, a generated one).
fs::path resolve(const fs::path& src, const fs::path& including, char opener, const std::string& name) {
  std::vector<fs::path> candidates;
  if (opener == '"') candidates.push_back(including.parent_path() / name);
  candidates.push_back(src / name);
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    const fs::path found = fs::weakly_canonical(candidate, ec);
    const fs::path relative = found.lexically_relative(src);
    if (!relative.empty() && *relative.begin() != "..") return relative;
    return {};  // found outside src/: not ours to judge
  }
  return {};
}

int check_includes(const fs::path& src_given, const fs::path& rows_file) {
  const fs::path src = fs::weakly_canonical(src_given);
  if (!fs::is_directory(src)) unreadable("no folder " + src_given.string());
  const Rows rows = read_rows(rows_file);
  int findings = check_rows(rows, "folders");
  // The directive alone, in any spacing; a comment after it does not matter.
  static const std::regex directive(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
    ++files;
    const fs::path relative = path.lexically_relative(src);
    const std::string folder = folder_of(relative);
    const auto row = rows.find(folder);
    if (row == rows.end()) {
      std::cout << relative.generic_string() << ":1: the folder " << folder << " has no layering row\n";
      ++findings;
      continue;
    }
    std::ifstream in(path);
    std::string line;
    std::smatch m;
    for (int number = 1; std::getline(in, line); ++number) {
      if (!std::regex_search(line, m, directive)) continue;
      const char opener = m[1].str()[0];
      const std::string name = m[2];
      const fs::path target = resolve(src, path, opener, name);
      if (target.empty()) continue;
      const std::string to = folder_of(target);
      if (to == folder || std::find(row->second.begin(), row->second.end(), to) != row->second.end()) continue;
      const std::string shown = opener == '"' ? "\"" + name + "\"" : "<" + name + ">";
      std::cout << relative.generic_string() << ":" << number << ": includes " << shown << " ("
                << target.generic_string() << "), which " << folder << "/ may not include (its row: "
                << listed(row->second) << ")\n";
      ++findings;
    }
  }
  if (files == 0) unreadable("no .h or .cpp under " + src.string());
  return findings;
}

std::string demangled(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? text.get() : symbol;
}

struct Symbols {
  std::set<std::string> defined;  // strongly
  std::set<std::string> weak;
  std::set<std::string> undefined;
};

// The external symbols of an archive, through `nm -g -P` (name, type, value, size).
Symbols symbols_of(const std::string& nm, const std::string& archive) {
  const std::string command = "'" + nm + "' -g -P '" + archive + "' 2>/dev/null";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) unreadable("cannot run " + nm);
  Symbols out;
  std::string text;
  char buffer[1 << 16];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || type.size() != 1 || name.back() == ':') continue;
    // U: undefined. A library owns a symbol it defines strongly (text, data, read-only data,
    // common, indirect); a weak or unique definition is an inline function's or a template's,
    // which any user of the header (an outside library's among them) may make its own copy of.
    if (type == "U") {
      out.undefined.insert(name);
    } else if (std::string_view("TDBRGSCAi").find(type[0]) != std::string_view::npos) {
      out.defined.insert(name);
    } else if (type != "w" && type != "v") {
      out.weak.insert(name);
    }
  }
  return out;
}

// The symbols of an archive as `symbols_of` reads them, kept beside the links file and read
// again while the archive's size and time are the same: one library rebuilt costs one nm.
Symbols cached_symbols_of(const std::string& nm, const fs::path& archive, const fs::path& cache_dir) {
  const std::string stamp = std::to_string(fs::file_size(archive)) + " " +
                            std::to_string(fs::last_write_time(archive).time_since_epoch().count());
  const fs::path cache = cache_dir / (archive.filename().string() + ".symbols");
  {
    std::ifstream in(cache);
    std::string first;
    if (in && std::getline(in, first) && first == stamp) {
      Symbols out;
      std::string kind, name;
      while (in >> kind >> name) {
        (kind == "D" ? out.defined : kind == "W" ? out.weak : out.undefined).insert(name);
      }
      return out;
    }
  }
  Symbols out = symbols_of(nm, archive.string());
  fs::create_directories(cache_dir);
  const fs::path partial = cache.string() + ".partial";
  {
    std::ofstream write(partial);
    write << stamp << "\n";
    for (const std::string& n : out.defined) write << "D " << n << "\n";
    for (const std::string& n : out.weak) write << "W " << n << "\n";
    for (const std::string& n : out.undefined) write << "U " << n << "\n";
  }
  fs::rename(partial, cache);
  return out;
}

int check_symbols(const std::string& nm, const fs::path& links_file) {
  Rows uses;
  std::map<std::string, std::string> archives;
  for (const auto& [head, row] : read_rows(links_file)) {
    const auto space = head.find(' ');
    if (space == std::string::npos) unreadable(links_file.string() + ": no archive for " + head);
    uses[head.substr(0, space)] = row;
    archives[head.substr(0, space)] = head.substr(space + 1);
  }
  int findings = check_rows(uses, "libraries");
  std::map<std::string, Symbols> symbols;
  for (const auto& [library, archive] : archives) {
    if (!fs::exists(archive)) unreadable("no archive " + archive);
    symbols[library] = cached_symbols_of(nm, archive, links_file.parent_path() / "symbols");
  }
  std::map<std::string, std::vector<std::string>> definers;
  for (const auto& [library, s] : symbols) {
    for (const std::string& name : s.defined) definers[name].push_back(library);
  }
  for (const auto& [library, s] : symbols) {
    const std::set<std::string> linked = reach(uses, library);
    // One finding per library it reaches wrongly, with the first symbol that shows it.
    std::map<std::string, std::string> wrong;
    for (const std::string& name : s.undefined) {
      if (s.defined.contains(name) || s.weak.contains(name)) continue;
      const auto found = definers.find(name);
      if (found == definers.end()) continue;  // not ours: a system library's
      bool ok = false;
      for (const std::string& d : found->second) ok = ok || linked.contains(d);
      if (!ok && !wrong.contains(found->second.front())) wrong[found->second.front()] = name;
    }
    for (const auto& [other, name] : wrong) {
      std::cout << library << ": uses " << demangled(name) << " of " << other << ", which it does not link (it links "
                << listed(uses[library]) << ")\n";
      ++findings;
    }
  }
  return findings;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int findings = 0;
  if (args.size() == 3 && args[0] == "includes") {
    findings = check_includes(args[1], args[2]);
  } else if (args.size() == 3 && args[0] == "symbols") {
    findings = check_symbols(args[1], args[2]);
  } else {
    std::cerr << "usage: quilnex_layering_check includes <src folder> <rows file>\n"
                 "       quilnex_layering_check symbols <nm> <links file>\n";
    return 2;
  }
  if (findings > 0) std::cout << findings << " layering finding" << (findings == 1 ? "" : "s") << "\n";
  return findings > 0 ? 1 : 0;
}
