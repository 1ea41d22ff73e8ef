// Helpers shared by the fuzz targets: an exact-size heap copy of the input,
// so that AddressSanitizer reports any read past its end, and a check that
// aborts with a message (libFuzzer then saves the input as a crash).
//
// Thread-safety: thread-compatible; each target runs single-threaded.
#ifndef KAVEX_FUZZ_FUZZ_SUPPORT_H_
#define KAVEX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace kavex::fuzz {

// A heap block holding exactly the bytes given, no terminator and no slack.
class ExactCopy {
 public:
  ExactCopy(const uint8_t* data, size_t size) : bytes_(std::make_unique<char[]>(size)), size_(size) {
    if (size != 0) std::memcpy(bytes_.get(), data, size);
  }
  explicit ExactCopy(std::string_view text)
      : ExactCopy(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

  std::string_view view() const { return {bytes_.get(), size_}; }
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// Whether `inner` lies wholly within `outer` (as memory, not as text).
inline bool lies_within(std::string_view inner, std::string_view outer) {
  const auto in = reinterpret_cast<uintptr_t>(inner.data());
  const auto out = reinterpret_cast<uintptr_t>(outer.data());
  return in >= out && in + inner.size() <= out + outer.size();
}

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace kavex::fuzz

// FUZZ_CHECK(cond): aborts with the condition's text when it does not hold.
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::kavex::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

#endif  // KAVEX_FUZZ_FUZZ_SUPPORT_H_
