// Key expressions: slash-separated chunks with the wildcards `*` (one chunk),
// `**` (any number of chunks) and `$*` (any run of bytes inside a chunk).
//
// `keyexpr` is a borrowed view of text that passed validation; it is never
// empty and lives no longer than the text it views. `OwnedKeyExpr` owns its
// validated text in an immutable buffer shared by an atomic reference count:
// copies share the buffer. Only canonical texts validate (see canonize).
//
// Thread-safety: every operation here is a pure function of its arguments and
// safe for concurrent use. An OwnedKeyExpr may be copied and dropped on many
// threads at once; its text is never written after construction.
#ifndef KAVEX_KEYEXPR_KEYEXPR_H_
#define KAVEX_KEYEXPR_KEYEXPR_H_

#include <atomic>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/kresult.h"

namespace kavex {

class OwnedKeyExpr;

class keyexpr {  // NOLINT(readability-identifier-naming): the system's name
 public:
  // A view of `text` when it is a valid (canonical) key expression, else the
  // KError of the first rule it breaks (error numbers -1 to -8). Never
  // allocates on success.
  static KResult<keyexpr> try_from(std::string_view text);

  // A view of `text` without any check. REQUIRES: `text` is taken from a key
  // expression that has already been validated.
  static constexpr keyexpr from_str_unchecked(std::string_view text) { return keyexpr(text); }

  constexpr std::string_view as_str() const { return text_; }
  constexpr size_t size() const { return text_.size(); }

  // True iff some key matches both expressions. Symmetric; never allocates
  // on the common paths; polynomial time and bounded stack on any input.
  bool intersects(keyexpr other) const;

  // True only if every key matching `other` matches this expression (may
  // answer false in a few cases where that holds; never true where it
  // does not).
  bool includes(keyexpr other) const;

  // The remainders of this expression once a head matching `prefix` is taken
  // off, as views into this expression's text. Never fails.
  std::vector<keyexpr> strip_prefix(keyexpr prefix) const;

  // This expression, "/", then `other`, canonized and validated.
  KResult<OwnedKeyExpr> join(std::string_view other) const;

  friend constexpr bool operator==(keyexpr a, keyexpr b) { return a.text_ == b.text_; }

 private:
  constexpr explicit keyexpr(std::string_view text) : text_(text) {}
  std::string_view text_;
};

class OwnedKeyExpr {
 public:
  // Copies `text` into a new buffer and validates it.
  static KResult<OwnedKeyExpr> try_from(std::string_view text);
  // Validates `text` in place and moves it into the new key expression.
  static KResult<OwnedKeyExpr> try_from(std::string&& text);
  // REQUIRES: `text` is a valid key expression.
  static OwnedKeyExpr from_keyexpr(keyexpr ke);

  OwnedKeyExpr(const OwnedKeyExpr& other) noexcept;
  OwnedKeyExpr(OwnedKeyExpr&& other) noexcept;
  OwnedKeyExpr& operator=(const OwnedKeyExpr& other) noexcept;
  OwnedKeyExpr& operator=(OwnedKeyExpr&& other) noexcept;
  ~OwnedKeyExpr();

  keyexpr as_keyexpr() const { return keyexpr::from_str_unchecked(as_str()); }
  operator keyexpr() const { return as_keyexpr(); }  // NOLINT: a view of itself
  std::string_view as_str() const;

  // The text between double quotes with the usual string escapes.
  std::string debug_string() const;

  // Whether two OwnedKeyExpr share one buffer (copies do).
  bool shares_buffer_with(const OwnedKeyExpr& other) const { return rep_ == other.rep_; }

  friend bool operator==(const OwnedKeyExpr& a, const OwnedKeyExpr& b) { return a.as_str() == b.as_str(); }
  friend bool operator==(const OwnedKeyExpr& a, keyexpr b) { return a.as_str() == b.as_str(); }

 private:
  struct Rep;
  explicit OwnedKeyExpr(Rep* rep) : rep_(rep) {}
  Rep* rep_;  // never null
};

// canonize: rewrites a key-expression text into canonical form in place.
// Linear time, never allocates, never lengthens the text, never fails.
//
// On a mutable view: rewrites the bytes and shrinks `text` to the new length.
void canonize(std::span<char>& text);
// On an owned string: rewrites it and truncates it (capacity unchanged).
void canonize(std::string& text);

// The includer and intersector as free functions on plain texts.
// REQUIRES: both are valid key expressions.
bool intersect(std::string_view left, std::string_view right);
bool includes(std::string_view left, std::string_view right);

inline std::ostream& operator<<(std::ostream& os, keyexpr ke) { return os << ke.as_str(); }
inline std::ostream& operator<<(std::ostream& os, const OwnedKeyExpr& ke) { return os << ke.as_str(); }

}  // namespace kavex

template <>
struct fmt::formatter<kavex::keyexpr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(kavex::keyexpr ke, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ke.as_str(), ctx);
  }
};
template <>
struct fmt::formatter<kavex::OwnedKeyExpr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kavex::OwnedKeyExpr& ke, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ke.as_str(), ctx);
  }
};

#endif  // KAVEX_KEYEXPR_KEYEXPR_H_
