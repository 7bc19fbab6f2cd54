// The logger's two outputs: the console, written so that a reader who stops reading never
// holds the writer up, and the log file, rotated when it has grown and kept only when it is a
// regular file. Only the writer thread (and init_logging, under the output lock) uses them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "util/fd.h"

namespace quilnex::logging::detail {

// The console output. A stream with a file descriptor is written so that a reader who
// stops reading never holds the writer up: a pipe or terminal through a non-blocking
// description of its own (the shared one stays as it is for everyone else), a socket
// with MSG_DONTWAIT. A line that does not fit is dropped; one that fitted in part is
// finished before any later line, so lines never mix.
class Console {
 public:
  ~Console() { close_own(); }

  void open(std::FILE* stream);
  void write(const std::string& line);
  void flush();

 private:
  // Writes what fits without waiting; the number of bytes written.
  std::size_t put(const char* data, std::size_t size);
  void close_own();

  std::FILE* stream_ = nullptr;
  int fd_ = -1;
  // A description of our own of the console, when one could be opened; fd_ is it then.
  util::UniqueFd own_;
  bool socket_ = false;
  bool poll_first_ = false;
  std::string pending_;
};

// The log file `path` in `dir` (made private first), opened for appending; the file is
// moved to "<path>.old" first when it is larger than kRotateAboveBytes. Null when it cannot
// be opened or is no regular file.
std::FILE* open_log_file(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace quilnex::logging::detail
