// OwnedKeyExpr: validated text in a buffer shared by an atomic count.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/text.h"
#include "keyexpr/keyexpr.h"

namespace kavex {

struct OwnedKeyExpr::Rep {
  explicit Rep(std::string&& t) : refs(1), text(std::move(t)) {}
  std::atomic<uint64_t> refs;
  const std::string text;
};

// The one place a Rep is created; release() is the one place it is freed.
OwnedKeyExpr OwnedKeyExpr::adopt(std::string&& text) {
  return OwnedKeyExpr(std::make_unique<Rep>(std::move(text)).release());
}

void OwnedKeyExpr::release(Rep* rep) noexcept {
  if (rep != nullptr && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_ptr<Rep> last(rep);
  }
}

KResult<OwnedKeyExpr> OwnedKeyExpr::try_from(std::string_view text) {
  return try_from(std::string(text));
}

KResult<OwnedKeyExpr> OwnedKeyExpr::try_from(std::string&& text) {
  std::string owned = std::move(text);
  auto ke = keyexpr::try_from(owned);
  if (!ke.ok()) return std::move(ke).error();
  return adopt(std::move(owned));
}

OwnedKeyExpr OwnedKeyExpr::from_keyexpr(keyexpr ke) { return adopt(std::string(ke.as_str())); }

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

std::string_view OwnedKeyExpr::as_str() const { return rep_ != nullptr ? std::string_view(rep_->text) : std::string_view(); }

std::string OwnedKeyExpr::debug_string() const { return quoted_form(as_str()); }

}  // namespace kavex
