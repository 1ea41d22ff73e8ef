/*
 * Builds error values, renders them as text and classifies errno numbers. The && methods change a
 * temporary in place and move it out, so they chain onto the expression that creates the error.
 */
#include "core/kresult.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kavex {

// Not constexpr, so a non-negative value in a constant expression fails to compile instead of
// aborting at run time.
void NegativeI8::abort_non_negative() {
  std::fputs("Non-negative value used in NegativeI8\n", stderr);
  std::fflush(stderr);
  std::abort();
}

KError::KError(std::string message, std::source_location location, NegativeI8 errno_value)
    : message_(std::move(message)),
      file_(location.file_name()),
      line_(location.line()),
      errno_(errno_value) {}

KError KError::bare(std::string message) {
  KError e;
  e.message_ = std::move(message);
  e.bare_ = true;
  return e;
}

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::Unspecified: return "unspecified";
    case ErrorCode::InvalidArgument: return "invalid_argument";
    case ErrorCode::NotFound: return "not_found";
    case ErrorCode::NoSpace: return "no_space";
    case ErrorCode::Locked: return "locked";
    case ErrorCode::Corruption: return "corruption";
    case ErrorCode::InvalidData: return "invalid_data";
    case ErrorCode::Io: return "io";
    case ErrorCode::Closed: return "closed";
  }
  return "unspecified";
}

ErrorCode error_code_of_errno(int errno_value) {
  switch (errno_value) {
    case ENOSPC:
    case EDQUOT: return ErrorCode::NoSpace;
    case ENOENT: return ErrorCode::NotFound;
    case EINVAL: return ErrorCode::InvalidArgument;
    // Zero lands here too, so a call without a failure still yields Io.
    default: return ErrorCode::Io;
  }
}

KError KError::with_code(ErrorCode code) && {
  code_ = code;
  return std::move(*this);
}

KError KError::with_source(KError source) && {
  // Copies of the error share this one const cause; a second call replaces the first cause.
  source_ = std::make_shared<const KError>(std::move(source));
  return std::move(*this);
}

std::string KError::to_string() const {
  // A cause attached to a bare error is kept but does not show in its text.
  if (bare_) return message_;
  std::string out = fmt::format("{} at {}:{}.", message_, file_, line_);
  if (source_) {
    out += " - Caused by ";
    out += source_->to_string();
  }
  return out;
}

}  // namespace kavex
