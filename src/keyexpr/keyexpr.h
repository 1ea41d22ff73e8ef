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
#include <concepts>
#include <cstddef>
#include <cstdint>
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
  // True when `text` is a valid key expression of ASCII bytes without any
  // wildcard (so also valid UTF-8): what most stored keys are, checked in
  // one pass. False says nothing more; try_from then decides.
  static bool is_plain_ascii(std::string_view text);

  // A view of `text` without any check. REQUIRES: `text` is taken from a key
  // expression that has already been validated.
  static constexpr keyexpr from_str_unchecked(std::string_view text) { return keyexpr(text); }

  constexpr std::string_view as_str() const { return text_; }
  constexpr size_t size() const { return text_.size(); }
  // Whether the expression has a wildcard chunk (`*`, `**` or a `$*` within
  // a chunk), that is whether it can match more than one key.
  constexpr bool is_wild() const { return text_.find('*') != std::string_view::npos; }

  // True iff some key matches both expressions. Symmetric; never allocates
  // on the common paths; polynomial time and bounded stack on any input.
  bool intersects(keyexpr other) const;

  // True only if every key matching `other` matches this expression (may
  // answer false in a few cases where that holds; never true where it
  // does not).
  bool includes(keyexpr other) const;

  // The remainders of this expression once a head matching `prefix` is taken
  // off, as views into this expression's text. Never fails; at most
  // quadratic in this expression's chunks (times the prefix's chunks).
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
  // Validates `text` and copies it into a new buffer (one allocation).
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
  bool shares_buffer_with(const OwnedKeyExpr& other) const { return word_ == other.word_; }

  friend bool operator==(const OwnedKeyExpr& a, const OwnedKeyExpr& b) { return a.as_str() == b.as_str(); }
  friend bool operator==(const OwnedKeyExpr& a, keyexpr b) { return a.as_str() == b.as_str(); }

 private:
  friend class OwnedKeyExprArena;
  // The shared buffer, one of two kinds. A Rep is a buffer of its own: an
  // atomic count of the OwnedKeyExpr that point at it and the text (or the
  // string it was moved from), in one allocation. A Packed is a text in a
  // block of an OwnedKeyExprArena, shared with other key expressions and
  // counted by the block: a 4-byte head (the way back to its block, the
  // size) before the text, so that millions of short keys cost little more
  // than their characters.
  struct Rep;
  struct Packed;
  struct Block;  // a block of an OwnedKeyExprArena
  // `word_` is a Rep*, or a Packed* with kPackedTag set (both are at least
  // 2-byte aligned), or 0 once moved from (the OwnedKeyExpr may then only be
  // assigned to or destroyed); moves touch no shared count.
  static constexpr uintptr_t kPackedTag = 1;
  explicit OwnedKeyExpr(uintptr_t word) : word_(word) {}
  static OwnedKeyExpr adopt(std::string_view text);
  static OwnedKeyExpr adopt(std::string&& text);
  static void add_ref(uintptr_t word) noexcept;
  static void release(uintptr_t word) noexcept;
  static void release_block(Block* block, uint64_t counts) noexcept;
  uintptr_t word_;
};

// Makes many OwnedKeyExpr with one allocation per block of about kBlockBytes
// instead of one per key expression: their texts are packed into blocks, each
// counted as a whole. A block is freed once the arena has moved on from it and
// every OwnedKeyExpr made in it is gone, so one key expression kept keeps its
// whole block (at most kBlockBytes). Texts longer than kLongestPacked get a
// buffer of their own. What it makes behaves as any OwnedKeyExpr (copies
// share, it may be copied and dropped on many threads at once).
//
// Thread-safety: the arena itself is thread-compatible (one user at a time).
class OwnedKeyExprArena {
 public:
  static constexpr size_t kBlockBytes = 16 * 1024;
  static constexpr size_t kLongestPacked = 1024;
  // The size of a packed text's head in a block; a text of odd length is
  // followed by one byte of padding.
  static constexpr size_t kPackedHeadBytes = 4;

  OwnedKeyExprArena() = default;
  OwnedKeyExprArena(const OwnedKeyExprArena&) = delete;
  OwnedKeyExprArena& operator=(const OwnedKeyExprArena&) = delete;
  ~OwnedKeyExprArena();

  // Validates `text` as OwnedKeyExpr::try_from does (same errors) and copies
  // it into the current block.
  KResult<OwnedKeyExpr> try_make(std::string_view text);
  // A copy of `ke` in the current block.
  OwnedKeyExpr make(keyexpr ke);

 private:
  void leave_block() noexcept;

  // The block being filled. While it fills it, the arena holds more counts
  // of it than it can make key expressions there, so making one touches no
  // shared count, and ones made and dropped meanwhile cannot take the
  // block's count to zero. Leaving the block gives back all but one count
  // per key expression made there.
  OwnedKeyExpr::Block* block_ = nullptr;
  size_t used_ = 0;  // bytes of block_ taken, its header included
  uint64_t made_ = 0;  // key expressions made in block_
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

// The chunk-by-chunk intersection search: `kInChunk` selects the variant that
// also compares chunks holding `$*` by star_dsl_intersect (the plain variant
// compares them byte for byte). Bounded stack, polynomial time.
// REQUIRES: both are valid key expressions.
template <bool kInChunk>
bool it_intersect(std::string_view left, std::string_view right);

// Whether two single chunks (neither `*` nor `**`, one or both holding `$*`)
// have a chunk text in common. Bounded stack, polynomial time.
// REQUIRES: both are valid chunks.
bool star_dsl_intersect(std::string_view a, std::string_view b);

// Whether chunk `l` includes chunk `r` (every chunk text matching r matches
// l); may answer false where it holds. REQUIRES: both are valid chunks.
bool chunk_includes(std::string_view l, std::string_view r);

// The intersector and the includer as stateless types, for code that is
// generic over them.
template <typename T>
concept Intersector = requires(const T& t, keyexpr l, keyexpr r) {
  { t.intersect(l, r) } -> std::same_as<bool>;
};
template <typename T>
concept Includer = requires(const T& t, keyexpr l, keyexpr r) {
  { t.includes(l, r) } -> std::same_as<bool>;
};
template <typename T>
concept Canonizable = requires(T& t) { canonize(t); };

struct ClassicalIntersector {
  bool intersect(keyexpr left, keyexpr right) const { return kavex::intersect(left.as_str(), right.as_str()); }
};
// Walks both expressions from left to right; never answers true where the
// left does not include the right, answers false in some cases where it does
// (a right `**` is included only by a left `**` chunk, for one).
struct LTRIncluder {
  bool includes(keyexpr left, keyexpr right) const;
};
static_assert(Intersector<ClassicalIntersector>);
static_assert(Includer<LTRIncluder>);
static_assert(Canonizable<std::string>);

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
