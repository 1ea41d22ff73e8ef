#include "core/kresult.h"

#include <cstdio>
#include <cstdlib>

namespace kavex {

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

KError KError::with_source(KError source) && {
  source_ = std::make_shared<const KError>(std::move(source));
  return std::move(*this);
}

std::string KError::to_string() const {
  if (bare_) return message_;
  std::string out = fmt::format("{} at {}:{}.", message_, file_, line_);
  if (source_) {
    out += " - Caused by ";
    out += source_->to_string();
  }
  return out;
}

}  // namespace kavex
