// What went wrong: a kind that callers branch on, and the words a person reads, built up
// from the failure's own words and what each step around it was doing. The words are put
// together only where a page or the log shows them (text()).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quilnex::util {

enum class ErrorKind {
  Io,           // reading or writing a file, a socket or a device failed
  Busy,         // somebody else holds what was asked for (a database locked by another program)
  TimedOut,     // no answer within the time given
  Refused,      // understood and refused: no access, a read-only file, a peer saying no
  Malformed,    // not what it must be: a damaged file, a file that is not a database, bad text
  NotFound,     // what was asked for is not there
  Unavailable,  // not ready to be used (yet): a database still opening
  Other,        // none of these
};

// The kind's name in lower case ("busy", "not found"), for tests' and log messages.
std::string_view kind_name(ErrorKind kind);

class Error {
 public:
  // An empty error of kind Other (what a succeeded Result<void> holds).
  Error() = default;
  Error(ErrorKind kind, std::string what) : kind_(kind), what_(std::move(what)) {}

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The failure's own words ("database is locked").
  const std::string& what() const { return what_; }
  // Adds what the failing step was doing ("Failed to insert history"): each call adds an
  // outer layer, shown before the earlier ones.
  Error& context(std::string doing) & {
    context_.push_back(std::move(doing));
    return *this;
  }
  Error&& context(std::string doing) && { return std::move(context(std::move(doing))); }
  // The layers, innermost first.
  const std::vector<std::string>& layers() const { return context_; }

  // The words for a page or the log: each layer outermost first, each followed by ": ",
  // then the failure's own words ("Failed to insert history: database is locked").
  std::string text() const;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string what_;
  std::vector<std::string> context_;
};

// A system error as an Error: its kind from the error number (no such file: NotFound; no
// access or a read-only file system: Refused; ...), its words the code's message.
ErrorKind kind_of(const std::error_code& code);
Error error_from(const std::error_code& code);

// Write text() and kind_name(), for test failure messages.
std::ostream& operator<<(std::ostream& out, const Error& e);
std::ostream& operator<<(std::ostream& out, ErrorKind kind);

}  // namespace quilnex::util
