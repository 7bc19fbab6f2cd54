/*
 * Turns system error codes into an Error's kind and words, and joins an Error's layers into one
 * line for display. error_from takes the kind from kind_of and the words from the code's own
 * message. Both stream operators go through text() and kind_name, so printed output matches what
 * those return.
 */
#include "util/error.h"

#include <ostream>

namespace quilnex::util {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "i/o";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Malformed: return "malformed";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Other: break;
  }
  return "other";
}

ErrorKind kind_of(const std::error_code& code) {
  // Numbers mean something only within their category, so a code from another one (a stream's or a
  // future's) is not read as an errno value.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return ErrorKind::Other;
  }
  switch (static_cast<std::errc>(code.value())) {
    case std::errc::no_such_file_or_directory:
    case std::errc::no_such_device_or_address: return ErrorKind::NotFound;
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
    case std::errc::read_only_file_system:
    case std::errc::connection_refused: return ErrorKind::Refused;
    case std::errc::device_or_resource_busy:
    case std::errc::resource_unavailable_try_again:
    case std::errc::text_file_busy: return ErrorKind::Busy;
    case std::errc::timed_out: return ErrorKind::TimedOut;
    // Any other number counts as Io, even 0, the value of a code that reports success.
    default: return ErrorKind::Io;
  }
}

Error error_from(const std::error_code& code) { return Error(kind_of(code), code.message()); }

std::string Error::text() const {
  std::size_t size = what_.size();
  // The 2 is for ": ", so "Failed to insert history" (24) around "database is locked" (18)
  // reserves 44.
  for (const std::string& layer : context_) size += layer.size() + 2;
  std::string out;
  out.reserve(size);
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += what_;
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text(); }
std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << kind_name(kind); }

}  // namespace quilnex::util
