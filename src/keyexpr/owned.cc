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

// A header and, in the same allocation, either the text itself (made from
// a view: one allocation) or the std::string it was moved from (which keeps
// its buffer). A Rep in an arena's block is preceded by a pointer to its block
// and followed by its text; its own count then holds kInBlock for good, and
// the block counts instead.
struct OwnedKeyExpr::Rep {
  static constexpr uint64_t kInBlock = ~uint64_t{0};  // no own count reaches it

  std::atomic<uint64_t> refs;
  size_t size;
  const char* data;  // the trailing characters, or the trailing string's buffer

  void* trailer() { return this + 1; }
  bool holds_string() { return data != static_cast<const char*>(trailer()); }
  // The block holding this Rep, or null for a Rep of its own.
  Block* block() {
    if (refs.load(std::memory_order_relaxed) != kInBlock) return nullptr;
    return *(reinterpret_cast<Block**>(this) - 1);
  }
};

// A block of an OwnedKeyExprArena: this header, then for each key expression
// a pointer back to the block, its Rep and its text, padded to the pointer's
// alignment. `refs` counts the OwnedKeyExpr pointing into the block, plus one
// while the arena fills it.
struct OwnedKeyExpr::Block {
  std::atomic<uint64_t> refs;
};

// Drops one count of an arena block; frees it with the last. The Reps in a
// block hold no strings, so nothing else needs destroying.
void OwnedKeyExpr::release_block(Block* block) noexcept {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::destroy_at(block);
    ::operator delete(block);
  }
}

// The three places a Rep is created (these two and the arena); release() is
// the one place it is freed.
OwnedKeyExpr OwnedKeyExpr::adopt(std::string_view text) {
  Rep* rep = static_cast<Rep*>(::operator new(sizeof(Rep) + text.size()));
  new (rep) Rep{{1}, text.size(), static_cast<const char*>(rep->trailer())};
  if (!text.empty()) std::memcpy(rep->trailer(), text.data(), text.size());
  return OwnedKeyExpr(rep);
}

OwnedKeyExpr OwnedKeyExpr::adopt(std::string&& text) {
  static_assert(sizeof(Rep) % alignof(std::string) == 0);
  Rep* rep = static_cast<Rep*>(::operator new(sizeof(Rep) + sizeof(std::string)));
  const std::string* kept = new (rep->trailer()) std::string(std::move(text));
  new (rep) Rep{{1}, kept->size(), kept->data()};
  return OwnedKeyExpr(rep);
}

void OwnedKeyExpr::add_ref(Rep* rep) noexcept {
  Block* block = rep->block();
  (block != nullptr ? block->refs : rep->refs).fetch_add(1, std::memory_order_relaxed);
}

void OwnedKeyExpr::release(Rep* rep) noexcept {
  if (rep == nullptr) return;
  if (Block* block = rep->block()) {
    release_block(block);
    return;
  }
  if (rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (rep->holds_string()) std::destroy_at(static_cast<std::string*>(rep->trailer()));
    std::destroy_at(rep);
    ::operator delete(rep);
  }
}

OwnedKeyExprArena::~OwnedKeyExprArena() {
  if (block_ != nullptr) OwnedKeyExpr::release_block(block_);
}

KResult<OwnedKeyExpr> OwnedKeyExprArena::try_make(std::string_view text) {
  auto ke = keyexpr::try_from(text);
  if (!ke.ok()) return std::move(ke).error();
  return make(*ke);
}

OwnedKeyExpr OwnedKeyExprArena::make(keyexpr ke) {
  using Block = OwnedKeyExpr::Block;
  using Rep = OwnedKeyExpr::Rep;
  const std::string_view text = ke.as_str();
  if (text.size() > kLongestPacked) return OwnedKeyExpr::adopt(text);
  constexpr size_t kAlign = alignof(Block*);
  static_assert(sizeof(Block) % kAlign == 0 && sizeof(Rep) % kAlign == 0 && alignof(Rep) <= kAlign);
  const size_t need = sizeof(Block*) + sizeof(Rep) + (text.size() + kAlign - 1) / kAlign * kAlign;
  if (block_ == nullptr || used_ + need > kBlockBytes) {
    if (block_ != nullptr) OwnedKeyExpr::release_block(block_);
    block_ = new (::operator new(kBlockBytes)) Block{{1}};
    used_ = sizeof(Block);
  }
  char* at = reinterpret_cast<char*>(block_) + used_;
  new (at) Block*(block_);
  auto* rep = new (at + sizeof(Block*)) Rep{{Rep::kInBlock}, text.size(), nullptr};
  rep->data = static_cast<const char*>(rep->trailer());
  if (!text.empty()) std::memcpy(rep->trailer(), text.data(), text.size());
  used_ += need;
  block_->refs.fetch_add(1, std::memory_order_relaxed);
  return OwnedKeyExpr(rep);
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

OwnedKeyExpr::OwnedKeyExpr(const OwnedKeyExpr& other) noexcept : rep_(other.rep_) {
  if (rep_ != nullptr) add_ref(rep_);
}

OwnedKeyExpr::OwnedKeyExpr(OwnedKeyExpr&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}

OwnedKeyExpr& OwnedKeyExpr::operator=(const OwnedKeyExpr& other) noexcept {
  if (other.rep_ != nullptr) add_ref(other.rep_);
  release(rep_);
  rep_ = other.rep_;
  return *this;
}

OwnedKeyExpr& OwnedKeyExpr::operator=(OwnedKeyExpr&& other) noexcept {
  std::swap(rep_, other.rep_);
  return *this;
}

OwnedKeyExpr::~OwnedKeyExpr() { release(rep_); }

std::string_view OwnedKeyExpr::as_str() const {
  return rep_ != nullptr ? std::string_view(rep_->data, rep_->size) : std::string_view();
}

std::string OwnedKeyExpr::debug_string() const { return quoted_form(as_str()); }

}  // namespace kavex
