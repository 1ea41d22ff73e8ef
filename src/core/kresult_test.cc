/*
 * Checks the text and codes of errors, how results pass errors up through callers, and that a
 * non-negative error number ends the process. Two small helpers, one calling the other through
 * KTRY, give the propagation test a failure that starts one level below the function it calls.
 */
#include "core/kresult.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kavex {
namespace {

KResult<int> half(int v) {
  if (v % 2 != 0) return KERROR("odd value {}", v);
  return v / 2;
}

KResult<int> quarter(int v) {
  // On an odd v, KTRY returns half's error from quarter here, so the second call does not run.
  int h = KTRY(half(v));
  return KTRY(half(h));
}

TEST(KErrorTest, TextFormHasMessageFileAndLine) {
  // Names the line below, so the KERROR must stay directly under this one.
  const auto line = __LINE__ + 1;
  KError e = KERROR("bad {}", 42);
  EXPECT_EQ(e.message(), "bad 42");
  // Holds only if the build makes the compiler report paths relative to the source tree's root.
  EXPECT_EQ(e.file(), "src/core/kresult_test.cc");
  EXPECT_EQ(e.line(), line);
  EXPECT_EQ(e.errno_value(), NegativeI8::kNone);
  EXPECT_EQ(e.to_string(), fmt::format("bad 42 at src/core/kresult_test.cc:{}.", line));
  EXPECT_EQ(fmt::format("{}", e), e.to_string());
}

TEST(KErrorTest, SourceIsAppendedAsCause) {
  KError inner = KError("inner", std::source_location::current());
  // inner is passed as an lvalue and therefore copied, which leaves its line readable for the
  // expected text below.
  KError outer = KError("outer", std::source_location::current(), NegativeI8(-3)).with_source(inner);
  EXPECT_EQ(outer.errno_value().get(), -3);
  ASSERT_NE(outer.source(), nullptr);
  EXPECT_EQ(outer.to_string(), fmt::format("outer at src/core/kresult_test.cc:{}. - Caused by inner at "
                                           "src/core/kresult_test.cc:{}.",
                                           outer.line(), inner.line()));
}

TEST(KErrorTest, BareErrorIsItsMessage) {
  KError e = KError::bare("Received update for read-only DB");
  EXPECT_TRUE(e.is_bare());
  EXPECT_EQ(e.to_string(), "Received update for read-only DB");
}

TEST(KErrorTest, CodeIsCarriedApartFromTheText) {
  KError plain = KERROR("no space left on device");
  EXPECT_EQ(plain.code(), ErrorCode::Unspecified);  // the text does not make the code
  KError full = KERROR("write failed").with_code(ErrorCode::NoSpace);
  EXPECT_EQ(full.code(), ErrorCode::NoSpace);
  EXPECT_EQ(full.message(), "write failed");
  EXPECT_EQ(to_string(full.code()), "no_space");
  // A wrapper keeps its own code; the cause keeps the cause's.
  KError outer = KERROR("outer").with_source(KERROR("inner").with_code(ErrorCode::Io));
  EXPECT_EQ(outer.code(), ErrorCode::Unspecified);
  EXPECT_EQ(outer.source()->code(), ErrorCode::Io);
  KResult<int> failed = KERROR("locked").with_code(ErrorCode::Locked);
  EXPECT_EQ(failed.error().code(), ErrorCode::Locked);

  // EIO and EACCES have no case of their own and exercise the fallback to Io.
  const std::pair<int, ErrorCode> errnos[] = {
      {ENOSPC, ErrorCode::NoSpace}, {EDQUOT, ErrorCode::NoSpace},         {ENOENT, ErrorCode::NotFound},
      {EINVAL, ErrorCode::InvalidArgument}, {EIO, ErrorCode::Io},         {EACCES, ErrorCode::Io},
  };
  for (const auto& [value, code] : errnos) EXPECT_EQ(error_code_of_errno(value), code) << value;
}

TEST(KResultTest, TryPassesErrorsUpAndValuesThrough) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3, then half(3) fails, so the message names 3 and not the 6 passed in.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd value 3");
  KResult<void> v = ok_result();
  EXPECT_TRUE(v.ok());
}

TEST(NegativeI8DeathTest, NonNegativeValueEndsTheProcess) {
  EXPECT_EQ(NegativeI8(-1).get(), -1);
  EXPECT_EQ(NegativeI8::kNone.get(), -128);
  // Zero is the boundary the constructor must still refuse. The statement runs in a child process,
  // whose stderr is matched against the text.
  EXPECT_DEATH({ NegativeI8 n(static_cast<int8_t>(0)); (void)n; }, "Non-negative value used in NegativeI8");
  EXPECT_DEATH({ NegativeI8 n(static_cast<int8_t>(5)); (void)n; }, "Non-negative value used in NegativeI8");
}

}  // namespace
}  // namespace kavex
