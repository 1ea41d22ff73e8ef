// OwnedKeyExpr: validated text in a buffer shared by an atomic count.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <utility>

#include "core/text.h"
#include "keyexpr/keyexpr.h"

namespace kavex {

// A buffer of its own: the header and, in the same allocation, either the
// text itself (made from a view: one allocation) or the std::string it was
// moved from (which keeps its buffer).
struct OwnedKeyExpr::Rep {
  std::atomic<uint64_t> refs;
  size_t size;
  const char* data;  // the trailing characters, or the trailing string's buffer

  void* trailer() { return this + 1; }
  bool holds_string() { return data != static_cast<const char*>(trailer()); }
};

// A text in an arena's block, right after this head.
struct OwnedKeyExpr::Packed {
  uint16_t offset;  // of this head from the start of its block
  uint16_t size;

  static Packed* of(uintptr_t word) { return reinterpret_cast<Packed*>(word & ~kPackedTag); }
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  Block* block() const {
    return reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(this) - offset);
  }
};

// A block of an OwnedKeyExprArena: this header, then the packed texts, each
// 2-byte aligned. `refs` counts the OwnedKeyExpr pointing into the block,
// plus what the arena holds while it fills it.
struct OwnedKeyExpr::Block {
  std::atomic<uint64_t> refs;
};

namespace {

// The counts an arena holds of the block it fills: more than the key
// expressions it can make there (each takes at least a head and a byte).
constexpr uint64_t kFillerCounts = OwnedKeyExprArena::kBlockBytes;

}  // namespace

// Drops `counts` counts of an arena block; frees it with the last. The texts
// in a block own nothing, so nothing else needs destroying.
void OwnedKeyExpr::release_block(Block* block, uint64_t counts) noexcept {
  if (block->refs.fetch_sub(counts, std::memory_order_acq_rel) == counts) {
    std::destroy_at(block);
    ::operator delete(block);
  }
}

// The three places a buffer is created (these two and the arena); release()
// is the one place it is freed.
OwnedKeyExpr OwnedKeyExpr::adopt(std::string_view text) {
  Rep* rep = static_cast<Rep*>(::operator new(sizeof(Rep) + text.size()));
  new (rep) Rep{{1}, text.size(), static_cast<const char*>(rep->trailer())};
  if (!text.empty()) std::memcpy(rep->trailer(), text.data(), text.size());
  return OwnedKeyExpr(reinterpret_cast<uintptr_t>(rep));
}

OwnedKeyExpr OwnedKeyExpr::adopt(std::string&& text) {
  static_assert(sizeof(Rep) % alignof(std::string) == 0);
  Rep* rep = static_cast<Rep*>(::operator new(sizeof(Rep) + sizeof(std::string)));
  const std::string* kept = new (rep->trailer()) std::string(std::move(text));
  new (rep) Rep{{1}, kept->size(), kept->data()};
  return OwnedKeyExpr(reinterpret_cast<uintptr_t>(rep));
}

void OwnedKeyExpr::add_ref(uintptr_t word) noexcept {
  if ((word & kPackedTag) != 0) {
    Packed::of(word)->block()->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    reinterpret_cast<Rep*>(word)->refs.fetch_add(1, std::memory_order_relaxed);
  }
}

void OwnedKeyExpr::release(uintptr_t word) noexcept {
  if (word == 0) return;
  if ((word & kPackedTag) != 0) {
    release_block(Packed::of(word)->block(), 1);
    return;
  }
  Rep* rep = reinterpret_cast<Rep*>(word);
  if (rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (rep->holds_string()) std::destroy_at(static_cast<std::string*>(rep->trailer()));
    std::destroy_at(rep);
    ::operator delete(rep);
  }
}

OwnedKeyExprArena::~OwnedKeyExprArena() { leave_block(); }

void OwnedKeyExprArena::leave_block() noexcept {
  if (block_ == nullptr) return;
  OwnedKeyExpr::release_block(block_, kFillerCounts - made_);
  block_ = nullptr;
}

KResult<OwnedKeyExpr> OwnedKeyExprArena::try_make(std::string_view text) {
  auto ke = keyexpr::try_from(text);
  if (!ke.ok()) return std::move(ke).error();
  return make(*ke);
}

OwnedKeyExpr OwnedKeyExprArena::make(keyexpr ke) {
  using Block = OwnedKeyExpr::Block;
  using Packed = OwnedKeyExpr::Packed;
  const std::string_view text = ke.as_str();
  if (text.size() > kLongestPacked) return OwnedKeyExpr::adopt(text);
  constexpr size_t kAlign = alignof(Packed);
  static_assert(sizeof(Block) % kAlign == 0 && sizeof(Packed) == kPackedHeadBytes);
  static_assert(kAlign >= 2 && alignof(OwnedKeyExpr::Rep) >= 2, "the low bit tags a Packed*");
  static_assert(kBlockBytes <= UINT16_MAX && kLongestPacked <= UINT16_MAX, "a head keeps offsets and sizes in 16 bits");
  const size_t need = sizeof(Packed) + (text.size() + kAlign - 1) / kAlign * kAlign;
  if (block_ == nullptr || used_ + need > kBlockBytes) {
    leave_block();
    block_ = new (::operator new(kBlockBytes)) Block{{kFillerCounts}};
    used_ = sizeof(Block);
    made_ = 0;
  }
  char* at = reinterpret_cast<char*>(block_) + used_;
  auto* packed = new (at) Packed{static_cast<uint16_t>(used_), static_cast<uint16_t>(text.size())};
  if (!text.empty()) std::memcpy(at + sizeof(Packed), text.data(), text.size());
  used_ += need;
  ++made_;
  return OwnedKeyExpr(reinterpret_cast<uintptr_t>(packed) | OwnedKeyExpr::kPackedTag);
}

KResult<OwnedKeyExpr> OwnedKeyExpr::try_from(std::string_view text) {
  auto ke = keyexpr::try_from(text);
  if (!ke.ok()) return std::move(ke).error();
  return adopt(text);
}

KResult<OwnedKeyExpr> OwnedKeyExpr::try_from(std::string&& text) {
  std::string owned = std::move(text);
  auto ke = keyexpr::try_from(owned);
  if (!ke.ok()) return std::move(ke).error();
  return adopt(std::move(owned));
}

OwnedKeyExpr OwnedKeyExpr::from_keyexpr(keyexpr ke) { return adopt(ke.as_str()); }

OwnedKeyExpr::OwnedKeyExpr(const OwnedKeyExpr& other) noexcept : word_(other.word_) {
  if (word_ != 0) add_ref(word_);
}

OwnedKeyExpr::OwnedKeyExpr(OwnedKeyExpr&& other) noexcept : word_(std::exchange(other.word_, 0)) {}

OwnedKeyExpr& OwnedKeyExpr::operator=(const OwnedKeyExpr& other) noexcept {
  if (other.word_ != 0) add_ref(other.word_);
  release(word_);
  word_ = other.word_;
  return *this;
}

OwnedKeyExpr& OwnedKeyExpr::operator=(OwnedKeyExpr&& other) noexcept {
  std::swap(word_, other.word_);
  return *this;
}

OwnedKeyExpr::~OwnedKeyExpr() { release(word_); }

std::string_view OwnedKeyExpr::as_str() const {
  if ((word_ & kPackedTag) != 0) {
    const Packed* packed = Packed::of(word_);
    return std::string_view(packed->text(), packed->size);
  }
  const Rep* rep = reinterpret_cast<const Rep*>(word_);
  return rep != nullptr ? std::string_view(rep->data, rep->size) : std::string_view();
}

std::string OwnedKeyExpr::debug_string() const { return quoted_form(as_str()); }

}  // namespace kavex
