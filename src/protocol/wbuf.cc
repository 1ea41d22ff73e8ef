#include "protocol/wbuf.h"

#include <algorithm>
#include <cstring>

namespace kavex {

WBuf::WBuf(WBuf&& other) noexcept
    : heap_(std::move(other.heap_)),
      heap_capacity_(other.heap_capacity_),
      len_(other.len_),
      max_size_(other.max_size_) {
  if (!heap_) std::memcpy(inline_.data(), other.inline_.data(), len_);
  other.heap_capacity_ = 0;
  other.len_ = 0;
}

WBuf& WBuf::operator=(WBuf&& other) noexcept {
  if (this == &other) return *this;
  heap_ = std::move(other.heap_);
  heap_capacity_ = other.heap_capacity_;
  len_ = other.len_;
  max_size_ = other.max_size_;
  if (!heap_) std::memcpy(inline_.data(), other.inline_.data(), len_);
  other.heap_capacity_ = 0;
  other.len_ = 0;
  return *this;
}

bool WBuf::write_exact(std::span<const uint8_t> bytes) {
  if (!has_room_for(bytes.size())) return false;
  if (bytes.size() > capacity() - len_) grow_for(bytes.size());
  if (!bytes.empty()) std::memcpy(mutable_data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return true;
}

void WBuf::grow_for(size_t n) {
  const size_t needed = len_ + n;  // cannot overflow: needed <= max_size_
  const size_t doubled = capacity() > max_size_ / 2 ? max_size_ : capacity() * 2;
  const size_t new_capacity = std::min(max_size_, std::max(needed, doubled));
  auto block = std::make_unique_for_overwrite<uint8_t[]>(new_capacity);
  if (len_ > 0) std::memcpy(block.get(), data(), len_);
  heap_ = std::move(block);
  heap_capacity_ = new_capacity;
}

}  // namespace kavex
