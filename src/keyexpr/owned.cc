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
// its buffer).
struct OwnedKeyExpr::Rep {
  std::atomic<uint64_t> refs;
  size_t size;
  const char* data;  // the trailing characters, or the trailing string's buffer

  void* trailer() { return this + 1; }
  bool holds_string() { return data != static_cast<const char*>(trailer()); }
};

// The two places a Rep is created; release() is the one place it is freed.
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

void OwnedKeyExpr::release(Rep* rep) noexcept {
  if (rep != nullptr && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (rep->holds_string()) std::destroy_at(static_cast<std::string*>(rep->trailer()));
    std::destroy_at(rep);
    ::operator delete(rep);
  }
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
  if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

OwnedKeyExpr::OwnedKeyExpr(OwnedKeyExpr&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}

OwnedKeyExpr& OwnedKeyExpr::operator=(const OwnedKeyExpr& other) noexcept {
  if (other.rep_ != nullptr) other.rep_->refs.fetch_add(1, std::memory_order_relaxed);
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
