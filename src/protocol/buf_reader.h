// BufReader: reads a contiguous byte range sequentially from its start.
//
// The reader borrows the bytes it reads; they must outlive it. Reading a byte
// fails at the end; reading n bytes fails, consuming nothing, when fewer than
// n remain.
//
// Thread-safety: thread-compatible.
#ifndef KAVEX_PROTOCOL_BUF_READER_H_
#define KAVEX_PROTOCOL_BUF_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavex {

class BufReader {
 public:
  explicit BufReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit BufReader(std::string_view bytes)
      : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  // The next byte, or nullopt at the end.
  [[nodiscard]] std::optional<uint8_t> read_byte() {
    if (pos_ == bytes_.size()) return std::nullopt;
    return bytes_[pos_++];
  }

  // The next `n` bytes (a view into the borrowed range), or nullopt, with
  // nothing consumed, when fewer than `n` remain.
  [[nodiscard]] std::optional<std::span<const uint8_t>> read_exact(size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // The bytes not yet consumed, without consuming them.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }
  // Consumes `n` bytes. REQUIRES: n <= remaining().
  void skip(size_t n) { pos_ += n; }

  size_t remaining() const { return bytes_.size() - pos_; }
  bool can_read() const { return remaining() > 0; }
  // The number of bytes consumed so far.
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace kavex

#endif  // KAVEX_PROTOCOL_BUF_READER_H_
