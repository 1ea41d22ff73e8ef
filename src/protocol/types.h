// The value types the router hands to a storage: time (NTP64), source
// identifiers (ID), timestamps, encodings and payloads.
//
// NTP64 is a 64-bit fixed-point time: the high 32 bits are seconds since the
// UNIX epoch, the low 32 bits the fraction in units of 2^-32 s. An ID is a
// non-zero unsigned 128-bit number. Timestamps are ordered by time, then ID.
//
// Thread-safety: plain values; thread-compatible.
#ifndef KAVEX_PROTOCOL_TYPES_H_
#define KAVEX_PROTOCOL_TYPES_H_

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavex {

using u128 = unsigned __int128;

class NTP64 {
 public:
  constexpr NTP64() = default;
  constexpr explicit NTP64(uint64_t value) : value_(value) {}

  // The time of a duration since the UNIX epoch: (secs * 2^32) +
  // floor(nanos * 2^32 / 10^9) + 1. Ends the process with
  // "assertion failed: secs <= MAX_NB_SEC" when secs >= 2^32.
  // REQUIRES: nanos < 10^9.
  static constexpr NTP64 from_unix_duration(uint64_t secs, uint32_t nanos) {
    if (secs > kMaxUnixSeconds) abort_beyond_range();
    const uint64_t frac = (static_cast<uint64_t>(nanos) << 32) / 1'000'000'000u;
    return NTP64((secs << 32) + frac + 1);
  }
  // The current system time; nullopt when the clock reads before the epoch.
  static std::optional<NTP64> now();

  constexpr uint64_t as_u64() const { return value_; }
  constexpr uint32_t seconds() const { return static_cast<uint32_t>(value_ >> 32); }
  constexpr uint32_t fraction() const { return static_cast<uint32_t>(value_); }

  friend constexpr auto operator<=>(NTP64, NTP64) = default;

 private:
  static constexpr uint64_t kMaxUnixSeconds = (uint64_t{1} << 32) - 1;
  [[noreturn]] static void abort_beyond_range();

  uint64_t value_ = 0;
};

class ID {
 public:
  static constexpr size_t kMaxSize = 16;

  // nullopt when `value` is zero.
  static constexpr std::optional<ID> try_from(u128 value) {
    if (value == 0) return std::nullopt;
    return ID(value);
  }
  // The ID of a little-endian byte string of at most 16 bytes; nullopt when
  // it is longer or all zero.
  static std::optional<ID> try_from_le_bytes(std::string_view bytes);
  // The ID of a hexadecimal text (most significant digit first, 1 to 32
  // digits); nullopt when it is not such a text or is zero.
  static std::optional<ID> try_from_hex(std::string_view hex);

  constexpr u128 as_u128() const { return (static_cast<u128>(hi_) << 64) | lo_; }
  // The number of bytes of the stored form: the little-endian bytes without
  // their high-order zero bytes (1 to 16).
  size_t size() const;
  std::array<uint8_t, kMaxSize> to_le_bytes() const;
  // Lower-case hexadecimal, no leading zeros.
  std::string to_hex() const;

  friend constexpr auto operator<=>(ID, ID) = default;

 private:
  constexpr explicit ID(u128 value) : hi_(static_cast<uint64_t>(value >> 64)), lo_(static_cast<uint64_t>(value)) {}
  // Two halves rather than one u128: 8-byte alignment keeps a Timestamp at
  // 24 bytes (a u128 would align it to 16 and pad it to 32), which matters
  // in lists of millions of entries. The high half first, so the defaulted
  // comparison orders as the 128-bit value does.
  uint64_t hi_;
  uint64_t lo_;
};

struct Timestamp {
  NTP64 time;
  ID id;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
};
static_assert(sizeof(Timestamp) == 24, "a Timestamp is an 8-byte time and a 16-byte ID, unpadded");

// The current system time with ID 1 (the epoch when the clock reads before
// it).
Timestamp new_reception_timestamp();

// The 21 known encodings (codes 0 to 20).
enum class KnownEncoding : uint8_t {
  Empty = 0,
  AppOctetStream = 1,
  AppCustom = 2,
  TextPlain = 3,
  AppProperties = 4,
  AppJson = 5,
  AppSql = 6,
  AppInteger = 7,
  AppFloat = 8,
  AppXml = 9,
  AppXhtmlXml = 10,
  AppXWwwFormUrlencoded = 11,
  TextJson = 12,
  TextHtml = 13,
  TextXml = 14,
  TextCss = 15,
  TextCsv = 16,
  TextJavascript = 17,
  ImageJpeg = 18,
  ImagePng = 19,
  ImageGif = 20,
};
inline constexpr uint8_t kKnownEncodingMax = 20;

// nullopt when `code` is above 20.
std::optional<KnownEncoding> known_encoding_from_code(uint64_t code);
// The MIME type a known encoding stands for ("" for Empty).
std::string_view known_encoding_mime(KnownEncoding e);
// The known encoding of a MIME type, nullopt when none matches exactly.
std::optional<KnownEncoding> known_encoding_from_mime(std::string_view mime);

struct Encoding {
  KnownEncoding prefix = KnownEncoding::Empty;
  std::string suffix;  // empty: exactly the known encoding

  friend bool operator==(const Encoding&, const Encoding&) = default;
};

// A payload: a list of byte slices, read as their concatenation. The first
// slice is held inline, so a payload of one slice (what storages read) takes
// no allocation beyond its bytes'.
class KBuf {
 public:
  // The slices in order: a read-only view of the KBuf it came from, valid
  // while that KBuf lives unchanged.
  class Slices {
   public:
    class Iterator {
     public:
      using value_type = std::string;
      using difference_type = std::ptrdiff_t;
      using reference = const std::string&;
      using pointer = const std::string*;
      using iterator_category = std::forward_iterator_tag;

      Iterator() = default;
      reference operator*() const { return (*buf_)[index_]; }
      pointer operator->() const { return &(*buf_)[index_]; }
      Iterator& operator++() {
        ++index_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++index_;
        return before;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

     private:
      friend class Slices;
      Iterator(const KBuf* buf, size_t index) : buf_(buf), index_(index) {}
      const KBuf* buf_ = nullptr;
      size_t index_ = 0;
    };

    size_t size() const { return buf_->count(); }
    bool empty() const { return size() == 0; }
    // REQUIRES: i < size().
    const std::string& operator[](size_t i) const { return (*buf_)[i]; }
    const std::string& front() const { return (*buf_)[0]; }
    Iterator begin() const { return Iterator(buf_, 0); }
    Iterator end() const { return Iterator(buf_, size()); }

   private:
    friend class KBuf;
    explicit Slices(const KBuf* buf) : buf_(buf) {}
    const KBuf* buf_;
  };

  KBuf() = default;
  explicit KBuf(std::string bytes) : first_(std::move(bytes)), has_first_(true) {}
  explicit KBuf(std::vector<std::string> slices);
  KBuf(const KBuf&) = default;
  KBuf& operator=(const KBuf&) = default;
  KBuf(KBuf&&) noexcept = default;
  // Frees what this payload held (`payload = KBuf()` gives its bytes back):
  // a string assigned a short one would keep its own buffer.
  KBuf& operator=(KBuf&& other) noexcept;

  void push_slice(std::string bytes);
  Slices slices() const { return Slices(this); }
  size_t size() const;
  // The slices joined in order into one byte string.
  std::string contiguous() const;
  // The same bytes as a view: of the only slice itself when there is one
  // (no copy), else of the slices joined into `joined`. Valid while this
  // payload and `joined` live unchanged.
  std::string_view view(std::string& joined) const;

  friend bool operator==(const KBuf& a, const KBuf& b) { return a.contiguous() == b.contiguous(); }

 private:
  size_t count() const { return has_first_ ? 1 + rest_.size() : 0; }
  const std::string& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }

  std::string first_;              // the first slice, when has_first_
  std::vector<std::string> rest_;  // the slices after it
  bool has_first_ = false;
};

struct Value {
  KBuf payload;
  Encoding encoding;

  // A value with encoding code 1 and no suffix.
  static Value make(KBuf payload) {
    return Value{std::move(payload), Encoding{KnownEncoding::AppOctetStream, {}}};
  }
  friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace kavex

#endif  // KAVEX_PROTOCOL_TYPES_H_
