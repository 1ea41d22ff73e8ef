// Fuzzes key-expression validation and canonization on arbitrary text:
// canonize never lengthens the text and is idempotent, both of its forms
// agree, every accepted text is already canonical, and the borrowed and owned
// validations agree on every input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "keyexpr/keyexpr.h"

namespace kavex::fuzz {
namespace {

std::string canonized(std::string_view text) {
  std::string out(text);
  canonize(out);
  return out;
}

void check_validation(std::string_view text) {
  auto borrowed = keyexpr::try_from(text);
  auto owned = OwnedKeyExpr::try_from(text);
  auto moved = OwnedKeyExpr::try_from(std::string(text));
  FUZZ_CHECK(borrowed.ok() == owned.ok());
  FUZZ_CHECK(borrowed.ok() == moved.ok());
  if (borrowed.ok()) {
    FUZZ_CHECK(borrowed->as_str().data() == text.data());
    FUZZ_CHECK(borrowed->as_str() == text);
    FUZZ_CHECK(owned->as_str() == text);
    FUZZ_CHECK(moved->as_str() == text);
    FUZZ_CHECK(!text.empty());
    // An accepted text is canonical: canonize leaves it as it is.
    FUZZ_CHECK(canonized(text) == text);
    return;
  }
  const KError& error = borrowed.error();
  FUZZ_CHECK(error.message() == owned.error().message());
  FUZZ_CHECK(error.message() == moved.error().message());
  FUZZ_CHECK(error.errno_value().get() >= -8 && error.errno_value().get() <= -1);
  const std::string head = "Invalid Key Expr `" + std::string(text) + "`: ";
  FUZZ_CHECK(error.message().compare(0, head.size(), head) == 0);
}

void check_canonize(std::string_view text) {
  const std::string once = canonized(text);
  FUZZ_CHECK(once.size() <= text.size());
  FUZZ_CHECK(canonized(once) == once);

  // The in-place form on an exact-size block gives the same text.
  ExactCopy copy(text);
  std::span<char> view(copy.data(), copy.size());
  canonize(view);
  FUZZ_CHECK(view.data() == copy.data());
  FUZZ_CHECK(std::string_view(view.data(), view.size()) == once);
}

}  // namespace
}  // namespace kavex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavex::fuzz::ExactCopy input(data, size);
  kavex::fuzz::check_validation(input.view());
  kavex::fuzz::check_canonize(input.view());
  return 0;
}
