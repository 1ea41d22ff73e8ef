// Test helper: a key expression from a literal that must be valid.
//
// Thread-safety: a pure function.
#ifndef KAVEX_KEYEXPR_KEYEXPR_TESTING_H_
#define KAVEX_KEYEXPR_KEYEXPR_TESTING_H_

#include <string_view>

#include <gtest/gtest.h>

#include "keyexpr/keyexpr.h"

namespace kavex {

// The key expression `s`; a test failure (not a crash) when `s` is not valid.
inline keyexpr ke(std::string_view s) {
  auto r = keyexpr::try_from(s);
  EXPECT_TRUE(r.ok()) << s << ": " << (r.ok() ? "" : r.error().message());
  return keyexpr::from_str_unchecked(s);
}

}  // namespace kavex

#endif  // KAVEX_KEYEXPR_KEYEXPR_TESTING_H_
