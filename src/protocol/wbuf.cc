/*
 * Moves a WBuf and enlarges it once its current capacity is used up. A null heap_ means the
 * content is inline, so moves copy the inline array only then, and leave the source empty and
 * usable under its old limit.
 */
#include "protocol/wbuf.h"

#include <algorithm>
#include <cstring>

namespace kavex {

WBuf::WBuf(WBuf&& other) noexcept
    : heap_(std::move(other.heap_)),
      capacity_(other.capacity_),
      len_(other.len_),
      max_size_(other.max_size_) {
  if (!heap_) inline_ = other.inline_;
  other.capacity_ = std::min(kInlineCapacity, other.max_size_);
  other.len_ = 0;
}

WBuf& WBuf::operator=(WBuf&& other) noexcept {
  if (this == &other) return *this;
  heap_ = std::move(other.heap_);
  capacity_ = other.capacity_;
  len_ = other.len_;
  max_size_ = other.max_size_;
  if (!heap_) inline_ = other.inline_;
  other.capacity_ = std::min(kInlineCapacity, other.max_size_);
  other.len_ = 0;
  return *this;
}

bool WBuf::grow_and_write(std::span<const uint8_t> bytes) {
  if (!has_room_for(bytes.size())) return false;
  const size_t needed = len_ + bytes.size();  // cannot overflow: needed <= max_size_
  // Comparing with half the limit keeps the doubling from overflowing. With limit 40 and capacity
  // 32, 32 > 20 selects 40.
  const size_t doubled = capacity() > max_size_ / 2 ? max_size_ : capacity() * 2;
  const size_t new_capacity = std::min(max_size_, std::max(needed, doubled));
  auto block = std::make_unique_for_overwrite<uint8_t[]>(new_capacity);
  // Copied before heap_ is replaced, while data() still points at the old content.
  if (len_ > 0) std::memcpy(block.get(), data(), len_);
  heap_ = std::move(block);
  capacity_ = new_capacity;
  std::memcpy(heap_.get() + len_, bytes.data(), bytes.size());
  len_ = needed;
  return true;
}

}  // namespace kavex
