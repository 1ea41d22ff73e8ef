// WBuf: a contiguous write buffer that holds its first 32 bytes inline.
//
// Serialised records are built in a WBuf. The first kInlineCapacity bytes live
// inside the object, so building a small record never touches the heap; a
// longer content moves to one heap block that grows geometrically. Every
// buffer has a size limit: a write that would take it past the limit fails
// and leaves the buffer unchanged. WBuf::bounded(32) is therefore a buffer of
// fixed capacity 32 that never allocates.
//
// Thread-safety: thread-compatible (a const WBuf may be read concurrently).
#ifndef KAVEX_PROTOCOL_WBUF_H_
#define KAVEX_PROTOCOL_WBUF_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

namespace kavex {

class WBuf {
 public:
  static constexpr size_t kInlineCapacity = 32;
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  // An empty buffer without size limit (beyond memory itself).
  WBuf() = default;
  // An empty buffer that can hold at most `max_size` bytes. With
  // max_size <= kInlineCapacity it never allocates.
  static WBuf bounded(size_t max_size) { return WBuf(max_size); }

  WBuf(WBuf&& other) noexcept;
  WBuf& operator=(WBuf&& other) noexcept;
  WBuf(const WBuf&) = delete;
  WBuf& operator=(const WBuf&) = delete;
  ~WBuf() = default;

  // Appends `bytes` whole; returns false, writing nothing, when they would
  // take the buffer past its size limit.
  [[nodiscard]] bool write_exact(std::span<const uint8_t> bytes) {
    if (bytes.size() > capacity() - len_) return grow_and_write(bytes);
    if (!bytes.empty()) std::memcpy(mutable_data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return true;
  }
  [[nodiscard]] bool write_exact(std::string_view bytes) {
    return write_exact(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Appends one byte; returns false when the buffer is at its size limit.
  [[nodiscard]] bool write_byte(uint8_t byte) { return write_exact(std::span(&byte, 1)); }

  // Whether `n` more bytes can be appended without passing the size limit.
  bool has_room_for(size_t n) const { return n <= max_size_ - len_; }

  // Drops the bytes from position `len` on. REQUIRES: len <= this->len().
  void truncate(size_t len) { len_ = len; }
  void clear() { len_ = 0; }

  size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The bytes it can hold before it has to grow.
  size_t capacity() const { return capacity_; }
  size_t max_size() const { return max_size_; }
  // Whether the content lives in the inline storage (no heap block held).
  bool is_inline() const { return heap_ == nullptr; }

  // The written bytes, one contiguous range; valid until the next write or move.
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
  std::span<const uint8_t> as_bytes() const { return {data(), len_}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data()), len_};
  }

 private:
  explicit WBuf(size_t max_size) : capacity_(std::min(kInlineCapacity, max_size)), max_size_(max_size) {}

  uint8_t* mutable_data() { return heap_ ? heap_.get() : inline_.data(); }
  // write_exact for bytes that do not fit the current capacity.
  bool grow_and_write(std::span<const uint8_t> bytes);

  std::array<uint8_t, kInlineCapacity> inline_;
  std::unique_ptr<uint8_t[]> heap_;
  size_t capacity_ = kInlineCapacity;  // never above max_size_
  size_t len_ = 0;
  size_t max_size_ = kUnlimited;
};

}  // namespace kavex

#endif  // KAVEX_PROTOCOL_WBUF_H_
