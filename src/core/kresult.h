// KError, KResult and NegativeI8: the error type of the whole system.
//
// A KError carries a message, the source file (relative to the source tree's
// root) and line where it was created, an error number, an error code (what
// kind of failure it is, for callers that act on the kind: the message is for
// people and never compared) and an optional source error. Its text form is "{message} at {file}:{line}." followed by
// " - Caused by {source}" when a source is present. A "bare" error carries a
// message only and its text form is the message itself; it is used where the
// system reports plain text (a refused update on a read-only storage).
//
// KResult<T> holds either a T or a KError. Every operation that can fail
// returns one, and no failure crosses an interface as an exception. Two kinds
// of exceptions exist inside: cancelled waits throw asio::system_error
// (operation_aborted) into the coroutine being abandoned (AsyncMutex::lock
// under a stopping timer, for one), and the libraries that parse text (JSON,
// the command line) throw, caught where they are called and turned into
// KErrors.
//
// Thread-safety: all types here are values; distinct objects may be used
// concurrently, and a const object may be shared between threads.
#ifndef KAVEX_CORE_KRESULT_H_
#define KAVEX_CORE_KRESULT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <fmt/format.h>

namespace kavex {

// A strictly negative 8-bit error number. -128 (kNone) means "no number".
class NegativeI8 {
 public:
  // Ends the process with "Non-negative value used in NegativeI8" when
  // `value` is not negative.
  constexpr explicit NegativeI8(int8_t value) : value_(value) {
    if (value >= 0) abort_non_negative();
  }
  constexpr int8_t get() const { return value_; }
  friend constexpr bool operator==(NegativeI8, NegativeI8) = default;

  static const NegativeI8 kNone;

 private:
  [[noreturn]] static void abort_non_negative();
  int8_t value_;
};
inline constexpr NegativeI8 NegativeI8::kNone{int8_t{-128}};

// What kind of failure an error is. Set where a failure of the system below
// (a RocksDB status, an errno) becomes a KError, and where the system itself
// refuses something; Unspecified otherwise.
enum class ErrorCode : uint8_t {
  Unspecified,
  InvalidArgument,  // the request or the input is not acceptable
  NotFound,         // a file, database or entry that was looked for is not there
  NoSpace,          // the disk (or quota) is full
  Locked,           // another user holds the database (its lock file)
  Corruption,       // stored data fails its checksums or does not match the manifest
  InvalidData,      // a stored record that does not decode
  Io,               // another input/output failure
  Closed,           // the other end is gone (a reply channel, a stopped service)
};

// "unspecified", "invalid_argument", "not_found", "no_space", "locked",
// "corruption", "invalid_data", "io" or "closed".
std::string_view to_string(ErrorCode code);

// The code of an errno value: ENOSPC and EDQUOT NoSpace, ENOENT NotFound,
// EINVAL InvalidArgument, any other Io.
ErrorCode error_code_of_errno(int errno_value);

class KError {
 public:
  // An error created at `location` (pass std::source_location::current(),
  // or use the KERROR macro).
  KError(std::string message, std::source_location location,
         NegativeI8 errno_value = NegativeI8::kNone);

  // A plain-text error without location, number or source.
  static KError bare(std::string message);

  // Returns this error with `source` attached as its cause.
  KError with_source(KError source) &&;
  // Returns this error with `code` as its code.
  KError with_code(ErrorCode code) &&;

  const std::string& message() const { return message_; }
  std::string_view file() const { return file_; }
  uint32_t line() const { return line_; }
  NegativeI8 errno_value() const { return errno_; }
  ErrorCode code() const { return code_; }
  const KError* source() const { return source_.get(); }
  bool is_bare() const { return bare_; }

  // "{message} at {file}:{line}." [+ " - Caused by {source}"], or the bare
  // message for a bare error.
  std::string to_string() const;

 private:
  KError() = default;

  std::string message_;
  std::string_view file_;  // points at a string literal of the binary
  uint32_t line_ = 0;
  NegativeI8 errno_ = NegativeI8::kNone;
  ErrorCode code_ = ErrorCode::Unspecified;
  std::shared_ptr<const KError> source_;
  bool bare_ = false;
};

// Either a value of type T or a KError. Converts implicitly from both, so a
// function returns `value` or `KERROR(...)` alike.
template <typename T>
class [[nodiscard]] KResult {
 public:
  using value_type = T;

  KResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  KResult(KError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, KError> &&
             !std::is_same_v<std::remove_cvref_t<U>, KResult>)
  KResult(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  KError& error() & { return std::get<1>(v_); }
  const KError& error() const& { return std::get<1>(v_); }
  KError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, KError> v_;
};

// KResult without a value.
template <>
class [[nodiscard]] KResult<void> {
 public:
  using value_type = void;

  KResult() = default;
  KResult(KError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  // REQUIRES: !ok().
  KError& error() & { return *error_; }
  const KError& error() const& { return *error_; }
  KError&& error() && { return *std::move(error_); }

 private:
  std::optional<KError> error_;
};

inline KResult<void> ok_result() { return {}; }

}  // namespace kavex

template <>
struct fmt::formatter<kavex::KError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kavex::KError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

// KERROR(fmt, args...): a KError with a formatted message, located here.
#define KERROR(...) ::kavex::KError(::fmt::format(__VA_ARGS__), ::std::source_location::current())

// KTRY(expr): evaluates a KResult expression; on error returns the error from
// the enclosing function, otherwise yields the value (moved out).
// Use it in a statement or a plain initialisation of its own, never inside a
// braced initializer of several members: g++ does not destroy the members
// already built when the statement expression returns from there.
#define KTRY(expr)                                                \
  ({                                                              \
    auto kavex_try_result_ = (expr);                              \
    if (!kavex_try_result_.ok()) return std::move(kavex_try_result_).error(); \
    std::move(kavex_try_result_).value();                         \
  })

#endif  // KAVEX_CORE_KRESULT_H_
