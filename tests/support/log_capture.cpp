/*
 * Points the log at a growing memory buffer, and takes it off that stream before the stream is
 * closed and the buffer freed.
 */
#include "support/log_capture.h"

#include <cstdlib>

#include "logging/logging.h"

namespace quilnex::testing {

LogCapture::LogCapture() {
  stream_ = open_memstream(&buf_, &size_);
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &clock_, .console = stream_});
}

LogCapture::~LogCapture() {
  logging::init_logging(logging::LogConfig{.dir = {}, .clock = &util::system_clock(), .console = nullptr});
  std::fclose(stream_);
  std::free(buf_);
}

std::string LogCapture::text() {
  // open_memstream updates buf_ and size_ only on a flush.
  logging::flush();
  return std::string(buf_, size_);
}

}  // namespace quilnex::testing
